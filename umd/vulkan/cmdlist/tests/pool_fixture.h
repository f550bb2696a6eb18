// Command-list pools over real command memory on the emulated device, and
// readers of the words a list holds.
#ifndef UMD_VULKAN_CMDLIST_TESTS_POOL_FIXTURE_H
#define UMD_VULKAN_CMDLIST_TESTS_POOL_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/desc/tests/job_decoder.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/mmngr/tests/mmngr_test_device.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/cmdlist/job_emit.h"
#include "umd/vulkan/device/sync_param.h"

// A recognisable null-job address: the target of every closing Emit.
constexpr uint64_t NULL_JOB = 0x0000004000ABC040UL;

// Takes every same-address command-memory block the allocator still has,
// so that with the kernel refusing memory (KmdModelFailCommand of
// CMD_MEM_ALLOC) the next one fails.
inline void UseUpSameVaMemory(Core::CommandMemAllocator& memory)
{
    for (uint64_t size = 1ULL << 20; size >= 16; size /= 2) {
        for (int i = 0; i < 4096 && memory.AllocSameVa(size, 16, Core::DEV_MEM_TYPE_CMD_SAME_VA) != 0; ++i) {
        }
    }
}

inline Core::CommandListImpl* NthList(Core::CommandListPool& pool, uint64_t i)
{
    auto it = pool.Begin();
    for (uint64_t k = 0; k < i && it != pool.End(); ++k) {
        ++it;
    }
    if (it == pool.End() || (*it).GetType() != Core::CommandListBase::TYPE_NORMAL) {
        return nullptr;
    }
    return (*it).GetImpl<Core::CommandListImpl>();
}

inline std::vector<uint32_t> AllWords(const Core::CommandList* list)
{
    return list == nullptr ? std::vector<uint32_t>{}
                           : std::vector<uint32_t>(list->GetWords(), list->GetWords() + list->GetCount());
}

class PoolFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        KmdModelResetLog();
        ASSERT_EQ(cmd.Init(), 0u);
        pool.SetCommandMemAllocator(&cmd);
    }
    void TearDown() override { KmdModelResetLog(); }

    // Words of list i as its writers put them: from `skip` (words a test
    // filled to leave a chosen room) up to the closing Emit and padding of
    // a closed list.
    std::vector<uint32_t> List(uint64_t i, uint32_t skip = 0)
    {
        Core::CommandListImpl* list = NthList(pool, i);
        if (list == nullptr) {
            return {};
        }
        std::vector<uint32_t> words = AllWords(list);
        if (list != pool.GetCurrentNormal() && list->GetLastEmitEnd() != Core::CommandListImpl::NO_EMIT) {
            uint32_t end = list->GetLastEmitEnd();
            const auto closing = Core::CQ::EmitWords(0, NULL_JOB, false);
            if (end >= 3 && words[end - 2] == closing[1]) {
                end -= 3;
            }
            words.resize(end);
        }
        return std::vector<uint32_t>(words.begin() + (skip < words.size() ? skip : words.size()), words.end());
    }

    // Opens a list and fills it with NOPs so that exactly `room` words are
    // left; returns the number of filler words.
    uint32_t OpenListWithRoom(uint32_t room)
    {
        EXPECT_EQ(pool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_NONE), 0u);
        Core::CommandListImpl* list = pool.GetCurrentNormal();
        EXPECT_NE(list, nullptr);
        const uint32_t fill = list->GetCapacity() - room;
        std::vector<uint32_t> nops(fill, 0U);
        if (fill != 0) {
            pool.Put(nops.data(), fill);
        }
        return fill;
    }

    // Every Emit of the pool's normal lists but their closing ones.
    std::vector<JobDecoder::EmitRecord> Emits()
    {
        std::vector<JobDecoder::EmitRecord> out;
        for (auto it = pool.Begin(); it != pool.End(); ++it) {
            if ((*it).GetType() != Core::CommandListBase::TYPE_NORMAL) {
                continue;
            }
            for (const JobDecoder::EmitRecord& e : JobDecoder::Emits(AllWords((*it).GetImpl<Core::CommandList>()))) {
                if (e.job != NULL_JOB) {
                    out.push_back(e);
                }
            }
        }
        return out;
    }
    // The parameter of each synchronisation list, in order.
    std::vector<Core::SyncParam> Syncs()
    {
        std::vector<Core::SyncParam> out;
        for (auto it = pool.Begin(); it != pool.End(); ++it) {
            if ((*it).GetType() == Core::CommandListBase::TYPE_SYNC) {
                out.push_back(*(*it).GetImpl<Core::SyncCommandList>()->GetSyncParam());
            }
        }
        return out;
    }
    // A transfer job's placement with every field set apart from its
    // default.
    static Core::JobEmitInfo TransferEmit(bool chainEnd)
    {
        Core::JobEmitInfo emit;
        emit.channel = Gpu::EMIT_CHANNEL_TRANSFER;
        emit.jobIndex = 21;
        emit.dependencyIndex = 20;
        emit.chainEnd = chainEnd;
        emit.jobBarrier = true;
        emit.suppressPrefetch = true;
        return emit;
    }

    TestDevice dev;
    Mmngr::DevMemBackend backend{&dev.memory};
    Mmngr::DevMemRegionContext context{&backend, 0};
    Core::CommandMemAllocator cmd{reinterpret_cast<uint64_t>(&context), Core::ApiMode::VULKAN};
    Core::HostMemAllocator host;
    Core::CommandListPool pool{host, NULL_JOB, nullptr};
};

#endif
