// Opening, creating and closing files; directory lookup by index.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk/box_disk.h"
#include "vfs/vfs_state.h"

using namespace vfs;

namespace {

// Where the name search found an entry.
struct FoundEntry {
    bool found = false;
    VfsDirEntry entry{};
    uint32_t sectorLba = 0;
    uint16_t slot = 0;
    uint16_t index = 0;
};

// The entry under the cursor, as a lookup reports it.
FoundEntry FoundAt(const DirCursor &c, const VfsDirEntry &entry)
{
    return {true, entry, c.lba, static_cast<uint16_t>(c.slot), static_cast<uint16_t>(c.index)};
}

// Entry name equals the given name, compared within the 32-byte field.
bool NameMatches(const VfsDirEntry &entry, const char *name)
{
    return std::strncmp(entry.name, name, kDirNameSize) == 0;
}

unsigned AddressBits(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

void ClearPositions(VfsFile *file)
{
    file->readCluster = 0;
    file->readOffset = 0;
    file->writeCluster = 0;
    file->writeSector = 0;
}

// Walks the root directory for a used entry of that name. VFS_OK (found or
// not, in *out) or VFS_ERR_DISK.
int SearchName(const char *name, FoundEntry *out)
{
    DirCursor c;
    for (DirFirst(&c, 0); !DirAtEnd(c); DirNext(&c)) {
        uint8_t *raw = nullptr;
        const int loaded = DirEntryBytes(&c, &raw);
        if (loaded != VFS_OK)
            return loaded == VFS_ERR_NOMORE ? VFS_OK : loaded;
        const VfsDirEntry e = DecodeDirEntry(raw);
        if (e.state == kDirStateEnd) {
            std::printf("\n Path not found");
            return VFS_OK;
        }
        if (e.state == kDirStateUsed && NameMatches(e, name)) {
            std::printf("\n Path found");
            *out = FoundAt(c, e);
            return VFS_OK;
        }
    }
    return VFS_OK;
}

// The directory sector of a slot's entry, read afresh.
int LoadHeadSector(const VfsFile *file, uint8_t **sector)
{
    if (file->dirSlot >= DirEntriesPerSector(volumeInfo))
        return VFS_ERR_INVALID;
    return LoadSector(file->dirSectorLba, true, sector);
}

// A new cluster-bitmap buffer for a slot; null when none can be had.
uint8_t *NewBitmapBuffer() { return static_cast<uint8_t *>(std::malloc(BitmapBufferBytes(volumeInfo))); }

int OpenForReading(VfsFile *slot, int slotNumber, const FoundEntry &found, VfsFile **place)
{
    if (!found.found) {
        std::printf("\n File not availible!!!");
        return VFS_ERR_EXISTS_NOTFOUND;
    }
    std::printf("\nopen file OK ");
    std::printf("%.*s", static_cast<int>(DirNameLength(found.entry)), found.entry.name);
    std::printf(" Idx ->0x%x", slotNumber);
    std::printf("\n allocate buffer for bitmap ->");
    uint8_t *bitmap = NewBitmapBuffer();
    if (bitmap == nullptr)
        return VFS_ERR_NOMORE;
    std::printf(" 0x%x", AddressBits(bitmap));
    std::printf("\n load bitmap");
    if (ReadSectors(found.entry.bmapLba, volumeInfo.BitmapSectors, bitmap) != VFS_OK) {
        std::free(bitmap);
        return VFS_ERR_DISK;
    }
    slot->entry = found.entry;
    slot->dirSectorLba = found.sectorLba;
    slot->dirSlot = found.slot;
    slot->dirIndex = found.index;
    ClearPositions(slot);
    slot->inUse = 1;
    slot->clusterBitmap = bitmap;
    slot->bitmapBytes = volumeInfo.BitmapbyteSize;
    slot->lastCluster = 0;
    uint32_t c = 0;
    while (NextFileCluster(bitmap, slot->bitmapBytes, c, &c) == VFS_OK)
        slot->lastCluster = c;
    *place = slot;
    return VFS_OK;
}

// The first free entry, where a create puts its file: VFS_OK, VFS_ERR_NOMORE
// when an entry of another state or the end of the table comes first, or
// VFS_ERR_DISK. Writes nothing.
int FindFreeEntry(FoundEntry *out)
{
    std::printf("\nCreate a DirEntry");
    DirCursor c;
    for (DirFirst(&c, 0); !DirAtEnd(c); DirNext(&c)) {
        uint8_t *raw = nullptr;
        const int loaded = DirEntryBytes(&c, &raw);
        if (loaded != VFS_OK)
            return loaded;
        const uint8_t state = raw[DIR_state];
        if (state == kDirStateUsed)
            continue;
        if (state != kDirStateFree) {
            std::printf("\nOut of file entry's!!!!!");
            return VFS_ERR_NOMORE;
        }
        *out = FoundAt(c, VfsDirEntry{});
        return VFS_OK;
    }
    return VFS_ERR_NOMORE;
}

// The entry that a create writes at directory index n.
VfsDirEntry NewEntry(const char *name, uint8_t attribute, uint32_t n)
{
    VfsDirEntry e{};
    e.state = kDirStateUsed;
    e.byte01 = kDirCreateByte01;
    e.attribute = attribute;
    e.byte03 = kDirCreateByte03;
    std::memcpy(e.name, name, strnlen(name, kDirNameSize - 1));  // keeps a NUL
    e.bmapLba = FileBitmapLba(volumeInfo, n);
    e.bitmapSize = volumeInfo.BitmapbyteSize;
    return e;
}

// Takes the found free entry into the slot (nothing written yet).
void TakeEntry(VfsFile *file, const FoundEntry &where, const char *name, uint8_t attribute)
{
    file->entry = NewEntry(name, attribute, where.index);
    file->dirSectorLba = where.sectorLba;
    file->dirSlot = where.slot;
    file->dirIndex = where.index;
    ClearPositions(file);
}

// A recording claims a sector that the new file's upload and store write:
// its cluster bitmap, guide sector and mark list, and the free-cluster
// bitmap. Such a create is refused.
bool HeadOnClaimedSectors(const VfsFile *file)
{
    const SectorRun written[] = {
        {file->entry.bmapLba, volumeInfo.BitmapSectors},
        {GuideSectorLba(volumeInfo, file->dirIndex), 1},
        MarkListRun(volumeInfo, file->dirIndex),
        FreeBitmapRun(volumeInfo),
    };
    for (const SectorRun &run : written) {
        const uint32_t c = ClaimedClusterUnder(run);
        if (c != VFS_NONE) {
            std::printf("\n cluster 0x%x in use, create refused!!!", c);
            return true;
        }
        if (RunOnClaimedRecord(run)) {
            std::printf("\n sector 0x%llx in use, create refused!!!", static_cast<unsigned long long>(run.first));
            return true;
        }
    }
    return false;
}

// The entry into its directory sector, read afresh.
int WriteHeadEntry(const VfsFile *file)
{
    uint8_t *sector = nullptr;
    const int loaded = LoadHeadSector(file, &sector);
    std::printf("\n Head_LBA 0x%x", file->dirSectorLba);
    if (loaded != VFS_OK)
        return loaded;
    EncodeDirEntry(file->entry, sector + file->dirSlot * kDirEntrySize);
    return WriteCachedSector();
}

int WriteHeadBitmap(const VfsFile *file)
{
    return WriteSectors(file->entry.bmapLba, volumeInfo.BitmapSectors, file->clusterBitmap);
}

// Create: the zero cluster bitmap goes to the disk before the entry that
// names it, so that no failure leaves a used entry over stale bits.
int CreateFile(VfsFile *slot, const char *name, VfsFile **place)
{
    uint8_t *bitmap = NewBitmapBuffer();
    if (bitmap == nullptr)
        return VFS_ERR_NOMORE;
    FoundEntry where;
    int result = BuildClaims();
    if (result == VFS_OK)
        result = FindFreeEntry(&where);
    if (result == VFS_OK) {
        TakeEntry(slot, where, name, kDirAttributeFile);
        if (HeadOnClaimedSectors(slot))
            result = VFS_ERR_NOMORE;
    }
    if (result == VFS_OK) {
        std::memset(bitmap, 0, BitmapBufferBytes(volumeInfo));
        slot->clusterBitmap = bitmap;
        slot->bitmapBytes = volumeInfo.BitmapbyteSize;
        slot->allocHint = freeHint;
        std::printf("\nFlush File_Head");
        result = WriteHeadBitmap(slot);
        if (result == VFS_OK)
            result = WriteHeadEntry(slot);
    }
    if (result != VFS_OK) {
        std::free(bitmap);
        slot->clusterBitmap = nullptr;
        slot->bitmapBytes = 0;
        return result;
    }
    // The entry's previous owner may have left marks: a list that cannot be
    // cleared would hand them to the new file, so the create fails and takes
    // its entry back (as far as the disk still takes writes).
    if (VFS_ResetMarkListInfo(slot->dirIndex) == VFS_ERR_DISK) {
        std::printf("\n mark list not cleared, create undone!!!");
        (void)VFS_DeleteFileHead(slot);  // the create fails either way; a left entry claims no cluster
        NoteDiskFault(VfsDiskFault::Write);
        std::free(bitmap);
        slot->clusterBitmap = nullptr;
        slot->bitmapBytes = 0;
        return VFS_ERR_DISK;
    }
    slot->inUse = 1;
    *place = slot;
    return VFS_OK;
}

// Store (lock held): the file's data reach the disk before its entry, cluster
// bitmap and free-cluster bitmap, and those before the close returns, whether
// or not the volume lock was granted. A failed flush does not stop the records
// (what did arrive stays stored, as after a failed block write), but the store
// is not a success.
int StoreLocked(VfsFile *file)
{
    const bool dataFlushed = NT_SUCCESS(DiskFlushVolume(volumeDisk));
    int result = VFS_FlushFileHead(file);
    if (result == VFS_OK)  // clusters in use must have their owner on the disk
        result = VFS_FlushFreeBitmap();
    const bool recordsFlushed = NT_SUCCESS(DiskFlushVolume(volumeDisk));
    if (result == VFS_OK && !(dataFlushed && recordsFlushed)) {
        NoteDiskFault(VfsDiskFault::Write);
        result = VFS_ERR_DISK;
    }
    return result;
}

// Finds the slot that takes the file and opens or creates it there (lock held).
int OpenLocked(VfsFile **place, const char *name, int mode)
{
    for (int i = 0; i < kOpenFileSlots; ++i) {
        VfsFile *slot = &openFiles[i];
        if (slot->inUse) {
            if (NameMatches(slot->entry, name)) {
                std::printf("\n file allready open!!!");
                *place = slot;
                return VFS_ERR_ALREADY_OPEN;
            }
            continue;
        }
        const int op = mode & VFS_MODE_MASK;
        if (op == VFS_MODE_CREATE && std::strlen(name) >= kDirNameSize) {
            std::printf("\n Filename too long!!!");
            return VFS_ERR_INVALID;
        }
        FoundEntry found;
        const int searched = SearchName(name, &found);
        if (searched != VFS_OK)
            return searched;
        if (found.found && op == VFS_MODE_CREATE)
            return VFS_ERR_EXISTS_NOTFOUND;
        if (op == VFS_MODE_READ)
            return OpenForReading(slot, i, found, place);
        if (op == VFS_MODE_CREATE)
            return CreateFile(slot, name, place);
        std::printf("\n Mask Not Supported!!!!");
    }
    return VFS_ERR_NOMORE;
}

}  // namespace

int VFS_open(VfsFile **place, const char *name, int mode)
{
    if (name == nullptr)
        return VFS_ERR_NONAME_NOSPACE;
    if (!volumeMounted)
        return VFS_ERR_NOMORE;
    VFS_lock();
    std::printf("\n Open File");
    const int result = OpenLocked(place, name, mode);
    VFS_unlock();
    return result;
}

int VFS_close(VfsFile *file, int mode)
{
    if (file == nullptr || file->inUse == 0)
        return VFS_ERR_NONAME_NOSPACE;
    std::printf("\n Close file");
    VFS_lock();
    int result = VFS_OK;
    if (!volumeMounted) {
        result = VFS_ERR_INVALID;  // no volume to store into: the slot is only released
    } else if (mode == VFS_CLOSE_STORE) {
        result = StoreLocked(file);
    } else if (mode == VFS_CLOSE_DELETE) {
        result = VFS_DeleteFileHead(file);
        if (result == VFS_OK)
            result = VFS_FlushFreeBitmap();
    } else {
        std::printf(" without store");
    }
    file->inUse = 0;
    file->dirSectorLba = 0;
    file->dirSlot = 0;
    ClearPositions(file);
    std::printf("\n free -> 0x%x", AddressBits(file->clusterBitmap));
    std::free(file->clusterBitmap);
    file->clusterBitmap = nullptr;
    file->bitmapBytes = 0;
    file->allocHint = 0;
    VFS_unlock();
    return result;
}

int VFS_GetFileInfo(uint16_t index, VfsFile *record)
{
    if (!volumeMounted || index >= volumeInfo.RootEntrys)
        return VFS_ERR_NOMORE;
    VFS_lock();
    DirCursor c;
    DirSeek(&c, 0, index);
    uint8_t *raw = nullptr;
    const int loaded = DirEntryBytes(&c, &raw);
    record->inUse = 0;
    record->clusterBitmap = nullptr;
    record->entry = loaded == VFS_OK ? DecodeDirEntry(raw) : VfsDirEntry{};
    record->dirSectorLba = loaded == VFS_OK ? c.lba : 0;
    record->dirSlot = static_cast<uint16_t>(c.slot);
    record->bitmapBytes = volumeInfo.BitmapbyteSize;
    VFS_unlock();
    return loaded == VFS_OK ? VFS_OK : VFS_ERR_DISK;
}

int VFS_CreateDirEntry(VfsFile *file, const char *name, uint8_t attribute)
{
    FoundEntry where;
    const int found = FindFreeEntry(&where);
    if (found != VFS_OK)
        return found;
    uint8_t *sector = nullptr;
    const int loaded = LoadSector(where.sectorLba, false, &sector);
    if (loaded != VFS_OK)
        return loaded;
    TakeEntry(file, where, name, attribute);
    EncodeDirEntry(file->entry, sector + where.slot * kDirEntrySize);
    return WriteCachedSector();
}

int VFS_FlushFileHead(VfsFile *file)
{
    std::printf("\nFlush File_Head");
    const int written = WriteHeadEntry(file);
    return written == VFS_OK ? WriteHeadBitmap(file) : written;
}

int VFS_DeleteFileHead(VfsFile *file)
{
    std::printf("\nDelete File_Head");
    uint8_t *sector = nullptr;
    const int loaded = LoadHeadSector(file, &sector);
    if (loaded != VFS_OK)
        return loaded;
    std::memset(sector + file->dirSlot * kDirEntrySize, 0, kDirEntrySize);
    // An entry still on the disk keeps its clusters.
    const int written = WriteCachedSector();
    if (written != VFS_OK)
        return written;
    VFS_FreeClusters(file->clusterBitmap, file->bitmapBytes);
    std::memset(file->clusterBitmap, 0, file->bitmapBytes);
    return WriteHeadBitmap(file);
}
