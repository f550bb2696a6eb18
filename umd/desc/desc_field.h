// Hardware descriptor fields as data.  Every field of every descriptor is a
// type carrying its first bit, declared width, write width (the width plus
// the reserved bits an unsplit write clears behind it), value type and
// conversion; groups of adjacent fields pack into one value.  The same
// definitions serve the driver's encoders, the in-memory accessors and the
// emulated device that reads the records back, so there is one place that
// says where a field lives.
//
// This header is pure data plus the one bit routine for records in memory;
// it includes nothing of the driver so that the kernel model can use it.
#ifndef UMD_DESC_DESC_FIELD_H
#define UMD_DESC_DESC_FIELD_H

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "umd/utils/core/bits.h"

namespace DescLayout {

// What is stored for a value: the value, the value minus one (sizes and
// counts the hardware holds minus one; 0 becomes all ones), a float's
// IEEE-754 single-precision bits, or the low bits of a wider address (a
// 32-bit pointer field given a full GPU address: nothing to report).
enum class Conv : uint8_t { None, MinusOne, FloatBits, LowBits };

template <unsigned Off, unsigned W, unsigned WW = W, typename T = unsigned int, Conv C = Conv::None>
struct Field {
    static_assert(W >= 1 && W <= 64, "a field is 1 to 64 bits wide");
    static_assert(WW >= W && WW <= 64, "the write width covers the field and stays within 64 bits");
    static_assert((Off % 64) + WW <= 64 || WW == W, "reserved bits never run past the field's 64-bit word");
    static constexpr unsigned offset = Off;
    static constexpr unsigned width = W;
    static constexpr unsigned writeWidth = WW;
    static constexpr Conv conv = C;
    using FieldType = T;
};

// An embedded sub-descriptor (a job header inside a job descriptor, the FCP
// command state inside the header): only its place.
template <unsigned Off>
struct Sub {
    static constexpr unsigned offset = Off;
};

// An array of embedded sub-descriptors of a fixed stride.
template <unsigned Off, unsigned Stride>
struct SubArray {
    static constexpr unsigned offset = Off;
    static constexpr unsigned stride = Stride;
};

// A row of a descriptor's field table, for dumps, tests and the kernel
// model's readers.  Rows are made from the field types, never typed twice.
struct FieldRow {
    const char* name;
    unsigned offset;
    unsigned width;
    unsigned writeWidth;
    bool minusOne;
};

template <typename F>
constexpr FieldRow Row(const char* name)
{
    return FieldRow{name, F::offset, F::width, F::writeWidth, F::conv == Conv::MinusOne};
}

// Smallest naturally aligned unit of 8, 16, 32 or 64 bits that holds a field
// of write width ww at offset off; 64 for a field that straddles 64 bits.
constexpr unsigned AccessBits(unsigned off, unsigned ww)
{
    for (unsigned size = 8; size <= 32; size *= 2) {
        if (off % size + ww <= size) {
            return size;
        }
    }
    return 64;
}

template <unsigned Bits>
using UIntOf = std::conditional_t<
    Bits == 8, uint8_t,
    std::conditional_t<Bits == 16, uint16_t, std::conditional_t<Bits == 32, uint32_t, uint64_t>>>;

// The unsigned carrier of a field value: enumerations and integers
// zero-extended, a float as its bit pattern.
template <typename U, typename T>
constexpr U Carrier(T value)
{
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, float>) {
        return static_cast<U>(F32ToU32(value));
    } else if constexpr (std::is_enum_v<V>) {
        using B = std::make_unsigned_t<std::underlying_type_t<V>>;
        return static_cast<U>(static_cast<B>(value));
    } else if constexpr (std::is_same_v<V, bool>) {
        return static_cast<U>(value ? 1U : 0U);
    } else {
        return static_cast<U>(static_cast<std::make_unsigned_t<V>>(value));
    }
}

template <unsigned Bits>
constexpr uint64_t LowMask()
{
    if constexpr (Bits >= 64) {
        return ~0ULL;
    } else {
        return (1ULL << Bits) - 1;
    }
}

inline uint64_t LowMaskOf(unsigned bits)
{
    return bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
}

// The stored value of a field, before truncation to its carrier.
template <typename L, typename T>
constexpr uint64_t Convert(T value)
{
    uint64_t raw = Carrier<uint64_t>(value);
    if constexpr (L::conv == Conv::MinusOne) {
        raw -= 1;
    }
    return raw;
}

// Debug builds count every value that does not fit its field (a minus-one
// field given 0 included).  Writes go on as in release builds, masked or
// truncated; the count lets tests and tools see the caller's mistake.
inline std::atomic<uint64_t> g_fieldOverflows{0};

inline uint64_t FieldOverflowCount()
{
    return g_fieldOverflows.load(std::memory_order_relaxed);
}

// A value or position the caller should never have passed: counted in
// debug builds, nothing in release builds.
inline void NoteMisfit()
{
#ifndef NDEBUG
    g_fieldOverflows.fetch_add(1, std::memory_order_relaxed);
#endif
}

// A 32-bit pointer field holds the low half of a GPU address; a reader
// takes the upper half from the address of the record that holds the
// pointer (Utils::GpuDescriptorAddrGet64addrFrom32addr).  Command memory
// keeps such records and their targets in one 4 GiB window; a target
// outside the holder's window is the writer's mistake, counted in debug
// builds and refused (false).
inline bool PointerInWindow(uint64_t holderAddress, uint64_t target)
{
    if ((holderAddress >> 32) != (target >> 32)) {
        NoteMisfit();
        return false;
    }
    return true;
}

template <typename L, typename T>
inline void CheckFits([[maybe_unused]] T value)
{
#ifndef NDEBUG
    if constexpr (L::conv != Conv::FloatBits && L::conv != Conv::LowBits && L::width < 64) {
        const uint64_t raw = Carrier<uint64_t>(value);
        bool fits = (raw >> L::width) == 0;
        if constexpr (L::conv == Conv::MinusOne) {
            fits = raw != 0 && ((raw - 1) >> L::width) == 0;
        }
        if (!fits) {
            g_fieldOverflows.fetch_add(1, std::memory_order_relaxed);
        }
    } else if constexpr (L::conv == Conv::MinusOne) {
        if (Carrier<uint64_t>(value) == 0) {
            g_fieldOverflows.fetch_add(1, std::memory_order_relaxed);
        }
    }
#endif
}

// ---- records in memory ------------------------------------------------------
// Bit n of a record is bit n mod 8 of byte n / 8.  PutBits changes exactly
// the width bits at bit and nothing else; GetBits reads them zero-extended.

// A field within eight bytes is one load (and, for PutBits, one store) of
// just the bytes it spans: on this byte order bit n mod 8 of byte n / 8 is
// bit n of the word.  With a layout's constant offset and width that is a
// few instructions, where the loops below cost a round per byte (a table
// build reads a descriptor's address for every slice it copies).  No byte
// beyond the field is touched.
inline bool FieldInOneWord(unsigned bit, unsigned width)
{
    return width != 0 && bit % 8 + width <= 64;
}

inline size_t FieldSpanBytes(unsigned bit, unsigned width)
{
    return Utils::DivCeil(bit % 8 + width, 8U);
}

inline uint64_t LoadFieldWord(const uint8_t* bytes, unsigned bit, unsigned width)
{
    uint64_t word = 0;
    std::memcpy(&word, bytes + bit / 8, FieldSpanBytes(bit, width));
    return word;
}

inline void PutBits(void* record, unsigned bit, unsigned width, uint64_t value)
{
    uint8_t* bytes = static_cast<uint8_t*>(record);
    value &= LowMaskOf(width);
    if constexpr (std::endian::native == std::endian::little) {
        if (FieldInOneWord(bit, width)) {
            const uint64_t mask = LowMaskOf(width) << (bit % 8);
            const uint64_t word = (LoadFieldWord(bytes, bit, width) & ~mask) | (value << (bit % 8));
            std::memcpy(bytes + bit / 8, &word, FieldSpanBytes(bit, width));
            return;
        }
    }
    unsigned done = 0;
    while (done < width) {
        const unsigned at = bit + done;
        const unsigned shift = at % 8;
        const unsigned take = (8 - shift) < (width - done) ? (8 - shift) : (width - done);
        const uint8_t mask = static_cast<uint8_t>(((1U << take) - 1U) << shift);
        const uint8_t part = static_cast<uint8_t>(((value >> done) << shift) & mask);
        bytes[at / 8] = static_cast<uint8_t>((bytes[at / 8] & ~mask) | part);
        done += take;
    }
}

inline uint64_t GetBits(const void* record, unsigned bit, unsigned width)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(record);
    if constexpr (std::endian::native == std::endian::little) {
        if (FieldInOneWord(bit, width)) {
            return (LoadFieldWord(bytes, bit, width) >> (bit % 8)) & LowMaskOf(width);
        }
    }
    uint64_t value = 0;
    unsigned done = 0;
    while (done < width) {
        const unsigned at = bit + done;
        const unsigned shift = at % 8;
        const unsigned take = (8 - shift) < (width - done) ? (8 - shift) : (width - done);
        const uint64_t part = (bytes[at / 8] >> shift) & ((1U << take) - 1U);
        value |= part << done;
        done += take;
    }
    return value;
}

// In-memory setter and getter of a field of a record whose bit 0 is at
// record: the value is converted, masked to the declared width and stored
// into the field's bits only.
template <typename L, typename T>
inline void Store(void* record, T value)
{
    CheckFits<L>(value);
    PutBits(record, L::offset, L::width, Convert<L>(value));
}

template <typename L>
inline uint64_t Load(const void* record)
{
    return GetBits(record, L::offset, L::width);
}

// One value spread over several fields, as an address too wide for one
// field or a count the hardware reads in pieces: from the value's bit
// FirstBit up, each piece in turn takes as many bits as it is wide, lowest
// piece first.  The pieces hold the value's bits as they are (their own
// conversions do not apply); the spread's conversion applies to the whole
// value.  Bits below FirstBit and above the last piece are not stored.
template <unsigned FirstBit, Conv C, typename... Pieces>
struct Spread {
    static_assert(sizeof...(Pieces) >= 2, "a spread has two pieces or more");
    static_assert(C == Conv::None || C == Conv::MinusOne, "a spread stores the value or the value minus one");
    static constexpr unsigned firstBit = FirstBit;
    static constexpr unsigned bits = (Pieces::width + ...);
    static_assert(FirstBit + bits <= 64, "a spread covers at most 64 bits of its value");

    static void Store(void* record, uint64_t value)
    {
        if constexpr (C == Conv::MinusOne) {
            value -= 1;
        }
        value >>= FirstBit;
        ((PutBits(record, Pieces::offset, Pieces::width, value), value >>= Pieces::width), ...);
    }

    static uint64_t Load(const void* record)
    {
        uint64_t value = 0;
        unsigned at = FirstBit;
        ((value |= GetBits(record, Pieces::offset, Pieces::width) << at, at += Pieces::width), ...);
        if constexpr (C == Conv::MinusOne) {
            value += 1;
        }
        return value;
    }
};

// A reader for records of known size: false when the field lies outside.
template <typename L>
inline bool LoadChecked(const void* record, size_t bytes, uint64_t& value)
{
    if (L::offset + L::width > bytes * 8) {
        return false;
    }
    value = GetBits(record, L::offset, L::width);
    return true;
}

}  // namespace DescLayout

namespace Core {

// Several adjacent fields written as one value.  Members follow each other
// without gaps, lowest offset first; the group value is 32 bits when the
// group lies within one 32-bit unit, else 64.
template <typename... M>
struct MergeDesc;

namespace MergeDetail {
template <typename F, typename... R>
struct First {
    using type = F;
};
template <typename... M>
struct Last;
template <typename F>
struct Last<F> {
    using type = F;
};
template <typename F, typename S, typename... R>
struct Last<F, S, R...> {
    using type = typename Last<S, R...>::type;
};
// Members are listed from the lowest bit up and do not overlap; reserved
// bits may lie between them (the FCP command words have such gaps).
template <typename... M>
constexpr bool Ascending()
{
    unsigned offsets[] = {M::offset...};
    unsigned widths[] = {M::width...};
    for (size_t i = 1; i < sizeof...(M); ++i) {
        if (offsets[i] < offsets[i - 1] + widths[i - 1]) {
            return false;
        }
    }
    return true;
}
template <typename T>
struct IsMerge : std::false_type {};
template <typename... M>
struct IsMerge<MergeDesc<M...>> : std::true_type {};
}  // namespace MergeDetail

template <typename... M>
struct MergeDesc {
    static_assert(sizeof...(M) >= 1);
    static_assert(MergeDetail::Ascending<M...>(), "group members are listed from the lowest bit up");
    using FirstMember = typename MergeDetail::First<M...>::type;
    using LastMember = typename MergeDetail::Last<M...>::type;
    static constexpr unsigned offset = FirstMember::offset;
    // From the first member's first bit to the last member's last: the sum
    // of the member widths when they follow each other without gaps.
    static constexpr unsigned width = LastMember::offset + LastMember::width - offset;
    static constexpr unsigned writeWidth = LastMember::offset + LastMember::writeWidth - offset;
    static constexpr DescLayout::Conv conv = DescLayout::Conv::None;
    static constexpr unsigned valueBits = (offset % 32) + width <= 32 ? 32 : 64;
    using ValueType = std::conditional_t<valueBits == 32, unsigned int, unsigned long>;
    // A group of one field takes that field's value type.
    using FieldType = std::conditional_t<sizeof...(M) == 1, typename FirstMember::FieldType, ValueType>;
    static_assert(width <= 64, "a group is at most 64 bits");

    // One member converted, masked to its width (unless its top bit is the
    // group value's top bit) and moved to its place in the group value.
    template <typename F, typename T>
    static constexpr ValueType PackInternal(T value)
    {
        constexpr unsigned shift = F::offset - offset;
        uint64_t v = 0;
        if constexpr (MergeDetail::IsMerge<F>::value) {
            // A member that is a group of one field packs with that field's
            // conversion; a member group of several fields is given packed.
            if constexpr (requires { F::Pack(value); }) {
                v = F::Pack(value);
            } else {
                v = static_cast<uint64_t>(value);
            }
        } else {
            v = DescLayout::Convert<F>(value);
            if (!std::is_constant_evaluated()) {
                DescLayout::CheckFits<F>(value);
            }
        }
        if constexpr (shift + F::width != valueBits) {
            v &= DescLayout::LowMask<F::width>();
        }
        return static_cast<ValueType>(v << shift);
    }

    static constexpr ValueType Pack(typename M::FieldType... values)
    {
        return static_cast<ValueType>((PackInternal<M>(values) | ...));
    }
};

// A group of one group takes an already packed value unchanged: how a
// pre-packed value is written.
template <typename... M>
struct MergeDesc<MergeDesc<M...>> {
    using Inner = MergeDesc<M...>;
    static constexpr unsigned offset = Inner::offset;
    static constexpr unsigned width = Inner::width;
    static constexpr unsigned writeWidth = Inner::writeWidth;
    static constexpr DescLayout::Conv conv = DescLayout::Conv::None;
    static constexpr unsigned valueBits = Inner::valueBits;
    using ValueType = typename Inner::ValueType;
    using FieldType = ValueType;
    static constexpr ValueType Pack(ValueType value) { return value; }
};

// A value to be written at a fixed base bit, already packed.
template <unsigned BaseBit, typename Group>
struct GetDesc {
    static constexpr unsigned baseBit = BaseBit;
    using Layout = MergeDesc<Group>;
    using ValueType = typename Layout::ValueType;
    explicit constexpr GetDesc(ValueType v) : value(v) {}
    ValueType value;
};

// Value to carrier: integers and enumerations zero-extended, a float as its
// bit pattern.
template <typename U, typename T>
constexpr U GetValue(T value)
{
    return DescLayout::Carrier<U>(value);
}

namespace Private {

template <typename U, typename T>
constexpr U GetValue(T value)
{
    return DescLayout::Carrier<U>(value);
}

// A field described by a member of a plain record at a byte offset: the
// internal-uniform block and the sample-location word of the command area.
template <typename T, unsigned ByteOffset>
struct FieldInfo {
    using FieldType = std::remove_cvref_t<T>;
    static constexpr unsigned offset = 8 * ByteOffset;
    static constexpr unsigned width = sizeof(FieldType) * 8;
    static constexpr unsigned writeWidth = width;
    static constexpr DescLayout::Conv conv =
        std::is_same_v<FieldType, float> ? DescLayout::Conv::FloatBits : DescLayout::Conv::None;
};

}  // namespace Private

inline unsigned ToLo32Bit(unsigned long v)
{
    return static_cast<unsigned>(v & 0xFFFFFFFFUL);
}

inline unsigned ToHi32Bit(unsigned long v)
{
    return static_cast<unsigned>(v >> 32);
}

}  // namespace Core

#endif
