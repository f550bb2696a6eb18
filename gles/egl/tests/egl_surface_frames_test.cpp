// Surface frames and the window-system framebuffers of a GL context, on a
// driver context of the emulated device: the frame manager a surface
// request makes, bindings, callbacks, rotation, damage and flushes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/egl/egl_client_api.h"
#include "gles/egl/egl_surface_frames.h"
#include "platform/kmd/kmd_model.h"

namespace surface_frames_test {

// The fixture gives each test a driver context on the emulated device and a GL context with the
// window-system state attached to it. Tests make frames with Frame(), bind them with BindDraw()
// and then check the result in two places: the frame's manager, and the window state reached
// through egl_gl_window_state_of(). Teardown runs in the reverse direction of use: bindings, GL
// context, frames, then the driver context.
class SurfaceFrames : public testing::Test {
protected:
    void SetUp() override
    {
        // Set before the driver context is created, with overwriting on, so a value inherited from
        // the environment does not choose the device.
        setenv("KREL_DEVICE", "emulated", 1);
        driver = cctx_context_create(3, 0);
        ASSERT_NE(nullptr, driver);
        const egl_gl_context_ops* ops = egl_client_api_get()->context;
        ASSERT_NE(nullptr, ops);
        gl = ops->create(driver, nullptr, 2, 0, 0, 0, 0, 0, 0);
        ASSERT_NE(nullptr, gl);
        ASSERT_EQ(0, egl_gl_window_state_attach(gl));
    }
    void TearDown() override
    {
        // googletest runs TearDown even after a fatal failure in SetUp, so either pointer may
        // still be null here.
        if (gl != nullptr) {
            // The window state points at the managers of bound frames, so the bindings go first,
            // while those frames still exist.
            gles_context_unbind_surfaces(gl);
            egl_gl_window_state_detach(gl);
            egl_client_api_get()->context->destroy(gl);
        }
        // Frames outlive the GL context that had them bound, but must go before the driver
        // context, which their destruction takes as an argument.
        for (void* frame : frames) {
            gles_surface_frame_destroy(driver, frame);
        }
        if (driver != nullptr) {
            cctx_context_release(driver);
        }
    }
    // The fixture keeps every frame made here and destroys it in TearDown, so a test must not
    // destroy one itself. The check is an EXPECT because googletest's ASSERT macros cannot be used
    // in a function that returns a value.
    void* Frame(uint32_t samples = 1, uint32_t multisampled = 0, uint32_t kind = 2)
    {
        const gles_surface_frame_desc desc = {samples, multisampled, kind, nullptr};
        void* frame = gles_surface_frame_create(driver, &desc);
        EXPECT_NE(nullptr, frame);
        frames.push_back(frame);
        return frame;
    }
    // The result is borrowed: it belongs to the frame and needs no release by the test.
    static cframe_manager* Manager(void* frame) { return static_cast<gles_surface_frame*>(frame)->manager; }
    // The caller owns one reference and has to release it, also after handing the surface to a
    // frame or context.
    cobj_surface* Colour(uint32_t width, uint32_t height)
    {
        const cobj_size size = {width, height, 1};
        return cobj_surface_create(driver, 0, &size, static_cast<uint64_t>(37) << 12, 25);
    }
    // One descriptor serves as both draw and read, so both framebuffers end up on the same
    // manager.
    void BindDraw(void* frame)
    {
        const gles_surface_desc desc = {frame, nullptr, 0};
        gles_context_bind_surfaces(gl, &desc, &desc);
    }

    cctx_context* driver = nullptr;
    gles_context* gl = nullptr;
    std::vector<void*> frames;
};

TEST_F(SurfaceFrames, RequestsPickTheAreaModeAndKeepTheMultisampleOption)
{
    // Only 2 and 4 samples pick a non-zero mode, 1 and 2 in turn; 1, 8 and 16 samples all expect
    // mode 0. So the mode does not simply grow with the sample count.
    const struct {
        uint32_t samples;
        uint32_t multisampled;
        uint32_t kind;
        uint32_t mode;
    } cases[] = {
        {1, 0, 2, 0}, {2, 1, 1, 1}, {4, 1, 1, 2}, {8, 1, 1, 0}, {16, 1, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples");
        cframe_manager* manager = Manager(Frame(c.samples, c.multisampled, c.kind));
        EXPECT_EQ(c.mode, cframe_manager_get_target_mode(manager));
        EXPECT_EQ(c.multisampled, cframe_manager_get_target_flag(manager));
        EXPECT_EQ(c.multisampled, cframe_get_attachment_option(manager, CFRAME_ATTACHMENT_COLOUR, 0));
        EXPECT_EQ(c.kind, cframe_manager_get_owner_kind(manager));
        // From here on the expected values are the same for every row, whatever the samples and
        // kind.
        EXPECT_EQ(1, manager->surface_option);
        EXPECT_EQ(1, manager->full_dirty_check);
        EXPECT_EQ(1, manager->is_surface);
        EXPECT_EQ(30u, cframe_manager_in_flight_limit(manager));
    }
}

TEST_F(SurfaceFrames, TargetsGiveTheSizeAndBindingAttachesTheManagers)
{
    void* frame = Frame();
    cobj_surface* colour = Colour(64, 32);
    ASSERT_NE(nullptr, colour);
    const gles_frame_target target = {CFRAME_ATTACHMENT_COLOUR, colour, nullptr};
    ASSERT_EQ(0, gles_surface_frame_set_target(frame, &target, 0));
    cobj_surface_release(colour);  // the frame holds its own reference
    uint32_t width = 0;
    uint32_t height = 0;
    // Read after the test dropped its reference, so the size has to come from what the frame
    // itself holds.
    gles_surface_frame_get_size(frame, &width, &height);
    EXPECT_EQ(64u, width);
    EXPECT_EQ(32u, height);
    // The 7 is expected back as 1: the flag is kept as on or off, not as the number passed.
    gles_surface_frame_set_flag(frame, 7);
    EXPECT_EQ(1u, Manager(frame)->surface_flag);

    BindDraw(frame);
    egl_gl_window_state* state = egl_gl_window_state_of(gl);
    EXPECT_EQ(Manager(frame), state->draw.frame_manager) << "the holder is replaced by its frame manager";
    EXPECT_EQ(Manager(frame), state->read.frame_manager);
    EXPECT_EQ(Manager(frame), egl_gl_draw_frame_manager(gl));
}

TEST_F(SurfaceFrames, ASwapCallbackIsTakenOnce)
{
    int data = 0;
    gles_context_set_swap_callback(gl, [](void*) {}, &data);
    // Taking returns the registered data pointer and empties the slot, so the second take gives
    // null.
    EXPECT_EQ(&data, gles_context_take_swap_callback(gl));
    EXPECT_EQ(nullptr, gles_context_take_swap_callback(gl));
    EXPECT_EQ(nullptr, egl_gl_window_state_of(gl)->swap_callback);
}

TEST_F(SurfaceFrames, SurfaceUpdateHookLeavesTheFramebuffersAlone)
{
    void* frame = Frame();
    BindDraw(frame);
    // Gives the frame a rotation code of 1 first, so that a hook resetting the state would show
    // up.
    ASSERT_EQ(0, gles_context_set_surface_rotation(gl, 0, 90, 1));
    egl_gl_window_state before;
    // Copied with memcpy so that padding bytes match too; the later memcmp compares the whole
    // structure.
    memcpy(&before, egl_gl_window_state_of(gl), sizeof(before));
    const cframe_rect bounds = cframe_manager_get_damage_bounds(Manager(frame));
    for (int framebuffer : {0, 1}) {
        gles_surface_frame_noop(gl, framebuffer);
    }
    gles_surface_frame_noop(nullptr, 0);
    EXPECT_EQ(0, memcmp(&before, egl_gl_window_state_of(gl), sizeof(before)));
    const cframe_rect after = cframe_manager_get_damage_bounds(Manager(frame));
    EXPECT_EQ(0, memcmp(&bounds, &after, sizeof(bounds)));
    // The window state only points at the manager, so the comparison above cannot see a change to
    // the manager's own rotation.
    EXPECT_EQ(1u, Manager(frame)->rotation);
}

TEST_F(SurfaceFrames, RotationTakesRightAnglesOnly)
{
    void* frame = Frame();
    BindDraw(frame);
    egl_gl_window_state* state = egl_gl_window_state_of(gl);
    // The rows depend on their order, because a rejected angle must leave the previous code in
    // place: 45 fails with 3 and still reads 2 from the 180 before it, and 360 still reads 3 from
    // 270.
    const struct {
        uint32_t degrees;
        int status;
        uint32_t code;
    } cases[] = {{90, 0, 1}, {180, 0, 2}, {45, 3, 2}, {270, 0, 3}, {360, 3, 3}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.degrees);
        EXPECT_EQ(c.status, gles_context_set_surface_rotation(gl, 0, c.degrees, c.degrees == 90 ? 1 : 0));
        EXPECT_EQ(c.code, state->rotation[0]);
        EXPECT_EQ(c.code, Manager(frame)->rotation);
    }
    EXPECT_EQ(3, gles_context_set_surface_rotation(gl, 2, 90, 0)) << "only the draw and read framebuffers";
}

TEST_F(SurfaceFrames, DamageWithoutColourTargetIsStoredAndReturnsThree)
{
    void* frame = Frame();
    BindDraw(frame);
    // Two rectangles as x0, y0, x1, y1: (10, 20)-(30, 40) and (5, 25)-(15, 50). Their union takes
    // the smallest starts and largest ends, giving (5, 20)-(30, 50).
    const int32_t corners[] = {10, 20, 30, 40, 5, 25, 15, 50};
    // The status 3 does not mean the call had no effect: the checks below find the damage stored.
    EXPECT_EQ(3, gles_context_set_damage_region(gl, corners, 2));
    cframe_manager* manager = Manager(frame);
    EXPECT_EQ(1, cframe_manager_has_damage(manager));
    const cframe_rect bounds = cframe_manager_get_damage_bounds(manager);
    EXPECT_EQ(5u, bounds.x0);
    EXPECT_EQ(20u, bounds.y0);
    EXPECT_EQ(30u, bounds.x1);
    EXPECT_EQ(50u, bounds.y1);

    cobj_surface* colour = Colour(64, 32);
    ASSERT_NE(nullptr, colour);
    ASSERT_EQ(0, gles_context_bind_back_buffer(gl, colour, nullptr));
    // Counted after the bind, so the baseline already includes whatever references the binding
    // holds.
    const int32_t before = colour->instance->refcount;
    EXPECT_EQ(0, gles_context_set_damage_region(gl, corners, 1));
    EXPECT_EQ(before, colour->instance->refcount) << "the target's reference is given back";
    gles_context_clear_damage_region(gl);
    EXPECT_EQ(0, cframe_manager_has_damage(manager));
    cobj_surface_release(colour);
}

TEST_F(SurfaceFrames, DefaultFlushGivesAFenceAndTheFramesEnd)
{
    cmar_event* render = nullptr;
    cmar_event* completion = nullptr;
    EXPECT_EQ(3, gles_context_flush_default(gl, &render, &completion, 1)) << "no draw framebuffer";
    EXPECT_EQ(nullptr, completion);

    void* frame = Frame();
    BindDraw(frame);
    ASSERT_EQ(0, gles_context_flush_default(gl, &render, &completion, 1));
    ASSERT_NE(nullptr, completion);
    EXPECT_EQ(CMAR_EVENT_COMPLETE, cmar_events_wait(1, &completion));
    cmar_event_release(completion);
    // A flush of a frame with no work marked may give no render event, so both outcomes are
    // accepted.
    if (render != nullptr) {
        cmar_event_release(render);
    }

    // A frame with work but nothing written submits at most its end: both
    // events come back.
    cframe_manager* manager = Manager(frame);
    manager->has_work = 1;
    // Starts as a non-null address that is no event, so the wait and release below depend on the
    // flush overwriting it.
    render = reinterpret_cast<cmar_event*>(&render);
    completion = nullptr;
    ASSERT_EQ(0, gles_context_flush_default(gl, &render, &completion, 1));
    ASSERT_NE(nullptr, render);
    ASSERT_NE(nullptr, completion);
    EXPECT_EQ(CMAR_EVENT_COMPLETE, cmar_events_wait(1, &completion));
    EXPECT_EQ(CMAR_EVENT_COMPLETE, cmar_events_wait(1, &render));
    // One non-zero dimension is enough to count as a render area; only then is has_work expected
    // to drop to 0.
    const bool area = cframe_manager_get_width(manager) != 0 || cframe_manager_get_height(manager) != 0;
    EXPECT_EQ(area ? 0u : 1u, manager->has_work) << "a frame without a render area ends nothing";
    cmar_event_release(render);
    cmar_event_release(completion);
}

// Only a default flush that succeeded clears the device's pending work.
TEST_F(SurfaceFrames, ASuccessfulDefaultFlushClearsTheDevicesPendingWork)
{
    cframe_module_state* state = driver->cframe;
    ASSERT_NE(nullptr, state);
    state->pending_work = 5;
    // With no event outputs requested a missing draw framebuffer returns 0, whereas the same call
    // asking for events returns 3. The success status alone therefore does not clear the count.
    EXPECT_EQ(0, gles_context_flush_default(gl, nullptr, nullptr, 1)) << "no draw framebuffer: nothing flushed";
    EXPECT_EQ(5u, state->pending_work);

    void* frame = Frame();
    BindDraw(frame);
    // The hook's own failure has to make the whole flush fail, leaving no render event and the
    // count at 5.
    const gles_flush_hook_request failing = {
        1, [](cmar_queue*, cmar_event_list*, cmar_signal_set*, void*) { return 3; }, nullptr};
    cmar_event* render = nullptr;
    EXPECT_NE(0, gles_context_flush_default_hook(gl, &render, nullptr, &failing));
    EXPECT_EQ(nullptr, render);
    EXPECT_EQ(5u, state->pending_work) << "a failed flush keeps it";

    cmar_event* completion = nullptr;
    // The same frame is still bound after the failed flush, and a plain flush of it now succeeds.
    ASSERT_EQ(0, gles_context_flush_default(gl, nullptr, &completion, 1));
    EXPECT_EQ(0u, state->pending_work);
    EXPECT_EQ(CMAR_EVENT_COMPLETE, cmar_events_wait(1, &completion));
    cmar_event_release(completion);

    // Set again because the flush above left it at zero, which would hide whether the hook form
    // clears it.
    state->pending_work = 2;
    const gles_flush_hook_request passing = {
        1, [](cmar_queue*, cmar_event_list*, cmar_signal_set*, void*) { return 0; }, nullptr};
    ASSERT_EQ(0, gles_context_flush_default_hook(gl, &render, nullptr, &passing));
    EXPECT_EQ(0u, state->pending_work) << "the hook form too";
    if (render != nullptr) {
        EXPECT_EQ(CMAR_EVENT_COMPLETE, cmar_events_wait(1, &render));
        cmar_event_release(render);
    }
}

// The hook form ends every frame through slot 2, running the hook with
// that slot's wait list and signal set first.
TEST_F(SurfaceFrames, TheHookFormRunsTheHookForEveryFramesEnd)
{
    void* frame = Frame();
    BindDraw(frame);
    struct Seen {
        int calls = 0;
        bool lists = true;
    } seen;
    const gles_flush_hook_request request = {
        1,
        [](cmar_queue* queue, cmar_event_list* waits, cmar_signal_set* signals, void* data) {
            auto* s = static_cast<Seen*>(data);
            ++s->calls;
            // Once false this stays false, so one call with a missing argument fails the test even
            // if later calls are complete.
            s->lists = s->lists && queue != nullptr && waits != nullptr && signals != nullptr;
            return 0;
        },
        &seen};
    // The second round flushes the same frame with no new work marked, and the hook must still
    // run, giving two calls in total.
    for (int i = 0; i < 2; ++i) {
        cmar_event* render = nullptr;
        cmar_event* completion = nullptr;
        ASSERT_EQ(0, gles_context_flush_default_hook(gl, &render, &completion, &request));
        ASSERT_NE(nullptr, render);
        EXPECT_EQ(CMAR_EVENT_COMPLETE, cmar_events_wait(1, &render));
        EXPECT_EQ(CMAR_EVENT_COMPLETE, cmar_events_wait(1, &completion));
        cmar_event_release(render);
        cmar_event_release(completion);
    }
    EXPECT_EQ(2, seen.calls);
    EXPECT_TRUE(seen.lists);
    // A request without a hook function is refused with 3 even though a frame is bound, and render
    // stays null.
    const gles_flush_hook_request none = {1, nullptr, nullptr};
    cmar_event* render = nullptr;
    EXPECT_EQ(3, gles_context_flush_default_hook(gl, &render, nullptr, &none));
    EXPECT_EQ(nullptr, render);
}

TEST_F(SurfaceFrames, InvalidationMarksOnlyBoundDepthAndStencil)
{
    void* frame = Frame();
    BindDraw(frame);
    // The helper's surface serves as a depth target here; the attachment named in the target
    // decides its role.
    cobj_surface* depth = Colour(64, 32);
    const gles_frame_target target = {CFRAME_ATTACHMENT_DEPTH, depth, nullptr};
    ASSERT_EQ(0, gles_surface_frame_set_target(frame, &target, 0));
    cobj_surface_release(depth);
    gles_context_invalidate_default(gl, CFRAME_ATTACHMENT_DEPTH);
    // No stencil target is set, so this call must add no bit: the mask is compared for equality
    // with the depth bit alone.
    gles_context_invalidate_default(gl, CFRAME_ATTACHMENT_STENCIL);
    EXPECT_EQ(CFRAME_DEPTH_BIT, Manager(frame)->invalid_mask);
    gles_context_mark_default_frame(gl);
    EXPECT_EQ(1, Manager(frame)->cz_state.cz_reset_request);
}

}  // namespace surface_frames_test
