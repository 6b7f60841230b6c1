// The head of a .rec file (KvFATHead): the head text, the guide sector and
// zero padding up to the first record block. The whole blocks of a
// downloaded PC file, bare stream or .rec.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "transfer/transfer.h"

void BuildKvFatHead(uint8_t *head, const uint8_t *guide)
{
    std::memset(head, 0, kKvFatHeadSize);
    std::memcpy(head, kKvFatText, sizeof kKvFatText);  // with its NUL
    if (guide != nullptr) {
        std::memcpy(head + kKvFatGuideOffset, guide, kGuideSectorSize);
    }
}

bool IsKvFatHead(const uint8_t *data, uint64_t length)
{
    if (data == nullptr || length < kKvFatHeadSize) {
        return false;
    }
    return std::memcmp(data, kKvFatText, sizeof kKvFatText) == 0;
}

uint64_t WholeBlocksLength(uint64_t length, bool recForm)
{
    if (!recForm) {
        return length - length % kStreamBytesPerBlock;
    }
    if (length < kKvFatHeadSize) {
        return 0;
    }
    return length - (length - kKvFatHeadSize) % kRecordBlockSize;
}

bool CutToWholeBlocks(int fd, bool recForm)
{
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        return true;
    }
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    const uint64_t keep = WholeBlocksLength(length, recForm);
    return keep == length || ftruncate(fd, static_cast<off_t>(keep)) == 0;
}
