// The GPU-side built-in uniforms: the copies a capturing draw and the
// geometry passes queue, read back from the copy job's commands.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "gles/cpom/symbols/cpom_uniform.h"
#include "gles/cstate/draw/jobs/cstate_builtin_copies.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/jobs/cstate_geometry_jobs.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/pso/cstate_stage_constants.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace cstate_builtin_copies_test {
namespace {

uint64_t Addr(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// One queued copy with full addresses and a size in bytes. Equality covers all three members, so
// comparing vectors of copies also checks their order.
struct Copy {
    uint64_t source;
    uint64_t destination;
    uint32_t size;
    bool operator==(const Copy& other) const
    {
        return source == other.source && destination == other.destination && size == other.size;
    }
};
// Lets a failed comparison print readable copies: addresses in hexadecimal, the size in decimal.
std::ostream& operator<<(std::ostream& out, const Copy& c)
{
    return out << std::hex << "{" << c.source << " -> " << c.destination << ", " << std::dec << c.size << "}";
}

// The copies of a DMA job, in its command order.
std::vector<Copy> CopiesOf(const void* job)
{
    std::vector<Copy> copies;
    // The job stores its command count minus one, so a job always yields at least one copy here.
    const uint32_t count = static_cast<uint32_t>(cstate_field_load(job, CSTATE_FCP_NUM_DMA)) + 1;
    // The command address is stored in 16-byte units and has to be scaled back before it is used
    // as a pointer.
    const auto* commands =
        reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(cstate_field_load(job, CSTATE_FCP_DMA_CMD_ADDR) * 16));
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* command = commands + 16 * i;
        // The size field also holds the value minus one: an 8-byte copy is stored as 7.
        copies.push_back({cstate_field_load(command, CSTATE_DMA_SRC_ADDR), cstate_field_load(command, CSTATE_DMA_DST_ADDR),
                          static_cast<uint32_t>(cstate_field_load(command, CSTATE_DMA_SIZE)) + 1});
    }
    return copies;
}

// Default-block uniforms of a linked program: each name has its own
// 16-byte place, is active in the given stage slots and, where its
// executable copies it, bound at its own offset in the stage's constants.
struct Symbols {
    struct Uniform {
        std::string name;
        uint32_t slots;  // bit per stage slot 0-9
        uint32_t binding;  // 0: no relocation copies it
    };
    // Builds the symbol table and the relocations that refer to each other through raw pointers
    // into the vectors below. An instance must therefore stay in place and outlive each use of its
    // table or variant; a copy would still point into the original.
    explicit Symbols(const std::vector<Uniform>& list) : uniforms(list)
    {
        // The vectors get their final size first, because the loop stores addresses of their
        // elements and later growth would invalidate them.
        nodes.resize(uniforms.size());
        pointers.resize(uniforms.size());
        records.resize(uniforms.size());
        elements.resize(uniforms.size());
        for (uint32_t i = 0; i < uniforms.size(); ++i) {
            cpom_type_node& n = nodes[i];
            n = {};
            n.kind = CPOM_KIND_UINT;
            n.vector_size = 1;
            n.data_type = 2;
            n.size = 4;
            n.slots = 1;
            n.active_stages = n.stored_stages = 0x3FF;
            // The name comes from the member copy of the list, which lives as long as the node,
            // and not from the constructor's argument.
            n.name = uniforms[i].name.c_str();
            n.index = static_cast<int32_t>(i);
            pointers[i] = &n;
            elements[i] = {};
            // This offset is the uniform's identity for the relocation below, which names the same
            // 16 * i as its source; the third uniform, for example, lies at 32 in both.
            elements[i].offset = 16 * i;
            cpom_uniform& r = records[i];
            r = {};
            // Slots 0 to 5 go into the stage mask and slots 6 to 9 into the extra mask, so slot 8,
            // bit 0x100, becomes extra mask 4.
            r.stage_mask = static_cast<uint16_t>(uniforms[i].slots & 0x3F);
            r.extra_mask = static_cast<uint16_t>(uniforms[i].slots >> 6);
            for (uint32_t s = 0; s < 10; ++s) {
                if ((uniforms[i].slots & (1u << s)) != 0) {
                    // Every active stage shares the one element, so the uniform has the same
                    // offset in each of them.
                    r.entries[s] = &elements[i];
                }
            }
            // A uniform without a binding stays active in its stages but has no relocation, which
            // is how the cases model an executable that does not read it.
            if (uniforms[i].binding != 0) {
                relocations.push_back({0, 16 * i, 0, uniforms[i].binding, 4, 0, 0, -1});
            }
        }
        table.uniforms.symbol_count = static_cast<uint32_t>(pointers.size());
        table.uniforms.symbols = pointers.data();
        table.uniforms.record_count = static_cast<uint32_t>(records.size());
        table.uniforms.records = records.data();
        // Taken after the loop, since each push_back may move the relocations.
        variant.relocation_count = static_cast<uint32_t>(relocations.size());
        variant.relocations = relocations.data();
    }
    std::vector<Uniform> uniforms;
    std::vector<cpom_type_node> nodes;
    std::vector<cpom_type_node*> pointers;
    std::vector<cpom_uniform> records;
    std::vector<cpom_uniform_element> elements;
    std::vector<cpom_relocation> relocations;
    cpom_symbol_table table{};
    cpom_stage_variant variant{};
};

// Bits for the `slots` of a uniform. The capture tests use slots 1 and 6, the geometry passes 4, 8
// and 9.
constexpr uint32_t kSlot1 = 1u << 1;
constexpr uint32_t kSlot4 = 1u << 4;
constexpr uint32_t kSlot6 = 1u << 6;
constexpr uint32_t kSlot8 = 1u << 8;
constexpr uint32_t kSlot9 = 1u << 9;

// Gives each test a draw state on the fixture's arenas, an empty draw record, a linked program
// without symbols, and two carved areas standing for a stage's constants and the capture state
// block. Tests fill in the symbols and the pipeline's stages themselves, then read the queued jobs
// back from the record.
class CstateBuiltinCopies : public cstate_test::DescArena {
protected:
    struct RecordStorage {
        alignas(8) uint8_t bytes[cstate_draw_record_storage_size(16)];
    };
    void SetUp() override
    {
        DescArena::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked before the arenas are used.
        ASSERT_FALSE(HasFatalFailure());
        state = std::make_unique<cstate_draw_state>();
        state->desc_arenas = &arenas;
        state->mode = 1;
        storage = std::make_unique<RecordStorage>();
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        ASSERT_NE(nullptr, record);
        linked = std::make_unique<cpom_linked_program>();
        instance.program = linked.get();
        // The pipeline is a plain member of the fixture and not a counted object of its own, so
        // TearDown takes the pointer out of the state again.
        state->pipeline = reinterpret_cast<cstate_refcounted*>(&pipeline);
        // The alignment of 2^4 bytes matters: the descriptor stores this address without its low
        // four bits.
        constants = static_cast<uint8_t*>(cstate_desc_carve(&primary, 256, 4));
        state_block = static_cast<uint8_t*>(cstate_desc_carve(&primary, 64, 4));
        ASSERT_NE(nullptr, constants);
        ASSERT_NE(nullptr, state_block);
        state->xfb_state_block = Addr(state_block);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped early, and then there may be no state yet.
        if (state != nullptr) {
            state->pipeline = nullptr;
        }
        DescArena::TearDown();
    }
    // Points the constant table field of `sbd` at the constants area.
    void NameConstants(uint8_t* sbd, uint16_t first_bit)
    {
        // The field holds address bits 4 to 31, so an area at 0x1230 is stored as 0x123. The first
        // bit is a parameter because the evaluation stage keeps its table in another word than the
        // vertex stages.
        cstate_field_store(sbd, {first_bit, 28, 0}, (Addr(constants) >> 4) & 0x0FFFFFFF);
    }
    std::unique_ptr<cstate_draw_state> state;
    std::unique_ptr<RecordStorage> storage;
    cstate_draw_record* record = nullptr;
    std::unique_ptr<cpom_linked_program> linked;
    cpom_program_instance instance{};
    cpom_pipeline pipeline{};
    uint8_t* constants = nullptr;
    uint8_t* state_block = nullptr;
};

// The capture built-ins of a draw: which stage's constants take them and
// which copies each program gets.
TEST_F(CstateBuiltinCopies, CaptureBuiltinsOfADraw)
{
    const uint64_t sb = 0;  // offsets from the state block, added below
    struct Case {
        const char* what;
        uint32_t flags;
        uint32_t mode;
        std::vector<Symbols::Uniform> uniforms;
        uint8_t skip_once;
        int status;
        // Sources from the state block and destinations from the constants
        // (~0: the draw job's primitive limit field).
        std::vector<Copy> copies;
    };
    // No real offset into the 256-byte constants area can equal this marker.
    const uint64_t kJobField = ~uint64_t{0};
    // Buffer records lie 12 bytes apart in the state block, so buffer 1 is read from offset 12,
    // while the capacity comes from 48 and the draw job's limit from 52. Without a usable capacity
    // only buffer 0 is copied, even though buffer 1 has a place. An active buffer 0 without a
    // place is an error, 3, but a program without buffer 0 is simply left alone with 0. The last
    // two cases differ in the draw mode: with the geometry flags, only mode 6 gets a copy from
    // slot 6.
    const Case cases[] = {
        {"two buffers and the capacity", 0x22, 1,
         {{"gl_orvanta_xfb_buffer0", kSlot1, 0x40},
          {"gl_orvanta_xfb_buffer1", kSlot1, 0x48},
          {"gl_orvanta_xfb_VertexCapacity", kSlot1, 0x50}},
         0, 0,
         {{sb + 0, 0x40, 8}, {sb + 48, 0x50, 4}, {sb + 52, kJobField, 4}, {sb + 12, 0x48, 8}}},
        {"two buffers without the capacity", 0x22, 1,
         {{"gl_orvanta_xfb_buffer0", kSlot1, 0x40}, {"gl_orvanta_xfb_buffer1", kSlot1, 0x48}},
         0, 0,
         {{sb + 0, 0x40, 8}}},
        {"a capacity the executable does not read", 0x22, 1,
         {{"gl_orvanta_xfb_buffer0", kSlot1, 0x40},
          {"gl_orvanta_xfb_buffer1", kSlot1, 0x48},
          {"gl_orvanta_xfb_VertexCapacity", kSlot1, 0}},
         0, 0,
         {{sb + 0, 0x40, 8}}},
        {"skipped once", 0x22, 1, {{"gl_orvanta_xfb_buffer0", kSlot1, 0x40}}, 1, 0, {}},
        {"a buffer the executable does not read", 0x22, 1, {{"gl_orvanta_xfb_buffer0", kSlot1, 0}}, 0, 3, {}},
        {"no built-ins", 0x22, 1, {{"gl_orvanta_xfb_buffer1", kSlot1, 0x48}}, 0, 0, {}},
        {"a normal draw of a geometry program", 0x32, 1, {{"gl_orvanta_xfb_buffer0", kSlot6, 0x40}}, 0, 0, {}},
        {"the rendering draw of a geometry program", 0x32, 6, {{"gl_orvanta_xfb_buffer0", kSlot6, 0x60}}, 0, 0,
         {{sb + 0, 0x60, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same storage is initialised again so that each case starts with no jobs and the
        // counts below stay absolute.
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        Symbols symbols(c.uniforms);
        linked->symbols = symbols.table;
        // One variant serves both places a capture stage may be looked up: the state's vertex
        // variants and the program's executable for slot 6.
        cpom_variant_entry entry{&symbols.variant, 0, nullptr, 0};
        cpom_stage_executable executable{};
        executable.set.entries = &entry;
        executable.set.variant_count = 1;
        linked->executables[6] = &executable;
        pipeline.stage_flags = static_cast<uint16_t>(c.flags);
        pipeline.stage_instances[1] = &instance;
        pipeline.stage_instances[4] = &instance;
        state->vertex_variants[0] = &entry;
        state->mode = c.mode;
        state->xfb_builtins_skip_once = c.skip_once;
        uint8_t* block = cstate_alloc_draw_block(state.get());
        ASSERT_NE(nullptr, block);
        // Both vertex binding descriptors name the same constants area, so the expected
        // destinations do not depend on which of them a case uses.
        NameConstants(block + CSTATE_BLOCK_DESCR_TBL + CSTATE_DSC_VS_SBD, 64);
        NameConstants(block + CSTATE_BLOCK_DESCR_TBL + CSTATE_DSC_BVS_SBD, 64);
        auto* bjd = reinterpret_cast<cstate_bjd*>(block + CSTATE_BLOCK_BJD);
        EXPECT_EQ(c.status, cstate_queue_xfb_builtins(state.get(), record, bjd));
        // Checked in every case: a set skip flag must be used up by one call, and a clear one must
        // stay clear.
        EXPECT_EQ(0, state->xfb_builtins_skip_once);
        // Refused and skipped cases alike must leave the record without a job.
        if (c.copies.empty()) {
            EXPECT_EQ(0u, record->job_count);
            continue;
        }
        ASSERT_EQ(1u, record->job_count);
        std::vector<Copy> expected;
        for (const Copy& e : c.copies) {
            // Turns the table's offsets into addresses. The marker becomes byte 140 of the draw
            // block, the primitive limit inside the job itself, so that copy patches the job and
            // not the constants.
            expected.push_back({Addr(state_block) + e.source,
                                e.destination == kJobField ? Addr(block) + 140 : Addr(constants) + e.destination,
                                e.size});
        }
        EXPECT_EQ(expected, CopiesOf(record->jobs[0].job));
        linked->executables[6] = nullptr;
    }
    // The symbols of the last case are gone here, so the program must not keep pointers into them.
    linked->symbols = {};
}

// An evaluation stage's capture constants come from the word the vertex
// place does not hold; a stage without constants takes no copies.
TEST_F(CstateBuiltinCopies, CaptureConstantsOfAnEvaluationStage)
{
    // Slot 3 matches the evaluation stage: the test also fills stage instance 3 and the state's
    // evaluation variants.
    Symbols symbols({{"gl_orvanta_xfb_buffer0", 1u << 3, 0x20}});
    linked->symbols = symbols.table;
    cpom_variant_entry entry{&symbols.variant, 0, nullptr, 0};
    state->tes_variants[0] = &entry;
    pipeline.stage_flags = 0x2E;
    pipeline.stage_instances[3] = &instance;
    uint8_t* block = cstate_alloc_draw_block(state.get());
    ASSERT_NE(nullptr, block);
    auto* bjd = reinterpret_cast<cstate_bjd*>(block + CSTATE_BLOCK_BJD);
    // The fresh block names no constants yet, so the call is refused. It must not leave a partial
    // job, because the second call below expects to enter the first one.
    EXPECT_EQ(3, cstate_queue_xfb_builtins(state.get(), record, bjd));
    EXPECT_EQ(0u, record->job_count);
    // The table starts at bit 128 here, where the vertex descriptors of the test above use bit 64.
    NameConstants(block + CSTATE_BLOCK_DESCR_TBL + CSTATE_DSC_TES_SBD, 128);
    ASSERT_EQ(0, cstate_queue_xfb_builtins(state.get(), record, bjd));
    ASSERT_EQ(1u, record->job_count);
    EXPECT_EQ((std::vector<Copy>{{Addr(state_block), Addr(constants) + 0x20, 8}}), CopiesOf(record->jobs[0].job));
    linked->symbols = {};
}

// Adds what the geometry passes need: a context with descriptor builders and emulation values, and
// one executable for each of the three pass stages. The entries have no variant until a test calls
// Use, which must come before queueing.
class CstateGeometryBuiltins : public CstateBuiltinCopies {
protected:
    void SetUp() override
    {
        CstateBuiltinCopies::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        gl = std::make_unique<gles_context>();
        gl->driver_context = context;
        ASSERT_EQ(0, cstate_descriptor_builders_init(gl.get()));
        gl->geometry_emulation = &emulation;
        for (uint32_t i = 0; i < 3; ++i) {
            executables[i].set.entries = &entries[i];
            executables[i].set.variant_count = 1;
            linked->executables[CSTATE_GEOMETRY_PASS_STAGES[i]] = &executables[i];
        }
        pipeline.stage_instances[4] = &instance;
        pipeline.stage_flags = 0x32;
    }
    void TearDown() override
    {
        // The context is missing when the base SetUp failed, and then there are no builders to
        // shut down.
        if (gl != nullptr) {
            cstate_descriptor_builders_term(gl.get());
        }
        linked->symbols = {};
        CstateBuiltinCopies::TearDown();
    }
    // Gives the program the symbol table and all three pass entries the same variant, so the slots
    // of a uniform alone decide which passes read it. `symbols` must outlive the calls under test;
    // TearDown clears the table afterwards.
    void Use(Symbols* symbols)
    {
        linked->symbols = symbols->table;
        for (cpom_variant_entry& entry : entries) {
            entry.variant = &symbols->variant;
        }
    }
    std::unique_ptr<gles_context> gl;
    const cstate_geometry_emulation emulation = {0x11, 0x22, 0x33, 0x7000600000, 0, 0};
    cpom_variant_entry entries[3]{};
    cpom_stage_executable executables[3]{};
};

// One pass: the counter patch, then the work count into the pass job and
// the two counters the geometry stage reads; the rendering draw keeps the
// counter block's render word.
TEST_F(CstateGeometryBuiltins, OnePassCopiesIntoTheGeometryJob)
{
    // The round count is active and bound here as well, yet the expected list has no copy for it:
    // a single pass does not take that counter.
    Symbols symbols({{"gl_orvanta_GSMaxThreadID", kSlot4, 0x30},
                     {"gl_orvanta_PrimitiveCountPerInstance", kSlot4, 0x34},
                     {"gl_orvanta_GSRountCount", kSlot4, 0x38}});
    Use(&symbols);
    uint32_t stride = 0;
    uint8_t* block = cstate_alloc_geometry_job_block(&primary, 1, &stride);
    ASSERT_NE(nullptr, block);
    // The pass's constants are named by the binding descriptor inside its shader descriptor, which
    // follows the job descriptor in the record.
    NameConstants(block + CSTATE_COMPUTE_CSD_OFFSET + CSTATE_CSD_SBD_OFFSET, 64);
    // A starting value other than the expected 4 shows that the call itself sets the mode.
    state->mode = 9;
    ASSERT_EQ(0, cstate_queue_geometry_builtins(state.get(), gl.get(), record, block, 1, stride));
    ASSERT_EQ(2u, record->job_count);
    const std::vector<Copy> copies = CopiesOf(record->jobs[1].job);
    ASSERT_EQ(3u, copies.size());
    // The code under test allocates the counter block, so its address is learned from the first
    // copy; the remaining sources are then checked relative to it.
    const uint64_t counters = copies[0].source;
    EXPECT_EQ(0u, counters % 256);
    // Byte 32 of the record is bit 256 of the job descriptor, the low word of the job dimensions,
    // so the work count lands directly in the dispatch size.
    const std::vector<Copy> expected = {{counters, Addr(block) + 32, 4},
                                        {counters + 4, Addr(constants) + 0x30, 4},
                                        {counters + 16, Addr(constants) + 0x34, 4}};
    EXPECT_EQ(expected, copies);
    EXPECT_EQ(4u, state->mode);
    EXPECT_EQ(counters + 12, state->geometry_builtins_address);
    // The patch job writes the counter block, fed by the context's values.
    const auto* job = static_cast<const uint8_t*>(record->jobs[0].job);
    EXPECT_EQ(1u, cstate_field_load(job, CSTATE_FCP_CMD_ENABLE));
}

// Three passes: each pass stage gets its counters, the auxiliary passes
// also the work count; a pass that does not read a counter gets none.
TEST_F(CstateGeometryBuiltins, ThreePassesCopyIntoEachPass)
{
    // The slots spread the counters over the passes: the thread limit goes to all three, the
    // primitive count only to slot 4 and the round count only to slot 9.
    Symbols symbols({{"gl_orvanta_GSMaxThreadID", kSlot4 | kSlot8 | kSlot9, 0x30},
                     {"gl_orvanta_PrimitiveCountPerInstance", kSlot4, 0x34},
                     {"gl_orvanta_GSRountCount", kSlot9, 0x38}});
    Use(&symbols);
    uint32_t stride = 0;
    uint8_t* block = cstate_alloc_geometry_job_block(&primary, 3, &stride);
    ASSERT_NE(nullptr, block);
    ASSERT_EQ(768u, stride);
    // Each pass names its own constants.
    uint8_t* areas[3];
    // Separate areas make a copy into the wrong pass visible, which one shared area would hide.
    for (uint32_t i = 0; i < 3; ++i) {
        areas[i] = static_cast<uint8_t*>(cstate_desc_carve(&primary, 256, 4));
        ASSERT_NE(nullptr, areas[i]);
        cstate_field_store(block + i * stride + CSTATE_COMPUTE_CSD_OFFSET + CSTATE_CSD_SBD_OFFSET, {64, 28, 0},
                           (Addr(areas[i]) >> 4) & 0x0FFFFFFF);
    }
    ASSERT_EQ(0, cstate_queue_geometry_builtins(state.get(), gl.get(), record, block, 3, stride));
    ASSERT_EQ(2u, record->job_count);
    const std::vector<Copy> copies = CopiesOf(record->jobs[1].job);
    ASSERT_FALSE(copies.empty());
    const uint64_t c = copies[0].source;
    // The second record lies one stride, 768 bytes, behind the first.
    const uint64_t geometry = Addr(block), auxiliary = geometry + stride;
    // The order is part of the check: the copies for the second and third records come first and
    // those for the geometry record last. Of the job dimensions, only those of the first two
    // records are patched.
    const std::vector<Copy> expected = {
        {c, auxiliary + 32, 4},
        {c + 4, Addr(areas[1]) + 0x30, 4},
        {c + 4, Addr(areas[2]) + 0x30, 4},
        {c + 8, Addr(areas[2]) + 0x38, 4},
        {c, geometry + 32, 4},
        {c + 4, Addr(areas[0]) + 0x30, 4},
        {c + 16, Addr(areas[0]) + 0x34, 4},
    };
    EXPECT_EQ(expected, copies);
    EXPECT_EQ(4u, state->mode);
    // With one pass this address is the counter block's word at 12; with three passes it stays
    // zero.
    EXPECT_EQ(0u, state->geometry_builtins_address);
}

// Without the context's emulation values nothing is queued; a counter the
// pass reads without a place in its constants is refused.
TEST_F(CstateGeometryBuiltins, MissingValuesAndPlacesAreRefused)
{
    Symbols symbols({{"gl_orvanta_GSMaxThreadID", kSlot4, 0x30}});
    Use(&symbols);
    uint32_t stride = 0;
    uint8_t* block = cstate_alloc_geometry_job_block(&primary, 1, &stride);
    ASSERT_NE(nullptr, block);
    gl->geometry_emulation = nullptr;
    EXPECT_EQ(3, cstate_queue_geometry_builtins(state.get(), gl.get(), record, block, 1, stride));
    EXPECT_EQ(0u, record->job_count);
    // The values are put back so that the missing constants are the only reason left for the
    // second refusal.
    gl->geometry_emulation = &emulation;
    // The pass's binding descriptor names no constants.
    EXPECT_EQ(3, cstate_queue_geometry_builtins(state.get(), gl.get(), record, block, 1, stride));
}

}  // namespace
}  // namespace cstate_builtin_copies_test
