// Output files appear whole or not at all: everything is written to a
// temporary file in the destination's folder, which Commit renames into place.
// A destroyed, uncommitted AtomicFile removes its temporary file, so a failed
// or stopped run leaves neither a partial file nor a damaged old one.
//
// Every write is checked, and Commit flushes the data to the disk (fsync)
// before the rename: a full disk fails the command instead of leaving a short
// file under the old name. A replaced file keeps its mode; a destination that
// is a symbolic link is written through: the new file takes the place of the
// link's target, beside it, and the link stays. A destination that is not a
// regular file (a device, a FIFO, /dev/stdout in a pipe) is never replaced:
// the temporary is a scratch copy, which Commit writes into it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class AtomicFile {
public:
    explicit AtomicFile(std::string destination);
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // The temporary file to write to; it exists (empty) once constructed.
    const std::string& TemporaryPath() const { return temporary_; }
    const std::string& Destination() const { return destination_; }

    // Appends; a failure throws, naming the destination.
    void Write(const void* data, size_t size);

    // For libraries that cannot take an exception (their C code sits between
    // the call and us): positioned writes and reads that never throw. A failed
    // write returns false and is remembered; Commit then fails with its cause.
    bool WriteAt(const void* data, size_t size, uint64_t offset) noexcept;
    size_t ReadAt(void* data, size_t size, uint64_t offset) noexcept;
    uint64_t Size() const noexcept;

    // Throws the cause of the first failed WriteAt, if any.
    void ThrowIfWriteFailed() const;

    // Checks every write, flushes to the disk and renames into place.
    void Commit();

private:
    void CopyInto();

    std::string destination_; // as the user named it: what messages say
    std::string target_;      // the file replaced: a symbolic link's target
    std::string temporary_;
    int fd_ = -1;
    int writeError_ = 0;
    bool committed_ = false;
    bool direct_ = false;
};

// A sequence goes into a folder of its own: `-o frames/f.%04d.png` makes
// `frames` (and the folders above it) when it is missing.
void MakeFolderFor(const std::string& path);

// Writes bytes to path atomically; errors name the path.
void WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes);

// The whole file; errors name the path and the cause.
std::vector<unsigned char> ReadWholeFile(const std::string& path, size_t limit);

// Removes every temporary file still open (called from the signal path, which
// exits without unwinding).
void RemoveTemporaryFiles() noexcept;
