// The per-draw resource-mapping and shader-binding builds of a graphics
// program over real command lists and command memory: table reuse, the
// slots of the resource-mapping block, the copies, the constant-folding
// jobs, the trailing barrier and the internal-uniform constant buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "umd/vulkan/cmdlist/tests/pool_fixture.h"
#include "umd/vulkan/shader/tests/fragment_shader_test_access.h"
#include "umd/vulkan/shader/tests/shader_test_access.h"
#include "umd/vulkan/cmdlist/tests/model_queue_fixture.h"
#include "platform/kmd/kmd_model.h"
#include "umd/base/base_context.h"
#include "umd/base/tri_queue.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rmu.h"
#include "umd/desc/sbd.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/cmdbuf/rmu_builder.h"
#include "umd/vulkan/cmdbuf/sbd_builder.h"
#include "umd/desc/resource_desc.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/shader/tests/compute_stage_test_access.h"
#include "umd/vulkan/shader/tests/vertex_shader_test_access.h"

namespace {

namespace CQ = Core::CQ;

// Short names for the four instruction kinds the tests pick out of a recorded stream: SetDesc
// carries bit-field writes into the job descriptor, M2M the table copies, Emit the folding jobs
// and Barrier the wait behind the tessellation builders.
constexpr uint32_t TABLES_OP_SETDESC = CQ::Cmd::SetDesc::opCode;
constexpr uint32_t TABLES_OP_M2M = CQ::Cmd::M2M::opCode;
constexpr uint32_t TABLES_OP_EMIT = CQ::Cmd::Emit::opCode;
constexpr uint32_t TABLES_OP_BARRIER = CQ::Cmd::Barrier::opCode;
// These are bit positions in the job descriptor: a stage's block base (3136 binning vertex, 2560
// vertex, 2752 fragment) plus 64 for its constant-buffer table. Elsewhere in the tests the same
// block is used at +0 for textures, +32 for samplers, +96 for storage descriptors and +160 for the
// filter table.
constexpr unsigned BVS_SBD_CSHARP = 3136 + 64;
constexpr unsigned VS_SBD_CSHARP = 2560 + 64;
constexpr unsigned FS_SBD_CSHARP = 2752 + 64;

// One decoded instruction. The header stays in words[0], so payload indices start at 1 and a whole
// instruction can be compared with the words an encoder helper returns.
struct TablesInstruction {
    uint32_t opCode;
    std::vector<uint32_t> words;
};

// One bit-field write of a SetDesc instruction: first bit, width in bits (already plus one, not as
// encoded) and the value, right-aligned whatever the bit position.
struct TablesWrite {
    uint32_t bit;
    uint32_t width;
    uint64_t value;
};

// Decodes the raw words of the pool's normal command lists, in pool order, so the tests can
// compare what was really recorded. Lists of other types are skipped. The result is a copy, so it
// stays valid when later builds append to the pool, but it has to be taken again to see them.
std::vector<TablesInstruction> TablesInstructions(Core::CommandListPool& pool)
{
    std::vector<TablesInstruction> out;
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        if ((*it).GetType() != Core::CommandListBase::TYPE_NORMAL) {
            continue;
        }
        const Core::CommandListImpl* list = (*it).GetImpl<Core::CommandListImpl>();
        const uint32_t* w = list->GetWords();
        const uint32_t n = list->GetCount();
        for (uint32_t i = 0; i < n;) {
            uint32_t size = CQ::InstructionWords(w[i]);
            // A length that would run past the list is cut to the words that remain, which keeps
            // the copy below inside the list even when its last instruction is incomplete.
            size = i + size > n ? n - i : size;
            out.push_back({CQ::GetField<CQ::Cmd::Header::OpCode2>(w[i]), std::vector<uint32_t>(w + i, w + i + size)});
            i += size;
        }
    }
    return out;
}

// Flattens the SetDesc instructions into single writes, in recording order. Behind the header they
// are triples: a word with the first bit in its low 16 bits and the width minus one in its high
// 16, then the low and high halves of the value. For example 2912 | 30 << 16 decodes to bit 2912,
// width 31.
std::vector<TablesWrite> TablesWrites(const std::vector<TablesInstruction>& list)
{
    std::vector<TablesWrite> out;
    for (const TablesInstruction& inst : list) {
        if (inst.opCode != TABLES_OP_SETDESC) {
            continue;
        }
        // The bound k + 3 <= size admits complete triples, so a cut-off tail cannot be read past
        // the vector's end.
        for (size_t k = 1; k + 3 <= inst.words.size(); k += 3) {
            out.push_back({inst.words[k] & 0xFFFFU, (inst.words[k] >> 16) + 1,
                           inst.words[k + 1] | static_cast<uint64_t>(inst.words[k + 2]) << 32});
        }
    }
    return out;
}

// The writes appended since `before` writes had been made.
std::vector<TablesWrite> WritesOfTablesBuild(Core::CommandListPool& pool, size_t before)
{
    // The whole stream is decoded again and the first `before` writes are dropped, which works
    // because a build appends to the pool. Take `before` as a count of writes, not of
    // instructions: one SetDesc can hold several. The min keeps the erase in range if fewer writes
    // are found.
    std::vector<TablesWrite> w = TablesWrites(TablesInstructions(pool));
    w.erase(w.begin(), w.begin() + static_cast<long>(std::min(before, w.size())));
    return w;
}

// Filters by opcode and keeps the recording order. Tests depend on that order, for instance when
// they take copies 0 to 2 as the vertex stage's and copy 3 as the fragment stage's.
std::vector<TablesInstruction> OfOp(const std::vector<TablesInstruction>& list, uint32_t op)
{
    std::vector<TablesInstruction> out;
    for (const TablesInstruction& inst : list) {
        if (inst.opCode == op) {
            out.push_back(inst);
        }
    }
    return out;
}

// An Emit instruction holds a 48-bit job address: the low 32 bits in word 1 and the upper 16 in
// the low half of word 2. The tests turn the result into a pointer and read the job through it, so
// the emulated command memory has to be readable by the CPU at its device address.
uint64_t EmittedJob(const TablesInstruction& emit)
{
    return emit.words[1] | static_cast<uint64_t>(emit.words[2] & 0xFFFFU) << 32;
}

// The sub-channel comes from the header word. The folding tests expect 1 for jobs of the vertex
// stage and 4 for those of the fragment stage.
uint32_t EmitChannel(const TablesInstruction& emit)
{
    return CQ::GetField<CQ::Cmd::Header::SubChannelType>(emit.words[0]);
}

// The address a merged write keeps of a table: 28 bits of address / 16 (a
// table must lie below 4 GiB; the emulated device's do not).
uint64_t MergedAddress(uint64_t table)
{
    // Worked example: 0x4000120000 >> 4 is 0x400012000, and the 28-bit mask leaves 0x00012000.
    // Address bits 32 and up are lost, so expected values must go through this function before
    // they are compared with a field.
    return (table >> 4) & 0x0FFFFFFFU;
}

// Reads one field of the resource-mapping block. The field type F carries the position and width,
// so the value comes back right-aligned and in its stored form, for example a count minus one.
template <typename F>
uint64_t RmuField(const Core::GpuRmu& rmu)
{
    return DescLayout::Load<F>(rmu.bytes);
}

// Shared ground for the table tests: a vertex and a fragment stage, the draw's state and two
// pools, the main one and `deferring` for the fragment folding jobs. A test describes its stages,
// sets `changed`, then calls Rmu() or Sbd() and decodes the pools. State carries over between
// calls on purpose, since reuse of the last draw's tables is much of what is tested.
class DrawTablesTest : public PoolFixture {
protected:
    void SetUp() override
    {
        PoolFixture::SetUp();
        deferring.SetCommandMemAllocator(&cmd);
        info.pipelineInfo = &state;
        info.jobCounter = &jobCounter;
        // Bits 0x11 stand for a vertex and fragment program. The tessellation tests add 0x6, and
        // 0x8 is the flag that forces a rebuild.
        info.stageMask = 0x11;
        // The build gets the address of `changed`, not its value, because a successful build
        // clears the word. A test that wants another rebuild must set it again.
        info.resourceChangeMask = &changed;
        // The build stores the address of the last vertex-side table through this pointer, at full
        // width. The fields of the resource-mapping block keep just 28 bits of it, so the tests
        // take the true address from here.
        info.xfbRmuSlot = &vertexSlot;
        merge.encoder = &deferEncoder;
        // Vertex tables depend on resource bit 0 and fragment tables on bit 1, so a test chooses
        // the stage to rebuild with `changed` = 0x1, 0x2 or 0x3. A bit such as 0x4 concerns
        // neither stage.
        Core::ShaderTestAccess::Uniforms(vertex).resourceMask = 0x1;
        Core::ShaderTestAccess::Uniforms(fragment).resourceMask = 0x2;
        stages.vertex = &vertex;
        stages.fragment = &fragment;
    }
    // The folding chains the tests hang on the stages are theirs, not the
    // stages' to free.
    void TearDown() override
    {
        // Nodes declared in a test body are out of scope by now, so the pointers are just reset
        // here and not followed. This has to happen before the stage members are destroyed.
        Core::ShaderTestAccess::Ebin(vertex).constFoldingNode = nullptr;
        Core::ShaderTestAccess::Ebin(fragment).constFoldingNode = nullptr;
        PoolFixture::TearDown();
    }

    // Gives a stage its register count (4 bytes each, which sets the table's size) and its copy
    // slices. The stage keeps a raw pointer to the slices, so they are first copied into a vector
    // of the fixture that outlives the call. Calling again for the same stage replaces that vector
    // and renews the pointer.
    void Stage(Core::Shader& stage, uint32_t registers, const std::vector<Core::RmuSlice>& slices)
    {
        // Two vectors, so that describing one stage does not invalidate the other's pointer. A
        // stage of any kind but vertex would share the fragment vector, which is why the
        // tessellation tests set their stages' fields directly.
        std::vector<Core::RmuSlice>& kept = stage.GetKind() == Core::SHADER_KIND_VERTEX ? vertexSlices : fragmentSlices;
        kept = slices;
        Core::ShaderTestAccess::Ebin(stage).registerCount = registers;
        Core::ShaderTestAccess::Ebin(stage).rmuSlices = kept.data();
        Core::ShaderTestAccess::Ebin(stage).rmuSliceCount = static_cast<uint32_t>(kept.size());
    }

    // Runs the resource-mapping build with the fixture's state. `programStages` selects the stage
    // builders to run, while info.stageMask is a separate input: the reuse test sets the forcing
    // flag 0x8 there and leaves this argument alone.
    ErrorCode Rmu(uint32_t programStages = 0x11)
    {
        return Core::BuildGraphicsRmu(stages, programStages, rmu, encoder, info, cmd, merge);
    }
    // Runs the shader-binding build. `changeMask` is an in-out value: a build adds the descriptor
    // areas it touched and does not clear earlier ones, so the caller zeroes it to see the effect
    // of a single build.
    ErrorCode Sbd(uint32_t& changeMask, uint32_t programStages = 0x11)
    {
        // The builders add their writes to an open SetDesc instruction, so the begin and end
        // belong around the call. A build without writes leaves no instruction behind, and the
        // tests that compare instruction counts rely on that.
        encoder.BeginSetDesc(0);
        const ErrorCode result = Core::BuildGraphicsSbd(stages, programStages, encoder, cmd, changeMask, info);
        encoder.EndSetDesc();
        return result;
    }

    Core::CommandListPool deferring{host, NULL_JOB, nullptr};
    // Two encoders over two pools: the main encoder is passed to the builds directly, and the
    // deferring one reaches them through merge.encoder. Members are initialised in declaration
    // order, so `deferring` has to stay above `deferEncoder`.
    Core::PayloadEncoder<1, Core::CommandListPool> encoder{&pool};
    Core::PayloadEncoder<1, Core::CommandListPool> deferEncoder{&deferring};
    Core::BoundPipelineInfo state;
    Core::ResourceInfo info;
    Core::ConstFoldingMergeInfo merge;
    uint32_t changed = 0;
    // The next free folding job index. Starting at 20 keeps counted indices apart from the fixed
    // index 10 that a lone fragment job takes.
    uint32_t jobCounter = 20;
    uint64_t vertexSlot = 0;
    Core::VertexShader vertex;
    Core::FragmentShader fragment;
    Core::GraphicsStages stages;
    std::vector<Core::RmuSlice> vertexSlices;
    std::vector<Core::RmuSlice> fragmentSlices;
    Core::GpuRmu rmu{};
};

// ---- resource-mapping tables ---------------------------------------------------------------

TEST_F(DrawTablesTest, TablesAreRebuiltOnlyForChangedResourcesOrForcedFlag)
{
    // Set 0's constant-buffer descriptors: entry 2 names the buffer.
    alignas(16) std::array<uint8_t, 64> setMemory{};
    // A set's memory is an array of 16-byte descriptors, and a slice that names entry 2 is
    // resolved through the address stored there. Only the address matters to this test, so the
    // remaining descriptor bytes stay zero.
    const uint64_t setBuffer = 0x0000004000310000ULL;
    std::memcpy(setMemory.data() + 2 * GPU_CSHARP_BYTES, &setBuffer, sizeof(setBuffer));
    state.setAddresses[0] = reinterpret_cast<uint64_t>(setMemory.data());
    const uint64_t interfaceAddress = 0x0000004000220000ULL;
    Core::ShaderTestAccess::SetInterfaceAddress(vertex, interfaceAddress);
    // Two slices of the interface buffer (one lookup) and one of set 0.
    Stage(vertex, 16, {{17U << 16 | 0xFFFFU, 0, 0, 16}, {17U << 16 | 0xFFFFU, 32, 16, 8}, {2U << 16, 4, 32, 12}});
    // A slice is {key, source offset, table offset, bytes}. The key has the buffer number in its
    // high half and the set in its low half, with 0xFFFF for a buffer outside the sets. So {2 <<
    // 16, 0, 0, 4} copies the first 4 bytes of the buffer in set 0, entry 2, to the start of the
    // table.
    Stage(fragment, 8, {{2U << 16, 0, 0, 4}});
    changed = 0x3;

    ASSERT_EQ(Rmu(), EC_SUCCESS);
    const std::vector<TablesInstruction> first = TablesInstructions(pool);
    const std::vector<TablesInstruction> copies = OfOp(first, TABLES_OP_M2M);
    // Three vertex slices and one fragment slice. Two slices that share a source buffer still give
    // two copies.
    ASSERT_EQ(copies.size(), 4u);
    const uint64_t vertexTable = vertexSlot;
    ASSERT_NE(vertexTable, 0u);
    EXPECT_EQ(vertexTable % 32, 0u);
    const std::array<uint32_t, 5> expected[] = {
        CQ::M2MWords(1, vertexTable, interfaceAddress, 16),
        CQ::M2MWords(1, vertexTable + 16, interfaceAddress + 32, 8),
        CQ::M2MWords(1, vertexTable + 32, setBuffer + 4, 12),
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(copies[i].words, std::vector<uint32_t>(expected[i].begin(), expected[i].end()));
    }
    // Counts are handed as table length in 32-byte units and kept minus
    // one: 16 registers hold 1, 8 registers hold 0.
    namespace R = DescLayout::Rmu;
    EXPECT_EQ(RmuField<R::BvsCsRtRmuCount>(rmu), 1u);
    EXPECT_EQ(RmuField<R::BvsCsRtRmuAddr>(rmu), MergedAddress(vertexTable));
    EXPECT_EQ(RmuField<R::FsRmuCount>(rmu), 0u);
    // The field yields just the low 32 bits of the table's address, so the next line compares it
    // with the copy's low destination word. The high part is not checked here.
    const uint64_t fragmentTable = RmuField<R::FsRmuAddr>(rmu) << 4;
    EXPECT_EQ(copies[3].words[1], static_cast<uint32_t>(fragmentTable));
    EXPECT_EQ(changed, 0u) << "the build clears the changed-resource word";
    EXPECT_TRUE(OfOp(first, TABLES_OP_BARRIER).empty()) << "vertex and fragment only: no barrier";

    // Nothing changed: no copy, no field.
    const Core::GpuRmu before = rmu;
    ASSERT_EQ(Rmu(), EC_SUCCESS);
    EXPECT_EQ(TablesInstructions(pool).size(), first.size());
    EXPECT_EQ(std::memcmp(rmu.bytes, before.bytes, sizeof(rmu.bytes)), 0);

    // Only the fragment stage's resources changed.
    changed = 0x2;
    // One copy more than before, and a new address in the fragment slot: a rebuild takes fresh
    // command memory and leaves the earlier table as it was. The vertex slot must still name its
    // first table.
    ASSERT_EQ(Rmu(), EC_SUCCESS);
    std::vector<TablesInstruction> now = TablesInstructions(pool);
    EXPECT_EQ(OfOp(now, TABLES_OP_M2M).size(), 5u);
    EXPECT_EQ(RmuField<R::BvsCsRtRmuAddr>(rmu), MergedAddress(vertexTable));
    EXPECT_NE(RmuField<R::FsRmuAddr>(rmu), MergedAddress(fragmentTable));

    // The forcing flag rebuilds both without any change.
    info.stageMask |= 8;
    ASSERT_EQ(Rmu(), EC_SUCCESS);
    now = TablesInstructions(pool);
    // The five earlier copies plus three vertex and one fragment copies. `changed` is 0 at this
    // point, so the flag alone caused the rebuild.
    EXPECT_EQ(OfOp(now, TABLES_OP_M2M).size(), 9u);
    EXPECT_NE(RmuField<R::BvsCsRtRmuAddr>(rmu), MergedAddress(vertexTable));
}

// A slice reaching past its table would copy over the command memory
// behind it: its reserved words stay no-ops, the other slices are copied.
TEST_F(DrawTablesTest, SliceReachingPastTheTableIsNotCopied)
{
    Core::ShaderTestAccess::SetInterfaceAddress(vertex, 0x0000004000220000ULL);
    // Eight registers make a 32-byte table. The slices end at bytes 16, 40 and 32: the second
    // reaches past the end and is dropped, and the third ends exactly at the limit and is kept.
    Stage(vertex, 8, {{17U << 16 | 0xFFFFU, 0, 0, 16}, {17U << 16 | 0xFFFFU, 0, 24, 16}, {17U << 16 | 0xFFFFU, 0, 16, 16}});
    changed = 0x1;
    ASSERT_EQ(Rmu(), EC_SUCCESS);
    const std::vector<TablesInstruction> list = TablesInstructions(pool);
    const std::vector<TablesInstruction> copies = OfOp(list, TABLES_OP_M2M);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].words[1], static_cast<uint32_t>(vertexSlot));
    EXPECT_EQ(copies[1].words[1], static_cast<uint32_t>(vertexSlot + 16));
    size_t nops = 0;
    for (const TablesInstruction& inst : list) {
        // A copy takes five words, reserved before the slice is checked. Words left at zero decode
        // as one-word no-ops, so the one dropped slice shows up as five of them, and the stream
        // behind it still decodes correctly.
        nops += inst.opCode == CQ::Cmd::Nop::opCode && inst.words == std::vector<uint32_t>{0U} ? 1 : 0;
    }
    EXPECT_EQ(nops, 5u);
}

// One vertex table can be named in up to three places: the binning slot in every case, the
// rendering slot when there is a rendering variant, and a further address slot with avs. With 24
// registers the table is 96 bytes, three units, and the count reads 2.
TEST_F(DrawTablesTest, VertexSlotsFollowTheRenderingVariant)
{
    namespace R = DescLayout::Rmu;
    Stage(vertex, 24, {});
    struct Case {
        const char* name;
        bool renderingVariant;
        bool avs;
    };
    const Case cases[] = {{"binning only", false, false}, {"rendering variant", true, false}, {"with avs", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::VertexShaderTestAccess::SetRenderingVariant(vertex, c.renderingVariant);
        Core::VertexShaderTestAccess::SetAvs(vertex, c.avs);
        // A pattern instead of zeros makes an untouched slot visible: a stray write of 0 would go
        // unnoticed in a cleared block. `before` keeps the pattern for the comparison of the slots
        // a case must leave alone.
        std::memset(rmu.bytes, 0xA5, sizeof(rmu.bytes));
        const Core::GpuRmu before = rmu;
        changed = 0x1;
        ASSERT_EQ(Rmu(), EC_SUCCESS);
        const uint64_t table = vertexSlot;
        EXPECT_EQ(RmuField<R::BvsCsRtRmuCount>(rmu), 2u);
        EXPECT_EQ(RmuField<R::BvsCsRtRmuAddr>(rmu), MergedAddress(table));
        if (c.renderingVariant) {
            EXPECT_EQ(RmuField<R::VsRmuCount>(rmu), 2u);
            EXPECT_EQ(RmuField<R::VsRmuAddr>(rmu), MergedAddress(table));
        } else {
            EXPECT_EQ(RmuField<R::VsRmuAddr>(rmu), RmuField<R::VsRmuAddr>(before));
            EXPECT_EQ(RmuField<R::VsRmuCount>(rmu), RmuField<R::VsRmuCount>(before));
        }
        if (c.avs) {
            EXPECT_EQ(RmuField<R::AvsRmuAddr>(rmu), MergedAddress(table));
        } else {
            EXPECT_EQ(RmuField<R::AvsRmuAddr>(rmu), RmuField<R::AvsRmuAddr>(before));
        }
        // The merged form writes 7 count bits and 28 address bits, the
        // rest of each field 0; other slots are untouched.
        EXPECT_EQ(rmu.bytes[0], 2u);
        EXPECT_EQ(rmu.bytes[1], 0xA5u) << "TcsRmuCount";
        EXPECT_EQ(rmu.bytes[5], 0xA5u) << "FsRmuCount";
        EXPECT_EQ(rmu.bytes[11] >> 4, 0u);
    }
}

// Three vertex folding nodes: two FCP jobs n and n+1, the third step in the
// binning job, depending on n+1; the next draw without a new table stops it.
TEST_F(DrawTablesTest, VertexFoldingChainsJobsIntoTheBinningJob)
{
    Stage(vertex, 8, {});
    // Nodes without sources or outputs: each job's block is its FCP
    // command alone, the descriptor array right behind it.
    std::array<Core::ConstFoldingNode, 3> nodes{};
    for (uint32_t i = 0; i < 3; ++i) {
        // Adding i << 23 gives the nodes the record words 0x00800001, 0x01000001 and 0x01800001.
        // They differ on purpose, so the first word of a job tells which node it was built from.
        DescLayout::PutBits(nodes[i].fcpRecord.bytes, 0, 32, 0x00800001ULL + (uint64_t{i} << 23));  // 1..3 packs
        nodes[i].packAddress = 0x0000004000400000ULL + 0x100 * i;
        DescLayout::PutBits(nodes[i].fcpCommand.bytes, 0, 44, 0x400050000ULL + 0x10 * i);
        nodes[i].next = i < 2 ? &nodes[i + 1] : nullptr;
    }
    const auto word0 = [&](uint32_t i) { return DescLayout::GetBits(nodes[i].fcpRecord.bytes, 0, 32); };
    Core::ShaderTestAccess::Ebin(vertex).constFoldingNode = &nodes[0];
    changed = 0x1;
    ASSERT_EQ(Rmu(), EC_SUCCESS);
    const std::vector<TablesInstruction> list = TablesInstructions(pool);
    const std::vector<TablesInstruction> emits = OfOp(list, TABLES_OP_EMIT);
    // Three nodes but two jobs: the last node of a vertex chain is not emitted and goes into the
    // binning job through the descriptor writes checked further down.
    ASSERT_EQ(emits.size(), 2u);
    namespace F = DescLayout::Fcp::_Fcp;
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(EmitChannel(emits[i]), 1u);
        const uint64_t job = EmittedJob(emits[i]);
        EXPECT_EQ(job % 64, 0u);
        const void* bytes = reinterpret_cast<const void*>(job);
        EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobIndex>(bytes), 20u + i);
        // The first job has no predecessor and stores 0. The second stores 20, the index of the
        // first, which makes the chain run in node order.
        EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobDependencyIndex1>(bytes), i == 0 ? 0u : 20u);
        EXPECT_EQ(DescLayout::GetBits(bytes, 0, 32), word0(i));
        const uint64_t command = DescLayout::Load<F::FcpCmdAddr>(bytes);
        // An FCP command is 16 bytes, and these nodes have no output commands, so the descriptor
        // array starts 16 bytes behind the command. Addresses inside the job are 32 bits wide,
        // hence the masks.
        EXPECT_EQ(DescLayout::Load<F::CsharpAddr>(bytes), (command + 16) & 0xFFFFFFFFu);
        EXPECT_EQ(DescLayout::Load<F::PackCmdAddr>(bytes), nodes[i].packAddress & 0xFFFFFFFFu);
    }
    // The two emitted jobs used indices 20 and 21. The step merged into the binning job takes none
    // from the counter.
    EXPECT_EQ(jobCounter, 22u);
    // The last SetDesc instruction: three writes into the binning job.
    const std::vector<TablesInstruction> groups = OfOp(list, TABLES_OP_SETDESC);
    ASSERT_FALSE(groups.empty());
    // The merged step is a single SetDesc with three writes: the record word with the command
    // address above it at bit 0, the descriptor and pack addresses at bit 64, and the dependency
    // on job 21, the last one emitted.
    EXPECT_EQ(groups.back().words[0], CQ::GetSetDescHeader(3));
    const std::vector<TablesWrite> w = TablesWrites({groups.back()});
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].bit, 0u);
    EXPECT_EQ(w[0].width, 64u);
    EXPECT_EQ(w[0].value & 0xFFFFFFFFu, word0(2));
    const uint64_t lastCommand = w[0].value >> 32;
    EXPECT_NE(lastCommand, 0u);
    EXPECT_EQ(w[1].bit, 64u);
    EXPECT_EQ(w[1].value, ((lastCommand + 16) & 0xFFFFFFFFu) | (nodes[2].packAddress & 0xFFFFFFFFu) << 32);
    EXPECT_EQ(w[2].bit, DescLayout::Jdh::JobDependencyIndex1::offset);
    EXPECT_EQ(w[2].value, 21u);
    EXPECT_TRUE(merge.pending);

    // No new table: the binning job's FCP control group is cleared once.
    const size_t before = list.size();
    // `changed` was cleared by the first build, so this draw makes no table, yet the binning job
    // would still carry the folding step. One write of 32 zero bits at bit 0 removes it and resets
    // `pending`, which is why the third build adds nothing.
    ASSERT_EQ(Rmu(), EC_SUCCESS);
    std::vector<TablesInstruction> now = TablesInstructions(pool);
    ASSERT_EQ(now.size(), before + 1);
    EXPECT_EQ(now.back().words, (std::vector<uint32_t>{CQ::GetSetDescHeader(1), 0U | 31U << 16, 0U, 0U}));
    EXPECT_FALSE(merge.pending);
    ASSERT_EQ(Rmu(), EC_SUCCESS);
    EXPECT_EQ(TablesInstructions(pool).size(), before + 1);
}

TEST_F(DrawTablesTest, FragmentFoldingGoesToTheDeferringPool)
{
    // Unlike a vertex chain, the fragment chain emits its last node as a job too, all of it
    // through the deferring encoder. Nothing is merged into the binning job, so `pending` stays
    // false.
    Stage(fragment, 8, {});
    std::array<Core::ConstFoldingNode, 2> nodes{};
    for (uint32_t i = 0; i < 2; ++i) {
        DescLayout::PutBits(nodes[i].fcpRecord.bytes, 0, 1, 1);
        DescLayout::PutBits(nodes[i].fcpCommand.bytes, 0, 44, 0x400060000ULL + 0x10 * i);
    }
    Core::ShaderTestAccess::Ebin(fragment).constFoldingNode = &nodes[0];
    struct Case {
        const char* name;
        bool chained;
        std::vector<uint32_t> indices;
        std::vector<uint32_t> dependencies;
        uint32_t counterAfter;
    };
    const Case cases[] = {
        {"a lone node takes index 10", false, {10}, {0}, 20},
        {"a chain takes the counter", true, {20, 21}, {0, 20}, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Linking or unlinking the second node turns the same storage into a chain or a lone node.
        // The lone node uses the fixed index 10 and leaves the counter at 20, while the chain
        // takes 20 and 21 and moves it to 22.
        nodes[0].next = c.chained ? &nodes[1] : nullptr;
        jobCounter = 20;
        // The deferring pool keeps the jobs of earlier cases, so their number is taken first and
        // that many are removed from the front before the case is judged.
        const size_t deferredBefore = OfOp(TablesInstructions(deferring), TABLES_OP_EMIT).size();
        changed = 0x2;
        ASSERT_EQ(Rmu(), EC_SUCCESS);
        EXPECT_TRUE(OfOp(TablesInstructions(pool), TABLES_OP_EMIT).empty()) << "nothing on the main pool";
        std::vector<TablesInstruction> emits = OfOp(TablesInstructions(deferring), TABLES_OP_EMIT);
        emits.erase(emits.begin(), emits.begin() + static_cast<long>(deferredBefore));
        ASSERT_EQ(emits.size(), c.indices.size());
        for (size_t i = 0; i < emits.size(); ++i) {
            EXPECT_EQ(EmitChannel(emits[i]), 4u);
            const void* job = reinterpret_cast<const void*>(EmittedJob(emits[i]));
            EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobIndex>(job), c.indices[i]);
            EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobDependencyIndex1>(job), c.dependencies[i]);
        }
        EXPECT_EQ(jobCounter, c.counterAfter);
        EXPECT_FALSE(merge.pending);
    }
}

// The lone fragment job's fixed index may appear once per deferred list:
// a second draw that puts another into the same list is reported in debug
// builds; a list begun afresh (its pool cleared, the merge record reset
// with the recording) takes one again.
TEST_F(DrawTablesTest, ALoneFragmentJobIndexIsReportedWhenTakenTwiceInOneList)
{
    Stage(fragment, 8, {});
    Core::ConstFoldingNode node{};
    DescLayout::PutBits(node.fcpRecord.bytes, 0, 1, 1);
    Core::ShaderTestAccess::Ebin(fragment).constFoldingNode = &node;
    const std::string report = "Folding job index 10 is taken twice in one deferred job list.";
    TestSupport::LogLines log;
    // Both draws succeed: the repeated index is reported in the log but does not fail the build.
    // With the third draw into a fresh list, one report is expected in total.
    for (int draw = 0; draw < 2; ++draw) {
        changed = 0x2;
        ASSERT_EQ(Rmu(), EC_SUCCESS) << draw;
    }
    deferring.Clear();
    // Clearing the pool is not enough, because the record of the taken index is kept in the merge
    // info. Assigning a new one also drops the encoder pointer, which must be set again before the
    // next build.
    merge = Core::ConstFoldingMergeInfo();
    merge.encoder = &deferEncoder;
    changed = 0x2;
    ASSERT_EQ(Rmu(), EC_SUCCESS);
    EXPECT_EQ(OfOp(TablesInstructions(deferring), TABLES_OP_EMIT).size(), 1u);
#ifndef NDEBUG
    EXPECT_EQ(log.Count("CORE", "ERROR", report), 1);
#else
    EXPECT_EQ(log.Count("CORE", "ERROR", report), 0);
#endif
}

// A 32-bit address field read back whole: command memory of one recording
// lies in one 4 GiB window, so `near` (an address of the same memory) gives
// the high bits.
uint64_t Widen(uint64_t low32, uint64_t near)
{
    // Example: with `near` 0x4000123440 and a field value of 0x00120000 the result is
    // 0x4000120000. It holds as long as both addresses share their upper 32 bits.
    return (near & ~uint64_t{0xFFFFFFFF}) | (low32 & 0xFFFFFFFFU);
}

uint64_t FcpCsharpWord(uint64_t address, uint64_t jump, uint64_t octawords)
{
    // Layout of a source descriptor as the folding unit gets it: the address from bit 0, the jump
    // flag at bit 48 and the size in 16-byte units from bit 49. With the flag set the address
    // names a descriptor to be read, and the size is left 0.
    return address | jump << 48 | octawords << 49;
}

// A fragment stage of 24 uniform registers with one folding program that
// writes 2 octawords to octaword 4 of them; its sources are added per test.
class FoldingSourcesTest : public DrawTablesTest {
protected:
    void SetUp() override
    {
        DrawTablesTest::SetUp();
        // 24 registers are 96 bytes, or 6 octawords. That is the size the tests expect in the
        // source descriptor for the register block.
        Stage(fragment, 24, {});
        DescLayout::PutBits(node.fcpRecord.bytes, 0, 32, 0x00818001ULL);
        // The command words are loaded as a compiled program would hold them, with the output
        // command's address still 0. The build fills that address in, and Head() adds it to the
        // expected value.
        DescLayout::PutBits(node.fcpCommand.bytes, 0, 64, COMMAND_WORD0);
        DescLayout::PutBits(node.fcpCommand.bytes, 64, 64, COMMAND_WORD1);
        GpuFcpOutCmdSetFcpOutputTcmAddr(&output, 5);
        GpuFcpOutCmdSetDmaOutSize(&output, 2);
        node.outputCount = 1;
        node.outputCommands = &output;
        // The output offset counts octawords into the register block: 4 means byte 64. The build
        // adds it to the table's address, which is not known before the table has been allocated.
        node.outputOffsets = &outputOffset;
        Core::ShaderTestAccess::Ebin(fragment).constFoldingNode = &node;
        changed = 0x2;
    }

    // Builds the tables and returns the words of the folding job's block
    // (FCP command, output command, padding, then `sources` descriptors),
    // with the stage's register block and the block's address.
    std::vector<uint64_t> Block(uint32_t sources, uint64_t& table, uint64_t& block)
    {
        const size_t before = OfOp(TablesInstructions(deferring), TABLES_OP_EMIT).size();
        EXPECT_EQ(Rmu(), EC_SUCCESS);
        const std::vector<TablesInstruction> emits = OfOp(TablesInstructions(deferring), TABLES_OP_EMIT);
        // On a wrong job count the function reports a failure and returns no words, so the
        // caller's comparison fails too and no job address is read from an unrelated or absent
        // instruction.
        if (emits.size() != before + 1) {
            ADD_FAILURE() << "one folding job expected";
            return {};
        }
        const uint64_t job = EmittedJob(emits.back());
        namespace F = DescLayout::Fcp::_Fcp;
        const void* record = reinterpret_cast<const void*>(job);
        block = Widen(DescLayout::Load<F::FcpCmdAddr>(record), job);
        // The FCP command takes 16 bytes, the one output command 8 and the padding 8, which puts
        // the source descriptors at byte 32. The same layout gives the four head words that are
        // read in front of the `sources` words.
        EXPECT_EQ(DescLayout::Load<F::CsharpAddr>(record), (block + 32) & 0xFFFFFFFFU);
        table = Widen(DescLayout::Load<DescLayout::Rmu::FsRmuAddr>(rmu.bytes) << 4, job);
        std::vector<uint64_t> words(4 + sources);
        (void)memcpy(words.data(), reinterpret_cast<const void*>(block), 8 * words.size());
        return words;
    }

    // The three words the block starts with, for a stage table and block.
    static std::vector<uint64_t> Head(uint64_t table, uint64_t block)
    {
        // The output command follows the FCP command at block + 16, and the low 32 bits of its
        // address go to bits 20 to 51 of the second word, just below DmaOutSize at bit 52. The
        // third word is the output command itself: buffer address 5, size 2 and the destination
        // table / 16 + 4.
        return {COMMAND_WORD0, COMMAND_WORD1 | ((block + 16) & 0xFFFFFFFFU) << 20,
                uint64_t{5} << 44 | uint64_t{2} << 54 | (table / 16 + 4), 0};
    }

    // FcpInstAddr 0x4000060, FcpInstSize 3, TotalSize 7; InputSize 5,
    // NumOutput 1, DmaOutSize 2.
    static constexpr uint64_t COMMAND_WORD0 = 0x4000060ULL | uint64_t{3} << 44 | uint64_t{7} << 54;
    static constexpr uint64_t COMMAND_WORD1 = 5ULL | uint64_t{1} << 10 | uint64_t{2} << 52;

    Core::ConstFoldingNode node{};
    GpuFcpOutCmd output{};
    uint32_t outputOffset = 4;
};

// Set 0 holds two dynamic uniform buffers, so set 1's one dynamic offset is
// the third of the bound offsets.  The sources are created as (set 1, a
// plain descriptor), (the register block), (set 1, the dynamic buffer) and
// sorted by kind.
TEST_F(FoldingSourcesTest, DescriptorSetSourcesReadTheBoundSetsAndDynamicOffsets)
{
    Core::DescriptorSetLayout set0Layout;
    Core::DescriptorSetLayout set1Layout;
    const Core::DescriptorSetLayoutBindingInfo set0[] = {
        {0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC, 2, VK_SHADER_STAGE_ALL, nullptr},
    };
    const Core::DescriptorSetLayoutBindingInfo set1[] = {
        {0, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_ALL, nullptr},
        {1, Core::DESCRIPTOR_INDEX_UNIFORM_BUFFER, 4, VK_SHADER_STAGE_ALL, nullptr},
    };
    const Core::DescriptorSetLayoutCreateInfo info0{0, 1, set0, nullptr};
    const Core::DescriptorSetLayoutCreateInfo info1{0, 2, set1, nullptr};
    ASSERT_EQ(set0Layout.Init(&info0, host), EC_SUCCESS);
    ASSERT_EQ(set1Layout.Init(&info1, host), EC_SUCCESS);
    const Core::DescriptorSetLayout* sets[] = {&set0Layout, &set1Layout};
    Core::PipelineLayout layout{Core::HostMemAllocator()};
    const Core::PipelineLayoutCreateInfo layoutInfo{0, 2, sets, 0, nullptr};
    ASSERT_EQ(layout.Init(&layoutInfo), EC_SUCCESS);
    // Set 0 uses dynamic offsets 0 and 1, so set 1 starts at 2. Without this base the dynamic
    // source would pick up 0x100 instead of 0x300.
    ASSERT_EQ(layout.GetDynOffsetBase(1), 2u);

    unsigned mask = 0;
    ASSERT_EQ(node.csharpTable.GetCsharpIndex({1, 1, 3, 0, 16}, &layout, mask), 0u);
    ASSERT_EQ(node.csharpTable.GetCsharpIndex({255, 0, 255, 0, 16}, &layout, mask), 1u);
    ASSERT_EQ(node.csharpTable.GetCsharpIndex({1, 0, 0, 0, 16}, &layout, mask), 2u);
    unsigned remap[Core::FcpCsharpTable::CAPACITY] = {};
    // The sources got indices 0, 1 and 2 in order of creation. After sorting, the register block
    // comes first, then the dynamic buffer, then the plain descriptor, and the expected words
    // follow that order.
    node.csharpTable.Sort(remap);

    // Set 0's memory is a decoy: a source of set 1 must not read it.
    alignas(16) std::array<GpuCsharp, 4> memory0{};
    alignas(16) std::array<GpuCsharp, 4> memory1{};
    GpuCsharpSetAddress(&memory0[0], 0x0000004000999000ULL);
    GpuCsharpSetSize(&memory0[0], 16);
    GpuCsharpSetAddress(&memory1[0], 0x0000004000123400ULL);
    GpuCsharpSetSize(&memory1[0], 100);
    GpuCsharpSetDynOffsetEnable(&memory1[0], GPU_CSHARP_DYN_OFFSET_ON);
    // The index is relative to the set: 0 here plus the base 2 of set 1 selects dynamicOffsets[2],
    // which is 0x300. The source address becomes 0x4000123400 + 0x300 = 0x4000123700, and its 100
    // bytes round up to 7 octawords.
    GpuCsharpSetDynOffsetSetTbIndex(&memory1[0], 0);
    state.setAddresses[0] = reinterpret_cast<uint64_t>(memory0.data());
    state.setAddresses[1] = reinterpret_cast<uint64_t>(memory1.data());
    state.dynamicOffsets = {0x100, 0x200, 0x300};
    info.pipelineLayout = &layout;

    uint64_t table = 0;
    uint64_t block = 0;
    const std::vector<uint64_t> words = Block(3, table, block);
    std::vector<uint64_t> expected = Head(table, block);
    expected.push_back(FcpCsharpWord(table, 0, 6));                                      // 96 bytes of registers
    expected.push_back(FcpCsharpWord(0x0000004000123400ULL + 0x300, 0, 7));             // 100 bytes, offset 2
    expected.push_back(FcpCsharpWord(reinterpret_cast<uint64_t>(&memory1[3]), 1, 0));   // read by the unit
    EXPECT_EQ(words, expected);

    // A set the draw has not bound is refused, not read from address 0.
    state.setAddresses[1] = 0;
    // The successful build above cleared the word. Without setting it again the tables would count
    // as current, and the unbound set would not be looked at.
    changed = 0x2;
    TestSupport::LogLines log;
    EXPECT_EQ(Rmu(), EC_FAILURE);
    EXPECT_EQ(log.Count("VK", "ERROR", "[VULKAN][Config const folding] No bound data for source kind 3, set 1."), 1)
        << log.Text();
}

// A GLES stage's constant buffers come from the set its kind binds them in.
TEST_F(FoldingSourcesTest, GlesConstantBuffersComeFromTheStagesBoundSet)
{
    Core::ShaderTestAccess::SetApiMode(fragment, Core::ApiMode::GLES);
    ASSERT_EQ(node.csharpTable.GetCsharpIndexGles({0, 0, 1, 0, 16}, Core::SHADER_KIND_FRAGMENT), 0u);
    ASSERT_EQ(node.csharpTable.GetCsharpIndexGles({0, 0, 255, 0, 16}, Core::SHADER_KIND_FRAGMENT), 1u);
    unsigned remap[Core::FcpCsharpTable::CAPACITY] = {};
    node.csharpTable.Sort(remap);
    alignas(16) std::array<GpuCsharp, 2> constants{};
    GpuCsharpSetAddress(&constants[1], 0x0000004000770000ULL);
    GpuCsharpSetSize(&constants[1], 100000);
    // The set slot is derived from the stage kind and the descriptor type, 4 for uniform buffers.
    // The buffer used is entry 1 of that set, so its descriptor is filled in at constants[1].
    state.setAddresses[Core::GetSetIndex(Core::SHADER_KIND_FRAGMENT, 4)] = reinterpret_cast<uint64_t>(constants.data());

    uint64_t table = 0;
    uint64_t block = 0;
    const std::vector<uint64_t> words = Block(2, table, block);
    std::vector<uint64_t> expected = Head(table, block);
    expected.push_back(FcpCsharpWord(table, 0, 6));
    // 100000 bytes exceed what a source may cover and are cut to 65536, which is 4096 octawords.
    expected.push_back(FcpCsharpWord(0x0000004000770000ULL, 0, 4096));   // clamped to 64 KiB
    EXPECT_EQ(words, expected);
}

TEST_F(DrawTablesTest, BarrierFollowsOnlyTessellationBuilders)
{
    namespace R = DescLayout::Rmu;
    Core::TessellationControlShader control;
    Core::ShaderTestAccess::Ebin(control).registerCount = 32;
    Core::TessellationEvaluationShader evaluation;
    Core::ShaderTestAccess::Ebin(evaluation).registerCount = 16;
    evaluation.renderingVariant = true;
    stages.tessControl = &control;
    stages.tessEvaluation = &evaluation;
    Stage(vertex, 8, {});
    Stage(fragment, 8, {});

    changed = 0x3;
    // Both tessellation stages are attached, but the stage flags 0x11 leave them out. The flags
    // decide which builders run, not the pointers in `stages`.
    ASSERT_EQ(Rmu(0x11), EC_SUCCESS);
    EXPECT_TRUE(OfOp(TablesInstructions(pool), TABLES_OP_BARRIER).empty());
    EXPECT_EQ(RmuField<R::TcsRmuAddr>(rmu), 0u) << "tessellation builders do not run for a VS+FS program";

    changed = 0x3;
    ASSERT_EQ(Rmu(0x17), EC_SUCCESS);
    const std::vector<TablesInstruction> list = TablesInstructions(pool);
    ASSERT_FALSE(list.empty());
    // The barrier must be the last instruction, behind the copies of all stage tables, and there
    // is one for the whole walk, not one per tessellation stage.
    EXPECT_EQ(list.back().opCode, TABLES_OP_BARRIER);
    EXPECT_EQ(CQ::GetField<CQ::Cmd::Barrier::Flags>(list.back().words[0]), 4u);
    EXPECT_EQ(OfOp(list, TABLES_OP_BARRIER).size(), 1u);
    // 32 registers: 4 units, field 3 (single-field setters).
    EXPECT_EQ(RmuField<R::TcsRmuCount>(rmu), 3u);
    EXPECT_NE(RmuField<R::TcsRmuAddr>(rmu), 0u);
    EXPECT_EQ(RmuField<R::TesRmuCount>(rmu), 1u);
    // The evaluation stage also has a rendering variant, so its table goes into the rendering
    // vertex slot as well. It is built after the vertex table and overwrites vertexSlot.
    EXPECT_EQ(RmuField<R::VsRmuAddr>(rmu), RmuField<R::TesRmuAddr>(rmu));
    EXPECT_EQ(MergedAddress(vertexSlot), RmuField<R::TesRmuAddr>(rmu)) << "the evaluation table is the last vertex table";
    // The single-field setters write whole slots: 28 address bits, the top
    // four 0, as the merged form does.
    for (const unsigned bit : {R::TcsRmuAddr::offset, R::TesRmuAddr::offset, R::VsRmuAddr::offset}) {
        EXPECT_EQ(DescLayout::GetBits(rmu.bytes, bit, 32) >> 28, 0u) << bit;
    }
    EXPECT_EQ(changed, 0u);
}

TEST_F(DrawTablesTest, OutOfCommandMemoryStopsTheWalk)
{
    Stage(vertex, 8, {});
    Stage(fragment, 8, {});
    changed = 0x3;
    // Use up the same-VA command memory.
    while (cmd.AllocSameVa(1U << 20, 32, Core::DEV_MEM_TYPE_CMD_SAME_VA) != 0) {
    }
    while (cmd.AllocSameVa(32, 32, Core::DEV_MEM_TYPE_CMD_SAME_VA) != 0) {
    }
    EXPECT_EQ(Rmu(0x17), EC_OUT_OF_DEVICE_MEMORY);
    // Keeping the word means that the next build sees the same changes and tries again. Clearing
    // it would leave the draws on tables that were not built.
    EXPECT_EQ(changed, 0x3u) << "a failed walk keeps the changed-resource word";
    EXPECT_TRUE(OfOp(TablesInstructions(pool), TABLES_OP_BARRIER).empty());
}

// ---- shader-binding descriptors ------------------------------------------------------------

TEST_F(DrawTablesTest, InternalUniformConstantBuffers)
{
    struct Case {
        const char* name;
        uint32_t cached;
        uint32_t count;
        bool renderingVariant;
        // Expected writes at the binning descriptor: width 32 for the
        // pair, 28 for the address alone, 4 for the count alone.
        uint32_t width;
    };
    const Case cases[] = {
        {"count dropped to 0", 2, 0, false, 32},
        {"unchanged count, fresh block", 2, 2, false, 28},
        {"new count", 1, 3, true, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Presets the count of the last build. The builder compares it with the stage's count:
        // equal counts need a new address alone (28 bits), while a different count rewrites
        // address and count together (32 bits).
        state.internalUniformCounts[Core::SHADER_KIND_VERTEX] = c.cached;
        Core::ShaderTestAccess::Uniforms(vertex).csharpCount = c.count;
        Core::VertexShaderTestAccess::SetRenderingVariant(vertex, c.renderingVariant);
        const size_t before = TablesWrites(TablesInstructions(pool)).size();
        uint32_t changeMask = 0;
        ASSERT_EQ(Sbd(changeMask), EC_SUCCESS);
        std::vector<TablesWrite> w = TablesWrites(TablesInstructions(pool));
        w.erase(w.begin(), w.begin() + static_cast<long>(before));
        EXPECT_EQ(changeMask, 0xBu);
        ASSERT_EQ(w.size(), c.renderingVariant ? 2u : 1u);
        EXPECT_EQ(w[0].bit, BVS_SBD_CSHARP);
        EXPECT_EQ(w[0].width, c.width);
        if (c.count == 0) {
            EXPECT_EQ(w[0].value, 0u) << "address 0, one entry";
        } else if (c.width == 32) {
            // The top four bits of the pair hold the count minus one, so 3 buffers are stored as
            // 2. A rendering variant gets the same word in its own descriptor, right after the
            // binning one.
            EXPECT_EQ(w[0].value >> 28, c.count - 1);
        }
        if (c.renderingVariant) {
            EXPECT_EQ(w[1].bit, VS_SBD_CSHARP);
            EXPECT_EQ(w[1].value, w[0].value);
        }
        // The fragment stage has no internal uniforms and an unchanged
        // count: nothing for it.
        for (const TablesWrite& write : w) {
            EXPECT_NE(write.bit, FS_SBD_CSHARP);
        }
    }
    // The dropped count is written once: the next build writes nothing.
    Core::ShaderTestAccess::Uniforms(vertex).csharpCount = 0;
    uint32_t changeMask = 0;
    // The first build writes the drop to 0 and remembers it, and the second finds the count
    // unchanged and stays silent. The mask is not cleared between them, so 0xB survives from the
    // first until it is reset below.
    ASSERT_EQ(Sbd(changeMask), EC_SUCCESS);
    const size_t before = TablesWrites(TablesInstructions(pool)).size();
    ASSERT_EQ(Sbd(changeMask), EC_SUCCESS);
    EXPECT_EQ(TablesWrites(TablesInstructions(pool)).size(), before);
    EXPECT_EQ(changeMask, 0xBu) << "from the first of the two builds";
    changeMask = 0;
    ASSERT_EQ(Sbd(changeMask), EC_SUCCESS);
    EXPECT_EQ(changeMask, 0u);
}

// A stage's own constant buffer is one 16-byte descriptor: one buffer is
// addressed where it lies; more take a fresh table whose first entry is
// the stage's and whose others come from the bound table.
TEST_F(DrawTablesTest, InternalUniformTablesReadOnlyTheStagesOwnDescriptor)
{
    std::vector<uint8_t> own(GPU_CSHARP_BYTES, 0xA1);
    // The byte pattern equals its own index, so an entry copied from the wrong place in the bound
    // table is recognised. The stage's descriptor is a constant 0xA1, which cannot be mistaken for
    // it.
    std::vector<uint8_t> bound(3 * GPU_CSHARP_BYTES);
    for (size_t i = 0; i < bound.size(); ++i) {
        bound[i] = static_cast<uint8_t>(i);
    }
    Core::ShaderTestAccess::Uniforms(vertex).csharp = reinterpret_cast<uint64_t>(own.data());
    struct Case {
        const char* name;
        uint32_t count;
        uint32_t suppliedMask;
        uint64_t boundTable;
        bool freshTable;
    };
    const Case cases[] = {
        {"one buffer: the stage's descriptor itself", 1, 0x1, 0, false},
        {"three supplied: a fresh table", 3, 0x5, reinterpret_cast<uint64_t>(bound.data()), true},
        {"three, none bound: the rest zero", 3, 0x5, 0, true},
        {"not supplying buffer 0: the bound table", 2, 0x2, reinterpret_cast<uint64_t>(bound.data()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Equal counts keep the count change out of this test: it is about where the table lies
        // and what it contains.
        state.internalUniformCounts[Core::SHADER_KIND_VERTEX] = c.count;
        Core::ShaderTestAccess::Uniforms(vertex).csharpCount = c.count;
        Core::ShaderTestAccess::Uniforms(vertex).suppliedMask = c.suppliedMask;
        info.constantBufferTable = c.boundTable;
        Core::CsharpInfo csharp;
        ASSERT_EQ(Core::CommonBuildInternalUniforms(info, cmd, Core::SHADER_KIND_VERTEX, Core::ShaderTestAccess::Uniforms(vertex),
                                                    csharp),
                  EC_SUCCESS);
        // The word keeps address bits 4-35; the rest are those of the
        // command memory the table came from.
        const uint64_t low = static_cast<uint64_t>(static_cast<uint32_t>(csharp.address)) << 4;
        if (!c.freshTable) {
            // With one buffer the expected address is the stage's descriptor, and otherwise the
            // bound table. The last case gets there because its supplied mask 0x2 lacks bit 0.
            const uint64_t expected = c.count == 1 ? Core::ShaderTestAccess::Uniforms(vertex).csharp : c.boundTable;
            EXPECT_EQ(low, expected & 0xFFFFFFFF0ULL);
            continue;
        }
        // The stored word has lost the address bits from 36 up. Another allocation from the same
        // command memory supplies them, on the condition that both lie in the same 64 GiB window.
        const uint64_t probe = cmd.AllocSameVa(GPU_CSHARP_BYTES, 16, Core::DEV_MEM_TYPE_CMD_SAME_VA);
        ASSERT_NE(probe, 0u);
        const auto* bytes = reinterpret_cast<const uint8_t*>((probe & ~0xFFFFFFFFFULL) | low);
        EXPECT_EQ(std::memcmp(bytes, own.data(), GPU_CSHARP_BYTES), 0);
        // Entry 0 was checked against the stage's descriptor, so this starts at byte 16. Entry 2
        // also has to match the bound table, although bit 2 of the supplied mask is set.
        for (uint32_t i = GPU_CSHARP_BYTES; i < c.count * GPU_CSHARP_BYTES; ++i) {
            EXPECT_EQ(bytes[i], c.boundTable != 0 ? bound[i] : 0u) << i;
        }
    }
}

TEST_F(DrawTablesTest, AdvancedFilterSwitchedOffStillMarksTheDescriptors)
{
    Core::AdvancedTextureFilterInfo filter;
    filter.reuseMode = 2;
    filter.param0 = 256;
    filter.param1 = 4;
    // The stage holds a pointer to `filter`, so the later change of reuseMode is seen without
    // attaching it again. Declared after `filter`, this object is also destroyed before it.
    const Core::FragmentShaderTestAccess::ScopedFilter lent(fragment, &filter);
    Stage(vertex, 8, {});
    Stage(fragment, 128, {});
    uint32_t changeMask = 0;
    ASSERT_EQ(Sbd(changeMask), EC_SUCCESS);
    EXPECT_EQ(changeMask, 0xBu);
    changed = 0x3;
    ASSERT_EQ(Rmu(), EC_SUCCESS);
    const uint64_t table = DescLayout::Load<DescLayout::Rmu::FsRmuAddr>(rmu.bytes) << 4;
    EXPECT_EQ(table % 256, 0u) << "a filter table needs 256-byte alignment";
    std::vector<TablesInstruction> list = TablesInstructions(pool);
    // The filter entry sits at bit 160 of the fragment block. It names the address 256 bytes into
    // the register table, in units of 128 bytes, with a 3 above the 25 address bits. The table
    // build writes it, since the address is known there; the binding build just marks the area.
    EXPECT_EQ(list.back().words, (std::vector<uint32_t>{CQ::GetSetDescHeader(1), (2752U + 160U) | 30U << 16,
                                                        static_cast<uint32_t>((table + 256) / 128) | 3U << 25, 0U}));
    EXPECT_TRUE(state.afsharpWritten);

    // Off: the next build still marks the descriptors and the table build
    // writes address 0 with one entry.
    filter.reuseMode = 0;
    changeMask = 0;
    ASSERT_EQ(Sbd(changeMask), EC_SUCCESS);
    EXPECT_EQ(changeMask, 0xBu);
    changed = 0x2;
    ASSERT_EQ(Rmu(), EC_SUCCESS);
    list = TablesInstructions(pool);
    EXPECT_EQ(list.back().words,
              (std::vector<uint32_t>{CQ::GetSetDescHeader(1), (2752U + 160U) | 30U << 16, 0U, 0U}));
    EXPECT_FALSE(state.afsharpWritten);
    changeMask = 0;
    ASSERT_EQ(Sbd(changeMask), EC_SUCCESS);
    EXPECT_EQ(changeMask, 0u);
}

// An evaluation stage that also runs as the rendering pass's vertex stage
// gives that descriptor the same constant buffers.
TEST_F(DrawTablesTest, TessellationStagesWriteTheirOwnDescriptors)
{
    Core::TessellationControlShader control;
    Core::ShaderTestAccess::Uniforms(control).csharpCount = 1;
    Core::TessellationEvaluationShader evaluation;
    Core::ShaderTestAccess::Uniforms(evaluation).csharpCount = 2;
    evaluation.renderingVariant = true;
    stages.tessControl = &control;
    stages.tessEvaluation = &evaluation;
    const size_t before = TablesWrites(TablesInstructions(pool)).size();
    uint32_t changeMask = 0;
    // Stage flags 0x17 let the tessellation builders run. The vertex and fragment stages have no
    // internal uniforms and no remembered count, so the three writes belong to control (3520),
    // evaluation (3712) and the evaluation stage's copy in the rendering vertex block.
    ASSERT_EQ(Sbd(changeMask, 0x17), EC_SUCCESS);
    const std::vector<TablesWrite> w = WritesOfTablesBuild(pool, before);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].bit, 3520u + 64);
    EXPECT_EQ(w[0].value >> 28, 0u) << "one entry";
    EXPECT_EQ(w[1].bit, 3712u + 64);
    EXPECT_EQ(w[1].value >> 28, 1u) << "two entries";
    EXPECT_EQ(w[2].bit, VS_SBD_CSHARP);
    EXPECT_EQ(w[2].value, w[1].value);
    EXPECT_EQ(changeMask, 0xBu);
}

// ---- prefetch and GLES tables ---------------------------------------------------------------

constexpr unsigned FS_SBD_TSHARP = 2752;
constexpr unsigned FS_SBD_SSHARP = 2752 + 32;

TEST_F(DrawTablesTest, PrefetchTablesFollowTheirSetsOrTheBind)
{
    Core::PrefetchTextureInfo& prefetch = Core::FragmentShaderTestAccess::PlainInfo(fragment).prefetchResources;
    // Textures: set 2, first descriptor 3, four of them, rebuilt when set bit 2 changes. Samplers:
    // set 5, first descriptor 6, two of them, on set bit 5. Both offsets come to 96 bytes, 3 x 32
    // for textures and 6 x 16 for samplers.
    prefetch = {2, 3, 4, 1U << 2, 5, 6, 2, 1U << 5};
    state.setAddresses[2] = 0x0000004000120000ULL;
    state.setAddresses[5] = 0x0000004000340000ULL;
    struct Case {
        const char* name;
        bool force;
        uint32_t changedSets;
        bool texture;
        bool sampler;
    };
    const Case cases[] = {
        {"nothing rebound, not forced", false, 0x1, false, false},
        {"texture set rebound", false, 0x4, true, false},
        {"sampler set rebound", false, 0x20, false, true},
        {"forced by the bind", true, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.m_refreshPrefetch = c.force;
        // Bits are set numbers: 0x4 is set 2, 0x20 is set 5, and 0x1 is a set neither table uses.
        // The forced case passes 0 to show that the refresh request is enough by itself.
        state.setChangedMask = c.changedSets;
        const size_t before = TablesWrites(TablesInstructions(pool)).size();
        uint32_t changeMask = 0;
        ASSERT_EQ(Sbd(changeMask), EC_SUCCESS);
        const std::vector<TablesWrite> w = WritesOfTablesBuild(pool, before);
        std::vector<TablesWrite> expected;
        if (c.texture) {
            // (set + 32 x 3) / 16 in 28 bits, 4 entries held as 3.
            expected.push_back({FS_SBD_TSHARP, 32, ((0x0000004000120000ULL + 96) >> 4 & 0x0FFFFFFFU) | 3ULL << 28});
        }
        if (c.sampler) {
            expected.push_back({FS_SBD_SSHARP, 32, ((0x0000004000340000ULL + 96) >> 4 & 0x0FFFFFFFU) | 1ULL << 28});
        }
        ASSERT_EQ(w.size(), expected.size());
        for (size_t i = 0; i < w.size(); ++i) {
            EXPECT_EQ(w[i].bit, expected[i].bit);
            EXPECT_EQ(w[i].width, expected[i].width);
            EXPECT_EQ(w[i].value, expected[i].value);
        }
        EXPECT_EQ(changeMask, expected.empty() ? 0u : 0xBu);
        EXPECT_FALSE(state.m_refreshPrefetch) << "every setup consumes the request";
        EXPECT_EQ(state.setChangedMask, c.changedSets) << "the set changes are left for the program's build";
    }
    // No prefetched texture: a forced setup writes the null table.
    prefetch.textureCount = 0;
    prefetch.samplerSetMask = 0;
    state.m_refreshPrefetch = true;
    const size_t before = TablesWrites(TablesInstructions(pool)).size();
    uint32_t changeMask = 0;
    ASSERT_EQ(Sbd(changeMask), EC_SUCCESS);
    const std::vector<TablesWrite> w = WritesOfTablesBuild(pool, before);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].bit, FS_SBD_TSHARP);
    EXPECT_EQ(w[0].value, 0u) << "address 0, one entry";
    EXPECT_EQ(changeMask, 0xBu);
    // A set number past the bound slots names no memory: the null table,
    // not one at the descriptors' offset from address 0.
    prefetch.textureSet = static_cast<uint32_t>(state.setAddresses.size());
    prefetch.textureCount = 4;
    state.m_refreshPrefetch = true;
    const size_t beyond = TablesWrites(TablesInstructions(pool)).size();
    ASSERT_EQ(Sbd(changeMask), EC_SUCCESS);
    const std::vector<TablesWrite> past = WritesOfTablesBuild(pool, beyond);
    ASSERT_EQ(past.size(), 2u);
    EXPECT_EQ(past[0].bit, FS_SBD_TSHARP);
    EXPECT_EQ(past[0].value, 0u);
}

// The GLES flavour: tables straight from the per-stage sets, written only
// when rebound or undeclared, the null table once.
// ---- tables a draw may keep ----------------------------------------------------------------

// What may change between two draws of one bound program; after a full
// build the tables count as current exactly when both builds would then
// write nothing, and the shader-binding descriptors alone exactly when
// their build would (a draw whose resource-mapping tables must be rebuilt
// leaves that build out).
enum class Since {
    NOTHING,
    UNREAD_RESOURCE,
    VERTEX_RESOURCE,
    FRAGMENT_RESOURCE,
    VIEWPORT_THE_VERTEX_STAGE_READS,
    FORCED_REBUILD,
    TESSELLATION_STAGES,
    PENDING_FOLDING_STEP,
    NEW_INTERNAL_UNIFORM_COUNT,
    PREFETCH_REFRESH,
    PREFETCH_SET_REBOUND,
    FILTER_ON,
    FILTER_WRITTEN_EARLIER,
    GLES_STAGE,
};

// One row of the table: the predicted answer of the reuse checks next to what the builds really
// do. Keeping both apart allows a check to be cautious, saying "not current" although the builds
// would write nothing.
struct CurrentCase {
    const char* name;
    Since since;
    bool current;
    // Whether the builds that follow write anything (the GLES builders
    // find no GLES sets here).
    bool writes;
    // The same two for the shader-binding build alone.
    bool sbdCurrent;
    bool sbdWrites;
};

class DrawTablesCurrentTest : public DrawTablesTest, public ::testing::WithParamInterface<CurrentCase> {
protected:
    // One change, as the recording would leave it; the program's stage
    // flags are returned.
    uint32_t Apply(Since since)
    {
        constexpr uint32_t VIEWPORT_CHANGED = 1U << 17;
        uint32_t programStages = 0x11;
        switch (since) {
        case Since::NOTHING:
            break;
        case Since::UNREAD_RESOURCE:
            changed = 0x4;
            break;
        case Since::VERTEX_RESOURCE:
            changed = 0x1;
            break;
        case Since::FRAGMENT_RESOURCE:
            changed = 0x2;
            break;
        case Since::VIEWPORT_THE_VERTEX_STAGE_READS:
            // Bit 17 of the change word marks the viewport. It matters to a stage whose resource
            // mask contains it, so the mask is extended first; otherwise this would be another
            // unread resource.
            Core::ShaderTestAccess::Uniforms(vertex).resourceMask |= VIEWPORT_CHANGED;
            changed = VIEWPORT_CHANGED;
            break;
        case Since::FORCED_REBUILD:
            programStages |= 0x8;
            break;
        case Since::TESSELLATION_STAGES:
            programStages |= 0x6;
            break;
        case Since::PENDING_FOLDING_STEP:
            // The vertex stage needs a node as well as the pending flag. Nothing else changed, so
            // the build makes no new table and has to take the earlier step out of the binning
            // job, which is a write.
            Core::ShaderTestAccess::Ebin(vertex).constFoldingNode = &node;
            merge.pending = true;
            break;
        case Since::NEW_INTERNAL_UNIFORM_COUNT:
            Core::ShaderTestAccess::Uniforms(fragment).csharpCount = 1;
            Core::ShaderTestAccess::Uniforms(fragment).csharp = 0x0000004000500000ULL;
            break;
        case Since::PREFETCH_REFRESH:
            state.m_refreshPrefetch = true;
            break;
        case Since::PREFETCH_SET_REBOUND:
            Core::FragmentShaderTestAccess::PlainInfo(fragment).prefetchResources.textureSetMask = 1U << 3;
            state.setChangedMask = 1U << 3;
            break;
        case Since::FILTER_ON:
            filter.reuseMode = 2;
            break;
        case Since::FILTER_WRITTEN_EARLIER:
            // The filter is off here, but the flag says the descriptor still holds an address from
            // an earlier draw. That has to be cleared, so the tables are not current.
            state.afsharpWritten = true;
            break;
        case Since::GLES_STAGE:
            Core::ShaderTestAccess::SetApiMode(vertex, Core::ApiMode::GLES);
            break;
        }
        // The builds read the flags from the draw's info as well as from their argument, so both
        // get the same value.
        info.stageMask = programStages;
        return programStages;
    }

    Core::ConstFoldingNode node{};
    Core::AdvancedTextureFilterInfo filter{};
};

TEST_P(DrawTablesCurrentTest, TablesAreCurrentOnlyWhenTheBuildsWouldWriteNothing)
{
    const CurrentCase& c = GetParam();
    const Core::FragmentShaderTestAccess::ScopedFilter lent(fragment, &filter);
    Stage(vertex, 8, {});
    Stage(fragment, 8, {});
    // The last draw's full build.
    uint32_t changeMask = 0;
    // A full build of both stages makes the baseline: remembered counts, tables and flags then
    // match the stages, and `changed` is 0. Without it the case "Nothing" could not be current.
    changed = 0x3;
    ASSERT_EQ(Sbd(changeMask), EC_SUCCESS);
    ASSERT_EQ(Rmu(), EC_SUCCESS);

    const uint32_t programStages = Apply(c.since);
    // The checks are asked before the builds run, because the builds use up the very state the
    // checks look at.
    const bool current = Core::GraphicsSbdIsCurrent(stages, state) &&
                         Core::GraphicsRmuIsCurrent(stages, programStages, state, changed, merge);
    EXPECT_EQ(current, c.current);
    EXPECT_EQ(Core::GraphicsSbdIsCurrent(stages, state), c.sbdCurrent);

    const size_t before = TablesInstructions(pool).size();
    const Core::GpuRmu kept = rmu;
    const bool pending = merge.pending;
    changeMask = 0;
    ASSERT_EQ(Sbd(changeMask, programStages), EC_SUCCESS);
    // The change mask counts as output too: a filter can mark the descriptors in this build while
    // its address is written by the table build, so the instruction count alone could miss it.
    const bool sbdWrote = TablesInstructions(pool).size() != before || changeMask != 0;
    EXPECT_EQ(sbdWrote, c.sbdWrites);
    ASSERT_EQ(Rmu(programStages), EC_SUCCESS);
    // A build can also act without an instruction in the pool, by changing the resource-mapping
    // block or the pending flag. Both are compared with copies taken before the builds.
    const bool wrote = TablesInstructions(pool).size() != before || changeMask != 0 ||
                       std::memcmp(rmu.bytes, kept.bytes, sizeof(rmu.bytes)) != 0 || merge.pending != pending;
    EXPECT_EQ(wrote, c.writes);
}

// The flags are current, writes, sbdCurrent, sbdWrites. In each row but the last, `writes` is the
// opposite of `current` and `sbdWrites` of `sbdCurrent`. A GLES stage is reported as not current
// although nothing is written here, which costs a build but cannot leave a stale table.
const CurrentCase kCurrentCases[] = {
    {"Nothing", Since::NOTHING, true, false, true, false},
    {"AResourceNeitherStageReads", Since::UNREAD_RESOURCE, true, false, true, false},
    {"AVertexResource", Since::VERTEX_RESOURCE, false, true, true, false},
    {"AFragmentResource", Since::FRAGMENT_RESOURCE, false, true, true, false},
    {"TheViewportTheVertexStageReads", Since::VIEWPORT_THE_VERTEX_STAGE_READS, false, true, true, false},
    {"AForcedRebuild", Since::FORCED_REBUILD, false, true, true, false},
    {"TessellationStages", Since::TESSELLATION_STAGES, false, true, true, false},
    {"APendingFoldingStep", Since::PENDING_FOLDING_STEP, false, true, true, false},
    {"ANewInternalUniformCount", Since::NEW_INTERNAL_UNIFORM_COUNT, false, true, false, true},
    {"APrefetchRefresh", Since::PREFETCH_REFRESH, false, true, false, true},
    {"APrefetchSetRebound", Since::PREFETCH_SET_REBOUND, false, true, false, true},
    {"TheFilterOn", Since::FILTER_ON, false, true, false, true},
    {"TheFilterWrittenEarlier", Since::FILTER_WRITTEN_EARLIER, false, true, false, true},
    {"AGlesStage", Since::GLES_STAGE, false, false, false, false},
};

// The case names become part of the test names, where gtest accepts letters, digits and
// underscores. That is why they are written without spaces, unlike the SCOPED_TRACE names
// elsewhere.
INSTANTIATE_TEST_SUITE_P(Changes, DrawTablesCurrentTest, ::testing::ValuesIn(kCurrentCases),
                         [](const ::testing::TestParamInfo<CurrentCase>& info) { return info.param.name; });

class GlesTablesTest : public DrawTablesTest {
protected:
    void SetUp() override
    {
        DrawTablesTest::SetUp();
        // The state points into the fixture's slots, so a test can bind a set and look at its
        // dirty flag and count after the build. The slots start zeroed: nothing bound, nothing
        // dirty.
        state.m_glesSetStates = slots.data();
        state.program = &program;
        Core::ShaderTestAccess::SetApiMode(vertex, Core::ApiMode::GLES);
        Core::ShaderTestAccess::SetApiMode(fragment, Core::ApiMode::GLES);
    }
    // Binding a set as the command buffer does.
    void BindSet(uint32_t kind, uint32_t type, uint64_t address, uint8_t count)
    {
        const uint32_t index = Core::GetSetIndex(kind, type);
        state.setAddresses[index] = address;
        Core::GlesSetState& slot = slots[index];
        // The old count has to be saved before it is overwritten. Binding twice without a build in
        // between keeps just the last of the earlier counts.
        slot.previousCount = slot.count;
        slot.count = count;
        slot.dirty = 1;
    }
    // Returns the writes of this one build. The change mask is cleared first, so it describes the
    // same build and does not add up over a test's cases.
    std::vector<TablesWrite> Build(uint32_t& changeMask)
    {
        const size_t before = TablesWrites(TablesInstructions(pool)).size();
        changeMask = 0;
        EXPECT_EQ(Sbd(changeMask), EC_SUCCESS);
        return WritesOfTablesBuild(pool, before);
    }

    std::array<Core::GlesSetState, Core::GLES_SET_SLOTS> slots{};
    Core::Program program{host};
};

TEST_F(GlesTablesTest, VertexTablesGoToBothPositionsInOrder)
{
    Core::VertexShaderTestAccess::SetRenderingVariant(vertex, true);
    // The mask uses the program's stage bits, 0x1 for vertex and 0x10 for fragment. A stage whose
    // bit is missing gets the null table even when a uniform-buffer set is bound.
    state.m_uniformStageMask = 0x11;   // both stages read uniform buffers
    BindSet(Core::SHADER_KIND_VERTEX, 4, 0x0000004000500000ULL, 3);
    BindSet(Core::SHADER_KIND_VERTEX, 1, 0x0000004000600000ULL, 5);
    state.m_textureSetExpanded = true;
    uint32_t changeMask = 0;
    const std::vector<TablesWrite> w = Build(changeMask);
    // Uniform buffers first, then textures with their form flag, each at
    // 2560 before 3136.
    const uint64_t ubo = (0x0000004000500000ULL >> 4 & 0x0FFFFFFFU) | 2ULL << 28;
    // Worked example: 0x4000600000 >> 4 keeps 0x00060000 in 28 bits, and 5 textures are stored as
    // 4 in the top four bits, giving 0x40060000. The form flag is a separate one-bit write at bit
    // 191 of the block.
    const uint64_t tex = (0x0000004000600000ULL >> 4 & 0x0FFFFFFFU) | 4ULL << 28;
    const std::vector<std::array<uint64_t, 3>> expected = {
        {2560 + 64, 32, ubo}, {3136 + 64, 32, ubo}, {2560, 32, tex}, {2560 + 191, 1, 1},
        {3136, 32, tex},      {3136 + 191, 1, 1},
    };
    ASSERT_EQ(w.size(), expected.size());
    for (size_t i = 0; i < w.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w[i].bit, expected[i][0]);
        EXPECT_EQ(w[i].width, expected[i][1]);
        EXPECT_EQ(w[i].value, expected[i][2]);
    }
    EXPECT_EQ(changeMask, 0xBu);
    EXPECT_EQ(slots[Core::GetSetIndex(0, 4)].dirty, 0u);
    // Nothing rebound and every set still declared or clean: nothing.
    slots[Core::GetSetIndex(0, 4)].count = 0;
    // The program declares no sets, so a slot that still has a count would be nulled by the next
    // build. With the counts at 0 and the dirty flags already cleared, the build has nothing to
    // write.
    slots[Core::GetSetIndex(0, 1)].count = 0;
    EXPECT_TRUE(Build(changeMask).empty());
    EXPECT_EQ(changeMask, 0u);
}

TEST_F(GlesTablesTest, NullTablesAreWrittenOnce)
{
    const unsigned uboBit = 3136 + 64;
    struct Case {
        const char* name;
        uint64_t address;
        uint32_t stageMask;
        bool writes;
        uint64_t value;
    };
    // The cases build on each other. The null table is written once and then skipped while it is
    // still in place; the real table of the third case replaces it, so the fourth has to write it
    // again.
    const Case cases[] = {
        {"stage use changed, nothing bound: the null table", 0, 0x1, true, 0},
        {"dirty again, still unbound: nothing", 0, 0x1, false, 0},
        {"a set bound", 0x0000004000700000ULL, 0x1, true, (0x0000004000700000ULL >> 4 & 0x0FFFFFFFU) | 1ULL << 28},
        {"bound, but the variant reads no uniform buffer", 0x0000004000800000ULL, 0x10, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.m_uniformStageMask = c.stageMask;
        BindSet(Core::SHADER_KIND_VERTEX, 4, c.address, 2);
        uint32_t changeMask = 0;
        const std::vector<TablesWrite> w = Build(changeMask);
        ASSERT_EQ(w.size(), c.writes ? 1u : 0u);
        EXPECT_EQ(changeMask, c.writes ? 0xBu : 0u);
        if (c.writes) {
            EXPECT_EQ(w[0].bit, uboBit);
            EXPECT_EQ(w[0].value, c.value);
        }
        // The dirty flag is cleared in the silent case as well, so a skipped write is not tried
        // again by the next draw.
        EXPECT_EQ(slots[Core::GetSetIndex(0, 4)].dirty, 0u);
    }
}

TEST_F(GlesTablesTest, AnUndeclaredSetIsNulledOnceAndThenSkipped)
{
    // The test program has no body: it declares no set.
    Core::GlesSetState& slot = slots[Core::GetSetIndex(Core::SHADER_KIND_VERTEX, 2)];
    state.setAddresses[Core::GetSetIndex(Core::SHADER_KIND_VERTEX, 2)] = 0x0000004000900000ULL;
    // The count is set directly and not through BindSet, so the slot is not dirty. What triggers
    // the write is a count left on a set the program does not declare. The build sets it to 0, and
    // the second build then skips the slot.
    slot.count = 4;
    state.m_textureSetExpanded = true;
    uint32_t changeMask = 0;
    std::vector<TablesWrite> w = Build(changeMask);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].bit, 3136u + 96);
    EXPECT_EQ(w[0].value, 0u);
    EXPECT_EQ(slot.count, 0u);
    EXPECT_EQ(changeMask, 0xBu);
    EXPECT_TRUE(Build(changeMask).empty());
}

TEST_F(GlesTablesTest, LargeFragmentSetsMoveToTheBindlessDescriptor)
{
    namespace Sbd = DescLayout::Sbd;
    const uint64_t small = 0x0000004000A00000ULL;
    const uint64_t large = 0x0000004000B00040ULL;
    struct Case {
        const char* name;
        uint64_t address;
        uint8_t count;
        // {bit, value} in order; bit 2048 + 32 is the texture set's slot.
        std::vector<std::pair<uint32_t, uint64_t>> writes;
        uint32_t changeMask;
    };
    const uint64_t smallWord = (small >> 4 & 0x0FFFFFFFU) | 3ULL << 28;
    // The cases run in sequence on one slot. Going from 4 to 17 textures exceeds the table's count
    // field, so the address goes into the bindless slot, unshifted in its low 32 bits, and the old
    // table is nulled. Going back clears the slot again. The bindless writes add bit 0x4 to the
    // change mask.
    const Case cases[] = {
        {"4 textures: the table", small, 4, {{2752, smallWord}, {2752 + 191, 0}}, 0xB},
        {"17 replace them: the slot, and the table nulled",
         large, 17, {{2048 + 32, large & 0xFFFFFFFFU}, {2752, 0}, {2752 + 191, 0}}, 0xF},
        {"back to 4: the table, and the slot cleared",
         small, 4, {{2752, smallWord}, {2752 + 191, 0}, {2048 + 32, 0}}, 0xF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindSet(Core::SHADER_KIND_FRAGMENT, 1, c.address, c.count);
        uint32_t changeMask = 0;
        const std::vector<TablesWrite> w = Build(changeMask);
        ASSERT_EQ(w.size(), c.writes.size());
        for (size_t i = 0; i < w.size(); ++i) {
            EXPECT_EQ(w[i].bit, c.writes[i].first) << i;
            EXPECT_EQ(w[i].value, c.writes[i].second) << i;
        }
        EXPECT_EQ(changeMask, c.changeMask);
    }
}

// The GLES count rules: a set of no descriptors and one of more than the
// count field holds (outside the fragment stage's bindless slots) are both
// bound as the null table, never as a window of another length.
TEST_F(GlesTablesTest, TablesTheCountFieldCannotHoldAreNulled)
{
    state.m_uniformStageMask = 0x1;
    struct Case {
        const char* name;
        uint32_t type;
        uint8_t count;
        unsigned bit;
        bool table;   // else the null table
        const char* message;
    };
    const uint64_t address = 0x0000004000C00000ULL;
    const Case cases[] = {
        {"16 storage descriptors", 2, 16, 3136 + 96, true, nullptr},
        {"17 storage descriptors", 2, 17, 3136 + 96, false,
         "Shader binding table of 17 descriptors exceeds 16, bound as empty."},
        {"no uniform buffers", 4, 0, 3136 + 64, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have left the null table in place, and then a second one would be
        // skipped. Resetting the marker makes the null write visible in this case.
        slots[Core::GetSetIndex(Core::SHADER_KIND_VERTEX, c.type)].nullWritten = 0;
        // Adding count x 0x1000 gives each case its own address, so a value left over from another
        // case cannot pass as the expected one.
        BindSet(Core::SHADER_KIND_VERTEX, c.type, address + c.count * 0x1000ULL, c.count);
        uint32_t changeMask = 0;
        TestSupport::LogLines log;
        const std::vector<TablesWrite> w = Build(changeMask);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].bit, c.bit);
        // The four count bits hold the count minus one: 16 descriptors give 15, the largest value.
        // 17 would need 16 and wrap to 0, and a count of 0 has no encoding of its own, so both
        // cases end as the zero word.
        EXPECT_EQ(w[0].value, c.table ? ((address + c.count * 0x1000ULL) >> 4 & 0x0FFFFFFFU) | 15ULL << 28 : 0u);
        EXPECT_EQ(changeMask, 0xBu);
        if (c.message != nullptr) {
            EXPECT_EQ(log.Count("CORE", "ERROR", c.message), 1);
        }
    }
}

// The compute stage's descriptor sits in its compute shader descriptor,
// the subpass-shading stage's in its stage block; each marks its own
// sub-areas.
TEST_F(GlesTablesTest, ComputeAndSubpassShadingStagesWriteTheirOwnDescriptors)
{
    Core::ComputeShader compute(host, Core::ApiMode::VULKAN);
    Core::ComputeStageTestAccess::InternalUniforms(compute).csharpCount = 1;
    Core::SubpassShadingShader subpass(host, Core::CompileDeviceFacts{}, Core::ApiMode::VULKAN);
    Core::ComputeStageTestAccess::InternalUniforms(subpass).csharpCount = 2;
    Core::ComputeShader glesCompute(host, Core::ApiMode::GLES);
    const uint64_t ubo = 0x0000004000D00000ULL;
    BindSet(Core::SHADER_KIND_COMPUTE, 4, ubo, 3);

    struct Case {
        const char* name;
        std::function<ErrorCode(uint32_t&)> build;
        unsigned bit;
        uint64_t countField;
        uint32_t changeMask;
    };
    // The two Vulkan stages are expected to store their own counts, 1 as 0 and 2 as 1. The GLES
    // stage takes its table from the set bound above, 3 buffers stored as 2. The change masks
    // differ because the descriptors lie in different areas.
    const Case cases[] = {
        {"compute", [&](uint32_t& m) { return compute.BuildSbd(encoder, cmd, m, info); }, 6464 + 64, 0,
         0x40},
        {"subpass shading", [&](uint32_t& m) { return subpass.BuildSbd(encoder, cmd, m, info); }, 9600 + 64,
         1, 0x1800},
        {"GLES compute: the bound uniform-buffer set",
         [&](uint32_t& m) { return glesCompute.BuildSbd(encoder, cmd, m, info); }, 6464 + 64, 2, 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = TablesWrites(TablesInstructions(pool)).size();
        uint32_t changeMask = 0;
        // These stages are built directly and not through Sbd(), so the SetDesc instruction has to
        // be opened and closed here.
        encoder.BeginSetDesc(0);
        ASSERT_EQ(c.build(changeMask), EC_SUCCESS);
        encoder.EndSetDesc();
        const std::vector<TablesWrite> w = WritesOfTablesBuild(pool, before);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].bit, c.bit);
        EXPECT_EQ(w[0].width, 32u);
        EXPECT_EQ(w[0].value >> 28, c.countField);
        EXPECT_EQ(changeMask, c.changeMask);
    }
    EXPECT_EQ(WritesOfTablesBuild(pool, 0).back().value, (ubo >> 4 & 0x0FFFFFFFU) | 2ULL << 28);

    // A filter written before marks the descriptors again, to be cleared.
    state.afsharpWritten = true;
    // The flag is set once for both stages: a binding build marks the area but leaves the flag
    // set, so the second stage still sees it.
    for (const auto& [stage, mask] : {std::pair<int, uint32_t>{0, 0x40u}, {1, 0x1800u}}) {
        uint32_t changeMask = 0;
        encoder.BeginSetDesc(0);
        ASSERT_EQ(stage == 0 ? compute.BuildSbd(encoder, cmd, changeMask, info)
                             : subpass.BuildSbd(encoder, cmd, changeMask, info),
                  EC_SUCCESS);
        encoder.EndSetDesc();
        EXPECT_EQ(changeMask, mask);
    }
}

// The program walk by pipeline kind: kind 5 takes the program's own; a
// program of no kind the walk knows writes nothing and keeps the resource
// changes, which every successful build consumes.
TEST_F(GlesTablesTest, TheProgramWalkFollowsThePipelineKind)
{
    Core::ComputeStageTestAccess::InternalUniforms(program.compute).csharpCount = 1;
    program.graphicStages = stages;
    program.info.stageMask = 0x11;
    // The fixture made both stages GLES. They go back to Vulkan here so that the graphics case
    // writes the internal uniforms of the vertex stage.
    Core::ShaderTestAccess::SetApiMode(vertex, Core::ApiMode::VULKAN);
    Core::ShaderTestAccess::SetApiMode(fragment, Core::ApiMode::VULKAN);
    Core::ShaderTestAccess::Uniforms(vertex).csharpCount = 1;
    struct Case {
        const char* name;
        Core::PipelineKind programKind;
        bool asOwnKind;
        unsigned bit;   // of the one write, 0 for none
        bool consumed;
    };
    const Case cases[] = {
        {"no kind", Core::PIPELINE_KIND_NONE, true, 0, false},
        {"compute, through kind 5", Core::PIPELINE_KIND_COMPUTE, true, 6464 + 64, true},
        {"graphics, through kind 5", Core::PIPELINE_KIND_GRAPHICS, true, 3136 + 64, true},
        {"compute as itself", Core::PIPELINE_KIND_COMPUTE, false, 6464 + 64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        program.kind = c.programKind;
        // The cases share one state. With the count of an earlier case still remembered, the
        // builder could write the address alone or nothing, so the counts start at 0 again.
        state.internalUniformCounts = {};
        state.m_resourceDirtyMask = 0x60;
        const size_t before = TablesWrites(TablesInstructions(pool)).size();
        uint32_t changeMask = 0;
        encoder.BeginSetDesc(0);
        const ErrorCode result =
            c.asOwnKind ? program.BuildSbd<Core::PIPELINE_KIND_NONE>(encoder, cmd, changeMask, info)
                        : program.BuildSbd<Core::PIPELINE_KIND_COMPUTE>(encoder, cmd, changeMask, info);
        encoder.EndSetDesc();
        ASSERT_EQ(result, EC_SUCCESS);
        const std::vector<TablesWrite> w = WritesOfTablesBuild(pool, before);
        if (c.bit == 0) {
            EXPECT_TRUE(w.empty());
            EXPECT_EQ(changeMask, 0u);
        } else {
            ASSERT_FALSE(w.empty());
            EXPECT_EQ(w[0].bit, c.bit);
        }
        EXPECT_EQ(state.m_resourceDirtyMask, c.consumed ? 0u : 0x60u);
    }
    // No build writes a descriptor's unnamed bits 128 to 159.
    for (const TablesWrite& write : WritesOfTablesBuild(pool, 0)) {
        for (const unsigned base : {2560u, 2752u, 3136u, 3520u, 3712u, 6464u, 9600u}) {
            // An overlap test on half-open ranges against bits 128 to 159 of a block. A write of
            // 32 bits at +96 ends exactly at 128 and passes, and so does one that starts at +160.
            EXPECT_FALSE(write.bit < base + 160 && write.bit + write.width > base + 128) << write.bit;
        }
    }
}

// ---- on the emulated command processor ------------------------------------------------------

// The copies of a built table run on the queue and fill the table with the
// source words.
using DrawTablesExecution = ModelQueueFixture;

TEST_F(DrawTablesExecution, CopiesFillTheTableWithTheSourceWords)
{
    // The interface buffer and an internal buffer in GPU memory.
    uint32_t* interface = reinterpret_cast<uint32_t*>(gpu + 0x1000);
    uint32_t* internal = reinterpret_cast<uint32_t*>(gpu + 0x2000);
    for (uint32_t i = 0; i < 16; ++i) {
        interface[i] = 0x11110000U + i;
        internal[i] = 0x22220000U + i;
    }
    // Internal buffers are looked up by number in this address array, so a slice key with 3 in its
    // high half finds the buffer at gpu + 0x2000. The unused entries stay 0.
    const uint64_t urt[4] = {0, 0, 0, gpu + 0x2000};
    Core::BoundPipelineInfo state;
    Core::ResourceInfo info;
    info.pipelineInfo = &state;
    info.stageMask = 0x11;
    info.urtAddresses = urt;
    info.urtAddressCount = 4;
    uint64_t slot = 0;
    info.xfbRmuSlot = &slot;
    Core::VertexShader vertex;
    Core::ShaderTestAccess::SetInterfaceAddress(vertex, gpu + 0x1000);
    // The slices cover 16 + 8 + 8 = 32 bytes, the whole table of 8 registers. The source offsets 8
    // and 40 are not zero, so a copy that ignored them would give wrong words. The stage keeps a
    // pointer to this vector, which has to live until the build is done.
    const std::vector<Core::RmuSlice> slices = {
        {17U << 16 | 0xFFFFU, 8, 0, 16},   // interface words 2-5 to table words 0-3
        {3U << 16 | 0xFFFFU, 0, 16, 8},    // internal buffer 3's words 0-1 to table words 4-5
        {3U << 16 | 0xFFFFU, 40, 24, 8},   // its words 10-11 to table words 6-7
    };
    Core::ShaderTestAccess::Ebin(vertex).registerCount = 8;
    Core::ShaderTestAccess::Ebin(vertex).rmuSlices = slices.data();
    Core::ShaderTestAccess::Ebin(vertex).rmuSliceCount = 3;
    Core::GraphicsStages stages;
    stages.vertex = &vertex;
    Core::GpuRmu rmu{};
    Core::ConstFoldingMergeInfo merge;
    // Stage flags 0x1 run the vertex builder alone, so no fragment stage is attached. The draw
    // info is given no change word here, and the table must be built all the same.
    ASSERT_EQ(Core::BuildGraphicsRmu(stages, 0x1, rmu, *enc, info, cmd, merge), EC_SUCCESS);
    ASSERT_NE(slot, 0u);
    // The table is not written on the CPU.
    std::memset(reinterpret_cast<void*>(slot), 0, 32);
    // The list must be closed before it is submitted. The copies run on the queue, so the table's
    // contents are valid only after Submit(), and the fault check comes first to tell a stopped
    // queue from a wrong copy.
    pool->EndCommandList(true);
    Submit();
    EXPECT_EQ(KmdModelQueueCpFault(queueId), 0u);
    const uint32_t* table = reinterpret_cast<const uint32_t*>(slot);
    // Byte offset 8 is source word 2, so the first copy brings 0x11110002 to 0x11110005. Offset 40
    // is word 10, which gives the endings 000A and 000B in the last two words.
    const uint32_t expected[8] = {0x11110002U, 0x11110003U, 0x11110004U, 0x11110005U,
                                  0x22220000U, 0x22220001U, 0x2222000AU, 0x2222000BU};
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(table[i], expected[i]) << "word " << i;
    }
}

}  // namespace
