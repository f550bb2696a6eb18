// One reader, for every test, of what recording leaves behind: the
// instructions of a command list's words and the jobs their Emits name
// (job header, FCP command in its program, DMA and buffer-clear forms, copy
// commands, set-value and cache-flush fields).  It reads through the same
// layout tables the driver writes with, so a test states expected values,
// not bit positions.
#ifndef UMD_DESC_TESTS_JOB_DECODER_H
#define UMD_DESC_TESTS_JOB_DECODER_H

#include <array>
#include <cstdint>
#include <vector>

#include "umd/desc/cq_format.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/svd_cfd.h"

namespace JobDecoder {

// One queue-command instruction: its header word and payload; a one-word
// instruction (OpCode1 set) keeps the OpCode2 bits of its word.
struct Instruction {
    uint32_t opCode = 0;
    std::vector<uint32_t> words;   // header first
};

struct EmitRecord {
    uint64_t job = 0;
    uint32_t channel = 0;
    bool chainEnd = false;
};

struct Header {
    uint32_t jobType = 0;
    uint32_t jobIndex = 0;
    uint32_t dependencyIndex = 0;
    uint32_t jobBarrier = 0;
    uint32_t suppressPrefetch = 0;
    bool operator==(const Header&) const = default;
};

// The FCP command in bits 0..127 of a job, every form's fields.
struct FcpCommand {
    uint32_t enable = 0;
    uint32_t type = 0;   // 0 program, 1 DMA, 2 buffer clear
    // program
    uint32_t fcpType = 0;
    uint32_t mcuEn = 0;
    uint32_t csharpCount = 0;
    uint32_t pkcCount = 0;
    uint32_t fcpCmdAddr = 0;
    uint32_t csharpAddr = 0;
    uint32_t pkcAddr = 0;
    // DMA: the array's byte address and the command count (stored - 1)
    uint64_t dmaCommands = 0;
    uint32_t dmaCount = 0;
    // buffer clear: first word's byte address, value, words (stored - 1)
    uint64_t clearAddress = 0;
    uint32_t clearValue = 0;
    uint64_t clearWords = 0;
};

struct DmaCommand {
    uint64_t dst = 0;
    uint64_t src = 0;
    uint64_t size = 0;   // bytes (stored - 1)
    bool operator==(const DmaCommand&) const = default;
};

struct SetValue {
    uint64_t writePointer = 0;
    uint32_t valueDescriptor = 0;
    uint64_t immediateValue = 0;
    uint32_t interruptEn = 0;
    uint32_t token = 0;
    bool operator==(const SetValue&) const = default;
};

// The instructions of `count` words, walked as the command processor
// walks them: an instruction with OpCode1 set is one word, else its
// ExtraInfo payload words follow unless its Imm bit is set.  A payload
// running past the end is cut short.
inline std::vector<Instruction> Instructions(const uint32_t* words, uint64_t count)
{
    using namespace Core::CQ;
    std::vector<Instruction> out;
    for (uint64_t i = 0; i < count;) {
        const uint32_t w = words[i];
        Instruction inst;
        inst.opCode = GetField<Cmd::Header::OpCode2>(w);
        uint64_t n = 1;
        if (GetField<Cmd::Header::OpCode1>(w) == 0 && GetField<Cmd::Header::Imm>(w) == 0) {
            n += GetField<Cmd::Header::ExtraInfo>(w);
        }
        for (uint64_t k = 0; k < n && i + k < count; ++k) {
            inst.words.push_back(words[i + k]);
        }
        out.push_back(inst);
        i += n;
    }
    return out;
}

inline std::vector<Instruction> Instructions(const std::vector<uint32_t>& words)
{
    return Instructions(words.data(), words.size());
}

// The address an Emit instruction names.
inline uint64_t EmitAddress(const Instruction& emit)
{
    using namespace Core::CQ;
    return emit.words.size() < 3 ? 0
                                 : emit.words[1] | static_cast<uint64_t>(GetField<Cmd::Emit::AddrHigh>(emit.words[2]))
                                                       << 32;
}

// Every Emit of the words, in order.
inline std::vector<EmitRecord> Emits(const uint32_t* words, uint64_t count)
{
    using namespace Core::CQ;
    std::vector<EmitRecord> out;
    for (const Instruction& inst : Instructions(words, count)) {
        if (inst.opCode != Cmd::Emit::opCode || inst.words.size() != 3) {
            continue;
        }
        EmitRecord e;
        e.channel = GetField<Cmd::Emit::SubChannelType>(inst.words[0]);
        e.job = EmitAddress(inst);
        e.chainEnd = GetField<Cmd::Emit::ChainEndFlag>(inst.words[2]) != 0;
        out.push_back(e);
    }
    return out;
}

inline std::vector<EmitRecord> Emits(const std::vector<uint32_t>& words)
{
    return Emits(words.data(), words.size());
}

inline Header ReadHeader(const void* job)
{
    namespace J = DescLayout::Jdh;
    Header h;
    h.jobType = static_cast<uint32_t>(DescLayout::Load<J::JobType>(job));
    h.jobIndex = static_cast<uint32_t>(DescLayout::Load<J::JobIndex>(job));
    h.dependencyIndex = static_cast<uint32_t>(DescLayout::Load<J::JobDependencyIndex1>(job));
    h.jobBarrier = static_cast<uint32_t>(DescLayout::Load<J::JobBarrier>(job));
    h.suppressPrefetch = static_cast<uint32_t>(DescLayout::Load<J::SuppressPrefetch>(job));
    return h;
}

inline Header ReadHeader(uint64_t job)
{
    return ReadHeader(reinterpret_cast<const void*>(job));
}

inline FcpCommand ReadFcp(const void* job)
{
    namespace F = DescLayout::Fcp;
    FcpCommand c;
    c.enable = static_cast<uint32_t>(DescLayout::Load<F::FcpCmdEnable>(job));
    c.type = static_cast<uint32_t>(DescLayout::Load<F::FcpCmdType>(job));
    c.fcpType = static_cast<uint32_t>(DescLayout::Load<F::_Fcp::FcpType>(job));
    c.mcuEn = static_cast<uint32_t>(DescLayout::Load<F::_Fcp::McuEn>(job));
    c.csharpCount = static_cast<uint32_t>(DescLayout::Load<F::_Fcp::NumCSharpBufEntries>(job));
    c.pkcCount = static_cast<uint32_t>(DescLayout::Load<F::_Fcp::NumPackCmd>(job));
    c.fcpCmdAddr = static_cast<uint32_t>(DescLayout::Load<F::_Fcp::FcpCmdAddr>(job));
    c.csharpAddr = static_cast<uint32_t>(DescLayout::Load<F::_Fcp::CsharpAddr>(job));
    c.pkcAddr = static_cast<uint32_t>(DescLayout::Load<F::_Fcp::PackCmdAddr>(job));
    c.dmaCommands = DescLayout::Load<F::Dma::DmaCmdAddr>(job) << 4;
    c.dmaCount = static_cast<uint32_t>(DescLayout::Load<F::Dma::NumDma>(job)) + 1;
    c.clearAddress = DescLayout::Load<F::Bufclear::BufDstAddr>(job) << 2;
    c.clearValue = static_cast<uint32_t>(DescLayout::Load<F::Bufclear::BufClearValue>(job));
    c.clearWords = DescLayout::Load<F::Bufclear::BufSize>(job) + 1;
    return c;
}

inline FcpCommand ReadFcp(uint64_t job)
{
    return ReadFcp(reinterpret_cast<const void*>(job));
}

inline DmaCommand ReadDmaCommand(const void* command)
{
    namespace D = DescLayout::DmaCmd;
    return {DescLayout::Load<D::DmaDstAddr>(command), DescLayout::Load<D::DmaSrcAddr>(command),
            DescLayout::Load<D::DmaSize>(command) + 1};
}

// The copy commands a DMA job runs.
inline std::vector<DmaCommand> DmaCommands(uint64_t job)
{
    const FcpCommand c = ReadFcp(job);
    std::vector<DmaCommand> out;
    for (uint32_t i = 0; i < c.dmaCount; ++i) {
        out.push_back(ReadDmaCommand(reinterpret_cast<const void*>(c.dmaCommands + i * DescLayout::DmaCmd::BYTES)));
    }
    return out;
}

inline SetValue ReadSetValue(uint64_t job)
{
    namespace S = DescLayout::Svd;
    const void* p = reinterpret_cast<const void*>(job);
    SetValue v;
    v.writePointer = DescLayout::Load<S::WritePointer>(p);
    v.valueDescriptor = static_cast<uint32_t>(DescLayout::Load<S::ValueDescriptor>(p));
    v.immediateValue = DescLayout::Load<S::ImmediateValue>(p);
    v.interruptEn = static_cast<uint32_t>(DescLayout::Load<S::InterruptEn>(p));
    v.token = static_cast<uint32_t>(DescLayout::Load<S::Token>(p));
    return v;
}

// The 16 flag bits of a cache-flush job.
inline uint32_t CacheFlushFlags(uint64_t job)
{
    return static_cast<uint32_t>(DescLayout::Load<DescLayout::Cfd::Flags>(reinterpret_cast<const void*>(job)));
}

// A 32-bit address field of FCP command data, completed with the high
// half of the job that names it.
inline uint64_t Widen(uint32_t low, uint64_t job)
{
    return (job & ~0xFFFFFFFFULL) | low;
}

// The command data of a program job: its {address, units} entries, its
// {entry, offset, units} packages, its command record and first output
// command (units of 16 bytes; the output's address in bytes).
struct ProgramData {
    std::vector<std::array<uint64_t, 2>> entries;
    std::vector<std::array<uint64_t, 3>> packages;
    uint64_t instAddress = 0;
    uint64_t instUnits = 0;
    uint64_t totalUnits = 0;
    uint64_t inputUnits = 0;
    uint64_t numOutput = 0;
    uint64_t dmaOutUnits = 0;
    uint64_t outAddress = 0;
    uint64_t outTcmUnit = 0;
    uint64_t outUnits = 0;
    uint64_t jumpEntries = 0;   // entries with CsharpJumpEn set
    // The bytes entry k names, for its parameter block.
    const uint8_t* Entry(size_t k) const { return reinterpret_cast<const uint8_t*>(entries[k][0]); }
};

inline ProgramData ReadProgram(uint64_t job)
{
    using namespace DescLayout;
    const FcpCommand c = ReadFcp(job);
    ProgramData p;
    const uint8_t* csharp = reinterpret_cast<const uint8_t*>(Widen(c.csharpAddr, job));
    for (uint32_t k = 0; k < c.csharpCount; ++k) {
        const uint8_t* e = csharp + k * FcpCsharp::BYTES;
        p.entries.push_back({Load<FcpCsharp::Address>(e), Load<FcpCsharp::Size>(e)});
        p.jumpEntries += Load<FcpCsharp::CsharpJumpEn>(e);
    }
    const uint8_t* pkc = reinterpret_cast<const uint8_t*>(Widen(c.pkcAddr, job));
    for (uint32_t k = 0; k < c.pkcCount; ++k) {
        const uint8_t* e = pkc + k * FcpPkc::BYTES;
        p.packages.push_back({Load<FcpPkc::Index>(e), Load<FcpPkc::Offset>(e), Load<FcpPkc::Size>(e)});
    }
    const uint64_t commandAddress = Widen(c.fcpCmdAddr, job);
    const uint8_t* command = reinterpret_cast<const uint8_t*>(commandAddress);
    p.instAddress = Load<FcpCmd::FcpInstAddr>(command);
    p.instUnits = Load<FcpCmd::FcpInstSize>(command);
    p.totalUnits = Load<FcpCmd::TotalSize>(command);
    p.inputUnits = Load<FcpCmd::InputSize>(command);
    p.numOutput = Load<FcpCmd::NumOutput>(command);
    p.dmaOutUnits = Load<FcpCmd::DmaOutSize>(command);
    const uint8_t* output = reinterpret_cast<const uint8_t*>(
        Widen(static_cast<uint32_t>(Load<FcpCmd::OutputCmdAddr>(command)), commandAddress));
    p.outAddress = Load<FcpOutCmd::DmaOutAddr>(output) * 16;
    p.outTcmUnit = Load<FcpOutCmd::FcpOutputTcmAddr>(output);
    p.outUnits = Load<FcpOutCmd::DmaOutSize>(output);
    return p;
}

}  // namespace JobDecoder

#endif
