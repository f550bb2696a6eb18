/*
 * Decides which depth and binning shortcuts a frame can use and writes the outcome into its frame
 * descriptor or tiling job. For coarse Z, draws fold their flags into one state word, words of
 * secondary command buffers are merged into it, and at the end of the frame the word decides
 * whether a depth buffer summary is attached, either a kept one or a newly cleared one. Draw
 * discard looks for the coarse-Z write address in the same descriptor, so coarse Z has to be
 * configured first. Partial clear and the single-bin mode only patch descriptors, while bin
 * sorting also emits a cache flush and then a sort job. The load/store part just collects what
 * attachment clears touch.
 */
#include "umd/vulkan/draw/enhance/draw_enhance_units.h"

#include <vulkan/vulkan_core.h>

#include "umd/desc/dcd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/fbd.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/rsd.h"
#include "umd/desc/svd_cfd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdlist/cache_flush_job.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/cmdlist/fcp_builder.h"
#include "umd/vulkan/cmdlist/fcp_operations.h"
#include "umd/vulkan/pipeline/coarse_z_judge.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/renderpass/attachment_clear_record.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image.h"

namespace Core {

namespace {

// The buffer jobs of coarse Z and draw discard: ahead of the frame's
// binning work, after what came before it.
constexpr JobEmitInfo BUFFER_CLEAR_EMIT = {Gpu::EMIT_CHANNEL_BINNING, 1, 0, false, true, true};
constexpr JobEmitInfo BIN_SORT_EMIT = {Gpu::EMIT_CHANNEL_BINNING, 13, 0, false, true, true};
constexpr uint32_t CZ_BUFFER_ALIGNMENT = 512;
constexpr uint32_t DZ_BUFFER_ALIGNMENT = 128;
// A multiple of 64, so the division by 64 in the row stride leaves no remainder.
constexpr uint32_t CZ_ALIGN_PIXELS = 128;
constexpr uint32_t CZ_BYTES_PER_64_PIXELS = 2;
// Room the kept-buffer map takes at its first entry.
constexpr uint64_t CZ_BUFFER_BUCKETS = 10;

// Reasons recorded by the per-draw rules.
constexpr uint64_t REASON_TEST_STOPPED = 0x10000;
// Each reason has its own bit, so several can pile up in `reasons` by OR. RunPerDrawCz compares
// them as well as the word, so a draw that adds a new reason does not count as steady.
constexpr uint64_t REASON_REVERSED_WRITE = 0x20000;
constexpr uint64_t REASON_ANY_DEPTH_THEN_DIRECTION = 0x40000;
constexpr uint64_t REASON_REVERSED = 0x100000;
constexpr uint64_t REASON_FLAT_DYNAMIC_VIEWPORT = 0x200000;
constexpr uint64_t REASON_DEPTH_CLEARED = 0x400000;

// Divides instead of masking, so the alignment need not be a power of two, but it must not be
// zero. 1921 aligned to 128 gives (1921 + 127) / 128 * 128 = 2048, and an exact multiple stays as
// it is.
uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Pixels of the frame the coarse-Z and draw-discard buffers cover: the
// samples of 4x are laid out 2x2, those of 2x one above the other.
void ScaledSize(const GpuFbd* fbd, uint32_t& width, uint32_t& height)
{
    width = GpuFbdGetWidth(fbd);
    height = GpuFbdGetHeight(fbd);
    const uint32_t msaa = GpuFbdGetMsaaMode(fbd);
    // A 1280x720 frame becomes 2560x1440 at 4x and 1280x1440 at 2x. In other modes the frame keeps
    // its own size.
    if (msaa == GPU_FBD_MSAA_4X) {
        width *= 2;
        height *= 2;
    } else if (msaa == GPU_FBD_MSAA_2X) {
        height *= 2;
    }
}

}  // namespace

// ---- coarse-Z state word ------------------------------------------------------------

uint32_t CoarseZUtils::GetCompareOpDirFromCzFlag(uint32_t w)
{
    // LESS wins if both direction bits are set; GetCzBufferInfo gives it the same precedence when
    // it picks the clear value.
    if ((w & CzBit::LESS) != 0) {
        return COMPARE_DIRECT_LESS;
    }
    return (w & CzBit::GREATER) != 0 ? COMPARE_DIRECT_GREATER : COMPARE_DIRECT_NONE;
}

// Nothing is reversed while no direction is recorded, and a neutral draw fits either one. With
// LESS recorded, GREATER is a reversal, and so is NONE, because only an equal or a neutral
// direction passes.
bool CoarseZUtils::IsCompareOpReverse(uint32_t current, uint32_t next)
{
    return current != COMPARE_DIRECT_NONE && current != next && next != COMPARE_DIRECT_NEUTRAL;
}

// Only sets the bit, so one testing draw is enough to mark the whole command buffer. Merging and
// buffer reuse ask for this history rather than for the state of the last draw.
void CoarseZUtils::SetAnyDrawCzTestEnable(uint32_t& w)
{
    if (CzStateGetBczTestEnable(w)) {
        w |= CzBit::ANY_TEST;
    }
}

void CoarseZUtils::SetAnyDrawCzUpdateEnable(uint32_t& w)
{
    if (CzStateGetBczUpdateEnable(w)) {
        w |= CzBit::ANY_UPDATE;
    }
}

// UNTOUCHED is tested first and hides the other bits, so a word that still carries it is never
// classed as on or off.
uint32_t CoarseZUtils::StateClass(uint32_t w)
{
    if ((w & CzBit::UNTOUCHED) != 0) {
        return CZ_CLASS_UNTOUCHED;
    }
    return (w & CzBit::FBD_CZ) != 0 ? CZ_CLASS_ON : CZ_CLASS_OFF;
}

// Updating implies the full layout. Without it the layout holds the enable bit plus whichever of
// the two tests is on, and a disabled state gives 0.
uint32_t CoarseZUtils::SettingLayout(uint32_t w)
{
    if (!CzStateGetCzEnable(w)) {
        return 0;
    }
    if (CzStateGetBczUpdateEnable(w)) {
        return CzLayout::ALL;
    }
    return CzLayout::ENABLE | (CzStateGetRczTestEnable(w) ? CzLayout::RCZ_TEST : 0) |
           (CzStateGetBczTestEnable(w) ? CzLayout::BCZ_TEST : 0);
}

// Folds one draw into the state word. An early return here only ends this step: RunPerDrawCz still
// calls BuildPerDrawCzEnable on the word it leaves behind.
template <typename Impl>
void CoarseZCommon<Impl>::BuildPerDrawCzTestAndUpdate(const PreJudgedDrawInfo& p, const PerDrawCheckInfo& c)
{
    uint32_t& w = m_state.word;
    // Drops bits 0 to 3, 11 and 14 so that this draw's flags replace those of the draw before; the
    // other bits carry over. A word of 0x4A07 keeps 0x0200 before the new flags are added. Bits
    // set through 0x7 are therefore rebuilt for each draw, whereas those set through 0x70 stay for
    // the draws that follow.
    w &= ~0x480FU;
    w |= p.czFlags;
    if (CoarseZUtils::IsRemainingDrawStopCzTest(w) || p.depthTestActive == 0) {
        m_state.reasons |= REASON_TEST_STOPPED;
        w |= 0x7;
        return;
    }
    // Must be worked out before this draw's own direction is recorded further down, otherwise the
    // draw would be compared with itself.
    const bool reversed = CoarseZUtils::IsCompareOpReverse(CoarseZUtils::GetCompareOpDirFromCzFlag(w),
                                                           p.compareDirection);
    // Depth written in any direction cannot be summarised under a direction that is already
    // recorded, so this sets the lasting bits (0x70) as well as those of the current draw (0x7).
    if ((w & CzBit::WRITES_ANY_DEPTH) != 0 && (w & CzBit::DIRECTIONS) != 0) {
        m_state.reasons |= REASON_ANY_DEPTH_THEN_DIRECTION;
        w |= 0x77;
        return;
    }
    // A reversed draw that writes depth breaks the recorded direction for later draws too, so it
    // gets 0x77. One that only tests leaves the depth as it was, so 0x7 takes out just this draw.
    if (reversed) {
        if (p.writeDepth != 0) {
            m_state.reasons |= REASON_REVERSED_WRITE;
            w |= 0x77;
        } else {
            m_state.reasons |= REASON_REVERSED;
            w |= 0x7;
        }
        return;
    }
    if (p.depthClipEnable != 0 && p.viewportDynamic != 0 && c.flatViewport != 0) {
        m_state.reasons |= REASON_FLAT_DYNAMIC_VIEWPORT;
        w |= 0x7;
        return;
    }
    if ((w & CzBit::DIRECTIONS) != 0) {
        return;
    }
    CoarseZUtils::SetAnyDrawCzTestEnable(w);
    CoarseZUtils::SetAnyDrawCzUpdateEnable(w);
    // A draw that uses neither test records no direction, which leaves the choice to a later draw
    // that does.
    if (!CoarseZUtils::CzStateGetBczTestEnable(w) && !CoarseZUtils::CzStateGetRczTestEnable(w)) {
        return;
    }
    // The first testing draw with a clear direction fixes it for the draws after it. A neutral or
    // missing direction sets nothing, so the next draw can still decide.
    if (p.compareDirection == COMPARE_DIRECT_LESS) {
        w |= CzBit::LESS | CzBit::FBD_CZ;
    } else if (p.compareDirection == COMPARE_DIRECT_GREATER) {
        w |= CzBit::GREATER | CzBit::FBD_CZ;
    }
}

// Runs after the test and update step and only completes draws for which that step left the BCZ
// test off.
template <typename Impl>
void CoarseZCommon<Impl>::BuildPerDrawCzEnable(const PreJudgedDrawInfo& p, const PerDrawCheckInfo& c)
{
    uint32_t& w = m_state.word;
    if (CoarseZUtils::CzStateGetBczTestEnable(w)) {
        return;
    }
    // A dynamic viewport is only known when drawing, so its flatness comes from the per-draw
    // check; a static one was judged beforehand.
    const bool flat = p.viewportDynamic != 0 ? c.flatViewport != 0 : p.staticViewportFlat != 0;
    if (p.depthClipEnable != 0 && flat) {
        w |= 0xF;
    } else if (p.depthBoundsTestEnable != 0 || p.depthClipEnable != 0) {
        w |= CzBit::FBD_CZ;
    } else {
        w |= 0xF;
    }
}

// The steps are a function of the state and the inputs alone, so a draw
// that leaves the state as it found it marks a state and inputs that need
// no run.
template <typename Impl>
void CoarseZCommon<Impl>::RunPerDrawCz(const PreJudgedDrawInfo& p, const PerDrawCheckInfo& c)
{
    // `before` is taken ahead of both steps and the remembered state after them. Steadiness needs
    // the word and the reasons unchanged across the pair, since the second step can alter what the
    // first one left alone.
    const PerDrawInputs inputs = InputsOf(p, c);
    const CoarseZState before = m_state;
    BuildPerDrawCzTestAndUpdate(p, c);
    BuildPerDrawCzEnable(p, c);
    m_steady = m_state.word == before.word && m_state.reasons == before.reasons;
    m_steadyInputs = inputs;
    m_steadyState = m_state;
}

// Notes a depth clear in the middle of the command buffer. The clear is recorded in every case,
// but testing and updating stop only if a direction was already fixed; the return value tells
// whether they did.
template <typename Impl>
bool CoarseZCommon<Impl>::StopCzTestAndUpdate()
{
    m_state.word |= CzBit::DEPTH_CLEARED;
    if ((m_state.word & CzBit::DIRECTIONS) == 0) {
        return false;
    }
    m_state.reasons |= REASON_DEPTH_CLEARED;
    m_state.word |= 0x70;
    return true;
}

// Folds a secondary command buffer's word into this one, as if its draws followed the primary's.
// Once the main switch is off nothing can turn it on again, so the merge ends at once.
template <typename Impl>
void CoarseZCommon<Impl>::MergeCommandBuffer(const CoarseZState& secondary)
{
    const uint32_t s = secondary.word;
    uint32_t& w = m_state.word;
    if ((w & CzBit::MAIN_SWITCH_OFF) != 0) {
        return;
    }
    // The primary has tested against depth that the secondary cleared and then tested or had
    // tested itself. One buffer cannot serve both, so coarse Z is given up for the frame.
    if (CoarseZUtils::StateClass(w) == CZ_CLASS_ON && CoarseZUtils::IsAnyDrawCzTestEnable(w) &&
        (s & CzBit::DEPTH_CLEARED) != 0 && CoarseZUtils::IsAnyDrawCzTestEnable(s)) {
        DisableMainSwitchCz();
    }
    switch (CoarseZUtils::StateClass(s)) {
        case CZ_CLASS_ON:
            MergeCoarseZWhenSecCmdBufCzOn(s);
            break;
        // No OR here: it would bring the secondary's UNTOUCHED bit into the primary, and
        // StateClass looks at that bit first, so a primary with draws would read as untouched.
        // Only the effect of a depth clear is passed on.
        case CZ_CLASS_UNTOUCHED:
            if ((s & CzBit::DEPTH_CLEARED) != 0) {
                w |= 0x70;
            }
            break;
        default:
            w |= s;
            break;
    }
}

template <typename Impl>
void CoarseZCommon<Impl>::MergeCoarseZWhenSecCmdBufCzOn(uint32_t s)
{
    uint32_t& w = m_state.word;
    // The checks below need the primary's word from before the merge. After `w |= s` the stop bits
    // and directions of both sides would be mixed and a conflict could no longer be seen.
    const uint32_t old = w;
    switch (CoarseZUtils::StateClass(old)) {
        case CZ_CLASS_ON:
            w |= s;
            // The secondary was recorded without knowledge of the primary's stops. If it tests or
            // updates after the primary had to stop, or follows another direction, its draws
            // contradict the primary and coarse Z goes off altogether.
            if ((CoarseZUtils::IsRemainingDrawStopCzTest(old) && CoarseZUtils::IsAnyDrawCzTestEnable(s)) ||
                (CoarseZUtils::IsRemainingDrawStopCzUpdate(old) && CoarseZUtils::IsAnyDrawCzUpdateEnable(s)) ||
                CoarseZUtils::GetCompareOpDirFromCzFlag(old) != CoarseZUtils::GetCompareOpDirFromCzFlag(s)) {
                DisableMainSwitchCz();
            }
            break;
        // The primary has nothing of its own to keep, so it takes over the secondary's word whole,
        // which also removes the UNTOUCHED bit.
        case CZ_CLASS_UNTOUCHED:
            w = s;
            break;
        // The primary already holds draws without coarse Z, and the secondary's draws relied on
        // it, so the two cannot share one frame setting.
        default:
            DisableMainSwitchCz();
            break;
    }
}

// The member templates are defined in this source file, so other translation units can link to
// them only through this explicit instantiation. The same goes for the instantiations further
// down.
template class CoarseZCommon<CoarseZInternal>;

// ---- coarse-Z buffers ----------------------------------------------------------------

// Most command buffers never keep a coarse-Z buffer: the map takes its
// room at the first entry, so making a buffer allocates nothing for it.
CoarseZInternal::CoarseZInternal(const HostMemAllocator& allocator) : m_buffers(allocator) {}

// Entry point at the end of a frame. The word is read by ConfigFbdCz first and reset only
// afterwards; on an error it returns early and the state stays as it was.
ErrorCode CoarseZInternal::BuildAndSetCzBuffer(CommandMemAllocator* memory, CommandListPool& pool, GpuFbd* fbd,
                                               ConfigInfo& config, const BinInfo& bins)
{
    const ErrorCode result = ConfigFbdCz(memory, pool, fbd, config, bins);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Inside a local group the next member keeps rendering the same depth,
    // so only the direction carries over until the tail.
    if (config.insideLocalGroup == 0 || config.tailSubpass != 0) {
        ResetCzState();
    } else {
        m_state.word &= CzBit::DIRECTIONS;
    }
    return EC_SUCCESS;
}

ErrorCode CoarseZInternal::ConfigFbdCz(CommandMemAllocator* memory, CommandListPool& pool, GpuFbd* fbd,
                                       ConfigInfo& config, const BinInfo& bins)
{
    const uint32_t w = m_state.word;
    // Asks for a frame with depth that is neither resumed nor suspended and has at least two
    // draws. A single draw has no earlier depth in the frame to be tested against.
    bool enable = GpuFbdGetNoDepth(fbd) == 0 && (w & CzBit::MAIN_SWITCH_OFF) == 0 && config.resumeOrSuspend == 0 &&
                  bins.drawCount >= 2;
    // With a state bundle the word's FBD_CZ bit is not consulted and the enable field is not
    // switched on here; only the general conditions above can still turn it off.
    if (config.stateBundleMode == 0) {
        enable = enable && CoarseZUtils::CzStateGetFbdCzEnable(w);
        GpuFbdSetCzEnable(fbd, GpuFbdCzEnable{enable ? 1U : 0U});
    }
    if (!enable) {
        // The depth is cleared without a coarse-Z buffer that follows it, so a buffer kept for
        // this image no longer describes its contents. Dropping the flag makes GetReuseMode refuse
        // it later.
        if ((config.reuseHandle == CZ_REUSE_CLEARED || (w & CzBit::DEPTH_CLEARED) != 0) &&
            HasCzBuffer(config.depthImage)) {
            config.depthImage->SetEnhanceInfo<bool>(ENHANCE_FLAG_CZ_BUFFER_REUSABLE, false);
        }
        GpuFbdSetCzEnable(fbd, GpuFbdCzEnable{0});
        return EC_SUCCESS;
    }
    CzBufferInfo info = {};
    const ErrorCode result = GetCzBufferInfo(memory, pool, fbd, config, info);
    if (result != EC_SUCCESS) {
        return result;
    }
    GpuFbdSetCzStoreZminAsMajor(fbd, GpuFbdCzStoreZminAsMajor{info.zMinAsMajor});
    GpuFbdSetCzWriteAddress(fbd, info.writeAddress);
    GpuFbdSetCzWriteRowStride(fbd, info.rowStride);
    GpuFbdSetCzWriteSurfaceStride(fbd, info.surfaceStride);
    return EC_SUCCESS;
}

// Fills `info` in a fixed order: direction and strides first, because GetReuseMode compares them
// with the kept buffer, then the reuse mode, because GetCzWriteAddress branches on it.
ErrorCode CoarseZInternal::GetCzBufferInfo(CommandMemAllocator* memory, CommandListPool& pool, GpuFbd* fbd,
                                           ConfigInfo& config, CzBufferInfo& info)
{
    // The clear value is the farthest depth for the direction: 0 when only GREATER is set, all
    // ones otherwise, so a freshly cleared buffer rejects nothing. With no direction the LESS
    // setup is used.
    if ((m_state.word & CzBit::LESS) == 0 && (m_state.word & CzBit::GREATER) != 0) {
        info.zMinAsMajor = 1;
        info.clearValue = 0;
    } else {
        info.zMinAsMajor = 0;
        info.clearValue = 0xFFFFFFFFU;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    ScaledSize(fbd, width, height);
    // For 1920x1080 without MSAA the width is already a multiple of 128, so a row takes 1920 / 64
    // * 2 = 60 bytes. The height rounds up to 1152, which makes a surface 60 * 1152 = 69120 bytes,
    // and the size is that times the layer count.
    info.rowStride = AlignUp(width, CZ_ALIGN_PIXELS) / 64 * CZ_BYTES_PER_64_PIXELS;
    info.surfaceStride = info.rowStride * AlignUp(height, CZ_ALIGN_PIXELS);
    info.size = info.surfaceStride * GpuFbdGetNumLayers(fbd);
    info.reuseMode = GetReuseMode(fbd, config, info);
    ErrorCode error = EC_SUCCESS;
    info.writeAddress = GetCzWriteAddress(memory, pool, config, info, error);
    return error;
}

// Returns 1 if the buffer kept for the depth image can serve this frame, and 0 if a new one has to
// be allocated and cleared. Apart from the flag it may drop on the image, it changes nothing.
uint32_t CoarseZInternal::GetReuseMode(const GpuFbd* fbd, const ConfigInfo& config, CzBufferInfo info)
{
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableCzBufferReuse)) {
        return 0;
    }
    Image* image = config.depthImage;
    if (CoarseZUtils::IsRemainingDrawStopCzTest(m_state.word)) {
        if (image != nullptr) {
            image->SetEnhanceInfo<bool>(ENHANCE_FLAG_CZ_BUFFER_REUSABLE, false);
        }
        return 0;
    }
    // HasCzBuffer has to pass before the lookups further down, which read the map entry directly.
    // Only single-layer frames reuse a buffer.
    if (GpuFbdGetNumLayers(fbd) != 1 || image == nullptr ||
        !image->GetEnhanceInfo<bool>(ENHANCE_FLAG_CZ_BUFFER_REUSABLE, 0, 0) || !HasCzBuffer(image)) {
        return 0;
    }
    // The kept buffer matches the depth only if that depth was loaded unchanged; a clear, at the
    // start or midway, starts from other values.
    if ((m_state.word & CzBit::DEPTH_CLEARED) != 0 || config.reuseHandle != CZ_REUSE_LOADED) {
        return 0;
    }
    // The old contents can be read only under the same direction and layout. A frame of another
    // width, for example, has a different row stride and gets a new buffer.
    if (GetZMinAsMajorFromCzBufferMap(image) != info.zMinAsMajor ||
        GetRowStrideFromCzBufferMap(image) != info.rowStride ||
        GetSurfaceStrideFromCzBufferMap(image) != info.surfaceStride) {
        return 0;
    }
    // A frame that only tests can share the kept buffer. One that updates it gets its own.
    return CoarseZUtils::IsAnyDrawCzUpdateEnable(m_state.word) ? 0 : 1;
}

// Returns the kept address or that of a new, cleared buffer. On failure it returns 0 and the cause
// is in `error`, which is left alone on the reuse path.
uint64_t CoarseZInternal::GetCzWriteAddress(CommandMemAllocator* memory, CommandListPool& pool, ConfigInfo& config,
                                            CzBufferInfo& info, ErrorCode& error)
{
    Image* image = config.depthImage;
    if (info.reuseMode == 1) {
        return GetCzAddrFromCzBufferMap(image);
    }
    uint64_t address = 0;
    error = AllocAndClearCzBuffer(memory, pool, info.size, address, info.clearValue);
    if (error != EC_SUCCESS) {
        return 0;
    }
    // Keeps the new buffer for later frames only if the image allows reuse. An existing entry is
    // replaced only when this frame has a direction, so a frame without one does not push out a
    // useful buffer.
    if (image != nullptr && image->GetEnhanceInfo<bool>(ENHANCE_FLAG_CZ_BUFFER_REUSABLE, 0, 0) &&
        (!HasCzBuffer(image) || (m_state.word & CzBit::DIRECTIONS) != 0)) {
        // Set before the insertion because the map stores a copy of `info`; the caller assigns the
        // same address only after this returns.
        info.writeAddress = address;
        InsertCzBufferMap(image, address, info);
    }
    return address;
}

ErrorCode CoarseZInternal::AllocAndClearCzBuffer(CommandMemAllocator* memory, CommandListPool& pool, uint64_t size,
                                                 uint64_t& address, uint32_t clearValue)
{
    DevMemAllocInfo allocInfo = SysCacheInfo();
    // A missing allocator is treated like a failed allocation. This check is also what lets
    // ClearCzBuffer dereference `memory`, since a nonzero address implies a real allocator.
    address = memory == nullptr
                  ? 0
                  : memory->AllocGpuMem(size, CZ_BUFFER_ALIGNMENT, DEV_MEM_TYPE_CMD_GPU_BUFFER, &allocInfo);
    if (address == 0) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Allocate coarse z buffer failed!\n");
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    return ClearCzBuffer(memory, pool, address, size, clearValue);
}

ErrorCode CoarseZInternal::ClearCzBuffer(CommandMemAllocator* memory, CommandListPool& pool, uint64_t address,
                                         uint64_t size, uint32_t clearValue)
{
    const ErrorCode result = Fcp::BufferClear(clearValue, address, size, "").Emit(*memory, pool, BUFFER_CLEAR_EMIT);
    if (result != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Clear coarse z buffer failed!\n");
    }
    return result;
}

void CoarseZInternal::InsertCzBufferMap(Image* image, uint64_t address, const CzBufferInfo& info)
{
    if (image == nullptr) {
        return;
    }
    // One entry per image: a second buffer for the same image overwrites the address and the
    // layout together, so the two always belong to each other.
    auto found = m_buffers.Find(image);
    if (found != m_buffers.End()) {
        found->second = {address, info};
        return;
    }
    if (m_buffers.Empty()) {
        // Does nothing once the map has its room (a reset keeps it).
        (void)m_buffers.Init(CZ_BUFFER_BUCKETS);
    }
    // Without room for the entry the buffer only serves this frame.
    (void)m_buffers.Emplace(image, KeptBuffer{address, info});
}

bool CoarseZInternal::HasCzBuffer(const Image* image) const
{
    return image != nullptr && m_buffers.Find(const_cast<Image*>(image)) != m_buffers.End();
}

// These four lookups expect an entry for the image. GetReuseMode makes sure of that through
// HasCzBuffer before it reads the layout or returns 1.
uint64_t CoarseZInternal::GetCzAddrFromCzBufferMap(Image* image) const { return m_buffers.At(image).address; }
uint64_t CoarseZInternal::GetRowStrideFromCzBufferMap(Image* image) const
{
    return m_buffers.At(image).info.rowStride;
}
uint64_t CoarseZInternal::GetSurfaceStrideFromCzBufferMap(Image* image) const
{
    return m_buffers.At(image).info.surfaceStride;
}
uint32_t CoarseZInternal::GetZMinAsMajorFromCzBufferMap(Image* image) const
{
    return m_buffers.At(image).info.zMinAsMajor;
}

// ---- draw discard ------------------------------------------------------------------------

template <typename Impl>
ErrorCode DrawDiscardCommon<Impl>::BuildAndSetDzBuffer(CommandMemAllocator* memory, CommandListPool& pool, GpuFbd* fbd,
                                                       const ConfigInfo& config)
{
    // The switch works by resetting the state before it is read; ConfigFbdDz still runs. The
    // second reset below starts the next frame afresh, but only after success.
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableDrawDiscard)) {
        ResetDzState();
    }
    const ErrorCode result = GetImpl().ConfigFbdDz(memory, pool, fbd, config);
    if (result != EC_SUCCESS) {
        return result;
    }
    ResetDzState();
    return EC_SUCCESS;
}

template class DrawDiscardCommon<DrawDiscardInternal>;

ErrorCode DrawDiscardInternal::ConfigFbdDz(CommandMemAllocator* memory, CommandListPool& pool, GpuFbd* fbd,
                                           const ConfigInfo& config)
{
    // Draw discard relies on the coarse-Z buffer, so without a write address in the descriptor it
    // stays off.
    if (GpuFbdGetCzWriteAddress(fbd) == 0 || config.resumeOrSuspend != 0 || GpuFbdGetNoDepth(fbd) != 0) {
        GpuFbdSetDzEnable(fbd, GpuFbdDzEnable{0});
        return EC_SUCCESS;
    }
    if (config.stateBundleMode == 0) {
        m_dzEnabled = false;
        if (m_state.anyDrawDz && GpuFbdGetCzEnable(fbd) != 0) {
            // A later member of a local group continues depth begun by the members before it, so
            // it needs no BCZ update of its own. A head member or a frame outside a group does.
            m_dzEnabled = config.insideLocalGroup != 0 && config.headSubpass == 0 ? true : m_state.anyBczUpdate;
        }
        if (!m_dzEnabled) {
            GpuFbdSetDzEnable(fbd, GpuFbdDzEnable{0});
            return EC_SUCCESS;
        }
        GpuFbdSetDzEnable(fbd, GpuFbdDzEnable{1});
    }
    uint32_t rowStride = 0;
    uint32_t surfaceStride = 0;
    CalcuDZBufferRowAndSurfaceStride(fbd, rowStride, surfaceStride);
    // Widened before the multiplication so that the product of stride and surface count is
    // computed in 64 bits.
    const uint64_t size = static_cast<uint64_t>(surfaceStride) * DZ_SURFACES;
    const uint64_t address =
        memory == nullptr ? 0 : memory->AllocGpuMem(size, DZ_BUFFER_ALIGNMENT, DEV_MEM_TYPE_CMD_GPU_BUFFER, nullptr);
    if (address == 0) {
        // The frame would read a buffer that does not exist.
        GpuFbdSetDzEnable(fbd, GpuFbdDzEnable{0});
        m_dzEnabled = false;
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Allocate dz buffer failed!\n");
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    const ErrorCode cleared = Fcp::BufferClear(DZ_CLEAR_VALUE, address, size, "").Emit(*memory, pool, BUFFER_CLEAR_EMIT);
    if (cleared != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Clear dz buffer failed!\n");
        return cleared;
    }
    // The address and strides are written only once the clear has been emitted, so the descriptor
    // never points at a buffer without a clear ahead of it.
    GpuFbdSetDzWriteAddress(fbd, address);
    GpuFbdSetDzWriteRowStride(fbd, rowStride);
    GpuFbdSetDzWriteSurfaceStride(fbd, surfaceStride);
    return EC_SUCCESS;
}

void CalcuDZBufferRowAndSurfaceStride(const GpuFbd* fbd, uint32_t& rowStride, uint32_t& surfaceStride)
{
    const GpuFbdEffectiveTileSize ts = GpuFbdGetEffectiveTileSize(fbd);
    const Gpu::TileDimensions tile = Gpu::FbdTileDimensions(ts);
    uint32_t tileWidth = tile.width;
    uint32_t tileHeight = tile.height;
    uint32_t width = GpuFbdGetWidth(fbd);
    uint32_t height = GpuFbdGetHeight(fbd);
    const uint32_t msaa = GpuFbdGetMsaaMode(fbd);
    // Tile and frame grow by the same factors, so the comparison below covers the same number of
    // tiles with or without multisampling.
    if (msaa == GPU_FBD_MSAA_4X) {
        tileWidth *= 2;
        tileHeight *= 2;
        width *= 2;
        height *= 2;
    } else if (msaa == GPU_FBD_MSAA_2X) {
        tileHeight *= 2;
        height *= 2;
    }
    // The low bit of the tile size value picks the axis that spans 64 tiles; the other spans 32.
    // If an even value meant 32x32 tiles, a 1920x1080 frame would give a = min(2048, 1920) = 1920
    // and b = min(1024, 1080) = 1024, hence a row stride of 1920 / 128 = 15 and a surface stride
    // of 15 * 1024 = 15360.
    const bool even = (static_cast<uint32_t>(ts) & 1U) == 0;
    uint32_t a = even ? tileWidth * 64 : tileWidth * 32;
    uint32_t b = even ? tileHeight * 32 : tileHeight * 64;
    a = AlignUp(a < width ? a : width, 128);
    b = AlignUp(b < height ? b : height, 128);
    rowStride = a / 128;
    surfaceStride = rowStride * b;
}

// ---- partial clear ------------------------------------------------------------------------

template <typename Impl>
void PartialClearCommon<Impl>::BuildPartialClearInfo(const RenderTargetState& state, uint32_t renderTargetMask,
                                                     uint32_t rectCount, const Range2D& rect)
{
    if (CheckPartialClear(state, rectCount, renderTargetMask)) {
        m_info.recorded = true;
        m_info.rect = rect;
    }
}

template <typename Impl>
bool PartialClearCommon<Impl>::CheckPartialClear(const RenderTargetState& state, uint32_t rectCount,
                                                 uint32_t renderTargetMask) const
{
    // The record must describe the frame's only restriction, so a frame that has loaded in a
    // fragment shader, blended, been split by suspend or resume, or clears several rectangles is
    // refused.
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisablePartialClear) || m_info.recorded || m_fsLoadSeen || m_blendSeen ||
        rectCount != 1 || state.suspendResume) {
        return false;
    }
    // Every colour attachment has to be part of the clear. With two attachments a mask of 0x3
    // passes, while 0x1 leaves one out and fails.
    const uint32_t colours = static_cast<uint32_t>(PopCount(renderTargetMask & 0xFFU));
    // The stencil format only counts when there is no depth format; a combined format is found
    // through either.
    const uint32_t d = state.depthFormat != 0 ? state.depthFormat : state.stencilFormat;
    if (colours != state.colorAttachmentCount) {
        return false;
    }
    if (d == 0) {
        return true;
    }
    const VkFormat format = static_cast<VkFormat>(d);
    // Must agree in both directions: a combined depth-stencil format needs both mask bits, and a
    // depth-only format fails if the stencil bit is set as well.
    return FormatQuery::HasDepthComponent(format) == ((renderTargetMask & CLEAR_MASK_DEPTH) != 0) &&
           FormatQuery::HasStencilComponent(format) == ((renderTargetMask & CLEAR_MASK_STENCIL) != 0);
}

template <typename Impl>
ErrorCode PartialClearCommon<Impl>::CheckAndConfigFbd(GpuFbd* fbd)
{
    (void)GetImpl().ConfigFbdPartialClear(fbd);
    Reset();
    return EC_SUCCESS;
}

template class PartialClearCommon<PartialClearInternal>;

ErrorCode PartialClearInternal::ConfigFbdPartialClear(GpuFbd* fbd) const
{
    // The recorded rectangle is applied to the pre-frame draw, so without a pre-frame, or with
    // another texture coordinate mode, there is nothing to patch.
    if (!m_info.recorded || GpuFbdGetPreFrame(fbd) == 0 || GpuFbdGetPreFrameTexcoordMode(fbd) != 0) {
        return EC_SUCCESS;
    }
    // Descriptors in command memory have the same CPU and GPU address.
    const uint64_t dcdAddress = GpuFbdGetFrameShaderAddress(fbd, reinterpret_cast<uint64_t>(fbd));
    const GpuDcd* dcd = reinterpret_cast<const GpuDcd*>(dcdAddress);
    if (dcd == nullptr) {
        return EC_SUCCESS;
    }
    // The draw descriptor stores its pointers in 32 bits. They are widened with the descriptor's
    // own address as the base, so the state it points to must lie in the same address range.
    GpuDyd* dyd = reinterpret_cast<GpuDyd*>(
        Utils::GpuDescriptorAddrGet64addrFrom32addr(dcdAddress, static_cast<unsigned int>(GpuDcdGetDydPtr(dcd))));
    GpuPso* pso = reinterpret_cast<GpuPso*>(
        Utils::GpuDescriptorAddrGet64addrFrom32addr(dcdAddress, static_cast<unsigned int>(GpuDcdGetPsoPtr(dcd))));
    if (dyd != nullptr) {
        GpuVpd* vpd = GpuDydGetVpd0(dyd);
        vpd->scissor_min_x = static_cast<uint16_t>(m_info.rect.x0);
        vpd->scissor_min_y = static_cast<uint16_t>(m_info.rect.y0);
        vpd->scissor_max_x = static_cast<uint16_t>(m_info.rect.x1 + 1);
        vpd->scissor_max_y = static_cast<uint16_t>(m_info.rect.y1 + 1);
    }
    if (pso != nullptr) {
        GpuRsdSetScissorMode(GpuPsoGetRsd(pso), 1);
    }
    return EC_SUCCESS;
}

// ---- single bin --------------------------------------------------------------------------

ErrorCode OneBinInternal::CheckAndConfigFbd(GpuFbd* fbd, const ConfigInfo& config, const BinInfo& bins)
{
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableOneBin) || config.resumeOrSuspend != 0) {
        return EC_SUCCESS;
    }
    // The `last...` fields describe the most recent draw. They speak for the whole frame only
    // because exactly one direct draw is required here.
    const bool oneDraw = bins.drawCount == 1 && bins.anyIndirect == 0;
    const bool small =
        (bins.lastCount == 3 || bins.lastCount == 4 || bins.lastCount == 6) && bins.lastInstanceCount == 1;
    const bool oneLayer = GpuFbdGetMultiViewEnable(fbd) != 1 && GpuFbdGetNumLayers(fbd) <= 1;
    const bool plain = GpuFbdGetVrEnable(fbd) != 1 && config.insideLocalGroup == 0 &&
                       GpuFbdGetSubPassNumber(fbd) <= 1 && GpuFbdGetPreFrame(fbd) == 0;
    // Six vertices in one instance pass; six in two instances or five in one do not. The bit is
    // only ever set here, so a frame that fails keeps what its descriptor already holds.
    if (oneDraw && small && oneLayer && plain) {
        GpuFbdSetOneBinEnable(fbd, GpuFbdOneBinEnable{1});
    }
    return EC_SUCCESS;
}

// ---- bin sorting ---------------------------------------------------------------------------

bool BinPrimitiveSortInternal::CheckByDrawCall(const BinSortParam& param, const BinInfo& bins)
{
    // An indirect draw has its counts in GPU memory, unknown at recording time, so it passes
    // whatever the total is.
    return !Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableBinSort) &&
           (bins.anyIndirect != 0 || bins.totalCount >= BIN_SORT_MIN_COUNT) && !param.insideLocalGroup &&
           param.reserved == 0 && !param.resumeOrSuspend;
}

// Works out the bin grid and allocates scratch memory. `out` is written only on success, and the
// allocation comes last so that a refused frame takes no memory.
bool BinPrimitiveSortInternal::CheckByEndSubpass(CommandMemAllocator& memory, uint32_t slices, uint32_t tileSizeIndex,
                                                 const Range2D& box, BinSizeInfo& out)
{
    const uint32_t width = box.x1 == box.x0 ? 1 : box.x1 - box.x0;
    const uint32_t height = box.y1 == box.y0 ? 1 : box.y1 - box.y0;
    // The box has to start at the origin. An empty one is refused too: x1 = 0 gives a width of 1,
    // which differs from x1. The index is checked before it is cast to a tile size.
    if (box.x0 != 0 || box.y0 != 0 || width != box.x1 || height != box.y1 || tileSizeIndex > 7) {
        return false;
    }
    const Gpu::TileDimensions tile = Gpu::FbdTileDimensions(static_cast<GpuFbdEffectiveTileSize>(tileSizeIndex));
    const uint32_t binsX = (width + tile.width - 1) / tile.width;
    const uint32_t binsY = (height + tile.height - 1) / tile.height;
    if (binsX < 8 || binsY < 2) {
        return false;
    }
    // Odd bin counts round up to even ones: 9x3 bins become 10x4, so one slice makes 40 in total.
    const uint32_t binsXEven = AlignUp(binsX, 2);
    const uint32_t binsYEven = AlignUp(binsY, 2);
    if (binsXEven > BIN_SORT_MAX_BINS || binsYEven > BIN_SORT_MAX_BINS || slices > BIN_SORT_MAX_BINS) {
        return false;
    }
    const uint64_t total = static_cast<uint64_t>(slices) * binsXEven * binsYEven;
    // At least 8x2 bins are certain by now, so the lower bound only catches a slice count of zero.
    // The upper bound is needed besides the check of each factor because their product can still
    // exceed the limit.
    if (total <= 8 || total > BIN_SORT_MAX_BINS) {
        return false;
    }
    const uint64_t scratch = memory.AllocSameVa(static_cast<uint64_t>(slices) * BIN_SORT_SCRATCH_PER_SLICE, 64,
                                                DEV_MEM_TYPE_CMD_SAME_VA, nullptr);
    if (scratch == 0) {
        return false;
    }
    out = {slices, binsX, binsY, binsXEven, binsYEven, scratch};
    return true;
}

// Cleans and invalidates the tiler and L2 caches on the binning channel. It has to be emitted
// ahead of the sort, which otherwise might read bin data that is still in a cache.
template <typename Impl>
ErrorCode BinPrimitiveSortCommon<Impl>::BuildAndEmitCfdJob(CommandListPool& pool, CommandMemAllocator& memory)
{
    const CacheFlushEmitInfo emit = {Gpu::EMIT_CHANNEL_BINNING, false, ""};
    return CacheFlushJobBuilder::Emit(emit, pool, memory, 0, GpuCfdInvalidateTilerCache{1}, GpuCfdCleanTilerCache{1},
                                      GpuCfdInvalidateL2Rw{1}, GpuCfdCleanL2Rw{1}, GpuCfdBinningEnable{1});
}

template class BinPrimitiveSortCommon<BinPrimitiveSortInternal>;

ErrorCode BinPrimitiveSortInternal::BuildAndEmitFcpJob(CommandListPool& pool, CommandMemAllocator& memory,
                                                       BinSizeInfo& bins, GpuTjd* tiler)
{
    // The field offset is counted in bits, so it is divided by 8 to get the byte address within
    // the tiling job.
    Fcp::BinSortInfo info = {bins.slices,
                             bins.binsX,
                             bins.binsY,
                             bins.binsXEven,
                             bins.binsYEven,
                             // The sort finds the bin data through the tiling job's heap address.
                             reinterpret_cast<uint64_t>(tiler) + DescLayout::Tjd::HeapAddress::offset / 8,
                             bins.scratch};
    Fcp::BinPrimitiveSortBuilder builder(info);
    return builder.Emit(memory, pool, BIN_SORT_EMIT);
}

void BinPrimitiveSortInternal::CheckAndConfig(CommandListPool& pool, CommandMemAllocator& memory, GpuTjd* tiler,
                                              HandlePreEmitInfo info, uint64_t& scratch)
{
    // Zero tells the caller that no sort was set up; every early return below leaves it that way.
    scratch = 0;
    if (!info.binSortRequested || tiler == nullptr) {
        return;
    }
    BinSizeInfo bins = {};
    if (!CheckByEndSubpass(memory, info.slices, info.tileSizeIndex, info.boundBox, bins)) {
        return;
    }
    GpuTjdSetBinSortingEnable(tiler, GpuTjdBinSortingEnable{1});
    if (BuildAndEmitCfdJob(pool, memory) != EC_SUCCESS) {
        return;
    }
    (void)BuildAndEmitFcpJob(pool, memory, bins, tiler);
    scratch = bins.scratch;
}

// ---- load/store analysis ------------------------------------------------------------------------

void LdStOpInternal::SetLdStOpInfoForClearAttachment(uint32_t count, const AttachmentClear* clears)
{
    if (clears == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t aspect = clears[i].aspectMask;
        // Either aspect marks both depth and stencil: a stencil-only clear also has the depth
        // written back, and both are read back first.
        if ((aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) != 0) {
            m_info.writeBackMask |= WRITE_BACK_DEPTH | WRITE_BACK_STENCIL;
            m_info.depthStencilReadBack = 1;
            m_info.valid = 1;
        } else if ((aspect & VK_IMAGE_ASPECT_COLOR_BIT) != 0 && clears[i].colorAttachment < 32) {
            // The bound of 32 in the condition above keeps this shift defined. It also filters out
            // VK_ATTACHMENT_UNUSED, which is all ones, and such an entry does not make the info
            // valid.
            m_info.writeBackMask |= 1U << clears[i].colorAttachment;
            m_info.valid = 1;
        }
    }
}

}  // namespace Core
