// The box disk's on-disk format: partition table, info sector, root directory,
// guide sectors, mark lists, bitmaps and record blocks. Field offsets are
// byte offsets within their record; all fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------- helpers

inline uint16_t LoadLe16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLe32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
        (static_cast<uint32_t>(p[3]) << 24);
}
inline void StoreLe16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// ---------------------------------------------------------------- units

inline constexpr uint32_t kSectorSize = 512;  // bytes per sector (LBA unit)
inline constexpr uint64_t LbaToOffset(uint32_t lba) { return static_cast<uint64_t>(lba) * kSectorSize; }

// ---------------------------------------------------------------- partition table (LBA 0)

inline constexpr uint32_t kPartTableOffset = 0x1BE;  // first of four 16-byte entries
inline constexpr uint32_t kPartEntrySize = 16;
inline constexpr uint32_t kPartEntryCount = 4;
inline constexpr uint32_t kPartTypeOffset = 4;           // within an entry (BYTE)
inline constexpr uint32_t kPartStartLbaOffset = 8;       // within an entry (DWORD, LBA)
inline constexpr uint32_t kPartSectorCountOffset = 12;   // within an entry (DWORD, sectors; 0 = not given)
inline constexpr uint32_t kPartSignatureOffset = 0x1FE;  // 0x55, 0xAA
inline constexpr uint16_t kPartSignature = 0xAA55;
inline constexpr uint8_t kBoxPartitionType = 0xBB;

// ---------------------------------------------------------------- VfsInfoSector

inline constexpr uint32_t kInfoSectorBytes = 0x70;        // bytes taken into volumeInfo
inline constexpr uint32_t INFO_SectorbyteSize = 0x28;     // DWORD
inline constexpr uint32_t INFO_SectorsPerCluster = 0x2C;  // DWORD
inline constexpr uint32_t INFO_RootEntrys = 0x38;         // DWORD
inline constexpr uint32_t INFO_RootEntSect = 0x3C;        // DWORD, LBA of cluster 0
inline constexpr uint32_t INFO_FreeBitmapLba = 0x40;      // DWORD, LBA
inline constexpr uint32_t INFO_BitmapbyteSize = 0x44;     // DWORD
inline constexpr uint32_t INFO_BitmapSectors = 0x48;      // DWORD
inline constexpr uint32_t INFO_freeInodes = 0x54;         // DWORD, printed only
inline constexpr uint32_t INFO_MarkFiles = 0x58;          // DWORD, highest index with a mark list
inline constexpr uint32_t INFO_LBA = 0x60;                // DWORD, mark-list area; 0 = none
inline constexpr uint32_t INFO_Entrys = 0x64;             // DWORD, printed only
inline constexpr uint32_t INFO_LBASize = 0x68;            // DWORD, printed only
inline constexpr uint32_t INFO_MarksPerFile = 0x6C;       // WORD
static_assert(INFO_MarksPerFile + 2 + 2 == kInfoSectorBytes);

struct VfsInfoSector {
    uint32_t SectorbyteSize;
    uint32_t SectorsPerCluster;
    uint32_t RootEntrys;
    uint32_t RootEntSect;
    uint32_t FreeBitmapLba;
    uint32_t BitmapbyteSize;
    uint32_t BitmapSectors;
    uint32_t freeInodes;
    uint32_t MarkFiles;
    uint32_t LBA;
    uint32_t Entrys;
    uint32_t LBASize;
    uint16_t MarksPerFile;
};

inline VfsInfoSector DecodeInfoSector(const uint8_t *p)
{
    VfsInfoSector v{};
    v.SectorbyteSize = LoadLe32(p + INFO_SectorbyteSize);
    v.SectorsPerCluster = LoadLe32(p + INFO_SectorsPerCluster);
    v.RootEntrys = LoadLe32(p + INFO_RootEntrys);
    v.RootEntSect = LoadLe32(p + INFO_RootEntSect);
    v.FreeBitmapLba = LoadLe32(p + INFO_FreeBitmapLba);
    v.BitmapbyteSize = LoadLe32(p + INFO_BitmapbyteSize);
    v.BitmapSectors = LoadLe32(p + INFO_BitmapSectors);
    v.freeInodes = LoadLe32(p + INFO_freeInodes);
    v.MarkFiles = LoadLe32(p + INFO_MarkFiles);
    v.LBA = LoadLe32(p + INFO_LBA);
    v.Entrys = LoadLe32(p + INFO_Entrys);
    v.LBASize = LoadLe32(p + INFO_LBASize);
    v.MarksPerFile = LoadLe16(p + INFO_MarksPerFile);
    return v;
}

inline void EncodeInfoSector(const VfsInfoSector &v, uint8_t *p)
{
    StoreLe32(p + INFO_SectorbyteSize, v.SectorbyteSize);
    StoreLe32(p + INFO_SectorsPerCluster, v.SectorsPerCluster);
    StoreLe32(p + INFO_RootEntrys, v.RootEntrys);
    StoreLe32(p + INFO_RootEntSect, v.RootEntSect);
    StoreLe32(p + INFO_FreeBitmapLba, v.FreeBitmapLba);
    StoreLe32(p + INFO_BitmapbyteSize, v.BitmapbyteSize);
    StoreLe32(p + INFO_BitmapSectors, v.BitmapSectors);
    StoreLe32(p + INFO_freeInodes, v.freeInodes);
    StoreLe32(p + INFO_MarkFiles, v.MarkFiles);
    StoreLe32(p + INFO_LBA, v.LBA);
    StoreLe32(p + INFO_Entrys, v.Entrys);
    StoreLe32(p + INFO_LBASize, v.LBASize);
    StoreLe16(p + INFO_MarksPerFile, v.MarksPerFile);
}

// ---------------------------------------------------------------- VfsDirEntry (64 bytes)

inline constexpr uint32_t kDirEntrySize = 64;
inline constexpr uint32_t kDirNameSize = 32;      // NUL-terminated, at most 31 characters
inline constexpr uint32_t DIR_state = 0x00;       // BYTE
inline constexpr uint32_t DIR_byte01 = 0x01;      // BYTE, 0x10 at creation
inline constexpr uint32_t DIR_attribute = 0x02;   // BYTE
inline constexpr uint32_t DIR_byte03 = 0x03;      // BYTE, 1 at creation
inline constexpr uint32_t DIR_name = 0x04;        // 32 bytes
inline constexpr uint32_t DIR_cs = 0x24;          // DWORD, clusters allocated
inline constexpr uint32_t DIR_ls = 0x28;          // DWORD, bytes used in the last cluster
inline constexpr uint32_t DIR_bmapLba = 0x2C;     // DWORD, LBA of the cluster bitmap
inline constexpr uint32_t DIR_reserved30 = 0x30;  // DWORD
inline constexpr uint32_t DIR_bitmapSize = 0x34;  // DWORD
inline constexpr uint32_t DIR_reserved38 = 0x38;  // DWORD
inline constexpr uint32_t DIR_duration = 0x3C;    // DWORD, RecHdTime of the last block

inline constexpr uint8_t kDirStateFree = 0x00;
inline constexpr uint8_t kDirStateUsed = 0x01;
inline constexpr uint8_t kDirStateEnd = 0xFF;
inline constexpr uint8_t kDirCreateByte01 = 0x10;
inline constexpr uint8_t kDirCreateByte03 = 0x01;
inline constexpr uint8_t kDirAttributeFile = 0x20;

// In-core copy of a directory entry; every byte of the record has a field, so
// decoding and encoding are lossless.
struct VfsDirEntry {
    uint8_t state;
    uint8_t byte01;
    uint8_t attribute;
    uint8_t byte03;
    char name[kDirNameSize];  // not necessarily NUL-terminated when read from disk
    uint32_t cs;
    uint32_t ls;
    uint32_t bmapLba;
    uint32_t reserved30;
    uint32_t bitmapSize;
    uint32_t reserved38;
    uint32_t duration;
};

static_assert(sizeof(VfsDirEntry) == kDirEntrySize, "every byte of the entry has a field");
static_assert(DIR_duration + 4 == kDirEntrySize);

inline VfsDirEntry DecodeDirEntry(const uint8_t *p)
{
    VfsDirEntry e{};
    e.state = p[DIR_state];
    e.byte01 = p[DIR_byte01];
    e.attribute = p[DIR_attribute];
    e.byte03 = p[DIR_byte03];
    std::memcpy(e.name, p + DIR_name, kDirNameSize);
    e.cs = LoadLe32(p + DIR_cs);
    e.ls = LoadLe32(p + DIR_ls);
    e.bmapLba = LoadLe32(p + DIR_bmapLba);
    e.reserved30 = LoadLe32(p + DIR_reserved30);
    e.bitmapSize = LoadLe32(p + DIR_bitmapSize);
    e.reserved38 = LoadLe32(p + DIR_reserved38);
    e.duration = LoadLe32(p + DIR_duration);
    return e;
}

inline void EncodeDirEntry(const VfsDirEntry &e, uint8_t *p)
{
    p[DIR_state] = e.state;
    p[DIR_byte01] = e.byte01;
    p[DIR_attribute] = e.attribute;
    p[DIR_byte03] = e.byte03;
    std::memcpy(p + DIR_name, e.name, kDirNameSize);
    StoreLe32(p + DIR_cs, e.cs);
    StoreLe32(p + DIR_ls, e.ls);
    StoreLe32(p + DIR_bmapLba, e.bmapLba);
    StoreLe32(p + DIR_reserved30, e.reserved30);
    StoreLe32(p + DIR_bitmapSize, e.bitmapSize);
    StoreLe32(p + DIR_reserved38, e.reserved38);
    StoreLe32(p + DIR_duration, e.duration);
}

// Length of an entry's name, never beyond its 32-byte field.
inline size_t DirNameLength(const VfsDirEntry &e)
{
    const void *nul = std::memchr(e.name, 0, kDirNameSize);
    return nul ? static_cast<size_t>(static_cast<const char *>(nul) - e.name) : kDirNameSize;
}

// ---------------------------------------------------------------- MarkEntry (64 bytes)

inline constexpr uint32_t kMarkEntrySize = 64;
inline constexpr uint32_t kMarkNameSize = 40;
inline constexpr uint32_t kMarksPerSector = 8;     // whatever SectorbyteSize says
inline constexpr uint32_t MARK_index = 0x00;       // DWORD, own slot number
inline constexpr uint32_t MARK_type = 0x04;        // DWORD
inline constexpr uint32_t MARK_name = 0x08;        // 40 bytes
inline constexpr uint32_t MARK_InfoNbr = 0x30;     // DWORD, RecNbr of the marked block
inline constexpr uint32_t MARK_endCluster = 0x34;  // DWORD
inline constexpr uint32_t MARK_endOffset = 0x38;   // DWORD, multiple of 512, 0 = cluster end
inline constexpr uint32_t MARK_time = 0x3C;        // DWORD, RecHdTime of the block

inline constexpr uint32_t kMarkTypeEmpty = 0;
inline constexpr uint32_t kMarkTypeOrdinary = 1;
inline constexpr uint32_t kMarkTypeStart = 8;
inline constexpr uint32_t kMarkTypeEnd = 0x10;

struct MarkEntry {
    uint32_t index;
    uint32_t type;
    char name[kMarkNameSize];
    uint32_t InfoNbr;
    uint32_t endCluster;
    uint32_t endOffset;
    uint32_t time;
};

static_assert(sizeof(MarkEntry) == kMarkEntrySize, "every byte of the entry has a field");
static_assert(MARK_time + 4 == kMarkEntrySize);

inline MarkEntry DecodeMarkEntry(const uint8_t *p)
{
    MarkEntry m{};
    m.index = LoadLe32(p + MARK_index);
    m.type = LoadLe32(p + MARK_type);
    std::memcpy(m.name, p + MARK_name, kMarkNameSize);
    m.InfoNbr = LoadLe32(p + MARK_InfoNbr);
    m.endCluster = LoadLe32(p + MARK_endCluster);
    m.endOffset = LoadLe32(p + MARK_endOffset);
    m.time = LoadLe32(p + MARK_time);
    return m;
}

inline void EncodeMarkEntry(const MarkEntry &m, uint8_t *p)
{
    StoreLe32(p + MARK_index, m.index);
    StoreLe32(p + MARK_type, m.type);
    std::memcpy(p + MARK_name, m.name, kMarkNameSize);
    StoreLe32(p + MARK_InfoNbr, m.InfoNbr);
    StoreLe32(p + MARK_endCluster, m.endCluster);
    StoreLe32(p + MARK_endOffset, m.endOffset);
    StoreLe32(p + MARK_time, m.time);
}

// ---------------------------------------------------------------- bitmaps

inline constexpr uint32_t kMaxBitmapBytes = 16384;  // free-cluster bitmap buffer
inline bool BitmapTest(const uint8_t *map, uint32_t bit) { return (map[bit / 8] >> (bit % 8)) & 1u; }
inline void BitmapSet(uint8_t *map, uint32_t bit) { map[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8)); }
inline void BitmapClear(uint8_t *map, uint32_t bit) { map[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8))); }

// ---------------------------------------------------------------- guide sector

inline constexpr uint32_t kGuideSectorSize = 512;

// ---------------------------------------------------------------- RecordBlock and BlockTrailer

inline constexpr uint32_t kRecordBlockSize = 150528;  // 294 sectors
inline constexpr uint32_t kRecordBlockSectors = kRecordBlockSize / kSectorSize;
inline constexpr uint32_t kStreamBytesPerBlock = 150400;  // 800 packets of 188 bytes
inline constexpr uint32_t kTsPacketSize = 188;
inline constexpr uint32_t kBlockTrailerSize = 128;
inline constexpr uint32_t kTrailerOffset = kStreamBytesPerBlock;  // within the block
inline constexpr uint32_t TRAILER_RecNbr = 0x00;                  // DWORD, counted from 1
inline constexpr uint32_t TRAILER_RecHdTime = 0x04;               // DWORD
inline constexpr uint32_t TRAILER_markIndex = 0x64;               // WORD
inline constexpr uint32_t TRAILER_markFlag = 0x66;                // BYTE
static_assert(kRecordBlockSize == kStreamBytesPerBlock + kBlockTrailerSize);
static_assert(kRecordBlockSize % kSectorSize == 0);
static_assert(kStreamBytesPerBlock == 800 * kTsPacketSize);

// Trailer fields of a whole block held in memory.
inline uint32_t BlockRecNbr(const uint8_t *block) { return LoadLe32(block + kTrailerOffset + TRAILER_RecNbr); }
inline uint32_t BlockRecHdTime(const uint8_t *block) { return LoadLe32(block + kTrailerOffset + TRAILER_RecHdTime); }
inline uint16_t BlockMarkIndex(const uint8_t *block) { return LoadLe16(block + kTrailerOffset + TRAILER_markIndex); }
inline uint8_t BlockMarkFlag(const uint8_t *block) { return block[kTrailerOffset + TRAILER_markFlag]; }
inline void SetBlockMarkIndex(uint8_t *block, uint16_t v) { StoreLe16(block + kTrailerOffset + TRAILER_markIndex, v); }
inline void SetBlockMarkFlag(uint8_t *block, uint8_t v) { block[kTrailerOffset + TRAILER_markFlag] = v; }
