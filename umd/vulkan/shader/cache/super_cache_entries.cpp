/*
 * Moves shader stages between slot arrays and the on-disk super cache. A lookup reads the value
 * under the program key, and its hit word decides the path: a plain entry is parsed straight into
 * the slots, while a program record leads to one further value per stage named in it. Storing
 * chooses between the same two forms by the link-time flags. Filled slots point into the values
 * read, so the buffer vector must live as long as the slots are used, and be freed with the
 * allocator that was passed in.
 */
#include "umd/vulkan/shader/cache/super_cache_entries.h"

#include <cstring>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/shader/cache/program_cache.h"
#include "umd/vulkan/shader/cache/super_cache.h"

namespace Core {
namespace {

constexpr uint32_t GLES_INPUT_PROGRAM_DIGEST = 1;

// Looks at the whole 32 bytes, so a key that begins with a zero byte but has other bytes set later
// does not count as empty.
bool IsEmptyKey(const char* key)
{
    for (uint32_t i = 0; i < PIPELINE_CACHE_KEY_SIZE; ++i) {
        if (key[i] != 0) {
            return false;
        }
    }
    return true;
}

// A key read from a stored record is used only when it ends within its
// 32 bytes.
bool IsTerminatedKey(const char* key)
{
    return std::memchr(key, 0, PIPELINE_CACHE_KEY_SIZE) != nullptr;
}

// The hit word lies directly behind the 32-byte key, at offset 32. The caller must have checked
// that the value is at least a header long; memcpy lets it be read at any alignment.
uint32_t HitWordOf(const void* value)
{
    uint32_t word = 0;
    std::memcpy(&word, static_cast<const uint8_t*>(value) + PIPELINE_CACHE_KEY_SIZE, sizeof(word));
    return word;
}

void ClearSlots(ShaderSlots& slots)
{
    for (ShaderBinary& slot : slots) {
        slot = ShaderBinary{};
    }
}

// A null buffer of length 0 turns the lookup into a size query that copies nothing. The key's
// length excludes its NUL, so "abc" is looked up with 3 bytes.
bool HasStoredValue(const char (&key)[PIPELINE_CACHE_KEY_SIZE])
{
    return SuperCacheGet(key, strnlen(key, PIPELINE_CACHE_KEY_SIZE), nullptr, 0) != 0;
}

// Stores the slots as one entry under the key; false when it cannot be
// built.
bool StoreEntry(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                const ShaderSlots& slots, uint32_t hitWord)
{
    uint8_t* buffer = nullptr;
    uint64_t length = 0;
    if (PipelineCacheCommon::ConvertShadersToBuffer(allocator, key, slots, buffer, length, hitWord) != EC_SUCCESS ||
        buffer == nullptr) {
        return false;
    }
    // This call reports nothing back, so true from this function means that the entry was built,
    // not that it reached the store.
    SetCompressedSuperCache(allocator, key, buffer, length);
    allocator.Free(buffer);
    return true;
}

void StoreProgramRecordWith(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                            const ShaderSlots& slots, const ShaderSlots& sourceKeys)
{
    // The stage slots here carry keys instead of binaries: each data pointer borrows the key array
    // inside the caller's slot, which must stay valid until the record is built.
    ShaderSlots stageKeys{};
    for (uint32_t kind = 0; kind < SHADER_KIND_COUNT; ++kind) {
        if (slots[kind].size != 0) {
            stageKeys[kind].size = PIPELINE_CACHE_KEY_SIZE;
            stageKeys[kind].data = slots[kind].key;
        }
    }
    uint8_t* record = nullptr;
    uint32_t length = 0;
    if (PipelineCacheCommon::ConvertProgramCacheToBuffer(allocator, key, stageKeys, sourceKeys, record, length) !=
            EC_SUCCESS ||
        record == nullptr) {
        return;
    }
    ProgramCacheInternal::GetInstance().SetProgramCaches(allocator, key, {{{record, length}, {nullptr, 0}}});
    allocator.Free(record);
    // The record is already handed over when the stage entries follow. Should a named stage turn
    // out to be absent later, LoadProgramRecord fails as a whole instead of returning part of a
    // program. Programs with the same stage key share one stored value.
    for (uint32_t kind = 0; kind < SHADER_KIND_COUNT; ++kind) {
        const ShaderBinary& slot = slots[kind];
        // A stage without a key of its own cannot be found again.
        if (slot.size == 0 || IsEmptyKey(slot.key) || HasStoredValue(slot.key)) {
            continue;
        }
        // The stage keeps its own kind index and the other slots stay empty, as loading parses the
        // stage values one after another into a single slot array.
        ShaderSlots one{};
        one[kind] = slot;
        if (!StoreEntry(allocator, slot.key, one, SUPER_CACHE_BINARIES_HIT_WORD)) {
            // One entry that cannot be built ends the loop: if kind 1 fails, kinds 2 and up are
            // not tried.
            break;
        }
    }
}

// Keeps the request's concrete type, so that overload resolution picks the matching
// StoreProgramRecord: only the GLES one adds source keys.
template <typename Request>
void StoreToSuperCacheOf(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                         const ShaderSlots& slots, uint32_t ltoFlags, const Request& request)
{
    if (!SuperCacheIsReady()) {
        return;
    }
    if (ltoFlags != 0) {
        StoreProgramRecord(allocator, key, slots, request);
        return;
    }
    (void)StoreEntry(allocator, key, slots, SUPER_CACHE_BINARIES_HIT_WORD);
}

// Loads each stage a program record names; 3 with nothing left when one
// is missing or damaged.
ErrorCode LoadProgramRecord(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                            ShaderSlots& slots, SuperCacheBuffers& buffers, const CompileInfoCommon& request)
{
    // Holds two tables of 32-byte keys indexed by kind, stage keys first and source keys from
    // PROGRAM_STAGE_KEYS_SIZE on. For kind 2 the stage key starts at 64 and the source key at
    // PROGRAM_STAGE_KEYS_SIZE + 64.
    char keys[PROGRAM_KEYS_BUFFER_SIZE] = {};
    std::array<void*, PROGRAM_CACHE_PART_COUNT> outputs = {keys, nullptr};
    const ErrorCode got = ProgramCacheInternal::GetInstance().GetProgramCaches(allocator, key, outputs);
    if (got != EC_SUCCESS) {
        // Returns without emptying buffers: the value LoadFromSuperCache put there remains for the
        // caller to free.
        return got;
    }
    // Frees everything in the vector, including the record's own value and stages loaded in
    // earlier rounds. The slots must be cleared along with it, or they would point into freed
    // blocks.
    const auto fail = [&](ErrorCode code) {
        FreeSuperCacheBuffers(allocator, buffers);
        ClearSlots(slots);
        return code;
    };
    for (uint32_t kind = 0; kind < SHADER_KIND_COUNT; ++kind) {
        const char(&stageKey)[PIPELINE_CACHE_KEY_SIZE] =
            *reinterpret_cast<const char(*)[PIPELINE_CACHE_KEY_SIZE]>(keys + kind * PIPELINE_CACHE_KEY_SIZE);
        if (IsEmptyKey(stageKey)) {
            continue;
        }
        void* value = nullptr;
        uint64_t size = 0;
        if (!IsTerminatedKey(stageKey) || GetResultFromSuperCache(allocator, stageKey, value, size) != EC_SUCCESS ||
            value == nullptr) {
            return fail(EC_FAILURE);
        }
        const ErrorCode parsed =
            PipelineCacheCommon::ConvertBufferToShader(static_cast<const uint8_t*>(value), size, slots,
                                                       SHADER_BINARY_COMPILED);
        if (parsed != EC_SUCCESS) {
            allocator.Free(value);
            KREL_LOG_WARN(LOG_MODULE_CORE, "VULKAN: Super Cache load fail, binary is zero.\n");
            return fail(parsed);
        }
        // Until the push succeeds the vector does not own the value, so it is freed by hand on
        // this path and on the parse failure above; fail releases only what was pushed before.
        if (!buffers.PushBack(value)) {
            allocator.Free(value);
            return fail(EC_OUT_OF_HOST_MEMORY);
        }
        const char* sourceKey = keys + PROGRAM_STAGE_KEYS_SIZE + kind * PIPELINE_CACHE_KEY_SIZE;
        if (IsEmptyKey(sourceKey)) {
            continue;
        }
        const ShaderModuleInfo* module = request.m_shaderModules.Find(static_cast<ShaderKind>(kind));
        if (module == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "The shaderModule is not existed.\n");
        } else if (module->keyOutput != nullptr) {
            // keyOutput must have room for 32 bytes. A failure in a later stage does not undo this
            // copy, so the outputs count only when the result is EC_SUCCESS.
            std::memcpy(module->keyOutput, sourceKey, PIPELINE_CACHE_KEY_SIZE);
        }
    }
    return EC_SUCCESS;
}

}  // namespace

void FreeSuperCacheBuffers(const HostMemAllocator& allocator, SuperCacheBuffers& buffers)
{
    for (uint64_t i = 0; i < buffers.Size(); ++i) {
        allocator.Free(buffers[i]);
    }
    // Emptying the vector keeps a second call from freeing the same blocks again. Slots that
    // pointed into them are the caller's to clear.
    buffers.Clear();
}

ErrorCode LoadFromSuperCache(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                             ShaderSlots& slots, SuperCacheBuffers& buffers, const CompileInfoCommon& request)
{
    void* value = nullptr;
    uint64_t size = 0;
    const ErrorCode got = GetResultFromSuperCache(allocator, key, value, size);
    if (got != EC_SUCCESS) {
        return got;
    }
    if (value == nullptr) {
        return EC_FAILURE;
    }
    // The vector takes the value before it is examined, so the error returns below need not free
    // it; after a damaged entry it is still in buffers.
    if (!buffers.PushBack(value)) {
        allocator.Free(value);
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Shorter than an entry header: no hit word to tell what it is.
    if (size < PIPELINE_CACHE_ENTRY_HEADER_SIZE) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "VULKAN: Super Cache load fail, binary is zero.\n");
    }
    // For a program record the value read here serves only for its hit word; LoadProgramRecord
    // fetches the keys through the program cache under the same key.
    if (HitWordOf(value) != PROGRAM_RECORD_HIT_WORD) {
        const ErrorCode parsed = PipelineCacheCommon::ConvertBufferToShader(static_cast<const uint8_t*>(value), size,
                                                                            slots, SHADER_BINARY_COMPILED);
        if (parsed != EC_SUCCESS) {
            return LogFail(parsed, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                           "VULKAN: Super Cache load fail, binary is zero.\n");
        }
        return EC_SUCCESS;
    }
    return LoadProgramRecord(allocator, key, slots, buffers, request);
}

void StoreToSuperCache(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                       const ShaderSlots& slots, uint32_t ltoFlags, const CompileInfo& request)
{
    StoreToSuperCacheOf(allocator, key, slots, ltoFlags, request);
}

void StoreToSuperCache(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                       const ShaderSlots& slots, uint32_t ltoFlags, const CompileInfoGles& request)
{
    StoreToSuperCacheOf(allocator, key, slots, ltoFlags, request);
}

void StoreProgramRecord(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                        const ShaderSlots& slots, const CompileInfo&)
{
    // A Vulkan program's record names no module sources.
    StoreProgramRecordWith(allocator, key, slots, ShaderSlots{});
}

void StoreProgramRecord(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                        const ShaderSlots& slots, const CompileInfoGles& request)
{
    // Borrows the request's keyOutput pointers as source keys. LoadProgramRecord later copies the
    // stored keys back into the key outputs of the request it is given.
    ShaderSlots sourceKeys{};
    for (uint32_t kind = 0; kind < SHADER_KIND_COUNT; ++kind) {
        const ShaderModuleInfo* module = request.m_shaderModules.Find(static_cast<ShaderKind>(kind));
        if (module != nullptr && module->keyOutput != nullptr) {
            sourceKeys[kind].size = PIPELINE_CACHE_KEY_SIZE;
            sourceKeys[kind].data = module->keyOutput;
        }
    }
    StoreProgramRecordWith(allocator, key, slots, sourceKeys);
}

void StoreStageSources(const HostMemAllocator& allocator, const CompileInfoGles& request)
{
    if (!SuperCacheIsReady() || request.m_linkProgram || request.m_inputKind == GLES_INPUT_PROGRAM_DIGEST) {
        return;
    }
    for (const ShaderKind kind : {SHADER_KIND_VERTEX, SHADER_KIND_FRAGMENT}) {
        const ShaderModuleInfo* module = request.m_shaderModules.Find(kind);
        // Without a source key the stage cannot be found again.
        if (module == nullptr || module->keyOutput == nullptr) {
            continue;
        }
        // The helpers take a reference to a 32-byte array while keyOutput is a pointer, hence the
        // copy; it reads the full 32 bytes whatever the string's length.
        char key[PIPELINE_CACHE_KEY_SIZE];
        std::memcpy(key, module->keyOutput, sizeof(key));
        if (IsEmptyKey(key) || !IsTerminatedKey(key) || HasStoredValue(key)) {
            continue;
        }
        ShaderSlots one{};
        // The slot takes the module's source in place of a binary, and the separate hit word marks
        // the entry as such.
        one[kind] = module->source;
        if (!StoreEntry(allocator, key, one, SUPER_CACHE_SOURCE_HIT_WORD)) {
            break;
        }
    }
}

}  // namespace Core
