// The geometry of a framebuffer blit, worked out on the CPU before any
// pass is added: clipping against the read framebuffer, the scissor box and
// the draw framebuffer, rounding to nearest whatever the thread's rounding
// mode, the source corners mapped back and their order for rotated and
// flipped surfaces.  Framebuffer 1 (16 x 16) is read, framebuffer 2
// (32 x 32) drawn, on a context of the emulated device.
#include <fenv.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "gles/cframe/cframe_manager.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/objects/framebuffer/gles_frame_target_state.h"
#include "gles/cstate/tests/gles_state_fixture.h"
#include "platform/kmd/kmd_model.h"

namespace gles_framebuffer_blit_test {

using Rect = std::array<int32_t, 4>;
using Corners = std::array<float, 8>;

class GlesFramebufferBlit : public GlesStateTest {
protected:
    gles_context* ReadAndDraw()
    {
        gles_context* c = Create(3);
        if (c == nullptr) {
            return nullptr;
        }
        const GLsizei sizes[2] = {16, 32};
        for (GLuint name = 1; name <= 2; ++name) {
            gles_bind_framebuffer(c, GL_FRAMEBUFFER, name);
            gles_bind_renderbuffer(c, GL_RENDERBUFFER, name);
            gles_renderbuffer_storage(c, GL_RENDERBUFFER, GL_RGBA8, sizes[name - 1], sizes[name - 1]);
            gles_framebuffer_renderbuffer(c, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, name);
        }
        gles_bind_framebuffer(c, GL_READ_FRAMEBUFFER, 1);
        gles_bind_framebuffer(c, GL_DRAW_FRAMEBUFFER, 2);
        EXPECT_EQ(static_cast<uint32_t>(GL_FRAMEBUFFER_COMPLETE), gles_check_framebuffer_status(c, GL_READ_FRAMEBUFFER));
        EXPECT_EQ(static_cast<uint32_t>(GL_FRAMEBUFFER_COMPLETE), gles_check_framebuffer_status(c, GL_DRAW_FRAMEBUFFER));
        return c;
    }
    static int Compute(gles_context* c, const Rect& src, const Rect& dst, gles_blit_geometry* out)
    {
        const gles_blit_rectangles rectangles = {{src[0], src[1], src[2], src[3]}, {dst[0], dst[1], dst[2], dst[3]}};
        *out = gles_blit_geometry{};
        return gles_blit_geometry_compute(c, &rectangles, GLES_ATTACHMENT_COLOUR(0), GLES_ATTACHMENT_COLOUR(0), out);
    }
    static Rect Source(const gles_blit_geometry& g) { return {g.source[0], g.source[1], g.source[2], g.source[3]}; }
    static Rect Destination(const gles_blit_geometry& g)
    {
        return {g.destination[0], g.destination[1], g.destination[2], g.destination[3]};
    }
    static Corners CornersOf(const gles_blit_geometry& g)
    {
        Corners out{};
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = g.corners[i];
        }
        return out;
    }
};

struct Row {
    const char* what;
    Rect src, dst;
    bool copies;
    Rect destination, source;
    Corners corners;
};

// Float values as the blit computes them, in round-to-nearest.
const float kFifth = -1.0f + (2.0f - 0.0f) / 5.0f * 3.0f;

const Row kRows[] = {
    {"one to one, scaled up", {0, 0, 16, 16}, {0, 0, 32, 32}, true, {0, 0, 32, 32}, {0, 0, 16, 16},
     {0, 0, 0, 16, 16, 0, 16, 16}},
    {"mirrored in x", {16, 0, 0, 16}, {0, 0, 32, 32}, true, {0, 0, 32, 32}, {0, 0, 16, 16},
     {16, 0, 16, 16, 0, 0, 0, 16}},
    {"source partly left of the framebuffer", {-8, 0, 8, 16}, {0, 0, 16, 16}, true, {8, 0, 16, 16}, {0, 0, 8, 16},
     {0, 0, 0, 16, 8, 0, 8, 16}},
    {"an edge at 5/3 rounds to 2", {-1, 0, 2, 3}, {0, 0, 5, 5}, true, {2, 0, 5, 5}, {0, 0, 2, 3},
     {kFifth, 0, kFifth, 3, 2, 0, 2, 3}},
    {"an edge at 0.5 rounds to even 0", {-1, 0, 3, 4}, {0, 0, 2, 4}, true, {0, 0, 2, 4}, {0, 0, 3, 4},
     {-1, 0, -1, 4, 3, 0, 3, 4}},
    {"an edge at 1.5 rounds to even 2: nothing left", {-3, 0, 1, 4}, {0, 0, 2, 4}, false, {}, {}, {}},
    {"cut by the draw framebuffer", {0, 0, 16, 16}, {0, 0, 64, 64}, true, {0, 0, 32, 32}, {0, 0, 8, 8},
     {0, 0, 0, 8, 8, 0, 8, 8}},
};

TEST_F(GlesFramebufferBlit, ClippingRoundingAndTheSourceCorners)
{
    gles_context* c = ReadAndDraw();
    ASSERT_NE(nullptr, c);
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        gles_blit_geometry g;
        ASSERT_EQ(row.copies ? 1 : 0, Compute(c, row.src, row.dst, &g));
        if (!row.copies) {
            continue;
        }
        EXPECT_EQ(row.destination, Destination(g));
        EXPECT_EQ(row.source, Source(g));
        EXPECT_EQ(row.corners, CornersOf(g));
    }
    // A scissor box away from the destination leaves nothing.
    gles_scissor(c, 40, 40, 8, 8);
    c->state.enable_bits |= GLES_BIT_SCISSOR_TEST;
    gles_blit_geometry g;
    EXPECT_EQ(0, Compute(c, {0, 0, 16, 16}, {0, 0, 32, 32}, &g));
    gles_scissor(c, 4, 8, 8, 8);
    ASSERT_EQ(1, Compute(c, {0, 0, 16, 16}, {0, 0, 32, 32}, &g));
    EXPECT_EQ((Rect{4, 8, 12, 16}), Destination(g));
    EXPECT_EQ((Corners{2, 4, 2, 8, 6, 4, 6, 8}), CornersOf(g));
    EXPECT_NO_GL_ERROR(c);
}

// Every rounding mode gives the round-to-nearest geometry, and the mode is
// the caller's again afterwards.
TEST_F(GlesFramebufferBlit, TheGeometryIsTheSameUnderEveryRoundingMode)
{
    gles_context* c = ReadAndDraw();
    ASSERT_NE(nullptr, c);
    const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        gles_blit_geometry nearest;
        const int copies = Compute(c, row.src, row.dst, &nearest);
        for (const int mode : modes) {
            SCOPED_TRACE(mode);
            ASSERT_EQ(0, fesetround(mode));
            gles_blit_geometry g;
            const int result = Compute(c, row.src, row.dst, &g);
            const int after = fegetround();
            fesetround(FE_TONEAREST);
            EXPECT_EQ(mode, after) << "the caller's mode is restored";
            ASSERT_EQ(copies, result);
            if (copies != 0) {
                EXPECT_EQ(Destination(nearest), Destination(g));
                EXPECT_EQ(Source(nearest), Source(g));
                EXPECT_EQ(CornersOf(nearest), CornersOf(g));
            }
        }
    }
}

// The corners come in the order the draw surface's orientation and flip
// give, and in the read surface's coordinates.
TEST_F(GlesFramebufferBlit, CornerOrderTables)
{
    gles_context* c = ReadAndDraw();
    ASSERT_NE(nullptr, c);
    gles_framebuffer* read = c->framebuffers.read_framebuffer;
    gles_framebuffer* draw = c->framebuffers.draw_framebuffer;
    struct Case {
        uint32_t draw_orientation;
        uint8_t draw_flip;
        uint32_t read_orientation;
        uint8_t read_flip;
        Corners corners;
    };
    // Corners of (0, 0, 16, 16) before any reordering: (0, 0), (0, 16),
    // (16, 0), (16, 16).
    const Case cases[] = {
        {0, 0, 0, 0, {0, 0, 0, 16, 16, 0, 16, 16}},   {1, 0, 0, 0, {0, 16, 16, 16, 0, 0, 16, 0}},
        {2, 0, 0, 0, {16, 16, 16, 0, 0, 16, 0, 0}},   {3, 0, 0, 0, {16, 0, 0, 0, 16, 16, 0, 16}},
        {0, 1, 0, 0, {0, 16, 0, 0, 16, 16, 16, 0}},   {1, 1, 0, 0, {16, 16, 0, 16, 16, 0, 0, 0}},
        {0, 0, 0, 1, {0, 16, 0, 0, 16, 16, 16, 0}},   {0, 0, 1, 0, {16, 0, 0, 0, 16, 16, 0, 16}},
        {0, 0, 2, 0, {16, 16, 16, 0, 0, 16, 0, 0}},   {0, 0, 3, 1, {0, 0, 16, 0, 0, 16, 16, 16}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "draw " << k.draw_orientation << "/" << int(k.draw_flip) << " read "
                                        << k.read_orientation << "/" << int(k.read_flip));
        draw->orientation = k.draw_orientation;
        draw->y_flip = k.draw_flip;
        read->orientation = k.read_orientation;
        read->y_flip = k.read_flip;
        gles_blit_geometry g;
        ASSERT_EQ(1, Compute(c, {0, 0, 16, 16}, {0, 0, 32, 32}, &g));
        EXPECT_EQ(k.corners, CornersOf(g));
    }
    draw->orientation = read->orientation = 0;
    draw->y_flip = read->y_flip = 0;
}

// Depth and stencil blits between combined depth-stencil targets.  While
// the read frame manager's depth target holds kind code 2 a stencil copy
// switches both managers to kind 3: with depth asked for too, the depth
// copy carries the stencil and no stencil copy follows; stencil alone is
// copied over a pass of the destination's own depth.  Both managers get
// their kind codes back, after the combined copy as well.  No binding of
// this frame builder sets kind codes other than 0, so the test sets them
// in the managers' attachment sets.
TEST_F(GlesFramebufferBlit, ASwitchedDepthStencilCopyGivesTheKindCodesBack)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    for (GLuint name = 1; name <= 2; ++name) {
        gles_bind_framebuffer(c, GL_FRAMEBUFFER, name);
        gles_bind_renderbuffer(c, GL_RENDERBUFFER, name);
        gles_renderbuffer_storage(c, GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 16, 16);
        gles_framebuffer_renderbuffer(c, GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, name);
        // Drawn to once, so that its frame manager holds the depth target.
        gles_clear(c, GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        EXPECT_NO_GL_ERROR(c);
    }
    gles_bind_framebuffer(c, GL_READ_FRAMEBUFFER, 1);
    gles_bind_framebuffer(c, GL_DRAW_FRAMEBUFFER, 2);
    cframe_manager* read = c->framebuffers.read_framebuffer->frame_manager;
    cframe_manager* draw = c->framebuffers.draw_framebuffer->frame_manager;
    ASSERT_EQ(1u, read->attachments.depth.view_count) << "the read framebuffer has its depth entry";
    struct Row {
        const char* what;
        uint32_t read_kind, draw_kind;
        uint32_t flag_word;   // of the read manager
        GLbitfield mask;
        uint32_t draws;
    };
    const Row rows[] = {
        {"not switched: depth, then stencil", 1, 5, 0, GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, 2},
        {"switched: the depth copy carries both", 2, 5, 0, GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, 1},
        {"switched: stencil over the destination's depth", 2, 0, 0, GL_STENCIL_BUFFER_BIT, 2},
        {"depth alone does not switch", 2, 5, 0, GL_DEPTH_BUFFER_BIT, 1},
        {"a flag word set does not switch", 2, 5, 1, GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        read->attachments.depth_kind = row.read_kind;
        read->attachments.depth_flag_word = row.flag_word;
        draw->attachments.depth_kind = row.draw_kind;
        size_t kept = 0;
        const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
        gles_blit_framebuffer(c, 0, 0, 16, 16, 0, 0, 16, 16, row.mask, GL_NEAREST);
        EXPECT_NO_GL_ERROR(c);
        gles_finish(c, 1);
        EXPECT_NO_GL_ERROR(c);
        std::vector<KmdModelJob> jobs(1024);
        const uint64_t total = KmdModelGlesJobs(jobs.data(), jobs.size(), &kept);
        jobs.resize(kept);
        const uint64_t fresh = total - before < kept ? total - before : kept;
        uint32_t draws = 0;
        for (size_t j = kept - fresh; j < kept; ++j) {
            draws += jobs[j].type == CSTATE_JOB_TYPE_BINNING ? 1u : 0u;
        }
        EXPECT_EQ(row.draws, draws) << "passes drawn on the device";
        gles_frame_target_state after{};
        gles_frame_target_state_read(read, &after);
        EXPECT_EQ(row.read_kind, after.depth_kind) << "the read manager's kind code";
        gles_frame_target_state_read(draw, &after);
        EXPECT_EQ(row.draw_kind, after.depth_kind) << "the draw manager's kind code";
    }
    read->attachments.depth_kind = draw->attachments.depth_kind = 0;
    read->attachments.depth_flag_word = 0;
}

// The render-target state is the frame manager's own: what its attachment
// set holds is what draws and blits read, and a kind code set through the
// state stays in the set.
TEST_F(GlesFramebufferBlit, TheTargetStateIsTheManagersAttachmentSet)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, 1);
    cframe_manager* manager = c->framebuffers.draw_framebuffer->frame_manager;
    ASSERT_NE(nullptr, manager);
    gles_frame_target_state state{};
    gles_frame_target_state_read(manager, &state);
    EXPECT_EQ(0u, state.depth_binding_mode) << "a fresh manager keeps the defaults";
    EXPECT_EQ(0u, state.depth_kind);
    EXPECT_EQ(0u, state.secondary_count);
    EXPECT_EQ(0u, state.flag_word);
    cframe_attachment_set& set = manager->attachments;
    set.depth_binding_mode = 2;
    set.depth_kind = 5;
    set.depth_secondary_count = 3;
    set.depth_secondary_bound = 0x4;
    set.depth_flag_word = 0x10;
    gles_frame_target_state_read(manager, &state);
    EXPECT_EQ(2u, state.depth_binding_mode);
    EXPECT_EQ(5u, state.depth_kind);
    EXPECT_EQ(3u, state.secondary_count);
    EXPECT_EQ(0x4u, state.secondary_bound);
    EXPECT_EQ(0x10u, state.flag_word);
    gles_frame_target_set_depth_kind(manager, 3);
    EXPECT_EQ(3u, set.depth_kind);
    set.depth_binding_mode = set.depth_kind = set.depth_secondary_count = 0;
    set.depth_secondary_bound = set.depth_flag_word = 0;
}

}  // namespace gles_framebuffer_blit_test
