// The queue-command instruction words the command processor executes: the
// constant header of each instruction, the place of every field, the
// packers that build words and the readers that decode them.  Header-only
// and free of driver dependencies: the recorders and the emulated command
// processor decode the same definitions.
#ifndef UMD_DESC_CQ_FORMAT_H
#define UMD_DESC_CQ_FORMAT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "umd/desc/desc_field.h"

namespace Gpu {

// The job channel an Emit hands its chain to.  Channel numbers above 7 land
// on their value modulo 8 in the header.
enum EmitChannel : int32_t {
    EMIT_CHANNEL_NONE = -1,
    EMIT_CHANNEL_RENDER = 0,
    EMIT_CHANNEL_BINNING = 1,   // binning, tiling and frame-start jobs
    EMIT_CHANNEL_COMPUTE = 2,
    EMIT_CHANNEL_TRANSFER = 3,  // FCP DMA and buffer-clear jobs
    EMIT_CHANNEL_NULL = 4,      // null jobs ahead of deferred lists
    EMIT_CHANNEL_GEOMETRY_COMPUTE = 10,
};

// The sub-channel field of an instruction header.
enum CqInstSubChannelType : uint32_t {
    CQ_SUB_CHANNEL_0 = 0,
    CQ_SUB_CHANNEL_1 = 1,
    CQ_SUB_CHANNEL_2 = 2,
};

struct EmitMask {
    uint32_t channels = 0;
    void Append(int32_t channel) { channels |= 1U << (static_cast<uint32_t>(channel) & 7U); }
};

}  // namespace Gpu

namespace Core::CQ {

// One field of an instruction word: packed as (v << Shift) & PackMask, read
// as (w >> Shift) & ReadMask.  Fields reaching bit 31 from bit 16 are packed
// without a mask; their callers keep values below 65536.
template <unsigned Shift, uint32_t PackMask, uint32_t ReadMask>
struct WordField {
    static constexpr unsigned shift = Shift;
    static constexpr uint32_t packMask = PackMask;
    static constexpr uint32_t readMask = ReadMask;
};

using LowHalf = WordField<0, 0xFFFFU, 0xFFFFU>;
using HighHalf = WordField<16, 0xFFFFFFFFU, 0xFFFFU>;
using Whole = WordField<0, 0xFFFFFFFFU, 0xFFFFFFFFU>;
using Bit16 = WordField<16, 0x10000U, 1U>;

namespace Cmd {

struct Header {
    using OpCode1 = WordField<0, 0x1U, 0x1U>;
    using OpCode2 = WordField<1, 0x7FEU, 0x3FFU>;
    using Imm = WordField<11, 0x800U, 0x1U>;
    using SubChannelType = WordField<13, 0xE000U, 0x7U>;
    using ExtraInfo = HighHalf;
};

// Each instruction: its opcode, its constant header word and the number of
// payload words its writers append (per triple/pair for SetDesc forms).
struct Nop {
    static constexpr uint32_t opCode = 0;
    static constexpr uint32_t header = 0x00000000U;
    static constexpr uint32_t payloadWords = 0;
};

struct Barrier {
    static constexpr uint32_t opCode = 10;
    static constexpr uint32_t header = 0x00000814U;
    static constexpr uint32_t payloadWords = 0;
    using Flags = WordField<16, 0xF0000U, 0xFU>;
};

struct Emit {
    static constexpr uint32_t opCode = 11;
    static constexpr uint32_t header = 0x00021016U;
    static constexpr uint32_t payloadWords = 2;
    using SubChannelType = Header::SubChannelType;
    using AddrLow = Whole;
    using AddrHigh = LowHalf;
    using ChainEndFlag = Bit16;
};

struct SetDesc {
    static constexpr uint32_t opCode = 12;
    static constexpr uint32_t header = 0x00000018U;
    static constexpr uint32_t payloadWords = 3;   // per field
    using Count = HighHalf;
    using BitPtr = LowHalf;
    using BitLength = HighHalf;
    using ValueLow = Whole;
    using ValueHigh = Whole;
};

struct SetDescIndirect {
    static constexpr uint32_t opCode = 13;
    static constexpr uint32_t header = 0x0002001AU;
    static constexpr uint32_t payloadWords = 2;   // per copy
    using DstOffset = LowHalf;
    using BitLength = HighHalf;
    using SrcOffset = LowHalf;
};

struct LdSt {
    static constexpr uint32_t opCode = 14;
    static constexpr uint32_t header = 0x0003001CU;
    static constexpr uint32_t payloadWords = 3;
    using AddrLow = Whole;
    using AddrHigh = LowHalf;
    using SizeInByte = HighHalf;
    using TcmByteAddr = LowHalf;
    using InOut = Bit16;
};

struct M2M {
    static constexpr uint32_t opCode = 15;
    static constexpr uint32_t header = 0x0004001EU;
    static constexpr uint32_t payloadWords = 4;
    using SubChannelType = Header::SubChannelType;
    using DstMemAddrLow = Whole;
    using DstMemAddrHigh = LowHalf;
    using Size = HighHalf;
    using SrcMemAddrLow = Whole;
    using SrcMemAddrHigh = LowHalf;
};

struct SetRenderEnable {
    static constexpr uint32_t opCode = 18;
    static constexpr uint32_t header = 0x00040024U;
    static constexpr uint32_t payloadWords = 4;
    using SemAddrLow = Whole;
    using SemAddrHigh = LowHalf;
    using renderFlagMode = HighHalf;
    using SemPayloadLow = Whole;
    using SemPayloadHigh = Whole;
};

}  // namespace Cmd

// Largest byte count of one LdSt or M2M.
constexpr uint32_t MAX_COPY_BYTES = 65535;
// Barrier flags the recorders write.
constexpr uint32_t BARRIER_AFTER_LOAD = 1;
constexpr uint32_t BARRIER_AFTER_STORE = 2;
constexpr uint32_t BARRIER_AFTER_M2M = 4;

template <typename... F>
struct Field {
    template <typename G>
    static constexpr uint32_t PackInternal(uint32_t value)
    {
        return (value << G::shift) & G::packMask;
    }
    static constexpr uint32_t Pack(std::conditional_t<true, uint32_t, F>... values)
    {
        return (PackInternal<F>(values) | ...);
    }
};

template <typename F>
constexpr uint32_t GetField(uint32_t word)
{
    return (word >> F::shift) & F::readMask;
}

template <typename Cmd>
struct CmdListHeader {
    // The constant header as a type of its own, for appends that take the
    // header word by type.
    struct Value {
        static constexpr uint32_t word = Cmd::header;
        constexpr operator uint32_t() const { return word; }
    };
    template <typename F>
    static constexpr uint32_t Pack(uint32_t value)
    {
        return Cmd::header | Field<F>::Pack(value);
    }
};

constexpr uint32_t GetSetDescHeader(unsigned n)
{
    return n == 0 ? 0U : CmdListHeader<Cmd::SetDesc>::Pack<Cmd::SetDesc::Count>(3U * n);
}

// Number of words an instruction occupies, its header included.
constexpr uint32_t InstructionWords(uint32_t header)
{
    return 1U + (GetField<Cmd::Header::Imm>(header) != 0 ? 0U : GetField<Cmd::Header::ExtraInfo>(header));
}

// The three words of one SetDesc field.
inline std::array<uint32_t, 3> SetDescWords(unsigned bitPtr, unsigned bitLength, unsigned long value)
{
    return {Field<Cmd::SetDesc::BitPtr, Cmd::SetDesc::BitLength>::Pack(bitPtr, bitLength - 1),
            Field<Cmd::SetDesc::ValueLow>::Pack(ToLo32Bit(value)),
            Field<Cmd::SetDesc::ValueHigh>::Pack(bitLength > 32 ? ToHi32Bit(value) : 0U)};
}

inline std::array<uint32_t, 3> SetDescWords(unsigned bitPtr, unsigned bitLength, unsigned value)
{
    return {Field<Cmd::SetDesc::BitPtr, Cmd::SetDesc::BitLength>::Pack(bitPtr, bitLength - 1),
            Field<Cmd::SetDesc::ValueLow>::Pack(value), 0U};
}

template <unsigned Slot, typename Array, typename V>
inline void SetDescPayloadInternal(Array& array, unsigned bitPtr, unsigned bitLength, V value)
{
    static_assert(Slot % 3 == 0 && Slot + 3 <= std::tuple_size_v<Array>, "a slot is three words inside the array");
    static_assert(std::is_same_v<V, unsigned> || std::is_same_v<V, unsigned long>);
    const std::array<uint32_t, 3> words = SetDescWords(bitPtr, bitLength, value);
    array[Slot] = words[0];
    array[Slot + 1] = words[1];
    array[Slot + 2] = words[2];
}

// Copies instruction words one 32-bit word at a time.  The words copied
// are mostly stored moments before, one word per store (the packers
// above); a wider load spanning two such stores cannot be served from the
// store buffer and waits until both reach the cache, which cost a draw
// more than the copy itself.  The empty asm keeps the compiler from
// merging the copy into wider loads again.
inline void CopyWords(uint32_t* dst, const uint32_t* src, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t word = src[i];
        asm("" : "+r"(word));
        dst[i] = word;
    }
}

// The same for a whole instruction, unrolled: a load and a store a word.
template <size_t N>
inline void CopyWords(uint32_t* dst, const std::array<uint32_t, N>& src)
{
#pragma GCC unroll 64
    for (size_t i = 0; i < N; ++i) {
        uint32_t word = src[i];
        asm("" : "+r"(word));
        dst[i] = word;
    }
}

inline std::array<uint32_t, 3> EmitWords(int32_t channel, unsigned long addr, bool chainEnd)
{
    return {CmdListHeader<Cmd::Emit>::Pack<Cmd::Emit::SubChannelType>(static_cast<uint32_t>(channel)),
            Field<Cmd::Emit::AddrLow>::Pack(ToLo32Bit(addr)),
            Field<Cmd::Emit::AddrHigh, Cmd::Emit::ChainEndFlag>::Pack(ToHi32Bit(addr), chainEnd ? 1U : 0U)};
}

inline std::array<uint32_t, 4> LdStWords(unsigned long addr, unsigned tcmByteAddr, unsigned size, bool load)
{
    return {CmdListHeader<Cmd::LdSt>::Value::word, Field<Cmd::LdSt::AddrLow>::Pack(ToLo32Bit(addr)),
            Field<Cmd::LdSt::AddrHigh, Cmd::LdSt::SizeInByte>::Pack(ToHi32Bit(addr), size),
            Field<Cmd::LdSt::TcmByteAddr, Cmd::LdSt::InOut>::Pack(tcmByteAddr, load ? 1U : 0U)};
}

inline std::array<uint32_t, 5> M2MWords(unsigned subChannel, unsigned long dst, unsigned long src, unsigned size)
{
    return {CmdListHeader<Cmd::M2M>::Pack<Cmd::M2M::SubChannelType>(subChannel),
            Field<Cmd::M2M::DstMemAddrLow>::Pack(ToLo32Bit(dst)),
            Field<Cmd::M2M::DstMemAddrHigh, Cmd::M2M::Size>::Pack(ToHi32Bit(dst), size),
            Field<Cmd::M2M::SrcMemAddrLow>::Pack(ToLo32Bit(src)),
            Field<Cmd::M2M::SrcMemAddrHigh>::Pack(ToHi32Bit(src))};
}

inline std::array<uint32_t, 5> SetRenderEnableWords(unsigned mode, unsigned long semAddr, unsigned long payload)
{
    return {CmdListHeader<Cmd::SetRenderEnable>::Value::word,
            Field<Cmd::SetRenderEnable::SemAddrLow>::Pack(ToLo32Bit(semAddr)),
            Field<Cmd::SetRenderEnable::SemAddrHigh, Cmd::SetRenderEnable::renderFlagMode>::Pack(ToHi32Bit(semAddr),
                                                                                                mode),
            Field<Cmd::SetRenderEnable::SemPayloadLow>::Pack(ToLo32Bit(payload)),
            Field<Cmd::SetRenderEnable::SemPayloadHigh>::Pack(ToHi32Bit(payload))};
}

inline std::array<uint32_t, 3> SetDescIndirectWords(unsigned srcBit, unsigned dstBit, unsigned width)
{
    return {CmdListHeader<Cmd::SetDescIndirect>::Value::word,
            Field<Cmd::SetDescIndirect::DstOffset, Cmd::SetDescIndirect::BitLength>::Pack(dstBit, width - 1),
            Field<Cmd::SetDescIndirect::SrcOffset>::Pack(srcBit)};
}

constexpr uint32_t BarrierWord(unsigned flags)
{
    return CmdListHeader<Cmd::Barrier>::Pack<Cmd::Barrier::Flags>(flags);
}

// Sets or clears the chain-end flag of an Emit already written: the byte
// holding bits 16-23 of its third word becomes 1 or 0.
inline void ModifyChainEnd(unsigned* emitInstruction, bool chainEnd)
{
    unsigned char* byte = reinterpret_cast<unsigned char*>(emitInstruction + 2) + 2;
    *byte = chainEnd ? 1U : 0U;
}

}  // namespace Core::CQ

#endif
