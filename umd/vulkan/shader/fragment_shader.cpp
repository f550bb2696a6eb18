/*
 * Builds the fragment stage's attribute descriptors and its blend variants. BuildVarying
 * classifies an executable's varyings, puts the special inputs at the front of the PEB, then
 * writes the Nad and Pfd elements, the component totals and the rasteriser masks, keeping copies
 * in the variant's Info. A separately built stage also stores link records, from which
 * PatchLinkInfo recomputes the indexes once the previous stage's outputs are known.
 * BuildBlendVariant needs the code addresses already in m_infos and adds variants that start at
 * the blend-call code. The free functions hold rules on output size, colour masks and merge
 * limits.
 */
#include "umd/vulkan/shader/fragment_shader.h"

#include <bit>

#include "umd/desc/cq_format.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

namespace {

using namespace FragmentDetail;

// Classification codes of an input: special PEB slots 0-3, constants from
// 128, or an ordinary varying.
constexpr uint32_t SLOT_W = 0;
constexpr uint32_t SLOT_Z = 1;
constexpr uint32_t SLOT_PRIMITIVE_ID = 2;
constexpr uint32_t SLOT_POINT_COORD = 3;
// Serves both as the length of the slot tables and as the test for a special input: a code below
// it indexes starts directly. The slot numbers are also the packing order, so renumbering them
// would move the inputs within the PEB.
constexpr uint32_t SLOTS = 4;
constexpr uint32_t CODE_ORDINARY = 0xFFFFFFFF;
// Codes from here on are used as the attribute index itself and take no PEB component, which is
// why several tests below compare an index with this value.
constexpr uint32_t CODE_CONSTANT_FIRST = 128;

constexpr uint32_t KIND_SPECIAL = 1;
constexpr uint32_t KIND_FLAT = 2;
constexpr uint32_t KIND_RCP_W = 3;
constexpr uint32_t NAD_LOCATION_SPECIAL = 3;
// Three sentinels share one value. This one drops a whole varying entry, but on a prefetch it
// means that the entry's own register is used.
constexpr uint16_t VGPR_SKIP = 0xFFFF;
constexpr uint16_t SUB_NONE = 0xFFFF;
// An element with this location never merges under Vulkan, since equal sentinels do not mean that
// two inputs belong together.
constexpr uint16_t ELEMENT_ID_NONE = 0xFFFF;
constexpr uint32_t GLES_MERGE_INPUTS = 32;
constexpr uint32_t PF_ONLY_RELEASE_CODE_BYTES = 512;
constexpr uint32_t PFD_INDEX_DIFFERENCE_LIMIT = 16;
constexpr uint32_t STORAGE_CENTROID = 0x10;
constexpr uint32_t STORAGE_SAMPLE_LOCATION = 0x20;
constexpr uint32_t REUSE_MODE_ALWAYS = 2;
constexpr uint32_t REUSE_MODE_LAST = 3;
constexpr uint32_t MERGE_DRAW_REGISTER_BUDGET = 1024;

struct CodeRow {
    uint32_t semantic;
    uint32_t code;
};
// Several semantics may share a code, as both W labels do. A semantic without a row is an ordinary
// varying, and the primitive ID has no row because its code depends on the previous stage.
constexpr CodeRow CODES[] = {{CMPBE_SEMANTICS_FRAG_W, SLOT_W},
                             {CMPBE_SEMANTICS_FRAG_W_LINEAR, SLOT_W},
                             {CMPBE_SEMANTICS_FRAG_Z, SLOT_Z},
                             {CMPBE_SEMANTICS_POINT_COORD, SLOT_POINT_COORD},
                             {CMPBE_SEMANTICS_FRAG_COORD, 128},
                             {CMPBE_SEMANTICS_FRAG_COORD_ALT, 128},
                             {CMPBE_SEMANTICS_FRAG_CONSTANT_39, 129},
                             {CMPBE_SEMANTICS_SAMPLE_SHADING, 130},
                             {CMPBE_SEMANTICS_PER_SAMPLE_35, 131},
                             {CMPBE_SEMANTICS_INSTANCE_ID, 132},
                             {CMPBE_SEMANTICS_LOD_HELPER, 134},
                             {CMPBE_SEMANTICS_FRAG_CONSTANT_198, 137}};

uint32_t ClassifyCode(uint32_t semantic, bool primitiveIdNormal)
{
    // The same semantic travels in two ways: as an ordinary varying when the caller says so,
    // otherwise in special slot 2. BuildVarying and PatchLinkInfo must therefore settle that
    // question before they place any input.
    if (semantic == CMPBE_SEMANTICS_PRIMITIVE_ID) {
        return primitiveIdNormal ? CODE_ORDINARY : SLOT_PRIMITIVE_ID;
    }
    for (const CodeRow& row : CODES) {
        if (row.semantic == semantic) {
            return row.code;
        }
    }
    return CODE_ORDINARY;
}

// Interpolation class of an input (Core::VariableInterpolation).
uint32_t InterpolationClass(const Variable& v)
{
    // The primitive ID is flat whatever its qualifier says. Classes 0 and 1 are the ones
    // BuildVarying counts as interpolated and for which it reserves the W slot.
    if (v.semantics == CMPBE_SEMANTICS_PRIMITIVE_ID) {
        return 2;
    }
    switch (GetQualifierInterpolation(v.scalarType.aux_qualifier)) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 3;
    default:
        return 0;
    }
}

// Nad interpolation mode of a class, and its rewrite for special inputs.
constexpr uint32_t NAD_MODE_OF_CLASS[] = {2, 2, 0, 1, 3};
// Applied to entries of kind KIND_SPECIAL only: mode 2 becomes 1, and modes 0, 1 and 3 pass
// through.
uint32_t NadModeOfSpecial(uint32_t mode)
{
    return mode == 2 ? 1 : mode;
}

// cmpbe_chunk_VEPF_sample_op -> GpuPfdSampleOp.
constexpr uint32_t PFD_SAMPLE_OPS[] = {0, 5, 3, 4, 1, 2, 6};
// Bounds the compiler's sample op before it indexes the table; the hardware numbers that come out
// must not be put through the table again.
constexpr uint32_t PFD_SAMPLE_OP_COUNT = sizeof(PFD_SAMPLE_OPS) / sizeof(PFD_SAMPLE_OPS[0]);

// Takes the hardware's sample op, not the compiler's. Class 2 gives mode 0, class 3 gives mode 1
// and the rest mode 2, which ops 5 and 6 then lower to 1. By the table above, those are the
// compiler's ops 1 and 6.
uint32_t PfdModeOfClass(uint32_t cls, uint32_t sampleOp)
{
    uint32_t mode = 2;
    if (cls == 2) {
        mode = 0;
    } else if (cls == 3) {
        mode = 1;
    }
    if (mode == 2 && (sampleOp == 5 || sampleOp == 6)) {
        mode = 1;
    }
    return mode;
}

// Yields 0, 1 or 2. The value 3 is kept for NAD_LOCATION_SPECIAL, so a storage qualifier can never
// be mistaken for a special input.
uint32_t LocationOfStorage(uint32_t qualifier)
{
    switch (GetQualifierStorage(qualifier)) {
    case STORAGE_CENTROID:
        return 1;
    case STORAGE_SAMPLE_LOCATION:
        return 2;
    default:
        return 0;
    }
}

// Marks (or clears) the rasteriser-mask bits of components [start, start + count).
void MarkRange(uint32_t& mask, uint32_t start, uint32_t count, bool set = true)
{
    // One mask bit stands for four components: start 6 and count 3 touch components 6 to 8 and so
    // bits 1 and 2. Clearing a single component therefore drops the bit for its three neighbours
    // too. The bound on c / 4 keeps the shift inside the word, so components from 128 on are
    // ignored.
    for (uint32_t c = start; c < start + count && c / 4 < 32; ++c) {
        if (set) {
            mask |= 1U << (c / 4);
        } else {
            mask &= ~(1U << (c / 4));
        }
    }
}

// One classified varying, or one prefetch of it. entry indexes the executable's varying table and
// sub the entry's prefetch list; var is a borrowed pointer obtained from the InterfaceInfo, which
// has to outlive the maps that hold these records.
struct AuxInfo {
    const Variable* var = nullptr;
    uint32_t code = CODE_ORDINARY;
    uint32_t entry = 0;
    uint16_t sub = SUB_NONE;
    uint32_t cls = 0;
};

// The properties of a Nad element that decide whether the next input can join it. In BuildVarying
// the previous element's size grows with each input merged into it, so the adjacency test always
// looks at the end of the merged run.
struct Element {
    uint32_t mode;
    uint32_t location;
    uint32_t wait;
    uint32_t vgprSize;
    uint16_t elementId;
    uint32_t index;
    uint32_t size;
    uint32_t semantic;
};

bool CanMerge(const Element& p, const Element& c, ApiMode mode, uint32_t totalInputs)
{
    // Holds in both modes: special inputs stay alone, and the new input must start at the
    // component right after the previous run. Index 4 with size 2 can be continued by index 6
    // only.
    if (c.location == NAD_LOCATION_SPECIAL || p.index + p.size != c.index) {
        return false;
    }
    // Under Vulkan the shared location alone decides; mode, wait class and register size are not
    // compared.
    if (mode == ApiMode::VULKAN) {
        return p.elementId == c.elementId && c.elementId != ELEMENT_ID_NONE;
    }
    // Elsewhere merging starts only above 32 inputs and needs equal properties and at most four
    // components together. Sizes 2 and 2 may merge, 2 and 3 may not, and a run of odd size with
    // vgprSize 0 is never extended.
    return totalInputs > GLES_MERGE_INPUTS && !(c.index == 1 && c.semantic == CMPBE_SEMANTICS_FRAG_Z) &&
           c.index < CODE_CONSTANT_FIRST && !(p.vgprSize == 0 && p.size % 2 == 1) && p.size + c.size <= 4 &&
           p.mode == c.mode && p.location == c.location && p.wait == c.wait && p.vgprSize == c.vgprSize;
}

uint32_t ElementSizeOf(const Variable& v, uint8_t mask)
{
    // The mask 0xFF stands for the whole variable and not for eight components. Any other mask
    // counts its set bits: 0x6 gives 2.
    return mask == 0xFF ? v.scalarType.component_count : static_cast<uint32_t>(std::popcount(mask));
}

// The PEB component an input reads.  `warn`: a varying without a matching
// output is reported.
uint32_t AttrIndexOf(uint32_t code, const Variable& v, uint16_t relation, uint8_t mask, uint32_t specialCount,
                     const uint32_t (&starts)[SLOTS], const ShaderExtraInfo& extra, bool warn)
{
    // The special slots lie before the previous stage's outputs, so an offset taken from that
    // stage is moved up by specialCount, while slot starts and constant codes are already final.
    // An output at offset 8 with 3 special components and a component mask of 0xC is read from 8 +
    // 3 + 2 = 13.
    uint32_t index = 0;
    if (code < SLOTS) {
        index = starts[code];
    } else if (code != CODE_ORDINARY) {
        index = code;
    } else if (v.semantics == CMPBE_SEMANTICS_CLIP_DISTANCE) {
        index = extra.auxDistanceOffset + relation + specialCount;
    } else if (v.semantics == CMPBE_SEMANTICS_CULL_DISTANCE) {
        index = extra.cullDistanceOffset + relation + specialCount;
    } else if (v.linkedOutput != nullptr) {
        index = v.linkedOutput->offset + specialCount;
    } else {
        // A varying without an output is not an error: it reads the first ordinary component. A
        // separately built stage passes warn as false, because its previous stage is not known yet
        // and a missing link is normal there.
        index = specialCount;
        if (warn) {
            const std::string_view name = v.name.View();
            KREL_LOG_WARN(LOG_MODULE_CORE,
                          "Interface match corresponding output is not found, var name %.*s, relation location %u, ",
                          static_cast<int>(name.size()), name.data(), static_cast<unsigned>(relation));
        }
    }
    // A partial mask starts at its lowest set bit. The zero mask is left out because countr_zero
    // would answer with the full width of the type and push the index far away.
    if (mask != 0xFF && mask != 0) {
        index += static_cast<uint32_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
    return index;
}

void ClearProtect(uint32_t& protect, uint32_t index, uint32_t size, uint32_t specialCount)
{
    // Undoes the shift of AttrIndexOf, since the masks count components of the previous stage
    // without the special slots. Index 13 with 3 specials starts at component 10, and a size of 4
    // then clears bits 2 and 3. An index inside the special slots is clamped to 0 so that the
    // subtraction cannot wrap.
    const uint32_t start = index == 0 || index < specialCount ? 0 : index - specialCount;
    MarkRange(protect, start, size, false);
}

// Must run after the last ClearProtect call, as it writes the masks out as they stand. The protect
// mask is cut down to the perspective slots, so its initial all-ones value sets no bit for a slot
// that is not in use.
template <typename Enc>
void WriteMasks(Enc& encoder, uint32_t flat, uint32_t persp, uint32_t protect)
{
    std::array<unsigned int, 9> words{};
    Gpu::SetRsdVaryingSlots(words, Gpu::RsdVaryingMask(flat), Gpu::RsdVaryingMask(persp));
    EncUtil::SetDesc<PayloadEncoder<1, CommandPayloads>, 6, PSO, Core::MergeDesc<DescLayout::Pso::RvsPerspProtectMaskGroup>>(
        words, Gpu::RsdVaryingMask(persp & protect));
    encoder.AppendPayload(words);
}

const cmpbe_chunk_VARY* VaryingsOf(const cmpbe_chunk_EBIN& ebin)
{
    return static_cast<const cmpbe_chunk_VARY*>(ebin.varyings);
}

}  // namespace

// ---- small rules ---------------------------------------------------------------

bool HasLoadTile(uint32_t flags)
{
    // Any one of the bits 0x1, 0x4 and 0x10 is enough; flags of 0x2 alone answer false.
    return (flags & 0x1) == 0x1 || (flags & 0x4) == 0x4 || (flags & 0x10) == 0x10;
}

bool HasLoadAttachment(uint32_t flags)
{
    return (flags & 0x2000000) == 0x2000000 || (flags & 0x4000000) == 0x4000000;
}

// Divides a fixed budget of 1024 registers among the merged draws, rounding down: 48 registers per
// draw allow 21. A table without registers sets no limit, which also avoids the division by zero.
uint32_t GetMaxMergeDrawCount(const EbinInfo& ebin)
{
    return ebin.registerCount == 0 ? MERGE_DRAW_COUNT_UNLIMITED : MERGE_DRAW_REGISTER_BUDGET / ebin.registerCount;
}

// Only ever lowers the count, so it can be called for one stage after another and leaves the
// tightest limit, in whatever order the stages come.
void UpdateMaxMergeDrawCount(uint32_t& count, const EbinInfo& ebin)
{
    const uint32_t limit = GetMaxMergeDrawCount(ebin);
    if (limit != MERGE_DRAW_COUNT_UNLIMITED && limit < count) {
        count = limit;
    }
}

// For a primitive ID the recorded code is ignored, because a separate stage may have recorded it
// as ordinary before the geometry stage was known. PatchLinkInfo passes the decision of the linked
// program instead.
bool IsNormalAttr(uint32_t code, uint32_t semantic, bool primitiveIdNormal)
{
    return semantic == CMPBE_SEMANTICS_PRIMITIVE_ID ? primitiveIdNormal : code == CODE_ORDINARY;
}

// Without a format list the loop does not run and no target counts as wide. Targets missing from
// rtMask are skipped before their format is looked at.
uint32_t FsWideTargetCount(uint32_t rtMask, const VkFormat* formats)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < FS_MAX_RENDER_TARGETS && formats != nullptr; ++i) {
        if ((rtMask >> i & 1U) != 0 && FormatQuery::AreAllChannels32Bits(static_cast<Format>(formats[i]))) {
            ++count;
        }
    }
    return count;
}

// Each target takes 2 units and 2 more when all its channels are 32 bits wide; sample mask and
// depth add 1 each, and wide doubles the sum. Two targets, one of them with 32-bit channels, plus
// depth give 4 + 2 + 1 = 7, or 14 when wide.
uint32_t FsOutputSize(uint32_t rtMask, const VkFormat* formats, bool sampleMask, bool depth, bool wide)
{
    uint32_t size = 2 * static_cast<uint32_t>(std::popcount(rtMask & 0xFFU)) + 2 * FsWideTargetCount(rtMask, formats);
    size += (sampleMask ? 1 : 0) + (depth ? 1 : 0);
    return wide ? size * 2 : size;
}

// Starts with full masks for the attachments, narrows them to what the shader's outputs declare
// and finally clears those that rtMask leaves out. changed is set when an output does not have
// exactly four components or when a mask is cleared at the end. On EC_FAILURE the masks may
// already be partly narrowed.
ErrorCode FsColourMasks(const cmpbe_chunk_CFRA& cfra, uint32_t rtMask, uint32_t attachmentCount,
                        unsigned char (&masks)[FS_MAX_RENDER_TARGETS], uint8_t& changed)
{
    const uint32_t count = attachmentCount < FS_MAX_RENDER_TARGETS ? attachmentCount : FS_MAX_RENDER_TARGETS;
    for (uint32_t i = 0; i < FS_MAX_RENDER_TARGETS; ++i) {
        masks[i] = i < count ? 0xF : 0;
    }
    changed = 0;
    for (uint32_t o = 0; o < cfra.output_var_count && cfra.output_vars != nullptr; ++o) {
        const cmpbe_chunk_FOUT& out = cfra.output_vars[o];
        const uint32_t length = out.array_length == 0 ? 1 : out.array_length;
        // The location is tested first, so the subtraction cannot wrap, and comparing the length
        // with what remains avoids an overflowing sum. An array length of 0 was turned into 1
        // above, for an output that is no array.
        if (out.location >= FS_MAX_RENDER_TARGETS || length > FS_MAX_RENDER_TARGETS - out.location) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "fragment shader: output at location %u of %u elements is out of range\n",
                           out.location, length);
            return EC_FAILURE;
        }
        // Component counts above 4 are capped to keep the mask within four bits; a count of 3
        // gives (1 << 3) - 1 = 7.
        const uint32_t c = out.component_count > 4 ? 4 : out.component_count;
        for (uint32_t i = out.location; i < out.location + length; ++i) {
            masks[i] = static_cast<unsigned char>((1U << c) - 1);
        }
        if (out.component_count != 4) {
            changed = 1;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (masks[i] != 0 && (rtMask >> i & 1U) == 0) {
            masks[i] = 0;
            changed = 1;
        }
    }
    return EC_SUCCESS;
}

// Renumbers an index as if the point coordinate's components were gone from the PEB. The point
// coordinate itself becomes constant 128, and this test has to come first because its index can
// lie below specialCount, where the next test would return it unchanged. Ordinary inputs move down
// by POINT_COORD_COMPONENTS, with 0 as the floor.
uint32_t FsShiftAttrIndex(uint32_t index, uint32_t pointCoordIndex, uint32_t specialCount)
{
    if (index == pointCoordIndex) {
        return CODE_CONSTANT_FIRST;
    }
    if (index < specialCount || index >= CODE_CONSTANT_FIRST) {
        return index;
    }
    return index >= POINT_COORD_COMPONENTS ? index - POINT_COORD_COMPONENTS : 0;
}

// Changes the map's keys from relocation keys to the bindings of the symbols those relocations
// name. Entries for which no usable relocation is found are dropped, and when two relocations lead
// to the same binding the later one stays.
void RekeyPrefetchBindings(const cmpbe_chunk_SSYM& resources, const cmpbe_chunk_EBIN& ebin,
                           std::map<uint32_t, uint32_t>& bindingToPfd)
{
    // Collected in a second map because old keys and new bindings are both plain numbers: writing
    // into the map being searched could overwrite an entry not yet looked up.
    std::map<uint32_t, uint32_t> byBinding;
    for (uint32_t r = 0; r < ebin.reloc_count && ebin.relocs != nullptr; ++r) {
        const cmpbe_chunk_RLOC& record = ebin.relocs[r];
        const auto found = bindingToPfd.find(record.key);
        if (found == bindingToPfd.end()) {
            continue;
        }
        if (resources.symbols == nullptr || record.symbol_index >= resources.count) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "fragment shader: resource record %u names no resource symbol\n", r);
            continue;
        }
        byBinding[resources.symbols[record.symbol_index].binding] = found->second;
    }
    bindingToPfd.swap(byBinding);
}

// ---- the stage ---------------------------------------------------------------------

bool FragmentShader::SpVariantData::CopyFrom(const SpVariantData& other)
{
    // The target may hold inputs from an earlier build, so it is emptied first. When an insertion
    // fails the remaining fields are not copied, and the target must not be used as a link source.
    inputs.Clear();
    for (uint64_t i = 0; i < other.inputs.Size(); ++i) {
        if (!inputs.PushBack(other.inputs[i])) {
            return false;
        }
    }
    std::copy(std::begin(other.nads), std::end(other.nads), std::begin(nads));
    std::copy(std::begin(other.pfds), std::end(other.pfds), std::begin(pfds));
    hasPrimitiveIdInput = other.hasPrimitiveIdInput;
    specialCount = other.specialCount;
    pointCoordPebIndex = other.pointCoordPebIndex;
    return true;
}

FragmentShader::FragmentShader(const HostMemAllocator& allocator, ApiMode mode)
    : Shader(SHADER_KIND_FRAGMENT, allocator, mode), m_afSlices(m_allocator), m_spData(m_allocator)
{
    m_constFoldingMaxMergeCount = GetConstFoldingMaxMergeCount(mode, SHADER_KIND_FRAGMENT);
    for (Info& info : m_infos) {
        PrefetchTextureInfo& p = info.prefetchResources;
        p.textureSet = 0xFFFFFFFF;
        p.samplerSet = 0xFFFFFFFF;
        // This start value decides how BuildVarying measures prefetch indexes, because it keeps
        // the minimum of it and the indexes seen. From 0 the base stays 0 and distances equal the
        // indexes; from all ones the smallest index becomes the base. Textures 5 and 7 give
        // distances 5 and 7 in GLES but 0 and 2 otherwise.
        const uint32_t base = mode == ApiMode::GLES ? 0 : 0xFFFFFFFF;
        p.textureIndex = base;
        p.samplerIndex = base;
    }
}

FragmentShader::~FragmentShader()
{
    // The stage owns the filter info, the sampler info and the constant-folding node of the filter
    // variant's table. The pointers are cleared because the members are destroyed after this body.
    m_allocator.DeleteObject(m_afInfo);
    m_afInfo = nullptr;
    m_allocator.Free(m_pureSamplerInfo);
    m_pureSamplerInfo = nullptr;
    FreeConstFoldingNode(m_afEbinInfo.constFoldingNode, m_allocator);
    m_afEbinInfo.constFoldingNode = nullptr;
}

namespace {

// Writes the Pfd's reuse mode and reduction op for the prefetch keyed k.
template <typename Enc>
void SetPfdReuseInfo(Enc& encoder, unsigned element, const FragmentShader::Config& config, uint32_t key,
                     const AdvancedTextureFilterInfo* af, bool reduction, bool last)
{
    // A value above 3 falls back to 0 and is not capped at 3, so 5 becomes 0.
    const auto clamp = [](uint32_t v) { return v <= 3 ? v : 0U; };
    const uint32_t afKey = af != nullptr ? af->samplerIndex : 0;
    const uint32_t afMode = af != nullptr ? af->reuseMode : 0;
    const uint32_t afOp = af != nullptr ? af->filterFlags : 0;
    if (config.apiMode == ApiMode::GLES) {
        // In GLES a pure sampler whose location matches the key sets the reuse mode, taken from
        // the top two bits of its last data byte: 0xC0 gives 3. The first match ends the search.
        // It takes precedence over the filter's reuse mode below, but does not keep the reduction
        // op from being written.
        bool pure = false;
        if (config.pureSamplerInfo != nullptr) {
            const PureSamplerInfo& p = *config.pureSamplerInfo;
            for (uint32_t i = 0; i < p.count; ++i) {
                if (p.Entries()[i].location == key) {
                    const uint8_t last8 = p.Entries()[i].samplerData[PureSamplerInfo::DATA_BYTES - 1];
                    GpuPfdSetReuseModeEncode(encoder, GpuPfdReuseMode{clamp(last8 >> 6)}, element);
                    pure = true;
                    break;
                }
            }
        }
        if (!pure && reduction && af != nullptr && afMode == REUSE_MODE_LAST && afKey == key && last) {
            GpuPfdSetReuseModeEncode(encoder, GpuPfdReuseMode{REUSE_MODE_LAST}, element);
        }
        // REUSE_MODE_ALWAYS writes the op for any prefetch with the filter's sampler, while
        // REUSE_MODE_LAST also needs the reduction flag and the final prefetch.
        if (af != nullptr && ((afMode == REUSE_MODE_ALWAYS && afKey == key) ||
                              (last && reduction && afMode == REUSE_MODE_LAST && afKey == key))) {
            GpuPfdSetReductOpEncode(encoder, GpuPfdReductOp{clamp(afOp)}, element);
        }
        return;
    }
    // Outside GLES mode and op are written together, and only on the final prefetch with the
    // filter's sampler index.
    if (last && reduction && af != nullptr && IsSupportedReuseMode(afMode) && afKey == key) {
        GpuPfdSetReuseModeEncode(encoder, GpuPfdReuseMode{clamp(afMode)}, element);
        GpuPfdSetReductOpEncode(encoder, GpuPfdReductOp{clamp(afOp)}, element);
    }
}

}  // namespace

// Works in passes, since later steps need totals from earlier ones. The first pass classifies the
// inputs and finds which special slots exist; only then are the slot starts, and with them each
// PEB index, known. Nad elements follow, then Pfd elements, then counts and masks. The caller's
// encoder receives the words, and config.info the figures that PatchLinkInfo and the blend
// variants reuse.
ErrorCode FragmentShader::BuildVarying(const cmpbe_chunk_CMMN& common, ShaderExtraInfo& extra,
                                       const cmpbe_chunk_EBIN& ebin, Encoder& encoder, Config& config)
{
    Info& info = config.info;
    // Keeps the value a valid index into the per-variant link data.
    const uint32_t status = config.variantStatus % FS_VARIANTS;
    if ((ebin.flags & EBIN_FLAG_SINGLE_INST_WARP) != 0) {
        GpuIsdSetSingleInstWarpEnableEncode(encoder, GpuIsdSingleInstWarpEnable{1}, ISD);
    }
    GpuIsdSetLoadTileEnableEncode(encoder, info.loadTile != 0 ? 1U : 0U, ISD);
    if (config.loadAttachment) {
        GpuIsdSetLoadAttachmentEnableEncode(encoder, 1U, ISD);
    }
    const uint32_t pebBase = extra.outputBytes[0];
    info.pebBase = static_cast<uint16_t>(pebBase);
    const cmpbe_chunk_VARY* table = VaryingsOf(ebin);
    if (table == nullptr || table->count == 0 || table->entries == nullptr) {
        // The hardware needs one attribute: a constant one.
        GpuIsdSetNumNormalAttrEncode(encoder, 1U, ISD);
        GpuIsdSetNormalVgprAddrEncode(encoder, 0UL, ISD);
        GpuFsdSetNumWs1AttrEncode(encoder, 1U, FSD);
        GpuIsdSetNumPebCompEncode(encoder, pebBase, ISD);
        GpuRsdSetNumPebCompEncode(encoder, pebBase, RSD);
        const unsigned nad = GpuIsdGetNadArrayElemOffset(0, ISD);
        GpuNadSetAttrIndexEncode(encoder, static_cast<unsigned short>(CODE_CONSTANT_FIRST), nad);
        GpuNadSetElementSizeEncode(encoder, static_cast<unsigned short>(2), nad);
        GpuNadSetInterpolationModeEncode(encoder, GpuNadInterpolationMode{1}, nad);
        GpuNadSetInterpolationLocationEncode(encoder, GpuNadInterpolationLocation{0}, nad);
        GpuNadSetTargetVgprSizeEncode(encoder, GpuNadTargetVgprSize{1}, nad);
        GpuNadSetWaitStationFlagEncode(encoder, GpuNadWaitStationFlag{1}, nad);
        GpuDsdSetNormalAttrEnableEncode(encoder, GpuDsdNormalAttrEnable{1}, DSD);
        info.nadCount = 1;
        info.nads[0] = {0, 1, static_cast<uint16_t>(CODE_CONSTANT_FIRST)};
        // Tells PatchLinkInfo that the one element written here is constant and has no link
        // record, so its relinking loops are skipped.
        m_spData.noVaryings = 1;
        return EC_SUCCESS;
    }
    // A W read with linear interpolation is matched under its own label,
    // the one a previous stage's linear W carries.  The label is changed on
    // the loaded inputs: the compiler's container is not ours to write.
    VariableVector inputs(m_allocator);
    ErrorCode result = LoadVariables(inputs, common.inputs, true, m_apiMode, SHADER_KIND_FRAGMENT);
    if (result != EC_SUCCESS) {
        return result;
    }
    for (uint64_t i = 0; i < inputs.Size(); ++i) {
        Variable& v = inputs[i];
        if (v.semantics == CMPBE_SEMANTICS_FRAG_W && GetQualifierInterpolation(v.scalarType.aux_qualifier) == 1) {
            v.semantics = CMPBE_SEMANTICS_FRAG_W_LINEAR;
        }
    }
    InterfaceInfo iface(m_allocator, m_apiMode);
    result = iface.Init(inputs, extra.outputs, SHADER_KIND_FRAGMENT);
    if (result != EC_SUCCESS) {
        return result;
    }
    const bool separate = m_seperate;
    const bool geometry = extra.hasGeometryShader || (extra.stageMask & (1U << SHADER_KIND_GEOMETRY)) != 0;
    const bool pidNormal = IsPrimitiveIdNormal(geometry, separate);

    // Classification.
    uint32_t persp = 0;
    uint32_t flat = 0;
    // Starts with all bits set and is only cleared afterwards, one range for each input that needs
    // no protection.
    uint32_t protect = 0xFFFFFFFF;
    MarkRange(persp, extra.auxDistanceOffset, extra.auxDistanceCount);
    MarkRange(persp, extra.cullDistanceOffset, extra.cullDistanceCount);
    // The maps are keyed by register, so walking them yields the elements in ascending register
    // order whatever the table's order, and the first key is the start address written at the end.
    // Two entries for one register leave the later one.
    std::map<uint32_t, AuxInfo> groups[2];
    std::map<uint32_t, AuxInfo> prefetches;
    uint32_t slotMask = 0;
    bool interpolated = false;
    bool pointCoordSeen = false;
    PrefetchTextureInfo& window = info.prefetchResources;
    for (uint32_t e = 0; e < table->count; ++e) {
        const cmpbe_chunk_VARY_entry& entry = table->entries[e];
        if (entry.vgpr == VGPR_SKIP) {
            continue;
        }
        const Variable* v = iface.FindVar(entry.symbol_index, entry.relation_location);
        if (v == nullptr || (entry.prefetch_count != 0 && entry.prefetches == nullptr)) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "fragment shader: varying %u names no input\n", e);
            return EC_FAILURE;
        }
        AuxInfo aux{v, ClassifyCode(v->semantics, pidNormal), e, SUB_NONE, InterpolationClass(*v)};
        const bool pidInPeb = aux.code == SLOT_PRIMITIVE_ID;
        // Clip and cull distances were marked above from the stage-wide ranges, and a primitive ID
        // in its special slot is no varying at all, so neither is marked here. Interpolation
        // values 0 and 1 count as perspective and 2 as flat; other values set neither mask.
        if (v->linkedOutput != nullptr && v->linkedOutput->semantics != CMPBE_SEMANTICS_CLIP_DISTANCE &&
            v->linkedOutput->semantics != CMPBE_SEMANTICS_CULL_DISTANCE && !pidInPeb) {
            const uint32_t q = GetQualifierInterpolation(v->scalarType.aux_qualifier);
            if (q <= 1) {
                MarkRange(persp, v->linkedOutput->offset, v->linkedOutput->scalarType.component_count);
            } else if (q == 2) {
                MarkRange(flat, v->linkedOutput->offset, v->linkedOutput->scalarType.component_count);
            }
        }
        if (aux.code < SLOTS) {
            slotMask |= 1U << aux.code;
            if (aux.code == SLOT_POINT_COORD && !pointCoordSeen) {
                pointCoordSeen = true;
                aux.cls = 3;
            }
        } else if (aux.code == CODE_CONSTANT_FIRST) {
            aux.cls = 3;
        }
        // An entry with prefetches gets no Nad element; it lives on only through the records made
        // for its prefetches in the loop below.
        if (entry.prefetch_count == 0) {
            const bool second = v->symbolIndex < common.inputs.count && common.inputs.symbols != nullptr &&
                                (common.inputs.symbols[v->symbolIndex].flags & SYMB_FLAG_SECOND_NAD_GROUP) != 0;
            groups[second ? 1 : 0][entry.vgpr] = aux;
        }
        for (uint16_t p = 0; p < entry.prefetch_count; ++p) {
            const cmpbe_chunk_VEPF& sub = entry.prefetches[p];
            AuxInfo fetched = aux;
            fetched.sub = p;
            // A prefetch without a register of its own falls back to the register of its entry.
            prefetches[sub.vgpr == VGPR_SKIP ? entry.vgpr : sub.vgpr] = fetched;
            window.textureSet = sub.texture_set;
            window.textureSetMask = 1U << (sub.texture_set & 31);
            window.samplerSet = sub.sampler_set;
            window.samplerSetMask = 1U << (sub.sampler_set & 31);
            // Keeps the smallest index seen, to serve as the base of the distances written into
            // the Pfd elements; the set numbers above are simply those of the last prefetch.
            window.textureIndex = sub.texture_index < window.textureIndex ? sub.texture_index : window.textureIndex;
            window.samplerIndex = sub.sampler_index < window.samplerIndex ? sub.sampler_index : window.samplerIndex;
        }
        if (aux.cls <= 1) {
            interpolated = true;
        }
    }
    // Interpolated inputs need W in the PEB even when the shader never reads it. This must happen
    // before the slot starts are computed, as it can move the other slots.
    if (interpolated) {
        slotMask |= 1U << SLOT_W;
    }
    if (window.samplerIndex != 0xFFFFFFFF) {
        // Rounds the sampler base down to an even index: a lone sampler 5 outside GLES gets base 4
        // and distance 1, and samplerCount becomes 2. The test above keeps the all-ones value that
        // stands for no prefetch.
        window.samplerIndex &= ~1U;
    }
    uint32_t starts[SLOTS] = {};
    uint32_t special = 0;
    // A running sum over the slots in use. With W and the point coordinate present, W starts at 0
    // and the point coordinate at 1. An absent slot still receives the position it would have had,
    // which PatchLinkInfo relies on when it inserts a primitive ID.
    for (uint32_t s = 0; s < SLOTS; ++s) {
        starts[s] = special;
        if ((slotMask >> s & 1U) != 0) {
            special += s == SLOT_POINT_COORD ? POINT_COORD_COMPONENTS : 1;
        }
    }
    info.pidInPeb = (slotMask >> SLOT_PRIMITIVE_ID & 1U) != 0 ? 1 : 0;
    info.pointCoordInPeb = (slotMask >> SLOT_POINT_COORD & 1U) != 0 ? 1 : 0;
    info.pebSpecialCount = static_cast<uint16_t>(special);
    info.pointCoordPebIndex = static_cast<uint16_t>(starts[SLOT_POINT_COORD]);
    SpVariantData& sp = m_spData.variants[status];

    // Nad elements.
    uint32_t nadCount = 0;
    // Next free station number for each wait class; index 0 stays unused, as class 0 means no
    // wait. The Pfd pass goes on with the same counters, so Nad and Pfd elements of one class
    // never share a number.
    uint32_t ws[4] = {};
    uint32_t groupCount[2] = {};
    const uint32_t totalInputs = static_cast<uint32_t>(groups[0].size() + groups[1].size());
    for (uint32_t g = 0; g < 2; ++g) {
        // Reset for each group, and groupCount guards its first use, so an input never merges into
        // an element of the other group.
        Element previous{};
        for (const auto& [vgpr, aux] : groups[g]) {
            (void)vgpr;
            if (nadCount > DescLayout::Isd::NAD_COUNT - 1) {
                KREL_LOG_WARN(LOG_MODULE_CORE, "nadIndex is invalid the vaule is [%u]", nadCount);
                return EC_FAILURE;
            }
            const cmpbe_chunk_VARY_entry& entry = table->entries[aux.entry];
            const Variable& v = *aux.var;
            const uint32_t index = AttrIndexOf(aux.code, v, entry.relation_location, entry.component_mask, special,
                                               starts, extra, !separate);
            const uint32_t size = ElementSizeOf(v, entry.component_mask);
            // The record keeps what PatchLinkInfo needs to compute the index again. Separate
            // stages never merge elements, so record i, element i and info.nads[i] always describe
            // the same input.
            if (separate) {
                sp.nads[nadCount] = {aux.code,
                                     static_cast<uint8_t>(iface.GetInputVarIndex(v)),
                                     static_cast<uint8_t>(entry.kind),
                                     static_cast<uint8_t>(entry.relation_location),
                                     entry.component_mask,
                                     static_cast<uint8_t>(size),
                                     0};
                if (v.semantics == CMPBE_SEMANTICS_PRIMITIVE_ID) {
                    sp.hasPrimitiveIdInput = 1;
                }
            }
            // Constants have no PEB component and therefore no protect bit to release.
            if (entry.kind == KIND_SPECIAL && index < CODE_CONSTANT_FIRST) {
                ClearProtect(protect, index, size, special);
            }
            // The class gives the default mode and the entry's kind may override it: class 0 gives
            // 2, which KIND_SPECIAL turns into 1 and KIND_FLAT into 3.
            uint32_t mode = NAD_MODE_OF_CLASS[aux.cls < 5 ? aux.cls : 0];
            if (entry.kind == KIND_SPECIAL) {
                mode = NadModeOfSpecial(mode);
            } else if (entry.kind == KIND_FLAT) {
                mode = 3;
            } else if (entry.kind == KIND_RCP_W) {
                mode = 2;
            }
            const uint32_t location =
                entry.kind == KIND_SPECIAL ? NAD_LOCATION_SPECIAL : LocationOfStorage(v.scalarType.aux_qualifier);
            const uint32_t typeCode = v.scalarType.base_kind;
            const uint32_t precision = v.scalarType.precision;
            const uint32_t vgprSize =
                (aux.cls == 2 && (typeCode == 2 || typeCode == 3)) || precision == 2 || precision == 3 ? 1 : 0;
            // Values outside 1 to 3 count as no wait, which also keeps the subscript into ws in
            // range.
            const uint32_t wait = entry.wait_class >= 1 && entry.wait_class <= 3 ? entry.wait_class : 0;
            const Element current{mode, location, wait, vgprSize, v.location, index, size, v.semantics};
            if (!separate && groupCount[g] != 0 && CanMerge(previous, current, m_apiMode, totalInputs)) {
                // Merging only rewrites the size of the element already written; its index, mode
                // and station stay, and neither nadCount nor the wait counter advances.
                previous.size += size;
                GpuNadSetElementSizeEncode(encoder, static_cast<unsigned short>(previous.size),
                                           GpuIsdGetNadArrayElemOffset(nadCount - 1, ISD));
                continue;
            }
            const unsigned nad = GpuIsdGetNadArrayElemOffset(nadCount, ISD);
            GpuNadSetElementSizeEncode(encoder, static_cast<unsigned short>(size), nad);
            GpuNadSetAttrIndexEncode(encoder, static_cast<unsigned short>(index), nad);
            GpuNadSetInterpolationModeEncode(encoder, GpuNadInterpolationMode{mode}, nad);
            GpuNadSetInterpolationLocationEncode(encoder, GpuNadInterpolationLocation{location}, nad);
            GpuNadSetTargetVgprSizeEncode(encoder, GpuNadTargetVgprSize{vgprSize}, nad);
            GpuNadSetInsertRcpWEncode(encoder, GpuNadInsertRcpW{entry.kind == KIND_RCP_W ? 1U : 0U}, nad);
            if (wait != 0) {
                GpuNadSetSubWaitStationIdEncode(encoder, static_cast<unsigned short>(ws[wait]), nad);
            }
            GpuNadSetWaitStationFlagEncode(encoder, GpuNadWaitStationFlag{wait}, nad);
            info.nads[nadCount] = {static_cast<uint8_t>(location), static_cast<uint8_t>(mode),
                                   static_cast<uint16_t>(index)};
            previous = current;
            ++nadCount;
            ++groupCount[g];
            if (wait != 0) {
                ++ws[wait];
            }
        }
    }
    info.nadCount = static_cast<uint8_t>(nadCount);
    info.hasSecondNadGroup = groupCount[1] != 0 ? 1 : 0;

    // Pfd elements.
    const AdvancedTextureFilterInfo* af = m_hasVariants && status == AF_STATUS_PLAIN ? nullptr : m_afInfo;
    // af is null for the plain variant of a stage that has variants, so that variant never takes
    // over the filter's reduction.
    const bool reduction = af != nullptr && (ebin.flags & FS_FLAG_AF_REDUCTION) != 0;
    uint32_t pfdCount = 0;
    uint32_t largestTexture = 0;
    uint32_t largestSampler = 0;
    uint32_t fetched = 0;
    for (const auto& [vgpr, aux] : prefetches) {
        (void)vgpr;
        if (pfdCount >= DescLayout::Isd::PFD_COUNT) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "pfdIndex is invalid the vaule is [%u]", pfdCount);
            return EC_FAILURE;
        }
        const cmpbe_chunk_VARY_entry& entry = table->entries[aux.entry];
        const cmpbe_chunk_VEPF& sub = entry.prefetches[aux.sub];
        const Variable& v = *aux.var;
        // Checked before the table lookup below, because the op comes straight from the compiler's
        // data.
        if (sub.sample_op >= PFD_SAMPLE_OP_COUNT) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "fragment shader: prefetch sample op %u is unknown\n",
                           static_cast<unsigned>(sub.sample_op));
            return EC_FAILURE;
        }
        // The base is the minimum over all prefetches, so neither subtraction can wrap.
        const uint32_t textureDelta = sub.texture_index - window.textureIndex;
        const uint32_t samplerDelta = sub.sampler_index - window.samplerIndex;
        // The descriptor keeps four bits of each distance.
        if (textureDelta >= PFD_INDEX_DIFFERENCE_LIMIT || samplerDelta >= PFD_INDEX_DIFFERENCE_LIMIT) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "fragment shader: prefetch descriptors %u apart do not fit\n",
                           textureDelta > samplerDelta ? textureDelta : samplerDelta);
            return EC_FAILURE;
        }
        const uint32_t index = AttrIndexOf(aux.code, v, entry.relation_location, entry.component_mask, special,
                                           starts, extra, !separate);
        const uint32_t sampleOp = PFD_SAMPLE_OPS[sub.sample_op];
        const unsigned pfd = GpuIsdGetPfdArrayElemOffset(pfdCount, ISD);
        GpuPfdSetAttrIndexEncode(encoder, index, pfd);
        GpuPfdSetSampleOpEncode(encoder, GpuPfdSampleOp{sampleOp}, pfd);
        const uint32_t size = ElementSizeOf(v, entry.component_mask);
        if (separate) {
            sp.pfds[pfdCount] = {aux.code,
                                 static_cast<uint8_t>(iface.GetInputVarIndex(v)),
                                 static_cast<uint8_t>(entry.kind),
                                 static_cast<uint8_t>(entry.relation_location),
                                 entry.component_mask,
                                 static_cast<uint8_t>(size),
                                 sub.sample_op};
            if (v.semantics == CMPBE_SEMANTICS_PRIMITIVE_ID) {
                sp.hasPrimitiveIdInput = 1;
            }
        }
        // Kind 0 is a literal value for the descriptor. In GLES kind 1 is remembered under its key
        // together with the element number, in the form that RekeyPrefetchBindings works on.
        if (sub.imm_kind == 0) {
            GpuPfdSetImmsEncode(encoder, sub.imm_value, pfd);
        } else if (sub.imm_kind == 1 && m_apiMode == ApiMode::GLES) {
            info.bindingToPfd[sub.imm_value] = pfdCount;
        }
        const uint32_t mode = PfdModeOfClass(aux.cls, sampleOp);
        const uint32_t location = LocationOfStorage(v.scalarType.aux_qualifier);
        GpuPfdSetInterpolationModeEncode(encoder, GpuPfdInterpolationMode{mode}, pfd);
        GpuPfdSetInterpolationLocationEncode(encoder, GpuPfdInterpolationLocation{location}, pfd);
        info.pfds[pfdCount] = {static_cast<uint8_t>(location), static_cast<uint8_t>(mode),
                               static_cast<uint16_t>(index)};
        // The sense is inverted: a size of 0 in the prefetch record selects register size 1.
        GpuPfdSetTargetVgprSizeEncode(encoder, GpuPfdTargetVgprSize{sub.size == 0 ? 1U : 0U}, pfd);
        GpuPfdSetWriteMaskEncode(encoder, sub.write_mask, pfd);
        GpuPfdSetSsharpEncode(encoder, samplerDelta, pfd);
        GpuPfdSetTsharpEncode(encoder, textureDelta, pfd);
        largestTexture = textureDelta > largestTexture ? textureDelta : largestTexture;
        largestSampler = samplerDelta > largestSampler ? samplerDelta : largestSampler;
        if ((sampleOp == 5 || sampleOp == 6) && sub.write_mask != 0) {
            ClearProtect(protect, index, size, special);
        }
        ++fetched;
        // The last argument is true for the prefetch with the highest register, as the map is
        // walked in register order; the filter's last-use rules depend on it.
        SetPfdReuseInfo(encoder, pfd, config, sub.sampler_index, af, reduction, fetched == prefetches.size());
        ++pfdCount;
        const uint32_t wait = sub.wait_class >= 1 && sub.wait_class <= 3 ? sub.wait_class : 0;
        if (wait != 0) {
            GpuPfdSetWaitStationFlagEncode(encoder, GpuPfdWaitStationFlag{wait}, pfd);
            GpuPfdSetSubWaitStationIdEncode(encoder, ws[wait], pfd);
            ++ws[wait];
        }
    }
    info.pfdCount = static_cast<uint8_t>(pfdCount);
    info.hasPrefetchAttr = pfdCount != 0 ? 1 : 0;
    // The count covers the span from the base to the largest distance, gaps included: distances 0
    // and 2 give 3.
    window.textureCount = pfdCount != 0 ? largestTexture + 1 : 0;
    window.samplerCount = pfdCount != 0 ? largestSampler + 1 : 0;

    // Totals.
    GpuIsdSetNumNormalAttrEncode(encoder, nadCount, ISD);
    if (!groups[0].empty()) {
        GpuIsdSetNormalVgprAddrEncode(encoder, static_cast<unsigned long>(groups[0].begin()->first), ISD);
    }
    GpuIsdSetNumPrefetchAttrEncode(encoder, pfdCount, ISD);
    if (!prefetches.empty()) {
        GpuIsdSetPrefetchVgprAddrEncode(encoder, prefetches.begin()->first, ISD);
    }
    // The same total goes to the ISD here and to the RSD below. Change both together, as
    // PatchLinkInfo does.
    GpuIsdSetNumPebCompEncode(encoder, pebBase + special, ISD);
    if ((slotMask >> SLOT_W & 1U) != 0) {
        GpuIsdSetWInPebEncode(encoder, GpuIsdWInPeb{1}, ISD);
    }
    if ((slotMask >> SLOT_Z & 1U) != 0) {
        GpuIsdSetZInPebEncode(encoder, GpuIsdZInPeb{1}, ISD);
    }
    if ((slotMask >> SLOT_PRIMITIVE_ID & 1U) != 0) {
        GpuIsdSetPidInPebEncode(encoder, GpuIsdPidInPeb{1}, ISD);
    }
    if ((slotMask >> SLOT_POINT_COORD & 1U) != 0) {
        GpuIsdSetPointCoordInPebEncode(encoder, GpuIsdPointCoordInPeb{1}, ISD);
    }
    GpuRsdSetNumPebCompEncode(encoder, pebBase + special, RSD);
    // Set only for a shader that has prefetches but no Nad elements, whose flags do not forbid it
    // and whose code is at most 512 bytes.
    const bool pfOnly = nadCount == 0 && pfdCount != 0 && (ebin.flags & FS_FLAG_NO_PF_ONLY_RELEASE) == 0 &&
                        ebin.code_size <= PF_ONLY_RELEASE_CODE_BYTES;
    if (pfOnly) {
        GpuFsdSetAllowPfOnlyVirtualReleaseEncode(encoder, 1U, FSD);
    }
    GpuFsdSetNumWs1AttrEncode(encoder, ws[1], FSD);
    GpuFsdSetNumWs2AttrEncode(encoder, ws[2], FSD);
    GpuFsdSetNumWs3AttrEncode(encoder, ws[3], FSD);
    if (nadCount != 0) {
        GpuDsdSetNormalAttrEnableEncode(encoder, GpuDsdNormalAttrEnable{1}, DSD);
    }
    if (pfdCount != 0) {
        GpuDsdSetPrefetchAttrEnableEncode(encoder, GpuDsdPrefetchAttrEnable{1}, DSD);
    }
    WriteMasks(encoder, flat, persp, protect);
    // The link records refer to inputs by position and iface ends with this call, so the inputs
    // are stored in that same order for PatchLinkInfo.
    if (separate) {
        sp.inputs.Clear();
        const VariableVector& inputs = iface.GetInputs();
        for (uint64_t i = 0; i < inputs.Size(); ++i) {
            if (!sp.inputs.PushBack(inputs[i])) {
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
        sp.specialCount = static_cast<uint16_t>(special);
        sp.pointCoordPebIndex = static_cast<uint16_t>(starts[SLOT_POINT_COORD]);
    }
    return EC_SUCCESS;
}

// Fits a separately built variant to the outputs it is linked with. It changes only what depends
// on the link: the attribute indexes, the PEB totals, the primitive ID flag and the masks. The
// masks are rebuilt from nothing rather than adjusted, so ranges of an earlier link do not linger.
ErrorCode FragmentShader::PatchLinkInfo(ShaderExtraInfo& extra, Encoder& encoder, uint32_t status)
{
    if (status >= FS_VARIANTS) {
        return EC_FAILURE;
    }
    const SpVariantData& data = m_spData.variants[status];
    Info& info = m_infos[status];
    uint32_t persp = 0;
    uint32_t flat = 0;
    uint32_t protect = 0xFFFFFFFF;
    MarkRange(persp, extra.auxDistanceOffset, extra.auxDistanceCount);
    MarkRange(persp, extra.cullDistanceOffset, extra.cullDistanceCount);
    InterfaceInfo iface(m_allocator, m_apiMode);
    ErrorCode result = iface.Init(data.inputs, extra.outputs, SHADER_KIND_FRAGMENT);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Taken from the stored build values and not from info, so that linking the same stage again
    // does not add the primitive ID's slot twice.
    info.pebSpecialCount = data.specialCount;
    info.pointCoordPebIndex = data.pointCoordPebIndex;
    const bool geometry = extra.hasGeometryShader || (extra.stageMask & (1U << SHADER_KIND_GEOMETRY)) != 0;
    // The linked program decides how the primitive ID arrives; a separate
    // stage built it as an ordinary varying.
    const bool pidNormal = geometry;
    // The primitive ID goes right before the point coordinate. If that was built at index 1, the
    // ID takes 1, the point coordinate moves to 2 and ordinary varyings shift up by one with
    // pebSpecialCount.
    if (data.hasPrimitiveIdInput != 0 && !pidNormal) {
        ++info.pebSpecialCount;
        ++info.pointCoordPebIndex;
        GpuIsdSetPidInPebEncode(encoder, GpuIsdPidInPeb{1}, ISD);
        info.pidInPeb = 1;
    } else {
        // Written even when it is 0, because an earlier link may have set the bit.
        GpuIsdSetPidInPebEncode(encoder, GpuIsdPidInPeb{0}, ISD);
        info.pidInPeb = 0;
    }
    const uint32_t special = info.pebSpecialCount;
    // Only fills the parameter: relink calls AttrIndexOf with CODE_ORDINARY, which never reads the
    // slot starts.
    const uint32_t starts[SLOTS] = {0, 0, 0, 0};
    const VariableVector& inputs = iface.GetInputs();
    const auto relink = [&](const FsLinkRecord& record, FsAttrRecord& written, unsigned element, bool nad,
                            bool clearsProtect) -> ErrorCode {
        if (record.inputIndex >= inputs.Size()) {
            return EC_FAILURE;
        }
        const Variable& v = inputs[record.inputIndex];
        uint32_t index = written.attrIndex;
        if (!IsNormalAttr(record.code, v.semantics, pidNormal)) {
            // A primitive ID built as a varying moves into its PEB slot,
            // which starts where the point coordinate started.
            if (record.code == SLOT_PRIMITIVE_ID || v.semantics == CMPBE_SEMANTICS_PRIMITIVE_ID) {
                index = data.pointCoordPebIndex;
            } else if (record.code == SLOT_POINT_COORD) {
                index = info.pointCoordPebIndex;
            } else {
                // W, Z and the constants keep their built index: the first two lie before the
                // inserted slot, and constants are not in the PEB.
                return EC_SUCCESS;
            }
        } else {
            index = AttrIndexOf(CODE_ORDINARY, v, record.relationLocation, record.componentMask, special, starts,
                                extra, false);
            if (v.linkedOutput != nullptr) {
                const uint32_t q = GetQualifierInterpolation(v.scalarType.aux_qualifier);
                if (q <= 1) {
                    MarkRange(persp, v.linkedOutput->offset, v.linkedOutput->scalarType.component_count);
                } else if (q == 2) {
                    MarkRange(flat, v.linkedOutput->offset, v.linkedOutput->scalarType.component_count);
                }
            }
            if (clearsProtect && index < CODE_CONSTANT_FIRST) {
                ClearProtect(protect, index, record.elementSize, special);
            }
        }
        if (nad) {
            GpuNadSetAttrIndexEncode(encoder, static_cast<unsigned short>(index), element);
        } else {
            GpuPfdSetAttrIndexEncode(encoder, index, element);
        }
        // Keeps the stored record in step with the descriptor word just written.
        written.attrIndex = static_cast<uint16_t>(index);
        return EC_SUCCESS;
    };
    if (m_spData.noVaryings == 0) {
        for (uint32_t i = 0; i < info.nadCount && i < DescLayout::Isd::NAD_COUNT; ++i) {
            result = relink(data.nads[i], info.nads[i], GpuIsdGetNadArrayElemOffset(i, ISD), true,
                            data.nads[i].kind == KIND_SPECIAL);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
        for (uint32_t i = 0; i < info.pfdCount && i < DescLayout::Isd::PFD_COUNT; ++i) {
            // Sample ops 5 and 6 of the hardware's numbering are the
            // compiler's 5 and 6 as well (the table maps them to
            // themselves and to 2): the element is fully written only
            // then, so only then are its protect bits released.
            const uint8_t op = data.pfds[i].sampleOp;
            // The stored op is the compiler's, so it is translated first; by the table, ops 1 and
            // 6 qualify here.
            const bool clears = op < PFD_SAMPLE_OP_COUNT && (PFD_SAMPLE_OPS[op] == 5 || PFD_SAMPLE_OPS[op] == 6);
            result = relink(data.pfds[i], info.pfds[i], GpuIsdGetPfdArrayElemOffset(i, ISD), false, clears);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    WriteMasks(encoder, flat, persp, protect);
    info.pebBase = static_cast<uint16_t>(extra.outputBytes[0]);
    GpuIsdSetNumPebCompEncode(encoder, uint32_t{info.pebBase} + info.pebSpecialCount, ISD);
    GpuRsdSetNumPebCompEncode(encoder, uint32_t{info.pebBase} + info.pebSpecialCount, RSD);
    return EC_SUCCESS;
}

// ---- blend variants --------------------------------------------------------------

ErrorCode BuildBlendPsoPayload(Utils::Vector<unsigned int>& words, const BlendVariantInfos& infos)
{
    // The words form a SetDesc group of their own in the given vector. Both callers first put the
    // words the variant builds on into that vector and then add these few overrides.
    CommandPayloads payloads(words);
    PayloadEncoder<1, CommandPayloads> encoder(&payloads);
    encoder.BeginSetDesc(0);
    // Only the low 32 bits of the address are written: 0x100000040 gives 0x40.
    GpuFsdSetPcEncode(encoder, static_cast<unsigned>(infos.pc & 0xFFFFFFFFU), FSD);
    GpuFsdSetIbCountEncode(encoder, 0U, FSD);
    GpuIsdSetLoadTileEnableEncode(encoder, infos.loadTileEnable != 0 ? 1U : 0U, ISD);
    GpuDsdSetLoadCmdEnableEncode(encoder, GpuDsdLoadCmdEnable{infos.loadCmdEnable != 0 ? 1U : 0U}, DSD);
    encoder.EndSetDesc();
    return payloads.HasError() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// Adds one record that takes its merge limits from the program. On failure the record is dropped
// again, so the list never keeps a half-filled one.
ErrorCode ConstructSingleBlendVariant(VariantBuildList& list, const ProgramVariantInfo& program,
                                      const BlendVariantInfos& infos)
{
    ProgramVariantBuildInfo* record = list.Add(infos.variantStatus, infos.apiMode);
    if (record == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    record->mergeCountCap = program.maxDrawMergeCount;
    record->mergeStageMask = program.uniformStageMask;
    record->mergeTlsSizeLog2 = program.tlsSizeLog2;
    record->tlsUsage = 0;
    // A separate stage has to carry its own base words in each record; otherwise the record holds
    // just the overrides.
    if (infos.separate != 0 && infos.baseWords != nullptr) {
        for (uint64_t i = 0; i < infos.baseWords->Size(); ++i) {
            if (!record->psoPayloads.PushBack((*infos.baseWords)[i])) {
                list.DropLast();
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
    }
    const ErrorCode result = BuildBlendPsoPayload(record->psoPayloads, infos);
    if (result != EC_SUCCESS) {
        list.DropLast();
    }
    return result;
}

// Like ConstructSingleBlendVariant, but the limits and both word lists come from a record already
// in the list, chosen by position. That record is left as it is.
ErrorCode AppendSingleBlendVariant(VariantBuildList& list, uint32_t source, const BlendVariantInfos& infos)
{
    if (source >= list.Count()) {
        return EC_FAILURE;
    }
    const ProgramVariantBuildInfo& from = list[source];
    ProgramVariantBuildInfo* record = list.Add(infos.variantStatus, infos.apiMode);
    if (record == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    record->mergeCountCap = from.mergeCountCap;
    record->mergeStageMask = from.mergeStageMask;
    record->mergeTlsSizeLog2 = from.mergeTlsSizeLog2;
    record->tlsUsage = from.tlsUsage;
    bool copied = true;
    // The flag ends both loops at the first failed insertion, and the failure is then reported
    // once below.
    for (uint64_t i = 0; i < from.payloads.Size() && copied; ++i) {
        copied = record->payloads.PushBack(from.payloads[i]);
    }
    for (uint64_t i = 0; i < from.psoPayloads.Size() && copied; ++i) {
        copied = record->psoPayloads.PushBack(from.psoPayloads[i]);
    }
    const ErrorCode result = copied ? BuildBlendPsoPayload(record->psoPayloads, infos) : EC_OUT_OF_HOST_MEMORY;
    if (result != EC_SUCCESS) {
        list.DropLast();
    }
    return result;
}

// Vulkan gets no blend variants. Elsewhere the choice depends on m_hasVariants: a stage that
// already has filter variants gets blend twins of them, any other stage gets a plain and a blend
// record.
ErrorCode FragmentShader::BuildBlendVariant(ShaderExtraInfo& extra)
{
    if (m_apiMode == ApiMode::VULKAN) {
        return EC_SUCCESS;
    }
    return m_hasVariants ? AppendBlendVariant(extra) : ConstructBlendVariant(extra);
}

ErrorCode FragmentShader::ConstructBlendVariant(ShaderExtraInfo& extra)
{
    const Info& plain = m_infos[AF_STATUS_PLAIN];
    // A stage without blend-call records has nothing to call a blend
    // shader from: no blend records, and a program that blends by program
    // cannot use it.
    if (plain.blendCodeBuffer == 0) {
        if (extra.blendLink != nullptr && extra.blendLink->programBlend) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "fragment shader: program blending without a blend-call site\n");
            return EC_FAILURE;
        }
        return EC_SUCCESS;
    }
    static const ProgramVariantInfo NO_PROGRAM{};
    const ProgramVariantInfo& program = extra.programVariant != nullptr ? *extra.programVariant : NO_PROGRAM;
    VariantBuildList local(m_allocator);
    // A separate stage keeps the list for its later link, while the local one is handed to the
    // program before this function returns.
    VariantBuildList& list = m_seperate ? m_spData.variantBuildInfos : local;
    BlendVariantInfos infos;
    infos.variantStatus = AF_STATUS_PLAIN;
    infos.apiMode = m_apiMode;
    infos.allocator = &m_allocator;
    // The first record repeats the stage's own entry point and load flags, so that the feature has
    // a value for running without the blend shader. The second starts at the blend-call code with
    // both load flags on.
    infos.pc = plain.pc;
    infos.loadTileEnable = plain.loadTile;
    infos.loadCmdEnable = plain.loadCmdEnable;
    infos.separate = m_seperate ? 1 : 0;
    infos.baseWords = &m_spData.words;
    ErrorCode result = ConstructSingleBlendVariant(list, program, infos);
    if (result != EC_SUCCESS) {
        return result;
    }
    infos.variantStatus = FS_STATUS_PLAIN_BLEND;
    infos.pc = plain.blendCodeBuffer;
    infos.loadTileEnable = 1;
    infos.loadCmdEnable = 1;
    result = ConstructSingleBlendVariant(list, program, infos);
    if (result != EC_SUCCESS) {
        // Removes the first record as well, since the plain variant alone would not make up the
        // feature.
        list.Clear();
        return result;
    }
    m_infos[FS_STATUS_PLAIN_BLEND] = plain;
    m_infos[FS_STATUS_PLAIN_BLEND].loadTile = 1;
    m_infos[FS_STATUS_PLAIN_BLEND].loadCmdEnable = 1;
    if (m_seperate) {
        // Gives the blend status link records of its own, so that PatchLinkInfo can be run for it
        // too.
        if (!m_spData.variants[FS_STATUS_PLAIN_BLEND].CopyFrom(m_spData.variants[AF_STATUS_PLAIN])) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    } else {
        VariantBuildInfoMap* features = FeatureMap(extra);
        if (features == nullptr ||
            !AddFeature(*features, VARIANT_FEATURE_ADVANCED_FILTER, list, extra.featureMask)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        if (extra.featureKey != nullptr) {
            *extra.featureKey |= GetFeatureKey(VARIANT_FEATURE_ADVANCED_FILTER, FS_STATUS_PLAIN_BLEND);
        }
    }
    // Set only after both records and their data are in place, so a failed build still counts as a
    // stage without variants.
    m_hasVariants = true;
    return EC_SUCCESS;
}

ErrorCode FragmentShader::AppendBlendVariant(ShaderExtraInfo& extra)
{
    // The filter variants wait in the stage's list (GLES builds them
    // there); the blend records join them before the list goes to the
    // program.
    VariantBuildList& list = m_spData.variantBuildInfos;
    // Both filter variants need a blend-call site; with just one of them, no blend record is added
    // at all.
    const bool callable =
        m_infos[AF_STATUS_FILTERED].blendCodeBuffer != 0 && m_infos[AF_STATUS_PLAIN].blendCodeBuffer != 0;
    if (!callable && extra.blendLink != nullptr && extra.blendLink->programBlend) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "fragment shader: program blending without a blend-call site\n");
        return EC_FAILURE;
    }
    if (callable) {
        // The source records are found by using the status value as list position, so both filter
        // variants must already be there.
        if (list.Count() < 2) {
            return EC_FAILURE;
        }
        BlendVariantInfos infos;
        infos.apiMode = m_apiMode;
        infos.allocator = &m_allocator;
        infos.loadTileEnable = 1;
        infos.loadCmdEnable = 1;
        const struct {
            uint32_t status;
            uint32_t source;
        } builds[] = {{FS_STATUS_FILTERED_BLEND, AF_STATUS_FILTERED}, {FS_STATUS_PLAIN_BLEND, AF_STATUS_PLAIN}};
        for (const auto& build : builds) {
            infos.variantStatus = build.status;
            // The blend twin starts at the blend-call code of its source variant and otherwise
            // inherits that variant's words.
            infos.pc = m_infos[build.source].blendCodeBuffer;
            const ErrorCode result = AppendSingleBlendVariant(list, build.source, infos);
            if (result != EC_SUCCESS) {
                return result;
            }
            m_infos[build.status] = m_infos[build.source];
            m_infos[build.status].loadTile = 1;
            m_infos[build.status].loadCmdEnable = 1;
        }
    }
    if (m_seperate) {
        if (callable && (!m_spData.variants[FS_STATUS_FILTERED_BLEND].CopyFrom(m_spData.variants[AF_STATUS_FILTERED]) ||
                         !m_spData.variants[FS_STATUS_PLAIN_BLEND].CopyFrom(m_spData.variants[AF_STATUS_PLAIN]))) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        return EC_SUCCESS;
    }
    // Reached without blend records too: the filter variants waiting in the list still have to be
    // given to the program.
    VariantBuildInfoMap* features = FeatureMap(extra);
    if (features == nullptr || !AddFeature(*features, VARIANT_FEATURE_ADVANCED_FILTER, list, extra.featureMask)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (callable && extra.featureKey != nullptr) {
        *extra.featureKey |= GetFeatureKey(VARIANT_FEATURE_ADVANCED_FILTER, FS_STATUS_FILTERED_BLEND);
    }
    return EC_SUCCESS;
}

}  // namespace Core
