// The images of one swapchain: per image a shareable DRM buffer, the
// Core::Image the application renders to, a release fence that tells the
// page-flip thread when rendering has finished, a status and timing
// records; the queue of images waiting for presentation; and the two
// counting listeners on which the page-flip thread waits for queued images
// and an acquire waits for free ones.
#ifndef UMD_WSI_PRESENT_SWAPCHAIN_IMAGE_H
#define UMD_WSI_PRESENT_SWAPCHAIN_IMAGE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/error_code.h"
#include "umd/mmngr/graphic_buffer_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/resource/image.h"

namespace Core {
class Device;
class Fence;
}  // namespace Core

namespace Wsi {

enum PresentImageStatus : uint32_t {
    PRESENT_IMAGE_FREE = 0,
    PRESENT_IMAGE_ACQUIRED = 1,
    PRESENT_IMAGE_QUEUED = 2,
    PRESENT_IMAGE_HELD = 3,  // by the window system
    PRESENT_IMAGE_EMPTY = 4,
};

constexpr uint32_t INVALID_IMAGE_INDEX = 0xFFFFFFFFu;
constexpr int64_t WAIT_FOREVER_US = -1;

// Nanoseconds (UINT64_MAX: no limit) as the microseconds the listeners
// take: -1 for no limit, else rounded down.  Kept in 64 bits, so that no
// finite time-out turns into "no limit" or a negative one.
int64_t NanosecondsToListenerTimeout(uint64_t timeoutNs);

// A count of resources with a wait for one.
class ResListener {
public:
    void Init(uint32_t count);
    void Notify();
    void DestroyOneRes();
    // Takes one resource, waiting for one: -1 without limit, 0 not at all,
    // else up to timeoutUs microseconds.  14 when none came.
    ErrorCode WaitForRes(int64_t timeoutUs);
    int32_t Count();
    // Ends every wait, now and later, that finds nothing counted: 14 at
    // once.  What is still counted can be taken.
    void Close();

private:
    int32_t m_count = 0;
    bool m_closed = false;
    std::mutex m_mutex;
    std::condition_variable m_signal;
};

// How long a wait or a presentation took, for debug logging.
class ImageTimeStamp {
public:
    void BeginRecord();
    void EndRecord(const char* label);

private:
    std::chrono::system_clock::time_point m_begin{};
    std::chrono::system_clock::time_point m_end{};
};

struct PresentImageRecord {
    std::atomic<uint32_t> status{PRESENT_IMAGE_EMPTY};
    VkFence releaseFence = VK_NULL_HANDLE;
    Core::Image* image = nullptr;
    Core::DrmBuffer* buffer = nullptr;
    ImageTimeStamp waitTiming;
    ImageTimeStamp presentTiming;
    std::atomic<uint64_t> frameStamp{0};
    std::atomic<bool> waitFlag{false};
};

class SwapchainImage {
public:
    SwapchainImage(Core::HostMemAllocator& allocator, bool vrlc);
    ~SwapchainImage() = default;
    SwapchainImage(const SwapchainImage&) = delete;
    SwapchainImage& operator=(const SwapchainImage&) = delete;

    ErrorCode CreateDrmAllocator(int fd);
    ErrorCode Init(const VkSwapchainCreateInfoKHR* createInfo, Core::Device& device);
    void SetEmptyPresentImageInfo();
    void GenarateCreateInfo(const VkSwapchainCreateInfoKHR* createInfo);
    ErrorCode CreateSwapchainImage(Core::Device& device, uint32_t index);
    ErrorCode AllocateDrmBuffer(uint32_t index);
    ErrorCode InitPresentImage(Core::Device& device, uint32_t index);
    void FreeImage(uint32_t index);
    void DestorySwapchainImage();

    uint32_t AcquireImage();
    void TrigglePresent(uint32_t index);
    void Enqueue(uint32_t index);
    uint32_t Dequeue();
    uint32_t WaitForPresentImage(int64_t timeoutUs);
    // Wakes the page-flip thread out of its wait for a queued image for
    // good: the swapchain is stopping.
    void StopPresentWait() { m_presentListener.Close(); }
    void ReleaseImage(uint32_t index);
    ErrorCode ApplyOneFreeImage(uint64_t timeoutNs);
    uint32_t GetImageCount(PresentImageStatus status) const;
    uint32_t GetImageCount() const { return m_imageCount; }

    PresentImageStatus GetImageStatus(uint32_t index) const;
    void SetImageStatus(uint32_t index, PresentImageStatus status);
    // Moves the image from one status to another only when it is in the
    // first; false otherwise.
    bool ChangeImageStatus(uint32_t index, PresentImageStatus from, PresentImageStatus to);
    VkFence GetReleaseFence(uint32_t index) const;
    Core::Image* GetPresentImage(uint32_t index) const;
    const Core::DrmBuffer* GetDrmBufferPtr(uint32_t index) const;
    bool GetImageWaitFlag(uint32_t index) const;
    void SetImageWaitFlag(uint32_t index, bool wait);
    void SetPresentImageFrameStamp(uint32_t index, uint64_t stamp);
    bool IsValidIndex(uint32_t index) const { return m_records != nullptr && index < m_imageCount; }

    void RecordBeginWaitTimeStamp(uint32_t index);
    void RecordEndWaitTimeStamp(uint32_t index);
    void RecordBeginPresentTimeStamp(uint32_t index);
    void RecordEndPresentTimeStamp(uint32_t index);

    int32_t FreeCount() { return m_freeListener.Count(); }

private:
    Core::HostMemAllocator& m_allocator;
    Core::GraphicBufferAllocator* m_bufferAllocator = nullptr;
    Core::ImageCreateInfo m_createInfo{};
    uint32_t m_imageCount = 0;
    PresentImageRecord* m_records = nullptr;
    uint32_t* m_presentQueue = nullptr;
    ResListener m_presentListener;
    ResListener m_freeListener;
    bool m_vrlc;
};

}  // namespace Wsi

#endif
