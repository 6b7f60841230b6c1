// KvFATHead building and recognition; the whole blocks of a PC file.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/transfer.h"

namespace {

TEST(KvFatHeadTest, BuildsTextGuideAndZeros)
{
    std::vector<uint8_t> guide(kGuideSectorSize, 0);
    std::memcpy(guide.data(), "Guide", 5);
    guide[511] = 0xEE;
    std::vector<uint8_t> head(kKvFatHeadSize, 0xCC);
    BuildKvFatHead(head.data(), guide.data());

    EXPECT_EQ(std::memcmp(head.data(), "Kavex TransportStream v.001", 28), 0);
    for (uint32_t i = 28; i < kKvFatGuideOffset; ++i) {
        ASSERT_EQ(head[i], 0) << i;
    }
    EXPECT_EQ(std::memcmp(head.data() + kKvFatGuideOffset, guide.data(), kGuideSectorSize), 0);
    for (uint32_t i = kKvFatGuideOffset + kGuideSectorSize; i < kKvFatHeadSize; ++i) {
        ASSERT_EQ(head[i], 0) << i;
    }

    BuildKvFatHead(head.data(), nullptr);  // the converter's zero guide sector
    for (uint32_t i = kKvFatGuideOffset; i < kKvFatHeadSize; ++i) {
        ASSERT_EQ(head[i], 0) << i;
    }
    EXPECT_TRUE(IsKvFatHead(head.data(), head.size()));
}

TEST(KvFatHeadTest, Recognition)
{
    std::vector<uint8_t> good(kKvFatHeadSize, 0);
    BuildKvFatHead(good.data(), nullptr);
    struct Case {
        const char *label;
        size_t at;
        uint8_t value;
        uint64_t length;
        bool recognised;
    };
    const Case cases[] = {
        {"as built", 0, 'K', kKvFatHeadSize, true},
        {"other bytes after the NUL", 300, 'x', kKvFatHeadSize, true},
        {"other version", 26, '2', kKvFatHeadSize, false},
        {"other case", 0, 'k', kKvFatHeadSize, false},
        {"blank for the NUL", 27, ' ', kKvFatHeadSize, false},
        {"one byte short", 0, 'K', kKvFatHeadSize - 1, false},
        {"text only", 0, 'K', 28, false},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> head = good;
        head[c.at] = c.value;
        EXPECT_EQ(IsKvFatHead(head.data(), c.length), c.recognised) << c.label;
    }
    EXPECT_FALSE(IsKvFatHead(nullptr, 0));
}

// The head written out byte by byte from the format's table: the text and
// its NUL from offset 0, zeros to 512, the guide sector from 512 to 1,024,
// zeros to the first block at 33,792 (0x8400).
TEST(KvFatHeadTest, GoldenHead)
{
    const std::vector<uint8_t> text = {
        0x4B, 0x61, 0x76, 0x65, 0x78, 0x20,                    // "Kavex "
        0x54, 0x72, 0x61, 0x6E, 0x73, 0x70, 0x6F, 0x72, 0x74,  // "Transport"
        0x53, 0x74, 0x72, 0x65, 0x61, 0x6D, 0x20,              // "Stream "
        0x76, 0x2E, 0x30, 0x30, 0x31, 0x00,                    // "v.001", NUL
    };
    std::vector<uint8_t> guide(512, 0);
    guide[0] = 0x47;
    guide[511] = 0xEE;
    std::vector<uint8_t> golden(0x8400, 0);
    std::copy(text.begin(), text.end(), golden.begin());
    std::copy(guide.begin(), guide.end(), golden.begin() + 512);

    std::vector<uint8_t> head(kKvFatHeadSize, 0xCC);
    BuildKvFatHead(head.data(), guide.data());
    EXPECT_TRUE(head == golden);
    EXPECT_TRUE(IsKvFatHead(golden.data(), golden.size()));
}

// What a failed write leaves of a file of each length: its whole blocks.
TEST(WholeBlocksTest, LengthKept)
{
    constexpr uint64_t kStream = kStreamBytesPerBlock;
    constexpr uint64_t kHead = kKvFatHeadSize;
    constexpr uint64_t kBlock = kRecordBlockSize;
    struct Case {
        bool recForm;
        uint64_t length;
        uint64_t kept;
    };
    const Case cases[] = {
        {false, 0, 0},
        {false, 1, 0},
        {false, kStream - 1, 0},
        {false, kStream, kStream},
        {false, kStream + 1, kStream},
        {false, kBlock, kStream},
        {false, 6 * kStream, 6 * kStream},
        {false, 1048576, 902400},  // a 1 MiB file: six blocks and 146,176 bytes of the seventh
        {true, 0, 0},
        {true, 1, 0},
        {true, kHead - 1, 0},
        {true, kHead, kHead},
        {true, kHead + 1, kHead},
        {true, kHead + kBlock - 1, kHead},
        {true, kHead + kBlock, kHead + kBlock},
        {true, kHead + 3 * kBlock + kStream, kHead + 3 * kBlock},
        {true, 1048576, 936960},  // the head and six record blocks
    };
    for (const Case &c : cases) {
        EXPECT_EQ(WholeBlocksLength(c.length, c.recForm), c.kept) << (c.recForm ? ".rec " : "bare ") << c.length;
    }
}

}  // namespace
