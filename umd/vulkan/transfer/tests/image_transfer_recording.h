// What the image transfers' recording tests share, on any recording
// fixture (below the entry points or through them): images bound at fixed
// addresses, an operation built on the recording command buffer's pool,
// and the jobs, syncs and frames it leaves there.
#ifndef UMD_VULKAN_TRANSFER_TESTS_IMAGE_TRANSFER_RECORDING_H
#define UMD_VULKAN_TRANSFER_TESTS_IMAGE_TRANSFER_RECORDING_H

#include <gtest/gtest.h>

#include <tuple>
#include <utility>
#include <vector>

#include "umd/desc/jdh.h"
#include "umd/desc/tests/job_decoder.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/tests/recorded_instructions.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/resource/tests/image_info.h"

namespace ImageTransferTests {

using Emit = std::tuple<uint32_t, uint64_t, bool>;
constexpr uint32_t kRender = 0;
constexpr uint32_t kBinning = 1;
constexpr uint32_t kColor = VK_IMAGE_ASPECT_COLOR_BIT;
constexpr uint32_t kDepth = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr uint32_t kStencil = VK_IMAGE_ASPECT_STENCIL_BIT;

inline const uint8_t* ImageJobBytes(uint64_t address)
{
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

// An image bound at a fixed GPU address, as the transfers read it.
struct BoundImage {
    explicit BoundImage(const Core::ImageCreateInfo& info, uint64_t address = 0x10000000,
                        const Core::ImageDeviceInfo* device = nullptr)
    {
        EXPECT_EQ(image.Init(info, Core::HostMemAllocator(), device), EC_SUCCESS);
        EXPECT_EQ(image.BindMemory(device, address, nullptr, nullptr), EC_SUCCESS);
    }
    Core::Image image;
};

inline Core::ImageCreateInfo Info2D(uint32_t format, uint32_t width, uint32_t height, uint32_t levels = 1,
                             uint32_t layers = 1, uint32_t samples = 1)
{
    Core::ImageCreateInfo info = ImageInfo(VK_IMAGE_TYPE_2D, format, width, height, 1, levels, layers);
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    info.samples = samples;
    return info;
}

// Base is a recording fixture: StandInRecording's readers and Impl().
template <typename Base>
class ImageTransferRecording : public Base {
protected:
    std::vector<Emit> Emits()
    {
        std::vector<Emit> out;
        for (const Instruction& inst : this->Recorded()) {
            if (inst.opCode == OP_EMIT && inst.words.size() == 3) {
                out.emplace_back(Core::CQ::GetField<Core::CQ::Cmd::Emit::SubChannelType>(inst.words[0]),
                                 EmitAddress(inst),
                                 Core::CQ::GetField<Core::CQ::Cmd::Emit::ChainEndFlag>(inst.words[2]) != 0);
            }
        }
        return out;
    }
    // The emitted jobs of a channel whose header has the job type.
    std::vector<uint64_t> Jobs(uint32_t channel, uint32_t type)
    {
        std::vector<uint64_t> out;
        for (const auto& [c, job, end] : Emits()) {
            if (c == channel && DescLayout::Load<DescLayout::Jdh::JobType>(ImageJobBytes(job)) == type) {
                out.push_back(job);
            }
        }
        return out;
    }
    std::vector<std::pair<uint32_t, uint32_t>> Syncs()
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const Core::SyncParam& p : SyncLists(*this->Impl().GetCommandListPool())) {
            out.emplace_back(p.srcMask, p.dstMask);
        }
        return out;
    }
    // The frame a rendering job draws.
    static const uint8_t* FrameOf(uint64_t renderJob)
    {
        return ImageJobBytes(renderJob - Core::CommandAreaRender::RENDERING_JOB_OFFSET +
                     Core::CommandAreaRender::FRAME_BUFFER_OFFSET);
    }
    static const uint8_t* TargetOf(uint64_t renderJob)
    {
        return ImageJobBytes(renderJob - Core::CommandAreaRender::RENDERING_JOB_OFFSET +
                     Core::CommandAreaRender::RENDER_TARGET_OFFSET);
    }

    template <typename Op, typename... Extra>
    Op Make(Extra&&... extra)
    {
        Core::CommandBufferInternal& impl = this->Impl();
        return Op(impl.GetDevice(), impl.GetHostMemAllocator(), *impl.GetCommandMemAllocator(),
                  *impl.GetCommandListPool(), std::forward<Extra>(extra)...);
    }
};

}  // namespace ImageTransferTests

#endif
