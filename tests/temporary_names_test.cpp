// The names of the writer's temporary files say whose and which run made
// them; a write removes from its directory those of this user's runs that
// have ended, and nothing else.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "image/image.h"
#include "image/temporary_names.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::RunStamp;

// The id of a process that has ended and been reaped.
pid_t ended_process() {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and the flushing of buffers copied from the parent, so the
    // child neither prints the test's pending output a second time nor runs its clean-up.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // The child has to be waited for first: an unreaped process still holds its id and would count
    // as present.
    return pid;
}

TEST(TemporaryNames, SayWhoseAndWhichRunTheyAre) {
    const RunStamp self = gleamix::this_run();
    ASSERT_TRUE(self.known());
    EXPECT_EQ(self.uid, ::geteuid());
    EXPECT_EQ(self.pid, ::getpid());
    {
        // The start time, the 22nd field of the process's stat line.
        std::ifstream stat_line("/proc/self/stat");
        std::string line((std::istreambuf_iterator<char>(stat_line)), std::istreambuf_iterator<char>());
        // The second field is the command name in brackets and may itself hold spaces or brackets,
        // so the search is for the last one; skipping it and a space leaves field 3 at the front.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        // Twenty reads, fields 3 to 22, each overwriting the one before.
        for (int i = 3; i <= 22; ++i) fields >> field;
        EXPECT_EQ(std::to_string(self.start), field);
    }
    const std::string name = gleamix::temporary_file_name(self, "Ab3xY9");
    EXPECT_TRUE(name.starts_with(gleamix::format_message(".gleamix-%u-%d-", self.uid, self.pid))) << name;
    EXPECT_EQ(gleamix::run_of_temporary(name), self);
    const std::string fresh = gleamix::temporary_name("some/dir");
    ASSERT_TRUE(fresh.starts_with("some/dir/")) << fresh;
    // The prefix some/dir/ is nine characters long, so substr(9) leaves the bare file name.
    EXPECT_EQ(gleamix::run_of_temporary(fresh.substr(9)), self) << fresh;
    EXPECT_NE(gleamix::temporary_name("d"), gleamix::temporary_name("d"));

    // Apart from the first, each name departs in one place from the accepted one below the loop:
    // the length of the tail, a suffix, the boot's digits or their case, a leading zero, an empty
    // number, a plus sign, a prefix, or a character outside letters and digits.
    for (const char* other : {
             ".gleamix-Ab3xY9",                              // the old random names
             ".gleamix-0-12-345-4e3a08ee-4026531836-Ab3x",   // too short a tail
             ".gleamix-0-12-345-4e3a08ee-4026531836-Ab3xY9.png",
             ".gleamix-0-12-345-4e3a08e-4026531836-Ab3xY9",  // a boot of 7 digits
             ".gleamix-0-12-345-4E3A08EE-4026531836-Ab3xY9",
             ".gleamix-0-012-345-4e3a08ee-4026531836-Ab3xY9",
             ".gleamix--12-345-4e3a08ee-4026531836-Ab3xY9",
             ".gleamix-0-+12-345-4e3a08ee-4026531836-Ab3xY9",
             "x.gleamix-0-12-345-4e3a08ee-4026531836-Ab3xY9",
             ".gleamix-0-12-345-4e3a08ee-4026531836-Ab3x_9",
         }) {
        EXPECT_EQ(gleamix::run_of_temporary(other), std::nullopt) << other;
    }
    EXPECT_TRUE(gleamix::run_of_temporary(".gleamix-0-12-345-4e3a08ee-4026531836-Ab3xY9"));
}

TEST(StaleTemporaries, OnlyThisUsersOfEndedRunsAreRemoved) {
    TempDir dir;
    const RunStamp self = gleamix::this_run();
    ASSERT_TRUE(self.known());
    // The stamps below differ from this live run, or from the ended one, in one field each, so
    // every case in the table rests on one rule alone.
    RunStamp ended = self;
    ended.pid = ended_process();
    RunStamp reused = self;  // this process's id, as another process had it
    reused.start = self.start - 1;
    RunStamp other_boot = self;
    // Id and start time still match this live process, so only the boot tells that the run is
    // over.
    other_boot.boot ^= 1;
    RunStamp other_namespace = ended;
    // A process id means nothing outside its own namespace, so a run there cannot be shown to have
    // ended.
    other_namespace.pid_namespace += 1;
    RunStamp unknown_start = ended;
    unknown_start.start = 0;
    RunStamp other_user = ended;
    other_user.uid = self.uid + 1;

    struct Case {
        const char* what;
        RunStamp run;
        bool removed;
    };
    const Case cases[] = {
        {"ended", ended, true},
        {"id reused", reused, true},
        {"another boot", other_boot, true},
        {"this run", self, false},
        {"another namespace", other_namespace, false},
        {"start unknown", unknown_start, false},
        {"another user", other_user, false},
    };
    std::vector<std::string> kept;
    int k = 0;
    for (const Case& c : cases) {
        // A tail has six characters, here file00 to file06; the counter also keeps the names
        // apart.
        const std::string name = gleamix::temporary_file_name(c.run, gleamix::format_message("file%02d", k++));
        write_file(dir.file(name), {1});
        if (!c.removed) kept.push_back(name);
    }
    // Of an ended run, but not a file of this user's, or not a file.
    const std::string link = gleamix::temporary_file_name(ended, "link00");
    write_file(dir.file("target"), {2});
    ASSERT_EQ(::symlink("target", dir.file(link).c_str()), 0);
    const std::string folder = gleamix::temporary_file_name(ended, "fold00");
    ASSERT_EQ(::mkdir(dir.file(folder).c_str(), 0700), 0);
    kept.insert(kept.end(), {link, folder, "target", ".gleamix-Ab3xY9"});
    write_file(dir.file(".gleamix-Ab3xY9"), {3});
    // Only root may give a file away. The name then claims this user's ended run while the owner
    // is somebody else, and the file must stay.
    if (::geteuid() == 0) {
        const std::string given = gleamix::temporary_file_name(ended, "given0");
        write_file(dir.file(given), {4});
        ASSERT_EQ(::chown(dir.file(given).c_str(), 65534, 65534), 0);
        kept.push_back(given);
    }
    std::sort(kept.begin(), kept.end());

    gleamix::remove_stale_temporaries(dir.path);
    EXPECT_EQ(names_in(dir.path), kept);
    EXPECT_EQ(read_file(dir.file("target")), std::vector<std::uint8_t>{2});
}

TEST(StaleTemporaries, AreRemovedByAWriteIntoTheirDirectory) {
    TempDir dir;
    RunStamp ended = gleamix::this_run();
    ended.pid = ended_process();
    const std::string stale = gleamix::temporary_file_name(ended, "stale0");
    write_file(dir.file(stale), {1, 2});
    const PlanarImage picture = make_image(3, 2, [](std::uint32_t x, std::uint32_t) { return Pixel{0, 0, static_cast<std::uint8_t>(x)}; });
    ASSERT_EQ(write_error(picture, dir.file("out.tga")), "");
    // The stale file is gone, and the write leaves no temporary of its own.
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out.tga"});
}

}  // namespace
