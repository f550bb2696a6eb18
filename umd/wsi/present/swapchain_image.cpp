/*
 * Owns the images of one swapchain and moves their indices between the threads that acquire,
 * present and display them. Each image has a status that goes from free to acquired to queued and
 * back to free. A ring buffer carries queued indices in order, and two counting listeners let
 * threads sleep until an image is free or queued. CreateDrmAllocator must succeed before Init,
 * which allocates a buffer, an image and a fence per record. An acquire first takes a count
 * through ApplyOneFreeImage, then picks the index with AcquireImage; TrigglePresent,
 * WaitForPresentImage and ReleaseImage complete the cycle.
 */
#include "umd/wsi/present/swapchain_image.h"

#include <algorithm>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/fence.h"

namespace Wsi {

namespace {

// The longest label, "Image 4294967295 wait fence", has 27 characters, so labels are never cut
// short.
constexpr size_t TIMING_LABEL_SIZE = 100;
// Condition-variable waits are made in pieces no longer than this, so that
// a deadline far away never overflows the clock arithmetic.
constexpr int64_t MAX_WAIT_CHUNK_US = 3600LL * 1000 * 1000;

// The handle is the address of the Core::Fence itself, cast the other way in InitPresentImage, so
// only fences made there may be passed in.
Core::Fence* FenceOf(VkFence fence)
{
    return reinterpret_cast<Core::Fence*>(fence);
}

}  // namespace

// Division rounds down, so 1500 ns becomes 1 us and anything below 1000 ns becomes 0, which
// WaitForRes treats as a poll without sleeping. UINT64_MAX is the Vulkan value for no time limit
// and must be caught before the division; every other quotient fits in int64_t.
int64_t NanosecondsToListenerTimeout(uint64_t timeoutNs)
{
    if (timeoutNs == UINT64_MAX) {
        return WAIT_FOREVER_US;
    }
    return static_cast<int64_t>(timeoutNs / 1000);
}

// ---- ResListener ---------------------------------------------------------------

void ResListener::Init(uint32_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_count = static_cast<int32_t>(count);
}

// Adds one unit and wakes one waiter, since one unit can satisfy only one. The lock is dropped
// first so that the woken thread does not run straight into a held mutex.
void ResListener::Notify()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
    }
    m_signal.notify_one();
}

// Takes a unit away without waiting and without waking anyone, as a lower count cannot end a wait.
// The count is signed and may drop below zero here, for instance when images are destroyed while
// not free; this is why waiters test for <= 0 and not for == 0.
void ResListener::DestroyOneRes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_count;
}

// Wakes all waiters for good. Units still counted can be taken after closing; once they run out,
// WaitForRes returns EC_TIMEOUT at once instead of sleeping.
void ResListener::Close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_signal.notify_all();
}

int32_t ResListener::Count()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

// Takes one unit, sleeping up to timeoutUs for it. EC_TIMEOUT stands for both an expired wait and
// a closed listener with nothing left, so callers cannot tell the two apart from the result.
ErrorCode ResListener::WaitForRes(int64_t timeoutUs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_count <= 0 && !m_closed) {
        if (timeoutUs == WAIT_FOREVER_US) {
            m_signal.wait(lock, [this] { return m_count > 0 || m_closed; });
        } else if (timeoutUs > 0) {
            const auto start = std::chrono::steady_clock::now();
            int64_t remaining = timeoutUs;
            // The time left is worked out from the fixed start after every wake-up, so spurious
            // wake-ups and units taken by other threads do not lengthen the wait. A timeout of 90
            // minutes waits at most 60 minutes, then the remaining 30.
            while (m_count <= 0 && !m_closed && remaining > 0) {
                m_signal.wait_for(lock, std::chrono::microseconds(std::min(remaining, MAX_WAIT_CHUNK_US)));
                const int64_t spent = std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count();
                remaining = timeoutUs - spent;
            }
        }
    }
    if (m_count <= 0) {
        return EC_TIMEOUT;
    }
    // The mutex is still held since the test above, so two waiters cannot take the same unit.
    --m_count;
    return EC_SUCCESS;
}

// ---- ImageTimeStamp ------------------------------------------------------------

void ImageTimeStamp::BeginRecord()
{
    m_begin = std::chrono::system_clock::now();
}

// Measures from the last BeginRecord on the same object, so that call has to come first.
void ImageTimeStamp::EndRecord(const char* label)
{
    m_end = std::chrono::system_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(m_end - m_begin).count();
    KREL_LOG_DEBUG(LOG_MODULE_WSI, "%s duration is %f ms.", label, ms);
    (void)ms;
    (void)label;
}

// ---- SwapchainImage ------------------------------------------------------------

SwapchainImage::SwapchainImage(Core::HostMemAllocator& allocator, bool vrlc) : m_allocator(allocator), m_vrlc(vrlc)
{
    // Both counts start at zero, so nothing can be taken before Init has built the images.
    m_presentListener.Init(0);
    m_freeListener.Init(0);
}

ErrorCode SwapchainImage::CreateDrmAllocator(int fd)
{
    m_bufferAllocator = m_allocator.NewObject<Core::GraphicBufferAllocator>(m_allocator, fd);
    return m_bufferAllocator != nullptr ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

// On failure, whatever was built so far stays in the members and is freed by
// DestorySwapchainImage, not here.
ErrorCode SwapchainImage::Init(const VkSwapchainCreateInfoKHR* createInfo, Core::Device& device)
{
    const uint32_t count = createInfo->minImageCount;
    // Capacity count + 1 after the capacity, read and write words: queuing
    // every image never fills it.
    m_presentQueue = static_cast<uint32_t*>(m_allocator.Allocate((static_cast<uint64_t>(count) + 4) * 4, 4));
    if (m_presentQueue == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[SwapchainImage] alloc ring buffer failed.");
    }
    // Word 0 is the capacity, word 1 the read position, word 2 the write position, and the slots
    // start at word 3. With 3 images there are 7 words: capacity 4 and slots in words 3 to 6.
    // Equal positions mean an empty queue, which is why one slot more than the image count is
    // needed.
    m_presentQueue[0] = count + 1;
    m_presentQueue[1] = 0;
    m_presentQueue[2] = 0;
    m_records = m_allocator.NewArray<PresentImageRecord>(count);
    if (m_records == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_WSI,
                       "[SwapchainImage] alloc present image failed.");
    }
    m_imageCount = count;
    // The pointers must be null before the first creation can fail, because FreeImage decides by
    // them what there is to release.
    SetEmptyPresentImageInfo();
    GenarateCreateInfo(createInfo);
    for (uint32_t i = 0; i < count; ++i) {
        const ErrorCode result = CreateSwapchainImage(device, i);
        if (result != EC_SUCCESS) {
            return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[SwapchainImage] create present image failed.");
        }
    }
    m_presentListener.Init(0);
    // The free count is raised only after every image exists, one unit per image in the FREE
    // state.
    m_freeListener.Init(count);
    return EC_SUCCESS;
}

void SwapchainImage::SetEmptyPresentImageInfo()
{
    for (uint32_t i = 0; i < m_imageCount; ++i) {
        PresentImageRecord& record = m_records[i];
        record.status.store(PRESENT_IMAGE_EMPTY, std::memory_order_release);
        record.releaseFence = VK_NULL_HANDLE;
        record.image = nullptr;
        record.buffer = nullptr;
        record.frameStamp.store(0, std::memory_order_relaxed);
    }
}

// Fills the description shared by all images; only presentBuffer differs, and CreateSwapchainImage
// sets it before each image is initialised.
void SwapchainImage::GenarateCreateInfo(const VkSwapchainCreateInfoKHR* createInfo)
{
    m_createInfo = Core::ImageCreateInfo{};
    m_createInfo.flags = 0;
    m_createInfo.imageType = VK_IMAGE_TYPE_2D;
    m_createInfo.format = static_cast<Core::Format>(createInfo->imageFormat);
    m_createInfo.width = createInfo->imageExtent.width;
    m_createInfo.height = createInfo->imageExtent.height;
    // A two-dimensional image has depth 1; the image code refuses 0.
    m_createInfo.depth = 1;
    m_createInfo.mipLevels = 1;
    m_createInfo.arrayLayers = createInfo->imageArrayLayers;
    m_createInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    m_createInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    m_createInfo.usage = createInfo->imageUsage;
    m_createInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    m_createInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    m_createInfo.apiCreated = 1;
}

ErrorCode SwapchainImage::CreateSwapchainImage(Core::Device& device, uint32_t index)
{
    ErrorCode result = AllocateDrmBuffer(index);
    if (result != EC_SUCCESS) {
        return result;
    }
    m_createInfo.presentBuffer = reinterpret_cast<uint64_t>(m_records[index].buffer);
    result = InitPresentImage(device, index);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "[swapchain] init present image failed.");
    }
    return EC_SUCCESS;
}

ErrorCode SwapchainImage::AllocateDrmBuffer(uint32_t index)
{
    Core::DrmBufferAllocInfo info{m_createInfo.width, m_createInfo.height, static_cast<uint32_t>(m_createInfo.format),
                                  m_vrlc};
    void* buffer = nullptr;
    if (m_bufferAllocator->Allocate(&info, &buffer) != 0 || buffer == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_WSI,
                       "[SwapchainImage] create drmbuffer(%u) failed.", index);
    }
    // Recorded at once, so that the buffer is released with the record even if a later step for
    // this image fails.
    m_records[index].buffer = static_cast<Core::DrmBuffer*>(buffer);
    return EC_SUCCESS;
}

ErrorCode SwapchainImage::InitPresentImage(Core::Device& device, uint32_t index)
{
    PresentImageRecord& record = m_records[index];
    record.image = m_allocator.NewObject<Core::Image>(m_allocator, Core::ApiMode::VULKAN);
    if (record.image == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_WSI,
                       "[SwapchainImage] new image(%u) object failed.", index);
    }
    const Core::ImageDeviceInfo deviceInfo{&device, device.GetDevMemAllocator(), device.GetApiMode()};
    if (record.image->Init(m_createInfo, m_allocator, &deviceInfo) != EC_SUCCESS) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_WSI,
                       "[SwapchainImage] init image(%u) object failed.", index);
    }
    auto* fence = m_allocator.NewObject<Core::Fence>();
    if (fence == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_WSI,
                       "[SwapchainImage] new fence(%u) object failed.", index);
    }
    // Stored before the fence is initialised, so a failed Init still leaves it where FreeImage
    // finds it.
    record.releaseFence = reinterpret_cast<VkFence>(fence);
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    const ErrorCode result = fence->Init(device, m_allocator, fenceInfo);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_WARNING, LOG_MODULE_WSI, "[SwapchainImage] init fence(%u) object failed.",
                       index);
    }
    // Comes last: the release store pairs with the exchange in ChangeImageStatus, so a thread that
    // acquires the image also sees its finished image, fence and buffer.
    record.status.store(PRESENT_IMAGE_FREE, std::memory_order_release);
    return EC_SUCCESS;
}

// Copes with a half-built record by skipping null members. The image goes before the buffer it was
// created on.
void SwapchainImage::FreeImage(uint32_t index)
{
    PresentImageRecord& record = m_records[index];
    if (record.image != nullptr) {
        m_allocator.DeleteObject(record.image);
        record.image = nullptr;
    }
    if (record.releaseFence != VK_NULL_HANDLE) {
        m_allocator.DeleteObject(FenceOf(record.releaseFence));
        record.releaseFence = VK_NULL_HANDLE;
    }
    if (record.buffer != nullptr) {
        m_bufferAllocator->DestroyGraphicHwBuffer(record.buffer);
        record.buffer = nullptr;
    }
    record.status.store(PRESENT_IMAGE_EMPTY, std::memory_order_release);
    m_freeListener.DestroyOneRes();
}

// Records go first because releasing their buffers needs m_bufferAllocator. Each pointer is nulled
// after it is freed, so a second call does nothing.
void SwapchainImage::DestorySwapchainImage()
{
    if (m_records != nullptr) {
        for (uint32_t i = 0; i < m_imageCount; ++i) {
            FreeImage(i);
        }
        m_allocator.DeleteArray(m_records, m_imageCount);
        m_records = nullptr;
    }
    if (m_bufferAllocator != nullptr) {
        m_allocator.DeleteObject(m_bufferAllocator);
        m_bufferAllocator = nullptr;
    }
    if (m_presentQueue != nullptr) {
        m_allocator.Free(m_presentQueue);
        m_presentQueue = nullptr;
    }
}

// Takes the lowest free index without sleeping or touching the free count. The caller should
// already hold a unit from ApplyOneFreeImage; INVALID_IMAGE_INDEX means that no image was FREE
// during the scan.
uint32_t SwapchainImage::AcquireImage()
{
    for (uint32_t i = 0; i < m_imageCount; ++i) {
        if (ChangeImageStatus(i, PRESENT_IMAGE_FREE, PRESENT_IMAGE_ACQUIRED)) {
            return i;
        }
    }
    return INVALID_IMAGE_INDEX;
}

void SwapchainImage::TrigglePresent(uint32_t index)
{
    // Status, then queue, then notification: the reader may take the index as soon as it is
    // queued, so a later status store could overwrite its changes, and an earlier notification
    // could wake it to an empty queue.
    SetImageStatus(index, PRESENT_IMAGE_QUEUED);
    Enqueue(index);
    m_presentListener.Notify();
}

// One writer (the presenting thread) and one reader (the page-flip thread);
// the positions are read across the two, so they are accessed atomically.
void SwapchainImage::Enqueue(uint32_t index)
{
    // There is no check for a full queue, so an index must not be queued again before it has been
    // dequeued. With capacity 4, position 3 is followed by 0.
    const uint32_t capacity = m_presentQueue[0];
    std::atomic_ref<uint32_t> write(m_presentQueue[2]);
    const uint32_t position = write.load(std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(m_presentQueue[3 + position]).store(index, std::memory_order_relaxed);
    // The release store publishes the slot written above; Dequeue loads this position with acquire
    // before it reads the slot.
    write.store((position + 1) % capacity, std::memory_order_release);
}

uint32_t SwapchainImage::Dequeue()
{
    const uint32_t capacity = m_presentQueue[0];
    std::atomic_ref<uint32_t> read(m_presentQueue[1]);
    const uint32_t position = read.load(std::memory_order_relaxed);
    if (position == std::atomic_ref<uint32_t>(m_presentQueue[2]).load(std::memory_order_acquire)) {
        return INVALID_IMAGE_INDEX;
    }
    const uint32_t index = std::atomic_ref<uint32_t>(m_presentQueue[3 + position]).load(std::memory_order_relaxed);
    read.store((position + 1) % capacity, std::memory_order_release);
    return index;
}

// INVALID_IMAGE_INDEX is returned on a timeout or after a close with nothing left. Images queued
// before the close are still handed out, in queue order.
uint32_t SwapchainImage::WaitForPresentImage(int64_t timeoutUs)
{
    if (m_presentListener.WaitForRes(timeoutUs) != EC_SUCCESS) {
        return INVALID_IMAGE_INDEX;
    }
    return Dequeue();
}

// The status is set before the unit is added, so a thread woken by it finds the image FREE. Call
// it once per image use: a second call would add a unit with no free image behind it, and
// AcquireImage would then find nothing.
void SwapchainImage::ReleaseImage(uint32_t index)
{
    SetImageStatus(index, PRESENT_IMAGE_FREE);
    m_freeListener.Notify();
}

ErrorCode SwapchainImage::ApplyOneFreeImage(uint64_t timeoutNs)
{
    return m_freeListener.WaitForRes(NanosecondsToListenerTimeout(timeoutNs));
}

uint32_t SwapchainImage::GetImageCount(PresentImageStatus status) const
{
    uint32_t count = 0;
    // The null test matters after DestorySwapchainImage, which drops the records but leaves
    // m_imageCount as it was. Statuses are read one by one, so with other threads running the
    // total is only a snapshot.
    for (uint32_t i = 0; i < m_imageCount && m_records != nullptr; ++i) {
        if (GetImageStatus(i) == status) {
            ++count;
        }
    }
    return count;
}

PresentImageStatus SwapchainImage::GetImageStatus(uint32_t index) const
{
    return static_cast<PresentImageStatus>(m_records[index].status.load(std::memory_order_acquire));
}

// Overwrites the status whatever it was, so only the thread that currently holds the image should
// call it.
void SwapchainImage::SetImageStatus(uint32_t index, PresentImageStatus status)
{
    m_records[index].status.store(status, std::memory_order_release);
}

bool SwapchainImage::ChangeImageStatus(uint32_t index, PresentImageStatus from, PresentImageStatus to)
{
    uint32_t expected = from;
    // The strong form does not fail spuriously, so false means that the status really differed
    // from the expected one; AcquireImage relies on this to try each image just once.
    return m_records[index].status.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
}

VkFence SwapchainImage::GetReleaseFence(uint32_t index) const
{
    return m_records[index].releaseFence;
}

Core::Image* SwapchainImage::GetPresentImage(uint32_t index) const
{
    return m_records[index].image;
}

const Core::DrmBuffer* SwapchainImage::GetDrmBufferPtr(uint32_t index) const
{
    return m_records[index].buffer;
}

bool SwapchainImage::GetImageWaitFlag(uint32_t index) const
{
    return m_records[index].waitFlag.load(std::memory_order_acquire);
}

void SwapchainImage::SetImageWaitFlag(uint32_t index, bool wait)
{
    m_records[index].waitFlag.store(wait, std::memory_order_release);
}

void SwapchainImage::SetPresentImageFrameStamp(uint32_t index, uint64_t stamp)
{
    m_records[index].frameStamp.store(stamp, std::memory_order_release);
}

void SwapchainImage::RecordBeginWaitTimeStamp(uint32_t index)
{
    m_records[index].waitTiming.BeginRecord();
}

void SwapchainImage::RecordEndWaitTimeStamp(uint32_t index)
{
    char label[TIMING_LABEL_SIZE] = {};
    (void)snprintf_s(label, sizeof(label), sizeof(label) - 1, "Image %u wait fence", index);
    m_records[index].waitTiming.EndRecord(label);
}

void SwapchainImage::RecordBeginPresentTimeStamp(uint32_t index)
{
    m_records[index].presentTiming.BeginRecord();
}

void SwapchainImage::RecordEndPresentTimeStamp(uint32_t index)
{
    char label[TIMING_LABEL_SIZE] = {};
    (void)snprintf_s(label, sizeof(label), sizeof(label) - 1, "Image %u present", index);
    m_records[index].presentTiming.EndRecord(label);
}

}  // namespace Wsi
