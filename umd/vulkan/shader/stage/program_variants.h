// Program variants: alternative executables or descriptor words of some
// stages that a draw picks from the bound state without recompiling.  The
// stages register each feature they support as one build info per status;
// the program then expands the features into one variant per combination
// of statuses, each with its own state image and bind-time words, named by
// a 32-bit key of 2-bit status fields.
#ifndef UMD_VULKAN_SHADER_STAGE_PROGRAM_VARIANTS_H
#define UMD_VULKAN_SHADER_STAGE_PROGRAM_VARIANTS_H

#include <cstdint>
#include <utility>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/dcd.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pso.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/tsd.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/utils/containers/vector.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

// Features 0 (fragment, compute and subpass shading: filtered executable
// and blend shader), 1 (vertex) and 2 (tessellation evaluation: transform
// feedback); no other feature exists.
constexpr uint32_t VARIANT_FEATURE_COUNT = 3;
// Statuses a feature's 2-bit field can hold.
constexpr uint32_t VARIANT_FEATURE_STATUSES = 4;
// A draw's selection flag: transform feedback is active (the vertex and
// tessellation-evaluation stages choose their variant by it).
constexpr uint8_t VARIANT_SELECT_XFB = 0x2;

struct VariantFeatureCfg {
    uint32_t shift;
    uint32_t mask;
};

constexpr VariantFeatureCfg GetVariantFeatureCfg(uint32_t feature)
{
    return {feature * 2, 3};
}

constexpr uint32_t GetFeatureKey(uint32_t feature, uint32_t status)
{
    const VariantFeatureCfg cfg = GetVariantFeatureCfg(feature);
    return (status & cfg.mask) << cfg.shift;
}

constexpr uint32_t GetFeatureStatus(uint32_t key, uint32_t feature)
{
    const VariantFeatureCfg cfg = GetVariantFeatureCfg(feature);
    return (key >> cfg.shift) & cfg.mask;
}

// Whether the feature's status in `key` has every bit of `status`.
constexpr bool HasFeatureStatus(uint32_t key, uint32_t feature, uint32_t status)
{
    return (GetFeatureStatus(key, feature) & status) == status;
}

// Bytes of one variant's pipeline-state image, and where its words lie in
// the descriptor state.
constexpr uint32_t VARIANT_PSO_BYTES = 660;
constexpr uint32_t VARIANT_PSO_ALIGNMENT = 64;
// The bits of a variant's tsd word its build infos can set.
constexpr uint64_t TSD_BINNING_SINGLE_INST_WARP = 1ULL << 5;
constexpr uint64_t TSD_RENDERING_SINGLE_INST_WARP = 1ULL << 9;

// The first thread-storage word a program starts from: one VTCGTC line and
// one local-storage slot, everything else 0.  Draws and dispatches fill in
// their buffers' sizes over it.
inline void BuildDefaultTsd(uint64_t& word)
{
    PayloadEncoder<2, void> encoder(nullptr, &word, sizeof(word), 0);
    EncUtil::SetDesc<DescLayout::Tsd::FirstWord>(
        encoder, DescLayout::Tsd::FirstWordFields::Pack(0, 0, 0, 1, 0, 0, 0, 0, 1, 0), 0);
}

// What a variant changes of the program's own record: the leading part of
// the program info.  `psoImage` is the CPU view of the image whose GPU
// address is `pso`.
struct ProgramVariantInfo {
    uint32_t flags = 0;
    uint32_t maxDrawMergeCount = 0;
    uint32_t uniformStageMask = 0;
    uint32_t tlsSizeLog2 = 0;
    uint64_t tsd = 0;
    uint32_t auxFlags = 0;
    uint64_t pso = 0;
    uint8_t* psoImage = nullptr;
};

using VariantWords = Utils::Vector<unsigned int>;

// One status of one feature, as a stage loader registers it.
struct ProgramVariantBuildInfo {
    ProgramVariantBuildInfo(const HostMemAllocator& allocator, uint32_t featureStatus, ApiMode mode)
        : payloads(allocator), psoPayloads(allocator), status(featureStatus), apiMode(mode)
    {
    }
    VariantWords payloads;
    VariantWords psoPayloads;
    uint32_t mergeFlags = 0;
    uint32_t mergeCountCap = UINT32_MAX;
    uint32_t mergeStageMask = 0;
    uint32_t mergeTlsSizeLog2 = 0;
    uint32_t mergeAuxFlags = 0;
    uint8_t tsdFlags = 0;
    // Stages of this alternative that use thread-local storage.
    uint32_t tlsUsage = 0;
    uint32_t status;
    ApiMode apiMode;
};

// The registered features in ascending feature order, each with its build
// infos in registration order.  Owns the build infos.
class VariantBuildInfoMap {
public:
    explicit VariantBuildInfoMap(const HostMemAllocator& allocator) : m_allocator(allocator) {}
    ~VariantBuildInfoMap() { Clear(); }
    VariantBuildInfoMap(const VariantBuildInfoMap&) = delete;
    VariantBuildInfoMap& operator=(const VariantBuildInfoMap&) = delete;

    // A new build info of `feature`, or null when host memory runs out, the
    // feature does not exist, or it was registered and closed already.
    ProgramVariantBuildInfo* Add(uint32_t feature, uint32_t status, ApiMode mode)
    {
        if (feature >= VARIANT_FEATURE_COUNT || m_closed[feature] ||
            m_counts[feature] == VARIANT_FEATURE_STATUSES) {
            return nullptr;
        }
        auto* info = m_allocator.NewObject<ProgramVariantBuildInfo>(m_allocator, status, mode);
        if (info != nullptr) {
            m_infos[feature][m_counts[feature]++] = info;
        }
        return info;
    }
    // Whether the feature has records or was closed.
    bool IsRegistered(uint32_t feature) const
    {
        return feature >= VARIANT_FEATURE_COUNT || m_closed[feature] || m_counts[feature] != 0;
    }
    // Takes over a record a stage built on its own; false (the record stays
    // the caller's) when the feature cannot hold another.
    bool Adopt(uint32_t feature, ProgramVariantBuildInfo* info)
    {
        if (info == nullptr || feature >= VARIANT_FEATURE_COUNT || m_closed[feature] ||
            m_counts[feature] == VARIANT_FEATURE_STATUSES) {
            return false;
        }
        m_infos[feature][m_counts[feature]++] = info;
        return true;
    }
    // Ends the registration of a feature: a second registration fails.
    bool Close(uint32_t feature)
    {
        if (feature >= VARIANT_FEATURE_COUNT || m_closed[feature]) {
            return false;
        }
        m_closed[feature] = true;
        return true;
    }
    void Clear()
    {
        for (uint32_t f = 0; f < VARIANT_FEATURE_COUNT; ++f) {
            for (uint32_t i = 0; i < m_counts[f]; ++i) {
                m_allocator.DeleteObject(m_infos[f][i]);
            }
            m_counts[f] = 0;
            m_closed[f] = false;
        }
    }
    bool Empty() const { return m_counts[0] == 0 && m_counts[1] == 0 && m_counts[2] == 0; }
    uint32_t Count(uint32_t feature) const { return m_counts[feature]; }
    const ProgramVariantBuildInfo& At(uint32_t feature, uint32_t i) const { return *m_infos[feature][i]; }

private:
    HostMemAllocator m_allocator;
    ProgramVariantBuildInfo* m_infos[VARIANT_FEATURE_COUNT][VARIANT_FEATURE_STATUSES] = {};
    uint32_t m_counts[VARIANT_FEATURE_COUNT] = {};
    bool m_closed[VARIANT_FEATURE_COUNT] = {};
};

// A variant: its record, its bind-time words and (outside the Vulkan
// flavour) its state words.
struct ProgramVariantInfoExtended {
    explicit ProgramVariantInfoExtended(const HostMemAllocator& allocator) : payloads(allocator), psoPayloads(allocator)
    {
    }
    ProgramVariantInfo info;
    VariantWords payloads;
    VariantWords psoPayloads;
};

// Copies what `from` holds into `to`; false when a vector cannot grow.
inline bool CopyVariant(const ProgramVariantInfoExtended& from, ProgramVariantInfoExtended& to)
{
    to.info = from.info;
    to.payloads.Clear();
    to.psoPayloads.Clear();
    for (uint64_t i = 0; i < from.payloads.Size(); ++i) {
        if (!to.payloads.PushBack(from.payloads[i])) {
            return false;
        }
    }
    for (uint64_t i = 0; i < from.psoPayloads.Size(); ++i) {
        if (!to.psoPayloads.PushBack(from.psoPayloads[i])) {
            return false;
        }
    }
    return true;
}

// The variants by key; owns them.
class VariantInfoMap {
public:
    explicit VariantInfoMap(const HostMemAllocator& allocator) : m_allocator(allocator), m_map(allocator) {}
    ~VariantInfoMap() { Clear(); }
    VariantInfoMap(const VariantInfoMap&) = delete;
    VariantInfoMap& operator=(const VariantInfoMap&) = delete;

    const ProgramVariantInfoExtended* Find(uint32_t key) const
    {
        auto it = m_map.Find(key);
        return it == m_map.End() ? nullptr : it->second;
    }
    // Takes `variant` over under `key`, replacing what was there; false
    // (variant deleted) when host memory runs out.
    bool Store(uint32_t key, ProgramVariantInfoExtended* variant)
    {
        auto it = m_map.Find(key);
        if (it != m_map.End()) {
            m_allocator.DeleteObject(it->second);
            it->second = variant;
            return true;
        }
        if (!m_map.Emplace(key, variant).second) {
            m_allocator.DeleteObject(variant);
            return false;
        }
        return true;
    }
    void Clear()
    {
        for (auto it = m_map.Begin(); it != m_map.End(); ++it) {
            m_allocator.DeleteObject(it->second);
        }
        m_map.Clear();
    }
    uint64_t Size() const { return m_map.Size(); }
    template <typename F>
    void ForEach(F& f) const
    {
        for (auto it = m_map.Begin(); it != m_map.End(); ++it) {
            f(it->first, static_cast<const ProgramVariantInfoExtended&>(*it->second));
        }
    }

private:
    HostMemAllocator m_allocator;
    Utils::UnorderedMap<uint32_t, ProgramVariantInfoExtended*> m_map;
};

// Merges build info `b` into variant `e`: 2 when a vector cannot grow, 3
// when state words need an image the variant lacks.
inline ErrorCode MergeVariantBuildInfo(const ProgramVariantBuildInfo& b, ProgramVariantInfoExtended& e)
{
    e.info.flags |= b.mergeFlags;
    e.info.uniformStageMask |= b.mergeStageMask;
    if ((b.tsdFlags & 1U) != 0) {
        e.info.tsd |= TSD_BINNING_SINGLE_INST_WARP;
    }
    if ((b.tsdFlags & 2U) != 0) {
        e.info.tsd |= TSD_RENDERING_SINGLE_INST_WARP;
    }
    if (b.apiMode == ApiMode::VULKAN) {
        if (b.psoPayloads.Size() != 0) {
            if (e.info.psoImage == nullptr) {
                return EC_FAILURE;
            }
            PayloadEncoder<2, CommandPayloads> image(nullptr, e.info.psoImage, VARIANT_PSO_BYTES,
                                                     DescLayout::Pso::STATE_BASE_BIT);
            image.Encode(b.psoPayloads);
        }
    } else {
        for (uint64_t i = 0; i < b.psoPayloads.Size(); ++i) {
            if (!e.psoPayloads.PushBack(b.psoPayloads[i])) {
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
    }
    for (uint64_t i = 0; i < b.payloads.Size(); ++i) {
        if (!e.payloads.PushBack(b.payloads[i])) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    if (b.mergeTlsSizeLog2 > e.info.tlsSizeLog2) {
        e.info.tlsSizeLog2 = b.mergeTlsSizeLog2;
    }
    if (b.mergeCountCap < e.info.maxDrawMergeCount) {
        e.info.maxDrawMergeCount = b.mergeCountCap;
    }
    e.info.auxFlags |= b.mergeAuxFlags;
    return EC_SUCCESS;
}

// Writes the draw-call descriptor's state-image pointer of a variant into
// its bind-time words.  2 when the words cannot grow.
inline ErrorCode WriteVariantPsoPtr(VariantWords& words, uint64_t pso)
{
    CommandPayloads list(words);
    PayloadEncoder<1, CommandPayloads> encoder(&list);
    encoder.BeginSetDesc(1);
    GpuDcdSetPsoPtrEncode(encoder, pso & 0xFFFFFFFFULL, DescLayout::Dcd::STATE_BASE_BIT);
    encoder.EndSetDesc();
    return list.HasError() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// Expands the registered features into one variant per combination of
// statuses.  `allocatePso(cpu, gpu)` makes a new state image (returning 1
// when device memory runs out).  Every build info but the last of a
// feature works on a fresh copy of its parent's image; the last changes the
// parent's image in place, after every sibling copied it.
template <typename AllocatePso>
class VariantExpander {
public:
    VariantExpander(const HostMemAllocator& allocator, const VariantBuildInfoMap& features, AllocatePso& allocatePso,
                    VariantInfoMap& out)
        : m_allocator(allocator), m_features(features), m_allocatePso(allocatePso), m_out(out)
    {
    }

    // Takes `base` over.
    ErrorCode Run(ProgramVariantInfoExtended* base) { return Step(0, 0, base); }

private:
    ErrorCode Step(uint32_t key, uint32_t feature, ProgramVariantInfoExtended* e)
    {
        while (feature < VARIANT_FEATURE_COUNT && m_features.Count(feature) == 0) {
            ++feature;
        }
        if (feature == VARIANT_FEATURE_COUNT) {
            if (e->info.pso != 0 && WriteVariantPsoPtr(e->payloads, e->info.pso) != EC_SUCCESS) {
                m_allocator.DeleteObject(e);
                return EC_OUT_OF_HOST_MEMORY;
            }
            return m_out.Store(key, e) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
        }
        const uint32_t n = m_features.Count(feature);
        for (uint32_t i = 0; i < n; ++i) {
            ProgramVariantInfoExtended* next = e;
            if (i + 1 < n) {
                next = m_allocator.NewObject<ProgramVariantInfoExtended>(m_allocator);
                if (next == nullptr || !CopyVariant(*e, *next)) {
                    m_allocator.DeleteObject(next);
                    m_allocator.DeleteObject(e);
                    return EC_OUT_OF_HOST_MEMORY;
                }
                if (e->info.pso != 0 || e->info.psoImage != nullptr) {
                    uint8_t* cpu = nullptr;
                    uint64_t gpu = 0;
                    const ErrorCode made = m_allocatePso(cpu, gpu);
                    if (made != EC_SUCCESS || cpu == nullptr ||
                        memcpy_s(cpu, VARIANT_PSO_BYTES, e->info.psoImage, VARIANT_PSO_BYTES) != 0) {
                        m_allocator.DeleteObject(next);
                        m_allocator.DeleteObject(e);
                        return made != EC_SUCCESS ? made : EC_OUT_OF_DEVICE_MEMORY;
                    }
                    next->info.psoImage = cpu;
                    next->info.pso = gpu;
                }
            }
            const ProgramVariantBuildInfo& build = m_features.At(feature, i);
            ErrorCode result = MergeVariantBuildInfo(build, *next);
            if (result != EC_SUCCESS) {
                m_allocator.DeleteObject(next);
                if (next != e) {
                    m_allocator.DeleteObject(e);
                }
                return result;
            }
            result = Step(key | GetFeatureKey(feature, build.status), feature + 1, next);
            if (result != EC_SUCCESS) {
                if (next != e) {
                    m_allocator.DeleteObject(e);
                }
                return result;
            }
        }
        return EC_SUCCESS;
    }

    HostMemAllocator m_allocator;
    const VariantBuildInfoMap& m_features;
    AllocatePso& m_allocatePso;
    VariantInfoMap& m_out;
};

// Builds `out` from the registered features over `base`, a copy of the
// program's own variant record.
template <typename AllocatePso>
ErrorCode BuildVariantInfos(const HostMemAllocator& allocator, const VariantBuildInfoMap& features,
                            AllocatePso&& allocatePso, const ProgramVariantInfo& base, VariantInfoMap& out)
{
    auto* root = allocator.NewObject<ProgramVariantInfoExtended>(allocator);
    if (root == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    root->info = base;
    VariantExpander<std::remove_reference_t<AllocatePso>> expander(allocator, features, allocatePso, out);
    return expander.Run(root);
}

}  // namespace Core

#endif
