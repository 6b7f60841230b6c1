// Opening, creating and closing files; directory lookup by index.
#include "tests/vfs/vfs_fixture.h"

namespace {

// Two recordings: "Other" at directory index 1, and "Movie" at index 4 with its four clusters
// listed out of order.
BoxImageParams Fragmented()
{
    BoxImageParams p;
    BoxRecording r = Rec("Movie", 0, 4);
    r.tailBytes = 3 * 16384 + 1000;  // four clusters of 16 KiB, the last in part
    // The highest cluster, 77, becomes lastCluster, not 12, which is listed last.
    r.clusters = {40, 9, 77, 12};    // content follows ascending cluster order
    p.recordings = {Rec("Other", 1, 1), r};
    return p;
}

}  // namespace

TEST_F(VfsTest, OpenForReadingFillsTheSlot)
{
    BuildAndMount(Fragmented());
    VfsFile *f = nullptr;
    int r = -1;
    const std::string out = Captured([&] { r = VFS_open(&f, "Movie", VFS_OPEN_READ); });
    ASSERT_EQ(r, VFS_OK);
    // Slot 0 is the first free slot, so it is taken.
    ASSERT_EQ(f, &vfs::openFiles[0]);
    EXPECT_EQ(f->inUse, 1);
    EXPECT_EQ(f->dirIndex, 4);
    EXPECT_EQ(f->lastCluster, 77u);
    EXPECT_EQ(f->entry.cs, 4u);
    // ls holds only the 1000 bytes used in the last cluster; the three full clusters are counted
    // in cs.
    EXPECT_EQ(f->entry.ls, 1000u);
    // Index 4 falls in the first directory sector, which holds eight 64-byte entries, at slot 4.
    EXPECT_EQ(f->dirSectorLba, Info().RootEntSect);
    EXPECT_EQ(f->dirSlot, 4);
    EXPECT_EQ(f->bitmapBytes, Info().BitmapbyteSize);
    // An unsigned sum of zero means the read and write positions all start at zero.
    EXPECT_EQ(f->readCluster + f->readOffset + f->writeCluster + f->writeSector, 0u);
    EXPECT_TRUE(
        out.starts_with("\n Open File\n Path found\nopen file OK Movie Idx ->0x0\n allocate buffer for bitmap -> 0x"))
        << out;
    EXPECT_TRUE(out.ends_with("\n load bitmap"));
    EXPECT_EQ(disk.ReadsOf(f->entry.bmapLba), 1u) << "the bitmap is read straight from the disk";
    EXPECT_TRUE(disk.writes.empty());

    // The second slot takes another file.
    VfsFile *g = OpenQuiet("Other", VFS_OPEN_READ, &r);
    EXPECT_EQ(r, VFS_OK);
    EXPECT_EQ(g, &vfs::openFiles[1]);
}

TEST_F(VfsTest, OpenGivesLastCluster0WhenNoBitAbove0IsSet)
{
    BuildAndMount(Fragmented());
    // lastCluster is 0 whenever no bit above 0 is set, whether or not bit 0 is set.
    for (const uint8_t byte0 : {uint8_t{0x00}, uint8_t{0x01}}) {
        // Clears the slots so the previous pass's "Movie" is not found already open.
        ResetSlots();
        const auto e = ReadDirEntry(Io(), {layout.infoLba, layout.info}, 4);
        // Clusters 9, 12, 40 and 77 all fall in the first 512 bitmap bytes, so rewriting that
        // sector removes every one of them.
        std::memset(disk.Sector(e->bmapLba), 0, 512);
        disk.Sector(e->bmapLba)[0] = byte0;
        VfsFile *f = OpenQuiet("Movie", VFS_OPEN_READ);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->lastCluster, 0u);
    }
}

TEST_F(VfsTest, OpenResults)
{
    struct Case {
        const char *what;
        const char *name;
        int mode;
        int result;
        std::string printed;  // tail of the printout
    };
    const Case cases[] = {
        {"letter case differs", "movie", VFS_OPEN_READ, VFS_ERR_EXISTS_NOTFOUND, "\n File not availible!!!"},
        {"end entry before the name", "Late", VFS_OPEN_READ, VFS_ERR_EXISTS_NOTFOUND,
         "\n Path not found\n File not availible!!!"},
        {"create an existing name", "Movie", VFS_OPEN_CREATE, VFS_ERR_EXISTS_NOTFOUND, "\n Path found"},
        {"mode 0x300", "Movie", 0x300, VFS_ERR_NOMORE, "\n Mask Not Supported!!!!"},
        {"mode 0", "Nothing", 0x002, VFS_ERR_NOMORE, "\n Mask Not Supported!!!!"},
        {"create a name of 32 characters", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", VFS_OPEN_CREATE, VFS_ERR_INVALID,
         "\n Filename too long!!!"},
    };
    BoxImageParams p = Fragmented();
    BoxRecording late = Rec("Late", 0, 7);
    p.recordings.push_back(late);
    // Index 6 is forced to the end state, so the lookup stops before it reaches "Late" at index 7.
    p.rawStates = {{6, kDirStateEnd}};
    BuildAndMount(p);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        disk.ClearLog();
        VfsFile *f = nullptr;
        int r = -1;
        const std::string out = Captured([&] { r = VFS_open(&f, c.name, c.mode); });
        EXPECT_EQ(r, c.result);
        // On every failure f stays nullptr and no slot is marked in use.
        EXPECT_EQ(f, nullptr) << "no slot handed out";
        EXPECT_TRUE(out.ends_with(c.printed)) << out;
        EXPECT_TRUE(disk.writes.empty());
        EXPECT_EQ(vfs::openFiles[0].inUse + vfs::openFiles[1].inUse, 0);
    }
    // Mode 0x300 with both slots free prints the mask message once per slot, which gives the count
    // of 2 below.
    const std::string twice = Captured([] {
        VfsFile *f = nullptr;
        (void)VFS_open(&f, "Movie", 0x300);
    });
    size_t masks = 0;
    for (size_t at = twice.find("Mask Not"); at != std::string::npos; at = twice.find("Mask Not", at + 1))
        ++masks;
    EXPECT_EQ(masks, 2u) << "printed once for each free slot";
}

TEST_F(VfsTest, OpenWithoutNameTakesNoLock)
{
    BuildAndMount(Fragmented());
    VfsFile *f = nullptr;
    // A null name is refused before any lock is taken or anything is printed.
    const std::string out = Captured([&] { EXPECT_EQ(VFS_open(&f, nullptr, VFS_OPEN_READ), VFS_ERR_NONAME_NOSPACE); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(disk.locks, 0);
}

TEST_F(VfsTest, OpenOfAnOpenName)
{
    BuildAndMount(Fragmented());
    VfsFile *first = OpenQuiet("Movie", VFS_OPEN_READ);
    ASSERT_EQ(first, &vfs::openFiles[0]);
    disk.ClearLog();
    // Every mode, even the unsupported 0x300, reaches the already-open check first, and that check
    // hands back the existing slot in f.
    for (const int mode : {VFS_OPEN_READ, VFS_OPEN_CREATE, 0x300}) {
        VfsFile *f = nullptr;
        int r = -1;
        const std::string out = Captured([&] { r = VFS_open(&f, "Movie", mode); });
        EXPECT_EQ(r, VFS_ERR_ALREADY_OPEN);
        EXPECT_EQ(f, first);
        EXPECT_EQ(out, "\n Open File\n file allready open!!!");
    }
    // The name is matched against the open slots before any directory sector is read.
    EXPECT_TRUE(disk.reads.empty()) << "nothing is read for an open name";

    // Open in slot 1 while slot 0 is free: opened a second time in slot 0.
    VfsFile *other = OpenQuiet("Other", VFS_OPEN_READ);
    ASSERT_EQ(other, &vfs::openFiles[1]);
    CloseQuiet(first, VFS_CLOSE_NOSTORE);  // slot 0 free, "Other" in slot 1
    int r = -1;
    VfsFile *again = OpenQuiet("Other", VFS_OPEN_READ, &r);
    EXPECT_EQ(r, VFS_OK);
    EXPECT_EQ(again, &vfs::openFiles[0]);
}

TEST_F(VfsTest, OpenWithBothSlotsBusyGives8)
{
    BuildAndMount(Fragmented());
    ASSERT_NE(OpenQuiet("Movie", VFS_OPEN_READ), nullptr);
    ASSERT_NE(OpenQuiet("Other", VFS_OPEN_READ), nullptr);
    for (const int mode : {VFS_OPEN_READ, VFS_OPEN_CREATE}) {
        int r = -1;
        // With both slots busy the open gives NOMORE, both when reading and when creating a name
        // not on disk.
        EXPECT_EQ(OpenQuiet("Third", mode, &r), nullptr);
        EXPECT_EQ(r, VFS_ERR_NOMORE);
    }
}

TEST_F(VfsTest, CreateTakesFirstFreeEntry)
{
    BoxImageParams p;
    // Indexes 0, 1 and 3 are used, so the create takes index 2, the first free entry.
    p.recordings = {Rec("A", 1, 0), Rec("B", 1, 1), Rec("D", 1, 3)};
    BuildAndMount(p);
    VfsFile *f = nullptr;
    int r = -1;
    const std::string out = Captured([&] { r = VFS_open(&f, "New one", VFS_OPEN_CREATE); });
    ASSERT_EQ(r, VFS_OK);
    ASSERT_EQ(f, &vfs::openFiles[0]);
    EXPECT_EQ(f->dirIndex, 2);
    EXPECT_EQ(f->allocHint, vfs::freeHint);
    EXPECT_EQ(f->entry.cs + f->entry.ls, 0u);
    // Each directory index owns BitmapSectors sectors in the cluster after cluster 0, so index 2's
    // bitmap starts 2 * BitmapSectors past RootEntSect + SectorsPerCluster.
    const uint32_t bmapLba = Info().RootEntSect + Info().SectorsPerCluster + 2 * Info().BitmapSectors;
    // Index 2 lies 2 * 64 bytes into the first directory sector.
    const uint8_t *e = disk.Sector(Info().RootEntSect) + 2 * 64;
    // The four header bytes of a new entry are state used (1), 0x10, attribute 0x20 and 1.
    EXPECT_EQ(e[0], 1);
    EXPECT_EQ(e[1], 0x10);
    EXPECT_EQ(e[2], 0x20);
    EXPECT_EQ(e[3], 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(e + DIR_name), "New one");
    EXPECT_EQ(LoadLe32(e + DIR_bmapLba), bmapLba);
    EXPECT_EQ(LoadLe32(e + DIR_bitmapSize), Info().BitmapbyteSize);
    EXPECT_EQ(LoadLe32(e + DIR_cs), 0u);

    // Writes in order: the zero bitmap before the entry that names it, the
    // directory sector (read afresh), the mark list.
    ASSERT_EQ(disk.writes.size(), 2u + Info().MarksPerFile / 8);
    EXPECT_EQ(disk.writes[0].offset, uint64_t{bmapLba} * 512);
    EXPECT_EQ(disk.writes[1].offset, uint64_t{Info().RootEntSect} * 512);
    // Index 2's mark list starts 2 * (MarksPerFile / 8) sectors past the mark area's LBA.
    EXPECT_EQ(disk.writes[2].offset, uint64_t{Info().LBA + 2 * (Info().MarksPerFile / 8)} * 512);
    EXPECT_TRUE(out.ends_with("\nFlush File_Head\n Head_LBA " + Hex(Info().RootEntSect) + "\n Reset MarkListInfo 0x2"))
        << out;
    // Every byte of the new file's bitmap sector is zero on disk.
    for (uint32_t i = 0; i < 512; ++i)
        ASSERT_EQ(disk.Sector(bmapLba)[i], 0);
}

// A create whose write fails gives 7 as a failed write. One that has written
// its entry but cannot clear the mark list (the old owner's marks would pass
// to the new file) takes the entry back, as far as the disk still takes writes.
TEST_F(VfsTest, CreateWhoseWriteFailsLeavesNoFile)
{
    struct Case {
        const char *what;
        int failingWrite;  // 0 bitmap, 1 directory sector, 2 and 3 the mark list's sectors
        bool persistent;
        bool entryLeft;
    };
    const Case cases[] = {
        {"cluster bitmap", 0, false, false},
        {"directory sector", 1, false, false},
        {"mark list, first sector", 2, false, false},
        {"mark list, second sector", 3, false, false},
        {"mark list, and the take-back", 2, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BoxImageParams p;
        p.recordings = {Rec("A", 1, 0)};
        // Leaves marks from a deleted recording at index 1, which is where the create lands, after
        // "A" at index 0.
        AddDeletedRecordingMarks(p, 1);
        BuildAndMount(p);
        // failWriteAfter selects which write fails, counting from 0; persistentFailure makes every
        // later write fail as well, so taking back the entry cannot reach the disk.
        disk.failWriteAfter = c.failingWrite;
        disk.persistentFailure = c.persistent;
        VfsFile *f = nullptr;
        int r = -1;
        const std::string out = Captured([&] { r = VFS_open(&f, "New", VFS_OPEN_CREATE); });
        // Resetting right after the call confines the fault to the open.
        disk.failWriteAfter = -1;
        EXPECT_EQ(r, VFS_ERR_DISK) << out;
        EXPECT_EQ(VFS_LastDiskFault(), VfsDiskFault::Write);
        EXPECT_EQ(vfs::openFiles[0].inUse, 0);
        // The slot's bitmap buffer is released on failure.
        EXPECT_EQ(vfs::openFiles[0].clusterBitmap, nullptr);
        // The new entry is at index 1, 64 bytes into the first directory sector.
        const uint8_t *e = disk.Sector(Info().RootEntSect) + 64;
        EXPECT_EQ(e[DIR_state], c.entryLeft ? kDirStateUsed : kDirStateFree) << out;
        EXPECT_EQ(LoadLe32(e + DIR_cs), 0u) << "a left entry claims no cluster";
    }
}

TEST_F(VfsTest, CreateRefusedWithoutFreeEntry)
{
    struct Case {
        const char *what;
        std::map<uint32_t, uint8_t> states;
        uint32_t used;
        std::string printed;
    };
    // The search for a free entry stops at an end entry or at an unknown state such as 0x42; with
    // all 16 entries used, it ends after the header line without the out-of-entries message.
    const Case cases[] = {
        {"end entry before any free one", {{2, kDirStateEnd}}, 2, "\nCreate a DirEntry\nOut of file entry's!!!!!"},
        {"corrupt entry before any free one", {{1, 0x42}}, 1, "\nCreate a DirEntry\nOut of file entry's!!!!!"},
        {"every entry used", {}, 16, "\nCreate a DirEntry"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BoxImageParams p;
        for (uint32_t i = 0; i < c.used; ++i)
            p.recordings.push_back(Rec("F" + std::to_string(i)));
        p.rawStates = c.states;
        BuildAndMount(p);
        VfsFile *f = nullptr;
        int r = -1;
        const std::string out = Captured([&] { r = VFS_open(&f, "New", VFS_OPEN_CREATE); });
        EXPECT_EQ(r, VFS_ERR_NOMORE);
        EXPECT_EQ(f, nullptr);
        EXPECT_TRUE(out.ends_with(c.printed)) << out;
        EXPECT_TRUE(disk.writes.empty());
        EXPECT_EQ(vfs::openFiles[0].inUse, 0);
    }
}

TEST_F(VfsTest, NamesAreTakenWithinTheir32Bytes)
{
    const std::string name32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    BoxImageParams p;
    p.recordings = {Rec(name32, 1, 0)};  // stored without a NUL
    BuildAndMount(p);
    // A read open compares at most 32 bytes.
    VfsFile *f = nullptr;
    int r = -1;
    const std::string out = Captured([&] { r = VFS_open(&f, name32.c_str(), VFS_OPEN_READ); });
    ASSERT_EQ(r, VFS_OK);
    EXPECT_NE(out.find("open file OK " + name32 + " Idx"), std::string::npos);
    // Only the first 32 bytes are compared, so the longer name matches the file already open and
    // returns its slot.
    EXPECT_EQ(OpenQuiet((name32 + "6789").c_str(), VFS_OPEN_READ, &r), f) << "the same 32 bytes: already open";
    EXPECT_EQ(r, VFS_ERR_ALREADY_OPEN);
    CloseQuiet(f, VFS_CLOSE_NOSTORE);

    // A create takes at most 31 characters.
    const std::string name31 = name32.substr(0, 31);
    VfsFile *g = OpenQuiet(name31.c_str(), VFS_OPEN_CREATE, &r);
    ASSERT_EQ(r, VFS_OK);
    EXPECT_STREQ(g->entry.name, name31.c_str());
    CloseQuiet(g, VFS_CLOSE_NOSTORE);
    disk.ClearLog();
    // A name that is too long is refused before any write.
    EXPECT_EQ(OpenQuiet((name32 + "X").c_str(), VFS_OPEN_CREATE, &r), nullptr);
    EXPECT_EQ(r, VFS_ERR_INVALID);
    EXPECT_TRUE(disk.writes.empty());
}

TEST_F(VfsTest, CloseModes)
{
    BuildAndMount(Fragmented());
    VfsFile *f = OpenQuiet("Movie", VFS_OPEN_READ);
    ASSERT_NE(f, nullptr);
    disk.ClearLog();
    int r = -1;
    std::string out = Captured([&] { r = VFS_close(f, VFS_CLOSE_NOSTORE); });
    EXPECT_EQ(r, VFS_OK);
    EXPECT_TRUE(out.starts_with("\n Close file without store\n free -> 0x")) << out;
    EXPECT_TRUE(disk.writes.empty());
    EXPECT_EQ(f->inUse, 0);
    EXPECT_EQ(f->clusterBitmap, nullptr);
    EXPECT_EQ(f->dirIndex, 4) << "the entry copy and index stay";

    disk.ClearLog();
    // Closing a slot that is already free returns NONAME_NOSPACE and prints nothing, and so does
    // closing a null file.
    out = Captured([&] { r = VFS_close(f, VFS_CLOSE_NOSTORE); });
    EXPECT_EQ(r, VFS_ERR_NONAME_NOSPACE);
    EXPECT_EQ(out, "");
    EXPECT_EQ(VFS_close(nullptr, VFS_CLOSE_STORE), VFS_ERR_NONAME_NOSPACE);
    // No lock is left held after these closes.
    EXPECT_EQ(disk.locks, 0);
}

TEST_F(VfsTest, StoreWritesHeadBitmapAndFreeBitmap)
{
    BuildAndMount(BoxImageParams{});
    VfsFile *f = OpenQuiet("Stored", VFS_OPEN_CREATE);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> data(20000, 0x3C);
    int status = -1;
    // 20000 bytes span two 16384-byte clusters and leave 20000 - 16384 = 3616 bytes in the last
    // one, which is checked as ls below.
    ASSERT_EQ(WriteQuiet(&f, data.data(), 20000, &status), 20000);
    // The duration is changed in memory only; the store must carry it into the on-disk entry.
    f->entry.duration = 1234;
    disk.ClearLog();
    int r = -1;
    const std::string out = Captured([&] { r = VFS_close(f, VFS_CLOSE_STORE); });
    EXPECT_EQ(r, VFS_OK);
    // A store reads the directory sector afresh, then writes three sectors in order: the directory
    // sector, the file's bitmap (index 0, at RootEntSect + SectorsPerCluster) and the free bitmap.
    ASSERT_EQ(disk.writes.size(), 3u);
    EXPECT_EQ(disk.reads.size(), 1u);
    EXPECT_EQ(disk.reads[0].offset, uint64_t{Info().RootEntSect} * 512) << "the directory sector is read afresh";
    EXPECT_EQ(disk.writes[0].offset, uint64_t{Info().RootEntSect} * 512);
    EXPECT_EQ(disk.writes[1].offset, uint64_t{Info().RootEntSect + Info().SectorsPerCluster} * 512);
    EXPECT_EQ(disk.writes[2].offset, uint64_t{Info().FreeBitmapLba} * 512);
    EXPECT_TRUE(out.starts_with("\n Close file\nFlush File_Head\n Head_LBA ")) << out;
    EXPECT_NE(out.find("\nFlush FreeBitmap\n free -> 0x"), std::string::npos);
    const auto e = ReadDirEntry(Io(), {layout.infoLba, layout.info}, 0);
    EXPECT_EQ(e->cs, 2u);
    EXPECT_EQ(e->ls, 20000u - 16384u);
    EXPECT_EQ(e->duration, 1234u);
    // Check() returning empty means the volume check finds nothing wrong.
    EXPECT_TRUE(Check().empty());
}

TEST_F(VfsTest, DeleteFreesEntryBitmapAndClusters)
{
    BoxImageParams p;
    p.recordings = {Rec("Keep", 1, 0), Rec("Gone", 2, 1)};
    BuildAndMount(p);
    const BoxVolumeView v{layout.infoLba, layout.info};
    const auto gone = ReadDirEntry(Io(), v, 1);
    // The file's clusters are read from disk before the delete so they can be checked as freed
    // afterwards.
    const std::vector<uint32_t> clusters = ReadFileClusters(Io(), v, *gone);
    VfsFile *f = OpenQuiet("Gone", VFS_OPEN_READ);
    ASSERT_NE(f, nullptr);
    // Setting freeHint to VFS_NONE makes its lowering by the release visible.
    vfs::freeHint = VFS_NONE;
    int r = -1;
    const std::string out = Captured([&] { r = VFS_close(f, VFS_CLOSE_DELETE); });
    EXPECT_EQ(r, VFS_OK);
    EXPECT_TRUE(out.starts_with("\n Close file\nDelete File_Head\nFlush FreeBitmap")) << out;
    EXPECT_EQ(ReadDirEntry(Io(), v, 1)->state, kDirStateFree);
    EXPECT_EQ(ReadDirEntry(Io(), v, 0)->state, kDirStateUsed);
    // The file's bitmap is cleared in full on disk.
    for (uint32_t i = 0; i < Info().BitmapbyteSize; ++i)
        ASSERT_EQ(disk.Sector(gone->bmapLba)[i], 0);
    const std::vector<uint8_t> freeMap = ReadFreeBitmap(Io(), v);
    for (uint32_t c : clusters)
        EXPECT_FALSE(BitmapTest(freeMap.data(), c)) << c;
    EXPECT_EQ(vfs::freeHint, clusters.front());
    EXPECT_TRUE(Check().empty());

    // The next create takes the freed entry.
    VfsFile *g = OpenQuiet("Next", VFS_OPEN_CREATE);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->dirIndex, 1);
}

TEST_F(VfsTest, GetFileInfoByIndex)
{
    BoxImageParams p;
    p.recordings = {Rec("First", 1, 0), Rec("Last", 0, 15)};
    BuildAndMount(p);
    VfsFile rec{};
    EXPECT_EQ(VFS_GetFileInfo(15, &rec), VFS_OK);
    EXPECT_STREQ(rec.entry.name, "Last");
    // 15 = 8 * 1 + 7, so index 15 is in the second directory sector at slot 7.
    EXPECT_EQ(rec.dirSectorLba, Info().RootEntSect + 1);
    EXPECT_EQ(rec.dirSlot, 7);
    EXPECT_EQ(rec.bitmapBytes, Info().BitmapbyteSize);
    EXPECT_EQ(VFS_GetFileInfo(3, &rec), VFS_OK);
    EXPECT_EQ(rec.entry.state, kDirStateFree);
    const int locks = disk.locks;
    // An index out of range is refused before the lock is taken.
    EXPECT_EQ(VFS_GetFileInfo(16, &rec), VFS_ERR_NOMORE);
    EXPECT_EQ(disk.locks, locks) << "no lock for an index out of range";

    disk.ClearLog();
    // Setting cachedLba to 0 drops the cached directory sector; the 16 indexes then cost two
    // reads, because each sector is reused for its eight entries.
    vfs::cachedLba = 0;
    for (uint16_t i = 0; i < 16; ++i)
        EXPECT_EQ(VFS_GetFileInfo(i, &rec), VFS_OK);
    EXPECT_EQ(disk.reads.size(), 2u) << "each directory sector read once";
}

TEST_F(VfsTest, OpenRefusedWhenDirectoryOrBitmapUnreadable)
{
    struct Case {
        const char *what;
        int mode;
        bool bitmap;  // fail the cluster bitmap instead of the directory
    };
    for (const Case &c : {Case{"read, directory", VFS_OPEN_READ, false}, Case{"read, bitmap", VFS_OPEN_READ, true},
                          Case{"create, directory", VFS_OPEN_CREATE, false}}) {
        SCOPED_TRACE(c.what);
        BuildAndMount(Fragmented());
        const auto e = ReadDirEntry(Io(), {layout.infoLba, layout.info}, 4);
        const uint64_t at = uint64_t{c.bitmap ? e->bmapLba : Info().RootEntSect} * 512;
        // Only the read at that exact byte offset fails.
        disk.failRead = [at](uint64_t off, uint32_t) { return off == at; };
        VfsFile *f = nullptr;
        int r = -1;
        Captured([&] { r = VFS_open(&f, c.mode == VFS_OPEN_READ ? "Movie" : "Fresh", c.mode); });
        EXPECT_EQ(r, VFS_ERR_DISK);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(vfs::openFiles[0].inUse, 0);
        EXPECT_EQ(vfs::openFiles[0].clusterBitmap, nullptr);
        EXPECT_TRUE(disk.writes.empty());
        if (!c.bitmap) {
            EXPECT_EQ(vfs::cachedLba, 0u) << "the failed directory sector is not taken";
        }
    }
}

TEST_F(VfsTest, FailedDirectoryReadStoresAndDeletesNothing)
{
    for (const int mode : {VFS_CLOSE_STORE, VFS_CLOSE_DELETE}) {
        BuildAndMount(Fragmented());
        VfsFile *f = OpenQuiet("Movie", VFS_OPEN_READ);
        ASSERT_NE(f, nullptr);
        // Snapshot of the whole image, compared after a failed delete.
        const std::vector<uint8_t> before = disk.image;
        const uint64_t dir = uint64_t{Info().RootEntSect} * 512;
        disk.failRead = [dir](uint64_t off, uint32_t) { return off == dir; };
        disk.ClearLog();
        // A close whose directory read fails returns VFS_ERR_DISK but still releases the slot.
        EXPECT_EQ(CloseQuiet(f, mode), VFS_ERR_DISK);
        EXPECT_EQ(f->inUse, 0) << "the slot is released";
        if (mode == VFS_CLOSE_DELETE) {
            EXPECT_TRUE(disk.image == before) << "a delete that cannot read its entry frees nothing";
        } else {
            EXPECT_EQ(disk.WritesOf(Info().RootEntSect), 0u) << "no stale sector written over the directory";
        }
        // The fault is cleared so the next pass's build and mount read normally.
        disk.failRead = nullptr;
    }
}
