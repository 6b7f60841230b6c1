/*
 * Fake NT native file calls append each call to the global fakeNt log and answer with statuses and
 * data that the test presets there. Writes store bytes per offset, and reads return those bytes or
 * fall back to Pattern(offset), so written data reads back. Device and file-system control calls
 * handle only drive geometry, partition info, lock and unlock; any other code gets
 * STATUS_INVALID_DEVICE_REQUEST. All state lives in one shared object, so it carries over between
 * calls.
 */
#include "tests/disk/fake_nt.h"

#include <cstring>

FakeNt fakeNt;

// A byte written at this offset wins; untouched offsets fall back to Pattern.
uint8_t FakeNt::ByteAt(uint64_t offset) const
{
    auto it = written.find(offset);
    return it == written.end() ? Pattern(offset) : it->second;
}

// Count tallies log records of one kind; after two reads and a close, Count(Read) is 2.
size_t FakeNt::Count(FakeCall call) const
{
    size_t n = 0;
    for (const auto &record : log)
        n += record.call == call;
    return n;
}

NTSTATUS NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength)
{
    const UNICODE_STRING *name = ObjectAttributes->ObjectName;
    std::string path;
    // Length is in bytes, so it is divided by sizeof(WCHAR), and each character is cast to char,
    // which keeps only its low byte.
    for (size_t i = 0; i < name->Length / sizeof(WCHAR); ++i)
        path.push_back(static_cast<char>(name->Buffer[i]));
    // This holds every argument of the latest create for later inspection, and each call
    // overwrites it.
    fakeNt.lastCreate = {path,
                         DesiredAccess,
                         ObjectAttributes->Attributes,
                         ObjectAttributes->RootDirectory,
                         ObjectAttributes->SecurityDescriptor,
                         AllocationSize,
                         FileAttributes,
                         ShareAccess,
                         CreateDisposition,
                         CreateOptions,
                         EaBuffer,
                         EaLength};
    fakeNt.log.push_back({FakeCall::Create, 0, 0, 0, nullptr, nullptr});
    // The handle and I/O status are written only for a non-negative status; on failure FileHandle
    // is left as the caller set it.
    if (fakeNt.createStatus >= 0) {
        *FileHandle = fakeNt.nextHandle;
        IoStatusBlock->Status = fakeNt.createIoStatus;
    }
    return fakeNt.createStatus;
}

NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                    ULONG Length, PLARGE_INTEGER ByteOffset, PULONG)
{
    auto offset = static_cast<uint64_t>(ByteOffset->QuadPart);
    fakeNt.log.push_back({FakeCall::Read, offset, Length, 0, FileHandle, Buffer});
    IoStatusBlock->Status = fakeNt.readStatus;
    // On failure the call returns before touching the buffer or Information.
    if (fakeNt.readStatus < 0)
        return fakeNt.readStatus;
    auto *bytes = static_cast<uint8_t *>(Buffer);
    for (ULONG i = 0; i < Length; ++i)
        bytes[i] = fakeNt.ByteAt(offset + i);
    IoStatusBlock->Information = Length;
    return fakeNt.readStatus;
}

NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                     ULONG Length, PLARGE_INTEGER ByteOffset, PULONG)
{
    auto offset = static_cast<uint64_t>(ByteOffset->QuadPart);
    fakeNt.log.push_back({FakeCall::Write, offset, Length, 0, FileHandle, Buffer});
    IoStatusBlock->Status = fakeNt.writeStatus;
    if (fakeNt.writeStatus < 0)
        return fakeNt.writeStatus;
    const auto *bytes = static_cast<const uint8_t *>(Buffer);
    for (ULONG i = 0; i < Length; ++i)
        fakeNt.written[offset + i] = bytes[i];
    IoStatusBlock->Information = Length;
    return fakeNt.writeStatus;
}

NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                               ULONG IoControlCode, PVOID, ULONG, PVOID OutputBuffer, ULONG OutputBufferLength)
{
    fakeNt.log.push_back({FakeCall::DeviceControl, 0, OutputBufferLength, IoControlCode, FileHandle, nullptr});
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (IoControlCode == IOCTL_DISK_GET_DRIVE_GEOMETRY) {
        status = fakeNt.geometryStatus;
        // Data is copied only on success and when the output length equals the struct size
        // exactly; otherwise the buffer is left as it was but the status is still returned.
        if (status >= 0 && OutputBufferLength == sizeof fakeNt.geometry)
            std::memcpy(OutputBuffer, &fakeNt.geometry, sizeof fakeNt.geometry);
    } else if (IoControlCode == IOCTL_DISK_GET_PARTITION_INFO) {
        status = fakeNt.partitionStatus;
        if (status >= 0 && OutputBufferLength == sizeof fakeNt.partition)
            std::memcpy(OutputBuffer, &fakeNt.partition, sizeof fakeNt.partition);
    }
    IoStatusBlock->Status = status;
    return status;
}

NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                         ULONG FsControlCode, PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                         ULONG OutputBufferLength)
{
    // The length field records both buffer lengths plus 1 if either buffer is non-null: two null,
    // zero-length buffers log 0, while a non-null zero-length buffer logs 1.
    fakeNt.log.push_back(
        {FakeCall::FsControl, 0,
         InputBufferLength + OutputBufferLength + (InputBuffer != nullptr || OutputBuffer != nullptr ? 1u : 0u),
         FsControlCode, FileHandle, nullptr});
    NTSTATUS status = FsControlCode == FSCTL_LOCK_VOLUME ? fakeNt.lockStatus
        : FsControlCode == FSCTL_UNLOCK_VOLUME           ? fakeNt.unlockStatus
                                                         : STATUS_INVALID_DEVICE_REQUEST;
    IoStatusBlock->Status = status;
    return status;
}

NTSTATUS NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock)
{
    fakeNt.log.push_back({FakeCall::Flush, 0, 0, 0, FileHandle, nullptr});
    IoStatusBlock->Status = fakeNt.flushStatus;
    return fakeNt.flushStatus;
}

NTSTATUS NtClose(HANDLE Handle)
{
    // Close only logs the call and returns the preset status; there is no I/O status block to
    // fill.
    fakeNt.log.push_back({FakeCall::Close, 0, 0, 0, Handle, nullptr});
    return fakeNt.closeStatus;
}

// The real conversion: the raw disk layer relies on its checks.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    // Allocating the destination is not supported, so callers must supply the buffer.
    if (AllocateDestinationString)
        return STATUS_NOT_IMPLEMENTED;
    // Each ANSI byte becomes one WCHAR: 5 characters need 10 bytes, which must fit within
    // MaximumLength.
    size_t bytes = size_t{SourceString->Length} * sizeof(WCHAR);
    if (bytes > DestinationString->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (USHORT i = 0; i < SourceString->Length; ++i)
        DestinationString->Buffer[i] = static_cast<unsigned char>(SourceString->Buffer[i]);
    // Length is set in bytes, and no terminating null is written.
    DestinationString->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}
