// The names of the temporary files an output is written under before it is
// renamed into place.  Each says whose and which run made it, so that one
// left behind by a run that was killed (SIGKILL between naming the file and
// renaming it, a power cut) can be told from one still being written, and
// removed by a later write into the same directory.  Internal to the image
// library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gleamix {

// Which run: its user, its process id with the process's start time (in
// clock ticks since boot, which tells a reused id from the one meant), the
// boot (the first 32 bits of the kernel's boot id) and the process-id
// namespace the id belongs to.  0 where it cannot be known.
struct RunStamp {
    uid_t uid = 0;
    pid_t pid = 0;
    std::uint64_t start = 0;
    std::uint32_t boot = 0;
    std::uint64_t pid_namespace = 0;
    bool known() const { return pid > 0 && start != 0 && boot != 0 && pid_namespace != 0; }
    bool operator==(const RunStamp&) const = default;
};

RunStamp this_run();

// ".gleamix-UID-PID-START-BOOT-NAMESPACE-RANDOM": the decimal fields, the
// boot as 8 hexadecimal digits, and 6 letters or digits of `random`.
std::string temporary_file_name(const RunStamp& run, std::string_view random);
// A fresh name for this run's temporary in `directory`.
std::string temporary_name(const std::string& directory);
// The run a file name of that form names; nullopt for any other name.
std::optional<RunStamp> run_of_temporary(std::string_view file_name);

// Whether the run `other` has ended, as `self` can tell: on another boot it
// has; in another process-id namespace, or where /proc cannot say, it is
// taken to go on.
bool run_has_ended(const RunStamp& other, const RunStamp& self);

// Removes from `directory` the temporaries of this user's runs that have
// ended: regular files owned by the user, never links.  Never throws; a
// file it cannot judge or remove stays.
void remove_stale_temporaries(const std::string& directory) noexcept;
// The same, done once for each directory in the life of the process.
void remove_stale_temporaries_once(const std::string& directory) noexcept;

}  // namespace gleamix
