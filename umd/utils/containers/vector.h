// The driver's growable array.  Elements live contiguously in one block
// taken from the vector's own copy of a host allocator; nothing throws,
// every operation that may allocate answers with a bool.
#ifndef UMD_UTILS_CONTAINERS_VECTOR_H
#define UMD_UTILS_CONTAINERS_VECTOR_H

#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "umd/utils/containers/container_report.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Utils {

namespace VectorDetail {

// Whether pos lies in [begin, end].  The positions may be null or belong to
// unrelated blocks, so they are compared as addresses, never subtracted.
template <typename T>
inline bool PositionWithin(const T* pos, const T* begin, const T* end)
{
    const uintptr_t p = reinterpret_cast<uintptr_t>(pos);
    return p >= reinterpret_cast<uintptr_t>(begin) && p <= reinterpret_cast<uintptr_t>(end);
}

// The bounds-checked copy refuses destinations above its 2 GiB limit, so
// larger blocks are copied in pieces rather than silently left behind.
inline void CopyBlock(void* dst, const void* src, uint64_t bytes)
{
    constexpr uint64_t kChunkBytes = SECUREC_MEM_MAX_LEN & ~static_cast<uint64_t>(7);
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    while (bytes > 0) {
        const uint64_t chunk = bytes < kChunkBytes ? bytes : kChunkBytes;
        (void)memcpy_sOptAsm(d, chunk, s, chunk);
        d += chunk;
        s += chunk;
        bytes -= chunk;
    }
}

// A fresh block and its slot count, handed back in two registers.
template <typename T>
struct Block {
    T* data;
    uint64_t capacity;
};

[[gnu::cold]] inline void ReportBadPosition()
{
    KREL_LOG_WARN(LOG_MODULE_UTILS, "Insert position is not in the container's range.");
}

[[gnu::cold]] inline void ReportReversedRange()
{
    KREL_LOG_WARN(LOG_MODULE_UTILS, "The last must be reachable from first by incrementing first.");
}

}  // namespace VectorDetail

template <typename T, typename Alloc = const Core::HostMemAllocator, uint64_t Align = alignof(T), bool Flag = true>
class Vector {
public:
    using Iterator = T*;
    using ConstIterator = const T*;
    using AllocatorType = std::remove_const_t<Alloc>;

    explicit Vector(const Core::HostMemAllocator& allocator)
        : m_allocator(allocator), m_size(0), m_capacity(0), m_data(nullptr)
    {
    }

    Vector(Vector&& other) noexcept
        : m_allocator(other.m_allocator), m_size(other.m_size), m_capacity(other.m_capacity), m_data(other.m_data)
    {
        other.m_size = 0;
        other.m_capacity = 0;
        other.m_data = nullptr;
    }

    Vector& operator=(Vector&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_allocator = other.m_allocator;
            m_size = other.m_size;
            m_capacity = other.m_capacity;
            m_data = other.m_data;
            other.m_size = 0;
            other.m_capacity = 0;
            other.m_data = nullptr;
        }
        return *this;
    }

    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;

    ~Vector() { Release(); }

    bool Reserve(uint64_t n)
    {
        CommonAssertions();
        return m_capacity >= n || ReserveInternal(n);
    }

    // The growth step, out of the way of the inline capacity test that
    // Reserve and the appends make (also made inline by writers of command
    // words): a block of 2·n slots.  A request the current block already
    // covers changes nothing, so a caller can never shrink the block under
    // its own elements.
    bool ReserveInternal(uint64_t n)
    {
        if (n <= m_capacity) {
            return true;
        }
        // The shortfall rather than n goes over: for an append it is the
        // constant 1, so the loop around keeps no second count alive for it.
        const AllocatorType allocator = m_allocator;
        const VectorDetail::Block<T> block = Regrow(allocator, m_data, m_size, n - m_size);
        if (block.data == nullptr) {
            return false;
        }
        m_data = block.data;
        m_capacity = block.capacity;
        CommonAssertions();
        return true;
    }

    bool PushBack(const T& value)
    {
        CommonAssertions();
        if (m_size == m_capacity) [[unlikely]] {
            if constexpr (kAppendsByValue) {
                return AppendToNewBlock(value);
            } else if (!ReserveInternal(m_size + 1)) {
                return false;
            }
        }
        ::new (static_cast<void*>(m_data + m_size)) T(value);
        ++m_size;
        CommonAssertions();
        return true;
    }

    bool PushBack(T&& value)
    {
        CommonAssertions();
        if (m_size == m_capacity) [[unlikely]] {
            if constexpr (kAppendsByValue) {
                return AppendToNewBlock(value);
            } else if (!ReserveInternal(m_size + 1)) {
                return false;
            }
        }
        ::new (static_cast<void*>(m_data + m_size)) T(std::move(value));
        ++m_size;
        CommonAssertions();
        return true;
    }

    template <typename... Args>
    bool EmplaceBack(Args&&... args)
    {
        CommonAssertions();
        if (m_size == m_capacity) [[unlikely]] {
            if (!ReserveInternal(m_size + 1)) {
                return false;
            }
        }
        ::new (static_cast<void*>(m_data + m_size)) T(std::forward<Args>(args)...);
        ++m_size;
        CommonAssertions();
        return true;
    }

    // Every new element is built from the same argument values.
    template <typename... Args>
    bool Resize(uint64_t n, Args&&... args)
    {
        CommonAssertions();
        if (!Reserve(n)) {
            return false;
        }
        for (uint64_t i = m_size; i < n; ++i) {
            ::new (static_cast<void*>(m_data + i)) T(args...);
        }
        for (uint64_t i = m_size; i > n; --i) {
            m_data[i - 1].~T();
        }
        m_size = n;
        CommonAssertions();
        return true;
    }

    bool Assign(uint64_t n, const T& value)
    {
        CommonAssertions();
        if constexpr (std::is_trivially_copyable_v<T>) {
            // The value may be one of this vector's own elements, whose
            // block the growth frees: fill from a copy.
            const T copy = value;
            return Fill(n, copy);
        } else {
            return Fill(n, value);
        }
    }

    template <typename InputIt, typename = std::enable_if_t<!std::is_integral_v<InputIt>>>
    bool Assign(InputIt first, InputIt last)
    {
        CommonAssertions();
        const auto distance = std::distance(first, last);
        if (distance < 0) {
            VectorDetail::ReportReversedRange();
            return false;
        }
        const uint64_t d = static_cast<uint64_t>(distance);
        Clear();
        if (!Reserve(d)) {
            return false;
        }
        if constexpr (kCopiesAsBlock<InputIt>) {
            VectorDetail::CopyBlock(m_data, first, d * sizeof(T));
        } else {
            for (uint64_t i = 0; i < d; ++i, ++first) {
                ::new (static_cast<void*>(m_data + i)) T(*first);
            }
        }
        m_size = d;
        CommonAssertions();
        return true;
    }

    template <typename InputIt>
    bool Insert(Iterator pos, InputIt first, InputIt last)
    {
        CommonAssertions();
        if (first == last) {
            return true;
        }
        if (!VectorDetail::PositionWithin<T>(pos, Begin(), End())) {
            VectorDetail::ReportBadPosition();
            return false;
        }
        const auto distance = std::distance(first, last);
        if (distance < 0) {
            VectorDetail::ReportReversedRange();
            return false;
        }
        const uint64_t d = static_cast<uint64_t>(distance);
        const uint64_t index = (pos == nullptr) ? 0 : static_cast<uint64_t>(pos - m_data);
        const uint64_t oldSize = m_size;
        if (d > UINT64_MAX - oldSize) {
            ReportHeapAllocationFailure();
            return false;
        }
        if (!Reserve(oldSize + d)) {
            return false;
        }
        // Move the tail up, last element first.  Slots at or past the old end
        // are raw memory and are constructed; the others are assigned.
        for (uint64_t j = oldSize; j > index; --j) {
            const uint64_t from = j - 1;
            const uint64_t to = from + d;
            if (to >= oldSize) {
                ::new (static_cast<void*>(m_data + to)) T(std::move(m_data[from]));
            } else {
                m_data[to] = std::move(m_data[from]);
            }
        }
        for (uint64_t k = 0; k < d; ++k, ++first) {
            const uint64_t slot = index + k;
            if (slot >= oldSize) {
                ::new (static_cast<void*>(m_data + slot)) T(*first);
            } else {
                m_data[slot] = *first;
            }
        }
        m_size = oldSize + d;
        CommonAssertions();
        return true;
    }

    void Clear()
    {
        DestroyElements();
        m_size = 0;
    }

    uint64_t Size() const { return m_size; }
    bool Empty() const { return m_size == 0; }

    T* Data() { return m_size > 0 ? m_data : nullptr; }
    const T* Data() const { return m_size > 0 ? m_data : nullptr; }

    T& operator[](uint64_t i)
    {
        CommonAssertions();
        return m_data[i];
    }
    const T& operator[](uint64_t i) const
    {
        CommonAssertions();
        return m_data[i];
    }

    Iterator Begin() { return m_data; }
    ConstIterator Begin() const { return m_data; }
    ConstIterator Cbegin() const { return m_data; }
    Iterator End() { return m_data + m_size; }
    ConstIterator End() const { return m_data + m_size; }
    ConstIterator Cend() const { return m_data + m_size; }

    const AllocatorType& GetAllocator() const { return m_allocator; }

    // Invariant hook; checks nothing.
    void CommonAssertions() const {}

private:
    // The largest count whose doubled byte size still fits in 64 bits.
    static constexpr uint64_t kMaxRequest = UINT64_MAX / sizeof(T) / 2;

    // Small plain elements travel into the growth call by value and are
    // stored there, so the appended value need not outlive the call in the
    // caller's registers; copying such an element is all a move does.
    static constexpr bool kAppendsByValue = std::is_trivially_copyable_v<T> && sizeof(T) <= 2 * sizeof(uint64_t);

    // A range of plain elements given as pointers to T is copied as one
    // block.
    template <typename InputIt>
    static constexpr bool kCopiesAsBlock = std::is_trivially_copyable_v<T> && std::is_pointer_v<InputIt> &&
                                           std::is_same_v<std::remove_cv_t<std::remove_pointer_t<InputIt>>, T>;

    bool AppendToNewBlock(T value)
    {
        const AllocatorType allocator = m_allocator;
        const VectorDetail::Block<T> block = RegrowAndAppend(allocator, m_data, m_size, value);
        if (block.data == nullptr) {
            return false;
        }
        m_data = block.data;
        m_capacity = block.capacity;
        ++m_size;
        CommonAssertions();
        return true;
    }

    [[gnu::noipa]] static VectorDetail::Block<T> RegrowAndAppend(const AllocatorType& allocator, T* data, uint64_t size,
                                                                 T value)
    {
        const VectorDetail::Block<T> block = Regrow(allocator, data, size, 1);
        if (block.data != nullptr) {
            ::new (static_cast<void*>(block.data + size)) T(value);
        }
        return block;
    }

    // Moves the elements into a new block of 2·n slots, n being size plus
    // the shortfall (never wraps: n was a count the caller held), and frees
    // the old block; a null block, with nothing changed, when that block
    // cannot be had.  Static and fed copies, never the vector, so that the
    // vector does not escape from the caller's frame and its fields stay in
    // registers on the append path.  Kept out of line with a fixed calling
    // convention, the allocator copy passed by address, so that the call
    // needs no argument area on the stack and the append loop around it
    // keeps its size and storage in registers instead of spilling them.
    [[gnu::noipa]] static VectorDetail::Block<T> Regrow(const AllocatorType& allocator, T* data, uint64_t size,
                                                           uint64_t shortfall)
    {
        const uint64_t n = size + shortfall;
        if (n > kMaxRequest) {
            ReportHeapAllocationFailure();
            return {nullptr, 0};
        }
        T* block = static_cast<T*>(allocator.Allocate(2 * n * sizeof(T), Align));
        if (block == nullptr) {
            ReportHeapAllocationFailure();
            return {nullptr, 0};
        }
        if constexpr (std::is_trivially_copyable_v<T>) {
            VectorDetail::CopyBlock(block, data, size * sizeof(T));
        } else {
            for (uint64_t i = 0; i < size; ++i) {
                ::new (static_cast<void*>(block + i)) T(std::move(data[i]));
                data[i].~T();
            }
        }
        if (data != nullptr) {
            allocator.Free(data);
        }
        return {block, 2 * n};
    }

    // n copies of value in place of the elements.
    bool Fill(uint64_t n, const T& value)
    {
        Clear();
        if (!Reserve(n)) {
            return false;
        }
        for (uint64_t i = 0; i < n; ++i) {
            ::new (static_cast<void*>(m_data + i)) T(value);
        }
        m_size = n;
        CommonAssertions();
        return true;
    }

    void DestroyElements()
    {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (uint64_t i = m_size; i > 0; --i) {
                m_data[i - 1].~T();
            }
        }
    }

    void Release()
    {
        DestroyElements();
        m_size = 0;
        if (m_data != nullptr) {
            m_allocator.Free(m_data);
        }
        m_data = nullptr;
        m_capacity = 0;
    }

    AllocatorType m_allocator;
    uint64_t m_size;
    uint64_t m_capacity;
    T* m_data;
};

template <typename T, typename A, uint64_t Al, bool F>
inline typename Vector<T, A, Al, F>::Iterator begin(Vector<T, A, Al, F>& v)
{
    return v.Begin();
}

template <typename T, typename A, uint64_t Al, bool F>
inline typename Vector<T, A, Al, F>::ConstIterator begin(const Vector<T, A, Al, F>& v)
{
    return v.Begin();
}

template <typename T, typename A, uint64_t Al, bool F>
inline typename Vector<T, A, Al, F>::Iterator end(Vector<T, A, Al, F>& v)
{
    return v.End();
}

template <typename T, typename A, uint64_t Al, bool F>
inline typename Vector<T, A, Al, F>::ConstIterator end(const Vector<T, A, Al, F>& v)
{
    return v.End();
}

}  // namespace Utils

#endif
