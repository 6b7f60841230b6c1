// Opening, creating and closing files; directory lookup by index.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

uint32_t EntriesPerSector() { return volumeInfo.SectorbyteSize / kDirEntrySize; }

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
    uint32_t n = 0;
    for (uint32_t s = 0; n < volumeInfo.RootEntrys; ++s) {
        uint8_t *sector = nullptr;
        const int loaded = LoadClusterSector(0, s, &sector);
        if (loaded != VFS_OK)
            return loaded == VFS_ERR_NOMORE ? VFS_OK : loaded;
        for (uint32_t slot = 0; slot < EntriesPerSector() && n < volumeInfo.RootEntrys; ++slot, ++n) {
            const VfsDirEntry e = DecodeDirEntry(sector + slot * kDirEntrySize);
            if (e.state == kDirStateEnd) {
                std::printf("\n Path not found");
                return VFS_OK;
            }
            if (e.state == kDirStateUsed && NameMatches(e, name)) {
                std::printf("\n Path found");
                *out = {true, e, cachedLba, static_cast<uint16_t>(slot), static_cast<uint16_t>(n)};
                return VFS_OK;
            }
        }
    }
    return VFS_OK;
}

// A new cluster-bitmap buffer for a slot; null when none can be had.
uint8_t *NewBitmapBuffer()
{
    return static_cast<uint8_t *>(std::malloc(BitmapBufferBytes()));
}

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

int CreateFile(VfsFile *slot, const char *name, VfsFile **place)
{
    uint8_t *bitmap = NewBitmapBuffer();
    if (bitmap == nullptr)
        return VFS_ERR_NOMORE;
    const int created = VFS_CreateDirEntry(slot, name, kDirAttributeFile);
    if (created != VFS_OK) {
        std::free(bitmap);
        return created;
    }
    std::memset(bitmap, 0, BitmapBufferBytes());
    slot->clusterBitmap = bitmap;
    slot->bitmapBytes = volumeInfo.BitmapbyteSize;
    slot->allocHint = freeHint;
    const int flushed = VFS_FlushFileHead(slot);
    if (flushed != VFS_OK) {
        std::free(bitmap);
        slot->clusterBitmap = nullptr;
        slot->bitmapBytes = 0;
        return flushed;
    }
    slot->inUse = 1;
    *place = slot;
    VFS_ResetMarkListInfo(slot->dirIndex);
    return VFS_OK;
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

// The directory sector of a slot's entry, read afresh.
int LoadHeadSector(const VfsFile *file, uint8_t **sector)
{
    if (file->dirSlot >= EntriesPerSector())
        return VFS_ERR_INVALID;
    return LoadSector(file->dirSectorLba, true, sector);
}

} // namespace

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
        result = VFS_ERR_INVALID;   // no volume to store into: the slot is only released
    } else if (mode == VFS_CLOSE_STORE) {
        result = VFS_FlushFileHead(file);
        const int flushed = VFS_FlushFreeBitmap();
        result = result != VFS_OK ? result : flushed;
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
    const uint32_t byte = static_cast<uint32_t>(index) * kDirEntrySize;
    uint8_t *sector = nullptr;
    const int loaded = LoadClusterSector(0, byte / volumeInfo.SectorbyteSize, &sector);
    record->inUse = 0;
    record->clusterBitmap = nullptr;
    if (loaded == VFS_OK) {
        record->entry = DecodeDirEntry(sector + byte % volumeInfo.SectorbyteSize);
        record->dirSectorLba = cachedLba;
    } else {
        record->entry = VfsDirEntry{};
        record->dirSectorLba = 0;
    }
    record->dirSlot = static_cast<uint16_t>((byte % volumeInfo.SectorbyteSize) / kDirEntrySize);
    record->bitmapBytes = volumeInfo.BitmapbyteSize;
    VFS_unlock();
    return loaded == VFS_OK ? VFS_OK : VFS_ERR_DISK;
}

int VFS_CreateDirEntry(VfsFile *file, const char *name, uint8_t attribute)
{
    std::printf("\nCreate a DirEntry");
    uint32_t n = 0;
    for (uint32_t s = 0; n < volumeInfo.RootEntrys; ++s) {
        uint8_t *sector = nullptr;
        const int loaded = LoadClusterSector(0, s, &sector);
        if (loaded != VFS_OK)
            return loaded == VFS_ERR_NOMORE ? VFS_ERR_NOMORE : loaded;
        for (uint32_t slot = 0; slot < EntriesPerSector() && n < volumeInfo.RootEntrys; ++slot, ++n) {
            uint8_t *raw = sector + slot * kDirEntrySize;
            const uint8_t state = raw[DIR_state];
            if (state == kDirStateUsed)
                continue;
            if (state != kDirStateFree) {
                std::printf("\nOut of file entry's!!!!!");
                return VFS_ERR_NOMORE;
            }
            VfsDirEntry e{};
            e.state = kDirStateUsed;
            e.byte01 = kDirCreateByte01;
            e.attribute = attribute;
            e.byte03 = kDirCreateByte03;
            std::memcpy(e.name, name, strnlen(name, kDirNameSize - 1));   // keeps a NUL
            e.bmapLba = volumeInfo.RootEntSect + volumeInfo.SectorsPerCluster + n * volumeInfo.BitmapSectors;
            e.bitmapSize = volumeInfo.BitmapbyteSize;
            EncodeDirEntry(e, raw);
            file->entry = e;
            file->dirSectorLba = cachedLba;
            file->dirSlot = static_cast<uint16_t>(slot);
            file->dirIndex = static_cast<uint16_t>(n);
            ClearPositions(file);
            return WriteCachedSector();
        }
    }
    return VFS_ERR_NOMORE;
}

int VFS_FlushFileHead(VfsFile *file)
{
    std::printf("\nFlush File_Head");
    uint8_t *sector = nullptr;
    const int loaded = LoadHeadSector(file, &sector);
    std::printf("\n Head_LBA 0x%x", file->dirSectorLba);
    if (loaded != VFS_OK)
        return loaded;
    EncodeDirEntry(file->entry, sector + file->dirSlot * kDirEntrySize);
    const int entryWritten = WriteCachedSector();
    const int bitmapWritten = WriteSectors(file->entry.bmapLba, volumeInfo.BitmapSectors, file->clusterBitmap);
    return entryWritten != VFS_OK ? entryWritten : bitmapWritten;
}

int VFS_DeleteFileHead(VfsFile *file)
{
    std::printf("\nDelete File_Head");
    uint8_t *sector = nullptr;
    const int loaded = LoadHeadSector(file, &sector);
    if (loaded != VFS_OK)
        return loaded;
    std::memset(sector + file->dirSlot * kDirEntrySize, 0, kDirEntrySize);
    const int entryWritten = WriteCachedSector();
    VFS_FreeClusters(file->clusterBitmap, file->bitmapBytes);
    std::memset(file->clusterBitmap, 0, file->bitmapBytes);
    const int bitmapWritten = WriteSectors(file->entry.bmapLba, volumeInfo.BitmapSectors, file->clusterBitmap);
    return entryWritten != VFS_OK ? entryWritten : bitmapWritten;
}
