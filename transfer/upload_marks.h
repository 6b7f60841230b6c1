// Helpers shared by the window's upload steps and the converter's store.
#pragma once

#include <cstring>

#include "vfs/vfs_format.h"

inline constexpr char kStartMarkName[] = "Start";
inline constexpr char kEndMarkName[] = "End";
inline constexpr uint16_t kEndMarkSlot = 1;
inline constexpr uint8_t kRecordInfoFlag = 1;

inline void SetMarkName(MarkEntry &mark, const char *name)
{
    std::memset(mark.name, 0, sizeof mark.name);
    std::strncpy(mark.name, name, sizeof mark.name - 1);
}

// An End mark that names a block numbered 0 cannot go into slot 1: it would
// follow the Start mark (block 0) with the same block number, against the
// list's ascending order. Such a mark is inserted in order instead, which
// refuses it, and no trailer takes its slot number.
inline bool EndMarkNamesBlockZero(const MarkEntry &end) { return end.endCluster != 0 && end.InfoNbr == 0; }

// Makes end the "End" mark and puts it on the list of the file at dirIndex:
// into slot 1 after a whole upload, inserted in block order after one cut
// short (and when it names block 0). The box file system's result.
int PutEndMark(uint16_t dirIndex, MarkEntry &end, bool cutShort);

// Marks the trailer as an upload writes it: no mark index, the flag only on
// the block numbered 1.
inline void PatchUploadTrailer(uint8_t *block)
{
    SetBlockMarkIndex(block, 0);
    SetBlockMarkFlag(block, BlockRecNbr(block) == 1 ? 1 : 0);
}
