// The recording transfer: disk scan and mount, the recordings list, the block
// transfer steps between the box and PC files, and the console converter.
// Procedural interface over process-wide state: one mounted box volume and
// one running transfer per process.
#pragma once

#include <cstdint>

#include "disk/box_disk.h"
#include "vfs/vfs.h"
#include "vfs/vfs_format.h"

class QFile;
class QTextBrowser;
class QTreeWidget;
class ListViewItem;

// ---------------------------------------------------------------- disk scan and mount

inline constexpr int kWindowScanDisks = 10;    // disk numbers the window tries
inline constexpr int kConverterScanDisks = 9;  // disk numbers the converter tries
inline constexpr const char *kDiskDevicePathFormat = "\\Device\\Harddisk%d\\Partition0";

extern MountState mountState;  // the window's binding; mounted = 1 after a successful scan
extern BoxDisk boxDisk;        // the window's disk

// 0 when a box volume is mounted on boxDisk, 1 when none was found. The
// browser (may be null: the log then goes to standard output) is cleared
// and receives the scan's report. A disk still mounted is let go first
// without a word: a caller that reports a failed release releases before.
[[nodiscard]] int MountBoxDisk(QTextBrowser *browser);
// Status of DiskGetGeometry on boxDisk: 0 while the box disk answers.
[[nodiscard]] NTSTATUS TestBoxDisk();
// Appends text at the browser's cursor, or writes it to standard output
// when no browser is given.
void LogText(const char *text, QTextBrowser *browser);
// Releases the mounted window disk (close, dismount, remove the DOS name)
// when mountState says one is mounted; clears the flag. False when the
// release failed (see ReleaseScannedDisk); true when nothing was mounted.
[[nodiscard]] bool ReleaseBoxDisk();

// The per-disk step of both scans, over the DOS name kBoxDosDeviceName.
// What the step took is given back at the stage that failed.
enum class ScanStage {
    NameNotDefined,  // the name could not be defined (only when the step stops there)
    OpenFailed,      // the name is removed again
    GeometryFailed,  // the disk is closed and the name removed
    NoVolume,        // no box volume on the disk: released
    Mounted,         // the box volume is mounted over the disk through the state
};

struct DiskScanStep {
    const char *devicePath;
    bool stopWhenNameUndefined;  // else a name that cannot be defined shows as a failed open
    void (*reportGeometry)(const BoxDisk &disk, void *context);  // before the mount; may be null
    void *context;
};

// Zeroes disk, defines the name for the device path, opens the disk, reads
// its geometry, binds it to state and mounts the box volume.
[[nodiscard]] ScanStage ScanOneDisk(const DiskScanStep &step, BoxDisk *disk, MountState *state);
// Closes the disk, dismounts it and removes the DOS name. True when the close
// succeeded: everything written to the disk is then on the device. False
// when it failed (a sync of the disk failed, now or before); the disk is
// given up all the same. A failed dismount is only printed.
[[nodiscard]] bool ReleaseScannedDisk(BoxDisk *disk);

// ---------------------------------------------------------------- recordings list

inline constexpr uint16_t kListedDirIndexes = 1000;  // indexes a fill looks at

// Removes every row; the whole list is repainted.
void ClearRecordingList(QTreeWidget *list);
// Clears the list and makes one ListViewItem per used directory entry.
void FillRecordingList(QTreeWidget *list);
// Copies an entry's name, never beyond its 32-byte field, NUL-terminated.
void CopyEntryName(const VfsDirEntry &entry, char (&out)[kDirNameSize + 1]);

// ---------------------------------------------------------------- .rec format (KvFATHead)

inline constexpr uint32_t kKvFatHeadSize = 33792;    // 0x8400
inline constexpr uint32_t kKvFatTextAreaSize = 512;  // text, NUL-padded
inline constexpr uint32_t kKvFatGuideOffset = 512;   // guide sector copy
inline constexpr const char kKvFatText[] = "Kavex TransportStream v.001";
static_assert(kKvFatGuideOffset + kGuideSectorSize + 32768 == kKvFatHeadSize);

// Fills head (kKvFatHeadSize bytes) with the head text, the guide sector
// (512 zero bytes when guide is null) and zeros.
void BuildKvFatHead(uint8_t *head, const uint8_t *guide);
// True when the length bytes at data are a whole head that begins with the
// head text and its NUL. A file shorter than the head is never a .rec file.
bool IsKvFatHead(const uint8_t *data, uint64_t length);

// The length of a downloaded PC file of `length` bytes cut back to its whole
// blocks: bare stream blocks of kStreamBytesPerBlock, or (recForm) the head
// followed by record blocks; the head alone when no block is whole, 0 when
// the head is not whole either.
uint64_t WholeBlocksLength(uint64_t length, bool recForm);
// Cuts the regular file open at fd back to its whole blocks. False when it
// could not be measured or cut (fd < 0 included). Anything else, such as a
// pipe or a device, cannot be cut and is left as it is: true.
[[nodiscard]] bool CutToWholeBlocks(int fd, bool recForm);

// ---------------------------------------------------------------- transfer steps

// Status values of the transfer steps, beside 0 (a block moved, or a
// cancel done) and, from ReadRecordBlock, the box file system's 7 when a box
// read failed:
// 6: the download reached the end of the recording (or no recording is
//    open); the upload reached the end of the PC file and the recording is
//    finished and stored.
inline constexpr int kTransferEnd = VFS_EOF;
// 8: the box volume is full; the recording is finished with what fitted and
//    stored.
inline constexpr int kTransferDiskFull = VFS_ERR_NOMORE;
// 10: a write to the box disk failed, the volume was not full; the
//     recording is finished as far as the disk allows and stored.
inline constexpr int kTransferBoxWriteError = 10;
// 11: the PC file could not be read; the recording is finished with the
//     blocks appended so far and stored.
inline constexpr int kTransferPcReadError = 11;
static_assert(kTransferBoxWriteError > VFS_ERR_CORRUPT && kTransferPcReadError > kTransferBoxWriteError,
              "transfer statuses of their own never equal a box file system result code");

extern VfsFile *transferHandle;                              // the box file of the running transfer
alignas(4096) extern uint8_t blockBuffer[kRecordBlockSize];  // the block of the current step
extern MarkEntry endMark;                                    // the upload's "End" mark

[[nodiscard]] int OpenBoxRecording(ListViewItem *item, double *progressTotal, char *guide);
// Always 0: a guide sector that did not go in fails the upload at its end.
int PutRecordingEventInfo(const char *guide);
// Always 0: a close without store writes nothing.
int CloseBoxRecording();
// Next whole block, or null: status 6 ("\nEOF") at the end of the recording
// or when no recording is open, the box file system's status (7 for a
// refused transfer) when a read failed.
uint8_t *ReadRecordBlock(int *status);
// Appends the next block of pcFile (null: cancel and delete the box file).
// Status 0 while blocks are appended and on a cancel whose delete went in
// (10 when it did not); 6 at the end of the PC
// file; 8 when the box volume is full; 10 when a box write failed (the
// recording is then not what was uploaded); 11 when the PC file could not be
// read. On 6, 8, 10 and 11 the box file has been finished and stored.
uint8_t *WriteRecordBlock(QFile *pcFile, int *status);

inline constexpr uint32_t kCreateBaseLength = 28;                   // characters of the name kept
inline constexpr uint32_t kMaxStoredNameLength = kDirNameSize - 1;  // 31
inline constexpr int kCreateNameSuffixes = 998;                     // " 0" .. " 997"

// Creates a box file under the first free candidate name: name cut to 28
// characters, then that followed by " 0" .. " 997". The file is open in
// transferHandle with its Start mark. Results: 0 created; 7 the box disk
// could not be read, 10 (kTransferBoxWriteError) it could not be written:
// the search stops there and the create's own writes are taken back as far as
// the disk allows; 8 the directory has no free entry; else the last
// candidate's result (every name taken).
[[nodiscard]] int CreateBoxRecording(const char *name);
// True when a box write of the upload that CreateBoxRecording began failed
// outside its blocks (its Start mark, its guide sector): the recording is not
// what was uploaded even when every block went in.
[[nodiscard]] bool UploadSideRecordsFailed();

// ---------------------------------------------------------------- console converter

int ConvertMain(int argc, char **argv);
