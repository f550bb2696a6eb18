/*
 * Sets depth and cull state through the GL-side functions of a real context and checks that it
 * arrives in the Dsd and Rsd parts of the built Pso. SetUp lays out a descriptor and its Pso in
 * one aligned block and ties a draw state, program and request to the context. Build() then
 * settles the raster state for the primitive, clears the Pso and builds it again, so a test can
 * change context state and rebuild as often as it likes.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "gles/cstate/draw/jobs/cstate_coarse_z.h"
#include "gles/cstate/draw/pso/cstate_pso_build.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/tests/cstate_draw_fixture.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace pso_build_gl_test {

// A draw call descriptor and its Pso in one 4 KiB-aligned allocation, so
// that the Pso pointer resolves within the descriptor's window.
struct alignas(4096) Descriptors {
    cstate_dcd dcd;
    uint8_t pad[192];
    cstate_pso pso;
};
// The size of an aligned type is a multiple of its alignment, so this holds only if the struct is
// exactly 4096 bytes and one window covers it.
static_assert(sizeof(Descriptors) <= 4096);

class CstatePsoBuildGl : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        context = Create(3);
        ASSERT_NE(nullptr, context);
        Surface(context, {8, 8, 8, 8, 24, 8});
        // aligned_alloc wants a size that is a multiple of the alignment, which sizeof of an
        // aligned type gives. The memory comes uninitialised, hence the memset below.
        blocks = static_cast<Descriptors*>(aligned_alloc(alignof(Descriptors), sizeof(Descriptors)));
        ASSERT_NE(nullptr, blocks);
        memset(static_cast<void*>(blocks), 0, sizeof(Descriptors));
        // Only the low 32 bits of the address are stored. Both members lie in one 4 KiB-aligned
        // block, so the upper bits are the same as those of the descriptor's own address.
        gles_block_store(blocks->dcd, CSTATE_DCD_PSO_PTR,
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&blocks->pso)));
        // The state is static and outlives a single test. It is reset first, then pointed at the
        // viewport and program of the current fixture object.
        state = cstate_draw_state{};
        state.mode = 1;
        state.api = 1;
        state.target_count = 1;
        state.target_mask = 0xFF;
        state.blend_flag_byte = 1;
        state.blend_targets[0] = &context->blend_states[0];
        viewport.rect[2] = 64.0f;
        viewport.rect[3] = 32.0f;
        viewport.render[2] = 64;
        viewport.render[3] = 32;
        state.viewport = &viewport;
        program.Bind(&state);
        request.kind = CSTATE_JOB_APPLICATION_DRAW;
        request.topology = 7;  // triangle list
        request.context = context;
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp; blocks is then possibly still null, which free
        // accepts.
        free(blocks);
        GlesStateTest::TearDown();
    }
    int Build()
    {
        // The draw submission settles the raster state for the primitive
        // class first.
        gles_draw_call call{};
        // The same topology goes to both calls, so the raster state is settled for the primitive
        // the Pso is built for.
        call.topology = request.topology;
        gles_state_update_for_primitive(context, &call);
        // Only the Pso is cleared, so no field of an earlier build can pass for a new one. The
        // descriptor keeps its Pso pointer.
        memset(static_cast<void*>(&blocks->pso), 0, sizeof(blocks->pso));
        return cstate_build_pso(nullptr, &blocks->dcd, &state, &request);
    }
    // Returns a reference into the live Pso, not a copy: references taken once show the values of
    // later builds too.
    template <typename B>
    const B& Part(uint32_t byte)
    {
        return *cstate_pso_part<B>(&blocks->pso, byte);
    }
    gles_context* context = nullptr;
    Descriptors* blocks = nullptr;
    static cstate_draw_state state;
    gles_viewport_block viewport{};
    cstate_test::Program program;
    cstate_job_request request{};
};
cstate_draw_state CstatePsoBuildGl::state;

TEST_F(CstatePsoBuildGl, DepthAndCullStateOfTheContextReachThePso)
{
    // A new context has depth test and face culling off, as GL defines.
    ASSERT_EQ(0, Build());
    EXPECT_EQ(0u, gles_block_load(Part<cstate_dsd>(CSTATE_PSO_DSD_BYTE), CSTATE_DSD_DEPTH_TEST_ENABLE));
    EXPECT_EQ(0u, gles_block_load(Part<cstate_rsd>(CSTATE_PSO_RSD_BYTE), CSTATE_RSD_CULL_MODE));

    ASSERT_EQ(1, gles_set_common_capability(context, GL_DEPTH_TEST, 1));
    gles_depth_func(context, GL_GREATER);
    gles_cull_face(context, GL_FRONT);
    ASSERT_EQ(1, gles_set_common_capability(context, GL_CULL_FACE, 1));
    ASSERT_EQ(0, Build());
    const auto& dsd = Part<cstate_dsd>(CSTATE_PSO_DSD_BYTE);
    const auto& rsd = Part<cstate_rsd>(CSTATE_PSO_RSD_BYTE);
    EXPECT_EQ(1u, gles_block_load(dsd, CSTATE_DSD_DEPTH_TEST_ENABLE));
    EXPECT_EQ(1u, gles_block_load(dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE));
    // GL's comparison functions are consecutive from GL_NEVER, so the field holds the offset:
    // 0x204 - 0x200 = 4.
    EXPECT_EQ(GL_GREATER - GL_NEVER, gles_block_load(dsd, CSTATE_DSD_DEPTH_CMPR_OP));
    EXPECT_EQ(1u, gles_block_load(dsd, CSTATE_DSD_ZS_OP_MODE));
    EXPECT_EQ(1u, gles_block_load(rsd, CSTATE_RSD_CULL_MODE));
    EXPECT_EQ(0u, gles_block_load(blocks->pso, CSTATE_PSO_RENDERING_DISABLE));

    // Culling both faces leaves nothing to render.
    gles_cull_face(context, GL_FRONT_AND_BACK);
    ASSERT_EQ(0, Build());
    // The cull field reads 1 for front and 2 for back. With both faces culled it stays 0 and the
    // rendering disable bit does the work.
    EXPECT_EQ(0u, gles_block_load(rsd, CSTATE_RSD_CULL_MODE));
    EXPECT_EQ(1u, gles_block_load(blocks->pso, CSTATE_PSO_RENDERING_DISABLE));

    // An ES 2.0+ program whose last vertex stage writes no position does
    // not render either.
    gles_cull_face(context, GL_BACK);
    // Culling only the back face would render again, so the missing position is the one reason
    // left for the disable bit below.
    program.record.last_stage_writes_position = 0;
    ASSERT_EQ(0, Build());
    EXPECT_EQ(2u, gles_block_load(rsd, CSTATE_RSD_CULL_MODE));
    EXPECT_EQ(1u, gles_block_load(blocks->pso, CSTATE_PSO_RENDERING_DISABLE));
}

}  // namespace pso_build_gl_test
