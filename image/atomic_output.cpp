#include "image/atomic_output.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "image/codecs.h"
#include "image/sticky_directory_rules.h"
#include "image/temporary_names.h"

namespace gleamix {

namespace {

// The named temporary files of the writes under way, one slot each, for
// remove_pending_output(), which a signal handler may call at any moment:
// a slot is claimed, filled and only then armed, and whoever disarms it
// first removes the file.  The paths live here so that the handler never
// reads memory that is being freed.
struct PendingSlot {
    std::atomic<bool> taken{false};
    std::atomic<bool> armed{false};
    std::atomic<bool> making{false};  // its file is being made under its name
    char path[PATH_MAX];
};
constexpr int pending_slots = 64;
PendingSlot pending[pending_slots];
// Set by remove_pending_output() before it looks at the slots: a file made
// after that would outlive the process.
std::atomic<bool> stopping{false};

// -1 when every slot is taken: the write goes on, unregistered.
int register_pending(const std::string& path) noexcept {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < pending_slots; ++i) {
        bool expected = false;
        if (!pending[i].taken.compare_exchange_strong(expected, true)) continue;
        std::memcpy(pending[i].path, path.c_str(), path.size() + 1);
        pending[i].armed.store(true);
        return i;
    }
    return -1;
}

void release_pending(int slot) noexcept {
    if (slot < 0) return;
    pending[slot].armed.store(false);
    pending[slot].taken.store(false);
}

// Runs `make` (which makes the file named in `slot`) unless the process is
// being stopped.  The signal mask of the thread that makes it holds for that
// thread alone: a handler on another thread either sees `making` and waits
// for the file before removing it, or has already set `stopping`, which is
// then seen here, and no file is made (the process is ending).
template <class Make>
auto make_registered(int slot, Make make) {
    if (slot >= 0) {
        pending[slot].making.store(true);
        if (stopping.load()) {
            pending[slot].making.store(false);
            for (;;) ::pause();
        }
    }
    auto made = make();
    if (slot >= 0) pending[slot].making.store(false);
    return made;
}

// Blocks the signals that remove pending outputs while a temporary name and
// its registration come into being together.
class StoppingSignalsBlocked {
public:
    StoppingSignalsBlocked() {
        sigset_t stopping;
        sigemptyset(&stopping);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopping, sig);
        ::pthread_sigmask(SIG_BLOCK, &stopping, &previous_);
    }
    ~StoppingSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// Closes every descriptor but those in `keep` (sorted, -1 for none); where
// the kernel cannot close a range, standard input, output and error at least.
template <std::size_t N>
void close_all_but(const std::array<int, N>& keep) noexcept {
    unsigned from = 0;
    bool whole = true;
    for (const int k : keep) {
        if (k < 0 || static_cast<unsigned>(k) < from) continue;
        if (static_cast<unsigned>(k) > from) whole &= ::syscall(SYS_close_range, from, k - 1u, 0u) == 0;
        from = static_cast<unsigned>(k) + 1;
    }
    whole &= ::syscall(SYS_close_range, from, ~0u, 0u) == 0;
    if (whole) return;
    for (int fd = 0; fd < 3; ++fd) {
        if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
    }
}

// Hands `replaced`, the last reference to a file that no name holds any
// more, to a child process that closes it once this process has closed its
// own; false where no child can be had (the caller closes it then).  The
// child keeps no other descriptor, so that a pipe the caller reads ends with
// this process, and takes no signal a user sends the process group; it is
// left to init.
bool close_in_child(int replaced) noexcept {
    int ours_closed[2];
    if (::pipe2(ours_closed, O_CLOEXEC) != 0) return false;
    sigset_t all, previous;
    sigfillset(&all);
    const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
    const pid_t child = masked ? ::fork() : -1;
    if (child == 0) {
        // Only async-signal-safe calls in the child of a process of threads.
        // The pipe's other end first: held here, it would keep the child
        // waiting for ever, whatever is left open below.
        ::close(ours_closed[1]);
        const int wait_on = detail::release_waits_on.load();
        std::array<int, 3> keep{replaced, ours_closed[0], wait_on};
        std::sort(keep.begin(), keep.end());
        close_all_but(keep);
        char byte;
        while (::read(ours_closed[0], &byte, 1) < 0 && errno == EINTR) {}
        if (wait_on >= 0) (void)::read(wait_on, &byte, 1);
        ::close(replaced);
        ::_exit(0);
    }
    if (masked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(ours_closed[0]);
    if (child < 0) {
        ::close(ours_closed[1]);
        return false;
    }
    ::close(replaced);
    ::close(ours_closed[1]);
    return true;
}

std::string directory_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The process's umask, read rather than set and set back: for the moment
// between the two, a file that another thread creates would get no mask at
// all (a picture of a batch, world-writable).
mode_t current_umask() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[4096];
        ssize_t got;
        while ((got = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {}
        ::close(fd);
        if (got > 0) {
            text[got] = '\0';
            if (const char* field = std::strstr(text, "\nUmask:")) {
                char* end = nullptr;
                const unsigned long mask = std::strtoul(field + 7, &end, 8);
                if (end != field + 7) return static_cast<mode_t>(mask & 0777);
            }
        }
    }
    // A kernel that does not show it: set and set back, one thread at a time.
    static std::mutex one_at_a_time;
    const std::lock_guard held(one_at_a_time);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

mode_t new_file_mode() { return 0666 & ~current_umask(); }

// Moves a descriptor above standard input, output and error, so that a file
// opened while one of them is closed never takes its number and receives
// the report.  Closes `fd` and returns -1 on failure.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

void sync_directory(const std::string& directory) noexcept {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void remove_pending_output() noexcept {
    stopping.store(true);
    for (PendingSlot& slot : pending) {
        while (slot.making.load()) {
        }
        if (slot.armed.exchange(false)) ::unlink(slot.path);
    }
}

std::string resolve_output_name(const std::string& path) {
    std::string name = path;
    // As many links as the kernel itself follows in one name.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
        // What the kernel refuses to follow is refused here as it would be
        // there, whether or not it leads to a file.
        if (!may_follow_link(name, st)) throw_cannot_open(path, EACCES);
        struct stat end {};
        const bool reaches = ::stat(name.c_str(), &end) == 0;
        if (reaches && !S_ISREG(end.st_mode)) return name;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(name.c_str(), target.data(), target.size());
        if (n < 0) throw_cannot_open(path, errno);
        if (n == 0 || static_cast<std::size_t>(n) >= target.size()) throw_cannot_open(path, ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(n));
        std::string next = target.front() == '/' ? target : directory_of(name) + "/" + target;
        // A link of /proc to a file that was deleted, or that lies out of this
        // process's sight, names nothing that could be replaced: left as it
        // stands, it cannot be created.
        struct stat there {};
        if (reaches && (::stat(next.c_str(), &there) != 0 || there.st_dev != end.st_dev || there.st_ino != end.st_ino)) {
            return name;
        }
        name = std::move(next);
    }
    throw_cannot_open(path, ELOOP);
}

bool is_standard_output(const std::string& path) {
    if (path == "-") return true;
    struct stat out {}, named {};
    if (::fstat(1, &out) != 0 || S_ISCHR(out.st_mode)) return false;
    return ::stat(path.c_str(), &named) == 0 && named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

AtomicOutput::AtomicOutput(const std::string& path) : path_(path) {
    if (is_standard_output(path)) {
        open_direct(::fcntl(1, F_DUPFD_CLOEXEC, 3));
        return;
    }
    target_ = resolve_output_name(path);
    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device, a FIFO or the like: there is nothing to replace.
        open_direct(above_standard(::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)));
        return;
    }
    // A file this process may not write stays as it is, as it would if it
    // were opened for writing in place.
    if (exists && ::access(target_.c_str(), W_OK) != 0) throw_cannot_open(path_, errno);
    if (exists && !may_open_existing(target_, st)) throw_cannot_open(path_, EACCES);
    open_replacement(directory_of(target_), exists, st);
}

void AtomicOutput::open_direct(int fd) {
    if (fd < 0) throw_cannot_open(path_, errno);
    if (!(stream_ = ::fdopen(fd, "wb"))) {
        const int error = errno;
        ::close(fd);
        throw_cannot_open(path_, error);
    }
    fd_ = fd;
}

void AtomicOutput::open_replacement(const std::string& directory, bool replacing, const struct ::stat& old) {
    replacing_ = true;
    if (!detail::no_unnamed_files.load()) {
        fd_ = above_standard(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        // It is named through /proc at the end: without /proc, a named
        // temporary serves better than a picture that cannot be named.
        if (fd_ >= 0 && ::access(("/proc/self/fd/" + std::to_string(fd_)).c_str(), F_OK) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    anonymous_ = fd_ >= 0;
    if (!anonymous_) open_named_temporary(directory);
    // What killed runs left here is of no use to anyone.
    remove_stale_temporaries_once(directory);
    // Opened while the file still has the mode it was created with, which
    // lets its owner read it.  Not for a file in memory, which no sync
    // waits for.
    struct statfs fs {};
    const bool in_memory = ::fstatfs(fd_, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    write_back_.emplace(fd_, in_memory ? -1 : above_standard(::open(self.c_str(), O_RDONLY | O_CLOEXEC)));
    mode_t mode = new_file_mode();
    if (replacing) {
        mode = old.st_mode & 01777;
        // Kept where this process may set them: always as root, the group
        // alone for a user in the file's group.
        if (::fchown(fd_, old.st_uid, old.st_gid) != 0) (void)::fchown(fd_, static_cast<uid_t>(-1), old.st_gid);
    }
    // The stream's writes go through stream_write, which starts their way to
    // the disk as they come (a writer may seek back to fill in a header it
    // wrote first, which the last sync finds); closing it closes the file.
    const cookie_io_functions_t file{nullptr, stream_write, stream_seek, stream_close};
    if (::fchmod(fd_, mode) != 0 || !(stream_ = ::fopencookie(this, "wb", file))) {
        const int error = errno;
        discard();
        throw_cannot_open(path_, error);
    }
    std::setvbuf(stream_, nullptr, _IOFBF, std::size_t{1} << 20);
}

ssize_t AtomicOutput::stream_write(void* self, const char* data, std::size_t n) noexcept {
    auto& out = *static_cast<AtomicOutput*>(self);
    std::size_t done = 0;
    while (done < n) {
        // A large write, a whole file from memory, in steps: the first are
        // on their way to the disk while the last are copied.
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, WriteBack::default_step));
        const ssize_t wrote = ::write(out.fd_, data + done, step);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        const std::uint64_t end = out.streamed_ + static_cast<std::uint64_t>(wrote);
        // Each byte told once, when it is first written.
        if (end > out.reached_) {
            const std::uint64_t from = std::max(out.streamed_, out.reached_);
            out.write_back_->written(from, end - from);
            out.reached_ = end;
        }
        out.streamed_ = end;
        done += static_cast<std::size_t>(wrote);
    }
    // Short, or -1 when nothing went: the stream takes either as its error.
    return done > 0 ? static_cast<ssize_t>(done) : -1;
}

int AtomicOutput::stream_seek(void* self, off64_t* offset, int whence) noexcept {
    auto& out = *static_cast<AtomicOutput*>(self);
    const off64_t at = ::lseek64(out.fd_, *offset, whence);
    if (at < 0) return -1;
    out.streamed_ = static_cast<std::uint64_t>(at);
    *offset = at;
    return 0;
}

int AtomicOutput::stream_close(void* self) noexcept {
    auto& out = *static_cast<AtomicOutput*>(self);
    return ::close(out.fd_);
}

// Where the filesystem has no unnamed files: a named temporary, registered
// for removal before a signal can end the process with it in place.
void AtomicOutput::open_named_temporary(const std::string& directory) {
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        StoppingSignalsBlocked blocked;
        std::string name = temporary_name(directory);
        // Registered before the file exists, so that a handler on any thread finds it.
        const int slot = register_pending(name);
        fd_ = make_registered(slot, [&] {
            return above_standard(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        });
        if (fd_ >= 0) {
            temp_ = std::move(name);
            pending_ = slot;
            return;
        }
        error = errno;
        release_pending(slot);
    }
    throw_cannot_open(path_, error);
}

AtomicOutput::~AtomicOutput() {
    discard();
    if (releasing_.joinable()) releasing_.join();
}

void AtomicOutput::discard() noexcept {
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    write_back_.reset();
    if (!temp_.empty()) {
        release_pending(pending_);
        pending_ = -1;
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

void AtomicOutput::fail() {
    discard();
    throw Error(format_message("Write error, %s file could not be written.\n", path_.c_str()));
}

void AtomicOutput::write(const void* data, std::size_t n) {
    if (n && std::fwrite(data, 1, n, stream_) != n) fail();
}

// Gives the unnamed file a temporary name beside its target.
void AtomicOutput::give_name() {
    const std::string directory = directory_of(target_);
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100 && temp_.empty(); ++attempt) {
        StoppingSignalsBlocked blocked;
        std::string name = temporary_name(directory);
        const int slot = register_pending(name);  // before the name exists, as above
        const int linked = make_registered(slot, [&] {
            int done = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
            if (done != 0 && errno == ENOENT) done = ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
            return done;
        });
        if (linked == 0) {
            temp_ = std::move(name);
            pending_ = slot;
        } else {
            const int error = errno;
            release_pending(slot);
            if (error != EEXIST) break;
        }
    }
    if (temp_.empty()) fail();
}

void AtomicOutput::commit() {
    bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_);
    if (write_back_) write_back_->stop();
    // The new picture reaches the disk before its name replaces the old one.
    if (ok && replacing_ && ::fsync(fd_) != 0 && errno != EINVAL) ok = false;
    if (!ok) fail();
    if (anonymous_) give_name();
    ok = std::fclose(stream_) == 0;
    stream_ = nullptr;
    fd_ = -1;
    write_back_.reset();
    if (!ok) fail();
    if (!replacing_) return;
    // The file being replaced, held so that the rename only takes its name;
    // the last reference, and with it the freeing of its pages, goes below.
    const int replaced = ::open(target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        if (replaced >= 0) ::close(replaced);
        fail();
    }
    release_pending(pending_);
    pending_ = -1;
    temp_.clear();
    sync_directory(directory_of(target_));
    if (replaced < 0) return;
    struct stat st {};
    if (release_after_exit_ && ::fstat(replaced, &st) == 0 && st.st_nlink == 0 && close_in_child(replaced)) return;
    try {
        if (!detail::may_start_thread()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        releasing_ = std::thread([replaced] { ::close(replaced); });
    } catch (const std::system_error&) {
        ::close(replaced);
    }
}

// ---- Writing beneath a directory ------------------------------------------

AtomicOutput::Held::~Held() {
    if (fd >= 0) ::close(fd);
}

AtomicOutput::AtomicOutput(NameBeneath&& where, const std::string& shown) : path_(shown) {
    beneath_.fd = std::exchange(where.directory, -1);
    if (beneath_.fd < 0) throw_cannot_open(path_, EBADF);
    if (where.is_directory() || (where.exists && S_ISDIR(where.st.st_mode))) throw_cannot_open(path_, EISDIR);
    if (where.exists && !S_ISREG(where.st.st_mode)) throw_cannot_open(path_, EINVAL);
    if (where.exists && ::faccessat(beneath_.fd, where.leaf.c_str(), W_OK, AT_EACCESS) != 0) {
        throw_cannot_open(path_, errno);
    }
    // The kernel takes /proc/self/fd/N as the directory N holds, wherever it
    // has gone since, so the writes below stay in it.
    const std::string directory = "/proc/self/fd/" + std::to_string(beneath_.fd);
    target_ = directory + "/" + where.leaf;
    open_replacement(directory, where.exists, where.st);
}

OutputDirectory::OutputDirectory(const std::string& path) : path_(path) {
    fd_ = above_standard(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd_ < 0) throw_cannot_open(path, errno);
}

OutputDirectory::~OutputDirectory() {
    if (fd_ >= 0) ::close(fd_);
}

NameBeneath::NameBeneath(NameBeneath&& other) noexcept
    : directory(std::exchange(other.directory, -1)), leaf(std::move(other.leaf)), exists(other.exists), st(other.st) {}

NameBeneath::~NameBeneath() {
    if (directory >= 0) ::close(directory);
}

namespace {

// -1 with errno EXDEV where the walk would leave `dir` or take a link.
int walk_beneath(int dir, const std::string& path) {
    std::vector<int> walked{::fcntl(dir, F_DUPFD_CLOEXEC, 3)};
    auto give_back = [&](int keep) {
        const int saved = errno;
        for (int fd : walked) {
            if (fd != keep && fd >= 0) ::close(fd);
        }
        errno = saved;
        return keep;
    };
    if (walked.back() < 0) return -1;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (walked.size() == 1) return give_back((errno = EXDEV, -1));
            ::close(walked.back());
            walked.pop_back();
            continue;
        }
        const int next = ::openat(walked.back(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            struct stat st {};
            if (::fstatat(walked.back(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                errno = EXDEV;
            }
            return give_back(-1);
        }
        walked.push_back(next);
    }
    return give_back(walked.back());
}

// The directory `path` names beneath `dir`, as an O_PATH descriptor; -1 with
// errno EXDEV or ELOOP where it would lead outside.
int open_directory_beneath(int dir, const std::string& path) {
    if (!detail::no_openat2.load()) {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, dir, path.empty() ? "." : path.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return above_standard(static_cast<int>(fd));
    }
    return above_standard(walk_beneath(dir, path));
}

// Pseudo-filesystems whose files are the kernel's settings, never pictures.
bool holds_kernel_files(int dir) {
    struct statfs fs {};
    if (::fstatfs(dir, &fs) != 0) return true;
    static constexpr unsigned long kernel_filesystems[] = {PROC_SUPER_MAGIC,    SYSFS_MAGIC,   CGROUP_SUPER_MAGIC,
                                                           CGROUP2_SUPER_MAGIC, DEBUGFS_MAGIC, TRACEFS_MAGIC,
                                                           SECURITYFS_MAGIC,    BPF_FS_MAGIC};
    for (unsigned long magic : kernel_filesystems) {
        if (static_cast<unsigned long>(fs.f_type) == magic) return true;
    }
    return false;
}

// A link the kernel's fs.protected_symlinks rule would not follow: in a
// sticky directory that all may write, owned by neither this process's user
// nor the directory's owner.
bool planted_by_another(int dir, const struct stat& link) {
    struct stat d {};
    if (::fstat(dir, &d) != 0) return true;
    const bool shared = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    return shared && link.st_uid != ::geteuid() && link.st_uid != d.st_uid;
}

}  // namespace

NameBeneath resolve_beneath(const OutputDirectory& dir, const std::string& name) {
    const auto outside = [&] {
        return Error(format_message("%s leads outside %s.\n", name.c_str(), dir.path().c_str()));
    };
    std::string path = name;
    // As many links as the kernel itself follows in one name.
    for (int hops = 0; hops < 40; ++hops) {
        if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) throw outside();
        const std::size_t slash = path.find_last_of('/');
        NameBeneath where;
        where.leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        if (where.leaf == "." || where.leaf == "..") {
            // A directory, named by its own link to itself or its parent.
            where.directory = open_directory_beneath(dir.descriptor(), path);
            where.leaf.clear();
        } else {
            where.directory = open_directory_beneath(dir.descriptor(), parent);
        }
        if (where.directory < 0) {
            if (errno == EXDEV || errno == ELOOP) throw outside();
            throw_cannot_open(name, errno);
        }
        if (holds_kernel_files(where.directory)) throw outside();
        if (where.leaf.empty()) return where;
        where.exists = ::fstatat(where.directory, where.leaf.c_str(), &where.st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!where.exists && errno != ENOENT) throw_cannot_open(name, errno);
        if (!where.exists || !S_ISLNK(where.st.st_mode)) return where;
        if (planted_by_another(where.directory, where.st)) throw outside();
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(where.directory, where.leaf.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) throw_cannot_open(name, n < 0 ? errno : ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(n));
        // Relative to the directory the link is in, which the kernel finds
        // again by the same way (a ".." after a linked directory is that
        // directory's parent, not the name's).
        path = parent.empty() ? target : parent + "/" + target;
    }
    throw_cannot_open(name, ELOOP);
}

}  // namespace gleamix
