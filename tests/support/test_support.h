// Helpers shared by the test executables: temporary directories, capture of
// standard output (file descriptor 1, so printf output too) and a step run in
// a child process as an unprivileged user. No GoogleTest or Qt dependency.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

// A fresh directory under base (default: the system's temporary directory),
// removed with its contents when the object goes. Throws when none can be made.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "morvikui-test", const std::string &base = "");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &Dir() const { return dir_; }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Redirects file descriptor 1 (and stdout) into an unnamed temporary file
// while alive. Captures nest: each restores what descriptor 1 was before it.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    // Restores standard output and returns what was written (empty after the first call).
    std::string Stop();

private:
    int saved_ = -1;
    int file_ = -1;
};

// Standard output goes to /dev/null while alive (the code under test prints
// a line for nearly every call).
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int saved_ = -1;
};

// Runs f with standard output captured and returns what it printed.
template <class F> std::string Captured(F &&f)
{
    StdoutCapture capture;
    f();
    return capture.Stop();
}

std::string ReadFileBytes(const std::string &path);
void WriteFileBytes(const std::string &path, const std::string &bytes);

// The unprivileged user and group that root runs permission cases as.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// The user that permission cases run as: nobody when running as root (root
// passes every permission check), else none (the current user meets the
// permissions as they are).
std::optional<uid_t> UnprivilegedUser();

// Leaves root for user: no supplementary groups, nobody's group, the user.
// Only calls that are safe between fork and exec; false when one fails.
bool DropPrivileges(uid_t user);

// How a step ran in an unprivileged child.
struct UnprivilegedRun {
    bool dropped = false;  // false: the privileges could not be dropped, the step did not run
    int status = -1;       // the step's result, or 128 + signal
    std::string out;       // what the child wrote to standard output
};

// Runs step in a forked child as UnprivilegedUser() and returns its result
// (0 to 255) with what it printed. The child ends with _exit: no destructors,
// no test framework bookkeeping of its own.
UnprivilegedRun RunUnprivileged(const std::function<int()> &step);
