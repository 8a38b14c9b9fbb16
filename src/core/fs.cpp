/*
 * Reads a file to its end in 16 KiB pieces, appending each to one string, and drops the partial
 * text on failure.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velk::core {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        // Opening a directory read-only succeeds, so its error shows up only here.
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return std::unexpected(std::error_code(err, std::generic_category()));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace velk::core
