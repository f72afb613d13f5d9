#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "failure.h"
#include "minihost/replace_file.h"

namespace {

// Temporary names live in fixed slots so that a signal handler can unlink
// them without allocating. A slot is free, being filled, or ready; the
// handler takes only ready ones. Enough for frames written side by side.
constexpr int kSlots = 64;
constexpr size_t kSlotLength = 4096;
enum : int { kFree, kFilling, kReady };
char gSlotPath[kSlots][kSlotLength];
std::atomic<int> gSlotState[kSlots];
// Frames are written on several threads: one's Release reads a slot's path
// while another's Claim could fill the slot it just freed.
std::mutex gSlotLock;

void Claim(const std::string& path) {
    if (path.size() >= kSlotLength) return;
    const std::lock_guard guard(gSlotLock);
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (gSlotState[i].compare_exchange_strong(expected, kFilling)) {
            std::memcpy(gSlotPath[i], path.c_str(), path.size() + 1);
            gSlotState[i].store(kReady);
            return;
        }
    }
}

void Release(const std::string& path) {
    const std::lock_guard guard(gSlotLock);
    for (int i = 0; i < kSlots; ++i)
        if (gSlotState[i].load() == kReady && path == gSlotPath[i]) {
            gSlotState[i].store(kFree);
            return;
        }
}

std::string Cause(int error = errno) { return std::strerror(error); }

} // namespace

AtomicFile::AtomicFile(std::string destination) : destination_(std::move(destination)) {
    minihost::Replacement plan;
    try {
        plan = minihost::PlanReplacement(destination_);
    } catch (const std::runtime_error& e) {
        Fail(destination_ + ": " + e.what());
    }
    target_ = plan.target;
    direct_ = plan.direct;
    // Written into only at Commit: a FIFO's reader must not see an early close.
    if (direct_ && access(target_.c_str(), W_OK) != 0) Fail(destination_ + ": cannot write: " + Cause());
    std::vector<char> name(plan.pattern.begin(), plan.pattern.end());
    name.push_back('\0');
    fd_ = mkostemps(name.data(), plan.suffixLength, O_CLOEXEC);
    if (fd_ < 0) Fail(destination_ + ": cannot write here: " + Cause());
    temporary_ = name.data();
    Claim(temporary_);
    if (const int error = minihost::ApplyMode(fd_, plan)) {
        close(fd_);
        fd_ = -1;
        unlink(temporary_.c_str());
        Release(temporary_);
        Fail(destination_ + ": cannot write: " + Cause(error));
    }
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) close(fd_);
    // A Commit that failed after closing has fd_ at -1 yet committed_ false, so the temporary is
    // still removed.
    if (!committed_) {
        unlink(temporary_.c_str());
        Release(temporary_);
    }
}

void AtomicFile::Write(const void* data, size_t size) {
    if (!WriteAt(data, size, Size())) Fail(destination_ + ": cannot write: " + Cause(writeError_));
}

bool AtomicFile::WriteAt(const void* data, size_t size, uint64_t offset) noexcept {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The first error is kept, so Commit names the original cause. A write of zero bytes
            // sets no errno and counts as EIO.
            if (writeError_ == 0) writeError_ = n < 0 ? errno : EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// A count below size means end of file or a read error; the two look the same to the caller.
size_t AtomicFile::ReadAt(void* data, size_t size, uint64_t offset) noexcept {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_, static_cast<char*>(data) + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

uint64_t AtomicFile::Size() const noexcept {
    struct stat info {};
    return fstat(fd_, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

void AtomicFile::ThrowIfWriteFailed() const {
    if (writeError_ != 0) Fail(destination_ + ": cannot write: " + Cause(writeError_));
}

void AtomicFile::Commit() {
    ThrowIfWriteFailed();
    // Others (the image library) may have written through their own
    // descriptor of the same file; fsync covers the file, whoever wrote it.
    // A full or failing disk reports here or at close, before any rename.
    if (fsync(fd_) != 0) Fail(destination_ + ": cannot write: " + Cause());
    if (direct_) {
        CopyInto();
        return;
    }
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) Fail(destination_ + ": cannot write: " + Cause());
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) Fail(destination_ + ": cannot replace: " + Cause());
    committed_ = true;
    Release(temporary_);
    minihost::SyncFolder(target_);
}

void AtomicFile::CopyInto() {
    const int out = minihost::OpenDirect(target_);
    if (out < 0) Fail(destination_ + ": cannot write: " + Cause());
    std::vector<char> buffer(size_t{1} << 16);
    int error = 0;
    for (uint64_t offset = 0; error == 0;) {
        const size_t n = ReadAt(buffer.data(), buffer.size(), offset);
        if (n == 0) break;
        error = minihost::WriteAll(out, buffer.data(), n);
        offset += n;
    }
    // Devices and pipes that keep nothing answer fsync with EINVAL.
    if (error == 0 && fsync(out) != 0 && errno != EINVAL && errno != EROFS) error = errno;
    if (close(out) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error != 0) Fail(destination_ + ": cannot write: " + Cause(error));
    // The destructor removes the scratch copy.
}

void WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes) {
    AtomicFile file(path);
    file.Write(bytes.data(), bytes.size());
    file.Commit();
}

std::vector<unsigned char> ReadWholeFile(const std::string& path, size_t limit) {
    // Without waiting for a FIFO's writer: it is refused below.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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

// Uses just atomic loads and unlink, which a signal handler may call; the slots stay ready, as the
// process is about to exit.
void RemoveTemporaryFiles() noexcept {
    for (int i = 0; i < kSlots; ++i)
        if (gSlotState[i].load() == kReady) unlink(gSlotPath[i]);
}

void MakeFolderFor(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) Fail(folder.string() + ": cannot make the folder: " + error.message());
}
