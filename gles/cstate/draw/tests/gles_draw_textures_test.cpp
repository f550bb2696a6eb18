// Draw-time texture and image preparation on an OpenGL ES 3.2 context: the
// flushes and conversions that keep a draw from reading what its frame
// renders, the dependencies a sampled texture enters, the image-unit
// descriptors, and when a draw may skip the preparation.
#include "gles/cstate/draw/gles_draw_textures.h"

#include <string>
#include <vector>

#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/draw/jobs/cstate_desc_fields.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/objects/texture/gles_texture_buffer.h"
#include "gles/cstate/objects/texture/gles_texture_image_unit.h"
#include "gles/cstate/objects/texture/gles_texture_parameter.h"
#include "gles/cstate/objects/texture/gles_texture_storage.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_draw_textures_test {

// Fixture over one OpenGL ES 3 context and its draw path. A test binds textures with Texture2d,
// attaches them with Framebuffer, picks the rendered targets with DrawBuffers, and then calls
// Prepare or the step under test. Results show as a difference in Flushes(), in the masks of
// Manager(), or in the read and write lists of path->call.
class GlesDrawTextures : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        c = Create(3);
        // A fatal failure here ends SetUp, but the test framework still runs TearDown, which is
        // why that one checks c for null.
        ASSERT_NE(nullptr, c);
        Surface(c, {8, 8, 8, 8, 24, 8});
        path = gles_draw_path_get(c);
        ASSERT_NE(nullptr, path);
        // Tests that never reset the call themselves count its reads and writes from zero, so the
        // lists have to start empty.
        gles_draw_call_reset(&path->call);
    }
    void TearDown() override
    {
        if (c != nullptr) {
            // fbo is still 0 in tests that never call Framebuffer; deleting the name 0 is silently
            // ignored by OpenGL ES.
            gles_delete_framebuffers(c, 1, &fbo);
            gles_delete_textures(c, static_cast<GLsizei>(names.size()), names.data());
        }
        GlesStateTest::TearDown();
    }
    // A complete 2D RGBA8 texture of size x size bound at `unit`.
    GLuint Texture2d(uint32_t unit, int32_t size, GLenum format = GL_RGBA8)
    {
        GLuint name = 0;
        gles_gen_textures(c, 1, &name);
        // Recorded as soon as the name exists, so TearDown deletes the texture even when a later
        // step of this helper fails.
        names.push_back(name);
        gles_set_active_texture(c, GL_TEXTURE0 + unit);
        gles_bind_texture(c, GL_TEXTURE_2D, name);
        gles_tex_storage_2d(c, GL_TEXTURE_2D, 1, format, size, size, 0);
        // The default minifying filter reads mipmaps; nearest keeps sampling on the single level
        // that is allocated.
        gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        // The texture stays bound at `unit`, which Prepare relies on. Unit 0 becomes active again
        // so that later binds in a test land there.
        gles_set_active_texture(c, GL_TEXTURE0);
        // A non-fatal check, because a fatal assertion cannot be used in a function that returns a
        // value.
        EXPECT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
        return name;
    }
    // Looks the texture up in the same binding table that the preparation is given, indexed by
    // texture kind and then by unit.
    gles_texture* Bound(uint32_t target, uint32_t unit) { return c->textures.bindings[target][unit]; }
    // An application framebuffer with the textures at colour 0 and 1,
    // selected for drawing as a draw selects it.
    void Framebuffer(GLuint colour0, GLuint colour1)
    {
        gles_gen_framebuffers(c, 1, &fbo);
        gles_bind_framebuffer(c, GL_FRAMEBUFFER, fbo);
        gles_framebuffer_texture_2d(c, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour0, 0);
        gles_framebuffer_texture_2d(c, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, colour1, 0);
        ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
        Select();
    }
    // Runs the framebuffer check that a draw makes before its texture step. It has to run again
    // after attachments, draw buffers or the colour mask change, so that the preparation works on
    // the current render targets.
    void Select()
    {
        gles_draw_record record{};
        record.program_yuv_output = -1;
        // A fatal failure returns from this helper only; the calling test goes on with the failure
        // recorded.
        ASSERT_EQ(1, gles_draw_check_framebuffer(c, &record));
    }
    void DrawBuffers(std::vector<uint32_t> buffers)
    {
        // Entry i of the list may only be GL_NONE or colour attachment i. Rendering colour 1 alone
        // therefore takes {GL_NONE, GL_COLOR_ATTACHMENT1}, not a list of one.
        gles_draw_buffers(c, static_cast<int32_t>(buffers.size()), buffers.data());
        ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
        Select();
    }
    // One draw's preparation sampling the 2D textures at the units.
    int Prepare(std::vector<uint16_t> units, uint8_t flags = 1, int dispatch = 0)
    {
        // Each call stands for a separate draw, so nothing entered by an earlier one may remain in
        // the lists.
        gles_draw_call_reset(&path->call);
        std::vector<gles_texture_usage> list;
        for (uint16_t unit : units) {
            // With flags 1 the texture is used by the fragment stage, with 2 by another stage; the
            // dependency tests below show the difference.
            list.push_back(gles_texture_usage{unit, static_cast<int32_t>(GLES_TEXTURE_KIND_2D), flags, -1});
        }
        return gles_draw_prepare_textures(c, &path->call, dispatch, list.data(), static_cast<uint32_t>(list.size()),
                                          c->textures.bindings, 0);
    }
    // Tests read this before and after a step and compare the difference, since set-up work may
    // already have raised the count.
    uint32_t Flushes() const { return c->framebuffers.flush_serial; }
    // Looked up on each call, so it follows whichever framebuffer is currently selected for
    // drawing.
    cframe_manager* Manager() const { return c->framebuffers.draw_framebuffer->frame_manager; }

    gles_context* c = nullptr;
    gles_draw_path* path = nullptr;
    std::vector<GLuint> names;
    GLuint fbo = 0;
};

// One tessellation stage without the other must fail the draw with an invalid operation whose
// message names the absent stage. Both together, or neither, pass without an error.
TEST_F(GlesDrawTextures, TessellationStagesComeInPairs)
{
    const struct {
        uint8_t control;
        uint8_t evaluation;
        int result;
        const char* message;
    } cases[] = {
        {1, 0, 0, "There is missing active program for the tessellation evaluation stage"},
        {0, 1, 0, "There is missing active program for the tessellation control stage"},
        {1, 1, 1, nullptr},
        {0, 0, 1, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.control) << int(k.evaluation));
        gles_draw_call_reset(&path->call);
        // The cleared view leaves the two tessellation flags as the only program state that
        // differs between the cases.
        path->view = gles_program_view{};
        path->view.has_tess_control = k.control;
        path->view.has_tess_evaluation = k.evaluation;
        EXPECT_EQ(k.result, gles_draw_check_texture_feedback(c, &path->call, 0));
        // Taken in every round, so that the error of one case cannot be mistaken for that of the
        // next.
        const gles_error_pair error = TakeError(c);
        if (k.message == nullptr) {
            EXPECT_EQ(GLES_ERROR_NONE, error.kind);
        } else {
            EXPECT_EQ(GLES_ERROR_INVALID_OPERATION, error.kind);
            EXPECT_EQ(std::string(k.message), gles_message_text(error.message));
        }
    }
    // A dispatch has no tessellation stages to pair.
    EXPECT_EQ(1, gles_check_tessellation_pair(c, 0, 0));
}

// Draw n renders the texture (a clear of both colour targets) and draw
// n+1 samples it while writing only colour 1: the frame is cut before draw
// n+1, and the new frame samples colour 0.
TEST_F(GlesDrawTextures, SamplingWhatTheFrameRenderedCutsTheFrame)
{
    // The unit order matters: the texture at unit 0 becomes colour 0 and the one at unit 1 becomes
    // colour 1.
    const GLuint sampled = Texture2d(0, 16);
    const GLuint other = Texture2d(1, 16);
    Framebuffer(sampled, other);
    DrawBuffers({GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1});
    gles_clear(c, GL_COLOR_BUFFER_BIT);
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    // Each colour target owns four bits of the frame's masks: colour 0 has 0xF and colour 1 has
    // 0xF0.
    ASSERT_NE(0u, Manager()->attachments.dirty_mask & 0xF) << "the clear rendered colour 0";
    // With colour 0 no longer a draw buffer, the draw does not render the texture it samples. The
    // cut that follows can only come from what the frame rendered earlier.
    DrawBuffers({GL_NONE, GL_COLOR_ATTACHMENT1});
    const uint32_t before = Flushes();
    ASSERT_EQ(1, Prepare({0}));
    EXPECT_EQ(before + 1, Flushes());
    // The low byte is exactly 0x0F: the bits of colour 0 are set by this draw's sampling, and
    // those of colour 1 stay clear.
    EXPECT_EQ(0xFull, cframe_manager_get_frame_token(Manager()) & 0xFF) << "colour 0 is sampled, colour 1 not";
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
}

// The rule across the draws of a frame, over the frame's rendered and
// sampled masks: the textures at units 0 and 1 are colour 0 and 1.
TEST_F(GlesDrawTextures, FramesAreCutWhenADrawSamplesWhatTheyRenderedOrTheReverse)
{
    const GLuint first = Texture2d(0, 16);
    const GLuint second = Texture2d(1, 16);
    Framebuffer(first, second);
    // A cut is due when the draw samples a target in the rendered mask, or renders a target in the
    // sampled mask. In the third case the draw both renders and samples colour 1, yet neither mask
    // holds 0xF0, so there is no cut. In the last case both textures meet the rendered mask 0xFF,
    // but the first cut already serves the second.
    const struct {
        const char* what;
        uint64_t rendered;
        uint64_t sampled;
        std::vector<uint32_t> draw_buffers;
        std::vector<uint16_t> units;
        uint32_t flushes;
    } cases[] = {
        {"samples what the frame rendered", 0xF, 0, {GL_NONE, GL_COLOR_ATTACHMENT1}, {0}, 1},
        {"samples again, nothing rendered", 0, 0xF, {GL_NONE, GL_COLOR_ATTACHMENT1}, {0}, 0},
        {"renders colour 1, the frame sampled colour 0", 0, 0xF, {GL_NONE, GL_COLOR_ATTACHMENT1}, {1}, 0},
        {"renders colour 0 the frame sampled", 0, 0xF, {GL_COLOR_ATTACHMENT0}, {1}, 1},
        {"colour 1 rendered, colour 0 sampled", 0xF0, 0, {GL_NONE, GL_COLOR_ATTACHMENT1}, {0}, 0},
        {"one cut for two feedback textures", 0xFF, 0, {GL_NONE}, {0, 1}, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        DrawBuffers(k.draw_buffers);
        // The masks are written directly in place of real earlier draws. This comes after
        // DrawBuffers, whose selection decides which frame manager Manager() returns.
        Manager()->attachments.dirty_mask = k.rendered;
        Manager()->frame_token = k.sampled;
        const uint32_t before = Flushes();
        ASSERT_EQ(1, Prepare(k.units));
        EXPECT_EQ(before + k.flushes, Flushes());
        uint64_t sampled = 0;
        for (uint16_t unit : k.units) {
            // The texture at unit n is colour n, so unit 0 gives 0xF, unit 1 gives 0xF0, and both
            // together give 0xFF.
            sampled |= 0xFull << (4 * unit);
        }
        // Only the bits of the sampled textures are compared; what else the mask holds depends on
        // the case's starting value and on whether the frame was cut.
        EXPECT_EQ(sampled, cframe_manager_get_frame_token(Manager()) & sampled) << "added to the sampled mask";
    }
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
}

// A texture that the same draw renders and samples at that level leaves
// the compressed layout first; with rasterizer discard the draw framebuffer
// is flushed instead and the layout stays.
TEST_F(GlesDrawTextures, RenderingWhatTheDrawSamplesConvertsOrFlushes)
{
    const GLuint sampled = Texture2d(0, 64);
    const GLuint other = Texture2d(1, 64);
    Framebuffer(sampled, other);
    DrawBuffers({GL_COLOR_ATTACHMENT0});
    gles_texture* texture = Bound(GLES_TEXTURE_KIND_2D, 0);
    // Fetches the image on every call, because a conversion replaces the surface it points to. Bit
    // 33 of the surface's format word marks the compressed layout; a missing level or surface
    // counts as not compressed.
    const auto layout_compressed = [&] {
        const gles_texture_image* image = gles_texture_image_at(texture, 0);
        return image != nullptr && image->image.primary != nullptr &&
               (cobj_surface_get_format(image->image.primary) & (1ull << 33)) != 0;
    };
    ASSERT_TRUE(layout_compressed()) << "a 64 x 64 render target starts in the compressed layout";

    gles2_enable(c, GL_RASTERIZER_DISCARD);
    gles_clear(c, GL_COLOR_BUFFER_BIT);
    // Read after the clear, so that only a flush made by the preparation is counted.
    const uint32_t before = Flushes();
    ASSERT_EQ(1, Prepare({0}));
    EXPECT_TRUE(layout_compressed());
    EXPECT_EQ(before + 1, Flushes());
    gles2_disable(c, GL_RASTERIZER_DISCARD);

    // The same draw without discard: the texture's storage leaves the
    // compressed layout, into new memory, before the draw goes on.
    const gles_texture_image* level = gles_texture_image_at(texture, 0);
    ASSERT_NE(nullptr, level);
    // Kept only to compare addresses after the conversion. It must not be dereferenced then, as
    // the level no longer refers to this surface.
    const cobj_surface* stored = level->image.primary;
    EXPECT_EQ(1, Prepare({0}));
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    EXPECT_FALSE(layout_compressed());
    // The level record stays the same while its surface is replaced, so reading it again shows the
    // new storage.
    EXPECT_NE(stored, level->image.primary);

    // Sampling a texture the draw does not render keeps its layout.
    gles_texture* second = Bound(GLES_TEXTURE_KIND_2D, 1);
    const gles_texture_image* image = gles_texture_image_at(second, 0);
    ASSERT_NE(nullptr, image);
    // Comparing the whole format word catches a change of layout as well as any other change of
    // format.
    const cobj_format word = cobj_surface_get_format(image->image.primary);
    ASSERT_EQ(1, Prepare({1}));
    EXPECT_EQ(word, cobj_surface_get_format(image->image.primary));
}

// A fragment-stage texture enters kind 2 alone. Use by another stage puts kind 1 before it, and
// kind 3 between them when the call asks for it. A dispatch enters kinds 1 and 2 even for flags 1.
// The lists are compared in order, so the sequence is part of what is checked.
TEST_F(GlesDrawTextures, SampledTexturesEnterTheirDependencyKinds)
{
    Texture2d(0, 16);
    gles_texture* texture = Bound(GLES_TEXTURE_KIND_2D, 0);
    const struct {
        uint8_t flags;
        int dispatch;
        uint8_t kind3;
        std::vector<uint32_t> kinds;
    } cases[] = {
        {1, 0, 0, {2}},
        {1, 0, 1, {2}},
        {2, 0, 0, {1, 2}},
        {2, 0, 1, {1, 3, 2}},
        {1, 1, 0, {1, 2}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.flags) << " dispatch " << k.dispatch << " kind3 " << int(k.kind3));
        gles_draw_call_reset(&path->call);
        // Set after the reset, so that this case's value is the one the preparation sees.
        path->call.wants_kind3 = k.kind3;
        const gles_texture_usage item{0, static_cast<int32_t>(GLES_TEXTURE_KIND_2D), k.flags, -1};
        ASSERT_EQ(1, gles_draw_prepare_textures(c, &path->call, k.dispatch, &item, 1, c->textures.bindings, 0));
        std::vector<uint32_t> kinds;
        for (uint32_t i = 0; i < path->call.read_count; ++i) {
            const gles_draw_resource& entry = path->call.reads[i];
            // However many kinds one texture enters, each entry names the same tracker and the
            // same view; only the access differs.
            EXPECT_EQ(&texture->tracker, entry.tracker);
            EXPECT_EQ(texture->sampling[0], entry.resource) << "the view the sampler reads";
            kinds.push_back(entry.access);
        }
        EXPECT_EQ(k.kinds, kinds);
        // Sampling is a read, so the write list stays empty in every case.
        EXPECT_EQ(0u, path->call.write_count);
    }
}

TEST_F(GlesDrawTextures, TextureBuffersShareOneViewPerDraw)
{
    // Creates the buffer under the name 7, which the texture is attached to below.
    gles_context_buffer* buffer = StoredBuffer(c, 7, 100);
    ASSERT_NE(nullptr, buffer);
    GLuint name = 0;
    gles_gen_textures(c, 1, &name);
    names.push_back(name);
    // One texture is bound at two units. The loop leaves unit 3 active, so the buffer is attached
    // through that unit, and unit 0 sees it too because both hold the same texture.
    for (uint32_t unit : {0u, 3u}) {
        gles_set_active_texture(c, GL_TEXTURE0 + unit);
        gles_bind_texture(c, GL_TEXTURE_BUFFER, name);
    }
    gles_tex_buffer(c, GL_TEXTURE_BUFFER, GL_RGBA8, 7);
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    const int32_t kind = static_cast<int32_t>(GLES_TEXTURE_KIND_BUFFER);
    // Unit 0 is used by the fragment stage and unit 3 by another one. That makes 1 + 2 = 3
    // dependencies, while the view list gets a single entry for the shared texture.
    const gles_texture_usage items[2] = {{0, kind, 1, -1}, {3, kind, 2, -1}};
    ASSERT_EQ(1, gles_draw_prepare_textures(c, &path->call, 0, items, 2, c->textures.bindings, 0));
    const gles_draw_buffer_view_list& views = c->textures.buffer_views;
    ASSERT_EQ(1u, views.count);
    ASSERT_NE(nullptr, views.entries[0].view);
    ASSERT_EQ(3u, path->call.read_count) << "kind 2 for the fragment unit, kinds 1 and 2 for the other";
    for (uint32_t i = 0; i < path->call.read_count; ++i) {
        EXPECT_EQ(views.entries[0].view, path->call.reads[i].resource);
        EXPECT_EQ(&buffer->tracker, path->call.reads[i].tracker) << "ordered after the buffer's writers";
    }
    // No commit follows in this test, so the view is released by hand; the release also clears the
    // entry and the count.
    gles_release_texture_refs(&c->textures.buffer_views);
    EXPECT_EQ(0u, views.count);
    EXPECT_EQ(nullptr, views.entries[0].view);
}

// The views a draw holds go at its commit, whether the frame took the draw
// or refused it: the next draw starts with none, and the frame keeps what
// it reads by its own references.
TEST_F(GlesDrawTextures, TheCommitReleasesTheDrawsTextureReferences)
{
    gles_context_buffer* buffer = StoredBuffer(c, 7, 100);
    ASSERT_NE(nullptr, buffer);
    GLuint name = 0;
    gles_gen_textures(c, 1, &name);
    names.push_back(name);
    gles_bind_texture(c, GL_TEXTURE_BUFFER, name);
    gles_tex_buffer(c, GL_TEXTURE_BUFFER, GL_RGBA8, 7);
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    cframe_manager* frame = c->framebuffers.draw_framebuffer->frame_manager;
    ASSERT_NE(nullptr, frame);
    // A call with the selected frame manager joins the frame. A null manager makes the commit
    // return 0 and raise an error, which is the refused path.
    const struct {
        const char* name;
        cframe_manager* manager;
        int result;
    } cases[] = {{"joined", frame, 1}, {"refused", nullptr, 0}};
    const int32_t kind = static_cast<int32_t>(GLES_TEXTURE_KIND_BUFFER);
    const gles_texture_usage items[1] = {{0, kind, 1, -1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        gles_draw_call_reset(&path->call);
        ASSERT_EQ(1, gles_draw_prepare_textures(c, &path->call, 0, items, 1, c->textures.bindings, 0));
        const gles_draw_buffer_view_list& views = c->textures.buffer_views;
        ASSERT_EQ(1u, views.count);
        cobj_surface_instance* view = views.entries[0].view;
        // The test takes its own reference, so that the view outlives the commit and its count can
        // still be read afterwards.
        cobj_surface_instance_retain(view);
        // This count includes the draw's reference and the test's. A refused commit drops the
        // draw's, leaving held - 1. A joined one drops it too, but the frame adds its own, leaving
        // held.
        const int32_t held = __atomic_load_n(&view->refcount, __ATOMIC_ACQUIRE);
        path->call.frame_manager = k.manager;
        EXPECT_EQ(k.result, gles_draw_commit(c, &path->call));
        EXPECT_EQ(0u, views.count);
        EXPECT_EQ(nullptr, views.entries[0].view);
        if (k.manager == nullptr) {
            EXPECT_EQ(held - 1, __atomic_load_n(&view->refcount, __ATOMIC_ACQUIRE)) << "the draw's reference stayed";
            EXPECT_NE(GLES_ERROR_NONE, TakeError(c).kind);
        } else {
            // The frame keeps its own reference in place of the draw's.
            EXPECT_EQ(held, __atomic_load_n(&view->refcount, __ATOMIC_ACQUIRE));
            EXPECT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
        }
        // Gives back the test's reference, which must be the last use of the view here.
        cobj_surface_instance_release(view);
    }
}

// OpenGL ES 1.1 samples the textures of the enabled units, in the fragment
// stage only.
TEST_F(GlesDrawTextures, FixedFunctionSamplesItsEnabledUnits)
{
    // A second context, next to the fixture's own, because the fixture creates its context for
    // OpenGL ES 3.
    gles_context* es1 = Create(1);
    ASSERT_NE(nullptr, es1);
    Surface(es1, {8, 8, 8, 8, 24, 8});
    gles_draw_path* es1_path = gles_draw_path_get(es1);
    ASSERT_NE(nullptr, es1_path);
    GLuint name = 0;
    gles_gen_textures(es1, 1, &name);
    // Unit 1 stays active from here on, so the bind, the image and the later enable all apply to
    // it.
    gles_set_active_texture_es1(es1, GL_TEXTURE1);
    gles_bind_texture(es1, GL_TEXTURE_2D, name);
    gles_tex_image_2d(es1, GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(es1).kind);
    gles_texture* texture = es1->textures.bindings[GLES_TEXTURE_KIND_2D][1];

    gles_draw_call_reset(&es1_path->call);
    // The texture is bound but its unit is not enabled, and being bound alone enters no
    // dependency.
    ASSERT_EQ(1, gles_draw_check_texture_feedback(es1, &es1_path->call, 0));
    EXPECT_EQ(0u, es1_path->call.read_count) << "no unit enabled";

    gles1_enable(es1, GL_TEXTURE_2D);
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(es1).kind);
    // Marks the view as already prepared, which is one condition for an OpenGL ES 3 draw to skip;
    // here the answer must still be 1.
    es1_path->call.view_valid = 1;
    EXPECT_EQ(1, gles_draw_texture_state_changed(es1, &es1_path->call)) << "OpenGL ES 1.1 always prepares";
    gles_draw_call_reset(&es1_path->call);
    ASSERT_EQ(1, gles_draw_check_texture_feedback(es1, &es1_path->call, 0));
    ASSERT_EQ(1u, es1_path->call.read_count);
    EXPECT_EQ(2u, es1_path->call.reads[0].access);
    EXPECT_EQ(&texture->tracker, es1_path->call.reads[0].tracker);
    // TearDown deletes only the names of the fixture's own context, so this texture is deleted
    // here.
    gles_delete_textures(es1, 1, &name);
}

// A linked program of the (type, source) stages; 0 after a failure.
GLuint LinkedProgram(gles_context* c, std::vector<std::pair<GLenum, const char*>> stages)
{
    // The caller owns the returned program and has to delete it.
    const GLuint program = gles_create_program(c);
    for (const auto& [type, source] : stages) {
        const GLuint shader = gles_create_shader(c, type);
        // A null length array means that the source string ends at its terminating zero.
        gles_shader_source(c, shader, 1, &source, nullptr);
        gles_compile_shader(c, shader);
        GLint status = GL_FALSE;
        gles_get_shaderiv(c, shader, GL_COMPILE_STATUS, &status);
        char log[1024] = {};
        gles_get_shader_info_log(c, shader, sizeof(log), nullptr, log);
        EXPECT_EQ(GL_TRUE, status) << log;
        gles_attach_shader(c, program, shader);
        // The shader is still attached, so this only marks it for deletion; it lives on as long as
        // the program holds it.
        gles_delete_shader(c, shader);
    }
    gles_link_program(c, program);
    GLint linked = GL_FALSE;
    gles_get_programiv(c, program, GL_LINK_STATUS, &linked);
    EXPECT_EQ(GL_TRUE, linked);
    return linked == GL_TRUE ? program : 0;
}

// A real draw whose fragment shader samples the texture that the frame
// rendered at colour 0: the draw path's texture step cuts the frame before
// the draw and the new frame samples colour 0, whatever later steps do.
TEST_F(GlesDrawTextures, ADrawSamplingARenderedAttachmentCutsTheFrame)
{
    const GLuint sampled = Texture2d(0, 16);
    const GLuint other = Texture2d(1, 16);
    const GLuint program = LinkedProgram(
        c, {{GL_VERTEX_SHADER, "#version 300 es\nin vec4 position;\nout vec2 uv;\n"
                               "void main() { uv = position.xy; gl_Position = position; }\n"},
            {GL_FRAGMENT_SHADER, "#version 300 es\nprecision mediump float;\nin vec2 uv;\n"
                                 "uniform sampler2D image;\nout vec4 colour;\n"
                                 "void main() { colour = texture(image, uv); }\n"}});
    ASSERT_NE(0u, program);
    // The shader's sampler uniform is never set and so keeps its initial value 0. It reads unit 0,
    // where the texture attached as colour 0 is bound.
    gles_use_program(c, program);
    gles_viewport(c, 0, 0, 16, 16);
    Framebuffer(sampled, other);
    DrawBuffers({GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1});
    gles_clear(c, GL_COLOR_BUFFER_BIT);
    // The frame has now rendered both targets. Taking colour 0 out of the draw buffers makes the
    // next draw sample earlier output instead of rendering what it samples.
    DrawBuffers({GL_NONE, GL_COLOR_ATTACHMENT1});
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    // Read after the clear and the draw buffer changes, so that the difference belongs to the
    // submitted draw.
    const uint32_t before = Flushes();
    gles_draw_submit(c, {.mode = GL_TRIANGLES, .count = 3, .instances = 1});
    // What later steps of the draw record is theirs.
    TakeError(c);
    EXPECT_EQ(before + 1, Flushes());
    EXPECT_EQ(0xFull, cframe_manager_get_frame_token(Manager()) & 0xFF);
    gles_delete_program(c, program);
}

uint64_t Field(const uint8_t* descriptor, cstate_field field)
{
    return cstate_field_load(descriptor, field);
}
// Bit ranges within an image descriptor: the address takes bits 0 to 63, the type bits 64 to 66,
// the format bits 67 to 74, and the width of a buffer starts at bit 80.
constexpr cstate_field kAddress{0, 64, 0};
constexpr cstate_field kType{64, 3, 0};
constexpr cstate_field kFormat{67, 8, 0};
constexpr cstate_field kBufferWidth{80, 32, 0};

TEST(GlesImageFormatCode, DepthReadsAsItsHardwareFormatAndPrivateIdsAsNone)
{
    const struct {
        uint32_t id;
        uint32_t code;
    } cases[] = {{258, 125}, {259, 129}, {256, 0}, {300, 0}, {57, 57}, {255, 255}};
    const uint32_t selectors[4] = {0, 1, 2, 3};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id);
        EXPECT_EQ(k.code, gles_image_format_code(cobj_format_make(k.id, selectors, 4, 0)));
    }
}

// Adds helpers for image units to the fixture. A test allocates textures with Storage, binds them
// to image units, prepares the units named by a bit mask, and compares the fields of Descriptor()
// with the addresses from SurfaceAddress().
class GlesDrawImageUnits : public GlesDrawTextures {
protected:
    GLuint Storage(GLenum target, GLenum format, int32_t levels, int32_t depth)
    {
        GLuint name = 0;
        gles_gen_textures(c, 1, &name);
        names.push_back(name);
        // The new texture stays bound at the active unit, so a texture parameter set afterwards
        // applies to the one created last.
        gles_bind_texture(c, target, name);
        if (target == GL_TEXTURE_2D) {
            gles_tex_storage_2d(c, target, levels, format, 8, 8, 0);
        } else {
            // depth counts here only; the 2D branch ignores it.
            gles_tex_storage_3d(c, target, levels, format, 8, 8, depth);
        }
        EXPECT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
        return name;
    }
    // Points into the context's own table, so a pointer taken earlier shows what a later
    // preparation writes.
    const uint8_t* Descriptor(uint32_t unit) const { return c->textures.image_descriptors[unit]; }
    // Works out where one image of the texture starts: the memory's address plus the offset and
    // origin of plane 0. In an array texture with a single level, the index is the layer.
    uint64_t SurfaceAddress(gles_texture* texture, uint32_t index)
    {
        gles_texture_image* image = gles_texture_image_at(texture, index);
        EXPECT_NE(nullptr, image);
        if (image == nullptr) {
            return 0;
        }
        cobj_surface_instance* instance = cobj_surface_get_instance(image->image.primary);
        cobj_surface_body* body = cobj_surface_instance_body(instance);
        const uint64_t address = body->planes[0].memory.address + body->planes[0].offset + body->planes[0].origin;
        // Fetching the instance leaves a reference to give back, and this happens only after the
        // address has been read from its body.
        cobj_surface_instance_release(instance);
        return address;
    }
};

TEST_F(GlesDrawImageUnits, ANonLayeredBindingNamesItsLayerOnly)
{
    const GLuint array = Storage(GL_TEXTURE_2D_ARRAY, GL_RGBA8, 1, 4);
    gles_bind_image_texture(c, 0, array, 0, GL_FALSE, 2, GL_WRITE_ONLY, GL_RGBA8, 0);
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    gles_texture* texture = gles_image_unit_get_texture(c, 0);
    // The last argument is a mask of image units, so 1 prepares unit 0 alone.
    ASSERT_EQ(1, gles_draw_prepare_image_units(c, &path->call, 0, 1));
    EXPECT_EQ(&c->textures.image_descriptors[0][0], c->textures.image_table);
    const uint64_t layer2 = SurfaceAddress(texture, 2);
    EXPECT_NE(0u, layer2);
    EXPECT_EQ(layer2, Field(Descriptor(0), kAddress));
    // Layers with equal addresses would let the check above pass for the wrong layer.
    EXPECT_NE(SurfaceAddress(texture, 1), layer2);
    gles_texture_image* image = gles_texture_image_at(texture, 2);
    EXPECT_EQ(gles_image_format_code(cobj_surface_get_format(image->image.primary)), Field(Descriptor(0), kFormat));
    EXPECT_NE(0u, Field(Descriptor(0), kFormat));
    // A write-only binding enters a write and no read.
    EXPECT_EQ(0u, path->call.read_count);
    ASSERT_EQ(1u, path->call.write_count) << "the write access of the level";
    EXPECT_EQ(2u, path->call.writes[0].access);
    // The descriptor names one layer, but the dependency is entered on the texture's shared view.
    EXPECT_EQ(texture->sampling[0], path->call.writes[0].resource);
}

TEST_F(GlesDrawImageUnits, MismatchedSizesAndUnusableLevelsGetNoImage)
{
    const GLuint half = Storage(GL_TEXTURE_2D, GL_RGBA16F, 2, 1);
    // Created after the other texture and so left bound, which makes the max level set below apply
    // to this one.
    const GLuint plain = Storage(GL_TEXTURE_2D, GL_RGBA8, 2, 1);
    // RGBA8 has 32 bits per texel and RGBA16F has 64. The bind itself raises no error; the
    // mismatch shows only when the unit is prepared.
    gles_bind_image_texture(c, 0, half, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA8, 0);
    gles_bind_image_texture(c, 1, plain, 1, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8, 0);
    gles_bind_image_texture(c, 2, plain, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F, 0);
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    // The pattern tells a descriptor that was written as empty from one that was not touched: unit
    // 0 must end with address 0, while unit 1 must keep every 0xAB byte.
    memset(c->textures.image_descriptors, 0xAB, sizeof(c->textures.image_descriptors));
    ASSERT_EQ(1, gles_draw_prepare_image_units(c, &path->call, 0, 0x7));
    EXPECT_EQ(0u, Field(Descriptor(0), kAddress)) << "RGBA8 binding on an RGBA16F texture";
    for (uint32_t i = 0; i < GLES_IMAGE_DESCRIPTOR_SIZE; ++i) {
        EXPECT_EQ(0xAB, Descriptor(1)[i]) << "level 1 lies above the max level: kept";
    }
    EXPECT_NE(0u, Field(Descriptor(2), kAddress)) << "R32F has RGBA8's 32 bits";
    // Only unit 2 enters a dependency. The read-write binding at unit 0 got no image, so it adds
    // neither a read nor a write.
    EXPECT_EQ(1u, path->call.read_count);
    EXPECT_EQ(0u, path->call.write_count);
}

TEST_F(GlesDrawImageUnits, ATextureBufferUnitDescribesTheBufferTexels)
{
    gles_context_buffer* buffer = StoredBuffer(c, 9, 100);
    ASSERT_NE(nullptr, buffer);
    GLuint name = 0;
    gles_gen_textures(c, 1, &name);
    names.push_back(name);
    gles_bind_texture(c, GL_TEXTURE_BUFFER, name);
    gles_tex_buffer(c, GL_TEXTURE_BUFFER, GL_RGBA8, 9);
    gles_bind_image_texture(c, 5, name, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8, 0);
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    ASSERT_EQ(1, gles_draw_prepare_image_units(c, &path->call, 1, 1u << 5));
    const gles_format rgba8 = gles_format_reference(gles_format_row_for_sized(GL_RGBA8));
    // Starts as zeros and is compared whole, so every bit outside the four stored fields must be
    // zero in the real descriptor as well.
    uint8_t expected[GLES_IMAGE_DESCRIPTOR_SIZE] = {};
    cstate_field_store_raw(expected, kAddress, gles_context_buffer_address(buffer));
    cstate_field_store_raw(expected, kType, 4);
    cstate_field_store_raw(expected, kFormat, gles_image_format_code(gles_format_to_pixel_format(&rgba8)));
    // The buffer holds 100 bytes and an RGBA8 texel takes 4, which gives 25 texels.
    cstate_field_store_raw(expected, kBufferWidth, 25);
    EXPECT_NE(0u, gles_context_buffer_address(buffer));
    EXPECT_EQ(std::vector<uint8_t>(expected, expected + sizeof(expected)),
              std::vector<uint8_t>(Descriptor(5), Descriptor(5) + GLES_IMAGE_DESCRIPTOR_SIZE));
    ASSERT_EQ(1u, path->call.read_count);
    EXPECT_EQ(1u, path->call.reads[0].access) << "a dispatch's kind";
    EXPECT_EQ(&buffer->tracker, path->call.reads[0].tracker);
    // Image units enter their buffer view in the same list that sampled texture buffers use.
    EXPECT_EQ(1u, c->textures.buffer_views.count);
}

// The draw path's slot: a draw skips the preparation while nothing it
// depends on changed in the frame; a dispatch never does.
TEST_F(GlesDrawTextures, UnchangedStateSkipsThePreparation)
{
    const GLuint colour = Texture2d(0, 16);
    const GLuint other = Texture2d(1, 16);
    Framebuffer(colour, other);
    const auto changed = [&] { return gles_draw_texture_state_changed(c, &path->call); };
    // Without this the call counts as not yet prepared in the frame, and the answer would be 1
    // whatever the other state.
    path->call.view_valid = 1;
    EXPECT_EQ(1, changed()) << "texture bindings changed since the last preparation";
    gles_draw_texture_state_save(c);
    EXPECT_EQ(0, changed());
    // Each case changes one thing after a save, must be seen as a change, and is then saved again
    // so that the next case starts from unchanged state.
    const struct {
        const char* what;
        void (*change)(gles_context* c, gles_draw_call* call);
    } cases[] = {
        {"not prepared in this frame", [](gles_context*, gles_draw_call* call) { call->view_valid = 0; }},
        {"a texture changed", [](gles_context* c, gles_draw_call*) { gles_set_change_flag(c, 1); }},
        {"colour mask", [](gles_context* c, gles_draw_call*) { gles_color_mask(c, 1, 0, 1, 1); }},
        {"draw buffers",
         [](gles_context* c, gles_draw_call*) {
             const uint32_t both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
             gles_draw_buffers(c, 2, both);
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        k.change(c, &path->call);
        // Brings the selected framebuffer up to date with a changed colour mask or draw buffers
        // before the comparison.
        Select();
        EXPECT_EQ(1, changed());
        // Puts back what the first case cleared; the other cases leave it set.
        path->call.view_valid = 1;
        gles_draw_texture_state_save(c);
        EXPECT_EQ(0, changed());
        EXPECT_EQ(0, gles_get_texture_change_flag(c)) << "the save clears the change flag";
    }
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(c).kind);

    // Through the slot: the skipped draw enters nothing; a dispatch does.
    const gles_draw_ops& ops = gles_draw_ops_current();
    gles_draw_call_reset(&path->call);
    // Set again after the reset, so that the skip depends only on the saved state.
    path->call.view_valid = 1;
    EXPECT_EQ(1, ops.draw_check_texture_feedback(c, &path->call, 0));
    EXPECT_EQ(0, changed());
    // With the flag set, the dispatch must leave it standing, and the draw after it must prepare
    // and clear it. The flag thus shows which of the two calls saved the state.
    gles_set_change_flag(c, 1);
    EXPECT_EQ(1, ops.draw_check_texture_feedback(c, &path->call, 1));
    EXPECT_EQ(1, gles_get_texture_change_flag(c)) << "a dispatch saves nothing";
    EXPECT_EQ(1, ops.draw_check_texture_feedback(c, &path->call, 0));
    EXPECT_EQ(0, gles_get_texture_change_flag(c));
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
}

// The values a preparation leaves are the ones the next draw compares
// with: any of the four off by one bit sends it through the preparation.
TEST_F(GlesDrawTextures, TheStoredSnapshotIsWhatTheNextDrawComparesWith)
{
    const GLuint colour = Texture2d(0, 16);
    const GLuint other = Texture2d(1, 16);
    Framebuffer(colour, other);
    path->call.view_valid = 1;
    gles_draw_texture_state_save(c);
    ASSERT_EQ(0, gles_draw_texture_state_changed(c, &path->call));
    // Copied out, because the loop below overwrites the stored snapshot.
    uint64_t seen[4] = {};
    for (uint32_t i = 0; i < 4; ++i) {
        seen[i] = c->textures.snapshot[i];
    }
    EXPECT_NE(0u, seen[0]) << "the framebuffer's attachments";
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        uint64_t values[4] = {seen[0], seen[1], seen[2], seen[3]};
        // Flips one bit of a single value and leaves the other three as they were, so each of the
        // four is shown to count by itself.
        values[i] ^= 1u << 3;
        gles_texture_state_snapshot(c, values);
        EXPECT_EQ(values[i], c->textures.snapshot[i]);
        EXPECT_EQ(1, gles_draw_texture_state_changed(c, &path->call));
        // Restoring the first values must bring back the skip, and keeps each round independent of
        // the one before.
        gles_texture_state_snapshot(c, seen);
        EXPECT_EQ(0, gles_draw_texture_state_changed(c, &path->call));
    }
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
}

// The flushed argument is read and written. Nonzero on entry means the preparation has already
// flushed, so the call succeeds without flushing or setting the view. Zero lets it flush for a
// texture the draw renders, after which it holds 1.
TEST_F(GlesDrawTextures, AFlushIfRenderedHappensOncePerPreparation)
{
    const GLuint colour = Texture2d(0, 16);
    const GLuint other = Texture2d(1, 16);
    Framebuffer(colour, other);
    DrawBuffers({GL_COLOR_ATTACHMENT0});
    gles_texture* texture = Bound(GLES_TEXTURE_KIND_2D, 0);
    cobj_surface_instance* view = nullptr;
    int flushed = 1;
    uint32_t before = Flushes();
    EXPECT_EQ(1, gles_texture_flush_if_rendered(texture, &view, 0, &flushed, 0));
    EXPECT_EQ(before, Flushes());
    EXPECT_EQ(nullptr, view);
    flushed = 0;
    EXPECT_EQ(1, gles_texture_flush_if_rendered(texture, &view, 0, &flushed, 0));
    EXPECT_EQ(before + 1, Flushes());
    EXPECT_EQ(1, flushed);
    // The call that flushed also hands out the view the sampler reads, which the first call left
    // null.
    EXPECT_EQ(texture->sampling[0], view);
    // Not rendered by the draw: colour 1 is not a draw buffer.
    flushed = 0;
    before = Flushes();
    EXPECT_EQ(1, gles_texture_flush_if_rendered(Bound(GLES_TEXTURE_KIND_2D, 1), &view, 0, &flushed, 1));
    EXPECT_EQ(before, Flushes());
    EXPECT_EQ(0, flushed);
}

}  // namespace gles_draw_textures_test
