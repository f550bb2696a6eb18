// The blend-state descriptor: 64 bits per colour attachment, eight of them
// from bit 3616 of the pipeline-state object.  Elements start 32 modulo 64
// at the standard Pso base; no field crosses a 64-bit word.
#ifndef UMD_DESC_BSD_H
#define UMD_DESC_BSD_H

#include <cstdint>

#include "umd/desc/desc_setters.h"

enum GpuBsdBlendMode : uint32_t { GPU_BSD_BLEND_NONE = 0, GPU_BSD_BLEND_FIXED = 1, GPU_BSD_BLEND_SHADER = 2 };
// One-bit flags: 0 off, 1 on.
enum GpuBsdSrgbBlend : uint32_t {};
enum GpuBsdUseDest : uint32_t {};
enum GpuBsdConstEnable : uint32_t {};
enum GpuBsdAlphaToOneEnable : uint32_t {};
enum GpuBsdFp16SuppressEnable : uint32_t {};
// Selector codes of a solution word of the fixed-function blend table.
enum GpuBsdColorBlendSourceA : uint32_t {};
enum GpuBsdColorBlendNegateA : uint32_t {};
enum GpuBsdColorBlendSourceB : uint32_t {};
enum GpuBsdColorBlendNegateB : uint32_t {};
enum GpuBsdColorBlendSourceC : uint32_t {};
enum GpuBsdColorBlendFunctionC : uint32_t {};
enum GpuBsdAlphaBlendSourceA : uint32_t {};
enum GpuBsdAlphaBlendNegateA : uint32_t {};
enum GpuBsdAlphaBlendSourceB : uint32_t {};
enum GpuBsdAlphaBlendNegateB : uint32_t {};
enum GpuBsdAlphaBlendSourceC : uint32_t {};
enum GpuBsdAlphaBlendFunctionC : uint32_t {};

namespace DescLayout::Bsd {
using BlendMode = Field<0, 2, 2, GpuBsdBlendMode>;
using ColorBlendSourceA = Field<2, 2, 2, GpuBsdColorBlendSourceA>;
using ColorBlendNegateA = Field<4, 1, 1, GpuBsdColorBlendNegateA>;
using ColorBlendSourceB = Field<5, 2, 2, GpuBsdColorBlendSourceB>;
using ColorBlendNegateB = Field<7, 1, 1, GpuBsdColorBlendNegateB>;
using ColorBlendSourceC = Field<8, 3, 3, GpuBsdColorBlendSourceC>;
using ColorBlendFunctionC = Field<11, 3, 3, GpuBsdColorBlendFunctionC>;
using AlphaBlendSourceA = Field<14, 2, 2, GpuBsdAlphaBlendSourceA>;
using AlphaBlendNegateA = Field<16, 1, 1, GpuBsdAlphaBlendNegateA>;
using AlphaBlendSourceB = Field<17, 2, 2, GpuBsdAlphaBlendSourceB>;
using AlphaBlendNegateB = Field<19, 1, 1, GpuBsdAlphaBlendNegateB>;
using AlphaBlendSourceC = Field<20, 3, 3, GpuBsdAlphaBlendSourceC>;
using AlphaBlendFunctionC = Field<23, 3, 3, GpuBsdAlphaBlendFunctionC>;
using ColorWriteMask = Field<26, 4>;
using SrgbBlend = Field<30, 1, 1, GpuBsdSrgbBlend>;
using UseDest = Field<32, 1, 1, GpuBsdUseDest>;
using ConstEnable = Field<33, 1, 1, GpuBsdConstEnable>;
using AlphaToOneEnable = Field<34, 1, 1, GpuBsdAlphaToOneEnable>;
// A write also clears the reserved bits 36-39.
using Fp16SuppressEnable = Field<35, 1, 5, GpuBsdFp16SuppressEnable>;

// The two solution groups are only ever written whole; their 12-bit value
// has the bit order of a fixed-function blend table solution.
using ColorSolution = Core::MergeDesc<ColorBlendSourceA, ColorBlendNegateA, ColorBlendSourceB, ColorBlendNegateB,
                                      ColorBlendSourceC, ColorBlendFunctionC>;
using AlphaSolution = Core::MergeDesc<AlphaBlendSourceA, AlphaBlendNegateA, AlphaBlendSourceB, AlphaBlendNegateB,
                                      AlphaBlendSourceC, AlphaBlendFunctionC>;

constexpr unsigned BITS = 64;
constexpr unsigned COUNT = 8;
inline constexpr FieldRow kFields[] = {
    Row<BlendMode>("BlendMode"),
    Row<ColorBlendSourceA>("ColorBlendSourceA"),
    Row<ColorBlendNegateA>("ColorBlendNegateA"),
    Row<ColorBlendSourceB>("ColorBlendSourceB"),
    Row<ColorBlendNegateB>("ColorBlendNegateB"),
    Row<ColorBlendSourceC>("ColorBlendSourceC"),
    Row<ColorBlendFunctionC>("ColorBlendFunctionC"),
    Row<AlphaBlendSourceA>("AlphaBlendSourceA"),
    Row<AlphaBlendNegateA>("AlphaBlendNegateA"),
    Row<AlphaBlendSourceB>("AlphaBlendSourceB"),
    Row<AlphaBlendNegateB>("AlphaBlendNegateB"),
    Row<AlphaBlendSourceC>("AlphaBlendSourceC"),
    Row<AlphaBlendFunctionC>("AlphaBlendFunctionC"),
    Row<ColorWriteMask>("ColorWriteMask"),
    Row<SrgbBlend>("SrgbBlend"),
    Row<UseDest>("UseDest"),
    Row<ConstEnable>("ConstEnable"),
    Row<AlphaToOneEnable>("AlphaToOneEnable"),
    Row<Fp16SuppressEnable>("Fp16SuppressEnable"),
};
}  // namespace DescLayout::Bsd

#define KREL_BSD_ENCODE(Field, T) KREL_DESC_ENCODE(GpuBsdSet##Field##Encode, DescLayout::Bsd::Field, T)
KREL_BSD_ENCODE(BlendMode, GpuBsdBlendMode)
KREL_BSD_ENCODE(ColorWriteMask, unsigned int)
KREL_BSD_ENCODE(SrgbBlend, GpuBsdSrgbBlend)
KREL_BSD_ENCODE(UseDest, GpuBsdUseDest)
KREL_BSD_ENCODE(ConstEnable, GpuBsdConstEnable)
KREL_BSD_ENCODE(AlphaToOneEnable, GpuBsdAlphaToOneEnable)
KREL_BSD_ENCODE(Fp16SuppressEnable, GpuBsdFp16SuppressEnable)
#undef KREL_BSD_ENCODE

// An element past the pipeline's attachments: no blending, no constant
// colour, no sRGB blending.
template <typename E>
inline void GpuBsdReset(E& encoder, unsigned base)
{
    GpuBsdSetBlendModeEncode(encoder, GPU_BSD_BLEND_NONE, base);
    GpuBsdSetConstEnableEncode(encoder, GpuBsdConstEnable{0}, base);
    GpuBsdSetSrgbBlendEncode(encoder, GpuBsdSrgbBlend{0}, base);
}

// What the colour-blend state decided for one colour attachment.
struct GpuBsdBlendDecision {
    GpuBsdBlendMode mode = GPU_BSD_BLEND_NONE;
    // Fixed-function solution words of the blend table; their low 12 bits
    // are the groups' values.
    uint32_t colorSolution = 0;
    uint32_t alphaSolution = 0;
    bool solutionReadsDest = false;
    // The attachment's colour write mask and the channels its format has
    // (bit 3 clear for a format without alpha).
    uint32_t writeMask = 0xF;
    uint32_t formatChannels = 0xF;
    bool srgbFormat = false;
};

constexpr uint32_t GPU_BSD_SOLUTION_MASK = 0xFFF;

// One element from a blend decision: the channels written, FP16
// suppression, the mode with what it reads, and sRGB blending only for a
// fixed-function blend of an sRGB attachment.
template <typename E>
inline void GpuBsdWriteBlend(E& encoder, const GpuBsdBlendDecision& d, unsigned base)
{
    GpuBsdSetColorWriteMaskEncode(encoder, d.writeMask & d.formatChannels & 0xFU, base);
    GpuBsdSetFp16SuppressEnableEncode(encoder, GpuBsdFp16SuppressEnable{1}, base);
    switch (d.mode) {
        case GPU_BSD_BLEND_FIXED:
            GpuBsdSetBlendModeEncode(encoder, GPU_BSD_BLEND_FIXED, base);
            EncUtil::SetDesc<DescLayout::Bsd::ColorSolution>(encoder, d.colorSolution & GPU_BSD_SOLUTION_MASK, base);
            EncUtil::SetDesc<DescLayout::Bsd::AlphaSolution>(encoder, d.alphaSolution & GPU_BSD_SOLUTION_MASK, base);
            GpuBsdSetUseDestEncode(encoder, GpuBsdUseDest{d.solutionReadsDest ? 1U : 0U}, base);
            break;
        case GPU_BSD_BLEND_SHADER:
            GpuBsdSetBlendModeEncode(encoder, GPU_BSD_BLEND_SHADER, base);
            GpuBsdSetUseDestEncode(encoder, GpuBsdUseDest{1}, base);
            break;
        default:
            GpuBsdSetBlendModeEncode(encoder, GPU_BSD_BLEND_NONE, base);
            GpuBsdSetUseDestEncode(encoder, GpuBsdUseDest{0}, base);
            break;
    }
    const bool srgb = d.mode == GPU_BSD_BLEND_FIXED && d.srgbFormat;
    GpuBsdSetSrgbBlendEncode(encoder, GpuBsdSrgbBlend{srgb ? 1U : 0U}, base);
}

// Alpha to one lives in element 0: off without multisample state or
// without attachment 0, and never written for an integer attachment 0.
template <typename E>
inline void GpuBsdWriteAlphaToOne(E& encoder, bool multisampleState, bool attachment0, bool integerFormat,
                                  bool alphaToOne, unsigned element0Base)
{
    if (!multisampleState || !attachment0) {
        GpuBsdSetAlphaToOneEnableEncode(encoder, GpuBsdAlphaToOneEnable{0}, element0Base);
        return;
    }
    if (integerFormat) {
        return;
    }
    GpuBsdSetAlphaToOneEnableEncode(encoder, GpuBsdAlphaToOneEnable{alphaToOne ? 1U : 0U}, element0Base);
}

#endif
