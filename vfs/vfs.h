// The box file system: one mounted volume per process, two open-file slots,
// a one-sector metadata cache. Procedural interface over process-wide state.
#pragma once

#include <cstdint>

#include "vfs/vfs_format.h"

struct BoxDisk;  // disk/box_disk.h: the open raw disk

// Binding of the box file system to a disk (owned by the recording transfer).
struct MountState {
    uint8_t mounted;  // 1 while the window's scan has a box volume mounted
    BoxDisk *disk;    // the disk in use
};

// Result codes of the box file system.
inline constexpr int VFS_OK = 0;
inline constexpr int VFS_ERR_NONAME_NOSPACE = 1;   // no name, no free cluster, close of a free slot
inline constexpr int VFS_ERR_MARKS = 2;            // no mark lists, index or slot out of range
inline constexpr int VFS_ERR_INVALID = 3;          // bad handle, no box volume, wrong trailer, mark refused
inline constexpr int VFS_ERR_ALREADY_OPEN = 4;     // file already open; its slot is handed out
inline constexpr int VFS_ERR_EXISTS_NOTFOUND = 5;  // create: name exists; read: name not found
inline constexpr int VFS_EOF = 6;                  // end of file
inline constexpr int VFS_ERR_DISK = 7;             // a disk transfer failed
inline constexpr int VFS_ERR_NOMORE = 8;           // nothing more (bits, entries, clusters, index)
inline constexpr int VFS_ERR_CORRUPT = 9;          // corrupt directory entry (printout)

// Open modes (only mask 0x300 is looked at) and close modes.
inline constexpr int VFS_MODE_MASK = 0x300;
inline constexpr int VFS_MODE_READ = 0x100;
inline constexpr int VFS_MODE_CREATE = 0x200;
inline constexpr int VFS_OPEN_READ = 0x102;    // what callers pass to read
inline constexpr int VFS_OPEN_CREATE = 0x202;  // what callers pass to create
inline constexpr int VFS_CLOSE_DELETE = 0;
inline constexpr int VFS_CLOSE_STORE = 1;
inline constexpr int VFS_CLOSE_NOSTORE = 2;

inline constexpr uint32_t VFS_NONE = 0xFFFFFFFFu;  // "-1" of the bit scans and freeHint

// Open-file slot; also the file-info record of VFS_GetFileInfo.
struct VfsFile {
    uint16_t inUse;
    VfsDirEntry entry;
    uint8_t *clusterBitmap;  // BitmapSectors x SectorbyteSize bytes, heap, owned while open
    uint32_t bitmapBytes;    // BitmapbyteSize: the bytes scanned
    uint32_t allocHint;
    uint16_t dirIndex;
    uint32_t lastCluster;
    uint32_t dirSectorLba;
    uint16_t dirSlot;
    uint32_t readCluster;
    uint32_t readOffset;
    uint32_t writeCluster;
    uint32_t writeSector;
};

// Which transfer the box file system's last VFS_ERR_DISK came from.
enum class VfsDiskFault : uint8_t { None, Read, Write };

// Volume state, mount and sector cache.
int VFS_init(MountState *state);  // always 0
VfsDiskFault VFS_LastDiskFault();
[[nodiscard]] int VFS_mount();
[[nodiscard]] int VFS_ListDir(uint32_t cluster);
uint8_t *VFS_ReadClusterSector(uint32_t cluster, uint32_t sector);
uint32_t VFS_SectorsPerCluster();
void VFS_lock();
void VFS_unlock();

// Cluster bitmaps and allocation.
[[nodiscard]] uint32_t FindFreeBit(const uint8_t *array, uint32_t length, int *code);
[[nodiscard]] uint32_t FindNextSetBit(const uint8_t *array, uint32_t start, uint32_t length, int *code);
[[nodiscard]] int VFS_AllocClusters(VfsFile *file, uint32_t n);
void VFS_FreeClusters(const uint8_t *clusterBitmap, uint32_t bitmapBytes);
[[nodiscard]] int VFS_FlushFreeBitmap();  // 0, or 7 when the disk refused the write

// Opening, creating and closing files.
[[nodiscard]] int VFS_open(VfsFile **place, const char *name, int mode);
// A store (VFS_CLOSE_STORE) flushes the file's data to the device, writes its
// entry, cluster bitmap and free-cluster bitmap and flushes again: they are on
// the device when it returns 0, and it returns 7 when a write or flush failed.
[[nodiscard]] int VFS_close(VfsFile *file, int mode);
[[nodiscard]] int VFS_GetFileInfo(uint16_t index, VfsFile *record);
[[nodiscard]] int VFS_CreateDirEntry(VfsFile *file, const char *name, uint8_t attribute);
[[nodiscard]] int VFS_FlushFileHead(VfsFile *file);
[[nodiscard]] int VFS_DeleteFileHead(VfsFile *file);

// Reading, appending and seeking.
[[nodiscard]] int32_t VFS_read(VfsFile **place, void *buffer, int32_t length, int *status);
[[nodiscard]] int32_t VFS_write(VfsFile **place, const void *data, uint32_t length, int *status);
[[nodiscard]] int VFS_NextCluster(VfsFile *file);
[[nodiscard]] int VFS_PrevCluster(VfsFile *file);
[[nodiscard]] int VFS_SeekClusters(VfsFile *file, int32_t count);
[[nodiscard]] int VFS_seek(VfsFile *file, int32_t distance, uint8_t mode);

// Marks, record info and guide sectors.
[[nodiscard]] int VFS_ResetMarkListInfo(uint16_t fileIndex);
[[nodiscard]] int VFS_PutMark(uint16_t fileIndex, uint16_t slot, const MarkEntry *mark);
[[nodiscard]] int VFS_SetMarkInfo(uint16_t fileIndex, MarkEntry *mark);
[[nodiscard]] int VFS_SetRecordInfo(const MarkEntry *mark, uint8_t flag);
[[nodiscard]] int VFS_GetEventInfo(uint16_t dirIndex, uint8_t *buffer);  // 1 read, 0 failed
int VFS_PutEventInfo(uint16_t dirIndex, const uint8_t *buffer);          // always 0: read it back
