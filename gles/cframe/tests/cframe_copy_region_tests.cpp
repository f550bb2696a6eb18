// Region copies built by frame building's own pass building and run on the
// emulated device: what the copy's render job names, copied while it runs.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "gles/cframe/cframe_copy_region.h"
#include "gles/cframe/cframe_descriptors.h"
#include "gles/cframe/cframe_layer_jobs.h"
#include "gles/cframe/tests/frame_builder.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/uapi/gles_frame_descriptor.h"

namespace copy_region_test {

using cframe_test::FrameBuilder;

// What a render job's frame descriptor said when the job ran.
struct RenderJob {
    uint64_t descriptor;
    uint32_t targets;
    uint32_t dz_enabled;
    uint64_t dz_address;
    uint64_t colour0_address;
};

bool CopyRenderJob(const KmdModelJob* job, RenderJob* seen)
{
    if (job->type != CFRAME_RENDER_JOB_TYPE || job->value == 0) {
        return false;
    }
    const auto* fbd = reinterpret_cast<const uint8_t*>(job->value);
    seen->descriptor = job->value;
    seen->targets = static_cast<uint32_t>(cframe_desc_get(fbd, Kmd::FBD_RT_NUMBER));
    seen->dz_enabled = static_cast<uint32_t>(cframe_desc_get(fbd, Kmd::FBD_DZ_ENABLE));
    seen->dz_address = cframe_desc_get(fbd, Kmd::FBD_DZ_WRITE_ADDRESS);
    seen->colour0_address = cframe_desc_get(fbd + Kmd::GLES_FBD_HEADER_BYTES, Kmd::RTD_COLOR_WRITE_ADDRESS);
    return true;
}

class RealCopies : public FrameBuilder {
protected:
    void SetUp() override
    {
        FrameBuilder::SetUp();
        cframe_set_pass_builder(nullptr);
    }
    // Copies the region of the attachment and waits for the copy; the
    // render jobs the device ran for it, oldest first.
    std::vector<RenderJob> Copy(cframe_manager* manager, uint32_t kind, uint32_t index, int single,
                                cobj_surface_instance** out)
    {
        KmdJobRecorder<RenderJob> ran(CopyRenderJob);
        const cframe_copy_region region = {0, 0, 16, 16};
        cmar_event* event = nullptr;
        *out = cframe_copy_region_pass(manager, &region, kind, index, 0, 0, 0, single, &event);
        EXPECT_NE(nullptr, *out);
        if (event != nullptr) {
            EXPECT_EQ(CMAR_EVENT_COMPLETE, WaitBounded(event));
            cmar_event_release(event);
        }
        return ran.All();
    }
};

// The draws' requests for a Dz buffer outlive a region copy of the frame
// they were made in: the copy's own frame writes one and leaves the
// requests to the frame it was taken from, whose render writes one too and
// ends them.  Without requests no frame names one.
TEST_F(RealCopies, TheDrawsDzRequestsOutliveARegionCopy)
{
    for (const bool requested : {false, true}) {
        SCOPED_TRACE(requested ? "requested" : "not requested");
        cframe_manager* manager = Make(0);
        ASSERT_NE(nullptr, manager);
        BindColour(manager, 64, 32);
        if (requested) {
            cframe_manager_note_draw_discard(manager, 1, 1);
        }
        cobj_surface_instance* copy = nullptr;
        std::vector<RenderJob> jobs = Copy(manager, CFRAME_ATTACHMENT_COLOUR, 0, 0, &copy);
        ASSERT_FALSE(jobs.empty());
        EXPECT_EQ(requested ? 1u : 0u, jobs.back().dz_enabled) << "the copy's frame";
        EXPECT_EQ(requested, jobs.back().dz_address != 0);
        EXPECT_EQ(requested ? 1 : 0, manager->dz.cz_aux_a) << "kept for the frame the copy was taken from";
        EXPECT_EQ(requested ? 1 : 0, manager->dz.cz_aux_b);
        EXPECT_EQ(0, manager->dz.cz_aux_skip_reset);
        cobj_surface_instance_release(copy);

        // The frame's own render, once it ends.
        manager->attachments.dirty_mask = CFRAME_COLOUR_BITS(0);
        KmdJobRecorder<RenderJob> ran(CopyRenderJob);
        cmar_event* done = nullptr;
        ASSERT_EQ(0, cframe_flush(manager, &done, 1, 0));
        ASSERT_NE(nullptr, done);
        EXPECT_EQ(CMAR_EVENT_COMPLETE, WaitBounded(done));
        cmar_event_release(done);
        jobs = ran.All();
        ASSERT_FALSE(jobs.empty());
        EXPECT_EQ(requested ? 1u : 0u, jobs.back().dz_enabled) << "the frame's render";
        EXPECT_EQ(0, manager->dz.cz_aux_a) << "its build ends the requests";
        EXPECT_EQ(0, manager->dz.cz_aux_b);
        Destroy(manager);
    }
}

// A single-attachment copy of colour 1 renders one target, colour 0, and
// writes it into the new surface.
TEST_F(RealCopies, ASingleColourCopyWritesItsSurfaceAsTheFramesOnlyTarget)
{
    cframe_manager* manager = Make(0);
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 64, 32);
    Bind(manager, CFRAME_ATTACHMENT_COLOUR, 1, Surface(Format(37), 64, 32), 64, 32);
    cobj_surface_instance* copy = nullptr;
    const std::vector<RenderJob> jobs = Copy(manager, CFRAME_ATTACHMENT_COLOUR, 1, 1, &copy);
    ASSERT_FALSE(jobs.empty());
    const RenderJob& last = jobs.back();
    EXPECT_EQ(1u, last.targets);
    cobj_surface_body* body = cobj_surface_instance_body(copy);
    ASSERT_NE(nullptr, body);
    const cobj_plane& plane = body->planes[0];
    EXPECT_GE(last.colour0_address, plane.memory.address + plane.offset) << "the copy's surface";
    EXPECT_LT(last.colour0_address, plane.memory.address + plane.offset + plane.size);
    cobj_surface_instance_release(copy);
}

}  // namespace copy_region_test
