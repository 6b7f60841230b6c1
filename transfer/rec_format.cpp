// The head of a .rec file (KvFATHead): the head text, the guide sector and
// zero padding up to the first record block.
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
