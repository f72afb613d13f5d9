#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "failure.h"

namespace {

// Temporary names live in fixed slots so that a signal handler can unlink
// them without allocating.
constexpr int kSlots = 8;
constexpr size_t kSlotLength = 4096;
char gSlotPath[kSlots][kSlotLength];
std::atomic<bool> gSlotUsed[kSlots];

int Claim(const std::string& path) {
    if (path.size() >= kSlotLength) return -1;
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (gSlotUsed[i].compare_exchange_strong(expected, true)) {
            std::memcpy(gSlotPath[i], path.c_str(), path.size() + 1);
            return i;
        }
    }
    return -1;
}

void Release(const std::string& path) {
    for (int i = 0; i < kSlots; ++i)
        if (gSlotUsed[i].load() && path == gSlotPath[i]) gSlotUsed[i].store(false);
}

mode_t FileMode() {
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

std::string Cause() { return std::strerror(errno); }

} // namespace

AtomicFile::AtomicFile(std::string destination) : destination_(std::move(destination)) {
    namespace fs = std::filesystem;
    const fs::path target(destination_);
    if (target.filename().empty()) Fail(destination_ + ": not a file name");
    std::error_code ec;
    if (fs::is_directory(target, ec)) Fail(destination_ + ": is a folder");
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Keep the extension last so that tools guessing the format by name agree.
    const std::string extension = target.extension().string();
    const std::string stem = target.filename().string();
    std::string pattern = (folder / ("." + stem + ".tmp-XXXXXX")).string() + extension;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FileMode();
    fd_ = mkstemps(name.data(), static_cast<int>(extension.size()));
    if (fd_ < 0) Fail(destination_ + ": cannot write here: " + Cause());
    temporary_ = name.data();
    Claim(temporary_);
    fchmod(fd_, FileMode());
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) {
        unlink(temporary_.c_str());
        Release(temporary_);
    }
}

void AtomicFile::Write(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(destination_ + ": cannot write: " + Cause());
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

void AtomicFile::Commit() {
    // Others (the image library) may have written through their own
    // descriptor; reopen so that fsync covers what they wrote.
    if (fd_ >= 0) close(fd_);
    fd_ = open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || fsync(fd_) != 0) Fail(destination_ + ": cannot write: " + Cause());
    close(fd_);
    fd_ = -1;
    if (std::rename(temporary_.c_str(), destination_.c_str()) != 0)
        Fail(destination_ + ": cannot replace: " + Cause());
    committed_ = true;
    Release(temporary_);
}

void WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes) {
    AtomicFile file(path);
    file.Write(bytes.data(), bytes.size());
    file.Commit();
}

std::vector<unsigned char> ReadWholeFile(const std::string& path, size_t limit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail(path + ": cannot open: " + Cause());
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        Fail(path + ": not a regular file");
    }
    if (static_cast<unsigned long long>(info.st_size) > limit) {
        close(fd);
        Fail(path + ": too large (" + std::to_string(info.st_size) + " bytes)");
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string cause = n < 0 ? Cause() : "the file shrank while being read";
            close(fd);
            Fail(path + ": cannot read: " + cause);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return bytes;
}

void RemoveTemporaryFiles() noexcept {
    for (int i = 0; i < kSlots; ++i)
        if (gSlotUsed[i].load()) unlink(gSlotPath[i]);
}
