// The GPU executor on the emulated device: jobs whose command records go
// through the command queues and complete from the kernel's records.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cframe/tests/dispatch_fixture.h"
#include "platform/uapi/gles_queue_command.h"
#include "platform/uapi/kmd_abi.h"

namespace {

using cframe_test::Dispatcher;

std::string Hex(uint64_t value)
{
    char text[32];
    snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}

class GpuExecutor : public Dispatcher {
protected:
    cmar_event* Enqueue(cmar_queue* queue, std::vector<cmar_event*> waits = {}, uint8_t flag = CMAR_WAIT_PROPAGATE)
    {
        cmar_event* event = nullptr;
        EXPECT_EQ(0, cmar_queue_enqueue(queue, cmar_gpu_executor(context), static_cast<uint32_t>(waits.size()),
                                        waits.data(), nullptr, &event, flag));
        return event;
    }
    uint32_t QueueId() const { return context->cq.queues[0]->queue_id; }
    uint32_t FreeTokens()
    {
        cq_stack* free = &context->cq.tokens.free;
        pthread_mutex_lock(&free->mutex);
        const uint32_t count = free->count;
        pthread_mutex_unlock(&free->mutex);
        return count;
    }
    // Opcodes of the commands published on queue 0 and not run yet.
    std::vector<uint32_t> PendingOpcodes()
    {
        std::vector<uint8_t> entries(64 * Kmd::GLES_CMD_BYTES);
        uint32_t bytes = 0;
        const size_t count = KmdModelDumpRing(QueueId(), KMD_RING_COMMAND, entries.data(), 64, &bytes);
        std::vector<uint32_t> opcodes;
        for (size_t i = 0; i < count && i < 64; ++i) {
            opcodes.push_back(static_cast<uint32_t>(
                Kmd::GlesCmdGet(entries.data() + i * Kmd::GLES_CMD_BYTES, Kmd::GLES_CMD_OPCODE)));
        }
        return opcodes;
    }
    // Waits (bounded) for the queue to hold n published commands.
    bool WaitPublished(size_t n)
    {
        const auto end = std::chrono::steady_clock::now() + cframe_test::kBound;
        while (std::chrono::steady_clock::now() < end) {
            if (PendingOpcodes().size() >= n) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }
};

TEST_F(GpuExecutor, JobWithoutPayloadCompletesFromItsKernelEvent)
{
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_event* event = Enqueue(queue);
    ASSERT_NE(nullptr, event);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    EXPECT_EQ(0, WaitBounded(event));
    EXPECT_EQ(0, cmar_outstanding_jobs(context));
    cmar_event_release(event);
    cmar_queue_release(queue);
}

// The second job waits twice on the first, still unfinished on the GPU:
// it is released as soon as the first is submitted and waits for it on the
// GPU, once.
TEST_F(GpuExecutor, RepeatedWaitOnOneGpuJobIsOneGpuWait)
{
    ASSERT_TRUE(KmdModelPauseQueue(QueueId(), 1));
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_event* first = Enqueue(queue);
    cmar_event* second = Enqueue(queue, {first, first});
    ASSERT_EQ(0, cmar_queue_flush(queue));
    ASSERT_TRUE(WaitPublished(3));
    const std::vector<uint32_t> opcodes = PendingOpcodes();
    EXPECT_EQ((std::vector<uint32_t>{Kmd::GLES_CMD_OP_SIGNAL, Kmd::GLES_CMD_OP_WAIT, Kmd::GLES_CMD_OP_SIGNAL}),
              opcodes);
    ASSERT_TRUE(KmdModelPauseQueue(QueueId(), 0));
    EXPECT_EQ(0, WaitBounded(first));
    EXPECT_EQ(0, WaitBounded(second));
    cmar_event_release(first);
    cmar_event_release(second);
    cmar_queue_release(queue);
}

// A job whose address list carries a flag word has its commands bracketed
// by two signals of events of their own; their tokens come back once the
// GPU has passed them.
TEST_F(GpuExecutor, FlagWordBracketsTheCommandsWithTwoSignals)
{
    using Kmd::GLES_CMD_OP_BARRIER;
    using Kmd::GLES_CMD_OP_SIGNAL;
    const struct {
        uint32_t flag;
        std::vector<uint32_t> opcodes;
    } cases[] = {
        {0, {GLES_CMD_OP_SIGNAL}},
        {1, {GLES_CMD_OP_BARRIER, GLES_CMD_OP_SIGNAL, GLES_CMD_OP_SIGNAL, GLES_CMD_OP_BARRIER, GLES_CMD_OP_SIGNAL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        const uint32_t free_tokens = FreeTokens();
        ASSERT_TRUE(KmdModelPauseQueue(QueueId(), 1));
        cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
        cmar_event* event = Enqueue(queue);
        ASSERT_NE(nullptr, event);
        uint32_t* list = static_cast<uint32_t*>(cmar_queue_alloc(queue, 2 * sizeof(uint32_t)));
        ASSERT_NE(nullptr, list);
        list[0] = c.flag;
        list[1] = 0;
        event->job->slots[0] = list;
        ASSERT_EQ(0, cmar_queue_flush(queue));
        ASSERT_TRUE(WaitPublished(c.opcodes.size()));
        EXPECT_EQ(c.opcodes, PendingOpcodes());
        ASSERT_TRUE(KmdModelPauseQueue(QueueId(), 0));
        EXPECT_EQ(0, WaitBounded(event));
        const auto deadline = std::chrono::steady_clock::now() + cframe_test::kBound;
        while (FreeTokens() != free_tokens && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(free_tokens, FreeTokens());
        cmar_event_release(event);
        cmar_queue_release(queue);
    }
}

// A fault of the queue reports the device lost: the job on the GPU ends
// with the queue's error word and bit 31, its dependants fail, later work
// runs, and the dispatcher still stops.
TEST_F(GpuExecutor, InjectedFaultFailsTheJobAndItsDependants)
{
    ASSERT_TRUE(KmdModelPauseQueue(QueueId(), 1));
    // The job's chain: two headers in GPU memory, read back when it faults.
    cmem_heap heap;
    ASSERT_EQ(0, cmem_heap_init(&heap, context, 12, 0xf));
    cmem_handle memory = {};
    ASSERT_EQ(0, cmem_heap_alloc(&heap, &memory, 4096, 12));
    const uint64_t chain = memory.address;
    uint8_t* headers = reinterpret_cast<uint8_t*>(chain);
    memset(headers, 0, 128);
    headers[16] = 9 << 1;
    headers[18] = 1;
    const uint64_t next = chain + 64;
    memcpy(headers + 24, &next, sizeof(next));
    headers[64 + 16] = 2 << 1;
    headers[64 + 18] = 2;
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_event* running = Enqueue(queue);
    running->job->gpu.chain = chain;
    ASSERT_EQ(0, cmar_queue_flush(queue));
    ASSERT_TRUE(WaitPublished(1));
    testing::internal::CaptureStderr();
    cmar_queue* cpu = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_event* dependant = Submit(cpu, {{running, CMAR_WAIT_PROPAGATE}});
    ASSERT_EQ(0, cmar_queue_flush(cpu));
    ASSERT_TRUE(KmdModelSetQueueFault(QueueId(), 1));

    const int32_t status = WaitBounded(running);
    EXPECT_LT(status, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Faulting job chain: job 0x" + Hex(chain) + " type 9 index 1"));
    EXPECT_NE(std::string::npos, log.find("Faulting job chain: job 0x" + Hex(chain + 64) + " type 2 index 2"));
    EXPECT_NE(0u, static_cast<uint32_t>(status) & 0x80000000u) << std::hex << status;
    EXPECT_EQ(CMAR_EVENT_DEPENDENCY_FAILED, WaitBounded(dependant));
    EXPECT_FALSE(tests.WasHeld(dependant));
    // The loss failed all it held, and the device takes work again: work
    // submitted after it runs.
    ASSERT_TRUE(KmdModelPauseQueue(QueueId(), 0));
    cmar_event* late = Enqueue(queue);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    EXPECT_EQ(0, WaitBounded(late));
    for (cmar_event* event : {running, dependant, late}) {
        cmar_event_release(event);
    }
    cmar_queue_release(cpu);
    cmar_queue_release(queue);
    EXPECT_EQ(0, cmar_outstanding_jobs(context));
    cmem_handle_free(&memory);
    cmem_heap_term(&heap);
}

// A kick the kernel refuses once: the job is retried and runs once, its
// commands published once and its command-queue event given back once.
TEST_F(GpuExecutor, RefusedKickIsRetriedWithoutRunningTheJobTwice)
{
    const uint32_t tokens = FreeTokens();
    ASSERT_TRUE(KmdModelPauseQueue(QueueId(), 1));
    KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 1, EIO);
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_event* event = Enqueue(queue);
    ASSERT_NE(nullptr, event);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    // The retry comes from the server's timer; the published commands then
    // are those of one run.
    ASSERT_TRUE(WaitPublished(1));
    const auto end = std::chrono::steady_clock::now() + cframe_test::kBound;
    while (cmar_event_status(event) > CMAR_EVENT_RUNNING && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    EXPECT_EQ(1u, PendingOpcodes().size());
    ASSERT_TRUE(KmdModelPauseQueue(QueueId(), 0));
    EXPECT_EQ(0, WaitBounded(event));
    EXPECT_EQ(0, cmar_outstanding_jobs(context));
    cmar_event_release(event);
    cmar_queue_release(queue);
    const auto back = std::chrono::steady_clock::now() + cframe_test::kBound;
    while (FreeTokens() != tokens && std::chrono::steady_clock::now() < back) {
        std::this_thread::yield();
    }
    EXPECT_EQ(tokens, FreeTokens()) << "a token stayed with a retained event";
}

// Device loss reported by the kernel while several jobs are on the GPU:
// every one of them fails, so their waiters and the server's stop return.
TEST_F(GpuExecutor, DeviceLossFailsEveryOutstandingJob)
{
    ASSERT_TRUE(KmdModelPauseQueue(QueueId(), 1));
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    std::vector<cmar_event*> jobs;
    for (int i = 0; i < 3; ++i) {
        jobs.push_back(Enqueue(queue));
    }
    ASSERT_EQ(0, cmar_queue_flush(queue));
    ASSERT_TRUE(WaitPublished(3));
    EXPECT_EQ(3, cmar_outstanding_jobs(context));
    ASSERT_TRUE(KmdModelPostRecord(base_device_fd(context), Kmd::COMPLETION_KIND_DEVICE_ERROR,
                                   Kmd::COMPLETION_TOKEN_DEVICE));
    for (cmar_event* job : jobs) {
        EXPECT_EQ(CMAR_EVENT_DEVICE_LOST, WaitBounded(job)) << "none of them faulted: each reads lost";
        cmar_event_release(job);
    }
    EXPECT_EQ(0, cmar_outstanding_jobs(context));
    cmar_queue_release(queue);
    cmar_stop_server_thread(context);
}

// A job that finds the queues in recovery waits in the executor for a
// retry; the loss read meanwhile fails it, and its command-queue event,
// never queued and so never fired, goes with it.
TEST_F(GpuExecutor, AJobPendingAtTheLossGivesBackItsEvent)
{
    const uint32_t tokens = FreeTokens();
    // Set before the flush's message, so the server reads it after.
    context->cq.active = 1;
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_event* event = Enqueue(queue);
    ASSERT_NE(nullptr, event);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    const auto held = std::chrono::steady_clock::now() + cframe_test::kBound;
    while (cmar_outstanding_jobs(context) == 0 && std::chrono::steady_clock::now() < held) {
        std::this_thread::yield();
    }
    ASSERT_EQ(1, cmar_outstanding_jobs(context));
    ASSERT_TRUE(KmdModelPostRecord(base_device_fd(context), Kmd::COMPLETION_KIND_DEVICE_ERROR,
                                   Kmd::COMPLETION_TOKEN_DEVICE));
    EXPECT_EQ(CMAR_EVENT_DEVICE_LOST, WaitBounded(event));
    cmar_event_release(event);
    cmar_queue_release(queue);
    const auto back = std::chrono::steady_clock::now() + cframe_test::kBound;
    while (FreeTokens() != tokens && std::chrono::steady_clock::now() < back) {
        std::this_thread::yield();
    }
    EXPECT_EQ(tokens, FreeTokens()) << "the unrun job's event was kept";
}

// A fence request the kernel refuses fails the job (it used to stay
// neither queued nor completed).
TEST_F(GpuExecutor, RefusedFenceRequestFailsTheJob)
{
    const struct {
        uint8_t operation;
        uint32_t command;
    } cases[] = {{1, Kmd::CMD_FENCE_TRIGGER_CHAINED}, {2, Kmd::CMD_FENCE_WAIT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.operation));
        cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
        base_fence fence = {-1, 1, 0};
        cmar_fence_op* op = static_cast<cmar_fence_op*>(cmar_queue_alloc(queue, sizeof(cmar_fence_op)));
        ASSERT_NE(nullptr, op);
        op->fence = &fence;
        op->operation = c.operation;
        cmar_signal_set* signals = cmar_signal_set_create();
        ASSERT_EQ(0, cmar_signal_set_store(signals, 2, op));
        KmdModelFailCommand(c.command, 1, EIO);
        cmar_event* event = nullptr;
        ASSERT_EQ(0, cmar_job_submit(queue, cmar_gpu_executor(context), nullptr, nullptr, nullptr, signals, &event));
        cmar_signal_set_release(signals);
        EXPECT_EQ(1, cmar_job_is_fence_job(event->job));
        ASSERT_EQ(0, cmar_queue_flush(queue));
        EXPECT_LT(WaitBounded(event), 0);
        cmar_event_release(event);
        cmar_queue_release(queue);
    }
    EXPECT_EQ(0, cmar_outstanding_jobs(context));
}

// A wait job holds two command records, a GPU wait for the command-queue
// event and a signal of its own event, and waits for its wait event with
// flag 2; it ends once the GPU has passed the wait.  Without an executor it
// only orders.
TEST_F(GpuExecutor, WaitOnACommandQueueEventIsAGpuWaitThenASignal)
{
    const struct {
        const char* name;
        bool gpu;
        uint8_t priority;
        bool gate;
    } cases[] = {
        {"gpu, gated", true, 0, true},
        {"gpu, high priority", true, 1, false},
        {"no executor", false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
        cmar_event* first = Enqueue(queue);
        cq_event* first_cq = first->job->gpu.event;
        cmar_event* gate = c.gate ? cmar_event_create(context) : nullptr;
        queue->priority = c.priority;
        cmar_event* event = nullptr;
        ASSERT_EQ(0, cmar_enqueue_wait_cq_event(c.gpu ? cmar_gpu_executor(context) : nullptr, queue, first_cq, gate,
                                                &event));
        cmar_job* job = event->job;
        EXPECT_EQ(c.gpu ? 0 : 1, job->kind);
        ASSERT_EQ(c.gate ? 1 : 0, job->blocks != nullptr ? job->blocks->count : 0);
        if (c.gate) {
            EXPECT_EQ(gate, job->blocks->links[0].event);
            EXPECT_EQ(CMAR_WAIT_INTERNAL, job->blocks->links[0].flag);
        }
        if (c.gpu) {
            EXPECT_EQ(&job->gpu, job->payload);
            EXPECT_EQ(c.priority, job->gpu.high_priority);
            ASSERT_EQ(2u, job->gpu.command_count);
            const uint8_t* commands = reinterpret_cast<const uint8_t*>(job->gpu.commands);
            EXPECT_EQ(Kmd::GLES_CMD_OP_WAIT, Kmd::GlesCmdGet(commands, Kmd::GLES_CMD_OPCODE));
            EXPECT_EQ(Kmd::GLES_CMD_OP_SIGNAL, Kmd::GlesCmdGet(commands + Kmd::GLES_CMD_BYTES, Kmd::GLES_CMD_OPCODE));
        }
        ASSERT_EQ(0, cmar_queue_flush(queue));
        if (gate != nullptr) {
            ASSERT_EQ(0, cmar_event_set_status(gate, 0));
        }
        EXPECT_EQ(0, WaitBounded(first));
        EXPECT_EQ(0, WaitBounded(event));
        cmar_event_release(event);
        cmar_event_release(gate);
        cmar_event_release(first);
        cmar_queue_release(queue);
    }
    EXPECT_EQ(0, cmar_outstanding_jobs(context));
}

// The count of the server's inbox eventfd, as the kernel reports it.
uint64_t InboxCount(const cmar_context* d)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", d->fd_inbox);
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        return ~0ull;
    }
    uint64_t count = ~0ull;
    char line[128];
    while (fgets(line, sizeof(line), file) != nullptr) {
        if (strncmp(line, "eventfd-count:", 14) == 0) {
            count = strtoull(line + 14, nullptr, 16);
        }
    }
    fclose(file);
    return count;
}

// Batches flushed while the server has not yet taken its inbox share the
// first one's wake, and none is lost: every job reaches the device's
// command ring and completes.
TEST_F(GpuExecutor, BatchesPostedBeforeTheServerTakesItsInboxShareOneWake)
{
    constexpr size_t kJobs = 6;
    cmar_context* d = cmar_context_of(context);
    ASSERT_TRUE(KmdModelPauseQueue(QueueId(), 1));
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    std::vector<cmar_event*> events;
    // The server takes its inbox only under the processing mutex.
    pthread_mutex_lock(&d->processing_mutex);
    for (size_t i = 0; i < kJobs; ++i) {
        cmar_event* event = Enqueue(queue);
        if (event != nullptr) {
            events.push_back(event);
        }
        EXPECT_EQ(0, cmar_queue_flush(queue));
    }
    const uint64_t wakes = InboxCount(d);
    pthread_mutex_unlock(&d->processing_mutex);
    EXPECT_EQ(1u, wakes);
    ASSERT_EQ(kJobs, events.size());
    ASSERT_TRUE(WaitPublished(kJobs));
    EXPECT_EQ(std::vector<uint32_t>(kJobs, Kmd::GLES_CMD_OP_SIGNAL), PendingOpcodes());
    ASSERT_TRUE(KmdModelPauseQueue(QueueId(), 0));
    for (cmar_event* event : events) {
        EXPECT_EQ(0, WaitBounded(event));
        cmar_event_release(event);
    }
    // Taken, the inbox owes nothing: the next batch wakes the server again.
    cmar_event* later = Enqueue(queue);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    EXPECT_EQ(0, WaitBounded(later));
    cmar_event_release(later);
    cmar_queue_release(queue);
}

// With every command-queue token taken, a GPU job cannot get its event:
// the enqueue reports it instead of leaving a job that could never end.
TEST_F(GpuExecutor, JobWithoutCommandQueueEventIsRefused)
{
    std::vector<cq_event*> taken;
    while (cq_event* event = cq_event_create(context, 1)) {
        taken.push_back(event);
        if (taken.size() > CQ_TOKEN_COUNT) {
            break;
        }
    }
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_event* event = nullptr;
    EXPECT_EQ(GLES_STATUS_NO_MEMORY, cmar_queue_enqueue(queue, cmar_gpu_executor(context), 0, nullptr, nullptr, &event, 1));
    EXPECT_EQ(nullptr, event);
    for (cq_event* held : taken) {
        cq_event_release(held);
    }
    cmar_event* retried = Enqueue(queue);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    EXPECT_EQ(0, WaitBounded(retried));
    cmar_event_release(retried);
    cmar_queue_release(queue);
}

}  // namespace
