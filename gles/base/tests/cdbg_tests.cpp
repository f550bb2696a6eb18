#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gles/base/cdbg.h"
#include "gles/base/osu.h"
#include "gles/base/tests/test_util.h"
#include "umd/utils/testsupport/workers.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

TEST(CdbgModuleTable, NamesByIdInThirtyTwoByteFields)
{
    struct {
        uint32_t id;
        const char* name;
    } cases[] = {{0, "UNKNOWN"}, {1, "BASE"}, {3, "CDBG"}, {10, "CMEM"}, {14, "CUTILS"}, {15, "EGL"},
                 {16, "GLES"},   {20, "OSU"}, {24, "CMEMBASEALLOC"}, {31, "SECUREC"}, {33, "CQ"}, {37, "NIMBREL"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(c.name, cdbg_module_name(c.id)) << c.id;
    }
    EXPECT_EQ(cdbg_module_name(0) + 32, cdbg_module_name(1));
    EXPECT_EQ(cdbg_module_name(0) + 37 * 32, cdbg_module_name(37));
}

TEST(CdbgReport, RecordFormatByteForByte)
{
    zentgl_test::ThreadName name("h6-logger");
    CaptureStderr();
    CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
    EXPECT_EQ("==>[ERROR] (h6-logger) SECUREC:  \nmemcpy_sp failed\n", GetCapturedStderr());

    CaptureStderr();
    cdbg_report(CDBG_CHANNEL_ERROR, "WARN", "EGL", "file.c", "fn", "value %d", 42);
    EXPECT_EQ("==>[WARN] (h6-logger) EGL: file.c fn\nvalue 42\n", GetCapturedStderr());

    // The output channel goes to standard output; plain records get a line
    // feed from the writer.
    CaptureStdout();
    cdbg_print("label", "x=%d", 7);
    cdbg_print_plain("plain");
    EXPECT_EQ("(h6-logger) label:x=7\nplain\n", GetCapturedStdout());

    CaptureStderr();
    cdbg_report_plain("no header");
    EXPECT_EQ("no header\n", GetCapturedStderr());
}

TEST(CdbgReport, LongMessageIsTruncatedTo511Characters)
{
    zentgl_test::ThreadName name("h6-logger");
    std::string message(600, 'x');
    CaptureStderr();
    CDBG_ERROR(CDBG_MODULE_GLES, "%s", message.c_str());
    std::string out = GetCapturedStderr();
    const std::string marker = "\n***MESSAGE TRUNCATED***\n";
    ASSERT_EQ(511u, out.size());
    EXPECT_EQ(0u, out.find("==>[ERROR] (h6-logger) GLES:  \nxxxx"));
    EXPECT_EQ(marker, out.substr(511 - marker.size()));
    EXPECT_EQ(std::string(511 - marker.size() - 31, 'x'), out.substr(31, 511 - marker.size() - 31));
}

TEST(CdbgRecordBuilder, MarkersAndBounds)
{
    char buffer[64];
    cdbg_record_builder b;
    cdbg_builder_start(&b, buffer, sizeof(buffer));
    cdbg_builder_append(&b, "%s", "hello");
    cdbg_builder_append(&b, " %d", 5);
    cdbg_builder_finish(&b, sizeof(buffer));
    EXPECT_STREQ("hello 5", buffer);
    EXPECT_EQ(7, b.total);

    // Room left for the marker: it follows the text.
    cdbg_builder_start(&b, buffer, sizeof(buffer));
    cdbg_builder_append(&b, "%s", "abc");
    b.total = 64;
    cdbg_builder_finish(&b, sizeof(buffer));
    EXPECT_STREQ("abc\n***MESSAGE TRUNCATED***\n", buffer);

    // A buffer smaller than the marker gets its start.
    char tiny[8];
    cdbg_builder_start(&b, tiny, sizeof(tiny));
    cdbg_builder_append(&b, "%s", "0123456789");
    cdbg_builder_finish(&b, sizeof(tiny));
    EXPECT_STREQ("\n***MES", tiny);
    EXPECT_EQ(7, b.total);

    // Appends stop after a formatting error.
    cdbg_builder_start(&b, buffer, sizeof(buffer));
    b.total = -1;
    cdbg_builder_append(&b, "%s", "ignored");
    cdbg_builder_finish(&b, sizeof(buffer));
    EXPECT_STREQ("\n***FORMATTING ERROR***\n", buffer);
}

TEST(CdbgReport, ConcurrentWritersOnOneChannelLoseNothing)
{
    const int kThreads = 17;
    const int kRecords = 20;
    CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int r = 0; r < kRecords; ++r) {
                CDBG_ERROR(CDBG_MODULE_CQ, "thread %02d record %02d", t, r);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::string out = GetCapturedStderr();
    std::istringstream lines(out);
    std::string header, body;
    std::set<std::string> seen;
    while (std::getline(lines, header)) {
        ASSERT_EQ(0u, header.find("==>[ERROR] (")) << header;
        ASSERT_TRUE(std::getline(lines, body));
        ASSERT_EQ(0u, body.find("thread ")) << body;
        seen.insert(body);
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kRecords), seen.size());
}

TEST(CdbgEventWindow, TicksInsideWindowAndThreadBinding)
{
    cdbg_event_window_set(2, 4);
    int results[4];
    bool hit_after[4];
    for (int i = 0; i < 4; ++i) {
        results[i] = cdbg_event_tick();
        hit_after[i] = cdbg_event_window_hit();
    }
    EXPECT_EQ(0, results[0]);
    EXPECT_EQ(0, results[1]);
    EXPECT_EQ(1, results[2]);
    EXPECT_EQ(1, results[3]);
    EXPECT_FALSE(hit_after[1]);
    EXPECT_TRUE(hit_after[2]);
    EXPECT_EQ(4u, cdbg_event_count());

    cdbg_event_window_set(0, 10);
    cdbg_event_window_bind_thread();
    std::thread([] { EXPECT_EQ(0, cdbg_event_tick()); }).join();
    EXPECT_EQ(0u, cdbg_event_count());
    EXPECT_EQ(1, cdbg_event_tick());
    cdbg_event_window_unbind_thread();
    std::thread([] { EXPECT_EQ(1, cdbg_event_tick()); }).join();
    EXPECT_EQ(2u, cdbg_event_count());

    cdbg_event_window_set(0, 0);
    EXPECT_EQ(0, cdbg_event_window_hit());
}

// In a fresh process: logging sets itself up on the first report from a
// worker thread; a configuration-file problem found during that set-up goes
// out through the init-error path instead of deadlocking; set-up waits for
// static mutex 1.
TEST(CdbgSetupDeathTest, FirstUseFromAThreadWaitsForMutexOneAndReportsConfigProblems)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The file is read from the working directory; a directory of
            // the child's own keeps concurrent runs of this binary apart.
            char dir[] = "/tmp/cdbg-setup-XXXXXX";
            if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
                exit(6);
            }
            zentgl_test::write_file("./.krel_config", "H6_SETUP=1\nH6_LAST=2");
            pthread_mutex_t* setup = osu_static_mutex(OSU_STATIC_MUTEX_CDBG_SETUP);
            pthread_mutex_lock(setup);
            std::atomic<bool> done{false};
            std::thread worker([&] {
                prctl(PR_SET_NAME, "h6-first", 0, 0, 0);
                CDBG_ERROR(CDBG_MODULE_EGL, "first report");
                done = true;
            });
            // The handshake: glibc marks a held mutex contended (lock word
            // 2) once another thread goes to wait for it, and the worker is
            // the only other thread of this process.  Bounded, in case the
            // set-up never asks for the mutex.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (__atomic_load_n(&setup->__data.__lock, __ATOMIC_ACQUIRE) != 2 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            if (__atomic_load_n(&setup->__data.__lock, __ATOMIC_ACQUIRE) != 2) {
                exit(5);
            }
            if (done || cdbg_is_initialised()) {
                exit(3);
            }
            pthread_mutex_unlock(setup);
            worker.join();
            unlink("./.krel_config");
            rmdir(dir);
            char value[8];
            if (cdbg_variable_get("H6_SETUP", value, sizeof(value)) != 1 || cdbg_variable_exists("H6_LAST")) {
                exit(4);
            }
            exit(0);
        },
        testing::ExitedWithCode(0),
        "==>\\[INIT\\] \\(h6-first\\) CDBG:  \nNo linefeed found at end of default configuration file\n"
        "==>\\[ERROR\\] \\(h6-first\\) EGL:  \nfirst report\n");
}

}  // namespace

namespace {

TEST(CdbgSpew, RecordIsBuiltInPiecesAndWrittenToStandardOutput)
{
    CaptureStdout();
    ASSERT_EQ(0, cdbg_spew_begin());
    cdbg_spew_append("a=%d", 1);
    cdbg_spew_append(", b=%s", "two");
    EXPECT_EQ(3, cdbg_spew_begin()) << "one record in progress at a time";
    EXPECT_EQ(0, cdbg_spew_end());
    cdbg_spew_append("dropped");
    EXPECT_EQ("a=1, b=two\n", GetCapturedStdout());
}

// Threads beginning, extending and ending spew records at once: a begin
// while a record is in progress is refused, never left waiting for the
// channel's only buffer, and every record written is whole.  A run that
// waits for ever stops the binary instead of hanging it.
TEST(CdbgSpew, ConcurrentRecordsNeverWaitForTheBufferOfAnother)
{
    std::atomic<int> written{0};
    CaptureStdout();
    TestSupport::FinishesWithin("concurrent spew records", [&] {
        TestSupport::RunWorkers(4, [&](unsigned worker) {
            for (int i = 0; i < 500; ++i) {
                if (cdbg_spew_begin() == 0) {
                    cdbg_spew_append("record %u.%d", worker, i);
                    if (cdbg_spew_end() == 0) {
                        ++written;
                    }
                }
            }
        });
    });
    std::string out = GetCapturedStdout();
    EXPECT_GT(written.load(), 0);
    // Another thread may extend or end a record it did not begin; what is
    // written is still made of whole "record w.i" pieces, one record a line.
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.rfind("record ", 0), 0u) << line;
    }
    EXPECT_EQ(count, written.load());
}

}  // namespace
