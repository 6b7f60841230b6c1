// The shared test helpers: output capture of printf and of raw writes to
// descriptor 1, nesting, temporary directories, unprivileged child runs.
#include "tests/support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

namespace {

TEST(StdoutCapture, TakesPrintfAndRawWritesAndNests)
{
    StdoutCapture outer;
    std::printf("before ");
    // The text "before " still in the stdio buffer is flushed into the outer file when the inner
    // capture starts, so the inner text holds only its own output.
    const std::string inner = Captured([] {
        (void)!::write(STDOUT_FILENO, "raw ", 4);
        std::printf("inner %d", 1);  // left in the stdio buffer: the capture flushes it
    });
    {
        // Nested inside outer: "dropped" is flushed to /dev/null when the quiet scope restores
        // descriptor 1 to the outer file.
        QuietStdout quiet;
        std::printf("dropped");
    }
    std::printf("after");
    EXPECT_EQ(outer.Stop(), "before after");
    EXPECT_EQ(inner, "raw inner 1");
    // The first Stop cleared the saved descriptor, so a second one returns empty.
    EXPECT_EQ(outer.Stop(), "");
}

TEST(TempDir, MadeUnderTheBaseAndRemovedWithItsContents)
{
    std::string dir;
    {
        TempDir base("support-base");
        // Declared after base, so it is removed first and base is then empty.
        TempDir tmp("support", base.Dir());
        dir = tmp.Dir();
        EXPECT_EQ(std::filesystem::path(dir).parent_path(), std::filesystem::path(base.Dir()));
        // rfind from position 0 tests that the name starts with the prefix.
        EXPECT_EQ(std::filesystem::path(dir).filename().string().rfind("support-", 0), 0u);
        std::filesystem::create_directories(tmp.Path("a/b"));
        // The embedded NUL checks that the bytes round-trip unchanged.
        WriteFileBytes(tmp.Path("a/b/file"), std::string("x\0y", 3));
        EXPECT_EQ(ReadFileBytes(tmp.Path("a/b/file")), std::string("x\0y", 3));
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    // mkdtemp cannot create a directory under a missing parent, so the constructor throws.
    EXPECT_THROW(TempDir("x", "/nonexistent-directory"), std::runtime_error);
}

TEST(RunUnprivileged, GivesTheStepsStatusAndOutputAsAnotherUser)
{
    const UnprivilegedRun run = RunUnprivileged([] {
        std::printf("uid %u", static_cast<unsigned>(::geteuid()));
        return 42;
    });
    if (!run.dropped)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(run.status, 42);
    // As root the child should run as nobody; otherwise it keeps the current user.
    const uid_t expected = UnprivilegedUser().value_or(::geteuid());
    EXPECT_EQ(run.out, "uid " + std::to_string(expected));
    EXPECT_NE(expected, 0u);

    // SIGKILL cannot be caught, so the child ends by the signal and the status is 128 plus its
    // number.
    const UnprivilegedRun crashed = RunUnprivileged([] {
        ::raise(SIGKILL);
        return 0;
    });
    EXPECT_EQ(crashed.status, 128 + SIGKILL);
}

}  // namespace
