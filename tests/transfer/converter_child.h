// The console converter as a child process for end-to-end tests: its own
// MORVIKUI_HARDDISKS and extra environment, optionally another user, a
// bounded run time, and a check that no sanitizer spoke.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/transfer/transfer_fixture.h"

// The constructor copies the test's own environment into the child's, after the entries it sets
// itself.
extern char **environ;

inline constexpr std::chrono::seconds kConverterRunLimit{60};  // no test run takes longer
// A child ended by a signal reports 128 plus the signal number, so one killed with SIGKILL (9)
// reports 137; normal exit statuses stay within 0 to 255.
inline constexpr int kSignalStatusBase = 128;

struct Child {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A converter run as a child process, optionally as another user.
class ConverterChild {
public:
    // argv and envp are both built before fork, so the child only redirects, may drop privileges,
    // and execs. The child's environment lists the image entry, the offscreen entry and extraEnv
    // first. Then come the inherited variables whose name, taken with its '=', begins none of
    // those first entries. An inherited PATH= is dropped when extraEnv sets PATH=, but PATHX= is
    // kept.
    ConverterChild(const std::string &dir, const std::vector<std::string> &words, const std::string &image,
                   std::optional<uid_t> user = std::nullopt, const std::vector<std::string> &extraEnv = {})
        : outPath_(dir + "/child-out.txt"), errPath_(dir + "/child-err.txt")
    {
        std::vector<std::string> args = {MORVIKUI_EXE};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<std::string> env = {"MORVIKUI_HARDDISKS=" + image, "QT_QPA_PLATFORM=offscreen"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // own is fixed before inherited entries are appended, so these are compared only with the
        // test's entries and not with each other.
        const size_t own = env.size();
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string var = *e;
            // An entry without '=' gives find npos, npos + 1 wraps to 0, and the name is empty;
            // every own entry starts with it, so such an entry is not passed on.
            const std::string name = var.substr(0, var.find('=') + 1);
            bool overridden = false;
            for (size_t i = 0; i < own; ++i)
                overridden = overridden || env[i].rfind(name, 0) == 0;
            if (!overridden)
                env.push_back(var);
        }
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // Both files are opened in the parent. dup2 gives the child copies on 1 and 2 without
        // close-on-exec, while these originals close at execve.
        const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = fork();
        if (pid_ == 0) {
            // Only calls that are safe between fork and exec.
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            // 126 marks a failed privilege drop and 127 a failed execve, so Wait reports both as
            // ordinary exit statuses.
            if (user && !DropPrivileges(*user))
                _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        // The parent keeps no descriptor for the output files; Wait reads them back by path.
        close(out);
        close(err);
    }

    // A child that was never reaped is killed and waited for, so it neither outlives the object
    // nor stays a zombie.
    ~ConverterChild()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ConverterChild(const ConverterChild &) = delete;
    ConverterChild &operator=(const ConverterChild &) = delete;

    pid_t Pid() const { return pid_; }

    // Still running after `time`?
    bool RunsAfter(std::chrono::milliseconds time)
    {
        // Polls every 5 ms and answers false as soon as the child is reaped; the last Poll catches
        // an end right at the deadline.
        const auto until = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < until) {
            if (Poll())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !Poll();
    }

    // Waits for the end (killing the child after kRunLimit).
    Child Wait()
    {
        // Only a child still running after kConverterRunLimit is killed. Reap with flags 0 then
        // blocks until it is gone, so status_ becomes 137.
        if (!reaped_ && RunsAfter(std::chrono::duration_cast<std::chrono::milliseconds>(kConverterRunLimit))) {
            ADD_FAILURE() << "the converter still runs after " << kConverterRunLimit.count() << " s";
            kill(pid_, SIGKILL);
            Reap(0);
        }
        Child c;
        c.status = status_;
        c.out = ReadFileBytes(outPath_);
        c.err = ReadFileBytes(errPath_);
        // stderr is read in full, so a sanitizer report fails the test even when the exit status
        // is the expected one.
        EXPECT_EQ(c.err.find("Sanitizer"), std::string::npos) << c.err;
        EXPECT_EQ(c.err.find("runtime error"), std::string::npos) << c.err;
        return c;
    }

private:
    // Once reaped_ is set, waitpid is not called again for this pid.
    bool Poll() { return reaped_ || Reap(WNOHANG); }

    bool Reap(int flags)
    {
        int wstatus = 0;
        // Under WNOHANG waitpid returns 0 while the child still runs, and -1 on error; both leave
        // reaped_ and status_ unchanged.
        if (waitpid(pid_, &wstatus, flags) != pid_)
            return false;
        reaped_ = true;
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : kSignalStatusBase + WTERMSIG(wstatus);
        return true;
    }

    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};
