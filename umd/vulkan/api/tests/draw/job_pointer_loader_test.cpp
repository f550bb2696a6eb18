// What the emulated device reads of a draw's binning job and a dispatch's
// compute job, through the system loader: each record the job's pointers
// name is followed and recorded, a job damaged in GPU memory after its
// recording (a null or unmapped pointer, a dependency its chain never
// emits) loses the device instead of completing, and a well-formed one
// completes with its fence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/pass_device.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/jdh.h"
#include "umd/utils/testsupport/probe_shaders.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"

namespace {

constexpr uint64_t kFenceWaitNs = 20'000'000'000ULL;

const char* const kVertex =
    "#version 450\nlayout(location = 0) in vec4 position;\nvoid main() { gl_Position = position; }\n";
const char* const kFragment =
    "#version 450\nlayout(location = 0) out vec4 colour;\nvoid main() { colour = vec4(1.0); }\n";

// How a test damages the first job of one type before the device reads it.
struct Damage {
    const char* name;
    uint32_t jobType;
    // Writes the damage into the job at `job`, a CPU address as well.
    void (*apply)(uint64_t job);
    uint32_t fault;     // the queue's Kmd::CpFault
    uint32_t pointer;   // the Kmd::CpPointer that faulted, if any
};

// A 32-bit pointer below every allocation of the window.
constexpr uint32_t kUnmapped = 0x10;

uint8_t* At(uint64_t address)
{
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

uint64_t DcdOf(uint64_t job)
{
    return (job & ~0xFFFFFFFFULL) | DescLayout::Load<DescLayout::Bjd::DcdPtr>(At(job));
}

uint64_t PsoOf(uint64_t job)
{
    const uint64_t dcd = DcdOf(job);
    return (dcd & ~0xFFFFFFFFULL) | DescLayout::Load<DescLayout::Dcd::PsoPtr>(At(dcd));
}

const Damage kDamages[] = {
    {"binning job without its draw-call descriptor", GPU_JDH_JOB_TYPE_BINNING,
     [](uint64_t job) { DescLayout::Store<DescLayout::Bjd::DcdPtr>(At(job), 0U); }, Kmd::CP_FAULT_BAD_POINTER,
     Kmd::CP_POINTER_DCD},
    {"draw whose resource-mapping block is unmapped", GPU_JDH_JOB_TYPE_BINNING,
     [](uint64_t job) { DescLayout::Store<DescLayout::Dcd::RmuPtr>(At(DcdOf(job)), kUnmapped); },
     Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_RMU},
    {"draw without thread storage", GPU_JDH_JOB_TYPE_BINNING,
     [](uint64_t job) { DescLayout::Store<DescLayout::Dcd::TsdPtr>(At(DcdOf(job)), 0U); },
     Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_TSD},
    {"draw whose pipeline state is unmapped", GPU_JDH_JOB_TYPE_BINNING,
     [](uint64_t job) { DescLayout::Store<DescLayout::Dcd::PsoPtr>(At(DcdOf(job)), kUnmapped); },
     Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_PSO},
    {"fragment program that is unmapped", GPU_JDH_JOB_TYPE_BINNING,
     [](uint64_t job) {
         DescLayout::Store<DescLayout::Fsd::Pc>(At(PsoOf(job) + DescLayout::Pso::Fsd::offset / 8), kUnmapped);
     },
     Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_FRAGMENT_PROGRAM},
    {"interpolation set-up naming more normal attributes than it holds", GPU_JDH_JOB_TYPE_BINNING,
     [](uint64_t job) {
         DescLayout::Store<DescLayout::Isd::NumNormalAttr>(At(PsoOf(job) + DescLayout::Pso::Isd::offset / 8), 33U);
     },
     Kmd::CP_FAULT_BAD_JOB, Kmd::CP_POINTER_INTERPOLATION},
    {"binning job waiting on an index never emitted", GPU_JDH_JOB_TYPE_BINNING,
     [](uint64_t job) { DescLayout::Store<DescLayout::Jdh::JobDependencyIndex1>(At(job), 0x7FFFU); },
     Kmd::CP_FAULT_LOST_DEPENDENCY, Kmd::CP_POINTER_NONE},
    {"compute job without its shader descriptor", GPU_JDH_JOB_TYPE_COMPUTE,
     [](uint64_t job) { DescLayout::Store<DescLayout::Cjd::CsdPtr>(At(job), 0U); }, Kmd::CP_FAULT_BAD_POINTER,
     Kmd::CP_POINTER_CSD},
    {"compute job whose bindless block is unmapped", GPU_JDH_JOB_TYPE_COMPUTE,
     [](uint64_t job) { DescLayout::Store<DescLayout::Cjd::BindlessPtr>(At(job), kUnmapped); },
     Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_BINDLESS},
    {"compute job waiting on an index never emitted", GPU_JDH_JOB_TYPE_COMPUTE,
     [](uint64_t job) { DescLayout::Store<DescLayout::Jdh::JobDependencyIndex1>(At(job), 0x7FFFU); },
     Kmd::CP_FAULT_LOST_DEPENDENCY, Kmd::CP_POINTER_NONE},
};

class JobPointerLoaderTest : public PassDevice {
protected:
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            (void)KmdModelSetJobHook(QueueId(), nullptr, nullptr);
        }
        PassDevice::TearDown();
    }

    // A draw of three vertices in a pass without attachments; `draw`
    // records another draw in its place.
    VkCommandBuffer RecordDraw(const std::function<void(VkCommandBuffer)>& draw = {}, const char* vertexGlsl = kVertex,
                               uint32_t pushBytes = 0, VkResult ended = VK_SUCCESS)
    {
        MakeEmptyPass({64, 32}, m_pass, m_framebuffer);
        PassPipelineInfo create({64, 32});
        create.OneVec4Input();
        create.Stages(GlslModule(vertexGlsl, GLSLANG_STAGE_VERTEX), GlslModule(kFragment, GLSLANG_STAGE_FRAGMENT));
        m_drawLayout = Layout({}, pushBytes, pushBytes != 0 ? VK_SHADER_STAGE_VERTEX_BIT : 0);
        create.info.layout = m_drawLayout;
        const VkPipeline pipeline = MakePipeline(create, m_pass);

        VkCommandBuffer cb = BeginCommands();
        const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, m_pass, m_framebuffer,
                                          {{0, 0}, {64, 32}}, 0, nullptr};
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        if (draw) {
            draw(cb);
        } else {
            KREL_LOADER_FN(vkCmdDraw)(cb, 3, 1, 0, 0);
        }
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), ended);
        return cb;
    }

    // A dispatch of the probe compute shader.
    VkCommandBuffer RecordDispatch(const std::function<void(VkCommandBuffer, VkPipelineLayout)>& before = {})
    {
        m_dispatchSets[0] =
            SetLayout({{1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}});
        m_dispatchSets[1] =
            SetLayout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}});
        const VkPipelineLayout layout =
            Layout({m_dispatchSets[0], m_dispatchSets[1]}, 16, VK_SHADER_STAGE_COMPUTE_BIT);
        const VkPipeline pipeline = MakeComputePipeline(
            SpirvModule(TestSupport::kProbeComputeSpirv, std::size(TestSupport::kProbeComputeSpirv)), layout);
        VkCommandBuffer cb = BeginCommands();
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        if (before) {
            before(cb, layout);
        }
        KREL_LOADER_FN(vkCmdDispatch)(cb, 4, 2, 1);
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        return cb;
    }

    using PassDevice::SubmitAndWait;
    VkResult SubmitAndWait(VkCommandBuffer cb) { return SubmitAndWait(cb, Fence(), kFenceWaitNs); }

    VkPipelineLayout m_drawLayout = VK_NULL_HANDLE;
    VkRenderPass m_pass = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
    // The storage set's layout and the uniform one's, as RecordDispatch
    // made them.
    VkDescriptorSetLayout m_dispatchSets[2] = {};
};

// Every record a job reads, in the order the device followed them.
std::vector<uint32_t> Followed(const KmdModelJob& job)
{
    std::vector<uint32_t> what;
    for (uint32_t i = 0; i < job.followedCount; ++i) {
        what.push_back(job.followed[i].what);
        EXPECT_NE(job.followed[i].address, 0u) << i;
        EXPECT_NE(job.followed[i].bytes, 0u) << i;
    }
    return what;
}

// The tables a job's resource-mapping block named, as the device followed
// them: their words after the job ran.
std::vector<std::vector<uint32_t>> RmuTables(const KmdModelJob& job)
{
    std::vector<std::vector<uint32_t>> tables;
    for (uint32_t i = 0; i < job.followedCount; ++i) {
        if (job.followed[i].what == Kmd::CP_POINTER_RMU_TABLE) {
            const auto* words = reinterpret_cast<const uint32_t*>(At(job.followed[i].address));
            tables.emplace_back(words, words + job.followed[i].bytes / 4);
        }
    }
    return tables;
}

const char* const kPushVertex =
    "#version 450\nlayout(location = 0) in vec4 position;\n"
    "layout(push_constant) uniform Push { vec4 offset; } push;\n"
    "void main() { gl_Position = position + push.offset; }\n";

}  // namespace

TEST_F(JobPointerLoaderTest, ADrawsBinningJobIsFollowedToEveryRecordItNames)
{
    VkCommandBuffer cb = RecordDraw();
    ASSERT_EQ(SubmitAndWait(cb), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
    const std::vector<KmdModelJob> binning = QueueJobsOfType(GPU_JDH_JOB_TYPE_BINNING);
    ASSERT_EQ(binning.size(), 1u);
    std::vector<uint32_t> expected = {Kmd::CP_POINTER_DCD,  Kmd::CP_POINTER_DYD,      Kmd::CP_POINTER_SHADER_BINDINGS,
                                      Kmd::CP_POINTER_RMU,  Kmd::CP_POINTER_BINDLESS, Kmd::CP_POINTER_TSD};
    // Then the state image, both vertex programs' code, as the pipeline's
    // vertex input names them both vertex-buffer tables, and the fragment
    // program with its interpolation set-up.
    expected.insert(expected.end(), {Kmd::CP_POINTER_PSO, Kmd::CP_POINTER_BINNING_VERTEX_PROGRAM,
                                     Kmd::CP_POINTER_VERTEX_PROGRAM, Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS,
                                     Kmd::CP_POINTER_RENDERING_VERTEX_BUFFERS, Kmd::CP_POINTER_FRAGMENT_PROGRAM,
                                     Kmd::CP_POINTER_INTERPOLATION});
    EXPECT_EQ(Followed(binning[0]), expected);
    // The draw-call descriptor is the one the job names.
    EXPECT_EQ(binning[0].followed[0].address, DcdOf(binning[0].address));
}

// The draw-indirect-count extension's commands, plain and indexed, reach
// the counted draws the device runs: recorded, submitted and completed
// without a fault.
class CountedDrawLoaderTest : public JobPointerLoaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CountedDrawLoaderTest, TheExtensionsCommandRunsItsDraws)
{
    const bool indexed = GetParam();
    // Two draws of three vertices (or indices), and a count that asks for both.
    const VkBuffer args = HostBuffer(VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, {3, 1, 0, 0, 0, 3, 1, 0, 0, 0});
    const VkBuffer count = HostBuffer(VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, {2});
    const VkBuffer indices = HostBuffer(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, {0, 1, 2});
    VkCommandBuffer cb = RecordDraw([&](VkCommandBuffer commands) {
        if (indexed) {
            KREL_LOADER_FN(vkCmdBindIndexBuffer)(commands, indices, 0, VK_INDEX_TYPE_UINT32);
            KREL_LOADER_FN(vkCmdDrawIndexedIndirectCountKHR)(commands, args, 0, count, 0, 2, 20);
        } else {
            KREL_LOADER_FN(vkCmdDrawIndirectCountKHR)(commands, args, 0, count, 0, 2, 16);
        }
    });
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(SubmitAndWait(cb), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
    EXPECT_FALSE(QueueJobsOfType(GPU_JDH_JOB_TYPE_BINNING).empty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndIndexed, CountedDrawLoaderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Indexed" : "Plain");
                         });

TEST_F(JobPointerLoaderTest, ADispatchsComputeJobIsFollowedToEveryRecordItNames)
{
    VkCommandBuffer cb = RecordDispatch();
    ASSERT_EQ(SubmitAndWait(cb), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
    const std::vector<KmdModelJob> compute = QueueJobsOfType(GPU_JDH_JOB_TYPE_COMPUTE);
    ASSERT_EQ(compute.size(), 1u);
    // The probe shader's push constants give it a resource-mapping table.
    const std::vector<uint32_t> expected = {Kmd::CP_POINTER_CSD, Kmd::CP_POINTER_TSD, Kmd::CP_POINTER_RMU,
                                            Kmd::CP_POINTER_RMU_TABLE, Kmd::CP_POINTER_BINDLESS};
    EXPECT_EQ(Followed(compute[0]), expected);
}

// The copies recorded for a table run on the device before the job that
// reads it: after the fence each table holds the values its work was
// recorded with, the second draw's the ones pushed for it.
TEST_F(JobPointerLoaderTest, ResourceMappingTablesHoldTheRecordedValues)
{
    const std::vector<uint32_t> dispatchValues = {0x3F800000, 0x40000000, 0x40400000, 0x40800000};
    VkCommandBuffer cb = RecordDispatch([&](VkCommandBuffer commands, VkPipelineLayout layout) {
        KREL_LOADER_FN(vkCmdPushConstants)(commands, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 16,
                                           dispatchValues.data());
    });
    ASSERT_EQ(SubmitAndWait(cb), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
    const std::vector<KmdModelJob> compute = QueueJobsOfType(GPU_JDH_JOB_TYPE_COMPUTE);
    ASSERT_EQ(compute.size(), 1u);
    const std::vector<std::vector<uint32_t>> table = RmuTables(compute[0]);
    ASSERT_EQ(table.size(), 1u);
    ASSERT_GE(table[0].size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>(table[0].begin(), table[0].begin() + 4), dispatchValues);
}

TEST_F(JobPointerLoaderTest, EachDrawsTableHoldsTheValuesPushedForIt)
{
    const std::vector<std::vector<uint32_t>> pushed = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    VkCommandBuffer cb = RecordDraw(
        [&](VkCommandBuffer commands) {
            for (const std::vector<uint32_t>& values : pushed) {
                KREL_LOADER_FN(vkCmdPushConstants)(commands, m_drawLayout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16,
                                                   values.data());
                KREL_LOADER_FN(vkCmdDraw)(commands, 3, 1, 0, 0);
            }
        },
        kPushVertex, 16);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(SubmitAndWait(cb), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
    const std::vector<KmdModelJob> binning = QueueJobsOfType(GPU_JDH_JOB_TYPE_BINNING);
    ASSERT_EQ(binning.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::vector<uint32_t>> tables = RmuTables(binning[i]);
        ASSERT_FALSE(tables.empty());
        ASSERT_GE(tables[0].size(), 4u);
        EXPECT_EQ(std::vector<uint32_t>(tables[0].begin(), tables[0].begin() + 4), pushed[i]);
    }
}

// The instructions of a stretch of a recording, with every word that may
// hold an address (a SetDesc value, any word of another instruction but its
// header, from 0x100000 up) named by its order of first appearance, and
// every word whose low half is `high` (the upper half of command memory's
// addresses, beside a size or a flag) written "H" and its upper half: two
// recordings that differ only in where command memory lies read the same.
std::vector<std::string> Canonical(const std::vector<JobDecoder::Instruction>& list, uint32_t high)
{
    std::map<uint32_t, size_t> names;
    const auto word = [&names, high](uint32_t w) {
        if ((w & 0xFFFFU) == high) {
            char text[16];
            std::snprintf(text, sizeof(text), "H%X", w >> 16);
            return std::string(text);
        }
        if (w < 0x100000U) {
            char text[16];
            std::snprintf(text, sizeof(text), "%X", w);
            return std::string(text);
        }
        return "@" + std::to_string(names.emplace(w, names.size()).first->second);
    };
    std::vector<std::string> out;
    for (const JobDecoder::Instruction& inst : list) {
        char head[16];
        std::snprintf(head, sizeof(head), "%08X", inst.words.empty() ? 0U : inst.words[0]);
        std::string text = head;
        const bool setDesc = inst.opCode == Core::CQ::Cmd::SetDesc::opCode;
        for (size_t k = 1; k < inst.words.size(); ++k) {
            // A SetDesc field's first word is its bit and width.
            char raw[16];
            std::snprintf(raw, sizeof(raw), "%X", inst.words[k]);
            text += ' ' + (setDesc && (k - 1) % 3 == 0 ? std::string(raw) : word(inst.words[k]));
        }
        out.push_back(text);
    }
    return out;
}

// A run of draws with and without changes between them: the draws that keep
// the last draw's tables (the second, third, fourth and sixth) write their
// instructions at once, and every word is the one they wrote one
// instruction at a time (the table below was taken from that recording).
TEST_F(JobPointerLoaderTest, DrawsRecordTheSameWordsWhetherOrNotTheyKeepTheirTables)
{
    const std::vector<std::vector<uint32_t>> pushed = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    const VkBuffer indices = HostBuffer(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, {0, 1, 2, 2, 1, 0});
    std::vector<std::string> recorded;
    VkCommandBuffer cb = RecordDraw(
        [&](VkCommandBuffer commands) {
            Core::CommandListPool& pool =
                *Core::ApiObjectCast<Core::CommandBuffer*>(commands)->GetImpl().GetCommandListPool();
            const size_t before = Instructions(pool).size();
            const auto push = [&](uint32_t values) {
                KREL_LOADER_FN(vkCmdPushConstants)(commands, m_drawLayout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16,
                                                   pushed[values].data());
            };
            push(0);
            KREL_LOADER_FN(vkCmdDraw)(commands, 3, 1, 0, 0);
            KREL_LOADER_FN(vkCmdDraw)(commands, 3, 1, 0, 0);
            KREL_LOADER_FN(vkCmdDraw)(commands, 6, 2, 3, 1);
            KREL_LOADER_FN(vkCmdBindIndexBuffer)(commands, indices, 0, VK_INDEX_TYPE_UINT32);
            KREL_LOADER_FN(vkCmdDrawIndexed)(commands, 6, 1, 0, 0, 0);
            push(1);
            KREL_LOADER_FN(vkCmdDraw)(commands, 3, 1, 0, 0);
            KREL_LOADER_FN(vkCmdDraw)(commands, 3, 1, 0, 0);
            const std::vector<JobDecoder::Instruction> all = Instructions(pool);
            ASSERT_FALSE(pool.Empty());
            const uint32_t high = static_cast<uint32_t>((*pool.Begin()).GetImpl<Core::CommandListImpl>()->GetAddr() >> 32);
            recorded = Canonical(
                std::vector<JobDecoder::Instruction>(all.begin() + static_cast<ptrdiff_t>(before), all.end()), high);
        },
        kPushVertex, 16);
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> expected = {
        "00020814",
        "00060018 1F0620 @0 0 1F0640 @0 0",
        "00240018 1F0120 1 0 40160 0 0 1016E 0 0 3F0180 1 0 3F01C0 3 0 1F0200 0 0 F0090 A 0 1F06C0 @1 0 1F0100 @2 0 1F06E0 @3 0 1F06A0 @4 0 1F0680 @5 0",
        "00030018 40721 0 0",
        "0004201E @6 H10 @7 H0",
        "0003001C @8 H2C0 0",
        "00020814",
        "00023016 @8 H0",
        "001B0018 1F0120 1 0 40160 0 0 1016E 0 0 3F0180 1 0 3F01C0 3 0 1F0200 0 0 F0090 B 0 1F06C0 @1 0 1F0100 @9 0",
        "0003001C @10 H100 0",
        "00020814",
        "00023016 @10 H0",
        "001B0018 1F0120 1 0 40160 0 0 1016E 0 0 3F0180 2 1 3F01C0 6 3 1F0200 0 0 F0090 C 0 1F06C0 @1 0 1F0100 @11 0",
        "0003001C @12 H100 0",
        "00020814",
        "00023016 @12 H0",
        "00060018 1F0220 18 0 3F0280 @13 H0",
        "001B0018 1F0120 1 0 40160 18 0 1016E 0 0 3F0180 1 0 3F01C0 6 0 1F0200 0 0 F0090 D 0 1F06C0 @1 0 1F0100 @14 0",
        "0003001C @15 H100 0",
        "00020814",
        "00023016 @15 H0",
        "00020814",
        "001B0018 1F0120 1 0 40160 0 0 1016E 0 0 3F0180 1 0 3F01C0 3 0 1F0200 0 0 F0090 E 0 1F06C0 @16 0 1F0100 @17 0",
        "0004201E @18 H10 @19 H0",
        "0003001C @20 H100 0",
        "00020814",
        "00023016 @20 H0",
        "001B0018 1F0120 1 0 40160 0 0 1016E 0 0 3F0180 1 0 3F01C0 3 0 1F0200 0 0 F0090 F 0 1F06C0 @16 0 1F0100 @21 0",
        "0003001C @22 H100 0",
        "00020814",
        "00023016 @22 H0",
    };
    EXPECT_EQ(recorded, expected) << [&recorded] {
        std::string text;
        for (const std::string& line : recorded) {
            text += "        \"" + line + "\",\n";
        }
        return text;
    }();
    ASSERT_EQ(SubmitAndWait(cb), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
    EXPECT_EQ(QueueJobsOfType(GPU_JDH_JOB_TYPE_BINNING).size(), 6u);
}

// Draws that keep their tables take room for all their words at once; a
// run of them long enough to fill several command lists moves to the next
// list between draws, never inside one, and every draw's job runs.
TEST_F(JobPointerLoaderTest, DrawsKeepingTheirTablesFillListAfterList)
{
    constexpr size_t kDraws = 900;
    size_t lists = 0;
    VkCommandBuffer cb = RecordDraw([&](VkCommandBuffer commands) {
        for (size_t i = 0; i < kDraws; ++i) {
            KREL_LOADER_FN(vkCmdDraw)(commands, 3, 1, 0, 0);
        }
        Core::CommandListPool& pool =
            *Core::ApiObjectCast<Core::CommandBuffer*>(commands)->GetImpl().GetCommandListPool();
        for (auto it = pool.Begin(); it != pool.End(); ++it) {
            ++lists;
        }
    });
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(lists, 2u) << lists;
    ASSERT_EQ(SubmitAndWait(cb), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
    EXPECT_EQ(QueueJobsOfType(GPU_JDH_JOB_TYPE_BINNING).size(), kDraws);
}

// A draw that keeps the last draw's tables but cannot get command memory
// for its area stores fails the recording, its job index taken as before.
TEST_F(JobPointerLoaderTest, ADrawKeepingItsTablesWithoutCommandMemoryFailsTheRecording)
{
    ErrorCode state = EC_SUCCESS;
    uint32_t indices[2] = {};
    bool kept = false;
    RecordDraw(
        [&](VkCommandBuffer commands) {
            Core::CommandBufferInternal& impl = Core::ApiObjectCast<Core::CommandBuffer*>(commands)->GetImpl();
            KREL_LOADER_FN(vkCmdDraw)(commands, 3, 1, 0, 0);
            kept = impl.GetPipelineInfo(Core::PIPELINE_KIND_GRAPHICS).tablesCurrent;
            indices[0] = impl.JobIndex(Gpu::EMIT_CHANNEL_BINNING);
            KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
            UseUpCommandMemory(*impl.GetCommandMemAllocator());
            KREL_LOADER_FN(vkCmdDraw)(commands, 3, 1, 0, 0);
            KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
            state = impl.GetErrorState();
            indices[1] = impl.JobIndex(Gpu::EMIT_CHANNEL_BINNING);
        },
        kPushVertex, 16, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_TRUE(kept);
    EXPECT_EQ(state, EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(indices[1], indices[0] + 1);
}

// Uniform buffers the compiler maps into a stage's table, with the
// validation layer watching: the bytes the device's copies put into each
// table are the buffer's, at the offset bound for that draw or dispatch.
class UniformTableLoaderTest : public JobPointerLoaderTest {
protected:
    void SetUp() override
    {
        m_validation = true;
        JobPointerLoaderTest::SetUp();
        if (m_device != VK_NULL_HANDLE) {
            VkPhysicalDeviceProperties properties{};
            InstanceFn<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties")(m_gpu, &properties);
            m_alignment = static_cast<uint32_t>(properties.limits.minUniformBufferOffsetAlignment);
        }
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE && m_descriptorPool != VK_NULL_HANDLE) {
            KREL_LOADER_FN(vkDestroyDescriptorPool)(m_device, m_descriptorPool, nullptr);
        }
        JobPointerLoaderTest::TearDown();
    }

    VkDescriptorSet Allocate(VkDescriptorSetLayout layout)
    {
        if (m_descriptorPool == VK_NULL_HANDLE) {
            const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4},
                                                  {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 4},
                                                  {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4}};
            const VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 4,
                                                  static_cast<uint32_t>(std::size(sizes)), sizes};
            EXPECT_EQ(KREL_LOADER_FN(vkCreateDescriptorPool)(m_device, &info, nullptr, &m_descriptorPool),
                      VK_SUCCESS);
        }
        const VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr,
                                               m_descriptorPool, 1, &layout};
        VkDescriptorSet set = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateDescriptorSets)(m_device, &info, &set), VK_SUCCESS);
        return set;
    }

    void Write(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkBuffer buffer, VkDeviceSize range)
    {
        const VkDescriptorBufferInfo info{buffer, 0, range};
        const VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, binding, 0, 1, type,
                                        nullptr, &info, nullptr};
        KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 1, &write, 0, nullptr);
    }

    // Two vec4 blocks, one at each of `offsets` (in 32-bit words) of a
    // buffer of `words` words.
    std::vector<uint32_t> Blocks(size_t words, const std::vector<std::vector<uint32_t>>& blocks,
                                 const std::vector<size_t>& offsets)
    {
        std::vector<uint32_t> contents(words, 0xDEADBEEF);
        for (size_t i = 0; i < blocks.size(); ++i) {
            std::copy(blocks[i].begin(), blocks[i].end(), contents.begin() + static_cast<ptrdiff_t>(offsets[i]));
        }
        return contents;
    }

    uint32_t m_alignment = 256;
    VkDescriptorPool m_descriptorPool = VK_NULL_HANDLE;
};

// The vertex stage reads a plain and a dynamic uniform buffer: the compiler
// maps the plain one to registers 0-3 and the dynamic one to 4-7.
const char* const kUniformVertex =
    "#version 450\n"
    "layout(set = 0, binding = 0) uniform Plain { vec4 scale; } plain;\n"
    "layout(set = 0, binding = 1) uniform Moving { vec4 offset; } moving;\n"
    "void main() { gl_Position = plain.scale + moving.offset; }\n";
const char* const kSilentFragment = "#version 450\nvoid main() {}\n";

TEST_F(UniformTableLoaderTest, EachDrawsTableHoldsItsBuffersAtTheDynamicOffsetBoundForIt)
{
    ASSERT_GE(m_alignment, 16u);
    const std::vector<uint32_t> plain = {0x3F800000, 0x40000000, 0x40400000, 0x40800000};
    const std::vector<std::vector<uint32_t>> moving = {{11, 12, 13, 14}, {21, 22, 23, 24}};
    const uint32_t stride = m_alignment / 4;
    const VkBuffer plainBuffer = HostBuffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, plain);
    const VkBuffer movingBuffer =
        HostBuffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, Blocks(2 * stride, moving, {0, stride}));
    const VkDescriptorSetLayout setLayout =
        SetLayout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
                  {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr}});
    const VkDescriptorSet set = Allocate(setLayout);
    Write(set, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, plainBuffer, 16);
    Write(set, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, movingBuffer, 16);

    ASSERT_NO_FATAL_FAILURE(MakeEmptyPass({64, 32}, m_pass, m_framebuffer));
    PassPipelineInfo create({64, 32});
    create.Stages(GlslModule(kUniformVertex, GLSLANG_STAGE_VERTEX),
                  GlslModule(kSilentFragment, GLSLANG_STAGE_FRAGMENT));
    const VkPipelineLayout layout = Layout({setLayout}, 0, 0);
    create.info.layout = layout;
    const VkPipeline pipeline = MakePipeline(create, m_pass);
    ASSERT_NE(pipeline, VK_NULL_HANDLE);

    VkCommandBuffer cb = BeginCommands();
    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, m_pass, m_framebuffer,
                                      {{0, 0}, {64, 32}}, 0, nullptr};
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t offset = i * m_alignment;
        KREL_LOADER_FN(vkCmdBindDescriptorSets)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 1,
                                                &offset);
        KREL_LOADER_FN(vkCmdDraw)(cb, 3, 1, 0, 0);
    }
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(SubmitAndWait(cb), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);

    const std::vector<KmdModelJob> binning = QueueJobsOfType(GPU_JDH_JOB_TYPE_BINNING);
    ASSERT_EQ(binning.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::vector<uint32_t>> tables = RmuTables(binning[i]);
        ASSERT_FALSE(tables.empty());
        std::vector<uint32_t> expected = plain;
        expected.insert(expected.end(), moving[i].begin(), moving[i].end());
        ASSERT_GE(tables[0].size(), expected.size());
        EXPECT_EQ(std::vector<uint32_t>(tables[0].begin(), tables[0].begin() + 8), expected);
    }
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

// The probe compute shader reads its push constants (registers 0-3) and a
// dynamic uniform buffer of set 1 (registers 4-7).
TEST_F(UniformTableLoaderTest, ADispatchsTableHoldsItsPushConstantsAndItsDynamicBuffer)
{
    ASSERT_GE(m_alignment, 16u);
    const std::vector<uint32_t> pushed = {1, 2, 3, 4};
    const std::vector<uint32_t> params = {0x51, 0x52, 0x53, 0x54};
    const uint32_t stride = m_alignment / 4;
    const VkBuffer output = HostBuffer(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, std::vector<uint32_t>(256, 0));
    const VkBuffer uniforms =
        HostBuffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, Blocks(2 * stride, {params}, {stride}));
    VkCommandBuffer cb = RecordDispatch([&](VkCommandBuffer commands, VkPipelineLayout layout) {
        // RecordDispatch made the storage set's layout, then the uniform one.
        const VkDescriptorSet sets[2] = {Allocate(m_dispatchSets[0]), Allocate(m_dispatchSets[1])};
        Write(sets[0], 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, output, VK_WHOLE_SIZE);
        Write(sets[1], 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, uniforms, 16);
        const uint32_t offset = m_alignment;
        KREL_LOADER_FN(vkCmdBindDescriptorSets)(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 2, sets, 1,
                                                &offset);
        KREL_LOADER_FN(vkCmdPushConstants)(commands, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 16, pushed.data());
    });
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(SubmitAndWait(cb), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
    const std::vector<KmdModelJob> compute = QueueJobsOfType(GPU_JDH_JOB_TYPE_COMPUTE);
    ASSERT_EQ(compute.size(), 1u);
    const std::vector<std::vector<uint32_t>> tables = RmuTables(compute[0]);
    ASSERT_EQ(tables.size(), 1u);
    std::vector<uint32_t> expected = pushed;
    expected.insert(expected.end(), params.begin(), params.end());
    ASSERT_GE(tables[0].size(), expected.size());
    EXPECT_EQ(std::vector<uint32_t>(tables[0].begin(), tables[0].begin() + 8), expected);
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

// A vertex stage reading its push constants and two uniform buffers of set
// 0, the second dynamic; the other program reads the plain one only.
const char* const kTableInputsVertex =
    "#version 450\nlayout(location = 0) in vec4 position;\n"
    "layout(push_constant) uniform Push { vec4 offset; } push;\n"
    "layout(set = 0, binding = 0) uniform Plain { vec4 scale; } plain;\n"
    "layout(set = 0, binding = 1) uniform Moving { vec4 offset; } moving;\n"
    "void main() { gl_Position = position * plain.scale + moving.offset + push.offset; }\n";
const char* const kPlainOnlyVertex =
    "#version 450\nlayout(location = 0) in vec4 position;\n"
    "layout(set = 0, binding = 0) uniform Plain { vec4 scale; } plain;\n"
    "void main() { gl_Position = position * plain.scale; }\n";

// The record a job followed for `what` (its first), address 0 when none.
KmdModelPointer FollowedOf(const KmdModelJob& job, uint32_t what)
{
    for (uint32_t i = 0; i < job.followedCount; ++i) {
        if (job.followed[i].what == what) {
            return job.followed[i];
        }
    }
    return KmdModelPointer{what, 0, 0};
}

std::vector<uint8_t> BytesOf(const KmdModelPointer& pointer)
{
    return std::vector<uint8_t>(At(pointer.address), At(pointer.address) + pointer.bytes);
}

// Draws that follow one change of bound state each, or none: every draw's
// table holds what was bound for it, a change of what the tables copy gives
// the draw tables of its own, and a draw after no change points at the
// previous draw's resource-mapping block (the same bytes a copy would
// hold).  The viewport and the vertex buffers reach the draw through its
// dynamic state and vertex-buffer table.
TEST_F(UniformTableLoaderTest, DrawsGetFreshTablesExactlyWhenWhatTheyCopyChanged)
{
    ASSERT_GE(m_alignment, 16u);
    const uint32_t stride = m_alignment / 4;
    const std::vector<std::vector<uint32_t>> plain = {{0x3F800000, 0x40000000, 0x40400000, 0x40800000},
                                                      {0x40A00000, 0x40C00000, 0x40E00000, 0x41000000}};
    const std::vector<std::vector<uint32_t>> moving = {{11, 12, 13, 14}, {21, 22, 23, 24}};
    const std::vector<std::vector<uint32_t>> pushed = {{31, 32, 33, 34}, {41, 42, 43, 44}};
    const VkBuffer movingBuffer =
        HostBuffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, Blocks(2 * stride, moving, {0, stride}));
    const VkDescriptorSetLayout setLayout =
        SetLayout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
                  {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr}});
    VkDescriptorSet sets[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        sets[i] = Allocate(setLayout);
        Write(sets[i], 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, HostBuffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, plain[i]),
              16);
        Write(sets[i], 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, movingBuffer, 16);
    }
    const VkBuffer vertices[2] = {HostBuffer(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, std::vector<uint32_t>(12, 0)),
                                  HostBuffer(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, std::vector<uint32_t>(12, 0))};
    const VkBuffer indices[2] = {HostBuffer(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, {0x00010000, 0x00000002}),
                                 HostBuffer(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, {0x00020001, 0x00000000})};

    ASSERT_NO_FATAL_FAILURE(MakeEmptyPass({64, 32}, m_pass, m_framebuffer));
    const VkPipelineLayout layout = Layout({setLayout}, 16, VK_SHADER_STAGE_VERTEX_BIT);
    const VkDynamicState dynamics[] = {VK_DYNAMIC_STATE_VIEWPORT};
    const VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0,
                                                   1, dynamics};
    VkPipeline pipelines[2] = {};
    const char* const vertexSources[2] = {kTableInputsVertex, kPlainOnlyVertex};
    for (uint32_t i = 0; i < 2; ++i) {
        PassPipelineInfo create({64, 32});
        create.OneVec4Input();
        create.Stages(GlslModule(vertexSources[i], GLSLANG_STAGE_VERTEX),
                      GlslModule(kSilentFragment, GLSLANG_STAGE_FRAGMENT));
        create.info.pDynamicState = &dynamic;
        create.info.layout = layout;
        pipelines[i] = MakePipeline(create, m_pass);
        ASSERT_NE(pipelines[i], VK_NULL_HANDLE);
    }

    // What is bound, as the steps change it.
    struct Bound {
        uint32_t pipeline = 0;
        uint32_t set = 0;
        uint32_t offset = 0;
        uint32_t push = 0;
    } bound;
    enum class Expect { REUSED, FRESH, EITHER };
    struct Step {
        const char* change;
        std::function<void(VkCommandBuffer, Bound&)> apply;
        Expect tables;
        bool indexed = false;
    };
    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, m_pass, m_framebuffer,
                                      {{0, 0}, {64, 32}}, 0, nullptr};
    const auto bindIndices = [&](VkCommandBuffer cb, uint32_t which) {
        KREL_LOADER_FN(vkCmdBindIndexBuffer)(cb, indices[which], 0, VK_INDEX_TYPE_UINT16);
    };
    const auto bindSet = [&](VkCommandBuffer cb, Bound& b, uint32_t set, uint32_t block) {
        const uint32_t offset = block * m_alignment;
        KREL_LOADER_FN(vkCmdBindDescriptorSets)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &sets[set], 1,
                                                &offset);
        b.set = set;
        b.offset = block;
    };
    const auto push = [&](VkCommandBuffer cb, Bound& b, uint32_t values) {
        KREL_LOADER_FN(vkCmdPushConstants)(cb, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16, pushed[values].data());
        b.push = values;
    };
    const auto bindVertices = [&](VkCommandBuffer cb, uint32_t which) {
        const VkDeviceSize zero = 0;
        KREL_LOADER_FN(vkCmdBindVertexBuffers)(cb, 0, 1, &vertices[which], &zero);
    };
    const auto bindPipeline = [&](VkCommandBuffer cb, Bound& b, uint32_t which) {
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines[which]);
        b.pipeline = which;
    };
    const VkViewport viewports[2] = {{0, 0, 64, 32, 0, 1}, {0, 0, 32, 16, 0, 1}};
    const std::vector<Step> steps = {
        {"first draw",
         [&](VkCommandBuffer cb, Bound& b) {
             bindPipeline(cb, b, 0);
             KREL_LOADER_FN(vkCmdSetViewport)(cb, 0, 1, &viewports[0]);
             bindVertices(cb, 0);
             bindSet(cb, b, 0, 0);
             push(cb, b, 0);
         },
         Expect::FRESH},
        {"nothing", [](VkCommandBuffer, Bound&) {}, Expect::REUSED},
        {"dynamic offset", [&](VkCommandBuffer cb, Bound& b) { bindSet(cb, b, 0, 1); }, Expect::FRESH},
        {"nothing", [](VkCommandBuffer, Bound&) {}, Expect::REUSED},
        {"push constants", [&](VkCommandBuffer cb, Bound& b) { push(cb, b, 1); }, Expect::FRESH},
        {"descriptor set", [&](VkCommandBuffer cb, Bound& b) { bindSet(cb, b, 1, 1); }, Expect::FRESH},
        {"nothing", [](VkCommandBuffer, Bound&) {}, Expect::REUSED},
        {"viewport",
         [&](VkCommandBuffer cb, Bound&) { KREL_LOADER_FN(vkCmdSetViewport)(cb, 0, 1, &viewports[1]); },
         Expect::EITHER},
        {"vertex buffer", [&](VkCommandBuffer cb, Bound&) { bindVertices(cb, 1); }, Expect::EITHER},
        {"same pipeline", [&](VkCommandBuffer cb, Bound& b) { bindPipeline(cb, b, 0); }, Expect::EITHER},
        {"other pipeline", [&](VkCommandBuffer cb, Bound& b) { bindPipeline(cb, b, 1); }, Expect::FRESH},
        {"nothing", [](VkCommandBuffer, Bound&) {}, Expect::REUSED},
        {"first pipeline again", [&](VkCommandBuffer cb, Bound& b) { bindPipeline(cb, b, 0); }, Expect::FRESH},
        // A new instance of the pass keeps what is bound: what the tables
        // copy has not changed, so either form must hold the same values.
        {"render pass again",
         [&](VkCommandBuffer cb, Bound&) {
             KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
             KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
         },
         Expect::EITHER},
        {"nothing", [](VkCommandBuffer, Bound&) {}, Expect::REUSED},
        {"index buffer", [&](VkCommandBuffer cb, Bound&) { bindIndices(cb, 0); }, Expect::EITHER, true},
        {"nothing, indexed", [](VkCommandBuffer, Bound&) {}, Expect::REUSED, true},
        {"other index buffer", [&](VkCommandBuffer cb, Bound&) { bindIndices(cb, 1); }, Expect::EITHER, true},
        {"push constants, indexed", [&](VkCommandBuffer cb, Bound& b) { push(cb, b, 0); }, Expect::FRESH, true},
    };

    VkCommandBuffer cb = BeginCommands();
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    std::vector<Bound> drawn;
    for (const Step& step : steps) {
        step.apply(cb, bound);
        if (step.indexed) {
            KREL_LOADER_FN(vkCmdDrawIndexed)(cb, 3, 1, 0, 0, 0);
        } else {
            KREL_LOADER_FN(vkCmdDraw)(cb, 3, 1, 0, 0);
        }
        drawn.push_back(bound);
    }
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(SubmitAndWait(cb), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);

    const std::vector<KmdModelJob> binning = QueueJobsOfType(GPU_JDH_JOB_TYPE_BINNING);
    ASSERT_EQ(binning.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(std::to_string(i) + ": " + steps[i].change);
        const Bound& b = drawn[i];
        // The compiler lays the first program's table out as push
        // constants, plain buffer, dynamic buffer; the second's as its one
        // buffer.
        std::vector<uint32_t> expected;
        if (b.pipeline == 0) {
            expected = pushed[b.push];
            expected.insert(expected.end(), plain[b.set].begin(), plain[b.set].end());
            expected.insert(expected.end(), moving[b.offset].begin(), moving[b.offset].end());
        } else {
            expected = plain[b.set];
        }
        const std::vector<std::vector<uint32_t>> tables = RmuTables(binning[i]);
        ASSERT_FALSE(tables.empty());
        ASSERT_GE(tables[0].size(), expected.size());
        EXPECT_EQ(std::vector<uint32_t>(tables[0].begin(), tables[0].begin() + static_cast<ptrdiff_t>(expected.size())),
                  expected);
        if (i == 0) {
            continue;
        }
        const KmdModelPointer rmu = FollowedOf(binning[i], Kmd::CP_POINTER_RMU);
        const KmdModelPointer previousRmu = FollowedOf(binning[i - 1], Kmd::CP_POINTER_RMU);
        ASSERT_NE(rmu.address, 0u);
        if (steps[i].tables == Expect::REUSED) {
            EXPECT_EQ(rmu.address, previousRmu.address);
            EXPECT_EQ(FollowedOf(binning[i], Kmd::CP_POINTER_RMU_TABLE).address,
                      FollowedOf(binning[i - 1], Kmd::CP_POINTER_RMU_TABLE).address);
            EXPECT_EQ(BytesOf(FollowedOf(binning[i], Kmd::CP_POINTER_SHADER_BINDINGS)),
                      BytesOf(FollowedOf(binning[i - 1], Kmd::CP_POINTER_SHADER_BINDINGS)));
        } else if (steps[i].tables == Expect::FRESH) {
            EXPECT_NE(rmu.address, previousRmu.address);
            EXPECT_NE(FollowedOf(binning[i], Kmd::CP_POINTER_RMU_TABLE).address,
                      FollowedOf(binning[i - 1], Kmd::CP_POINTER_RMU_TABLE).address);
        }
    }
    // The viewport and vertex-buffer steps: their draws read the new state.
    const auto stepAt = [&](const char* change) {
        for (size_t i = 0; i < steps.size(); ++i) {
            if (std::strcmp(steps[i].change, change) == 0) {
                return i;
            }
        }
        return steps.size();
    };
    const size_t viewport = stepAt("viewport");
    const size_t vertexBuffer = stepAt("vertex buffer");
    ASSERT_LT(vertexBuffer, steps.size());
    EXPECT_NE(BytesOf(FollowedOf(binning[viewport], Kmd::CP_POINTER_DYD)),
              BytesOf(FollowedOf(binning[viewport - 1], Kmd::CP_POINTER_DYD)));
    EXPECT_NE(BytesOf(FollowedOf(binning[vertexBuffer], Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS)),
              BytesOf(FollowedOf(binning[vertexBuffer - 1], Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS)));
    // The index-buffer steps: each indexed draw's binning job names the
    // buffer bound for it, whether or not it kept its tables.
    const auto indexAddress = [&](size_t i) {
        uint64_t field = 0;
        (void)std::memcpy(&field, At(binning[i].address + DescLayout::Bjd::IndexBufferAddr::offset / 8),
                          sizeof(field));
        return field & ((uint64_t{1} << DescLayout::Bjd::IndexBufferAddr::width) - 1);
    };
    const size_t firstIndexed = stepAt("index buffer");
    const size_t otherIndexed = stepAt("other index buffer");
    ASSERT_LT(otherIndexed, steps.size());
    EXPECT_NE(indexAddress(firstIndexed), 0u);
    EXPECT_EQ(indexAddress(firstIndexed + 1), indexAddress(firstIndexed));
    EXPECT_NE(indexAddress(otherIndexed), indexAddress(firstIndexed));
    EXPECT_EQ(indexAddress(otherIndexed + 1), indexAddress(otherIndexed));
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

// A program whose two stages both read the bound set, the fragment stage
// its push constants too (the pass has no attachment to write).
const char* const kPlacedVertex =
    "#version 450\nlayout(location = 0) in vec4 position;\n"
    "layout(set = 0, binding = 0) uniform Place { vec4 offset; } place;\n"
    "void main() { gl_Position = position + place.offset; }\n";
const char* const kTintedFragment =
    "#version 450\nlayout(push_constant) uniform Tint { vec4 tint; } pc;\n"
    "layout(set = 0, binding = 1) uniform Colour { vec4 colour; } u;\n"
    "void main() { if (dot(u.colour, pc.tint) < 0.0) { discard; } }\n";

// What the device reads for a draw whose records are the same in any
// recording: every followed record by kind, in order, with its bytes,
// except the records that hold command-memory addresses (the draw-call
// descriptor, the resource-mapping block, the bindless block and the
// thread storage), whose targets are compared in their place.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> RecordsRead(const KmdModelJob& job)
{
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> records;
    for (uint32_t i = 0; i < job.followedCount; ++i) {
        const KmdModelPointer& p = job.followed[i];
        const bool addresses = p.what == Kmd::CP_POINTER_DCD || p.what == Kmd::CP_POINTER_RMU ||
                               p.what == Kmd::CP_POINTER_BINDLESS || p.what == Kmd::CP_POINTER_TSD ||
                               p.what == Kmd::CP_POINTER_THREAD_STORAGE ||
                               p.what == Kmd::CP_POINTER_WORKGROUP_STORAGE;
        records.emplace_back(p.what, addresses ? std::vector<uint8_t>{} : BytesOf(p));
    }
    return records;
}

// A draw after one change of bound state reads exactly what the same draw
// reads when it is the first of a fresh recording, where every table and
// binding is built anew: whatever the draw after the change leaves out of
// its builds was already right.
TEST_F(UniformTableLoaderTest, ADrawAfterAChangeReadsWhatAFullBuildGivesIt)
{
    ASSERT_GE(m_alignment, 16u);
    const uint32_t stride = m_alignment / 4;
    const std::vector<std::vector<uint32_t>> places = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    const std::vector<std::vector<uint32_t>> colours = {{11, 12, 13, 14}, {21, 22, 23, 24}};
    const std::vector<std::vector<uint32_t>> tints = {{31, 32, 33, 34}, {41, 42, 43, 44}};
    const VkBuffer colourBuffer =
        HostBuffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, Blocks(2 * stride, colours, {0, stride}));
    const VkDescriptorSetLayout setLayout =
        SetLayout({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
                   {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}});
    VkDescriptorSet sets[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        sets[i] = Allocate(setLayout);
        Write(sets[i], 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, HostBuffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, places[i]),
              16);
        Write(sets[i], 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, colourBuffer, 16);
    }
    const VkBuffer vertices = HostBuffer(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, std::vector<uint32_t>(12, 0));
    ASSERT_NO_FATAL_FAILURE(MakeEmptyPass({64, 32}, m_pass, m_framebuffer));
    const VkPipelineLayout layout = Layout({setLayout}, 16, VK_SHADER_STAGE_FRAGMENT_BIT);
    const VkDynamicState dynamics[] = {VK_DYNAMIC_STATE_VIEWPORT};
    const VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0,
                                                   1, dynamics};
    PassPipelineInfo create({64, 32});
    create.OneVec4Input();
    create.Stages(GlslModule(kPlacedVertex, GLSLANG_STAGE_VERTEX), GlslModule(kTintedFragment, GLSLANG_STAGE_FRAGMENT));
    create.info.pDynamicState = &dynamic;
    create.info.layout = layout;
    const VkPipeline pipeline = MakePipeline(create, m_pass);
    ASSERT_NE(pipeline, VK_NULL_HANDLE);
    const VkViewport viewports[2] = {{0, 0, 64, 32, 0, 1}, {0, 0, 32, 16, 0, 1}};
    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, m_pass, m_framebuffer,
                                      {{0, 0}, {64, 32}}, 0, nullptr};

    // What is bound: the set, the block of its dynamic buffer, the tint and
    // the viewport.
    struct Bound {
        uint32_t set = 0;
        uint32_t block = 0;
        uint32_t tint = 0;
        uint32_t viewport = 0;
    };
    struct Change {
        const char* name;
        Bound after;
        // The pipeline is bound again before the change: every build runs.
        bool rebind = false;
    };
    const Change changes[] = {
        {"nothing", {0, 0, 0, 0}},
        {"push constants", {0, 0, 1, 0}},
        {"descriptor set", {1, 0, 0, 0}},
        {"dynamic offset", {0, 1, 0, 0}},
        {"set and push constants", {1, 1, 1, 0}},
        {"viewport", {0, 0, 0, 1}},
        {"same pipeline bound again", {0, 0, 0, 0}, true},
        {"same pipeline, then push constants", {0, 0, 1, 0}, true},
    };
    // Binds what `b` names, each part only where it differs from `was`
    // (everything for a fresh recording).
    const auto apply = [&](VkCommandBuffer cb, const Bound& b, const Bound* was) {
        if (was == nullptr || b.set != was->set || b.block != was->block) {
            const uint32_t offset = b.block * m_alignment;
            KREL_LOADER_FN(vkCmdBindDescriptorSets)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &sets[b.set],
                                                    1, &offset);
        }
        if (was == nullptr || b.tint != was->tint) {
            KREL_LOADER_FN(vkCmdPushConstants)(cb, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, tints[b.tint].data());
        }
        if (was == nullptr || b.viewport != was->viewport) {
            KREL_LOADER_FN(vkCmdSetViewport)(cb, 0, 1, &viewports[b.viewport]);
        }
    };
    const auto open = [&](VkCommandBuffer cb) {
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        const VkDeviceSize zero = 0;
        KREL_LOADER_FN(vkCmdBindVertexBuffers)(cb, 0, 1, &vertices, &zero);
    };
    const auto close = [&](VkCommandBuffer cb) {
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    };

    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const Bound first;
        VkCommandBuffer changed = BeginCommands();
        open(changed);
        apply(changed, first, nullptr);
        KREL_LOADER_FN(vkCmdDraw)(changed, 3, 1, 0, 0);
        if (change.rebind) {
            KREL_LOADER_FN(vkCmdBindPipeline)(changed, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        }
        apply(changed, change.after, &first);
        KREL_LOADER_FN(vkCmdDraw)(changed, 3, 1, 0, 0);
        close(changed);
        VkCommandBuffer fresh = BeginCommands();
        open(fresh);
        apply(fresh, change.after, nullptr);
        KREL_LOADER_FN(vkCmdDraw)(fresh, 3, 1, 0, 0);
        close(fresh);

        // Both buffers are kept until their jobs' records have been read.
        const std::vector<KmdModelJob> two = JobsOfType(RunJobs(changed, kBound, true), GPU_JDH_JOB_TYPE_BINNING);
        const std::vector<KmdModelJob> one = JobsOfType(RunJobs(fresh, kBound, true), GPU_JDH_JOB_TYPE_BINNING);
        ASSERT_EQ(two.size(), 2u);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(RecordsRead(two[1]), RecordsRead(one[0]));
        // The tables hold what was bound for the draw: the vertex stage's
        // first (named by both its slots), the fragment stage's last.
        const std::vector<std::vector<uint32_t>> tables = RmuTables(two[1]);
        ASSERT_GE(tables.size(), 2u);
        ASSERT_GE(tables.front().size(), 4u);
        EXPECT_EQ(std::vector<uint32_t>(tables.front().begin(), tables.front().begin() + 4), places[change.after.set]);
        std::vector<uint32_t> fragment = tints[change.after.tint];
        fragment.insert(fragment.end(), colours[change.after.block].begin(), colours[change.after.block].end());
        ASSERT_GE(tables.back().size(), fragment.size());
        EXPECT_EQ(std::vector<uint32_t>(tables.back().begin(), tables.back().begin() + 8), fragment);
        KREL_LOADER_FN(vkFreeCommandBuffers)(m_device, m_pool, 1, &changed);
        KREL_LOADER_FN(vkFreeCommandBuffers)(m_device, m_pool, 1, &fresh);
    }
    EXPECT_EQ(m_validationMessages, std::vector<std::string>{});
}

class DamagedJobLoaderTest : public JobPointerLoaderTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedJobLoaderTest, LosesTheDevice)
{
    const Damage& damage = GetParam();
    VkCommandBuffer cb = damage.jobType == GPU_JDH_JOB_TYPE_COMPUTE ? RecordDispatch() : RecordDraw();
    ASSERT_FALSE(HasFailure());
    struct Hook {
        const Damage* damage;
        bool done;
    } hook{&damage, false};
    ASSERT_EQ(KmdModelSetJobHook(
                  QueueId(),
                  [](void* user, uint32_t type, uint64_t address) {
                      Hook* h = static_cast<Hook*>(user);
                      if (!h->done && type == h->damage->jobType) {
                          h->damage->apply(address);
                          h->done = true;
                      }
                  },
                  &hook),
              1);
    EXPECT_EQ(SubmitAndWait(cb), VK_ERROR_DEVICE_LOST);
    EXPECT_TRUE(hook.done);
    uint32_t pointer = UINT32_MAX;
    EXPECT_EQ(KmdModelQueueLastCpFault(QueueId(), &pointer), damage.fault);
    EXPECT_EQ(pointer, damage.pointer);
    // The damaged job never completed.
    EXPECT_TRUE(QueueJobsOfType(damage.jobType).empty());
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedJobLoaderTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
                             }
                             return name;
                         });
