// Readers of what a command buffer's pools hold (instructions, SetDesc
// fields, emitted jobs, sync lists), and the hand-off of a pool's lists to a
// queue's ring: shared by every test that checks recorded words, whichever
// way it made its command buffer.
#ifndef UMD_VULKAN_CMDBUF_TESTS_RECORDED_INSTRUCTIONS_H
#define UMD_VULKAN_CMDBUF_TESTS_RECORDED_INSTRUCTIONS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/base/tri_queue.h"
#include "umd/desc/cq_entry.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/tests/job_decoder.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdlist/command_list.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"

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
// The descriptor writes recorded in the pool since its first `before`
// instructions.
inline std::vector<DescWrite> WritesSince(Core::CommandBufferInternal& impl, size_t before)
{
    const std::vector<Instruction> all = Instructions(*impl.GetCommandListPool());
    return DescWrites(std::vector<Instruction>(all.begin() + static_cast<long>(before), all.end()));
}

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

#endif
