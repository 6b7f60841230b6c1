// NtStatusName: exactly the named ranges, with the header's names.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "disk/box_disk.h"

namespace {

// The values that carry a name, as inclusive ranges.
// clang-format off
constexpr std::pair<uint32_t, uint32_t> kNamedRanges[] = {
    {0x0, 0x3}, {0x3F, 0x3F}, {0x80, 0x80}, {0xBF, 0xC0}, {0x100, 0x10E}, {0x110, 0x119},
    {0x120, 0x121}, {0x10001, 0x10002}, {0x40000000, 0x40000029}, {0x40000294, 0x40000294},
    {0x40010001, 0x40010008}, {0x40020056, 0x40020056}, {0x400200AF, 0x400200AF},
    {0x400A0004, 0x400A0005}, {0x80000001, 0x80000007}, {0x8000000A, 0x80000018},
    {0x8000001A, 0x80000026}, {0x80000288, 0x80000289}, {0x80010001, 0x80010001},
    {0xC0000001, 0xC0000035}, {0xC0000037, 0xC000016E}, {0xC0000172, 0xC0000178},
    {0xC000017A, 0xC000019C}, {0xC0000202, 0xC0000249}, {0xC0000250, 0xC000025C},
    {0xC000025E, 0xC0000273}, {0xC0000275, 0xC0000279}, {0xC0000280, 0xC0000287},
    {0xC000028A, 0xC0000293}, {0xC0000295, 0xC00002B9}, {0xC00002C1, 0xC00002E8},
    {0xC0000300, 0xC0000300}, {0xC0009898, 0xC0009898}, {0xC0010001, 0xC0010002},
    {0xC0020001, 0xC002001D}, {0xC002001F, 0xC002001F}, {0xC0020021, 0xC0020026},
    {0xC0020028, 0xC002004D}, {0xC002004F, 0xC0020055}, {0xC0020057, 0xC0020058},
    {0xC0020062, 0xC0020063}, {0xC0030001, 0xC003000C}, {0xC0030059, 0xC0030061},
    {0xC0040035, 0xC0040037}, {0xC00A0001, 0xC00A0003}, {0xC00A0006, 0xC00A0010},
    {0xC00A0012, 0xC00A0018}, {0xC00A0022, 0xC00A0022}, {0xC00A0024, 0xC00A0024},
    {0xC00A0026, 0xC00A0028}, {0xC00A002A, 0xC00A002B}, {0xC00A002E, 0xC00A0034},
    {0xC0140001, 0xC0140019}, {0xC0140020, 0xC0140021},
};
// clang-format on

std::string Name(uint32_t value) { return NtStatusName(static_cast<NTSTATUS>(value)); }

// Checks each prefix only at position 0, since rfind with start 0 can match nowhere else. It
// returns on the first match, and an empty name matches none.
bool HasKnownPrefix(const std::string &name)
{
    for (const char *prefix : {"STATUS_", "DBG_", "RPC_NT_", "EPT_NT_"})
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// The program's table, as generated.
struct TableRow {
    // The status code of a row, compared as an unsigned 32-bit value.
    uint32_t value;
    // The name the generated table gives that code; NtStatusName must return the same text.
    const char *name;
};

// Filled by including the generated file as text, so each line of it must be a braced {value,
// "name"} initializer.
constexpr TableRow kTable[] = {
#include "disk/ntstatus_table.inc"
};

// Takes a 64-bit value so that a neighbour such as 0xFFFFFFFF + 1 can be tested without wrapping
// back into the 32-bit ranges.
bool InRanges(uint64_t v)
{
    for (auto [low, high] : kNamedRanges)
        if (v >= low && v <= high)
            return true;
    return false;
}

// Linear scan in table order: the first row with the value wins, and it returns nullptr when no
// row has it.
const char *TableName(uint64_t v)
{
    for (const TableRow &row : kTable)
        if (row.value == v)
            return row.name;
    return nullptr;
}

TEST(StatusNames, EveryValueInTheRangesHasANameAndNothingElse)
{
    // Every row is inside a range and is what the lookup gives.
    for (const TableRow &row : kTable) {
        // A row outside every range would mean the table names a value that the ranges say stays
        // unnamed.
        EXPECT_TRUE(InRanges(row.value)) << std::hex << row.value << " " << row.name;
        EXPECT_EQ(Name(row.value), row.name) << std::hex << row.value;
        EXPECT_TRUE(HasKnownPrefix(row.name)) << std::hex << row.value << " " << row.name;
    }
    // Every value in a range has a row; its neighbours outside all ranges have none.
    for (auto [low, high] : kNamedRanges) {
        // The counter is 64-bit so that the loop would still end if a range reached 0xFFFFFFFF.
        for (uint64_t v = low; v <= high; ++v)
            EXPECT_NE(TableName(v), nullptr) << std::hex << v;
        // For low 0, low - 1 wraps to 2^64 - 1. The check below skips it, as it skips neighbours
        // that fall inside another range.
        for (uint64_t v : {uint64_t{low} - 1, uint64_t{high} + 1}) {
            if (v > UINT32_MAX || InRanges(v))
                continue;
            EXPECT_EQ(TableName(v), nullptr) << std::hex << v;
            // Any value the table lacks must come back as the fallback name, not as an empty or
            // stray string.
            EXPECT_EQ(Name(static_cast<uint32_t>(v)), "STATUS_UNKNOWN") << std::hex << v;
        }
    }
}

TEST(StatusNames, SampleRowsDuplicatesAndUnknowns)
{
    // Known values with their expected names, plus gaps between ranges and values past their ends,
    // which must all give the fallback.
    const std::pair<uint32_t, const char *> rows[] = {
        {0x0, "STATUS_SUCCESS"},            // also STATUS_WAIT_0 in the header
        {0x80, "STATUS_ABANDONED_WAIT_0"},  // also STATUS_ABANDONED
        {0x103, "STATUS_PENDING"},
        {0x10002, "DBG_CONTINUE"},
        {0x80000005, "STATUS_BUFFER_OVERFLOW"},
        {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
        {0xC0000022, "STATUS_ACCESS_DENIED"},
        {0xC0000058, "STATUS_UNKNOWN_REVISION"},
        {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES"},
        {0xC0000300, "STATUS_NOT_SUPPORTED_ON_SBS"},
        {0xC0009898, "STATUS_WOW_ASSERTION"},
        {0xC0140021, "STATUS_ACPI_POWER_REQUEST_FAILED"},
        {0xC0000036, "STATUS_UNKNOWN"},
        {0xC00001A0, "STATUS_UNKNOWN"},
        {0xC0140022, "STATUS_UNKNOWN"},
        {0x7FFFFFFF, "STATUS_UNKNOWN"},
        {0xFFFFFFFF, "STATUS_UNKNOWN"},
        {0xC0220018, "STATUS_UNKNOWN"},  // in the header, outside the ranges
    };
    // Each pair is checked on its own, so one wrong name does not hide the others.
    for (auto [value, name] : rows)
        EXPECT_EQ(Name(value), name) << std::hex << value;
}

}  // namespace
