// What the compile flow keeps in the on-disk super cache: a program's
// binaries as one entry under its program key, or, for a link-time
// program, a program record naming its stages' own keys with each stage
// binary under its key; and a GLES stage's source under its source key.
// Looking a program up fills the slots from the values read, which stay in
// the buffer vector the caller frees or hands to its result.
#ifndef UMD_VULKAN_SHADER_CACHE_SUPER_CACHE_ENTRIES_H
#define UMD_VULKAN_SHADER_CACHE_SUPER_CACHE_ENTRIES_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/cache/pipeline_cache.h"

namespace Core {

// Blocks of the allocator handed to LoadFromSuperCache, freed with it.
using SuperCacheBuffers = Utils::Vector<void*>;

// 0 with the slots (type 1) pointing into the values appended to buffers;
// the super cache's 3 for a miss, 3 for a value that is not a whole entry
// or program record, and 3 with every buffer freed and every slot cleared
// when a stage named by a program record is missing.  Source keys of a
// program record go to the request's key outputs.
ErrorCode LoadFromSuperCache(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                             ShaderSlots& slots, SuperCacheBuffers& buffers, const CompileInfoCommon& request);
// Frees every buffer and empties the vector.
void FreeSuperCacheBuffers(const HostMemAllocator& allocator, SuperCacheBuffers& buffers);

// Stores the program's binaries under the key when the super cache is
// ready: one entry, or with link-time flags a program record and the stage
// entries not stored yet.  Failures are silent: the value is then absent.
void StoreToSuperCache(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                       const ShaderSlots& slots, uint32_t ltoFlags, const CompileInfo& request);
void StoreToSuperCache(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                       const ShaderSlots& slots, uint32_t ltoFlags, const CompileInfoGles& request);
void StoreProgramRecord(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                        const ShaderSlots& slots, const CompileInfo& request);
void StoreProgramRecord(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                        const ShaderSlots& slots, const CompileInfoGles& request);

// The vertex and fragment sources of a single-stage GLES request, each
// under its source key (hit word 1), unless already stored.
void StoreStageSources(const HostMemAllocator& allocator, const CompileInfoGles& request);

}  // namespace Core

#endif
