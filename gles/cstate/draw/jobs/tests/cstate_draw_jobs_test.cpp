/*
 * Checks how draw requests and the draw state turn into the descriptors a draw job is made of. The
 * fixture carves a zeroed, linked descriptor block from the primary arena and points one shared
 * state at its own index, geometry and side records. Most tests then run a table of cases: set
 * state and request fields, call cstate_fill_bjd or cstate_fill_dcd, and read the resulting bit
 * fields back with gles_block_load. The fill calls return 0 on success and 1 on failure, so a row
 * asserts 0 before it looks at any field. The last test takes a filled-in job entry through
 * registration in a draw record.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace {

// A draw call descriptor with its Pso, shared Tsd and Rmu, carved where
// the GPU would see them so that the pointer fields resolve.
struct DrawBlock {
    cstate_dcd* dcd;
    cstate_pso* pso;
    cstate_tsd* tsd;
    uint8_t* rmu;
};

// Joins the two 32-bit halves of a descriptor address. The high half is widened before the shift,
// since shifting a 32-bit value by 32 is undefined. For 0x12345678000 the halves are 0x45678000
// and 0x123.
uint64_t Address(const cstate_bjd& bjd, gles_block_field<cstate_bjd> low, gles_block_field<cstate_bjd> high)
{
    return gles_block_load(bjd, low) | static_cast<uint64_t>(gles_block_load(bjd, high)) << 32;
}

class CstateDrawJobs : public cstate_test::DescArena {
protected:
    // The base fixture has to run first because the block below is carved from its primary arena.
    // A fatal assertion inside the base SetUp merely returns from that function, so the failure is
    // checked again here before going on.
    void SetUp() override
    {
        DescArena::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // The state is static and keeps what the previous test wrote, including pointers to that
        // test's members and locals. Overwriting it whole is what separates the tests; the
        // pointers set below must be renewed each time.
        state = cstate_draw_state{};
        state.mode = 1;
        state.desc_arenas = &arenas;
        state.slots[CSTATE_INDEX_SLOT].binding = &index;
        state.side_record = side;
        state.geometry_record = reinterpret_cast<uint8_t*>(&geometry);
        auto* bytes = static_cast<uint8_t*>(cstate_desc_carve(&primary, 1024, 8));
        ASSERT_NE(nullptr, bytes);
        memset(bytes, 0, 1024);
        // One 1024-byte carve holds all four parts: the Dcd at 0, the Pso at 64, the Tsd at 768
        // and the Rmu at 800. A Pso that outgrows 704 bytes would run into the Tsd, so these
        // offsets must move together with the descriptor sizes.
        block = {reinterpret_cast<cstate_dcd*>(bytes), reinterpret_cast<cstate_pso*>(bytes + 64),
                 reinterpret_cast<cstate_tsd*>(bytes + 768), bytes + 800};
        gles_block_store(*block.dcd, CSTATE_DCD_PSO_PTR, Low(block.pso));
        gles_block_store(*block.dcd, CSTATE_DCD_TSD_PTR, Low(block.tsd));
        gles_block_store(*block.dcd, CSTATE_DCD_RMU_PTR, Low(block.rmu));
    }
    // Descriptor pointer fields are 32 bits wide and hold the low half of an address. Following
    // one therefore needs more than the field, which is why cstate_desc_follow is also handed
    // block.dcd.
    static uint32_t Low(const void* p)
    {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    }
    static cstate_draw_state state;
    // Buffer address, size in bytes and byte offset. The offset of 12 reappears in the expected
    // first index scaled by the index size: 12 for 8-bit, 6 for 16-bit and 3 for 32-bit indices.
    cstate_index_record index{0x12345678000ull, 4096, 12};
    // The first pair, 0x7000000 and 960, is what the rendering pass of a geometry draw reads as
    // its index buffer. The fourth value, 0x8000000, is the internal index buffer of the draws
    // before it.
    cstate_geometry_indices geometry{0x7000000, 960, 0, 0x8000000, 0, 0, 0, 0, 0};
    alignas(8) uint8_t side[CSTATE_SIDE_RECORD_SIZE] = {};
    DrawBlock block{};
};
cstate_draw_state CstateDrawJobs::state;

TEST_F(CstateDrawJobs, IndexRangeAndFirstIndex)
{
    struct Case {
        const char* name;
        uint32_t index_size;
        uint8_t direct_arrays;
        uint32_t type;
        uint32_t first;
    };
    // index_upload_word 5, index record offset 12.
    const Case cases[] = {
        {"8-bit", 1, 0, 1, 17},  {"16-bit", 2, 0, 2, 11},       {"16-bit direct arrays", 2, 1, 2, 5},
        {"32-bit", 3, 0, 3, 8},  {"unknown size", 4, 0, 0, 0},  {"unknown size direct arrays", 4, 1, 0, 5},
        {"no indices", 0, 0, 0, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cstate_bjd bjd{};
        cstate_job_request request{};
        request.indexed = 1;
        request.index_upload_word = 5;
        request.index_count = 36;
        request.index_size = c.index_size;
        request.direct_arrays = c.direct_arrays;
        request.instance_count = 3;
        request.base_vertex = -2;
        ASSERT_EQ(0, cstate_fill_bjd(&request, &state, &bjd, block.dcd));
        EXPECT_EQ(c.type, gles_block_load(bjd, CSTATE_BJD_INDEX_TYPE));
        EXPECT_EQ(c.first, gles_block_load(bjd, CSTATE_BJD_FIRST_INDEX));
        EXPECT_EQ(36u, gles_block_load(bjd, CSTATE_BJD_VERTEX_COUNT));
        EXPECT_EQ(3u, gles_block_load(bjd, CSTATE_BJD_INSTANCE_COUNT));
        // The field is unsigned, so a base vertex of -2 is kept as its two's complement bits.
        EXPECT_EQ(0xFFFFFFFEu, gles_block_load(bjd, CSTATE_BJD_VERTEX_OFFSET));
        EXPECT_EQ(1u, gles_block_load(bjd, CSTATE_BJD_DRAW_COUNT));
        EXPECT_EQ(0u, gles_block_load(bjd, CSTATE_BJD_MDI_TYPE));
        EXPECT_EQ(0x12345678000ull,
                  Address(bjd, CSTATE_BJD_INDEX_BUFFER_ADDR_LOW, CSTATE_BJD_INDEX_BUFFER_ADDR_HIGH));
        EXPECT_EQ(4096u, gles_block_load(bjd, CSTATE_BJD_INDEX_BUFFER_SIZE));
        EXPECT_EQ(2u, gles_block_load(bjd, CSTATE_BJD_BTC_ALLOC_WARP_BURST));
        EXPECT_EQ(3u, gles_block_load(bjd, CSTATE_BJD_BTC_ALLOC_PATCH_BURST));
    }
    // Arrays count from the first to the last vertex.
    cstate_bjd bjd{};
    cstate_job_request request{};
    request.first = 4;
    request.last = 9;
    ASSERT_EQ(0, cstate_fill_bjd(&request, &state, &bjd, block.dcd));
    EXPECT_EQ(6u, gles_block_load(bjd, CSTATE_BJD_VERTEX_COUNT));
    // Without indices the record's offset is still added, and unscaled, as in the "no indices"
    // row: 4 + 12 = 16.
    EXPECT_EQ(4u + 12u, gles_block_load(bjd, CSTATE_BJD_FIRST_INDEX));
}

TEST_F(CstateDrawJobs, IndirectDrawsReadTheirParametersFromTheCommands)
{
    for (uint8_t indexed : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(indexed));
        cstate_bjd bjd{};
        // The request also carries ordinary counts (30 indices, 2 instances, base vertex 7). They
        // are set to nonzero values so that the zeros expected below show the indirect path
        // ignoring them.
        cstate_job_request request{};
        request.indexed = indexed;
        request.index_size = 2;
        request.index_count = 30;
        request.first = 0;
        request.last = 29;
        request.instance_count = 2;
        request.base_vertex = 7;
        request.indirect = 1;
        request.indirect_address = 0xABCD12345678ull;
        // The first parameter is the stride between commands and the second the number of draws,
        // so 20 and 9 must land in the stride and draw count fields and not the other way round.
        request.indirect_params[0] = 20;
        request.indirect_params[1] = 9;
        ASSERT_EQ(0, cstate_fill_bjd(&request, &state, &bjd, block.dcd));
        EXPECT_EQ(indexed != 0 ? 2u : 1u, gles_block_load(bjd, CSTATE_BJD_MDI_TYPE));
        EXPECT_EQ(9u, gles_block_load(bjd, CSTATE_BJD_DRAW_COUNT));
        EXPECT_EQ(20u, gles_block_load(bjd, CSTATE_BJD_MDI_STRIDE));
        EXPECT_EQ(0xABCD12345678ull, Address(bjd, CSTATE_BJD_MDI_BUFFER_LOW, CSTATE_BJD_MDI_BUFFER_HIGH));
        EXPECT_EQ(0u, gles_block_load(bjd, CSTATE_BJD_INSTANCE_COUNT));
        EXPECT_EQ(0u, gles_block_load(bjd, CSTATE_BJD_FIRST_INSTANCE));
        EXPECT_EQ(0u, gles_block_load(bjd, CSTATE_BJD_VERTEX_COUNT));
        // Even the index record's offset of 12 stays out here, unlike in a direct draw.
        EXPECT_EQ(0u, gles_block_load(bjd, CSTATE_BJD_FIRST_INDEX));
        EXPECT_EQ(0u, gles_block_load(bjd, CSTATE_BJD_VERTEX_OFFSET));
    }
}

TEST_F(CstateDrawJobs, QueriesAndTransformFeedback)
{
    struct Case {
        const char* name;
        uint32_t stages;
        uint8_t xfb, slow, written, generated;
        uint32_t query_enable;
        int result;  // 0 none, 1 the query slot, 2 a spare block
        uint32_t capture;
        uint32_t warp_burst;
    };
    // A written-primitives query alone turns nothing on; it needs active capture, while a
    // generated-primitives query works without it. Slow-path capture with no query still enables
    // counting and sends the result to a spare block. With a geometry stage the job itself does
    // not capture, and its result goes to a spare block even though both queries are on. Each row
    // with active capture also drops the warp burst from 2 to 0.
    const Case cases[] = {
        {"nothing", 0, 0, 0, 0, 0, 0, 0, 0, 2},
        {"generated query", 0, 0, 0, 0, 1, 1, 1, 0, 2},
        {"written query alone", 0, 0, 0, 1, 0, 0, 0, 0, 2},
        {"capture with written query", 0, 1, 0, 1, 0, 1, 1, 1, 0},
        {"capture, slow path", 0, 1, 1, 0, 0, 1, 2, 1, 0},
        {"capture, fast path", 0, 1, 0, 0, 0, 0, 0, 1, 0},
        {"geometry stage", CSTATE_STAGE_BIT_GEOMETRY, 1, 0, 1, 1, 1, 2, 0, 0},
    };
    state.primitive_slot_address = 0x5550;
    state.xfb_primitive_limit = 77;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.stage_mask = c.stages;
        state.xfb_was_active = c.xfb;
        state.xfb_slow_path = c.slow;
        state.query_bytes[0] = c.written;
        state.query_bytes[1] = c.generated;
        // Cleared for each row so that a block found afterwards must come from this row's fill and
        // not from an earlier one.
        state.spare_block = nullptr;
        cstate_bjd bjd{};
        cstate_job_request request{};
        request.last = 2;
        ASSERT_EQ(0, cstate_fill_bjd(&request, &state, &bjd, block.dcd));
        EXPECT_EQ(c.query_enable, gles_block_load(bjd, CSTATE_BJD_PRIMITIVES_QUERY_ENABLE));
        const uint32_t result = gles_block_load(bjd, CSTATE_BJD_PRIMITIVES_QUERY_RESULT_PTR);
        if (c.result == 0) {
            EXPECT_EQ(0u, result);
        } else if (c.result == 1) {
            EXPECT_EQ(0x5550u, result);
        } else {
            ASSERT_NE(nullptr, state.spare_block);
            // The descriptor holds the low word of the block's address, and the block must lie in
            // the spare arena on a 32-byte boundary.
            EXPECT_EQ(Low(state.spare_block), result);
            EXPECT_TRUE(Inside(&spare, state.spare_block));
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(state.spare_block) % 32);
        }
        EXPECT_EQ(c.capture, gles_block_load(bjd, CSTATE_BJD_TRANSFORM_FEEDBACK_ENABLE));
        // The primitive limit is written only for a job that captures; otherwise the field stays 0
        // although the state still holds 77.
        EXPECT_EQ(c.capture != 0 ? 77u : 0u, gles_block_load(bjd, CSTATE_BJD_MAX_XF_PRIMITIVE));
        EXPECT_EQ(c.warp_burst, gles_block_load(bjd, CSTATE_BJD_BTC_ALLOC_WARP_BURST));
    }
}

TEST_F(CstateDrawJobs, MissingSpareBlockFailsTheDraw)
{
    // The third arena is the spare one. Leaving it null makes each path that needs a spare block
    // fail, while the other two arenas stay usable.
    cstate_desc_arenas without_spare{&primary, &alternate, nullptr};
    state.desc_arenas = &without_spare;
    cstate_job_request request{};
    request.last = 2;
    cstate_bjd bjd{};
    state.xfb_was_active = 1;
    state.xfb_slow_path = 1;
    EXPECT_EQ(1, cstate_fill_bjd(&request, &state, &bjd, block.dcd));
    // Capture is switched off before the geometry stage is turned on, so the second failure comes
    // from the stage alone.
    state.xfb_was_active = 0;
    state.stage_mask = CSTATE_STAGE_BIT_GEOMETRY;
    EXPECT_EQ(1, cstate_fill_bjd(&request, &state, &bjd, block.dcd));
    EXPECT_EQ(nullptr, state.spare_block);
    // The rendering draw of a geometry pass needs none.
    state.mode = CSTATE_MODE_GEOMETRY_RENDERING;
    EXPECT_EQ(0, cstate_fill_bjd(&request, &state, &bjd, block.dcd));
}

TEST_F(CstateDrawJobs, PassFieldsByModeAndStages)
{
    // The side record is read as an array of tessellation buffers. Entry 4 supplies the level
    // factor address, which is expected in each row below, including those without tessellation
    // stages.
    auto* tess = reinterpret_cast<cstate_tess_buffer*>(side);
    tess[4].address = 0x66660000;
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t stages;
        uint8_t instance_input;
        uint32_t pass, warp, output_index, type, draw_instance;
        uint64_t internal;
    };
    // With a geometry stage, mode 1 gives pass 4 and mode 6 gives pass 5, both with warp burst 0;
    // mode 0 keeps pass 0 and burst 2. Modes 0 and 1 with the stage write output indices through
    // the internal buffer, and mode 6 does not. The draw instance bit follows instance_input
    // except in mode 6, where it stays 0.
    const Case cases[] = {
        {"plain", 1, 0, 1, 0, 2, 0, 2, 1, 0},
        {"geometry, application draw", 1, CSTATE_STAGE_BIT_GEOMETRY, 1, 4, 0, 1, 2, 1, 0x8000000},
        {"geometry, other mode", 0, CSTATE_STAGE_BIT_GEOMETRY, 0, 0, 2, 1, 2, 0, 0x8000000},
        {"geometry rendering pass", 6, CSTATE_STAGE_BIT_GEOMETRY, 1, 5, 0, 0, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.mode = c.mode;
        state.stage_mask = c.stages;
        state.instance_input = c.instance_input;
        cstate_bjd bjd{};
        cstate_job_request request{};
        request.indexed = 1;
        request.index_size = 2;
        request.index_count = 3;
        ASSERT_EQ(0, cstate_fill_bjd(&request, &state, &bjd, block.dcd));
        EXPECT_EQ(c.pass, gles_block_load(bjd, CSTATE_BJD_PROCESSING_PASS));
        EXPECT_EQ(c.warp, gles_block_load(bjd, CSTATE_BJD_BTC_ALLOC_WARP_BURST));
        EXPECT_EQ(c.output_index, gles_block_load(bjd, CSTATE_BJD_OUTPUT_INDEX_ENABLE));
        EXPECT_EQ(c.type, gles_block_load(bjd, CSTATE_BJD_INDEX_TYPE));
        EXPECT_EQ(c.draw_instance, gles_block_load(bjd, CSTATE_BJD_DRAW_INSTANCE));
        EXPECT_EQ(c.internal, Address(bjd, CSTATE_BJD_INTERNAL_INDEX_BUFFER_PTR_LOW,
                                      CSTATE_BJD_INTERNAL_INDEX_BUFFER_PTR_HIGH));
        EXPECT_EQ(0x66660000u, Address(bjd, CSTATE_BJD_LEVEL_FACTOR_BUFFER_PTR_LOW,
                                       CSTATE_BJD_LEVEL_FACTOR_BUFFER_PTR_HIGH));
        const uint64_t index_address =
            Address(bjd, CSTATE_BJD_INDEX_BUFFER_ADDR_LOW, CSTATE_BJD_INDEX_BUFFER_ADDR_HIGH);
        // In mode 6 the index buffer comes from the geometry record instead of the bound index
        // slot. That is also why its type is 3 (32-bit) although the request asks for 16-bit
        // indices.
        EXPECT_EQ(c.mode == 6 ? 0x7000000ull : 0x12345678000ull, index_address);
        EXPECT_EQ(c.mode == 6 ? 960u : 4096u, gles_block_load(bjd, CSTATE_BJD_INDEX_BUFFER_SIZE));
    }
}

TEST_F(CstateDrawJobs, InstanceAndPrimitiveIdCompression)
{
    cstate_job_request request{};
    request.last = 2;
    cstate_bjd bjd{};
    ASSERT_EQ(0, cstate_fill_bjd(&request, &state, &bjd, block.dcd));
    EXPECT_EQ(0u, gles_block_load(bjd, CSTATE_BJD_COMPRESS_INSTANCE_ID));
    EXPECT_EQ(0u, gles_block_load(bjd, CSTATE_BJD_COMPRESS_PRIMITIVE_ID));

    // A per-instance rendering input (second word of input 1 of 2).
    gles_block_store(*block.pso, CSTATE_PSO_NUM_RENDERING_VIB, 2);
    // Inputs take 8 bytes each, so 8 skips input 0 and 4 more reaches the second word of input 1.
    block.pso->bytes[CSTATE_PSO_RENDERING_VIBS_BYTE + 8 + 4] = 1;
    gles_block_store(*cstate_pso_part<cstate_isd>(block.pso, CSTATE_PSO_ISD_BYTE), CSTATE_ISD_PID_IN_PEB, 1);
    // Starting from a zeroed descriptor makes sure the bits checked next were set by this call.
    bjd = cstate_bjd{};
    ASSERT_EQ(0, cstate_fill_bjd(&request, &state, &bjd, block.dcd));
    EXPECT_EQ(1u, gles_block_load(bjd, CSTATE_BJD_COMPRESS_INSTANCE_ID));
    EXPECT_EQ(1u, gles_block_load(bjd, CSTATE_BJD_COMPRESS_PRIMITIVE_ID));

    // Inputs past the count do not count; the vertex descriptor's bit does.
    gles_block_store(*block.pso, CSTATE_PSO_NUM_RENDERING_VIB, 1);
    EXPECT_EQ(0u, cstate_pso_needs_instance_step(block.pso));
    block.pso->bytes[CSTATE_PSO_VSD_BYTE] = 0x4;
    EXPECT_EQ(1u, cstate_pso_needs_instance_step(block.pso));
    // With the descriptor bit cleared and the input count still 1, the pipeline no longer asks for
    // an instance step. The compression bit expected below can then come only from multi_instance.
    block.pso->bytes[CSTATE_PSO_VSD_BYTE] = 0;
    request.multi_instance = 1;
    bjd = cstate_bjd{};
    ASSERT_EQ(0, cstate_fill_bjd(&request, &state, &bjd, block.dcd));
    EXPECT_EQ(1u, gles_block_load(bjd, CSTATE_BJD_COMPRESS_INSTANCE_ID));
}

TEST_F(CstateDrawJobs, DrawCallOcclusionQueryAndPrivateThreadStorage)
{
    memset(block.tsd, 0, sizeof(*block.tsd));
    // An arbitrary nonzero size that serves as a marker: finding 9 in a copy shows that the copy
    // started from the shared contents and not from zeros.
    gles_block_store(*block.tsd, CSTATE_TSD_TLS_SIZE, 9);
    // The occlusion query mode sits in this byte from bit 3 upwards, so 0x2 << 3 must come back as
    // mode 2 in the descriptor.
    state.front_face_byte = 0x2 << 3;
    state.query_bytes[2] = 1;
    state.occlusion_slot_address = 0x12340;
    const cstate_stage_flags single{CSTATE_EXECUTABLE_SINGLE_INST_WARP};
    const cstate_stage_flags plain{0};

    struct Case {
        const char* name;
        const cstate_stage_flags* binning;
        const cstate_stage_flags* rendering;
        uint32_t stages;
        bool copy;
        uint32_t binning_bit, rendering_bit;
    };
    // A copy is made when either flag set asks for single-instance warps, and one copy serves both
    // bits. The rendering request is dropped when a geometry stage or both tessellation stages are
    // present, so those rows keep the shared storage. Null flags count as no request.
    const Case cases[] = {
        {"no single-instance warps", &plain, &plain, 0, false, 0, 0},
        {"binning", &single, &plain, 0, true, 1, 0},
        {"rendering", nullptr, &single, 0, true, 0, 1},
        {"both share one copy", &single, &single, 0, true, 1, 1},
        {"rendering with geometry", &plain, &single, CSTATE_STAGE_BIT_GEOMETRY, false, 0, 0},
        {"rendering with both tessellation stages", &plain, &single,
         CSTATE_STAGE_BIT_TESS_CONTROL | CSTATE_STAGE_BIT_TESS_EVALUATION, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.stage_mask = c.stages;
        state.current_rmu = nullptr;
        // A row that made a copy leaves the descriptor naming it. Pointing back at the shared
        // storage keeps the next row from copying a copy.
        gles_block_store(*block.dcd, CSTATE_DCD_TSD_PTR, Low(block.tsd));
        ASSERT_EQ(0, cstate_fill_dcd(block.dcd, &state, c.binning, c.rendering));
        EXPECT_EQ(2u, gles_block_load(*block.dcd, CSTATE_DCD_OCCLUSION_QUERY_MODE));
        // The result pointer is stored in units of 4 bytes, so 0x12340 becomes 0x48D0.
        EXPECT_EQ(0x12340u / 4, gles_block_load(*block.dcd, CSTATE_DCD_OCCLUSION_RESULT_PTR));
        EXPECT_EQ(block.rmu, state.current_rmu);
        // The shared storage never gets a single-instance bit.
        EXPECT_EQ(1u, gles_block_load(*block.tsd, CSTATE_TSD_MAX_VTCGTC_LINE_USAGE));
        EXPECT_EQ(0u, gles_block_load(*block.tsd, CSTATE_TSD_BINNING_SINGLE_INST_WARP_ENABLE));
        EXPECT_EQ(0u, gles_block_load(*block.tsd, CSTATE_TSD_RENDERING_SINGLE_INST_WARP_ENABLE));
        const uint32_t named = gles_block_load(*block.dcd, CSTATE_DCD_TSD_PTR);
        if (!c.copy) {
            EXPECT_EQ(Low(block.tsd), named);
            continue;
        }
        // The descriptor must now name the copy. It is found again through the stored word, as a
        // reader of the descriptor would do, and checked for arena, 32-byte alignment and
        // contents.
        ASSERT_NE(Low(block.tsd), named);
        const auto* copy = static_cast<const cstate_tsd*>(cstate_desc_follow(block.dcd, named));
        EXPECT_TRUE(Inside(&primary, copy));
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(copy) % 32);
        EXPECT_EQ(9u, gles_block_load(*copy, CSTATE_TSD_TLS_SIZE));
        EXPECT_EQ(1u, gles_block_load(*copy, CSTATE_TSD_MAX_VTCGTC_LINE_USAGE));
        EXPECT_EQ(c.binning_bit, gles_block_load(*copy, CSTATE_TSD_BINNING_SINGLE_INST_WARP_ENABLE));
        EXPECT_EQ(c.rendering_bit, gles_block_load(*copy, CSTATE_TSD_RENDERING_SINGLE_INST_WARP_ENABLE));
    }

    // Without memory for a copy the step fails and the Rmu stays.
    cstate_desc_arenas none{nullptr, nullptr, nullptr};
    state.desc_arenas = &none;
    state.current_rmu = nullptr;
    // Single-instance binning forces a copy, which is the step that needs memory. current_rmu was
    // cleared first so that a value written before the failure would show up.
    EXPECT_EQ(1, cstate_fill_dcd(block.dcd, &state, &single, nullptr));
    EXPECT_EQ(nullptr, state.current_rmu);
}

TEST_F(CstateDrawJobs, InternalQuadAndPipelineEnables)
{
    cstate_bjd bjd{};
    const void* list = block.rmu;
    // Six 16-bit indices, drawn once. The buffer size is the 256 passed in, not one worked out
    // from the index count.
    cstate_fill_internal_quad_bjd(&bjd, list, 256);
    EXPECT_EQ(1u, gles_block_load(bjd, CSTATE_BJD_DRAW_COUNT));
    EXPECT_EQ(2u, gles_block_load(bjd, CSTATE_BJD_INDEX_TYPE));
    EXPECT_EQ(1u, gles_block_load(bjd, CSTATE_BJD_INSTANCE_COUNT));
    EXPECT_EQ(6u, gles_block_load(bjd, CSTATE_BJD_VERTEX_COUNT));
    EXPECT_EQ(256u, gles_block_load(bjd, CSTATE_BJD_INDEX_BUFFER_SIZE));
    // The index buffer address is kept in full across two fields, so the whole pointer is compared
    // and not just its low word.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(list),
              Address(bjd, CSTATE_BJD_INDEX_BUFFER_ADDR_LOW, CSTATE_BJD_INDEX_BUFFER_ADDR_HIGH));

    cstate_job_request request{};
    request.vertex_buffer = block.rmu + 64;
    cstate_bind_internal_vertex_buffer(&request, block.dcd);
    // The one vertex buffer is bound for binning and for rendering, so both fields must hold the
    // same address.
    EXPECT_EQ(Low(block.rmu + 64), gles_block_load(*block.dcd, CSTATE_DCD_BINNING_VTX_BUF_ST_PTR));
    EXPECT_EQ(Low(block.rmu + 64), gles_block_load(*block.dcd, CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR));

    // The fields are disable bits, and a count of exactly 1 clears them. Both 0 and 2 set them,
    // and running 2 after 1 shows that an enabled pipeline is turned off again.
    for (uint32_t n : {0u, 1u, 2u}) {
        SCOPED_TRACE(n);
        cstate_pso_enable_rendering(block.pso, n);
        cstate_pso_enable_binning(block.pso, n);
        EXPECT_EQ(n == 1 ? 0u : 1u, gles_block_load(*block.pso, CSTATE_PSO_RENDERING_DISABLE));
        EXPECT_EQ(n == 1 ? 0u : 1u, gles_block_load(*block.pso, CSTATE_PSO_BINNING_DISABLE));
    }
}

TEST_F(CstateDrawJobs, UnwiredDescriptorsAreNotFollowed)
{
    // A zero pointer field means nothing is linked. The job can still be filled, with the
    // pipeline-derived bits left at 0, but the draw call descriptor cannot, because it has to
    // reach the thread storage.
    gles_block_store(*block.dcd, CSTATE_DCD_PSO_PTR, 0);
    gles_block_store(*block.dcd, CSTATE_DCD_TSD_PTR, 0);
    cstate_job_request request{};
    request.last = 2;
    request.multi_instance = 1;
    cstate_bjd bjd{};
    ASSERT_EQ(0, cstate_fill_bjd(&request, &state, &bjd, block.dcd));
    EXPECT_EQ(1u, gles_block_load(bjd, CSTATE_BJD_COMPRESS_INSTANCE_ID));
    EXPECT_EQ(0u, gles_block_load(bjd, CSTATE_BJD_COMPRESS_PRIMITIVE_ID));
    EXPECT_EQ(1, cstate_fill_dcd(block.dcd, &state, nullptr, nullptr));
}

TEST_F(CstateDrawJobs, RegisteredJobsGetTheirEntryIndex)
{
    std::vector<uint8_t> storage(cstate_draw_record_storage_size(CSTATE_DRAW_RECORD_FIXED_JOBS));
    cstate_draw_record* record = cstate_draw_record_init(storage.data(), storage.size());
    ASSERT_NE(nullptr, record);
    cstate_bjd bjd{};
    cstate_job_entry_block entry{};
    entry.info = cstate_job_registration{3, 16, 32, 0, 1, 0};
    entry.record = record;
    entry.job = &bjd;
    // A value no registration would return, so that the 0 expected below must have been written by
    // the call.
    entry.index = -5;
    ASSERT_EQ(0, cstate_register_job(&entry));
    EXPECT_EQ(0, entry.index);
    ASSERT_EQ(0, cstate_register_job(&entry));
    EXPECT_EQ(1, entry.index);
    EXPECT_EQ(&bjd, cstate_draw_record_job(record, 1)->job);
    EXPECT_EQ(3u, cstate_draw_record_job(record, 1)->record_kind);
    // A full record refuses the job and the caller learns of it.
    int result = 0;
    // Two jobs are already in, so the refusal comes within capacity - 1 further tries and the loop
    // bound is not what ends it. The refused entry gets index -1 and the job count stays at the
    // capacity.
    for (uint32_t i = 0; i < record->job_capacity && result == 0; ++i) {
        result = cstate_register_job(&entry);
    }
    EXPECT_EQ(1, result);
    EXPECT_EQ(-1, entry.index);
    EXPECT_EQ(record->job_capacity, record->job_count);
}

}  // namespace
