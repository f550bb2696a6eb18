// The FCP constant-folding code generator, run on a small model of the FCP:
// an RV32IF (+ the two Zfh conversions) interpreter with the DMA packages,
// the local memory's input and output areas, a stack and stand-in firmware
// routines at their fixed addresses.  Results are checked against the
// expressions evaluated on the CPU, never against the generator's words.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "cpom_context_fixture.h"
#include "gles/base/cctx_context.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/fcp/cpom_fcp_codegen.h"

namespace fcp_codegen_test {

uint32_t Bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

float Float(uint32_t u)
{
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// ---------------------------------------------------------------------------
// The machine.

constexpr uint32_t CODE_BASE = 0x10000;
// The three memory areas lie apart from each other in rising order: code, local memory, stack.
// Store relies on the order, because an address below TCM_BASE is in the code or outside memory.
constexpr uint32_t TCM_BASE = 0x40000;
constexpr uint32_t TCM_BYTES = 0x4000;
constexpr uint32_t STACK_TOP = 0x80000;
constexpr uint32_t STACK_BYTES = 0x1000;
// Lies outside the modelled memory, so the final jump of a chunk cannot be confused with a fetch;
// RunChunk ends its loop when pc gets here.
constexpr uint32_t RETURN_ADDRESS = 0xFFF00;
// The pattern registers hold at entry. The register number is ORed into it, so each register
// starts with a value of its own and an unrestored one shows.
constexpr uint32_t SENTINEL = 0x5A5A0000;

// The firmware's routines as this model provides them.
float FirmwareA(float x) { return sqrtf(x); }
// Evaluate calls these same functions for the expected values, so the tests can ask for identical
// bits without depending on how a real routine rounds.
float FirmwareB(float x) { return 1.0f / sqrtf(x); }
float FirmwareC(float x) { return exp2f(x); }
float FirmwareD(float x) { return log2f(x); }

// fmin and fmax as RV32F defines them: -0 is below +0, and a NaN operand
// yields the other operand.
float RvMin(float a, float b) { return a == b ? (signbit(a) ? a : b) : fminf(a, b); }
// For equal operands fmaxf may return either zero, so the sign decides: the maximum of -0 and +0
// is +0, and RvMin gives -0. Other operands go to the library, which already prefers a number over
// a NaN.
float RvMax(float a, float b) { return a == b ? (signbit(a) ? b : a) : fmaxf(a, b); }

uint32_t ToHalf(uint32_t bits) { return 0xFFFF0000u | [](float f) { _Float16 h = static_cast<_Float16>(f); uint16_t u; memcpy(&u, &h, 2); return u; }(Float(bits)); }
uint32_t FromHalf(uint32_t bits)
{
    const uint16_t u = static_cast<uint16_t>(bits);
    _Float16 h;
    memcpy(&h, &u, 2);
    return Bits(static_cast<float>(h));
}

// Both register files hold bit patterns, so halves, NaN payloads and -0 pass through loads, moves
// and stores untouched. RunChunk calls Step until pc reaches the return address, fault gets a text
// or the step limit is hit; after a fault the register state has no meaning.
struct Machine {
    uint32_t x[32] = {};
    uint32_t f[32] = {};
    uint32_t pc = CODE_BASE;
    std::vector<uint8_t> code;
    std::vector<uint8_t> tcm = std::vector<uint8_t>(TCM_BYTES);
    std::vector<uint8_t> stack = std::vector<uint8_t>(STACK_BYTES);
    uint32_t written = 0;  // integer registers written, as a mask
    std::string fault;
    uint64_t steps = 0;

    // Maps an address to the host byte behind it, or returns null when none of the three range
    // checks holds. The code area is bounded by the real code length, so a fetch that runs off the
    // end of a chunk becomes a fault.
    uint8_t* At(uint32_t address, uint32_t bytes)
    {
        if (address >= CODE_BASE && address + bytes <= CODE_BASE + code.size()) {
            return &code[address - CODE_BASE];
        }
        if (address >= TCM_BASE && address + bytes <= TCM_BASE + TCM_BYTES) {
            return &tcm[address - TCM_BASE];
        }
        if (address >= STACK_TOP - STACK_BYTES && address + bytes <= STACK_TOP) {
            return &stack[address - (STACK_TOP - STACK_BYTES)];
        }
        return nullptr;
    }
    // Serves data loads and instruction fetches alike. Code memory is readable because a chunk
    // keeps its constant pool in the code buffer. A misaligned or unmapped address records a fault
    // and yields 0, so the instruction still completes before the run stops.
    uint32_t Load(uint32_t address)
    {
        uint32_t v = 0;
        const uint8_t* p = At(address, 4);
        if (p == nullptr || (address & 3) != 0) {
            fault = "load outside memory at " + std::to_string(address);
            return 0;
        }
        memcpy(&v, p, 4);
        return v;
    }
    // The lower bound rejects code memory, which Load accepts, so a chunk that writes over its own
    // instructions or constants is caught.
    void Store(uint32_t address, uint32_t v)
    {
        uint8_t* p = At(address, 4);
        if (p == nullptr || (address & 3) != 0 || address < TCM_BASE) {
            fault = "store outside data memory at " + std::to_string(address);
            return;
        }
        memcpy(p, &v, 4);
    }
    // x0 stays zero whatever is written to it, and does not count as written. The model's firmware
    // sets x directly instead, so the written mask records the generated code's writes alone.
    void SetX(uint32_t rd, uint32_t v)
    {
        if (rd != 0) {
            x[rd] = v;
            written |= 1u << rd;
        }
    }
    // A firmware routine returns to ra and leaves the caller-saved
    // registers other than a0 in a state the code must not rely on.
    void Clobber()
    {
        // These are t0 to t6 and a1 to a7; a0 is left out because it may carry a result. Code that
        // keeps a value in one of them across a call then goes on with a 0xDEAD pattern instead.
        // FP registers are not disturbed.
        for (uint32_t r : {5u, 6u, 7u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 28u, 29u, 30u, 31u}) {
            x[r] = 0xDEAD0000 | r;
        }
    }
    // Runs a whole routine when pc is at one of the firmware addresses and returns false for other
    // addresses. The float routines take and return bits in a0, with the result stored before
    // Clobber. The return goes through ra, so generated code must have set ra by its call.
    bool Firmware(uint32_t address)
    {
        float (*routine)(float) = nullptr;
        switch (address) {
        case CPOM_FCP_FIRMWARE_A:
            routine = FirmwareA;
            break;
        case CPOM_FCP_FIRMWARE_B:
            routine = FirmwareB;
            break;
        case CPOM_FCP_FIRMWARE_C:
            routine = FirmwareC;
            break;
        case CPOM_FCP_FIRMWARE_D:
            routine = FirmwareD;
            break;
        // a0 is the source, a1 the destination, a2 the element count, a3 the words per element and
        // a4 the words to skip after each element. Three-word elements 32 bytes apart need a skip
        // of 5: 12 bytes copied plus 20 skipped.
        case CPOM_FCP_FIRMWARE_STRIDED_COPY: {
            uint32_t from = x[10];
            uint32_t to = x[11];
            for (uint32_t i = 0; i < x[12]; ++i) {
                for (uint32_t j = 0; j < x[13]; ++j, from += 4, to += 4) {
                    Store(to, Load(from));
                }
                from += 4 * x[14];
            }
            Clobber();
            x[10] = 0xDEAD000A;
            pc = x[1];
            return true;
        }
        default:
            return false;
        }
        x[10] = Bits(routine(Float(x[10])));
        Clobber();
        pc = x[1];
        return true;
    }
    // Executes one instruction, or one complete firmware routine, as a single step. The model
    // knows a small set of opcodes, and one outside it sets fault, so an instruction that is not
    // modelled ends the run with its word and address.
    void Step()
    {
        if (Firmware(pc)) {
            return;
        }
        const uint32_t w = Load(pc);
        if (!fault.empty()) {
            fault = "fetch: " + fault;
            return;
        }
        const uint32_t op = w & 0x7F;
        const uint32_t rd = (w >> 7) & 31;
        const uint32_t f3 = (w >> 12) & 7;
        const uint32_t rs1 = (w >> 15) & 31;
        const uint32_t rs2 = (w >> 20) & 31;
        const uint32_t f7 = w >> 25;
        // The arithmetic shift brings the sign down from bit 31, so a field of 0xFFF gives -1.
        const int32_t imm_i = static_cast<int32_t>(w) >> 20;
        const int32_t imm_s = (static_cast<int32_t>(w & 0xFE000000) >> 20) | static_cast<int32_t>((w >> 7) & 0x1F);
        // The branch offset is scattered: bit 31 goes to bit 12, bit 7 to bit 11, bits 30-25 to
        // bits 10-5 and bits 11-8 to bits 4-1. Bit 0 is zero.
        const int32_t imm_b = (static_cast<int32_t>(w & 0x80000000) >> 19) | static_cast<int32_t>((w & 0x80) << 4) |
                              static_cast<int32_t>((w >> 20) & 0x7E0) | static_cast<int32_t>((w >> 7) & 0x1E);
        uint32_t next = pc + 4;
        auto bad = [&] { fault = "unknown instruction " + std::to_string(w) + " at " + std::to_string(pc); };
        switch (op) {
        case 0x13:
            if (f3 == 0) {
                SetX(rd, x[rs1] + static_cast<uint32_t>(imm_i));
            } else if (f3 == 4) {
                SetX(rd, x[rs1] ^ static_cast<uint32_t>(imm_i));
            } else {
                bad();
            }
            break;
        case 0x37:
            SetX(rd, w & 0xFFFFF000);
            break;
        case 0x33:
            if (f3 == 0 && f7 == 0) {
                SetX(rd, x[rs1] + x[rs2]);
            } else {
                bad();
            }
            break;
        case 0x03:
        case 0x07:
            if (f3 != 2) {
                bad();
            } else if (op == 0x03) {
                SetX(rd, Load(x[rs1] + static_cast<uint32_t>(imm_i)));
            } else {
                f[rd] = Load(x[rs1] + static_cast<uint32_t>(imm_i));
            }
            break;
        case 0x23:
        case 0x27:
            if (f3 != 2) {
                bad();
            } else {
                Store(x[rs1] + static_cast<uint32_t>(imm_s), op == 0x23 ? x[rs2] : f[rs2]);
            }
            break;
        case 0x67:
            if (f3 != 0) {
                bad();
                break;
            }
            // The target is computed before the link is written, since rd and rs1 may be the same
            // register. Clearing bit 0 is part of the instruction's definition.
            next = (x[rs1] + static_cast<uint32_t>(imm_i)) & ~1u;
            SetX(rd, pc + 4);
            break;
        case 0x63:
            if (f3 != 1) {
                bad();
            } else if (x[rs1] != x[rs2]) {
                next = pc + static_cast<uint32_t>(imm_b);
            }
            break;
        case 0x53:
            FloatOp(w, rd, f3, rs1, rs2, f7);
            break;
        default:
            bad();
        }
        pc = next;
    }
    // The seven-bit function code chooses the operation. f3 means two things: a rounding mode for
    // arithmetic and conversions, and a choice of variant for sign injection, minimum and maximum,
    // and comparisons.
    void FloatOp(uint32_t w, uint32_t rd, uint32_t f3, uint32_t rs1, uint32_t rs2, uint32_t f7)
    {
        const float a = Float(f[rs1]);
        const float b = Float(f[rs2]);
        // The host computes in round-to-nearest-even by default, so mode 0 is the one whose
        // results the model can stand for; a different mode is a fault, although the value is
        // still stored.
        auto rounded = [&](float v) {
            if (f3 != 0) {
                fault = "rounding mode " + std::to_string(f3) + " in " + std::to_string(w);
            }
            f[rd] = Bits(v);
        };
        switch (f7) {
        case 0x00:
            rounded(a + b);
            break;
        case 0x04:
            rounded(a - b);
            break;
        case 0x08:
            rounded(a * b);
            break;
        case 0x0C:
            rounded(a / b);
            break;
        case 0x10: {
            // f3 selects the sign: 0 copies that of rs2, 1 its inverse and 2 the exclusive or of
            // both. With rs1 and rs2 the same register, variant 1 negates, and since it works on
            // bits it also flips the sign of zero and NaN.
            const uint32_t sign = f3 == 0 ? (f[rs2] & 0x80000000u) : f3 == 1 ? (~f[rs2] & 0x80000000u)
                                                                           : ((f[rs1] ^ f[rs2]) & 0x80000000u);
            f[rd] = (f[rs1] & 0x7FFFFFFFu) | sign;
            break;
        }
        case 0x14:
            f[rd] = Bits(f3 == 0 ? RvMin(a, b) : RvMax(a, b));
            break;
        case 0x50:
            // The result is the integer 1 or 0 in an x register, with f3 as 2 for equal, 1 for
            // less and 0 for less or equal. A NaN operand makes each of them 0.
            SetX(rd, f3 == 2 ? a == b : f3 == 1 ? a < b : a <= b);
            break;
        case 0x68:
            // rs2 selects the integer type here; 0 is the signed form. The unsigned form is
            // refused because it would read -7 as a large positive number.
            if (rs2 != 0) {
                fault = "fcvt.s.wu";
            }
            rounded(static_cast<float>(static_cast<int32_t>(x[rs1])));
            break;
        case 0x70:
            SetX(rd, f[rs1]);
            break;
        case 0x78:
            f[rd] = x[rs1];
            break;
        case 0x22:
            if (rs2 != 0 || f3 != 0) {
                fault = "fcvt.h.s form";
            }
            f[rd] = ToHalf(f[rs1]);
            break;
        case 0x20:
            if (rs2 != 2 || f3 != 0) {
                fault = "fcvt.s.h form";
            }
            f[rd] = FromHalf(f[rs1]);
            break;
        default:
            fault = "unknown FP instruction " + std::to_string(w);
        }
    }
};

// The buffers a chunk's bindings name: the uniform storage and the draw's
// buffers by number.
struct Memory {
    // Storage begins as zeros, which the tests use to see that bytes around the results were not
    // written. Buffers come into being when first named through the subscript operator, and are
    // empty until a test sizes them.
    std::vector<uint8_t> storage = std::vector<uint8_t>(0x2000);
    std::map<uint32_t, std::vector<uint8_t>> buffers;

    void PutStorage(uint32_t offset, const std::vector<float>& values)
    {
        for (size_t i = 0; i < values.size(); ++i) {
            const uint32_t u = Bits(values[i]);
            memcpy(&storage[offset + 4 * i], &u, 4);
        }
    }
    float StorageAt(uint32_t offset) const
    {
        uint32_t u;
        memcpy(&u, &storage[offset], 4);
        return Float(u);
    }
    uint32_t StorageWord(uint32_t offset) const
    {
        uint32_t u;
        memcpy(&u, &storage[offset], 4);
        return u;
    }
};

// Runs one chunk as an FCP job: the packages into the input area, the code
// as a function, the output area back to the storage.
::testing::AssertionResult RunChunk(const cpom_fcp_chunk& chunk, Memory& memory)
{
    // The caller's storage is written at the very end, after the checks below have passed, so a
    // failing chunk leaves the storage as it was.
    Machine m;
    m.code.assign(reinterpret_cast<const uint8_t*>(chunk.code),
                  reinterpret_cast<const uint8_t*>(chunk.code) + chunk.code_size * 16u);
    uint32_t input = 0;
    for (uint32_t i = 0; i < chunk.package_count; ++i) {
        // A package word has the binding index in bits 0-7, the offset in bits 8-19 and the size
        // in bits 20-31, both in units of 16 bytes. 0x00100600 therefore reads 16 bytes at offset
        // 96 of binding 0.
        const uint32_t p = chunk.packages[i];
        const uint32_t index = p & 0xFF;
        const uint32_t offset = ((p >> 8) & 0xFFF) * 16;
        const uint32_t size = (p >> 20) * 16;
        if (index >= chunk.binding_count) {
            return ::testing::AssertionFailure() << "package " << i << " names binding " << index;
        }
        const uint32_t id = chunk.bindings[index].id;
        // An id the test did not set up creates an empty buffer here, and the range check that
        // follows then refuses a package of non-zero size.
        const std::vector<uint8_t>& source = id == CPOM_FCP_STORAGE_ID ? memory.storage : memory.buffers[id];
        if (offset + size > source.size() || input + size > TCM_BYTES) {
            return ::testing::AssertionFailure() << "package " << i << " reads outside buffer " << id;
        }
        memcpy(&m.tcm[input], &source[offset], size);
        // Packages land back to back in list order. The generated code reaches its inputs by their
        // place in this area, so the order is part of the chunk's meaning.
        input += size;
    }
    const uint32_t output = input;
    for (uint32_t r = 1; r < 32; ++r) {
        m.x[r] = SENTINEL | r;
        m.f[r] = SENTINEL | (r << 8);
    }
    // The entry state of a job: ra holds the return address, sp the top of the stack, s0 the code,
    // s1 the input area and s2 the output area, which begins right behind the input. The copies
    // below are taken after these are set, so they hold the values a chunk must hand back.
    m.x[1] = RETURN_ADDRESS;
    m.x[2] = STACK_TOP;
    m.x[8] = CODE_BASE;
    m.x[9] = TCM_BASE;
    m.x[18] = TCM_BASE + output;
    const std::vector<uint32_t> saved_x(std::begin(m.x), std::end(m.x));
    const std::vector<uint32_t> saved_f(std::begin(m.f), std::end(m.f));
    // The step limit turns a chunk that loops for ever into a failure instead of a hang. A run
    // that ended by the limit is told apart from a return by pc, which is checked after the fault.
    while (m.pc != RETURN_ADDRESS && m.fault.empty() && m.steps < 200000) {
        m.Step();
        ++m.steps;
    }
    if (!m.fault.empty()) {
        return ::testing::AssertionFailure() << m.fault;
    }
    if (m.pc != RETURN_ADDRESS) {
        return ::testing::AssertionFailure() << "the code does not return";
    }
    // The calling convention: sp and the saved registers come back, and
    // s0-s2, s6 and s7 are never written.
    for (uint32_t r : {2u, 8u, 9u, 18u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 26u, 27u}) {
        if (m.x[r] != saved_x[r]) {
            return ::testing::AssertionFailure() << "x" << r << " is not restored";
        }
    }
    for (uint32_t r = 18; r <= 25; ++r) {
        if (m.f[r] != saved_f[r]) {
            return ::testing::AssertionFailure() << "f" << r << " is not restored";
        }
    }
    // The mask catches what the comparison above cannot: a register that was written and then put
    // back. Bits 8, 9, 18, 22 and 23 stand for s0, s1, s2, s6 and s7.
    if ((m.written & ((1u << 8) | (1u << 9) | (1u << 18) | (1u << 22) | (1u << 23))) != 0) {
        return ::testing::AssertionFailure() << "a register the firmware owns was written";
    }
    const uint32_t bytes = chunk.output_size * 16u;
    if (chunk.output_base + bytes > memory.storage.size() || output + bytes > TCM_BYTES) {
        return ::testing::AssertionFailure() << "output outside the storage";
    }
    // Whole granules go back, including bytes no instruction stored. A chunk that begins or ends
    // inside a granule must therefore have put the neighbouring storage bytes into the output area
    // itself.
    memcpy(&memory.storage[chunk.output_base], &m.tcm[output], bytes);
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// A few instructions named, for the places where the words are fixed.

std::string Disassemble(uint32_t w)
{
    // Goes by the opcode and mostly ignores the function fields, so it suits words the tests
    // already expect and is no check of an encoding. Unknown opcodes come out as their number,
    // which keeps a mismatch readable.
    const uint32_t op = w & 0x7F;
    const uint32_t rd = (w >> 7) & 31;
    const uint32_t f3 = (w >> 12) & 7;
    const uint32_t rs1 = (w >> 15) & 31;
    const uint32_t rs2 = (w >> 20) & 31;
    const int32_t imm_i = static_cast<int32_t>(w) >> 20;
    const int32_t imm_s = (static_cast<int32_t>(w & 0xFE000000) >> 20) | static_cast<int32_t>((w >> 7) & 0x1F);
    auto x = [](uint32_t r) { return "x" + std::to_string(r); };
    auto f = [](uint32_t r) { return "f" + std::to_string(r); };
    switch (op) {
    case 0x13:
        return (f3 == 0 ? "addi " : "xori ") + x(rd) + "," + x(rs1) + "," + std::to_string(imm_i);
    case 0x37:
        return "lui " + x(rd) + "," + std::to_string(w >> 12);
    case 0x33:
        return "add " + x(rd) + "," + x(rs1) + "," + x(rs2);
    case 0x03:
        return "lw " + x(rd) + "," + std::to_string(imm_i) + "(" + x(rs1) + ")";
    case 0x07:
        return "flw " + f(rd) + "," + std::to_string(imm_i) + "(" + x(rs1) + ")";
    case 0x23:
        return "sw " + x(rs2) + "," + std::to_string(imm_s) + "(" + x(rs1) + ")";
    case 0x27:
        return "fsw " + f(rs2) + "," + std::to_string(imm_s) + "(" + x(rs1) + ")";
    case 0x67:
        return "jalr " + x(rd) + "," + std::to_string(imm_i) + "(" + x(rs1) + ")";
    default:
        return "op" + std::to_string(op);
    }
}

std::vector<std::string> Words(const cpom_fcp_chunk& chunk, uint32_t count)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back(Disassemble(chunk.code[i]));
    }
    return out;
}

// The prologue and set-up words every chunk begins with.
std::vector<std::string> Prologue()
{
    // The frame is 512 bytes. Seven integer registers take offsets 0 to 24 and eight FP registers
    // 28 to 56, 60 bytes in all; spills have to fit in the rest. x22 and x23 are not saved, and
    // RunChunk checks that generated code does not write them.
    std::vector<std::string> w = {"addi x2,x2,-512"};
    uint32_t at = 0;
    for (uint32_t r : {19u, 20u, 21u, 24u, 25u, 26u, 27u}) {
        w.push_back("sw x" + std::to_string(r) + "," + std::to_string(at) + "(x2)");
        at += 4;
    }
    for (uint32_t r = 18; r <= 25; ++r) {
        w.push_back("fsw f" + std::to_string(r) + "," + std::to_string(at) + "(x2)");
        at += 4;
    }
    return w;
}

std::vector<std::string> Epilogue()
{
    // Undoes the prologue from the top down: the offset starts at 60 and drops by 4 before each
    // load, so f25 comes from 56 and x19 from 0. The prologue does not save x1, so a chunk that
    // calls firmware has to bring the return address back before the final jump.
    std::vector<std::string> w;
    uint32_t at = 60;
    for (uint32_t r = 25; r >= 18; --r) {
        at -= 4;
        w.push_back("flw f" + std::to_string(r) + "," + std::to_string(at) + "(x2)");
    }
    for (uint32_t r : {27u, 26u, 25u, 24u, 21u, 20u, 19u}) {
        at -= 4;
        w.push_back("lw x" + std::to_string(r) + "," + std::to_string(at) + "(x2)");
    }
    w.push_back("addi x2,x2,512");
    w.push_back("jalr x0,0(x1)");
    return w;
}

// ---------------------------------------------------------------------------
// Programs: records built in stable storage.

struct Builder {
    // Deques, because the records refer to each other by raw pointer and a deque does not move its
    // elements when it grows at the end. top and symbols are vectors: their addresses are taken in
    // Program, once they are complete.
    std::deque<cpom_fcp_leaf> leaves;
    std::deque<cpom_fcp_operand> operands;
    std::deque<cpom_fcp_op> ops;
    std::vector<cpom_fcp_op> top;
    std::vector<cmpbe_chunk_SYMB> symbols;
    cmpbe_chunk_SSYM set = {};

    // An operand has either an op or a leaf; the other pointer is null, and Evaluate branches on
    // that.
    cpom_fcp_operand Leaf(const cpom_fcp_leaf& leaf)
    {
        leaves.push_back(leaf);
        return {nullptr, &leaves.back()};
    }
    cpom_fcp_operand Constants(std::vector<float> values)
    {
        cpom_fcp_leaf leaf = {};
        leaf.kind = CPOM_FCP_LEAF_CONSTANTS;
        leaf.components = static_cast<uint16_t>(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            leaf.values[i] = Bits(values[i]);
        }
        return Leaf(leaf);
    }
    cpom_fcp_operand Storage(uint16_t offset, uint16_t components, uint32_t kind = CPOM_FCP_LEAF_STORAGE)
    {
        cpom_fcp_leaf leaf = {};
        leaf.kind = kind;
        leaf.components = components;
        leaf.offset = offset;
        return Leaf(leaf);
    }
    // A value in buffer `buffer` of the draw's buffers, through a symbol
    // whose offset word places the symbol at `base` of it (buffers 16 and
    // up are the second group's).
    cpom_fcp_operand Buffer(uint32_t buffer, uint32_t base, uint32_t offset, uint16_t components)
    {
        cmpbe_chunk_SYMB symbol = {};
        // The low four bits of the buffer number go into the top of the location word, and flag
        // 0x80 adds 16. Buffer 17 at base 32 becomes location 0x10000020 with flags 0x84;
        // LeafValues reverses this.
        symbol.flags = buffer >= 16 ? 0x84 : 0x4;
        symbol.location = (buffer & 15) << 28 | base;
        symbols.push_back(symbol);
        cpom_fcp_leaf leaf = {};
        leaf.kind = CPOM_FCP_LEAF_BUFFER;
        leaf.components = components;
        leaf.symbol = static_cast<uint32_t>(symbols.size() - 1);
        leaf.symbol_offset = offset;
        return Leaf(leaf);
    }
    // The second and third operands are held by pointer, so a temporary has to be copied into the
    // builder first. The pointer stays good as long as the builder does.
    const cpom_fcp_operand* Ref(const cpom_fcp_operand& operand)
    {
        operands.push_back(operand);
        return &operands.back();
    }
    cpom_fcp_op Op(uint32_t code, uint16_t c, cpom_fcp_operand a, const cpom_fcp_operand* b = nullptr,
                   const cpom_fcp_operand* d = nullptr, uint32_t sub = 0)
    {
        cpom_fcp_op op = {};
        op.code = code;
        op.sub_code = sub;
        op.components = c;
        op.first = a;
        op.second = b;
        op.third = d;
        return op;
    }
    cpom_fcp_operand Sub(const cpom_fcp_op& op)
    {
        ops.push_back(op);
        return {&ops.back(), nullptr};
    }
    // Call this last: it takes the addresses of symbols and top, and a later Buffer call or push
    // to top could move them. With no symbols or operations the pointers are null.
    cpom_fcp_program Program(uint16_t output_base)
    {
        set.count = static_cast<uint32_t>(symbols.size());
        set.symbols = symbols.empty() ? nullptr : symbols.data();
        return {output_base, static_cast<uint16_t>(top.size()), 0, top.empty() ? nullptr : top.data()};
    }
};

// CPU evaluation of an operand, component by component (bit patterns).
std::vector<uint32_t> Evaluate(const cpom_fcp_operand& operand, uint32_t c, const Memory& memory,
                               const cmpbe_chunk_SSYM& set);

std::vector<uint32_t> LeafValues(const cpom_fcp_leaf& leaf, uint32_t c, const Memory& memory,
                                 const cmpbe_chunk_SSYM& set)
{
    std::vector<uint32_t> v;
    // An input leaf takes the width of the operation that reads it; the other kinds give as many
    // values as their own component count says.
    const uint32_t n = leaf.kind == CPOM_FCP_LEAF_INPUT ? c : leaf.components;
    for (uint32_t i = 0; i < n; ++i) {
        switch (leaf.kind) {
        case CPOM_FCP_LEAF_CONSTANTS:
            v.push_back(leaf.values[i]);
            break;
        case CPOM_FCP_LEAF_BUFFER: {
            const cmpbe_chunk_SYMB& s = set.symbols[leaf.symbol];
            const auto& buffer = memory.buffers.at((s.location >> 28) + ((s.flags & 0x80) != 0 ? 16 : 0));
            uint32_t u;
            memcpy(&u, &buffer[(s.location & 0x0FFFFFFF) + leaf.symbol_offset + 4 * i], 4);
            v.push_back(u);
            break;
        }
        default:
            v.push_back(memory.StorageWord(leaf.offset + 4 * i));
        }
    }
    return v;
}

std::vector<uint32_t> Evaluate(const cpom_fcp_operand& operand, uint32_t c, const Memory& memory,
                               const cmpbe_chunk_SSYM& set)
{
    if (operand.leaf != nullptr) {
        return LeafValues(*operand.leaf, c, memory, set);
    }
    const cpom_fcp_op& op = *operand.op;
    const uint32_t n = op.components;
    std::vector<uint32_t> a = Evaluate(op.first, n, memory, set);
    std::vector<uint32_t> b = op.second != nullptr ? Evaluate(*op.second, n, memory, set) : std::vector<uint32_t>();
    std::vector<uint32_t> r(n);
    // An operand with a single value is used for each component: a scalar times a vec3 reads the
    // scalar three times. Cases that use a[i] directly, such as the selection, need operands of
    // full width.
    auto A = [&](uint32_t i) { return Float(a[a.size() == 1 ? 0 : i]); };
    auto B = [&](uint32_t i) { return Float(b[b.size() == 1 ? 0 : i]); };
    for (uint32_t i = 0; i < n; ++i) {
        switch (op.code) {
        case CPOM_FCP_NEGATE:
            r[i] = a[i] ^ 0x80000000u;
            break;
        case CPOM_FCP_ADD:
            r[i] = Bits(A(i) + B(i));
            break;
        case CPOM_FCP_SUBTRACT:
            r[i] = Bits(A(i) - B(i));
            break;
        case CPOM_FCP_MULTIPLY:
            r[i] = Bits(A(i) * B(i));
            break;
        case CPOM_FCP_DIVIDE:
            r[i] = Bits(A(i) / B(i));
            break;
        case CPOM_FCP_MIN:
            r[i] = Bits(RvMin(A(i), B(i)));
            break;
        case CPOM_FCP_MAX:
            r[i] = Bits(RvMax(A(i), B(i)));
            break;
        // The operands' own length sets the number of terms, since the operation has one component
        // while the vectors have several. Terms are added from first to last, and because float
        // addition depends on the order, the generated code must come to the same bits as this
        // sum.
        case CPOM_FCP_DOT: {
            float sum = Float(a[0]) * Float(b[0]);
            for (uint32_t k = 1; k < a.size(); ++k) {
                sum += Float(a[k]) * Float(b[k]);
            }
            r[i] = Bits(sum);
            break;
        }
        case CPOM_FCP_SQRT:
            r[i] = Bits(FirmwareA(A(i)));
            break;
        case CPOM_FCP_INVERSE_SQRT:
            r[i] = Bits(FirmwareB(A(i)));
            break;
        case CPOM_FCP_EXP2:
            r[i] = Bits(FirmwareC(A(i)));
            break;
        case CPOM_FCP_LOG2:
            r[i] = Bits(FirmwareD(A(i)));
            break;
        case CPOM_FCP_TO_HALF:
            r[i] = ToHalf(a[i]);
            break;
        case CPOM_FCP_FROM_HALF:
            r[i] = FromHalf(a[i]);
            break;
        case CPOM_FCP_COMPARE: {
            const float x = A(i);
            const float y = B(i);
            // The sub-code is an index into this list, so the order of the six results is fixed:
            // equal, not equal, greater, greater or equal, less, less or equal. The outcome is the
            // integer 1 or 0, not 1.0f.
            const bool results[] = {x == y, x != y, x > y, x >= y, x < y, x <= y};
            r[i] = results[op.sub_code] ? 1 : 0;
            break;
        }
        case CPOM_FCP_SELECT: {
            const std::vector<uint32_t> d = Evaluate(*op.third, n, memory, set);
            // The condition is tested as bits, so -0.0, which is 0x80000000, picks the second
            // operand although it equals zero as a float.
            r[i] = a[i] != 0 ? b[i] : d[i];
            break;
        }
        case CPOM_FCP_INT_TO_FLOAT:
            r[i] = Bits(static_cast<float>(static_cast<int32_t>(a[i])));
            break;
        default:
            ADD_FAILURE() << "no CPU evaluation of code " << op.code;
        }
    }
    return r;
}

// Keeps the chunk list of the last Generate call, so that tests can inspect and run it and need
// not free it, even when an assertion ends them early.
class FcpCodegen : public cpom_test::CpomContext {
protected:
    void TearDown() override
    {
        // The chunks are built on the context's code heap, so they have to go before the base
        // class releases the context.
        cpom_fcp_chunk_list_free(chunks);
        chunks = nullptr;
        CpomContext::TearDown();
    }

    // Every chunk of the program, as installation makes them.
    int Generate(const cpom_fcp_program& program, const cmpbe_chunk_SSYM* set,
                 uint32_t capacity = CPOM_FCP_CONSTANT_ENTRIES)
    {
        // A test may generate twice. The old list is freed and the pointer cleared first, so a
        // failed build is seen as null and TearDown does not free the same list again.
        cpom_fcp_chunk_list_free(chunks);
        chunks = nullptr;
        return cpom_fcp_build_chunks(&context->cpom->code_heap, &program, 1, set, capacity, &chunks, &chunk_count,
                                     &storage_words);
    }
    std::vector<const cpom_fcp_chunk*> List() const
    {
        std::vector<const cpom_fcp_chunk*> list;
        for (const cpom_fcp_chunk* c = chunks; c != nullptr; c = c->next) {
            list.push_back(c);
        }
        return list;
    }
    ::testing::AssertionResult RunAll(Memory& memory) const
    {
        // The order matters: a chunk that starts inside a granule loads storage that its
        // predecessor has just written, and would otherwise copy stale bytes over the last
        // results.
        for (const cpom_fcp_chunk* c : List()) {
            ::testing::AssertionResult r = RunChunk(*c, memory);
            if (!r) {
                return r;
            }
        }
        return ::testing::AssertionSuccess();
    }

    cpom_fcp_chunk* chunks = nullptr;
    uint32_t chunk_count = 0;
    uint32_t storage_words = 0;
};

TEST_F(FcpCodegen, EmptyProgramIsPrologueSetUpAndEpilogueOnly)
{
    Builder b;
    const cpom_fcp_program program = b.Program(64);
    ASSERT_EQ(Generate(program, nullptr), GLES_STATUS_OK);
    ASSERT_EQ(chunk_count, 1u);
    const cpom_fcp_chunk& chunk = *chunks;
    std::vector<std::string> expected = Prologue();
    // x20 and x21 are set to the input and output areas from s1 and s2. The three additions to x19
    // add zero, so a program without constants leaves it at its entry value.
    for (const char* w : {"add x19,x19,x0", "add x19,x19,x0", "add x19,x19,x0", "addi x20,x9,0", "addi x21,x18,0"}) {
        expected.push_back(w);
    }
    for (const std::string& w : Epilogue()) {
        expected.push_back(w);
    }
    EXPECT_EQ(Words(chunk, static_cast<uint32_t>(expected.size())), expected);
    // 16 prologue words, 5 of set-up and 17 of epilogue make 38, or 152 bytes, which round up to
    // 10 units.
    EXPECT_EQ(chunk.code_size, (expected.size() * 4 + 15) / 16);
    EXPECT_EQ(chunk.package_count, 0u);
    EXPECT_EQ(chunk.binding_count, 0u);
    EXPECT_EQ(chunk.output_size, 0u);
    EXPECT_EQ(chunk.output_base, 64u);
    EXPECT_EQ(chunk.next, nullptr);
    // With no results the storage still has to reach the output base: 64 / 4 = 16 words.
    EXPECT_EQ(storage_words, 16u);
    Memory memory;
    EXPECT_TRUE(RunChunk(chunk, memory));
}

// Folded results against the CPU, over operations, leaf kinds and inputs.
TEST_F(FcpCodegen, FoldedResultsEqualTheCpuEvaluation)
{
    struct Input {
        std::vector<float> u;  // storage words 0..7 (offset 0)
        std::vector<float> buffer;  // buffer 3, words 0..7
    };
    const std::vector<Input> inputs = {
        {{1.5f, -2.0f, 3.25f, 0.5f, 4.0f, 0.25f, -1.0f, 9.0f}, {2.0f, 8.0f, -0.5f, 16.0f, 1.0f, 3.0f, 5.0f, 7.0f}},
        {{-0.0f, 7.0f, 1e-3f, 100.0f, 2.0f, 2.0f, 0.0f, 0.125f}, {0.75f, 1.0f, 64.0f, -3.0f, 2.5f, -2.5f, 1.0f, 4.0f}},
    };
    using Make = cpom_fcp_op (*)(Builder&);
    // Each case is a function and not a finished operation, because its records must live in the
    // Builder of the run that uses them.
    struct Case {
        const char* name;
        Make make;
    };
    const Case cases[] = {
        {"add vec4 storage + buffer", [](Builder& b) { return b.Op(CPOM_FCP_ADD, 4, b.Storage(0, 4), b.Ref(b.Buffer(3, 0, 0, 4))); }},
        {"subtract constants - storage", [](Builder& b) { return b.Op(CPOM_FCP_SUBTRACT, 2, b.Constants({10.0f, 20.0f}), b.Ref(b.Storage(8, 2))); }},
        {"multiply scalar * vec3", [](Builder& b) { return b.Op(CPOM_FCP_MULTIPLY, 3, b.Storage(4, 1), b.Ref(b.Buffer(3, 16, 0, 3))); }},
        {"multiply vec3 * scalar", [](Builder& b) { return b.Op(CPOM_FCP_MULTIPLY, 3, b.Buffer(3, 0, 4, 3), b.Ref(b.Constants({0.5f}))); }},
        {"divide", [](Builder& b) { return b.Op(CPOM_FCP_DIVIDE, 2, b.Storage(16, 2), b.Ref(b.Buffer(3, 0, 0, 2))); }},
        {"min and max nested", [](Builder& b) {
             const cpom_fcp_operand lo = b.Sub(b.Op(CPOM_FCP_MIN, 4, b.Storage(0, 4), b.Ref(b.Buffer(3, 0, 0, 4))));
             return b.Op(CPOM_FCP_MAX, 4, lo, b.Ref(b.Constants({0.0f, 0.0f, 1.0f, 1.0f})));
         }},
        {"negate", [](Builder& b) { return b.Op(CPOM_FCP_NEGATE, 3, b.Storage(0, 3)); }},
        {"dot vec4", [](Builder& b) { return b.Op(CPOM_FCP_DOT, 1, b.Storage(0, 4), b.Ref(b.Buffer(3, 0, 0, 4))); }},
        {"dot vec2 of sub-expressions", [](Builder& b) {
             const cpom_fcp_operand x = b.Sub(b.Op(CPOM_FCP_ADD, 2, b.Storage(0, 2), b.Ref(b.Storage(8, 2))));
             const cpom_fcp_operand y = b.Sub(b.Op(CPOM_FCP_SUBTRACT, 2, b.Buffer(3, 0, 8, 2), b.Ref(b.Storage(24, 2))));
             return b.Op(CPOM_FCP_DOT, 1, x, b.Ref(y));
         }},
        {"square root", [](Builder& b) { return b.Op(CPOM_FCP_SQRT, 2, b.Buffer(3, 0, 0, 2)); }},
        {"inverse square root of a sum", [](Builder& b) {
             return b.Op(CPOM_FCP_INVERSE_SQRT, 1, b.Sub(b.Op(CPOM_FCP_ADD, 1, b.Storage(16, 1), b.Ref(b.Constants({1.0f})))));
         }},
        {"exp2 inside a product", [](Builder& b) {
             const cpom_fcp_operand e = b.Sub(b.Op(CPOM_FCP_EXP2, 2, b.Storage(20, 2)));
             return b.Op(CPOM_FCP_MULTIPLY, 2, b.Storage(0, 2), b.Ref(e));
         }},
        {"log2", [](Builder& b) { return b.Op(CPOM_FCP_LOG2, 1, b.Buffer(3, 0, 12, 1)); }},
        {"compare <", [](Builder& b) { return b.Op(CPOM_FCP_COMPARE, 4, b.Storage(0, 4), b.Ref(b.Buffer(3, 0, 0, 4)), nullptr, CPOM_FCP_LESS); }},
        {"compare !=", [](Builder& b) { return b.Op(CPOM_FCP_COMPARE, 2, b.Storage(16, 2), b.Ref(b.Constants({2.0f, 4.0f})), nullptr, CPOM_FCP_NOT_EQUAL); }},
        {"compare >", [](Builder& b) { return b.Op(CPOM_FCP_COMPARE, 2, b.Storage(0, 2), b.Ref(b.Storage(4, 2)), nullptr, CPOM_FCP_GREATER); }},
        {"compare >=", [](Builder& b) { return b.Op(CPOM_FCP_COMPARE, 2, b.Storage(16, 2), b.Ref(b.Storage(20, 2)), nullptr, CPOM_FCP_GREATER_EQUAL); }},
        {"compare ==", [](Builder& b) { return b.Op(CPOM_FCP_COMPARE, 2, b.Storage(16, 2), b.Ref(b.Storage(20, 2)), nullptr, CPOM_FCP_EQUAL); }},
        {"compare <=", [](Builder& b) { return b.Op(CPOM_FCP_COMPARE, 1, b.Storage(24, 1), b.Ref(b.Constants({0.0f})), nullptr, CPOM_FCP_LESS_EQUAL); }},
        {"select on storage bits (-0.0 is true)", [](Builder& b) {
             return b.Op(CPOM_FCP_SELECT, 2, b.Storage(0, 2), b.Ref(b.Buffer(3, 0, 0, 2)), b.Ref(b.Constants({5.0f, 6.0f})));
         }},
        {"select on a comparison, both arms sub-expressions", [](Builder& b) {
             // The condition here is the integer 1 or 0 that the comparison leaves, unlike the
             // case above, where storage bits are tested directly.
             const cpom_fcp_operand cond = b.Sub(b.Op(CPOM_FCP_COMPARE, 2, b.Storage(0, 2), b.Ref(b.Constants({1.0f, 1.0f})), nullptr, CPOM_FCP_GREATER));
             const cpom_fcp_operand yes = b.Sub(b.Op(CPOM_FCP_ADD, 2, b.Storage(8, 2), b.Ref(b.Constants({1.0f, 1.0f}))));
             const cpom_fcp_operand no = b.Sub(b.Op(CPOM_FCP_NEGATE, 2, b.Buffer(3, 0, 0, 2)));
             return b.Op(CPOM_FCP_SELECT, 2, cond, b.Ref(yes), b.Ref(no));
         }},
        {"select into bank 2", [](Builder& b) {
             const cpom_fcp_operand s = b.Sub(b.Op(CPOM_FCP_SELECT, 1, b.Storage(4, 1), b.Ref(b.Storage(8, 1)), b.Ref(b.Storage(12, 1))));
             return b.Op(CPOM_FCP_ADD, 1, b.Storage(16, 1), b.Ref(s));
         }},
        {"half round trip", [](Builder& b) {
             return b.Op(CPOM_FCP_FROM_HALF, 3, b.Sub(b.Op(CPOM_FCP_TO_HALF, 3, b.Storage(8, 3))));
         }},
        {"nested operands spill bank 1", [](Builder& b) {
             // Each level needs its left result kept while four products are computed on the
             // right, six levels deep.
             cpom_fcp_operand t = b.Sub(b.Op(CPOM_FCP_ADD, 4, b.Storage(0, 4), b.Ref(b.Buffer(3, 0, 0, 4))));
             for (int i = 0; i < 6; ++i) {
                 const cpom_fcp_operand rhs = b.Sub(b.Op(CPOM_FCP_MULTIPLY, 4, b.Storage(16, 4), b.Ref(b.Constants({0.5f, 2.0f, 1.0f, -1.0f}))));
                 t = b.Sub(b.Op(i % 2 == 0 ? CPOM_FCP_SUBTRACT : CPOM_FCP_ADD, 4, t, b.Ref(rhs)));
             }
             return *t.op;
         }},
    };
    for (const Case& c : cases) {
        for (size_t k = 0; k < inputs.size(); ++k) {
            SCOPED_TRACE(std::string(c.name) + ", input " + std::to_string(k));
            Builder b;
            b.top.push_back(c.make(b));
            // A second operation behind the first reads storage the first
            // one did not write, so the chunk keeps both.
            b.top.push_back(b.Op(CPOM_FCP_COPY, 1, b.Storage(28, 1)));
            // Results go to byte 256, well past the inputs at 0 to 31, so a store cannot change an
            // operand that is still to be read.
            const cpom_fcp_program program = b.Program(256);
            ASSERT_EQ(Generate(program, &b.set), GLES_STATUS_OK);
            Memory memory;
            memory.PutStorage(0, inputs[k].u);
            std::vector<uint8_t>& buffer = memory.buffers[3];
            buffer.resize(256);
            for (size_t i = 0; i < inputs[k].buffer.size(); ++i) {
                const uint32_t u = Bits(inputs[k].buffer[i]);
                memcpy(&buffer[4 * i], &u, 4);
                memcpy(&buffer[16 + 4 * i], &u, 4);
            }
            const cpom_fcp_op& first = b.top[0];
            const cpom_fcp_operand whole = {&first, nullptr};
            const std::vector<uint32_t> expected = Evaluate(whole, first.components, memory, b.set);
            const uint32_t tail = memory.StorageWord(28);
            ASSERT_TRUE(RunAll(memory));
            for (uint32_t i = 0; i < expected.size(); ++i) {
                // Compared as words, so a wrong zero sign or NaN pattern counts as a failure and
                // comparison results are read as the integers they are.
                EXPECT_EQ(memory.StorageWord(256 + 4 * i), expected[i]) << "component " << i << ": "
                                                                        << Float(memory.StorageWord(256 + 4 * i))
                                                                        << " against " << Float(expected[i]);
            }
            // The copy must follow directly behind the first operation's components, which shows
            // that the result took exactly its own width.
            EXPECT_EQ(memory.StorageWord(256 + 4 * expected.size()), tail);
        }
    }
}

// Integer conversion, staged inputs, stores at an offset and array copies.
TEST_F(FcpCodegen, InputAndStoreFormsPlaceTheirValues)
{
    Builder b;
    cpom_fcp_leaf ints = {};
    ints.kind = CPOM_FCP_LEAF_CONSTANTS;
    ints.components = 2;
    // Integer bits, not a float: the conversion reads the pattern as a signed 32-bit number.
    ints.values[0] = static_cast<uint32_t>(-7);
    ints.values[1] = 123456;
    b.top.push_back(b.Op(CPOM_FCP_INT_TO_FLOAT, 2, b.Leaf(ints)));                    // out 0..7
    b.top.push_back(b.Op(CPOM_FCP_INT_TO_FLOAT, 1, b.Buffer(5, 0, 8, 1)));            // out 8..11
    b.top.push_back(b.Op(CPOM_FCP_STAGE_INPUT, 2, b.Buffer(5, 32, 4, 2)));            // input 0..15 + staged
    // The staged words sit at the input area's offset 16 + 4 (after the
    // first two packages): the buffer loader's package of words 8..11 takes
    // 0..15.
    cpom_fcp_leaf staged = {};
    staged.kind = CPOM_FCP_LEAF_INPUT;
    // The second package begins with byte 32 of buffer 5, while the wanted value is at 32 + 4. So
    // it lies 4 bytes into that package, behind the 16 bytes of the first.
    staged.offset = 16 + 4;
    b.top.push_back(b.Op(CPOM_FCP_COPY, 2, b.Leaf(staged)));                          // out 12..19
    // The offset operand is relative to the output base, and later results continue behind the
    // store: 40 + 4 = 44.
    b.top.push_back(b.Op(CPOM_FCP_STORE_AT, 1, b.Storage(40, 1), b.Ref(b.Constants({42.0f}))));  // out 40
    cpom_fcp_leaf narrow = {};  // three elements of two words, 8 bytes apart
    narrow.kind = CPOM_FCP_LEAF_BUFFER;
    narrow.components = 3;
    // Holds one less than the words of an element, so 1 means two words. components is the number
    // of elements here, and stride the distance between their starts.
    narrow.element_words = 1;
    narrow.stride = 8;
    cpom_fcp_leaf wide = narrow;  // three elements of three words, 32 bytes apart
    wide.components = 3;
    wide.element_words = 2;
    wide.stride = 32;
    const cpom_fcp_operand n = b.Buffer(6, 0, 4, 0);
    narrow.symbol = n.leaf->symbol;
    narrow.symbol_offset = 4;
    const cpom_fcp_operand w = b.Buffer(6, 0, 64, 0);
    wide.symbol = w.leaf->symbol;
    // Byte 68 is word 17. An element ends with word 19 and the next begins at word 25, so the copy
    // has to skip 5 words each time.
    wide.symbol_offset = 68;
    // An operation width of 0 leaves the size to the leaf: 3 × 2 words fill 24 bytes from 44, and
    // 3 × 3 words fill 36 bytes from 68.
    b.top.push_back(b.Op(CPOM_FCP_COPY, 0, b.Leaf(narrow)));  // out 44..67
    b.top.push_back(b.Op(CPOM_FCP_COPY, 0, b.Leaf(wide)));    // out 68..103
    const cpom_fcp_program program = b.Program(512);
    ASSERT_EQ(Generate(program, &b.set), GLES_STATUS_OK);
    ASSERT_EQ(chunk_count, 1u);

    Memory memory;
    auto& five = memory.buffers[5];
    five.resize(64);
    const int32_t seven = -99;
    memcpy(&five[8], &seven, 4);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t u = Bits(10.0f + static_cast<float>(i));
        memcpy(&five[36 + 4 * i], &u, 4);
    }
    auto& six = memory.buffers[6];
    six.resize(256);
    for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t u = Bits(static_cast<float>(i));
        memcpy(&six[4 * i], &u, 4);
    }
    memory.PutStorage(512 + 20, {-5.0f, -5.0f, -5.0f, -5.0f, -5.0f});
    ASSERT_TRUE(RunAll(memory));
    const std::vector<float> expected = {-7.0f, 123456.0f, -99.0f, 10.0f, 11.0f};
    for (uint32_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(memory.StorageAt(512 + 4 * i), expected[i]) << i;
    }
    EXPECT_EQ(memory.StorageAt(512 + 40), 42.0f);
    // Element i of the narrow copy is words 1 + 2i, 2 + 2i of buffer 6.
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(memory.StorageAt(512 + 44 + 4 * i), static_cast<float>(1 + i)) << "narrow word " << i;
    }
    // Element i of the wide copy is words 17 + 8i .. 19 + 8i.
    for (uint32_t i = 0; i < 3; ++i) {
        for (uint32_t j = 0; j < 3; ++j) {
            EXPECT_EQ(memory.StorageAt(512 + 68 + 12 * i + 4 * j), static_cast<float>(17 + 8 * i + j))
                << "wide element " << i << " word " << j;
        }
    }
    // Code 14 raised the output to the end of its store, over bytes 20..39
    // that no operation wrote; the chunk's whole granules reach byte 104.
    EXPECT_EQ(chunks->output_size, (104u + 15) / 16);
    // 104 bytes of results round up to 7 granules, 112 bytes, and the storage size counts those
    // whole granules: 624 / 4 = 156 words.
    EXPECT_EQ(storage_words, (512u + 112) / 4);
}

// A chunk starting inside a granule first loads that granule and copies its
// leading bytes; one ending inside a granule copies the trailing bytes.
TEST_F(FcpCodegen, UnalignedChunkKeepsTheStorageAroundItsResults)
{
    Builder b;
    b.top.push_back(b.Op(CPOM_FCP_COPY, 2, b.Constants({1.0f, 2.0f})));
    const cpom_fcp_program program = b.Program(100);  // 100 = 96 + 4
    ASSERT_EQ(Generate(program, nullptr), GLES_STATUS_OK);
    const cpom_fcp_chunk& chunk = *chunks;
    EXPECT_EQ(chunk.output_base, 96u);
    ASSERT_GE(chunk.package_count, 2u);
    ASSERT_GE(chunk.binding_count, 1u);
    EXPECT_EQ(chunk.bindings[0].id, CPOM_FCP_STORAGE_ID);
    EXPECT_EQ(chunk.bindings[0].slot_word >> 1, CPOM_FCP_NO_SLOT);
    // Package 0: binding 0, the granule at 96 (6 units), one unit long.
    EXPECT_EQ(chunk.packages[0], 0u | 6u << 8 | 1u << 20);
    // The granule's leading word goes through fs2 before any operation.
    const size_t body = Prologue().size() + 5;
    EXPECT_EQ(Disassemble(chunk.code[body]), "flw f18,0(x20)");
    EXPECT_EQ(Disassemble(chunk.code[body + 1]), "fsw f18,0(x21)");
    // The results end at 108: the trailing package loads the granule at 96
    // again (for its last word).
    EXPECT_EQ(chunk.packages[chunk.package_count - 1], 0u | 6u << 8 | 1u << 20);
    EXPECT_EQ(chunk.output_size, 1u);

    Memory memory;
    // Five words around the results: those at 100 and 104 must change, and those at 96, 108 and
    // 112 must survive. 96 and 108 are carried through the chunk; 112 is beyond its single
    // granule.
    memory.PutStorage(96, {-1.0f, -2.0f, -3.0f, -4.0f, -5.0f});
    ASSERT_TRUE(RunChunk(chunk, memory));
    EXPECT_EQ(memory.StorageAt(96), -1.0f);
    EXPECT_EQ(memory.StorageAt(100), 1.0f);
    EXPECT_EQ(memory.StorageAt(104), 2.0f);
    EXPECT_EQ(memory.StorageAt(108), -4.0f);
    EXPECT_EQ(memory.StorageAt(112), -5.0f);
}

// Constant 513 of a chunk is read after two s3 steps of 1024, from offset 0.
TEST_F(FcpCodegen, ConstantBeyondTheFirst512StepsThePoolPointer)
{
    Builder b;
    // 130 operations of four constants make 520. The values rise in steps of 0.25, so no two are
    // equal and none can share a pool entry.
    for (uint32_t i = 0; i < 130; ++i) {
        const float v = static_cast<float>(i);
        b.top.push_back(b.Op(CPOM_FCP_COPY, 4, b.Constants({v, v + 0.25f, v + 0.5f, v + 0.75f})));
    }
    const cpom_fcp_program program = b.Program(0);
    ASSERT_EQ(Generate(program, nullptr), GLES_STATUS_OK);
    ASSERT_EQ(chunk_count, 1u);
    const cpom_fcp_chunk& chunk = *chunks;
    const uint32_t words = chunk.code_size * 4u;
    uint32_t step = 0;
    for (uint32_t i = 0; i + 2 < words && step == 0; ++i) {
        // 2044 is the highest word offset a load's signed 12-bit immediate can hold. It is word
        // 511 of the pool, the fourth component of operation 127, hence f21.
        if (Disassemble(chunk.code[i]) == "flw f21,2044(x19)") {
            step = i + 1;
        }
    }
    ASSERT_NE(step, 0u) << "no load of constant 512";
    // One step of 2048 does not fit the 12-bit immediate, whose largest value is 2047, so the move
    // takes two additions.
    EXPECT_EQ(Disassemble(chunk.code[step]), "addi x19,x19,1024");
    EXPECT_EQ(Disassemble(chunk.code[step + 1]), "addi x19,x19,1024");
    std::string next;
    for (uint32_t i = step + 2; i < words && next.empty(); ++i) {
        if (Disassemble(chunk.code[i]).find("(x19)") != std::string::npos) {
            next = Disassemble(chunk.code[i]);
        }
    }
    EXPECT_EQ(next, "flw f18,0(x19)");
    // Result 512 (output offset 2048) is the first in the second output
    // window: s5 moves there, and the store uses offset 0 of it.
    bool moved = false;
    for (uint32_t i = 0; i + 3 < words && !moved; ++i) {
        moved = Disassemble(chunk.code[i]) == "addi x21,x18,0" && Disassemble(chunk.code[i + 1]) == "addi x21,x21,1024" &&
                Disassemble(chunk.code[i + 2]) == "addi x21,x21,1024" && Disassemble(chunk.code[i + 3]) == "fsw f18,0(x21)";
    }
    EXPECT_TRUE(moved);
    Memory memory;
    ASSERT_TRUE(RunChunk(chunk, memory));
    for (uint32_t i = 0; i < 130 * 4; ++i) {
        ASSERT_EQ(memory.StorageAt(4 * i), static_cast<float>(i / 4) + 0.25f * static_cast<float>(i % 4)) << i;
    }

    // A staging array of 512 holds the constants of one chunk: the 513th
    // goes to the next chunk, whose results continue the first's.
    ASSERT_EQ(Generate(program, nullptr, 512), GLES_STATUS_OK);
    ASSERT_EQ(chunk_count, 2u);
    // 512 constants are 128 operations of four, so the first chunk ends exactly on a granule, at
    // byte 2048, and the second begins there.
    EXPECT_EQ(chunks->output_size * 16u, 128u * 16);
    EXPECT_EQ(chunks->next->output_base, 128u * 16);
    Memory split;
    ASSERT_TRUE(RunAll(split));
    EXPECT_EQ(memcmp(split.storage.data(), memory.storage.data(), 130 * 16), 0);
}

// Past its budget a chunk ends before the operation that does not fit, which
// starts the next chunk whole; code and pool stay inside the code buffer.
TEST_F(FcpCodegen, OperationBeyondTheBudgetMovesWholeIntoTheNextChunk)
{
    Builder b;
    // Each operation: nested adds of storage words, a few dozen words of
    // code.
    for (uint32_t i = 0; i < 80; ++i) {
        // The starting vector cycles through eight storage slots and the last constant is i, which
        // makes an operation's result recognisable if it lands in the wrong place.
        cpom_fcp_operand t = b.Storage(static_cast<uint16_t>(16 * (i % 8)), 4);
        for (uint32_t k = 0; k < 5; ++k) {
            t = b.Sub(b.Op(CPOM_FCP_ADD, 4, t, b.Ref(b.Constants({1.0f, 2.0f, 3.0f, static_cast<float>(i)}))));
        }
        b.top.push_back(*t.op);
    }
    // 2040 is 8 bytes into a granule and each operation yields 16 bytes, so a chunk boundary falls
    // inside a granule too. The next chunk must then bring the end of the earlier results along.
    const cpom_fcp_program program = b.Program(2048 - 8);
    ASSERT_EQ(Generate(program, nullptr), GLES_STATUS_OK);
    ASSERT_GE(chunk_count, 2u);
    Memory memory;
    for (uint32_t i = 0; i < 8 * 4; ++i) {
        memory.PutStorage(4 * i, {static_cast<float>(i)});
    }
    for (const cpom_fcp_chunk* c : List()) {
        EXPECT_LE(c->code_size * 16u, static_cast<uint32_t>(CPOM_FCP_CODE_BYTES));
        ASSERT_TRUE(RunChunk(*c, memory));
    }
    for (uint32_t i = 0; i < 80; ++i) {
        for (uint32_t j = 0; j < 4; ++j) {
            // Operation 9 starts from the vector at byte 16, words 4 to 7: component 0 is 4 + 5 ×
            // 1 = 9 and component 3 is 7 + 5 × 9 = 52.
            const float base = static_cast<float>(4 * (i % 8) + j);
            const float add = j == 3 ? static_cast<float>(i) : static_cast<float>(j + 1);
            ASSERT_EQ(memory.StorageAt(2040 + 16 * i + 4 * j), base + 5 * add) << "op " << i << " component " << j;
        }
    }
    // The bytes in front of the first result and behind the last keep the
    // storage's.
    EXPECT_EQ(memory.StorageAt(2036), 0.0f);
    EXPECT_EQ(memory.StorageWord(2040 + 80 * 16), 0u);
}

TEST_F(FcpCodegen, UntranslatableProgramsFailWithThree)
{
    using Make = void (*)(Builder&);
    struct Case {
        const char* name;
        Make make;
    };
    const Case cases[] = {
        {"code 17", [](Builder& b) { b.top.push_back(b.Op(17, 1, b.Constants({1.0f}))); }},
        {"code 23", [](Builder& b) { b.top.push_back(b.Op(23, 1, b.Constants({1.0f}))); }},
        {"leaf kind 5", [](Builder& b) { b.top.push_back(b.Op(CPOM_FCP_COPY, 1, b.Storage(0, 1, 5))); }},
        {"five components", [](Builder& b) { b.top.push_back(b.Op(CPOM_FCP_NEGATE, 1, b.Storage(0, 5))); }},
        {"comparison sub-code 6", [](Builder& b) {
             b.top.push_back(b.Op(CPOM_FCP_COMPARE, 1, b.Storage(0, 1), b.Ref(b.Storage(4, 1)), nullptr, 6));
         }},
        {"missing second operand", [](Builder& b) { b.top.push_back(b.Op(CPOM_FCP_ADD, 1, b.Storage(0, 1))); }},
        {"stage input of constants", [](Builder& b) { b.top.push_back(b.Op(CPOM_FCP_STAGE_INPUT, 1, b.Constants({1.0f}))); }},
        {"copy inside an expression", [](Builder& b) {
             b.top.push_back(b.Op(CPOM_FCP_NEGATE, 1, b.Sub(b.Op(CPOM_FCP_COPY, 1, b.Storage(0, 1)))));
         }},
        {"buffer leaf naming no symbol", [](Builder& b) {
             cpom_fcp_leaf leaf = {};
             leaf.kind = CPOM_FCP_LEAF_BUFFER;
             leaf.components = 1;
             leaf.symbol = 9;
             b.top.push_back(b.Op(CPOM_FCP_NEGATE, 1, b.Leaf(leaf)));
         }},
        // Never fits, however empty the chunk: a store beyond the output
        // area, and a tree whose spills outgrow the 512-byte frame.
        {"store beyond the output area", [](Builder& b) {
             b.top.push_back(b.Op(CPOM_FCP_STORE_AT, 1, b.Storage(5000, 1), b.Ref(b.Constants({1.0f}))));
         }},
        {"spills beyond the frame", [](Builder& b) {
             cpom_fcp_operand t = b.Storage(0, 4);
             for (int i = 0; i < 30; ++i) {
                 // Each level has a computed left side of four words to keep while the deep right
                 // side is worked out. Thirty of those would take 480 bytes, and with the 60 bytes
                 // of saved registers that is more than 512.
                 const cpom_fcp_operand lhs = b.Sub(b.Op(CPOM_FCP_NEGATE, 4, b.Storage(16, 4)));
                 t = b.Sub(b.Op(CPOM_FCP_ADD, 4, lhs, b.Ref(t)));
             }
             b.top.push_back(*t.op);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Builder b;
        // A valid operation goes first, so the failure comes after the generator has something
        // under way; the list must still come back null.
        b.top.push_back(b.Op(CPOM_FCP_COPY, 1, b.Storage(0, 1)));
        c.make(b);
        const cpom_fcp_program program = b.Program(64);
        EXPECT_EQ(Generate(program, &b.set), GLES_STATUS_FAILED);
        EXPECT_EQ(chunks, nullptr);
    }
}

// Seventeen buffers fill a chunk's binding table; the eighteenth starts the
// next chunk.
TEST_F(FcpCodegen, EighteenthBufferStartsANewChunk)
{
    Builder b;
    for (uint32_t i = 0; i < 18; ++i) {
        // Each copy reads a different word of a different buffer, so a binding mixed up with
        // another shows in the result. Buffers 16 and 17 also use the second group.
        b.top.push_back(b.Op(CPOM_FCP_COPY, 1, b.Buffer(i, 0, 4 * i, 1)));
    }
    const cpom_fcp_program program = b.Program(0);
    ASSERT_EQ(Generate(program, &b.set), GLES_STATUS_OK);
    ASSERT_EQ(chunk_count, 2u);
    // 17 results are 68 bytes, which end 4 bytes into a granule, so the chunk also binds the
    // storage to load that granule's remaining bytes.
    EXPECT_EQ(chunks->binding_count, 17u + 1);  // the trailing granule's storage binding
    Memory memory;
    for (uint32_t i = 0; i < 18; ++i) {
        memory.buffers[i].resize(128);
        const uint32_t u = Bits(100.0f + static_cast<float>(i));
        memcpy(&memory.buffers[i][4 * i], &u, 4);
    }
    ASSERT_TRUE(RunAll(memory));
    for (uint32_t i = 0; i < 18; ++i) {
        EXPECT_EQ(memory.StorageAt(4 * i), 100.0f + static_cast<float>(i)) << i;
    }
}

// A program whose code the compiler made: its bytes as they are, one package
// per input, bindings shared only by inputs of one buffer and slot.
TEST_F(FcpCodegen, PrebuiltProgramKeepsItsCodeAndDescribesItsInputs)
{
    std::vector<uint8_t> code(100);
    for (size_t i = 0; i < code.size(); ++i) {
        code[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    const cpom_fcp_prebuilt_input inputs[] = {
        {3, 0, CPOM_FCP_PREBUILT_STORAGE, 32, 48},  // the uniform storage
        {CPOM_FCP_NO_SLOT, 0, 4, 16, 16},             // slot 255: a binding of its own
        {2, 1, 7, 0, 32},
        {2, 1, 7, 64, 16},                            // same buffer: binding reused
        {CPOM_FCP_NO_SLOT, 0, 4, 0, 16},              // slot 255 again: appended again
    };
    // The last two values are the output base and the output length in bytes: 40 bytes become 3
    // granules, and the storage has to reach (96 + 40) / 4 = 34 words.
    const cpom_fcp_prebuilt program = {code.data(), static_cast<uint32_t>(code.size()), 5, inputs, 96, 40};
    cpom_fcp_buffers buffers = {};
    ASSERT_EQ(cpom_fcp_buffers_alloc(&context->cpom->code_heap, &buffers), 0);
    chunks = static_cast<cpom_fcp_chunk*>(cpom_calloc(1, sizeof(cpom_fcp_chunk)));
    ASSERT_NE(chunks, nullptr);
    uint32_t words = 0;
    ASSERT_EQ(cpom_fcp_install_prebuilt(&buffers, chunks, &program, &words, 0, nullptr), GLES_STATUS_OK);
    EXPECT_EQ(memcmp(chunks->code, code.data(), code.size()), 0);
    EXPECT_EQ(chunks->code_size, 7u);
    EXPECT_EQ(chunks->package_count, 5u);
    ASSERT_EQ(chunks->binding_count, 4u);
    // The storage input names slot 3 but its binding carries 255. The slot 255 inputs are not
    // merged even though both name buffer 4, while the two inputs with slot 2 of buffer 7 share
    // binding 2.
    const cpom_fcp_binding expected_bindings[] = {{255u << 1, CPOM_FCP_STORAGE_ID}, {255u << 1, 4}, {2u << 1, 7},
                                                  {255u << 1, 4}};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chunks->bindings[i].slot_word, expected_bindings[i].slot_word) << i;
        EXPECT_EQ(chunks->bindings[i].id, expected_bindings[i].id) << i;
    }
    // FcpPkc: index in bits 0-7, offset / 16 in 8-19, size / 16 in 20-31.
    const uint32_t packages[] = {0u | 2u << 8 | 3u << 20, 1u | 1u << 8 | 1u << 20, 2u | 0u << 8 | 2u << 20,
                                 2u | 4u << 8 | 1u << 20, 3u | 0u << 8 | 1u << 20};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(chunks->packages[i], packages[i]) << i;
    }
    EXPECT_EQ(chunks->output_base, 96u);
    EXPECT_EQ(chunks->output_size, 3u);
    EXPECT_EQ(words, (96u + 40 + 3) / 4);
    // Installation has taken the code block out of the buffers record, which is why the record is
    // filled again before its second use below.
    EXPECT_EQ(buffers.code.block, nullptr);

    // Code past the copy limit of 8156 bytes is refused with the copy's code.
    std::vector<uint8_t> large(8157);
    const cpom_fcp_prebuilt too_large = {large.data(), 8157, 0, nullptr, 0, 0};
    ASSERT_EQ(cpom_fcp_buffers_alloc(&context->cpom->code_heap, &buffers), 0);
    chunks->next = static_cast<cpom_fcp_chunk*>(cpom_calloc(1, sizeof(cpom_fcp_chunk)));
    ASSERT_NE(chunks->next, nullptr);
    EXPECT_EQ(cpom_fcp_install_prebuilt(&buffers, chunks->next, &too_large, &words, 0, nullptr), GLES_STATUS_COPY_FAILED);
}

// Through the stand-in compiler and a link: the uniform-only expressions of
// a GLSL ES 3.00 stage become a folding program, installation generates its
// chunks, and running them puts the expressions' values behind the
// uniforms.
TEST_F(FcpCodegen, LinkedStageFoldsItsUniformExpressions)
{
    const char* vertex =
        "#version 300 es\n"
        "in vec4 position;\n"
        "void main() { gl_Position = position; }\n";
    const char* fragment =
        "#version 300 es\n"
        "precision highp float;\n"
        "uniform vec4 tint;\n"
        "uniform float gain;\n"
        "uniform vec2 bias;\n"
        "in vec4 shade;\n"
        "out vec4 color;\n"
        "void main() { color = (tint * gain + 0.5) * shade + vec4(dot(bias, bias), sqrt(gain), -bias); }\n";
    // The setting belongs to the context, so it is put back right after the link and before the
    // result is asserted; a failed link does not leave folding on.
    const uint8_t setting = context->settings.zent_fcp_constfold_on;
    context->settings.zent_fcp_constfold_on = 1;
    cpom_test::ShaderPtr shaders[2] = {cpom_test::ShaderPtr(cpom_shader_create(context, CPOM_SHADER_VERTEX)),
                                       cpom_test::ShaderPtr(cpom_shader_create(context, CPOM_SHADER_FRAGMENT))};
    const char* sources[2] = {vertex, fragment};
    cpom_program* program = cpom_program_create(context);
    ASSERT_NE(program, nullptr);
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(shaders[i], nullptr);
        ASSERT_EQ(cpom_shader_set_source(shaders[i].get(), context, 1, &sources[i], nullptr), GLES_STATUS_OK);
        ASSERT_EQ(cpom_shader_compile(context, shaders[i].get(), nullptr), GLES_STATUS_OK);
        cpom_program_attach_shader(program, shaders[i].get());
    }
    cpom_linked_program* linked = nullptr;
    const int linkResult = cpom_program_link(context, program, &linked, nullptr);
    context->settings.zent_fcp_constfold_on = setting;
    // Declared after the shaders, so it is destroyed before them: first the linked program goes,
    // then the program, then the shaders, all ahead of the fixture's TearDown. It runs on a failed
    // assertion as well.
    struct Release {
        cpom_program* program;
        cpom_linked_program** linked;
        ~Release()
        {
            if (*linked != nullptr) {
                cpom_linked_program_release(*linked);
            }
            cpom_program_destroy(program);
        }
    } release{program, &linked};
    ASSERT_EQ(linkResult, GLES_STATUS_OK);
    ASSERT_NE(linked, nullptr);

    const cpom_stage_executable* executable = linked->executables[CPOM_STAGE_FRAGMENT];
    ASSERT_NE(executable, nullptr);
    ASSERT_GE(executable->set.variant_count, 1u);
    const cpom_stage_variant& variant = executable->set.variants[0];
    EXPECT_EQ(variant.has_folding, 1u);
    ASSERT_NE(variant.chunks, nullptr);
    // The vertex stage reads no uniforms: nothing to fold.
    EXPECT_EQ(linked->executables[CPOM_STAGE_VERTEX]->set.variants[0].chunks, nullptr);

    // The three uniforms take one 16-byte slot each in the stand-in's
    // layout, in an order of its own: find each one's slot by its name in
    // the stand-in's own link compile of the stage.
    std::map<std::string, uint32_t> slots;
    {
        cmpbe_v2_shader_info info = {};
        const void* source = fragment;
        const uint64_t size = strlen(fragment) + 1;
        const uint32_t stage = CMPBE_V2_STAGE_FRAGMENT;
        cmpbe_v2_compilation_result* result = nullptr;
        cmpbe_v2_compile_context context = {};
        context.stages_first = 1;
        ASSERT_EQ(cmpbe_v2_compile_multiple_shaders(&context, 1, &source, &size, &stage, &info,
                                                    CMPBE_V2_FLAGS_ORDINARY, 0, nullptr, &result),
                  0);
        // Owns the memory the reader asks for; root and the chunks below it lie in these blocks,
        // so the vector has to outlive their use.
        std::vector<std::unique_ptr<uint8_t[]>> blocks;
        cmpbe_chunk_stream stream = {};
        cmpbe_chunk_stream_init_for_read(
            &stream,
            [](void* user, uint32_t n) -> void* {
                auto* list = static_cast<std::vector<std::unique_ptr<uint8_t[]>>*>(user);
                list->emplace_back(new uint8_t[n]());
                return list->back().get();
            },
            0, nullptr, result->records[0].code, static_cast<uint32_t>(result->records[0].code_size));
        // Set after the initialisation and before the first read, since the allocation callback
        // gets the vector through this pointer.
        stream.user_data = &blocks;
        cmpbe_chunk_DBS2* root = nullptr;
        const int read = cmpbe_chunk_read_DBS2(&stream, &root);
        cmpbe_v2_free_compilation_result(result);
        ASSERT_EQ(read, 0);
        const cmpbe_chunk_SSYM& uniforms = root->fragment->common.uniforms;
        for (uint32_t i = 0; i < uniforms.count; ++i) {
            // The name is taken with its length and not as a terminated string. The location is
            // used below as the uniform's byte offset in the storage.
            slots[std::string(uniforms.symbols[i].name, uniforms.symbols[i].name_length)] =
                uniforms.symbols[i].location;
        }
    }
    ASSERT_EQ(slots.size(), 3u);
    // Each result is exact in float: 5, -8.5, 18.5 and 36.5, then 25, 3, -3 and 4. Rounding
    // therefore cannot make the comparison fail.
    const float tint[4] = {0.5f, -1.0f, 2.0f, 4.0f};
    const float gain = 9.0f;
    const float bias[2] = {3.0f, -4.0f};
    Memory memory;
    memory.PutStorage(slots["tint"], {tint[0], tint[1], tint[2], tint[3]});
    memory.PutStorage(slots["gain"], {gain});
    memory.PutStorage(slots["bias"], {bias[0], bias[1]});
    for (const cpom_fcp_chunk* c = variant.chunks; c != nullptr; c = c->next) {
        ASSERT_TRUE(RunChunk(*c, memory));
    }
    // Results: tint * gain + 0.5, dot(bias, bias), sqrt(gain), -bias, in
    // the order the expressions appear, from byte 48 on.
    const std::vector<float> expected = {tint[0] * gain + 0.5f, tint[1] * gain + 0.5f, tint[2] * gain + 0.5f,
                                         tint[3] * gain + 0.5f, bias[0] * bias[0] + bias[1] * bias[1],
                                         sqrtf(gain), -bias[0], -bias[1]};
    // Three uniform slots of 16 bytes end at 48, where the folded values begin; eight of them need
    // the storage to reach at least 80 bytes.
    EXPECT_EQ(variant.chunks->output_base, 48u);
    for (uint32_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(memory.StorageAt(48 + 4 * i), expected[i]) << i;
    }
    EXPECT_GE(variant.storage_size, 48u + 4 * expected.size());
}

}  // namespace fcp_codegen_test
