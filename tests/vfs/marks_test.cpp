// Mark lists, record info in block trailers, guide sectors.
#include "tests/vfs/vfs_fixture.h"

namespace {

// Builds an entry with every other field zeroed. strncpy copies at most kMarkNameSize - 1 bytes,
// so the value-initialized last byte keeps the name terminated. time is set to twice infoNbr
// (InfoNbr 10 gives time 20), so entries built here differ in time whenever they differ in
// InfoNbr.
MarkEntry Mark(uint32_t type, const char *name, uint32_t infoNbr, uint32_t endCluster = 0, uint32_t endOffset = 0)
{
    MarkEntry m{};
    m.type = type;
    std::strncpy(m.name, name, kMarkNameSize - 1);
    m.InfoNbr = infoNbr;
    m.endCluster = endCluster;
    m.endOffset = endOffset;
    m.time = infoNbr * 2;
    return m;
}

// A stored list: the marks as given, each with its own slot number.
std::vector<MarkEntry> List(std::vector<MarkEntry> marks)
{
    // Slot numbers follow vector order: {Start, A, B} get index 0, 1 and 2, and the stored list is
    // built from these numbers.
    for (uint32_t i = 0; i < marks.size(); ++i)
        marks[i].index = i;
    return marks;
}

// Only non-empty slots count, in slot order. A 16-slot list holding four marks therefore compares
// equal to a four-number vector such as {0, 10, 20, 30}.
std::vector<uint32_t> InfoNbrs(const std::vector<MarkEntry> &slots)
{
    std::vector<uint32_t> out;
    for (const MarkEntry &m : slots)
        if (m.type != kMarkTypeEmpty)
            out.push_back(m.InfoNbr);
    return out;
}

}  // namespace

// Mark tests against one recording at directory index 2; each helper below uses that index by
// default.
class MarkTest : public VfsTest {
protected:
    // A volume whose recording at index 2 has the given mark list.
    void MountWithMarks(std::vector<MarkEntry> marks, uint16_t marksPerFile = 16)
    {
        BoxImageParams p;
        BoxRecording r = Rec("Marked", 1, 2);
        // List numbers the slots before the image is built, so each stored entry's index already
        // equals its position.
        r.marks = List(std::move(marks));
        p.recordings = {r};
        p.MarksPerFile = marksPerFile;
        BuildAndMount(p);
    }

    // Reads the stored list straight from the built layout through ReadMarkList, not through the
    // VFS, so it returns what is on disk.
    std::vector<MarkEntry> Slots(uint32_t index = 2)
    {
        return ReadMarkList(Io(), {layout.infoLba, layout.info}, index);
    }
    std::vector<uint8_t> ListBytes(uint32_t index = 2)
    {
        // A list sector holds 8 entries of 64 bytes, so index i starts i * (MarksPerFile / 8)
        // sectors past Info().LBA. With 16 marks per file, index 2 starts 4 sectors in and spans
        // 16 * 64 = 1,024 bytes.
        const uint8_t *first = disk.Sector(Info().LBA + index * (Info().MarksPerFile / 8));
        return std::vector<uint8_t>(first, first + Info().MarksPerFile * 64);
    }

    int SetMark(MarkEntry *m, std::string *out, uint16_t index = 2)
    {
        // The result is set inside the capture, so the printout and the return value come from the
        // same call.
        int r = -1;
        *out = Captured([&] { r = VFS_SetMarkInfo(index, m); });
        return r;
    }
};

TEST_F(MarkTest, InsertIntoAClearedListAndCompleteTheMark)
{
    // Empty list: the first mark lands in slot 0, keeps its Start type and name, and SetMark
    // writes the chosen slot back into start.index.
    MountWithMarks({});
    MarkEntry start = Mark(kMarkTypeStart, "Start", 0);
    std::string out;
    EXPECT_EQ(SetMark(&start, &out), VFS_OK);
    EXPECT_EQ(out, "\nSet MarkInfo\nSet Mart at the END\n use special markname ->Start");
    EXPECT_EQ(start.index, 0u);
    EXPECT_EQ(start.type, kMarkTypeStart);

    // Type 0 and an empty name are filled in by the call. The entry becomes ordinary and is named
    // after the slot it lands in; here that is slot 1, giving Mark1.
    MarkEntry plain = Mark(0, "", 7);
    EXPECT_EQ(SetMark(&plain, &out), VFS_OK);
    EXPECT_EQ(out, "\nSet MarkInfo\nSet Mart at the END");
    EXPECT_EQ(plain.type, kMarkTypeOrdinary);
    EXPECT_STREQ(plain.name, "Mark1");
    // Read back from disk, not from the entries the calls filled in, so these checks see what was
    // stored.
    const std::vector<MarkEntry> slots = Slots();
    EXPECT_EQ(slots[0].type, kMarkTypeStart);
    EXPECT_STREQ(slots[0].name, "Start");
    EXPECT_EQ(slots[1].index, 1u);
    EXPECT_EQ(slots[1].type, kMarkTypeOrdinary);
    EXPECT_STREQ(slots[1].name, "Mark1");
    EXPECT_EQ(slots[1].InfoNbr, 7u);
    // Slot 2 is still empty, so nothing beyond the two inserted entries was written.
    EXPECT_EQ(slots[2].type, kMarkTypeEmpty);
}

TEST_F(MarkTest, InsertKeepsOrderAndShiftsLaterEntries)
{
    struct Case {
        const char *what;
        uint32_t infoNbr;
        int result;
        std::string printed;  // after "\nSet MarkInfo"
        std::vector<uint32_t> list;
    };
    // Each case starts from a list with InfoNbr 0, 10, 20 and 30, Start first and End last. An
    // InfoNbr strictly between two entries goes in right after the lower one: 15 lands in slot 2,
    // 25 in slot 3. An InfoNbr equal to a stored one, End's included, is refused, and so is one
    // above End. Pos is printed in hex.
    const Case cases[] = {
        {"between two entries", 15, VFS_OK, "\nSet Mark to Pos ->0x2", {0, 10, 15, 20, 30}},
        {"before the End entry", 25, VFS_OK, "\nSet Mark to Pos ->0x3", {0, 10, 20, 25, 30}},
        {"same block", 10, VFS_ERR_INVALID, "\n do not set Mark in same Block !!!", {0, 10, 20, 30}},
        {"same block as End", 30, VFS_ERR_INVALID, "\n do not set Mark in same Block !!!", {0, 10, 20, 30}},
        {"after the End entry", 40, VFS_ERR_INVALID, "\n END !!!!!!!!!!!!!!!!!!!!!!!!!!!!!", {0, 10, 20, 30}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case mounts a freshly built list, so the previous case's insert does not carry
        // over.
        MountWithMarks(
            {Mark(kMarkTypeStart, "Start", 0), Mark(1, "A", 10), Mark(1, "B", 20), Mark(kMarkTypeEnd, "End", 30)});
        // Raw bytes of the list before the call. After a refusal they must match, showing that not
        // one byte changed.
        const std::vector<uint8_t> before = ListBytes();
        MarkEntry m = Mark(0, "", c.infoNbr);
        std::string out;
        EXPECT_EQ(SetMark(&m, &out), c.result);
        EXPECT_EQ(out, "\nSet MarkInfo" + c.printed);
        const std::vector<MarkEntry> slots = Slots();
        EXPECT_EQ(InfoNbrs(slots), c.list);
        // After a shift every later entry is renumbered, so each non-empty slot's index equals its
        // position.
        for (uint32_t i = 0; i < slots.size(); ++i) {
            if (slots[i].type != kMarkTypeEmpty) {
                EXPECT_EQ(slots[i].index, i);
            }
        }
        if (c.result != VFS_OK) {
            EXPECT_TRUE(ListBytes() == before);
            // No write at all: the refusal comes before the list is touched on disk.
            EXPECT_TRUE(disk.writes.empty());
        } else {
            // The inserted entry is named after its slot (15 lands in slot 2 as Mark2). End moves
            // from slot 3 to slot 4, and slot 15 stays empty because only four entries shifted.
            EXPECT_EQ(slots[m.index].InfoNbr, c.infoNbr);
            EXPECT_EQ(std::string(slots[m.index].name), "Mark" + std::to_string(m.index));
            EXPECT_EQ(slots.back().type, kMarkTypeEmpty);
            EXPECT_EQ(slots[4].type, kMarkTypeEnd) << "End moved down by one slot";
        }
    }
}

TEST_F(MarkTest, FullListRefusesInsertAheadOfItsLastEntry)
{
    std::vector<MarkEntry> full;
    // Sixteen ordinary entries with InfoNbr 10, 20, up to 160 fill every slot of a 16-mark list.
    for (uint32_t i = 0; i < 16; ++i)
        full.push_back(Mark(1, "M", 10 * (i + 1)));
    MountWithMarks(full);
    const std::vector<uint8_t> before = ListBytes();
    // 55 falls between 50 and 60. Inserting it would push the entry in the last slot out of the
    // list, so the call refuses.
    MarkEntry ahead = Mark(0, "", 55);
    std::string out;
    EXPECT_EQ(SetMark(&ahead, &out), VFS_ERR_INVALID);
    EXPECT_EQ(out, "\nSet MarkInfo\n mark list full !!!");
    EXPECT_TRUE(ListBytes() == before) << "no stored mark is lost";
    EXPECT_TRUE(disk.writes.empty()) << "refused before anything is written";

    // 1000 lies after every stored InfoNbr. The call returns VFS_OK with no message, yet the list
    // is unchanged.
    MarkEntry behind = Mark(0, "", 1000);
    EXPECT_EQ(SetMark(&behind, &out), VFS_OK);
    EXPECT_EQ(out, "\nSet MarkInfo");
    EXPECT_TRUE(ListBytes() == before) << "a mark after every entry of a full list is not stored";
}

TEST_F(MarkTest, InsertReadsEachListSectorOnceAndLocksPerSlot)
{
    // Three entries sit in the list's first sector, which holds 8, so inserting 40 at slot 3 stays
    // within that sector.
    MountWithMarks({Mark(1, "A", 10), Mark(1, "B", 20), Mark(1, "C", 30)});
    // Emptying the sector cache forces the list sector to be read from disk, which makes the read
    // count exact.
    vfs::cachedLba = 0;
    MarkEntry m = Mark(0, "", 40);
    std::string out;
    ASSERT_EQ(SetMark(&m, &out), VFS_OK);
    // One read and one write of that single sector; the insert is expected to make four lock
    // calls.
    EXPECT_EQ(disk.reads.size(), 1u);
    EXPECT_EQ(disk.writes.size(), 1u) << "only the sector that changed is written";
    EXPECT_EQ(disk.locks, 4);
}

TEST_F(MarkTest, RefusalsOfTheIndexAndTheSlot)
{
    MountWithMarks({});
    // One past MarkFiles, an index that every mark call refuses.
    const uint16_t beyond = static_cast<uint16_t>(Info().MarkFiles + 1);
    const MarkEntry m = Mark(1, "X", 3);
    // A writable copy, because VFS_SetMarkInfo takes a non-const entry.
    MarkEntry n = m;
    struct Case {
        const char *what;
        std::function<int()> call;
        int result;
        std::string printed;
    };
    // With 16 marks per file, slot 15 is the last one PutMark accepts and slot 16 is refused. Each
    // accepted call writes one sector under one lock; each refusal writes nothing and takes no
    // lock. ResetMarkListInfo refuses without printing.
    const Case cases[] = {
        {"PutMark, last slot", [&] { return VFS_PutMark(2, 15, &m); }, VFS_OK, ""},
        {"PutMark, slot MarksPerFile", [&] { return VFS_PutMark(2, 16, &m); }, VFS_ERR_MARKS,
         "\n fileIDX not supported!!!"},
        {"PutMark, index above MarkFiles", [&] { return VFS_PutMark(beyond, 0, &m); }, VFS_ERR_MARKS,
         "\n fileIDX not supported " + Hex(beyond)},
        {"SetMarkInfo, index above MarkFiles", [&] { return VFS_SetMarkInfo(beyond, &n); }, VFS_ERR_MARKS,
         "\n fileIDX not supported!!!\n fileIDX " + Hex(beyond)},
        {"ResetMarkListInfo, index above MarkFiles", [&] { return VFS_ResetMarkListInfo(beyond); }, VFS_ERR_MARKS, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the log makes the write and lock counts apply to each case alone.
        disk.ClearLog();
        int r = -1;
        const std::string out = Captured([&] { r = c.call(); });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(disk.writes.size(), c.result == VFS_OK ? 1u : 0u);
        EXPECT_EQ(disk.locks, c.result == VFS_OK ? 1 : 0);
    }
    // PutMark stores the entry as given: its index stays 0 from Mark rather than becoming 15.
    const MarkEntry stored = Slots()[15];
    EXPECT_EQ(stored.index, 0u) << "PutMark writes the entry as it is";
    EXPECT_EQ(stored.InfoNbr, 3u);
}

TEST_F(VfsTest, MarkOperationsWithoutMarkArea)
{
    BoxImageParams p;
    p.withMarks = false;
    p.recordings = {Rec("NoMarks", 1, 0)};
    BuildAndMount(p);
    // Without a mark area each of the three mark calls is refused with the same message before
    // touching the disk, so there is no write and no lock.
    MarkEntry m = Mark(1, "X", 3);
    for (const auto &call : std::vector<std::function<int()>>{[&] { return VFS_ResetMarkListInfo(0); },
                                                              [&] { return VFS_PutMark(0, 0, &m); },
                                                              [&] { return VFS_SetMarkInfo(0, &m); }}) {
        int r = -1;
        const std::string out = Captured([&] { r = call(); });
        EXPECT_EQ(r, VFS_ERR_MARKS);
        EXPECT_EQ(out, "\n mark not supported!!!");
    }
    EXPECT_TRUE(disk.writes.empty());
    EXPECT_EQ(disk.locks, 0);

    // A create on such a volume succeeds all the same.
    int r = -1;
    // Creating a file still works on a volume without a mark area.
    EXPECT_NE(OpenQuiet("New", VFS_OPEN_CREATE, &r), nullptr);
    EXPECT_EQ(r, VFS_OK);
}

TEST_F(MarkTest, ResetZeroesTheWholeList)
{
    // 24 marks per file take 24 / 8 = 3 sectors per list. Index 2's list therefore starts at LBA +
    // 6, and the reset writes those three sectors starting at that sector's byte offset.
    MountWithMarks({Mark(1, "A", 10), Mark(1, "B", 20)}, 24);
    int r = -1;
    const std::string out = Captured([&] { r = VFS_ResetMarkListInfo(2); });
    EXPECT_EQ(r, VFS_OK);
    EXPECT_EQ(out, "\n Reset MarkListInfo 0x2");
    ASSERT_EQ(disk.writes.size(), 3u);
    const uint32_t first = Info().LBA + 2 * 3;
    EXPECT_EQ(disk.writes[0].offset, uint64_t{first} * 512);
    // The cache is left holding the last sector written, first + 2.
    EXPECT_EQ(vfs::cachedLba, first + 2);
    EXPECT_EQ(disk.locks, 0) << "the caller holds the lock";
    const std::vector<uint8_t> bytes = ListBytes();
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
}

// Record-info tests on a single recording. clusters holds that file's cluster chain from the built
// layout, so clusters[k] is the file's k-th cluster.
class RecordInfoTest : public VfsTest {
protected:
    BoxImageLayout built;
    std::vector<uint32_t> clusters;

    void MountBlocks(uint32_t spc)
    {
        BoxImageParams p;
        p.SectorsPerCluster = spc;
        p.clusters = 64;
        p.recordings = {Rec("Blocks", 3, 0)};
        BuildAndMount(p);
        clusters = layout.fileClusters.at(0);
    }

    // Calls VFS_SetRecordInfo with the given flag and keeps both its result and its printout.
    int Set(const MarkEntry &m, uint8_t flag, std::string *out)
    {
        int r = -1;
        *out = Captured([&] { r = VFS_SetRecordInfo(&m, flag); });
        return r;
    }
};

TEST_F(RecordInfoTest, BlockEndingAtTheEndOfItsCluster)
{
    MountBlocks(kRecordBlockSectors);  // one block per cluster
    // With one block per cluster, endOffset 0 selects the block that ends where clusters[1] ends,
    // so its trailer lies in the last sector of that cluster.
    MarkEntry end = Mark(kMarkTypeEnd, "End", 2, clusters[1], 0);
    end.index = 0x1234;
    const uint32_t lba = ClusterLba(clusters[1], kRecordBlockSectors - 1);
    std::vector<uint8_t> expected(disk.Sector(lba), disk.Sector(lba) + 512);
    // The trailer starts at byte 384 of that sector. Index 0x1234 is stored little-endian (0x34,
    // then 0x12), and the flag byte takes the flag argument. Every other byte must stay as built.
    expected[384 + TRAILER_markIndex] = 0x34;
    expected[384 + TRAILER_markIndex + 1] = 0x12;
    expected[384 + TRAILER_markFlag] = 1;
    std::string out;
    EXPECT_EQ(Set(end, 1, &out), VFS_OK);
    EXPECT_EQ(out, "\n Set RecordInfo ->");
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), disk.Sector(lba)));
    ASSERT_EQ(disk.writes.size(), 1u);
    EXPECT_EQ(disk.writes[0].offset, uint64_t{lba} * 512);
}

TEST_F(RecordInfoTest, BlockEndingInsideACluster)
{
    MountBlocks(32);  // block 1 ends 3,072 bytes into the file's tenth cluster
    // 32 sectors per cluster. endOffset 3,072 is 6 sectors, so the trailer sits in sector 5 of
    // clusters[9]. InfoNbr 1 matches the recording number.
    const MarkEntry m = Mark(1, "M", 1, clusters[9], 3072);
    std::string out;
    EXPECT_EQ(Set(m, 1, &out), VFS_OK);
    EXPECT_EQ(disk.Sector(ClusterLba(clusters[9], 5))[384 + TRAILER_markFlag], 1);
}

TEST_F(RecordInfoTest, MarksThatReachNoTrailerWriteNothing)
{
    MountBlocks(32);
    struct Case {
        const char *what;
        MarkEntry mark;
        int result;
        std::string printed;
    };
    // The printout of every case that finds no trailer sector to write.
    const std::string seek = "\n Set RecordInfo ->\nSet RecordMark SeekERROR!!!";
    // InfoNbr 2 differs from the recording number 1 and is refused as invalid. The other cases
    // fail to locate a trailer: endCluster 0, an offset that is not a whole number of sectors, an
    // offset below 128, and one equal to the whole 16,384-byte cluster.
    const Case cases[] = {
        {"wrong RecNbr", Mark(1, "M", 2, clusters[9], 3072), VFS_ERR_INVALID,
         "\n Set RecordInfo ->\n Wrong RegNbr -> RecNbr  0x1 InfoNbr 0x2"},
        {"no block (endCluster 0)", Mark(kMarkTypeEnd, "End", 0, 0, 0), VFS_ERR_NOMORE, seek},
        {"endOffset not a multiple of 512", Mark(1, "M", 1, clusters[9], 3000), VFS_ERR_NOMORE, seek},
        {"endOffset below 128", Mark(1, "M", 1, clusters[9], 100), VFS_ERR_NOMORE, seek},
        {"endOffset of a whole cluster", Mark(1, "M", 1, clusters[9], 16384), VFS_ERR_NOMORE, seek},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        disk.ClearLog();
        std::string out;
        EXPECT_EQ(Set(c.mark, 1, &out), c.result);
        EXPECT_EQ(out, c.printed);
        EXPECT_TRUE(disk.writes.empty());
        // Each refusal still takes the lock once and writes nothing.
        EXPECT_EQ(disk.locks, 1);
    }
}

TEST_F(VfsTest, GuideSectors)
{
    BoxImageParams p;
    BoxRecording r = Rec("Guided", 1, 3);
    r.guide = "Tonight: a film";
    p.recordings = {r};
    BuildAndMount(p);
    // Guide sectors follow the directory, one per index, so index 3's guide is at RootEntSect + 2
    // + 3.
    const uint32_t lba = Info().RootEntSect + 2 + 3;  // 16 entries take two sectors
    // Kept to show that reading a guide leaves the sector cache as it was.
    const uint32_t cached = vfs::cachedLba;
    std::vector<uint8_t> buf(512, 0xCC);
    int r1 = -1;
    std::string out = Captured([&] { r1 = VFS_GetEventInfo(3, buf.data()); });
    // GetEventInfo returns 1 when the read succeeds; the failed read below returns 0.
    EXPECT_EQ(r1, 1);
    EXPECT_EQ(out, "\nGet EventInfo ->0x3 at sector ->" + Hex(lba));
    EXPECT_STREQ(reinterpret_cast<const char *>(buf.data()), "Tonight: a film");
    EXPECT_EQ(vfs::cachedLba, cached) << "the guide is read around the cache";

    // Makes the next disk read fail.
    disk.failReadAfter = 0;
    EXPECT_EQ(Captured([&] { r1 = VFS_GetEventInfo(3, buf.data()); }).size() > 0, true);
    EXPECT_EQ(r1, 0);

    std::vector<uint8_t> text(512, 0);
    std::strcpy(reinterpret_cast<char *>(text.data()), "New guide");
    // Index 5's guide is two sectors past index 3's. The write goes there, and the cache then
    // holds that sector.
    out = Captured([&] { r1 = VFS_PutEventInfo(5, text.data()); });
    EXPECT_EQ(r1, VFS_OK);
    EXPECT_EQ(out, "\nPut EventInfo ->0x5");
    EXPECT_TRUE(std::equal(text.begin(), text.end(), disk.Sector(lba + 2)));
    EXPECT_EQ(vfs::cachedLba, lba + 2);

    // With writes failing, PutEventInfo still returns VFS_OK. The cache is emptied rather than
    // left holding the sector.
    disk.failWriteAfter = 0;
    Captured([&] { r1 = VFS_PutEventInfo(6, text.data()); });
    EXPECT_EQ(r1, VFS_OK) << "a failed guide write is not reported";
    EXPECT_EQ(vfs::cachedLba, 0u) << "the cache does not claim a sector the disk lacks";
}

TEST_F(VfsTest, GuideSectorFollowsTheDirectory)
{
    // 1000 entries of 64 bytes take exactly 125 sectors; 1001 entries need a 126th, so index 0's
    // guide moves one sector. 128 sectors per cluster keep either directory inside cluster 0.
    for (const uint32_t entries : {1000u, 1001u}) {
        BoxImageParams p;
        p.SectorsPerCluster = 128;
        p.RootEntrys = entries;
        p.MarksPerFile = 8;
        p.clusters = 64;
        BuildAndMount(p);
        uint8_t buf[512];
        const std::string out = Captured([&] { (void)VFS_GetEventInfo(0, buf); });
        EXPECT_EQ(out, "\nGet EventInfo ->0x0 at sector ->" + Hex(Info().RootEntSect + (entries == 1000 ? 125 : 126)));
    }
}
