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

union LARGE_INTEGER {
    struct {
        uint32_t LowPart;
        int32_t HighPart;
    } u;
    int64_t QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

enum MEDIA_TYPE : int32_t {
    Unknown = 0,
    RemovableMedia = 11,
    FixedMedia = 12,
};

struct DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);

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

inline constexpr NTSTATUS NtStatus(uint32_t v) { return static_cast<NTSTATUS>(v); }
inline constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatus(0xC000009A);
