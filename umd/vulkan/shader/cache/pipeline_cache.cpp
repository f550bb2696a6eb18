/*
 * Keeps compiled shader binaries in memory, each set packed into one block of key, hit count,
 * records length and records, found by binary search in a key-sorted pointer list. Store and
 * Replace pack slots into blocks, Init takes in saved data after checking it, and GetData writes
 * the blocks back out, most used first. Load hands out pointers into a block, so eviction moves
 * blocks to a second list instead of freeing them. The blend cache counts holds on those pointers
 * to learn when a retired block can go; it takes its own lock before the cache's.
 */
#include "umd/vulkan/shader/cache/pipeline_cache.h"

#include <algorithm>
#include <cstring>

#include "umd/utils/core/qsort.h"
#include "umd/utils/core/sha1.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Core {

// One header serves all caches. Init compares saved data with these bytes and GetData writes them,
// so SetPipelineCacheHeader has to run before either; data written while the IDs are still zero
// would be refused once they are set.
PipelineCacheHeader PipelineCacheCommon::m_pipelineCacheHeader = {PIPELINE_CACHE_HEADER_SIZE,
                                                                  VK_PIPELINE_CACHE_HEADER_VERSION_ONE, 0, 0, {}};

namespace {

constexpr uint64_t MAX_INITIAL_DATA_SIZE = 0x80000000ULL;
constexpr uint64_t MAX_COPY_CAPACITY = 0x7FFFFFFFULL;

// Binaries have arbitrary lengths and no padding follows them, so a field may lie at any address:
// after a 5-byte binary the next record starts unaligned. Copying the bytes avoids an unaligned
// access; the value is in the host's byte order.
uint32_t ReadU32(const uint8_t* p)
{
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

void WriteU32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, sizeof(v));
}

uint32_t HitCountOf(const uint8_t* entry)
{
    return ReadU32(entry + PIPELINE_CACHE_KEY_SIZE);
}

// The sum is 64-bit because the records length may come from application data. A length of
// 0xFFFFFFFF then gives a total above 4 GiB, which fails the truncation test in Deserialize, where
// a 32-bit sum would wrap to a small number and pass.
uint64_t EntryLength(const uint8_t* entry)
{
    return PIPELINE_CACHE_ENTRY_HEADER_SIZE + static_cast<uint64_t>(ReadU32(entry + PIPELINE_CACHE_KEY_SIZE + 4));
}

// The key is the start of the block and is compared as a string, so its last byte must be zero
// before a block reaches any search; otherwise strcmp would run on into the hit count.
const char* KeyOf(const uint8_t* entry)
{
    return reinterpret_cast<const char*>(entry);
}

// Highest hit count first.
int CompareHitCount(const void* left, const void* right)
{
    // The sorted array holds entry pointers, so each argument is the address of a pointer and
    // needs one more dereference than the entry itself.
    const uint32_t l = HitCountOf(*static_cast<uint8_t* const*>(left));
    const uint32_t r = HitCountOf(*static_cast<uint8_t* const*>(right));
    // The counts are compared, not subtracted, since a difference such as 0 - 0xFFFFFFFF does not
    // fit the int result.
    return l < r ? 1 : (l == r ? 0 : -1);
}

}  // namespace

PipelineCacheCommon::PipelineCacheCommon(const HostMemAllocator& allocator)
    : m_allocator(allocator), m_entries(allocator), m_evicted(allocator)
{
}

// Retired blocks are freed here too, so slots filled by Load must not be used after the cache is
// gone.
PipelineCacheCommon::~PipelineCacheCommon()
{
    for (uint64_t i = 0; i < m_entries.Size(); ++i) {
        m_allocator.Free(m_entries[i]);
    }
    for (uint64_t i = 0; i < m_evicted.Size(); ++i) {
        m_allocator.Free(m_evicted[i]);
    }
}

void PipelineCacheCommon::SetPipelineCacheHeader(uint32_t vendorID, uint32_t deviceID,
                                                 const uint8_t (&uuid)[VK_UUID_SIZE])
{
    m_pipelineCacheHeader.headerSize = PIPELINE_CACHE_HEADER_SIZE;
    m_pipelineCacheHeader.headerVersion = VK_PIPELINE_CACHE_HEADER_VERSION_ONE;
    m_pipelineCacheHeader.vendorID = vendorID;
    m_pipelineCacheHeader.deviceID = deviceID;
    std::memcpy(m_pipelineCacheHeader.pipelineCacheUUID, uuid, VK_UUID_SIZE);
}

namespace {

// Returns the first index whose key is not less than the given one, or Size() when all are less.
// With keys B, D, F, a search for E tests D (lo becomes 2), then F (hi becomes 2) and returns 2,
// the place where E would be inserted.
uint64_t LowerBoundIn(const PipelineCacheCommon::EntryList& entries, const char* key)
{
    uint64_t lo = 0;
    uint64_t hi = entries.Size();
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (std::strcmp(KeyOf(entries[mid]), key) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Moves the later pointers down by one so the list stays sorted. The block itself is not freed, so
// the caller must have passed it on first, and index must be below the count.
void RemoveAt(PipelineCacheCommon::EntryList& entries, uint64_t index)
{
    const uint64_t count = entries.Size();
    for (uint64_t i = index; i + 1 < count; ++i) {
        entries[i] = entries[i + 1];
    }
    entries.Resize(count - 1);
}

// A held key keeps byte 31 at 0, so a key is looked up by what the held
// one keeps: the string within its first 31 bytes.  A full 32-byte key
// would otherwise never be found and a second store of it would replace a
// block whose binaries Load has handed out.
void LookupName(const char (&key)[PIPELINE_CACHE_KEY_SIZE], char (&name)[PIPELINE_CACHE_KEY_SIZE])
{
    std::memcpy(name, key, PIPELINE_CACHE_KEY_SIZE - 1);
    name[PIPELINE_CACHE_KEY_SIZE - 1] = '\0';
}

PipelineCacheKey KeyString(const char (&key)[PIPELINE_CACHE_KEY_SIZE])
{
    PipelineCacheKey out;
    std::memcpy(out.text, key, PIPELINE_CACHE_KEY_SIZE - 1);
    return out;
}

}  // namespace

uint64_t PipelineCacheCommon::LowerBound(const char* key) const
{
    return LowerBoundIn(m_entries, key);
}

// The lower bound may be a neighbouring key, so equality is tested as well. A missing key is
// reported as Size(), not as an insertion place.
uint64_t PipelineCacheCommon::FindEntry(const EntryList& entries, const char* key)
{
    const uint64_t at = LowerBoundIn(entries, key);
    return at < entries.Size() && std::strcmp(KeyOf(entries[at]), key) == 0 ? at : entries.Size();
}

// Puts a block under its key; a block held under the same key is replaced
// and freed.  False when the list cannot grow.
bool PipelineCacheCommon::InsertEntry(uint8_t* block)
{
    // On success the list owns the block; on false the caller still owns it and has to free it.
    const uint64_t at = LowerBound(KeyOf(block));
    if (at < m_entries.Size() && std::strcmp(KeyOf(m_entries[at]), KeyOf(block)) == 0) {
        // The old length is read from the old block, so it has to leave the total before that
        // block is freed.
        m_serializedSize -= EntryLength(m_entries[at]);
        m_allocator.Free(m_entries[at]);
        m_entries[at] = block;
        m_serializedSize += EntryLength(block);
        return true;
    }
    uint8_t* const one[1] = {block};
    if (!m_entries.Insert(m_entries.Begin() + at, one, one + 1)) {
        return false;
    }
    m_serializedSize += EntryLength(block);
    return true;
}

namespace {

constexpr uint32_t NO_SLOT = UINT32_MAX;

// IsValidEntry, naming the slot of the first record that is in bounds but
// empty.
bool CheckEntry(const uint8_t* entry, uint64_t length, uint32_t& emptySlot)
{
    emptySlot = NO_SLOT;
    // The order matters: null and the minimum length are ruled out before the stored length is
    // read, and that length must match exactly. The zero last key byte is what lets the key be
    // used as a string.
    if (entry == nullptr || length < PIPELINE_CACHE_ENTRY_HEADER_SIZE || EntryLength(entry) != length ||
        entry[PIPELINE_CACHE_KEY_SIZE - 1] != 0) {
        return false;
    }
    // Each kind may occur once. A second record of a kind would overwrite the first one's slot,
    // and the record count Store compares would no longer equal the number of filled slots.
    bool seen[SHADER_KIND_COUNT] = {};
    uint64_t offset = PIPELINE_CACHE_ENTRY_HEADER_SIZE;
    while (offset < length) {
        if (length - offset < PIPELINE_CACHE_RECORD_HEADER_SIZE) {
            return false;
        }
        const uint8_t slot = entry[offset];
        const uint32_t size = ReadU32(entry + offset + 4);
        if (size == 0 && slot < SHADER_KIND_COUNT) {
            emptySlot = slot;
        }
        // The size is tested against what remains after the record header, by subtraction, so a
        // huge size cannot wrap the sum. With 20 bytes left and an 8-byte header the largest
        // accepted size is 12. The offset thus never passes the length, and the walk ends exactly
        // on it.
        if (slot >= SHADER_KIND_COUNT || seen[slot] || size == 0 ||
            size > length - offset - PIPELINE_CACHE_RECORD_HEADER_SIZE) {
            return false;
        }
        seen[slot] = true;
        offset += PIPELINE_CACHE_RECORD_HEADER_SIZE + size;
    }
    // An entry without records also passes: the loop does not run and its length is just the entry
    // header.
    return true;
}

}  // namespace

bool PipelineCacheCommon::IsValidEntry(const uint8_t* entry, uint64_t length)
{
    uint32_t emptySlot = NO_SLOT;
    return CheckEntry(entry, length, emptySlot);
}

namespace {

// The check fills the three bytes between the kind byte and the 32-bit size of a record, hence 24
// bits and the mask.
constexpr uint32_t RECORD_CHECK_OFFSET = 1;
constexpr uint32_t RECORD_CHECK_BYTES = 3;
constexpr uint32_t RECORD_CHECK_MASK = 0xFFFFFF;

// Lowest byte first, whatever the host's order: bytes 0x56, 0x34, 0x12 read as 0x123456.
// WriteCheck is the exact inverse.
uint32_t ReadCheck(const uint8_t* record)
{
    return uint32_t{record[1]} | uint32_t{record[2]} << 8 | uint32_t{record[3]} << 16;
}

void WriteCheck(uint8_t* record, uint32_t check)
{
    for (uint32_t i = 0; i < RECORD_CHECK_BYTES; ++i) {
        record[RECORD_CHECK_OFFSET + i] = static_cast<uint8_t>(check >> (8 * i));
    }
}

// Calls fn(record) for each record of a valid entry.
template <typename Byte, typename Fn>
void ForEachRecord(Byte* entry, uint64_t length, Fn fn)
{
    // There are no bounds checks here, so the entry must have passed CheckEntry or been packed by
    // this class. The step is read after fn has run, so fn may change the check bytes but not the
    // size.
    for (uint64_t offset = PIPELINE_CACHE_ENTRY_HEADER_SIZE; offset < length;) {
        Byte* record = entry + offset;
        fn(record);
        offset += PIPELINE_CACHE_RECORD_HEADER_SIZE + ReadU32(record + 4);
    }
}

}  // namespace

// Hashes the key, the kind byte, the size and the code, so a record moved under another key or
// kind no longer matches. The check bytes are left out because they hold the result, and the hit
// count is left out, so a changed count does not invalidate a record.
uint32_t PipelineCacheCommon::RecordChecksum(const uint8_t* entry, const uint8_t* record)
{
    Utils::Sha1Context ctx;
    Utils::Sha1Init(&ctx);
    Utils::Sha1ProcessData(&ctx, entry, PIPELINE_CACHE_KEY_SIZE);
    Utils::Sha1ProcessData(&ctx, record, 1);
    Utils::Sha1ProcessData(&ctx, record + 4, 4);
    Utils::Sha1ProcessData(&ctx, record + PIPELINE_CACHE_RECORD_HEADER_SIZE, ReadU32(record + 4));
    Utils::Sha1Finish(&ctx);
    // The state word is final only after Sha1Finish; its low 24 bits are what fits the record.
    return ctx.state[0] & RECORD_CHECK_MASK;
}

bool PipelineCacheCommon::ChecksumsHold(const uint8_t* entry, uint64_t length)
{
    bool hold = true;
    ForEachRecord(entry, length, [&](const uint8_t* record) {
        // After the first mismatch the remaining records are still walked but no longer hashed.
        hold = hold && ReadCheck(record) == RecordChecksum(entry, record);
    });
    return hold;
}

// Saved data that is too short or has another header is not an error: the cache starts empty and
// creation succeeds. Running out of memory or exceeding the size limit is reported.
VkResult PipelineCacheCommon::Init(const VkPipelineCacheCreateInfo& createInfo)
{
    if (createInfo.initialDataSize == 0 || createInfo.pInitialData == nullptr) {
        return VK_SUCCESS;
    }
    m_mutex.SetSyncedValue((createInfo.flags & VK_PIPELINE_CACHE_CREATE_EXTERNALLY_SYNCHRONIZED_BIT) != 0);
    // Tested before the comparison so that memcmp does not read past short data. A header with
    // nothing after it also ends here, as there is no entry to load.
    if (createInfo.initialDataSize <= PIPELINE_CACHE_HEADER_SIZE) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "InitialData is less than pipeline cache header!\n");
        return VK_SUCCESS;
    }
    if (std::memcmp(createInfo.pInitialData, &m_pipelineCacheHeader, PIPELINE_CACHE_HEADER_SIZE) != 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Pipeline cache header incompatible!\n");
        return VK_SUCCESS;
    }
    if (createInfo.initialDataSize > MAX_INITIAL_DATA_SIZE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    std::lock_guard<PipelineCacheMutex> guard(m_mutex);
    const auto* bytes = static_cast<const uint8_t*>(createInfo.pInitialData);
    return ConvertErrorCodeToVkResult(
        Deserialize(bytes + PIPELINE_CACHE_HEADER_SIZE, createInfo.initialDataSize - PIPELINE_CACHE_HEADER_SIZE));
}

// The walk keeps the first PIPELINE_CACHE_MAX_ENTRIES keys of the data
// (GetData writes the most used entries first) in a table of pointers into
// the data sorted by key, a later entry of a kept key replacing the earlier
// one, and stops at the first new key past the limit; only the kept entries
// are then copied.  Each entry costs one search of a table of at most 128
// keys, so a load takes time linear in the data however many entries it
// lists.  An entry that cannot be read (a key without its terminator,
// records that do not fit the format) is skipped and the walk goes on; a
// truncated one ends it.
ErrorCode PipelineCacheCommon::Deserialize(const uint8_t* bytes, uint64_t length)
{
    const uint8_t* kept[PIPELINE_CACHE_MAX_ENTRIES] = {};
    uint32_t count = 0;
    bool skipped = false;
    uint64_t offset = 0;
    while (offset < length) {
        const uint64_t left = length - offset;
        // The first test makes sure the length field itself is within the data before the second
        // test reads it.
        if (left < PIPELINE_CACHE_ENTRY_HEADER_SIZE || left < EntryLength(bytes + offset)) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "buffer size not enough for cache!\n");
            break;
        }
        const uint8_t* entry = bytes + offset;
        const uint64_t entryLength = EntryLength(entry);
        // The offset moves on before the entry is judged, so skipping a bad one cannot stall the
        // loop: the entry length is at least the entry header.
        offset += entryLength;
        // The records are the application's bytes: an entry whose records do
        // not fit the format would later index the slot array with them.
        if (!IsValidEntry(entry, entryLength) || !ChecksumsHold(entry, entryLength)) {
            skipped = true;
            continue;
        }
        const uint8_t* const* at = std::lower_bound(kept, kept + count, entry, [](const uint8_t* l, const uint8_t* r) {
            return std::strcmp(KeyOf(l), KeyOf(r)) < 0;
        });
        const uint32_t index = static_cast<uint32_t>(at - kept);
        if (index < count && std::strcmp(KeyOf(kept[index]), KeyOf(entry)) == 0) {
            kept[index] = entry;
            continue;
        }
        // Reached only by a new key, so with a full table a repeat of a kept key can still replace
        // its earlier entry.
        if (count == PIPELINE_CACHE_MAX_ENTRIES) {
            break;
        }
        // Opens a gap at the sorted place. The ranges overlap and move up, so the copy runs from
        // the back: with A, C kept and B arriving at index 1, C moves to index 2 and B takes index
        // 1. The limit test above guarantees the extra place.
        std::copy_backward(kept + index, kept + count, kept + count + 1);
        kept[index] = entry;
        ++count;
    }
    if (skipped) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Pipeline cache entry is corrupted, skipped.\n");
    }
    // Room for the whole table is reserved before any block is copied, so a list that cannot grow
    // fails the load before anything is added.
    if (!m_entries.Reserve(m_entries.Size() + count)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entryLength = EntryLength(kept[i]);
        auto* block = static_cast<uint8_t*>(m_allocator.Allocate(entryLength, 4));
        if (block == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        std::memcpy(block, kept[i], entryLength);
        // Use is counted afresh in each cache, so counts from the saved data do not influence
        // eviction or the next write order.
        WriteU32(block + PIPELINE_CACHE_KEY_SIZE, 0);
        // Held blocks carry zero check bytes, the same as blocks packed from slots; Serialize
        // computes the checks when writing out.
        ForEachRecord(block, entryLength, [](uint8_t* record) { WriteCheck(record, 0); });
        // Blocks inserted by earlier rounds stay in the cache when a later one fails; only the
        // block not yet owned by the list is freed.
        if (!InsertEntry(block)) {
            m_allocator.Free(block);
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return EC_SUCCESS;
}

// Follows the Vulkan two-call pattern: without a buffer it reports the size needed, with one it
// fills what fits. The cache may grow between the calls, so a buffer of the reported size can
// still end in VK_INCOMPLETE.
VkResult PipelineCacheCommon::GetData(size_t* dataSize, void* data)
{
    if (data == nullptr) {
        std::lock_guard<PipelineCacheMutex> guard(m_mutex);
        *dataSize = m_serializedSize + PIPELINE_CACHE_HEADER_SIZE;
        return VK_SUCCESS;
    }
    if (*dataSize > MAX_COPY_CAPACITY ||
        memcpy_s(data, *dataSize, &m_pipelineCacheHeader, PIPELINE_CACHE_HEADER_SIZE) != 0) {
        *dataSize = 0;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    std::lock_guard<PipelineCacheMutex> guard(m_mutex);
    uint64_t written = PIPELINE_CACHE_HEADER_SIZE;
    if (m_serializedSize != 0 && *dataSize > PIPELINE_CACHE_HEADER_SIZE) {
        written += Serialize(static_cast<uint8_t*>(data) + PIPELINE_CACHE_HEADER_SIZE,
                             *dataSize - PIPELINE_CACHE_HEADER_SIZE);
    }
    *dataSize = written;
    // Covers entries that did not fit as well as a Serialize that failed and returned 0. With
    // entries totalling 1000 bytes and 600 of them written, the result is VK_INCOMPLETE and the
    // size reported is the header plus 600.
    return written < m_serializedSize + PIPELINE_CACHE_HEADER_SIZE ? VK_INCOMPLETE : VK_SUCCESS;
}

uint64_t PipelineCacheCommon::Serialize(uint8_t* buffer, uint64_t capacity)
{
    const uint64_t count = m_entries.Size();
    if (count == 0) {
        return LogFail(0, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "no items in dictionary!\n");
    }
    // The sort works on a copy of the pointers, because the entry list itself must stay in key
    // order for the searches.
    auto* order = static_cast<uint8_t**>(m_allocator.Allocate(count * sizeof(uint8_t*), 8));
    if (order == nullptr) {
        return LogFail(0, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "alloc failed!\n");
    }
    for (uint64_t i = 0; i < count; ++i) {
        order[i] = m_entries[i];
    }
    Utils::Qsort(order, count, sizeof(uint8_t*), CompareHitCount);
    uint64_t written = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t length = EntryLength(order[i]);
        // Stops at the first entry that does not fit, even if a later one would: with 100 bytes of
        // room and lengths 60, 50, 30, only the 60 is written. The output is thus a run of the
        // most used entries, with no partial one.
        if (length > capacity - written) {
            break;
        }
        if (memcpy_s(buffer + written, capacity - written, order[i], length) != 0) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "memcpy failed!\n");
            break;
        }
        uint8_t* copy = buffer + written;
        // The checks go into the copy, not into the held block. The copy's start is captured
        // because the checksum also covers the key there.
        ForEachRecord(copy, length, [copy](uint8_t* record) { WriteCheck(record, RecordChecksum(copy, record)); });
        written += length;
    }
    m_allocator.Free(order);
    return written;
}

// Must count exactly what CopyShaderBinariesToBuffer writes, which also skips empty slots; both
// packers reject a block whose final position differs from this sum.
uint64_t PipelineCacheCommon::CalcShaderBinariesBufferSize(const ShaderSlots& slots)
{
    uint64_t size = 0;
    for (const ShaderBinary& slot : slots) {
        if (slot.size != 0) {
            size += slot.size + PIPELINE_CACHE_RECORD_HEADER_SIZE;
        }
    }
    return size;
}

// Packs the slots into one new block, which the caller then owns. The outputs are set on success
// only, and a failed copy frees the block here.
ErrorCode PipelineCacheCommon::ConvertShadersToBuffer(const HostMemAllocator& allocator,
                                                      const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                                                      const ShaderSlots& slots, uint8_t*& block, uint64_t& length,
                                                      uint32_t hitCount)
{
    const uint64_t recordsSize = CalcShaderBinariesBufferSize(slots);
    // Sizes are written as u32: a record set that cannot be described is
    // refused rather than truncated.
    if (recordsSize > UINT32_MAX - PIPELINE_CACHE_ENTRY_HEADER_SIZE) {
        return EC_FAILURE;
    }
    const uint64_t total = PIPELINE_CACHE_ENTRY_HEADER_SIZE + recordsSize;
    auto* bytes = static_cast<uint8_t*>(allocator.Allocate(total, 4));
    if (bytes == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    std::memset(bytes, 0, total);
    uint64_t at = 0;
    if (!CopyCacheHeaderToBuffer(key, bytes, total, at, static_cast<uint32_t>(recordsSize), hitCount) ||
        !CopyShaderBinariesToBuffer(slots, bytes, total, at) || at != total) {
        allocator.Free(bytes);
        return EC_FAILURE;
    }
    block = bytes;
    length = total;
    return EC_SUCCESS;
}

// Packs two slot sets into one buffer: entry header, records of the first set, then a tag and the
// records of the second. A kind may occur in both sets, and the tag separates them. The hit count
// field holds a fixed word instead of a count. The caller owns the buffer on success.
ErrorCode PipelineCacheCommon::ConvertProgramCacheToBuffer(const HostMemAllocator& allocator,
                                                           const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                                                           const ShaderSlots& first, const ShaderSlots& second,
                                                           uint8_t*& buffer, uint32_t& length)
{
    const uint64_t firstSize = CalcShaderBinariesBufferSize(first);
    uint64_t secondSize = CalcShaderBinariesBufferSize(second);
    if (secondSize != 0) {
        // The tag counts as payload, so the records length in the header covers it. An empty
        // second set gets neither tag nor records.
        secondSize += PROGRAM_RECORD_SOURCE_TAG_SIZE;
    }
    const uint64_t payload = firstSize + secondSize;
    if (payload > UINT32_MAX - PIPELINE_CACHE_ENTRY_HEADER_SIZE) {
        return EC_FAILURE;
    }
    const uint64_t total = PIPELINE_CACHE_ENTRY_HEADER_SIZE + payload;
    auto* bytes = static_cast<uint8_t*>(allocator.Allocate(total, 4));
    if (bytes == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    std::memset(bytes, 0, total);
    uint64_t at = 0;
    bool written = CopyCacheHeaderToBuffer(key, bytes, total, at, static_cast<uint32_t>(payload),
                                           PROGRAM_RECORD_HIT_WORD) &&
                   CopyShaderBinariesToBuffer(first, bytes, total, at);
    if (written && secondSize != 0) {
        written = memcpy_s(bytes + at, total - at, PROGRAM_RECORD_SOURCE_TAG, PROGRAM_RECORD_SOURCE_TAG_SIZE) == 0;
        at += PROGRAM_RECORD_SOURCE_TAG_SIZE;
        written = written && CopyShaderBinariesToBuffer(second, bytes, total, at);
    }
    if (!written || at != total) {
        allocator.Free(bytes);
        return EC_FAILURE;
    }
    buffer = bytes;
    length = static_cast<uint32_t>(total);
    return EC_SUCCESS;
}

bool PipelineCacheCommon::CopyCacheHeaderToBuffer(const char (&key)[PIPELINE_CACHE_KEY_SIZE], uint8_t* buffer,
                                                  uint64_t capacity, uint64_t& position, uint32_t recordsSize,
                                                  uint32_t hitCount)
{
    // The position is tested first because the subtraction is unsigned and would wrap if it were
    // past the capacity.
    if (position > capacity || capacity - position < PIPELINE_CACHE_ENTRY_HEADER_SIZE) {
        return false;
    }
    std::memcpy(buffer + position, key, PIPELINE_CACHE_KEY_SIZE);
    WriteU32(buffer + position + PIPELINE_CACHE_KEY_SIZE, hitCount);
    WriteU32(buffer + position + PIPELINE_CACHE_KEY_SIZE + 4, recordsSize);
    position += PIPELINE_CACHE_ENTRY_HEADER_SIZE;
    return true;
}

// Writes kinds in ascending order, the slot index serving as the kind byte. The position advances
// only after a complete record, but a failure may leave part of a record in the buffer, so callers
// discard it.
bool PipelineCacheCommon::CopyShaderBinariesToBuffer(const ShaderSlots& slots, uint8_t* buffer, uint64_t capacity,
                                                     uint64_t& position)
{
    for (uint32_t kind = 0; kind < SHADER_KIND_COUNT; ++kind) {
        const ShaderBinary& slot = slots[kind];
        if (slot.size == 0) {
            continue;
        }
        if (position > capacity || capacity - position < PIPELINE_CACHE_RECORD_HEADER_SIZE ||
            slot.size > UINT32_MAX) {
            return false;
        }
        uint8_t* record = buffer + position;
        std::memset(record, 0, PIPELINE_CACHE_RECORD_HEADER_SIZE);
        record[0] = static_cast<uint8_t>(kind);
        WriteU32(record + 4, static_cast<uint32_t>(slot.size));
        // The bound is the room left after the record header, so a binary too large for the buffer
        // makes the copy fail instead of running past its end.
        if (memcpy_s(record + PIPELINE_CACHE_RECORD_HEADER_SIZE,
                     capacity - position - PIPELINE_CACHE_RECORD_HEADER_SIZE, slot.data, slot.size) != 0) {
            return false;
        }
        position += PIPELINE_CACHE_RECORD_HEADER_SIZE + slot.size;
    }
    return true;
}

// Fills slots with pointers into the entry, not copies, so they are valid as long as the block is.
// Slots of kinds the entry lacks are left untouched; a caller that needs them empty clears them
// first, as Load does. A malformed entry changes no slot.
ErrorCode PipelineCacheCommon::ConvertBufferToShader(const uint8_t* entry, uint64_t length, ShaderSlots& slots,
                                                     uint32_t type)
{
    uint32_t emptySlot = NO_SLOT;
    if (!CheckEntry(entry, length, emptySlot)) {
        if (emptySlot != NO_SLOT) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "VULKAN: shader %d cache size is zero.\n", static_cast<int>(emptySlot));
        }
        return EC_FAILURE;
    }
    for (uint64_t offset = PIPELINE_CACHE_ENTRY_HEADER_SIZE; offset < length;) {
        const uint8_t slot = entry[offset];
        const uint32_t size = ReadU32(entry + offset + 4);
        slots[slot].size = size;
        slots[slot].data = entry + offset + PIPELINE_CACHE_RECORD_HEADER_SIZE;
        slots[slot].type = type;
        offset += PIPELINE_CACHE_RECORD_HEADER_SIZE + size;
    }
    return EC_SUCCESS;
}

ErrorCode PipelineCacheCommon::Load(const char (&key)[PIPELINE_CACHE_KEY_SIZE], ShaderSlots& slots,
                                    PipelineCacheKeyList* keyList)
{
    std::lock_guard<PipelineCacheMutex> guard(m_mutex);
    // Cleared before the lookup, so a miss also leaves the caller with empty slots.
    for (ShaderBinary& slot : slots) {
        slot = ShaderBinary{};
    }
    char name[PIPELINE_CACHE_KEY_SIZE];
    LookupName(key, name);
    const uint64_t at = LowerBound(name);
    if (at >= m_entries.Size() || std::strcmp(KeyOf(m_entries[at]), name) != 0) {
        return EC_FAILURE;
    }
    uint8_t* entry = m_entries[at];
    // The count is kept in the block itself, where eviction and the write order read it. The cache
    // lock covers this change.
    WriteU32(entry + PIPELINE_CACHE_KEY_SIZE, HitCountOf(entry) + 1);
    const ErrorCode result = ConvertBufferToShader(entry, EntryLength(entry), slots, SHADER_BINARY_COMPILED);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "VULKAN: Pipeline Cache load fail, binary is zero.\n");
    }
    // The key moves to the back of the list: it is appended before the old
    // place is erased, so that a node that cannot be had leaves it where it
    // was rather than out of the list.
    if (keyList != nullptr && keyList->PushBack(KeyString(key))) {
        // The search stops at the node just appended: it has the same text and must not be the one
        // erased.
        const auto appended = --keyList->End();
        for (auto it = keyList->Begin(); it != appended; ++it) {
            if (std::strcmp(it->text, name) == 0) {
                keyList->Erase(it);
                break;
            }
        }
    }
    return EC_SUCCESS;
}

// A key already held keeps its block, since slots from Load may point into it. The new slots are
// only compared: differing bytes give a warning and success, while a different set of kinds fails.
ErrorCode PipelineCacheCommon::Store(const char (&key)[PIPELINE_CACHE_KEY_SIZE], const ShaderSlots& slots,
                                     EvictFn evict, PipelineCacheKeyList* keyList)
{
    std::lock_guard<PipelineCacheMutex> guard(m_mutex);
    char name[PIPELINE_CACHE_KEY_SIZE];
    LookupName(key, name);
    const uint64_t at = LowerBound(name);
    if (at < m_entries.Size() && std::strcmp(KeyOf(m_entries[at]), name) == 0) {
        const uint8_t* held = m_entries[at];
        const uint64_t length = EntryLength(held);
        uint32_t records = 0;
        for (uint64_t offset = PIPELINE_CACHE_ENTRY_HEADER_SIZE; offset < length; ++records) {
            const uint8_t kind = held[offset];
            const uint32_t size = ReadU32(held + offset + 4);
            const ShaderBinary& given = slots[kind];
            if (given.size == 0) {
                return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                               "shader kind %u not exit in current compile result.\n", static_cast<unsigned>(kind));
            }
            if (given.size != size ||
                std::memcmp(given.data, held + offset + PIPELINE_CACHE_RECORD_HEADER_SIZE, size) != 0) {
                KREL_LOG_WARN(LOG_MODULE_CORE, "shader binary inconsistent, shader kind - %u.\n",
                              static_cast<unsigned>(kind));
            }
            offset += PIPELINE_CACHE_RECORD_HEADER_SIZE + size;
        }
        // The loop above finds held kinds that are missing now; this count finds added ones. With
        // kinds 0 and 4 held and 0, 1 and 4 given, every held kind matches, but 2 records against
        // 3 slots fails.
        uint32_t given = 0;
        for (const ShaderBinary& slot : slots) {
            given += slot.size != 0 ? 1 : 0;
        }
        if (records != given) {
            return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                           "shader num of cache is different, old - %u, new - %u.\n", records, given);
        }
        return EC_SUCCESS;
    }
    // Runs for a new key only, before the block is built. It may shift the list, so the position
    // found above is stale afterwards and InsertEntry searches again.
    if (evict != nullptr) {
        evict(m_entries, m_serializedSize, m_evicted, keyList);
    }
    uint8_t* block = nullptr;
    uint64_t length = 0;
    const ErrorCode result = ConvertShadersToBuffer(m_allocator, key, slots, block, length, 0);
    if (result != EC_SUCCESS) {
        return result;
    }
    // The stored key is the string up to its terminator; byte 31 is kept 0
    // so that the entry can be written out and read back.
    block[PIPELINE_CACHE_KEY_SIZE - 1] = 0;
    // An entry is stored only with its key listed, or it could never be
    // evicted.
    if (keyList != nullptr && !keyList->PushBack(KeyString(key))) {
        m_allocator.Free(block);
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!InsertEntry(block)) {
        if (keyList != nullptr) {
            // Takes back the key just appended, so that the list does not name an entry that was
            // not stored.
            keyList->Erase(--keyList->End());
        }
        m_allocator.Free(block);
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

// Unlike Store, this puts the new binaries in place of a held entry. The old block is retired
// rather than freed, because slots from Load may still point into it, and the new one starts with
// a hit count of zero.
ErrorCode PipelineCacheCommon::Replace(const char (&key)[PIPELINE_CACHE_KEY_SIZE], const ShaderSlots& slots,
                                       EvictFn evict)
{
    std::lock_guard<PipelineCacheMutex> guard(m_mutex);
    char name[PIPELINE_CACHE_KEY_SIZE];
    LookupName(key, name);
    const uint64_t at = LowerBound(name);
    const bool held = at < m_entries.Size() && std::strcmp(KeyOf(m_entries[at]), name) == 0;
    // A replacement does not add an entry, so nothing is evicted for it; this also keeps the
    // position found above valid for the swap below.
    if (!held && evict != nullptr) {
        evict(m_entries, m_serializedSize, m_evicted, nullptr);
    }
    uint8_t* block = nullptr;
    uint64_t length = 0;
    const ErrorCode result = ConvertShadersToBuffer(m_allocator, key, slots, block, length, 0);
    if (result != EC_SUCCESS) {
        return result;
    }
    block[PIPELINE_CACHE_KEY_SIZE - 1] = 0;
    if (!held) {
        if (!InsertEntry(block)) {
            m_allocator.Free(block);
            return EC_OUT_OF_HOST_MEMORY;
        }
        return EC_SUCCESS;
    }
    // The old block is retired before it is swapped out, so when the evicted list cannot grow, the
    // cache still holds the old entry unchanged.
    if (!m_evicted.PushBack(m_entries[at])) {
        m_allocator.Free(block);
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_serializedSize -= EntryLength(m_entries[at]);
    m_entries[at] = block;
    m_serializedSize += length;
    return EC_SUCCESS;
}

// Makes room for one entry by retiring the least used one once the limit is reached; below it
// nothing happens.
void PipelineCacheCommon::RemoveExtraDataInCache(EntryList& entries, uint64_t& serializedSize, EntryList& evicted,
                                                 PipelineCacheKeyList*)
{
    const uint64_t count = entries.Size();
    if (count < PIPELINE_CACHE_MAX_ENTRIES) {
        return;
    }
    uint64_t victim = 0;
    for (uint64_t i = 1; i < count; ++i) {
        // With equal counts the later index wins: counts 3, 1, 1, 2 select index 2. The list is in
        // key order, so a tie is settled by key and not by age.
        if (HitCountOf(entries[i]) <= HitCountOf(entries[victim])) {
            victim = i;
        }
    }
    // The block stays allocated: slots handed out by Load may point into it.
    if (!evicted.PushBack(entries[victim])) {
        return;
    }
    serializedSize -= EntryLength(entries[victim]);
    RemoveAt(entries, victim);
}

// Evicts by the key list instead of hit counts. Store appends keys and Load moves a used key to
// the back, so the front is the least recently used one.
void BlendShaderCache::RemoveExtraDataInBlendCache(PipelineCacheCommon::EntryList& entries, uint64_t&,
                                                   PipelineCacheCommon::EntryList& evicted,
                                                   PipelineCacheKeyList* keyList)
{
    if (entries.Size() < PIPELINE_CACHE_MAX_ENTRIES || keyList == nullptr || keyList->Empty()) {
        return;
    }
    const uint64_t at = PipelineCacheCommon::FindEntry(entries, keyList->Begin()->text);
    // The oldest key leaves the list only with its entry: when the entry
    // cannot be retired, it stays first for the next store to evict.
    if (at < entries.Size() && !evicted.PushBack(entries[at])) {
        return;
    }
    // A front key without an entry is dropped as well, or it would block the eviction of the keys
    // behind it.
    keyList->PopFront();
    if (at < entries.Size()) {
        RemoveAt(entries, at);
    }
}

// Frees the retired blocks the callback does not claim and closes the gaps in place: of A, B, C
// with only B held, B moves to index 0 and the size becomes 1. The callback runs under the cache
// lock, so it must not call back into methods that take it.
void PipelineCacheCommon::FreeEvicted(bool (*held)(const uint8_t* entry, uint64_t length, void* user), void* user)
{
    std::lock_guard<PipelineCacheMutex> guard(m_mutex);
    uint64_t kept = 0;
    for (uint64_t i = 0; i < m_evicted.Size(); ++i) {
        uint8_t* entry = m_evicted[i];
        if (held(entry, EntryLength(entry), user)) {
            m_evicted[kept++] = entry;
        } else {
            m_allocator.Free(entry);
        }
    }
    (void)m_evicted.Resize(kept);
}

ErrorCode BlendShaderCache::Load(const char (&key)[PIPELINE_CACHE_KEY_SIZE], ShaderSlots& slots,
                                 PipelineCacheKeyList* keys)
{
    // Held across both the lookup and the noting of the hold; otherwise a Store on another thread
    // could evict and free the block in between.
    std::lock_guard<std::mutex> guard(m_holdMutex);
    const ErrorCode result = m_common.Load(key, slots, keys);
    if (result != EC_SUCCESS) {
        return result;
    }
    // The first non-empty slot's data pointer identifies the hold, so Release must be given that
    // same pointer. Repeated loads of one entry yield the same pointer and share one counted
    // record.
    const void* data = nullptr;
    for (const ShaderBinary& slot : slots) {
        if (slot.size != 0) {
            data = slot.data;
            break;
        }
    }
    for (uint64_t i = 0; i < m_holds.Size(); ++i) {
        if (m_holds[i].data == data) {
            ++m_holds[i].count;
            return EC_SUCCESS;
        }
    }
    // Without room to note the hold the bytes are still handed out: the
    // entry then stays allocated until the cache is destroyed.
    if (!m_holds.PushBack(Hold{data, 1})) {
        m_unnotedHolds = true;
    }
    return EC_SUCCESS;
}

ErrorCode BlendShaderCache::Store(const char (&key)[PIPELINE_CACHE_KEY_SIZE], const ShaderSlots& slots,
                                  PipelineCacheCommon::EvictFn evict, PipelineCacheKeyList* keys)
{
    std::lock_guard<std::mutex> guard(m_holdMutex);
    const ErrorCode result = m_common.Store(key, slots, evict, keys);
    // Runs whatever the result was, since an eviction may have taken place before a later step of
    // the store failed.
    FreeUnheldEvicted();
    return result;
}

// Gives back one hold taken by Load. A pointer with no noted hold is ignored, which covers loads
// whose hold could not be recorded.
void BlendShaderCache::Release(const void* data)
{
    std::lock_guard<std::mutex> guard(m_holdMutex);
    for (uint64_t i = 0; i < m_holds.Size(); ++i) {
        if (m_holds[i].data != data) {
            continue;
        }
        if (--m_holds[i].count == 0) {
            // The order of holds has no meaning, so the last one fills the gap instead of shifting
            // the rest.
            m_holds[i] = m_holds[m_holds.Size() - 1];
            (void)m_holds.Resize(m_holds.Size() - 1);
            FreeUnheldEvicted();
        }
        return;
    }
}

// A hold keeps a block alive when its pointer lies within the block, the end excluded. Once any
// hold went unnoted, every block counts as held, because the one it belongs to is unknown. The
// hold lock must be held, as it is on the paths through FreeUnheldEvicted.
bool BlendShaderCache::IsHeld(const uint8_t* block, uint64_t length, void* self)
{
    const auto* cache = static_cast<const BlendShaderCache*>(self);
    if (cache->m_unnotedHolds) {
        return true;
    }
    for (uint64_t i = 0; i < cache->m_holds.Size(); ++i) {
        const auto* data = static_cast<const uint8_t*>(cache->m_holds[i].data);
        if (data >= block && data < block + length) {
            return true;
        }
    }
    return false;
}

void BlendShaderCache::FreeUnheldEvicted()
{
    if (m_common.GetEvictedCount() != 0) {
        m_common.FreeEvicted(IsHeld, this);
    }
}

VkResult PipelineCacheCommon::Merge(PipelineCacheCommon& source)
{
    // Merging a cache into itself would change nothing, so it ends before any work.
    if (&source == this) {
        return VK_SUCCESS;
    }
    // Only the block pointers are taken under the source's lock, which is
    // let go before the destination's is taken: two caches merged into each
    // other at once cannot wait on each other.  The source's blocks live as
    // long as the source, evicted or not.
    EntryList blocks(m_allocator);
    {
        std::lock_guard<PipelineCacheMutex> guard(source.m_mutex);
        if (!blocks.Reserve(source.m_entries.Size())) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        for (uint64_t i = 0; i < source.m_entries.Size(); ++i) {
            blocks.PushBack(source.m_entries[i]);
        }
    }
    for (uint64_t i = 0; i < blocks.Size(); ++i) {
        const uint8_t* entry = blocks[i];
        ShaderSlots slots{};
        char key[PIPELINE_CACHE_KEY_SIZE];
        std::memcpy(key, entry, PIPELINE_CACHE_KEY_SIZE);
        // The type passed is irrelevant here, as Store looks at sizes and bytes only.
        if (ConvertBufferToShader(entry, EntryLength(entry), slots, 0) != EC_SUCCESS) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        // Store packs a fresh block, so the destination shares no memory with the source and the
        // entry's hit count restarts at zero. A full destination evicts as for any store. A
        // failure ends the merge, and entries stored before it remain.
        const ErrorCode result = Store(key, slots, RemoveExtraDataInCache);
        if (result != EC_SUCCESS) {
            return ConvertErrorCodeToVkResult(result);
        }
    }
    return VK_SUCCESS;
}

}  // namespace Core
