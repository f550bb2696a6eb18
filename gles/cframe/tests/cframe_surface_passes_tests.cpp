// Passes the driver draws into a frame itself: surface and fill passes, and
// the depth-stencil companion of a packed surface bound by one half only.
#include <gtest/gtest.h>
#include <string.h>

#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/tests/frame_builder.h"

namespace surface_passes_test {

using cframe_test::FrameBuilder;

class SurfacePasses : public FrameBuilder {
protected:
    uint32_t PassDraws()
    {
        uint32_t count = 0;
        for (const cframe_test::BuilderCall& call : Calls()) {
            count += call.what == "pass draw" ? 1u : 0u;
        }
        return count;
    }
};

// A fill pass reads the source through the corners of its source
// rectangle; a destination that covers the attachment replaces it, a
// smaller one keeps the rest of each tile.
TEST_F(SurfacePasses, FillPassesDrawTheSourceRectangleIntoTheDestination)
{
    const struct {
        const char* name;
        cframe_rect destination;
        uint64_t read;
    } cases[] = {
        {"part of the target", {0, 0, 8, 8}, CFRAME_COLOUR_BITS(0)},
        {"whole target", {0, 0, 16, 16}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* manager = Make(0);
        BindColour(manager, 16, 16);
        cobj_surface* source = Surface(Format(37), 8, 8);
        cobj_surface_instance* instance = cobj_surface_get_instance(source);
        ASSERT_NE(nullptr, instance);
        ClearCalls();
        const cframe_rect from = {1, 2, 3, 4};
        EXPECT_EQ(0, cframe_add_fill_pass(manager, instance, CFRAME_ATTACHMENT_COLOUR, Tracker(), &c.destination,
                                          &from));
        ASSERT_EQ(1u, PassDraws());
        EXPECT_EQ(CFRAME_COLOUR_BITS(0), Calls()[0].mask);
        const float corners[8] = {1, 2, 1, 4, 3, 2, 3, 4};
        EXPECT_EQ(8u, pass_corner_count);
        EXPECT_EQ(0, memcmp(corners, pass_corners, sizeof(corners)));
        EXPECT_EQ(CFRAME_COLOUR_BITS(0), manager->attachments.dirty_mask & CFRAME_COLOUR_BITS(0));
        EXPECT_EQ(c.read, manager->attachments.read_mask);
        EXPECT_EQ(1u, manager->has_work);
        cobj_surface_instance_release(instance);
    }
}

TEST_F(SurfacePasses, PassesWithoutATargetLayerRecordNothing)
{
    cframe_manager* manager = Make(0);
    BindColour(manager, 16, 16);
    cobj_surface_instance* instance = cobj_surface_get_instance(Surface(Format(37), 8, 8));
    ASSERT_NE(nullptr, instance);
    const cframe_rect rect = {0, 0, 16, 16};
    const float corners[8] = {0, 0, 0, 8, 8, 0, 8, 8};
    ClearCalls();
    EXPECT_EQ(0, cframe_add_pass(manager, instance, CFRAME_ATTACHMENT_COLOUR, 0, 0, 1, nullptr, &rect, corners, 8, 0))
        << "layer 1 of a one-layer target";
    EXPECT_EQ(0, cframe_add_pass(manager, instance, CFRAME_ATTACHMENT_COLOUR, 0, 3, 0, nullptr, &rect, corners, 8, 0))
        << "an unbound colour target";
    EXPECT_EQ(3, cframe_add_surface_pass(manager, instance, CFRAME_ATTACHMENT_DEPTH, nullptr, &rect, corners, 8, 0))
        << "a surface pass into an attachment without views";
    EXPECT_EQ(0u, PassDraws());
    EXPECT_EQ(0u, manager->attachments.dirty_mask);
    EXPECT_EQ(0, cframe_add_surface_pass(manager, instance, CFRAME_ATTACHMENT_COLOUR, Tracker(), &rect, corners, 8, 0));
    EXPECT_EQ(1u, PassDraws());
    EXPECT_EQ(CFRAME_COLOUR_BITS(0), manager->attachments.dirty_mask);
    cobj_surface_instance_release(instance);
}

// A view pass over the render area samples the view across it; one that is
// not draws the view at its own size.
TEST_F(SurfacePasses, AViewPassCoversTheRenderAreaOrTheViewsOwnSize)
{
    const struct {
        const char* name;
        int full_area;
        float extent[2];
    } cases[] = {
        {"render area", 1, {16, 16}},
        {"the view's size", 0, {8, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* manager = Make(0);
        BindColour(manager, 16, 16);
        cobj_surface_instance* instance = cobj_surface_get_instance(Surface(Format(37), 8, 4));
        ASSERT_NE(nullptr, instance);
        cframe_target_description description{};
        cframe_describe_layer(&description, &manager->attachments, 0);
        const cframe_pass_target target = {&description, 0, 0, CFRAME_PASS_COLOUR};
        cstate_draw_layer_entry entries[2];
        cstate_draw_record draw;
        cstate_draw_record_init(&draw, entries, 2);
        ClearCalls();
        EXPECT_EQ(0, cframe_manager_add_view_pass(manager, &target, instance, nullptr, c.full_area, 0, &draw));
        ASSERT_EQ(1u, PassDraws());
        const float w = c.extent[0];
        const float h = c.extent[1];
        const float corners[8] = {0, 0, 0, h, w, 0, w, h};
        EXPECT_EQ(0, memcmp(corners, pass_corners, sizeof(corners)));
        cobj_surface_instance_release(instance);
    }
}

// A depth-only frame over a packed depth-stencil surface in the compressed
// layout gets a pass that keeps the unbound stencil half, and only while
// coarse Z is switched off for the device.
TEST_F(SurfacePasses, CompanionPassesFollowTheCoarseZSetting)
{
    const uint32_t selectors[4] = {0, 1, 2, 3};
    const cobj_format packed = cobj_format_make(129, selectors, 4, 0) | COBJ_FORMAT_VRLC_BIT;
    const uint8_t saved = context->settings.zent_disable_cz;
    for (const uint8_t disable_cz : {0, 1}) {
        SCOPED_TRACE(disable_cz);
        context->settings.zent_disable_cz = disable_cz;
        cframe_manager* manager = Make(0);
        cobj_surface* depth = Surface(packed, 16, 16);
        ASSERT_NE(nullptr, depth);
        Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, depth, 16, 16);
        ClearCalls();
        EXPECT_EQ(0, cframe_manager_add_ds_companion_passes(manager));
        const std::vector<cframe_test::BuilderCall> calls = Calls();
        if (disable_cz == 1) {
            ASSERT_EQ(1u, PassDraws());
            EXPECT_EQ(CFRAME_STENCIL_BITS, calls[0].mask) << "the stencil half is drawn";
            EXPECT_EQ(0u, manager->attachments.stencil.bind_flag) << "the borrowed bind flag is given back";
            EXPECT_EQ(1u, manager->has_work);
        } else {
            EXPECT_EQ(0u, PassDraws());
            EXPECT_EQ(0u, manager->has_work);
        }
    }
    context->settings.zent_disable_cz = saved;
}

// Each layer of a layered depth-only frame is judged and drawn from its own
// surface: a second layer over a plain depth surface ends the walk, and the
// passes already built are not recorded.
TEST_F(SurfacePasses, CompanionPassesFollowEachLayersOwnSurface)
{
    const uint32_t selectors[4] = {0, 1, 2, 3};
    const cobj_format packed = cobj_format_make(129, selectors, 4, 0) | COBJ_FORMAT_VRLC_BIT;
    const uint8_t saved = context->settings.zent_disable_cz;
    context->settings.zent_disable_cz = 1;
    const struct {
        const char* name;
        cobj_format second;
        uint32_t passes;
        uint32_t has_work;
    } cases[] = {
        {"both layers packed", packed, 2, 1},
        {"second layer plain depth", Format(37), 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* manager = Make(0);
        cobj_surface* surfaces[2] = {Surface(packed, 16, 16), Surface(c.second, 16, 16)};
        ASSERT_NE(nullptr, surfaces[0]);
        ASSERT_NE(nullptr, surfaces[1]);
        BindLayers(manager, CFRAME_ATTACHMENT_DEPTH, {surfaces[0], surfaces[1]}, 16, 16);
        ASSERT_EQ(2u, manager->layer_count);
        ClearCalls();
        EXPECT_EQ(0, cframe_manager_add_ds_companion_passes(manager));
        std::vector<uint32_t> layers;
        for (const cframe_test::BuilderCall& call : Calls()) {
            if (call.what == "pass draw") {
                layers.push_back(call.layer);
            }
        }
        ASSERT_EQ(c.passes, layers.size());
        for (uint32_t i = 0; i < c.passes; ++i) {
            EXPECT_EQ(i, layers[i]);
        }
        EXPECT_EQ(c.has_work, manager->has_work) << "only a whole walk is recorded";
    }
    context->settings.zent_disable_cz = saved;
}

// A redraw of one layer of a layered colour target draws that layer's own
// contents back into it; a layer the target does not have records nothing.
// An upload pass draws the view into the attachment it names and files
// that draw into the frame: a draw left out of the frame is never run.
TEST_F(SurfacePasses, AnUploadPassFilesItsDrawIntoTheFrame)
{
    const struct {
        const char* name;
        uint32_t kind;
        uint32_t index;
        uint64_t written;
    } cases[] = {
        {"colour 0", CFRAME_ATTACHMENT_COLOUR, 0, CFRAME_COLOUR_BITS(0)},
        {"colour 2", CFRAME_ATTACHMENT_COLOUR, 2, CFRAME_COLOUR_BITS(2)},
        {"depth", CFRAME_ATTACHMENT_DEPTH, 0, CFRAME_DEPTH_BIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* manager = Make(0);
        Bind(manager, c.kind, c.index, Surface(Format(c.kind == CFRAME_ATTACHMENT_DEPTH ? 124 : 37), 16, 16), 16,
             16);
        cobj_surface* source = Surface(Format(c.kind == CFRAME_ATTACHMENT_DEPTH ? 124 : 37), 16, 16);
        cobj_surface_instance* instance = cobj_surface_get_instance(source);
        ASSERT_NE(nullptr, instance);
        ClearCalls();
        uint32_t filed_before = 0;
        for (const cframe_pass_sublist& sub : manager->pass_list.sub) {
            filed_before += sub.count;
        }
        ASSERT_EQ(0, cframe_add_upload_pass(manager, instance, Tracker(), c.kind, c.index));
        ASSERT_EQ(1u, PassDraws());
        EXPECT_EQ(c.written, Calls()[0].mask);
        EXPECT_EQ(instance, pass_source);
        EXPECT_EQ(1u, manager->upload_done);
        uint32_t filed = 0;
        for (const cframe_pass_sublist& sub : manager->pass_list.sub) {
            filed += sub.count;
        }
        EXPECT_EQ(filed_before + 1, filed) << "the upload's draw is in the frame";
        EXPECT_EQ(c.written, manager->attachments.dirty_mask & c.written);
        cobj_surface_instance_release(instance);
    }
}

TEST_F(SurfacePasses, ARedrawReadsTheLayerItRedraws)
{
    cframe_manager* manager = Make(0);
    cobj_surface* surfaces[2] = {Surface(Format(37), 16, 16), Surface(Format(37), 16, 16)};
    ASSERT_NE(nullptr, surfaces[0]);
    ASSERT_NE(nullptr, surfaces[1]);
    BindLayers(manager, CFRAME_ATTACHMENT_COLOUR, {surfaces[0], surfaces[1]}, 16, 16);
    ASSERT_EQ(0, cframe_manager_refresh_attachments(manager, CFRAME_COLOUR_BITS(0), 0));
    for (uint32_t layer = 0; layer < 2; ++layer) {
        SCOPED_TRACE(layer);
        const cframe_attachment_view* view = cframe_entry_view(&manager->attachments.colour[0], layer);
        ASSERT_NE(nullptr, view);
        ASSERT_NE(nullptr, view->acquired);
        ClearCalls();
        pass_source = nullptr;
        EXPECT_EQ(0, cframe_manager_redraw_colour_view(manager, 0, layer));
        ASSERT_EQ(1u, PassDraws());
        EXPECT_EQ(layer, Calls()[0].layer);
        EXPECT_EQ(view->acquired, pass_source) << "the layer's own contents";
    }
    ClearCalls();
    EXPECT_EQ(0, cframe_manager_redraw_colour_view(manager, 0, 2));
    EXPECT_EQ(0u, PassDraws());
    // A frame that redraws: a dependency flush ends it, and with two such
    // passes its layers are no longer set up as a single pass.
    EXPECT_EQ(1, cframe_manager_has_redraw_pass(manager));
    ASSERT_EQ(1, manager->single_pass);
    EXPECT_EQ(0, cframe_manager_prepare_submit(manager));
    EXPECT_EQ(0, manager->single_pass);
    cframe_manager_reset_frame_state(manager);
    EXPECT_EQ(0, cframe_manager_has_redraw_pass(manager));
}

TEST_F(SurfacePasses, OneRedrawKeepsTheSinglePass)
{
    cframe_manager* manager = Make(0);
    cobj_surface* surface = Surface(Format(37), 16, 16);
    ASSERT_NE(nullptr, surface);
    BindLayers(manager, CFRAME_ATTACHMENT_COLOUR, {surface}, 16, 16);
    ASSERT_EQ(0, cframe_manager_refresh_attachments(manager, CFRAME_COLOUR_BITS(0), 0));
    EXPECT_EQ(0, cframe_manager_has_redraw_pass(manager));
    EXPECT_EQ(0, cframe_manager_redraw_colour_view(manager, 0, 0));
    EXPECT_EQ(1, cframe_manager_has_redraw_pass(manager));
    EXPECT_EQ(0, cframe_manager_prepare_submit(manager));
    EXPECT_EQ(1, manager->single_pass);
}

}  // namespace surface_passes_test
