// Symbolic names of NT status values, from a table generated out of
// ntstatus.h by gen_ntstatus_table.py.
#include <algorithm>
#include <iterator>

#include "disk/box_disk.h"

namespace {

struct StatusName {
    uint32_t value;
    const char *name;
};

constexpr StatusName kStatusNames[] = {
#include "disk/ntstatus_table.inc"
};

// Checked at compile time, so a table out of order or holding a repeated value fails the build;
// NtStatusName's binary search depends on this.
constexpr bool IsSorted()
{
    for (size_t i = 1; i < std::size(kStatusNames); ++i) {
        if (kStatusNames[i - 1].value >= kStatusNames[i].value)
            return false;
    }
    return true;
}
static_assert(IsSorted(), "the status-name table must be sorted by value without repeats");

constexpr const char *kUnknownStatus = "STATUS_UNKNOWN";

}  // namespace

const char *NtStatusName(NTSTATUS status)
{
    // Compared as unsigned 32-bit values, the same order IsSorted checks, so error codes with the
    // high bit set sort after success codes.
    const auto value = static_cast<uint32_t>(status);
    const auto *end = std::end(kStatusNames);
    const auto *row = std::lower_bound(std::begin(kStatusNames), end, value,
                                       [](const StatusName &r, uint32_t v) { return r.value < v; });
    // lower_bound finds the first row not below the value; only an exact match gives a name,
    // anything else gives STATUS_UNKNOWN.
    return row != end && row->value == value ? row->name : kUnknownStatus;
}
