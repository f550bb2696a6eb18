// The per-stage uniform elements of default-block uniforms and their links
// from the uniform records, on hand-made stage lists: where each value lies,
// which values a stage's code reads, and which records may offer a direct
// storage view.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "gles/cpom/install/cpom_install.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/symbols/cpom_uniform_elements.h"

namespace uniform_elements_test {

// The stage numbers index the per-stage tables and also give each stage its mask bit: 1u << 1 is
// 0x02 for vertex, 1u << 5 is 0x20 for fragment, so a symbol of both has 0x22.
constexpr uint32_t kVertex = 1;
constexpr uint32_t kFragment = 5;

// Owns the type nodes a test builds by hand. Both containers are deques because growing one at the
// back leaves its existing elements in place, so node pointers handed out earlier, and the member
// arrays that struct nodes point into, stay valid while more nodes are made.
struct Nodes {
    std::deque<cpom_type_node> nodes;
    std::deque<std::vector<cpom_type_node>> members;

    cpom_type_node* Value(const char* name, uint32_t kind, uint32_t vector_size, uint16_t stages, uint32_t list_index)
    {
        cpom_type_node& n = nodes.emplace_back();
        n.kind = kind;
        n.name = name;
        n.vector_size = vector_size;
        n.data_type = 2;  // 32-bit components
        n.active_stages = stages;
        n.stored_stages = stages;
        n.location = -1;
        // No record yet. A test that wants the symbol linked sets the number of its first record
        // afterwards.
        n.index = -1;
        n.slots = 1;
        n.list_index = list_index;
        return &n;
    }
    cpom_type_node* Matrix(const char* name, uint32_t row_stride, uint16_t stages, uint32_t list_index)
    {
        cpom_type_node* n = Value(name, CPOM_KIND_MATRIX, 4, stages, list_index);
        // Has to follow the Value call, which stored the 32-bit component code in this same field.
        n->data_type = CPOM_KIND_FLOAT;  // the element class
        n->rows = 4;
        n->element_size = 2;
        // A matrix node carries its row stride in bytes here: 16 packs the four rows into 64
        // bytes, 32 leaves 16 unused bytes between one row and the next.
        n->qualifier = row_stride;
        return n;
    }
    cpom_type_node* Array(const char* name, cpom_type_node* element, int32_t count, uint32_t stride)
    {
        // Stages and list index come from the element, and so do the slots below, so the element
        // node must be complete before it is wrapped.
        cpom_type_node* n = Value(name, CPOM_KIND_ARRAY, 0, element->active_stages, element->list_index);
        n->element = element;
        n->array_size = count;
        n->element_size = stride;
        n->slots = element->slots * count;
        return n;
    }
    cpom_type_node* Struct(const char* name, std::vector<cpom_type_node> fields, uint16_t stages, uint32_t list_index)
    {
        cpom_type_node* n = Value(name, CPOM_KIND_STRUCT, 0, stages, list_index);
        // The fields move into the deque before their address is taken; a pointer into the
        // parameter would dangle once this call returns.
        auto& array = members.emplace_back(std::move(fields));
        n->member_count = static_cast<uint32_t>(array.size());
        n->members = array.data();
        // Holds for fields of one slot each, such as the vec2 and the float used below.
        n->slots = n->member_count;
        return n;
    }
};

struct StageList {
    std::vector<cpom_symbol_entry> entries;

    // The list borrows this object's vector, so the StageList must outlive the use of the list.
    // Fill it once: a second call would append to the same vector and could move the storage that
    // the first list points at.
    void Fill(cpom_symbol_list* list, std::initializer_list<cpom_type_node*> nodes)
    {
        for (cpom_type_node* n : nodes) {
            entries.push_back({n, {0, 0}, 0});
        }
        list->entries = entries.data();
        list->count = entries.size();
        list->next = entries.size();
    }
};

// Expected values of one uniform element. remaining counts the array elements still to come, so
// a[3] gives 3, 2, 1 where a single value gives 0; source is the byte offset inside the symbol
// itself, offset the place within the block.
struct Row {
    uint32_t format;
    uint32_t remaining;
    uint32_t size;
    uint32_t block;
    uint32_t offset;
    uint32_t source;
    uint8_t strided;
    uint8_t used;
};

// The vertex stage holds float a[3] in block 1, two mat4 (row strides 16 and
// 32) and a struct {vec2 p; float q;}; the fragment stage holds the first
// matrix laid out with a stride.  The vertex binary's relocations read a[1],
// the whole first matrix and s.q.
TEST(CpomUniformElements, ValuesAreLaidOutAndLinkedPerStage)
{
    constexpr uint16_t kBoth = (1u << kVertex) | (1u << kFragment);
    constexpr uint16_t kVertexOnly = 1u << kVertex;
    Nodes n;
    cpom_type_node* element = n.Value("a", CPOM_KIND_FLOAT, 1, kVertexOnly, 10);
    cpom_type_node* a = n.Array("a", element, 3, 16);
    // The block number sits from bit 28 up and the byte offset below it: block 1, offset 16. With
    // a stride of 16 the elements lie at 16, 32 and 48.
    a->offset_word = static_cast<int32_t>((1u << 28) | 16);
    cpom_type_node* m = n.Matrix("m", 16, kBoth, 11);
    m->offset_word = 64;
    cpom_type_node* w = n.Matrix("w", 32, kVertexOnly, 12);
    w->offset_word = 128;
    std::vector<cpom_type_node> fields(2);
    fields[0] = *n.Value("p", CPOM_KIND_FLOAT, 2, kVertexOnly, 13);
    fields[1] = *n.Value("q", CPOM_KIND_FLOAT, 1, kVertexOnly, 13);
    // Relative to the struct, so q ends up at 256 + 8 = 264.
    fields[1].offset_word = 8;
    cpom_type_node* s = n.Struct("s", fields, kVertexOnly, 13);
    s->offset_word = 256;
    // Name and list index match the vertex stage's m, but the row stride is 32. Its own index
    // stays -1, so the link to record 3 checked below has to come through the program list's m.
    cpom_type_node* fragment_m = n.Matrix("m", 32, kBoth, 11);

    auto work = std::make_unique<cpom_link_work>();
    work->stage_mask = kBoth;
    StageList vertex_list;
    StageList fragment_list;
    StageList program_list;
    vertex_list.Fill(&work->slots[kVertex][CPOM_SLOT_UNIFORMS].list, {a, m, w, s});
    fragment_list.Fill(&work->slots[kFragment][CPOM_SLOT_UNIFORMS].list, {fragment_m});
    program_list.Fill(cpom_link_program_list(work.get(), CPOM_KIND_DEFAULT_UNIFORMS), {a, m, w, s});
    // First record of each program symbol: a covers 0 to 2, m and w take 3 and 4, s covers 5 and
    // 6, seven in all. Setting them after Fill works because the lists hold pointers to these
    // nodes.
    a->index = 0;
    m->index = 3;
    w->index = 4;
    s->index = 5;

    // A row opens with the symbol's list index and a byte offset inside it, and closes with a byte
    // count. The first covers bytes 16 to 19 of a, which is a[1] alone; the last covers q at 8 but
    // not p at 0.
    const cpom_chunk_relocation relocations[] = {{10, 16, 0, 4}, {11, 0, 16, 64}, {13, 8, 80, 4}};
    cmpbe_chunk_EBIN binary{};
    binary.reloc_count = 3;
    binary.gles_relocs = const_cast<cpom_chunk_relocation*>(relocations);
    cmpbe_chunk_CMMN common{};
    common.ebins = &binary;
    common.ebin_count = 1;
    cmpbe_chunk_CVER vertex{};
    vertex.common = &common;
    work->check.chunks[CPOM_ROOT_VERTEX] = &vertex;

    std::vector<cpom_uniform> records(7);
    for (cpom_uniform& r : records) {
        r.location = -1;
        r.stage_list = CPOM_PACKED_LIST_END;
        r.extra_list = CPOM_PACKED_LIST_END;
        r.kind = CPOM_UNIFORM_DEFAULT;
    }
    cpom_record_arrays arrays{};
    arrays.records[CPOM_RECORDS_DEFAULT] = records.data();
    arrays.counts[CPOM_RECORDS_DEFAULT] = 7;
    ASSERT_EQ(cpom_default_uniform_entries_link(nullptr, work.get(), &arrays), GLES_STATUS_OK);

    // The strided w spans 112 bytes: three strides of 32 plus a last row of 16. The packed m spans
    // 4 * 16 = 64.
    const Row vertex_rows[] = {
        {4, 3, 4, 1, 16, 0, 0, 0},   {4, 2, 4, 1, 32, 16, 0, 1},  {4, 1, 4, 1, 48, 32, 0, 0},
        {37, 0, 64, 0, 64, 0, 0, 1}, {37, 0, 112, 0, 128, 0, 1, 0}, {5, 0, 8, 0, 256, 0, 0, 0},
        {4, 0, 4, 0, 264, 8, 0, 1},
    };
    // Fatal on a mismatch, because the loop reads seven elements from the table.
    ASSERT_EQ(arrays.element_counts[kVertex], 7u);
    for (uint32_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        const cpom_uniform_element& e = arrays.elements[kVertex][i];
        const Row& r = vertex_rows[i];
        EXPECT_EQ(e.format, r.format);
        EXPECT_EQ(e.remaining, r.remaining);
        EXPECT_EQ(e.size, r.size);
        EXPECT_EQ(e.block, r.block);
        EXPECT_EQ(e.offset, r.offset);
        EXPECT_EQ(e.source_offset, r.source);
        EXPECT_EQ(e.strided, r.strided);
        EXPECT_EQ(e.used, r.used);
        EXPECT_EQ(e.first_stage, kVertex);
        // Element i and record i belong together only because the vertex and program lists name
        // the same symbols in the same order.
        EXPECT_EQ(records[i].entries[kVertex], &e);
    }
    ASSERT_EQ(arrays.element_counts[kFragment], 1u);
    EXPECT_EQ(arrays.elements[kFragment][0].strided, 1);
    EXPECT_EQ(arrays.elements[kFragment][0].used, 0);  // no fragment binary reads it
    EXPECT_EQ(records[3].entries[kFragment], &arrays.elements[kFragment][0]);
    EXPECT_EQ(records[3].stage_mask, kBoth);
    // Only records that no stage lays out in chunks keep the storage flag:
    // the first matrix loses it to the fragment stage's layout.
    const int32_t flags[] = {1, 1, 1, 0, 0, 1, 1};
    // Record 4 loses the flag too, through the vertex stage's own stride of 32 for w.
    for (uint32_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].storage_flag, flags[i]);
    }
    // The link hands the element tables to the caller, which frees them; the records hold pointers
    // into them and must not be followed afterwards.
    for (cpom_uniform_element* table : arrays.elements) {
        cpom_free(table);
    }
}

// Symbols a stage neither uses nor stores, blocks and symbols without a
// record take no element and link nothing.
TEST(CpomUniformElements, UnusedSymbolsAndBlocksTakeNothing)
{
    Nodes n;
    // Sits in the vertex list although its only active stage is fragment.
    cpom_type_node* unused = n.Value("u", CPOM_KIND_FLOAT, 4, 1u << kFragment, 1);
    cpom_type_node* block = n.Struct("B", {}, 1u << kVertex, 2);
    block->kind = CPOM_KIND_BLOCK;
    cpom_type_node* orphan = n.Value("o", CPOM_KIND_FLOAT, 4, 1u << kVertex, 3);
    auto work = std::make_unique<cpom_link_work>();
    work->stage_mask = 1u << kVertex;
    StageList vertex_list;
    vertex_list.Fill(&work->slots[kVertex][CPOM_SLOT_UNIFORMS].list, {unused, block, orphan});
    // The counting pass has to agree with the link below. u is inactive in this stage and B is a
    // block, which leaves o as the one element.
    EXPECT_EQ(cpom_stage_list_count(&work->slots[kVertex][CPOM_SLOT_UNIFORMS].list, kVertex,
                                    CPOM_COUNT_UNIFORM_ELEMENTS, 0),
              1u);
    cpom_uniform record{};
    record.stage_list = CPOM_PACKED_LIST_END;
    cpom_record_arrays arrays{};
    arrays.records[CPOM_RECORDS_DEFAULT] = &record;
    arrays.counts[CPOM_RECORDS_DEFAULT] = 1;
    ASSERT_EQ(cpom_default_uniform_entries_link(nullptr, work.get(), &arrays), GLES_STATUS_OK);
    // o does take an element, being active in the vertex stage; what it lacks is a record that
    // points to it.
    EXPECT_EQ(arrays.element_counts[kVertex], 1u);
    EXPECT_EQ(record.stage_mask, 0);  // "o" is in no program list
    cpom_free(arrays.elements[kVertex]);
}

}  // namespace uniform_elements_test
