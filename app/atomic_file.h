// Output files appear whole or not at all: everything is written to a
// temporary file in the destination's folder, which Commit renames into place.
// A destroyed, uncommitted AtomicFile removes its temporary file, so a failed
// or stopped run leaves neither a partial file nor a damaged old one.
#pragma once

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

    void Write(const void* data, size_t size);
    void Commit();

private:
    std::string destination_;
    std::string temporary_;
    int fd_ = -1;
    bool committed_ = false;
};

// Writes bytes to path atomically; errors name the path.
void WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes);

// The whole file; errors name the path and the cause.
std::vector<unsigned char> ReadWholeFile(const std::string& path, size_t limit);

// Removes every temporary file still open (called from the SIGINT path, which
// exits without unwinding).
void RemoveTemporaryFiles() noexcept;
