// Vertex array objects: the per-context array records with their generic
// attributes and vertex-buffer bindings, the vertex-array state a context
// embeds (bound and default arrays, current attribute values, patch
// vertices), the attribute format and binding commands, the OpenGL ES 1.1
// client arrays, the draw-time stream block and the client-memory streams
// and index scans of draws.
#ifndef GLES_CSTATE_OBJECTS_GLES_VERTEX_ARRAY_H
#define GLES_CSTATE_OBJECTS_GLES_VERTEX_ARRAY_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <stdint.h>

#include "gles/cstate/state/gles_names.h"

struct cframe_pool;
struct cobj_surface_instance;
struct gles_context;
struct gles_context_buffer;
struct gles_draw_call;
struct gles_scan_range;

// Implementation limits.
inline constexpr uint32_t GLES_VERTEX_ATTRIBS = 16;
inline constexpr uint32_t GLES_VERTEX_BINDINGS = 16;
inline constexpr int32_t GLES_MAX_VERTEX_STRIDE = 2048;
inline constexpr uint32_t GLES_MAX_RELATIVE_OFFSET = 2047;
inline constexpr uint32_t GLES_MAX_PATCH_VERTICES = 32;
// A descriptor offset field holds offsets below this; larger binding
// offsets go into the slot address instead.
inline constexpr uint32_t GLES_DESCRIPTOR_OFFSET_LIMIT = 2048;

// Hardware vertex format codes named outside the format table.
enum : uint32_t {
    GLES_VERTEX_FORMAT_UNORM8X4 = 19,
    GLES_VERTEX_FORMAT_FILLER = 34,
    GLES_VERTEX_FORMAT_UINT4 = 86,
    GLES_VERTEX_FORMAT_INT4 = 87,
    GLES_VERTEX_FORMAT_FLOAT4 = 88,
};
// The instance code of a draw that is not instanced.
inline constexpr uint8_t GLES_INSTANCE_CODE_NONE = 0x9F;
// State-change counter of the vertex input.
inline constexpr uint32_t GLES_CHANGE_VERTEX_INPUT = 6;
// Bytes of the uploaded current values: 16 attributes of 16 bytes.
inline constexpr uint32_t GLES_CURRENT_VALUES_BYTES = 256;
// Buffer slots an OpenGL ES 1.1 stream block always presents.
inline constexpr uint32_t GLES_ES1_SLOT_COUNT = 14;

// The OpenGL ES 1.1 arrays and current values as generic attributes.
enum gles_es1_attrib : uint32_t {
    GLES_ES1_NORMAL = 0,
    GLES_ES1_POINT_SIZE = 1,
    GLES_ES1_POSITION = 2,
    GLES_ES1_COLOUR = 3,
    GLES_ES1_MATRIX_INDEX = 4,
    GLES_ES1_WEIGHT = 5,
    GLES_ES1_TEXCOORD0 = 6,
    GLES_ES1_LAST = 13,
};

// Index types of indexed draws: 1, 2, 3 for 8, 16 and 32-bit indices;
// the restart bit marks GL_PRIMITIVE_RESTART_FIXED_INDEX.
enum : uint32_t {
    GLES_INDEX_U8 = 1,
    GLES_INDEX_U16 = 2,
    GLES_INDEX_U32 = 3,
    GLES_INDEX_RESTART = 8,
};

// One attribute descriptor of the stream block: word 0 holds the stride
// (bits 0-11), the offset within an element (12-23) and the vertex format
// (24-30); word 1 the instance divisor; then the integer and to-float
// flags and the buffer slot.
struct __attribute__((packed)) gles_attrib_descriptor {
    uint32_t word0;
    uint32_t divisor;
    uint8_t integer;
    uint8_t to_float;
    uint8_t slot;
};
static_assert(sizeof(gles_attrib_descriptor) == 11);

// The fields of word 0, as data: first bit and width.
struct gles_attrib_field {
    uint8_t first;
    uint8_t width;
};
inline constexpr gles_attrib_field GLES_ATTRIB_STRIDE{0, 12};
inline constexpr gles_attrib_field GLES_ATTRIB_OFFSET{12, 12};
inline constexpr gles_attrib_field GLES_ATTRIB_FORMAT{24, 7};
// Word 0 with one field packed in (a value that does not fit is logged and
// keeps its low bits), and one field read back.
uint32_t gles_attrib_field_set(uint32_t word, gles_attrib_field field, uint32_t value);
uint32_t gles_attrib_field_get(uint32_t word, gles_attrib_field field);

struct __attribute__((packed)) gles_buffer_slot {
    uint64_t address;
    uint32_t size;
};
static_assert(sizeof(gles_buffer_slot) == 12);

struct __attribute__((packed)) gles_vertex_stream_block {
    uint64_t index_address;
    uint32_t index_size;
    uint32_t index_offset;
    uint32_t slot_count;
    gles_attrib_descriptor descriptors[GLES_VERTEX_ATTRIBS];
    gles_buffer_slot slots[GLES_VERTEX_ATTRIBS];
};

struct gles_vertex_binding {
    gles_context_buffer* buffer;  // one reference, or null
    uint64_t offset;  // on the default array without buffer: the client pointer
    uint32_t buffer_version_seen;
    uint32_t stride;
    uint32_t divisor;
    uint32_t attrib_mask;
};

struct gles_vertex_attrib {
    uint32_t type;
    uint8_t component_class;  // 0 8-bit, 1 16-bit, 3 32-bit or packed
    uint8_t size;
    uint8_t element_bytes;
    uint8_t integer;
    uint8_t to_float;
    uint8_t normalized;
    uint8_t binding;
    uint32_t relative_offset;
    uint32_t effective_offset;
    uint32_t given_stride;
    uint32_t vertex_format;
    uint64_t pointer;
};

// A client-memory stream of the default array: interleaved (copied as one
// block from `pointer`) or packed (its attributes gathered into a tight
// layout).
struct gles_client_stream {
    uint32_t slot;
    uint32_t stride;
    int32_t extra;
    uint32_t divisor;
    uint64_t pointer;
    uint32_t attrib_mask;
};

struct gles_vertex_array {
    void (*destroy)(gles_vertex_array* array);
    int32_t ref_count;  // atomic
    uint32_t name;
    char* label;
    gles_context_buffer* element_buffer;
    gles_vertex_binding bindings[GLES_VERTEX_BINDINGS];
    gles_vertex_attrib attribs[GLES_VERTEX_ATTRIBS];
    uint32_t enabled_mask;
    uint32_t size4_mask;
    uint32_t divisor_mask;
    uint8_t streams_valid;
    uint8_t instanced_in_use;
    uint32_t built_attrib_mask;
    uint32_t built_first;
    uint32_t instance_stride;
    uint8_t instance_code;
    uint8_t slot_count;
    int8_t current_slot;
    int8_t binding_slot[GLES_VERTEX_BINDINGS];
    uint32_t format_serial_seen;
    uint32_t current_serial_seen;
    uint32_t client_mask;
    uint32_t client_stream_count;
    gles_client_stream client_streams[GLES_VERTEX_ATTRIBS];
    gles_vertex_stream_block stream_block;
};

struct gles_vertex_array_state {
    gles_vertex_stream_block* stream_block;
    gles_vertex_array* bound;
    gles_vertex_array* default_array;
    uint32_t client_active_texture;
    uint32_t active_attrib_mask;
    uint32_t current_values[GLES_VERTEX_ATTRIBS][4];
    uint32_t current_formats[GLES_VERTEX_ATTRIBS];
    uint32_t current_upload_frame[2];
    uint64_t current_upload_address;
    cframe_pool* current_upload_pool;
    uint32_t current_upload_serial;
    uint32_t format_serial;
    gles_name_table names;
    uint32_t indexed_draw_words[2];
    uint32_t patch_vertices;
    // Debug builds: a trusted index range that left out indices was logged.
    uint8_t range_warned;
};

// Vertex array commands.
void gles_gen_vertex_arrays(gles_context* context, GLsizei n, GLuint* arrays);
void gles_delete_vertex_arrays(gles_context* context, GLsizei n, const GLuint* arrays);
GLboolean gles_is_vertex_array(gles_context* context, GLuint array);
void gles_bind_vertex_array(gles_context* context, GLuint array);
void gles_patch_parameteri(gles_context* context, GLenum pname, GLint value);

// Records and module row.
gles_vertex_array* gles_vertex_array_create(gles_context* context, uint32_t name);
void gles_vertex_array_destroy(gles_vertex_array* array);
void gles_vertex_array_release(gles_vertex_array* array);
int gles_vertex_array_module_init(gles_context* context);
void gles_vertex_array_module_term(gles_context* context);
// Context state defaults per API (current values, patch vertices).
void gles2_vertex_attrib_defaults(gles_context* context);
void gles1_vertex_attrib_defaults(gles_context* context);

// Queries and hooks on the bound array.
uint32_t gles_bound_vertex_array_name(gles_context* context);
gles_context_buffer* gles_vao_binding_buffer(gles_context* context, uint32_t index);
uint64_t gles_vao_binding_offset(gles_context* context, uint32_t index);
uint32_t gles_vao_binding_stride(gles_context* context, uint32_t index);
uint32_t gles_vao_binding_divisor(gles_context* context, uint32_t index);
int gles_vao_enabled_attribs_have_buffers(gles_context* context);
uint32_t gles_get_patch_vertices(gles_context* context);
void gles_set_vertex_state_word(gles_context* context, uint32_t mask);
gles_context_buffer* gles_vao_element_buffer(gles_context* context);
void gles_vao_set_element_buffer(gles_context* context, gles_context_buffer* record);
void gles_vao_buffer_changed(gles_context* context, gles_context_buffer* record);
void gles_vao_unbind_buffer(gles_context* context, gles_context_buffer* record);
// KHR_debug labels of named arrays that were bound at least once.
void gles_vertex_array_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store);
void gles_vertex_array_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                                 gles_label_copy_fn copy);

// Attribute formats and bindings.
struct gles_vertex_format_info {
    uint8_t component_class;
    uint8_t element_bytes;
    uint8_t to_float;
    uint32_t vertex_format;
};
// The format of (size, type, mode): 1, or 0 with the error it would record
// (0 kind: the type is unknown).
int gles_vertex_format_lookup(int32_t size, uint32_t type, int normalized, int integer, gles_vertex_format_info* out,
                              uint32_t* error_kind);
int gles_vertex_attrib_set_format(gles_context* context, uint32_t attrib, int32_t size, uint32_t type, int normalized,
                                  int integer, uint32_t relative_offset);
void gles_vertex_attrib_set_pointer(gles_context* context, uint32_t attrib, int32_t size, uint32_t type,
                                    int normalized, int integer, int32_t stride, const void* pointer);
void gles_vertex_attrib_pointer(gles_context* context, GLuint index, GLint size, GLenum type, GLboolean normalized,
                                GLsizei stride, const void* pointer);
void gles_vertex_attrib_i_pointer(gles_context* context, GLuint index, GLint size, GLenum type, GLsizei stride,
                                  const void* pointer);
void gles_vertex_attrib_format(gles_context* context, GLuint attribindex, GLint size, GLenum type,
                               GLboolean normalized, GLuint relativeoffset);
void gles_vertex_attrib_i_format(gles_context* context, GLuint attribindex, GLint size, GLenum type,
                                 GLuint relativeoffset);
void gles_vertex_attrib_binding(gles_context* context, GLuint attribindex, GLuint bindingindex);
void gles_bind_vertex_buffer(gles_context* context, GLuint bindingindex, GLuint buffer, GLintptr offset,
                             GLsizei stride);
void gles_vertex_binding_divisor(gles_context* context, GLuint bindingindex, GLuint divisor);
void gles_vertex_attrib_divisor(gles_context* context, GLuint index, GLuint divisor);
void gles_enable_vertex_attrib_array(gles_context* context, GLuint index);
void gles_disable_vertex_attrib_array(gles_context* context, GLuint index);
void gles_get_vertex_attribfv(gles_context* context, GLuint index, GLenum pname, GLfloat* params);
void gles_get_vertex_attribiv(gles_context* context, GLuint index, GLenum pname, GLint* params);
void gles_get_vertex_attrib_iiv(gles_context* context, GLuint index, GLenum pname, GLint* params);
void gles_get_vertex_attrib_iuiv(gles_context* context, GLuint index, GLenum pname, GLuint* params);
void gles_get_vertex_attrib_pointerv(gles_context* context, GLuint index, GLenum pname, void** pointer);

// Current values.
void gles_set_current_attrib(gles_context* context, GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w);
void gles_set_current_attrib_int(gles_context* context, GLuint index, int is_signed, uint32_t x, uint32_t y,
                                 uint32_t z, uint32_t w);
void gles_vertex_attrib1fv(gles_context* context, GLuint index, const GLfloat* v);
void gles_vertex_attrib2fv(gles_context* context, GLuint index, const GLfloat* v);
void gles_vertex_attrib3fv(gles_context* context, GLuint index, const GLfloat* v);
void gles_vertex_attrib4fv(gles_context* context, GLuint index, const GLfloat* v);
void gles_vertex_attrib_i4i(gles_context* context, GLuint index, GLint x, GLint y, GLint z, GLint w);
void gles_vertex_attrib_i4ui(gles_context* context, GLuint index, GLuint x, GLuint y, GLuint z, GLuint w);
void gles_vertex_attrib_i4iv(gles_context* context, GLuint index, const GLint* v);
void gles_vertex_attrib_i4uiv(gles_context* context, GLuint index, const GLuint* v);

// OpenGL ES 1.1 current values, client state and pointers.
void gles_color4x(gles_context* context, GLfixed red, GLfixed green, GLfixed blue, GLfixed alpha);
void gles_color4ub(gles_context* context, GLubyte red, GLubyte green, GLubyte blue, GLubyte alpha);
void gles_normal3x(gles_context* context, GLfixed nx, GLfixed ny, GLfixed nz);
void gles_multi_tex_coord4x(gles_context* context, GLenum texture, GLfixed s, GLfixed t, GLfixed r, GLfixed q);
void gles_multi_tex_coord4b(gles_context* context, GLenum texture, GLbyte s, GLbyte t, GLbyte r, GLbyte q);
void gles_set_current_point_size(gles_context* context, float size);
int gles_client_array_index(gles_context* context, uint32_t cap, uint32_t* index_out);
void gles_enable_client_state(gles_context* context, GLenum array);
void gles_disable_client_state(gles_context* context, GLenum array);
void gles_client_active_texture(gles_context* context, GLenum texture);
void gles_vertex_pointer(gles_context* context, GLint size, GLenum type, GLsizei stride, const void* pointer);
void gles_normal_pointer(gles_context* context, GLenum type, GLsizei stride, const void* pointer);
void gles_color_pointer(gles_context* context, GLint size, GLenum type, GLsizei stride, const void* pointer);
void gles_tex_coord_pointer(gles_context* context, GLint size, GLenum type, GLsizei stride, const void* pointer);
void gles_point_size_pointer_oes(gles_context* context, GLenum type, GLsizei stride, const void* pointer);
void gles_weight_pointer_oes(gles_context* context, GLint size, GLenum type, GLsizei stride, const void* pointer);
void gles_matrix_index_pointer_oes(gles_context* context, GLint size, GLenum type, GLsizei stride,
                                   const void* pointer);
// glIsEnabled of a client array: 1 and the state, or 0 after the error.
int gles_client_array_enabled(gles_context* context, uint32_t capability, int* out);
uint32_t gles_get_client_array_state(gles_context* context, uint32_t pname);
// glGetPointerv of a client array: 1, or 0 after GL_INVALID_ENUM.
int gles_get_client_array_pointer(gles_context* context, uint32_t pname, void** out);
// GL_CURRENT_COLOR, _NORMAL and _TEXTURE_COORDS into `count` floats.
void gles_get_current_attrib(gles_context* context, uint32_t pname, float* out, uint32_t count);
uint32_t gles_vertex_unit_count(gles_context* context);
void gles_texcoord_size4_mask(gles_context* context, uint32_t out[3]);

// Draw-time streams.
int gles_vao_prepare_streams(gles_context* context, gles_draw_call* draw, uint32_t first, uint32_t count,
                             uint32_t instances, uint8_t* instance_code, int indirect);
int gles_prepare_vertex_streams(gles_context* context, gles_draw_call* draw, uint32_t first, uint32_t count,
                                uint32_t instances, uint8_t* instance_code, int indirect);
void gles_vao_build_descriptors(gles_context* context, gles_vertex_array_state* state, gles_vertex_array* array);
void gles_vao_choose_instance_stride(gles_vertex_array* array, uint32_t count, uint32_t instances, int indirect);
void gles_vao_set_descriptor(gles_vertex_array* array, uint32_t attrib, uint32_t stride, uint32_t offset,
                             uint32_t format, uint32_t divisor, gles_context* context);
uint32_t gles_vao_push_slot(gles_vertex_array* array, uint64_t address, uint32_t size);

// Client-memory streams and index ranges.
void gles_vao_group_client_arrays(gles_context* context);
int gles_vao_upload_client_streams(gles_context* context, uint32_t first, uint32_t count, uint32_t instances);
int gles_client_stream_gather(const gles_vertex_array* array, const gles_client_stream* stream, uint32_t first,
                              uint32_t count, uint8_t* destination, uint64_t destination_size);
int gles_prepare_indexed_vertex_streams(gles_context* context, gles_draw_call* draw, const void* indices,
                                        uint32_t count, uint32_t type, uint32_t* start, uint32_t* end,
                                        int range_given, uint32_t instances, uint8_t* instance_code,
                                        int32_t base_vertex, int indirect);
uint32_t gles_element_buffer_range_bytes(gles_context* context, gles_context_buffer* record, uint64_t offset,
                                         uint32_t count, uint32_t type);
// {minimum, maximum} of the indices plus the base vertex.
int gles_index_range_scan(gles_context* context, const void* indices, uint32_t count, uint32_t type,
                          uint32_t range_out[2], int32_t base_vertex);
int gles_element_buffer_scan_range(gles_context* context, gles_context_buffer* record, gles_scan_range* entry,
                                   uint64_t offset, uint32_t bytes, uint32_t count, uint32_t type,
                                   int32_t base_vertex);
// Vector scanners: n a multiple of 4; the result is folded into *min_io and
// *max_io.
void gles_index_minmax_u16(const uint16_t* indices, uint32_t n, uint32_t* min_io, uint32_t* max_io);
void gles_index_minmax_u16_restart(const uint16_t* indices, uint32_t n, uint32_t* min_io, uint32_t* max_io);
void gles_index_minmax_u32(const uint32_t* indices, uint32_t n, uint32_t* min_io, uint32_t* max_io);
void gles_index_minmax_u32_restart(const uint32_t* indices, uint32_t n, uint32_t* min_io, uint32_t* max_io);

#endif
