// Box image builder: lays out a volume from parameters and writes it into
// memory or into a sparse file. Recording content is generated block by block
// and written straight to its clusters; only the volume's records are held.
#include "box_image/box_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

namespace {

// Ceiling of 8 GiB for an image built in memory; BuildBoxImage refuses a larger plan, while
// BuildBoxImageFile has no such ceiling.
constexpr uint64_t kMaxMemoryImageBytes = 8ull << 30;
// CheckRecords compares this with the entries from index 0 up to the highest index written, times
// the entry size.
constexpr uint64_t kMaxDirectoryBytes = 64u << 20;   // directory entries written
// 1 MiB is 2048 sectors of 512 bytes, so a BitmapSectors above 2048 is written, allocated and
// counted only up to that size.
constexpr uint64_t kMaxBitmapWriteBytes = 1u << 20;  // bitmaps written (an out-of-model size is cut)
// Guide text may fill one guide sector; longer texts are refused, not cut.
constexpr uint64_t kGuideTextMax = kGuideSectorSize;

// Callers pass b > 0; for example CeilDiv(40000, 16384) gives 3.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// A mark slot named by its list's first LBA and its number: the LBA of its
// sector times 8, plus its place in the sector.
uint64_t MarkSlotKey(uint64_t listLba, uint32_t slot)
{
    // Example with 8 marks per sector: list at LBA 100, slot 10 lies in sector 101 at place 2,
    // giving 101 * 8 + 2 = 810. Two lists that reach the same sector give equal keys for the same
    // physical slot.
    return (listLba + slot / kMarksPerSector) * kMarksPerSector + slot % kMarksPerSector;
}

// Every planning refusal is a std::invalid_argument with this prefix; failures to create or write
// the file are std::runtime_error instead.
[[noreturn]] void Refuse(const std::string &why) { throw std::invalid_argument("box image: " + why); }

// Narrows an LBA computed in 64 bits into a 32-bit info-sector field, refusing rather than letting
// it wrap.
uint32_t Lba32(uint64_t lba, const char *what)
{
    if (lba > UINT32_MAX)
        Refuse(std::string(what) + " lies beyond LBA 2^32");
    return static_cast<uint32_t>(lba);
}

// Destination of the image's bytes; writes beyond the disk's end are dropped.
class Sink {
public:
    explicit Sink(uint64_t diskBytes) : diskBytes_(diskBytes) {}
    virtual ~Sink() = default;
    // Clips each write to the disk: with diskBytes 1000, a write of 200 bytes at offset 900 puts
    // 100 bytes and one at 1000 puts none. This is how an explicit, smaller diskSectors drops
    // content.
    void Write(uint64_t offset, const uint8_t *data, uint64_t length)
    {
        if (offset >= diskBytes_)
            return;
        length = std::min(length, diskBytes_ - offset);
        if (length)
            Put(offset, data, length);
    }
    // The whole buffer goes out starting at lba * 512 bytes, so a buffer longer than one sector
    // spans the following sectors.
    void WriteSectors(uint64_t lba, const std::vector<uint8_t> &bytes)
    {
        Write(lba * kSectorSize, bytes.data(), bytes.size());
    }

protected:
    // Called only with a nonzero length that lies wholly inside the disk, because Write has
    // clipped it.
    virtual void Put(uint64_t offset, const uint8_t *data, uint64_t length) = 0;

private:
    uint64_t diskBytes_;
};

class MemorySink : public Sink {
public:
    // The disk size is taken from the vector's size at construction, so the vector must outlive
    // the sink.
    explicit MemorySink(std::vector<uint8_t> &image) : Sink(image.size()), image_(image) {}

protected:
    void Put(uint64_t offset, const uint8_t *data, uint64_t length) override
    {
        std::memcpy(image_.data() + offset, data, length);
    }

private:
    std::vector<uint8_t> &image_;
};

class FileSink : public Sink {
public:
    FileSink(const std::string &path, uint64_t diskBytes) : Sink(diskBytes)
    {
        // O_TRUNC empties an existing file, and ftruncate then sets its length; ranges never
        // written read back as zero, like the zeroed vector of the memory build.
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throw std::runtime_error("box image: cannot create " + path);
        // The descriptor is closed here because the destructor does not run when the constructor
        // throws.
        if (ftruncate(fd_, static_cast<off_t>(diskBytes)) != 0) {
            close(fd_);
            throw std::runtime_error("box image: cannot size " + path);
        }
    }
    ~FileSink() override { close(fd_); }
    // Copying is deleted so that exactly one object closes the descriptor.
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;

protected:
    void Put(uint64_t offset, const uint8_t *data, uint64_t length) override
    {
        // pwrite may write fewer bytes than asked; the loop resumes after the bytes written, and a
        // return of 0 or -1 throws.
        while (length > 0) {
            const ssize_t n = pwrite(fd_, data, length, static_cast<off_t>(offset));
            if (n <= 0)
                throw std::runtime_error("box image: write failed");
            data += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<uint64_t>(n);
        }
    }

private:
    int fd_ = -1;
};

// One recording's planned placement. desc points into params.recordings, so the params must
// outlive the plan and the writers.
struct FilePlan {
    const BoxRecording *desc = nullptr;
    uint32_t dirIndex = 0;
    std::vector<uint32_t> clusters;  // ascending: the order of the content
    // Blocks times the block size plus tailBytes, counted in AssignIndexes.
    uint64_t contentBytes = 0;
    // Filled by MakeEntries; its duration is set only in WriteImage, after the content has been
    // generated.
    VfsDirEntry entry{};
};

// Everything about the volume except the recordings' content.
struct Plan {
    BoxImageLayout layout;
    uint64_t clusterBytes = 0;
    uint64_t dirWriteSectors = 0;  // directory sectors up to the last index written
    uint64_t bitmapBytes = 0;      // bitmap bytes written: BitmapSectors * 512, cut at 1 MiB
    uint32_t bitmapAreaLba = 0;    // cluster bitmap of index 0
    std::vector<FilePlan> files;
    // Size of the whole image in sectors, from the params when given, else from SizeDisk.
    uint64_t diskSectors = 0;
};

// Turns the params into a Plan in one pass; it keeps a reference to the params, and Make moves the
// plan out, so each Planner serves one Make.
class Planner {
public:
    explicit Planner(const BoxImageParams &p) : p_(p) {}

    // The order is required: PlaceAreas sets RootEntSect, firstDataCluster and BitmapbyteSize, on
    // which reservation and allocation depend; MarkReserved fills reserved_ before any cluster is
    // allocated; MakeEntries needs the cluster lists; SizeDisk needs each entry's bmapLba and the
    // directory's written size.
    Plan Make()
    {
        PlaceAreas();
        MarkReserved();
        AssignIndexes();
        AllocateClusters();
        MakeEntries();
        CheckRecords();
        SizeDisk();
        plan_.layout.diskBytes = plan_.diskSectors * kSectorSize;
        return std::move(plan_);
    }

private:
    VfsInfoSector &Info() { return plan_.layout.info; }

    // Info sector, directory and guides in cluster 0, cluster bitmaps from
    // cluster 1, then the mark-list area and the free-cluster bitmap in the
    // following whole clusters.
    void PlaceAreas()
    {
        VfsInfoSector &info = Info();
        plan_.layout.infoLba = p_.partitionStartLba;
        info.SectorbyteSize = p_.SectorbyteSize;
        info.SectorsPerCluster = p_.SectorsPerCluster;
        info.RootEntrys = p_.RootEntrys;
        // By default the directory follows the info sector: a partition at 63 gives RootEntSect
        // 64.
        info.RootEntSect =
            p_.RootEntSect ? p_.RootEntSect : Lba32(static_cast<uint64_t>(p_.partitionStartLba) + 1, "RootEntSect");
        info.BitmapSectors = p_.BitmapSectors;
        info.freeInodes = p_.freeInodes;
        info.Entrys = p_.Entrys;
        info.LBASize = p_.LBASize;
        info.MarksPerFile = p_.MarksPerFile;
        // 0xFFFFFFFF asks for RootEntrys - 1, so the defaults give 15; RootEntrys 0 gives 0
        // instead of wrapping.
        info.MarkFiles = p_.MarkFiles != 0xFFFFFFFF ? p_.MarkFiles : (p_.RootEntrys ? p_.RootEntrys - 1 : 0);

        const uint64_t spc = p_.SectorsPerCluster;
        plan_.clusterBytes = spc * kSectorSize;
        const uint64_t dirBytes = static_cast<uint64_t>(p_.RootEntrys) * kDirEntrySize;
        const uint64_t fullBitmapBytes = static_cast<uint64_t>(p_.BitmapSectors) * kSectorSize;
        plan_.bitmapBytes = std::min(fullBitmapBytes, kMaxBitmapWriteBytes);
        // Sums of LBAs are formed in 32 bits, as the box file system forms them.
        plan_.layout.guideLba = static_cast<uint32_t>(info.RootEntSect + CeilDiv(dirBytes, kSectorSize));
        // Cluster bitmaps start at cluster 1, one cluster after RootEntSect; with the defaults 64
        // + 32 = 96.
        plan_.bitmapAreaLba = static_cast<uint32_t>(info.RootEntSect + spc);

        // One bitmap of BitmapSectors per directory index: defaults give 96 + 16 * 1 = 112.
        const uint64_t bitmapAreaEnd = plan_.bitmapAreaLba + static_cast<uint64_t>(p_.RootEntrys) * p_.BitmapSectors;
        const uint64_t guideEnd = static_cast<uint64_t>(plan_.layout.guideLba) + p_.RootEntrys;
        // Computed areas start at the first cluster boundary after both the bitmap area and the
        // guide sectors; with the defaults 112 rounds to 128.
        uint64_t cursor = RoundToCluster(std::max(bitmapAreaEnd, guideEnd));
        const bool computedMarks = p_.withMarks && p_.markLba == 0;
        const bool computedFree = p_.FreeBitmapLba == 0;
        if (!p_.withMarks) {
            info.LBA = 0;
        } else if (!computedMarks) {
            info.LBA = p_.markLba;
        } else {
            info.LBA = Lba32(cursor, "mark-list area");
            // With the defaults, MarksPerFile 16 gives a stride and reach of 2 sectors and
            // MarkFiles 15, so 15 * 2 + 2 = 32 sectors: 128 to 160.
            cursor += MarkAreaSectors(info, info.MarkFiles);
        }
        if (computedFree) {
            info.FreeBitmapLba = Lba32(cursor, "free-cluster bitmap");
            // The free-cluster bitmap gets its full BitmapSectors here, not the cut size; with the
            // defaults it ends at 161.
            cursor += p_.BitmapSectors;
        } else {
            info.FreeBitmapLba = p_.FreeBitmapLba;
        }
        cursor = RoundToCluster(cursor);
        // 161 rounds to 192, so the defaults give (192 - 64) / 32 = 4 as the first data cluster;
        // with SectorsPerCluster 0 it is 1.
        plan_.layout.firstDataCluster =
            spc ? static_cast<uint32_t>(std::min<uint64_t>((cursor - info.RootEntSect) / spc, UINT32_MAX)) : 1;
        // The check applies only when this planner placed an area itself; explicit LBAs are kept
        // out of allocation by ReserveSectors instead.
        if ((computedMarks || computedFree) && plan_.layout.firstDataCluster > p_.clusters)
            Refuse("too few clusters for the volume's records");

        if (p_.BitmapbyteSize != 0) {
            info.BitmapbyteSize = p_.BitmapbyteSize;
        } else {
            // Defaults: 256 clusters need 32 bytes, checked against the full bitmap size rather
            // than the 1 MiB cut.
            info.BitmapbyteSize = static_cast<uint32_t>(CeilDiv(p_.clusters, 8));
            if (info.BitmapbyteSize > fullBitmapBytes)
                Refuse("bitmap of " + std::to_string(p_.BitmapSectors) + " sectors too small for " +
                       std::to_string(p_.clusters) + " clusters");
        }
    }

    // Rounds up to a cluster boundary measured from RootEntSect; LBAs at or before RootEntSect
    // come back unchanged. Example: 112 gives 64 + ceil(48 / 32) * 32 = 128.
    uint64_t RoundToCluster(uint64_t lba) const
    {
        const uint64_t spc = p_.SectorsPerCluster;
        const uint64_t root = Info().RootEntSect;
        if (spc == 0 || lba <= root)
            return lba;
        return root + CeilDiv(lba - root, spc) * spc;
    }
    const VfsInfoSector &Info() const { return plan_.layout.info; }

    // Clusters (below the volume's end) that share a sector with an area.
    void ReserveSectors(uint64_t lba, uint64_t sectors)
    {
        const uint64_t spc = p_.SectorsPerCluster;
        const uint64_t root = Info().RootEntSect;
        if (spc == 0 || sectors == 0 || lba + sectors <= root)
            return;
        const uint64_t first = lba < root ? 0 : (lba - root) / spc;
        const uint64_t last = (lba + sectors - 1 - root) / spc;
        for (uint64_t c = first; c <= last && c < ReservedLimit(); ++c)
            reserved_.insert(static_cast<uint32_t>(c));
    }

    // Reserved clusters are listed up to the volume's end and the bitmap's.
    uint64_t ReservedLimit() const { return std::min<uint64_t>(p_.clusters, plan_.bitmapBytes * 8); }

    // Computed areas already lie below firstDataCluster, which also covers default per-recording
    // bitmaps; only explicitly placed areas need ReserveSectors. Cluster 0 is reserved even when
    // the limit is 0.
    void MarkReserved()
    {
        const VfsInfoSector &info = Info();
        for (uint32_t c = 0; c < plan_.layout.firstDataCluster && c < ReservedLimit(); ++c)
            reserved_.insert(c);
        reserved_.insert(0);
        if (p_.FreeBitmapLba != 0)
            ReserveSectors(info.FreeBitmapLba, info.BitmapSectors);
        if (p_.withMarks && p_.markLba != 0)
            ReserveSectors(info.LBA, MarkAreaSectors(info, info.MarkFiles));
        for (const BoxRecording &desc : p_.recordings)
            if (desc.bmapLba)
                ReserveSectors(*desc.bmapLba, info.BitmapSectors);
        // Sorted, as it comes from a set; WriteBitmaps marks these clusters used in the
        // free-cluster bitmap.
        plan_.layout.reservedClusters.assign(reserved_.begin(), reserved_.end());
    }

    // Explicit indexes are claimed first, so automatic indexes skip them wherever they appear in
    // the list. Indexes that only have a raw state are skipped too, but an explicit index may
    // coincide with one.
    void AssignIndexes()
    {
        std::set<uint32_t> taken;
        for (const BoxRecording &desc : p_.recordings)
            if (desc.dirIndex && !taken.insert(*desc.dirIndex).second)
                Refuse("directory index " + std::to_string(*desc.dirIndex) + " given twice");
        for (const auto &[index, state] : p_.rawStates)
            taken.insert(index);  // a raw state on a recording's index overrides its state byte
        uint32_t next = 0;
        for (const BoxRecording &desc : p_.recordings) {
            FilePlan f;
            f.desc = &desc;
            if (desc.dirIndex) {
                f.dirIndex = *desc.dirIndex;
            } else {
                // next is never reset, so automatic indexes ascend: with explicit indexes 0 and 2,
                // two automatic recordings get 1 and 3.
                while (taken.count(next))
                    ++next;
                f.dirIndex = next;
                taken.insert(next);
            }
            if (f.dirIndex >= p_.RootEntrys)
                Refuse("directory index " + std::to_string(f.dirIndex) + " beyond RootEntrys");
            if (desc.name.size() > kDirNameSize)
                Refuse("name longer than 32 bytes: " + desc.name);
            f.contentBytes = static_cast<uint64_t>(desc.blocks) * kRecordBlockSize + desc.tailBytes;
            plan_.files.push_back(std::move(f));
        }
    }

    // The limit is the smallest of the volume's clusters, the written bitmap's bits and
    // BitmapbyteSize * 8. nextCluster_ persists across calls, so allocation ascends from
    // firstDataCluster and never revisits a cluster.
    uint32_t NextFreeCluster()
    {
        const uint64_t limit = std::min({static_cast<uint64_t>(p_.clusters), plan_.bitmapBytes * 8,
                                         static_cast<uint64_t>(Info().BitmapbyteSize) * 8});
        while (nextCluster_ < limit && (reserved_.count(nextCluster_) || taken_.count(nextCluster_)))
            ++nextCluster_;
        if (nextCluster_ >= limit)
            Refuse("too few clusters for the recordings");
        taken_.insert(nextCluster_);
        return nextCluster_;
    }

    // Every recording's explicit clusters are taken before allocation starts, so no automatic
    // allocation reuses them, whatever the recording order.
    void AllocateClusters()
    {
        for (const FilePlan &f : plan_.files)
            taken_.insert(f.desc->clusters.begin(), f.desc->clusters.end());
        nextCluster_ = plan_.layout.firstDataCluster;
        for (FilePlan &f : plan_.files) {
            if (f.contentBytes > 0 && plan_.clusterBytes == 0)
                Refuse("content without a cluster size");
            // Example: 40000 content bytes with 16384-byte clusters need 3 clusters.
            const uint64_t needed = f.contentBytes ? CeilDiv(f.contentBytes, plan_.clusterBytes) : 0;
            // The set sorts explicit clusters and merges duplicates, so a repeated cluster counts
            // once toward what the content needs.
            std::set<uint32_t> clusters(f.desc->clusters.begin(), f.desc->clusters.end());
            if (f.desc->clusters.empty()) {
                for (uint64_t i = 0; i < needed; ++i)
                    clusters.insert(NextFreeCluster());
            } else if (clusters.size() < needed) {
                Refuse("the explicit clusters of " + f.desc->name + " cannot hold its content");
            }
            // Spare clusters are always newly allocated, even when explicit clusters were given.
            for (uint32_t i = 0; i < f.desc->extraClusters; ++i)
                clusters.insert(NextFreeCluster());
            // Explicit clusters are checked here; allocated ones already lie below the limit.
            for (uint32_t c : clusters)
                if (c >= plan_.bitmapBytes * 8)
                    Refuse("cluster " + std::to_string(c) + " has no bit in a bitmap of " +
                           std::to_string(p_.BitmapSectors) + " sectors");
            f.clusters.assign(clusters.begin(), clusters.end());
            plan_.layout.fileClusters[f.dirIndex] = f.clusters;
        }
    }

    void MakeEntries()
    {
        for (FilePlan &f : plan_.files) {
            VfsDirEntry &e = f.entry;
            e.state = kDirStateUsed;
            e.byte01 = kDirCreateByte01;
            e.attribute = kDirAttributeFile;
            e.byte03 = kDirCreateByte03;
            std::memcpy(e.name, f.desc->name.data(), f.desc->name.size());
            const uint64_t count = f.clusters.size();
            // cs defaults to the count including spare clusters.
            e.cs = f.desc->cs.value_or(static_cast<uint32_t>(count));
            uint32_t ls = 0;
            // ls is the byte count of the last cluster only when the clusters are exactly those
            // the content needs: 40000 bytes in three 16384-byte clusters give 7232. Spare
            // clusters, no clusters, or content that fills its last cluster exactly give 0.
            if (count > 0 && CeilDiv(f.contentBytes, plan_.clusterBytes) == count)
                ls = static_cast<uint32_t>(f.contentBytes % plan_.clusterBytes);
            e.ls = f.desc->ls.value_or(ls);
            // The default is the index's slot in the cluster-bitmap area: index 3 with the
            // defaults gives 96 + 3 = 99, summed in 32 bits.
            e.bmapLba =
                f.desc->bmapLba ? *f.desc->bmapLba : plan_.bitmapAreaLba + f.dirIndex * p_.BitmapSectors;  // 32-bit
            e.bitmapSize = Info().BitmapbyteSize;
            if (f.desc->marks.size() > 0) {
                // Marks need a mark area, an index no higher than MarkFiles, and a nonzero
                // MarksPerFile, as the lists are placed from these.
                if (Info().LBA == 0 || f.dirIndex > Info().MarkFiles || Info().MarksPerFile == 0)
                    Refuse("marks for " + f.desc->name + " but no mark list at its index");
                if (f.desc->marks.size() > Info().MarksPerFile)
                    Refuse("more marks than MarksPerFile for " + f.desc->name);
            }
            if (f.desc->guide.size() > kGuideTextMax)
                Refuse("guide text longer than a sector");
        }
    }

    // Everything the writers index with a caller's number, checked before
    // anything is written.
    void CheckRecords()
    {
        const uint64_t bits = plan_.bitmapBytes * 8;
        for (const auto &[index, state] : p_.rawStates)
            if (index >= p_.RootEntrys)
                Refuse("raw state for index " + std::to_string(index) + " beyond RootEntrys");
        for (const auto &[index, text] : p_.guides)
            if (index >= p_.RootEntrys || text.size() > kGuideTextMax)
                Refuse("guide for index " + std::to_string(index) + " outside the guide area or too long");
        for (uint32_t c : p_.forceFree)
            if (c >= bits)
                Refuse("forceFree cluster " + std::to_string(c) + " beyond the bitmap");
        for (uint32_t c : p_.forceUsed)
            if (c >= bits)
                Refuse("forceUsed cluster " + std::to_string(c) + " beyond the bitmap");
        if (p_.diskSectors > (UINT64_MAX >> 10))
            Refuse("diskSectors too large");
        // The directory is written from index 0 through the highest index of a recording or a raw
        // state: highest index 5 gives 6 entries.
        uint64_t entries = 0;
        for (const FilePlan &f : plan_.files)
            entries = std::max<uint64_t>(entries, f.dirIndex + 1ull);
        if (!p_.rawStates.empty())
            entries = std::max<uint64_t>(entries, p_.rawStates.rbegin()->first + 1ull);
        if (entries * kDirEntrySize > kMaxDirectoryBytes)
            Refuse("directory too large to build");
        plan_.dirWriteSectors = CeilDiv(entries * kDirEntrySize, kSectorSize);
        CheckMarkSlots();
    }

    // Where lists share a sector (MarksPerFile not a multiple of 8), no two
    // recordings' marks may fill the same slot.
    void CheckMarkSlots() const
    {
        std::map<uint64_t, std::string> owners;  // LBA * 8 + slot in the sector -> recording
        for (const FilePlan &f : plan_.files) {
            for (uint32_t m = 0; m < f.desc->marks.size(); ++m) {
                const uint64_t slot = MarkSlotKey(MarkListFirstLba(Info(), f.dirIndex), m);
                const auto [it, fresh] = owners.emplace(slot, f.desc->name);
                if (!fresh)
                    Refuse("marks of " + it->second + " and " + f.desc->name + " share a mark-list slot");
            }
        }
    }

    // The volume's clusters, every area written and the record areas of the
    // layout, so that the box file system finds room for what it writes there
    // (an out-of-model area of more than 1 GiB is not counted).
    void SizeDisk()
    {
        const VfsInfoSector &info = Info();
        if (p_.diskSectors != 0) {
            plan_.diskSectors = p_.diskSectors;
            return;
        }
        constexpr uint64_t kMaxAreaSectors = 1u << 21;
        uint64_t end = static_cast<uint64_t>(plan_.layout.infoLba) + 1;
        auto extend = [&end](uint64_t lba, uint64_t sectors) {
            if (sectors <= kMaxAreaSectors)
                end = std::max(end, lba + sectors);
        };
        // Bitmaps count at their written, cut size.
        const uint64_t bitmapSectors = plan_.bitmapBytes / kSectorSize;
        extend(info.RootEntSect, plan_.dirWriteSectors);
        extend(plan_.layout.guideLba, p_.RootEntrys);
        extend(plan_.bitmapAreaLba, static_cast<uint64_t>(p_.RootEntrys) * bitmapSectors);
        extend(info.FreeBitmapLba, bitmapSectors);
        if (info.LBA != 0)
            extend(info.LBA, MarkAreaSectors(info, info.MarkFiles));
        // The volume's clusters always count: with the defaults 64 + 256 * 32 = 8256 sectors.
        end = std::max(end, ClusterLba(info, 0) + static_cast<uint64_t>(p_.clusters) * p_.SectorsPerCluster);
        for (const auto &[index, text] : p_.guides)
            extend(static_cast<uint64_t>(plan_.layout.guideLba) + index, 1);
        for (const FilePlan &f : plan_.files) {
            if (!f.desc->guide.empty())
                extend(static_cast<uint64_t>(plan_.layout.guideLba) + f.dirIndex, 1);
            // An explicit bmapLba may lie anywhere, so each recording's bitmap is counted where it
            // is.
            extend(f.entry.bmapLba, bitmapSectors);
            // Clusters are ascending, so the last is the highest one reached.
            if (!f.clusters.empty())
                extend(ClusterLba(info, f.clusters.back()), p_.SectorsPerCluster);
            if (!f.desc->marks.empty())
                extend(MarkListFirstLba(info, f.dirIndex), MarkListReach(info));
        }
        plan_.diskSectors = end;
    }

    const BoxImageParams &p_;
    Plan plan_;
    std::set<uint32_t> reserved_;
    std::set<uint32_t> taken_;
    uint32_t nextCluster_ = 0;
};

// ---------------------------------------------------------------- writing

// Writes a recording's content into its clusters in ascending order and
// returns the RecHdTime of its last whole block.
uint32_t WriteContent(Sink &sink, const Plan &plan, const FilePlan &f, std::vector<uint8_t> &block)
{
    const BoxRecording &desc = *f.desc;
    uint32_t lastTime = 0;
    uint64_t fileOffset = 0;
    for (uint32_t blockNo = 1; fileOffset < f.contentBytes; ++blockNo) {
        std::fill(block.begin(), block.end(), 0);
        if (desc.fill)
            desc.fill(blockNo, block.data());
        else
            DefaultBlockFill(desc, blockNo, block.data());
        if (blockNo == desc.blocks)
            lastTime = BlockRecHdTime(block.data());
        const uint64_t length = std::min<uint64_t>(kRecordBlockSize, f.contentBytes - fileOffset);
        uint64_t done = 0;
        while (done < length) {
            const uint64_t at = fileOffset + done;
            // A file offset picks the cluster at offset / clusterBytes from the ascending list, so
            // a block can straddle clusters: at offset 16000 in 16384-byte clusters, 384 bytes go
            // to one cluster and the rest continue at the start of the next.
            const uint32_t cluster = f.clusters[at / plan.clusterBytes];
            const uint64_t within = at % plan.clusterBytes;
            const uint64_t piece = std::min(length - done, plan.clusterBytes - within);
            sink.Write(ClusterLba(plan.layout.info, cluster) * kSectorSize + within, block.data() + done, piece);
            done += piece;
        }
        fileOffset += length;
    }
    return lastTime;
}

std::vector<uint8_t> PartitionSector(const BoxImageParams &p, const Plan &plan)
{
    std::vector<uint8_t> sector(kSectorSize, 0);
    // The default sector count runs from the partition start to the disk's end, capped at 32 bits,
    // and is 0 when the disk ends before the partition.
    const uint64_t toDiskEnd = plan.diskSectors > p.partitionStartLba ? plan.diskSectors - p.partitionStartLba : 0;
    const uint32_t sectors =
        p.partitionSectors.value_or(static_cast<uint32_t>(std::min<uint64_t>(toDiskEnd, UINT32_MAX)));
    for (uint32_t i = 0; i < kPartEntryCount; ++i) {
        uint8_t *entry = sector.data() + kPartTableOffset + i * kPartEntrySize;
        // boxPartitionIndex -1 matches no entry, so all four then come from the other-partition
        // arrays; those entries get a type and a start but a zero count.
        if (static_cast<int>(i) == p.boxPartitionIndex) {
            entry[kPartTypeOffset] = kBoxPartitionType;
            StoreLe32(entry + kPartStartLbaOffset, p.partitionStartLba);
            StoreLe32(entry + kPartSectorCountOffset, sectors);
        } else {
            entry[kPartTypeOffset] = p.otherPartitionTypes[i];
            StoreLe32(entry + kPartStartLbaOffset, p.otherPartitionStart[i]);
        }
    }
    // swappedSignature takes precedence over signature; 0x55AA stored little-endian puts 0xAA
    // before 0x55.
    if (p.swappedSignature)
        StoreLe16(sector.data() + kPartSignatureOffset, 0x55AA);
    else if (p.signature)
        StoreLe16(sector.data() + kPartSignatureOffset, kPartSignature);
    return sector;
}

// Text longer than a sector is cut; the rest of the sector is zero, so empty text gives a zero
// first byte.
std::vector<uint8_t> GuideSector(const std::string &text)
{
    std::vector<uint8_t> sector(kGuideSectorSize, 0);
    std::memcpy(sector.data(), text.data(), std::min<size_t>(text.size(), kGuideSectorSize));
    return sector;
}

void WriteDirectory(Sink &sink, const BoxImageParams &p, const Plan &plan)
{
    // The buffer reaches only the highest index written; entries in between without a recording
    // stay zero.
    std::vector<uint8_t> dir(plan.dirWriteSectors * kSectorSize, 0);
    for (const FilePlan &f : plan.files)
        EncodeDirEntry(f.entry, dir.data() + static_cast<size_t>(f.dirIndex) * kDirEntrySize);
    // Raw states are applied after the entries, so they replace a recording's state byte at the
    // same index.
    for (const auto &[index, state] : p.rawStates)
        dir[static_cast<size_t>(index) * kDirEntrySize + DIR_state] = state;
    sink.WriteSectors(plan.layout.info.RootEntSect, dir);

    for (const auto &[index, text] : p.guides)
        sink.WriteSectors(static_cast<uint64_t>(plan.layout.guideLba) + index, GuideSector(text));
    // Recording guides are written after the guides map, so a recording's guide replaces a map
    // entry at the same index.
    for (const FilePlan &f : plan.files)
        if (!f.desc->guide.empty())
            sink.WriteSectors(static_cast<uint64_t>(plan.layout.guideLba) + f.dirIndex, GuideSector(f.desc->guide));
}

void WriteBitmaps(Sink &sink, const BoxImageParams &p, const Plan &plan)
{
    const VfsInfoSector &info = plan.layout.info;
    const uint64_t bits = plan.bitmapBytes * 8;
    for (const FilePlan &f : plan.files) {
        // Each recording gets a bitmap with only its own clusters set, written at its bmapLba.
        std::vector<uint8_t> map(plan.bitmapBytes, 0);
        for (uint32_t c : f.clusters)
            BitmapSet(map.data(), c);  // every cluster was checked against the bitmap's size
        sink.WriteSectors(f.entry.bmapLba, map);
    }

    std::vector<uint8_t> freeMap(plan.bitmapBytes, 0);
    for (uint32_t c : plan.layout.reservedClusters)
        if (c < bits)
            BitmapSet(freeMap.data(), c);
    for (const FilePlan &f : plan.files)
        for (uint32_t c : f.clusters)
            BitmapSet(freeMap.data(), c);
    // Clusters that the significant bytes name but the volume lacks.
    const uint64_t significantBits = std::min<uint64_t>(static_cast<uint64_t>(info.BitmapbyteSize) * 8, bits);
    // Example: 250 clusters with BitmapbyteSize 32 set bits 250 through 255, so clusters the
    // volume lacks show as used.
    for (uint64_t c = p.clusters; c < significantBits; ++c)
        BitmapSet(freeMap.data(), static_cast<uint32_t>(c));
    // forceFree is applied before forceUsed, so a cluster named in both ends up used.
    for (uint32_t c : p.forceFree)
        BitmapClear(freeMap.data(), c);
    for (uint32_t c : p.forceUsed)
        BitmapSet(freeMap.data(), c);
    sink.WriteSectors(info.FreeBitmapLba, freeMap);
}

// Every sector that a recording's list reaches, its empty slots zero. Lists
// that share a sector are put together in it, whatever their order.
void WriteMarks(Sink &sink, const Plan &plan)
{
    const VfsInfoSector &info = plan.layout.info;
    std::map<uint64_t, std::vector<uint8_t>> sectors;
    for (const FilePlan &f : plan.files) {
        if (f.desc->marks.empty())
            continue;
        const uint64_t first = MarkListFirstLba(info, f.dirIndex);
        for (uint64_t s = 0; s < MarkListReach(info); ++s)
            sectors.try_emplace(first + s, kSectorSize, 0);
        for (uint32_t m = 0; m < f.desc->marks.size(); ++m)
            EncodeMarkEntry(f.desc->marks[m],
                            sectors[first + m / kMarksPerSector].data() + (m % kMarksPerSector) * kMarkEntrySize);
    }
    // Sectors go out in ascending LBA order, each written once with every list's slots in it.
    for (const auto &[lba, bytes] : sectors)
        sink.WriteSectors(lba, bytes);
}

// Content first, then the volume's records, so that the records stand even
// where a damaged layout makes content overlap them.
void WriteImage(Sink &sink, const BoxImageParams &p, Plan &plan)
{
    std::vector<uint8_t> block(kRecordBlockSize);
    for (FilePlan &f : plan.files) {
        const uint32_t lastTime = WriteContent(sink, plan, f, block);
        // The duration is resolved only now, because its default is the last whole block's
        // RecHdTime; layout.entries receives the entry as finally written.
        f.entry.duration = f.desc->duration.value_or(lastTime);
        plan.layout.entries[f.dirIndex] = f.entry;
    }
    // The partition sector sits at LBA 0; sectors beyond a small explicit diskSectors are dropped
    // by the sink.
    sink.WriteSectors(0, PartitionSector(p, plan));
    std::vector<uint8_t> infoSector(kSectorSize, 0);
    EncodeInfoSector(plan.layout.info, infoSector.data());
    sink.WriteSectors(plan.layout.infoLba, infoSector);
    WriteDirectory(sink, p, plan);
    WriteBitmaps(sink, p, plan);
    WriteMarks(sink, plan);
}

// splitmix64: a cheap, well-mixed generator for the block pattern.
uint64_t Mix(uint64_t &state)
{
    // Each call advances state, so successive calls from one seed give a repeatable sequence.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

void DefaultBlockFill(const BoxRecording &desc, uint32_t blockNo, uint8_t *block)
{
    // The seed fills the high 32 bits and blockNo the low, so every (seed, blockNo) pair gives its
    // own pattern, identical each time; WriteContent and RecordingContent therefore produce the
    // same bytes.
    uint64_t state = (static_cast<uint64_t>(desc.seed) << 32) | blockNo;
    for (uint32_t at = 0; at < kStreamBytesPerBlock; at += 8) {
        const uint64_t v = Mix(state);
        StoreLe32(block + at, static_cast<uint32_t>(v));
        StoreLe32(block + at + 4, static_cast<uint32_t>(v >> 32));
    }
    // Sync bytes are stored over the pattern at the start of each transport packet.
    for (uint32_t packet = 0; packet < kStreamBytesPerBlock; packet += kTsPacketSize)
        block[packet] = 0x47;  // transport stream sync byte
    uint8_t *trailer = block + kTrailerOffset;
    // The trailer pattern continues the same state after the stream bytes.
    for (uint32_t at = 0; at < kBlockTrailerSize; at += 8) {
        const uint64_t v = Mix(state);
        StoreLe32(trailer + at, static_cast<uint32_t>(v));
        StoreLe32(trailer + at + 4, static_cast<uint32_t>(v >> 32));
    }
    // The numbered fields are stored after the pattern so they replace it: block 5 at 2 seconds
    // per block gets RecNbr 5 and RecHdTime 10.
    StoreLe32(trailer + TRAILER_RecNbr, blockNo);
    StoreLe32(trailer + TRAILER_RecHdTime, blockNo * desc.secondsPerBlock);
    SetBlockMarkIndex(block, 0);
    SetBlockMarkFlag(block, 0);
}

// Uses the current MarksPerFile, so it must be set before this call. The recording has no content;
// its marks hold index m and InfoNbr m + 1, in order, and the raw state makes the entry read as
// free while its list stays filled.
void AddDeletedRecordingMarks(BoxImageParams &params, uint32_t dirIndex)
{
    BoxRecording deleted;
    deleted.name = "Deleted";
    deleted.dirIndex = dirIndex;
    deleted.marks.resize(params.MarksPerFile);
    for (uint32_t m = 0; m < deleted.marks.size(); ++m) {
        deleted.marks[m].index = m;
        deleted.marks[m].type = kMarkTypeOrdinary;
        deleted.marks[m].InfoNbr = m + 1;
    }
    params.recordings.push_back(deleted);
    params.rawStates[dirIndex] = kDirStateFree;
}

std::vector<uint8_t> RecordingContent(const BoxRecording &desc)
{
    const uint64_t total = static_cast<uint64_t>(desc.blocks) * kRecordBlockSize + desc.tailBytes;
    std::vector<uint8_t> content(total, 0);
    // The same block loop as WriteContent, but into one buffer; the last block is cut to the total
    // length.
    for (uint64_t at = 0, blockNo = 1; at < total; at += kRecordBlockSize, ++blockNo) {
        std::vector<uint8_t> block(kRecordBlockSize, 0);
        if (desc.fill)
            desc.fill(static_cast<uint32_t>(blockNo), block.data());
        else
            DefaultBlockFill(desc, static_cast<uint32_t>(blockNo), block.data());
        std::memcpy(content.data() + at, block.data(), std::min<uint64_t>(kRecordBlockSize, total - at));
    }
    return content;
}

// Planning completes, and may throw, before any image memory is allocated; the layout is moved out
// only after WriteImage has filled its entries.
std::vector<uint8_t> BuildBoxImage(const BoxImageParams &params, BoxImageLayout *layout)
{
    Plan plan = Planner(params).Make();
    if (plan.layout.diskBytes > kMaxMemoryImageBytes)
        Refuse("image of " + std::to_string(plan.layout.diskBytes) + " bytes too large for memory");
    std::vector<uint8_t> image(plan.layout.diskBytes, 0);
    MemorySink sink(image);
    WriteImage(sink, params, plan);
    if (layout)
        *layout = std::move(plan.layout);
    return image;
}

void BuildBoxImageFile(const BoxImageParams &params, const std::string &path, BoxImageLayout *layout)
{
    Plan plan = Planner(params).Make();
    // The file is created or truncated before writing; the sink closes it on return, and when
    // writing throws.
    FileSink sink(path, plan.layout.diskBytes);
    WriteImage(sink, params, plan);
    if (layout)
        *layout = std::move(plan.layout);
}
