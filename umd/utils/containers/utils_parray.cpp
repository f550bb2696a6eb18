// Storage of the growable pointer array, taken from and returned to the
// default host allocation path.
#include "umd/utils/containers/utils_parray.h"

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/core/log_hook.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr int kOk = 0;
constexpr int kNoStorage = 2;
constexpr int kCopyFailed = 4;
constexpr size_t kAlignment = 8;

void* AllocateStorage(uint64_t bytes)
{
    return Core::HostMemAllocatorCommon::DefaultAllocFunc(nullptr, bytes, kAlignment,
                                                          VK_SYSTEM_ALLOCATION_SCOPE_MAX_ENUM);
}

void ReleaseStorage(void* block)
{
    Core::HostMemAllocatorCommon::DefaultFreeFunc(nullptr, block);
}

// The capacity a reallocation asks for.  A growth whose element count or
// byte size does not fit in 64 bits fails instead of wrapping to a block
// smaller than the caller believes it has.
bool NewCapacity(const UtilspArray* array, uint64_t elementSize, uint64_t minCapacity, uint64_t maxStep,
                 uint64_t* capacity, uint64_t* bytes)
{
    const uint64_t current = array->capacity;
    uint64_t wanted = minCapacity;
    if (minCapacity >= current) {
        const uint64_t step = current < maxStep ? current : maxStep;
        uint64_t grown = 0;
        if (__builtin_add_overflow(current, step, &grown)) {
            return false;
        }
        wanted = grown > minCapacity ? grown : minCapacity;
    }
    if (__builtin_mul_overflow(wanted, elementSize, bytes)) {
        return false;
    }
    *capacity = wanted;
    return true;
}

void ReportFailedCopy()
{
    Utils::ReportError("memcpy_sp failed.");
}

}  // namespace

extern "C" {

int UtilspArrayInit(UtilspArray* array, uint64_t elementSize, uint64_t initialCapacity)
{
    array->data = nullptr;
    array->count = 0;
    array->capacity = 0;
    if (initialCapacity != 0) {
        return UtilspArrayReallocate(array, elementSize, initialCapacity, 0);
    }
    return kOk;
}

int UtilspArrayReallocate(UtilspArray* array, uint64_t elementSize, uint64_t minCapacity, uint64_t maxStep)
{
    uint64_t capacity = 0;
    uint64_t bytes = 0;
    if (!NewCapacity(array, elementSize, minCapacity, maxStep, &capacity, &bytes)) {
        return kNoStorage;
    }
    uint64_t usedBytes = 0;
    const bool usedFits = !__builtin_mul_overflow(array->count, elementSize, &usedBytes);
    if (bytes == 0) {
        // Nothing to hold: no block is taken, elements in use cannot stay.
        if (array->data != nullptr && (!usedFits || usedBytes != 0)) {
            ReportFailedCopy();
            return kCopyFailed;
        }
        if (array->data != nullptr) {
            ReleaseStorage(array->data);
        }
        array->data = nullptr;
        array->capacity = capacity;
        return kOk;
    }
    void* block = AllocateStorage(bytes);
    if (block == nullptr) {
        return kNoStorage;
    }
    if (array->data != nullptr) {
        if (!usedFits || memcpy_s(block, bytes, array->data, usedBytes) != SECUREC_EOK) {
            ReleaseStorage(block);
            ReportFailedCopy();
            return kCopyFailed;
        }
        ReleaseStorage(array->data);
    }
    array->data = block;
    array->capacity = capacity;
    return kOk;
}

void UtilspArrayTerm(UtilspArray* array)
{
    if (array->data != nullptr) {
        ReleaseStorage(array->data);
    }
}

}  // extern "C"
