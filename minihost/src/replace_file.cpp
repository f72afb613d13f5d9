#include "minihost/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace minihost {
namespace {

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links to the file they finally name (which may not exist
// yet: a link to a file still to be made is written through too).
std::string FinalTarget(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::vector<char> link(size_t(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
        const ssize_t n = readlink(path.c_str(), link.data(), link.size() - 1);
        if (n < 0) throw std::runtime_error(std::string("cannot follow the link: ") + std::strerror(errno));
        const std::string to(link.data(), size_t(n));
        path = to.front() == '/' ? to : FolderOf(path) + "/" + to;
    }
    throw std::runtime_error(std::strerror(ELOOP));
}

// "tmp-HOST-": the part of a temporary name that says which machine wrote it.
// Only characters safe in a name; a name too long is cut.
const std::string& HostMarker() {
    static const std::string marker = [] {
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::strcpy(name, "host");
        std::string host;
        for (const char* c = name; *c != '\0' && host.size() < 32; ++c)
            host += std::isalnum(static_cast<unsigned char>(*c)) || *c == '.' || *c == '_' ? *c : '_';
        return "tmp-" + host + "-";
    }();
    return marker;
}

// The process that wrote a temporary named `name` on this host, or 0 when the
// name is not one of ours: ".<anything>tmp-HOST-PID-XXXXXX[.ext]".
pid_t WriterOf(const std::string& name) {
    if (name.size() < 2 || name[0] != '.') return 0;
    const std::string& marker = HostMarker();
    for (size_t at = name.find(marker); at != std::string::npos; at = name.find(marker, at + 1)) {
        if (name[at - 1] != '.') continue;
        size_t i = at + marker.size();
        long long pid = 0;
        const size_t digits = i;
        while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) && i - digits < 10)
            pid = pid * 10 + (name[i++] - '0');
        if (i == digits || i >= name.size() || name[i] != '-' || pid <= 0 || pid > INT_MAX) continue;
        i += 1 + 6; // the random part
        if (i > name.size() || (i < name.size() && name[i] != '.')) continue;
        return static_cast<pid_t>(pid);
    }
    return 0;
}

// A scratch folder for the copy written before it goes into a device or FIFO.
std::string ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

mode_t CreationMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

} // namespace

Replacement PlanReplacement(const std::string& destination) {
    Replacement plan;
    struct stat info {};
    // stat follows every link the way open will, /proc's too (/dev/stdout).
    if (stat(destination.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode)) throw std::runtime_error("is a folder");
        plan.direct = true;
        plan.target = destination;
    } else {
        plan.target = FinalTarget(destination);
        if (stat(plan.target.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) throw std::runtime_error("is a folder");
            plan.exists = S_ISREG(info.st_mode);
        }
    }
    // New content is not the program a setuid or setgid bit vouched for.
    plan.mode = plan.exists ? static_cast<mode_t>(info.st_mode & 07777 & ~(S_ISUID | S_ISGID)) : CreationMode();
    plan.owner = info.st_uid;
    plan.group = info.st_gid;

    const std::string name = NameOf(plan.target);
    if (name.empty() || name == "." || name == "..") throw std::runtime_error("not a file name");
    const auto dot = name.find_last_of('.');
    std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    // ".name.tmp-HOST-PID-XXXXXX.ext" when it fits the file system's limit on
    // a name, else a short ".tmp-HOST-PID-XXXXXX.ext".
    const std::string marker = "." + HostMarker() + std::to_string(getpid()) + "-XXXXXX";
    std::string temporary = plan.direct ? ".lattifold" + marker + extension : "." + name + marker + extension;
    if (temporary.size() > NAME_MAX) {
        if (marker.size() + extension.size() > NAME_MAX) extension.clear();
        temporary = marker + extension;
    }
    const std::string folder = plan.direct ? ScratchFolder() : FolderOf(plan.target);
    plan.pattern = (folder == "/" ? "" : folder) + "/" + temporary;
    if (!plan.direct && plan.target.find('/') == std::string::npos) plan.pattern = temporary;
    plan.suffixLength = static_cast<int>(extension.size());
    ClearDeadTemporaries(folder);
    return plan;
}

void ClearDeadTemporaries(const std::string& folder) noexcept {
    try {
        static std::mutex mutex;
        static std::set<std::string> cleared;
        {
            const std::lock_guard lock(mutex);
            if (!cleared.insert(folder).second) return;
        }
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr) return;
        const pid_t self = getpid();
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            const pid_t writer = WriterOf(name);
            if (writer == 0 || writer == self) continue;
            if (kill(writer, 0) == 0 || errno != ESRCH) continue; // still running (or not ours to ask)
            struct stat info {};
            if (fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
                unlinkat(dirfd(dir), name.c_str(), 0);
        }
        closedir(dir);
    } catch (...) {
        // out of memory: the leftovers wait for the next run
    }
}

int WriteAll(int fd, const void* data, size_t size) noexcept {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int OpenDirect(const std::string& target) noexcept {
    for (;;) {
        const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

int ApplyMode(int fd, const Replacement& plan) noexcept {
    // The owner only when we may give it (root replacing another's file):
    // a file must not change hands by being saved.
    if (plan.exists && (plan.owner != geteuid() || plan.group != getegid())) {
        if (fchown(fd, plan.owner, plan.group) != 0 && fchown(fd, static_cast<uid_t>(-1), plan.group) != 0) {
            // keep ours
        }
    }
    return fchmod(fd, plan.mode) == 0 ? 0 : errno;
}

void SyncFolder(const std::string& target) noexcept {
    const int dir = open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    fsync(dir);
    close(dir);
}

} // namespace minihost
