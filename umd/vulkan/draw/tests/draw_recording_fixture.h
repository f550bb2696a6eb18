// The recording fixture of the draw tests: a recording command buffer with
// the render passes of pass_recording_fixture.h, on a device that has what
// device creation registers for the draws (the emitter of the tessellation
// passes' transform feedback).
#ifndef UMD_VULKAN_DRAW_TESTS_DRAW_RECORDING_FIXTURE_H
#define UMD_VULKAN_DRAW_TESTS_DRAW_RECORDING_FIXTURE_H

#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/tests/pass_recording_fixture.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/draw/xfb_manager.h"

class DrawRecordingTest : public PassRecordingTest {
protected:
    void SetUp() override
    {
        Core::RegisterTsXfbEmitter(&Core::XfbManager::ProcessTSXfb);
        PassRecordingTest::SetUp();
    }
    // Begins `gles`, a command buffer of the GLES flavour on the fixture's
    // device and allocator, allocated from the fixture's pool.
    void BeginGles(Core::CommandBuffer& gles)
    {
        ASSERT_EQ(gles.Init(Core::CommandBufferAllocateInfo{m_pool.get(), true}), EC_SUCCESS);
        ASSERT_EQ(gles.Begin(Core::CommandBufferBeginInfo{}), EC_SUCCESS);
    }
};

#endif
