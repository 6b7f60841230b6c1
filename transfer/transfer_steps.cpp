// Block transfer steps between the box volume and PC files: one record
// block per step, through the one process-wide block buffer.
#include <cstdio>
#include <cstring>

#include <QFile>
#include <QtDebug>

#include "transfer/list_view_item.h"
#include "transfer/transfer.h"
#include "transfer/upload_marks.h"

VfsFile *transferHandle = nullptr;
alignas(4096) uint8_t blockBuffer[kRecordBlockSize];  // sector-aligned: the disk layer moves it straight
MarkEntry endMark{};

namespace {

// A box write of the running upload outside its blocks (its Start mark, its
// guide sector) failed: the upload ends as failed even when every block went in.
bool uploadIncomplete = false;

bool DiskFailed(int result) { return result == VFS_ERR_DISK; }

// Finishes an upload: End mark into slot 1, record info of the block it
// names, duration, store. False when a box write of the upload failed.
bool FinishUpload()
{
    const int marked = PutEndMark(transferHandle->dirIndex, endMark, false);
    // An End mark refused beside the Start mark gives no trailer its slot.
    const int info = marked == VFS_ERR_INVALID ? VFS_OK : VFS_SetRecordInfo(&endMark, kRecordInfoFlag);
    transferHandle->entry.duration = endMark.time;
    const int stored = VFS_close(transferHandle, VFS_CLOSE_STORE);
    const bool complete = !UploadSideRecordsFailed() && !DiskFailed(marked) && !DiskFailed(info) && stored == VFS_OK;
    if (!complete) {
        std::printf("\n box write error!!!");
    }
    return complete;
}

// Candidate i of CreateBoxRecording (0: the base alone; i >= 1: the base, a
// blank and the number i - 1), cut so that it fits the name field.
void MakeCandidateName(const char *base, size_t baseLength, int candidate, char *out, size_t outSize)
{
    if (candidate == 0) {
        std::snprintf(out, outSize, "%.*s", static_cast<int>(baseLength), base);
        return;
    }
    char suffix[16];
    const int suffixLength = std::snprintf(suffix, sizeof suffix, " %d", candidate - 1);
    size_t keep = baseLength;
    if (keep + static_cast<size_t>(suffixLength) > kMaxStoredNameLength) {
        keep = kMaxStoredNameLength - static_cast<size_t>(suffixLength);
    }
    std::snprintf(out, outSize, "%.*s%s", static_cast<int>(keep), base, suffix);
}

}  // namespace

int OpenBoxRecording(ListViewItem *item, double *progressTotal, char *guide)
{
    const VfsDirEntry entry = item->fileEntry();
    char name[kDirNameSize + 1];
    CopyEntryName(entry, name);
    qDebug("click() -> %s Last recT -> %u", name, entry.duration);

    *progressTotal = static_cast<double>(entry.duration);
    const int result = VFS_open(&transferHandle, name, VFS_OPEN_READ);
    if ((result == VFS_OK || result == VFS_ERR_ALREADY_OPEN) && guide != nullptr) {
        // A guide sector that cannot be read would go into the .rec head as
        // garbage: the download does not start.
        if (VFS_GetEventInfo(transferHandle->dirIndex, reinterpret_cast<uint8_t *>(guide)) != 1) {
            if (result == VFS_OK) {
                (void)VFS_close(transferHandle, VFS_CLOSE_NOSTORE);  // a read handle: nothing to write
            }
            return VFS_ERR_DISK;
        }
    }
    return result;
}

int PutRecordingEventInfo(const char *guide)
{
    endMark = MarkEntry{};
    const uint16_t dirIndex = transferHandle->dirIndex;
    VFS_PutEventInfo(dirIndex, reinterpret_cast<const uint8_t *>(guide));
    // The box file system does not report a failed guide write: read it back.
    uint8_t stored[kGuideSectorSize];
    if (VFS_GetEventInfo(dirIndex, stored) != 1 || std::memcmp(stored, guide, kGuideSectorSize) != 0) {
        uploadIncomplete = true;
    }
    return 0;  // a failed guide write fails the upload at its end, not here
}

int CloseBoxRecording()
{
    qDebug("colse VFS");
    (void)VFS_close(transferHandle, VFS_CLOSE_NOSTORE);
    return 0;  // a close without store writes nothing: there is no failure to report
}

uint8_t *ReadRecordBlock(int *status)
{
    *status = 0;
    int32_t count = 0;
    if (transferHandle != nullptr && transferHandle->inUse != 0) {
        count = VFS_read(&transferHandle, blockBuffer, static_cast<int32_t>(kRecordBlockSize), status);
    }
    if (count == static_cast<int32_t>(kRecordBlockSize)) {
        *status = 0;
        return blockBuffer;
    }
    // The end of the file, or no open file (none here, or refused by the box file system).
    if (*status == VFS_OK || *status == VFS_EOF || *status == VFS_ERR_INVALID) {
        *status = kTransferEnd;
        std::printf("\nEOF");
    } else {
        std::printf("\nread error!!!");
    }
    return nullptr;
}

uint8_t *WriteRecordBlock(QFile *pcFile, int *status)
{
    *status = 0;
    if (pcFile == nullptr) {
        // Cancel: the partial recording goes; 10 when the box did not take its deletion.
        if (VFS_close(transferHandle, VFS_CLOSE_DELETE) != VFS_OK) {
            std::printf("\n box write error!!!");
            *status = kTransferBoxWriteError;
        }
        return nullptr;
    }

    const qint64 got = pcFile->read(reinterpret_cast<char *>(blockBuffer), kRecordBlockSize);
    if (got != static_cast<qint64>(kRecordBlockSize)) {
        const bool readError = got < 0 || pcFile->error() == QFileDevice::ReadError;
        if (readError) {
            std::printf("\n PC file read error!!!");
        }
        std::printf("\n VFS_EOF!!!-> set end");
        const bool finished = FinishUpload();
        *status = readError ? kTransferPcReadError : kTransferEnd;
        if (!finished) {
            *status = kTransferBoxWriteError;  // the recording is not what was uploaded
        }
        return nullptr;
    }

    PatchUploadTrailer(blockBuffer);
    const uint32_t recNbr = BlockRecNbr(blockBuffer);
    std::printf("\n ActRecNbr 0x%x", recNbr);

    int writeStatus = 0;
    const int32_t written = VFS_write(&transferHandle, blockBuffer, kRecordBlockSize, &writeStatus);
    if (written == 0) {
        std::printf("\n PutByte ERROR");
    }
    if (writeStatus != VFS_OK) {
        const bool full = writeStatus == VFS_ERR_NONAME_NOSPACE;
        if (full) {
            std::printf("\n disc full !!!!");
        }
        const bool finished = FinishUpload();  // reports a failed write of its own
        if (!full && finished) {
            std::printf("\n box write error!!!");
        }
        *status = full && finished ? kTransferDiskFull : kTransferBoxWriteError;
        return nullptr;
    }

    const uint32_t previous = endMark.InfoNbr;
    endMark.InfoNbr = recNbr;
    if (recNbr == previous + 1) {
        endMark.time = BlockRecHdTime(blockBuffer);
        endMark.endCluster = transferHandle->writeCluster;
        endMark.endOffset = transferHandle->writeSector * kSectorSize;
        std::printf("\n last RecHdTime %d ", static_cast<int>(endMark.time));
    }
    return blockBuffer;
}

bool UploadSideRecordsFailed() { return uploadIncomplete; }

int CreateBoxRecording(const char *name)
{
    const size_t baseLength = strnlen(name, kCreateBaseLength);
    char candidate[kDirNameSize];
    int result = VFS_ERR_EXISTS_NOTFOUND;

    for (int i = 0; i <= kCreateNameSuffixes; ++i) {
        MakeCandidateName(name, baseLength, i, candidate, sizeof candidate);
        std::printf("\n create_file -> %s", candidate);
        result = VFS_open(&transferHandle, candidate, VFS_OPEN_CREATE);
        if (result == VFS_OK) {
            std::printf("\n VFS_open file -> OK!!!!");
            MarkEntry start{};
            start.type = kMarkTypeStart;
            SetMarkName(start, kStartMarkName);
            uploadIncomplete = DiskFailed(VFS_SetMarkInfo(transferHandle->dirIndex, &start));
            return 0;
        }
        // No free entry, or a box disk that cannot be read or written: no other name fares better.
        if (result == VFS_ERR_DISK && VFS_LastDiskFault() == VfsDiskFault::Write) {
            return kTransferBoxWriteError;
        }
        if (result == VFS_ERR_NOMORE || result == VFS_ERR_DISK) {
            return result;
        }
        std::printf("\n try to find a new name %s", candidate);
    }
    return result;
}
