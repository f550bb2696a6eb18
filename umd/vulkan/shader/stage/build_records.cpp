/*
 * Computes the sizing figures that shader stages need, such as register units, warp limits and the
 * first TSD word, and manages the records from which program variants are built. A build list
 * allocates its records and owns them until AddFeature moves them into the feature map, which then
 * closes the feature. The list ends up empty whether or not the map takes the feature. The compute
 * helpers check a chunk and choose its executables without copying them.
 */
#include "umd/vulkan/shader/stage/build_records.h"

#include "umd/desc/tsd.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/shader/stage/stage_uniforms.h"

namespace Core {

namespace {

constexpr uint32_t REGISTERS_PER_UNIT_WIDE = 2;
constexpr uint32_t REGISTERS_PER_UNIT_NARROW = 4;
constexpr uint32_t IB_BYTES = 32;
constexpr uint32_t WARP_WIDE = 64;
constexpr uint32_t WARP_NARROW = 32;
// A WLS allocation smaller than this is rounded up to it.
constexpr uint32_t MIN_WLS_BYTES = 16;
constexpr uint32_t MAX_WLS_BYTES = 32768;
constexpr uint32_t TEMPLATE_LINE_USAGE = 1;

}  // namespace

// Rounds up to whole units: 5 registers take 3 units with wide warps and 2 with narrow ones. Zero
// registers still take one unit.
uint32_t GetTotalSize(uint32_t registers, bool wideWarps)
{
    const uint32_t units = Utils::DivCeil(registers, wideWarps ? REGISTERS_PER_UNIT_WIDE : REGISTERS_PER_UNIT_NARROW);
    return units == 0 ? 1 : units;
}

// Code of 33 bytes needs 2 blocks. The sum is done in 64 bits so that a size near the 32-bit limit
// cannot wrap. A count that reaches the stage's maximum gives 0, not the maximum, so 0 stands for
// both empty code and code that is too long.
uint32_t GetIbCount(uint32_t codeBytes, ShaderStage stage)
{
    const uint64_t blocks = (static_cast<uint64_t>(codeBytes) + IB_BYTES - 1) / IB_BYTES;
    return blocks < GetMaxIbCount(stage) ? static_cast<uint32_t>(blocks) : 0;
}

uint32_t GetCsAndFcsIbCount(uint32_t codeBytes, uint32_t localStorageBytes)
{
    return localStorageBytes != 0 ? GetIbCount(codeBytes, SHADER_STAGE_COMPUTE) : 0;
}

// Levels past the end of the table fall back to the entry for level 0. The second argument has no
// effect on the result.
uint32_t GetDpcMaxActiveWarps(uint32_t level, uint32_t)
{
    static constexpr uint32_t WARPS[] = {32, 32, 16, 10, 8, 6, 5, 4, 3, 2};
    return level < sizeof(WARPS) / sizeof(WARPS[0]) ? WARPS[level] : WARPS[0];
}

// Widening the first factor makes the whole product 64-bit. A 10 x 10 x 1 group has 100
// invocations, which is 2 wide warps or 4 narrow ones.
uint32_t GetWarpCount(const uint32_t (&local)[3], bool wide)
{
    const uint64_t invocations = static_cast<uint64_t>(local[0]) * local[1] * local[2];
    return static_cast<uint32_t>(Utils::DivCeil(invocations, uint64_t{wide ? WARP_WIDE : WARP_NARROW}));
}

// Bits are only ever set here, so one mask can gather the usage of several executables; the caller
// clears it beforehand.
void UpdateTlsUsage(const cmpbe_chunk_EBIN& executable, uint32_t& mask, uint32_t bit)
{
    if (executable.tls_size != 0) {
        mask |= bit;
    }
}

void UpdateLduboMask(const cmpbe_chunk_EBIN& executable, uint32_t& mask, ShaderKind kind)
{
    if ((executable.flags & EBIN_FLAG_LDUBO) != 0) {
        mask |= 1U << kind;
    }
}

bool IsSupportedReuseMode(uint32_t reuseMode)
{
    return reuseMode == CATF_REUSE_MODE_SUPPORTED;
}

bool HasAfVariant(const AdvancedTextureFilterInfo* info)
{
    return info != nullptr && IsSupportedReuseMode(info->reuseMode);
}

// Null means either a full list or a failed allocation, and the count moves only on success. The
// list still owns the record it returns.
ProgramVariantBuildInfo* VariantBuildList::Add(uint32_t featureValue, ApiMode mode)
{
    if (m_count == CAPACITY) {
        return nullptr;
    }
    auto* info = m_allocator.NewObject<ProgramVariantBuildInfo>(m_allocator, featureValue, mode);
    if (info != nullptr) {
        m_items[m_count++] = info;
    }
    return info;
}

void VariantBuildList::DropLast()
{
    if (m_count != 0) {
        --m_count;
        m_allocator.DeleteObject(m_items[m_count]);
        m_items[m_count] = nullptr;
    }
}

// Ownership passes to the caller. The slot becomes null but the count stays, so the other indices
// remain valid while AddFeature walks the list. A second release of the same index gives null.
ProgramVariantBuildInfo* VariantBuildList::Release(uint32_t i)
{
    ProgramVariantBuildInfo* info = i < m_count ? m_items[i] : nullptr;
    if (info != nullptr) {
        m_items[i] = nullptr;
    }
    return info;
}

void VariantBuildList::Clear()
{
    // Released slots reach DeleteObject as null, so it has to accept that.
    for (uint32_t i = 0; i < m_count; ++i) {
        m_allocator.DeleteObject(m_items[i]);
        m_items[i] = nullptr;
    }
    m_count = 0;
}

// A feature can be registered once. For a repeated one the list's records are destroyed, the map
// and the mask stay as they were, and the result is false.
bool AddFeature(VariantBuildInfoMap& map, uint32_t feature, VariantBuildList& list, uint32_t* featureMask)
{
    if (map.IsRegistered(feature)) {
        list.Clear();
        return false;
    }
    for (uint32_t i = 0; i < list.Count(); ++i) {
        ProgramVariantBuildInfo* info = list.Release(i);
        if (!map.Adopt(feature, info)) {
            // Cannot happen for a fresh feature of at most CAPACITY records;
            // the record must not leak all the same.
            HostMemAllocator().DeleteObject(info);
        }
    }
    list.Clear();
    (void)map.Close(feature);
    // The bit index wraps at 32, so feature 35 sets bit 3.
    if (featureMask != nullptr) {
        *featureMask |= 1U << (feature % 32);
    }
    return true;
}

namespace {

// The target is emptied first, so it must not be the source itself. A failed append leaves it with
// only the leading words.
bool CopyWords(VariantWords& dst, const VariantWords& src)
{
    dst.Clear();
    for (uint64_t i = 0; i < src.Size(); ++i) {
        if (!dst.PushBack(src[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// On false the plain fields are already overwritten and the word lists may be incomplete, so the
// target must not be used as a copy.
bool CopyVariantBuildInfo(ProgramVariantBuildInfo& dst, const ProgramVariantBuildInfo& src)
{
    dst.mergeFlags = src.mergeFlags;
    dst.mergeCountCap = src.mergeCountCap;
    dst.mergeStageMask = src.mergeStageMask;
    dst.mergeTlsSizeLog2 = src.mergeTlsSizeLog2;
    dst.mergeAuxFlags = src.mergeAuxFlags;
    dst.tsdFlags = src.tsdFlags;
    dst.tlsUsage = src.tlsUsage;
    dst.status = src.status;
    dst.apiMode = src.apiMode;
    return CopyWords(dst.payloads, src.payloads) && CopyWords(dst.psoPayloads, src.psoPayloads);
}

// The last filtered executable wins, but the first of the others does: for plain, filtered, plain
// the picks are entries 1 and 0. Both results point into the chunk's array and are valid only as
// long as it is. Either stays null if nothing matches.
void PickComputeExecutables(const cmpbe_chunk_CMMN& common, const cmpbe_chunk_EBIN*& filtered,
                            const cmpbe_chunk_EBIN*& plain)
{
    filtered = nullptr;
    plain = nullptr;
    for (uint32_t i = 0; i < common.ebin_count && common.ebins != nullptr; ++i) {
        const cmpbe_chunk_EBIN& executable = common.ebins[i];
        if (executable.variant == EBIN_VARIANT_ADVANCED_FILTER) {
            filtered = &executable;
        } else if (plain == nullptr) {
            plain = &executable;
        }
    }
}

// A missing local size is an error only if the caller needs one, but a declared size with a zero
// dimension is always refused.
ErrorCode CheckComputeChunk(const cmpbe_chunk_CCOM* ccom, bool needsLocalSize, const char* stage)
{
    if (ccom == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "The %s chunk is missing.", stage);
    }
    if (ccom->workgroup_size == nullptr) {
        if (needsLocalSize) {
            return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "The %s chunk declares no local size.",
                           stage);
        }
    } else if (ccom->workgroup_size[0] == 0 || ccom->workgroup_size[1] == 0 || ccom->workgroup_size[2] == 0) {
        // The warp division needs a whole work group.
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "The %s local size %u x %u x %u is empty.", stage,
                       ccom->workgroup_size[0], ccom->workgroup_size[1], ccom->workgroup_size[2]);
    }
    if (ccom->common.ebin_count == 0 || ccom->common.ebins == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "The %s chunk has no executable.", stage);
    }
    return EC_SUCCESS;
}

// Takes the smaller of a register limit and a level limit; level 3 allows 2 * 10 = 20. The
// division rounds down before the multiplication, so registers left over in one unit are not
// pooled with another's: room for 3.5 warps on each of 2 units counts as 6, not 7. Zero units give
// 0.
uint32_t GetActiveWarpLimit(uint32_t units, uint32_t level, uint32_t maxRegisters, uint32_t euCount)
{
    const uint32_t perUnit = units * REGISTER_UNIT_BYTES;
    const uint32_t byRegisters = perUnit == 0 ? 0 : (maxRegisters / perUnit) * euCount;
    const uint32_t byLevel = 2 * GetDpcMaxActiveWarps(level, euCount);
    return byRegisters < byLevel ? byRegisters : byLevel;
}

// Size 8192 gives 4 slots before the upper cap. A size above 32768 divides to 0 and is raised to
// 1, and zero returns early to avoid the division.
uint32_t GetWlsSlots(uint32_t wlsSize)
{
    if (wlsSize == 0) {
        return 1;
    }
    const uint32_t slots = MAX_WLS_BYTES / wlsSize;
    return slots < 1 ? 1 : (slots > WLS_SLOTS_MAX ? WLS_SLOTS_MAX : slots);
}

uint32_t GetMaxSminLsc(uint32_t wlsSize)
{
    return wlsSize != 0 ? 1 : 0;
}

// Sizes from 1 to 15 count as 16, so 5 gives code 4, while 100 rounds up to code 7. The limit is
// checked before anything is stored, so a failure leaves the info unchanged.
ErrorCode InitCsTsd(TsdInfo& info, uint32_t wlsSize)
{
    const uint32_t size = wlsSize != 0 && wlsSize < MIN_WLS_BYTES ? MIN_WLS_BYTES : wlsSize;
    const uint32_t code = Utils::Pow2U32CeilLog2(size);
    if (code > MAX_WLS_SIZE_LOG2) {
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "The value of wlsSize exceeds the maximum value: %u.", size);
    }
    info.wlsSizeLog2 = code;
    info.tsd = DescLayout::Tsd::FirstWordFields::Pack(0, 0, 0, TEMPLATE_LINE_USAGE, 0, 0, 0, 0, GetWlsSlots(size),
                                                      GetMaxSminLsc(size));
    return EC_SUCCESS;
}

}  // namespace Core
