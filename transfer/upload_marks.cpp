// The End mark that finishes an upload, for the window and the converter.
#include "transfer/upload_marks.h"

#include "vfs/vfs.h"

int PutEndMark(uint16_t dirIndex, MarkEntry &end, bool cutShort)
{
    SetMarkName(end, kEndMarkName);
    end.type = kMarkTypeEnd;
    if (cutShort) {
        return VFS_SetMarkInfo(dirIndex, &end);
    }
    end.index = kEndMarkSlot;
    return EndMarkNamesBlockZero(end) ? VFS_SetMarkInfo(dirIndex, &end) : VFS_PutMark(dirIndex, kEndMarkSlot, &end);
}
