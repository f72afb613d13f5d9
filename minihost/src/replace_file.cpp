#include "minihost/replace_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

mode_t CreationMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

} // namespace

Replacement PlanReplacement(const std::string& destination) {
    Replacement plan;
    plan.target = FinalTarget(destination);
    struct stat info {};
    if (stat(plan.target.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) throw std::runtime_error("is a folder");
        plan.exists = S_ISREG(info.st_mode);
    }
    plan.mode = plan.exists ? static_cast<mode_t>(info.st_mode & 07777) : CreationMode();
    plan.owner = info.st_uid;
    plan.group = info.st_gid;

    const std::string name = NameOf(plan.target);
    if (name.empty() || name == "." || name == "..") throw std::runtime_error("not a file name");
    const auto dot = name.find_last_of('.');
    std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    // ".name.tmp-XXXXXX.ext" when it fits the file system's limit on a name,
    // else a short ".tmp-XXXXXX.ext".
    const std::string marker = ".tmp-XXXXXX";
    std::string temporary = "." + name + marker + extension;
    if (temporary.size() > NAME_MAX) {
        if (1 + marker.size() + extension.size() > NAME_MAX) extension.clear();
        temporary = marker + extension;
    }
    const std::string folder = FolderOf(plan.target);
    plan.pattern = (folder == "/" ? "" : folder) + "/" + temporary;
    if (plan.target.find('/') == std::string::npos) plan.pattern = temporary;
    plan.suffixLength = static_cast<int>(extension.size());
    return plan;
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
