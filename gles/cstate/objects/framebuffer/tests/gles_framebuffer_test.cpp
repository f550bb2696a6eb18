// Framebuffers over contexts on the emulated device: the window-system
// framebuffers a surface sets up and what the queries read of them, the
// name commands, clear values and clear rectangles, completion tracking
// with a failing event, invalidation and the damage region.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/gles_image.h"
#include "gles/cstate/objects/gles_query.h"
#include "gles/cstate/tests/gles_state_fixture.h"
#include "gles/egl/egl_surface_frames.h"

namespace {

// Adds one helper to the shared state fixture: the six bit-count queries read together, so that a
// whole row of counts can be compared with a single expectation.
class GlesFramebuffer : public GlesStateTest {
protected:
    // The counts come back as red, green, blue, alpha, depth, stencil, the order in which the
    // tests hand sizes to Surface, so requested and reported rows line up index by index.
    std::array<GLint, 6> Bits(gles_context* c)
    {
        const GLenum pnames[6] = {GL_RED_BITS, GL_GREEN_BITS, GL_BLUE_BITS, GL_ALPHA_BITS, GL_DEPTH_BITS,
                                  GL_STENCIL_BITS};
        std::array<GLint, 6> out{};
        for (size_t i = 0; i < 6; ++i) {
            // No count is negative, so a query that fails without writing leaves -1 behind and
            // shows up in the comparison.
            out[i] = -1;
            gles_get_integerv(c, pnames[i], &out[i]);
        }
        return out;
    }
};

// Requested sizes and reported bits differ on purpose in some rows. A request of 5, 6, 5, 0 still
// reads 8, 8, 8, 8, because the colour counts follow the surface's RGBA8 format, while 16-bit
// depth with stencil is reported as 24 and 8.
TEST_F(GlesFramebuffer, WindowSurfaceSizesGiveTheAttachmentRows)
{
    const struct {
        const char* what;
        std::array<int32_t, 6> sizes;
        std::array<GLint, 6> bits;
        // Bit 0x1 is depth, 0x2 stencil and 0x4 colour 0. Depth only with colour gives 0x4 + 0x1 =
        // 0x5, stencil only with colour 0x4 + 0x2 = 0x6, and the row without colour keeps just
        // 0x1.
        uint32_t attached;
    } cases[] = {
        {"8888/24/8", {8, 8, 8, 8, 24, 8}, {8, 8, 8, 8, 24, 8}, 0x7},
        {"16-bit depth with stencil takes the packed 24/8 row", {8, 8, 8, 0, 16, 8}, {8, 8, 8, 8, 24, 8}, 0x7},
        {"depth only", {5, 6, 5, 0, 24, 0}, {8, 8, 8, 8, 24, 0}, 0x5},
        {"stencil only", {8, 8, 8, 8, 0, 8}, {8, 8, 8, 8, 0, 8}, 0x6},
        {"no colour", {0, 0, 0, 0, 24, 0}, {0, 0, 0, 0, 24, 0}, 0x1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        gles_context* c = Create(3);
        ASSERT_NE(nullptr, c);
        Surface(c, k.sizes);
        // Colour bits come from the surface's format (RGBA8 here), depth
        // and stencil bits from the row the sizes select.
        EXPECT_EQ(k.bits, Bits(c));
        EXPECT_NO_GL_ERROR(c);
        const gles_framebuffer* fb = c->framebuffers.draw_framebuffer;
        EXPECT_EQ(k.attached, fb->attached_mask);
        // Surface was called without a size, so 64 x 32 is what the fixture uses by default; tests
        // further down rely on the same numbers.
        EXPECT_EQ(64, fb->width);
        EXPECT_EQ(32, fb->height);
        // The red size stands for the whole colour request here. Without colour the draw mask is
        // 0, yet the read buffer still names colour 0 (4) in each row, so the two must not be
        // assumed equal.
        EXPECT_EQ(k.sizes[0] != 0 ? 4u : 0u, fb->draw_buffer_mask);
        EXPECT_EQ(4u, c->framebuffers.read_framebuffer->read_buffer);
    }
}

// The same queries run twice on one context, first with no surface and then with a four-sample
// one. Before the surface some raise an error and others quietly answer 0 or GL_NONE; afterwards
// they answer from the surface.
TEST_F(GlesFramebuffer, QueriesWithoutASurfaceReportTheFramebufferOnce)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    GLint value = -1;
    gles_get_integerv(c, GL_DEPTH_BITS, &value);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
    EXPECT_EQ(0u, gles_read_framebuffer_type_class(c));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
    // Unlike the type class query above, the layer count answers 0 for the missing surface and
    // raises nothing.
    EXPECT_EQ(0, gles_draw_framebuffer_layers(c));
    EXPECT_NO_GL_ERROR(c);
    // GL_SAMPLES of an incomplete framebuffer answers 0 without an error.
    value = -1;
    gles_get_integerv(c, GL_SAMPLES, &value);
    EXPECT_EQ(0, value);
    EXPECT_NO_GL_ERROR(c);
    // Neither buffer is chosen while no surface ever came.
    gles_get_integerv(c, GL_READ_BUFFER, &value);
    EXPECT_EQ(GL_NONE, value);
    gles_get_integerv(c, GL_DRAW_BUFFER0, &value);
    EXPECT_EQ(GL_NONE, value);

    // The last argument asks for four samples. This is the context's first surface, and it also
    // brings the buffer selection, which reads GL_NONE above and GL_BACK below.
    Surface(c, {8, 8, 8, 8, 24, 8}, 4);
    gles_get_integerv(c, GL_SAMPLES, &value);
    EXPECT_EQ(4, value);
    gles_get_integerv(c, GL_SAMPLE_BUFFERS, &value);
    EXPECT_EQ(1, value);
    gles_get_integerv(c, GL_IMPLEMENTATION_COLOR_READ_FORMAT, &value);
    EXPECT_EQ(GL_RGBA, value);
    gles_get_integerv(c, GL_IMPLEMENTATION_COLOR_READ_TYPE, &value);
    EXPECT_EQ(GL_UNSIGNED_BYTE, value);
    gles_get_integerv(c, GL_READ_BUFFER, &value);
    // The window-system framebuffer answers GL_BACK, although the field behind it holds the same
    // colour 0 bit for which an application framebuffer answers GL_COLOR_ATTACHMENT0.
    EXPECT_EQ(GL_BACK, value);
    EXPECT_EQ(1, gles_draw_framebuffer_layers(c));
    EXPECT_EQ(static_cast<uint32_t>(GLES_COMPONENT_UNORM), gles_read_framebuffer_type_class(c));
    EXPECT_NO_GL_ERROR(c);
}

// One context goes through generation, binding, refusal under pixel local storage and deletion.
// The steps build on each other: names[1] and 77 are made early and their survival or removal is
// checked at the end.
TEST_F(GlesFramebuffer, NameCommands)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    GLuint names[2] = {};
    gles_gen_framebuffers(c, 2, names);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_NE(names[0], names[1]);
    // A generated name is merely reserved; the framebuffer object comes into being at the first
    // bind.
    EXPECT_EQ(GL_FALSE, gles_is_framebuffer(c, names[0])) << "generated, never bound";
    gles_gen_framebuffers(c, -1, names);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_N_NEGATIVE);
    gles_gen_framebuffers(c, 1, nullptr);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
    gles_delete_framebuffers(c, 1, nullptr);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);

    // A name never generated is created by the bind.
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, 77);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(GL_TRUE, gles_is_framebuffer(c, 77));
    gles_framebuffer* fb = c->framebuffers.draw_framebuffer;
    EXPECT_EQ(77u, fb->name);
    // GL_FRAMEBUFFER sets the draw and the read binding together, so both point at the same
    // object.
    EXPECT_EQ(fb, c->framebuffers.read_framebuffer);
    EXPECT_NE(nullptr, fb->frame_manager);
    // Masks count colour 0 as 1 << 2 = 4, because the two bits below it belong to depth and
    // stencil.
    EXPECT_EQ(4u, fb->read_buffer) << "colour 0 before any attachment";
    EXPECT_EQ(4u, fb->draw_buffer_mask);
    GLint value = -1;
    gles_get_integerv(c, GL_FRAMEBUFFER_BINDING, &value);
    EXPECT_EQ(77, value);
    gles_get_integerv(c, GL_READ_BUFFER, &value);
    EXPECT_EQ(GL_COLOR_ATTACHMENT0, value);

    // Binding 0 to the read target moves that binding alone: the draw binding stays on 77, and the
    // read side goes back to the window-system framebuffer.
    gles_bind_framebuffer(c, GL_READ_FRAMEBUFFER, 0);
    EXPECT_EQ(fb, c->framebuffers.draw_framebuffer);
    EXPECT_EQ(c->framebuffers.default_read_framebuffer, c->framebuffers.read_framebuffer);
    gles_bind_framebuffer(c, GL_RENDERBUFFER, 0);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);

    // Pixel local storage keeps the draw framebuffer: a delete list that
    // names it deletes nothing at all.
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, names[1]);
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, 77);
    c->state.enable_bits |= GLES_BIT_PIXEL_LOCAL_STORAGE;
    // The deletable name comes first, so a delete that worked through the list until it met the
    // bound framebuffer would already have removed names[1].
    const GLuint both[2] = {names[1], 77};
    gles_delete_framebuffers(c, 2, both);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PLS_DELETE_FRAMEBUFFER);
    EXPECT_EQ(GL_TRUE, gles_is_framebuffer(c, names[1]));
    // Changing the draw binding is refused under the same condition, so 77 is still bound when the
    // delete below runs.
    gles_bind_framebuffer(c, GL_DRAW_FRAMEBUFFER, names[1]);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PLS_CHANGE_FRAMEBUFFER);
    // The bit has to be cleared before the next delete, which names the draw framebuffer again and
    // would otherwise be refused as well.
    c->state.enable_bits &= ~GLES_BIT_PIXEL_LOCAL_STORAGE;

    // Deleting the bound one rebinds the window-system pair; 0 and
    // unknown names are skipped.
    const GLuint list[3] = {0, 77, 12345};
    gles_delete_framebuffers(c, 3, list);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(GL_FALSE, gles_is_framebuffer(c, 77));
    EXPECT_EQ(c->framebuffers.default_draw_framebuffer, c->framebuffers.draw_framebuffer);
    EXPECT_EQ(c->framebuffers.default_read_framebuffer, c->framebuffers.read_framebuffer);
    // The list below the bound one did not name names[1], so it outlives the deletion of 77.
    EXPECT_EQ(GL_TRUE, gles_is_framebuffer(c, names[1]));
}

// Both contexts get the same out-of-range values. The ES 1.1 context clamps the colour to 0..1, so
// 2 becomes 1 and -1 becomes 0, while the ES 3 context keeps it as given. Clear depth is clamped
// in ES 3 too: -3 reads 0 and 7 reads 1.
TEST_F(GlesFramebuffer, ClearValuesClampByApi)
{
    gles_context* es1 = Create(1);
    gles_context* es3 = Create(3);
    ASSERT_TRUE(es1 && es3);
    for (gles_context* c : {es1, es3}) {
        gles_clear_color(c, 2.0f, -1.0f, 0.5f, 1.0f);
        gles_set_clear_depth(c, -3.0f);
        // 0x1FF needs nine bits. It must read back unchanged below, so the value is not cut to the
        // width of an 8-bit stencil buffer when it is set.
        gles_clear_stencil(c, 0x1FF);
    }
    GLfloat colour[4] = {};
    gles_get_floatv(es3, GL_COLOR_CLEAR_VALUE, colour);
    EXPECT_EQ((std::array<float, 4>{2.0f, -1.0f, 0.5f, 1.0f}), (std::array<float, 4>{colour[0], colour[1],
                                                                                     colour[2], colour[3]}));
    // The ES 1.1 colour is taken from the stored state, which shows that the clamping happens
    // before the value is kept.
    EXPECT_EQ((std::array<float, 4>{1.0f, 0.0f, 0.5f, 1.0f}),
              (std::array<float, 4>{es1->framebuffers.clear_color[0], es1->framebuffers.clear_color[1],
                                    es1->framebuffers.clear_color[2], es1->framebuffers.clear_color[3]}));
    GLfloat depth = -1.0f;
    gles_get_floatv(es3, GL_DEPTH_CLEAR_VALUE, &depth);
    EXPECT_EQ(0.0f, depth);
    gles_set_clear_depth(es3, 7.0f);
    gles_get_floatv(es3, GL_DEPTH_CLEAR_VALUE, &depth);
    EXPECT_EQ(1.0f, depth);
    GLint stencil = 0;
    gles_get_integerv(es3, GL_STENCIL_CLEAR_VALUE, &stencil);
    EXPECT_EQ(0x1FF, stencil);

    // glClear: a foreign bit is refused; a mask of 0 does nothing, not even
    // on a context without a surface.
    gles_clear(es3, GL_COLOR_BUFFER_BIT | 0x1);
    EXPECT_GL_ERROR(es3, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_CLEAR_MASK_BITS);
    gles_clear(es3, 0);
    EXPECT_NO_GL_ERROR(es3);
    // With an accepted, non-zero mask the missing surface is what stops the clear.
    gles_clear(es3, GL_COLOR_BUFFER_BIT);
    EXPECT_GL_ERROR(es3, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
}

// Scissor boxes are given as minimum and exclusive maximum, damage as minimum and inclusive
// maximum, and the result uses exclusive maxima. The function returns 1 when the clear must be
// restricted and 0 when it covers the whole render area.
TEST_F(GlesFramebuffer, ClearRectangleFromScissorAndDamageBounds)
{
    using Rect = std::array<int32_t, 4>;
    // The output starts with these values and must still hold them when the result is 0, so the
    // function leaves the array alone for an unrestricted clear.
    const Rect kNone = {-1, -1, -1, -1};
    static const int32_t kScissorPastOrigin[4] = {-5, 3, 20, 9};
    // Inclusive maxima 63 and 47 are exclusive 64 and 48. The edges 32 and 64 are multiples of 32,
    // and 16 and 48 multiples of 16, so this damage consists of whole tiles and by itself needs no
    // rectangle.
    static const int32_t kTileDamage[4] = {32, 16, 63, 47};
    // The lower edge becomes 40 + 1 = 41, which is no multiple of 16, so the clear has to be cut
    // to {32, 16, 64, 41}.
    static const int32_t kUnalignedDamage[4] = {32, 16, 63, 40};
    // Cut with the tile damage: the larger minima are 32 and 16, the smaller maxima 40 and 20.
    // Aligned damage thus still counts once a scissor box is given.
    static const int32_t kScissorOverDamage[4] = {0, 0, 40, 20};
    // The larger minima 32 and 16 lie beyond the smaller maxima 10 and 10. The maxima are raised
    // to the minima, which gives an empty rectangle rather than an inverted one, and the result is
    // still 1 so that nothing is cleared.
    static const int32_t kScissorBesideDamage[4] = {0, 0, 10, 10};
    const struct {
        const char* what;
        const int32_t* scissor;
        const int32_t* damage;  // inclusive maxima
        Rect expected;          // kNone: the whole render area
    } cases[] = {
        {"neither", nullptr, nullptr, kNone},
        {"scissor clamped at 0", kScissorPastOrigin, nullptr, {0, 3, 20, 9}},
        {"damage on 32 x 16 tiles", nullptr, kTileDamage, kNone},
        {"damage with an unaligned edge", nullptr, kUnalignedDamage, {32, 16, 64, 41}},
        {"scissor and damage intersect", kScissorOverDamage, kTileDamage,
         {32, 16, 40, 20}},
        {"disjoint collapse to empty", kScissorBesideDamage, kTileDamage,
         {32, 16, 32, 16}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Rect out = kNone;
        const int restricted = gles_clear_rectangle(k.scissor, k.damage, out.data());
        EXPECT_EQ(k.expected != kNone ? 1 : 0, restricted);
        EXPECT_EQ(k.expected, out);
    }
}

// The rows show an asymmetry by sign: positive units gain 1, negative ones and 0 do not. On 16-bit
// depth the result is then scaled by 256, so 2 becomes (2 + 1) * 256 = 768 and -1 becomes -256.
TEST_F(GlesFramebuffer, DepthBiasUnits)
{
    const struct {
        float units;
        int unorm16;
        float expected;
    } cases[] = {
        {0.0f, 0, 0.0f}, {2.0f, 0, 3.0f}, {-2.0f, 0, -2.0f}, {2.0f, 1, 768.0f}, {-1.0f, 1, -256.0f},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(k.expected, gles_framebuffer_depth_bias_units(k.units, k.unorm16))
            << k.units << (k.unorm16 ? " on 16-bit depth" : "");
    }
}

// A failed frame is reported by the next glFinish once: GPU memory for
// -2, CPU memory for -1, "execution failed" for any other failure, and as
// a lost context when the context is robust.  Only the first failure
// stays.
TEST_F(GlesFramebuffer, AsynchronousFailureIsReportedOnceByFinish)
{
    const struct {
        int32_t status;
        bool robust;
        uint32_t kind;
        gles_message_id message;
    } cases[] = {
        {-2, false, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_GPU_MEMORY},
        {-1, false, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY},
        {-5, false, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED},
        {-5, true, GLES_ERROR_CONTEXT_LOST, GLES_MESSAGE_CONTEXT_LOST},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.status << (k.robust ? " robust" : ""));
        // The robust context needs other creation arguments than Create passes, so it is made
        // directly.
        gles_context* c = k.robust ? gles_context_create(device, nullptr, 3, 2, 0, 1, 1, 0, 0) : Create(3);
        ASSERT_NE(nullptr, c);
        if (k.robust) {
            // Create was bypassed, so the context is put into the fixture's list by hand.
            contexts.push_back(c);
        }
        Surface(c, {8, 8, 8, 8, 0, 0});
        cmar_event* first = cmar_event_create(device);
        cmar_event* second = cmar_event_create(device);
        ASSERT_TRUE(first && second);
        // Tracking raises the completion count by one for each event; it comes down again as the
        // events get their status, and glFinish must find it at 0 before it returns.
        ASSERT_EQ(0, gles_event_track(c, first));
        ASSERT_EQ(0, gles_event_track(c, second));
        EXPECT_EQ(2, __atomic_load_n(&c->framebuffers.completion_count, __ATOMIC_ACQUIRE));
        cmar_event_set_status(first, k.status);
        // The later failure must not replace the first. The -2 and -1 rows prove it: had -7 been
        // kept, they would report a failed execution instead of a memory message.
        cmar_event_set_status(second, -7);
        gles_finish(c, 1);
        EXPECT_GL_ERROR(c, k.kind, k.message);
        EXPECT_EQ(0, __atomic_load_n(&c->framebuffers.completion_count, __ATOMIC_ACQUIRE));
        // Robustness changes more than the error: the context itself is marked lost, whereas an
        // ordinary context goes on being usable.
        EXPECT_EQ(k.robust ? 1 : 0, gles_context_is_lost(c));
        if (!k.robust) {
            // The first glFinish took the stored failure with it, so a second one has nothing to
            // report. A lost context is left out of this check.
            gles_finish(c, 1);
            EXPECT_NO_GL_ERROR(c);
        }
        // The test keeps its own references until both events have completed and glFinish has
        // looked at the outcome.
        cmar_event_release(first);
        cmar_event_release(second);
    }
}

// The completion count is the whole link between the two threads: tracking raises it to 1, the
// finisher waits for it to fall, and setting the event's status on this thread brings it down.
TEST_F(GlesFramebuffer, FinishWaitsForEveryTrackedEvent)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    cmar_event* event = cmar_event_create(device);
    ASSERT_NE(nullptr, event);
    ASSERT_EQ(0, gles_event_track(c, event));
    // The event completes on another thread only after glFinish began to
    // wait: glFinish returns after it, with the count back at 0.
    std::atomic<int> finished{0};
    std::thread finisher([&] {
        gles_finish(c, 1);
        finished.store(1);
    });
    // This holds whether the finisher has already reached its wait or has not yet started: with
    // the event still open, glFinish cannot return and the flag cannot be set.
    EXPECT_EQ(0, finished.load());
    cmar_event_set_status(event, 0);
    // The join comes before the context is looked at again, so the error state is read after the
    // other thread has stopped using it.
    finisher.join();
    EXPECT_EQ(1, finished.load());
    EXPECT_EQ(0, __atomic_load_n(&c->framebuffers.completion_count, __ATOMIC_ACQUIRE));
    EXPECT_NO_GL_ERROR(c);
    cmar_event_release(event);
}

// The three attach calls all fail with the same error, and the frame manager's invalid mask is
// what tells them apart. The surface has both depth and stencil, so each discard has a buffer to
// act on.
TEST_F(GlesFramebuffer, MultisampledTextureAttachOfDepthDiscardsItEvenWhenItFails)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    Surface(c, {8, 8, 8, 8, 24, 8});
    cframe_manager* frame = c->framebuffers.draw_framebuffer->frame_manager;
    const uint64_t depth_stencil = CFRAME_DEPTH_BIT | CFRAME_STENCIL_BITS;
    gles_framebuffer_texture_2d_multisample_ext(c, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0, 4);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
    EXPECT_EQ(0u, frame->invalid_mask & depth_stencil) << "a colour point discards nothing";
    // The window-system framebuffer takes no attachments: the command
    // fails after the discard.
    gles_framebuffer_texture_2d_multisample_ext(c, GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, 0, 0, 4);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
    // Just the depth bit is set: a depth attach leaves the stencil contents valid even though the
    // surface holds the two together.
    EXPECT_EQ(CFRAME_DEPTH_BIT, frame->invalid_mask & depth_stencil);
    gles_framebuffer_texture_2d_multisample_ext(c, GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0, 4);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
    // The mask accumulates. The stencil discard joins the depth bit left by the call before, so
    // both are expected.
    EXPECT_EQ(depth_stencil, frame->invalid_mask & depth_stencil);
}

// The surface is 64 x 32 with depth and no stencil. A region is acted on only when it covers all
// of that, and the list may name points the framebuffer does not have.
TEST_F(GlesFramebuffer, InvalidationOfTheWindowSystemFramebuffer)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    Surface(c, {8, 8, 8, 8, 24, 0});
    cframe_manager* frame = c->framebuffers.draw_framebuffer->frame_manager;
    const GLenum depth_and_stencil[2] = {GL_DEPTH, GL_STENCIL};

    // Part of the framebuffer: nothing.  The stencil point is empty: left out.
    gles_invalidate_sub_framebuffer(c, GL_FRAMEBUFFER, 2, depth_and_stencil, 0, 0, 63, 32);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(0u, frame->invalid_mask & (CFRAME_DEPTH_BIT | CFRAME_STENCIL_BITS));
    // Starting at -1 with width 65 reaches x = 64, so all 64 columns are covered. The region may
    // stick out of the framebuffer and still count as the whole of it.
    gles_invalidate_sub_framebuffer(c, GL_FRAMEBUFFER, 2, depth_and_stencil, -1, 0, 65, 32);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(CFRAME_DEPTH_BIT, frame->invalid_mask & (CFRAME_DEPTH_BIT | CFRAME_STENCIL_BITS));

    const struct {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers, and the context
        // has to come in as the argument.
        void (*call)(gles_context*);
        uint32_t kind;
        gles_message_id message;
    } errors[] = {
        {"discard through the draw target",
         [](gles_context* x) {
             const GLenum colour = GL_COLOR_EXT;
             gles_discard_framebuffer(x, GL_DRAW_FRAMEBUFFER, 1, &colour);
         },
         GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED},
        {"negative count", [](gles_context* x) { gles_invalidate_framebuffer(x, GL_FRAMEBUFFER, -1, nullptr); },
         GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_NUM_ATTACHMENTS_NEGATIVE},
        {"null list", [](gles_context* x) { gles_invalidate_framebuffer(x, GL_FRAMEBUFFER, 1, nullptr); },
         GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL},
        {"negative height",
         [](gles_context* x) {
             // GL_COLOR is a valid name here and the width of 1 is valid too, which leaves the
             // negative height as the one reason to refuse.
             const GLenum colour = GL_COLOR;
             gles_invalidate_sub_framebuffer(x, GL_FRAMEBUFFER, 1, &colour, 0, 0, 1, -1);
         },
         GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE},
        {"an application attachment name on the window-system framebuffer",
         [](gles_context* x) {
             const GLenum colour = GL_COLOR_ATTACHMENT8;
             gles_invalidate_framebuffer(x, GL_FRAMEBUFFER, 1, &colour);
         },
         GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_ATTACHMENT},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.what);
        e.call(c);
        EXPECT_GL_ERROR(c, e.kind, e.message);
    }
}

// Rectangles come in as x, y, width and height on a 100 x 200 surface, are clipped and turned into
// surface coordinates, and are kept as one bounding box with inclusive maxima. When nothing is
// left, or when one rectangle covers everything, no damage is stored and the whole surface counts.
TEST_F(GlesFramebuffer, DamageRegionIsClippedOrientedAndCollapsedToWhole)
{
    using Corners = std::array<uint32_t, 4>;
    const struct {
        const char* what;
        uint32_t orientation;
        uint32_t flip;
        // With a flip y runs from 200 - (20 + 40) = 140 to 199 - 20 = 179. At 90 degrees x comes
        // from the old y, 100 - 60 = 40 to 79, and y from the old x, 10 to 39. At 270 degrees x is
        // the old y, 20 to 59, and y runs from 200 - 40 = 160 to 189.
        std::vector<GLint> rects;
        bool stored;
        Corners bounds;  // inclusive
    } cases[] = {
        {"moved in from negative corners", 0, 0, {-10, -10, 20, 20}, true, {0, 0, 9, 9}},
        {"cut at the right and bottom", 0, 0, {90, 190, 20, 20}, true, {90, 190, 99, 199}},
        {"a later rectangle covering everything", 0, 0, {10, 10, 5, 5, 0, 0, 100, 200}, false, {}},
        {"everything outside", 0, 0, {100, 0, 5, 5, 0, 200, 5, 5, 0, 0, 0, 5}, false, {}},
        {"flipped", 0, 1, {10, 20, 30, 40}, true, {10, 140, 39, 179}},
        {"rotated by 90 degrees", 1, 0, {10, 20, 30, 40}, true, {40, 10, 79, 39}},
        {"rotated by 180 degrees", 2, 0, {10, 20, 30, 40}, true, {60, 140, 89, 179}},
        {"rotated by 270 degrees", 3, 0, {10, 20, 30, 40}, true, {20, 160, 59, 189}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        gles_context* c = Create(3);
        ASSERT_NE(nullptr, c);
        Surface(c, {8, 8, 8, 8, 0, 0}, 0, 100, 200);
        gles_default_framebuffer_set_orientation(c, 0, k.orientation);
        gles_default_framebuffer_set_flag(c, 0, k.flip);
        cframe_manager* frame = c->framebuffers.draw_framebuffer->frame_manager;
        // A small region is stored first. The rows that expect no damage thereby show that the
        // next call drops an earlier region, not merely that it stores none.
        const GLint stale[4] = {1, 1, 2, 2};
        gles_set_framebuffer_damage_region(c, stale, 1);
        ASSERT_EQ(1, cframe_manager_has_damage(frame));
        // Each rectangle takes four integers, so 12 values make a count of 3.
        gles_set_framebuffer_damage_region(c, k.rects.data(), static_cast<GLsizei>(k.rects.size() / 4));
        EXPECT_NO_GL_ERROR(c);
        EXPECT_EQ(k.stored ? 1 : 0, cframe_manager_has_damage(frame));
        // Bounds are read only when damage is stored; for the other rows there is nothing to
        // compare.
        if (k.stored) {
            const cframe_rect b = cframe_manager_get_damage_bounds(frame);
            EXPECT_EQ(k.bounds, (Corners{b.x0, b.y0, b.x1, b.y1}));
        }
    }
}

}  // namespace

namespace {

// Reached by CountSwap through the pointer registered with the context, and set back to 0 by the
// test before it counts.
int g_swaps = 0;

// The argument is the pointer given to gles_context_set_swap_callback, here the address of the
// counter, so the function needs no knowledge of the context.
void CountSwap(void* data)
{
    ++*static_cast<int*>(data);
}

// A window in single-buffer mode presents through EGL's swap callback:
// glFlush and glFinish call it in place of flushing the window-system
// frame, other flushes of it do not, and a window without rendering since
// its last flush is not flushed at all.
TEST_F(GlesFramebuffer, SingleBufferWindowsPresentThroughTheSwapCallback)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // The window state is attached before the surface and the callback, and is detached again as
    // the last step of the test.
    ASSERT_EQ(0, egl_gl_window_state_attach(c));
    Surface(c, {8, 8, 8, 8, 0, 0});
    gles_context_set_swap_callback(c, CountSwap, &g_swaps);
    g_swaps = 0;
    gles_framebuffer_state& block = c->framebuffers;

    // The frame holds no rendering yet, so even with a callback registered this flush must not
    // present.
    gles_flush(c, 1);
    EXPECT_EQ(0, g_swaps) << "nothing rendered";
    gles_clear(c, GL_COLOR_BUFFER_BIT);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(1, block.default_frame_has_rendering);
    // The second argument 0 marks a flush that does not finish the frame. The rendering flag must
    // outlive it, since the glFlush below still finds something to present.
    EXPECT_EQ(0, gles_framebuffer_flush(block.draw_framebuffer, 0));
    EXPECT_EQ(0, g_swaps) << "a flush that does not finish a frame";
    gles_flush(c, 1);
    EXPECT_EQ(1, g_swaps);
    // Presenting clears the flag, so another flush without a new draw or clear would not call the
    // callback again.
    EXPECT_EQ(0, block.default_frame_has_rendering);
    gles_clear(c, GL_COLOR_BUFFER_BIT);
    gles_finish(c, 1);
    EXPECT_EQ(2, g_swaps);
    EXPECT_NO_GL_ERROR(c);

    // Back to double buffering: the frame itself is flushed.
    gles_context_take_swap_callback(c);
    gles_clear(c, GL_COLOR_BUFFER_BIT);
    // Read after the clear and just before glFinish, so the difference of one belongs to that
    // single flush.
    const uint32_t serial = block.flush_serial;
    gles_finish(c, 1);
    EXPECT_EQ(2, g_swaps);
    EXPECT_EQ(serial + 1, block.flush_serial);
    EXPECT_NO_GL_ERROR(c);
    egl_gl_window_state_detach(c);
}

}  // namespace

namespace {

// The region is checked before the texture, a name without a texture is
// no shading-rate image, and an unbind leaves no image behind.
TEST_F(GlesFramebuffer, ShadingRateImageRegionAndUnbind)
{
    // The texture name 5 is never created, which lets the rows show the order of the checks: 16 x
    // 8 and 64 x 64 fail on the region, and 16 x 16 passes it and fails on the texture.
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    Surface(c, {8, 8, 8, 8, 0, 0});
    const struct {
        int32_t width;
        int32_t height;
        uint32_t kind;
        gles_message_id message;
    } cases[] = {
        {16, 8, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED},
        {64, 64, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED},
        {16, 16, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_TEXTARGET},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.width << " x " << k.height);
        gles_set_shading_rate_image(c, 5, k.width, k.height);
        EXPECT_GL_ERROR(c, k.kind, k.message);
    }
    // Name 0 unbinds. The region 3 x 7 would be no more acceptable than 16 x 8, but it is not
    // looked at, and the stored region becomes 0.
    gles_set_shading_rate_image(c, 0, 3, 7);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(nullptr, c->framebuffers.draw_framebuffer->shading_rate_image);
    EXPECT_EQ(0u, c->framebuffers.draw_framebuffer->shading_rate_region);
}

}  // namespace

namespace {

// An image's list of attaching framebuffers: storage changes mark them
// dirty and pass the resolve flag to exactly the listed attachments.
TEST_F(GlesFramebuffer, ImageReferenceListReachesTheAttachingFramebuffers)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // Binding creates the objects; without these two lines the name table would have nothing to
    // return for 1 and 2.
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, 1);
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, 2);
    auto* first = static_cast<gles_framebuffer*>(gles_name_table_object(&c->framebuffers.framebuffer_names, 1));
    auto* second = static_cast<gles_framebuffer*>(gles_name_table_object(&c->framebuffers.framebuffer_names, 2));
    ASSERT_TRUE(first && second);
    gles_image image;
    ASSERT_EQ(0, gles_image_init(c, &image));
    EXPECT_EQ(0, gles_image_rebind_framebuffers(&image.framebuffers, 0)) << "nothing attached";
    // An entry of the list is a pair of framebuffer and attachment point. One colour and one depth
    // point are used to show that the list is not tied to colour.
    ASSERT_EQ(0, gles_image_add_framebuffer_ref(&c->framebuffers, &image.framebuffers, first, &first->color[1]));
    ASSERT_EQ(0, gles_image_add_framebuffer_ref(&c->framebuffers, &image.framebuffers, second, &second->depth));
    // Both flags are cleared by hand after the references are added, so a 1 below can only come
    // from marking through the list.
    first->dirty = second->dirty = 0;
    gles_image_mark_framebuffers_dirty(&image.framebuffers);
    EXPECT_EQ(1, first->dirty);
    EXPECT_EQ(1, second->dirty);
    gles_image_set_framebuffers_resolve(&image.framebuffers, 1);
    EXPECT_EQ(1, first->color[1].implicit_resolve);
    // Same framebuffer, different point: colour 0 is not in the list and must not pick up the flag
    // meant for colour 1.
    EXPECT_EQ(0, first->color[0].implicit_resolve);
    EXPECT_EQ(1, second->depth.implicit_resolve);

    // Removal has to match the framebuffer and the point. Colour 0 of the first framebuffer was
    // never added, so the entry for colour 1 stays.
    gles_image_remove_framebuffer_ref(&image.framebuffers, first, &first->color[0]);  // not listed
    EXPECT_EQ(1, gles_framebuffer_list_contains(&image.framebuffers, first));
    gles_image_remove_framebuffer_ref(&image.framebuffers, first, &first->color[1]);
    EXPECT_EQ(0, gles_framebuffer_list_contains(&image.framebuffers, first));
    EXPECT_EQ(1, gles_framebuffer_list_contains(&image.framebuffers, second));
    gles_image_remove_framebuffer_ref(&image.framebuffers, second, &second->depth);
    // Both references are gone before the image is destroyed, so no list entry points at it or at
    // the framebuffers any more.
    EXPECT_EQ(nullptr, image.framebuffers.first);
    gles_image_destroy(&image);
}

}  // namespace

namespace {

// The read-format answers and the bit counts follow the attachment points
// the queries look at, whatever else is attached.
TEST_F(GlesFramebuffer, ReadFormatAndBitsLookAtTheirOwnPoints)
{
    // The test edits the framebuffer's fields directly to reach combinations the surface does not
    // give: a read buffer of none, a read buffer with nothing attached, and formats at unusual
    // points.
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    Surface(c, {8, 8, 8, 8, 24, 8});
    gles_framebuffer* fb = c->framebuffers.draw_framebuffer;
    ASSERT_EQ(fb, c->framebuffers.default_draw_framebuffer);
    gles_framebuffer* read = c->framebuffers.read_framebuffer;
    GLint value = -1;

    // No read buffer at all is an error for the format query, in contrast to the next case, where
    // a buffer is named but its point is empty and the answer is RGBA with unsigned bytes.
    read->read_buffer = 0;  // glReadBuffer(GL_NONE)
    gles_get_integerv(c, GL_IMPLEMENTATION_COLOR_READ_FORMAT, &value);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
    read->read_buffer = GLES_ATTACHMENT_COLOUR(3);  // names an empty point
    value = -1;
    gles_get_integerv(c, GL_IMPLEMENTATION_COLOR_READ_FORMAT, &value);
    EXPECT_EQ(GL_RGBA, value);
    gles_get_integerv(c, GL_IMPLEMENTATION_COLOR_READ_TYPE, &value);
    EXPECT_EQ(GL_UNSIGNED_BYTE, value);
    EXPECT_NO_GL_ERROR(c);

    // Depth rows at the stencil point have no stencil bits.
    fb->stencil.format = gles_format_reference(gles_format_row_for_sized(GL_DEPTH_COMPONENT24));
    gles_get_integerv(c, GL_STENCIL_BITS, &value);
    EXPECT_EQ(0, value);
    // Only colour 0 counts for the colour bits.
    fb->attached_mask &= ~GLES_ATTACHMENT_COLOUR(0);
    fb->attached_mask |= GLES_ATTACHMENT_COLOUR(3);
    fb->color[3].format = fb->color[0].format;
    gles_get_integerv(c, GL_RED_BITS, &value);
    EXPECT_EQ(0, value);
    EXPECT_NO_GL_ERROR(c);
}

}  // namespace

namespace {

// After a present every framebuffer of the context starts its next frame
// state afresh, the window-system one and the application ones alike.
TEST_F(GlesFramebuffer, APresentResetsTheFrameStateOfEveryFramebuffer)
{
    // Three frame managers are collected, the window's and those of two application framebuffers,
    // and the present must reach all of them, not just the one that is bound.
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    Surface(c, {8, 8, 8, 8, 24, 8});
    GLuint names[2] = {};
    gles_gen_framebuffers(c, 2, names);
    std::vector<cframe_manager*> managers = {c->framebuffers.default_draw_framebuffer->frame_manager};
    for (GLuint name : names) {
        // The bind creates the framebuffer and makes it current, which is how its frame manager
        // can be picked up from the draw binding.
        gles_bind_framebuffer(c, GL_FRAMEBUFFER, name);
        managers.push_back(c->framebuffers.draw_framebuffer->frame_manager);
    }
    // With the window-system framebuffer bound again, the two application ones can only be reached
    // through the context's own record of its framebuffers.
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, 0);
    EXPECT_NO_GL_ERROR(c);
    for (cframe_manager* manager : managers) {
        ASSERT_NE(nullptr, manager);
        // Cleared by hand, so that a request of 1 afterwards must come from the present and not
        // from the manager's creation.
        manager->cz_state.cz_reset_request = 0;
    }
    gles_context_mark_default_frame(c);
    for (size_t i = 0; i < managers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(1, managers[i]->cz_state.cz_reset_request);
    }
}

// eglWaitNative gives the colour targets of the window-system and bound
// framebuffers a new access, once for a frame manager they share.
TEST_F(GlesFramebuffer, WaitNativeTouchesEachColourTargetOnce)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    Surface(c, {8, 8, 8, 8, 24, 8});
    cframe_manager* window = c->framebuffers.default_draw_framebuffer->frame_manager;
    // The draw and read sides of the window share one manager. This is the precondition for the
    // check below: both default framebuffers and both current bindings lead to the same colour
    // target, which must be touched once, not four times.
    ASSERT_EQ(window, c->framebuffers.default_read_framebuffer->frame_manager);
    const cobj_size size = {64, 32, 1};
    const cobj_format format = static_cast<cobj_format>(37) << COBJ_FORMAT_ID_SHIFT;
    cobj_surface* surface = cobj_surface_create(device, 0x200F, &size, format, 0);
    ASSERT_NE(nullptr, surface);
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    ASSERT_NE(nullptr, instance);
    // The target carries its own retain and release functions, working on the instance pointer,
    // because the frame manager handles it as an untyped object.
    const cframe_render_target target = {
        instance, [](void* i) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(i)); },
        [](void* i) { cobj_surface_instance_release(static_cast<cobj_surface_instance*>(i)); }, nullptr, 64, 32,
        format, 1, surface};
    ASSERT_EQ(0, cframe_set_render_target(window, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1, 0));
    // Both numbers are taken after the target is bound, so the references and accesses of the
    // setup do not count as changes made by the wait.
    const int32_t references = __atomic_load_n(&instance->refcount, __ATOMIC_ACQUIRE);
    const uint32_t accesses = instance->access_count;

    gles_context_wait_native(c);
    EXPECT_EQ(accesses + 1, instance->access_count) << "four framebuffers, one frame manager";
    EXPECT_EQ(references, __atomic_load_n(&instance->refcount, __ATOMIC_ACQUIRE))
        << "the reference taken is given back";
    // An application framebuffer bound for drawing has no colour target:
    // only the window's is touched again.
    GLuint name = 0;
    gles_gen_framebuffers(c, 1, &name);
    // Only the draw binding moves. The read binding and the two default framebuffers still lead to
    // the window's manager, so the instance is touched a second time, once.
    gles_bind_framebuffer(c, GL_DRAW_FRAMEBUFFER, name);
    gles_context_wait_native(c);
    EXPECT_EQ(accesses + 2, instance->access_count);
    EXPECT_NO_GL_ERROR(c);
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, 0);
    // Empty descriptions are handed to the window framebuffers before the test gives up its own
    // references to the instance and the surface.
    const gles_framebuffer_surface_desc none{};
    gles_default_framebuffers_attach_surfaces(c, &none, &none, 0);
    cobj_surface_instance_release(instance);
    cobj_surface_release(surface);
}

}  // namespace

namespace {

// Selecting the draw framebuffer points the draw state at its frame and
// hands it the render targets: colour 0 with the surface's format, the
// drawn colour points and the samples (in an OpenGL ES 1.1 context only
// while GL_MULTISAMPLE is enabled).
TEST_F(GlesFramebuffer, SelectionHandsTheDrawStateTheFrameAndItsRenderTargets)
{
    // The last column is the sample count the draw state must receive. It equals the surface's
    // samples except in the ES 1.1 row with GL_MULTISAMPLE off, where a four-sample surface is
    // drawn with 0.
    const struct {
        const char* what;
        uint32_t major;
        int32_t samples;
        bool multisample_off;
        uint32_t target_samples;
    } cases[] = {
        {"ES 3 single-sampled", 3, 0, false, 0},
        {"ES 3 four samples", 3, 4, false, 4},
        {"ES 1.1 four samples", 1, 4, false, 4},
        {"ES 1.1 four samples, GL_MULTISAMPLE off", 1, 4, true, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        gles_context* c = Create(k.major);
        ASSERT_NE(nullptr, c);
        Surface(c, {8, 8, 8, 8, 24, 8}, k.samples);
        if (k.multisample_off) {
            gles1_disable(c, GL_MULTISAMPLE);
        }
        gles_draw_state& draw = c->draw_state;
        // Both caches are given stale contents, 0 and 7, so that the values checked after the
        // selection must have been written by it.
        draw.viewport_cache = 0;
        draw.draw_cache[3] = 7;
        ASSERT_EQ(1, gles_draw_framebuffer_prepare(c));
        EXPECT_NO_GL_ERROR(c);
        cframe_manager* manager = c->framebuffers.draw_framebuffer->frame_manager;
        EXPECT_EQ(static_cast<void*>(cframe_manager_current_frame(manager)), draw.frame_state);
        EXPECT_EQ(1, draw.frame_changed);
        EXPECT_EQ(0x3ff03ff03ff03ffull, draw.viewport_cache);
        EXPECT_EQ(0, draw.draw_cache[3]);
        // A reference, not a copy: the later selections in this loop change the same object, and
        // the last check reads the new sample count through it.
        const cstate_draw_state& targets = gles_draw_path_get(c)->state;
        EXPECT_EQ(1u, targets.target_count) << "only colour 0 has a format";
        ASSERT_NE(nullptr, targets.targets[0].format);
        EXPECT_EQ(cobj_format_id(gles_format_to_pixel_format(&kRgba8)), cobj_format_id(*targets.targets[0].format));
        EXPECT_EQ(static_cast<int32_t>(k.target_samples), targets.targets[0].samples);
        EXPECT_EQ(1u, draw.attached_colour_mask);
        EXPECT_EQ(1u, targets.layer_count);
        // Nothing changed since: a second selection leaves the target as
        // the draw path left it.
        draw.frame_changed = 0;
        ASSERT_EQ(1, gles_draw_framebuffer_prepare(c));
        EXPECT_EQ(0, draw.frame_changed);
        // The framebuffer itself is unchanged here, so an enable bit alone must be enough to
        // refresh the target. The row that started with multisampling off goes from 0 to 4
        // samples, the other ES 1.1 row with samples from 4 to 0.
        if (k.major == 1 && k.samples > 1) {
            // GL_MULTISAMPLE switched between draws: the next selection
            // gives the target the samples it now draws with.
            if (k.multisample_off) {
                gles1_enable(c, GL_MULTISAMPLE);
            } else {
                gles1_disable(c, GL_MULTISAMPLE);
            }
            ASSERT_EQ(1, gles_draw_framebuffer_prepare(c));
            EXPECT_EQ(k.multisample_off ? k.samples : 0, targets.targets[0].samples);
        }
    }
}

}  // namespace

namespace {

// A draw is refused, in the order of the checks, for blending into a
// colour point whose format cannot blend, an advanced equation with more
// than one draw buffer, a partial colour mask on a YUV colour buffer and a
// program whose YUV output does not match it; a draw allowed marks what it
// writes.  OpenGL ES 1.1 contexts make none of these checks.
TEST_F(GlesFramebuffer, DrawChecksOfTheDrawFramebuffer)
{
    constexpr uint32_t kYuvFormatId = 200;
    // Two numberings meet in these rows. Blend enables count draw buffers from bit 0, while the
    // no-blend and draw buffer masks put colour 0 at 0x4. Blending on colour 1 is therefore enable
    // 2 with mask bit 0x8, and drawing to both is 0xC.
    const struct {
        const char* what;
        uint32_t major;
        uint32_t blend_enable;  // bit i: draw buffer i
        uint32_t equation0;
        uint32_t no_blend_mask;
        uint32_t draw_buffer_mask;
        uint8_t colour_mask0;
        bool yuv_colour;
        // In these rows 1 is a program with YUV output and 0 one without. -1 is not refused for
        // its layout in any row that uses it.
        int32_t program_yuv;
        gles_message_id message;  // GLES_MESSAGE_NO_ERROR: allowed
    } cases[] = {
        {"plain draw", 3, 0, 0, 0, 0x4, 0xF, false, -1, GLES_MESSAGE_NO_ERROR},
        {"blend into colour 0 that cannot blend", 3, 1, 0, 0x4, 0x4, 0xF, false, -1,
         GLES_MESSAGE_FORMAT_NOT_BLENDABLE},
        {"colour 0 cannot blend but blending is off", 3, 0, 0, 0x4, 0x4, 0xF, false, -1, GLES_MESSAGE_NO_ERROR},
        {"advanced equation with two draw buffers", 3, 1, 5, 0, 0xC, 0xF, false, -1,
         GLES_MESSAGE_FORMAT_NOT_BLENDABLE},
        {"advanced equation with one draw buffer", 3, 1, 5, 0, 0x4, 0xF, false, -1, GLES_MESSAGE_NO_ERROR},
        {"blend into colour 1 that cannot blend", 3, 2, 0, 0x8, 0xC, 0xF, false, -1,
         GLES_MESSAGE_FORMAT_NOT_BLENDABLE},
        {"colour 1 cannot blend, not drawn", 3, 2, 0, 0x8, 0x4, 0xF, false, -1, GLES_MESSAGE_NO_ERROR},
        {"partial colour mask on a YUV buffer", 3, 0, 0, 0, 0x4, 0x7, true, -1, GLES_MESSAGE_YUV_COLOR_MASK},
        {"YUV program into an RGB buffer", 3, 0, 0, 0, 0x4, 0xF, false, 1, GLES_MESSAGE_YUV_LAYOUT_MISMATCH},
        {"RGB program into a YUV buffer", 3, 0, 0, 0, 0x4, 0xF, true, 0, GLES_MESSAGE_YUV_LAYOUT_MISMATCH},
        {"YUV program into a YUV buffer", 3, 0, 0, 0, 0x4, 0xF, true, 1, GLES_MESSAGE_NO_ERROR},
        {"ES 1.1 makes no checks", 1, 1, 0, 0x4, 0x4, 0xF, false, -1, GLES_MESSAGE_NO_ERROR},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        gles_context* c = Create(k.major);
        ASSERT_NE(nullptr, c);
        Surface(c, {8, 8, 8, 8, 24, 8});
        gles_framebuffer* fb = c->framebuffers.draw_framebuffer;
        for (uint32_t i = 0; i < 8; ++i) {
            // All eight enables are written, so buffers a row does not mention are switched off
            // explicitly.
            cblend_state_set_enable(&c->blend_states[i], (k.blend_enable >> i) & 1u);
        }
        cblend_state_set_equation_rgb(&c->blend_states[0], k.equation0);
        cblend_state_set_color_mask(&c->blend_states[0], k.colour_mask0);
        fb->no_blend_mask = k.no_blend_mask;
        fb->draw_buffer_mask = k.draw_buffer_mask;
        // The surface gives an RGB colour buffer, so the YUV rows overwrite the format at colour 0
        // in place; nothing is attached again.
        if (k.yuv_colour) {
            fb->color[0].format.row = GLES_FORMAT_CUSTOM;
            fb->color[0].format.format_id = kYuvFormatId;
        }
        // This value and the read count are set to something recognisable: the 0xF turns up in the
        // low digit of what an allowed draw records, and the 3 shows whether the count was reset.
        fb->color_write_mask = 0xF;
        fb->read_count = 3;
        // The record starts with one bit already set in its first word and none in the second,
        // which tells adding apart from overwriting.
        gles_draw_record draw = {{0x100000000000ull, 0}, k.program_yuv};
        const int allowed = gles_draw_check_framebuffer(c, &draw);
        if (k.message == GLES_MESSAGE_NO_ERROR) {
            EXPECT_EQ(1, allowed);
            EXPECT_NO_GL_ERROR(c);
            // The earlier 0x100000000000 combined with the newly written 0x1FF0000000F gives
            // 0x11FF0000000F; the second word, empty before, holds just the new bits.
            EXPECT_EQ(0x11FF0000000Full, draw.framebuffer_write[0]) << "added to what the record held";
            EXPECT_EQ(0x1FF0000000Full, draw.framebuffer_write[1]);
            EXPECT_EQ(0, fb->read_count);
        } else {
            EXPECT_EQ(0, allowed);
            EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, k.message);
            // A refused draw must leave no trace: nothing is added to the record's second word and
            // the framebuffer's read count is still 3.
            EXPECT_EQ(0u, draw.framebuffer_write[1]);
            EXPECT_EQ(3, fb->read_count);
        }
    }
}

}  // namespace

namespace {

// The first dispatch makes the compute frame and every dispatch records
// into it; the draw framebuffer is selected again by the next draw, and a
// framebuffer flush submits the compute work first.
TEST_F(GlesFramebuffer, DispatchesRecordIntoTheComputeFrame)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    Surface(c, {8, 8, 8, 8, 24, 8});
    // The window's frame is selected first, so that the changed flag is 0 and its later rise to 1
    // can be put down to the dispatch.
    ASSERT_EQ(1, gles_draw_framebuffer_prepare(c));
    ASSERT_EQ(0, c->framebuffers.draw_framebuffer_changed);
    // The compute frame is made on demand; a context that never dispatches has none.
    ASSERT_EQ(nullptr, c->compute_frame);

    gles_dispatch_record first = {};
    ASSERT_EQ(1, gles_prepare_compute_frame(c, &first));
    auto* compute = static_cast<cframe_manager*>(c->compute_frame);
    ASSERT_NE(nullptr, compute);
    EXPECT_EQ(compute, first.frame_manager);
    EXPECT_EQ(1, cframe_manager_is_compute(compute));
    EXPECT_EQ(static_cast<void*>(cframe_manager_current_frame(compute)), c->draw_state.frame_state);
    EXPECT_EQ(1, c->framebuffers.compute_pending);
    // The dispatch has pointed the draw state at the compute frame. This flag makes the next draw
    // select its framebuffer again; without it the draw would record into the compute frame.
    EXPECT_EQ(1, c->framebuffers.draw_framebuffer_changed);
    gles_dispatch_record second = {};
    ASSERT_EQ(1, gles_prepare_compute_frame(c, &second));
    EXPECT_EQ(compute, second.frame_manager) << "one compute frame per context";
    // A clear while the compute frame holds nothing registers nothing that
    // glFinish would wait for.
    gles_clear(c, GL_COLOR_BUFFER_BIT);
    EXPECT_NO_GL_ERROR(c);

    // The draw after it points the draw state back at the window's frame.
    ASSERT_EQ(1, gles_draw_framebuffer_prepare(c));
    EXPECT_EQ(static_cast<void*>(cframe_manager_current_frame(c->framebuffers.draw_framebuffer->frame_manager)),
              c->draw_state.frame_state);
    // Flushing the framebuffer submits the compute frame first, so results a dispatch wrote are
    // ahead of the drawing that may use them.
    EXPECT_EQ(0, gles_framebuffer_flush(c->framebuffers.draw_framebuffer, 0));
    EXPECT_EQ(0, c->framebuffers.compute_pending) << "flushed before the framebuffer";
    EXPECT_NO_GL_ERROR(c);
    gles_finish(c, 1);
    EXPECT_NO_GL_ERROR(c);
}

}  // namespace
