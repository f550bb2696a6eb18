// The texture and sampler descriptor tables of one shader stage: the
// ready descriptors of the bound textures and sampler states copied into
// the frame's descriptor memory, patched for what only holds at draw time
// (external textures, YUV planes, ASTC level clamping, border colours,
// format override), reused by the next draw when nothing changed, and the
// driver-provided uniforms that tell the shader how its textures are laid
// out.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_STAGE_TEXTURES_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_STAGE_TEXTURES_H

#include <stdint.h>

#include "gles/base/gles_status.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cstate/draw/pso/cstate_border_color.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_desc_fields.h"

// The texture descriptor (32 bytes; 64 in the expanded form, whose second
// half starts with the border colour words).
namespace cstate_tsharp {
inline constexpr cstate_field SurfaceAddress{0, 48, 0};
inline constexpr cstate_field HeaderAddressLow{48, 16, 0};
inline constexpr cstate_field ViewType{64, 3, 0};
inline constexpr cstate_field ViewFormat{67, 8, 0};
inline constexpr cstate_field ViewImageLayout{75, 3, 0};
inline constexpr cstate_field CompressionEnable{78, 1, 0};
inline constexpr cstate_field ExpandedForm{79, 1, 0};
inline constexpr cstate_field Width{80, 14, 1};
inline constexpr cstate_field Height{94, 14, 1};
inline constexpr cstate_field Depth{108, 11, 1};
inline constexpr cstate_field MipLevels{119, 4, 1};
inline constexpr cstate_field Samples{123, 3, 0};
inline constexpr cstate_field NullTexture{126, 1, 0};
inline constexpr cstate_field DefaultCompSwiz{127, 1, 0};
inline constexpr cstate_field BaseArrayLayer{128, 11, 0};
inline constexpr cstate_field LayerCount{139, 11, 1};
inline constexpr cstate_field BaseMipLevel{150, 4, 0};
inline constexpr cstate_field LevelCount{154, 4, 1};
inline constexpr cstate_field YuvPlane{158, 2, 0};
inline constexpr cstate_field ChromaSittingOption{160, 3, 0};
inline constexpr cstate_field BumpMapMode{163, 2, 0};
inline constexpr cstate_field RoundMode{167, 1, 0};
inline constexpr cstate_field AstcDecodeMode{168, 2, 0};
inline constexpr cstate_field VaMode{170, 1, 0};
inline constexpr cstate_field TexelReorderMode{171, 2, 0};
inline constexpr cstate_field PldLineStride{192, 15, 0};
inline constexpr cstate_field HdrLineStride{207, 11, 0};
inline constexpr cstate_field CompSwzlR{220, 3, 0};
inline constexpr cstate_field CompSwzlG{223, 3, 0};
inline constexpr cstate_field CompSwzlB{226, 3, 0};
inline constexpr cstate_field CompSwzlA{229, 3, 0};
inline constexpr cstate_field HeaderAddressHigh{232, 24, 0};
inline constexpr cstate_field_row kFields[] = {
    {"SurfaceAddress", SurfaceAddress},   {"HeaderAddressLow", HeaderAddressLow},
    {"ViewType", ViewType},               {"ViewFormat", ViewFormat},
    {"ViewImageLayout", ViewImageLayout}, {"CompressionEnable", CompressionEnable},
    {"ExpandedForm", ExpandedForm},       {"Width", Width},
    {"Height", Height},                   {"Depth", Depth},
    {"MipLevels", MipLevels},             {"Samples", Samples},
    {"NullTexture", NullTexture},         {"DefaultCompSwiz", DefaultCompSwiz},
    {"BaseArrayLayer", BaseArrayLayer},   {"LayerCount", LayerCount},
    {"BaseMipLevel", BaseMipLevel},       {"LevelCount", LevelCount},
    {"YuvPlane", YuvPlane},               {"ChromaSittingOption", ChromaSittingOption},
    {"BumpMapMode", BumpMapMode},         {"RoundMode", RoundMode},
    {"AstcDecodeMode", AstcDecodeMode},   {"VaMode", VaMode},
    {"TexelReorderMode", TexelReorderMode}, {"PldLineStride", PldLineStride},
    {"HdrLineStride", HdrLineStride},     {"CompSwzlR", CompSwzlR},
    {"CompSwzlG", CompSwzlG},             {"CompSwzlB", CompSwzlB},
    {"CompSwzlA", CompSwzlA},             {"HeaderAddressHigh", HeaderAddressHigh},
};
static_assert(cstate_fields_valid(kFields, 32));
}  // namespace cstate_tsharp
// The expanded half's crop rectangle (bit numbers count from the half).
namespace cstate_tsharp_ext {
inline constexpr cstate_field CropRectSsize{192, 14, 1};
inline constexpr cstate_field CropRectTsize{206, 14, 1};
inline constexpr cstate_field CropRectSorigin{220, 14, 0};
inline constexpr cstate_field CropRectTorigin{234, 14, 0};
inline constexpr cstate_field_row kFields[] = {
    {"CropRectSsize", CropRectSsize},
    {"CropRectTsize", CropRectTsize},
    {"CropRectSorigin", CropRectSorigin},
    {"CropRectTorigin", CropRectTorigin},
};
static_assert(cstate_fields_valid(kFields, 32));
}  // namespace cstate_tsharp_ext
// The sampler descriptor (16 bytes; the fields are in its first word).
namespace cstate_ssharp {
inline constexpr cstate_field MagFilter{0, 1, 0};
inline constexpr cstate_field MinFilter{1, 1, 0};
inline constexpr cstate_field MipmapMode{2, 2, 0};
inline constexpr cstate_field AddressModeU{4, 3, 0};
inline constexpr cstate_field AddressModeV{7, 3, 0};
inline constexpr cstate_field AddressModeW{10, 3, 0};
inline constexpr cstate_field AnisotropyEnable{13, 1, 0};
inline constexpr cstate_field FilterMinMaxMode{14, 1, 0};
inline constexpr cstate_field CompareOp{15, 3, 0};
inline constexpr cstate_field BorderColor{18, 2, 0};
inline constexpr cstate_field UnnormalizedCoords{20, 1, 0};
inline constexpr cstate_field MinLod{21, 11, 0};
inline constexpr cstate_field MaxLod{32, 11, 0};
inline constexpr cstate_field MipLodBias{43, 11, 0};
inline constexpr cstate_field TexReductionMode{54, 1, 0};
inline constexpr cstate_field MaxAnisotropy{55, 4, 1};
inline constexpr cstate_field SeamlessCubemap{59, 1, 0};
inline constexpr cstate_field CrdRangeReductionEnable{60, 1, 0};
inline constexpr cstate_field SrgbOverride{61, 1, 0};
inline constexpr cstate_field SsharpMode{62, 2, 0};
inline constexpr cstate_field_row kFields[] = {
    {"MagFilter", MagFilter},
    {"MinFilter", MinFilter},
    {"MipmapMode", MipmapMode},
    {"AddressModeU", AddressModeU},
    {"AddressModeV", AddressModeV},
    {"AddressModeW", AddressModeW},
    {"AnisotropyEnable", AnisotropyEnable},
    {"FilterMinMaxMode", FilterMinMaxMode},
    {"CompareOp", CompareOp},
    {"BorderColor", BorderColor},
    {"texel-space coordinates", UnnormalizedCoords},
    {"MinLod", MinLod},
    {"MaxLod", MaxLod},
    {"MipLodBias", MipLodBias},
    {"TexReductionMode", TexReductionMode},
    {"MaxAnisotropy", MaxAnisotropy},
    {"SeamlessCubemap", SeamlessCubemap},
    {"CrdRangeReductionEnable", CrdRangeReductionEnable},
    {"SrgbOverride", SrgbOverride},
    {"SsharpMode", SsharpMode},
};
static_assert(cstate_fields_valid(kFields, 16));
}  // namespace cstate_ssharp

struct cstate_draw_record;

// Seam with the texture units: the sampler record a texture slot links as
// its binding (it begins with the binding record) and the texture view it
// holds as its resource (it begins with the reference count).  The texture
// unit records own these; the fields below are what the table builder
// reads of them.
struct cstate_sampler_record {
    cstate_binding_record binding;
    uint8_t ssharp[16];  // ready sampler descriptor
    uint8_t wrap_s_default;  // the application has not set the wrap mode
    uint8_t wrap_t_default;
    uint8_t srgb_override;
    cstate_border_color border;
};
inline constexpr uint32_t CSTATE_VIEW_PLANES = 3;
inline constexpr uint32_t CSTATE_EXPANDED_TSHARP_BYTES = 64;
struct cmem_handle;
// A level image of a texture: its flags (bit 33: it lies outside the
// texture's memory and is copied in before a draw samples it), its memory
// and its size in bytes.
inline constexpr uint64_t CSTATE_LEVEL_IMAGE_OUTSIDE = 1ull << 33;
struct cstate_level_image_record {
    uint64_t flags;
    cmem_handle* memory;
    uint32_t size;
};
struct cstate_texture_view_record {
    cstate_refcounted header;
    // One ready expanded descriptor for the whole image, or one per plane
    // for YUV formats.
    uint8_t tsharp[CSTATE_VIEW_PLANES][CSTATE_EXPANDED_TSHARP_BYTES];
    cobj_format format;
    const cstate_hw_format_row* hw_row;  // the row of the view format
    uint8_t kind;                        // 3 bits
    uint8_t pending_level_copy;
    uint32_t pending_level_images;
    // What a pending level copy reads: the levels and images in the view,
    // the texture's memory, one record per level (its first value, shifted
    // right by 7, is the gap after the level's images) and the images in
    // grid order, (level * layers + layer) * faces + face.  Records past
    // the counts are absent.
    uint32_t first_level;
    uint32_t last_level;
    uint32_t faces;
    uint32_t layers;
    cmem_handle* memory;
    const uint64_t* level_records;
    uint32_t level_count;
    const cstate_level_image_record* images;
    uint32_t image_count;
};
const cstate_sampler_record* cstate_slot_sampler(const cstate_draw_state* state, uint32_t slot);
cstate_texture_view_record* cstate_slot_texture(const cstate_draw_state* state, uint32_t slot);

// What a program stage hands the builder.
struct cstate_texture_entry {
    uint32_t slot;   // resource slot index
    uint8_t plane;   // YUV plane sampled
    uint32_t usage;  // usage flags
    uint32_t option; // index into the option list, CSTATE_NO_OPTION for none
    uint32_t coordinate_reduction;  // 1: reduce the coordinate range
};
inline constexpr uint32_t CSTATE_NO_OPTION = 0xFFFFFFFFu;
struct cstate_fixed_sampler {
    uint64_t word;   // the first sampler-descriptor word
    uint32_t index;  // sampler-table index
};
struct cstate_texture_option {
    uint8_t bump_map_mode;  // 2 bits
};
struct cstate_swizzle_override {
    uint32_t texture_index;
    uint8_t enable;
    uint8_t selector[4];  // 3 bits each
};
struct cstate_extra_sampler {
    uint32_t kind;  // 0: copy of the descriptor at source with range reduction
    uint32_t target;
    uint32_t source;
    uint8_t descriptor[16];
};
// Stores a driver-provided uniform the stage's program has, by name.
using cstate_builtin_store_fn = void (*)(void* user, const char* name, uint32_t value);
struct cstate_stage_texture_input {
    uint32_t serial;  // changes whenever the texture list changes
    uint32_t texture_count;
    const cstate_texture_entry* textures;
    uint32_t fixed_count;
    const cstate_fixed_sampler* fixed;
    uint32_t option_count;
    const cstate_texture_option* options;
    uint32_t swizzle_count;
    const cstate_swizzle_override* swizzles;
    uint32_t extra_count;  // of the stage executable; 0 without the list
    const cstate_extra_sampler* extras;
    cstate_builtin_store_fn store_builtin;  // null: the program has none
    void* store_user;
};

// The result record; the caller clears it.
struct cstate_stage_texture_tables {
    uint64_t sampler_table;
    uint64_t texture_table;
    uint32_t unit_count;
    uint32_t texture_count;
    uint32_t expanded;
};

inline constexpr uint32_t CSTATE_STAGE_SLOTS = 10;
inline constexpr uint32_t CSTATE_FRAGMENT_SLOT = 5;
inline constexpr uint32_t CSTATE_STAGE_UNIT_LIMIT = 16;

// The driver-provided uniform names.
inline constexpr const char CSTATE_BUILTIN_PLANE_NUMS[] = "gl_orvanta_SamplerPlaneNums";
inline constexpr const char CSTATE_BUILTIN_SAMPLER_BUFFER[] = "gl_orvanta_SamplerBuffer";
inline constexpr const char CSTATE_BUILTIN_BUMP_MAP[] = "gl_orvanta_BumpMapEn";
inline constexpr const char CSTATE_BUILTIN_YUV_FORMAT[] = "gl_YUVFormat";

// YUV planes of a surface format id: 3, 2 or 1, 0 for other formats.
uint32_t cstate_yuv_plane_count(uint32_t format_id);

// 0, 1 (descriptor memory exhausted) or 3 (more than 16 units outside
// the fragment stage, or a slot index of 864 or more).  Stage slots above
// 5 share the program stage of slot 4, which the caller hands in.
int cstate_build_stage_textures(cstate_draw_record* record, cstate_draw_state* state,
                                const cstate_stage_texture_input* input, uint32_t stage_slot,
                                cstate_stage_texture_tables* result);
void cstate_fill_ssharps(cstate_draw_state* state, const cstate_stage_texture_input* input, uint32_t stage_slot,
                         cstate_stage_texture_tables* result);
int cstate_fill_tsharps(cstate_draw_record* record, cstate_draw_state* state,
                        const cstate_stage_texture_input* input, uint32_t stage_slot,
                        cstate_stage_texture_tables* result);
// A batch of GPU memory copies, handed to the copy job of the draw.
struct cstate_copy_batch {
    uint64_t* sources;
    uint64_t* destinations;
    uint32_t* sizes;
    uint32_t count;
    uint32_t capacity;
};
struct cmem_chunk_list;
// Three zeroed arrays of `capacity` entries from `list`; 0, or 1 when the
// list has no memory for them (the batch is then empty, capacity 0).
int cstate_alloc_copy_batch(cmem_chunk_list* list, cstate_copy_batch* batch, uint32_t capacity);

// Copies the level images a texture still holds outside its own memory
// into it, level after level: by the CPU in the draw state's level-copy
// mode 1, else by GPU copies ahead of the draw.  0; 1 without descriptor
// memory or when an image or the texture cannot be mapped; 4 when a CPU
// copy does not fit the texture ("memcpy_sp failed").
int cstate_copy_pending_levels(cstate_draw_record* record, cstate_draw_state* state,
                               cstate_texture_view_record* view);

#endif
