/*
 * Builds box volume images from BoxImageParams, in memory and in files, and reads them back
 * through ReadBoxVolume and the entry, mark, guide and bitmap readers over MemoryIo or FileIo. It
 * checks that layout, cluster counts and content come out as requested. A table of damages, made
 * through the parameters before the build or by patching bytes after it, expects CheckBoxVolume to
 * report a matching line, while the undamaged base reports none. Further tests feed random bytes
 * to the checker and readers, expect the builder to throw std::invalid_argument for layouts it
 * cannot make, and compare file output, including its holes, with the in-memory image.
 */
#include "box_image/box_image.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace {

// The default cluster of 32 sectors is 16,384 bytes, as the checker's message for an ls of one
// whole cluster confirms.
constexpr uint32_t kDefaultClusterBytes = 32 * kSectorSize;

// Value-initialising m zeroes every field. strncpy then copies at most kMarkNameSize - 1 bytes,
// which always leaves a terminator, and fields not set here, such as endCluster, stay zero.
MarkEntry Mark(uint32_t slot, uint32_t type, uint32_t infoNbr, const char *name = "")
{
    MarkEntry m{};
    m.index = slot;
    m.type = type;
    std::strncpy(m.name, name, kMarkNameSize - 1);
    m.InfoNbr = infoNbr;
    return m;
}

// A recording of whole blocks plus tail extra bytes. Every other field keeps its default, so the
// builder chooses the directory index and the clusters.
BoxRecording Recording(const std::string &name, uint32_t blocks, uint32_t tail = 0)
{
    BoxRecording r;
    r.name = name;
    r.blocks = blocks;
    r.tailBytes = tail;
    return r;
}

// Ends every line with a newline, so an empty report joins to "" and a single line to "text\n",
// the forms the expectations compare against.
std::string Joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const auto &l : lines)
        all += l + "\n";
    return all;
}

// Cluster of the entry's content for tests that damage a built volume.
std::vector<uint32_t> ClustersOf(const std::vector<uint8_t> &image, uint32_t dirIndex)
{
    // Works on a copy so the caller's const image is untouched. Returns an empty vector when the
    // volume or the entry cannot be read.
    std::vector<uint8_t> copy = image;
    ImageIo io = MemoryIo(copy);
    auto v = ReadBoxVolume(io);
    auto e = v ? ReadDirEntry(io, *v, dirIndex) : std::nullopt;
    return e ? ReadFileClusters(io, *v, *e) : std::vector<uint32_t>{};
}

// In the default layout the info sector sits at 63 and cluster 0 starts at 64 with the root
// directory. Cluster n begins at 64 + 32n, so the per-file cluster bitmaps lie at 96, the mark
// lists at 128 and the free bitmap at 160, and data starts at cluster 4.
TEST(BoxImage, DefaultVolumeLayoutAndContent)
{
    BoxImageParams p;
    BoxRecording a = Recording("Tatort", 3, 1000);
    a.guide = "Krimi am Sonntag";
    a.marks = {Mark(0, kMarkTypeStart, 0, "Start"), Mark(1, kMarkTypeOrdinary, 2, "Mark1"),
               Mark(2, kMarkTypeEnd, 3, "End")};
    p.recordings = {a, Recording("Nachrichten", 1)};
    p.guides[5] = "stale text";
    BoxImageLayout layout;
    std::vector<uint8_t> image = BuildBoxImage(p, &layout);

    EXPECT_EQ(Joined(CheckBoxVolume(image)), "");
    EXPECT_EQ(layout.infoLba, 63u);
    EXPECT_EQ(layout.info.RootEntSect, 64u);
    EXPECT_EQ(layout.guideLba, 66u);             // 16 entries take 2 sectors
    EXPECT_EQ(layout.info.BitmapbyteSize, 32u);  // 256 clusters
    EXPECT_EQ(layout.info.LBA, 64u + 2 * 32);    // after the cluster bitmaps in cluster 1
    EXPECT_EQ(layout.info.FreeBitmapLba, 64u + 3 * 32);
    EXPECT_EQ(layout.firstDataCluster, 4u);
    EXPECT_EQ(layout.reservedClusters, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(image.size(), LbaToOffset(64 + 256 * 32));

    ImageIo io = MemoryIo(image);
    auto v = ReadBoxVolume(io);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->infoLba, 63u);
    ASSERT_EQ(FindDirIndex(io, *v, "Nachrichten"), 1u);
    EXPECT_FALSE(FindDirIndex(io, *v, "Nachricht"));

    auto e = ReadDirEntry(io, *v, 0);
    ASSERT_TRUE(e);
    // With blocks of 150,528 bytes (derived in CsAndLsAreExact) this is 452,584 bytes. That is 27
    // full clusters and 10,216 bytes, so cs is 28 and ls is 10,216.
    const uint64_t bytes = 3ull * kRecordBlockSize + 1000;
    EXPECT_EQ(e->state, kDirStateUsed);
    EXPECT_EQ(e->cs, (bytes + kDefaultClusterBytes - 1) / kDefaultClusterBytes);
    EXPECT_EQ(e->ls, bytes % kDefaultClusterBytes);
    EXPECT_EQ(e->bmapLba, 64u + 32);
    EXPECT_EQ(e->bitmapSize, 32u);
    EXPECT_EQ(e->duration, 3u * 2);  // RecHdTime of block 3
    EXPECT_EQ(ReadFileContent(io, *v, *e), RecordingContent(a));

    const auto content = ReadFileContent(io, *v, *e);
    // The default fill numbers blocks from 1 and gives block n the RecHdTime 2n. The second block
    // therefore shows 2 and 4, and the third block's 6 becomes the duration.
    EXPECT_EQ(BlockRecNbr(content.data() + kRecordBlockSize), 2u);
    EXPECT_EQ(BlockRecHdTime(content.data() + kRecordBlockSize), 4u);
    EXPECT_EQ(content[188], 0x47);

    auto e1 = ReadDirEntry(io, *v, 1);
    EXPECT_EQ(e1->ls, kRecordBlockSize % kDefaultClusterBytes);
    // Automatic placement is contiguous: the second recording starts on the cluster after the
    // first recording's last one.
    EXPECT_EQ(ReadFileClusters(io, *v, *e1).front(), layout.fileClusters[0].back() + 1);
    EXPECT_EQ(ReadDirEntry(io, *v, 2)->state, kDirStateFree);

    // Guide sectors are indexed by directory entry and can be set through p.guides without any
    // recording. Entry 1 has no guide, so its first byte reads zero.
    EXPECT_STREQ(reinterpret_cast<const char *>(ReadGuideSector(io, *v, 0).data()), "Krimi am Sonntag");
    EXPECT_STREQ(reinterpret_cast<const char *>(ReadGuideSector(io, *v, 5).data()), "stale text");
    EXPECT_EQ(ReadGuideSector(io, *v, 1)[0], 0);

    // A list always has MarksPerFile slots (16 by default), and the unused ones are of
    // kMarkTypeEmpty.
    const auto marks = ReadMarkList(io, *v, 0);
    ASSERT_EQ(marks.size(), 16u);
    EXPECT_EQ(marks[1].InfoNbr, 2u);
    EXPECT_STREQ(marks[2].name, "End");
    EXPECT_EQ(marks[3].type, kMarkTypeEmpty);

    // 512 bytes are read, though only the first 32 cover the 256 clusters. A set bit marks a
    // cluster in use, as the reserved clusters and the first file's clusters in byte 0 show.
    const auto freeMap = ReadFreeBitmap(io, *v);
    ASSERT_EQ(freeMap.size(), 512u);
    EXPECT_EQ(freeMap[0], 0xFF);  // clusters 0-3 reserved, 4-7 of the first file
    for (uint32_t c : layout.fileClusters[1])
        EXPECT_TRUE(BitmapTest(freeMap.data(), c));
    EXPECT_FALSE(BitmapTest(freeMap.data(), layout.fileClusters[1].back() + 1));
}

// Explicit clusters may be listed in any order, and the file is stored in ascending cluster order,
// so content starts in cluster 9 and continues in 12, 30, 31 and so on. The content, 301,056 +
// 4,096 bytes, needs 19 clusters, but all 20 are taken.
TEST(BoxImage, FragmentedRecordingFollowsAscendingClusters)
{
    BoxImageParams p;
    BoxRecording r = Recording("frag", 2, 4096);
    r.clusters = {200, 9,  150, 30, 31, 12, 100, 101, 60, 61,
                  62,  63, 64,  65, 66, 67, 68,  69,  70, 71};  // one more than needed
    // Fills the bytes from the block number, then overwrites the trailer's RecHdTime with 100 plus
    // the 1-based block number. The last of the two blocks therefore gives the duration 102.
    r.fill = [](uint32_t blockNo, uint8_t *block) {
        for (uint32_t i = 0; i < kRecordBlockSize; ++i)
            block[i] = static_cast<uint8_t>(i * 7 + blockNo);
        StoreLe32(block + kTrailerOffset + TRAILER_RecHdTime, 100 + blockNo);
    };
    p.recordings = {r, Recording("after", 1)};
    BoxImageLayout layout;
    std::vector<uint8_t> image = BuildBoxImage(p, &layout);
    EXPECT_EQ(Joined(CheckBoxVolume(image)), "");

    ImageIo io = MemoryIo(image);
    auto v = ReadBoxVolume(io);
    ASSERT_TRUE(v);
    auto e = ReadDirEntry(io, *v, 0);
    EXPECT_EQ(e->cs, 20u);  // the spare cluster is allocated too
    EXPECT_EQ(e->ls, 0u);   // ... and counts as the full last cluster
    EXPECT_EQ(e->duration, 102u);
    std::vector<uint32_t> sorted = r.clusters;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ReadFileClusters(io, *v, *e), sorted);
    EXPECT_EQ(layout.fileClusters[0], sorted);

    // The content starts in cluster 9 and goes on in 12: check it where it lies.
    const auto expected = RecordingContent(r);
    EXPECT_EQ(0,
              std::memcmp(image.data() + ClusterLba(v->info, 9) * kSectorSize, expected.data(), kDefaultClusterBytes));
    EXPECT_EQ(0,
              std::memcmp(image.data() + ClusterLba(v->info, 12) * kSectorSize, expected.data() + kDefaultClusterBytes,
                          kDefaultClusterBytes));
    auto content = ReadFileContent(io, *v, *e);
    // Because ls is 0, the read returns all 20 clusters, which is more than the recording's bytes,
    // so only the expected prefix is compared.
    ASSERT_EQ(content.size(), 20ull * kDefaultClusterBytes);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), content.begin()));

    // The automatically placed file avoids every explicit cluster.
    for (uint32_t c : layout.fileClusters[1])
        EXPECT_EQ(std::count(sorted.begin(), sorted.end(), c), 0) << c;
}

// Blocks are 150,528 bytes: 16 blocks end exactly at the end of cluster 147, and 147 × 16,384 / 16
// = 150,528. So one block is 9 clusters plus 3,072 bytes, and one block plus 512 bytes fits a 1
// MiB cluster whole. Seven blocks are 1,053,696 bytes, which is one MiB plus 5,120.
TEST(BoxImage, CsAndLsAreExact)
{
    struct Case {
        uint32_t blocks, tail, sectorsPerCluster, cs, ls;
    };
    const Case cases[] = {
        {0, 0, 32, 0, 0},
        {1, 0, 32, 10, kRecordBlockSize - 9 * kDefaultClusterBytes},
        {0, 2 * kDefaultClusterBytes, 32, 2, 0},    // ends exactly at a cluster's end
        {16, 0, 32, 147, 0},                        // 16 blocks fill 147 clusters
        {1, 512, 2048, 1, kRecordBlockSize + 512},  // clusters larger than a block
        {7, 0, 2048, 2, 7 * kRecordBlockSize - (1u << 20)},
    };
    for (const Case &c : cases) {
        BoxImageParams p;
        p.SectorsPerCluster = c.sectorsPerCluster;
        // 256 clusters of 1 MiB would make a 256 MiB image, so 8 clusters are used for that size.
        p.clusters = c.sectorsPerCluster == 32 ? 256 : 8;
        p.recordings = {Recording("r", c.blocks, c.tail)};
        auto image = BuildBoxImage(p);
        EXPECT_EQ(Joined(CheckBoxVolume(image)), "");
        ImageIo io = MemoryIo(image);
        auto v = ReadBoxVolume(io);
        ASSERT_TRUE(v);
        auto e = ReadDirEntry(io, *v, 0);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->cs, c.cs) << c.blocks << " blocks";
        EXPECT_EQ(e->ls, c.ls) << c.blocks << " blocks";
        EXPECT_EQ(ReadFileContent(io, *v, *e), RecordingContent(p.recordings[0])) << c.blocks << " blocks";
    }
}

// Partition entries are 16 bytes each from offset 0x1BE, with the type at +4 and the start LBA at
// +8, so 0x1C2 + 32 and 0x1C6 + 32 belong to entry 2. The info sector is read at the chosen
// partition's start, and the root directory one sector later.
TEST(BoxImage, PartitionTableVariants)
{
    BoxImageParams p;
    p.boxPartitionIndex = 2;
    p.partitionStartLba = 1000;
    p.otherPartitionTypes[0] = 0x07;
    p.otherPartitionStart[0] = 63;
    p.otherPartitionTypes[3] = 0xBB;  // a later 0xBB entry is never the box volume
    p.otherPartitionStart[3] = 5;
    auto image = BuildBoxImage(p);
    ImageIo io = MemoryIo(image);
    auto v = ReadBoxVolume(io);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->infoLba, 1000u);
    EXPECT_EQ(v->info.RootEntSect, 1001u);
    EXPECT_EQ(image[0x1C2], 0x07);
    EXPECT_EQ(image[0x1C2 + 32], 0xBB);
    EXPECT_EQ(LoadLe32(&image[0x1C6 + 32]), 1000u);
    EXPECT_EQ(Joined(CheckBoxVolume(image)), "");
}

// Entry 0 gets "first", but its state byte is overwritten with 0. Entry 2 gets 0x07 and entry 3
// gets 0xFF. "broken" sits at index 4 with a cs of 99 against its ten clusters.
TEST(BoxImage, DirectoryStatesAndOverrides)
{
    BoxImageParams p;
    BoxRecording broken = Recording("broken", 1);
    broken.dirIndex = 4;
    broken.cs = 99;
    p.recordings = {Recording("first", 0), Recording("second", 1), broken};
    p.rawStates = {{0, 0x00}, {2, 0x07}, {3, 0xFF}};  // index 0: the recording's state overridden to free
    auto image = BuildBoxImage(p);
    ImageIo io = MemoryIo(image);
    auto v = ReadBoxVolume(io);
    ASSERT_TRUE(v);
    EXPECT_EQ(ReadDirEntry(io, *v, 0)->state, 0);
    EXPECT_EQ(ReadDirEntry(io, *v, 1)->state, 1);  // "second" took the next free index
    EXPECT_EQ(ReadDirEntry(io, *v, 2)->state, 0x07);
    EXPECT_EQ(ReadDirEntry(io, *v, 4)->cs, 99u);
    // The table ends at index 3; the used entry behind it is checked all the
    // same (the recordings list shows it), and a corrupt entry is no broken
    // invariant.
    EXPECT_EQ(Joined(CheckBoxVolume(image)), "entry 4 (broken): cs 99 but 10 clusters in its bitmap\n");
    // Lookup by name stops at the table's end, so the entry behind index 3 is not found, although
    // the checker reads it.
    EXPECT_FALSE(FindDirIndex(io, *v, "broken"));
    // Entry 0 came from "first", a recording without blocks, so cs, ls and content are all empty,
    // with the state forced to free.
    auto empty = ReadDirEntry(io, *v, 0);
    EXPECT_EQ(empty->cs, 0u);
    EXPECT_EQ(empty->ls, 0u);
    EXPECT_TRUE(ReadFileContent(io, *v, *ReadDirEntry(io, *v, 0)).empty());
}

// ---------------------------------------------------------------- checker

struct Damage {
    const char *what;
    std::function<void(BoxImageParams &)> params;       // damage made by the builder
    std::function<void(std::vector<uint8_t> &)> image;  // or afterwards in the image
    const char *expected;                               // part of one reported line
};

// Base for the damage table. "a" has two blocks, 301,056 bytes in 19 clusters (4 to 22), and marks
// Start, one ordinary and End in slots 0 to 2. "b" has one block in 10 clusters (23 to 32).
BoxImageParams TwoFiles()
{
    BoxImageParams p;
    BoxRecording a = Recording("a", 2);
    a.marks = {Mark(0, kMarkTypeStart, 0, "Start"), Mark(1, kMarkTypeOrdinary, 1), Mark(2, kMarkTypeEnd, 2, "End")};
    p.recordings = {a, Recording("b", 1)};
    return p;
}

// Overwrites one mark in the built image. List dirIndex starts dirIndex × (MarksPerFile / 8)
// sectors after info.LBA and holds eight entries per sector, so entry 0 slot 9 lands in the list's
// second sector at position 1. The volume must read back, and the arithmetic assumes MarksPerFile
// is a multiple of 8, as the default 16 is.
void SetMark(std::vector<uint8_t> &image, uint32_t dirIndex, uint32_t slot, const MarkEntry &m)
{
    ImageIo io = MemoryIo(image);
    auto v = ReadBoxVolume(io);
    const uint64_t lba = v->info.LBA + dirIndex * (v->info.MarksPerFile / 8u) + slot / 8;
    EncodeMarkEntry(m, image.data() + lba * kSectorSize + (slot % 8) * kMarkEntrySize);
}

// Each row damages TwoFiles either through the parameters before the build or in the bytes after
// it. expected is a substring of one line of the report.
const Damage kDamages[] = {
    {"two owners",
     [](BoxImageParams &p) {
         // The 19 clusters of "a" end at 28, where the ten of "b" begin, and the later entry
         // reports the shared cluster.
         p.recordings[0].clusters = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};
         p.recordings[1].clusters = {28, 29, 30, 31, 32, 33, 34, 35, 36, 37};
     },
     nullptr, "entry 1 (b): cluster 28 is also owned by entry 0"},
    {"file cluster free", [](BoxImageParams &p) { p.forceFree = {5}; }, nullptr,
     "entry 0 (a): cluster 5 is marked free"},
    {"file cluster reserved",
     [](BoxImageParams &p) { p.recordings[1].clusters = {3, 40, 41, 42, 43, 44, 45, 46, 47, 48}; }, nullptr,
     "entry 1 (b): cluster 3 is reserved"},
    {"file cluster beyond BitmapbyteSize",
     [](BoxImageParams &p) {
         // 16 bitmap bytes cover clusters 0 to 127, so cluster 130 has no bit.
         p.BitmapbyteSize = 16;
         p.recordings[1].clusters = {130, 131, 132, 133, 134, 135, 136, 137, 138, 139};
     },
     nullptr, "entry 1 (b): cluster 130 lies beyond BitmapbyteSize*8 (128 clusters)"},
    {"file cluster free before an end entry",
     [](BoxImageParams &p) {
         p.rawStates = {{2, kDirStateEnd}};
         p.forceFree = {5};
     },
     nullptr, "entry 0 (a): cluster 5 is marked free"},
    {"two owners across an end entry",
     [](BoxImageParams &p) {
         // An end entry at index 1 ends the table, yet "b" at index 2, behind it, is still
         // compared with "a".
         p.rawStates = {{1, kDirStateEnd}};
         p.recordings[1].dirIndex = 2;
         p.recordings[0].clusters = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};
         p.recordings[1].clusters = {28, 29, 30, 31, 32, 33, 34, 35, 36, 37};
     },
     nullptr, "entry 2 (b): cluster 28 is also owned by entry 0"},
    {"cs too large", [](BoxImageParams &p) { p.recordings[1].cs = 11; }, nullptr, "entry 1 (b): cs 11 but 10 clusters"},
    {"cs zero", [](BoxImageParams &p) { p.recordings[0].cs = 0; }, nullptr, "entry 0 (a): cs 0 but 19 clusters"},
    {"ls a whole cluster", [](BoxImageParams &p) { p.recordings[1].ls = kDefaultClusterBytes; }, nullptr,
     "entry 1 (b): ls 16384 not below the cluster size 16384"},
    {"ls without a cluster",
     [](BoxImageParams &p) {
         // Without blocks "b" has no cluster, so any nonzero ls is reported.
         p.recordings[1].blocks = 0;
         p.recordings[1].ls = 512;
     },
     nullptr, "entry 1 (b): ls 512 without a cluster"},
    {"mark index not its slot", nullptr,
     [](std::vector<uint8_t> &img) { SetMark(img, 0, 1, Mark(7, kMarkTypeOrdinary, 1)); },
     "entry 0: mark slot 1 holds index 7"},
    {"mark InfoNbr not ascending", nullptr,
     [](std::vector<uint8_t> &img) { SetMark(img, 0, 1, Mark(1, kMarkTypeOrdinary, 0)); },
     "entry 0: mark slot 1 InfoNbr 0 is not above 0"},
    {"mark after an empty slot", nullptr,
     [](std::vector<uint8_t> &img) { SetMark(img, 0, 9, Mark(9, kMarkTypeOrdinary, 5)); },
     "entry 0: mark slot 9 is used after an empty slot"},
    {"mark after the End mark", nullptr,
     [](std::vector<uint8_t> &img) { SetMark(img, 0, 3, Mark(3, kMarkTypeOrdinary, 3)); },
     "entry 0: mark slot 3 comes after the End mark"},
    {"no signature", [](BoxImageParams &p) { p.signature = false; }, nullptr, "partition table has no signature"},
    {"swapped signature", [](BoxImageParams &p) { p.swappedSignature = true; }, nullptr,
     "partition table has no signature"},
    {"no box partition", [](BoxImageParams &p) { p.boxPartitionIndex = -1; }, nullptr, "no box partition"},
    {"SectorbyteSize 0", [](BoxImageParams &p) { p.SectorbyteSize = 0; }, nullptr, "SectorbyteSize 0 is not 512"},
    {"SectorsPerCluster 0", nullptr,
     [](std::vector<uint8_t> &img) { StoreLe32(&img[63 * 512 + INFO_SectorsPerCluster], 0); },
     "SectorsPerCluster 0 is outside the data model"},
    {"bitmap of 33 sectors", [](BoxImageParams &p) { p.BitmapSectors = 33; }, nullptr,
     "bitmap of 33 sectors is outside 1..32"},
    {"BitmapbyteSize beyond the bitmap", [](BoxImageParams &p) { p.BitmapbyteSize = 513; }, nullptr,
     "BitmapbyteSize 513 is larger than the bitmap's 512 bytes"},
    {"root directory beyond cluster 0", [](BoxImageParams &p) { p.RootEntrys = 300; }, nullptr,
     "root directory of 300 entries does not fit in cluster 0"},
    {"unreadable cluster bitmap", [](BoxImageParams &p) { p.recordings[1].bmapLba = 0xFFFFFF00u; }, nullptr,
     "entry 1 (b): cluster bitmap at LBA 4294967040 unreadable"},
};

// Lets gtest print a Damage parameter by its description rather than as raw bytes.
void PrintTo(const Damage &d, std::ostream *os) { *os << d.what; }

class CheckerDamage : public testing::TestWithParam<Damage> {};

// Only the presence of the expected line is required, so further lines caused by the same damage
// are allowed.
TEST_P(CheckerDamage, IsReported)
{
    const Damage &d = GetParam();
    BoxImageParams p = TwoFiles();
    if (d.params)
        d.params(p);
    if (p.recordings[1].bmapLba)
        p.diskSectors = 64 + 256 * 32;  // keep the image small; the bitmap lies beyond it
    std::vector<uint8_t> image = BuildBoxImage(p);
    if (d.image)
        d.image(image);
    const std::string lines = Joined(CheckBoxVolume(image));
    EXPECT_NE(lines.find(d.expected), std::string::npos) << d.what << ":\n" << lines;
}

// Builds test names from what by turning every character other than a letter or digit into '_', so
// "cs too large" becomes cs_too_large. The cast keeps a negative char away from isalnum.
INSTANTIATE_TEST_SUITE_P(Table, CheckerDamage, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage> &info) {
                             std::string name = info.param.what;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// A clean base means every line in IsReported comes from its damage. "b" owning ten clusters
// matches the counts the table expects.
TEST(BoxImageChecker, TheUndamagedBaseIsClean)
{
    EXPECT_EQ(Joined(CheckBoxVolume(BuildBoxImage(TwoFiles()))), "");
    EXPECT_EQ(ClustersOf(BuildBoxImage(TwoFiles()), 1).size(), 10u);
}

// Whatever the sectors hold, the checker and the readers stay within their
// buffers (run under AddressSanitizer) and report lines instead.
// A recording stored without blocks ends with an End mark that names no
// block (endCluster 0) and shares the Start mark's block number 0; a mark that
// does name a block must still come after the one before it.
TEST(BoxImageChecker, EndMarkNamingNoBlockMayFollowStart)
{
    BoxImageParams p;
    BoxRecording empty = Recording("empty", 0);
    empty.marks = {Mark(0, kMarkTypeStart, 0, "Start"), Mark(1, kMarkTypeEnd, 0, "End")};
    p.recordings = {empty};
    std::vector<uint8_t> image = BuildBoxImage(p);
    EXPECT_EQ(CheckBoxVolume(image), std::vector<std::string>{});

    MarkEntry pointing = Mark(1, kMarkTypeEnd, 0, "End");
    pointing.endCluster = 9;
    // Only the patched slot changes, so this line is the whole report.
    SetMark(image, 0, 1, pointing);
    EXPECT_EQ(CheckBoxVolume(image), std::vector<std::string>{"entry 0: mark slot 1 InfoNbr 0 is not above 0"});
}

TEST(BoxImageChecker, SurvivesGarbageVolumes)
{
    // The fixed seed makes all 300 rounds repeat exactly. Results are discarded, so the test fails
    // only on a crash or a sanitizer report.
    std::mt19937 rng(7);
    const std::vector<uint8_t> base = BuildBoxImage(TwoFiles());
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> image = base;
        // Scramble info fields, directory entries, mark lists and bitmaps.
        const int hits = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < hits; ++i) {
            // Start offsets in the default layout: the info sector (63), the first and second
            // directory entries (64), the mark lists (128) and the cluster bitmaps (96). Each hit
            // lands within 72 bytes after one of them.
            static const uint64_t regions[] = {63 * 512 + 0x28, 64 * 512, 64 * 512 + 64, 128 * 512, 96 * 512};
            const uint64_t at = regions[rng() % 5] + rng() % 72;
            image[at] = static_cast<uint8_t>(rng());
        }
        // Values 0 to 39 cover zero, the valid 1..32 and values above that range.
        if (round % 3 == 0)
            StoreLe32(&image[63 * 512 + INFO_BitmapSectors], rng() % 40);
        if (round % 5 == 0)
            StoreLe32(&image[63 * 512 + INFO_SectorsPerCluster], rng());
        (void)CheckBoxVolume(image);
        ImageIo io = MemoryIo(image);
        if (auto v = ReadBoxVolume(io)) {
            for (uint32_t n = 0; n < 3; ++n) {
                if (auto e = ReadDirEntry(io, *v, n)) {
                    (void)ReadFileContent(io, *v, *e);
                    (void)ReadMarkList(io, *v, n);
                }
                (void)ReadGuideSector(io, *v, n);
            }
            (void)ReadFreeBitmap(io, *v);
        }
    }
    // An image shorter than one sector cannot hold the partition table, and the checker reports
    // that as its only line.
    std::vector<uint8_t> tiny(100, 0);
    EXPECT_EQ(Joined(CheckBoxVolume(tiny)), "partition table unreadable\n");
}

// ---------------------------------------------------------------- builder limits

TEST(BoxImageBuilder, RefusesLayoutsItCannotMake)
{
    // Starting from 64 clusters: three clusters cannot hold the four reserved ones, and 4,097
    // clusters need more bits than a 512-byte bitmap's 4,096. 30 blocks need 276 clusters, and one
    // block needs 10 explicit clusters, not 2. The table has indices 0 to 15, and names hold at
    // most 32 bytes.
    const std::vector<std::pair<const char *, std::function<void(BoxImageParams &)>>> cases = {
        {"no room for the records", [](BoxImageParams &p) { p.clusters = 3; }},
        {"bitmap too small for the clusters", [](BoxImageParams &p) { p.clusters = 4097; }},
        {"recordings beyond the clusters", [](BoxImageParams &p) { p.recordings = {Recording("big", 30)}; }},
        {"explicit clusters too few",
         [](BoxImageParams &p) {
             p.recordings = {Recording("x", 1)};
             p.recordings[0].clusters = {10, 11};
         }},
        {"index given twice",
         [](BoxImageParams &p) {
             p.recordings = {Recording("x", 0), Recording("y", 0)};
             p.recordings[0].dirIndex = p.recordings[1].dirIndex = 3;
         }},
        {"index beyond the table",
         [](BoxImageParams &p) {
             p.recordings = {Recording("x", 0)};
             p.recordings[0].dirIndex = 16;
         }},
        {"name of 33 bytes", [](BoxImageParams &p) { p.recordings = {Recording(std::string(33, 'n'), 0)}; }},
        {"marks without mark lists",
         [](BoxImageParams &p) {
             p.withMarks = false;
             p.recordings = {Recording("x", 0)};
             p.recordings[0].marks = {Mark(0, kMarkTypeStart, 0)};
         }},
        {"cluster without a bit",
         [](BoxImageParams &p) {
             p.recordings = {Recording("x", 0)};
             p.recordings[0].clusters = {4096};
         }},
    };
    for (const auto &[what, damage] : cases) {
        BoxImageParams p;
        p.clusters = 64;
        damage(p);
        EXPECT_THROW(BuildBoxImage(p), std::invalid_argument) << what;
    }
}

// With 20 marks per file a list's last sector is the next list's first: the
// area reaches the last list's last slot, lists that share a sector are
// written together in any order, and two recordings may not fill one slot.
TEST(BoxImageBuilder, MarkListsOfOddLengthShareSectors)
{
    // List k starts MarksPerFile / 8 = 2 sectors after list k - 1, yet 20 slots span three
    // sectors, so list 1's slots 0 and 1 are list 0's slots 16 and 17. List 15 ends in sector 30 +
    // 2 of the area, so the free bitmap follows at LBA + 33.
    BoxImageParams p;
    p.MarksPerFile = 20;
    BoxRecording a = Recording("a", 0);
    a.dirIndex = 0;
    for (uint32_t m = 0; m < 16; ++m)
        a.marks.push_back(Mark(m, kMarkTypeOrdinary, m + 1));
    BoxRecording b = Recording("b", 0);
    b.dirIndex = 1;
    b.marks = {Mark(0, kMarkTypeStart, 0, "Start"), Mark(1, kMarkTypeEnd, 7, "End")};
    p.recordings = {b, a};
    BoxImageLayout layout;
    std::vector<uint8_t> image = BuildBoxImage(p, &layout);
    EXPECT_EQ(layout.info.FreeBitmapLba, layout.info.LBA + 15 * 2 + 3) << "after slot 19 of list 15";

    ImageIo io = MemoryIo(image);
    const BoxVolumeView v = *ReadBoxVolume(io);
    const std::vector<MarkEntry> first = ReadMarkList(io, v, 0);
    const std::vector<MarkEntry> second = ReadMarkList(io, v, 1);
    ASSERT_EQ(first.size(), 20u);
    ASSERT_EQ(second.size(), 20u);
    EXPECT_EQ(first[15].InfoNbr, 16u);
    EXPECT_STREQ(first[16].name, "Start") << "slot 16 of list 0 is slot 0 of list 1";
    EXPECT_STREQ(second[0].name, "Start");
    EXPECT_EQ(second[1].InfoNbr, 7u);
    EXPECT_EQ(second[2].type, kMarkTypeEmpty);

    a.marks.push_back(Mark(16, kMarkTypeOrdinary, 17));
    p.recordings = {b, a};
    EXPECT_THROW(BuildBoxImage(p), std::invalid_argument) << "slot 16 of list 0 is taken by list 1";
    // With 4 marks per file, 4 / 8 is 0, so every list starts at the same sector and slot 0 of "a"
    // and "b" collide.
    p.MarksPerFile = 4;
    a.marks.resize(1);
    p.recordings = {b, a};
    EXPECT_THROW(BuildBoxImage(p), std::invalid_argument) << "with 4 marks per file every list is one sector";
}

// Explicit values outside the data model are written as given.
TEST(BoxImageBuilder, WritesOutOfModelValuesAsGiven)
{
    // 1000 entries take 64,000 bytes, which is 125 directory sectors, and one guide sector per
    // entry follows, so the mark area lies beyond 189 + 1000. Entry 900 begins at byte 57,600,
    // which is sector 64 + 112 at offset 256, where its state byte is checked.
    BoxImageParams p;
    p.SectorbyteSize = 0;
    p.BitmapSectors = 33;
    p.BitmapbyteSize = 20000;
    p.RootEntrys = 1000;  // 125 directory sectors, far beyond cluster 0
    p.clusters = 2048;
    p.recordings = {Recording("deep", 1)};
    p.recordings[0].dirIndex = 900;
    BoxImageLayout layout;
    auto image = BuildBoxImage(p, &layout);
    ImageIo io = MemoryIo(image);
    auto v = ReadBoxVolume(io);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->info.SectorbyteSize, 0u);
    EXPECT_EQ(v->info.BitmapSectors, 33u);
    EXPECT_EQ(v->info.BitmapbyteSize, 20000u);
    EXPECT_EQ(layout.guideLba, 64u + 125);
    EXPECT_GT(layout.info.LBA, layout.guideLba + 1000);  // placed after the guide sectors
    EXPECT_EQ(image[(64 + 900 * 64 / 512) * 512 + (900 * 64 % 512)], kDirStateUsed);
    // Of all the out-of-model fields, the test expects only the sector size to be reported.
    EXPECT_EQ(Joined(CheckBoxVolume(image)), "SectorbyteSize 0 is not 512\n");
}

// Far outside the model: with the areas placed explicitly the builder writes
// what it can, and the checker answers with a line.
TEST(BoxImageBuilder, BuildsExtremeExplicitValues)
{
    // Products beyond 32 bits: 8,388,609 sectors × 512 = 4,294,967,808 bytes and 67,108,865
    // entries × 64 = 4,294,967,360 bytes, both just over 2^32. A cluster of 2^31 sectors spans
    // 2^40 bytes, so diskSectors limits that image to 4,096 sectors.
    const std::vector<std::tuple<const char *, std::function<void(BoxImageParams &)>, const char *>> cases = {
        {"bitmap product beyond 32 bits", [](BoxImageParams &p) { p.BitmapSectors = 0x00800001; },
         "bitmap of 8388609 sectors is outside 1..32"},
        {"no bitmap sectors",
         [](BoxImageParams &p) {
             p.BitmapSectors = 0;
             p.recordings.clear();
         },
         "bitmap of 0 sectors"},
        {"SectorsPerCluster 0",
         [](BoxImageParams &p) {
             p.SectorsPerCluster = 0;
             p.recordings = {Recording("empty", 0)};
         },
         "SectorsPerCluster 0 is outside the data model"},
        {"directory size beyond 32 bits",
         [](BoxImageParams &p) {
             p.RootEntrys = 0x04000001;
             p.recordings[0].dirIndex = 3;
         },
         "root directory of 67108865 entries does not fit in cluster 0"},
        {"huge cluster",
         [](BoxImageParams &p) {
             p.SectorsPerCluster = 0x80000000;
             p.recordings = {Recording("empty", 0)};
             p.diskSectors = 4096;
         },
         "SectorsPerCluster 2147483648 is outside the data model"},
    };
    for (const auto &[what, change, expected] : cases) {
        BoxImageParams p;
        // These LBAs place the free bitmap and the mark area, so their placement does not depend
        // on the extreme fields each case sets.
        p.FreeBitmapLba = 2000;
        p.markLba = 1000;
        p.BitmapbyteSize = 32;
        p.recordings = {Recording("one", 1)};
        // The computed record areas may cover every cluster: place the content.
        p.recordings[0].clusters = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109};
        change(p);
        std::vector<uint8_t> image;
        ASSERT_NO_THROW(image = BuildBoxImage(p)) << what;
        const std::string lines = Joined(CheckBoxVolume(image));
        EXPECT_NE(lines.find(expected), std::string::npos) << what << ":\n" << lines;
    }
}

// ---------------------------------------------------------------- files

// An image file in a temporary directory, removed however the test ends.
struct TempImage {
    // dir is declared before path, so it is constructed first and path can be derived from it in
    // the initializer list.
    TempDir dir{"box_image"};
    std::string path;
    explicit TempImage(const char *tag) : path(dir.Path(std::string(tag) + ".img")) {}
};

// The scattered clusters, the guide and the forced-used cluster 200 give the file-against-memory
// comparison more than the default layout to match.
TEST(BoxImageFile, SameBytesAsMemoryAndSparse)
{
    BoxImageParams p = TwoFiles();
    p.recordings[0].clusters = {50, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37};
    p.recordings[0].guide = "guide";
    p.forceUsed = {200};
    BoxImageLayout memLayout, fileLayout;
    const std::vector<uint8_t> image = BuildBoxImage(p, &memLayout);

    const TempImage file("same");
    const std::string &path = file.path;
    BuildBoxImageFile(p, path, &fileLayout);
    // One byte more than the image is requested, so a longer file would show in the size after
    // resize and fail the comparison.
    std::vector<uint8_t> fromFile(image.size() + 1);
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    const size_t got = std::fread(fromFile.data(), 1, fromFile.size(), f);
    std::fclose(f);
    fromFile.resize(got);
    EXPECT_TRUE(fromFile == image);
    EXPECT_EQ(fileLayout.fileClusters, memLayout.fileClusters);
    EXPECT_EQ(fileLayout.diskBytes, image.size());

    ImageIo io = FileIo(path);
    EXPECT_EQ(Joined(CheckBoxVolume(io)), "");
    auto v = ReadBoxVolume(io);
    ASSERT_TRUE(v);
    EXPECT_EQ(ReadFileContent(io, *v, *ReadDirEntry(io, *v, 0)), RecordingContent(p.recordings[0]));
    uint8_t probe[4];
    EXPECT_FALSE(io.read(image.size() - 2, 4, probe));  // a read past the end is a failure

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_blocks counts allocated 512-byte units, so less than half the image size means the
    // unwritten clusters stayed holes.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, image.size() / 2);  // untouched clusters are holes
}

// ru_maxrss is the peak resident size, in KiB on Linux, so the value after a build is never
// smaller than the one before.
long PeakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A benchmark-sized image: one recording of about 2 GB in 1 MiB clusters.
// Runs when BOX_IMAGE_LARGE=1 (it writes 2 GB); removes its file.
TEST(BoxImageFile, LargeRecordingBuildsQuickly)
{
    if (!getenv("BOX_IMAGE_LARGE"))
        GTEST_SKIP() << "set BOX_IMAGE_LARGE=1 to build a 2 GB image";
    BoxImageParams p;
    p.SectorsPerCluster = 2048;
    p.BitmapSectors = 32;  // the largest bitmap: 16,384 bytes
    p.BitmapbyteSize = 16384;
    p.clusters = 4096;  // 4 GiB volume; the recording needs about 2,010 clusters
    BoxRecording r = Recording("benchmark", 14000);
    p.recordings = {r};
    const TempImage file("large");
    const std::string &path = file.path;
    const long rssBefore = PeakRssKb();
    const auto start = std::chrono::steady_clock::now();
    BoxImageLayout layout;
    BuildBoxImageFile(p, path, &layout);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long rssAfter = PeakRssKb();

    ImageIo io = FileIo(path);
    EXPECT_EQ(Joined(CheckBoxVolume(io)), "");
    auto v = ReadBoxVolume(io);
    ASSERT_TRUE(v);
    auto e = ReadDirEntry(io, *v, 0);
    ASSERT_TRUE(e);
    const uint64_t bytes = 14000ull * kRecordBlockSize;
    // 14,000 blocks are 2,107,392,000 bytes, which is 2,009 full 1 MiB clusters plus 806,816
    // bytes, so cs is 2,010 and ls is 806,816.
    EXPECT_EQ(e->cs, (bytes + (1u << 20) - 1) >> 20);
    EXPECT_EQ(e->ls, bytes % (1u << 20));
    // Spot-check the last block through the streaming reader.
    std::vector<uint8_t> expected(kRecordBlockSize);
    // Block numbers are 1-based, so block 14000 is the last one, and it starts kRecordBlockSize
    // bytes before the end of the content.
    DefaultBlockFill(r, 14000, expected.data());
    uint64_t matched = 0;
    // Chunks that end before the last block are skipped. A byte counts only if it lies in that
    // block and matches, so matched reaches the block size only when the whole block was visited
    // and correct.
    VisitFileContent(io, *v, *e, [&](uint64_t offset, const uint8_t *data, uint32_t length) {
        const uint64_t blockStart = bytes - kRecordBlockSize;
        if (offset + length <= blockStart)
            return true;
        for (uint32_t i = 0; i < length; ++i)
            if (offset + i >= blockStart && data[i] == expected[offset + i - blockStart])
                ++matched;
        return true;
    });
    EXPECT_EQ(matched, kRecordBlockSize);
    std::printf("large image: %.2f s, %llu bytes, peak RSS %ld -> %ld KiB\n", seconds,
                static_cast<unsigned long long>(layout.diskBytes), rssBefore, rssAfter);
    // Both time and peak memory are printed, but only the time is asserted.
    EXPECT_LT(seconds, 60.0);
}

}  // namespace
