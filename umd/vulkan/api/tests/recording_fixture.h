// A recording command buffer on the emulated device, stand-in pipelines
// and programs to bind, and a reader of the instructions a command buffer's
// main pool holds.
#ifndef UMD_VULKAN_API_TESTS_RECORDING_FIXTURE_H
#define UMD_VULKAN_API_TESTS_RECORDING_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "empty_pass.h"
#include "platform/kmd/kmd_model.h"
#include "test_device.h"
#include "umd/base/tri_queue.h"
#include "umd/desc/cq_entry.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/tests/job_decoder.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/shader/stage/program_variants.h"

// The instructions the tests look for, by short names.
constexpr uint32_t OP_SETDESC = Core::CQ::Cmd::SetDesc::opCode;
constexpr uint32_t OP_LDST = Core::CQ::Cmd::LdSt::opCode;
constexpr uint32_t OP_BARRIER = Core::CQ::Cmd::Barrier::opCode;
constexpr uint32_t OP_EMIT = Core::CQ::Cmd::Emit::opCode;

using Instruction = JobDecoder::Instruction;

// One SetDesc field: {bit, width, value}.
struct DescWrite {
    uint32_t bit;
    uint32_t width;
    uint64_t value;
};

inline std::vector<Instruction> Instructions(Core::CommandListPool& pool)
{
    std::vector<Instruction> out;
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        if ((*it).GetType() != Core::CommandListBase::TYPE_NORMAL) {
            continue;
        }
        const Core::CommandListImpl* list = (*it).GetImpl<Core::CommandListImpl>();
        const std::vector<Instruction> words = JobDecoder::Instructions(list->GetWords(), list->GetCount());
        out.insert(out.end(), words.begin(), words.end());
    }
    return out;
}

// Every SetDesc field in recording order.
inline std::vector<DescWrite> DescWrites(const std::vector<Instruction>& list)
{
    std::vector<DescWrite> out;
    for (const Instruction& inst : list) {
        if (inst.opCode != Core::CQ::Cmd::SetDesc::opCode) {
            continue;
        }
        for (size_t k = 1; k + 3 <= inst.words.size(); k += 3) {
            const uint32_t bit = inst.words[k] & 0xFFFFU;
            const uint32_t width = (inst.words[k] >> 16) + 1;
            const uint64_t value = inst.words[k + 1] | static_cast<uint64_t>(inst.words[k + 2]) << 32;
            out.push_back({bit, width, value});
        }
    }
    return out;
}

// The last value written at a bit, if any.
inline std::optional<DescWrite> LastWrite(const std::vector<DescWrite>& writes, uint32_t bit)
{
    std::optional<DescWrite> found;
    for (const DescWrite& w : writes) {
        if (w.bit == bit) {
            found = w;
        }
    }
    return found;
}

// The last value written at a bit; a failure of the test when none was.
inline uint64_t Value(const std::vector<DescWrite>& writes, uint32_t bit)
{
    const std::optional<DescWrite> w = LastWrite(writes, bit);
    EXPECT_TRUE(w.has_value()) << "no write at bit " << bit;
    return w ? w->value : ~0ULL;
}

inline size_t CountOp(const std::vector<Instruction>& list, uint32_t op)
{
    size_t n = 0;
    for (const Instruction& inst : list) {
        n += inst.opCode == op ? 1 : 0;
    }
    return n;
}

// An emitted job, for reading an order: "dma", "clear", "fcp<type>",
// "cfd<flags>", else "type<n>".
inline std::string JobKind(uint64_t job)
{
    const JobDecoder::Header h = JobDecoder::ReadHeader(job);
    if (h.jobType == GPU_JDH_JOB_TYPE_CACHE_FLUSH) {
        char text[16];
        std::snprintf(text, sizeof(text), "cfd%X", JobDecoder::CacheFlushFlags(job));
        return text;
    }
    const JobDecoder::FcpCommand c = JobDecoder::ReadFcp(job);
    if (h.jobType == GPU_JDH_JOB_TYPE_NULL && c.enable != 0) {
        return c.type == GPU_FCP_CMD_DMA            ? "dma"
               : c.type == GPU_FCP_CMD_BUFFER_CLEAR ? "clear"
                                                    : "fcp" + std::to_string(c.fcpType);
    }
    return "type" + std::to_string(h.jobType);
}

// The synchronisation of every sync list of a pool, in order.
inline std::vector<Core::SyncParam> SyncLists(Core::CommandListPool& pool)
{
    std::vector<Core::SyncParam> params;
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        if ((*it).GetType() == Core::CommandListBase::TYPE_SYNC) {
            params.push_back(*(*it).GetImpl<Core::SyncCommandListImpl>()->GetSyncParam());
        }
    }
    return params;
}

// Hands every list of a pool to a queue's ring as job-chain entries, as
// submission does, and waits until the queue has run them.  The pool holds
// normal lists only.
inline void SubmitToRing(Core::CommandListPool& pool, Base::TriQueue& triple)
{
    ASSERT_FALSE(pool.HasError());
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        ASSERT_EQ((*it).GetType(), Core::CommandListBase::TYPE_NORMAL);
        Core::CommandListImpl* list = (*it).GetImpl<Core::CommandListImpl>();
        Gpu::CqCmdQEntry* entry = nullptr;
        ASSERT_EQ(triple.GetEntry(&entry, 1), 0u);
        memset(entry, 0, sizeof(*entry));
        entry->words[0] = static_cast<uint32_t>(list->GetAddr()) & ~3U;   // a job-chain entry
        entry->words[1] = static_cast<uint32_t>(list->GetAddr() >> 32) & 0xFFFFU;
        entry->words[2] = list->GetCount();
    }
    ASSERT_TRUE(triple.Lock());
    ASSERT_EQ(triple.Dispatch(), 0u);
    triple.Unlock();
    KmdModelPump();
}

// Takes every block the command memory still has of the given recording
// memory types (both by default); with the kernel refusing new memory (the
// caller's part), the next allocation of such a type fails.
inline void UseUpCommandMemory(Core::CommandMemAllocator& memory,
                               std::initializer_list<Core::DevMemTypes> types = {Core::DEV_MEM_TYPE_CMD_SMALL,
                                                                                 Core::DEV_MEM_TYPE_CMD_SAME_VA})
{
    Core::DevMemAllocInfo info = {};
    for (Core::DevMemTypes type : types) {
        for (uint64_t size = 1ULL << 20; size >= 16; size /= 2) {
            for (int i = 0; i < 4096; ++i) {
                const uint64_t block = type == Core::DEV_MEM_TYPE_CMD_SAME_VA
                                           ? memory.AllocSameVa(size, 16, type, &info)
                                           : memory.AllocGpuMem(size, 16, type, &info);
                if (block == 0) {
                    break;
                }
            }
        }
    }
}

class RecordingTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CreateEmulatedDevice(nullptr, m_instance, m_gpu, m_device));
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(vkCreateCommandPool(m_device, &poolInfo, nullptr, &m_pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        ASSERT_EQ(vkAllocateCommandBuffers(m_device, &alloc, &m_cb), VK_SUCCESS);
        ASSERT_EQ(Begin(), VK_SUCCESS);
    }
    void TearDown() override
    {
        for (const EmptyPass& pass : m_keptPasses) {
            vkDestroyFramebuffer(m_device, pass.framebuffer, nullptr);
            vkDestroyRenderPass(m_device, pass.pass, nullptr);
        }
        vkDestroyCommandPool(m_device, m_pool, nullptr);
        vkDestroyDevice(m_device, nullptr);
        vkDestroyInstance(m_instance, nullptr);
    }

    // The empty pass of empty_pass.h, on this device.
    void CreateEmptyPass(VkExtent2D extent, uint32_t layers, EmptyPass& out, uint32_t subpasses = 1,
                         const void* next = nullptr)
    {
        ::CreateEmptyPass(m_device, vkCreateRenderPass, vkCreateFramebuffer, extent, layers, out, subpasses, next);
    }

    // An empty pass of 64 x 64 kept until TearDown, begun over the whole
    // framebuffer.
    VkRenderPassBeginInfo KeptEmptyPass(uint32_t subpasses = 1, const void* next = nullptr)
    {
        EmptyPass pass;
        CreateEmptyPass({64, 64}, 1, pass, subpasses, next);   // a failure is the test's; the caller goes on
        m_keptPasses.push_back(pass);
        return pass.Begin();
    }

    VkResult Begin()
    {
        VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        return vkBeginCommandBuffer(m_cb, &info);
    }

    Core::CommandBufferInternal& Impl() { return Core::ApiObjectCast<Core::CommandBuffer*>(m_cb)->GetImpl(); }
    Core::CommandBuffer& Front() { return *Core::ApiObjectCast<Core::CommandBuffer*>(m_cb); }
    std::vector<Instruction> Recorded() { return Instructions(*Impl().GetCommandListPool()); }

    // The device's first queue, its triple and the kernel queue that runs
    // it, with the model's job log emptied.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void OpenFirstQueue(VkQueue& handle, Base::TriQueue*& triple, uint32_t& queueId)
    {
        vkGetDeviceQueue(m_device, 0, 0, &handle);
        ASSERT_NE(handle, VK_NULL_HANDLE);
        triple = Core::ApiObjectCast<Core::Queue*>(handle)->GetTriQueue();
        ASSERT_NE(triple, nullptr);
        uint64_t page = 0;
        triple->GetSWCtx(queueId, page);
        KmdModelResetLog();
    }

    // A compute program of local size 8 x 8 x 1 and its pipeline.
    Core::Program& ComputeProgram()
    {
        if (!m_computeProgram) {
            m_computeProgram = std::make_unique<Core::Program>(m_host);
            m_computeProgram->kind = Core::PIPELINE_KIND_COMPUTE;
            m_computeProgram->compute.localSize[0] = 8;
            m_computeProgram->compute.localSize[1] = 8;
            m_computeProgram->compute.localSize[2] = 1;
        }
        return *m_computeProgram;
    }
    Core::Pipeline& ComputePipeline()
    {
        if (!m_computePipeline) {
            m_computePipeline = std::make_unique<Core::Pipeline>(m_host);
            m_computePipeline->SetProgram(&ComputeProgram());
        }
        return *m_computePipeline;
    }
    // A stand-in graphics program of a vertex and a fragment stage.
    std::unique_ptr<Core::Program> StandInGraphicsProgram()
    {
        auto program = std::make_unique<Core::Program>(m_host);
        program->kind = Core::PIPELINE_KIND_GRAPHICS;
        program->info.stageMask = 0x11;
        return program;
    }
    // Gives a hand-made program a zeroed state image the device can read,
    // and has the pipeline point its draws at it, as a created pipeline
    // does.  Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void GiveStateImage(Core::Program& program, Core::Pipeline& pipeline)
    {
        Core::DevMemAllocInfo info = {};
        const uint64_t pso = Impl().GetCommandMemAllocator()->AllocSameVa(Core::PROGRAM_PSO_BYTES, 64,
                                                                          Core::DEV_MEM_TYPE_CMD_SAME_VA, &info);
        ASSERT_NE(pso, 0u);
        memset(reinterpret_cast<void*>(pso), 0, Core::PROGRAM_PSO_BYTES);
        for (Core::VariantInfo& variant : program.variants) {
            variant.psoAddress = pso;
        }
        ASSERT_EQ(Core::WriteVariantPsoPtr(pipeline.Payloads(), pso), EC_SUCCESS);
    }
    // Writes now the words a begin defers to the first recorded command, so
    // that what a test reads after its command is that command's alone.
    void OpenFirstList() { Impl().GetCommandListPool()->OpenIfDeferred(); }
    // The instructions one call appends (behind the begin's words).
    std::vector<Instruction> RecordedBy(const std::function<void()>& call)
    {
        OpenFirstList();
        const size_t before = Recorded().size();
        call();
        const std::vector<Instruction> all = Recorded();
        return std::vector<Instruction>(all.begin() + static_cast<long>(before), all.end());
    }
    Core::Pipeline& GraphicsPipeline()
    {
        if (!m_graphicsPipeline) {
            m_graphicsProgram = StandInGraphicsProgram();
            m_graphicsPipeline = std::make_unique<Core::Pipeline>(m_host);
            m_graphicsPipeline->SetProgram(m_graphicsProgram.get());
        }
        return *m_graphicsPipeline;
    }
    VkPipeline Handle(Core::Pipeline& pipeline) { return reinterpret_cast<VkPipeline>(&pipeline); }

    Core::HostMemAllocator m_host;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkCommandBuffer m_cb = VK_NULL_HANDLE;
    std::unique_ptr<Core::Program> m_computeProgram;
    std::unique_ptr<Core::Pipeline> m_computePipeline;
    std::unique_ptr<Core::Program> m_graphicsProgram;
    std::unique_ptr<Core::Pipeline> m_graphicsPipeline;
    std::vector<EmptyPass> m_keptPasses;
};

#endif
