/*
 * Builds small box-format disk images in memory and drives the real file system and transfer code
 * over them, so that tests can cut writes and then judge what is left. Reset restores a pristine
 * image and remounts, and clears the write log so that it holds only the writes of the next
 * upload. Upload and Download go through the transfer functions. View, AllRecordings,
 * CheckUploaded and AreaOf read the image bytes directly, independently of the mount.
 * CheckAfterFault remounts after a fault, runs a following store, deletes leftovers and stores
 * again, and collects findings. The global open-file slots and transferHandle are shared with the
 * file system, so Remount and CloseOpenSlots must reset them between runs.
 */
#include "tests/faults/fault_bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <QFile>

#include "transfer/list_view_item.h"
#include "transfer/transfer.h"
#include "vfs/vfs_state.h"

namespace {

// Blocks of the earlier recording; its End mark's InfoNbr repeats this count.
constexpr uint32_t kEarlierBlocks = 2;
constexpr uint32_t kPcSeedBase = 0x1000;

// The recording stored before any fault, with a Start mark in slot 0 and an End mark in slot 1 at
// index 1. This is the same mark shape CheckUploaded demands of an upload.
BoxRecording Earlier()
{
    BoxRecording r;
    r.name = kEarlierName;
    r.blocks = kEarlierBlocks;
    r.seed = 4711;
    r.guide = "Bestand\nrecorded before the fault";
    r.marks.resize(2);
    r.marks[0].type = kMarkTypeStart;
    std::strcpy(r.marks[0].name, "Start");
    r.marks[1].index = 1;
    r.marks[1].type = kMarkTypeEnd;
    std::strcpy(r.marks[1].name, "End");
    r.marks[1].InfoNbr = kEarlierBlocks;
    return r;
}

// The masked hash is below 0x10000, so every seed lies in [0x1000, 0x10FFF]. Within one run, the
// same PC name always gives the same seed, so PcBlock can rebuild the expected blocks later.
uint32_t Seed(const std::string &pcName)
{
    return kPcSeedBase + static_cast<uint32_t>(std::hash<std::string>{}(pcName)&0xFFFF);
}

}  // namespace

// Three layouts: 32-, 42- and 512-sector clusters. Only the middle one has a free entry before the
// earlier recording and forced-used clusters.
std::vector<BenchLayout> BenchLayouts()
{
    std::vector<BenchLayout> layouts;

    BoxImageParams small;
    small.partitionStartLba = 63;
    small.SectorsPerCluster = 32;
    small.RootEntrys = 16;
    small.clusters = 100;
    small.recordings = {Earlier()};
    layouts.push_back({"16 KiB clusters", small});

    BoxImageParams edge;
    edge.partitionStartLba = 2048;
    edge.SectorsPerCluster = 42;  // 294 / 42: every block ends at a cluster's end
    edge.RootEntrys = 16;
    edge.clusters = 150;
    BoxRecording earlier = Earlier();
    earlier.dirIndex = 1;  // index 0 is free: the upload takes it
    edge.recordings = {earlier};
    AddDeletedRecordingMarks(edge, 0);
    // Forces clusters 40, 43, …, 148 used, 37 in all, so allocation has to skip over them.
    for (uint32_t c = 40; c < edge.clusters; c += 3)
        edge.forceUsed.push_back(c);  // free clusters scattered between used ones
    layouts.push_back({"21 KiB clusters, scattered free clusters, stale bitmap and marks at the free entry", edge});

    BoxImageParams big;
    big.partitionStartLba = 63;
    big.SectorsPerCluster = 512;
    big.RootEntrys = 32;
    big.BitmapSectors = 2;
    big.clusters = 14;
    big.recordings = {Earlier()};
    layouts.push_back({"256 KiB clusters, two-sector bitmaps", big});
    return layouts;
}

// Compares the directory entry and the marks as raw bytes. The empty check keeps memcmp away from
// the null data pointer an empty vector may have.
bool RecordingView::operator==(const RecordingView &o) const
{
    return dirIndex == o.dirIndex && std::memcmp(&entry, &o.entry, sizeof entry) == 0 && content == o.content &&
        marks.size() == o.marks.size() &&
        (marks.empty() || std::memcmp(marks.data(), o.marks.data(), marks.size() * sizeof(MarkEntry)) == 0) &&
        guide == o.guide;
}

// The switch has no default, so a value outside the enum falls through to "?".
const char *FaultName(MemDisk::Fault kind)
{
    switch (kind) {
    case MemDisk::Fault::Read:
        return "read";
    case MemDisk::Fault::Write:
        return "write";
    case MemDisk::Fault::Lock:
        return "lock";
    case MemDisk::Fault::PowerCut:
        return "power cut";
    }
    return "?";
}

// ---------------------------------------------------------------- FaultBench

FaultBench::FaultBench(const BenchLayout &layout)
{
    // Built once here; each Reset copies this image, so a run never sees the writes of another.
    pristine_ = BuildBoxImage(layout.params, &layout_);
    // Only the layout whose label says "stale bitmap" gets this. The first cluster bitmap, at
    // RootEntSect plus one cluster's sectors as AreaOf places it, receives the clusters of
    // recordings[0]. Its dirIndex must be set, as the edge layout sets it to 1.
    if (std::string(layout.label).find("stale bitmap") != std::string::npos) {
        // The free entry's cluster bitmap still holds the bits of the
        // recording's clusters, as a delete that left it would.
        const VfsInfoSector &info = layout_.info;
        uint8_t *stale = pristine_.data() + LbaToOffset(info.RootEntSect + info.SectorsPerCluster);
        for (uint32_t c : layout_.fileClusters.at(*layout.params.recordings[0].dirIndex))
            BitmapSet(stale, c);
    }
}

FaultBench::~FaultBench() { CloseOpenSlots(); }

// Faults are cleared before the mount so that the mount's own writes are never dropped. The log is
// cleared after it, so disk.writes then counts only the writes of the next upload.
void FaultBench::Reset()
{
    disk.ClearFaults();
    disk.image = pristine_;
    if (!Remount())
        throw std::runtime_error("the pristine image does not mount");
    disk.ClearLog();
}

// Slots are freed and zeroed without VFS_close, because after a power cut their state no longer
// matches the image. state_ points at the member box_, which therefore outlives the mount.
bool FaultBench::Remount()
{
    for (VfsFile &slot : vfs::openFiles) {
        std::free(slot.clusterBitmap);
        slot = VfsFile{};
    }
    transferHandle = nullptr;
    box_ = disk.Attach();
    state_ = {0, &box_};
    QuietStdout quiet;
    VFS_init(&state_);
    return VFS_mount() == VFS_OK;
}

// Closes without storing, so a slot left open by a faulted or cancelled transfer writes nothing
// more.
void FaultBench::CloseOpenSlots()
{
    QuietStdout quiet;
    for (VfsFile &slot : vfs::openFiles)
        if (slot.inUse)
            (void)VFS_close(&slot, VFS_CLOSE_NOSTORE);
}

// The same PC name and block number always give the same bytes, which lets CheckUploaded rebuild
// each block it expects.
std::vector<uint8_t> FaultBench::PcBlock(const std::string &pcName, uint32_t n)
{
    BoxRecording desc;
    desc.seed = Seed(pcName);
    desc.secondsPerBlock = 3;
    std::vector<uint8_t> block(kRecordBlockSize);
    DefaultBlockFill(desc, n, block.data());
    // Mark bytes as a download from a box might carry them: the upload resets them.
    SetBlockMarkIndex(block.data(), 0x5A5A);
    SetBlockMarkFlag(block.data(), 0x77);
    return block;
}

// The file is cached by name and block count in dir_ and reused across Resets. It holds the head,
// with the guide from GuideText, followed by blocks 1 to n.
std::string FaultBench::RecPath(const std::string &pcName, uint32_t blocks)
{
    const std::string path = dir_.Path(pcName + "-" + std::to_string(blocks) + ".rec");
    if (std::filesystem::exists(path))
        return path;
    std::vector<uint8_t> head(kKvFatHeadSize);
    std::vector<uint8_t> guide(kGuideSectorSize, 0);
    const std::string text = GuideText(pcName);
    // The rest of the guide stays zero, which ends the text; CheckUploaded compares that
    // terminator too.
    std::memcpy(guide.data(), text.data(), text.size());
    BuildKvFatHead(head.data(), guide.data());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(head.data()), static_cast<std::streamsize>(head.size()));
    for (uint32_t n = 1; n <= blocks; ++n) {
        const std::vector<uint8_t> block = PcBlock(pcName, n);
        out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    return path;
}

// Returns early with succeeded false when the create fails. Otherwise it writes blocks until
// WriteRecordBlock returns nullptr. With cancelAfter 2, the third call passes nullptr instead of
// the file. Success means the status ended as kTransferEnd.
TransferOutcome FaultBench::Upload(const std::string &name, uint32_t blocks, std::optional<uint32_t> cancelAfter)
{
    TransferOutcome out;
    QFile file(QString::fromStdString(RecPath(name, blocks)));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot open the .rec file");
    std::vector<char> head(kKvFatHeadSize);
    file.read(head.data(), kKvFatHeadSize);

    QuietStdout quiet;
    out.status = CreateBoxRecording(name.c_str());
    if (out.status != 0)
        return out;
    // The name the box entry actually received, which the checks look up instead of the requested
    // name.
    out.boxName.assign(transferHandle->entry.name, DirNameLength(transferHandle->entry));
    PutRecordingEventInfo(head.data() + kKvFatGuideOffset);
    for (uint32_t steps = 0;; ++steps) {
        if (cancelAfter && steps == *cancelAfter) {
            WriteRecordBlock(nullptr, &out.status);
            out.succeeded = false;
            return out;
        }
        if (WriteRecordBlock(&file, &out.status) == nullptr)
            break;
    }
    out.succeeded = out.status == kTransferEnd;
    return out;
}

// Reads the entry at dirIndex, narrowed to 16 bits, opens it through the transfer layer and copies
// each block until ReadRecordBlock returns nullptr. The recording is closed only after a
// successful open.
TransferOutcome FaultBench::Download(uint32_t dirIndex, std::vector<std::vector<uint8_t>> *blocks,
                                     std::vector<uint8_t> *guide)
{
    TransferOutcome out;
    QuietStdout quiet;
    VfsFile record{};
    if (VFS_GetFileInfo(static_cast<uint16_t>(dirIndex), &record) != VFS_OK)
        return out;
    ListViewItem item(nullptr, nullptr, record.entry);
    double total = 0;
    guide->assign(kGuideSectorSize, 0);
    out.status = OpenBoxRecording(&item, &total, reinterpret_cast<char *>(guide->data()));
    if (out.status != VFS_OK)
        return out;
    for (;;) {
        const uint8_t *block = ReadRecordBlock(&out.status);
        if (block == nullptr)
            break;
        blocks->emplace_back(block, block + kRecordBlockSize);
    }
    CloseBoxRecording();
    out.succeeded = out.status == kTransferEnd;
    return out;
}

// Reads the raw image rather than going through the VFS. It gives nullopt when the volume header
// does not parse or no entry has the name.
std::optional<RecordingView> FaultBench::View(const std::string &name)
{
    const ImageIo io = MemoryIo(disk.image);
    const std::optional<BoxVolumeView> v = ReadBoxVolume(io);
    if (!v)
        return std::nullopt;
    const std::optional<uint32_t> index = FindDirIndex(io, *v, name);
    if (!index)
        return std::nullopt;
    RecordingView r;
    r.dirIndex = *index;
    r.entry = *ReadDirEntry(io, *v, *index);
    r.content = ReadFileContent(io, *v, r.entry);
    r.marks = ReadMarkList(io, *v, *index);
    r.guide = ReadGuideSector(io, *v, *index);
    return r;
}

// Only used entries count. When two entries share a name, only the one FindDirIndex returns is
// kept, because of the dirIndex check.
std::map<std::string, RecordingView> FaultBench::AllRecordings()
{
    std::map<std::string, RecordingView> all;
    const ImageIo io = MemoryIo(disk.image);
    const std::optional<BoxVolumeView> v = ReadBoxVolume(io);
    for (uint32_t i = 0; v && i < v->info.RootEntrys; ++i) {
        const std::optional<VfsDirEntry> e = ReadDirEntry(io, *v, i);
        if (!e || e->state != kDirStateUsed)
            continue;
        const std::string name(e->name, DirNameLength(*e));
        if (std::optional<RecordingView> r = View(name); r && r->dirIndex == i)
            all[name] = *r;
    }
    return all;
}

// Returns an empty string when everything matches, otherwise a description of the first mismatch
// found. The expected blocks get mark index 1 on the last block only and mark flag 1 on the first
// and last, so a one-block upload gets both.
std::string FaultBench::CheckUploaded(const std::string &boxName, const std::string &pcName, uint32_t blocks)
{
    const std::optional<RecordingView> r = View(boxName);
    if (!r)
        return "no entry named \"" + boxName + "\"";
    if (r->content.size() != static_cast<size_t>(blocks) * kRecordBlockSize)
        return "content of " + std::to_string(r->content.size()) + " bytes";
    uint32_t lastTime = 0;
    for (uint32_t n = 1; n <= blocks; ++n) {
        std::vector<uint8_t> expected = PcBlock(pcName, n);
        SetBlockMarkIndex(expected.data(), n == blocks ? 1 : 0);
        SetBlockMarkFlag(expected.data(), (n == 1 || n == blocks) ? 1 : 0);
        lastTime = BlockRecHdTime(expected.data());
        if (std::memcmp(r->content.data() + (n - 1) * kRecordBlockSize, expected.data(), kRecordBlockSize) != 0)
            return "block " + std::to_string(n) + " differs";
    }
    if (r->entry.duration != lastTime)
        return "duration " + std::to_string(r->entry.duration);
    if (r->marks.size() < 2 || r->marks[0].type != kMarkTypeStart || std::strcmp(r->marks[0].name, "Start") != 0)
        return "no Start mark in slot 0";
    const MarkEntry &end = r->marks[1];
    if (end.type != kMarkTypeEnd || end.index != 1 || end.InfoNbr != blocks || end.time != lastTime ||
        std::strcmp(end.name, "End") != 0)
        return "no End mark of block " + std::to_string(blocks) + " in slot 1";
    for (size_t slot = 2; slot < r->marks.size(); ++slot)
        if (r->marks[slot].type != kMarkTypeEmpty)
            return "a mark in slot " + std::to_string(slot) + " after the End mark";
    const std::string guide = GuideText(pcName);
    if (r->guide.size() != kGuideSectorSize || std::memcmp(r->guide.data(), guide.c_str(), guide.size() + 1) != 0)
        return "guide sector differs";
    return {};
}

// The order of tests matters: the directory, one guide sector per entry, cluster bitmaps, the free
// bitmap and the mark list all win over the final cluster catch-all. For example, with 32 sectors
// per cluster, RootEntSect + 70 outside those areas is cluster 2.
std::string FaultBench::AreaOf(uint64_t lba) const
{
    const VfsInfoSector &v = layout_.info;
    const uint64_t dirSectors = (static_cast<uint64_t>(v.RootEntrys) * kDirEntrySize + kSectorSize - 1) / kSectorSize;
    const uint64_t bitmapArea = static_cast<uint64_t>(v.RootEntSect) + v.SectorsPerCluster;
    if (lba >= v.RootEntSect && lba < v.RootEntSect + dirSectors)
        return "directory";
    if (lba >= v.RootEntSect + dirSectors && lba < v.RootEntSect + dirSectors + v.RootEntrys)
        return "guide sector";
    if (lba >= bitmapArea && lba < bitmapArea + static_cast<uint64_t>(v.RootEntrys) * v.BitmapSectors)
        return "cluster bitmap";
    if (lba >= v.FreeBitmapLba && lba < static_cast<uint64_t>(v.FreeBitmapLba) + v.BitmapSectors)
        return "free bitmap";
    const uint64_t listSectors = v.MarksPerFile / kMarksPerSector;
    if (v.LBA != 0 && lba >= v.LBA && lba < v.LBA + (static_cast<uint64_t>(v.MarkFiles) + 1) * listSectors)
        return "mark list";
    if (lba >= v.RootEntSect)
        return "cluster " + std::to_string((lba - v.RootEntSect) / v.SectorsPerCluster);
    return "LBA " + std::to_string(lba);
}

// ---------------------------------------------------------------- after a fault

namespace {

constexpr char kAfterName[] = "Danach";
constexpr char kAgainName[] = "Nochmal";
constexpr uint32_t kAfterBlocks = 1;

bool Contains(const std::vector<std::string> &lines, const std::string &what)
{
    for (const std::string &line : lines)
        if (line.find(what) != std::string::npos)
            return true;
    return false;
}

// Shows at most three lines. Five lines give "a; b; c; ... (5 lines)".
std::string Joined(const std::vector<std::string> &lines)
{
    constexpr size_t kShown = 3;
    std::string text;
    for (size_t i = 0; i < lines.size() && i < kShown; ++i)
        text += (text.empty() ? "" : "; ") + lines[i];
    if (lines.size() > kShown)
        text += "; ... (" + std::to_string(lines.size()) + " lines)";
    return text;
}

}  // namespace

// A finding's first field is true only where the volume check after the remount already showed a
// cluster owned twice or shown free. Changes to the earlier recording right after the remount, and
// changes to it from the following store, are never marked so.
std::vector<Finding> FaultBench::CheckAfterFault(const RecordingView &earlier)
{
    std::vector<Finding> found;
    auto add = [&found](bool guarded, const std::string &what, const std::string &detail = "") {
        found.push_back({guarded, what, detail});
    };
    // Slots the faulted transfer left open are closed before Remount resets them all.
    CloseOpenSlots();
    if (!Remount()) {
        add(false, "the volume no longer mounts");
        return found;
    }
    const std::optional<RecordingView> before = View(kEarlierName);
    if (!before || !(*before == earlier))
        add(false, "the earlier recording changed");

    // A used entry over a cluster bitmap that its create never wrote claims
    // clusters of another recording; a lost free-bitmap write shows a file's
    // clusters free. Both are harmless only while stores respect the claims.
    const std::vector<std::string> lines = CheckVolume();
    const bool ownedTwice = Contains(lines, "is also owned by entry");
    const bool shownFree = Contains(lines, "is marked free");
    const bool claimsAtRisk = ownedTwice || shownFree;
    if (ownedTwice)
        add(true, "after the remount a cluster is owned twice", Joined(lines));
    // A snapshot taken before the following store, so every recording can be compared afterwards.
    const std::map<std::string, RecordingView> atRemount = AllRecordings();

    const TransferOutcome after = Upload(kAfterName, kAfterBlocks);
    CloseOpenSlots();
    if (!after.succeeded)
        add(claimsAtRisk, "the following store failed with status " + std::to_string(after.status));
    else if (const std::string wrong = CheckUploaded(after.boxName, kAfterName, kAfterBlocks); !wrong.empty())
        add(claimsAtRisk, "the following store: " + wrong);
    for (const auto &[name, view] : atRemount) {
        const std::optional<RecordingView> now = View(name);
        if (!now || !(*now == view))
            add(name != kEarlierName && claimsAtRisk, "the following store changed \"" + name + "\"");
    }
    const std::vector<std::string> linesAfter = CheckVolume();
    if (Contains(linesAfter, "is also owned by entry"))
        add(claimsAtRisk, "after the following store a cluster is owned twice", Joined(linesAfter));

    // The user deletes what the faulted transfer left and stores again.
    {
        QuietStdout quiet;
        // Every recording except the earlier one and the following one is a leftover of the
        // faulted upload. A leftover that fails to open is skipped.
        for (const auto &[name, view] : AllRecordings()) {
            if (name == kEarlierName || name == after.boxName)
                continue;
            VfsFile *f = nullptr;
            if (VFS_open(&f, name.c_str(), VFS_OPEN_READ) == VFS_OK)
                (void)VFS_close(f, VFS_CLOSE_DELETE);
        }
    }
    // Taken before the second store so that store's effect on the following recording can be seen.
    const std::optional<RecordingView> following = View(after.boxName);
    const TransferOutcome again = Upload(kAgainName, kAfterBlocks);
    CloseOpenSlots();
    const std::optional<RecordingView> earlierNow = View(kEarlierName);
    if (!earlierNow || !(*earlierNow == earlier))
        add(claimsAtRisk, "deleting the leftovers and storing again changed the earlier recording");
    if (after.succeeded && following) {
        const std::optional<RecordingView> now = View(after.boxName);
        if (!now || !(*now == *following))
            add(claimsAtRisk, "deleting the leftovers and storing again changed the following recording");
    }
    if (!again.succeeded || !CheckUploaded(again.boxName, kAgainName, kAfterBlocks).empty())
        add(claimsAtRisk, "the store after the delete is not right (status " + std::to_string(again.status) + ")");
    return found;
}
