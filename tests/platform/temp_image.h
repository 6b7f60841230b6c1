// Scratch directory with disk image files for tests of the platform layer
// and the raw disk layer; MORVIKUI_HARDDISKS is pointed at chosen images.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/test_support.h"

class TempImages {
public:
    TempImages() = default;
    ~TempImages() { ::unsetenv("MORVIKUI_HARDDISKS"); }
    TempImages(const TempImages &) = delete;
    TempImages &operator=(const TempImages &) = delete;

    std::string Path(const std::string &name) const { return dir_.Path(name); }

    // An image of the given size (sparse) whose first byte is marker.
    std::string Make(const std::string &name, uint64_t size, uint8_t marker = 0)
    {
        std::string path = Path(name);
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (::ftruncate(fd, static_cast<off_t>(size)) != 0 || (marker != 0 && ::pwrite(fd, &marker, 1, 0) != 1))
                path.clear();
            ::close(fd);
        }
        return path;
    }

    // Disk N = paths[N].
    static void UseDisks(const std::vector<std::string> &paths)
    {
        std::string list;
        for (size_t i = 0; i < paths.size(); ++i)
            list += (i ? ":" : "") + paths[i];
        ::setenv("MORVIKUI_HARDDISKS", list.c_str(), 1);
    }

    static std::vector<uint8_t> ReadAt(const std::string &path, uint64_t offset, size_t length)
    {
        std::vector<uint8_t> bytes(length);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::pread(fd, bytes.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
            bytes.clear();
        if (fd >= 0)
            ::close(fd);
        return bytes;
    }

private:
    TempDir dir_{"morvikui_images"};
};

// A loop device over an image file, detached when the object goes. Path()
// is empty where none can be made (needs root and losetup). With partitions
// it can have partitions (/dev/loopNp1, ...).
class LoopDevice {
public:
    explicit LoopDevice(const std::string &image, bool partitions = false)
    {
        if (::geteuid() != 0)
            return;
        const std::string command =
            std::string("losetup -f --show ") + (partitions ? "-P " : "") + image + " 2>/dev/null";
        std::FILE *pipe = ::popen(command.c_str(), "r");
        char device[64] = {};
        const bool attached = pipe != nullptr && std::fgets(device, sizeof device, pipe) != nullptr;
        if (pipe != nullptr)
            ::pclose(pipe);
        device[std::strcspn(device, "\n")] = 0;
        struct stat st {};
        if (attached && ::stat(device, &st) == 0 && S_ISBLK(st.st_mode))
            path_ = device;
    }
    ~LoopDevice()
    {
        if (!path_.empty())
            (void)!std::system(("losetup -d " + path_).c_str());
    }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    const std::string &Path() const { return path_; }

    // Partition n over [start, start + length) (bytes): the one that the
    // kernel read from the image's partition table where its scan found it
    // (kernels without the partition table's parser find none), else added
    // now. Returns its node once the kernel has made it; empty when that
    // fails. Needs a loop device made with partitions.
    std::string AddPartition(int n, uint64_t start, uint64_t length) const
    {
        const std::string disk = path_.substr(path_.rfind('/') + 1);
        const std::string name = disk + "p" + std::to_string(n);
        const bool scanned = ::access(("/sys/block/" + disk + "/" + name).c_str(), F_OK) == 0;
        const bool added = scanned || Add(n, start, length);
        const std::string node = path_ + "p" + std::to_string(n);
        for (int tries = 0; added && tries < 100; ++tries) {
            struct stat st {};
            if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
                return node;
            ::usleep(10000);
        }
        return {};
    }

private:
    bool Add(int n, uint64_t start, uint64_t length) const
    {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        blkpg_partition partition{};
        partition.start = static_cast<long long>(start);
        partition.length = static_cast<long long>(length);
        partition.pno = n;
        blkpg_ioctl_arg request{};
        request.op = BLKPG_ADD_PARTITION;
        request.datalen = sizeof partition;
        request.data = &partition;
        const bool added = ::ioctl(fd, BLKPG, &request) == 0;
        ::close(fd);
        return added;
    }

    std::string path_;
};
