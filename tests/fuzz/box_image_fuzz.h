// The box image fuzz target's entry points, and what its last input gave (for
// the replay of the seed corpus in the ordinary test builds).
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzOutcome {
    bool mounted = false;  // the box file system mounted the input
    bool trusted = false;  // the checker found it clean and its records lie apart
    bool stored = false;   // the small recording was stored
};

const FuzzOutcome &LastFuzzOutcome();

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
