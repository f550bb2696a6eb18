// Varying word masks over hand-built type trees and linked programs: which
// words of the varying area each precision class occupies, the packed
// sizes that place array elements, and which words the fragment stage
// reads.
#include <gtest/gtest.h>

#include <vector>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/varying/cpom_word_masks.h"

namespace word_masks_test {

// Works outwards from byte ranges to word bits, then to the sizes and masks of one type tree, then
// to node lists and linked programs. Leaf, Struct and Array build nodes on the test's stack, and
// Program strings pointers to them into the lists and stage pairs of a linked program. The helpers
// copy neither nodes nor member arrays, so these have to stay in place until the last check that
// walks them. Expected masks hold one bit per four-byte word, so a value at byte 20 shows up as
// 0x20.
constexpr uint32_t kMediump = 2;  // class 0
constexpr uint32_t kHighp = 0;    // class 1

// Components are 16 bits wide in these leaves, so 4 bytes give a vector size of 2 and 16 bytes
// give 8.
cpom_type_node Leaf(const char* name, uint32_t bytes, uint32_t qualifier, int32_t offset = 0)
{
    cpom_type_node n = {};
    n.name = name;
    n.kind = CPOM_KIND_FLOAT;
    n.vector_size = bytes / 2;
    n.size = static_cast<int32_t>(bytes);
    n.qualifier = qualifier;
    // This is a byte offset in spite of the field's name: a leaf placed at 16 is expected in word
    // 4, mask 0x10.
    n.offset_word = offset;
    // Bits 1 and 5 are the vertex and fragment stages, so a mask filtered by another stage drops
    // the leaf unless a test overrides this.
    n.stored_stages = 0x22;
    n.location = -1;
    return n;
}

// Keeps a pointer to the caller's member array, which must outlive the node. Member offsets are
// relative to the structure: a member at 4 in a structure at 16 lies at byte 20. The size stays 0,
// so a packed size has to come from the members.
cpom_type_node Struct(const char* name, cpom_type_node* members, uint32_t count, int32_t offset)
{
    cpom_type_node n = {};
    n.name = name;
    n.kind = CPOM_KIND_STRUCT;
    n.members = members;
    n.member_count = count;
    n.offset_word = offset;
    n.stored_stages = 0x22;
    return n;
}

// One element node stands for the whole array, so element i is placed by the packed element size
// and not by the element's own offset.
cpom_type_node Array(const char* name, cpom_type_node* element, int32_t length, int32_t offset)
{
    cpom_type_node n = {};
    n.name = name;
    n.kind = CPOM_KIND_ARRAY;
    n.element = element;
    n.array_size = length;
    n.offset_word = offset;
    n.stored_stages = 0x22;
    return n;
}

TEST(CpomWordMasks, WordMaskCoversEveryTouchedWord)
{
    // Bytes 6 to 9 touch words 1 and 2, hence 0x6, while a size of 0 touches nothing even at an
    // unaligned offset. Word numbers wrap at 32: 124 + 8 covers words 31 and 32, and word 32 lands
    // on bit 0. The last case also overflows the 32-bit byte end; its 16 words start at bit 28 and
    // run on through bit 11.
    const struct {
        uint32_t offset;
        uint32_t size;
        uint32_t mask;
    } cases[] = {
        {0, 16, 0xF},  {6, 4, 0x6},       {6, 0, 0},          {0, 0, 0},          {3, 2, 0x3},
        {4, 4, 0x2},   {124, 8, 0x80000001}, {128, 4, 0x1},   {0, 128, 0xFFFFFFFF}, {0xFFFFFFF0u, 64, 0xF0000FFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " + " << c.size);
        EXPECT_EQ(cpom_word_mask(c.offset, c.size), c.mask);
    }
}

TEST(CpomWordMasks, PackedSizePadsAValueAfterAClassChange)
{
    cpom_type_node half_first[2] = {Leaf("h", 2, kHighp), Leaf("m", 4, kMediump)};
    cpom_type_node word_first[2] = {Leaf("m", 4, kMediump), Leaf("h", 2, kHighp)};
    cpom_type_node a = Struct("a", half_first, 2, 0);
    cpom_type_node b = Struct("b", word_first, 2, 0);
    // Here 2 is neither class, so the first value has no predecessor to differ from and takes no
    // padding.
    uint32_t previous = 2;
    EXPECT_EQ(cpom_type_packed_size(&a, &previous), 6u);
    EXPECT_EQ(previous, 0u) << "the class of the last value";
    previous = 2;
    // The 2-byte class-1 value follows a class-0 value and takes up 4 bytes, giving 4 + 4. In the
    // other order the 4-byte value adds no padding, giving 2 + 4.
    EXPECT_EQ(cpom_type_packed_size(&b, &previous), 8u);
    // Elements run the class through: the second element's 2-byte value
    // follows a class-0 value.
    cpom_type_node array = Array("arr", &a, 2, 0);
    previous = 2;
    EXPECT_EQ(cpom_type_packed_size(&array, &previous), 6u + 8u);
}

TEST(CpomWordMasks, TypeMasksSplitAggregatesByClass)
{
    // struct { highp 2 bytes at 0; mediump 4 bytes at 4; highp 8 bytes at 8 }
    // at byte 16.
    cpom_type_node members[3] = {Leaf("h", 2, kHighp, 0), Leaf("m", 4, kMediump, 4), Leaf("w", 8, kHighp, 8)};
    cpom_type_node s = Struct("s", members, 3, 16);
    // Starts at a value that is no class, so the check for 1 below passes only if the call writes
    // it.
    uint32_t cls = 9;
    // The structure starts at byte 16, so h lies in word 4 (0x10), m at byte 20 in word 5 (0x20),
    // and w at bytes 24 to 31 in words 6 and 7 (0xC0).
    EXPECT_EQ(cpom_type_word_mask(&s, 16, &cls, 1, 0), 0x10u | 0xC0u);
    EXPECT_EQ(cls, 1u) << "the class of the last leaf";
    EXPECT_EQ(cpom_type_word_mask(&s, 16, &cls, 0, 0), 0x20u);
    EXPECT_EQ(cpom_type_word_mask(&s, 20, &cls, 0, 4), 0x20u) << "the bias moves the node back";

    // An array of two: elements lie one packed element size apart, and the
    // packed size of 2 + 4 + 8 = 14 pads nothing (the 2-byte value comes
    // first), so element 1 starts at byte 14.
    cpom_type_node array = Array("arr", &s, 2, 0);
    // The base argument places the array, and the element's own offset of 16 does not enter. In
    // element 1, m lies at 14 + 4 = 18 and straddles words 4 and 5.
    EXPECT_EQ(cpom_type_word_mask(&array, 0, &cls, 0, 0), cpom_word_mask(4, 4) | cpom_word_mask(18, 4));
    // Element 1 puts w at 14 + 8 = 22, so it touches words 5 to 7. Word 5 therefore appears in
    // both class masks, because unaligned elements let the classes share a word.
    EXPECT_EQ(cpom_type_word_mask(&array, 0, &cls, 1, 0),
              cpom_word_mask(0, 2) | cpom_word_mask(8, 8) | cpom_word_mask(14, 2) | cpom_word_mask(22, 8));
}

// Backing storage for a hand-built linked program. The lists inside linked point into the vectors,
// so fill the vectors first and do not grow them afterwards.
struct Program {
    cpom_linked_program linked{};
    std::vector<cpom_type_node*> outputs;
    std::vector<cpom_type_node*> second;
    std::vector<cpom_type_node*> pair;

    static cpom_linked_list List(std::vector<cpom_type_node*>& nodes)
    {
        return cpom_linked_list{nodes.data(), static_cast<uint32_t>(nodes.size()), 0};
    }
    // Appends the pairs in order, which matters because the last one decides the producer. The
    // pairs share one node list, so tests tell them apart by the address of the list and not by
    // its contents.
    void Finish(std::initializer_list<std::pair<uint32_t, uint32_t>> pairs)
    {
        linked.lists[CPOM_LINKED_OUTPUTS] = List(outputs);
        linked.lists[CPOM_LINKED_STAGE_OUTPUTS] = List(second);
        for (const auto& [from, to] : pairs) {
            linked.pairs[linked.pair_count++] = cpom_linked_pair{from, to, List(pair)};
        }
    }
};

// The last pair decides which stage's outputs and which list count; nodes
// outside the tracked area or not stored in that stage never enter.
TEST(CpomWordMasks, OutputMaskFollowsTheLastPair)
{
    cpom_type_node position = Leaf("gl_Position", 16, kHighp, 0);
    position.type_code = CPOM_TYPE_CODE_POSITION;
    cpom_type_node low = Leaf("low", 4, kMediump, 16);
    // Byte 128 is the first one past the 32 tracked words; cpom_word_mask alone would wrap it to
    // bit 0.
    cpom_type_node far = Leaf("far", 16, kHighp, 128);
    cpom_type_node elsewhere = Leaf("elsewhere", 4, kHighp, 20);
    // Overlaps no other node, so bit 0x20 in a result shows that the tessellation evaluation
    // filter, or no filter, was applied.
    elsewhere.stored_stages = 1u << CPOM_STAGE_TESS_EVAL;
    cpom_type_node unstored = Leaf("unstored", 4, kHighp, 24);
    unstored.stored_stages = 0;
    cpom_type_node second = Leaf("second", 4, kHighp, 32);

    struct Case {
        const char* what;
        uint16_t stage_mask;
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        uint32_t class0;
        uint32_t class1;
        uint32_t producer;
        uint8_t position;
    };
    // With the pair 2 to 3 last, position is not stored in stage 3 and adds no bits, yet the
    // position flag is still expected to be 1: it reports that the list holds such a node, not
    // that its words count. In the geometry pair case the second list is chosen, but its node is
    // not stored in stage 4, so both masks are 0.
    const Case cases[] = {
        {"vertex to fragment: the pair's list, vertex-stored nodes", 0x22, {{1, 5}}, 0x10, 0xF, 1, 1},
        {"no pairs: the program outputs unfiltered", 0x02, {}, 0x10, 0xF | 0x20, 0, 1},
        {"no pairs with geometry: the second list", 0x10, {}, 0, 0x100, 0, 0},
        {"into tessellation evaluation: the program outputs of stage 3", 0x0E, {{1, 2}, {2, 3}}, 0, 0x20, 3, 1},
        {"into geometry: the second list", 0x12, {{1, 4}}, 0, 0, 4, 0},
        {"into tessellation control: nothing", 0x06, {{1, 2}}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Program p;
        p.linked.stage_mask = c.stage_mask;
        p.pair = {&position, &low, &far, &elsewhere, &unstored};
        p.outputs = {&position, &low, &far, &elsewhere, &unstored};
        p.second = {&second};
        p.linked.lists[CPOM_LINKED_OUTPUTS] = Program::List(p.outputs);
        p.linked.lists[CPOM_LINKED_STAGE_OUTPUTS] = Program::List(p.second);
        // Built by hand because Finish takes an initializer list and the case holds a vector.
        for (const auto& [from, to] : c.pairs) {
            p.linked.pairs[p.linked.pair_count++] = cpom_linked_pair{from, to, Program::List(p.pair)};
        }
        // Neither 0 nor 1, so a flag that was never written cannot pass for a result.
        p.linked.outputs_have_position = 7;
        EXPECT_EQ(cpom_linked_output_word_mask(&p.linked, 0), c.class0);
        EXPECT_EQ(cpom_linked_output_word_mask(&p.linked, 1), c.class1);
        EXPECT_EQ(cpom_linked_last_producer_stage(&p.linked), c.producer);
        // Skips the flag for cases that have pairs but two empty masks.
        if (c.class0 != 0 || c.class1 != 0 || c.pairs.empty()) {
            EXPECT_EQ(p.linked.outputs_have_position, c.position);
        }
    }
}

TEST(CpomWordMasks, StageOutputListsByStage)
{
    cpom_type_node node = Leaf("v", 4, kHighp);
    Program p;
    p.pair = {&node};
    p.Finish({{1, 3}, {3, 5}});
    // Vertex outputs come from the pair that ends in the fragment stage, even though the vertex
    // stage itself feeds stage 3 here.
    EXPECT_EQ(cpom_linked_stage_output_list(&p.linked, CPOM_STAGE_VERTEX), &p.linked.pairs[1].list);
    EXPECT_EQ(cpom_linked_stage_output_list(&p.linked, CPOM_STAGE_TESS_EVAL), &p.linked.pairs[1].list);
    EXPECT_EQ(cpom_linked_stage_output_list(&p.linked, CPOM_STAGE_GEOMETRY), &p.linked.lists[CPOM_LINKED_STAGE_OUTPUTS]);
    EXPECT_EQ(cpom_linked_stage_output_list(&p.linked, CPOM_STAGE_TESS_CONTROL), nullptr);
    Program into_geometry;
    into_geometry.Finish({{3, 4}});
    EXPECT_EQ(cpom_linked_stage_output_list(&into_geometry.linked, CPOM_STAGE_TESS_EVAL),
              &into_geometry.linked.lists[CPOM_LINKED_OUTPUTS]);
    Program none;
    none.Finish({});
    EXPECT_EQ(cpom_linked_stage_output_list(&none.linked, CPOM_STAGE_VERTEX), nullptr);

    // The node-list mask filters by the stage only when the program has
    // varying pairs.
    cpom_type_node only3 = Leaf("only3", 4, kHighp, 8);
    only3.stored_stages = 1u << 3;
    std::vector<cpom_type_node*> nodes = {&node, &only3};
    const cpom_linked_list list = Program::List(nodes);
    // The two nodes sit in word 0 and word 2, so 0x1 or 0x4 shows which one the stage filter kept
    // and 0x5 shows that neither was dropped.
    EXPECT_EQ(cpom_symbols_word_mask(&list, CPOM_STAGE_VERTEX, &p.linked, 1), 0x1u);
    EXPECT_EQ(cpom_symbols_word_mask(&list, CPOM_STAGE_TESS_EVAL, &p.linked, 1), 0x4u);
    EXPECT_EQ(cpom_symbols_word_mask(&list, CPOM_STAGE_VERTEX, &none.linked, 1), 0x5u);
    EXPECT_EQ(cpom_symbols_word_mask(&list, CPOM_STAGE_VERTEX, nullptr, 1), 0x5u);
}

// Only class-1 leaves that a fragment input of the same name reads at the
// same offset count; aggregates are matched member by member, arrays
// element by element under the array's name.
TEST(CpomWordMasks, ConsumedMaskCountsWhatTheFragmentStageReads)
{
    cpom_type_node read = Leaf("read", 8, kHighp, 0);
    cpom_type_node unread = Leaf("unread", 8, kHighp, 8);
    cpom_type_node low = Leaf("low", 4, kMediump, 16);
    cpom_type_node members[2] = {Leaf("x", 4, kHighp, 0), Leaf("y", 4, kHighp, 4)};
    cpom_type_node s = Struct("s", members, 2, 32);
    // Neither this name nor this offset should matter: elements are looked up as "arr" at 48, 52
    // and 56.
    cpom_type_node element = Leaf("e", 4, kHighp, -1);
    cpom_type_node array = Array("arr", &element, 3, 48);

    cpom_type_node in_read = Leaf("read", 8, kHighp, 0);
    cpom_type_node in_low = Leaf("low", 4, kMediump, 16);
    cpom_type_node in_moved = Leaf("unread", 8, kHighp, 12);  // another offset
    // Carries the structure's offset of 32, while the expected bit for y is word 9, at byte 32 +
    // 4. No entry is named x, so word 8 stays clear.
    cpom_type_node in_y = Leaf("y", 4, kHighp, 32);
    cpom_type_node in_arr1 = Leaf("arr", 4, kHighp, 52);
    cpom_type_node in_off = Leaf("unread", 8, kHighp, 8);
    cpom_fragment_varying_map map = {};
    map.special_index = -1;
    // The order counts: in_off has to be entry 3, whose flag is cleared below.
    const cpom_type_node* plain[] = {&in_low, &in_moved, &in_y, &in_off};
    for (const cpom_type_node* node : plain) {
        map.plain_nodes[map.plain_count] = node;
        map.plain_flags[map.plain_count++] = 1;
    }
    map.plain_flags[3] = 0;  // an unused entry: "unread" at 8 stays unread
    map.special_nodes[0] = &in_read;
    map.special_flags[0] = 1;
    map.special_nodes[1] = &in_arr1;
    map.special_flags[1] = 1;
    map.special_count = 2;

    // The second mask is taken with the last argument set to 1, which ignores the map and gives
    // the class-1 words whether read or not. For the array that is words 12 to 14, of which the
    // input at byte 52 matches word 13.
    const struct {
        const cpom_type_node* node;
        uint32_t mask;
        uint32_t unmatched;
    } cases[] = {
        {&read, 0x3, 0x3},
        {&unread, 0, 0xC},
        {&low, 0, 0},  // class 0 never counts
        {&s, 0x200, 0x300},
        {&array, 0x2000, 0x7000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node->name);
        uint32_t cls = 9;
        EXPECT_EQ(cpom_type_consumed_word_mask(c.node, &cls, &map, 0, 0), c.mask);
        EXPECT_EQ(cpom_type_consumed_word_mask(c.node, &cls, &map, 0, 1), c.unmatched);
    }

    // Through the programs: the fragment program's first variant carries
    // the map; the producer's vertex-to-fragment pair holds the outputs.
    Program producer;
    producer.pair = {&read, &unread, &low, &s, &array};
    producer.Finish({{1, 5}});
    cpom_stage_tables tables = {};
    tables.varying_map = &map;
    cpom_variant_entry entry = {};
    entry.tables = &tables;
    cpom_stage_executable executable = {};
    executable.set.entries = &entry;
    executable.set.variant_count = 1;
    cpom_linked_program fragment = {};
    fragment.executables[CPOM_STAGE_FRAGMENT] = &executable;
    EXPECT_EQ(cpom_linked_consumed_word_mask(&producer.linked, &fragment), 0x3u | 0x200u | 0x2000u);
    // Its fragment executable is null, so there is no map to match against and the mask is 0.
    cpom_linked_program no_fragment = {};
    EXPECT_EQ(cpom_linked_consumed_word_mask(&producer.linked, &no_fragment), 0u);
}

TEST(CpomWordMasks, RecordTableFindsTheFirstKey)
{
    struct Record {
        uint32_t key;
        uint32_t value;
    };
    // The key is the first word of a record, and the table's stride of sizeof(Record) steps over
    // the value. With a duplicate key the lower index wins.
    const Record records[] = {{1, 10}, {0x80000, 20}, {0x80000, 30}};
    const cpom_record_table table{3, sizeof(Record), reinterpret_cast<const uint8_t*>(records)};
    EXPECT_EQ(cpom_record_table_find(&table, 0x80000), &records[1]);
    EXPECT_EQ(cpom_record_table_find(&table, 2), nullptr);
    // The bytes still hold key 1 in the first record, so a null result shows that the count bounds
    // the search.
    const cpom_record_table empty{0, sizeof(Record), reinterpret_cast<const uint8_t*>(records)};
    EXPECT_EQ(cpom_record_table_find(&empty, 1), nullptr);
    EXPECT_EQ(cpom_record_table_find(nullptr, 1), nullptr);
}

}  // namespace word_masks_test
