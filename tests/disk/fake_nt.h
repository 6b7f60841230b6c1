// A scripted stand-in for the NT calls that the raw disk layer makes: an
// endless disk whose unwritten bytes follow a pattern, a log of every call
// and the status each call returns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/nt_api.h"

enum class FakeCall { Create, Read, Write, DeviceControl, FsControl, Flush, Close };

struct FakeCallRecord {
    FakeCall call;
    uint64_t offset;  // transfers
    uint32_t length;  // transfers
    ULONG code;       // controls
    HANDLE handle;
    const void *buffer;  // transfers: the buffer handed to the platform
};

struct FakeCreateArgs {
    std::string path;  // ObjectName, narrowed
    ACCESS_MASK access;
    ULONG objectFlags;
    HANDLE rootDirectory;
    PVOID securityDescriptor;
    PLARGE_INTEGER allocationSize;
    ULONG fileAttributes;
    ULONG shareAccess;
    ULONG disposition;
    ULONG options;
    PVOID eaBuffer;
    ULONG eaLength;
};

struct FakeNt {
    std::map<uint64_t, uint8_t> written;  // bytes written so far
    std::vector<FakeCallRecord> log;
    FakeCreateArgs lastCreate{};

    HANDLE nextHandle = reinterpret_cast<HANDLE>(0x44);
    NTSTATUS createStatus = STATUS_SUCCESS;
    NTSTATUS createIoStatus = STATUS_SUCCESS;
    NTSTATUS readStatus = STATUS_SUCCESS;
    NTSTATUS writeStatus = STATUS_SUCCESS;
    NTSTATUS geometryStatus = STATUS_SUCCESS;
    NTSTATUS partitionStatus = STATUS_SUCCESS;
    NTSTATUS lockStatus = STATUS_SUCCESS;
    NTSTATUS unlockStatus = STATUS_SUCCESS;
    NTSTATUS flushStatus = STATUS_SUCCESS;
    NTSTATUS closeStatus = STATUS_SUCCESS;
    DISK_GEOMETRY geometry{};
    PARTITION_INFORMATION partition{};

    static uint8_t Pattern(uint64_t offset) { return static_cast<uint8_t>(offset * 7 + (offset >> 32)); }
    uint8_t ByteAt(uint64_t offset) const;
    size_t Count(FakeCall call) const;
};

extern FakeNt fakeNt;
