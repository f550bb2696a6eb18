// The GL format table and the lookups over it.
#include "gles/cobj/gles_format.h"

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include "umd/desc/gpu_view_format_classes.h"

// Rows 150 and 152 (DXT5 and DXT3) sample their alpha: they carry the
// has-alpha flag, and a constant alpha selector would read every texel
// opaque.  Row 151 repeats DXT5 for another id and is never found by
// internal format: row 150 comes first.
const gles_format_entry gles_format_table[GLES_FORMAT_ROWS] = {
    {0, {0, 0, 0, 0}, 0, 0, 0, 0x0},  // 0
    {23, {0, 1, 2, 5}, GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 0x91119F},  // 1
    {37, {0, 1, 2, 3}, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0xD1119F},  // 2
    {44, {2, 1, 0, 3}, GL_BGRA8_EXT, GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0xD01195},  // 3
    {2, {3, 2, 1, 0}, GL_RGBA4, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 0xD1919F},  // 4
    {4, {2, 1, 0, 5}, GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 0x91919F},  // 5
    {6, {3, 2, 1, 0}, GL_RGB5_A1, GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1, 0xD1919F},  // 6
    {9, {0, 0, 0, 5}, GL_LUMINANCE8_EXT, GL_LUMINANCE, GL_UNSIGNED_BYTE, 0x11185},  // 7
    {76, {0, 0, 0, 5}, GL_LUMINANCE16F_EXT, GL_LUMINANCE, GL_HALF_FLOAT_OES, 0x11184},  // 8
    {100, {0, 0, 0, 5}, GL_LUMINANCE32F_EXT, GL_LUMINANCE, GL_FLOAT, 0x11184},  // 9
    {9, {4, 4, 4, 0}, GL_ALPHA8_EXT, GL_ALPHA, GL_UNSIGNED_BYTE, 0x410185},  // 10
    {76, {4, 4, 4, 0}, GL_ALPHA16F_EXT, GL_ALPHA, GL_HALF_FLOAT_OES, 0x410184},  // 11
    {100, {4, 4, 4, 0}, GL_ALPHA32F_EXT, GL_ALPHA, GL_FLOAT, 0x410184},  // 12
    {16, {0, 0, 0, 1}, GL_LUMINANCE8_ALPHA8_EXT, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 0x411185},  // 13
    {16, {0, 0, 0, 1}, GL_LUMINANCE4_ALPHA4_OES, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 0x411105},  // 14
    {83, {0, 0, 0, 1}, GL_LUMINANCE_ALPHA16F_EXT, GL_LUMINANCE_ALPHA, GL_HALF_FLOAT_OES, 0x411184},  // 15
    {103, {0, 0, 0, 1}, GL_LUMINANCE_ALPHA32F_EXT, GL_LUMINANCE_ALPHA, GL_FLOAT, 0x411184},  // 16
    {125, {0, 0, 0, 5}, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 0x92A0AE},  // 17
    {125, {0, 0, 0, 5}, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 0x9220AE},  // 18
    {125, {0, 0, 0, 5}, GL_DEPTH_COMPONENT32_OES, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 0x1220A4},  // 19
    {129, {0, 1, 4, 4}, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 0x9260EE},  // 20
    {125, {0, 0, 0, 5}, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 0x90A0AE},  // 21
    {125, {0, 0, 0, 5}, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 0x1020AE},  // 22
    {125, {0, 0, 0, 5}, GL_DEPTH_COMPONENT32_OES, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 0x1020A4},  // 23
    {129, {0, 1, 4, 4}, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 0x1060EE},  // 24
    {127, {0, 0, 4, 5}, GL_STENCIL_INDEX8, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, 0x1240CE},  // 25
    {126, {0, 4, 4, 5}, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, 0x9220AC},  // 26
    {126, {0, 4, 4, 5}, GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 0x9260EC},  // 27
    {260, {1, 4, 4, 4}, 0, 0, 0, 0x4000},  // 28
    {147, {0, 1, 2, 5}, GL_ETC1_RGB8_OES, 0, 0, 0x1205},  // 29
    {147, {0, 1, 2, 5}, GL_COMPRESSED_RGB8_ETC2, 0, 0, 0x1204},  // 30
    {148, {0, 1, 2, 5}, GL_COMPRESSED_SRGB8_ETC2, 0, 0, 0x201204},  // 31
    {151, {0, 1, 2, 3}, GL_COMPRESSED_RGBA8_ETC2_EAC, 0, 0, 0x401204},  // 32
    {152, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC, 0, 0, 0x601204},  // 33
    {149, {0, 1, 2, 3}, GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2, 0, 0, 0x401204},  // 34
    {150, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_PUNCHTHROUGH_ALPHA1_ETC2, 0, 0, 0x601204},  // 35
    {153, {0, 4, 4, 5}, GL_COMPRESSED_R11_EAC, 0, 0, 0x1204},  // 36
    {155, {0, 1, 4, 5}, GL_COMPRESSED_RG11_EAC, 0, 0, 0x1204},  // 37
    {154, {0, 4, 4, 5}, GL_COMPRESSED_SIGNED_R11_EAC, 0, 0, 0x1204},  // 38
    {156, {0, 1, 4, 5}, GL_COMPRESSED_SIGNED_RG11_EAC, 0, 0, 0x1204},  // 39
    {185, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 0, 0, 0x401205},  // 40
    {186, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_5x4_KHR, 0, 0, 0x401205},  // 41
    {187, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_5x5_KHR, 0, 0, 0x401205},  // 42
    {188, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_6x5_KHR, 0, 0, 0x401205},  // 43
    {189, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_6x6_KHR, 0, 0, 0x401205},  // 44
    {190, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_8x5_KHR, 0, 0, 0x401205},  // 45
    {191, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_8x6_KHR, 0, 0, 0x401205},  // 46
    {192, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_8x8_KHR, 0, 0, 0x401205},  // 47
    {193, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_10x5_KHR, 0, 0, 0x401205},  // 48
    {194, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_10x6_KHR, 0, 0, 0x401205},  // 49
    {195, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_10x8_KHR, 0, 0, 0x401205},  // 50
    {196, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_10x10_KHR, 0, 0, 0x401205},  // 51
    {197, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_12x10_KHR, 0, 0, 0x401205},  // 52
    {198, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_12x12_KHR, 0, 0, 0x401205},  // 53
    {158, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4_KHR, 0, 0, 0x601205},  // 54
    {160, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x4_KHR, 0, 0, 0x601205},  // 55
    {162, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x5_KHR, 0, 0, 0x601205},  // 56
    {164, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x5_KHR, 0, 0, 0x601205},  // 57
    {166, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6_KHR, 0, 0, 0x601205},  // 58
    {168, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x5_KHR, 0, 0, 0x601205},  // 59
    {170, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x6_KHR, 0, 0, 0x601205},  // 60
    {172, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x8_KHR, 0, 0, 0x601205},  // 61
    {174, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x5_KHR, 0, 0, 0x601205},  // 62
    {176, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x6_KHR, 0, 0, 0x601205},  // 63
    {178, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x8_KHR, 0, 0, 0x601205},  // 64
    {180, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x10_KHR, 0, 0, 0x601205},  // 65
    {182, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_12x10_KHR, 0, 0, 0x601205},  // 66
    {184, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_12x12_KHR, 0, 0, 0x601205},  // 67
    {231, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_3x3x3_OES, 0, 0, 0x481205},  // 68
    {232, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_4x3x3_OES, 0, 0, 0x481205},  // 69
    {233, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_4x4x3_OES, 0, 0, 0x481205},  // 70
    {234, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_4x4x4_OES, 0, 0, 0x481205},  // 71
    {235, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_5x4x4_OES, 0, 0, 0x481205},  // 72
    {236, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_5x5x4_OES, 0, 0, 0x481205},  // 73
    {237, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_5x5x5_OES, 0, 0, 0x481205},  // 74
    {238, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_6x5x5_OES, 0, 0, 0x481205},  // 75
    {239, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_6x6x5_OES, 0, 0, 0x481205},  // 76
    {240, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_6x6x6_OES, 0, 0, 0x481205},  // 77
    {241, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_3x3x3_OES, 0, 0, 0x681205},  // 78
    {242, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x3x3_OES, 0, 0, 0x681205},  // 79
    {243, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4x3_OES, 0, 0, 0x681205},  // 80
    {244, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4x4_OES, 0, 0, 0x681205},  // 81
    {245, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x4x4_OES, 0, 0, 0x681205},  // 82
    {246, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x5x4_OES, 0, 0, 0x681205},  // 83
    {247, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x5x5_OES, 0, 0, 0x681205},  // 84
    {248, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x5x5_OES, 0, 0, 0x681205},  // 85
    {249, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6x5_OES, 0, 0, 0x681205},  // 86
    {250, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6x6_OES, 0, 0, 0x681205},  // 87
    {23, {0, 1, 2, 5}, GL_PALETTE4_RGB8_OES, 0, 0, 0x1605},  // 88
    {37, {0, 1, 2, 3}, GL_PALETTE4_RGBA8_OES, 0, 0, 0x401605},  // 89
    {4, {2, 1, 0, 5}, GL_PALETTE4_R5_G6_B5_OES, 0, 0, 0x1605},  // 90
    {2, {3, 2, 1, 0}, GL_PALETTE4_RGBA4_OES, 0, 0, 0x401605},  // 91
    {6, {3, 2, 1, 0}, GL_PALETTE4_RGB5_A1_OES, 0, 0, 0x401605},  // 92
    {23, {0, 1, 2, 5}, GL_PALETTE8_RGB8_OES, 0, 0, 0x1E05},  // 93
    {37, {0, 1, 2, 3}, GL_PALETTE8_RGBA8_OES, 0, 0, 0x401E05},  // 94
    {4, {2, 1, 0, 5}, GL_PALETTE8_R5_G6_B5_OES, 0, 0, 0x1E05},  // 95
    {2, {3, 2, 1, 0}, GL_PALETTE8_RGBA4_OES, 0, 0, 0x401E05},  // 96
    {6, {3, 2, 1, 0}, GL_PALETTE8_RGB5_A1_OES, 0, 0, 0x401E05},  // 97
    {64, {0, 1, 2, 5}, GL_RGB10_EXT, GL_RGB, GL_UNSIGNED_INT_2_10_10_10_REV, 0x811184},  // 98
    {64, {0, 1, 2, 3}, GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 0xD1119C},  // 99
    {64, {0, 1, 2, 3}, GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 0xC11184},  // 100
    {9, {0, 4, 4, 5}, GL_R8, GL_RED, GL_UNSIGNED_BYTE, 0x91119C},  // 101
    {16, {0, 1, 4, 5}, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 0x91119C},  // 102
    {38, {0, 1, 2, 3}, GL_RGBA8_SNORM, GL_RGBA, GL_BYTE, 0x411004},  // 103
    {24, {0, 1, 2, 5}, GL_RGB8_SNORM, GL_RGB, GL_BYTE, 0x11004},  // 104
    {17, {0, 1, 4, 5}, GL_RG8_SNORM, GL_RG, GL_BYTE, 0x11004},  // 105
    {10, {0, 4, 4, 5}, GL_R8_SNORM, GL_RED, GL_BYTE, 0x11004},  // 106
    {76, {0, 4, 4, 5}, GL_R16F, GL_RED, GL_HALF_FLOAT, 0x91119C},  // 107
    {83, {0, 1, 4, 5}, GL_RG16F, GL_RG, GL_HALF_FLOAT, 0x91119C},  // 108
    {90, {0, 1, 2, 5}, GL_RGB16F, GL_RGB, GL_HALF_FLOAT, 0x11119C},  // 109
    {97, {0, 1, 2, 3}, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 0xD1119C},  // 110
    {100, {0, 4, 4, 5}, GL_R32F, GL_RED, GL_FLOAT, 0x11119C},  // 111
    {103, {0, 1, 4, 5}, GL_RG32F, GL_RG, GL_FLOAT, 0x11119C},  // 112
    {106, {0, 1, 2, 5}, GL_RGB32F, GL_RGB, GL_FLOAT, 0x11004},  // 113
    {109, {0, 1, 2, 3}, GL_RGBA32F, GL_RGBA, GL_FLOAT, 0x51119C},  // 114
    {109, {0, 1, 2, 3}, GL_RGBA32F, GL_RGBA, GL_FLOAT, 0x151108C},  // 115
    {122, {0, 1, 2, 5}, GL_R11F_G11F_B10F, GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, 0x91119C},  // 116
    {29, {0, 1, 2, 5}, GL_SRGB8, GL_RGB, GL_UNSIGNED_BYTE, 0x211005},  // 117
    {43, {0, 1, 2, 3}, GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 0xF1119F},  // 118
    {15, {0, 4, 4, 5}, GL_SR8_EXT, GL_RED, GL_UNSIGNED_BYTE, 0x211004},  // 119
    {22, {0, 1, 4, 5}, GL_SRG8_EXT, GL_RG, GL_UNSIGNED_BYTE, 0x211004},  // 120
    {123, {0, 1, 2, 5}, GL_RGB9_E5, GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV, 0x1004},  // 121
    {68, {0, 1, 2, 3}, GL_RGB10_A2UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 0xD3109C},  // 122
    {107, {0, 1, 2, 3}, GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, 0x53109C},  // 123
    {104, {0, 1, 2, 5}, GL_RGB32UI, GL_RGB_INTEGER, GL_UNSIGNED_INT, 0x31004},  // 124
    {101, {0, 1, 4, 5}, GL_RG32UI, GL_RG_INTEGER, GL_UNSIGNED_INT, 0x13109C},  // 125
    {98, {0, 4, 4, 5}, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, 0x13109C},  // 126
    {95, {0, 1, 2, 3}, GL_RGBA16UI, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, 0xD3109C},  // 127
    {88, {0, 1, 2, 5}, GL_RGB16UI, GL_RGB_INTEGER, GL_UNSIGNED_SHORT, 0x31004},  // 128
    {81, {0, 1, 4, 5}, GL_RG16UI, GL_RG_INTEGER, GL_UNSIGNED_SHORT, 0x13109C},  // 129
    {74, {0, 4, 4, 5}, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 0x13109C},  // 130
    {41, {0, 1, 2, 3}, GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 0xD3109C},  // 131
    {27, {0, 1, 2, 5}, GL_RGB8UI, GL_RGB_INTEGER, GL_UNSIGNED_BYTE, 0x31004},  // 132
    {20, {0, 1, 4, 5}, GL_RG8UI, GL_RG_INTEGER, GL_UNSIGNED_BYTE, 0x13109C},  // 133
    {13, {0, 4, 4, 5}, GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, 0x13109C},  // 134
    {108, {0, 1, 2, 3}, GL_RGBA32I, GL_RGBA_INTEGER, GL_INT, 0x53109C},  // 135
    {105, {0, 1, 2, 5}, GL_RGB32I, GL_RGB_INTEGER, GL_INT, 0x31004},  // 136
    {102, {0, 1, 4, 5}, GL_RG32I, GL_RG_INTEGER, GL_INT, 0x13109C},  // 137
    {99, {0, 4, 4, 5}, GL_R32I, GL_RED_INTEGER, GL_INT, 0x13109C},  // 138
    {96, {0, 1, 2, 3}, GL_RGBA16I, GL_RGBA_INTEGER, GL_SHORT, 0xD3109C},  // 139
    {89, {0, 1, 2, 5}, GL_RGB16I, GL_RGB_INTEGER, GL_SHORT, 0x31004},  // 140
    {82, {0, 1, 4, 5}, GL_RG16I, GL_RG_INTEGER, GL_SHORT, 0x13109C},  // 141
    {75, {0, 4, 4, 5}, GL_R16I, GL_RED_INTEGER, GL_SHORT, 0x13109C},  // 142
    {42, {0, 1, 2, 3}, GL_RGBA8I, GL_RGBA_INTEGER, GL_BYTE, 0xD3109C},  // 143
    {28, {0, 1, 2, 5}, GL_RGB8I, GL_RGB_INTEGER, GL_BYTE, 0x31004},  // 144
    {21, {0, 1, 4, 5}, GL_RG8I, GL_RG_INTEGER, GL_BYTE, 0x13109C},  // 145
    {14, {0, 4, 4, 5}, GL_R8I, GL_RED_INTEGER, GL_BYTE, 0x13109C},  // 146
    {0, {4, 1, 2, 0}, 0, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 0x101090},  // 147
    {131, {0, 1, 2, 5}, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_RGB, 0, 0x1205},  // 148
    {133, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, GL_RGBA, 0, 0x401205},  // 149
    {137, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_RGBA, 0, 0x401205},  // 150
    {141, {0, 1, 2, 5}, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_RGBA, 0, 0x401205},  // 151
    {135, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, GL_RGBA, 0, 0x401205},  // 152
};

namespace {

// Table rows are addressed by position, through these constants, through the row numbers in
// kNatural and as bare numbers further down (17 to 27, 40 to 87, 100, 119, 120). A row inserted in
// the middle of gles_format_table would shift them all.
constexpr uint32_t kRowRgb8 = 1;
constexpr uint32_t kRowRgba8 = 2;
constexpr uint32_t kRowDepth16 = 17;
constexpr uint32_t kRowDepth24 = 18;
constexpr uint32_t kRowRgb10A2 = 99;
constexpr uint32_t kRowRgb9E5 = 121;
constexpr uint32_t kRowSrgb8 = 117;
constexpr uint32_t kRowSrgb8Alpha8 = 118;

// No range check: callers compare the row with GLES_FORMAT_ROWS first or take it from a loop or
// lookup that stays inside the table.
const gles_format_entry& Row(uint32_t row)
{
    return gles_format_table[row];
}

cobj_format Word(uint32_t id, const uint32_t* selectors, uint32_t layout)
{
    return cobj_format_make(id, selectors, 16, layout);
}

// GL_HALF_FLOAT of OpenGL ES 3 and GL_HALF_FLOAT_OES of the extension are different numbers for
// the same data.
bool IsHalf(uint32_t type)
{
    return type == GL_HALF_FLOAT || type == GL_HALF_FLOAT_OES;
}

// The natural row of client data: (format, type) -> row, with the pairs
// only OpenGL ES 3 contexts accept marked.
enum HalfMode : uint8_t { kExact, kAnyHalf, kHalfOes };
// half says how the type is compared: entries marked kAnyHalf or kHalfOes carry type 0, because
// TypeMatches then ignores the field. The alpha and luminance entries take just the OES half type;
// red, RG, RGB and RGBA take either.
struct NaturalPair {
    uint16_t format;
    uint16_t type;
    uint8_t row;
    uint8_t es3_only;
    HalfMode half;
};
// Each pair is listed once, so the order does not decide a result. A pair may occur in several
// table rows but has one natural row: GL_DEPTH_COMPONENT with GL_UNSIGNED_INT names 19, though row
// 18 lists the same format and type.
const NaturalPair kNatural[] = {
    {GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, 25, 0, kExact},
    {GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 17, 0, kExact},
    {GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 19, 0, kExact},
    {GL_DEPTH_COMPONENT, GL_FLOAT, 26, 1, kExact},
    {GL_RED, GL_UNSIGNED_BYTE, 101, 0, kExact},
    {GL_RED, GL_BYTE, 106, 1, kExact},
    {GL_RED, 0, 107, 1, kAnyHalf},
    {GL_RED, GL_FLOAT, 111, 1, kExact},
    {GL_ALPHA, GL_UNSIGNED_BYTE, 10, 0, kExact},
    {GL_ALPHA, 0, 11, 1, kHalfOes},
    {GL_ALPHA, GL_FLOAT, 12, 1, kExact},
    {GL_RGB, GL_UNSIGNED_BYTE, 1, 0, kExact},
    {GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 5, 0, kExact},
    {GL_RGB, GL_UNSIGNED_INT_2_10_10_10_REV, 98, 0, kExact},
    {GL_RGB, GL_BYTE, 104, 1, kExact},
    {GL_RGB, 0, 109, 1, kAnyHalf},
    {GL_RGB, GL_FLOAT, 113, 1, kExact},
    {GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, 116, 1, kExact},
    {GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV, 121, 1, kExact},
    {GL_RGBA, GL_UNSIGNED_BYTE, 2, 0, kExact},
    {GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 4, 0, kExact},
    {GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1, 6, 0, kExact},
    {GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 99, 0, kExact},
    {GL_RGBA, GL_BYTE, 103, 1, kExact},
    {GL_RGBA, 0, 110, 1, kAnyHalf},
    {GL_RGBA, GL_FLOAT, 114, 1, kExact},
    {GL_LUMINANCE, GL_UNSIGNED_BYTE, 7, 0, kExact},
    {GL_LUMINANCE, 0, 8, 1, kHalfOes},
    {GL_LUMINANCE, GL_FLOAT, 9, 1, kExact},
    {GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 13, 0, kExact},
    {GL_LUMINANCE_ALPHA, 0, 15, 1, kHalfOes},
    {GL_LUMINANCE_ALPHA, GL_FLOAT, 16, 1, kExact},
    {GL_BGRA_EXT, GL_UNSIGNED_BYTE, 3, 0, kExact},
    {GL_RG, GL_UNSIGNED_BYTE, 102, 0, kExact},
    {GL_RG, GL_BYTE, 105, 1, kExact},
    {GL_RG, 0, 108, 1, kAnyHalf},
    {GL_RG, GL_FLOAT, 112, 1, kExact},
    {GL_RED_INTEGER, GL_BYTE, 146, 0, kExact},
    {GL_RED_INTEGER, GL_UNSIGNED_BYTE, 134, 0, kExact},
    {GL_RED_INTEGER, GL_SHORT, 142, 0, kExact},
    {GL_RED_INTEGER, GL_UNSIGNED_SHORT, 130, 0, kExact},
    {GL_RED_INTEGER, GL_INT, 138, 0, kExact},
    {GL_RED_INTEGER, GL_UNSIGNED_INT, 126, 0, kExact},
    {GL_RG_INTEGER, GL_BYTE, 145, 0, kExact},
    {GL_RG_INTEGER, GL_UNSIGNED_BYTE, 133, 0, kExact},
    {GL_RG_INTEGER, GL_SHORT, 141, 0, kExact},
    {GL_RG_INTEGER, GL_UNSIGNED_SHORT, 129, 0, kExact},
    {GL_RG_INTEGER, GL_INT, 137, 0, kExact},
    {GL_RG_INTEGER, GL_UNSIGNED_INT, 125, 0, kExact},
    {GL_RGB_INTEGER, GL_BYTE, 144, 0, kExact},
    {GL_RGB_INTEGER, GL_UNSIGNED_BYTE, 132, 0, kExact},
    {GL_RGB_INTEGER, GL_SHORT, 140, 0, kExact},
    {GL_RGB_INTEGER, GL_UNSIGNED_SHORT, 128, 0, kExact},
    {GL_RGB_INTEGER, GL_INT, 136, 0, kExact},
    {GL_RGB_INTEGER, GL_UNSIGNED_INT, 124, 0, kExact},
    {GL_RGBA_INTEGER, GL_BYTE, 143, 0, kExact},
    {GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 131, 0, kExact},
    {GL_RGBA_INTEGER, GL_SHORT, 139, 0, kExact},
    {GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, 127, 0, kExact},
    {GL_RGBA_INTEGER, GL_INT, 135, 0, kExact},
    {GL_RGBA_INTEGER, GL_UNSIGNED_INT, 123, 0, kExact},
    {GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 122, 1, kExact},
    {GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 20, 0, kExact},
    {GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 27, 1, kExact},
};

bool TypeMatches(const NaturalPair& pair, uint32_t type)
{
    switch (pair.half) {
    case kAnyHalf:
        return IsHalf(type);
    case kHalfOes:
        return type == GL_HALF_FLOAT_OES;
    case kExact:
        break;
    }
    return pair.type == type;
}

// sRGB data is taken as unsigned bytes only. The plain and the EXT names lead to the same row:
// GL_RGB and GL_SRGB_EXT both give 117. Row 0 is the empty table row and means none, here and in
// the lookups below.
uint32_t SrgbRow(uint32_t format, uint32_t type)
{
    if (type != GL_UNSIGNED_BYTE) {
        return 0;
    }
    switch (format) {
    case GL_RED:
        return 119;
    case GL_RG:
        return 120;
    case GL_RGB:
    case GL_SRGB_EXT:
        return kRowSrgb8;
    case GL_RGBA:
    case GL_SRGB_ALPHA_EXT:
        return kRowSrgb8Alpha8;
    default:
        return 0;
    }
}

// The srgb switch replaces the search altogether and does not look at api. Otherwise an entry
// marked es3_only matches for api 1 alone: GL_RGBA with GL_HALF_FLOAT gives 110 there and 0 for
// api 0, while GL_RGBA with GL_UNSIGNED_BYTE gives 2 for both.
uint32_t NaturalRow(uint32_t api, uint32_t format, uint32_t type, bool srgb)
{
    if (srgb) {
        return SrgbRow(format, type);
    }
    for (const NaturalPair& pair : kNatural) {
        if (pair.format == format && TypeMatches(pair, type) && (pair.es3_only == 0 || api == 1)) {
            return pair.row;
        }
    }
    return 0;
}

// Rows without the api's bit are passed over. The matchers handed in are captureless lambdas,
// which convert to a plain function pointer; one with a capture would not compile here.
bool AnyRow(uint32_t api_bit, bool (*match)(const gles_format_entry&, uint32_t), uint32_t value)
{
    for (const gles_format_entry& entry : gles_format_table) {
        if ((entry.flags & api_bit) != 0 && match(entry, value)) {
            return true;
        }
    }
    return false;
}

// Some rows have a zero baseformat or type, so a zero argument here or in IsRowType could match by
// accident; Classify rules out zero before it relies on either.
bool IsBaseFormat(uint32_t api_bit, uint32_t format)
{
    return AnyRow(api_bit, [](const gles_format_entry& e, uint32_t v) { return e.baseformat == v; }, format);
}

bool IsRowType(uint32_t api_bit, uint32_t type)
{
    return AnyRow(api_bit, [](const gles_format_entry& e, uint32_t v) { return e.type == v; }, type);
}

// Why a pair has no natural row: the format is unknown (2), the type is
// unknown (3), or both are known but do not go together (4).
uint32_t Classify(uint32_t api, uint32_t format, uint32_t type)
{
    // The format is judged first, so a pair in which both are unknown reports the format.
    const uint32_t bit = gles_format_api_bit(api);
    if (format == 0 || !IsBaseFormat(bit, format)) {
        return GLES_FORMAT_BAD_FORMAT;
    }
    return type != 0 && IsRowType(bit, type) ? GLES_FORMAT_BAD_COMBINATION : GLES_FORMAT_BAD_TYPE;
}

// Returns the lowest row with this name whose flags, cut down to mask, equal want. Bits in mask
// but not in want must therefore be clear, and mask 0 with want 0 accepts any row. Rows can share
// a name: GL_RGB10_A2 without flags gives 99, not 100. Zero is refused because unnamed rows hold
// it.
uint32_t FirstRow(uint32_t internalformat, uint32_t mask, uint32_t want)
{
    if (internalformat == 0) {
        return 0;
    }
    for (uint32_t row = 1; row < GLES_FORMAT_ROWS; ++row) {
        if (Row(row).internalformat == internalformat && (Row(row).flags & mask) == want) {
            return row;
        }
    }
    return 0;
}

bool SameSelectors(const cobj_format& word, const uint32_t* selectors)
{
    for (uint32_t c = 0; c < 4; ++c) {
        if (cobj_swizzle.get[c](&word) != selectors[c]) {
            return false;
        }
    }
    return true;
}

// Keeps the whole word beside its id and selectors, because a YUV word has details that neither
// shows; gles_format_to_pixel_format and gles_format_custom_equal use it.
gles_format Custom(const cobj_format& word)
{
    gles_format out{GLES_FORMAT_CUSTOM, cobj_format_id(word), {}, word};
    for (uint32_t c = 0; c < 4; ++c) {
        out.selector[c] = cobj_swizzle.get[c](&word);
    }
    return out;
}

// The sized internal format an unsized one stands for with a client type
// (OpenGL ES 2.0 glTexImage), 0 when the pair names none.
struct UnsizedPair {
    uint16_t internalformat;
    uint16_t type;
    uint16_t sized;
};
// Half-float data is listed under GL_HALF_FLOAT_OES alone, so an unsized name with GL_HALF_FLOAT
// finds nothing here. The api plays no part until the sized name is looked up in the table.
const UnsizedPair kUnsized[] = {
    {GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, GL_DEPTH_COMPONENT16},
    {GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, GL_DEPTH_COMPONENT32_OES},
    {GL_RED, GL_UNSIGNED_BYTE, GL_R8},
    {GL_RG, GL_UNSIGNED_BYTE, GL_RG8},
    {GL_ALPHA, GL_UNSIGNED_BYTE, GL_ALPHA8_EXT},
    {GL_LUMINANCE, GL_UNSIGNED_BYTE, GL_LUMINANCE8_EXT},
    {GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, GL_LUMINANCE8_ALPHA8_EXT},
    {GL_RED, GL_HALF_FLOAT_OES, GL_R16F},
    {GL_RG, GL_HALF_FLOAT_OES, GL_RG16F},
    {GL_ALPHA, GL_HALF_FLOAT_OES, GL_ALPHA16F_EXT},
    {GL_LUMINANCE, GL_HALF_FLOAT_OES, GL_LUMINANCE16F_EXT},
    {GL_LUMINANCE_ALPHA, GL_HALF_FLOAT_OES, GL_LUMINANCE_ALPHA16F_EXT},
    {GL_RED, GL_FLOAT, GL_R32F},
    {GL_RG, GL_FLOAT, GL_RG32F},
    {GL_ALPHA, GL_FLOAT, GL_ALPHA32F_EXT},
    {GL_LUMINANCE, GL_FLOAT, GL_LUMINANCE32F_EXT},
    {GL_LUMINANCE_ALPHA, GL_FLOAT, GL_LUMINANCE_ALPHA32F_EXT},
    {GL_RGB, GL_UNSIGNED_BYTE, GL_RGB8},
    {GL_RGB, GL_FLOAT, GL_RGB32F},
    {GL_RGB, GL_UNSIGNED_SHORT_5_6_5, GL_RGB565},
    {GL_RGB, GL_UNSIGNED_INT_2_10_10_10_REV, GL_RGB10_EXT},
    {GL_RGB, GL_HALF_FLOAT_OES, GL_RGB16F},
    {GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA8},
    {GL_RGBA, GL_FLOAT, GL_RGBA32F},
    {GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, GL_RGBA4},
    {GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1, GL_RGB5_A1},
    {GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, GL_RGB10_A2},
    {GL_RGBA, GL_HALF_FLOAT_OES, GL_RGBA16F},
    {GL_BGRA_EXT, GL_UNSIGNED_BYTE, GL_BGRA8_EXT},
    {GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, GL_DEPTH24_STENCIL8},
    {GL_SRGB_EXT, GL_UNSIGNED_BYTE, GL_SRGB8},
    {GL_SRGB_ALPHA_EXT, GL_UNSIGNED_BYTE, GL_SRGB8_ALPHA8},
    {GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, GL_RGB10_A2UI},
};

// Asks about the name alone. gles_format_for_unsized_image needs this beside SizedFor: an unsized
// name with a wrong type must end in an error, while a name not listed is taken as already sized.
bool IsUnsized(uint32_t internalformat)
{
    for (const UnsizedPair& pair : kUnsized) {
        if (pair.internalformat == internalformat) {
            return true;
        }
    }
    return false;
}

uint32_t SizedFor(uint32_t internalformat, uint32_t type)
{
    for (const UnsizedPair& pair : kUnsized) {
        if (pair.internalformat == internalformat && pair.type == type) {
            return pair.sized;
        }
    }
    return 0;
}

bool Present(const cobj_format_channel& channel)
{
    return channel.bit_width != 0;
}

// Client data channel against image channel, for a (format, type) check.
bool ChannelsAgree(const cobj_format_channel& client, const cobj_format_channel& image, int strict,
                   bool unorm_exact)
{
    // A channel that only one side has never agrees; one that both sides lack does.
    if (Present(client) != Present(image)) {
        return false;
    }
    if (!Present(client)) {
        return true;
    }
    if (client.channel_type != image.channel_type) {
        return false;
    }
    const bool narrower = client.bit_width < image.bit_width;
    switch (client.channel_type) {
    case COBJ_CHANNEL_UINT:
    case COBJ_CHANNEL_SINT:
        // Integers need the exact width: 16-bit values fit neither an 8-bit nor a 32-bit channel.
        return client.bit_width == image.bit_width;
    case COBJ_CHANNEL_SNORM:
    case COBJ_CHANNEL_FLOAT:
        // Precision may be dropped but not made up: 32-bit floats may fill a 16-bit channel, but
        // not the reverse.
        return !narrower;
    case COBJ_CHANNEL_UNORM:
        // 4-bit data for an 8-bit channel is refused when strict is 1 and accepted otherwise;
        // 8-bit data for a 5-bit channel passes either way. unorm_exact turns down normalized
        // channels of any width, equal ones included.
        return !unorm_exact && !(narrower && strict == 1);
    default:
        return true;
    }
}

}  // namespace

// Any api other than 0 gets the ES2 bit, so lookups that must refuse other values test api > 1
// themselves.
uint32_t gles_format_api_bit(uint32_t api)
{
    return api == 0 ? GLES_FORMAT_TEXTURE_ES1 : GLES_FORMAT_TEXTURE_ES2;
}

// The result has linear layout in each case. A table row wins over the other fields; a custom
// entry returns its kept word with the layout replaced, and one without a word is rebuilt from id
// and selectors.
cobj_format gles_format_to_pixel_format(const gles_format* reference)
{
    if (reference->row < GLES_FORMAT_ROWS) {
        return Word(Row(reference->row).format_id, Row(reference->row).selector, COBJ_LAYOUT_LINEAR);
    }
    if (reference->word != 0) {
        // Layout code 0, so no VRLC compression either.
        return gles_format_word_set_layout(reference->word, COBJ_LAYOUT_LINEAR);
    }
    return Word(reference->format_id, reference->selector, COBJ_LAYOUT_LINEAR);
}

// Describes client memory holding data of this row. It differs from the surface word for some
// depth and stencil rows: row 17 has id 125 as a surface and 124 here, row 20 has 129 and 259.
// Rows 21 and 24, the unsized twins of 17 and 20, share their client layout. An unknown row gives
// 0.
cobj_format gles_format_client_word(uint32_t row)
{
    if (row >= GLES_FORMAT_ROWS) {
        return 0;
    }
    // Depth and stencil client data are packed as GL lays them out, not as
    // the surfaces store them.
    static const uint32_t kDepthOnly[4] = {0, COBJ_SELECT_ZERO, COBJ_SELECT_ZERO, COBJ_SELECT_ONE};
    static const uint32_t kStencilOnly[4] = {0, 0, 0, COBJ_SELECT_ONE};
    static const uint32_t kFloatDepthStencil[4] = {0, 1, COBJ_SELECT_ZERO, COBJ_SELECT_ZERO};
    switch (row) {
    case 17:
    case 21:
        return Word(124, kDepthOnly, COBJ_LAYOUT_LINEAR);
    case 19:
        return Word(258, kDepthOnly, COBJ_LAYOUT_LINEAR);
    case 20:
    case 24:
        return Word(259, Row(row).selector, COBJ_LAYOUT_LINEAR);
    case 23:
        return Word(126, kDepthOnly, COBJ_LAYOUT_LINEAR);
    case 25:
        return Word(Row(row).format_id, kStencilOnly, COBJ_LAYOUT_LINEAR);
    case 27:
        return Word(260, kFloatDepthStencil, COBJ_LAYOUT_LINEAR);
    default:
        return Word(Row(row).format_id, Row(row).selector, COBJ_LAYOUT_LINEAR);
    }
}

// Row 27 lists id 126, the same as the depth-only row 26, but has stencil too; 130 is an id that
// both gles_format_word_has_depth and gles_format_word_has_stencil accept.
uint32_t gles_format_row_format_id(uint32_t row)
{
    if (row >= GLES_FORMAT_ROWS) {
        return 0;
    }
    return row == 27 ? 130 : Row(row).format_id;
}

// Starts from a linear word, puts the layout bits in, then decides the padded and compression bits
// from the row's flags. client_form 1 starts from the client memory word instead of the table
// entry. An unknown row has no flags, so its word is returned with just the layout set.
cobj_format gles_format_gpu_format(gles_context*, uint32_t row, int client_form, uint32_t layout, int vrlc_allowed)
{
    cobj_format word;
    if (client_form == 1) {
        word = gles_format_client_word(row);
    } else if (row < GLES_FORMAT_ROWS) {
        word = Word(Row(row).format_id, Row(row).selector, COBJ_LAYOUT_LINEAR);
    } else {
        static const uint32_t kNone[4] = {6, 6, 6, 6};
        word = Word(0, kNone, COBJ_LAYOUT_LINEAR);
    }
    word = (word & ~(COBJ_FORMAT_LAYOUT_MASK << COBJ_FORMAT_LAYOUT_SHIFT)) |
           (static_cast<uint64_t>(layout & COBJ_FORMAT_LAYOUT_MASK) << COBJ_FORMAT_LAYOUT_SHIFT);
    if (row >= GLES_FORMAT_ROWS) {
        return word;
    }
    const uint32_t flags = Row(row).flags;
    if ((flags & (GLES_FORMAT_DEPTH | GLES_FORMAT_STENCIL | GLES_FORMAT_HAS_DEPTH | GLES_FORMAT_HAS_STENCIL)) != 0) {
        word |= COBJ_FORMAT_PADDED_BIT;
    }
    // Whether a format's surfaces can be compressed is the view format's
    // own class, the same for both drivers: a compressed GL texture
    // exported as a dma-buf is read back compressed by Vulkan.
    if (vrlc_allowed != 0 && (flags & GLES_FORMAT_VRLC) != 0 && layout != COBJ_LAYOUT_LINEAR &&
        Gpu::GetViewFormatClasses(gles_format_row_format_id(row)).vrlc) {
        word |= COBJ_FORMAT_VRLC_BIT;
    }
    return word;
}

// Keeps the given id but selects constants, so sampling yields zero in red, green and blue and one
// in alpha whatever the memory holds.
cobj_format gles_format_placeholder_word(uint32_t format_id)
{
    const uint32_t zero_zero_zero_one[4] = {COBJ_SELECT_ZERO, COBJ_SELECT_ZERO, COBJ_SELECT_ZERO, COBJ_SELECT_ONE};
    return cobj_format_make(format_id, zero_zero_zero_one, 16, COBJ_LAYOUT_ADAPTIVE_64);
}

// The word stays 0 because gles_format_to_pixel_format rebuilds it from the row number.
gles_format gles_format_reference(uint32_t row)
{
    if (row >= GLES_FORMAT_ROWS) {
        return gles_format{};
    }
    const gles_format_entry& e = Row(row);
    return gles_format{row, e.format_id, {e.selector[0], e.selector[1], e.selector[2], e.selector[3]}, 0};
}

// Looks for a row in two passes: id and selectors together, then id alone. Selectors matter
// because rows share ids: id 9 is row 7 as luminance, 10 as alpha and 101 as red. A null word
// gives row 0, and a word that neither pass places becomes a custom entry.
gles_format gles_format_swizzle(const cobj_format* word)
{
    if (word == nullptr) {
        return gles_format_reference(0);
    }
    // A table reference would lose the chroma order, colour space and range of a YUV word, so
    // these never reach the search.
    if (cobj_format_is_yuv(word) != 0) {
        return Custom(*word);
    }
    const uint32_t id = cobj_format_id(*word);
    for (uint32_t row = 1; row < GLES_FORMAT_ROWS; ++row) {
        if (Row(row).format_id == id && SameSelectors(*word, Row(row).selector)) {
            return gles_format_reference(row);
        }
    }
    // No row has these selectors, so the first row with the id is taken. Row 121 and the
    // compressed rows are passed over: for them the exact match above is the only way in.
    for (uint32_t row = 1; row < GLES_FORMAT_ROWS; ++row) {
        if (row == kRowRgb9E5 || (Row(row).flags & GLES_FORMAT_COMPRESSED) != 0 || Row(row).format_id != id) {
            continue;
        }
        // A word with the RGBA8 id whose blue is a constant is reported as the RGB8 row; other
        // unusual selectors on that id give row 2 itself.
        const uint32_t blue = cobj_swizzle.get[2](word);
        if (row == kRowRgba8 && (blue == COBJ_SELECT_ZERO || blue == COBJ_SELECT_ONE)) {
            return gles_format_reference(kRowRgb8);
        }
        return gles_format_reference(row);
    }
    return Custom(*word);
}

// Exact match only, without the fallback by id that gles_format_swizzle has; 0 means none. The
// lowest of several equal rows wins, so the depth rows 17, 18 and 19, all id 125 with the same
// selectors, come back as 17 and their depth size cannot be recovered from the word.
uint32_t gles_format_from_pixel_format(cobj_format word)
{
    const uint32_t id = cobj_format_id(word);
    for (uint32_t row = 1; row < GLES_FORMAT_ROWS; ++row) {
        if (Row(row).format_id == id && SameSelectors(word, Row(row).selector)) {
            return row;
        }
    }
    return 0;
}

// The linear and sRGB ASTC rows list their block sizes in the same order, 14 flat and 10 solid
// ones, so a remainder serves both. Row 58 gives (58 - 40) % 14 = 4, which is 6 x 6; row 83 gives
// (83 - 68) % 10 = 5, which is 5 x 5 x 4. Other rows, ETC2 and S3TC included, yield 1 x 1 x 1.
void gles_compressed_format_block(uint32_t row, cobj_size* out)
{
    static const uint8_t k2d[14][2] = {{4, 4},  {5, 4},  {5, 5},   {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                       {8, 8},  {10, 5}, {10, 6},  {10, 8},  {10, 10}, {12, 10}, {12, 12}};
    static const uint8_t k3d[10][3] = {{3, 3, 3}, {4, 3, 3}, {4, 4, 3}, {4, 4, 4}, {5, 4, 4},
                                       {5, 5, 4}, {5, 5, 5}, {6, 5, 5}, {6, 6, 5}, {6, 6, 6}};
    *out = cobj_size{1, 1, 1};
    if (row >= 40 && row <= 67) {
        const uint8_t* b = k2d[(row - 40) % 14];
        *out = cobj_size{b[0], b[1], 1};
    } else if (row >= 68 && row <= 87) {
        const uint8_t* b = k3d[(row - 68) % 10];
        *out = cobj_size{b[0], b[1], b[2]};
    }
}

// format and type are those of client data, not an internal format. error may be null; otherwise
// it is written on both outcomes, with the reason from Classify when no row fits.
uint32_t gles_format_from_internal(uint32_t format, uint32_t type, int srgb, uint32_t api, uint32_t* error)
{
    if (error != nullptr) {
        *error = GLES_FORMAT_OK;
    }
    const uint32_t row = NaturalRow(api, format, type, srgb != 0);
    if (row != 0) {
        return row;
    }
    if (error != nullptr) {
        *error = Classify(api, format, type);
    }
    return 0;
}

// Decides whether client data of this pair may fill an image of this row. The row's own pair is
// accepted at once; others go through their natural row, then the special cases, and last a
// comparison channel by channel.
uint32_t gles_format_check_format_type(uint32_t row, uint32_t api, uint32_t format, uint32_t type, int strict)
{
    uint32_t base = 0;
    if (row >= GLES_FORMAT_ROWS) {
        // A row outside the table accepts just the pair of zeros. Anything else goes on with base
        // 0 and is turned down at the latest where format is compared with base, before the row is
        // used as an index.
        if (format == 0 && type == 0) {
            return GLES_FORMAT_OK;
        }
    } else {
        base = Row(row).baseformat;
        if (format == base && type == Row(row).type) {
            return GLES_FORMAT_OK;
        }
    }
    // For an sRGB row the natural row is sought among the sRGB ones, which leaves unsigned bytes
    // as the only type.
    const bool srgb_row = row < GLES_FORMAT_ROWS && (Row(row).flags & GLES_FORMAT_SRGB) != 0;
    const uint32_t natural = NaturalRow(api, format, type, srgb_row);
    if (natural == 0) {
        return Classify(api, format, type);
    }
    // Shared-exponent images also take float and half-float RGB data; their own packed type was
    // accepted above. The test after this one keeps that packed type away from all other rows.
    if (row == kRowRgb9E5) {
        return format == GL_RGB && (type == GL_FLOAT || IsHalf(type)) ? GLES_FORMAT_OK : GLES_FORMAT_BAD_COMBINATION;
    }
    if (natural == kRowRgb9E5) {
        return GLES_FORMAT_BAD_COMBINATION;
    }
    // With strict off, 8-bit data would pass the channel comparison for this row, being merely
    // narrower than 10 bits, so the type is tested here.
    if (row == kRowRgb10A2 && type != GL_UNSIGNED_INT_2_10_10_10_REV) {
        return GLES_FORMAT_BAD_COMBINATION;
    }
    // The EXT names never equal the baseformat of these rows, which is GL_RGB or GL_RGBA, so they
    // must be let through ahead of the next test. The natural lookup has already limited the type.
    if ((row == kRowSrgb8 && format == GL_SRGB_EXT) || (row == kRowSrgb8Alpha8 && format == GL_SRGB_ALPHA_EXT)) {
        return GLES_FORMAT_OK;
    }
    if (format != base) {
        return GLES_FORMAT_BAD_COMBINATION;
    }
    // Both sides are described as client memory, so depth formats meet in GL's packing. Unsigned
    // bytes for row 5 have natural row 1 and pass, as 8 bits are wider than 5 and 6. 4_4_4_4 data
    // for row 2 has 4 bits against 8, and strict 1 refuses it.
    const cobj_format client = gles_format_client_word(natural);
    const cobj_format image = gles_format_client_word(row);
    cobj_format_desc dc;
    cobj_format_desc di;
    cobj_format_describe(&client, &dc);
    cobj_format_describe(&image, &di);
    // 16-bit depth data would lose precision silently in a 24-bit image.
    const bool unorm_exact = natural == kRowDepth16 && row == kRowDepth24;
    for (uint32_t c = 0; c < 4; ++c) {
        if (!ChannelsAgree(dc.channel[c], di.channel[c], strict, unorm_exact)) {
            return GLES_FORMAT_BAD_COMBINATION;
        }
    }
    return GLES_FORMAT_OK;
}

// Turns an unsized name into a sized one, finds its row, checks the client pair against that row,
// then swaps some rows for their unsized twins. error is written unconditionally and must not be
// null.
uint32_t gles_format_for_unsized_image(uint32_t internalformat, uint32_t format, uint32_t type, uint32_t api,
                                       uint32_t* error)
{
    *error = GLES_FORMAT_OK;
    // The sized 32-bit depth name is refused when given directly, though GL_DEPTH_COMPONENT with
    // GL_UNSIGNED_INT reaches the same name through kUnsized below.
    if (internalformat == GL_DEPTH_COMPONENT32_OES) {
        *error = GLES_FORMAT_NO_ROW;
        return 0;
    }
    uint32_t want = gles_format_api_bit(api);
    uint32_t sized = internalformat;
    // Rows 114 and 115 both carry GL_RGBA32F. Adding the float flag to want makes FirstRow look
    // for the row that has it instead of stopping at the first one of that name.
    if (api == 1 && internalformat == GL_RGBA && type == GL_FLOAT) {
        sized = GL_RGBA32F;
        want = GLES_FORMAT_ES2_RGBA_FLOAT | GLES_FORMAT_TEXTURE_ES2;
    } else if (IsUnsized(internalformat)) {
        sized = SizedFor(internalformat, type);
        // The type is examined first here, the reverse of Classify: with both unknown, the type is
        // reported.
        if (sized == 0) {
            const uint32_t bit = gles_format_api_bit(api);
            if (type == 0 || !IsRowType(bit, type)) {
                *error = GLES_FORMAT_BAD_TYPE;
            } else {
                *error = IsBaseFormat(bit, format) ? GLES_FORMAT_BAD_COMBINATION : GLES_FORMAT_BAD_FORMAT;
            }
            return 0;
        }
    }
    if (api > 1) {
        return 0;
    }
    // The compressed flag is in the mask but not in want, which excludes compressed rows.
    uint32_t row = FirstRow(sized, want | GLES_FORMAT_COMPRESSED, want);
    if (row == 0) {
        *error = GLES_FORMAT_NO_ROW;
        return 0;
    }
    // The last argument is strict, so normalized data with fewer bits than the image stores is
    // refused.
    const uint32_t check = gles_format_check_format_type(row, api, format, type, 1);
    if (check != GLES_FORMAT_OK) {
        *error = check;
        return 0;
    }
    // Sized rows and their unsized twins differ in flags and, for depth, in how they are sampled.
    // GL_DEPTH_COMPONENT with GL_UNSIGNED_SHORT becomes GL_DEPTH_COMPONENT16, is found as row 17
    // and returned as 21. The test reads internalformat, not sized, so a caller that names
    // GL_DEPTH_COMPONENT16 itself keeps 17.
    if (internalformat == GL_RGBA || internalformat == GL_DEPTH_COMPONENT || internalformat == GL_DEPTH_STENCIL) {
        switch (row) {
        case 17:
        case 18:
        case 19:
        case 20:
            // Rows 21 to 24 repeat 17 to 20 in the same order, which is what makes the fixed
            // offset work.
            row += 4;
            break;
        case kRowRgb10A2:
            row = 100;
            break;
        default:
            break;
        }
    }
    return row;
}

// Mask and want are the same here, so the compressed flag and the api's bit must both be set.
uint32_t gles_format_for_compressed(uint32_t api, uint32_t internalformat)
{
    if (api > 1) {
        return 0;
    }
    const uint32_t want = GLES_FORMAT_COMPRESSED | gles_format_api_bit(api);
    return FirstRow(internalformat, want, want);
}

// Storage needs a sized name, so one that is some row's baseformat, such as GL_RGBA, is refused.
// Compressed rows may match, as the mask leaves their flag out, but paletted ones may not.
uint32_t gles_format_for_storage(uint32_t internalformat, uint32_t api)
{
    if (internalformat == 0 || api > 1 || internalformat == GL_DEPTH_COMPONENT32_OES) {
        return 0;
    }
    const uint32_t bit = gles_format_api_bit(api);
    if (IsBaseFormat(bit, internalformat)) {
        return 0;
    }
    return FirstRow(internalformat, bit | GLES_FORMAT_PALETTED, bit);
}

// Renderbuffers have their own flag per api, separate from the texture flag, so a format may serve
// for one and not for the other.
uint32_t gles_format_for_renderbuffer(uint32_t internalformat, uint32_t api)
{
    if (api > 1) {
        return 0;
    }
    const uint32_t bit = api == 0 ? GLES_FORMAT_RENDERBUFFER_ES1 : GLES_FORMAT_RENDERBUFFER_ES2;
    return FirstRow(internalformat, bit | GLES_FORMAT_COMPRESSED, bit);
}

// Looks a row up without regard to api or flags. GL_RGB and GL_RGBA are taken as their 8-bit
// forms; the other unsized names listed give 0, since without a client type their size is open.
uint32_t gles_format_row_for_sized(uint32_t internalformat)
{
    switch (internalformat) {
    case GL_RGB:
        return FirstRow(GL_RGB8, 0, 0);
    case GL_RGBA:
        return FirstRow(GL_RGBA8, 0, 0);
    case GL_DEPTH_COMPONENT:
    case GL_RED:
    case GL_ALPHA:
    case GL_LUMINANCE:
    case GL_LUMINANCE_ALPHA:
    case GL_BGRA_EXT:
    case GL_RG:
    case GL_DEPTH_STENCIL:
    case GL_SRGB_EXT:
    case GL_SRGB_ALPHA_EXT:
    case GL_RGBA_INTEGER:
        return 0;
    default:
        return FirstRow(internalformat, 0, 0);
    }
}

// A copy has no client type, so an unsized name takes one fixed sized form; GL_RGBA_INTEGER, for
// example, becomes GL_RGB10_A2UI. unsized must not be null. It reports that such a replacement
// took place, even when no row with the copy flag is found afterwards.
uint32_t gles_format_for_copy_tex(uint32_t format, uint32_t, int* unsized)
{
    static const uint16_t kCopyUnsized[][2] = {
        {GL_RED, GL_R8},
        {GL_ALPHA, GL_ALPHA8_EXT},
        {GL_RGB, GL_RGB8},
        {GL_RGBA, GL_RGBA8},
        {GL_LUMINANCE, GL_LUMINANCE8_EXT},
        {GL_LUMINANCE_ALPHA, GL_LUMINANCE8_ALPHA8_EXT},
        {GL_BGRA_EXT, GL_BGRA8_EXT},
        {GL_RG, GL_RG8},
        {GL_SRGB_EXT, GL_SRGB8},
        {GL_SRGB_ALPHA_EXT, GL_SRGB8_ALPHA8},
        {GL_RGBA_INTEGER, GL_RGB10_A2UI},
    };
    *unsized = 0;
    if (format == 0 || format == GL_DEPTH_COMPONENT || format == GL_DEPTH_STENCIL) {
        return 0;
    }
    uint32_t sized = format;
    for (const auto& pair : kCopyUnsized) {
        if (pair[0] == format) {
            sized = pair[1];
            *unsized = 1;
            break;
        }
    }
    return FirstRow(sized, GLES_FORMAT_COPY_TEX_TARGET, GLES_FORMAT_COPY_TEX_TARGET);
}

// The list decides, even where the table has a row: its three-component entries are the 32-bit
// ones, so GL_RGB8 gives 0. A listed format takes its first row whatever the flags, for example
// 114 for GL_RGBA32F.
uint32_t gles_format_texture_buffer_row(uint32_t internalformat)
{
    static const uint16_t kTextureBufferFormats[] = {
        GL_R8,      GL_R16F,    GL_R32F,     GL_R8I,     GL_R16I,     GL_R32I,     GL_R8UI,     GL_R16UI,
        GL_R32UI,   GL_RG8,     GL_RG16F,    GL_RG32F,   GL_RG8I,     GL_RG16I,    GL_RG32I,    GL_RG8UI,
        GL_RG16UI,  GL_RG32UI,  GL_RGB32F,   GL_RGB32I,  GL_RGB32UI,  GL_RGBA8,    GL_RGBA16F,  GL_RGBA32F,
        GL_RGBA8I,  GL_RGBA16I, GL_RGBA32I,  GL_RGBA8UI, GL_RGBA16UI, GL_RGBA32UI,
    };
    for (uint16_t format : kTextureBufferFormats) {
        if (format == internalformat) {
            return FirstRow(internalformat, 0, 0);
        }
    }
    return 0;
}

int gles_format_custom_equal(const gles_format* a, const gles_format* b)
{
    if (a->format_id != b->format_id) {
        return 0;
    }
    // Two YUV words of one id and swizzle may still differ in chroma order,
    // colour space or range (NV12 and NV21 share an id): entries that keep
    // their words are the same only when the words are.
    const uint64_t layout = COBJ_FORMAT_LAYOUT_MASK << COBJ_FORMAT_LAYOUT_SHIFT;
    // Layout bits are masked out, so a tiled and a linear word of one format are equal, while any
    // other differing bit, compression included, tells them apart. If either side has no word, id
    // and selectors decide alone.
    if (a->word != 0 && b->word != 0 && (a->word & ~layout) != (b->word & ~layout)) {
        return 0;
    }
    for (uint32_t c = 0; c < 4; ++c) {
        if (a->selector[c] != b->selector[c]) {
            return 0;
        }
    }
    return 1;
}

// Table entries are compared by row number, so rows 17 and 18 differ although their ids and
// selectors are the same. Custom entries share one row value and have to be compared by content.
int gles_format_entry_equal(const gles_format* a, const gles_format* b)
{
    if (a->row != b->row) {
        return 0;
    }
    return a->row == GLES_FORMAT_CUSTOM ? gles_format_custom_equal(a, b) : 1;
}

// Red keeps its selector and alpha becomes one. With stencil_sampling 0, row 17 reads (depth, 0,
// 0, 1) and its twin 21 reads (depth, depth, depth, 1). Custom entries and colour rows come back
// unchanged.
cobj_format gles_format_depth_stencil_swizzle(const gles_format* reference, cobj_format word, int stencil_sampling)
{
    const uint32_t row = reference->row;
    if (row >= GLES_FORMAT_ROWS) {
        return word;
    }
    const uint32_t base = Row(row).baseformat;
    if (base != GL_STENCIL_INDEX && base != GL_DEPTH_COMPONENT && base != GL_DEPTH_STENCIL) {
        return word;
    }
    uint32_t d = COBJ_SELECT_ZERO;
    // A combined twin spreads its value only while depth is sampled; a depth-only twin has no
    // stencil and ignores the switch.
    if ((stencil_sampling == 0 || base == GL_DEPTH_COMPONENT) && row >= 21 && row <= 24) {
        // The unsized twins sample as luminance: depth in R, G and B.
        d = cobj_swizzle.get[0](&word);
    }
    cobj_swizzle.set[1](&word, d);
    cobj_swizzle.set[2](&word, d);
    cobj_swizzle.set[3](&word, COBJ_SELECT_ONE);
    if (stencil_sampling != 0 && base == GL_DEPTH_STENCIL) {
        cobj_format_stencil_view(&word);
    }
    return word;
}

// Drops the compression bit together with the old layout, so a compressed word cannot turn linear
// and keep it. A caller that wants compression in the new layout must set the bit again.
cobj_format gles_format_word_set_layout(cobj_format word, uint32_t layout)
{
    word &= ~((COBJ_FORMAT_LAYOUT_MASK << COBJ_FORMAT_LAYOUT_SHIFT) | COBJ_FORMAT_VRLC_BIT);
    return word | (static_cast<uint64_t>(layout & COBJ_FORMAT_LAYOUT_MASK) << COBJ_FORMAT_LAYOUT_SHIFT);
}

// Goes by id: 124 to 126 have depth alone, 127, used by the stencil row 25, is left out, and 128
// to 130 have both. The client ids 258 to 260 are accepted neither here nor in
// gles_format_word_has_stencil.
int gles_format_word_has_depth(cobj_format word)
{
    const uint32_t id = cobj_format_id(word);
    return (id >= 124 && id <= 126) || id == 128 || id == 129 || id == 130 ? 1 : 0;
}

int gles_format_word_has_stencil(cobj_format word)
{
    const uint32_t id = cobj_format_id(word);
    return id >= 127 && id <= 130 ? 1 : 0;
}

namespace {

// The same range as in gles_compressed_format_block, flat blocks up to 67 and solid ones from 68;
// both have to follow if the table rows move.
bool IsAstcRow(uint32_t row)
{
    return row >= 40 && row <= 87;
}

bool IsCustomYuv(const gles_format* reference)
{
    if (reference->row != GLES_FORMAT_CUSTOM) {
        return false;
    }
    const cobj_format word = gles_format_to_pixel_format(reference);
    return cobj_format_is_yuv(&word) != 0;
}

uint32_t ComponentCode(int32_t channel_type)
{
    switch (channel_type) {
    case COBJ_CHANNEL_UINT:
        return GLES_COMPONENT_UINT;
    case COBJ_CHANNEL_UNORM:
        return GLES_COMPONENT_UNORM;
    case COBJ_CHANNEL_SINT:
        return GLES_COMPONENT_INT;
    case COBJ_CHANNEL_SNORM:
        return GLES_COMPONENT_SNORM;
    case COBJ_CHANNEL_FLOAT:
        return GLES_COMPONENT_FLOAT;
    default:
        return GLES_COMPONENT_NONE;
    }
}

}  // namespace

uint32_t gles_format_component_size(cobj_format word, uint32_t channel)
{
    // The range test comes first because channel later indexes an array of four. Compressed and
    // YUV formats report 0 for each channel.
    if (channel > 3 || cobj_format_is_compressed(&word) != 0 || cobj_format_is_yuv(&word) != 0) {
        return 0;
    }
    // The shared exponent belongs to no single channel and is not counted; alpha is absent.
    if (cobj_format_is_rgb9e5(&word) != 0) {
        return channel < 3 ? 9 : 0;
    }
    cobj_format_desc desc;
    cobj_format_describe(&word, &desc);
    return desc.channel[channel].bit_width;
}

// The first channel stands for the whole format, so a format with mixed channel types answers for
// channel 0.
uint32_t gles_format_type_class(const gles_format* reference)
{
    return gles_format_component_type(reference, 0);
}

// Some formats are answered before any description is made: the shared-exponent row counts as
// float without alpha, ASTC rows and custom YUV entries as normalized. The rest are described from
// their linear word.
uint32_t gles_format_component_type(const gles_format* reference, uint32_t channel)
{
    if (channel > 3) {
        return GLES_COMPONENT_NONE;
    }
    if (reference->row == kRowRgb9E5) {
        return channel < 3 ? GLES_COMPONENT_FLOAT : GLES_COMPONENT_NONE;
    }
    if (IsAstcRow(reference->row) || IsCustomYuv(reference)) {
        return GLES_COMPONENT_UNORM;
    }
    const cobj_format word = gles_format_to_pixel_format(reference);
    cobj_format_desc desc;
    cobj_format_describe(&word, &desc);
    // A channel without bits is absent, whatever its type field reads.
    const cobj_format_channel& c = desc.channel[channel];
    return c.bit_width != 0 ? ComponentCode(c.channel_type) : GLES_COMPONENT_NONE;
}

// The two float rows are tested by number before the flag, because the flag alone would report
// them as normalized. 0 stands for a row without depth or outside the table.
uint32_t gles_format_depth_type(uint32_t row)
{
    if (row == 26 || row == 27) {
        return GL_FLOAT;
    }
    if (row < GLES_FORMAT_ROWS && (Row(row).flags & GLES_FORMAT_HAS_DEPTH) != 0) {
        return GL_UNSIGNED_NORMALIZED;
    }
    return 0;
}

// A packed type counts as one element: 5_6_5 is 2 bytes, not three components. Rows with no client
// type, as most compressed ones, give 0.
uint32_t gles_format_type_size(uint32_t row)
{
    if (row >= GLES_FORMAT_ROWS) {
        return 0;
    }
    switch (Row(row).type) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE:
        return 1;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT:
    case GL_HALF_FLOAT:
    case GL_UNSIGNED_SHORT_4_4_4_4:
    case GL_UNSIGNED_SHORT_5_5_5_1:
    case GL_UNSIGNED_SHORT_5_6_5:
        return 2;
    case GL_INT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT:
    case GL_UNSIGNED_INT_2_10_10_10_REV:
    case GL_UNSIGNED_INT_24_8:
    case GL_UNSIGNED_INT_10F_11F_11F_REV:
    case GL_UNSIGNED_INT_5_9_9_9_REV:
    // This pixel takes 8 bytes, made of two 32-bit words; 4 is the size of each word.
    case GL_FLOAT_32_UNSIGNED_INT_24_8_REV:
        return 4;
    default:
        return 0;
    }
}

// The array position is the code itself, so its order must follow the numbering of the component
// codes: 1 gives GL_UNSIGNED_NORMALIZED, 3 GL_FLOAT and 5 GL_INT. Larger codes give 0.
uint32_t gles_component_type_enum(uint32_t code)
{
    static const uint32_t kEnums[6] = {GL_NONE, GL_UNSIGNED_NORMALIZED, GL_SIGNED_NORMALIZED,
                                       GL_FLOAT, GL_UNSIGNED_INT,        GL_INT};
    return code < 6 ? kEnums[code] : 0;
}

int gles_format_storage_allowed()
{
    return 1;
}
