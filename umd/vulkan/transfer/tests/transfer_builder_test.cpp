// What a transfer operation tells its job builder about one draw: the
// graphics state its program is built for, the attachment slots of its
// source view, by format and aspect, and the quad's position and texture
// coordinates.
#include <gtest/gtest.h>

#include <tuple>
#include <utility>
#include <vector>

#include "umd/vulkan/transfer/tests/transfer_recording_fixture.h"
#include "umd/desc/cjd.h"
#include "umd/desc/jdh.h"
#include "umd/vulkan/cmdbuf/cjd_spliter.h"
#include "umd/vulkan/cmdbuf/dummy_program.h"
#include "umd/vulkan/renderpass/damage_region.h"
#include "umd/vulkan/resource/tests/image_info.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/transfer/buffer_transfer.h"
#include "umd/vulkan/transfer/transfer_builder.h"

namespace {

class TransferBuilderTest : public TransferRecordingTest {
protected:
    // Every Emit recorded so far: {channel, job, chain end}.
    std::vector<std::tuple<uint32_t, uint64_t, bool>> RecordedEmits()
    {
        std::vector<std::tuple<uint32_t, uint64_t, bool>> out;
        for (const Instruction& inst : Recorded()) {
            if (inst.opCode == OP_EMIT && inst.words.size() == 3) {
                out.emplace_back(Core::CQ::GetField<Core::CQ::Cmd::Emit::SubChannelType>(inst.words[0]),
                                 EmitAddress(inst),
                                 Core::CQ::GetField<Core::CQ::Cmd::Emit::ChainEndFlag>(inst.words[2]) != 0);
            }
        }
        return out;
    }

    // The syncs recorded so far: {source mask, destination mask}.
    std::vector<std::pair<uint32_t, uint32_t>> RecordedSyncs()
    {
        std::vector<std::pair<uint32_t, uint32_t>> syncs;
        Core::CommandListPool& pool = *Impl().GetCommandListPool();
        for (auto it = pool.Begin(); it != pool.End(); ++it) {
            if ((*it).GetType() == Core::CommandListBase::TYPE_SYNC) {
                const Core::SyncParam& param = *(*it).GetImpl<Core::SyncCommandListImpl>()->GetSyncParam();
                syncs.emplace_back(param.srcMask, param.dstMask);
            }
        }
        return syncs;
    }

    // The heap records of the lists so far: {record, 1 allocate / 2 release}.
    std::vector<std::pair<const Core::JitMem*, uint32_t>> RecordedHeaps()
    {
        std::vector<std::pair<const Core::JitMem*, uint32_t>> heaps;
        Core::CommandListPool& pool = *Impl().GetCommandListPool();
        for (auto it = pool.Begin(); it != pool.End(); ++it) {
            if ((*it).GetType() == Core::CommandListBase::TYPE_NORMAL) {
                const Core::CommandListImpl* list = (*it).GetImpl<Core::CommandListImpl>();
                for (uint32_t i = 0; i < list->GetJitMemCount(); ++i) {
                    heaps.emplace_back(list->GetJitMemInfo(i).mem, list->GetJitMemInfo(i).requirement);
                }
            }
        }
        return heaps;
    }

    // The emits after the first `before` and the whole command buffer's
    // syncs and heap records are one binning-and-rendering frame: after the
    // close of the list current before it, the heap patch, the tiling job,
    // the binning job when there is one and the binning chain's cache flush
    // on the binning channel; a binning-to-rendering sync; the rendering job
    // ending its chain; the heap allocated before and released after.
    void ExpectFrame(size_t before, const Core::CommandAreaRender& area, const Core::JitMem& jit, bool binning)
    {
        using Emit = std::tuple<uint32_t, uint64_t, bool>;
        const std::vector<Emit> emits = RecordedEmits();
        ASSERT_EQ(emits.size(), before + (binning ? 6 : 5));
        size_t next = before + 1;
        EXPECT_EQ(std::get<0>(emits[next]), 1u);  // the heap patch
        EXPECT_FALSE(std::get<2>(emits[next]));
        EXPECT_EQ(emits[++next], Emit(1, Core::GetTilingEmitAddress(&area), false));
        if (binning) {
            const auto& [channel, job, chainEnd] = emits[++next];
            EXPECT_EQ(channel, 1u);
            EXPECT_FALSE(chainEnd);
            EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobType>(reinterpret_cast<const void*>(job)),
                      GPU_JDH_JOB_TYPE_BINNING);
        }
        EXPECT_EQ(emits[++next],
                  Emit(1, Core::CommandBufferInternal::GetCacheFlushJobForBinningRenderingChain(Impl().GetDevice()),
                       true));
        EXPECT_EQ(emits[++next], Emit(0, Core::GetRenderingEmitAddress(&area), true));
        EXPECT_EQ(RecordedSyncs(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}}));
        EXPECT_EQ(RecordedHeaps(), (std::vector<std::pair<const Core::JitMem*, uint32_t>>{{&jit, 1}, {&jit, 2}}));
    }

    Core::TransferBuilderInternal Builder()
    {
        return Core::TransferBuilderInternal(Impl().GetDevice(), Impl().GetHostMemAllocator(),
                                             *Impl().GetCommandMemAllocator(), *Impl().GetCommandListPool(), "", 0);
    }
};

Core::ImageCreateInfo SampledInfo(uint32_t format, uint32_t samples)
{
    Core::ImageCreateInfo info = ImageInfo(VK_IMAGE_TYPE_2D, format, 16, 16);
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    info.samples = samples;
    return info;
}

TEST_F(TransferBuilderTest, AnImageSourceTakesTheSlotsOfItsFormatAndAspect)
{
    constexpr uint32_t D = VK_IMAGE_ASPECT_DEPTH_BIT;
    constexpr uint32_t S = VK_IMAGE_ASPECT_STENCIL_BIT;
    const struct {
        const char* name;
        uint32_t format, aspect, mask;
        bool slot0, slot8, slot9;
    } cases[] = {
        {"D24S8 both aspects: one view, in the depth slot", VK_FORMAT_D24_UNORM_S8_UINT, D | S, 0x300, false, true,
         false},
        {"D32S8 both aspects: the view in both slots", VK_FORMAT_D32_SFLOAT_S8_UINT, D | S, 0x300, false, true, true},
        {"depth aspect", VK_FORMAT_D24_UNORM_S8_UINT, D, 0x100, false, true, false},
        {"stencil aspect", VK_FORMAT_D32_SFLOAT_S8_UINT, S, 0x200, false, false, true},
        {"colour aspect of a depth format: nothing", VK_FORMAT_D16_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 0, false, false,
         false},
        {"colour format", VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 1, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundView source(SampledInfo(c.format, 4), c.aspect == (D | S) ? D : c.aspect);
        Core::TransferBuilderInternal builder = Builder();
        builder.ConstructImageToImageInfo(source.view, c.format, c.aspect, true, false, true);
        const Core::TransferBuildInfo& info = builder.GetBuildInfo();
        EXPECT_EQ(info.kind, Core::TRANSFER_KIND_IMAGE_TO_IMAGE);
        EXPECT_EQ(info.sampleCount, 4u);
        EXPECT_TRUE(info.isProtected);
        EXPECT_FALSE(info.nearestFilter);
        EXPECT_TRUE(info.normCoords);
        EXPECT_EQ(info.imageInfo.renderTargetMask, c.mask);
        for (uint32_t slot = 0; slot < Core::TRANSFER_VIEW_SLOTS; ++slot) {
            const bool expected = (slot == 0 && c.slot0) || (slot == 8 && c.slot8) || (slot == 9 && c.slot9);
            EXPECT_EQ(info.imageInfo.views[slot], expected ? &source.view : nullptr) << "slot " << slot;
        }
    }
}

TEST_F(TransferBuilderTest, QuadCoordinatesCoverTheRangeInStripOrder)
{
    Core::TransferBuilderInternal builder = Builder();
    builder.ConstructVertexCoordsInfo(Core::Range2D{2, 3, 5, 9}, 4);
    const Core::CoordinateInfo& positions = builder.GetVertexCoords();
    ASSERT_EQ(positions.componentCount, 4u);
    EXPECT_EQ(std::vector<float>(positions.coords, positions.coords + 16),
              (std::vector<float>{2, 3, 0, 1, 6, 3, 0, 1, 2, 10, 0, 1, 6, 10, 0, 1}));

    const struct {
        const char* name;
        Core::Range2D range;
        uint32_t components;
        std::vector<float> coords;
    } cases[] = {
        {"two components", {2, 3, 5, 9}, 2, {2, 3, 6, 3, 2, 10, 6, 10}},
        {"three components with the depth", {2, 3, 5, 9}, 3, {2, 3, 0.5f, 6, 3, 0.5f, 2, 10, 0.5f, 6, 10, 0.5f}},
        {"x0 = x1 with three components: a reversed one-texel span", {4, 1, 4, 2}, 3,
         {5, 1, 0.5f, 4, 1, 0.5f, 5, 3, 0.5f, 4, 3, 0.5f}},
        {"x0 = x1 with two components", {4, 1, 4, 2}, 2, {4, 1, 5, 1, 4, 3, 5, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        builder.ConstructTextureCoordsInfo(c.range, c.components, 0.5f);
        const Core::CoordinateInfo& tex = builder.GetTextureCoords();
        EXPECT_EQ(tex.componentCount, c.components);
        EXPECT_EQ(std::vector<float>(tex.coords, tex.coords + c.coords.size()), c.coords);
    }
}

TEST_F(TransferBuilderTest, PipelineChoicesReachTheGraphicsState)
{
    Core::TransferBuilderInternal builder = Builder();
    const Core::GraphicsPipelineCreateInfo& info = builder.GetGraphicsPipelineCreateInfo();
    // Fresh: positions and two-float texture coordinates, a strip, one
    // sample, no blend or depth-stencil state.
    ASSERT_NE(info.pVertexInputState, nullptr);
    EXPECT_EQ(info.pVertexInputState->bindingCount, 2u);
    EXPECT_EQ(info.pVertexInputState->bindings[0].stride, 16u);
    EXPECT_EQ(info.pVertexInputState->bindings[1].stride, 8u);
    EXPECT_EQ(info.pVertexInputState->attributes[0].format, uint32_t{VK_FORMAT_R32G32B32A32_SFLOAT});
    EXPECT_EQ(info.pVertexInputState->attributes[1].format, uint32_t{VK_FORMAT_R32G32_SFLOAT});
    EXPECT_EQ(info.pInputAssemblyState->topology, uint32_t{VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP});
    EXPECT_EQ(info.pRasterizationState->cullMode, uint32_t{VK_CULL_MODE_NONE});
    EXPECT_EQ(info.pRasterizationState->lineWidth, 1.0f);
    EXPECT_EQ(info.pMultisampleState->rasterizationSamples, 1u);
    EXPECT_EQ(info.pColorBlendState, nullptr);
    EXPECT_EQ(info.pDepthStencilState, nullptr);

    Core::TransferPipelineInfo choices;
    choices.texCoordComponents = 3;
    choices.sampleCount = 4;
    choices.colorAttachmentCount = 2;
    choices.colorWriteMasks[1] = 0x3;
    choices.depthEnable = true;
    choices.srgbWrite = false;
    builder.UpdateGraphicsPipelineCreateInfo(choices);
    EXPECT_EQ(info.pVertexInputState->bindings[1].stride, 12u);
    EXPECT_EQ(info.pVertexInputState->attributes[1].format, uint32_t{VK_FORMAT_R32G32B32_SFLOAT});
    EXPECT_EQ(info.pMultisampleState->rasterizationSamples, 4u);
    EXPECT_TRUE(info.pMultisampleState->sampleShadingEnable);
    ASSERT_NE(info.pColorBlendState, nullptr);
    EXPECT_EQ(info.pColorBlendState->attachmentCount, 2u);
    EXPECT_EQ(info.pColorBlendState->attachments[0].colorWriteMask, 0xFu);  // 0 stands for all
    EXPECT_EQ(info.pColorBlendState->attachments[1].colorWriteMask, 0x3u);
    EXPECT_EQ(info.pColorBlendState->attachments[0].blendEnable, 0u);
    EXPECT_EQ(info.pColorBlendState->rasterizationSamples, 4u);
    EXPECT_EQ(info.pColorBlendState->converted, 0u);
    ASSERT_NE(info.pDepthStencilState, nullptr);
    EXPECT_TRUE(info.pDepthStencilState->depthTestEnable);
    EXPECT_TRUE(info.pDepthStencilState->depthWriteEnable);
    EXPECT_EQ(info.pDepthStencilState->depthCompareOp, uint32_t{VK_COMPARE_OP_ALWAYS});
    EXPECT_FALSE(info.pDepthStencilState->stencilTestEnable);
    for (const Core::PipelineStencilOpState* face : {&info.pDepthStencilState->front, &info.pDepthStencilState->back}) {
        EXPECT_EQ(face->failOp, uint32_t{VK_STENCIL_OP_REPLACE});
        EXPECT_EQ(face->passOp, uint32_t{VK_STENCIL_OP_REPLACE});
        EXPECT_EQ(face->depthFailOp, uint32_t{VK_STENCIL_OP_REPLACE});
        EXPECT_EQ(face->compareOp, uint32_t{VK_COMPARE_OP_ALWAYS});
        EXPECT_EQ(face->compareMask, 0xFFu);
        EXPECT_EQ(face->writeMask, 0xFFu);
        EXPECT_EQ(face->reference, 0u);
    }

    // A count other than 0, 2 or 3 keeps the last layout; 0 drops the
    // texture coordinates; no attachments and no tests drop both states.
    Core::TransferPipelineInfo odd;
    odd.texCoordComponents = 5;
    builder.UpdateGraphicsPipelineCreateInfo(odd);
    EXPECT_EQ(info.pVertexInputState->bindingCount, 2u);
    EXPECT_EQ(info.pVertexInputState->bindings[1].stride, 12u);
    EXPECT_EQ(info.pColorBlendState, nullptr);
    EXPECT_EQ(info.pDepthStencilState, nullptr);
    Core::TransferPipelineInfo none;
    none.texCoordComponents = 0;
    none.stencilEnable = true;
    builder.UpdateGraphicsPipelineCreateInfo(none);
    EXPECT_EQ(info.pVertexInputState->bindingCount, 1u);
    EXPECT_EQ(info.pVertexInputState->attributeCount, 1u);
    ASSERT_NE(info.pDepthStencilState, nullptr);
    EXPECT_FALSE(info.pDepthStencilState->depthTestEnable);
    EXPECT_TRUE(info.pDepthStencilState->stencilTestEnable);
}

// Rendering alone ends its chain; behind a cache flush of the rendering-
// only chain the rendering job does not, and both go to the rendering
// channel.
TEST_F(TransferBuilderTest, RenderingJobsEndTheirChainUnlessAFlushGoesFirst)
{
    Core::ImageCreateInfo targetInfo = ImageInfo(VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    targetInfo.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    BoundView target(targetInfo, VK_IMAGE_ASPECT_COLOR_BIT);
    Core::TransferBuilderInternal builder = Builder();
    const Core::TransferRegion region{{0, 0, 15, 15}, 16, 16};
    ASSERT_EQ(builder.ConstructRenderImageInfo(target.view, region, false, Core::ClearValue{}, 1), EC_SUCCESS);
    EXPECT_EQ(builder.GetViewInfo().clearValues.Size(), 1u);
    const size_t before = RecordedEmits().size();

    ASSERT_EQ(builder.BuildRendering(), EC_SUCCESS);
    const Core::CommandAreaRender* first = builder.GetViewInfo().renderArea;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(builder.GetViewInfo().renderJobIndex, Core::TRANSFER_JOB_INDEX);
    EXPECT_EQ(builder.GetViewInfo().frameShaderArea, nullptr);

    Core::CommandAreaRender* second = builder.BuildRendering(nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    builder.EmitTransferFrameShaderCommand(second, true);
    builder.EmitTransferFrameShaderCommand(nullptr, true);

    using Emit = std::tuple<uint32_t, uint64_t, bool>;
    const std::vector<Emit> emits = RecordedEmits();
    ASSERT_EQ(emits.size(), before + 3);
    EXPECT_EQ(emits[before], Emit(0, Core::GetRenderingEmitAddress(first), true));
    EXPECT_EQ(emits[before + 1],
              Emit(0, Core::CommandBufferInternal::GetCacheFlushJobForRenderingOnlyChain(Impl().GetDevice()), false));
    EXPECT_EQ(emits[before + 2], Emit(0, Core::GetRenderingEmitAddress(second), false));
}

// The tiling heap's record: no address until the queue allocates it, a
// heap of 512 KiB.
TEST_F(TransferBuilderTest, TheTilingHeapRecordAsksFor512KiB)
{
    Core::TransferBuilderInternal builder = Builder();
    const Core::JitMem* jit = builder.AllocatorJitMem();
    ASSERT_NE(jit, nullptr);
    EXPECT_EQ(jit->address, 0u);
    EXPECT_EQ(jit->size, 0x80000u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(jit) % 64, 0u);
}

// The binning-and-rendering frame around a transfer's binning job: a
// binning list with the heap patch, the tiling job (heap allocated before
// the list) and the binning chain's cache flush ending it; a binning-to-
// rendering sync; a rendering list whose rendering job ends its chain and
// releases the heap after it.
TEST_F(TransferBuilderTest, TilingAndRenderingFrameTheBinningJob)
{
    Core::ImageCreateInfo targetInfo = ImageInfo(VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
    targetInfo.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    BoundView target(targetInfo, VK_IMAGE_ASPECT_COLOR_BIT);
    Core::TransferBuilderInternal builder = Builder();
    const Core::TransferRegion region{{0, 0, 15, 15}, 16, 16};
    ASSERT_EQ(builder.ConstructRenderImageInfo(target.view, region, false, Core::ClearValue{}, 1), EC_SUCCESS);
    const size_t before = RecordedEmits().size();

    Core::CommandAreaRender* area = builder.BuildTilingAndRendering();
    ASSERT_NE(area, nullptr);
    const Core::JitMem* jit = builder.GetViewInfo().jitMem;
    ASSERT_NE(jit, nullptr);
    EXPECT_EQ(jit->size, 0x80000u);
    builder.EmitTransferTilingCommand(area);
    ASSERT_EQ(builder.EmitTransferRenderingCommand(area), EC_SUCCESS);

    ExpectFrame(before, *area, *jit, false);
}

// A buffer at a device address of its own, with no memory behind it: a
// compute copy only writes descriptors naming the address.
struct AddressedBuffer {
    AddressedBuffer(uint64_t size, uint64_t address, Core::ApiMode mode)
    {
        VkBufferCreateInfo create{};
        create.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        create.size = size;
        create.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        EXPECT_EQ(buffer.Init(create, nullptr, mode), VK_SUCCESS);
        buffer.BindBufferMemoryInternal(address, size);
    }
    Core::Buffer buffer;
};

// Work groups along x of a recorded compute job.
uint64_t GroupsX(uint64_t cjd)
{
    const void* job = reinterpret_cast<const void*>(cjd);
    const uint64_t dims = DescLayout::Load<DescLayout::Cjd::JobDimensions>(job);
    const uint32_t xSplit = DescLayout::Load<DescLayout::Cjd::JobXsplit>(job);
    const uint32_t ySplit = DescLayout::Load<DescLayout::Cjd::JobYsplit>(job);
    return Core::GetSplitValue(dims, xSplit, ySplit - xSplit) + 1;
}

// Each job of a compute copy is a compute job of its own list on the
// compute channel, ending its chain, with the work groups its share of the
// elements needs; the jobs sit between a transfer-to-compute and a
// compute-to-transfer sync.
TEST_F(TransferBuilderTest, ComputeCopiesRecordOneComputeJobPerChunk)
{
    constexpr uint64_t kBase = 0x40000000;  // 256-byte aligned
    constexpr uint64_t kMax = Core::MAX_BUFFER_JOB_ELEMENTS;
    const struct {
        const char* name;
        uint64_t srcOffset, dstOffset, size;
        std::vector<uint64_t> groups;
    } cases[] = {
        {"1,000 bytes from offset 2: bytes, one job of 2 groups", 2, 0, 1000, {2}},
        {"1,024 aligned bytes: 256 words, one group", 256, 512, 1024, {1}},
        {"above one job's elements: full jobs, then the rest", 8, 12, (2 * kMax + 1000) * 4, {65535, 65535, 2}},
    };
    const Core::Device& device = Impl().GetDevice();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t bytes = c.size + 512;
        AddressedBuffer src(bytes, kBase, device.GetApiMode());
        AddressedBuffer dst(bytes, kBase + 0x40000000, device.GetApiMode());
        const size_t emitsBefore = RecordedEmits().size();
        const size_t syncsBefore = RecordedSyncs().size();
        Core::TransferType::CopyBuffer copy(device, Impl().GetHostMemAllocator(), *Impl().GetCommandMemAllocator(),
                                            *Impl().GetCommandListPool());
        const Core::BufferCopy region{c.srcOffset, c.dstOffset, c.size};
        ASSERT_EQ(copy.Build(src.buffer, dst.buffer, 1, &region), EC_SUCCESS);

        std::vector<uint64_t> groups;
        const std::vector<std::tuple<uint32_t, uint64_t, bool>> emits = RecordedEmits();
        for (size_t i = emitsBefore; i < emits.size(); ++i) {
            const auto& [channel, job, chainEnd] = emits[i];
            if (channel != Gpu::EMIT_CHANNEL_COMPUTE) {
                continue;  // the chain ending before a new list
            }
            EXPECT_TRUE(chainEnd);
            const void* cjd = reinterpret_cast<const void*>(job);
            EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobType>(cjd), GPU_JDH_JOB_TYPE_COMPUTE);
            EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobIndex>(cjd), 4u);
            groups.push_back(GroupsX(job));
        }
        EXPECT_EQ(groups, c.groups);
        using Syncs = std::vector<std::pair<uint32_t, uint32_t>>;
        const Syncs syncs = RecordedSyncs();
        const Syncs added(syncs.begin() + static_cast<long>(syncsBefore), syncs.end());
        EXPECT_EQ(added, (Syncs{{8, 4}, {4, 8}}));
    }
}

// A builder made without command lists cannot dispatch.
TEST_F(TransferBuilderTest, AComputeJobNeedsTheCommandLists)
{
    Core::TransferBuilderInternal builder(Impl().GetDevice(), Impl().GetHostMemAllocator(),
                                          *Impl().GetCommandMemAllocator(), "", 0);
    Core::Program program(Impl().GetHostMemAllocator());
    EXPECT_EQ(builder.BuildCompute(program), Core::EC_TRANSFER_NO_POOL);
}

// A colour target and a colour source of 16 x 16, and a description of a
// draw from one to the other over the whole target.
struct ColourDraw {
    static Core::ImageCreateInfo TargetInfo()
    {
        Core::ImageCreateInfo info = ImageInfo(VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 16, 16);
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        return info;
    }
    explicit ColourDraw(Core::TransferBuilderInternal& builder)
    {
        builder.ConstructImageToImageInfo(source.view, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, false,
                                          true, false);
        builder.ConstructVertexCoordsInfo(region.range, 4);
        builder.ConstructTextureCoordsInfo(region.range, 2, 0.0f);
        EXPECT_EQ(builder.ConstructRenderImageInfo(target.view, region, false, Core::ClearValue{}, 1), EC_SUCCESS);
    }
    BoundView target{TargetInfo(), VK_IMAGE_ASPECT_COLOR_BIT, 0x10000000};
    BoundView source{SampledInfo(VK_FORMAT_R8G8B8A8_UNORM, 1), VK_IMAGE_ASPECT_COLOR_BIT, 0x20000000};
    const Core::TransferRegion region{{0, 0, 15, 15}, 16, 16};
};

// A binning-and-rendering draw: on a new binning list the tiling heap's
// patch, the tiling job, the binning job and the binning chain's cache
// flush ending the list; a binning-to-rendering sync; on a new rendering
// list the rendering job ending its chain.  The heap is allocated before
// the binning list and released after the rendering job.
TEST_F(TransferBuilderTest, ABinningAndRenderingDrawRecordsItsWholeFrame)
{
    const Core::Device& device = Impl().GetDevice();
    const Core::ShaderGenerator::DummyDrawCreateInfo createInfo(1);
    const Core::Program* program = nullptr;
    ASSERT_EQ(Core::ShaderGenerator::Dummy(Core::ShaderGenerator::Dummy::TYPE_PIPELINE_BARRIER, 0, 0)
                  .Build(device, createInfo.Get(), program),
              EC_SUCCESS);
    ASSERT_NE(program, nullptr);
    Core::TransferBuilderInternal builder = Builder();
    ColourDraw draw(builder);
    // The source goes straight into the binning draw's one texture slot.
    builder.SetBinningPrefetch(true);
    const size_t before = RecordedEmits().size();

    ASSERT_EQ(builder.BuildBinningAndRendering(*program), EC_SUCCESS);
    const Core::CommandAreaRender* area = builder.GetViewInfo().renderArea;
    ASSERT_NE(area, nullptr);
    const Core::JitMem* jit = builder.GetViewInfo().jitMem;
    ASSERT_NE(jit, nullptr);

    ExpectFrame(before, *area, *jit, true);
    using Emit = std::tuple<uint32_t, uint64_t, bool>;
    const std::vector<Emit> emits = RecordedEmits();

    // The binning draw alone: built, not emitted, or emitted on its own.
    uint64_t binningArea = 0;
    ASSERT_EQ(builder.BuildBinning(*program, binningArea), EC_SUCCESS);
    EXPECT_NE(binningArea, 0u);
    EXPECT_EQ(RecordedEmits().size(), emits.size());
    ASSERT_EQ(builder.BuildBinning(*program), EC_SUCCESS);
    const std::vector<Emit> after = RecordedEmits();
    ASSERT_EQ(after.size(), emits.size() + 1);
    EXPECT_EQ(std::get<0>(after.back()), 1u);
    EXPECT_FALSE(std::get<2>(after.back()));
    EXPECT_NE(std::get<1>(after.back()), binningArea);
}

// A pre-frame draw loads the source into the tiles ahead of the rendering
// job, both on the rendering channel; behind the rendering-only chain's
// cache flush the rendering job does not end the chain.
TEST_F(TransferBuilderTest, APreFrameDrawRendersBehindAnOptionalFlush)
{
    const Core::Device& device = Impl().GetDevice();
    using Emit = std::tuple<uint32_t, uint64_t, bool>;
    for (const bool flushFirst : {true, false}) {
        SCOPED_TRACE(flushFirst ? "flush first" : "no flush");
        Core::TransferBuilderInternal builder = Builder();
        ColourDraw draw(builder);
        const size_t before = RecordedEmits().size();
        ASSERT_EQ(builder.BuildRenderingWithPreFrame(flushFirst), EC_SUCCESS);
        const Core::CommandAreaRender* area = builder.GetViewInfo().renderArea;
        ASSERT_NE(area, nullptr);
        EXPECT_NE(builder.GetViewInfo().frameShaderArea, nullptr);
        const std::vector<Emit> emits = RecordedEmits();
        std::vector<Emit> expected;
        if (flushFirst) {
            expected.emplace_back(0, Core::CommandBufferInternal::GetCacheFlushJobForRenderingOnlyChain(device), false);
        }
        expected.emplace_back(0, Core::GetRenderingEmitAddress(area), !flushFirst);
        const std::vector<Emit> added(emits.begin() + static_cast<long>(before), emits.end());
        EXPECT_EQ(added, expected);
    }
}

}  // namespace
