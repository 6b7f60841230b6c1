// Counts the fdatasync and sync_file_range calls that the code under test
// makes: the test executable's own definitions of the two calls count and
// then pass on to the C library. It can also fail an fdatasync with EIO, as
// the kernel does when a write-back was lost. Link it only into test
// executables that want their process's calls interposed.
#pragma once

#include <cstdint>
#include <string>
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

// From now on only the calls on that file (by device and inode; any name)
// are counted and can fail; the calls on other files pass untouched. An
// empty path: the calls on every descriptor.
void WatchSyncsOf(const std::string &path);

// The fdatasync that comes after `skip` more of them fails with EIO and
// syncs nothing; when persistent, every later one fails too. Counted from
// this call.
void FailDataSyncAfter(size_t skip, bool persistent);
// No fdatasync fails from now on.
void StopFailingDataSyncs();

// Stops failing and watching when it goes, also after a failed assertion.
class SyncFaultScope {
public:
    SyncFaultScope() = default;
    ~SyncFaultScope()
    {
        StopFailingDataSyncs();
        WatchSyncsOf("");
    }
    SyncFaultScope(const SyncFaultScope &) = delete;
    SyncFaultScope &operator=(const SyncFaultScope &) = delete;
};
