/*
 * Builds the texture and sampler descriptor tables that one shader stage reads in a draw.
 * cstate_build_stage_textures checks the list serial, dirty bits and last table addresses kept in
 * the draw state, then reuses both tables, rebuilds the samplers alone, or carves and fills both
 * from the descriptor arena. Samplers are filled before textures, because the texture pass may
 * still rewrite a sampler when it cuts the levels of an ASTC texture. One texture that needs
 * border colour or crop data switches the whole table from compact to expanded entries. Filling a
 * texture entry also carries out its pending level copies and collects the per-texture bits handed
 * to the store_builtin callback.
 */
#include "gles/cstate/draw/pso/cstate_stage_textures.h"

#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/cmem.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "umd/desc/gpu_view_format.h"
#include "umd/utils/secure/securec.h"
#include "umd/utils/core/bits.h"

namespace T = cstate_tsharp;
namespace TE = cstate_tsharp_ext;
namespace S = cstate_ssharp;

namespace {

constexpr uint32_t kSamplerBytes = 16;
// Size of a compact texture entry. An expanded entry starts with the same bytes, so its extension
// words begin at this offset.
constexpr uint32_t kCompactBytes = 32;
// First slot and one-past-last slot of the range whose samplers may get clamp-to-edge wrapping:
// 192 to 287.
constexpr uint32_t kExternalGroupFirst = 192;
constexpr uint32_t kExternalGroupEnd = 288;
constexpr uint32_t kClampToEdge = 2;
constexpr uint32_t kClampToBorder = 3;
constexpr uint32_t kMipmapNone = 2;
constexpr uint32_t kBorderFromExt = 3;
constexpr uint32_t kLodLimit = 896;
// The most copies one batch of pending level images holds.
constexpr uint32_t kMaxLevelCopies = 1024;
constexpr uint32_t kKindPlain = 3;
constexpr uint32_t kKindCrop = 5;
constexpr uint32_t kViewType1D = 0;
constexpr uint32_t kViewType2D = 1;
constexpr uint32_t kViewType3D = 2;
constexpr uint32_t kViewTypeCube = 3;
constexpr uint32_t kViewTypeBuffer = 4;
constexpr uint32_t kViewTypeCrop = 5;
// The usage masks overlap on purpose of the tests below: usage 0x2 means nearest and no bias, 0x8
// means no anisotropy and no bias, and 0x10 turns off anisotropy alone.
constexpr uint32_t kUsageNearest = 1u << 1;
constexpr uint32_t kUsageNoAnisotropy = (1u << 3) | (1u << 4);
constexpr uint32_t kUsageNoBias = (1u << 1) | (1u << 3);
constexpr uint32_t kChromaMidpoint = 4;

// Table addresses travel as 64-bit integers in the result and the draw state. At() turns them back
// into pointers the CPU writes through, and address 0 becomes null.
uint64_t Address(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}
template <typename P>
P* At(uint64_t address)
{
    return reinterpret_cast<P*>(static_cast<uintptr_t>(address));
}

// The slot must be below 32, the width of the mask.
bool Bit(uint32_t mask, uint32_t slot)
{
    return (mask >> slot & 1u) != 0;
}

// The accepted ids run from 9 to 44 in steps of 7.
bool BumpFormat(uint32_t id)
{
    return id == 9 || id == 16 || id == 23 || id == 30 || id == 37 || id == 44;
}

// Which chroma directions a YUV format halves: bit 0 width, bit 1 height.
uint32_t ChromaHalving(uint32_t id)
{
    // 4:4:4 falls to the default with the non-YUV formats, since its chroma planes have full size.
    switch (Gpu::GetViewFormatLayout(id).chroma) {
    case Gpu::CHROMA_420:
        return 3;
    case Gpu::CHROMA_422:
        return 1;
    default:
        return 0;
    }
}

// The descriptor's code of a YUV format's chroma sampling.
uint32_t YuvCode(uint32_t id)
{
    // The codes stay within 0 to 3, so each fits the two-bit field that NoteBuiltins packs it
    // into.
    switch (Gpu::GetViewFormatLayout(id).chroma) {
    case Gpu::CHROMA_420:
        return 1;
    case Gpu::CHROMA_422:
        return 2;
    case Gpu::CHROMA_444:
        return 3;
    default:
        return 0;
    }
}

// The descriptor of the entry: its plane's for YUV formats.
const uint8_t* SourceTsharp(const cstate_texture_view_record* view, uint32_t plane)
{
    // A format without planes, or a plane number past the last one, falls back to descriptor 0, so
    // the index stays within the format's planes.
    const uint32_t planes = cstate_yuv_plane_count(cobj_format_id(view->format));
    return view->tsharp[planes != 0 && plane < planes ? plane : 0];
}

// Takes the stored form (size minus one) but returns the real halved size, rounded up, so callers
// subtract one before storing. Stored 4 is size 5 and gives 3; stored 0 is size 1 and gives 1,
// which keeps that subtraction from going below zero.
uint32_t HalveSize(uint64_t stored)
{
    const uint64_t halved = (stored + 2) / 2;  // (size + 1) / 2 with size = stored + 1
    return static_cast<uint32_t>(halved < 1 ? 1 : halved);
}

// Zero does not count as a power of two.
bool IsPow2(uint32_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

// Null when the draw state has no arenas; the build step then reports GLES_STATUS_GPU_MEMORY.
cmem_chunk_list* Arena(const cstate_draw_state* state)
{
    if (state->desc_arenas == nullptr) {
        return nullptr;
    }
    return state->arena_select != 0 ? state->desc_arenas->alternate : state->desc_arenas->primary;
}

// Decides for the whole table, because all its entries share one stride: the first texture that
// needs the extension words settles it. Slots that lack a sampler or a texture have no say, and
// neither do views of the plain kind.
bool ExpandedFormNeeded(const cstate_draw_state* state, const cstate_stage_texture_input* input)
{
    for (uint32_t i = 0; i < input->texture_count; ++i) {
        const uint32_t slot = input->textures[i].slot;
        const cstate_sampler_record* sampler = cstate_slot_sampler(state, slot);
        const cstate_texture_view_record* view = cstate_slot_texture(state, slot);
        if (sampler == nullptr || view == nullptr || (view->kind & 7u) == kKindPlain) {
            continue;
        }
        // Clamping to the border on one axis is enough, because the border colour is kept in the
        // extension words.
        const bool border =
                            (cstate_field_load(sampler->ssharp, S::AddressModeU) == kClampToBorder ||
                             cstate_field_load(sampler->ssharp, S::AddressModeV) == kClampToBorder ||
                             cstate_field_load(sampler->ssharp, S::AddressModeW) == kClampToBorder);
        if (border || (view->kind & 7u) == kKindCrop) {
            return true;
        }
    }
    return false;
}

// Adjusts an entry already copied from the view so that it describes the one plane the shader
// samples. It must run on a fresh copy: a second pass would halve the sizes again.
void PatchYuv(const cstate_texture_entry& entry, const cstate_sampler_record* sampler,
              const cstate_texture_view_record* view, uint8_t* tsharp, bool expanded)
{
    const uint32_t id = cobj_format_id(view->format);
    const uint32_t planes = cstate_yuv_plane_count(id);
    // Non-YUV formats and plane numbers out of range keep the descriptor as copied.
    if (planes == 0 || entry.plane >= planes) {
        return;
    }
    // Plane codes depend on the plane count: planes 0, 1, 2 of a three-plane format are stored as
    // 0, 2, 3, while a two-plane format stores 0 and 1 unchanged.
    static constexpr uint32_t kThreePlane[3] = {0, 2, 3};
    cstate_field_store(tsharp, T::YuvPlane, planes == 3 ? kThreePlane[entry.plane] : entry.plane);
    // Plane 0 keeps the full size; later planes shrink in the directions the chroma is halved. For
    // a 1920x1080 4:2:0 image, stored width 1919 becomes 959 and stored height 1079 becomes 539.
    if (entry.plane > 0) {
        const uint32_t halving = ChromaHalving(id);
        if ((halving & 1u) != 0) {
            cstate_field_store_raw(tsharp, T::Width,
                                HalveSize(cstate_field_load(tsharp, T::Width)) - 1);
        }
        if ((halving & 2u) != 0) {
            cstate_field_store_raw(tsharp, T::Height,
                                HalveSize(cstate_field_load(tsharp, T::Height)) - 1);
        }
        // The crop rectangle lies in the extension words, so only an expanded entry has one to
        // scale. Its size and origin are shifted right by one and so round down, unlike the plane
        // size, which rounds up.
        if (expanded && cstate_field_load(tsharp, T::ViewType) == kViewTypeCrop) {
            uint8_t* ext = tsharp + kCompactBytes;
            if ((halving & 1u) != 0) {
                cstate_field_store_raw(ext, TE::CropRectSsize,
                                    cstate_field_load(ext, TE::CropRectSsize) >> 1);
                cstate_field_store(ext, TE::CropRectSorigin, cstate_field_load(ext, TE::CropRectSorigin) >> 1);
            }
            if ((halving & 2u) != 0) {
                cstate_field_store_raw(ext, TE::CropRectTsize,
                                    cstate_field_load(ext, TE::CropRectTsize) >> 1);
                cstate_field_store(ext, TE::CropRectTorigin, cstate_field_load(ext, TE::CropRectTorigin) >> 1);
            }
        }
    }
    // Applies to the second plane of a two-plane format or to the sole plane of a single-plane
    // one. Format bit 34 asks for the first and third components to be exchanged: selectors 2, 1,
    // 0 instead of 0, 1, 2.
    const bool swap = (planes == 2 && entry.plane == 1) || (planes == 1 && entry.plane == 0);
    if (swap && (view->format >> 34 & 1u) != 0) {
        cstate_field_store(tsharp, T::CompSwzlR, 2u);
        cstate_field_store(tsharp, T::CompSwzlG, 1u);
        cstate_field_store(tsharp, T::CompSwzlB, 0u);
        cstate_field_store(tsharp, T::CompSwzlA, 5u);
    }
    // Without a sampler only the usage bit can select nearest. Otherwise the chroma position comes
    // from bits 21 to 23 of the view's format.
    const bool nearest = (entry.usage & kUsageNearest) != 0 ||
                         (sampler != nullptr && cstate_field_load(sampler->ssharp, S::MagFilter) == 0);
    cstate_field_store(tsharp, T::ChromaSittingOption,
                                              nearest ? kChromaMidpoint : static_cast<uint32_t>(view->format >> 21 & 7u));
}

// A level range of an ASTC texture whose halved size is large in blocks
// and whose block or image depth is not a power of two is cut to its
// first level; the unit's sampler stops mipmapping with it.
void ClampAstcLevels(const cstate_texture_view_record* view, uint32_t plane, uint8_t* tsharp, uint8_t* ssharp)
{
    // The format is read from the table entry, not from the view, so it is the value left by the
    // earlier patches of that entry.
    const uint64_t format = cstate_field_load(tsharp, T::ViewFormat);
    if (!Gpu::IsVolumeBlockViewFormat(static_cast<uint32_t>(format))) {
        return;
    }
    // Base level and stored level count both zero is the very state the cut below produces, so
    // there is nothing left to do.
    if (cstate_field_load(tsharp, T::BaseMipLevel) == 0 && cstate_field_load(tsharp, T::LevelCount) == 0) {
        return;
    }
    // Width and height are stored minus one; adding one back and dividing gives half the size,
    // rounded down.
    const cobj_size half = {static_cast<uint32_t>((cstate_field_load(tsharp, T::Width) + 1) / 2),
                            static_cast<uint32_t>((cstate_field_load(tsharp, T::Height) + 1) / 2), 1};
    cobj_size block{};
    cobj_format_block_size(view->format, plane, &block);
    // A zero block size would make the division below divide by zero.
    if (block.width == 0 || block.height == 0) {
        return;
    }
    cobj_size blocks{};
    cobj_size_div_round_up(&half, &block, &blocks);
    const uint32_t depth = static_cast<uint32_t>(cstate_field_load(tsharp, T::Depth) + 1);
    // All parts must hold. A 1024x1024 image with 6x6x6 blocks has a half size of 512, which is 86
    // blocks each way, and depth 6 is no power of two, so it is cut. With a block depth of 4 and
    // an image depth of 8 it keeps its levels.
    if (blocks.width >= 64 && blocks.height >= 64 && (!IsPow2(block.depth) || !IsPow2(depth))) {
        cstate_field_store(tsharp, T::BaseMipLevel, 0u);
        cstate_field_store_raw(tsharp, T::LevelCount, 0);
        // The sampler entry must already be in its table, since this overwrites fields of it; a
        // null pointer leaves the samplers alone.
        if (ssharp != nullptr) {
            cstate_field_store(ssharp, S::MinLod, 0u);
            cstate_field_store(ssharp, S::MaxLod, kLodLimit);
            cstate_field_store(ssharp, S::MipmapMode, kMipmapNone);
        }
    }
}

// Bit fields gathered over the texture list and indexed by position in it, not by slot. plane_nums
// and yuv use two bits per texture, buffer and bump one.
struct Builtins {
    uint32_t plane_nums = 0;
    uint32_t buffer = 0;
    uint32_t bump = 0;
    uint32_t yuv = 0;
};

void NoteBuiltins(Builtins* values, uint32_t i, const cstate_texture_view_record* view, uint8_t bump_option)
{
    const uint32_t id = cobj_format_id(view->format);
    // Two bits per texture fill a 32-bit word after 16 textures; later ones are left out rather
    // than shifted past the word. A two-plane 4:2:0 texture at index 3 adds 2 << 6 = 128 to
    // plane_nums and 1 << 6 = 64 to yuv.
    if (i < 16) {
        values->plane_nums |= cstate_yuv_plane_count(id) << (2 * i);
        values->yuv |= YuvCode(id) << (2 * i);
    }
    if (i < 32) {
        if (id >= 104 && id <= 106) {
            values->buffer |= 1u << i;
        }
        // The bit needs both a bump format and a nonzero mode from the entry's option.
        if (BumpFormat(id) && bump_option != 0) {
            values->bump |= 1u << i;
        }
    }
}

}  // namespace

// Returns 0 for formats without chroma even when their layout has a plane, so callers use a
// nonzero count as the test for YUV.
uint32_t cstate_yuv_plane_count(uint32_t format_id)
{
    const Gpu::ViewFormatLayout& layout = Gpu::GetViewFormatLayout(format_id);
    return layout.chroma != Gpu::CHROMA_NONE ? layout.PlaneCount() : 0;
}

// Null means either a slot out of range or a slot without a sampler; callers treat both alike.
const cstate_sampler_record* cstate_slot_sampler(const cstate_draw_state* state, uint32_t slot)
{
    if (slot >= CSTATE_BINDING_SLOTS) {
        return nullptr;
    }
    return static_cast<const cstate_sampler_record*>(state->slots[slot].binding);
}

// The record is returned writable because filling the texture table clears its pending-copy flag.
cstate_texture_view_record* cstate_slot_texture(const cstate_draw_state* state, uint32_t slot)
{
    if (slot >= CSTATE_BINDING_SLOTS) {
        return nullptr;
    }
    return reinterpret_cast<cstate_texture_view_record*>(state->slots[slot].resource);
}

// Carves three parallel arrays, entry i of each describing copy i. The batch is reset first, so a
// failure leaves it empty instead of pointing at part of the arrays.
int cstate_alloc_copy_batch(cmem_chunk_list* list, cstate_copy_batch* batch, uint32_t capacity)
{
    *batch = {};
    if (list == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    const uint64_t addresses = static_cast<uint64_t>(capacity) * sizeof(uint64_t);
    const uint64_t sizes = static_cast<uint64_t>(capacity) * sizeof(uint32_t);
    // The last argument is the alignment as a power of two: 8 bytes for the address arrays, 4 for
    // the sizes. Each carve is tried only if the one before it succeeded, so testing the last
    // pointer covers all three.
    auto* sources = static_cast<uint64_t*>(cstate_desc_carve(list, addresses, 3));
    auto* destinations = sources != nullptr ? static_cast<uint64_t*>(cstate_desc_carve(list, addresses, 3)) : nullptr;
    auto* lengths = destinations != nullptr ? static_cast<uint32_t*>(cstate_desc_carve(list, sizes, 2)) : nullptr;
    if (lengths == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    memset(sources, 0, addresses);
    memset(destinations, 0, addresses);
    memset(lengths, 0, sizes);
    *batch = {sources, destinations, lengths, 0, capacity};
    return GLES_STATUS_OK;
}

// Moves level images held in their own memory into the texture's memory, packed one after another
// in level order. Mode 1 copies at once with the CPU; other modes collect GPU copies in a batch
// and queue them on the record.
int cstate_copy_pending_levels(cstate_draw_record* record, cstate_draw_state* state,
                               cstate_texture_view_record* view)
{
    if (view->last_level < view->first_level || view->memory == nullptr) {
        return GLES_STATUS_OK;
    }
    const uint32_t images_per_level = view->faces * view->layers;
    const uint64_t entries = uint64_t{images_per_level} * (view->last_level - view->first_level + 1u);
    // The batch needs no more room than there are images, up to the limit. With more images than
    // that, it is submitted whenever it is full and filled again.
    const uint32_t capacity = static_cast<uint32_t>(entries < kMaxLevelCopies ? entries : kMaxLevelCopies);
    if (capacity == 0) {
        return GLES_STATUS_OK;
    }
    const bool by_cpu = state->level_copy_mode == 1;
    cstate_copy_batch batch{};
    // GPU copies are queued on a draw record, so they cannot go ahead without one; CPU copies need
    // neither record nor batch.
    if (!by_cpu && record == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    if (!by_cpu && cstate_alloc_copy_batch(state->desc_arenas != nullptr ? state->desc_arenas->primary : nullptr,
                                           &batch, capacity) != GLES_STATUS_OK) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // Queues what the batch holds and empties it whatever the status, so the next image starts
    // again at index 0.
    const auto submit = [&]() {
        const cstate_dma_copy_list copies = {batch.sources, batch.destinations, batch.sizes, batch.count};
        const int status = cstate_add_dma_copies(record, state, &copies, 0, 0);
        batch.count = 0;
        return status;
    };
    // Running byte position inside the texture's memory; the first image of first_level goes to 0.
    uint64_t offset = 0;
    for (uint32_t level = view->first_level; level <= view->last_level; ++level) {
        for (uint32_t i = 0; i < images_per_level; ++i) {
            // Images are stored level by level. With 6 faces and 2 layers there are 12 per level,
            // so image 3 of level 2 is index 27. An index past image_count is skipped and takes up
            // no space.
            const uint64_t index = uint64_t{level} * images_per_level + i;
            const cstate_level_image_record* image = index < view->image_count ? &view->images[index] : nullptr;
            if (image == nullptr) {
                continue;
            }
            // An image already inside the texture keeps its place there.
            if ((image->flags & CSTATE_LEVEL_IMAGE_OUTSIDE) == 0 || image->memory == nullptr) {
                offset += image->size;
                continue;
            }
            cmem_mapping target{};
            cmem_mapping source{};
            if (cmem_handle_map(view->memory, &target) != 0) {
                return GLES_STATUS_GPU_MEMORY;
            }
            // From here on both mappings are held, and every way out of the iteration has to
            // release them; when the second mapping fails, only the first is open.
            if (cmem_handle_map(image->memory, &source) != 0) {
                cmem_map_release(&target);
                return GLES_STATUS_GPU_MEMORY;
            }
            int status = GLES_STATUS_OK;
            // The offset is compared with the target size before it is subtracted from it, because
            // the unsigned difference would otherwise wrap to a huge bound.
            if (by_cpu) {
                // The texture's own bounds hold: an image that does not fit
                // is refused, never written past the texture.
                if (offset > target.size || source.cpu == nullptr || target.cpu == nullptr || image->size > source.size ||
                    memcpy_s(target.cpu + offset, target.size - offset, source.cpu, image->size) != 0) {
                    CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
                    status = GLES_STATUS_COPY_FAILED;
                }
            } else {
                // Reached only when more than kMaxLevelCopies images were expected. A smaller
                // batch was sized to hold them all and cannot overflow.
                if (batch.count == kMaxLevelCopies) {
                    status = submit();
                }
                if (status == GLES_STATUS_OK) {
                    batch.sources[batch.count] = source.gpu;
                    batch.destinations[batch.count] = target.gpu + offset;
                    batch.sizes[batch.count] = image->size;
                    ++batch.count;
                }
            }
            cmem_map_release(&source);
            cmem_map_release(&target);
            // The status is checked after both mappings are released, so the early return leaks
            // neither.
            if (status != GLES_STATUS_OK) {
                return status;
            }
            offset += image->size;
        }
        // The bits from 7 up of the level's record are extra bytes to skip after its images: a
        // record of 0x480 moves the offset on by 9. This also applies when the level's images were
        // already in place.
        if (level < view->level_count && view->level_records != nullptr) {
            offset += view->level_records[level] >> 7;
        }
    }
    // The last, partly filled batch still has to be queued; its count is 0 if no image lay outside
    // the texture.
    return by_cpu ? GLES_STATUS_OK : submit();
}

// Writes the sampler entries in three passes: fixed words, one entry per texture, then extra
// units. The caller must have set the table address, unit count and expanded flag in the result.
void cstate_fill_ssharps(cstate_draw_state* state, const cstate_stage_texture_input* input, uint32_t stage_slot,
                         cstate_stage_texture_tables* result)
{
    uint8_t* table = At<uint8_t>(result->sampler_table);
    const uint32_t units = result->unit_count;
    // Units that no later pass writes stay zero instead of holding old arena contents.
    memset(table, 0, static_cast<size_t>(units) * kSamplerBytes);
    for (uint32_t i = 0; i < input->fixed_count; ++i) {
        if (input->fixed[i].index < units) {
            // A fixed word covers only the first 8 bytes of the 16-byte entry; the rest stays zero
            // from the clearing above.
            memcpy(table + input->fixed[i].index * kSamplerBytes, &input->fixed[i].word, sizeof(uint64_t));
        }
    }
    // Texture i uses unit i, which is how the texture pass later finds the sampler of an entry.
    for (uint32_t i = 0; i < input->texture_count && i < units; ++i) {
        const cstate_texture_entry& entry = input->textures[i];
        uint8_t* ssharp = table + i * kSamplerBytes;
        const cstate_sampler_record* sampler = cstate_slot_sampler(state, entry.slot);
        if (sampler != nullptr) {
            memcpy(ssharp, sampler->ssharp, kSamplerBytes);
        }
        const cstate_texture_view_record* view = cstate_slot_texture(state, entry.slot);
        if (view != nullptr) {
            // Only the axes whose default flag is set are changed. This comes before the view-type
            // rules below, which copy V into W and so carry the clamp along.
            if (entry.slot >= kExternalGroupFirst && entry.slot < kExternalGroupEnd && sampler != nullptr) {
                if (sampler->wrap_s_default != 0) {
                    cstate_field_store(ssharp, S::AddressModeU, kClampToEdge);
                }
                if (sampler->wrap_t_default != 0) {
                    cstate_field_store(ssharp, S::AddressModeV, kClampToEdge);
                }
            }
            if (sampler != nullptr && sampler->srgb_override != 0) {
                cstate_field_store(ssharp, S::SrgbOverride, 1u);
            }
            // The border colour is then taken from the extension words, which cstate_fill_tsharps
            // encodes from the same sampler.
            if (result->expanded != 0) {
                cstate_field_store(ssharp, S::BorderColor, kBorderFromExt);
            }
            // The type comes from the view's own descriptor because the texture table is not
            // filled yet. A crop view therefore keeps the crop rules here even when the texture
            // pass turns its entry into a 2D one.
            const uint64_t type = cstate_field_load(SourceTsharp(view, entry.plane), T::ViewType);
            const bool no_aniso_usage = (entry.usage & kUsageNoAnisotropy) != 0;
            // Axes the view type does not use copy the mode of a used one, so a leftover mode such
            // as clamp to border has no effect there.
            if (type == kViewType1D) {
                const uint64_t u = cstate_field_load(ssharp, S::AddressModeU);
                cstate_field_store(ssharp, S::AddressModeV, u);
                cstate_field_store(ssharp, S::AddressModeW, u);
            }
            if (type == kViewType2D || type == kViewTypeCube || type == kViewTypeBuffer || type == kViewTypeCrop) {
                cstate_field_store(ssharp, S::AddressModeW, cstate_field_load(ssharp, S::AddressModeV));
            }
            if (type == kViewTypeBuffer || type == kViewTypeCrop) {
                cstate_field_store(ssharp, S::MipmapMode, kMipmapNone);
                cstate_field_store(ssharp, S::MipLodBias, 0u);
            }
            if (type == kViewType3D || type == kViewTypeBuffer || type == kViewTypeCrop || no_aniso_usage) {
                cstate_field_store(ssharp, S::AnisotropyEnable, 0u);
            }
            if ((entry.usage & kUsageNoBias) != 0) {
                cstate_field_store(ssharp, S::MipLodBias, 0u);
            }
            // YUV planes are sampled without mipmaps, bias or anisotropy, and with one filter for
            // both directions: nearest if the usage asks for it, otherwise the sampler's
            // magnification filter.
            const uint32_t planes = cstate_yuv_plane_count(cobj_format_id(view->format));
            if (planes != 0 && entry.plane < planes) {
                cstate_field_store(ssharp, S::AnisotropyEnable, 0u);
                cstate_field_store(ssharp, S::MipmapMode, kMipmapNone);
                cstate_field_store(ssharp, S::MipLodBias, 0u);
                if ((entry.usage & kUsageNearest) != 0) {
                    cstate_field_store(ssharp, S::MagFilter, 0u);
                    cstate_field_store(ssharp, S::MinFilter, 0u);
                } else {
                    cstate_field_store(ssharp, S::MinFilter, cstate_field_load(ssharp, S::MagFilter));
                }
            }
        }
        // Stands outside the view check, so it also applies to a unit whose slot has no texture.
        if (entry.coordinate_reduction == 1) {
            cstate_field_store(ssharp, S::CrdRangeReductionEnable, 1u);
        }
    }
    // Runs last because an extra unit may copy a finished entry. Extras are handled in list order,
    // so one can also copy the result of an earlier one.
    for (uint32_t i = 0; i < input->extra_count; ++i) {
        const cstate_extra_sampler& extra = input->extras[i];
        if (extra.target >= units) {
            continue;
        }
        uint8_t* target = table + extra.target * kSamplerBytes;
        if (extra.kind != 0) {
            memcpy(target, extra.descriptor, kSamplerBytes);
        } else if (extra.source < units) {
            // The source and target unit may be the same, which memmove allows. The copy differs
            // from its source only in having coordinate range reduction on.
            memmove(target, table + extra.source * kSamplerBytes, kSamplerBytes);
            cstate_field_store(target, S::CrdRangeReductionEnable, 1u);
        }
    }
    state->last_sampler_table[stage_slot] = result->sampler_table;
}

// Fills one entry per texture, then applies swizzle overrides and reports the builtins. The
// sampler table must be complete beforehand. An error returns before the table is recorded as the
// stage's last one.
int cstate_fill_tsharps(cstate_draw_record* record, cstate_draw_state* state,
                        const cstate_stage_texture_input* input, uint32_t stage_slot,
                        cstate_stage_texture_tables* result)
{
    const bool expanded = result->expanded != 0;
    const uint32_t stride = expanded ? CSTATE_EXPANDED_TSHARP_BYTES : kCompactBytes;
    uint8_t* table = At<uint8_t>(result->texture_table);
    uint8_t* samplers = At<uint8_t>(result->sampler_table);
    Builtins builtins;
    for (uint32_t i = 0; i < input->texture_count; ++i) {
        const cstate_texture_entry& entry = input->textures[i];
        uint8_t* tsharp = table + static_cast<size_t>(i) * stride;
        cstate_texture_view_record* view = cstate_slot_texture(state, entry.slot);
        if (view == nullptr) {
            // The whole stride, so later entries stay where the table's
            // entry size says they are.
            memset(tsharp, 0, stride);
            continue;
        }
        // The flag is cleared only after the copy succeeded, so a failed one stays pending.
        // Without format bit 33 or pending images there is nothing to move, and the flag is simply
        // dropped.
        if (view->pending_level_copy != 0) {
            if ((view->format >> 33 & 1u) != 0 && view->pending_level_images != 0) {
                const int copied = cstate_copy_pending_levels(record, state, view);
                if (copied != GLES_STATUS_OK) {
                    return copied;
                }
            }
            view->pending_level_copy = 0;
        }
        const cstate_sampler_record* sampler = cstate_slot_sampler(state, entry.slot);
        memcpy(tsharp, SourceTsharp(view, entry.plane), stride);
        // Must agree with the stride used for the whole table, whatever the view's own descriptor
        // says.
        cstate_field_store(tsharp, T::ExpandedForm, expanded ? 1u : 0u);
        // The border colour is encoded while the entry still has the view's own format, before the
        // replacement of 129 and the plane patches below. The extension words are loaded first and
        // written back whole.
        if (expanded && sampler != nullptr) {
            uint32_t words[4];
            memcpy(words, tsharp + kCompactBytes, sizeof(words));
            cstate_encode_border_color(words, static_cast<uint32_t>(cstate_field_load(tsharp, T::ViewFormat)),
                                       static_cast<uint32_t>(cstate_field_load(tsharp, T::AstcDecodeMode)),
                                       view->format, view->hw_row, &sampler->border);
            memcpy(tsharp + kCompactBytes, words, sizeof(words));
        }
        if (cstate_field_load(tsharp, T::ViewFormat) == 129) {
            cstate_field_store_raw(tsharp, T::ViewFormat, 125);
        }
        PatchYuv(entry, sampler, view, tsharp, expanded);
        // The build step does not choose the expanded form while many_samplers is set, so the
        // entry has no room for a crop rectangle and is described as an ordinary 2D view.
        if (state->many_samplers != 0 && cstate_field_load(tsharp, T::ViewType) == kViewTypeCrop) {
            cstate_field_store_raw(tsharp, T::ViewType, kViewType2D);
        }
        const uint32_t id = cobj_format_id(view->format);
        uint8_t bump = 0;
        // Formats outside the bump set, and entries without a valid option index, get mode 0,
        // which also keeps their bit out of the bump builtin.
        if (BumpFormat(id) && entry.option != CSTATE_NO_OPTION && entry.option < input->option_count) {
            bump = input->options[entry.option].bump_map_mode & 3u;
        }
        cstate_field_store_raw(tsharp, T::BumpMapMode, bump);
        ClampAstcLevels(view, entry.plane, tsharp,
                        i < result->unit_count && samplers != nullptr ? samplers + i * kSamplerBytes : nullptr);
        NoteBuiltins(&builtins, i, view, bump);
    }
    // Overrides come after every entry is patched, so they replace the component exchange PatchYuv
    // may have made. The default-swizzle flag is set again only for the identity 0, 1, 2, 3.
    for (uint32_t i = 0; i < input->swizzle_count; ++i) {
        const cstate_swizzle_override& swizzle = input->swizzles[i];
        if (swizzle.enable == 0 || swizzle.texture_index >= input->texture_count) {
            continue;
        }
        uint8_t* tsharp = table + static_cast<size_t>(swizzle.texture_index) * stride;
        const uint8_t* s = swizzle.selector;
        cstate_field_store_raw(tsharp, T::CompSwzlR, s[0] & 7u);
        cstate_field_store_raw(tsharp, T::CompSwzlG, s[1] & 7u);
        cstate_field_store_raw(tsharp, T::CompSwzlB, s[2] & 7u);
        cstate_field_store_raw(tsharp, T::CompSwzlA, s[3] & 7u);
        const bool identity = s[0] == 0 && s[1] == 1 && s[2] == 2 && s[3] == 3;
        cstate_field_store(tsharp, T::DefaultCompSwiz, identity ? 1u : 0u);
    }
    state->last_texture_table[stage_slot] = result->texture_table;
    // The values are sent only when the texture table is refilled; a draw that reuses the table
    // makes no calls here.
    if (input->store_builtin != nullptr) {
        input->store_builtin(input->store_user, CSTATE_BUILTIN_PLANE_NUMS, builtins.plane_nums);
        input->store_builtin(input->store_user, CSTATE_BUILTIN_SAMPLER_BUFFER, builtins.buffer);
        input->store_builtin(input->store_user, CSTATE_BUILTIN_BUMP_MAP, builtins.bump);
        input->store_builtin(input->store_user, CSTATE_BUILTIN_YUV_FORMAT, builtins.yuv);
    }
    return GLES_STATUS_OK;
}

// Entry point for one stage: counts units, decides what can be reused, carves memory, fills the
// tables and updates the reuse state. The list's serial stands for its contents, so a changed list
// must carry a new serial or the old tables are used again.
int cstate_build_stage_textures(cstate_draw_record* record, cstate_draw_state* state,
                                const cstate_stage_texture_input* input, uint32_t stage_slot,
                                cstate_stage_texture_tables* result)
{
    if (stage_slot >= CSTATE_STAGE_SLOTS) {
        return GLES_STATUS_FAILED;
    }
    // Summed in 64 bits so that three large counts cannot wrap. The bound then ensures that units
    // times the largest entry size fits in 32 bits.
    const uint64_t units64 = static_cast<uint64_t>(input->extra_count) + input->fixed_count + input->texture_count;
    if (units64 > UINT32_MAX / CSTATE_EXPANDED_TSHARP_BYTES) {
        return GLES_STATUS_FAILED;
    }
    const auto units = static_cast<uint32_t>(units64);
    result->unit_count = units;
    result->texture_count = input->texture_count;
    if (stage_slot != CSTATE_FRAGMENT_SLOT && units > CSTATE_STAGE_UNIT_LIMIT) {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "Samplers in shader but non fs over supported maximum number");
        return GLES_STATUS_FAILED;
    }
    // Only the fragment stage updates this flag, yet the other stages read it when choosing the
    // entry form, so they see what the latest fragment build left.
    if (stage_slot == CSTATE_FRAGMENT_SLOT) {
        state->many_samplers = units > CSTATE_STAGE_UNIT_LIMIT ? 1 : 0;
    }
    // With no units the table addresses and the expanded flag in the result stay as the caller set
    // them.
    if (units != 0) {
        // Every table path reads the slots, reused or not.
        for (uint32_t i = 0; i < input->texture_count; ++i) {
            if (input->textures[i].slot >= CSTATE_BINDING_SLOTS) {
                return GLES_STATUS_FAILED;
            }
        }
        const uint16_t bit = static_cast<uint16_t>(1u << stage_slot);
        const bool same_list = input->serial == state->texture_list_serial[stage_slot];
        bool reuse_textures = same_list && (state->texture_tables_dirty & bit) == 0 &&
                              state->last_texture_table[stage_slot] != 0;
        // Sampler reuse implies texture reuse. That leaves three cases below: both kept, samplers
        // rebuilt alone, or both rebuilt.
        const bool reuse_samplers = reuse_textures && (state->sampler_tables_dirty & bit) == 0 &&
                                    state->last_sampler_table[stage_slot] != 0;
        const bool stored_expanded = Bit(state->expanded_form_mask, stage_slot);
        // When both tables are reused, the form must be the one they were built with, so it is
        // taken from the mask rather than worked out again.
        bool expanded = stored_expanded;
        if (!reuse_samplers) {
            expanded = state->many_samplers == 0 && input->texture_count != 0 && ExpandedFormNeeded(state, input);
            // A changed entry size, or a border colour that may have
            // changed with the sampler, needs the texture entries anew.
            if (expanded != stored_expanded || expanded) {
                reuse_textures = false;
            }
        }
        result->expanded = expanded ? 1 : 0;
        state->expanded_form_mask = expanded ? state->expanded_form_mask | bit : state->expanded_form_mask & ~bit;

        const bool many = state->many_samplers != 0 && stage_slot == CSTATE_FRAGMENT_SLOT;
        const uint32_t alignment_log2 = many ? 7 : 5;
        const uint64_t alignment = 1ull << alignment_log2;
        // Space is reserved for expanded entries even if compact ones are chosen, except in the
        // many-sampler case, which is always compact. Rounding keeps whatever follows aligned: 5
        // units need 80 sampler bytes, which become 96 at 32-byte alignment.
        const uint64_t texture_bytes =
            Utils::Pow2U64RoundUp(static_cast<uint64_t>(units) * (many ? kCompactBytes : CSTATE_EXPANDED_TSHARP_BYTES),
                           alignment);
        const uint64_t sampler_bytes = Utils::Pow2U64RoundUp(static_cast<uint64_t>(units) * kSamplerBytes, alignment);
        cmem_chunk_list* arena = Arena(state);
        if (reuse_samplers) {
            result->texture_table = state->last_texture_table[stage_slot];
            result->sampler_table = state->last_sampler_table[stage_slot];
        } else if (reuse_textures) {
            // Reached only with compact entries both before and now, since an expanded table
            // clears reuse_textures above.
            result->texture_table = state->last_texture_table[stage_slot];
            void* block = arena != nullptr ? cstate_desc_carve(arena, sampler_bytes, alignment_log2) : nullptr;
            if (block == nullptr) {
                return GLES_STATUS_GPU_MEMORY;
            }
            result->sampler_table = Address(block);
            cstate_fill_ssharps(state, input, stage_slot, result);
        } else {
            // The sampler table is rebuilt with the texture table: the
            // level clamp of ASTC textures writes into it.
            auto* block = static_cast<uint8_t*>(
                arena != nullptr ? cstate_desc_carve(arena, texture_bytes + sampler_bytes, alignment_log2) : nullptr);
            if (block == nullptr) {
                return GLES_STATUS_GPU_MEMORY;
            }
            result->texture_table = Address(block);
            // texture_bytes was rounded up to the alignment, so the sampler table behind it starts
            // aligned too.
            result->sampler_table = Address(block + texture_bytes);
            cstate_fill_ssharps(state, input, stage_slot, result);
            const int filled = cstate_fill_tsharps(record, state, input, stage_slot, result);
            if (filled != GLES_STATUS_OK) {
                return filled;
            }
        }
        // The dirty bits are cleared and the serial stored only once all filling has succeeded;
        // the error returns above skip this.
        state->texture_tables_dirty = static_cast<uint16_t>(state->texture_tables_dirty & ~bit);
        state->sampler_tables_dirty = static_cast<uint16_t>(state->sampler_tables_dirty & ~bit);
        state->texture_list_serial[stage_slot] = input->serial;
    }
    // Replaces the format of the table's first entry only, with bits 12 to 19 of the override
    // word: 0x7D000 gives 125. It also runs on a reused table.
    if (state->format_override_enable != 0 && result->texture_table != 0) {
        cstate_field_store_raw(At<uint8_t>(result->texture_table), T::ViewFormat,
                            state->format_override_word >> 12 & 0xFFu);
    }
    return GLES_STATUS_OK;
}
