/*
 * Exercises the variable store, which combines the lines of ./.krel_config with the process
 * environment, and the helpers for sandboxed file opening and for splitting environment entries.
 * load_config() writes a file, triggers a load and returns what it reported on stderr; get() and
 * cdbg_variable_exists() then look at the result. The file, the environment and the store are
 * shared by the whole process, so the fixture cleans up after each store test. Errors are compared
 * as full text, which makes the thread name part of the expectation.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include <string>

#include "gles/base/cdbg.h"
#include "gles/base/tests/test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Precedes each reported record, so a load with two problems shows it twice. The name has to match
// the one load_config() gives the thread.
const char kInitHeader[] = "==>[INIT] (h6-vars) CDBG:  \n";

// Loads a configuration file into the store as a new driver context would,
// returning what the load reported.
std::string load_config(const std::string& contents)
{
    // The file has to exist before the module init, which is what reads it.
    zentgl_test::write_file("./.krel_config", contents);
    zentgl_test::ThreadName name("h6-vars");
    // Runs before the capture starts, so that output of the logging set-up cannot end up in the
    // returned reports.
    EXPECT_EQ(0, cdbg_process_init());
    CaptureStderr();
    EXPECT_EQ(1, cdbg_module_init(nullptr));
    std::string reports = GetCapturedStderr();
    // The store keeps its own entries, so lookups still work once the file is gone.
    unlink("./.krel_config");
    return reports;
}

std::string get(const char* name)
{
    // Larger than the longest accepted value, 1023 characters plus the terminator, so the copy is
    // never cut.
    char buffer[1100];
    int32_t length = cdbg_variable_get(name, buffer, sizeof(buffer));
    // A negative length means there is no such variable; the marker keeps that apart from a
    // variable with an empty value.
    return length < 0 ? std::string("<absent>") : std::string(buffer);
}

class VariableStore : public testing::Test {
protected:
    // The store is made by the logging set-up, which an earlier test of
    // the binary may or may not have run.
    void SetUp() override { ASSERT_EQ(0, cdbg_process_init()); }
    void TearDown() override
    {
        // Variable and file must go before the reload, which would otherwise read them into the
        // store again for the next test.
        unsetenv("H6_A");
        unlink("./.krel_config");
        cdbg_variable_store_reload();
    }
};

TEST_F(VariableStore, ProcessSpecificLineWinsAndEnvironmentComesLast)
{
    // The test program is "zentgl_base_tests": its prefix matches, another
    // program's does not.
    EXPECT_EQ("", load_config("H6_A=1\nzentgl_base:H6_A=2\nH6_A=3\nother_program:H6_A=7\n"));
    // The process-specific 2 replaced the earlier plain 1 and was not replaced by the later plain
    // 3.
    EXPECT_EQ("2", get("H6_A"));

    EXPECT_EQ("", load_config("zentgl_base_tests:H6_A=2\nH6_A=1\n"));
    EXPECT_EQ("2", get("H6_A")) << "a plain line after the process-specific one is skipped";

    // Set before the load, because that is when the environment is taken over; its 4 then beats
    // even a process-specific line.
    setenv("H6_A", "4", 1);
    EXPECT_EQ("", load_config("zentgl_base:H6_A=2\n"));
    EXPECT_EQ("4", get("H6_A"));
    unsetenv("H6_A");

    // Each load starts from an empty store.
    EXPECT_EQ("", load_config("H6_A=5\n"));
    EXPECT_EQ("5", get("H6_A"));
}

TEST_F(VariableStore, SyntaxLimitsOfLines)
{
    // 1024 characters is one more than a value may have, and a key of that length is dropped too.
    // Neither produces a report.
    std::string long_key(1024, 'K');
    std::string long_value(1024, 'v');
    EXPECT_EQ("", load_config("# H6_A=1\nH6_EMPTY=\n=1\n\n" + long_key + "=1\nH6_LONGV=" + long_value +
                              "\nH6_EQ=a=b\n"));
    EXPECT_EQ("<absent>", get("H6_A"));
    // An empty value still counts as present, while "=1", which has no key, is skipped in silence.
    EXPECT_EQ("", get("H6_EMPTY"));
    EXPECT_EQ(1, cdbg_variable_exists("H6_EMPTY"));
    EXPECT_EQ(0, cdbg_variable_exists(long_key.c_str()));
    EXPECT_EQ(0, cdbg_variable_exists("H6_LONGV"));
    // Only the first '=' separates, so the value may contain more of them.
    EXPECT_EQ("a=b", get("H6_EQ"));
}

TEST_F(VariableStore, BadProcessSpecificKeyEndsTheFilePassButNotTheEnvironment)
{
    // Shows that the environment is still taken over after the file pass has stopped early.
    setenv("H6_A", "env", 1);
    std::string reports = load_config("H6_B=1\n:H6_C=1\nH6_D=1\n");
    EXPECT_EQ(std::string(kInitHeader) +
                  "Correct format for process specific variable key is {PROCESS_NAME}:{FEATURE_NAME}\n" + kInitHeader +
                  "Failed to set variable :H6_C=1 from default configuration file\n",
              reports);
    // Lines before the bad one stay in force, and H6_D after it is never reached.
    EXPECT_EQ("1", get("H6_B"));
    EXPECT_EQ(0, cdbg_variable_exists("H6_D"));
    EXPECT_EQ("env", get("H6_A"));

    reports = load_config("app::X=1\n");
    EXPECT_NE(std::string::npos, reports.find("Correct format for process specific variable key"));
}

// A last line without a line feed is dropped with a report, so H6_C does not exist, yet the
// complete line before it counts.
TEST_F(VariableStore, LineEndProblems)
{
    EXPECT_EQ(std::string(kInitHeader) + "No linefeed found at end of default configuration file\n",
              load_config("H6_B=1\nH6_C=2"));
    EXPECT_EQ("1", get("H6_B"));
    EXPECT_EQ(0, cdbg_variable_exists("H6_C"));

    // 5 + 2995 = 3000 characters. The whole line is skipped, and reading resumes with the line
    // after it.
    std::string too_long = "H6_X=" + std::string(2995, 'x');
    EXPECT_EQ(std::string(kInitHeader) + "Line of default configuration file is too long to be processed\n",
              load_config(too_long + "\nH6_B=after\n"));
    EXPECT_EQ("after", get("H6_B"));
    EXPECT_EQ(0, cdbg_variable_exists("H6_X"));

    // 2048 characters without a line feed break both rules at once and give both reports, in this
    // order.
    EXPECT_EQ(std::string(kInitHeader) + "No linefeed found at end of default configuration file\n" + kInitHeader +
                  "Line of default configuration file is too long to be processed\n",
              load_config(std::string(2048, 'y')));

    // 2047 characters and a line feed is the longest line that is read.
    EXPECT_EQ("", load_config("H6_B=" + std::string(1023, 'b') + "\n"));
    EXPECT_EQ(1023u, get("H6_B").size());
}

// Only a regular file of bounded size is read: a FIFO nobody writes, an
// endless device or a directory in its place must neither block the load
// (it runs with static mutex 1 held) nor feed it without end.
TEST_F(VariableStore, OnlyABoundedRegularFileIsRead)
{
    const std::string kIgnored =
        std::string(kInitHeader) + "Default configuration file is not a regular file of at most 1048576 bytes: ignored\n";
    const struct {
        const char* name;
        std::function<bool()> make;
    } cases[] = {
        {"FIFO", [] { return mkfifo("./.krel_config", 0600) == 0; }},
        {"link to /dev/zero", [] { return symlink("/dev/zero", "./.krel_config") == 0; }},
        {"directory", [] { return mkdir("./.krel_config", 0700) == 0; }},
        {"file over the bound",
         [] {
             // Nine bytes more than the bound. The valid first line would put H6_A into the store
             // if the file were read in part, which the check after the load rules out.
             zentgl_test::write_file("./.krel_config", "H6_A=big\n" + std::string(1024 * 1024, '#'));
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.make()) << strerror(errno);
        // The load runs on a thread of its own so that the test can give up waiting; the promise
        // carries the captured text back.
        std::promise<std::string> reported;
        std::future<std::string> done = reported.get_future();
        std::thread loader([&] {
            // Named inside the thread, since the name belongs to the calling thread and the loader
            // is the one that reports.
            zentgl_test::ThreadName name("h6-vars");
            CaptureStderr();
            cdbg_variable_store_reload();
            reported.set_value(GetCapturedStderr());
        });
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "loading the configuration file still blocks after 20 s";
            // _Exit does not flush stdio, so without this the failure message could be lost.
            std::fflush(nullptr);
            std::_Exit(1);  // the loading thread can neither finish nor be abandoned
        }
        loader.join();
        EXPECT_EQ(kIgnored, done.get());
        EXPECT_EQ(0, cdbg_variable_exists("H6_A"));
        // rmdir succeeds only for the directory case. For the others unlink removes the entry
        // itself, so the link goes and /dev/zero stays.
        if (rmdir("./.krel_config") != 0) {
            unlink("./.krel_config");
        }
    }
}

TEST_F(VariableStore, GetSetAndBoundedCopies)
{
    ASSERT_EQ(0, cdbg_variable_set("H6_A", "0123456789"));
    char buffer[4] = {'z', 'z', 'z', 'z'};
    // The result is the full length, 10, although just three characters and the terminator fit.
    EXPECT_EQ(10, cdbg_variable_get("H6_A", buffer, sizeof(buffer)));
    EXPECT_STREQ("012", buffer);
    EXPECT_EQ(10, cdbg_variable_get("H6_A", nullptr, 0));
    // No buffer behind a nonzero size: the copy is refused, the length still told.
    EXPECT_EQ(10, cdbg_variable_get("H6_A", nullptr, sizeof(buffer)));
    EXPECT_EQ(-1, cdbg_variable_get("H6_NOPE", buffer, sizeof(buffer)));

    // 3 is the refusal code: here for a value one character too long, and at the end for removing
    // a variable that is already gone. A null value means removal.
    EXPECT_EQ(3, cdbg_variable_set("H6_A", std::string(1024, 'v').c_str()));
    EXPECT_EQ("0123456789", get("H6_A")) << "a refused value keeps the old one";
    EXPECT_EQ(0, cdbg_variable_set("H6_A", std::string(1023, 'v').c_str()));
    EXPECT_EQ(0, cdbg_variable_set("H6_A", nullptr));
    EXPECT_EQ(0, cdbg_variable_exists("H6_A"));
    EXPECT_EQ(3, cdbg_variable_set("H6_A", nullptr));
}

TEST(SandboxedOpen, RefusedNamesAndModes)
{
    const char* refused[] = {"a/../b", "dir/", "a|b", "a\\b", "./x", "a//b", "c:d", "a*", "a?", "a\"", "a<", "a>",
                             "ends."};
    FILE* stream = nullptr;
    // The refusals cover parent steps, empty or trailing path parts, a leading "./", a final dot
    // and characters such as ':' or '*'.
    for (const char* name : refused) {
        EXPECT_EQ(1, base_file_open_sandboxed(&stream, 1, name, 1)) << name;
    }
    ASSERT_EQ(0, base_file_open_sandboxed(&stream, 1, "h6_sandbox.txt", 1));
    fputs("abc", stream);
    fclose(stream);
    // Written through index 1 and read back through index 0, so both must lead to the same file.
    ASSERT_EQ(0, base_file_open_sandboxed(&stream, 0, "h6_sandbox.txt", 0));
    // Counted from the current position and not from the start, so reading one character lowers it
    // from 3 to 2.
    EXPECT_EQ(3u, base_file_remaining_bytes(stream));
    fgetc(stream);
    EXPECT_EQ(2u, base_file_remaining_bytes(stream));
    fclose(stream);
    unlink("h6_sandbox.txt");

    // Index 2 accepts only the recorded configuration file name.
    EXPECT_STREQ("./.krel_config", base_config_file_name());
    EXPECT_EQ(1, base_is_config_file_name("./.krel_config"));
    EXPECT_EQ(0, base_is_config_file_name("./other"));
    EXPECT_EQ(1, base_file_open_sandboxed(&stream, 2, "/etc/passwd", 0));
    EXPECT_EQ(1, base_file_open_sandboxed(&stream, 2, "./.krel_config_missing", 0));
}

TEST(Environment, EntriesSplitAtTheFirstEquals)
{
    char e0[] = "NAME=value=more";
    char e1[] = "NOEQUALS";
    char e2[] = "LONGNAME=v";
    char* env[] = {e0, e1, e2, nullptr};
    // The second field is a tag that the call checks; the handle at the end has the same entries
    // with tag 0 and yields none.
    base_env_handle handle = {env, 0x656E766F};
    // Room for four characters and the terminator, which cuts LONGNAME to LONG.
    char name[5], value[32];
    // The sizes go in as capacities and come back as full lengths, so they have to be reset before
    // each call.
    size_t name_size = sizeof(name), value_size = sizeof(value);
    ASSERT_NE(0, base_env_next_entry(&handle, name, &name_size, value, &value_size));
    EXPECT_STREQ("NAME", name);
    EXPECT_STREQ("value=more", value);
    EXPECT_EQ(4u, name_size);
    EXPECT_EQ(10u, value_size);
    name_size = sizeof(name), value_size = sizeof(value);
    // An entry without '=' is not the end of the list: the call succeeds with both lengths 0. Only
    // the null pointer makes it return 0.
    ASSERT_NE(0, base_env_next_entry(&handle, name, &name_size, value, &value_size));
    EXPECT_EQ(0u, name_size);
    EXPECT_EQ(0u, value_size);
    name_size = sizeof(name), value_size = sizeof(value);
    ASSERT_NE(0, base_env_next_entry(&handle, name, &name_size, value, &value_size));
    EXPECT_STREQ("LONG", name) << "cut to the buffer";
    EXPECT_EQ(8u, name_size) << "full length reported";
    name_size = sizeof(name), value_size = sizeof(value);
    EXPECT_EQ(0, base_env_next_entry(&handle, name, &name_size, value, &value_size));

    base_env_handle wrong = {env, 0};
    name_size = sizeof(name), value_size = sizeof(value);
    EXPECT_EQ(0, base_env_next_entry(&wrong, name, &name_size, value, &value_size));
}

}  // namespace
