// Built-in shader texts: the small GLSL ES programs the frame manager
// writes for its own draws (clears, copies into the tile buffer, resolves,
// YUV conversions), generated from a kind and a description of the eight
// colour targets.
#ifndef GLES_CFRAME_CFRAME_BUILTIN_TEXT_H
#define GLES_CFRAME_CFRAME_BUILTIN_TEXT_H

#include <stdint.h>

#define CFRAME_BUILTIN_TEXT_CAPACITY 2560u
#define CFRAME_BUILTIN_TARGETS 8u
#define CFRAME_BUILTIN_SAMPLE_LAYOUTS 8u
#define CFRAME_BUILTIN_LOOKUPS 7u
#define CFRAME_TILE_READ_ROWS 9u
#define CFRAME_BUILTIN_YUV_NAMES 3u

enum cframe_builtin_kind : uint32_t {
    CFRAME_BUILTIN_CLEAR = 0,
    CFRAME_BUILTIN_CLEAR_YUV = 1,
    CFRAME_BUILTIN_CLEAR_MULTIVIEW = 2,
    CFRAME_BUILTIN_COPY_COLOR = 3,
    CFRAME_BUILTIN_COPY_DEPTH_COLOR = 4,
    CFRAME_BUILTIN_COPY_COLOR_MS = 5,
    CFRAME_BUILTIN_COPY_DEPTH_COLOR_MS = 6,
    CFRAME_BUILTIN_COPY_3D = 7,
    CFRAME_BUILTIN_COPY_DEPTH = 8,
    CFRAME_BUILTIN_COPY_DEPTH_MS = 9,
    CFRAME_BUILTIN_COPY_STENCIL = 10,
    CFRAME_BUILTIN_COPY_STENCIL_MS = 11,
    CFRAME_BUILTIN_SPLIT_YUV = 12,
    CFRAME_BUILTIN_COPY_YUV = 13,
    CFRAME_BUILTIN_YUV_TO_RGB = 14,
    CFRAME_BUILTIN_RESOLVE_FETCH = 15,
    CFRAME_BUILTIN_COPY_OFFSET = 16,
};
#define CFRAME_BUILTIN_KINDS 17u

// Numeric classes of a target.
enum : uint32_t {
    CFRAME_BUILTIN_CLASS_FLOAT = 0,
    CFRAME_BUILTIN_CLASS_SINT = 1,
    CFRAME_BUILTIN_CLASS_UINT = 2,
};
#define CFRAME_BUILTIN_CLASSES 3u

// One generation: each length counts the characters written so far;
// CFRAME_BUILTIN_TEXT_CAPACITY marks a text that did not fit.
struct cframe_builtin_text {
    uint64_t fragment_length;
    char fragment[CFRAME_BUILTIN_TEXT_CAPACITY];
    uint64_t vertex_length;
    char vertex[CFRAME_BUILTIN_TEXT_CAPACITY];
};

struct cframe_builtin_target {
    uint8_t enabled;
    uint8_t wide_samples;  // samples side by side along a row: the _linear lookups
    uint8_t pixel_rate;    // resolves: pixel-frequency instead of sample-frequency
    uint32_t tile_read_row;
    uint32_t yuv_conversion;
    uint32_t numeric_class;
};
struct cframe_builtin_key {
    cframe_builtin_target targets[CFRAME_BUILTIN_TARGETS];
};

struct cframe_tile_read_row {
    uint32_t format_id;
    char fetch[64];
    char type[16];
};
extern const cframe_tile_read_row cframe_tile_read_table[CFRAME_TILE_READ_ROWS];
// [sample_layout][wide_samples]: index of the lookup function.
extern const uint8_t cframe_sample_lookup_table[CFRAME_BUILTIN_SAMPLE_LAYOUTS][2];
struct cframe_builtin_lookup {
    const char* name;
    const char* body;
};
extern const cframe_builtin_lookup cframe_builtin_lookups[CFRAME_BUILTIN_LOOKUPS];
extern const char* const cframe_builtin_yuv_names[CFRAME_BUILTIN_YUV_NAMES];

// Formatted appends: with the text full (or a print that does not fit or
// fails) the length becomes CFRAME_BUILTIN_TEXT_CAPACITY.
void cframe_builtin_text_append_fragment(cframe_builtin_text* text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void cframe_builtin_text_append_vertex(cframe_builtin_text* text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Generates the texts of the kind (0 and kinds above 16: the plain clear)
// into a zeroed text.  The key may be null for kinds 8 to 11.  0, or 3 for
// a request no text can be written for (no key where one is read, a YUV
// conversion without a name); nothing is written then.
int cframe_builtin_generate(uint32_t kind, const cframe_builtin_key* key, uint32_t sample_layout, uint32_t view_count,
                            cframe_builtin_text* text);

// The colour part of the copy kinds; the main body is left open.
// `declared` is indexed by lookup function.
void cframe_builtin_emit_color_copy(cframe_builtin_text* text, const cframe_builtin_key* key, uint32_t sample_layout,
                                    int multisampled, uint32_t* next_location,
                                    uint8_t declared[CFRAME_BUILTIN_LOOKUPS + 1]);

#endif
