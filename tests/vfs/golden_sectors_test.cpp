// Golden sectors: the on-disk records written out byte by byte from the
// format's field tables, checked against the record codecs in both
// directions, against what the image builder writes and against what the box
// file system reads at mount and writes for a new entry and a mark. The
// builder and the checker share the codecs with the code under test; these
// fixtures do not, so a wrong field offset fails here.
#include <cstring>
#include <vector>

#include "tests/vfs/vfs_fixture.h"

// Byte tables laid out by field.
// clang-format off

namespace {

// Literal bytes at a byte offset of a record.
struct Run {
    uint32_t offset;
    std::vector<uint8_t> bytes;
};

// A record of size bytes: zero except for the runs.
std::vector<uint8_t> Literal(size_t size, std::initializer_list<Run> runs)
{
    std::vector<uint8_t> record(size, 0);
    for (const Run &run : runs) {
        EXPECT_LE(run.offset + run.bytes.size(), size);
        std::copy(run.bytes.begin(), run.bytes.end(), record.begin() + run.offset);
    }
    return record;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t> &bytes, uint64_t offset, size_t length)
{
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// ---------------------------------------------------------------- info sector

// Every field a different value, none a byte-swapped copy of another.
const VfsInfoSector kInfoValues = {
    .SectorbyteSize = 0x200,
    .SectorsPerCluster = 0x40,
    .RootEntrys = 0x3E8,
    .RootEntSect = 0x12345,
    .FreeBitmapLba = 0x23456,
    .BitmapbyteSize = 0x4000,
    .BitmapSectors = 0x20,
    .freeInodes = 0x89ABCDEF,
    .MarkFiles = 0x3E7,
    .LBA = 0x34567,
    .Entrys = 0x2A,
    .LBASize = 0x1F40,
    .MarksPerFile = 0x80,
};

const std::vector<uint8_t> kInfoSector = Literal(kSectorSize, {
    {0x28, {0x00, 0x02, 0x00, 0x00}},   // SectorbyteSize 512
    {0x2C, {0x40, 0x00, 0x00, 0x00}},   // SectorsPerCluster 64
    {0x38, {0xE8, 0x03, 0x00, 0x00}},   // RootEntrys 1000
    {0x3C, {0x45, 0x23, 0x01, 0x00}},   // RootEntSect
    {0x40, {0x56, 0x34, 0x02, 0x00}},   // FreeBitmapLba
    {0x44, {0x00, 0x40, 0x00, 0x00}},   // BitmapbyteSize 16384
    {0x48, {0x20, 0x00, 0x00, 0x00}},   // BitmapSectors 32
    {0x54, {0xEF, 0xCD, 0xAB, 0x89}},   // freeInodes
    {0x58, {0xE7, 0x03, 0x00, 0x00}},   // MarkFiles 999
    {0x60, {0x67, 0x45, 0x03, 0x00}},   // LBA
    {0x64, {0x2A, 0x00, 0x00, 0x00}},   // Entrys
    {0x68, {0x40, 0x1F, 0x00, 0x00}},   // LBASize
    {0x6C, {0x80, 0x00}},               // MarksPerFile 128
});

void ExpectInfoEq(const VfsInfoSector &got, const VfsInfoSector &want)
{
    EXPECT_EQ(got.SectorbyteSize, want.SectorbyteSize);
    EXPECT_EQ(got.SectorsPerCluster, want.SectorsPerCluster);
    EXPECT_EQ(got.RootEntrys, want.RootEntrys);
    EXPECT_EQ(got.RootEntSect, want.RootEntSect);
    EXPECT_EQ(got.FreeBitmapLba, want.FreeBitmapLba);
    EXPECT_EQ(got.BitmapbyteSize, want.BitmapbyteSize);
    EXPECT_EQ(got.BitmapSectors, want.BitmapSectors);
    EXPECT_EQ(got.freeInodes, want.freeInodes);
    EXPECT_EQ(got.MarkFiles, want.MarkFiles);
    EXPECT_EQ(got.LBA, want.LBA);
    EXPECT_EQ(got.Entrys, want.Entrys);
    EXPECT_EQ(got.LBASize, want.LBASize);
    EXPECT_EQ(got.MarksPerFile, want.MarksPerFile);
}

TEST(GoldenSectors, InfoSector)
{
    ExpectInfoEq(DecodeInfoSector(kInfoSector.data()), kInfoValues);

    // Bytes outside the fields are reserved: decoding passes over them.
    std::vector<uint8_t> reservedSet = kInfoSector;
    for (uint32_t at : {0x00u, 0x27u, 0x30u, 0x37u, 0x4Cu, 0x53u, 0x5Cu, 0x5Fu, 0x6Eu, 0x6Fu, 0x70u, 0x1FFu})
        reservedSet[at] = 0xA5;
    ExpectInfoEq(DecodeInfoSector(reservedSet.data()), kInfoValues);

    std::vector<uint8_t> encoded(kSectorSize, 0);
    EncodeInfoSector(kInfoValues, encoded.data());
    EXPECT_EQ(encoded, kInfoSector);
}

// ---------------------------------------------------------------- directory entry

const std::vector<uint8_t> kDirEntry = {
    0x01, 0x10, 0x20, 0x01,                                  // state used, 0x10, attribute, 1
    'T', 'a', 'g', 'e', 's', 's', 'c', 'h', 'a', 'u', 0x00, 0x00,   // name, NUL-padded to 32 bytes
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
    0x11, 0x00, 0x00, 0x00,                                  // 0x24 cs 17
    0x00, 0x0C, 0x00, 0x00,                                  // 0x28 ls 3072
    0x61, 0x00, 0x00, 0x00,                                  // 0x2C bmap lba 97
    0xA4, 0xA3, 0xA2, 0xA1,                                  // 0x30 reserved
    0x20, 0x00, 0x00, 0x00,                                  // 0x34 bitmapSize 32
    0xB4, 0xB3, 0xB2, 0xB1,                                  // 0x38 reserved
    0x10, 0x0E, 0x00, 0x00,                                  // 0x3C duration 3600
};

VfsDirEntry DirEntryValues()
{
    VfsDirEntry e{};
    e.state = kDirStateUsed;
    e.byte01 = 0x10;
    e.attribute = 0x20;
    e.byte03 = 0x01;
    std::strcpy(e.name, "Tagesschau");
    e.cs = 17;
    e.ls = 3072;
    e.bmapLba = 97;
    e.reserved30 = 0xA1A2A3A4;
    e.bitmapSize = 32;
    e.reserved38 = 0xB1B2B3B4;
    e.duration = 3600;
    return e;
}

TEST(GoldenSectors, DirectoryEntry)
{
    ASSERT_EQ(kDirEntry.size(), 64u);
    const VfsDirEntry want = DirEntryValues();
    const VfsDirEntry got = DecodeDirEntry(kDirEntry.data());
    EXPECT_EQ(got.state, want.state);
    EXPECT_EQ(got.byte01, want.byte01);
    EXPECT_EQ(got.attribute, want.attribute);
    EXPECT_EQ(got.byte03, want.byte03);
    EXPECT_EQ(std::memcmp(got.name, want.name, sizeof got.name), 0);
    EXPECT_EQ(DirNameLength(got), 10u);
    EXPECT_EQ(got.cs, want.cs);
    EXPECT_EQ(got.ls, want.ls);
    EXPECT_EQ(got.bmapLba, want.bmapLba);
    EXPECT_EQ(got.reserved30, want.reserved30);
    EXPECT_EQ(got.bitmapSize, want.bitmapSize);
    EXPECT_EQ(got.reserved38, want.reserved38);
    EXPECT_EQ(got.duration, want.duration);

    std::vector<uint8_t> encoded(kDirEntrySize, 0xEE);
    EncodeDirEntry(want, encoded.data());
    EXPECT_EQ(encoded, kDirEntry);
}

// ---------------------------------------------------------------- mark entry

const std::vector<uint8_t> kMarkEntry = {
    0x09, 0x00, 0x00, 0x00,                                  // 0x00 index 9
    0x10, 0x00, 0x00, 0x00,                                  // 0x04 type End
    'E', 'n', 'd', 0x00, 0x00, 0x00, 0x00, 0x00,             // 0x08 name, NUL-padded to 40 bytes
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x2C, 0x01, 0x00, 0x00,                                  // 0x30 InfoNbr 300
    0x57, 0x04, 0x00, 0x00,                                  // 0x34 endCluster 1111
    0x00, 0x2A, 0x00, 0x00,                                  // 0x38 endOffset 10752
    0x58, 0x02, 0x00, 0x00,                                  // 0x3C time 600
};

MarkEntry MarkValues()
{
    MarkEntry m{};
    m.index = 9;
    m.type = kMarkTypeEnd;
    std::strcpy(m.name, "End");
    m.InfoNbr = 300;
    m.endCluster = 1111;
    m.endOffset = 10752;
    m.time = 600;
    return m;
}

TEST(GoldenSectors, MarkEntry)
{
    ASSERT_EQ(kMarkEntry.size(), 64u);
    const MarkEntry want = MarkValues();
    const MarkEntry got = DecodeMarkEntry(kMarkEntry.data());
    EXPECT_EQ(got.index, want.index);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(std::memcmp(got.name, want.name, sizeof got.name), 0);
    EXPECT_EQ(got.InfoNbr, want.InfoNbr);
    EXPECT_EQ(got.endCluster, want.endCluster);
    EXPECT_EQ(got.endOffset, want.endOffset);
    EXPECT_EQ(got.time, want.time);

    std::vector<uint8_t> encoded(kMarkEntrySize, 0xEE);
    EncodeMarkEntry(want, encoded.data());
    EXPECT_EQ(encoded, kMarkEntry);
}

// ---------------------------------------------------------------- block trailer

// The trailer's fields at their offsets within the whole 150,528-byte block.
const std::vector<uint8_t> kBlockWithTrailer = Literal(150528, {
    {150400, {0x07, 0x00, 0x00, 0x00}},   // RecNbr 7
    {150404, {0x0E, 0x01, 0x00, 0x00}},   // RecHdTime 270
    {150500, {0x03, 0x00}},               // markIndex 3
    {150502, {0x01}},                     // markFlag 1
});

TEST(GoldenSectors, BlockTrailer)
{
    const uint8_t *block = kBlockWithTrailer.data();
    EXPECT_EQ(BlockRecNbr(block), 7u);
    EXPECT_EQ(BlockRecHdTime(block), 270u);
    EXPECT_EQ(BlockMarkIndex(block), 3u);
    EXPECT_EQ(BlockMarkFlag(block), 1u);
    // The trailer begins at byte 384 of the block's 294th sector.
    EXPECT_EQ(kTrailerOffset, 293u * 512u + 384u);

    std::vector<uint8_t> encoded(kRecordBlockSize, 0);
    StoreLe32(encoded.data() + kTrailerOffset + TRAILER_RecNbr, 7);
    StoreLe32(encoded.data() + kTrailerOffset + TRAILER_RecHdTime, 270);
    SetBlockMarkIndex(encoded.data(), 3);
    SetBlockMarkFlag(encoded.data(), 1);
    EXPECT_EQ(encoded, kBlockWithTrailer);
}

// ---------------------------------------------------------------- a volume

// A volume laid out by hand: box partition in entry 1 at LBA 63 (8,193
// sectors), an other partition in entry 0; info sector at LBA 63; cluster 0
// (the directory, 16 entries in 2 sectors, then the guide sectors) at LBA
// 64, 32 sectors to a cluster; the file cluster bitmaps in cluster 1 (LBA 96
// + index) and the free-cluster bitmap after them (LBA 112); the mark lists
// in cluster 2 (LBA 128, two sectors for each of the 16 indexes); 256
// clusters, so 32 significant bitmap bytes and 64 + 256 * 32 = 8,256 sectors.
BoxImageParams HandLaidVolume()
{
    BoxImageParams p;
    p.diskSectors = 8256;
    p.boxPartitionIndex = 1;
    p.otherPartitionTypes[0] = 0x83;
    p.otherPartitionStart[0] = 2048;
    p.partitionStartLba = 63;
    p.partitionSectors = 8193;
    p.SectorsPerCluster = 32;
    p.RootEntrys = 16;
    p.RootEntSect = 64;
    p.FreeBitmapLba = 112;
    p.BitmapbyteSize = 32;
    p.BitmapSectors = 1;
    p.clusters = 256;
    p.freeInodes = 0x123;
    p.MarkFiles = 15;
    p.markLba = 128;
    p.MarksPerFile = 16;
    p.Entrys = 0x456;
    p.LBASize = 0x789;
    return p;
}

const std::vector<uint8_t> kPartitionSector = Literal(kSectorSize, {
    {0x1C2, {0x83}},                     // entry 0: type
    {0x1C6, {0x00, 0x08, 0x00, 0x00}},   // entry 0: start LBA 2048
    {0x1D2, {0xBB}},                     // entry 1: type of the box partition
    {0x1D6, {0x3F, 0x00, 0x00, 0x00}},   // entry 1: start LBA 63
    {0x1DA, {0x01, 0x20, 0x00, 0x00}},   // entry 1: 8,193 sectors
    {0x1FE, {0x55, 0xAA}},               // signature
});

const std::vector<uint8_t> kVolumeInfoSector = Literal(kSectorSize, {
    {0x28, {0x00, 0x02, 0x00, 0x00}},   // SectorbyteSize 512
    {0x2C, {0x20, 0x00, 0x00, 0x00}},   // SectorsPerCluster 32
    {0x38, {0x10, 0x00, 0x00, 0x00}},   // RootEntrys 16
    {0x3C, {0x40, 0x00, 0x00, 0x00}},   // RootEntSect 64
    {0x40, {0x70, 0x00, 0x00, 0x00}},   // FreeBitmapLba 112
    {0x44, {0x20, 0x00, 0x00, 0x00}},   // BitmapbyteSize 32
    {0x48, {0x01, 0x00, 0x00, 0x00}},   // BitmapSectors 1
    {0x54, {0x23, 0x01, 0x00, 0x00}},   // freeInodes
    {0x58, {0x0F, 0x00, 0x00, 0x00}},   // MarkFiles 15
    {0x60, {0x80, 0x00, 0x00, 0x00}},   // LBA 128
    {0x64, {0x56, 0x04, 0x00, 0x00}},   // Entrys
    {0x68, {0x89, 0x07, 0x00, 0x00}},   // LBASize
    {0x6C, {0x10, 0x00}},               // MarksPerFile 16
});

const VfsInfoSector kVolumeInfoValues = {
    .SectorbyteSize = 512,
    .SectorsPerCluster = 32,
    .RootEntrys = 16,
    .RootEntSect = 64,
    .FreeBitmapLba = 112,
    .BitmapbyteSize = 32,
    .BitmapSectors = 1,
    .freeInodes = 0x123,
    .MarkFiles = 15,
    .LBA = 128,
    .Entrys = 0x456,
    .LBASize = 0x789,
    .MarksPerFile = 16,
};

using GoldenVolume = VfsTest;

TEST_F(GoldenVolume, BuilderWritesThePartitionAndInfoSectorsTheMountReadsThem)
{
    Build(HandLaidVolume());
    EXPECT_EQ(Slice(disk.image, 0, kSectorSize), kPartitionSector);
    EXPECT_EQ(Slice(disk.image, 63 * kSectorSize, kSectorSize), kVolumeInfoSector);
    EXPECT_EQ(disk.image.size(), 8256u * kSectorSize);

    // The box file system on the literal sectors (the builder's own bytes
    // replaced, whatever they were).
    std::copy(kPartitionSector.begin(), kPartitionSector.end(), disk.image.begin());
    std::copy(kVolumeInfoSector.begin(), kVolumeInfoSector.end(), disk.image.begin() + 63 * kSectorSize);
    ASSERT_EQ(Mount(), VFS_OK);
    ExpectInfoEq(vfs::volumeInfo, kVolumeInfoValues);
}

// What the box file system writes: a created entry at directory index 0 is
// written whole (reserved bytes zero, bitmap at RootEntSect + SectorsPerCluster
// + 0); a mark put into slot 9 of index 3 lies in sector LBA + 3 * 2 + 1 at
// byte 64.
TEST_F(GoldenVolume, FileSystemWritesACreatedEntryAndAMarkAsTheLiteralBytes)
{
    BuildAndMount(HandLaidVolume());

    int result = -1;
    VfsFile *file = OpenQuiet("Neu", VFS_OPEN_CREATE, &result);
    ASSERT_EQ(result, VFS_OK);
    ASSERT_NE(file, nullptr);
    const std::vector<uint8_t> created = {
        0x01, 0x10, 0x20, 0x01,                       // state used, 0x10, attribute 0x20, 1
        'N', 'e', 'u', 0x00, 0x00, 0x00, 0x00, 0x00,  // name, NUL-padded to 32 bytes
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,                       // 0x24 cs 0
        0x00, 0x00, 0x00, 0x00,                       // 0x28 ls 0
        0x60, 0x00, 0x00, 0x00,                       // 0x2C bmap lba 96
        0x00, 0x00, 0x00, 0x00,                       // 0x30 reserved
        0x20, 0x00, 0x00, 0x00,                       // 0x34 bitmapSize 32
        0x00, 0x00, 0x00, 0x00,                       // 0x38 reserved
        0x00, 0x00, 0x00, 0x00,                       // 0x3C duration 0
    };
    EXPECT_EQ(Slice(disk.image, 64 * kSectorSize, kDirEntrySize), created);
    EXPECT_EQ(CloseQuiet(file, VFS_CLOSE_NOSTORE), VFS_OK);

    const MarkEntry mark = MarkValues();
    int put = -1;
    Captured([&] { put = VFS_PutMark(3, 9, &mark); });
    ASSERT_EQ(put, VFS_OK);
    EXPECT_EQ(Slice(disk.image, (128 + 7) * kSectorSize + 64, kMarkEntrySize), kMarkEntry);
}

}  // namespace
// clang-format on
