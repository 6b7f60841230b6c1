// Mark lists, record info in block trailers, guide sectors.
#include <cstdio>
#include <cstring>

#include "vfs/vfs_state.h"

using namespace vfs;

namespace {

bool MarksSupported()
{
    if (volumeMounted && volumeInfo.LBA != 0)
        return true;
    std::printf("\n mark not supported!!!");
    return false;
}

// Loads the sector of a mark slot through the cache; *entry points at the slot.
int LoadMarkSlot(uint16_t fileIndex, uint32_t slot, uint8_t **entry)
{
    uint8_t *sector = nullptr;
    const int loaded = LoadSector(MarkSlotLba(volumeInfo, fileIndex, slot), false, &sector);
    if (loaded != VFS_OK)
        return loaded;
    *entry = sector + MarkSlotByte(slot);
    return VFS_OK;
}

// The type of a slot, read in a visit of its own.
int PeekMarkType(uint16_t fileIndex, uint32_t slot, uint32_t *type)
{
    VFS_lock();
    uint8_t *raw = nullptr;
    const int loaded = LoadMarkSlot(fileIndex, slot, &raw);
    if (loaded == VFS_OK)
        *type = DecodeMarkEntry(raw).type;
    VFS_unlock();
    return loaded;
}

// An empty slot after slot m: the shift then loses no stored mark.
int HasRoomAfter(uint16_t fileIndex, uint32_t m, bool *room)
{
    *room = false;
    for (uint32_t k = m + 1; k < volumeInfo.MarksPerFile; ++k) {
        uint32_t type = 0;
        const int peeked = PeekMarkType(fileIndex, k, &type);
        if (peeked != VFS_OK)
            return peeked;
        if (type == kMarkTypeEmpty) {
            *room = true;
            break;
        }
    }
    return VFS_OK;
}

void CompleteMark(MarkEntry *mark, uint32_t slot)
{
    if (mark->type == kMarkTypeEmpty)
        mark->type = kMarkTypeOrdinary;
    if (mark->name[0] == '\0') {
        std::memset(mark->name, 0, kMarkNameSize);
        std::snprintf(mark->name, kMarkNameSize, "Mark%u", slot);
        return;
    }
    const void *nul = std::memchr(mark->name, 0, kMarkNameSize);
    const int length = nul ? static_cast<int>(static_cast<const char *>(nul) - mark->name) : static_cast<int>(kMarkNameSize);
    std::printf("\n use special markname ->%.*s", length, mark->name);
}

// Stores a completed mark into slot m (the caller holds the lock and the
// slot's sector): VFS_OK, or VFS_ERR_DISK when the write failed.
int StoreNewMark(uint8_t *raw, MarkEntry *mark, uint32_t m)
{
    CompleteMark(mark, m);
    mark->index = m;
    EncodeMarkEntry(*mark, raw);
    return WriteCachedSector();
}

// Moves the carried entry down from slot m on until an empty slot takes the last one.
int ShiftMarks(uint16_t fileIndex, uint32_t m, MarkEntry carried)
{
    for (; m < volumeInfo.MarksPerFile; ++m) {
        VFS_lock();
        uint8_t *raw = nullptr;
        const int loaded = LoadMarkSlot(fileIndex, m, &raw);
        if (loaded != VFS_OK) {
            VFS_unlock();
            return loaded;
        }
        const MarkEntry displaced = DecodeMarkEntry(raw);
        carried.index = m;
        EncodeMarkEntry(carried, raw);
        const int written = WriteCachedSector();
        VFS_unlock();
        if (written != VFS_OK)
            return written;
        if (displaced.type == kMarkTypeEmpty)
            return VFS_OK;
        carried = displaced;
    }
    return VFS_OK;
}

// Slot m holds a later block: insert the mark there when the list has room.
int InsertBefore(uint16_t fileIndex, MarkEntry *mark, uint32_t m)
{
    bool room = false;
    const int checked = HasRoomAfter(fileIndex, m, &room);
    if (checked != VFS_OK)
        return checked;
    if (!room) {
        std::printf("\n mark list full !!!");
        return VFS_ERR_INVALID;
    }
    VFS_lock();
    uint8_t *raw = nullptr;
    const int loaded = LoadMarkSlot(fileIndex, m, &raw);
    if (loaded != VFS_OK) {
        VFS_unlock();
        return loaded;
    }
    std::printf("\nSet Mark to Pos ->0x%x", m);
    const MarkEntry carried = DecodeMarkEntry(raw);
    const int stored = StoreNewMark(raw, mark, m);
    VFS_unlock();
    return stored != VFS_OK ? stored : ShiftMarks(fileIndex, m + 1, carried);
}

enum class Visit { Stored, Insert, Refused, Next };

// One visit of the search: decides on slot m, stores at the end of the list.
Visit VisitSlot(uint16_t fileIndex, MarkEntry *mark, uint32_t m, int *result)
{
    VFS_lock();
    uint8_t *raw = nullptr;
    *result = LoadMarkSlot(fileIndex, m, &raw);
    if (*result != VFS_OK) {
        VFS_unlock();
        return Visit::Refused;
    }
    const MarkEntry e = DecodeMarkEntry(raw);
    Visit visit = Visit::Next;
    if (e.type == kMarkTypeEmpty) {
        std::printf("\nSet Mart at the END");
        *result = StoreNewMark(raw, mark, m);
        visit = *result == VFS_OK ? Visit::Stored : Visit::Refused;
    } else if (e.InfoNbr > mark->InfoNbr) {
        visit = Visit::Insert;
    } else if (e.InfoNbr == mark->InfoNbr) {
        std::printf("\n do not set Mark in same Block !!!");
        *result = VFS_ERR_INVALID;
        visit = Visit::Refused;
    } else if (e.type == kMarkTypeEnd) {
        std::printf("\n END !!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        *result = VFS_ERR_INVALID;
        visit = Visit::Refused;
    }
    // A slot passed over is not rewritten: a refused insertion writes nothing.
    VFS_unlock();
    return visit;
}

} // namespace

int VFS_ResetMarkListInfo(uint16_t fileIndex)
{
    if (!MarksSupported())
        return VFS_ERR_MARKS;
    if (fileIndex > volumeInfo.MarkFiles)
        return VFS_ERR_MARKS;
    std::printf("\n Reset MarkListInfo 0x%x", fileIndex);
    static constexpr uint8_t kZeroSector[kSectorSize] = {};
    const uint32_t first = MarkListLba(volumeInfo, fileIndex);
    int result = VFS_OK;
    for (uint32_t s = 0; s < MarkListStep(volumeInfo); ++s) {
        FillCache(first + s, kZeroSector);
        if (WriteCachedSector() != VFS_OK)
            result = VFS_ERR_DISK;
    }
    return result;
}

int VFS_PutMark(uint16_t fileIndex, uint16_t slot, const MarkEntry *mark)
{
    if (!MarksSupported())
        return VFS_ERR_MARKS;
    if (fileIndex > volumeInfo.MarkFiles) {
        std::printf("\n fileIDX not supported 0x%x", fileIndex);
        return VFS_ERR_MARKS;
    }
    if (slot >= volumeInfo.MarksPerFile) {
        std::printf("\n fileIDX not supported!!!");
        return VFS_ERR_MARKS;
    }
    VFS_lock();
    uint8_t *raw = nullptr;
    int result = LoadMarkSlot(fileIndex, slot, &raw);
    if (result == VFS_OK) {
        EncodeMarkEntry(*mark, raw);
        result = WriteCachedSector();
    }
    VFS_unlock();
    return result;
}

int VFS_SetMarkInfo(uint16_t fileIndex, MarkEntry *mark)
{
    if (!MarksSupported())
        return VFS_ERR_MARKS;
    if (fileIndex > volumeInfo.MarkFiles) {
        std::printf("\n fileIDX not supported!!!");
        std::printf("\n fileIDX 0x%x", fileIndex);
        return VFS_ERR_MARKS;
    }
    std::printf("\nSet MarkInfo");
    for (uint32_t m = 0; m < volumeInfo.MarksPerFile; ++m) {
        int result = VFS_OK;
        switch (VisitSlot(fileIndex, mark, m, &result)) {
        case Visit::Stored:
            return VFS_OK;
        case Visit::Refused:
            return result;
        case Visit::Insert:
            return InsertBefore(fileIndex, mark, m);
        case Visit::Next:
            break;
        }
    }
    return VFS_OK;
}

int VFS_SetRecordInfo(const MarkEntry *mark, uint8_t flag)
{
    std::printf("\n Set RecordInfo ->");
    VFS_lock();
    const uint32_t clusterBytes = ClusterBytes(volumeInfo);
    if (!volumeMounted || mark->endCluster == 0 || mark->endOffset % kSectorSize != 0 || mark->endOffset >= clusterBytes) {
        std::printf("\nSet RecordMark SeekERROR!!!");
        VFS_unlock();
        return VFS_ERR_NOMORE;
    }
    const uint32_t trailer = TrailerByte(volumeInfo, mark->endOffset);
    uint8_t *sector = nullptr;
    int result = LoadClusterSector(mark->endCluster, trailer / kSectorSize, &sector);
    if (result == VFS_OK) {
        uint8_t *t = sector + trailer % kSectorSize;
        const uint32_t recNbr = LoadLe32(t + TRAILER_RecNbr);
        if (recNbr != mark->InfoNbr) {
            std::printf("\n Wrong RegNbr ->");
            std::printf(" RecNbr  0x%x", recNbr);
            std::printf(" InfoNbr 0x%x", mark->InfoNbr);
            result = VFS_ERR_INVALID;
        } else {
            StoreLe16(t + TRAILER_markIndex, static_cast<uint16_t>(mark->index));
            t[TRAILER_markFlag] = flag;
            result = WriteCachedSector();
        }
    }
    VFS_unlock();
    return result;
}

int VFS_GetEventInfo(uint16_t dirIndex, uint8_t *buffer)
{
    std::printf("\nGet EventInfo ->0x%x", dirIndex);
    VFS_lock();
    const uint32_t lba = GuideSectorLba(volumeInfo, dirIndex);
    std::printf(" at sector ->0x%x", lba);
    const int read = volumeMounted ? ReadSectors(lba, 1, buffer) : VFS_ERR_DISK;
    VFS_unlock();
    return read == VFS_OK ? 1 : 0;
}

int VFS_PutEventInfo(uint16_t dirIndex, const uint8_t *buffer)
{
    std::printf("\nPut EventInfo ->0x%x", dirIndex);
    VFS_lock();
    if (volumeMounted) {
        FillCache(GuideSectorLba(volumeInfo, dirIndex), buffer);
        WriteCachedSector();
    }
    VFS_unlock();
    return VFS_OK;
}
