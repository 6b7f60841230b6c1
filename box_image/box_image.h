// Box image builder: builds box disk images from parameters and checks a volume's
// invariants by reading the image directly (independently of the box file
// system's code). Works on an image in memory or in a (sparse) file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vfs/vfs_format.h"

// Fills one record block (handed over zeroed): the stream bytes and the
// trailer. blockNo counts from 1; a partial tail block is filled whole and
// cut. The default fill writes a pattern derived from (seed, blockNo) into
// the stream bytes, RecNbr = blockNo, RecHdTime = blockNo * secondsPerBlock,
// markIndex 0, markFlag 0 and a pattern in the other trailer bytes.
using BlockFill = std::function<void(uint32_t blockNo, uint8_t *block)>;

struct BoxRecording {
    std::string name;                  // stored as given (up to 32 bytes; no NUL when 32)
    std::optional<uint32_t> dirIndex;  // default: the next index not yet taken
    uint32_t blocks = 0;               // whole record blocks
    uint32_t tailBytes = 0;            // extra bytes after the blocks (a partial block)
    std::vector<uint32_t> clusters;    // explicit data clusters, in any order: the content goes into
                                       // them in ascending cluster order, as the format reads it;
                                       // more than the content needs = spare clusters (below);
                                       // empty = allocate ascending from the first free data cluster
    uint32_t extraClusters = 0;        // allocate this many spare clusters beyond the content; a file
                                       // with spare clusters gets ls 0 (its last cluster counts full)
    std::optional<uint32_t> duration;  // default: RecHdTime of the last block (0 without blocks)
    std::optional<uint32_t> cs;        // override the stored cs (to make a broken entry)
    std::optional<uint32_t> ls;        // override the stored ls
    std::optional<uint32_t> bmapLba;   // default: RootEntSect + SectorsPerCluster + dirIndex * BitmapSectors
    std::string guide;                 // guide text; empty = first byte 0
    std::vector<MarkEntry> marks;      // written to slots 0.. as given
    uint32_t secondsPerBlock = 2;      // for the default fill
    uint32_t seed = 1;                 // for the default fill
    BlockFill fill;                    // overrides the default fill
};

struct BoxImageParams {
    uint64_t diskSectors = 0;  // 0 = just large enough for the volume's clusters and every
                               // area written; else exactly this size (writes beyond are dropped)
    // Partition table.
    bool signature = true;                          // 0x55 0xAA at 0x1FE
    bool swappedSignature = false;                  // 0xAA 0x55 instead
    int boxPartitionIndex = 0;                      // -1 = no 0xBB entry
    uint8_t otherPartitionTypes[4] = {0, 0, 0, 0};  // type bytes of the other entries
    uint32_t otherPartitionStart[4] = {0, 0, 0, 0};
    uint32_t partitionStartLba = 63;           // start of the box partition (the info sector)
    std::optional<uint32_t> partitionSectors;  // the entry's sector count; default: to the disk's end
    // VfsInfoSector fields; 0 = computed from the layout where marked.
    uint32_t SectorbyteSize = 512;
    uint32_t SectorsPerCluster = 32;
    uint32_t RootEntrys = 16;
    uint32_t RootEntSect = 0;     // 0 = partitionStartLba + 1
    uint32_t FreeBitmapLba = 0;   // 0 = computed (in a reserved cluster)
    uint32_t BitmapbyteSize = 0;  // 0 = clusters / 8 rounded up (the free-cluster bitmap shows
                                  // the bits of clusters that the volume lacks as used)
    uint32_t BitmapSectors = 1;
    uint32_t clusters = 256;  // clusters of the volume (cluster 0 included)
    uint32_t freeInodes = 0;
    uint32_t MarkFiles = 0xFFFFFFFF;  // 0xFFFFFFFF = RootEntrys - 1
    bool withMarks = true;            // false: LBA 0 (no mark lists)
    uint32_t markLba = 0;             // 0 = computed (in reserved clusters); the lists of indexes
                                      // without marks are left zero (empty)
    uint16_t MarksPerFile = 16;
    uint32_t Entrys = 0;
    uint32_t LBASize = 0;
    // Directory content.
    std::vector<BoxRecording> recordings;
    std::map<uint32_t, uint8_t> rawStates;   // state byte of directory indexes (0xFF end, 0x07 corrupt, ...);
                                             // on a recording's index it overrides the recording's state
    std::map<uint32_t, std::string> guides;  // guide text of indexes without a recording
    // Free-cluster bitmap: clusters to show free although used, or used although free.
    std::vector<uint32_t> forceFree;
    std::vector<uint32_t> forceUsed;
};

// Where the builder put things (absolute LBAs).
struct BoxImageLayout {
    uint32_t infoLba = 0;
    VfsInfoSector info{};
    uint32_t guideLba = 0;                                   // guide sector of index 0
    uint32_t firstDataCluster = 0;                           // first cluster not reserved for the volume's records
    std::vector<uint32_t> reservedClusters;                  // clusters holding the volume's records
    std::map<uint32_t, std::vector<uint32_t>> fileClusters;  // dirIndex -> its clusters, file order
    std::map<uint32_t, VfsDirEntry> entries;                 // dirIndex -> the entry as written
    uint64_t diskBytes = 0;
};

// Absolute LBA of sector 0 of a cluster (64-bit: no wrap for any field values).
inline uint64_t ClusterLba(const VfsInfoSector &info, uint32_t cluster)
{
    return static_cast<uint64_t>(info.RootEntSect) + static_cast<uint64_t>(cluster) * info.SectorsPerCluster;
}

// The format's mark lists: list f begins MarksPerFile / 8 sectors (rounded
// down) after list f - 1, and its slot m lies in sector m / 8 of it. A list
// therefore reaches ceil(MarksPerFile / 8) sectors, into the first sector of
// the next list when MarksPerFile is not a multiple of 8.
inline uint64_t MarkListStride(const VfsInfoSector &info) { return info.MarksPerFile / kMarksPerSector; }
inline uint64_t MarkListReach(const VfsInfoSector &info)
{
    return (info.MarksPerFile + kMarksPerSector - 1) / kMarksPerSector;
}
inline uint64_t MarkListFirstLba(const VfsInfoSector &info, uint32_t dirIndex)
{
    return info.LBA + dirIndex * MarkListStride(info);
}
// Sectors that the lists of indexes 0 .. lastIndex reach.
inline uint64_t MarkAreaSectors(const VfsInfoSector &info, uint64_t lastIndex)
{
    return lastIndex * MarkListStride(info) + MarkListReach(info);
}

// Reads or writes byte ranges of an image (memory or file).
struct ImageIo {
    std::function<bool(uint64_t offset, uint32_t length, uint8_t *out)> read;
    std::function<bool(uint64_t offset, uint32_t length, const uint8_t *in)> write;
};
ImageIo MemoryIo(std::vector<uint8_t> &image);
ImageIo FileIo(const std::string &path);  // pread/pwrite on an existing file

// Builds the image in memory; throws std::invalid_argument for a layout that
// cannot be built (overlapping areas, not enough clusters, the marks of two
// recordings in one slot of lists that share a sector). Only what the
// builder computes itself is validated: explicit out-of-model values (e.g.
// BitmapSectors 33, SectorbyteSize 0, a directory larger than cluster 0) are
// written as given. With a SectorbyteSize other than 512 the directory and
// guide sectors are laid out as for 512.
std::vector<uint8_t> BuildBoxImage(const BoxImageParams &params, BoxImageLayout *layout = nullptr);
// Builds the image into a sparse file (created or truncated), block by block,
// without holding the recordings in memory.
void BuildBoxImageFile(const BoxImageParams &params, const std::string &path, BoxImageLayout *layout = nullptr);

// Checker: reads the volume through io and returns every broken invariant as
// a line of text; empty = consistent. Checks: box partition and info sector
// readable; the data model's limits (SectorbyteSize 512, SectorsPerCluster
// not 0, a bitmap of 1..32 sectors, BitmapbyteSize within it, the root
// directory within cluster 0); then, for every used entry of the table (those
// behind a 0xFF end entry included): a cluster owned by two files; a file cluster marked
// free; a file cluster among the reserved clusters (cluster 0, directory and
// guide sectors, the cluster-bitmap area, the free-cluster bitmap, the
// mark-list area) or beyond BitmapbyteSize*8; cs not equal to the file's
// cluster count (set bits above bit 0); ls not below the cluster size, or not
// 0 without a cluster; a mark list out of order (index not its slot, InfoNbr
// not strictly ascending, a used slot after an empty one, a slot after the
// End mark). Corrupt entry states, leaked clusters and reserved clusters
// shown free are not reported. Line texts (tests match on them):
//   "entry N (name): cluster C is also owned by entry M"
//   "entry N (name): cluster C is marked free"
//   "entry N (name): cluster C is reserved for the volume's records"
//   "entry N (name): cluster C lies beyond BitmapbyteSize*8 (B clusters)"
//   "entry N (name): cs X but Y clusters in its bitmap"
//   "entry N (name): ls X not below the cluster size Y" / "ls X without a cluster"
//   "entry N: mark slot M holds index I" / "InfoNbr I is not above J" /
//   "is used after an empty slot" / "comes after the End mark"
std::vector<std::string> CheckBoxVolume(const ImageIo &io);
std::vector<std::string> CheckBoxVolume(const std::vector<uint8_t> &image);

// Readers for test assertions, independent of the box file system.
struct BoxVolumeView {
    uint32_t infoLba = 0;
    VfsInfoSector info{};
};
std::optional<BoxVolumeView> ReadBoxVolume(const ImageIo &io);
std::optional<VfsDirEntry> ReadDirEntry(const ImageIo &io, const BoxVolumeView &v, uint32_t dirIndex);
std::optional<uint32_t> FindDirIndex(const ImageIo &io, const BoxVolumeView &v, const std::string &name);
std::vector<uint32_t> ReadFileClusters(const ImageIo &io, const BoxVolumeView &v, const VfsDirEntry &e);
std::vector<uint8_t> ReadFileContent(const ImageIo &io, const BoxVolumeView &v, const VfsDirEntry &e);  // cs/ls exact
// Streams the same content cluster by cluster (for files too large to hold);
// visit returns false to stop. Returns false when a read failed.
bool VisitFileContent(const ImageIo &io, const BoxVolumeView &v, const VfsDirEntry &e,
                      const std::function<bool(uint64_t fileOffset, const uint8_t *data, uint32_t length)> &visit);
std::vector<MarkEntry> ReadMarkList(const ImageIo &io, const BoxVolumeView &v, uint32_t dirIndex);  // all slots
std::vector<uint8_t> ReadGuideSector(const ImageIo &io, const BoxVolumeView &v, uint32_t dirIndex);
std::vector<uint8_t> ReadFreeBitmap(const ImageIo &io, const BoxVolumeView &v);

// A recording deleted before, whose marks its delete left in the mark list:
// a free entry at dirIndex whose list holds MarksPerFile ordinary marks.
void AddDeletedRecordingMarks(BoxImageParams &params, uint32_t dirIndex);

// The default block content, for comparing read-back data.
void DefaultBlockFill(const BoxRecording &desc, uint32_t blockNo, uint8_t *block);
// The whole content the builder writes for a recording (blocks and tail).
std::vector<uint8_t> RecordingContent(const BoxRecording &desc);
