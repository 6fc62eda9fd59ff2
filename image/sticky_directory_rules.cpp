#include "image/sticky_directory_rules.h"

#include <fcntl.h>
#include <unistd.h>

namespace gleamix {

namespace {

// A setting the process cannot read counts as on: the rule errs towards
// refusing a link that the kernel would have followed.
int kernel_setting(const char* file, const std::atomic<int>& given) {
    const int set = given.load();
    if (set >= 0) return set;
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    char text[8] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 && text[0] >= '0' && text[0] <= '9' ? text[0] - '0' : 1;
}

// The directory that holds the entry `name`, through whatever links lead
// there.
bool stat_directory_of(const std::string& name, struct ::stat& dir) {
    const auto slash = name.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    return ::stat(directory.c_str(), &dir) == 0;
}

}  // namespace

bool may_follow_link(const std::string& link, const struct ::stat& st) {
    if (kernel_setting("/proc/sys/fs/protected_symlinks", detail::protected_symlinks_setting) == 0) return true;
    if (st.st_uid == ::geteuid()) return true;
    struct ::stat dir {};
    // A directory out of sight refuses what comes next on its own.
    if (!stat_directory_of(link, dir)) return true;
    if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return dir.st_uid == st.st_uid;
}

bool may_open_existing(const std::string& file, const struct ::stat& st) {
    const int setting = kernel_setting("/proc/sys/fs/protected_regular", detail::protected_regular_setting);
    if (setting == 0 || !S_ISREG(st.st_mode)) return true;
    struct ::stat dir {};
    if (!stat_directory_of(file, dir)) return true;
    if (!(dir.st_mode & S_ISVTX) || st.st_uid == dir.st_uid || st.st_uid == ::geteuid()) return true;
    if (dir.st_mode & S_IWOTH) return false;
    return !(setting >= 2 && (dir.st_mode & S_IWGRP));
}

}  // namespace gleamix
