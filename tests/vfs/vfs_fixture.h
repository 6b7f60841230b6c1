// Shared fixture of the box file system tests: an in-memory disk holding a
// built box image, the binding, stdout capture and the lock-balance check.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "box_image/box_image.h"
#include "tests/support/mem_disk.h"
#include "tests/support/test_support.h"
#include "vfs/vfs.h"
#include "vfs/vfs_state.h"

inline std::string Hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// Releases both slots (a test may leave files open).
inline void ResetSlots()
{
    for (VfsFile &f : vfs::openFiles) {
        std::free(f.clusterBitmap);
        f = VfsFile{};
    }
}

class VfsTest : public ::testing::Test {
protected:
    MemDisk disk;
    BoxDisk box{};
    MountState mountState{};
    BoxImageLayout layout;

    void SetUp() override { ResetSlots(); }

    void TearDown() override
    {
        // Every lock is matched by one unlock, and none nests.
        EXPECT_EQ(disk.locks, disk.unlocks);
        EXPECT_EQ(disk.lockDepth, 0);
        EXPECT_LE(disk.maxLockDepth, 1);
        ResetSlots();
    }

    void Load(std::vector<uint8_t> image)
    {
        disk.image = std::move(image);
        box = disk.Attach();
        mountState = {0, &box};
    }

    void Build(const BoxImageParams &p) { Load(BuildBoxImage(p, &layout)); }

    // Binds and mounts quietly; returns the mount's result.
    int Mount()
    {
        int result = -1;
        Captured([&] {
            VFS_init(&mountState);
            result = VFS_mount();
        });
        return result;
    }

    // Builds, mounts (expecting success) and clears the disk's log.
    void BuildAndMount(const BoxImageParams &p)
    {
        Build(p);
        ASSERT_EQ(Mount(), VFS_OK);
        disk.ClearLog();
    }

    const VfsInfoSector &Info() const { return layout.info; }
    uint32_t ClusterLba(uint32_t c, uint32_t s = 0) const
    {
        return Info().RootEntSect + c * Info().SectorsPerCluster + s;
    }
    uint32_t ClusterBytes() const { return Info().SectorsPerCluster * 512; }
    ImageIo Io() { return MemoryIo(disk.image); }

    // Patches a 32-bit field of the info sector on the disk.
    void PatchInfo(uint32_t field, uint32_t value) { StoreLe32(disk.Sector(layout.infoLba) + field, value); }

    VfsFile *OpenQuiet(const char *name, int mode, int *result = nullptr)
    {
        VfsFile *f = nullptr;
        int r = -1;
        Captured([&] { r = VFS_open(&f, name, mode); });
        if (result)
            *result = r;
        return f;
    }

    int CloseQuiet(VfsFile *f, int mode)
    {
        int r = -1;
        Captured([&] { r = VFS_close(f, mode); });
        return r;
    }

    // Appends quietly; returns the count and gives the status.
    int32_t WriteQuiet(VfsFile **place, const void *data, uint32_t length, int *status)
    {
        int32_t n = 0;
        Captured([&] { n = VFS_write(place, data, length, status); });
        return n;
    }

    int32_t ReadQuiet(VfsFile **place, void *data, int32_t length, int *status)
    {
        int32_t n = 0;
        Captured([&] { n = VFS_read(place, data, length, status); });
        return n;
    }

    std::vector<std::string> Check() { return CheckBoxVolume(disk.image); }
};

// A recording of the builder: name, whole blocks and, when given, its directory index.
inline BoxRecording Rec(std::string name, uint32_t blocks = 0, std::optional<uint32_t> dirIndex = std::nullopt)
{
    BoxRecording r;
    r.name = std::move(name);
    r.blocks = blocks;
    r.dirIndex = dirIndex;
    return r;
}
