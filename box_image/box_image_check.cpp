// Volume checker: reads a box volume through ImageIo and reports every broken
// invariant as a line of text. Every field taken from the image is checked
// against the buffer it indexes, so a crafted volume gives lines, not faults.
#include "box_image/box_image.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// Bitmaps above this size are only reported as outside the data model. The check still goes on
// with them up to kMaxCheckedBitmapBytes.
constexpr uint32_t kModelBitmapBytes = kMaxBitmapBytes;  // largest bitmap of the data model
// Caps the free map, each file bitmap, and reserved_ and owner_ (8 slots per byte). A larger
// BitmapSectors ends the check in CheckModel before any of these buffers is allocated.
constexpr uint64_t kMaxCheckedBitmapBytes = 1u << 20;    // beyond it the checker gives up

// The printf format attribute lets the compiler check every call's arguments against its format
// string.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...)
{
    // vsnprintf keeps at most 255 characters and the terminator, so a long name shortens the line
    // instead of running past the buffer.
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

std::string PrintableName(const VfsDirEntry &e)
{
    // The length comes from DirNameLength, so the name field needs no terminator. Bytes below 0x20
    // and from 0x7F up become '?', so every reported line stays a single line of printable text.
    std::string name(e.name, DirNameLength(e));
    for (char &ch : name)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7F)
            ch = '?';
    return name;
}

class Checker {
public:
    explicit Checker(const ImageIo &io) : io_(io) {}

    std::vector<std::string> Run()
    {
        // The stages run in order, and each needs the one before. CheckModel works on the decoded
        // info sector, LoadFreeBitmap sizes its buffer from bitmapBytes_, and WalkDirectory relies
        // on reserved_ being marked first. A failed stage leaves only the lines reported up to it.
        if (ReadVolume() && CheckModel() && LoadFreeBitmap()) {
            MarkReservedClusters();
            WalkDirectory();
        }
        // lines_ is moved out, so the report is handed over once, without a copy.
        return std::move(lines_);
    }

private:
    void Report(std::string line) { lines_.push_back(std::move(line)); }

    bool ReadVolume()
    {
        uint8_t sector[kSectorSize];
        if (!io_.read(0, kSectorSize, sector)) {
            Report("partition table unreadable");
            return false;
        }
        if (LoadLe16(sector + kPartSignatureOffset) != kPartSignature) {
            Report("partition table has no signature");
            return false;
        }
        // Only the first entry with the box type is used; any later ones are not examined.
        for (uint32_t i = 0; i < kPartEntryCount; ++i) {
            const uint8_t *entry = sector + kPartTableOffset + i * kPartEntrySize;
            if (entry[kPartTypeOffset] != kBoxPartitionType)
                continue;
            const uint32_t infoLba = LoadLe32(entry + kPartStartLbaOffset);
            // The info sector is read into the same buffer, because nothing more is needed from
            // the partition table once the start LBA is taken.
            if (!io_.read(LbaToOffset(infoLba), kSectorSize, sector)) {
                Report(Format("info sector at LBA %u unreadable", infoLba));
                return false;
            }
            // The fields are stored as they stand; CheckModel is what bounds them before anything
            // is indexed.
            info_ = DecodeInfoSector(sector);
            return true;
        }
        Report("partition table has no box partition (type 0xBB)");
        return false;
    }

    // Limits of the data model. Fatal ones end the check; the others are
    // reported and the check goes on within the buffers.
    bool CheckModel()
    {
        // Every offset in the checker is computed with kSectorSize, so a volume with another
        // sector size cannot be walked at all.
        if (info_.SectorbyteSize != kSectorSize) {
            Report(Format("SectorbyteSize %u is not 512", info_.SectorbyteSize));
            return false;
        }
        // The product is taken in 64 bits and cannot overflow. A nonzero result also guarantees
        // SectorsPerCluster is nonzero, which ReserveSectors divides by. The upper limit keeps
        // cluster sizes within the 32-bit lengths and %u fields.
        clusterBytes_ = static_cast<uint64_t>(info_.SectorsPerCluster) * kSectorSize;
        if (clusterBytes_ == 0 || clusterBytes_ > UINT32_MAX) {
            Report(Format("SectorsPerCluster %u is outside the data model", info_.SectorsPerCluster));
            return false;
        }
        bitmapBytes_ = static_cast<uint64_t>(info_.BitmapSectors) * kSectorSize;
        // Zero fails both tests: it is reported and ends the check. A bitmap above the model but
        // within kMaxCheckedBitmapBytes is reported and still checked.
        if (bitmapBytes_ == 0 || bitmapBytes_ > kModelBitmapBytes)
            Report(Format("bitmap of %u sectors is outside 1..%u sectors", info_.BitmapSectors,
                          kModelBitmapBytes / kSectorSize));
        if (bitmapBytes_ == 0 || bitmapBytes_ > kMaxCheckedBitmapBytes)
            return false;
        significantBytes_ = info_.BitmapbyteSize;
        // Clamping keeps the significant-bit limit in CheckFileClusters inside each bitmap buffer.
        if (significantBytes_ > bitmapBytes_) {
            Report(Format("BitmapbyteSize %u is larger than the bitmap's %u bytes", info_.BitmapbyteSize,
                          static_cast<uint32_t>(bitmapBytes_)));
            significantBytes_ = bitmapBytes_;
        }
        const uint64_t cluster0Entries = clusterBytes_ / kDirEntrySize;
        entries_ = info_.RootEntrys;
        // A directory longer than cluster 0 is reported, and the walk is then limited to the
        // entries that the cluster holds.
        if (entries_ > cluster0Entries) {
            Report(Format("root directory of %u entries does not fit in cluster 0", info_.RootEntrys));
            entries_ = cluster0Entries;
        }
        return true;
    }

    bool LoadFreeBitmap()
    {
        freeMap_.assign(bitmapBytes_, 0);
        // The whole buffer is read, including any bytes past BitmapbyteSize.
        if (!io_.read(LbaToOffset(info_.FreeBitmapLba), static_cast<uint32_t>(bitmapBytes_), freeMap_.data())) {
            Report(Format("free-cluster bitmap at LBA %u unreadable", info_.FreeBitmapLba));
            return false;
        }
        return true;
    }

    // Marks every cluster that shares a sector with [lba, lba + sectors).
    void ReserveSectors(uint64_t lba, uint64_t sectors)
    {
        // Sectors map to clusters counted from RootEntSect, with cluster c covering sectors
        // RootEntSect + c*SectorsPerCluster onward. A range wholly before RootEntSect touches no
        // cluster. Example: RootEntSect 100, 8 sectors per cluster, lba 110, 20 sectors gives
        // first (10/8) = 1 and last (29/8) = 3.
        if (sectors == 0 || lba + sectors <= info_.RootEntSect)
            return;
        const uint64_t first = lba < info_.RootEntSect ? 0 : (lba - info_.RootEntSect) / info_.SectorsPerCluster;
        const uint64_t last = (lba + sectors - 1 - info_.RootEntSect) / info_.SectorsPerCluster;
        // Clusters beyond the bitmap's reach are dropped by the size bound instead of growing
        // reserved_.
        for (uint64_t c = first; c <= last && c < reserved_.size(); ++c)
            reserved_[c] = true;
    }

    void MarkReservedClusters()
    {
        reserved_.assign(bitmapBytes_ * 8, false);
        // Cluster 0 holds the root directory, so it is always reserved. CheckFileClusters never
        // counts bit 0.
        reserved_[0] = true;
        // The directory bytes are rounded up to whole sectors. One guide sector per entry follows
        // them, as ReadGuideSector addresses them.
        const uint64_t dirSectors =
            (static_cast<uint64_t>(info_.RootEntrys) * kDirEntrySize + kSectorSize - 1) / kSectorSize;
        ReserveSectors(info_.RootEntSect, dirSectors + info_.RootEntrys);  // directory and guide sectors
        // This is the area from one cluster past RootEntSect, sized for RootEntrys bitmaps of
        // BitmapSectors each.
        ReserveSectors(static_cast<uint64_t>(info_.RootEntSect) + info_.SectorsPerCluster,
                       static_cast<uint64_t>(info_.RootEntrys) * info_.BitmapSectors);  // file cluster bitmaps
        ReserveSectors(info_.FreeBitmapLba, info_.BitmapSectors);
        // The mark lists that a write reaches: those of directory indexes (16-bit) up to MarkFiles.
        if (info_.LBA != 0 && info_.RootEntrys != 0) {
            // The RootEntrys != 0 test keeps RootEntrys - 1u from wrapping around. The last listed
            // index is the smallest of MarkFiles, the final directory index and the 16-bit limit.
            const uint64_t last = std::min<uint64_t>({info_.MarkFiles, info_.RootEntrys - 1u, UINT16_MAX});
            ReserveSectors(info_.LBA, MarkAreaSectors(info_, last));
        }
    }

    void WalkDirectory()
    {
        // owner_ records the first entry that claims each cluster, so a later claim can name it.
        owner_.assign(bitmapBytes_ * 8, kNoOwner);
        for (uint32_t n = 0; n < entries_; ++n) {
            uint8_t raw[kDirEntrySize];
            const uint64_t offset = LbaToOffset(info_.RootEntSect) + static_cast<uint64_t>(n) * kDirEntrySize;
            // Returning here also skips the second loop, so no file's clusters are checked after
            // an unreadable entry.
            if (!io_.read(offset, kDirEntrySize, raw)) {
                Report(Format("directory entry %u unreadable", n));
                return;
            }
            // Entries behind an end entry are checked too: the recordings
            // list shows them and their clusters count as claimed.
            const VfsDirEntry e = DecodeDirEntry(raw);
            if (e.state != kDirStateUsed)
                continue;
            // Reserved areas of every file bitmap, then the file itself.
            ReserveSectors(e.bmapLba, info_.BitmapSectors);
            used_.push_back({n, e});
        }
        for (const auto &[n, e] : used_) {
            CheckFileClusters(n, e);
            CheckMarkList(n);
        }
    }

    void CheckFileClusters(uint32_t n, const VfsDirEntry &e)
    {
        const std::string who = Format("entry %u (%s)", n, PrintableName(e).c_str());
        // Each file bitmap has the same buffer size as the free map.
        std::vector<uint8_t> map(bitmapBytes_);
        if (!io_.read(LbaToOffset(e.bmapLba), static_cast<uint32_t>(map.size()), map.data())) {
            Report(Format("%s: cluster bitmap at LBA %u unreadable", who.c_str(), e.bmapLba));
            return;
        }
        const uint64_t significantBits = significantBytes_ * 8;
        uint32_t count = 0;
        // Bit 0 is skipped because cluster 0 is the directory. The loop covers the whole buffer,
        // so bits set past the significant area are reported instead of passing unseen.
        for (uint64_t bit = 1; bit < map.size() * 8; ++bit) {
            // bit stays below bitmapBytes_*8, at most 8M with the 1 MiB cap, so the narrowing is
            // exact.
            const uint32_t c = static_cast<uint32_t>(bit);
            if (!BitmapTest(map.data(), c))
                continue;
            if (bit >= significantBits) {
                Report(Format("%s: cluster %u lies beyond BitmapbyteSize*8 (%u clusters)", who.c_str(), c,
                              static_cast<uint32_t>(significantBits)));
                continue;
            }
            // Only significant clusters are counted, owned and checked against the reserved and
            // free maps.
            ++count;
            // The first claimer keeps the cluster; each later claimer is reported against it.
            if (owner_[c] != kNoOwner)
                Report(Format("%s: cluster %u is also owned by entry %u", who.c_str(), c, owner_[c]));
            else
                owner_[c] = n;
            if (reserved_[c])
                Report(Format("%s: cluster %u is reserved for the volume's records", who.c_str(), c));
            // A set bit in the free map marks a cluster in use, so a file cluster whose bit is
            // clear is reported.
            if (!BitmapTest(freeMap_.data(), c))
                Report(Format("%s: cluster %u is marked free", who.c_str(), c));
        }
        if (e.cs != count)
            Report(Format("%s: cs %u but %u clusters in its bitmap", who.c_str(), e.cs, count));
        // ls is the byte count of the last cluster and must stay below the cluster size. A file
        // without clusters must have ls 0.
        if (e.ls >= clusterBytes_)
            Report(Format("%s: ls %u not below the cluster size %u", who.c_str(), e.ls,
                          static_cast<uint32_t>(clusterBytes_)));
        else if (e.cs == 0 && e.ls != 0)
            Report(Format("%s: ls %u without a cluster", who.c_str(), e.ls));
    }

    void CheckMarkList(uint32_t n)
    {
        const uint64_t listSectors = MarkListReach(info_);
        // No list is read when the volume has no mark area (LBA 0), when the index is past
        // MarkFiles, or when MarkListReach gives no sectors.
        if (info_.LBA == 0 || n > info_.MarkFiles || listSectors == 0)
            return;
        std::vector<uint8_t> list(static_cast<size_t>(listSectors) * kSectorSize);
        const uint64_t lba = MarkListFirstLba(info_, n);
        if (!io_.read(lba * kSectorSize, static_cast<uint32_t>(list.size()), list.data())) {
            Report(Format("entry %u: mark list at LBA %llu unreadable", n, static_cast<unsigned long long>(lba)));
            return;
        }
        bool seenEmpty = false;
        bool seenEnd = false;
        bool seenUsed = false;
        uint32_t lastInfoNbr = 0;
        for (uint32_t m = 0; m < info_.MarksPerFile; ++m) {
            // Slots are packed kMarksPerSector to a sector, so a slot never crosses a sector
            // boundary. Slot m sits in sector m / kMarksPerSector, at entry m % kMarksPerSector.
            const size_t at =
                static_cast<size_t>(m / kMarksPerSector) * kSectorSize + (m % kMarksPerSector) * kMarkEntrySize;
            const MarkEntry mark = DecodeMarkEntry(list.data() + at);
            if (mark.type == kMarkTypeEmpty) {
                seenEmpty = true;
                continue;
            }
            // The rules: empty slots only at the tail, nothing after End, each slot holding its
            // own index, and InfoNbr strictly rising from slot to slot.
            if (seenEmpty)
                Report(Format("entry %u: mark slot %u is used after an empty slot", n, m));
            if (seenEnd)
                Report(Format("entry %u: mark slot %u comes after the End mark", n, m));
            if (mark.index != m)
                Report(Format("entry %u: mark slot %u holds index %u", n, m, mark.index));
            // An End mark made before any block was written names no block
            // (endCluster 0) and may share the Start mark's block number.
            const bool endAtNoBlock = mark.type == kMarkTypeEnd && mark.endCluster == 0 && mark.InfoNbr == lastInfoNbr;
            if (seenUsed && mark.InfoNbr <= lastInfoNbr && !endAtNoBlock)
                Report(Format("entry %u: mark slot %u InfoNbr %u is not above %u", n, m, mark.InfoNbr, lastInfoNbr));
            seenUsed = true;
            // lastInfoNbr follows every non-empty slot, so each comparison is against the slot
            // just before it.
            lastInfoNbr = mark.InfoNbr;
            if (mark.type == kMarkTypeEnd)
                seenEnd = true;
        }
    }

    static constexpr uint32_t kNoOwner = UINT32_MAX;

    const ImageIo &io_;
    std::vector<std::string> lines_;
    VfsInfoSector info_{};
    uint64_t clusterBytes_ = 0;
    uint64_t bitmapBytes_ = 0;       // BitmapSectors * 512: the buffer of every bitmap
    uint64_t significantBytes_ = 0;  // BitmapbyteSize, within the buffer
    uint64_t entries_ = 0;           // directory entries within cluster 0
    std::vector<uint8_t> freeMap_;
    // reserved_ has one flag per bit of the bitmap buffer, set for clusters that hold the volume's
    // own records.
    std::vector<bool> reserved_;
    std::vector<uint32_t> owner_;
    // used_ holds the directory index and decoded entry of each used entry, in directory order,
    // for the second pass.
    std::vector<std::pair<uint32_t, VfsDirEntry>> used_;
};

}  // namespace

// A fresh Checker on each call, so no state carries over between volumes.
std::vector<std::string> CheckBoxVolume(const ImageIo &io) { return Checker(io).Run(); }

std::vector<std::string> CheckBoxVolume(const std::vector<uint8_t> &image)
{
    // The checker only reads; the const image is never written through this io.
    ImageIo io = MemoryIo(const_cast<std::vector<uint8_t> &>(image));
    // With write cleared, the memory io can only read.
    io.write = nullptr;
    return Checker(io).Run();
}
