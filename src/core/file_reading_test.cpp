/*
 * Checks the status read_regular_file gives for missing, NUL-containing, directory and device
 * paths. It also checks the inclusive limit, the kept prefix and an empty file, and that c_locale
 * returns one locale that parses a decimal point.
 */
#include "core/file_reading.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace orbiquant {
namespace {

// Writes the text into the test temp directory and returns the path; the caller removes the file.
std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream out(path, std::ios::binary);
    out << text;
    return path;
}

TEST(ReadRegularFile, StatusOfEachKindOfPath) {
    EXPECT_EQ(read_regular_file(::testing::TempDir() + "no_such_file_here", 100).status, FileReadStatus::cannot_open);
    EXPECT_EQ(read_regular_file(std::string("a\0b", 3), 100).status, FileReadStatus::cannot_open);
    EXPECT_EQ(read_regular_file(::testing::TempDir(), 100).status, FileReadStatus::not_regular);
    // A character device opens, but fstat shows it is not regular, so its endless bytes are never
    // read.
    EXPECT_EQ(read_regular_file("/dev/zero", 100).status, FileReadStatus::not_regular);
}

TEST(ReadRegularFile, LimitIsInclusiveAndThePrefixIsKeptOnRequest) {
    const std::string path = write_file("read_regular_file_test.txt", "0123456789");
    const FileText whole = read_regular_file(path, 10);
    EXPECT_EQ(whole.status, FileReadStatus::ok);
    EXPECT_EQ(whole.text, "0123456789");
    // Ten bytes against a limit of 9: the reported size refuses the file unread, so the text stays
    // empty.
    const FileText refused = read_regular_file(path, 9);
    EXPECT_EQ(refused.status, FileReadStatus::too_large);
    EXPECT_TRUE(refused.text.empty());
    // keep_prefix reads limit + 1 = 5 bytes, giving "01234" with too_large.
    const FileText prefix = read_regular_file(path, 4, OversizeFile::keep_prefix);
    EXPECT_EQ(prefix.status, FileReadStatus::too_large);
    EXPECT_EQ(prefix.text, "01234");
    const std::string empty = write_file("read_regular_file_empty.txt", "");
    // With limit 0 the loop reads once, gets 0 bytes and stops, so the status is ok.
    EXPECT_EQ(read_regular_file(empty, 0).status, FileReadStatus::ok);
    std::remove(path.c_str());
    std::remove(empty.c_str());
}

TEST(CLocale, IsCreatedOnceAndReadsAPoint) {
    const locale_t locale = c_locale();
    ASSERT_NE(locale, static_cast<locale_t>(nullptr));
    EXPECT_EQ(locale, c_locale());
    // strtod_l parses by this locale, so "2.5" reads as 2.5 whatever the process locale is.
    EXPECT_EQ(strtod_l("2.5", nullptr, locale), 2.5);
}

}  // namespace
}  // namespace orbiquant
