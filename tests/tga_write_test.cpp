#include <gtest/gtest.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include <atomic>
#include <chrono>
#include <thread>

#include "image/decoders.h"
#include "image/image.h"
#include "support.h"

namespace {

using namespace testing_support;

PlanarImage small_picture() {
    return make_image(3, 2, [](std::uint32_t x, std::uint32_t y) {
        return Pixel{static_cast<std::uint8_t>(x + 1), static_cast<std::uint8_t>(y + 10),
                     static_cast<std::uint8_t>(x * 3 + y * 5 + 100)};
    });
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TgaWrite, FixedHeaderThenBlueGreenRed) {
    const auto bytes = gleamix::encode_tga(small_picture());
    const std::vector<std::uint8_t> header = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 24, 32};
    ASSERT_EQ(bytes.size(), 18u + 3 * 6);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    // Pixel (1, 0): red 2, green 10, blue 103.
    EXPECT_EQ(bytes[18 + 3], 103);
    EXPECT_EQ(bytes[18 + 4], 10);
    EXPECT_EQ(bytes[18 + 5], 2);
    EXPECT_EQ(gleamix::encode_tga(PlanarImage{}).size(), 18u);
}

TEST(TgaWrite, EveryPixelIsBlueGreenRedWhereverItFallsInASixteen) {
    // Pixels are joined sixteen at a time where they can be, the rest one at
    // a time; every pixel differs in every channel.
    for (std::uint32_t width : {1u, 15u, 16u, 17u, 33u, 50u}) {
        const PlanarImage picture = make_image(width, 2, [](std::uint32_t x, std::uint32_t y) {
            return Pixel{static_cast<std::uint8_t>(x + 60 * y), static_cast<std::uint8_t>(90 + 3 * x),
                         static_cast<std::uint8_t>(255 - 4 * x - y)};
        });
        const auto bytes = gleamix::encode_tga(picture);
        ASSERT_EQ(bytes.size(), 18 + 3 * picture.pixel_count());
        for (std::size_t i = 0; i < picture.pixel_count(); ++i) {
            EXPECT_EQ(bytes[18 + 3 * i], picture.blue[i]) << width << " " << i;
            EXPECT_EQ(bytes[18 + 3 * i + 1], picture.green[i]) << width << " " << i;
            EXPECT_EQ(bytes[18 + 3 * i + 2], picture.red[i]) << width << " " << i;
        }
    }
}

TEST(TgaWrite, WrittenReadAndWrittenAgainIsIdentical) {
    TempDir dir;
    Random rnd{3};
    const PlanarImage picture = noise_image(301, 257, rnd);
    gleamix::write_image(picture, dir.file("a.tga"));
    const auto first = read_file(dir.file("a.tga"));
    EXPECT_EQ(first, gleamix::encode_tga(picture));
    gleamix::write_image(gleamix::read_image(dir.file("a.tga")), dir.file("b.tga"));
    EXPECT_EQ(read_file(dir.file("b.tga")), first);
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"a.tga", "b.tga"}));
}

TEST(TgaWrite, APictureOfManyChunksIsTheSameOnAnyNumberOfThreads) {
    // Several threads write their chunks in place, the last one short.
    TempDir dir;
    Random rnd{4};
    const PlanarImage picture = noise_image(1021, 800, rnd);
    const auto expected = gleamix::encode_tga(picture);
    for (unsigned threads : {1u, 2u, 5u}) {
        gleamix::write_image(picture, dir.file("out.tga"), threads);
        EXPECT_EQ(read_file(dir.file("out.tga")), expected) << threads;
    }
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"out.tga"}));
}

TEST(TgaWrite, RowsStillBeingDrawnAreWrittenOnceTheyAreFinal) {
    // The picture is finished eleven rows at a time while the writer stores
    // it, in chunks of 63 rows; until then its rows hold bytes the file must
    // not get.
    Random rnd{6};
    const PlanarImage want = noise_image(4100, 300, rnd);
    PlanarImage drawing = make_image(4100, 300, [](std::uint32_t, std::uint32_t) { return Pixel{1, 2, 3}; });
    TempDir dir;
    std::FILE* file = std::fopen(dir.file("t.tga").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::atomic<std::uint32_t> rows_final{0};
    bool finished = false;
    std::thread writer([&] { finished = gleamix::encode_tga_as_rows_come(drawing, file, rows_final); });
    for (std::uint32_t row = 0; row < want.height; row += 11) {
        // Time for the writer to take whatever it may.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t from = std::size_t{row} * want.width;
        const std::size_t to = std::size_t{std::min(want.height, row + 11)} * want.width;
        std::copy(want.red.begin() + from, want.red.begin() + to, drawing.red.begin() + from);
        std::copy(want.green.begin() + from, want.green.begin() + to, drawing.green.begin() + from);
        std::copy(want.blue.begin() + from, want.blue.begin() + to, drawing.blue.begin() + from);
        rows_final.store(static_cast<std::uint32_t>(to / want.width), std::memory_order_release);
        rows_final.notify_all();
    }
    writer.join();
    std::fclose(file);
    EXPECT_TRUE(finished);
    EXPECT_EQ(read_file(dir.file("t.tga")), gleamix::encode_tga(want));

    // A pass that ends before the last row leaves the writer unfinished.
    std::FILE* cut = std::fopen(dir.file("cut.tga").c_str(), "wb");
    std::atomic<std::uint32_t> part{100 | gleamix::no_more_rows};
    EXPECT_FALSE(gleamix::encode_tga_as_rows_come(want, cut, part));
    std::fclose(cut);
}

TEST(TgaWrite, NewFilesGetTheUsualModeAndReplacedFilesKeepTheirs) {
    TempDir dir;
    const mode_t old_mask = ::umask(027);
    gleamix::write_image(small_picture(), dir.file("new.tga"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("new.tga").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ::umask(old_mask);

    ASSERT_EQ(::chmod(dir.file("new.tga").c_str(), 0604), 0);
    gleamix::write_image(small_picture(), dir.file("new.tga"));
    ASSERT_EQ(::stat(dir.file("new.tga").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
}

// What `body` returns, run in a child process; as root the child first
// becomes the unprivileged user 65534, for whom permissions hold.
std::string in_unprivileged_child(const std::function<std::string()>& body) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_ends[0]);
        std::string result;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            result = "could not drop privileges";
        } else {
            // A folder of its own in the one every user may write.
            ::setenv("TMPDIR", "/tmp", 1);
            try {
                result = body();
            } catch (const std::exception& e) {
                result = e.what();
            }
        }
        (void)!::write(pipe_ends[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string result;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

TEST(TgaWrite, AFileThatMayNotBeWrittenIsNotReplaced) {
    const std::string outcome = in_unprivileged_child([] {
        TempDir dir;
        const std::string path = dir.file("locked.tga");
        write_file(path, {1, 2, 3});
        if (::chmod(path.c_str(), 0444) != 0) return std::string("chmod failed");
        const std::string error = write_error(small_picture(), path);
        if (error != "Trouble opening TGA file " + path + "\n") return "message: " + error;
        if (read_file(path) != std::vector<std::uint8_t>{1, 2, 3}) return std::string("the file was replaced");
        if (entries(dir.path) != std::vector<std::string>{"locked.tga"}) return std::string("a file was left");
        return std::string("kept");
    });
    EXPECT_EQ(outcome, "kept");
}

TEST(TgaWrite, ASymbolicLinkKeepsPointingAtTheNewPicture) {
    TempDir dir;
    write_file(dir.file("target.tga"), {1, 2, 3});
    ASSERT_EQ(::symlink("target.tga", dir.file("link.tga").c_str()), 0);
    gleamix::write_image(small_picture(), dir.file("link.tga"));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("link.tga").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(dir.file("target.tga")), gleamix::encode_tga(small_picture()));
}

TEST(TgaWrite, SpecialFilesAreWrittenDirectly) {
    EXPECT_EQ(write_error(small_picture(), "/dev/null"), "");
}

TEST(TgaWrite, AFullDiskIsAWriteError) {
    EXPECT_EQ(write_error(small_picture(), "/dev/full"), "Write error, /dev/full file could not be written.\n");
}

TEST(TgaWrite, AMissingDirectoryIsAnOpenError) {
    TempDir dir;
    const std::string path = dir.file("no/such/dir/out.tga");
    EXPECT_EQ(write_error(small_picture(), path), "Trouble opening TGA file " + path + "\n");
    EXPECT_TRUE(entries(dir.path).empty());
}

TEST(TgaWrite, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const std::string path = dir.file("keep.tga");
    const std::vector<std::uint8_t> old = {9, 8, 7, 6};
    write_file(path, old);
    Random rnd{5};
    const PlanarImage big = make_image(400, 300, [&](std::uint32_t, std::uint32_t) {
        const auto v = rnd.next();
        return Pixel{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), 0};
    });
    // A file-size limit makes the writes fail part of the way through.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string error = write_error(big, path);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(error, "Write error, " + path + " file could not be written.\n");
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"keep.tga"}));
}

}  // namespace
