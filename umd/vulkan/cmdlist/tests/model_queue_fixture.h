// Command lists recorded into real command memory and submitted through a
// hardware queue's ring of the emulated device, like any submission; the
// tests read back the queue's descriptor memory and GPU memory.
#ifndef UMD_VULKAN_CMDLIST_TESTS_MODEL_QUEUE_FIXTURE_H
#define UMD_VULKAN_CMDLIST_TESTS_MODEL_QUEUE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/base/base_context.h"
#include "umd/base/tri_queue.h"
#include "umd/desc/payload_encoder.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/mmngr/tests/mmngr_test_device.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"

// Records command lists through an encoder into a pool and runs them on a queue of the emulated
// device, so that tests can check the memory the run leaves behind. SetUp opens the device, takes
// a queue and a zeroed GPU buffer, then builds the pool and the encoder on top. Tests write
// through enc, close the lists themselves and call Submit, which neither ends a list nor clears
// the pool, so a second call queues the same lists again.
class ModelQueueFixture : public ::testing::Test {
protected:
    using ListEncoder = Core::PayloadEncoder<1, Core::CommandListPool>;

    // Counted in 4096-byte pages, so the buffer at gpu holds 65536 bytes; offsets given to Cpu()
    // must stay below that, as nothing checks them.
    static constexpr uint64_t PAGES = 16;
    // A zeroed 32-byte header: the lists' closing emits run it.
    static constexpr uint64_t NULL_JOB_OFFSET = 0x7C0;

    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelResetLog();
        Base::DriverConfig config{0x300000000ULL, {0x8000000, 6, 0x2000000, 64, 0x80000, 128}, 7};
        ASSERT_EQ(context.Init("/dev/krel0", config), 0u);
        triple = context.AllocTriQueue(2, 0);
        ASSERT_NE(triple, nullptr);
        uint64_t page = 0;
        triple->GetSWCtx(queueId, page);
        Base::BaseMemoryAttribute attr = {2, 0x33, PAGES, PAGES, 0};
        Base::BaseMemoryAddress addr = {};
        ASSERT_EQ(context.AllocMemory(attr, addr), 0u);
        // Cpu() turns a GPU address straight into a pointer, which holds only while both addresses
        // are equal.
        ASSERT_EQ(addr.cpuAddress, addr.gpuAddress);
        gpu = addr.gpuAddress;
        std::memset(Cpu(0), 0, PAGES * 4096);
        ASSERT_EQ(cmd.Init(), 0u);
        pool = std::make_unique<Core::CommandListPool>(host, gpu + NULL_JOB_OFFSET, nullptr);
        pool->SetCommandMemAllocator(&cmd);
        enc = std::make_unique<ListEncoder>(pool.get());
    }
    void TearDown() override
    {
        // Users go before what they use: the encoder points at the pool, and the pool at cmd.
        enc.reset();
        pool.reset();
        cmd.Destroy();
        context.FreeMemory(gpu);
        context.FreeTriQueue(triple);
        context.Destroy();
        KmdModelResetLog();
    }
    uint8_t* Cpu(uint64_t offset) { return reinterpret_cast<uint8_t*>(gpu + offset); }

    // Submits every list of the pool, one job-chain entry each, and waits
    // until the queue's executor has run the ring.
    void Submit()
    {
        // A failed assertion returns from Submit alone; the calling test carries on.
        ASSERT_FALSE(pool->HasError());
        for (auto it = pool->Begin(); it != pool->End(); ++it) {
            ASSERT_EQ((*it).GetType(), Core::CommandListBase::TYPE_NORMAL);
            Core::CommandListImpl* list = (*it).GetImpl<Core::CommandListImpl>();
            Gpu::CqCmdQEntry* entry = nullptr;
            ASSERT_EQ(triple->GetEntry(&entry, 1), 0u);
            std::memset(entry, 0, sizeof(*entry));
            // The address is split over two words: 0x4000ABC040 gives 0x00ABC040 here and 0x40 in
            // the next word, which keeps address bits 32 to 47.
            entry->words[0] = static_cast<uint32_t>(list->GetAddr()) & ~3U;   // job-chain entry
            entry->words[1] = static_cast<uint32_t>(list->GetAddr() >> 32) & 0xFFFFU;
            entry->words[2] = list->GetCount();
        }
        ASSERT_TRUE(triple->Lock());
        ASSERT_EQ(triple->Dispatch(), 0u);
        triple->Unlock();
        KmdModelPump();
    }

    Base::BaseContext context;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    uint64_t gpu = 0;
    // Declaration order matters from here to cmd, since each member is built from the address of
    // the one before.
    TestDevice dev;
    Mmngr::DevMemBackend backend{&dev.memory};
    Mmngr::DevMemRegionContext region{&backend, 0};
    Core::CommandMemAllocator cmd{reinterpret_cast<uint64_t>(&region), Core::ApiMode::VULKAN};
    Core::HostMemAllocator host;
    std::unique_ptr<Core::CommandListPool> pool;
    std::unique_ptr<ListEncoder> enc;
};

#endif
