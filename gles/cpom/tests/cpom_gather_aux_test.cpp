// The gather of a program's auxiliary stages: from hand-built geometry and
// tessellation-evaluation chunks (the stand-in compiler leaves their
// auxiliary records empty), each auxiliary record's symbol sets land in its
// own slot lists, built under its own stage, with range maps for the
// inputs that read memory; and the binaries each auxiliary slot runs.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "gles/cpom/link/cpom_gather.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/link/cpom_stage_check.h"
#include "gles/cpom/symbols/cpom_uniform_elements.h"
#include "gles/cpom/tests/cpom_context_fixture.h"

namespace gather_aux_test {
namespace {

constexpr uint32_t kActive = 0x04;
constexpr uint32_t kFloat = 1;

// One record's symbol sets, each a single active float vec4 whose name
// tells the set and the record; inputs carry one varying range.
struct Record {
    explicit Record(const char* tag)
    {
        scalar.base_kind = kFloat;
        scalar.component_count = 4;
        range.words[0] = 0;
        range.words[1] = 2;
        range.words[2] = 4;
        range.words[3] = CMPBE_RANGE_KIND_VARYING;
        usage.range_count = 1;
        usage.ranges = &range;
        const char* kinds[] = {"in", "out", "uniform", "sampler"};
        for (uint32_t k = 0; k < 4; ++k) {
            names[k] = std::string(tag) + "_" + kinds[k];
            cmpbe_chunk_SYMB& s = symbols[k];
            memset(&s, 0, sizeof(s));
            s.name = names[k].c_str();
            s.name_length = static_cast<uint32_t>(names[k].size());
            s.flags = kActive;
            s.location = 8 * k;
            s.binding = 0xFFFF;
            s.io_location = 0xFFFF;
            s.type.scalar = &scalar;
            s.usage = k == 0 ? &usage : nullptr;
        }
        memset(&common, 0, sizeof(common));
        common.inputs = {1, 0, &symbols[0]};
        common.outputs = {1, 0, &symbols[1]};
        common.uniforms = {1, 0, &symbols[2]};
        common.samplers = {1, 0, &symbols[3]};
    }
    cmpbe_chunk_scalar scalar{};
    cmpbe_chunk_range range{};
    cmpbe_chunk_USAG usage{};
    std::string names[4];
    cmpbe_chunk_SYMB symbols[4];
    cmpbe_chunk_CMMN common;
};

class CpomGatherAux : public cpom_test::CpomContext {
protected:
    CpomGatherAux() : CpomContext(true) {}
    void SetUp() override
    {
        CpomContext::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        memset(&geometry, 0, sizeof(geometry));
        memcpy(geometry.parts[0], &stage.common, sizeof(stage.common));
        memcpy(geometry.parts[1], &binning.common, sizeof(binning.common));
        memcpy(geometry.parts[2], &rendering.common, sizeof(rendering.common));
        memcpy(geometry.parts[3], &compute.common, sizeof(compute.common));
        const cmpbe_chunk_CMMN* extra_record = &extra.common;
        memcpy(geometry.fields, &extra_record, sizeof(extra_record));
        work = std::make_unique<cpom_link_work>();
        work->stage_mask = 1u << CPOM_STAGE_GEOMETRY;
        work->check.chunks[CPOM_ROOT_GEOMETRY] = &geometry;
        work->aux_params = params;
    }
    void TearDown() override
    {
        cpom_free(block);
        CpomContext::TearDown();
    }
    // Both passes of the gather over one arena.
    int Gather()
    {
        cpom_build_arena arena;
        cpom_build_arena_init(&arena);
        int rc = cpom_link_gather_stages(context, &arena, work.get(), nullptr);
        if (rc == GLES_STATUS_OK) {
            rc = cpom_build_arena_allocate(&arena, &block);
        }
        if (rc == GLES_STATUS_OK) {
            rc = cpom_link_gather_stages(context, &arena, work.get(), nullptr);
        }
        return rc;
    }
    // The one node of a slot list, or null.
    const cpom_type_node* Only(uint32_t slot, uint32_t list) const
    {
        const cpom_symbol_list& l = work->slots[slot][list].list;
        return l.next == 1 ? l.entries[0].node : nullptr;
    }
    Record stage{"geometry"};
    Record binning{"binning"};
    Record rendering{"rendering"};
    Record compute{"compute"};
    Record extra{"extra"};
    cmpbe_chunk_GEOM geometry;
    uint32_t params[4] = {4, 4, 4, 4};
    std::unique_ptr<cpom_link_work> work;
    void* block = nullptr;
};

// All four auxiliary stages: the binning and rendering passes give
// inputs (with their range maps) and outputs to slots 6 and 7, the
// compute pass its inputs and outputs (no map) and its samplers to slot
// 8, and every auxiliary record its uniforms to its own slot, each node
// present in that slot's stage only.
TEST_F(CpomGatherAux, EveryAuxiliaryRecordFillsItsOwnSlot)
{
    work->aux_mask = CPOM_AUX_MASK;
    ASSERT_EQ(GLES_STATUS_OK, Gather());
    const struct {
        uint32_t slot;
        const char* tag;
        bool io;
        uint32_t map;
    } slots[] = {
        {CPOM_AUX_FIRST, "binning", true, 1},
        {CPOM_AUX_FIRST + 1, "rendering", true, 1},
        {CPOM_AUX_FIRST + 2, "compute", true, 0},
        {CPOM_AUX_FIRST + 3, "extra", false, 0},
    };
    for (const auto& s : slots) {
        SCOPED_TRACE(s.tag);
        const std::string tag = s.tag;
        const uint16_t stage_bit = static_cast<uint16_t>(1u << s.slot);
        const cpom_type_node* uniform = Only(s.slot, CPOM_SLOT_UNIFORMS);
        ASSERT_NE(nullptr, uniform);
        EXPECT_STREQ((tag + "_uniform").c_str(), uniform->name);
        EXPECT_EQ(stage_bit, uniform->present_stages);
        if (s.io) {
            const cpom_type_node* input = Only(s.slot, CPOM_SLOT_INPUTS);
            const cpom_type_node* output = Only(s.slot, CPOM_SLOT_OUTPUTS);
            ASSERT_NE(nullptr, input);
            ASSERT_NE(nullptr, output);
            EXPECT_STREQ((tag + "_in").c_str(), input->name);
            EXPECT_STREQ((tag + "_out").c_str(), output->name);
        } else {
            EXPECT_EQ(0u, work->slots[s.slot][CPOM_SLOT_INPUTS].list.next);
        }
        EXPECT_EQ(s.map, work->slots[s.slot][CPOM_SLOT_INPUTS].maps[0].count);
    }
    const cpom_type_node* sampler = Only(CPOM_AUX_FIRST + 2, CPOM_SLOT_SAMPLERS);
    ASSERT_NE(nullptr, sampler);
    EXPECT_STREQ("compute_sampler", sampler->name);
    EXPECT_EQ(0u, work->slots[CPOM_AUX_FIRST][CPOM_SLOT_SAMPLERS].list.next);
    // The geometry stage's own sets stay in its slot.
    ASSERT_NE(nullptr, Only(CPOM_STAGE_GEOMETRY, CPOM_SLOT_UNIFORMS));
    EXPECT_STREQ("geometry_uniform", Only(CPOM_STAGE_GEOMETRY, CPOM_SLOT_UNIFORMS)->name);
}

// Without the rendering pass the binning pass feeds nothing: neither gets
// inputs or outputs, while the present records still give their uniforms.
TEST_F(CpomGatherAux, TheBinningPassNeedsTheRenderingPass)
{
    work->aux_mask = static_cast<uint16_t>(CPOM_AUX_MASK & ~(1u << (CPOM_AUX_FIRST + 1)));
    ASSERT_EQ(GLES_STATUS_OK, Gather());
    for (uint32_t slot : {CPOM_AUX_FIRST, CPOM_AUX_FIRST + 1}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(0u, work->slots[slot][CPOM_SLOT_INPUTS].list.next);
        EXPECT_EQ(0u, work->slots[slot][CPOM_SLOT_OUTPUTS].list.next);
    }
    EXPECT_NE(nullptr, Only(CPOM_AUX_FIRST, CPOM_SLOT_UNIFORMS));
    EXPECT_EQ(0u, work->slots[CPOM_AUX_FIRST + 1][CPOM_SLOT_UNIFORMS].list.next);
    EXPECT_NE(nullptr, Only(CPOM_AUX_FIRST + 2, CPOM_SLOT_INPUTS));
}

// A tessellation-evaluation stage feeds auxiliary stage 7 only when the
// program's second source word names it: then its auxiliary record gives
// slot 7 its inputs (with a range map, built under the evaluation stage),
// its outputs and its uniforms (under stage 7); otherwise slot 7 stays
// empty.
TEST_F(CpomGatherAux, TheEvaluationStageFeedsAuxiliaryStageSevenWhenItsWordSaysSo)
{
    Record evaluation{"evaluation"};
    Record aux{"aux"};
    cmpbe_chunk_CTSE chunk{};
    chunk.common = evaluation.common;
    chunk.aux = &aux.common;
    const uint32_t slot = CPOM_AUX_FIRST + 1;
    for (const uint32_t word : {3u, 4u}) {
        SCOPED_TRACE(word);
        cpom_free(block);
        block = nullptr;
        work = std::make_unique<cpom_link_work>();
        work->stage_mask = 1u << CPOM_STAGE_TESS_EVAL;
        work->aux_mask = static_cast<uint16_t>(1u << slot);
        work->check.chunks[CPOM_ROOT_TESS_EVAL] = &chunk;
        params[1] = word;
        work->aux_params = params;
        ASSERT_EQ(GLES_STATUS_OK, Gather());
        ASSERT_NE(nullptr, Only(CPOM_STAGE_TESS_EVAL, CPOM_SLOT_INPUTS));
        EXPECT_STREQ("evaluation_in", Only(CPOM_STAGE_TESS_EVAL, CPOM_SLOT_INPUTS)->name);
        if (word != 3) {
            for (uint32_t list : {CPOM_SLOT_INPUTS, CPOM_SLOT_OUTPUTS, CPOM_SLOT_UNIFORMS}) {
                EXPECT_EQ(0u, work->slots[slot][list].list.next) << list;
            }
            EXPECT_EQ(0u, work->slots[slot][CPOM_SLOT_INPUTS].maps[0].count);
            continue;
        }
        const cpom_type_node* input = Only(slot, CPOM_SLOT_INPUTS);
        const cpom_type_node* output = Only(slot, CPOM_SLOT_OUTPUTS);
        const cpom_type_node* uniform = Only(slot, CPOM_SLOT_UNIFORMS);
        ASSERT_NE(nullptr, input);
        ASSERT_NE(nullptr, output);
        ASSERT_NE(nullptr, uniform);
        EXPECT_STREQ("aux_in", input->name);
        EXPECT_STREQ("aux_out", output->name);
        EXPECT_STREQ("aux_uniform", uniform->name);
        EXPECT_EQ(1u << CPOM_STAGE_TESS_EVAL, input->present_stages);
        EXPECT_EQ(1u << slot, uniform->present_stages);
        EXPECT_EQ(1u, work->slots[slot][CPOM_SLOT_INPUTS].maps[0].count);
        // The evaluation stage's own uniform stays in its slot.
        ASSERT_NE(nullptr, Only(CPOM_STAGE_TESS_EVAL, CPOM_SLOT_UNIFORMS));
        EXPECT_STREQ("evaluation_uniform", Only(CPOM_STAGE_TESS_EVAL, CPOM_SLOT_UNIFORMS)->name);
    }
}

// A usage record's info gives the node its own usage record: the four
// attribute bytes only when its first word is 1, the sixth word always;
// a usage record without info gives none.  The build pass allocates what
// the measuring pass counted, so a record left uncounted fails the gather.
TEST_F(CpomGatherAux, UsageInfoGivesTheNodeItsUsageRecord)
{
    const uint32_t given[6] = {1, 0x11, 0x22, 0x33, 0x144, 0xABCD};
    const uint32_t not_given[6] = {0, 5, 6, 7, 8, 9};
    binning.usage.info = given;
    rendering.usage.info = not_given;
    work->aux_mask = CPOM_AUX_MASK;
    ASSERT_EQ(GLES_STATUS_OK, Gather());
    const struct {
        uint32_t slot;
        bool record;
        uint8_t present;
        uint8_t bytes[4];
        uint32_t word;
    } cases[] = {
        {CPOM_AUX_FIRST, true, 1, {0x11, 0x22, 0x33, 0x44}, 0xABCD},
        {CPOM_AUX_FIRST + 1, true, 0, {0, 0, 0, 0}, 9},
        {CPOM_AUX_FIRST + 2, false, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        const cpom_type_node* input = Only(c.slot, CPOM_SLOT_INPUTS);
        ASSERT_NE(nullptr, input);
        EXPECT_EQ(1u, input->range_count);
        if (!c.record) {
            EXPECT_EQ(nullptr, input->usage_info);
            continue;
        }
        ASSERT_NE(nullptr, input->usage_info);
        EXPECT_EQ(c.present, input->usage_info->present);
        EXPECT_EQ(0, memcmp(c.bytes, input->usage_info->bytes, sizeof(c.bytes)));
        EXPECT_EQ(c.word, input->usage_info->word);
    }
}

// The binaries each auxiliary slot runs: slots 6 to 8 the geometry chunk's
// second to fourth parts and slot 9 the record its fields point to; slot 7
// the evaluation chunk's auxiliary record when its source word is 3; slot
// 6 the vertex stage's binning binary when its word is 1, and nothing
// (count 0) when the vertex stage has none.
TEST_F(CpomGatherAux, EachAuxiliarySlotRunsTheBinariesItsSourceWordNames)
{
    Record vertex_record{"vertex"};
    Record evaluation{"evaluation"};
    Record aux{"aux"};
    cmpbe_chunk_EBIN ebins[7] = {};
    cmpbe_chunk_EBIN vertex_ebins[2] = {};
    vertex_ebins[0].variant = 0x4000;
    vertex_ebins[1].variant = 0x80000;
    auto give = [](cmpbe_chunk_CMMN* common, cmpbe_chunk_EBIN* e, uint32_t n) {
        common->ebins = e;
        common->ebin_count = n;
    };
    cmpbe_chunk_CMMN* parts[4];
    for (uint32_t i = 0; i < 4; ++i) {
        parts[i] = reinterpret_cast<cmpbe_chunk_CMMN*>(geometry.parts[i]);
        give(parts[i], &ebins[i], 1);
    }
    give(&extra.common, &ebins[4], 1);
    give(&aux.common, &ebins[5], 2);
    cmpbe_chunk_CTSE chunk{};
    chunk.common = evaluation.common;
    chunk.aux = &aux.common;
    give(&vertex_record.common, vertex_ebins, 2);
    cmpbe_chunk_CVER vertex{};
    vertex.common = &vertex_record.common;
    work->check.chunks[CPOM_ROOT_TESS_EVAL] = &chunk;
    work->check.chunks[CPOM_ROOT_VERTEX] = &vertex;

    const struct {
        const char* what;
        uint32_t slot;
        uint32_t words[4];
        const cmpbe_chunk_EBIN* first;
        uint32_t count;
    } cases[] = {
        {"geometry binning pass", 6, {4, 4, 4, 4}, &ebins[1], 1},
        {"geometry rendering pass", 7, {4, 4, 4, 4}, &ebins[2], 1},
        {"geometry compute pass", 8, {4, 4, 4, 4}, &ebins[3], 1},
        {"the geometry fields' record", 9, {4, 4, 4, 4}, &ebins[4], 1},
        {"the evaluation stage's record", 7, {4, 3, 4, 4}, &ebins[5], 2},
        {"the vertex binning binary", 6, {1, 4, 4, 4}, &vertex_ebins[1], 1},
        {"the geometry stage itself", 4, {4, 4, 4, 4}, &ebins[0], 1},
        {"past the last slot", 10, {4, 4, 4, 4}, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t count = 99;
        EXPECT_EQ(c.first, cpom_stage_binaries(&work->check, cpom_stage_slot_at(c.slot), c.words, &count));
        EXPECT_EQ(c.count, count);
    }
    vertex_ebins[1].variant = 0x4000;
    const uint32_t vertex_words[4] = {1, 4, 4, 4};
    uint32_t count = 99;
    EXPECT_EQ(nullptr, cpom_stage_binaries(&work->check, CPOM_STAGE_SLOT_AUX6, vertex_words, &count));
    EXPECT_EQ(0u, count);
}

// Each auxiliary stage's gathered inputs and outputs go to the linked
// program's lists of that stage, and every copied node reads its place in
// that stage from its own offset word; the stage words of the other slots
// stay as the gather left them.
TEST_F(CpomGatherAux, AuxiliaryListsReachTheLinkedProgramWithTheirStageWords)
{
    work->aux_mask = CPOM_AUX_MASK;
    ASSERT_EQ(GLES_STATUS_OK, Gather());
    std::unique_ptr<cpom_linked_program, void (*)(cpom_linked_program*)> linked(
        cpom_linked_program_create(context, 1u << CPOM_STAGE_GEOMETRY), cpom_linked_program_release);
    ASSERT_NE(nullptr, linked);
    int32_t next = 0x100;
    for (uint32_t slot = CPOM_AUX_FIRST; slot < CPOM_STAGE_SLOT_COUNT; ++slot) {
        for (uint32_t list : {CPOM_SLOT_INPUTS, CPOM_SLOT_OUTPUTS}) {
            const cpom_symbol_list& l = work->slots[slot][list].list;
            for (uint64_t i = 0; i < l.next; ++i) {
                l.entries[i].node->offset_word = next++;
            }
        }
    }
    ASSERT_EQ(GLES_STATUS_OK, cpom_link_copy_aux_lists(work.get(), linked.get()));
    const struct {
        uint32_t slot;
        const char* input;
        const char* output;
    } cases[] = {
        {CPOM_AUX_FIRST, "binning_in", "binning_out"},
        {CPOM_AUX_FIRST + 1, "rendering_in", "rendering_out"},
        {CPOM_AUX_FIRST + 2, "compute_in", "compute_out"},
        {CPOM_AUX_FIRST + 3, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        const uint32_t i = c.slot - CPOM_AUX_FIRST;
        const cpom_linked_list* lists[2] = {&linked->aux_inputs[i], &linked->aux_outputs[i]};
        const char* names[2] = {c.input, c.output};
        for (uint32_t k = 0; k < 2; ++k) {
            if (names[k] == nullptr) {
                EXPECT_EQ(0u, lists[k]->count);
                continue;
            }
            ASSERT_EQ(1u, lists[k]->count);
            const cpom_type_node* node = lists[k]->nodes[0];
            EXPECT_STREQ(names[k], node->name);
            EXPECT_EQ(node->offset_word, node->stage_words[c.slot]);
            for (uint32_t other = CPOM_AUX_FIRST; other < CPOM_STAGE_SLOT_COUNT; ++other) {
                if (other != c.slot) {
                    EXPECT_NE(node->offset_word, node->stage_words[other]) << other;
                }
            }
        }
    }
}

// The buffer sizes each executable lays its uniform storage out by: a
// stage's own chunk, and for the auxiliary slots the one their record
// names (not the one their code comes from): with a geometry stage its passes
// and last two records, the last two only while the program has no
// geometry extra record; without one, slot 6 the vertex stage and slot 7
// the evaluation stage's auxiliary record.  Sizes are rounded up to 16
// bytes and go with the record's uniform-block count; a record listing no
// sizes leaves its executable without.
TEST_F(CpomGatherAux, EachExecutableTakesTheBufferSizesOfItsSource)
{
    struct Sizes {
        std::vector<uint64_t> sizes;
        uint32_t blocks;
        void Give(cmpbe_chunk_CMMN* common) const
        {
            common->buffer_sizes = sizes.empty() ? nullptr : sizes.data();
            common->buffer_size_count = static_cast<uint32_t>(sizes.size());
            common->uniform_block_count = blocks;
        }
    };
    auto part = [this](cmpbe_geometry_part p) { return reinterpret_cast<cmpbe_chunk_CMMN*>(geometry.parts[p]); };
    const Sizes geometry_sizes{{20}, 0};
    const Sizes binning_sizes{{1, 17}, 1};
    const Sizes rendering_sizes{{33}, 0};
    const Sizes compute_sizes{{16}, 0};
    const Sizes extra_sizes{{0, 5, 31}, 2};
    const Sizes vertex_sizes{{7}, 0};
    const Sizes evaluation_sizes{{100}, 0};
    const Sizes aux_sizes{{40, 48}, 1};
    geometry_sizes.Give(part(CMPBE_GEOMETRY_PART_PROGRAM));
    binning_sizes.Give(part(CMPBE_GEOMETRY_PART_BINNING));
    rendering_sizes.Give(part(CMPBE_GEOMETRY_PART_RENDERING));
    compute_sizes.Give(part(CMPBE_GEOMETRY_PART_CSPC));
    extra_sizes.Give(&extra.common);
    Record vertex_record{"vertex"};
    vertex_sizes.Give(&vertex_record.common);
    cmpbe_chunk_CVER vertex{};
    vertex.common = &vertex_record.common;
    Record evaluation{"evaluation"};
    Record aux{"aux"};
    cmpbe_chunk_CTSE chunk{};
    chunk.common = evaluation.common;
    evaluation_sizes.Give(&chunk.common);
    aux_sizes.Give(&aux.common);
    chunk.aux = &aux.common;
    work->check.chunks[CPOM_ROOT_VERTEX] = &vertex;
    work->check.chunks[CPOM_ROOT_TESS_EVAL] = &chunk;

    using Expected = std::vector<uint64_t>;
    const struct {
        const char* what;
        uint16_t stage_mask;
        uint16_t aux_mask;
        uint8_t extra_present;
        Expected slots[CPOM_STAGE_SLOT_COUNT];
        uint32_t blocks[CPOM_STAGE_SLOT_COUNT];
    } cases[] = {
        {"a geometry program",
         (1u << CPOM_STAGE_VERTEX) | (1u << CPOM_STAGE_GEOMETRY),
         CPOM_AUX_MASK,
         0,
         {{}, {16}, {}, {}, {32}, {}, {16, 32}, {48}, {16}, {0, 16, 32}},
         {0, 0, 0, 0, 0, 0, 1, 0, 0, 2}},
        {"a geometry program with its extra record",
         (1u << CPOM_STAGE_VERTEX) | (1u << CPOM_STAGE_GEOMETRY),
         CPOM_AUX_MASK,
         1,
         {{}, {16}, {}, {}, {32}, {}, {16, 32}, {48}, {}, {}},
         {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"vertex and evaluation stages",
         (1u << CPOM_STAGE_VERTEX) | (1u << CPOM_STAGE_TESS_EVAL),
         (1u << CPOM_STAGE_SLOT_AUX6) | (1u << CPOM_STAGE_SLOT_AUX7),
         0,
         {{}, {16}, {}, {112}, {}, {}, {16}, {48, 48}, {}, {}},
         {0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {"auxiliary slots the link does not hold",
         (1u << CPOM_STAGE_VERTEX) | (1u << CPOM_STAGE_GEOMETRY),
         0,
         0,
         {{}, {16}, {}, {}, {32}, {}, {}, {}, {}, {}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Executables for every slot a case may fill.
        std::unique_ptr<cpom_linked_program, void (*)(cpom_linked_program*)> linked(
            cpom_linked_program_create(context, (1u << CPOM_STAGE_VERTEX) | (1u << CPOM_STAGE_TESS_EVAL) |
                                                    (1u << CPOM_STAGE_GEOMETRY)),
            cpom_linked_program_release);
        ASSERT_NE(nullptr, linked);
        linked->geometry_extra.present = c.extra_present;
        work->stage_mask = c.stage_mask;
        work->aux_mask = c.aux_mask;
        ASSERT_EQ(GLES_STATUS_OK, cpom_link_store_buffer_sizes(work.get(), linked.get()));
        for (uint32_t slot = 0; slot < CPOM_STAGE_SLOT_COUNT; ++slot) {
            SCOPED_TRACE(slot);
            const cpom_stage_executable* executable = linked->executables[slot];
            if (executable == nullptr) {
                EXPECT_TRUE(c.slots[slot].empty());
                continue;
            }
            const Expected got(executable->block_sizes,
                               executable->block_sizes != nullptr ? executable->block_sizes + executable->buffer_count
                                                                  : executable->block_sizes);
            EXPECT_EQ(c.slots[slot], got);
            EXPECT_EQ(c.blocks[slot], executable->uniform_block_count);
        }
    }
    // A failed allocation is the link's out-of-memory result.
    std::unique_ptr<cpom_linked_program, void (*)(cpom_linked_program*)> linked(
        cpom_linked_program_create(context, (1u << CPOM_STAGE_VERTEX) | (1u << CPOM_STAGE_GEOMETRY)),
        cpom_linked_program_release);
    ASSERT_NE(nullptr, linked);
    work->stage_mask = (1u << CPOM_STAGE_VERTEX) | (1u << CPOM_STAGE_GEOMETRY);
    work->aux_mask = CPOM_AUX_MASK;
    cpom_test_fail_allocations(2, 1);
    EXPECT_EQ(GLES_STATUS_NO_MEMORY, cpom_link_store_buffer_sizes(work.get(), linked.get()));
    cpom_test_fail_allocations(0, 0);
}

// A tessellation-control stage compiled by the compiler for a link: the
// outputs its code only copies from an input (the compiler lists them per
// executable) take that input's name as their alias, which the varying
// tables look up among the previous stage's outputs; every other output
// keeps none.
TEST_F(CpomGatherAux, ControlOutputsThatOnlyCopyTakeTheirInputsNames)
{
    const char* const source =
        "#version 320 es\n"
        "layout(vertices = 3) out;\n"
        "in vec4 v_a[];\n"
        "in vec4 v_b[];\n"
        "out vec4 copied[];\n"
        "out vec4 scaled[];\n"
        "void main() {\n"
        "    copied[gl_InvocationID] = v_b[gl_InvocationID];\n"
        "    scaled[gl_InvocationID] = v_a[gl_InvocationID] * 2.0;\n"
        "    gl_TessLevelOuter[0] = 1.0;\n"
        "}\n";
    cmpbe_v2_compile_context compile = {};
    compile.stages_first = 1;
    cmpbe_v2_shader_info info = {};
    const void* text = source;
    const uint64_t size = strlen(source) + 1;
    const uint32_t stage = CMPBE_V2_STAGE_TESS_CONTROL;
    cmpbe_v2_compilation_result* result = nullptr;
    ASSERT_EQ(cmpbe_v2_compile_multiple_shaders(&compile, 1, &text, &size, &stage, &info, CMPBE_V2_FLAGS_ORDINARY, 0,
                                                nullptr, &result),
              0)
        << (result != nullptr && result->message != nullptr ? result->message : "");
    const std::vector<uint8_t> binary(static_cast<const uint8_t*>(result->records[0].code),
                                      static_cast<const uint8_t*>(result->records[0].code) +
                                          result->records[0].code_size);
    cmpbe_v2_free_compilation_result(result);

    work = std::make_unique<cpom_link_work>();
    work->stage_mask = 1u << CPOM_STAGE_TESS_CONTROL;
    cpom_stage_binary binaries[CPOM_STAGE_COUNT] = {};
    binaries[CPOM_STAGE_TESS_CONTROL] = {binary.data(), static_cast<uint32_t>(binary.size())};
    work->check.stage_mask = work->stage_mask;
    ASSERT_EQ(cpom_check_stage_binaries(context, binaries, CPOM_STAGE_COUNT, &work->check, nullptr), GLES_STATUS_OK);
    ASSERT_EQ(GLES_STATUS_OK, Gather());

    const cpom_symbol_list& outputs = work->slots[CPOM_STAGE_TESS_CONTROL][CPOM_SLOT_OUTPUTS].list;
    const int32_t copied = cpom_symbol_list_find_name(&outputs, "copied");
    const int32_t scaled = cpom_symbol_list_find_name(&outputs, "scaled");
    ASSERT_GE(copied, 0);
    ASSERT_GE(scaled, 0);
    EXPECT_STREQ(outputs.entries[copied].node->alias_name, "v_b");
    EXPECT_EQ(outputs.entries[scaled].node->alias_name, nullptr);
}

}  // namespace
}  // namespace gather_aux_test
