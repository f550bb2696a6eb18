// The OpenGL ES 1.1 fixed-function generators: GLSL ES text written from
// the packed vertex and fragment keys the driver hands over, compiled by
// this library's own GLSL ES front end as fixed-function single compiles.
// The generated stages read the driver's two uniform blocks whole, as one
// vec4 array each, at the byte offsets the driver writes them to.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/compiler/cmpbe_api.h"

namespace {

// Vertex key, word 0.
constexpr uint32_t VK_NORMALIZE = 1u << 0;
constexpr uint32_t VK_LIGHTING = 1u << 1;
constexpr uint32_t VK_PALETTE = 1u << 3;
constexpr uint32_t VK_COLOUR_MATERIAL = 1u << 4;
constexpr uint32_t VK_SPECULAR = 1u << 6;
constexpr uint32_t VK_SPOT = 1u << 7;
constexpr uint32_t VK_TWO_SIDE = 1u << 8;
constexpr uint32_t VK_LIGHT_CLASS_SHIFT = 9;
// The class is the two-bit field at bits 9 and 10. Values 0 and 1 emit no light at all, so such a
// lit vertex gets the scene colour alone.
constexpr uint32_t VK_LIGHT_CLASS_ONE = 2;
constexpr uint32_t VK_LIGHT_CLASS_MANY = 3;
constexpr uint32_t VK_POINT_ATTENUATION = 1u << 12;
// Without this bit the stage neither declares a size attribute nor writes gl_PointSize, and the
// attenuation bit has no effect.
constexpr uint32_t VK_POINT_SIZE_VARIES = 1u << 13;
constexpr uint32_t VK_FOG = 1u << 14;
constexpr uint32_t VK_CLIP_PLANE = 1u << 15;
// Vertex key, word 1: byte 0 units with coordinates, byte 1 units with a
// texture matrix, byte 2 units generating, byte 3 their mode (1 normal map).
constexpr uint32_t VK_MATRIX_SHIFT = 8;
// The generate and mode bits of a unit count only when its coordinate bit in byte 0 is set too.
// With w1 = 0x00010001 unit 0 generates its coordinates; with 0x00010000 it is skipped.
constexpr uint32_t VK_GEN_SHIFT = 16;
constexpr uint32_t VK_GEN_MODE_SHIFT = 24;

// Fragment key, word 0 and word 1.
constexpr uint32_t FK_COLOUR_SHIFT = 16;
constexpr uint32_t FK_COLOUR_MASK = 0x1F;
// Any other value in the field makes the primary colour the constant row F_CURRENT_COLOUR, and the
// varyings of the vertex colours are then not declared.
constexpr uint32_t FK_COLOUR_VERTEX = 10;
constexpr uint32_t FK_FOG_SHIFT = 27;
constexpr uint32_t FK_FOG_MASK = 3;
constexpr uint32_t FK_FOG_LINEAR = 1;
// The remaining nonzero value, 3, selects squared exponential fog, and 0 turns fog off.
constexpr uint32_t FK_FOG_EXP = 2;
constexpr uint32_t FK_TWO_SIDE = 1u << 29;
constexpr uint32_t FK_CLIP_PLANE = 1u << 30;
constexpr uint32_t FK_SMOOTH_POINTS = 1u << 31;
constexpr uint32_t FK_ALPHA_REF_MASK = 0xFFFF;
constexpr uint32_t FK_ALPHA_FUNC_SHIFT = 16;
constexpr uint32_t FK_ALPHA_FUNC_MASK = 7;
constexpr uint32_t FK_ALPHA_ALWAYS = 7;
constexpr uint32_t FRAGMENT_KEY_WORDS = 18;

// Combiner words: three arguments of a 5-bit source and a 3-bit operand,
// the function, the scale and, in the colour word, the sampling kind; in
// the alpha word bit 29 is the point-sprite coordinate and bit 30 the YUV
// conversion.
constexpr uint32_t CW_ARGUMENT_BITS = 8;
// Each argument byte holds the source in its low five bits and the operand in its top three. For
// example 0x2B is source 11 with operand 1: one minus the texel of unit 0.
constexpr uint32_t CW_SOURCE_MASK = 0x1F;
constexpr uint32_t CW_OPERAND_SHIFT = 5;
constexpr uint32_t CW_OPERAND_MASK = 7;
constexpr uint32_t CW_FUNCTION_SHIFT = 24;
constexpr uint32_t CW_FUNCTION_MASK = 7;
constexpr uint32_t CW_SCALE_SHIFT = 27;
constexpr uint32_t CW_SCALE_MASK = 3;
constexpr uint32_t CW_KIND_SHIFT = 29;
constexpr uint32_t CW_KIND_MASK = 7;
// This bit and the next overlap the sampling kind field, which is read from the colour word only,
// so the two words of a unit must not be swapped.
constexpr uint32_t CW_SPRITE = 1u << 29;
constexpr uint32_t CW_YUV = 1u << 30;
constexpr uint32_t KIND_2D_PROJECTIVE = 2;
constexpr uint32_t KIND_EXTERNAL_PROJECTIVE = 5;
constexpr uint32_t KIND_CUBE = 6;
constexpr uint32_t SOURCE_ENV_FIRST = 1;
constexpr uint32_t SOURCE_PRIMARY = 10;
constexpr uint32_t SOURCE_TEXTURE_FIRST = 11;
// Argument treats every source outside 1 to 8, 10 and 11 to 18 as the previous result, so this
// value is just one of several that select it.
constexpr uint32_t SOURCE_PREVIOUS = 28;
constexpr uint32_t FUNCTION_DOT3_RGBA = 7;

constexpr uint32_t UNITS = 8;
constexpr uint32_t LIGHTS = 8;
constexpr uint32_t PALETTE_UNITS = 4;

// The attribute slots of the fixed-function numbering; the generated
// vertex stage reads each attribute at the location of its slot.
constexpr uint32_t SLOT_NORMAL = 0;
constexpr uint32_t SLOT_POINT_SIZE = 1;
constexpr uint32_t SLOT_POSITION = 2;
constexpr uint32_t SLOT_COLOUR = 3;
constexpr uint32_t SLOT_MATRIX_INDEX = 4;
constexpr uint32_t SLOT_WEIGHT = 5;
// One slot per unit, so the eight units take slots 6 to 13 and the attribute mask uses bits 0 to
// 13.
constexpr uint32_t SLOT_TEXCOORD_FIRST = 6;

// The two uniform blocks, in vec4 rows (byte offset / 16).
constexpr uint32_t VERTEX_ROWS = 3776 / 16;
constexpr uint32_t V_CLIP_PLANE = 0;
constexpr uint32_t V_MISC = 1;  // .y diffuse alpha, .z shininess, .w fog scale
constexpr uint32_t V_POINT_ATTENUATION = 4;  // .w the light count's bits
constexpr uint32_t V_POINT_LIMITS = 5;       // .x minimum, .y maximum
constexpr uint32_t V_SCENE_COLOUR = 6;
constexpr uint32_t V_MODEL_AMBIENT = 7;
constexpr uint32_t V_MVP = 8;
constexpr uint32_t V_NORMAL_MATRIX = 12;
constexpr uint32_t V_SURFACE_PROJECTION = 15;
constexpr uint32_t V_MODELVIEW = 19;
// One row per light: the eight lights take rows 23 to 30. The position, attenuation, diffuse,
// specular and spot direction tables are laid out the same way.
constexpr uint32_t V_AMBIENT_PRODUCT = 23;
// Packed four lights to a row, so eight lights need two rows; the exponents follow in the next
// two. Light 5 reads its cosine from row 32, component y.
constexpr uint32_t V_SPOT_COSINE = 31;
constexpr uint32_t V_SPOT_EXPONENT = 33;
constexpr uint32_t V_LIGHT_POSITION = 35;
constexpr uint32_t V_ATTENUATION = 43;
constexpr uint32_t V_DIFFUSE_PRODUCT = 51;
constexpr uint32_t V_SPECULAR_PRODUCT = 59;
constexpr uint32_t V_SPOT_DIRECTION = 67;
constexpr uint32_t V_EMISSION = 75;
// Four rows per unit: eight units fill rows 76 to 107 and end where the palette begins.
constexpr uint32_t V_TEXTURE_MATRIX = 76;
// The palette runs to the end of the block: 236 - 108 = 128 rows, which is 32 matrices. A vertex's
// matrix index must therefore lie in 0 to 31.
constexpr uint32_t V_PALETTE = 108;
constexpr uint32_t FRAGMENT_ROWS = 848 / 16;
constexpr uint32_t F_ENV_COLOUR = 16;
constexpr uint32_t F_CURRENT_COLOUR = 24;
constexpr uint32_t F_FOG_COLOUR = 25;
constexpr uint32_t F_CLIP_SIGN = 26;
constexpr uint32_t F_FOG_OFFSET = 28;
// Three rows per unit, so the eight units take rows 29 to 52, exactly up to FRAGMENT_ROWS (53).
constexpr uint32_t F_YUV = 29;

const char* const COMPONENT = "xyzw";

void* Allocate(uint32_t size)
{
    return size == 0 ? nullptr : malloc(size);
}

void Release(void* block)
{
    free(block);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The measuring call consumes the first argument list, so the writing call needs a copy of its
    // own.
    va_list again;
    va_copy(again, arguments);
    const int length = vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string line;
    if (length > 0) {
        // vsnprintf also writes a terminating zero, so the string is one byte longer during the
        // write and is cut back afterwards.
        line.resize(size_t(length) + 1);
        vsnprintf(line.data(), line.size(), format, again);
        line.resize(size_t(length));
    }
    va_end(again);
    return line;
}

// The alpha reference arrives as a half float.
float HalfToFloat(uint32_t half)
{
    // The layout is one sign bit, five exponent bits and ten mantissa bits. The sign is applied
    // last, to whichever value the exponent selects.
    const uint32_t exponent = (half >> 10) & 0x1F;
    const uint32_t mantissa = half & 0x3FF;
    float value = 0.0f;
    if (exponent == 0) {
        // Zero and the subnormal halves have no implicit leading bit; the mantissa simply counts
        // steps of 2^-24.
        value = std::ldexp(float(mantissa), -24);
    } else if (exponent == 31) {
        value = mantissa == 0 ? INFINITY : NAN;
    } else {
        // 0x400 restores the implicit leading bit. The exponent is lowered by the bias of 15 and
        // by the 10 mantissa bits: 0x3800 has exponent 14, giving 1024 * 2^-11 = 0.5.
        value = std::ldexp(float(mantissa | 0x400), int(exponent) - 25);
    }
    return (half & 0x8000) != 0 ? -value : value;
}

// Compiles one generated stage as a fixed-function single compile and
// copies the image into a block of the caller's allocator.
void* CompileGenerated(const std::string& text, uint32_t stage, const cmpbe_strdict* attributes, uint32_t* size,
                       void* (*allocate)(uint32_t))
{
    cmpbe_v2_options options;
    cmpbe_v2_init_options(&options);
    cmpbe_v2_shader_info info = {};
    info.options = &options;
    cmpbe_v2_spec_state settings = {};
    settings.identifier = CMPBE_V2_GLES_FIXED_IDENTIFIER;
    settings.dictionary = attributes;
    cmpbe_v2_compile_context context = {};
    // The compile works with this file's own malloc pair; the caller's allocator is used just for
    // the finished image.
    context.alloc = Allocate;
    context.release = Release;
    cmpbe_v2_compilation_result* result = nullptr;
    const int status = cmpbe_v2_compile_single_shader(&context, text.c_str(), text.size() + 1, &info, stage,
                                                      CMPBE_V2_GLES_FIXED_MODE, 1, &settings, &result);
    void* image = nullptr;
    // Exactly one non-empty record is expected, and its size must fit the 32-bit size handed back.
    // Otherwise the caller gets null and its size stays unwritten.
    if (status == 0 && result != nullptr && result->record_count == 1 && result->records[0].code != nullptr &&
        result->records[0].code_size != 0 && result->records[0].code_size <= UINT32_MAX) {
        const auto bytes = static_cast<uint32_t>(result->records[0].code_size);
        image = allocate(bytes);
        if (image != nullptr) {
            memcpy(image, result->records[0].code, bytes);
            *size = bytes;
        }
    }
    // This must come after the copy, because the record's code is reached through the result. It
    // runs on the failing paths too.
    cmpbe_v2_free_compilation_result(result);
    return image;
}

// GLSL's mat4 constructor takes columns, so each vec4 row of the uniform block is one matrix
// column. Matrix(8) reads u_Vertex[8] to u_Vertex[11].
std::string Matrix(uint32_t row)
{
    return Format("mat4(u_Vertex[%u], u_Vertex[%u], u_Vertex[%u], u_Vertex[%u])", row, row + 1, row + 2, row + 3);
}

// The lighting of one side: the scene colour plus every enabled light's
// contribution, the lights filling slots 0, 1, ... in order.
void EmitLighting(std::string& body, uint32_t w0, const char* normal, const char* out)
{
    // With colour material the vertex colour stands in for the material, so the base colour is put
    // together in the shader from emission and model ambient; otherwise the driver's ready scene
    // colour is used. The row numbers written out in the text below must follow V_EMISSION,
    // V_MODEL_AMBIENT, V_SCENE_COLOUR and V_MISC if those move.
    const bool colourMaterial = (w0 & VK_COLOUR_MATERIAL) != 0;
    const uint32_t lightClass = (w0 >> VK_LIGHT_CLASS_SHIFT) & 3;
    // The accumulator is named after the output, so the front and back runs can share one main()
    // without declaring the same variable twice.
    body += Format("    vec3 %s_rgb = %s;\n", out,
                   colourMaterial ? "u_Vertex[75].rgb + u_Vertex[7].rgb * attr_Color.rgb" : "u_Vertex[6].rgb");
    const uint32_t lights = lightClass == VK_LIGHT_CLASS_MANY ? LIGHTS : lightClass == VK_LIGHT_CLASS_ONE ? 1 : 0;
    for (uint32_t i = 0; i < lights; ++i) {
        // The key tells only "many", so the text holds all eight lights and each tests the count
        // at run time. Comparing with i + 0.5 tolerates rounding: a count of 3 passes 0.5, 1.5 and
        // 2.5 and stops at 3.5. The braces also give each light its own scope for P, L and a.
        body += lightClass == VK_LIGHT_CLASS_MANY ? Format("    if (lightCount > %u.5) {\n", i) : "    {\n";
        body += Format("        vec4 P = u_Vertex[%u];\n", V_LIGHT_POSITION + i);
        body += "        vec3 L = normalize(P.xyz);\n        float a = 1.0;\n";
        // A zero w marks a directional light, which keeps the direction and full strength set
        // above. Any other light takes its direction and distance from the eye-space vertex; the
        // floor avoids dividing by zero when the two coincide.
        body += "        if (P.w != 0.0) {\n            vec3 d = P.xyz - eye.xyz;\n"
                "            float dist = length(d);\n            L = d / max(dist, 1e-20);\n";
        body += Format("            vec3 k = u_Vertex[%u].xyz;\n", V_ATTENUATION + i);
        body += "            a = 1.0 / max(k.x + k.y * dist + k.z * dist * dist, 1e-20);\n        }\n";
        if ((w0 & VK_SPOT) != 0) {
            // The cosine is taken between the spot axis and the direction from the light to the
            // vertex, hence the negated L.
            body += Format("        float c = dot(-L, u_Vertex[%u].xyz);\n", V_SPOT_DIRECTION + i);
            body += Format("        float e = u_Vertex[%u].%c;\n", V_SPOT_EXPONENT + i / 4, COMPONENT[i % 4]);
            // Outside the cone the light contributes nothing. pow is skipped for a zero exponent
            // and its base is kept from going negative, as GLSL leaves pow undefined for a
            // negative base and for 0 to the power 0.
            body += Format("        if (c < u_Vertex[%u].%c) { a = 0.0; } else if (e != 0.0) { a *= pow(max(c, 0.0), e); }\n",
                           V_SPOT_COSINE + i / 4, COMPONENT[i % 4]);
        }
        body += Format("        float nl = max(dot(%s, L), 0.0);\n", normal);
        const char* diffuseScale = colourMaterial ? " * attr_Color.rgb" : "";
        body += Format("        vec3 c_i = u_Vertex[%u].rgb%s + nl * u_Vertex[%u].rgb%s;\n", V_AMBIENT_PRODUCT + i,
                       diffuseScale, V_DIFFUSE_PRODUCT + i, diffuseScale);
        if ((w0 & VK_SPECULAR) != 0) {
            // The half vector takes the viewer to lie along +z in eye space, so it does not depend
            // on the vertex position. A surface facing away from the light gets no highlight.
            body += Format("        if (nl > 0.0) {\n            float s = max(dot(%s, normalize(L + vec3(0.0, 0.0, 1.0))), 0.0);\n",
                           normal);
            // A zero shininess is answered with 1.0 directly, because pow(0, 0) is undefined. The
            // specular product is not tinted by the vertex colour, unlike the ambient and diffuse
            // ones.
            body += Format("            c_i += (u_Vertex[1].z == 0.0 ? 1.0 : pow(s, u_Vertex[1].z)) * u_Vertex[%u].rgb;\n        }\n",
                           V_SPECULAR_PRODUCT + i);
        }
        // The factor a carries both distance attenuation and the spot effect, so it dims the
        // ambient part of the light as well.
        body += Format("        %s_rgb += a * c_i;\n    }\n", out);
    }
    // Lights never add to alpha: it comes from the vertex colour or the stored diffuse alpha. The
    // clamp comes after the whole sum, so bright lights saturate together rather than one by one.
    body += Format("    %s = clamp(vec4(%s_rgb, %s), 0.0, 1.0);\n", out, out,
                   colourMaterial ? "attr_Color.a" : "u_Vertex[1].y");
}

std::string VertexText(const uint32_t* key, uint32_t& mask)
{
    const uint32_t w0 = key[0];
    const uint32_t w1 = key[1];
    const bool lighting = (w0 & VK_LIGHTING) != 0;
    // Coordinate generation needs the normal as well, for both of its modes, so an unlit vertex
    // may still have to read it.
    bool needNormal = lighting;
    for (uint32_t n = 0; n < UNITS; ++n) {
        needNormal = needNormal || ((w1 >> n) & (w1 >> (VK_GEN_SHIFT + n)) & 1u) != 0;
    }
    std::string text = Format("uniform vec4 u_Vertex[%u];\n", VERTEX_ROWS);
    text += "attribute vec4 attr_Position;\nattribute vec4 attr_Color;\nvarying vec4 var_Color;\n";
    // Position and colour are in the mask whatever the key says. A key with only unit 0's
    // coordinates gives bits 2, 3 and 6, that is 0x4C. Each attribute declared below must set its
    // slot's bit here, since the caller learns from the mask what the stage reads.
    mask = (1u << SLOT_POSITION) | (1u << SLOT_COLOUR);
    if (needNormal) {
        text += "attribute vec3 attr_Normal;\n";
        mask |= 1u << SLOT_NORMAL;
    }
    if ((w0 & VK_PALETTE) != 0) {
        text += "attribute vec4 attr_MatrixIndex;\nattribute vec4 attr_Weight;\n";
        mask |= (1u << SLOT_MATRIX_INDEX) | (1u << SLOT_WEIGHT);
    }
    if ((w0 & VK_POINT_SIZE_VARIES) != 0) {
        text += "attribute float attr_PointSize;\n";
        mask |= 1u << SLOT_POINT_SIZE;
    }
    // The fragment generator declares this varying from its own key, so the two keys have to agree
    // on two-sided lighting. The same holds for the texture, fog and clip varyings, which match by
    // name.
    if (lighting && (w0 & VK_TWO_SIDE) != 0) {
        text += "varying vec4 var_BackColor;\n";
    }
    for (uint32_t n = 0; n < UNITS; ++n) {
        if (((w1 >> n) & 1u) == 0) {
            continue;
        }
        // A generating unit reads no attribute, so its slot stays out of the mask although its
        // varying is still written.
        if (((w1 >> (VK_GEN_SHIFT + n)) & 1u) == 0) {
            text += Format("attribute vec4 attr_TexCoord%u;\n", n);
            mask |= 1u << (SLOT_TEXCOORD_FIRST + n);
        }
        text += Format("varying vec4 var_TexCoord%u;\n", n);
    }
    if ((w0 & VK_FOG) != 0) {
        text += "varying float var_FogDist;\n";
    }
    if ((w0 & VK_CLIP_PLANE) != 0) {
        text += "varying float var_ClipDist;\n";
    }

    std::string body;
    if ((w0 & VK_PALETTE) != 0) {
        body += "    vec4 eye = vec4(0.0);\n";
        for (uint32_t k = 0; k < PALETTE_UNITS; ++k) {
            // Each palette matrix takes four rows: index 3 starts at 108 + 12 = 120. The braces
            // let every step declare its own m.
            body += Format("    { int m = %u + 4 * int(attr_MatrixIndex.%c);\n", V_PALETTE, COMPONENT[k]);
            body += Format("      eye += attr_Weight.%c * mat4(u_Vertex[m], u_Vertex[m + 1], u_Vertex[m + 2], u_Vertex[m + 3]) * attr_Position; }\n",
                           COMPONENT[k]);
        }
        // The blended matrices lead to eye space, so only the projection is left to apply; the
        // combined matrix in V_MVP would apply the modelview a second time.
        body += "    gl_Position = " + Matrix(V_SURFACE_PROJECTION) + " * eye;\n";
    } else {
        body += "    vec4 eye = " + Matrix(V_MODELVIEW) + " * attr_Position;\n";
        body += "    gl_Position = " + Matrix(V_MVP) + " * attr_Position;\n";
    }
    if (needNormal) {
        // The normal must be ready before the lighting and the coordinate generation below, which
        // both use it by name.
        body += Format("    vec3 normal = mat3(u_Vertex[%u].xyz, u_Vertex[%u].xyz, u_Vertex[%u].xyz) * attr_Normal;\n",
                       V_NORMAL_MATRIX, V_NORMAL_MATRIX + 1, V_NORMAL_MATRIX + 2);
        if ((w0 & VK_NORMALIZE) != 0) {
            body += "    normal = normalize(normal);\n";
        }
    }
    if (lighting) {
        // The count slot holds an integer's bits: as a float it is that
        // many of the smallest subnormal, 2^-149.
        if (((w0 >> VK_LIGHT_CLASS_SHIFT) & 3) == VK_LIGHT_CLASS_MANY) {
            // The factors are 2^100 and 2^49. Their product 2^149 is beyond the range of a 32-bit
            // float, so they are applied one after the other: a count of 3 arrives as 3 * 2^-149,
            // becomes 3 * 2^-49 and then 3.0.
            body += Format("    float lightCount = u_Vertex[%u].w * 1.2676506e30 * 5.6294995e14;\n", V_POINT_ATTENUATION);
        }
        EmitLighting(body, w0, "normal", "var_Color");
        if ((w0 & VK_TWO_SIDE) != 0) {
            body += "    vec3 backNormal = -normal;\n";
            EmitLighting(body, w0, "backNormal", "var_BackColor");
        }
    } else {
        body += "    var_Color = attr_Color;\n";
    }
    for (uint32_t n = 0; n < UNITS; ++n) {
        if (((w1 >> n) & 1u) == 0) {
            continue;
        }
        if (((w1 >> (VK_GEN_SHIFT + n)) & 1u) == 0) {
            body += Format("    vec4 tc%u = attr_TexCoord%u;\n", n, n);
        } else if (((w1 >> (VK_GEN_MODE_SHIFT + n)) & 1u) != 0) {
            body += Format("    vec4 tc%u = vec4(normal, 1.0);\n", n);
        } else {
            // The eye sits at the origin of eye space, so the normalized vertex position is the
            // direction of the incoming view ray that is reflected.
            body += Format("    vec4 tc%u = vec4(reflect(normalize(eye.xyz), normal), 1.0);\n", n);
        }
        // The matrix comes after the choice of coordinates, so it transforms generated ones too.
        // Unit 2 uses rows 84 to 87.
        if (((w1 >> (VK_MATRIX_SHIFT + n)) & 1u) != 0) {
            body += Format("    tc%u = %s * tc%u;\n", n, Matrix(V_TEXTURE_MATRIX + 4 * n).c_str(), n);
        }
        body += Format("    var_TexCoord%u = tc%u;\n", n, n);
    }
    if ((w0 & VK_FOG) != 0) {
        // The row's scale carries the fog mode's constants, so the fragment stage needs little
        // arithmetic per pixel. The distance is the eye-space depth without its sign.
        body += Format("    var_FogDist = u_Vertex[%u].w * abs(eye.z / eye.w);\n", V_MISC);
    }
    if ((w0 & VK_CLIP_PLANE) != 0) {
        body += Format("    var_ClipDist = dot(u_Vertex[%u], eye);\n", V_CLIP_PLANE);
    }
    if ((w0 & VK_POINT_SIZE_VARIES) != 0) {
        body += "    float size = attr_PointSize;\n";
        if ((w0 & VK_POINT_ATTENUATION) != 0) {
            body += Format("    float pd = length(eye.xyz);\n    vec3 pa = u_Vertex[%u].xyz;\n", V_POINT_ATTENUATION);
            // The size shrinks with the square root of the distance polynomial: coefficients (0,
            // 0, 1) at distance 4 divide it by 4. The limits are applied after this, so
            // attenuation cannot take a point outside them.
            body += "    size *= inversesqrt(max(pa.x + pa.y * pd + pa.z * pd * pd, 1e-20));\n";
        }
        body += Format("    gl_PointSize = clamp(size, u_Vertex[%u].x, u_Vertex[%u].y);\n", V_POINT_LIMITS,
                       V_POINT_LIMITS);
    }
    return text + "void main() {\n" + body + "}\n";
}

// One combiner argument of a unit: the source's value with its operand.
std::string Argument(uint32_t word, uint32_t index, bool alpha)
{
    // Higher arguments and the function bits are still present above the wanted byte; the two
    // masks below cut them off.
    const uint32_t field = word >> (CW_ARGUMENT_BITS * index);
    const uint32_t source = field & CW_SOURCE_MASK;
    const uint32_t operand = (field >> CW_OPERAND_SHIFT) & CW_OPERAND_MASK;
    std::string value;
    if (source >= SOURCE_ENV_FIRST && source < SOURCE_ENV_FIRST + UNITS) {
        value = Format("u_Fragment[%u]", F_ENV_COLOUR + source - SOURCE_ENV_FIRST);
    } else if (source >= SOURCE_TEXTURE_FIRST && source < SOURCE_TEXTURE_FIRST + UNITS) {
        // FragmentText declares a texel variable for live units only, so a combiner must not name
        // the texture of a unit that is off.
        value = Format("t%u", source - SOURCE_TEXTURE_FIRST);
    } else if (source == SOURCE_PRIMARY) {
        value = "primary";
    } else {
        value = "previous";
    }
    if (alpha) {
        // The low bit alone decides here, so operands 2 and 3, which mean alpha and one minus
        // alpha in the colour word, give the same result in the alpha word.
        return (operand & 1u) != 0 ? "(1.0 - " + value + ".a)" : value + ".a";
    }
    switch (operand) {
    case 0: return value + ".rgb";
    case 1: return "(vec3(1.0) - " + value + ".rgb)";
    case 2: return "vec3(" + value + ".a)";
    default: return "vec3(1.0 - " + value + ".a)";
    }
}

std::string Combine(uint32_t word, bool alpha)
{
    // The returned expression has no outer parentheses, so the caller must wrap it before
    // multiplying by the scale.
    const std::string a0 = Argument(word, 0, alpha);
    const std::string a1 = Argument(word, 1, alpha);
    const std::string a2 = Argument(word, 2, alpha);
    const char* half = alpha ? "0.5" : "vec3(0.5)";
    switch ((word >> CW_FUNCTION_SHIFT) & CW_FUNCTION_MASK) {
    case 0: return a0;
    case 1: return a0 + " * " + a1;
    case 2: return a0 + " + " + a1;
    case 3: return a0 + " + " + a1 + " - " + half;
    // Interpolation: the third argument weighs the first against the second. With 0.25 as the
    // weight, the result is a quarter of a0 plus three quarters of a1.
    case 4: return a0 + " * " + a2 + " + " + a1 + " * (" + (alpha ? "1.0" : "vec3(1.0)") + " - " + a2 + ")";
    case 5: return a0 + " - " + a1;
    // Functions 6 and 7 give the same colour. They differ in FragmentText, which for 7 takes the
    // alpha from the colour word's dot product too. Two arguments of (1.0, 0.5, 0.5) give 4 * 0.25
    // = 1.
    default: {
        // DOT3 reads the colour arguments whatever the channel.
        const std::string d = "4.0 * dot(" + Argument(word, 0, false) + " - vec3(0.5), " + Argument(word, 1, false) +
                              " - vec3(0.5))";
        return alpha ? d : "vec3(" + d + ")";
    }
    }
}

std::string FragmentText(const uint32_t* key)
{
    const uint32_t w0 = key[0];
    const uint32_t w1 = key[1];
    std::string text = Format("precision mediump float;\nuniform vec4 u_Fragment[%u];\n", FRAGMENT_ROWS);
    std::string body;
    const bool vertexColour = ((w0 >> FK_COLOUR_SHIFT) & FK_COLOUR_MASK) == FK_COLOUR_VERTEX;
    if (vertexColour) {
        text += "varying vec4 var_Color;\n";
        if ((w0 & FK_TWO_SIDE) != 0) {
            text += "varying vec4 var_BackColor;\n";
            body += "    vec4 primary = gl_FrontFacing ? var_Color : var_BackColor;\n";
        } else {
            body += "    vec4 primary = var_Color;\n";
        }
    } else {
        body += Format("    vec4 primary = u_Fragment[%u];\n", F_CURRENT_COLOUR);
    }
    if ((w0 & FK_CLIP_PLANE) != 0) {
        text += "varying float var_ClipDist;\n";
        // The sign row chooses which side of the plane is kept: a distance of 2 with a sign of -1
        // gives -2 and is discarded.
        body += Format("    if (var_ClipDist * u_Fragment[%u].x < 0.0) {\n        discard;\n    }\n", F_CLIP_SIGN);
    }
    // Every live unit samples first: a combiner may read any unit's texel.
    for (uint32_t n = 0; n < UNITS; ++n) {
        // Each unit has two bits in the low half of word 0, and zero means off. The combiner words
        // of such a unit are not read.
        if (((w0 >> (2 * n)) & 3u) == 0) {
            continue;
        }
        const uint32_t colourWord = key[2 + 2 * n];
        const uint32_t alphaWord = key[3 + 2 * n];
        const uint32_t kind = (colourWord >> CW_KIND_SHIFT) & CW_KIND_MASK;
        // External images are declared as plain sampler2D; their kind matters only in choosing the
        // projective lookup below.
        text += Format("uniform %s sampler_Texture%u;\n", kind == KIND_CUBE ? "samplerCube" : "sampler2D", n);
        if ((alphaWord & CW_SPRITE) != 0) {
            body += kind == KIND_CUBE
                        ? Format("    vec4 t%u = textureCube(sampler_Texture%u, vec3(gl_PointCoord, 1.0));\n", n, n)
                        : Format("    vec4 t%u = texture2D(sampler_Texture%u, gl_PointCoord);\n", n, n);
            // A point-sprite unit is done here, before its coordinate varying is declared, so it
            // needs no coordinates from the vertex stage.
            continue;
        }
        text += Format("varying vec4 var_TexCoord%u;\n", n);
        if (kind == KIND_CUBE) {
            body += Format("    vec4 t%u = textureCube(sampler_Texture%u, var_TexCoord%u.xyz);\n", n, n, n);
        } else if (kind == KIND_2D_PROJECTIVE || kind == KIND_EXTERNAL_PROJECTIVE) {
            // The projective lookup divides by the coordinate's w. The plain form below ignores w,
            // so the key has to choose this kind when a texture matrix produces a w other than 1.
            body += Format("    vec4 t%u = texture2DProj(sampler_Texture%u, var_TexCoord%u);\n", n, n, n);
        } else {
            body += Format("    vec4 t%u = texture2D(sampler_Texture%u, var_TexCoord%u.xy);\n", n, n, n);
        }
        if ((alphaWord & CW_YUV) != 0) {
            const uint32_t row = F_YUV + 3 * n;
            // Each row is one output channel: three weights and, through the appended 1.0, a
            // constant offset. The three dot products are formed before the assignment, so they
            // all see the texel as sampled. Unit 1 uses rows 32 to 34.
            body += Format("    t%u.rgb = vec3(dot(u_Fragment[%u], vec4(t%u.rgb, 1.0)), dot(u_Fragment[%u], vec4(t%u.rgb, 1.0)), "
                           "dot(u_Fragment[%u], vec4(t%u.rgb, 1.0)));\n",
                           n, row, n, row + 1, n, row + 2, n);
        }
    }
    // The first live unit thus sees the primary colour as its previous result, and with no live
    // unit the primary colour goes straight on to the later steps.
    body += "    vec4 previous = primary;\n";
    for (uint32_t n = 0; n < UNITS; ++n) {
        if (((w0 >> (2 * n)) & 3u) == 0) {
            continue;
        }
        const uint32_t colourWord = key[2 + 2 * n];
        const uint32_t alphaWord = key[3 + 2 * n];
        // The two-bit field is an exponent, so the scale is 1, 2, 4 or 8.
        const float colourScale = float(1u << ((colourWord >> CW_SCALE_SHIFT) & CW_SCALE_MASK));
        const float alphaScale = float(1u << ((alphaWord >> CW_SCALE_SHIFT) & CW_SCALE_MASK));
        const std::string colour = Combine(colourWord, false);
        const std::string alpha = ((colourWord >> CW_FUNCTION_SHIFT) & CW_FUNCTION_MASK) == FUNCTION_DOT3_RGBA
                                      ? Combine(colourWord, true)
                                      : Combine(alphaWord, true);
        // Clamping after each unit keeps the next one's input in 0 to 1; subtraction, signed
        // addition and the scale can all leave that range.
        body += Format("    previous = clamp(vec4((%s) * %.1f, (%s) * %.1f), 0.0, 1.0);\n", colour.c_str(), colourScale,
                       alpha.c_str(), alphaScale);
    }
    const uint32_t function = (w1 >> FK_ALPHA_FUNC_SHIFT) & FK_ALPHA_FUNC_MASK;
    // The table below has entries for functions 0 to 6 alone, so 7 must not reach it. The test
    // runs on the combined alpha, before the point smoothing below changes it.
    if (function != FK_ALPHA_ALWAYS) {
        static const char* const PASSES[] = {"false", "a < r", "a == r", "a <= r", "a > r", "a != r", "a >= r"};
        // Ten significant digits carry a 32-bit float exactly, and the exponent form always reads
        // as a GLSL float: 0.5 becomes 5.000000000e-01.
        body += Format("    float a = previous.a;\n    float r = %.9e;\n", double(HalfToFloat(w1 & FK_ALPHA_REF_MASK)));
        body += Format("    if (!(%s)) {\n        discard;\n    }\n", PASSES[function]);
    }
    const uint32_t fog = (w0 >> FK_FOG_SHIFT) & FK_FOG_MASK;
    if (fog != 0) {
        text += "varying float var_FogDist;\n";
        if (fog == FK_FOG_LINEAR) {
            // The vertex stage supplies the sloped part and this row the constant. Fog from 10 to
            // 20 needs a scale of -0.1 and an offset of 2; at depth 15 that gives 2 - 1.5 = 0.5.
            body += Format("    float f = u_Fragment[%u].x + var_FogDist;\n", F_FOG_OFFSET);
        } else if (fog == FK_FOG_EXP) {
            // The base is 2, so for the usual e-based fog the vertex stage's scale must include
            // the conversion: density times log2(e), or times its square root for the squared
            // form.
            body += "    float f = exp2(-var_FogDist);\n";
        } else {
            body += "    float f = exp2(-var_FogDist * var_FogDist);\n";
        }
        // A factor of 1 keeps the fragment's colour and 0 replaces it by the fog colour. Alpha is
        // left as it was.
        body += Format("    previous.rgb = mix(u_Fragment[%u].rgb, previous.rgb, clamp(f, 0.0, 1.0));\n", F_FOG_COLOUR);
    }
    if ((w0 & FK_SMOOTH_POINTS) != 0) {
        // Coverage falls off over the outer edge of the point: it is full up to 0.375 from the
        // centre, 0.4 at 0.45 and zero at 0.5.
        body += "    previous.a *= clamp(2.0 * (0.5 - length(gl_PointCoord - vec2(0.5))) * 4.0, 0.0, 1.0);\n";
    }
    return text + "void main() {\n" + body + "    gl_FragColor = previous;\n}\n";
}

// The attribute locations of a generated vertex stage: each attribute at
// its slot.
bool FillLocations(cmpbe_strdict& dictionary)
{
    // The names must match the ones VertexText declares. The whole set is entered whatever the
    // key, so a stage may leave some of them undeclared.
    static const struct {
        const char* name;
        uint32_t slot;
    } FIXED[] = {{"attr_Normal", SLOT_NORMAL},       {"attr_PointSize", SLOT_POINT_SIZE}, {"attr_Position", SLOT_POSITION},
                 {"attr_Color", SLOT_COLOUR},        {"attr_MatrixIndex", SLOT_MATRIX_INDEX},
                 {"attr_Weight", SLOT_WEIGHT}};
    for (const auto& entry : FIXED) {
        if (cmpbe_strdict_insert(&dictionary, entry.name, entry.slot, 0) != 0) {
            return false;
        }
    }
    for (uint32_t n = 0; n < UNITS; ++n) {
        char name[32];
        snprintf(name, sizeof(name), "attr_TexCoord%u", n);
        if (cmpbe_strdict_insert(&dictionary, name, SLOT_TEXCOORD_FIRST + n, 0) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

// Reads the first two key words. The returned block comes from the caller's allocate and is the
// caller's to release; on failure the result is null and neither the size nor the mask is written.
void* cmpbe_vertex_shadergen_generate_shader_with_mask(const uint32_t* key, uint32_t* size, uint32_t* attribute_mask,
                                                       void* (*allocate)(uint32_t), void (*/*release*/)(void*))
{
    if (key == nullptr || size == nullptr || attribute_mask == nullptr || allocate == nullptr) {
        return nullptr;
    }
    uint32_t mask = 0;
    const std::string text = VertexText(key, mask);
    cmpbe_strdict locations{};
    void* image = nullptr;
    if (cmpbe_strdict_init(&locations, 0, Allocate, Release) == 0 && FillLocations(locations)) {
        image = CompileGenerated(text, CMPBE_V2_STAGE_VERTEX, &locations, size, allocate);
    }
    // The dictionary has to outlive the compile, which reads it through the settings, so it is
    // ended here, whether or not the steps before succeeded.
    cmpbe_strdict_term(&locations);
    if (image != nullptr) {
        *attribute_mask = mask;
    }
    return image;
}

// Reads up to 18 key words: two for the stage and two for each live unit. Ownership and failure
// are as for the vertex generator, but there are no attributes, so no dictionary is passed.
void* cmpbe_fragment_shadergen_generate_shader(const uint32_t* key, uint32_t* size, void* /*reserved*/,
                                               void* (*allocate)(uint32_t), void (*/*release*/)(void*))
{
    if (key == nullptr || size == nullptr || allocate == nullptr) {
        return nullptr;
    }
    static_assert(FRAGMENT_KEY_WORDS == 2 + 2 * UNITS, "a unit's two combiner words follow the two key words");
    return CompileGenerated(FragmentText(key), CMPBE_V2_STAGE_FRAGMENT, nullptr, size, allocate);
}

}  // extern "C"
