/*
 * Packs a program's record and an optional tagged extra part into one blob, keeps it in the super
 * cache under the program key, and on the way back splits the blob and hands each part to a
 * parser. The parser table is static, so a replaced parser affects every later load. Apart from
 * that path, the singleton keeps its own copies of parts in a map by key string; loads from the
 * super cache neither read nor fill that map.
 */
#include "umd/vulkan/shader/cache/program_cache.h"

#include <cstring>

#include "umd/utils/secure/securec.h"
#include "umd/vulkan/shader/cache/super_cache.h"

namespace Core {
namespace {

constexpr uint32_t PART_TAG_SIZE = 4;

// Copies through memcpy because record sizes are arbitrary, so a field can lie at an address that
// is not a multiple of its size.
uint32_t ReadU32(const uint8_t* p)
{
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

uint64_t ReadU64(const uint8_t* p)
{
    uint64_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The length is bounded, so a key that fills all 32 bytes without a NUL is still read within its
// array. Bytes after a NUL do not count: two keys that differ only there share one map row.
std::string KeyString(const char (&key)[PIPELINE_CACHE_KEY_SIZE])
{
    return std::string(key, strnlen(key, PIPELINE_CACHE_KEY_SIZE));
}

// Where the parts of a blob lie; false when the blob does not hold them.
struct BlobLayout {
    uint64_t recordLength = 0;
    bool hasPart1 = false;
    uint64_t part1Offset = 0;
    uint64_t part1Length = 0;
};

// A tagged part nobody parses is absent: it is neither looked at nor
// checked.
bool SplitBlob(const uint8_t* blob, uint64_t size, const char* tag, bool parsed, BlobLayout& layout)
{
    if (size < PIPELINE_CACHE_ENTRY_HEADER_SIZE) {
        return false;
    }
    // recordsSize sits at offset 36, after the key and hitCount. A value of 80 gives a record of
    // 40 + 80 = 120 bytes, and the extra part would start at offset 120. The sum is 64-bit, so a
    // huge recordsSize cannot wrap and pass the check below.
    layout.recordLength = PIPELINE_CACHE_ENTRY_HEADER_SIZE + uint64_t{ReadU32(blob + PIPELINE_CACHE_KEY_SIZE + 4)};
    if (layout.recordLength > size) {
        return false;
    }
    const uint64_t at = layout.recordLength;
    if (!parsed || size - at < PART_TAG_SIZE || std::memcmp(blob + at, tag, PART_TAG_SIZE) != 0) {
        return true;  // bytes after part 0 that are not a part are ignored
    }
    if (size - at < PROGRAM_CACHE_PART_HEADER_SIZE) {
        return false;
    }
    layout.part1Length = ReadU64(blob + at + PART_TAG_SIZE);
    layout.part1Offset = at + PROGRAM_CACHE_PART_HEADER_SIZE;
    layout.hasPart1 = true;
    // Compares with the bytes left instead of adding offset and length, since a damaged 64-bit
    // length could wrap the sum. The subtraction cannot go below zero after the header check
    // above.
    return layout.part1Length != 0 && layout.part1Length <= size - layout.part1Offset;
}

}  // namespace

// With no second parser by default, an extra part in a blob is skipped until one is installed.
std::array<ProgramCacheParser, PROGRAM_CACHE_PART_COUNT> ProgramCacheInternal::m_programCacheParseFuncPtrs = {
    ParseProgramStageKeys, nullptr};
const HostMemAllocator ProgramCacheInternal::m_hostMemAllocator;
// The record has no tag because it is found by its place at the start of the blob.
const std::array<const char*, PROGRAM_CACHE_PART_COUNT> ProgramCacheInternal::m_programCahceHeaders = {nullptr,
                                                                                                        "BOST"};

// Walks the records and copies the first 32 bytes of each into a table indexed by slot; keys after
// the tag go PROGRAM_STAGE_KEYS_SIZE bytes further on. A null output only checks the format. Slots
// without a record keep what the output held, so the caller should clear it first, and a failure
// may leave earlier keys already written.
ErrorCode ParseProgramStageKeys(ProgramCachePartBytes part, void* output)
{
    const uint8_t* bytes = part.first;
    const uint64_t end = part.second;
    if (bytes == nullptr || end < PIPELINE_CACHE_ENTRY_HEADER_SIZE) {
        return EC_FAILURE;
    }
    auto* keys = static_cast<uint8_t*>(output);
    uint64_t section = 0;  // 0 stage keys, then module source keys after the tag
    for (uint64_t at = PIPELINE_CACHE_ENTRY_HEADER_SIZE; at < end;) {
        // The tag cannot be mistaken for a record: its first byte 'M' is 77, far above the highest
        // slot. It is accepted once; a second one is read as a record and refused for its slot.
        if (section == 0 && end - at >= PROGRAM_RECORD_SOURCE_TAG_SIZE &&
            std::memcmp(bytes + at, PROGRAM_RECORD_SOURCE_TAG, PROGRAM_RECORD_SOURCE_TAG_SIZE) == 0) {
            section = PROGRAM_STAGE_KEYS_SIZE;
            at += PROGRAM_RECORD_SOURCE_TAG_SIZE;
            continue;
        }
        if (end - at < PIPELINE_CACHE_RECORD_HEADER_SIZE) {
            return EC_FAILURE;
        }
        const uint8_t slot = bytes[at];
        const uint64_t size = ReadU32(bytes + at + 4);
        if (slot >= SHADER_KIND_COUNT || size < PIPELINE_CACHE_KEY_SIZE ||
            size > end - at - PIPELINE_CACHE_RECORD_HEADER_SIZE) {
            return EC_FAILURE;
        }
        if (keys != nullptr) {
            // Slot 2 lands at byte 64 of its section. The key is copied as raw bytes, with no
            // terminator added.
            std::memcpy(keys + section + uint64_t{slot} * PIPELINE_CACHE_KEY_SIZE,
                        bytes + at + PIPELINE_CACHE_RECORD_HEADER_SIZE, PIPELINE_CACHE_KEY_SIZE);
        }
        at += PIPELINE_CACHE_RECORD_HEADER_SIZE + size;
    }
    return EC_SUCCESS;
}

ProgramCacheInternal& ProgramCacheInternal::GetInstance()
{
    static ProgramCacheInternal programCacheInternalInstance;
    return programCacheInternalInstance;
}

ProgramCacheInternal::~ProgramCacheInternal()
{
    for (auto& entry : m_parts) {
        for (ProgramCachePartBytes& part : entry.second) {
            if (part.first != nullptr) {
                m_hostMemAllocator.Free(part.first);
            }
        }
    }
}

// An empty entry leaves the current parser in place, so this call cannot remove one;
// RestoreParseProgramCacheFuncs does that for the second part.
void ProgramCacheInternal::SetParseProgramCacheFuncs(
    const std::array<ProgramCacheParser, PROGRAM_CACHE_PART_COUNT>& parsers)
{
    for (uint32_t i = 0; i < PROGRAM_CACHE_PART_COUNT; ++i) {
        if (parsers[i]) {
            m_programCacheParseFuncPtrs[i] = parsers[i];
        }
    }
}

void ProgramCacheInternal::RestoreParseProgramCacheFuncs()
{
    m_programCacheParseFuncPtrs = {ParseProgramStageKeys, nullptr};
}

// Either part may be left out by a zero length, but a length without a pointer drops the whole
// store. Nothing is reported to the caller, who keeps ownership of both parts.
void ProgramCacheInternal::SetProgramCaches(const HostMemAllocator& allocator,
                                            const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                                            const std::array<ProgramCachePartBytes, PROGRAM_CACHE_PART_COUNT>& parts)
{
    const ProgramCachePartBytes& record = parts[PROGRAM_CACHE_PART_RECORD];
    const ProgramCachePartBytes& extra = parts[PROGRAM_CACHE_PART_BOST];
    const uint64_t extraLength = extra.second != 0 ? extra.second + PROGRAM_CACHE_PART_HEADER_SIZE : 0;
    const uint64_t length = record.second + extraLength;
    if (length == 0 || (record.second != 0 && record.first == nullptr) || (extra.second != 0 && extra.first == nullptr)) {
        return;
    }
    auto* blob = static_cast<uint8_t*>(allocator.Allocate(length, 4));
    if (blob == nullptr) {
        return;
    }
    uint64_t at = 0;
    if (record.second != 0) {
        std::memcpy(blob, record.first, record.second);
        at = record.second;
    }
    if (extra.second != 0) {
        const uint64_t partLength = extra.second;
        std::memcpy(blob + at, m_programCahceHeaders[PROGRAM_CACHE_PART_BOST], PART_TAG_SIZE);
        std::memcpy(blob + at + PART_TAG_SIZE, &partLength, sizeof(partLength));
        std::memcpy(blob + at + PROGRAM_CACHE_PART_HEADER_SIZE, extra.first, extra.second);
    }
    SetCompressedSuperCache(allocator, key, blob, length);
    allocator.Free(blob);
}

ErrorCode ProgramCacheInternal::GetProgramCaches(const HostMemAllocator& allocator,
                                                 const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                                                 std::array<void*, PROGRAM_CACHE_PART_COUNT>& outputs)
{
    void* value = nullptr;
    uint64_t size = 0;
    const ErrorCode got = GetResultFromSuperCache(allocator, key, value, size);
    if (got != EC_SUCCESS) {
        return got;
    }
    // Success without a value leaves the outputs untouched, so the return code alone does not show
    // that they were filled.
    if (value == nullptr) {
        return EC_SUCCESS;
    }
    auto* blob = static_cast<uint8_t*>(value);
    BlobLayout layout;
    // Passing this to SplitBlob ensures that hasPart1 is set only when there is a parser to call.
    const bool parsePart1 = static_cast<bool>(m_programCacheParseFuncPtrs[PROGRAM_CACHE_PART_BOST]);
    if (!SplitBlob(blob, size, m_programCahceHeaders[PROGRAM_CACHE_PART_BOST], parsePart1, layout)) {
        allocator.Free(value);
        return EC_FAILURE;
    }
    ErrorCode result = EC_SUCCESS;
    if (m_programCacheParseFuncPtrs[PROGRAM_CACHE_PART_RECORD]) {
        result = m_programCacheParseFuncPtrs[PROGRAM_CACHE_PART_RECORD]({blob, layout.recordLength},
                                                                        outputs[PROGRAM_CACHE_PART_RECORD]);
    }
    // The extra part is parsed only after the record succeeded, and its result is dropped, so a
    // bad extra part does not fail the load.
    if (result == EC_SUCCESS && layout.hasPart1) {
        (void)m_programCacheParseFuncPtrs[PROGRAM_CACHE_PART_BOST]({blob + layout.part1Offset, layout.part1Length},
                                                                   outputs[PROGRAM_CACHE_PART_BOST]);
    }
    // The parsers were given pointers into this value, so they must copy whatever they want to
    // keep.
    allocator.Free(value);
    return result;
}

void ProgramCacheInternal::SetProgramCachePartInfo(const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                                                   const ProgramCachePartBytes& part, const ProgramCachePart& index)
{
    if (index >= PROGRAM_CACHE_PART_COUNT) {
        return;
    }
    // The copy is made before the held block is freed, so a caller may pass in bytes it got from
    // GetProgramCachePartInfo. An empty part clears the held one.
    unsigned char* copy = nullptr;
    if (part.first != nullptr && part.second != 0) {
        copy = static_cast<unsigned char*>(m_hostMemAllocator.Allocate(part.second, 4));
        if (copy != nullptr) {
            std::memcpy(copy, part.first, part.second);
        }
    }
    ProgramCachePartBytes& held = m_parts[KeyString(key)][index];
    if (held.first != nullptr) {
        m_hostMemAllocator.Free(held.first);
    }
    held = {copy, part.second};
}

// The returned pointer is still owned by the map: the caller must not free it, and it is valid
// until the same key and index are set again. An unknown key gives null and 0 without adding a
// row.
ProgramCachePartBytes ProgramCacheInternal::GetProgramCachePartInfo(const char (&key)[PIPELINE_CACHE_KEY_SIZE],
                                                                    ProgramCachePart index) const
{
    const auto found = m_parts.find(KeyString(key));
    if (found == m_parts.end() || index >= PROGRAM_CACHE_PART_COUNT) {
        return {nullptr, 0};
    }
    return found->second[index];
}

}  // namespace Core
