// The NT native calls and the Win32 calls that the raw disk layer makes,
// with their NT argument lists. On Linux they are provided by nt_platform:
// - NT device paths: "\DosDevices\NAME" (also "\??\NAME") goes through the
//   process-wide DOS device table; "\Device\Harddisk%d\Partition0" is disk N
//   of MORVIKUI_HARDDISKS (colon-separated paths) or, when that is unset, the
//   N-th whole disk of /sys/block in name order.
// - Win32 paths: "\\.\NAME" goes through the DOS device table.
// - Handles are small non-zero numbers; 0 and INVALID_HANDLE_VALUE are never
//   handed out.
#pragma once

#include "platform/nt_types.h"

[[nodiscard]] NTSTATUS NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                                    ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                                    ULONG EaLength);

[[nodiscard]] NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                  PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                                  PULONG Key);

[[nodiscard]] NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                   PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                   PLARGE_INTEGER ByteOffset, PULONG Key);

[[nodiscard]] NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                             PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode,
                                             PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                             ULONG OutputBufferLength);

[[nodiscard]] NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                       PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode, PVOID InputBuffer,
                                       ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength);

// Puts everything written through the handle's device on the device.
[[nodiscard]] NTSTATUS NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock);

[[nodiscard]] NTSTATUS NtClose(HANDLE Handle);

// Only AllocateDestinationString = FALSE is provided: the caller's buffer.
[[nodiscard]] NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                                    BOOLEAN AllocateDestinationString);

[[nodiscard]] BOOL DefineDosDeviceA(DWORD dwFlags, LPCSTR lpDeviceName, LPCSTR lpTargetPath);

[[nodiscard]] HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                 LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                 DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

[[nodiscard]] BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                   LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                   LPOVERLAPPED lpOverlapped);

[[nodiscard]] BOOL CloseHandle(HANDLE hObject);
