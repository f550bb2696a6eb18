// The internal-draw builder over descriptor memory of the emulated device:
// the exact descriptors of a built-in quad draw, the built-in vertex
// constants, the failures of each carve, and a built-in clear of a real
// frame manager reaching the builder through prepare-draw.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cframe/passes/cframe_builtin_clear.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/jobs/cstate_internal_draw.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"
#include "gles/cstate/draw/pso/cstate_vertex_inputs.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw_ops.h"
#include "gles/cstate/state/gles_fixed_state.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "gles/cstate/tests/cstate_draw_fixture.h"
#include "gles/cstate/tests/gles_state_fixture.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/utils/core/bits.h"

namespace internal_draw_job {

using cstate_test::Program;

// The stage information the stage binding builder asked for, by stage
// slot and executable; a set status refuses it.
struct SbdCall {
    // The quad test expects slot 1 for the vertex stage and slot 5 for the fragment stage, in that
    // order.
    uint32_t slot;
    const cpom_variant_entry* executable;
};
// The recorder is a plain function, so what it sees is kept in globals. They outlive a test, and
// SetUp resets both so that one test's calls or refusal cannot reach the next.
std::vector<SbdCall> g_sbd_calls;
int g_sbd_status = 0;

const cstate_stage_program_info* RecordingInfo(void* user, const cstate_draw_state* state, uint32_t slot,
                                               const cpom_variant_entry* executable)
{
    // The call is noted before the status is looked at, so a refused stage is counted too. The
    // refusal case relies on this when it expects one call.
    g_sbd_calls.push_back({slot, executable});
    // A nonzero status gives null and its value goes no further; the code the builder returns is
    // its own.
    return g_sbd_status != 0 ? nullptr : Program::NoTables(user, state, slot, executable);
}

// Writes a word into an expected image with memcpy, so the offset need not be aligned to the type
// of the pointer. The caller keeps at + 4 within the array.
void Put32(uint8_t* bytes, uint32_t at, uint32_t value)
{
    memcpy(bytes + at, &value, sizeof(value));
}

// Descriptors hold the low half of an address. Tests that want the full address back join it with
// the upper half of the draw block's own address.
uint32_t Low(const void* pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

cobj_format Format(uint32_t id)
{
    static const uint32_t kIdentity[4] = {0, 1, 2, 3};
    return cobj_format_make(id, kIdentity, sizeof(kIdentity), 0);
}

// Raw aligned bytes in which the draw record is built in place. Calling the init function again on
// the same bytes starts an empty record, which the loops below use between cases.
struct RecordStorage {
    alignas(8) uint8_t bytes[cstate_draw_record_storage_size(16)];
};

// SetUp leaves a state and a request that build a complete quad draw. Each test then changes the
// members it is about, so a new member the builder needs should get its working value in SetUp.
class CstateInternalDrawJob : public cstate_test::DrawState {
protected:
    void SetUp() override
    {
        DrawState::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone. Without this check
        // the lines below would run on a half-built fixture.
        ASSERT_FALSE(HasFatalFailure());
        // A frame whose directory names the fixture's lists; its uniform
        // arena is the spare list.
        frame = std::make_unique<cframe_frame>();
        // Clears the whole object, including members a constructor may have set, so the lists
        // named below are the frame's only arenas.
        memset(static_cast<void*>(frame.get()), 0, sizeof(cframe_frame));
        frame->arenas.uses[CSTATE_FRAME_USE_PRIMARY].list = &primary;
        frame->arenas.uses[CSTATE_FRAME_USE_ALTERNATE].list = &alternate;
        // Three uses share the spare list. The block, the index list and the constants then come
        // from three different lists, and the tests can tell by address which arena a part was
        // carved from.
        frame->arenas.uses[CSTATE_FRAME_USE_UNIFORM].list = &spare;
        frame->arenas.uses[CSTATE_FRAME_USE_COUNTING].list = &spare;
        frame->arenas.uses[CSTATE_FRAME_USE_SPARE].list = &spare;
        state.frame = &frame->memory;
        state.mode = 0;
        state.target_count = 1;
        state.target_mask = 1;
        program.Bind(&state);
        // Built-in programs bring no linked-program record, only what the
        // stage bindings read of them.
        program.record.has_program_record = 0;
        // Replaces the stage lookup with the recorder, which passes accepted calls on to
        // Program::NoTables. The tests count through it how far a build came.
        program.record.stage_info = RecordingInfo;
        storage = std::make_unique<RecordStorage>();
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        ASSERT_NE(nullptr, record);
        g_sbd_calls.clear();
        g_sbd_status = 0;

        request.kind = CSTATE_JOB_INTERNAL_DRAW;
        request.instance_count = 1;
        request.vertex_buffer_count = 1;
        // The request keeps a pointer to the member array, so writing into vibs later changes the
        // request as well. The fixed-function test depends on that.
        request.vertex_inputs = vibs;
        request.vertex_buffer = vertex_buffer;
        // Sizes are packed two bits per input, the first input lowest: 3 is one input of size 3,
        // and 0x3F is three of them.
        request.target_sizes = 3;
        request.internal_settings[CSTATE_INTERNAL_DEPTH_WRITE] = 1;
        // Front and back get different masks, so swapping the faces would show in the expected
        // dynamic state.
        request.internal_settings[CSTATE_INTERNAL_STENCIL_MASK_FRONT] = 0xF0;
        request.internal_settings[CSTATE_INTERNAL_STENCIL_MASK_BACK] = 0x0F;
        request.internal_settings[CSTATE_INTERNAL_STENCIL_REFERENCE] = 3;
        request.internal_mode = 4;  // no tile load
    }
    void TearDown() override
    {
        // The recorded calls point at executables of this test's program, so they are dropped
        // before the fixture goes away.
        g_sbd_calls.clear();
        DrawState::TearDown();
    }
    // The draw block the record's last job lives in.
    uint8_t* Block() const
    {
        // An empty record has no last job, and job_count - 1 would wrap round to a huge index.
        if (record->job_count == 0) {
            return nullptr;
        }
        return static_cast<uint8_t*>(cstate_draw_record_job(record, record->job_count - 1)->job);
    }

    std::unique_ptr<cframe_frame> frame;
    std::unique_ptr<RecordStorage> storage;
    cstate_draw_record* record = nullptr;
    Program program;
    cstate_job_request request{};
    // Seventeen entries, one more than a draw accepts, so the refusal case can name that many
    // without its count exceeding the array. The first three are nonzero and differ, which makes a
    // wrong choice of input visible.
    uint64_t vibs[17] = {0x58000010, 0x58000008, 0x2A000004};
    alignas(32) uint8_t vertex_buffer[32] = {};
};

// Compares most records as whole images that start out zero, so a byte written by mistake fails as
// surely as a missing one. A new field in one of these records has to be added to its image here.
TEST_F(CstateInternalDrawJob, QuadDrawDescriptorsHoldExactBytes)
{
    ASSERT_EQ(0, cstate_build_internal_draw_job(&state, &request, record));
    uint8_t* block = Block();
    ASSERT_NE(nullptr, block);
    EXPECT_TRUE(Inside(&primary, block));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 256);
    const auto* dcd = reinterpret_cast<const cstate_dcd*>(block + CSTATE_BLOCK_DCD);
    auto* pso = reinterpret_cast<cstate_pso*>(block + CSTATE_BLOCK_PSO);

    // The binning job: a six-index quad from the 256-byte list.
    const auto* built = reinterpret_cast<const cstate_bjd*>(block);
    // The job stores the list's address in two parts. The upper half is taken from the block here,
    // which works because both were carved from memory in the same 4 GiB window.
    const uint32_t list_low = gles_block_load(*built, CSTATE_BJD_INDEX_BUFFER_ADDR_LOW);
    const auto* list = reinterpret_cast<const uint8_t*>(
        (reinterpret_cast<uintptr_t>(block) & ~uintptr_t{0xFFFFFFFF}) | list_low);
    EXPECT_TRUE(Inside(&alternate, list));
    uint8_t bjd[160] = {};
    // The type starts at bit 1, so 4 is written as 4 << 1 = 0x08. The index type at byte 44 starts
    // at bit 3, giving 2 << 3 = 0x10.
    bjd[16] = 0x08;  // JobType 4
    Put32(bjd, 32, Low(dcd));
    Put32(bjd, 36, 1);  // DrawCount
    bjd[44] = 0x10;     // IndexType 2
    Put32(bjd, 48, 1);  // InstanceCount
    Put32(bjd, 56, 6);  // VertexCount
    Put32(bjd, 68, 256);
    Put32(bjd, 80, list_low);
    // The address takes 48 bits: the low 32 at byte 80 and the next 16 at byte 84.
    const auto high = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(list) >> 32);
    memcpy(bjd + 84, &high, sizeof(high));
    EXPECT_EQ(0, memcmp(bjd, block, sizeof(bjd)));
    // Six 16-bit little-endian indices, 0 1 2 and 1 2 3: two triangles that share the edge between
    // corners 1 and 2.
    const uint8_t quad[12] = {0, 0, 1, 0, 2, 0, 1, 0, 2, 0, 3, 0};
    EXPECT_EQ(0, memcmp(quad, list, sizeof(quad)));

    // Both vertex passes read the request's one-entry buffer table.
    EXPECT_EQ(Low(vertex_buffer), gles_block_load(*dcd, CSTATE_DCD_BINNING_VTX_BUF_ST_PTR));
    EXPECT_EQ(Low(vertex_buffer), gles_block_load(*dcd, CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR));
    EXPECT_EQ(Low(block + CSTATE_BLOCK_TSD), gles_block_load(*dcd, CSTATE_DCD_TSD_PTR));

    // Stage bindings: the vertex and fragment places of the table.
    ASSERT_EQ(2u, g_sbd_calls.size());
    // The order matters as well as the slots: the vertex stage is bound first, and the failure
    // test uses the call count to tell which step stopped the draw.
    EXPECT_EQ(1u, g_sbd_calls[0].slot);
    EXPECT_EQ(program.vertex.get(), g_sbd_calls[0].executable);
    EXPECT_EQ(5u, g_sbd_calls[1].slot);
    EXPECT_EQ(program.fragment.get(), g_sbd_calls[1].executable);

    // The pipeline: triangles, both passes, no tessellation, the
    // executables' stage descriptors.
    EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_NUM_VP));
    EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_BINNING_DISABLE));
    EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_RENDERING_DISABLE));
    EXPECT_EQ(3u, gles_block_load(*pso, CSTATE_PSO_TOPOLOGY));
    EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_TCS_ENABLE));
    EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_TES_ENABLE));
    EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_VS_ENABLE));
    EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_FS_ENABLE));
    // The vertex descriptors are the executable's own bytes. With several views the binning one is
    // changed after the copy, which the multiview test covers.
    EXPECT_EQ(0, memcmp(program.vertex.vsd.bytes, pso->bytes + CSTATE_PSO_VSD_BYTE, sizeof(cstate_vsd)));
    EXPECT_EQ(0, memcmp(program.vertex.bvsd.bytes, pso->bytes + CSTATE_PSO_BVSD_BYTE, sizeof(cstate_bvsd)));
    const auto* fsd = cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE);
    EXPECT_EQ(1u, gles_block_load(*fsd, CSTATE_FSD_FS_ON));
    // One 4-byte target at half rate.
    EXPECT_EQ(2u, gles_block_load(*fsd, CSTATE_FSD_OUTPUT_SIZE));
    EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_NUM_RENDERING_VIB));
    EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_NUM_BINNING_VIB));
    EXPECT_EQ(0, memcmp(vibs, pso->bytes + CSTATE_PSO_RENDERING_VIBS_BYTE, 8));
    EXPECT_EQ(0, memcmp(vibs, pso->bytes + CSTATE_PSO_BINNING_VIBS_BYTE, 8));
    EXPECT_EQ(3u, gles_block_load(*pso, CSTATE_PSO_RENDERING_VIB_TARGET_SIZE));
    EXPECT_EQ(3u, gles_block_load(*pso, CSTATE_PSO_BINNING_VIB_TARGET_SIZE));

    // Depth written with the fixed stencil part.
    const auto* dsd = cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE);
    // The mask leaves bits 5 and 7 out of the comparison; the three bytes after it must match in
    // full.
    EXPECT_EQ(0x1F, dsd->bytes[0] & 0x5F);
    EXPECT_EQ(0x49, dsd->bytes[1]);
    EXPECT_EQ(0x97, dsd->bytes[2]);
    EXPECT_EQ(0xF4, dsd->bytes[3]);
    EXPECT_EQ(1u, gles_block_load(*dsd, CSTATE_DSD_ZS_OP_MODE));

    // Raster: bit 5, triangles, every sample, bit 32; no program masks.
    const uint8_t rsd[16] = {0x20, 0x08, 0xFF, 0xFF, 0x01};
    EXPECT_EQ(0, memcmp(rsd, pso->bytes + CSTATE_PSO_RSD_BYTE, sizeof(rsd)));
    const auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
    // The field is wider than the eight bits compared, so the upper part is masked off.
    EXPECT_EQ(0xFFu, gles_block_load(*isd, CSTATE_ISD_SAMPLE_MASK) & 0xFF);
    for (uint32_t t = 0; t < CSTATE_BLEND_TARGETS; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(1u, gles_block_load(*pso, cstate_pso_bsd(t).fp16_suppress));
    }

    // The dynamic state of the 64 x 64 viewport, depth 0..1, scissor
    // 64 x 64, one sample, and the request's stencil values.
    uint8_t dyd[CSTATE_DYD_BYTES] = {};
    // Half of 64 is both the offset and the scale's counterpart in the vertex constants below. The
    // bounds at bytes 20 and 24 keep the full 64, and the scissor ends at the inclusive 63.
    Put32(dyd, 0, F32ToU32(32.0f));
    Put32(dyd, 4, F32ToU32(32.0f));
    Put32(dyd, 20, 64);
    Put32(dyd, 24, 64);
    Put32(dyd, 32, F32ToU32(1.0f));
    const uint16_t scissor[4] = {0, 0, 63, 63};
    memcpy(dyd + 36, scissor, sizeof(scissor));
    Put32(dyd, 48, CSTATE_SAMPLE_PATTERN_ONE);
    Put32(dyd, 52, F32ToU32(1.0f));
    Put32(dyd, 60, F32ToU32(1.0f));
    // Three bytes per face: 0xFF, then the request's write mask, then its reference. Front reads
    // FF F0 03 and back FF 0F 03.
    const uint8_t ddd[6] = {0xFF, 0xF0, 0x03, 0xFF, 0x0F, 0x03};
    memcpy(dyd + 80, ddd, sizeof(ddd));
    EXPECT_EQ(0, memcmp(dyd, block + CSTATE_BLOCK_DYD, sizeof(dyd)));

    // Thread storage reset: only MaxVtcgtcLineUsage 1.
    const uint8_t tsd[24] = {0x80};
    EXPECT_EQ(0, memcmp(tsd, block + CSTATE_BLOCK_TSD, sizeof(tsd)));

    // The vertex constants: one 32-byte unit for both vertex groups with
    // the viewport's half extents and 1.0.
    EXPECT_EQ(block + CSTATE_BLOCK_RMU, state.current_rmu);
    // Places 1 and 6 are the two vertex groups. They must name the same address and size, since
    // one carved block serves the rendering and the binning pass.
    const cstate_stage_uniform_ref vertex = cstate_stage_uniform_block(block + CSTATE_BLOCK_RMU, 1);
    const cstate_stage_uniform_ref binning = cstate_stage_uniform_block(block + CSTATE_BLOCK_RMU, 6);
    EXPECT_EQ(1u, vertex.size_count);
    EXPECT_EQ(vertex.address, binning.address);
    EXPECT_EQ(vertex.size_count, binning.size_count);
    // The reference gives the constant block's low address bits, and the block's upper half
    // completes them. The result has to lie in the spare list, which is the frame's uniform arena
    // here.
    const auto* constants = reinterpret_cast<const uint8_t*>(
        (reinterpret_cast<uintptr_t>(block) & ~uintptr_t{0xFFFFFFFF}) | (vertex.address & 0xFFFFFFFF));
    EXPECT_TRUE(Inside(&spare, constants));
    uint8_t expected_constants[32] = {};
    Put32(expected_constants, 0, F32ToU32(32.0f));
    Put32(expected_constants, 4, F32ToU32(32.0f));
    Put32(expected_constants, 8, F32ToU32(1.0f));
    EXPECT_EQ(0, memcmp(expected_constants, constants, sizeof(expected_constants)));

    // One binning job of record kind 3 without storage.
    ASSERT_EQ(1u, record->job_count);
    const cstate_job_entry* job = cstate_draw_record_job(record, 0);
    EXPECT_EQ(3u, job->record_kind);
    EXPECT_EQ(block, job->job);
    EXPECT_EQ(-1, job->first_dependency);
    EXPECT_EQ(0, job->first_flag);
    // The last job is kept as an index, so 0 means the first entry, in line with the count of 1.
    EXPECT_EQ(0, record->last_job);
    EXPECT_EQ(0u, record->max_size_1);
    EXPECT_EQ(0u, record->max_size_2);
}

// Stops the build at one step after another. The code tells what kind of step failed, and the
// number of recorded stage lookups tells how far the build had come.
TEST_F(CstateInternalDrawJob, EachCarveAndStepStopsTheDrawWithItsCode)
{
    // The places are primary, alternate and uniform. Leaving out the second fails the index list,
    // after the draw block was already carved.
    cstate_desc_arenas without_alternate{&primary, nullptr, &spare};
    cstate_desc_arenas without_any{nullptr, nullptr, nullptr};
    struct Case {
        const char* name;
        uint32_t instances;
        uint32_t vertex_inputs;
        const cstate_desc_arenas* arenas;  // null: the frame's
        bool uniform_arena;
        int sbd_status;
        int expected;
        size_t sbd_calls;
    };
    // The lookup counts give the order: block and index list before any stage, constants after the
    // vertex stage, and the vertex inputs after both stages. Zero instances is no failure: the
    // code is 0 and nothing is built.
    const Case cases[] = {
        {"no instances", 0, 1, nullptr, true, 0, 0, 0},
        {"no draw block", 1, 1, &without_any, true, 0, 2, 0},
        {"no index list", 1, 1, &without_alternate, true, 0, 1, 0},
        {"no constant block", 1, 1, nullptr, false, 0, 1, 1},
        {"refused binding", 1, 1, nullptr, true, 3, 3, 1},
        {"seventeen vertex inputs", 1, 17, nullptr, true, 0, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        g_sbd_calls.clear();
        g_sbd_status = c.sbd_status;
        // A null frame makes the builder take the arenas from the state. Later cases set the frame
        // again and leave the old arenas in place, and their results show that the frame's lists
        // are then used.
        state.frame = c.arenas == nullptr ? &frame->memory : nullptr;
        if (c.arenas != nullptr) {
            state.desc_arenas = c.arenas;
        }
        frame->arenas.uses[CSTATE_FRAME_USE_UNIFORM].list = c.uniform_arena ? &spare : nullptr;
        request.instance_count = c.instances;
        request.vertex_buffer_count = c.vertex_inputs;
        // Cleared so that a non-null pointer afterwards must come from this build and not from the
        // case before it.
        state.current_rmu = nullptr;
        EXPECT_EQ(c.expected, cstate_build_internal_draw_job(&state, &request, record));
        EXPECT_EQ(c.sbd_calls, g_sbd_calls.size());
        EXPECT_EQ(0u, record->job_count) << "nothing is registered before every step succeeded";
        if (!c.uniform_arena) {
            // No block at address 0 for the vertex stage.
            ASSERT_NE(nullptr, state.current_rmu);
            // When the constants cannot be carved, the whole record must stay zero. A size left
            // beside address 0 would let the vertex stage read from there.
            const uint8_t zero[cstate_rmu::BYTES] = {};
            EXPECT_EQ(0, memcmp(zero, state.current_rmu, sizeof(zero)));
        }
    }
}

// Checks which inputs the binning pass receives: a single input is shared, of two the second is
// used, and three go over only when the request's flag asks for it.
TEST_F(CstateInternalDrawJob, BinningVertexInputsFollowTheBufferCount)
{
    struct Case {
        uint32_t count;
        uint8_t all_to_binning;  // the request's internal_flag_b
        uint32_t binning_entries;
        uint32_t first_binning;  // index into vibs
        uint32_t binning_size;
        uint32_t mapping;
    };
    // Mapping 0x21: attribute 0 reads buffer 1, attribute 1 buffer 2.
    const Case cases[] = {
        {1, 0, 1, 0, 0x3F, 0x21},
        {2, 0, 1, 1, 0x3, 0x20},  // the second only; Vib0Vb cleared
        {3, 1, 3, 0, 0x3F, 0x21},
        {3, 0, 0, 0, 0x0, 0x21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " inputs, flag " << int{c.all_to_binning});
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        request.vertex_buffer_count = c.count;
        request.internal_flag_b = c.all_to_binning;
        request.target_sizes = 0x3F;
        // The mapping has four bits per attribute, the first lowest. With two inputs the first
        // attribute's digit is cleared, so 0x21 becomes 0x20.
        request.binning_mapping = 0x21;
        ASSERT_EQ(0, cstate_build_internal_draw_job(&state, &request, record));
        const auto* pso = reinterpret_cast<const cstate_pso*>(Block() + CSTATE_BLOCK_PSO);
        EXPECT_EQ(c.count, gles_block_load(*pso, CSTATE_PSO_NUM_RENDERING_VIB));
        // This count is expected to be 1 in the four cases, whatever number of entries the
        // comparison below finds.
        EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_NUM_BINNING_VIB));
        EXPECT_EQ(0, memcmp(vibs, pso->bytes + CSTATE_PSO_RENDERING_VIBS_BYTE, 8 * c.count));
        // Three entries are compared in each case and the unused ones are zero, so an input copied
        // in excess fails too.
        uint64_t binning[3] = {};
        for (uint32_t i = 0; i < c.binning_entries; ++i) {
            binning[i] = vibs[c.first_binning + i];
        }
        EXPECT_EQ(0, memcmp(binning, pso->bytes + CSTATE_PSO_BINNING_VIBS_BYTE, sizeof(binning)));
        EXPECT_EQ(c.binning_size, gles_block_load(*pso, CSTATE_PSO_BINNING_VIB_TARGET_SIZE));
        // The rendering pass keeps the full sizes; for the case of two inputs the binning pass has
        // just the second one's, 0x3F shifted down to 0x3.
        EXPECT_EQ(0x3Fu, gles_block_load(*pso, CSTATE_PSO_RENDERING_VIB_TARGET_SIZE));
        EXPECT_EQ(c.mapping, gles_block_load(*pso, CSTATE_PSO_BINNING_VB_MAPPING_LOW));
    }
}

// A draw texture numbers its streams by texture unit with gaps (position,
// unit 0, unit 1 outside the draw, unit 2), the generated program its
// inputs over the units it reads.  On an ES 1.1 context each input of both
// passes takes the stream of its own attribute, with that stream's buffer
// and the program's target size; an input no stream supplies refuses the
// draw.
TEST_F(CstateInternalDrawJob, FixedFunctionStreamsFeedTheProgramsInputs)
{
    auto gl = std::make_unique<gles_context>();
    gles_fixed_state fixed{};
    gl->fixed_function = &fixed;
    state.api = GLES_API_ES1;
    request.context = gl.get();
    request.internal_flag_b = 1;
    // The four values differ in the bits from 12 up or in their low part, so the comparison can
    // tell unit 0, unit 1 and unit 2 apart.
    const uint64_t streams[4] = {0x58000010, 0x48000008 | (64u << 12), 0x48000008, 0x48000008 | (96u << 12)};
    memcpy(vibs, streams, sizeof(streams));
    request.vertex_buffer_count = 4;
    // Stream i reads buffer i, one hexadecimal digit each. After the gap is skipped, the third
    // input must show digit 3 rather than 2.
    request.binning_mapping = 0x3210;  // stream i from buffer i
    // Two bits per stream: 0x57 is 3, 1, 1, 1 from the lowest. Taking the inputs at streams 0, 1
    // and 3 leaves 3, 1, 1, which is 0x17.
    request.target_sizes = 0x57;
    // Rendering: position, unit 0 and unit 2 at locations 0-2; binning:
    // the position alone.
    program.inputs.lists[0] = {3, {{0, 0, 4}, {0, 1, 2}, {0, 2, 2}}};
    program.inputs.lists[1] = {1, {{0, 0, 4}}};
    // The mask has the position, unit 0 and unit 2. Unit 1 has a stream but no bit, so the
    // program's third input must pass over stream 2.
    fixed.drawtex_attribute_mask = (1u << GLES_ES1_POSITION) | (1u << GLES_ES1_TEXCOORD0) |
                                   (1u << (GLES_ES1_TEXCOORD0 + 2));
    ASSERT_EQ(0, cstate_build_internal_draw_job(&state, &request, record));
    const auto* pso = reinterpret_cast<const cstate_pso*>(Block() + CSTATE_BLOCK_PSO);
    // Inputs 0, 1 and 2 take streams 0, 1 and 3. The mapping 0x310 says the same in buffers, read
    // from the lowest digit.
    const uint64_t rendering[3] = {streams[0], streams[1], streams[3]};
    EXPECT_EQ(3u, gles_block_load(*pso, CSTATE_PSO_NUM_RENDERING_VIB));
    EXPECT_EQ(0, memcmp(rendering, pso->bytes + CSTATE_PSO_RENDERING_VIBS_BYTE, sizeof(rendering)));
    EXPECT_EQ(0x310u, gles_block_load(*pso, CSTATE_PSO_RENDERING_VB_MAPPING_LOW));
    EXPECT_EQ(0x17u, gles_block_load(*pso, CSTATE_PSO_RENDERING_VIB_TARGET_SIZE));
    EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_NUM_BINNING_VIB));
    EXPECT_EQ(0, memcmp(streams, pso->bytes + CSTATE_PSO_BINNING_VIBS_BYTE, sizeof(uint64_t)));
    // Binning reads the position alone, from buffer 0 and with size 3, although internal_flag_b is
    // set for this request.
    EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_BINNING_VB_MAPPING_LOW));
    EXPECT_EQ(3u, gles_block_load(*pso, CSTATE_PSO_BINNING_VIB_TARGET_SIZE));

    // A program reading unit 2 while the draw's mask has unit 0 alone.
    fixed.drawtex_attribute_mask = (1u << GLES_ES1_POSITION) | (1u << GLES_ES1_TEXCOORD0);
    // Starts an empty record so that a job count of 0 below speaks of the refused draw and not of
    // the one built before.
    record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
    // Captures the message the refusal may print. The capture has to end before the text is
    // judged, whatever the build returned.
    testing::internal::CaptureStderr();
    EXPECT_EQ(3, cstate_build_internal_draw_job(&state, &request, record));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, record->job_count);
    // Logged once per process: another test may have seen it first.
    EXPECT_TRUE(log.empty() || log.find("a fixed-function vertex input no stream supplies") != std::string::npos)
        << log;
}

TEST_F(CstateInternalDrawJob, SampleCountGivesTheRasterMsaaMode)
{
    struct Case {
        uint32_t samples;
        uint32_t msaa;
        uint32_t bit13;
    };
    // Eight samples have no MSAA mode of their own.
    const Case cases[] = {{1, 0, 0}, {2, 1, 1}, {4, 2, 1}, {8, 0, 0}};
    // Two samples give mode 1 and four give mode 2, with bit 13 set for both. One and eight
    // samples give mode 0 with the bit clear, so the bit follows the mode and not the count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        state.sample_count = c.samples;
        ASSERT_EQ(0, cstate_build_internal_draw_job(&state, &request, record));
        auto* pso = reinterpret_cast<cstate_pso*>(Block() + CSTATE_BLOCK_PSO);
        const auto* rsd = cstate_pso_part<cstate_rsd>(pso, CSTATE_PSO_RSD_BYTE);
        EXPECT_EQ(c.msaa, gles_block_load(*rsd, CSTATE_RSD_MSAA_MODE));
        EXPECT_EQ(c.bit13, gles_block_load(*rsd, CSTATE_RSD_BIT13));
    }
}

TEST_F(CstateInternalDrawJob, MultiviewSetsTheBinningViewsAndKeepsTheOutputSize)
{
    request.view_count = 3;
    ASSERT_EQ(0, cstate_build_internal_draw_job(&state, &request, record));
    auto* pso = reinterpret_cast<cstate_pso*>(Block() + CSTATE_BLOCK_PSO);
    const auto* bvsd = cstate_pso_part<cstate_bvsd>(pso, CSTATE_PSO_BVSD_BYTE);
    // Three views give one bit each, 1 + 2 + 4 = 7. The array index output has to be on as well,
    // so that a view's triangles can reach its layer, while the output size stays 1.
    EXPECT_EQ(7u, gles_block_load(*bvsd, CSTATE_BVSD_MULTI_VIEW_MASK));
    EXPECT_EQ(1u, gles_block_load(*bvsd, CSTATE_BVSD_OUTPUT_ARRAY_INDEX));
    EXPECT_EQ(1u, gles_block_load(*bvsd, CSTATE_BVSD_OUTPUT_SIZE));
}

TEST_F(CstateInternalDrawJob, ConstantColourGoesToTheFirstBlendConstant)
{
    const float colour[4] = {1.0f, 0.5f, -0.25f, 2.0f};
    // The settings are 32-bit words and the colour is stored as float bits, so it is copied with
    // memcpy; an assignment would convert 0.5 to 0.
    memcpy(request.internal_settings + CSTATE_INTERNAL_COLOUR, colour, sizeof(colour));
    // The colour is used only if this switch is set too, and then only if the target's format
    // accepts it.
    request.internal_settings[CSTATE_INTERNAL_CONSTANT_COLOUR] = 1;
    struct Case {
        uint32_t format_id;
        bool taken;
        uint16_t constant[4];
    };
    // 76: four half floats (colour-write code 17); 37: four 8-bit
    // channels, which take no constant colour.
    const Case cases[] = {
        {76, true, {0x3C00, 0x3800, 0xB400, 0x4000}},
        {37, false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format_id);
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        // The target points at this word, so the format has to be stored there and stay in place
        // until the build returns.
        state.target_words[0] = Format(c.format_id);
        state.targets[0].format = &state.target_words[0];
        ASSERT_EQ(0, cstate_build_internal_draw_job(&state, &request, record));
        uint8_t* block = Block();
        auto* pso = reinterpret_cast<cstate_pso*>(block + CSTATE_BLOCK_PSO);
        const uint8_t* dyd = block + CSTATE_BLOCK_DYD;
        for (uint32_t ch = 0; ch < 4; ++ch) {
            // The constants are half floats: 1.0 is 0x3C00, 0.5 is 0x3800, -0.25 is 0xB400 and 2.0
            // is 0x4000. Negative values and values above 1 pass through without clamping.
            EXPECT_EQ(c.constant[ch], cstate_field_load(dyd, cstate_dyd_blend_const(0, ch)));
        }
        const uint32_t first_entry = CSTATE_PSO_BSD_FIRST_BIT / 8;
        if (c.taken) {
            EXPECT_NE(0, pso->bytes[first_entry] & 0x40) << "Bsd 0 bit 6";
            EXPECT_EQ(0u, gles_block_load(*pso, cstate_pso_bsd(0).blend_mode) & 2u);
        }
        for (uint32_t t = 0; t < CSTATE_BLEND_TARGETS; ++t) {
            // Byte 3, bit 1 is bit 25 of an 8-byte entry. It is set in the entries of targets that
            // are not bound as well, so the loop runs over the full number of blend targets.
            EXPECT_EQ(c.taken, (pso->bytes[first_entry + 8 * t + 3] & 0x02) != 0) << "Bsd " << t;
        }
        const auto* fsd = cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE);
        // With the colour coming from the blend constant there is nothing left for the fragment
        // shader to produce, so it is off in both the Fsd and the pipeline state. A format that is
        // refused keeps the shader on.
        EXPECT_EQ(c.taken ? 0u : 1u, gles_block_load(*fsd, CSTATE_FSD_FS_ON));
        EXPECT_EQ(c.taken ? 0u : 1u, gles_block_load(*pso, CSTATE_PSO_FS_ENABLE));
        // The depth switch keeps its test either way.
        const auto* dsd = cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE);
        EXPECT_EQ(1u, gles_block_load(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE));
    }
}

TEST_F(CstateInternalDrawJob, ViewportCornersGiveOffsetsAndBounds)
{
    struct Case {
        // The two corners, left and top first, then right and bottom.
        float rect[4];
        float x_offset;  // NAN: left as the template holds it
        uint32_t min_x;
        uint32_t max_x;
        float y_offset;
        uint32_t min_y;
        uint32_t max_y;
    };
    const Case cases[] = {
        // A viewport reaching left of the target starts its bounds at 0.
        {{-8.0f, 4.0f, 40.0f, 20.0f}, 16.0f, 0, 40, 12.0f, 4, 20},
        {{2.5f, 6.75f, 11.5f, 9.25f}, 6.5f, 2, 11, 7.5f, 6, 9},
        // Wholly left of and above the target: nothing of it is written.
        {{-40.0f, -20.0f, -8.0f, -4.0f}, NAN, 0, 0, NAN, 0, 0},
    };
    // Corners lose their fraction before the offset is taken: 2.5 and 11.5 become 2 and 11, so the
    // offset is 6.5 and not 7. Clamping to 0 comes after it: -8 and 40 give 16, where 0 and 40
    // would give 20.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rect[0] << " " << c.rect[1] << " " << c.rect[2] << " " << c.rect[3]);
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        gles_viewport_block viewport{};
        memcpy(viewport.rect, c.rect, sizeof(c.rect));
        viewport.depth_min = 0.25f;
        viewport.depth_max = 0.75f;
        // The render area has an exclusive end, so 30 and 40 become scissor maxima 29 and 39. It
        // sets the scissor independently of the viewport's corners.
        const uint16_t render[4] = {1, 2, 30, 40};
        memcpy(viewport.render, render, sizeof(render));
        // The state keeps a pointer to this local, so the draw has to be built before the end of
        // the loop's body.
        state.viewport = &viewport;
        ASSERT_EQ(0, cstate_build_internal_draw_job(&state, &request, record));
        const uint8_t* dyd = Block() + CSTATE_BLOCK_DYD;
        // NAN marks an offset that is not written, where the template's 0 is expected. It has to
        // be tested with isnan, since NAN compares unequal to itself.
        EXPECT_EQ(std::isnan(c.x_offset) ? 0u : F32ToU32(c.x_offset), cstate_field_load(dyd, CSTATE_DYD_X_OFFSET));
        EXPECT_EQ(c.min_x, cstate_field_load(dyd, CSTATE_DYD_MIN_X));
        EXPECT_EQ(c.max_x, cstate_field_load(dyd, CSTATE_DYD_MAX_X));
        EXPECT_EQ(std::isnan(c.y_offset) ? 0u : F32ToU32(c.y_offset), cstate_field_load(dyd, CSTATE_DYD_Y_OFFSET));
        EXPECT_EQ(c.min_y, cstate_field_load(dyd, CSTATE_DYD_MIN_Y));
        EXPECT_EQ(c.max_y, cstate_field_load(dyd, CSTATE_DYD_MAX_Y));
        // The depth range appears as the two limits 0.25 and 0.75, while the depth offset stays 0.
        EXPECT_EQ(0u, cstate_field_load(dyd, CSTATE_DYD_Z_OFFSET));
        EXPECT_EQ(F32ToU32(0.25f), cstate_field_load(dyd, CSTATE_DYD_MIN_Z));
        EXPECT_EQ(F32ToU32(0.75f), cstate_field_load(dyd, CSTATE_DYD_MAX_Z));
        EXPECT_EQ(1u, cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MIN_X));
        EXPECT_EQ(2u, cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MIN_Y));
        EXPECT_EQ(29u, cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MAX_X));
        EXPECT_EQ(39u, cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MAX_Y));
    }
}

// In a bypassing draw the fetch writes the tile and the shader does not run. The load mode picks
// the destination, and the draw without bypass at the end shows the same executable left as it
// was.
TEST_F(CstateInternalDrawJob, BypassingDrawWritesTheTileThroughAPrefetchEntry)
{
    // The fragment stage's first texture: format 125 in bits 3-10 of the
    // word at byte 8, read as 129 by a bypassing draw.
    auto* texture = static_cast<uint8_t*>(cstate_desc_carve(&primary, 32, 5));
    ASSERT_NE(nullptr, texture);
    struct Case {
        uint8_t bypass;
        uint8_t load_mode;
        uint32_t destination;
        uint32_t format;
    };
    const Case cases[] = {{1, 0, 3, 129}, {1, 1, 2, 129}, {0, 0, 0, 125}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bypass " << int{c.bypass} << " load " << int{c.load_mode});
        // The build changes the texture in place, so it is written afresh for each case; otherwise
        // the last case would start from 129.
        memset(texture, 0, 32);
        // Format 125 gives the word 0x83EF, and reading it as 129 must give 0x840F. Bits 0 to 2
        // and bit 15 are set beforehand to show that the change stays within its field.
        const uint16_t word = 0x8007 | (125u << 3);  // the other bits stay
        memcpy(texture + 8, &word, sizeof(word));
        // Place 5 is the fragment stage's, the slot the stage lookup uses as well. The build finds
        // the texture through this low address.
        state.last_texture_table[5] = Low(texture);
        state.internal_bypass = c.bypass;
        request.internal_mode = c.load_mode;
        // The fragment executable reads one attribute, entry 0 names 5.
        memset(program.fragment.isd.bytes, 0, sizeof(program.fragment.isd.bytes));
        gles_block_store(program.fragment.isd, CSTATE_ISD_NUM_NORMAL_ATTR, 1);
        gles_block_store(program.fragment.isd, cstate_isd_nad_attr(0), 5);
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        ASSERT_EQ(0, cstate_build_internal_draw_job(&state, &request, record));
        auto* pso = reinterpret_cast<cstate_pso*>(Block() + CSTATE_BLOCK_PSO);
        const auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
        const auto* dsd = cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE);
        const auto* fsd = cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE);
        uint16_t format_word;
        memcpy(&format_word, texture + 8, sizeof(format_word));
        EXPECT_EQ(c.format, (format_word >> 3) & 0xFFu);
        EXPECT_EQ(0x8007, format_word & 0x8007);
        const uint32_t pfd_destination = CSTATE_ISD_PFD_FIRST_BIT + 32;
        // The destination is two bits wide and starts 32 bits into the first prefetch entry. It is
        // 3 for load mode 0 and 2 for load mode 1.
        const uint32_t destination = (isd->bytes[pfd_destination / 8] >> (pfd_destination % 8)) & 3u;
        if (c.bypass == 0) {
            EXPECT_EQ(0u, gles_block_load(*isd, CSTATE_ISD_BYPASS_ENABLE));
            EXPECT_EQ(1u, gles_block_load(*isd, CSTATE_ISD_NUM_NORMAL_ATTR));
            EXPECT_EQ(0u, gles_block_load(*isd, CSTATE_ISD_NUM_PREFETCH_ATTR));
            EXPECT_EQ(1u, gles_block_load(*fsd, CSTATE_FSD_FS_ON));
            continue;
        }
        EXPECT_EQ(1u, gles_block_load(*isd, CSTATE_ISD_BYPASS_ENABLE));
        EXPECT_EQ(1u, gles_block_load(*isd, CSTATE_ISD_NUM_PREFETCH_ATTR));
        EXPECT_EQ(0u, gles_block_load(*isd, CSTATE_ISD_NUM_NORMAL_ATTR));
        // The attribute moves from the normal list to the prefetch list: one entry there, none
        // left here, and still attribute 5.
        EXPECT_EQ(5u, gles_block_load(*isd, cstate_isd_pfd_attr(0)));
        EXPECT_EQ(c.destination, destination);
        // No shader output reaches a target, so the shader is off and the target mask is 0, yet
        // the output size in the Dsd is 2.
        EXPECT_EQ(0u, gles_block_load(*fsd, CSTATE_FSD_FS_ON));
        EXPECT_EQ(0u, gles_block_load(*fsd, CSTATE_FSD_RT_MASK));
        EXPECT_EQ(2u, gles_block_load(*dsd, CSTATE_DSD_FS_OUTPUT_SIZE)) << "the bypass output size";
        // The request asks for a depth write, and the bypass overrides it: neither test nor write
        // may touch the values the fetch puts into the tile.
        EXPECT_EQ(0u, gles_block_load(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE));
        EXPECT_EQ(0u, gles_block_load(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE));
        EXPECT_EQ(0u, gles_block_load(*dsd, CSTATE_DSD_ZS_OP_MODE));
        EXPECT_EQ(1u, gles_block_load(*dsd, CSTATE_DSD_PREFETCH_ATTR_ENABLE));
        EXPECT_EQ(0u, gles_block_load(*dsd, CSTATE_DSD_NORMAL_ATTR_ENABLE));
        EXPECT_EQ(1u, gles_block_load(*dsd, CSTATE_DSD_LZ_END_PIPE));
        EXPECT_EQ(1u, gles_block_load(*dsd, CSTATE_DSD_O_BYPASS_MODE_ENABLE));
    }
}

TEST_F(CstateInternalDrawJob, ConstantBlockSizesAndValues)
{
    gles_viewport_block offset_viewport{};
    // From 8 to 40 and from 4 to 20, so the half extents are 16 and 8. The corner is not at 0, so
    // a builder that halved the far corner would give 20 and 10.
    const float rect[4] = {8.0f, 4.0f, 40.0f, 20.0f};
    memcpy(offset_viewport.rect, rect, sizeof(rect));
    state.viewport = &offset_viewport;
    // The builder returns an address this process can read, which is why it is turned into a
    // pointer without translation.
    auto At = [](uint64_t address) { return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address)); };

    // The default record for an executable without constants of its own.
    uint32_t count = 0;
    // Without an executable the block holds the record itself: half width, half height and 1.0 in
    // one 32-byte unit.
    uint64_t address = cstate_build_internal_constants(nullptr, &state, &frame->memory, &count);
    ASSERT_NE(0u, address);
    EXPECT_EQ(0u, address % 256);
    EXPECT_EQ(1u, count);
    uint8_t expected[64] = {};
    Put32(expected, 0, F32ToU32(16.0f));
    Put32(expected, 4, F32ToU32(8.0f));
    Put32(expected, 8, F32ToU32(1.0f));
    EXPECT_EQ(0, memcmp(expected, At(address), 32));

    // A larger executable: 40 bytes make two whole units; its kind-23
    // constants take the record's values where they name them, a constant
    // past the block is left out.
    cstate_test::Executable executable;
    cpom_relocation relocations[3] = {};
    // The second number is the offset in the record and the fourth the place in the block. Offset
    // 4 is the half height, 8.0, and offset 8 is 1.0.
    relocations[0] = {0, 4, 0, 36, 4, 0, 23, -1};   // half height at 36
    relocations[1] = {0, 8, 0, 48, 4, 0, 23, -1};   // 1.0 at 48
    relocations[2] = {0, 0, 0, 62, 4, 0, 23, -1};   // past the 64 bytes
    // 40 bytes round up to two units, 64 bytes, and the limit for a constant is that rounded size:
    // 48 + 4 = 52 is written although it lies past 40, and 62 + 4 = 66 is left out.
    executable.variant.storage_size = 40;
    executable.variant.relocations = relocations;
    executable.variant.relocation_count = 3;
    memset(expected, 0, sizeof(expected));
    address = cstate_build_internal_constants(executable.get(), &state, &frame->memory, &count);
    ASSERT_NE(0u, address);
    EXPECT_EQ(2u, count);
    Put32(expected, 36, F32ToU32(8.0f));
    Put32(expected, 48, F32ToU32(1.0f));
    // Compares the whole 64 bytes, so it also shows that the default record is not written at the
    // start once kind-23 constants name their places.
    EXPECT_EQ(0, memcmp(expected, At(address), sizeof(expected)));

    // Constants of another kind leave the default record.
    relocations[0].type_code = 22;
    // With the count at 1, the constant whose kind was just changed is the only one left. No
    // kind-23 constant remains, and the default record returns.
    executable.variant.relocation_count = 1;
    address = cstate_build_internal_constants(executable.get(), &state, &frame->memory, &count);
    ASSERT_NE(0u, address);
    memset(expected, 0, sizeof(expected));
    Put32(expected, 0, F32ToU32(16.0f));
    Put32(expected, 4, F32ToU32(8.0f));
    Put32(expected, 8, F32ToU32(1.0f));
    EXPECT_EQ(0, memcmp(expected, At(address), sizeof(expected)));

    // A block past the 128 units a stage's group can name is refused
    // rather than mapped short.
    executable.variant.storage_size = 128 * 32;
    // 128 units of 32 bytes are 4096 bytes and are accepted. One byte more rounds up to 129 units
    // and must give address 0 and count 0.
    EXPECT_NE(0u, cstate_build_internal_constants(executable.get(), &state, &frame->memory, &count));
    EXPECT_EQ(128u, count);
    executable.variant.storage_size = 128 * 32 + 1;
    EXPECT_EQ(0u, cstate_build_internal_constants(executable.get(), &state, &frame->memory, &count));
    EXPECT_EQ(0u, count);
    // Without frame memory there is nothing to carve from. The count is reset too, so a caller
    // cannot pair an old size with address 0.
    EXPECT_EQ(0u, cstate_build_internal_constants(nullptr, &state, nullptr, &count));
    EXPECT_EQ(0u, count);
}

TEST(CstateConstantValue, CopiesOnlyWithinBothRanges)
{
    uint8_t block[16] = {};
    const uint8_t record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        uint32_t destination;
        uint32_t offset;
        uint32_t length;
        int expected;
    };
    // Both ranges must fit: 12 + 4 = 16 and 4 + 4 = 8 just do, while 13 + 4 and 5 + 4 do not. An
    // empty copy is accepted at the very end but not at offset 9. 0xFFFFFFFF + 1 would wrap to 0
    // in 32 bits and must still be refused.
    const Case cases[] = {
        {12, 4, 4, 0}, {13, 4, 4, 4}, {0, 5, 4, 4}, {0, 9, 0, 4}, {16, 8, 0, 0}, {0xFFFFFFFF, 0, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.destination << " " << c.offset << " " << c.length);
        memset(block, 0, sizeof(block));
        EXPECT_EQ(c.expected, cstate_copy_constant_value(block, sizeof(block), c.destination, record, sizeof(record),
                                                         c.offset, c.length));
        // A refused copy must leave the block untouched, so there is no partial write to undo. An
        // accepted copy of length 0 is checked in the same way.
        if (c.expected == 0 && c.length != 0) {
            EXPECT_EQ(0, memcmp(record + c.offset, block + c.destination, c.length));
        } else {
            const uint8_t zero[16] = {};
            EXPECT_EQ(0, memcmp(zero, block, sizeof(block)));
        }
    }
}

// A built-in clear of a frame manager's frame: the clear program's draw
// goes through prepare-draw to the internal-draw builder, which carves its
// block from the frame and registers its binning job.
class InternalDrawOfBuiltinClear : public GlesStateTest {
public:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        // Returns instead of asserting again, since the base's failure is already reported.
        // TearDown still runs, so it has to cope with members that were not set.
        if (HasFatalFailure()) {
            return;
        }
        manager = cframe_manager_create(device, 0, 4);
        ASSERT_NE(nullptr, manager);
        // Handed to the fixture's list before the next assertion can leave SetUp, so the manager
        // is on record even if the layout fails.
        frames.push_back(manager);
        ASSERT_EQ(0, cframe_manager_set_layout(manager, 32, 16, 1));
        own = std::make_unique<cframe_builtin_draw_state>();
        // The draw state works on the manager's frame and its program cache, so the manager must
        // outlive it.
        cframe_builtin_draw_state_init(own.get(), manager->frame, &manager->builtin_cache, device);
        storage = std::make_unique<RecordStorage>();
        record = cstate_draw_record_init(storage->bytes, sizeof(storage->bytes));
        ASSERT_NE(nullptr, record);
    }
    void TearDown() override
    {
        // Null if SetUp stopped early. The draw state is ended before the base tears down the
        // device and the manager it refers to.
        if (own != nullptr) {
            cframe_builtin_draw_state_term(own.get());
        }
        GlesStateTest::TearDown();
    }
    cframe_manager* manager = nullptr;
    std::unique_ptr<cframe_builtin_draw_state> own;
    std::unique_ptr<RecordStorage> storage;
    cstate_draw_record* record = nullptr;
};

TEST_F(InternalDrawOfBuiltinClear, AClearOfPartOfATargetBuildsItsQuadDraw)
{
    cframe_clear_request request{};
    const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    memcpy(request.colours[0], colour, sizeof(colour));
    request.depth = 0.5f;
    request.stencil = 3;
    // The low four bits ask for the colour, and bit 40 is the depth bit that the check of the
    // depth write below looks for.
    request.mask = 0xFull | (1ull << 40);
    // Start and end corners with the end left out: 10 and 8 become scissor maxima 9 and 7. The
    // viewport is set apart from them to the whole 32 x 16 target.
    const uint32_t bounds[4] = {2, 2, 10, 8};
    memcpy(request.bounds, bounds, sizeof(bounds));
    request.viewport[2] = 32;
    request.viewport[3] = 16;
    request.stencil_write_masks[0] = 0xFF;
    request.stencil_write_masks[1] = 0xFF;
    cframe_clear_attachments attachments{};
    attachments.count = 1;
    attachments.formats[0] = Format(37);
    // Runs the whole path from the clear request through prepare-draw to the builder, whose job is
    // then found in the record.
    ASSERT_EQ(0, cframe_builtin_clear(own.get(), &request, manager->frame, record, 1, &attachments, 0));

    ASSERT_EQ(1u, record->job_count);
    const cstate_job_entry* job = cstate_draw_record_job(record, 0);
    EXPECT_EQ(3u, job->record_kind);
    auto* block = static_cast<uint8_t*>(job->job);
    ASSERT_NE(nullptr, block);
    const auto* bjd = reinterpret_cast<const cstate_bjd*>(block);
    EXPECT_EQ(4u, gles_block_load(*bjd, CSTATE_BJD_JOB_TYPE));
    EXPECT_EQ(6u, gles_block_load(*bjd, CSTATE_BJD_VERTEX_COUNT));
    const auto* dcd = reinterpret_cast<const cstate_dcd*>(block + CSTATE_BLOCK_DCD);
    EXPECT_EQ(Low(dcd), gles_block_load(*bjd, CSTATE_BJD_DCD_PTR));
    // The clear program's own fragment stage reads the clear colour from
    // the uniform block its instance's values were copied into.
    const cstate_stage_uniform_ref fragment = cstate_stage_uniform_block(block + CSTATE_BLOCK_RMU, 5);
    ASSERT_NE(0u, fragment.address);
    const auto* values = reinterpret_cast<const float*>(
        (reinterpret_cast<uintptr_t>(block) & ~uintptr_t{0xFFFFFFFF}) | (fragment.address & 0xFFFFFFFF));
    // The four floats are compared by their bytes, so the shader has to receive the colour exactly
    // as requested.
    EXPECT_EQ(0, memcmp(colour, values, sizeof(colour)));

    // The draw reads the clear's quad with the clear's vertex input.
    auto* pso = reinterpret_cast<cstate_pso*>(block + CSTATE_BLOCK_PSO);
    EXPECT_EQ(0x58000010ull, *reinterpret_cast<const uint64_t*>(pso->bytes + CSTATE_PSO_RENDERING_VIBS_BYTE));
    const auto* dsd = cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE);
    EXPECT_EQ(1u, gles_block_load(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE)) << "the depth bit of the clear";

    // The viewport of the 32 x 16 target gives the vertex constants, and
    // the scissor the clear's bounds.
    const cstate_stage_uniform_ref vertex = cstate_stage_uniform_block(block + CSTATE_BLOCK_RMU, 1);
    ASSERT_NE(0u, vertex.address);
    const auto* constants = reinterpret_cast<const float*>(
        (reinterpret_cast<uintptr_t>(block) & ~uintptr_t{0xFFFFFFFF}) | (vertex.address & 0xFFFFFFFF));
    // Half of 32 and half of 16. The bounds do not enter here, which would give 4 and 3; they
    // limit the draw through the scissor alone.
    EXPECT_EQ(16.0f, constants[0]);
    EXPECT_EQ(8.0f, constants[1]);
    EXPECT_EQ(1.0f, constants[2]);
    const uint8_t* dyd = block + CSTATE_BLOCK_DYD;
    EXPECT_EQ(2u, cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MIN_X));
    EXPECT_EQ(9u, cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MAX_X));
    EXPECT_EQ(7u, cstate_field_load(dyd, CSTATE_DYD_SCISSOR_MAX_Y));
    EXPECT_EQ(F32ToU32(16.0f), cstate_field_load(dyd, CSTATE_DYD_X_OFFSET));
    EXPECT_EQ(F32ToU32(8.0f), cstate_field_load(dyd, CSTATE_DYD_Y_OFFSET));
}

// The clear's binning job on the emulated device, submitted behind the
// frame's heap preface.  `damage` may change its records first.  Returns
// the job's event status, and in *ran the device's record of the job
// (null when it did not complete).
int32_t RunClearOnDevice(InternalDrawOfBuiltinClear& t, void (*damage)(uint8_t* block), KmdModelJob* ran,
                         uint8_t** out_job);

// The clear's binning job on the emulated device: its block is mapped
// device memory, its header a job the GLES queue runs without a fault,
// and the device reads the draw's descriptors where the block holds them.
TEST_F(InternalDrawOfBuiltinClear, TheClearsJobRunsOnTheEmulatedDevice)
{
    KmdModelJob ran{};
    uint8_t* job = nullptr;
    EXPECT_EQ(0, RunClearOnDevice(*this, nullptr, &ran, &job)) << "the queue ran the job without a fault";
    ASSERT_NE(nullptr, job);
    ASSERT_EQ(reinterpret_cast<uint64_t>(job), ran.address) << "the binning job reached the device";
    EXPECT_EQ(4u, ran.type);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(job) % 64);
    // The job's address leads back to the start of the block, from which the offsets in the table
    // below are counted.
    const uint64_t block = reinterpret_cast<uint64_t>(job) - CSTATE_BLOCK_BJD;
    const struct {
        Kmd::CpPointer what;
        uint32_t at;
    } read[] = {
        {Kmd::CP_POINTER_DCD, CSTATE_BLOCK_DCD},   {Kmd::CP_POINTER_DYD, CSTATE_BLOCK_DYD},
        {Kmd::CP_POINTER_SHADER_BINDINGS, CSTATE_BLOCK_DESCR_TBL}, {Kmd::CP_POINTER_RMU, CSTATE_BLOCK_RMU},
        {Kmd::CP_POINTER_TSD, CSTATE_BLOCK_TSD},   {Kmd::CP_POINTER_PSO, CSTATE_BLOCK_PSO},
    };
    // Looks for each record among the pointers the device followed, in whatever order it read
    // them. Both the kind and the address must match, so a right address under the wrong pointer
    // fails.
    for (const auto& r : read) {
        bool found = false;
        for (uint32_t k = 0; k < ran.followedCount; ++k) {
            found = found || (ran.followed[k].what == r.what && ran.followed[k].address == block + r.at);
        }
        EXPECT_TRUE(found) << "record " << r.what << " at block byte " << r.at;
    }
}

// A draw whose pipeline-state pointer is 0 faults its queue, as on the
// GPU: the driver sees the failure, the job never completes, the process
// goes on.
TEST_F(InternalDrawOfBuiltinClear, AClearWithoutItsPipelineStateFaultsTheQueue)
{
    KmdModelJob ran{};
    uint8_t* job = nullptr;
    const int32_t status = RunClearOnDevice(
        *this,
        [](uint8_t* block) { memset(block + CSTATE_BLOCK_DCD + CSTATE_DCD_PSO_PTR.first / 8, 0, 4); }, &ran, &job);
    // The failure arrives as the event's status. The job pointer is still set, since the clear was
    // built before its record was changed.
    EXPECT_NE(0, status);
    ASSERT_NE(nullptr, job);
    // No record of a completed job is copied out, so ran keeps the zero it was initialised with.
    EXPECT_NE(reinterpret_cast<uint64_t>(job), ran.address);
}

int32_t RunClearOnDevice(InternalDrawOfBuiltinClear& t, void (*damage)(uint8_t* block), KmdModelJob* ran,
                         uint8_t** out_job)
{
    cframe_frame* frame = t.manager->frame;
    EXPECT_EQ(0, cframe_frame_open_render_list(frame));
    cframe_clear_request request{};
    // Colour alone, with no depth bit, over the left upper 16 x 8 of the 32 x 16 target.
    request.mask = 0xFull;
    const uint32_t bounds[4] = {0, 0, 16, 8};
    memcpy(request.bounds, bounds, sizeof(bounds));
    request.viewport[2] = 32;
    request.viewport[3] = 16;
    cframe_clear_attachments attachments{};
    attachments.count = 1;
    attachments.formats[0] = Format(37);
    EXPECT_EQ(0, cframe_builtin_clear(t.own.get(), &request, frame, t.record, 1, &attachments, 0));
    // Checked by hand because a fatal assertion cannot be used in a function that returns a value.
    // Without a job the lookup below would read an empty record.
    if (t.record->job_count != 1) {
        ADD_FAILURE() << "one job";
        return -1;
    }
    auto* job = static_cast<uint8_t*>(cstate_draw_record_job(t.record, 0)->job);
    *out_job = job;
    if (job == nullptr) {
        return -1;
    }
    if (damage != nullptr) {
        // The callback gets the start of the block, so it can use the same offsets as the tests.
        // It has to run before the submission, while the device has not yet read the records.
        damage(job - CSTATE_BLOCK_BJD);
    }
    cframe_job_chains chains;
    cframe_job_chains_init(&chains, frame);
    cframe_job_chain_append(&chains.chains[0], job);
    size_t kept = 0;
    // Asks for the running total alone, without room for records. The value has to be taken before
    // the submission, or the clear's own job would count as an earlier one.
    const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
    EXPECT_EQ(0, cframe_submit_frame_chains(t.manager, &chains, 0, 0));
    // The event is fetched and retained before the flush, so this function holds its own reference
    // while it waits. The release after the wait gives that one reference back.
    cmar_event* done = cframe_render_list_last_job_event(frame);
    if (done == nullptr) {
        ADD_FAILURE() << "no event";
        return -1;
    }
    cmar_event_retain(done);
    EXPECT_EQ(0, cframe_frame_flush_queue(frame));
    // A start value that no caller takes for success: if the wait ended without writing a status,
    // the result would still be nonzero.
    int32_t status = 99;
    EXPECT_EQ(0, cmar_event_wait_timeout(done, &status, 20000000000ull));
    cmar_event_release(done);
    std::vector<KmdModelJob> jobs(1024);
    const uint64_t after = KmdModelGlesJobs(jobs.data(), jobs.size(), &kept);
    // Only the jobs run since the submission: an earlier test's job may
    // have had the same address.
    const size_t fresh = static_cast<size_t>(std::min<uint64_t>(after - before, kept));
    for (size_t i = kept - fresh; i < kept; ++i) {
        if (jobs[i].address == reinterpret_cast<uint64_t>(job)) {
            *ran = jobs[i];
        }
    }
    // Returned whether or not a record matched. A job that faulted shows as a nonzero status
    // together with an unchanged *ran.
    return status;
}

}  // namespace internal_draw_job
