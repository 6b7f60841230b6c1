// Hex dump for diagnostics and the 64-bit size of a PC file.
#include <cstdio>
#include <sys/stat.h>

#include "disk/box_disk.h"

namespace {
constexpr uint32_t kBytesPerDumpLine = 10;
}

void DumpBytes(const unsigned char *data, uint32_t length)
{
    if (length == 0)
        return;
    std::printf("\n");
    for (uint32_t i = 0; i < length; ++i) {
        std::printf(" 0x%02x", data[i]);
        if ((i + 1) % kBytesPerDumpLine == 0)
            std::printf("\n");
    }
}

int64_t GetFileSize64(const char *path)
{
    // The explicit 64-bit call: full sizes of files of 4 GiB and more on
    // every build, whatever the default off_t.
    struct stat64 st {};
    if (path == nullptr || ::stat64(path, &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_size);
}
