#include "base/memory_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace gleamix {

namespace {

std::atomic<std::uint64_t> memory_cap{unlimited_bytes};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > unlimited_bytes - b ? unlimited_bytes : a + b; }

std::uint64_t room(std::uint64_t limit, std::uint64_t used) {
    if (limit == unlimited_bytes) return unlimited_bytes;
    return limit > used ? limit - used : 0;
}

std::uint64_t number_at(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() ? value : 0;
}

bool read_text(const std::string& path, std::string& text) {
    std::ifstream file(path);
    if (!file) return false;
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

// A "name value" line of a control group's memory.stat.
std::uint64_t stat_field(std::string_view text, std::string_view name) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ' ') {
            return number_at(line.substr(name.size() + 1));
        }
        at = end + 1;
    }
    return 0;
}

// The room one control group leaves: its limit less its use, where its page
// cache counts as room since the kernel gives it up before failing.
std::uint64_t cgroup_room(const std::string& dir, const char* limit_file, const char* usage_file,
                          std::string_view active, std::string_view inactive) {
    std::string text;
    if (!read_text(dir + "/" + limit_file, text)) return unlimited_bytes;
    const std::uint64_t limit = cgroup_limit(text);
    if (limit == unlimited_bytes || !read_text(dir + "/" + usage_file, text)) return unlimited_bytes;
    std::uint64_t free = room(limit, number_at(text));
    if (read_text(dir + "/memory.stat", text)) {
        free = saturating_add(free, saturating_add(stat_field(text, active), stat_field(text, inactive)));
    }
    return std::min(free, limit);
}

std::uint64_t cgroup_free() {
    std::uint64_t free = unlimited_bytes;
    std::string groups;
    if (!read_text("/proc/self/cgroup", groups)) return free;
    for (std::size_t at = 0; at < groups.size();) {
        std::size_t end = groups.find('\n', at);
        if (end == std::string::npos) end = groups.size();
        const std::string line = groups.substr(at, end - at);
        at = end + 1;
        if (line.rfind("0::", 0) == 0) {
            // Version 2: every group from this one up to the root limits it.
            for (const char* base : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
                std::string path = line.substr(3);
                while (true) {
                    free = std::min(free, cgroup_room(base + path, "memory.max", "memory.current", "active_file",
                                                      "inactive_file"));
                    if (path.empty() || path == "/") break;
                    path.erase(path.find_last_of('/'));
                }
            }
        } else if (line.find(":memory:") != std::string::npos) {
            // Version 1: the memory hierarchy's mount shows this process's group.
            free = std::min(free, cgroup_room("/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.usage_in_bytes",
                                              "total_active_file", "total_inactive_file"));
        }
    }
    return free;
}

std::uint64_t limit_of(int resource) {
    struct rlimit r {};
    if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return unlimited_bytes;
    return static_cast<std::uint64_t>(r.rlim_cur);
}

}  // namespace

std::uint64_t run_bytes(std::uint32_t width, std::uint32_t height, Depth depth) {
    // Source and output: three planes each; the lightness map: two bytes a
    // pixel.  All three live from the drawing to the end.
    return std::uint64_t{width} * height * (6 * sample_bytes(depth) + 2);
}

void set_memory_cap(std::uint64_t bytes) { memory_cap.store(bytes); }

std::uint64_t bytes_available(const MemoryFigures& f) {
    return std::min({f.cap, room(f.address_limit, f.address_used), room(f.data_limit, f.data_used), f.cgroup_free,
                     f.machine_free});
}

std::uint64_t kilobyte_field(std::string_view text, std::string_view name) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
            const std::uint64_t kb = number_at(line.substr(name.size() + 1));
            return kb > unlimited_bytes / 1024 ? unlimited_bytes : kb * 1024;
        }
        at = end + 1;
    }
    return 0;
}

std::uint64_t cgroup_limit(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty() || text == "max") return unlimited_bytes;
    const std::uint64_t value = number_at(text);
    // Version 1 writes "no limit" as the largest page-aligned signed number.
    return value == 0 || value >= (std::uint64_t{1} << 62) ? unlimited_bytes : value;
}

MemoryFigures read_memory_figures() {
    MemoryFigures f;
    f.cap = memory_cap.load();
    f.address_limit = limit_of(RLIMIT_AS);
    f.data_limit = limit_of(RLIMIT_DATA);
    std::string text;
    if (read_text("/proc/self/status", text)) {
        f.address_used = kilobyte_field(text, "VmSize");
        f.data_used = kilobyte_field(text, "VmData");
    }
    f.cgroup_free = cgroup_free();
    if (read_text("/proc/meminfo", text) && text.find("MemAvailable:") != std::string::npos) {
        f.machine_free = saturating_add(kilobyte_field(text, "MemAvailable"), kilobyte_field(text, "SwapFree"));
    }
    return f;
}

}  // namespace gleamix
