// Render passes of any shape, framebuffers on them and images bound to
// memory with views of them, made through the driver's own render-pass
// builder and classes as their creation through the entry points makes
// them, for the recording fixtures below the entry points; and
// PassRecording, a recording fixture that keeps them until its TearDown
// and begins them on its command buffer.
#ifndef UMD_VULKAN_CMDBUF_TESTS_PASS_RECORDING_FIXTURE_H
#define UMD_VULKAN_CMDBUF_TESTS_PASS_RECORDING_FIXTURE_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/cmdbuf/tests/device_recording_fixture.h"
#include "umd/vulkan/cmdbuf/tests/empty_pass_info.h"
#include "umd/mmngr/dev_mem_types.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/renderpass/render_pass_build.h"
#include "umd/vulkan/resource/framebuffer.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"

// Owns what it made and frees it, framebuffers first, when it goes; it
// must go before the device.
class PassObjects {
public:
    explicit PassObjects(const Core::Device& device) : m_device(device) {}
    PassObjects(const PassObjects&) = delete;
    PassObjects& operator=(const PassObjects&) = delete;
    ~PassObjects()
    {
        for (Core::Framebuffer* framebuffer : m_framebuffers) {
            m_host.DeleteObject(framebuffer);
        }
        for (Core::RenderPass* pass : m_passes) {
            m_host.DeleteObject(pass);
        }
        for (const Attachment& a : m_attachments) {
            m_host.DeleteObject(a.view);
            m_host.DeleteObject(a.image);
            if (a.memory != nullptr) {
                Core::DevMemAllocInfo info{};
                info.usageType = a.memory->GetMemoryUsageType();
                m_device.GetDevMemAllocator()->Free(*a.memory, &info);
            }
        }
    }

    // An image of the device in memory of its own and a view of it (the
    // view's image filled in), made and bound as an application makes and
    // binds them; null members after a test failure.
    struct Attachment {
        Core::Image* image = nullptr;
        Core::DeviceMemory* memory = nullptr;
        Core::ImageView* view = nullptr;
    };
    Attachment MakeAttachment(const Core::ImageCreateInfo& info, Core::ImageViewCreateInfo viewInfo)
    {
        Attachment a;
        a.image = m_host.NewObject<Core::Image>(m_host, Core::ApiMode::VULKAN);
        if (a.image == nullptr) {
            ADD_FAILURE() << "no image";
            return {};
        }
        m_attachments.push_back(a);
        const Core::ImageDeviceInfo device = {&m_device, m_device.GetDevMemAllocator(), m_device.GetApiMode()};
        if (a.image->Init(info, m_host, &device) != EC_SUCCESS) {
            ADD_FAILURE() << "the image refused its create info";
            return {};
        }
        VkMemoryRequirements requirements{};
        a.image->GetMemoryRequirements(requirements, Core::IMAGE_PLANE_WHOLE, nullptr);
        if (m_device.GetDevMemAllocator()->Alloc(Core::DEV_MEM_TYPE_OF_INDEX[0], requirements.size,
                                                 Utils::PAGE_SIZE, a.memory, nullptr) != EC_SUCCESS) {
            ADD_FAILURE() << "no memory for the image";
            return {};
        }
        m_attachments.back().memory = a.memory;
        if (a.image->BindMemory(&device, a.memory->GetGpuAddr(), a.memory, nullptr) != EC_SUCCESS) {
            ADD_FAILURE() << "the image refused its memory";
            return {};
        }
        a.view = m_host.NewObject<Core::ImageView>(Core::ApiMode::VULKAN);
        if (a.view == nullptr) {
            ADD_FAILURE() << "no image view";
            return {};
        }
        m_attachments.back().view = a.view;
        viewInfo.image = a.image;
        if (a.view->Init(viewInfo, &m_host) != EC_SUCCESS) {
            ADD_FAILURE() << "the view refused its create info";
            return {};
        }
        return a;
    }

    // A render pass of either create-info version, or null after a test
    // failure.  writableDepthStencil is the device attribute that lets the
    // members of a local group share a writable depth-stencil attachment.
    template <typename CreateInfo>
    Core::RenderPass* MakeRenderPass(const CreateInfo& info, bool writableDepthStencil = false)
    {
        Core::RenderPass* pass = nullptr;
        EXPECT_EQ(Core::BuildRenderPass(m_host, info, writableDepthStencil, pass), EC_SUCCESS);
        if (pass != nullptr) {
            m_passes.push_back(pass);
        }
        return pass;
    }

    // A framebuffer of the given size over the views in attachment order
    // (none for an empty or imageless one), or null after a test failure.
    Core::Framebuffer* MakeFramebuffer(VkExtent2D extent, uint32_t layers,
                                       std::initializer_list<Core::ImageView*> views = {})
    {
        Core::Framebuffer::ImageViewVector list(m_host);
        for (Core::ImageView* view : views) {
            if (!list.PushBack(view)) {
                ADD_FAILURE() << "no room for the framebuffer's views";
                return nullptr;
            }
        }
        Core::Framebuffer* framebuffer =
            m_host.NewObject<Core::Framebuffer>(m_device, extent.width, extent.height, layers, std::move(list));
        EXPECT_NE(framebuffer, nullptr);
        if (framebuffer != nullptr) {
            m_framebuffers.push_back(framebuffer);
        }
        return framebuffer;
    }

    // The begin info of pass on framebuffer over the given area, with the
    // given clear values.
    static VkRenderPassBeginInfo BeginInfo(Core::RenderPass* pass, Core::Framebuffer* framebuffer, VkRect2D area,
                                           const std::vector<VkClearValue>* clears = nullptr)
    {
        return {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                nullptr,
                reinterpret_cast<VkRenderPass>(pass),
                reinterpret_cast<VkFramebuffer>(framebuffer),
                area,
                clears != nullptr ? static_cast<uint32_t>(clears->size()) : 0,
                clears != nullptr ? clears->data() : nullptr};
    }

    // An empty pass of the given subpasses (next extends its create info)
    // and a framebuffer of extent and layers on it, begun over the whole
    // framebuffer; an empty begin info after a test failure.
    VkRenderPassBeginInfo EmptyPass(VkExtent2D extent, uint32_t layers, uint32_t subpasses = 1,
                                    const void* next = nullptr)
    {
        const EmptyPassInfo info(subpasses, next);
        Core::RenderPass* pass = MakeRenderPass(info.info);
        Core::Framebuffer* framebuffer = MakeFramebuffer(extent, layers);
        if (pass == nullptr || framebuffer == nullptr) {
            return {};
        }
        return BeginInfo(pass, framebuffer, {{0, 0}, extent});
    }

private:
    const Core::Device& m_device;
    Core::HostMemAllocator m_host;
    std::vector<Core::RenderPass*> m_passes;
    std::vector<Core::Framebuffer*> m_framebuffers;
    std::vector<Attachment> m_attachments;
};

// A recording fixture (DeviceRecordingTest or one above it) with the
// render passes and framebuffers of its tests, freed in its TearDown
// before the device.
template <typename Base>
class PassRecording : public Base {
protected:
    void SetUp() override
    {
        Base::SetUp();
        if (!testing::Test::HasFatalFailure()) {
            m_passes = std::make_unique<PassObjects>(this->Device());
        }
    }
    void TearDown() override
    {
        m_passes.reset();
        Base::TearDown();
    }

    PassObjects& Passes() { return *m_passes; }

    // An empty pass of 64 x 64 kept until TearDown, begun over the whole
    // framebuffer.
    VkRenderPassBeginInfo KeptEmptyPass(uint32_t subpasses = 1, const void* next = nullptr)
    {
        return m_passes->EmptyPass({64, 64}, 1, subpasses, next);
    }

    std::unique_ptr<PassObjects> m_passes;
};

using PassRecordingTest = PassRecording<DeviceRecordingTest>;

#endif
