// GL images with their shared trackers, the upload module's CPU path and
// the paletted decoder, on contexts over the emulated device.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/objects/gles_image.h"
#include "gles/cstate/objects/texture/gles_upload.h"
#include "gles/cstate/tests/gles_egl_fixture.h"
#include "gles/cstate/tests/gles_state_fixture.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/uapi/gles_frame_descriptor.h"
#include "platform/uapi/gles_job_chain.h"

namespace {

constexpr uint64_t kHeapFlags = 0x200F;
// These rows are indexes into gles_format_table, not GL enums or format ids.
// gles_format_client_word and gles_format_reference take the same row, so one constant names a
// format for surfaces, CPU images and the paletted decoder alike.
constexpr uint32_t kRowRgba8 = 2;
constexpr uint32_t kRowEtc2Rgb8 = 30;
constexpr uint32_t kRowPalette4Rgba8 = 89;
constexpr uint32_t kRowPalette8Rgba8 = 94;
constexpr uint32_t kRowR8 = 101;
constexpr uint32_t kRowRgb8 = 88;

// Each test builds surfaces with Surface, puts them under images with Apply, and checks the
// outcome through CountOf (tracker references) or Read (texels). References are counted by hand: a
// test gives back what it took, so that the refcount checks at its end come out exact.
class GlesImageTest : public GlesStateTest {
protected:
    // The caller owns the one reference returned and gives it back with cobj_surface_release. The
    // check here only records a failure and still returns the pointer, so a test that goes on to
    // use the surface asserts it is not null first.
    cobj_surface* Surface(uint32_t row, uint32_t width, uint32_t height)
    {
        const cobj_size size{width, height, 1};
        cobj_surface* surface = cobj_surface_create(device, kHeapFlags, &size,
                                                    gles_format_word_set_layout(gles_format_client_word(row), 0), 0);
        EXPECT_NE(nullptr, surface);
        return surface;
    }
    // An image over `surface` as applied storage leaves it.
    static void Apply(gles_image* image, cobj_surface* surface)
    {
        // gles_image_destroy drops the image's surface reference, so the image needs one of its
        // own. Without this retain, the destroy would give back the test's reference and the later
        // cobj_surface_release would touch a freed surface.
        cobj_surface_retain(surface);
        image->primary = surface;
        // The format is that of RGBA8 whatever the surface holds, so only surfaces made from
        // kRowRgba8 belong under Apply. The active tracker is not touched: a shared surface's
        // tracker is taken up only by a later gles_image_select_tracker.
        image->format = gles_format_reference(kRowRgba8);
    }
    // The references the context holds on the surface's shared tracker.
    static int32_t CountOf(gles_context* context, cobj_surface* surface)
    {
        void* value = nullptr;
        // The map and the hold found in it are read under the upload mutex, and only the copied
        // number leaves the locked section, because a release may remove the hold as soon as the
        // mutex is free.
        pthread_mutex_lock(&context->upload.mutex);
        const int found = cutils_uintmap_lookup(&context->upload.shared_trackers,
                                                reinterpret_cast<uintptr_t>(surface), &value);
        const int32_t count = found == 0 ? static_cast<gles_shared_tracker_hold*>(value)->count : 0;
        pthread_mutex_unlock(&context->upload.mutex);
        return count;
    }
    // Copies the surface into tightly packed bytes by describing the vector as a CPU image and
    // letting the view copy into it. The row has to be the format the surface was made with, and
    // width and height its size, since the vector is sized from them alone.
    std::vector<uint8_t> Read(cobj_surface* surface, uint32_t row, uint32_t width, uint32_t height)
    {
        // Two texel sizes are told apart: 4 bytes when the row's format id is 37, and 1 byte
        // otherwise. A row with any other texel size would need a case here, or the vector and the
        // steps below would be too small for it.
        const uint32_t texel = gles_format_table[row].format_id == 37 ? 4 : 1;
        std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * texel);
        cobj_cpu_image image{};
        image.base = reinterpret_cast<uint64_t>(bytes.data());
        // Steps are given in bits as well as bytes. For a 3 x 1 RGBA8 surface the texel step is 32
        // bits or 4 bytes, and the row step is 3 * 4 * 8 = 96 bits, so rows follow one another
        // with no padding.
        image.x_step_bits = static_cast<int32_t>(texel * 8);
        image.x_step_bytes = texel;
        image.y_step_bits = static_cast<int32_t>(width * texel * 8);
        image.format = gles_format_client_word(row);
        image.extent[0] = width;
        image.extent[1] = height;
        image.extent[2] = 1;
        // The view is set up over this instance, so the reference is kept until the copy has run
        // and is given back only then.
        cobj_surface_instance* instance = cobj_surface_get_instance(surface);
        cobj_surface_view view;
        cobj_surface_view_init(&view, instance);
        EXPECT_EQ(0, cobj_surface_view_copy_to_memory(&image, &view));
        cobj_surface_instance_release(instance);
        return bytes;
    }
};

TEST_F(GlesImageTest, ImagesOverASharedSurfaceShareOneTracker)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    cobj_surface* shared = Surface(kRowRgba8, 8, 8);
    cobj_surface* plain = Surface(kRowRgba8, 8, 8);
    ASSERT_NE(nullptr, shared);
    ASSERT_NE(nullptr, plain);
    // The mark is what makes gles_image_select_tracker leave the image's own tracker for the
    // shared one. It has to be set before the selections below; `plain` goes without it as the
    // counterexample.
    cobj_surface_mark_shared(shared);

    gles_image a, b, own;
    ASSERT_EQ(0, gles_image_init(context, &a));
    ASSERT_EQ(0, gles_image_init(context, &b));
    ASSERT_EQ(0, gles_image_init(context, &own));
    Apply(&a, shared);
    Apply(&b, shared);
    Apply(&own, plain);
    EXPECT_EQ(0, gles_image_select_tracker(&a));
    EXPECT_EQ(0, gles_image_select_tracker(&b));
    EXPECT_EQ(0, gles_image_select_tracker(&own));
    // Selecting again keeps the one reference the image holds.
    EXPECT_EQ(0, gles_image_select_tracker(&b));
    // Images over the marked surface point at the same tracker, which is neither's embedded one,
    // while the image over the unmarked surface stays on its own and adds nothing to the context's
    // map.
    EXPECT_EQ(a.active_tracker, b.active_tracker);
    EXPECT_NE(&a.tracker, a.active_tracker);
    EXPECT_EQ(&own.tracker, own.active_tracker);
    EXPECT_EQ(2, CountOf(context, shared));
    EXPECT_EQ(0, CountOf(context, plain));
    EXPECT_EQ(CDEPS_STATE_DEFINED, a.active_tracker->state);

    // Each image gives back exactly the one reference it took: the count goes from 2 to 1 to 0,
    // even though `b` selected its tracker twice.
    gles_image_destroy(&a);
    EXPECT_EQ(1, CountOf(context, shared));
    gles_image_destroy(&b);
    EXPECT_EQ(0, CountOf(context, shared));
    gles_image_destroy(&own);
    // The images dropped their surface references: ours are the last.
    EXPECT_EQ(1, __atomic_load_n(&shared->refcount, __ATOMIC_RELAXED));
    cobj_surface_release(shared);
    cobj_surface_release(plain);
}

// Synchronising from a description that names the image's surfaces changes
// nothing; a surface shared as an EGL image since the last one moves the
// image onto the surface's shared tracker all the same.
// Contexts of different share groups that take one shared surface get one
// tracker for it: each holds its own references, whose pairs on two
// threads balance, and a context torn down with references left gives
// them back, the last one freeing the tracker.
TEST_F(GlesImageTest, ContextsOfDifferentShareGroupsShareOneTracker)
{
    gles_context* first = Create(3);
    gles_context* second = Create(3);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    // Contexts of one share group would prove less: the tracker has to be found through the
    // surface itself, with nothing else in common between the two contexts.
    ASSERT_NE(first->share_group, second->share_group);
    cobj_surface* surface = Surface(kRowRgba8, 8, 8);
    ASSERT_NE(nullptr, surface);
    cobj_surface_mark_shared(surface);
    gles_image a;
    gles_image b;
    ASSERT_EQ(0, gles_image_init(first, &a));
    ASSERT_EQ(0, gles_image_init(second, &b));
    Apply(&a, surface);
    Apply(&b, surface);
    EXPECT_EQ(0, gles_image_select_tracker(&a));
    EXPECT_EQ(0, gles_image_select_tracker(&b));
    // The lookup takes a surface and no context, and adds no reference: the total is still 2
    // afterwards, one for each image. The pointer stays good only as long as somebody holds the
    // tracker.
    gles_shared_tracker* shared = gles_shared_tracker_find(surface);
    ASSERT_NE(nullptr, shared);
    EXPECT_EQ(&shared->tracker, a.active_tracker);
    EXPECT_EQ(&shared->tracker, b.active_tracker);
    // The total is the sum of what the contexts hold, here 1 + 1. The two CountOf checks below
    // tell this apart from one context holding both references.
    EXPECT_EQ(2, shared->count);
    EXPECT_EQ(1, CountOf(first, surface));
    EXPECT_EQ(1, CountOf(second, surface));

    // Each thread writes its own slot only, and the sum is read after both joins, so the counters
    // need no lock.
    int failures[2] = {0, 0};
    gles_context* by_thread[2] = {first, second};
    auto work = [&](int slot) {
        for (int i = 0; i < 1000; ++i) {
            // The two images keep the tracker alive during the loops, so each acquire must return
            // that same record and not a new one. A failed acquire skips the release, which would
            // otherwise give back the reference of an image.
            if (gles_shared_tracker_acquire(by_thread[slot], surface) != shared) {
                ++failures[slot];
                continue;
            }
            gles_shared_tracker_release(by_thread[slot], surface);
        }
    };
    std::thread one(work, 0);
    std::thread two(work, 1);
    one.join();
    two.join();
    EXPECT_EQ(0, failures[0] + failures[1]);
    EXPECT_EQ(2, shared->count);
    // A release by a context that holds nothing changes nothing.
    cobj_surface* other = Surface(kRowRgba8, 8, 8);
    // Nobody has acquired a tracker for `other`, so the release finds no hold in the second
    // context. It must return without touching the count of the tracker the context does hold for
    // the first surface.
    gles_shared_tracker_release(second, other);
    cobj_surface_release(other);

    gles_image_destroy(&a);
    EXPECT_EQ(1, shared->count);
    EXPECT_EQ(0, CountOf(first, surface));
    // The second context is torn down holding an image's reference and one
    // more: both go back and the tracker with them.
    ASSERT_EQ(shared, gles_shared_tracker_acquire(second, surface));
    // One reference is that of image `b`, the other the plain acquire just made; both belong to
    // the second context.
    EXPECT_EQ(2, shared->count);
    // The image gives its own reference back here, taking the total from 2 to 1. What is left for
    // gles_context_destroy to return is the acquire that was never paired with a release.
    gles_image_destroy(&b);
    EXPECT_EQ(1, shared->count);
    gles_context_destroy(second);
    // The context has just been destroyed by hand, so its pointer is taken out of the fixture's
    // list, which would otherwise still name a freed context.
    contexts.erase(std::remove(contexts.begin(), contexts.end(), second), contexts.end());
    // The teardown gave back the last reference, so the record is gone from the lookup although
    // the surface itself is still alive.
    EXPECT_EQ(nullptr, gles_shared_tracker_find(surface));
    cobj_surface_release(surface);
}

TEST_F(GlesImageTest, SynchronisingTheSameSurfacesReportsNoChange)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    cobj_surface* surface = Surface(kRowRgba8, 4, 4);
    ASSERT_NE(nullptr, surface);
    gles_image_surface description;
    gles_image_surface_init(&description);
    gles_image_surface_set_primary(&description, surface);
    description.format = gles_format_reference(kRowRgba8);
    gles_image image;
    ASSERT_EQ(0, gles_image_init(context, &image));
    // The return value tells whether the surfaces changed: 1 when the empty image takes up the
    // description, 0 when the same description comes again.
    EXPECT_EQ(1, gles_image_sync_from_desc(&image, &description));
    EXPECT_EQ(0, gles_image_sync_from_desc(&image, &description));
    EXPECT_EQ(&image.tracker, image.active_tracker);
    EXPECT_EQ(0, CountOf(context, surface));

    cobj_surface_mark_shared(surface);
    // The result stays 0 although the active tracker moves, because it speaks of the surfaces
    // only. Code that has to know about the tracker must look at active_tracker and not at this
    // return value.
    EXPECT_EQ(0, gles_image_sync_from_desc(&image, &description));
    EXPECT_NE(&image.tracker, image.active_tracker);
    EXPECT_EQ(1, CountOf(context, surface));
    EXPECT_EQ(0, gles_image_sync_from_desc(&image, &description));
    EXPECT_EQ(1, CountOf(context, surface)) << "one reference per image";
    gles_image_destroy(&image);
    EXPECT_EQ(0, CountOf(context, surface));
    // The description holds a surface reference apart from the image's, so it is released in its
    // own right, after the image and before the test's last reference.
    gles_image_surface_release(&description);
    cobj_surface_release(surface);
}

TEST_F(GlesImageTest, DescriptionsAndStencilTrackers)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    cobj_surface* surface = Surface(kRowRgba8, 4, 4);
    ASSERT_NE(nullptr, surface);
    gles_image_surface description;
    gles_image_surface_init(&description);
    // Setting a surface returns 1 when the description changed and 0 when it already named that
    // surface. The second call takes no further reference, so the refcount stays at 2: the test's
    // and the description's.
    EXPECT_EQ(1, gles_image_surface_set_primary(&description, surface));
    EXPECT_EQ(0, gles_image_surface_set_primary(&description, surface));
    EXPECT_EQ(2, __atomic_load_n(&surface->refcount, __ATOMIC_RELAXED));
    // The same surface may serve as primary and stencil at once. Replacing the stencil by null
    // counts as a change too, and gives back the reference the stencil slot held: after the
    // release below the refcount is 1 again.
    EXPECT_EQ(1, gles_image_surface_set_stencil(&description, surface));
    EXPECT_EQ(1, gles_image_surface_set_stencil(&description, nullptr));
    gles_image_surface_release(&description);
    EXPECT_EQ(nullptr, description.primary);
    EXPECT_EQ(1, __atomic_load_n(&surface->refcount, __ATOMIC_RELAXED));

    gles_image image;
    ASSERT_EQ(0, gles_image_init(context, &image));
    Apply(&image, surface);
    // Without a separate stencil surface the stencil word is the primary's.
    EXPECT_EQ(gles_image_get_format_word(&image, 0), gles_image_get_format_word(&image, 1));
    EXPECT_EQ(cobj_surface_get_format(surface), gles_image_get_format_word(&image, 0));
    // The first call makes the stencil tracker and the second finds it there. The pointer has to
    // stay the same, or whatever was recorded in the first tracker would be lost to later users of
    // the image.
    EXPECT_EQ(0, gles_image_attach_tracker(&image));
    cdeps_tracker* stencil = image.stencil_tracker;
    ASSERT_NE(nullptr, stencil);
    EXPECT_EQ(0, gles_image_attach_tracker(&image));
    EXPECT_EQ(stencil, image.stencil_tracker);
    gles_image_destroy(&image);
    cobj_surface_release(surface);
}

TEST_F(GlesImageTest, SharedTrackerPairsOnTwoThreadsBalance)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    cobj_surface* surface = Surface(kRowRgba8, 4, 4);
    ASSERT_NE(nullptr, surface);
    // Run once with a reference held throughout (the record stays) and
    // once without (threads create and free it in turn).
    for (int hold = 0; hold < 2; ++hold) {
        SCOPED_TRACE(hold);
        // In the second pass this extra reference keeps the record in place, so the threads only
        // move its count. In the first pass nothing holds it, and the count may fall to 0 and the
        // record be made anew between any two iterations.
        gles_shared_tracker* held = hold != 0 ? gles_shared_tracker_acquire(context, surface) : nullptr;
        int failures[2] = {0, 0};
        auto work = [&](int slot) {
            for (int i = 0; i < 1000; ++i) {
                // Only null counts as a failure here. In the pass without a held reference the
                // record can be freed and created again, so its address may differ from one
                // iteration to the next.
                if (gles_shared_tracker_acquire(context, surface) == nullptr) {
                    ++failures[slot];
                    continue;
                }
                gles_shared_tracker_release(context, surface);
            }
        };
        std::thread first(work, 0);
        std::thread second(work, 1);
        first.join();
        second.join();
        EXPECT_EQ(0, failures[0] + failures[1]);
        // What remains is exactly what was held before the threads started: 0 in the first pass
        // and 1 in the second. A lost or doubled update in either thread would show as another
        // number.
        EXPECT_EQ(hold, CountOf(context, surface));
        if (held != nullptr) {
            gles_shared_tracker_release(context, surface);
        }
        EXPECT_EQ(0, CountOf(context, surface));
    }
    // A null surface yields no tracker and leaves nothing to release.
    EXPECT_EQ(nullptr, gles_shared_tracker_acquire(context, nullptr));
    cobj_surface_release(surface);
}

TEST_F(GlesImageTest, ModuleTermFreesTrackersLeftInTheMap)
{
    gles_context* context = Create(2);
    ASSERT_NE(nullptr, context);
    cobj_surface* surface = Surface(kRowRgba8, 4, 4);
    ASSERT_NE(nullptr, surface);
    // Two acquires of one surface share one record with a count of 2, and neither is released. The
    // context's destruction therefore has to drop the whole record whatever its count says.
    ASSERT_NE(nullptr, gles_shared_tracker_acquire(context, surface));
    ASSERT_NE(nullptr, gles_shared_tracker_acquire(context, surface));
    EXPECT_EQ(2, CountOf(context, surface));
    // Destroying the context frees the record (the leak check sees it).
    gles_context_destroy(context);
    // The destroyed context is the only one this test created, so the fixture's list is emptied
    // rather than searched.
    contexts.clear();
    cobj_surface_release(surface);
}

TEST_F(GlesImageTest, PalettedLevelsDecode)
{
    gles_context* context = Create(1);
    ASSERT_NE(nullptr, context);
    cobj_surface* surface = Surface(kRowRgba8, 3, 1);
    ASSERT_NE(nullptr, surface);
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    cobj_surface_view view;
    cobj_surface_view_init(&view, instance);

    // 16 colours of 4 bytes, colour i = (i, 2i, 3i, 255); indices 0x5A 0x3F:
    // pixels 5, 10, 3 (the low nibble of the second byte is unused).
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < 16; ++i) {
        // The factors 1, 2 and 3 make the channels differ, so that a swapped channel order or a
        // wrong palette entry would change the bytes read back. The largest value is 3 * 15 = 45,
        // well within a byte.
        data.insert(data.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(2 * i), static_cast<uint8_t>(3 * i), 255});
    }
    // The high nibble is the earlier pixel: 0x5A gives index 5 and then 10, and 0x3F gives 3.
    // Index 5 decodes to (5, 10, 15, 255), index 10 to (10, 20, 30, 255) and index 3 to (3, 6, 9,
    // 255).
    data.push_back(0x5A);
    data.push_back(0x3F);
    gles_paletted_source source{};
    source.data = data.data();
    // The size is 16 * 4 = 64 palette bytes and 2 index bytes, 66 in all, which is exactly what
    // three pixels of 4 bits need when the last byte is rounded up.
    source.data_size = data.size();
    source.width = 3;
    source.height = 1;
    source.depth = 1;
    EXPECT_EQ(0, gles_paletted_decode(&view, &source, 0, kRowPalette4Rgba8));
    EXPECT_EQ((std::vector<uint8_t>{5, 10, 15, 255, 10, 20, 30, 255, 3, 6, 9, 255}), Read(surface, kRowRgba8, 3, 1));

    // Data one index byte short of the level, or of the 8-bit palette, is
    // refused before anything is read.
    source.data_size = data.size() - 1;
    // With 65 bytes the second index byte is missing, and the decoder returns 3 instead of
    // decoding the two pixels that are there.
    EXPECT_EQ(3, gles_paletted_decode(&view, &source, 0, kRowPalette4Rgba8));
    source.data_size = data.size();
    EXPECT_EQ(3, gles_paletted_decode(&view, &source, 1, kRowPalette4Rgba8));
    // An 8-bit palette of 4-byte colours takes 256 * 4 = 1024 bytes before the first index, so 66
    // bytes cannot even hold the colours.
    EXPECT_EQ(3, gles_paletted_decode(&view, &source, 0, kRowPalette8Rgba8));
    // One byte per colour is not a palette; the refusal says how many.
    testing::internal::CaptureStderr();
    EXPECT_EQ(3, gles_paletted_decode(&view, &source, 0, kRowR8));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("GLES:  \nSource palette bytes per color(1) mismatch.\n")) << log;
    // No data: nothing to do.
    source.data = nullptr;
    // A null pointer is success and not an error, even with data_size still at 66.
    EXPECT_EQ(0, gles_paletted_decode(&view, &source, 0, kRowPalette4Rgba8));
    cobj_surface_instance_release(instance);
    cobj_surface_release(surface);
}

TEST_F(GlesImageTest, CpuUploadsLandInTheView)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    gles_upload_object* object = gles_context_get_upload_object(context);
    ASSERT_NE(nullptr, object);
    // One reference is the context's own and one was taken by gles_context_get_upload_object for
    // the test, which gives it back at the end. Tests that read context->upload.object directly
    // borrow the object and release nothing.
    EXPECT_EQ(2, object->refcount);

    // A 4 x 4 block of ETC2 data at texel (4, 8) of a 16 x 16 linear
    // surface is block (1, 2): 8-byte blocks, 4 to a row.
    cobj_surface* surface = Surface(kRowEtc2Rgb8, 16, 16);
    ASSERT_NE(nullptr, surface);
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    cobj_surface_view view;
    cobj_surface_view_init(&view, instance);
    // Origin and extent are in texels even for a block format, so the 4 x 4 extent stands for a
    // single block. Both have to fall on block boundaries.
    view.origin[0] = 4;
    view.origin[1] = 8;
    view.extent[0] = 4;
    view.extent[1] = 4;
    const uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    cobj_cpu_image image{};
    image.base = reinterpret_cast<uint64_t>(block);
    // For compressed data a step moves by one block and not by one texel: 8 bytes, or 64 bits. The
    // source is a single block wide, so its row step is the same 64 bits.
    image.x_step_bits = 64;
    image.x_step_bytes = 8;
    image.y_step_bits = 64;
    image.format = gles_format_client_word(kRowEtc2Rgb8);
    image.extent[0] = 4;
    image.extent[1] = 4;
    image.extent[2] = 1;
    cmar_event* event = nullptr;
    EXPECT_EQ(0, gles_upload_into_surface(context, &image, &view, nullptr, 0, &event));
    // This upload is finished by the CPU before the call returns, so there is nothing to wait for
    // and the event stays null.
    EXPECT_EQ(nullptr, event);
    cobj_plane& p = cobj_surface_instance_body(instance)->planes[0];
    cobj_memory_copy* map = nullptr;
    // The mapping covers just this plane's part of the memory. Offsets into it count from
    // p.offset, so the position below adds p.origin but not p.offset.
    const cobj_memory_range range{&p.memory, static_cast<int64_t>(p.offset), static_cast<int64_t>(p.size)};
    ASSERT_EQ(0, cobj_memory_copy_create(&map, instance, &range));
    // Texel row 8 is block row 8 / 4 = 2, hence two row strides, and texel column 4 is block
    // column 1, hence 8 bytes more. The check that follows keeps the 8-byte comparison inside the
    // mapping.
    const uint64_t at = p.origin + 2 * static_cast<uint64_t>(p.row_stride) + 8;
    ASSERT_LE(at + 8, map->mapping.size);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 8),
              std::vector<uint8_t>(map->mapping.cpu + at, map->mapping.cpu + at + 8));
    cobj_memory_copy_release(map);
    // An offset inside a block is refused as an invalid operation.
    view.origin[0] = 2;
    EXPECT_EQ(3, gles_upload_into_surface(context, &image, &view, nullptr, 0, &event));
    EXPECT_EQ(GLES_ERROR_INVALID_OPERATION, TakeError(context).kind);
    cobj_surface_instance_release(instance);
    cobj_surface_release(surface);
    gles_upload_object_release(object);
}

TEST_F(GlesImageTest, PalettedLevelsDecodeOnTheJobQueue)
{
    gles_context* context = Create(1);
    ASSERT_NE(nullptr, context);
    cobj_surface* surface = Surface(kRowRgba8, 2, 2);
    ASSERT_NE(nullptr, surface);
    gles_image image;
    ASSERT_EQ(0, gles_image_init(context, &image));
    Apply(&image, surface);

    // 8-bit indices over 256 colours, colour i = (i, i, i, 255); the
    // second level's indices follow the first level's single one.
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < 256; ++i) {
        const auto v = static_cast<uint8_t>(i);
        data.insert(data.end(), {v, v, v, 255});
    }
    // The first index, 9, is the first level's; 1, 2, 3 and 4 are those of the 2 x 2 second level.
    // Should the offset be ignored, the first pixel read back would be 9 instead of 1. The data is
    // 1024 + 1 + 4 = 1029 bytes long.
    data.insert(data.end(), {9, 1, 2, 3, 4});
    gles_upload_request request{};
    request.source.data = data.data();
    request.source.data_size = data.size();
    request.source.width = 2;
    request.source.height = 2;
    request.source.depth = 1;
    // The offset counts index bytes after the palette: 1 steps over the first level's single
    // index, so decoding starts at byte 1024 + 1.
    request.source.level_offset = 1;
    request.row = kRowPalette8Rgba8;
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    cobj_surface_view_init(&request.view, instance);
    cmar_event* done = nullptr;
    // Here 1 means the job was queued; it says nothing of how the decoding ends. The data stays in
    // the test's vector, which therefore has to outlive the job.
    ASSERT_EQ(1, gles_upload_schedule(context, image.active_tracker, &request, nullptr, &done));
    ASSERT_NE(nullptr, done);
    EXPECT_EQ(0, cmar_event_wait(done));
    cmar_event_release(done);
    // The event tells of this one upload, while this call waits for the context's queued CPU jobs.
    // The surface is read back only after both.
    gles_cpu_jobs_wait(context);
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255}),
              Read(surface, kRowRgba8, 2, 2));

    // A level the data cannot hold fails its job: the context reports
    // GL_OUT_OF_MEMORY at its next command, and the level is not written.
    request.source.level_offset = 2;
    // Offset 2 would need 1024 + 2 + 4 = 1030 bytes and there are 1029. Queueing still succeeds,
    // since the size is checked by the job, and with no event asked for the failure can be seen
    // only through the context.
    ASSERT_EQ(1, gles_upload_schedule(context, image.active_tracker, &request, nullptr, nullptr));
    gles_cpu_jobs_wait(context);
    // A failed job does not raise the GL error itself. The failure is turned into the context's
    // error here, so the wait has to come first and TakeError after.
    gles_cpu_jobs_report_failure(context);
    EXPECT_EQ(GLES_ERROR_OUT_OF_MEMORY, TakeError(context).kind);
    // The pixels of the upload that worked are still there, which shows the failed job wrote
    // nothing, not even a part of the level.
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255}),
              Read(surface, kRowRgba8, 2, 2));
    cobj_surface_instance_release(instance);
    gles_image_destroy(&image);
    cobj_surface_release(surface);
}

TEST_F(GlesImageTest, MakingAnImageShared)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    gles_image empty, image;
    ASSERT_EQ(0, gles_image_init(context, &empty));
    ASSERT_EQ(0, gles_image_init(context, &image));
    // An image without a surface has nothing to share and is refused with 7, a different status
    // from the 6 given further down to an image that is shared already.
    EXPECT_EQ(7, gles_image_make_shared(&empty));
    cobj_surface* surface = Surface(kRowRgba8, 4, 4);
    ASSERT_NE(nullptr, surface);
    Apply(&image, surface);

    // A plain instance is its own CPU view once settled.
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    cobj_surface_instance* readable = nullptr;
    // The readable instance comes with a reference of its own even when it is the very instance
    // passed in, which is why the test releases both pointers.
    EXPECT_EQ(0, gles_surface_instance_for_cpu(context, instance, image.active_tracker, &readable));
    EXPECT_EQ(instance, readable);
    cobj_surface_instance_release(readable);
    cobj_surface_instance_release(instance);

    // Sharing marks the surface and moves the image from its embedded tracker to the surface's
    // shared one in one step, with no separate selection needed.
    ASSERT_EQ(0, gles_image_make_shared(&image));
    EXPECT_NE(0, cobj_surface_is_shared(surface));
    EXPECT_NE(&image.tracker, image.active_tracker);
    // The EGL side's reference and the image's.
    EXPECT_EQ(2, CountOf(context, surface));
    EXPECT_EQ(6, gles_image_make_shared(&image));

    gles_image other;
    ASSERT_EQ(0, gles_image_init(context, &other));
    Apply(&other, surface);
    // The surface is marked by now, so another image over it joins the same tracker: 2 references
    // become 3.
    ASSERT_EQ(0, gles_image_select_tracker(&other));
    EXPECT_EQ(image.active_tracker, other.active_tracker);
    EXPECT_EQ(3, CountOf(context, surface));
    gles_image_destroy(&other);
    gles_image_destroy(&image);
    gles_image_destroy(&empty);
    // Destroying the images gives back two of the three tracker references. The one taken for the
    // EGL side belongs to no image here, so the test plays that side and releases it.
    gles_shared_tracker_release(context, surface);
    EXPECT_EQ(0, CountOf(context, surface));
    // Two references are left at this point: the one Surface returned and the one
    // gles_image_make_shared took for the EGL side.
    cobj_surface_release(surface);
    cobj_surface_release(surface);
}

TEST_F(GlesImageTest, ReinterpretationKeepsTheMemory)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    const struct {
        uint32_t row;
        bool compressed_layout;
        uint32_t id;  // 0: none
        // The width expected of the reinterpreted surface, counted in units of its plain format. A
        // 16 texel wide ETC2 surface becomes 16 / 4 = 4 wide, one texel for each block, while
        // formats without blocks keep 16.
        uint32_t width;
    } cases[] = {{kRowRgba8, false, 41, 16},
                 {kRowEtc2Rgb8, false, 95, 4},
                 {kRowR8, false, 13, 16},
                 {kRowRgb8, false, 0, 0},
                 {kRowRgba8, true, 41, 16}};
    // This picks the layout field and the compression bit out of a format word, so that the
    // arrangement can be compared while the format id is allowed to differ.
    constexpr cobj_format kArrangement = (COBJ_FORMAT_LAYOUT_MASK << COBJ_FORMAT_LAYOUT_SHIFT) | COBJ_FORMAT_VRLC_BIT;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.row << (c.compressed_layout ? " in the compressed layout" : ""));
        const cobj_size size{16, 16, 1};
        const cobj_format word =
            c.compressed_layout
                ? gles_format_word_set_layout(gles_format_client_word(c.row), COBJ_LAYOUT_ADAPTIVE_64) |
                      COBJ_FORMAT_VRLC_BIT
                : gles_format_word_set_layout(gles_format_client_word(c.row), 0);
        cobj_surface* surface = cobj_surface_create(device, kHeapFlags, &size, word, 0);
        ASSERT_NE(nullptr, surface);
        cobj_surface_instance* instance = cobj_surface_get_instance(surface);
        // The count is noted first because the new surface keeps the instance alive: it must be
        // one higher while `plain` exists and back at this number once `plain` is released or
        // where none was made.
        const int32_t references = __atomic_load_n(&instance->refcount, __ATOMIC_RELAXED);
        cobj_surface* plain = gles_upload_reinterpret(device, instance);
        if (c.id == 0) {
            // This row has no plain format to be seen as, and the refusal must not leave a
            // reference behind on the instance.
            EXPECT_EQ(nullptr, plain);
        } else {
            ASSERT_NE(nullptr, plain);
            EXPECT_EQ(c.id, cobj_format_id(cobj_surface_get_format(plain)));
            // Seen in the memory's own arrangement: a compressed store read
            // or written as plain texels would be garbage.
            EXPECT_EQ(word & kArrangement, cobj_surface_get_format(plain) & kArrangement);
            EXPECT_EQ(c.width, cobj_surface_get_width(plain));
            cobj_surface_instance* over = cobj_surface_get_instance(plain);
            // Equal addresses in both planes show that the new surface lies over the same memory
            // and is not a copy of it. The formats may differ but no texel has moved.
            for (uint32_t p = 0; p < 2; ++p) {
                EXPECT_EQ(cobj_surface_instance_body(instance)->planes[p].memory.address,
                          cobj_surface_instance_body(over)->planes[p].memory.address);
            }
            cobj_surface_instance_release(over);
            EXPECT_EQ(references + 1, __atomic_load_n(&instance->refcount, __ATOMIC_RELAXED));
            cobj_surface_release(plain);
        }
        EXPECT_EQ(references, __atomic_load_n(&instance->refcount, __ATOMIC_RELAXED));
        cobj_surface_instance_release(instance);
        cobj_surface_release(surface);
    }
}

// A whole copy draws the source over the target, a copy at an offset its
// rectangle by the fill pass, each with the built-in copy program, and
// both complete on the device.  Neither leaves the target bound.
TEST_F(GlesImageTest, GpuTransfersAtAnOffsetAreDrawnAndLeaveNothingBound)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    gles_upload_object* object = context->upload.object;
    cobj_surface* from = Surface(kRowRgba8, 4, 4);
    cobj_surface* to = Surface(kRowRgba8, 4, 4);
    ASSERT_NE(nullptr, from);
    ASSERT_NE(nullptr, to);
    cobj_surface_instance* source = cobj_surface_get_instance(from);
    cobj_surface_instance* destination = cobj_surface_get_instance(to);
    gles_image image;
    ASSERT_EQ(0, gles_image_init(context, &image));
    // A whole copy draws the source over the target; one at an offset
    // draws its rectangle there.
    for (const int32_t offset : {0, 1}) {
        SCOPED_TRACE(offset);
        // The empty region at the end stands for the whole source. The offset is used for both
        // axes; at 1 the 4 x 4 source reaches one texel past the 4 x 4 target on each, and the
        // copy still has to complete.
        const gles_upload_job job{source, nullptr, destination, &image.tracker, offset, offset, {}};
        cmar_event* event = nullptr;
        EXPECT_EQ(0, gles_upload_blit(object, &job, &event, 0));
        ASSERT_NE(nullptr, event);
        // The value starts at -1 so that a wait which returns without filling it in cannot pass
        // for a copy that completed with 0.
        int32_t done = -1;
        EXPECT_EQ(0, cmar_event_wait_timeout(event, &done, 20000000000ull));
        EXPECT_EQ(0, done) << "the drawn copy completes";
        cmar_event_release(event);
        void* bound = nullptr;
        cdeps_tracker* tracker = nullptr;
        // Status 3 is the answer when the manager has no render target bound. The blit binds the
        // destination for its draw, and a target left behind would receive whatever is drawn next.
        EXPECT_EQ(3, cframe_get_render_target(object->main_manager, 2, 0, &bound, &tracker));
    }
    // A part of the source is drawn by the fill pass too; a part reaching
    // past the source's edge is refused before anything is bound.
    const gles_upload_job part{source, nullptr, destination, &image.tracker, 0, 0, {1, 1, 2, 3}};
    cmar_event* drawn = nullptr;
    EXPECT_EQ(0, gles_upload_blit(object, &part, &drawn, 0));
    ASSERT_NE(nullptr, drawn);
    int32_t part_done = -1;
    EXPECT_EQ(0, cmar_event_wait_timeout(drawn, &part_done, 20000000000ull));
    EXPECT_EQ(0, part_done);
    cmar_event_release(drawn);
    // One region is too wide, 2 + 3 = 5, and the other too tall, 1 + 4 = 5, against a source of 4,
    // so each axis is tried alone. A refusal hands out no event.
    for (const gles_upload_region past : {gles_upload_region{2, 0, 3, 4}, gles_upload_region{0, 1, 4, 4}}) {
        const gles_upload_job job{source, nullptr, destination, &image.tracker, 0, 0, past};
        cmar_event* none = nullptr;
        EXPECT_EQ(GLES_STATUS_FAILED, gles_upload_blit(object, &job, &none, 0));
        EXPECT_EQ(nullptr, none);
    }
    void* left = nullptr;
    cdeps_tracker* left_tracker = nullptr;
    EXPECT_EQ(3, cframe_get_render_target(object->main_manager, 2, 0, &left, &left_tracker));
    // A converting upload goes through the GPU as a whole copy from a
    // staging surface, and records nothing itself.
    uint8_t texels[64] = {};
    cobj_cpu_image image_in{};
    image_in.base = reinterpret_cast<uint64_t>(texels);
    image_in.x_step_bits = 32;
    image_in.x_step_bytes = 4;
    // Four texels of 32 bits make a row of 128 bits, and four such rows fill the 64 bytes exactly.
    image_in.y_step_bits = 128;
    image_in.format = gles_format_client_word(kRowRgba8);
    image_in.extent[0] = 4;
    image_in.extent[1] = 4;
    image_in.extent[2] = 1;
    cobj_surface_view view;
    cobj_surface_view_init(&view, destination);
    cmar_event* event = nullptr;
    // The 1 asks for the converting path, so unlike the plain CPU upload this call hands back an
    // event, and the destination is complete only after the wait on it.
    EXPECT_EQ(0, gles_upload_into_surface(context, &image_in, &view, nullptr, 1, &event));
    ASSERT_NE(nullptr, event);
    int32_t done = -1;
    EXPECT_EQ(0, cmar_event_wait_timeout(event, &done, 20000000000ull));
    EXPECT_EQ(0, done);
    cmar_event_release(event);
    EXPECT_EQ(0u, TakeError(context).kind);
    EXPECT_EQ(0, gles_upload_copy_instance(object, source, nullptr, destination));
    gles_image_destroy(&image);
    cobj_surface_instance_release(source);
    cobj_surface_instance_release(destination);
    cobj_surface_release(from);
    cobj_surface_release(to);
}

// A converting copy, with a value or without, is one GPU job drawing its
// source into the bound destination's own memory, and leaves nothing
// bound.  The value stands for the target's layer while the draw is set
// up; the frame stores into the layer the target was bound with.
uint64_t WrittenBy(const KmdModelJob* job)
{
    // Only render jobs store colour, so other job types give 0, which the callers take as "writes
    // nothing".
    if (job->type != Kmd::GLES_JOB_RENDER) {
        return 0;
    }
    // The descriptor's address is followed from the job's command stream and then read as an
    // ordinary pointer, which works because the emulated device's memory is addressable by the
    // CPU. A stream that sets no descriptor gives 0 and is not read.
    const uint64_t rtd = cstate_test::Followed(*job, Kmd::CP_POINTER_RTD);
    return rtd != 0 ? Kmd::GlesCmdGet(reinterpret_cast<const uint8_t*>(rtd), Kmd::RTD_COLOR_WRITE_ADDRESS) : 0;
}
// A filter for KmdJobRecorder: jobs that store no colour are dropped, so the number of recorded
// values is the number of render jobs that wrote a target.
bool CopyWrite(const KmdModelJob* job, uint64_t* write)
{
    *write = WrittenBy(job);
    return *write != 0;
}

TEST_F(GlesImageTest, AConvertingCopyIsOneJobDrawingIntoTheDestination)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    gles_upload_object* object = context->upload.object;
    cobj_surface* from = Surface(kRowRgba8, 4, 4);
    const cobj_size layered{4, 4, 3};
    cobj_surface* to = cobj_surface_create(device, kHeapFlags, &layered,
                                           gles_format_word_set_layout(gles_format_client_word(kRowRgba8), 0), 0);
    ASSERT_NE(nullptr, from);
    ASSERT_NE(nullptr, to);
    cobj_surface_instance* source = cobj_surface_get_instance(from);
    cobj_surface_instance* destination = cobj_surface_get_instance(to);
    const cobj_plane& plane = cobj_surface_instance_body(destination)->planes[0];
    // With a layer stride of 0 every layer would start at the same address, and the comparison of
    // the two writes below could not tell layer 2 from layer 0.
    ASSERT_GT(plane.layer_stride, 0);
    gles_image image;
    ASSERT_EQ(0, gles_image_init(context, &image));
    const gles_upload_job job{source, nullptr, destination, &image.tracker, 0, 0, {}};
    const uint32_t two = 2;
    uint64_t first = 0;
    uint64_t third = 0;
    // The first pass gives no value and the second gives 2. The addresses stored are kept apart in
    // `first` and `third` to be compared once both copies have run.
    for (const uint32_t* layer : {static_cast<const uint32_t*>(nullptr), &two}) {
        SCOPED_TRACE(layer != nullptr ? *layer : 0);
        std::vector<uint64_t> writes;
        {
            KmdJobRecorder<uint64_t> ran(CopyWrite);
            ASSERT_EQ(0, gles_upload_convert_into(object, &job, layer));
            // The conversion hands out no event, so its completion is awaited through the
            // destination's tracker. The recorded jobs are read only after that, or the render job
            // could still be missing.
            ASSERT_EQ(0, cdeps_tracker_wait_all(&image.tracker));
            writes = ran.All();
        }
        ASSERT_EQ(1u, writes.size()) << "one render job draws the copy";
        (layer != nullptr ? third : first) = writes[0];
        void* bound = nullptr;
        cdeps_tracker* tracker = nullptr;
        EXPECT_EQ(3, cframe_get_render_target(object->main_manager, 2, 0, &bound, &tracker));
    }
    // The value 2 must not move the store: both addresses are the start of the plane, where layer
    // 0 lies, and not two layer strides further on.
    EXPECT_EQ(first, third) << "both draw into the bound layer";
    EXPECT_EQ(plane.memory.address + plane.offset, first) << "the destination's own memory";
    EXPECT_EQ(0u, TakeError(context).kind);
    gles_image_destroy(&image);
    cobj_surface_instance_release(source);
    cobj_surface_instance_release(destination);
    cobj_surface_release(from);
    cobj_surface_release(to);
}

// A whole blit binds a surface of its own over the destination's instance:
// were the source to become that surface's instance instead of being
// drawn, nothing would read it and the destination would keep what it
// held.  The blit is one draw of the source and one render job writing the
// destination's own memory; into a destination of the compressed layout
// too, whose blocks (plane 1) the render job writes.
struct BlitJob {
    uint32_t type;
    uint64_t write;
};
// Unlike CopyWrite this keeps each job, whatever its type, so that a test can count the binning
// jobs as draws and also prove that nothing ran. `write` is 0 for jobs that store no colour.
bool CopyBlitJob(const KmdModelJob* job, BlitJob* seen)
{
    seen->type = job->type;
    seen->write = WrittenBy(job);
    return true;
}

TEST_F(GlesImageTest, AWholeBlitDrawsItsSourceIntoTheDestinationsMemory)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    gles_upload_object* object = context->upload.object;
    struct Case {
        const char* what;
        uint32_t size;
        uint32_t layout;  // of the destination
        cobj_format compressed;
        // The plane whose address the render job must store to: 0 for the linear destination, and
        // 1 for the compressed one, whose plane 0 holds something other than the colour blocks.
        uint32_t written_plane;
    };
    const Case cases[] = {
        {"linear", 4, 0, 0, 0},
        {"compressed", 64, COBJ_LAYOUT_ADAPTIVE_64, COBJ_FORMAT_VRLC_BIT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cobj_surface* from = Surface(kRowRgba8, c.size, c.size);
        const cobj_size size{c.size, c.size, 1};
        cobj_surface* to = cobj_surface_create(
            device, kHeapFlags, &size,
            gles_format_word_set_layout(gles_format_client_word(kRowRgba8), c.layout) | c.compressed, 0);
        ASSERT_NE(nullptr, from);
        ASSERT_NE(nullptr, to);
        cobj_surface_instance* source = cobj_surface_get_instance(from);
        cobj_surface_instance* destination = cobj_surface_get_instance(to);
        // This refers into the instance's body, so it may be used only until the instance is
        // released at the end of the pass.
        const cobj_plane& plane = cobj_surface_instance_body(destination)->planes[c.written_plane];
        gles_image image;
        ASSERT_EQ(0, gles_image_init(context, &image));
        const gles_upload_job job{source, nullptr, destination, &image.tracker, 0, 0, {}};
        std::vector<BlitJob> jobs;
        {
            KmdJobRecorder<BlitJob> ran(CopyBlitJob);
            cmar_event* event = nullptr;
            ASSERT_EQ(0, gles_upload_blit(object, &job, &event, 0));
            ASSERT_NE(nullptr, event);
            int32_t done = -1;
            EXPECT_EQ(0, cmar_event_wait_timeout(event, &done, 20000000000ull));
            EXPECT_EQ(0, done);
            cmar_event_release(event);
            jobs = ran.All();
        }
        std::vector<uint64_t> writes;
        size_t draws = 0;
        for (const BlitJob& seen : jobs) {
            // A draw shows up as a binning job and the store as a render job, so each is counted
            // on its own. One of either means the source went through the pipeline once.
            draws += seen.type == Kmd::GLES_JOB_BINNING ? 1 : 0;
            if (seen.write != 0) {
                writes.push_back(seen.write);
            }
        }
        EXPECT_EQ(1u, draws) << "the source is drawn";
        ASSERT_EQ(1u, writes.size()) << "one render job";
        EXPECT_EQ(plane.memory.address + plane.offset, writes[0]) << "the destination's own memory";
        EXPECT_EQ(0u, TakeError(context).kind);
        gles_image_destroy(&image);
        cobj_surface_instance_release(source);
        cobj_surface_instance_release(destination);
        cobj_surface_release(from);
        cobj_surface_release(to);
    }
}

// A blit without an event is one GPU job like any other: its render job
// writes the destination's own memory, a wait on the destination's
// tracker waits for it, and nothing stays bound.  Its failures come
// before anything is bound or run.
TEST_F(GlesImageTest, ASyncBlitIsWaitedForThroughTheDestinationsTracker)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    gles_upload_object* object = context->upload.object;
    cobj_surface* from = Surface(kRowRgba8, 4, 4);
    // The destination is larger than the source so that the copy at offset 2 fits whole: 2 + 4 =
    // 6, within 8.
    cobj_surface* to = Surface(kRowRgba8, 8, 8);
    ASSERT_NE(nullptr, from);
    ASSERT_NE(nullptr, to);
    cobj_surface_instance* source = cobj_surface_get_instance(from);
    cobj_surface_instance* destination = cobj_surface_get_instance(to);
    const cobj_plane& plane = cobj_surface_instance_body(destination)->planes[0];
    gles_image image;
    ASSERT_EQ(0, gles_image_init(context, &image));
    for (const int32_t offset : {0, 2}) {
        SCOPED_TRACE(offset);
        const gles_upload_job job{source, nullptr, destination, &image.tracker, offset, offset, {}};
        std::vector<BlitJob> jobs;
        {
            KmdJobRecorder<BlitJob> ran(CopyBlitJob);
            ASSERT_EQ(0, gles_upload_blit_sync(object, &job, 0));
            // With no event to wait on, the tracker named in the job is the only handle on the
            // blit. Waiting here, inside the recorder's scope, makes sure its jobs have been
            // recorded before they are read.
            ASSERT_EQ(0, cdeps_tracker_wait_all(&image.tracker));
            jobs = ran.All();
        }
        size_t draws = 0;
        std::vector<uint64_t> writes;
        for (const BlitJob& seen : jobs) {
            draws += seen.type == Kmd::GLES_JOB_BINNING ? 1 : 0;
            if (seen.write != 0) {
                writes.push_back(seen.write);
            }
        }
        EXPECT_EQ(1u, draws) << "the source is drawn";
        ASSERT_EQ(1u, writes.size()) << "one render job";
        // The address is the plane's start at offset 2 as well: the frame stores to the target as
        // bound, and the offset only places the rectangle that is drawn into it.
        EXPECT_EQ(plane.memory.address + plane.offset, writes[0]) << "the destination's own memory";
        void* bound = nullptr;
        cdeps_tracker* tracker = nullptr;
        EXPECT_EQ(3, cframe_get_render_target(object->main_manager, 2, 0, &bound, &tracker));
    }
    {
        KmdJobRecorder<BlitJob> ran(CopyBlitJob);
        // The region ends at column 2 + 3 = 5 of a source 4 wide. The next job fails for a
        // different reason, having no source at all.
        const gles_upload_job past{source, nullptr, destination, &image.tracker, 0, 0, {2, 0, 3, 4}};
        EXPECT_EQ(GLES_STATUS_FAILED, gles_upload_blit_sync(object, &past, 0));
        const gles_upload_job none{nullptr, nullptr, destination, &image.tracker, 0, 0, {}};
        EXPECT_EQ(GLES_STATUS_FAILED, gles_upload_blit_sync(object, &none, 0));
        // The manager is taken away for a single call and put back right after. The check in
        // between only records a failure and does not return, so the pointer is restored in either
        // case.
        cframe_manager* manager = object->main_manager;
        object->main_manager = nullptr;
        const gles_upload_job job{source, nullptr, destination, &image.tracker, 0, 0, {}};
        EXPECT_EQ(GLES_STATUS_FAILED, gles_upload_blit_sync(object, &job, 0)) << "no main frame manager";
        object->main_manager = manager;
        // Waiting before the list is read rules out a job that was queued but had not run yet.
        EXPECT_EQ(0, cdeps_tracker_wait_all(&image.tracker));
        EXPECT_TRUE(ran.All().empty()) << "nothing ran";
    }
    EXPECT_EQ(0u, TakeError(context).kind);
    gles_image_destroy(&image);
    cobj_surface_instance_release(source);
    cobj_surface_instance_release(destination);
    cobj_surface_release(from);
    cobj_surface_release(to);
}

// Under the 32x4 interleave a compressed image's headers serve one layer:
// no layer of a layered one can be copied alone.  Its first layer is
// refused as its later ones are, so that a copy of every sample fails
// before it has copied any, and no job runs.
TEST_F(GlesImageTest, NoLayerOfALayeredImageWhoseHeadersServeOneLayerIsCopied)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    gles_upload_object* object = context->upload.object;
    const cobj_size size{32, 32, 4};
    const cobj_format word =
        gles_format_word_set_layout(gles_format_client_word(kRowRgba8), COBJ_LAYOUT_TILED_32X4) | COBJ_FORMAT_VRLC_BIT;
    cobj_surface* from = cobj_surface_create(device, kHeapFlags, &size, word, 0);
    cobj_surface* to = cobj_surface_create(device, kHeapFlags, &size, word, 0);
    ASSERT_NE(nullptr, from);
    ASSERT_NE(nullptr, to);
    cobj_surface_instance* instance = cobj_surface_get_instance(from);
    ASSERT_NE(nullptr, instance);
    const cobj_surface_body* body = cobj_surface_instance_body(instance);
    ASSERT_EQ(4u, body->layers);
    // This is the condition the refusal rests on. If the layout ever gave plane 0 a layer stride,
    // the copies below would no longer test it, so the test stops here instead.
    ASSERT_EQ(0, cobj_surface_plane_layer_stride(body, 0)) << "the headers serve one layer";
    cobj_surface_instance_release(instance);
    gles_image images[2];
    ASSERT_EQ(0, gles_image_init(context, &images[0]));
    ASSERT_EQ(0, gles_image_init(context, &images[1]));
    // Layer 0 is tried along with layer 1 because its headers sit at the start of the plane, where
    // a copy could seem possible; it must be turned down all the same.
    for (uint32_t layer = 0; layer < 2; ++layer) {
        SCOPED_TRACE(testing::Message() << "layer " << layer);
        gles_upload_image_copy copy{};
        copy.source = from;
        copy.source_tracker = &images[0].tracker;
        copy.destination = to;
        copy.destination_tracker = &images[1].tracker;
        copy.source_box = {0, 0, 32, 32};
        copy.slices[0] = layer;
        copy.slices[1] = layer;
        KmdJobRecorder<BlitJob> ran(CopyBlitJob);
        cmar_event* event = nullptr;
        // The status is NOT_ELIGIBLE and not FAILED, which sets a copy this path does not take
        // apart from one that went wrong.
        EXPECT_EQ(GLES_STATUS_NOT_ELIGIBLE, gles_upload_copy_image(context, object, &copy, &event));
        EXPECT_EQ(nullptr, event);
        EXPECT_TRUE(ran.All().empty()) << "nothing was copied";
    }
    gles_image_destroy(&images[0]);
    gles_image_destroy(&images[1]);
    cobj_surface_release(from);
    cobj_surface_release(to);
}

// Under the profile that batches uploads, a whole copy waits in the
// transfer frame; one bound in target mode 2 or 4 never does: it is drawn
// at once on the main path, its event handed out, nothing left pending.
TEST_F(GlesImageTest, ACopyInTargetModeTwoOrFourIsNeverBatched)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    gles_upload_object* object = context->upload.object;
    cobj_surface* from = Surface(kRowRgba8, 8, 8);
    cobj_surface* to = Surface(kRowRgba8, 8, 8);
    ASSERT_NE(nullptr, from);
    ASSERT_NE(nullptr, to);
    gles_image images[2];
    ASSERT_EQ(0, gles_image_init(context, &images[0]));
    ASSERT_EQ(0, gles_image_init(context, &images[1]));
    const uint32_t flags = context->driver_context->application_flags;
    // The flag is added to those already set and the old value is put back after the loop, since
    // it lives in the driver context and not in this test's objects.
    context->driver_context->application_flags = flags | 0x10000u;
    // Mode 0 comes first to show that batching is really on. Without it, modes 2 and 4 being drawn
    // at once would prove nothing.
    for (const uint32_t mode : {0u, 2u, 4u}) {
        SCOPED_TRACE(mode);
        gles_upload_image_copy copy{};
        copy.source = from;
        copy.source_tracker = &images[0].tracker;
        copy.destination = to;
        copy.destination_tracker = &images[1].tracker;
        copy.source_box = {0, 0, 8, 8};
        copy.mode = mode;
        std::vector<BlitJob> jobs;
        cmar_event* event = nullptr;
        {
            KmdJobRecorder<BlitJob> ran(CopyBlitJob);
            ASSERT_EQ(0, gles_upload_copy_image(context, object, &copy, &event));
            // Only a copy drawn on the main path has an event. Its pointer is not cleared after
            // the release because the checks below still compare it with null, without following
            // it.
            if (event != nullptr) {
                int32_t done = -1;
                EXPECT_EQ(0, cmar_event_wait_timeout(event, &done, 20000000000ull));
                EXPECT_EQ(0, done);
                cmar_event_release(event);
            }
            jobs = ran.All();
        }
        size_t renders = 0;
        for (const BlitJob& seen : jobs) {
            renders += seen.type == Kmd::GLES_JOB_RENDER ? 1 : 0;
        }
        if (mode == 0) {
            EXPECT_EQ(nullptr, event) << "batched";
            EXPECT_EQ(1, context->upload.pending_transfer);
            EXPECT_EQ(0u, renders) << "nothing drawn yet";
            // The batched copy is sent here, before the next mode runs, so that pending_transfer
            // starts each pass at 0 and the checks for modes 2 and 4 see only their own copy.
            gles_flush_pending_uploads(context);
            EXPECT_EQ(0, context->upload.pending_transfer);
        } else {
            EXPECT_NE(nullptr, event) << "drawn on the main path";
            EXPECT_EQ(0, context->upload.pending_transfer);
            EXPECT_NE(0u, renders) << "drawn before the call returned";
        }
        void* bound = nullptr;
        cdeps_tracker* tracker = nullptr;
        EXPECT_EQ(3, cframe_get_render_target(object->main_manager, 2, 0, &bound, &tracker)) << "nothing left bound";
    }
    context->driver_context->application_flags = flags;
    // The copies all write `to` and record in this tracker, which is embedded in the image. It is
    // waited on before the images that contain the trackers are destroyed.
    EXPECT_EQ(0, cdeps_tracker_wait_all(&images[1].tracker));
    EXPECT_EQ(0u, TakeError(context).kind);
    gles_image_destroy(&images[0]);
    gles_image_destroy(&images[1]);
    cobj_surface_release(from);
    cobj_surface_release(to);
}

TEST_F(GlesImageTest, PendingTransfersFlushBeforeTheNextCommand)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    // Nothing pending: the transfer frame is left alone.
    gles_flush_pending_uploads(context);
    EXPECT_EQ(0, context->upload.pending_transfer);
    // The flag is set by hand with no copy recorded behind it. The flush has to cope with an empty
    // transfer frame, clear the flag and raise no GL error.
    context->upload.pending_transfer = 1;
    gles_flush_pending_uploads(context);
    EXPECT_EQ(0, context->upload.pending_transfer);
    EXPECT_EQ(0u, TakeError(context).kind);
}

TEST_F(GlesImageTest, DirectFormats)
{
    const struct {
        uint32_t row;
        int direct;
    } cases[] = {{kRowRgba8, 0}, {kRowEtc2Rgb8, 1}, {kRowR8, 0}};
    for (const auto& c : cases) {
        // Of the three rows only the block-compressed ETC2 one counts as direct; the uncompressed
        // RGBA8 and R8 do not. The row is printed on failure because the loop sets no trace.
        EXPECT_EQ(c.direct, gles_format_word_is_direct(gles_format_client_word(c.row))) << c.row;
    }
}

}  // namespace
