// The Vulkan pipeline cache: compiled shader binaries of whole programs
// under their 32-byte cache keys, written out for the application and read
// back from its initial data.  The entry bytes are also the values the
// compiler keeps in the super cache.
//
// Entry: key[32] (NUL-terminated), u32 hitCount, u32 recordsSize, then one
// record {u8 slot, 3 check bytes, u32 size, bytes} per non-empty slot.  The
// check bytes are zero in memory and in super-cache values; the data
// written out for the application carries in them each record's checksum
// (RecordChecksum), and data read back keeps only the records whose
// checksums hold, since the application keeps the file and one damaged
// byte in a binary would otherwise reach the shader loader as if the
// compiler had made it.
#ifndef UMD_VULKAN_SHADER_CACHE_PIPELINE_CACHE_H
#define UMD_VULKAN_SHADER_CACHE_PIPELINE_CACHE_H

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <mutex>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/list.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/compile/compile_info.h"

namespace Core {

constexpr uint32_t PIPELINE_CACHE_KEY_SIZE = 32;
constexpr uint32_t PIPELINE_CACHE_ENTRY_HEADER_SIZE = 40;
constexpr uint32_t PIPELINE_CACHE_RECORD_HEADER_SIZE = 8;
constexpr uint32_t PIPELINE_CACHE_MAX_ENTRIES = 128;
constexpr uint32_t PIPELINE_CACHE_HEADER_SIZE = 32;
// The hit word of a super-cache value: a program record, shader binaries
// (the pipeline cache's counts start at 0 too) or a stage's source.
constexpr uint32_t PROGRAM_RECORD_HIT_WORD = 0xFFFFFFFFu;
constexpr uint32_t SUPER_CACHE_BINARIES_HIT_WORD = 0;
constexpr uint32_t SUPER_CACHE_SOURCE_HIT_WORD = 1;
// The tag before a program record's module-source keys.
constexpr char PROGRAM_RECORD_SOURCE_TAG[] = "MSRC";
constexpr uint32_t PROGRAM_RECORD_SOURCE_TAG_SIZE = 4;

struct PipelineCacheHeader {
    uint32_t headerSize;
    uint32_t headerVersion;
    uint32_t vendorID;
    uint32_t deviceID;
    uint8_t pipelineCacheUUID[VK_UUID_SIZE];
};
static_assert(sizeof(PipelineCacheHeader) == PIPELINE_CACHE_HEADER_SIZE);

// Locks nothing while the application promised external synchronisation.
class PipelineCacheMutex {
public:
    void SetSyncedValue(bool synced) { m_synced = synced; }
    void lock()
    {
        if (!m_synced) {
            m_mutex.lock();
        }
    }
    void unlock()
    {
        if (!m_synced) {
            m_mutex.unlock();
        }
    }

private:
    bool m_synced = false;
    std::mutex m_mutex;
};

using ShaderSlots = ShaderBinary[SHADER_KIND_COUNT];

// A key string as the key list of the blend-shader cache holds it.
struct PipelineCacheKey {
    char text[PIPELINE_CACHE_KEY_SIZE + 1] = {};
};
using PipelineCacheKeyList = Utils::List<PipelineCacheKey>;

class PipelineCacheCommon {
public:
    // Entry blocks sorted by key string.
    using EntryList = Utils::Vector<uint8_t*>;
    using EvictFn = void (*)(EntryList& entries, uint64_t& serializedSize, EntryList& evicted,
                             PipelineCacheKeyList* keyList);

    PipelineCacheCommon(const HostMemAllocator& allocator);
    ~PipelineCacheCommon();
    PipelineCacheCommon(const PipelineCacheCommon&) = delete;
    PipelineCacheCommon& operator=(const PipelineCacheCommon&) = delete;

    VkResult Init(const VkPipelineCacheCreateInfo& createInfo);
    VkResult GetData(size_t* dataSize, void* data);
    VkResult Merge(PipelineCacheCommon& source);
    // 0, or EC_FAILURE for a miss.  The slots point into the entry block,
    // which lives as long as the cache.  With a key list, the key moves to
    // its end (most recently used).
    ErrorCode Load(const char (&key)[PIPELINE_CACHE_KEY_SIZE], ShaderSlots& slots,
                   PipelineCacheKeyList* keyList = nullptr);
    // A new entry's key is appended to the key list when one is given.
    ErrorCode Store(const char (&key)[PIPELINE_CACHE_KEY_SIZE], const ShaderSlots& slots, EvictFn evict,
                    PipelineCacheKeyList* keyList = nullptr);

    uint64_t Serialize(uint8_t* buffer, uint64_t capacity);
    ErrorCode Deserialize(const uint8_t* bytes, uint64_t length);

    // Frees the evicted entries for which held(entry, length, user) is
    // false.
    void FreeEvicted(bool (*held)(const uint8_t* entry, uint64_t length, void* user), void* user);
    uint64_t GetEvictedCount() const { return m_evicted.Size(); }

    uint64_t GetSerializedSize() const { return m_serializedSize; }
    PipelineCacheMutex& GetMutex() { return m_mutex; }
    uint64_t GetEntryCount() const { return m_entries.Size(); }

    // From 128 entries on, the one with the fewest loads (the last in key
    // order among equals) moves to the evicted list.
    static void RemoveExtraDataInCache(EntryList& entries, uint64_t& serializedSize, EntryList& evicted,
                                       PipelineCacheKeyList* keyList);
    // Index of the entry held under the key string, or the entry count.
    static uint64_t FindEntry(const EntryList& entries, const char* key);
    static uint64_t CalcShaderBinariesBufferSize(const ShaderSlots& slots);
    // Write the 40-byte entry header, and one record per non-empty slot, at
    // the position, which they advance; false when the buffer is too small.
    static bool CopyCacheHeaderToBuffer(const char (&key)[PIPELINE_CACHE_KEY_SIZE], uint8_t* buffer,
                                        uint64_t capacity, uint64_t& position, uint32_t recordsSize,
                                        uint32_t hitCount);
    static bool CopyShaderBinariesToBuffer(const ShaderSlots& slots, uint8_t* buffer, uint64_t capacity,
                                           uint64_t& position);
    static ErrorCode ConvertShadersToBuffer(const HostMemAllocator& allocator, const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                                            const ShaderSlots& slots, uint8_t*& block, uint64_t& length,
                                            uint32_t hitCount);
    // A program record: the entry form with hit word 0xFFFFFFFF, one record
    // per non-empty slot of the first set and, when the second set has one,
    // the tag "MSRC" and the second set's records.  The caller frees the
    // record with the allocator.
    static ErrorCode ConvertProgramCacheToBuffer(const HostMemAllocator& allocator,
                                                 const char (&key)[PIPELINE_CACHE_KEY_SIZE], const ShaderSlots& first,
                                                 const ShaderSlots& second, uint8_t*& buffer, uint32_t& length);
    // Parses the records of an entry into the slots; refuses records that
    // leave the entry, name a slot above 13 or a slot twice, or are empty.
    static ErrorCode ConvertBufferToShader(const uint8_t* entry, uint64_t length, ShaderSlots& slots, uint32_t type);
    // True when the bytes are one whole entry of the format: terminated key,
    // recordsSize covering exactly the rest, every record valid.
    static bool IsValidEntry(const uint8_t* entry, uint64_t length);
    // The three check bytes of one record written out, over the entry's
    // key, the record's slot and size and its bytes: the low 24 bits of
    // their SHA-1.
    static uint32_t RecordChecksum(const uint8_t* entry, const uint8_t* record);
    // Whether every record of a valid entry carries its checksum.
    static bool ChecksumsHold(const uint8_t* entry, uint64_t length);
    // Puts an entry in place of the one under its key, or adds it: the
    // replaced block moves to the evicted list, since slots handed out by
    // Load may still point into it.
    ErrorCode Replace(const char (&key)[PIPELINE_CACHE_KEY_SIZE], const ShaderSlots& slots, EvictFn evict);

    static void SetPipelineCacheHeader(uint32_t vendorID, uint32_t deviceID, const uint8_t (&uuid)[VK_UUID_SIZE]);
    static const PipelineCacheHeader* GetPipelineCacheHeader() { return &m_pipelineCacheHeader; }

private:
    // Index of the first entry whose key is not below the given one.
    uint64_t LowerBound(const char* key) const;
    bool InsertEntry(uint8_t* block);

    HostMemAllocator m_allocator;
    uint64_t m_serializedSize = 0;
    PipelineCacheMutex m_mutex;
    EntryList m_entries;
    EntryList m_evicted;

    static PipelineCacheHeader m_pipelineCacheHeader;
};

// The cache of generated blend shaders: the same entries, with
// least-recently-used eviction through its key list.  The compile flow
// passes GetLruDlist() as the key list of both Load and Store, and
// RemoveExtraDataInBlendCache as Store's eviction.
//
// A hit holds the entry's bytes for its caller until Release: an entry
// evicted in the meantime is freed after its last holder let go, and one
// nobody holds is freed when it is evicted, so a long-lived cache does not
// keep every shader it ever dropped.
class BlendShaderCache {
public:
    explicit BlendShaderCache(const HostMemAllocator& allocator)
        : m_common(allocator), m_keys(allocator), m_holds(allocator)
    {
    }
    ErrorCode Load(const char (&key)[PIPELINE_CACHE_KEY_SIZE], ShaderSlots& slots, PipelineCacheKeyList* keys);
    ErrorCode Store(const char (&key)[PIPELINE_CACHE_KEY_SIZE], const ShaderSlots& slots,
                    PipelineCacheCommon::EvictFn evict, PipelineCacheKeyList* keys);
    // Lets go of the hold a Load took on the entry that holds data.
    void Release(const void* data);
    PipelineCacheKeyList* GetLruDlist() { return &m_keys; }
    PipelineCacheCommon& GetCommon() { return m_common; }

    // From 128 entries on, the least recently used key's entry moves to the
    // evicted list; the serialized size is left as it is.
    static void RemoveExtraDataInBlendCache(PipelineCacheCommon::EntryList& entries, uint64_t& serializedSize,
                                            PipelineCacheCommon::EntryList& evicted, PipelineCacheKeyList* keyList);

private:
    struct Hold {
        const void* data;
        uint64_t count;
    };
    static bool IsHeld(const uint8_t* block, uint64_t length, void* self);
    void FreeUnheldEvicted();

    PipelineCacheCommon m_common;
    PipelineCacheKeyList m_keys;
    std::mutex m_holdMutex;  // taken before the store's own lock
    Utils::Vector<Hold> m_holds;
    bool m_unnotedHolds = false;  // a hold could not be noted
};

// The API object behind a VkPipelineCache.  The compile flow loads and
// stores whole programs in it under their program keys, with
// PipelineCacheCommon::RemoveExtraDataInCache as the eviction and no key
// list.
class PipelineCache {
public:
    explicit PipelineCache(const HostMemAllocator& allocator) : m_common(allocator), m_allocator(allocator) {}
    VkResult Init(const VkPipelineCacheCreateInfo& createInfo) { return m_common.Init(createInfo); }
    VkResult GetData(size_t* dataSize, void* data) { return m_common.GetData(dataSize, data); }
    VkResult Merge(PipelineCache& source) { return m_common.Merge(source.m_common); }
    ErrorCode Load(const char (&key)[PIPELINE_CACHE_KEY_SIZE], ShaderSlots& slots, PipelineCacheKeyList* keys)
    {
        return m_common.Load(key, slots, keys);
    }
    ErrorCode Store(const char (&key)[PIPELINE_CACHE_KEY_SIZE], const ShaderSlots& slots,
                    PipelineCacheCommon::EvictFn evict, PipelineCacheKeyList* keys)
    {
        return m_common.Store(key, slots, evict, keys);
    }
    ErrorCode Replace(const char (&key)[PIPELINE_CACHE_KEY_SIZE], const ShaderSlots& slots,
                      PipelineCacheCommon::EvictFn evict)
    {
        return m_common.Replace(key, slots, evict);
    }
    const HostMemAllocator& GetHostMemAllocator() const { return m_allocator; }
    PipelineCacheCommon& GetCommon() { return m_common; }

private:
    PipelineCacheCommon m_common;
    HostMemAllocator m_allocator;
};

}  // namespace Core

#endif
