#include "token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace lattifold::editor {

namespace {

constexpr size_t kTokenLength = 32;

bool IsToken(const std::string& text) {
    return text.size() == kTokenLength && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

std::filesystem::path TokenFileOf(const std::filesystem::path& project) {
    return project.parent_path() / ("." + project.filename().string() + ".token");
}

std::string ReadToken(const std::filesystem::path& file) {
    // Not through a link: a link would let another user point us at a file they read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat info {};
    std::string text(kTokenLength + 2, '\0');
    ssize_t n = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        do
            n = ::read(fd, text.data(), text.size());
        while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    if (n < 0) return {};
    text.resize(size_t(n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return IsToken(text) ? text : std::string();
}

std::string WriteToken(const std::filesystem::path& file, const std::string& token) {
    // The temporary names its writer, as the command's other temporaries do.
    std::string pattern = file.string() + "." + std::to_string(::getpid()) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp makes the file 0600 whatever the umask; set again in case.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    const std::string text = token + "\n";
    int error = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
    size_t done = 0;
    while (error == 0 && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            error = n < 0 ? errno : EIO;
        else
            done += size_t(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    // A link in its place is replaced, not written through.
    if (error == 0 && std::rename(name.data(), file.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(name.data());
        return std::strerror(error);
    }
    return {};
}

} // namespace lattifold::editor
