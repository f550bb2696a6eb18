/*
 * Answers per-subpass questions about a rendering from subpass and attachment tables it holds by
 * pointer. Simple getters go through GetSubpass and GetAttachmentDescription, which substitute a
 * shared empty entry for a bad index; the longer queries use FindSubpass and FindAttachment and
 * handle null themselves. The first-use and last-use tables, the views and the dependencies feed
 * the effective load and store ops, and those in turn decide the clear, resolve and readback
 * answers. Output masks are only ever OR-ed into, so the caller chooses their starting value.
 */
#include "umd/vulkan/renderpass/rendering_info.h"

#include "umd/vulkan/renderpass/pixel_local_operation.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

namespace {

constexpr uint32_t FORMAT_D24_UNORM_S8_UINT = VK_FORMAT_D24_UNORM_S8_UINT;
constexpr uint32_t FORMAT_D32_SFLOAT_S8_UINT = VK_FORMAT_D32_SFLOAT_S8_UINT;
// Used as a write-back mask when only the declared ops and the use tables should count: with each
// bit set, IsStoreOpOptimizationEnable finds no colour location masked out.
constexpr uint32_t NO_WRITE_BACK_OPTIMIZATION = 0xFFFFFFFFu;
// An unused colour reference is sized as a 32-bit target.
constexpr uint32_t UNUSED_COLOR_BPP = 32;

bool Contains(const Utils::Vector<uint32_t>& values, uint32_t value)
{
    for (uint32_t v : values) {
        if (v == value) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace Yuv {

bool IsYuvOutput(const ImageViewVector& imageViews)
{
    // A single Y'CbCr view is enough to make the whole set a YUV output. Null entries are skipped,
    // and an empty list gives false.
    for (const ImageView* view : imageViews) {
        if (view != nullptr && FormatQuery::IsYuv(view->GetFormat())) {
            return true;
        }
    }
    return false;
}

}  // namespace Yuv

void RenderingInfoCommon::ClearRenderingInfo()
{
    // Only the references are dropped; the tables themselves are not freed here. Afterwards the
    // subpass count and the local group sizes read as 0 until the pointers are set again.
    m_attachments = nullptr;
    m_subpasses = nullptr;
    m_localGroupSizeDict = nullptr;
    m_device = nullptr;
    m_frameBufferWidth = 0;
    m_frameBufferHeight = 0;
    m_numLayers = 0;
}

uint32_t RenderingInfoCommon::GetSubpassCount() const
{
    return m_subpasses == nullptr ? 0 : static_cast<uint32_t>(m_subpasses->Size());
}

const Subpass* RenderingInfoCommon::FindSubpass(uint32_t i) const
{
    return RenderPassDetail::CheckedSubpass(m_subpasses, i);
}

const AttachmentInfo* RenderingInfoCommon::FindAttachment(uint32_t a) const
{
    return RenderPassDetail::CheckedAttachment(m_attachments, a);
}

const Subpass& RenderingInfoCommon::GetSubpass(uint32_t i) const
{
    const Subpass* subpass = FindSubpass(i);
    // The fallback lets getters chain straight into the result without a null check. Code that
    // must tell a missing subpass from an empty one has to call FindSubpass instead.
    return subpass != nullptr ? *subpass : RenderPassDetail::EmptySubpass();
}

const AttachmentInfo& RenderingInfoCommon::GetAttachmentDescription(uint32_t a) const
{
    const AttachmentInfo* attachment = FindAttachment(a);
    return attachment != nullptr ? *attachment : RenderPassDetail::UnusedAttachment();
}

uint32_t RenderingInfoCommon::GetNumColorAttachmentsInSubpass(uint32_t i) const
{
    return static_cast<uint32_t>(GetSubpass(i).colorAttachments.attachments.Size());
}

uint32_t RenderingInfoCommon::GetColorAttachmentInSubpass(uint32_t location, uint32_t i) const
{
    const Utils::Vector<uint32_t>& colors = GetSubpass(i).colorAttachments.attachments;
    // A location past the end reads the same as an explicitly unused reference, so callers may
    // walk a fixed number of slots without asking for the size first.
    return location < colors.Size() ? colors[location] : ATTACHMENT_UNUSED;
}

uint32_t RenderingInfoCommon::GetColorAttachmentFormatInSubpass(uint32_t location, uint32_t i) const
{
    const uint32_t a = GetColorAttachmentInSubpass(location, i);
    // 0 stands for an unused reference. Testing the index first keeps the unused marker from being
    // looked up as if it were an attachment.
    return IsAttachmentIndexValid(a) ? GetAttachmentDescription(a).format : 0;
}

uint32_t RenderingInfoCommon::GetColorAttachmentLayoutInSubpass(uint32_t location, uint32_t i) const
{
    const Utils::Vector<uint32_t>& layouts = GetSubpass(i).colorAttachments.layouts;
    // Here 0 only means the location is out of range; it is not a marker for an unused attachment,
    // which has to be checked through the attachment index.
    return location < layouts.Size() ? layouts[location] : 0;
}

const Utils::Vector<uint32_t>& RenderingInfoCommon::GetResolveAttachmentArrayInSubpass(uint32_t i) const
{
    return GetSubpass(i).resolveAttachments.attachments;
}

uint32_t RenderingInfoCommon::GetResolveAttachmentInSubpass(uint32_t location, uint32_t i) const
{
    const Utils::Vector<uint32_t>& resolves = GetSubpass(i).resolveAttachments.attachments;
    return location < resolves.Size() ? resolves[location] : ATTACHMENT_UNUSED;
}

uint32_t RenderingInfoCommon::GetResolveAttachmentLayoutInSubpass(uint32_t location, uint32_t i) const
{
    const Utils::Vector<uint32_t>& layouts = GetSubpass(i).resolveAttachments.layouts;
    return location < layouts.Size() ? layouts[location] : 0;
}

uint32_t RenderingInfoCommon::GetDepthStencilAttachmentInSubpass(uint32_t i) const
{
    return GetSubpass(i).depthStencilAttachment;
}

uint32_t RenderingInfoCommon::GetDepthStencilAttachmentFormatInSubpass(uint32_t i) const
{
    const uint32_t a = GetDepthStencilAttachmentInSubpass(i);
    return IsAttachmentIndexValid(a) ? GetAttachmentDescription(a).format : 0;
}

uint32_t RenderingInfoCommon::GetDepthStencilResolveAttachmentInSubpass(uint32_t i) const
{
    return GetSubpass(i).depthStencilResolveAttachment;
}

bool RenderingInfoCommon::HasDepthStencilAttachmentInSubpass(uint32_t i) const
{
    return IsAttachmentIndexValid(GetDepthStencilAttachmentInSubpass(i));
}

bool RenderingInfoCommon::HasDepthAttachmentInSubpass(uint32_t i) const
{
    const uint32_t a = GetDepthStencilAttachmentInSubpass(i);
    if (!IsAttachmentIndexValid(a)) {
        return false;
    }
    const AttachmentInfo* info = FindAttachment(a);
    // The format alone is not enough: a depth-stencil format whose depthAspectAbsent is set has no
    // depth here. The stencil query applies the same rule with its own flag.
    return info != nullptr && FormatQuery::HasDepthComponent(info->format) && info->depthAspectAbsent == 0;
}

bool RenderingInfoCommon::HasStencilAttachmentInSubpass(uint32_t i) const
{
    const uint32_t a = GetDepthStencilAttachmentInSubpass(i);
    if (!IsAttachmentIndexValid(a)) {
        return false;
    }
    const AttachmentInfo* info = FindAttachment(a);
    return info != nullptr && FormatQuery::HasStencilComponent(info->format) && info->stencilAspectAbsent == 0;
}

const Utils::Vector<uint32_t>& RenderingInfoCommon::GetInputAttachmentArrayInSubpass(uint32_t i) const
{
    return GetSubpass(i).inputAttachments.attachments;
}

const Utils::Vector<uint32_t>& RenderingInfoCommon::GetPreserveAttachmentArrayInSubpass(uint32_t i) const
{
    return GetSubpass(i).preserveAttachments;
}

uint32_t RenderingInfoCommon::GetOutputAttachmentIndexInSubpass(uint32_t location, uint32_t i) const
{
    return GetSubpass(i).GetOutputAttachmentIndex(location);
}

const Utils::Vector<uint32_t>& RenderingInfoCommon::GetOutputAttachmentsInSubpass(uint32_t i) const
{
    return GetSubpass(i).GetOutputAttachments();
}

const ShadingRateInfo& RenderingInfoCommon::GetShadingRateInfoInSubpass(uint32_t i) const
{
    return GetSubpass(i).shadingRateInfo;
}

const MultiviewInfo& RenderingInfoCommon::GetMultiviewInfoInSubpass(uint32_t i) const
{
    return GetSubpass(i).multiviewInfo;
}

uint32_t RenderingInfoCommon::GetSubpassMultiviewViewMaskInSubpass(uint32_t i) const
{
    return GetSubpass(i).multiviewInfo.viewMask;
}

uint32_t RenderingInfoCommon::GetSubpassMultiviewFullViewCountInSubpass(uint32_t viewMask)
{
    // Scans down from the highest view, so the result is the highest set bit plus one and not the
    // number of set bits: mask 0b101 gives 3, although only two views are enabled. An empty mask
    // gives 0.
    for (uint32_t view = MAX_VIEWS; view > 0; --view) {
        if ((viewMask & (1u << (view - 1))) != 0) {
            return view;
        }
    }
    return 0;
}

uint32_t RenderingInfoCommon::GetSampleCountInSubpass(uint32_t i) const
{
    const Subpass* subpass = FindSubpass(i);
    // 0 reports a missing subpass or attachment table. The attachment check is needed because the
    // table is dereferenced for the call.
    return subpass == nullptr || m_attachments == nullptr ? 0 : subpass->GetSampleCount(*m_attachments);
}

uint32_t RenderingInfoCommon::GetMaxColorBppInSubpass(uint32_t i) const
{
    uint32_t maxBpp = 0;
    // The widest reference wins. A subpass whose single colour reference is unused still gives 32,
    // while one with no colour references at all gives 0.
    for (uint32_t a : GetSubpass(i).colorAttachments.attachments) {
        const uint32_t bpp =
            IsAttachmentIndexValid(a) ? FormatQuery::GetBitsPerPixel(GetAttachmentDescription(a).format) : UNUSED_COLOR_BPP;
        maxBpp = bpp > maxBpp ? bpp : maxBpp;
    }
    return maxBpp;
}

bool RenderingInfoCommon::HasSelfDependencyInSubpass(uint32_t i) const
{
    // A self-dependency is an incoming dependency whose source is the subpass itself, so the
    // incoming list alone is enough to find it.
    for (const DependencyInfo& dependency : GetSubpass(i).incomingDependencies) {
        if (dependency.subpass == i) {
            return true;
        }
    }
    return false;
}

ComputedSubpassInfo RenderingInfoCommon::GetComputedSubpassInfoInSubpass(uint32_t i) const
{
    return GetSubpass(i).computedInfo;
}

uint32_t RenderingInfoCommon::GetLocalOperationOrderOfSubpass(uint32_t i) const
{
    return GetSubpass(i).localOperationOrder;
}

uint32_t RenderingInfoCommon::GetSubpassAmountInLocalGroup(uint32_t i) const
{
    if (m_localGroupSizeDict == nullptr) {
        return 0;
    }
    const auto it = m_localGroupSizeDict->Find(i);
    // A missing dictionary and a subpass without an entry both give 0, so a caller must not divide
    // by this or take it for a group of one.
    return it == m_localGroupSizeDict->End() ? 0 : it->second;
}

uint32_t RenderingInfoCommon::FindFirstValidColorAttachmentIndexInSubpass(uint32_t i) const
{
    for (uint32_t a : GetSubpass(i).colorAttachments.attachments) {
        if (IsAttachmentIndexValid(a)) {
            return a;
        }
    }
    return ATTACHMENT_UNUSED;
}

uint32_t RenderingInfoCommon::FindFirstValidRtIndexInSubpass(uint32_t i) const
{
    const Utils::Vector<uint32_t>& colors = GetSubpass(i).colorAttachments.attachments;
    // Returns the location, where the previous method returns the attachment index. For colours
    // {unused, 5} this gives 1 and the other gives 5. With no valid colour both give
    // ATTACHMENT_UNUSED.
    for (uint32_t location = 0; location < colors.Size(); ++location) {
        if (IsAttachmentIndexValid(colors[location])) {
            return location;
        }
    }
    return ATTACHMENT_UNUSED;
}

bool RenderingInfoCommon::ViewOfSlot(const Subpass& subpass, uint32_t viewSlot, uint32_t& view) const
{
    // A slot is a position in the subpass's list of views, not a view number: with views {0, 2},
    // slot 1 means view 2. Without multiview the slot is ignored and view 0 is used. A slot past
    // the list fails, and view is then left unwritten.
    if (subpass.multiviewInfo.viewMask == 0) {
        view = 0;
        return true;
    }
    if (viewSlot >= subpass.multiviewInfo.views.Size()) {
        return false;
    }
    view = subpass.multiviewInfo.views[viewSlot];
    return true;
}

bool RenderingInfoCommon::IsAttachmentUsedAt(const Utils::Vector<uint32_t> AttachmentInfo::*uses,
                                             uint32_t attachment, uint32_t subpass, uint32_t viewSlot) const
{
    const Subpass* s = FindSubpass(subpass);
    const AttachmentInfo* a = FindAttachment(attachment);
    uint32_t view = 0;
    if (s == nullptr || a == nullptr || !ViewOfSlot(*s, viewSlot, view)) {
        return false;
    }
    // The table is indexed by view and holds a subpass index, so the answer may differ between
    // views. With firstUse {0, 2}, subpass 2 is the first user in view 1 but not in view 0. A view
    // beyond the table counts as not used.
    const Utils::Vector<uint32_t>& table = a->*uses;
    return view < table.Size() && table[view] == subpass;
}

bool RenderingInfoCommon::IsAttachmentFirstUsed(uint32_t attachment, uint32_t subpass, uint32_t viewSlot) const
{
    return IsAttachmentUsedAt(&AttachmentInfo::firstUse, attachment, subpass, viewSlot);
}

bool RenderingInfoCommon::IsAttachmentLastUsed(uint32_t attachment, uint32_t subpass, uint32_t viewSlot) const
{
    return IsAttachmentUsedAt(&AttachmentInfo::lastUse, attachment, subpass, viewSlot);
}

bool RenderingInfoCommon::IsAttachmentFirstUsedInAnyView(uint32_t attachment, uint32_t subpass) const
{
    const Subpass* s = FindSubpass(subpass);
    if (s == nullptr) {
        return false;
    }
    // Without multiview one slot is still tried, since ViewOfSlot maps it to view 0; a count of 0
    // would make the answer false for every ordinary subpass.
    const uint64_t slots = s->multiviewInfo.viewMask != 0 ? s->multiviewInfo.views.Size() : 1;
    for (uint32_t slot = 0; slot < slots; ++slot) {
        if (IsAttachmentFirstUsed(attachment, subpass, slot)) {
            return true;
        }
    }
    return false;
}

bool RenderingInfoCommon::IsAttachmentUsedInSubpass(uint32_t subpass, uint32_t attachment) const
{
    const Subpass* s = FindSubpass(subpass);
    const AttachmentInfo* a = FindAttachment(attachment);
    if (s == nullptr || a == nullptr) {
        return false;
    }
    // The format picks which output references are searched: colour and resolve lists for a colour
    // format, the two depth-stencil references otherwise. Input and preserve references are
    // searched for either kind, so a preserved attachment counts as used.
    if (!FormatQuery::IsDepthStencilFormat(a->format)) {
        if (Contains(s->colorAttachments.attachments, attachment) ||
            Contains(s->resolveAttachments.attachments, attachment)) {
            return true;
        }
    } else if (s->depthStencilAttachment == attachment || s->depthStencilResolveAttachment == attachment) {
        return true;
    }
    return Contains(s->inputAttachments.attachments, attachment) || Contains(s->preserveAttachments, attachment);
}

bool RenderingInfoCommon::IsLoadOpOptimizationEnable(uint32_t subpass, uint32_t attachment, uint32_t viewSlot,
                                                     bool stencil, bool depthStencilReadBackEnable) const
{
    const Subpass* s = FindSubpass(subpass);
    const AttachmentInfo* a = FindAttachment(attachment);
    if (s == nullptr || a == nullptr || depthStencilReadBackEnable || s->depthStencilAttachment != attachment) {
        return false;
    }
    // Without depth-stencil readback nothing is loaded from memory: a first
    // use keeps its clear or don't care, everything else is don't care.
    const uint32_t op = stencil ? a->stencilLoadOp : a->loadOp;
    // True means the load may be dropped. A first use declared as clear gives false, so
    // ComputeLoadOpInSubpass goes on and returns the clear; a first use declared as load, or any
    // later use, gives true and becomes don't care.
    return !(IsAttachmentFirstUsed(attachment, subpass, viewSlot) && op != ATTACHMENT_LOAD_OP_LOAD);
}

AttachmentLoadOp RenderingInfoCommon::ComputeLoadOpInSubpass(uint32_t subpass, uint32_t attachment, uint32_t viewSlot,
                                                             bool stencil, bool depthStencilReadBackEnable) const
{
    const Subpass* s = FindSubpass(subpass);
    const AttachmentInfo* a = FindAttachment(attachment);
    if (s == nullptr || a == nullptr) {
        return ATTACHMENT_LOAD_OP_DONT_CARE;
    }
    // This has to come before the first-use test below, which would otherwise return the declared
    // load op even when depth-stencil readback is off.
    if (IsLoadOpOptimizationEnable(subpass, attachment, viewSlot, stencil, depthStencilReadBackEnable)) {
        return ATTACHMENT_LOAD_OP_DONT_CARE;
    }
    // The declared op applies only to the first use in this view. Later uses must derive theirs
    // from what earlier subpasses did, or a declared clear would be repeated and wipe their
    // results.
    if (IsAttachmentFirstUsed(attachment, subpass, viewSlot)) {
        return static_cast<AttachmentLoadOp>(stencil ? a->stencilLoadOp : a->loadOp);
    }
    // Still in the tile from an earlier member of the group.
    if (PixelLocalOperation::IsAttachmentWrittenPreviouslyInLocalGroup(*m_subpasses, subpass, attachment)) {
        return ATTACHMENT_LOAD_OP_DONT_CARE;
    }
    // Walks back from the preceding subpass to subpass 0: for subpass 3 it tries 2, 1 and 0, and
    // for subpass 0 the body never runs. Testing before the decrement keeps the unsigned counter
    // from wrapping inside the loop.
    for (uint32_t d = subpass; d-- > 0;) {
        if ((*m_subpasses)[d].FindOutputAttachment(attachment)) {
            return ATTACHMENT_LOAD_OP_LOAD;
        }
    }
    // When no earlier subpass has it as an output, a dependency source that uses the attachment in
    // another way, such as an input or preserve reference, still forces a load. External and self
    // dependencies are passed over, and the range check protects the lookup of the rest.
    for (const DependencyInfo& dependency : s->incomingDependencies) {
        const uint32_t source = dependency.subpass;
        if (source != SUBPASS_EXTERNAL && source != subpass && source < m_subpasses->Size() &&
            IsAttachmentUsedInSubpass(source, attachment)) {
            return ATTACHMENT_LOAD_OP_LOAD;
        }
    }
    return ATTACHMENT_LOAD_OP_DONT_CARE;
}

bool RenderingInfoCommon::IsStoreOpOptimizationEnable(uint32_t subpass, uint32_t attachment,
                                                      uint32_t writeBackMask) const
{
    const Subpass* s = FindSubpass(subpass);
    if (s == nullptr) {
        return false;
    }
    const Utils::Vector<uint32_t>& colors = s->colorAttachments.attachments;
    for (uint32_t location = 0; location < colors.Size(); ++location) {
        // Only the first location that refers to the attachment is considered. At location 2, a
        // mask of 0b011 has bit 2 clear, so the store may be dropped; 0b111 keeps it. Locations
        // from 32 up have no bit, and the test on location avoids an invalid shift.
        if (colors[location] == attachment) {
            if (location < 32 && (writeBackMask & (1u << location)) == 0) {
                return true;
            }
            break;
        }
    }
    // Reached when no colour location allowed the store to be dropped. The subpass's depth-stencil
    // attachment needs neither aspect in the mask for that; one remaining depth or stencil bit
    // keeps the store for both.
    return s->depthStencilAttachment == attachment && !HasDepthOrStencil(writeBackMask);
}

AttachmentStoreOp RenderingInfoCommon::ComputeStoreOpInSubpass(uint32_t subpass, uint32_t attachment,
                                                               uint32_t viewSlot, bool stencil,
                                                               uint32_t writeBackMask) const
{
    const Subpass* s = FindSubpass(subpass);
    const AttachmentInfo* a = FindAttachment(attachment);
    if (s == nullptr || a == nullptr) {
        return ATTACHMENT_STORE_OP_DONT_CARE;
    }
    // The write-back mask overrides everything after it: an output masked out is not stored even
    // if a later subpass uses the attachment.
    if (IsStoreOpOptimizationEnable(subpass, attachment, writeBackMask)) {
        return ATTACHMENT_STORE_OP_DONT_CARE;
    }
    // While later uses remain, the declared store op does not apply yet. Outside a local group the
    // contents must reach memory for those uses, so the result is a store even where the
    // attachment declares don't care.
    if (!IsAttachmentLastUsed(attachment, subpass, viewSlot)) {
        if (!PixelLocalOperation::IsInsideLocalGroup(*s)) {
            return ATTACHMENT_STORE_OP_STORE;
        }
        // A later member of the group finds it in the tile.
        if (PixelLocalOperation::IsAttachmentWrittenSubsequentlyInLocalGroup(*m_subpasses, subpass, attachment)) {
            return ATTACHMENT_STORE_OP_DONT_CARE;
        }
        // An attachment with an empty table is treated as last used in subpass 0. If the last use
        // lies outside this local group, the contents have to be stored before the group ends.
        const uint32_t lastUse = a->lastUse.Empty() ? 0 : a->lastUse[0];
        if (!PixelLocalOperation::IsAttachmentLastUsedInThisLocalGroup(*m_subpasses, subpass, lastUse)) {
            return ATTACHMENT_STORE_OP_STORE;
        }
    }
    // Reached at the last use, or inside the group that contains it. From here on nothing later
    // needs the contents, so the op declared for the requested aspect decides.
    return static_cast<AttachmentStoreOp>(stencil ? a->stencilStoreOp : a->storeOp);
}

bool RenderingInfoCommon::HasAttachmentToClearInSubpass(uint32_t subpass) const
{
    const Subpass* s = FindSubpass(subpass);
    if (s == nullptr) {
        return false;
    }
    for (uint32_t c : s->colorAttachments.attachments) {
        // The declared clear belongs to the first use, so an attachment first used in another
        // subpass has nothing to clear here. Being first in one view is enough.
        if (!IsAttachmentIndexValid(c) || !IsAttachmentFirstUsedInAnyView(c, subpass)) {
            continue;
        }
        // A clear alone is not sufficient: the attachment must also be stored by this subpass. A
        // colour that is cleared and then discarded does not make the answer true.
        if (GetAttachmentDescription(c).loadOp == ATTACHMENT_LOAD_OP_CLEAR &&
            ComputeStoreOpInSubpass(subpass, c, 0, false, NO_WRITE_BACK_OPTIMIZATION) == ATTACHMENT_STORE_OP_STORE) {
            return true;
        }
    }
    const uint32_t d = s->depthStencilAttachment;
    if (!IsAttachmentIndexValid(d) || !IsAttachmentFirstUsedInAnyView(d, subpass)) {
        return false;
    }
    const AttachmentInfo& info = GetAttachmentDescription(d);
    // Depth and stencil are judged apart, since each has its own load and store op. The format
    // test keeps an op declared for an aspect the format lacks from counting.
    const bool depthCleared = FormatQuery::HasDepthComponent(info.format) && info.loadOp == ATTACHMENT_LOAD_OP_CLEAR &&
                              ComputeStoreOpInSubpass(subpass, d, 0, false, NO_WRITE_BACK_OPTIMIZATION) ==
                                  ATTACHMENT_STORE_OP_STORE;
    const bool stencilCleared = FormatQuery::HasStencilComponent(info.format) &&
                                info.stencilLoadOp == ATTACHMENT_LOAD_OP_CLEAR &&
                                ComputeStoreOpInSubpass(subpass, d, 0, true, NO_WRITE_BACK_OPTIMIZATION) ==
                                    ATTACHMENT_STORE_OP_STORE;
    return depthCleared || stencilCleared;
}

uint32_t RenderingInfoCommon::GetNumColorResolveInSubpass(uint32_t subpass, uint32_t viewSlot, uint32_t& mask) const
{
    const Subpass* s = FindSubpass(subpass);
    if (s == nullptr || s->resolveAttachments.attachments.Empty()) {
        return 0;
    }
    const Utils::Vector<uint32_t>& colors = s->colorAttachments.attachments;
    const Utils::Vector<uint32_t>& resolves = s->resolveAttachments.attachments;
    const bool inGroup = PixelLocalOperation::IsInsideLocalGroup(*s);
    uint32_t count = 0;
    // Stops at the shorter list, so a colour without a matching resolve entry is never paired with
    // one.
    for (uint32_t location = 0; location < colors.Size() && location < resolves.Size(); ++location) {
        const uint32_t r = resolves[location];
        const uint32_t c = colors[location];
        // Nothing to resolve from an unused colour reference either.
        if (!IsAttachmentIndexValid(r) || !IsAttachmentIndexValid(c) ||
            (inGroup && !s->AllowColorAttachmentToResolve(location))) {
            continue;
        }
        const AttachmentStoreOp op = ComputeStoreOpInSubpass(subpass, c, viewSlot, false, NO_WRITE_BACK_OPTIMIZATION);
        // Only a stored colour sets its mask bit, while the count also includes an unstored colour
        // with a separate resolve target. If location 0 is stored and location 1 is not, and both
        // resolve elsewhere, the mask gains 0b01 and the count is 2.
        if (op == ATTACHMENT_STORE_OP_STORE) {
            mask |= 1u << location;
            ++count;
        } else if (r != c) {
            // Resolved in place and not stored: nothing to resolve.
            ++count;
        }
    }
    return count;
}

uint32_t RenderingInfoCommon::GetNumDepthStencilResolveInSubpass(uint32_t subpass, uint32_t viewSlot, uint32_t& mask,
                                                                 const ImageViewVector& imageViews) const
{
    const Subpass* s = FindSubpass(subpass);
    if (s == nullptr) {
        return 0;
    }
    const uint32_t d = s->depthStencilAttachment;
    const uint32_t r = s->depthStencilResolveAttachment;
    // Both references are needed: a depth-stencil attachment without a resolve target, or the
    // reverse, gives no resolve and leaves the mask alone.
    if (!IsAttachmentIndexValid(d) || !IsAttachmentIndexValid(r)) {
        return 0;
    }
    if (PixelLocalOperation::IsInsideLocalGroup(*s) && !s->AllowDepthStencilAttachmentToResolve()) {
        return 0;
    }
    if (ComputeStoreOpInSubpass(subpass, d, viewSlot, false, NO_WRITE_BACK_OPTIMIZATION) == ATTACHMENT_STORE_OP_STORE) {
        mask |= RENDER_TARGET_DEPTH_STENCIL;
    }
    const ImageView* from = d < imageViews.Size() ? imageViews[d] : nullptr;
    const ImageView* to = r < imageViews.Size() ? imageViews[r] : nullptr;
    if (from == nullptr || to == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    // Each aspect counts only when source and target both have it. Resolving a combined format
    // into another combined format gives 2; into a depth-only target it gives 1.
    if (FormatQuery::HasDepthComponent(from->GetFormat()) && FormatQuery::HasDepthComponent(to->GetFormat())) {
        ++count;
    }
    if (FormatQuery::HasStencilComponent(from->GetFormat()) && FormatQuery::HasStencilComponent(to->GetFormat())) {
        ++count;
    }
    return count;
}

uint32_t RenderingInfoCommon::GetNumResolveRtInSubpass(uint32_t subpass, uint32_t viewSlot, uint32_t& mask,
                                                       const ImageViewVector& imageViews) const
{
    // A Y'CbCr output is produced by one resolve pass.
    if (Yuv::IsYuvOutput(imageViews)) {
        // The mask stays as the caller passed it, because the colour and depth-stencil counts
        // below are never reached.
        return 1;
    }
    // Both calls only OR bits into the mask, so the result does not depend on which of them the
    // compiler evaluates first.
    return GetNumColorResolveInSubpass(subpass, viewSlot, mask) +
           GetNumDepthStencilResolveInSubpass(subpass, viewSlot, mask, imageViews);
}

uint32_t RenderingInfoCommon::GetNumReadbackRtInSubpass(const ReadBackInfoInSubpass& readBackInfo, uint32_t& rtMask,
                                                        uint32_t& colorLoadOpMask,
                                                        uint32_t& depthStencilLoadOpMask) const
{
    const uint32_t s = readBackInfo.subpass;
    const uint32_t v = readBackInfo.viewSlot;
    const Subpass* subpass = FindSubpass(s);
    if (subpass == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    const Utils::Vector<uint32_t>& colors = subpass->colorAttachments.attachments;
    for (uint32_t location = 0; location < colors.Size(); ++location) {
        const uint32_t c = colors[location];
        if (!IsAttachmentIndexValid(c)) {
            continue;
        }
        // The final false does not drop colour loads: that optimisation applies only to the
        // attachment the subpass names as its depth-stencil reference.
        const AttachmentLoadOp op = ComputeLoadOpInSubpass(s, c, v, false, false);
        // The op is recorded for each valid colour, loaded or not, so colorLoadOpMask can show
        // clears and don't cares that never appear in rtMask.
        FormulateColorLoadOpMask(op, colorLoadOpMask);
        if (op == ATTACHMENT_LOAD_OP_LOAD) {
            rtMask |= 1u << location;
            ++count;
        }
    }
    const uint32_t d = subpass->depthStencilAttachment;
    const AttachmentInfo* info = IsAttachmentIndexValid(d) ? FindAttachment(d) : nullptr;
    if (info == nullptr) {
        return count;
    }
    const uint32_t format = info->format;
    const bool e = readBackInfo.depthStencilReadBackEnable;
    // The same attachment is asked twice because its aspects declare separate ops, so one may load
    // while the other clears.
    const AttachmentLoadOp depthOp = ComputeLoadOpInSubpass(s, d, v, false, e);
    const AttachmentLoadOp stencilOp = ComputeLoadOpInSubpass(s, d, v, true, e);
    FormulateDepthOrStencilLoadOpMask(depthOp, stencilOp, depthStencilLoadOpMask);
    // Depth and stencil share each texel of D24S8: when only one aspect (or
    // both differently) needs the tile filled, the texel is read back whole.
    const bool packed =
        format == FORMAT_D24_UNORM_S8_UINT &&
        ((info->stencilAspectAbsent != 0 && depthOp != ATTACHMENT_LOAD_OP_DONT_CARE) ||
         (info->depthAspectAbsent != 0 && stencilOp != ATTACHMENT_LOAD_OP_DONT_CARE) ||
         (depthOp != stencilOp && depthOp != ATTACHMENT_LOAD_OP_DONT_CARE && stencilOp != ATTACHMENT_LOAD_OP_DONT_CARE));
    // For D24S8 with depth loading and stencil clearing, packed is true and both bits are set,
    // though only depth asked for a load. If stencil is don't care instead and both aspects are
    // present, packed is false and only the depth bit is set.
    if (FormatQuery::HasDepthComponent(format) && (depthOp == ATTACHMENT_LOAD_OP_LOAD || packed)) {
        rtMask |= RENDER_TARGET_DEPTH;
    }
    if (FormatQuery::HasStencilComponent(format) && (stencilOp == ATTACHMENT_LOAD_OP_LOAD || packed)) {
        rtMask |= RENDER_TARGET_STENCIL;
    }
    // The test reads the accumulated mask, so depth or stencil bits already set by the caller
    // would be counted as well; rtMask should arrive without them. Both aspects of D24S8 add 1 to
    // the count, and both aspects of D32S8 add 2.
    if (HasDepthOrStencil(rtMask)) {
        ++count;
        // D32S8 keeps its aspects in separate planes, read back one by one.
        if (format == FORMAT_D32_SFLOAT_S8_UINT && HasDepthAndStencil(rtMask)) {
            ++count;
        }
    }
    return count;
}

void RenderingInfoCommon::FormulateColorLoadOpMask(uint32_t op, uint32_t& mask)
{
    // The mask collects the kinds of op seen, not their number: two loads and a clear leave just
    // the load and clear bits. An op outside these three adds nothing.
    switch (op) {
        case ATTACHMENT_LOAD_OP_LOAD:
            mask |= LOAD_OP_MASK_LOAD;
            break;
        case ATTACHMENT_LOAD_OP_CLEAR:
            mask |= LOAD_OP_MASK_CLEAR;
            break;
        case ATTACHMENT_LOAD_OP_DONT_CARE:
            mask |= LOAD_OP_MASK_DONT_CARE;
            break;
        default:
            break;
    }
}

void RenderingInfoCommon::FormulateDepthOrStencilLoadOpMask(uint32_t depthOp, uint32_t stencilOp, uint32_t& mask)
{
    // Both aspects go into one mask, so a load bit in it does not tell which aspect loads; rtMask
    // carries that distinction.
    FormulateColorLoadOpMask(depthOp, mask);
    FormulateColorLoadOpMask(stencilOp, mask);
}

}  // namespace Core
