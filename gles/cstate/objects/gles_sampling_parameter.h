// The sampling parameters that textures and sampler objects both take
// (filters, wraps, level-of-detail range and bias, anisotropy, comparison,
// sRGB decode and the border colour): one taking-apart of each pname, its
// value checks and the GL errors they raise, for both kinds.  An object
// keeps these parameters twice, on the context's copy (A, where a change is
// detected) and on the shared record (B, which only follows); the commands
// set both together under the shared record's lock.  The pnames that only
// one kind takes, and the checks of targets and names, stay with the kind.
#ifndef GLES_CSTATE_OBJECTS_GLES_SAMPLING_PARAMETER_H
#define GLES_CSTATE_OBJECTS_GLES_SAMPLING_PARAMETER_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <stdint.h>

#include "gles/cstate/objects/gles_sampler_state.h"

struct gles_context;

// The parameters one of the two records holds.
struct gles_sampling_values {
    uint32_t* flags;
    float* min_lod;
    float* max_lod;
    float* lod_bias;
    float* max_anisotropy;
    uint32_t* border_raw;        // four components as given
    uint32_t* border_converted;  // four components as the sampler descriptor takes them
};

// Where a texture or a sampler object keeps its sampling parameters.
struct gles_sampling_object {
    gles_sampler_state* record;  // A's record: its word, sRGB byte and border kind
    gles_sampler_word* shared_word;
    gles_sampling_values own;
    gles_sampling_values shared;
    // The kind's flag bits of linear filtering in use, a mipmapped min
    // filter and depth comparison.
    uint32_t linear_flag;
    uint32_t mipmap_flag;
    uint32_t compare_flag;
    // B keeps its sRGB skip as a byte of its own (textures), or as this bit
    // of its flags when the byte is null (samplers).
    uint8_t* shared_srgb_skip;
    uint32_t shared_srgb_flag;
};

// The integer form of a shared pname: true when the pname is one, with
// *changed 1 when a stored value changed (0 also after an error it
// recorded); false, recording nothing, for any other pname.  The LOD
// pnames take the integer as a float.  A change to A's sampler state marks
// the draw state's bindings dirty here, so the callers need not.
bool gles_sampling_set_integer(gles_context* context, const gles_sampling_object& object, GLenum pname,
                               int32_t value, int* changed);

// The float pnames (GL_TEXTURE_MIN_LOD, GL_TEXTURE_MAX_LOD,
// GL_TEXTURE_LOD_BIAS, GL_TEXTURE_MAX_ANISOTROPY_EXT).
bool gles_sampling_float_pname(GLenum pname);
// The value check of a float before the object is touched: an anisotropy
// below 1 records GL_INVALID_VALUE and answers false, one of 16 or more
// becomes 16.
bool gles_sampling_float_accepted(gles_context* context, GLenum pname, float* value);
// Stores a checked float of a float pname: 1 when it differed from A's,
// after re-encoding its field of the word and marking the bindings dirty
// when the word changed.
int gles_sampling_set_float(gles_context* context, const gles_sampling_object& object, GLenum pname, float value);

// The border colour as it is stored: raw (as given), converted (as the
// sampler descriptor takes it) and the kind of the form that gave it.
struct gles_sampling_border {
    uint32_t raw[4];
    uint32_t converted[4];
    uint32_t kind;
};
// The four vector forms: the scaled signed integers of the iv form
// (c / 2147483647), the floats, and the signed or unsigned integers of the
// I forms (kept as they are in both).
gles_sampling_border gles_sampling_border_scaled(const GLint* params);
gles_sampling_border gles_sampling_border_of(const GLfloat* params);
gles_sampling_border gles_sampling_border_of(const GLint* params);
gles_sampling_border gles_sampling_border_of(const GLuint* params);
// Compares each component with B's and writes a differing one to A and B;
// the kind goes into A's record on every store.  1 when any differed,
// after marking the record's texture state dirty.
int gles_sampling_store_border(const gles_sampling_object& object, const gles_sampling_border& border);

// The integer answer of a shared pname from A: true when the pname is one
// (params written, four values for the border colour), false, recording
// nothing, for any other pname.
bool gles_sampling_query_integer(const gles_sampling_object& object, GLenum pname, GLint* params);
// The float answer of GL_TEXTURE_BORDER_COLOR and the float pnames from A;
// false for any other pname.
bool gles_sampling_query_float(const gles_sampling_object& object, GLenum pname, GLfloat* params);

// GL float to integer (nearest, ties to even, saturated), and the scaled
// form of a signed border component.
int32_t gles_parameter_float_to_int(float value);
float gles_parameter_scaled_int(int32_t value);

#endif
