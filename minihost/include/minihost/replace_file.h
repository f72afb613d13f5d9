// Replacing a file through a temporary file beside it, the parts shared by
// every writer of the host and the command: where the new file goes when the
// name is a symbolic link, the mode it keeps, and a temporary name that fits.
// A name that is not a regular file (a device, a FIFO, a socket) is written
// into as a shell's `>` would, never replaced. Temporary names carry their
// writer's host and process, so that a later writer into the same folder can
// remove what a killed one left.
#pragma once

#include <sys/types.h>

#include <string>

namespace minihost {

struct Replacement {
    std::string target;   // the file replaced: a symbolic link's final target, else the name itself
    std::string pattern;  // mkstemps pattern of the temporary file, in the target's folder
    int suffixLength = 0; // characters after the XXXXXX (the extension, kept for format guessing)
    bool exists = false;  // the target exists: `mode`, `owner` and `group` are its own
    bool direct = false;  // the target is not a regular file: write into it; the temporary is a scratch copy
    mode_t mode = 0;      // the new file's mode
    uid_t owner = 0;
    gid_t group = 0;
};

// Plans the replacement of `destination`. Throws std::runtime_error (the cause
// only, without the name) when the name cannot be written at all. Clears the
// dead writers' temporaries in the folder the temporary goes to.
Replacement PlanReplacement(const std::string& destination);

// Removes the temporary files that writers on this host left in `folder`
// when they were killed (their process no longer runs). Each folder is looked
// at once per process. Best effort.
void ClearDeadTemporaries(const std::string& folder) noexcept;

// Writes all the bytes to fd, retrying short writes. Returns 0 or errno.
int WriteAll(int fd, const void* data, size_t size) noexcept;

// Opens a target that is not a regular file for writing into, as a shell's
// `>` does (a FIFO waits for its reader). Returns the descriptor or -1 (errno).
int OpenDirect(const std::string& target) noexcept;

// Gives the temporary file the plan's mode (and owner, where allowed).
// Returns 0 or errno.
int ApplyMode(int fd, const Replacement& plan) noexcept;

// After the rename: flushes the folder's entry so that the new name survives
// a crash. Best effort.
void SyncFolder(const std::string& target) noexcept;

} // namespace minihost
