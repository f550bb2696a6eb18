// Transform feedback recorded on a command buffer of the device with a
// stand-in program that writes binding 0 (stride 16, its buffer address at
// byte 64 of the resource-mapping table, the vertex capacity at byte 72,
// the stride slot at byte 80):
// binding checks, the windows and limits of CPU mode, the jobs of extended
// mode, and on the emulated device the counter buffers, the position patch
// of the FCP unit against the CPU rules, and the stream queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/draw/tests/draw_recording_fixture.h"
#include "umd/desc/bjd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/pso.h"
#include "umd/desc/xfb_state_block.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/draw/xfb_manager.h"
#include "umd/vulkan/query/query_pool.h"
#include "umd/utils/containers/vector.h"

namespace {

namespace Xfb = DescLayout::Xfb;

constexpr uint32_t BUFFER_SLOT = 64;
constexpr uint32_t CAPACITY_SLOT = 72;
constexpr uint32_t STRIDE_SLOT = 80;
constexpr uint64_t OUTPUT_BASE = 0x0000004000200000ULL;
constexpr uint32_t MAX_XF_PRIMITIVE_BIT = DescLayout::Bjd::MaxXfPrimitive::offset;

// The fields of the state block a test reads.
struct StateBlock {
    uint64_t address;
    uint32_t left;
    uint32_t maxVertices;
    uint32_t maxPrimitives;
    uint64_t written;
    uint64_t needed;
    uint32_t total;
};

StateBlock ReadState(uint64_t block)
{
    const uint8_t* b = reinterpret_cast<const uint8_t*>(block);
    return StateBlock{Xfb::Read64(b),
                      Xfb::Read32(b + 8),
                      Xfb::Read32(b + Xfb::MAX_VERTICES_OFFSET),
                      Xfb::Read32(b + Xfb::MAX_PRIMITIVES_OFFSET),
                      Xfb::Read64(b + Xfb::WRITTEN_OFFSET),
                      Xfb::Read64(b + Xfb::NEEDED_OFFSET),
                      Xfb::Read32(b + Xfb::TOTALS_OFFSET)};
}

class XfbTest : public DrawRecordingTest {
protected:
    void SetUp() override
    {
        DrawRecordingTest::SetUp();
        m_program = StandInGraphicsProgram();
        Core::XfbInfo& xfb = m_program->info.xfb;
        xfb.enabled = 1;
        xfb.bufferUsed[0] = 1;
        // The stride is the buffer symbol's value; the stride symbol's
        // decoration is where a table holds it.
        xfb.bufferValue[0] = 16;
        xfb.stride[0] = STRIDE_SLOT;
        xfb.bufferDecoration[0] = BUFFER_SLOT;
        xfb.auxValue = CAPACITY_SLOT;
        m_pipeline = std::make_unique<Core::Pipeline>(m_host);
        m_pipeline->SetProgram(m_program.get());
        m_pipeline->GetInfo().primitiveType = 2;   // triangles
        ASSERT_NO_FATAL_FAILURE(GiveStateImage(*m_program, *m_pipeline));
    }
    void TearDown() override
    {
        FreeQueryPool();
        DrawRecordingTest::TearDown();
    }

    // A pool of one transform-feedback stream query, in m_queryPool, reset
    // on the host.  Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void NewStreamQueryPool()
    {
        m_queryPool = m_host.NewObject<Core::QueryPool>(Device(), m_host, *Device().GetDevMemAllocator());
        ASSERT_NE(m_queryPool, nullptr);
        const Core::QueryPoolCreateInfo info{0, VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT, 1, 0};
        ASSERT_EQ(m_queryPool->Init(info), EC_SUCCESS);
        m_queryPool->HostReset(0, 1);
    }
    void FreeQueryPool()
    {
        m_host.DeleteObject(m_queryPool);
        m_queryPool = nullptr;
    }
    // The query's written and needed counts and its availability, as 64-bit
    // words.
    ErrorCode QueryResults(uint64_t (&results)[3])
    {
        Core::QueryPoolResultsFormat format{};
        format.firstQuery = 0;
        format.queryCount = 1;
        format.stride = sizeof(results);
        return m_queryPool->HostGetResults(results, format, false);
    }

    // Binds the pipeline inside a pass and the output window, `size` bytes
    // at `offset` of a buffer of `offset + size` bytes.  A Vulkan command
    // buffer begins in extended mode; CPU mode is the GLES flavour's.
    void BeginPassAndBind(uint64_t offset, uint64_t size, bool cpuMode)
    {
        Impl().SetXfbExternedMode(!cpuMode);
        // A begin hands the command memory out again: each recording gets a
        // state image of its own, whose topology the binning jobs count by.
        ASSERT_NO_FATAL_FAILURE(GiveStateImage(*m_program, *m_pipeline));
        DescLayout::Store<DescLayout::Pso::Topology>(reinterpret_cast<uint8_t*>(m_program->variants[0].psoAddress),
                                                     GPU_PSO_TOPOLOGY_TRIANGLE_LIST);
        // The stand-in program has no vertex stage whose table the draws
        // would build: the output slots go to a table of the test's.
        m_table = Impl().GetCommandMemAllocator()->AllocSameVa(128, 16, Core::DEV_MEM_TYPE_CMD_STATE);
        ASSERT_NE(m_table, 0u);
        memset(reinterpret_cast<void*>(m_table), 0, 128);
        Impl().GetXfbState().rmuAddress = m_table;
        const VkRenderPassBeginInfo begin = KeptEmptyPass();
        Front().BeginRenderPass(&begin);
        Front().BindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, &*m_pipeline);
        m_output.BindBufferMemoryInternal(OUTPUT_BASE, offset + size);
        Core::Buffer* buffers[] = {&m_output};
        const uint64_t offsets[] = {offset};
        Core::BindXfbBuffers(Front(), 0, 1, buffers, offsets, nullptr);
    }
    // A counter buffer in memory both sides reach, holding `value`.
    Core::Buffer* CounterBuffer(uint32_t value)
    {
        const uint64_t block = Impl().GetCommandMemAllocator()->AllocSameVa(64, 16, Core::DEV_MEM_TYPE_CMD_STATE);
        EXPECT_NE(block, 0u);
        memcpy(reinterpret_cast<void*>(block), &value, 4);
        m_counters.push_back(std::make_unique<Core::Buffer>());
        m_counters.back()->BindBufferMemoryInternal(block, 64);
        return m_counters.back().get();
    }
    static uint32_t CounterValue(const Core::Buffer& counter)
    {
        uint32_t value = 0;
        memcpy(&value, reinterpret_cast<const void*>(counter.GetAddress()), 4);
        return value;
    }
    void Submit(uint32_t& queueId)
    {
        VkQueue queue = VK_NULL_HANDLE;
        Base::TriQueue* triple = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));
        ASSERT_NO_FATAL_FAILURE(SubmitAndWait(queue));
        ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);
    }
    // The FCP program of every FCP job the queue ran, in order.
    static std::vector<uint32_t> FcpJobs(uint32_t queueId)
    {
        std::vector<KmdModelJob> jobs(512);
        jobs.resize(KmdModelQueueJobs(queueId, jobs.data(), jobs.size()));
        std::vector<uint32_t> out;
        for (const KmdModelJob& job : jobs) {
            if (job.fcpProgram != 0xFFFFFFFFU) {
                out.push_back(job.fcpProgram);
            }
        }
        return out;
    }
    uint64_t State() { return Impl().GetXfbState().remainingBuffer; }

    std::unique_ptr<Core::Program> m_program;
    std::unique_ptr<Core::Pipeline> m_pipeline;
    Core::Buffer m_output;
    std::vector<std::unique_ptr<Core::Buffer>> m_counters;
    Core::QueryPool* m_queryPool = nullptr;
    uint64_t m_table = 0;
};

// ---- binding --------------------------------------------------------------------------------

TEST_F(XfbTest, BindingKeepsWholeWindowsAndRefusesBadOnes)
{
    Core::Buffer a;
    a.BindBufferMemoryInternal(0x100000, 256);
    // A buffer past 4 GiB, 6 GiB long: offsets and sizes stay 64-bit.
    Core::Buffer big;
    big.BindBufferMemoryInternal(0x100000000ULL, 0x180000000ULL);
    Core::Buffer* one[] = {&a};
    Core::Buffer* withNull[] = {&a, nullptr};
    Core::Buffer* five[] = {&a, &a, &a, &a, &a};
    Core::Buffer* bigOne[] = {&big};
    const uint64_t at0[] = {0, 0};
    const uint64_t at6[] = {6};
    const uint64_t at16[] = {16};
    const uint64_t at128[] = {128};
    const uint64_t at256[] = {256};
    const uint64_t at4[] = {4};
    const uint64_t past4GiB[] = {0x100000004ULL};
    const uint64_t whole[] = {VK_WHOLE_SIZE};
    const uint64_t size200[] = {200};
    const uint64_t size64[] = {64};
    struct Case {
        const char* name;
        uint32_t first, count;
        Core::Buffer* const* buffers;
        const uint64_t* offsets;
        const uint64_t* sizes;
        ErrorCode error;
        Xfb::Window window0;
        Xfb::Window window1;
    } cases[] = {
        {"whole size at 16 of 256", 0, 1, one, at16, whole, EC_SUCCESS, {0x100010, 240}, {}},
        {"a size given", 0, 1, one, at16, size64, EC_SUCCESS, {0x100010, 64}, {}},
        {"no offsets", 0, 1, one, nullptr, nullptr, EC_SUCCESS, {0x100000, 256}, {}},
        {"offset at the end: an empty window", 0, 1, one, at256, nullptr, EC_SUCCESS, {0x100100, 0}, {}},
        {"offset 6", 0, 1, one, at6, nullptr, EC_OUT_OF_HOST_MEMORY, {}, {}},
        {"a size past what remains", 0, 1, one, at128, size200, EC_OUT_OF_HOST_MEMORY, {}, {}},
        {"a null buffer keeps the windows before it", 0, 2, withNull, at0, nullptr, EC_OUT_OF_HOST_MEMORY,
         {0x100000, 256}, {}},
        {"first binding above 3", 4, 1, one, nullptr, nullptr, EC_OUT_OF_HOST_MEMORY, {}, {}},
        {"five bindings", 0, 5, five, nullptr, nullptr, EC_OUT_OF_HOST_MEMORY, {}, {}},
        {"a window beyond 4 GiB", 0, 1, bigOne, at4, nullptr, EC_SUCCESS, {0x100000004ULL, 0x17FFFFFFCULL}, {}},
        {"an offset beyond 4 GiB", 0, 1, bigOne, past4GiB, nullptr, EC_SUCCESS, {0x200000004ULL, 0x7FFFFFFCULL},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        Core::BindXfbBuffers(Front(), c.first, c.count, c.buffers, c.offsets, c.sizes);
        EXPECT_EQ(Impl().GetErrorState(), c.error);
        const Core::XfbState& state = Impl().GetXfbState();
        EXPECT_EQ(state.windows[0].address, c.window0.address);
        EXPECT_EQ(state.windows[0].size, c.window0.size);
        EXPECT_EQ(state.windows[1].address, c.window1.address);
        EXPECT_EQ(state.windows[1].size, c.window1.size);
        (void)Front().End();
    }
}

TEST_F(XfbTest, ALaterBindKeepsTheLowestFirstBindingAndCountsEveryWindow)
{
    Core::Buffer a;
    a.BindBufferMemoryInternal(0x100000, 256);
    Core::Buffer* two[] = {&a, &a};
    Core::BindXfbBuffers(Front(), 0, 2, two, nullptr, nullptr);
    Core::BindXfbBuffers(Front(), 1, 2, two, nullptr, nullptr);
    EXPECT_EQ(Impl().GetXfbState().firstBinding, 0u);
    EXPECT_EQ(Impl().GetXfbState().bindingCount, 3u);
    // Refused while active.
    Core::BeginXfbBuffers(Front(), 0, 0, nullptr, nullptr);
    Core::BindXfbBuffers(Front(), 3, 1, two, nullptr, nullptr);
    EXPECT_EQ(Impl().GetXfbState().windows[3].address, 0u);
}

// ---- CPU mode ---------------------------------------------------------------------------------

TEST_F(XfbTest, CpuModeLimitsEachDrawAndAdvancesTheWindow)
{
    struct Case {
        const char* name;
        uint32_t window;
        uint32_t vertices;
        uint32_t beginPrimitives, beginVertices;
        uint32_t left, primitives, vertexLimit;
        uint64_t written, needed;
    } cases[] = {
        {"12 vertices into 480 bytes", 480, 12, 10, 30, 288, 6, 18, 4, 4},
        {"a draw larger than the window fills it", 480, 36, 10, 30, 0, 0, 0, 10, 12},
        {"a window of 100 bytes takes two triangles", 100, 12, 2, 6, 4, 0, 0, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        BeginPassAndBind(0, c.window, true);
        Core::BeginXfbBuffers(Front(), 0, 0, nullptr, nullptr);
        ASSERT_NE(State(), 0u);
        StateBlock s = ReadState(State());
        EXPECT_EQ(s.address, OUTPUT_BASE);
        EXPECT_EQ(s.left, c.window);
        EXPECT_EQ(s.maxPrimitives, c.beginPrimitives);
        EXPECT_EQ(s.maxVertices, c.beginVertices);

        const size_t before = Recorded().size();
        Core::Draw(Front(), c.vertices, 1, 0, 0, 0, false);
        // The draw's job carries the limit; its table the window and capacity.
        const std::vector<Instruction> all = Recorded();
        const std::vector<DescWrite> writes =
            DescWrites(std::vector<Instruction>(all.begin() + static_cast<long>(before), all.end()));
        EXPECT_EQ(Value(writes, MAX_XF_PRIMITIVE_BIT), c.beginPrimitives);
        const uint8_t* rmu = reinterpret_cast<const uint8_t*>(m_table);
        EXPECT_EQ(Xfb::Read64(rmu + BUFFER_SLOT), OUTPUT_BASE);
        EXPECT_EQ(Xfb::Read32(rmu + CAPACITY_SLOT), c.beginVertices);

        s = ReadState(State());
        EXPECT_EQ(s.left, c.left);
        EXPECT_EQ(s.address, OUTPUT_BASE + c.window - c.left);
        EXPECT_EQ(s.maxPrimitives, c.primitives);
        EXPECT_EQ(s.maxVertices, c.vertexLimit);
        EXPECT_EQ(s.written, c.written);
        EXPECT_EQ(s.needed, c.needed);
        EXPECT_EQ(s.total, c.window - c.left);
        EXPECT_FALSE(Impl().GetXfbExtendedMode());
        Front().EndRenderPass();
        EXPECT_EQ(Front().End(), EC_SUCCESS);
    }
}

// The limits come from the whole window; the state block's 32-bit field
// of bytes left saturates.
TEST_F(XfbTest, AWindowBeyond4GiBLimitsByItsWholeSize)
{
    constexpr uint64_t SIX_GIB = 0x180000000ULL;
    BeginPassAndBind(0, SIX_GIB, true);
    Core::BeginXfbBuffers(Front(), 0, 0, nullptr, nullptr);
    StateBlock s = ReadState(State());
    EXPECT_EQ(s.left, 0xFFFFFFFFu);
    EXPECT_EQ(s.maxPrimitives, SIX_GIB / 48);
    Core::Draw(Front(), 12, 1, 0, 0, 0, false);
    s = ReadState(State());
    EXPECT_EQ(Impl().GetXfbState().live[0].size, SIX_GIB - 192);
    EXPECT_EQ(s.address, OUTPUT_BASE + 192);
    EXPECT_EQ(s.maxPrimitives, (SIX_GIB - 192) / 48);
    EXPECT_EQ(s.total, 192u);
    Front().EndRenderPass();
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

// ---- on the emulated device --------------------------------------------------------------------

TEST_F(XfbTest, EndStoresTheBytesWrittenIntoTheCounterBuffer)
{
    BeginPassAndBind(0, 480, true);
    Core::BeginXfbBuffers(Front(), 0, 0, nullptr, nullptr);
    Core::Draw(Front(), 12, 1, 0, 0, 0, false);
    Core::Buffer* counter = CounterBuffer(0xDEAD);
    Core::Buffer* counters[] = {counter};
    const uint64_t offsets[] = {0};
    Core::EndXfbBuffers(Front(), 0, 1, counters, offsets);
    Front().EndRenderPass();
    ASSERT_EQ(Front().End(), EC_SUCCESS);
    EXPECT_EQ(CounterValue(*counter), 0xDEADu) << "nothing is stored before the device runs";
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(Submit(queueId));
    EXPECT_EQ(CounterValue(*counter), 192u);
    EXPECT_EQ(ReadState(State()).total, 0u) << "the totals start again from 0";
}

// Extended mode: begin copies the windows and the counters by DMA and
// patches on the FCP unit; each draw gets its window by DMA and a patch
// after it.  On the emulated device the patch must give what CPU mode
// gives for the same window, counter and primitive counts.
TEST_F(XfbTest, ExtendedModePatchesOnTheDeviceAsTheCpuDoes)
{
    struct Case {
        const char* name;
        uint32_t window;
        uint32_t counter;
        uint32_t vertices;
    } cases[] = {
        {"counter 0, 12 vertices", 480, 0, 12},
        {"counter 64, 12 vertices", 480, 64, 12},
        {"counter 96, a window of 200 bytes", 200, 96, 12},
        {"counter past the window empties it", 100, 112, 3},
    };
    // The queue's job log keeps the earlier cases' jobs.
    long patchesBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // CPU mode over the window the counter leaves.
        ASSERT_EQ(Begin(), EC_SUCCESS);
        const uint32_t cpuWindow = c.counter < c.window ? c.window - c.counter : 0;
        BeginPassAndBind(c.window - cpuWindow, cpuWindow, true);
        Core::BeginXfbBuffers(Front(), 0, 0, nullptr, nullptr);
        const StateBlock cpuBegin = ReadState(State());
        Core::Draw(Front(), c.vertices, 1, 0, 0, 0, false);
        const StateBlock cpu = ReadState(State());
        Front().EndRenderPass();
        ASSERT_EQ(Front().End(), EC_SUCCESS);

        ASSERT_EQ(Begin(), EC_SUCCESS);
        BeginPassAndBind(0, c.window, false);
        Core::Buffer* counter = CounterBuffer(c.counter);
        Core::Buffer* counters[] = {counter};
        const uint64_t offsets[] = {0};
        const size_t before = Recorded().size();
        Core::BeginXfbBuffers(Front(), 0, 1, counters, offsets);
        EXPECT_TRUE(Impl().GetXfbExtendedMode());
        EXPECT_GT(Recorded().size(), before);
        // The draw's binning job counts its primitives under the limit the
        // begin's patch left, and the patch after it adds them.
        Core::Draw(Front(), c.vertices, 1, 0, 0, 0, false);
        const uint64_t rmu = m_table;
        Core::EndXfbBuffers(Front(), 0, 1, counters, offsets);
        Front().EndRenderPass();
        ASSERT_EQ(Front().End(), EC_SUCCESS);
        uint32_t queueId = 0;
        ASSERT_NO_FATAL_FAILURE(Submit(queueId));

        // Begin: two DMA jobs (windows, counters) and a patch; the draw: a
        // DMA job and a patch; end: two DMA jobs.
        const std::vector<uint32_t> fcp = FcpJobs(queueId);
        const uint32_t patch = GPU_FCP_TYPE_XFB_POSITION_PATCH;
        const long patches = std::count(fcp.begin(), fcp.end(), patch);
        EXPECT_EQ(patches - patchesBefore, 2);
        patchesBefore = patches;
        // The draw's table got the window and capacity the begin's patch left.
        const uint8_t* table = reinterpret_cast<const uint8_t*>(rmu);
        EXPECT_EQ(Xfb::Read64(table + BUFFER_SLOT), cpuBegin.address);
        EXPECT_EQ(Xfb::Read32(table + CAPACITY_SLOT), cpuBegin.maxVertices);

        const StateBlock gpu = ReadState(State());
        EXPECT_EQ(gpu.address, cpu.address);
        EXPECT_EQ(gpu.left, cpu.left);
        EXPECT_EQ(gpu.maxPrimitives, cpu.maxPrimitives);
        EXPECT_EQ(gpu.maxVertices, cpu.maxVertices);
        EXPECT_EQ(gpu.written, cpu.written);
        EXPECT_EQ(gpu.needed, cpu.needed);
        // The counter buffer holds the offset reached: the counter and what
        // the draw wrote, or the whole window when the counter was past it.
        EXPECT_EQ(CounterValue(*counter), c.counter < c.window ? c.counter + cpu.total : 0u);
    }
}

// A begin without counter buffers in the extended mode a Vulkan command
// buffer starts in: the binning jobs count the primitives each draw makes
// under the limit the patch before it left, so the counter buffer and a
// stream query over the draws read what CPU mode gives.
TEST_F(XfbTest, ExtendedModeDrawsCountTheirPrimitivesOnTheDevice)
{
    struct Case {
        const char* name;
        uint32_t window;
        std::vector<uint32_t> draws;   // vertices of each draw
        uint32_t instances;
        uint32_t counter;
        uint64_t written, needed;
    } cases[] = {
        {"12 vertices of stride 16", 480, {12}, 1, 192, 4, 4},
        {"two draws advance the window twice", 480, {12, 12}, 1, 384, 8, 8},
        {"instances count each", 480, {12}, 2, 384, 8, 8},
        {"a partial triangle is not written", 480, {14}, 1, 192, 4, 4},
        {"a draw larger than the window fills it", 480, {36}, 1, 480, 10, 12},
        {"the second draw gets what the first left", 480, {24, 24}, 1, 480, 10, 16},
        {"a window of less than a triangle takes none", 40, {12}, 1, 0, 0, 4},
    };
    for (bool cpuMode : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cpuMode ? ", CPU mode" : ", extended mode"));
            ASSERT_NO_FATAL_FAILURE(NewStreamQueryPool());
            ASSERT_EQ(Begin(), EC_SUCCESS);
            BeginPassAndBind(0, c.window, cpuMode);
            Core::BeginXfbBuffers(Front(), 0, 0, nullptr, nullptr);
            EXPECT_EQ(Impl().GetXfbExtendedMode(), !cpuMode);
            Core::BeginQuery(Front(), *m_queryPool, 0, 0);
            for (uint32_t vertices : c.draws) {
                Core::Draw(Front(), vertices, c.instances, 0, 0, 0, false);
            }
            Core::EndQuery(Front(), *m_queryPool, 0);
            Core::Buffer* counter = CounterBuffer(0xDEAD);
            Core::Buffer* counters[] = {counter};
            const uint64_t offsets[] = {0};
            Core::EndXfbBuffers(Front(), 0, 1, counters, offsets);
            Front().EndRenderPass();
            ASSERT_EQ(Front().End(), EC_SUCCESS);
            uint32_t queueId = 0;
            ASSERT_NO_FATAL_FAILURE(Submit(queueId));
            EXPECT_EQ(CounterValue(*counter), c.counter);
            uint64_t results[3] = {~0ULL, ~0ULL, ~0ULL};
            EXPECT_EQ(QueryResults(results), EC_SUCCESS);
            EXPECT_EQ(results[0], c.written);
            EXPECT_EQ(results[1], c.needed);
            EXPECT_EQ(results[2], 1u);
            FreeQueryPool();
        }
    }
}

TEST_F(XfbTest, AStreamQueryReadsWrittenNeededAndAvailability)
{
    struct Case {
        const char* name;
        uint32_t window;
        uint32_t vertices;  // 0: no draw under the query
        uint64_t expected[3];
    } cases[] = {
        {"12 vertices into 480 bytes", 480, 12, {4, 4, 1}},
        {"12 vertices into 96 bytes", 96, 12, {2, 4, 1}},
        {"no draw: only the availability", 480, 0, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(NewStreamQueryPool());
        ASSERT_EQ(Begin(), EC_SUCCESS);
        BeginPassAndBind(0, c.window, true);
        Core::BeginXfbBuffers(Front(), 0, 0, nullptr, nullptr);
        Core::BeginQuery(Front(), *m_queryPool, 0, 0);
        if (c.vertices != 0) {
            Core::Draw(Front(), c.vertices, 1, 0, 0, 0, false);
        }
        Core::EndQuery(Front(), *m_queryPool, 0);
        Core::EndXfbBuffers(Front(), 0, 0, nullptr, nullptr);
        Front().EndRenderPass();
        ASSERT_EQ(Front().End(), EC_SUCCESS);
        uint32_t queueId = 0;
        ASSERT_NO_FATAL_FAILURE(Submit(queueId));
        uint64_t results[3] = {~0ULL, ~0ULL, ~0ULL};
        EXPECT_EQ(QueryResults(results), EC_SUCCESS);
        EXPECT_EQ(results[0], c.expected[0]);
        EXPECT_EQ(results[1], c.expected[1]);
        EXPECT_EQ(results[2], c.expected[2]);
        FreeQueryPool();
    }
}

// ---- the byte-count draw -----------------------------------------------------------------------

// The draw reads its vertex count from an indirect record that jobs ahead
// of it fill in on the device: (counter - counterOffset) / vertexStride,
// whole vertices, 0 when the counter is not past the offset.
TEST_F(XfbTest, AByteCountDrawCountsTheCountersVerticesOnTheDevice)
{
    struct Case {
        const char* name;
        uint32_t counter;
        uint32_t counterOffset;
        uint32_t stride;
        uint32_t vertices;
    } cases[] = {
        {"192 bytes of 16-byte vertices", 192, 0, 16, 12},
        {"the offset's bytes are not drawn", 200, 8, 16, 12},
        {"an offset of whole vertices takes them off", 200, 40, 16, 10},
        {"a partial vertex is not drawn", 100, 0, 12, 8},
        {"counter at the offset", 8, 8, 16, 0},
        {"counter below the offset", 4, 8, 16, 0},
        {"empty counter", 0, 0, 4, 0},
        {"a counter of nearly 4 GiB, 1-byte vertices", 0xFFFFFFF0U, 0, 1, 0xFFFFFFF0U},
        {"a stride larger than the counter", 12, 0, 16, 0},
    };
    constexpr uint64_t COUNTER_AT = 8;
    // The queue's job log keeps the earlier cases' jobs.
    long patchesBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        const VkRenderPassBeginInfo pass = KeptEmptyPass();
        Front().BeginRenderPass(&pass);
        Front().BindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, &*m_pipeline);
        Core::Buffer* counter = CounterBuffer(0xDEADBEEF);
        memcpy(reinterpret_cast<void*>(counter->GetAddress() + COUNTER_AT), &c.counter, 4);
        const size_t before = Recorded().size();
        Core::DrawIndirectByteCount(Front(), 3, 5, *counter, COUNTER_AT, c.counterOffset, c.stride);
        const std::vector<Instruction> all = Recorded();
        const std::vector<DescWrite> writes =
            DescWrites(std::vector<Instruction>(all.begin() + static_cast<long>(before), all.end()));
        EXPECT_EQ(Value(writes, DescLayout::Bjd::DrawCount::offset), 1u);
        EXPECT_EQ(Value(writes, DescLayout::Bjd::MdiStride::offset), 16 | 1ULL << 32) << "one non-indexed record";
        const uint64_t record = Value(writes, DescLayout::Bjd::MdiBuffer::offset);
        ASSERT_NE(record, 0u);
        ASSERT_NE(record, ~0ULL);
        uint32_t words[4] = {};
        memcpy(words, reinterpret_cast<const void*>(record), sizeof(words));
        EXPECT_EQ(words[0], 0u) << "nothing is counted before the device runs";
        Front().EndRenderPass();
        ASSERT_EQ(Front().End(), EC_SUCCESS);
        uint32_t queueId = 0;
        ASSERT_NO_FATAL_FAILURE(Submit(queueId));
        const std::vector<uint32_t> fcp = FcpJobs(queueId);
        const long patches = std::count(fcp.begin(), fcp.end(), uint32_t{GPU_FCP_TYPE_XFB_POSITION_PATCH});
        EXPECT_EQ(patches - patchesBefore, 1);
        patchesBefore = patches;
        memcpy(words, reinterpret_cast<const void*>(record), sizeof(words));
        EXPECT_EQ(words[0], c.vertices);
        EXPECT_EQ(words[1], 3u) << "instances";
        EXPECT_EQ(words[2], 0u) << "first vertex";
        EXPECT_EQ(words[3], 5u) << "first instance";
        EXPECT_EQ(CounterValue(*counter), 0xDEADBEEFu) << "the counter buffer is only read";
    }
}

// The whole round in CPU mode: begun without counter buffers, 12 vertices
// of 16 bytes drawn, ended into a counter buffer; a byte-count draw from
// that counter, recorded after the end, draws the 12 vertices again.
TEST_F(XfbTest, AByteCountDrawFromTheCounterAnEndStoredDrawsItsVertices)
{
    BeginPassAndBind(0, 480, true);
    Core::BeginXfbBuffers(Front(), 0, 0, nullptr, nullptr);
    Core::Draw(Front(), 12, 1, 0, 0, 0, false);
    Core::Buffer* counter = CounterBuffer(0);
    Core::Buffer* counters[] = {counter};
    const uint64_t offsets[] = {0};
    Core::EndXfbBuffers(Front(), 0, 1, counters, offsets);
    const size_t before = Recorded().size();
    Core::DrawIndirectByteCount(Front(), 1, 0, *counter, 0, 0, 16);
    const std::vector<Instruction> all = Recorded();
    const uint64_t record = Value(DescWrites(std::vector<Instruction>(all.begin() + static_cast<long>(before), all.end())),
                                  DescLayout::Bjd::MdiBuffer::offset);
    ASSERT_NE(record, ~0ULL);
    Front().EndRenderPass();
    ASSERT_EQ(Front().End(), EC_SUCCESS);
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(Submit(queueId));
    EXPECT_EQ(CounterValue(*counter), 192u);
    uint32_t vertices = 0;
    memcpy(&vertices, reinterpret_cast<const void*>(record), 4);
    EXPECT_EQ(vertices, 12u);
}

// A stride of 0 or a counter not wholly inside its buffer is refused with
// a log line; the recording still ends, with nothing of the draw in it.
TEST_F(XfbTest, AByteCountDrawWithABadStrideOrCounterRecordsNothing)
{
    struct Case {
        const char* name;
        uint64_t counterBufferOffset;
        uint32_t stride;
        bool recorded;
    } cases[] = {
        {"stride 0", 0, 0, false},
        {"the buffer's last word", 60, 4, true},
        {"a counter crossing the end", 61, 4, false},
        {"a counter at the end", 64, 4, false},
        {"an offset that would wrap", ~0ULL - 1, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        const VkRenderPassBeginInfo pass = KeptEmptyPass();
        Front().BeginRenderPass(&pass);
        Front().BindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, &*m_pipeline);
        Core::Buffer* counter = CounterBuffer(64);
        testing::internal::CaptureStderr();
        const std::vector<Instruction> list = RecordedBy([&] {
            Core::DrawIndirectByteCount(Front(), 1, 0, *counter, c.counterBufferOffset, 0, c.stride);
        });
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("Invalid parameter.") != std::string::npos, !c.recorded) << out;
        EXPECT_EQ(LastWrite(DescWrites(list), DescLayout::Bjd::MdiBuffer::offset).has_value(), c.recorded);
        if (!c.recorded) {
            EXPECT_TRUE(list.empty());
        }
        Front().EndRenderPass();
        EXPECT_EQ(Front().End(), EC_SUCCESS);
    }
}

// ---- the emulated stages' paths -----------------------------------------------------------------

// Each stored third pass of the emulated tessellation gets its own table's
// window and capacity by DMA, is emitted on the binning channel, and is
// followed by the position patch, in extended mode as the GPU alone knows
// where the windows stand.
TEST_F(XfbTest, StoredTessellationPassesTakeTheirTablesAndAPatchEach)
{
    BeginPassAndBind(0, 480, false);
    Core::BeginXfbBuffers(Front(), 0, 0, nullptr, nullptr);
    Core::CommandMemAllocator& memory = *Impl().GetCommandMemAllocator();
    Utils::Vector<Core::JobInfo> jobs(m_host);
    Utils::Vector<uint64_t> tables(m_host);
    for (int i = 0; i < 2; ++i) {
        const uint64_t job = memory.AllocSameVa(256, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA);
        const uint64_t table = memory.AllocSameVa(128, 16, Core::DEV_MEM_TYPE_CMD_STATE);
        ASSERT_NE(job, 0u);
        ASSERT_NE(table, 0u);
        ASSERT_TRUE(jobs.PushBack(Core::JobInfo{reinterpret_cast<GpuJdh*>(job), ""}));
        ASSERT_TRUE(tables.PushBack(table));
    }
    const size_t before = Recorded().size();
    const uint64_t kept = Impl().GetXfbState().rmuAddress;
    Core::XfbManager::ProcessTSXfb(Impl(), jobs, tables);
    // The tables were these passes' own: the state keeps the one it had.
    EXPECT_EQ(Impl().GetXfbState().rmuAddress, kept);
    std::vector<uint64_t> emitted;
    const std::vector<Instruction> all = Recorded();
    for (size_t k = before; k < all.size(); ++k) {
        if (all[k].opCode == OP_EMIT) {
            emitted.push_back(JobDecoder::EmitAddress(all[k]));
        }
    }
    ASSERT_EQ(emitted.size(), 6u) << "a DMA, the pass and a patch per stored pass";
    const uint64_t state = State();
    for (uint64_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const uint64_t job = reinterpret_cast<uint64_t>(jobs[i].job);
        const std::vector<JobDecoder::DmaCommand> expected = {
            {tables[i] + BUFFER_SLOT, state, 8},
            {tables[i] + CAPACITY_SLOT, state + Xfb::MAX_VERTICES_OFFSET, 4},
            {job + MAX_XF_PRIMITIVE_BIT / 8, state + Xfb::MAX_PRIMITIVES_OFFSET, 4},
        };
        EXPECT_EQ(JobDecoder::DmaCommands(emitted[3 * i]), expected);
        EXPECT_EQ(emitted[3 * i + 1], job);
        EXPECT_EQ(JobDecoder::ReadFcp(emitted[3 * i + 2]).fcpType, uint32_t{GPU_FCP_TYPE_XFB_POSITION_PATCH});
    }
    Front().EndRenderPass();
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

// The emulated geometry stage's table counts only while transform feedback
// is active or paused; the descriptor keeps its address in 16-byte units
// and the upper half comes from the descriptor's own address.
TEST_F(XfbTest, TheGeometryStagesTableIsTakenWhileActiveOrPaused)
{
    const uint64_t block = Impl().GetCommandMemAllocator()->AllocSameVa(64, 16, Core::DEV_MEM_TYPE_CMD_STATE);
    ASSERT_NE(block, 0u);
    auto* rmu = reinterpret_cast<Core::GpuRmu*>(block);
    memset(rmu, 0, sizeof(*rmu));
    constexpr uint32_t TABLE_LOW = 0x00ABCDE0;
    DescLayout::Store<DescLayout::Rmu::BvsCsRtRmuAddr>(rmu, TABLE_LOW >> 4);
    const uint64_t expected = (block & ~0xFFFFFFFFULL) | TABLE_LOW;
    struct Case {
        const char* name;
        bool active, paused;
        uint64_t table;
    } cases[] = {
        {"inactive", false, false, 0},
        {"active", true, false, expected},
        {"paused", false, true, expected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Impl().GetXfbState().rmuAddress = 0;
        Impl().GetXfbState().active = c.active;
        Impl().SetXfbPause(c.paused);
        Core::XfbManager::SaveRmuAddrForGSXfb(Impl(), *rmu);
        EXPECT_EQ(Impl().GetXfbState().rmuAddress, c.table);
    }
    Impl().GetXfbState().active = false;
    Impl().SetXfbPause(false);
}

TEST_F(XfbTest, APausedDrawsVertexCapacityIsClearedOnTheDevice)
{
    BeginPassAndBind(0, 480, false);
    Core::BeginXfbBuffers(Front(), 0, 0, nullptr, nullptr);
    Impl().SetXfbPause(true);
    uint8_t* table = reinterpret_cast<uint8_t*>(m_table);
    const uint32_t capacity = 30;
    memcpy(table + CAPACITY_SLOT, &capacity, 4);
    memcpy(table + CAPACITY_SLOT + 4, &capacity, 4);
    Core::XfbManager::ClearXfbRemainingCapacity(Impl());
    Core::EndXfbBuffers(Front(), 0, 0, nullptr, nullptr);
    Front().EndRenderPass();
    ASSERT_EQ(Front().End(), EC_SUCCESS);
    EXPECT_EQ(Xfb::Read32(table + CAPACITY_SLOT), capacity) << "nothing is cleared before the device runs";
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(Submit(queueId));
    EXPECT_EQ(Xfb::Read32(table + CAPACITY_SLOT), 0u);
    EXPECT_EQ(Xfb::Read32(table + CAPACITY_SLOT + 4), capacity) << "only the 4 bytes of the slot";
}

// The GLES flavour's programs read their strides from the table: each
// transform-feedback draw writes the written bindings' strides there and
// every binding's into the stride record.
TEST_F(XfbTest, GlesDrawsPutTheirStridesIntoTheTable)
{
    Core::Device* device = &Device();
    Core::CommandBuffer gles(*device, m_host, Core::ApiMode::GLES);
    ASSERT_NO_FATAL_FAILURE(BeginGles(gles));
    Core::CommandBufferInternal& impl = gles.GetImpl();
    impl.SetXfbExternedMode(false);
    Core::BoundPipelineInfo& bound = impl.GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS);
    bound.program = m_program.get();
    bound.pipeline = m_pipeline.get();
    const uint64_t table = impl.GetCommandMemAllocator()->AllocSameVa(128, 16, Core::DEV_MEM_TYPE_CMD_STATE);
    const uint64_t job = impl.GetCommandMemAllocator()->AllocSameVa(256, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA);
    ASSERT_NE(table, 0u);
    ASSERT_NE(job, 0u);
    memset(reinterpret_cast<void*>(table), 0, 128);
    impl.GetXfbState().rmuAddress = table;
    m_output.BindBufferMemoryInternal(OUTPUT_BASE, 480);
    Core::Buffer* buffers[] = {&m_output};
    Core::BindXfbBuffers(gles, 0, 1, buffers, nullptr, nullptr);
    Core::BeginXfbBuffers(gles, 0, 0, nullptr, nullptr);
    const uint64_t record = impl.GetXfbState().strideRecord;
    ASSERT_NE(record, 0u);
    // A record whose strides went stale: the draw writes them again.
    memset(reinterpret_cast<void*>(record), 0xFF, 16);
    Core::XfbManager::SetMaxXfPrimitiveOnCpu(impl, 12, 1, 0);
    Core::XfbManager::ProcessXfb(impl, job, Core::XFB_TYPE_DRAW);
    const uint8_t* t = reinterpret_cast<const uint8_t*>(table);
    EXPECT_EQ(Xfb::Read32(t + STRIDE_SLOT), 16u);
    const uint8_t* r = reinterpret_cast<const uint8_t*>(record);
    EXPECT_EQ(Xfb::Read32(r), 16u);
    for (uint32_t i = 1; i < Xfb::BINDINGS; ++i) {
        EXPECT_EQ(Xfb::Read32(r + 4 * i), 0u) << "binding " << i << " writes nothing";
    }
    EXPECT_EQ(Xfb::Read64(t + BUFFER_SLOT), OUTPUT_BASE);
    EXPECT_EQ(ReadState(impl.GetXfbState().remainingBuffer).total, 192u);
    EXPECT_EQ(gles.End(), EC_SUCCESS);
}

// A GLES begin with a primitives-generated query active counts into that
// query's block, in either mode, and leaves what the block holds: work
// already counted into it is not lost.
TEST_F(XfbTest, AGlesBeginCountsIntoTheActivePrimitivesQueryAndKeepsItsCounts)
{
    Core::Device* device = &Device();
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "extended mode" : "CPU mode");
        Core::CommandBuffer gles(*device, m_host, Core::ApiMode::GLES);
        ASSERT_NO_FATAL_FAILURE(BeginGles(gles));
        Core::CommandBufferInternal& impl = gles.GetImpl();
        impl.SetXfbExternedMode(extended);
        Core::BoundPipelineInfo& bound = impl.GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS);
        bound.program = m_program.get();
        bound.pipeline = m_pipeline.get();
        const uint64_t block = impl.GetCommandMemAllocator()->AllocSameVa(32, 32, Core::DEV_MEM_TYPE_CMD_STATE);
        ASSERT_NE(block, 0u);
        const uint64_t counted[4] = {7, 5, 0, 0};
        memcpy(reinterpret_cast<void*>(block), counted, sizeof(counted));
        Core::QueryInfo& queries = impl.GetQueryInfo();
        queries.flags[Core::QUERY_PRIMITIVES_GENERATED] = true;
        queries.resultAddress = block;
        m_output.BindBufferMemoryInternal(OUTPUT_BASE, 480);
        Core::Buffer* buffers[] = {&m_output};
        Core::BindXfbBuffers(gles, 0, 1, buffers, nullptr, nullptr);
        Core::BeginXfbBuffers(gles, 0, 0, nullptr, nullptr);
        EXPECT_EQ(impl.GetXfbState().queryAddress, block);
        EXPECT_EQ(memcmp(reinterpret_cast<const void*>(block), counted, sizeof(counted)), 0);
        EXPECT_EQ(impl.GetErrorState(), EC_SUCCESS);
        queries.flags[Core::QUERY_PRIMITIVES_GENERATED] = false;
        queries.resultAddress = 0;
        EXPECT_EQ(gles.End(), EC_SUCCESS);
    }
}

}  // namespace
