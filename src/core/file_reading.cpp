/*
 * Reads a regular file into a string under a byte limit with POSIX open, fstat and read, and keeps
 * one C locale for the process. read_regular_file reports each failure as a status rather than
 * throwing. After open succeeds, a FileCloser closes the descriptor on every return. The size from
 * fstat only decides early refusal and the reservation; the read loop enforces the limit itself.
 */
#include "core/file_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orbiquant {

namespace {

// Closes the descriptor when the scope ends; copying is deleted so the descriptor is never closed
// twice.
class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    ~FileCloser() { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

FileText read_regular_file(const std::string& path, std::uint64_t limit, OversizeFile oversize) {
    FileText result;
    // c_str() would end at the NUL and open a different, shorter path.
    if (path.find('\0') != std::string::npos) {
        result.status = FileReadStatus::cannot_open;
        return result;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        result.status = FileReadStatus::cannot_open;
        return result;
    }
    const FileCloser closer(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result.status = FileReadStatus::not_regular;
        return result;
    }
    // A size of 0 tells nothing, since some files report none, so only a positive size above the
    // limit counts.
    const bool reported_larger = info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > limit;
    if (reported_larger && oversize == OversizeFile::refuse) {
        result.status = FileReadStatus::too_large;
        return result;
    }
    if (!reported_larger) result.text.reserve(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)));
    // The size is checked again while reading: the file may grow, or report no size at all.
    char chunk[1 << 16];
    while (result.text.size() <= limit) {
        // Asks for at most limit + 1 bytes in total. With limit 4 the loop stops after 5 bytes,
        // and that extra byte marks too_large.
        const std::uint64_t room = limit + 1 - result.text.size();
        const std::size_t want = room < sizeof chunk ? static_cast<std::size_t>(room) : sizeof chunk;
        const ssize_t got = ::read(fd, chunk, want);
        if (got < 0) {
            // A signal interrupted the read before any data arrived, so the read is retried.
            if (errno == EINTR) continue;
            result.status = FileReadStatus::cannot_read;
            return result;
        }
        if (got == 0) break;
        result.text.append(chunk, static_cast<std::size_t>(got));
    }
    if (result.text.size() > limit) {
        result.status = FileReadStatus::too_large;
        if (oversize == OversizeFile::refuse) result.text.clear();
    }
    return result;
}

locale_t c_locale() {
    // Created on the first call only, because a static local is initialized once even with
    // concurrent callers.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace orbiquant
