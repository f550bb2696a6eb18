// Application allocation callbacks for tests: they count and record every
// request, refuse requests on demand, keep track of live blocks (so leaks
// and frees of unknown blocks show) and fill new blocks with garbage (so
// missing initialisation shows too).  Safe to call from any thread.
#ifndef UMD_UTILS_TESTSUPPORT_HOST_ALLOCATOR_H
#define UMD_UTILS_TESTSUPPORT_HOST_ALLOCATOR_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"

namespace TestSupport {

class HostAllocator {
public:
    struct Request {
        uint64_t size;
        uint64_t alignment;
        VkSystemAllocationScope scope;
    };

    explicit HostAllocator(VkSystemAllocationScope scope = VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    // Gives back what is still live (a test that checks for leaks does so
    // itself, through Live()).
    ~HostAllocator();
    HostAllocator(const HostAllocator&) = delete;
    HostAllocator& operator=(const HostAllocator&) = delete;

    // The callbacks as an application passes them (pUserData is this).
    VkAllocationCallbacks callbacks;
    // The same callbacks as the driver's allocator, with the scope given at
    // construction.
    Core::HostMemAllocator allocator;
    Core::HostMemAllocator Allocator() const { return allocator; }

    // Refusals, counted from the call on.
    void FailNext(int n);         // the next n requests fail
    void FailAfter(int n);        // n more succeed, then one fails (-1: none)
    void FailFrom(uint64_t n);    // request n (1-based) and every later one fail
    void FailOnly(uint64_t n);    // only request n (1-based) fails
    void FailAll(bool on);
    void FailNone();
    // Blocks aligned to exactly the requested alignment and never to twice
    // it, so a request with too small an alignment shows up as a misaligned
    // access under the sanitizers.
    void SetTightAlignment(bool on);

    int Live() const;
    size_t LiveCount() const { return static_cast<size_t>(Live()); }
    // Bytes requested by the live blocks.
    uint64_t LiveBytes() const;
    bool IsLive(const void* block) const;
    // The request that made a live block.
    Request LiveRequest(const void* block) const;
    uint64_t Allocations() const;
    std::vector<Request> Requests() const;
    Request Last() const;
    void ClearRequests();
    uint64_t Frees() const;         // calls, null frees included
    uint64_t RealFrees() const;
    uint64_t NullFrees() const;
    uint64_t UnknownFrees() const;

private:
    struct Block {
        void* base;
        Request request;
    };
    static void* VKAPI_PTR Alloc(void* user, size_t size, size_t alignment, VkSystemAllocationScope scope);
    static void VKAPI_PTR Free(void* user, void* memory);
    bool ShouldFail();

    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::map<const void*, Block> m_live;
    uint64_t m_frees = 0;
    uint64_t m_nullFrees = 0;
    uint64_t m_unknownFrees = 0;
    int m_failNext = 0;
    int m_failAfter = -1;
    uint64_t m_failFrom = 0;
    uint64_t m_failOnly = 0;
    bool m_failAll = false;
    bool m_tight = false;
};

}  // namespace TestSupport

#endif
