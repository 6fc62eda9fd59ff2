// The kernel's rules for links and files in sticky directories that others
// may write into, such as /tmp (fs.protected_symlinks, fs.protected_regular).
// The kernel applies them to the names it follows and opens itself; the
// writer follows an output's links and replaces its file by calls of its own
// (readlink, rename), which the kernel does not judge, so it asks these
// first: what they refuse, an open by the same user would have been refused,
// with "Permission denied".  Internal to the image library.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <string>

namespace gleamix {

namespace detail {
// The rules' settings in place of the kernel's, for the tests (-1: the
// kernel's, from /proc/sys/fs; a setting that cannot be read counts as 1).
inline std::atomic<int> protected_symlinks_setting{-1};
inline std::atomic<int> protected_regular_setting{-1};
}  // namespace detail

// Whether the kernel would follow the symbolic link `link`, whose lstat is
// `st`, for this process: unless the rule is off, a link in a sticky
// directory that anyone may write is followed only by its owner, or when
// the directory's owner owns it too.
bool may_follow_link(const std::string& link, const struct ::stat& st);

// Whether the kernel would let this process open the existing regular file
// `file` (whose stat is `st`) for writing with O_CREAT: unless the rule is
// off, a file in a sticky directory that anyone (at setting 2, its group
// too) may write is opened so only by its owner, or when the directory's
// owner owns it too.
bool may_open_existing(const std::string& file, const struct ::stat& st);

}  // namespace gleamix
