// Writing an output file without ever leaving a damaged one behind.
//
// A regular file (or a name that does not exist yet) is written to a new
// temporary file in the same directory, which replaces the output name by a
// rename only once every write, the flush and the close have succeeded.  The
// new file gets the mode a newly created file would get, or keeps the mode of
// the file it replaces.  A path that exists and is not a regular file
// (/dev/null, /dev/stdout, a FIFO) is written directly.  Internal to the image
// library.
#pragma once

#include <cstdio>
#include <string>

namespace gleamix {

class AtomicOutput {
public:
    // Throws the open message naming `path` when it cannot be opened.
    explicit AtomicOutput(const std::string& path);
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;
    // An output that was not committed is closed and its temporary removed.
    ~AtomicOutput();

    std::FILE* stream() const { return stream_; }
    void write(const void* data, std::size_t n);
    // Flushes, closes and renames into place; throws the write message.
    void commit();
    // Throws the write message after cleaning up.
    [[noreturn]] void fail();

private:
    void discard() noexcept;

    std::string path_;         // the name the user gave, for messages
    std::string target_;       // the file that ends up holding the picture
    std::string temp_;         // empty when writing directly
    std::FILE* stream_ = nullptr;
};

}  // namespace gleamix
