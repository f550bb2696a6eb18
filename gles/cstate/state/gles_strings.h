// The fixed facts a GL context reports about the implementation: vendor,
// renderer and version texts, the extension lists of both API versions
// with their joined strings, and the limits several commands share.
#ifndef GLES_CSTATE_STATE_GLES_STRINGS_H
#define GLES_CSTATE_STATE_GLES_STRINGS_H

#include <GLES2/gl2.h>
#include <stdint.h>

struct cctx_context;
struct gles_context;

#define GLES_EXTENSIONS_ES1_MAX 46u
#define GLES_EXTENSIONS_ES2_MAX 101u
#define GLES_COMPRESSED_FORMAT_COUNT 69u

// Application flags of the device that this layer reads.
#define GLES_APP_FLAG_NO_FRAMEBUFFER_FETCH 0x200u
#define GLES_APP_FLAG_LARGE_TEXTURES (1u << 24)

uint32_t gles_num_compressed_formats(void);
const uint32_t* gles_compressed_formats(void);
uint32_t gles_num_sample_counts(void);
const int32_t* gles_sample_counts(void);
uint32_t gles_max_samples(void);
uint32_t gles_max_texture_samples(void);
int32_t gles_round_samples(int32_t requested);
uint32_t gles_num_shader_binary_formats(void);
const uint32_t* gles_shader_binary_formats(void);
uint32_t gles_num_program_binary_formats(void);
const uint32_t* gles_program_binary_formats(void);
uint32_t gles_context_max_texture_size(const gles_context* context);
uint32_t gles_gpu_feature_word(void);
uint32_t gles_gpu_feature_class(uint32_t word);

uint32_t gles_num_extensions(const cctx_context* driver_context);
const char* gles_extension_name(gles_context* context, uint32_t index);
const char* gles1_extensions_string(gles_context* context);
const char* gles2_extensions_string(gles_context* context);
const char* gles_implementation_string(gles_context* context, GLenum name);
int gles_debug_pointer(gles_context* context, GLenum name, void** out);

// The 2.0/3.x list for a feature class and the device's application
// flags: fills names (room for GLES_EXTENSIONS_ES2_MAX) and returns the
// count.  Of the GLES_EXTENSIONS_ES2_MAX rows, only the extensions whose
// commands work are listed; the 1.1 list is all GLES_EXTENSIONS_ES1_MAX.
uint32_t gles_extensions_es2_build(const char** names, uint32_t feature_class, uint32_t application_flags);
// The lists of a device, set up by its OPENGLES module init; and the joined
// strings freed by its term.
void gles_device_extensions_init(cctx_context* driver_context);
void gles_device_extensions_term(cctx_context* driver_context);

// Operation-table bodies of the string and pointer queries.
const GLubyte* gles1_get_string(gles_context* context, GLenum name);
const GLubyte* gles2_get_string(gles_context* context, GLenum name);
const GLubyte* gles_get_string(gles_context* context, GLenum name);
const GLubyte* gles_get_stringi(gles_context* context, GLenum name, GLuint index);
void gles1_get_pointerv(gles_context* context, GLenum pname, void** params);
void gles2_get_pointerv(gles_context* context, GLenum pname, void** params);

#endif
