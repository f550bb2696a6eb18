// The conversion of vkQueueSubmit's Vulkan 1.0 batches into the
// synchronisation-2 form the queue takes.
#ifndef UMD_VULKAN_API_SUBMIT_CONVERSION_H
#define UMD_VULKAN_API_SUBMIT_CONVERSION_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"

namespace Core {

// The batches of one vkQueueSubmit call in the synchronisation-2 form: one
// array per kind, each batch owning a consecutive slice of the shared ones.
// A call of a few batches and semaphores, the usual case, fits the arrays
// kept inside the object (on the caller's stack) and takes no host memory;
// a larger one takes its arrays from the queue's allocator.  Every array
// starts zeroed.
class ConvertedSubmission {
public:
    // Keeps a reference to the allocator, which must outlive this object because the destructor
    // frees through it. The inline arrays stay uninitialised here; Take zeroes just the elements
    // it hands out.
    explicit ConvertedSubmission(const HostMemAllocator& allocator) : m_allocator(allocator) {}
    static constexpr uint64_t kInlineBatches = 4;
    static constexpr uint64_t kInlineSemaphores = 16;
    static constexpr uint64_t kInlineCommandBuffers = 16;

    // Safe to run after a failed or skipped Allocate: an array that was not taken is still null
    // with a count of 0, and Release passes over it.
    ~ConvertedSubmission()
    {
        Release(m_batches, m_batchCount, m_inlineBatches);
        Release(m_waits, m_waitCount, m_inlineWaits);
        Release(m_commandBuffers, m_commandBufferCount, m_inlineCommandBuffers);
        Release(m_signals, m_signalCount, m_inlineSignals);
    }
    // A copy would hold pointers into the other object's inline arrays and would free the same
    // host arrays a second time.
    ConvertedSubmission(const ConvertedSubmission&) = delete;
    ConvertedSubmission& operator=(const ConvertedSubmission&) = delete;

    // False when an array cannot be had; what was taken is given back by
    // the destructor.
    bool Allocate(uint32_t count, const VkSubmitInfo* submits)
    {
        // The sums are 64 bits wide because 32-bit counts of several batches can exceed 32 bits
        // together: two batches of 3,000,000,000 waits make 6,000,000,000.
        uint64_t waits = 0;
        uint64_t commandBuffers = 0;
        uint64_t signals = 0;
        for (uint32_t i = 0; i < count; ++i) {
            waits += submits[i].waitSemaphoreCount;
            commandBuffers += submits[i].commandBufferCount;
            signals += submits[i].signalSemaphoreCount;
        }
        // The chain stops at the first array that cannot be had. Call this once per object, since
        // a second call would overwrite pointers that still own memory.
        return Take(m_batches, m_batchCount, count, m_inlineBatches) &&
               Take(m_waits, m_waitCount, waits, m_inlineWaits) &&
               Take(m_commandBuffers, m_commandBufferCount, commandBuffers, m_inlineCommandBuffers) &&
               Take(m_signals, m_signalCount, signals, m_inlineSignals);
    }

    // Needs a successful Allocate with the same arguments, as nothing here checks the arrays'
    // sizes. The cursors cut the shared arrays into slices: with batches of 2 and 3 waits, the
    // first starts at element 0, the second at 2, and the cursor ends at 5.
    void Fill(uint32_t count, const VkSubmitInfo* submits)
    {
        uint64_t waitCursor = 0;
        uint64_t commandBufferCursor = 0;
        uint64_t signalCursor = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const VkSubmitInfo& from = submits[i];
            VkSubmitInfo2& to = m_batches[i];
            to.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
            to.pNext = nullptr;
            to.flags = 0;
            const VkTimelineSemaphoreSubmitInfo* timeline = nullptr;
            // If a structure type is chained twice, the later one decides.
            for (const auto* s = static_cast<const VkBaseInStructure*>(from.pNext); s != nullptr; s = s->pNext) {
                if (s->sType == VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO) {
                    timeline = reinterpret_cast<const VkTimelineSemaphoreSubmitInfo*>(s);
                } else if (s->sType == VK_STRUCTURE_TYPE_PROTECTED_SUBMIT_INFO) {
                    const auto* protectedInfo = reinterpret_cast<const VkProtectedSubmitInfo*>(s);
                    to.flags = protectedInfo->protectedSubmit != VK_FALSE ? VK_SUBMIT_PROTECTED_BIT : 0;
                }
            }
            const uint64_t* waitValues = nullptr;
            const uint64_t* signalValues = nullptr;
            if (timeline != nullptr) {
                // Values are used only when there is one for each semaphore, so FillSemaphores
                // never indexes past their end. With 3 waits and 2 values, all three waits get
                // value 0. Waits and signals are judged separately.
                if (timeline->waitSemaphoreValueCount == from.waitSemaphoreCount) {
                    waitValues = timeline->pWaitSemaphoreValues;
                }
                if (timeline->signalSemaphoreValueCount == from.signalSemaphoreCount) {
                    signalValues = timeline->pSignalSemaphoreValues;
                }
            }

            to.waitSemaphoreInfoCount = from.waitSemaphoreCount;
            if (from.waitSemaphoreCount != 0) {
                VkSemaphoreSubmitInfo* waits = m_waits + waitCursor;
                FillSemaphores(waits, from.waitSemaphoreCount, from.pWaitSemaphores, waitValues,
                               from.pWaitDstStageMask);
                to.pWaitSemaphoreInfos = waits;
                waitCursor += from.waitSemaphoreCount;
            }

            // A batch without command buffers writes neither count nor pointer and relies on the
            // zeroed record for both.
            if (from.commandBufferCount != 0) {
                VkCommandBufferSubmitInfo* commandBuffers = m_commandBuffers + commandBufferCursor;
                for (uint32_t j = 0; j < from.commandBufferCount; ++j) {
                    commandBuffers[j].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
                    commandBuffers[j].pNext = nullptr;
                    commandBuffers[j].commandBuffer = from.pCommandBuffers[j];
                    // In Vulkan a mask of 0 stands for all devices of the group.
                    commandBuffers[j].deviceMask = 0;
                }
                to.commandBufferInfoCount = from.commandBufferCount;
                to.pCommandBufferInfos = commandBuffers;
                commandBufferCursor += from.commandBufferCount;
            }

            to.signalSemaphoreInfoCount = from.signalSemaphoreCount;
            if (from.signalSemaphoreCount != 0) {
                VkSemaphoreSubmitInfo* signals = m_signals + signalCursor;
                FillSemaphores(signals, from.signalSemaphoreCount, from.pSignalSemaphores, signalValues, nullptr);
                to.pSignalSemaphoreInfos = signals;
                signalCursor += from.signalSemaphoreCount;
            }
        }
    }

    // The result points into this object or into arrays it owns, so it must not be used after the
    // object is gone. It is null for a call with no batches.
    const VkSubmitInfo2* Batches() const { return m_batches; }

private:
    // The records of a batch's waits or signals: the timeline values when
    // the batch gives them (0 otherwise), and the wait stages when given
    // (signals have none in the Vulkan 1.0 form).
    static void FillSemaphores(VkSemaphoreSubmitInfo* to, uint32_t count, const VkSemaphore* semaphores,
                               const uint64_t* values, const VkPipelineStageFlags* stages)
    {
        for (uint32_t j = 0; j < count; ++j) {
            to[j].sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
            to[j].pNext = nullptr;
            to[j].semaphore = semaphores[j];
            to[j].value = values != nullptr ? values[j] : 0;
            // Widening is enough, because the Vulkan 1.0 stage bits keep their values in the
            // 64-bit flags.
            to[j].stageMask = stages != nullptr ? static_cast<VkPipelineStageFlags2>(stages[j]) : 0;
            to[j].deviceIndex = 0;
        }
    }

    // Points the array at inline storage or at host memory and notes the count for Release. With N
    // = 16, 16 elements stay inline and 17 go to the allocator. A count of 0 succeeds and leaves
    // the pointer null.
    template <typename T, uint64_t N>
    bool Take(T*& array, uint64_t& held, uint64_t count, T (&inlineArray)[N])
    {
        if (count == 0) {
            return true;
        }
        if (count <= N) {
            array = inlineArray;
            held = count;
            for (uint64_t i = 0; i < count; ++i) {
                inlineArray[i] = T{};
            }
            return true;
        }
        array = m_allocator.NewArray<T>(count);
        // The count stays 0 on failure, so pointer and count always agree when the destructor
        // reads them.
        held = array != nullptr ? count : 0;
        return array != nullptr;
    }

    template <typename T, uint64_t N>
    void Release(T* array, uint64_t count, T (&inlineArray)[N])
    {
        // Comparing with the inline array is how ownership is told: only memory that came from the
        // allocator goes back to it, with the count it was requested with.
        if (array != nullptr && array != inlineArray) {
            m_allocator.DeleteArray(array, count);
        }
    }

    const HostMemAllocator& m_allocator;
    VkSubmitInfo2* m_batches = nullptr;
    uint64_t m_batchCount = 0;
    VkSemaphoreSubmitInfo* m_waits = nullptr;
    uint64_t m_waitCount = 0;
    VkCommandBufferSubmitInfo* m_commandBuffers = nullptr;
    uint64_t m_commandBufferCount = 0;
    VkSemaphoreSubmitInfo* m_signals = nullptr;
    uint64_t m_signalCount = 0;
    VkSubmitInfo2 m_inlineBatches[kInlineBatches];
    VkSemaphoreSubmitInfo m_inlineWaits[kInlineSemaphores];
    VkCommandBufferSubmitInfo m_inlineCommandBuffers[kInlineCommandBuffers];
    VkSemaphoreSubmitInfo m_inlineSignals[kInlineSemaphores];
};

}  // namespace Core

#endif
