/*
 * Gives temporary files names that tell which run made them, and deletes those whose run has
 * ended. this_run gathers the stamp of the current process, temporary_file_name writes it into a
 * name and run_of_temporary parses it back, so the two must change together. The sweep of a
 * directory compares each stamp found there with its own through run_has_ended, which asks /proc
 * about the process. Where the answer is uncertain the file stays.
 */
#include "image/temporary_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "gleamix/error.h"

namespace gleamix {

namespace {

constexpr std::string_view prefix = ".gleamix-";
constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The first bytes of a small file of /proc; empty when it cannot be read,
// with errno telling why.
std::string read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char text[1024];
    ssize_t n;
    do n = ::read(fd, text, sizeof text); while (n < 0 && errno == EINTR);
    // close may overwrite errno, by which start_of tells a process that is gone from one it cannot
    // read.
    const int error = errno;
    ::close(fd);
    errno = error;
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
}

enum class Process { gone, present, unknown };

// A process's start time, field 22 of its stat line: after the command's
// name in parentheses (which may hold anything, brackets included), the
// state is field 3.
Process start_of(pid_t pid, std::uint64_t& start) {
    const std::string line = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    // ENOENT means there is no such process now; ESRCH that it ended between the open and the
    // read.
    if (line.empty()) return errno == ENOENT || errno == ESRCH ? Process::gone : Process::unknown;
    std::size_t at = line.rfind(')');
    if (at == std::string::npos) return Process::unknown;
    // `at` starts on the bracket, so the first pass finds the space before field 3 and the
    // twentieth the one before field 22.
    for (int field = 3; field <= 22; ++field) {
        at = line.find(' ', at + 1);
        if (at == std::string::npos) return Process::unknown;
    }
    const char* begin = line.data() + at + 1;
    const auto [end, error] = std::from_chars(begin, line.data() + line.size(), start);
    return error == std::errc() && end != begin ? Process::present : Process::unknown;
}

std::uint32_t boot_of_kernel() {
    const std::string id = read_small_file("/proc/sys/kernel/random/boot_id");
    std::uint32_t boot = 0;
    // All eight characters must be hexadecimal digits: an id beginning 1a2b3c4d- gives 0x1a2b3c4d,
    // anything else 0.
    if (id.size() < 8 || std::from_chars(id.data(), id.data() + 8, boot, 16).ptr != id.data() + 8) return 0;
    return boot;
}

// Takes the digits before the next '-' off the front of `text`, and the dash with them; on failure
// `text` is left as it was. A nonzero `digits` demands exactly that many.
template <class Number>
bool take_number(std::string_view& text, Number& value, int base, std::size_t digits = 0) {
    const std::size_t end = text.find('-');
    if (end == std::string_view::npos || end == 0 || (digits && end != digits)) return false;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = text[i];
        const bool ok = (c >= '0' && c <= '9') || (base == 16 && c >= 'a' && c <= 'f');
        if (!ok) return false;
    }
    // "0" passes but "007" does not, as temporary_file_name never pads its decimal numbers.
    if (base == 10 && end > 1 && text[0] == '0') return false;
    if (std::from_chars(text.data(), text.data() + end, value, base).ptr != text.data() + end) return false;
    text.remove_prefix(end + 1);
    return true;
}

}  // namespace

RunStamp this_run() {
    RunStamp run;
    run.uid = ::geteuid();
    run.pid = ::getpid();
    if (start_of(run.pid, run.start) != Process::present) run.start = 0;
    run.boot = boot_of_kernel();
    struct ::stat ns {};
    // The inode number identifies the namespace, since the same process id in another one means
    // another process.
    if (::stat("/proc/self/ns/pid", &ns) == 0) run.pid_namespace = ns.st_ino;
    return run;
}

std::string temporary_file_name(const RunStamp& run, std::string_view random) {
    // User 1000, process 42, start 5000, boot 0x1a2b and namespace 7 give
    // ".gleamix-1000-42-5000-00001a2b-7-" before the random letters.
    return format_message(".gleamix-%u-%d-%llu-%08x-%llu-", static_cast<unsigned>(run.uid), static_cast<int>(run.pid),
                          static_cast<unsigned long long>(run.start), static_cast<unsigned>(run.boot),
                          static_cast<unsigned long long>(run.pid_namespace)) +
           std::string(random);
}

std::string temporary_name(const std::string& directory) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        static std::atomic<unsigned> counter{0};
        // The multiplier is odd, so different counts stay different modulo 2^32 while their bits
        // spread over the four bytes.
        const unsigned n = counter.fetch_add(1) * 2654435761u;
        std::memcpy(random, &n, sizeof n);
    }
    std::string text;
    // sizeof counts the closing zero too, hence the 1 taken off: 62 letters, and byte 200 picks
    // number 14, 'O'.
    for (unsigned char r : random) text += letters[r % (sizeof letters - 1)];
    return directory + "/" + temporary_file_name(this_run(), text);
}

std::optional<RunStamp> run_of_temporary(std::string_view name) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    RunStamp run;
    unsigned uid = 0;
    int pid = 0;
    if (!take_number(name, uid, 10) || !take_number(name, pid, 10) || !take_number(name, run.start, 10) ||
        !take_number(name, run.boot, 16, 8) || !take_number(name, run.pid_namespace, 10)) {
        return std::nullopt;
    }
    if (name.size() != 6 || name.find_first_not_of(letters) != std::string_view::npos) return std::nullopt;
    run.uid = uid;
    run.pid = pid;
    return run;
}

bool run_has_ended(const RunStamp& other, const RunStamp& self) {
    if (!other.known() || !self.known()) return false;
    // No process outlives a reboot, so this settles it before any process is looked up.
    if (other.boot != self.boot) return true;
    // A process id of another namespace cannot be looked up in this one's /proc.
    if (other.pid_namespace != self.pid_namespace) return false;
    if (other.pid == self.pid && other.start == self.start) return false;
    std::uint64_t start = 0;
    switch (start_of(other.pid, start)) {
        case Process::gone:
            return true;
        case Process::present:
            return start != other.start;  // the id is another process's now
        case Process::unknown:
            break;
    }
    return false;
}

void remove_stale_temporaries(const std::string& directory) noexcept {
    try {
        const RunStamp self = this_run();
        if (!self.known()) return;
        DIR* dir = ::opendir(directory.c_str());
        if (!dir) return;
        const int fd = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::optional<RunStamp> run = run_of_temporary(entry->d_name);
            if (!run || run->uid != self.uid || !run_has_ended(*run, self)) continue;
            struct ::stat st {};
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // The name only claims an owner, so the entry's own type and owner decide, without
            // following a link.
            if (S_ISREG(st.st_mode) && st.st_uid == self.uid) ::unlinkat(fd, entry->d_name, 0);
        }
        ::closedir(dir);
    } catch (...) {
        // Nothing is removed that could not be judged.
    }
}

void remove_stale_temporaries_once(const std::string& directory) noexcept {
    try {
        struct ::stat st {};
        if (::stat(directory.c_str(), &st) != 0) return;
        static std::mutex lock;
        static std::set<std::pair<dev_t, ino_t>> done;
        {
            std::lock_guard guard(lock);
            // Device and inode stand for the directory, so two paths to it count as one. It is
            // entered before the sweep, which runs outside the lock: a second caller returns at
            // once without waiting.
            if (!done.insert({st.st_dev, st.st_ino}).second) return;
        }
        remove_stale_temporaries(directory);
    } catch (...) {
    }
}

}  // namespace gleamix
