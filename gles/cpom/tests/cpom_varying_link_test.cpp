// Varying link records over hand-built fragment varying maps and producer
// lists: the producer offsets of each descriptor, the special input slot,
// the producer's component total, and the packed layout both sides share.
#include <gtest/gtest.h>

#include <vector>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/varying/cpom_varying_link.h"

namespace varying_link_test {

// Builds type nodes by hand, passes them to cpom_varying_link_create and the layout functions, and
// compares the results with offsets worked out on paper. The helpers below fill nodes that live in
// each test's own frame; maps, lists and parent nodes hold bare pointers to them, so a node must
// outlive what points at it. In the link tests a map's special entries come back as group A and
// its plain entries as group B. The layout tests run the packing alone, including the per-slot
// corrections that a link adds to a producer's base.
constexpr uint32_t kMediump = 2;  // precision class 0
constexpr uint32_t kHighp = 0;    // precision class 1

// Offsets and totals count components while size counts bytes, so a vec3 has size 12 but takes 3
// components. The 0xFF stage masks store the node in stages 0 to 7, and location -1 means it has
// none, which leaves matching to the name.
cpom_type_node Basic(const char* name, uint32_t kind, uint32_t vector_size, uint32_t qualifier = kHighp)
{
    cpom_type_node n = {};
    n.name = name;
    n.kind = kind;
    n.vector_size = vector_size;
    n.data_type = 2;
    n.size = static_cast<int32_t>(vector_size * 4);
    n.qualifier = qualifier;
    n.stored_stages = 0xFF;
    n.active_stages = 0xFF;
    n.slots = 1;
    n.location = -1;
    return n;
}

// A column-major matrix of `columns` vectors of `rows` components.
cpom_type_node Matrix(const char* name, uint32_t columns, int32_t rows, uint32_t qualifier = kHighp)
{
    cpom_type_node n = {};
    n.name = name;
    n.kind = CPOM_KIND_MATRIX;
    n.vector_size = columns;
    n.rows = rows;
    // A matrix keeps its column stride in bytes here, 12 for a mat3, so its precision has to go
    // into matrix_qualifier instead. Code that read the precision from this field would get the
    // stride.
    n.qualifier = static_cast<uint32_t>(rows) * 4;
    n.matrix_qualifier = qualifier;
    n.element_size = 2;
    n.size = rows * static_cast<int32_t>(columns) * 4;
    n.stored_stages = 0xFF;
    // Each column takes a slot of its own, so a mat2 needs two layout records and two corrections.
    n.slots = static_cast<int32_t>(columns);
    n.location = -1;
    return n;
}

// The members are referenced, not copied, and the slot count is the sum over them: a float, a mat2
// and an ivec2 give 1 + 2 + 1 = 4. Leaf indices run through these slots in member order.
cpom_type_node Aggregate(const char* name, cpom_type_node* members, uint32_t count)
{
    cpom_type_node n = {};
    n.name = name;
    n.kind = CPOM_KIND_STRUCT;
    n.members = members;
    n.member_count = count;
    n.stored_stages = 0xFF;
    n.location = -1;
    for (uint32_t i = 0; i < count; ++i) {
        n.slots += members[i].slots;
    }
    return n;
}

// The single element node stands for every array element, so slots are multiplied rather than
// summed: a 4-slot struct repeated twice gives 8.
cpom_type_node Array(const char* name, cpom_type_node* element, int32_t count)
{
    cpom_type_node n = {};
    n.name = name;
    n.kind = CPOM_KIND_ARRAY;
    n.element = element;
    n.array_size = count;
    n.stored_stages = element->stored_stages;
    n.slots = element->slots * count;
    n.location = -1;
    return n;
}

cpom_fragment_varying_map EmptyMap()
{
    cpom_fragment_varying_map map = {};
    // Zero would name the first plain entry as the special one, so a map without a special entry
    // needs -1 here.
    map.special_index = -1;
    return map;
}

// Drops one reference rather than freeing outright. A new record starts with a count of 1, so a
// LinkPtr owns exactly the reference that create handed out.
struct LinkDeleter {
    void operator()(cpom_varying_link* link) const { cpom_varying_link_release(link); }
};
using LinkPtr = std::unique_ptr<cpom_varying_link, LinkDeleter>;

struct Producer {
    std::vector<cpom_type_node*> nodes;
    // The list points into the vector's storage, so nodes must not be added or removed while a
    // returned list is still in use.
    cpom_symbol_ptrs list() { return cpom_symbol_ptrs{static_cast<uint32_t>(nodes.size()), 0, nodes.data()}; }
};

TEST(CpomVaryingLink, WithoutProducerOutputsEveryOffsetIsZero)
{
    cpom_type_node a = Basic("a", CPOM_KIND_FLOAT, 4);
    cpom_type_node b = Basic("b", CPOM_KIND_FLOAT, 2);
    cpom_fragment_varying_map map = EmptyMap();
    map.special_count = 1;
    map.special_nodes[0] = &a;
    // 77 here and 55 below are markers that differ from the expected 0, so any write back into the
    // map would show.
    map.special_offsets[0] = 77;
    map.plain_count = 2;
    map.plain_nodes[0] = &a;
    map.plain_nodes[1] = &b;
    map.plain_offsets[1] = 55;
    // With this flag set the plain entries are open to resolution, so their zeros below come from
    // the empty producer list and not from the flag.
    map.no_producer = 1;
    cpom_symbol_ptrs none{0, 0, nullptr};

    LinkPtr link(cpom_varying_link_create(nullptr, &map, nullptr, &none, 1));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->header.reference_count, 1);
    ASSERT_EQ(link->group_a_count, 1u);
    ASSERT_EQ(link->group_b_count, 2u);
    EXPECT_EQ(link->group_a_offsets[0], 0);
    EXPECT_EQ(link->group_b_offsets[0], 0);
    EXPECT_EQ(link->group_b_offsets[1], 0);
    EXPECT_EQ(link->producer_total, 0u);
    EXPECT_EQ(map.special_offsets[0], 77) << "entries without a producer leave the map as it was";
    EXPECT_EQ(map.plain_offsets[1], 55);

    // With no entries in either group there is nothing to hold, so both offset arrays stay null,
    // and a null producer list is accepted as well.
    cpom_fragment_varying_map empty = EmptyMap();
    LinkPtr bare(cpom_varying_link_create(nullptr, &empty, nullptr, nullptr, 1));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->group_a_offsets, nullptr);
    EXPECT_EQ(bare->group_b_offsets, nullptr);
}

// Each descriptor's offset is its producer node's base (the producer's
// stage word, or the range table's value for its list index) plus the
// realignment its leaf needed; inputs find their producer by location when
// they have one, else by name.
TEST(CpomVaryingLink, OffsetsComeFromTheProducerBaseAndTheLeafCorrection)
{
    // A mediump float then a highp vec3: the class change after one
    // component from base 2 moves the second leaf to the next multiple of 4
    // (2 + 1 -> 4), a correction of 1.
    cpom_type_node members[2] = {Basic("lo", CPOM_KIND_FLOAT, 1, kMediump), Basic("hi", CPOM_KIND_FLOAT, 3)};
    cpom_type_node in_struct = Aggregate("s", members, 2);
    cpom_type_node in_named = Basic("by_name", CPOM_KIND_FLOAT, 4);
    // The names on the two sides differ on purpose (in_name and out_name), so only the shared
    // location 3 can join this pair.
    cpom_type_node in_located = Basic("in_name", CPOM_KIND_FLOAT, 4);
    in_located.location = 3;
    cpom_type_node in_missing = Basic("missing", CPOM_KIND_FLOAT, 4);
    // The name matches an existing output, but location 9 does not. A fallback to the name would
    // give 10 instead of the expected -1.
    cpom_type_node in_lost_location = Basic("by_name", CPOM_KIND_FLOAT, 4);
    in_lost_location.location = 9;

    cpom_type_node out_struct = Aggregate("s", members, 2);
    out_struct.list_index = 4;
    // The link calls below pass 1 as the producer stage, so word 1 is the base that gets read. For
    // leaf 1 the result is 2 + 1 = 3, which leaves out the one component that precedes it inside
    // the struct; adding that gives its packed place, 4.
    out_struct.stage_words[1] = 2;
    cpom_type_node out_named = Basic("by_name", CPOM_KIND_FLOAT, 4);
    out_named.list_index = 5;
    out_named.stage_words[1] = 10;
    cpom_type_node out_located = Basic("out_name", CPOM_KIND_FLOAT, 4);
    out_located.location = 3;
    out_located.list_index = 6;
    out_located.stage_words[1] = 20;
    Producer producer{{&out_struct, &out_named, &out_located}};
    cpom_symbol_ptrs list = producer.list();

    cpom_fragment_varying_map map = EmptyMap();
    // Plain entries are resolved only when this is set; otherwise they would all stay 0.
    map.no_producer = 1;
    const struct {
        const cpom_type_node* node;
        int32_t leaf;
        int32_t expected_stage_words;
        int32_t expected_range_table;
    } cases[] = {
        {&in_struct, 0, 2 + 0, 2 + 0},
        {&in_struct, 1, 2 + 1, 2 + 1},
        {&in_named, 0, 10, 100},
        {&in_located, 0, 20, -1},        // list index 6 has no range record
        {&in_missing, 0, -1, -1},        // no producer: base -1, no realignment
        {&in_lost_location, 0, -1, -1},  // a location that nothing writes is not looked up by name
    };
    map.plain_count = sizeof(cases) / sizeof(cases[0]);
    for (uint32_t i = 0; i < map.plain_count; ++i) {
        map.plain_nodes[i] = cases[i].node;
        map.plain_leaves[i] = cases[i].leaf;
    }

    // Without a range table the bases come from the stage words. The map's own offsets are checked
    // here, before later calls are given the same map.
    LinkPtr by_stage(cpom_varying_link_create(nullptr, &map, nullptr, &list, 1));
    ASSERT_NE(by_stage, nullptr);
    for (uint32_t i = 0; i < map.plain_count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(by_stage->group_b_offsets[i], cases[i].expected_stage_words);
        EXPECT_EQ(map.plain_offsets[i], cases[i].expected_stage_words) << "the map takes the same offsets";
    }

    const cpom_varying_range_record records[] = {
        {7, 0, 999, 0, nullptr}, {4, 0, 2, 0, nullptr}, {5, 0, 100, 0, nullptr}, {5, 0, 555, 0, nullptr}};
    // Records are matched by their first field against the producer's list index, and the first
    // match wins: 4 gives 2, 5 gives 100 and not 555, and 6 matches nothing. The 999 belongs to
    // index 7, which no producer has.
    const cpom_varying_range_table table{4, records};
    LinkPtr by_table(cpom_varying_link_create(nullptr, &map, &table, &list, 1));
    ASSERT_NE(by_table, nullptr);
    for (uint32_t i = 0; i < map.plain_count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(by_table->group_b_offsets[i], cases[i].expected_range_table);
    }
    // The count decides, not the pointer. A table that is present but empty does not fall back to
    // the stage words, which would give 10 for entry 2.
    const cpom_varying_range_table empty_table{0, records};
    LinkPtr by_empty_table(cpom_varying_link_create(nullptr, &map, &empty_table, &list, 1));
    ASSERT_NE(by_empty_table, nullptr);
    EXPECT_EQ(by_empty_table->group_b_offsets[2], -1) << "an empty table gives no base";
}

TEST(CpomVaryingLink, GroupAResolvesAndGroupBOnlyForMapsBuiltWithoutProducer)
{
    cpom_type_node in = Basic("v", CPOM_KIND_FLOAT, 4);
    cpom_type_node out = Basic("v", CPOM_KIND_FLOAT, 4);
    out.stage_words[1] = 8;
    Producer producer{{&out}};
    cpom_symbol_ptrs list = producer.list();
    cpom_fragment_varying_map map = EmptyMap();
    map.special_count = 1;
    map.special_nodes[0] = &in;
    map.plain_count = 1;
    map.plain_nodes[0] = &in;
    // A marker value: it must survive, because a map built with its producer already holds its
    // plain offsets.
    map.plain_offsets[0] = 31;
    map.no_producer = 0;

    LinkPtr link(cpom_varying_link_create(nullptr, &map, nullptr, &list, 1));
    ASSERT_NE(link, nullptr);
    // Group A takes the producer's base of 8 even though no_producer is 0; the flag governs group
    // B alone.
    EXPECT_EQ(link->group_a_offsets[0], 8);
    EXPECT_EQ(map.special_offsets[0], 8);
    EXPECT_EQ(link->group_b_offsets[0], 0) << "the map was built with its producer";
    EXPECT_EQ(map.plain_offsets[0], 31);
}

TEST(CpomVaryingLink, TheSpecialEntryIsKeptOnlyForTheSpecialProducer)
{
    cpom_type_node in = Basic("v", CPOM_KIND_FLOAT, 4);
    cpom_type_node out = Basic("v", CPOM_KIND_FLOAT, 4);
    out.stage_words[1] = 8;
    // The two stages get different bases, 8 and 12, so the result shows which stage word was read.
    out.stage_words[CPOM_VARYING_SPECIAL_PRODUCER] = 12;
    Producer producer{{&out}};
    cpom_symbol_ptrs list = producer.list();
    cpom_fragment_varying_map map = EmptyMap();
    map.plain_count = 2;
    map.plain_nodes[0] = &in;
    map.plain_nodes[1] = &in;
    // Both plain entries use the same node, so any difference between their offsets comes from
    // this index alone.
    map.special_index = 1;
    map.special_slot = 5;
    map.no_producer = 1;

    LinkPtr other(cpom_varying_link_create(nullptr, &map, nullptr, &list, 1));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->group_b_offsets[0], 8);
    // For an ordinary producer stage the special entry is skipped and keeps 0, though its node
    // would resolve to 8 as entry 0 does. The flag and slot stay 0 with it.
    EXPECT_EQ(other->group_b_offsets[1], 0);
    EXPECT_EQ(other->special_flag, 0);
    EXPECT_EQ(other->special_slot, 0);

    LinkPtr special(cpom_varying_link_create(nullptr, &map, nullptr, &list, CPOM_VARYING_SPECIAL_PRODUCER));
    ASSERT_NE(special, nullptr);
    EXPECT_EQ(special->special_flag, 1);
    EXPECT_EQ(special->special_slot, 5);
    EXPECT_EQ(special->group_b_offsets[1], 12) << "the special entry resolves like the others";
}

TEST(CpomVaryingLink, TheProducerTotalCountsStoredPlainOutputs)
{
    cpom_type_node v4 = Basic("a", CPOM_KIND_FLOAT, 4);
    cpom_type_node m3 = Matrix("m", 3, 3);
    cpom_type_node position = Basic("gl_Position", CPOM_KIND_FLOAT, 4);
    position.type_code = 64;
    cpom_type_node point_size = Basic("gl_PointSize", CPOM_KIND_FLOAT, 1);
    point_size.type_code = 65;
    cpom_type_node elsewhere = Basic("e", CPOM_KIND_FLOAT, 2);
    // Only bit 4 is set, so these two components count for stage 4 and not for stage 1. The other
    // nodes have 0xFF and count for both.
    elsewhere.stored_stages = 1u << 4;
    Producer producer{{&v4, nullptr, &m3, &position, &point_size, &elsewhere}};
    cpom_symbol_ptrs list = producer.list();
    // The vec4 gives 4 and the mat3 gives 3 x 3 = 9. The null entry is stepped over, and the nodes
    // with type codes 64 and 65 are left out although they are stored in this stage.
    EXPECT_EQ(cpom_symbols_component_total(&list, 1), 4u + 9u);
    EXPECT_EQ(cpom_symbols_component_total(&list, 4), 4u + 9u + 2u);
    EXPECT_EQ(cpom_symbols_component_total(nullptr, 1), 0u);

    cpom_type_node in = Basic("a", CPOM_KIND_FLOAT, 4);
    cpom_fragment_varying_map map = EmptyMap();
    map.plain_count = 1;
    map.plain_nodes[0] = &in;
    LinkPtr link(cpom_varying_link_create(nullptr, &map, nullptr, &list, 1));
    ASSERT_NE(link, nullptr);
    // The total covers the whole producer list, not just what the map reads: the map has one vec4
    // input, yet the matrix is counted too.
    EXPECT_EQ(link->producer_total, 13u);
}

// A descriptor whose leaf lies outside its node's slots has no correction
// to read: the record is refused instead of reading past the array.
TEST(CpomVaryingLink, ALeafOutsideTheNodeIsRefused)
{
    cpom_type_node in = Basic("v", CPOM_KIND_FLOAT, 4);
    cpom_type_node out = Basic("v", CPOM_KIND_FLOAT, 4);
    Producer producer{{&out}};
    cpom_symbol_ptrs list = producer.list();
    // The node has one slot, so 0 is its only valid leaf; 1 tests just past the end and -1 just
    // before the start.
    for (const int32_t leaf : {1, -1}) {
        SCOPED_TRACE(leaf);
        cpom_fragment_varying_map map = EmptyMap();
        map.special_count = 1;
        map.special_nodes[0] = &in;
        map.special_leaves[0] = leaf;
        EXPECT_EQ(cpom_varying_link_create(nullptr, &map, nullptr, &list, 1), nullptr);
    }
    cpom_fragment_varying_map oversized = EmptyMap();
    // No entry is filled in, so the count alone has to cause the refusal, before any of the null
    // nodes is used.
    oversized.plain_count = CPOM_PLAIN_DESCRIPTORS + 1;
    EXPECT_EQ(cpom_varying_link_create(nullptr, &oversized, nullptr, &list, 1), nullptr);
}

TEST(CpomVaryingLink, EveryFailedAllocationGivesNoneAndLeaksNothing)
{
    cpom_type_node a = Basic("a", CPOM_KIND_FLOAT, 4);
    cpom_type_node b = Basic("b", CPOM_KIND_FLOAT, 4);
    Producer producer{{&a, &b}};
    cpom_symbol_ptrs list = producer.list();
    cpom_fragment_varying_map map = EmptyMap();
    map.special_count = 1;
    map.special_nodes[0] = &a;
    map.plain_count = 2;
    // Node a appears in both groups, yet the six allocations counted below include just one
    // correction array for it; the second one is for b.
    map.plain_nodes[0] = &a;
    map.plain_nodes[1] = &b;
    map.no_producer = 1;
    // Record, cache, group A, one correction array, group B, a second
    // correction array: six allocations.
    for (uint32_t skip = 0; skip < 6; ++skip) {
        SCOPED_TRACE(skip);
        // Lets the first skip allocations through and fails the next one, so the loop stops
        // creation at each of its six steps in turn.
        cpom_test_fail_allocations(skip, 1);
        cpom_varying_link* link = cpom_varying_link_create(nullptr, &map, nullptr, &list, 1);
        // The failure is switched off again before anything else runs, so it can only strike
        // inside the create call.
        cpom_test_fail_allocations(0, 0);
        EXPECT_EQ(link, nullptr);
        // Normally link is null here, so release has to accept null. If a record did come back,
        // this keeps the failed check from leaking it as well.
        cpom_varying_link_release(link);
    }
    // The same inputs succeed once nothing fails, which ties the nulls above to the allocations
    // and not to the map.
    LinkPtr link(cpom_varying_link_create(nullptr, &map, nullptr, &list, 1));
    EXPECT_NE(link, nullptr);
}

TEST(CpomVaryingLink, AReferenceHeldElsewhereKeepsTheRecord)
{
    cpom_fragment_varying_map map = EmptyMap();
    // Held as a raw pointer because the test balances the references by hand: 1 after create, 2
    // after retain, then two releases. A LinkPtr would release once too often.
    cpom_varying_link* link = cpom_varying_link_create(nullptr, &map, nullptr, nullptr, 1);
    ASSERT_NE(link, nullptr);
    cpom_varying_link_retain(link);
    cpom_varying_link_release(link);
    EXPECT_EQ(link->header.reference_count, 1);
    cpom_varying_link_release(link);  // ASan reports a leak or a double free
}

TEST(CpomVaryingLayout, RealignmentMovesToTheNextWordOnAClassChange)
{
    cpom_type_node mediump = Basic("m", CPOM_KIND_FLOAT, 1, kMediump);
    cpom_type_node highp = Basic("h", CPOM_KIND_FLOAT, 1, kHighp);
    const struct {
        // The state is written as offset, base, precision class. Alignment is judged on base +
        // offset but only the offset moves, so in the first case 2 + 3 = 5 goes up to 8 and the
        // offset becomes 8 - 2 = 6.
        cpom_layout_state state;
        const cpom_type_node* node;
        int32_t offset;
        uint32_t precision_class;
    } cases[] = {
        {{3, 2, 0}, &highp, 6, 1},   // base + offset = 5 moves to 8
        {{3, 2, 1}, &highp, 3, 1},   // same class: no move
        {{0, 2, 0}, &highp, 0, 1},   // nothing laid out yet: no move
        {{3, -1, 0}, &highp, 3, 0},  // no base: no realignment at all
        {{4, 0, 1}, &mediump, 4, 0}, // already on a word
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        // Realignment edits the state in place, so each case works on a copy of its const entry.
        cpom_layout_state state = c.state;
        cpom_layout_realign(c.node, &state);
        EXPECT_EQ(state.offset, c.offset);
        // The class changes to the node's own even when nothing moves, as in the third and fifth
        // cases. Without a base the state is left entirely alone, so the class stays 0 for a highp
        // node.
        EXPECT_EQ(state.precision_class, c.precision_class);
    }
}

TEST(CpomVaryingLayout, RecordsFollowSlotOrderThroughAggregatesAndArrays)
{
    // struct { mediump float f; highp mat2 m; ivec2 i; } s[2], from base 0:
    // every change of precision class after the first value starts a new
    // word (1 -> 4, 10 -> 12, 13 -> 16).
    cpom_type_node members[3] = {Basic("f", CPOM_KIND_FLOAT, 1, kMediump), Matrix("m", 2, 2),
                                 Basic("i", CPOM_KIND_INT, 2)};
    // This type code is what sets type_code_flag in the records for i; the other members leave it
    // 0.
    members[2].type_code = 87;
    cpom_type_node element = Aggregate("s", members, 3);
    cpom_type_node array = Array("s", &element, 2);
    std::vector<cpom_varying_record> records(8);
    uint32_t count = 0;
    // Class 2 matches neither precision class, so it stands for no value laid out yet; with the
    // offset at 0 the first value does not move.
    cpom_layout_state state{0, 0, 2};
    cpom_varying_layout_assign(&array, records.data(), static_cast<uint32_t>(records.size()), &count, &state);
    // Each element gives four records: f, two matrix columns and i. The second element starts at
    // 10 where the first ended, and moves to 12 only because f changes the class, not because
    // elements are padded.
    ASSERT_EQ(count, 8u);
    const struct {
        uint16_t offset;
        uint8_t vector_size;
        uint8_t integer;
        uint8_t flag;
    } expected[] = {
        {0, 1, 0, 0}, {4, 2, 0, 0}, {6, 2, 0, 0}, {8, 2, 1, 1},
        {12, 1, 0, 0}, {16, 2, 0, 0}, {18, 2, 0, 0}, {20, 2, 1, 1},
    };
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].offset, expected[i].offset);
        EXPECT_EQ(records[i].vector_size, expected[i].vector_size);
        EXPECT_EQ(records[i].integer, expected[i].integer);
        EXPECT_EQ(records[i].type_code_flag, expected[i].flag);
    }
    // The precision comes from matrix_qualifier; the node's plain qualifier holds the stride, 8
    // for this mat2.
    EXPECT_EQ(records[1].qualifier, kHighp);
    EXPECT_EQ(records[1].data_type, 2u) << "a matrix vector carries the component-size word";

    // A short record array is never written past; the count still says
    // how many records the node needs.
    std::vector<cpom_varying_record> short_records(3);
    // Both count and state still hold the results of the first run, so they go back to their
    // starting values before the same node is laid out again.
    count = 0;
    state = cpom_layout_state{0, 0, 2};
    cpom_varying_layout_assign(&array, short_records.data(), 3, &count, &state);
    EXPECT_EQ(count, 8u);
}

TEST(CpomVaryingLayout, CorrectionsAreTheRealignmentEachSlotNeeded)
{
    // mediump vec2, highp mat2 (two slots), mediump float from base 1:
    // 1 + 2 moves to 4 before the matrix (+1); 1 + 7 = 8 before the float is
    // already on a word.
    cpom_type_node members[3] = {Basic("a", CPOM_KIND_FLOAT, 2, kMediump), Matrix("m", 2, 2),
                                 Basic("b", CPOM_KIND_FLOAT, 1, kMediump)};
    cpom_type_node node = Aggregate("s", members, 3);
    // The marker -9 shows any slot the function fails to write. The struct has 1 + 2 + 1 = 4
    // slots, which matches the array.
    int32_t slots[4] = {-9, -9, -9, -9};
    cpom_layout_state state{0, 1, 2};
    int32_t correction = 0;
    cpom_varying_slot_corrections(&node, slots, 4, &state, &correction);
    EXPECT_EQ(slots[0], 0);
    EXPECT_EQ(slots[1], 1);
    EXPECT_EQ(slots[2], 1);
    // Corrections accumulate: b needs no move of its own but keeps the +1 made before the matrix,
    // since everything after that move is shifted by it.
    EXPECT_EQ(slots[3], 1);
    EXPECT_EQ(correction, 1);
    // The components add up to 2 + 4 + 1 = 7, and the one skipped before the matrix makes 8. The
    // offset is relative to the base, so the base of 1 is not part of it.
    EXPECT_EQ(state.offset, 8);
}

}  // namespace varying_link_test
