/*
 * Turns trees of arithmetic operations into RV32 machine code, in chunks that pair a code buffer
 * with a list of the input data the code reads. cpom_fcp_build_chunks allocates the buffers and
 * calls cpom_fcp_generate_code until the cursor reports no more. That call emits a prologue,
 * translates operation after operation, completes partial 16-byte granules and adds the epilogue
 * and the constant pool. The helpers share one emitter, which tracks budget, windows, bindings and
 * stack offset at generation time; restoring a copy of it undoes an operation that ran out of
 * room. cpom_fcp_install_prebuilt fills a chunk from ready-made code instead.
 */
#include "gles/cpom/fcp/cpom_fcp_codegen.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cpom/cpom_module.h"
#include "umd/desc/fcp.h"
#include "umd/utils/secure/securec.h"

namespace {

// RV32 integer registers.
enum : uint32_t {
    X_ZERO = 0,
    X_RA = 1,
    X_SP = 2,
    X_T0 = 5,
    // The emitted code expects s0 to hold the address of the chunk's code, s1 that of the input
    // area and s2 that of the output area. It sets up s3 (constants), s4 (input window) and s5
    // (output window) itself, and s8 to s11 receive integer leaves.
    X_S0 = 8,
    X_S1 = 9,
    X_A0 = 10,
    X_A1 = 11,
    X_A2 = 12,
    X_A3 = 13,
    X_A4 = 14,
    X_S2 = 18,
    X_S3 = 19,
    X_S4 = 20,
    X_S5 = 21,
    X_S8 = 24,
    X_T3 = 28,
};
// Register banks: fs2-fs5 and fs6-fs9.
constexpr uint32_t BANK1 = 18;
// Two-operand code reads its first operand from bank 1 and its second from bank 2. All eight
// registers are callee-saved in the standard RISC-V calling convention, which is why routine_call
// can leave later components in bank 1 while it calls the firmware for earlier ones.
constexpr uint32_t BANK2 = 22;
constexpr uint32_t BANK_SIZE = 4;

// Major opcodes.
enum : uint32_t {
    OPC_LOAD = 0x03,
    OPC_LOAD_FP = 0x07,
    OPC_OP_IMM = 0x13,
    OPC_STORE = 0x23,
    OPC_STORE_FP = 0x27,
    OPC_OP = 0x33,
    OPC_LUI = 0x37,
    OPC_OP_FP = 0x53,
    OPC_BRANCH = 0x63,
    OPC_JALR = 0x67,
};
// funct3 of the integer and memory forms.
enum : uint32_t {
    F3_ADD = 0,
    F3_XOR = 4,
    F3_WORD = 2,
    F3_BNE = 1,
};
// funct7 of the floating-point forms, with the funct3 that selects within
// a group.
enum : uint32_t {
    F7_FADD = 0x00,
    F7_FSUB = 0x04,
    F7_FMUL = 0x08,
    F7_FDIV = 0x0C,
    F7_FSGNJ = 0x10,
    F7_FMINMAX = 0x14,
    F7_FCVT_S_H = 0x20,
    F7_FCVT_H_S = 0x22,
    F7_FCMP = 0x50,
    F7_FCVT_S_W = 0x68,
    F7_FMV_X_W = 0x70,
    F7_FMV_W_X = 0x78,
};
// Values repeat because their meaning depends on funct7: 0 is a sign copy, a minimum or
// less-or-equal. For arithmetic and conversions the same field carries the rounding mode, and rs2
// of a float-to-float conversion names the source format.
enum : uint32_t {
    F3_SGNJ = 0,
    F3_SGNJN = 1,
    F3_MIN = 0,
    F3_MAX = 1,
    F3_FLE = 0,
    F3_FLT = 1,
    F3_FEQ = 2,
    RM_NEAREST_EVEN = 0,
    RS2_SINGLE = 0,
    RS2_HALF = 2,
};

uint32_t i_type(uint32_t opcode, uint32_t rd, uint32_t f3, uint32_t rs1, int32_t imm)
{
    return (static_cast<uint32_t>(imm) & 0xFFF) << 20 | rs1 << 15 | f3 << 12 | rd << 7 | opcode;
}

// The store format splits the immediate so that rs1 and rs2 keep their usual places: 2044 (0x7FC)
// puts 63 at bit 25 and 28 at bit 7. Here the base comes before the stored value, while sw and fsw
// take the value first.
uint32_t s_type(uint32_t opcode, uint32_t f3, uint32_t rs1, uint32_t rs2, int32_t imm)
{
    const uint32_t u = static_cast<uint32_t>(imm) & 0xFFF;
    return (u >> 5) << 25 | rs2 << 20 | rs1 << 15 | f3 << 12 | (u & 0x1F) << 7 | opcode;
}

uint32_t r_type(uint32_t opcode, uint32_t f7, uint32_t rd, uint32_t f3, uint32_t rs1, uint32_t rs2)
{
    return f7 << 25 | rs2 << 20 | rs1 << 15 | f3 << 12 | rd << 7 | opcode;
}

uint32_t addi(uint32_t rd, uint32_t rs1, int32_t imm) { return i_type(OPC_OP_IMM, rd, F3_ADD, rs1, imm); }
uint32_t lui(uint32_t rd, uint32_t hi) { return (hi & 0xFFFFF) << 12 | rd << 7 | OPC_LUI; }
uint32_t add(uint32_t rd, uint32_t rs1, uint32_t rs2) { return r_type(OPC_OP, 0, rd, F3_ADD, rs1, rs2); }
uint32_t lw(uint32_t rd, uint32_t base, int32_t imm) { return i_type(OPC_LOAD, rd, F3_WORD, base, imm); }
uint32_t sw(uint32_t rs, uint32_t base, int32_t imm) { return s_type(OPC_STORE, F3_WORD, base, rs, imm); }
uint32_t flw(uint32_t rd, uint32_t base, int32_t imm) { return i_type(OPC_LOAD_FP, rd, F3_WORD, base, imm); }
uint32_t fsw(uint32_t rs, uint32_t base, int32_t imm) { return s_type(OPC_STORE_FP, F3_WORD, base, rs, imm); }
uint32_t jalr(uint32_t rd, uint32_t rs1) { return i_type(OPC_JALR, rd, 0, rs1, 0); }
uint32_t fp(uint32_t f7, uint32_t rd, uint32_t f3, uint32_t rs1, uint32_t rs2)
{
    return r_type(OPC_OP_FP, f7, rd, f3, rs1, rs2);
}
// bne rs1, rs2, +8: skips the next instruction.
uint32_t bne_skip_one(uint32_t rs1, uint32_t rs2)
{
    // A branch offset is stored without its bit 0 and in scattered pieces. An offset of 8 needs
    // only bits 4..1, which puts 4 at bit 8; one of 32 or more would need fields that are left at
    // zero here.
    constexpr uint32_t OFFSET = 8;
    return rs2 << 20 | rs1 << 15 | F3_BNE << 12 | ((OFFSET >> 1) & 0xF) << 8 | OPC_BRANCH;
}

// %lo rounds for the sign of the low 12 bits; %hi takes the rest.
int32_t lo12(uint32_t value)
{
    // addi sign-extends its immediate, so a low part of 0x800 or more has to become negative and
    // the upper part one larger. For 0x900, lo12 gives -0x700 and hi20 gives 1, and 0x1000 - 0x700
    // is 0x900 again.
    const uint32_t low = value & 0xFFF;
    return low >= 0x800 ? static_cast<int32_t>(low) - 0x1000 : static_cast<int32_t>(low);
}
uint32_t hi20(uint32_t value) { return (value - static_cast<uint32_t>(lo12(value))) >> 12; }

// A load or store reaches at most 2047 bytes past its base, so each area is addressed through a
// register that moves in steps of 2048 bytes. A step is made of two additions of 1024, because
// 2048 itself does not fit a signed 12-bit immediate.
constexpr uint32_t WINDOW_SHIFT = 11;
constexpr uint32_t WINDOW_MASK = (1u << WINDOW_SHIFT) - 1;
constexpr int32_t WINDOW_HALF_STEP = 1024;
constexpr uint32_t GRANULE = 16;
constexpr uint32_t CONSTANT_GROUP = 512;
constexpr uint32_t CODE_WORDS = CPOM_FCP_CODE_BYTES / 4;
constexpr uint32_t PACKAGE_ROOM = CPOM_FCP_PACKAGE_BYTES / 4;
// Bounds the generator's recursion, so that a very deep or cyclic expression ends in INVALID
// instead of exhausting the stack.
constexpr uint32_t MAX_DEPTH = 32;
// Codes and leaf kinds are checked with a single greater-than test, so an enumerator added past
// one of these two has to raise the bound, or the checks reject it.
constexpr uint32_t HIGHEST_CODE = CPOM_FCP_INT_TO_FLOAT;
constexpr uint32_t HIGHEST_LEAF_KIND = CPOM_FCP_LEAF_STAGED_STORAGE;

// Word budget.  The prologue's saves and set-up words, the trailing
// granule copy and the epilogue come out of the one 8192-byte buffer with
// the operations' code and the constant pool (every pool word is charged
// with its load), so the budget the operations see leaves room for all of
// them: the two words no rule charges (word 0 and the return), the most the
// trailing copy can take (two window moves to the last input and output
// windows and four load/store pairs) and the 17 words the epilogue adds
// back before it charges its own.
constexpr uint32_t EPILOGUE_WORDS = 17;
constexpr uint32_t UNCHARGED_WORDS = 2;
constexpr uint32_t TRAILING_RESERVE = (1 + 2 * 3) + (1 + 2 * 1) + 2 * 4;
// The trailing reserve is 7 + 3 + 8 = 18 words, so a buffer of 2048 words leaves 2048 - 2 - 17 -
// 18 = 2011. The prologue's saves, the set-up words, the leading copy, the operations and their
// constants are all paid from that.
constexpr uint32_t INITIAL_BUDGET = CODE_WORDS - UNCHARGED_WORDS - EPILOGUE_WORDS - TRAILING_RESERVE;

// Stack frame layout of the prologue's saves.
constexpr uint32_t SAVED_INTEGERS[] = {X_S3, X_S4, X_S5, 24, 25, 26, 27};
constexpr uint32_t SAVED_FLOATS = 8;
// The caller-saved registers a firmware call preserves: ra, t0-t2, a0-a7,
// t3-t6.
constexpr uint32_t CALL_SAVED[] = {X_RA, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17, 28, 29, 30, 31};
constexpr uint32_t CALL_SAVED_COUNT = sizeof(CALL_SAVED) / sizeof(CALL_SAVED[0]);
// The strided copy's saves: ra, a0-a7, t3.
constexpr uint32_t COPY_SAVED[] = {X_RA, 10, 11, 12, 13, 14, 15, 16, 17, X_T3};
constexpr uint32_t COPY_SAVED_COUNT = sizeof(COPY_SAVED) / sizeof(COPY_SAVED[0]);
// Ten saves plus the ten words that set up and make the call; restore_group charges the ten
// restores separately.
constexpr uint32_t COPY_CALL_WORDS = 20;

// Set-up words: three placeholders for the pool pointer, then the windows.
constexpr uint32_t SETUP_WORDS = 5;
constexpr uint32_t POOL_PLACEHOLDERS = 3;

// NO_ROOM means that the operation may still succeed in a fresh chunk, so the caller rolls it back
// and closes this one. INVALID means that no chunk could hold it, and it ends the whole build with
// a failure.
enum class Result { FITS, NO_ROOM, INVALID };

// As an overloaded operator this does not short-circuit: both sides run, left first, and a failing
// left side decides the result. The right side may therefore still emit code after a failure on
// the left; that code goes away with the rollback or with the failed chunk.
constexpr Result operator&&(Result a, Result b) { return a != Result::FITS ? a : b; }

enum Area : uint32_t { INPUT = 0, OUTPUT = 1 };

using Emitter = cpom_fcp_emitter;

bool take(Emitter& e, uint32_t words)
{
    if (e.budget < words) {
        return false;
    }
    e.budget -= words;
    return true;
}

// Every word is charged before it is put; the bound is the buffer itself,
// which a charged word can never pass (the budget leaves room), and which
// marks the chunk broken rather than writing past the buffer.
void put(Emitter& e, uint32_t word)
{
    if (e.code_next >= e.code_end) {
        e.overflow = 1;
        return;
    }
    *e.code_next++ = word;
}

uint32_t window_register(Area area) { return area == INPUT ? X_S4 : X_S5; }

// Points the area's window register at the window holding `offset`.
bool move_window(Emitter& e, Area area, uint32_t offset)
{
    // The current window can be known at generation time because the emitted code runs straight
    // through: its one kind of branch, in select, skips a single register copy. Code that could
    // jump over a window move would make the tracked value wrong.
    uint32_t& current = area == INPUT ? e.input_window : e.output_window;
    const uint32_t window = offset >> WINDOW_SHIFT;
    if ((current >> WINDOW_SHIFT) == window) {
        return true;
    }
    // The register is rebuilt from the area's base, not moved from where it stands. Offset 5000
    // lies in window 2, so this costs five words, one copy and four additions of 1024, and the
    // access then uses 5000 - 4096 = 904.
    if (!take(e, 1 + 2 * window)) {
        return false;
    }
    const uint32_t reg = window_register(area);
    put(e, addi(reg, area == INPUT ? X_S1 : X_S2, 0));
    for (uint32_t k = 0; k < 2 * window; ++k) {
        put(e, addi(reg, reg, WINDOW_HALF_STEP));
    }
    current = window << WINDOW_SHIFT;
    return true;
}

enum Access { LOAD_FLOAT, LOAD_INT, STORE_FLOAT, STORE_INT };

// One load or store at a byte offset of the input or output area.
bool access(Emitter& e, Area area, uint32_t offset, Access kind, uint32_t reg)
{
    // A window move is charged apart from the one word of the access. Callers that have already
    // paid for a store therefore add one word back to the budget before they call this.
    if (!move_window(e, area, offset) || !take(e, 1)) {
        return false;
    }
    const uint32_t base = window_register(area);
    const int32_t imm = static_cast<int32_t>(offset & WINDOW_MASK);
    switch (kind) {
    case LOAD_FLOAT:
        put(e, flw(reg, base, imm));
        break;
    case LOAD_INT:
        put(e, lw(reg, base, imm));
        break;
    case STORE_FLOAT:
        put(e, fsw(reg, base, imm));
        break;
    case STORE_INT:
        put(e, sw(reg, base, imm));
        break;
    }
    return true;
}

// Loads `count` consecutive words into registers first..first+count-1.
Result load_words(Emitter& e, Area area, uint32_t offset, uint32_t count, uint32_t first, bool integer)
{
    // The window is looked at again for each word, because a run may cross a boundary: of two
    // words at offset 2044, the second is at offset 0 of window 1.
    for (uint32_t i = 0; i < count; ++i) {
        if (!access(e, area, offset + 4 * i, integer ? LOAD_INT : LOAD_FLOAT, first + i)) {
            return Result::NO_ROOM;
        }
    }
    return Result::FITS;
}

uint32_t roundup16(uint32_t value) { return (value + GRANULE - 1) & ~(GRANULE - 1); }

// Packages read through a 12-bit offset field in 16-byte units.
constexpr uint32_t PACKAGE_OFFSET_LIMIT = 1u << 16;
constexpr uint32_t PACKAGE_UNIT_SHIFT = 4;

// One FcpPkc entry: the binding index, and the source offset and the size
// in 16-byte units.
void write_package(uint32_t* entry, uint32_t binding, uint32_t offset, uint32_t size)
{
    static_assert(sizeof(GpuFcpPkc) == sizeof(uint32_t));
    GpuFcpPkc package = {};
    GpuFcpPkcSetIndex(&package, binding);
    // The shift drops the low four bits, so the package starts at the granule that contains the
    // value, and whoever reads the value has to add offset % 16 to the package's place.
    GpuFcpPkcSetOffset(&package, offset >> PACKAGE_UNIT_SHIFT);
    GpuFcpPkcSetSize(&package, size >> PACKAGE_UNIT_SHIFT);
    memcpy(entry, package.bytes, sizeof(package.bytes));
}

// Appends a package of `words` words at `offset` of buffer (id, slot).
// The trailing granule may take the input area to its last byte and the
// binding table to its eighteenth entry, beyond what operations may use.
Result append_package(Emitter& e, uint32_t id, uint32_t slot, uint32_t offset, uint32_t words, uint32_t* input_at,
                      bool trailing = false)
{
    if (offset >= PACKAGE_OFFSET_LIMIT) {
        return Result::INVALID;
    }
    if (e.package_count >= PACKAGE_ROOM) {
        return Result::NO_ROOM;
    }
    // The size counts from the start of the granule: 3 words at offset 0x124 need 4 + 12 = 16
    // bytes, but at 0x128 they need 8 + 12 = 20, which rounds up to 32.
    const uint32_t size = roundup16((offset & (GRANULE - 1)) + 4 * words);
    if (e.input_size + size > CPOM_FCP_INPUT_LIMIT + (trailing ? 1 : 0)) {
        return Result::NO_ROOM;
    }
    uint32_t binding = 0;
    // With slot_mode 0 the id alone identifies a binding, and the slot that came first stays in
    // the table. Otherwise the slot, kept above bit 0 of slot_word, has to match as well.
    while (binding < e.binding_count &&
           !(e.bindings[binding].id == id && (e.slot_mode == 0 || (e.bindings[binding].slot_word >> 1) == slot))) {
        ++binding;
    }
    if (binding == e.binding_count) {
        if (e.binding_count >= CPOM_FCP_MAX_BINDINGS + (trailing ? 1 : 0)) {
            return Result::NO_ROOM;
        }
        e.bindings[binding] = {slot << 1, id};
        ++e.binding_count;
    }
    *input_at = e.input_size;
    write_package(&e.packages[e.package_count++], binding, offset, size);
    // Packages lie back to back in the input area in the order they are appended. strided_copy
    // depends on that when it hands the firmware one start address and one fixed gap.
    e.input_size += size;
    return Result::FITS;
}

struct Source {
    uint32_t id;
    uint32_t slot;
    uint32_t offset;
    uint32_t table_index;
};

constexpr uint32_t SYMB_FLAG_SECOND_GROUP = 0x80;
constexpr uint32_t SYMB_FLAG_SLOT_FORM = 0x100;
constexpr uint32_t SECOND_GROUP_IDS = 16;
constexpr uint32_t OFFSET_BITS_MASK = 0x0FFFFFFF;
constexpr uint32_t BUFFER_SHIFT = 28;

// Where a kind-2 leaf's value lies, from its uniform symbol.
Result leaf_source(const Emitter& e, const cpom_fcp_leaf& leaf, Source* source)
{
    if (e.symbols == nullptr || e.symbols->symbols == nullptr || leaf.symbol >= e.symbols->count) {
        return Result::INVALID;
    }
    const cmpbe_chunk_SYMB& symbol = e.symbols->symbols[leaf.symbol];
    if ((symbol.flags & SYMB_FLAG_SLOT_FORM) != 0) {
        source->id = symbol.location + leaf.id_adjust;
        source->slot = symbol.set;
        source->offset = leaf.symbol_offset + symbol.explicit_offset;
        source->table_index = symbol.binding;
    } else {
        // The packed form keeps the buffer number in the top 4 bits and the byte offset in the low
        // 28, in both the symbol and the leaf, and adds the parts separately. A location of
        // 0x20000040 with a leaf offset of 0x10 gives buffer 2 and offset 0x50; with the
        // second-group flag the buffer is 18.
        source->id = (leaf.symbol_offset >> BUFFER_SHIFT) + (symbol.location >> BUFFER_SHIFT);
        if ((symbol.flags & SYMB_FLAG_SECOND_GROUP) != 0) {
            source->id += SECOND_GROUP_IDS;
        }
        source->slot = CPOM_FCP_NO_SLOT;
        source->offset = (symbol.location & OFFSET_BITS_MASK) + (leaf.symbol_offset & OFFSET_BITS_MASK);
        source->table_index = 0;
    }
    return Result::FITS;
}

// The input-area offset of c words of a kind-2 leaf, through the
// loaded-range cache.
Result buffer_words(Emitter& e, const cpom_fcp_leaf& leaf, uint32_t count, uint32_t* input_at)
{
    Source source;
    Result r = leaf_source(e, leaf, &source);
    if (r != Result::FITS) {
        return r;
    }
    // Two words at offset 0x24 load 16 bytes from 0x20. Two words at 0x28 then match that entry
    // and are read 8 bytes into it. Two words at 0x2C need 32 bytes, more than the entry holds, so
    // they get a package of their own.
    const uint32_t start = source.offset & ~(GRANULE - 1);
    const uint32_t within = source.offset & (GRANULE - 1);
    const uint32_t needed = roundup16(within + 4 * count);
    for (uint32_t i = 0; i < e.range_count; ++i) {
        const cpom_fcp_loaded_range& range = e.ranges[i];
        if (range.id == source.id && range.slot == source.slot && range.source_offset == start &&
            range.size >= needed) {
            *input_at = range.input_offset + within;
            return Result::FITS;
        }
    }
    if (e.package_count >= CPOM_FCP_MAX_PACKAGES || e.range_count >= CPOM_FCP_RANGE_ENTRIES) {
        return Result::NO_ROOM;
    }
    uint32_t at = 0;
    r = append_package(e, source.id, source.slot, source.offset, count, &at);
    if (r != Result::FITS) {
        return r;
    }
    // The range table is shared by all chunks, but range_count starts at 0 in each, so an entry
    // that describes an earlier chunk's input area is not matched here.
    e.ranges[e.range_count++] = {at, start, needed, source.id, static_cast<uint8_t>(source.slot)};
    *input_at = at + within;
    return Result::FITS;
}

// Loads a leaf's words into registers first.. (floats, or integers for
// the integer conversion).  `op_components` is the count of a kind-3 leaf.
Result load_leaf(Emitter& e, const cpom_fcp_leaf* leaf, uint32_t first, uint32_t op_components, bool integer)
{
    // A leaf larger than a bank is refused because its registers would run on into the other bank
    // or, for integers, past s11.
    if (leaf == nullptr || leaf->kind > HIGHEST_LEAF_KIND || leaf->components > BANK_SIZE) {
        return Result::INVALID;
    }
    const uint32_t count = leaf->kind == CPOM_FCP_LEAF_INPUT ? op_components : leaf->components;
    if (count > BANK_SIZE) {
        return Result::INVALID;
    }
    switch (leaf->kind) {
    case CPOM_FCP_LEAF_CONSTANTS: {
        if (!take(e, 2 * count)) {
            return Result::NO_ROOM;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (e.constant_count >= e.constant_capacity) {
                return Result::NO_ROOM;
            }
            // Constants are appended without a search for equal ones, and each costs two words,
            // its load and its pool entry. Number 511 is read at 2044(s3); then s3 advances by
            // 2048, so that number 512 is read at 0(s3).
            const uint32_t k = e.constant_count++;
            e.constants[k] = leaf->values[i];
            const int32_t imm = static_cast<int32_t>((k & (CONSTANT_GROUP - 1)) * 4);
            put(e, integer ? lw(first + i, X_S3, imm) : flw(first + i, X_S3, imm));
            if ((k & (CONSTANT_GROUP - 1)) == CONSTANT_GROUP - 1) {
                if (!take(e, 2)) {
                    return Result::NO_ROOM;
                }
                put(e, addi(X_S3, X_S3, WINDOW_HALF_STEP));
                put(e, addi(X_S3, X_S3, WINDOW_HALF_STEP));
            }
        }
        return Result::FITS;
    }
    case CPOM_FCP_LEAF_STORAGE:
    case CPOM_FCP_LEAF_STAGED_STORAGE: {
        const uint32_t o = leaf->offset;
        const uint32_t base = e.chunk_start & ~(GRANULE - 1);
        // Values this chunk has written already come from its output area
        // (which holds exactly [base, base + output size)).
        if (o >= base && base + e.output_size >= o + 4 * count) {
            // A chunk start of 0x48 gives a base of 0x40. After 0x20 bytes of output, four words
            // at 0x50 end exactly at 0x60, so they are read back from output offset 0x10.
            return load_words(e, OUTPUT, o - base, count, first, integer);
        }
        if (e.package_count >= CPOM_FCP_MAX_PACKAGES) {
            return Result::NO_ROOM;
        }
        uint32_t at = 0;
        const Result r = append_package(e, CPOM_FCP_STORAGE_ID, CPOM_FCP_NO_SLOT, o, count, &at);
        return r && load_words(e, INPUT, at + (o & (GRANULE - 1)), count, first, integer);
    }
    case CPOM_FCP_LEAF_BUFFER: {
        uint32_t at = 0;
        const Result r = buffer_words(e, *leaf, count, &at);
        return r && load_words(e, INPUT, at, count, first, integer);
    }
    default:  // CPOM_FCP_LEAF_INPUT
        // The leaf's offset already counts from the start of the input area, so no package is
        // added for it.
        return load_words(e, INPUT, leaf->offset, count, first, integer);
    }
}

bool valid_operand(const cpom_fcp_operand* operand)
{
    return operand != nullptr && (operand->op != nullptr || operand->leaf != nullptr);
}

uint32_t operand_components(const cpom_fcp_operand& operand, uint32_t op_components)
{
    if (operand.op != nullptr) {
        return operand.op->components;
    }
    return operand.leaf->kind == CPOM_FCP_LEAF_INPUT ? op_components : operand.leaf->components;
}

Result evaluate(Emitter& e, const cpom_fcp_op* op, uint32_t b0, uint32_t depth);

// A sub-expression evaluated, or a leaf loaded, into the bank at b0.
Result bring(Emitter& e, const cpom_fcp_operand& operand, uint32_t b0, uint32_t op_components, uint32_t depth)
{
    if (operand.op != nullptr) {
        return evaluate(e, operand.op, b0, depth + 1);
    }
    return load_leaf(e, operand.leaf, b0, op_components, false);
}

// Saves bank 1's first n registers on the stack frame, or reloads them.
bool spill_bank1(Emitter& e, uint32_t n)
{
    if (!take(e, n) || e.save_offset + 4 * n > CPOM_FCP_FRAME_BYTES) {
        return false;
    }
    // save_offset works as a stack pointer tracked at generation time. Saves take the next words
    // upward and reloads release them in reverse, so nested operations may spill in between as
    // long as they release all they took.
    for (uint32_t k = 0; k < n; ++k) {
        put(e, fsw(BANK1 + k, X_SP, static_cast<int32_t>(e.save_offset)));
        e.save_offset += 4;
    }
    return true;
}

bool reload_bank1(Emitter& e, uint32_t n)
{
    if (!take(e, n)) {
        return false;
    }
    for (uint32_t k = n; k-- > 0;) {
        e.save_offset -= 4;
        put(e, flw(BANK1 + k, X_SP, static_cast<int32_t>(e.save_offset)));
    }
    return true;
}

// Operand a into bank 1 and operand b into bank 2, keeping bank 1 across
// b's evaluation.
Result two_operands(Emitter& e, const cpom_fcp_operand& a, const cpom_fcp_operand* b, uint32_t c, uint32_t depth)
{
    if (!valid_operand(&a) || !valid_operand(b)) {
        return Result::INVALID;
    }
    // Loading a leaf touches only its own bank, so it can come last. Evaluating b may use bank 1
    // for scratch even though its result goes to bank 2; with b done first, a is loaded afterwards
    // and nothing has to be saved.
    if (a.op == nullptr) {
        const Result r = bring(e, *b, BANK2, c, depth);
        return r && load_leaf(e, a.leaf, BANK1, c, false);
    }
    Result r = evaluate(e, a.op, BANK1, depth + 1);
    if (r != Result::FITS) {
        return r;
    }
    if (b->op == nullptr) {
        return load_leaf(e, b->leaf, BANK2, c, false);
    }
    // Both operands are expressions here, and evaluating b would overwrite a's result in bank 1.
    // Only the components that a produced are saved: a two-component a costs two stores and two
    // loads.
    const uint32_t n = a.op->components;
    if (!spill_bank1(e, n)) {
        return Result::NO_ROOM;
    }
    r = evaluate(e, b->op, BANK2, depth + 1);
    if (r != Result::FITS) {
        return r;
    }
    return reload_bank1(e, n) ? Result::FITS : Result::NO_ROOM;
}

// Appends bank 1's c registers to the output.
Result store(Emitter& e, uint32_t c)
{
    if (e.output_size + 4 * c > CPOM_FCP_OUTPUT_LIMIT) {
        return Result::NO_ROOM;
    }
    for (uint32_t i = 0; i < c; ++i) {
        if (!access(e, OUTPUT, e.output_size + 4 * i, STORE_FLOAT, BANK1 + i)) {
            return Result::NO_ROOM;
        }
    }
    e.output_size += 4 * c;
    return Result::FITS;
}

uint32_t component_funct(uint32_t code, uint32_t* f3)
{
    *f3 = RM_NEAREST_EVEN;
    switch (code) {
    case CPOM_FCP_ADD:
        return F7_FADD;
    case CPOM_FCP_SUBTRACT:
        return F7_FSUB;
    case CPOM_FCP_MULTIPLY:
        return F7_FMUL;
    case CPOM_FCP_DIVIDE:
        return F7_FDIV;
    case CPOM_FCP_MIN:
        *f3 = F3_MIN;
        return F7_FMINMAX;
    default:  // CPOM_FCP_MAX
        *f3 = F3_MAX;
        return F7_FMINMAX;
    }
}

uint32_t routine_address(uint32_t code)
{
    switch (code) {
    case CPOM_FCP_ROUTINE_A:
        return CPOM_FCP_FIRMWARE_A;
    case CPOM_FCP_ROUTINE_B:
        return CPOM_FCP_FIRMWARE_B;
    case CPOM_FCP_ROUTINE_C:
        return CPOM_FCP_FIRMWARE_C;
    default:
        return CPOM_FCP_FIRMWARE_D;
    }
}

bool save_group(Emitter& e, const uint32_t* regs, uint32_t count)
{
    if (e.budget < count || e.save_offset + 4 * count > CPOM_FCP_FRAME_BYTES) {
        return false;
    }
    take(e, count);
    for (uint32_t i = 0; i < count; ++i) {
        put(e, sw(regs[i], X_SP, static_cast<int32_t>(e.save_offset)));
        e.save_offset += 4;
    }
    return true;
}

bool restore_group(Emitter& e, const uint32_t* regs, uint32_t count)
{
    if (!take(e, count)) {
        return false;
    }
    for (uint32_t i = count; i-- > 0;) {
        e.save_offset -= 4;
        put(e, lw(regs[i], X_SP, static_cast<int32_t>(e.save_offset)));
    }
    return true;
}

// A firmware routine per component of bank 1.  At the top level (b0 = 0)
// each result is stored; inside an expression it goes to the bank at b0.
Result routine_call(Emitter& e, const cpom_fcp_op& op, uint32_t b0, uint32_t depth)
{
    const uint32_t c = op.components;
    if (!valid_operand(&op.first)) {
        return Result::INVALID;
    }
    Result r = bring(e, op.first, BANK1, c, depth);
    if (r != Result::FITS) {
        return r;
    }
    // Zero can stand for the top level because a nested result goes to bank 1 or bank 2, which
    // begin at registers 18 and 22.
    const bool top = b0 == 0;
    if (top && e.output_size + 4 * c > CPOM_FCP_OUTPUT_LIMIT) {
        return Result::NO_ROOM;
    }
    // A component costs an argument move, lui, addi, jalr and a result move, plus a store at the
    // top level. The registers are saved once around all the calls, so three top-level components
    // take 18 words, 32 for saves and restores, and any window moves.
    if (!take(e, (top ? 6 : 5) * c) || !save_group(e, CALL_SAVED, CALL_SAVED_COUNT)) {
        return Result::NO_ROOM;
    }
    const uint32_t address = routine_address(op.code);
    for (uint32_t i = 0; i < c; ++i) {
        put(e, fp(F7_FMV_X_W, X_A0, 0, BANK1 + i, 0));
        put(e, lui(X_T3, hi20(address)));
        put(e, addi(X_T3, X_T3, lo12(address)));
        put(e, jalr(X_RA, X_T3));
        if (!top) {
            put(e, fp(F7_FMV_W_X, b0 + i, 0, X_A0, 0));
            continue;
        }
        put(e, fp(F7_FMV_W_X, BANK1 + i, 0, X_A0, 0));
        // The store's word is charged above; a window move is its own.
        e.budget += 1;
        if (!access(e, OUTPUT, e.output_size, STORE_FLOAT, BANK1 + i)) {
            return Result::NO_ROOM;
        }
        e.output_size += 4;
    }
    // The restore must bring back ra, because each jalr above overwrites it and the epilogue
    // returns through it.
    return restore_group(e, CALL_SAVED, CALL_SAVED_COUNT) ? Result::FITS : Result::NO_ROOM;
}

// Comparison of bank 1 against bank 2 into t3 per component.
Result compare(Emitter& e, const cpom_fcp_op& op, uint32_t b0, uint32_t depth)
{
    const uint32_t c = op.components;
    if (op.sub_code > CPOM_FCP_LESS_EQUAL) {
        return Result::INVALID;
    }
    const Result r = two_operands(e, op.first, op.second, c, depth);
    if (r != Result::FITS) {
        return r;
    }
    // The instruction set compares only for equal, less and less-or-equal. The other three
    // conditions are computed as their opposite and inverted: for 3 > 2, the test 3 <= 2 gives 0,
    // and the xor with 1 makes it 1.
    uint32_t f3 = F3_FEQ;
    bool invert = false;
    switch (op.sub_code) {
    case CPOM_FCP_EQUAL:
        break;
    case CPOM_FCP_NOT_EQUAL:
        invert = true;
        break;
    case CPOM_FCP_GREATER:
        f3 = F3_FLE;
        invert = true;
        break;
    case CPOM_FCP_GREATER_EQUAL:
        f3 = F3_FLT;
        invert = true;
        break;
    case CPOM_FCP_LESS:
        f3 = F3_FLT;
        break;
    default:
        f3 = F3_FLE;
        break;
    }
    const bool top = b0 == 0;
    if (!take(e, (invert ? 3 : 2) * c)) {
        return Result::NO_ROOM;
    }
    for (uint32_t i = 0; i < c; ++i) {
        put(e, fp(F7_FCMP, X_T3, f3, BANK1 + i, BANK2 + i));
        if (invert) {
            put(e, i_type(OPC_OP_IMM, X_T3, F3_XOR, X_T3, 1));
        }
        if (!top) {
            // The integer 0 or 1 is moved bit for bit and not converted to 1.0, just as a
            // top-level comparison stores the integer. select tests its condition for non-zero
            // bits, so it accepts this form.
            put(e, fp(F7_FMV_W_X, b0 + i, 0, X_T3, 0));
            continue;
        }
        if (e.output_size > CPOM_FCP_OUTPUT_LIMIT - 4) {
            return Result::NO_ROOM;
        }
        e.budget += 1;  // the store's word was charged above
        if (!access(e, OUTPUT, e.output_size, STORE_INT, X_T3)) {
            return Result::NO_ROOM;
        }
        e.output_size += 4;
    }
    return Result::FITS;
}

// Select: the condition's bits pick operand 2 (non-zero) or operand 3.
// The result is left in bank 1.
Result select(Emitter& e, const cpom_fcp_op& op, uint32_t depth)
{
    const uint32_t c = op.components;
    if (!valid_operand(&op.first)) {
        return Result::INVALID;
    }
    Result r = bring(e, op.first, BANK1, c, depth);
    if (r != Result::FITS) {
        return r;
    }
    // Evaluating the two choices may overwrite both banks and t3, so the condition's bits wait on
    // the stack.
    if (!take(e, 2 * c) || e.save_offset + 4 * c > CPOM_FCP_FRAME_BYTES) {
        return Result::NO_ROOM;
    }
    for (uint32_t i = 0; i < c; ++i) {
        put(e, fp(F7_FMV_X_W, X_T3, 0, BANK1 + i, 0));
        put(e, sw(X_T3, X_SP, static_cast<int32_t>(e.save_offset)));
        e.save_offset += 4;
    }
    if (!valid_operand(op.second)) {
        return Result::INVALID;
    }
    r = two_operands(e, *op.second, op.third, c, depth);
    if (r != Result::FITS) {
        return r;
    }
    if (!take(e, 3 * c)) {
        return Result::NO_ROOM;
    }
    // Components are taken in reverse because the stack releases them that way. A non-zero word
    // skips the copy and keeps operand 2 in bank 1; zero fetches operand 3 from bank 2. The test
    // is on the bits, so a condition of -0.0 counts as non-zero.
    for (uint32_t i = c; i-- > 0;) {
        e.save_offset -= 4;
        put(e, lw(X_T3, X_SP, static_cast<int32_t>(e.save_offset)));
        put(e, bne_skip_one(X_T3, X_ZERO));
        put(e, fp(F7_FSGNJ, BANK1 + i, F3_SGNJ, BANK2 + i, BANK2 + i));
    }
    return Result::FITS;
}

// The body of every code that computes into a bank: result in the bank at
// b0, or, at the top level (b0 = 0), in bank 1 before the store.
Result compute(Emitter& e, const cpom_fcp_op& op, uint32_t b0, uint32_t depth)
{
    const uint32_t c = op.components;
    const uint32_t out = b0 == 0 ? BANK1 : b0;
    switch (op.code) {
    case CPOM_FCP_NEGATE:
    case CPOM_FCP_TO_HALF:
    case CPOM_FCP_FROM_HALF: {
        if (!valid_operand(&op.first)) {
            return Result::INVALID;
        }
        const Result r = bring(e, op.first, BANK1, c, depth);
        if (r != Result::FITS) {
            return r;
        }
        if (!take(e, c)) {
            return Result::NO_ROOM;
        }
        for (uint32_t i = 0; i < c; ++i) {
            if (op.code == CPOM_FCP_NEGATE) {
                // Copying a value with the inverse of its own sign negates it without a constant,
                // and turns 0.0 into -0.0.
                put(e, fp(F7_FSGNJ, out + i, F3_SGNJN, BANK1 + i, BANK1 + i));
            } else if (op.code == CPOM_FCP_TO_HALF) {
                put(e, fp(F7_FCVT_H_S, out + i, RM_NEAREST_EVEN, BANK1 + i, RS2_SINGLE));
            } else {
                put(e, fp(F7_FCVT_S_H, out + i, RM_NEAREST_EVEN, BANK1 + i, RS2_HALF));
            }
        }
        return Result::FITS;
    }
    case CPOM_FCP_ADD:
    case CPOM_FCP_SUBTRACT:
    case CPOM_FCP_DIVIDE:
    case CPOM_FCP_MIN:
    case CPOM_FCP_MAX:
    case CPOM_FCP_MULTIPLY: {
        const Result r = two_operands(e, op.first, op.second, c, depth);
        if (r != Result::FITS) {
            return r;
        }
        if (!take(e, c)) {
            return Result::NO_ROOM;
        }
        uint32_t f3 = 0;
        const uint32_t f7 = component_funct(op.code, &f3);
        // Only multiplication pairs a scalar with a vector; the other codes read both operands
        // component by component. With a scalar in f18 and three results for bank 1, the writes go
        // to f20, f19 and f18, so the scalar is replaced only by the last one.
        const uint32_t p1 = operand_components(op.first, c);
        const uint32_t p2 = operand_components(*op.second, c);
        // Last component first: a scalar operand sits in the first
        // register of its bank, which the first result overwrites when the
        // result goes to that bank.
        for (uint32_t i = c; i-- > 0;) {
            uint32_t a = BANK1 + i;
            uint32_t b = BANK2 + i;
            if (op.code == CPOM_FCP_MULTIPLY && p1 == 1) {
                a = BANK1;
            } else if (op.code == CPOM_FCP_MULTIPLY && p2 == 1) {
                b = BANK2;
            }
            put(e, fp(f7, out + i, f3, a, b));
        }
        return Result::FITS;
    }
    case CPOM_FCP_DOT: {
        const Result r = two_operands(e, op.first, op.second, c, depth);
        if (r != Result::FITS) {
            return r;
        }
        // The length comes from the operand, since the operation's own count describes its result.
        // Three components take five words: three products, then two additions that gather the sum
        // in the first output register.
        const uint32_t n = operand_components(op.first, c);
        if (n < 1 || n > BANK_SIZE) {
            return Result::INVALID;
        }
        if (!take(e, 2 * n - 1)) {
            return Result::NO_ROOM;
        }
        for (uint32_t k = 0; k < n; ++k) {
            put(e, fp(F7_FMUL, out + k, RM_NEAREST_EVEN, BANK1 + k, BANK2 + k));
        }
        for (uint32_t k = 1; k < n; ++k) {
            put(e, fp(F7_FADD, out, RM_NEAREST_EVEN, out, out + k));
        }
        return Result::FITS;
    }
    case CPOM_FCP_SELECT: {
        const Result r = select(e, op, depth);
        // select leaves its result in bank 1 whatever bank was asked for, so only a parent that
        // wants it in bank 2 needs the copy.
        if (r != Result::FITS || b0 != BANK2) {
            return r;
        }
        if (!take(e, c)) {
            return Result::NO_ROOM;
        }
        for (uint32_t i = 0; i < c; ++i) {
            put(e, fp(F7_FSGNJ, BANK2 + i, F3_SGNJ, BANK1 + i, BANK1 + i));
        }
        return Result::FITS;
    }
    case CPOM_FCP_INT_TO_FLOAT: {
        // Every leaf kind is loaded as integers: the conversion reads s8..
        if (op.first.op != nullptr || op.first.leaf == nullptr) {
            return Result::INVALID;
        }
        // The conversion reads a signed word from an integer register. Four components fill s8 to
        // s11, which the prologue saves for this purpose.
        const Result r = load_leaf(e, op.first.leaf, X_S8, c, true);
        if (r != Result::FITS) {
            return r;
        }
        if (!take(e, c)) {
            return Result::NO_ROOM;
        }
        for (uint32_t i = 0; i < c; ++i) {
            put(e, fp(F7_FCVT_S_W, out + i, RM_NEAREST_EVEN, X_S8 + i, 0));
        }
        return Result::FITS;
    }
    default:
        return Result::INVALID;
    }
}

bool is_routine(uint32_t code)
{
    return code == CPOM_FCP_ROUTINE_A || code == CPOM_FCP_ROUTINE_B || code == CPOM_FCP_ROUTINE_C ||
           code == CPOM_FCP_ROUTINE_D;
}

Result evaluate(Emitter& e, const cpom_fcp_op* op, uint32_t b0, uint32_t depth)
{
    // The copy, stage-input and store-at codes have no case in compute, so they end as INVALID
    // inside an expression; translate handles them at the top level.
    if (op == nullptr || depth > MAX_DEPTH || op->components > BANK_SIZE) {
        return Result::INVALID;
    }
    if (is_routine(op->code)) {
        return routine_call(e, *op, b0, depth);
    }
    if (op->code == CPOM_FCP_COMPARE) {
        return compare(e, *op, b0, depth);
    }
    return compute(e, *op, b0, depth);
}

// The strided-copy form of an array copy: one package per element, then a
// firmware call that gathers the elements into the output.
Result strided_copy(Emitter& e, const Source& source, uint32_t n, uint32_t words, uint32_t stride)
{
    // The stride is a multiple of 16 here, so each element has the same offset within its first
    // granule and each package takes the same w bytes. One gap therefore serves the whole copy:
    // two words at an aligned offset fill 16 bytes and leave 4 - 2 = 2 words to skip.
    const uint32_t w = roundup16((source.offset & (GRANULE - 1)) + 4 * words);
    if (e.package_count + n > CPOM_FCP_MAX_PACKAGES) {
        return Result::NO_ROOM;
    }
    const uint32_t first = e.input_size + (source.offset & (GRANULE - 1));
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = 0;
        const Result r = append_package(e, source.id, source.slot, source.offset + i * stride, words, &at);
        if (r != Result::FITS) {
            return r;
        }
    }
    if (e.output_size + 4 * words * n > CPOM_FCP_OUTPUT_LIMIT) {
        return Result::NO_ROOM;
    }
    if (!save_group(e, COPY_SAVED, COPY_SAVED_COUNT) || !take(e, COPY_CALL_WORDS - COPY_SAVED_COUNT)) {
        return Result::NO_ROOM;
    }
    // Each window move below is charged on its own; the addi after it was
    // charged with the call's words.
    e.budget += 2;
    if (!move_window(e, INPUT, first) || !take(e, 1)) {
        return Result::NO_ROOM;
    }
    put(e, addi(X_A0, X_S4, static_cast<int32_t>(first & WINDOW_MASK)));
    if (!move_window(e, OUTPUT, e.output_size) || !take(e, 1)) {
        return Result::NO_ROOM;
    }
    put(e, addi(X_A1, X_S5, static_cast<int32_t>(e.output_size & WINDOW_MASK)));
    put(e, lui(X_A2, hi20(n)));
    put(e, addi(X_A2, X_A2, lo12(n)));
    put(e, lui(X_A3, hi20(words)));
    put(e, addi(X_A3, X_A3, lo12(words)));
    put(e, addi(X_A4, X_ZERO, static_cast<int32_t>(w / 4 - words)));
    put(e, lui(X_T3, hi20(CPOM_FCP_FIRMWARE_STRIDED_COPY)));
    put(e, addi(X_T3, X_T3, lo12(CPOM_FCP_FIRMWARE_STRIDED_COPY)));
    put(e, jalr(X_RA, X_T3));
    if (!restore_group(e, COPY_SAVED, COPY_SAVED_COUNT)) {
        return Result::NO_ROOM;
    }
    e.output_size += 4 * words * n;
    return Result::FITS;
}

// Code 0 on a kind-2 leaf: n elements of `words` words, `stride` bytes
// apart in the source, copied one after another into the output.
Result array_copy(Emitter& e, const cpom_fcp_leaf& leaf)
{
    Source source;
    const Result r = leaf_source(e, leaf, &source);
    if (r != Result::FITS) {
        return r;
    }
    const uint32_t n = leaf.components;
    // element_words holds one less than the element's size, so 0 stands for one word.
    const uint32_t words = static_cast<uint32_t>(leaf.element_words) + 1;
    const uint32_t stride = leaf.stride;
    if (n == 0) {
        return Result::FITS;
    }
    // With a stride of whole granules, the elements line up in separate packages and the firmware
    // can gather them. Otherwise their offsets within a granule differ, so the full span is loaded
    // as one package and copied word by word.
    if (stride % GRANULE == 0) {
        return strided_copy(e, source, n, words, stride);
    }
    const uint32_t total = words * n;
    if (e.output_size + 4 * total > CPOM_FCP_OUTPUT_LIMIT || e.budget < 2 * total) {
        return Result::NO_ROOM;
    }
    if (e.package_count >= CPOM_FCP_MAX_PACKAGES) {
        return Result::NO_ROOM;
    }
    // One package covers every element, the last one whole.
    const uint32_t span = ((n - 1) * stride + 4 * words + 3) / 4;
    // For n = 3, a stride of 12 and 2 words, the elements span 8 words but three strides make 9,
    // and the larger is loaded. Overlapping elements turn this round: a stride of 8 with 3 words
    // spans 7 against 6.
    const uint32_t strided = n * (stride / 4);
    uint32_t at = 0;
    const Result p = append_package(e, source.id, source.slot, source.offset, span > strided ? span : strided, &at);
    if (p != Result::FITS) {
        return p;
    }
    const uint32_t first = at + (source.offset & (GRANULE - 1));
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < words; ++j) {
            // Input and output have separate window registers, so alternating between them costs
            // extra words only when one of the two offsets crosses a 2048-byte boundary.
            if (!access(e, INPUT, first + i * stride + 4 * j, LOAD_FLOAT, BANK1) ||
                !access(e, OUTPUT, e.output_size, STORE_FLOAT, BANK1)) {
                return Result::NO_ROOM;
            }
            e.output_size += 4;
        }
    }
    return Result::FITS;
}

// One operation at the top level of a program.
Result translate(Emitter& e, const cpom_fcp_op& op)
{
    const uint32_t c = op.components;
    switch (op.code) {
    case CPOM_FCP_COPY:
        // For a buffer leaf the component count is a number of array elements and may exceed a
        // bank, so this case comes before the size check.
        if (op.first.op == nullptr && op.first.leaf != nullptr && op.first.leaf->kind == CPOM_FCP_LEAF_BUFFER) {
            return array_copy(e, *op.first.leaf);
        }
        if (c > BANK_SIZE || !valid_operand(&op.first)) {
            return Result::INVALID;
        }
        return bring(e, op.first, BANK1, c, 0) && store(e, c);
    case CPOM_FCP_STAGE_INPUT: {
        const cpom_fcp_leaf* leaf = op.first.op == nullptr ? op.first.leaf : nullptr;
        if (leaf == nullptr || (leaf->kind != CPOM_FCP_LEAF_BUFFER && leaf->kind != CPOM_FCP_LEAF_STAGED_STORAGE)) {
            return Result::INVALID;
        }
        if (e.package_count >= CPOM_FCP_MAX_PACKAGES) {
            return Result::NO_ROOM;
        }
        Source source = {CPOM_FCP_STORAGE_ID, CPOM_FCP_NO_SLOT, leaf->offset, 0};
        if (leaf->kind == CPOM_FCP_LEAF_BUFFER) {
            const Result r = leaf_source(e, *leaf, &source);
            if (r != Result::FITS) {
                return r;
            }
        }
        // Only a package is added here: no code is emitted, and the position is dropped. The data
        // takes the next place in the input area and is not recorded as a loaded range.
        uint32_t at = 0;
        return append_package(e, source.id, source.slot, source.offset, leaf->components, &at);
    }
    case CPOM_FCP_STORE_AT: {
        const cpom_fcp_leaf* leaf = op.first.op == nullptr ? op.first.leaf : nullptr;
        if (leaf == nullptr || c > BANK_SIZE || !valid_operand(op.second)) {
            return Result::INVALID;
        }
        // The destination is counted from the output area's start, the
        // chunk's output base; one before it cannot be reached from here.
        const uint32_t target = static_cast<uint32_t>(e.program->output_base) + leaf->offset;
        const uint32_t base = e.chunk_start & ~(GRANULE - 1);
        if (target < base) {
            return Result::INVALID;
        }
        const uint32_t d = target - base;
        if (d + 4 * c > CPOM_FCP_OUTPUT_LIMIT) {
            return Result::NO_ROOM;
        }
        const Result r = bring(e, *op.second, BANK2, c, 0);
        if (r != Result::FITS) {
            return r;
        }
        for (uint32_t i = 0; i < c; ++i) {
            if (!access(e, OUTPUT, d + 4 * i, STORE_FLOAT, BANK2 + i)) {
                return Result::NO_ROOM;
            }
        }
        // A store within the results written so far must not shrink the output; one that ends past
        // them extends it.
        if (d + 4 * c > e.output_size) {
            e.output_size = d + 4 * c;
        }
        return Result::FITS;
    }
    default:
        break;
    }
    if (op.code > HIGHEST_CODE || c > BANK_SIZE) {
        return Result::INVALID;
    }
    // Routines and comparisons store their own results at the top level, so only the compute path
    // ends in store.
    if (is_routine(op.code)) {
        return routine_call(e, op, 0, 0);
    }
    if (op.code == CPOM_FCP_COMPARE) {
        return compare(e, op, 0, 0);
    }
    return compute(e, op, 0, 0) && store(e, c);
}

void prologue(Emitter& e, uint32_t* placeholders)
{
    // The whole frame is reserved at once, and saves and spills use fixed offsets from the lowered
    // sp. The frame must stay within 2047 bytes, because the epilogue adds it back with a single
    // addi. This word is one of the two left uncharged.
    put(e, addi(X_SP, X_SP, -static_cast<int32_t>(CPOM_FCP_FRAME_BYTES)));
    if (e.budget > 6 && e.save_offset < CPOM_FCP_FRAME_BYTES) {
        take(e, 7);
        for (uint32_t reg : SAVED_INTEGERS) {
            put(e, sw(reg, X_SP, static_cast<int32_t>(e.save_offset)));
            e.save_offset += 4;
        }
    }
    if (e.budget > 7 && e.save_offset < CPOM_FCP_FRAME_BYTES) {
        take(e, 8);
        for (uint32_t k = 0; k < SAVED_FLOATS; ++k) {
            put(e, fsw(BANK1 + k, X_SP, static_cast<int32_t>(e.save_offset)));
            e.save_offset += 4;
        }
    }
    *placeholders = static_cast<uint32_t>(e.code_next - e.code_start);
}

void epilogue(Emitter& e)
{
    // With 17 words added back, both tests below hold however little the operations left: at least
    // 17 - 8 = 9 remain for the second. The registers are released in the reverse of the
    // prologue's order, which brings save_offset back to 0.
    e.budget += EPILOGUE_WORDS;
    if (e.budget > 7) {
        take(e, 8);
        for (uint32_t k = SAVED_FLOATS; k-- > 0;) {
            e.save_offset -= 4;
            put(e, flw(BANK1 + k, X_SP, static_cast<int32_t>(e.save_offset)));
        }
    }
    if (e.budget > 6) {
        take(e, 7);
        for (uint32_t i = sizeof(SAVED_INTEGERS) / sizeof(SAVED_INTEGERS[0]); i-- > 0;) {
            e.save_offset -= 4;
            put(e, lw(SAVED_INTEGERS[i], X_SP, static_cast<int32_t>(e.save_offset)));
        }
    }
    take(e, 1);
    put(e, addi(X_SP, X_SP, static_cast<int32_t>(CPOM_FCP_FRAME_BYTES)));
    put(e, jalr(X_ZERO, X_RA));
}

// A package of the uniform-storage granule at `granule`.
Result granule_package(Emitter& e, uint32_t granule, uint32_t* at, bool trailing)
{
    // The uniform-storage binding is reused wherever it stands; otherwise
    // the appender adds it.
    return append_package(e, CPOM_FCP_STORAGE_ID, CPOM_FCP_NO_SLOT, granule, GRANULE / 4, at, trailing);
}

int finish(cpom_fcp_buffers* buffers, cpom_fcp_chunk* chunk, Emitter& e, cpom_fcp_cursor* cursor,
           uint32_t* storage_words, int rc)
{
    const uint32_t code_bytes = static_cast<uint32_t>(e.code_next - e.code_start) * 4;
    const uint32_t pool_bytes = e.constant_count * 4;
    const uint32_t output_base = e.chunk_start & ~(GRANULE - 1);
    chunk->reserved0 = 0;
    chunk->reserved1 = 0;
    chunk->reserved2 = 0;
    chunk->reserved3 = 0;
    chunk->binding_count = static_cast<uint8_t>(e.binding_count);
    chunk->package_count = static_cast<uint16_t>(e.package_count);
    chunk->code = e.code_start;
    // Sizes are counted in 16-byte units, rounded up: 100 bytes of code and 8 bytes of constants
    // make 7 units.
    chunk->code_size = static_cast<uint16_t>(((code_bytes + pool_bytes + GRANULE - 1) / GRANULE) & 0xFFF);
    chunk->output_base = output_base;
    chunk->output_size = static_cast<uint16_t>((e.output_size + GRANULE - 1) / GRANULE);
    chunk->packages = e.packages;
    chunk->code_memory = buffers->code;
    chunk->package_memory = buffers->packages;
    chunk->slot_mode = e.slot_mode;
    // The chunk owns both buffers from here on, after a failed translation too, so that freeing
    // the chunk list releases them. Clearing the caller's handles keeps the same memory from being
    // owned twice.
    buffers->code = {};
    buffers->packages = {};
    // The next chunk begins behind this one's results; the granule they
    // end in is written back whole.
    const uint32_t next = output_base + e.output_size;
    // A base of 0x40 with 0x28 bytes of output gives next = 0x68 and end = 0x70. The following
    // chunk starts unaligned at 0x68 and first copies the 8 bytes in front of it.
    const uint32_t end = output_base + roundup16(e.output_size);
    if (end > UINT16_MAX) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "FCP results reach byte %u of the uniform storage", end);
        rc = GLES_STATUS_FAILED;
    }
    cursor->next_output = static_cast<uint16_t>(next);
    cursor->next_op = static_cast<int32_t>(e.op_index);
    cursor->more = e.done != 0 ? 0 : 1;
    *storage_words = (end + 3) / 4;
    return rc;
}

}  // namespace

int cpom_fcp_buffers_alloc(cmem_heap* heap, cpom_fcp_buffers* buffers)
{
    // The caller gets both buffers or neither: if the second allocation fails, the first is
    // released, so nothing is left to free after an error.
    int rc = cmem_heap_alloc(heap, &buffers->code, CPOM_FCP_CODE_BYTES, CPOM_FCP_BUFFER_ALIGNMENT_LOG2);
    if (rc != 0) {
        return rc;
    }
    rc = cmem_heap_alloc(heap, &buffers->packages, CPOM_FCP_PACKAGE_BYTES, CPOM_FCP_BUFFER_ALIGNMENT_LOG2);
    if (rc != 0) {
        cmem_handle_free(&buffers->code);
    }
    return rc;
}

// Each call fills one chunk from the cursor's position and leaves the cursor where the next has to
// start; the caller repeats it with the same cursor while more is set. The chunks of a program
// must run in that order, since a later one may read uniform storage that an earlier one wrote.
int cpom_fcp_generate_code(cpom_fcp_buffers* buffers, cpom_fcp_chunk* chunk, const cpom_fcp_program* program,
                           const cmpbe_chunk_SSYM* symbols, uint32_t* storage_words, cpom_fcp_pool* pool,
                           cpom_fcp_cursor* cursor, uint8_t slot_mode, const uint8_t* slot_table)
{
    if (buffers == nullptr || chunk == nullptr || program == nullptr || storage_words == nullptr ||
        pool == nullptr || pool->ranges == nullptr || pool->constants == nullptr || cursor == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "params are NULL");
        return GLES_STATUS_FAILED;
    }
    cmem_mapping code_map = {};
    cmem_mapping package_map = {};
    if (cmem_handle_map(&buffers->code, &code_map) != 0 || code_map.size < CPOM_FCP_CODE_BYTES ||
        cmem_handle_map(&buffers->packages, &package_map) != 0 || package_map.size < CPOM_FCP_PACKAGE_BYTES) {
        cmem_map_release(&code_map);
        cmem_map_release(&package_map);
        CDBG_ERROR(CDBG_MODULE_CPOM, "FCP code buffers cannot be mapped");
        return GLES_STATUS_FAILED;
    }
    // The emitter starts at the cursor, with its budget and mapped buffers.
    Emitter e = {};
    e.budget = INITIAL_BUDGET;
    e.bindings = chunk->bindings;
    e.packages = reinterpret_cast<uint32_t*>(package_map.cpu);
    e.code_start = reinterpret_cast<uint32_t*>(code_map.cpu);
    e.code_next = e.code_start;
    e.code_end = e.code_start + CODE_WORDS;
    e.constants = pool->constants;
    e.constant_capacity = pool->constant_capacity;
    e.program = program;
    e.symbols = symbols;
    e.ranges = pool->ranges;
    e.slot_mode = slot_mode;
    e.slot_table = slot_table;
    e.chunk_start = cursor->next_output;
    e.op_index = cursor->next_op >= 0 ? static_cast<uint32_t>(cursor->next_op) : 0;
    memset(chunk->bindings, 0, sizeof(chunk->bindings));

    int rc = GLES_STATUS_OK;
    // The prologue and the set-up words.
    uint32_t placeholders = 0;
    prologue(e, &placeholders);
    // The three additions of zero hold the place of the pool's address and stay as they are in a
    // chunk without constants. Both windows start at offset 0, which has to agree with the zeroed
    // window fields of the emitter.
    static const uint32_t setup[SETUP_WORDS] = {add(X_S3, X_S3, X_ZERO), add(X_S3, X_S3, X_ZERO),
                                                add(X_S3, X_S3, X_ZERO), addi(X_S4, X_S1, 0), addi(X_S5, X_S2, 0)};
    const uint64_t room = static_cast<uint64_t>(e.code_end - e.code_next) * 4;
    if (memcpy_s(e.code_next, room, setup, sizeof(setup)) != 0) {
        cpom_log_copy_failure();
        rc = GLES_STATUS_FAILED;
    } else {
        e.code_next += SETUP_WORDS;
        take(e, SETUP_WORDS);
    }
    // The storage bytes in front of an unaligned start.
    const uint32_t lead = e.chunk_start & (GRANULE - 1);
    if (rc == GLES_STATUS_OK && lead != 0) {
        uint32_t at = 0;
        if (granule_package(e, e.chunk_start & ~(GRANULE - 1), &at, false) != Result::FITS) {
            rc = GLES_STATUS_FAILED;
        }
        for (uint32_t k = 0; rc == GLES_STATUS_OK && k < lead / 4; ++k) {
            if (!access(e, INPUT, at + 4 * k, LOAD_FLOAT, BANK1) || !access(e, OUTPUT, 4 * k, STORE_FLOAT, BANK1)) {
                rc = GLES_STATUS_FAILED;
            }
        }
        e.output_size = lead;
    }
    // The operations, each whole or not at all.
    const uint32_t first = e.op_index;
    while (rc == GLES_STATUS_OK && e.op_index < program->op_count) {
        // A plain copy is enough to undo an operation. The buffers and tables behind the pointers
        // keep their contents, but the counts and the code position go back, so whatever lies
        // beyond them is overwritten or ignored.
        const Emitter saved = e;
        const Result r = program->ops != nullptr ? translate(e, program->ops[e.op_index]) : Result::INVALID;
        if (r == Result::INVALID || e.overflow != 0) {
            CDBG_ERROR(CDBG_MODULE_CPOM, "FCP operation %u of code %u cannot be translated", e.op_index,
                       program->ops != nullptr ? program->ops[e.op_index].code : 0);
            rc = GLES_STATUS_FAILED;
            break;
        }
        if (r == Result::NO_ROOM) {
            e = saved;
            if (e.op_index == first) {
                // A fresh chunk is the most room there is: the operation
                // would stop every chunk after this one too.
                CDBG_ERROR(CDBG_MODULE_CPOM, "FCP operation %u does not fit into an empty chunk", e.op_index);
                rc = GLES_STATUS_FAILED;
            }
            break;
        }
        ++e.op_index;
    }
    if (rc == GLES_STATUS_OK && e.op_index >= program->op_count) {
        e.done = 1;
    }
    // The storage bytes behind an unaligned end.
    const uint32_t tail = e.output_size & (GRANULE - 1);
    if (rc == GLES_STATUS_OK && tail != 0) {
        // INITIAL_BUDGET held these words back from the operations, so they are available however
        // full the chunk is.
        e.budget += TRAILING_RESERVE;
        const uint32_t granule = ((e.chunk_start & ~(GRANULE - 1)) + e.output_size) & ~(GRANULE - 1);
        uint32_t at = 0;
        if (e.input_size > CPOM_FCP_INPUT_LIMIT || granule_package(e, granule, &at, true) != Result::FITS) {
            rc = GLES_STATUS_FAILED;
        }
        for (uint32_t k = 0; rc == GLES_STATUS_OK && k < (GRANULE - tail) / 4; ++k) {
            if (!access(e, INPUT, at + tail + 4 * k, LOAD_FLOAT, BANK1) ||
                !access(e, OUTPUT, e.output_size + 4 * k, STORE_FLOAT, BANK1)) {
                rc = GLES_STATUS_FAILED;
            }
        }
    }
    // The epilogue.
    epilogue(e);
    // The pool right behind the code, and its address into s3.
    const uint32_t code_bytes = static_cast<uint32_t>(e.code_next - e.code_start) * 4;
    if (e.overflow != 0) {
        rc = GLES_STATUS_FAILED;
    }
    if (rc == GLES_STATUS_OK && e.constant_count != 0) {
        // The pool can be placed only now that the code's length is final. Its words were charged
        // along with their loads.
        if (memcpy_s(e.code_next, CPOM_FCP_CODE_BYTES - code_bytes, e.constants, e.constant_count * 4) != 0) {
            cpom_log_copy_failure();
            rc = GLES_STATUS_FAILED;
        } else {
            // s3 becomes s0 + code_bytes, the address of the first constant. The three words run
            // ahead of the first constant load.
            e.code_start[placeholders] = lui(X_S3, hi20(code_bytes));
            e.code_start[placeholders + 1] = addi(X_S3, X_S3, lo12(code_bytes));
            e.code_start[placeholders + 2] = add(X_S3, X_S3, X_S0);
        }
    }
    static_assert(POOL_PLACEHOLDERS == 3);
    cmem_map_flush(&code_map);
    cmem_map_flush(&package_map);
    cmem_map_release(&code_map);
    cmem_map_release(&package_map);
    // finish() stores the chunk and moves the cursor.
    return finish(buffers, chunk, e, cursor, storage_words, rc);
}

int cpom_fcp_install_prebuilt(cpom_fcp_buffers* buffers, cpom_fcp_chunk* chunk, const cpom_fcp_prebuilt* program,
                              uint32_t* storage_words, uint8_t slot_mode, const uint8_t* /*slot_table*/)
{
    if (buffers == nullptr || chunk == nullptr || program == nullptr || storage_words == nullptr ||
        (program->input_count != 0 && program->inputs == nullptr)) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "params are NULL");
        return GLES_STATUS_FAILED;
    }
    if (program->input_count > PACKAGE_ROOM) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "prebuilt FCP program has %u inputs", program->input_count);
        return GLES_STATUS_FAILED;
    }
    cmem_mapping code_map = {};
    cmem_mapping package_map = {};
    if (cmem_handle_map(&buffers->code, &code_map) != 0 ||
        cmem_handle_map(&buffers->packages, &package_map) != 0) {
        cmem_map_release(&code_map);
        cmem_map_release(&package_map);
        CDBG_ERROR(CDBG_MODULE_CPOM, "FCP code buffers cannot be mapped");
        return GLES_STATUS_FAILED;
    }
    int rc = GLES_STATUS_OK;
    constexpr uint64_t PREBUILT_CODE_LIMIT = 8156;
    if (program->code_size != 0 && memcpy_s(code_map.cpu, code_map.size < PREBUILT_CODE_LIMIT ? code_map.size : PREBUILT_CODE_LIMIT,
                                            program->code, program->code_size) != 0) {
        cpom_log_copy_failure();
        rc = GLES_STATUS_COPY_FAILED;
    }
    memset(chunk->bindings, 0, sizeof(chunk->bindings));
    uint32_t bindings = 0;
    auto* packages = reinterpret_cast<uint32_t*>(package_map.cpu);
    for (uint32_t i = 0; rc == GLES_STATUS_OK && i < program->input_count; ++i) {
        const cpom_fcp_prebuilt_input& input = program->inputs[i];
        const bool storage = input.buffer_id == CPOM_FCP_PREBUILT_STORAGE;
        const uint32_t id = storage ? CPOM_FCP_STORAGE_ID : input.buffer_id;
        const uint32_t slot = storage ? CPOM_FCP_NO_SLOT : input.slot;
        uint32_t binding = bindings;
        // Storage inputs and inputs without a slot get a new binding each time. Only inputs with a
        // slot look for an earlier entry, by id alone when slot_mode is 0; binding equal to
        // bindings means that none was found.
        if (!storage && input.slot != CPOM_FCP_NO_SLOT) {
            binding = 0;
            while (binding < bindings && !(chunk->bindings[binding].id == id &&
                                           (slot_mode == 0 || (chunk->bindings[binding].slot_word >> 1) == slot))) {
                ++binding;
            }
        }
        if (binding == bindings) {
            if (bindings >= CPOM_FCP_BINDING_ROOM) {
                rc = GLES_STATUS_FAILED;
                break;
            }
            chunk->bindings[bindings++] = {slot << 1, id};
        }
        // Offset and size each have 12 bits in units of 16 bytes, so 65536, which is 4096 units,
        // is refused.
        if ((input.source_offset >> PACKAGE_UNIT_SHIFT) > 0xFFF || (input.size >> PACKAGE_UNIT_SHIFT) > 0xFFF) {
            rc = GLES_STATUS_FAILED;
            break;
        }
        write_package(&packages[i], binding, input.source_offset, input.size);
    }
    if (rc == GLES_STATUS_FAILED) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "prebuilt FCP program inputs do not fit a chunk");
    }
    cmem_map_flush(&code_map);
    cmem_map_flush(&package_map);
    chunk->reserved0 = 0;
    chunk->reserved1 = 0;
    chunk->reserved2 = 0;
    chunk->reserved3 = 0;
    chunk->binding_count = static_cast<uint8_t>(bindings);
    chunk->package_count = static_cast<uint16_t>(program->input_count);
    chunk->code = reinterpret_cast<uint32_t*>(code_map.cpu);
    chunk->code_size = static_cast<uint16_t>(((program->code_size + GRANULE - 1) / GRANULE) & 0xFFF);
    chunk->packages = packages;
    chunk->output_base = program->output_base;
    chunk->output_size = static_cast<uint16_t>((program->output_size + GRANULE - 1) / GRANULE);
    // The buffers move to the chunk even when rc reports a failure, so the chunk's owner has to
    // free them either way.
    chunk->code_memory = buffers->code;
    chunk->package_memory = buffers->packages;
    chunk->slot_mode = slot_mode;
    buffers->code = {};
    buffers->packages = {};
    cmem_map_release(&code_map);
    cmem_map_release(&package_map);
    *storage_words = static_cast<uint32_t>((uint64_t{program->output_base} + program->output_size + 3) / 4);
    return rc;
}

void cpom_fcp_chunk_list_free(cpom_fcp_chunk* first)
{
    while (first != nullptr) {
        cpom_fcp_chunk* next = first->next;
        cmem_handle_free(&first->code_memory);
        cmem_handle_free(&first->package_memory);
        cpom_free(first);
        first = next;
    }
}

// On success the caller owns the list and releases it with cpom_fcp_chunk_list_free. After a
// failure the chunks built so far are freed, and the outputs keep the null and zeros set here.
int cpom_fcp_build_chunks(cmem_heap* heap, const cpom_fcp_program* programs, uint32_t count,
                          const cmpbe_chunk_SSYM* symbols, uint32_t constant_capacity, cpom_fcp_chunk** first,
                          uint32_t* chunk_count, uint32_t* storage_words)
{
    *first = nullptr;
    *chunk_count = 0;
    *storage_words = 0;
    if (programs == nullptr || count == 0) {
        return GLES_STATUS_OK;
    }
    cpom_fcp_pool pool = {};
    pool.ranges = static_cast<cpom_fcp_loaded_range*>(cpom_calloc(CPOM_FCP_RANGE_ENTRIES, sizeof(cpom_fcp_loaded_range)));
    pool.constants = static_cast<uint32_t*>(cpom_calloc(constant_capacity != 0 ? constant_capacity : 1, sizeof(uint32_t)));
    pool.constant_capacity = constant_capacity;
    cpom_fcp_chunk* head = static_cast<cpom_fcp_chunk*>(cpom_calloc(1, sizeof(cpom_fcp_chunk)));
    int rc = pool.ranges != nullptr && pool.constants != nullptr && head != nullptr ? GLES_STATUS_OK : GLES_STATUS_NO_MEMORY;
    cpom_fcp_chunk* last = nullptr;
    uint32_t chunks = 0;
    uint32_t largest = 0;
    for (uint32_t p = 0; rc == GLES_STATUS_OK && p < count; ++p) {
        // more starts at 1, so even a program without operations yields a chunk, and last is set
        // by the time the loops succeed.
        cpom_fcp_cursor cursor = {programs[p].output_base, 0, 1};
        while (rc == GLES_STATUS_OK && cursor.more != 0) {
            cpom_fcp_chunk* chunk = last == nullptr ? head : static_cast<cpom_fcp_chunk*>(cpom_calloc(1, sizeof(cpom_fcp_chunk)));
            if (chunk == nullptr) {
                rc = GLES_STATUS_NO_MEMORY;
                break;
            }
            // The chunk is linked before the steps that can fail, so that the clean-up, which
            // walks from head, reaches it.
            if (last != nullptr) {
                last->next = chunk;
            }
            last = chunk;
            cpom_fcp_buffers buffers = {};
            rc = cpom_fcp_buffers_alloc(heap, &buffers);
            if (rc != GLES_STATUS_OK) {
                rc = GLES_STATUS_NO_MEMORY;
                break;
            }
            uint32_t words = 0;
            rc = cpom_fcp_generate_code(&buffers, chunk, &programs[p], symbols, &words, &pool, &cursor, 0, nullptr);
            ++chunks;
            // words is the position in storage where a chunk's results end, not their size, so the
            // need is the maximum and not the sum.
            largest = words > largest ? words : largest;
        }
    }
    // Finished chunks carry their constants in the code buffer, so the pool is needed only during
    // generation.
    cpom_free(pool.ranges);
    cpom_free(pool.constants);
    if (rc != GLES_STATUS_OK) {
        cpom_fcp_chunk_list_free(head);
        return rc;
    }
    last->next = nullptr;
    *first = head;
    *chunk_count = chunks;
    *storage_words = largest;
    return GLES_STATUS_OK;
}
