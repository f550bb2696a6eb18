// Frames and region copies built by frame building's own pass building
// and run on the emulated device: what their render jobs name, copied
// while the jobs run.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "gles/cframe/transfer/cframe_copy_region.h"
#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/tests/frame_builder.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/uapi/gles_frame_descriptor.h"

namespace device_frames_test {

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

class DeviceFrames : public FrameBuilder {
protected:
    void SetUp() override
    {
        FrameBuilder::SetUp();
        cframe_set_pass_builder(nullptr);
    }
    // Ends the manager's frame with its colour 0 written and waits for it;
    // the flush's status and the render jobs the device ran for it.
    int EndFrame(cframe_manager* manager, std::vector<RenderJob>* jobs)
    {
        manager->attachments.dirty_mask = CFRAME_COLOUR_BITS(0);
        KmdJobRecorder<RenderJob> ran(CopyRenderJob);
        cmar_event* done = nullptr;
        const int status = cframe_flush(manager, &done, 1, 0);
        if (done != nullptr) {
            EXPECT_EQ(CMAR_EVENT_COMPLETE, WaitBounded(done));
            cmar_event_release(done);
        }
        *jobs = ran.All();
        return status;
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
TEST_F(DeviceFrames, TheDrawsDzRequestsOutliveARegionCopy)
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
        ASSERT_EQ(0, EndFrame(manager, &jobs));
        ASSERT_FALSE(jobs.empty());
        EXPECT_EQ(requested ? 1u : 0u, jobs.back().dz_enabled) << "the frame's render";
        EXPECT_EQ(0, manager->dz.cz_aux_a) << "its build ends the requests";
        EXPECT_EQ(0, manager->dz.cz_aux_b);
        Destroy(manager);
    }
}

// A single-attachment copy of colour 1 renders one target, colour 0, and
// writes it into the new surface.
TEST_F(DeviceFrames, ASingleColourCopyWritesItsSurfaceAsTheFramesOnlyTarget)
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

// A frame whose layer record says it uses a coarse-Z buffer that is not
// there, or one too small for the render area (what a failed set-up
// leaves), is not rendered: its chain's build fails and the device runs no
// render job for it.  A record that names a buffer of the area's size, or
// none, lets the frame be rendered.
TEST_F(DeviceFrames, ALayerRecordWithoutItsCoarseZBufferStopsTheFrame)
{
    const uint32_t needed = cframe_cz_layout_for(64, 32, 0).size;
    static uint8_t buffer[65536];
    ASSERT_LE(needed, sizeof(buffer));
    const struct {
        const char* name;
        uint32_t enabled;
        uint64_t address;
        uint32_t size;
        bool rendered;
    } cases[] = {
        {"no coarse Z", 0, 0, 0, true},
        {"a buffer of the area's size", 1, reinterpret_cast<uint64_t>(buffer), needed, true},
        {"no buffer", 1, 0, needed, false},
        {"a buffer too small", 1, reinterpret_cast<uint64_t>(buffer), needed / 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* manager = Make(0);
        ASSERT_NE(nullptr, manager);
        BindColour(manager, 64, 32);
        ASSERT_NE(0u, manager->layer_record_count);
        cframe_layer_record& record = manager->layer_records[0];
        record.cz_enabled = c.enabled;
        record.cz_address = c.address;
        record.cz_size = c.size;
        EXPECT_EQ(c.rendered ? 0 : 1, cframe_layer_state_check(manager));
        // Built as a region copy builds its chain, with no per-layer set-up
        // before it that would refresh the record.
        KmdJobRecorder<RenderJob> ran(CopyRenderJob);
        ASSERT_EQ(1, cframe_frame_ensure_render_list(manager));
        cmar_event* done = manager->frame->current->completion;
        cmar_event_retain(done);
        EXPECT_EQ(c.rendered ? 0 : 1, cframe_build_and_submit(manager, nullptr, -1, 0));
        EXPECT_EQ(0, cframe_frame_flush_queue(manager->frame));
        cframe_frame_close_render_list(manager->frame);
        EXPECT_EQ(CMAR_EVENT_COMPLETE, WaitBounded(done));
        cmar_event_release(done);
        EXPECT_EQ(c.rendered, !ran.All().empty());
        Destroy(manager);
    }
}

}  // namespace device_frames_test
