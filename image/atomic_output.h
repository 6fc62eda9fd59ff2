// Writing an output file without ever leaving a damaged one behind.
//
// The output name is first followed through every symbolic link to the name
// it finally designates; a link is never replaced.  A regular file there (or
// a name that does not exist yet) is written to a new file in the same
// directory: on Linux an unnamed one (O_TMPFILE) that no end of the process,
// SIGKILL included, can leave behind, elsewhere a named temporary.  Once
// every write, the flush and an fsync have succeeded it gets a name and is
// renamed over the output, and the directory is synced, so that a crash
// leaves the old file or the whole new one.  Its bytes start on their way to
// the disk a few MiB at a time as they are written (see WriteBack), so that
// the fsync mostly waits for writes already under way.  A replaced file's owner and group
// are kept where the process may set them, and its permission bits without
// setuid and setgid; a new file gets the mode a newly created file would get.
// Standard output ("-", or a name designating the file descriptor 1 has open)
// and whatever is not a regular file (/dev/null, a FIFO) are written
// directly.  Internal to the image library.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "image/write_back.h"

namespace gleamix {

namespace detail {
// Makes every output take the named temporary, as on a filesystem without
// unnamed files, for the tests of that path.
inline std::atomic<bool> no_unnamed_files{false};
// Where not -1, the process that lets go of a replaced file after this one
// ends reads a byte from it first, so that the tests can look at it.
inline std::atomic<int> release_waits_on{-1};
}  // namespace detail

struct NameBeneath;

class AtomicOutput {
public:
    // Throws the open message naming `path` when it cannot be opened.
    explicit AtomicOutput(const std::string& path);
    // Writes the name that resolve_beneath found, kept inside its directory
    // by the descriptor it holds; `shown` names it in messages.  Whatever is
    // there is replaced only when it is a regular file this process may
    // write.  Throws the open message naming `shown`.
    AtomicOutput(NameBeneath&& where, const std::string& shown);
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;
    // An output that was not committed is closed and its temporary removed.
    ~AtomicOutput();

    std::FILE* stream() const { return stream_; }
    // The name messages give the output.
    const std::string& name() const { return path_; }
    // Whether the picture goes to a new file that replaces the output only at
    // commit(), rather than straight into a pipe or a device.
    bool replaces() const { return replacing_; }
    // The file's descriptor, for writes at offsets (pwrite) into a file that
    // replaces the output; nothing else may go through stream() then.
    int descriptor() const { return fd_; }
    // Tells that bytes [offset, offset + n) were written through
    // descriptor() and hold their final values, so that their way to the
    // disk can begin; from any thread.  What goes through stream() and
    // write() is followed without it.
    void written(std::uint64_t offset, std::uint64_t n) noexcept {
        if (write_back_) write_back_->written(offset, n);
    }
    void write(const void* data, std::size_t n);
    // Flushes, syncs, closes and moves into place; throws the write message.
    // The file it replaces is given back to the system by a thread of its
    // own, done by the time the output is destroyed: freeing a large file's
    // pages took longer than the rest of the commit.
    void commit();
    // The process ends soon after this output is committed: a replaced file
    // that has no other name left is let go by a process of its own, which
    // this one does not wait for, since freeing a large file's blocks and
    // pages takes tens of milliseconds more than the whole commit.  Call
    // before commit(), from a program that holds no other outputs.
    void let_replaced_go_after_exit() { release_after_exit_ = true; }
    // Throws the write message after cleaning up.
    [[noreturn]] void fail();

private:
    void open_direct(int fd);
    void open_replacement(const std::string& directory, bool replacing, const struct ::stat& old);
    void open_named_temporary(const std::string& directory);
    void give_name();
    void discard() noexcept;
    static ssize_t stream_write(void* self, const char* data, std::size_t n) noexcept;
    static int stream_close(void* self) noexcept;

    std::string path_;         // the name the user gave, for messages
    std::string target_;       // the file that ends up holding the picture
    std::string temp_;         // the temporary's name while it has one
    int pending_ = -1;         // its registration for remove_pending_output()
    bool replacing_ = false;   // false when written directly
    bool anonymous_ = false;   // an unnamed file, named only at commit
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    std::uint64_t streamed_ = 0;  // how far the stream has written the file
    std::optional<WriteBack> write_back_;
    std::thread releasing_;    // closes the last reference to the replaced file
    bool release_after_exit_ = false;
    struct Held {
        int fd = -1;
        ~Held();
    } beneath_;                // the directory of a name beneath one
};

// `path` followed through every symbolic link, chains and relative targets
// included, to the name it finally designates, which may not exist yet.  A
// link that leads to something other than a regular file (a pipe behind
// /proc/self/fd/1, a device) is left as it stands, to be opened as it is.
// Throws the open message naming `path` for a loop of links.
std::string resolve_output_name(const std::string& path);

// ---- Writing beneath a directory ------------------------------------------
// For a program that writes names it is given by others (the studio's
// Save): the directory is opened once, and every name is then resolved
// inside it by the kernel, from that descriptor (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS; where the kernel lacks it, a
// walk of one component at a time that follows no link), so that no link,
// "..", rename or mount point leads a write outside it, and there is no
// moment between the check and the write in which it could.  A link at the
// end of the name is followed while it stays inside, except one that
// another user planted in a sticky directory writable by all, as the
// kernel's fs.protected_symlinks rule has it.  Directories through the
// process's own descriptors (/proc/self/fd/N) carry the writes, so that the
// writer above serves both.

class OutputDirectory {
public:
    // Throws the open message naming `path` when it is no directory.
    explicit OutputDirectory(const std::string& path);
    ~OutputDirectory();
    OutputDirectory(const OutputDirectory&) = delete;
    OutputDirectory& operator=(const OutputDirectory&) = delete;
    int descriptor() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// A name resolved beneath an OutputDirectory: the directory that holds it
// (an O_PATH descriptor, owned) and its last component.
struct NameBeneath {
    NameBeneath() = default;
    NameBeneath(NameBeneath&& other) noexcept;
    NameBeneath& operator=(NameBeneath&&) = delete;
    ~NameBeneath();
    int directory = -1;
    std::string leaf;
    bool exists = false;
    struct ::stat st {};  // of what is there, not following a link
    bool is_directory() const { return leaf.empty() || (exists && S_ISDIR(st.st_mode)); }
};

// Resolves `name`, relative, inside `dir`.  Throws Error
// "NAME leads outside DIR." for a name or a link that would leave it (an
// absolute name or link, "..", /proc's links, a link planted by another
// user as above, a file on /proc or /sys), and the open message naming
// `name` for a directory on the way that is missing.
NameBeneath resolve_beneath(const OutputDirectory& dir, const std::string& name);

namespace detail {
// Makes resolve_beneath walk as on a kernel without openat2, for the tests
// of that path.
inline std::atomic<bool> no_openat2{false};
}  // namespace detail

// Whether writing `path` writes the process's standard output: "-", or a
// name of the file descriptor 1 has open (a terminal or another device
// excepted, where nothing can be corrupted).
bool is_standard_output(const std::string& path);

}  // namespace gleamix
