// DumpBytes layouts and GetFileSize64.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "disk/box_disk.h"
#include "tests/support/test_support.h"

namespace {

// Dump returns the string that Captured yields for a DumpBytes call over the whole vector, so each
// test compares exact text; the size is narrowed to the uint32_t that DumpBytes takes.
std::string Dump(const std::vector<uint8_t> &bytes)
{
    return Captured([&] { DumpBytes(bytes.data(), static_cast<uint32_t>(bytes.size())); });
}

// Counting(n) fills bytes 0, 1, …, n-1, wrapping after 255, so each printed group shows its own
// index.
std::vector<uint8_t> Counting(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

const std::string kTenGroups = " 0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09";

TEST(DumpBytes, Layouts)
{
    EXPECT_EQ(Dump({}), "");
    // The output starts with a newline, ends each full line of ten groups with a newline, and
    // leaves a partial last line unterminated; empty input prints nothing.
    EXPECT_EQ(Dump(Counting(10)), "\n" + kTenGroups + "\n");
    EXPECT_EQ(Dump(Counting(11)), "\n" + kTenGroups + "\n 0x0a");
    EXPECT_EQ(Dump({0xAB}), "\n 0xab");
}

TEST(DumpBytes, DirectorySectorHas51FullLinesAndTwoGroups)
{
    // 512 bytes split into 51 lines of ten (510 bytes), leaving 2 bytes on an unterminated last
    // line.
    std::string out = Dump(std::vector<uint8_t>(512, 0xFF));
    ASSERT_EQ(out.substr(0, 1), "\n");
    std::string line = "";
    for (int i = 0; i < 10; ++i)
        line += " 0xff";
    std::string expected = "\n";
    for (int i = 0; i < 51; ++i)
        expected += line + "\n";
    expected += " 0xff 0xff";
    EXPECT_EQ(out, expected);
}

TEST(GetFileSize64, MissingEmptyAndBeyond4GiB)
{
    TempDir dir("diag_test");
    const std::string empty = dir.Path("empty");
    const std::string sparse = dir.Path("sparse");
    int fd = ::open(empty.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 5,000,000,000 is above 2^32 = 4,294,967,296, so the size of this sparse file does not fit in
    // 32 bits.
    ASSERT_EQ(::ftruncate(fd, 5000000000LL), 0);
    ::close(fd);

    // A missing file and an empty file both give 0, so a 0 result cannot tell them apart.
    EXPECT_EQ(GetFileSize64(dir.Path("missing").c_str()), 0);
    EXPECT_EQ(GetFileSize64(empty.c_str()), 0);
    EXPECT_EQ(GetFileSize64(sparse.c_str()), 5000000000LL);
}

}  // namespace
