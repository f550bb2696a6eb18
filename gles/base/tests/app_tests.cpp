/*
 * Checks how the first command-line argument of a process selects its application flags. Some
 * tests call the name and digest lookups directly. For the full path, flags_when_started_as starts
 * this same binary again under another argv[0], with a filter that runs only ChildReportsItsFlags,
 * and reads the flags which that child prints to stderr through a pipe.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gles/base/cinstr_app.h"

namespace {

TEST(CinstrApp, NamesMatchTheirRowsOnlyByExactFirstArgument)
{
    EXPECT_EQ(1, cinstr_app_name_has_flags("glmark2-es2", 0x2));
    EXPECT_EQ(1, cinstr_app_name_has_flags("glmark2-es2", 0x80000));
    EXPECT_EQ(0, cinstr_app_name_has_flags("glmark2-es2", 0x200));
    EXPECT_EQ(0, cinstr_app_name_has_flags("/usr/bin/glmark2-es2", 0x80022)) << "another path, another digest";
    EXPECT_EQ(1, cinstr_app_name_has_flags("es2_info", 0x4));
    EXPECT_EQ(0, cinstr_app_name_has_flags("es2_info", 0x2000000));
    EXPECT_EQ(0, cinstr_app_name_has_flags("deqp-gles2", 0x2000000)) << "the bit-25 digests are not consulted";

    cinstr_app_digest a, b;
    EXPECT_EQ(0, cinstr_app_name_digest("glmark2-es2", &a, 4));
    // The digest is five 32-bit words, two pairs and a last one, so a size of 4 is refused above.
    ASSERT_EQ(1, cinstr_app_name_digest("glmark2-es2", &a, 5));
    // SHA-1 of the salt followed by the name, state words as integers.
    EXPECT_EQ(0x801d5721ull | (0x58654fedull << 32), a.words[0]);
    EXPECT_EQ(0x81309b6dull | (0x0854ffc7ull << 32), a.words[1]);
    EXPECT_EQ(0xcd28e2a1u, a.last);
    ASSERT_EQ(1, cinstr_app_name_digest("glmark2-es", &b, 5));
    EXPECT_NE(a.words[0], b.words[0]);
}

TEST(CinstrApp, ReadsTheFirstArgumentOfThisProcess)
{
    char small[64];
    EXPECT_EQ(0, cinstr_read_cmdline(small, sizeof(small)));
    char buffer[128];
    ASSERT_EQ(1, cinstr_read_cmdline(buffer, sizeof(buffer)));
    EXPECT_NE(std::string::npos, std::string(buffer).find("zentgl_base_tests"));
    // Starting from all ones shows that a process without a matching name gets 0 written.
    uint32_t flags = 0xffffffffu;
    cinstr_app_profile_flags(&flags);
    EXPECT_EQ(0u, flags);
}

// Runs in a child started under another program name; prints its flags.
TEST(CinstrApp, ChildReportsItsFlags)
{
    if (getenv("H6_APP_CHILD") == nullptr) {
        GTEST_SKIP() << "only runs inside ProgramNameSelectsFlags";
    }
    uint32_t flags = 0;
    cinstr_app_profile_flags(&flags);
    fprintf(stderr, "flags=0x%x\n", flags);
    fflush(stderr);
}

uint32_t flags_when_started_as(const std::string& argv0)
{
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    pid_t child = fork();
    if (child == 0) {
        // The child's stderr becomes the pipe, so gtest output on stdout stays out of the parsed
        // text.
        dup2(fds[1], 2);
        close(fds[0]);
        setenv("H6_APP_CHILD", "1", 1);
        char filter[] = "--gtest_filter=CinstrApp.ChildReportsItsFlags";
        char* argv[] = {const_cast<char*>(argv0.c_str()), filter, nullptr};
        // The path selects this binary whatever argv[0] claims to be.
        execv("/proc/self/exe", argv);
        // Reached only if the exec failed; 127 then fails the parent's status check.
        _exit(127);
    }
    // With its own write end open, the parent would never read end of file.
    close(fds[1]);
    std::string out;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof(chunk))) > 0) {
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // The pipe is drained before the wait, so a child with much output cannot block on a full
    // pipe.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    size_t at = out.find("flags=0x");
    EXPECT_NE(std::string::npos, at) << out;
    // The 8 skips the characters of "flags=0x". The fallback 0xdead matches none of the expected
    // values.
    return at == std::string::npos ? 0xdeadu : static_cast<uint32_t>(strtoul(out.c_str() + at + 8, nullptr, 16));
}

TEST(CinstrApp, ProgramNameSelectsFlags)
{
    EXPECT_EQ(0x80022u, flags_when_started_as("glmark2-es2"));
    EXPECT_EQ(0x2000000u, flags_when_started_as("deqp-gles3"));
    EXPECT_EQ(0x4u, flags_when_started_as("es2_info"));
    EXPECT_EQ(0u, flags_when_started_as("./glmark2-es2"));
    EXPECT_EQ(0u, flags_when_started_as("glmark2-es2" + std::string(200, 'x')));
}

}  // namespace
