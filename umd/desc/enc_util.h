// The one routine that places a descriptor field: at the descriptor's base
// bit plus the field's offset, through any payload encoder, split in two
// where it would straddle a 64-bit word.  Field properties are compile-time
// constants of the layout types (desc_field.h).
#ifndef UMD_DESC_ENC_UTIL_H
#define UMD_DESC_ENC_UTIL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "umd/desc/desc_field.h"

namespace EncUtil {

constexpr bool CheckBoundaryNonConst(unsigned bitPos, unsigned width)
{
    return (bitPos % 64) + width <= 64;
}

constexpr unsigned ToBits(unsigned bytes)
{
    return bytes * 8;
}

// The carrier of a field's value for an encoder: for direct writes the
// smallest naturally aligned unit holding the field, for instructions 32
// bits up to that size and 64 beyond.
template <typename L, typename Encoder>
struct Access {
    static constexpr unsigned memBits = DescLayout::AccessBits(L::offset, L::writeWidth);
    static constexpr unsigned bits = Encoder::target == 2 ? memBits : (memBits <= 32 ? 32 : 64);
    using type = std::conditional_t<bits == 8, uint8_t,
                                    std::conditional_t<bits == 16, uint16_t,
                                                       std::conditional_t<bits == 32, unsigned int, unsigned long>>>;
};

template <typename L, typename Encoder, typename T>
inline typename Access<L, Encoder>::type ConvValue(T value)
{
    DescLayout::CheckFits<L>(value);
    return static_cast<typename Access<L, Encoder>::type>(DescLayout::Convert<L>(value));
}

// Low part up to the end of the first 64-bit word, then the high part at the
// start of the next; exactly the declared width, reserved bits untouched.
template <typename L, typename Encoder, typename T>
inline void SetDescSplit(Encoder& encoder, T value, unsigned baseBit, unsigned secondBits)
{
    const unsigned long c = ConvValue<L, Encoder>(value);
    const unsigned p = baseBit + L::offset;
    const unsigned low = L::width - secondBits;
    encoder.SetDesc(p, low, static_cast<unsigned long>(c & DescLayout::LowMaskOf(low)));
    encoder.SetDesc(p + low, secondBits, static_cast<unsigned long>(c >> low));
}

template <typename L, typename Encoder, typename T, bool Straddles>
struct SetDescIntnernal;

template <typename L, typename Encoder, typename T>
struct SetDescIntnernal<L, Encoder, T, false> {
    static void Set(Encoder& encoder, T value, unsigned baseBit)
    {
        encoder.SetDesc(baseBit + L::offset, L::writeWidth, ConvValue<L, Encoder>(value));
    }
};

template <typename L, typename Encoder, typename T>
struct SetDescIntnernal<L, Encoder, T, true> {
    static void Set(Encoder& encoder, T value, unsigned baseBit)
    {
        SetDescSplit<L>(encoder, value, baseBit, (L::offset + L::width) % 64);
    }
};

template <typename L, typename Encoder, typename T>
inline void SetDescIntnernalNonConst(Encoder& encoder, T value, unsigned baseBit)
{
    const unsigned p = baseBit + L::offset;
    if (!CheckBoundaryNonConst(p, L::width)) {
        SetDescSplit<L>(encoder, value, baseBit, (p + L::width) % 64);
        return;
    }
    // The reserved bits behind a field are counted from its own 64-bit
    // word; moved by a base of 32 they may reach into the next word, which
    // neither an instruction nor a 64-bit direct write can cover.  The
    // clearing then stops at the word's end.
    unsigned span = L::writeWidth;
    if ((p % 64) + span > 64) {
        span = 64 - p % 64;
    }
    using A = typename Access<L, Encoder>::type;
    if constexpr (Encoder::target == 2 && sizeof(A) < 8) {
        if ((p % (sizeof(A) * 8)) + span > sizeof(A) * 8) {
            encoder.SetDesc(p, span, static_cast<unsigned long>(ConvValue<L, Encoder>(value)));
            return;
        }
    }
    encoder.SetDesc(p, span, ConvValue<L, Encoder>(value));
}

// A full address given to a 32-bit pointer field of an image whose GPU
// address the encoder knows: the target must share the holder's 4 GiB
// window.  Instructions and images of unknown address are not checked.
template <typename L, typename Encoder, typename T>
inline bool PointerTargetAllowed([[maybe_unused]] Encoder& encoder, [[maybe_unused]] T value,
                                 [[maybe_unused]] unsigned baseBit)
{
    if constexpr (L::conv == DescLayout::Conv::LowBits && Encoder::target == 2 && sizeof(T) == 8 &&
                  requires { encoder.PointerTargetAllowed(0U, uint64_t{0}); }) {
        return encoder.PointerTargetAllowed(baseBit + L::offset, static_cast<uint64_t>(value));
    } else {
        return true;
    }
}

template <typename L, typename Encoder, typename T>
inline void SetDesc(Encoder& encoder, T value, unsigned baseBit)
{
    if (!PointerTargetAllowed<L>(encoder, value, baseBit)) {
        return;
    }
    constexpr bool straddles = (L::offset % 64) + L::width > 64;
    if (baseBit % 64 == 0) {
        SetDescIntnernal<L, Encoder, T, straddles>::Set(encoder, value, baseBit);
    } else {
        SetDescIntnernalNonConst<L, Encoder, T>(encoder, value, baseBit);
    }
}

// The prebuilt form: one SetDesc field into a fixed slot of a word array.
template <typename Encoder, unsigned Slot, unsigned BaseBit, typename L, typename Array, typename T>
inline void SetDesc(Array& array, T value)
{
    constexpr unsigned bitPtr = BaseBit + L::offset;
    static_assert((bitPtr % 64) + L::writeWidth <= 64, "a prebuilt field lies within one 64-bit word");
    Encoder::template SetDescPayload<Slot>(array, bitPtr, L::writeWidth,
                                           static_cast<typename Access<L, Encoder>::type>(ConvValue<L, Encoder>(value)));
}

// Base bit of an embedded sub-descriptor, and of one element of an array of
// them.
template <typename S>
constexpr unsigned GetOffset(unsigned baseBit)
{
    return baseBit + S::offset;
}

template <typename S>
constexpr unsigned GetOffset(unsigned index, unsigned baseBit)
{
    return baseBit + S::offset + index * S::stride;
}

// Writes a fixed set of pre-packed values: the announced header (target 1),
// then each value at its base bit in order.
template <typename Encoder, typename... Values>
inline void SetPrepacked(Encoder& encoder, const Values&... values)
{
    encoder.SetDescHeaderCount(sizeof...(Values));
    (SetDesc<typename Values::Layout, Encoder>(encoder, values.value, Values::baseBit), ...);
}

}  // namespace EncUtil

#endif
