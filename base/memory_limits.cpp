/*
 * Works out how many bytes the process may still take and refuses work that needs more.
 * read_memory_figures takes a snapshot of the resource limits, the control groups, the machine's
 * free memory and the cap. The functions from threads_to_start to after_taking only do arithmetic
 * on such a snapshot, and check_memory joins the two and throws. unlimited_bytes means "no limit"
 * and is also where sums saturate, so it must pass through the arithmetic unchanged.
 */
#include "base/memory_limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>

#include "base/parallel.h"
#include "gleamix/error.h"

namespace gleamix {

namespace {

// Atomic, so it may be set while other threads read figures; a snapshot already taken keeps the
// cap it was read with.
std::atomic<std::uint64_t> memory_cap{unlimited_bytes};

// What a thread touches of its stack and arena, for the limits that count
// pages in use rather than address space.
constexpr std::uint64_t thread_resident_bytes = std::uint64_t{64} << 10;

// Compares before adding, so neither side can wrap: a wrapped sum would turn a huge need into a
// small one that fits.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > unlimited_bytes - b ? unlimited_bytes : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // The division finds the overflow before it happens, and the test of b keeps it from dividing
    // by zero.
    return b != 0 && a > unlimited_bytes / b ? unlimited_bytes : a * b;
}

std::uint64_t room(std::uint64_t limit, std::uint64_t used) {
    // Without this, subtracting the use from "unlimited" would give a number that looks like a
    // real limit.
    if (limit == unlimited_bytes) return unlimited_bytes;
    // Use can stand above a limit, for instance one lowered later; that leaves 0 rather than a
    // wrapped difference.
    return limit > used ? limit - used : 0;
}

// Reads the digits after leading blanks and ignores what follows, so "  123 kB" gives 123. No
// digits, or a number too large for 64 bits, gives 0, which callers cannot tell from a real 0.
std::uint64_t number_at(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() ? value : 0;
}

// A file of the kernel's, whole; read straight, as every run reads a dozen
// of them twice.
bool read_text(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buffer[4096];
    ssize_t got;
    // A read broken off by a signal is tried again; the loop ends at the end of the file or at
    // another error.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Only the end of the file leaves 0 here. After an error `text` may hold a part of the file,
    // so it must not be used.
    return got == 0;
}

// Calls each(line) for every line of `text`.
template <class Each>
void for_each_line(std::string_view text, Each&& each) {
    // A newline at the very end makes no extra empty line, and a last line without one is still
    // passed on.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        each(text.substr(at, end - at));
        at = end + 1;
    }
}

// Splits at single spaces.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    // The <= gives an empty last field after a trailing space; two spaces together also give an
    // empty field, so positions stay exact.
    for (std::size_t at = 0; at <= line.size();) {
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

// Compares whole items, so "memory" is not found inside a longer name.
bool lists(std::string_view comma_list, std::string_view item) {
    for (std::size_t at = 0; at <= comma_list.size();) {
        std::size_t end = comma_list.find(',', at);
        if (end == std::string_view::npos) end = comma_list.size();
        if (comma_list.substr(at, end - at) == item) return true;
        at = end + 1;
    }
    return false;
}

// Mount points write a space, tab, newline or backslash as \ooo.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto octal = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
        // The bound on i keeps the three digits inside the string. "\040" gives 0 * 64 + 4 * 8 + 0
        // = 32, a space; a backslash without three octal digits is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// `group`'s directory under a mount of its hierarchy whose root is `root`,
// and every directory above it up to the mount point; none when the mount
// does not reach the group.
void add_group_dirs(const std::string& mount_point, const std::string& root, const std::string& group, bool v2,
                    std::vector<CgroupDirectory>& out) {
    std::string relative;
    if (root == "/") {
        relative = group;
    } else if (group == root) {
        relative = "/";
    } else if (group.size() > root.size() && group.compare(0, root.size(), root) == 0 && group[root.size()] == '/') {
        // With root "/a", group "/a/b" gives "/b"; the test for a slash after the root keeps "/ab"
        // from passing as a child of "/a".
        relative = group.substr(root.size());
    } else {
        return;
    }
    while (relative.size() > 1 && relative.back() == '/') relative.pop_back();
    // A limit on a parent group binds its children too, so each level is listed. For "/a/b" these
    // are the mount point with "/a/b", the mount point with "/a", and the mount point alone.
    for (;;) {
        std::string dir = mount_point;
        if (relative != "/") dir += relative;
        out.push_back({std::move(dir), v2});
        if (relative.empty() || relative == "/") break;
        const std::size_t slash = relative.find_last_of('/');
        // A slash at position 0 means the parent is the mount point, written "/", which ends the
        // loop on its next turn.
        relative = slash == 0 || slash == std::string::npos ? std::string("/") : relative.substr(0, slash);
    }
}

// The room one control group leaves: its limit less its use, where its page
// cache counts as room since the kernel gives it up before failing.
std::uint64_t cgroup_room(const CgroupDirectory& group) {
    const char* const limit_file = group.v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* const usage_file = group.v2 ? "/memory.current" : "/memory.usage_in_bytes";
    std::string text;
    // A group without a limit file, such as the root of the v2 hierarchy, sets no limit.
    if (!read_text(group.path + limit_file, text)) return unlimited_bytes;
    const std::uint64_t limit = cgroup_limit(text);
    if (limit == unlimited_bytes || !read_text(group.path + usage_file, text)) return unlimited_bytes;
    std::uint64_t free = room(limit, number_at(text));
    if (read_text(group.path + "/memory.stat", text)) {
        // Version 1 counts a group's own pages without the prefix and its
        // whole subtree's with it.
        const char* const active = group.v2 ? "active_file" : "total_active_file";
        const char* const inactive = group.v2 ? "inactive_file" : "total_inactive_file";
        // With a limit of 1000, a use of 900 and 300 of file pages, the room is 100 + 300 = 400.
        free = saturating_add(free, saturating_add(stat_field(text, active), stat_field(text, inactive)));
    }
    // The files are read one after another while the figures move, so the sum may pass the limit
    // itself.
    return std::min(free, limit);
}

std::uint64_t cgroup_free() {
    std::string groups, mounts;
    if (!read_text("/proc/self/cgroup", groups) || !read_text("/proc/self/mountinfo", mounts)) {
        return unlimited_bytes;
    }
    std::uint64_t free = unlimited_bytes;
    // The tightest group decides; with no group found the result stays unlimited.
    for (const CgroupDirectory& group : memory_cgroups(groups, mounts)) free = std::min(free, cgroup_room(group));
    return free;
}

std::uint64_t limit_of(int resource) {
    struct rlimit r {};
    // The soft limit is the one the kernel enforces.
    if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return unlimited_bytes;
    return static_cast<std::uint64_t>(r.rlim_cur);
}

// The need of `need` as each kind of limit counts it.
struct Counted {
    std::uint64_t address, data, resident;
};

// One need has three sizes: address space counts stacks and arenas in full, the data limit counts
// the stacks, and memory in use counts only thread_resident_bytes for each thread. Two threads
// thus add 128 KiB to the last, however large their stacks.
Counted counted(const MemoryFigures& f, const MemoryNeed& need) {
    const std::uint64_t pool_stack = f.thread.pool_stack, other_stack = f.thread.other_stack;
    const std::uint64_t stacks =
        saturating_add(saturating_mul(need.pool_threads, pool_stack), saturating_mul(need.other_threads, other_stack));
    // Widened first, so that the sum of two unsigned counts cannot wrap.
    const std::uint64_t threads = std::uint64_t{need.pool_threads} + need.other_threads;
    return {saturating_add(need.bytes, saturating_add(stacks, saturating_mul(threads, f.thread.arena))),
            saturating_add(need.bytes, stacks), saturating_add(need.bytes, saturating_mul(threads, thread_resident_bytes))};
}

}  // namespace

void set_memory_cap(std::uint64_t bytes) { memory_cap.store(bytes); }

unsigned threads_to_start(unsigned threads, const MemoryFigures& f) {
    // One of the threads is the caller itself: 8 threads need 7 beside it, and with 3 idle 4 are
    // started.
    const unsigned beside = threads > 1 ? threads - 1 : 0;
    return beside > f.idle_threads ? beside - f.idle_threads : 0;
}

std::uint64_t bytes_available(const MemoryFigures& f) {
    return std::min({f.cap, room(f.address_limit, f.address_used), room(f.data_limit, f.data_used), f.cgroup_free,
                     f.machine_free});
}

std::uint64_t bytes_spare(const MemoryFigures& f, const MemoryNeed& need) {
    const Counted c = counted(f, need);
    // rooms and needs are matched by index, so their order must agree. The cap, the control groups
    // and the machine share one entry because all three are held against the resident count.
    const std::uint64_t rooms[] = {room(f.address_limit, f.address_used), room(f.data_limit, f.data_used),
                                   std::min({f.cap, f.cgroup_free, f.machine_free})};
    const std::uint64_t needs[] = {c.address, c.data, c.resident};
    std::uint64_t spare = unlimited_bytes;
    for (int k = 0; k < 3; ++k) {
        // An unlimited room must be skipped, as taking the need from it would give a finite
        // figure. Rooms of 100, unlimited and 60 with needs of 30, 30 and 20 leave 70 and 40, so
        // 40 is returned.
        if (rooms[k] == unlimited_bytes) continue;
        spare = std::min(spare, rooms[k] > needs[k] ? rooms[k] - needs[k] : 0);
    }
    return spare;
}

// A need that equals the room fits. The first limit passed, in the order below, gives the figure;
// a refused figure exceeds some room and so is never 0, which leaves 0 free to mean "fits".
std::uint64_t refused_bytes(const MemoryFigures& f, const MemoryNeed& need) {
    const Counted c = counted(f, need);
    if (c.address > room(f.address_limit, f.address_used)) return c.address;
    if (c.data > room(f.data_limit, f.data_used)) return c.data;
    if (c.resident > std::min({f.cap, f.cgroup_free, f.machine_free})) return c.resident;
    return 0;
}

MemoryFigures after_taking(const MemoryFigures& f, const MemoryNeed& taken) {
    const Counted c = counted(f, taken);
    MemoryFigures after = f;
    after.address_used = saturating_add(f.address_used, c.address);
    after.data_used = saturating_add(f.data_used, c.data);
    // Keeps "unlimited" as it is, and stops at 0 when more is taken than is free.
    auto less = [&](std::uint64_t free) { return free == unlimited_bytes ? free : free - std::min(free, c.resident); };
    after.cgroup_free = less(f.cgroup_free);
    after.machine_free = less(f.machine_free);
    return after;
}

void refuse_memory(std::uint64_t bytes) {
    throw Error(format_message("Could not allocate %llu bytes for image.\n", static_cast<unsigned long long>(bytes)));
}

// Reserves nothing: the answer holds for the figures at this moment.
void check_memory(const MemoryNeed& need) {
    if (const std::uint64_t refused = refused_bytes(read_memory_figures(), need)) refuse_memory(refused);
}

namespace {

// The number after `name` and `separator` at the start of a line.
std::uint64_t field_after(std::string_view text, std::string_view name, char separator) {
    std::uint64_t value = 0;
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        // The separator must follow the name directly, so a longer name with the same start does
        // not match; the length test makes that index valid. The first match wins, and a missing
        // name gives 0.
        if (found || line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != separator) {
            return;
        }
        value = number_at(line.substr(name.size() + 1));
        found = true;
    });
    return value;
}

}  // namespace

std::uint64_t kilobyte_field(std::string_view text, std::string_view name) {
    const std::uint64_t kb = field_after(text, name, ':');
    return kb > unlimited_bytes / 1024 ? unlimited_bytes : kb * 1024;
}

std::uint64_t stat_field(std::string_view text, std::string_view name) { return field_after(text, name, ' '); }

std::uint64_t cgroup_limit(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty() || text == "max") return unlimited_bytes;
    // Text that holds no number comes back as 0 and so counts as unlimited.
    const std::uint64_t value = number_at(text);
    // Version 1 writes "no limit" as the largest page-aligned signed number.
    return value == 0 || value >= (std::uint64_t{1} << 62) ? unlimited_bytes : value;
}

std::vector<CgroupDirectory> memory_cgroups(std::string_view proc_cgroup, std::string_view mountinfo) {
    // This process's group in the v1 memory hierarchy and in the v2 one.
    std::string v1_group, v2_group;
    bool in_v1 = false, in_v2 = false;
    for_each_line(proc_cgroup, [&](std::string_view line) {
        // A line is "id:controllers:path". Only the first two colons split it, so a path may hold
        // more of them.
        const std::size_t first = line.find(':'), second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) return;
        const std::string_view id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        // The v2 hierarchy's line has id 0 and no controllers, as in "0::/a".
        if (id == "0" && controllers.empty()) {
            v2_group = path, in_v2 = true;
        } else if (lists(controllers, "memory")) {
            v1_group = path, in_v1 = true;
        }
    });
    std::vector<CgroupDirectory> dirs;
    for_each_line(mountinfo, [&](std::string_view line) {
        const std::vector<std::string_view> f = fields_of(line);
        // The number of fields before the lone "-" varies, so the type and options are found by
        // counting from it.
        const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) return;
        const std::string_view type = dash[1], options = dash[3];
        // Unescaped only after the split, since a decoded space would have broken the path into
        // two fields.
        const std::string root = unescape(f[3]), mount_point = unescape(f[4]);
        if (type == "cgroup2" && in_v2) add_group_dirs(mount_point, root, v2_group, true, dirs);
        // Version 1 can mount each controller apart, so only a mount whose options name memory
        // counts.
        if (type == "cgroup" && in_v1 && lists(options, "memory")) add_group_dirs(mount_point, root, v1_group, false, dirs);
    });
    return dirs;
}

MemoryFigures read_memory_figures() {
    MemoryFigures f;
    f.cap = memory_cap.load();
    f.address_limit = limit_of(RLIMIT_AS);
    f.data_limit = limit_of(RLIMIT_DATA);
    f.thread = thread_cost();
    f.idle_threads = idle_threads();
    std::string text;
    // Pages: size, resident, shared, text, 0, data and stack (a little
    // more than the data limit counts), 0; cheaper to make than status.
    if (read_text("/proc/self/statm", text)) {
        const long page = ::sysconf(_SC_PAGESIZE);
        std::string_view rest = text;
        // Drops one field at a time from the front and stops after the sixth, the last one needed.
        // With pages of 4096 bytes, a first field of 2500 gives 10240000 bytes of address space.
        for (int field = 0; field < 6 && !rest.empty(); ++field) {
            const std::uint64_t pages = number_at(rest);
            if (field == 0) f.address_used = pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
            if (field == 5) f.data_used = pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
            const std::size_t space = rest.find(' ');
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
    }
    f.cgroup_free = cgroup_free();
    // The name is looked for first because a missing field reads as 0, which would refuse all
    // work; without it machine_free stays unlimited.
    if (read_text("/proc/meminfo", text) && text.find("MemAvailable:") != std::string::npos) {
        f.machine_free = saturating_add(kilobyte_field(text, "MemAvailable"), kilobyte_field(text, "SwapFree"));
    }
    return f;
}

}  // namespace gleamix
