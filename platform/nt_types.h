// NT types and constants used by the raw disk layer, in the shape the NT
// headers give them. Only what disk/ needs is here.
#pragma once

#include <cstdint>

using NTSTATUS = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using USHORT = uint16_t;
using UCHAR = uint8_t;
using BYTE = uint8_t;
using BOOLEAN = uint8_t;
using BOOL = int;
using ACCESS_MASK = uint32_t;
using HANDLE = void *;
using PVOID = void *;

// On the little-endian targets NT runs on, LowPart overlays the low 32 bits of QuadPart and the
// signed HighPart the high 32 bits. The static_assert checks for eight bytes, so structures that
// embed the union keep their offsets.
union LARGE_INTEGER {
    struct {
        uint32_t LowPart;
        int32_t HighPart;
    } u;
    int64_t QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

// The int32_t underlying type fixes the field at four bytes inside DISK_GEOMETRY. It also lets the
// field hold values beyond the three named here.
enum MEDIA_TYPE : int32_t {
    Unknown = 0,
    RemovableMedia = 11,
    FixedMedia = 12,
};

// Eight bytes plus four 4-byte fields, with no padding, make the 24 bytes that
// IOCTL_DISK_GET_DRIVE_GEOMETRY returns. Capacity is the product of the four counts: 1000 × 255 ×
// 63 × 512 gives 8,225,280,000 bytes.
struct DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);

// The fields add up to 28 bytes. The alignment of the 8-byte LARGE_INTEGER pads the end to the
// asserted 32.
struct PARTITION_INFORMATION {
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    DWORD HiddenSectors;
    DWORD PartitionNumber;
    BYTE PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    BOOLEAN RewritePartition;
};
static_assert(sizeof(PARTITION_INFORMATION) == 32);

// Casting to the signed type makes every code with the top bit set negative. NT_SUCCESS therefore
// accepts 0 and other non-negative values, and rejects warnings such as STATUS_BUFFER_OVERFLOW as
// well as errors.
inline constexpr NTSTATUS NtStatus(uint32_t v) { return static_cast<NTSTATUS>(v); }
inline constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatus(0xC000009A);

// Status values that the platform layer and the raw disk layer produce.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NtStatus(0x80000005);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatus(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NtStatus(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = NtStatus(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatus(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = NtStatus(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NtStatus(0xC0000010);
inline constexpr NTSTATUS STATUS_END_OF_FILE = NtStatus(0xC0000011);
inline constexpr NTSTATUS STATUS_NO_MEDIA_IN_DEVICE = NtStatus(0xC0000013);
inline constexpr NTSTATUS STATUS_NO_MEMORY = NtStatus(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = NtStatus(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NtStatus(0xC0000023);
inline constexpr NTSTATUS STATUS_NOT_LOCKED = NtStatus(0xC000002A);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = NtStatus(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NtStatus(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = NtStatus(0xC000003A);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = NtStatus(0xC0000043);
inline constexpr NTSTATUS STATUS_LOCK_NOT_GRANTED = NtStatus(0xC0000055);
inline constexpr NTSTATUS STATUS_DISK_FULL = NtStatus(0xC000007F);
inline constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = NtStatus(0xC000009C);
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = NtStatus(0xC00000A2);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = NtStatus(0xC00000BA);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = NtStatus(0xC00000BB);
inline constexpr NTSTATUS STATUS_NAME_TOO_LONG = NtStatus(0xC0000106);
inline constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = NtStatus(0xC000011F);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = NtStatus(0xC0000185);

// Further NT and Win32 types of the calls that disk/ makes.
using LONG = int32_t;
using CHAR = char;
using WCHAR = char16_t;  // NT wide characters are UTF-16 units
using ULONG_PTR = uintptr_t;
using PHANDLE = HANDLE *;
using PULONG = ULONG *;
using LPDWORD = DWORD *;
using LPVOID = void *;
using LPCSTR = const char *;
using PLARGE_INTEGER = LARGE_INTEGER *;

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

// Status and Pointer share one slot. With a pointer-sized Information, the block is 16 bytes on a
// 64-bit target and 8 on a 32-bit one.
struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;  // bytes transferred or returned
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK *;
using PIO_APC_ROUTINE = void (*)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// Both lengths count bytes, not characters, and no terminator is needed: a 6-character name has
// Length 12. As USHORT values they cap a name at 65,535 bytes.
struct UNICODE_STRING {
    USHORT Length;         // in bytes, without terminator
    USHORT MaximumLength;  // in bytes
    WCHAR *Buffer;
};
using PUNICODE_STRING = UNICODE_STRING *;

struct ANSI_STRING {
    USHORT Length;  // in bytes, without terminator
    USHORT MaximumLength;
    CHAR *Buffer;
};
using PANSI_STRING = ANSI_STRING *;
using PCANSI_STRING = const ANSI_STRING *;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES *;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED *;

// Stores the name and root pointers as given, so the string and its buffer must outlive every call
// that receives these attributes. SecurityQualityOfService is always cleared.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name, ULONG flags, HANDLE root,
                                       PVOID securityDescriptor)
{
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = securityDescriptor;
    attributes->SecurityQualityOfService = nullptr;
}

// Access masks.
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000u;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000u;
// NtCreateFile demands SYNCHRONIZE access whenever FILE_SYNCHRONOUS_IO_NONALERT is among its
// create options.
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000u;

// Object attribute flags.
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040u;

// File attributes, sharing, dispositions and options.
inline constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080u;
inline constexpr ULONG FILE_SHARE_READ = 0x00000001u;
inline constexpr ULONG FILE_SHARE_WRITE = 0x00000002u;
// FILE_OPEN (1) and OPEN_EXISTING (3) both open only what already exists, one in NT numbering and
// one in Win32 numbering. Neither can be passed to the other's call.
inline constexpr ULONG FILE_OPEN = 0x00000001u;  // NtCreateFile disposition
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020u;
inline constexpr DWORD OPEN_EXISTING = 3;  // CreateFileA disposition

// All bits set, the value CreateFileA returns on failure, and distinct from nullptr. It cannot be
// constexpr because reinterpret_cast is not allowed in a constant expression.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// DefineDosDeviceA flags.
inline constexpr DWORD DDD_RAW_TARGET_PATH = 0x00000001u;
inline constexpr DWORD DDD_REMOVE_DEFINITION = 0x00000002u;

// Device and file system control codes.
inline constexpr ULONG IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000u;
inline constexpr ULONG IOCTL_DISK_GET_PARTITION_INFO = 0x00074004u;
inline constexpr ULONG FSCTL_LOCK_VOLUME = 0x00090018u;
inline constexpr ULONG FSCTL_UNLOCK_VOLUME = 0x0009001Cu;
inline constexpr ULONG FSCTL_DISMOUNT_VOLUME = 0x00090020u;
