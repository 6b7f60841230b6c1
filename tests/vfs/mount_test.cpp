// Mount, its refusals and printout; the directory printout; the sector cache; the lock.
#include <bit>
#include <functional>

#include "tests/vfs/vfs_fixture.h"

namespace {

// The info-sector part of the mount printout, in the order the mount prints it: nine lines, the
// last one being LBASize.
std::string InfoLines(const VfsInfoSector &v)
{
    return "\n FreeBitmapLba ->" + Hex(v.FreeBitmapLba) + "\n BitmapbyteSize->" + Hex(v.BitmapbyteSize) +
        "\n RootEntrys ->" + Hex(v.RootEntrys) + "\n RootEntSect->" + Hex(v.RootEntSect) + "\n freeInodes ->" +
        Hex(v.freeInodes) + "\n---VFS info system------>>>" + "\n LBA        ->" + Hex(v.LBA) + "\n Entrys     ->" +
        Hex(v.Entrys) + "\n LBASize    ->" + Hex(v.LBASize);
}

// A used directory entry as the listing prints it. The entry number comes first as four
// zero-padded digits (2 gives 0002), then bmap lba, the name, cs and ls in hex.
std::string UsedEntryLine(uint32_t n, const VfsDirEntry &e, const std::string &name)
{
    char num[16];
    std::snprintf(num, sizeof num, "\n%04u ", n);
    return num + (" bmap lba " + Hex(e.bmapLba)) + " " + name + " cs " + Hex(e.cs) + " ls " + Hex(e.ls);
}

// The hex dump of a sector as the directory printout shows it.
std::string SectorDump(const uint8_t *s)
{
    // Each byte is printed as " 0x%02x", with a newline after every tenth. 512 bytes make 51 full
    // lines and a last line of two bytes, which with the leading newline gives 52 newlines.
    std::string out = "\n";
    for (uint32_t i = 0; i < 512; ++i) {
        char b[8];
        std::snprintf(b, sizeof b, " 0x%02x", s[i]);
        out += b;
        if ((i + 1) % 10 == 0)
            out += "\n";
    }
    return out;
}

// Entries 0 and 2 hold recordings, entry 1 stays free, and entry 3 is marked as the end of the
// directory. A listing therefore shows two entries and stops.
BoxImageParams TwoRecordings()
{
    BoxImageParams p;
    p.recordings = {Rec("News", 1, 0), Rec("Film 2", 2, 2)};
    p.rawStates = {{3, kDirStateEnd}};
    return p;
}

}  // namespace

TEST_F(VfsTest, MountPrintsPartitionVolumeAndDirectory)
{
    BoxImageParams p = TwoRecordings();
    // The box partition is entry 1, after an entry of type 0x07. The partition scan prints each
    // entry up to the first 0xBB, so entry 3 is never printed.
    p.boxPartitionIndex = 1;
    p.otherPartitionTypes[0] = 0x07;
    p.otherPartitionTypes[3] = kBoxPartitionType;  // a later 0xBB entry is never looked at
    p.otherPartitionStart[3] = 5;
    p.freeInodes = 0x1234;
    p.Entrys = 7;
    p.LBASize = 9;
    Build(p);

    // Expected free count and first free cluster. A zero bit is a free cluster, with bit b of byte
    // i standing for cluster i * 8 + b. For example, byte 0 at 0x07 leaves clusters 0 to 2 used
    // and 3 as the first free.
    const std::vector<uint8_t> bitmap = ReadFreeBitmap(Io(), {layout.infoLba, layout.info});
    uint32_t zeros = 0, first = VFS_NONE;
    for (uint32_t i = 0; i < Info().BitmapbyteSize; ++i) {
        zeros += 8 - std::popcount(bitmap[i]);
        for (uint32_t b = 0; b < 8 && first == VFS_NONE; ++b)
            if (!((bitmap[i] >> b) & 1))
                first = i * 8 + b;
    }
    // Entries as stored by the build, so the expected lines carry the built bmap lba, cs and ls.
    const auto e0 = *ReadDirEntry(Io(), {layout.infoLba, layout.info}, 0);
    const auto e2 = *ReadDirEntry(Io(), {layout.infoLba, layout.info}, 2);
    const std::string expected = "\n test P->0x0 type 0x7\n test P->0x1 type 0xbb\n mount VFS lba->" +
        Hex(layout.infoLba) + InfoLines(Info()) + "\n FreeTest " + Hex(zeros) + "\n frist free " + Hex(first) +
        "\nNo.            Filename\n" + UsedEntryLine(0, e0, "News") + UsedEntryLine(2, e2, "Film 2") + "\n-- EOI --";

    // VFS_init binds the fixture's mount state before VFS_mount.
    VFS_init(&mountState);
    int result = -1;
    const std::string out = Captured([&] { result = VFS_mount(); });
    EXPECT_EQ(result, VFS_OK);
    EXPECT_EQ(out, expected);
    // The mount keeps the first free cluster as its allocation hint and the read info sector as
    // volumeInfo.
    EXPECT_EQ(vfs::freeHint, first);
    EXPECT_EQ(vfs::volumeInfo.RootEntSect, Info().RootEntSect);
    EXPECT_EQ(VFS_SectorsPerCluster(), Info().SectorsPerCluster);
    EXPECT_TRUE(disk.writes.empty()) << "the mount writes nothing";
    EXPECT_EQ(disk.locks, 1);
}

// What a refusal case may change after the build.
struct MountTarget {
    MemDisk &disk;
    BoxDisk &box;
    const BoxImageLayout &layout;
    void Info(uint32_t field, uint32_t value) { StoreLe32(disk.Sector(layout.infoLba) + field, value); }
    void FailReadAt(uint32_t lba)
    {
        // Widened before multiplying, so an LBA of 2^23 or more does not wrap at 32 bits.
        const uint64_t at = uint64_t{lba} * 512;
        disk.failRead = [at](uint64_t off, uint32_t) { return off == at; };
    }
};

// Builds p as params change it, then lets patch change the built volume.
class PatchedVolumeTest : public VfsTest {
protected:
    // params edits the parameters before the build and patch edits the built disk after it; either
    // may be empty.
    void BuildPatched(BoxImageParams &p, const std::function<void(BoxImageParams &)> &params,
                      const std::function<void(MountTarget &)> &patch)
    {
        if (params)
            params(p);
        Build(p);
        MountTarget target{disk, box, layout};
        if (patch)
            patch(target);
    }
};

// One refused mount. infoReplaced tells whether volumeInfo was overwritten before the refusal;
// whole tells whether the message is the entire printout.
struct MountRefusal {
    const char *what;
    std::function<void(BoxImageParams &)> params;
    std::function<void(MountTarget &)> patch;
    std::string message;  // what the mount prints last
    bool infoReplaced;
    bool whole = false;  // the message is all that is printed
};

void PrintTo(const MountRefusal &c, std::ostream *os) { *os << c.what; }

class MountRefusalTest : public PatchedVolumeTest, public ::testing::WithParamInterface<MountRefusal> {};

TEST_P(MountRefusalTest, RefusedWith3UnlockedNothingWritten)
{
    // Every refusal returns VFS_ERR_INVALID, prints no directory listing, writes nothing, and
    // takes and releases the lock once.
    const MountRefusal &c = GetParam();
    BoxImageParams p;
    p.recordings = {Rec("A", 1)};
    BuildPatched(p, c.params, c.patch);
    // Preset so the test can tell whether the mount overwrote volumeInfo. Cases refused before the
    // info sector is read keep 0xABCD.
    vfs::volumeInfo = VfsInfoSector{};
    vfs::volumeInfo.RootEntrys = 0xABCD;  // stands for the previous volume's info

    VFS_init(&mountState);
    int result = -1;
    const std::string out = Captured([&] { result = VFS_mount(); });
    EXPECT_EQ(result, VFS_ERR_INVALID);
    EXPECT_TRUE(out.ends_with(c.message)) << out;
    if (c.whole) {
        EXPECT_EQ(out, c.message);
    }
    // Refusals come before any directory listing is printed.
    EXPECT_EQ(out.find("\nNo.            Filename"), std::string::npos);
    EXPECT_EQ(vfs::volumeInfo.RootEntrys != 0xABCD, c.infoReplaced);
    EXPECT_TRUE(disk.writes.empty());
    EXPECT_EQ(disk.locks, 1);
    EXPECT_EQ(disk.unlocks, 1);
}

namespace {

// The ninth and last info line of a default build, whose LBASize is 0. Cases ending with it refuse
// right after the info printout.
const std::string kNinthLine = "\n LBASize    ->0x0";

std::vector<MountRefusal> MountRefusals()
{
    // Numbers behind the cases: 33 bitmap sectors are 16,896 bytes, over the 16,384 accepted.
    // 0x00800000 sectors per cluster times 512 bytes is 2^32. 20 marks per file step 2 sectors per
    // list but fill 3, so index 15's slots reach LBA + 32. 4 marks per file step 0 sectors, so
    // every list starts at LBA. A 40-sector partition ends at 0x67, before the cluster bitmaps end
    // at 0x70. With a partition size of 0, the length of 150 sectors comes from partitionInfo.
    return {
        {"NoSignature", [](BoxImageParams &p) { p.signature = false; }, nullptr, "\n partitiontable not aktive!!!!",
         false, true},
        {"SwappedSignature", [](BoxImageParams &p) { p.swappedSignature = true; }, nullptr,
         "\n partitiontable not aktive!!!!", false, true},
        {"NoBoxEntry",
         [](BoxImageParams &p) {
             // No entry has the box type, so the scan prints all four entries and nothing more.
             p.boxPartitionIndex = -1;
             p.otherPartitionTypes[2] = 0x83;
         },
         nullptr, "\n test P->0x0 type 0x0\n test P->0x1 type 0x0\n test P->0x2 type 0x83\n test P->0x3 type 0x0",
         false, true},
        {"Bitmap16896Bytes", [](BoxImageParams &p) { p.BitmapSectors = 33; }, nullptr, kNinthLine + "\n ERRORRRRRR",
         true},
        {"BitmapProductBeyond32Bits", nullptr,
         [](MountTarget &t) {
             // 0x80000000 bytes per sector times 2 sectors is 2^32, beyond 32 bits.
             t.Info(INFO_SectorbyteSize, 0x80000000u);
             t.Info(INFO_BitmapSectors, 2);
         },
         kNinthLine + "\n ERRORRRRRR", true},
        {"SectorbyteSize0", nullptr, [](MountTarget &t) { t.Info(INFO_SectorbyteSize, 0); },
         kNinthLine + "\n SectorbyteSize 0x0 not supported!!!", true},
        {"SectorbyteSize1024", nullptr, [](MountTarget &t) { t.Info(INFO_SectorbyteSize, 1024); },
         "\n SectorbyteSize 0x400 not supported!!!", true},
        {"BitmapbyteSizeBeyondLoadedBitmap", nullptr, [](MountTarget &t) { t.Info(INFO_BitmapbyteSize, 513); },
         "\n BitmapbyteSize 0x201 too large!!!", true},
        {"SectorsPerCluster0", nullptr, [](MountTarget &t) { t.Info(INFO_SectorsPerCluster, 0); },
         "\n SectorsPerCluster 0x0 not supported!!!", true},
        {"ClusterBytesBeyond32Bits", nullptr, [](MountTarget &t) { t.Info(INFO_SectorsPerCluster, 0x00800000u); },
         "\n SectorsPerCluster 0x800000 not supported!!!", true},
        {"RootDirectoryBeyondCluster0", nullptr,
         [](MountTarget &t) { t.Info(INFO_RootEntrys, 32 * 8 + 1); },  // 32 sectors hold 256 entries
         "\n RootEntrys 0x101 beyond cluster 0!!!", true},
        {"BytesPerSector4096", nullptr, [](MountTarget &t) { t.box.geometry.BytesPerSector = 4096; },
         "\n BytesPerSector 0x1000 not supported!!!", false, true},
        {"BytesPerSector0", nullptr, [](MountTarget &t) { t.box.geometry.BytesPerSector = 0; },
         "\n BytesPerSector 0x0 not supported!!!", false, true},
        {"PartitionTableUnreadable", nullptr, [](MountTarget &t) { t.FailReadAt(0); },
         "\n partitiontable read ERROR!!!!", false, true},
        {"InfoSectorUnreadable", nullptr, [](MountTarget &t) { t.FailReadAt(t.layout.infoLba); },
         "\n mount VFS lba->0x3f\n VFS info read ERROR!!!!", false},
        {"FreeBitmapUnreadable", nullptr, [](MountTarget &t) { t.FailReadAt(t.layout.info.FreeBitmapLba); },
         "\n FreeBitmap read ERROR!!!!", true},
        // Records that overlap or leave the partition (default layout: info sector 63,
        // directory and guides 64..81, cluster bitmaps 96..111, mark lists 128..159,
        // free-cluster bitmap 160, partition 63..8256).
        {"FreeBitmapOverTheInfoSector", nullptr, [](MountTarget &t) { t.Info(INFO_FreeBitmapLba, 63); },
         "\n FreeBitmap overlaps InfoSector!!!", true},
        {"FreeBitmapOverAGuideSector", nullptr, [](MountTarget &t) { t.Info(INFO_FreeBitmapLba, 81); },
         "\n FreeBitmap overlaps RootDir!!!", true},
        {"FreeBitmapOverAClusterBitmap", nullptr, [](MountTarget &t) { t.Info(INFO_FreeBitmapLba, 111); },
         "\n FreeBitmap overlaps FileBitmaps!!!", true},
        {"MarkListsOverTheFreeBitmap", nullptr, [](MountTarget &t) { t.Info(INFO_LBA, 130); },
         "\n MarkList overlaps FreeBitmap!!!", true},
        {"MarkListsOverClusterBitmaps", nullptr, [](MountTarget &t) { t.Info(INFO_LBA, 100); },
         "\n MarkList overlaps FileBitmaps!!!", true},
        {"MarksPerFileOfMegabytes", nullptr,
         [](MountTarget &t) { StoreLe16(t.disk.Sector(t.layout.infoLba) + INFO_MarksPerFile, 0xFFF8); },
         "\n MarkList 0x80+0x1fff0 outside partition 0x3f..0x2040!!!", true},
        // Of the lists from index 0 to MarkFiles, those of directory indexes
        // are written: the last of them still counts, every sector that its
        // slots lie in included.
        {"LastReachableListOverTheFreeBitmap", nullptr,
         [](MountTarget &t) {
             t.Info(INFO_MarkFiles, 0xFFFFFFFFu);
             // With MarkFiles at its largest only directory indexes count. With 16 entries the
             // last list, index 15, takes sectors 128 + 15 * 2 = 158 and 159, and the free bitmap
             // is moved onto 158.
             t.Info(INFO_FreeBitmapLba, 128 + 15 * 2);
         },
         "\n MarkList overlaps FreeBitmap!!!", true},
        {"SlotsOf20MarksOverTheFreeBitmap", [](BoxImageParams &p) { p.MarksPerFile = 20; },
         [](MountTarget &t) { t.Info(INFO_FreeBitmapLba, t.layout.info.LBA + 15 * 2 + 2); },
         "\n MarkList overlaps FreeBitmap!!!", true},
        {"SlotsOf4MarksOverTheFreeBitmap", [](BoxImageParams &p) { p.MarksPerFile = 4; },
         [](MountTarget &t) { t.Info(INFO_FreeBitmapLba, t.layout.info.LBA); }, "\n MarkList overlaps FreeBitmap!!!",
         true},
        {"FreeBitmapBeforeThePartition", nullptr, [](MountTarget &t) { t.Info(INFO_FreeBitmapLba, 10); },
         "\n FreeBitmap 0xa+0x1 outside partition 0x3f..0x2040!!!", true},
        {"ClusterBitmapsPastAShortPartition", [](BoxImageParams &p) { p.partitionSectors = 40; }, nullptr,
         "\n FileBitmaps 0x60+0x10 outside partition 0x3f..0x67!!!", true},
        {"FreeBitmapPastTheDiskWhenThePartitionGivesNoSize", [](BoxImageParams &p) { p.partitionSectors = 0; },
         [](MountTarget &t) { t.box.partitionInfo.PartitionLength.QuadPart = 150 * 512; },
         "\n FreeBitmap 0xa0+0x1 outside partition 0x3f..0x96!!!", true},
    };
}

}  // namespace

// Each case runs under its own name as the test name.
INSTANTIATE_TEST_SUITE_P(Cases, MountRefusalTest, ::testing::ValuesIn(MountRefusals()),
                         [](const auto &info) { return std::string(info.param.what); });

// Overlaps that no mark write could cause do not refuse a volume: the lists
// of indexes that no directory entry has (MarkFiles from RootEntrys on). The
// builder's volumes with a number of marks per file that is not a multiple
// of 8 mount as well. The volume mounts with its recordings, and the lists
// beyond the directory take no mark.
struct ReachCase {
    const char *what;
    std::function<void(BoxImageParams &)> params;
    std::function<void(MountTarget &)> patch;
};

void PrintTo(const ReachCase &c, std::ostream *os) { *os << c.what; }

class MarkReachTest : public PatchedVolumeTest, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(MarkReachTest, MountsWithItsRecordings)
{
    const ReachCase &c = GetParam();
    BoxImageParams p;
    p.recordings = {Rec("News", 1, 0), Rec("Film", 2, 1)};
    BuildPatched(p, c.params, c.patch);

    VFS_init(&mountState);
    int result = -1;
    const std::string out = Captured([&] { result = VFS_mount(); });
    // Each layout mounts, lists both recordings, and reads back Film's first block as built.
    ASSERT_EQ(result, VFS_OK) << out;
    const BoxVolumeView v{layout.infoLba, layout.info};
    EXPECT_NE(out.find(UsedEntryLine(0, *ReadDirEntry(Io(), v, 0), "News")), std::string::npos) << out;
    EXPECT_NE(out.find(UsedEntryLine(1, *ReadDirEntry(Io(), v, 1), "Film")), std::string::npos) << out;
    VfsFile *f = OpenQuiet("Film", VFS_OPEN_READ);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> block(kRecordBlockSize);
    int status = -1;
    EXPECT_EQ(ReadQuiet(&f, block.data(), kRecordBlockSize, &status), static_cast<int32_t>(kRecordBlockSize));
    // Film's first block must match the content the builder generated for that recording.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), RecordingContent(p.recordings[1]).begin()));
    CloseQuiet(f, VFS_CLOSE_NOSTORE);

    // RootEntrys is the first index with no directory entry. Every mark call refuses it, and
    // nothing is written.
    const uint16_t beyond = static_cast<uint16_t>(layout.info.RootEntrys);
    MarkEntry m{};
    Captured([&] {
        EXPECT_EQ(VFS_ResetMarkListInfo(beyond), VFS_ERR_MARKS);
        EXPECT_EQ(VFS_PutMark(beyond, 0, &m), VFS_ERR_MARKS);
        EXPECT_EQ(VFS_SetMarkInfo(beyond, &m), VFS_ERR_MARKS);
    });
    EXPECT_TRUE(disk.writes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkReachTest,
    ::testing::Values(
        // Default layout: 16 lists of 2 sectors at 128..159, the free-cluster bitmap at 160.
        ReachCase{"MarkFilesIsRootEntrys", nullptr, [](MountTarget &t) { t.Info(INFO_MarkFiles, 16); }},
        ReachCase{"MarkFilesBeyondTheDisk", nullptr, [](MountTarget &t) { t.Info(INFO_MarkFiles, 0xFFFFFFFFu); }},
        ReachCase{"BuiltWith4MarksPerFile", [](BoxImageParams &p) { p.MarksPerFile = 4; }, nullptr},
        ReachCase{"BuiltWith20MarksPerFile", [](BoxImageParams &p) { p.MarksPerFile = 20; }, nullptr}),
    [](const auto &info) { return std::string(info.param.what); });

// Lists of indexes beyond the directory reach past the disk: a recording
// stored there goes in beside the others, and no area that a write reaches
// holds a recording's cluster.
TEST_F(VfsTest, StoreBesideMarkListsBeyondTheDirectory)
{
    BoxImageParams p;
    p.recordings = {Rec("News", 1, 0), Rec("Film", 2, 1)};
    Build(p);
    // MarkFiles at its largest. A recording created and stored here must pass Check with no
    // findings and leave both old recordings' content unchanged.
    PatchInfo(INFO_MarkFiles, 0xFFFFFFFFu);
    ASSERT_EQ(Mount(), VFS_OK);
    VfsFile *f = OpenQuiet("New", VFS_OPEN_CREATE);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> block(kRecordBlockSize, 0x47);
    int status = -1;
    EXPECT_EQ(WriteQuiet(&f, block.data(), kRecordBlockSize, &status), static_cast<int32_t>(kRecordBlockSize));
    EXPECT_EQ(status, VFS_OK);
    EXPECT_EQ(CloseQuiet(f, VFS_CLOSE_STORE), VFS_OK);
    EXPECT_EQ(Check(), std::vector<std::string>{});
    const BoxVolumeView v{layout.infoLba, layout.info};
    for (const BoxRecording &old : p.recordings)
        EXPECT_EQ(ReadFileContent(Io(), v, *ReadDirEntry(Io(), v, *old.dirIndex)), RecordingContent(old));
}

TEST_F(VfsTest, MountTakesFirstBoxEntryAndReadsInfoSectorAt4GiB)
{
    Build(BoxImageParams{});
    uint8_t *table = disk.Sector(0);
    // Entry 1 gets the box type and entry 0's type becomes 0x0C, so entry 1 is the box partition.
    // Its start of 2^23 sectors is 2^32 bytes, so the info-sector read exercises offsets wider
    // than 32 bits.
    table[0x1C2 + 16] = kBoxPartitionType;  // entry 1 (entry 0 stays the first 0xBB)
    table[0x1C2] = 0x0C;
    StoreLe32(table + 0x1C6 + 16, 1u << 23);
    VFS_init(&mountState);
    int result = -1;
    const std::string out = Captured([&] { result = VFS_mount(); });
    // Two reads: the partition table, then the info sector.
    ASSERT_EQ(disk.reads.size(), 2u);
    EXPECT_EQ(disk.reads[1].offset, uint64_t{1} << 32) << "the byte offset does not wrap at 32 bits";
    EXPECT_EQ(disk.reads[1].length, 512u);
    EXPECT_EQ(result, VFS_ERR_INVALID) << "the info sector lies beyond this small disk";
    EXPECT_NE(out.find("\n mount VFS lba->0x800000"), std::string::npos);
}

TEST_F(VfsTest, MountTakesBitmapOf16384Bytes)
{
    BoxImageParams p;
    p.BitmapSectors = 32;
    Build(p);
    EXPECT_EQ(Mount(), VFS_OK);
    ASSERT_FALSE(disk.reads.empty());
    // The bitmap is 32 sectors, 16,384 bytes, read in one transfer. reads[2] is the third read,
    // after the partition table and the info sector.
    const MemDiskTransfer &bitmapRead = disk.reads[2];
    EXPECT_EQ(bitmapRead.offset, uint64_t{Info().FreeBitmapLba} * 512);
    EXPECT_EQ(bitmapRead.length, 16384u);
}

TEST_F(VfsTest, MountCountsFreeClustersAndFindsFirstFree)
{
    struct Case {
        uint8_t firstByte;
        bool allFull;
        std::string count;
        std::string first;
        uint32_t hint;
    };
    // 0xFF everywhere leaves no free cluster: the count is 0 and the first free is VFS_NONE,
    // printed as 0xffffffff. 0x07 in byte 0 leaves clusters 0 to 2 used and 3 as the first free;
    // its empty count string matches any printout.
    for (const Case &c : {Case{0xFF, true, "\n FreeTest 0x0", "\n frist free 0xffffffff", VFS_NONE},
                          Case{0x07, false, "", "\n frist free 0x3", 3}}) {
        SCOPED_TRACE(c.first);
        Build(BoxImageParams{});
        uint8_t *bitmap = disk.Sector(Info().FreeBitmapLba);
        if (c.allFull)
            std::memset(bitmap, 0xFF, Info().BitmapbyteSize);
        bitmap[0] = c.firstByte;
        VFS_init(&mountState);
        const std::string out = Captured([&] { EXPECT_EQ(VFS_mount(), VFS_OK); });
        EXPECT_NE(out.find(c.count), std::string::npos);
        // The first-free line is followed directly by the listing header.
        EXPECT_NE(out.find(c.first + "\nNo.            Filename\n"), std::string::npos) << out;
        EXPECT_EQ(vfs::freeHint, c.hint);
    }
}

TEST_F(VfsTest, ListDirSkipsFreeEntriesAndStopsAtEnd)
{
    BuildAndMount(TwoRecordings());
    const BoxVolumeView v{layout.infoLba, layout.info};
    int result = -1;
    // VFS_ListDir prints entries 0 and 2, skips the free entry 1, and stops at the end entry 3.
    const std::string out = Captured([&] { result = VFS_ListDir(0); });
    EXPECT_EQ(result, VFS_OK);
    EXPECT_EQ(out,
              "\nNo.            Filename\n" + UsedEntryLine(0, *ReadDirEntry(Io(), v, 0), "News") +
                  UsedEntryLine(2, *ReadDirEntry(Io(), v, 2), "Film 2") + "\n-- EOI --");
}

TEST_F(VfsTest, ListDirDumpsSectorOfCorruptEntry)
{
    BoxImageParams p;
    p.recordings = {Rec("One", 1, 1)};
    // Entry 5 gets raw state 0x07, which the listing reports as corrupt; entry 1 holds the
    // recording.
    p.rawStates = {{5, 0x07}};
    Build(p);
    const BoxVolumeView v{layout.infoLba, layout.info};
    // Entries 0 to 7 share the directory's first sector (512 / 64), so the dump after the error
    // line is RootEntSect.
    const std::string expected = "\nNo.            Filename\n" + UsedEntryLine(1, *ReadDirEntry(Io(), v, 1), "One") +
        "\nInode ERROR!! 0x7" + SectorDump(disk.Sector(Info().RootEntSect));
    VFS_init(&mountState);
    int mounted = -1;
    const std::string mountOut = Captured([&] { mounted = VFS_mount(); });
    // The mount prints the same listing and still succeeds; only ListDir returns VFS_ERR_CORRUPT.
    EXPECT_EQ(mounted, VFS_OK) << "a corrupt entry does not fail the mount";
    EXPECT_TRUE(mountOut.ends_with(expected));

    int result = -1;
    const std::string out = Captured([&] { result = VFS_ListDir(0); });
    EXPECT_EQ(result, VFS_ERR_CORRUPT);
    EXPECT_EQ(out, expected);
    const std::string dump = out.substr(out.find("0x7") + 3);
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 52) << "51 full lines and one of two bytes";
}

TEST_F(VfsTest, ListDirWithoutEndEntryStopsAtRootEntrysAndNamesStayInTheirField)
{
    BoxImageParams p;
    // Twelve recordings fill a 12-entry directory with no end entry. The last one has a 32-byte
    // name, leaving no room for a terminator.
    p.RootEntrys = 12;
    const std::string name32(32, 'N');
    for (uint32_t i = 0; i < 12; ++i)
        p.recordings.push_back(Rec(i == 11 ? name32 : "R" + std::to_string(i)));
    Build(p);
    // The sector after the twelve entries holds used-looking bytes that must not be listed.
    std::memset(disk.Sector(Info().RootEntSect + 1) + 12 * 64 - 512, kDirStateUsed, 64);
    ASSERT_EQ(Mount(), VFS_OK);
    const std::string out = Captured([] { EXPECT_EQ(VFS_ListDir(0), VFS_OK); });
    // Two newlines for the header plus one per listed entry, so the used-looking bytes past entry
    // 11 are not listed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 + 12);
    EXPECT_NE(out.find("\n0011  bmap lba "), std::string::npos);
    EXPECT_NE(out.find(" " + name32 + " cs 0x0"), std::string::npos) << "a 32-byte name is printed within its field";
    EXPECT_EQ(out.find("\n0012"), std::string::npos);
}

TEST_F(VfsTest, CacheReadsRepeatedSectorOnceAndNothingBeyondCluster)
{
    BuildAndMount(BoxImageParams{});
    const uint32_t spc = Info().SectorsPerCluster;
    // A second request for cluster 3, sector 1 returns the same buffer without a disk read. Sector
    // index spc lies outside the cluster, so that request returns null without reading.
    uint8_t *a = VFS_ReadClusterSector(3, 1);
    uint8_t *b = VFS_ReadClusterSector(3, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(disk.reads.size(), 1u);
    EXPECT_EQ(disk.ReadsOf(ClusterLba(3, 1)), 1u);
    EXPECT_EQ(vfs::cachedLba, ClusterLba(3, 1));
    EXPECT_EQ(VFS_ReadClusterSector(3, spc), nullptr);
    EXPECT_EQ(disk.reads.size(), 1u);

    // A new binding empties the cache: the same sector is read again.
    Captured([&] { VFS_init(&mountState); });
    EXPECT_EQ(vfs::cachedLba, 0u);
    // cachedLba 0 means nothing is cached, so this request goes to disk.
    VFS_ReadClusterSector(3, 1);
    EXPECT_EQ(disk.ReadsOf(ClusterLba(3, 1)), 2u);
}

TEST_F(VfsTest, CacheTakesNothingAfterFailedRead)
{
    BuildAndMount(BoxImageParams{});
    // A marker byte on disk shows that the later read fetches the real sector.
    disk.Sector(ClusterLba(4))[0] = 0x5A;
    // The next read fails: the call returns null and cachedLba stays 0.
    disk.failReadAfter = 0;
    EXPECT_EQ(VFS_ReadClusterSector(4, 0), nullptr);
    EXPECT_EQ(vfs::cachedLba, 0u);
    uint8_t *s = VFS_ReadClusterSector(4, 0);
    ASSERT_NE(s, nullptr) << "the next request reads the disk again";
    EXPECT_EQ(s[0], 0x5A);
    EXPECT_EQ(disk.ReadsOf(ClusterLba(4)), 2u);
}

TEST_F(VfsTest, RefusedLockAndUnlockArePrintedAndTheMountGoesOn)
{
    for (const bool lock : {true, false}) {
        Build(BoxImageParams{});
        // One round refuses the lock, which is printed first; the other refuses the unlock, which
        // is printed last. The mount succeeds both times.
        disk.refuseLock = lock;
        disk.refuseUnlock = !lock;
        VFS_init(&mountState);
        int result = -1;
        const std::string out = Captured([&] { result = VFS_mount(); });
        EXPECT_EQ(result, VFS_OK);
        EXPECT_TRUE(lock ? out.starts_with("\nVolLockError!!\n test P->0x0") : out.ends_with("\nVolunlockError!!"));
        disk.ClearLog();
        // lockDepth is reset so each round starts from depth 0.
        disk.lockDepth = 0;
    }
}

// After a refused mount the operations touch no buffer by the refused values:
// they refuse, and nothing is written.
TEST_F(VfsTest, RefusedVolumeIsNotUsed)
{
    BoxImageParams p;
    p.recordings = {Rec("A", 1, 0)};
    Build(p);
    PatchInfo(INFO_SectorbyteSize, 2048);  // 2,048 x 1 sector: within 16,384, outside the model
    // Two more fields are set far past the built volume, so the mount refuses it.
    PatchInfo(INFO_BitmapbyteSize, 0x100000);
    PatchInfo(INFO_RootEntrys, 5000);
    ASSERT_EQ(Mount(), VFS_ERR_INVALID);
    // Logs are cleared, so the counts below cover only the calls after the refusal.
    disk.ClearLog();
    VfsFile *f = nullptr;
    VfsFile rec{};
    MarkEntry m{};
    uint8_t buf[512];
    int status = -1;
    // Each call refuses. ListDir, PutEventInfo and FlushFreeBitmap return VFS_OK, GetEventInfo
    // returns 0, and write returns 0 bytes with status VFS_ERR_INVALID.
    Captured([&] {
        EXPECT_EQ(VFS_open(&f, "A", VFS_OPEN_READ), VFS_ERR_NOMORE);
        EXPECT_EQ(VFS_open(&f, "B", VFS_OPEN_CREATE), VFS_ERR_NOMORE);
        EXPECT_EQ(VFS_GetFileInfo(3, &rec), VFS_ERR_NOMORE);
        EXPECT_EQ(VFS_ReadClusterSector(0, 0), nullptr);
        EXPECT_EQ(VFS_ListDir(0), VFS_OK);
        EXPECT_EQ(VFS_SetMarkInfo(0, &m), VFS_ERR_MARKS);
        EXPECT_EQ(VFS_GetEventInfo(0, buf), 0);
        EXPECT_EQ(VFS_PutEventInfo(0, buf), VFS_OK);
        EXPECT_EQ(VFS_FlushFreeBitmap(), VFS_OK);
        EXPECT_EQ(VFS_write(&f, buf, 512, &status), 0);
    });
    EXPECT_EQ(status, VFS_ERR_INVALID);
    EXPECT_EQ(f, nullptr);
    EXPECT_TRUE(disk.writes.empty());
    // No call after the refusal reads or writes the disk.
    EXPECT_TRUE(disk.reads.empty());
}
