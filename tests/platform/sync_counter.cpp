/*
 * Interposes the test executable's own fdatasync and sync_file_range, so the code under test
 * reaches these first, and each forwards to the next definition found through dlsym(RTLD_NEXT). A
 * call on a watched descriptor, or on any descriptor when nothing is watched, is appended to one
 * process-wide log before it is forwarded. An armed fault makes a counted fdatasync return EIO
 * without forwarding. The log, the watch and the fault live in function-local statics shared by
 * the interposed calls and by the test-facing functions that set them or read the log.
 */
#include "tests/platform/sync_counter.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

std::vector<SyncCall> &Calls()
{
    // A function-local static is built on first use, so it exists even when a call arrives during
    // another object's static initialisation.
    static std::vector<SyncCall> calls;
    return calls;
}

// The file whose calls count; every file when not watching.
struct Watched {
    bool watching = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

Watched &Watch()
{
    static Watched watched;
    return watched;
}

bool Counts(int fd)
{
    const Watched &w = Watch();
    if (!w.watching)
        return true;
    struct stat st {};
    // A descriptor that fstat cannot inspect is not counted.
    return ::fstat(fd, &st) == 0 && st.st_dev == w.dev && st.st_ino == w.ino;
}

// The armed fdatasync failure.
struct SyncFault {
    bool armed = false;
    size_t skip = 0;  // successful calls still to come before the failing one
    bool persistent = false;
};

SyncFault &Fault()
{
    static SyncFault fault;
    return fault;
}

// True when this fdatasync is the one to fail (or a later one, when persistent).
bool DataSyncFails()
{
    SyncFault &f = Fault();
    if (!f.armed)
        return false;
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    // Persistent faults stay armed with skip 0, so every later call fails; others disarm. With
    // skip 2, calls one and two pass and call three fails.
    f.armed = f.persistent;
    return true;
}

// RTLD_NEXT looks up the definition after this object in lookup order, which here is the C
// library's.
template <typename Fn> Fn Next(const char *name) { return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fdatasync(int fd)
{
    // Static, so the symbol is looked up only once per process.
    static const auto next = Next<int (*)(int)>("fdatasync");
    if (!Counts(fd))
        return next(fd);
    // Recorded before the fault check, so a failed call is still in the log.
    Calls().push_back({false, 0, 0});
    if (DataSyncFails()) {
        errno = EIO;
        // Returns without forwarding, so the failed call syncs nothing.
        return -1;
    }
    return next(fd);
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags)
{
    static const auto next = Next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    if (Counts(fd))
        Calls().push_back({true, offset, nbytes});
    return next(fd, offset, nbytes, flags);
}

const std::vector<SyncCall> &SyncCalls() { return Calls(); }

size_t DataSyncs()
{
    size_t n = 0;
    for (const SyncCall &c : Calls())
        n += !c.writeBackOnly;
    return n;
}

// Every logged call is one of the two kinds, so the rest are sync_file_range calls.
size_t WriteBackStarts() { return Calls().size() - DataSyncs(); }

void ResetSyncCalls() { Calls().clear(); }

void WatchSyncsOf(const std::string &path)
{
    Watched w;
    struct stat st {};
    // On an empty path or a failed stat, w stays unwatched and every descriptor counts again.
    if (!path.empty() && ::stat(path.c_str(), &st) == 0)
        w = Watched{true, st.st_dev, st.st_ino};
    Watch() = w;
}

void FailDataSyncAfter(size_t skip, bool persistent) { Fault() = SyncFault{true, skip, persistent}; }

void StopFailingDataSyncs() { Fault() = SyncFault{}; }
