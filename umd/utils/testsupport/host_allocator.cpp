/*
 * Implements Vulkan allocation callbacks over the C heap, with request records, injected failures
 * and a map of live blocks. Each allocation is recorded first, then checked against the refusal
 * settings, and only then given memory and entered in the map. A free looks its pointer up in that
 * map to find the address the heap really returned. One mutex guards the records, counters and
 * settings, so the accessors return copies.
 */
#include "umd/utils/testsupport/host_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "umd/utils/core/bits.h"

namespace TestSupport {

HostAllocator::HostAllocator(VkSystemAllocationScope scope) : allocator(this, &Alloc, &Free, scope)
{
    callbacks.pUserData = this;
    callbacks.pfnAllocation = &Alloc;
    callbacks.pfnReallocation = nullptr;
    callbacks.pfnFree = &Free;
    callbacks.pfnInternalAllocation = nullptr;
    callbacks.pfnInternalFree = nullptr;
}

HostAllocator::~HostAllocator()
{
    for (auto& entry : m_live) {
        // The key may be an offset address, so the heap gets back the stored base.
        std::free(entry.second.base);
    }
}

void HostAllocator::FailNext(int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failNext = n;
}

void HostAllocator::FailAfter(int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With n = 2 two requests pass and the third fails; the counter then stands at -1, which
    // switches it off.
    m_failAfter = n;
}

void HostAllocator::FailFrom(uint64_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stored as an absolute position: after five recorded requests, FailFrom(1) stores 6 and the
    // next request is the first to fail.
    m_failFrom = m_requests.size() + n;
}

void HostAllocator::FailOnly(uint64_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failOnly = m_requests.size() + n;
}

void HostAllocator::FailAll(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failAll = on;
}

void HostAllocator::FailNone()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failNext = 0;
    m_failAfter = -1;
    m_failFrom = 0;
    m_failOnly = 0;
    m_failAll = false;
}

void HostAllocator::SetTightAlignment(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tight = on;
}

int HostAllocator::Live() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_live.size());
}

uint64_t HostAllocator::LiveBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t bytes = 0;
    for (const auto& entry : m_live) {
        // Sums the sizes asked for, without padding or rounding.
        bytes += entry.second.request.size;
    }
    return bytes;
}

bool HostAllocator::IsLive(const void* block) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_live.count(block) != 0;
}

HostAllocator::Request HostAllocator::LiveRequest(const void* block) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_live.find(block);
    return it == m_live.end() ? Request{0, 0, VK_SYSTEM_ALLOCATION_SCOPE_MAX_ENUM} : it->second.request;
}

uint64_t HostAllocator::Allocations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

std::vector<HostAllocator::Request> HostAllocator::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

HostAllocator::Request HostAllocator::Last() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.empty() ? Request{0, 0, VK_SYSTEM_ALLOCATION_SCOPE_MAX_ENUM} : m_requests.back();
}

void HostAllocator::ClearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // FailFrom and FailOnly thresholds are not adjusted, so clear the records before arming them.
    m_requests.clear();
}

uint64_t HostAllocator::Frees() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frees;
}

uint64_t HostAllocator::RealFrees() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Frees of unknown blocks are included, since only null frees are subtracted.
    return m_frees - m_nullFrees;
}

uint64_t HostAllocator::NullFrees() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nullFrees;
}

uint64_t HostAllocator::UnknownFrees() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unknownFrees;
}

// Runs with m_mutex held by Alloc. FailAll and FailNext return first, so requests they refuse do
// not use up the FailAfter count.
bool HostAllocator::ShouldFail()
{
    if (m_failAll) {
        return true;
    }
    if (m_failNext > 0) {
        --m_failNext;
        return true;
    }
    if (m_failAfter >= 0 && m_failAfter-- == 0) {
        return true;
    }
    uint64_t n = m_requests.size();
    // The current request is already recorded, so n is at least 1 and a m_failOnly of 0 matches
    // nothing.
    return (m_failFrom != 0 && n >= m_failFrom) || n == m_failOnly;
}

void* VKAPI_PTR HostAllocator::Alloc(void* user, size_t size, size_t alignment, VkSystemAllocationScope scope)
{
    auto* self = static_cast<HostAllocator*>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    Request request{size, alignment, scope};
    // Recorded before the refusal check, so Allocations() includes refused requests.
    self->m_requests.push_back(request);
    if (self->ShouldFail()) {
        return nullptr;
    }
    if (size > (uint64_t(1) << 32)) {
        return nullptr;  // nothing real asks for this much
    }
    size_t align = alignment < 16 ? 16 : alignment;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        ADD_FAILURE() << "alignment " << alignment << " is not a power of two";
        align = 16;
    }
    // Tight mode puts the block one alignment past a base aligned to at least twice that. For size
    // 100 and alignment 8, pad is 8, baseAlign 32 and total (4 + 1) * 32 = 160; the block is then
    // 8-aligned but not 16-aligned.
    const size_t pad = self->m_tight ? alignment : 0;
    const size_t baseAlign = self->m_tight ? 2 * align : align;
    // aligned_alloc wants a multiple of the alignment; the extra unit also gives a request of size
    // 0 a real block.
    const size_t total = (Utils::DivCeil(size + pad, baseAlign) + 1) * baseAlign;
    void* base = std::aligned_alloc(baseAlign, total);
    if (base == nullptr) {
        return nullptr;
    }
    std::memset(base, 0xA5, total);
    void* block = static_cast<unsigned char*>(base) + pad;
    self->m_live[block] = Block{base, request};
    return block;
}

void VKAPI_PTR HostAllocator::Free(void* user, void* memory)
{
    auto* self = static_cast<HostAllocator*>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    ++self->m_frees;
    if (memory == nullptr) {
        ++self->m_nullFrees;
        return;
    }
    auto it = self->m_live.find(memory);
    if (it == self->m_live.end()) {
        // The pointer is counted and reported but not passed to std::free, which could corrupt the
        // heap.
        ++self->m_unknownFrees;
        ADD_FAILURE() << "free of a block that is not live: " << memory;
        return;
    }
    std::free(it->second.base);
    self->m_live.erase(it);
}

}  // namespace TestSupport
