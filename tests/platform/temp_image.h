// Scratch directory with disk image files for tests of the platform layer
// and the raw disk layer; MORVIKUI_HARDDISKS is pointed at chosen images.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

class TempImages {
public:
    TempImages()
    {
        char pattern[] = "/tmp/morvikui_imagesXXXXXX";
        dir_ = ::mkdtemp(pattern) ? pattern : "";
    }
    ~TempImages()
    {
        ::unsetenv("MORVIKUI_HARDDISKS");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempImages(const TempImages &) = delete;
    TempImages &operator=(const TempImages &) = delete;

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    // An image of the given size (sparse) whose first byte is marker.
    std::string Make(const std::string &name, uint64_t size, uint8_t marker = 0)
    {
        std::string path = Path(name);
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
                (marker != 0 && ::pwrite(fd, &marker, 1, 0) != 1))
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
        if (fd < 0 || ::pread(fd, bytes.data(), length, static_cast<off_t>(offset)) !=
                          static_cast<ssize_t>(length))
            bytes.clear();
        if (fd >= 0)
            ::close(fd);
        return bytes;
    }

private:
    std::string dir_;
};
