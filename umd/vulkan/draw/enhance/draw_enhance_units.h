// The per-draw optimisers of a command buffer: coarse Z with its buffers,
// draw discard, partial clear, single-bin rendering, bin primitive sorting
// and the load/store analysis, plus the hooks of the optimisers this
// driver does not run (over-draw, visibility buffer, frame graph).  Each
// learns from the draws and clears of one render-pass instance and writes
// its own frame-descriptor fields when the instance's FBD is finalized.
#ifndef UMD_VULKAN_DRAW_ENHANCE_DRAW_ENHANCE_UNITS_H
#define UMD_VULKAN_DRAW_ENHANCE_DRAW_ENHANCE_UNITS_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/draw_enhance_verdict.h"
#include "umd/vulkan/pipeline/pipeline_info.h"
#include "umd/vulkan/renderpass/render_target_state.h"
#include "umd/vulkan/renderpass/subpass_info.h"
#include "umd/vulkan/resource/image_enhance.h"

struct GpuFbd;
struct GpuTjd;

namespace Core {

class CommandListPool;
class CommandMemAllocator;
struct AttachmentClear;
struct GraphicsPipelineCreateInfo;

// Counters of the draws recorded since the last frame descriptor.
struct BinInfo {
    uint32_t lastCount;
    uint32_t lastInstanceCount;
    uint32_t totalCount;  // stops growing once past BIN_COUNT_LIMIT
    uint32_t drawCount;
    uint8_t anyIndirect;
};
// A draw's count is still added while the sum is at most this.
constexpr uint32_t BIN_COUNT_LIMIT = 2999;

// What the recorder knows of the render-pass instance when it registers
// the frame-descriptor callback.
struct ConfigInfo {
    uint8_t stateBundleMode;
    uint8_t insideLocalGroup;
    uint8_t headSubpass;
    uint8_t tailSubpass;
    uint8_t resumeOrSuspend;
    Image* depthImage;
    uint32_t reuseHandle;  // CZ_REUSE_*
    uint32_t maxColorBpp;
    BinInfo binInfo;
};
constexpr uint32_t CZ_REUSE_NONE = 0;
constexpr uint32_t CZ_REUSE_CLEARED = 1;
constexpr uint32_t CZ_REUSE_LOADED = 2;

// Per draw: the current dynamic viewport 0 has min depth equal to max depth.
struct PerDrawCheckInfo {
    uint8_t flatViewport;
};

// ---- coarse Z ------------------------------------------------------------------

// Bits of the coarse-Z state word.
namespace CzBit {
constexpr uint32_t UPDATE_OFF = 0x1;
constexpr uint32_t BCZ_TEST_OFF = 0x2;
constexpr uint32_t RCZ_TEST_OFF = 0x4;
constexpr uint32_t CZ_OFF = 0x8;
constexpr uint32_t REMAINING_UPDATE_OFF = 0x10;
constexpr uint32_t REMAINING_BCZ_TEST_OFF = 0x20;
constexpr uint32_t REMAINING_RCZ_TEST_OFF = 0x40;
constexpr uint32_t REMAINING_CZ_OFF = 0x80;
constexpr uint32_t FBD_CZ = 0x100;
constexpr uint32_t ANY_TEST = 0x200;
constexpr uint32_t ANY_UPDATE = 0x400;
constexpr uint32_t DRAW_DISCARD = 0x800;
constexpr uint32_t LESS = 0x1000;
constexpr uint32_t GREATER = 0x2000;
constexpr uint32_t DIRECTIONS = LESS | GREATER;
constexpr uint32_t UNTOUCHED = 0x4000;
constexpr uint32_t MAIN_SWITCH_OFF = 0x8000;
constexpr uint32_t DEPTH_CLEARED = 0x10000;
constexpr uint32_t WRITES_ANY_DEPTH = 0x20000;
}  // namespace CzBit

// The draw-call descriptor bits of a draw's coarse-Z and draw-discard use.
namespace CzLayout {
constexpr uint32_t UPDATE = 0x100;
constexpr uint32_t BCZ_TEST = 0x200;
constexpr uint32_t RCZ_TEST = 0x400;
constexpr uint32_t ENABLE = 0x800;
constexpr uint32_t ALL = 0xF00;
constexpr uint32_t DRAW_DISCARD = 0x40;
}  // namespace CzLayout

struct CoarseZState {
    uint32_t word;
    uint64_t reasons;  // which rule fired; never read by a decision
};

class CoarseZUtils {
public:
    static bool CzStateGetCzEnable(uint32_t w) { return (w & 0x88) == 0; }
    static bool CzStateGetBczTestEnable(uint32_t w) { return (w & 0x22) == 0; }
    static bool CzStateGetRczTestEnable(uint32_t w) { return (w & 0x44) == 0; }
    static bool CzStateGetBczUpdateEnable(uint32_t w) { return (w & 0x11) == 0; }
    static bool CzStateGetFbdCzEnable(uint32_t w) { return (w & CzBit::MAIN_SWITCH_OFF) == 0 && (w & CzBit::FBD_CZ) != 0; }
    static bool IsRemainingDrawStopCzTest(uint32_t w) { return (w & 0x60) != 0; }
    static bool IsRemainingDrawStopCzUpdate(uint32_t w) { return (w & CzBit::REMAINING_UPDATE_OFF) != 0; }
    static bool IsAnyDrawCzTestEnable(uint32_t w) { return (w & CzBit::ANY_TEST) != 0; }
    static bool IsAnyDrawCzUpdateEnable(uint32_t w) { return (w & CzBit::ANY_UPDATE) != 0; }
    static uint32_t GetCompareOpDirFromCzFlag(uint32_t w);
    static bool IsCompareOpReverse(uint32_t current, uint32_t next);
    static void SetAnyDrawCzTestEnable(uint32_t& w);
    static void SetAnyDrawCzUpdateEnable(uint32_t& w);
    // 255 untouched, 1 CZ on, 0 CZ off.
    static uint32_t StateClass(uint32_t w);
    // What the recorder writes into the draw-call descriptor.
    static uint32_t SettingLayout(uint32_t w);
};
constexpr uint32_t CZ_CLASS_OFF = 0;
constexpr uint32_t CZ_CLASS_ON = 1;
constexpr uint32_t CZ_CLASS_UNTOUCHED = 255;

struct CzBufferInfo {
    uint64_t rowStride;
    uint64_t surfaceStride;
    uint64_t size;
    uint64_t writeAddress;
    uint32_t clearValue;
    uint32_t zMinAsMajor;
    uint32_t reuseMode;
};

template <typename Impl>
class CoarseZCommon {
public:
    Impl& GetImpl() { return static_cast<Impl&>(*this); }
    const Impl& GetImpl() const { return static_cast<const Impl&>(*this); }

    void PerJudgeOpForStateBundle(const PreJudgedDrawInfo&, const PerDrawCheckInfo&) {}
    void BuildPerDrawCzTestAndUpdate(const PreJudgedDrawInfo& p, const PerDrawCheckInfo& c);
    void BuildPerDrawCzEnable(const PreJudgedDrawInfo& p, const PerDrawCheckInfo& c);
    // Both per-draw steps, in that order.  A draw whose inputs are those
    // of the last draw, when that draw left the state as it found it and
    // the state still is, would leave it so again: it is not run.
    void BuildPerDrawCz(const PreJudgedDrawInfo& p, const PerDrawCheckInfo& c)
    {
        if (m_steady && m_state.word == m_steadyState.word && m_state.reasons == m_steadyState.reasons &&
            m_steadyInputs == InputsOf(p, c)) {
            return;
        }
        RunPerDrawCz(p, c);
    }
    bool StopCzTestAndUpdate();
    void MergeCommandBuffer(const CoarseZState& secondary);
    CoarseZState GetCzState() const { return m_state; }
    uint32_t GetCzMask() const { return m_state.word; }
    void DisableMainSwitchCz() { m_state.word = (m_state.word & ~0x8100U) | CzBit::MAIN_SWITCH_OFF; }
    void ResetCzState() { m_state = {CzBit::UNTOUCHED, 0}; }
    void SetStateBundleMode(bool mode) { m_stateBundleMode = mode; }
    uint32_t GetCzSettingLayout() const { return CoarseZUtils::SettingLayout(m_state.word); }

    bool CzStateGetCzEnable() const { return CoarseZUtils::CzStateGetCzEnable(m_state.word); }
    bool CzStateGetBczTestEnable() const { return CoarseZUtils::CzStateGetBczTestEnable(m_state.word); }
    bool CzStateGetRczTestEnable() const { return CoarseZUtils::CzStateGetRczTestEnable(m_state.word); }
    bool CzStateGetBczUpdateEnable() const { return CoarseZUtils::CzStateGetBczUpdateEnable(m_state.word); }
    bool CzStateGetFbdCzEnable() const { return CoarseZUtils::CzStateGetFbdCzEnable(m_state.word); }
    bool IsRemainingDrawStopCzTest() const { return CoarseZUtils::IsRemainingDrawStopCzTest(m_state.word); }

protected:
    void MergeCoarseZWhenSecCmdBufCzOn(uint32_t s);

    // What the per-draw steps read of a draw, gathered to compare at once.
    struct PerDrawInputs {
        uint32_t czFlags;
        uint32_t compareDirection;
        uint8_t depthTestActive;
        uint8_t writeDepth;
        uint8_t depthClipEnable;
        uint8_t viewportDynamic;
        uint8_t staticViewportFlat;
        uint8_t depthBoundsTestEnable;
        uint8_t flatViewport;
        bool operator==(const PerDrawInputs&) const = default;
    };
    static PerDrawInputs InputsOf(const PreJudgedDrawInfo& p, const PerDrawCheckInfo& c)
    {
        return {p.czFlags,          p.compareDirection,   p.depthTestActive,       p.writeDepth,  p.depthClipEnable,
                p.viewportDynamic,  p.staticViewportFlat, p.depthBoundsTestEnable, c.flatViewport};
    }
    [[gnu::noinline]] void RunPerDrawCz(const PreJudgedDrawInfo& p, const PerDrawCheckInfo& c);

    CoarseZState m_state = {CzBit::UNTOUCHED, 0};
    bool m_stateBundleMode = false;
    // The inputs and the state of the last draw that left the state as it
    // found it; m_steady is false after any other draw.
    bool m_steady = false;
    PerDrawInputs m_steadyInputs = {};
    CoarseZState m_steadyState = {};
};

class CoarseZInternal : public CoarseZCommon<CoarseZInternal> {
public:
    explicit CoarseZInternal(const HostMemAllocator& allocator);
    ~CoarseZInternal() = default;
    CoarseZInternal(const CoarseZInternal&) = delete;
    CoarseZInternal& operator=(const CoarseZInternal&) = delete;

    ErrorCode BuildAndSetCzBuffer(CommandMemAllocator* memory, CommandListPool& pool, GpuFbd* fbd, ConfigInfo& config,
                                  const BinInfo& bins);
    ErrorCode ConfigFbdCz(CommandMemAllocator* memory, CommandListPool& pool, GpuFbd* fbd, ConfigInfo& config,
                          const BinInfo& bins);
    ErrorCode GetCzBufferInfo(CommandMemAllocator* memory, CommandListPool& pool, GpuFbd* fbd, ConfigInfo& config,
                              CzBufferInfo& info);
    uint32_t GetReuseMode(const GpuFbd* fbd, const ConfigInfo& config, CzBufferInfo info);
    uint64_t GetCzWriteAddress(CommandMemAllocator* memory, CommandListPool& pool, ConfigInfo& config,
                               CzBufferInfo& info, ErrorCode& error);
    static ErrorCode AllocAndClearCzBuffer(CommandMemAllocator* memory, CommandListPool& pool, uint64_t size,
                                           uint64_t& address, uint32_t clearValue);
    static ErrorCode ClearCzBuffer(CommandMemAllocator* memory, CommandListPool& pool, uint64_t address,
                                   uint64_t size, uint32_t clearValue);
    void InsertCzBufferMap(Image* image, uint64_t address, const CzBufferInfo& info);
    bool HasCzBuffer(const Image* image) const;
    uint64_t GetCzAddrFromCzBufferMap(Image* image) const;
    uint64_t GetRowStrideFromCzBufferMap(Image* image) const;
    uint64_t GetSurfaceStrideFromCzBufferMap(Image* image) const;
    uint32_t GetZMinAsMajorFromCzBufferMap(Image* image) const;
    void ResetCzBufferMap() { m_buffers.Clear(); }

private:
    // One kept buffer per depth image: its address and its shape.
    struct KeptBuffer {
        uint64_t address;
        CzBufferInfo info;
    };
    Utils::UnorderedMap<Image*, KeptBuffer> m_buffers;
};

// ---- draw discard ----------------------------------------------------------------

struct DzState {
    bool drawDz;
    bool anyDrawDz;
    bool anyBczUpdate;
};

// The DZ buffer holds this many surfaces of the frame's strides.
constexpr uint32_t DZ_SURFACES = 16;
constexpr uint32_t DZ_CLEAR_VALUE = 0x7FFF7FFF;

template <typename Impl>
class DrawDiscardCommon {
public:
    Impl& GetImpl() { return static_cast<Impl&>(*this); }
    const Impl& GetImpl() const { return static_cast<const Impl&>(*this); }

    void BuildPerDrawDz(const bool& bczTest, const bool& bczUpdate, const bool& eligible)
    {
        m_state.drawDz = eligible && bczTest;
        m_state.anyDrawDz = m_state.anyDrawDz || m_state.drawDz;
        m_state.anyBczUpdate = m_state.anyBczUpdate || bczUpdate;
    }
    ErrorCode BuildAndSetDzBuffer(CommandMemAllocator* memory, CommandListPool& pool, GpuFbd* fbd,
                                  const ConfigInfo& config);
    void MergeCommandBuffer(const DzState& s)
    {
        m_state.anyBczUpdate = m_state.anyBczUpdate || s.anyBczUpdate;
        m_state.anyDrawDz = m_state.anyDrawDz || s.anyDrawDz;
    }
    void ResetDzState()
    {
        m_state = {};
        m_dzEnabled = false;
    }
    DzState GetDzState() const { return m_state; }
    uint32_t GetDzSettingLayout() const { return m_state.drawDz ? CzLayout::DRAW_DISCARD : 0; }

protected:
    DzState m_state = {};
    bool m_dzEnabled = false;
};

class DrawDiscardInternal : public DrawDiscardCommon<DrawDiscardInternal> {
public:
    ErrorCode ConfigFbdDz(CommandMemAllocator* memory, CommandListPool& pool, GpuFbd* fbd, const ConfigInfo& config);
};

void CalcuDZBufferRowAndSurfaceStride(const GpuFbd* fbd, uint32_t& rowStride, uint32_t& surfaceStride);

// ---- partial clear -----------------------------------------------------------------

struct PartialClearInfo {
    Range2D rect;  // maxima inclusive
    bool recorded;
};

// Bits of a clear's render-target mask beyond the eight colour targets.
constexpr uint32_t CLEAR_MASK_DEPTH = 0x100;
constexpr uint32_t CLEAR_MASK_STENCIL = 0x200;

template <typename Impl>
class PartialClearCommon {
public:
    Impl& GetImpl() { return static_cast<Impl&>(*this); }
    const Impl& GetImpl() const { return static_cast<const Impl&>(*this); }

    void FillInfoWithProgram(bool blend, bool fsLoads)
    {
        m_blendSeen = m_blendSeen || blend;
        m_fsLoadSeen = m_fsLoadSeen || fsLoads;
    }
    void BuildPartialClearInfo(const RenderTargetState& state, uint32_t renderTargetMask, uint32_t rectCount,
                               const Range2D& rect);
    bool CheckPartialClear(const RenderTargetState& state, uint32_t rectCount, uint32_t renderTargetMask) const;
    ErrorCode CheckAndConfigFbd(GpuFbd* fbd);
    void MergeCommandBuffer(const PartialClearInfo& s)
    {
        if (!m_info.recorded) {
            m_info = s;
        }
    }
    void Reset()
    {
        m_info = {};
        m_blendSeen = false;
        m_fsLoadSeen = false;
    }
    PartialClearInfo GetPartialClearInfo() const { return m_info; }

protected:
    PartialClearInfo m_info = {};
    bool m_blendSeen = false;
    bool m_fsLoadSeen = false;
};

class PartialClearInternal : public PartialClearCommon<PartialClearInternal> {
public:
    ErrorCode ConfigFbdPartialClear(GpuFbd* fbd) const;
};

// ---- single bin, bin sorting -------------------------------------------------------------

class OneBinInternal {
public:
    static ErrorCode CheckAndConfigFbd(GpuFbd* fbd, const ConfigInfo& config, const BinInfo& bins);
};

struct BinSortParam {
    bool insideLocalGroup;
    uint8_t reserved;
    bool resumeOrSuspend;
};

// What the render-pass code knows before it emits the tiling job.
struct HandlePreEmitInfo {
    uint32_t slices;
    uint32_t tileSizeIndex;
    Range2D boundBox;  // maxima exclusive
    bool binSortRequested;
};

struct BinSizeInfo {
    uint32_t slices;
    uint32_t binsX;
    uint32_t binsY;
    uint32_t binsXEven;
    uint32_t binsYEven;
    uint64_t scratch;
};
constexpr uint32_t BIN_SORT_MIN_COUNT = 3000;
constexpr uint32_t BIN_SORT_MAX_BINS = 512;
// Each slice's sorted bin array, where its rendering job reads it.
constexpr uint32_t BIN_SORT_SCRATCH_PER_SLICE = 64;

template <typename Impl>
class BinPrimitiveSortCommon {
public:
    ErrorCode BuildAndEmitCfdJob(CommandListPool& pool, CommandMemAllocator& memory);
};

class BinPrimitiveSortInternal : public BinPrimitiveSortCommon<BinPrimitiveSortInternal> {
public:
    static bool CheckByDrawCall(const BinSortParam& param, const BinInfo& bins);
    void CheckAndConfig(CommandListPool& pool, CommandMemAllocator& memory, GpuTjd* tiler, HandlePreEmitInfo info,
                        uint64_t& scratch);
    static bool CheckByEndSubpass(CommandMemAllocator& memory, uint32_t slices, uint32_t tileSizeIndex,
                                  const Range2D& box, BinSizeInfo& out);
    static ErrorCode BuildAndEmitFcpJob(CommandListPool& pool, CommandMemAllocator& memory, BinSizeInfo& bins,
                                        GpuTjd* tiler);
};

// ---- load/store analysis -------------------------------------------------------------------

// Bits 8 and 9 of a write-back mask: depth and stencil.
constexpr uint32_t WRITE_BACK_DEPTH = 0x100;
constexpr uint32_t WRITE_BACK_STENCIL = 0x200;

class LdStOpInternal {
public:
    static void ComputeLdStOpInfo(const GraphicsPipelineCreateInfo& create, const SubpassInfo& subpass,
                                  LdStOpInfo& out)
    {
        Core::ComputeLdStOpInfo(create, subpass, out);
    }
    void Update(const LdStOpInfo& info)
    {
        m_info.valid = m_info.valid || info.valid;
        m_info.writeBackMask |= info.writeBackMask;
        m_info.depthStencilReadBack = m_info.depthStencilReadBack || info.depthStencilReadBack;
    }
    void SetLdStOpInfoForClearAttachment(uint32_t count, const AttachmentClear* clears);
    uint32_t GetWriteBackMask() const { return m_info.valid ? m_info.writeBackMask : 0xFFFFFFFFU; }
    bool GetDepthStencilReadBackEnable() const { return m_info.valid ? m_info.depthStencilReadBack : true; }
    LdStOpInfo GetLdStOpInfo() const { return m_info; }
    void Reset() { m_info = {0, 0, 0}; }

private:
    LdStOpInfo m_info = {0, 0, 0};
};

// ---- optimisers that do nothing in this driver -----------------------------------------------

struct OverDrawState {
    uint64_t word;
    const void* pointer;
};
struct VisibilityBufferState {
    uint64_t words[7];
};

template <typename Impl>
class OverDrawCommon {
public:
    ErrorCode BuildAndSetOverDrawBuffer(CommandMemAllocator*, CommandListPool&, GpuFbd*, const ConfigInfo&)
    {
        return EC_SUCCESS;
    }
};
class OverDrawInternal : public OverDrawCommon<OverDrawInternal> {
public:
    void CheckOverDrawConstraintPipelineForDynamicState(PreJudgedDrawInfo&) {}
    void BuildPerDraw() {}
    void ResetOverDrawState() {}
    void MergeCommandBuffer(const OverDrawState&) {}
    void SetRenderNodeTreeEnable() {}
    void SetHasAnyNormalDraw() {}
    OverDrawState GetOverDrawState() const { return {0, nullptr}; }
};

template <typename Impl>
class VisibilityBufferCommon {
public:
    ErrorCode CheckAndConfigFbd(CommandMemAllocator*, GpuFbd*, const ConfigInfo&, const BinInfo&)
    {
        return EC_SUCCESS;
    }
    // Nothing reads the bit.
    void DisableVisibilityBuffer() { m_flags |= 0x8000000000ULL; }

protected:
    uint64_t m_flags = 0;
};
class VisibilityBufferInternal : public VisibilityBufferCommon<VisibilityBufferInternal> {
public:
    void CreateDummyRenderArea(CommandMemAllocator*, uint32_t, bool) {}
    uint64_t GetDummyFrameBufferAddr() const { return 0; }
    void BuildPerDraw() {}
    void ResetState() { m_flags = 0; }
    void MergeCommandBuffer(const VisibilityBufferState&) {}
    void ConfigBinningJob(CommandListPool&, CommandMemAllocator&, GpuTjd*, const HandlePreEmitInfo&) {}
    VisibilityBufferState GetVbState() const { return {{m_flags, 0, 0, 0, 0, 0, 0}}; }
};

}  // namespace Core

#endif
