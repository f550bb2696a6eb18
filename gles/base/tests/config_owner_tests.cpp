// The working folder's "./.krel_config" is anyone's who can write there: the
// store takes it only when it is the process user's own file and nobody
// else may write it, and reading it never makes one.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gles/base/cdbg.h"
#include "gles/base/tests/test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace config_owner_tests {

const char kConfig[] = "./.krel_config";
const char kIgnored[] =
    "==>[INIT] (h8-owner) CDBG:  \nDefault configuration file is not the user's own or others may write it: ignored\n";

// A folder of its own for each test, made the working folder while it runs.
class ConfigFileOwner : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, cdbg_process_init());
        ASSERT_NE(getcwd(m_previous, sizeof(m_previous)), nullptr);
        char dir[] = "/tmp/zentgl_config_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        ASSERT_EQ(0, chdir(m_dir.c_str()));
    }
    void TearDown() override
    {
        unlink(kConfig);
        EXPECT_EQ(0, chdir(m_previous));
        rmdir(m_dir.c_str());
        cdbg_variable_store_reload();
    }
    // Reloads the store as a new driver context does; what it reported.
    static std::string Reload()
    {
        zentgl_test::ThreadName name("h8-owner");
        CaptureStderr();
        cdbg_variable_store_reload();
        return GetCapturedStderr();
    }

    char m_previous[4096] = {};
    std::string m_dir;
};

TEST_F(ConfigFileOwner, OnlyTheUsersOwnFileThatOthersCannotWriteIsTaken)
{
    const bool root = geteuid() == 0;
    const struct {
        const char* what;
        mode_t mode;
        bool otherOwner;  // given to another user (needs root)
        bool taken;
    } cases[] = {
        {"the user's, private", 0600, false, true},
        {"the user's, readable by all", 0644, false, true},
        {"the user's, writable by its group", 0664, false, true},
        {"the user's, writable by others", 0602, false, false},
        {"the user's, writable by all", 0666, false, false},
        {"another user's", 0644, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherOwner && !root) {
            continue;
        }
        zentgl_test::write_file(kConfig, "H8_OWNED=yes\n");
        ASSERT_EQ(0, chmod(kConfig, c.mode)) << strerror(errno);
        if (c.otherOwner) {
            ASSERT_EQ(0, chown(kConfig, geteuid() + 4242, getegid() + 4242)) << strerror(errno);
        }
        const std::string reports = Reload();
        char value[16] = {};
        if (c.taken) {
            EXPECT_EQ("", reports);
            EXPECT_EQ(3, cdbg_variable_get_raw("H8_OWNED", value, sizeof(value)));
            EXPECT_STREQ("yes", value);
        } else {
            EXPECT_EQ(kIgnored, reports);
            EXPECT_EQ(0, cdbg_variable_exists("H8_OWNED"));
        }
        unlink(kConfig);
    }
}

// With no file there, a load reads the environment alone and leaves the
// folder as it found it.
TEST_F(ConfigFileOwner, ALoadInAFolderWithoutTheFileCreatesNone)
{
    ASSERT_EQ(0, setenv("H8_FROM_ENV", "env", 1));
    EXPECT_EQ("", Reload());
    char value[16] = {};
    EXPECT_EQ(3, cdbg_variable_get_raw("H8_FROM_ENV", value, sizeof(value)));
    unsetenv("H8_FROM_ENV");
    struct stat info;
    EXPECT_NE(0, lstat(kConfig, &info));
    EXPECT_EQ(ENOENT, errno);
}

}  // namespace config_owner_tests
