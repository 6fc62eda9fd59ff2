/*
 * Writes small or random pictures as TGA and compares the bytes with a header spelled out here or
 * with encode_tga, whose output the first two tests pin down and later ones use as the reference.
 * Pictures are written whole, on several threads, or as runs of rows in any order through
 * TgaRowsWriter into an AtomicOutput. The remaining tests make the write fail or give it an
 * unusual target, then check the message, the old contents and that the folder holds no leftovers.
 * The permission test runs in a child process, because dropped privileges cannot be taken back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include <atomic>
#include <thread>

#include "file_size_limit.h"
#include "image/atomic_output.h"
#include "image/codecs.h"
#include "image/image.h"
#include "support.h"

namespace {

using namespace testing_support;

PlanarImage small_picture() {
    return make_image(3, 2, [](std::uint32_t x, std::uint32_t y) {
        // Red is 1 to 3, green 10 to 11 and blue 100 to 111. The ranges do not overlap, so swapped
        // channels show at any pixel.
        return Pixel{static_cast<std::uint8_t>(x + 1), static_cast<std::uint8_t>(y + 10),
                     static_cast<std::uint8_t>(x * 3 + y * 5 + 100)};
    });
}

// Hidden names are listed too, so a forgotten temporary shows. Sorted because a directory gives
// its names in no fixed order.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TgaWrite, FixedHeaderThenBlueGreenRed) {
    const auto bytes = gleamix::encode_tga(small_picture());
    // Type 2, width 3 and height 2 with the low byte first, 24 bits per pixel, and 32 for rows
    // stored from the top.
    const std::vector<std::uint8_t> header = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 24, 32};
    ASSERT_EQ(bytes.size(), 18u + 3 * 6);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    // Pixel (1, 0): red 2, green 10, blue 103.
    EXPECT_EQ(bytes[18 + 3], 103);
    EXPECT_EQ(bytes[18 + 4], 10);
    EXPECT_EQ(bytes[18 + 5], 2);
    // An empty picture is a header and nothing else.
    EXPECT_EQ(gleamix::encode_tga(PlanarImage{}).size(), 18u);
}

TEST(TgaWrite, EveryPixelIsBlueGreenRedWhereverItFallsInASixteen) {
    // Pixels are joined sixteen at a time where they can be, the rest one at
    // a time; every pixel differs in every channel.
    for (std::uint32_t width : {1u, 15u, 16u, 17u, 33u, 50u}) {
        const PlanarImage picture = make_image(width, 2, [](std::uint32_t x, std::uint32_t y) {
            // At x = 49 and y = 1 the values are 109, 237 and 58, so none wraps.
            return Pixel{static_cast<std::uint8_t>(x + 60 * y), static_cast<std::uint8_t>(90 + 3 * x),
                         static_cast<std::uint8_t>(255 - 4 * x - y)};
        });
        const auto bytes = gleamix::encode_tga(picture);
        ASSERT_EQ(bytes.size(), 18 + 3 * picture.pixel_count());
        // One index runs through both rows, which also shows that no padding separates them.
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
    // Reading back and writing again must lose nothing, down to the header.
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
        // From the second round on, the write replaces the file of the round before.
        gleamix::write_image(picture, dir.file("out.tga"), threads);
        EXPECT_EQ(read_file(dir.file("out.tga")), expected) << threads;
    }
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"out.tga"}));
}

TEST(TgaWrite, RowsWrittenInAnyOrderFromSeveralThreadsMakeTheWholeFile) {
    // Runs of one to 40 rows, shuffled and shared among four threads, each
    // written as soon as its rows are copied in: until then the picture's
    // rows hold bytes the file must not get.  Runs of rows 4100 pixels wide
    // take several of the writer's chunks; of rows 7 wide, part of one.
    Random rnd{6};
    for (const std::uint32_t width : {4100u, 7u}) {
        const PlanarImage want = noise_image(width, 300, rnd);
        // Filler that differs from the noise almost everywhere, so rows written before they were
        // copied would show.
        PlanarImage drawing = make_image(width, 300, [](std::uint32_t, std::uint32_t) { return Pixel{1, 2, 3}; });
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
        for (std::uint32_t row = 0; row < want.height;) {
            // One to 40 rows, cut to what is left: at row 290 a draw of 25 becomes 10.
            const std::uint32_t n = std::min<std::uint32_t>(want.height - row, 1 + rnd.below(40));
            runs.emplace_back(row, n);
            row += n;
        }
        // A Fisher-Yates shuffle: the last open place swaps with one drawn from those up to and
        // including it.
        for (std::size_t k = runs.size(); k > 1; --k) std::swap(runs[k - 1], runs[rnd.below(static_cast<std::uint32_t>(k))]);
        TempDir dir;
        gleamix::AtomicOutput out(dir.file("t.tga"));
        {
            // The inner block ends the writer's life before the output is committed.
            gleamix::TgaRowsWriter writer(drawing, out);
            std::atomic<std::size_t> next{0};
            auto work = [&] {
                // fetch_add gives each index to one thread only. The runs do not overlap, so the
                // threads copy into drawing without a lock.
                for (std::size_t k; (k = next.fetch_add(1)) < runs.size();) {
                    const std::size_t from = std::size_t{runs[k].first} * width;
                    const std::size_t to = from + std::size_t{runs[k].second} * width;
                    std::copy(want.red.begin() + from, want.red.begin() + to, drawing.red.begin() + from);
                    std::copy(want.green.begin() + from, want.green.begin() + to, drawing.green.begin() + from);
                    std::copy(want.blue.begin() + from, want.blue.begin() + to, drawing.blue.begin() + from);
                    writer.write_rows(runs[k].first, runs[k].second);
                }
            };
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) threads.emplace_back(work);
            for (auto& t : threads) t.join();
            // Asked only after the joins, when no write is still under way.
            EXPECT_TRUE(writer.complete()) << width;
        }
        out.commit();
        EXPECT_EQ(read_file(dir.file("t.tga")), gleamix::encode_tga(want)) << width;
    }
}

TEST(TgaWrite, RowsWriterIsIncompleteWhenARowIsMissingOrAWriteFails) {
    const PlanarImage picture = small_picture();
    TempDir dir;
    gleamix::AtomicOutput out(dir.file("part.tga"));
    gleamix::TgaRowsWriter part(picture, out);
    // The lower row goes first; the writer must keep count of rows, not expect them in order.
    part.write_rows(1, 1);
    EXPECT_FALSE(part.complete());
    part.write_rows(0, 1);
    EXPECT_TRUE(part.complete());

    // A file that may not grow past ten bytes: the header fails, and so does
    // the rest.
    gleamix::AtomicOutput cut(dir.file("cut.tga"));
    // Ten bytes are fewer than the 18 of the header. The limit is declared after cut and so ends
    // before it.
    FileSizeLimit limit(10);
    gleamix::TgaRowsWriter refused(picture, cut);
    // The failure is not thrown here but kept for complete() to report.
    refused.write_rows(0, 2);
    EXPECT_FALSE(refused.complete());
}

TEST(TgaWrite, NewFilesGetTheUsualModeAndReplacedFilesKeepTheirs) {
    TempDir dir;
    const mode_t old_mask = ::umask(027);
    gleamix::write_image(small_picture(), dir.file("new.tga"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("new.tga").c_str(), &st), 0);
    // 0666 without the bits of 027 is 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ::umask(old_mask);

    // 0604 is a mode the usual masks do not give, so finding it again shows that it was carried
    // over.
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
        // The groups go first: once the user id is given up, the process may no longer change
        // them.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            result = "could not drop privileges";
        } else {
            // A folder of its own in the one every user may write.
            ::setenv("TMPDIR", "/tmp", 1);
            // An exception must not leave the child, which would then go on as a second copy of
            // the test program.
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
    // Reading ends when the last write end is closed, hence the parent closes its own first. The
    // pipe is emptied before the wait, so a long result cannot block the child.
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

TEST(TgaWrite, AFileThatMayNotBeWrittenIsNotReplaced) {
    // The body reports by its return value, since a failed expectation inside the child would
    // never reach the parent.
    const std::string outcome = in_unprivileged_child([] {
        TempDir dir;
        const std::string path = dir.file("locked.tga");
        write_file(path, {1, 2, 3});
        // The folder stays writable, so renaming a new file over this one would succeed; the
        // refusal has to come from the file's own mode.
        if (::chmod(path.c_str(), 0444) != 0) return std::string("chmod failed");
        const std::string error = write_error(small_picture(), path);
        if (error != "Trouble opening TGA file " + path + "\nPermission denied\n") return "message: " + error;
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
    // lstat looks at the link itself; a write that replaced it would leave a regular file here.
    ASSERT_EQ(::lstat(dir.file("link.tga").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(dir.file("target.tga")), gleamix::encode_tga(small_picture()));
}

TEST(TgaWrite, SpecialFilesAreWrittenDirectly) {
    EXPECT_EQ(write_error(small_picture(), "/dev/null"), "");
}

TEST(TgaWrite, AFullDiskIsAWriteError) {
    // The device opens normally and fails each write for lack of space, so this is the write
    // message and not the open one.
    EXPECT_EQ(write_error(small_picture(), "/dev/full"), "Write error, /dev/full file could not be written.\n");
}

TEST(TgaWrite, AMissingDirectoryIsAnOpenError) {
    TempDir dir;
    const std::string path = dir.file("no/such/dir/out.tga");
    EXPECT_EQ(write_error(small_picture(), path), "Trouble opening TGA file " + path + "\nNo such file or directory\n");
    // No part of the missing path was created.
    EXPECT_TRUE(entries(dir.path).empty());
}

TEST(TgaWrite, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const std::string path = dir.file("keep.tga");
    const std::vector<std::uint8_t> old = {9, 8, 7, 6};
    write_file(path, old);
    Random rnd{5};
    // 360018 bytes as a file, well over the limit of 100000.
    const PlanarImage big = make_image(400, 300, [&](std::uint32_t, std::uint32_t) {
        const auto v = rnd.next();
        return Pixel{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), 0};
    });
    // A file-size limit makes the writes fail part of the way through.
    const std::string error = [&] {
        // The limit lives only inside the lambda and is gone before the checks below.
        FileSizeLimit limit(100000);
        return write_error(big, path);
    }();

    EXPECT_EQ(error, "Write error, " + path + " file could not be written.\n");
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"keep.tga"}));
}

}  // namespace
