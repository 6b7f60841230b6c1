// Preloaded into the converter by the tests (LD_PRELOAD): fails the n-th
// pread, pwrite or sync (fdatasync and fsync, counted together) on one file
// (the box image) with EIO, once or from then on, and counts the calls of
// that kind on that file. Configured by the environment:
//   IO_FAULT_FILE        the file whose calls count (compared by device and inode)
//   IO_FAULT_KIND        "read", "write" or "sync"
//   IO_FAULT_AFTER       the 0-based number of the call that fails (none when unset)
//   IO_FAULT_PERSISTENT  "1": every later call of that kind fails too
//   IO_FAULT_COUNT_FILE  where the number of calls of that kind is written at exit
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Kind { Read, Write, Sync };

struct Config {
    bool active = false;
    Kind kind = Kind::Read;
    long after = -1;
    bool persistent = false;
    dev_t dev = 0;
    ino_t ino = 0;
    const char *countFile = nullptr;
};

Config g_config;
long g_count = 0;
bool g_failing = false;

Kind KindNamed(const char *name)
{
    if (std::strcmp(name, "write") == 0)
        return Kind::Write;
    if (std::strcmp(name, "sync") == 0)
        return Kind::Sync;
    return Kind::Read;
}

__attribute__((constructor)) void Configure()
{
    const char *file = std::getenv("IO_FAULT_FILE");
    const char *kind = std::getenv("IO_FAULT_KIND");
    struct stat st {};
    if (file == nullptr || kind == nullptr || stat(file, &st) != 0)
        return;
    g_config.active = true;
    g_config.kind = KindNamed(kind);
    g_config.dev = st.st_dev;
    g_config.ino = st.st_ino;
    if (const char *after = std::getenv("IO_FAULT_AFTER"))
        g_config.after = std::strtol(after, nullptr, 10);
    const char *persistent = std::getenv("IO_FAULT_PERSISTENT");
    g_config.persistent = persistent != nullptr && std::strcmp(persistent, "1") == 0;
    g_config.countFile = std::getenv("IO_FAULT_COUNT_FILE");
}

__attribute__((destructor)) void WriteCount()
{
    if (!g_config.active || g_config.countFile == nullptr)
        return;
    if (FILE *f = std::fopen(g_config.countFile, "w")) {
        std::fprintf(f, "%ld\n", g_count);
        std::fclose(f);
    }
}

// True when this call of that kind on fd is to fail.
bool Fails(int fd, Kind kind)
{
    if (!g_config.active || kind != g_config.kind)
        return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_dev != g_config.dev || st.st_ino != g_config.ino)
        return false;
    const long n = g_count++;
    if (n == g_config.after)
        g_failing = true;
    const bool fail = g_failing;
    if (!g_config.persistent)
        g_failing = false;
    return fail;
}

template <class F> F Next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" {

ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
    static auto next = Next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    if (Fails(fd, Kind::Read)) {
        errno = EIO;
        return -1;
    }
    return next(fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, size_t count, off_t offset) { return pread(fd, buf, count, offset); }

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    static auto next = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    if (Fails(fd, Kind::Write)) {
        errno = EIO;
        return -1;
    }
    return next(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset) { return pwrite(fd, buf, count, offset); }

int fdatasync(int fd)
{
    static auto next = Next<int (*)(int)>("fdatasync");
    if (Fails(fd, Kind::Sync)) {
        errno = EIO;
        return -1;
    }
    return next(fd);
}

int fsync(int fd)
{
    static auto next = Next<int (*)(int)>("fsync");
    if (Fails(fd, Kind::Sync)) {
        errno = EIO;
        return -1;
    }
    return next(fd);
}

}  // extern "C"
