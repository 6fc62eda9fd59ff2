// Running the checkers other projects ship (pngcheck, jpeginfo, Pillow) on
// files the tests wrote: the outside view of whether a file is sound.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support.h"

namespace testing_support {

struct ToolResult {
    int status;
    std::string output;  // stdout and stderr together
};

inline ToolResult run_tool(const std::string& command) {
    ToolResult r{-1, ""};
    std::FILE* p = ::popen((command + " 2>&1 </dev/null").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.output.append(buffer, n);
    const int raw = ::pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
    return r;
}

// Debian's Python, the one with Pillow, running `script` with the arguments.
inline ToolResult run_python(const TempDir& dir, const std::string& script, const std::string& args) {
    const std::string path = dir.file("script.py");
    write_file(path, std::vector<std::uint8_t>(script.begin(), script.end()));
    return run_tool("/usr/bin/python3 '" + path + "' " + args);
}

}  // namespace testing_support
