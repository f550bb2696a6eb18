// The damage box, the resize check before a binding, and the written
// flags and loaded masks of the attachments.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/tests/frame_builder.h"

namespace {

using cframe_test::FrameBuilder;

// The tests lean on has_work: 0 is a frame without work, 1 is work recorded but not sent, and 2 is
// a frame that was flushed without being ended. A case that reaches 2 has to run DrainLastFlush
// before it destroys the manager.
class AttachmentArea : public FrameBuilder {
protected:
    static constexpr uint32_t kColourId = 37;
    static constexpr uint32_t kDepthId = 129;

    // Describes a target without an instance, retain and release callbacks or a tracker; those
    // stay zero. That is enough for cframe_check_target_resize, while tests that bind through
    // cframe_set_render_target fill in the rest themselves. With a null surface the format falls
    // back to kColourId.
    cframe_render_target Target(cobj_surface* surface, uint32_t width, uint32_t height)
    {
        cframe_render_target target{};
        target.width = width;
        target.height = height;
        target.format = surface != nullptr ? cobj_surface_get_format(surface) : Format(kColourId);
        target.surface = surface;
        return target;
    }
    // Completes the test's jobs as they arrive until the manager's last
    // flush has run, so the manager can be destroyed.
    void DrainLastFlush(cframe_manager* manager)
    {
        // The event is released at the end of this method, so an early return is allowed only
        // where there is no event to give back.
        cmar_event* event = cframe_manager_get_last_event(manager);
        if (event == nullptr) {
            return;
        }
        // The deadline bounds the loop: if the event never finishes, the test goes on to the
        // expectation below and fails there instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + cframe_test::kBound;
        // Counting resumes where the previous call stopped. A test that loops over several
        // managers calls this method once per case, and jobs completed for an earlier case must
        // not be completed again.
        size_t completed = completed_;
        while (cmar_event_status(event) > 0 && std::chrono::steady_clock::now() < deadline) {
            // HeldCount is read again on each pass because further jobs can turn up while the
            // event is still pending. A status above 0 is what keeps the outer loop waiting.
            for (; completed < tests.HeldCount(); ++completed) {
                tests.Complete(tests.Held(completed), 0);
            }
            std::this_thread::yield();
        }
        completed_ = completed;
        EXPECT_EQ(CMAR_EVENT_COMPLETE, WaitBounded(event));
        cmar_event_release(event);
    }
    size_t completed_ = 0;
    // Colour 0 of 64 x 64 and depth of 128 x 128, with a drawn colour
    // target when `drawn`.
    cframe_manager* TwoTargets(bool drawn)
    {
        // The render area is the smaller of the two sizes, 64 x 64 here. Depth is deliberately
        // larger than that, so a test can shrink it to 96 x 96 without changing the area, or to a
        // width of 32 and change it.
        cframe_manager* manager = Make(0);
        if (manager == nullptr) {
            return nullptr;
        }
        BindColour(manager, 64, 64, kColourId);
        Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, Surface(Format(kDepthId), 128, 128), 128, 128);
        if (drawn) {
            Draw draw(CFRAME_COLOUR_BITS(0));
            // A fatal gtest assertion returns without a value and so cannot stand in a function
            // that returns a pointer. A failed draw is recorded here, and the callers still get
            // the manager.
            EXPECT_EQ(0, cframe_add_draw(manager, &draw.record));
        }
        return manager;
    }
};

TEST_F(AttachmentArea, TheDamageBoxBecomesTheRenderAreaWhenEmptyOrPastIt)
{
    cframe_manager* manager = Make(0);
    ASSERT_NE(nullptr, manager);
    // Corners are inclusive, so a 64 x 32 area ends at 63, 31. A box is replaced when x0 > x1 (10
    // > 5 in "empty") or when it passes the area (y1 = 32 against 31). Sides are capped at 0xFFFF,
    // which is what 70000 x 100000 gives. A size of 0 x 0 acts as that largest box, so 3..4 stays,
    // while the inverted 4..3 is replaced.
    const struct {
        const char* what;
        uint32_t width, height;
        cframe_rect box;
        cframe_rect expected;
    } cases[] = {
        {"everything", 64, 32, {0, 0, 0xFFFF, 0xFFFF}, {0, 0, 63, 31}},
        {"inside stays", 64, 32, {5, 6, 10, 12}, {5, 6, 10, 12}},
        {"the whole area stays", 64, 32, {0, 0, 63, 31}, {0, 0, 63, 31}},
        {"empty", 64, 32, {10, 0, 5, 4}, {0, 0, 63, 31}},
        {"past the bottom", 64, 32, {2, 2, 20, 32}, {0, 0, 63, 31}},
        {"none words", 64, 32, {CFRAME_RECT_NONE, CFRAME_RECT_NONE, CFRAME_RECT_NONE, CFRAME_RECT_NONE},
         {0, 0, 63, 31}},
        {"capped", 70000, 100000, {0, 0, 0xFFFFFFFEu, 0xFFFFFFFEu}, {0, 0, 0xFFFF, 0xFFFF}},
        {"no area: the capped box holds every other", 0, 0, {3, 3, 4, 4}, {3, 3, 4, 4}},
        {"no area, empty box", 0, 0, {4, 3, 3, 4}, {0, 0, 0xFFFF, 0xFFFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The size is written straight into the attachment set, with nothing bound, so sizes such
        // as 70000 need no surface. The reset reads both the size and the box, so all three fields
        // must be set before it runs.
        manager->attachments.width = c.width;
        manager->attachments.height = c.height;
        manager->damage_bounds = c.box;
        cframe_reset_damage_box(manager);
        const cframe_rect box = cframe_manager_get_damage_bounds(manager);
        EXPECT_EQ(c.expected.x0, box.x0);
        EXPECT_EQ(c.expected.y0, box.y0);
        EXPECT_EQ(c.expected.x1, box.x1);
        EXPECT_EQ(c.expected.y1, box.y1);
    }
}

// A target that would shrink the area of several bound attachments sends
// the pending work out at the old area first; one that leaves the area as
// it is, or binds the only attachment, does not.
TEST_F(AttachmentArea, AShrinkingTargetFlushesTheWorkPendingAtTheOldArea)
{
    // The old area is 64 x 64, and one smaller side is enough to flush: a 32 x 128 depth narrows
    // the width to 32 although its height still fits. A 96 x 96 depth leaves min(64, 96) = 64, so
    // nothing has to go out.
    const struct {
        const char* what;
        uint32_t kind;
        uint32_t width, height;
        bool flushed;
    } cases[] = {
        {"smaller colour", CFRAME_ATTACHMENT_COLOUR, 32, 32, true},
        {"narrower depth", CFRAME_ATTACHMENT_DEPTH, 32, 128, true},
        {"same colour size", CFRAME_ATTACHMENT_COLOUR, 64, 64, false},
        {"larger colour", CFRAME_ATTACHMENT_COLOUR, 128, 128, false},
        {"depth still above the area", CFRAME_ATTACHMENT_DEPTH, 96, 96, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a manager of its own, because a flush changes has_work and the dirty bits
        // that the next case starts from.
        cframe_manager* manager = TwoTargets(true);
        ASSERT_NE(nullptr, manager);
        ASSERT_EQ(64u, cframe_manager_get_width(manager));
        // Marking both bound attachments dirty makes the flush visible in a second place: the
        // expectations below want these bits gone after a flush and untouched without one.
        manager->attachments.dirty_mask = manager->attachments.bound_mask;
        ASSERT_EQ(1u, manager->has_work);
        const uint32_t id = c.kind == CFRAME_ATTACHMENT_DEPTH ? kDepthId : kColourId;
        const cframe_render_target target = Target(Surface(Format(id), c.width, c.height), c.width, c.height);
        // The check only decides whether to flush. The new target is not bound by it, so the width
        // stays 64 even in the cases that would shrink it.
        EXPECT_EQ(0, cframe_check_target_resize(manager, c.kind, 0, &target));
        // A flush that does not end the frame leaves it flushed (2).
        EXPECT_EQ(c.flushed ? 2u : 1u, manager->has_work);
        EXPECT_EQ(c.flushed ? 0u : manager->attachments.bound_mask,
                  manager->attachments.dirty_mask & manager->attachments.bound_mask);
        EXPECT_EQ(64u, cframe_manager_get_width(manager)) << "the check binds nothing";
        // Without a flush there is no submitted work to wait for, so the drain is limited to the
        // flushed cases and comes before the manager is destroyed.
        if (c.flushed) {
            DrainLastFlush(manager);
        }
        Destroy(manager);
    }
}

// Both blocks offer a 16 x 16 target, which is smaller than the 64 x 64 area. What holds the flush
// back is first that no other attachment is bound, and then that nothing is pending.
TEST_F(AttachmentArea, NoFlushForTheOnlyAttachmentOrAFrameWithoutWork)
{
    {
        SCOPED_TRACE("one attachment");
        cframe_manager* manager = Make(0);
        ASSERT_NE(nullptr, manager);
        BindColour(manager, 64, 64, kColourId);
        Draw draw(CFRAME_COLOUR_BITS(0));
        // Work is pending here, so a has_work of 1 after the check shows that the single
        // attachment alone prevented the flush.
        ASSERT_EQ(0, cframe_add_draw(manager, &draw.record));
        const cframe_render_target target = Target(Surface(Format(kColourId), 16, 16), 16, 16);
        EXPECT_EQ(0, cframe_check_target_resize(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target));
        EXPECT_EQ(1u, manager->has_work) << "not flushed";
        Destroy(manager);
    }
    {
        SCOPED_TRACE("nothing pending");
        cframe_manager* manager = TwoTargets(false);
        ASSERT_NE(nullptr, manager);
        // Attachments that are marked for preloading do not count as pending work by themselves;
        // the assertion on the next line pins that down before the resize check depends on it.
        manager->attachments.preload_mask = manager->attachments.bound_mask;
        ASSERT_EQ(0, cframe_manager_has_pending_work(manager));
        manager->attachments.dirty_mask = manager->attachments.bound_mask;
        const cframe_render_target target = Target(Surface(Format(kColourId), 16, 16), 16, 16);
        EXPECT_EQ(0, cframe_check_target_resize(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target));
        EXPECT_EQ(0u, manager->has_work) << "not flushed";
        // The dirty bits would be dropped by a flush, as the shrinking cases show, so finding them
        // unchanged confirms that none ran.
        EXPECT_EQ(manager->attachments.bound_mask, manager->attachments.dirty_mask);
        Destroy(manager);
    }
}

// The call rewrites the flag of the bound attachments rather than adding to it: one that meets the
// mask takes the given value and one outside it goes back to 0. Colour 5 has nothing bound and
// keeps the value it was given by hand.
TEST_F(AttachmentArea, MarkWrittenSetsTheAttachmentsTheMaskMeets)
{
    cframe_manager* manager = TwoTargets(false);
    ASSERT_NE(nullptr, manager);
    Bind(manager, CFRAME_ATTACHMENT_COLOUR, 2, Surface(Format(kColourId), 64, 64), 64, 64);
    cframe_attachment_set& set = manager->attachments;
    set.colour[5].written_this_frame = 1;  // no views: left as it is
    cframe_attachments_mark_written(manager, 1, CFRAME_COLOUR_BITS(2) | CFRAME_DEPTH_BIT);
    EXPECT_EQ(0, set.colour[0].written_this_frame);
    EXPECT_EQ(1, set.colour[2].written_this_frame);
    EXPECT_EQ(1, set.depth.written_this_frame);
    EXPECT_EQ(1, set.colour[5].written_this_frame);
    cframe_attachments_mark_written(manager, 1, 0x1u);  // one bit of colour 0 meets it
    EXPECT_EQ(1, set.colour[0].written_this_frame);
    // Colour 2 was set to 1 by the first call and is outside this mask, so it falls back to 0.
    // Code that wants several attachments marked must therefore name them in one mask.
    EXPECT_EQ(0, set.colour[2].written_this_frame);
    EXPECT_EQ(0, set.depth.written_this_frame);
    // With a written value of 0 the mask no longer matters for the outcome: attachments inside it
    // get 0 as well, which resets the bound ones.
    cframe_attachments_mark_written(manager, 0, CFRAME_ALL_COMPONENTS);
    EXPECT_EQ(0, set.colour[0].written_this_frame);
    EXPECT_EQ(0, set.depth.written_this_frame);
}

TEST_F(AttachmentArea, ClearMaskDropsTheSourcesAndLoadsOfItsComponentsOnly)
{
    cframe_manager* manager = Make(0);
    ASSERT_NE(nullptr, manager);
    cframe_layer_passes* passes = &manager->layer_passes;
    ASSERT_EQ(0, cframe_layer_passes_resize(passes, 2));
    // This reference belongs to the test and is given back at the end, after the source pointers
    // in the passes have been compared with it.
    cobj_surface_instance* source = cobj_surface_get_instance(Surface(Format(kColourId), 8, 8));
    ASSERT_NE(nullptr, source);
    // Both passes get a source in slot 1 and in the depth slot, so the test can see that clearing
    // colour 1 reaches every pass while the depth source next to it survives.
    for (uint32_t p = 0; p < 2; ++p) {
        cframe_frame_shader_capture(&passes->passes[p].state, 1, source, 0);
        cframe_frame_shader_capture(&passes->passes[p].state, CFRAME_SLOT_DEPTH, source, 0);
    }
    cframe_attachment_set& set = manager->attachments;
    // Colour 0 is put into loaded_mask alone. It is outside the cleared mask, so it has to remain
    // there together with depth.
    set.loaded_mask = CFRAME_COLOUR_BITS(1) | CFRAME_DEPTH_BIT | CFRAME_COLOUR_BITS(0);
    set.prev_loaded_mask = CFRAME_COLOUR_BITS(1) | CFRAME_DEPTH_BIT;
    set.preload_mask = CFRAME_COLOUR_BITS(1);
    set.used_mask = CFRAME_COLOUR_BITS(1) | CFRAME_DEPTH_BIT;
    cframe_attachments_clear_mask(&set, passes, CFRAME_COLOUR_BITS(1));
    EXPECT_EQ(CFRAME_DEPTH_BIT, set.used_mask);
    for (uint32_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(nullptr, passes->passes[p].state.sources[1]);
        EXPECT_EQ(source, passes->passes[p].state.sources[CFRAME_SLOT_DEPTH]);
    }
    EXPECT_EQ(CFRAME_DEPTH_BIT | CFRAME_COLOUR_BITS(0), set.loaded_mask);
    EXPECT_EQ(CFRAME_DEPTH_BIT, set.prev_loaded_mask);
    EXPECT_EQ(CFRAME_COLOUR_BITS(1), set.preload_mask) << "what still needs loading stays asked for";
    cobj_surface_instance_release(source);
}

// The binding's flags keep the masks: an attachment bound unused leaves
// the used mask and, unless the frame survives the binding, joins the
// attachment state mask; one bound otherwise joins the used mask and
// leaves the state mask; unbinding drops its dirty bits either way.
TEST_F(AttachmentArea, TheBindingFlagsKeepTheUsedAndAttachmentStateMasks)
{
    const uint64_t colour = CFRAME_COLOUR_BITS(0);
    // For example, CFRAME_BIND_UNUSED alone takes colour 0 out of the used mask and puts it into
    // the state mask; with CFRAME_BIND_KEEP_FRAME added it ends up in neither. Unbinding gives the
    // same used and state results as binding with those flags and differs in the dirty bit.
    const struct {
        uint32_t flags;
        bool unbind;
        bool used;
        bool state;
        bool dirty;
    } cases[] = {
        {0, false, true, false, true},
        {CFRAME_BIND_UNUSED, false, false, true, true},
        {CFRAME_BIND_KEEP_FRAME, false, true, false, true},
        {CFRAME_BIND_UNUSED | CFRAME_BIND_KEEP_FRAME, false, false, false, true},
        {0, true, true, false, false},
        {CFRAME_BIND_UNUSED, true, false, true, false},
        {CFRAME_BIND_UNUSED | CFRAME_BIND_KEEP_FRAME, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << (c.unbind ? ", unbinding" : ""));
        cframe_manager* manager = TwoTargets(false);
        ASSERT_NE(nullptr, manager);
        cframe_attachment_set& set = manager->attachments;
        // The opposite of what the case expects, and depth's bits that no
        // binding of colour 0 may touch.
        set.used_mask = (c.used ? 0 : colour) | CFRAME_DEPTH_BIT;
        manager->attachment_state_mask = (c.state ? 0 : colour) | CFRAME_DEPTH_BIT;
        // Both attachments start dirty. Unbinding colour 0 must clear its own bits and leave those
        // of depth, which the last expectation of the loop checks.
        set.dirty_mask = set.bound_mask;
        manager->pending_change = 1;
        const cframe_render_target target = [&] {
            cobj_surface* surface = Surface(Format(kColourId), 64, 64);
            cframe_render_target t = Target(surface, 64, 64);
            // The reference taken here is the test's own. It is kept until both bindings below
            // have been made, since the second one passes the same target again.
            t.instance = cobj_surface_get_instance(surface);
            t.retain = [](void* i) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(i)); };
            t.release = [](void* i) { cobj_surface_instance_release(static_cast<cobj_surface_instance*>(i)); };
            t.tracker = Tracker();
            t.surface_instance = 1;
            return t;
        }();
        // Unbinding is a null target with a 0 where a binding passes 1. Either way the call has to
        // end the pending change set above.
        EXPECT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, c.unbind ? nullptr : &target,
                                              c.unbind ? 0 : 1, c.flags));
        EXPECT_EQ(0u, manager->pending_change);
        // The same binding again changes nothing but ends a pending change.
        manager->pending_change = 1;
        const uint64_t used = set.used_mask;
        // The unused flag is flipped on purpose. If the repeated binding were processed like a new
        // one, flags 0 would turn into CFRAME_BIND_UNUSED and take colour 0 out of the used mask,
        // so an equal mask shows that the call left early.
        EXPECT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, c.unbind ? nullptr : &target,
                                              c.unbind ? 0 : 1, c.flags ^ CFRAME_BIND_UNUSED));
        EXPECT_EQ(0u, manager->pending_change);
        EXPECT_EQ(used, set.used_mask) << "an unchanged binding keeps the masks";
        cobj_surface_instance_release(static_cast<cobj_surface_instance*>(target.instance));
        EXPECT_EQ((c.used ? colour : 0) | CFRAME_DEPTH_BIT, set.used_mask);
        EXPECT_EQ((c.state ? colour : 0) | CFRAME_DEPTH_BIT, manager->attachment_state_mask);
        EXPECT_EQ((c.dirty ? colour : 0) | CFRAME_DEPTH_BIT, set.dirty_mask);
        Destroy(manager);
    }
}

namespace {
// Counts the recorded builder calls of one kind. The tests empty the record with ClearCalls at the
// point they want to count from, then read "pass list" as one submission.
size_t CountCalls(const std::vector<cframe_test::BuilderCall>& calls, const char* what)
{
    size_t count = 0;
    for (const cframe_test::BuilderCall& call : calls) {
        count += call.what == what ? 1u : 0u;
    }
    return count;
}
}  // namespace

// Rebinding an attachment of a frame with work: without
// CFRAME_BIND_KEEP_FRAME (or with no-acquire) the work is flushed into the
// old target and its contents are no longer known valid; with it the frame
// survives, goes on in the new target, which it stores, and is built once.
TEST_F(AttachmentArea, ARebindingThatKeepsTheFrameDoesNotFlushIt)
{
    const uint64_t colour = CFRAME_COLOUR_BITS(0);
    // The third row shows that no-acquire wins over CFRAME_BIND_KEEP_FRAME as far as flushing
    // goes: the work is sent although the frame was to be kept.
    const struct {
        uint32_t flags;
        int no_acquire;
        bool flushed;
    } cases[] = {
        {0, 0, true},
        {CFRAME_BIND_UNUSED, 0, true},
        {CFRAME_BIND_KEEP_FRAME, 1, true},
        {CFRAME_BIND_KEEP_FRAME, 0, false},
        {CFRAME_BIND_KEEP_FRAME | CFRAME_BIND_UNUSED, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << ", no-acquire " << c.no_acquire);
        cframe_manager* manager = TwoTargets(true);
        ASSERT_NE(nullptr, manager);
        cframe_attachment_set& set = manager->attachments;
        // With every bound attachment marked valid beforehand, a bit that the rebinding drops can
        // be seen in the expectation below.
        manager->valid_contents_mask = set.bound_mask;
        ClearCalls();
        // The new surface has the size and format of the old one, so the area does not shrink and
        // a flush can come only from the binding flags or from no-acquire.
        cobj_surface* next = Surface(Format(kColourId), 64, 64);
        cobj_surface_instance* instance = cobj_surface_get_instance(next);
        cframe_render_target target = Target(next, 64, 64);
        target.instance = instance;
        target.retain = [](void* i) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(i)); };
        target.release = [](void* i) { cobj_surface_instance_release(static_cast<cobj_surface_instance*>(i)); };
        target.tracker = Tracker();
        target.surface_instance = 1;
        ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1, c.flags,
                                              c.no_acquire));
        // The test's reference can go right after the binding, which takes its own through the
        // retain callback. The line below compares the pointer and does not read through it.
        cobj_surface_instance_release(instance);
        EXPECT_EQ(instance, set.colour[0].view.instance);
        EXPECT_EQ(c.flushed ? 1u : 0u, CountCalls(Calls(), "pass list")) << "work submitted at the rebinding";
        EXPECT_EQ(c.flushed ? 2u : 1u, manager->has_work);
        EXPECT_EQ(colour, set.dirty_mask & colour) << "the new target is stored";
        // Validity follows the flag alone and not the flush: the no-acquire row flushes its work
        // and still expects the full valid mask.
        const bool kept = (c.flags & CFRAME_BIND_KEEP_FRAME) != 0;
        EXPECT_EQ(kept ? set.bound_mask : set.bound_mask & ~colour, manager->valid_contents_mask);
        Draw draw(colour);
        ASSERT_EQ(0, cframe_add_draw(manager, &draw.record));
        // In a flushed case the rebinding submitted once and this flush submits again, which makes
        // 2. In a kept frame both draws leave in this single submission.
        ASSERT_EQ(0, cframe_flush(manager, nullptr, 1, 0));
        EXPECT_EQ(c.flushed ? 2u : 1u, CountCalls(Calls(), "pass list")) << "submissions in all";
        EXPECT_EQ(1u, CountCalls(Calls(), "descriptor")) << "one frame rendered";
        DrainLastFlush(manager);
        Destroy(manager);
    }
}

// A rebinding that keeps the frame first brings the attachment up to date
// when the frame uses it, the damage box is not the render area or the
// work is limited to some tiles: its write instance is acquired, an unset
// box becomes the area and the pending clears are recorded as a draw.  An
// unused attachment under a box that is the area keeps its clears pending.
TEST_F(AttachmentArea, AKeptFrameRecordsItsPendingClearsForAnAttachmentItUses)
{
    // Each of the first four rows meets exactly one of the conditions: used, box unset (1 > 0),
    // box smaller than the area (31 < 63), or tiles limited. The last row meets none, so its clear
    // stays pending.
    const struct {
        const char* what;
        uint32_t first_flags;
        cframe_rect box;
        bool region;
        bool brought_up;
    } cases[] = {
        {"used", 0, {0, 0, 63, 63}, false, true},
        {"unused, box unset", CFRAME_BIND_UNUSED, {1, 1, 0, 0}, false, true},
        {"unused, box smaller", CFRAME_BIND_UNUSED, {0, 0, 31, 63}, false, true},
        {"unused, box the area, tiles limited", CFRAME_BIND_UNUSED, {0, 0, 63, 63}, true, true},
        {"unused, box the area", CFRAME_BIND_UNUSED, {0, 0, 63, 63}, false, false},
    };
    const uint64_t colour = CFRAME_COLOUR_BITS(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cframe_manager* manager = Make(0);
        ASSERT_NE(nullptr, manager);
        cobj_surface* first = Surface(Format(kColourId), 64, 64);
        cobj_surface_instance* first_instance = cobj_surface_get_instance(first);
        cframe_render_target target = Target(first, 64, 64);
        target.instance = first_instance;
        target.retain = [](void* i) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(i)); };
        target.release = [](void* i) { cobj_surface_instance_release(static_cast<cobj_surface_instance*>(i)); };
        target.tracker = Tracker();
        target.surface_instance = 1;
        // The first binding decides whether the frame uses the attachment. The later rebinding
        // passes CFRAME_BIND_KEEP_FRAME in every case, so the differences between the rows come
        // from here, the box and the region.
        ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1, c.first_flags));
        cobj_surface_instance_release(first_instance);
        const cframe_clear_block values{};
        const cframe_rect area = {0, 0, 64, 64};
        // Red, green and blue only: the clear stays pending.
        const uint64_t cleared = 0x7u;
        ASSERT_EQ(0, cframe_clear(manager, nullptr, cleared, &values, &area, nullptr));
        ASSERT_EQ(cleared, manager->pending_clear_mask);
        // The box is set after the clear, so the rebinding sees the box of the case whatever the
        // clear did to it.
        manager->damage_bounds = c.box;
        cframe_region_mask& region = manager->attachments.region_mask;
        ASSERT_EQ(1u, region.count) << "the binding restarted the region with the area";
        EXPECT_EQ(63u, region.rects[0].right);
        EXPECT_EQ(63u, region.rects[0].bottom);
        if (c.region) {
            // Enabling the region is what limits the work to tiles; its single rectangle still
            // spans the whole area, so the box condition stays out of this case.
            cframe_region_mask_enable(&region);
        }
        ClearCalls();
        cobj_surface* next = Surface(Format(kColourId), 64, 64);
        // The description is reused: the callbacks set for the first binding stay, and the
        // instance, surface and tracker are exchanged for those of the new target.
        target.instance = cobj_surface_get_instance(next);
        target.surface = next;
        target.tracker = Tracker();
        ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1,
                                              CFRAME_BIND_KEEP_FRAME));
        cobj_surface_instance_release(static_cast<cobj_surface_instance*>(target.instance));
        EXPECT_EQ(0u, CountCalls(Calls(), "pass list")) << "not flushed";
        // The clear pass and the pending mask must change together: recorded once with the mask at
        // 0, or not recorded with the mask still at 7. Any other pair would lose the clear or run
        // it twice.
        EXPECT_EQ(c.brought_up ? 1u : 0u, CountCalls(Calls(), "clear pass"));
        EXPECT_EQ(c.brought_up ? 0u : cleared, manager->pending_clear_mask);
        const cframe_rect box = manager->damage_bounds;
        // The reset makes an unset box the area; one inside the area stays.
        const cframe_rect expected = c.box.x0 > c.box.x1 ? cframe_rect{0, 0, 63, 63} : c.box;
        EXPECT_EQ(expected.x0, box.x0);
        EXPECT_EQ(expected.x1, box.x1);
        EXPECT_EQ(expected.y1, box.y1);
        EXPECT_EQ(colour, manager->attachments.dirty_mask & colour);
        ASSERT_EQ(0, cframe_flush(manager, nullptr, 1, 0));
        EXPECT_EQ(1u, CountCalls(Calls(), "pass list")) << "one submission";
        DrainLastFlush(manager);
        Destroy(manager);
    }
}

// Adds nothing to AttachmentArea; it gives the YUV test a suite name of its own.
class YuvLayers : public AttachmentArea {};

// A frame drawn into a two-plane YUV colour 0 is submitted by the YUV
// flush; an immediate request, another format or a frame without work is
// left alone.
TEST_F(YuvLayers, AYuvFrameWithWorkIsSubmitted)
{
    // The value expected in has_work_after tells the outcomes apart: 2 was submitted, 1 still
    // holds its draw and 0 had no work to begin with. The call returns 0 in all of these cases, so
    // its result does not say whether anything was sent.
    const struct {
        const char* what;
        uint32_t id;
        bool drawn;
        uint8_t immediate;
        uint32_t has_work_after;
    } cases[] = {
        {"YUV 203 with work", 203, true, 0, 2},
        {"YUV 213 with work", 213, true, 0, 2},
        {"immediate", 203, true, 1, 1},
        {"RGBA", kColourId, true, 0, 1},
        {"no work", 203, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cframe_manager* manager = Make(0);
        ASSERT_NE(nullptr, manager);
        cobj_surface* surface = Surface(Format(c.id), 32, 32);
        ASSERT_NE(nullptr, surface);
        Bind(manager, CFRAME_ATTACHMENT_COLOUR, 0, surface, 32, 32);
        if (c.drawn) {
            Draw draw(CFRAME_COLOUR_BITS(0));
            ASSERT_EQ(0, cframe_add_draw(manager, &draw.record));
        }
        EXPECT_EQ(0, cframe_manager_flush_yuv_layers(manager, 0, c.immediate));
        EXPECT_EQ(c.has_work_after, manager->has_work);
        if (c.has_work_after == 2) {
            DrainLastFlush(manager);
        }
        Destroy(manager);
    }
}

}  // namespace
