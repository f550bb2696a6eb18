// The draw-enhancement front of a command buffer: it aggregates the
// per-draw optimisers, keeps the binning counters of the current pass,
// encodes each draw's coarse-Z and draw-discard bits, configures every
// frame descriptor of a subpass through the render-pass instance's
// callback, and merges the state of executed secondary command buffers.
#ifndef UMD_VULKAN_CMDBUF_DRAW_ENHANCE_H
#define UMD_VULKAN_CMDBUF_DRAW_ENHANCE_H

#include <cstdint>

#include "umd/desc/dcd.h"
#include "umd/desc/payload_encoder.h"
#include "umd/vulkan/cmdbuf/barrier_info.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/draw/enhance/draw_enhance_units.h"

namespace Core {

class RenderPassInstance;
class StateBundle;

// What the recorder hands over for each draw it builds per-draw state for.
struct DrawEnhanceBuildInfo {
    PreJudgedDrawInfo preJudged = {};
    PerDrawCheckInfo perDraw = {};
    uint32_t count = 0;
    uint32_t instanceCount = 0;
    bool indirect = false;
};

// What the recorder learns of an attachment clear inside a pass.
struct ClearAttachmentInfo {
    uint32_t renderTargetMask = 0;  // the targets cleared: bits 0-7 colour, 0x100 depth, 0x200 stencil
    uint32_t rectCount = 0;         // rectangles the clear accepted
    Range2D rect = {};              // the first of them, corners inclusive
    uint32_t attachmentCount = 0;
    const AttachmentClear* attachments = nullptr;
};

// The state a secondary command buffer hands to its primary.
struct EnhancedState {
    CoarseZState coarseZ;
    DzState drawDiscard;
    OverDrawState overDraw;
    VisibilityBufferState visibilityBuffer;
    LdStOpInfo ldStOp;
    BinInfo binInfo;
    const void* reserved;
    bool stateBundleMode;
    PartialClearInfo partialClear;
};

enum DrawEnhanceFlags : uint32_t {
    DRAW_ENHANCE_BIN_SORT = 1,
    DRAW_ENHANCE_WRITE_BACK_MASK = 2,
    DRAW_ENHANCE_DEPTH_STENCIL_READ_BACK = 4,
    DRAW_ENHANCE_STATE_BUNDLE_MODE = 8,
    DRAW_ENHANCE_DUMMY_FRAME_BUFFER = 16,
    DRAW_ENHANCE_ADVANCED_DRAW = 32,
};

template <typename Impl>
class DrawEnhanceCommon {
public:
    explicit DrawEnhanceCommon(const HostMemAllocator& allocator) : m_coarseZ(allocator) {}
    DrawEnhanceCommon(const DrawEnhanceCommon&) = delete;
    DrawEnhanceCommon& operator=(const DrawEnhanceCommon&) = delete;

    Impl& GetImpl() { return static_cast<Impl&>(*this); }
    const Impl& GetImpl() const { return static_cast<const Impl&>(*this); }

    void InitStateBundleMode(bool mode)
    {
        if (!mode) {
            m_stateBundleMode = false;
            m_coarseZ.SetStateBundleMode(false);
        }
    }
    void FillInfoWithProgram(bool blend, bool fsLoads, const LdStOpInfo& info)
    {
        m_partialClear.FillInfoWithProgram(blend, fsLoads);
        m_ldStOp.Update(info);
    }
    void ProcessTransferDstImage(const PipelineBarrierInfo& barrier);
    void Reset();
    void SecCommandProc(StateBundle* bundle, const EnhancedState& secondary, CommandMemAllocator* memory);
    EnhancedState GetEnhancedState() const;

    void Build(const DrawEnhanceBuildInfo& info);
    template <typename Encoder>
    void EncodePerDrawState(Encoder& encoder, CommandMemAllocator& memory);
    // Whether EncodePerDrawState has words to write.
    bool PerDrawStateChanged() const { return m_coarseZ.GetCzMask() != m_lastCzMask; }
    template <typename Encoder>
    ErrorCode RegisterFbdCallback(Encoder& encoder, CommandMemAllocator* memory, CommandListPool& pool,
                                  RenderPassInstance& instance, StateBundle& bundle);
    void HandlePreEmitJobs(CommandListPool& firstPool, CommandListPool& secondPool, CommandMemAllocator& memory,
                           GpuTjd* tiler, HandlePreEmitInfo info, uint64_t& result);
    template <typename Encoder>
    void BuildClearAttachment(Encoder& encoder, const RenderTargetState& state, const ClearAttachmentInfo& info);
    template <typename Encoder, typename T>
    void EncodeStateBundle(Encoder&, uint32_t, T)
    {
    }
    void SetRenderNodeTreeEnable() { m_overDraw.SetRenderNodeTreeEnable(); }
    // Flag 1 is answered only by the form with a BinSortParam.
    template <typename T>
    T GetEnhanceInfo(uint32_t flag) const;
    bool GetEnhanceInfo(uint32_t flag, const BinSortParam& param) const
    {
        return flag == DRAW_ENHANCE_BIN_SORT && BinPrimitiveSortInternal::CheckByDrawCall(param, m_binInfo);
    }
    void SetEnhanceInfo(uint32_t, bool) {}
    void ResetBinInfo()
    {
        m_binInfo = {};
        m_lastCzMask = 0;
    }
    void DrawCallMergeProc(const DrawEnhanceBuildInfo& info, uint32_t count)
    {
        for (uint32_t i = 1; i < count; ++i) {
            AssignBinInfo(info);
        }
    }
    // Runs the optimisers on one frame descriptor of the subpass that
    // registered last; the first failure is the result.
    ErrorCode ConfigureFbd(GpuFbd* fbd);

    // What tests and the recorder read back.
    const BinInfo& GetBinInfo() const { return m_binInfo; }
    const ConfigInfo& GetConfigInfo() const { return m_configInfo; }
    CoarseZInternal& GetCoarseZ() { return m_coarseZ; }
    const DrawDiscardInternal& GetDrawDiscard() const { return m_drawDiscard; }
    const PartialClearInternal& GetPartialClear() const { return m_partialClear; }
    const LdStOpInternal& GetLdStOp() const { return m_ldStOp; }

protected:
    void AssignBinInfo(const DrawEnhanceBuildInfo& info);
    void InitReuseBufferHandle(const RenderPassInstance& instance);
    static ErrorCode FbdCallback(void* user, GpuFbd* fbd);

    CoarseZInternal m_coarseZ;
    DrawDiscardInternal m_drawDiscard;
    OneBinInternal m_oneBin;
    PartialClearInternal m_partialClear;
    BinPrimitiveSortInternal m_binSort;
    LdStOpInternal m_ldStOp;
    OverDrawInternal m_overDraw;
    VisibilityBufferInternal m_visibilityBuffer;
    BinInfo m_binInfo = {};
    ConfigInfo m_configInfo = {};
    uint64_t m_lastCzMask = 0;
    bool m_stateBundleMode = false;
    // Where the callback of the subpass that registered last records its
    // buffer jobs.  A render-pass instance keeps every registration of
    // its subpasses and runs them all on each frame descriptor, so only
    // the first run after a registration configures.
    CommandMemAllocator* m_fbdMemory = nullptr;
    CommandListPool* m_fbdPool = nullptr;
    bool m_fbdPending = false;
};

class DrawEnhanceInternal : public DrawEnhanceCommon<DrawEnhanceInternal> {
public:
    explicit DrawEnhanceInternal(const HostMemAllocator& allocator) : DrawEnhanceCommon(allocator) {}
    ErrorCode FlushCache(CommandMemAllocator&, CommandListPool&) { return EC_SUCCESS; }
};

// The command buffer's front: every call forwards to the implementation.
class DrawEnhance {
public:
    explicit DrawEnhance(const HostMemAllocator& allocator) : m_internal(allocator) {}
    DrawEnhanceInternal& Get() { return m_internal; }
    const DrawEnhanceInternal& Get() const { return m_internal; }

private:
    DrawEnhanceInternal m_internal;
};

// The frame-graph optimiser keeps no graph in this driver.
class FrameGraphOpt {
public:
    void Reset() {}
    void InsertCmd() {}
    void FindReadImage() {}
    void FindWriteImage() {}
};

// ---- templates -------------------------------------------------------------------

template <typename Impl>
template <typename Encoder>
void DrawEnhanceCommon<Impl>::EncodePerDrawState(Encoder& encoder, CommandMemAllocator&)
{
    if (!PerDrawStateChanged()) {
        return;
    }
    m_lastCzMask = m_coarseZ.GetCzMask();
    const uint32_t cz = m_coarseZ.GetCzSettingLayout();
    const uint32_t dz = m_drawDiscard.GetDzSettingLayout();
    const bool on = (cz & CzLayout::ENABLE) != 0;
    const auto bit = [on](bool value) { return on && value ? 1U : 0U; };
    using DescLayout::Dcd::DrawEnables;
    encoder.SetDescHeaderCount(1);
    EncUtil::SetDesc<DrawEnables>(
        encoder,
        DrawEnables::Pack(GpuDcdCzEnable{bit(true)}, GpuDcdRczTestEnable{bit((cz & CzLayout::RCZ_TEST) != 0)},
                          GpuDcdBczTestEnable{bit((cz & CzLayout::BCZ_TEST) != 0)},
                          GpuDcdBczUpdateEnable{bit((cz & CzLayout::UPDATE) != 0)},
                          GpuDcdDrawDiscardEnable{bit((dz & CzLayout::DRAW_DISCARD) != 0)}),
        CommandAreaBit::DCD);
}

template <typename Impl>
template <typename Encoder>
void DrawEnhanceCommon<Impl>::BuildClearAttachment(Encoder& encoder, const RenderTargetState& state,
                                                   const ClearAttachmentInfo& info)
{
    m_partialClear.BuildPartialClearInfo(state, info.renderTargetMask, info.rectCount, info.rect);
    if ((info.renderTargetMask & CLEAR_MASK_DEPTH) != 0 && m_coarseZ.StopCzTestAndUpdate()) {
        EncodeStateBundle(encoder, 8U, 1U);
    }
    m_visibilityBuffer.DisableVisibilityBuffer();
    m_ldStOp.SetLdStOpInfoForClearAttachment(info.attachmentCount, info.attachments);
    m_overDraw.SetHasAnyNormalDraw();
}

}  // namespace Core

#endif
