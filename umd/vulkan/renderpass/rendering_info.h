// The one description of the current rendering that a render-pass instance
// and everything it drives ask: per-subpass structure, first and last use
// of attachments, the effective load and store operations, and the counts
// from which tile readback, resolves and clears are planned.  It owns
// nothing; it points at the attachment and subpass vectors of a render pass
// or of a dynamic rendering.
#ifndef UMD_VULKAN_RENDERPASS_RENDERING_INFO_H
#define UMD_VULKAN_RENDERPASS_RENDERING_INFO_H

#include <cstdint>

#include "umd/utils/containers/vector.h"
#include "umd/vulkan/renderpass/render_pass.h"

namespace Core {

// Turns subpass and attachment indices into answers about the current rendering, from pure
// structure up to counts and bit masks of targets to read back or resolve. The setters come first:
// they record addresses of vectors that live elsewhere, plus the frame buffer size, and the const
// queries then work from that shared state. RenderingInfo holds one RenderingInfoCommon by value
// and forwards a subset of its queries unchanged, so both views see the same state. Queries that
// depend on the view take a slot in the subpass's view list, not a view number. The small mask
// helpers test target masks without needing any instance.
class Device;
class ImageView;

using ImageViewVector = Utils::Vector<ImageView*>;

// Render targets of a subpass: bits 0 to 7 colour locations, then the depth
// and the stencil aspect of its depth-stencil attachment.
enum RenderTargetMask : uint32_t {
    // Covers eight locations, one bit each, so location 3 is 0x8. Depth starts at 0x100, directly
    // above, which lets one word carry colour and depth-stencil targets without overlap.
    RENDER_TARGET_COLOR_MASK = 0xFF,
    RENDER_TARGET_DEPTH = 0x100,
    RENDER_TARGET_STENCIL = 0x200,
    // The union of the two bits above, 0x100 | 0x200. It must stay equal to that union, because
    // the depth and stencil helpers use it both as a filter and as the value to compare with.
    RENDER_TARGET_DEPTH_STENCIL = 0x300,
};

// Load-op mask bits: which kinds of load operation occur.
enum LoadOpMaskBit : uint32_t {
    // Each kind has its own bit, so a mask can report a mixture: one target that loads and another
    // that clears give 0x1 | 0x2 = 0x3. These bits are a separate encoding and not the values of
    // an AttachmentLoadOp.
    LOAD_OP_MASK_LOAD = 0x1,
    LOAD_OP_MASK_CLEAR = 0x2,
    LOAD_OP_MASK_DONT_CARE = 0x4,
};

// True when at least one colour location is set, whatever the depth and stencil bits say. For
// 0x104 the filter leaves 0x4, so the answer is true; for 0x300 it leaves 0.
inline bool HasColor(uint32_t mask)
{
    return (mask & RENDER_TARGET_COLOR_MASK) != 0;
}
inline bool HasDepth(uint32_t mask)
{
    return (mask & RENDER_TARGET_DEPTH) != 0;
}
inline bool HasStencil(uint32_t mask)
{
    return (mask & RENDER_TARGET_STENCIL) != 0;
}
// One aspect is enough here: 0x100 & 0x300 is 0x100, not zero, so a depth-only mask passes. An
// empty mask and a colour-only mask both fail.
inline bool HasDepthOrStencil(uint32_t mask)
{
    return (mask & RENDER_TARGET_DEPTH_STENCIL) != 0;
}
inline bool HasDepthAndStencil(uint32_t mask)
{
    // The comparison with the full pair is what demands both aspects. A depth-only mask leaves
    // 0x100, which differs from 0x300 and gives false; a plain test against zero would accept it.
    return (mask & RENDER_TARGET_DEPTH_STENCIL) == RENDER_TARGET_DEPTH_STENCIL;
}
// Exact match for an argument of the enum type. Joining two enumerators with | yields a plain
// integer, so combined masks go to the uint32_t overload instead.
inline bool HasColor(RenderTargetMask mask)
{
    // The cast picks the uint32_t overload. Without it the call would match this same function
    // best and recurse without end; the same holds for the four overloads below.
    return HasColor(static_cast<uint32_t>(mask));
}
inline bool HasDepth(RenderTargetMask mask)
{
    return HasDepth(static_cast<uint32_t>(mask));
}
inline bool HasStencil(RenderTargetMask mask)
{
    return HasStencil(static_cast<uint32_t>(mask));
}
inline bool HasDepthOrStencil(RenderTargetMask mask)
{
    return HasDepthOrStencil(static_cast<uint32_t>(mask));
}
inline bool HasDepthAndStencil(RenderTargetMask mask)
{
    return HasDepthAndStencil(static_cast<uint32_t>(mask));
}

namespace Yuv {

// Some view is present and has a Y'CbCr format.
bool IsYuvOutput(const ImageViewVector& imageViews);

}  // namespace Yuv

// The inputs of GetNumReadbackRtInSubpass in one bundle. The fields have no default values, so
// fill in all three; a variable declared without an initializer holds indeterminate values.
struct ReadBackInfoInSubpass {
    uint32_t subpass;
    // A position in the subpass's view list. With views 1 and 3 in the list, slot 1 stands for
    // view 3.
    uint32_t viewSlot;
    bool depthStencilReadBackEnable;
};

// Every subpass and attachment index given to a query is checked against
// the vectors: one past the end logs an error and answers as an unused
// attachment or an empty subpass would.
class RenderingInfoCommon {
public:
    // A new object has null pointers and a zero-sized frame buffer, as set by the member
    // initializers below, until the setters run.
    RenderingInfoCommon() = default;

    // Keeps the address and copies nothing. The vector must outlive this object's use of it, and a
    // temporary must not be passed, since it would bind to the reference and then die. Later
    // changes to the vector are visible to the queries.
    void SetAttachments(const AttachmentVector& attachments) { m_attachments = &attachments; }
    void SetSubpasses(const SubpassVector& subpasses) { m_subpasses = &subpasses; }
    void SetLocalGroupSizeDict(const LocalGroupSizeDict& dict) { m_localGroupSizeDict = &dict; }
    void SetDevices(const Device& device) { m_device = &device; }
    // Unlike the other setters this one copies its values, so the caller's variables need not stay
    // alive.
    void SetFrameBuffer(uint32_t width, uint32_t height, uint32_t layers)
    {
        m_frameBufferWidth = width;
        m_frameBufferHeight = height;
        m_numLayers = layers;
    }
    void ClearRenderingInfo();

    // Null until SetAttachments has been called, so test the result if the setup may not have
    // happened yet.
    const AttachmentVector* GetAttachments() const { return m_attachments; }
    const SubpassVector* GetSubpasses() const { return m_subpasses; }
    const Device* GetDevice() const { return m_device; }
    uint32_t GetFrameBufferWidth() const { return m_frameBufferWidth; }
    uint32_t GetFrameBufferHeight() const { return m_frameBufferHeight; }
    uint32_t GetFrameBufferNumLayers() const { return m_numLayers; }
    uint32_t GetSubpassCount() const;

    // Structure.
    const Subpass& GetSubpass(uint32_t i) const;
    // The result is a reference, so there is no null to test for. A caller that must tell a bad
    // index from an unused attachment has to check the range itself.
    const AttachmentInfo& GetAttachmentDescription(uint32_t a) const;
    // Returns the whole subpass despite the name, exactly as GetSubpass does; the caller picks the
    // colour attachments out of it.
    const Subpass& GetColorAttachmentArrayInSubpass(uint32_t i) const { return GetSubpass(i); }
    uint32_t GetNumColorAttachmentsInSubpass(uint32_t i) const;
    // The colour location comes first and the subpass second. Both are uint32_t, so the compiler
    // accepts swapped arguments silently; the other queries taking a location use the same order.
    uint32_t GetColorAttachmentInSubpass(uint32_t location, uint32_t i) const;
    uint32_t GetColorAttachmentFormatInSubpass(uint32_t location, uint32_t i) const;
    uint32_t GetColorAttachmentLayoutInSubpass(uint32_t location, uint32_t i) const;
    const Utils::Vector<uint32_t>& GetResolveAttachmentArrayInSubpass(uint32_t i) const;
    uint32_t GetResolveAttachmentInSubpass(uint32_t location, uint32_t i) const;
    uint32_t GetResolveAttachmentLayoutInSubpass(uint32_t location, uint32_t i) const;
    uint32_t GetDepthStencilAttachmentInSubpass(uint32_t i) const;
    uint32_t GetDepthStencilAttachmentFormatInSubpass(uint32_t i) const;
    uint32_t GetDepthStencilResolveAttachmentInSubpass(uint32_t i) const;
    bool HasDepthStencilAttachmentInSubpass(uint32_t i) const;
    bool HasDepthAttachmentInSubpass(uint32_t i) const;
    bool HasStencilAttachmentInSubpass(uint32_t i) const;
    const Utils::Vector<uint32_t>& GetInputAttachmentArrayInSubpass(uint32_t i) const;
    const Utils::Vector<uint32_t>& GetPreserveAttachmentArrayInSubpass(uint32_t i) const;
    uint32_t GetOutputAttachmentIndexInSubpass(uint32_t location, uint32_t i) const;
    const Utils::Vector<uint32_t>& GetOutputAttachmentsInSubpass(uint32_t i) const;
    const ShadingRateInfo& GetShadingRateInfoInSubpass(uint32_t i) const;
    const MultiviewInfo& GetMultiviewInfoInSubpass(uint32_t i) const;
    // Gives a set of views as bits, not a number of views. By the rule stated below, mask 0x5 has
    // a full view count of 3, because its highest view is 2, although only two views are set.
    uint32_t GetSubpassMultiviewViewMaskInSubpass(uint32_t i) const;
    // The argument is a view mask: the highest view among bits 0 to 5, plus
    // one.
    static uint32_t GetSubpassMultiviewFullViewCountInSubpass(uint32_t viewMask);
    uint32_t GetSampleCountInSubpass(uint32_t i) const;
    uint32_t GetMaxColorBppInSubpass(uint32_t i) const;
    bool HasSelfDependencyInSubpass(uint32_t i) const;
    // Returned by value, so the caller holds its own object, unlike the shading rate and multiview
    // queries, which hand out references.
    ComputedSubpassInfo GetComputedSubpassInfoInSubpass(uint32_t i) const;
    uint32_t GetLocalOperationOrderOfSubpass(uint32_t i) const;
    // 0 for a subpass that is neither head nor tail of a group.
    uint32_t GetSubpassAmountInLocalGroup(uint32_t i) const;
    uint32_t FindFirstValidColorAttachmentIndexInSubpass(uint32_t i) const;
    uint32_t FindFirstValidRtIndexInSubpass(uint32_t i) const;

    // Use tracking; a view slot is a position in the subpass's view list.
    bool IsAttachmentFirstUsed(uint32_t attachment, uint32_t subpass, uint32_t viewSlot) const;
    // The attachment comes before the subpass here, whereas the load and store queries below take
    // the subpass first. Both are plain integers, so check the order at each call.
    bool IsAttachmentLastUsed(uint32_t attachment, uint32_t subpass, uint32_t viewSlot) const;
    bool IsAttachmentFirstUsedInAnyView(uint32_t attachment, uint32_t subpass) const;
    // Takes the subpass first, the reverse of the first-use and last-use queries just above.
    bool IsAttachmentUsedInSubpass(uint32_t subpass, uint32_t attachment) const;

    // Effective load and store operations, and what they make the instance
    // read back, resolve and clear.
    AttachmentLoadOp ComputeLoadOpInSubpass(uint32_t subpass, uint32_t attachment, uint32_t viewSlot, bool stencil,
                                            bool depthStencilReadBackEnable) const;
    // Takes the same five arguments as ComputeLoadOpInSubpass, so both can be asked about exactly
    // the same case.
    bool IsLoadOpOptimizationEnable(uint32_t subpass, uint32_t attachment, uint32_t viewSlot, bool stencil,
                                    bool depthStencilReadBackEnable) const;
    // The stencil flag selects the aspect, since depth and stencil of one attachment can have
    // different store operations. The two wrappers below fix it to false and true.
    AttachmentStoreOp ComputeStoreOpInSubpass(uint32_t subpass, uint32_t attachment, uint32_t viewSlot, bool stencil,
                                              uint32_t writeBackMask) const;
    // Has neither a view slot nor a stencil flag, so one answer serves all views and both aspects
    // of the attachment in that subpass.
    bool IsStoreOpOptimizationEnable(uint32_t subpass, uint32_t attachment, uint32_t writeBackMask) const;
    AttachmentStoreOp GetAttachmentStoreOpInSubpass(uint32_t subpass, uint32_t attachment, uint32_t viewSlot,
                                                    uint32_t writeBackMask) const
    {
        // Passing false asks for the store operation that is not the stencil one, which serves
        // colour attachments as well as the depth aspect.
        return ComputeStoreOpInSubpass(subpass, attachment, viewSlot, false, writeBackMask);
    }
    AttachmentStoreOp GetAttachmentStencilStoreOpInSubpass(uint32_t subpass, uint32_t attachment, uint32_t viewSlot,
                                                           uint32_t writeBackMask) const
    {
        return ComputeStoreOpInSubpass(subpass, attachment, viewSlot, true, writeBackMask);
    }
    bool HasAttachmentToClearInSubpass(uint32_t subpass) const;
    // The count is returned and the mask comes back by reference, so one call yields both how many
    // and which.
    uint32_t GetNumColorResolveInSubpass(uint32_t subpass, uint32_t viewSlot, uint32_t& mask) const;
    uint32_t GetNumDepthStencilResolveInSubpass(uint32_t subpass, uint32_t viewSlot, uint32_t& mask,
                                                const ImageViewVector& imageViews) const;
    uint32_t GetNumResolveRtInSubpass(uint32_t subpass, uint32_t viewSlot, uint32_t& mask,
                                      const ImageViewVector& imageViews) const;
    // Delivers four results in one call: the returned count and three masks by reference. Colour
    // and depth-stencil load operations are kept in separate masks, so a caller can judge them
    // independently.
    uint32_t GetNumReadbackRtInSubpass(const ReadBackInfoInSubpass& readBackInfo, uint32_t& rtMask,
                                       uint32_t& colorLoadOpMask, uint32_t& depthStencilLoadOpMask) const;
    static void FormulateColorLoadOpMask(uint32_t op, uint32_t& mask);
    // Takes both operations together because depth and stencil share one mask, while the colour
    // version handles a single operation. Being static, it has no access to an instance's
    // attachments or subpasses.
    static void FormulateDepthOrStencilLoadOpMask(uint32_t depthOp, uint32_t stencilOp, uint32_t& mask);

private:
    // Null (after an error line) for an index past the end.
    const Subpass* FindSubpass(uint32_t i) const;
    // Returns a pointer so that null can signal a bad index. Test it before use, above all in the
    // public queries that return a reference and cannot pass null on.
    const AttachmentInfo* FindAttachment(uint32_t a) const;
    // The view a slot of the subpass stands for, or false when the slot is
    // past the subpass's views.
    bool ViewOfSlot(const Subpass& subpass, uint32_t viewSlot, uint32_t& view) const;
    // The pointer to member chooses which list of AttachmentInfo is searched, so one body can
    // serve both first and last use. A caller passes the address of the member, and the body reads
    // it with .* on the attachment found.
    bool IsAttachmentUsedAt(const Utils::Vector<uint32_t> AttachmentInfo::*uses, uint32_t attachment,
                            uint32_t subpass, uint32_t viewSlot) const;

    // Not owned, and never to be deleted here. Copying this object copies the pointers, so both
    // copies then refer to the same vectors.
    const AttachmentVector* m_attachments = nullptr;
    const SubpassVector* m_subpasses = nullptr;
    // Has a setter but no getter, so only the members of this class read it.
    const LocalGroupSizeDict* m_localGroupSizeDict = nullptr;
    uint32_t m_frameBufferWidth = 0;
    uint32_t m_frameBufferHeight = 0;
    uint32_t m_numLayers = 0;
    const Device* m_device = nullptr;
};

// The front the render-pass instance holds; queries only the common part
// offers are asked of GetCommon().
class RenderingInfo {
public:
    // Gives write access to the very object behind the forwarding methods, so a setter called
    // through it also changes what this front answers.
    RenderingInfoCommon& GetCommon() { return m_common; }
    // The way to queries that are not forwarded below, such as ComputeLoadOpInSubpass,
    // GetSubpassCount and the resolve counts. Through a const front only the const members can be
    // called.
    const RenderingInfoCommon& GetCommon() const { return m_common; }

    // The lifetime rule of the common part applies here too: the address is passed on, so the
    // vector must outlive its use through this object.
    void SetAttachments(const AttachmentVector& attachments) { m_common.SetAttachments(attachments); }
    void SetSubpasses(const SubpassVector& subpasses) { m_common.SetSubpasses(subpasses); }
    void SetLocalGroupSizeDict(const LocalGroupSizeDict& dict) { m_common.SetLocalGroupSizeDict(dict); }
    void SetDevices(const Device& device) { m_common.SetDevices(device); }
    void SetFrameBuffer(uint32_t width, uint32_t height, uint32_t layers)
    {
        m_common.SetFrameBuffer(width, height, layers);
    }
    void ClearRenderingInfo() { m_common.ClearRenderingInfo(); }
    const AttachmentVector* GetAttachments() const { return m_common.GetAttachments(); }
    const SubpassVector* GetSubpasses() const { return m_common.GetSubpasses(); }
    const Device* GetDevice() const { return m_common.GetDevice(); }
    uint32_t GetFrameBufferWidth() const { return m_common.GetFrameBufferWidth(); }
    uint32_t GetFrameBufferHeight() const { return m_common.GetFrameBufferHeight(); }
    uint32_t GetFrameBufferNumLayers() const { return m_common.GetFrameBufferNumLayers(); }

    const Subpass& GetSubpass(uint32_t i) const { return m_common.GetSubpass(i); }
    const AttachmentInfo& GetAttachmentDescription(uint32_t a) const { return m_common.GetAttachmentDescription(a); }
    const Subpass& GetColorAttachmentArrayInSubpass(uint32_t i) const
    {
        return m_common.GetColorAttachmentArrayInSubpass(i);
    }
    uint32_t GetNumColorAttachmentsInSubpass(uint32_t i) const { return m_common.GetNumColorAttachmentsInSubpass(i); }
    uint32_t GetColorAttachmentInSubpass(uint32_t location, uint32_t i) const
    {
        // The order, location and then subpass, is the same on both levels, so a call can move
        // between this front and the common part without changing its arguments.
        return m_common.GetColorAttachmentInSubpass(location, i);
    }
    uint32_t GetColorAttachmentFormatInSubpass(uint32_t location, uint32_t i) const
    {
        return m_common.GetColorAttachmentFormatInSubpass(location, i);
    }
    uint32_t GetColorAttachmentLayoutInSubpass(uint32_t location, uint32_t i) const
    {
        return m_common.GetColorAttachmentLayoutInSubpass(location, i);
    }
    const Utils::Vector<uint32_t>& GetResolveAttachmentArrayInSubpass(uint32_t i) const
    {
        return m_common.GetResolveAttachmentArrayInSubpass(i);
    }
    uint32_t GetResolveAttachmentInSubpass(uint32_t location, uint32_t i) const
    {
        return m_common.GetResolveAttachmentInSubpass(location, i);
    }
    uint32_t GetResolveAttachmentLayoutInSubpass(uint32_t location, uint32_t i) const
    {
        return m_common.GetResolveAttachmentLayoutInSubpass(location, i);
    }
    uint32_t GetDepthStencilAttachmentInSubpass(uint32_t i) const
    {
        return m_common.GetDepthStencilAttachmentInSubpass(i);
    }
    uint32_t GetDepthStencilAttachmentFormatInSubpass(uint32_t i) const
    {
        return m_common.GetDepthStencilAttachmentFormatInSubpass(i);
    }
    uint32_t GetDepthStencilResolveAttachmentInSubpass(uint32_t i) const
    {
        return m_common.GetDepthStencilResolveAttachmentInSubpass(i);
    }
    bool HasDepthStencilAttachmentInSubpass(uint32_t i) const { return m_common.HasDepthStencilAttachmentInSubpass(i); }
    bool HasDepthAttachmentInSubpass(uint32_t i) const { return m_common.HasDepthAttachmentInSubpass(i); }
    bool HasStencilAttachmentInSubpass(uint32_t i) const { return m_common.HasStencilAttachmentInSubpass(i); }
    uint32_t GetOutputAttachmentIndexInSubpass(uint32_t location, uint32_t i) const
    {
        return m_common.GetOutputAttachmentIndexInSubpass(location, i);
    }
    const Utils::Vector<uint32_t>& GetOutputAttachmentsInSubpass(uint32_t i) const
    {
        return m_common.GetOutputAttachmentsInSubpass(i);
    }
    const ShadingRateInfo& GetShadingRateInfoInSubpass(uint32_t i) const
    {
        return m_common.GetShadingRateInfoInSubpass(i);
    }
    uint32_t GetSubpassMultiviewViewMaskInSubpass(uint32_t i) const
    {
        return m_common.GetSubpassMultiviewViewMaskInSubpass(i);
    }
    uint32_t GetSampleCountInSubpass(uint32_t i) const { return m_common.GetSampleCountInSubpass(i); }
    uint32_t GetMaxColorBppInSubpass(uint32_t i) const { return m_common.GetMaxColorBppInSubpass(i); }
    bool HasSelfDependencyInSubpass(uint32_t i) const { return m_common.HasSelfDependencyInSubpass(i); }
    ComputedSubpassInfo GetComputedSubpassInfoInSubpass(uint32_t i) const
    {
        return m_common.GetComputedSubpassInfoInSubpass(i);
    }
    bool IsAttachmentFirstUsedInAnyView(uint32_t attachment, uint32_t subpass) const
    {
        return m_common.IsAttachmentFirstUsedInAnyView(attachment, subpass);
    }
    AttachmentStoreOp GetAttachmentStoreOpInSubpass(uint32_t subpass, uint32_t attachment, uint32_t viewSlot,
                                                    uint32_t writeBackMask) const
    {
        return m_common.GetAttachmentStoreOpInSubpass(subpass, attachment, viewSlot, writeBackMask);
    }
    AttachmentStoreOp GetAttachmentStencilStoreOpInSubpass(uint32_t subpass, uint32_t attachment, uint32_t viewSlot,
                                                           uint32_t writeBackMask) const
    {
        return m_common.GetAttachmentStencilStoreOpInSubpass(subpass, attachment, viewSlot, writeBackMask);
    }
    bool HasAttachmentToClearInSubpass(uint32_t subpass) const { return m_common.HasAttachmentToClearInSubpass(subpass); }
    uint32_t GetNumReadbackRtInSubpass(const ReadBackInfoInSubpass& readBackInfo, uint32_t& rtMask,
                                       uint32_t& colorLoadOpMask, uint32_t& depthStencilLoadOpMask) const
    {
        // The references go straight through, so the common part writes directly into the caller's
        // three masks.
        return m_common.GetNumReadbackRtInSubpass(readBackInfo, rtMask, colorLoadOpMask, depthStencilLoadOpMask);
    }

private:
    // Held by value, so this front adds no state of its own. Copying it copies the sizes and
    // pointers, not the attachments and subpasses they lead to.
    RenderingInfoCommon m_common;
};

}  // namespace Core

#endif
