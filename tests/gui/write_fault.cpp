/*
 * Interposes pwrite for the whole process. Each call asks WriteFails whether the descriptor's
 * file, matched through fstat by device and inode, is the armed one and has used up its skip
 * count. If so, the call returns -1 with EIO and writes nothing; otherwise it goes on to the next
 * pwrite. FailWritesTo arms the one shared WriteFault, and StopFailingWrites resets it.
 */
#include "tests/gui/write_fault.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct WriteFault {
    bool armed = false;
    dev_t dev = 0;
    ino_t ino = 0;
    size_t skip = 0;  // writes on the file still to pass before they fail
};

WriteFault &Fault()
{
    static WriteFault fault;
    return fault;
}

bool WriteFails(int fd)
{
    WriteFault &f = Fault();
    struct stat st {};
    if (!f.armed || ::fstat(fd, &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino)
        return false;
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    return true;
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    // Looked up once, on the first call; RTLD_NEXT skips this definition, so the forwarded call
    // does not come back here.
    static const auto next =
        reinterpret_cast<ssize_t (*)(int, const void *, size_t, off_t)>(::dlsym(RTLD_NEXT, "pwrite"));
    if (WriteFails(fd)) {
        errno = EIO;
        return -1;
    }
    return next(fd, buf, count, offset);
}

bool FailWritesTo(const std::string &path, size_t skip)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    Fault() = WriteFault{true, st.st_dev, st.st_ino, skip};
    return true;
}

void StopFailingWrites() { Fault() = WriteFault{}; }
