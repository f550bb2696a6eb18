// The mipmap generation frame on the emulated device: the level jobs it
// builds, the batch it submits, and the bound on batches in flight.
#include <string.h>

#include <bit>

#include <gtest/gtest.h>

#include <vector>

#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/transfer/cframe_resource_set.h"
#include "gles/cframe/tests/frame_builder.h"
#include "gles/cobj/cobj_texture.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/gles_job_chain.h"
#include "umd/desc/dyd.h"
#include "umd/desc/fbd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/sbd.h"

namespace cframe_test {
namespace {

namespace DL = DescLayout;

// Drives a resource set through the cycle of a mipmap generation batch: begin, retain the source
// view, prepare the target, add level jobs, submit. The 3D test reads the job chain back from
// memory before submitting it, then compares it with what the device model recorded. Other tests
// cover the source depths of a slice, the wait above the limit of batches in flight, and submits
// with nothing to run. The fixture owns the set and the views; surfaces belong to the test that
// makes them.
constexpr uint32_t kRgba8 = 37;

class ResourceSet : public FrameBuilder {
protected:
    void SetUp() override
    {
        FrameBuilder::SetUp();
        cframe_set_pass_builder(nullptr);
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // looked for here before the context is used.
        if (HasFatalFailure()) {
            return;
        }
        set = cframe_resource_set_create(context, 0, nullptr, 0);
        ASSERT_NE(nullptr, set);
    }
    void TearDown() override
    {
        // Views and set are given back before the base fixture tears down the context they were
        // made in.
        for (cobj_surface_instance* view : views_) {
            cobj_surface_instance_release(view);
        }
        cframe_resource_set_destroy(set);
        FrameBuilder::TearDown();
    }
    // The caller owns the surface and releases it at the end of the test.
    cobj_surface* Surface3d(uint32_t width, uint32_t height, uint32_t depth)
    {
        const cobj_size size = {width, height, depth};
        cobj_surface* surface = cobj_surface_create(context, 0x200F, &size, Format(kRgba8), 0);
        EXPECT_NE(nullptr, surface);
        return surface;
    }
    // A sampling view of the whole surface, as the texture module makes.
    cobj_surface_instance* View(cobj_surface* surface, uint8_t dims, uint32_t width, uint32_t height, uint32_t depth)
    {
        cobj_texture_desc desc{};
        desc.size = {width, height, depth};
        desc.format = Format(kRgba8);
        desc.levels = 1;
        desc.layers = 1;
        cobj_texture* texture = nullptr;
        EXPECT_EQ(0, cobj_texture_create(&texture, context, dims, &desc));
        if (texture == nullptr) {
            return nullptr;
        }
        // This reference is needed only until the view is set and the texture instance taken. It
        // and the texture are then released, and the returned instance stays with views_ until
        // TearDown, so callers must not release it.
        cobj_surface_instance* source = cobj_surface_get_instance(surface);
        const cobj_surface_view view = {source, {0, 0, 0}, {width, height, depth}, 0};
        cobj_texture_set_view(texture, 0, &view);
        cobj_surface_instance* instance = cobj_texture_get_instance(texture);
        cobj_texture_release(texture);
        cobj_surface_instance_release(source);
        views_.push_back(instance);
        return instance;
    }
    static uint32_t Type(const uint8_t* job)
    {
        return static_cast<uint32_t>(Kmd::GlesCmdGet(job, Kmd::GLES_JOB_TYPE));
    }
    // Descriptors keep only the low half of an address. The high half is borrowed from near, which
    // is right only when both lie in the same 4 GiB range: near 0x7F1230000040 with low32
    // 0x30001000 gives 0x7F1230001000.
    static uint8_t* At(uint32_t low32, const uint8_t* near)
    {
        const uint64_t high = reinterpret_cast<uint64_t>(near) & ~0xFFFFFFFFull;
        return reinterpret_cast<uint8_t*>(high | low32);
    }

    cframe_resource_set* set = nullptr;

private:
    std::vector<cobj_surface_instance*> views_;
};

TEST(ResourceSetDepth, SourceSamplesOfADestinationSlice)
{
    struct Case {
        uint32_t depth;
        uint32_t slice;
        float z0;
        float z1;
    };
    // For an even depth a slice samples the centres of its two source slices: with depth 4 and
    // slice 1 these are 2.5 / 4 = 0.625 and 3.5 / 4 = 0.875. Depth 1 has a single centre, 0.5,
    // used twice. The depth 3 weights come to 5/18 and 13/18, placed evenly around the middle.
    const Case cases[] = {
        {1, 0, 0.5f, 0.5f},
        {4, 0, 0.125f, 0.375f},
        {4, 1, 0.625f, 0.875f},
        // Odd depth 3: n = 1, w = 1/18.
        {3, 0, 0.75f * (1.0f / 18.0f) + (17.0f / 18.0f) * 0.25f, 0.25f * (1.0f / 18.0f) + (17.0f / 18.0f) * 0.75f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " slice " << c.slice);
        // Starts outside the 0 to 1 range, so an output that is never written fails the
        // comparison.
        float z0 = -1.0f;
        float z1 = -1.0f;
        cframe_level_depth_coordinates(c.depth, c.slice, &z0, &z1);
        EXPECT_FLOAT_EQ(c.z0, z0);
        EXPECT_FLOAT_EQ(c.z1, z1);
    }
}

// Two slices of a 3D level: each job draws its slice with the fixed
// program and its own pair of source depths; the device runs both with
// the flush between them.
TEST_F(ResourceSet, ThreeDimensionalSlicesCarryTheProgramAndTheirDepths)
{
    cobj_surface* source = Surface3d(8, 8, 4);
    cobj_surface* target = Surface3d(4, 4, 2);
    ASSERT_NE(nullptr, source);
    ASSERT_NE(nullptr, target);
    cdeps_tracker* source_tracker = Tracker();
    cdeps_tracker* target_tracker = Tracker();
    cobj_surface_instance* view = View(source, COBJ_DIMS_3D, 8, 8, 4);
    ASSERT_NE(nullptr, view);

    ASSERT_EQ(0, cframe_resource_set_begin_batch(set));
    ASSERT_EQ(0, cframe_resource_set_retain_source(set, view));
    ASSERT_EQ(0, cframe_resource_set_order_read(set, source_tracker));
    cobj_surface_instance* destination = nullptr;
    ASSERT_EQ(0, cframe_resource_set_prepare_target(set, target, target_tracker, 1, &destination));
    ASSERT_NE(nullptr, destination);
    // Source width, height and depth come first, then those of the destination.
    const cframe_level_record level = {8, 8, 4, 4, 4, 2};
    // The final argument is 0 here and 1 for the job that ends the batch, as it is for the only
    // job of the 2D test.
    ASSERT_EQ(0, cframe_resource_set_add_level_job(set, CFRAME_LEVEL_MODE_3D, &level, 0, view, destination, 0));
    ASSERT_EQ(0, cframe_resource_set_add_level_job(set, CFRAME_LEVEL_MODE_3D, &level, 1, view, destination, 1));

    // Render, flush, render.
    std::vector<uint8_t*> chain;
    for (uint8_t* job = set->first_job; job != nullptr; job = cframe_job_next(job)) {
        chain.push_back(job);
    }
    ASSERT_EQ(3u, chain.size());
    EXPECT_EQ(Kmd::GLES_JOB_RENDER, Type(chain[0]));
    EXPECT_EQ(Kmd::GLES_JOB_CACHE_FLUSH, Type(chain[1]));
    EXPECT_EQ(48, chain[1][Kmd::GLES_JOB_PAYLOAD_OFFSET]);
    EXPECT_EQ(10, chain[1][Kmd::GLES_JOB_PAYLOAD_OFFSET + 1]);
    EXPECT_EQ(Kmd::GLES_JOB_RENDER, Type(chain[2]));
    const float depths[2][2] = {{0.125f, 0.375f}, {0.625f, 0.875f}};
    const cobj_texture_instance* sampled = cobj_texture_instance_of(view);
    ASSERT_NE(nullptr, sampled);
    for (uint32_t slice = 0; slice < 2; ++slice) {
        SCOPED_TRACE(testing::Message() << "slice " << slice);
        // The renders are at places 0 and 2 of the chain, with the flush at 1.
        uint8_t* job = chain[slice * 2];
        EXPECT_EQ(0u, reinterpret_cast<uint64_t>(job) % CFRAME_LEVEL_JOB_ALIGN);
        EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uint64_t>(job) + CFRAME_LEVEL_JOB_FBD),
                  DL::Load<DL::Rjd::FbdPtr>(job));
        const uint8_t* fbd = job + CFRAME_LEVEL_JOB_FBD;
        // The fields hold the size minus one, so 3 stands for the 4 pixels of the destination.
        EXPECT_EQ(3u, DL::GetBits(fbd, DL::Fbd::Width::offset, DL::Fbd::Width::width));
        EXPECT_EQ(3u, DL::GetBits(fbd, DL::Fbd::Height::offset, DL::Fbd::Height::width));
        EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uint64_t>(job) + CFRAME_LEVEL_JOB_DCD),
                  DL::Load<DL::Fbd::FrameShaderDcdPtr>(fbd));
        // The source's texture descriptor, byte for byte.
        EXPECT_EQ(0, memcmp(job + CFRAME_LEVEL_JOB_TSHARP, sampled->descriptors[0], CFRAME_LEVEL_TSHARP_BYTES));
        // The 3D program, copied as it stands.
        const uint8_t* fsd = job + CFRAME_LEVEL_JOB_PSO + DL::Pso::Fsd::offset / 8;
        const uint8_t* program = At(static_cast<uint32_t>(DL::Load<DL::Fsd::Pc>(fsd)), job);
        EXPECT_EQ(0u, reinterpret_cast<uint64_t>(program) % 64);
        EXPECT_EQ(0, memcmp(program, cframe_level_program_3d, CFRAME_LEVEL_PROGRAM_BYTES));
        EXPECT_EQ(0x01, program[0]);
        EXPECT_EQ(0x58, program[CFRAME_LEVEL_PROGRAM_BYTES - 1]);
        // The slice's two source depths in the constant block.
        uint32_t word = 0;
        memcpy(&word, job + 1564, sizeof(word));
        // The low 28 bits give the address in units of 16 bytes, so 0x03000010 means 0x30000100.
        // 28 bits times 16 just fits in 32 bits, and At supplies the high half.
        const uint8_t* constants = At((word & 0x0FFFFFFFu) * 16u, job);
        float z[8];
        memcpy(z, constants, sizeof(z));
        EXPECT_FLOAT_EQ(depths[slice][0], z[0]);
        EXPECT_FLOAT_EQ(depths[slice][1], z[1]);
        // Only two of the eight floats carry data; the rest must be written as zero, not left as
        // old memory.
        for (uint32_t i = 2; i < 8; ++i) {
            EXPECT_EQ(0.0f, z[i]);
        }
        // The viewport covers the destination.
        const uint8_t* dyd = job + CFRAME_LEVEL_JOB_DYD;
        uint32_t offset_bits = 0;
        memcpy(&offset_bits, dyd, sizeof(offset_bits));
        // Half of the destination's 4 pixels, compared as a float after the raw bits were loaded.
        EXPECT_FLOAT_EQ(2.0f, std::bit_cast<float>(offset_bits));
        EXPECT_EQ(136u, DL::Load<DL::Dyd::SampleLocation>(dyd));
    }

    size_t kept = 0;
    // The return value is a running total of jobs, so the test compares totals before and after
    // instead of expecting a count from zero.
    const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
    cmar_event* done = nullptr;
    ASSERT_EQ(0, cframe_resource_set_submit_batch(set, 0, &done));
    ASSERT_NE(nullptr, done);
    // Submitting takes the batch and its chain away from the set, so the next one must start with
    // begin_batch again.
    EXPECT_EQ(nullptr, set->batch);
    EXPECT_EQ(nullptr, set->first_job);
    // The device's records are read only after this event, or the three jobs might not be there
    // yet.
    ASSERT_EQ(0, cmar_event_wait(set->last_submitted));
    std::vector<KmdModelJob> jobs(1024);
    const uint64_t after = KmdModelGlesJobs(jobs.data(), jobs.size(), &kept);
    ASSERT_EQ(before + 3, after);
    // kept is the number of records copied to the buffer, so the last three are this batch's.
    const KmdModelJob* ran = &jobs[kept - 3];
    EXPECT_EQ(Kmd::GLES_JOB_RENDER, ran[0].type);
    EXPECT_EQ(Kmd::GLES_JOB_CACHE_FLUSH, ran[1].type);
    EXPECT_EQ(Kmd::GLES_JOB_RENDER, ran[2].type);
    EXPECT_EQ(0u, ran[0].channel);
    cmar_event_release(done);
    cobj_surface_release(source);
    cobj_surface_release(target);
}

// Above thirty batches in flight the submitting thread waits for the
// queue: the batch it submits has run when the call returns.
TEST_F(ResourceSet, TheThirtyFirstOutstandingBatchWaitsForTheQueue)
{
    cobj_surface* source = Surface(Format(kRgba8), 8, 8);
    cobj_surface* target = Surface(Format(kRgba8), 4, 4);
    ASSERT_NE(nullptr, source);
    ASSERT_NE(nullptr, target);
    cdeps_tracker* tracker = Tracker();
    cobj_surface_instance* view = View(source, COBJ_DIMS_2D, 8, 8, 1);
    ASSERT_NE(nullptr, view);
    const cframe_level_record level = {8, 8, 1, 4, 4, 1};
    // Runs one whole batch and hands its completion event to the caller, who releases it. It uses
    // EXPECT because a failing ASSERT returns without a value, which a lambda returning a pointer
    // cannot do.
    auto submit = [&]() -> cmar_event* {
        EXPECT_EQ(0, cframe_resource_set_begin_batch(set));
        EXPECT_EQ(0, cframe_resource_set_retain_source(set, view));
        cobj_surface_instance* destination = nullptr;
        EXPECT_EQ(0, cframe_resource_set_prepare_target(set, target, tracker, 1, &destination));
        EXPECT_EQ(0, cframe_resource_set_add_level_job(set, CFRAME_LEVEL_MODE_2D, &level, 0, view, destination, 1));
        cmar_event* done = nullptr;
        EXPECT_EQ(0, cframe_resource_set_submit_batch(set, 0, &done));
        return done;
    };
    // Thirty batches whose completion has not been counted yet.
    __atomic_store_n(&set->outstanding, CFRAME_RESOURCE_SET_MAX_OUTSTANDING, __ATOMIC_RELEASE);
    cmar_event* done = submit();
    ASSERT_NE(nullptr, done);
    // The status is read without waiting first; a wait here would hide a submit that returned too
    // early.
    EXPECT_EQ(CMAR_EVENT_COMPLETE, cmar_event_status(set->last_submitted)) << "finished before returning";
    EXPECT_EQ(0, WaitBounded(done));
    cmar_event_release(done);
    // Takes off only the faked count. The real batch uses the same counter, so storing 0 could
    // overwrite its own change.
    __atomic_sub_fetch(&set->outstanding, CFRAME_RESOURCE_SET_MAX_OUTSTANDING, __ATOMIC_ACQ_REL);
}

// A chain without a batch, or a batch without jobs, submits nothing.
TEST_F(ResourceSet, NothingToSubmitFailsWithoutTouchingTheQueue)
{
    // A pointer that is not null shows that a failing submit clears the output itself.
    cmar_event* done = reinterpret_cast<cmar_event*>(1);
    EXPECT_EQ(2, cframe_resource_set_submit_batch(set, 0, &done));
    EXPECT_EQ(nullptr, done);
    ASSERT_EQ(0, cframe_resource_set_begin_batch(set));
    // An open batch with no job in it gives the same error as no batch at all.
    EXPECT_EQ(2, cframe_resource_set_submit_batch(set, 0, &done));
    cframe_resource_set_reset_chain(set);
    EXPECT_EQ(nullptr, set->batch);
    // With no event recorded and the counter still 0, neither failed submit was counted as a batch
    // in flight.
    EXPECT_EQ(nullptr, set->last_submitted);
    EXPECT_EQ(0u, __atomic_load_n(&set->outstanding, __ATOMIC_ACQUIRE));
}

}  // namespace
}  // namespace cframe_test
