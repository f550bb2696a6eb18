// The run lists a GLES jump command names, as the queue front end runs
// them: every entry, job and descriptor is checked, counter jobs get their
// block, and anything malformed faults the list.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/kmd/kmd_gles_queue.h"
#include "platform/uapi/gles_frame_descriptor.h"
#include "platform/uapi/gles_job_chain.h"

namespace {

using namespace Kmd;

// GPU memory of the test: addresses are offsets into one buffer from 0x10000.
struct RunMemory {
    // The regions are spaced so that none overlaps another within the 0x4000 bytes, which end at
    // address 0x14000. Tests damage one region without disturbing its neighbours.
    static constexpr uint64_t kBase = 0x10000;
    static constexpr uint64_t kList = kBase;
    static constexpr uint64_t kJobs = kBase + 0x400;
    static constexpr uint64_t kFbd = kBase + 0x1000;
    static constexpr uint64_t kTarget = kBase + 0x2000;
    static constexpr uint64_t kCounters = kBase + 0x3000;
    static constexpr uint64_t kHeap = kBase + 0x3800;
    // Zeroed at the start: Build sets only the fields it needs, and the padding test relies on
    // zeros behind the last entry.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x4000);
    std::vector<GlesChainJob> ran;
    CommandProcessor units;

    uint8_t* At(uint64_t address, uint64_t size = 1)
    {
        // An address below kBase is refused before the unsigned subtraction can wrap. The cases
        // use both sides: kBase - 64 fails this first test, and 0x900000 fails the second.
        if (address < kBase || address - kBase + size > bytes.size()) {
            return nullptr;
        }
        return bytes.data() + (address - kBase);
    }
    GlesRingHost Host()
    {
        return GlesRingHost{this,
                            3,
                            [](void* self, uint64_t address) { return static_cast<RunMemory*>(self)->At(address, 8); },
                            [](void*, int, uint64_t, uint64_t, uint32_t) {},
                            [](void* self, uint64_t address, uint64_t size) {
                                return static_cast<RunMemory*>(self)->At(address, size);
                            },
                            [](void* self, const GlesChainJob& job) { static_cast<RunMemory*>(self)->ran.push_back(job); },
                            &units};
    }
    // Job headers lie back to back, one GLES_JOB_BYTES apart, so job 1 is at kJobs +
    // GLES_JOB_BYTES.
    uint8_t* Job(uint32_t i) { return At(kJobs + i * GLES_JOB_BYTES, GLES_JOB_BYTES); }
    void Entry(uint32_t i, uint64_t job, uint32_t slot, bool end)
    {
        uint8_t* e = At(kList + i * GLES_RUN_ENTRY_BYTES, GLES_RUN_ENTRY_BYTES);
        GlesCmdPut(e, GLES_RUN_OPCODE, GLES_RUN_OPCODE_RUN);
        GlesCmdPut(e, GLES_RUN_MARK, 1);
        GlesCmdPut(e, GLES_RUN_SLOT, slot);
        GlesCmdPut(e, GLES_RUN_CONSTANT, GLES_RUN_CONSTANT_VALUE);
        // The 64-bit job address is stored as two fields, the low 32 bits here and the rest in the
        // next one.
        GlesCmdPut(e, GLES_RUN_ADDRESS_LOW, job & 0xFFFFFFFFu);
        GlesCmdPut(e, GLES_RUN_ADDRESS_HIGH, job >> 32);
        GlesCmdPut(e, GLES_RUN_END, end ? 1 : 0);
    }
    // A render job over a descriptor with one written-back target, and a
    // counter job of set 5, in one list.
    void Build()
    {
        GlesCmdPut(Job(0), GLES_JOB_TYPE, GLES_JOB_RENDER);
        GlesCmdPut(Job(0), GLES_RENDER_JOB_FBD, kFbd & 0xFFFFFFFFu);
        // This count has to agree with FBD_RT_NUMBER in the frame descriptor; a job saying 2
        // against a descriptor saying 1 faults the list.
        GlesCmdPut(Job(0), GLES_RENDER_JOB_TARGETS, 1);
        GlesCmdPut(At(kFbd, 128), FBD_RT_NUMBER, 1);
        GlesCmdPut(At(kFbd, 128), FBD_HEAP_PTR, kHeap);
        // The target's descriptor comes straight after the 128-byte frame descriptor, at kFbd +
        // 0x80.
        uint8_t* rtd = At(kFbd + 128, 64);
        GlesCmdPut(rtd, RTD_WRITEBACK_ENABLE, 1);
        GlesCmdPut(rtd, RTD_COLOR_WRITE_ADDRESS, kTarget);
        GlesCmdPut(Job(1), GLES_JOB_TYPE, GLES_JOB_COUNTER);
        GlesCmdPut(Job(1), GLES_COUNTER_JOB_BUFFER, kCounters);
        GlesCmdPut(Job(1), GLES_COUNTER_JOB_SET, 5);
        // The entries use different slots, 0 for the render job and 1 for the counter job, so a
        // test can tell that each job kept its own. Only the last entry has the end flag.
        Entry(0, kJobs, 0, false);
        Entry(1, kJobs + GLES_JOB_BYTES, 1, true);
    }
};

TEST(GlesRunList, RunsEachJobAndWritesCounterBlocks)
{
    RunMemory m;
    m.Build();
    // Eight 32-bit words are one 32-byte block, which is enough for both entries.
    ASSERT_TRUE(GlesRunList(RunMemory::kList, 8, m.Host()));
    ASSERT_EQ(2u, m.ran.size());
    EXPECT_EQ(GLES_JOB_RENDER, m.ran[0].type);
    // For a render job, the recorded value is the address of its frame descriptor.
    EXPECT_EQ(RunMemory::kFbd, m.ran[0].value);
    EXPECT_EQ(0u, m.ran[0].slot);
    EXPECT_EQ(2u, m.ran[0].followedCount);
    EXPECT_EQ(GLES_JOB_COUNTER, m.ran[1].type);
    EXPECT_EQ(1u, m.ran[1].slot);
    uint32_t word = 0;
    // Samples the 32-bit word at index 10, byte offset 40, of the counter block. The expected
    // pattern depends on both the set (5) and the index, so a block written for another set or
    // shifted by a word should not match.
    memcpy(&word, m.At(RunMemory::kCounters + 4 * 10, 4), 4);
    EXPECT_EQ(GlesCounterPattern(5, 10), word);
    // Zero padding ends a list without an end flag; a frame without a
    // heap (built-in draws only) names none.
    RunMemory padded;
    // Starts from a fresh valid list, then takes away the heap pointer and the second entry's end
    // flag.
    padded.Build();
    GlesCmdPut(padded.At(RunMemory::kFbd, 128), FBD_HEAP_PTR, 0);
    GlesCmdPut(padded.At(RunMemory::kList + GLES_RUN_ENTRY_BYTES, 12), GLES_RUN_END, 0);
    // Sixteen words are 64 bytes, so the walk goes on past the second entry into zeroed memory.
    // The jobs start only at offset 0x400, so nothing but zeros is in the way.
    ASSERT_TRUE(GlesRunList(RunMemory::kList, 16, padded.Host()));
    EXPECT_EQ(2u, padded.ran.size());
}

TEST(GlesRunList, MalformedRecordsFaultTheList)
{
    // Each case makes one change to a list that is otherwise valid, so the fault can be put down
    // to that change. 0x900000 is beyond the end of the buffer at 0x14000 and stands for unmapped
    // memory throughout.
    struct Case {
        const char* what;
        uint32_t words;
        std::function<void(RunMemory&)> damage;
    } cases[] = {
        {"length not whole 32-byte blocks", 5, [](RunMemory&) {}},
        {"opcode", 8, [](RunMemory& m) { GlesCmdPut(m.At(RunMemory::kList, 12), GLES_RUN_OPCODE, 12); }},
        {"mark bit", 8, [](RunMemory& m) { GlesCmdPut(m.At(RunMemory::kList, 12), GLES_RUN_MARK, 0); }},
        {"slot 3", 8, [](RunMemory& m) { GlesCmdPut(m.At(RunMemory::kList, 12), GLES_RUN_SLOT, 3); }},
        {"job outside memory", 8, [](RunMemory& m) { m.Entry(0, 0x900000, 0, false); }},
        {"unaligned job", 8, [](RunMemory& m) { m.Entry(0, RunMemory::kJobs + 8, 0, false); }},
        {"unknown job type", 8, [](RunMemory& m) { GlesCmdPut(m.Job(0), GLES_JOB_TYPE, 7); }},
        {"descriptor outside memory", 8,
         [](RunMemory& m) { GlesCmdPut(m.Job(0), GLES_RENDER_JOB_FBD, 0x900000); }},
        {"target count differs", 8, [](RunMemory& m) { GlesCmdPut(m.Job(0), GLES_RENDER_JOB_TARGETS, 2); }},
        {"no target", 8,
         [](RunMemory& m) {
             // Both counts are set to zero so that they still agree; otherwise this would only
             // repeat the differing-count case. What faults here is having no target at all.
             GlesCmdPut(m.At(RunMemory::kFbd, 128), FBD_RT_NUMBER, 0);
             GlesCmdPut(m.Job(0), GLES_RENDER_JOB_TARGETS, 0);
         }},
        {"write-back address outside memory", 8,
         [](RunMemory& m) { GlesCmdPut(m.At(RunMemory::kFbd + 128, 64), RTD_COLOR_WRITE_ADDRESS, 0x900000); }},
        {"heap outside memory", 8,
         [](RunMemory& m) { GlesCmdPut(m.At(RunMemory::kFbd, 128), FBD_HEAP_PTR, 0x900000); }},
        {"heap below memory", 8,
         [](RunMemory& m) { GlesCmdPut(m.At(RunMemory::kFbd, 128), FBD_HEAP_PTR, RunMemory::kBase - 64); }},
        {"counter buffer outside memory", 8,
         [](RunMemory& m) { GlesCmdPut(m.Job(1), GLES_COUNTER_JOB_BUFFER, 0x900000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own memory and job units, so neither damage nor a fault carries over
        // to the next.
        RunMemory m;
        m.Build();
        // Damage comes after Build, which would otherwise overwrite it.
        c.damage(m);
        EXPECT_FALSE(GlesRunList(RunMemory::kList, c.words, m.Host()));
    }
}

}  // namespace
