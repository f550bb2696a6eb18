/*
 * Walks command lists for one queue, turning each instruction into a change to descriptor memory
 * (the TCM), GPU memory or the render-enable state, or into a job on a channel. RunSubmitted
 * checks a list's shape and passes it to Run, which steps through a private copy; Step decodes one
 * instruction and dispatches it to a handler. Handlers report failure through Fail, and the
 * recorded fault makes later runs return false at once until Reset clears it. GPU memory is
 * reached only through the caller's CpMemory callback, where null means the range is not mapped.
 */
#include "platform/kmd/kmd_cp.h"

#include <string.h>

#include "umd/desc/cq_format.h"
#include "umd/utils/core/bits.h"

namespace Kmd {

// The totals are created on the first call; C++ makes initialisation of a function-local static
// thread-safe, so callers racing to be first still share one object.
Totals& ProcessTotals()
{
    // Never destroyed: executors and unload hooks may still count after the
    // process's static destructors ran.
    static Totals* totals = new Totals();
    return *totals;
}


namespace {

using namespace Core::CQ;

// Joins a 48-bit address from two words. The upper half of the high word is masked off because
// callers pass words that also carry other fields, such as a copy's size: low 0x1000 with high
// 0x00040002 gives 0x200001000.
uint64_t Addr48(uint32_t low, uint32_t highWord)
{
    return static_cast<uint64_t>(highWord & 0xFFFFU) << 32 | low;
}

}  // namespace

// Drops pending jobs without running them and zeroes the descriptor memory. Held channels, the job
// hook, the follow switches and the last-fault pair are left as they were.
void CommandProcessor::Reset()
{
    m_tcm.fill(0);
    for (std::vector<CpEmit>& e : m_emits) {
        e.clear();
    }
    m_fault = CP_FAULT_NONE;
    m_faultWord = 0;
    m_barrierFlags = 0;
    // Mode 1 is the unconditional one: RenderEnabled then never reads the semaphore address.
    m_renderMode = 1;
    m_renderSem = 0;
    m_renderPayload = 0;
    for (std::deque<CpJob>& q : m_pending) {
        q.clear();
    }
    m_jobs.clear();
    m_completedIndices.clear();
    m_chainIndices.clear();
    m_chainDependencies.clear();
    m_nextSequence = 0;
    m_faultPointer = CP_POINTER_NONE;
}

size_t CommandProcessor::PendingJobs() const
{
    size_t n = 0;
    for (const std::deque<CpJob>& q : m_pending) {
        n += q.size();
    }
    return n;
}

// Always returns false, so a handler can record a fault and leave in one statement. The pointer is
// overwritten too, so a fault without a record does not keep the previous one's.
bool CommandProcessor::Fail(CpFault fault, CpPointer pointer)
{
    m_fault = fault;
    m_faultPointer = pointer;
    m_lastFault = fault;
    m_lastFaultPointer = pointer;
    return false;
}

bool CommandProcessor::Run(uint64_t address, uint32_t words, const CpMemory& memory)
{
    if (m_fault != CP_FAULT_NONE) {
        return false;
    }
    if (words == 0) {
        return true;
    }
    const uint8_t* bytes = memory.bytes(memory.user, address, static_cast<uint64_t>(words) * 4U);
    if (bytes == nullptr || (address & 3U) != 0) {
        return Fail(CP_FAULT_BAD_LIST);
    }
    // The list is copied first: instructions that store to memory may
    // overwrite the list itself, and the front end has already fetched it.
    std::vector<uint32_t> list(words);
    memcpy(list.data(), bytes, static_cast<size_t>(words) * 4U);
    uint32_t at = 0;
    while (at < words) {
        uint32_t length = 1;
        if (!Step(list.data() + at, words - at, length, memory)) {
            // The position is kept in words from the list's start. Instructions before it have
            // already taken effect and are not undone.
            m_faultWord = at;
            return false;
        }
        at += length;
    }
    return true;
}

bool CommandProcessor::RunSubmitted(uint64_t address, uint32_t words, const CpMemory& memory)
{
    if (m_fault != CP_FAULT_NONE) {
        return false;
    }
    // An entry of no words names no list: there is nothing to run.
    if (words == 0) {
        return true;
    }
    constexpr uint32_t UNIT_WORDS = 8;
    const uint8_t* bytes = memory.bytes(memory.user, address, static_cast<uint64_t>(words) * 4U);
    // Checked before the mapping result, so 12 words at an unmapped address report the shape
    // fault, while 16 words there report the bad list.
    if (words % UNIT_WORDS != 0) {
        return Fail(CP_FAULT_BAD_LIST_SHAPE);
    }
    if (bytes == nullptr || (address & 3U) != 0) {
        return Fail(CP_FAULT_BAD_LIST);
    }
    std::vector<uint32_t> list(words);
    memcpy(list.data(), bytes, static_cast<size_t>(words) * 4U);
    // Walk the instructions to find the last one that is not padding.
    uint32_t last = UINT32_MAX;
    for (uint32_t at = 0; at < words;) {
        if (list[at] == 0) {
            ++at;
            continue;
        }
        if (GetField<Cmd::Header::OpCode1>(list[at]) != 0) {
            return Run(address, words, memory);  // the walk reports the opcode itself
        }
        last = at;
        const uint32_t length = InstructionWords(list[at]);
        // A length of 0 still advances one word, so this walk always ends. An Emit cut off by the
        // list's end passes here, and Step then reports it as truncated.
        at += length == 0 ? 1 : length;
    }
    // UINT32_MAX means every word was padding; such a list is refused, with the fault placed at
    // word 0.
    if (last == UINT32_MAX || GetField<Cmd::Header::OpCode2>(list[last]) != Cmd::Emit::opCode ||
        GetField<Cmd::Header::Imm>(list[last]) != 0) {
        m_faultWord = last == UINT32_MAX ? 0 : last;
        return Fail(CP_FAULT_BAD_LIST_SHAPE);
    }
    return Run(address, words, memory);
}

bool CommandProcessor::Step(const uint32_t* p, uint32_t left, uint32_t& length, const CpMemory& memory)
{
    const uint32_t header = p[0];
    if (header == 0) {
        length = 1;
        return true;
    }
    const uint32_t op = GetField<Cmd::Header::OpCode2>(header);
    const bool imm = GetField<Cmd::Header::Imm>(header) != 0;
    const uint32_t extra = GetField<Cmd::Header::ExtraInfo>(header);
    if (GetField<Cmd::Header::OpCode1>(header) != 0) {
        return Fail(CP_FAULT_UNKNOWN_OPCODE);
    }
    length = InstructionWords(header);
    // Must come before any payload read: it keeps the handlers inside the copied list.
    if (length > left) {
        return Fail(CP_FAULT_TRUNCATED);
    }
    const uint32_t* payload = p + 1;
    auto expect = [&](uint32_t payloadWords) { return !imm && extra == payloadWords; };
    switch (op) {
    case Cmd::Barrier::opCode:
        if (!imm) {
            return Fail(CP_FAULT_BAD_FORM);
        }
        // Copies are complete when their instruction returns; the flags
        // are kept for inspection.
        m_barrierFlags = GetField<Cmd::Barrier::Flags>(header);
        return true;
    case Cmd::Emit::opCode: {
        if (!expect(Cmd::Emit::payloadWords)) {
            return Fail(CP_FAULT_BAD_FORM);
        }
        CpEmit emit;
        emit.address = Addr48(payload[0], payload[1]);
        emit.chainEnd = GetField<Cmd::Emit::ChainEndFlag>(payload[1]) != 0;
        const uint32_t channel = GetField<Cmd::Header::SubChannelType>(header);
        // Recorded before the job is handed over, so an emit whose job faults still shows in the
        // history.
        KeepInHistory(m_emits[channel], emit);
        return EmitJob(channel, emit.address, emit.chainEnd, memory);
    }
    case Cmd::SetDesc::opCode:
        if (imm || extra % 3 != 0) {
            return Fail(CP_FAULT_BAD_FORM);
        }
        // Each field takes three words: position and length, then the value's low and high halves.
        // Triples written before a failing one stay written.
        for (uint32_t i = 0; i < extra; i += 3) {
            if (!SetDescField(payload[i], payload[i + 1], payload[i + 2])) {
                return false;
            }
        }
        return true;
    case Cmd::SetDescIndirect::opCode:
        if (imm || extra % 2 != 0) {
            return Fail(CP_FAULT_BAD_FORM);
        }
        // Pairs apply in order, so a later pair can copy bits an earlier one has just written.
        for (uint32_t i = 0; i < extra; i += 2) {
            if (!CopyBits(payload[i], payload[i + 1])) {
                return false;
            }
        }
        return true;
    case Cmd::LdSt::opCode:
        return expect(Cmd::LdSt::payloadWords) ? LdSt(payload, memory) : Fail(CP_FAULT_BAD_FORM);
    case Cmd::M2M::opCode:
        return expect(Cmd::M2M::payloadWords) ? M2M(payload, memory) : Fail(CP_FAULT_BAD_FORM);
    case Cmd::SetRenderEnable::opCode: {
        if (!expect(Cmd::SetRenderEnable::payloadWords)) {
            return Fail(CP_FAULT_BAD_FORM);
        }
        const uint32_t mode = GetField<Cmd::SetRenderEnable::renderFlagMode>(payload[1]);
        const uint64_t sem = Addr48(payload[0], payload[1]);
        // The condition is checked before any render state changes, so a fault leaves the former
        // condition in place.
        if (mode != 1 && memory.bytes(memory.user, sem, 4) == nullptr) {
            return Fail(CP_FAULT_BAD_ADDRESS);
        }
        m_renderMode = mode;
        m_renderSem = sem;
        m_renderPayload = static_cast<uint64_t>(payload[3]) << 32 | payload[2];
        return true;
    }
    default:
        return Fail(CP_FAULT_UNKNOWN_OPCODE);
    }
}

// The length field holds the length minus one. Bit pointer 100 with length 8 edits the 64-bit word
// at byte 8, from bit 36; pointer 60 with length 8 would end at bit 68 and faults. A 16-bit
// pointer reaches at most byte 8184, so the 8-byte access stays within the TCM.
bool CommandProcessor::SetDescField(uint32_t a, uint32_t b, uint32_t c)
{
    const uint32_t bitPtr = GetField<Cmd::SetDesc::BitPtr>(a);
    const uint32_t length = GetField<Cmd::SetDesc::BitLength>(a) + 1;
    if (length > 64 || bitPtr % 64 + length > 64) {
        return Fail(CP_FAULT_BAD_BITS);
    }
    uint64_t word = 0;
    memcpy(&word, m_tcm.data() + bitPtr / 64 * 8, 8);
    const uint64_t value = static_cast<uint64_t>(c) << 32 | b;
    word = Utils::SetBits<uint64_t>(word, value, bitPtr % 64, length);
    memcpy(m_tcm.data() + bitPtr / 64 * 8, &word, 8);
    return true;
}

// Source and destination are each confined to one 64-bit word. Both are read before the write, so
// they may share a word.
bool CommandProcessor::CopyBits(uint32_t a, uint32_t b)
{
    const uint32_t dst = GetField<Cmd::SetDescIndirect::DstOffset>(a);
    const uint32_t length = GetField<Cmd::SetDescIndirect::BitLength>(a) + 1;
    const uint32_t src = GetField<Cmd::SetDescIndirect::SrcOffset>(b);
    if (length > 64 || dst % 64 + length > 64 || src % 64 + length > 64) {
        return Fail(CP_FAULT_BAD_BITS);
    }
    uint64_t s = 0;
    uint64_t d = 0;
    memcpy(&s, m_tcm.data() + src / 64 * 8, 8);
    memcpy(&d, m_tcm.data() + dst / 64 * 8, 8);
    d = Utils::SetBits<uint64_t>(d, Utils::ExtractBits<uint64_t>(s, src % 64, length), dst % 64, length);
    memcpy(m_tcm.data() + dst / 64 * 8, &d, 8);
    return true;
}

bool CommandProcessor::LdSt(const uint32_t* p, const CpMemory& memory)
{
    const uint64_t addr = Addr48(p[0], p[1]);
    const uint32_t size = GetField<Cmd::LdSt::SizeInByte>(p[1]);
    const uint32_t tcm = GetField<Cmd::LdSt::TcmByteAddr>(p[2]);
    const bool load = GetField<Cmd::LdSt::InOut>(p[2]) != 0;
    if ((p[2] >> 17) != 0) {
        return Fail(CP_FAULT_BAD_FORM);
    }
    if (size == 0) {
        return true;
    }
    // Summed in 64 bits so that it cannot wrap: offset 8190 with size 4 gives 8194, past the 8192
    // bytes, and faults.
    if (static_cast<uint64_t>(tcm) + size > CP_TCM_BYTES) {
        return Fail(CP_FAULT_BAD_TCM_RANGE);
    }
    uint8_t* bytes = memory.bytes(memory.user, addr, size);
    if (bytes == nullptr) {
        return Fail(CP_FAULT_BAD_ADDRESS);
    }
    // A load goes from GPU memory into the TCM, a store the other way.
    if (load) {
        memcpy(m_tcm.data() + tcm, bytes, size);
    } else {
        memcpy(bytes, m_tcm.data() + tcm, size);
    }
    return true;
}

bool CommandProcessor::M2M(const uint32_t* p, const CpMemory& memory)
{
    const uint64_t dst = Addr48(p[0], p[1]);
    const uint32_t size = GetField<Cmd::M2M::Size>(p[1]);
    const uint64_t src = Addr48(p[2], p[3]);
    if (size == 0) {
        return true;
    }
    uint8_t* to = memory.bytes(memory.user, dst, size);
    const uint8_t* from = memory.bytes(memory.user, src, size);
    if (to == nullptr || from == nullptr) {
        return Fail(CP_FAULT_BAD_ADDRESS);
    }
    // The ranges may overlap, which memcpy does not allow. Both were looked up first, so a bad
    // address faults before any byte moves.
    memmove(to, from, size);
    return true;
}

bool CommandProcessor::RenderEnabled(const CpMemory& memory) const
{
    // Modes other than 4 and 5 place no condition on rendering.
    if (m_renderMode != 4 && m_renderMode != 5) {
        return true;
    }
    const uint8_t* bytes = memory.bytes(memory.user, m_renderSem, 4);
    // A semaphore no longer mapped by the time it is read counts as rendering off, not as a fault.
    if (bytes == nullptr) {
        return false;
    }
    uint32_t value = 0;
    memcpy(&value, bytes, 4);
    return m_renderMode == 4 ? value != 0 : value == 0;
}

}  // namespace Kmd
