// Application-style allocation callbacks for the container tests: they
// record every request, can be told to fail from a given allocation on,
// keep track of live blocks (so leaks and double frees show), and fill new
// blocks with garbage so that missing initialisation shows too.
#ifndef UMD_UTILS_CONTAINERS_TESTS_TEST_ALLOCATOR_H
#define UMD_UTILS_CONTAINERS_TESTS_TEST_ALLOCATOR_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "umd/utils/containers/host_mem_allocator.h"

namespace ContainerTest {

struct Request {
    uint64_t size;
    uint64_t alignment;
    VkSystemAllocationScope scope;
};

class TestAllocator {
public:
    explicit TestAllocator(VkSystemAllocationScope scope = VK_SYSTEM_ALLOCATION_SCOPE_OBJECT) : m_scope(scope) {}

    ~TestAllocator() { EXPECT_TRUE(live.empty()) << live.size() << " block(s) leaked"; }

    Core::HostMemAllocator Allocator() { return Core::HostMemAllocator(this, &Alloc, &Free, m_scope); }

    // Allocation number n (1-based, counted from now) and all after it fail.
    void FailFrom(uint64_t n) { failFrom = requests.size() + n; }
    void FailNone() { failFrom = 0; failOnly = 0; }
    // Only allocation number n (1-based, counted from now) fails.
    void FailOnly(uint64_t n) { failOnly = requests.size() + n; }

    // Blocks are aligned to exactly the requested alignment and never to
    // twice it, so a request with too small an alignment shows up as a
    // misaligned access under the sanitizers.
    bool tightAlignment = false;

    uint64_t failFrom = 0;
    uint64_t failOnly = 0;
    std::vector<Request> requests;
    std::vector<void*> frees;
    std::map<void*, void*> live;  // block -> base to release
    uint64_t nullFrees = 0;

    uint64_t Allocations() const { return requests.size(); }
    uint64_t RealFrees() const { return frees.size() - nullFrees; }
    const Request& Last() const { return requests.back(); }

private:
    static void* VKAPI_PTR Alloc(void* userData, size_t size, size_t alignment, VkSystemAllocationScope scope)
    {
        auto* self = static_cast<TestAllocator*>(userData);
        self->requests.push_back({size, alignment, scope});
        if (self->failFrom != 0 && self->requests.size() >= self->failFrom) {
            return nullptr;
        }
        if (self->requests.size() == self->failOnly) {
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
        const size_t pad = self->tightAlignment ? alignment : 0;
        const size_t baseAlign = self->tightAlignment ? 2 * align : align;
        const size_t total = ((size + pad + baseAlign - 1) / baseAlign + 1) * baseAlign;
        void* base = std::aligned_alloc(baseAlign, total);
        if (base == nullptr) {
            return nullptr;
        }
        std::memset(base, 0xA5, total);
        void* block = static_cast<unsigned char*>(base) + pad;
        self->live[block] = base;
        return block;
    }

    static void VKAPI_PTR Free(void* userData, void* memory)
    {
        auto* self = static_cast<TestAllocator*>(userData);
        self->frees.push_back(memory);
        if (memory == nullptr) {
            ++self->nullFrees;
            return;
        }
        auto it = self->live.find(memory);
        if (it == self->live.end()) {
            ADD_FAILURE() << "free of a block that is not live: " << memory;
            return;
        }
        std::free(it->second);
        self->live.erase(it);
    }

    VkSystemAllocationScope m_scope;
};

// Captures the terminal echo of the log and counts the warnings of the
// UTILS module that carry a given message.
class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStderr(); }
    ~LogCapture()
    {
        if (!m_stopped) {
            (void)testing::internal::GetCapturedStderr();
        }
    }

    std::string Stop()
    {
        m_stopped = true;
        m_text = testing::internal::GetCapturedStderr();
        return m_text;
    }

    // Number of lines that are UTILS warnings carrying message.
    int Count(const std::string& message)
    {
        if (!m_stopped) {
            Stop();
        }
        int n = 0;
        size_t start = 0;
        while (start < m_text.size()) {
            size_t end = m_text.find('\n', start);
            if (end == std::string::npos) {
                end = m_text.size();
            }
            const std::string line = m_text.substr(start, end - start);
            if (line.find("WARNING") != std::string::npos && line.find("<UTILS>") != std::string::npos &&
                line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0) {
                ++n;
            }
            start = end + 1;
        }
        return n;
    }

private:
    bool m_stopped = false;
    std::string m_text;
};

inline const char* const kHeapFailed = "Heap allocation failed.";

}  // namespace ContainerTest

#endif
