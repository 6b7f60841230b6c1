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

// Each function below that takes the volume lock takes it once, around a
// body named ...Locked that holds it throughout.

int PeekMarkTypeLocked(uint16_t fileIndex, uint32_t slot, uint32_t *type)
{
    uint8_t *raw = nullptr;
    const int loaded = LoadMarkSlot(fileIndex, slot, &raw);
    if (loaded == VFS_OK)
        *type = DecodeMarkEntry(raw).type;
    return loaded;
}

// The type of a slot, read in a visit of its own.
int PeekMarkType(uint16_t fileIndex, uint32_t slot, uint32_t *type)
{
    VFS_lock();
    const int result = PeekMarkTypeLocked(fileIndex, slot, type);
    VFS_unlock();
    return result;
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
    const int length =
        nul ? static_cast<int>(static_cast<const char *>(nul) - mark->name) : static_cast<int>(kMarkNameSize);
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

// Stores the carried entry in slot m and hands back the one it displaced.
int ShiftOneLocked(uint16_t fileIndex, uint32_t m, MarkEntry *carried)
{
    uint8_t *raw = nullptr;
    const int loaded = LoadMarkSlot(fileIndex, m, &raw);
    if (loaded != VFS_OK)
        return loaded;
    const MarkEntry displaced = DecodeMarkEntry(raw);
    carried->index = m;
    EncodeMarkEntry(*carried, raw);
    const int written = WriteCachedSector();
    if (written == VFS_OK)
        *carried = displaced;
    return written;
}

// Moves the carried entry down from slot m on until an empty slot takes the
// last one; each slot in a visit of its own.
int ShiftMarks(uint16_t fileIndex, uint32_t m, MarkEntry carried)
{
    for (; m < volumeInfo.MarksPerFile; ++m) {
        VFS_lock();
        const int result = ShiftOneLocked(fileIndex, m, &carried);
        VFS_unlock();
        if (result != VFS_OK)
            return result;
        if (carried.type == kMarkTypeEmpty)
            return VFS_OK;
    }
    return VFS_OK;
}

// Stores the mark in slot m and hands back the entry that was there.
int StoreBeforeLocked(uint16_t fileIndex, MarkEntry *mark, uint32_t m, MarkEntry *carried)
{
    uint8_t *raw = nullptr;
    const int loaded = LoadMarkSlot(fileIndex, m, &raw);
    if (loaded != VFS_OK)
        return loaded;
    std::printf("\nSet Mark to Pos ->0x%x", m);
    *carried = DecodeMarkEntry(raw);
    return StoreNewMark(raw, mark, m);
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
    MarkEntry carried{};
    VFS_lock();
    const int stored = StoreBeforeLocked(fileIndex, mark, m, &carried);
    VFS_unlock();
    return stored != VFS_OK ? stored : ShiftMarks(fileIndex, m + 1, carried);
}

enum class Visit { Stored, Insert, Refused, Next };

// Decides on slot m, and stores the mark when m ends the list.
Visit VisitSlotLocked(uint16_t fileIndex, MarkEntry *mark, uint32_t m, int *result)
{
    uint8_t *raw = nullptr;
    *result = LoadMarkSlot(fileIndex, m, &raw);
    if (*result != VFS_OK)
        return Visit::Refused;
    const MarkEntry e = DecodeMarkEntry(raw);
    if (e.type == kMarkTypeEmpty) {
        std::printf("\nSet Mart at the END");
        *result = StoreNewMark(raw, mark, m);
        return *result == VFS_OK ? Visit::Stored : Visit::Refused;
    }
    if (e.InfoNbr > mark->InfoNbr)
        return Visit::Insert;
    if (e.InfoNbr == mark->InfoNbr) {
        std::printf("\n do not set Mark in same Block !!!");
        *result = VFS_ERR_INVALID;
        return Visit::Refused;
    }
    if (e.type == kMarkTypeEnd) {
        std::printf("\n END !!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        *result = VFS_ERR_INVALID;
        return Visit::Refused;
    }
    // A slot passed over is not rewritten: a refused insertion writes nothing.
    return Visit::Next;
}

// One visit of the search: the volume lock goes between slots.
Visit VisitSlot(uint16_t fileIndex, MarkEntry *mark, uint32_t m, int *result)
{
    VFS_lock();
    const Visit visit = VisitSlotLocked(fileIndex, mark, m, result);
    VFS_unlock();
    return visit;
}

int PutMarkLocked(uint16_t fileIndex, uint16_t slot, const MarkEntry *mark)
{
    uint8_t *raw = nullptr;
    const int loaded = LoadMarkSlot(fileIndex, slot, &raw);
    if (loaded != VFS_OK)
        return loaded;
    EncodeMarkEntry(*mark, raw);
    return WriteCachedSector();
}

int SetRecordInfoLocked(const MarkEntry *mark, uint8_t flag)
{
    if (!volumeMounted || mark->endCluster == 0 || mark->endOffset % kSectorSize != 0 ||
        mark->endOffset >= ClusterBytes(volumeInfo)) {
        std::printf("\nSet RecordMark SeekERROR!!!");
        return VFS_ERR_NOMORE;
    }
    const uint32_t trailer = TrailerByte(volumeInfo, mark->endOffset);
    uint8_t *sector = nullptr;
    const int loaded = LoadClusterSector(mark->endCluster, trailer / kSectorSize, &sector);
    if (loaded != VFS_OK)
        return loaded;
    uint8_t *t = sector + trailer % kSectorSize;
    const uint32_t recNbr = LoadLe32(t + TRAILER_RecNbr);
    if (recNbr != mark->InfoNbr) {
        std::printf("\n Wrong RegNbr ->");
        std::printf(" RecNbr  0x%x", recNbr);
        std::printf(" InfoNbr 0x%x", mark->InfoNbr);
        return VFS_ERR_INVALID;
    }
    StoreLe16(t + TRAILER_markIndex, static_cast<uint16_t>(mark->index));
    t[TRAILER_markFlag] = flag;
    return WriteCachedSector();
}

int GetEventInfoLocked(uint16_t dirIndex, uint8_t *buffer)
{
    const uint32_t lba = GuideSectorLba(volumeInfo, dirIndex);
    std::printf(" at sector ->0x%x", lba);
    return volumeMounted ? ReadSectors(lba, 1, buffer) : VFS_ERR_DISK;
}

void PutEventInfoLocked(uint16_t dirIndex, const uint8_t *buffer)
{
    if (!volumeMounted)
        return;
    FillCache(GuideSectorLba(volumeInfo, dirIndex), buffer);
    (void)WriteCachedSector();  // no result of its own: the caller reads the sector back
}

}  // namespace

// Takes no lock of its own: the create calls it while VFS_open holds the lock.
int VFS_ResetMarkListInfo(uint16_t fileIndex)
{
    if (!MarksSupported())
        return VFS_ERR_MARKS;
    if (!HasMarkList(volumeInfo, fileIndex))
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
    if (!HasMarkList(volumeInfo, fileIndex)) {
        std::printf("\n fileIDX not supported 0x%x", fileIndex);
        return VFS_ERR_MARKS;
    }
    if (slot >= volumeInfo.MarksPerFile) {
        std::printf("\n fileIDX not supported!!!");
        return VFS_ERR_MARKS;
    }
    VFS_lock();
    const int result = PutMarkLocked(fileIndex, slot, mark);
    VFS_unlock();
    return result;
}

int VFS_SetMarkInfo(uint16_t fileIndex, MarkEntry *mark)
{
    if (!MarksSupported())
        return VFS_ERR_MARKS;
    if (!HasMarkList(volumeInfo, fileIndex)) {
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
    // No slot is empty or holds a later block: the mark is not stored, yet the insertion succeeds.
    return VFS_OK;
}

int VFS_SetRecordInfo(const MarkEntry *mark, uint8_t flag)
{
    std::printf("\n Set RecordInfo ->");
    VFS_lock();
    const int result = SetRecordInfoLocked(mark, flag);
    VFS_unlock();
    return result;
}

int VFS_GetEventInfo(uint16_t dirIndex, uint8_t *buffer)
{
    std::printf("\nGet EventInfo ->0x%x", dirIndex);
    VFS_lock();
    const int read = GetEventInfoLocked(dirIndex, buffer);
    VFS_unlock();
    return read == VFS_OK ? 1 : 0;
}

// Reports success whatever the write gave: a caller that must know reads the
// sector back, as the upload does.
int VFS_PutEventInfo(uint16_t dirIndex, const uint8_t *buffer)
{
    std::printf("\nPut EventInfo ->0x%x", dirIndex);
    VFS_lock();
    PutEventInfoLocked(dirIndex, buffer);
    VFS_unlock();
    return VFS_OK;
}
