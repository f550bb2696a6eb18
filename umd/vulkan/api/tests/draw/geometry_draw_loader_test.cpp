// A vertex, geometry and fragment pipeline made from SPIR-V through the
// system loader, with the validation layer watching, draws a triangle list
// directly and indirectly in one render pass on the emulated device: the
// fence signals, no queue faults, and the device ran the geometry compute
// passes with their patch jobs and the post-binning job, whose patched
// vertex-count and dimension words it wrote.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <compare>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/pass_device.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/desc_field.h"
#include "umd/desc/fcp.h"
#include "umd/desc/fcp_program.h"
#include "umd/desc/jdh.h"

namespace {

const char* const kGsDrawVertex = "#version 450\n"
                            "layout(location = 0) in vec4 position;\n"
                            "void main() { gl_Position = position; }\n";
const char* const kGsDrawGeometry = "#version 450\n"
                              "layout(triangles) in;\n"
                              "layout(triangle_strip, max_vertices = 3) out;\n"
                              "layout(location = 0) out vec4 tint;\n"
                              "void main() { for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position;"
                              " tint = vec4(float(i)); EmitVertex(); } EndPrimitive(); }\n";
// The pass has no colour attachment: the tint is only read.
const char* const kGsDrawFragment = "#version 450\n"
                                    "layout(location = 0) in vec4 tint;\n"
                                    "void main() {}\n";

constexpr uint64_t kGsDrawFenceWaitNs = 20ULL * 1000 * 1000 * 1000;

// One copy command of a DMA job the device ran.
struct GsPatchCopy {
    uint64_t dst;
    uint64_t src;
    uint64_t bytes;
};

// The copy commands of the DMA jobs among `jobs`, read from their headers
// and command lists (the device's memory is the process's own).
std::vector<GsPatchCopy> GsPatchCopies(const std::vector<KmdModelJob>& jobs)
{
    namespace Dma = DescLayout::Fcp::Dma;
    std::vector<GsPatchCopy> copies;
    for (const KmdModelJob& job : jobs) {
        if (job.fcpCommand != GPU_FCP_CMD_DMA) {
            continue;
        }
        const void* header = reinterpret_cast<const void*>(job.address);
        const uint64_t list = DescLayout::Load<Dma::DmaCmdAddr>(header) << 4;
        const uint64_t count = DescLayout::Load<Dma::NumDma>(header) + 1;
        for (uint64_t i = 0; i < count; ++i) {
            const void* cmd = reinterpret_cast<const void*>(list + i * DescLayout::DmaCmd::BYTES);
            copies.push_back({DescLayout::Load<DescLayout::DmaCmd::DmaDstAddr>(cmd),
                              DescLayout::Load<DescLayout::DmaCmd::DmaSrcAddr>(cmd),
                              DescLayout::Load<DescLayout::DmaCmd::DmaSize>(cmd) + 1});
        }
    }
    return copies;
}

// Where a compute job's JobDimensions word lies.
constexpr uint64_t kGsDimensionsByte = DescLayout::Cjd::JobDimensions::offset / 8;

uint32_t GsWordAt(uint64_t address)
{
    uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const void*>(address), sizeof(word));
    return word;
}

void GsSetWordAt(uint64_t address, uint32_t word)
{
    std::memcpy(reinterpret_cast<void*>(address), &word, sizeof(word));
}

class GeometryDrawLoaderTest : public PassDevice {
protected:
    GeometryDrawLoaderTest()
    {
        m_validation = true;
        m_features.geometryShader = VK_TRUE;
        m_enabledFeatures = &m_features;
    }

    void TearDown() override
    {
        PassDevice::TearDown();
        for (const std::string& message : m_validationMessages) {
            ADD_FAILURE() << "validation: " << message;
        }
    }

    void ThreeStagePipeline()
    {
        ASSERT_NO_FATAL_FAILURE(MakeEmptyPass({64, 32}, m_renderPass, m_framebuffer));
        PassPipelineInfo create({64, 32});
        create.OneVec4Input();
        create.Stages(GlslModule(kGsDrawVertex, GLSLANG_STAGE_VERTEX),
                      GlslModule(kGsDrawFragment, GLSLANG_STAGE_FRAGMENT));
        create.AddStage(VK_SHADER_STAGE_GEOMETRY_BIT, GlslModule(kGsDrawGeometry, GLSLANG_STAGE_GEOMETRY));
        create.inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        m_pipeline = MakePipeline(create, m_renderPass);
        ASSERT_NE(m_pipeline, VK_NULL_HANDLE);
    }

    // Writes the indirect record: `vertices` vertices, `instances` instances.
    void WriteIndirectRecord(uint32_t instances, uint32_t vertices = 3)
    {
        void* mapped = nullptr;
        ASSERT_EQ(KREL_LOADER_FN(vkMapMemory)(m_device, m_argsMemory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
        const uint32_t record[4] = {vertices, instances, 0, 0};
        std::memcpy(mapped, record, sizeof(record));
        KREL_LOADER_FN(vkUnmapMemory)(m_device, m_argsMemory);
    }

    // Records one render pass with a direct draw of 6 vertices and an
    // indirect draw of the record, both through the geometry pipeline.
    void RecordDirectAndIndirect(VkCommandBuffer& cb, uint32_t directInstances = 1)
    {
        ASSERT_NO_FATAL_FAILURE(ThreeStagePipeline());
        m_vertices = HostBuffer(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, std::vector<uint32_t>(6 * 4, 0));
        m_args = HostBuffer(VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, std::vector<uint32_t>(4, 0), &m_argsMemory);
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(WriteIndirectRecord(2));
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, cb));
        std::vector<VkClearValue> clears;
        const VkRenderPassBeginInfo begin = Passes().back().Begin(clears);
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
        const VkDeviceSize offset = 0;
        KREL_LOADER_FN(vkCmdBindVertexBuffers)(cb, 0, 1, &m_vertices, &offset);
        KREL_LOADER_FN(vkCmdDraw)(cb, 6, directInstances, 0, 0);
        KREL_LOADER_FN(vkCmdDrawIndirect)(cb, m_args, 0, 1, 16);
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    }

    // Submits cb, waits for its fence and returns the jobs the queue ran.
    std::vector<KmdModelJob> SubmitAndRecord(VkCommandBuffer cb)
    {
        KmdModelResetLog();
        EXPECT_EQ(SubmitAndWait(cb, Fence(), kGsDrawFenceWaitNs), VK_SUCCESS);
        EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
        std::vector<KmdModelJob> jobs(1024);
        jobs.resize(KmdModelQueueJobs(QueueId(), jobs.data(), jobs.size()));
        return jobs;
    }

    VkPhysicalDeviceFeatures m_features{};
    VkRenderPass m_renderPass = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
    VkBuffer m_vertices = VK_NULL_HANDLE;
    VkBuffer m_args = VK_NULL_HANDLE;
    VkDeviceMemory m_argsMemory = VK_NULL_HANDLE;
};

TEST_F(GeometryDrawLoaderTest, DirectAndIndirectDrawsRunTheirComputePassesAndPatches)
{
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(RecordDirectAndIndirect(cb));
    const std::vector<KmdModelJob> jobs = SubmitAndRecord(cb);
    size_t compute = 0;
    size_t patches = 0;
    size_t geometryPatches = 0;
    size_t postBinning = 0;
    for (const KmdModelJob& job : jobs) {
        if (job.type == GPU_JDH_JOB_TYPE_COMPUTE) {
            ++compute;
        }
        if (job.fcpCommand == 1) {
            ++patches;
        }
        if (job.fcpProgram == 5) {
            ++geometryPatches;
        }
        if (job.type == GPU_JDH_JOB_TYPE_BINNING &&
            DescLayout::Load<DescLayout::Bjd::ProcessingPass>(reinterpret_cast<const void*>(job.address)) ==
                GPU_BJD_PASS_GEOMETRY_POST) {
            ++postBinning;
        }
    }
    // Two draws: CS2, CS3 and CS4 each; one geometry patch each; the
    // dimension patches of CS2 and CS4 at least, and the indirect record's
    // instance count; one post-binning job each.
    EXPECT_EQ(compute, 6u);
    EXPECT_EQ(geometryPatches, 2u);
    EXPECT_GE(patches, 5u);
    EXPECT_EQ(postBinning, 2u);

}

// The patch jobs move the geometry pass records' words into the jobs and
// tables they feed. The words are seeded and the targets spoilt between two
// submissions of one command buffer, so only the device's copies can make
// them agree again.
TEST_F(GeometryDrawLoaderTest, PatchJobsCopyThePassRecordsIntoTheJobsAndTablesTheyFeed)
{
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(RecordDirectAndIndirect(cb));
    std::vector<KmdModelJob> jobs = SubmitAndRecord(cb);
    const std::vector<GsPatchCopy> copies = GsPatchCopies(jobs);

    // The dimension patches name the output records: CS2's and CS4's
    // JobDimensions word from output + 0, two passes of two draws.
    std::set<uint64_t> computeJobs;
    for (const KmdModelJob& job : jobs) {
        if (job.type == GPU_JDH_JOB_TYPE_COMPUTE) {
            computeJobs.insert(job.address);
        }
    }
    std::set<uint64_t> outputs;
    size_t dimensionPatches = 0;
    for (const GsPatchCopy& copy : copies) {
        if (computeJobs.count(copy.dst - kGsDimensionsByte) != 0) {
            ++dimensionPatches;
            outputs.insert(copy.src);
        }
    }
    EXPECT_EQ(dimensionPatches, 4u);
    ASSERT_EQ(outputs.size(), 2u);
    // Every other 4-byte patch reads an output record (a pass's uniform
    // table word, when the pass reads one), except the indirect record's
    // instance count, copied into the input record once.
    auto outputOffset = [&outputs](const GsPatchCopy& copy) -> int64_t {
        for (uint64_t output : outputs) {
            if (copy.src >= output && copy.src < output + 32) {
                return static_cast<int64_t>(copy.src - output);
            }
        }
        return -1;
    };
    std::vector<GsPatchCopy> outputCopies;
    std::vector<GsPatchCopy> instanceCopies;
    for (const GsPatchCopy& copy : copies) {
        if (copy.bytes != 4) {
            continue;   // the render pass's own patches
        }
        (outputOffset(copy) >= 0 ? outputCopies : instanceCopies).push_back(copy);
    }
    ASSERT_EQ(instanceCopies.size(), 1u);
    EXPECT_EQ(GsWordAt(instanceCopies[0].dst), 2u);
    constexpr uint32_t kSpoilt = 0xDEADBEEFu;
    uint32_t draw = 0;
    for (uint64_t output : outputs) {
        for (uint32_t word = 0; word < 8; ++word) {
            GsSetWordAt(output + 4 * word, 0x40u + 3 * word + 0x100u * draw);
        }
        ++draw;
    }
    for (const std::vector<GsPatchCopy>* spoilt : {&outputCopies, &instanceCopies}) {
        for (const GsPatchCopy& copy : *spoilt) {
            GsSetWordAt(copy.dst, kSpoilt);
        }
    }
    ASSERT_NO_FATAL_FAILURE(WriteIndirectRecord(5));
    jobs = SubmitAndRecord(cb);

    for (const GsPatchCopy& copy : outputCopies) {
        SCOPED_TRACE(testing::Message() << "patch from output + " << outputOffset(copy));
        EXPECT_NE(GsWordAt(copy.dst), kSpoilt);
        EXPECT_EQ(GsWordAt(copy.dst), GsWordAt(copy.src));
    }
    EXPECT_EQ(GsWordAt(instanceCopies[0].dst), 5u);
}

// The records one geometry-pass job of the device's log read and rewrites:
// its input record, the count-query block and its output record, named by
// its three constant-buffer entries.
struct GsPassRecords {
    uint64_t input;
    uint64_t counts;
    uint64_t output;
};

std::vector<GsPassRecords> GsPassRecordsOf(const std::vector<KmdModelJob>& jobs)
{
    std::vector<GsPassRecords> records;
    for (const KmdModelJob& job : jobs) {
        if (job.fcpProgram != GPU_FCP_TYPE_GEOMETRY_PATCH) {
            continue;
        }
        const void* header = reinterpret_cast<const void*>(job.address);
        // A 32-bit pointer of the header names memory of the job's window.
        const uint64_t entries = (job.address & ~uint64_t{0xFFFFFFFF}) |
                                 DescLayout::Load<DescLayout::Fcp::_Fcp::CsharpAddr>(header);
        auto entry = [entries](uint64_t k) {
            return DescLayout::Load<DescLayout::FcpCsharp::Address>(
                reinterpret_cast<const void*>(entries + k * DescLayout::FcpCsharp::BYTES));
        };
        records.push_back({entry(0), entry(1), entry(2)});
    }
    return records;
}

uint64_t GsWord64At(uint64_t address)
{
    uint64_t word = 0;
    std::memcpy(&word, reinterpret_cast<const void*>(address), sizeof(word));
    return word;
}

// On the device the pre-binning pass counts the application's primitives
// and the geometry-pass job shares them out over the draw's instances: the
// direct draw's instances as recorded, the indirect draw's as its record
// holds them when the queue runs.  The compute passes' dimension patches
// carry whatever word 0 of the record then holds.
TEST_F(GeometryDrawLoaderTest, ThePassCountersShareThePreBinningCountOverTheInstances)
{
    namespace Pass = DescLayout::FcpProgram::GeometryPass;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    // 6 triangle-list vertices, 3 instances, directly; 3 vertices, 4
    // instances, indirectly.
    ASSERT_NO_FATAL_FAILURE(RecordDirectAndIndirect(cb, 3));
    ASSERT_NO_FATAL_FAILURE(WriteIndirectRecord(4));

    struct Seen {
        uint32_t instances;
        uint64_t made;
        uint32_t perInstance;
        auto operator<=>(const Seen&) const = default;
    };
    // The queue's log keeps the jobs of earlier submissions of the same
    // command buffer too, at the same addresses: records and patch targets
    // are counted once each.
    auto run = [this, cb]() {
        std::set<Seen> seen;
        const std::vector<KmdModelJob> jobs = SubmitAndRecord(cb);
        std::set<uint64_t> outputs;
        for (const GsPassRecords& r : GsPassRecordsOf(jobs)) {
            seen.insert({GsWordAt(r.input + Pass::ByteOf<Pass::Input::InstanceCount>()), GsWord64At(r.counts),
                         GsWordAt(r.output + Pass::ByteOf<Pass::Output::PrimitivesPerInstance>())});
            outputs.insert(r.output);
        }
        EXPECT_EQ(outputs.size(), 2u);
        // Each compute pass's JobDimensions holds word 0 of its draw's record.
        std::set<uint64_t> dimensions;
        for (const GsPatchCopy& copy : GsPatchCopies(jobs)) {
            if (outputs.count(copy.src) != 0 && copy.bytes == 4) {
                EXPECT_EQ(GsWordAt(copy.dst), GsWordAt(copy.src));
                dimensions.insert(copy.dst);
            }
        }
        EXPECT_EQ(dimensions.size(), 4u);
        return seen;
    };
    EXPECT_EQ(run(), (std::set<Seen>{{3, 6, 2}, {4, 4, 1}}));

    // The indirect record is read again by the next submission.
    ASSERT_NO_FATAL_FAILURE(WriteIndirectRecord(5, 6));
    EXPECT_EQ(run(), (std::set<Seen>{{3, 6, 2}, {5, 10, 2}}));
}

}  // namespace
