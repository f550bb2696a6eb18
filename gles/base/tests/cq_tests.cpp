/*
 * Drives the command queues against an emulated kernel driver and checks the exact bytes, log
 * entries and return codes that result. Work takes one path: a submission writes commands into a
 * queue's ring, a kick publishes them, KmdModelPump lets the modelled device run them, and
 * completion records come back through base_event_read. Tokens tie the two ends together, since a
 * signal carries the event's token, the record reports it, and completing or advancing that token
 * runs its callbacks. The tests share one context whose token table, semaphore slots and queues
 * start out unused, which is why exact token numbers and slot addresses can be expected. The later
 * suites reuse the same set-up for descriptor records and for walking job chains in GPU memory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "gles/base/cctx_context.h"
#include "gles/base/cq.h"
#include "gles/base/tests/kmd_fixture.h"
#include "umd/utils/testsupport/workers.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Copies the bytes out instead of casting the pointer, so a field may be read at an offset that is
// not aligned for T and without breaking the aliasing rules.
template <typename T>
T At(const uint8_t* base, size_t offset)
{
    T value;
    memcpy(&value, base + offset, sizeof(T));
    return value;
}

// The acquire load matters because the modelled device writes semaphore words from other threads:
// once the value is seen, what was written before it is visible too.
uint64_t Word(uint64_t address)
{
    return __atomic_load_n(reinterpret_cast<uint64_t*>(address), __ATOMIC_ACQUIRE);
}

// Holds one reference on the queue context for the length of a test. Set-up goes from the emulated
// kernel to the base module, the memory module and then the queues; tear-down runs in the opposite
// order, because the queues' pages and slots come from the layers below.
class CommandQueues : public zentgl_test::EmulatedContext {
protected:
    void SetUp() override
    {
        EmulatedContext::SetUp();
        ASSERT_EQ(1, base_module_init(context));
        ASSERT_NE(0, cmem_module_init(context));
        cmem_pool_thread_stop(&context->memory.manager);
        cq = cq_context_acquire(context);
        ASSERT_NE(nullptr, cq);
    }
    void TearDown() override
    {
        // The pointer is null when set-up stopped early or when a test has already given back the
        // last reference itself.
        if (cq != nullptr) {
            cq_context_release(cq);
        }
        cmem_module_term(context);
        base_module_term(context);
        EmulatedContext::TearDown();
    }
    // Reads every pending completion record of the device.
    std::vector<std::pair<uint32_t, uint32_t>> Records()
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        // Room for 16 records of three words each. The first two words, the record's kind and its
        // token, are kept and the third is dropped.
        uint32_t buffer[3 * 16];
        size_t n;
        // Reading repeats until a call returns nothing, so more than 16 pending records are still
        // collected. The records are consumed by this: a later call returns just what arrived
        // since.
        while ((n = base_event_read(context, buffer, 16)) != 0) {
            for (size_t i = 0; i < n; ++i) {
                out.emplace_back(buffer[3 * i], buffer[3 * i + 1]);
            }
        }
        return out;
    }
    cq_context* cq = nullptr;
};

// Checks the state straight after set-up, then the reference counting that ends it.
TEST_F(CommandQueues, ContextCreatesTwoKernelQueuesWithTheirPagesAndTheSemaphoreArea)
{
    EXPECT_EQ(1, cq->state);
    EXPECT_EQ(2u, kmdLog.Count(Kmd::CMD_QUEUE_CREATE));
    uint32_t record[8];
    // The log is asked for the last creation only, so the record describes queue 1, made after
    // queue 0.
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_QUEUE_CREATE, record, sizeof(record)));
    EXPECT_EQ(1u, record[0]);  // kind of the last queue
    EXPECT_EQ(0u, record[1]);
    EXPECT_EQ(9u, record[2]);
    EXPECT_EQ(0x20000u, record[3]);
    uint32_t size = 0;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_SEM_AREA_CREATE, &size, sizeof(size)));
    EXPECT_EQ(0x40000u, size);

    for (uint32_t kind = 0; kind < 2; ++kind) {
        cq_queue* queue = cq->queues[kind];
        ASSERT_NE(nullptr, queue);
        const uint8_t* page = queue->control;
        EXPECT_EQ(queue->small_handle.address, At<uint64_t>(page, 0));
        EXPECT_EQ(0u, queue->small_handle.address % 16);
        EXPECT_EQ(reinterpret_cast<uint64_t>(queue->ring), At<uint64_t>(page, 8));
        EXPECT_EQ(4096u, At<uint32_t>(page, 16));
        EXPECT_EQ(0u, At<uint32_t>(page, 20));
        EXPECT_EQ(0u, At<uint32_t>(page, 24));
        EXPECT_EQ(kind, At<uint32_t>(page, 28));
        // Sizes in 32-bit words of five regions packed back to back. Each has a 16-byte entry from
        // byte 64 of the page, with its address first and its word count 8 bytes later. The sum is
        // 142736 words, or 570944 bytes, which is where the running address must end up.
        const uint32_t words[5] = {131152, 8272, 1104, 1104, 1104};
        uint64_t region = queue->large_handle.address;
        EXPECT_EQ(0u, region % 64);
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(region, At<uint64_t>(page, 64 + 16 * i)) << i;
            EXPECT_EQ(words[i], At<uint32_t>(page, 72 + 16 * i)) << i;
            region += words[i] * 4ull;
        }
        EXPECT_EQ(queue->large_handle.address + 570944, region);
        EXPECT_EQ(0u, At<uint32_t>(queue->status, 0));
        EXPECT_EQ(queue, cq_queue_select(context, kind));
    }
    // Kinds 0 and 1 are the valid ones, so 2 is the first value past the end.
    EXPECT_EQ(nullptr, cq_queue_select(context, 2));
    EXPECT_EQ(0, cq_queues_lost(cq));
    // Every slot of the area is free and marked so.
    uint64_t base = reinterpret_cast<uint64_t>(cq->sem.cpu);
    EXPECT_EQ(CQ_SEM_FREE_PATTERN, Word(base));
    // The free stack starts with 8192 slots of 8 bytes, so its highest slot begins at byte 65528,
    // well inside the 0x40000 bytes of the area.
    EXPECT_EQ(CQ_SEM_FREE_PATTERN, Word(base + 8191 * 8));
    EXPECT_EQ(8192u, cq->sem.free.count);

    // A second acquire returns the same object and counts a reference. The first release therefore
    // destroys nothing, and the one that brings the count to zero destroys both queues and the
    // semaphore area.
    EXPECT_EQ(cq, cq_context_acquire(context));
    EXPECT_EQ(2, cq->refs);
    cq_context_release(cq);
    EXPECT_EQ(0u, kmdLog.Count(Kmd::CMD_QUEUE_DESTROY));
    cq_context_release(cq);
    EXPECT_EQ(0, cq->state);
    EXPECT_EQ(2u, kmdLog.Count(Kmd::CMD_QUEUE_DESTROY));
    EXPECT_EQ(1u, kmdLog.Count(Kmd::CMD_SEM_AREA_DESTROY));
    cq_context_release(cq);  // no longer initialised: ignored
    // Keeps TearDown from releasing the context once more.
    cq = nullptr;
}

// The flags given at creation decide what an event owns. Each event made here takes a semaphore
// slot, while a token is taken for flags 0 and 1 but not for 2.
TEST_F(CommandQueues, EventsTakeTokensLastInFirstOutAndSemaphoreValues)
{
    EXPECT_EQ(nullptr, cq_event_create(nullptr, 1));
    EXPECT_EQ(nullptr, cq_event_create(context, 0x28));
    EXPECT_EQ(nullptr, cq_event_create(context, 0x48));
    cq_event* first = cq_event_create(context, 0);
    ASSERT_NE(nullptr, first);
    // Flags of 0 are stored as 15, so a caller that asks for nothing special still gets an event
    // with a token.
    EXPECT_EQ(15, first->flags);
    EXPECT_EQ(4095u, first->token);
    EXPECT_EQ(0x3230303730383134ull, first->value);
    EXPECT_EQ(1u, first->serial);
    EXPECT_EQ(-1, first->fd);
    EXPECT_EQ(0u, Word(first->slot));
    // The highest slot address is handed out first.
    EXPECT_EQ(reinterpret_cast<uint64_t>(cq->sem.cpu) + 8191 * 8, first->slot);

    cq_event* untokened = cq_event_create(context, 2);
    ASSERT_NE(nullptr, untokened);
    // Token 0 means that the event has none. Real tokens run from 1 to 4095, which is why the
    // token table refuses index 0 as well.
    EXPECT_EQ(0u, untokened->token);
    // The two failures differ: 3 for a valid event that has no token to hang the callback on, 5
    // for a null event.
    EXPECT_EQ(3, cq_event_add_callback(untokened, [](void*) {}, nullptr));
    EXPECT_EQ(5, cq_event_add_callback(nullptr, [](void*) {}, nullptr));

    cq_event* second = cq_event_create(context, 1);
    ASSERT_NE(nullptr, second);
    // The event without a token used up a slot but no token, so the next number after 4095 is
    // 4094.
    EXPECT_EQ(4094u, second->token);
    // Saved now because the event may not be touched after its release, while its slot's memory
    // stays mapped and can still be read.
    uint64_t slot = second->slot;
    cq_event_release(second);
    EXPECT_EQ(CQ_SEM_FREE_PATTERN, Word(slot));
    cq_event* third = cq_event_create(context, 1);
    ASSERT_NE(nullptr, third);
    EXPECT_EQ(4094u, third->token);  // the released token is reused first
    EXPECT_EQ(slot, third->slot);
    cq_event_release(third);
    cq_event_release(untokened);
    cq_event_release(first);
}

// Pins the layout of signal and wait commands byte by byte, then the pair of commands that
// cq_queue_submit_signal places on the ring.
TEST_F(CommandQueues, CommandBytes)
{
    cq_event* event = cq_event_create(context, 1);
    ASSERT_NE(nullptr, event);
    cq_command command;
    ASSERT_EQ(0, cq_cmd_signal_event(&command, 5, event));
    EXPECT_EQ(2, command.bytes[0]);
    EXPECT_EQ(0x806, At<uint16_t>(command.bytes, 4));
    EXPECT_EQ(8, command.bytes[5]);
    EXPECT_EQ(1, At<uint16_t>(command.bytes, 6));
    EXPECT_EQ(static_cast<uint32_t>(event->slot), At<uint32_t>(command.bytes, 8));
    // The slot address is split into its low 32 bits at byte 8 and the next 16 bits at byte 12, so
    // a command can carry a 48-bit address and no more.
    EXPECT_EQ(static_cast<uint16_t>(event->slot >> 32), At<uint16_t>(command.bytes, 12));
    // The token sits above two low bits: 4095 * 4 + 1 is 16381. The signal submitted further down,
    // which the kernel knows of, has both low bits set and gives 16383.
    EXPECT_EQ(4095 * 4 + 1, At<uint16_t>(command.bytes, 14));
    EXPECT_EQ(event->value, At<uint64_t>(command.bytes, 16));
    EXPECT_EQ(0u, At<uint64_t>(command.bytes, 24));
    ASSERT_EQ(0, cq_cmd_signal_event(&command, 2, event));
    EXPECT_EQ(0x58, command.bytes[5]);
    // For a signal the pipe number 5 is accepted and 6 is refused with 3, whereas the wait below
    // accepts 7.
    EXPECT_EQ(3, cq_cmd_signal_event(&command, 6, event));
    EXPECT_EQ(5, cq_cmd_signal_event(nullptr, 0, event));
    EXPECT_EQ(5, cq_cmd_signal_event(&command, 0, nullptr));

    ASSERT_EQ(0, cq_cmd_wait_event(&command, 7, event));
    // The pipe takes the top three bits of the half-word, so pipe 7 gives 0xE000 and the whole
    // field is 0xF802.
    EXPECT_EQ(2 | 0x800 | 0x1000 | 7 << 13, At<uint16_t>(command.bytes, 4));
    EXPECT_EQ(0, At<uint16_t>(command.bytes, 6));
    // A wait carries no token: it compares the word at the slot with the value, and nothing has to
    // be reported when it passes.
    EXPECT_EQ(0, At<uint16_t>(command.bytes, 14));
    EXPECT_EQ(event->value, At<uint64_t>(command.bytes, 16));
    EXPECT_EQ(5, cq_cmd_wait_event(&command, 0, nullptr));

    // A signal the kernel knows of: hold token first, then barrier + signal.
    cq_queue* queue = cq->queues[0];
    ASSERT_EQ(0, cq_queue_submit_signal(queue, event, 7));
    uint32_t hold[2];
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_TOKEN_PROTECT, hold, sizeof(hold)));
    EXPECT_EQ(4095u, hold[0]);
    EXPECT_EQ(7u, hold[1]);
    // One call used two ring slots of 32 bytes, the barrier at offset 0 and the signal at offset
    // 32.
    EXPECT_EQ(2u, queue->write_index);
    const uint8_t* barrier = queue->ring;
    EXPECT_EQ(2, barrier[0]);
    EXPECT_EQ(0x804, At<uint16_t>(barrier, 4));
    EXPECT_EQ(59, At<uint16_t>(barrier, 6));
    const uint8_t* signal = queue->ring + 32;
    EXPECT_EQ(4095 * 4 + 3, At<uint16_t>(signal, 14));
    EXPECT_EQ(0x806, At<uint16_t>(signal, 4));
    EXPECT_EQ(1, cq->slots[4095].used);
    EXPECT_EQ(event->slot, cq->slots[4095].target);

    // Makes the next hold request fail. As the hold comes before any write to the ring, the
    // refused call leaves the write index at 2 and no half-written pair behind.
    KmdModelFailCommand(Kmd::CMD_TOKEN_PROTECT, 1, EINVAL);
    EXPECT_EQ(3, cq_queue_submit_signal(queue, event, 7));
    EXPECT_EQ(2u, queue->write_index);
    EXPECT_EQ(5, cq_queue_submit(queue, nullptr, 1));
    EXPECT_EQ(5, cq_queue_submit(queue, &command, 0));
    // The signal was never kicked, so nothing will complete the token. Its completion entry still
    // names the event's slot and is cleared before the event gives that slot back.
    cq_token_clear(cq, 4095);
    cq_event_release(event);
}

TEST_F(CommandQueues, CommandsReachTheRingAndTokensCompleteInOrder)
{
    cq_queue* queue = cq->queues[0];
    cq_event* a = cq_event_create(context, 1);
    cq_event* b = cq_event_create(context, 1);
    ASSERT_TRUE(a && b);
    // Static because the callbacks are lambdas without captures, as a plain function pointer
    // requires. The clear below makes the test start empty when it is repeated in one process.
    static std::vector<uint32_t> fired;
    fired.clear();
    ASSERT_EQ(0, cq_event_add_callback(a, [](void* u) { fired.push_back(static_cast<cq_event*>(u)->token); }, a));
    ASSERT_EQ(0, cq_event_add_callback(b, [](void* u) { fired.push_back(static_cast<cq_event*>(u)->token); }, b));
    // Signal a (token 4095), wait for a, signal b (token 4094), in that order.
    cq_command commands[3];
    cq_cmd_signal_event(&commands[0], 0, a);
    cq_cmd_wait_event(&commands[1], 0, a);
    cq_cmd_signal_event(&commands[2], 1, b);
    // Submitting only fills the ring. The consumer sees the commands once the kick publishes the
    // write index, which the next two checks rely on.
    ASSERT_EQ(0, cq_queue_submit(queue, commands, 3));
    // Nothing is published before the kick.
    EXPECT_EQ(0u, KmdModelQueueConsumed(queue->queue_id));
    EXPECT_EQ(0u, Word(a->slot));
    ASSERT_EQ(0, cq_queue_kick(queue));
    KmdModelPump();
    EXPECT_EQ(3u, KmdModelQueueConsumed(queue->queue_id));
    EXPECT_EQ(3u, At<uint32_t>(queue->control, 24));
    EXPECT_EQ(a->value, Word(a->slot));
    EXPECT_EQ(b->value, Word(b->slot));
    auto records = Records();
    ASSERT_EQ(2u, records.size());
    // Records arrive in ring order. Event a, with token 4095, is first, since b's signal stands
    // behind the wait for a.
    EXPECT_EQ(std::make_pair(1u, 4095u), records[0]);
    EXPECT_EQ(std::make_pair(1u, 4094u), records[1]);

    // The completion slots fire lowest index first, one per advance.
    EXPECT_TRUE(cq->slots[4094].used && cq->slots[4095].used);
    EXPECT_EQ(0u, cq->current);
    cq_token_advance(cq);
    // Advancing picks by index and not by time of completion: a was signalled first, yet b's lower
    // token 4094 fires first.
    EXPECT_EQ(4094u, cq->current);
    EXPECT_EQ((std::vector<uint32_t>{4094}), fired);
    cq_token_advance(cq);
    EXPECT_EQ(4095u, cq->current);
    EXPECT_EQ((std::vector<uint32_t>{4094, 4095}), fired);
    EXPECT_EQ(0u, kmdLog.Count(Kmd::CMD_QUEUE_RECOVER));
    // Nothing left: both queues start over.
    cq_token_advance(cq);
    // The third advance retires 4095 and finds no used entry. The current token returns to 0, each
    // of the two queues gets one recover request, and the ring indices go back to zero.
    EXPECT_EQ(0u, cq->current);
    EXPECT_EQ(2u, kmdLog.Count(Kmd::CMD_QUEUE_RECOVER));
    EXPECT_EQ(0u, queue->write_index);
    EXPECT_EQ(0u, At<uint32_t>(queue->control, 20));
    EXPECT_EQ(0u, At<uint32_t>(queue->control, 24));
    cq_event_release(a);
    cq_event_release(b);
}

// Fills completion entries directly, without any submission, to show what advancing, releasing and
// resetting do to them.
TEST_F(CommandQueues, AdvanceFiresTheNextUsedSlotAndWritesItsValue)
{
    uint64_t target7 = 0;
    uint64_t target9 = 0;
    cq_token_set(cq, 7, reinterpret_cast<uint64_t>(&target7), 0x77, 0);
    cq_token_set(cq, 9, reinterpret_cast<uint64_t>(&target9), 0x99, 0);
    // Makes 7 the current token by hand. Advancing then clears 7 without writing its target, moves
    // on to 9, and writes 0x99 to the target of 9.
    cq->current = 7;
    EXPECT_EQ(0, cq_token_advance(cq));
    EXPECT_EQ(0, cq->slots[7].used);
    EXPECT_EQ(9u, cq->current);
    EXPECT_EQ(0x99u, target9);
    EXPECT_EQ(0u, target7);
    // Releasing a token that is not current only clears it.
    cq_token_set(cq, 12, 0, 1, 0);
    EXPECT_EQ(0, cq_token_release(cq, 12));
    EXPECT_EQ(0, cq->slots[12].used);
    EXPECT_EQ(9u, cq->current);
    EXPECT_EQ(0, cq_token_is_current(cq, 9));  // the active flag is never set
    cq_token_clear(cq, 9);

    // A reset fires the lowest used slot, or restarts the queues.
    uint64_t target3 = 0;
    cq_token_set(cq, 3, reinterpret_cast<uint64_t>(&target3), 0x33, 0);
    // The reset picks 3, the one used entry left, and writes its value. It also puts the queues in
    // a reset state in which submissions are refused with 5, until an advance finds nothing more
    // to fire and recovers them.
    cq_context_reset(context, 1);
    EXPECT_EQ(3u, cq->current);
    EXPECT_EQ(0x33u, target3);
    EXPECT_EQ(1u, cq->queues[0]->reset_state);
    cq_command barrier;
    cq_cmd_barrier(&barrier);
    EXPECT_EQ(5, cq_queue_submit(cq->queues[0], &barrier, 1));
    cq_token_advance(cq);  // nothing more used: queues recover
    EXPECT_EQ(0u, cq->queues[0]->reset_state);
    EXPECT_EQ(0, cq_queue_submit(cq->queues[0], &barrier, 1));
}

// Checks the token table and the semaphore slot stack on their own, mostly at the ends of their
// ranges.
TEST_F(CommandQueues, TokenTableCallbacksAndErrors)
{
    cq_token_table* table = &cq->tokens;
    EXPECT_EQ(5, cq_token_table_run(table, 0));
    // 4096 is one past the highest token, as 0 in the line above is one below the lowest.
    EXPECT_EQ(5, cq_token_table_run(table, 4096));
    EXPECT_EQ(5, cq_token_add_callback(table, 0, [](void*) {}, nullptr, context));
    EXPECT_EQ(5, cq_token_add_callback(table, 5, nullptr, nullptr, context));
    int32_t token = cq_token_alloc(table);
    ASSERT_EQ(4095, token);
    static std::vector<int> order;
    order.clear();
    ASSERT_EQ(0, cq_token_add_callback(table, token, [](void*) { order.push_back(1); }, nullptr, context));
    ASSERT_EQ(0, cq_token_add_callback(table, token, [](void*) { order.push_back(2); }, nullptr, context));
    EXPECT_EQ(0, cq_token_table_run(table, token));
    EXPECT_EQ((std::vector<int>{2, 1}), order);  // newest first
    // Running a token leaves its callbacks registered. The second run calls both again, which
    // brings the list to four entries.
    EXPECT_EQ(0, cq_token_table_run(table, token));
    EXPECT_EQ(4u, order.size());
    cq_token_put(table, token);  // last reference: nodes freed, index back
    EXPECT_EQ(nullptr, table->slots[token].callbacks.first);
    // A returned token goes on top of the free stack, so the next allocation gets the same number.
    EXPECT_EQ(token, cq_token_alloc(table));
    cq_token_put(table, token);

    cq_sem_area* area = &cq->sem;
    uint64_t base = reinterpret_cast<uint64_t>(area->cpu);
    uint64_t address = 0;
    uint64_t value = 0;
    // The last 8 bytes of the area are a slot that may be returned.
    ASSERT_EQ(0, cq_sem_slot_alloc(area, &address, &value));
    EXPECT_EQ(0u, Word(address));
    // Three addresses that cannot be slots: the first byte past the area, one that is not a
    // multiple of 8, and one just before the start.
    EXPECT_EQ(3, cq_sem_slot_free(area, base + 0x40000));
    EXPECT_EQ(3, cq_sem_slot_free(area, base + 4));
    EXPECT_EQ(3, cq_sem_slot_free(area, base - 8));
    EXPECT_EQ(5, cq_sem_slot_free(nullptr, base));
    EXPECT_EQ(0, cq_sem_slot_free(area, base + 0x40000 - 8));
    EXPECT_EQ(CQ_SEM_FREE_PATTERN, Word(base + 0x40000 - 8));
    // The earlier return filled the only gap, so even a properly allocated address is refused now.
    EXPECT_EQ(3, cq_sem_slot_free(area, address));  // the stack is full again
}

TEST_F(CommandQueues, FullRingWaitsForTheConsumerAndGivesUpWhenTheQueueIsLost)
{
    cq_queue* queue = cq->queues[1];
    // Created without a token, so signalling the gate needs no completion handling and leaves the
    // token table alone.
    cq_event* gate = cq_event_create(context, 2);
    ASSERT_NE(nullptr, gate);
    cq_command wait;
    cq_cmd_wait_event(&wait, 0, gate);
    ASSERT_EQ(0, cq_queue_submit(queue, &wait, 1));
    ASSERT_EQ(0, cq_queue_kick(queue));
    KmdModelPump();
    EXPECT_EQ(0u, At<uint32_t>(queue->control, 24));  // stalled on the wait

    // The ring has 4096 slots but holds at most 4095 commands, because equal indices mean empty.
    // With the stalled wait in slot 0, 4094 barriers fit and the 4095th has to wait.
    std::vector<cq_command> barriers(4095);
    for (auto& b : barriers) {
        cq_cmd_barrier(&b);
    }
    // A submitter that finds the ring full publishes what it wrote and then
    // waits: with the consumer stalled on the wait, a ring published full
    // (write index one behind the read index) proves the submission is
    // inside that wait, with its last command still to place.
    auto publishedFull = [&] {
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(queue->control + CQ_CTRL_WRITE_INDEX),
                               __ATOMIC_ACQUIRE) == CQ_RING_SLOTS - 1;
    };
    std::atomic<int> result{-1};
    std::thread submitter([&] { result = cq_queue_submit(queue, barriers.data(), 4095); });
    EXPECT_TRUE(TestSupport::WaitUntil(publishedFull));
    EXPECT_EQ(-1, result.load());  // the last command finds the ring full
    // Opening the gate lets the consumer run the wait and the barriers behind it, which frees the
    // slot the last barrier needs.
    KmdModelSignal(gate->slot, gate->value, 0);
    KmdModelPump();
    submitter.join();
    EXPECT_EQ(0, result.load());
    ASSERT_EQ(0, cq_queue_kick(queue));
    KmdModelPump();
    // The wait and 4095 barriers make exactly one lap, so the write index is back at 0 and the
    // same check for a full ring works in the second round.
    EXPECT_EQ(4096u, KmdModelQueueConsumed(queue->queue_id));

    // Again full behind a wait that never comes; then the queue is lost.
    __atomic_store_n(reinterpret_cast<uint64_t*>(gate->slot), 0, __ATOMIC_RELEASE);
    ASSERT_EQ(0, cq_queue_submit(queue, &wait, 1));
    ASSERT_EQ(0, cq_queue_kick(queue));
    result = -1;
    std::thread blocked([&] { result = cq_queue_submit(queue, barriers.data(), 4095); });
    EXPECT_TRUE(TestSupport::WaitUntil(publishedFull));
    EXPECT_EQ(-1, result.load());
    // The comparison is turned round: the assertion holds when the fault call returns something
    // other than zero.
    ASSERT_EQ(0, KmdModelSetQueueFault(queue->queue_id, 1) == 0 ? 1 : 0);
    blocked.join();
    // The blocked thread returns with 5 instead of waiting on. The loss then stays with the queue,
    // and new submissions fail the same way until cq_queue_reset_one clears it.
    EXPECT_EQ(5, result.load());
    EXPECT_EQ(1, cq_queues_lost(cq));
    EXPECT_EQ(1, cq_queue_is_lost(queue));
    cq_command barrier;
    cq_cmd_barrier(&barrier);
    EXPECT_EQ(5, cq_queue_submit(queue, &barrier, 1));
    EXPECT_EQ(0, cq_queue_reset_one(queue));
    EXPECT_EQ(0, cq_queues_lost(cq));
    EXPECT_EQ(0, cq_queue_submit(queue, &barrier, 1));
    // The result is not used: the call only empties the device's list of pending records.
    Records();
    cq_event_release(gate);
}

TEST_F(CommandQueues, BatchLongerThanTheRingDrainsInsteadOfWaitingForever)
{
    // Nothing of the batch is published when the ring fills, and a kick
    // would need the queue's mutex: the submission publishes on its own.
    cq_queue* queue = cq->queues[0];
    std::vector<cq_command> barriers(5000);
    for (auto& b : barriers) {
        cq_cmd_barrier(&b);
    }
    EXPECT_EQ(0, cq_queue_submit(queue, barriers.data(), 5000));
    ASSERT_EQ(0, cq_queue_kick(queue));
    KmdModelPump();
    EXPECT_EQ(5000u, KmdModelQueueConsumed(queue->queue_id));
    // The consumed count is a running total, while the read index wraps with the ring: 5000
    // commands leave it at 904.
    EXPECT_EQ(5000u % 4096u, At<uint32_t>(queue->control, 24));
}

TEST_F(CommandQueues, DrainWaitsUntilTheCompletionOfItsSignalIsDelivered)
{
    // Stands in for job dispatch: reads the kernel's completion records and
    // completes their tokens.
    std::atomic<bool> stop{false};
    std::vector<uint32_t> completed;
    // The drain blocks the test's own thread, so the completion it waits for has to be delivered
    // from another one.
    std::thread reader([&] {
        uint32_t buffer[3 * 8];
        while (!stop) {
            size_t n = base_event_read(context, buffer, 8);
            for (size_t i = 0; i < n; ++i) {
                completed.push_back(buffer[3 * i + 1]);
                cq_token_complete(context, buffer[3 * i + 1]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(0, cq_queue_drain(cq->queues[1]));
    stop = true;
    // The list of completed tokens is an ordinary vector, so it may be read only after the join.
    reader.join();
    EXPECT_EQ((std::vector<uint32_t>{4095}), completed);
    uint32_t top = 0;
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_TOP_NOTIFY, &top, sizeof(top)));
    EXPECT_EQ(4095u, top);
    EXPECT_EQ(4095u, cq->tokens.free.count);  // the drain's event is gone
    EXPECT_EQ(0, cq->slots[4095].used);

    // Timed waits on an event nobody signals, then signalled by hand.
    cq_event* event = cq_event_create(context, 2);
    ASSERT_NE(nullptr, event);
    // A timeout of 0 is refused with 5, whereas a wait that runs out returns 3.
    EXPECT_EQ(5, cq_event_timed_wait(event, 0));
    EXPECT_EQ(3, cq_event_timed_wait(event, 1000000));
    cq_event_signal(event);
    EXPECT_EQ(0, cq_event_timed_wait(event, 1000000));
    EXPECT_EQ(event->value, Word(event->slot));
    cq_event_release(event);
}

// Polls with a zero timeout and so samples the descriptor once. The model must be pumped before a
// signal can be expected here.
bool Readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// The event-descriptor record: {slot address, value, token, descriptor}.
void ExpectEventRecord(const KmdCommandLog& kmdLog, uint32_t request, const cq_event* event, int32_t fd)
{
    uint8_t record[24];
    // A failed assertion here leaves this helper only, and the calling test goes on.
    ASSERT_TRUE(kmdLog.LastRecord(request, record, sizeof(record)));
    EXPECT_EQ(event->slot, At<uint64_t>(record, 0));
    EXPECT_EQ(event->value, At<uint64_t>(record, 8));
    EXPECT_EQ(event->token, At<uint32_t>(record, 16));
    EXPECT_EQ(fd, At<int32_t>(record, 20));
}

// Exporting turns an event into a new descriptor that the caller owns and must close.
TEST_F(CommandQueues, ExportedDescriptorSignalsWhenTheQueueSignalsTheEvent)
{
    const uint32_t export_request = Kmd::CMD_GLES_EVENT_EXPORT;
    cq_event* event = cq_event_create(context, 1);
    ASSERT_NE(nullptr, event);
    int fd = -1;
    ASSERT_EQ(0, cq_event_fd_export(event, &fd));
    ASSERT_GE(fd, 0);
    // The request carries -1 as its descriptor: an export brings none along and gets one back from
    // the kernel.
    ExpectEventRecord(kmdLog, export_request, event, -1);
    EXPECT_EQ(1, cq->slots[event->token].used);
    EXPECT_EQ(event->slot, cq->slots[event->token].target);
    EXPECT_EQ(event->value, cq->slots[event->token].value);
    EXPECT_EQ(1u, cq->slots[event->token].kind);
    EXPECT_EQ(-1, event->fd) << "an exported descriptor belongs to the caller";
    EXPECT_FALSE(Readable(fd));

    // The export alone signals nothing. The descriptor becomes readable when the queue's signal of
    // the same event has run.
    ASSERT_EQ(0, cq_queue_signal_event(cq->queues[0], CQ_PIPE_NONE, event));
    ASSERT_EQ(0, cq_queue_kick(cq->queues[0]));
    KmdModelPump();
    EXPECT_TRUE(Readable(fd)) << "the GPU's signal reaches the sync file";
    EXPECT_EQ(event->value, Word(event->slot));
    auto records = Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(event->token, records[0].second);
    close(fd);

    cq_event* no_token = cq_event_create(context, 2);
    ASSERT_NE(nullptr, no_token);
    EXPECT_EQ(5, cq_event_fd_export(no_token, &fd));
    EXPECT_EQ(5, cq_event_fd_export(event, nullptr));
    KmdModelFailCommand(export_request, 1, ENOMEM);
    // The successful export above marked this entry as used. Clearing it first lets the check
    // below show that the refused export did not mark it again.
    cq_token_clear(cq, event->token);
    EXPECT_EQ(3, cq_event_fd_export(event, &fd));
    EXPECT_EQ(0, cq->slots[event->token].used) << "a refused export records nothing";
    cq_event_release(no_token);
    cq_event_release(event);
}

// Attaching works the other way round: an existing descriptor drives the event, and the event
// takes it over and closes it on release.
TEST_F(CommandQueues, AttachedDescriptorCompletesTheEventAndIsDetachedWithIt)
{
    const uint32_t attach_request = Kmd::CMD_GLES_EVENT_ATTACH;
    const uint32_t detach_request = Kmd::CMD_GLES_EVENT_DETACH;
    cq_event* event = cq_event_create(context, 1);
    ASSERT_NE(nullptr, event);
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    ASSERT_EQ(0, cq_event_fd_attach(event, fds[0]));
    ExpectEventRecord(kmdLog, attach_request, event, fds[0]);
    EXPECT_EQ(fds[0], event->fd);
    EXPECT_EQ(2u, cq->slots[event->token].kind);
    EXPECT_EQ(1u, KmdModelEventAttachments());
    int other[2];
    ASSERT_EQ(0, pipe2(other, O_CLOEXEC));
    EXPECT_EQ(3, cq_event_fd_attach(event, other[0])) << "the kernel binds one descriptor per token";
    EXPECT_EQ(fds[0], event->fd);
    // A refused attach does not take the descriptor over, so the test still has to close both ends
    // of this pipe.
    close(other[0]);
    close(other[1]);
    EXPECT_EQ(5, cq_event_fd_attach(event, -1));

    // The sync file signals: the kernel sets the word and reports the token,
    // and job dispatch completes it.
    KmdModelPump();
    EXPECT_NE(event->value, Word(event->slot));
    // One byte makes the read end readable, which stands for the sync file signalling. The pump
    // before it shows that nothing completes earlier.
    ASSERT_EQ(1, write(fds[1], "s", 1));
    KmdModelPump();
    EXPECT_EQ(event->value, Word(event->slot));
    auto records = Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(event->token, records[0].second);
    cq_token_complete(context, records[0].second);
    EXPECT_EQ(0, cq_event_timed_wait(event, 1000000000ull));

    // The release frees the event, yet the detach record has to be compared with its slot, value
    // and token, so a copy is taken first.
    cq_event snapshot = *event;
    struct stat owned {};
    ASSERT_EQ(0, fstat(fds[0], &owned));
    cq_event_release(event);
    ExpectEventRecord(kmdLog, detach_request, &snapshot, fds[0]);
    EXPECT_EQ(0u, KmdModelEventAttachments());
    // Another thread of the process may open a descriptor that takes the
    // freed number at once: closed means the number names that pipe no more.
    struct stat now {};
    EXPECT_TRUE(fstat(fds[0], &now) != 0 || now.st_ino != owned.st_ino || now.st_dev != owned.st_dev)
        << "the event closed the descriptor it owned";
    close(fds[1]);
}

// With the table empty, creating one more event gives up after at least a second, and it must hand
// back the slot it had already taken.
TEST_F(CommandQueues, TokenTimeoutWhenEveryTokenIsHeld)
{
    std::vector<cq_event*> events;
    for (uint32_t i = 0; i < 4095; ++i) {
        cq_event* event = cq_event_create(context, 1);
        ASSERT_NE(nullptr, event) << i;
        events.push_back(event);
    }
    CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, cq_event_create(context, 1));
    auto waited = std::chrono::steady_clock::now() - start;
    std::string err = GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("token timeout!")) << err;
    EXPECT_NE(std::string::npos, err.find("CQ")) << err;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    // The slot the failed event took went back.
    EXPECT_EQ(8192u - 4095u, cq->sem.free.count);
    // 8192 slots less the 4095 held ones leave 4097. A slot kept by the failed creation would show
    // up here as 4096.
    for (cq_event* event : events) {
        cq_event_release(event);
    }
    EXPECT_EQ(4095u, cq->tokens.free.count);
}

// Every token held, one of them by a signal on the ring: the work in
// flight will give tokens back, so a token-taking create waits past the
// fixed patience of the idle case.  How the wait ends is the case's: a
// token freed (the create succeeds) or the device lost (it fails).  The
// thread that delivers completions cannot wait on them: it keeps the
// patience.
TEST_F(CommandQueues, TokenWaitLastsWhileWorkIsInFlightAndEndsWithATokenOrTheDevice)
{
    // The cases share one context, so each has to end with every token returned, the queue usable
    // and no records pending.
    enum Case { FREED, LOST, DELIVERER };
    for (const Case kind : {FREED, LOST, DELIVERER}) {
        SCOPED_TRACE(kind == FREED ? "token freed" : kind == LOST ? "device lost" : "delivering thread");
        cq_queue* queue = cq->queues[0];
        std::vector<cq_event*> events;
        for (uint32_t i = 0; i < 4095; ++i) {
            cq_event* event = cq_event_create(context, 1);
            ASSERT_NE(nullptr, event) << i;
            events.push_back(event);
        }
        // No kick follows, so this signal stays on the ring and cannot give its own token back.
        // That keeps the queue busy for as long as the case needs.
        ASSERT_EQ(0, cq_queue_signal_event(queue, CQ_PIPE_NONE, events[0]));
        const uint32_t waits_before = __atomic_load_n(&cq->token_waits, __ATOMIC_ACQUIRE);
        std::atomic<bool> returned{false};
        cq_event* late = nullptr;
        CaptureStderr();
        std::thread creator([&] {
            // Called on the new thread itself, because it is the waiting thread's role that
            // decides how long the creation waits.
            cq_thread_delivers_completions(kind == DELIVERER ? 1 : 0);
            late = cq_event_create(context, 1);
            returned = true;
        });
        if (kind == DELIVERER) {
            // A creator still waiting is freed by a token, to fail rather than hang.
            if (!TestSupport::WaitUntil([&] { return returned.load(); })) {
                ADD_FAILURE() << "the delivering thread waited on in-flight work";
                cq_event_release(events.back());
                events.pop_back();
            }
        } else {
            // More tries than the idle patience allows (1001), and no answer yet.
            EXPECT_TRUE(TestSupport::WaitUntil([&] {
                // The early exit on a finished creator avoids waiting out the limit; the check
                // below then reports it. The counter is compared by unsigned difference, so its
                // starting value does not matter.
                return returned.load() || __atomic_load_n(&cq->token_waits, __ATOMIC_ACQUIRE) - waits_before > 1100;
            }));
            EXPECT_FALSE(returned.load());
        }
        if (kind == LOST) {
            ASSERT_EQ(1, KmdModelSetQueueFault(queue->queue_id, 1));
        } else if (kind == FREED) {
            cq_event_release(events.back());
            events.pop_back();
        }
        creator.join();
        const std::string err = GetCapturedStderr();
        if (kind == FREED) {
            ASSERT_NE(nullptr, late);
            EXPECT_EQ(std::string::npos, err.find("token timeout!")) << err;
            // Takes the place of the event released above, so the clean-up returns 4095 tokens in
            // this case too.
            events.push_back(late);
        } else {
            EXPECT_EQ(nullptr, late);
            EXPECT_NE(std::string::npos, err.find("token timeout!")) << err;
        }
        for (cq_event* event : events) {
            cq_event_release(event);
        }
        EXPECT_EQ(4095u, cq->tokens.free.count);
        if (kind == LOST) {
            // The fault outlives the case. Without this reset the next case would find the queue
            // lost and could not place its signal.
            EXPECT_EQ(0, cq_queue_reset_one(queue));
            EXPECT_EQ(0, cq_queues_lost(cq));
        }
        Records();
    }
}

// A child of fork closes the GPU device from its fork handler, through the
// emulated kernel, while the parent's queues have executor threads that
// take the kernel's lock: the child must get the lock free, whatever order
// the driver and the kernel registered their handlers in.
TEST_F(CommandQueues, ForkChildClosesTheDeviceWhileQueuesRun)
{
    // The number is read before the fork, so the child does not depend on the context that its
    // fork handlers have just changed.
    const int fd = context->base.device.fd;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By the time fork returns in the child, its handlers have run and the descriptor must be
        // closed. Leaving through _exit skips the exit handlers and the test framework's own
        // reporting.
        _exit(fcntl(fd, F_GETFD) == -1 && errno == EBADF ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls instead of blocking, so a child stuck on a lock fails the test after 60 seconds. It is
    // then killed and reaped, and no process is left behind.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
        poll(nullptr, 0, 10);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child hung in its fork handlers";
    }
    ASSERT_EQ(child, done);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child must not keep the GPU device";
    EXPECT_NE(-1, fcntl(fd, F_GETFD)) << "the parent keeps it";
}

}  // namespace

namespace {

// Adds nothing to the fixture and only gives the descriptor tests a suite name of their own.
class CommandQueueRecords : public CommandQueues {};

uint64_t Load64(const uint8_t* bytes)
{
    uint64_t value = 0;
    memcpy(&value, bytes, sizeof(value));
    return value;
}

uint32_t Load32(const uint8_t* bytes)
{
    uint32_t value = 0;
    memcpy(&value, bytes, sizeof(value));
    return value;
}

// A signal and a wait descriptor of one event: the record holds the
// event's value, slot and token in its first 20 bytes and zeros after; the
// descriptor names the record and carries the kind under the token.
TEST_F(CommandQueueRecords, DescriptorsNameRecordsOfTheEvent)
{
    cq_event* event = cq_event_create(context, 1);
    ASSERT_NE(nullptr, event);
    const struct {
        const char* name;
        int (*fill)(uint8_t*, cmem_slab_handle*, const cq_event*);
        uint32_t kind;
    } cases[] = {{"signal", cq_desc_signal_event, 2}, {"wait", cq_desc_wait_event, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmem_slab_handle record = {};
        // The second case may be handed the memory the first one freed, so a new record has to
        // read as zeros whatever it held before.
        ASSERT_EQ(CQ_OK, cq_ts_record_create(context, &record));
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record.address);
        for (uint32_t i = 0; i < Kmd::GLES_RECORD_BYTES; ++i) {
            ASSERT_EQ(0, bytes[i]) << i;
        }
        uint8_t descriptor[Kmd::GLES_DESC_BYTES];
        // Fills the descriptor with a non-zero pattern, so the checks below cannot pass on bytes
        // that were left unwritten.
        memset(descriptor, 0xee, sizeof(descriptor));
        ASSERT_EQ(CQ_OK, c.fill(descriptor, &record, event));
        EXPECT_EQ(0x3230303730383134ull, Load64(bytes));
        EXPECT_EQ(event->slot, Load64(bytes + 8));
        EXPECT_EQ(4095u, Load32(bytes + 16));
        for (uint32_t i = Kmd::GLES_RECORD_FILLED_BYTES; i < Kmd::GLES_RECORD_BYTES; ++i) {
            EXPECT_EQ(0, bytes[i]) << i;
        }
        EXPECT_EQ(record.address, Load64(descriptor));
        // The kind is in the low byte and the token starts at bit 8: 4095 gives 0xFFF02 for the
        // signal and 0xFFF03 for the wait.
        EXPECT_EQ(c.kind | (4095u << 8), Load32(descriptor + 8));
        cq_ts_record_free(&record);
        // Freeing also clears the handle's address. A handle with address 0 names no record, and
        // building a descriptor from one is refused below.
        EXPECT_EQ(0u, record.address);
    }
    uint8_t descriptor[Kmd::GLES_DESC_BYTES];
    cmem_slab_handle none = {};
    EXPECT_EQ(CQ_BAD, cq_desc_signal_event(descriptor, &none, event));
    cq_event_release(event);
}

// The three values use distinct bytes, so a swapped field or a wrong byte order would show. They
// are stored lowest byte first: value, slot address, then token.
TEST_F(CommandQueueRecords, FillWritesTheFirstTwentyBytesOnly)
{
    uint8_t record[Kmd::GLES_RECORD_BYTES];
    memset(record, 0x5a, sizeof(record));
    cq_desc_fill20(record, 0x0102030405060708ull, 0x1112131415161718ull, 0x21222324u);
    const uint8_t expected[20] = {8,    7,    6,    5,    4,    3,    2,    1,    0x18, 0x17,
                                  0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21};
    EXPECT_EQ(0, memcmp(expected, record, sizeof(expected)));
    for (uint32_t i = 20; i < Kmd::GLES_RECORD_BYTES; ++i) {
        EXPECT_EQ(0x5a, record[i]) << i;
    }
}

}  // namespace

namespace {

// Shares the queue fixture for its context and GPU memory; no queue is used.
class ChainWalk : public CommandQueues {};

// The link to the next job is a 64-bit GPU address at byte 24 of the header, and 0 ends the chain.
void StoreNext(uint8_t* header, uint64_t next)
{
    memcpy(header + 24, &next, sizeof(next));
}

// The user pointer is the list to append to. The job type is stored from bit 1 of byte 16 upwards,
// so the shift drops the lowest bit: a byte of 18 is type 9.
void RecordJob(void* user, uint64_t address, const uint8_t* header)
{
    static_cast<std::vector<std::pair<uint64_t, uint32_t>>*>(user)->emplace_back(address, header[16] >> 1);
}

// The walker reads what was written in GPU memory, one read-only mapping
// ('S' 9 for its page) per job, and stops at the chain's end, at a job
// seen before, or at a header it cannot map.
TEST_F(ChainWalk, FollowsNextJobFieldsUntilEndOrRepeat)
{
    cmem_heap heap;
    ASSERT_EQ(0, cmem_heap_init(&heap, context, 12, 0xf));
    cmem_handle memory = {};
    ASSERT_EQ(0, cmem_heap_alloc(&heap, &memory, 8192, 12));
    uint8_t* base = reinterpret_cast<uint8_t*>(memory.address);
    memset(base, 0, 8192);
    // The first two jobs share a page and the third lies in the next one, at offset 4160, so the
    // walk has to cross a page boundary.
    const uint64_t jobs[3] = {memory.address, memory.address + 3 * 64, memory.address + 4096 + 64};
    const uint8_t types[3] = {9, 5, 2};
    for (int i = 0; i < 3; ++i) {
        uint8_t* header = base + (jobs[i] - memory.address);
        header[16] = static_cast<uint8_t>(types[i] << 1);
        StoreNext(header, i < 2 ? jobs[i + 1] : 0);
    }
    const std::vector<std::pair<uint64_t, uint32_t>> expected = {{jobs[0], 9}, {jobs[1], 5}, {jobs[2], 2}};

    std::vector<std::pair<uint64_t, uint32_t>> seen;
    const size_t before = kmdLog.Count(Kmd::CMD_MEM_TRANSLATE);
    EXPECT_EQ(3, base_chain_walk(context, jobs[0], RecordJob, &seen));
    EXPECT_EQ(expected, seen);
    // One translation is made per job, even for the two on the same page.
    EXPECT_EQ(before + 3, kmdLog.Count(Kmd::CMD_MEM_TRANSLATE));

    // A chain that loops back stops at the repeat.
    StoreNext(base + (jobs[2] - memory.address), jobs[0]);
    // The third job now leads back to the first. The walk still reports three jobs, each once, and
    // does not count the repeat as an error.
    seen.clear();
    EXPECT_EQ(3, base_chain_walk(context, jobs[0], RecordJob, &seen));
    EXPECT_EQ(expected, seen);

    // A next field naming no GPU memory ends the walk with an error.
    StoreNext(base + (jobs[2] - memory.address), 0x40);
    seen.clear();
    EXPECT_EQ(-3, base_chain_walk(context, jobs[0], RecordJob, &seen));
    // The result is negative, yet the three jobs before the bad link had already been passed to
    // the callback.
    EXPECT_EQ(3u, seen.size());
    // A start address of 0 is an empty chain: no jobs and no error.
    EXPECT_EQ(0, base_chain_walk(context, 0, RecordJob, &seen));

    // The allocation goes back before the heap it came from is closed.
    cmem_handle_free(&memory);
    cmem_heap_term(&heap);
}

}  // namespace
