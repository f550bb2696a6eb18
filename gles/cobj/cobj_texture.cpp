// Texture containers and the texture instances built from them.
#include "gles/cobj/cobj_texture.h"

#include <stdlib.h>

#include "gles/base/cctx_context.h"
#include "umd/utils/core/bits.h"

namespace {

// Flags for the heap recorded as a texture instance's plane heap. The header variant below is the
// same value plus 0x20000000, the bit COBJ_HEAP_HEADER_FLAG stands for, so the two must change
// together.
constexpr uint64_t kTextureHeapFlags = 0x200F;
constexpr uint64_t kTextureHeaderHeapFlags = 0x2000200F;
// A log2 alignment: 1 << 12 is 4096 bytes. Both the filler and the header allocations in
// BuildAlias pass it.
constexpr uint32_t kAlignment4K = 12;
constexpr uint32_t kFacesPerCube = 6;
constexpr uint64_t kAddressMask = (1ull << 48) - 1;

// The texture descriptor's fields, one table packed by one routine.
namespace field {
// Each entry gives the 64-bit word, the first bit in that word and the width in bits. Pack writes
// a single word, so a field may not cross a word boundary; a longer value, such as the header
// address, is split over two entries.
constexpr cobj_desc_field kAddress{0, 0, 48};
constexpr cobj_desc_field kHeaderLow{0, 48, 16};
constexpr cobj_desc_field kType{1, 0, 3};
constexpr cobj_desc_field kFormatCode{1, 3, 8};
constexpr cobj_desc_field kLayout{1, 11, 3};
constexpr cobj_desc_field kHeaderPresent{1, 14, 1};
constexpr cobj_desc_field kCropValid{1, 15, 1};
constexpr cobj_desc_field kWidth{1, 16, 14};
constexpr cobj_desc_field kHeight{1, 30, 14};
constexpr cobj_desc_field kDepth{1, 44, 11};
constexpr cobj_desc_field kLevelCount{1, 55, 4};
constexpr cobj_desc_field kSamples{1, 59, 3};
constexpr cobj_desc_field kOpaque{1, 62, 1};
constexpr cobj_desc_field kIdentity{1, 63, 1};
constexpr cobj_desc_field kFirstLayer{2, 0, 11};
constexpr cobj_desc_field kLayers{2, 11, 11};
constexpr cobj_desc_field kBaseLevel{2, 22, 4};
constexpr cobj_desc_field kLodLevels{2, 26, 4};
constexpr cobj_desc_field kNoAlias{2, 39, 1};
constexpr cobj_desc_field kFormatHint{2, 40, 2};
constexpr cobj_desc_field kRowStridePresent{2, 42, 1};
constexpr cobj_desc_field kRowStride{3, 0, 15};
constexpr cobj_desc_field kHeaderRowStride{3, 15, 11};
constexpr cobj_desc_field kSwizzle[4] = {{3, 28, 3}, {3, 31, 3}, {3, 34, 3}, {3, 37, 3}};
constexpr cobj_desc_field kHeaderHigh{3, 40, 24};
constexpr cobj_desc_field kCropWidth{7, 0, 14};
constexpr cobj_desc_field kCropHeight{7, 14, 14};
constexpr cobj_desc_field kCropX{7, 28, 14};
constexpr cobj_desc_field kCropY{7, 42, 14};
}  // namespace field

// Width 64 is handled apart because shifting a 64-bit value by 64 is undefined. For width 14 the
// result is 0x3FFF.
uint64_t FieldMask(const cobj_desc_field& f)
{
    return f.width == 64 ? ~0ull : (1ull << f.width) - 1;
}

// Clears the field's bits and then ors in the new value, leaving the neighbouring fields of the
// word alone. This lets cobj_texture_set_mip_bounds patch a finished descriptor. Bits of the value
// above the field's width are dropped without notice, so callers must keep values in range or want
// the truncation.
void Pack(uint64_t* descriptor, const cobj_desc_field& f, uint64_t value)
{
    descriptor[f.word] = (descriptor[f.word] & ~(FieldMask(f) << f.first)) | ((value & FieldMask(f)) << f.first);
}

// Locks only when mutex_enabled is set; a texture fresh from cobj_texture_create has it at zero
// and is used without locking. Unlock tests the same flag, so the flag must not change between the
// two calls.
void Lock(cobj_texture* t)
{
    if (t->mutex_enabled != 0) {
        pthread_mutex_lock(&t->mutex);
    }
}

void Unlock(cobj_texture* t)
{
    if (t->mutex_enabled != 0) {
        pthread_mutex_unlock(&t->mutex);
    }
}

// Setters drop the current instance: the next build sees the new state.
void DropInstance(cobj_texture* t)
{
    // Callers that share the texture hold its lock here. Clearing is_current tells other holders
    // that their instance is stale, while their own references keep it alive; only the texture's
    // reference is given up.
    cobj_surface_instance* old = t->instance;
    t->instance = nullptr;
    if (old != nullptr) {
        old->is_current = 0;
        cobj_surface_instance_release(old);
    }
}

uint32_t Dimensionality(const cobj_texture* t)
{
    return t->dims & COBJ_DIMS_MASK;
}

bool IsCube(const cobj_texture* t)
{
    return (t->dims & COBJ_DIMS_CUBE) != 0;
}

uint64_t SlotsPerLevel(const cobj_texture* t)
{
    // Counts by layers, the value set by cobj_texture_set_layers, not by layers_allocated. A cube
    // texture with 2 layers has 12 slots per level.
    return static_cast<uint64_t>(t->layers) * (IsCube(t) ? kFacesPerCube : 1);
}

uint32_t BaseLevel(const cobj_texture* t)
{
    // LOD values are fixed point with 64 units per level, and the lower bound rounds down: 128
    // gives level 2 and 100 gives level 1.
    return t->lod_min >> 6;
}

uint32_t LastLevel(const cobj_texture* t)
{
    // The upper bound rounds up so that a fractional LOD still includes the smaller level it
    // blends with: 64 gives level 1, 65 gives level 2 and 0 gives level 0.
    return Utils::DivCeil<uint32_t>(t->lod_max, 64);
}

cobj_surface_view* Slot(cobj_texture* t, uint64_t level, uint64_t k)
{
    // Slots lie level by level, so with 6 slots per level, level 2 and k = 3 is slot 15. An index
    // past the array yields null, which callers must test because level and k come from ranges
    // that can exceed what was allocated.
    const uint64_t index = level * SlotsPerLevel(t) + k;
    return index < t->slot_count ? &t->slots[index] : nullptr;
}

void TextureRelease(cobj_texture* t)
{
    // Runs once the last reference is gone. The built instance goes first, then the mutex, then
    // the references the slots hold on their surfaces; built instances still held elsewhere keep
    // their own references to those surfaces.
    DropInstance(t);
    if (t->mutex_enabled != 0) {
        pthread_mutex_destroy(&t->mutex);
    }
    for (uint64_t i = 0; i < t->slot_count; ++i) {
        cobj_surface_instance_release(t->slots[i].instance);
    }
    free(t->slots);
    free(t);
}

// ---- texture instances ----

cobj_texture_instance* TextureInstanceOf(cobj_surface_instance* instance)
{
    return reinterpret_cast<cobj_texture_instance*>(instance);
}

// Concatenates the memory lists of the slots and returns the sum of the counts they report, which
// may exceed the capacity. A caller can compare the result with its capacity to see whether the
// list was cut short.
uint64_t TextureListMemory(cobj_surface_instance* instance, uint64_t* out, uint64_t capacity)
{
    cobj_texture_instance* t = TextureInstanceOf(instance);
    uint64_t n = 0;
    for (uint64_t i = 0; i < t->slot_count; ++i) {
        cobj_surface_instance* slot = t->slot_instances[i];
        if (slot != nullptr && slot->listed_memory != 0) {
            // Both the pointer and the remaining room are clamped once the list is full. With
            // capacity 4 and slots reporting 3 entries each, the second call gets out + 3 with
            // room for 1, and the third gets out + 4 with room for 0.
            n += slot->ops->list_memory(slot, out + (n < capacity ? n : capacity), n < capacity ? capacity - n : 0);
        }
    }
    return n;
}

// A texture instance has no contents of its own to copy, since the texels belong to the surfaces
// in its slots, so the operation reports failure.
int TextureCopyContents(cobj_surface_instance*, cobj_surface_instance*, const cobj_byte_range*)
{
    return GLES_STATUS_FAILED;
}

// A texture counts as using the flagged heap as soon as one of its slots does, so the search stops
// at the first hit.
int TextureUsesFlaggedHeap(cobj_surface_instance* instance)
{
    cobj_texture_instance* t = TextureInstanceOf(instance);
    for (uint64_t i = 0; i < t->slot_count; ++i) {
        if (t->slot_instances[i] != nullptr && cobj_surface_instance_query(t->slot_instances[i]) != 0) {
            return 1;
        }
    }
    return 0;
}

// The address of this table also serves as the type tag: cobj_texture_instance_of recognises a
// texture instance by comparing ops with it. Every texture instance must therefore point here and
// not at a copy. The begin_write entry is null.
const cobj_instance_ops kTextureOps = {TextureListMemory, TextureCopyContents, nullptr, TextureUsesFlaggedHeap};

// Undoes BuildAlias, complete or partial. The alias goes before the filler and header memory
// because it maps the filler blocks. Each entry is cleared after it is freed, so a second call
// finds nothing left to do.
void FreeBuilt(cobj_texture_instance* t)
{
    for (cobj_plane_address& p : t->planes) {
        // With levels as array the entries point at planes of the surface in slot 0 and hold no
        // alias built here, so there is nothing to destroy.
        if (p.alias.record != nullptr && t->levels_as_array == 0) {
            cmem_alias_destroy(&p.alias);
        }
        p = cobj_plane_address{};
    }
    cutils_mem_counter* texture = t->header.context->channel_table[CCTX_CHANNEL_TEXTURE];
    for (uint32_t i = 0; i < COBJ_TEXTURE_MAX_LEVELS; ++i) {
        if (t->filler[i].block != nullptr) {
            // The size subtracted has to be the one BuildAlias added, otherwise the channel's
            // texture counter drifts. That is why filler_size and header_size are stored in the
            // instance.
            cutils_mem_counter_sub(texture, t->filler_size[i]);
            cmem_handle_free(&t->filler[i]);
            t->filler[i] = cmem_handle{};
        }
    }
    if (t->header_memory.block != nullptr) {
        cutils_mem_counter_sub(texture, t->header_size);
        cmem_handle_free(&t->header_memory);
        t->header_memory = cmem_handle{};
    }
}

void TextureInstanceRelease(cobj_surface_instance* instance)
{
    cobj_texture_instance* t = TextureInstanceOf(instance);
    // The alias covers memory of the slot surfaces, so it is torn down while the instance still
    // holds its references to them.
    FreeBuilt(t);
    // slot_count stays 0 until cobj_texture_get_instance has retained the slots. An instance that
    // fails earlier therefore releases no reference it never took.
    for (uint64_t i = 0; i < t->slot_count; ++i) {
        cobj_surface_instance_release(t->slot_instances[i]);
    }
    free(t->slot_instances);
    free(t->slot_words);
    free(t);
}

uint32_t HardwareFormatCode(uint32_t id, bool texel_buffer)
{
    // The code field has 8 bits, so ids from 256 up cannot be stored directly. Four of them map to
    // codes of their own, and the others become 0.
    switch (id) {
    case 256:
        return 23;
    case 257:
        return 27;
    case 258:
        return 125;
    case 259:
        return 129;
    default:
        break;
    }
    // Applies to texel buffers only. The same three ids make WriteDescriptors count three elements
    // per texel, so the two id ranges must stay in step.
    if (texel_buffer && id >= 104 && id <= 106) {
        return id - 6;  // the R32 codes 98..100
    }
    return id < 256 ? id : 0;
}

// The tests are ordered by precedence: the buffer flag beats the cube flag, which beats the
// dimensionality. Only crop mode 1 yields the cropped type; another crop mode on a 2D texture
// remains plain 2D.
uint32_t TypeOf(const cobj_texture* t)
{
    if (t->buffer != 0) {
        return COBJ_TEXTURE_TYPE_BUFFER;
    }
    if (IsCube(t)) {
        return COBJ_TEXTURE_TYPE_CUBE;
    }
    switch (Dimensionality(t)) {
    case COBJ_DIMS_1D:
        return COBJ_TEXTURE_TYPE_1D;
    case COBJ_DIMS_3D:
        return COBJ_TEXTURE_TYPE_3D;
    default:
        return t->crop_mode == 1 ? COBJ_TEXTURE_TYPE_2D_CROP : COBJ_TEXTURE_TYPE_2D;
    }
}

// The plane a slot contributes to the level alias: the payload.
const cobj_plane* PayloadPlane(cobj_surface_instance* instance)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    if (body == nullptr) {
        return nullptr;
    }
    // A plain layout keeps its texels in plane 0. A compressed one keeps headers there and its
    // payload in plane 1.
    return &body->planes[cobj_format_is_plain_layout(body->format) != 0 ? 0 : 1];
}

bool VrlcWord(cobj_format word)
{
    return cobj_format_is_plain_layout(word) == 0;
}

// Builds one alias of every filled slot's payload from the base level to
// the last, so that one descriptor addresses every level.
int BuildAlias(cobj_texture* t, cobj_texture_instance* out, cobj_surface_instance* base)
{
    // Collects the payload memory of the levels in order, adds filler where a level is smaller
    // than the chain expects, and allocates one header block for compressed formats. What it
    // builds is stored in the instance as it goes, so on failure the caller must release the
    // instance to free the finished part.
    const uint32_t first = BaseLevel(t);
    // The LOD range may name more levels than the texture has, so the last level is capped at the
    // final existing one.
    const uint32_t last = LastLevel(t) < t->level_count ? LastLevel(t) : t->level_count - 1u;
    const uint64_t per_level = SlotsPerLevel(t);
    const uint64_t levels = last >= first ? last - first + 1 : 1;
    // An upper bound for the table: one entry per slot, plus one filler per level when there is
    // more than one level. Three levels of a single cube give 3 * 6 + 3 = 21.
    const uint64_t entries = levels * per_level + (levels > 1 ? levels : 0);
    // A single surface needs no alias, because the descriptor can point at its own memory. Without
    // a base surface there are no heaps to allocate filler or headers from.
    if (entries <= 1 || base == nullptr) {
        return 0;
    }
    // Entry 0 is kept for the header block and payload entries start at index 1. The alias is
    // created from table + 1, so the headers never become part of it.
    auto* table = static_cast<cmem_handle*>(calloc(entries + 1, sizeof(cmem_handle)));
    if (table == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    uint32_t count = 0;
    uint64_t header_total = 0;
    int status = 0;
    cobj_surface_body* base_body = cobj_surface_instance_body(base);
    const cobj_format base_word = base_body != nullptr ? base_body->format : t->format;
    cutils_mem_counter* texture = t->context->channel_table[CCTX_CHANNEL_TEXTURE];
    // Nominal extents: the base level's extent in blocks widened to powers
    // of two, halved per level.  Tiled words start the chain at the first
    // level below 64 x 64 blocks, since larger levels use 64 x 64 tiles.
    cobj_size block{};
    cobj_format_block_size(base_word, 0, &block);
    cobj_size base_blocks{};
    const cobj_size base_extent{base_body != nullptr ? base_body->width : t->size.width,
                                base_body != nullptr ? base_body->height : t->size.height, 1};
    cobj_size_div_round_up(&base_extent, &block, &base_blocks);
    // Rounds up to a power of two: 100 becomes 128, 64 stays 64, and 0 becomes 1.
    const auto pow2 = [](uint32_t v) -> uint32_t {
        uint32_t p = 1;
        while (p < v) {
            p <<= 1;
        }
        return p;
    };
    for (uint32_t level = first; level <= last && status == 0; ++level) {
        const uint32_t shift = level - first;
        // Halves the widened base extent per level and stops at 1. A base of 100 x 60 blocks is
        // widened to 128 x 64, so level 1 is nominally 64 x 32 and level 2 is 32 x 16.
        const cobj_size nominal{pow2(base_blocks.width) >> shift > 0 ? pow2(base_blocks.width) >> shift : 1,
                                pow2(base_blocks.height) >> shift > 0 ? pow2(base_blocks.height) >> shift : 1, 1};
        // Both sides must reach 64 blocks. In the 128 x 64 example a tiled base level gets no
        // filler, but level 1 at 64 x 32 is already below the limit and may need some.
        const bool large_tiled = cobj_format_layout(base_word) != COBJ_LAYOUT_LINEAR && nominal.width >= 64 &&
                                 nominal.height >= 64;
        cobj_surface_view* level_view = Slot(t, level, 0);
        // Slot 0 of the level stands for all its slots when the filler is sized. With a single
        // level nothing follows that would need placing, so no filler is computed.
        cobj_surface_body* level_body =
            levels > 1 && level_view != nullptr ? cobj_surface_instance_body(level_view->instance) : nullptr;
        if (level_body != nullptr && !large_tiled) {
            cobj_size actual{};
            const cobj_size level_extent{level_body->width, level_body->height, 1};
            cobj_size_div_round_up(&level_extent, &block, &actual);
            if (actual.width != nominal.width || actual.height != nominal.height) {
                // A scratch body on the stack, laid out only to learn how large the payload would
                // be at the nominal extent; no memory is attached to it. Format and usage come
                // from the real level so that both layouts follow the same alignment rules.
                cobj_surface_body laid{};
                laid.format = level_body->format;
                laid.usage = level_body->usage;
                laid.width = nominal.width * block.width;
                laid.height = nominal.height * block.height;
                laid.layers = 1;
                cobj_surface_layout_planes(&laid);
                const uint32_t payload = VrlcWord(level_body->format) ? 1 : 0;
                // The nominal layout has one layer, so it is compared with one layer of the real
                // surface: the layer stride where there is one, otherwise the whole plane.
                const uint64_t actual_size = level_body->planes[payload].layer_stride > 0
                                                 ? static_cast<uint64_t>(level_body->planes[payload].layer_stride)
                                                 : level_body->planes[payload].size;
                if (laid.planes[payload].size > actual_size) {
                    // One block pads the whole level and follows its payloads. With a nominal size
                    // of 65536, an actual size of 49152 and 6 faces, the filler is 6 * 16384 =
                    // 98304 bytes.
                    const uint64_t filler = per_level * (laid.planes[payload].size - actual_size);
                    out->filler_size[level] = filler;
                }
            }
        }
        for (uint64_t k = 0; k < per_level; ++k) {
            cobj_surface_view* view = Slot(t, level, k);
            // Empty slots and surfaces without payload memory are passed over. The table stays
            // dense because count advances only when an entry is written.
            if (view == nullptr || view->instance == nullptr) {
                continue;
            }
            const cobj_plane* payload = PayloadPlane(view->instance);
            cobj_surface_body* body = cobj_surface_instance_body(view->instance);
            if (payload == nullptr || payload->memory.block == nullptr) {
                continue;
            }
            // The headers of every slot and level end up in a single allocation, so their sizes
            // are summed here and the block is allocated after the loop.
            if (VrlcWord(body->format)) {
                header_total += body->planes[0].size;
            }
            table[1 + count++] = payload->memory;
        }
        if (out->filler_size[level] != 0) {
            status = cmem_heap_alloc(base->plane_heap, &out->filler[level], out->filler_size[level], kAlignment4K);
            if (status != 0) {
                // Clearing the handle and its size keeps FreeBuilt from freeing this block or
                // subtracting it from the counter, to which it was never added. Fillers of earlier
                // levels stay recorded and are freed with the instance.
                out->filler[level] = cmem_handle{};
                out->filler_size[level] = 0;
                break;
            }
            cutils_mem_counter_add(texture, out->filler_size[level]);
            table[1 + count++] = out->filler[level];
            if (VrlcWord(base_word)) {
                // Filler stands in for payload, so it needs header room at the same ratio of one
                // header byte per 128 payload bytes: 98304 bytes of filler add 768.
                header_total += out->filler_size[level] / 128;
            }
        }
    }
    if (status == 0 && header_total != 0) {
        status = cmem_heap_alloc(base->header_heap, &out->header_memory, header_total, kAlignment4K);
        if (status == 0) {
            cutils_mem_counter_add(texture, header_total);
            // The size is recorded only after the allocation succeeds, next to the counter update
            // it mirrors. The level, layer and face values describe what the block covers.
            out->header_size = header_total;
            out->header_present = 1;
            out->header_base_level = static_cast<uint8_t>(first);
            out->header_level_count = t->level_count;
            out->header_last_level = static_cast<uint8_t>(last);
            out->header_layers = static_cast<int32_t>(t->layers);
            out->header_faces = IsCube(t) ? kFacesPerCube : 1;
            table[0] = out->header_memory;
        }
    }
    if (status == 0 && count > 0) {
        const uint32_t target = VrlcWord(t->format) ? 1 : 0;
        // The alias sees only the entries actually filled, in table order: the payloads of a
        // level, its filler, then the next level.
        status = cmem_alias_create(&out->planes[target].alias, table + 1, count) != 0 ? GLES_STATUS_NO_MEMORY : 0;
    }
    free(table);
    return status;
}

void WriteDescriptors(cobj_texture* t, cobj_texture_instance* out, cobj_surface_instance* base,
                      const uint32_t* base_view_origin_z)
{
    cobj_surface_body* base_body = cobj_surface_instance_body(base);
    const cobj_format word = base_body != nullptr ? base_body->format : t->format;
    // A compressed word's planes are its header and body, but for the
    // two-plane 4:2:0 formats, whose chroma keeps a descriptor of its own.
    uint32_t plane_count =
        VrlcWord(word) ? (cobj_format_has_two_planes(&word) != 0 ? 2 : 1) : cobj_format_plane_count(word);
    // At least one descriptor is written, even for a format that reports no planes.
    plane_count = plane_count == 0 ? 1 : plane_count;
    const uint32_t type = TypeOf(t);
    const bool levels_as_array = (t->dims & COBJ_DIMS_LEVELS_AS_ARRAY) != 0;
    const uint32_t base_level = BaseLevel(t);
    const uint32_t last_level = LastLevel(t);
    const uint32_t force_vrlc_layout = 0;  // the device setting forcing the VRLC layout is off
    for (uint32_t p = 0; p < plane_count && p < 4; ++p) {
        uint64_t* d = out->descriptors[p];
        // Pack keeps the bits around a field, so the words have to start at zero for unset fields
        // to read as zero.
        for (uint32_t w = 0; w < COBJ_TEXTURE_DESCRIPTOR_BYTES / 8; ++w) {
            d[w] = 0;
        }
        // Address.
        uint64_t address = 0;
        const cobj_plane_address& aliased = out->planes[VrlcWord(word) ? 1 : p];
        // An alias built by BuildAlias takes precedence, because it spans all levels. Otherwise
        // the address is that of the base surface's own plane, or 0 when that plane has no memory.
        if (aliased.alias.record != nullptr) {
            address = aliased.alias.address;
        } else if (base_body != nullptr) {
            const cobj_plane& plane = base_body->planes[VrlcWord(word) ? 1 : p];
            if (plane.memory.block != nullptr) {
                address = plane.memory.address + plane.offset + plane.origin;
            }
        }
        Pack(d, field::kAddress, address & kAddressMask);
        uint64_t header = 0;
        if (VrlcWord(word)) {
            if (out->header_memory.block != nullptr) {
                // The header block built for the whole level chain is preferred; a texture without
                // one uses the header plane of its base surface.
                header = out->header_memory.address;
            } else if (base_body != nullptr && base_body->planes[0].memory.block != nullptr) {
                header = base_body->planes[0].memory.address + base_body->planes[0].offset;
            }
            // The header address is stored in units and split: the low 16 bits go to the top of
            // word 0 and the next 24 to the top of word 3. For 0x123456 units the low part is
            // 0x3456 and the high part 0x12. A remainder below one unit is lost, so the headers
            // must start on a unit boundary.
            const uint64_t units = header / COBJ_TEXTURE_HEADER_UNIT;
            Pack(d, field::kHeaderLow, units);
            Pack(d, field::kHeaderHigh, units >> field::kHeaderLow.width);
            Pack(d, field::kHeaderPresent, header != 0 ? 1 : 0);
        }
        // Geometry.
        Pack(d, field::kType, type);
        // The format code comes from the texture's format, while the layout below comes from the
        // base surface's. A texture can thus read a surface through another compatible format
        // while memory is still walked the way it was laid out.
        Pack(d, field::kFormatCode, HardwareFormatCode(cobj_format_id(t->format), type == COBJ_TEXTURE_TYPE_BUFFER));
        Pack(d, field::kLayout, force_vrlc_layout != 0 ? 3 : cobj_format_layout(word));
        if (type == COBJ_TEXTURE_TYPE_BUFFER) {
            const uint32_t id_t = cobj_format_id(t->format);
            const uint64_t elements =
                static_cast<uint64_t>(t->size.width) * (id_t >= 104 && id_t <= 106 ? 3 : 1) - 1;
            Pack(d, field::kWidth, elements & 0x3FFF);
            Pack(d, field::kHeight, (elements >> 14) & 0x3FFF);
            Pack(d, field::kDepth, (elements >> 28) & 3);
        } else if (levels_as_array && base_body != nullptr && base_body->storage.has_storage != 0) {
            const cobj_storage_desc& s = base_body->storage;
            Pack(d, field::kWidth, s.size[0] - 1);
            Pack(d, field::kHeight, s.size[1] - 1);
            Pack(d, field::kBaseLevel, static_cast<uint32_t>(s.base_level));
            Pack(d, field::kLevelCount, static_cast<uint32_t>(s.level_count - 1));
            uint32_t first_layer = static_cast<uint32_t>(s.first_layer);
            uint32_t depth = static_cast<uint32_t>(s.layer_count);
            // A 3D storage takes its depth from the storage size and not from the layer count.
            if (Dimensionality(t) == COBJ_DIMS_3D) {
                depth = s.size[2];
            } else if (type == COBJ_TEXTURE_TYPE_2D && s.face_count == 6) {
                first_layer = static_cast<uint32_t>(s.first_face + 6 * s.first_layer);
                depth = static_cast<uint32_t>(6 * s.layer_count);
            } else if (type == COBJ_TEXTURE_TYPE_2D) {
                // When surface and storage both have one layer, the layer to start at is the
                // view's z origin.
                if (base_body->layers == 1 && s.layer_count == 1 && base_view_origin_z != nullptr) {
                    first_layer = *base_view_origin_z;
                }
                // A surface with several layers over a storage that lists only one reports the
                // surface's own layer count, so all its layers can be reached.
                if (s.layer_count == 1 && base_body->layers > 1) {
                    depth = base_body->layers;
                }
            }
            Pack(d, field::kFirstLayer, first_layer);
            Pack(d, field::kDepth, depth - 1);
        } else {
            Pack(d, field::kWidth, t->size.width - 1);
            Pack(d, field::kHeight, t->size.height - 1);
            // Extents, depth and level count are stored less one. A 3D texture uses its size's
            // depth; the others use the layers allocated at creation, not the layers currently
            // viewed.
            Pack(d, field::kDepth,
                 (Dimensionality(t) == COBJ_DIMS_3D && !IsCube(t) ? t->size.depth : t->layers_allocated) - 1);
            Pack(d, field::kLevelCount, last_level >= base_level ? last_level - base_level : 0);
            // A one-layer texture over a later layer of a layered store is
            // the whole store from that layer on: the address and headers
            // stay the store's, whose layers' headers need not start where
            // the header field's units can name.
            const uint32_t origin_z = base_view_origin_z != nullptr ? *base_view_origin_z : 0;
            if (type == COBJ_TEXTURE_TYPE_2D && t->layers == 1 && base_body != nullptr && origin_z != 0 &&
                origin_z < base_body->layers) {
                Pack(d, field::kFirstLayer, origin_z);
                // The depth must cover the whole store, since the first layer is an index into it.
                // Viewing layer 3 of 8 stores first layer 3 and depth 7, while the layer count
                // below is still stored as 0, meaning one.
                Pack(d, field::kDepth, base_body->layers - 1);
            }
        }
        Pack(d, field::kLayers, t->layers - 1);
        Pack(d, field::kLodLevels, last_level >= base_level ? last_level - base_level : 0);
        if (type == COBJ_TEXTURE_TYPE_2D || type == COBJ_TEXTURE_TYPE_2D_CROP) {
            if ((t->dims & COBJ_DIMS_MULTISAMPLE) != 0) {
                // For multisample textures size.depth carries the sample count, stored as its
                // log2: 2 becomes 1, 4 becomes 2, and other values become 0.
                Pack(d, field::kSamples, t->size.depth == 2 ? 1 : (t->size.depth == 4 ? 2 : 0));
            }
        }
        Pack(d, field::kOpaque, cobj_format_is_opaque32(&t->format) != 0 ? 1 : 0);
        // Component i taken from source i for all four makes the identity. The individual sources
        // are packed as well, 3 bits each.
        const bool identity = t->swizzle[0] == 0 && t->swizzle[1] == 1 && t->swizzle[2] == 2 && t->swizzle[3] == 3;
        Pack(d, field::kIdentity, identity ? 1 : 0);
        for (uint32_t c = 0; c < 4; ++c) {
            Pack(d, field::kSwizzle[c], static_cast<uint32_t>(t->swizzle[c]));
        }
        Pack(d, field::kNoAlias, (t->dims & COBJ_DIMS_NO_ALIAS) != 0 ? 1 : 0);
        Pack(d, field::kFormatHint, static_cast<uint32_t>(t->format_hint));
        // Row stride.
        if (base_body != nullptr) {
            const uint32_t layout = cobj_format_layout(word);
            // Bit 0x20 of the usage makes a compressed surface state its row strides. The payload
            // stride is stored in units of 512 bytes and the header stride in units of 4, so 8192
            // payload bytes become 16.
            if (VrlcWord(word) && (base_body->usage & 0x20) != 0) {
                Pack(d, field::kRowStridePresent, 1);
                Pack(d, field::kRowStride, static_cast<uint32_t>(base_body->planes[1].row_stride) >> 9);
                Pack(d, field::kHeaderRowStride, static_cast<uint32_t>(base_body->planes[0].row_stride) >> 2);
            } else if (!VrlcWord(word) && layout != COBJ_LAYOUT_TILED_16 && layout != COBJ_LAYOUT_ADAPTIVE_64 &&
                       (base_body->usage & 0x22) != 0) {
                const uint32_t bytes = cobj_format_plane_bits_pow2(word, p) / 8;
                Pack(d, field::kRowStridePresent, 1);
                Pack(d, field::kRowStride, bytes != 0 ? static_cast<uint32_t>(base_body->planes[p].row_stride) / bytes : 0);
            }
        }
        // TypeOf returns this type only for crop mode 1 on a 2D texture, so the stored rectangle
        // is the one cobj_texture_set_crop took. Width and height are stored less one, the offsets
        // as they are.
        if (type == COBJ_TEXTURE_TYPE_2D_CROP) {
            Pack(d, field::kCropValid, 1);
            Pack(d, field::kCropWidth, t->crop.width - 1);
            Pack(d, field::kCropHeight, t->crop.height - 1);
            Pack(d, field::kCropX, t->crop.x);
            Pack(d, field::kCropY, t->crop.y);
        }
    }
}

// Shared body of the simple setters. Comparison and store happen under one lock, and the built
// instance is dropped only on a real change, so setting the same value again does not force a
// rebuild. Returns 1 when the value changed.
template <typename T>
int SetIfChanged(cobj_texture* t, T& member, const T& value)
{
    Lock(t);
    const bool changed = !(member == value);
    if (changed) {
        member = value;
        DropInstance(t);
    }
    Unlock(t);
    return changed ? 1 : 0;
}

bool SizeEqual(const cobj_size& a, const cobj_size& b)
{
    return a.width == b.width && a.height == b.height && a.depth == b.depth;
}

// The base level's plane 0 as rows of texels.  A compressed layout keeps
// headers in plane 0 and its texels in blocks no row stride walks, so it
// has no such record.
void TakeMemoryRecord(const cobj_surface_view* base_view, cobj_texture_instance* out)
{
    // The record is cleared first, so each early return leaves a consistent "no memory" state.
    out->memory = cobj_memory_record{};
    out->has_memory = 0;
    const cobj_surface_body* body =
        base_view != nullptr ? cobj_surface_instance_body(base_view->instance) : nullptr;
    if (body == nullptr || VrlcWord(body->format) || body->planes[0].memory.block == nullptr) {
        return;
    }
    const cobj_plane& plane = body->planes[0];
    // The address is the start of the plane. The view's own origin is not added, and width, height
    // and depth are those of the whole surface.
    out->memory.address = plane.memory.address + plane.offset + plane.origin;
    out->memory.row_stride = static_cast<uint32_t>(plane.row_stride);
    out->memory.surface_stride = static_cast<uint32_t>(plane.layer_stride);
    out->memory.width = static_cast<uint16_t>(body->width);
    out->memory.height = static_cast<uint16_t>(body->height);
    out->memory.depth = static_cast<uint8_t>(body->layers);
    out->has_memory = 1;
}

}  // namespace

uint64_t cobj_texture_descriptor_field(const uint64_t* descriptor, const cobj_desc_field& f)
{
    // The inverse of Pack: shifts the field down and masks off its neighbours.
    return (descriptor[f.word] >> f.first) & FieldMask(f);
}

int cobj_texture_create(cobj_texture** out, cctx_context* context, uint8_t dims, const cobj_texture_desc* desc)
{
    *out = nullptr;
    // A texture instance keeps one filler allocation per level, and the
    // level count is a byte: more levels than that could not be built.
    if (desc->levels > COBJ_TEXTURE_MAX_LEVELS) {
        return GLES_STATUS_FAILED;
    }
    auto* t = static_cast<cobj_texture*>(calloc(1, sizeof(cobj_texture)));
    if (t == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // The dimensionality is derived only when the caller gave none. Cube and multisample textures
    // become 2D. Otherwise a depth above 1 makes it 3D, a height below 2 makes it 1D, and the rest
    // is 2D, so 256 x 1 x 1 is 1D and 256 x 4 x 1 is 2D.
    if ((dims & COBJ_DIMS_MASK) == 0) {
        uint8_t derived = COBJ_DIMS_2D;
        if ((dims & (COBJ_DIMS_CUBE | COBJ_DIMS_MULTISAMPLE)) == 0) {
            derived = desc->size.depth > 1 ? COBJ_DIMS_3D : (desc->size.height < 2 ? COBJ_DIMS_1D : COBJ_DIMS_2D);
        }
        dims = static_cast<uint8_t>(dims | derived);
    }
    t->dims = dims;
    // The cast comes first so the product is formed in 64 bits. The slot array keeps this size for
    // the texture's whole life; later layer changes only alter how it is indexed.
    t->slot_count = static_cast<uint64_t>(desc->levels) * desc->layers * ((dims & COBJ_DIMS_CUBE) != 0 ? 6 : 1);
    // At least one element is requested, so a null result always means failure and slots[0] can be
    // read even when slot_count is 0.
    t->slots = static_cast<cobj_surface_view*>(calloc(t->slot_count != 0 ? t->slot_count : 1, sizeof(cobj_surface_view)));
    if (t->slots == nullptr) {
        free(t);
        return GLES_STATUS_NO_MEMORY;
    }
    t->release = TextureRelease;
    t->refcount = 1;
    t->context = context;
    t->version = 1;
    t->format = desc->format;
    for (int32_t i = 0; i < 4; ++i) {
        t->swizzle[i] = i;
    }
    t->size = desc->size;
    t->layers_allocated = desc->layers;
    // The texture starts by viewing one layer, whatever number was allocated. A layered texture
    // has to call cobj_texture_set_layers before its slots are grouped into levels as intended.
    t->layers = 1;
    t->level_count = static_cast<uint8_t>(desc->levels);
    *out = t;
    return 0;
}

void cobj_texture_release(cobj_texture* texture)
{
    // The acquire-release decrement makes writes by other threads that dropped their references
    // visible before the object is torn down. Null is accepted.
    if (texture != nullptr && __atomic_sub_fetch(&texture->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        texture->release(texture);
    }
}

void cobj_texture_set_view(cobj_texture* t, uint64_t slot, const cobj_surface_view* view)
{
    if (slot >= t->slot_count) {
        return;
    }
    Lock(t);
    // Dropped even when the same view is stored again, so setting a slot always leads to a
    // rebuild.
    DropInstance(t);
    if (view->instance != nullptr) {
        // The new instance is retained before the old one is released. If both are the same object
        // with a count of 1, the count goes to 2 and back to 1 instead of reaching zero in
        // between.
        cobj_surface_instance_retain(view->instance);
    }
    cobj_surface_instance* old = t->slots[slot].instance;
    t->slots[slot] = *view;
    cobj_surface_instance_release(old);
    Unlock(t);
}

void cobj_texture_set_instance(cobj_texture* t, uint64_t slot, cobj_surface_instance* instance)
{
    cobj_surface_view view{};
    // The slot takes its own reference through cobj_texture_set_view; the caller's reference
    // remains the caller's.
    cobj_surface_view_init(&view, instance);
    cobj_texture_set_view(t, slot, &view);
}

int cobj_texture_set_level_surface(cobj_texture* t, uint64_t slot, cobj_surface* surface)
{
    if (slot >= t->slot_count) {
        return 0;
    }
    // The reference obtained here is only needed until the slot holds its own, and it is released
    // below. A null surface empties the slot. A slot out of range returns 0, the same as an
    // unchanged one.
    cobj_surface_instance* instance = surface != nullptr ? cobj_surface_get_instance(surface) : nullptr;
    const bool changed = t->slots[slot].instance != instance;
    cobj_texture_set_instance(t, slot, instance);
    cobj_surface_instance_release(instance);
    return changed ? 1 : 0;
}

void cobj_texture_get_view(cobj_texture* t, uint64_t slot, cobj_surface_view* out)
{
    // The copy and the retain happen under one lock, so another thread cannot replace the slot and
    // free the instance in between. The caller must release the instance in the returned view; a
    // slot out of range gives an empty view.
    Lock(t);
    *out = slot < t->slot_count ? t->slots[slot] : cobj_surface_view{};
    if (out->instance != nullptr) {
        cobj_surface_instance_retain(out->instance);
    }
    Unlock(t);
}

int cobj_texture_set_format(cobj_texture* t, cobj_format format)
{
    return SetIfChanged(t, t->format, format);
}

int cobj_texture_set_size(cobj_texture* t, uint32_t width, uint32_t height, uint32_t depth)
{
    Lock(t);
    const cobj_size size{width, height, depth};
    const bool changed = !SizeEqual(t->size, size);
    if (changed) {
        t->size = size;
        DropInstance(t);
    }
    Unlock(t);
    return changed ? 1 : 0;
}

int cobj_texture_set_layers(cobj_texture* t, uint32_t layers)
{
    // Changing the layers also changes which level a slot index belongs to. With 4 layers, level 1
    // starts at slot 4; with 1 layer it starts at slot 1. Set the layers before filling slots by
    // level.
    return SetIfChanged(t, t->layers, layers);
}

int cobj_texture_set_crop(cobj_texture* t, int32_t mode, const cobj_crop* crop)
{
    Lock(t);
    bool changed = t->crop_mode != mode;
    t->crop_mode = mode;
    // The rectangle is taken over only in mode 1. Other modes keep the previous rectangle stored,
    // so returning to mode 1 with a null crop uses it again.
    if (mode == 1 && crop != nullptr &&
        (t->crop.x != crop->x || t->crop.y != crop->y || t->crop.width != crop->width || t->crop.height != crop->height)) {
        t->crop = *crop;
        changed = true;
    }
    if (changed) {
        DropInstance(t);
    }
    Unlock(t);
    return changed ? 1 : 0;
}

int cobj_texture_set_format_hint(cobj_texture* t, int32_t hint)
{
    // The descriptor field has 2 bits and accepts 0 to 2 here. A value outside that range is
    // ignored and reported like an unchanged one.
    if (hint < 0 || hint > 2) {
        return 0;
    }
    return SetIfChanged(t, t->format_hint, hint);
}

int cobj_texture_set_levels_as_array(cobj_texture* t, int flag)
{
    // Only this one flag is altered; the dimensionality, cube and multisample bits sharing the
    // byte are carried over.
    const uint8_t dims = static_cast<uint8_t>(flag != 0 ? (t->dims | COBJ_DIMS_LEVELS_AS_ARRAY)
                                                        : (t->dims & ~COBJ_DIMS_LEVELS_AS_ARRAY));
    return SetIfChanged(t, t->dims, dims);
}

void cobj_texture_set_swizzle(cobj_texture* t, const int32_t* sources)
{
    Lock(t);
    bool changed = false;
    for (uint32_t i = 0; i < 4; ++i) {
        // All four sources are stored even after a difference is found; only the comparison is cut
        // short.
        changed = changed || t->swizzle[i] != sources[i];
        t->swizzle[i] = sources[i];
    }
    if (changed) {
        DropInstance(t);
    }
    Unlock(t);
}

void cobj_texture_set_buffer(cobj_texture* t, int flag)
{
    // Reduced to 0 or 1 so that two different nonzero flags compare equal and do not cause a
    // rebuild.
    const uint8_t value = flag != 0 ? 1 : 0;
    SetIfChanged(t, t->buffer, value);
}

// Both bounds use 64 units per level: 64 and 192 select levels 1 to 3. They are replaced together
// under one lock, so no build sees one new bound with one old.
void cobj_texture_set_lod_range(cobj_texture* t, uint16_t lod_min, uint16_t lod_max)
{
    Lock(t);
    if (t->lod_min != lod_min || t->lod_max != lod_max) {
        t->lod_min = lod_min;
        t->lod_max = lod_max;
        DropInstance(t);
    }
    Unlock(t);
}

int32_t cobj_texture_get_crop(cobj_texture* t, cobj_crop* out)
{
    *out = t->crop;
    // The rectangle is copied out whatever the mode, so it means something only when the returned
    // mode is 1.
    return t->crop_mode;
}

int cobj_texture_levels_as_array(cobj_texture* t)
{
    return (t->dims & COBJ_DIMS_LEVELS_AS_ARRAY) != 0 ? 1 : 0;
}

uint32_t cobj_texture_plane_count(cobj_texture* t)
{
    return cobj_format_plane_count(t->format);
}

int cobj_texture_is_plain_2d(cobj_texture* t)
{
    return t->crop_mode != 2 && (t->dims & 7) == COBJ_DIMS_2D && t->layers == 1 ? 1 : 0;
}

uint32_t cobj_texture_type(cobj_texture* t)
{
    return TypeOf(t);
}

int cobj_texture_base_extent(cobj_texture* t, cobj_size* out, cobj_size* origin, int grow)
{
    // Takes no lock, which is what lets cobj_texture_check call it while holding the texture's
    // own.
    const uint32_t base = BaseLevel(t);
    cobj_size o{};
    cobj_surface_view* view = Slot(t, base, 0);
    if (view != nullptr) {
        // The base slot's origin is scaled up to level 0 by doubling per level: an x origin of 8
        // at base level 2 becomes 32. Axes the texture does not have stay 0.
        o.width = view->origin[0] << base;
        o.height = Dimensionality(t) >= COBJ_DIMS_2D ? view->origin[1] << base : 0;
        o.depth = Dimensionality(t) == COBJ_DIMS_3D ? view->origin[2] << base : 0;
    }
    if (origin != nullptr) {
        *origin = o;
    }
    // Without grow the result is the texture's size unchanged. With grow the origin is added on
    // each axis, and the return value tells whether that made the extent differ from the size.
    if (grow == 0) {
        *out = t->size;
        return 0;
    }
    *out = {t->size.width + o.width, t->size.height + o.height, t->size.depth + o.depth};
    return SizeEqual(*out, t->size) ? 0 : 1;
}

uint32_t cobj_texture_check(cobj_texture* t)
{
    // Returns a mask of COBJ_INCOMPLETE_* reasons, 0 when nothing was found. The lock is held
    // throughout, so each early return must unlock first.
    Lock(t);
    const uint32_t dims = Dimensionality(t);
    const uint32_t last = LastLevel(t);
    uint32_t largest = t->size.width > t->size.height ? t->size.width : t->size.height;
    if (dims == COBJ_DIMS_3D && t->size.depth > largest) {
        largest = t->size.depth;
    }
    const cobj_size widest{largest, 0, 0};
    const uint32_t bits = cobj_size_bits(&widest);
    uint32_t result = 0;
    // The bit count of the largest side is taken as the length of a full level chain. With 9 bits
    // the last level may be 8 at most; a range reaching level 9 is incomplete.
    if (bits < last + 1) {
        result = COBJ_INCOMPLETE_LEVELS;
        if (t->crop_mode == 0) {
            Unlock(t);
            return result;
        }
    }
    // A texture with a crop mode is judged by its rectangle and layer count alone; its slots are
    // not examined. Two or more layers are reported even if the rectangle fits, with a reason of
    // their own.
    if (t->crop_mode != 0) {
        uint32_t m = t->layers < 2 ? COBJ_INCOMPLETE_CROP : COBJ_INCOMPLETE_CROP_LAYERS;
        // The size comparisons come first because the subtractions are unsigned. For a width of
        // 100 and a crop of 120, 100 - 120 would wrap to a huge value and accept nearly any
        // offset.
        if (t->size.width >= t->crop.width && t->size.height >= t->crop.height &&
            t->size.width - t->crop.width >= t->crop.x && t->size.height - t->crop.height >= t->crop.y) {
            m = t->layers < 2 ? 0u : static_cast<uint32_t>(COBJ_INCOMPLETE_CROP_OFFSET_LAYERS);
        }
        Unlock(t);
        return result | m;
    }
    if (cobj_format_is_opaque32(&t->format) != 0) {
        Unlock(t);
        return 0;
    }
    cobj_size expected{};
    cobj_size origin{};
    // The expected extent starts as the texture's size at the base level and is halved per level.
    // A 64 x 32 texture expects 64 x 32 at its base level and 32 x 16 at the next.
    cobj_texture_base_extent(t, &expected, &origin, 0);
    for (uint32_t level = BaseLevel(t); level <= last && level < t->level_count; ++level) {
        for (uint64_t k = 0; k < SlotsPerLevel(t); ++k) {
            cobj_surface_view* view = Slot(t, level, k);
            cobj_surface_body* body = view != nullptr ? cobj_surface_instance_body(view->instance) : nullptr;
            // An empty slot, or one whose instance has no surface body, is passed over without
            // adding a reason.
            if (body == nullptr) {
                continue;
            }
            if (cobj_format_layout(body->format) != cobj_format_layout(t->format)) {
                result |= COBJ_INCOMPLETE_LAYOUT;
            }
            // Reported in one direction only: the texture's format has flags and the surface's has
            // none. The opposite case passes.
            if (cobj_format_flags(&t->format) != 0 && cobj_format_flags(&body->format) == 0) {
                result |= COBJ_INCOMPLETE_SRGB;
            }
            if (cobj_format_compatible(&body->format, &t->format) == 0) {
                // Both conversions rewrite the word they are given, so each works on its own copy
                // and the second starts from the original format. One that succeeds and yields a
                // compatible format is enough.
                cobj_format stencil = body->format;
                cobj_format fixed = body->format;
                const bool rescued = (cobj_format_stencil_view(&stencil) == 0 &&
                                      cobj_format_compatible(&stencil, &t->format) != 0) ||
                                     (cobj_format_fix_swizzle(&fixed) == 0 &&
                                      cobj_format_compatible(&fixed, &t->format) != 0);
                if (!rescued) {
                    result |= COBJ_INCOMPLETE_FORMAT;
                }
            }
            const uint32_t limit[3] = {body->width, body->height, body->layers};
            bool fits = true;
            for (uint32_t a = 0; a < 3; ++a) {
                // The sum is formed in 64 bits, since an origin near the 32-bit maximum plus an
                // extent could otherwise wrap to a small value and seem to fit.
                fits = fits && static_cast<uint64_t>(view->origin[a]) + view->extent[a] <= limit[a];
            }
            const bool same_extent = view->extent[0] == expected.width &&
                                     (dims < COBJ_DIMS_2D || view->extent[1] == expected.height) &&
                                     (dims < COBJ_DIMS_3D || view->extent[2] == expected.depth);
            // A view outside its surface gets one of two reasons, depending on whether its extent
            // is at least the expected one for the level. A wrong extent has its own reason only
            // when the view fits.
            if (!fits) {
                result |= same_extent ? COBJ_INCOMPLETE_OUTSIDE : COBJ_INCOMPLETE_OUTSIDE_EXTENT;
            } else if (!same_extent) {
                result |= COBJ_INCOMPLETE_EXTENT;
            }
            if (view->origin[0] != origin.width || (dims >= COBJ_DIMS_2D && view->origin[1] != origin.height) ||
                (dims == COBJ_DIMS_3D && view->origin[2] != origin.depth)) {
                result |= COBJ_INCOMPLETE_ORIGIN;
            }
            // A view must start on its plane's base alignment and on a tile.
            // The header plane of a compressed word is not placed on its
            // own: a layer's headers lie where its payload does, over 128,
            // so a later layer's seldom start on a page; the payload plane
            // answers for both.
            for (uint32_t p = 0; p < cobj_format_plane_count(body->format) && p < 4; ++p) {
                const bool placed_by_payload = VrlcWord(body->format) && p == 0;
                uint32_t base_shift = 0;
                uint32_t row_shift = 0;
                cobj_copy_plan_layout_bits(body->format, p, body->usage, &base_shift, &row_shift);
                const cobj_plane& plane = body->planes[p];
                // The byte offset at which the viewed layer starts in this plane, measured from
                // the start of the plane's memory.
                const uint64_t start = plane.offset + plane.origin +
                                       static_cast<uint64_t>(view->origin[2]) * static_cast<uint64_t>(plane.layer_stride);
                cobj_size tile{};
                const cobj_size extent{body->width, body->height, 1};
                cobj_format_layout_extent(body->format, p, &extent, &tile);
                // A tile extent of 0 sets no condition and is tested first, because the remainder
                // would otherwise divide by zero.
                const bool tile_aligned = (tile.width == 0 || view->origin[0] % tile.width == 0) &&
                                          (tile.height == 0 || view->origin[1] % tile.height == 0);
                // With a base shift of 12, a start of 0x3000 passes and 0x3800 does not. A
                // misaligned view sets the same reason as one outside its surface.
                if ((!placed_by_payload && (start & ((1ull << base_shift) - 1)) != 0) || !tile_aligned) {
                    result |= COBJ_INCOMPLETE_OUTSIDE;
                }
            }
        }
        // Each side halves and stops at 1. Height and depth shrink only for textures that have
        // those axes, in line with the axes compared above.
        expected.width = expected.width > 1 ? expected.width >> 1 : 1;
        if (dims >= COBJ_DIMS_2D) {
            expected.height = expected.height > 1 ? expected.height >> 1 : 1;
            origin.height >>= 1;
        }
        if (dims == COBJ_DIMS_3D) {
            expected.depth = expected.depth > 1 ? expected.depth >> 1 : 1;
            origin.depth >>= 1;
        }
        origin.width >>= 1;
    }
    Unlock(t);
    return result;
}

int cobj_texture_memory_record(cobj_surface_instance* instance, cobj_memory_record* out)
{
    const cobj_texture_instance* t = cobj_texture_instance_of(instance);
    // An instance of another kind, or one without a linear record, yields a zeroed record and 0,
    // so the output is defined either way.
    if (t == nullptr || t->has_memory == 0) {
        *out = cobj_memory_record{};
        return 0;
    }
    *out = t->memory;
    return 1;
}

cobj_texture_instance* cobj_texture_instance_of(cobj_surface_instance* instance)
{
    return instance != nullptr && instance->ops == &kTextureOps ? TextureInstanceOf(instance) : nullptr;
}

// Returns the texture's built instance, building it on first use and after a setter has dropped
// the old one. The build gathers the slots, makes the alias and headers, writes the descriptors
// and then swaps the result in, all under the texture's lock. The caller owns one reference to the
// result; null means the build failed and the texture's state is unchanged.
cobj_surface_instance* cobj_texture_get_instance(cobj_texture* t)
{
    Lock(t);
    // A cached instance is reused only while it is still marked current; one marked stale is
    // replaced at the end of the build.
    if (t->instance != nullptr && t->instance->is_current != 0) {
        cobj_surface_instance_retain(t->instance);
        cobj_surface_instance* current = t->instance;
        Unlock(t);
        return current;
    }
    auto* out = static_cast<cobj_texture_instance*>(calloc(1, sizeof(cobj_texture_instance)));
    const uint64_t slots = t->slot_count;
    if (out != nullptr) {
        out->slot_words = static_cast<uint32_t*>(calloc(slots != 0 ? slots : 1, sizeof(uint32_t)));
        out->slot_instances =
            static_cast<cobj_surface_instance**>(calloc(slots != 0 ? slots : 1, sizeof(cobj_surface_instance*)));
    }
    if (out == nullptr || out->slot_words == nullptr || out->slot_instances == nullptr) {
        if (out != nullptr) {
            free(out->slot_words);
            free(out->slot_instances);
            free(out);
        }
        Unlock(t);
        return nullptr;
    }
    out->levels_as_array = (t->dims & COBJ_DIMS_LEVELS_AS_ARRAY) != 0 ? 1 : 0;
    cmem_heap* plane_heap = nullptr;
    cmem_heap* header_heap = nullptr;
    if (cobj_heap_for_flags(&plane_heap, t->context, kTextureHeapFlags) != 0 ||
        cobj_heap_for_flags(&header_heap, t->context, kTextureHeaderHeapFlags) != 0) {
        // Freed by hand because the header has no context yet, and TextureInstanceRelease reads
        // the counters through it.
        free(out->slot_words);
        free(out->slot_instances);
        free(out);
        Unlock(t);
        return nullptr;
    }
    // The header is complete before BuildAlias runs, so a failure there can go through the regular
    // release path.
    out->header.release = TextureInstanceRelease;
    out->header.refcount = 1;
    out->header.context = t->context;
    out->header.ops = &kTextureOps;
    out->header.plane_heap = plane_heap;
    out->header.header_heap = header_heap;
    out->header.is_current = 1;
    cobj_surface_view* base_view = Slot(t, BaseLevel(t), 0);
    cobj_surface_instance* base = base_view != nullptr ? base_view->instance : nullptr;
    int status = 0;
    // With levels as array the planes of the surface in slot 0 are referenced directly; no alias,
    // filler or header memory is made.
    if (out->levels_as_array != 0) {
        cobj_surface_body* body = cobj_surface_instance_body(t->slots[0].instance);
        for (uint32_t p = 0; body != nullptr && p < 4; ++p) {
            out->planes[p].plane = &body->planes[p];
        }
    } else if ((t->dims & COBJ_DIMS_NO_ALIAS) == 0) {
        status = BuildAlias(t, out, base);
    }
    if (status != 0) {
        TextureInstanceRelease(&out->header);
        Unlock(t);
        return nullptr;
    }
    // Has to follow BuildAlias, because the descriptors take the alias address and the header
    // block's address from the instance.
    WriteDescriptors(t, out, base, base_view != nullptr ? &base_view->origin[2] : nullptr);
    TakeMemoryRecord(base_view, out);
    // Set together with the references taken below, since the release path drops one reference for
    // each counted slot.
    out->slot_count = slots;
    for (uint64_t i = 0; i < slots; ++i) {
        out->slot_instances[i] = t->slots[i].instance;
        if (out->slot_instances[i] != nullptr) {
            cobj_surface_instance_retain(out->slot_instances[i]);
            // The sum tells holders of the instance whether its slots have memory to list.
            out->header.listed_memory += out->slot_instances[i]->listed_memory;
        }
    }
    out->format = t->format;
    for (uint32_t i = 0; i < 4; ++i) {
        out->swizzle[i] = t->swizzle[i];
    }
    // The count becomes 2: one reference for the texture's cache and one for the caller.
    cobj_surface_instance_retain(&out->header);  // the caller's reference
    // Must come before the assignment, because DropInstance clears the texture's instance pointer
    // after taking the old one.
    DropInstance(t);
    t->instance = &out->header;
    Unlock(t);
    return &out->header;
}

void cobj_texture_set_mip_bounds(cobj_surface_instance* instance, uint32_t base, uint32_t last,
                                 uint32_t first_available, uint32_t last_available)
{
    cobj_texture_instance* t = cobj_texture_instance_of(instance);
    if (t == nullptr) {
        return;
    }
    const uint32_t top = last < last_available ? last : last_available;
    // Patches the first descriptor in place, with the base level counted from the first available
    // one. Base 2, last 10 and available levels 1 to 6 give base level 1 and 4 further levels. The
    // base must lie between the first available level and the top, since the subtractions are
    // unsigned and keep only 4 bits.
    Pack(t->descriptors[0], field::kBaseLevel, (base - first_available) & 0xF);
    Pack(t->descriptors[0], field::kLodLevels, (top - base) & 0xF);
}

void cobj_texture_level_extent(cobj_texture* texture, const cobj_surface_view* view, int use_origin, cobj_size* out)
{
    // Axes the texture does not have report 1. With use_origin the result reaches from the
    // surface's corner to the far edge of the view, not just across the view.
    const uint32_t dims = Dimensionality(texture);
    const uint32_t add[3] = {use_origin != 0 ? view->origin[0] : 0u, use_origin != 0 ? view->origin[1] : 0u,
                             use_origin != 0 ? view->origin[2] : 0u};
    *out = {view->extent[0] + add[0], dims >= COBJ_DIMS_2D ? view->extent[1] + add[1] : 1,
            dims == COBJ_DIMS_3D ? view->extent[2] + add[2] : 1};
}

namespace {

// Packs a field of a record of little-endian 64-bit words by its bit range.
void PackBits(uint64_t* words, uint32_t first, uint32_t width, uint64_t value)
{
    // Works bit by bit, so unlike Pack it can fill a field that crosses a word boundary. The row
    // stride below, 15 bits from bit 119, ends at bit 133 in the third word.
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t bit = first + i;
        const uint64_t mask = 1ull << (bit % 64);
        if (((value >> i) & 1) != 0) {
            words[bit / 64] |= mask;
        } else {
            words[bit / 64] &= ~mask;
        }
    }
}

}  // namespace

void cobj_image_descriptor_write(cobj_texture* texture, const cobj_surface_view* view, uint8_t* out, int layered,
                                 uint32_t layer)
{
    // Starts from zero, and a view without a surface body leaves it so: the output is then an
    // all-zero descriptor.
    uint64_t words[COBJ_IMAGE_DESCRIPTOR_BYTES / 8] = {};
    cobj_surface_body* body = cobj_surface_instance_body(view->instance);
    const uint32_t dims = Dimensionality(texture);
    if (body != nullptr) {
        const cobj_plane& plane = body->planes[0];
        uint64_t address = plane.memory.address + plane.offset + plane.origin;
        // Binding one layer of a 3D texture moves the address to that slice. For other textures
        // the layer argument does not change the address; the view's surface already decides it.
        if (layered == 0 && dims == COBJ_DIMS_3D) {
            address += static_cast<uint64_t>(layer) * static_cast<uint64_t>(plane.layer_stride);
        }
        PackBits(words, 0, 64, address);
        uint32_t type = 1;
        if (layered != 0 && dims == COBJ_DIMS_1D) {
            type = 0;
        } else if (layered != 0 && dims == COBJ_DIMS_3D) {
            type = 2;
        }
        PackBits(words, 64, 3, type);
        uint32_t layout = cobj_format_layout(body->format);
        // The adaptive layout applies only when both sides are at least 64. A 64 x 64 surface
        // keeps it, while 128 x 32 is described as the 16-wide tiled layout.
        if (layout == COBJ_LAYOUT_ADAPTIVE_64 && !(body->width > 63 && body->height > 63)) {
            layout = COBJ_LAYOUT_TILED_16;
        }
        PackBits(words, 75, 4, layout);
        PackBits(words, 80, 14, body->width - 1);
        PackBits(words, 94, 14, layered != 0 && dims == COBJ_DIMS_1D ? 0 : body->height - 1);
        if (layered != 0) {
            // Stored less one and taken from a different place per dimensionality: slots for 1D,
            // surface layers for 3D, and allocated layers times faces otherwise. Two allocated
            // cube layers give 11.
            uint64_t count = 0;
            if (dims == COBJ_DIMS_1D) {
                count = texture->slot_count - 1;
            } else if (dims == COBJ_DIMS_3D) {
                count = body->layers - 1;
            } else {
                count = static_cast<uint64_t>(texture->layers_allocated) * (IsCube(texture) ? kFacesPerCube : 1) - 1;
            }
            PackBits(words, 108, 11, count);
        }
        const uint32_t bytes = cobj_format_plane_bits(body->format, 0) / 8;
        // The stride is counted in texels, with 0 for a plane of fewer than 8 bits per texel,
        // which avoids a division by zero.
        PackBits(words, 119, 15, bytes != 0 ? static_cast<uint32_t>(plane.row_stride) / bytes : 0);
    }
    for (uint32_t i = 0; i < COBJ_IMAGE_DESCRIPTOR_BYTES; ++i) {
        // Written byte by byte, lowest first, so the result does not depend on the host's byte
        // order and out needs no alignment.
        out[i] = static_cast<uint8_t>(words[i / 8] >> (8 * (i % 8)));
    }
}

void cobj_texture_instance_mark_header(cobj_surface_instance* instance)
{
    cobj_texture_instance* t = cobj_texture_instance_of(instance);
    // Affects only texture instances that own a header block. It sets the instance's flag; the
    // descriptors already written are not touched.
    if (t != nullptr && t->header_memory.block != nullptr && t->header_present == 0) {
        t->header_present = 1;
    }
}
