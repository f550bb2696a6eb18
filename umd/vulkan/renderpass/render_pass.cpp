/*
 * Maps sample counts to hardware modes, records subpass dependencies and tile inputs, and answers
 * queries on a finished render pass. RenderPassCommon takes over the attachment and subpass
 * vectors by move, and Initialize must then run before anything that depends on local groups is
 * asked. The per-subpass queries fetch their record through GetSubpass, and those about an
 * attachment's format or store operation go on to GetAttachmentDescription. A bad index yields a
 * shared static record there, so the queries need no error path of their own.
 */
#include "umd/vulkan/renderpass/render_pass.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/renderpass/pixel_local_operation.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

uint32_t GetSupportedSamples(uint32_t samples)
{
    constexpr uint32_t supported = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT | VK_SAMPLE_COUNT_4_BIT;
    // This tests bits, not a single count: 8 has a bit outside the set and becomes 4, while 0 or 3
    // has none and comes back unchanged.
    if ((samples & ~supported) == 0) {
        return samples;
    }
    return LogFail(VK_SAMPLE_COUNT_4_BIT, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                   "Sample count %u is not supported, fake to 4x\n", samples);
}

uint32_t MapSampleCountToMsaaMode(uint32_t samples)
{
    switch (samples) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 4:
            return 2;
        default:
            return LogFail(0, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Not supported sampleCount: %u, fallback to 1",
                           samples);
    }
}

uint32_t MapSampleCountToAverageMode(uint32_t samples)
{
    return samples == 1 ? 0 : 3;
}

namespace RenderPassDetail {

const Subpass& EmptySubpass()
{
    // Built on the first call and then shared by all callers, so a reference to it stays valid
    // after the render pass that returned it is gone. Its reference lists are empty and both
    // depth-stencil indices are ATTACHMENT_UNUSED.
    static const Subpass empty{HostMemAllocator()};
    return empty;
}

const AttachmentInfo& UnusedAttachment()
{
    static const AttachmentInfo unused{HostMemAllocator()};
    return unused;
}

const Subpass* CheckedSubpass(const SubpassVector* subpasses, uint32_t i)
{
    // A null vector counts as empty, so every index into it fails. The comparison uses the full
    // 64-bit count; only the logged number is narrowed.
    const uint64_t count = subpasses == nullptr ? 0 : subpasses->Size();
    if (i >= count) {
        return LogFail(nullptr, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Invalid subpass index(%u) >= subpass count(%u).", i,
                       static_cast<uint32_t>(count));
    }
    return &(*subpasses)[i];
}

const AttachmentInfo* CheckedAttachment(const AttachmentVector* attachments, uint32_t a)
{
    const uint64_t count = attachments == nullptr ? 0 : attachments->Size();
    if (a >= count) {
        return LogFail(nullptr, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Invalid attachment index(%u) >= attachment count(%u).", a, static_cast<uint32_t>(count));
    }
    return &(*attachments)[a];
}

}  // namespace RenderPassDetail

// Only the containers need the allocator. The other members start from the defaults in the class,
// which describe a subpass without depth-stencil and outside any local group.
Subpass::Subpass(const HostMemAllocator& allocator)
    : colorAttachments(allocator),
      resolveAttachments(allocator),
      inputAttachments(allocator),
      preserveAttachments(allocator),
      multiviewInfo(allocator),
      incomingDependencies(allocator),
      outgoingDependencies(allocator)
{
}

// The first colour reference that is used and in range decides, then the depth-stencil attachment;
// input and resolve references are not consulted. With colours {ATTACHMENT_UNUSED, 2} the result
// is attachments[2].samples. Bad indices are skipped without a log line, and 0 means that nothing
// gave a count.
uint32_t Subpass::GetSampleCount(const AttachmentVector& attachments) const
{
    if (attachments.Empty()) {
        return 0;
    }
    for (uint32_t index : colorAttachments.attachments) {
        if (IsAttachmentIndexValid(index) && index < attachments.Size()) {
            return attachments[index].samples;
        }
    }
    if (IsAttachmentIndexValid(depthStencilAttachment) && depthStencilAttachment < attachments.Size()) {
        return attachments[depthStencilAttachment].samples;
    }
    return 0;
}

// The comparison is on raw values, so ATTACHMENT_UNUSED would match an unused colour slot or an
// absent depth-stencil attachment. Callers must pass a valid index.
bool Subpass::FindOutputAttachment(uint32_t index) const
{
    for (uint32_t color : colorAttachments.attachments) {
        if (color == index) {
            return true;
        }
    }
    return depthStencilAttachment == index;
}

uint32_t Subpass::GetOutputAttachmentIndex(uint32_t location) const
{
    const Utils::Vector<uint32_t>& outputs = colorAttachments.outputAttachments;
    // A location without an entry maps to itself, which makes this the identity outside local
    // groups, where the list is empty. With outputs {2, 0}, location 0 gives 2 and location 5
    // gives 5.
    return location < outputs.Size() ? outputs[location] : location;
}

bool Subpass::HasSubpassShading() const
{
    return pipelineBindPoint == static_cast<uint32_t>(VK_PIPELINE_BIND_POINT_SUBPASS_SHADING_QORVIX);
}

bool Subpass::HasRayTracingSubpass() const
{
    return pipelineBindPoint == static_cast<uint32_t>(VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR);
}

bool Subpass::AllowColorAttachmentToResolve(uint32_t location) const
{
    return location < resolveAttachments.allowResolve.Size() && resolveAttachments.allowResolve[location];
}

bool Subpass::AllowDepthStencilAttachmentToResolve() const
{
    // The flag defaults to true, so the index has to be tested as well; otherwise a subpass
    // without a resolve attachment would report that it may resolve.
    return IsAttachmentIndexValid(depthStencilResolveAttachment) && allowDepthStencilResolve;
}

// Call this only after the local orders are assigned: localOperationOrder starts as
// LOCAL_ORDER_NONE, which would reject any subpass-shading subpass.
bool PassSubpassShadingCheck(const SubpassVector& subpasses)
{
    for (uint32_t i = 0; i < subpasses.Size(); ++i) {
        if (subpasses[i].HasSubpassShading() && subpasses[i].localOperationOrder == LOCAL_ORDER_NONE) {
            return LogFail(false, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "ERROR: Subpass shading not inside a local group for subpass %u is NOT allowed", i);
        }
    }
    return true;
}

// A dependency from 0 to 2 adds an entry naming 0 to subpass 2's incoming list and one naming 2 to
// subpass 0's outgoing list. An external end gets no entry of its own and appears only as
// SUBPASS_EXTERNAL in the other end's list.
ErrorCode AddSubpassDependency(SubpassVector& subpasses, const DependencyInfo& masks, uint32_t srcSubpass,
                               uint32_t dstSubpass)
{
    const uint64_t count = subpasses.Size();
    const bool srcExternal = srcSubpass == SUBPASS_EXTERNAL;
    const bool dstExternal = dstSubpass == SUBPASS_EXTERNAL;
    // The order test applies only between two internal ends. Equal indices pass it, so a
    // self-dependency is accepted and lands in both lists of the same subpass.
    if ((!srcExternal && srcSubpass >= count) || (!dstExternal && dstSubpass >= count) ||
        (srcExternal && dstExternal) || (!srcExternal && !dstExternal && dstSubpass < srcSubpass)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    DependencyInfo entry = masks;
    if (!dstExternal) {
        entry.subpass = srcSubpass;
        if (!subpasses[dstSubpass].incomingDependencies.PushBack(entry)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    if (!srcExternal) {
        entry.subpass = dstSubpass;
        // If this append fails, the incoming entry added above stays in place.
        if (!subpasses[srcSubpass].outgoingDependencies.PushBack(entry)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return EC_SUCCESS;
}

void UpdateAttachmentMapInput(Subpass& subpass, uint32_t format, uint32_t location)
{
    // inputSource has MAX_INPUT_REFERENCES entries, so location 8 and above would write past it;
    // such inputs are left unrecorded.
    if (location >= MAX_INPUT_REFERENCES) {
        return;
    }
    subpass.attachmentMap.inputSource[location] =
        FormatQuery::IsDepthStencilFormat(format) ? INPUT_SOURCE_TILE_DEPTH_STENCIL : INPUT_SOURCE_TILE_COLOR;
}

// Subpasses refer to attachments by position, so both vectors must arrive together and with their
// order unchanged.
RenderPassCommon::RenderPassCommon(const HostMemAllocator& allocator, AttachmentVector&& attachments,
                                   SubpassVector&& subpasses)
    : m_allocator(allocator),
      m_attachments(std::move(attachments)),
      m_subpasses(std::move(subpasses)),
      m_localGroupSizeDict(allocator)
{
}

// The size dictionary takes its buckets (the 53 that a hint of 10 gives)
// with its first group; a render pass without groups never allocates them.
ErrorCode RenderPassCommon::Initialize(const HostMemAllocator& allocator, bool allowWritableDepthStencil)
{
    return PixelLocalOperation::OrchestrateOrder(m_attachments, m_subpasses, m_localGroupSizeDict, allocator,
                                                 allowWritableDepthStencil);
}

// For a valid index the reference points into this render pass and lives no longer than it does.
const Subpass& RenderPassCommon::GetSubpass(uint32_t i) const
{
    const Subpass* subpass = RenderPassDetail::CheckedSubpass(&m_subpasses, i);
    return subpass != nullptr ? *subpass : RenderPassDetail::EmptySubpass();
}

const AttachmentInfo& RenderPassCommon::GetAttachmentDescription(uint32_t a) const
{
    const AttachmentInfo* attachment = RenderPassDetail::CheckedAttachment(&m_attachments, a);
    return attachment != nullptr ? *attachment : RenderPassDetail::UnusedAttachment();
}

uint32_t RenderPassCommon::GetNumColorAttachmentsInSubpass(uint32_t i) const
{
    return static_cast<uint32_t>(GetSubpass(i).colorAttachments.attachments.Size());
}

uint32_t RenderPassCommon::GetColorAttachmentInSubpass(uint32_t location, uint32_t i) const
{
    const Utils::Vector<uint32_t>& colors = GetSubpass(i).colorAttachments.attachments;
    // A bad subpass index ends here too: its empty colour list makes every location read as
    // unused. A location past the end is not logged.
    return location < colors.Size() ? colors[location] : ATTACHMENT_UNUSED;
}

const Utils::Vector<uint32_t>& RenderPassCommon::GetResolveAttachmentArrayInSubpass(uint32_t i) const
{
    return GetSubpass(i).resolveAttachments.attachments;
}

uint32_t RenderPassCommon::GetResolveAttachmentInSubpass(uint32_t location, uint32_t i) const
{
    const Utils::Vector<uint32_t>& resolves = GetSubpass(i).resolveAttachments.attachments;
    return location < resolves.Size() ? resolves[location] : ATTACHMENT_UNUSED;
}

uint32_t RenderPassCommon::GetDepthStencilAttachmentInSubpass(uint32_t i) const
{
    return GetSubpass(i).depthStencilAttachment;
}

uint32_t RenderPassCommon::GetDepthStencilResolveAttachmentInSubpass(uint32_t i) const
{
    return GetSubpass(i).depthStencilResolveAttachment;
}

uint32_t RenderPassCommon::GetColorAttachmentFormatInSubpass(uint32_t location, uint32_t i) const
{
    const uint32_t a = GetColorAttachmentInSubpass(location, i);
    // Testing for ATTACHMENT_UNUSED first keeps an ordinary unused slot from being logged as an
    // invalid attachment index. Format 0 is VK_FORMAT_UNDEFINED.
    return IsAttachmentIndexValid(a) ? GetAttachmentDescription(a).format : 0;
}

uint32_t RenderPassCommon::GetDepthStencilAttachmentFormatInSubpass(uint32_t i) const
{
    const uint32_t a = GetDepthStencilAttachmentInSubpass(i);
    return IsAttachmentIndexValid(a) ? GetAttachmentDescription(a).format : 0;
}

uint32_t RenderPassCommon::GetSampleCountInSubpass(uint32_t i) const
{
    return GetSubpass(i).GetSampleCount(m_attachments);
}

bool RenderPassCommon::HasDepthAttachmentInSubpass(uint32_t i) const
{
    const uint32_t a = GetDepthStencilAttachmentInSubpass(i);
    return IsAttachmentIndexValid(a) && FormatQuery::HasDepthComponent(GetAttachmentDescription(a).format);
}

bool RenderPassCommon::HasStencilAttachmentInSubpass(uint32_t i) const
{
    const uint32_t a = GetDepthStencilAttachmentInSubpass(i);
    return IsAttachmentIndexValid(a) && FormatQuery::HasStencilComponent(GetAttachmentDescription(a).format);
}

// Only storeOp is looked at; neither stencilStoreOp nor the presence of a depth component in the
// format affects the answer.
bool RenderPassCommon::HasStoreOpForDepthAttachmentInSubpass(uint32_t i) const
{
    const uint32_t a = GetDepthStencilAttachmentInSubpass(i);
    return IsAttachmentIndexValid(a) && GetAttachmentDescription(a).storeOp == ATTACHMENT_STORE_OP_STORE;
}

// One stored colour attachment is enough; a subpass without used colour references gives false.
bool RenderPassCommon::HasStoreOpForColorAttachmentInSubpass(uint32_t i) const
{
    for (uint32_t a : GetSubpass(i).colorAttachments.attachments) {
        if (IsAttachmentIndexValid(a) && GetAttachmentDescription(a).storeOp == ATTACHMENT_STORE_OP_STORE) {
            return true;
        }
    }
    return false;
}

// Searching the incoming list suffices, because AddSubpassDependency files a self-dependency there
// under the subpass's own index. Entries from outside the render pass hold SUBPASS_EXTERNAL and do
// not match.
bool RenderPassCommon::HasSelfDependencyInSubpass(uint32_t i) const
{
    for (const DependencyInfo& dependency : GetSubpass(i).incomingDependencies) {
        if (dependency.subpass == i) {
            return true;
        }
    }
    return false;
}

}  // namespace Core
