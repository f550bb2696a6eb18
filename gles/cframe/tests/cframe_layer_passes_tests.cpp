// The passes of a frame manager as the layer count changes.
#include <gtest/gtest.h>

#include "gles/cframe/cframe_descriptors.h"
#include "gles/cframe/cframe_layer_passes.h"
#include "gles/cframe/tests/frame_builder.h"

namespace {

TEST(LayerPasses, GrowingRepairsEveryViewportBackPointer)
{
    cframe_layer_passes list;
    ASSERT_EQ(0, cframe_layer_passes_init(&list, nullptr, nullptr, 7));
    EXPECT_EQ(1, list.passes_changed);
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 1));
    cframe_layer_pass* first = cframe_layer_passes_get_raw(&list, 0);
    ASSERT_NE(nullptr, first);
    first->heap_word = 0x1234;
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 3));
    ASSERT_EQ(3u, cframe_layer_passes_count(&list));
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        cframe_layer_pass* pass = cframe_layer_passes_get_raw(&list, i);
        EXPECT_EQ(&pass->viewport, pass->state.viewport);
        EXPECT_EQ(&pass->state, pass->viewport.owner);
        EXPECT_EQ(i, pass->state.layer);
        EXPECT_EQ(1u, cframe_desc_get(pass->fbd, Kmd::FBD_RT_NUMBER));
        EXPECT_EQ(3u, cframe_desc_get(pass->rtds[7], Kmd::RTD_COLOR_WRITE_FORMAT));
    }
    EXPECT_EQ(0x1234u, cframe_layer_passes_get_raw(&list, 0)->heap_word) << "a moved pass keeps its words";
    EXPECT_EQ(nullptr, cframe_layer_passes_get_raw(&list, 3));
    EXPECT_EQ(nullptr, cframe_layer_passes_get_raw(nullptr, 0));
    // Same count: nothing; shrinking to 0 keeps the array.
    cframe_layer_pass* array = list.passes;
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 3));
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 0));
    EXPECT_EQ(0u, list.count);
    EXPECT_EQ(array, list.passes);
    cframe_layer_passes_term(&list);
    EXPECT_EQ(nullptr, list.passes);
}

TEST(LayerPasses, TargetCountZeroStoresOneAndMarksTheChange)
{
    cframe_layer_passes list;
    ASSERT_EQ(0, cframe_layer_passes_init(&list, nullptr, nullptr, 0));
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 2));
    list.passes_changed = 0;
    cframe_layer_passes_set_target_count(&list, 1);
    EXPECT_EQ(0, list.passes_changed) << "the passes already had 1";
    cframe_layer_passes_set_target_count(&list, 4);
    EXPECT_EQ(1, list.passes_changed);
    cframe_layer_passes_set_target_count(&list, 0);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(1u, cframe_desc_get(list.passes[i].fbd, Kmd::FBD_RT_NUMBER));
    }
    cframe_layer_passes_term(&list);
}

class DzBuffer : public cframe_test::FrameBuilder {};

TEST_F(DzBuffer, SecondLayerReusesTheFramesBuffer)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cframe_layer_passes list;
    ASSERT_EQ(0, cframe_layer_passes_init(&list, context, nullptr, 0));
    uint8_t fbd[2][128] = {};
    cframe_dz_request request = {{1, 1}, 1, 0, 0, 0};
    EXPECT_EQ(3, cframe_pass_setup_dz_buffer(manager->frame, &request, &list, 3000, 3000, fbd[0])) << "no pass 0";
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 2));
    for (auto& header : fbd) {
        cframe_desc_put(header, Kmd::FBD_EFFECTIVE_TILE_SIZE, 7);
        cframe_desc_put(header, Kmd::FBD_MSAA_MODE, 2);
    }
    ASSERT_EQ(0, cframe_pass_setup_dz_buffer(manager->frame, &request, &list, 3000, 3000, fbd[0]));
    EXPECT_EQ(0, request.one_shot) << "the one-shot byte goes first";
    ASSERT_NE(0u, request.frame_address);
    EXPECT_EQ(0u, request.frame_address % 128);
    EXPECT_EQ(47u * 6016u * 16u, request.frame_size);
    ASSERT_EQ(0, cframe_pass_setup_dz_buffer(manager->frame, &request, &list, 3000, 3000, fbd[1]));
    for (uint32_t layer = 0; layer < 2; ++layer) {
        SCOPED_TRACE(layer);
        EXPECT_EQ(1u, cframe_desc_get(fbd[layer], Kmd::FBD_DZ_ENABLE));
        EXPECT_EQ(request.frame_address, cframe_desc_get(fbd[layer], Kmd::FBD_DZ_WRITE_ADDRESS));
        EXPECT_EQ(47u, cframe_desc_get(fbd[layer], Kmd::FBD_DZ_WRITE_ROW_STRIDE));
        EXPECT_EQ(47u * 6016u, cframe_desc_get(fbd[layer], Kmd::FBD_DZ_WRITE_SURFACE_STRIDE));
    }
    EXPECT_EQ(0, request.request[0]) << "without the one-shot byte the requests end";
    uint8_t next[128] = {};
    cframe_desc_put(next, Kmd::FBD_DZ_ENABLE, 1);
    ASSERT_EQ(0, cframe_pass_setup_dz_buffer(manager->frame, &request, &list, 3000, 3000, next));
    EXPECT_EQ(0u, cframe_desc_get(next, Kmd::FBD_DZ_ENABLE));
    EXPECT_EQ(0, list.passes[0].dz_enabled);
    cframe_layer_passes_term(&list);
}

}  // namespace
