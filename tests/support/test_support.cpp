/*
 * Supplies test helpers that switch descriptor 1 to another file and back, and make temporary
 * directories. StdoutCapture and QuietStdout both go through RedirectStdout and RestoreStdout,
 * which flush stdio before each switch so buffered text lands where it was printed. Each keeps a
 * duplicate of the old descriptor 1, so nested objects must end inner first. RunUnprivileged forks
 * a child whose standard output goes to an unlinked temporary file. A one-byte pipe message tells
 * the parent that the child dropped privileges.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kSignalStatusBase = 128;
constexpr size_t kReadChunk = 65536;

// An open, already unlinked file in the temporary directory; -1 on failure.
int AnonymousFile()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "morvikui-out-XXXXXX").string();
    // mkostemp fills in the XXXXXX inside the string itself, so it needs the writable buffer.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    // Unlinked at once: the file lives only while a descriptor is open on it.
    if (fd >= 0)
        ::unlink(pattern.c_str());
    return fd;
}

// Everything in fd from offset 0.
std::string ReadAll(int fd)
{
    std::string text;
    std::vector<char> chunk(kReadChunk);
    for (off_t at = 0;;) {
        // pread from offset 0 ignores the descriptor's own offset, which writes through descriptor
        // 1 have moved to the end.
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file, or an error other than EINTR, ends with what was read so far.
        if (n <= 0)
            return text;
        text.append(chunk.data(), static_cast<size_t>(n));
        at += n;
    }
}

// Points descriptor 1 at fd and returns a copy of the old one (-1 on failure).
int RedirectStdout(int fd)
{
    // Flushed first so text printed earlier goes to the old target.
    std::fflush(stdout);
    // A cloexec copy, so the saved descriptor does not leak into exec'd programs.
    const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved >= 0 && ::dup2(fd, STDOUT_FILENO) < 0) {
        ::close(saved);
        return -1;
    }
    return saved;
}

void RestoreStdout(int saved)
{
    // Flushes text printed while redirected into the redirected file before descriptor 1 switches
    // back.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
}

}  // namespace

// ---------------------------------------------------------------- TempDir

TempDir::TempDir(const std::string &prefix, const std::string &base)
{
    const std::filesystem::path parent =
        base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    // Fails, and so throws, when the parent directory does not exist.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary directory " + pattern);
    dir_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(dir_, ignored);
}

// ---------------------------------------------------------------- StdoutCapture

StdoutCapture::StdoutCapture()
{
    file_ = AnonymousFile();
    if (file_ < 0)
        throw std::runtime_error("cannot make a file for standard output");
    saved_ = RedirectStdout(file_);
    if (saved_ < 0) {
        ::close(file_);
        file_ = -1;
        throw std::runtime_error("cannot redirect standard output");
    }
}

StdoutCapture::~StdoutCapture() { Stop(); }

std::string StdoutCapture::Stop()
{
    // saved_ is -1 after the first Stop, so later Stops and the destructor do nothing and return
    // empty.
    if (saved_ < 0)
        return {};
    RestoreStdout(saved_);
    saved_ = -1;
    // Read after restoring, so the text flushed by RestoreStdout is included.
    std::string text = ReadAll(file_);
    ::close(file_);
    file_ = -1;
    return text;
}

// ---------------------------------------------------------------- QuietStdout

QuietStdout::QuietStdout()
{
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        throw std::runtime_error("cannot open /dev/null");
    // Closing null right after is enough: descriptor 1 holds its own reference. If the redirect
    // fails, saved_ is -1 and the destructor restores nothing.
    saved_ = RedirectStdout(null);
    ::close(null);
}

QuietStdout::~QuietStdout()
{
    if (saved_ >= 0)
        RestoreStdout(saved_);
}

// ---------------------------------------------------------------- files

std::string ReadFileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------- unprivileged runs

std::optional<uid_t> UnprivilegedUser() { return ::geteuid() == 0 ? std::optional<uid_t>(kNobodyUid) : std::nullopt; }

bool DropPrivileges(uid_t user)
{
    // The group changes come first: after setuid leaves root, the process may no longer change its
    // groups.
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobodyGid) == 0 && ::setuid(user) == 0;
}

UnprivilegedRun RunUnprivileged(const std::function<int()> &step)
{
    UnprivilegedRun run;
    const std::optional<uid_t> user = UnprivilegedUser();
    const int out = AnonymousFile();
    int dropped[2] = {-1, -1};
    if (out < 0 || ::pipe2(dropped, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot prepare the unprivileged child");
    // Flushes every stream so the child's copy of pending buffers is not written a second time.
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out, STDOUT_FILENO);
        // Exits before the pipe byte, so the parent sees dropped false.
        if (user && !DropPrivileges(*user))
            ::_exit(1);
        const char ran = 1;
        (void)!::write(dropped[1], &ran, 1);
        const int result = step();
        std::fflush(stdout);
        ::_exit(result);
    }
    ::close(dropped[1]);
    if (child < 0) {
        ::close(dropped[0]);
        ::close(out);
        throw std::runtime_error("cannot fork");
    }
    int wstatus = 0;
    while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    char ran = 0;
    run.dropped = ::read(dropped[0], &ran, 1) == 1;
    // A child killed by SIGKILL (9) gives 137.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : kSignalStatusBase + WTERMSIG(wstatus);
    // The child's writes moved the shared file offset, but ReadAll reads from 0, so all of them
    // are returned.
    run.out = ReadAll(out);
    ::close(dropped[0]);
    ::close(out);
    return run;
}
