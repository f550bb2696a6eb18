// Subpass shading recorded by a command buffer: the subpass-shading
// command's tables, stores and the pre-frame shader it leaves for the
// render pass's frame buffers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/dcd.h"
#include "umd/desc/fbd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/draw/draw_commands.h"

namespace {

constexpr uint64_t PSO_ADDRESS = 0x0000004512345680ULL;
constexpr unsigned SSDCD_BIT = 8704;

class SubpassShadingTest : public RecordingTest {
protected:
    Core::Pipeline& SubpassPipeline()
    {
        if (!m_program) {
            m_program = std::make_unique<Core::Program>(m_host);
            m_program->kind = Core::PIPELINE_KIND_SUBPASS_SHADING;
            m_program->variants[0].psoAddress = PSO_ADDRESS;
            m_pipeline = std::make_unique<Core::Pipeline>(m_host);
            m_pipeline->SetProgram(m_program.get());
        }
        return *m_pipeline;
    }
    void Bind() { Front().BindPipeline(Core::BIND_POINT_SUBPASS_SHADING, &SubpassPipeline()); }
    const Core::BoundPipelineInfo& Record() { return Impl().GetPipelineInfo(Core::PIPELINE_KIND_SUBPASS_SHADING); }
    uint64_t Callbacks() { return Impl().GetRenderPassInstance().GetFbdCallbackCount(); }

    std::unique_ptr<Core::Program> m_program;
    std::unique_ptr<Core::Pipeline> m_pipeline;
};

TEST_F(SubpassShadingTest, WithoutAProgramNothingIsRecorded)
{
    const std::vector<Instruction> before = Recorded();
    vkCmdSubpassShadingQORVIX(m_cb);
    const std::vector<Instruction> after = Recorded();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(Callbacks(), 0u);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), Core::JOB_INDEX_START);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

TEST_F(SubpassShadingTest, TheStoredDrawCallBecomesThePreFrameShaderOfEveryFrameBuffer)
{
    Bind();
    const size_t before = Recorded().size();
    vkCmdSubpassShadingQORVIX(m_cb);
    const std::vector<Instruction> all = Recorded();
    const std::vector<Instruction> list(all.begin() + static_cast<long>(before), all.end());
    const std::vector<DescWrite> writes = DescWrites(list);

    const Core::GpuRmu* rmu = Record().currentRmu;
    ASSERT_NE(rmu, nullptr);
    const auto rmuPtr = LastWrite(writes, SSDCD_BIT + DescLayout::Dcd::RmuPtr::offset);
    const auto psoPtr = LastWrite(writes, SSDCD_BIT + DescLayout::Dcd::PsoPtr::offset);
    ASSERT_TRUE(rmuPtr.has_value());
    ASSERT_TRUE(psoPtr.has_value());
    EXPECT_EQ(rmuPtr->value, reinterpret_cast<uint64_t>(rmu) & 0xFFFFFFFFu);
    EXPECT_EQ(psoPtr->value, PSO_ADDRESS & 0xFFFFFFFFu);

    // The root and the changed sub-areas are stored, then one barrier.
    std::vector<uint64_t> stores;
    for (const Instruction& inst : list) {
        if (inst.opCode == Core::CQ::Cmd::LdSt::opCode) {
            if (stores.empty()) {
                EXPECT_EQ(Core::CQ::GetField<Core::CQ::Cmd::LdSt::TcmByteAddr>(inst.words[3]), 1088u)
                    << "the first store is the root";
            }
            stores.push_back(inst.words[1] | static_cast<uint64_t>(inst.words[2] & 0xFFFFU) << 32);
        }
    }
    ASSERT_GE(stores.size(), 1u);
    EXPECT_EQ(CountOp(list, Core::CQ::Cmd::Barrier::opCode), 1u);
    EXPECT_EQ(CountOp(list, Core::CQ::Cmd::Emit::opCode), 0u) << "the render pass runs it";
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), Core::JOB_INDEX_START + 1);

    // The callback the command left writes the pre-frame fields of a frame
    // buffer descriptor and leaves the rest alone.
    ASSERT_EQ(Callbacks(), 1u);
    GpuFbd fbd;
    memset(&fbd, 0xFF, sizeof(fbd));
    EXPECT_EQ(Impl().GetRenderPassInstance().RunFbdCallbacks(&fbd), EC_SUCCESS);
    using namespace DescLayout::Fbd;
    EXPECT_EQ(DescLayout::Load<FrameShaderDcdPtr>(&fbd), stores[0] & 0xFFFFFFFFu);
    EXPECT_EQ(DescLayout::Load<PreFrame>(&fbd), 1u);
    EXPECT_EQ(DescLayout::Load<JobMode>(&fbd), 1u);
    EXPECT_EQ(DescLayout::Load<NoDepth>(&fbd), 1u);
    EXPECT_EQ(DescLayout::Load<LdAttachmentEnable>(&fbd), 1u);
    EXPECT_EQ(DescLayout::Load<HeapPtr>(&fbd), 0u);
    EXPECT_EQ(DescLayout::Load<PostFrame>(&fbd), 0u);
    EXPECT_EQ(DescLayout::Load<CzEnable>(&fbd), 0u);
    EXPECT_EQ(DescLayout::Load<PreFrameTexcoordMode>(&fbd), 0u);
    EXPECT_EQ(DescLayout::Load<MsaaMode>(&fbd), 0u);
    EXPECT_EQ(DescLayout::GetBits(&fbd, 0, 64), ~0ULL) << "fields the callback does not own stay";
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The second command's resource table starts as a copy of the first, and
// only the sub-areas changed since are stored again.
TEST_F(SubpassShadingTest, ASecondCommandStartsFromTheFirstTable)
{
    Bind();
    vkCmdSubpassShadingQORVIX(m_cb);
    Core::GpuRmu* first = Record().currentRmu;
    ASSERT_NE(first, nullptr);
    memset(first->bytes, 0x5A, sizeof(first->bytes));
    auto countStores = [](const std::vector<Instruction>& list) { return CountOp(list, Core::CQ::Cmd::LdSt::opCode); };
    const size_t firstStores = countStores(Recorded());
    vkCmdSubpassShadingQORVIX(m_cb);
    const Core::GpuRmu* second = Record().currentRmu;
    ASSERT_NE(second, first);
    EXPECT_EQ(memcmp(second->bytes, first->bytes, sizeof(first->bytes)), 0);
    const size_t secondStores = countStores(Recorded()) - firstStores;
    EXPECT_GE(secondStores, 1u);
    EXPECT_LT(secondStores, firstStores);
    EXPECT_EQ(Callbacks(), 2u);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_BINNING), Core::JOB_INDEX_START + 2);
}

// A program whose variant changed with the bound sets is bound again with
// the new variant before the command writes the variant's PSO.
TEST_F(SubpassShadingTest, AChangedVariantIsBoundBeforeItsPsoIsWritten)
{
    Bind();
    vkCmdSubpassShadingQORVIX(m_cb);
    EXPECT_EQ(Record().variant, 0u);
    m_program->variants[1].psoAddress = PSO_ADDRESS + 0x1000;
    m_program->selectedVariant = 1;
    const size_t before = Recorded().size();
    vkCmdSubpassShadingQORVIX(m_cb);
    EXPECT_EQ(Record().variant, 1u);
    const std::vector<Instruction> all = Recorded();
    const std::vector<Instruction> list(all.begin() + static_cast<long>(before), all.end());
    const auto psoPtr = LastWrite(DescWrites(list), SSDCD_BIT + DescLayout::Dcd::PsoPtr::offset);
    ASSERT_TRUE(psoPtr.has_value());
    EXPECT_EQ(psoPtr->value, (PSO_ADDRESS + 0x1000) & 0xFFFFFFFFu);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// With command memory used up the command cannot build its tables: the
// failure is the buffer's error at once (End reports it), and no frame
// shader that would read missing tables is left for the render pass.
TEST_F(SubpassShadingTest, AFailedTableIsError1AndLeavesNoFrameShader)
{
    Bind();
    Core::CommandMemAllocator& memory = *Impl().GetCommandMemAllocator();
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    UseUpCommandMemory(memory);
    vkCmdSubpassShadingQORVIX(m_cb);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(Callbacks(), 0u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

// A uniform table that cannot be built (its miscellaneous block finds no
// memory, while the table itself and the resource table do) is error 1:
// the binding tables built after it do not turn it back into success, and
// no frame shader is left for the render pass.
TEST_F(SubpassShadingTest, AFailedUniformTableIsError1AndLeavesNoFrameShader)
{
    SubpassPipeline();
    m_program->info.urtFlags = 1U << 2;   // the program reads the miscellaneous block
    Bind();
    const float constants[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    vkCmdSetBlendConstants(m_cb, constants);   // the block has changed
    ASSERT_NE(Impl().GetResourceState().commandAreaDirtyMask & Core::CommandAreaDirty::INTERNAL_UNIFORM, 0u);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    UseUpCommandMemory(*Impl().GetCommandMemAllocator(), {Core::DEV_MEM_TYPE_CMD_SMALL});
    vkCmdSubpassShadingQORVIX(m_cb);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(Callbacks(), 0u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

// A frame shader the render pass cannot keep is reported: host memory for
// the callback record is the command pool's.
TEST_F(SubpassShadingTest, ACallbackThatCannotBeKeptIsError2)
{
    CountingAllocator counted;
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(m_device, &poolInfo, &counted.callbacks, &pool), VK_SUCCESS);
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_device, pool, cb));
    Core::CommandBuffer& front = *Core::ApiObjectCast<Core::CommandBuffer*>(cb);
    front.BindPipeline(Core::BIND_POINT_SUBPASS_SHADING, &SubpassPipeline());
    counted.FailAll(true);
    vkCmdSubpassShadingQORVIX(cb);
    counted.FailAll(false);
    EXPECT_EQ(front.GetImpl().GetRenderPassInstance().GetFbdCallbackCount(), 0u);
    EXPECT_EQ(front.GetImpl().GetErrorState(), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkEndCommandBuffer(cb), VK_ERROR_OUT_OF_HOST_MEMORY);
    vkDestroyCommandPool(m_device, pool, nullptr);
}

}  // namespace
