// The console converter: help, copy (box recording -> PC file) and store
// (.rec file -> new box recording). Exit status 0 when the command did its
// work, 1 when it failed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "transfer/transfer.h"
#include "transfer/upload_marks.h"

namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusFailed = 1;

constexpr size_t kWordSize = 256;  // command, name and format words
constexpr int kArgsWithFile = 4;   // program, command, FileIDX, file
constexpr int kArgsRecForm = 5;    // ... and outformat: copy writes a .rec file
constexpr char kDefaultNameWord[] = "default.trp";
constexpr size_t kOutputBufferBytes = size_t{1} << 20;  // PC file writes in whole pages

void PrintUsage()
{
    std::printf("Parameters Missing !\n");
    std::printf("FORMAT: command FileIDX {OutputFileName/InputFileName} {outformat}\n");
}

// The first white-space-delimited word of arg into out (cut to its size);
// out is left as it was when arg holds no word.
void TakeFirstWord(const char *arg, char *out, size_t size)
{
    const char *p = arg;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
        ++p;
    }
    size_t n = 0;
    while (p[n] != '\0' && std::strchr(" \t\n\r\v\f", p[n]) == nullptr) {
        ++n;
    }
    if (n == 0) {
        return;
    }
    if (n >= size) {
        n = size - 1;
    }
    std::memcpy(out, p, n);
    out[n] = '\0';
}

// A decimal number as "%d" reads it, taken modulo 65,536; value stays as it
// was when the word holds no number.
void TakeFileIndex(const char *arg, uint16_t *value)
{
    char *end = nullptr;
    const long long number = std::strtoll(arg, &end, 10);
    if (end != arg) {
        *value = static_cast<uint16_t>(static_cast<unsigned long long>(number));
    }
}

// What a command ended with.
struct CommandOutcome {
    int status = kStatusOk;
    bool boxWriteErrorTold = false;  // "box write error!!!" printed already
};

struct ConverterArgs {
    char command[kWordSize] = "";
    uint16_t fileIndex = 0;
    char nameWord[kWordSize] = "";
    char formatWord[kWordSize] = "";
    const char *pcFileName = nullptr;  // the whole argv[3]
    bool recForm = false;
};

// The converter's own disk and binding.
struct ConverterDisk {
    BoxDisk disk{};
    MountState state{};
};

void PrintGeometry(const BoxDisk &disk, void * /*context*/)
{
    std::printf("\nBytesPerSector    -> %d", static_cast<int>(disk.geometry.BytesPerSector));
    std::printf(" SectorsPerTrack   -> %d", static_cast<int>(disk.geometry.SectorsPerTrack));
    std::printf(" RecognizedPartition -> %d", static_cast<int>(disk.partitionInfo.RecognizedPartition));
}

// Tries disks 0 to 8 and mounts the first box volume. The scan stops at the
// first disk that cannot be named, opened or measured; on failure everything
// held at the number where it stopped has been released.
bool ScanForBox(ConverterDisk &cd)
{
    char path[64];
    const DiskScanStep step{path, true, PrintGeometry, nullptr};
    for (int n = 0; n < kConverterScanDisks; ++n) {
        std::snprintf(path, sizeof path, kDiskDevicePathFormat, n);
        switch (ScanOneDisk(step, &cd.disk, &cd.state)) {
        case ScanStage::Mounted:
            return true;
        case ScanStage::NameNotDefined:
            std::printf("Dev not ready!\n");
            return false;
        case ScanStage::OpenFailed:
            std::printf("vfs:  Volume does not exist!!!");
            return false;
        case ScanStage::GeometryFailed:
            std::printf("\nGetMedia Info ERROR!!!!");
            return false;
        case ScanStage::NoVolume:
            break;
        }
    }
    return false;
}

bool WriteAll(FILE *file, const void *data, size_t length, const char *fileName)
{
    if (std::fwrite(data, 1, length, file) != length) {
        std::printf("\n write error on output file %s!!!", fileName);
        return false;
    }
    return true;
}

// copy: the recording at the directory index, block by block, into the PC
// file: whole blocks after a KvFATHead (.rec form) or the bare stream. A PC
// file that is the box disk itself is refused. After a failed write a
// regular PC file is cut back to its whole blocks.
int RunCopy(const ConverterArgs &args, uint8_t *header, const BoxDisk &disk)
{
    // Nothing is opened for writing that would write over the box disk.
    if (DiskIsSameDevice(&disk, args.pcFileName)) {
        std::printf("\n output is the box disk!!! %s", args.pcFileName);
        return kStatusFailed;
    }
    VfsFile record{};
    if (VFS_GetFileInfo(args.fileIndex, &record) != VFS_OK) {
        std::printf("\n ERROR get file Info!!!!");
        return kStatusFailed;
    }
    char name[kDirNameSize + 1];
    CopyEntryName(record.entry, name);
    std::printf("\n open file: %s", name);
    const int openResult = VFS_open(&transferHandle, name, VFS_OPEN_READ);

    FILE *out = std::fopen(args.pcFileName, "wb");
    if (openResult != VFS_OK) {
        std::printf("\nERROR open VfsFile");
        if (out != nullptr) {
            std::fclose(out);
        }
        return kStatusFailed;
    }
    if (out == nullptr) {
        std::printf("\n open output error!!! %s", args.pcFileName);
        return kStatusFailed;
    }
    std::setvbuf(out, nullptr, _IOFBF, kOutputBufferBytes);  // page-multiple writes

    bool ok = true;
    if (args.recForm) {
        std::printf("\n write the Header to output");
        BuildKvFatHead(header, nullptr);
        std::printf(" -> %s \n", reinterpret_cast<const char *>(header));
        ok = WriteAll(out, header, kKvFatHeadSize, args.pcFileName);
    }
    bool writeFailed = !ok;

    const size_t writeLength = args.recForm ? kRecordBlockSize : kStreamBytesPerBlock;
    while (ok) {
        int status = 0;
        const int32_t got = VFS_read(&transferHandle, blockBuffer, static_cast<int32_t>(kRecordBlockSize), &status);
        if (got == static_cast<int32_t>(kRecordBlockSize)) {
            std::printf("\r Rec -> %d ", static_cast<int>(BlockRecNbr(blockBuffer)));
            ok = WriteAll(out, blockBuffer, writeLength, args.pcFileName);
            writeFailed = !ok;
            continue;
        }
        if (status != VFS_OK && status != VFS_EOF) {
            std::printf("\nread error!!!");
            ok = false;
        }
        break;
    }

    std::printf("\nEOF");
    // fclose may still write what the buffer holds: a regular file is cut
    // after it, through a descriptor of its own.
    struct stat st {};
    const bool regular = fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode);
    const int kept = regular ? dup(fileno(out)) : -1;
    if (std::fclose(out) != 0) {
        if (!writeFailed) {
            std::printf("\n write error on output file %s!!!", args.pcFileName);
        }
        ok = false;
        writeFailed = true;
    }
    if (writeFailed && regular && !CutToWholeBlocks(kept, args.recForm)) {
        std::printf("\n cut of output file %s failed!!!", args.pcFileName);
    }
    if (kept >= 0) {
        close(kept);
    }
    return ok ? kStatusOk : kStatusFailed;
}

// Appends the blocks of the input to the open box file until the input ends,
// the box is full or a box write fails, then sets the End mark and stores
// the file.
CommandOutcome AppendBlocksAndStore(FILE *in)
{
    std::printf("\n copy file to box ->");
    std::printf("*");

    int writeStatus = VFS_OK;
    bool inputFailed = false;
    for (;;) {
        if (std::fread(blockBuffer, kRecordBlockSize, 1, in) != 1) {
            inputFailed = std::ferror(in) != 0;
            break;
        }
        PatchUploadTrailer(blockBuffer);
        const uint32_t time = BlockRecHdTime(blockBuffer) >> 1;
        transferHandle->entry.duration = time;

        // The byte count is not needed: writeStatus says whether the whole block went in.
        (void)VFS_write(&transferHandle, blockBuffer, kRecordBlockSize, &writeStatus);
        if (writeStatus != VFS_OK) {
            break;
        }
        endMark.InfoNbr = BlockRecNbr(blockBuffer);
        endMark.time = time;
        endMark.endCluster = transferHandle->writeCluster;
        endMark.endOffset = transferHandle->writeSector * kSectorSize;
        std::printf("*");
    }

    const uint16_t dirIndex = transferHandle->dirIndex;
    const bool cutShort = writeStatus != VFS_OK;
    if (cutShort) {
        // Stopped early: the End mark goes behind the last block stored whole.
        std::printf(writeStatus == VFS_ERR_NONAME_NOSPACE ? "\n disc full !!!!" : "\n box write error!!!");
    } else {
        if (inputFailed) {
            std::printf("\n input read error!!!");
        }
        std::printf("\n VFS_EOF!!!-> set end");
    }
    const int marked = PutEndMark(dirIndex, endMark, cutShort);
    const bool refusedAtBlock = marked == VFS_ERR_INVALID && endMark.endCluster != 0;
    const int info = refusedAtBlock ? VFS_OK : VFS_SetRecordInfo(&endMark, kRecordInfoFlag);
    const int stored = VFS_close(transferHandle, VFS_CLOSE_STORE);
    const bool boxFailed =
        UploadSideRecordsFailed() || marked == VFS_ERR_DISK || info == VFS_ERR_DISK || stored != VFS_OK;
    const bool toldAlready = writeStatus != VFS_OK && writeStatus != VFS_ERR_NONAME_NOSPACE;
    if (boxFailed && !toldAlready) {
        std::printf("\n box write error!!!");
    }
    CommandOutcome outcome;
    outcome.status = (writeStatus != VFS_OK || inputFailed || boxFailed) ? kStatusFailed : kStatusOk;
    outcome.boxWriteErrorTold = toldAlready || boxFailed;
    return outcome;
}

// store: the .rec file as a new box recording.
CommandOutcome RunStore(const ConverterArgs &args, uint8_t *header)
{
    const CommandOutcome failed{kStatusFailed, false};
    FILE *in = std::fopen(args.pcFileName, "rb");
    if (in == nullptr) {
        std::printf("\n open input error!!!");
        return failed;
    }

    std::memset(header, 0, kKvFatHeadSize);
    const size_t headBytes = std::fread(header, 1, kKvFatHeadSize, in);
    endMark = MarkEntry{};
    if (!IsKvFatHead(header, headBytes)) {
        std::printf("\n wrong type!!!");
        std::fclose(in);
        return failed;
    }

    std::printf("\n input -> OK!!!");
    const int created = CreateBoxRecording(args.pcFileName);
    if (created != 0) {
        const bool writeFailed = created == kTransferBoxWriteError;
        std::printf(writeFailed                   ? "\n box write error!!!"
                        : created == VFS_ERR_DISK ? "\n box read error!!!"
                                                  : "\n open VFS error!!!");
        std::fclose(in);
        return {kStatusFailed, writeFailed};
    }

    const CommandOutcome outcome = AppendBlocksAndStore(in);
    std::fclose(in);
    return outcome;
}

// copy or store on the mounted box; any other command word fails.
CommandOutcome RunCommand(const ConverterArgs &args, bool isCopy, bool isStore, const BoxDisk &disk)
{
    if (!isCopy && !isStore) {
        return {kStatusFailed, false};
    }
    auto *header = static_cast<uint8_t *>(std::malloc(kKvFatHeadSize));
    if (header == nullptr) {
        std::printf("\n no memory for the header!!!");
        return {kStatusFailed, false};
    }
    const CommandOutcome outcome = isCopy ? CommandOutcome{RunCopy(args, header, disk), false} : RunStore(args, header);
    std::free(header);
    return outcome;
}

ConverterArgs ParseArgs(int argc, char **argv)
{
    ConverterArgs args;
    TakeFirstWord(argv[1], args.command, sizeof args.command);
    std::snprintf(args.nameWord, sizeof args.nameWord, "%s", kDefaultNameWord);
    if (argc >= kArgsWithFile) {
        TakeFileIndex(argv[2], &args.fileIndex);
        TakeFirstWord(argv[3], args.nameWord, sizeof args.nameWord);
        args.pcFileName = argv[3];
        if (argc == kArgsRecForm) {
            std::printf("\nuse ts + KvFATHead");
            TakeFirstWord(argv[4], args.formatWord, sizeof args.formatWord);
            args.recForm = true;
        }
        std::printf("\n VfsIdx %d -> %s", static_cast<int>(args.fileIndex), args.nameWord);
    }
    return args;
}

}  // namespace

int ConvertMain(int argc, char **argv)
{
    std::printf("\n***********************************************\n");
    std::printf("**  Selvatrune v2.0                          **\n");
    std::printf("***********************************************\n");

    const ConverterArgs args = ParseArgs(argc, argv);
    const bool isCopy = std::strcmp(args.command, "copy") == 0;
    const bool isStore = std::strcmp(args.command, "store") == 0;

    if (std::strcmp(args.command, "help") == 0) {
        PrintUsage();
        return kStatusOk;
    }
    if ((isCopy || isStore) && argc < kArgsWithFile) {
        PrintUsage();
        return kStatusFailed;
    }

    ConverterDisk cd;
    if (!ScanForBox(cd)) {
        std::printf("\n activate box at first !!!!!!!!");
        return kStatusFailed;
    }

    const CommandOutcome outcome = RunCommand(args, isCopy, isStore, cd.disk);
    // What a store wrote is on the device only when the release went through.
    const bool released = ReleaseScannedDisk(&cd.disk);
    int result = outcome.status;
    if (isStore && !released) {
        if (!outcome.boxWriteErrorTold) {
            std::printf("\n box write error!!!");
        }
        result = kStatusFailed;
    }
    std::fflush(stdout);
    return result;
}
