#include "tests/platform/sync_counter.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::vector<SyncCall> &Calls()
{
    static std::vector<SyncCall> calls;
    return calls;
}

template <typename Fn> Fn Next(const char *name) { return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fdatasync(int fd)
{
    static const auto next = Next<int (*)(int)>("fdatasync");
    Calls().push_back({false, 0, 0});
    return next(fd);
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags)
{
    static const auto next = Next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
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

size_t WriteBackStarts() { return Calls().size() - DataSyncs(); }

void ResetSyncCalls() { Calls().clear(); }
