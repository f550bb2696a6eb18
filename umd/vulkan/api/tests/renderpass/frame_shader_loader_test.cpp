// The draws a frame buffer runs on every tile outside the application's
// draws, over views an application makes: the pre-frame readback draw
// whose prefetch stage loads each target into the tile, the post-frame
// resolve draw of the internal resolve program, and render passes that
// load and resolve as the device runs them, validation layer watching.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/renderpass/tests/colour_pass_info.h"
#include "umd/vulkan/api/tests/pass_device.h"
#include "umd/vulkan/api/tests/resolving_subpass_group.h"
#include "umd/vulkan/api/tests/test_device.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/bindless.h"
#include "umd/desc/bsd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/fbd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rsd.h"
#include "umd/desc/rtd.h"
#include "umd/desc/sbd.h"
#include "umd/utils/core/gpu_float.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/cmdlist/command_list.h"
#include "umd/vulkan/cmdbuf/dummy_program.h"
#include "umd/vulkan/renderpass/jobs/readback_instance.h"
#include "umd/vulkan/renderpass/jobs/resolve_instance.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_param.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/resource/sampler.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/pipeline/internal_program_builder.h"
#include "umd/vulkan/transfer/readback_programs.h"
#include "umd/vulkan/transfer/transfer_routing.h"

namespace {
// Its own namespace: the loader tests are compiled in batches.
namespace frame_shaders {

// Side length of the images, framebuffers and full render areas in these tests. The literal areas
// further down, such as {16, 8, 48, 40}, have to stay inside 64 by 64 texels.
constexpr uint32_t kExtent = 64;
// Twenty seconds in nanoseconds. The ull suffix makes the whole product 64 bits wide, since
// 20,000,000,000 does not fit in 32.
constexpr uint64_t kWaitNs = 20ull * 1000 * 1000 * 1000;
// DEPTH and STENCIL are bits 8 and 9 of a target mask, right above the eight colour bits. Colours
// 0 and 1 with depth give 0x103, and masking with 0xFF leaves the colours alone.
constexpr uint32_t DEPTH = 0x100;
constexpr uint32_t STENCIL = 0x200;
using A = Core::CommandAreaFrameShader;

// A field of a record whose bits start `bit` bits into `base`.
template <typename F>
uint64_t At(const uint8_t* base, unsigned bit)
{
    // Both `bit` and the field's own offset count bits, so record offsets given in bytes, such as
    // A::PSO, are multiplied by 8 by the caller, while the offsets the Gpu...Offset helpers return
    // are used as they come.
    const uint64_t raw = DescLayout::GetBits(base, bit + F::offset, F::width);
    // Fields with the MinusOne conversion store one less than they mean. A stored 0 therefore
    // reads back as 1 here, and the tests can compare against the real count.
    return F::conv == DescLayout::Conv::MinusOne ? raw + 1 : raw;
}

// A zero-filled frame-shader area in host memory: the records name each
// other by their host addresses.
struct HostArea {
    // The 64 spare bytes pay for the alignment in Get(): rounding up skips at most 63 bytes, so
    // the full area still fits behind the aligned start.
    explicit HostArea(uint32_t textures) : bytes(Core::GetCommandAreaFrameShaderSize(textures) + 64, 0) {}
    Core::CommandAreaFrameShader* Get()
    {
        // Rounds the start up to a multiple of 64. A start ending in 0x08 becomes 0x47 after the
        // addition and 0x40 after the mask moves it to the next boundary down; an aligned start
        // stays where it is.
        const uint64_t aligned = (reinterpret_cast<uint64_t>(bytes.data()) + 63) & ~uint64_t{63};
        return reinterpret_cast<Core::CommandAreaFrameShader*>(aligned);
    }
    const uint8_t* Data() { return reinterpret_cast<const uint8_t*>(Get()); }
    uint64_t Address() { return reinterpret_cast<uint64_t>(Get()); }
    // Holds the memory behind the addresses Get() works out on each call. Records written into the
    // area name each other by those addresses, so the vector must not be resized, nor the area
    // copied, once a record has been written.
    std::vector<uint8_t> bytes;
};

// Tests that compare the post-frame draw with a program they build
// themselves have resolves draw this post-frame program in place of the
// resolve program: one fragment stage writing colour 0.  What the driver
// asks of the resolve program is kept.
class StandInResolve : public Core::ShaderGenerator::ProgramBuilder<StandInResolve> {
public:
    StandInResolve() : ProgramBuilder(Core::ShaderGenerator::SHADER_TYPE_COPY_IMAGE, 1, 2, false) {}
    ErrorCode BuildFragmentShader(Core::ShaderGenerator::SourceBuilderInternal<2048>& builder, uint32_t& bindings)
    {
        // The shader writes one constant and reads no texture, buffer or tile input. That is why
        // zero bindings are reported below, and why the expectations on the resolve draw need no
        // descriptors.
        builder.AppendRaw("#version 320 es\nprecision mediump float;\nlayout(location = 0) out vec4 color;\n"
                          "void main()\n{\n   color = vec4(0.5);\n}\n");
        bindings = 0;
        return EC_SUCCESS;
    }
    // Apart from every key the real generator makes.
    void AddHashComponents(Core::ShaderGenerator::ProgramKey& key, uint32_t& cursor)
    {
        Core::ShaderGenerator::AddHashComponent(key, 10, 0x3FF, cursor);
    }
};

// Both the hook below and the tests build through this function. With the same device and sample
// count a test gets the cached program the driver recorded, so the two pipeline state addresses
// can be compared. The generator is a local, so the program has to outlive it, and the tests do
// not free it.
ErrorCode BuildStandIn(const Core::Device& device, uint32_t samples, const Core::Program*& program)
{
    StandInResolve generator;
    const Core::ShaderGenerator::DummyDrawCreateInfo description(samples);
    return generator.Build(device, description.Get(), program);
}

// One call of the resolve program hook as the driver made it. The two arrays are copied whole, so
// that a test can read them after the recording call has returned.
struct ResolveRequest {
    std::vector<uint32_t> formats;
    uint32_t mask;
    uint32_t samples;
    std::vector<uint32_t> tileSlots;
};
// Global because the hook receives no pointer of the test's own to store results through. It
// outlives a single test, so FrameShaderProgramTest::SetUp empties it; otherwise the size checks
// would count requests of earlier tests.
std::vector<ResolveRequest> g_resolveRequests;

// Put into the hook table by FrameShaderProgramTest. It logs the request first and then builds, so
// a request is on record even when the build fails.
ErrorCode StandInResolveProgram(const Core::Device& device, const uint32_t (&formats)[Core::MAX_COLOR_REFERENCES],
                                uint32_t mask, uint32_t samples,
                                const uint32_t (&tileSlots)[Core::MAX_COLOR_REFERENCES], const Core::Program*& program)
{
    // Unused slots are copied as well, which is why the expected lists in the tests have eight
    // entries: one format followed by seven zeros for a single resolved colour.
    g_resolveRequests.push_back({std::vector<uint32_t>(formats, formats + Core::MAX_COLOR_REFERENCES), mask, samples,
                                 std::vector<uint32_t>(tileSlots, tileSlots + Core::MAX_COLOR_REFERENCES)});
    // Only the sample count shapes the program built here. Formats, mask and tile slots are
    // checked by the tests through the recorded request, not through the program.
    return BuildStandIn(device, samples, program);
}

// Fixture for tests that run on the device PassDevice provides. For the length of a test it swaps
// the registered transfer hooks for its own table, and View() adds attachments that stay listed in
// Attachments() from one call to the next.
class FrameShaderLoaderTest : public PassDevice {
protected:
    void SetUp() override
    {
        // Assigned ahead of the base set-up so that the choice is in place when that runs.
        // Validated() is virtual and called here rather than in a constructor, so an override in a
        // derived fixture takes effect.
        m_validation = Validated();
        PassDevice::SetUp();
        // A fatal failure in the base set-up only returns from that function, so it has to be
        // asked for here. Leaving at this point keeps m_before null, and TearDown, which
        // GoogleTest still runs, takes that as nothing to restore.
        if (HasFatalFailure()) {
            return;
        }
        // This binary's own copy of the recording code takes the transfer
        // layer's operations as the entry points hand them over.
        m_before = Core::GetTransferHooks();
        // A member rather than a local, because its address is what gets registered and it must
        // last as long as the registration.
        m_hooks = Core::RecordingTransferHooks();
        Core::RegisterTransferHooks(&m_hooks);
    }

    void TearDown() override
    {
        // The earlier table goes back before the fixture is destroyed, since the registered
        // pointer leads into this object until then.
        if (m_before != nullptr) {
            Core::RegisterTransferHooks(m_before);
        }
        // The messages are read before the base fixture is torn down. ADD_FAILURE marks the test
        // as failed without returning, so the base TearDown below still runs. Only the first
        // message is printed; one is enough to fail the test.
        if (!m_validationMessages.empty()) {
            ADD_FAILURE() << m_validationMessages.front();
        }
        PassDevice::TearDown();
    }

    static bool IsDepth(VkFormat format)
    {
        // Lists the depth formats these tests use. A format that is missing here is treated as
        // colour, so a new depth format has to be added before View() can make an attachment of it
        // with the right usage and aspects.
        return format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT ||
               format == VK_FORMAT_D32_SFLOAT;
    }

    // An attachment image of the format and samples with its view, in the
    // driver's own form.
    Core::ImageView* View(VkFormat format, VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT, uint32_t layers = 1)
    {
        const bool depth = IsDepth(format);
        VkImageAspectFlags aspects =
            depth ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT} : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT};
        // D32_SFLOAT is the only depth format in IsDepth() without a stencil plane; the other two
        // get both aspects.
        if (format != VK_FORMAT_D32_SFLOAT && depth) {
            aspects |= VK_IMAGE_ASPECT_STENCIL_BIT;
        }
        const VkImageUsageFlags usage =
            depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        // The cast turns the application's handle into the driver's object and holds only when
        // nothing wraps that handle. Tests that run with the validation layer therefore throw the
        // result away and take the handle from Attachments().back().view.
        return Core::ApiObjectCast<Core::ImageView*>(
            AttachmentView(format, {kExtent, kExtent}, usage, aspects, samples, nullptr, layers));
    }

    // Subject to the same condition as View(): the pointer is the driver's device only while the
    // validation layer is off.
    const Core::Device& Device() const { return *Core::ApiObjectCast<Core::Device*>(m_device); }
    // The validation layer wraps the handles an application sees, so only
    // tests that never reach the driver's objects through them run with it.
    virtual bool Validated() const { return false; }

    const Core::TransferHooks* m_before = nullptr;
    Core::TransferHooks m_hooks{};
};

// The readback draw needs no program: its Pso turns on the fragment
// stage's bypass, each prefetch element loads texture k into the tile's
// colour, depth or stencil, and the tile takes the targets' output words.
TEST_F(FrameShaderLoaderTest, TheBypassReadbackLoadsEachTargetStraightIntoTheTile)
{
    // Expected contents of one prefetch element. In the table below destination 1 goes with a
    // colour, 2 with depth and 3 with stencil alone; a colour writes all four channels (mask 15),
    // depth and stencil write one. Operation and location change together with the sample count.
    struct Element {
        uint32_t destination;
        uint32_t writeMask;
        uint32_t sampleOp;
        uint32_t location;
    };
    struct Case {
        const char* name;
        VkFormat color;
        uint32_t colors;
        VkFormat depthStencil;
        uint32_t depthStencilMask;
        VkSampleCountFlagBits samples;
        // Sum of what the targets take in the tile, in the units of the OutputSize field. The
        // table counts 4 for an RGBA8 target, 8 for an RGBA32F one and 2 for each plane of D32S8,
        // so two RGBA32F targets with both planes make 8 + 8 + 2 + 2 = 20. D24S8 counts 2 whether
        // one or both of its aspects are loaded.
        uint32_t outputSize;
        std::vector<Element> elements;
    };
    // The same colour element for one sample and for four: only the sample operation (3 or 4) and
    // the interpolation location (0 or 2) differ.
    const Element color1{1, 15, 3, 0};
    const Element color4{1, 15, 4, 2};
    const std::vector<Case> cases = {
        {"eight RGBA8 targets", VK_FORMAT_R8G8B8A8_UNORM, 8, VK_FORMAT_UNDEFINED, 0, VK_SAMPLE_COUNT_1_BIT, 32,
         std::vector<Element>(8, color1)},
        {"two 32-bit targets and both planes of D32S8", VK_FORMAT_R32G32B32A32_SFLOAT, 2,
         VK_FORMAT_D32_SFLOAT_S8_UINT, DEPTH | STENCIL, VK_SAMPLE_COUNT_1_BIT, 8 + 8 + 2 + 2,
         {color1, color1, {2, 1, 3, 0}, {3, 1, 3, 0}}},
        {"two RGBA8 targets and the depth of D24S8, four samples", VK_FORMAT_R8G8B8A8_UNORM, 2,
         VK_FORMAT_D24_UNORM_S8_UINT, DEPTH, VK_SAMPLE_COUNT_4_BIT, 4 + 4 + 2, {color4, color4, {2, 1, 4, 2}}},
        {"D24S8, one texel for both", VK_FORMAT_UNDEFINED, 0, VK_FORMAT_D24_UNORM_S8_UINT, DEPTH | STENCIL,
         VK_SAMPLE_COUNT_1_BIT, 2, {{2, 1, 3, 0}}},
        {"the stencil of D24S8 alone", VK_FORMAT_UNDEFINED, 0, VK_FORMAT_D24_UNORM_S8_UINT, STENCIL,
         VK_SAMPLE_COUNT_1_BIT, 2, {{3, 1, 3, 0}}},
    };
    // Declared ahead of the views and the readback, which allocate through it, so that it is
    // destroyed after them.
    TestSupport::HostAllocator host;
    Core::HostMemAllocator allocator = host.Allocator();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::ImageViewVector views(allocator);
        uint32_t colorAttachments[8] = {};
        // The mask starts with the depth and stencil bits and gains one bit per colour in the
        // loop. Colour i also sits at index i of views, so attachment numbers and view positions
        // agree.
        uint32_t mask = c.depthStencilMask;
        for (uint32_t i = 0; i < c.colors; ++i) {
            colorAttachments[i] = i;
            mask |= 1U << i;
            ASSERT_TRUE(views.PushBack(View(c.color, c.samples)));
        }
        // The depth-stencil view follows the colours, so its index is the number of views pushed
        // so far: 2 after two colours, 0 when there is no colour. Without such a view the index
        // stays ATTACHMENT_UNUSED.
        uint32_t depthStencil = Core::ATTACHMENT_UNUSED;
        if (c.depthStencil != VK_FORMAT_UNDEFINED) {
            depthStencil = static_cast<uint32_t>(views.Size());
            ASSERT_TRUE(views.PushBack(View(c.depthStencil, c.samples)));
        }
        // View() reports a failed creation as a test failure, so this stops before a bad view is
        // used. HasFailure covers the whole test so far, which means that a failed expectation in
        // one case also ends the run here in the next.
        ASSERT_FALSE(HasFailure());
        // The last argument, 3, is the layer to read back and comes out again as the base array
        // layer of each texture checked below. The one-layer views do not matter for that, as the
        // draw is only written into host memory and inspected there.
        Core::ReadbackInstanceInternal readback(allocator, mask, &views, colorAttachments, c.colors, depthStencil,
                                                c.samples, 3);
        const Core::Range2D area = {16, 8, 48, 40};
        readback.SetRenderArea(area);
        // The render area and the analysis have to come before the texture count and Initiate().
        // The count is not simply the number of mask bits: D24S8 with both aspects asked for needs
        // one texture, D32S8 needs two.
        readback.Analyze(true, false);
        const uint32_t n = static_cast<uint32_t>(c.elements.size());
        ASSERT_EQ(readback.GetBypassTextureCount(), n);
        // Sized by the count just analysed, because the texture descriptors are part of the area.
        // It starts zeroed, so a field expected to be 0 passes when it is left unwritten.
        HostArea frame(n);
        int context = 0;
        Core::CommandMemAllocator memory(reinterpret_cast<uint64_t>(&context), Core::ApiMode::VULKAN);
        ASSERT_EQ(readback.Initiate(frame.Get(), nullptr, 0, memory, &Device()), EC_SUCCESS);
        const uint8_t* bytes = frame.Data();
        const uint64_t base = frame.Address();
        // A::PSO is an offset in bytes and At() wants bits. The offsets of the records nested in
        // the Pso are derived from this value and are in bits already.
        const unsigned pso = A::PSO * 8;
        // Chooses between the two sets of expected values. The only multisampled case has four
        // samples, so the mode value 2 below is established for that count alone.
        const bool ms = c.samples > 1;
        EXPECT_EQ(At<DescLayout::Pso::NumVp>(bytes, pso), 1u);
        EXPECT_EQ(At<DescLayout::Pso::FsEnable>(bytes, pso), 1u);
        // All eight blend states are checked and not just the ones in use: colours in the pass are
        // written in full, and the states after them must have a write mask of 0.
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(At<DescLayout::Bsd::ColorWriteMask>(bytes, GpuPsoGetBsdArrayElemOffset(i, pso)),
                      i < c.colors ? 15u : 0u)
                << "blend state " << i;
        }
        const unsigned isd = GpuPsoGetIsdOffset(pso);
        EXPECT_EQ(At<DescLayout::Isd::SampleMask>(bytes, isd), 0xFFFFu);
        EXPECT_EQ(At<DescLayout::Isd::BypassEnable>(bytes, isd), 1u);
        EXPECT_EQ(At<DescLayout::Isd::SampleShading>(bytes, isd), ms ? 1u : 0u);
        EXPECT_EQ(At<DescLayout::Isd::MsaaMode>(bytes, isd), ms ? 2u : 0u);
        // One element for each texture in the area. A count that is too high would make the stage
        // work through elements nobody filled in.
        EXPECT_EQ(At<DescLayout::Isd::NumPrefetchAttr>(bytes, isd), n);
        for (uint32_t k = 0; k < n; ++k) {
            SCOPED_TRACE(k);
            const unsigned pfd = GpuIsdGetPfdArrayElemOffset(k, isd);
            EXPECT_EQ(At<DescLayout::Pfd::AttrIndex>(bytes, pfd), 127u);
            EXPECT_EQ(At<DescLayout::Pfd::InterpolationMode>(bytes, pfd), 1u);
            // Element k samples texture k, so the order of the elements and the order of the
            // descriptors at A::TEXTURES must stay the same: colours first, then depth, then a
            // separate stencil.
            EXPECT_EQ(At<DescLayout::Pfd::Tsharp>(bytes, pfd), k);
            EXPECT_EQ(At<DescLayout::Pfd::BypassDestination>(bytes, pfd), c.elements[k].destination);
            EXPECT_EQ(At<DescLayout::Pfd::WriteMask>(bytes, pfd), c.elements[k].writeMask);
            EXPECT_EQ(At<DescLayout::Pfd::SampleOp>(bytes, pfd), c.elements[k].sampleOp);
            EXPECT_EQ(At<DescLayout::Pfd::InterpolationLocation>(bytes, pfd), c.elements[k].location);
        }
        const unsigned fsd = GpuPsoGetFsdOffset(pso);
        EXPECT_EQ(At<DescLayout::Fsd::SimdMode>(bytes, fsd), 1u);
        EXPECT_EQ(At<DescLayout::Fsd::FrameShader>(bytes, fsd), 1u);
        EXPECT_EQ(At<DescLayout::Fsd::OutputSize>(bytes, fsd), c.outputSize);
        EXPECT_EQ(At<DescLayout::Fsd::SampleShading>(bytes, fsd), ms ? 1u : 0u);
        // Only the colour bits belong in this mask; depth and stencil are announced in the Dsd
        // instead.
        EXPECT_EQ(At<DescLayout::Fsd::RtMask>(bytes, fsd), mask & 0xFFu);
        const unsigned dsd = GpuPsoGetDsdOffset(pso);
        EXPECT_EQ(At<DescLayout::Dsd::FrameShaderEnable>(bytes, dsd), 1u);
        EXPECT_EQ(At<DescLayout::Dsd::OBypassModeEnable>(bytes, dsd), 1u);
        EXPECT_EQ(At<DescLayout::Dsd::DepthDataSource>(bytes, dsd), 2u);
        // These two enables follow the aspects asked for, not the format or the number of
        // elements. D24S8 loaded for both aspects sets both of them although a single element
        // carries the texel; loaded for depth alone it leaves the stencil off.
        EXPECT_EQ(At<DescLayout::Dsd::ODepthEnable>(bytes, dsd), (mask & DEPTH) != 0 ? 1u : 0u);
        EXPECT_EQ(At<DescLayout::Dsd::OStencilEnable>(bytes, dsd), (mask & STENCIL) != 0 ? 1u : 0u);
        // Expected only when the readback has no colour target, that is in the two cases that load
        // nothing but D24S8.
        EXPECT_EQ(At<DescLayout::Dsd::LzEndPipe>(bytes, dsd), c.colors == 0 ? 1u : 0u);
        EXPECT_EQ(At<DescLayout::Dsd::PrefetchAttrEnable>(bytes, dsd), 1u);
        EXPECT_EQ(At<DescLayout::Dsd::FsOutputSize>(bytes, dsd), c.outputSize);
        EXPECT_EQ(At<DescLayout::Dsd::SampleShading>(bytes, dsd), ms ? 1u : 0u);
        const unsigned rsd = GpuPsoGetRsdOffset(pso);
        EXPECT_EQ(At<DescLayout::Rsd::ReadBackDraw>(bytes, rsd), 1u);
        EXPECT_EQ(At<DescLayout::Rsd::ProvokingVertex>(bytes, rsd), 1u);
        EXPECT_EQ(At<DescLayout::Rsd::MsaaMode>(bytes, rsd), ms ? 2u : 0u);
        EXPECT_EQ(At<DescLayout::Rsd::PrimitiveType>(bytes, rsd), 2u);
        EXPECT_EQ(At<DescLayout::Rsd::SampleMask>(bytes, rsd), 0xFFFFu);

        // The draw names the area's records by their low 32 bits.
        const uint64_t low = 0xFFFFFFFFu;
        EXPECT_EQ(At<DescLayout::Dcd::PsoPtr>(bytes, 0), (base + A::PSO) & low);
        EXPECT_EQ(At<DescLayout::Dcd::DydPtr>(bytes, 0), (base + A::DYD) & low);
        EXPECT_EQ(At<DescLayout::Dcd::DescrTblPtr>(bytes, 0), (base + A::DSC) & low);
        EXPECT_EQ(At<DescLayout::Dcd::RmuPtr>(bytes, 0), (base + A::RMU) & low);
        EXPECT_EQ(At<DescLayout::Dcd::BindlessPtr>(bytes, 0), (base + A::BINDLESS) & low);
        EXPECT_EQ(At<DescLayout::Dcd::TsdPtr>(bytes, 0), (base + A::TSD) & low);
        const unsigned vpd = GpuDydGetVpd0Offset(A::DYD * 8);
        // The viewport is the render area as it was given, far edge included as 48 and 40. The
        // binning-job readback further down differs here: it names the last texel it covers.
        EXPECT_EQ(std::vector<uint64_t>({At<DescLayout::Vpd::MinX>(bytes, vpd), At<DescLayout::Vpd::MinY>(bytes, vpd),
                                         At<DescLayout::Vpd::MaxX>(bytes, vpd), At<DescLayout::Vpd::MaxY>(bytes, vpd)}),
                  std::vector<uint64_t>({16, 8, 48, 40}));
        // The field holds the raw bits of a float, so the expected value is converted to the same
        // bits and compared as an integer.
        EXPECT_EQ(At<DescLayout::Vpd::MinZ>(bytes, vpd), Utils::F32ToGpuFloat_1_8_23(0.0F));
        EXPECT_EQ(At<DescLayout::Vpd::MaxZ>(bytes, vpd), Utils::F32ToGpuFloat_1_8_23(1.0F));
        // The scissor's far corner is at the largest value checked for the field, which leaves the
        // viewport as the one limit on what the draw covers.
        EXPECT_EQ(At<DescLayout::Vpd::ScissorMaxX>(bytes, vpd), 0xFFFFu);
        EXPECT_EQ(At<DescLayout::Vpd::ScissorMaxY>(bytes, vpd), 0xFFFFu);
        const unsigned sbd = GpuDscGetFsSbdOffset(A::DSC * 8);
        // The binding fields hold address bits 4 to 31.
        const uint64_t sharpBits = (uint64_t{1} << DescLayout::Sbd::TsharpAddr::width) - 1;
        EXPECT_EQ(At<DescLayout::Sbd::TsharpAddr>(bytes, sbd), ((base + A::TEXTURES) >> 4) & sharpBits);
        EXPECT_EQ(At<DescLayout::Sbd::TsharpCount>(bytes, sbd), n);
        EXPECT_EQ(At<DescLayout::Sbd::SsharpAddr>(bytes, sbd), ((base + A::SAMPLER) >> 4) & sharpBits);
        EXPECT_EQ(At<DescLayout::Sbd::SsharpCount>(bytes, sbd), 1u);
        const auto* sampler = reinterpret_cast<const GpuSsharp*>(bytes + A::SAMPLER);
        // One sampler serves all the textures. Its coordinates are unnormalized, so the draw
        // addresses texels by their position and not by a fraction of the image size.
        EXPECT_EQ(std::vector<uint64_t>({GpuSsharpGetAddressModeU(sampler), GpuSsharpGetAddressModeV(sampler),
                                         GpuSsharpGetAddressModeW(sampler), GpuSsharpGetUnnormalizedCoords(sampler),
                                         GpuSsharpGetSeamlessCubemap(sampler), GpuSsharpGetMipmapMode(sampler)}),
                  std::vector<uint64_t>({2, 2, 2, 1, 1, 2}));

        // Each texture is the view's own, for the layer read back.
        const auto* textures = reinterpret_cast<const GpuTsharp*>(bytes + A::TEXTURES);
        for (uint32_t k = 0; k < n; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(GpuTsharpGetLayerCount(&textures[k]), 1u);
            EXPECT_EQ(GpuTsharpGetBaseArrayLayer(&textures[k]), 3u);
        }
        // Comparing the surface address with the view's own descriptor shows that texture 0 really
        // points at colour 0's image; the layer fields checked above are where it may differ from
        // the view.
        if (c.colors != 0) {
            EXPECT_EQ(GpuTsharpGetSurfaceAddress(&textures[0]),
                      GpuTsharpGetSurfaceAddress(reinterpret_cast<const GpuTsharp*>(
                          views[0]->GetTextureDescAddress()->descriptor)));
        }
        // Depth-stencil comes after the colours and D24S8 takes a single texture, so it is the
        // last one. It is read through another view format, with the four components in their
        // plain order 0, 1, 2, 3, so that depth and stencil arrive together in one texel.
        if (c.depthStencil == VK_FORMAT_D24_UNORM_S8_UINT) {
            const GpuTsharp& packed = textures[n - 1];
            EXPECT_EQ(static_cast<uint32_t>(GpuTsharpGetViewFormat(&packed)), 129u);
            EXPECT_EQ(std::vector<uint32_t>({static_cast<uint32_t>(GpuTsharpGetCompSwzlR(&packed)),
                                             static_cast<uint32_t>(GpuTsharpGetCompSwzlG(&packed)),
                                             static_cast<uint32_t>(GpuTsharpGetCompSwzlB(&packed)),
                                             static_cast<uint32_t>(GpuTsharpGetCompSwzlA(&packed)),
                                             static_cast<uint32_t>(GpuTsharpGetDefaultCompSwiz(&packed))}),
                      std::vector<uint32_t>({0, 1, 2, 3, 1}));
        }
    }
}

// One subpass that draws a four-sample colour attachment (0) and resolves
// it into a one-sample attachment (1), whose contents it never loads; the
// four-sample attachment loads and stores as the test asks.
struct ResolvingPass {
    ResolvingPass(VkFormat format, VkAttachmentLoadOp load, VkAttachmentStoreOp store, VkImageLayout initial)
    {
        // Sets what both attachments share; the lines after the loop then replace what differs.
        // Attachment 1 keeps the STORE from here, since the resolved image is the result of the
        // pass.
        for (VkAttachmentDescription& a : attachments) {
            a.format = format;
            a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            // Applies to both attachments. A test that loads has to name a real layout here,
            // because UNDEFINED lets the contents be thrown away; a test that clears can pass
            // UNDEFINED.
            a.initialLayout = initial;
            a.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        }
        attachments[0].samples = VK_SAMPLE_COUNT_4_BIT;
        attachments[0].loadOp = load;
        attachments[0].storeOp = store;
        attachments[1].samples = VK_SAMPLE_COUNT_1_BIT;
        // Nothing is lost by not loading the resolve target, as the resolve overwrites it.
        attachments[1].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        // The subpass and the create info point at members of this very object. It must therefore
        // stay alive until vkCreateRenderPass has returned, and copying is deleted because a copy
        // would still point into the original.
        subpass.pColorAttachments = &color;
        subpass.pResolveAttachments = &resolve;
    }
    ResolvingPass(const ResolvingPass&) = delete;
    ResolvingPass& operator=(const ResolvingPass&) = delete;

    VkAttachmentDescription attachments[2] = {};
    const VkAttachmentReference color{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    const VkAttachmentReference resolve{1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    // Built before the constructor body runs. It takes only the addresses of attachments and
    // subpass, so the body can fill them in afterwards; their number, 2 and 1, is fixed here.
    const VkRenderPassCreateInfo info{
        VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 2, attachments, 1, &subpass, 0, nullptr};
};

// A render pass that loads and stores one linear two-plane YUV 4:2:0
// attachment over the whole of its image, made and recorded with the
// device commands `get` resolves: the driver's own or the loader's.
struct YuvLoadPass {
    static constexpr VkFormat kFormat = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;

    // The handles start out null and Make() fills them. Nothing is created here, because a
    // constructor could not report a failure through the ASSERT macros.
    YuvLoadPass(PFN_vkGetDeviceProcAddr get, VkDevice device) : m_get(get), m_device(device) {}
    ~YuvLoadPass()
    {
        // Destroys users before what they use: framebuffer, render pass, view, image, memory.
        // Vulkan ignores null handles in these calls, so a Make() that stopped half way is cleaned
        // up as well. There is no wait here, so submitted work must have finished, and the object
        // must go before the device does.
        Call<PFN_vkDestroyFramebuffer>("vkDestroyFramebuffer")(m_device, framebuffer, nullptr);
        Call<PFN_vkDestroyRenderPass>("vkDestroyRenderPass")(m_device, renderPass, nullptr);
        Call<PFN_vkDestroyImageView>("vkDestroyImageView")(m_device, view, nullptr);
        Call<PFN_vkDestroyImage>("vkDestroyImage")(m_device, image, nullptr);
        Call<PFN_vkFreeMemory>("vkFreeMemory")(m_device, memory, nullptr);
    }
    // The destructor owns the handles, and a copy would destroy them a second time.
    YuvLoadPass(const YuvLoadPass&) = delete;
    YuvLoadPass& operator=(const YuvLoadPass&) = delete;

    template <typename F>
    F Call(const char* name) const
    {
        // The name and the type F must belong together, as the cast cannot check it. Asking for
        // the command on each call is what lets one pass run through the loader in one test and
        // through this binary's entry points in another.
        return reinterpret_cast<F>(m_get(m_device, name));
    }

    // Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Make()
    {
        VkImageCreateInfo info = ImageInfo2D(kFormat, {kExtent, kExtent}, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        // Both planes of a YUV output are laid out linearly.
        info.tiling = VK_IMAGE_TILING_LINEAR;
        ASSERT_EQ(Call<PFN_vkCreateImage>("vkCreateImage")(m_device, &info, nullptr, &image), VK_SUCCESS);
        VkMemoryRequirements needs{};
        Call<PFN_vkGetImageMemoryRequirements>("vkGetImageMemoryRequirements")(m_device, image, &needs);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, 0};
        ASSERT_EQ(Call<PFN_vkAllocateMemory>("vkAllocateMemory")(m_device, &alloc, nullptr, &memory), VK_SUCCESS);
        // Memory has to be bound before the view is made; Vulkan does not allow a view of an image
        // without memory.
        ASSERT_EQ(Call<PFN_vkBindImageMemory>("vkBindImageMemory")(m_device, image, memory, 0), VK_SUCCESS);
        const VkImageViewCreateInfo viewInfo = ColourViewInfo(image, kFormat);
        ASSERT_EQ(Call<PFN_vkCreateImageView>("vkCreateImageView")(m_device, &viewInfo, nullptr, &view), VK_SUCCESS);
        // Loading the attachment is the point of the pass: the load makes the driver read both
        // planes back into the tile before the frame. The layout named here is the one Record()
        // moves the image to.
        const ColourPassInfo pass(kFormat, VK_ATTACHMENT_LOAD_OP_LOAD, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        ASSERT_EQ(Call<PFN_vkCreateRenderPass>("vkCreateRenderPass")(m_device, &pass.info, nullptr, &renderPass),
                  VK_SUCCESS);
        const VkFramebufferCreateInfo fb{
            VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, renderPass, 1, &view, kExtent, kExtent, 1};
        ASSERT_EQ(Call<PFN_vkCreateFramebuffer>("vkCreateFramebuffer")(m_device, &fb, nullptr, &framebuffer),
                  VK_SUCCESS);
    }

    // The image comes into the layout the pass loads it in, then the pass
    // runs over the whole image.
    void Record(VkCommandBuffer cb) const
    {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT;
        // Coming from UNDEFINED, the image's old contents need not survive. That is enough here,
        // because the tests inspect the records the driver wrote and not the pixels.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        // The colour aspect stands for both planes of the image, so one barrier moves them
        // together.
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        Call<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                                               VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
                                                               nullptr, 0, nullptr, 1, &barrier);
        // The attachment is loaded, not cleared, so Vulkan ignores this value.
        const VkClearValue clear{};
        const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                          nullptr,
                                          renderPass,
                                          framebuffer,
                                          {{0, 0}, {kExtent, kExtent}},
                                          1,
                                          &clear};
        Call<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        // Some work in the pass, so that it is not dropped as a no-op.
        const VkClearAttachment work{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
        const VkClearRect rect{{{0, 0}, {8, 8}}, 0, 1};
        Call<PFN_vkCmdClearAttachments>("vkCmdClearAttachments")(cb, 1, &work, 1, &rect);
        Call<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
    }

    PFN_vkGetDeviceProcAddr m_get;
    VkDevice m_device;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
};

// The rendering job of the frame buffer the last submission ran on queue,
// of the jobs after the first `from`, and the addresses of the frame-shader
// draws the device followed for it.
const KmdModelJob* PassJob(const std::vector<KmdModelJob>& jobs, size_t from, std::vector<uint64_t>& draws)
{
    // The loop goes on after a match, so the last fitting job from `from` on is returned, or null
    // when there is none. The pointer leads into `jobs` and is valid only while that vector lives
    // unchanged.
    const KmdModelJob* pass = nullptr;
    for (size_t i = from; i < jobs.size(); ++i) {
        if (jobs[i].type == GPU_JDH_JOB_TYPE_RENDER && jobs[i].index >= 10) {
            pass = &jobs[i];
        }
    }
    // Emptied in either case, so a caller never sees the draws of an earlier pass when no job was
    // found.
    draws.clear();
    if (pass != nullptr) {
        draws = FollowedAddresses(*pass, Kmd::CP_POINTER_FRAME_SHADER_DCD);
    }
    return pass;
}

// Internal programs are cached per device by the recording code that built
// them: the device of these tests is made through this binary's own entry
// points, so that the cache the resolve program goes to is the one the
// device carries.
class FrameShaderProgramTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CreateEmulatedDevice(nullptr, m_instance, m_gpu, m_device));
        m_before = Core::GetTransferHooks();
        m_hooks = Core::RecordingTransferHooks();
        // Replaced before the table is registered, so each shader resolve recorded in these tests
        // goes through StandInResolveProgram, whose program the tests can build again for
        // comparison.
        m_hooks.resolvePostFrameProgram = StandInResolveProgram;
        Core::RegisterTransferHooks(&m_hooks);
        g_resolveRequests.clear();
    }
    void TearDown() override
    {
        // After the hooks are put back, objects go in the order Vulkan asks for: views before
        // their images, images before the memory bound to them, the device before its instance.
        // Pools, framebuffers and render passes are not tracked here; a test destroys its own
        // before it ends.
        Core::RegisterTransferHooks(m_before);
        for (const auto& t : m_targets) {
            vkDestroyImageView(m_device, t.second, nullptr);
            vkDestroyImage(m_device, t.first, nullptr);
        }
        for (VkDeviceMemory memory : m_memories) {
            vkFreeMemory(m_device, memory, nullptr);
        }
        vkDestroyDevice(m_device, nullptr);
        vkDestroyInstance(m_instance, nullptr);
    }
    const Core::Device& Device() const { return *Core::ApiObjectCast<Core::Device*>(m_device); }

    // Uses EXPECT instead of ASSERT because GoogleTest's ASSERT macros work only in functions that
    // return void. Callers follow up with ASSERT_FALSE(HasFailure()) before they use the view. The
    // fixture keeps the image, view and memory and frees them in TearDown.
    Core::ImageView* View(VkFormat format, VkSampleCountFlagBits samples)
    {
        const VkImageCreateInfo image =
            ImageInfo2D(format, {kExtent, kExtent}, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 1, samples);
        VkImage handle = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateImage(m_device, &image, nullptr, &handle), VK_SUCCESS);
        VkMemoryRequirements needs{};
        vkGetImageMemoryRequirements(m_device, handle, &needs);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, 0};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateMemory(m_device, &alloc, nullptr, &memory), VK_SUCCESS);
        m_memories.push_back(memory);
        EXPECT_EQ(vkBindImageMemory(m_device, handle, memory, 0), VK_SUCCESS);
        const VkImageViewCreateInfo view = ColourViewInfo(handle, format);
        VkImageView viewHandle = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateImageView(m_device, &view, nullptr, &viewHandle), VK_SUCCESS);
        // Kept in the order of creation. Tests fetch the application's view handle by that
        // position, or through back() right after the call.
        m_targets.emplace_back(handle, viewHandle);
        return Core::ApiObjectCast<Core::ImageView*>(viewHandle);
    }

    // Runs cb on queue 0 to its fence; jobs is the queue's job list
    // afterwards, this submission's from first on.
    void SubmitAndCollect(VkCommandBuffer cb, std::vector<KmdModelJob>& jobs, size_t& first)
    {
        // The results go out by reference, since a function that uses ASSERT has to return void;
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        VkQueue queue = VK_NULL_HANDLE;
        vkGetDeviceQueue(m_device, 0, 0, &queue);
        const uint32_t id = KernelQueueId(queue);
        // The vector offers room for 1024 jobs and is then cut to the number returned. With three
        // jobs from earlier submissions first becomes 3, and the new ones start at jobs[3].
        std::vector<KmdModelJob> before(1024);
        before.resize(KmdModelQueueJobs(id, before.data(), before.size()));
        first = before.size();
        const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        VkFence fence = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateFence(m_device, &fenceInfo, nullptr, &fence), VK_SUCCESS);
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
        ASSERT_EQ(vkQueueSubmit(queue, 1, &submit, fence), VK_SUCCESS);
        // The job list is read only after the fence has signalled; before that it could still lack
        // jobs of this submission.
        ASSERT_EQ(vkWaitForFences(m_device, 1, &fence, VK_TRUE, kWaitNs), VK_SUCCESS);
        vkDestroyFence(m_device, fence, nullptr);
        // An EXPECT, so that the job list is collected even after a fault and the test can show
        // more of what went wrong.
        EXPECT_EQ(KmdModelQueueCpFault(id), 0u);
        jobs.resize(1024);
        jobs.resize(KmdModelQueueJobs(id, jobs.data(), jobs.size()));
    }

    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    std::vector<std::pair<VkImage, VkImageView>> m_targets;
    std::vector<VkDeviceMemory> m_memories;
    const Core::TransferHooks* m_before = nullptr;
    Core::TransferHooks m_hooks{};
};

// A multisampled floating-point attachment resolves in the tile through
// the internal resolve program, run after the frame: its render target
// writes back to the resolve view and the post-frame draw names the
// program's pipeline state.  The program is built once per device.
TEST_F(FrameShaderProgramTest, AShaderResolveDrawsTheResolveProgramAfterTheFrame)
{
    TestSupport::HostAllocator host;
    Core::ImageViewVector views(host.Allocator());
    ASSERT_TRUE(views.PushBack(View(VK_FORMAT_R16G16B16A16_SFLOAT, VK_SAMPLE_COUNT_4_BIT)));
    ASSERT_TRUE(views.PushBack(View(VK_FORMAT_R16G16B16A16_SFLOAT, VK_SAMPLE_COUNT_1_BIT)));
    ASSERT_FALSE(HasFailure());
    const uint32_t color = 0;
    const uint32_t resolveIndex = 1;
    const Core::Program* first = nullptr;
    // Both rounds record the same resolve on one device. The hook is asked once more in the second
    // round, but the pipeline state in the draw must be the one from the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Core::ResolveInstanceInternal resolve(&views, &color, 1, &resolveIndex, 4);
        // The analysis sorts the resolves by mode, so it has to run before the mode mask is read
        // and before ConfigShaderResolve(). Mask 0x1 says that colour 0 goes by shader.
        ASSERT_EQ(resolve.Analyze(0, false, false), 1u);
        ASSERT_EQ(resolve.GetModeMask(Core::RESOLVE_MODE_SHADER), 0x1u);
        resolve.SetRenderArea({0, 0, kExtent, kExtent});
        // Zeroed and sized for a single render target, so the render target record read below
        // holds just what ConfigShaderResolve() wrote.
        std::vector<uint8_t> renderBytes(Core::CommandAreaRender::GetCommandAreaRenderSize(1, 0), 0);
        auto* render = reinterpret_cast<Core::CommandAreaRender*>(renderBytes.data());
        HostArea frame(1);
        Utils::Vector<uint32_t> noGroup(host.Allocator());
        ASSERT_EQ(resolve.ConfigShaderResolve(render, 1, frame.Get(), &Device(), noGroup), EC_SUCCESS);
        const uint8_t* rtd = renderBytes.data() + Core::CommandAreaRender::RENDER_TARGET_OFFSET;
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::WritebackEnable>(rtd), 1u);
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(rtd),
                  views[1]->GetImageAddress(VK_IMAGE_ASPECT_COLOR_BIT));
        EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::WriteSampleAveragingMode>(rtd), 0u)
            << "the program averages; the write-back keeps its sample";
        const uint8_t* bytes = frame.Data();
        // The pre-frame draw would sit at the start of the area. A resolve without a readback must
        // leave those 64 bytes as zero as HostArea made them.
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 64), std::vector<uint8_t>(64, 0))
            << "no pre-frame draw";
        const unsigned post = A::POST_FRAME_DCD * 8;
        const uint64_t low = 0xFFFFFFFFu;
        // The post-frame draw has a Dcd of its own but uses the area's one Dyd and Tsd, the same
        // records a pre-frame draw would name.
        EXPECT_EQ(At<DescLayout::Dcd::DydPtr>(bytes, post), (frame.Address() + A::DYD) & low);
        EXPECT_EQ(At<DescLayout::Dcd::TsdPtr>(bytes, post), (frame.Address() + A::TSD) & low);
        const uint64_t pso = At<DescLayout::Dcd::PsoPtr>(bytes, post);
        EXPECT_NE(pso, 0u);
        const unsigned vpd = GpuDydGetVpd0Offset(A::DYD * 8);
        EXPECT_EQ(At<DescLayout::Vpd::MaxX>(bytes, vpd), kExtent);
        EXPECT_EQ(std::vector<uint8_t>(bytes + A::TEXTURES, bytes + A::TEXTURES + 32), std::vector<uint8_t>(32, 0))
            << "the program reads the tile, no texture";

        // What the resolve program is asked for: the resolve view's format,
        // the location, its samples, and the tile slot of each location.
        ASSERT_EQ(g_resolveRequests.size(), static_cast<size_t>(round + 1));
        const ResolveRequest& request = g_resolveRequests.back();
        EXPECT_EQ(request.formats, std::vector<uint32_t>({VK_FORMAT_R16G16B16A16_SFLOAT, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(request.mask, 0x1u);
        EXPECT_EQ(request.samples, 4u);
        EXPECT_EQ(request.tileSlots, std::vector<uint32_t>({0, 1, 2, 3, 4, 5, 6, 7}));
        // The program's pipeline state, the same cached program each time.
        if (first == nullptr) {
            // Built only after the driver has recorded its draw, so this call finds the program
            // already cached. If caching failed, it would make a second program at another address
            // and the comparison below would not hold. The second round compares with the program
            // kept from the first.
            ASSERT_EQ(BuildStandIn(Device(), 4, first), EC_SUCCESS);
        }
        EXPECT_EQ(first->GetVariantInfo(0).psoAddress & low, pso);
    }
}

// A pass that loads its multisampled attachment and resolves it by shader
// runs both frame shaders from one area: the readback's, which carries the
// resolve's post-frame draw beside its own pre-frame draw.
TEST_F(FrameShaderProgramTest, AReadbackAndAShaderResolveShareOneArea)
{
    const ResolvingPass resolving(VK_FORMAT_R16G16B16A16_SFLOAT, VK_ATTACHMENT_LOAD_OP_LOAD,
                                  VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderPass renderPass = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateRenderPass(m_device, &resolving.info, nullptr, &renderPass), VK_SUCCESS);
    (void)View(VK_FORMAT_R16G16B16A16_SFLOAT, VK_SAMPLE_COUNT_4_BIT);
    (void)View(VK_FORMAT_R16G16B16A16_SFLOAT, VK_SAMPLE_COUNT_1_BIT);
    ASSERT_FALSE(HasFailure());
    // The position in this array is the attachment number of ResolvingPass: the four-sample image
    // made first is attachment 0, the one-sample image attachment 1. Swapping the two View() calls
    // would break the match with the render pass.
    const VkImageView fbViews[2] = {m_targets[0].second, m_targets[1].second};
    const VkFramebufferCreateInfo fb{
        VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, renderPass, 2, fbViews, kExtent, kExtent, 1};
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFramebuffer(m_device, &fb, nullptr, &framebuffer), VK_SUCCESS);
    const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_device, pool, cb));
    VkClearValue clears[2] = {};
    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, renderPass, framebuffer,
                                      {{0, 0}, {kExtent, kExtent}}, 2, clears};
    vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    const VkClearAttachment clear{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
    const VkClearRect rect{{{0, 0}, {8, 8}}, 0, 1};
    vkCmdClearAttachments(cb, 1, &clear, 1, &rect);
    vkCmdEndRenderPass(cb);
    ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
    std::vector<KmdModelJob> jobs;
    size_t first = 0;
    ASSERT_NO_FATAL_FAILURE(SubmitAndCollect(cb, jobs, first));
    const KmdModelJob* pass = nullptr;
    for (size_t i = first; i < jobs.size(); ++i) {
        if (jobs[i].type == GPU_JDH_JOB_TYPE_RENDER && jobs[i].index >= 10) {
            pass = &jobs[i];
        }
    }
    ASSERT_NE(pass, nullptr);
    // The job's value is the address of the frame buffer descriptor, which the test reads directly
    // from memory.
    const auto* fbd = reinterpret_cast<const uint8_t*>(pass->value);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(fbd), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PostFrame>(fbd), 1u);
    // The descriptor keeps a shortened pointer. InWindowOf() completes it with the help of the
    // job's own address, which lies in the same window.
    const uint64_t area = Kmd::InWindowOf(pass->value, DescLayout::Load<DescLayout::Fbd::FrameShaderDcdPtr>(fbd));
    const auto* bytes = reinterpret_cast<const uint8_t*>(area);
    const uint64_t low = 0xFFFFFFFFu;
    EXPECT_EQ(At<DescLayout::Dcd::PsoPtr>(bytes, 0), (area + A::PSO) & low) << "the readback's own draw";
    // A single colour is loaded, so the bypass draw has one prefetch element.
    EXPECT_EQ(At<DescLayout::Isd::NumPrefetchAttr>(bytes, GpuPsoGetIsdOffset(A::PSO * 8)), 1u);
    const Core::Program* program = nullptr;
    // Goes through the same cache as the driver did while recording, so this is the program the
    // post-frame draw should name.
    ASSERT_EQ(BuildStandIn(Device(), 4, program), EC_SUCCESS);
    EXPECT_EQ(At<DescLayout::Dcd::PsoPtr>(bytes, A::POST_FRAME_DCD * 8), program->GetVariantInfo(0).psoAddress & low)
        << "the resolve's draw, copied into the area the frame buffer names";
    std::vector<uint64_t> draws;
    // The second condition keeps the index inside the followed array even when the count is larger
    // than the number of entries it can hold.
    for (uint32_t p = 0; p < pass->followedCount && p < KMD_MODEL_JOB_POINTERS; ++p) {
        if (pass->followed[p].what == Kmd::CP_POINTER_FRAME_SHADER_DCD) {
            draws.push_back(pass->followed[p].address);
        }
    }
    // Order matters in this comparison: the pre-frame draw at the start of the area comes first,
    // then the post-frame draw at its fixed offset.
    EXPECT_EQ(draws, std::vector<uint64_t>({area, area + A::POST_FRAME_DCD}));
    ASSERT_EQ(g_resolveRequests.size(), 1u);
    EXPECT_EQ(g_resolveRequests[0].mask, 0x1u);
    vkDestroyCommandPool(m_device, pool, nullptr);
    vkDestroyFramebuffer(m_device, framebuffer, nullptr);
    vkDestroyRenderPass(m_device, renderPass, nullptr);
}

// Render passes recorded as an application records them, the validation
// layer watching.
class FrameShaderPassTest : public FrameShaderLoaderTest {
protected:
    // With the layer on, tests of this fixture work with application handles, the loader's
    // functions and the memory the jobs name. They do not use the pointers View() and Device()
    // return.
    bool Validated() const override { return true; }
};

// Render passes as an application records them, loading and resolving:
// the device runs each frame buffer's frame shaders and follows every
// record their draws name, the pre-frame draw for the readback, the
// post-frame one for a shader resolve, both from one area when both run.
TEST_F(FrameShaderPassTest, PassesThatLoadOrResolveRunTheirFrameShaders)
{
    // The first part describes the pass, the last four fields what it should lead to: the two
    // frame-shader modes in the frame buffer, the number of prefetch elements, and the averaging
    // mode of the first render target. Averaging is 1 where the write-back itself resolves and 0
    // where the program has averaged already or nothing is resolved.
    struct Case {
        const char* name;
        VkFormat color;
        uint32_t colors;
        bool depth;
        VkSampleCountFlagBits samples;
        VkAttachmentLoadOp load;
        bool resolved;
        uint32_t preFrame;
        uint32_t postFrame;
        uint32_t prefetches;
        uint32_t averaging;
    };
    const Case cases[] = {
        {"three colours and depth loaded", VK_FORMAT_R8G8B8A8_UNORM, 3, true, VK_SAMPLE_COUNT_1_BIT,
         VK_ATTACHMENT_LOAD_OP_LOAD, false, 2, 0, 4, 0},
        {"RGBA8 resolved natively", VK_FORMAT_R8G8B8A8_UNORM, 1, false, VK_SAMPLE_COUNT_4_BIT,
         VK_ATTACHMENT_LOAD_OP_CLEAR, true, 0, 0, 0, 1},
        {"RGBA8 loaded and resolved natively", VK_FORMAT_R8G8B8A8_UNORM, 1, false, VK_SAMPLE_COUNT_4_BIT,
         VK_ATTACHMENT_LOAD_OP_LOAD, true, 1, 0, 1, 1},
        // The driver's own resolve program, compiled as the pass records:
        // one half-float layout, one full-width one and the packed one.
        {"RGBA16F resolved by the resolve program", VK_FORMAT_R16G16B16A16_SFLOAT, 1, false, VK_SAMPLE_COUNT_4_BIT,
         VK_ATTACHMENT_LOAD_OP_CLEAR, true, 0, 1, 0, 0},
        {"two R32F resolved by the resolve program", VK_FORMAT_R32_SFLOAT, 2, false, VK_SAMPLE_COUNT_4_BIT,
         VK_ATTACHMENT_LOAD_OP_CLEAR, true, 0, 1, 0, 0},
        {"B10G11R11 resolved by the resolve program", VK_FORMAT_B10G11R11_UFLOAT_PACK32, 1, false,
         VK_SAMPLE_COUNT_4_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR, true, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's attachment list grows from case to case, so the start of this case's share
        // is noted before anything is added to it.
        const size_t firstTarget = Attachments().size();
        std::vector<VkAttachmentDescription> attachments;
        std::vector<VkAttachmentReference> colors;
        std::vector<VkAttachmentReference> resolves;
        std::vector<VkImageView> fbViews;
        const VkImageLayout colorLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        const VkImageLayout depthLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        // Appends a description and its view in step, so that entry i of attachments always
        // belongs to fbViews[i], and returns that shared index. Calling it in another order would
        // renumber the attachments.
        const auto add = [&](VkFormat format, VkSampleCountFlagBits samples, VkAttachmentLoadOp load,
                             VkImageLayout layout) {
            VkAttachmentDescription a{};
            a.format = format;
            a.samples = samples;
            a.loadOp = load;
            // A multisampled attachment that is resolved is not kept.
            a.storeOp = c.resolved ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_STORE;
            a.stencilLoadOp = IsDepth(format) ? load : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            a.stencilStoreOp = IsDepth(format) ? a.storeOp : VK_ATTACHMENT_STORE_OP_DONT_CARE;
            // Only a loaded attachment needs its old contents and so a real starting layout;
            // UNDEFINED is accepted for the others whatever state the image is in.
            a.initialLayout = load == VK_ATTACHMENT_LOAD_OP_LOAD ? layout : VK_IMAGE_LAYOUT_UNDEFINED;
            a.finalLayout = layout;
            attachments.push_back(a);
            (void)View(format, samples);
            fbViews.push_back(Attachments().back().view);
            return static_cast<uint32_t>(attachments.size() - 1);
        };
        for (uint32_t i = 0; i < c.colors; ++i) {
            colors.push_back({add(c.color, c.samples, c.load, colorLayout), colorLayout});
        }
        // The resolve targets follow all the colours: two colours give attachments 0 and 1, their
        // resolves 2 and 3. They are added in the order of the colours because Vulkan pairs
        // pResolveAttachments with pColorAttachments by position.
        for (uint32_t i = 0; c.resolved && i < c.colors; ++i) {
            resolves.push_back({add(c.color, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_DONT_CARE, colorLayout),
                                colorLayout});
            // add() has just marked this attachment as not stored, as it does for all attachments
            // of a resolved case. The resolve target is the one whose contents must be kept.
            attachments.back().storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        }
        // Declared outside the if because the subpass keeps its address until the render pass has
        // been made.
        VkAttachmentReference depth{VK_ATTACHMENT_UNUSED, depthLayout};
        if (c.depth) {
            depth.attachment = add(VK_FORMAT_D24_UNORM_S8_UINT, c.samples, c.load, depthLayout);
        }
        ASSERT_FALSE(HasFailure());
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = c.colors;
        // Taken only now that the vectors have stopped growing; a later push_back could move their
        // storage and leave the subpass with stale pointers.
        subpass.pColorAttachments = colors.data();
        subpass.pResolveAttachments = c.resolved ? resolves.data() : nullptr;
        subpass.pDepthStencilAttachment = c.depth ? &depth : nullptr;
        const VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
                                          nullptr,
                                          0,
                                          static_cast<uint32_t>(attachments.size()),
                                          attachments.data(),
                                          1,
                                          &subpass,
                                          0,
                                          nullptr};
        ASSERT_NO_FATAL_FAILURE(MakePass(info, fbViews, {kExtent, kExtent}));

        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
        // Loaded attachments come in the layout the pass expects.
        std::vector<VkImageLayout> loaded;
        // One entry per attachment, in attachment order, to line up with the images from
        // firstTarget on. Those that are not loaded carry UNDEFINED.
        for (const VkAttachmentDescription& a : attachments) {
            loaded.push_back(a.initialLayout);
        }
        PrepareLoaded(cb, firstTarget, loaded);
        std::vector<VkClearValue> clears;
        const VkRenderPassBeginInfo begin = Passes().back().Begin(clears);
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        // Some work in the pass, so that it is not dropped as a no-op.
        const VkClearAttachment clear{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
        const VkClearRect rect{{{0, 0}, {8, 8}}, 0, 1};
        KREL_LOADER_FN(vkCmdClearAttachments)(cb, 1, &clear, 1, &rect);
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        const std::vector<KmdModelJob> jobs = RunJobs(cb, kWaitNs);
        const KmdModelJob* pass = nullptr;
        for (size_t i = 0; i < jobs.size(); ++i) {
            if (jobs[i].type == GPU_JDH_JOB_TYPE_RENDER && jobs[i].index >= 10) {
                EXPECT_EQ(pass, nullptr) << "one rendering job";
                pass = &jobs[i];
            }
        }
        ASSERT_NE(pass, nullptr);
        const auto* fbd = reinterpret_cast<const uint8_t*>(pass->value);
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(fbd), c.preFrame);
        EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PostFrame>(fbd), c.postFrame);
        const uint64_t low = DescLayout::Load<DescLayout::Fbd::FrameShaderDcdPtr>(fbd);
        const std::vector<uint64_t> draws = FollowedAddresses(*pass, Kmd::CP_POINTER_FRAME_SHADER_DCD);
        if (c.preFrame == 0 && c.postFrame == 0) {
            // A pass that neither loads nor resolves by shader must have no area at all, and the
            // device must not follow a frame-shader draw.
            EXPECT_EQ(low, 0u) << "no frame-shader area";
            EXPECT_TRUE(draws.empty());
        } else {
            ASSERT_NE(low, 0u);
            const uint64_t area = Kmd::InWindowOf(pass->value, low);
            // Built in the order the device runs them, pre-frame before post-frame, so the
            // comparison also catches a swapped pair.
            std::vector<uint64_t> expected;
            if (c.preFrame != 0) {
                expected.push_back(area);
            }
            if (c.postFrame != 0) {
                expected.push_back(area + A::POST_FRAME_DCD);
            }
            EXPECT_EQ(draws, expected) << "the device follows each frame shader's draw";
            const auto* bytes = reinterpret_cast<const uint8_t*>(area);
            // Three colours and a D24S8 depth-stencil make four elements, since the packed format
            // loads through one. The Pso is checked to lie in the area itself, which is the mark
            // of the bypass draw.
            if (c.prefetches != 0) {
                EXPECT_EQ(At<DescLayout::Dcd::PsoPtr>(bytes, 0), (area + A::PSO) & 0xFFFFFFFFu);
                EXPECT_EQ(At<DescLayout::Isd::NumPrefetchAttr>(bytes, GpuPsoGetIsdOffset(A::PSO * 8)), c.prefetches);
            }
            if (c.postFrame != 0) {
                // Only compared with zero: the loader's device uses the driver's own program
                // cache, so the test cannot get at the address of that program.
                EXPECT_NE(At<DescLayout::Dcd::PsoPtr>(bytes, A::POST_FRAME_DCD * 8), 0u)
                    << "the resolve program's draw, in the area the frame buffer names";
            }
        }
        if (c.resolved) {
            // The multisampled attachment is not stored: its target writes
            // back, to the resolve view, and only there.
            const uint8_t* rtd = fbd + (Core::CommandAreaRender::RENDER_TARGET_OFFSET -
                                        Core::CommandAreaRender::FRAME_BUFFER_OFFSET);
            EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::WritebackEnable>(rtd), 1u);
            EXPECT_NE(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(rtd), 0u);
            // Only the first render target is read here, which for the case with two R32F colours
            // means location 0.
            EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::WriteSampleAveragingMode>(rtd), c.averaging);
        }
    }
}

class FrameShaderMultiviewTest : public FrameShaderPassTest {
protected:
    void SetUp() override
    {
        // Set before the base set-up for the same reason as the validation choice: it has to be
        // known when the device is prepared.
        m_multiview = true;
        FrameShaderPassTest::SetUp();
    }
};

// A multiview subpass renders each view as a slice of its own: the
// readback of slice s reads the layer of the view at position s of the
// subpass's view list.
TEST_F(FrameShaderMultiviewTest, EachViewReadsBackItsOwnLayer)
{
    ColourPassInfo pass(VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_LOAD_OP_LOAD, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // Views 0 and 2, leaving out 1, so that a position in the view list differs from the layer it
    // stands for: slice 1 has to read layer 2. With views 0 and 1 a driver that used the slice
    // number as the layer would pass unnoticed. The image gets three layers so that layer 2
    // exists.
    const uint32_t viewMask = 0x5;
    const VkRenderPassMultiviewCreateInfo multiview{VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO,
                                                    nullptr, 1, &viewMask, 0, nullptr, 0, nullptr};
    // The chained struct and the mask it points to are locals of this test, and so are alive when
    // MakePass() reads them.
    pass.info.pNext = &multiview;
    const VkRenderPassCreateInfo& info = pass.info;
    const size_t target = Attachments().size();
    (void)View(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, 3);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(MakePass(info, {Attachments().back().view}, {kExtent, kExtent}));
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    PrepareLoaded(cb, target, {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL});
    std::vector<VkClearValue> clears;
    const VkRenderPassBeginInfo begin = Passes().back().Begin(clears);
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    const VkClearAttachment clear{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
    const VkClearRect rect{{{0, 0}, {8, 8}}, 0, 1};
    KREL_LOADER_FN(vkCmdClearAttachments)(cb, 1, &clear, 1, &rect);
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    const std::vector<KmdModelJob> jobs = RunJobs(cb, kWaitNs);
    std::vector<uint32_t> layers;
    for (size_t i = 0; i < jobs.size(); ++i) {
        // Unlike the other tests this one goes through all the rendering jobs, as each view is
        // rendered by a job of its own.
        if (jobs[i].type != GPU_JDH_JOB_TYPE_RENDER || jobs[i].index < 10) {
            continue;
        }
        const auto* fbd = reinterpret_cast<const uint8_t*>(jobs[i].value);
        // Fatal on purpose: without a pre-frame draw there may be no area, and the lines below
        // read memory through its address.
        ASSERT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(fbd), 2u);
        const uint64_t area =
            Kmd::InWindowOf(jobs[i].value, DescLayout::Load<DescLayout::Fbd::FrameShaderDcdPtr>(fbd));
        const auto* texture = reinterpret_cast<const GpuTsharp*>(area + A::TEXTURES);
        EXPECT_EQ(GpuTsharpGetLayerCount(texture), 1u);
        layers.push_back(static_cast<uint32_t>(GpuTsharpGetBaseArrayLayer(texture)));
    }
    // Compares number and order at once: exactly two jobs, the one for view 0 before the one for
    // view 2.
    EXPECT_EQ(layers, std::vector<uint32_t>({0, 2}));
}

// The frame buffer a ring link names, in the window of the one holding it.
uint64_t LinkTarget(uint64_t holder, uint64_t link)
{
    // The link holds more than an address. This takes the address bits alone and shifts them back
    // to their place, and the holder's own address then supplies the window the short pointer
    // belongs to.
    const uint64_t low = DescLayout::GetBits(&link, DescLayout::FbdPointer::AddressBits::offset,
                                             DescLayout::FbdPointer::AddressBits::width)
                         << DescLayout::FbdPointer::ADDRESS_SHIFT;
    return Kmd::InWindowOf(holder, low);
}

// A stored multisampled attachment with a matching resolve view keeps its
// samples and resolves in a second pass over the same bins: the frame
// buffer is strung into a ring with a copy of itself whose one render
// target writes the resolve view, and which writes nothing else.
TEST_F(FrameShaderPassTest, AStoredAttachmentResolvesInASecondPassOverTheSameBins)
{
    // STORE is what sets this test apart from the other resolves: the attachment's own write-back
    // is taken, so the resolve view needs another way to be written.
    const ResolvingPass resolving(VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                  VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_UNDEFINED);
    (void)View(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT);
    // Kept now, because back() will name the resolve target once the next View() has run.
    const VkImageView keptView = Attachments().back().view;
    (void)View(VK_FORMAT_R8G8B8A8_UNORM);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(MakePass(resolving.info, {keptView, Attachments().back().view}, {kExtent, kExtent}));
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    std::vector<VkClearValue> clears;
    const VkRenderPassBeginInfo begin = Passes().back().Begin(clears);
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // Nothing is recorded between begin and end. Clearing and storing the attachment is work
    // enough, as the single rendering job expected below shows.
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    std::vector<uint64_t> frames;
    for (const KmdModelJob& job : JobsOfType(RunJobs(cb, kWaitNs), GPU_JDH_JOB_TYPE_RENDER)) {
        frames.push_back(job.value);
    }
    ASSERT_EQ(frames.size(), 1u) << "one rendering job, no separate resolve";
    const uint64_t own = frames[0];
    // Starts from the frame buffer the job names and follows its link. The copy is reached only
    // this way, as it has no job of its own.
    const uint64_t copy = LinkTarget(own, DescLayout::Load<DescLayout::Fbd::NextFbdPointer>(
                                              reinterpret_cast<const uint8_t*>(own)));
    ASSERT_NE(copy, own);
    const auto* second = reinterpret_cast<const uint8_t*>(copy);
    // The link of the copy leads back to the first frame buffer, so the ring closes after exactly
    // two.
    EXPECT_EQ(LinkTarget(copy, DescLayout::Load<DescLayout::Fbd::NextFbdPointer>(second)), own) << "a ring of two";
    EXPECT_EQ(static_cast<uint32_t>(DescLayout::Load<DescLayout::Fbd::RtNumber>(second)), 1u);
    // The copy repeats the frame buffer, so everything that must not happen twice has to be
    // switched off in it: frame shaders before and after, and the depth write-back.
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(second), 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PostFrame>(second), 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::NoDepth>(second), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::DepthWritebackEnable>(second), 0u);
    // Both constants count from the start of the command area while the pointers here start at the
    // frame buffer descriptor, so their difference leads from the descriptor to its first render
    // target.
    const uint64_t rtdFromFbd = Core::CommandAreaRender::RENDER_TARGET_OFFSET - Core::CommandAreaRender::FRAME_BUFFER_OFFSET;
    const uint8_t* ownRtd = reinterpret_cast<const uint8_t*>(own) + rtdFromFbd;
    const uint8_t* resolveRtd = second + rtdFromFbd;
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::WritebackEnable>(ownRtd), 1u) << "the attachment itself is stored";
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ReleaseSubpass>(ownRtd), 1u);
    // The two targets must write to different places, the first to the four-sample image and the
    // copy to the resolve view; the next line rules out that they differ only because the copy has
    // no address.
    EXPECT_NE(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(resolveRtd),
              DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(ownRtd));
    EXPECT_NE(DescLayout::Load<DescLayout::Rtd::ColorWriteAddress>(resolveRtd), 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::WritebackEnable>(resolveRtd), 1u);
    // In the copy the write-back averages the samples, so this native resolve needs no program, in
    // line with the post-frame mode of 0 above.
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::WriteSampleAveragingMode>(resolveRtd), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::OutputAttachmentId>(resolveRtd), 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Rtd::ReleaseSubpass>(resolveRtd), 1u);
}

// The areas the colour readback of a binning job is asked to cover.
std::vector<Core::Range2D> g_readbackAreas;

// Notes the area and reports success without recording anything, so the test sees what the driver
// asks for and nothing is drawn.
ErrorCode CaptureReadbackArea(const Core::Device&, Core::HostMemAllocator&, Core::CommandMemAllocator&,
                              Core::CommandListPool&, const Core::Range2D& area,
                              Core::ImageView* (&)[Core::TRANSFER_VIEW_SLOTS], uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_readbackAreas.push_back(area);
    return EC_SUCCESS;
}

// The render area ends before its far corner while the readback draw's
// rectangle ends on it: the draw covers the area exactly, never a texel
// past the image's edge, and an empty area reads nothing back.
TEST_F(FrameShaderLoaderTest, ABinningJobReadbackCoversTheRenderAreaExactly)
{
    TestSupport::HostAllocator host;
    Core::HostMemAllocator allocator = host.Allocator();
    Core::ImageViewVector views(allocator);
    uint32_t colors[8] = {};
    // Eight colours at indices 0 to 7 and the depth-stencil view at index 8, the number the
    // readback below is given for it.
    for (uint32_t i = 0; i < 8; ++i) {
        colors[i] = i;
        ASSERT_TRUE(views.PushBack(View(VK_FORMAT_R8G8B8A8_UNORM)));
    }
    ASSERT_TRUE(views.PushBack(View(VK_FORMAT_D24_UNORM_S8_UINT)));
    ASSERT_FALSE(HasFailure());
    Core::TransferHooks hooks = Core::RecordingTransferHooks();
    hooks.readbackAttachments = CaptureReadbackArea;
    Core::RegisterTransferHooks(&hooks);
    Core::CommandListPool pool(allocator, 0);
    int context = 0;
    Core::CommandMemAllocator memory(reinterpret_cast<uint64_t>(&context), Core::ApiMode::VULKAN);
    // The area excludes its far corner, the drawn rectangle includes it: {16, 8, 48, 40} ends on
    // texel 47, 39. For an empty width of 16 to 16 the same step would give an end of 15, ahead of
    // the start, so such areas must not reach the hook; an empty `drawn` list says so.
    const struct {
        const char* name;
        Core::Range2D area;
        std::vector<uint32_t> drawn;
    } cases[] = {
        {"the whole image", {0, 0, kExtent, kExtent}, {0, 0, kExtent - 1, kExtent - 1}},
        {"inside the image", {16, 8, 48, 40}, {16, 8, 47, 39}},
        {"empty across", {16, 8, 16, 40}, {}},
        {"empty down", {16, 8, 48, 8}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_readbackAreas.clear();
        Core::ReadbackInstanceInternal readback(allocator, 0xFF | DEPTH, &views, colors, 8, 8, 1, 0);
        readback.SetRenderArea(c.area);
        readback.Analyze(true, false);
        // Eight targets still load through prefetch elements, as the first case of the bypass test
        // shows. The depth bit makes a ninth target, and that brings in the readback by a binning
        // job.
        ASSERT_TRUE(readback.NeedBinningJobReadback()) << "eight colours and depth are nine targets";
        ASSERT_EQ(readback.ConfigBinningJobReadback(memory, allocator, &Device(), pool, 0, 1), EC_SUCCESS);
        // An empty area is no error: the call above must still succeed, and the hook must not have
        // been called.
        if (c.drawn.empty()) {
            EXPECT_TRUE(g_readbackAreas.empty());
            continue;
        }
        ASSERT_EQ(g_readbackAreas.size(), 1u);
        const Core::Range2D& a = g_readbackAreas[0];
        EXPECT_EQ(std::vector<uint32_t>({a.x0, a.y0, a.x1, a.y1}), c.drawn);
    }
}

// A pass that loads a YUV output, through the loader: the pre-frame draw
// of the one area the frame buffer names reads both planes into the tile
// through the compiled YUV readback program, the post-frame draw beside it
// converts the tile back into them, and the device follows both draws and
// the records they name.  Without the validation layer: the device's image
// format query offers no linear Y'CbCr colour attachment, which a YUV
// output must be, and the layer reports the image as unsupported.
TEST_F(FrameShaderLoaderTest, ALoadedYuvOutputReadsItsPlanesIntoTheTileBeforeTheFrame)
{
    // Goes out of scope at the end of the test body, after RunJobs() has come back and before
    // TearDown takes the device away, as its destructor requires.
    YuvLoadPass yuv(KREL_LOADER_FN(vkGetDeviceProcAddr), m_device);
    ASSERT_NO_FATAL_FAILURE(yuv.Make());
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
    yuv.Record(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    const std::vector<KmdModelJob> jobs = RunJobs(cb, kWaitNs);
    std::vector<uint64_t> draws;
    const KmdModelJob* pass = PassJob(jobs, 0, draws);
    ASSERT_NE(pass, nullptr);
    const auto* fbd = reinterpret_cast<const uint8_t*>(pass->value);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PreFrame>(fbd), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fbd::PostFrame>(fbd), 1u);
    const uint64_t low = DescLayout::Load<DescLayout::Fbd::FrameShaderDcdPtr>(fbd);
    // Checked before the pointer is completed and read, since there is no area to look at when it
    // is zero.
    ASSERT_NE(low, 0u);
    const uint64_t area = Kmd::InWindowOf(pass->value, low);
    EXPECT_EQ(draws, std::vector<uint64_t>({area, area + A::POST_FRAME_DCD}));
    const auto* bytes = reinterpret_cast<const uint8_t*>(area);
    const uint64_t mask = 0xFFFFFFFFu;
    // The draw with a compiled program names the same records of the area as the bypass draw does;
    // the pipeline state is the one that lies elsewhere.
    EXPECT_EQ(At<DescLayout::Dcd::DydPtr>(bytes, 0), (area + A::DYD) & mask);
    EXPECT_EQ(At<DescLayout::Dcd::DescrTblPtr>(bytes, 0), (area + A::DSC) & mask);
    EXPECT_EQ(At<DescLayout::Dcd::RmuPtr>(bytes, 0), (area + A::RMU) & mask);
    EXPECT_EQ(At<DescLayout::Dcd::BindlessPtr>(bytes, 0), (area + A::BINDLESS) & mask);
    EXPECT_EQ(At<DescLayout::Dcd::TsdPtr>(bytes, 0), (area + A::TSD) & mask);
    const uint64_t pso = At<DescLayout::Dcd::PsoPtr>(bytes, 0);
    EXPECT_NE(pso, 0u);
    EXPECT_NE(pso, (area + A::PSO) & mask) << "a compiled program's state, not the bypass draw's";
    EXPECT_NE(pso, At<DescLayout::Dcd::PsoPtr>(bytes, A::POST_FRAME_DCD * 8)) << "two programs";
    bool followed = false;
    // The draw holds just the low 32 bits of the address, so the followed address is cut to the
    // same width before the two are compared.
    for (uint32_t p = 0; p < pass->followedCount && p < KMD_MODEL_JOB_POINTERS; ++p) {
        followed = followed || (pass->followed[p].what == Kmd::CP_POINTER_PSO &&
                                (pass->followed[p].address & mask) == pso);
    }
    EXPECT_TRUE(followed) << "the device reads the readback program's state";
    // The whole image, depth 0 to 1, no scissor.
    const unsigned vpd = GpuDydGetVpd0Offset(A::DYD * 8);
    EXPECT_EQ(At<DescLayout::Vpd::MinX>(bytes, vpd), 0u);
    EXPECT_EQ(At<DescLayout::Vpd::MinY>(bytes, vpd), 0u);
    EXPECT_EQ(At<DescLayout::Vpd::MaxX>(bytes, vpd), kExtent);
    EXPECT_EQ(At<DescLayout::Vpd::MaxY>(bytes, vpd), kExtent);
    EXPECT_EQ(At<DescLayout::Vpd::MinZ>(bytes, vpd), 0x00000000u);
    // These are the bits of the float 1.0.
    EXPECT_EQ(At<DescLayout::Vpd::MaxZ>(bytes, vpd), 0x3F800000u);
    EXPECT_EQ(At<DescLayout::Vpd::ScissorMaxX>(bytes, vpd), 0xFFFFu);
    EXPECT_EQ(At<DescLayout::Vpd::ScissorMaxY>(bytes, vpd), 0xFFFFu);
    EXPECT_NE(At<DescLayout::Bindless::BindlessSet0BaseAddr>(bytes, A::BINDLESS * 8), 0u)
        << "the planes' descriptor set";
}

// The same pass through this binary's own entry points, whose programs
// the test can build again: the pre-frame draw runs the YUV readback
// program of the view's format and the device's Y'CbCr sampler, the
// post-frame draw the YUV output program, and the readback's set holds
// the planes' texture descriptor.
TEST_F(FrameShaderProgramTest, TheYuvReadbackDrawsItsProgramOverTheImagesPlanes)
{
    // With this binary's own entry points the device carries the cache this binary's code builds
    // into, which lets the test find the driver's programs by building them again.
    YuvLoadPass yuv(vkGetDeviceProcAddr, m_device);
    ASSERT_NO_FATAL_FAILURE(yuv.Make());
    const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_device, pool, cb));
    yuv.Record(cb);
    ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
    std::vector<KmdModelJob> jobs;
    size_t first = 0;
    ASSERT_NO_FATAL_FAILURE(SubmitAndCollect(cb, jobs, first));
    std::vector<uint64_t> draws;
    const KmdModelJob* pass = PassJob(jobs, first, draws);
    ASSERT_NE(pass, nullptr);
    const auto* fbd = reinterpret_cast<const uint8_t*>(pass->value);
    const uint64_t area = Kmd::InWindowOf(pass->value, DescLayout::Load<DescLayout::Fbd::FrameShaderDcdPtr>(fbd));
    EXPECT_EQ(draws, std::vector<uint64_t>({area, area + A::POST_FRAME_DCD}));
    const auto* bytes = reinterpret_cast<const uint8_t*>(area);
    const uint64_t mask = 0xFFFFFFFFu;

    const Core::Format format = YuvLoadPass::kFormat;
    // The generator has to be given the same sampler as the driver used for this format, because
    // the readback program is made for a format and a sampler together. Its Y'CbCr conversion is
    // what lets the planes be sampled as one image, so it is required before the build.
    const Core::Sampler* sampler = Core::SamplerInternal::GetDefaultYuvSampler(Device(), format);
    ASSERT_NE(sampler, nullptr);
    ASSERT_NE(sampler->GetSamplerYcbcrConversion(), nullptr);
    const Core::Format readbackFormats[Core::TRANSFER_COLOR_SLOTS] = {format};
    Core::ShaderGenerator::YuvReadback readback(readbackFormats, 1, sampler);
    const Core::Program* readbackProgram = nullptr;
    ASSERT_EQ(readback.Build(Device(), Core::GraphicsPipelineCreateInfo{}, readbackProgram), EC_SUCCESS);
    ASSERT_NE(readbackProgram, nullptr);
    EXPECT_EQ(At<DescLayout::Dcd::PsoPtr>(bytes, 0), readbackProgram->GetVariantInfo(0).psoAddress & mask);
    // Three entries: the fake format the tile is drawn in, then the real format twice. The 7 has
    // one bit set for each of the three. Building with other values would give another program and
    // so another address.
    const Core::Format outputFormats[Core::TRANSFER_COLOR_SLOTS] = {Core::FormatQuery::GetYuvFakeFormat(format),
                                                                    format, format};
    Core::ShaderGenerator::YuvPostFrame output(outputFormats, 7);
    const Core::Program* outputProgram = nullptr;
    ASSERT_EQ(output.Build(Device(), Core::GraphicsPipelineCreateInfo{}, outputProgram), EC_SUCCESS);
    ASSERT_NE(outputProgram, nullptr);
    EXPECT_EQ(At<DescLayout::Dcd::PsoPtr>(bytes, A::POST_FRAME_DCD * 8),
              outputProgram->GetVariantInfo(0).psoAddress & mask);

    // Binding 0 of the set: a texture descriptor for each plane of the
    // image, luma then chroma.
    const uint64_t set = Kmd::InWindowOf(area, At<DescLayout::Bindless::BindlessSet0BaseAddr>(bytes, A::BINDLESS * 8));
    // The set is named by a short pointer like the other records and is completed with the window
    // of the area that names it.
    const Core::PipelineLayout* layout = readbackProgram->GetPipelineLayout();
    ASSERT_NE(layout, nullptr);
    ASSERT_NE(layout->GetDescriptorSetLayout(0), nullptr);
    // The offset comes from the readback program's own set layout, so the test does not assume
    // that the binding lies at the start of the set.
    const uint32_t binding = layout->GetDescriptorSetLayout(0)->GetBindingBaseMemoryOffset(
        Core::DESCRIPTOR_INDEX_COMBINED_IMAGE_SAMPLER, 0, 0, false);
    const auto* planes = reinterpret_cast<const uint8_t*>(set) + binding;
    const auto* view = Core::ApiObjectCast<Core::ImageView*>(yuv.view);
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsharp::SurfaceAddress>(planes),
              view->GetImageAddress(VK_IMAGE_ASPECT_PLANE_0_BIT));
    // The second plane's descriptor follows the first directly, one descriptor size further on.
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsharp::SurfaceAddress>(planes + GPU_TSHARP_BYTES),
              view->GetImageAddress(VK_IMAGE_ASPECT_PLANE_1_BIT));
    vkDestroyCommandPool(m_device, pool, nullptr);
}

// A YUV readback that cannot be set up would leave the tile empty and the
// frame would write that back over the image: the command buffer fails
// instead, whatever is recorded after it.
TEST_F(FrameShaderProgramTest, AYuvReadbackThatCannotBeSetUpFailsTheCommandBuffer)
{
    // Set after the fixture has registered its table. The change takes effect because the address
    // of m_hooks is registered, and it ends with this test, as each test has a fixture of its own.
    // The lambda captures nothing, so it can serve as a plain function pointer.
    m_hooks.yuvPreFrameShader = [](const Core::Device&, Core::HostMemAllocator&, Core::CommandMemAllocator&,
                                   Core::ImageView&, Core::CommandAreaFrameShader*, const Core::Range2D&) {
        return EC_FAILURE;
    };
    YuvLoadPass yuv(vkGetDeviceProcAddr, m_device);
    ASSERT_NO_FATAL_FAILURE(yuv.Make());
    const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_device, pool, cb));
    // Has to exist before the pass is recorded: the readback is set up, and fails, while Record()
    // runs, not at the end of the command buffer.
    TestSupport::LogLines log;
    yuv.Record(cb);
    EXPECT_EQ(log.Count("CORE", "ERROR", "Config yuv readback shader failed."), 1);
    // Later work records as usual; the failure stays the command buffer's.
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr,
                         0, nullptr, 0, nullptr);
    // The vkCmd functions return nothing, so ending the command buffer is where the application
    // learns of the failure. The buffer is not submitted, and nothing is left to wait for.
    EXPECT_NE(vkEndCommandBuffer(cb), VK_SUCCESS);
    vkDestroyCommandPool(m_device, pool, nullptr);
}


// What each separate resolve is handed: its first source, and the sync
// lists of the pool it records into so far.
struct SeparateResolve {
    // The view is only compared by address with the ones the test made; the sync parameters are
    // copied, so they can be read after the recording has moved on.
    const Core::ImageView* source;
    std::vector<Core::SyncParam> syncs;
};
std::vector<SeparateResolve> g_separateResolves;
// The operation the capture below passes its call on to. It must be taken from the table before
// the capture is put there; taken afterwards, it would name the capture itself and the call would
// never end.
decltype(Core::TransferHooks::resolveAttachments) g_recordResolve = nullptr;

// Looks at the pool first and passes the call on afterwards, so what it stores is the state just
// before this resolve is recorded.
ErrorCode CaptureSeparateResolve(const Core::Device& device, Core::HostMemAllocator& host,
                                 Core::CommandMemAllocator& memory, Core::CommandListPool& pool,
                                 const Core::ImageView* const* sources, const Core::ImageView* const* targets,
                                 uint32_t count, const Core::Range2D& area, uint32_t layer, uint32_t aspect)
{
    // With no sources there is no first entry to read, so null is noted instead.
    SeparateResolve seen{count != 0 ? sources[0] : nullptr, {}};
    // Walks all the lists in the pool and not just the new ones. What is stored therefore adds up:
    // the third entry also contains the syncs recorded for the first two resolves.
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        if ((*it).GetType() == Core::CommandListBase::TYPE_SYNC) {
            seen.syncs.push_back(*(*it).GetImpl<Core::SyncCommandListImpl>()->GetSyncParam());
        }
    }
    g_separateResolves.push_back(seen);
    // The real operation still runs, so the pool fills as it would without the capture and the
    // next call sees this resolve's lists.
    return g_recordResolve(device, host, memory, pool, sources, targets, count, area, layer, aspect);
}

// A local group of three subpasses, each resolving its stored four-sample
// colour: the resolves are recorded at the tail, the head's first, behind
// one rendering-to-rendering barrier and no other.
TEST_F(FrameShaderProgramTest, AGroupOfThreeResolvesHeadFirstBehindOneBarrier)
{
    const ResolvingSubpassGroup group;
    const VkRenderPassCreateInfo& info = group.info;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateRenderPass(m_device, &info, nullptr, &renderPass), VK_SUCCESS);
    std::vector<const Core::ImageView*> sources;
    VkImageView fbViews[6];
    // Attachments 0 to 2 are the four-sample colours and 3 to 5 their one-sample resolve targets.
    // The sources are kept in that order to be compared with the resolves later.
    for (uint32_t a = 0; a < 6; ++a) {
        const Core::ImageView* view =
            View(VK_FORMAT_R8G8B8A8_UNORM, a < 3 ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT);
        if (a < 3) {
            sources.push_back(view);
        }
        fbViews[a] = m_targets.back().second;
    }
    ASSERT_FALSE(HasFailure());
    const VkFramebufferCreateInfo fb{
        VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, renderPass, 6, fbViews, kExtent, kExtent, 1};
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFramebuffer(m_device, &fb, nullptr, &framebuffer), VK_SUCCESS);
    const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_device, pool, cb));
    ASSERT_NE(m_hooks.resolveAttachments, nullptr);
    // Saved before it is replaced, and the capture list is emptied, all before the pass begins so
    // that no resolve is missed.
    g_recordResolve = m_hooks.resolveAttachments;
    m_hooks.resolveAttachments = CaptureSeparateResolve;
    g_separateResolves.clear();
    VkClearValue clears[6] = {};
    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, renderPass, framebuffer,
                                      {{0, 0}, {kExtent, kExtent}}, 6, clears};
    vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdNextSubpass(cb, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdNextSubpass(cb, VK_SUBPASS_CONTENTS_INLINE);
    // Moving on to the next subpass records no resolve, although each subpass has one; all three
    // are held back until the pass ends.
    EXPECT_TRUE(g_separateResolves.empty()) << "nothing before the tail ends";
    vkCmdEndRenderPass(cb);
    // The capture has seen what it should, and the table is whole again before the command buffer
    // is ended. The command buffer is not submitted, so everything can be destroyed at the end of
    // the test without a wait.
    m_hooks.resolveAttachments = g_recordResolve;
    EXPECT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
    ASSERT_EQ(g_separateResolves.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_separateResolves[i].source, sources[i]) << "in subpass order, from the head";
        // Each resolve job brings its own binning-to-rendering sync; the
        // rendering-to-rendering barrier comes once, before the first.
        uint32_t barriers = 0;
        for (const Core::SyncParam& sync : g_separateResolves[i].syncs) {
            barriers += sync.srcMask == 0x2u && sync.dstMask == 0x2u ? 1 : 0;
        }
        // Since the lists add up, a count of 1 in all three entries means that the barrier was
        // there before the first resolve and that none was added between the resolves.
        EXPECT_EQ(barriers, 1u);
    }
    // Fatal, because back() must not be called on an empty list in the lines below.
    ASSERT_FALSE(g_separateResolves[0].syncs.empty());
    EXPECT_EQ(g_separateResolves[0].syncs.back().srcMask, 0x2u) << "the barrier right before the first resolve";
    EXPECT_EQ(g_separateResolves[0].syncs.back().dstMask, 0x2u);
    vkDestroyCommandPool(m_device, pool, nullptr);
    vkDestroyFramebuffer(m_device, framebuffer, nullptr);
    vkDestroyRenderPass(m_device, renderPass, nullptr);
}

}  // namespace frame_shaders
}  // namespace
