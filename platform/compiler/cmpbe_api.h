// The shader compiler library's interface: the functions the drivers call
// and every record that passes between them, in one header that the
// drivers and the library both compile, so that an offset cannot differ
// between the two sides.  All integers are little-endian, pointers 64-bit;
// the size and offset checks at the end pin every number the drivers read.
#ifndef PLATFORM_COMPILER_CMPBE_API_H
#define PLATFORM_COMPILER_CMPBE_API_H

#include <cstddef>
#include <cstdint>

extern "C" {

// ---------------------------------------------------------------------------
// Records the caller passes in.

// Stage ids of the compile calls.  CMPBE_V2_STAGE_SKIP marks a position whose
// binary the caller already has; its result record stays empty.
enum cmpbe_v2_stage : uint32_t {
    CMPBE_V2_STAGE_VERTEX = 1,
    CMPBE_V2_STAGE_TESS_CONTROL = 2,
    CMPBE_V2_STAGE_TESS_EVAL = 3,
    CMPBE_V2_STAGE_GEOMETRY = 4,
    CMPBE_V2_STAGE_FRAGMENT = 5,
    CMPBE_V2_STAGE_COMPUTE = 6,
    CMPBE_V2_STAGE_RAY_GENERATION = 8,
    CMPBE_V2_STAGE_INTERSECTION = 9,
    CMPBE_V2_STAGE_ANY_HIT = 10,
    CMPBE_V2_STAGE_CLOSEST_HIT = 11,
    CMPBE_V2_STAGE_MISS = 12,
    CMPBE_V2_STAGE_CALLABLE = 13,
    CMPBE_V2_STAGE_SKIP = 15,
};

// Compile flags: every ordinary compile passes all four; the link-time
// compile's first pass passes 7 (or 4), its second pass exactly 8, with
// the first pass's output as its sources.
constexpr uint32_t CMPBE_V2_FLAGS_ORDINARY = 15;
constexpr uint32_t CMPBE_V2_FLAG_SECOND_PASS = 8;

typedef void* (*cmpbe_v2_alloc_fn)(uint32_t size);
typedef void (*cmpbe_v2_free_fn)(void* block);

struct blend_shader_state;

struct cmpbe_v2_set_layout_info {
    uint32_t binding_count;                   // @0
    uint32_t default_sampler_location;        // @4
    const uint32_t* memory_locations;         // @8
    const uint32_t* separate_sampler_locations;  // @16
    const uint32_t* ycbcr_plane_counts;       // @24
    const uint8_t* swizzles;                  // @32, 16 bytes per binding
    const uint32_t* update_after_bind;        // @40
    const uint32_t* region_indices;           // @48
    uint32_t texture_extra_location;          // @56
    uint32_t image_extra_location;            // @60
    uint8_t reserved[8];
};

struct cmpbe_v2_render_target_info {
    uint8_t reserved0[32];
    uint8_t map_low[8];         // @32: map bytes 0-7
    int16_t map_signed[8];      // @40: map bytes 8-15, sign-extended
    uint8_t map_high[8];        // @56: map bytes 24-31
    uint16_t map_unsigned[8];   // @64: map bytes 16-23, zero-extended
    uint8_t reserved1[16];
    uint8_t output_formats[8];  // @96: 0xFF where unused
};

constexpr uint32_t CMPBE_V2_SET_LAYOUT_COUNT = 11;
constexpr uint32_t CMPBE_V2_RENDER_TARGET_COUNT = 8;

struct cmpbe_v2_compile_context {
    const cmpbe_v2_set_layout_info* set_layouts;  // @0: 11 records, null for GLES
    const cmpbe_v2_render_target_info* render_targets;  // @8: null for GLES
    const blend_shader_state* blend_states[CMPBE_V2_RENDER_TARGET_COUNT];  // @16
    uint8_t blend_flags[CMPBE_V2_RENDER_TARGET_COUNT];  // @80
    uint8_t alpha_to_coverage;                   // @88
    uint8_t reserved0[7];
    const uint8_t* bgra_attributes;              // @96: 16 bytes
    uint32_t view_mask;                          // @104
    uint32_t depth_is_d24;                       // @108
    uint32_t sample_count;                       // @112
    uint8_t reserved_flag;                       // @116
    // @117: 1 when the caller passes the multi-shader compile its stage
    // numbers before its stage records (the GLES program link); 0 for the
    // order of the Vulkan driver, records first.
    uint8_t stages_first;
    uint8_t reserved1[50];
    cmpbe_v2_alloc_fn alloc;                     // @168
    cmpbe_v2_free_fn release;                    // @176
    uint8_t reserved2[8];
    uint32_t zero_word;                          // @192
    uint8_t reserved3[2];
    uint8_t per_sample_off;                      // @198
    uint8_t reserved4[9];
};

// Per-stage record of the compile calls, 64 bytes apart.  A Vulkan
// request names the entry point at byte 0 and its specialization at 8; a
// GLES request leaves byte 0 null and passes the entry-point name, as a
// whole pointer, at 8 and its specialization at 16.
struct cmpbe_v2_shader_info {
    const char* entry_name;            // @0: Vulkan; null for GLES
    union {
        const void* specialization;    // @8: Vulkan: a VkSpecializationInfo, or null
        const char* gles_entry_name;   // @8: GLES
    };
    const void* gles_specialization;   // @16: GLES
    // @24: GLES multi-shader compiles: 1 when both stages of a
    // vertex+fragment program were compiled as a linked pair.
    uint32_t gles_flag;
    // @28, @32: GLES: a source of more than one string gives their number
    // and each one's length (the lengths add up to the source size less
    // its NUL), so that the compiler numbers the strings as GLSL does
    // (__FILE__, the string of a message); 0 and none for one string.
    uint32_t gles_string_count;
    const uint32_t* gles_string_lengths;
    uint8_t reserved[16];
    const void* options;               // @56: a cmpbe_v2_options
};

// The entry-point name and specialization of a stage record of either
// flavour.
inline const char* cmpbe_v2_shader_info_entry(const cmpbe_v2_shader_info& info)
{
    return info.entry_name != nullptr ? info.entry_name : info.gles_entry_name;
}
inline const void* cmpbe_v2_shader_info_specialization(const cmpbe_v2_shader_info& info)
{
    return info.entry_name != nullptr ? info.specialization : info.gles_specialization;
}

// Caller-owned and opaque to the caller.
struct cmpbe_v2_options {
    uint8_t bytes[440];
};

// GLES: the shading-language extensions the front end knows, and two
// options whose bits say which of them the GL context's extension string
// lists (bit i of the first for row i, of the second for row 31 + i; bit
// 31 of the first set when the caller sent the list at all).  A row whose
// bit is clear has no macro, and "#extension ... : require" of it fails.
constexpr const char* CMPBE_GLES_SHADER_EXTENSIONS[] = {
    "GL_OES_standard_derivatives", "GL_OES_EGL_image_external", "GL_OES_EGL_image_external_essl3",
    "GL_EXT_shadow_samplers", "GL_OES_texture_3D", "GL_KHR_blend_equation_advanced",
    "GL_OES_texture_storage_multisample_2d_array", "GL_OES_shader_image_atomic", "GL_EXT_texture_cube_map_array",
    "GL_OES_texture_cube_map_array", "GL_OES_sample_variables", "GL_OES_shader_multisample_interpolation",
    "GL_EXT_shader_io_blocks", "GL_OES_shader_io_blocks", "GL_EXT_tessellation_shader",
    "GL_OES_tessellation_shader", "GL_EXT_geometry_shader", "GL_OES_geometry_shader",
    "GL_EXT_primitive_bounding_box", "GL_OES_primitive_bounding_box", "GL_EXT_gpu_shader5",
    "GL_OES_gpu_shader5", "GL_EXT_texture_buffer", "GL_OES_texture_buffer",
    "GL_EXT_shader_non_constant_global_initializers", "GL_EXT_YUV_target", "GL_OVR_multiview",
    "GL_OVR_multiview2", "GL_EXT_geometry_point_size", "GL_OES_geometry_point_size",
    "GL_EXT_tessellation_point_size", "GL_OES_tessellation_point_size", "GL_EXT_shader_framebuffer_fetch",
    "GL_ARM_shader_framebuffer_fetch_depth_stencil", "GL_EXT_frag_depth", "GL_EXT_shader_texture_lod",
    "GL_EXT_blend_func_extended", "GL_EXT_clip_cull_distance",
};
constexpr uint32_t CMPBE_GLES_SHADER_EXTENSION_COUNT =
    sizeof(CMPBE_GLES_SHADER_EXTENSIONS) / sizeof(CMPBE_GLES_SHADER_EXTENSIONS[0]);
constexpr uint32_t CMPBE_OPTION_GLES_EXTENSIONS_LOW = 72;
constexpr uint32_t CMPBE_OPTION_GLES_EXTENSIONS_HIGH = 73;
constexpr uint32_t CMPBE_GLES_EXTENSIONS_GIVEN = 1u << 31;
constexpr uint32_t CMPBE_GLES_EXTENSIONS_PER_WORD = 31;
static_assert(CMPBE_GLES_SHADER_EXTENSION_COUNT <= 2 * CMPBE_GLES_EXTENSIONS_PER_WORD);

struct cmpbe_v2_spec_state {
    uint32_t identifier;      // @0
    uint32_t reserved;
    const void* dictionary;   // @8: GLES only
    const void* name_list;    // @16: GLES only
    uint32_t mode;            // @24: GLES only
    uint32_t reserved1;
};

// ---------------------------------------------------------------------------
// The result.  The pointer a compile call returns is this header; its
// records follow the order of the stages passed in, skipped positions
// included (their code is null and their size 0).

constexpr uint32_t CMPBE_V2_COMPILED_SHADER_SIZE = 472;

struct cmpbe_v2_compiled_shader {
    uint32_t stage;           // @0: the stage id the caller passed
    uint32_t reserved0[5];
    const void* code;         // @24: the container
    uint64_t code_size;       // @32
    uint8_t flag;             // @40: the stage's result flag byte (GLES)
    uint8_t reserved1[CMPBE_V2_COMPILED_SHADER_SIZE - 41];
};

// A failed compile may still return a result: it then carries the front
// end's message and no code.  A successful one may carry warnings.
struct cmpbe_v2_compilation_result {
    uint32_t record_count;               // @0
    uint32_t reserved;
    cmpbe_v2_compiled_shader* records;   // @8: record_count records, 472 bytes apart
    const char* message;                 // @16: NUL-terminated, or null
};

// The GLES single-shader call: mode 3 with the flag 1 (one specialisation
// state, identifier 0) compiles one shader that is not linked.
constexpr uint32_t CMPBE_V2_GLES_SINGLE_MODE = 3;
constexpr uint32_t CMPBE_V2_GLES_SINGLE_FLAG = 1;
// The fixed-function single compile: mode 15 with one specialisation state
// of this identifier, whose dictionary gives the vertex attributes their
// locations by name.
constexpr uint32_t CMPBE_V2_GLES_FIXED_MODE = 15;
constexpr uint32_t CMPBE_V2_GLES_FIXED_IDENTIFIER = 0x200000;

// ---------------------------------------------------------------------------
// Replacement and option queries, string dictionaries.

struct cmpbe_shader_option {
    uint32_t id;
    uint32_t value;
};

struct cmpbe_shader_option_list {
    uint8_t reserved[16];
    cmpbe_shader_option* entries;  // @16
    uint32_t count;                // @24
    uint32_t reserved1;
};

struct cmpbe_strdict_entry {
    const char* key;
    uint32_t key_length;
    uint32_t reserved;
    uint64_t value;
};

typedef void* (*cmpbe_strdict_alloc_fn)(uint32_t size);
typedef void (*cmpbe_strdict_free_fn)(void* block);

// A dictionary is either a view the caller fills (count and entries only)
// or one that cmpbe_strdict_init made, whose entries and keys the library
// keeps through the caller's allocate and free; its entries stay sorted
// by key bytes, so that iteration order does not depend on insertion order.
struct cmpbe_strdict {
    uint32_t count;
    uint32_t reserved;
    const cmpbe_strdict_entry* entries;
    uint32_t capacity = 0;
    uint32_t hash = 0;
    cmpbe_strdict_alloc_fn alloc = nullptr;
    cmpbe_strdict_free_fn release = nullptr;
};

struct cmpbe_strdict_iter {
    const cmpbe_strdict* dict;
    uint32_t next;
    uint32_t reserved;
};

// The iterator's step returns the key and its length together (null key at
// the end); the value goes to the caller's word.
struct cmpbe_strdict_key {
    const char* key;
    uint32_t length;
};

// One entry of an application's option map: the key text (an option lookup
// key's text) and its option pairs.
struct cmpbe_shader_option_map_entry {
    const char* key;
    uint32_t key_length;
    uint32_t reserved;
    cmpbe_shader_option* pairs;
    uint32_t pair_count;
    uint32_t reserved1;
};

// ---------------------------------------------------------------------------
// The chunk reader's stream.  The caller stores its arena in user_data
// before reading; every block of the record tree comes from alloc(user_data,
// size) and nothing is freed piecemeal.

typedef void* (*cmpbe_chunk_alloc_fn)(void* user, uint32_t size);
typedef void (*cmpbe_chunk_message_fn)(void* user, int code, const char* text);

struct cmpbe_chunk_stream {
    const uint8_t* data;            // @0
    uint32_t size;                  // @8
    uint32_t position;              // @12
    cmpbe_chunk_alloc_fn alloc;     // @16
    cmpbe_chunk_message_fn message; // @24
    void* user_data;                // @32: the user-data word
    uint32_t flags;                 // @40
    uint32_t reserved;
};

constexpr size_t CMPBE_CHUNK_STREAM_USER_DATA_OFFSET = 32;

// ---------------------------------------------------------------------------
// The in-memory chunk records the drivers read.

struct cmpbe_chunk_SYMB;

struct cmpbe_chunk_SSYM {
    uint32_t count;              // @0
    uint32_t reserved;
    cmpbe_chunk_SYMB* symbols;   // @8: count records, 192 bytes apart
};

// Scalar or vector type, copied whole by the stage loaders.
struct cmpbe_chunk_scalar {
    uint32_t base_kind;          // @0
    uint8_t component_count;     // @4: 1-4
    uint8_t precision;           // @5: 2 and 3 are the full-width precisions
    uint8_t reserved0[14];
    uint32_t aux_qualifier;      // @20: bits 0-2 interpolation, 3-5 storage class
    union {
        uint32_t sampler_word;   // @24: a sampler's second word (an image's format and access)
        uint32_t block_word;     // @24: a block's second word, its data size in bytes
    };
    uint8_t tag;                 // @28
    uint8_t reserved2[3];
};

struct cmpbe_chunk_type;
struct cmpbe_chunk_member;

struct cmpbe_chunk_array {
    uint32_t length;             // @0
    // @4: a block member's bytes from one element to the next, where its
    // layout spaces them wider than the element; 0 elsewhere.
    uint32_t stride;
    cmpbe_chunk_type* element;   // @8
};

// A structure's members.  A GLES structure also carries its byte size and
// its type name (the name its declaration gives; empty, not none, for an
// anonymous one): stages whose structures differ only in type name do not
// match.
struct cmpbe_chunk_members {
    uint32_t byte_size;          // @0: GLES
    uint32_t type_name_length;   // @4: GLES
    uint8_t reserved0[4];
    uint32_t member_count;       // @12
    cmpbe_chunk_member* members; // @16: CMPBE_CHUNK_MEMBER_STRIDE apart
    const char* type_name;       // @24: GLES, NUL-terminated
};

struct cmpbe_chunk_matrix {
    uint8_t column_count;        // @0
    uint8_t row_major;           // @1: a block member's matrix laid out by rows
    uint16_t row_stride;         // @2: a block member's bytes from one vector to the next; 0 elsewhere
    uint8_t reserved[4];
    cmpbe_chunk_scalar* column;  // @8
};

struct cmpbe_chunk_base_hint {
    uint32_t valid;
    uint32_t hint;
};

// Bit 30 of kind marks a combined image and sampler.
constexpr uint32_t CMPBE_BASE_KIND_COMBINED = 1u << 30;

// The kinds of image and sampler types (a symbol's base kind; a GLES
// sampler node's type code), by the numbers both drivers test: textures
// (what a draw samples), storage images and input attachments.
enum cmpbe_image_kind : uint32_t {
    CMPBE_KIND_SAMPLER_2D = 5,
    CMPBE_KIND_SAMPLER_3D = 6,
    CMPBE_KIND_SAMPLER_CUBE = 7,
    CMPBE_KIND_SAMPLER_2D_SHADOW = 8,
    CMPBE_KIND_SAMPLER_EXTERNAL = 9,
    CMPBE_KIND_SAMPLER_2D_ARRAY = 29,
    CMPBE_KIND_SAMPLER_CUBE_ARRAY = 30,
    CMPBE_KIND_SAMPLER_2D_MS_ARRAY = 31,
    CMPBE_KIND_SAMPLER_2D_ARRAY_SHADOW = 33,
    CMPBE_KIND_SAMPLER_CUBE_ARRAY_SHADOW = 34,
    CMPBE_KIND_INT_SAMPLER_2D = 35,
    CMPBE_KIND_UINT_SAMPLER_2D = 36,
    CMPBE_KIND_SAMPLER_2D_MS = 37,
    CMPBE_KIND_SAMPLER_CUBE_SHADOW = 38,
    CMPBE_KIND_INT_SAMPLER_3D = 39,
    CMPBE_KIND_INT_SAMPLER_CUBE = 40,
    CMPBE_KIND_INT_SAMPLER_2D_ARRAY = 41,
    CMPBE_KIND_UINT_SAMPLER_3D = 42,
    CMPBE_KIND_UINT_SAMPLER_CUBE = 43,
    CMPBE_KIND_UINT_SAMPLER_2D_ARRAY = 44,
    CMPBE_KIND_INT_SAMPLER_2D_MS = 46,
    CMPBE_KIND_UINT_SAMPLER_2D_MS = 47,
    // Neither a texture nor a storage image: the kind of an input
    // attachment, read where the pass writes it.
    CMPBE_KIND_SUBPASS_INPUT = 48,
    CMPBE_KIND_IMAGE_2D = 49,
    CMPBE_KIND_INT_IMAGE_2D = 50,
    CMPBE_KIND_UINT_IMAGE_2D = 51,
    CMPBE_KIND_IMAGE_2D_ARRAY = 52,
    CMPBE_KIND_INT_IMAGE_2D_ARRAY = 53,
    CMPBE_KIND_UINT_IMAGE_2D_ARRAY = 54,
    CMPBE_KIND_IMAGE_3D = 55,
    CMPBE_KIND_INT_IMAGE_3D = 56,
    CMPBE_KIND_UINT_IMAGE_3D = 57,
    CMPBE_KIND_IMAGE_CUBE = 58,
    CMPBE_KIND_INT_IMAGE_CUBE = 59,
    CMPBE_KIND_UINT_IMAGE_CUBE = 60,
    CMPBE_KIND_INT_SAMPLER_2D_MS_ARRAY = 61,
    CMPBE_KIND_UINT_SAMPLER_2D_MS_ARRAY = 62,
    CMPBE_KIND_INT_SAMPLER_CUBE_ARRAY = 78,
    CMPBE_KIND_UINT_SAMPLER_CUBE_ARRAY = 79,
    CMPBE_KIND_IMAGE_CUBE_ARRAY = 80,
    CMPBE_KIND_INT_IMAGE_CUBE_ARRAY = 81,
    CMPBE_KIND_UINT_IMAGE_CUBE_ARRAY = 82,
    CMPBE_KIND_IMAGE_BUFFER = 83,
    CMPBE_KIND_UINT_IMAGE_BUFFER = 84,
    CMPBE_KIND_INT_IMAGE_BUFFER = 85,
    CMPBE_KIND_SAMPLER_BUFFER = 86,
    CMPBE_KIND_INT_SAMPLER_BUFFER = 87,
    CMPBE_KIND_UINT_SAMPLER_BUFFER = 88,
    CMPBE_KIND_SAMPLER_EXTERNAL_2D_Y2Y = 89,
};

// An image's sampler word (cmpbe_chunk_scalar::sampler_word): the GL
// internal format its layout names (0 for none) in the low 16 bits, and
// its memory qualifiers above.
constexpr uint32_t CMPBE_IMAGE_FORMAT_MASK = 0xFFFF;
constexpr uint32_t CMPBE_IMAGE_READONLY = 1u << 16;
constexpr uint32_t CMPBE_IMAGE_WRITEONLY = 1u << 17;
constexpr uint32_t CMPBE_IMAGE_COHERENT = 1u << 18;
constexpr uint32_t CMPBE_IMAGE_VOLATILE = 1u << 19;
constexpr uint32_t CMPBE_IMAGE_RESTRICT = 1u << 20;

struct cmpbe_chunk_base {
    uint32_t kind;               // @0
    uint32_t reserved;
    cmpbe_chunk_base_hint* hint; // @8
};

// A block's extra record: the instance name it is declared with.  Only a
// block that has one carries the record.
struct cmpbe_chunk_block_extra {
    uint32_t name_length;        // @0
    uint32_t reserved;
    const char* name;            // @8
};

struct cmpbe_chunk_interface_members {
    uint32_t reserved0;
    uint32_t member_count;       // @4
    const cmpbe_chunk_block_extra* extra;  // @8: none for a block without instance name
    uint8_t reserved1[8];
    cmpbe_chunk_member* members; // @24: CMPBE_CHUNK_MEMBER_STRIDE apart
};

struct cmpbe_chunk_decoration {
    uint32_t reserved0;
    uint32_t key;                // @4
    uint32_t value;              // @8
    uint32_t size;               // @12
    uint32_t kind;               // @16: 8 = interface slot
    uint8_t reserved1[20];
};

struct cmpbe_chunk_type {
    uint8_t reserved0[8];
    cmpbe_chunk_array* array;                          // @8
    cmpbe_chunk_scalar* scalar;                        // @16
    cmpbe_chunk_members* members;                      // @24
    cmpbe_chunk_matrix* matrix;                        // @32
    // @40 (GLES): a sampler's plane record, four words {kind, level,
    // relocation id, word}, or none.
    const uint32_t* sampler_planes;
    uint8_t reserved1[24];
    cmpbe_chunk_base* base;                            // @72
    cmpbe_chunk_interface_members* interface_members;  // @80
    uint32_t decoration_count;                         // @88
    uint32_t reserved2;
    cmpbe_chunk_decoration* decorations;               // @96
    uint8_t reserved3[16];
};

// A structure or block member: the name, offset, flags and the embedded
// type.  Its stride is the record's size; readers step by this constant.
struct cmpbe_chunk_member {
    uint32_t name_length;        // @0
    uint32_t reserved0;
    const char* name;            // @8
    uint32_t offset;             // @16
    uint32_t active;             // @20
    uint16_t io_location;        // @24
    uint16_t reserved1;
    uint32_t semantics;          // @28
    cmpbe_chunk_type type;       // @32
};

constexpr size_t CMPBE_CHUNK_MEMBER_STRIDE = sizeof(cmpbe_chunk_member);

// Semantics of the values a stage is given rather than fetches, as the
// library reports them in a symbol's semantics word and the drivers test
// them.  Vulkan's vertex and instance index (SPIR-V VertexIndex and
// InstanceIndex) and GL's vertex and instance id (gl_VertexID and
// gl_InstanceID) each have their own number; the Vulkan driver's vertex
// stage reads either pair.
enum cmpbe_semantics : uint32_t {
    CMPBE_SEMANTICS_VERTEX_INDEX = 30,
    CMPBE_SEMANTICS_INSTANCE_INDEX = 31,
    CMPBE_SEMANTICS_VERTEX_ID = 32,
    CMPBE_SEMANTICS_INSTANCE_ID = 34,
    CMPBE_SEMANTICS_POINT_COORD = 41,
    CMPBE_SEMANTICS_FRAG_COORD = 42,
    CMPBE_SEMANTICS_BASE_VERTEX = 114,
    CMPBE_SEMANTICS_BASE_INSTANCE = 115,
    CMPBE_SEMANTICS_DRAW_INDEX = 116,
    CMPBE_SEMANTICS_DRAW_INDEX_ALT = 209,  // a second draw index the Vulkan vertex stage reads
    CMPBE_SEMANTICS_PRIMITIVE_ID = 33,
    // The primitive id a stage writes for the next one: a geometry stage's
    // (59) and the one an evaluation stage hands its rendering program
    // (167).  The next stage links either to its input 33.
    CMPBE_SEMANTICS_PRIMITIVE_ID_OUTPUT = 59,
    CMPBE_SEMANTICS_TES_PRIMITIVE_ID = 167,
    // The evaluation stage's outputs its rendering program fetches: 166,
    // the primitive id 167 and the tessellation coordinate 168.
    CMPBE_SEMANTICS_TES_RENDERING_166 = 166,
    CMPBE_SEMANTICS_TES_TESS_COORD = 168,
    CMPBE_SEMANTICS_POSITION_ALT = 70,    // a position whose stride takes 4 bytes more, as 64's
    CMPBE_SEMANTICS_OUTPUT_197 = 197,     // an output the program info records as written
    // Fragment inputs: the destination colour the stage reads (InputDstClr),
    // the input that asks for level-of-detail helper pixels, the input
    // that makes shading per sample, and the Z, W and linearly
    // interpolated W the stage is given.
    CMPBE_SEMANTICS_DST_COLOUR = 0x2B,
    CMPBE_SEMANTICS_LOD_HELPER = 0x34,
    CMPBE_SEMANTICS_SAMPLE_SHADING = 0x39,
    CMPBE_SEMANTICS_FRAG_Z = 0x50,
    CMPBE_SEMANTICS_FRAG_W = 0x51,
    CMPBE_SEMANTICS_FRAG_W_LINEAR = 0xD4,
    // Fragment inputs both drivers classify by number alone, their meaning
    // the compiler's: one read as the fragment coordinate is, and two the
    // hardware supplies as constants 129 and 137.  The instance id's 34
    // is classified in a fragment stage too, as constant 132.
    CMPBE_SEMANTICS_FRAG_COORD_ALT = 0x4F,
    CMPBE_SEMANTICS_FRAG_CONSTANT_39 = 0x27,
    CMPBE_SEMANTICS_FRAG_CONSTANT_198 = 0xC6,
    // The fragment inputs that make GL shading per sample; the Vulkan
    // fragment stage classifies 35 as constant 131.
    CMPBE_SEMANTICS_PER_SAMPLE_35 = 35,
    CMPBE_SEMANTICS_PER_SAMPLE_56 = 56,
    // Fragment outputs beside the depth: stencil and sample mask.
    CMPBE_SEMANTICS_STENCIL_OUTPUT = 0x45,
    CMPBE_SEMANTICS_SAMPLE_MASK_OUTPUT = 0x4E,
    // Internal uniforms a stage's resource mask records, by number only:
    // what they hold is the compiler's (23 is also the driver-state block's
    // word at offset 0).
    CMPBE_SEMANTICS_UNIFORM_23 = 23,
    CMPBE_SEMANTICS_UNIFORM_27 = 27,
    CMPBE_SEMANTICS_UNIFORM_117 = 117,
    // The layer index: 22 is the one that follows the views of a multiview
    // pass (SPIR-V ViewIndex), 58 the one a shader writes itself (gl_Layer),
    // which also travels on to the next stage as an ordinary value.
    CMPBE_SEMANTICS_VIEW_LAYER = 22,
    CMPBE_SEMANTICS_LAYER = 58,
    CMPBE_SEMANTICS_TESS_LEVEL_OUTER = 60,
    CMPBE_SEMANTICS_TESS_LEVEL_INNER = 61,
    CMPBE_SEMANTICS_POSITION = 64,
    CMPBE_SEMANTICS_POINT_SIZE = 65,
    CMPBE_SEMANTICS_DEPTH_OUTPUT = 0x44,  // the fragment stage's depth
    CMPBE_SEMANTICS_POINT_SIZE_ALT = 71,
    CMPBE_SEMANTICS_BUILTIN_BLOCK = 74,   // a block of built-ins (gl_PerVertex)
    CMPBE_SEMANTICS_CLIP_DISTANCE = 76,
    CMPBE_SEMANTICS_CULL_DISTANCE = 77,
    // The transform-feedback built-ins of a capturing stage: a buffer's
    // address or stride slot, and the vertex capacity slot.
    CMPBE_SEMANTICS_XFB_BUFFER = 90,
    CMPBE_SEMANTICS_XFB_CAPACITY = 91,
    // A sampler of one plane of a multi-plane image: plane 0, 1 or 2.
    CMPBE_SEMANTICS_PLANE_0 = 120,
    CMPBE_SEMANTICS_PLANE_1 = 121,
    CMPBE_SEMANTICS_PLANE_2 = 122,
    // GL's per-patch values beside the tessellation levels (the GL link
    // also gives 212 to a per-patch value of code 0), and the value of no
    // fixed size, which transform feedback leaves out of a buffer.
    CMPBE_SEMANTICS_PATCH_63 = 63,
    CMPBE_SEMANTICS_PATCH = 212,
    CMPBE_SEMANTICS_UNSIZED = 213,
};

// Semantics of built-ins the drivers do not test by number: this offset
// plus the SPIR-V BuiltIn number.
constexpr uint32_t CMPBE_SEMANTICS_BUILTIN_BASE = 1000;

// An evaluation-stage output its rendering program fetches (166-168).
constexpr bool cmpbe_semantics_is_tes_rendering(uint32_t semantics)
{
    return semantics == CMPBE_SEMANTICS_TES_RENDERING_166 || semantics == CMPBE_SEMANTICS_TES_PRIMITIVE_ID ||
           semantics == CMPBE_SEMANTICS_TES_TESS_COORD;
}

// The interface-buffer built-ins of a stage boundary that passes values
// through memory (vertex to control, control to evaluation, evaluation to
// geometry): the writing stage's per-location memory offsets and buffer
// slots and its vertex counter word, the reading stage's offsets and
// buffer slots, and the word that is both the bytes one vertex takes and
// where the room of unlinked inputs begins.
struct cmpbe_interface_semantics {
    uint32_t output_offsets;
    uint32_t output_buffers;
    uint32_t counter;
    uint32_t input_offsets;
    uint32_t input_buffers;
    uint32_t vertex_word;
};
constexpr uint32_t CMPBE_INTERFACE_BOUNDARIES = 3;
constexpr cmpbe_interface_semantics CMPBE_INTERFACE_SEMANTICS[CMPBE_INTERFACE_BOUNDARIES] = {
    {145, 146, 147, 148, 149, 150},
    {151, 152, 153, 154, 155, 156},
    {159, 160, 161, 163, 164, 165},
};

struct cmpbe_chunk_initial_value {
    uint32_t word_count;         // @0
    uint32_t reserved;
    uint32_t* words;             // @8
};

// Symbol flags.
constexpr uint32_t CMPBE_SYMB_FLAG_STAGE_CONSTANT_BUFFER = 0x10;
constexpr uint32_t CMPBE_SYMB_FLAG_STRIDE_EXEMPT = 0x40;
constexpr uint32_t CMPBE_SYMB_FLAG_URT_PLUS_16 = 0x80;
constexpr uint32_t CMPBE_SYMB_FLAG_EXPLICIT_BINDING = 0x100;
constexpr uint32_t CMPBE_SYMB_LOCATION_NONE = 0xFFFFFFFFu;
constexpr uint16_t CMPBE_SYMB_IO_LOCATION_NONE = 0xFFFF;

// GLES: how a stage's input or output uses the memory record a
// tessellation or geometry stage reads and writes.  Each range descriptor
// is 40 bytes; its words 0 to 3 are the component offset, the varying slot,
// the size in 4-byte units and the range kind (8: the range that carries the
// varying slot).  The flag word 1 marks a symbol whose ranges the driver
// propagates to its members.
constexpr uint32_t CMPBE_RANGE_KIND_VARYING = 8;
constexpr uint32_t CMPBE_RANGE_WORDS = 10;

struct cmpbe_chunk_range {
    uint32_t words[CMPBE_RANGE_WORDS];
};

struct cmpbe_chunk_USAG {
    uint32_t flag_word;           // @0
    uint32_t range_count;         // @4
    cmpbe_chunk_range* ranges;    // @8
    const uint32_t* info;         // @16: six words, or none
};

struct cmpbe_chunk_SYMB {
    uint32_t name_length;        // @0
    uint32_t reserved0;
    const char* name;            // @8
    uint32_t flags;              // @16
    uint32_t semantics;          // @20
    uint8_t set;                 // @24
    uint8_t reserved1[3];
    uint32_t explicit_offset;    // @28
    uint32_t location;           // @32
    uint32_t location_record_count;  // @36
    uint16_t binding;            // @40
    uint16_t io_location;        // @42
    uint32_t reserved3;
    cmpbe_chunk_type type;       // @48
    cmpbe_chunk_USAG* usage;     // @168 (GLES): the usage record, or none
    const struct cmpbe_chunk_LOCR* location_records;  // @176: location_record_count records, or none
    cmpbe_chunk_initial_value* initial_value;  // @184
};

// Where one piece of a symbol lies: its offset (bytes into the symbol's
// buffer for a uniform, the component offset for a varying), the vertex
// input slot or descriptor index it reads, and its size in bytes.
struct cmpbe_chunk_LOCR {
    uint32_t offset;             // @0
    uint32_t slot;               // @4
    uint32_t size;               // @8
};

struct cmpbe_chunk_ESYM_entry {
    uint32_t symbol_index;       // @0
    uint32_t use;                // @4 (GLES): non-zero for an export the code writes
    uint32_t offset;             // @8: all ones when not exported
    uint32_t size;               // @12: the export's size in 32-bit words
    // @16 (GLES): the export's register entry (40 bytes; word 4 is the
    // range kind, 8 for a varying slot, and word 2 the slot), or none.
    const uint32_t* record;
};

struct cmpbe_chunk_ESYM {
    uint32_t count;                    // @0
    uint32_t reserved;
    cmpbe_chunk_ESYM_entry* entries;   // @8
};

struct cmpbe_chunk_RLOC {
    uint32_t symbol_index;       // @0: into the uniforms list
    uint32_t source_offset;      // @4
    uint32_t rmu_offset;         // @8
    uint32_t size;               // @12
    // @16 (GLES): the compiler's key of the resource, by which a prefetch
    // whose resource is bound later names it.
    uint32_t key;
    uint8_t reserved[20];
};

// The GLES driver's reading of a relocation: the same copy in 16 bytes.
// The stand-in writes this array beside the Vulkan one for GLES stages,
// one record per record there, so the count at EBIN@12 serves both.
struct cmpbe_chunk_GLES_RLOC {
    uint32_t symbol_index;       // @0: into the uniforms list
    uint32_t source_offset;      // @4: byte offset inside the uniform
    uint32_t destination;        // @8: byte offset in the constant area
    uint32_t length;             // @12: bytes copied
};

// The jump slots a fragment executable ends in, one per enabled render
// target, through which its code reaches that target's blend shader: the
// bytes between consecutive slots, the first slot's offset from the start
// of the code, and the targets that have a slot (bit t: target t).
struct cmpbe_chunk_BJMP {
    uint32_t slot_distance;      // @0
    uint32_t slot_base;          // @4
    uint32_t target_mask;        // @8
    uint32_t reserved;
};

struct cmpbe_chunk_CATF {
    uint32_t param0;
    uint32_t param1;
    uint32_t reuse_mode;
    uint32_t check_texture;
    uint32_t filter_flags;
    uint32_t sampler_ref;
    uint32_t sampler_delta;
    uint32_t texture_index;
    uint32_t texture_delta;
    uint32_t format_need;
};

enum cmpbe_chunk_FSHA_variant : uint32_t {
    CMPBE_FSHA_VARIANT_PLAIN = 0,
};

// One extension record of an executable binary (the GLES reading): its
// entries are 20-byte patch records for kinds 4 and 5, words for kind 7.
struct cmpbe_chunk_EXTN {
    uint32_t kind;               // @0
    uint16_t entry_count;        // @4
    uint16_t reserved0;
    const uint8_t* entries;      // @8
};

// One load of uniform data into the FCP's local memory.  The 12-byte key
// record cmpbe_chunk_JPKC of the GL flavour is a different record.
struct cmpbe_const_folding_pack {
    uint32_t set;
    uint32_t binding;
    uint32_t descriptor_index;
    uint32_t byte_offset;
    uint32_t byte_size;
};

// One result range: the second and third words place it in the stage's
// uniform register block.
struct cmpbe_const_folding_output {
    uint32_t reserved;
    uint32_t byte_offset;
    uint32_t byte_size;
};

// A uniform-only computation the compiler moved out of the shader.
struct cmpbe_const_folding_program {
    uint32_t pack_count;
    uint32_t output_count;
    const cmpbe_const_folding_pack* packs;
    const cmpbe_const_folding_output* outputs;
    uint32_t program_size;
    uint32_t reserved;
    const uint8_t* program;
};

// Constant-folding programs of the GLES reading (EBIN@24 count, EBIN@56
// array): expression trees over uniform values that the driver translates
// into FCP code.  An operand names either a sub-expression or a leaf.
struct cpom_fcp_op;

// Leaf kinds.
enum : uint32_t {
    CPOM_FCP_LEAF_CONSTANTS = 0,
    CPOM_FCP_LEAF_STORAGE = 1,
    CPOM_FCP_LEAF_BUFFER = 2,
    CPOM_FCP_LEAF_INPUT = 3,
    CPOM_FCP_LEAF_STAGED_STORAGE = 4,
};

struct cpom_fcp_leaf {
    uint32_t kind;               // @0
    uint16_t stride;             // @4: element stride in bytes (array copy)
    uint16_t components;         // @6: component count, element count for an array copy
    uint16_t element_words;      // @8: words per element minus one (array copy)
    uint16_t reserved0;
    uint32_t values[4];          // @12: constants (kind 0)
    uint16_t offset;             // @28: byte offset (kinds 1, 3, 4; store destination)
    uint16_t id_adjust;          // @30: buffer-id adjustment
    uint32_t symbol;             // @32: index into the stage's uniforms
    uint32_t symbol_offset;      // @36: byte offset inside that symbol's buffer
};

struct cpom_fcp_operand {
    const cpom_fcp_op* op;       // @0
    const cpom_fcp_leaf* leaf;   // @8
};

// Operation codes.
enum : uint32_t {
    CPOM_FCP_COPY = 0,
    CPOM_FCP_NEGATE = 1,
    CPOM_FCP_ADD = 2,
    CPOM_FCP_MULTIPLY = 3,
    CPOM_FCP_MIN = 4,
    CPOM_FCP_MAX = 5,
    CPOM_FCP_ROUTINE_A = 6,
    CPOM_FCP_DOT = 7,
    CPOM_FCP_ROUTINE_B = 8,
    CPOM_FCP_ROUTINE_C = 9,
    CPOM_FCP_ROUTINE_D = 10,
    CPOM_FCP_DIVIDE = 11,
    CPOM_FCP_SUBTRACT = 12,
    CPOM_FCP_STAGE_INPUT = 13,
    CPOM_FCP_STORE_AT = 14,
    CPOM_FCP_TO_HALF = 15,
    CPOM_FCP_FROM_HALF = 16,
    CPOM_FCP_COMPARE = 20,
    CPOM_FCP_SELECT = 21,
    CPOM_FCP_INT_TO_FLOAT = 22,
};

// Comparison sub-codes of CPOM_FCP_COMPARE.
enum : uint32_t {
    CPOM_FCP_EQUAL = 0,
    CPOM_FCP_NOT_EQUAL = 1,
    CPOM_FCP_GREATER = 2,
    CPOM_FCP_GREATER_EQUAL = 3,
    CPOM_FCP_LESS = 4,
    CPOM_FCP_LESS_EQUAL = 5,
};

// What the FCP firmware's single-argument routines compute, as this
// compiler uses them: the four routine codes in order.
enum : uint32_t {
    CPOM_FCP_SQRT = CPOM_FCP_ROUTINE_A,
    CPOM_FCP_INVERSE_SQRT = CPOM_FCP_ROUTINE_B,
    CPOM_FCP_EXP2 = CPOM_FCP_ROUTINE_C,
    CPOM_FCP_LOG2 = CPOM_FCP_ROUTINE_D,
};

struct cpom_fcp_op {
    uint32_t code;                       // @0
    uint32_t sub_code;                   // @4
    uint16_t components;                 // @8
    uint8_t reserved0[6];
    cpom_fcp_operand first;              // @16
    const cpom_fcp_operand* second;      // @32
    const cpom_fcp_operand* third;       // @40
};

struct cpom_fcp_program {
    uint16_t output_base;        // @0: byte offset of the results in the uniform storage
    uint16_t op_count;           // @2
    uint32_t reserved0;
    const cpom_fcp_op* ops;      // @8
};

// The fragment executable's render-target outputs: the location of each
// and its two kind codes.
struct cmpbe_chunk_FRTO_entry {
    uint32_t location;           // @0
    uint32_t kind0;              // @4
    uint32_t kind1;              // @8
};

struct cmpbe_chunk_FRTO {
    uint32_t count;              // @0
    uint32_t reserved;
    const cmpbe_chunk_FRTO_entry* entries;  // @8
};

// A fragment input's texture fetch done before the code starts.
enum cmpbe_chunk_VEPF_sample_op : uint8_t {};

struct cmpbe_chunk_VEPF {
    uint8_t sample_op;           // @0: 0-6
    uint8_t size;                // @1: 0 selects the one-register target
    uint8_t texture_set;         // @2
    uint8_t sampler_set;         // @3
    uint32_t texture_index;      // @4
    uint32_t sampler_index;      // @8: also the reuse key
    uint16_t vgpr;               // @12: 0xFFFF takes the entry's
    uint16_t reserved0;
    uint32_t wait_class;         // @16
    uint32_t write_mask;         // @20
    uint32_t imm_kind;           // @24: 0 immediate value, 1 resource bound later
    uint32_t imm_value;          // @28: the value or the binding
    uint8_t reserved1[8];
};

// One fragment input as the executable reads it: interpolated (no
// prefetches) or fetched.
struct cmpbe_chunk_VARY_entry {
    uint16_t symbol_index;       // @0: into the chunk's input symbols
    uint16_t relation_location;  // @2
    uint8_t component_mask;      // @4: 0xFF all components
    uint8_t prefetch_count;      // @5
    uint16_t vgpr;               // @6: 0xFFFF skips the entry
    uint32_t kind;               // @8
    uint32_t wait_class;         // @12
    const cmpbe_chunk_VEPF* prefetches;  // @16
    uint8_t reserved[8];
};

struct cmpbe_chunk_VARY {
    uint8_t count;               // @0
    uint8_t reserved[7];
    const cmpbe_chunk_VARY_entry* entries;  // @8
};

// The GLES driver's reading of EBIN@208: its fragment varying record.  A
// GLES fragment stage carries this record there in place of the one above.
// A special entry's sub-entries are ten words, the fifth's low half their
// order key (0xFFFF: the entry's key).
struct cmpbe_chunk_GLES_VARY_sub {
    uint32_t kind;               // @0
    uint32_t second;             // @4
    uint32_t third;              // @8
    uint32_t key;                // @12
    uint16_t order_key;          // @16
    uint16_t reserved;
    uint32_t packing;            // @20
    uint32_t seventh;            // @24
    uint32_t eighth;             // @28
    uint16_t usage[2];           // @32: matched against the sampler usage list
    uint32_t tenth;              // @36
};

// How a GLES fragment input is read.
enum : uint32_t {
    CMPBE_GLES_VARY_FLAT = 1,
    CMPBE_GLES_VARY_INTERPOLATED = 2,
    CMPBE_GLES_VARY_SAMPLE = 3,
    CMPBE_GLES_VARY_PRODUCED = 4,
};
constexpr uint8_t CMPBE_GLES_VARY_ALL_COMPONENTS = 0xFF;

struct cmpbe_chunk_GLES_VARY_entry {
    uint32_t input_index;        // @0: into the stage's input symbols
    uint32_t leaf_index;         // @4: the leaf inside the symbol's type
    uint8_t component_mask;      // @8: 0xFF all components
    uint8_t reserved0[3];
    uint32_t mode;               // @12: CMPBE_GLES_VARY_*
    uint16_t order_key;          // @16
    uint8_t sub_count;           // @18: 0 for a plain entry, at most 8
    uint8_t reserved1;
    uint32_t packing;            // @20: packing class
    const cmpbe_chunk_GLES_VARY_sub* subs;  // @24
};

struct cmpbe_chunk_GLES_VARY {
    uint8_t count;               // @0
    uint8_t reserved[7];
    const cmpbe_chunk_GLES_VARY_entry* entries;  // @8
};

// One output that a tessellation-control executable only copies from an
// input: both named, with their locations.
struct cmpbe_chunk_PTHR {
    uint32_t output_name_length;
    uint32_t output_location;
    const char* output_name;
    uint32_t input_name_length;
    uint32_t input_location;
    const char* input_name;
};

struct cmpbe_chunk_PTHL {
    uint32_t count;
    uint32_t reserved;
    const cmpbe_chunk_PTHR* records;
};

// The GLES reading of a vertex executable's inputs (EBIN@64 count, @72
// items): per input read, its symbol in the inputs list, a use word, its
// attribute location (-1 when none) and the registers it is read into,
// each with the component offset within the symbol and the component
// count the register takes.
struct cmpbe_chunk_GLES_INPUT_REG {
    uint32_t component_offset;   // @0
    uint32_t reg;                // @4
    uint32_t component_count;    // @8
};

struct cmpbe_chunk_GLES_INPUT {
    uint32_t symbol_index;       // @0
    uint32_t use;                // @4
    int32_t location;            // @8
    uint32_t register_count;     // @12
    const cmpbe_chunk_GLES_INPUT_REG* registers;  // @16
};

struct cmpbe_chunk_EBIN {
    uint32_t header;             // @0: the low byte orders variants (GLES)
    uint8_t reserved0[8];
    uint32_t reloc_count;        // @12
    uint32_t reserved1;
    uint32_t extension_count;    // @20 (GLES)
    uint32_t folding_count;      // @24 (GLES)
    uint32_t buffer_constant_count;  // @28 (GLES)
    cmpbe_chunk_RLOC* relocs;    // @32
    void* vertex_inputs;         // @40
    cmpbe_chunk_EXTN* extensions;    // @48 (GLES)
    void* folding;               // @56 (GLES): constant-folding programs
    uint32_t input_count;        // @64 (GLES)
    uint32_t reserved2;
    void* inputs;                // @72 (GLES): 24-byte input items
    cmpbe_chunk_ESYM exports;    // @80
    void* buffer_constants;      // @96 (GLES)
    uint32_t reserved3;
    uint32_t output_size;        // @108: all ones when absent
    uint32_t tls_size;           // @112
    uint32_t word116;            // @116 (GLES): carried to the variant
    uint16_t total_size;         // @120
    uint16_t reserved5;
    uint32_t register_count;     // @124
    cmpbe_chunk_GLES_RLOC* gles_relocs;  // @128 (GLES): relocations 16 bytes apart
    uint32_t flags;              // @136
    uint32_t variant;            // @140
    uint8_t dynamic_control;     // @144
    uint8_t cl_flag;             // @145: the compute flavour's work-group flag byte
    uint8_t reserved7[6];
    const struct cmpbe_chunk_BJMP* blend_jumps;  // @152 (GLES): the jump slots to blend shaders (null: none)
    uint8_t reserved8[16];
    void* fragment_outputs;      // @176 (GLES)
    const struct cmpbe_chunk_FRTO* render_targets;  // @184: the colour outputs the code writes
    const struct cmpbe_chunk_PTHL* pass_through;      // @192: outputs copied from inputs (null: none)
    uint16_t* resource_mask;     // @200
    void* varyings;              // @208: Vulkan cmpbe_chunk_VARY, GLES cmpbe_chunk_GLES_VARY
    cmpbe_chunk_CATF* catf;      // @216
    uint32_t const_folding_count;                        // @224
    uint32_t reserved9;
    const struct cmpbe_const_folding_program* const_folding;  // @232
    uint32_t code_size;          // @240
    uint32_t reserved10;
    const uint8_t* code;         // @248
};

// The vertex inputs an executable reads (the Vulkan reading of EBIN@40):
// a 24-byte head whose first word is the count, the records right behind
// it.  A record names its symbol in the inputs list, the register it is
// read into (-1 when the executable does not read it) and, per hardware
// input slot it takes, the component offset within the symbol and the slot.
struct cmpbe_chunk_VINS {
    uint32_t component_offset;   // @0
    uint32_t slot;               // @4
};

struct cmpbe_chunk_VINP {
    uint32_t symbol_index;       // @0
    int32_t register_index;      // @4
    uint32_t slot_count;         // @8
    uint32_t reserved;
    const cmpbe_chunk_VINS* slots;   // @16
};

struct cmpbe_chunk_VINL {
    uint32_t count;              // @0
    uint8_t reserved[20];
};

inline const cmpbe_chunk_VINP* cmpbe_vertex_inputs(const cmpbe_chunk_VINL* head)
{
    return reinterpret_cast<const cmpbe_chunk_VINP*>(reinterpret_cast<const uint8_t*>(head) +
                                                     sizeof(cmpbe_chunk_VINL));
}

// The part every stage chunk begins with.
struct cmpbe_chunk_CMMN {
    uint32_t language;                 // @0: shader language word
    uint32_t reserved0;
    cmpbe_chunk_SSYM inputs;           // @8
    cmpbe_chunk_SSYM outputs;          // @24
    cmpbe_chunk_SSYM uniforms;         // @40
    cmpbe_chunk_SSYM images;           // @56
    cmpbe_chunk_SSYM samplers;         // @72
    cmpbe_chunk_SSYM storage_buffers;  // @88
    cmpbe_chunk_SSYM pure_samplers;    // @104
    // @120 (GLES): the byte sizes of the storage blocks the stage's
    // uniforms lie in, the default block first, then its uniform blocks.
    uint32_t buffer_size_count;        // @120
    uint32_t uniform_block_count;      // @124
    const uint64_t* buffer_sizes;      // @128
    uint8_t reserved1[16];
    uint32_t ebin_count;               // @152
    uint32_t reserved2;
    cmpbe_chunk_EBIN* ebins;           // @160
};

constexpr size_t CMPBE_CHUNK_STAGE_FIELDS_OFFSET = 176;

struct cmpbe_chunk_MTSE {
    uint32_t primitive_mode;
    uint32_t spacing;
    uint32_t vertex_order;
    uint8_t point_mode;
    uint8_t reserved[3];
};

struct cmpbe_chunk_JPKC {
    uint32_t binding;
    uint32_t word1;
    uint32_t constant_buffer;
};

struct cmpbe_chunk_CCOM {
    cmpbe_chunk_CMMN common;     // @0
    uint8_t reserved0[40];
    uint32_t ib_count_wanted;    // @208
    uint32_t wls_size;           // @212: work-group-local storage in bytes
    uint32_t flags;              // @216: bits 0-5 go to the stage descriptor
    uint32_t reserved2;
    uint32_t* workgroup_size;    // @224: three words
};

// One colour output of a fragment chunk: its location, component count and
// array length (0 for an output that is no array).
struct cmpbe_chunk_FOUT {
    uint32_t location;           // @0
    uint32_t component_count;    // @4
    uint32_t array_length;       // @8
};

// The GLES reading of a fragment stage's outputs (the Vulkan side reads
// output_vars).  A value sub-record: kind 0 gives four constant words, kind
// 2 names a uniform of the stage (its index, the offset word added to the
// uniform's storage word, and a second word copied as it is).
struct cmpbe_chunk_GVAL {
    uint32_t kind;               // @0
    uint32_t second;             // @4
    uint32_t index;              // @8
    uint32_t constants[4];       // @12: words 3 to 6
    uint32_t offset;             // @28
};

// The format description of an output: its class, form, two words, flag
// bits and the second form's two words.
struct cmpbe_chunk_GFMT {
    uint32_t output_class;       // @0
    uint32_t form;               // @4
    uint32_t words[2];           // @8
    uint32_t flags;              // @16
    uint32_t word_a;             // @20
    uint32_t word_b;             // @24
};

// One output of the fragment output list; 0xFF in both target bytes: no
// render target.
struct cmpbe_chunk_GOUT {
    uint32_t location;           // @0
    uint8_t reserved0;
    uint8_t targets[2];          // @5, @6
    uint8_t reserved1;
    const cmpbe_chunk_GVAL* value;    // @8, or none
    const cmpbe_chunk_GFMT* format;   // @16
};

struct cmpbe_chunk_GOUL {
    uint32_t count;              // @0
    uint32_t reserved;
    const cmpbe_chunk_GOUT* outputs;  // @8
};

// The render targets a fragment stage writes: per entry the first target
// and the component count of its values, or a run of sub_count targets of
// sub_components components each.
struct cmpbe_chunk_GRTE {
    uint32_t target;             // @0
    uint32_t components;         // @4
    uint32_t sub_count;          // @8
    uint32_t sub_components;     // @12
};

struct cmpbe_chunk_GRTR {
    uint32_t count;              // @0
    uint32_t reserved;
    const cmpbe_chunk_GRTE* entries;  // @8
};

// A GLES fragment stage's control record.  Its first word holds the
// advanced blend equations the shader's blend_support layout qualifiers
// name: bit e - 5 for equation e (5 multiply .. 19 HSL luminosity), all 15
// bits for blend_support_all_equations.  Only a stage that names one
// carries the record.
struct cmpbe_chunk_GLES_FCTL {
    uint32_t blend_support;      // @0
    uint32_t reserved;
};

struct cmpbe_chunk_CFRA {
    cmpbe_chunk_CMMN common;     // @0
    uint32_t output_var_count;   // @168
    uint32_t reserved0;
    const cmpbe_chunk_FOUT* output_vars;  // @176
    const cmpbe_chunk_GRTR* render_targets;  // @184: GLES reading
    const cmpbe_chunk_GLES_FCTL* control;    // @192: GLES reading, or none
    uint8_t reserved1[16];
    const cmpbe_chunk_GOUL* output_list;     // @216: GLES reading
    uint8_t reserved2[8];
};

struct cmpbe_chunk_CVER {
    uint8_t reserved0[16];
    cmpbe_chunk_CMMN* common;    // @16
    uint8_t reserved1[40];
};

struct cmpbe_chunk_TCS {
    cmpbe_chunk_CMMN common;     // @0
    uint8_t reserved0[8];
    uint32_t program_word;       // @176
    uint8_t reserved1[12];
    cmpbe_chunk_MTSE* modes;     // @192
};

struct cmpbe_chunk_CTSE {
    cmpbe_chunk_CMMN common;     // @0
    uint8_t reserved0[8];
    cmpbe_chunk_MTSE modes;      // @176
    const cmpbe_chunk_CMMN* aux; // @192 (GLES): the program auxiliary stage 7 runs when fed by this stage, or none
};

constexpr size_t CMPBE_CHUNK_GEOMETRY_PART_STRIDE = 176;

// The output a geometry program always emits the same way, which the
// compiler worked out ahead: its data block and two values.
struct cmpbe_chunk_GSTA {
    uint16_t length;             // @0: bytes of data
    uint8_t reserved0[6];
    const uint8_t* data;         // @8
    uint32_t values[2];          // @16
};

// A geometry stage's extra record: three words and a 16-bit value, which
// the GLES link copies into the linked program.  A stage that has one runs
// without the last two auxiliary programs.
struct cmpbe_chunk_GEXT {
    uint32_t words[3];           // @0
    uint16_t half;               // @12
    uint16_t reserved;
};

// The geometry program, the binning and rendering programs that read what
// it emits, and the compute program ("cspc") that runs ahead of it; then
// its counts and primitive codes (only the low byte of each code counts).
enum cmpbe_geometry_part : uint32_t {
    CMPBE_GEOMETRY_PART_PROGRAM = 0,
    CMPBE_GEOMETRY_PART_BINNING = 1,
    CMPBE_GEOMETRY_PART_RENDERING = 2,
    CMPBE_GEOMETRY_PART_CSPC = 3,
    CMPBE_GEOMETRY_PART_COUNT = 4,
};

struct cmpbe_chunk_GEOM {
    uint8_t parts[CMPBE_GEOMETRY_PART_COUNT][CMPBE_CHUNK_GEOMETRY_PART_STRIDE];  // @0, 176, 352, 528: CMMN each
    uint8_t fields[8];             // @704 (GLES): a pointer to the auxiliary-9 common part
    uint16_t max_output_vertices;  // @712
    uint16_t invocations;          // @714
    uint8_t flags;                 // @716
    uint8_t reserved0[3];
    uint32_t input_primitive;      // @720
    uint32_t output_primitive;     // @724
    const cmpbe_chunk_GSTA* static_output;  // @728: or none
    const cmpbe_chunk_GEXT* extra;          // @736 (GLES): the extra record, or none
    uint8_t reserved1[24];
};

// The blend stage's executable is laid out like an EBIN, 48 bytes later.
constexpr size_t CMPBE_CHUNK_BLEND_EBIN_SHIFT = 48;

struct cmpbe_chunk_BLEND {
    uint8_t head[CMPBE_CHUNK_BLEND_EBIN_SHIFT];
    cmpbe_chunk_EBIN ebin;       // @48
};

constexpr uint32_t CMPBE_VERSION_WORD_COUNT = 4;

struct cmpbe_chunk_DBS2 {
    uint32_t reserved0;
    uint32_t version[CMPBE_VERSION_WORD_COUNT];  // @4: binary version words
    uint32_t reserved1;
    cmpbe_chunk_BLEND* blend;    // @24
    cmpbe_chunk_CCOM* compute;   // @32
    cmpbe_chunk_CFRA* fragment;  // @40
    cmpbe_chunk_CVER* vertex;    // @48
    cmpbe_chunk_TCS* tess_control;  // @56
    cmpbe_chunk_CTSE* tess_eval; // @64
    cmpbe_chunk_GEOM* geometry;  // @72
};

// The first 36 bytes are hashed by the drivers; the rest is the blend
// code's.
struct blend_shader_state {
    uint32_t words[9];
    uint8_t rest[92];
};

// ---------------------------------------------------------------------------
// Functions.

void cmpbe_v2_init_options(cmpbe_v2_options* options);
int cmpbe_v2_set_option_value(cmpbe_v2_options* options, uint32_t id, uint32_t value);
int cmpbe_v2_compile_single_shader(const cmpbe_v2_compile_context* context, const void* source, uint64_t size,
                                   const cmpbe_v2_shader_info* info, uint32_t stage, uint32_t flags,
                                   uint32_t spec_count, const cmpbe_v2_spec_state* specs,
                                   cmpbe_v2_compilation_result** result);
// The two drivers name the stage records and the stage numbers in
// opposite orders: the Vulkan driver passes its 64-byte stage records
// (cmpbe_v2_shader_info) then the u32 stage numbers; the GLES program link
// passes the stage numbers then its stage descriptions, and says so by the
// context's stages_first byte.  A call without a context takes the Vulkan
// order.  The GLES link names no entry point in either field of its stage
// descriptions (which marks the call as a GLES link), passes its link tasks
// as the specialisation states ({task word, attribute bindings, varyings
// list, buffer mode}) and its compile mode (4, 7, 8, 12 or 15) as the flags.
int cmpbe_v2_compile_multiple_shaders(const cmpbe_v2_compile_context* context, uint32_t count,
                                      const void* const* sources, const uint64_t* sizes, const void* fifth,
                                      const void* sixth, uint32_t flags, uint32_t spec_count,
                                      const cmpbe_v2_spec_state* specs, cmpbe_v2_compilation_result** result);
void cmpbe_v2_free_compilation_result(cmpbe_v2_compilation_result* result);
void* cmpbe_blend_shadergen_generate_shader(const blend_shader_state* state, uint32_t* size, uint32_t reserved,
                                            void* (*allocate)(uint32_t), void (*release)(void*));
// Non-zero when a fixed-function generator would build the same program
// for the current key as for the stored one: vertex keys are 2 words,
// fragment keys 18.
int cmpbe_vertex_shadergen_states_equivalent(const uint32_t* current, const uint32_t* stored);
// The fixed-function generators: a stage image from the caller's allocator
// for a vertex key (with the attributes it reads, one bit per slot of the
// fixed-function numbering) or a fragment key, null when none can be made.
// The vertex image carries the rendering and binning executables.
void* cmpbe_vertex_shadergen_generate_shader_with_mask(const uint32_t* key, uint32_t* size, uint32_t* attribute_mask,
                                                       void* (*allocate)(uint32_t), void (*release)(void*));
void* cmpbe_fragment_shadergen_generate_shader(const uint32_t* key, uint32_t* size, void* reserved,
                                               void* (*allocate)(uint32_t), void (*release)(void*));
int cmpbe_fragment_shadergen_states_equivalent(const uint32_t* current, const uint32_t* stored);
int CompilerComputeSha1HashKey(const void* source, uint32_t size, uint32_t reserved, uint8_t* key,
                               uint32_t key_size);
int CompilerQueryReplaceShader(const char* process_name, const uint8_t* key, uint32_t key_size,
                               const void** source, uint32_t* size);
int CompilerQueryShaderOption(const char* process_name, const uint8_t* key, uint32_t key_size,
                              cmpbe_shader_option_list** list);
// Frees an option list of CompilerQueryShaderOption or an option map of
// CompilerQueryShaderOptionMap (with its count); null is accepted.
void CompilerFreeCShaderInfoListMemory(void* list, uint32_t count);
void cmpbe_strdict_iter_init(cmpbe_strdict_iter* iterator, const cmpbe_strdict* dictionary);
cmpbe_strdict_key cmpbe_strdict_iter_next(cmpbe_strdict_iter* iterator, uint64_t* value);
int PelmarineIsElfBinary(const void* data);
int PelMarineConvertElfToDBS2(const void* data, uint32_t size, cmpbe_chunk_alloc_fn allocate, void* user,
                              cmpbe_chunk_DBS2** root);
int cmpbe_chunk_stream_init_for_read(cmpbe_chunk_stream* stream, cmpbe_chunk_alloc_fn allocate, uint32_t flags,
                                     cmpbe_chunk_message_fn message, const void* data, uint32_t size);
int cmpbe_chunk_read_DBS2(cmpbe_chunk_stream* stream, cmpbe_chunk_DBS2** root);

// The GLES side's calls.
// Non-zero when the compiler holds per-shader options for the application.
int CompilerProgramExistCustomOptions(const char* process_name, char first);
// The application's whole option map; 0 with a list (or null and count 0),
// freed by CompilerFreeCShaderInfoListMemory(list, count).
int CompilerQueryShaderOptionMap(const char* process_name, cmpbe_shader_option_map_entry** list, uint32_t* count);
// Releases the compiler's cached intermediate memory.
void cmpbe_v2_free_tmcache(uint32_t device_flags);
// Dictionaries: 0 on success for init, insert and lookup (lookup: 3 when absent).
int cmpbe_strdict_init(cmpbe_strdict* dictionary, uint32_t hash, cmpbe_strdict_alloc_fn allocate,
                       cmpbe_strdict_free_fn release);
void cmpbe_strdict_term(cmpbe_strdict* dictionary);
int cmpbe_strdict_insert(cmpbe_strdict* dictionary, const char* name, uint64_t value, int replace);
int cmpbe_strdict_lookup_key(const cmpbe_strdict* dictionary, const char* name, uint64_t* value);
uint32_t cmpbe_strdict_size(const cmpbe_strdict* dictionary);
// The soft-float helpers: the single-precision bits of a float, and
// non-zero when such bits are a NaN.
uint32_t orvanta_float_to_sf32(float value);
int orvanta_isnan_sf32(uint32_t value);

}  // extern "C"

// ---------------------------------------------------------------------------
// The numbers the drivers read, pinned.
#define CMPBE_PIN(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

static_assert(sizeof(cmpbe_v2_compile_context) == 208);
CMPBE_PIN(cmpbe_v2_compile_context, render_targets, 8);
CMPBE_PIN(cmpbe_v2_compile_context, blend_states, 16);
CMPBE_PIN(cmpbe_v2_compile_context, blend_flags, 80);
CMPBE_PIN(cmpbe_v2_compile_context, alpha_to_coverage, 88);
CMPBE_PIN(cmpbe_v2_compile_context, bgra_attributes, 96);
CMPBE_PIN(cmpbe_v2_compile_context, view_mask, 104);
CMPBE_PIN(cmpbe_v2_compile_context, depth_is_d24, 108);
CMPBE_PIN(cmpbe_v2_compile_context, sample_count, 112);
CMPBE_PIN(cmpbe_v2_compile_context, reserved_flag, 116);
CMPBE_PIN(cmpbe_v2_compile_context, stages_first, 117);
CMPBE_PIN(cmpbe_v2_compile_context, alloc, 168);
CMPBE_PIN(cmpbe_v2_compile_context, release, 176);
CMPBE_PIN(cmpbe_v2_compile_context, zero_word, 192);
CMPBE_PIN(cmpbe_v2_compile_context, per_sample_off, 198);
static_assert(sizeof(cmpbe_v2_set_layout_info) == 72);
CMPBE_PIN(cmpbe_v2_set_layout_info, default_sampler_location, 4);
CMPBE_PIN(cmpbe_v2_set_layout_info, memory_locations, 8);
CMPBE_PIN(cmpbe_v2_set_layout_info, separate_sampler_locations, 16);
CMPBE_PIN(cmpbe_v2_set_layout_info, ycbcr_plane_counts, 24);
CMPBE_PIN(cmpbe_v2_set_layout_info, swizzles, 32);
CMPBE_PIN(cmpbe_v2_set_layout_info, update_after_bind, 40);
CMPBE_PIN(cmpbe_v2_set_layout_info, region_indices, 48);
CMPBE_PIN(cmpbe_v2_set_layout_info, texture_extra_location, 56);
CMPBE_PIN(cmpbe_v2_set_layout_info, image_extra_location, 60);
static_assert(sizeof(cmpbe_v2_render_target_info) == 104);
CMPBE_PIN(cmpbe_v2_render_target_info, map_low, 32);
CMPBE_PIN(cmpbe_v2_render_target_info, map_signed, 40);
CMPBE_PIN(cmpbe_v2_render_target_info, map_high, 56);
CMPBE_PIN(cmpbe_v2_render_target_info, map_unsigned, 64);
CMPBE_PIN(cmpbe_v2_render_target_info, output_formats, 96);
static_assert(sizeof(cmpbe_v2_shader_info) == 64);
CMPBE_PIN(cmpbe_v2_shader_info, specialization, 8);
CMPBE_PIN(cmpbe_v2_shader_info, gles_entry_name, 8);
CMPBE_PIN(cmpbe_v2_shader_info, gles_specialization, 16);
CMPBE_PIN(cmpbe_v2_shader_info, gles_flag, 24);
CMPBE_PIN(cmpbe_v2_shader_info, gles_string_count, 28);
CMPBE_PIN(cmpbe_v2_shader_info, gles_string_lengths, 32);
CMPBE_PIN(cmpbe_v2_shader_info, options, 56);
static_assert(sizeof(cmpbe_v2_options) == 440);
static_assert(sizeof(cmpbe_v2_spec_state) == 32);
CMPBE_PIN(cmpbe_v2_spec_state, dictionary, 8);
CMPBE_PIN(cmpbe_v2_spec_state, name_list, 16);
CMPBE_PIN(cmpbe_v2_spec_state, mode, 24);
static_assert(sizeof(cmpbe_v2_compiled_shader) == CMPBE_V2_COMPILED_SHADER_SIZE);
CMPBE_PIN(cmpbe_v2_compiled_shader, code, 24);
CMPBE_PIN(cmpbe_v2_compiled_shader, code_size, 32);
CMPBE_PIN(cmpbe_v2_compiled_shader, flag, 40);
CMPBE_PIN(cmpbe_v2_compilation_result, records, 8);
CMPBE_PIN(cmpbe_v2_compilation_result, message, 16);
CMPBE_PIN(cmpbe_chunk_DBS2, version, 4);
CMPBE_PIN(cmpbe_chunk_CMMN, language, 0);
CMPBE_PIN(cmpbe_shader_option_list, entries, 16);
CMPBE_PIN(cmpbe_shader_option_list, count, 24);
static_assert(sizeof(cmpbe_shader_option) == 8);
CMPBE_PIN(cmpbe_chunk_stream, user_data, CMPBE_CHUNK_STREAM_USER_DATA_OFFSET);
static_assert(sizeof(cmpbe_chunk_SSYM) == 16);
static_assert(sizeof(cmpbe_chunk_scalar) == 32);
CMPBE_PIN(cmpbe_chunk_scalar, sampler_word, 24);
CMPBE_PIN(cmpbe_chunk_scalar, block_word, 24);
CMPBE_PIN(cmpbe_chunk_scalar, aux_qualifier, 20);
CMPBE_PIN(cmpbe_chunk_scalar, tag, 28);
CMPBE_PIN(cmpbe_chunk_scalar, precision, 5);
static_assert(sizeof(cmpbe_chunk_VEPF) == 40);
static_assert(sizeof(cmpbe_chunk_VARY_entry) == 32);
CMPBE_PIN(cmpbe_chunk_VARY_entry, kind, 8);
CMPBE_PIN(cmpbe_chunk_VARY_entry, prefetches, 16);
CMPBE_PIN(cmpbe_chunk_VARY, entries, 8);
static_assert(sizeof(cmpbe_chunk_GLES_VARY_sub) == 40);
CMPBE_PIN(cmpbe_chunk_GLES_VARY_sub, order_key, 16);
CMPBE_PIN(cmpbe_chunk_GLES_VARY_sub, usage, 32);
CMPBE_PIN(cmpbe_chunk_GLES_VARY_sub, tenth, 36);
static_assert(sizeof(cmpbe_chunk_GLES_VARY_entry) == 32);
CMPBE_PIN(cmpbe_chunk_GLES_VARY_entry, component_mask, 8);
CMPBE_PIN(cmpbe_chunk_GLES_VARY_entry, mode, 12);
CMPBE_PIN(cmpbe_chunk_GLES_VARY_entry, order_key, 16);
CMPBE_PIN(cmpbe_chunk_GLES_VARY_entry, sub_count, 18);
CMPBE_PIN(cmpbe_chunk_GLES_VARY_entry, packing, 20);
CMPBE_PIN(cmpbe_chunk_GLES_VARY_entry, subs, 24);
CMPBE_PIN(cmpbe_chunk_GLES_VARY, entries, 8);
CMPBE_PIN(cmpbe_chunk_CFRA, output_var_count, 168);
CMPBE_PIN(cmpbe_chunk_CFRA, output_vars, 176);
CMPBE_PIN(cmpbe_chunk_CFRA, render_targets, 184);
CMPBE_PIN(cmpbe_chunk_CFRA, control, 192);
CMPBE_PIN(cmpbe_chunk_CFRA, output_list, 216);
CMPBE_PIN(cmpbe_chunk_GOUT, targets, 5);
CMPBE_PIN(cmpbe_chunk_GOUT, format, 16);
static_assert(sizeof(cmpbe_chunk_type) == 120);
CMPBE_PIN(cmpbe_chunk_type, array, 8);
CMPBE_PIN(cmpbe_chunk_type, scalar, 16);
CMPBE_PIN(cmpbe_chunk_type, members, 24);
CMPBE_PIN(cmpbe_chunk_type, matrix, 32);
CMPBE_PIN(cmpbe_chunk_type, sampler_planes, 40);
CMPBE_PIN(cmpbe_chunk_type, base, 72);
CMPBE_PIN(cmpbe_chunk_type, interface_members, 80);
CMPBE_PIN(cmpbe_chunk_type, decoration_count, 88);
CMPBE_PIN(cmpbe_chunk_type, decorations, 96);
CMPBE_PIN(cmpbe_chunk_array, stride, 4);
CMPBE_PIN(cmpbe_chunk_array, element, 8);
CMPBE_PIN(cmpbe_chunk_members, member_count, 12);
CMPBE_PIN(cmpbe_chunk_members, members, 16);
CMPBE_PIN(cmpbe_chunk_members, byte_size, 0);
CMPBE_PIN(cmpbe_chunk_members, type_name_length, 4);
CMPBE_PIN(cmpbe_chunk_members, type_name, 24);
CMPBE_PIN(cmpbe_chunk_matrix, column, 8);
CMPBE_PIN(cmpbe_chunk_base, hint, 8);
CMPBE_PIN(cmpbe_chunk_interface_members, member_count, 4);
CMPBE_PIN(cmpbe_chunk_interface_members, extra, 8);
CMPBE_PIN(cmpbe_chunk_block_extra, name, 8);
CMPBE_PIN(cmpbe_chunk_interface_members, members, 24);
static_assert(sizeof(cmpbe_chunk_decoration) == 40);
CMPBE_PIN(cmpbe_chunk_decoration, key, 4);
CMPBE_PIN(cmpbe_chunk_decoration, value, 8);
CMPBE_PIN(cmpbe_chunk_decoration, size, 12);
CMPBE_PIN(cmpbe_chunk_decoration, kind, 16);
CMPBE_PIN(cmpbe_chunk_member, offset, 16);
CMPBE_PIN(cmpbe_chunk_member, active, 20);
CMPBE_PIN(cmpbe_chunk_member, io_location, 24);
CMPBE_PIN(cmpbe_chunk_member, semantics, 28);
CMPBE_PIN(cmpbe_chunk_member, type, 32);
static_assert(CMPBE_CHUNK_MEMBER_STRIDE == 152);
static_assert(sizeof(cmpbe_chunk_SYMB) == 192);
CMPBE_PIN(cmpbe_chunk_SYMB, name, 8);
CMPBE_PIN(cmpbe_chunk_SYMB, flags, 16);
CMPBE_PIN(cmpbe_chunk_SYMB, semantics, 20);
CMPBE_PIN(cmpbe_chunk_SYMB, set, 24);
CMPBE_PIN(cmpbe_chunk_SYMB, explicit_offset, 28);
CMPBE_PIN(cmpbe_chunk_SYMB, location, 32);
CMPBE_PIN(cmpbe_chunk_SYMB, binding, 40);
CMPBE_PIN(cmpbe_chunk_SYMB, io_location, 42);
CMPBE_PIN(cmpbe_chunk_SYMB, type, 48);
CMPBE_PIN(cmpbe_chunk_SYMB, location_record_count, 36);
CMPBE_PIN(cmpbe_chunk_SYMB, location_records, 176);
CMPBE_PIN(cmpbe_chunk_SYMB, initial_value, 184);
CMPBE_PIN(cmpbe_chunk_initial_value, words, 8);
static_assert(sizeof(cmpbe_chunk_ESYM) == 16);
static_assert(sizeof(cmpbe_chunk_ESYM_entry) == 24);
CMPBE_PIN(cmpbe_chunk_ESYM_entry, offset, 8);
CMPBE_PIN(cmpbe_chunk_ESYM_entry, size, 12);
static_assert(sizeof(cmpbe_chunk_VINL) == 24);
static_assert(sizeof(cmpbe_chunk_VINP) == 24);
CMPBE_PIN(cmpbe_chunk_VINP, register_index, 4);
CMPBE_PIN(cmpbe_chunk_VINP, slot_count, 8);
CMPBE_PIN(cmpbe_chunk_VINP, slots, 16);
static_assert(sizeof(cmpbe_chunk_RLOC) == 40);
CMPBE_PIN(cmpbe_chunk_RLOC, source_offset, 4);
CMPBE_PIN(cmpbe_chunk_RLOC, rmu_offset, 8);
CMPBE_PIN(cmpbe_chunk_RLOC, size, 12);
CMPBE_PIN(cmpbe_chunk_RLOC, key, 16);
static_assert(sizeof(cmpbe_chunk_GLES_RLOC) == 16);
CMPBE_PIN(cmpbe_chunk_GLES_RLOC, source_offset, 4);
CMPBE_PIN(cmpbe_chunk_GLES_RLOC, destination, 8);
CMPBE_PIN(cmpbe_chunk_GLES_RLOC, length, 12);
static_assert(sizeof(cmpbe_chunk_CATF) == 40);
static_assert(sizeof(cmpbe_chunk_BJMP) == 16);
static_assert(sizeof(cmpbe_chunk_EBIN) == 256);
CMPBE_PIN(cmpbe_chunk_EBIN, extension_count, 20);
CMPBE_PIN(cmpbe_chunk_EBIN, buffer_constant_count, 28);
CMPBE_PIN(cmpbe_chunk_EBIN, extensions, 48);
CMPBE_PIN(cmpbe_chunk_EBIN, inputs, 72);
CMPBE_PIN(cmpbe_chunk_EBIN, buffer_constants, 96);
CMPBE_PIN(cmpbe_chunk_EBIN, word116, 116);
CMPBE_PIN(cmpbe_chunk_EBIN, fragment_outputs, 176);
CMPBE_PIN(cmpbe_chunk_EBIN, code, 248);
static_assert(sizeof(cmpbe_chunk_EXTN) == 16);
CMPBE_PIN(cmpbe_chunk_EBIN, reloc_count, 12);
CMPBE_PIN(cmpbe_chunk_EBIN, relocs, 32);
CMPBE_PIN(cmpbe_chunk_EBIN, vertex_inputs, 40);
CMPBE_PIN(cmpbe_chunk_EBIN, exports, 80);
CMPBE_PIN(cmpbe_chunk_EBIN, output_size, 108);
CMPBE_PIN(cmpbe_chunk_EBIN, tls_size, 112);
CMPBE_PIN(cmpbe_chunk_EBIN, total_size, 120);
CMPBE_PIN(cmpbe_chunk_EBIN, register_count, 124);
CMPBE_PIN(cmpbe_chunk_EBIN, gles_relocs, 128);
CMPBE_PIN(cmpbe_chunk_EBIN, flags, 136);
CMPBE_PIN(cmpbe_chunk_EBIN, variant, 140);
CMPBE_PIN(cmpbe_chunk_EBIN, dynamic_control, 144);
CMPBE_PIN(cmpbe_chunk_EBIN, blend_jumps, 152);
CMPBE_PIN(cmpbe_chunk_EBIN, pass_through, 192);
CMPBE_PIN(cmpbe_chunk_EBIN, resource_mask, 200);
CMPBE_PIN(cmpbe_chunk_EBIN, varyings, 208);
CMPBE_PIN(cmpbe_chunk_EBIN, catf, 216);
CMPBE_PIN(cmpbe_chunk_EBIN, const_folding_count, 224);
CMPBE_PIN(cmpbe_chunk_EBIN, const_folding, 232);
CMPBE_PIN(cmpbe_chunk_EBIN, code_size, 240);
CMPBE_PIN(cmpbe_chunk_EBIN, code, 248);
CMPBE_PIN(cmpbe_chunk_CMMN, inputs, 8);
CMPBE_PIN(cmpbe_chunk_CMMN, outputs, 24);
CMPBE_PIN(cmpbe_chunk_CMMN, uniforms, 40);
CMPBE_PIN(cmpbe_chunk_CMMN, images, 56);
CMPBE_PIN(cmpbe_chunk_CMMN, samplers, 72);
CMPBE_PIN(cmpbe_chunk_CMMN, storage_buffers, 88);
CMPBE_PIN(cmpbe_chunk_CMMN, pure_samplers, 104);
CMPBE_PIN(cmpbe_chunk_CMMN, buffer_size_count, 120);
CMPBE_PIN(cmpbe_chunk_CMMN, buffer_sizes, 128);
CMPBE_PIN(cmpbe_chunk_CMMN, ebin_count, 152);
CMPBE_PIN(cmpbe_chunk_CMMN, ebins, 160);
static_assert(sizeof(cmpbe_chunk_CMMN) == 168);
static_assert(sizeof(cmpbe_chunk_MTSE) == 16);
CMPBE_PIN(cmpbe_chunk_MTSE, point_mode, 12);
CMPBE_PIN(cmpbe_chunk_JPKC, constant_buffer, 8);
CMPBE_PIN(cmpbe_chunk_CCOM, ib_count_wanted, 208);
CMPBE_PIN(cmpbe_chunk_CCOM, flags, 216);
CMPBE_PIN(cmpbe_chunk_CCOM, workgroup_size, 224);
CMPBE_PIN(cmpbe_chunk_CVER, common, 16);
CMPBE_PIN(cmpbe_chunk_TCS, program_word, 176);
CMPBE_PIN(cmpbe_chunk_TCS, modes, 192);
CMPBE_PIN(cmpbe_chunk_CTSE, modes, 176);
CMPBE_PIN(cmpbe_chunk_CTSE, aux, 192);
CMPBE_PIN(cmpbe_chunk_GEOM, fields, 704);
CMPBE_PIN(cmpbe_chunk_GEOM, max_output_vertices, 712);
CMPBE_PIN(cmpbe_chunk_GEOM, invocations, 714);
CMPBE_PIN(cmpbe_chunk_GEOM, input_primitive, 720);
CMPBE_PIN(cmpbe_chunk_GEOM, output_primitive, 724);
CMPBE_PIN(cmpbe_chunk_GEOM, static_output, 728);
CMPBE_PIN(cmpbe_chunk_GEOM, extra, 736);
CMPBE_PIN(cmpbe_chunk_GEXT, half, 12);
static_assert(sizeof(cmpbe_chunk_GEXT) == 16);
static_assert(sizeof(cmpbe_chunk_GEOM) == 768);
static_assert(sizeof(cmpbe_chunk_GSTA) == 24);
CMPBE_PIN(cmpbe_chunk_GSTA, data, 8);
CMPBE_PIN(cmpbe_chunk_GSTA, values, 16);
static_assert(sizeof(cmpbe_chunk_LOCR) == 12);
CMPBE_PIN(cmpbe_chunk_BLEND, ebin, CMPBE_CHUNK_BLEND_EBIN_SHIFT);
static_assert(offsetof(cmpbe_chunk_BLEND, ebin) + offsetof(cmpbe_chunk_EBIN, total_size) == 168);
static_assert(offsetof(cmpbe_chunk_BLEND, ebin) + offsetof(cmpbe_chunk_EBIN, flags) == 184);
static_assert(offsetof(cmpbe_chunk_BLEND, ebin) + offsetof(cmpbe_chunk_EBIN, code_size) == 288);
static_assert(offsetof(cmpbe_chunk_BLEND, ebin) + offsetof(cmpbe_chunk_EBIN, code) == 296);
CMPBE_PIN(cmpbe_chunk_DBS2, blend, 24);
CMPBE_PIN(cmpbe_chunk_DBS2, compute, 32);
CMPBE_PIN(cmpbe_chunk_DBS2, fragment, 40);
CMPBE_PIN(cmpbe_chunk_DBS2, vertex, 48);
CMPBE_PIN(cmpbe_chunk_DBS2, tess_control, 56);
CMPBE_PIN(cmpbe_chunk_DBS2, tess_eval, 64);
CMPBE_PIN(cmpbe_chunk_DBS2, geometry, 72);
CMPBE_PIN(cpom_fcp_leaf, values, 12);
CMPBE_PIN(cpom_fcp_leaf, offset, 28);
CMPBE_PIN(cpom_fcp_leaf, symbol, 32);
CMPBE_PIN(cpom_fcp_leaf, symbol_offset, 36);
CMPBE_PIN(cpom_fcp_op, first, 16);
CMPBE_PIN(cpom_fcp_op, second, 32);
CMPBE_PIN(cpom_fcp_op, third, 40);
static_assert(sizeof(cpom_fcp_op) == 48);
static_assert(sizeof(cpom_fcp_operand) == 16);
static_assert(sizeof(cpom_fcp_program) == 16);
CMPBE_PIN(cmpbe_chunk_EBIN, folding_count, 24);
CMPBE_PIN(cmpbe_chunk_EBIN, folding, 56);
#undef CMPBE_PIN

#endif
