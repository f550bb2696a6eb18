// The passes of a frame manager as the layer count changes.
#include <gtest/gtest.h>

#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/jobs/cframe_layer_passes.h"
#include "gles/cframe/tests/frame_builder.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"

namespace {

// A pass holds its state and its viewport side by side, and the two point at each other. When a
// resize moves the array, those pointers would still name the old memory unless they are set again
// for each pass.
TEST(LayerPasses, GrowingRepairsEveryViewportBackPointer)
{
    cframe_layer_passes list;
    ASSERT_EQ(0, cframe_layer_passes_init(&list, nullptr, nullptr, 7));
    // A new list counts as changed before it has any pass.
    EXPECT_EQ(1, list.passes_changed);
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 1));
    cframe_layer_pass* first = cframe_layer_passes_get_raw(&list, 0);
    ASSERT_NE(nullptr, first);
    // A mark that no default sets, to tell a moved pass from one that was made anew.
    first->heap_word = 0x1234;
    // The pointer in first may be stale after this call, which is why the passes are fetched again
    // by index below.
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 3));
    ASSERT_EQ(3u, cframe_layer_passes_count(&list));
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        cframe_layer_pass* pass = cframe_layer_passes_get_raw(&list, i);
        // The invariant of each pass: state.viewport names the viewport in the same pass, and
        // viewport.owner leads back to that state.
        EXPECT_EQ(&pass->viewport, pass->state.viewport);
        EXPECT_EQ(&pass->state, pass->viewport.owner);
        // The added passes get the same defaults as the first: their own index as layer, one
        // render target, and write format 3 even in target descriptor 7.
        EXPECT_EQ(i, pass->state.layer);
        EXPECT_EQ(1u, cframe_desc_get(pass->fbd, Kmd::FBD_RT_NUMBER));
        EXPECT_EQ(3u, cframe_desc_get(pass->rtds[7], Kmd::RTD_COLOR_WRITE_FORMAT));
    }
    EXPECT_EQ(0x1234u, cframe_layer_passes_get_raw(&list, 0)->heap_word) << "a moved pass keeps its words";
    // An index equal to the count gives null, as does a null list, so callers can ask before the
    // passes exist.
    EXPECT_EQ(nullptr, cframe_layer_passes_get_raw(&list, 3));
    EXPECT_EQ(nullptr, cframe_layer_passes_get_raw(nullptr, 0));
    // Same count: nothing; shrinking to 0 keeps the array.
    cframe_layer_pass* array = list.passes;
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 3));
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 0));
    EXPECT_EQ(0u, list.count);
    EXPECT_EQ(array, list.passes);
    // Only the term gives the array back; a count of 0 alone does not.
    cframe_layer_passes_term(&list);
    EXPECT_EQ(nullptr, list.passes);
}

// The shared word belongs to the list, not to a pass: it is there before
// any pass and stays while the passes come and go; no pass's defaults
// take it.
TEST(LayerPasses, TheSharedWordOutlivesThePasses)
{
    cframe_layer_passes list;
    ASSERT_EQ(0, cframe_layer_passes_init(&list, nullptr, nullptr, 0));
    EXPECT_EQ(0u, list.shared_word);
    // Set while the list has no passes, so the value cannot be stored in one of them.
    cframe_pass_list_set_shared_word(&list, 0xA5A5F00Du);
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 4));
    // Growing to 4 and shrinking to 1 runs through both directions of a resize before the word is
    // read again.
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 1));
    EXPECT_EQ(0xA5A5F00Du, list.shared_word);
    // Writing the target count into the passes must not reach the shared word either.
    cframe_layer_passes_set_target_count(&list, 2);
    EXPECT_EQ(2u, cframe_desc_get(list.passes[0].fbd, Kmd::FBD_RT_NUMBER));
    cframe_pass_list_set_shared_word(&list, 7);
    EXPECT_EQ(7u, list.shared_word);
    cframe_layer_passes_term(&list);
}

TEST(LayerPasses, TargetCountZeroStoresOneAndMarksTheChange)
{
    cframe_layer_passes list;
    ASSERT_EQ(0, cframe_layer_passes_init(&list, nullptr, nullptr, 0));
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 2));
    // Cleared by hand, because a new list starts out marked as changed and would hide what the
    // next call does.
    list.passes_changed = 0;
    cframe_layer_passes_set_target_count(&list, 1);
    EXPECT_EQ(0, list.passes_changed) << "the passes already had 1";
    cframe_layer_passes_set_target_count(&list, 4);
    EXPECT_EQ(1, list.passes_changed);
    // Goes from 4 to the stored 1, so a wrong handling of 0 would leave either 0 or 4 in the
    // descriptors.
    cframe_layer_passes_set_target_count(&list, 0);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(1u, cframe_desc_get(list.passes[i].fbd, Kmd::FBD_RT_NUMBER));
    }
    cframe_layer_passes_term(&list);
}

// Needs the frame fixture because the buffer is made for a frame and its render list; the list
// tests above work without a context.
class DzBuffer : public cframe_test::FrameBuilder {};

TEST_F(DzBuffer, SecondLayerReusesTheFramesBuffer)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    cframe_layer_passes list;
    ASSERT_EQ(0, cframe_layer_passes_init(&list, context, nullptr, 0));
    uint8_t fbd[2][128] = {};
    // The first two values are the requests and the third is the one-shot byte, cz_aux_skip_reset,
    // that lets them last for one more build.
    cframe_dz_request request = {1, 1, 1, 0, 0, 0, 0};
    // The refused call must leave the request as it was: had it used up the one-shot byte, the
    // first build below would end the requests and the second layer would get no buffer.
    EXPECT_EQ(3, cframe_pass_setup_dz_buffer(manager->frame, &request, &list, 3000, 3000, fbd[0])) << "no pass 0";
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 2));
    for (auto& header : fbd) {
        // The buffer's size is taken from these two fields of the descriptor, so they have to be
        // in place before the call.
        cframe_desc_put(header, Kmd::FBD_EFFECTIVE_TILE_SIZE, 7);
        cframe_desc_put(header, Kmd::FBD_MSAA_MODE, 2);
    }
    ASSERT_EQ(0, cframe_pass_setup_dz_buffer(manager->frame, &request, &list, 3000, 3000, fbd[0]));
    EXPECT_EQ(0, request.cz_aux_skip_reset) << "the one-shot byte goes first";
    ASSERT_NE(0u, request.aux_buffer_address);
    EXPECT_EQ(0u, request.aux_buffer_address % 128);
    // The row stride is 47 and 6016 is 47 * 128, so the surface stride is 47 * 47 * 128 = 282752.
    // Times 16 that is 4524032 bytes.
    EXPECT_EQ(47u * 6016u * 16u, request.aux_buffer_size);
    // The request already names a buffer, so layer 1 gets the same address. This build finds the
    // one-shot byte at 0 and ends the requests, but still writes its own descriptor.
    ASSERT_EQ(0, cframe_pass_setup_dz_buffer(manager->frame, &request, &list, 3000, 3000, fbd[1]));
    for (uint32_t layer = 0; layer < 2; ++layer) {
        SCOPED_TRACE(layer);
        EXPECT_EQ(1u, cframe_desc_get(fbd[layer], Kmd::FBD_DZ_ENABLE));
        EXPECT_EQ(request.aux_buffer_address, cframe_desc_get(fbd[layer], Kmd::FBD_DZ_WRITE_ADDRESS));
        EXPECT_EQ(47u, cframe_desc_get(fbd[layer], Kmd::FBD_DZ_WRITE_ROW_STRIDE));
        EXPECT_EQ(47u * 6016u, cframe_desc_get(fbd[layer], Kmd::FBD_DZ_WRITE_SURFACE_STRIDE));
    }
    EXPECT_EQ(0, request.cz_aux_a) << "without the one-shot byte the requests end";
    uint8_t next[128] = {};
    // The enable bit is set beforehand, so a 0 afterwards proves that the build cleared it.
    cframe_desc_put(next, Kmd::FBD_DZ_ENABLE, 1);
    ASSERT_EQ(0, cframe_pass_setup_dz_buffer(manager->frame, &request, &list, 3000, 3000, next));
    EXPECT_EQ(0u, cframe_desc_get(next, Kmd::FBD_DZ_ENABLE));
    EXPECT_EQ(0, list.passes[0].dz_enabled);
    cframe_layer_passes_term(&list);
}

// The manager's request through pass building: the buffer's size follows
// the limit row of the pass's tile size and the frame's sample mode.
TEST_F(DzBuffer, SizeFollowsTheTileSizeRowAndSampleMode)
{
    // Each surface value is the row value times a multiple of 128: tile size 0 gives 4 * 2 * 128 =
    // 1024, tile size 7 gives 32 * 32 * 128 = 131072. The 5000 x 5000 rows differ only in tile
    // size, so there the limit decides and not the frame. The 1 x 1 row shows the smallest buffer,
    // 128.
    const struct {
        uint32_t tile;
        uint32_t msaa;
        uint32_t width;
        uint32_t height;
        uint32_t row;
        uint32_t surface;
    } cases[] = {
        {0, 0, 5000, 5000, 4, 4 * 256},      {1, 0, 5000, 5000, 4, 4 * 512},     {2, 0, 5000, 5000, 8, 8 * 512},
        {3, 0, 5000, 5000, 8, 8 * 1024},     {4, 0, 5000, 5000, 16, 16 * 1024},  {5, 0, 5000, 5000, 16, 16 * 2048},
        {6, 0, 5000, 5000, 32, 32 * 2048},   {7, 0, 5000, 5000, 32, 32 * 4096},  {0, 1, 300, 100, 3, 3 * 256},
        {7, 2, 3000, 3000, 47, 47 * 6016},   {0, 0, 1, 1, 1, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "tile " << c.tile << " msaa " << c.msaa << " " << c.width);
        // A new manager for each case, so no buffer of the case before can be reused.
        cframe_manager* manager = Make();
        ASSERT_NE(nullptr, manager);
        // The call answers 1 when the list is there, unlike most calls here, which answer 0. The
        // buffer belongs to a render list, so one must be open first.
        ASSERT_EQ(1, cframe_frame_ensure_render_list(manager));
        // Both requests are set without the one-shot byte, so this single build uses them up.
        manager->dz.cz_aux_a = manager->dz.cz_aux_b = 1;
        uint8_t fbd[128] = {};
        cframe_desc_put(fbd, Kmd::FBD_EFFECTIVE_TILE_SIZE, c.tile);
        cframe_desc_put(fbd, Kmd::FBD_MSAA_MODE, c.msaa);
        ASSERT_EQ(0, cframe_pass_setup_dz_buffer(manager->frame, &manager->dz, &manager->layer_passes, c.width,
                                                 c.height, fbd));
        EXPECT_EQ(1u, cframe_desc_get(fbd, Kmd::FBD_DZ_ENABLE));
        EXPECT_EQ(c.row, cframe_desc_get(fbd, Kmd::FBD_DZ_WRITE_ROW_STRIDE));
        EXPECT_EQ(c.surface, cframe_desc_get(fbd, Kmd::FBD_DZ_WRITE_SURFACE_STRIDE));
        EXPECT_EQ(uint64_t{c.surface} * 16u, manager->dz.aux_buffer_size);
        EXPECT_EQ(manager->dz.aux_buffer_address, cframe_desc_get(fbd, Kmd::FBD_DZ_WRITE_ADDRESS));
        EXPECT_EQ(0u, manager->dz.aux_buffer_address % 128u);
        Destroy(manager);
    }
}

// A frame drawn as one bin writes no Dz buffer: its build drops the draws'
// requests, also the ones a region copy asked to keep (its request is
// consumed all the same).
TEST_F(DzBuffer, AOneBinFrameDropsTheRequestsEvenWhenAsked)
{
    for (const uint8_t keep : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "keep " << int(keep));
        cframe_manager* manager = Make();
        ASSERT_NE(nullptr, manager);
        ASSERT_EQ(1, cframe_frame_ensure_render_list(manager));
        // The fourth value, 1, is what makes the difference: the request of the two-layer test has
        // 0 there, and in the size table even a 1 x 1 frame gets its buffer.
        manager->dz = {1, 1, keep, 1, 0, 0, 0};
        uint8_t fbd[128] = {};
        // Starts enabled, so dropping the requests has to clear the bit and not just leave it
        // alone.
        cframe_desc_put(fbd, Kmd::FBD_DZ_ENABLE, 1);
        ASSERT_EQ(0, cframe_pass_setup_dz_buffer(manager->frame, &manager->dz, &manager->layer_passes, 64, 64, fbd));
        EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_DZ_ENABLE));
        EXPECT_EQ(0u, manager->dz.aux_buffer_address);
        EXPECT_EQ(0, manager->dz.cz_aux_a);
        EXPECT_EQ(0, manager->dz.cz_aux_b);
        // The one-shot byte goes in both rounds; left standing it would carry over to a later
        // frame's request.
        EXPECT_EQ(0, manager->dz.cz_aux_skip_reset);
        Destroy(manager);
    }
}

// Without memory for the buffer the build fails with 2 and names no
// address; the request stays, so the next build makes the buffer.  A
// buffer of an earlier render list is never named again.
TEST_F(DzBuffer, ExhaustedMemoryFailsWithTwoAndTheNextBuildRetries)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    ASSERT_EQ(1, cframe_frame_ensure_render_list(manager));
    manager->dz.cz_aux_a = manager->dz.cz_aux_b = 1;
    uint8_t fbd[128] = {};
    cframe_desc_put(fbd, Kmd::FBD_EFFECTIVE_TILE_SIZE, 7);
    cframe_desc_put(fbd, Kmd::FBD_MSAA_MODE, 2);
    // Allocation and commit both fail, so the buffer can come neither from new memory nor from
    // growing a region that is already reserved. The -1 keeps the failure up until the calls with
    // 0 lift it.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    KmdModelFailCommand(Kmd::CMD_MEM_COMMIT, -1, ENOMEM);
    // The result is kept and checked only after the failures are lifted, so no later step of the
    // test runs into them.
    const int exhausted =
        cframe_pass_setup_dz_buffer(manager->frame, &manager->dz, &manager->layer_passes, 3000, 3000, fbd);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    KmdModelFailCommand(Kmd::CMD_MEM_COMMIT, 0, 0);
    EXPECT_EQ(2, exhausted);
    EXPECT_EQ(0u, manager->dz.aux_buffer_address);
    EXPECT_EQ(0u, cframe_desc_get(fbd, Kmd::FBD_DZ_WRITE_ADDRESS));
    EXPECT_EQ(1u, manager->dz.cz_aux_a) << "the request waits for the retry";

    // Nothing is set again before the retry: the request and the descriptor are those the failed
    // build left behind.
    ASSERT_EQ(0, cframe_pass_setup_dz_buffer(manager->frame, &manager->dz, &manager->layer_passes, 3000, 3000, fbd));
    const uint64_t made = manager->dz.aux_buffer_address;
    EXPECT_NE(0u, made);
    EXPECT_EQ(made, cframe_desc_get(fbd, Kmd::FBD_DZ_WRITE_ADDRESS));

    // The same address held for another render list: a new buffer.
    manager->dz.cz_aux_a = manager->dz.cz_aux_b = 1;
    // The request holds the serial of the render list its buffer was made for. Moving it by one
    // makes the address look like that of another list, which must not be reused though it is not
    // 0.
    manager->dz.aux_buffer_serial += 1;
    ASSERT_EQ(0, cframe_pass_setup_dz_buffer(manager->frame, &manager->dz, &manager->layer_passes, 3000, 3000, fbd));
    EXPECT_NE(made, manager->dz.aux_buffer_address);
    EXPECT_EQ(manager->dz.aux_buffer_address, cframe_desc_get(fbd, Kmd::FBD_DZ_WRITE_ADDRESS));
}

// The render list's own references in the slot the frame keeps until the
// GPU has run it.
bool KeptByTheFrame(cframe_frame* frame, const void* object)
{
    // Without an open render list nothing can be kept, so the answer is no and the walk below may
    // use current.
    if (frame == nullptr || frame->current == nullptr) {
        return false;
    }
    // The references lie in a linked list of blocks, and in each block only the first count
    // entries are in use. Objects are compared by address alone.
    for (const cframe_resource_block* block = frame->current->resources[CFRAME_SLOT_KEEP].first; block != nullptr;
         block = block->next) {
        for (uint32_t i = 0; i < block->count; ++i) {
            if (block->entries[i] == object) {
                return true;
            }
        }
    }
    return false;
}

class PassSources : public cframe_test::FrameBuilder {
protected:
    // A new reference on the current instance of a fresh surface.
    cobj_surface_instance* Instance()
    {
        // The instance comes with a reference that the test owns and has to release; null stands
        // for a surface that could not be made.
        cobj_surface* surface = Surface(Format(37), 16, 16);
        return surface != nullptr ? cobj_surface_get_instance(surface) : nullptr;
    }
};

// Ending a pass lets go of its preload sources and of what its last build
// held, and leaves its state invalid; the other passes keep theirs.
TEST_F(PassSources, EndingAPassDropsItsSourcesAndHeldTextures)
{
    cframe_layer_passes list;
    ASSERT_EQ(0, cframe_layer_passes_init(&list, context, nullptr, 0));
    ASSERT_EQ(0, cframe_layer_passes_resize(&list, 2));
    cobj_surface_instance* source = Instance();
    cobj_surface_instance* texture = Instance();
    ASSERT_NE(nullptr, source);
    ASSERT_NE(nullptr, texture);
    // The counts are taken as a base because other holders may have references too; the checks
    // below look only at the difference.
    const int32_t source_count = source->refcount;
    const int32_t texture_count = texture->refcount;
    cframe_layer_pass* first = cframe_layer_passes_get_raw(&list, 0);
    cframe_layer_pass* second = cframe_layer_passes_get_raw(&list, 1);
    // A capture takes its own reference, so the two captures of one source raise its count by 2.
    cframe_frame_shader_capture(&first->state, CFRAME_SLOT_DEPTH, source, 2);
    cframe_frame_shader_capture(&second->state, 0, source, 0);
    // Holding a texture takes over the reference it is given. Without this retain the pass would
    // use up the test's own one, and the count would not rise by 1.
    cobj_surface_instance_retain(texture);
    cframe_frame_shader_hold_texture(&first->state, 3, texture);
    EXPECT_EQ(source_count + 2, source->refcount);
    EXPECT_EQ(texture_count + 1, texture->refcount);

    cframe_pass_term(first);
    EXPECT_EQ(0, first->state.valid);
    EXPECT_EQ(nullptr, first->state.sources[CFRAME_SLOT_DEPTH]);
    EXPECT_EQ(nullptr, first->state.textures[3]);
    EXPECT_EQ(source_count + 1, source->refcount) << "the second pass keeps its source";
    EXPECT_EQ(texture_count, texture->refcount);
    EXPECT_EQ(source, second->state.sources[0]);
    // The list still answers yes, as it looks at each pass and the second one has its source.
    EXPECT_EQ(1, cframe_pass_list_has_preload_sources(&list));

    // The list's term ends the first pass again, which finds nothing.
    cframe_layer_passes_term(&list);
    // Back at the base, so the second pass let go of its source and the first, ended twice,
    // released nothing again.
    EXPECT_EQ(source_count, source->refcount);
    cobj_surface_instance_release(source);
    cobj_surface_instance_release(texture);
}

// Every pass's held textures go to the open render list, which keeps them
// until the GPU has run the frame; the passes hold nothing afterwards, and
// their preload sources stay theirs.
TEST_F(PassSources, FlushingTheListHandsEveryPassesTexturesToTheRenderList)
{
    cframe_manager* manager = Make();
    ASSERT_NE(nullptr, manager);
    ASSERT_EQ(0, cframe_layer_passes_resize(&manager->layer_passes, 3));
    // The list has to be open before the flush, since it is what takes the textures over.
    ASSERT_EQ(1, cframe_frame_ensure_render_list(manager));
    cobj_surface_instance* textures[3] = {Instance(), Instance(), nullptr};
    cobj_surface_instance* source = Instance();
    ASSERT_NE(nullptr, textures[0]);
    ASSERT_NE(nullptr, textures[1]);
    ASSERT_NE(nullptr, source);
    cframe_layer_passes* list = &manager->layer_passes;
    // Pass 0 holds one texture, pass 1 two slots of another, pass 2 none.
    cobj_surface_instance_retain(textures[0]);
    cframe_frame_shader_hold_texture(&list->passes[0].state, 0, textures[0]);
    // One retain for each slot, although both hold the same texture: each slot owns a reference of
    // its own.
    cobj_surface_instance_retain(textures[1]);
    cframe_frame_shader_hold_texture(&list->passes[1].state, 1, textures[1]);
    cobj_surface_instance_retain(textures[1]);
    cframe_frame_shader_hold_texture(&list->passes[1].state, CFRAME_SLOT_STENCIL, textures[1]);
    cframe_frame_shader_capture(&list->passes[2].state, 0, source, 0);
    // Checked before the flush, so the positive answers afterwards can only come from it.
    EXPECT_FALSE(KeptByTheFrame(manager->frame, textures[0]));

    ASSERT_EQ(0, cframe_pass_list_flush_sources(list, manager));
    EXPECT_TRUE(KeptByTheFrame(manager->frame, textures[0]));
    EXPECT_TRUE(KeptByTheFrame(manager->frame, textures[1]));
    for (uint32_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        // Goes through all slots and not just the filled ones, so a texture moved to another slot
        // would show too.
        for (const cobj_surface_instance* held : list->passes[p].state.textures) {
            EXPECT_EQ(nullptr, held);
        }
    }
    EXPECT_EQ(source, list->passes[2].state.sources[0]) << "a preload source is no build's leftover";
    // These give up the test's own references. What the render list and pass 2 hold is theirs to
    // release.
    cobj_surface_instance_release(textures[0]);
    cobj_surface_instance_release(textures[1]);
    cobj_surface_instance_release(source);
}

}  // namespace
