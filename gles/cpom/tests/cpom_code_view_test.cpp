// Code views: patch plans, patched copies, the code table of a stage, the
// upload into GPU memory, and field-wise record streaming.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cpom_context_fixture.h"
#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cpom/install/cpom_code_view.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_stream.h"

namespace code_view_test {

// Follows code views from plan to GPU memory: which patched variants a binary yields, what a
// patched copy holds, how the fragment and vertex tables differ, and how code is uploaded. The
// last test covers streaming of record fields and arrays instead. Patches packs (position, mask,
// value) tuples back to back, 4 + 8 + 8 bytes each, and the tests hang the result on PATCH_A or
// PATCH_B extension entries. The byte vectors and extension arrays are only pointed to by the
// binaries, so they have to outlive the calls that read them.
std::vector<uint8_t> Patches(std::initializer_list<std::tuple<uint32_t, uint64_t, uint64_t>> patches)
{
    std::vector<uint8_t> bytes;
    for (const auto& [position, mask, value] : patches) {
        uint8_t record[CPOM_PATCH_RECORD_SIZE];
        memcpy(record, &position, 4);
        memcpy(record + 4, &mask, 8);
        memcpy(record + 12, &value, 8);
        bytes.insert(bytes.end(), record, record + sizeof(record));
    }
    return bytes;
}

class CpomCodeView : public cpom_test::CpomContext {
protected:
    CpomCodeView() : CpomContext(true) {}

};

TEST(CpomCodePlan, PatchRecordsPlanSinglesThenEveryPairThenTheSecondKindAlone)
{
    cmpbe_chunk_EXTN records[4] = {{CPOM_EXTENSION_PATCH_A, 0, 0, nullptr},
                                   {CPOM_EXTENSION_PATCH_A, 0, 0, nullptr},
                                   {CPOM_EXTENSION_PATCH_B, 0, 0, nullptr},
                                   {CPOM_EXTENSION_WORDS, 0, 0, nullptr}};
    cmpbe_chunk_EBIN plain = {};
    cmpbe_chunk_EBIN patched = {};
    patched.extension_count = 4;
    patched.extensions = records;
    const cmpbe_chunk_EBIN* binaries[] = {&plain, &patched};

    // The first call passes no plan array and only learns the count; the second reads count as the
    // capacity of the array it fills.
    uint32_t count = 0;
    ASSERT_EQ(cpom_code_table_plan(binaries, 2, nullptr, &count), 1);
    ASSERT_EQ(count, 5u);
    std::vector<cpom_code_plan> plans(count);
    ASSERT_EQ(cpom_code_table_plan(binaries, 2, plans.data(), &count), 1);
    // Columns are flags, binary, patch_a and patch_b. Two A records and one B record give 2
    // singles + 2 * 1 pairs + 1 B alone = 5 plans, all from binary 1, because binary 0 has no
    // extensions. The patch columns are indices into the extension list, so B is 2. An unused one
    // is 0, which is also a valid index, so flags 2, 6 and 4 tell which columns count.
    const uint32_t expected[5][4] = {{2, 1, 0, 0}, {2, 1, 1, 0}, {6, 1, 0, 2}, {6, 1, 1, 2}, {4, 1, 0, 2}};
    for (uint32_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(plans[k].flags, expected[k][0]);
        EXPECT_EQ(plans[k].binary, expected[k][1]);
        EXPECT_EQ(plans[k].patch_a, expected[k][2]);
        EXPECT_EQ(plans[k].patch_b, expected[k][3]);
    }
    // Room for 4 plans is one short of the 5 needed, and the call fails rather than filling part
    // of the list.
    uint32_t small = 4;
    EXPECT_EQ(cpom_code_table_plan(binaries, 2, plans.data(), &small), 0);
}

TEST_F(CpomCodeView, PatchRewritesTheWholeWordAndGrowsTheView)
{
    std::vector<uint8_t> code(12);
    for (size_t i = 0; i < code.size(); ++i) {
        code[i] = static_cast<uint8_t>(0xA0 + i);
    }
    // The mask marks the bits of the old word to keep, and the value supplies the rest. The
    // CPOM_PATCH_NONE record counts towards the 2 entries but changes neither the bytes nor the
    // size.
    const std::vector<uint8_t> a = Patches({{12, 0x00000000FFFFFFFFull, 0x1122334400000000ull}, {CPOM_PATCH_NONE, 0, 0}});
    const std::vector<uint8_t> words(28, 0x5A);
    cmpbe_chunk_EXTN records[2] = {{CPOM_EXTENSION_PATCH_A, 2, 0, a.data()}, {CPOM_EXTENSION_WORDS, 2, 0, words.data()}};
    cmpbe_chunk_EBIN binary = {};
    binary.extension_count = 2;
    binary.extensions = records;
    binary.code_size = static_cast<uint32_t>(code.size());
    binary.code = code.data();

    cpom_code_view view = {};
    ASSERT_EQ(cpom_code_view_patch(context, &view, 12, &binary, 0, 0, CPOM_VIEW_PATCH_A), GLES_STATUS_OK);
    // The view must reach 8 bytes past the patch position, 12 + 8 = 20, although the rewritten
    // word is the aligned one at bytes 8..15 that contains position 12.
    EXPECT_EQ(view.code_size, 20u);
    EXPECT_EQ(view.variant_flags, CPOM_VIEW_PATCH_A);
    EXPECT_EQ(memcmp(view.code, code.data(), 8), 0);  // bytes 0..7 untouched
    uint64_t word;
    memcpy(&word, view.code + 8, 8);
    // Bytes 8..11 kept by the mask, 12..15 (zero past the code) from the value.
    EXPECT_EQ(word, 0x11223344ABAAA9A8ull);

    // A record of the wrong kind, a record index past the list, nothing to size.
    EXPECT_EQ(cpom_code_view_patch(context, &view, 12, &binary, 1, 0, CPOM_VIEW_PATCH_A), GLES_STATUS_FAILED);
    EXPECT_EQ(cpom_code_view_patch(context, &view, 12, &binary, 0, 9, CPOM_VIEW_PATCH_B), GLES_STATUS_FAILED);
    EXPECT_EQ(cpom_code_view_patch(context, &view, 0, &binary, 0, 0, 0), GLES_STATUS_FAILED);
}

TEST_F(CpomCodeView, FragmentTableHoldsPlainViewsThenPatchedVariantsWithTheirWords)
{
    const std::vector<uint8_t> code(16, 0xFF);
    // Each mask is 0, so the value replaces the whole 8-byte word. The positions 0, 24 and 8 touch
    // different words, which lets every variant be told apart by its contents.
    const std::vector<uint8_t> a0 = Patches({{0, 0, 0x01}});
    const std::vector<uint8_t> a1 = Patches({{24, 0, 0x02}});
    const std::vector<uint8_t> b = Patches({{8, 0, 0x04}});
    std::vector<uint8_t> words(16);
    const uint32_t w4 = 0x44, w8 = 0x88;
    memcpy(&words[4], &w4, 4);
    memcpy(&words[8], &w8, 4);
    cmpbe_chunk_EXTN records[4] = {{CPOM_EXTENSION_PATCH_A, 1, 0, a0.data()},
                                   {CPOM_EXTENSION_PATCH_A, 1, 0, a1.data()},
                                   {CPOM_EXTENSION_PATCH_B, 1, 0, b.data()},
                                   {CPOM_EXTENSION_WORDS, 1, 0, words.data()}};
    cmpbe_chunk_EBIN binary = {};
    binary.extension_count = 4;
    binary.extensions = records;
    binary.code_size = 16;
    binary.code = code.data();
    const void* binaries[] = {&binary};

    cpom_code_table table = {};
    ASSERT_EQ(cpom_code_table_prepare(context, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT), &table, binaries, 1), GLES_STATUS_OK);
    ASSERT_EQ(table.count, 6u);
    const auto* views = static_cast<const cpom_code_view*>(table.entries);
    struct Expect {
        uint32_t flags, size;
        uint64_t word0, word1, word3;
        bool words;
    };
    const uint64_t ones = ~0ull;
    // One plain view comes first, then the five variants in plan order: A0, A1, A0 with B, A1 with
    // B, B alone. Variants with A1 grow from 16 to 24 + 8 = 32 bytes. The extra words go to
    // variants that include an A patch, not to B alone.
    const Expect expected[6] = {
        {0, 16, ones, ones, 0, false},  {2, 16, 1, ones, 0, true},      {2, 32, ones, ones, 2, true},
        {6, 16, 1, 4, 0, true},         {6, 32, ones, 4, 2, true},      {4, 16, ones, 4, 0, false},
    };
    for (uint32_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(views[k].source, &binary);
        EXPECT_EQ(views[k].variant_flags, expected[k].flags);
        EXPECT_EQ(views[k].code_size, expected[k].size);
        // Zeroed first because a 16-byte view fills only w[0] and w[1]; w[3] must then read 0.
        uint64_t w[4] = {};
        memcpy(w, views[k].code, views[k].code_size);
        EXPECT_EQ(w[0], expected[k].word0);
        EXPECT_EQ(w[1], expected[k].word1);
        EXPECT_EQ(w[3], expected[k].word3);
        // The order is reversed against the record: words[0] comes from byte 8 and words[1] from
        // byte 4.
        EXPECT_EQ(views[k].words[0], expected[k].words ? w8 : 0u);
        EXPECT_EQ(views[k].words[1], expected[k].words ? w4 : 0u);
    }

    // Other stages take plain views only; a missing binary fails the table.
    ASSERT_EQ(cpom_code_table_prepare(context, cpom_stage_slot_of(CPOM_STAGE_VERTEX), &table, binaries, 1), GLES_STATUS_OK);
    // The same binary gave 6 entries for the fragment stage; here its patch records are passed
    // over.
    EXPECT_EQ(table.count, 1u);
    const void* missing[] = {&binary, nullptr};
    EXPECT_EQ(cpom_code_table_prepare(context, cpom_stage_slot_of(CPOM_STAGE_VERTEX), &table, missing, 2), GLES_STATUS_FAILED);
}

TEST_F(CpomCodeView, CodeUploadsIntoWholeUnitsAtAlignedAddresses)
{
    // Sizes round up to units of 32 bytes: 33 takes 64, 1 takes 32, and 64 stays 64.
    for (uint32_t size : {33u, 1u, 64u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> code(size);
        for (uint32_t i = 0; i < size; ++i) {
            // Multiplying by 7 gives up to 64 differing byte values, so shifted or repeated code
            // would show in the comparison.
            code[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        cmpbe_chunk_EBIN binary = {};
        binary.code_size = size;
        binary.code = code.data();
        cpom_code_view view = {};
        ASSERT_EQ(cpom_code_view_make(context, &view, 0, &binary), GLES_STATUS_OK);
        cmem_handle handle = {};
        uint64_t address = 0;
        ASSERT_EQ(cpom_code_view_upload(&view, &context->memory.program_heap, &handle, &address), GLES_STATUS_OK);
        EXPECT_EQ(cmem_handle_size(&handle), (size + 31) / 32 * 32);
        EXPECT_EQ(address % 64, 0u);
        cmem_mapping mapping = {};
        ASSERT_EQ(cmem_handle_map(&handle, &mapping), 0);
        // The address handed out by the upload has to be the one the handle maps to, since the
        // bytes are checked through the mapping.
        EXPECT_EQ(mapping.gpu, address);
        EXPECT_EQ(memcmp(mapping.cpu, code.data(), size), 0);
        cmem_map_release(&mapping);
        cmem_handle_free(&handle);
    }
}

// Sample record for the stream functions, which find its members by offset: two plain fields, then
// two arrays, each a pointer paired with a 64-bit size.
struct Streamed {
    uint32_t a;
    uint16_t b;
    uint8_t* first;
    uint64_t first_size;
    uint8_t* second;
    uint64_t second_size;
};

TEST(CpomRecordStream, ArraysReplaceTheRecordsOnlyWhenEveryByteArrived)
{
    const cpom_stream_field fields[] = {{offsetof(Streamed, a), 4}, {offsetof(Streamed, b), 2}};
    const cpom_stream_array arrays[] = {{offsetof(Streamed, first), offsetof(Streamed, first_size)},
                                        {offsetof(Streamed, second), offsetof(Streamed, second_size)}};
    uint8_t one[3] = {1, 2, 3};
    uint8_t two[2] = {9, 8};
    Streamed out = {0xCAFEF00D, 0x1234, one, 3, two, 2};
    cpom_stream_writer* writer = cpom_stream_writer_create(nullptr, 64);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(cpom_stream_write_fields(writer, &out, fields, 2), 1);
    ASSERT_EQ(cpom_stream_write_arrays(writer, &out, arrays, 2), 1);
    uint64_t size = 0;
    const uint8_t* data = cpom_stream_writer_data(writer, &size);
    // Only the field bytes (4 + 2) and the array contents (3 + 2) are written, 11 in all. The
    // array sizes are not in the stream, so the reading side has to set them itself before it
    // reads the arrays.
    ASSERT_EQ(size, 6u + 3u + 2u);

    for (uint64_t cut : {size, size - 1}) {
        SCOPED_TRACE(cut);
        // Taken from cpom_alloc because in.first is passed to cpom_free below and still holds this
        // buffer after a short read.
        auto* old_first = static_cast<uint8_t*>(cpom_alloc(1));
        Streamed in = {0, 0, old_first, 0, nullptr, 0};
        cpom_stream_reader* reader = cpom_stream_reader_create(nullptr, data, cut);
        ASSERT_EQ(cpom_stream_read_fields(reader, &in, fields, 2), 1);
        EXPECT_EQ(in.a, 0xCAFEF00Du);
        EXPECT_EQ(in.b, 0x1234u);
        in.first_size = 3;
        in.second_size = 2;
        const int whole = cpom_stream_read_arrays(reader, &in, arrays, 2);
        if (cut == size) {
            ASSERT_EQ(whole, 1);
            EXPECT_EQ(memcmp(in.first, one, 3), 0);
            EXPECT_EQ(memcmp(in.second, two, 2), 0);
        } else {
            // With 10 of 11 bytes the first array is complete (6 + 3 = 9) and only the second
            // lacks a byte, yet neither pointer may change: the arrays are replaced together or
            // not at all.
            EXPECT_EQ(whole, 0);
            EXPECT_EQ(in.first, old_first);
            EXPECT_EQ(in.second, nullptr);
        }
        cpom_free(in.first);
        cpom_free(in.second);
        cpom_stream_reader_free(reader);
    }
    // Freed only after the loop, because the readers work on data, which came from this writer.
    cpom_stream_writer_free(writer);
    // An empty array list succeeds even with a null reader and record.
    EXPECT_EQ(cpom_stream_read_arrays(nullptr, nullptr, nullptr, 0), 1);
}

}  // namespace code_view_test
