// The payload encoders every descriptor writer writes through.  Target 1
// records queue-command instructions into a command-list pool or a payload
// vector; target 2 writes the bits straight into a CPU-visible image (and,
// where it has a pool, still records what only the queue can do); target 3
// discards everything.  Descriptor code is written once as templates over
// the encoder type.
#ifndef UMD_DESC_PAYLOAD_ENCODER_H
#define UMD_DESC_PAYLOAD_ENCODER_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/desc_field.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace Core {

enum Target : int { TARGET_CMD = 1, TARGET_MEMORY = 2, TARGET_DISCARD = 3 };

template <int T, typename Pool>
class PayloadEncoder;

namespace CQ {

// Appends one SetDesc field (no header) to a pool or payload vector.
template <typename Pool, typename V>
inline void SetDescInternal(Pool& pool, unsigned bitPtr, unsigned bitLength, V value)
{
    const std::array<uint32_t, 3> words = SetDescWords(bitPtr, bitLength, value);
    pool.PutWords(words.data(), 3);
}

template <typename Pool>
inline void SetRenderEnableInternal(Pool& pool, unsigned mode, unsigned long semAddr, unsigned long payload)
{
    const std::array<uint32_t, 5> words = SetRenderEnableWords(mode, semAddr, payload);
    pool.PutWords(words.data(), 5);
}

template <typename Pool>
inline void EmitFastCheckInternal(Pool& pool, int32_t channel, unsigned long addr, bool chainEnd, const char* name)
{
    pool.FastCheckEmitInfo(channel, addr, chainEnd, name);
    const std::array<uint32_t, 3> words = EmitWords(channel, addr, chainEnd);
    pool.PutWords(words.data(), 3);
    AppendJob(pool, addr, name);
}

// Emit with the pool's check and record (targets 1 and 2 over a pool).
template <typename Pool>
inline void EmitInternal(Pool& pool, int32_t channel, unsigned long addr, bool chainEnd, const char* name)
{
    pool.CheckEmitInfo(channel, addr, chainEnd, name);
    const std::array<uint32_t, 3> words = EmitWords(channel, addr, chainEnd);
    pool.PutWords(words.data(), 3);
    AppendJob(pool, addr, name);
    if (!pool.HasError()) {
        pool.SetEmitInfo(channel, chainEnd);
    }
}

// Replays recorded instruction words into a target-2 encoder's image; what
// must still run on the queue goes to the payload vector.
class InstEncoder {
public:
    template <typename Encoder>
    static void Encode(Encoder& encoder, CommandPayloads* payloads, const unsigned int* words, uint64_t count);
};

}  // namespace CQ

// ---- target 1 ---------------------------------------------------------------

template <typename Pool>
class CmdEncoderBase {
public:
    static constexpr int target = TARGET_CMD;

    explicit CmdEncoderBase(Pool* pool) : m_pool(pool), m_handler{&HeaderEnd, &HeaderBegin, this} {}
    CmdEncoderBase(const CmdEncoderBase& other) : m_pool(other.m_pool), m_handler{&HeaderEnd, &HeaderBegin, this}, m_count(other.m_count) {}
    CmdEncoderBase& operator=(const CmdEncoderBase& other)
    {
        m_pool = other.m_pool;
        m_count = other.m_count;
        return *this;
    }

    Pool* GetCmdList() const { return m_pool; }
    uint32_t GetCount() const { return m_count; }

    void SetDesc(unsigned bitPos, unsigned width, unsigned value)
    {
        CQ::SetDescInternal(*m_pool, bitPos, width, value);
        ++m_count;
    }
    void SetDesc(unsigned bitPos, unsigned width, unsigned long value)
    {
        CQ::SetDescInternal(*m_pool, bitPos, width, value);
        ++m_count;
    }

    template <unsigned Slot, typename Array, typename V>
    static void SetDescPayload(Array& array, unsigned bitPos, unsigned width, V value)
    {
        CQ::SetDescPayloadInternal<Slot>(array, bitPos, width, value);
    }

    void BeginSetDesc(unsigned expectedWrites)
    {
        PutHeader(*m_pool, &m_handler, 3U * expectedWrites);
        m_count = 0;
    }
    void EndSetDesc() { m_pool->FillHeader(CQ::GetSetDescHeader(m_count)); }
    void SetDescHeaderCount(unsigned n)
    {
        PutWithCount(*m_pool, 3U * n + 1U, CQ::GetSetDescHeader(n));
        m_count = 0;
    }
    static void HeaderEnd(void* encoder) { static_cast<CmdEncoderBase*>(encoder)->EndSetDesc(); }
    static void HeaderBegin(void* encoder) { static_cast<CmdEncoderBase*>(encoder)->BeginSetDesc(0); }

    // Appends a filled prebuilt block of SetDesc fields behind a header that
    // reserved room for it, and counts its fields.
    template <size_t N>
    void AppendPayload(const std::array<unsigned int, N>& block)
    {
        static_assert(N % 3 == 0 && N > 0);
        if constexpr (std::is_same_v<Pool, CommandListPool>) {
            m_pool->PutReserved(block.data(), N);
        } else {
            m_pool->PutWords(block.data(), N);
        }
        m_count += N / 3;
    }

    void Encode(const Utils::Vector<unsigned int>& words)
    {
        if constexpr (std::is_same_v<Pool, CommandListPool>) {
            m_pool->Put(words);
        } else {
            if (words.Size() <= UINT32_MAX) {
                m_pool->PutWords(words.Data(), static_cast<uint32_t>(words.Size()));
            }
        }
    }

protected:
    Pool* m_pool;
    HeaderHandler m_handler;
    uint32_t m_count = 0;
};

// The pool encoders are templates over the pool type so that only the
// code that uses them needs the pool's definition.
template <typename Pool>
    requires std::is_same_v<Pool, CommandListPool>
class PayloadEncoder<1, Pool> : public CmdEncoderBase<Pool> {
    using Base = CmdEncoderBase<Pool>;
    using Base::m_pool;

public:
    explicit PayloadEncoder(Pool* pool) : Base(pool) {}

    using Base::SetDesc;
    void SetDesc(unsigned bitPos, unsigned width, int value) { SetDesc(bitPos, width, static_cast<unsigned>(value)); }

    void GetOrCreateCommandList(int32_t) {}

    void SetSingleDescIndirect(unsigned srcBit, unsigned dstBit, unsigned width)
    {
        const std::array<uint32_t, 3> words = CQ::SetDescIndirectWords(srcBit, dstBit, width);
        m_pool->PutWords(words.data(), 3);
    }
    void LoadFromMem(unsigned long addr, unsigned tcmByteAddr, unsigned size)
    {
        const std::array<uint32_t, 4> words = CQ::LdStWords(addr, tcmByteAddr, size, true);
        m_pool->PutWords(words.data(), 4);
    }
    void Emit(int32_t channel, unsigned long addr, bool chainEnd, const char* name, bool = false)
    {
        CQ::EmitInternal(*m_pool, channel, addr, chainEnd, name);
    }
    void EmitFastCheck(int32_t channel, unsigned long addr, bool chainEnd, const char* name, bool = false)
    {
        CQ::EmitFastCheckInternal(*m_pool, channel, addr, chainEnd, name);
    }
    void Barrier(unsigned flags) { Put(*m_pool, CQ::BarrierWord(flags)); }
    void SetNop() { Put(*m_pool, 0U); }
    void SetRenderEnable(unsigned mode, unsigned long semAddr, unsigned long payload)
    {
        CQ::SetRenderEnableInternal(*m_pool, mode, semAddr, payload);
    }
};

template <>
class PayloadEncoder<1, CommandPayloads> : public CmdEncoderBase<CommandPayloads> {
public:
    explicit PayloadEncoder(CommandPayloads* payloads) : CmdEncoderBase(payloads) {}
};

// ---- target 2 ---------------------------------------------------------------

// Direct writes into an image that stands for the bit positions from the
// base bit on.  A position below the base or a unit past the image's end is
// refused: nothing is written.
template <typename Pool>
class MemEncoderBase {
public:
    static constexpr int target = TARGET_MEMORY;

    MemEncoderBase(Pool* pool, void* data, unsigned long size, unsigned baseBit, unsigned long)
        : m_pool(pool), m_data(static_cast<uint8_t*>(data)), m_size(size), m_baseBit(baseBit)
    {
    }

    Pool* GetCmdList() const { return m_pool; }
    void* GetData() const { return m_data; }
    unsigned long GetSize() const { return m_size; }
    unsigned GetBaseBit() const { return m_baseBit; }

    void SetCmdArea(void* data, unsigned long size, unsigned baseBit)
    {
        m_data = static_cast<uint8_t*>(data);
        m_size = size;
        m_baseBit = baseBit;
        m_gpuAddress = 0;
    }

    // The GPU address of the image's first byte, for an image in GPU
    // memory.  A reader rebuilds a 32-bit pointer with the upper half of
    // the address of the record that holds it, so once the address is known
    // a pointer whose target lies in another 4 GiB window is refused
    // (counted in debug builds) instead of being written cut.  0: unknown,
    // nothing is checked (images in host memory).  A null target is the
    // absence of one and always allowed.
    void SetGpuAddress(uint64_t address) { m_gpuAddress = address; }
    uint64_t GetGpuAddress() const { return m_gpuAddress; }

    bool PointerTargetAllowed(unsigned bitPos, uint64_t target) const
    {
        if (m_gpuAddress == 0 || target == 0 || bitPos < m_baseBit) {
            return true;
        }
        return DescLayout::PointerInWindow(m_gpuAddress + (bitPos - m_baseBit) / 8, target);
    }

    // One field into the unit of the value's size that holds it.  A field
    // that crosses that unit (a small value type at a base that moves the
    // field across a unit boundary) goes through the next larger unit
    // instead; one that crosses a 64-bit word of the image is refused and,
    // in debug builds, counted: no write is ever cut.
    template <typename V>
    void SetSingleDesc(unsigned bitPos, unsigned width, V value)
    {
        static_assert(std::is_unsigned_v<V>);
        constexpr unsigned bits = sizeof(V) * 8;
        if (width == 0 || width > bits || bitPos < m_baseBit || m_data == nullptr) {
            return;
        }
        const unsigned rel = bitPos - m_baseBit;
        if ((rel % bits) + width > bits) {
            if constexpr (bits < 64) {
                using Wider = std::conditional_t<bits == 8, uint16_t, std::conditional_t<bits == 16, uint32_t, uint64_t>>;
                SetSingleDesc<Wider>(bitPos, width, static_cast<Wider>(value));
            } else {
                DescLayout::NoteMisfit();
            }
            return;
        }
        const uint64_t byteOffset = static_cast<uint64_t>(rel / bits) * sizeof(V);
        if (byteOffset + sizeof(V) > m_size) {
            return;
        }
        V unit;
        memcpy_s(&unit, sizeof(unit), m_data + byteOffset, sizeof(V));
        unit = Utils::SetBits<V>(unit, value, rel % bits, width);
        memcpy_s(m_data + byteOffset, sizeof(V), &unit, sizeof(V));
    }

    void SetDesc(unsigned bitPos, unsigned width, uint8_t value) { SetSingleDesc<uint8_t>(bitPos, width, value); }
    void SetDesc(unsigned bitPos, unsigned width, uint16_t value) { SetSingleDesc<uint16_t>(bitPos, width, value); }
    void SetDesc(unsigned bitPos, unsigned width, unsigned value) { SetSingleDesc<unsigned>(bitPos, width, value); }
    void SetDesc(unsigned bitPos, unsigned width, unsigned long value)
    {
        SetSingleDesc<unsigned long>(bitPos, width, value);
    }

    void BeginSetDesc(unsigned) {}
    void EndSetDesc() {}
    void SetDescHeaderCount(unsigned) {}

protected:
    // The 64-bit unit holding image bit rel, or null outside the image.
    uint8_t* Unit64(unsigned bitPos)
    {
        if (bitPos < m_baseBit || m_data == nullptr) {
            return nullptr;
        }
        const uint64_t byteOffset = static_cast<uint64_t>((bitPos - m_baseBit) / 64) * 8;
        return byteOffset + 8 <= m_size ? m_data + byteOffset : nullptr;
    }

    Pool* m_pool;
    uint8_t* m_data;
    unsigned long m_size;
    unsigned m_baseBit;
    uint64_t m_gpuAddress = 0;
};

template <typename Pool>
    requires std::is_same_v<Pool, CommandListPool>
class PayloadEncoder<2, Pool> : public MemEncoderBase<Pool> {
    using Base = MemEncoderBase<Pool>;
    using Base::m_pool;

public:
    using Base::Base;
    PayloadEncoder(Pool* pool, void* data, unsigned long size, unsigned baseBit) : Base(pool, data, size, baseBit, 0)
    {
    }

    void Emit(int32_t channel, unsigned long addr, bool chainEnd, const char* name, bool = false)
    {
        if (m_pool != nullptr) {
            CQ::EmitInternal(*m_pool, channel, addr, chainEnd, name);
        }
    }
    // Loads into and stores out of the descriptor memory are done on the
    // CPU here; only barriers for queue copies reach the pool.
    void Barrier(unsigned flags)
    {
        if (m_pool != nullptr && (flags & 0xCU) != 0) {
            Put(*m_pool, CQ::BarrierWord(flags));
        }
    }
};

template <>
class PayloadEncoder<2, CommandPayloads> : public MemEncoderBase<CommandPayloads> {
public:
    using MemEncoderBase::MemEncoderBase;
    PayloadEncoder(CommandPayloads* payloads, void* data, unsigned long size, unsigned baseBit)
        : MemEncoderBase(payloads, data, size, baseBit, 0)
    {
    }

    void SetSingleDescIndirect(unsigned srcBit, unsigned dstBit, unsigned width)
    {
        uint8_t* src = Unit64(srcBit);
        uint8_t* dst = Unit64(dstBit);
        if (src == nullptr || dst == nullptr || width == 0 || width > 64) {
            return;
        }
        uint64_t s = 0;
        uint64_t d = 0;
        memcpy_s(&s, 8, src, 8);
        memcpy_s(&d, 8, dst, 8);
        const uint64_t bits = Utils::ExtractBits<uint64_t>(s, (srcBit - m_baseBit) % 64, width);
        d = Utils::SetBits<uint64_t>(d, bits, (dstBit - m_baseBit) % 64, width);
        memcpy_s(dst, 8, &d, 8);
    }

    // Copies between the image and memory at a same-VA address.  An image
    // offset below the image's start is refused; a load larger than the
    // rest of the image copies nothing and clears that rest; a store is
    // bounded by the image like the load.
    void LdSt(unsigned long addr, unsigned tcmByteAddr, unsigned size, bool load)
    {
        const unsigned baseByte = m_baseBit / 8;
        if (size == 0 || tcmByteAddr < baseByte || m_data == nullptr || addr == 0) {
            return;
        }
        const uint64_t c = tcmByteAddr - baseByte;
        if (c > m_size) {
            return;
        }
        void* memory = reinterpret_cast<void*>(addr);
        if (load) {
            memcpy_s(m_data + c, m_size - c, memory, size);
        } else if (size <= m_size - c) {
            memcpy_s(memory, size, m_data + c, size);
        }
    }

    void M2M(unsigned subChannel, unsigned long dst, unsigned long src, unsigned size)
    {
        if (m_pool == nullptr) {
            return;
        }
        while (size > CQ::MAX_COPY_BYTES) {
            const std::array<uint32_t, 5> words = CQ::M2MWords(subChannel, dst, src, CQ::MAX_COPY_BYTES);
            m_pool->PutWords(words.data(), 5);
            dst += CQ::MAX_COPY_BYTES;
            src += CQ::MAX_COPY_BYTES;
            size -= CQ::MAX_COPY_BYTES;
        }
        const std::array<uint32_t, 5> words = CQ::M2MWords(subChannel, dst, src, size);
        m_pool->PutWords(words.data(), 5);
    }

    void Encode(const Utils::Vector<unsigned int>& words)
    {
        CQ::InstEncoder::Encode(*this, m_pool, words.Data(), words.Size());
    }
};

template <>
class PayloadEncoder<2, CommandList> : public MemEncoderBase<CommandList> {
public:
    using MemEncoderBase::MemEncoderBase;
    PayloadEncoder(CommandList* list, void* data, unsigned long size, unsigned baseBit)
        : MemEncoderBase(list, data, size, baseBit, 0)
    {
    }
};

template <>
class PayloadEncoder<2, void> : public MemEncoderBase<void> {
public:
    using MemEncoderBase::MemEncoderBase;
    PayloadEncoder(void* pointer, void* data, unsigned long size, unsigned baseBit)
        : MemEncoderBase(pointer, data, size, baseBit, 0)
    {
    }
};

// ---- target 3 ---------------------------------------------------------------

template <typename Pool>
class DiscardEncoderBase {
public:
    static constexpr int target = TARGET_DISCARD;
    Pool* GetCmdList() const { return nullptr; }
    template <typename V>
    void SetDesc(unsigned, unsigned, V)
    {
    }
    void BeginSetDesc(unsigned) {}
    void EndSetDesc() {}
    void SetDescHeaderCount(unsigned) {}
    void Emit(int32_t, unsigned long, bool, const char*, bool = false) {}
    void Barrier(unsigned) {}
};

template <>
class PayloadEncoder<3, void> : public DiscardEncoderBase<void> {
public:
    explicit PayloadEncoder(void* = nullptr) {}
};

template <>
class PayloadEncoder<3, CommandListPool> : public DiscardEncoderBase<CommandListPool> {
public:
    explicit PayloadEncoder(CommandListPool* = nullptr) {}
};

// ---- replay -----------------------------------------------------------------

template <typename Encoder>
void CQ::InstEncoder::Encode(Encoder& encoder, CommandPayloads* payloads, const unsigned int* words, uint64_t count)
{
    uint64_t a = 0;
    while (a < count) {
        const uint32_t header = words[a];
        const uint32_t op = GetField<Cmd::Header::OpCode2>(header);
        const uint32_t extra = GetField<Cmd::Header::ExtraInfo>(header);
        const bool imm = GetField<Cmd::Header::Imm>(header) != 0;
        uint64_t length = 1;
        if (op == Cmd::LdSt::opCode) {
            length = 1 + Cmd::LdSt::payloadWords;
        } else if (op == Cmd::M2M::opCode) {
            length = 1 + Cmd::M2M::payloadWords;
        } else if (op != Cmd::Nop::opCode && !imm) {
            length = 1 + static_cast<uint64_t>(extra);
        }
        // A stream cut inside an instruction ends the replay there.
        if (length > count - a) {
            return;
        }
        const unsigned int* p = words + a + 1;
        switch (op) {
        case Cmd::Nop::opCode:
            break;
        case Cmd::SetDesc::opCode:
            for (uint32_t i = 0; i + 3 <= extra; i += 3) {
                const unsigned bitPtr = GetField<Cmd::SetDesc::BitPtr>(p[i]);
                const unsigned len = GetField<Cmd::SetDesc::BitLength>(p[i]) + 1;
                unsigned long value = p[i + 1];
                if (len > 32) {
                    value |= static_cast<unsigned long>(p[i + 2]) << 32;
                }
                encoder.SetDesc(bitPtr, len, value);
            }
            break;
        case Cmd::SetDescIndirect::opCode:
            for (uint32_t i = 0; i + 2 <= extra; i += 2) {
                encoder.SetSingleDescIndirect(GetField<Cmd::SetDescIndirect::SrcOffset>(p[i + 1]),
                                              GetField<Cmd::SetDescIndirect::DstOffset>(p[i]),
                                              GetField<Cmd::SetDescIndirect::BitLength>(p[i]) + 1);
            }
            break;
        case Cmd::LdSt::opCode:
            encoder.LdSt(static_cast<unsigned long>(GetField<Cmd::LdSt::AddrHigh>(p[1])) << 32 | p[0],
                         GetField<Cmd::LdSt::TcmByteAddr>(p[2]), GetField<Cmd::LdSt::SizeInByte>(p[1]),
                         GetField<Cmd::LdSt::InOut>(p[2]) != 0);
            break;
        case Cmd::M2M::opCode:
            encoder.M2M(0, static_cast<unsigned long>(GetField<Cmd::M2M::DstMemAddrHigh>(p[1])) << 32 | p[0],
                        static_cast<unsigned long>(GetField<Cmd::M2M::SrcMemAddrHigh>(p[3])) << 32 | p[2],
                        GetField<Cmd::M2M::Size>(p[1]));
            break;
        default:
            if (payloads != nullptr) {
                payloads->PutWords(words + a, static_cast<uint32_t>(length));
            }
            break;
        }
        a += length;
    }
}

}  // namespace Core

#endif
