// The render-pass model: attachments, subpasses with their references,
// views, per-location maps and dependencies, and the local-group sizes.
// Every later stage of rendering reads a render pass (or the one-subpass
// equivalent dynamic rendering builds) only through these records.  The
// model is written once, while the render pass is created, and read-only
// afterwards.
#ifndef UMD_VULKAN_RENDERPASS_RENDER_PASS_H
#define UMD_VULKAN_RENDERPASS_RENDER_PASS_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/dev_mem_types.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"

namespace Gpu {

// Square texel sizes a shading-rate image may have.
inline bool IsShadingRateSupportedSize(uint32_t size)
{
    return size == 8 || size == 16 || size == 32;
}

}  // namespace Gpu

namespace Core {

class ImageView;

constexpr uint32_t ATTACHMENT_UNUSED = VK_ATTACHMENT_UNUSED;
constexpr uint32_t SUBPASS_EXTERNAL = VK_SUBPASS_EXTERNAL;
// A description may carry more; only these many are recorded.
constexpr uint32_t MAX_COLOR_REFERENCES = 8;
constexpr uint32_t MAX_INPUT_REFERENCES = 8;
// Per-view tables have this many entries with multiview, else one; only
// bits 0 to 5 of a view mask name views.
constexpr uint32_t MAX_VIEWS = 6;

enum AttachmentLoadOp : uint32_t {
    ATTACHMENT_LOAD_OP_LOAD = 0,
    ATTACHMENT_LOAD_OP_CLEAR = 1,
    ATTACHMENT_LOAD_OP_DONT_CARE = 2,
};

enum AttachmentStoreOp : uint32_t {
    ATTACHMENT_STORE_OP_STORE = 0,
    ATTACHMENT_STORE_OP_DONT_CARE = 1,
};

// Codes of SubpassAttachmentMap::inputSource.
enum InputSource : uint8_t {
    INPUT_SOURCE_OWN_COLOR = 251,         // also one of this subpass's colour attachments
    INPUT_SOURCE_TILE_DEPTH_STENCIL = 252,  // inside a local group, read from the tile
    INPUT_SOURCE_TILE_COLOR = 253,        // inside a local group, read from the tile
    INPUT_SOURCE_NOT_WRITTEN = 254,       // an attachment this subpass does not write
    INPUT_SOURCE_NONE = 255,              // this subpass's depth-stencil attachment, or unused
};

constexpr uint8_t COLOR_OUTPUT_UNUSED = 255;

// Positions in a local group (Subpass::localOperationOrder).
constexpr uint8_t LOCAL_ORDER_NONE = 0;
constexpr uint8_t LOCAL_ORDER_HEAD = 1;
constexpr uint8_t LOCAL_ORDER_TAIL = 255;

inline bool IsAttachmentIndexValid(uint32_t index)
{
    return index != ATTACHMENT_UNUSED;
}

// The count itself when it has no bit outside 1, 2 and 4; anything else is
// rendered with 4 samples after a warning.
uint32_t GetSupportedSamples(uint32_t samples);
// Hardware MSAA mode of a sample count: 1 -> 0, 2 -> 1, 4 -> 2; others warn
// and give 0.
uint32_t MapSampleCountToMsaaMode(uint32_t samples);
// Hardware sample-averaging mode: 0 for one sample, 3 otherwise.
uint32_t MapSampleCountToAverageMode(uint32_t samples);

struct AttachmentInfo {
    explicit AttachmentInfo(const HostMemAllocator& allocator) : firstUse(allocator), lastUse(allocator) {}
    AttachmentInfo(AttachmentInfo&&) noexcept = default;
    AttachmentInfo& operator=(AttachmentInfo&&) noexcept = default;

    uint32_t flags = 0;
    uint32_t format = 0;
    uint32_t samples = 0;
    uint32_t loadOp = 0;
    uint32_t storeOp = 0;
    uint32_t stencilLoadOp = 0;
    uint32_t stencilStoreOp = 0;
    uint32_t initialLayout = 0;
    uint32_t finalLayout = 0;
    uint8_t srgbClear = 0;
    uint8_t depthAspectAbsent = 0;
    uint8_t stencilAspectAbsent = 0;
    // Per view: the lowest and the highest subpass that uses the attachment
    // (0xFFFFFFFF and 0 until a use is recorded).
    Utils::Vector<uint32_t> firstUse;
    Utils::Vector<uint32_t> lastUse;
};

struct MultiviewInfo {
    explicit MultiviewInfo(const HostMemAllocator& allocator) : views(allocator) {}
    MultiviewInfo(MultiviewInfo&&) noexcept = default;
    MultiviewInfo& operator=(MultiviewInfo&&) noexcept = default;

    uint8_t viewMask = 0;         // the low 8 bits of the subpass's view mask
    Utils::Vector<uint8_t> views;  // set bits among 0 to 5, ascending
};

struct DependencyInfo {
    uint32_t subpass;  // the other end, or SUBPASS_EXTERNAL
    uint64_t srcStageMask;
    uint64_t dstStageMask;
    uint64_t srcAccessMask;
    uint64_t dstAccessMask;
};

struct ShadingRateInfo {
    uint32_t attachment = 0;
    uint32_t texelSize = 0;  // 8, 16 or 32
    ImageView* imageView = nullptr;  // dynamic rendering only
};

// Copied whole into pipeline compatibility keys: its size is part of them.
struct SubpassAttachmentMap {
    uint8_t colorOutputMap[MAX_COLOR_REFERENCES];
    uint8_t inputSource[MAX_INPUT_REFERENCES];
    uint8_t inputColorIndex[MAX_INPUT_REFERENCES];
    uint8_t inputChannelMask[MAX_INPUT_REFERENCES];
};
static_assert(sizeof(SubpassAttachmentMap) == 32);

struct ComputedSubpassInfo {
    uint8_t hasColorResolve = 0;
    uint8_t hasDepthStencilResolve = 0;
};

struct AttachmentReference {
    uint32_t attachment;
    uint32_t layout;
};

// The internal subpass description dynamic rendering and the GLES flavour
// build: VkSubpassDescription's members in order, then the API mode.
struct SubpassDescription {
    uint32_t flags;
    uint32_t pipelineBindPoint;
    uint32_t inputAttachmentCount;
    const AttachmentReference* pInputAttachments;
    uint32_t colorAttachmentCount;
    const AttachmentReference* pColorAttachments;
    const AttachmentReference* pResolveAttachments;
    const AttachmentReference* pDepthStencilAttachment;
    uint32_t preserveAttachmentCount;
    const uint32_t* pPreserveAttachments;
    ApiMode apiMode;
};

using AttachmentVector = Utils::Vector<AttachmentInfo>;

class Subpass {
public:
    // The references of one kind: four parallel vectors (which of them a
    // kind fills is listed at its member below).
    struct AttachmentReferenceTuple {
        explicit AttachmentReferenceTuple(const HostMemAllocator& allocator)
            : attachments(allocator), layouts(allocator), outputAttachments(allocator), allowResolve(allocator)
        {
        }
        AttachmentReferenceTuple(AttachmentReferenceTuple&&) noexcept = default;
        AttachmentReferenceTuple& operator=(AttachmentReferenceTuple&&) noexcept = default;

        Utils::Vector<uint32_t> attachments;
        Utils::Vector<uint32_t> layouts;
        Utils::Vector<uint32_t> outputAttachments;
        Utils::Vector<bool> allowResolve;
    };

    explicit Subpass(const HostMemAllocator& allocator);
    Subpass(Subpass&&) noexcept = default;
    Subpass& operator=(Subpass&&) noexcept = default;

    ErrorCode Initialize(const HostMemAllocator& allocator, const VkSubpassDescription& description,
                         const VkRenderPassMultiviewCreateInfo* multiview, AttachmentVector& attachments,
                         uint32_t subpassIndex);
    ErrorCode Initialize(const HostMemAllocator& allocator, const VkSubpassDescription2& description,
                         const VkRenderPassCreateInfo2* createInfo, AttachmentVector& attachments,
                         uint32_t subpassIndex);
    // Always subpass 0.
    ErrorCode Initialize(const HostMemAllocator& allocator, const SubpassDescription& description, uint32_t viewMask,
                         uint32_t depthStencilResolveAttachment, AttachmentVector& attachments);

    void RecordFragmentShadingRateAttachmentInfo(const VkSubpassDescription2& description);
    void RecordFragmentShadingRateAttachmentInfo(const ShadingRateInfo& info);
    // Lowers the first and raises the last use of one attachment in every
    // view of this subpass.
    void UpdateAttachmentAppearance(const HostMemAllocator& allocator, Utils::Vector<uint32_t>& firstUse,
                                    Utils::Vector<uint32_t>& lastUse, uint32_t subpassIndex) const;

    uint32_t GetSampleCount(const AttachmentVector& attachments) const;
    // One of the colour references or the depth-stencil attachment.
    bool FindOutputAttachment(uint32_t index) const;
    uint32_t GetOutputAttachmentIndex(uint32_t location) const;
    const Utils::Vector<uint32_t>& GetOutputAttachments() const { return colorAttachments.outputAttachments; }
    bool HasSubpassShading() const;
    bool HasRayTracingSubpass() const;
    bool AllowColorAttachmentToResolve(uint32_t location) const;
    bool AllowDepthStencilAttachmentToResolve() const;

    // colour: attachments, layouts, outputAttachments (tile slot, local
    // groups only).  resolve: attachments, layouts, allowResolve.  input:
    // attachments and outputAttachments (tile slot read, local groups only).
    AttachmentReferenceTuple colorAttachments;
    AttachmentReferenceTuple resolveAttachments;
    AttachmentReferenceTuple inputAttachments;
    Utils::Vector<uint32_t> preserveAttachments;
    uint32_t depthStencilAttachment = ATTACHMENT_UNUSED;
    uint32_t depthStencilLayout = 0;
    uint32_t depthStencilResolveAttachment = ATTACHMENT_UNUSED;
    bool allowDepthStencilResolve = true;
    uint32_t pipelineBindPoint = 0;
    SubpassAttachmentMap attachmentMap{};
    MultiviewInfo multiviewInfo;
    ComputedSubpassInfo computedInfo;
    Utils::Vector<DependencyInfo> incomingDependencies;
    Utils::Vector<DependencyInfo> outgoingDependencies;
    uint8_t localOperationOrder = LOCAL_ORDER_NONE;
    ShadingRateInfo shadingRateInfo;
    ApiMode apiMode = ApiMode::VULKAN;

private:
    template <typename T>
    ErrorCode InitializeCommon(const HostMemAllocator& allocator, const T& description, AttachmentVector& attachments,
                               uint32_t subpassIndex);
    template <typename T>
    ErrorCode InitializeColorResolveAttachments(const HostMemAllocator& allocator, const T& description,
                                                AttachmentVector& attachments, uint32_t subpassIndex);
    template <typename T>
    ErrorCode InitializeInputAttachments(const HostMemAllocator& allocator, const T& description,
                                         AttachmentVector& attachments, uint32_t subpassIndex);
    template <typename T>
    void UpdateDepthStencilResolveInfoCommon(const HostMemAllocator& allocator, const T& description,
                                             uint32_t resolveAttachment, AttachmentVector& attachments,
                                             uint32_t subpassIndex);
    void UpdateDepthStencilResolveInfo(const HostMemAllocator& allocator, const VkSubpassDescription2& description,
                                       AttachmentVector& attachments, uint32_t subpassIndex);
    ErrorCode SetViewMask(uint32_t viewMask);
};

using SubpassVector = Utils::Vector<Subpass>;
using LocalGroupSizeDict = Utils::UnorderedMap<uint32_t, uint32_t>;

// Records one dependency: an incoming entry in an internal destination, an
// outgoing one in an internal source.  2 when an end is neither external
// nor a subpass, both ends are external, the destination precedes the
// source, or an entry cannot be appended.
ErrorCode AddSubpassDependency(SubpassVector& subpasses, const DependencyInfo& masks, uint32_t srcSubpass,
                               uint32_t dstSubpass);

// False (after an error line) for the first subpass-shading subpass that
// is not inside a local group.
bool PassSubpassShadingCheck(const SubpassVector& subpasses);
// Input location read from the tile inside a local group.
void UpdateAttachmentMapInput(Subpass& subpass, uint32_t format, uint32_t location);

class RenderPassCommon {
public:
    RenderPassCommon(const HostMemAllocator& allocator, AttachmentVector&& attachments, SubpassVector&& subpasses);
    RenderPassCommon(const RenderPassCommon&) = delete;
    RenderPassCommon& operator=(const RenderPassCommon&) = delete;

    // Forms the local groups; the group-size dictionary gets its buckets
    // with the first group.
    ErrorCode Initialize(const HostMemAllocator& allocator, bool allowWritableDepthStencil);

    const AttachmentVector& GetAttachments() const { return m_attachments; }
    const SubpassVector& GetSubpasses() const { return m_subpasses; }
    const LocalGroupSizeDict& GetLocalGroupSizeDict() const { return m_localGroupSizeDict; }
    uint32_t GetSubpassNumber() const { return static_cast<uint32_t>(m_subpasses.Size()); }
    const HostMemAllocator& GetAllocator() const { return m_allocator; }

    // Indices are checked: a subpass or attachment past the end logs an
    // error and reads as an empty subpass or an unused attachment.
    const Subpass& GetSubpass(uint32_t i) const;
    const AttachmentInfo& GetAttachmentDescription(uint32_t a) const;
    const Subpass& GetColorAttachmentArrayInSubpass(uint32_t i) const { return GetSubpass(i); }
    uint32_t GetNumColorAttachmentsInSubpass(uint32_t i) const;
    uint32_t GetColorAttachmentInSubpass(uint32_t location, uint32_t i) const;
    const Utils::Vector<uint32_t>& GetResolveAttachmentArrayInSubpass(uint32_t i) const;
    uint32_t GetResolveAttachmentInSubpass(uint32_t location, uint32_t i) const;
    uint32_t GetDepthStencilAttachmentInSubpass(uint32_t i) const;
    uint32_t GetDepthStencilResolveAttachmentInSubpass(uint32_t i) const;
    uint32_t GetColorAttachmentFormatInSubpass(uint32_t location, uint32_t i) const;
    uint32_t GetDepthStencilAttachmentFormatInSubpass(uint32_t i) const;
    const MultiviewInfo& GetMultiviewInfoInSubpass(uint32_t i) const { return GetSubpass(i).multiviewInfo; }
    uint32_t GetSubpassMultiviewViewMaskInSubpass(uint32_t i) const { return GetSubpass(i).multiviewInfo.viewMask; }
    uint32_t GetSampleCountInSubpass(uint32_t i) const;
    const ShadingRateInfo& GetShadingRateInfoInSubpass(uint32_t i) const { return GetSubpass(i).shadingRateInfo; }
    const SubpassAttachmentMap& GetSubpassAttachmentMapInSubpass(uint32_t i) const
    {
        return GetSubpass(i).attachmentMap;
    }
    bool IsInsideLocalGroup(uint32_t i) const { return GetSubpass(i).localOperationOrder != LOCAL_ORDER_NONE; }
    bool HasDepthAttachmentInSubpass(uint32_t i) const;
    bool HasStencilAttachmentInSubpass(uint32_t i) const;
    bool HasStoreOpForDepthAttachmentInSubpass(uint32_t i) const;
    bool HasStoreOpForColorAttachmentInSubpass(uint32_t i) const;
    bool HasSelfDependencyInSubpass(uint32_t i) const;

private:
    HostMemAllocator m_allocator;
    AttachmentVector m_attachments;
    SubpassVector m_subpasses;
    LocalGroupSizeDict m_localGroupSizeDict;
};

// The VkRenderPass object.
class RenderPass {
public:
    RenderPass(const HostMemAllocator& allocator, AttachmentVector&& attachments, SubpassVector&& subpasses)
        : m_common(allocator, std::move(attachments), std::move(subpasses))
    {
    }

    ErrorCode Init(const HostMemAllocator& allocator, bool allowWritableDepthStencil)
    {
        return m_common.Initialize(allocator, allowWritableDepthStencil);
    }

    const RenderPassCommon& GetCommon() const { return m_common; }
    const AttachmentVector& GetAttachments() const { return m_common.GetAttachments(); }
    const SubpassVector& GetSubpasses() const { return m_common.GetSubpasses(); }
    const LocalGroupSizeDict& GetLocalGroupSizeDict() const { return m_common.GetLocalGroupSizeDict(); }
    uint32_t GetSubpassNumber() const { return m_common.GetSubpassNumber(); }
    const HostMemAllocator& GetAllocator() const { return m_common.GetAllocator(); }
    const Subpass& GetSubpass(uint32_t i) const { return m_common.GetSubpass(i); }
    const AttachmentInfo& GetAttachmentDescription(uint32_t a) const { return m_common.GetAttachmentDescription(a); }
    const Subpass& GetColorAttachmentArrayInSubpass(uint32_t i) const
    {
        return m_common.GetColorAttachmentArrayInSubpass(i);
    }
    uint32_t GetNumColorAttachmentsInSubpass(uint32_t i) const { return m_common.GetNumColorAttachmentsInSubpass(i); }
    uint32_t GetColorAttachmentInSubpass(uint32_t location, uint32_t i) const
    {
        return m_common.GetColorAttachmentInSubpass(location, i);
    }
    const Utils::Vector<uint32_t>& GetResolveAttachmentArrayInSubpass(uint32_t i) const
    {
        return m_common.GetResolveAttachmentArrayInSubpass(i);
    }
    uint32_t GetResolveAttachmentInSubpass(uint32_t location, uint32_t i) const
    {
        return m_common.GetResolveAttachmentInSubpass(location, i);
    }
    uint32_t GetDepthStencilAttachmentInSubpass(uint32_t i) const
    {
        return m_common.GetDepthStencilAttachmentInSubpass(i);
    }
    uint32_t GetDepthStencilResolveAttachmentInSubpass(uint32_t i) const
    {
        return m_common.GetDepthStencilResolveAttachmentInSubpass(i);
    }
    uint32_t GetColorAttachmentFormatInSubpass(uint32_t location, uint32_t i) const
    {
        return m_common.GetColorAttachmentFormatInSubpass(location, i);
    }
    uint32_t GetDepthStencilAttachmentFormatInSubpass(uint32_t i) const
    {
        return m_common.GetDepthStencilAttachmentFormatInSubpass(i);
    }
    const MultiviewInfo& GetMultiviewInfoInSubpass(uint32_t i) const { return m_common.GetMultiviewInfoInSubpass(i); }
    uint32_t GetSubpassMultiviewViewMaskInSubpass(uint32_t i) const
    {
        return m_common.GetSubpassMultiviewViewMaskInSubpass(i);
    }
    uint32_t GetSampleCountInSubpass(uint32_t i) const { return m_common.GetSampleCountInSubpass(i); }
    const ShadingRateInfo& GetShadingRateInfoInSubpass(uint32_t i) const
    {
        return m_common.GetShadingRateInfoInSubpass(i);
    }
    const SubpassAttachmentMap& GetSubpassAttachmentMapInSubpass(uint32_t i) const
    {
        return m_common.GetSubpassAttachmentMapInSubpass(i);
    }
    bool IsInsideLocalGroup(uint32_t i) const { return m_common.IsInsideLocalGroup(i); }
    bool HasDepthAttachmentInSubpass(uint32_t i) const { return m_common.HasDepthAttachmentInSubpass(i); }
    bool HasStencilAttachmentInSubpass(uint32_t i) const { return m_common.HasStencilAttachmentInSubpass(i); }
    bool HasStoreOpForDepthAttachmentInSubpass(uint32_t i) const
    {
        return m_common.HasStoreOpForDepthAttachmentInSubpass(i);
    }
    bool HasStoreOpForColorAttachmentInSubpass(uint32_t i) const
    {
        return m_common.HasStoreOpForColorAttachmentInSubpass(i);
    }
    bool HasSelfDependencyInSubpass(uint32_t i) const { return m_common.HasSelfDependencyInSubpass(i); }

private:
    RenderPassCommon m_common;
};

namespace RenderPassDetail {

// Out-of-range indices read as these, after an error line.
const Subpass& EmptySubpass();
const AttachmentInfo& UnusedAttachment();
const Subpass* CheckedSubpass(const SubpassVector* subpasses, uint32_t i);
const AttachmentInfo* CheckedAttachment(const AttachmentVector* attachments, uint32_t a);

}  // namespace RenderPassDetail

}  // namespace Core

#endif
