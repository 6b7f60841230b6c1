// A child process that opens a DOS device name through the raw disk layer,
// takes the volume lock and holds it until the object goes away.
#pragma once

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "disk/box_disk.h"

class LockHolder {
public:
    explicit LockHolder(const std::string &dosName)
    {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        // The child opens the name, tries the lock, writes one byte to the ready pipe, then blocks
        // until the release pipe reaches end of file. _exit skips the exit handlers it inherited
        // from the test process through fork.
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            BoxDisk disk{};
            char locked = DiskOpen(&disk, dosName.c_str()) >= 0 && DiskLockVolume(&disk) >= 0;
            (void)!::write(ready[1], &locked, 1);
            char ignored;
            while (::read(release[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char locked = 0;
        // True only if fork succeeded and the child reported 1. If a pipe cannot be made, the
        // constructor returns with every field at its default, so Holds is false and Release does
        // nothing.
        holds_ = child_ > 0 && ::read(ready[0], &locked, 1) == 1 && locked == 1;
        ::close(ready[0]);
        release_ = release[1];
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    bool Holds() const { return holds_; }

    // Closing the write end gives the child end of file, so it exits and its lock ends with it.
    // waitpid then reaps it. The fields reset, so a second call, such as the destructor's, does
    // nothing.
    void Release()
    {
        if (release_ >= 0)
            ::close(release_);
        release_ = -1;
        if (child_ > 0) {
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
        child_ = -1;
        holds_ = false;
    }

private:
    pid_t child_ = -1;
    int release_ = -1;
    bool holds_ = false;
};
