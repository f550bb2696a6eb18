// The GL format table: the 153 constant rows that join GL enumerants
// (internal format, base format, client type) to pixel format words, and
// the lookups the GL object, image and upload code make through it.
//
// The GL context lies above this folder, so every lookup that depends on
// the context takes its API version instead (0 for OpenGL ES 1.1, 1 for
// OpenGL ES 2.0/3.x); the checks that record GL errors live with the
// context (gles/cstate/objects/texture/gles_format_checks.h).
#ifndef GLES_COBJ_GLES_FORMAT_H
#define GLES_COBJ_GLES_FORMAT_H

#include <stdint.h>

#include "gles/cobj/cobj_format.h"

#define GLES_FORMAT_ROWS 153u
// The row of a reference that stands for a word no row matches.
#define GLES_FORMAT_CUSTOM 154u

// Usage flags of a row.
enum : uint32_t {
    GLES_FORMAT_TEXTURE_ES1 = 0x1,
    GLES_FORMAT_RENDERBUFFER_ES1 = 0x2,
    GLES_FORMAT_TEXTURE_ES2 = 0x4,
    GLES_FORMAT_RENDERBUFFER_ES2 = 0x8,
    GLES_FORMAT_COLOUR_RENDERABLE = 0x10,
    GLES_FORMAT_DEPTH = 0x20,
    GLES_FORMAT_STENCIL = 0x40,
    GLES_FORMAT_RENDERABLE = 0x80,
    GLES_FORMAT_ES2_COLOUR = 0x100,
    GLES_FORMAT_COMPRESSED = 0x200,
    GLES_FORMAT_PALETTED = 0x400,
    GLES_FORMAT_PALETTE8 = 0x800,
    GLES_FORMAT_COLOUR = 0x1000,
    GLES_FORMAT_HAS_DEPTH = 0x2000,
    GLES_FORMAT_HAS_STENCIL = 0x4000,
    GLES_FORMAT_PACKED16 = 0x8000,
    GLES_FORMAT_COPY_TEX_TARGET = 0x10000,
    GLES_FORMAT_DEPTH_STENCIL_INTEGER = 0x20000,
    GLES_FORMAT_ASTC_3D = 0x80000,
    GLES_FORMAT_MULTISAMPLE = 0x100000,
    GLES_FORMAT_SRGB = 0x200000,
    GLES_FORMAT_HAS_ALPHA = 0x400000,
    GLES_FORMAT_VRLC = 0x800000,
    GLES_FORMAT_ES2_RGBA_FLOAT = 0x1000000,
};

// Results of the (format, type) checks and lookups.
enum : uint32_t {
    GLES_FORMAT_OK = 0,
    GLES_FORMAT_NO_ROW = 1,
    GLES_FORMAT_BAD_FORMAT = 2,
    GLES_FORMAT_BAD_TYPE = 3,
    GLES_FORMAT_BAD_COMBINATION = 4,
};

// One row; the layout is part of the table's definition.
struct gles_format_entry {
    uint32_t format_id;
    uint32_t selector[4];  // R, G, B, A
    uint16_t internalformat;
    uint16_t baseformat;
    uint32_t type;
    uint32_t flags;
};
static_assert(sizeof(gles_format_entry) == 32, "id, four selectors, one format word, type, flags");
extern const gles_format_entry gles_format_table[GLES_FORMAT_ROWS];

// What every GL image keeps: a row 0..152, whose id and selectors repeat
// the row's, or GLES_FORMAT_CUSTOM with the id and selectors of its word.
// A custom entry keeps the whole word (YUV colour space, range and chroma
// order live outside the id), so that nothing has to guess it back.
struct gles_format {
    uint32_t row;
    uint32_t format_id;
    uint32_t selector[4];
    cobj_format word;
};

struct gles_context;

// The API bit of the usage flags: 0x1 for API 0, 0x4 for API 1.
uint32_t gles_format_api_bit(uint32_t api);

// Row and word.
cobj_format gles_format_to_pixel_format(const gles_format* reference);
cobj_format gles_format_client_word(uint32_t row);
cobj_format gles_format_gpu_format(gles_context* context, uint32_t row, int client_form, uint32_t layout,
                                   int vrlc_allowed);
uint32_t gles_format_row_format_id(uint32_t row);
// The word of a placeholder format id whose samples read (0, 0, 0, 1),
// in the adaptive 64 x 64 tiled layout.
cobj_format gles_format_placeholder_word(uint32_t format_id);
gles_format gles_format_swizzle(const cobj_format* word);
uint32_t gles_format_from_pixel_format(cobj_format word);
gles_format gles_format_reference(uint32_t row);
// Block width, height and depth of the ASTC rows 40..87; 1 x 1 x 1 else.
void gles_compressed_format_block(uint32_t row, cobj_size* out);

// Equal rows; two custom entries must also stand for the same id and
// selectors.
int gles_format_custom_equal(const gles_format* a, const gles_format* b);
int gles_format_entry_equal(const gles_format* a, const gles_format* b);
// How a depth or stencil image is sampled: depth reads as red (or as
// luminance for the unsized twins 21..24), stencil sampling reads the
// stencil view of a depth/stencil word.  Other words come back unchanged.
cobj_format gles_format_depth_stencil_swizzle(const gles_format* reference, cobj_format word, int stencil_sampling);
// Sets the layout code; a word given a new layout is no longer VRLC-compressed.
cobj_format gles_format_word_set_layout(cobj_format word, uint32_t layout);
int gles_format_word_has_depth(cobj_format word);
int gles_format_word_has_stencil(cobj_format word);

// Component type codes of the GL queries.
enum : uint32_t {
    GLES_COMPONENT_NONE = 0,
    GLES_COMPONENT_UNORM = 1,
    GLES_COMPONENT_SNORM = 2,
    GLES_COMPONENT_FLOAT = 3,
    GLES_COMPONENT_UINT = 4,
    GLES_COMPONENT_INT = 5,
};
// Channel facts.  Channels 0..3 are R, G, B, A.
uint32_t gles_format_component_size(cobj_format word, uint32_t channel);
uint32_t gles_format_type_class(const gles_format* reference);
uint32_t gles_format_component_type(const gles_format* reference, uint32_t channel);
// GL_FLOAT, GL_UNSIGNED_NORMALIZED or 0: how the row's depth reads.
uint32_t gles_format_depth_type(uint32_t row);
// Bytes per component of the row's GL type, 0 where the type has none.
uint32_t gles_format_type_size(uint32_t row);
// The GL enumerant of a component type code, 0 past the last code.
uint32_t gles_component_type_enum(uint32_t code);
int gles_format_storage_allowed();

// Lookups from GL enumerants; each answers a row, 0 for none.
uint32_t gles_format_from_internal(uint32_t format, uint32_t type, int srgb, uint32_t api, uint32_t* error);
uint32_t gles_format_for_unsized_image(uint32_t internalformat, uint32_t format, uint32_t type, uint32_t api,
                                       uint32_t* error);
// 0 when client data of (format, type) may be uploaded to or read from an
// image of the row, else GLES_FORMAT_BAD_FORMAT/_TYPE/_COMBINATION.
uint32_t gles_format_check_format_type(uint32_t row, uint32_t api, uint32_t format, uint32_t type, int strict);
uint32_t gles_format_for_compressed(uint32_t api, uint32_t internalformat);
uint32_t gles_format_for_storage(uint32_t internalformat, uint32_t api);
uint32_t gles_format_for_renderbuffer(uint32_t internalformat, uint32_t api);
uint32_t gles_format_row_for_sized(uint32_t internalformat);
uint32_t gles_format_for_copy_tex(uint32_t format, uint32_t unused, int* unsized);
// The row of one of the thirty sized formats a texture buffer may use
// (OpenGL ES 3.2), 0 for any other format.
uint32_t gles_format_texture_buffer_row(uint32_t internalformat);

#endif
