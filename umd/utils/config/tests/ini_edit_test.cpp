#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "umd/utils/config/tests/config_test_util.h"

using config_test::TempDirTest;
using config_test::TestEditor;

namespace {

// Whether process `pid` waits in the kernel for a record lock of `type`
// ("READ" or "WRITE") on the file with this inode: /proc/locks lists a
// blocked request with "->" before it.  Polled until it does, for at most
// ten seconds.
bool WaitsForLock(pid_t pid, ino_t inode, const std::string& type)
{
    const std::string owner = " " + type + " " + std::to_string(pid) + " ";
    const std::string file = ":" + std::to_string(inode) + " ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            if (line.find("->") != std::string::npos && line.find(owner) != std::string::npos &&
                line.find(file) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class IniEdit : public TempDirTest {
protected:
    // A file of exactly `size` bytes: the key k with `value` first, then
    // numbered filler keys, then a final key.
    // "0,1,2,...", cut to size: a byte moved to the wrong place shows.
    static std::string CountingText(size_t size)
    {
        std::string text;
        for (int i = 0; text.size() < size; ++i) {
            text += std::to_string(i) + ",";
        }
        text.resize(size);
        return text;
    }

    static std::string BigFile(const std::string& value, size_t size)
    {
        std::string content = "[S]\nk = " + value + "\n";
        for (int i = 0; content.size() + 40 < size; ++i) {
            content += "filler" + std::to_string(i) + " = abcdefghijklmnop\n";
        }
        content += "end = ";
        content += std::string(size - content.size() - 1, 'z');
        content += "\n";
        return content;
    }

    // Runs fn in a forked child whose files may not grow beyond `limit`
    // bytes; returns the child's exit status (fn's result).
    static int RunWithFileSizeLimit(rlim_t limit, int (*fn)())
    {
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
                _exit(100);
            }
            _exit(fn());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

}  // namespace

TEST_F(IniEdit, LookupOnEmptyFileAppendsSection)
{
    TestEditor editor;
    long value = 7;
    EXPECT_EQ(editor.GetValueInt("S", "k", value), Rirar::MUTABLE_SECTION_ADDED);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(ReadIni(), "\n\n[S]\nk = 7\n");
    value = 1;
    EXPECT_EQ(editor.GetValueInt("S", "k", value), Rirar::MUTABLE_OK);
    EXPECT_EQ(value, 7);
}

TEST_F(IniEdit, LookupOfMissingKeyInsertsBehindHeader)
{
    WriteIni("[S]\nA = 1\n");
    TestEditor editor;
    std::string value = "2";
    EXPECT_EQ(editor.GetValueString("S", "B", value), Rirar::MUTABLE_KEY_ADDED);
    EXPECT_EQ(value, "2");
    EXPECT_EQ(ReadIni(), "[S]\nB = 2\n\nA = 1\n");
    value = "default";
    EXPECT_EQ(editor.GetValueString("S", "B", value), Rirar::MUTABLE_OK);
    EXPECT_EQ(value, "2");
    long a = 0;
    EXPECT_EQ(editor.GetValueInt("S", "A", a), Rirar::MUTABLE_OK);
    EXPECT_EQ(a, 1);
}

TEST_F(IniEdit, KeysWithoutHeaderAndHeaderWithoutKeys)
{
    WriteIni("a = 1\n[E]\n");
    TestEditor editor;
    unsigned long b = 5;
    EXPECT_EQ(editor.GetValueUint("", "b", b), Rirar::MUTABLE_KEY_ADDED);
    EXPECT_EQ(ReadIni(), "\nb = 5\na = 1\n[E]\n");
    // [E] has no record: the lookup appends a second header for it.
    bool on = true;
    EXPECT_EQ(editor.GetValueBool("E", "k", on), Rirar::MUTABLE_SECTION_ADDED);
    EXPECT_EQ(ReadIni(), "\nb = 5\na = 1\n[E]\n\n\n[E]\nk = true\n");
}

TEST_F(IniEdit, DefaultTextsByType)
{
    TestEditor editor;
    bool b = false;
    long i = -12;
    unsigned long u = 18446744073709551615UL;
    double d = 1.5;
    std::string s = "text with = sign";
    EXPECT_EQ(editor.GetValueBool("T", "b", b), Rirar::MUTABLE_SECTION_ADDED);
    EXPECT_EQ(editor.GetValueInt("T", "i", i), Rirar::MUTABLE_KEY_ADDED);
    EXPECT_EQ(editor.GetValueUint("T", "u", u), Rirar::MUTABLE_KEY_ADDED);
    EXPECT_EQ(editor.GetValueDouble("T", "d", d), Rirar::MUTABLE_KEY_ADDED);
    EXPECT_EQ(editor.GetValueString("T", "s", s), Rirar::MUTABLE_KEY_ADDED);
    EXPECT_EQ(ReadIni(), "\n\n[T]\ns = text with = sign\n\nd = 1.500000\n\nu = 18446744073709551615\n"
                         "\ni = -12\n\nb = false\n");
    b = true;
    i = 0;
    u = 0;
    d = 0;
    s.clear();
    EXPECT_EQ(editor.GetValueBool("T", "b", b), Rirar::MUTABLE_OK);
    EXPECT_EQ(editor.GetValueInt("T", "i", i), Rirar::MUTABLE_OK);
    EXPECT_EQ(editor.GetValueUint("T", "u", u), Rirar::MUTABLE_OK);
    EXPECT_EQ(editor.GetValueDouble("T", "d", d), Rirar::MUTABLE_OK);
    EXPECT_EQ(editor.GetValueString("T", "s", s), Rirar::MUTABLE_OK);
    EXPECT_FALSE(b);
    EXPECT_EQ(i, -12);
    EXPECT_EQ(u, 18446744073709551615UL);
    EXPECT_DOUBLE_EQ(d, 1.5);
    EXPECT_EQ(s, "text with = sign");
}

TEST_F(IniEdit, SetValueReplacesInPlace)
{
    WriteIni("; head\n[S]\nk =   old\t\r\nnext = 1\n");
    TestEditor editor;
    std::string section = "S", key = "k";
    struct {
        const char* value;
        const char* file;
    } steps[] = {
        {"new", "; head\n[S]\nk =   new\t\r\nnext = 1\n"},
        {"longer value", "; head\n[S]\nk =   longer value\t\r\nnext = 1\n"},
        {"s", "; head\n[S]\nk =   s\t\r\nnext = 1\n"},
        {"s", "; head\n[S]\nk =   s\t\r\nnext = 1\n"},
        {"", "; head\n[S]\nk =   \t\r\nnext = 1\n"},
        // With the value gone, the tab counts as leading blank space.
        {"back", "; head\n[S]\nk =   \tback\r\nnext = 1\n"},
    };
    for (const auto& step : steps) {
        std::string value = step.value;
        EXPECT_EQ(editor.SetSectionKeyValue(section, key, value), Rirar::MUTABLE_VALUE_REPLACED) << step.value;
        EXPECT_EQ(ReadIni(), step.file) << step.value;
        EXPECT_EQ(editor.Find("S", "k")->value, step.value);
        EXPECT_EQ(editor.Find("S", "next")->value, "1");
    }
    std::string newKey = "n", value = "v";
    EXPECT_EQ(editor.SetSectionKeyValue(section, newKey, value), Rirar::MUTABLE_KEY_ADDED);
    std::string newSection = "N";
    EXPECT_EQ(editor.SetSectionKeyValue(newSection, newKey, value), Rirar::MUTABLE_SECTION_ADDED);
    EXPECT_EQ(ReadIni(), "; head\n[S]\nn = v\n\nk =   \tback\r\nnext = 1\n\n\n[N]\nn = v\n");
}

TEST_F(IniEdit, ShiftsTheTailOfALargeFile)
{
    const std::string original = BigFile("1", 20000);
    ASSERT_EQ(original.size(), 20000U);
    WriteIni(original);
    TestEditor editor;
    std::string section = "S", key = "k", value = "1000";
    EXPECT_EQ(editor.SetSectionKeyValue(section, key, value), Rirar::MUTABLE_VALUE_REPLACED);
    std::string grown = ReadIni();
    EXPECT_EQ(grown.size(), 20003U);
    EXPECT_EQ(grown, BigFile("1", 20000).replace(8, 1, "1000"));

    value = "1";
    EXPECT_EQ(editor.SetSectionKeyValue(section, key, value), Rirar::MUTABLE_VALUE_REPLACED);
    EXPECT_EQ(ReadIni(), original);

    // Growth by more than one shift buffer keeps every byte of the tail.
    const std::string big(10000, 'v');
    value = big;
    EXPECT_EQ(editor.SetSectionKeyValue(section, key, value), Rirar::MUTABLE_VALUE_REPLACED);
    EXPECT_EQ(ReadIni(), std::string(original).replace(8, 1, big));
    EXPECT_EQ(editor.Find("S", "end")->value, std::string(original.size() - original.rfind("end = ") - 7, 'z'));
    value = "1";
    EXPECT_EQ(editor.SetSectionKeyValue(section, key, value), Rirar::MUTABLE_VALUE_REPLACED);
    EXPECT_EQ(ReadIni(), original);
}

// A value with a line feed would define keys or sections of its own.
TEST_F(IniEdit, LineFeedsAreRefused)
{
    const std::string original = "[S]\nk = 1\n";
    WriteIni(original);
    TestEditor editor;
    std::string section = "S", key = "k", value = "2\n[Evil]\nx = 1";
    EXPECT_EQ(editor.SetSectionKeyValue(section, key, value), Rirar::MUTABLE_FAILED);
    std::string newKey = "j\nz", plain = "1";
    EXPECT_EQ(editor.SetSectionKeyValue(section, newKey, plain), Rirar::MUTABLE_FAILED);
    std::string badSection = "T]\n[U";
    EXPECT_EQ(editor.SetSectionKeyValue(badSection, key, plain), Rirar::MUTABLE_FAILED);
    std::string text = "a\nb = c";
    EXPECT_EQ(editor.GetValueString("S", "missing", text), Rirar::MUTABLE_NO_KEY);
    EXPECT_EQ(text, "a\nb = c");
    EXPECT_EQ(editor.GetValueString("New", "k", text), Rirar::MUTABLE_NO_SECTION);
    EXPECT_EQ(editor.AddKey("S", "k2", "x\ny"), Rirar::MUTABLE_FAILED);
    EXPECT_EQ(editor.AddSection("V", "k", "x\ny"), Rirar::MUTABLE_FAILED);
    EXPECT_EQ(ReadIni(), original);
    // A carriage return alone ends no line.
    value = "2\r3";
    EXPECT_EQ(editor.SetSectionKeyValue(section, key, value), Rirar::MUTABLE_VALUE_REPLACED);
    EXPECT_EQ(editor.m_sections.size(), 1U);
}

// Writes need the file to exist; the forced reload of a write creates it.
TEST_F(IniEdit, RemovedFileFailsLookupUntilAReloadCreatesIt)
{
    TestEditor editor;
    ASSERT_EQ(unlink(IniPath().c_str()), 0);
    long value = 3;
    EXPECT_EQ(editor.GetValueInt("S", "k", value), Rirar::MUTABLE_NO_SECTION);
    EXPECT_EQ(value, 3);
    std::string section = "S", key = "k", text = "1";
    EXPECT_NE(access(IniPath().c_str(), F_OK), 0);
    EXPECT_EQ(editor.SetSectionKeyValue(section, key, text), Rirar::MUTABLE_SECTION_ADDED);
    EXPECT_EQ(ReadIni(), "\n\n[S]\nk = 1\n");
}

// A key that another process removed after the last load is not written
// back: the reload under the exclusive lock no longer finds it.
TEST_F(IniEdit, KeyRemovedMeanwhileLeavesFileUntouched)
{
    WriteIni("[S]\nk = 1\n");
    TestEditor editor;
    ASSERT_NE(editor.Find("S", "k"), nullptr);
    WriteIni("[S]\nj = 1\n");
    // The change went unnoticed: the modification-time test saw this time.
    struct stat st;
    ASSERT_EQ(stat(IniPath().c_str(), &st), 0);
    editor.m_lastModTime = st.st_mtime;
    editor.mNotifyRegFailed = 11;
    std::string section = "S", key = "k", value = "2";
    EXPECT_EQ(editor.SetSectionKeyValue(section, key, value), Rirar::MUTABLE_FAILED);
    EXPECT_EQ(ReadIni(), "[S]\nj = 1\n");
    EXPECT_EQ(editor.Find("S", "k"), nullptr);
}

// A shift that cannot be completed leaves the file as it was: the growing
// write hits the file size limit part-way through the last piece.
TEST_F(IniEdit, FailedGrowthLeavesFileUnchanged)
{
    const std::string original = BigFile("1", 20000);
    WriteIni(original);
    int result = RunWithFileSizeLimit(20000 + 100, [] {
        TestEditor editor;
        std::string section = "S", key = "k", value(500, 'x');
        int r1 = editor.SetSectionKeyValue(section, key, value);
        std::string newKey = "new";
        int r2 = editor.SetSectionKeyValue(section, newKey, value);
        std::string newSection = "N";
        int r3 = editor.SetSectionKeyValue(newSection, key, value);
        return (r1 == Rirar::MUTABLE_FAILED ? 1 : 0) | (r2 == Rirar::MUTABLE_FAILED ? 2 : 0) |
               (r3 == Rirar::MUTABLE_FAILED ? 4 : 0);
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(ReadIni(), original);
}

// The same for a shift to the left whose reading fails after some pieces
// have moved: the moved pieces go back.
TEST_F(IniEdit, FailedLeftShiftMovesPiecesBack)
{
    const std::string original = CountingText(30000);
    WriteIni(original);
    TestEditor editor;
    int fd = open(IniPath().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // 25000 bytes exist behind offset 5000, 26000 are asked for.
    EXPECT_EQ(editor.MoveFileBytes(fd, 5000, 4990, 26000, true), 1);
    close(fd);
    std::string after = ReadIni();
    ASSERT_EQ(after.size(), original.size());
    EXPECT_EQ(after.substr(5000), original.substr(5000));
    EXPECT_EQ(after.substr(0, 4990), original.substr(0, 4990));
}

// A shrinking shift that fails part-way moves the tail back and rewrites the
// end of the old text, which the first moved piece had overwritten.  The
// size the editor believes in lies beyond the file, so the last piece cannot
// be read.
TEST_F(IniEdit, FailedShrinkRestoresTheOldText)
{
    const std::string original = CountingText(30000);
    WriteIni(original);
    TestEditor editor;
    int fd = open(IniPath().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    editor.m_fileSize = original.size() + 1000;
    EXPECT_EQ(editor.InsertShorterStringInFile(fd, 5000, original.substr(5000, 10), "abcd"), 1);
    close(fd);
    EXPECT_EQ(ReadIni(), original);
}

// Loads wait for a writer's exclusive lock; writes wait for a reader's
// shared lock.  Each child holds its lock until the kernel shows the test's
// process waiting for it, so the wait is seen however slow the machine.
TEST_F(IniEdit, WholeFileLocksAreHonoured)
{
    WriteIni("[S]\nk = 1\n");
    TestEditor editor;
    const std::string path = IniPath();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const pid_t self = getpid();

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(stdout);
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLKW, &lock) != 0) {
            _exit(1);
        }
        (void)!write(ready[1], "r", 1);
        if (!WaitsForLock(self, st.st_ino, "READ")) {
            _exit(3);  // the load did not wait for the lock
        }
        const char content[] = "[S]\nk = 42\n";
        (void)!pwrite(fd, content, sizeof(content) - 1, 0);
        _exit(0);  // exiting releases the lock
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    editor.CheckFileUpdate(true);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_NE(editor.Find("S", "k"), nullptr);
    EXPECT_EQ(editor.Find("S", "k")->value, "42");

    pid_t reader = fork();
    if (reader == 0) {
        int fd = open(path.c_str(), O_RDONLY);
        struct flock lock = {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLKW, &lock) != 0) {
            _exit(1);
        }
        (void)!write(ready[1], "r", 1);
        if (!WaitsForLock(self, st.st_ino, "WRITE")) {
            _exit(3);  // the write did not wait for the lock
        }
        char buf[64] = {0};
        ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
        _exit(n > 0 && std::string(buf) == "[S]\nk = 42\n" ? 0 : 2);
    }
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::string section = "S", key = "k", value = "7";
    EXPECT_EQ(editor.SetSectionKeyValue(section, key, value), Rirar::MUTABLE_VALUE_REPLACED);
    waitpid(reader, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);  // the file was unchanged while it read
    EXPECT_EQ(ReadIni(), "[S]\nk = 7\n");
    close(ready[0]);
    close(ready[1]);
}

TEST_F(IniEdit, LockFailureClosesAndReports)
{
    TestEditor editor;
    int fd = open(IniPath().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    testing::internal::CaptureStderr();
    // A write lock needs a descriptor open for writing.
    EXPECT_EQ(editor.LockFile(fd, F_WRLCK), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("<<Rirar>> ERROR fcntl call lock failed!\n"), std::string::npos) << err;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
}

TEST_F(IniEdit, FreshnessThroughWatchAndModificationTime)
{
    WriteIni("[S]\nk = 1\n");
    TestEditor editor;
    long value = 0;

    // Within four seconds of the last load nothing is looked at.
    WriteIni("[S]\nk = 2\n");
    EXPECT_EQ(editor.GetValueInt("S", "k", value), Rirar::MUTABLE_OK);
    EXPECT_EQ(value, 1);

    // Later, the first check sets the watch up and reloads.
    editor.m_lastLoadTime = 0;
    EXPECT_EQ(editor.GetValueInt("S", "k", value), Rirar::MUTABLE_OK);
    EXPECT_EQ(value, 2);
    EXPECT_GE(editor.m_FileChangeNoti, 0);
    EXPECT_GE(editor.m_Wd, 0);

    // Without a change the watch answers "fresh"; a change makes it reload.
    editor.m_lastLoadTime = 0;
    EXPECT_FALSE(editor.CheckFileIsFresh(false));
    EXPECT_EQ(editor.mNotifyRegFailed, 0);
    WriteIni("[S]\nk = 3\n");
    editor.m_lastLoadTime = 0;
    EXPECT_EQ(editor.GetValueInt("S", "k", value), Rirar::MUTABLE_OK);
    EXPECT_EQ(value, 3);

    // After ten checks without a watch the modification time decides.
    editor.mNotifyRegFailed = 10;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(editor.CheckFileIsFresh(true));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[Mutable] After Reg watch Failed more than 10 times"), std::string::npos) << out;
    EXPECT_NE(out.find("[Mutable] File MODIFIED!! Last Modify time = "), std::string::npos) << out;
    EXPECT_FALSE(editor.CheckFileIsFresh(true));
    EXPECT_EQ(editor.mNotifyRegFailed, 12);
}
