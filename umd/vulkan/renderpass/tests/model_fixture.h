// Render-pass models built by hand for the tests: attachments as render-pass
// creation fills them, subpasses initialised from VkSubpassDescription in
// index order, and the log lines the model writes.
#ifndef UMD_VULKAN_RENDERPASS_TESTS_MODEL_FIXTURE_H
#define UMD_VULKAN_RENDERPASS_TESTS_MODEL_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/renderpass/render_pass.h"

namespace RenderPassTest {

// Lets a test state a render pass in a few short lists and get the driver's own model objects
// back. Model turns each Attachment into an AttachmentInfo and each SubpassRefs into a
// VkSubpassDescription that the real Subpass::Initialize consumes. Attachments are added first,
// because Initialize is handed the attachment list; dependencies and groups follow, as they are
// recorded in subpasses that already exist. A test then inspects the public vectors, lends them to
// a rendering info or moves them into a render pass.
constexpr uint32_t UNUSED = VK_ATTACHMENT_UNUSED;
// Formats are kept as plain uint32_t, the type the model's own fields are compared with, which
// spares the tests a cast at each use.
constexpr uint32_t RGBA8 = VK_FORMAT_R8G8B8A8_UNORM;
constexpr uint32_t RGBA16F = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr uint32_t D16 = VK_FORMAT_D16_UNORM;
constexpr uint32_t S8 = VK_FORMAT_S8_UINT;
constexpr uint32_t D24S8 = VK_FORMAT_D24_UNORM_S8_UINT;
constexpr uint32_t D32S8 = VK_FORMAT_D32_SFLOAT_S8_UINT;
constexpr uint32_t LOAD = Core::ATTACHMENT_LOAD_OP_LOAD;
constexpr uint32_t CLEAR = Core::ATTACHMENT_LOAD_OP_CLEAR;
// This and DONT_STORE are the don't-care ops, not a separate "none" op.
constexpr uint32_t DONT_LOAD = Core::ATTACHMENT_LOAD_OP_DONT_CARE;
constexpr uint32_t STORE = Core::ATTACHMENT_STORE_OP_STORE;
constexpr uint32_t DONT_STORE = Core::ATTACHMENT_STORE_OP_DONT_CARE;

// Tests fill this by position, as in {RGBA8, 2} for a two-sample colour. All fields share one
// type, so reordering them would compile and silently change those tests.
struct Attachment {
    uint32_t format = RGBA8;
    uint32_t samples = 1;
    uint32_t loadOp = LOAD;
    uint32_t storeOp = STORE;
    uint32_t stencilLoadOp = LOAD;
    uint32_t stencilStoreOp = STORE;
};

// One subpass as plain lists; UNUSED marks an unused reference.
struct SubpassRefs {
    std::vector<uint32_t> colors{};
    // Either empty or as long as colors: Vulkan has no count of its own for resolve references and
    // uses the colour count for both.
    std::vector<uint32_t> resolves{};
    std::vector<uint32_t> inputs{};
    uint32_t depthStencil = UNUSED;
    std::vector<uint32_t> preserves{};
    uint32_t bindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
};

class Model {
public:
    // viewSlots is the number of first-use and last-use entries each attachment gets. A model
    // whose subpasses carry view masks is given Core::MAX_VIEWS instead of the default 1.
    explicit Model(uint32_t viewSlots = 1)
        : allocator(host.Allocator()), attachments(allocator), subpasses(allocator), m_viewSlots(viewSlots)
    {
    }

    // Returns the attachment's index, which is the number SubpassRefs lists use to refer to it.
    uint32_t AddAttachment(const Attachment& a)
    {
        Core::AttachmentInfo info(allocator);
        info.format = a.format;
        info.samples = a.samples;
        info.loadOp = a.loadOp;
        info.storeOp = a.storeOp;
        info.stencilLoadOp = a.stencilLoadOp;
        info.stencilStoreOp = a.stencilStoreOp;
        info.srgbClear = 1;
        // EXPECT rather than ASSERT here, because ASSERT needs a function that returns void. Each
        // slot starts as not yet used, with a last use of 0.
        EXPECT_TRUE(info.firstUse.Assign(m_viewSlots, UNUSED));
        EXPECT_TRUE(info.lastUse.Assign(m_viewSlots, 0u));
        EXPECT_TRUE(attachments.PushBack(std::move(info)));
        return static_cast<uint32_t>(attachments.Size() - 1);
    }

    // Initialises the next subpass; viewMasks (one per subpass) stand for a
    // chained VkRenderPassMultiviewCreateInfo when given.
    ErrorCode AddSubpass(const SubpassRefs& refs, const std::vector<uint32_t>& viewMasks = {})
    {
        // The description below holds bare pointers into these arrays, which are valid only until
        // this call returns.
        std::vector<VkAttachmentReference> colors, resolves, inputs;
        for (uint32_t c : refs.colors) {
            colors.push_back({c, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL});
        }
        for (uint32_t r : refs.resolves) {
            resolves.push_back({r, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL});
        }
        for (uint32_t i : refs.inputs) {
            inputs.push_back({i, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
        }
        const VkAttachmentReference depth{refs.depthStencil, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
        VkSubpassDescription d{};
        d.pipelineBindPoint = static_cast<VkPipelineBindPoint>(refs.bindPoint);
        d.colorAttachmentCount = static_cast<uint32_t>(colors.size());
        d.pColorAttachments = colors.empty() ? nullptr : colors.data();
        d.pResolveAttachments = resolves.empty() ? nullptr : resolves.data();
        d.inputAttachmentCount = static_cast<uint32_t>(inputs.size());
        d.pInputAttachments = inputs.empty() ? nullptr : inputs.data();
        // An unused depth reference is passed as a null pointer, not as a reference whose index is
        // UNUSED.
        d.pDepthStencilAttachment = refs.depthStencil == UNUSED ? nullptr : &depth;
        d.preserveAttachmentCount = static_cast<uint32_t>(refs.preserves.size());
        d.pPreserveAttachments = refs.preserves.empty() ? nullptr : refs.preserves.data();
        VkRenderPassMultiviewCreateInfo multiview{};
        multiview.sType = VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO;
        multiview.subpassCount = static_cast<uint32_t>(viewMasks.size());
        multiview.pViewMasks = viewMasks.data();
        // Taken before the append, so it equals the new subpass's position: 0 for the first, 1 for
        // the second.
        const uint32_t index = static_cast<uint32_t>(subpasses.Size());
        EXPECT_TRUE(subpasses.EmplaceBack(allocator));
        return subpasses[index].Initialize(allocator, d, viewMasks.empty() ? nullptr : &multiview, attachments, index);
    }

    // Records a dependency between subpasses added earlier; equal ends make a self-dependency.
    // Only the access masks can be chosen, the other masks stay 0.
    void Depend(uint32_t src, uint32_t dst, uint64_t srcAccess = 0, uint64_t dstAccess = 0)
    {
        const Core::DependencyInfo masks{0, 0, 0, srcAccess, dstAccess};
        ASSERT_EQ(Core::AddSubpassDependency(subpasses, masks, src, dst), EC_SUCCESS);
    }

    // Marks a local group over [head, tail] as the orchestration would.
    void MakeGroup(uint32_t head, uint32_t tail)
    {
        for (uint32_t s = head; s <= tail; ++s) {
            // Members count up from 1 and the last one gets the tail marker instead of a number.
            // Head 2 and tail 4 give 1, 2, tail; a group of one is just the tail.
            subpasses[s].localOperationOrder = static_cast<uint8_t>(s == tail ? Core::LOCAL_ORDER_TAIL : s - head + 1);
        }
    }

    // Declared first because allocator is made from it and the vectors use that allocator; being
    // destroyed last, it is still there when they free their storage.
    TestSupport::HostAllocator host;
    Core::HostMemAllocator allocator;
    Core::AttachmentVector attachments;
    Core::SubpassVector subpasses;

private:
    uint32_t m_viewSlots;
};

// The lines the driver echoes to standard error while it lives.
class LogLines : public TestSupport::LogLines {
public:
    // Lines of the CORE module at the level ("ERROR", "WARNING") that end
    // with exactly the message.
    int Count(const char* level, const std::string& message)
    {
        // The base has to be named, since this two-argument Count hides its three-argument one.
        return TestSupport::LogLines::Count("CORE", level, message);
    }
};

// Copies into a standard vector, so a test can compare the whole list with a literal one and have
// it printed on a mismatch.
inline std::vector<uint32_t> ToStd(const Utils::Vector<uint32_t>& v)
{
    return std::vector<uint32_t>(v.Begin(), v.End());
}

}  // namespace RenderPassTest

#endif
