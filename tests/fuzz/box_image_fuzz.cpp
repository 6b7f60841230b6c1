// Fuzz target: the input becomes the first bytes of a box disk in memory
// (zeros behind it). The boot code area of the partition table, which nothing
// reads, chooses the lengths of the reads and appends and a seek distance. The box file system mounts it, lists the directory, takes
// every entry's file info, opens each used entry and reads it block by block,
// reads its guide sector and walks its marks, then creates, appends and stores
// a small recording and deletes it again. The volume checker runs where the
// mount succeeded.
//
// Oracle: on a volume that the checker finds clean and whose records lie
// apart and inside the disk, the store and the delete keep it clean, leave
// every recording's content as it was, and the stored recording reads back
// as written. With the volume guards in place the last two also hold where
// the only fault is a free bitmap that shows a recording's clusters free.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "box_image/box_image.h"
#include "tests/fuzz/box_image_fuzz.h"
#include "tests/support/mem_disk.h"
#include "vfs/vfs.h"
#include "vfs/vfs_state.h"

namespace {

constexpr size_t kDiskBytes = size_t{4} << 20;  // the disk behind the input
constexpr uint64_t kDiskSectors = kDiskBytes / kSectorSize;
constexpr uint16_t kMaxListed = 1000;  // directory indexes a listing looks at
constexpr size_t kMaxFilesRead = 8;
constexpr uint32_t kMaxBlocksRead = 16;
constexpr uint32_t kUploadSeed = 0x5EED;
constexpr char kUploadName[] = "fuzz upload";
constexpr char kGuideText[] = "fuzz guide";

FuzzOutcome g_outcome{};

// Choices taken from the partition table's boot code area (bytes that the box
// file system never reads); all zero gives whole blocks and the default seeks.
struct Choices {
    uint32_t readLength = kRecordBlockSize;   // bytes per read
    uint32_t writeLength = kRecordBlockSize;  // bytes per append (a block goes in such pieces)
    int32_t seekBack = -static_cast<int32_t>(kRecordBlockSize);
    int32_t seekForth = static_cast<int32_t>(kSectorSize + 1);
    uint32_t uploadBlocks = 2;
};

constexpr uint32_t kChoiceReadLength = 0;   // WORD: 0 = a whole block
constexpr uint32_t kChoiceWriteLength = 2;  // WORD: 0 = a whole block
constexpr uint32_t kChoiceSeekBack = 4;     // DWORD, signed: 0 = back by a block
constexpr uint32_t kChoiceSeekForth = 8;    // DWORD, signed: 0 = on by a sector and a byte
constexpr uint32_t kChoiceBlocks = 12;      // BYTE: 0 = two blocks, else 1 to 4
constexpr uint32_t kMaxCalls = 2000;        // reads or appends per file

Choices TakeChoices(const uint8_t *data, size_t size)
{
    Choices c;
    uint8_t area[16] = {};
    std::memcpy(area, data, std::min(size, sizeof area));
    if (const uint16_t n = LoadLe16(area + kChoiceReadLength))
        c.readLength = n;
    if (const uint16_t n = LoadLe16(area + kChoiceWriteLength))
        c.writeLength = n;
    if (const uint32_t d = LoadLe32(area + kChoiceSeekBack))
        c.seekBack = static_cast<int32_t>(d);
    if (const uint32_t d = LoadLe32(area + kChoiceSeekForth))
        c.seekForth = static_cast<int32_t>(d);
    if (area[kChoiceBlocks] != 0)
        c.uploadBlocks = 1 + area[kChoiceBlocks] % 4;
    return c;
}

Choices g_choices;

// The disk and its binding live across inputs; only what the last input
// wrote or brought is zeroed again.
struct Disk {
    MemDisk mem{kDiskBytes};
    BoxDisk box{};
    MountState state{};
    size_t lastInputBytes = 0;

    void Load(const uint8_t *data, size_t size)
    {
        for (const MemDiskTransfer &w : mem.writes) {
            if (w.offset < kDiskBytes)
                std::memset(mem.image.data() + w.offset, 0, std::min<uint64_t>(w.length, kDiskBytes - w.offset));
        }
        std::memset(mem.image.data(), 0, lastInputBytes);
        lastInputBytes = std::min(size, kDiskBytes);
        std::memcpy(mem.image.data(), data, lastInputBytes);
        mem.ClearLog();
        box = mem.Attach();
        state = {0, &box};
    }
};

Disk &TheDisk()
{
    static Disk *disk = new Disk;  // never destroyed: the box file system keeps a pointer to it
    return *disk;
}

[[noreturn]] void Fault(const std::string &what)
{
    std::fprintf(stderr, "\nbox fuzz oracle: %s\n", what.c_str());
    std::abort();
}

void CloseSlots()
{
    for (VfsFile &slot : vfs::openFiles)
        if (slot.inUse)
            (void)VFS_close(&slot, VFS_CLOSE_NOSTORE);
}

// ------------------------------------------------------------- trust

struct Area {
    uint64_t first;
    uint64_t count;
};

bool Apart(const Area &a, const Area &b)
{
    return a.count == 0 || b.count == 0 || a.first + a.count <= b.first || b.first + b.count <= a.first;
}

// Set once the box file system keeps a create and a store off every sector
// that another record of the volume holds (an entry's cluster bitmap at
// another entry's place or in a data cluster), and the volume checker looks
// past an end entry: the oracle then applies to such volumes too.
constexpr bool kVolumeGuardsInPlace = true;

// Every directory entry is free or used (the checker stops at an end entry
// and passes over corrupt states, so that it would not see the entries behind
// them, which the listing shows all the same), and every used entry's
// cluster bitmap lies at its own index's place in the bitmap area.
bool PlainDirectory(const ImageIo &io, const BoxVolumeView &view)
{
    const VfsInfoSector &v = view.info;
    for (uint32_t i = 0; i < v.RootEntrys; ++i) {
        const std::optional<VfsDirEntry> e = ReadDirEntry(io, view, i);
        if (!e || (e->state != kDirStateFree && e->state != kDirStateUsed))
            return false;
        const uint64_t ownPlace =
            static_cast<uint64_t>(v.RootEntSect) + v.SectorsPerCluster + static_cast<uint64_t>(i) * v.BitmapSectors;
        if (e->state == kDirStateUsed && e->bmapLba != ownPlace)
            return false;
    }
    return true;
}

// The volume's records (partition table, info sector, directory and guide
// sectors, file-bitmap area, free bitmap, the mark lists of directory
// indexes) lie apart from each other and inside the disk, and its directory
// is plain.
bool RecordsApart(const ImageIo &io)
{
    const std::optional<BoxVolumeView> view = ReadBoxVolume(io);
    if (!view)
        return false;
    const VfsInfoSector &v = view->info;
    if (v.SectorsPerCluster == 0 || v.MarksPerFile % kMarksPerSector != 0)
        return false;
    if (!kVolumeGuardsInPlace && !PlainDirectory(io, *view))
        return false;
    const uint64_t dirSectors = (static_cast<uint64_t>(v.RootEntrys) * kDirEntrySize + kSectorSize - 1) / kSectorSize;
    std::vector<Area> areas = {
        {0, 1},
        {view->infoLba, 1},
        {v.RootEntSect, dirSectors + v.RootEntrys},
        {static_cast<uint64_t>(v.RootEntSect) + v.SectorsPerCluster,
         static_cast<uint64_t>(v.RootEntrys) * v.BitmapSectors},
        {v.FreeBitmapLba, v.BitmapSectors},
    };
    if (v.LBA != 0 && v.RootEntrys != 0) {
        const uint64_t lists = std::min<uint64_t>({v.MarkFiles, v.RootEntrys - 1u, UINT16_MAX}) + 1;
        areas.push_back({v.LBA, lists * (v.MarksPerFile / kMarksPerSector)});
    }
    for (size_t i = 0; i < areas.size(); ++i) {
        if (areas[i].first + areas[i].count > kDiskSectors)
            return false;
        for (size_t j = i + 1; j < areas.size(); ++j)
            if (!Apart(areas[i], areas[j]))
                return false;
    }
    return true;
}

// A recording's content as its length and a hash of its bytes.
struct Digest {
    uint64_t length = 0;
    uint64_t hash = 0;
    bool readable = true;
    bool operator==(const Digest &) const = default;
};

// Digest of every used entry's content, by directory index.
std::map<uint32_t, Digest> Contents(const ImageIo &io)
{
    std::map<uint32_t, Digest> contents;
    const std::optional<BoxVolumeView> view = ReadBoxVolume(io);
    if (!view)
        return contents;
    for (uint32_t i = 0; i < view->info.RootEntrys && i < kMaxListed; ++i) {
        const std::optional<VfsDirEntry> e = ReadDirEntry(io, *view, i);
        if (!e || e->state != kDirStateUsed)
            continue;
        Digest d;
        d.readable = VisitFileContent(io, *view, *e, [&d](uint64_t, const uint8_t *data, uint32_t length) {
            const std::string_view bytes(reinterpret_cast<const char *>(data), length);
            d.hash = d.hash * 0x100000001b3ull ^ std::hash<std::string_view>{}(bytes);
            d.length += length;
            return true;
        });
        contents[i] = d;
    }
    return contents;
}

// The checker's only findings are file clusters that the free bitmap shows free.
bool OnlyShownFree(const std::vector<std::string> &lines)
{
    for (const std::string &line : lines)
        if (line.find("is marked free") == std::string::npos)
            return false;
    return true;
}

void ExpectClean(const ImageIo &io, const char *when)
{
    const std::vector<std::string> lines = CheckBoxVolume(io);
    if (!lines.empty())
        Fault(std::string("volume not clean ") + when + ": " + lines.front());
}

void ExpectUnchanged(const std::map<uint32_t, Digest> &before, const ImageIo &io, const char *when)
{
    const std::map<uint32_t, Digest> after = Contents(io);
    for (const auto &[index, digest] : before) {
        const auto it = after.find(index);
        if (it == after.end() || !(it->second == digest))
            Fault("recording at index " + std::to_string(index) + " changed " + when);
    }
}

// ------------------------------------------------------------- reading

std::vector<std::string> ListUsedNames()
{
    std::vector<std::string> names;
    for (uint16_t i = 0; i < kMaxListed; ++i) {
        VfsFile record{};
        const int r = VFS_GetFileInfo(i, &record);
        if (r == VFS_ERR_NOMORE)
            break;
        if (r == VFS_OK && record.entry.state == kDirStateUsed && names.size() < kMaxFilesRead)
            names.emplace_back(record.entry.name, DirNameLength(record.entry));
    }
    return names;
}

void ReadRecording(const std::string &name, std::vector<uint8_t> &block)
{
    VfsFile *f = nullptr;
    const int opened = VFS_open(&f, name.c_str(), VFS_OPEN_READ);
    if (opened != VFS_OK && opened != VFS_ERR_ALREADY_OPEN)
        return;
    uint8_t guide[kGuideSectorSize];
    (void)VFS_GetEventInfo(f->dirIndex, guide);
    const int32_t length = static_cast<int32_t>(g_choices.readLength);
    uint64_t total = 0;
    for (uint32_t call = 0; call < kMaxCalls && total < uint64_t{kMaxBlocksRead} * kRecordBlockSize; ++call) {
        int status = 0;
        const int32_t got = VFS_read(&f, block.data(), length, &status);
        total += static_cast<uint64_t>(std::max(got, 0));
        if (got != length)
            break;
    }
    // Back and forth, then a short read from wherever that left the position.
    (void)VFS_seek(f, g_choices.seekBack, 1);
    (void)VFS_seek(f, g_choices.seekForth, 1);
    int status = 0;
    (void)VFS_read(&f, block.data(), static_cast<int32_t>(kSectorSize), &status);
    // A mark walks the list; record info reads the trailer at the file's end.
    MarkEntry mark{};
    mark.InfoNbr = 1;
    mark.endCluster = f->lastCluster;
    (void)VFS_SetMarkInfo(f->dirIndex, &mark);
    (void)VFS_SetRecordInfo(&mark, 0);
    if (opened == VFS_OK)
        (void)VFS_close(f, VFS_CLOSE_NOSTORE);
}

// ------------------------------------------------------------- writing

void MakeBlock(uint32_t n, std::vector<uint8_t> &block)
{
    BoxRecording desc;
    desc.seed = kUploadSeed;
    std::fill(block.begin(), block.end(), 0);
    DefaultBlockFill(desc, n, block.data());
    SetBlockMarkIndex(block.data(), 0);
    SetBlockMarkFlag(block.data(), n == 1 ? 1 : 0);
}

MarkEntry Mark(uint32_t type, const char *name)
{
    MarkEntry m{};
    m.type = type;
    std::strncpy(m.name, name, kMarkNameSize - 1);
    return m;
}

struct Upload {
    bool created = false;
    bool allWritten = true;  // every block appended with status 0
    bool stored = false;
    uint32_t blocks = 0;      // whole blocks appended
    bool lastMarked = false;  // the last block's trailer took the End mark
};

// The upload's sequence: create, Start mark, guide, blocks, End mark, record
// info, store.
Upload CreateAppendStore(std::vector<uint8_t> &block)
{
    Upload up;
    VfsFile *f = nullptr;
    if (VFS_open(&f, kUploadName, VFS_OPEN_CREATE) != VFS_OK)
        return up;
    up.created = true;
    const uint16_t index = f->dirIndex;
    MarkEntry start = Mark(kMarkTypeStart, "Start");
    (void)VFS_SetMarkInfo(index, &start);
    uint8_t guide[kGuideSectorSize] = {};
    std::memcpy(guide, kGuideText, sizeof kGuideText);
    VFS_PutEventInfo(index, guide);
    MarkEntry end = Mark(kMarkTypeEnd, "End");
    for (uint32_t n = 1; n <= g_choices.uploadBlocks && up.allWritten; ++n) {
        MakeBlock(n, block);
        const uint32_t piece = std::max(g_choices.writeLength, (kRecordBlockSize + kMaxCalls - 1) / kMaxCalls);
        for (uint32_t at = 0; at < kRecordBlockSize && up.allWritten;) {
            const uint32_t length = std::min(piece, kRecordBlockSize - at);
            int status = 0;
            (void)VFS_write(&f, block.data() + at, length, &status);
            up.allWritten = status == VFS_OK;
            at += length;
        }
        if (!up.allWritten)
            break;
        up.blocks = n;
        end.InfoNbr = n;
        end.time = BlockRecHdTime(block.data());
        end.endCluster = f->writeCluster;
        end.endOffset = f->writeSector * kSectorSize;
    }
    end.index = 1;
    (void)VFS_PutMark(index, 1, &end);
    up.lastMarked = VFS_SetRecordInfo(&end, 1) == VFS_OK;
    f->entry.duration = end.time;
    up.stored = VFS_close(f, VFS_CLOSE_STORE) == VFS_OK;
    return up;
}

// Reads the stored recording back through the box file system: its blocks
// as written, the last one with the End mark's record info, then its end.
bool ReadsBackAsWritten(const Upload &up, std::vector<uint8_t> &block, std::vector<uint8_t> &expected)
{
    VfsFile *f = nullptr;
    if (VFS_open(&f, kUploadName, VFS_OPEN_READ) != VFS_OK)
        return false;
    bool same = true;
    for (uint32_t n = 1; n <= up.blocks + 1 && same; ++n) {  // whole blocks, then the end
        int status = 0;
        const int32_t got = VFS_read(&f, block.data(), static_cast<int32_t>(kRecordBlockSize), &status);
        if (n > up.blocks) {
            same = got == 0;
            break;
        }
        MakeBlock(n, expected);
        if (n == up.blocks && up.lastMarked) {
            SetBlockMarkIndex(expected.data(), 1);
            SetBlockMarkFlag(expected.data(), 1);
        }
        same = got == static_cast<int32_t>(kRecordBlockSize) && block == expected;
    }
    (void)VFS_close(f, VFS_CLOSE_NOSTORE);
    return same;
}

void DeleteUpload()
{
    VfsFile *f = nullptr;
    if (VFS_open(&f, kUploadName, VFS_OPEN_READ) == VFS_OK)
        (void)VFS_close(f, VFS_CLOSE_DELETE);
}

}  // namespace

const FuzzOutcome &LastFuzzOutcome() { return g_outcome; }

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The box file system's diagnostics would cost more than its work.
    if (std::getenv("BOX_FUZZ_VERBOSE") == nullptr && std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_outcome = {};
    g_choices = TakeChoices(data, size);
    Disk &disk = TheDisk();
    disk.Load(data, size);
    ImageIo io = MemoryIo(disk.mem.image);
    static std::vector<uint8_t> block(kRecordBlockSize);
    static std::vector<uint8_t> expected(kRecordBlockSize);

    VFS_init(&disk.state);
    g_outcome.mounted = VFS_mount() == VFS_OK;
    for (const std::string &name : ListUsedNames())
        ReadRecording(name, block);
    CloseSlots();
    if (!g_outcome.mounted) {
        // Everything but the mount is refused on a volume that did not mount.
        CreateAppendStore(block);
        CloseSlots();
        return 0;
    }

    const std::vector<std::string> problems = CheckBoxVolume(io);
    const bool apart = RecordsApart(io);
    g_outcome.trusted = apart && problems.empty();
    const bool claimsTrusted = g_outcome.trusted || (kVolumeGuardsInPlace && apart && OnlyShownFree(problems));
    if (std::getenv("BOX_FUZZ_EXPLAIN") != nullptr)
        for (const std::string &line : problems)
            std::fprintf(stderr, "checker: %s\n", line.c_str());
    const std::map<uint32_t, Digest> before = claimsTrusted ? Contents(io) : std::map<uint32_t, Digest>{};

    const Upload up = CreateAppendStore(block);
    CloseSlots();
    g_outcome.stored = up.stored;
    if (g_outcome.trusted)
        ExpectClean(io, "after the store");
    if (claimsTrusted) {
        ExpectUnchanged(before, io, "by the store");
        if (up.created && up.allWritten && up.stored && !ReadsBackAsWritten(up, block, expected))
            Fault("the stored recording does not read back as written");
    }
    // Only what this run created is deleted: a recording of the same name
    // that the volume already held is the user's.
    if (up.created)
        DeleteUpload();
    CloseSlots();
    if (g_outcome.trusted)
        ExpectClean(io, "after the delete");
    if (claimsTrusted)
        ExpectUnchanged(before, io, "by the delete");
    if (!g_outcome.trusted)
        CheckBoxVolume(io);
    return 0;
}
