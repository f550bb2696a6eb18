// Built-in shader texts.  Every text is assembled from the fixed pieces
// below with bounded formatted appends; a text that would not fit in its
// buffer is marked full and the program builder refuses it.
#include "gles/cframe/builtin/cframe_builtin_text.h"

#include <stdarg.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "umd/utils/secure/securec.h"

// Writes the GLSL ES sources of the internal clear, copy, resolve and YUV programs into a caller's
// text structure. cframe_builtin_generate first checks the request against the tables here, then
// hands it to the generator of its kind, which appends pieces in source order. The fragment and
// vertex halves each have their own length, which the append functions advance. Colour copies,
// with or without depth, share cframe_builtin_emit_color_copy, which opens main and leaves it to
// the caller to close. The tables are linked by index, so their rows cannot be reordered alone.
const cframe_tile_read_row cframe_tile_read_table[CFRAME_TILE_READ_ROWS] = {
    {76, "TILE_BUFFER_READ_R16_FLOAT", "mediump float"},
    {83, "TILE_BUFFER_READ_RG16_FLOAT", "mediump vec2"},
    {122, "TILE_BUFFER_READ_R11G11B10_FLOAT", "mediump vec3"},
    {97, "TILE_BUFFER_READ_RGBA16_FLOAT", "mediump vec4"},
    {100, "TILE_BUFFER_READ_R32_FLOAT", "highp float"},
    {103, "TILE_BUFFER_READ_RG32_FLOAT", "highp vec2"},
    {109, "TILE_BUFFER_READ_RGBA32_FLOAT", "highp vec4"},
    {203, "", ""},
    {213, "", ""},
};

// Indexed by sample layout, then by whether the target has wide samples; the values index
// cframe_builtin_lookups. Layout 3 gives lookup 4 (lookup_8x_row) for a normal target and 3
// (lookup_8x_linear) for a wide one. Layouts 0, 5, 6 and 7 use lookup_1x.
const uint8_t cframe_sample_lookup_table[CFRAME_BUILTIN_SAMPLE_LAYOUTS][2] = {
    {0, 0}, {2, 1}, {2, 1}, {4, 3}, {6, 5}, {0, 0}, {0, 0}, {0, 0},
};

namespace {

// Finds the samples of a pixel side by side on one line. With scale 4, the coordinate (2.5, 3.5)
// and sample 3 give (8, 3) + (3.5, 0.5) = (11.5, 3.5). The scale has to be a string literal,
// because it is joined to its neighbours at compile time.
#define CFRAME_LINEAR_LOOKUP(scale)                                  \
    "\tvec2 base = floor(tex_coord) * vec2(" scale ", 1.0);\n"       \
    "\tvec2 offset = vec2(float(gl_SampleID) + 0.5, 0.5);\n"         \
    "\treturn (base + offset);\n"
// Finds the samples of a pixel in a block four texels wide. The first eight offsets cover 4 by 2
// texels, all sixteen cover 4 by 4. With the scale vec2(4.0, 2.0), the coordinate (1.5, 1.5) and
// sample 6 give (4, 2) + (2, 1) = (6, 3).
#define CFRAME_ROW_LOOKUP(scale)                                                                                 \
    "\tconst vec2 offsets[16] = vec2[16](\n\t\tvec2(0, 0),\n\t\tvec2(1, 0),\n\t\tvec2(0, 1),\n\t\tvec2(1, 1),\n" \
    "\t\tvec2(2, 0),\n\t\tvec2(3, 0),\n\t\tvec2(2, 1),\n\t\tvec2(3, 1),\n\t\tvec2(0, 2),\n\t\tvec2(1, 2),\n"      \
    "\t\tvec2(0, 3),\n\t\tvec2(1, 3),\n\t\tvec2(2, 2),\n\t\tvec2(3, 2),\n\t\tvec2(2, 3),\n\t\tvec2(3, 3)\n\t);\n"  \
    "\tvec2 base = floor(tex_coord) * " scale ";\n"                                                              \
    "\tvec2 offset = offsets[gl_SampleID];\n"                                                                    \
    "\treturn (base + offset);\n"

}  // namespace

// The position of a row is its meaning: cframe_sample_lookup_table and kLookup1x refer to it by
// number. Each body ends in a newline, since the template puts the closing brace right after it.
const cframe_builtin_lookup cframe_builtin_lookups[CFRAME_BUILTIN_LOOKUPS] = {
    {"lookup_1x", "return tex_coord;\n"},
    {"lookup_4x_linear", CFRAME_LINEAR_LOOKUP("4.0")},
    {"lookup_4x_row", "return tex_coord * 2.0;\n"},
    {"lookup_8x_linear", CFRAME_LINEAR_LOOKUP("8.0")},
    {"lookup_8x_row", CFRAME_ROW_LOOKUP("vec2(4.0, 2.0)")},
    {"lookup_16x_linear", CFRAME_LINEAR_LOOKUP("16.0")},
    {"lookup_16x_row", CFRAME_ROW_LOOKUP("vec2(4.0, 4.0)")},
};

// In the order of the conversion numbers that cframe_builtin_format_yuv_conversion returns. The
// names are pasted into the shader as the second argument of yuv_2_rgb.
const char* const cframe_builtin_yuv_names[CFRAME_BUILTIN_YUV_NAMES] = {"itu_601", "itu_601_full_range", "itu_709"};

namespace {

constexpr uint32_t kLookup1x = 0;

// The GLSL spellings that go with one numeric class. The 2D sampler name is also the stem of the
// multisampled one, which is made by adding "MS" to it.
struct class_names {
    const char* output;
    const char* sampler_2d;
    const char* sampler_3d;
    const char* define;
};
// Indexed directly by a target's numeric class, so the rows have to keep the order of the class
// values; check_request keeps larger values out.
const class_names kClassNames[CFRAME_BUILTIN_CLASSES] = {
    {"vec4", "sampler2D", "sampler3D", "#define OUTPUT_TYPE vec4\n#define SAMPLER_TYPE  sampler2D\n"},
    {"ivec4", "isampler2D", "isampler3D", "#define OUTPUT_TYPE ivec4\n#define SAMPLER_TYPE isampler2D\n"},
    {"uvec4", "usampler2D", "usampler3D", "#define OUTPUT_TYPE uvec4\n#define SAMPLER_TYPE usampler2D\n"},
};

// The clears use RT_INDEX as the location of their output, so the define selects the target that
// is written.
const char* const kRtIndexDefines[CFRAME_BUILTIN_TARGETS] = {
    "#define RT_INDEX 0\n", "#define RT_INDEX 1\n", "#define RT_INDEX 2\n", "#define RT_INDEX 3\n",
    "#define RT_INDEX 4\n", "#define RT_INDEX 5\n", "#define RT_INDEX 6\n", "#define RT_INDEX 7\n",
};

// Takes the return type, the function name, the parameter type and the body, in that order.
const char kLookupTemplate[] = "%s %s(%s tex_coord)\n{\n%s}\n";
// For lookup_1x this becomes "vec2 tex_coord_lookup_1x = lookup_1x(tex_coord);". Statements that
// sample a texture build the same variable name from the lookup's name.
const char kTexCoordLine[] = "\t%s tex_coord_%s = %s(%s);\n";

// This text and the indented one below differ only in white space. copy_vertex searches both for
// "out vec2 tex_coord;" and for the end of the version line, so an edit has to keep these two
// parts.
const char kPlainCopyVertex[] =
    "#version 310 es\nin vec4 position;\nin vec2 in_tex;\nout vec2 tex_coord;\nvoid main()\n{\ntex_coord = "
    "in_tex;\ngl_Position = position;\n}\n";
const char kIndentedCopyVertex[] =
    "#version 310 es\n               in vec4 position;\n              in vec2 in_tex;\n                out vec2 "
    "tex_coord;\n            void main()\n                    {\n                                  tex_coord = "
    "in_tex;\n            gl_Position = position;\n    }\n";
// Passes a three-component coordinate and so lacks the declaration that copy_vertex looks for; it
// has to be appended as it is.
const char kCopy3dVertex[] =
    "#version 310 es\n                  in vec4 position;\n                 in vec3 in_tex;\n                   "
    "out vec3 tex_coord;\n               void main()\n                       {\n                                  "
    "   tex_coord = in_tex;\n               gl_Position = position;\n       }\n";
const char kPositionOnlyVertex[] =
    "#version 310 es\nprecision highp int;\nprecision highp float;\nin vec4 position;\nvoid main()\n{\n    "
    "gl_Position = position;\n}\n";

// Has to come first in a text: GLSL ES wants the version line before everything else and the
// extensions ahead of the declarations.
const char kMultisampleHeader[] =
    "#version 310 es\n#extension GL_OES_sample_variables : enable\n#extension "
    "GL_OES_shader_multisample_interpolation : enable\n";
const char kPrecision[] = "precision highp int;\nprecision highp float;\n";
const char kMainOpen[] = "void main()\n{\n";
const char kMainClose[] = "}\n";

// Prints at the current end of the buffer and moves the length on. The length doubles as the error
// flag: at full capacity it means that a piece was lost.
void append(uint64_t* length, char* buffer, const char* format, va_list args)
{
    // Once full, a text stays full, so a short later piece cannot slip in after a lost one and
    // hide the gap.
    if (*length >= CFRAME_BUILTIN_TEXT_CAPACITY) {
        *length = CFRAME_BUILTIN_TEXT_CAPACITY;
        return;
    }
    const size_t room = CFRAME_BUILTIN_TEXT_CAPACITY - *length;
    // The count of room - 1 leaves a byte for the terminating zero. vsnprintf_s returns a negative
    // number when the output would be cut, and that is what marks the text as full.
    const int written = vsnprintf_s(buffer + *length, room, room - 1, format, args);
    if (written < 0) {
        *length = CFRAME_BUILTIN_TEXT_CAPACITY;
        return;
    }
    *length += static_cast<uint64_t>(written);
}

// The fixed pieces go through the formatted append too, as "%s", so that a
// text's only source of characters is one bounded print.
void fragment_piece(cframe_builtin_text* text, const char* piece)
{
    cframe_builtin_text_append_fragment(text, "%s", piece);
}

void vertex_piece(cframe_builtin_text* text, const char* piece)
{
    cframe_builtin_text_append_vertex(text, "%s", piece);
}

// Layout 0 reads the fixed sample 0. Any other layout uses gl_SampleID, which also makes the
// fragment shader run once per sample.
const char* sample_selector(uint32_t sample_layout)
{
    return sample_layout != 0 ? "gl_SampleID" : "0";
}

void coordinate_input(cframe_builtin_text* text, uint32_t sample_layout)
{
    // With a sample layout the input is interpolated at each sample's own position; copy_vertex
    // declares the matching output.
    fragment_piece(text, sample_layout != 0 ? "sample in vec2 tex_coord;\n" : "in vec2 tex_coord;\n");
}

// Indexes the table without a check of its own; check_request has already refused sample layouts
// beyond its last row.
uint32_t lookup_of(const cframe_builtin_target& target, uint32_t sample_layout)
{
    return cframe_sample_lookup_table[sample_layout][target.wide_samples != 0 ? 1 : 0];
}

void define_lookup(cframe_builtin_text* text, uint32_t lookup)
{
    const cframe_builtin_lookup& function = cframe_builtin_lookups[lookup];
    cframe_builtin_text_append_fragment(text, kLookupTemplate, "vec2", function.name, "vec2", function.body);
}

void tex_coord_line(cframe_builtin_text* text, uint32_t lookup)
{
    const char* name = cframe_builtin_lookups[lookup].name;
    cframe_builtin_text_append_fragment(text, kTexCoordLine, "vec2", name, name, "tex_coord");
}

// Each lookup function of the enabled entries once, in target order.
void define_entry_lookups(cframe_builtin_text* text, const cframe_builtin_key* key, uint32_t sample_layout,
                          uint8_t defined[CFRAME_BUILTIN_LOOKUPS])
{
    // Several targets often share a lookup, and GLSL does not allow a function to be defined
    // twice, hence the flags. They belong to the caller because the depth copy has to know
    // afterwards whether lookup_1x was among them.
    for (const cframe_builtin_target& target : key->targets) {
        if (target.enabled == 0) {
            continue;
        }
        const uint32_t lookup = lookup_of(target, sample_layout);
        if (defined[lookup] == 0) {
            define_lookup(text, lookup);
            defined[lookup] = 1;
        }
    }
}

// The start every copy's fragment shader has: the multisample header,
// the precisions and the coordinate input of the sample layout.
void copy_fragment_start(cframe_builtin_text* text, uint32_t sample_layout)
{
    fragment_piece(text, kMultisampleHeader);
    fragment_piece(text, kPrecision);
    coordinate_input(text, sample_layout);
}

// The vertex half of a copy whose fragment reads `tex_coord` per sample:
// GLSL ES links an input only to an output of the same storage, so the
// output is `sample out` too, with the extension that allows it.
void copy_vertex(cframe_builtin_text* text, const char* piece, uint32_t sample_layout)
{
    if (sample_layout == 0) {
        vertex_piece(text, piece);
        return;
    }
    // Cuts the piece in two places: after the version line, where the extension goes in, and
    // before the output declaration, where "sample " goes in. The rest is copied unchanged, giving
    // "sample out vec2 tex_coord;". Neither search result is tested, so both strings have to be in
    // the piece.
    const char* const version_end = strchr(piece, '\n') + 1;
    const char* const output = strstr(piece, "out vec2 tex_coord;");
    cframe_builtin_text_append_vertex(text, "%.*s%s%.*ssample %s", static_cast<int>(version_end - piece), piece,
                                      "#extension GL_OES_shader_multisample_interpolation : enable\n",
                                      static_cast<int>(output - version_end), version_end, output);
}

int first_enabled(const cframe_builtin_key* key)
{
    for (uint32_t i = 0; i < CFRAME_BUILTIN_TARGETS; ++i) {
        if (key->targets[i].enabled != 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The target has to be a valid index; check_request makes sure that a clear has an enabled one.
// The uniform's name "color" is the one the program cache searches for, so the two have to change
// together.
void generate_clear(const cframe_builtin_key* key, int target, cframe_builtin_text* text)
{
    const char* type_define = kClassNames[key->targets[target].numeric_class].define;
    cframe_builtin_text_append_fragment(
        text, "#version 300 es\n%s%s%s", type_define, kRtIndexDefines[target],
        "precision highp int;\nprecision highp float;\nuniform OUTPUT_TYPE color;\nlayout(location = RT_INDEX) out "
        "OUTPUT_TYPE fragColor;\n\nvoid main() {\n   fragColor = color;\n}\n");
    cframe_builtin_text_append_vertex(
        text, "#version 300 es\n%s%s%s", type_define, kRtIndexDefines[target],
        "precision highp int;\nprecision highp float;\nin vec4 position;\nvoid main()\n{\ngl_Position = position;\n}\n");
}

// The view count appears twice, as the size of the colour array and as num_views in the vertex
// shader. They have to match, because gl_ViewID_OVR picks the array element.
void generate_clear_multiview(const cframe_builtin_key* key, int target, uint32_t view_count,
                              cframe_builtin_text* text)
{
    const char* type_define = kClassNames[key->targets[target].numeric_class].define;
    cframe_builtin_text_append_fragment(text, "#version 300 es\n%s%s%s", type_define, kRtIndexDefines[target],
                                        "#extension GL_OVR_multiview2 : enable\nprecision highp int;\nprecision "
                                        "highp float;\n");
    cframe_builtin_text_append_fragment(text,
                                        "uniform OUTPUT_TYPE color[%d];\nlayout(location = RT_INDEX) out OUTPUT_TYPE "
                                        "fragColor;\n\nvoid main() {\n    fragColor = color[gl_ViewID_OVR];\n}\n",
                                        static_cast<int>(view_count));
    cframe_builtin_text_append_vertex(text, "#version 300 es\n%s%s%s", type_define, kRtIndexDefines[target],
                                      "#extension GL_OVR_multiview2 : enable\n");
    cframe_builtin_text_append_vertex(text,
                                      "layout(num_views = %d) in;\nprecision highp int;\nprecision highp float;\nin "
                                      "vec4 position;\nvoid main()\n{\n    gl_Position = position;\n    gl_PointSize "
                                      "= float(gl_ViewID_OVR);\n}\n",
                                      static_cast<int>(view_count));
}

// Uses neither the key nor a target index: the output is a plain vec4 in the YUV layout, whatever
// the numeric class.
void generate_clear_yuv(cframe_builtin_text* text)
{
    fragment_piece(text,
                   "#version 310 es\n#extension GL_EXT_YUV_target : enable\nprecision highp int;\nprecision highp "
                   "float;\nuniform vec4 color;\nlayout(yuv) out vec4 fragColor;\nvoid main()\n{\n    fragColor = "
                   "color;\n}\n");
    vertex_piece(text, kPositionOnlyVertex);
}

void generate_color_copy(const cframe_builtin_key* key, uint32_t sample_layout, int multisampled,
                         cframe_builtin_text* text)
{
    copy_fragment_start(text, sample_layout);
    uint8_t defined[CFRAME_BUILTIN_LOOKUPS] = {};
    // The multisampled variant reads with texelFetch at integer coordinates and calls no lookup
    // function, so none is defined.
    if (multisampled == 0) {
        define_entry_lookups(text, key, sample_layout, defined);
    }
    uint32_t next_location = 0;
    uint8_t declared[CFRAME_BUILTIN_LOOKUPS + 1] = {};
    cframe_builtin_emit_color_copy(text, key, sample_layout, multisampled, &next_location, declared);
    fragment_piece(text, kMainClose);
    copy_vertex(text, kIndentedCopyVertex, sample_layout);
}

// The depth sampler takes uniform location 0 and the colour samplers count on from 1. With targets
// 0 and 2 enabled, sampler0 gets location 1 and sampler2 location 2.
void generate_depth_color_copy(const cframe_builtin_key* key, uint32_t sample_layout, int multisampled,
                               cframe_builtin_text* text)
{
    copy_fragment_start(text, sample_layout);
    uint32_t next_location = 0;
    uint8_t declared[CFRAME_BUILTIN_LOOKUPS + 1] = {};
    const char uniform_line[] = "layout(location = %d) uniform highp sampler2D%s uniform_sampler;\n";
    if (multisampled == 0) {
        uint8_t defined[CFRAME_BUILTIN_LOOKUPS] = {};
        define_entry_lookups(text, key, sample_layout, defined);
        // The depth is read through the one-sample lookup, which no colour
        // entry may have brought along.
        if (defined[kLookup1x] == 0) {
            define_lookup(text, kLookup1x);
        }
        cframe_builtin_text_append_fragment(text, uniform_line, static_cast<int>(next_location), "");
        next_location += 1;
        cframe_builtin_emit_color_copy(text, key, sample_layout, 0, &next_location, declared);
        // The coordinate variable may already exist if a colour target used the one-sample lookup;
        // declaring it again in the same main would not compile.
        if (declared[kLookup1x] == 0) {
            tex_coord_line(text, kLookup1x);
        }
        cframe_builtin_text_append_fragment(text, "\tgl_FragDepth = texture( uniform_sampler, tex_coord_%s).x;\n",
                                            cframe_builtin_lookups[kLookup1x].name);
    } else {
        cframe_builtin_text_append_fragment(text, uniform_line, static_cast<int>(next_location), "MS");
        next_location += 1;
        cframe_builtin_emit_color_copy(text, key, sample_layout, 1, &next_location, declared);
        // tex_coord_2dms is declared by the multisampled branch of cframe_builtin_emit_color_copy,
        // so this line has to follow that call.
        cframe_builtin_text_append_fragment(text, "\tgl_FragDepth = texelFetch( uniform_sampler, tex_coord_2dms, %s ).x;\n",
                                            sample_selector(sample_layout));
    }
    fragment_piece(text, kMainClose);
    copy_vertex(text, kIndentedCopyVertex, sample_layout);
}

void generate_copy_3d(const cframe_builtin_key* key, cframe_builtin_text* text)
{
    vertex_piece(text, kCopy3dVertex);
    fragment_piece(text, "#version 310 es\nprecision highp int;\nprecision highp float;\nin vec3 tex_coord;\n");
    // Sampler locations count the enabled targets without gaps, while an output keeps its target
    // index. With targets 0 and 2 enabled, fragColor2 sits at location 2 but sampler2 at location
    // 1.
    uint32_t location = 0;
    for (uint32_t i = 0; i < CFRAME_BUILTIN_TARGETS; ++i) {
        const cframe_builtin_target& target = key->targets[i];
        if (target.enabled == 0) {
            continue;
        }
        const class_names& names = kClassNames[target.numeric_class];
        cframe_builtin_text_append_fragment(
            text, "layout(location = %u) out highp %s fragColor%u;\nlayout(location = %u) uniform highp %s sampler%u;\n",
            i, names.output, i, location, names.sampler_3d, i);
        location += 1;
    }
    fragment_piece(text, kMainOpen);
    for (uint32_t i = 0; i < CFRAME_BUILTIN_TARGETS; ++i) {
        if (key->targets[i].enabled != 0) {
            cframe_builtin_text_append_fragment(text, "\tfragColor%d = texture(sampler%u, vec3(tex_coord));\n",
                                                static_cast<int>(i), i);
        }
    }
    fragment_piece(text, kMainClose);
}

// The single-sample depth and stencil copies: the declarations, then the
// statement that reads the one-sample lookup's coordinate (its %s).
void single_sample_copy(uint32_t sample_layout, const char* declarations, const char* statement,
                        const char* vertex, cframe_builtin_text* text)
{
    // Uses the column for targets without wide samples, as there is no key to say otherwise.
    // Layout 1 gives lookup 2, so the statement reads tex_coord_lookup_4x_row.
    const uint32_t lookup = cframe_sample_lookup_table[sample_layout][0];
    copy_fragment_start(text, sample_layout);
    fragment_piece(text, declarations);
    define_lookup(text, lookup);
    fragment_piece(text, kMainOpen);
    tex_coord_line(text, lookup);
    // The statement itself is the format string. It has to hold exactly one %s and no other
    // percent sign, or the print would read arguments that are not there.
    cframe_builtin_text_append_fragment(text, statement, cframe_builtin_lookups[lookup].name);
    fragment_piece(text, kMainClose);
    copy_vertex(text, vertex, sample_layout);
}

// The multisampled depth and stencil copies: the whole shader after the
// coordinate input, reading texel (%s) at sample (%s).
void multisample_copy(uint32_t sample_layout, const char* body, const char* vertex, cframe_builtin_text* text)
{
    copy_fragment_start(text, sample_layout);
    // The body is a format string with two %s, filled in the order texel, then sample, which is
    // also the argument order of texelFetch.
    cframe_builtin_text_append_fragment(text, body, "ivec2( floor( tex_coord ) )", sample_selector(sample_layout));
    copy_vertex(text, vertex, sample_layout);
}

void generate_depth_copy(uint32_t sample_layout, cframe_builtin_text* text)
{
    single_sample_copy(sample_layout, "uniform highp sampler2D uniform_sampler;\n",
                       "\tgl_FragDepth = texture( uniform_sampler, tex_coord_%s).x;\n", kPlainCopyVertex, text);
}

void generate_depth_copy_ms(uint32_t sample_layout, cframe_builtin_text* text)
{
    multisample_copy(sample_layout,
                     "uniform highp sampler2DMS uniform_sampler;\n\nvoid main()\n{\n   "
                     "gl_FragDepth = texelFetch( uniform_sampler, %s, %s ).x;\n}\n",
                     kIndentedCopyVertex, text);
}

// Reads the second component through an unsigned sampler and writes it as an integer to the output
// FakeStencil, not to a built-in stencil variable.
void generate_stencil_copy(uint32_t sample_layout, cframe_builtin_text* text)
{
    single_sample_copy(sample_layout, "uniform highp usampler2D uniform_sampler;\nout highp int FakeStencil;\n",
                       "\tFakeStencil = int( texture( uniform_sampler, tex_coord_%s).y );\n", kIndentedCopyVertex,
                       text);
}

void generate_stencil_copy_ms(uint32_t sample_layout, cframe_builtin_text* text)
{
    multisample_copy(sample_layout,
                     "out highp int FakeStencil;\nuniform highp usampler2DMS uniform_sampler;\n\n"
                     "void main() {\n   FakeStencil = int( texelFetch( uniform_sampler, %s, %s "
                     ").y );\n}\n",
                     kPlainCopyVertex, text);
}

// Reads the pixel already in target 0 through framebuffer fetch, so no texture is bound. Its red
// goes to output 1, its green and blue to the two channels of output 2.
void generate_split_yuv(cframe_builtin_text* text)
{
    fragment_piece(text,
                   "#version 310 es\n#extension GL_EXT_shader_framebuffer_fetch : require\n#define "
                   "EXT_shader_framebuffer_fetch_enabled 1\n\nlayout(location = 0) inout mediump vec4 "
                   "out_Target0;\nlayout(location = 1) out   mediump vec4 out_y;\nlayout(location = 2) out   mediump "
                   "vec4 out_uv;\n\nvoid main()\n{\n    out_y.r = out_Target0.r;\n    out_uv.r = out_Target0.g;\n    "
                   "out_uv.g = out_Target0.b;\n}\n");
    vertex_piece(text, kPlainCopyVertex);
}

// Appends only a fragment half. The vertex length stays 0, and link_texts then links the fragment
// shader alone.
void generate_copy_yuv(cframe_builtin_text* text)
{
    fragment_piece(text,
                   "#version 310 es\n#extension GL_EXT_YUV_target : enable\nprecision highp int;\nprecision highp "
                   "float;\nin vec2 tex_coord;\nuniform __samplerExternal2DY2YEXT yuv_sampler0;\nout vec4 "
                   "color0;\nvoid main()\n{\n\tvec3 yuv;\n\tyuv = texture( yuv_sampler0, tex_coord ).rgb;\n\tcolor0 = "
                   "vec4( yuv, 1.f );\n}\n");
}

// The sampler returns the YUV values unconverted, and yuv_2_rgb applies the named standard. The
// name comes from target 0, whose conversion check_request has compared with the size of the name
// table.
void generate_yuv_to_rgb(const cframe_builtin_key* key, cframe_builtin_text* text)
{
    vertex_piece(text, kPlainCopyVertex);
    cframe_builtin_text_append_fragment(
        text,
        "#version 310 es\n#extension GL_EXT_YUV_target : enable\nprecision highp int;\nprecision highp float;\nin "
        "vec2 tex_coord;\nuniform __samplerExternal2DY2YEXT yuv_sampler0;\nout vec4 color0;\nvoid main()\n{\n\tvec3 "
        "yuv, rgb;\n\tyuv = texture( yuv_sampler0, tex_coord ).rgb;\n\trgb = yuv_2_rgb( yuv, %s );\n\tcolor0 = vec4( "
        "rgb, 1.f );\n",
        cframe_builtin_yuv_names[key->targets[0].yuv_conversion]);
    fragment_piece(text, kMainClose);
}

// Averages the samples of each enabled target straight from the tile buffer. The second argument
// is not a sample layout but the sample code that cframe_builtin_get_resolve computes.
void generate_resolve(const cframe_builtin_key* key, uint32_t sample_code, cframe_builtin_text* text)
{
    fragment_piece(text, "#version 310 es\n");
    const int first = first_enabled(key);
    // The first enabled target chooses the extension for the whole shader, since one directive
    // covers all outputs. Without any enabled target the pixel-frequency one is used.
    const bool pixel_rate = first < 0 || key->targets[first].pixel_rate != 0;
    fragment_piece(text, pixel_rate ? "#extension GL_EXT_shader_framebuffer_fetch_msaa_resolve_pixel_freq : enable\n"
                                    : "#extension GL_EXT_shader_framebuffer_fetch_msaa_resolve_sample_freq : enable\n");
    for (uint32_t i = 0; i < CFRAME_BUILTIN_TARGETS; ++i) {
        const cframe_builtin_target& target = key->targets[i];
        if (target.enabled != 0) {
            cframe_builtin_text_append_fragment(text, "layout(location = %u) out %s out%u;\n", i,
                                                cframe_tile_read_table[target.tile_read_row].type, i);
        }
    }
    fragment_piece(text, kMainOpen);
    for (uint32_t i = 0; i < CFRAME_BUILTIN_TARGETS; ++i) {
        const cframe_builtin_target& target = key->targets[i];
        if (target.enabled == 0) {
            continue;
        }
        const char* fetch = cframe_tile_read_table[target.tile_read_row].fetch;
        // Each fetch takes the target index and a sample number, and the weights add up to 1. For
        // target 0 with row 0 and code 1 the text reads out0 = TILE_BUFFER_READ_R16_FLOAT(0, 0) *
        // 0.5 + TILE_BUFFER_READ_R16_FLOAT(0, 1) * 0.5.
        if (sample_code == 1) {
            cframe_builtin_text_append_fragment(text, "    out%d = %s(%u, 0) * 0.5 +\n", static_cast<int>(i), fetch, i);
            cframe_builtin_text_append_fragment(text, "            %s(%u, 1) * 0.5;\n", fetch, i);
        } else if (sample_code == 2) {
            cframe_builtin_text_append_fragment(text, "    out%d = %s(%u, 0) * 0.25 +\n", static_cast<int>(i), fetch, i);
            cframe_builtin_text_append_fragment(text, "            %s(%u, 1) * 0.25 +\n", fetch, i);
            cframe_builtin_text_append_fragment(text, "            %s(%u, 2) * 0.25 +\n", fetch, i);
            cframe_builtin_text_append_fragment(text, "            %s(%u, 3) * 0.25;\n", fetch, i);
        }
    }
    fragment_piece(text, kMainClose);
    vertex_piece(text, kIndentedCopyVertex);
}

// Takes its coordinate from gl_FragCoord plus a uniform offset, so it needs no input from a vertex
// shader and appends none. Only target 0 is written.
void generate_copy_offset(const cframe_builtin_key* key, cframe_builtin_text* text)
{
    const class_names& names = kClassNames[key->targets[0].numeric_class];
    fragment_piece(text, "#version 320 es\n#extension GL_OES_sample_variables : enable\n");
    fragment_piece(text, kPrecision);
    fragment_piece(text, "uniform vec2 coord_offset;\n");
    cframe_builtin_text_append_fragment(
        text, "layout(location = 0) out highp %s fragColor0;\nlayout(location = 0) uniform highp %s sampler0;\n",
        names.output, names.sampler_2d);
    fragment_piece(text,
                   "void main()\n{\n    vec2 tex_coord = vec2(gl_FragCoord.xy) + coord_offset;\n    fragColor0 = "
                   "texture(sampler0, tex_coord);\n}\n");
}

// A range test on the order of the kind values: each kind from COPY_DEPTH to COPY_STENCIL_MS is
// taken to need no key. A new kind placed between them would be passed to its generator with its
// key unchecked.
bool uses_key(uint32_t kind)
{
    return kind < CFRAME_BUILTIN_COPY_DEPTH || kind > CFRAME_BUILTIN_COPY_STENCIL_MS;
}

// What a kind reads of the key, checked before anything is written: the
// tables the texts index have no row for other values.
int check_request(uint32_t kind, const cframe_builtin_key* key, uint32_t sample_layout)
{
    // Checked for every kind, even those that ignore the layout, because it indexes
    // cframe_sample_lookup_table without a further test.
    if (sample_layout >= CFRAME_BUILTIN_SAMPLE_LAYOUTS) {
        return GLES_STATUS_FAILED;
    }
    if (!uses_key(kind) || kind == CFRAME_BUILTIN_CLEAR_YUV || kind == CFRAME_BUILTIN_SPLIT_YUV ||
        kind == CFRAME_BUILTIN_COPY_YUV) {
        return 0;
    }
    // The kinds that ignore the key have returned above; each generator reached from here on
    // dereferences it.
    if (key == nullptr) {
        return GLES_STATUS_FAILED;
    }
    switch (kind) {
    case CFRAME_BUILTIN_YUV_TO_RGB:
        // Conversion 3 (BT.709 full range, or an unknown standard) has no
        // conversion function.
        return key->targets[0].yuv_conversion < CFRAME_BUILTIN_YUV_NAMES ? 0 : GLES_STATUS_FAILED;
    case CFRAME_BUILTIN_COPY_OFFSET:
        return key->targets[0].numeric_class < CFRAME_BUILTIN_CLASSES ? 0 : GLES_STATUS_FAILED;
    case CFRAME_BUILTIN_RESOLVE_FETCH:
        // The two-plane YUV rows have no tile-buffer read and no GLSL type:
        // such a target is split (at target 0), never averaged, and a text
        // with an empty type would only fail in the compiler.
        for (const cframe_builtin_target& target : key->targets) {
            if (target.enabled != 0 && (target.tile_read_row >= CFRAME_TILE_READ_ROWS ||
                                        cframe_tile_read_table[target.tile_read_row].fetch[0] == '\0')) {
                return GLES_STATUS_FAILED;
            }
        }
        return 0;
    default:
        break;
    }
    // Kinds past the last one count as clears because the default case of cframe_builtin_generate
    // hands them to generate_clear.
    const bool clear = kind == CFRAME_BUILTIN_CLEAR || kind == CFRAME_BUILTIN_CLEAR_MULTIVIEW ||
                       kind >= CFRAME_BUILTIN_KINDS;
    // Without an enabled target first_enabled gives -1, and the clear generators would use that as
    // an array index.
    if (clear && first_enabled(key) < 0) {
        return GLES_STATUS_FAILED;
    }
    // Disabled targets may hold any class, as the generators skip them before they index
    // kClassNames.
    for (const cframe_builtin_target& target : key->targets) {
        if (target.enabled != 0 && target.numeric_class >= CFRAME_BUILTIN_CLASSES) {
            return GLES_STATUS_FAILED;
        }
    }
    return 0;
}

}  // namespace

// The format has to be a trusted literal
void cframe_builtin_text_append_fragment(cframe_builtin_text* text, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    append(&text->fragment_length, text->fragment, format, args);
    va_end(args);
}

void cframe_builtin_text_append_vertex(cframe_builtin_text* text, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    append(&text->vertex_length, text->vertex, format, args);
    va_end(args);
}

// Writes the outputs and samplers of all enabled targets, opens main and adds the copy statements,
// but does not close main, so the caller can append more. Without multisampling the lookup
// functions must already be defined. On return next_location is the next free uniform location,
// and declared tells which coordinate variables exist.
void cframe_builtin_emit_color_copy(cframe_builtin_text* text, const cframe_builtin_key* key, uint32_t sample_layout,
                                    int multisampled, uint32_t* next_location,
                                    uint8_t declared[CFRAME_BUILTIN_LOOKUPS + 1])
{
    for (uint32_t i = 0; i < CFRAME_BUILTIN_TARGETS; ++i) {
        const cframe_builtin_target& target = key->targets[i];
        if (target.enabled == 0) {
            continue;
        }
        const class_names& names = kClassNames[target.numeric_class];
        cframe_builtin_text_append_fragment(
            text, "layout(location = %d) out highp %s fragColor%d;\nlayout(location = %d) uniform highp %s%s sampler%d;\n",
            static_cast<int>(i), names.output, static_cast<int>(i), static_cast<int>(*next_location), names.sampler_2d,
            multisampled != 0 ? "MS" : "", static_cast<int>(i));
        *next_location += 1;
    }
    fragment_piece(text, kMainOpen);
    if (multisampled != 0) {
        // The conversion to ivec2 cuts off the fraction, so a coordinate of (5.5, 7.5) reads texel
        // (5, 7). One variable serves all targets.
        fragment_piece(text, "\tivec2 tex_coord_2dms = ivec2( tex_coord );\n");
        for (uint32_t i = 0; i < CFRAME_BUILTIN_TARGETS; ++i) {
            if (key->targets[i].enabled != 0) {
                cframe_builtin_text_append_fragment(text, "\tfragColor%d = texelFetch( sampler%d, %s, %s );\n",
                                                    static_cast<int>(i), static_cast<int>(i), "tex_coord_2dms",
                                                    sample_selector(sample_layout));
            }
        }
        return;
    }
    for (uint32_t i = 0; i < CFRAME_BUILTIN_TARGETS; ++i) {
        const cframe_builtin_target& target = key->targets[i];
        if (target.enabled == 0) {
            continue;
        }
        const uint32_t lookup = lookup_of(target, sample_layout);
        // Targets that share a lookup also share its coordinate variable, which is declared just
        // before its first use.
        if (declared[lookup] == 0) {
            tex_coord_line(text, lookup);
            declared[lookup] = 1;
        }
        cframe_builtin_text_append_fragment(text, "\tfragColor%d = texture( sampler%d, tex_coord_%s);\n",
                                            static_cast<int>(i), static_cast<int>(i),
                                            cframe_builtin_lookups[lookup].name);
    }
}

// The caller passes a zeroed structure. A return of 0 means that the request was valid, not that
// the text fitted: that shows only in the two lengths, which the caller has to compare with the
// capacity.
int cframe_builtin_generate(uint32_t kind, const cframe_builtin_key* key, uint32_t sample_layout, uint32_t view_count,
                            cframe_builtin_text* text)
{
    // Runs before the first append, so a refused request leaves the text untouched.
    if (check_request(kind, key, sample_layout) != 0) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "no built-in text for kind %u with this key", kind);
        return GLES_STATUS_FAILED;
    }
    switch (kind) {
    case CFRAME_BUILTIN_CLEAR_YUV:
        generate_clear_yuv(text);
        break;
    case CFRAME_BUILTIN_CLEAR_MULTIVIEW:
        generate_clear_multiview(key, first_enabled(key), view_count, text);
        break;
    case CFRAME_BUILTIN_COPY_COLOR:
    case CFRAME_BUILTIN_COPY_COLOR_MS:
        generate_color_copy(key, sample_layout, kind == CFRAME_BUILTIN_COPY_COLOR_MS ? 1 : 0, text);
        break;
    case CFRAME_BUILTIN_COPY_DEPTH_COLOR:
    case CFRAME_BUILTIN_COPY_DEPTH_COLOR_MS:
        generate_depth_color_copy(key, sample_layout, kind == CFRAME_BUILTIN_COPY_DEPTH_COLOR_MS ? 1 : 0, text);
        break;
    case CFRAME_BUILTIN_COPY_3D:
        generate_copy_3d(key, text);
        break;
    case CFRAME_BUILTIN_COPY_DEPTH:
        generate_depth_copy(sample_layout, text);
        break;
    case CFRAME_BUILTIN_COPY_DEPTH_MS:
        generate_depth_copy_ms(sample_layout, text);
        break;
    case CFRAME_BUILTIN_COPY_STENCIL:
        generate_stencil_copy(sample_layout, text);
        break;
    case CFRAME_BUILTIN_COPY_STENCIL_MS:
        generate_stencil_copy_ms(sample_layout, text);
        break;
    case CFRAME_BUILTIN_SPLIT_YUV:
        generate_split_yuv(text);
        break;
    case CFRAME_BUILTIN_COPY_YUV:
        generate_copy_yuv(text);
        break;
    case CFRAME_BUILTIN_YUV_TO_RGB:
        generate_yuv_to_rgb(key, text);
        break;
    case CFRAME_BUILTIN_RESOLVE_FETCH:
        // For a resolve the sample layout parameter carries the sample code: 1 for two samples, 2
        // for four.
        generate_resolve(key, sample_layout, text);
        break;
    case CFRAME_BUILTIN_COPY_OFFSET:
        generate_copy_offset(key, text);
        break;
    // Reached by the plain clear and by any kind value without a case of its own.
    default:
        generate_clear(key, first_enabled(key), text);
        break;
    }
    return 0;
}
