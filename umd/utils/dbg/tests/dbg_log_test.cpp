// Logging: the module and level tables, the exact bytes of buffered and
// echoed lines, the log file and its flushing, rotation and removal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/dbg/dbg_log_internal.h"

// Shared by whatever thread ends up flushing, hence atomic. Tests compare the value before and
// after a step, so what earlier tests added to it does not matter.
std::atomic<int> g_syncCalls{0};

// The log's system-wide syncs are counted here instead of being made.
extern "C" void sync() noexcept
{
    // A definition in the test program takes precedence over the one in libc, so calls made by the
    // log code linked with it land here. The signature has to agree with the declaration in
    // unistd.h, noexcept included.
    g_syncCalls.fetch_add(1);
}

namespace {

using Dbg::Internal::GetLogState;
using Dbg::Internal::LogState;

// Echoed lines pad the file and the function column to 31 positions. An empty file and function
// therefore show as 31 blanks on either side of the '#'.
const std::string kSpaces31(31, ' ');

// Binary mode keeps the bytes as they are on disk, which the exact comparisons rely on. An empty
// file and one that cannot be opened both give an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// Returns bare names relative to the working directory, so callers can pass them straight to
// unlink. A directory that cannot be opened counts as holding no log files.
std::vector<std::string> LogFilesInCwd()
{
    std::vector<std::string> names;
    DIR* dir = opendir(".");
    if (dir == nullptr) {
        return names;
    }
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // rfind with position 0 is a starts-with test. The size check has to come before substr:
        // for the name "Gpu", 3 - 4 would wrap around to a huge position and substr would throw.
        if (name.rfind("Gpu", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

// Copies by the fill count and not up to a NUL, so a wrong count shows up in the comparison. It
// takes no lock, so call it only while no other thread is logging. After DbgLogUnInit the buffer
// is null and the result is empty.
std::string Buffered()
{
    const LogState& st = GetLogState();
    return st.buffer == nullptr ? std::string() : std::string(st.buffer, static_cast<size_t>(st.fill));
}

// The kernel's thread id, which the echoed header prints after "T:". It is fetched by raw syscall,
// so no libc wrapper for it is needed.
int Tid()
{
    return static_cast<int>(syscall(SYS_gettid));
}

// Gives a test a working directory without old log files and a freshly initialised log. TearDown
// calls DbgLogUnInit, so a test that shuts the log down itself starts it again before it returns.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A log file that was written to survives DbgLogUnInit. File names carry the time only to
        // the second, so without this clean-up a quick next test could meet the file of the one
        // before it.
        for (const std::string& f : LogFilesInCwd()) {
            unlink(f.c_str());
        }
        DbgLogInit();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests may use the buffer
        // and the descriptor without checking them again.
        ASSERT_NE(GetLogState().buffer, nullptr);
        ASSERT_GE(GetLogState().fd, 0);
    }
    void TearDown() override { DbgLogUnInit(); }
};

// Runs without the fixture, as the tables need no DbgLogInit. Id 36 is the last one with a name;
// 37, 1000 and -1 must give an empty string and not a null pointer, which EXPECT_STREQ tells
// apart. Id 0 is a real entry named "UNKNOWN".
TEST(LogTables, ModuleNamesAndEnabledFlag)
{
    const struct {
        int id;
        const char* name;
    } cases[] = {
        {0, "UNKNOWN"}, {11, "UTILS"}, {19, "RIRAR"}, {21, "OSU"}, {28, "SECUREC"},
        {36, "NIMBREL"}, {37, ""},     {1000, ""},    {-1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(ModuleIdToName(c.id), c.name) << c.id;
    }
    // In both calls the answer equals the third argument, whatever the type and level passed with
    // it.
    EXPECT_TRUE(LogTypeIsEnabled(6, 3, true));
    EXPECT_FALSE(LogTypeIsEnabled(6, 0, false));
    EXPECT_STREQ(Rirar::logDescribs[2].name, "WARNING");
    EXPECT_EQ(Rirar::logDescribs[6].level, 6);
    EXPECT_STREQ(g_stackPrefix, "    ");
    EXPECT_STREQ(g_stackErrorPrefix, "*!* ");
}

TEST_F(LogTest, LogFileNameCarriesDateTimeAndIndex)
{
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const std::string path = GetLogState().filePath;
    // The pattern asks for the working directory, eight digits of date, six digits of time and the
    // index, which is 00 right after DbgLogInit.
    const std::regex pattern(std::string(cwd) + R"(/Gpu\d{4}\d{2}\d{2}\.\d{6}\.00\.log)");
    EXPECT_TRUE(std::regex_match(path, pattern)) << path;
    EXPECT_TRUE(Exists(path));
    // Only the length of the sample counts: 4 + 8 + 1 + 6 = 19 characters. The base name has its
    // leading slash but neither index nor extension, since rotation changes the index and keeps
    // the rest.
    EXPECT_EQ(std::string(GetLogState().baseName).size(), std::string("/Gpu20261214.081854").size());
}

// The same statement gives two different lines. The buffered one has no thread id and no padding;
// its two blanks before '#' surround an empty file and function. The echoed one has the thread id
// and the aligned columns.
TEST_F(LogTest, WarningLineBytesInBufferAndOnTerminal)
{
    testing::internal::CaptureStderr();
    KREL_LOG_WARN(LOG_MODULE_UTILS, "Heap allocation failed.");
    const std::string echo = testing::internal::GetCapturedStderr();

    EXPECT_EQ(Buffered(), "<GPU> [WARNING] <UTILS>  # Heap allocation failed.\n");
    // The fill count leaves out the terminator, yet the byte after the last line must be NUL so
    // that the buffer can also be read as a C string.
    EXPECT_EQ(GetLogState().buffer[GetLogState().fill], '\0');
    // Standard error is a file here: the header carries no colour codes.
    EXPECT_EQ(echo, "<GPU> [WARNING][T:" + std::to_string(Tid()) + "] <UTILS> " + " " +
                        kSpaces31 + "#" + kSpaces31 + "Heap allocation failed.\n");
}

TEST_F(LogTest, TerminalHeaderAlignsFileAndFunction)
{
    testing::internal::CaptureStderr();
    // Called directly because the info statement is switched off. The padding follows from the
    // columns: 31 - 4 = 27 blanks before "Fn" and 31 - 2 = 29 after the '#'. In the second line,
    // "noslash" leaves 31 - 7 = 24.
    OutputToBuffer(LOG_LEVEL_INFO, "VK", "src/a/bc", "Fn", "x=%d", 5);
    ShowOnTerminal(LOG_LEVEL_DEBUG, "RIRAR", "noslash", "", "hello");
    const std::string echo = testing::internal::GetCapturedStderr();
    const std::string tid = std::to_string(Tid());
    // "src/a/bc": element "bc" after 4 positions looked at (its NUL included);
    // the function pads to 31.
    const std::string first = "<GPU> [INFO][T:" + tid + "]    <VK> bc " + std::string(27, ' ') +
                              "Fn#" + std::string(29, ' ') + "x=5\n";
    // No slash: the whole text, its length looked at; one space more at the end.
    const std::string second = "<GPU> [DEBUG][T:" + tid + "]   <RIRAR> noslash " + std::string(24, ' ') + "#" +
                               kSpaces31 + " hello\n";
    EXPECT_EQ(echo, first + second);
    // The buffer keeps the file text whole; ShowOnTerminal adds nothing to it.
    EXPECT_EQ(Buffered(), "<GPU> [INFO] <VK> src/a/bc Fn# x=5\n");
}

// The echo goes to standard error, coloured only on a terminal: the same
// header for every level, with the table's escape codes on a terminal and
// without them into a file or pipe.  Standard output gets nothing.
TEST_F(LogTest, EchoGoesToStandardErrorColouredOnlyOnATerminal)
{
    // A pseudo terminal pair: the slave end passes for a real terminal when it becomes standard
    // error, and what is written to it can be read back from the master end.
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << strerror(errno);
    // Raw mode turns off output processing. Otherwise the terminal would turn each "\n" into
    // "\r\n" and the byte comparison below would fail.
    struct termios raw;
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);

    const std::string tid = std::to_string(Tid());
    const std::string tail = " " + kSpaces31 + "#" + kSpaces31 + " line\n";
    // Debug has no colour even on a terminal. Info, warning and error colour just the level's
    // name, while alert and emerg colour the brackets as well. Without colour the rows differ in
    // name and padding only.
    const struct {
        int level;
        std::string terminal;
        std::string plain;
    } rows[] = {
        {LOG_LEVEL_DEBUG, "<GPU> [DEBUG][T:" + tid + "]   <RIRAR> ", "<GPU> [DEBUG][T:" + tid + "]   <RIRAR> "},
        {LOG_LEVEL_INFO, "<GPU> [\x1b[0;32mINFO\x1b[0m][T:" + tid + "]    <RIRAR> ",
         "<GPU> [INFO][T:" + tid + "]    <RIRAR> "},
        {LOG_LEVEL_WARNING, "<GPU> [\x1b[1;33mWARNING\x1b[0m][T:" + tid + "] <RIRAR> ",
         "<GPU> [WARNING][T:" + tid + "] <RIRAR> "},
        {LOG_LEVEL_ERROR, "<GPU> [\x1b[1;31mERROR\x1b[0m][T:" + tid + "]   <RIRAR> ",
         "<GPU> [ERROR][T:" + tid + "]   <RIRAR> "},
        {LOG_LEVEL_ALERT, "<GPU> \x1b[1;31m[ALERT]\x1b[0m[T:" + tid + "]   <RIRAR> ",
         "<GPU> [ALERT][T:" + tid + "]   <RIRAR> "},
        {LOG_LEVEL_EMERG, "<GPU> \x1b[5;31m[EMERG]\x1b[0m[T:" + tid + "]   <RIRAR> ",
         "<GPU> [EMERG][T:" + tid + "]   <RIRAR> "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("level " + std::to_string(row.level));
        // Into a file (gtest's capture): plain.
        testing::internal::CaptureStdout();
        // Standard output is captured alongside, so that a line sent to the wrong stream is
        // noticed.
        testing::internal::CaptureStderr();
        ShowOnTerminal(row.level, "RIRAR", "", "", "line");
        const std::string plain = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(plain, row.plain + tail);

        // Onto a terminal: the table's colours.
        fflush(stderr);
        // Keeps the real standard error, so that it can be put back as soon as the one line has
        // been written and gtest's own messages do not end up in the pseudo terminal.
        const int saved = dup(STDERR_FILENO);
        ASSERT_GE(saved, 0);
        ASSERT_EQ(dup2(slave, STDERR_FILENO), STDERR_FILENO);
        ShowOnTerminal(row.level, "RIRAR", "", "", "line");
        // Must come before the descriptor is switched back, or text still held by the stream would
        // go to the old target.
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::string coloured;
        char chunk[512];
        struct pollfd pfd = {master, POLLIN, 0};
        // One read may return only a part of the line, so the loop collects until the expected
        // length is reached. The wait of at most 5000 ms per round turns missing output into a
        // failed comparison instead of a hang.
        while (coloured.size() < row.terminal.size() + tail.size() && poll(&pfd, 1, 5000) > 0) {
            const ssize_t n = read(master, chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            coloured.append(chunk, static_cast<size_t>(n));
        }
        EXPECT_EQ(coloured, row.terminal + tail);
    }
    close(slave);
    close(master);
}

// The table reaches from 0 to 6, so 7 and -1 lie just outside it at either end. The fallback
// header has neither thread id nor padding, which is why echo and buffer hold identical bytes
// here.
TEST_F(LogTest, LevelsOutsideTheTableUseTheUnknownHeader)
{
    testing::internal::CaptureStderr();
    OutputToBuffer(7, "UTILS", "f.c", "fn", "seven");
    OutputToBuffer(-1, "CORE", "", "", "minus");
    const std::string echo = testing::internal::GetCapturedStderr();
    EXPECT_EQ(echo, "<GPU> [UNKNOWN] <UTILS> f.c fn# seven\n<GPU> [UNKNOWN] <CORE>  # minus\n");
    EXPECT_EQ(Buffered(), "<GPU> [UNKNOWN] <UTILS> f.c fn# seven\n<GPU> [UNKNOWN] <CORE>  # minus\n");
}

// An error forces the buffer out before the call returns. The warning logged earlier goes with it
// and stays in front, so the file keeps the order of the calls, and the buffer is left empty.
TEST_F(LogTest, ErrorLineIsInTheFileWhenTheCallReturns)
{
    testing::internal::CaptureStderr();
    KREL_LOG_WARN(LOG_MODULE_CORE, "first");
    KREL_LOG_ERROR(LOG_MODULE_VK, "boom %d", 42);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(GetLogState().filePath), "<GPU> [WARNING] <CORE>  # first\n<GPU> [ERROR] <VK>  # boom 42\n");
    EXPECT_EQ(GetLogState().fill, 0);
}

// LogFail writes what the statement of its level writes, byte for byte,
// and hands back the code it was given.
TEST_F(LogTest, LogFailWritesTheStatementsLineAndReturnsTheCode)
{
    // The log statements are macros with the level in their name, so the level cannot be passed to
    // them. Each one is wrapped in a lambda without captures, which converts to a plain function
    // pointer.
    struct Case {
        LogLevel level;
        void (*statement)();
    };
    const Case cases[] = {
        {LOG_LEVEL_INFO, [] { KREL_LOG_INFO(LOG_MODULE_VK_DEVICE, "Alloc %u of %s failed.", 3u, "queues"); }},
        {LOG_LEVEL_WARNING, [] { KREL_LOG_WARN(LOG_MODULE_VK_DEVICE, "Alloc %u of %s failed.", 3u, "queues"); }},
        {LOG_LEVEL_ERROR, [] { KREL_LOG_ERROR(LOG_MODULE_VK_DEVICE, "Alloc %u of %s failed.", 3u, "queues"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        testing::internal::CaptureStderr();
        c.statement();
        const std::string statementEcho = testing::internal::GetCapturedStderr();
        // Taken between the two calls: after a warning statement it holds that one line, after an
        // info or error statement it is empty.
        const std::string statementBuffer = Buffered();
        testing::internal::CaptureStderr();
        EXPECT_EQ(LogFail(-7, c.level, LOG_MODULE_VK_DEVICE, "Alloc %u of %s failed.", 3u, "queues"), -7);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), statementEcho);
        // Only a warning is still in the buffer at this point. The statement's line is followed by
        // an equal one from LogFail, hence the doubled text.
        if (c.level == LOG_LEVEL_WARNING) {
            EXPECT_EQ(Buffered(), statementBuffer + statementBuffer);
        }
    }
    // Info is off; warnings wait in the buffer until an error takes them,
    // and itself, to the file before the call returns.
    EXPECT_EQ(ReadFile(GetLogState().filePath), "<GPU> [WARNING] <VK_DEVICE>  # Alloc 3 of queues failed.\n"
                                                "<GPU> [WARNING] <VK_DEVICE>  # Alloc 3 of queues failed.\n"
                                                "<GPU> [ERROR] <VK_DEVICE>  # Alloc 3 of queues failed.\n"
                                                "<GPU> [ERROR] <VK_DEVICE>  # Alloc 3 of queues failed.\n");
    EXPECT_EQ(GetLogState().fill, 0);
}

// 8192 characters and their terminator are more than an error message may take. The line is still
// written with its header and newline, but its text is dropped and not cut short.
TEST_F(LogTest, OverlongErrorMessageBecomesEmpty)
{
    const std::string huge(8192, 'e');
    testing::internal::CaptureStderr();
    OutputToFile(LOG_LEVEL_ERROR, "VK", "", "", "%s", huge.c_str());
    const std::string echo = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(GetLogState().filePath), "<GPU> [ERROR] <VK>  # \n");
    EXPECT_EQ(echo.find('e', echo.find('#')), std::string::npos);
}

TEST_F(LogTest, MessageThatDoesNotFitIsReplaced)
{
    // Leave less room than the message needs, as a failed file would.
    LogState& st = GetLogState();
    const int keepFd = st.fd;
    // Without a usable descriptor nothing can be written out, so the buffer grows past the mark at
    // which it would normally be emptied.
    st.fd = -1;
    const std::string chunk(4000, 'c');
    testing::internal::CaptureStderr();
    // A line takes 25 + 4000 + 1 = 4026 bytes. The loop ends once no more than 4100 bytes are
    // left.
    while (st.fill < Dbg::Internal::kLogBufferSize - 4100) {
        OutputToBuffer(LOG_LEVEL_WARNING, "GPU", "", "", "%s", chunk.c_str());
    }
    // Marks where the next line begins, so that the check sees that line alone. Header and newline
    // must still be there, with the error text in place of the message.
    const int before = st.fill;
    OutputToBuffer(LOG_LEVEL_WARNING, "GPU", "", "", "%s", chunk.c_str());
    testing::internal::GetCapturedStderr();
    const std::string tail = std::string(st.buffer + before, static_cast<size_t>(st.fill - before));
    EXPECT_EQ(tail, "<GPU> [WARNING] <GPU>  # <ERROR> vsnprintf_s call failed\n");
    EXPECT_LE(st.fill, Dbg::Internal::kLogBufferSize - 1);
    // The real descriptor has to be back before TearDown, which writes out what is left and closes
    // the file.
    st.fd = keepFd;
}

// Repeats the log's own rule in the test: after a line is added, the buffer is written out if its
// fill plus 8192 exceeds 102399. A line is 27 + 1000 + 1 = 1028 bytes. 91 lines give 93548 + 8192
// = 101740 and stay; the 92nd gives 94576 + 8192 = 102768 and empties the buffer, well within the
// 100 rounds allowed.
TEST_F(LogTest, BufferIsWrittenOutWhenNearlyFull)
{
    const std::string msg(1000, 'w');
    const std::string line = "<GPU> [WARNING] <UTILS>  # " + msg + "\n";
    std::string expectedFile;
    std::string pending;
    bool flushed = false;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100 && !flushed; ++i) {
        KREL_LOG_WARN(LOG_MODULE_UTILS, "%s", msg.c_str());
        pending += line;
        if (static_cast<int>(pending.size()) + 8192 > 102399) {
            expectedFile += pending;
            pending.clear();
            flushed = true;
        }
        // Checked after every line, so that a flush that comes too early or too late stops the
        // test at the line where it happens.
        ASSERT_EQ(Buffered(), pending) << "after line " << i;
    }
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(flushed);
    EXPECT_EQ(ReadFile(GetLogState().filePath), expectedFile);
}

// The line that crosses the limit still goes whole into the old file, and only then does the log
// move on to the next index.
TEST_F(LogTest, RotatesOnceTheFileWouldPass20MiB)
{
    LogState& st = GetLogState();
    const std::string first = st.filePath;
    // A sparse file of just below 20 MiB stands in for a long run of logging.
    ASSERT_EQ(ftruncate(st.fd, 20971520 - 10), 0);
    testing::internal::CaptureStderr();
    KREL_LOG_ERROR(LOG_MODULE_VK, "over the limit");
    testing::internal::GetCapturedStderr();

    struct stat sb;
    ASSERT_EQ(stat(first.c_str(), &sb), 0);
    // The line is 37 bytes long, so the file ends at 20971520 - 10 + 37 = 20971547. This holds
    // only if the write goes to the end of the file and not to the start, where the descriptor
    // stood before ftruncate.
    EXPECT_EQ(sb.st_size, 20971520 - 10 + static_cast<off_t>(std::strlen("<GPU> [ERROR] <VK>  # over the limit\n")));
    EXPECT_EQ(st.fileIndex, 1);
    const std::string second = st.filePath;
    // The last seven characters are the index and the extension. Everything before them, the date
    // and time included, must stay the same across a rotation.
    EXPECT_EQ(second.substr(second.size() - 7), ".01.log");
    EXPECT_EQ(second.substr(0, second.size() - 7), first.substr(0, first.size() - 7));
    EXPECT_TRUE(Exists(second));
    // Frees the name with index 00, which the wrap below is going to use again.
    unlink(first.c_str());

    // After index 2048 the numbering starts again at 00.
    st.fileIndex = 2048;
    ASSERT_EQ(ftruncate(st.fd, 20971520), 0);
    testing::internal::CaptureStderr();
    KREL_LOG_ERROR(LOG_MODULE_VK, "wrap");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(st.fileIndex, 0);
    EXPECT_EQ(std::string(st.filePath), first);
    // The reopened first file is still empty, so TearDown's DbgLogUnInit deletes that one.
    unlink(second.c_str());
}

TEST_F(LogTest, EmptyLogFileIsDeletedAtUnInitAndAWrittenOneKept)
{
    // Copied into a string first, as the state is reset by DbgLogUnInit and the path is still
    // needed afterwards.
    const std::string path = GetLogState().filePath;
    ASSERT_TRUE(Exists(path));
    DbgLogUnInit();
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(GetLogState().buffer, nullptr);
    EXPECT_EQ(GetLogState().fd, -1);

    DbgLogInit();
    const std::string path2 = GetLogState().filePath;
    testing::internal::CaptureStderr();
    KREL_LOG_WARN(LOG_MODULE_WSI, "kept");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(path2), "");  // a warning waits in the buffer
    // Shutting down writes the waiting warning to the file, and because the file is no longer
    // empty it stays on disk.
    DbgLogUnInit();
    EXPECT_EQ(ReadFile(path2), "<GPU> [WARNING] <WSI>  # kept\n");
    unlink(path2.c_str());
    DbgLogInit();  // for TearDown
}

// Lines of concurrent writers, in the file and on the terminal, never mix.
TEST_F(LogTest, ConcurrentWritersKeepLinesWhole)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    const std::string pad(300, 'x');
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The number is captured by value because the loop variable changes while the threads run.
        // The padding can be a reference, since the threads are joined before it goes out of
        // scope.
        threads.emplace_back([t, &pad] {
            for (int i = 0; i < kLines; ++i) {
                KREL_LOG_WARN(LOG_MODULE_MMNGR, "writer %d line %d %s", t, i, pad.c_str());
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    const std::string echo = testing::internal::GetCapturedStderr();
    const std::string path = GetLogState().filePath;
    // Writes out the lines still waiting, so that the file is complete. The 1200 lines come to
    // roughly 400 KB, several times what the buffer holds, so it was also emptied while the
    // writers were running.
    DbgLogUnInit();
    const std::string file = ReadFile(path);
    DbgLogInit();  // for TearDown
    unlink(path.c_str());

    const std::regex fileLine("<GPU> \\[WARNING\\] <MMNGR>  # writer (\\d) line (\\d+) x{300}");
    // The leading wildcard skips the header, whose thread id differs between writers. The 32
    // blanks are the separator after the empty file name and its 31 columns of padding.
    const std::regex echoLine(".*<MMNGR> " + std::string(32, ' ') + "#" + kSpaces31 +
                              "writer (\\d) line (\\d+) x{300}");
    for (const auto& [text, pattern] : {std::pair{file, fileLine}, std::pair{echo, echoLine}}) {
        // Holds, for each writer, the line number expected next. Writers may interleave freely,
        // but the lines of one writer must count up from 0 without a gap, repeat or swap.
        std::vector<int> next(kThreads, 0);
        std::istringstream lines(text);
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
            const int t = std::stoi(m[1]);
            EXPECT_EQ(std::stoi(m[2]), next[static_cast<size_t>(t)]++);  // each writer's own order
            ++count;
        }
        EXPECT_EQ(count, kThreads * kLines);
    }
}

// A flush that gives up after a part of the buffer went out must not send
// that part again with the next flush.
TEST_F(LogTest, FlushGivingUpPartWayDropsTheWrittenPart)
{
    LogState& st = GetLogState();
    const int keepFd = st.fd;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The kernel rounds the requested size up to whole pages, so the size really given is read
    // back and used in the arithmetic below.
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    // With this flag a write to a full pipe fails at once. A blocking pipe would hold the flush
    // forever, as nobody reads from it until the flush has returned.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    st.fd = fds[1];

    std::string sent;
    testing::internal::CaptureStderr();
    // Puts at least 3000 bytes more than the pipe takes into the buffer, still far below the mark
    // for an automatic flush. With a capacity of 4096 that is 31 lines or 7244 bytes.
    for (int i = 0; static_cast<int>(sent.size()) < capacity + 3000; ++i) {
        const std::string msg = "line " + std::to_string(i) + std::string(200, 'p');
        OutputToBuffer(LOG_LEVEL_WARNING, "BASE", "", "", "%s", msg.c_str());
        sent += "<GPU> [WARNING] <BASE>  # " + msg + "\n";
    }
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(Buffered(), sent);

    Dbg::Internal::FlushLog(false);  // the pipe takes only `capacity` bytes
    // For the 4096-byte pipe, 7244 - 4096 = 3148 bytes remain, moved to the front of the buffer.
    EXPECT_EQ(st.fill, static_cast<int>(sent.size()) - capacity);
    EXPECT_EQ(Buffered(), sent.substr(static_cast<size_t>(capacity)));

    // One byte larger than all that was logged, so that a part sent twice makes the result longer
    // and does not go unseen.
    std::string received(sent.size() + 1, '\0');
    ssize_t got = read(fds[0], received.data(), received.size());
    ASSERT_EQ(got, capacity);
    Dbg::Internal::FlushLog(false);
    EXPECT_EQ(st.fill, 0);
    const ssize_t more = read(fds[0], received.data() + got, received.size() - static_cast<size_t>(got));
    ASSERT_GT(more, 0);
    received.resize(static_cast<size_t>(got + more));
    EXPECT_EQ(received, sent);

    close(fds[0]);
    close(fds[1]);
    st.fd = keepFd;
}

// The counterpart of the partial write: if no byte goes out, the line must stay in the buffer, and
// the next flush with a working descriptor delivers it.
TEST_F(LogTest, FlushThatWritesNothingKeepsTheBuffer)
{
    LogState& st = GetLogState();
    const int keepFd = st.fd;
    st.fd = -1;
    testing::internal::CaptureStderr();
    KREL_LOG_ERROR(LOG_MODULE_VK, "kept for later");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Buffered(), "<GPU> [ERROR] <VK>  # kept for later\n");
    st.fd = keepFd;
    Dbg::Internal::FlushLog(false);
    EXPECT_EQ(ReadFile(st.filePath), "<GPU> [ERROR] <VK>  # kept for later\n");
}

// A flush (the one at unload included) that has nothing to write leaves
// the rest of the system's dirty data alone; one that wrote syncs.
TEST_F(LogTest, FlushSyncsOnlyWhenItWrote)
{
    LogState& st = GetLogState();
    ASSERT_GE(st.fd, 0);
    // Takes out whatever may be waiting, so that the next flush certainly finds an empty buffer.
    Dbg::Internal::FlushLog(false);
    ASSERT_EQ(st.fill, 0);
    const int before = g_syncCalls.load();
    Dbg::Internal::FlushLog(false);
    EXPECT_EQ(g_syncCalls.load(), before);

    testing::internal::CaptureStderr();
    // The error statement flushes by itself and so causes the one sync. The explicit flush after
    // it has nothing left to write and must not add a second, hence before + 1.
    KREL_LOG_ERROR(LOG_MODULE_VK, "one line");
    testing::internal::GetCapturedStderr();
    Dbg::Internal::FlushLog(false);
    EXPECT_EQ(g_syncCalls.load(), before + 1);
    EXPECT_EQ(st.fill, 0);
}

// Lines logged after DbgLogUnInit (or before DbgLogInit) are echoed only:
// the semaphore is gone and so is the buffer.
TEST_F(LogTest, LoggingOutsideInitAndUnInitOnlyEchoes)
{
    DbgLogUnInit();
    // Clears the directory so that the check for log files further down can only find one created
    // by the two late lines.
    for (const std::string& f : LogFilesInCwd()) {
        unlink(f.c_str());
    }
    testing::internal::CaptureStderr();
    KREL_LOG_WARN(LOG_MODULE_OSU, "late warning");
    KREL_LOG_ERROR(LOG_MODULE_OSU, "late error");
    const std::string echo = testing::internal::GetCapturedStderr();
    EXPECT_NE(echo.find("late warning\n"), std::string::npos);
    EXPECT_NE(echo.find("late error\n"), std::string::npos);
    EXPECT_EQ(GetLogState().buffer, nullptr);
    EXPECT_TRUE(LogFilesInCwd().empty());

    // Before the first DbgLogInit the semaphore is plain zeroed memory, on
    // which a wait would never return.  A child in that state must log and
    // finish; the alarm ends it if it blocks.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Changes only the child's copy of the memory; the parent's state is untouched.
        std::memset(static_cast<void*>(&GetLogState().writer), 0, sizeof(GetLogState().writer));
        // SIGALRM ends the process by default, so a blocked child shows up as killed by a signal
        // and WIFEXITED is false in the parent.
        alarm(5);
        KREL_LOG_WARN(LOG_MODULE_OSU, "early warning");
        KREL_LOG_ERROR(LOG_MODULE_OSU, "early error");
        // Leaves without running exit handlers or static destructors, which belong to the parent's
        // gtest run.
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    DbgLogInit();  // for TearDown
}

TEST(LogProcessProbe, MatchesOnlyTheProgramPath)
{
    // The test starts its own program a second time. The environment variable tells the two runs
    // apart and keeps the child from starting another one.
    if (std::getenv("KREL_DBG_PROBE_CHILD") != nullptr) {
        // Run as the child below: the marker is a later argument only.
        const bool inPath = DbgDetectProcessByName("krel_dbg_tests");
        const bool inArgument = DbgDetectProcessByName("probe-marker");
        std::_Exit(inPath && !inArgument ? 0 : 1);
    }
    EXPECT_TRUE(DbgDetectProcessByName("krel_dbg_tests"));
    EXPECT_FALSE(DbgDetectProcessByName("no-such-program-text"));

    char exe[4096];
    // readlink adds no terminator, so one byte is held back for the NUL set below.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("KREL_DBG_PROBE_CHILD", "1", 1);
        // The filter limits the child to this test. The marker stands behind it as a later
        // argument, where the process lookup must not find it.
        execl(exe, exe, "--gtest_filter=LogProcessProbe.*", "probe-marker", static_cast<char*>(nullptr));
        // Reached only if execl fails. The code 2 keeps that apart from 1, which means that the
        // lookup gave a wrong answer.
        std::_Exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
