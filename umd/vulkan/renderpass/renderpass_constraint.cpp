#include "umd/vulkan/renderpass/renderpass_constraint.h"

#include <algorithm>

#include "umd/desc/sync_channel.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/resource/image.h"

namespace Core {

namespace {

constexpr uint32_t ASPECT_COLOR = 1;
constexpr uint32_t FAKE_IMAGE_USAGE = 0x53;
constexpr uint32_t FAKE_IMAGE_ALIGNMENT = Utils::PAGE_SIZE;
// Colour-write formats of 16 bits a texel: 4-4-4-4, 5-6-5 and 5-5-5-1.
constexpr uint32_t COLOR_WRITE_FORMAT_4444 = 4;
constexpr uint32_t COLOR_WRITE_FORMAT_565 = 5;
constexpr uint32_t COLOR_WRITE_FORMAT_5551 = 8;

void DeleteFake(HostMemAllocator& host, ImageView* view)
{
    if (view == nullptr) {
        return;
    }
    host.DeleteObject(const_cast<Image*>(view->GetImage()));
    host.DeleteObject(view);
}

// A regular image of the view's real format and level-0 size, one level,
// layer and sample, in command memory, and a colour view of it.
ImageView* CreateFake(CommandMemAllocator& memory, HostMemAllocator& host, const ImageView& view)
{
    const Image* image = view.GetImage();
    if (image == nullptr) {
        return LogFail(nullptr, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "The irregular image view has no image.");
    }
    ImageCreateInfo info = {};
    info.flags = image->GetImageFlags();
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = image->GetRealFormat();
    info.width = image->GetWidth(0);
    info.height = image->GetHeight(0);
    info.depth = 1;
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = 1;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = FAKE_IMAGE_USAGE;
    Image* fake = host.NewObject<Image>(host, view.GetApiMode());
    if (fake == nullptr || fake->Init(info, host, nullptr) != EC_SUCCESS) {
        host.DeleteObject(fake);
        return LogFail(nullptr, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Create the fake image failed.");
    }
    MemoryRequirements requirements = {};
    fake->GetMemoryRequirements(requirements, 0, nullptr);
    const uint64_t address =
        memory.AllocSameVa(requirements.size, FAKE_IMAGE_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, nullptr);
    if (address == 0 || fake->BindMemory(nullptr, address, nullptr, nullptr) != EC_SUCCESS) {
        host.DeleteObject(fake);
        return LogFail(nullptr, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Bind memory of the fake image failed.");
    }
    ImageView* fakeView = host.NewObject<ImageView>(view.GetApiMode());
    ImageViewCreateInfo viewInfo{};
    viewInfo.image = fake;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = view.GetFormat();
    viewInfo.subresourceRange = {ASPECT_COLOR, 0, 1, 0, 1};
    if (fakeView == nullptr || fakeView->InitInternal(viewInfo, &host) != 0) {
        host.DeleteObject(fakeView);
        host.DeleteObject(fake);
        return LogFail(nullptr, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Create the fake image view failed.");
    }
    return fakeView;
}

// Copies every view of `from` into the view of the same attachment in
// `to`, in attachment order so that the recorded copies do not depend on
// the map's buckets.  An attachment without a destination view fails the
// copy: ending it as success would leave the pass reading stale pixels.
ErrorCode CopyIrregularImages(RenderPassInstanceInternal& instance, CommandListPool& pool, CommandMemAllocator& memory,
                              HostMemAllocator& host, const Device* device, const ImageViewMap& from,
                              const ImageViewMap& to, const Range2D& area)
{
    Utils::Vector<uint32_t> order(host);
    for (auto it = from.Begin(); it != from.End(); ++it) {
        if (!order.PushBack(it->first)) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Copy image memory failed.");
        }
    }
    std::sort(order.Begin(), order.End());
    instance.RecordPipelineStageSync(pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
    ErrorCode result = EC_SUCCESS;
    for (uint64_t i = 0; i < order.Size() && result == EC_SUCCESS; ++i) {
        const uint32_t index = order[i];
        const auto source = from.Find(index);
        const auto destination = to.Find(index);
        if (destination == to.End() || destination->second == nullptr || source->second == nullptr) {
            result = LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                             "Get dst image view failed and attachmentIdx is %u.", index);
            break;
        }
        result = instance.RecordViewCopy(pool, memory, host, device, *source->second, *destination->second, area);
        if (result != EC_SUCCESS) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "Copy image memory failed.");
        }
    }
    // Whatever the copies came to, what was recorded of them is ordered
    // before the pass's rendering and the flag writes that follow.
    instance.RecordPipelineStageSync(pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING | SYNC_CHANNEL_FCP);
    return result;
}

}  // namespace

bool RenderpassConstraintInternal::IsIrregular(const ImageView* view)
{
    // A view without an image (a format stand-in) has no surface to judge.
    if (view == nullptr || view->GetImage() == nullptr) {
        return false;
    }
    const uint32_t layout = view->GetSurfaceLayout(ASPECT_COLOR);
    return layout == Gpu::VIEW_IMAGE_LAYOUT_WSI_32X4 || layout == Gpu::VIEW_IMAGE_LAYOUT_WSI_16X8;
}

ErrorCode RenderpassConstraintInternal::ReplaceIrregularImageViews(CommandListPool& pool, CommandMemAllocator& memory,
                                                                   HostMemAllocator& host, const Device* device,
                                                                   ColorAttachmentImageViewInfo& info)
{
    RenderPassInstanceInternal& instance = *info.instance;
    ImageViewVector& views = instance.m_imageViews;
    Utils::Vector<uint32_t> irregular(host);
    for (uint64_t i = 0; i < info.attachments->Size(); ++i) {
        const uint32_t index = (*info.attachments)[i];
        // An unused colour slot is no fault of the pass: nothing to judge.
        if (!IsAttachmentIndexValid(index)) {
            continue;
        }
        if (index >= views.Size() || views[index] == nullptr) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "idx(%u) >= max index(%u) or info.imageViews[%u] = null", index,
                           static_cast<uint32_t>(views.Size()), index);
            continue;
        }
        if (IsIrregular(views[index]) && !irregular.PushBack(index)) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "Get irregular image attachments failed.");
        }
    }
    for (uint64_t i = 0; i < irregular.Size(); ++i) {
        const uint32_t index = irregular[i];
        // A view several subpasses name is replaced once.
        if (info.fakeViews->Find(index) != info.fakeViews->End()) {
            continue;
        }
        ImageView* replaced = views[index];
        ImageView* fake = CreateFake(memory, host, *replaced);
        bool kept = fake != nullptr && info.fakeViews->Emplace(index, fake).second;
        if (kept) {
            kept = info.replacedViews->Emplace(index, replaced).second;
            if (!kept) {
                info.fakeViews->Erase(index);
            }
        }
        if (!kept) {
            DeleteFake(host, fake);
            DestroyFakeImageViews(host, views, *info.fakeViews, *info.replacedViews);
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Create fake image view failed.");
        }
        views[index] = fake;
    }
    if (info.replacedViews->Empty()) {
        return EC_SUCCESS;
    }
    // The fakes start with the attachments' contents.
    return CopyIrregularImages(instance, pool, memory, host, device, *info.replacedViews, *info.fakeViews,
                               *info.renderArea);
}

ErrorCode RenderpassConstraintInternal::RecoverIrregularImageViews(CommandListPool& pool, CommandMemAllocator& memory,
                                                                   HostMemAllocator& host, const Device* device,
                                                                   ColorAttachmentImageViewInfo& info)
{
    if (info.replacedViews->Empty()) {
        return EC_SUCCESS;
    }
    RenderPassInstanceInternal& instance = *info.instance;
    ImageViewVector& views = instance.m_imageViews;
    for (auto it = info.replacedViews->Begin(); it != info.replacedViews->End(); ++it) {
        if (it->first < views.Size()) {
            views[it->first] = it->second;
        }
    }
    return CopyIrregularImages(instance, pool, memory, host, device, *info.fakeViews, *info.replacedViews,
                               *info.renderArea);
}

void RenderpassConstraintInternal::DestroyFakeImageViews(HostMemAllocator& host, ImageViewVector& views,
                                                         ImageViewMap& fakeViews, ImageViewMap& replacedViews)
{
    // Every reset of a render-pass instance comes here, nearly always with
    // nothing replaced: walking and clearing the maps' buckets is then the
    // whole cost of it.
    if (fakeViews.Empty() && replacedViews.Empty()) {
        return;
    }
    for (auto it = fakeViews.Begin(); it != fakeViews.End(); ++it) {
        DeleteFake(host, it->second);
    }
    // A reset may have emptied the vector already: nothing to put back then.
    for (auto it = replacedViews.Begin(); it != replacedViews.End(); ++it) {
        if (it->first < views.Size()) {
            views[it->first] = it->second;
        }
    }
    fakeViews.Clear();
    replacedViews.Clear();
}

void RenderpassConstraintInternal::PatchFbdSize(Size2D& size, const Utils::Vector<uint32_t>& attachments,
                                                const ImageViewVector& views)
{
    for (uint64_t i = 0; i < attachments.Size(); ++i) {
        const uint32_t index = attachments[i];
        if (!IsAttachmentIndexValid(index) || index >= views.Size() || !IsIrregular(views[index])) {
            continue;
        }
        size.width = views[index]->GetWidth();
        size.height = views[index]->GetHeight();
        return;
    }
}

bool RenderpassConstraintInternal::GetDitheringEnableFlag(uint32_t colorWriteFormat, bool requested)
{
    return requested && (colorWriteFormat == COLOR_WRITE_FORMAT_4444 || colorWriteFormat == COLOR_WRITE_FORMAT_565 ||
                         colorWriteFormat == COLOR_WRITE_FORMAT_5551);
}

}  // namespace Core
