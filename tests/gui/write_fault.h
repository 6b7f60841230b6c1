// Fails the pwrite calls on one file with EIO, as a disk that no longer
// takes writes: the test executable's own definition of the call decides and
// passes the others on to the C library. Link it only into test executables
// that want their process's writes interposed.
#pragma once

#include <cstddef>
#include <string>

// Every pwrite on that file (by device and inode; any name) after `skip` more
// of them fails with EIO and writes nothing. False when the file is not there.
[[nodiscard]] bool FailWritesTo(const std::string &path, size_t skip);
// No pwrite fails from now on.
void StopFailingWrites();

// Stops failing when it goes, also after a failed assertion.
class WriteFaultScope {
public:
    WriteFaultScope() = default;
    ~WriteFaultScope() { StopFailingWrites(); }
    WriteFaultScope(const WriteFaultScope &) = delete;
    WriteFaultScope &operator=(const WriteFaultScope &) = delete;
};
