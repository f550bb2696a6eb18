/*
 * Exercises the life of a reference-counted driver context on an emulated kernel device, the
 * module tables that build and unwind it, and the thread that sends memory reports. Background
 * threads can hold a context for a moment, so the tests wait for a count to settle before relying
 * on it. The module tests swap in functions that log their calls to globals, which are cleared
 * before a run and compared afterwards. The report tests share one report object with its thread,
 * read its queue totals under its mutex, and can hold the thread asleep to inspect the queue.
 */
#include <gtest/gtest.h>
#include <semaphore.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gles/base/cctx.h"
#include "gles/base/cctx_mem_report.h"
#include "gles/base/tests/kmd_fixture.h"
#include "umd/utils/testsupport/workers.h"
#include "platform/kmd/kmd_command_log.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The memory pool's thread takes and drops references of live contexts at
// any time: the count is read as the driver writes it, atomically.
int32_t References(cctx_context* context)
{
    return __atomic_load_n(&context->reference_count, __ATOMIC_ACQUIRE);
}

// A report request of the pool thread holds one reference for a moment, so
// a count is checked once that transient reference is given back (bounded).
bool ReferencesSettleAt(cctx_context* context, int32_t expected)
{
    return TestSupport::WaitUntil([&] { return References(context) == expected; });
}

// Resets the device model before and after a test, so a command failure injected by one test
// cannot reach the next.
class Emulated : public testing::Test {
protected:
    // The commands this test sends, counted from its fixture's start.
    KmdCommandLog kmdLog;

    void SetUp() override
    {
        // The last argument replaces a value already in the environment, so the result does not
        // depend on how the tests were started.
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
    }
    void TearDown() override
    {
        KmdModelReset();
        unsetenv("KREL_DEVICE");
    }
};

using DriverContext = Emulated;

TEST_F(DriverContext, ProcessWideContextIsSharedAndCounted)
{
    cctx_context* context = cctx_context_acquire();
    ASSERT_NE(nullptr, context);
    // One reference is the caller's, the other is kept for the process-wide context until unload.
    EXPECT_TRUE(ReferencesSettleAt(context, 2));
    EXPECT_EQ(context, cctx_process_context_get());
    // Acquire returns the same object and adds a reference, while the get above adds none: the
    // count goes from 2 to 3, not 4.
    EXPECT_EQ(context, cctx_context_acquire());
    EXPECT_TRUE(ReferencesSettleAt(context, 3));
    EXPECT_EQ(3u, context->api_mask);
    EXPECT_EQ(0u, context->creation_flags);
    // The rows ran: kernel device, settings, memory, command queues.
    EXPECT_GE(base_device_fd(context), 0);
    EXPECT_EQ(1, context->settings.apply_counter);
    EXPECT_EQ(3, context->settings.zent_sc_enable);
    EXPECT_EQ(1u, context->memory.initialised);
    EXPECT_EQ(1, context->cq.state);
    EXPECT_NE(nullptr, context->cq.queues[0]);
    EXPECT_NE(nullptr, context->cq.queues[1]);
    // Job dispatch lies above these services: without it no executor exists.
    EXPECT_EQ(nullptr, cctx_get_cmar_context(context));
    EXPECT_NE(nullptr, cctx_mem_report_instance());
    // The table must point at the counters embedded in this context, so entries are compared by
    // address as well as by name.
    for (uint32_t i = 0; i < CCTX_MEMORY_CHANNEL_COUNT; ++i) {
        EXPECT_EQ(&context->channels[i], context->channel_table[i]);
        EXPECT_STREQ(cctx_memory_channel_name(i), context->channels[i].name);
        EXPECT_EQ(64u, context->channels[i].bucket_count);
        EXPECT_EQ(1u, cctx_memory_channel_reported(i));
    }
    EXPECT_STREQ("Channel: QUERY", cctx_memory_channel_name(14));
    // Spelled out by index because the loop above only shows that counter and lookup agree; a name
    // changed in both would pass there.
    const char* const names[CCTX_MEMORY_CHANNEL_COUNT] = {
        "Channel: Unnamed", "Channel: Default Heap",     "Channel: Framepool", "Channel: Frame Internal",
        "Channel: GPU Program", "Channel: EGL Color Plane", "Channel: GLES VAO", "Channel: Image Descriptor",
        "Channel: Texture", "Channel: Buffer", "Channel: CRC Buffer", "Channel: CZ Buffer", "Channel: CQ",
        "Channel: FCP", "Channel: QUERY"};
    for (uint32_t i = 0; i < CCTX_MEMORY_CHANNEL_COUNT; ++i) {
        EXPECT_STREQ(names[i], cctx_memory_channel_name(i)) << "channel " << i;
    }
    // From 3, one retain and three releases leave 3 + 1 - 3 = 1.
    cctx_context_retain(context);
    EXPECT_TRUE(ReferencesSettleAt(context, 4));
    cctx_context_release(context);
    cctx_context_release(context);
    cctx_context_release(context);
    // The unload hook keeps the last reference.
    EXPECT_TRUE(ReferencesSettleAt(context, 1));
    EXPECT_EQ(context, cctx_process_context_get());
    cctx_context_release(nullptr);

    // Library unload drops the last reference; a second run finds nothing.
    cctx_process_context_unload(nullptr);
    EXPECT_EQ(nullptr, cctx_process_context_get());
    cctx_process_context_unload(nullptr);
    // A later acquisition creates a new process-wide context.
    cctx_context* again = cctx_context_acquire();
    // The new context may be placed at the old address, so the two pointers are not compared; the
    // fresh count of 2 is the evidence.
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(ReferencesSettleAt(again, 2));
    cctx_context_release(again);
    cctx_process_context_unload(nullptr);
    EXPECT_EQ(nullptr, cctx_process_context_get());
}

TEST_F(DriverContext, ModuleTableRows)
{
    const cctx_module_entry* rows = nullptr;
    // Asserted rather than expected, because the loop below indexes 11 rows and would read past
    // the end of a shorter table.
    ASSERT_EQ(11u, cctx_module_table_get(&rows));
    // A row takes part when its mask shares a bit with the context's. For a context mask of 2,
    // CPOM (1) and CBLEND (5) drop out; for 4, CBLEND stays and the rows with 3 or 1 go.
    const struct {
        const char* name;
        uint32_t mask;
    } expected[] = {{"CDBG", 0x7fffffff},  {"BASE", 0x7fffffff}, {"CINSTR", 0x7fffffff}, {"CMEM", 0x7fffffff},
                    {"CMAR", 0x7fffffff},  {"COBJ", 3},          {"CPOM", 1},            {"CDEPS", 3},
                    {"CFRAME", 3},         {"CBLEND", 5},        {"OPENGLES", 3}};
    for (uint32_t i = 0; i < 11; ++i) {
        EXPECT_STREQ(expected[i].name, rows[i].name);
        EXPECT_EQ(expected[i].mask, rows[i].api_mask) << rows[i].name;
        EXPECT_NE(nullptr, rows[i].init);
        EXPECT_NE(nullptr, rows[i].term);
    }
    EXPECT_EQ(cinstr_module_init, rows[2].init);
    EXPECT_EQ(cmem_module_init, rows[3].init);
}

// A table whose rows record their calls and run the library's own rows.
std::vector<std::string> g_calls;
// Table index of the row whose init is made to fail, or -1 for none. It outlives a test, so
// whoever sets it must put it back to -1.
int g_fail_row = -1;

// The row number is a template argument because an init receives only the context. Each
// instantiation therefore knows which row to log and forward to.
template <int I>
int RecordedInit(cctx_context* context)
{
    const cctx_module_entry* rows = nullptr;
    cctx_module_table_get(&rows);
    // Logged before the failure check, so a failing init still shows up in the list although no
    // term may follow for it.
    g_calls.push_back(std::string("init ") + rows[I].name);
    if (I == g_fail_row) {
        // 0 reports failure. The real init is not run, so this row leaves nothing behind to undo.
        return 0;
    }
    return rows[I].init(context);
}

template <int I>
void RecordedTerm(cctx_context* context)
{
    const cctx_module_entry* rows = nullptr;
    cctx_module_table_get(&rows);
    g_calls.push_back(std::string("term ") + rows[I].name);
    rows[I].term(context);
}

// Builds one entry per index and keeps the library's own name and mask, so rows are selected on
// the real values.
template <int... I>
std::vector<cctx_module_entry> RecordedTable(std::integer_sequence<int, I...>)
{
    const cctx_module_entry* rows = nullptr;
    cctx_module_table_get(&rows);
    return {cctx_module_entry{RecordedInit<I>, RecordedTerm<I>, rows[I].name, rows[I].api_mask}...};
}

std::string Joined()
{
    std::string out;
    for (auto& call : g_calls) {
        out += (out.empty() ? "" : ", ") + call;
    }
    return out;
}

TEST_F(DriverContext, RowsRunByMaskAndUnwindInReverse)
{
    // The sequence yields 0 to 10, one index per row. The same 11 is passed as the table length
    // below, so the two must change together.
    static std::vector<cctx_module_entry> table = RecordedTable(std::make_integer_sequence<int, 11>());
    struct {
        uint32_t mask;
        const char* inits;
    } cases[] = {
        {1, "CDBG BASE CINSTR CMEM CMAR COBJ CPOM CDEPS CFRAME CBLEND OPENGLES"},
        {2, "CDBG BASE CINSTR CMEM CMAR COBJ CDEPS CFRAME OPENGLES"},
        {4, "CDBG BASE CINSTR CMEM CMAR CBLEND"},
    };
    for (auto& c : cases) {
        g_fail_row = -1;
        g_calls.clear();
        cctx_context* context = cctx_context_create_with_table(c.mask, 0, table.data(), 11);
        ASSERT_NE(nullptr, context) << c.mask;
        std::string inits;
        for (auto& call : g_calls) {
            if (!inits.empty()) {
                inits += ' ';
            }
            // Drops the five characters of "init " and leaves the bare row name; "term " has the
            // same length.
            inits += call.substr(5);
        }
        EXPECT_EQ(c.inits, inits) << "mask " << c.mask;
        // Kept before the log is cleared: the release must produce exactly as many terms as there
        // were inits.
        size_t count = g_calls.size();
        g_calls.clear();
        // Ours must be the last reference, or the terms run later on the
        // pool thread instead of inside this release.
        ASSERT_TRUE(ReferencesSettleAt(context, 1)) << "mask " << c.mask;
        cctx_context_release(context);
        ASSERT_EQ(count, g_calls.size());
        // Terms in the reverse order of the inits.
        std::string terms;
        for (auto it = g_calls.rbegin(); it != g_calls.rend(); ++it) {
            if (!terms.empty()) {
                terms += ' ';
            }
            terms += it->substr(5);
        }
        EXPECT_EQ(c.inits, terms) << "mask " << c.mask;
    }

    g_calls.clear();
    // Row 3 is CMEM. Its init fails, so unwinding starts at row 2 and CMEM itself gets no term.
    g_fail_row = 3;
    EXPECT_EQ(nullptr, cctx_context_create_with_table(3, 0, table.data(), 11));
    EXPECT_EQ("init CDBG, init BASE, init CINSTR, init CMEM, term CINSTR, term BASE, term CDBG", Joined());

    g_calls.clear();
    // When the very first row fails, nothing has been built and no term may run.
    g_fail_row = 0;
    EXPECT_EQ(nullptr, cctx_context_create_with_table(3, 0, table.data(), 11));
    EXPECT_EQ("init CDBG", Joined());
    g_fail_row = -1;
}

TEST_F(DriverContext, RefusedKernelDeviceGivesNoContext)
{
    KmdModelFailCommand(Kmd::CMD_DRIVER_INFO, -1, EIO);
    // Capture must be paired with GetCapturedStderr, which ends it and returns the text; until
    // then stderr output stays hidden.
    CaptureStderr();
    EXPECT_EQ(nullptr, cctx_context_create_for_egl());
    std::string err = GetCapturedStderr();
    // Withdraws the injected failure, so the creation below shows that a refused attempt does not
    // block a later one.
    KmdModelFailCommand(Kmd::CMD_DRIVER_INFO, 0, 0);
    EXPECT_NE(std::string::npos, err.find("Failed creating base context during allocation of GPU properties."))
        << err;
    cctx_context* context = cctx_context_create_with_mask(1);
    ASSERT_NE(nullptr, context);
    // A context created directly is not the process-wide one, so the caller holds its only
    // reference: 1 here against 2 after an acquire.
    EXPECT_TRUE(ReferencesSettleAt(context, 1));
    EXPECT_EQ(1u, context->api_mask);
    cctx_context_release(context);
}

// Result of each row's init. 0 means failure and other values mean success, which is why 7 can
// serve as a recognisable last result.
int g_sub_calls[4];
std::vector<int> g_sub_order;

template <int I>
int SubInit(cctx_context*)
{
    g_sub_order.push_back(I);
    return g_sub_calls[I];
}

template <int I>
void SubTerm(cctx_context*)
{
    // Terms log -I - 1, so the term of row 0 is -1 and cannot be mistaken for its init, which logs
    // 0.
    g_sub_order.push_back(-I - 1);
}

TEST(DriverContextModules, SubModuleTables)
{
    const cctx_submodule_entry rows[4] = {{SubInit<0>, SubTerm<0>}, {SubInit<1>, SubTerm<1>},
                                          {SubInit<2>, SubTerm<2>}, {SubInit<3>, SubTerm<3>}};
    // No rows counts as success. The null context is harmless here because the logging functions
    // ignore it.
    EXPECT_EQ(1, cctx_modules_init(nullptr, rows, 0));
    int all[4] = {1, 1, 1, 7};
    memcpy(g_sub_calls, all, sizeof(all));
    g_sub_order.clear();
    EXPECT_EQ(7, cctx_modules_init(nullptr, rows, 4));  // the last init's result
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), g_sub_order);
    // Row 2 fails, so row 3 is never started and only rows 1 and 0 are undone, logged as -2 and
    // -1.
    int third_fails[4] = {1, 1, 0, 1};
    memcpy(g_sub_calls, third_fails, sizeof(third_fails));
    g_sub_order.clear();
    EXPECT_EQ(0, cctx_modules_init(nullptr, rows, 4));
    EXPECT_EQ((std::vector<int>{0, 1, 2, -2, -1}), g_sub_order);
    int first_fails[4] = {0, 1, 1, 1};
    memcpy(g_sub_calls, first_fails, sizeof(first_fails));
    g_sub_order.clear();
    EXPECT_EQ(0, cctx_modules_init(nullptr, rows, 4));
    EXPECT_EQ((std::vector<int>{0}), g_sub_order);
    g_sub_order.clear();
    cctx_modules_term(nullptr, rows, 4);
    EXPECT_EQ((std::vector<int>{-4, -3, -2, -1}), g_sub_order);
}

// ---- memory report ----------------------------------------------------------

class MemoryReport : public Emulated {
protected:
    void SetUp() override
    {
        Emulated::SetUp();
        ASSERT_EQ(1, cctx_mem_report_start());
        report = cctx_mem_report_instance();
        ASSERT_NE(nullptr, report);
    }
    void TearDown() override
    {
        // The thread must be done with the queue before the fakes are freed, since an unanswered
        // request still refers to its context.
        WaitIdle();
        for (cctx_context* c : fakes) {
            free(c);
        }
        cctx_mem_report_release();
        Emulated::TearDown();
    }
    // Holds the thread asleep: a request finds a wake-up already pending.
    // A wake-up still pending from earlier (another test's Wake, which its
    // idle check cannot see) would let the thread run at once: the hold
    // starts only once the thread has taken it.
    void Hold()
    {
        for (int i = 0; i < 5000; ++i) {
            pthread_mutex_lock(&report->mutex);
            // Check and set happen under one lock, so no other holder of the mutex can change the
            // flag in between.
            if (report->posted == 0) {
                held = true;
                // The flag is set without a sem_post, so the semaphore stays unsignalled until
                // Wake supplies the missing post. A test that queues requests after Hold must call
                // Wake, or the wait in TearDown runs out.
                report->posted = 1;
                pthread_mutex_unlock(&report->mutex);
                return;
            }
            pthread_mutex_unlock(&report->mutex);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        held = false;
        ADD_FAILURE() << "the report thread never took its wake-up";
    }
    void Wake()
    {
        pthread_mutex_lock(&report->mutex);
        // Posts only if Hold took the flag. held is not cleared, so call this once per Hold.
        if (held) {
            sem_post(&report->wake);
        }
        pthread_mutex_unlock(&report->mutex);
    }
    // Settled: every request answered and the report's reference on the
    // context given back (counted answered only after its release).
    void WaitSettled(cctx_context* context, int32_t references)
    {
        for (int i = 0; i < 5000; ++i) {
            pthread_mutex_lock(&report->mutex);
            // Both are running totals, so equality means that no request is outstanding.
            bool idle = report->completed == report->queued;
            pthread_mutex_unlock(&report->mutex);
            if (idle && __atomic_load_n(&context->reference_count, __ATOMIC_ACQUIRE) == references) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the report thread did not settle";
    }
    void WaitIdle()
    {
        for (int i = 0; i < 2000; ++i) {
            pthread_mutex_lock(&report->mutex);
            bool idle = report->completed == report->queued;
            pthread_mutex_unlock(&report->mutex);
            if (idle) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the report thread did not finish";
    }
    // Returns the requests still unanswered, not the running total. Both values are read under one
    // lock so that they belong to the same moment.
    uint64_t Queued()
    {
        pthread_mutex_lock(&report->mutex);
        uint64_t outstanding = report->queued - report->completed;
        pthread_mutex_unlock(&report->mutex);
        return outstanding;
    }
    // Counts the call and frees nothing, so a test can still read the context after its count
    // reaches 0; TearDown frees it.
    static void CountDestroy(void* self)
    {
        ++destroyed;
        (void)self;
    }
    cctx_context* Fake(int32_t references)
    {
        cctx_context* c = static_cast<cctx_context*>(calloc(1, sizeof(cctx_context)));
        cctx_channels_reset(c);
        // 0 is a valid file descriptor, so the zeroed memory alone would not say "no device".
        c->base.device.fd = -1;
        c->reference_count = references;
        c->destroy = CountDestroy;
        fakes.push_back(c);
        return c;
    }
    cctx_mem_report* report = nullptr;
    bool held = false;
    std::vector<cctx_context*> fakes;
    // Static because the destroy hook gets only a plain pointer and no fixture. The value carries
    // over between tests, so a test that checks it sets it to 0 first.
    static int destroyed;
};

int MemoryReport::destroyed = 0;

TEST_F(MemoryReport, TextOfOneContext)
{
    cctx_context* context = Fake(1);
    // Base comes up before memory, as in the module table, and the two are taken down in reverse
    // at the end.
    ASSERT_EQ(1, base_module_init(context));
    ASSERT_NE(0, cmem_module_init(context));
    cmem_pool_thread_stop(&context->memory.manager);
    // The pool thread may have asked for a report before it stopped.
    WaitSettled(context, 1);
    cmem_handle handle = {};
    ASSERT_EQ(0, cmem_heap_alloc(&context->memory.default_heap, &handle, 100, 3));
    // 100 and 120 both have bit length 7 and share bucket 7 as 2 allocations of 220 bytes; 5000
    // goes to bucket 13. Together they give the 5220 looked for below.
    cutils_mem_counter_add(context->channel_table[4], 100);
    cutils_mem_counter_add(context->channel_table[4], 120);
    cutils_mem_counter_add(context->channel_table[4], 5000);
    cutils_mem_counter_add(context->channel_table[14], 1);
    // A plain store will do: the pool thread is stopped and the earlier reports are settled, so no
    // other thread is changing the count.
    context->reference_count = 2;
    // Commands may already have been sent during setup, so the check is for exactly one more than
    // this.
    size_t before = kmdLog.Count(Kmd::CMD_MEM_PROFILE);
    cctx_mem_report_context(context);
    WaitSettled(context, 2);
    ASSERT_EQ(before + 1, kmdLog.Count(Kmd::CMD_MEM_PROFILE));
    uint64_t record[2];
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_PROFILE, record, sizeof(record)));
    // The record carries the address and byte length of the text, not the text itself, so the
    // string is copied from memory that must still hold it.
    std::string text(reinterpret_cast<const char*>(record[0]), record[1]);

    std::string expected = std::string(program_invocation_short_name) + ":\n";
    uint64_t used = 0;
    // The expected text is rebuilt from the live counters, because setup may have added
    // allocations of its own. The literal checks further down guard the layout against a mistake
    // shared by both sides.
    for (uint32_t i = 0; i < CCTX_MEMORY_CHANNEL_COUNT; ++i) {
        const cutils_mem_counter* c = context->channel_table[i];
        uint64_t total = 0;
        std::string lines;
        for (uint32_t b = 0; b < 64; ++b) {
            total += c->buckets[b].bytes;
            // A bucket is printed when it has allocations, whatever its byte total. The longest
            // line is 49 characters, which fits the 64-byte buffer.
            if (c->buckets[b].allocations != 0) {
                char line[64];
                snprintf(line, sizeof(line), " %2u: %20llu / %llu\n", b,
                         static_cast<unsigned long long>(c->buckets[b].allocations),
                         static_cast<unsigned long long>(c->buckets[b].bytes));
                lines += line;
            }
        }
        used += total;
        expected += std::string(cctx_memory_channel_name(i)) + " (Total memory: " + std::to_string(total) + ")\n";
        expected += lines.empty() ? " (empty)\n" : lines;
        expected += "\n";
    }
    expected += "Total used memory: " + std::to_string(used) + "\n";
    expected += "Total allocated memory: " + std::to_string(context->memory.manager.region_bytes) + "\n";
    expected += "Total purged memory: " + std::to_string(context->memory.manager.reclaimable_bytes) + "\n";
    expected += "Total using heap: 1\n";
    EXPECT_EQ(expected, text);
    // The fixed parts, spelled out.
    EXPECT_NE(std::string::npos, text.find("Channel: Unnamed (Total memory: "));
    EXPECT_NE(std::string::npos, text.find("Channel: GPU Program (Total memory: 5220)\n"
                                           "  7:                    2 / 220\n"
                                           " 13:                    1 / 5000\n\n"));
    EXPECT_NE(std::string::npos, text.find("Channel: FCP (Total memory: 0)\n (empty)\n\n"));
    EXPECT_NE(std::string::npos, text.find("Channel: QUERY (Total memory: 1)\n  1:                    1 / 1\n\n"));
    EXPECT_EQ(2, context->reference_count);  // the report dropped its reference

    // The handle goes back while the memory module that served it is still up.
    cmem_handle_free(&handle);
    cmem_module_term(context);
    base_module_term(context);
}

TEST_F(MemoryReport, DuplicatesAreQueuedOnceAndTheBacklogIsBounded)
{
    cctx_context* one = Fake(1);
    Hold();
    cctx_mem_report_request(one);
    // A second request for a waiting context adds neither an entry nor a reference: the count
    // stays at 2, one for the test and one for the queue.
    cctx_mem_report_request(one);
    EXPECT_EQ(1u, Queued());
    EXPECT_EQ(2, one->reference_count);
    // Ten more contexts bring the backlog to 11, which is the limit. The twelfth is turned away
    // and its count stays at 1, so a refused request leaves no reference behind.
    for (int i = 0; i < 10; ++i) {
        cctx_mem_report_request(Fake(1));
    }
    EXPECT_EQ(11u, Queued());
    cctx_context* twelfth = Fake(1);
    cctx_mem_report_request(twelfth);
    EXPECT_EQ(11u, Queued());
    EXPECT_EQ(1, twelfth->reference_count);
    // A context being destroyed is not queued.
    Wake();
    WaitIdle();
    EXPECT_EQ(1, one->reference_count);
    cctx_context* dead = Fake(0);
    // The count must stay at 0, because raising it again would revive a context whose destruction
    // has begun.
    cctx_mem_report_request(dead);
    EXPECT_EQ(0u, Queued());
    EXPECT_EQ(0, dead->reference_count);
}

TEST_F(MemoryReport, ContextReleasedWhileQueuedIsSkippedAndDestroyedByTheThread)
{
    destroyed = 0;
    cctx_context* context = Fake(1);
    size_t before = kmdLog.Count(Kmd::CMD_MEM_PROFILE);
    Hold();
    cctx_mem_report_request(context);
    EXPECT_EQ(2, context->reference_count);
    // The count drops from 2 to 1 and the queue now holds the last reference, so destroy must not
    // run yet. Once awake, the thread gives that reference back, which runs destroy, and sends no
    // report.
    cctx_context_release(context);  // the owner lets go
    EXPECT_EQ(0, destroyed);
    Wake();
    WaitIdle();
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(0, context->reference_count);
    EXPECT_EQ(before, kmdLog.Count(Kmd::CMD_MEM_PROFILE));
}

TEST_F(MemoryReport, AppendRefusesTextThatDoesNotFit)
{
    // Only the report thread writes the buffer; with it held asleep the test
    // may use it.
    Hold();
    // Four bytes remain, just enough for "abc" and its terminator. The length grows by 3 because
    // the terminator is not counted; the single byte then left cannot take "x" plus a terminator,
    // so that append returns 0.
    report->length = report->capacity - 4;
    EXPECT_EQ(1, cctx_mem_report_append("%s", "abc"));
    EXPECT_EQ(report->capacity - 1, report->length);
    EXPECT_EQ(0, cctx_mem_report_append("%s", "x"));
    // Puts the length back while the thread is still held, so it does not wake to a nearly full
    // buffer.
    report->length = 0;
    EXPECT_EQ(55080u, report->capacity);
    Wake();
}

}  // namespace
