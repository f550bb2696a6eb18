// Filling one subpass from its description: references validated against
// the attachments and recorded, views, the per-location map, and the
// per-view first and last use of every attachment the subpass touches.
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

// Ties each extension struct to its structure type, by which FindExtStruct picks it out of a pNext
// chain.
KREL_EXT_STRUCT_TYPE(VkSubpassDescriptionDepthStencilResolve,
                     VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_DEPTH_STENCIL_RESOLVE);
KREL_EXT_STRUCT_TYPE(VkFragmentShadingRateAttachmentInfoKHR,
                     VK_STRUCTURE_TYPE_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR);

namespace {

// An unused reference is not out of range. With 3 attachments, index 3 is refused but the unused
// marker passes, so callers must still check IsAttachmentIndexValid before they index the vector.
bool IsOutOfRange(uint32_t index, const AttachmentVector& attachments)
{
    return IsAttachmentIndexValid(index) && index >= attachments.Size();
}


}  // namespace

// Keeps the mask and the list of its set bits in step: mask 5 gives views {0, 2}. It must run
// before any reference is recorded, because UpdateAttachmentAppearance reads both to decide which
// views a use counts for.
ErrorCode Subpass::SetViewMask(uint32_t viewMask)
{
    multiviewInfo.viewMask = static_cast<uint8_t>(viewMask & 0xFFu);
    // Cleared first so that a second call replaces the views and does not append to them.
    multiviewInfo.views.Clear();
    for (uint32_t view = 0; view < MAX_VIEWS; ++view) {
        if ((viewMask & (1u << view)) != 0 && !multiviewInfo.views.PushBack(static_cast<uint8_t>(view))) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return EC_SUCCESS;
}

// Sets the views from the multiview record, then takes the references. Without a record the
// multiview state is left alone. Malformed input is reported with the same EC_OUT_OF_HOST_MEMORY
// as a failed allocation, so callers cannot tell the two apart by the code.
ErrorCode Subpass::Initialize(const HostMemAllocator& allocator, const VkSubpassDescription& description,
                              const VkRenderPassMultiviewCreateInfo* multiview, AttachmentVector& attachments,
                              uint32_t subpassIndex)
{
    // A multiview record without view masks (count 0) turns multiview off;
    // masks are read only within the count the record gives.
    if (multiview != nullptr && multiview->subpassCount != 0) {
        if (multiview->pViewMasks == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        uint32_t viewMask = 0;
        // With 2 masks, subpass 2 gets mask 0 and a warning, not a failure; its uses are then
        // counted as those of a subpass without multiview.
        if (subpassIndex < multiview->subpassCount) {
            viewMask = multiview->pViewMasks[subpassIndex];
        } else {
            KREL_LOG_WARN(LOG_MODULE_CORE, "No view mask for subpass(%u) among %u, no views.", subpassIndex,
                          multiview->subpassCount);
        }
        if (SetViewMask(viewMask) != EC_SUCCESS) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return InitializeCommon(allocator, description, attachments, subpassIndex);
}

// The newer description brings its view mask along and may chain a depth-stencil resolve and a
// shading-rate attachment, which are read after the common part.
ErrorCode Subpass::Initialize(const HostMemAllocator& allocator, const VkSubpassDescription2& description,
                              const VkRenderPassCreateInfo2* createInfo, AttachmentVector& attachments,
                              uint32_t subpassIndex)
{
    if (createInfo != nullptr) {
        if (createInfo->pSubpasses == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        // The mask comes from the pass's own subpass array; the one in the description serves only
        // when the index lies past that array.
        const uint32_t viewMask = subpassIndex < createInfo->subpassCount ? createInfo->pSubpasses[subpassIndex].viewMask
                                                                          : description.viewMask;
        if (SetViewMask(viewMask) != EC_SUCCESS) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    const ErrorCode result = InitializeCommon(allocator, description, attachments, subpassIndex);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Reached only once the plain references were accepted. Neither step returns a result, so a
    // bad resolve cannot fail the subpass.
    UpdateDepthStencilResolveInfo(allocator, description, attachments, subpassIndex);
    RecordFragmentShadingRateAttachmentInfo(description);
    return EC_SUCCESS;
}

// For a description that stands alone: uses are recorded under subpass index 0, and the view mask
// and the resolve attachment arrive as arguments, not through a pNext chain.
ErrorCode Subpass::Initialize(const HostMemAllocator& allocator, const SubpassDescription& description,
                              uint32_t viewMask, uint32_t depthStencilResolveAttachment, AttachmentVector& attachments)
{
    // Must be set before InitializeCommon, since the colour step reads it to decide whether
    // trailing unused references are dropped.
    apiMode = description.apiMode;
    if (SetViewMask(viewMask) != EC_SUCCESS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result = InitializeCommon(allocator, description, attachments, 0);
    if (result != EC_SUCCESS) {
        return result;
    }
    // An unused index simply means no resolve. Testing it here avoids the error that the common
    // function logs for such an index.
    if (IsAttachmentIndexValid(depthStencilResolveAttachment)) {
        UpdateDepthStencilResolveInfoCommon(allocator, description, depthStencilResolveAttachment, attachments, 0);
    }
    return EC_SUCCESS;
}

// Shared by the three Initialize overloads. The order matters: inputs are matched against the
// recorded colour attachments and depthStencilAttachment, so both must be filled before
// InitializeInputAttachments. A failure returns at once and leaves what was recorded up to then in
// the subpass.
template <typename T>
ErrorCode Subpass::InitializeCommon(const HostMemAllocator& allocator, const T& description,
                                    AttachmentVector& attachments, uint32_t subpassIndex)
{
    pipelineBindPoint = static_cast<uint32_t>(description.pipelineBindPoint);
    ErrorCode result = InitializeColorResolveAttachments(allocator, description, attachments, subpassIndex);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (description.pDepthStencilAttachment != nullptr) {
        depthStencilAttachment = description.pDepthStencilAttachment->attachment;
        depthStencilLayout = static_cast<uint32_t>(description.pDepthStencilAttachment->layout);
        if (IsOutOfRange(depthStencilAttachment, attachments)) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "ERROR: invalid depthstecil attachment(%u).", depthStencilAttachment);
        }
        // An unused depth-stencil reference is recorded but counts as no use of any attachment.
        if (IsAttachmentIndexValid(depthStencilAttachment)) {
            AttachmentInfo& info = attachments[depthStencilAttachment];
            UpdateAttachmentAppearance(allocator, info.firstUse, info.lastUse, subpassIndex);
        }
    }
    result = InitializeInputAttachments(allocator, description, attachments, subpassIndex);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (description.preserveAttachmentCount != 0 && description.pPreserveAttachments != nullptr) {
        for (uint32_t i = 0; i < description.preserveAttachmentCount; ++i) {
            const uint32_t index = description.pPreserveAttachments[i];
            // Unlike the other references, an unused or out-of-range index is skipped without an
            // error. Preserving is not counted as a use either, so it leaves the first and last
            // use of the attachment unchanged.
            if (IsAttachmentIndexValid(index) && index < attachments.Size() && !preserveAttachments.PushBack(index)) {
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
    }
    return EC_SUCCESS;
}

// Records colour references and their resolves side by side, so that position i in the vectors is
// always colour location i.
template <typename T>
ErrorCode Subpass::InitializeColorResolveAttachments(const HostMemAllocator& allocator, const T& description,
                                                     AttachmentVector& attachments, uint32_t subpassIndex)
{
    // Trailing unused references are dropped except in the GLES flavour,
    // whose locations are fixed by the draw buffers.
    uint32_t count = description.colorAttachmentCount;
    if (apiMode != ApiMode::GLES) {
        count = 0;
        if (description.pColorAttachments != nullptr) {
            for (uint32_t i = 0; i < description.colorAttachmentCount; ++i) {
                if (IsAttachmentIndexValid(description.pColorAttachments[i].attachment)) {
                    // Ends as one past the last used reference. For {0, unused, 2, unused} the
                    // count is 3: the trailing entry goes, but the hole at location 1 stays so
                    // that attachment 2 keeps location 2.
                    count = i + 1;
                }
            }
        }
    }
    // References past MAX_COLOR_REFERENCES are ignored without an error, which keeps i within
    // colorOutputMap.
    const uint32_t recorded = count < MAX_COLOR_REFERENCES ? count : MAX_COLOR_REFERENCES;
    for (uint32_t i = 0; i < recorded; ++i) {
        if (description.pColorAttachments != nullptr) {
            const uint32_t index = description.pColorAttachments[i].attachment;
            if (IsOutOfRange(index, attachments)) {
                return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                               "ERROR: invalid color attachment(%u).", index);
            }
            // Unused references are pushed as well; skipping them would shift every later
            // attachment to a lower location.
            if (!colorAttachments.attachments.PushBack(index) ||
                !colorAttachments.layouts.PushBack(static_cast<uint32_t>(description.pColorAttachments[i].layout))) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            if (IsAttachmentIndexValid(index)) {
                UpdateAttachmentAppearance(allocator, attachments[index].firstUse, attachments[index].lastUse,
                                           subpassIndex);
                // A used location maps to itself, while a hole gets the unused marker below.
                attachmentMap.colorOutputMap[i] = static_cast<uint8_t>(i);
            } else {
                attachmentMap.colorOutputMap[i] = COLOR_OUTPUT_UNUSED;
            }
        }
        // The resolve array runs parallel to the colour array, so it is read with the same i and
        // only up to the trimmed count.
        if (description.pResolveAttachments != nullptr) {
            const uint32_t index = description.pResolveAttachments[i].attachment;
            if (IsOutOfRange(index, attachments)) {
                return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                               "ERROR: invalid resolve color attachment(%u).", index);
            }
            // The three vectors grow together, one entry for each location, even where the resolve
            // is unused. Every resolve starts out allowed.
            if (!resolveAttachments.attachments.PushBack(index) || !resolveAttachments.allowResolve.PushBack(true) ||
                !resolveAttachments.layouts.PushBack(static_cast<uint32_t>(description.pResolveAttachments[i].layout))) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            if (IsAttachmentIndexValid(index)) {
                UpdateAttachmentAppearance(allocator, attachments[index].firstUse, attachments[index].lastUse,
                                           subpassIndex);
                // One used resolve reference is enough to set this for the whole subpass.
                computedInfo.hasColorResolve = 1;
            }
        }
    }
    for (uint32_t location = description.colorAttachmentCount; location < MAX_COLOR_REFERENCES; ++location) {
        attachmentMap.colorOutputMap[location] = COLOR_OUTPUT_UNUSED;
    }
    return EC_SUCCESS;
}

// Records the input references and works out, for each, where its data comes from: the subpass's
// own colour output, or elsewhere. Relies on the colour and depth-stencil references being
// recorded already.
template <typename T>
ErrorCode Subpass::InitializeInputAttachments(const HostMemAllocator& allocator, const T& description,
                                              AttachmentVector& attachments, uint32_t subpassIndex)
{
    if (description.inputAttachmentCount == 0 || description.pInputAttachments == nullptr) {
        return EC_SUCCESS;
    }
    // Inputs past MAX_INPUT_REFERENCES are dropped silently; the cap keeps i within the fixed
    // attachmentMap arrays.
    const uint32_t count = description.inputAttachmentCount < MAX_INPUT_REFERENCES ? description.inputAttachmentCount
                                                                                   : MAX_INPUT_REFERENCES;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t index = description.pInputAttachments[i].attachment;
        if (IsOutOfRange(index, attachments)) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "ERROR: invalid input attachment(%u).", index);
        }
        // Pushed before the unused test so that the position in the vector stays equal to the
        // input index.
        if (!inputAttachments.attachments.PushBack(index)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        if (!IsAttachmentIndexValid(index)) {
            attachmentMap.inputSource[i] = INPUT_SOURCE_NONE;
            attachmentMap.inputChannelMask[i] = 0;
            continue;
        }
        AttachmentInfo& info = attachments[index];
        UpdateAttachmentAppearance(allocator, info.firstUse, info.lastUse, subpassIndex);
        // Depth-stencil formats get an empty channel mask; other formats get the channels they
        // have.
        attachmentMap.inputChannelMask[i] =
            FormatQuery::IsDepthStencilFormat(info.format) ? 0 : FormatQuery::GetChannelMask(info.format);
        bool isColor = false;
        // Finds the first colour location that names the same attachment. With colours {4, 7}, an
        // input of attachment 7 becomes INPUT_SOURCE_OWN_COLOR with colour index 1.
        // inputColorIndex is written only in this case, so read it only together with that source.
        for (uint32_t location = 0; location < colorAttachments.attachments.Size(); ++location) {
            if (colorAttachments.attachments[location] == index) {
                attachmentMap.inputSource[i] = INPUT_SOURCE_OWN_COLOR;
                attachmentMap.inputColorIndex[i] = static_cast<uint8_t>(location);
                isColor = true;
                break;
            }
        }
        // An input that is the subpass's own depth-stencil attachment gets INPUT_SOURCE_NONE; one
        // that is neither its colour nor its depth-stencil is marked as not written by this
        // subpass.
        if (!isColor) {
            attachmentMap.inputSource[i] =
                index == depthStencilAttachment ? INPUT_SOURCE_NONE : INPUT_SOURCE_NOT_WRITTEN;
        }
    }
    return EC_SUCCESS;
}

// Looks for the resolve in the pNext chain. Without the struct or its reference it returns before
// the common function, and the resolve fields stay untouched.
void Subpass::UpdateDepthStencilResolveInfo(const HostMemAllocator& allocator,
                                            const VkSubpassDescription2& description, AttachmentVector& attachments,
                                            uint32_t subpassIndex)
{
    const auto* resolve = FindExtStruct<VkSubpassDescriptionDepthStencilResolve>(description.pNext);
    if (resolve == nullptr || resolve->pDepthStencilResolveAttachment == nullptr) {
        return;
    }
    UpdateDepthStencilResolveInfoCommon(allocator, description, resolve->pDepthStencilResolveAttachment->attachment,
                                        attachments, subpassIndex);
}

// Every problem only drops the resolve: the subpass itself stays good.
template <typename T>
void Subpass::UpdateDepthStencilResolveInfoCommon(const HostMemAllocator& allocator, const T& description,
                                                  uint32_t resolveAttachment, AttachmentVector& attachments,
                                                  uint32_t subpassIndex)
{
    // Reset first, so that each early return below leaves the subpass without a resolve target.
    depthStencilResolveAttachment = ATTACHMENT_UNUSED;
    if (!IsAttachmentIndexValid(resolveAttachment) || resolveAttachment >= attachments.Size()) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Invalid depthStencilResolveAttachment(%u).", resolveAttachment);
        return;
    }
    if (description.pDepthStencilAttachment == nullptr) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Invalid pDepthStencilAttachment.");
        return;
    }
    // Takes the values from the same description as InitializeCommon did, so for a subpass that
    // came through it nothing changes here.
    depthStencilAttachment = description.pDepthStencilAttachment->attachment;
    depthStencilLayout = static_cast<uint32_t>(description.pDepthStencilAttachment->layout);
    if (!IsAttachmentIndexValid(depthStencilAttachment) || depthStencilAttachment >= attachments.Size()) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Invalid depthStencilAttachment(%u).", depthStencilAttachment);
        return;
    }
    // A resolve needs a multisampled source and, when the target is another attachment, a
    // single-sampled target. From 4 samples to 1 passes; 1 to 1 and 4 to 4 are dropped.
    const uint32_t depthSamples = attachments[depthStencilAttachment].samples;
    if (resolveAttachment == depthStencilAttachment) {
        // The GLES flavour's multisampled depth-stencil buffer resolves into
        // itself.
        if (depthSamples == 1) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "Wrong samples for gles msaa");
            return;
        }
    } else if (depthSamples <= 1 || attachments[resolveAttachment].samples != 1) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Wrong samples for depthstencil attachment.");
        return;
    }
    // The use is counted only after every check has passed, so a dropped resolve does not lengthen
    // the attachment's span of subpasses.
    AttachmentInfo& resolved = attachments[resolveAttachment];
    UpdateAttachmentAppearance(allocator, resolved.firstUse, resolved.lastUse, subpassIndex);
    computedInfo.hasDepthStencilResolve = 1;
    depthStencilResolveAttachment = resolveAttachment;
}

// Without the chained struct or its attachment reference, the shading-rate info stays as it was.
void Subpass::RecordFragmentShadingRateAttachmentInfo(const VkSubpassDescription2& description)
{
    const auto* shadingRate = FindExtStruct<VkFragmentShadingRateAttachmentInfoKHR>(description.pNext);
    if (shadingRate == nullptr || shadingRate->pFragmentShadingRateAttachment == nullptr) {
        return;
    }
    const VkExtent2D texel = shadingRate->shadingRateAttachmentTexelSize;
    shadingRateInfo.attachment = shadingRate->pFragmentShadingRateAttachment->attachment;
    // One number stands for both sides, so only square texels of a supported size are kept. A 16x8
    // texel is not square and falls back to 8.
    shadingRateInfo.texelSize =
        texel.width == texel.height && Gpu::IsShadingRateSupportedSize(texel.width) ? texel.width : 8;
}

// Takes info that is already worked out, so the texel size is stored without the square and size
// checks of the other overload.
void Subpass::RecordFragmentShadingRateAttachmentInfo(const ShadingRateInfo& info)
{
    shadingRateInfo = info;
}

// Widens an attachment's span of use to include this subpass, separately for each view. Uses in
// subpasses 1 and 3 give first 1 and last 3, whatever the order of the calls. The vectors are
// indexed by view, and firstUse has to start above every real subpass index for the first use to
// register.
void Subpass::UpdateAttachmentAppearance(const HostMemAllocator& allocator, Utils::Vector<uint32_t>& firstUse,
                                         Utils::Vector<uint32_t>& lastUse, uint32_t subpassIndex) const
{
    (void)allocator;
    // Without multiview the subpass counts as rendering view 0 alone, so one loop serves both
    // cases.
    static const uint8_t kSingleView = 0;
    const bool multiview = multiviewInfo.viewMask != 0;
    const uint8_t* views = multiview ? multiviewInfo.views.Data() : &kSingleView;
    const uint64_t viewCount = multiview ? multiviewInfo.views.Size() : 1;
    for (uint64_t i = 0; i < viewCount; ++i) {
        const uint32_t view = views[i];
        // A view that the attachment has no entry for is skipped with a warning; the remaining
        // views are still updated.
        if (view >= firstUse.Size()) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "Invalid view(%u) >= firstsubpass.size(%u).", view,
                          static_cast<uint32_t>(firstUse.Size()));
            continue;
        }
        if (subpassIndex < firstUse[view]) {
            firstUse[view] = subpassIndex;
        }
        if (view >= lastUse.Size()) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "Invalid view(%u) >= lastsubpass.size(%u).", view,
                          static_cast<uint32_t>(lastUse.Size()));
            continue;
        }
        // A strict comparison, so several references to one attachment in the same subpass change
        // nothing after the first.
        if (subpassIndex > lastUse[view]) {
            lastUse[view] = subpassIndex;
        }
    }
}

}  // namespace Core
