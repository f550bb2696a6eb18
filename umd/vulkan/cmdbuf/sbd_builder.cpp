/*
 * Records the shader-binding descriptors of a program's stages: the words that point a stage at
 * its tables of constant buffers, textures, samplers and storage. BuildProgramSbd picks the walk
 * by pipeline kind and reaches the BuildSbd overload of a stage or BuildGraphicsSbd. From there a
 * Vulkan stage goes through CommonBuildInternalUniforms and UpdateCsharp, and a GLES stage through
 * BuildSbdGlesInternal. The builds share the bound-pipeline state, which remembers what was last
 * written so that unchanged fields can be skipped, and they report the touched sub-areas in
 * changeMask. GraphicsSbdIsCurrent asks the same questions without recording, so its tests have to
 * follow those of the build.
 */
#include "umd/vulkan/cmdbuf/sbd_builder.h"

#include <algorithm>
#include <array>

#include "umd/desc/command_area_dirty.h"
#include "umd/desc/sbd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/cmdbuf/rmu_builder.h"
#include "umd/vulkan/shader/compute_shader.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/shader/subpass_shading_shader.h"

namespace Core {

namespace {

// The graphics descriptors all lie in one area, so each position is the area's first bit plus the
// stage's offset within it.
constexpr unsigned DSC_BIT = DescLayout::Dsc::AREA_BIT;
constexpr unsigned VS_SBD_BIT = DSC_BIT + DescLayout::Dsc::VS_SBD;
constexpr unsigned FS_SBD_BIT = DSC_BIT + DescLayout::Dsc::FS_SBD;
constexpr unsigned BVS_SBD_BIT = DSC_BIT + DescLayout::Dsc::BVS_SBD;
constexpr unsigned TCS_SBD_BIT = DSC_BIT + DescLayout::Dsc::TCS_SBD;
constexpr unsigned TES_SBD_BIT = DSC_BIT + DescLayout::Dsc::TES_SBD;
// The compute stage's descriptor, 64 bits into the compute shader
// descriptor.
constexpr unsigned COMPUTE_SBD_BIT = 6464;
// The subpass-shading stage's, in the subpass-shading stage block.
constexpr unsigned SUBPASS_SHADING_SBD_BIT = 9600;
// The mask is compared for equality, so it stands for programs of exactly these two stages; one
// more stage bit makes the comparison fail.
constexpr uint32_t VERTEX_AND_FRAGMENT = (1U << SHADER_KIND_VERTEX) | (1U << SHADER_KIND_FRAGMENT);
constexpr uint32_t TESS_CONTROL_BIT = 1U << SHADER_KIND_TESS_CONTROL;
// Tables the driver places for a stage's descriptor start on 32 bytes.
constexpr uint32_t CSHARP_TABLE_ALIGNMENT = 32;
// Both bindless base addresses are written with this same position; the layout type given to
// SetDesc tells the two fields apart.
constexpr unsigned BINDLESS_BIT = 2048;
// The descriptor sizes turn an index within a set into a byte offset: texture index 3 lies 96
// bytes into its set, sampler index 3 lies 48 bytes in.
constexpr uint32_t TEXTURE_DESCRIPTOR_BYTES = 32;
constexpr uint32_t SAMPLER_DESCRIPTOR_BYTES = 16;
// A table's count field holds at most 16 entries.
constexpr uint32_t SBD_TABLE_ENTRIES = 16;

// The GLES per-stage set types that feed a shader-binding descriptor, in
// the order they are built.
constexpr uint32_t GLES_SET_SAMPLER = 0;
constexpr uint32_t GLES_SET_TEXTURE = 1;
constexpr uint32_t GLES_SET_STORAGE = 2;
constexpr uint32_t GLES_SET_UNIFORM = 4;
constexpr uint32_t GLES_SET_ORDER[] = {GLES_SET_UNIFORM, GLES_SET_SAMPLER, GLES_SET_TEXTURE, GLES_SET_STORAGE};

// A stage's internal uniforms, into one descriptor or, for a stage that
// also runs as the rendering pass's vertex stage, two.
ErrorCode InternalUniformSbd(const InternalUniformInfo& uniforms, ShaderKind kind, SbdEncoder& encoder,
                             CommandMemAllocator& allocator, uint32_t& changeMask, ResourceInfo& info, unsigned sbdBit,
                             bool renderingVertex, uint32_t dirtyBits = CommandAreaDirty::DRAW_SBD)
{
    // CommonBuildInternalUniforms fills in the count only when it differs from the one last
    // recorded, and UpdateCsharp leaves alone a field that holds -1. Together they reduce a
    // rebuild to the fields that need writing.
    CsharpInfo csharp;
    const ErrorCode result = CommonBuildInternalUniforms(info, allocator, kind, uniforms, csharp);
    // Leaving here keeps a failed allocation from reaching the descriptor: nothing has been
    // encoded for this stage and changeMask is untouched.
    if (result != EC_SUCCESS) {
        return result;
    }
    UpdateCsharp(encoder, changeMask, csharp, sbdBit, dirtyBits);
    // The second descriptor gets the same address and count, so both variants of the stage read
    // one table and no second one is allocated.
    if (renderingVertex) {
        UpdateCsharp(encoder, changeMask, csharp, VS_SBD_BIT, dirtyBits);
    }
    return EC_SUCCESS;
}

// The null table: address 0 with one entry, the word 0.
constexpr unsigned NULL_TABLE_WORD = 0;

// The merged address/count word of a table.  A table of no descriptors has
// nothing to point at: the null table, never a one-entry window onto
// whatever follows the address.
unsigned SbdTableWord(uint64_t address, uint32_t count)
{
    // Callers can pass address 0 for an unbound set without a check of their own, whatever the
    // count says.
    if (address == 0 || count == 0) {
        return NULL_TABLE_WORD;
    }
    if (count > SBD_TABLE_ENTRIES) {
        // The count field holds 16 entries at most; a shorter window would
        // let the shader index past it into whatever lies beyond.
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Shader binding table of %u descriptors exceeds 16, bound as empty.", count);
        return NULL_TABLE_WORD;
    }
    // The address is packed in units of 16 bytes, so its low four bits are lost and a table has to
    // start on such a boundary. Address 0x10040 with 3 descriptors becomes Pack(0x1004, 3).
    return DescLayout::Sbd::Csharp::Pack(static_cast<unsigned>(address >> 4), count);
}

// The set type selects which table field of the descriptor at `position` is written. The default
// case takes the uniform sets, so a new set type without a case of its own would overwrite the
// constant-buffer field.
void WriteSbdTable(SbdEncoder& encoder, uint32_t type, unsigned word, bool expanded, unsigned position)
{
    namespace Sbd = DescLayout::Sbd;
    switch (type) {
    case GLES_SET_SAMPLER:
        EncUtil::SetDesc<Sbd::Ssharp>(encoder, word, position);
        break;
    case GLES_SET_TEXTURE:
        EncUtil::SetDesc<Sbd::Tsharp>(encoder, word, position);
        // The form flag is written with every texture table, also as 0, so a set in the normal
        // form does not inherit the flag of an expanded one before it.
        GpuSbdSetTsharpExpFormEncode(encoder, expanded ? 1U : 0U, position);
        break;
    case GLES_SET_STORAGE:
        EncUtil::SetDesc<Sbd::Usharp>(encoder, word, position);
        break;
    default:
        EncUtil::SetDesc<Sbd::Csharp>(encoder, word, position);
        break;
    }
}

// Writes the same word into one descriptor per position in P. Sorting makes the writes go out in
// ascending bit order, whichever way round the template arguments were given.
template <unsigned... P>
void WriteSbdTableAt(SbdEncoder& encoder, uint32_t type, unsigned word, bool expanded)
{
    std::array<unsigned, sizeof...(P)> positions = {P...};
    std::sort(positions.begin(), positions.end());
    for (const unsigned position : positions) {
        WriteSbdTable(encoder, type, word, expanded, position);
    }
}

// Points a bindless slot at a whole set, or clears it when the address is 0. Any type but the
// sampler set lands in the second slot, so it is meant for sampler and texture sets alone.
void WriteBindlessSet(SbdEncoder& encoder, uint32_t type, uint64_t address)
{
    namespace Bindless = DescLayout::Bindless;
    const unsigned low = static_cast<unsigned>(address & 0xFFFFFFFFU);
    if (type == GLES_SET_SAMPLER) {
        EncUtil::SetDesc<Bindless::BindlessSet0BaseAddr>(encoder, low, BINDLESS_BIT);
    } else {
        EncUtil::SetDesc<Bindless::BindlessSet1BaseAddr>(encoder, low, BINDLESS_BIT);
    }
}

}  // namespace

// Writes only the constant-buffer fields that were filled in; -1 in a field means that it keeps
// its value. With both at -1 nothing is encoded and changeMask stays as it was. The address is
// expected already divided by 16: count 2 and address 0x1234 go out as one Pack(0x1234, 2), while
// count 2 alone changes just the count field.
void UpdateCsharp(SbdEncoder& encoder, uint32_t& changeMask, const CsharpInfo& csharp, unsigned sbdBit,
                  uint32_t dirtyBits)
{
    namespace Sbd = DescLayout::Sbd;
    if (csharp.count != -1) {
        // The mark goes with the write: a field encoded without its sub-area bit would not be
        // stored.
        changeMask |= dirtyBits;
        if (csharp.count == 0) {
            // No buffer: the word 0 (address 0, one entry).
            EncUtil::SetDesc<Sbd::CsharpPacked>(encoder, 0U, sbdBit);
        } else if (csharp.address != -1) {
            EncUtil::SetDesc<Sbd::Csharp>(
                encoder,
                Sbd::Csharp::Pack(static_cast<unsigned>(csharp.address), static_cast<unsigned>(csharp.count)),
                sbdBit);
        } else {
            GpuSbdSetCsharpCountEncode(encoder, static_cast<unsigned>(csharp.count), sbdBit);
        }
    } else if (csharp.address != -1) {
        // Reached when the table moved but its length did not, for instance when a fresh table of
        // the same number of buffers was allocated. The count in the descriptor still holds.
        changeMask |= dirtyBits;
        GpuSbdSetCsharpAddrEncode(encoder, static_cast<unsigned>(csharp.address), sbdBit);
    }
}

// Works out the address and count of a stage's internal constant buffers and leaves the encoding
// to UpdateCsharp. The count is compared with the one kept in the state for this shader kind. The
// address is filled in on each successful call with a count above 0, because the table may have
// moved.
ErrorCode CommonBuildInternalUniforms(ResourceInfo& info, CommandMemAllocator& allocator, ShaderKind kind,
                                      const InternalUniformInfo& uniforms, CsharpInfo& csharp)
{
    UnboundState room;
    BoundPipelineInfo& state = BuildStateOf(info, room);
    const uint32_t count = uniforms.csharpCount;
    // The size test guards the array against a shader kind it has no entry for; such a kind never
    // reports a count here.
    if (kind < state.internalUniformCounts.size() && state.internalUniformCounts[kind] != count) {
        state.internalUniformCounts[kind] = count;
        csharp.count = static_cast<int32_t>(count);
    }
    // No address is needed without buffers. If the count has just dropped to 0, UpdateCsharp
    // writes the zero word; if it was 0 before, both fields are unfilled and nothing is written.
    if (count == 0) {
        return EC_SUCCESS;
    }
    // The stage's own data is one 16-byte descriptor: a single buffer is
    // addressed where it lies; a stage that supplies buffer 0 beside others
    // gets a table of its own, the rest taken from the bound table.
    uint64_t table = info.constantBufferTable;
    // With several buffers of which the stage does not supply buffer 0, neither branch is taken
    // and the descriptor points straight at the bound table.
    if (count == 1) {
        table = uniforms.csharp;
    } else if ((uniforms.suppliedMask & 1U) != 0) {
        const uint64_t bytes = uint64_t{count} * GPU_CSHARP_BYTES;
        DevMemAllocInfo sysCache = SysCacheInfo();
        // The memory is reached by the CPU at the very address the descriptor will carry, which is
        // why the result is both cast to a pointer and packed below. The count is at least 2 here,
        // so there is always a tail to fill after entry 0.
        table = allocator.AllocSameVa(bytes, CSHARP_TABLE_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &sysCache);
        if (table == 0) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        // The whole table is zeroed first, because either source below may be missing and the
        // entries it would have filled must not hold leftovers from earlier use of the memory.
        auto* entries = reinterpret_cast<uint8_t*>(table);
        (void)memset_s(entries, bytes, 0, bytes);
        // Entries keep their index: entries 1 to count - 1 come from the same places in the bound
        // table, which must therefore hold at least `count` descriptors. With a count of 3,
        // entries 1 and 2 are copied and entry 0 is left for the stage's own.
        if (info.constantBufferTable != 0) {
            (void)memcpy_s(entries + GPU_CSHARP_BYTES, bytes - GPU_CSHARP_BYTES,
                           reinterpret_cast<const uint8_t*>(info.constantBufferTable) + GPU_CSHARP_BYTES,
                           bytes - GPU_CSHARP_BYTES);
        }
        // A stage whose own descriptor has no address keeps the zeroed entry 0.
        if (uniforms.csharp != 0) {
            (void)memcpy_s(entries, GPU_CSHARP_BYTES, reinterpret_cast<const void*>(uniforms.csharp),
                           GPU_CSHARP_BYTES);
        }
    }
    // Converted to the 16-byte units UpdateCsharp expects: a table at 0x7F001220 gives 0x7F00122.
    // A table address of 0 gives 0, not -1, so the descriptor is then written with address 0 and
    // does not keep an old one.
    csharp.address = static_cast<int32_t>(static_cast<uint32_t>(table >> 4));
    return EC_SUCCESS;
}

// Points the fragment descriptor at the tables of the prefetched textures and samplers. The two
// are tested apart, so rebinding a set that holds only samplers rewrites only the sampler word;
// the refresh flag rewrites both.
void SetupPrefetchTexture(SbdEncoder& encoder, uint32_t& changeMask, const PrefetchTextureInfo& prefetch,
                          ResourceInfo& info, unsigned sbdBit)
{
    UnboundState room;
    BoundPipelineInfo& state = BuildStateOf(info, room);
    // Read once up front, since the flag is cleared at the end and has to cover the texture and
    // the sampler table alike.
    const bool force = state.m_refreshPrefetch;
    // A table of no descriptors is the null table; so is one in a set
    // number past the bound slots, which names no memory.
    const auto tableWord = [&state](uint32_t set, uint32_t index, uint32_t bytes, uint32_t count) {
        if (count == 0 || set >= state.setAddresses.size()) {
            return NULL_TABLE_WORD;
        }
        // The table begins inside the set: a set at 0x20000 with texture index 2 gives 0x20040.
        // The offset is computed in 64 bits, and SbdTableWord still turns an oversized table into
        // the null table.
        return SbdTableWord(state.setAddresses[set] + uint64_t{bytes} * index, count);
    };
    bool written = false;
    // The set-change mask and the prefetch mask share their bit numbering; one common bit means
    // that a set these descriptors come from was rebound and its address may be different.
    if (force || (state.setChangedMask & prefetch.textureSetMask) != 0) {
        EncUtil::SetDesc<DescLayout::Sbd::Tsharp>(
            encoder,
            tableWord(prefetch.textureSet, prefetch.textureIndex, TEXTURE_DESCRIPTOR_BYTES, prefetch.textureCount),
            sbdBit);
        written = true;
    }
    if (force || (state.setChangedMask & prefetch.samplerSetMask) != 0) {
        EncUtil::SetDesc<DescLayout::Sbd::Ssharp>(
            encoder,
            tableWord(prefetch.samplerSet, prefetch.samplerIndex, SAMPLER_DESCRIPTOR_BYTES, prefetch.samplerCount),
            sbdBit);
        written = true;
    }
    // The sub-area is marked only after a real write, so a draw with unchanged sets adds nothing
    // to what has to be stored.
    if (written) {
        changeMask |= CommandAreaDirty::DRAW_SBD;
    }
    // The set-change bits stay: the build clears those of the program's
    // sets once every stage has been built.
    state.m_refreshPrefetch = false;
}

// Rebuilds the table words of one GLES stage from its per-type set slots. A slot that is dirty
// gets the address now bound, and a slot whose set the program dropped gets the null table; the
// rest are skipped. Nothing is allocated, so it cannot fail. K selects the slots and P lists the
// descriptors that receive the same words.
template <ShaderKind K, unsigned... P>
void BuildSbdGlesInternal(SbdEncoder& encoder, uint32_t& changeMask, ResourceInfo& info)
{
    // GLES set slots exist only with a bound state that carries them; without one there is nothing
    // to build from.
    if (info.pipelineInfo == nullptr || info.pipelineInfo->m_glesSetStates == nullptr) {
        return;
    }
    BoundPipelineInfo& state = *info.pipelineInfo;
    // The compute descriptor lies in a different sub-area from those of a draw, so a dispatch must
    // not mark the draw's.
    const uint32_t stageBits = K == SHADER_KIND_COMPUTE ? CommandAreaDirty::CSD : CommandAreaDirty::DRAW_SBD;
    for (const uint32_t type : GLES_SET_ORDER) {
        // One index serves both arrays: the slot's bookkeeping and the bound address of the same
        // set.
        const uint32_t index = GetSetIndex(K, type);
        static_assert(GetSetIndex(K, GLES_SET_UNIFORM) < GLES_SET_SLOTS, "a stage kind without set slots");
        GlesSetState& slot = state.m_glesSetStates[index];
        uint64_t address = 0;
        bool expanded = false;
        if (slot.dirty != 0) {
            // Only a dirty slot reads the bound address. A slot that is being dropped keeps
            // address 0 and so ends in the null table.
            address = state.setAddresses[index];
            expanded = type == GLES_SET_TEXTURE && state.m_textureSetExpanded;
        } else if (slot.count == 0 || state.program == nullptr ||
                   state.program->GetDescriptorSetLayout(K, type) != nullptr) {
            // An untouched slot needs no work when it is already empty, when there is no program
            // to ask, or when the program still declares the set.
            continue;
        } else {
            // The program no longer declares the set: its table goes.
            slot.count = 0;
        }
        const bool fragmentBindless =
            K == SHADER_KIND_FRAGMENT && (type == GLES_SET_SAMPLER || type == GLES_SET_TEXTURE);
        // Only the fragment stage's sampler and texture sets may outgrow the 16 entries of a
        // table; for the others SbdTableWord binds a larger set as empty.
        if (fragmentBindless) {
            // Exactly one of the table and the bindless slot points at the
            // set: the table up to 16 descriptors, the slot beyond; the
            // other is cleared when the set moves between them.
            const bool wasBindless = slot.previousCount > SBD_TABLE_ENTRIES;
            // Going from 8 to 20 descriptors writes the bindless slot and nulls the table, marking
            // both sub-areas. Going from 20 to another set of 20 rewrites the bindless slot alone,
            // as the table was nulled at the first move.
            if (address != 0 && slot.count > SBD_TABLE_ENTRIES) {
                WriteBindlessSet(encoder, type, address);
                changeMask |= CommandAreaDirty::DRAW_TABLES;
                if (!wasBindless) {
                    WriteSbdTableAt<P...>(encoder, type, NULL_TABLE_WORD, expanded);
                    changeMask |= CommandAreaDirty::DRAW_SBD;
                }
            } else if (address == 0 && wasBindless) {
                // A large set has gone away. The table word was nulled when the set became
                // bindless, so only the bindless slot is left to clear.
                WriteBindlessSet(encoder, type, 0);
                changeMask |= CommandAreaDirty::DRAW_TABLES;
            } else {
                // A small or empty set lives in the table. Going from 20 to 8 descriptors writes
                // the table here and then clears the bindless slot below, so that it does not keep
                // pointing at the old set.
                WriteSbdTableAt<P...>(encoder, type, SbdTableWord(address, slot.count), expanded);
                changeMask |= CommandAreaDirty::DRAW_SBD;
                if (address != 0 && wasBindless) {
                    WriteBindlessSet(encoder, type, 0);
                    changeMask |= CommandAreaDirty::DRAW_TABLES;
                }
            }
            // These two types finish here because the null tracking below knows only of the table
            // word, not of the bindless slot.
            slot.dirty = 0;
            continue;
        }
        // The uniform-stage mask has a say only for the vertex and fragment stages; with their bit
        // clear, a bound uniform set is replaced by the null table. Other stages get their uniform
        // set regardless of the mask.
        const bool readsUniforms = (state.m_uniformStageMask & (1U << K)) != 0;
        const bool unused =
            type == GLES_SET_UNIFORM && (K == SHADER_KIND_VERTEX || K == SHADER_KIND_FRAGMENT) && !readsUniforms;
        const unsigned word = unused ? NULL_TABLE_WORD : SbdTableWord(address, slot.count);
        // The descriptor already holds the null table, so writing it again would only mark the
        // sub-area for no change. The slot still counts as handled and loses its dirty flag.
        if (word == NULL_TABLE_WORD && slot.nullWritten != 0) {
            slot.dirty = 0;
            continue;
        }
        WriteSbdTableAt<P...>(encoder, type, word, expanded);
        // Remembers the kind of word now in the descriptor. A real table resets the mark, so that
        // the next unbind writes the null table again.
        slot.nullWritten = word == NULL_TABLE_WORD ? 1 : 0;
        changeMask |= stageBits;
        slot.dirty = 0;
    }
}

// The template body lives in this source file, so code elsewhere can link only against the
// combinations listed here. A stage with a rendering variant has two entries, one that also writes
// the vertex descriptor and one that does not.
template void BuildSbdGlesInternal<SHADER_KIND_VERTEX, BVS_SBD_BIT, VS_SBD_BIT>(SbdEncoder&, uint32_t&, ResourceInfo&);
template void BuildSbdGlesInternal<SHADER_KIND_VERTEX, BVS_SBD_BIT>(SbdEncoder&, uint32_t&, ResourceInfo&);
template void BuildSbdGlesInternal<SHADER_KIND_TESS_CONTROL, TCS_SBD_BIT>(SbdEncoder&, uint32_t&, ResourceInfo&);
template void BuildSbdGlesInternal<SHADER_KIND_TESS_EVALUATION, TES_SBD_BIT, VS_SBD_BIT>(SbdEncoder&, uint32_t&,
                                                                                         ResourceInfo&);
template void BuildSbdGlesInternal<SHADER_KIND_TESS_EVALUATION, TES_SBD_BIT>(SbdEncoder&, uint32_t&, ResourceInfo&);
template void BuildSbdGlesInternal<SHADER_KIND_FRAGMENT, FS_SBD_BIT>(SbdEncoder&, uint32_t&, ResourceInfo&);
template void BuildSbdGlesInternal<SHADER_KIND_COMPUTE, COMPUTE_SBD_BIT>(SbdEncoder&, uint32_t&, ResourceInfo&);

// Builds vertex, fragment, tessellation control and tessellation evaluation in that order and
// stops at the first error. What earlier stages encoded and marked stays in the encoder and
// changeMask, so after an error the caller has a partly built set of descriptors.
ErrorCode BuildGraphicsSbd(const GraphicsStages& stages, uint32_t programStageMask, SbdEncoder& encoder,
                           CommandMemAllocator& allocator, uint32_t& changeMask, ResourceInfo& info)
{
    UnboundState room;
    BoundPipelineInfo& state = BuildStateOf(info, room);
    // Graphics programs always have both stages; a stand-in may lack one.
    if (const VertexShader* vertex = stages.vertex; vertex != nullptr) {
        // The two interfaces keep their bindings differently: GLES stages take theirs from the set
        // slots, while Vulkan stages have internal uniforms that may need memory. That is why only
        // the Vulkan path returns a result.
        if (vertex->GetApiMode() == ApiMode::GLES) {
            if (vertex->HasRenderingVariant()) {
                BuildSbdGlesInternal<SHADER_KIND_VERTEX, BVS_SBD_BIT, VS_SBD_BIT>(encoder, changeMask, info);
            } else {
                BuildSbdGlesInternal<SHADER_KIND_VERTEX, BVS_SBD_BIT>(encoder, changeMask, info);
            }
        } else {
            const ErrorCode result =
                InternalUniformSbd(vertex->GetInternalUniformInfo(), SHADER_KIND_VERTEX, encoder, allocator,
                                   changeMask, info, BVS_SBD_BIT, vertex->HasRenderingVariant());
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    if (const FragmentShader* fragment = stages.fragment; fragment != nullptr) {
        // The resource-mapping build may rewrite the filter fields, which
        // are stored only when their sub-area is marked.
        if (AfsharpIsDirty(fragment->GetAdvancedTextureFilterInfo(), state)) {
            changeMask |= CommandAreaDirty::DRAW_SBD;
        }
        if (fragment->GetApiMode() == ApiMode::GLES) {
            BuildSbdGlesInternal<SHADER_KIND_FRAGMENT, FS_SBD_BIT>(encoder, changeMask, info);
        } else {
            // The prefetched tables depend on the fragment variant now selected, so the variant
            // has to be settled in the state before this build runs.
            SetupPrefetchTexture(encoder, changeMask, fragment->GetInfo(state.variant).prefetchResources, info,
                                 FS_SBD_BIT);
            const ErrorCode result =
                InternalUniformSbd(fragment->GetInternalUniformInfo(), SHADER_KIND_FRAGMENT, encoder, allocator,
                                   changeMask, info, FS_SBD_BIT, false);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    // The control bit admits both tessellation stages; an evaluation stage without it is not
    // built. These stages come after the vertex stage, so if both write the vertex descriptor, the
    // evaluation stage's words are recorded last.
    if (programStageMask != VERTEX_AND_FRAGMENT && (programStageMask & TESS_CONTROL_BIT) != 0) {
        if (stages.tessControl != nullptr) {
            const ErrorCode result = stages.tessControl->BuildSbd(encoder, allocator, changeMask, info);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
        if (stages.tessEvaluation != nullptr) {
            const ErrorCode result = stages.tessEvaluation->BuildSbd(encoder, allocator, changeMask, info);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    return EC_SUCCESS;
}

// Repeats the write conditions of BuildGraphicsSbd for a vertex and fragment pair without touching
// the state. One failed condition is enough for false, which costs just a rebuild, whereas a wrong
// true would leave a draw on old tables. A write condition added to the build therefore has to be
// added here too. Tessellation stages are not looked at; GraphicsSbdHolds rules them out by the
// stage mask.
bool GraphicsSbdIsCurrent(const GraphicsStages& stages, const BoundPipelineInfo& state)
{
    const VertexShader* vertex = stages.vertex;
    const FragmentShader* fragment = stages.fragment;
    if (vertex == nullptr || fragment == nullptr || vertex->GetApiMode() != ApiMode::VULKAN ||
        fragment->GetApiMode() != ApiMode::VULKAN) {
        // GLES stages always answer false, because their dirty slots are not examined here.
        return false;
    }
    // A Vulkan stage's internal uniforms are its own descriptor, alone or
    // heading a table the build makes afresh from the same words (draws
    // bind no constant-buffer table): with the count as last written, the
    // build writes what it wrote before.
    if (state.internalUniformCounts[SHADER_KIND_VERTEX] != vertex->GetInternalUniformInfo().csharpCount ||
        state.internalUniformCounts[SHADER_KIND_FRAGMENT] != fragment->GetInternalUniformInfo().csharpCount) {
        return false;
    }
    const PrefetchTextureInfo& prefetch = fragment->GetInfo(state.variant).prefetchResources;
    // These are the conditions under which SetupPrefetchTexture writes, together with the filter
    // check that marks the sub-area.
    return !state.m_refreshPrefetch &&
           (state.setChangedMask & (prefetch.textureSetMask | prefetch.samplerSetMask)) == 0 &&
           !AfsharpIsDirty(fragment->GetAdvancedTextureFilterInfo(), state);
}

// Tells whether the descriptors still hold and, if so, which sets the answer rests on. A caller
// may keep the answer only while none of those sets is rebound.
bool GraphicsSbdHolds(const Program& program, const BoundPipelineInfo& state, uint32_t& setMask)
{
    // Cleared before the first return, so a false result always comes with an empty mask.
    setMask = 0;
    if (program.GetInfo().stageMask != VERTEX_AND_FRAGMENT) {
        return false;
    }
    GraphicsStages stages;
    stages.vertex = program.GetGraphicShader<VertexShader>();
    stages.fragment = program.GetGraphicShader<FragmentShader>();
    if (!GraphicsSbdIsCurrent(stages, state)) {
        return false;
    }
    // The fragment stage can be used without a check because GraphicsSbdIsCurrent returns false
    // when it is missing. Texture mask 2 and sampler mask 4 give a setMask of 6.
    const PrefetchTextureInfo& prefetch = stages.fragment->GetInfo(state.variant).prefetchResources;
    setMask = prefetch.textureSetMask | prefetch.samplerSetMask;
    return true;
}

void ClearBuiltSetChanges(ResourceInfo& info, uint32_t programSets)
{
    // Only the sets this program reads have been consumed: a change to any
    // other set still concerns the next program bound, whose tables would
    // otherwise keep the set's old address.
    if (info.pipelineInfo != nullptr) {
        // With changes 0b1011 and a program reading 0b0011, 0b1000 is left for a later program. A
        // mask of 0 clears nothing.
        info.pipelineInfo->setChangedMask &= ~programSets;
    }
}

// The control stage never doubles as the rendering pass's vertex stage, so it writes its own
// descriptor only.
ErrorCode BuildSbd(const TessellationControlShader& stage, SbdEncoder& encoder, CommandMemAllocator& allocator,
                   uint32_t& changeMask, ResourceInfo& info)
{
    if (stage.GetApiMode() == ApiMode::GLES) {
        BuildSbdGlesInternal<SHADER_KIND_TESS_CONTROL, TCS_SBD_BIT>(encoder, changeMask, info);
        return EC_SUCCESS;
    }
    return InternalUniformSbd(stage.GetInternalUniformInfo(), SHADER_KIND_TESS_CONTROL, encoder, allocator, changeMask,
                              info, TCS_SBD_BIT, false);
}

// With a rendering variant, the evaluation stage's words also go to the vertex descriptor. Both
// interfaces follow that flag, GLES through the list of positions and Vulkan through the last
// argument of InternalUniformSbd.
ErrorCode BuildSbd(const TessellationEvaluationShader& stage, SbdEncoder& encoder, CommandMemAllocator& allocator,
                   uint32_t& changeMask, ResourceInfo& info)
{
    if (stage.GetApiMode() == ApiMode::GLES) {
        if (stage.renderingVariant) {
            BuildSbdGlesInternal<SHADER_KIND_TESS_EVALUATION, TES_SBD_BIT, VS_SBD_BIT>(encoder, changeMask, info);
        } else {
            BuildSbdGlesInternal<SHADER_KIND_TESS_EVALUATION, TES_SBD_BIT>(encoder, changeMask, info);
        }
        return EC_SUCCESS;
    }
    return InternalUniformSbd(stage.GetInternalUniformInfo(), SHADER_KIND_TESS_EVALUATION, encoder, allocator,
                              changeMask, info, TES_SBD_BIT, stage.renderingVariant);
}

ErrorCode BuildSbd(const ComputeShader& stage, SbdEncoder& encoder, CommandMemAllocator& allocator,
                   uint32_t& changeMask, ResourceInfo& info)
{
    // The resource-mapping build rewrites the filter fields after the
    // sub-areas to store have been chosen.
    UnboundState room;
    // Without a bound state the check runs against a fresh record in `room`, which has to outlive
    // the reference returned for it.
    if (AfsharpIsDirty(stage.GetAdvancedTextureFilterInfo(), BuildStateOf(info, room))) {
        changeMask |= CommandAreaDirty::CSD;
    }
    if (stage.GetApiMode() == ApiMode::GLES) {
        BuildSbdGlesInternal<SHADER_KIND_COMPUTE, COMPUTE_SBD_BIT>(encoder, changeMask, info);
        return EC_SUCCESS;
    }
    // The sub-area is passed explicitly, since the default argument would mark the draw's
    // descriptors and leave the compute ones unstored.
    return InternalUniformSbd(stage.GetInternalUniformInfo(), SHADER_KIND_COMPUTE, encoder, allocator, changeMask, info,
                              COMPUTE_SBD_BIT, false, CommandAreaDirty::CSD);
}

ErrorCode BuildSbd(const SubpassShadingShader& stage, SbdEncoder& encoder, CommandMemAllocator& allocator,
                   uint32_t& changeMask, ResourceInfo& info)
{
    // The two bits are always raised together, for the uniforms and for the filter fields alike.
    constexpr uint32_t SUBPASS_SHADING_SBD_DIRTY = CommandAreaDirty::SSDCD | CommandAreaDirty::SSDSC;
    const ErrorCode result =
        InternalUniformSbd(stage.GetInternalUniformInfo(), SHADER_KIND_SUBPASS_SHADING, encoder, allocator, changeMask,
                           info, SUBPASS_SHADING_SBD_BIT, false, SUBPASS_SHADING_SBD_DIRTY);
    UnboundState room;
    // The filter is looked at only after the uniforms succeeded; on an error the caller gets the
    // result without this extra mark.
    if (result == EC_SUCCESS && AfsharpIsDirty(stage.GetAdvancedTextureFilterInfo(), BuildStateOf(info, room))) {
        changeMask |= SUBPASS_SHADING_SBD_DIRTY;
    }
    return result;
}

namespace {

// What the walk reads of the recording view and of the compiled body: the
// pipeline kind, and the descriptor sets the program reads (the body keeps
// no such figure: nothing of a later program's set changes is consumed).
PipelineKind KindOf(const Program& program)
{
    return program.kind;
}

// The overloads give the recording view and the compiled body one face, so that a single
// BuildProgramSbd template serves both.
PipelineKind KindOf(const ProgramInternal& program)
{
    return static_cast<PipelineKind>(program.GetPipelineKind());
}

uint32_t SetsOf(const Program& program)
{
    return program.GetInfo().descriptorSetMask;
}

uint32_t SetsOf(const ProgramInternal&)
{
    // An empty mask turns ClearBuiltSetChanges into a no-op for the compiled body.
    return 0;
}

}  // namespace

// The walk is chosen at compile time, except for PIPELINE_KIND_NONE, which looks at the program's
// kind at run time and calls back in with a concrete kind. A K that is neither NONE, compute nor
// subpass shading takes the graphics walk.
template <PipelineKind K, typename P>
ErrorCode BuildProgramSbd(const P& program, SbdEncoder& encoder, CommandMemAllocator& allocator,
                          uint32_t& changeMask, ResourceInfo& info)
{
    if constexpr (K == PIPELINE_KIND_NONE) {
        // The advanced-draw tables: the path of the program's own kind;
        // any other kind has no descriptors to build.
        switch (KindOf(program)) {
        case PIPELINE_KIND_GRAPHICS:
            return BuildProgramSbd<PIPELINE_KIND_GRAPHICS>(program, encoder, allocator, changeMask, info);
        case PIPELINE_KIND_COMPUTE:
            return BuildProgramSbd<PIPELINE_KIND_COMPUTE>(program, encoder, allocator, changeMask, info);
        case PIPELINE_KIND_SUBPASS_SHADING:
            return BuildProgramSbd<PIPELINE_KIND_SUBPASS_SHADING>(program, encoder, allocator, changeMask, info);
        default:
            return EC_SUCCESS;
        }
    } else {
        ErrorCode result = EC_SUCCESS;
        if constexpr (K == PIPELINE_KIND_COMPUTE) {
            // A program without the stage counts as built: nothing is encoded and the resource
            // changes are still marked as consumed below.
            if (const ComputeShader* compute = program.GetComputeShader(); compute != nullptr) {
                result = compute->BuildSbd(encoder, allocator, changeMask, info);
            }
        } else if constexpr (K == PIPELINE_KIND_SUBPASS_SHADING) {
            if (const SubpassShadingShader* shading = program.GetSubpassShadingShader(); shading != nullptr) {
                result = shading->BuildSbd(encoder, allocator, changeMask, info);
            }
        } else {
            GraphicsStages stages;
            // The `template` keyword is required because P is a template parameter; without it the
            // compiler would read the angle bracket as a comparison.
            stages.vertex = program.template GetGraphicShader<VertexShader>();
            stages.tessControl = program.template GetGraphicShader<TessellationControlShader>();
            stages.tessEvaluation = program.template GetGraphicShader<TessellationEvaluationShader>();
            stages.fragment = program.template GetGraphicShader<FragmentShader>();
            result = BuildGraphicsSbd(stages, program.GetInfo().stageMask, encoder, allocator, changeMask, info);
            // The bits are cleared after all stages are through, because stages share sets, and
            // only on success, so that a failed build leaves them for the next attempt.
            if (result == EC_SUCCESS) {
                // The dispatch paths consume their set changes themselves,
                // with the bindless sub-area they mark.
                ClearBuiltSetChanges(info, SetsOf(program));
            }
        }
        // An error returns before the resource mask is reset, so those changes are still on record
        // afterwards.
        if (result != EC_SUCCESS) {
            return result;
        }
        if (info.pipelineInfo != nullptr) {
            info.pipelineInfo->m_resourceDirtyMask = 0;
        }
        return EC_SUCCESS;
    }
}

template <PipelineKind K, typename Encoder>
ErrorCode Program::BuildSbd(Encoder& encoder, CommandMemAllocator& allocator, uint32_t& changeMask,
                            ResourceInfo& info) const
{
    // The recording view: the compiled body's graphics stages, and the
    // compute stage the front holds (the body keeps none of its own).
    return BuildProgramSbd<K>(*this, encoder, allocator, changeMask, info);
}

template <PipelineKind K, typename Encoder>
ErrorCode ProgramInternal::BuildSbd(Encoder& encoder, CommandMemAllocator& allocator, uint32_t& changeMask,
                                    ResourceInfo& info) const
{
    return BuildProgramSbd<K>(*this, encoder, allocator, changeMask, info);
}

template <typename Encoder>
ErrorCode TessellationControlShader::BuildSbd(Encoder& encoder, CommandMemAllocator& allocator,
                                              uint32_t& changeMask, ResourceInfo& info) const
{
    // The qualification matters: inside this member the plain name finds the member template
    // itself and hides the overloads of the namespace. The type of *this then selects the
    // overload.
    return Core::BuildSbd(*this, encoder, allocator, changeMask, info);
}

template <typename Encoder>
ErrorCode TessellationEvaluationShader::BuildSbd(Encoder& encoder, CommandMemAllocator& allocator,
                                                 uint32_t& changeMask, ResourceInfo& info) const
{
    return Core::BuildSbd(*this, encoder, allocator, changeMask, info);
}

template <typename Encoder>
ErrorCode ComputeShader::BuildSbd(Encoder& encoder, CommandMemAllocator& allocator, uint32_t& changeMask,
                                  ResourceInfo& info) const
{
    return Core::BuildSbd(*this, encoder, allocator, changeMask, info);
}

template <typename Encoder>
ErrorCode SubpassShadingShader::BuildSbd(Encoder& encoder, CommandMemAllocator& allocator, uint32_t& changeMask,
                                         ResourceInfo& info) const
{
    return Core::BuildSbd(*this, encoder, allocator, changeMask, info);
}

// The member templates are defined in this source file, so callers elsewhere depend on these
// instantiations. Another encoder type or pipeline kind needs its own line here, or the link
// fails.
template ErrorCode Program::BuildSbd<PIPELINE_KIND_GRAPHICS, SbdEncoder>(SbdEncoder&, CommandMemAllocator&,
                                                                         uint32_t&, ResourceInfo&) const;
template ErrorCode Program::BuildSbd<PIPELINE_KIND_COMPUTE, SbdEncoder>(SbdEncoder&, CommandMemAllocator&,
                                                                        uint32_t&, ResourceInfo&) const;
template ErrorCode Program::BuildSbd<PIPELINE_KIND_SUBPASS_SHADING, SbdEncoder>(SbdEncoder&, CommandMemAllocator&,
                                                                                uint32_t&, ResourceInfo&) const;
template ErrorCode Program::BuildSbd<PIPELINE_KIND_NONE, SbdEncoder>(SbdEncoder&, CommandMemAllocator&, uint32_t&,
                                                                     ResourceInfo&) const;
template ErrorCode ProgramInternal::BuildSbd<PIPELINE_KIND_GRAPHICS, SbdEncoder>(SbdEncoder&, CommandMemAllocator&,
                                                                                 uint32_t&, ResourceInfo&) const;
template ErrorCode ProgramInternal::BuildSbd<PIPELINE_KIND_COMPUTE, SbdEncoder>(SbdEncoder&, CommandMemAllocator&,
                                                                                uint32_t&, ResourceInfo&) const;
template ErrorCode ProgramInternal::BuildSbd<PIPELINE_KIND_SUBPASS_SHADING, SbdEncoder>(SbdEncoder&,
                                                                                        CommandMemAllocator&,
                                                                                        uint32_t&,
                                                                                        ResourceInfo&) const;
template ErrorCode ProgramInternal::BuildSbd<PIPELINE_KIND_NONE, SbdEncoder>(SbdEncoder&, CommandMemAllocator&,
                                                                             uint32_t&, ResourceInfo&) const;
// The stage members take no pipeline kind, so one instantiation for each stage type is enough.
template ErrorCode TessellationControlShader::BuildSbd<SbdEncoder>(SbdEncoder&, CommandMemAllocator&, uint32_t&,
                                                                   ResourceInfo&) const;
template ErrorCode TessellationEvaluationShader::BuildSbd<SbdEncoder>(SbdEncoder&, CommandMemAllocator&,
                                                                      uint32_t&, ResourceInfo&) const;
template ErrorCode ComputeShader::BuildSbd<SbdEncoder>(SbdEncoder&, CommandMemAllocator&, uint32_t&,
                                                       ResourceInfo&) const;
template ErrorCode SubpassShadingShader::BuildSbd<SbdEncoder>(SbdEncoder&, CommandMemAllocator&, uint32_t&,
                                                              ResourceInfo&) const;

}  // namespace Core
