// Replacing a file through a temporary file beside it, the parts shared by
// every writer of the host and the command: where the new file goes when the
// name is a symbolic link, the mode it keeps, and a temporary name that fits.
#pragma once

#include <sys/types.h>

#include <string>

namespace minihost {

struct Replacement {
    std::string target;   // the file replaced: a symbolic link's final target, else the name itself
    std::string pattern;  // mkstemps pattern of the temporary file, in the target's folder
    int suffixLength = 0; // characters after the XXXXXX (the extension, kept for format guessing)
    bool exists = false;  // the target exists: `mode`, `owner` and `group` are its own
    mode_t mode = 0;      // the new file's mode
    uid_t owner = 0;
    gid_t group = 0;
};

// Plans the replacement of `destination`. Throws std::runtime_error (the cause
// only, without the name) when the name cannot be written at all.
Replacement PlanReplacement(const std::string& destination);

// Gives the temporary file the plan's mode (and owner, where allowed).
// Returns 0 or errno.
int ApplyMode(int fd, const Replacement& plan) noexcept;

// After the rename: flushes the folder's entry so that the new name survives
// a crash. Best effort.
void SyncFolder(const std::string& target) noexcept;

} // namespace minihost
