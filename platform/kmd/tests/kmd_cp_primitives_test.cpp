// The primitive counts a binning job writes where its query is on: the
// primitives its draws make and, with transform feedback on, those it let
// through under its limit.
#include "cp_test_support.h"

using namespace CpTestSupport;

namespace {

// These are offsets into mem.block, not addresses. A 64-bit field takes mem.Base() plus the
// offset, and a 32-bit field takes what Low() gives for it.
constexpr uint64_t JOB = 0x9000;
constexpr uint64_t COUNTS = 0xB000;
constexpr uint64_t RECORDS = 0xB100;
constexpr uint64_t DRAW_COUNT = 0xB200;
// No case expects this value, so a test can tell a block that was never written from one written
// with a count of 0.
constexpr uint64_t UNTOUCHED = 0x5A5A5A5A5A5A5A5AULL;

// The two counts in the order they lie in memory: made at byte 0 of the block, written at byte 8.
struct Counts {
    uint64_t made;
    uint64_t written;
};

// A test calls Draw(), overwrites the fields its case is about through the pointer it gets back,
// then calls RunJob() and Read(). Calling Draw() again undoes the earlier changes to the fields it
// stores.
class CpPrimitivesTest : public CpTest {
protected:
    // A direct draw with the query on and a block of stale counts.
    uint8_t* Draw(GpuPsoTopology topology, uint32_t vertices, uint32_t instances, bool xfb, uint32_t limit)
    {
        using namespace DescLayout;
        // The cases of a test share one front end, and some leave it faulted, which would stop the
        // next case's job from running.
        cp.Reset();
        // The stores below replace fields of the job and pipeline state that Binning() sets up, so
        // they have to come after it.
        uint8_t* bjd = reinterpret_cast<uint8_t*>(Binning(mem, JOB, 1));
        Store<Pso::Topology>(mem.block.data() + At::PSO, topology);
        Store<Bjd::VertexCount>(bjd, vertices);
        Store<Bjd::InstanceCount>(bjd, instances);
        Store<Bjd::DrawCount>(bjd, 1U);
        Store<Bjd::PrimitivesQueryEnable>(bjd, GpuBjdPrimitivesQueryEnable{1});
        Store<Bjd::PrimitivesQueryResultPtr>(bjd, Low(mem, COUNTS));
        Store<Bjd::TransformFeedbackEnable>(bjd, GpuBjdTransformFeedbackEnable{xfb ? 1U : 0U});
        Store<Bjd::MaxXfPrimitive>(bjd, limit);
        // Stale values in both words show that the job stores its counts and does not add to what
        // is there: a draw of 4 primitives must leave exactly 4.
        memcpy(mem.block.data() + COUNTS, &UNTOUCHED, 8);
        memcpy(mem.block.data() + COUNTS + 8, &UNTOUCHED, 8);
        return bjd;
    }
    // Indirect records of {count, instances}, the rest of each record 0.
    void Records(uint32_t stride, std::initializer_list<std::pair<uint32_t, uint32_t>> draws)
    {
        // Clears everything from RECORDS up to DRAW_COUNT, so a job that reads too many records
        // finds draws of nothing, not those of an earlier case.
        memset(mem.block.data() + RECORDS, 0, 0x100);
        uint64_t at = RECORDS;
        // The stride alone spaces the records: with 32 they start at 0xB100, 0xB120 and 0xB140.
        // Three of them take 96 of the 256 bytes cleared above.
        for (const auto& d : draws) {
            memcpy(mem.block.data() + at, &d.first, 4);
            memcpy(mem.block.data() + at + 4, &d.second, 4);
            at += stride;
        }
    }
    bool RunJob() { return Run(Stream().Add(EmitWords(1, mem.Base() + JOB, true))); }
    Counts Read() const
    {
        Counts c{};
        memcpy(&c.made, mem.block.data() + COUNTS, 8);
        memcpy(&c.written, mem.block.data() + COUNTS + 8, 8);
        return c;
    }
};

TEST_F(CpPrimitivesTest, ADirectDrawCountsItsTopologysPrimitivesUnderTheLimit)
{
    // Whole primitives are counted per instance and then multiplied. A list of 14 vertices makes
    // 14 / 3 = 4 triangles, a strip of 12 makes 10 per instance and so 20 for two, a fan of 6
    // makes 4, and a list with adjacency uses 6 vertices for each triangle, so 12 make 2. A line
    // strip of one vertex must give 0, not wrap below it.
    struct Case {
        const char* name;
        GpuPsoTopology topology;
        uint32_t vertices, instances;
        bool xfb;
        uint32_t limit;
        // With transform feedback on, written is the smaller of made and the limit, as in 20 made
        // under a limit of 15 giving 15. With it off, written is 0 whatever the limit.
        Counts expected;
    } cases[] = {
        {"12 triangle-list vertices", GPU_PSO_TOPOLOGY_TRIANGLE_LIST, 12, 1, true, 10, {4, 4}},
        {"a partial triangle is not made", GPU_PSO_TOPOLOGY_TRIANGLE_LIST, 14, 1, true, 10, {4, 4}},
        {"instances multiply", GPU_PSO_TOPOLOGY_TRIANGLE_LIST, 12, 3, true, 100, {12, 12}},
        {"the limit holds back the rest", GPU_PSO_TOPOLOGY_TRIANGLE_LIST, 36, 1, true, 10, {12, 10}},
        {"a limit of 0 lets none through", GPU_PSO_TOPOLOGY_TRIANGLE_LIST, 12, 1, true, 0, {4, 0}},
        {"without transform feedback none is written", GPU_PSO_TOPOLOGY_TRIANGLE_LIST, 12, 1, false, 10, {4, 0}},
        {"points", GPU_PSO_TOPOLOGY_POINT_LIST, 5, 2, true, 100, {10, 10}},
        {"line list", GPU_PSO_TOPOLOGY_LINE_LIST, 7, 1, true, 100, {3, 3}},
        {"line strip", GPU_PSO_TOPOLOGY_LINE_STRIP, 7, 1, true, 100, {6, 6}},
        {"a line strip of one vertex", GPU_PSO_TOPOLOGY_LINE_STRIP, 1, 1, true, 100, {0, 0}},
        {"triangle strip, two instances", GPU_PSO_TOPOLOGY_TRIANGLE_STRIP, 12, 2, true, 15, {20, 15}},
        {"triangle fan", GPU_PSO_TOPOLOGY_TRIANGLE_FAN, 6, 1, true, 100, {4, 4}},
        {"triangle list with adjacency", GPU_PSO_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY, 12, 1, true, 100, {2, 2}},
        {"patches are not tessellated here", GPU_PSO_TOPOLOGY_PATCH_LIST, 12, 1, true, 100, {0, 0}},
        {"no instances", GPU_PSO_TOPOLOGY_TRIANGLE_LIST, 12, 0, true, 100, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Draw(c.topology, c.vertices, c.instances, c.xfb, c.limit);
        ASSERT_TRUE(RunJob()) << cp.Fault();
        const Counts got = Read();
        EXPECT_EQ(got.made, c.expected.made);
        EXPECT_EQ(got.written, c.expected.written);
    }
}

// The records' counts are read when the job runs; a count buffer lowers
// the draw count, never raises it.
TEST_F(CpPrimitivesTest, AnIndirectJobSumsItsRecordsThenLimitsTheWhole)
{
    using namespace DescLayout;
    struct Case {
        const char* name;
        GpuBjdMdiType type;
        // The most records the job may use. It replaces the 1 that Draw() stores, and a count
        // buffer of 7 over a draw count of 1 still gives one draw.
        uint32_t drawCount;
        int64_t countBuffer;   // -1: none
        // The records make 12 / 3 = 4, 9 / 3 * 2 = 6 and 6 / 3 = 2 triangles. The limit of 10
        // applies to their sum of 12; applied to each record it would let all 12 through. A count
        // buffer of 2 stops after 4 + 6 = 10.
        Counts expected;
    } cases[] = {
        {"three draws", GPU_BJD_MDI_INDIRECT, 3, -1, {4 + 6 + 2, 10}},
        {"indexed records", GPU_BJD_MDI_INDIRECT_INDEXED, 3, -1, {12, 10}},
        {"a count buffer of 2", GPU_BJD_MDI_INDIRECT, 3, 2, {10, 10}},
        {"a count buffer above the draw count", GPU_BJD_MDI_INDIRECT, 1, 7, {4, 4}},
        {"a count buffer of 0", GPU_BJD_MDI_INDIRECT, 3, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The direct counts are deliberately far off: a job that used them would make 333 * 999 =
        // 332667 triangles, so a pass shows that the records were read instead.
        uint8_t* bjd = Draw(GPU_PSO_TOPOLOGY_TRIANGLE_LIST, 999, 999, true, 10);
        Records(32, {{12, 1}, {9, 2}, {6, 1}});
        Store<Bjd::MdiType>(bjd, c.type);
        Store<Bjd::MdiStride>(bjd, 32U);
        Store<Bjd::DrawCount>(bjd, c.drawCount);
        Store<Bjd::MdiBuffer>(bjd, static_cast<unsigned long>(mem.Base() + RECORDS));
        // A count buffer of 0 is a case of its own and means no draws, which is why having none is
        // marked by -1.
        if (c.countBuffer >= 0) {
            const uint32_t count = static_cast<uint32_t>(c.countBuffer);
            memcpy(mem.block.data() + DRAW_COUNT, &count, 4);
            Store<Bjd::DrawCountIndirectEnable>(bjd, GpuBjdDrawCountIndirectEnable{1});
            Store<Bjd::DrawCountIndirectBufferPtr>(bjd, static_cast<unsigned long>(mem.Base() + DRAW_COUNT));
        }
        ASSERT_TRUE(RunJob()) << cp.Fault();
        const Counts got = Read();
        EXPECT_EQ(got.made, c.expected.made);
        EXPECT_EQ(got.written, c.expected.written);
    }
}

// Without the query, and in the emulation passes that count what their
// own programs make, the block is left alone.
TEST_F(CpPrimitivesTest, TheBlockIsLeftAloneWithoutTheQueryOrInAnEmulationPass)
{
    using namespace DescLayout;
    // Transform feedback stays on and the block stays reachable, so the cleared query enable is
    // the only thing that can keep the counts from being written.
    uint8_t* bjd = Draw(GPU_PSO_TOPOLOGY_TRIANGLE_LIST, 12, 1, true, 10);
    Store<Bjd::PrimitivesQueryEnable>(bjd, GpuBjdPrimitivesQueryEnable{0});
    ASSERT_TRUE(RunJob()) << cp.Fault();
    EXPECT_EQ(Read().made, UNTOUCHED);
    EXPECT_EQ(Read().written, UNTOUCHED);

    for (GpuBjdProcessingPass pass : {GPU_BJD_PASS_TESS_FIRST, GPU_BJD_PASS_TESS_SECOND, GPU_BJD_PASS_TESS_THIRD,
                                      GPU_BJD_PASS_GEOMETRY_POST}) {
        SCOPED_TRACE(static_cast<unsigned>(pass));
        // Draw() turns the query back on and restores the stale pattern, which leaves the pass as
        // the only difference from a job that counts.
        bjd = Draw(GPU_PSO_TOPOLOGY_TRIANGLE_LIST, 12, 1, true, 10);
        Store<Bjd::ProcessingPass>(bjd, pass);
        ASSERT_TRUE(RunJob()) << cp.Fault();
        EXPECT_EQ(Read().made, UNTOUCHED);
        EXPECT_EQ(Read().written, UNTOUCHED);
    }
}

// A geometry draw's pre-binning pass assembles the application's
// primitives: it counts them as an ordinary job would, for the geometry
// passes' counters to share out.
TEST_F(CpPrimitivesTest, AGeometryPreBinningPassCountsTheApplicationsPrimitives)
{
    using namespace DescLayout;
    // 12 / 3 * 2 = 8 triangles are made. Transform feedback is off, yet the second word must still
    // be stored as 0 and not keep its stale pattern.
    uint8_t* bjd = Draw(GPU_PSO_TOPOLOGY_TRIANGLE_LIST, 12, 2, false, 0);
    Store<Bjd::ProcessingPass>(bjd, GPU_BJD_PASS_GEOMETRY_PRE);
    ASSERT_TRUE(RunJob()) << cp.Fault();
    EXPECT_EQ(Read().made, 8u);
    EXPECT_EQ(Read().written, 0u);
}

// A block, records or count the job cannot reach stop the queue rather
// than write or read elsewhere.
TEST_F(CpPrimitivesTest, AnUnreachableBlockRecordOrCountFaults)
{
    using namespace DescLayout;
    const uint64_t end = mem.block.size();
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas that capture nothing, so the memory and its
        // end are handed in as arguments.
        void (*damage)(uint8_t* bjd, const Memory& mem, uint64_t end);
    } cases[] = {
        {"null block", [](uint8_t* bjd, const Memory&, uint64_t) { Store<Bjd::PrimitivesQueryResultPtr>(bjd, 0U); }},
        {"block past the end",
         [](uint8_t* bjd, const Memory& m, uint64_t e) { Store<Bjd::PrimitivesQueryResultPtr>(bjd, Low(m, e - 8)); }},
        {"records past the end",
         [](uint8_t* bjd, const Memory& m, uint64_t e) {
             Store<Bjd::MdiType>(bjd, GPU_BJD_MDI_INDIRECT);
             Store<Bjd::MdiStride>(bjd, 16U);
             Store<Bjd::DrawCount>(bjd, 2U);
             // The first record starts 24 bytes before the end and fits. The second starts 8 bytes
             // before it, so its count and instances would fit but the rest of its 16 bytes would
             // not, and the job must fault all the same.
             Store<Bjd::MdiBuffer>(bjd, static_cast<unsigned long>(m.Base() + e - 24));
         }},
        {"unmapped count",
         [](uint8_t* bjd, const Memory& m, uint64_t e) {
             Store<Bjd::MdiType>(bjd, GPU_BJD_MDI_INDIRECT);
             Store<Bjd::MdiStride>(bjd, 16U);
             Store<Bjd::MdiBuffer>(bjd, static_cast<unsigned long>(m.Base() + RECORDS));
             Store<Bjd::DrawCountIndirectEnable>(bjd, GpuBjdDrawCountIndirectEnable{1});
             // The records named above are readable, so the count's own address is what has to
             // raise the fault.
             Store<Bjd::DrawCountIndirectBufferPtr>(bjd, static_cast<unsigned long>(m.Base() + e + 0x1000));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* bjd = Draw(GPU_PSO_TOPOLOGY_TRIANGLE_LIST, 12, 1, true, 10);
        Records(16, {{3, 1}});
        // The damage goes in last, since Draw() would store good values over it.
        c.damage(bjd, mem, end);
        EXPECT_FALSE(RunJob());
        EXPECT_EQ(cp.Fault(), Kmd::CP_FAULT_BAD_ADDRESS);
        // Where the block itself is good and the records or the count are not, this shows that the
        // fault comes before any count is stored.
        EXPECT_EQ(Read().made, UNTOUCHED);
    }
}

}  // namespace
