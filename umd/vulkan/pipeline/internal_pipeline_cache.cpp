/*
 * Keeps one map from key text to opaque pipeline pointer per device, in a heap block that the
 * device holds as an untyped data pointer. InitDeviceData makes the block and must come before any
 * lookup through a device, because it also records the slot where the block is found. GetPipeline
 * and SetPipeline lock the block's mutex, and DeInitDeviceData ends the life of the pipelines and
 * the block together.
 */
#include "umd/vulkan/pipeline/internal_pipeline_cache.h"

#include "umd/utils/dbg/dbg_log.h"

namespace Core {

namespace {

struct InternalPipelineBlock {
    explicit InternalPipelineBlock(const HostMemAllocator& hostAllocator, InternalPipelineCache::PipelineDeleter del)
        : allocator(hostAllocator), deleter(del), pipelines(hostAllocator)
    {
    }

    // Kept for SetPipeline, which receives no allocator but may have to delete a duplicate
    // pipeline.
    HostMemAllocator allocator;
    InternalPipelineCache::PipelineDeleter deleter;
    std::mutex mutex;
    Utils::UnorderedMap<InternalPipelineKey, void*, const HostMemAllocator, InternalPipelineKeyHash> pipelines;
};

InternalPipelineKey MakeKey(const char (&key)[INTERNAL_PIPELINE_KEY_SIZE])
{
    InternalPipelineKey out;
    std::memcpy(out.text, key, INTERNAL_PIPELINE_KEY_SIZE);
    // Equality and hashing both read the text as a C string, so it must end inside the array
    // whatever the caller passed.
    out.text[INTERNAL_PIPELINE_KEY_SIZE - 1] = 0;
    return out;
}

}  // namespace

ErrorCode InternalPipelineCache::InitDeviceData(HostMemAllocator& hostAllocator, unsigned slot, void*& data,
                                                PipelineDeleter deleter)
{
    auto* block = hostAllocator.NewObject<InternalPipelineBlock>(hostAllocator, deleter);
    if (block == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "Memory allocation for internal pipeline cache failed in InitDeviceData.");
    }
    // On failure the block is deleted, and neither `data` nor the slot index has been touched.
    if (!block->pipelines.Init(10)) {
        hostAllocator.DeleteObject(block);
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "Initialization for internal pipeline cache failed in InitDeviceData.");
    }
    data = block;
    // Static, hence shared by all devices: each of them must use the same slot.
    m_deviceDataIndex = slot;
    return EC_SUCCESS;
}

void InternalPipelineCache::DeInitDeviceData(HostMemAllocator& hostAllocator, void* data)
{
    auto* block = static_cast<InternalPipelineBlock*>(data);
    if (block == nullptr) {
        return;
    }
    // No lock is taken, so no other thread may still be using this block; its mutex is destroyed
    // with it.
    for (auto it = block->pipelines.Begin(); it != block->pipelines.End(); ++it) {
        block->deleter(hostAllocator, it->second);
    }
    hostAllocator.DeleteObject(block);
}

void* InternalPipelineCache::GetPipeline(void* data, const char (&key)[INTERNAL_PIPELINE_KEY_SIZE])
{
    auto* block = static_cast<InternalPipelineBlock*>(data);
    if (block == nullptr) {
        return nullptr;
    }
    // Entries are not removed before DeInitDeviceData, so the returned pointer stays usable after
    // the lock is dropped.
    std::lock_guard<std::mutex> guard(block->mutex);
    auto it = block->pipelines.Find(MakeKey(key));
    return it == block->pipelines.End() ? nullptr : it->second;
}

ErrorCode InternalPipelineCache::SetPipeline(void* data, const char (&key)[INTERNAL_PIPELINE_KEY_SIZE],
                                             void*& pipeline)
{
    auto* block = static_cast<InternalPipelineBlock*>(data);
    if (block == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    std::lock_guard<std::mutex> guard(block->mutex);
    const InternalPipelineKey name = MakeKey(key);
    auto it = block->pipelines.Find(name);
    if (it != block->pipelines.End()) {
        // Two threads built the same pipeline at once: the later one goes on
        // with the earlier one's.
        if (it->second != pipeline) {
            // Runs with the mutex held, so the deleter must not call back into this cache.
            block->deleter(block->allocator, pipeline);
        }
        pipeline = it->second;
        KREL_LOG_WARN(LOG_MODULE_CORE, "Key already exists.");
        return EC_SUCCESS;
    }
    const auto inserted = block->pipelines.Emplace(name, pipeline);
    // Find has ruled out a held key under the same lock, so a false `second` means the insertion
    // itself failed.
    return inserted.second ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

}  // namespace Core
