// A draw with vertex buffers through the system loader, the validation
// layer watching: the vertex stage's input update puts the pipeline's
// attributes and bindings into the state image the binning job names, and
// the emulated device follows the job to the vertex programs' code and to
// both vertex-buffer tables, whose entries name the bound buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/pass_device.h"
#include "umd/vulkan/api/tests/self_dependent_pass.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/bjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/pso.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/stage_desc.h"

namespace VertexInputLoader {

// Twenty seconds in nanoseconds, the limit both tests hand to RunJobs.
constexpr uint64_t kVertexFenceWaitNs = 20'000'000'000ULL;
constexpr uint32_t kVertexExtent = 64;

// Locations 0 to 2 have to match the attribute array of the first test, and uv has to match the
// input of kColour.
const char* const kThreeInputs =
    "#version 450\n"
    "layout(location = 0) in vec3 position;\n"
    "layout(location = 1) in vec2 texel;\n"
    "layout(location = 2) in vec4 offset;\n"
    "layout(location = 0) out vec2 uv;\n"
    "void main() { uv = texel; gl_Position = vec4(position, 1.0) + offset; }\n";
const char* const kColour =
    "#version 450\nlayout(location = 0) in vec2 uv;\nlayout(location = 0) out vec4 colour;\n"
    "void main() { colour = vec4(uv, 0.0, 1.0); }\n";

// Reads a device address as a host pointer, which works because the emulated device uses the
// host's own addresses.
const uint8_t* Bytes(uint64_t address)
{
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

// Rebuilds a full address from the 32-bit low half a descriptor stores, taking the upper half from
// the address of the descriptor that holds it. Holder 0x7F1234560000 with low 0x89AB0040 gives
// 0x7F1289AB0040. This is right only while both lie in the same 4 GiB window, and low must have no
// bits above 31, since it is merged with OR.
uint64_t Widen(uint64_t holder, uint64_t low)
{
    return (holder & ~0xFFFFFFFFULL) | low;
}

class VertexInputLoaderTest : public PassDevice {
protected:
    void SetUp() override
    {
        // The flag has to be set before the base set-up runs, or it would come too late to have an
        // effect there.
        m_validation = true;
        PassDevice::SetUp();
    }

    void TearDown() override
    {
        // A set-up that failed early leaves no device, and then there is nothing of this class to
        // release. Otherwise the wait comes first, so that no buffer is destroyed while a job may
        // still use it, and the base class tears down last because these calls need the device.
        if (m_device != VK_NULL_HANDLE) {
            Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            // VertexBuffer appends to both vectors together, so one index names a buffer and its
            // own memory.
            for (size_t i = 0; i < m_buffers.size(); ++i) {
                Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, m_buffers[i], nullptr);
                Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, m_memories[i], nullptr);
            }
            m_target.Destroy(m_device, m_gdpa);
        }
        PassDevice::TearDown();
    }

    // A vertex buffer in host-visible memory; its GPU address is where it
    // is mapped.
    uint64_t VertexBuffer(VkDeviceSize size)
    {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        BoundHostBuffer(size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, buffer, memory);
        // Both handles are recorded before the mapping is tried, so TearDown releases them even
        // when it fails.
        m_buffers.push_back(buffer);
        m_memories.push_back(memory);
        void* mapped = nullptr;
        EXPECT_EQ(Fn<PFN_vkMapMemory>("vkMapMemory")(m_device, memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
        // A failed mapping is reported but does not stop here: the function returns 0, which the
        // callers assert against. The zeroed contents are enough, as the tests check descriptors
        // and addresses and not pixels.
        if (mapped != nullptr) {
            std::memset(mapped, 0, size);
        }
        return reinterpret_cast<uint64_t>(mapped);
    }

    // Builds the pipeline from the caller's vertex input and leaves it in m_pipeline. m_target
    // must have been created already, since its render pass is used. The assertion at the end only
    // leaves this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    void InputPipeline(const VkPipelineVertexInputStateCreateInfo& vertexInput, const char* vertexGlsl = kThreeInputs)
    {
        PassPipelineInfo create({kVertexExtent, kVertexExtent});
        create.Stages(GlslModule(vertexGlsl, GLSLANG_STAGE_VERTEX), GlslModule(kColour, GLSLANG_STAGE_FRAGMENT));
        VkPipelineColorBlendAttachmentState attachment{};
        attachment.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo blend{};
        blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blend.attachmentCount = 1;
        blend.pAttachments = &attachment;
        // The create info keeps bare pointers to the caller's structure and to the locals above,
        // so all of them must stay alive until MakePipeline returns.
        create.info.pVertexInputState = &vertexInput;
        create.info.pColorBlendState = &blend;
        m_pipeline = MakePipeline(create, m_target.pass);
        ASSERT_NE(m_pipeline, VK_NULL_HANDLE);
    }

    // Whether the address holds placed program code: the stand-in
    // compiler's code is the stage's SPIR-V module.
    static bool HoldsProgram(uint64_t address)
    {
        constexpr uint32_t SPIRV_MAGIC = 0x07230203;
        uint32_t first = 0;
        // A null address is not read: first stays 0 and the answer is false. Any other address
        // must be readable for four bytes.
        if (address != 0) {
            std::memcpy(&first, Bytes(address), sizeof(first));
        }
        return first == SPIRV_MAGIC;
    }

    SelfDependentPass m_target;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
    std::vector<VkBuffer> m_buffers;
    std::vector<VkDeviceMemory> m_memories;
};

// Records and runs one draw, then walks the descriptors in memory from the binning job to the
// state image, the program code and the buffer tables. Where the device reports an address it
// followed, that is compared with the one decoded here, so a wrong pointer shows up on either
// side.
TEST_F(VertexInputLoaderTest, AnInstancedDrawCarriesThePipelinesVertexInput)
{
    ASSERT_NO_FATAL_FAILURE(m_target.Create(m_device, m_gdpa, {kVertexExtent, kVertexExtent}, 1,
                                            VK_ATTACHMENT_LOAD_OP_DONT_CARE));
    // Binding 0 per vertex (position and texel, 20 bytes), binding 1 per
    // instance (the offset, 16 bytes).
    const VkVertexInputBindingDescription bindings[2] = {{0, 20, VK_VERTEX_INPUT_RATE_VERTEX},
                                                         {1, 16, VK_VERTEX_INPUT_RATE_INSTANCE}};
    // Each row is location, binding, format, offset. The texel starts at 12, after three 4-byte
    // floats, and its 8 bytes end at the stride of 20.
    const VkVertexInputAttributeDescription attributes[3] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                                             {1, 0, VK_FORMAT_R32G32_SFLOAT, 12},
                                                             {2, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vertexInput.vertexBindingDescriptionCount = 2;
    vertexInput.pVertexBindingDescriptions = bindings;
    vertexInput.vertexAttributeDescriptionCount = 3;
    vertexInput.pVertexAttributeDescriptions = attributes;
    ASSERT_NO_FATAL_FAILURE(InputPipeline(vertexInput));
    // Sized for the draw below: three vertices of 20 bytes and two instances of 16. The order of
    // the two calls decides which is m_buffers[0] and so goes to binding 0.
    const uint64_t vertices = VertexBuffer(3 * 20);
    const uint64_t instances = VertexBuffer(2 * 16);
    ASSERT_NE(vertices, 0u);
    ASSERT_NE(instances, 0u);

    VkCommandBuffer cb = VK_NULL_HANDLE;
    BeginPrimary(m_pool, cb);
    const VkRenderPassBeginInfo begin = m_target.Begin();
    Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
    const VkBuffer buffers[2] = {m_buffers[0], m_buffers[1]};
    const VkDeviceSize offsets[2] = {0, 0};
    Fn<PFN_vkCmdBindVertexBuffers>("vkCmdBindVertexBuffers")(cb, 0, 2, buffers, offsets);
    Fn<PFN_vkCmdDraw>("vkCmdDraw")(cb, 3, 2, 0, 0);
    Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
    ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
    const std::vector<KmdModelJob> jobs = RunJobs(cb, kVertexFenceWaitNs);
    const KmdModelJob* draw = LastVertexDraw(jobs);
    ASSERT_NE(draw, nullptr) << "the draw's binning job followed its vertex buffers";
    // This is a flag and not a count: the draw has two instances and the field still reads 1.
    EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::DrawInstance>(Bytes(draw->address)), 1u);

    // The state image holds one block per input, with the pipeline's
    // strides, offsets and formats, in both passes.
    const uint64_t pso = FollowedAddress(*draw, Kmd::CP_POINTER_PSO);
    ASSERT_NE(pso, 0u);
    namespace P = DescLayout::Pso;
    namespace Vib = DescLayout::Vib;
    struct Block {
        uint64_t stride;
        uint64_t offset;
        uint64_t format;
        uint64_t divisor;
    };
    // The first two inputs share binding 0 and so its stride of 20. The third comes from binding
    // 1, whose per-instance rate shows as divisor 1, while per-vertex inputs have 0.
    const Block expected[3] = {{20, 0, GPU_VIB_FORMAT_R32G32B32_SFLOAT, 0},
                               {20, 12, GPU_VIB_FORMAT_R32G32_SFLOAT, 0},
                               {16, 0, GPU_VIB_FORMAT_R32G32B32A32_SFLOAT, 1}};
    for (const bool rendering : {false, true}) {
        EXPECT_EQ(DescLayout::Load<P::NumBinningVib>(Bytes(pso)), 3u);
        EXPECT_EQ(DescLayout::Load<P::NumRenderingVib>(Bytes(pso)), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(rendering ? "rendering " : "binning ") + std::to_string(i));
            // Field offsets are in bits and a block is 64 bits wide, so input i starts 64 * i bits
            // into the array of its pass.
            const unsigned bit = rendering ? P::RenderingVibArray::offset + 64 * i : P::BinningVibArray::offset + 64 * i;
            // Pins the layout to fixed byte positions, apart from the descriptor headers: 16, 24
            // and 32 for binning, 528, 536 and 544 for rendering.
            EXPECT_EQ(bit / 8, (rendering ? 4224U : 128U) / 8 + 8 * i);
            const uint64_t block = DescLayout::GetBits(Bytes(pso), bit, 64);
            // The stride sits in the low 12 bits. The divisor below is shifted but not masked, so
            // a stray bit above it would fail the comparison too.
            EXPECT_EQ(block & 0xFFF, expected[i].stride);
            EXPECT_EQ((block >> Vib::Offset::offset) & 0xFFF, expected[i].offset);
            EXPECT_EQ((block >> Vib::Format::offset) & 0x7F, expected[i].format);
            EXPECT_EQ(block >> Vib::Divisor::offset, expected[i].divisor);
        }
    }
    // Both programs' code addresses name the placed code, and the device
    // read it there.
    const uint64_t vsdPc = Widen(pso, DescLayout::GetBits(Bytes(pso), P::Vsd::offset + DescLayout::Vsd::Pc::offset, 32));
    const uint64_t bvsdPc =
        Widen(pso, DescLayout::GetBits(Bytes(pso), P::Bvsd::offset + DescLayout::Bvsd::Pc::offset, 32));
    EXPECT_TRUE(HoldsProgram(vsdPc));
    EXPECT_TRUE(HoldsProgram(bvsdPc));
    EXPECT_EQ(FollowedAddress(*draw, Kmd::CP_POINTER_VERTEX_PROGRAM), vsdPc);
    EXPECT_EQ(FollowedAddress(*draw, Kmd::CP_POINTER_BINNING_VERTEX_PROGRAM), bvsdPc);

    // Both tables are named, and their entries name the bound buffers.
    const uint64_t dcd = Widen(draw->address, DescLayout::Load<DescLayout::Bjd::DcdPtr>(Bytes(draw->address)));
    for (const bool rendering : {false, true}) {
        SCOPED_TRACE(rendering ? "rendering table" : "binning table");
        const uint64_t low = rendering ? DescLayout::Load<DescLayout::Dcd::RenderingVtxBufStPtr>(Bytes(dcd))
                                       : DescLayout::Load<DescLayout::Dcd::BinningVtxBufStPtr>(Bytes(dcd));
        // Checked before widening, because a zero low half would turn into a non-zero address that
        // the loads below would read.
        ASSERT_NE(low, 0u);
        const uint64_t table = Widen(dcd, low);
        EXPECT_EQ(FollowedAddress(*draw, rendering ? Kmd::CP_POINTER_RENDERING_VERTEX_BUFFERS
                                            : Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS),
                  table);
        // Entries follow the binding numbers, GPU_VBSHARP_BYTES apart. Both buffers are bound at
        // offset 0, so an entry holds exactly the mapped start.
        EXPECT_EQ(DescLayout::Load<DescLayout::Vbsharp::Address>(Bytes(table)), vertices);
        EXPECT_EQ(DescLayout::Load<DescLayout::Vbsharp::Address>(Bytes(table + GPU_VBSHARP_BYTES)), instances);
    }
    // Comparing with an empty list, rather than checking a count, makes a failure print the
    // messages themselves.
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

// The vertex and instance index a shader reads are no vertex inputs: they
// switch on the programs' index inputs, and the instance index makes the
// draw instanced without any per-instance binding.
TEST_F(VertexInputLoaderTest, ShaderReadIndicesEnableTheProgramsIndexInputs)
{
    // Only position is a declared input. The output uv stays a vec2 at location 0 because the
    // pipeline still uses kColour.
    const char* const indices =
        "#version 450\n"
        "layout(location = 0) in vec3 position;\n"
        "layout(location = 0) out vec2 uv;\n"
        "void main() { uv = vec2(float(gl_VertexIndex), float(gl_InstanceIndex));"
        " gl_Position = vec4(position, 1.0); }\n";
    ASSERT_NO_FATAL_FAILURE(m_target.Create(m_device, m_gdpa, {kVertexExtent, kVertexExtent}, 1,
                                            VK_ATTACHMENT_LOAD_OP_DONT_CARE));
    const VkVertexInputBindingDescription binding = {0, 12, VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attribute = {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0};
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = 1;
    vertexInput.pVertexAttributeDescriptions = &attribute;
    ASSERT_NO_FATAL_FAILURE(InputPipeline(vertexInput, indices));
    // The address itself is not needed later; the draw takes the buffer from m_buffers[0].
    ASSERT_NE(VertexBuffer(3 * 12), 0u);

    VkCommandBuffer cb = VK_NULL_HANDLE;
    BeginPrimary(m_pool, cb);
    const VkRenderPassBeginInfo begin = m_target.Begin();
    Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
    const VkDeviceSize offset = 0;
    Fn<PFN_vkCmdBindVertexBuffers>("vkCmdBindVertexBuffers")(cb, 0, 1, &m_buffers[0], &offset);
    Fn<PFN_vkCmdDraw>("vkCmdDraw")(cb, 3, 2, 0, 0);
    Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
    ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
    const std::vector<KmdModelJob> jobs = RunJobs(cb, kVertexFenceWaitNs);
    const KmdModelJob* draw = LastVertexDraw(jobs);
    ASSERT_NE(draw, nullptr);
    EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::DrawInstance>(Bytes(draw->address)), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Bjd::CompressInstanceId>(Bytes(draw->address)), 1u);
    const uint64_t pso = FollowedAddress(*draw, Kmd::CP_POINTER_PSO);
    ASSERT_NE(pso, 0u);
    namespace P = DescLayout::Pso;
    // Four single bits, one for each index in each of the two programs, given as bit positions
    // from the start of the state image.
    for (const unsigned bit : {P::Bvsd::offset + DescLayout::Bvsd::InputVid::offset,
                               P::Bvsd::offset + DescLayout::Bvsd::InputIid::offset,
                               P::Vsd::offset + DescLayout::Vsd::InputVid::offset,
                               P::Vsd::offset + DescLayout::Vsd::InputIid::offset}) {
        SCOPED_TRACE(bit);
        EXPECT_EQ(DescLayout::GetBits(Bytes(pso), bit, 1), 1u);
    }
    // The indices take no vertex-input block: the position is the only one.
    EXPECT_EQ(DescLayout::Load<P::NumBinningVib>(Bytes(pso)), 1u);
    EXPECT_EQ(DescLayout::Load<P::NumRenderingVib>(Bytes(pso)), 1u);
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

}  // namespace VertexInputLoader
