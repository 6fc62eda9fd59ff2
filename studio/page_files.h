// The files of the studio page, built into the program.
#pragma once

#include <cstddef>
#include <span>

namespace gleamix::studio {

struct PageFile {
    const char* path;  // as requested, "/studio.js"
    const char* type;  // Content-Type
    const unsigned char* data;
    std::size_t size;
};

std::span<const PageFile> page_files();

}  // namespace gleamix::studio
