// Local groups formed when a render pass is created through the entry
// point: which subpasses join, the marks each member gets (position, tile
// slots, tile reads, resolves a later member repeats), the group-size
// dictionary, and the frame buffer's input-attachment map of a member.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/api/tests/test_device.h"
#include "umd/utils/config/mdc.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/renderpass/superbin_orchestration.h"

namespace {

// Serves two purposes: an empty colour location in SubpassSpec::colors, and "no depth-stencil" in
// SubpassSpec::depthStencil.
constexpr uint32_t NONE = VK_ATTACHMENT_UNUSED;
constexpr VkAccessFlags COLOR_WRITE = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
constexpr VkAccessFlags INPUT_READ = VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;

// The defaults make a single-sampled colour target, so a case names only the format or sample
// count it is about.
struct AttachmentSpec {
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
};

// Every index refers to PassSpec::attachments. Cases initialise this by position, so {{8}, {0}}
// means colours {8} and inputs {0}; keep the member order when adding a field.
struct SubpassSpec {
    std::vector<uint32_t> colors{};
    std::vector<uint32_t> inputs{};
    std::vector<uint32_t> resolves{};
    uint32_t depthStencil = NONE;
    VkImageLayout depthStencilLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    uint32_t viewMask = 0;
    VkPipelineBindPoint bindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
};

// Also filled by position: {1, 2} is a dependency of subpass 2 on subpass 1, with the default
// colour-write to input-read accesses. Other accesses have to be spelled out.
struct DependencySpec {
    uint32_t src;
    uint32_t dst;
    VkAccessFlags srcAccess = COLOR_WRITE;
    VkAccessFlags dstAccess = INPUT_READ;
};

struct PassSpec {
    std::vector<AttachmentSpec> attachments;
    std::vector<SubpassSpec> subpasses;
    std::vector<DependencySpec> dependencies{};
};

// Reads the driver's object straight through the handle, so the reference is good only until
// Destroy is called on that handle.
const Core::RenderPass& Model(VkRenderPass handle)
{
    return *reinterpret_cast<const Core::RenderPass*>(handle);
}

// Subpass k writes attachment k and reads attachment k - 1 as an input;
// each reading subpass depends on the one before it.
PassSpec Chain(uint32_t count)
{
    // Chain(3) gives subpass 0 writing attachment 0, subpass 1 reading 0 and writing 1, subpass 2
    // reading 1 and writing 2, with dependencies 0-1 and 1-2. Chain(1) has neither inputs nor
    // dependencies.
    PassSpec pass;
    for (uint32_t k = 0; k < count; ++k) {
        pass.attachments.push_back({});
        SubpassSpec s;
        s.colors = {k};
        if (k > 0) {
            s.inputs = {k - 1};
            pass.dependencies.push_back({k - 1, k});
        }
        pass.subpasses.push_back(s);
    }
    return pass;
}

// Turns a PassSpec into a real vkCreateRenderPass2 call and reads the grouping back from the
// resulting object. Render passes use m_appAllocator while the device uses m_deviceAllocator, so
// the tests can count what a render pass alone requests and frees.
class LocalGroupTest : public InstanceWithCountedAllocators {
protected:
    void SetUp() override
    {
        InstanceWithCountedAllocators::SetUp();
        m_device = std::make_unique<DeviceWithExtensions>(m_gpu, m_deviceAllocator,
                                                          std::initializer_list<const char*>{});
    }
    void TearDown() override
    {
        // The device was made from the base fixture's m_gpu and m_deviceAllocator, so it has to go
        // before the base tears down.
        m_device.reset();
        InstanceWithCountedAllocators::TearDown();
    }

    // Attachments all clear on load and store at the end, and only the access masks of a
    // dependency vary; what a case leaves out of its PassSpec therefore cannot affect the grouping
    // differently between cases.
    VkRenderPass Create(const PassSpec& pass)
    {
        std::vector<VkAttachmentDescription2> attachments;
        for (const AttachmentSpec& a : pass.attachments) {
            VkAttachmentDescription2 d{};
            d.sType = VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2;
            d.format = a.format;
            d.samples = a.samples;
            d.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            d.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            d.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            d.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
            d.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
            attachments.push_back(d);
        }
        // References live until the call returns.
        std::vector<std::vector<VkAttachmentReference2>> refs;
        // Each subpass makes at most four lists (colours, inputs, resolves, depth-stencil), so
        // refs does not reallocate while the descriptions hold pointers into it.
        refs.reserve(pass.subpasses.size() * 4);
        // Each call fills a new inner vector completely before taking its data pointer, and that
        // vector is not touched again. An empty list yields null, to go with its count of zero.
        auto list = [&refs](const std::vector<uint32_t>& indices, VkImageLayout layout) {
            refs.emplace_back();
            for (uint32_t i : indices) {
                refs.back().push_back({VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, i, layout,
                                       VK_IMAGE_ASPECT_COLOR_BIT});
            }
            return refs.back().empty() ? nullptr : refs.back().data();
        };
        std::vector<VkSubpassDescription2> subpasses;
        for (const SubpassSpec& s : pass.subpasses) {
            VkSubpassDescription2 d{};
            d.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2;
            d.pipelineBindPoint = s.bindPoint;
            d.viewMask = s.viewMask;
            d.colorAttachmentCount = static_cast<uint32_t>(s.colors.size());
            d.pColorAttachments = list(s.colors, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
            d.inputAttachmentCount = static_cast<uint32_t>(s.inputs.size());
            d.pInputAttachments = list(s.inputs, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            // Vulkan reads colorAttachmentCount entries from this array, so a spec with resolves
            // must list one for each colour location.
            d.pResolveAttachments = s.resolves.empty() ? nullptr : list(s.resolves, VK_IMAGE_LAYOUT_GENERAL);
            d.pDepthStencilAttachment =
                s.depthStencil == NONE ? nullptr : list({s.depthStencil}, s.depthStencilLayout);
            subpasses.push_back(d);
        }
        std::vector<VkSubpassDependency2> dependencies;
        for (const DependencySpec& dep : pass.dependencies) {
            VkSubpassDependency2 d{};
            d.sType = VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2;
            d.srcSubpass = dep.src;
            d.dstSubpass = dep.dst;
            d.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
            d.dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
            d.srcAccessMask = dep.srcAccess;
            d.dstAccessMask = dep.dstAccess;
            dependencies.push_back(d);
        }
        VkRenderPassCreateInfo2 info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2;
        info.attachmentCount = static_cast<uint32_t>(attachments.size());
        info.pAttachments = attachments.data();
        info.subpassCount = static_cast<uint32_t>(subpasses.size());
        info.pSubpasses = subpasses.data();
        info.dependencyCount = static_cast<uint32_t>(dependencies.size());
        info.pDependencies = dependencies.empty() ? nullptr : dependencies.data();
        VkRenderPass renderPass = VK_NULL_HANDLE;
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
        // void. A failure is recorded and the handle is still returned to the test.
        EXPECT_EQ(vkCreateRenderPass2(m_device->Handle(), &info, &m_appAllocator.callbacks, &renderPass), VK_SUCCESS);
        return renderPass;
    }

    // Passes the same callbacks as Create, as Vulkan requires, which also lets the live count
    // return to zero.
    void Destroy(VkRenderPass renderPass)
    {
        vkDestroyRenderPass(m_device->Handle(), renderPass, &m_appAllocator.callbacks);
    }

    // One entry per subpass, in order: 0 for a subpass outside a group, 1, 2, 3 for the position
    // inside one, and 255 for the last member. A group of four reads 1, 2, 3, 255.
    static std::vector<uint32_t> Orders(const Core::RenderPass& model)
    {
        std::vector<uint32_t> orders;
        for (uint32_t i = 0; i < model.GetSubpassNumber(); ++i) {
            orders.push_back(model.GetSubpass(i).localOperationOrder);
        }
        return orders;
    }

    // The keys are the subpass indices of a group's first and last member, both mapped to its
    // size: a group of subpasses 0 to 3 gives {0, 4} and {3, 4}. Copying into a std::map makes the
    // comparison independent of the hash table's iteration order.
    static std::map<uint32_t, uint32_t> Dictionary(const Core::RenderPass& model)
    {
        std::map<uint32_t, uint32_t> dict;
        const Core::LocalGroupSizeDict& sizes = model.GetLocalGroupSizeDict();
        for (auto it = sizes.Begin(); it != sizes.End(); ++it) {
            dict[it->first] = it->second;
        }
        return dict;
    }

    static std::vector<uint32_t> Values(const Utils::Vector<uint32_t>& v) { return {v.Begin(), v.End()}; }

    std::unique_ptr<DeviceWithExtensions> m_device;
};

// The smallest group there is: two subpasses, the second reading what the first wrote.
TEST_F(LocalGroupTest, AnInputReadOfAnEarlierColourFormsAGroupWithItsMarks)
{
    const VkRenderPass renderPass = Create(Chain(2));
    const Core::RenderPass& model = Model(renderPass);
    EXPECT_EQ(Orders(model), (std::vector<uint32_t>{1, 255}));
    EXPECT_EQ(Dictionary(model), (std::map<uint32_t, uint32_t>{{0, 2}, {1, 2}}));
    const Core::Subpass& head = model.GetSubpass(0);
    const Core::Subpass& tail = model.GetSubpass(1);
    // These are tile slots, not attachment indices. The head's colour takes slot 0, the tail's new
    // colour the next free slot 1, and the tail's input points at slot 0, where the head left its
    // result.
    EXPECT_EQ(Values(head.colorAttachments.outputAttachments), (std::vector<uint32_t>{0}));
    EXPECT_EQ(Values(tail.colorAttachments.outputAttachments), (std::vector<uint32_t>{1}));
    EXPECT_EQ(Values(tail.inputAttachments.outputAttachments), (std::vector<uint32_t>{0}));
    EXPECT_EQ(tail.attachmentMap.inputSource[0], Core::INPUT_SOURCE_TILE_COLOR);
    // Slot 0 in the first nibble, the tile-read code 14 in the ninth; the
    // head reads nothing from the tile.
    EXPECT_EQ(Core::SuperbinOrchestration::CalculateInputAttachmentMap(tail, model.GetAttachments()),
              0xE00000000ull);
    EXPECT_EQ(Core::SuperbinOrchestration::CalculateInputAttachmentMap(head, model.GetAttachments()), 0u);
    Destroy(renderPass);
}

// Most cases start from a chain that does group and change one property, so an expected {0, 0}
// with an empty dictionary can be put down to that property.
TEST_F(LocalGroupTest, GroupsEndWhereTheirRulesSay)
{
    struct Case {
        const char* name;
        PassSpec pass;
        std::vector<uint32_t> orders;
        std::map<uint32_t, uint32_t> dict;
    };
    std::vector<Case> cases;
    // Subpass 4 reads subpass 3 just as the earlier ones read theirs, but the group is already
    // four long. With no one after it to join, it stays at order 0 and has no dictionary entry.
    cases.push_back(
        {"five in a chain: 0-3 grouped, 4 alone as a head", Chain(5), {1, 2, 3, 255, 0}, {{0, 4}, {3, 4}}});
    {
        PassSpec pass = Chain(2);
        // The input and the dependency both go, leaving two subpasses with nothing between them.
        pass.subpasses[1].inputs = {};
        pass.dependencies = {};
        cases.push_back({"no follower reads the group", pass, {0, 0}, {}});
    }
    {
        PassSpec pass = Chain(2);
        // Subpass 1 ends up with colours 1 to 5. Together with the head's that is six slots, below
        // the eight a group may use, so it is the number of locations in the follower that keeps
        // it out.
        for (uint32_t a = 2; a < 6; ++a) {
            pass.attachments.push_back({});
            pass.subpasses[1].colors.push_back(a);
        }
        cases.push_back({"a follower with 5 colour locations", pass, {0, 0}, {}});
    }
    {
        PassSpec pass = Chain(2);
        pass.attachments[1].samples = VK_SAMPLE_COUNT_4_BIT;
        cases.push_back({"a follower of another sample count", pass, {0, 0}, {}});
    }
    {
        PassSpec pass = Chain(2);
        // Vulkan wants view masks to be zero in all subpasses or in none, so both are set.
        pass.subpasses[0].viewMask = 1;
        pass.subpasses[1].viewMask = 1;
        cases.push_back({"multiview", pass, {0, 0}, {}});
    }
    {
        PassSpec pass = Chain(2);
        pass.attachments[0].format = VK_FORMAT_R8G8B8A8_SRGB;
        cases.push_back({"an sRGB input", pass, {0, 0}, {}});
    }
    {
        PassSpec pass = Chain(2);
        // The tail still reads the head's colour as an input; the source access mask alone is
        // enough to refuse the group.
        pass.dependencies[0].srcAccess = VK_ACCESS_SHADER_WRITE_BIT;
        cases.push_back({"a dependency with shader-write access", pass, {0, 0}, {}});
    }
    {
        // Subpass 0 cannot head (its input is sRGB); 1 heads and 2 reads it.
        PassSpec pass = Chain(3);
        // This becomes attachment 3, since Chain(3) already made 0 to 2. Subpass 0 then reads it
        // as its only input.
        pass.attachments.push_back({VK_FORMAT_R8G8B8A8_SRGB});
        pass.subpasses[0].inputs = {3};
        // Cutting the link from 0 to 1 leaves subpass 1 free to head, while subpass 2 keeps its
        // read of attachment 1.
        pass.subpasses[1].inputs = {};
        pass.dependencies = {{1, 2}};
        // push_back copies the pass, so the edits that follow do not reach back into this case.
        // The same holds for the other blocks that add several cases.
        cases.push_back({"a group after an ineligible head", pass, {0, 1, 255}, {{1, 2}, {2, 2}}});
        // This dependency runs from subpass 0, outside the group, to subpass 2, a follower inside
        // it, and that dissolves the group of 1 and 2.
        pass.dependencies.push_back({0, 2, COLOR_WRITE, INPUT_READ});
        cases.push_back({"a dependency from before the head", pass, {0, 0, 0}, {}});
    }
    {
        // A head with all 8 slots: a follower that adds an attachment, or a
        // location without one, has no room; one that only reuses them joins.
        PassSpec pass;
        pass.subpasses.push_back({});
        for (uint32_t a = 0; a < 8; ++a) {
            pass.attachments.push_back({});
            pass.subpasses[0].colors.push_back(a);
        }
        pass.attachments.push_back({});
        // Colour 8 is new to the group and would need a ninth slot; input 0 is already in the
        // tile.
        pass.subpasses.push_back({{8}, {0}});
        pass.dependencies = {{0, 1}};
        cases.push_back({"eight slots and a new attachment", pass, {0, 0}, {}});
        // An empty location takes up a slot too, so this fails just as the new attachment did.
        pass.subpasses[1].colors = {NONE};
        cases.push_back({"eight slots and an empty location", pass, {0, 0}, {}});
        // Attachment 7 already has a slot from the head, so the total stays at eight and the group
        // forms.
        pass.subpasses[1].colors = {7};
        cases.push_back({"eight slots reused", pass, {1, 255}, {{0, 2}, {1, 2}}});
    }
    {
        // A follower sharing the head's writable depth-stencil attachment
        // joins only with a read-only layout (the writable grant is off).
        PassSpec pass = Chain(2);
        pass.attachments.push_back({VK_FORMAT_D24_UNORM_S8_UINT});
        // Both subpasses name attachment 2. The first case leaves the tail at the default writable
        // layout, the second changes nothing but that layout.
        pass.subpasses[0].depthStencil = 2;
        pass.subpasses[1].depthStencil = 2;
        cases.push_back({"a shared writable depth-stencil", pass, {0, 0}, {}});
        pass.subpasses[1].depthStencilLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
        cases.push_back({"a shared read-only depth-stencil", pass, {1, 255}, {{0, 2}, {1, 2}}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VkRenderPass renderPass = Create(c.pass);
        ASSERT_NE(renderPass, VK_NULL_HANDLE);
        EXPECT_EQ(Orders(Model(renderPass)), c.orders);
        EXPECT_EQ(Dictionary(Model(renderPass)), c.dict);
        Destroy(renderPass);
    }
    // Passes that grouped and passes that were refused must both have given back everything they
    // took from the application's callbacks.
    EXPECT_EQ(m_appAllocator.LiveCount(), 0u);
}

TEST_F(LocalGroupTest, ADepthInputReadFromTheTileAndEmptyLocationsGetSpareSlots)
{
    // Subpass 1 reads the depth the head wrote and its own colour location 0
    // is empty: the depth input is read from the tile (252, nibble 15) and
    // the empty location takes the first slot after the used ones.
    PassSpec pass = Chain(2);
    pass.attachments.push_back({VK_FORMAT_D32_SFLOAT});
    pass.subpasses[0].depthStencil = 2;
    // Location 0 is empty and location 1 writes attachment 0, which already sits in slot 0. That
    // is why the output slots below read {1, 0}.
    pass.subpasses[1].colors = {NONE, 0};
    // Input 0 is the depth attachment. Input 1 is attachment 1, which no subpass writes now that
    // the tail's colours have been replaced.
    pass.subpasses[1].inputs = {2, 1};
    pass.subpasses[1].depthStencil = 2;
    pass.subpasses[1].depthStencilLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
    // The dependency has to describe the depth write the tail now reads, in place of Chain's
    // colour write.
    pass.dependencies[0].srcAccess = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    const VkRenderPass renderPass = Create(pass);
    const Core::RenderPass& model = Model(renderPass);
    ASSERT_EQ(Orders(model), (std::vector<uint32_t>{1, 255}));
    const Core::Subpass& tail = model.GetSubpass(1);
    EXPECT_EQ(tail.attachmentMap.inputSource[0], Core::INPUT_SOURCE_TILE_DEPTH_STENCIL);
    EXPECT_EQ(tail.attachmentMap.inputSource[1], Core::INPUT_SOURCE_NOT_WRITTEN) << "attachment 1 is no output";
    EXPECT_EQ(Values(tail.colorAttachments.outputAttachments), (std::vector<uint32_t>{1, 0}));
    // Neither input has a colour slot: one comes from depth, the other was never written.
    EXPECT_EQ(Values(tail.inputAttachments.outputAttachments), (std::vector<uint32_t>{NONE, NONE}));
    // For input 0 the first nibble holds 15 where a colour input would have its slot, and the
    // ninth holds the tile-read code 14 as before. Input 1 is not read from the tile and adds
    // nothing.
    EXPECT_EQ(Core::SuperbinOrchestration::CalculateInputAttachmentMap(tail, model.GetAttachments()),
              0xE0000000Full);
    Destroy(renderPass);
}

TEST_F(LocalGroupTest, OnlyTheLastMemberResolvingIntoAnAttachmentKeepsItsResolve)
{
    PassSpec pass = Chain(2);
    // Both colours are raised to four samples together, since a follower with another sample count
    // would not join. Attachments 2 and 3 stay single-sampled to serve as resolve targets.
    pass.attachments[0].samples = VK_SAMPLE_COUNT_4_BIT;
    pass.attachments[1].samples = VK_SAMPLE_COUNT_4_BIT;
    pass.attachments.push_back({});
    pass.attachments.push_back({});
    pass.subpasses[0].resolves = {2};
    pass.subpasses[1].resolves = {2};
    const VkRenderPass renderPass = Create(pass);
    const Core::RenderPass& model = Model(renderPass);
    ASSERT_EQ(Orders(model), (std::vector<uint32_t>{1, 255}));
    // Subpass 1 resolves into attachment 2 again, so the head's resolve would only be overwritten.
    // The argument is the colour location, not the attachment index.
    EXPECT_FALSE(model.GetSubpass(0).AllowColorAttachmentToResolve(0));
    EXPECT_TRUE(model.GetSubpass(1).AllowColorAttachmentToResolve(0));
    Destroy(renderPass);

    // Different targets: both keep theirs.
    pass.subpasses[1].resolves = {3};
    const VkRenderPass separate = Create(pass);
    EXPECT_TRUE(Model(separate).GetSubpass(0).AllowColorAttachmentToResolve(0));
    EXPECT_TRUE(Model(separate).GetSubpass(1).AllowColorAttachmentToResolve(0));
    Destroy(separate);
}

TEST_F(LocalGroupTest, TheSwitchTurnsEveryGroupOff)
{
    // The override has to be in place before Create, because groups are settled while the render
    // pass is created. The checks afterwards only read stored results, so it can be lifted first.
    Rirar::MdcOverrideFeatureForTest("Optimization.DisableSuperbin", true);
    const VkRenderPass renderPass = Create(Chain(2));
    Rirar::MdcOverrideFeatureForTest(nullptr, false);
    EXPECT_EQ(Orders(Model(renderPass)), (std::vector<uint32_t>{0, 0}));
    EXPECT_TRUE(Dictionary(Model(renderPass)).empty());
    Destroy(renderPass);
}

// The grouping tables (three working maps, the size dictionary) are hash
// tables of 53 bucket pointers: a render pass that cannot group pays for
// none of them.
TEST_F(LocalGroupTest, OnlyARenderPassThatMayGroupBuildsTheGroupTables)
{
    // What such a table asks for, read off one made here.
    uint64_t bucketArrayBytes = 0;
    {
        // Clearing first makes the table's own request the only one recorded, so entry 0 is its
        // bucket array.
        m_appAllocator.ClearRequests();
        Utils::UnorderedMap<uint32_t, uint32_t> table(m_appAllocator.Allocator());
        ASSERT_TRUE(table.Init(10));
        ASSERT_EQ(m_appAllocator.Requests().size(), 1u);
        bucketArrayBytes = m_appAllocator.Requests()[0].size;
        // At least, not exactly: the request may be larger than the 53 pointers. The measured
        // size, not the computed one, is what the cases compare with.
        ASSERT_GE(bucketArrayBytes, 53 * sizeof(void*));
    }
    PassSpec noReads = Chain(2);
    // The dependency from 0 to 1 stays while the read is gone, so the search has to start but
    // finds no group: three working maps and no size dictionary. A real group adds the dictionary
    // as the fourth table.
    noReads.subpasses[1].inputs.clear();
    PassSpec multiviewHead = Chain(2);
    multiviewHead.subpasses[0].viewMask = 0x3;
    multiviewHead.subpasses[1].viewMask = 0x3;
    const struct Case {
        const char* name;
        PassSpec pass;
        int tables;
    } cases[] = {
        {"one subpass", Chain(1), 0},
        {"a head that may have followers, without a group", noReads, 3},
        {"no subpass eligible as a head", multiviewHead, 0},
        {"a group", Chain(2), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_appAllocator.ClearRequests();
        const VkRenderPass renderPass = Create(c.pass);
        int tables = 0;
        for (const CountingAllocator::Request& request : m_appAllocator.Requests()) {
            // Tables are recognised by size alone, so another allocation of exactly this size
            // during creation would be counted as one.
            tables += request.size == bucketArrayBytes ? 1 : 0;
        }
        EXPECT_EQ(tables, c.tables);
        Destroy(renderPass);
    }
}

// The answer is a size of 16 or 0, and the query returns success in both cases; only a missing
// argument makes it fail.
TEST_F(LocalGroupTest, SubpassShadingGetsItsWorkGroupOnlyInsideAGroupOnOneSample)
{
    const VkPipelineBindPoint shading = VK_PIPELINE_BIND_POINT_SUBPASS_SHADING_QORVIX;
    struct Case {
        const char* name;
        PassSpec pass;
        uint32_t size;
        int errors;
    };
    std::vector<Case> cases;
    {
        PassSpec pass = Chain(2);
        pass.subpasses[1].bindPoint = shading;
        cases.push_back({"in a group, one sample", pass, 16, 0});
        // Raising both attachments keeps the sample counts equal, so the group still forms. The
        // size drops to 0 because of the samples, and no error is logged.
        pass.attachments[0].samples = VK_SAMPLE_COUNT_4_BIT;
        pass.attachments[1].samples = VK_SAMPLE_COUNT_4_BIT;
        cases.push_back({"in a group, four samples", pass, 0, 0});
    }
    {
        PassSpec pass = Chain(1);
        // With a single subpass there is no group to be in, so the size is 0 and the error names
        // subpass 0.
        pass.subpasses[0].bindPoint = shading;
        cases.push_back({"a lone subpass-shading subpass", pass, 0, 1});
    }
    // A render pass without subpass shading gets 16 as well: the size is withheld for an ungrouped
    // shading subpass or for multisampling, not for lack of use.
    cases.push_back({"no subpass shading at all", Chain(2), 16, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VkRenderPass renderPass = Create(c.pass);
        TestSupport::LogLines log;
        // Starts at 7, which is no expected answer, so a query that leaves the extent unwritten
        // fails the checks, even where 0 is expected.
        VkExtent2D size{7, 7};
        EXPECT_EQ(vkGetDeviceSubpassShadingMaxWorkgroupSizeQORVIX(m_device->Handle(), renderPass, &size),
                  VK_SUCCESS);
        EXPECT_EQ(size.width, c.size);
        EXPECT_EQ(size.height, c.size);
        EXPECT_EQ(log.Count("CORE", "ERROR",
                            "ERROR: Subpass shading not inside a local group for subpass 0 is NOT allowed"),
                  c.errors);
        // A null extent, device or render pass each gives this same error code; the render pass is
        // tried once, after the loop, as it needs no case.
        EXPECT_EQ(vkGetDeviceSubpassShadingMaxWorkgroupSizeQORVIX(m_device->Handle(), renderPass, nullptr),
                  VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(vkGetDeviceSubpassShadingMaxWorkgroupSizeQORVIX(VK_NULL_HANDLE, renderPass, &size),
                  VK_ERROR_OUT_OF_HOST_MEMORY);
        Destroy(renderPass);
    }
    VkExtent2D size{};
    EXPECT_EQ(vkGetDeviceSubpassShadingMaxWorkgroupSizeQORVIX(m_device->Handle(), VK_NULL_HANDLE, &size),
              VK_ERROR_OUT_OF_HOST_MEMORY);
}

}  // namespace
