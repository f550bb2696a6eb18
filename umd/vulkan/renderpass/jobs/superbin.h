// The superbin of the local group a render-pass instance is recording: the
// frame-buffer descriptors of every member and slice are collected as they
// are configured, and at the group's tail strung into one ring that the
// tail's rendering job starts, so every tile runs all members while their
// attachments stay in tile memory.  A resolve uses a two-member superbin of
// its own to write the resolved tile in a second pass over the same bins.
#ifndef UMD_VULKAN_RENDERPASS_JOBS_SUPERBIN_H
#define UMD_VULKAN_RENDERPASS_JOBS_SUPERBIN_H

#include <cstdint>

#include "umd/desc/fbd.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/rtd.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/wq_sync.h"
#include "umd/vulkan/renderpass/superbin_orchestration.h"

namespace Core {

class Superbin {
public:
    // What StringFbdsTogether writes into every frame buffer of the ring.
    struct SuperbinFbdInfo {
        uint32_t effectiveTileSize;
        uint32_t attachmentSize;
        uint32_t subpassDependency;
        uint32_t depthInternalFormat;
        uint32_t depthWriteFormat;
        uint64_t depthClearValue;
        uint64_t stencilClearValue;
        uint32_t oneBinEnable;
        uint32_t vrEnable;
        uint32_t noDepth;
    };

    using Position = CommandListPool::Position;

    static constexpr uint32_t ATTACHMENT_SIZE_SMALL = 2;
    static constexpr uint32_t EFFECTIVE_TILE_SIZE_UNSET = 8;

    explicit Superbin(const HostMemAllocator& allocator);
    Superbin(const Superbin&) = delete;
    Superbin& operator=(const Superbin&) = delete;

    static ErrorCode Orchestrate(AttachmentVector& attachments, SubpassVector& subpasses,
                                 LocalGroupSizeDict& localGroupSizeDict, const HostMemAllocator& allocator,
                                 bool allowWritableDepthStencil)
    {
        return SuperbinOrchestration::Orchestrate(attachments, subpasses, localGroupSizeDict, allocator,
                                                  allowWritableDepthStencil);
    }
    static uint64_t CalculateInputAttachmentMap(const Subpass& subpass, const AttachmentVector& attachments)
    {
        return SuperbinOrchestration::CalculateInputAttachmentMap(subpass, attachments);
    }

    ErrorCode Init();
    void UpdateOutputAttachmentIndex(uint32_t slot);
    void ReserveSummary(uint32_t amount, uint32_t sampleCount, uint32_t depthStencilFormat, const Position& position,
                        uint32_t maxColorBpp, uint32_t headSubpassIndex);
    ErrorCode ReserveInEachRun(uint64_t inputAttachmentMap, GpuFbd* fbd, JitMem* jitMem);
    void RegisterRtd(uint32_t slot, const GpuRtd* rtd);
    const GpuRtd* FindRegisteredRtd(uint32_t slot) const;

    uint32_t GetAmount() const { return m_amount; }
    uint32_t GetEffectiveTileSize() const { return m_effectiveTileSize; }
    uint32_t GetHeadSubpassIdx() const { return m_headSubpassIndex; }
    uint32_t GetAttachmentSize() const { return m_attachmentSize; }
    uint64_t GetReservedCount() const { return m_fbds.Size(); }
    Position GetCmdListPosition() const { return m_position; }
    void SetSubpassDependency(uint32_t mask) { m_subpassDependency = mask; }

    // Strings the reserved frame buffers into a ring, points the rendering
    // job at the first and hands the JIT blocks to the pool (when given);
    // then starts afresh.
    void WrapUp(CommandListPool* pool, GpuRjd* rjd);
    void StringFbdsTogether(const SuperbinFbdInfo& info);
    // A JIT block reserved by several slices of one member is entered once
    // per list; an entry the list has no room for fails the pool.
    void AppendReservedHeapPtrs(CommandListPool& pool);
    void Cleanup();

private:
    uint32_t m_amount = 0;
    uint32_t m_sampleCount = 0;
    uint32_t m_headSubpassIndex = 0xFFFFFFFF;
    uint32_t m_depthStencilFormat = 0;
    Utils::Vector<uint64_t> m_inputAttachmentMaps;
    Utils::Vector<GpuFbd*> m_fbds;
    Utils::Vector<JitMem*> m_jitMems;
    uint32_t m_subpassDependency = 0;
    Position m_position;
    uint32_t m_maxOutputAttachmentIndex = 0;
    Utils::UnorderedMap<uint32_t, const GpuRtd*> m_registeredRtds;
    uint32_t m_attachmentSize = ATTACHMENT_SIZE_SMALL;
    uint32_t m_effectiveTileSize = EFFECTIVE_TILE_SIZE_UNSET;
};

}  // namespace Core

#endif
