// What every stage class derives the same way from an executable when it
// builds its descriptors: register units, instruction blocks, warp limits,
// the program-wide masks an executable raises, the registration of a
// stage's alternative builds under a variant feature, and the thread
// storage template of compute-like stages.
#ifndef UMD_VULKAN_SHADER_STAGE_BUILD_RECORDS_H
#define UMD_VULKAN_SHADER_STAGE_BUILD_RECORDS_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage/program_variants.h"
#include "umd/vulkan/shader/stage/shader_kind.h"
#include "umd/vulkan/shader/stage/stage_records.h"
#include "umd/vulkan/shader/stage/stage_variables.h"

namespace Core {

// Hardware stage numbers the instruction-block limit is kept per (the
// binning pass's is SHADER_STAGE_BINNING_VERTEX).
constexpr ShaderStage SHADER_STAGE_RENDERING_VERTEX = 0;
constexpr ShaderStage SHADER_STAGE_TESS_EVALUATION = 2;
constexpr ShaderStage SHADER_STAGE_COMPUTE = 5;

// EBIN flag bits the stages read.
constexpr uint32_t EBIN_FLAG_LDUBO = 0x40;
constexpr uint32_t EBIN_FLAG_WIDE_WARPS = 0x200;
constexpr uint32_t EBIN_FLAG_CACHE_FLUSH = 0x4000;
// An executable asking for single-instruction warps.
constexpr uint32_t EBIN_FLAG_SINGLE_INST_WARP = 0x10000000;
// The variant tag of an advanced-texture-filter executable.
constexpr uint32_t EBIN_VARIANT_ADVANCED_FILTER = 0x2000000;
// The CATF reuse mode the advanced-filter variants are built for.
constexpr uint32_t CATF_REUSE_MODE_SUPPORTED = 3;
// The advanced-texture-filter feature and its two values.
constexpr uint32_t VARIANT_FEATURE_ADVANCED_FILTER = 0;
enum VariantFeatureAfStatus : uint32_t { AF_STATUS_FILTERED = 0, AF_STATUS_PLAIN = 1 };

// A stage's TLS-usage bit of the compute stage.
constexpr uint32_t TLS_USAGE_COMPUTE = 4;
// Bytes of one register unit's share of the register budget.
constexpr uint32_t REGISTER_UNIT_BYTES = 512;

// Register units per thread: 2 registers a unit in 64-thread warps, 4 in
// 32-thread warps; never less than one.
uint32_t GetTotalSize(uint32_t registers, bool wideWarps);
// 32-byte instruction blocks of the code; 0 when the count reaches the
// stage's limit (so that the hardware prefetches nothing) or the stage has
// no instruction buffer.
uint32_t GetIbCount(uint32_t codeBytes, ShaderStage stage);
// Compute and frame-compute stages prefetch only when they use
// work-group-local storage.
uint32_t GetCsAndFcsIbCount(uint32_t codeBytes, uint32_t localStorageBytes);
// Warps that may be active at a dynamic program control level.
uint32_t GetDpcMaxActiveWarps(uint32_t level, uint32_t euCount);
// Warps of one work group of `local` invocations.
uint32_t GetWarpCount(const uint32_t (&local)[3], bool wide);

void UpdateTlsUsage(const cmpbe_chunk_EBIN& executable, uint32_t& mask, uint32_t bit);
void UpdateLduboMask(const cmpbe_chunk_EBIN& executable, uint32_t& mask, ShaderKind kind);

bool IsSupportedReuseMode(uint32_t reuseMode);
// Whether a stage builds an advanced-filter variant for this filter.
bool HasAfVariant(const AdvancedTextureFilterInfo* info);

// The alternatives one stage built for one feature, before they are
// handed to the program.  Owns what it holds: whatever is not handed over
// is deleted with the list.
class VariantBuildList {
public:
    static constexpr uint32_t CAPACITY = VARIANT_FEATURE_STATUSES;
    explicit VariantBuildList(const HostMemAllocator& allocator) : m_allocator(allocator) {}
    ~VariantBuildList() { Clear(); }
    VariantBuildList(const VariantBuildList&) = delete;
    VariantBuildList& operator=(const VariantBuildList&) = delete;

    // A new record, or null when host memory runs out or the list is full.
    ProgramVariantBuildInfo* Add(uint32_t featureValue, ApiMode mode);
    // Deletes the record added last (a build that failed after its Add).
    void DropLast();
    // Gives up record i without deleting it.
    ProgramVariantBuildInfo* Release(uint32_t i);
    uint32_t Count() const { return m_count; }
    const ProgramVariantBuildInfo& operator[](uint32_t i) const { return *m_items[i]; }
    void Clear();

private:
    HostMemAllocator m_allocator;
    ProgramVariantBuildInfo* m_items[CAPACITY] = {};
    uint32_t m_count = 0;
};

// Hands the list to the program's feature map under `feature` and sets the
// feature's bit (modulo 32) in the mask.  A feature registered before keeps
// its records and the mask is unchanged; the list is consumed either way
// and the result is false, as it is for a feature the map cannot hold.
bool AddFeature(VariantBuildInfoMap& map, uint32_t feature, VariantBuildList& list, uint32_t* featureMask);

// Copies one alternative into another list's record: both word vectors
// element by element (dst keeps its allocator) and every scalar.  False,
// with dst's vectors partly copied, when a vector cannot grow.
bool CopyVariantBuildInfo(ProgramVariantBuildInfo& dst, const ProgramVariantBuildInfo& src);

// The executables of a compute-like chunk: the last advanced-filter one
// and the first other one (each null when absent).
void PickComputeExecutables(const cmpbe_chunk_CMMN& common, const cmpbe_chunk_EBIN*& filtered,
                            const cmpbe_chunk_EBIN*& plain);
// A compute-like chunk a stage can build: one with executables and a whole
// declared work group; 3, logged, otherwise (nothing is read through it).
ErrorCode CheckComputeChunk(const cmpbe_chunk_CCOM* ccom, bool needsLocalSize, const char* stage);
// The active-warp limit of a program of `units` register units at a
// control level: what the registers allow on every execution unit, capped
// by twice the level's limit.
uint32_t GetActiveWarpLimit(uint32_t units, uint32_t level, uint32_t maxRegisters, uint32_t euCount);

// The thread storage facts of a program: the TLS and WLS size codes and the
// packed first word of its thread storage descriptor.
struct TsdInfo {
    uint32_t tlsSizeLog2 = 0;
    uint32_t wlsSizeLog2 = 0;
    uint64_t tsd = 0;
};

// Largest work-group-local storage code (32,768 bytes).
constexpr uint32_t MAX_WLS_SIZE_LOG2 = 15;
constexpr uint32_t WLS_SLOTS_MAX = 32;

uint32_t GetWlsSlots(uint32_t wlsSize);
uint32_t GetMaxSminLsc(uint32_t wlsSize);
// The thread storage template of a compute or subpass-shading stage with
// `wlsSize` bytes of work-group-local storage; 1 (info unchanged) beyond
// 32,768 bytes.
ErrorCode InitCsTsd(TsdInfo& info, uint32_t wlsSize);

}  // namespace Core

#endif
