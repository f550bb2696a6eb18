// Stage binding descriptors over the emulated device's descriptor memory:
// the descriptor's bytes, the tables and uniform block it names, the
// buffer uniforms the stage reads, reuse between draws, and which
// descriptors each job shape fills.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_pso_build.h"
#include "gles/cstate/draw/pso/cstate_stage_binding.h"
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace cstate_stage_binding_test {
namespace {

uint64_t Addr(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// The index counts 4-byte words, so index 10 reads bytes 40 to 43. Copying with memcpy keeps the
// read valid for any alignment and avoids aliasing trouble with byte buffers.
uint32_t Word(const void* bytes, uint32_t index)
{
    uint32_t word;
    memcpy(&word, static_cast<const uint8_t*>(bytes) + 4 * index, sizeof(word));
    return word;
}

// The index counts 8-byte units, so Wide(p, 2) covers the same bytes as Word(p, 4) and Word(p, 5).
// In the constant table, whose entries take 16 bytes, entry i therefore has its address at Wide 2i
// and its size at Word 4i + 2.
uint64_t Wide(const void* bytes, uint32_t index)
{
    uint64_t wide;
    memcpy(&wide, static_cast<const uint8_t*>(bytes) + 8 * index, sizeof(wide));
    return wide;
}

// The full address of a table the descriptor names in 16-byte units.
const uint8_t* Table(const cstate_sbd& sbd, uint32_t word)
{
    // The top four bits of the word hold the entry count less one and have to be masked off. The
    // other 28 bits shifted by 4 give 32 low address bits; the upper half comes from where the
    // descriptor itself lies, so this works only for a descriptor in the same window as its table.
    const uint32_t low = (Word(sbd.bytes, word) & 0x0FFFFFFFu) << 4;
    return static_cast<const uint8_t*>(cstate_desc_follow(&sbd, low));
}

// One call of the buffer-uniform callback. The value is a copy, so the tests can look at it after
// the build has returned.
struct Store {
    uint32_t uniform;
    std::vector<uint8_t> value;
};

// Holds one stage information record that is handed out for whichever slot the build asks about. A
// test edits info, builds, then reads the descriptor, the resource mapping, the list of slots and
// the list of stores.
class CstateStageBinding : public cstate_test::DescArena {
protected:
    void SetUp() override
    {
        DescArena::SetUp();
        // A fatal failure in the base SetUp leaves only that function, so it has to be checked
        // here before the arenas are used.
        ASSERT_FALSE(HasFatalFailure());
        state = std::make_unique<cstate_draw_state>();
        state->desc_arenas = &arenas;
        state->draw_program = &program;
        // The program reaches the stage information through this callback and hands back the user
        // pointer, which is how the static Info finds the fixture.
        program.stage_info = &Info;
        program.user = this;
        rmu = static_cast<uint8_t*>(cstate_desc_carve(&primary, cstate_rmu::BYTES, 4));
        ASSERT_NE(nullptr, rmu);
        // Starting from zero lets a test take a nonzero block address in the mapping as proof that
        // the build recorded one.
        memset(rmu, 0, cstate_rmu::BYTES);
        state->current_rmu = rmu;
        // The first number picks the storage binding and the second the table entry: {5, 1, ...}
        // puts storages[5], at 0x7000003000, into entry 1. The compute test finds the three
        // buffers in entries 0 to 2 in that way.
        storage_record = {
            {4, 0, 0, 16, 0},    // 100 bytes from 4 on: 6 elements of 16
            {5, 1, 200, 16, 0},  // starts past the end of its 100 bytes: 0
            {6, 2, 0, 0, 0},     // no run-time array; 3 GiB, cut
        };
        info = Plain();
    }
    // The smallest stage the build accepts as a starting point. CSTATE_NO_UNIFORM switches off the
    // buffer-address and run-time size stores, which a plain zero would not do because 0 is a
    // uniform number; with both off, the tests can leave the store callback null.
    cstate_stage_program_info Plain()
    {
        cstate_stage_program_info plain{};
        plain.buffer_address_first = CSTATE_NO_UNIFORM;
        plain.runtime_size_first = CSTATE_NO_UNIFORM;
        plain.bindings = {uniforms, 4, storages, 8};
        return plain;
    }
    // Notes the slot before answering, so the slots vector shows which stages a build looked up
    // and in what order. The variant entry is ignored, and the pointer returned stays valid for
    // the whole test because info is a fixture member.
    static const cstate_stage_program_info* Info(void* user, const cstate_draw_state*, uint32_t slot,
                                                 const cpom_variant_entry*)
    {
        auto* self = static_cast<CstateStageBinding*>(user);
        self->slots.push_back(slot);
        return &self->info;
    }
    // A zeroed descriptor in the descriptor window, as a job holds it.
    cstate_sbd& NewSbd()
    {
        // Table can follow a descriptor only from inside the window that holds its tables. Tests
        // that merely compare words or check a status can keep theirs on the stack.
        auto* sbd = static_cast<cstate_sbd*>(cstate_desc_carve(&primary, sizeof(cstate_sbd), 4));
        EXPECT_NE(nullptr, sbd);
        // The compute test compares whole words and expects words 0, 1 and 4 to be zero, so
        // whatever the carved memory held before must go.
        memset(sbd, 0, sizeof(*sbd));
        return *sbd;
    }
    // Appends in call order, which the compute test relies on when it checks the stores by
    // position.
    static void Record(void* user, uint32_t uniform, const void* value, uint32_t bytes)
    {
        const auto* p = static_cast<const uint8_t*>(value);
        static_cast<CstateStageBinding*>(user)->stores.push_back({uniform, std::vector<uint8_t>(p, p + bytes)});
    }
    std::unique_ptr<cstate_draw_state> state;
    cstate_draw_program program{};
    cstate_stage_program_info info{};
    uint8_t* rmu = nullptr;
    std::vector<uint32_t> slots;
    std::vector<Store> stores;
    // Just binding 1 is bound. Its 100 bytes are no multiple of 16, so that the rounding shows in
    // the table.
    cstate_buffer_binding uniforms[4] = {{}, {0x7000001000, 100}, {}, {}};
    cstate_buffer_binding storages[8] = {{}, {}, {}, {}, {0x7000002000, 100}, {0x7000003000, 100},
                                         {0x7000004000, 0xC0000000}, {}};
    std::vector<cstate_storage_item> storage_record;
};

// A compute stage with constants, a uniform block, storage buffers, an
// image, buffer-address uniforms and private memory: every field of its
// descriptor and what each table holds.
TEST_F(CstateStageBinding, ComputeStageFillsEveryTable)
{
    const uint8_t constants[48] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B,
                                   0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                                   0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33,
                                   0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
    // Each descriptor is a table entry, a size in 16-byte units and a byte offset into the
    // constants: {0, 2, 0} gives entry 0 the first 32 bytes, {1, 1, 32} gives entry 1 the 16 bytes
    // from 32 on.
    const cstate_csharp_descriptor descriptors[] = {{0, 2, 0}, {1, 1, 32}};
    // Puts uniform binding 1 into table entry 2, the one the two constant descriptors leave free.
    const cstate_uniform_block_item block_items[] = {{2, 1, 0}};
    // Uniform values: uniform 0 at byte 0 of the data, uniform 1 at 16.
    uint8_t values[32];
    for (uint32_t i = 0; i < sizeof(values); ++i) {
        values[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const uint32_t records[2][3] = {{0, 0, 0}, {0, 0, 16}};
    // The second copy takes 8 bytes from byte 4 of uniform 1 and puts them at byte 32 of the
    // block. Uniform 1 starts at byte 16 of the data, so the source is byte 16 + 4 = 20, which is
    // where the check below compares from.
    const cstate_uniform_copy copies[] = {{0, 0, 0, 0, 16, 0}, {1, 4, 0, 32, 8, 0}};
    uint8_t image[32];
    for (uint32_t i = 0; i < sizeof(image); ++i) {
        image[i] = static_cast<uint8_t>(0x40 + i);
    }
    // Entry 3 of the storage table, right behind the three buffers.
    const cstate_stage_image images[] = {{3, image}};
    info.default_block_length = 64;
    info.constant_data = constants;
    info.constant_length = sizeof(constants);
    info.descriptor_count = 2;
    info.descriptors = descriptors;
    info.csharp_count = 3;
    info.blocks = {1, block_items};
    info.storage = {static_cast<uint32_t>(storage_record.size()), storage_record.data()};
    info.image_count = 1;
    info.images = images;
    // Three buffers and one image; the descriptor stores this count as 4 - 1 = 3.
    info.usharp_count = 4;
    info.buffer_address_first = 20;
    info.runtime_size_first = 40;
    info.uniform_count = 2;
    info.uniforms = {values, 2, records};
    info.copies = {2, copies};
    info.store = &Record;
    info.store_user = this;
    info.executable_flags = CSTATE_EXECUTABLE_PRIVATE_MEMORY;
    info.private_offset = 0x100;
    info.private_count = 3;
    // Pointers 0 and 5 are set and those between stay null. The uniform number is the first one
    // plus the pointer's index, so 20 and 25 are stored and the gap produces no store.
    state->buffer_address_pointers[0] = 0x7000AAA000;
    state->buffer_address_pointers[5] = 0x7000BBB000;

    cstate_sbd& sbd = NewSbd();
    ASSERT_EQ(0, cstate_build_stage_sbd_alt(nullptr, state.get(), 0, &sbd, nullptr));
    // One build asks for the stage information exactly once.
    EXPECT_EQ(std::vector<uint32_t>{0}, slots);

    // The constant table: two entries into a copy of the constants, the
    // third the bound uniform buffer rounded up to 16 bytes.
    const uint8_t* csharps = Table(sbd, 2);
    ASSERT_NE(nullptr, csharps);
    EXPECT_EQ(0u, Addr(csharps) % 32);
    // The address field is used as a host pointer, which works because the emulated device's
    // memory is readable at its device addresses.
    const auto* data = reinterpret_cast<const uint8_t*>(Wide(csharps, 0));
    EXPECT_EQ(0, memcmp(constants, data, sizeof(constants)));
    EXPECT_EQ(0u, Addr(data) % 32);
    EXPECT_EQ(32u, Word(csharps, 2));
    EXPECT_EQ(Addr(data) + 32, Wide(csharps, 2));
    EXPECT_EQ(16u, Word(csharps, 6));
    EXPECT_EQ(0x7000001000u, Wide(csharps, 4));
    // The bound 100 bytes rounded up to the next multiple of 16.
    EXPECT_EQ(112u, Word(csharps, 10));

    // The uniform block, 256-byte aligned, holds the copied values and is
    // recorded in the compute group of the resource mapping: 64 bytes are
    // two 32-byte units.
    const cstate_stage_uniform_ref block = cstate_stage_uniform_block(rmu, 0);
    ASSERT_NE(0u, block.address);
    EXPECT_EQ(0u, block.address % 256);
    EXPECT_EQ(2u, block.size_count);
    const auto* uniform_block = reinterpret_cast<const uint8_t*>(block.address);
    EXPECT_EQ(0, memcmp(values, uniform_block, 16));
    EXPECT_EQ(0, memcmp(values + 20, uniform_block + 32, 8));

    // The storage table: three buffers (the 3 GiB one cut to 2^30 bytes)
    // and the image's descriptor.
    const uint8_t* usharps = Table(sbd, 3);
    ASSERT_NE(nullptr, usharps);
    // Expected address and size of the first three entries. The third binding is 0xC0000000 bytes
    // long, and its entry must show 0x40000000.
    struct Buffer {
        uint64_t address;
        uint64_t size;
    } buffers[] = {{0x7000002000, 100}, {0x7000003000, 100}, {0x7000004000, 0x40000000}};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* entry = usharps + 32 * i;
        EXPECT_EQ(buffers[i].address, Wide(entry, 0));
        EXPECT_EQ(4u, entry[8]);
        // The size is a 32-bit field that starts 16 bits into the second 8-byte word, so it
        // straddles two 4-byte words and has to be shifted out of the wide one.
        EXPECT_EQ(buffers[i].size, (Wide(entry, 1) >> 16) & 0xFFFFFFFFull);
    }
    EXPECT_EQ(0, memcmp(image, usharps + 96, 32));

    // Every field of the descriptor, by its bit positions.
    const uint64_t private_base = (block.address + 0x100) >> 7;
    uint8_t expected[24] = {};
    // Words 2 and 3 hold a 28-bit table address in 16-byte units below a 4-bit count less one: 3
    // constant entries give 2, 4 storage entries give 3. Word 5 holds 25 bits of private base
    // below its count, again less one, so 3 becomes 2.
    const uint32_t words[6] = {
        0,
        0,
        (static_cast<uint32_t>(Addr(csharps) >> 4) & 0x0FFFFFFF) | 2u << 28,
        (static_cast<uint32_t>(Addr(usharps) >> 4) & 0x0FFFFFFF) | 3u << 28,
        0,
        static_cast<uint32_t>(private_base & 0x1FFFFFF) | 2u << 25,
    };
    memcpy(expected, words, sizeof(words));
    EXPECT_EQ(0, memcmp(expected, sbd.bytes, sizeof(expected)));

    // The buffer addresses that are set, then the run-time sizes in entry
    // order: {address, elements, 0}.
    ASSERT_EQ(4u, stores.size());
    EXPECT_EQ(20u, stores[0].uniform);
    EXPECT_EQ(25u, stores[1].uniform);
    EXPECT_EQ(8u, stores[0].value.size());
    EXPECT_EQ(0x7000BBB000u, Wide(stores[1].value.data(), 0));
    EXPECT_EQ(40u, stores[2].uniform);
    ASSERT_EQ(16u, stores[2].value.size());
    EXPECT_EQ(0x7000002000u, Wide(stores[2].value.data(), 0));
    EXPECT_EQ(6u, Word(stores[2].value.data(), 2));
    EXPECT_EQ(0u, Word(stores[2].value.data(), 3));
    EXPECT_EQ(41u, stores[3].uniform);
    // The array would start at byte 200 of a 100-byte buffer. The element count must come out as 0
    // and not wrap to a huge number.
    EXPECT_EQ(0u, Word(stores[3].value.data(), 2));
}

// A second draw with unchanged uniforms reuses the uniform block and the
// constant table; a dirty bit or a changed count builds new ones.
TEST_F(CstateStageBinding, UnchangedStagesReuseTheirBlockAndTable)
{
    const uint8_t constants[16] = {1};
    const cstate_csharp_descriptor descriptor = {0, 1, 0};
    info.constant_data = constants;
    info.constant_length = sizeof(constants);
    info.descriptor_count = 1;
    info.descriptors = &descriptor;
    info.csharp_count = 1;
    info.default_block_length = 32;
    info.uniform_count = 1;
    // The descriptor is cleared before each build, so equal bytes afterwards come from the build
    // and not from the previous contents. A failed ASSERT_EQ leaves just the lambda, not the test.
    const auto build = [this](cstate_sbd* sbd) {
        *sbd = {};
        ASSERT_EQ(0, cstate_build_stage_sbd(nullptr, state.get(), 5, sbd, nullptr));
    };
    // These descriptors may live on the stack because their table addresses are compared as words
    // and not followed.
    cstate_sbd first;
    build(&first);
    const uint64_t block = cstate_stage_uniform_block(rmu, 5).address;
    ASSERT_NE(0u, block);
    cstate_sbd second;
    build(&second);
    // Word 2 carries the table's address, so identical bytes mean that the second build named the
    // same table and did not carve another.
    EXPECT_EQ(0, memcmp(first.bytes, second.bytes, sizeof(first.bytes)));
    EXPECT_EQ(block, cstate_stage_uniform_block(rmu, 5).address);

    // The dirty mask has one bit for each stage slot; bit 5 belongs to the slot this test builds.
    state->stage_constants_dirty = 1u << 5;
    cstate_sbd rebuilt;
    build(&rebuilt);
    EXPECT_NE(Word(first.bytes, 2), Word(rebuilt.bytes, 2));
    // Dirty constants replace the table alone; the uniform block keeps its address. The build must
    // also clear the bit, or later draws would rebuild without need.
    EXPECT_EQ(block, cstate_stage_uniform_block(rmu, 5).address);
    EXPECT_EQ(0u, state->stage_constants_dirty);

    // New values, other constants or changed bindings are not reused.
    const uint8_t other_constants[16] = {2};
    // From here on each step changes one input and leaves the others as the last build saw them,
    // so a new address can be put down to that single change. Reordering or merging steps would
    // lose this.
    info.constant_data = other_constants;
    // Read before the build, because the next call overwrites the descriptor it comes from.
    const uint32_t table = Word(rebuilt.bytes, 2);
    build(&rebuilt);
    EXPECT_NE(table, Word(rebuilt.bytes, 2));
    // The pointer and the length stay the same here. The serial alone has to tell the build that
    // the contents may differ.
    info.constant_serial = 1;
    const uint32_t table_2 = Word(rebuilt.bytes, 2);
    build(&rebuilt);
    EXPECT_NE(table_2, Word(rebuilt.bytes, 2));
    // Same idea for uniforms: the count is still 1 and no dirty bit is set, so the serial is the
    // sole reason for a new block.
    info.uniform_serial = 1;
    build(&rebuilt);
    EXPECT_NE(block, cstate_stage_uniform_block(rmu, 5).address);
    const uint64_t second_block = cstate_stage_uniform_block(rmu, 5).address;
    info.uniform_count = 2;
    build(&rebuilt);
    EXPECT_NE(second_block, cstate_stage_uniform_block(rmu, 5).address);
    // The last reason for a new block is the dirty bit itself, which the build has to clear once
    // the block is replaced.
    state->stage_uniforms_dirty = 1u << 5;
    const uint64_t third = cstate_stage_uniform_block(rmu, 5).address;
    build(&rebuilt);
    EXPECT_NE(third, cstate_stage_uniform_block(rmu, 5).address);
    EXPECT_EQ(0u, state->stage_uniforms_dirty);
}

// An inline layout keeps the default block inside the constants: the
// fragment stage's at its offset with 19 units, other stages' at theirs
// with 22.
TEST_F(CstateStageBinding, InlineLayoutPlacesTheUniformBlockInTheConstants)
{
    const uint8_t constants[1024] = {};
    // 64 units of 16 bytes cover all 1024 bytes of the constants.
    const cstate_csharp_descriptor descriptor = {0, 64, 0};
    info.constant_data = constants;
    info.constant_length = sizeof(constants);
    info.descriptor_count = 1;
    info.descriptors = &descriptor;
    info.csharp_count = 1;
    info.inline_layout = 1;
    // Both blocks fit into the 1024 bytes. In 32-byte units the fragment block ends at 64 + 19 x
    // 32 = 672 and the other at 128 + 22 x 32 = 832.
    info.inline_fragment_offset = 0x40;
    info.inline_other_offset = 0x80;
    info.uniform_count = 3;
    struct Case {
        uint32_t slot;
        uint64_t offset;
        uint32_t units;
    } cases[] = {{5, 0x40, 19}, {3, 0x80, 22}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        cstate_sbd& sbd = NewSbd();
        ASSERT_EQ(0, cstate_build_stage_sbd(nullptr, state.get(), c.slot, &sbd, nullptr));
        const uint8_t* csharps = Table(sbd, 2);
        ASSERT_NE(nullptr, csharps);
        const cstate_stage_uniform_ref block = cstate_stage_uniform_block(rmu, c.slot);
        // The block's address is the copied constants plus the offset, so an inline block has no
        // memory of its own and moves with the constants.
        EXPECT_EQ(Wide(csharps, 0) + c.offset, block.address);
        EXPECT_EQ(c.units, block.size_count);
    }
}

// Tables that do not fit the descriptor or name entries outside their
// table, and a stage without information, are refused; running out of
// memory gives 1.
TEST_F(CstateStageBinding, RefusalsAndExhaustion)
{
    const uint8_t constants[16] = {};
    // Names entry 1 of a table that has a single entry, so it is one past the end.
    const cstate_csharp_descriptor outside = {1, 1, 0};
    // Asks for 2 x 16 = 32 bytes although the constants have 16.
    const cstate_csharp_descriptor past_data = {0, 2, 0};
    // Entry 5 of a storage table that its case sets to 2 entries.
    const cstate_storage_item far_item = {4, 5, 0, 0, 0};
    // Starts inside the 32-byte block but ends at 28 + 8 = 36, so a check of the start alone would
    // let it through.
    const cstate_uniform_copy far_copy = {0, 0, 0, 28, 8, 0};
    // The edits are plain function pointers, so the lambdas cannot capture; the record a case
    // needs travels through context. The first case needs none: the descriptor has four bits for
    // the count less one, which makes 16 entries the maximum and 17 the first refused.
    struct Case {
        const char* what;
        void (*edit)(cstate_stage_program_info*, const void* context);
        const void* context;
        int status;
    } cases[] = {
        {"17 constant entries",
         [](cstate_stage_program_info* i, const void*) { i->csharp_count = 17; }, nullptr, 3},
        {"an entry past the table",
         [](cstate_stage_program_info* i, const void* d) {
             i->descriptors = static_cast<const cstate_csharp_descriptor*>(d);
         },
         &outside, 3},
        {"an entry past the constants",
         [](cstate_stage_program_info* i, const void* d) {
             i->descriptors = static_cast<const cstate_csharp_descriptor*>(d);
         },
         &past_data, 3},
        {"a storage entry past its table",
         [](cstate_stage_program_info* i, const void* d) {
             i->storage = {1, static_cast<const cstate_storage_item*>(d)};
             i->usharp_count = 2;
         },
         &far_item, 3},
        {"a uniform copy past the uniform block",
         [](cstate_stage_program_info* i, const void* d) {
             i->uniform_count = 1;
             i->default_block_length = 32;
             i->copies = {1, static_cast<const cstate_uniform_copy*>(d)};
         },
         &far_copy, 3},
    };
    const cstate_csharp_descriptor inside = {0, 1, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Edits persist in info, so each case starts again from a stage that is valid apart from
        // its own change.
        info = Plain();
        info.constant_data = constants;
        info.constant_length = sizeof(constants);
        info.descriptor_count = 1;
        info.descriptors = &inside;
        info.csharp_count = 1;
        c.edit(&info, c.context);
        // Forgetting the last table and block of slot 0 keeps a case from being answered with
        // memory that belongs to an earlier build.
        state->last_csharp_table[0] = 0;
        state->last_uniform_block[0] = 0;
        cstate_sbd sbd{};
        EXPECT_EQ(c.status, cstate_build_stage_sbd(nullptr, state.get(), 0, &sbd, nullptr));
    }
    // A program without the callback has no stage information to offer, which counts as a refusal
    // and not as lack of memory.
    program.stage_info = nullptr;
    cstate_sbd sbd{};
    EXPECT_EQ(3, cstate_build_stage_sbd(nullptr, state.get(), 0, &sbd, nullptr));
    program.stage_info = &Info;
    info = Plain();
    info.uniform_count = 1;
    info.default_block_length = 32;
    // Zeroed chunk lists have nothing to carve from, so the uniform block cannot be allocated. The
    // status is 1 here, apart from the 3 of a refusal, so a caller can tell the two.
    cmem_chunk_list unset{};
    cstate_desc_arenas exhausted{&unset, &unset, &unset, &unset};
    state->desc_arenas = &exhausted;
    EXPECT_EQ(1, cstate_build_stage_sbd(nullptr, state.get(), 0, &sbd, nullptr));
}

// Which descriptors of the draw's table each shape fills, and from which
// stage slot.
TEST_F(CstateStageBinding, GraphicsShapesFillTheirPlaces)
{
    const uint8_t constants[16] = {};
    const cstate_csharp_descriptor descriptor = {0, 1, 0};
    info.constant_data = constants;
    info.constant_length = sizeof(constants);
    info.descriptor_count = 1;
    info.descriptors = &descriptor;
    info.csharp_count = 1;
    state->stage_constants_dirty = 0xFFFF;
    // The contents of these two entries do not matter. A draw counts as two-pass when the two
    // vertex variants are different objects, so one pointer used twice means a single pass.
    cpom_variant_entry binning{};
    cpom_variant_entry rendering{};
    cpom_pipeline pipeline{};
    // The pipeline is a local object, so the state must let go of it before the test ends; the
    // last line does that.
    state->pipeline = reinterpret_cast<cstate_refcounted*>(&pipeline);
    // Slots are listed in lookup order, places as a set. Tessellation without a geometry stage
    // asks for slot 3 twice but still fills four descriptors, which is why the two lists differ in
    // length. Flags 0x2E and 0x3E differ in the single bit 0x10, the geometry stage.
    struct Case {
        const char* what;
        uint32_t flags;
        uint32_t mode;
        bool two_pass;
        std::vector<uint32_t> slots;
        std::vector<uint32_t> places;
    } cases[] = {
        {"vertex and fragment", 0x22, 1, false, {1, 5}, {CSTATE_DSC_VS_SBD, CSTATE_DSC_FS_SBD}},
        {"two-pass vertex", 0x22, 1, true, {1, 6, 5}, {CSTATE_DSC_VS_SBD, CSTATE_DSC_BVS_SBD, CSTATE_DSC_FS_SBD}},
        {"tessellation", 0x2E, 1, false, {1, 2, 3, 3, 5},
         {CSTATE_DSC_VS_SBD, CSTATE_DSC_TCS_SBD, CSTATE_DSC_TES_SBD, CSTATE_DSC_FS_SBD}},
        {"tessellation and geometry", 0x3E, 1, false, {1, 2, 3, 5},
         {CSTATE_DSC_VS_SBD, CSTATE_DSC_TCS_SBD, CSTATE_DSC_TES_SBD, CSTATE_DSC_FS_SBD}},
        {"rendering draw of a geometry pass", 0x32, 6, false, {6, 7}, {CSTATE_DSC_BVS_SBD, CSTATE_DSC_VS_SBD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        slots.clear();
        pipeline.stage_flags = c.flags;
        state->mode = c.mode;
        state->vertex_variants[0] = &binning;
        state->vertex_variants[1] = c.two_pass ? &rendering : &binning;
        // A new zeroed table for each case, so a nonzero word can only come from this case's
        // build.
        uint8_t table[192] = {};
        ASSERT_EQ(0, cstate_build_vertex_fragment_sbds(nullptr, state.get(), table));
        EXPECT_EQ(c.slots, slots);
        for (const uint32_t place : {CSTATE_DSC_VS_SBD, CSTATE_DSC_FS_SBD, CSTATE_DSC_BVS_SBD, CSTATE_DSC_TCS_SBD,
                                     CSTATE_DSC_TES_SBD}) {
            // With a single constant entry the count field is 0, so it is the table address that
            // makes word 2 nonzero. Places not in the list are checked as well and must have
            // stayed empty.
            const bool filled = Word(table + place, 2) != 0;
            const bool wanted = std::find(c.places.begin(), c.places.end(), place) != c.places.end();
            EXPECT_EQ(wanted, filled) << "place " << place;
        }
    }
    // A slot without a place in the table is refused.
    uint8_t table[192] = {};
    EXPECT_EQ(3, cstate_build_graphics_sbds(nullptr, state.get(), table, 0));
    state->pipeline = nullptr;
}

}  // namespace
}  // namespace cstate_stage_binding_test
