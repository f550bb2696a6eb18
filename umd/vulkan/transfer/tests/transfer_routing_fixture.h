// The buffer transfer tests' fixture over any recording fixture (below
// the entry points or through them): buffers in GPU memory the test reads
// at the same address, the buffer run on the device queue, and the
// transfer jobs and syncs it recorded.
#ifndef UMD_VULKAN_TRANSFER_TESTS_TRANSFER_ROUTING_FIXTURE_H
#define UMD_VULKAN_TRANSFER_TESTS_TRANSFER_ROUTING_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_model.h"
#include "umd/base/tri_queue.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/tests/recorded_instructions.h"
#include "umd/vulkan/resource/buffer.h"

namespace TransferRoutingTests {

constexpr uint8_t UNTOUCHED = 0xEE;

// Base is a recording fixture (StandInRecording's readers, Impl(),
// Front() and OpenFirstQueue).
template <typename Base>
class TransferRoutingRecording : public Base {
protected:
    void SetUp() override
    {
        Base::SetUp();
        if (this->HasFatalFailure()) {
            return;
        }
        VkQueue queue = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(this->OpenFirstQueue(queue, m_triple, m_queueId));
    }

    // A buffer in GPU memory the test reads through the same address,
    // filled with UNTOUCHED, as are the `behind` bytes after its end.
    Core::Buffer MakeBuffer(uint64_t size, uint32_t createFlags = 0, uint64_t behind = 0)
    {
        Core::Buffer buffer;
        buffer.address =
            this->Impl().GetCommandMemAllocator()->AllocSameVa(size + behind, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA);
        EXPECT_NE(buffer.address, 0u);
        buffer.size = size;
        buffer.createFlags = createFlags;
        if (buffer.address != 0) {
            memset(Bytes(buffer), UNTOUCHED, size + behind);
        }
        return buffer;
    }
    static VkBuffer Handle(Core::Buffer& buffer) { return reinterpret_cast<VkBuffer>(&buffer); }
    static uint8_t* Bytes(const Core::Buffer& buffer) { return reinterpret_cast<uint8_t*>(buffer.address); }

    // Ends the buffer and runs it on the device queue.
    void Run()
    {
        ASSERT_EQ(this->Front().End(), EC_SUCCESS);
        SubmitToRing(*this->Impl().GetCommandListPool(), *m_triple);
        ASSERT_EQ(KmdModelQueueCpFault(m_queueId), 0u);
    }

    // Bytes [from, to) of the buffer that differ from `value`.
    static size_t CountNot(const Core::Buffer& buffer, uint64_t from, uint64_t to, uint8_t value)
    {
        size_t n = 0;
        for (uint64_t i = from; i < to; ++i) {
            n += Bytes(buffer)[i] != value ? 1 : 0;
        }
        return n;
    }

    size_t TransferEmits() { return CountEmits(3); }
    // The pipeline-stage syncs recorded, as {source, destination} masks.
    std::vector<std::pair<uint32_t, uint32_t>> Syncs()
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        Core::CommandListPool& pool = *this->Impl().GetCommandListPool();
        for (auto it = pool.Begin(); it != pool.End(); ++it) {
            if ((*it).GetType() == Core::CommandListBase::TYPE_SYNC) {
                const Core::SyncParam& param = *(*it).GetImpl<Core::SyncCommandListImpl>()->GetSyncParam();
                out.emplace_back(param.srcMask, param.dstMask);
            }
        }
        return out;
    }
    template <typename Op>
    Op Operation()
    {
        Core::CommandBufferInternal& impl = this->Impl();
        return Op(impl.GetDevice(), impl.GetHostMemAllocator(), *impl.GetCommandMemAllocator(),
                  *impl.GetCommandListPool());
    }
    size_t CountEmits(uint32_t channel)
    {
        size_t n = 0;
        for (const Instruction& inst : this->Recorded()) {
            n += inst.opCode == Core::CQ::Cmd::Emit::opCode &&
                         Core::CQ::GetField<Core::CQ::Cmd::Header::SubChannelType>(inst.words[0]) == channel
                     ? 1
                     : 0;
        }
        return n;
    }

    ::Base::TriQueue* m_triple = nullptr;
    uint32_t m_queueId = 0;
};

}  // namespace TransferRoutingTests

#endif
