// Counts the fdatasync and sync_file_range calls that the code under test
// makes: the test executable's own definitions of the two calls count and
// then pass on to the C library.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <vector>

struct SyncCall {
    bool writeBackOnly;  // sync_file_range(SYNC_FILE_RANGE_WRITE); else fdatasync
    off_t offset;
    off_t length;
};

// The calls made since the last Reset.
const std::vector<SyncCall> &SyncCalls();
size_t DataSyncs();        // fdatasync calls
size_t WriteBackStarts();  // sync_file_range calls
void ResetSyncCalls();
