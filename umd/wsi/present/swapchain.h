// The platform-independent half of every swapchain: its images, its
// status, the page-flip thread that takes presented images off a queue,
// waits for their rendering and hands them to the platform's present, and
// the hand-over from an old swapchain to the one that replaces it.  The
// platform class derives from Swapchain<itself> and is reached through
// GetImpl(); its destructor calls Teardown() first, while its own members
// still exist.
#ifndef UMD_WSI_PRESENT_SWAPCHAIN_H
#define UMD_WSI_PRESENT_SWAPCHAIN_H

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/error_code.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/osup/osup.h"
#include "umd/utils/secure/securec.h"
#include "platform/seam/kmd_seam.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/semaphore.h"
#include "umd/wsi/present/swapchain_image.h"
#include "umd/wsi/present/wsi_handle.h"

namespace Wsi {

enum SwapchainStatus : uint32_t {
    SWAPCHAIN_CONSTRUCTED = 0,
    SWAPCHAIN_ACTIVE = 1,
    SWAPCHAIN_DEACTIVATED = 2,
    SWAPCHAIN_REPLACEMENT_PRESENTED = 3,
    SWAPCHAIN_HANDED_OVER = 4,
    SWAPCHAIN_STOPPING = 5,
};

// The page-flip thread sleeps until an image is queued or the swapchain
// stops: an idle swapchain costs no CPU time.  It waits for an image's
// release fence until the fence signals or the device is lost: every
// queued image is presented, however long its rendering takes.
constexpr int64_t PAGE_FLIP_QUEUE_WAIT_US = WAIT_FOREVER_US;
constexpr uint64_t PAGE_FLIP_FENCE_WAIT_NS = UINT64_MAX;
// Waits for queued images to come back are made in pieces of this length,
// so that each piece re-checks whether any image is still queued.
constexpr uint64_t QUEUED_IMAGE_WAIT_NS = 33ULL * 1000 * 1000;

// The link between an old swapchain and the one that replaced it.  Both
// reach the other only through it, under its lock; each clears its own side
// when destroyed, and the one that finds the other side already cleared
// frees it.  It lives in the driver's own memory, as neither swapchain's
// callbacks may outlive their swapchain.
template <typename S>
struct HandoverLink {
    std::mutex lock;
    S* oldSwapchain = nullptr;
    S* newSwapchain = nullptr;
};

template <typename T>
class Swapchain {
public:
    using Link = HandoverLink<Swapchain<T>>;

    Swapchain(Core::HostMemAllocator& allocator, Core::Device& device) : m_device(device), m_allocator(allocator) {}
    ~Swapchain() { Teardown(); }
    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    T& GetImpl() { return static_cast<T&>(*this); }

    ErrorCode InitSwapchain(const VkSwapchainCreateInfoKHR* createInfo);
    void SaveSwapchainCreateInfo(const VkSwapchainCreateInfoKHR* createInfo);
    void SetSwapchainStatus(SwapchainStatus status)
    {
        std::lock_guard<std::mutex> lock(m_statusLock);
        m_status = status;
    }
    bool GetSwapchainStatus(SwapchainStatus status)
    {
        std::lock_guard<std::mutex> lock(m_statusLock);
        return m_status == status;
    }
    ErrorCode AcquireImage(uint64_t timeout, VkSemaphore semaphore, VkFence fence, uint32_t* imageIndex);
    ErrorCode Present(VkQueue queue, const VkPresentInfoKHR* presentInfo, uint32_t imageIndex);
    ErrorCode MergeWaitSemaphore(VkQueue queue, const VkPresentInfoKHR* presentInfo, uint32_t imageIndex);
    ErrorCode GetSwapchainImages(uint32_t* count, VkImage* images);
    void GetSwapchainImageMemoryHandle(uint32_t imageIndex, const Core::DrmBuffer** buffer);
    ErrorCode WaitForFreeImage(uint64_t timeout);
    void WaitForAllImagesFree();
    void SetNewSwapchain(Link* link);
    void DropOldSwapchain();
    void Deactivate();
    void NotifyFinishPresent();
    void WaitForFinishPresent();
    void SetAllocFd(int fd) { m_allocFd = fd; }
    void PageFlipThreadProc();
    // The first frame the page-flip thread takes, shown or dropped, releases
    // the swapchain this one replaced.
    void HandOver();
    // The binary semaphore through which a present of several swapchains
    // hands this one its share of the wait; made on first use.
    VkSemaphore GetPresentSemaphore();

    // Tear-down; the platform class's destructor calls it first.
    void Teardown();

    uint64_t GetPresentCounter() const { return m_presentCounter.load(std::memory_order_acquire); }
    SwapchainImage* GetImages() const { return m_images; }

protected:
    // Writes the status unless the swapchain is stopping: its page-flip
    // thread must see status 5 to end.
    void SetStatusUnlessStopping(SwapchainStatus status)
    {
        std::lock_guard<std::mutex> lock(m_statusLock);
        if (m_status != SWAPCHAIN_STOPPING) {
            m_status = status;
        }
    }
    SwapchainStatus Status()
    {
        std::lock_guard<std::mutex> lock(m_statusLock);
        return m_status;
    }
    static void* PageFlipEntry(void* self)
    {
        static_cast<Swapchain*>(self)->PageFlipThreadProc();
        return nullptr;
    }
    static void StopPageFlipOf(void* self)
    {
        auto* swapchain = static_cast<Swapchain*>(self);
        swapchain->SetSwapchainStatus(SWAPCHAIN_STOPPING);
        swapchain->m_images->StopPresentWait();
        pthread_join(swapchain->m_thread, nullptr);
    }
    void StopPageFlipThread();
    void DetachLink(Link*& side);

    Core::Device& m_device;
    Core::HostMemAllocator m_allocator;
    WsiHandle* m_surface = nullptr;
    uint32_t m_imageCount = 0;
    VkFormat m_format = VK_FORMAT_UNDEFINED;
    VkColorSpaceKHR m_colorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_arrayLayers = 0;
    VkImageUsageFlags m_usage = 0;
    uint32_t m_preTransform = 0;
    uint32_t m_compositeAlpha = 0;
    VkPresentModeKHR m_presentMode = VK_PRESENT_MODE_FIFO_KHR;
    bool m_clipped = false;
    VkSwapchainKHR m_oldSwapchainHandle = VK_NULL_HANDLE;
    std::mutex m_statusLock;
    pthread_t m_thread{};
    bool m_threadStarted = false;
    OsupDriverThread m_threadRecord{};
    SwapchainStatus m_status = SWAPCHAIN_CONSTRUCTED;
    SwapchainImage* m_images = nullptr;
    int m_allocFd = -1;
    bool m_ownsAllocFd = true;
    Link* m_replacedLink = nullptr;   // the link to the old swapchain this one replaced
    Link* m_replacingLink = nullptr;  // the link to the swapchain that replaced this one
    std::atomic<bool> m_handoverPending{true};
    std::mutex m_finishLock;
    bool m_finish = false;
    std::atomic<bool> m_destroying{false};
    std::condition_variable m_finishSignal;
    std::atomic<uint64_t> m_presentCounter{0};
    Core::Semaphore* m_presentSemaphore = nullptr;
    bool m_tornDown = false;
};

// ---- creation ------------------------------------------------------------------

template <typename T>
ErrorCode Swapchain<T>::InitSwapchain(const VkSwapchainCreateInfoKHR* createInfo)
{
    m_surface = Core::ApiObjectCast<WsiHandle*>(createInfo->surface);
    if (!GetImpl().CheckCreateInfo(createInfo)) {
        return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[swapchain] Check swapchain create info failed.");
    }
    SaveSwapchainCreateInfo(createInfo);
    ErrorCode result = GetImpl().InitSwapchainImpl(createInfo);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[swapchain] platform dependent init swapchain image failed.");
    }
    m_images = m_allocator.NewObject<SwapchainImage>(m_allocator, GetImpl().SupportVrlc(m_format));
    if (m_images == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[swapchain] create SwapchainImage object failed.");
    }
    result = m_images->CreateDrmAllocator(m_allocFd);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[swapchain] new drm buffer allocator failed.");
    }
    result = m_images->Init(createInfo, m_device);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[swapchain] common init swapchain image failed.");
    }
    for (uint32_t i = 0; i < m_imageCount; ++i) {
        const Core::DrmBuffer* buffer = m_images->GetDrmBufferPtr(i);
        if (GetImpl().ShareBufferWithServerImpl(i, buffer->bufferFd) != EC_SUCCESS) {
            return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                           "[swapchain] share image buffer failed.");
        }
    }
    if (OsupThreadCreate(&m_thread, &Swapchain::PageFlipEntry, this, 0) != 0) {
        return EC_FAILURE;
    }
    m_threadStarted = true;
    OsupDriverThreadAdd(&m_threadRecord, &Swapchain::StopPageFlipOf, this);
    if (createInfo->oldSwapchain != VK_NULL_HANDLE) {
        auto* oldHandle = Core::ApiObjectCast<WsiHandle*>(createInfo->oldSwapchain);
        // Only a swapchain of the same platform class can be handed over.
        if (oldHandle->platform == m_surface->platform && oldHandle->object != nullptr) {
            auto* old = static_cast<Swapchain<T>*>(static_cast<T*>(oldHandle->object));
            Link* link = Core::HostMemAllocator().NewObject<Link>();
            if (link != nullptr) {
                link->oldSwapchain = old;
                link->newSwapchain = this;
                m_replacedLink = link;
                old->SetNewSwapchain(link);
            }
            old->Deactivate();
        }
    }
    SetSwapchainStatus(SWAPCHAIN_ACTIVE);
    return EC_SUCCESS;
}

template <typename T>
void Swapchain<T>::SaveSwapchainCreateInfo(const VkSwapchainCreateInfoKHR* createInfo)
{
    m_imageCount = createInfo->minImageCount;
    m_format = createInfo->imageFormat;
    m_colorSpace = createInfo->imageColorSpace;
    m_width = createInfo->imageExtent.width;
    m_height = createInfo->imageExtent.height;
    m_arrayLayers = createInfo->imageArrayLayers;
    m_usage = createInfo->imageUsage;
    m_preTransform = createInfo->preTransform;
    m_compositeAlpha = createInfo->compositeAlpha;
    m_presentMode = createInfo->presentMode;
    m_clipped = createInfo->clipped != VK_FALSE;
    m_oldSwapchainHandle = createInfo->oldSwapchain;
    KREL_LOG_DEBUG(LOG_MODULE_WSI, "[swapchain] create swapchain %u * %u, format-%u, mode-%u, imageCount-%u.", m_width,
                   m_height, static_cast<uint32_t>(m_format), static_cast<uint32_t>(m_presentMode), m_imageCount);
}

// ---- acquire -------------------------------------------------------------------

template <typename T>
ErrorCode Swapchain<T>::AcquireImage(uint64_t timeout, VkSemaphore semaphore, VkFence fence, uint32_t* imageIndex)
{
    if (!GetSwapchainStatus(SWAPCHAIN_ACTIVE)) {
        return EC_OUT_OF_DATE;
    }
    // A platform that keeps a sticky error (a resized or lost window) fails
    // every acquire with it at once, free images or not.
    if constexpr (requires(T& impl) { impl.GetStickyError(); }) {
        const uint32_t sticky = GetImpl().GetStickyError();
        if (sticky != EC_SUCCESS) {
            *imageIndex = INVALID_IMAGE_INDEX;
            return static_cast<ErrorCode>(sticky);
        }
    }
    ImageTimeStamp timing;
    timing.BeginRecord();
    uint32_t index = INVALID_IMAGE_INDEX;
    const ErrorCode waited = WaitForFreeImage(timeout);
    if (waited == EC_SUCCESS) {
        index = m_images->AcquireImage();
    }
    *imageIndex = index;
    if (index == INVALID_IMAGE_INDEX) {
        // The platform's own error (out of date, surface lost) is the answer,
        // not a time-out.
        if (waited != EC_SUCCESS && waited != EC_TIMEOUT && waited != EC_NOT_READY) {
            return waited;
        }
        KREL_LOG_ERROR(LOG_MODULE_WSI, "Acquire swapchain image timeout(%llu).",
                       static_cast<unsigned long long>(timeout));
        return timeout != 0 ? EC_TIMEOUT : EC_NOT_READY;
    }
    char label[100] = {};
    (void)snprintf_s(label, sizeof(label), sizeof(label) - 1, "Acquire image %u", index);
    timing.EndRecord(label);
    if (semaphore != VK_NULL_HANDLE) {
        Core::ApiObjectCast<Core::Semaphore*>(semaphore)->HostSignalInternal();
    }
    if (fence != VK_NULL_HANDLE) {
        Core::ApiObjectCast<Core::Fence*>(fence)->HostSignalInternal();
    }
    return EC_SUCCESS;
}

template <typename T>
ErrorCode Swapchain<T>::WaitForFreeImage(uint64_t timeout)
{
    if (m_images->ApplyOneFreeImage(0) == EC_SUCCESS) {
        return EC_SUCCESS;
    }
    if (timeout == 0) {
        return EC_TIMEOUT;
    }
    uint64_t remaining = timeout;
    const ErrorCode result = GetImpl().TryToWaitFreeImageImpl(&remaining);
    if (result != EC_SUCCESS) {
        return result;
    }
    return m_images->ApplyOneFreeImage(remaining);
}

template <typename T>
void Swapchain<T>::WaitForAllImagesFree()
{
    if (m_images == nullptr) {
        return;
    }
    // Bounded pieces: another thread may take the free count this wait
    // would have had, and each piece looks again for queued images.
    uint32_t queued = m_images->GetImageCount(PRESENT_IMAGE_QUEUED);
    while (queued != 0 && m_images->GetImageCount(PRESENT_IMAGE_QUEUED) != 0) {
        if (WaitForFreeImage(QUEUED_IMAGE_WAIT_NS) == EC_SUCCESS) {
            --queued;
        }
    }
}

// ---- present -------------------------------------------------------------------

template <typename T>
ErrorCode Swapchain<T>::Present(VkQueue queue, const VkPresentInfoKHR* presentInfo, uint32_t imageIndex)
{
    if (!m_images->IsValidIndex(imageIndex) || m_images->GetImageStatus(imageIndex) != PRESENT_IMAGE_ACQUIRED) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "Present image %u that is not acquired.",
                       imageIndex);
    }
    auto* fence = Core::ApiObjectCast<Core::Fence*>(m_images->GetReleaseFence(imageIndex));
    if (fence->Reset() != EC_SUCCESS) {
        m_images->ReleaseImage(imageIndex);
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "Reset image[%u]'s release fence failed.",
                       imageIndex);
    }
    // The submission's own result reaches the application: a lost device
    // stays lost, a refused allocation stays one.
    const ErrorCode merged = MergeWaitSemaphore(queue, presentInfo, imageIndex);
    if (merged != EC_SUCCESS) {
        m_images->ReleaseImage(imageIndex);
        return LogFail(merged, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "Submit wait semaphore failed.");
    }
    m_images->TrigglePresent(imageIndex);
    if (m_replacedLink != nullptr) {
        std::lock_guard<std::mutex> lock(m_replacedLink->lock);
        if (m_replacedLink->oldSwapchain != nullptr) {
            m_replacedLink->oldSwapchain->SetStatusUnlessStopping(SWAPCHAIN_REPLACEMENT_PRESENTED);
        }
    }
    const uint64_t stamp = m_presentCounter.fetch_add(1, std::memory_order_acq_rel) + 1;
    m_images->SetPresentImageFrameStamp(imageIndex, stamp);
    return EC_SUCCESS;
}

// The release fence was reset by Present, before anything could signal it.
template <typename T>
ErrorCode Swapchain<T>::MergeWaitSemaphore(VkQueue queue, const VkPresentInfoKHR* presentInfo, uint32_t imageIndex)
{
    const uint32_t count = presentInfo->waitSemaphoreCount;
    m_images->SetImageWaitFlag(imageIndex, count != 0);
    if (count == 0) {
        return EC_SUCCESS;
    }
    VkFence releaseFence = m_images->GetReleaseFence(imageIndex);
    auto* waits = static_cast<VkSemaphoreSubmitInfo*>(
        m_allocator.Allocate(sizeof(VkSemaphoreSubmitInfo) * static_cast<uint64_t>(count), alignof(VkSemaphoreSubmitInfo)));
    if (waits == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "Allocate pipeline stage flag failed.");
    }
    for (uint32_t i = 0; i < count; ++i) {
        waits[i] = VkSemaphoreSubmitInfo{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr,
                                         presentInfo->pWaitSemaphores[i], 0,
                                         VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, 0};
    }
    const VkSubmitInfo2 batch{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, count, waits, 0, nullptr, 0, nullptr};
    const ErrorCode result = Core::ApiObjectCast<Core::Queue*>(queue)->Submit(1, &batch, releaseFence);
    m_allocator.Free(waits);
    return result;
}

template <typename T>
VkSemaphore Swapchain<T>::GetPresentSemaphore()
{
    if (m_presentSemaphore == nullptr) {
        auto* semaphore = m_allocator.NewObject<Core::Semaphore>(m_device.GetBaseCtx(), &m_allocator);
        if (semaphore == nullptr) {
            return VK_NULL_HANDLE;
        }
        if (semaphore->Init(Core::SemaphoreInitInfo{Core::SEMAPHORE_TYPE_BINARY, 0, 0}) != EC_SUCCESS) {
            m_allocator.DeleteObject(semaphore);
            return VK_NULL_HANDLE;
        }
        m_presentSemaphore = semaphore;
    }
    return reinterpret_cast<VkSemaphore>(m_presentSemaphore);
}

template <typename T>
ErrorCode Swapchain<T>::GetSwapchainImages(uint32_t* count, VkImage* images)
{
    if (images == nullptr) {
        *count = m_imageCount;
        return EC_SUCCESS;
    }
    ErrorCode result = EC_SUCCESS;
    if (*count >= m_imageCount) {
        *count = m_imageCount;
    } else {
        result = EC_INCOMPLETE;
    }
    for (uint32_t i = 0; i < *count; ++i) {
        images[i] = reinterpret_cast<VkImage>(m_images->GetPresentImage(i));
    }
    return result;
}

template <typename T>
void Swapchain<T>::GetSwapchainImageMemoryHandle(uint32_t imageIndex, const Core::DrmBuffer** buffer)
{
    if (m_images != nullptr && m_images->IsValidIndex(imageIndex)) {
        *buffer = m_images->GetDrmBufferPtr(imageIndex);
    }
}

// ---- hand-over -----------------------------------------------------------------

template <typename T>
void Swapchain<T>::SetNewSwapchain(Link* link)
{
    m_replacingLink = link;
}

template <typename T>
void Swapchain<T>::DropOldSwapchain()
{
    m_replacedLink = nullptr;
}

template <typename T>
void Swapchain<T>::Deactivate()
{
    SetStatusUnlessStopping(SWAPCHAIN_DEACTIVATED);
    if (m_images == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < m_imageCount; ++i) {
        if (m_images->ChangeImageStatus(i, PRESENT_IMAGE_FREE, PRESENT_IMAGE_EMPTY)) {
            m_images->FreeImage(i);
        }
    }
}

template <typename T>
void Swapchain<T>::NotifyFinishPresent()
{
    {
        std::lock_guard<std::mutex> lock(m_finishLock);
        m_finish = true;
    }
    m_finishSignal.notify_one();
}

template <typename T>
void Swapchain<T>::WaitForFinishPresent()
{
    std::unique_lock<std::mutex> lock(m_finishLock);
    m_finishSignal.wait(lock, [this] { return m_finish; });
}

// ---- the page-flip thread ------------------------------------------------------

template <typename T>
void Swapchain<T>::HandOver()
{
    if (!m_handoverPending.load(std::memory_order_acquire)) {
        return;
    }
    if (m_replacedLink != nullptr) {
        std::lock_guard<std::mutex> lock(m_replacedLink->lock);
        Swapchain* old = m_replacedLink->oldSwapchain;
        if (old != nullptr) {
            old->WaitForAllImagesFree();
            old->NotifyFinishPresent();
            old->SetStatusUnlessStopping(SWAPCHAIN_HANDED_OVER);
        }
    }
    m_handoverPending.store(false, std::memory_order_release);
}

template <typename T>
void Swapchain<T>::PageFlipThreadProc()
{
    prctl(PR_SET_NAME, "page-flip", 0, 0, 0);
    while (!GetSwapchainStatus(SWAPCHAIN_STOPPING)) {
        const uint32_t index = m_images->WaitForPresentImage(PAGE_FLIP_QUEUE_WAIT_US);
        if (index == INVALID_IMAGE_INDEX) {
            continue;
        }
        if (m_images->GetImageWaitFlag(index)) {
            m_images->RecordBeginWaitTimeStamp(index);
            const VkFence fence = m_images->GetReleaseFence(index);
            const ErrorCode result = Core::Fence::WaitForFences(1, &fence, VK_TRUE, PAGE_FLIP_FENCE_WAIT_NS);
            m_images->RecordEndWaitTimeStamp(index);
            if (result != EC_SUCCESS) {
                KREL_LOG_ERROR(LOG_MODULE_WSI, "Image %u release fence timeout, errorCode-%u.", index,
                               static_cast<uint32_t>(result));
                m_images->ReleaseImage(index);
                // A dropped frame still takes over from the old swapchain:
                // its destruction waits for the hand-over, and a replacement
                // whose every frame misses its fence would never give it.
                HandOver();
                continue;
            }
        }
        HandOver();
        if (m_destroying.load(std::memory_order_acquire)) {
            m_images->ReleaseImage(index);
            continue;
        }
        m_images->RecordBeginPresentTimeStamp(index);
        const ErrorCode result = GetImpl().PresentImageImpl(static_cast<uint8_t>(index));
        if (result != EC_SUCCESS) {
            KREL_LOG_ERROR(LOG_MODULE_WSI, "Present image %u failed, errorCode-%u.", index,
                           static_cast<uint32_t>(result));
            m_images->ReleaseImage(index);
        }
    }
}

// ---- destruction ---------------------------------------------------------------

template <typename T>
void Swapchain<T>::StopPageFlipThread()
{
    SetSwapchainStatus(SWAPCHAIN_STOPPING);
    if (m_threadStarted) {
        m_images->StopPresentWait();
        if (OsupDriverThreadRemove(&m_threadRecord)) {
            pthread_join(m_thread, nullptr);
        }
        m_threadStarted = false;
    }
}

template <typename T>
void Swapchain<T>::Teardown()
{
    if (m_tornDown) {
        return;
    }
    m_tornDown = true;
    m_destroying.store(true, std::memory_order_release);
    if (m_allocFd != -1 && m_ownsAllocFd) {
        KmdClose(m_allocFd);
        m_allocFd = -1;
    }
    switch (Status()) {
        case SWAPCHAIN_ACTIVE:
        case SWAPCHAIN_DEACTIVATED:
            WaitForAllImagesFree();
            break;
        case SWAPCHAIN_REPLACEMENT_PRESENTED:
            WaitForFinishPresent();
            break;
        default:
            break;
    }
    // The swapchain that replaced this one forgets it before any of its
    // images or platform objects go: its page-flip thread reaches them
    // during the hand-over, under the link's lock, which this waits for.
    DetachLink(m_replacingLink);
    StopPageFlipThread();
    GetImpl().FreePlatformResImpl();
    if (m_images != nullptr) {
        m_images->DestorySwapchainImage();
        m_allocator.DeleteObject(m_images);
        m_images = nullptr;
    }
    if (m_presentSemaphore != nullptr) {
        m_allocator.DeleteObject(m_presentSemaphore);
        m_presentSemaphore = nullptr;
    }
    // The old swapchain this one replaced forgets it.  The page-flip thread
    // reads that link, so it is let go only once the thread has stopped.
    // A replacement that never handed over releases the waiter of the old
    // one, which nothing else would.
    DetachLink(m_replacedLink);
}

template <typename T>
void Swapchain<T>::DetachLink(Link*& side)
{
    Link* link = side;
    if (link == nullptr) {
        return;
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(link->lock);
        if (link->oldSwapchain == this) {
            link->oldSwapchain = nullptr;
            last = link->newSwapchain == nullptr;
        } else {
            if (link->oldSwapchain != nullptr) {
                link->oldSwapchain->NotifyFinishPresent();
            }
            link->newSwapchain = nullptr;
            last = link->oldSwapchain == nullptr;
        }
    }
    if (last) {
        Core::HostMemAllocator().DeleteObject(link);
    }
    side = nullptr;
}

}  // namespace Wsi

#endif
