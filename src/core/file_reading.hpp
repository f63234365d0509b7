#pragma once
// What the readers of potential and model files share: one bounded read of a regular file
// and one C locale for their numbers.

#include <locale.h>

#include <cstdint>
#include <string>

namespace orbiquant {

enum class FileReadStatus { ok, cannot_open, not_regular, cannot_read, too_large };

// What to do with a file longer than the limit: refuse it unread when its size says so, or
// keep its first limit + 1 bytes (for a caller that decides by its first bytes).
enum class OversizeFile { refuse, keep_prefix };

struct FileText {
    FileReadStatus status = FileReadStatus::ok;
    std::string text;
};

// The file at `path`, opened without blocking (a pipe without a writer cannot stall it) and
// read only when it is a regular file, never more than limit + 1 bytes: too_large when it
// holds more than `limit`. A path with a NUL byte names no file (cannot_open).
FileText read_regular_file(const std::string& path, std::uint64_t limit,
                           OversizeFile oversize = OversizeFile::refuse);

// The "C" locale, whatever the process locale says; null when it cannot be created.
locale_t c_locale();

}  // namespace orbiquant
