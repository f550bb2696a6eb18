// Questions asked of symbol type trees, over small hand-built trees.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/link/cpom_link_later.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "gles/cpom/symbols/cpom_uniform.h"

namespace {

// Builds a scalar or vector leaf. The shift is the base-2 logarithm of the component size in
// bytes, so a 4-vector at the default shift of 2 gets 4 << 2 = 16 bytes, and at shift 1 it gets 8.
// Both stage masks are 0x2, the bit of the vertex stage's slot 1; tests about other stages
// overwrite them afterwards.
cpom_type_node Basic(uint32_t kind, uint32_t vector_size, uint32_t shift = 2)
{
    // Zeroing gives every field not set below the value 0, including offset_word and stage_words,
    // where 0 is a real offset. Tests that need "not placed" must write -1 themselves.
    cpom_type_node n = {};
    n.kind = kind;
    n.vector_size = vector_size;
    n.data_type = shift;
    n.size = static_cast<int32_t>(vector_size << shift);
    n.stored_stages = 0x2;
    n.active_stages = 0x2;
    n.slots = 1;
    return n;
}

// Builds a matrix node, whose fields carry other meanings than a vector's: vector_size is the
// column count, qualifier the stride, and element_size the component shift. A 3x3 matrix with
// stride 16 has a size of 16 * 3 = 48 bytes and takes 3 slots, one per column.
cpom_type_node Matrix(uint32_t columns, int32_t rows, uint32_t row_stride, uint32_t shift = 2)
{
    cpom_type_node n = {};
    n.kind = CPOM_KIND_MATRIX;
    n.vector_size = columns;
    n.rows = rows;
    n.qualifier = row_stride;
    n.element_size = shift;
    // In Basic this field holds the component shift; here it is fixed at 1 and the shift lives in
    // element_size, so code reading a component's width has to look at the kind first.
    n.data_type = 1;
    n.size = static_cast<int32_t>(row_stride * columns);
    // Only the stored mask is set and active_stages stays 0. The leaf count of 2 for the matrix
    // array below shows that a matrix counts without an active bit, while the sampler in the same
    // test needs one.
    n.stored_stages = 0x2;
    n.slots = static_cast<int32_t>(columns);
    return n;
}

// Wraps one array level around an element. The element is referenced, not copied, so it must
// outlive the array node. Its count is stored twice, in array_size and qualifier, and element_size
// is the stride in bytes from one element to the next.
cpom_type_node Array(cpom_type_node* element, int32_t count, uint32_t stride)
{
    cpom_type_node n = {};
    n.kind = CPOM_KIND_ARRAY;
    n.element = element;
    n.array_size = count;
    n.qualifier = static_cast<uint32_t>(count);
    n.element_size = stride;
    // The masks are copied once, at construction. Changing the element's masks later does not
    // reach the array, which the spreading test relies on when it gives the two different values.
    n.stored_stages = element->stored_stages;
    n.active_stages = element->active_stages;
    return n;
}

// Builds a structure or block over a caller-owned member array, which must outlive the node. Size
// and slots stay 0, so the totals expected of an aggregate have to come from walking its members.
cpom_type_node Aggregate(uint32_t kind, cpom_type_node* members, uint32_t count)
{
    cpom_type_node n = {};
    n.kind = kind;
    n.member_count = count;
    n.members = members;
    n.stored_stages = 0x2;
    n.active_stages = 0x2;
    return n;
}

TEST(CpomTypes, CountsOfArraysMatricesAndAggregates)
{
    cpom_type_node mat3 = Matrix(3, 3, 16);
    cpom_type_node mat3_2 = Array(&mat3, 2, 48);
    // Each count multiplies through the array level: 2 elements of 3 columns give 6 locations, 2
    // of 9 components give 18, and 2 strides of 48 bytes give 96. The leaf count takes a whole
    // matrix as one leaf, hence 2.
    EXPECT_EQ(cpom_type_location_count(&mat3_2), 6u);
    EXPECT_EQ(cpom_type_component_count(&mat3_2), 18u);
    EXPECT_EQ(cpom_type_byte_size(&mat3_2), 96u);
    EXPECT_EQ(cpom_type_leaf_count(&mat3_2), 2u);
    uint32_t count = 0;
    // The base is returned as a pointer to the very node that was wrapped, not a copy, and the
    // element count comes back through the out parameter.
    EXPECT_EQ(cpom_type_base_and_count(&mat3_2, &count), &mat3);
    EXPECT_EQ(count, 2u);

    cpom_type_node vec4 = Basic(CPOM_KIND_FLOAT, 4);
    cpom_type_node vec4_3 = Array(&vec4, 3, 16);
    // This is two groups of three vectors, so the outer stride is 3 * 16 = 48. The innermost array
    // is the last array level before the vector, not the vector itself, and the packed size is 2 *
    // 3 * 16 = 96.
    cpom_type_node vec4_3_2 = Array(&vec4_3, 2, 48);
    EXPECT_EQ(cpom_type_innermost_array(&vec4_3_2), &vec4_3);
    EXPECT_EQ(cpom_type_location_count(&vec4_3_2), 6u);
    EXPECT_EQ(cpom_type_packed_size(&vec4_3_2), 96u);

    // The structure has no counts of its own, so they are sums over its members: 2 + 1 + 2 * 2 = 7
    // components, and 1 + 1 + 2 = 4 locations, as the matrix takes one location per column.
    cpom_type_node members[3] = {Basic(CPOM_KIND_FLOAT, 2), Basic(CPOM_KIND_INT, 1), Matrix(2, 2, 8)};
    cpom_type_node s = Aggregate(CPOM_KIND_STRUCT, members, 3);
    EXPECT_EQ(cpom_type_component_count(&s), 2u + 1u + 4u);
    EXPECT_EQ(cpom_type_location_count(&s), 1u + 1u + 2u);
    // A sampler never takes a location here, and it counts as a leaf only once some stage has it
    // active; bit 0x20 alone is enough.
    cpom_type_node sampler = {};
    sampler.kind = CPOM_KIND_SAMPLER;
    EXPECT_EQ(cpom_type_location_count(&sampler), 0u);
    EXPECT_EQ(cpom_type_leaf_count(&sampler), 0u);  // not active anywhere
    sampler.active_stages = 0x20;
    EXPECT_EQ(cpom_type_leaf_count(&sampler), 1u);
}

TEST(CpomTypes, PackedSizesAndElementFormats)
{
    struct Case {
        cpom_type_node node;
        uint32_t packed;
        uint32_t format;
    };
    // The packed size is components times component bytes: three components at shift 1 give 3 * 2
    // = 6, and a matrix of 3 columns by 2 rows at shift 2 gives 3 * 2 * 4 = 24. The format depends
    // on kind, width and shape together. That matrix and the five-component vector share format
    // 40.
    const Case cases[] = {
        {Basic(CPOM_KIND_FLOAT, 4, 1), 8, 3},   {Basic(CPOM_KIND_FLOAT, 4, 2), 16, 7},
        {Basic(CPOM_KIND_INT, 1, 2), 4, 12},    {Basic(CPOM_KIND_UINT, 3, 1), 6, 18},
        {Basic(CPOM_KIND_BOOL, 2, 2), 8, 29},   {Matrix(4, 4, 16, 2), 64, 37},
        {Matrix(2, 2, 4, 1), 8, 32},            {Matrix(3, 2, 8, 2), 24, 40},
        {Basic(CPOM_KIND_FLOAT, 5, 2), 20, 40},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpom_type_packed_size(&c.node), c.packed) << c.node.kind << " " << c.node.vector_size;
        EXPECT_EQ(cpom_uniform_element_format(&c.node), c.format) << c.node.kind << " " << c.node.vector_size;
    }
}

TEST(CpomTypes, StageListsOfMasks)
{
    // The result is a list packed into octal digits and read from the lowest digit up: the slot
    // numbers of the set bits in rising order, then 6 as the end mark. An empty mask is therefore
    // just 6, not 0, because a 0 digit names slot 0.
    EXPECT_EQ(cpom_stage_list_of_mask(0), 6u);
    EXPECT_EQ(cpom_stage_list_of_mask(3), 0610u);
    // Bits 1 and 5 are set, so the digits from the low end are 1, 5 and the end mark 6, which
    // reads as octal 651.
    EXPECT_EQ(cpom_stage_list_of_mask(0x22), 0651u);
    EXPECT_EQ(cpom_stage_list_of_mask(63), 06543210u);
}

TEST(CpomTypes, ClassNamesAndAttributeDataTypes)
{
    const char* names[] = {"unknown", "floating-point", "integer", "integer", "boolean", "sampler",
                           "structure", "matrix", "array", "atomic counter", "interface block", "unknown"};
    // Kinds 2 and 3 share the word "integer", so the name does not tell signed from unsigned. Kind
    // 0 and kind 11, at the two ends of the loop, both give "unknown".
    for (uint32_t kind = 0; kind < 12; ++kind) {
        EXPECT_STREQ(cpom_type_class_name(kind), names[kind]);
    }
    struct Case {
        uint32_t kind;
        uint32_t codes[4];
    };
    // Within a kind the code rises by 8 for each further component, for example 64, 72, 80, 88 for
    // float. A boolean has no attribute code and gives 0 at every width.
    const Case cases[] = {{CPOM_KIND_FLOAT, {64, 72, 80, 88}},
                          {CPOM_KIND_INT, {63, 71, 79, 87}},
                          {CPOM_KIND_UINT, {62, 70, 78, 86}},
                          {CPOM_KIND_BOOL, {0, 0, 0, 0}}};
    for (const Case& c : cases) {
        // The node is a 4-vector throughout, so the width in the result comes from the components
        // argument and not from the node's own vector_size.
        cpom_type_node n = Basic(c.kind, 4);
        for (uint32_t components = 1; components <= 4; ++components) {
            EXPECT_EQ(cpom_attribute_data_type(&n, 0, components), c.codes[components - 1]) << c.kind;
        }
    }
    cpom_type_node m = Matrix(4, 4, 16);
    // A float matrix is fetched as its float vectors, so asking for four components gives 88, the
    // same code as a float 4-vector.
    EXPECT_EQ(cpom_attribute_data_type(&m, 0, 4), 88u);
    // In a structure, the last member not past the offset.
    cpom_type_node members[2] = {Basic(CPOM_KIND_FLOAT, 4), Basic(CPOM_KIND_UINT, 2)};
    // The first member starts at 4 rather than 0, which leaves a gap in front where an offset
    // matches no member.
    members[0].offset_word = 4;
    members[1].offset_word = 16;
    cpom_type_node s = Aggregate(CPOM_KIND_STRUCT, members, 2);
    cpom_type_node array = Array(&s, 2, 32);
    // The array level is stepped through first. Offset 20 then lies past the second member's start
    // at 16, giving the unsigned code for two components, 70; offset 8 falls in the first member
    // and gives the float code 72; offset 0 precedes both members and gives 0.
    EXPECT_EQ(cpom_attribute_data_type(&array, 20, 2), 70u);
    EXPECT_EQ(cpom_attribute_data_type(&array, 8, 2), 72u);
    EXPECT_EQ(cpom_attribute_data_type(&array, 0, 2), 0u);
}

TEST(CpomTypes, ComponentTotalsRestartAfterAnUnstoredMember)
{
    cpom_type_node members[3] = {Basic(CPOM_KIND_FLOAT, 4), Basic(CPOM_KIND_FLOAT, 3), Basic(CPOM_KIND_FLOAT, 2)};
    members[1].stored_stages = 0;
    cpom_type_node s = Aggregate(CPOM_KIND_STRUCT, members, 3);
    uint32_t total = 0;
    cpom_type_component_total(&s, &total);
    // The running total is 4 after the first member, drops to 0 at the unstored one, and ends at 2
    // rather than 4 + 2 = 6. It is thus the component count since the last unstored member, not
    // that of the whole structure.
    EXPECT_EQ(total, 2u);
}

TEST(CpomTypes, PrecisionAndQualifierQueries)
{
    const struct {
        uint32_t qualifier;
        // Qualifier 2 gives class 0, 0 and 1 give class 1, and 3 and 7 give class 2. The last row
        // sets bit 3 as well and still classes like plain 2, so that bit takes no part in the
        // precision class.
        uint32_t cls;
    } classes[] = {{2, 0}, {0, 1}, {1, 1}, {3, 2}, {7, 2}, {0x8 | 2, 0}};
    for (const auto& c : classes) {
        EXPECT_EQ(cpom_precision_class(c.qualifier), c.cls) << c.qualifier;
    }
    cpom_type_node high = Basic(CPOM_KIND_FLOAT, 4);
    high.qualifier = 3;
    cpom_type_node low = Basic(CPOM_KIND_FLOAT, 2);
    low.qualifier = 2;
    // The members are copies of high and low, so the qualifier change further down has to be made
    // in the array; changing low would have no effect on the structure.
    cpom_type_node members[2] = {high, low};
    cpom_type_node s = Aggregate(CPOM_KIND_STRUCT, members, 2);
    // Only members of the requested class are summed: qualifier 3 is class 2 and contributes 4
    // components, qualifier 2 is class 0 and contributes 2.
    EXPECT_EQ(cpom_type_class_components(&s, 2), 4u);
    EXPECT_EQ(cpom_type_class_components(&s, 0), 2u);
    EXPECT_EQ(cpom_type_has_qualifier_class4(&s), 0);
    // The second class sits in the bits from 3 up, so 4 is shifted past the precision bits, which
    // keep their value 2. One matching member is enough to make the whole structure answer 1.
    members[1].qualifier = (4u << 3) | 2;
    EXPECT_EQ(cpom_type_has_qualifier_class4(&s), 1);

    EXPECT_EQ(cpom_slots_for_components(0, 0), 0u);
    // Components are rounded up to slots of four, so 5 need 2 slots. A second argument of 1 brings
    // the result to 3.
    EXPECT_EQ(cpom_slots_for_components(5, 0), 2u);
    EXPECT_EQ(cpom_slots_for_components(5, 1), 3u);
}

TEST(CpomTypes, LookupsByNameAndIndex)
{
    // The two names differ only in their 1025th character. They are locals because the nodes keep
    // the bare c_str pointers, which must stay valid for the whole test.
    const std::string long_a = std::string(1024, 'n') + "a";
    const std::string long_b = std::string(1024, 'n') + "b";
    cpom_type_node nodes[3] = {Basic(CPOM_KIND_FLOAT, 1), Basic(CPOM_KIND_FLOAT, 1), Basic(CPOM_KIND_FLOAT, 1)};
    nodes[0].name = "first";
    // The list indices 4, 7 and 9 differ from the positions 0, 1 and 2, so a lookup that mixed up
    // the two would be caught.
    nodes[0].list_index = 4;
    nodes[1].name = long_a.c_str();
    nodes[1].list_index = 7;
    nodes[2].name = "last";
    nodes[2].list_index = 9;
    cpom_symbol_entry entries[3] = {{&nodes[0], {0, 0}, 0}, {&nodes[1], {0, 0}, 0}, {&nodes[2], {0, 0}, 0}};
    const cpom_symbol_list list = {entries, 3, 3};
    EXPECT_EQ(cpom_symbol_list_find_name(&list, long_b.c_str()), 1) << "only the first 1024 characters count";
    EXPECT_EQ(cpom_symbol_list_find_name(&list, "last"), 2);
    EXPECT_EQ(cpom_symbol_list_find_name(&list, "none"), -1);
    cpom_type_node* pointers[3] = {&nodes[0], &nodes[1], &nodes[2]};
    const cpom_symbol_ptrs ptrs = {3, 3, pointers};
    EXPECT_EQ(cpom_symbol_ptrs_find_name(&ptrs, "first"), 0);
    // A name lookup returns a position, or -1 if nothing matches, but an index lookup returns a
    // node. As an unknown index also yields a node, a caller cannot take a non-null result as
    // proof of a match; null comes back for the empty list.
    EXPECT_EQ(cpom_symbol_ptrs_find_index(&ptrs, 7), &nodes[1]);
    EXPECT_EQ(cpom_symbol_ptrs_find_index(&ptrs, 5), &nodes[2]) << "an unknown index gives the last node";
    const cpom_symbol_ptrs empty = {0, 0, nullptr};
    EXPECT_EQ(cpom_symbol_ptrs_find_index(&empty, 5), nullptr);

    cpom_type_node block_members[3] = {Basic(CPOM_KIND_FLOAT, 1), Basic(CPOM_KIND_FLOAT, 4),
                                       Basic(CPOM_KIND_FLOAT, 4)};
    // The alternative position code is placed ahead of the main one, so the first query proves
    // that the main code wins regardless of member order. The alternative is returned only after
    // the main code has been cleared.
    block_members[1].type_code = CPOM_TYPE_CODE_POSITION_ALT;
    block_members[2].type_code = CPOM_TYPE_CODE_POSITION;
    cpom_type_node block = Aggregate(CPOM_KIND_BLOCK, block_members, 3);
    EXPECT_EQ(cpom_type_position_member(&block), &block_members[2]);
    block_members[2].type_code = 0;
    EXPECT_EQ(cpom_type_position_member(&block), &block_members[1]);
}

TEST(CpomTypes, VertexVariantFlagsAndHexText)
{
    cmpbe_chunk_DBS2 plain = {};
    cmpbe_chunk_DBS2 with_geometry = {};
    // The pointer is only a non-null mark that a geometry stage exists. It refers to a record of
    // another type, so the function under test may compare it with null but must not read through
    // it.
    with_geometry.geometry = reinterpret_cast<cmpbe_chunk_GEOM*>(&plain);
    // For variant 1 the second argument chooses between 0x80000 and 0x10000. With a geometry stage
    // present, variant 0 gives 0x4000 instead of 0x200000, the same flag that variant 4 gives
    // without one.
    const struct {
        const cmpbe_chunk_DBS2* root;
        uint32_t variant;
        int second;
        uint32_t flags;
    } cases[] = {{&plain, 0, 0, 0x200000}, {&plain, 1, 0, 0x80000},        {&plain, 1, 1, 0x10000},
                 {&plain, 2, 1, 0x80000},  {&plain, 3, 0, 0x4000000},      {&plain, 4, 0, 0x4000},
                 {&with_geometry, 0, 0, 0x4000}};
    for (const auto& c : cases) {
        EXPECT_EQ(cpom_vertex_variant_flags(c.root, c.variant, c.second), c.flags) << c.variant;
    }
    const uint8_t bytes[] = {0x00, 0x9f, 0xa0, 0xff};
    // Two digits for each of the 4 bytes, plus the terminating NUL, make 9. The bytes 0x9f and
    // 0xa0 exercise the step from digits to letters in both halves of a byte.
    char text[9];
    cpom_hex_encode(bytes, 4, text);
    EXPECT_STREQ(text, "009fa0ff");
}

}  // namespace

namespace {

// The arena works in two passes: pass 0 adds up sizes, one allocation of the sum switches to pass
// 1, and then pieces are carved from that block in the order they are taken.
TEST(CpomTypes, ArenaMeasuresThenCarvesExactly)
{
    cpom_build_arena arena;
    cpom_build_arena_init(&arena);
    void* block = nullptr;
    // Allocating with a size of 0 succeeds but leaves the block null and the arena in its
    // measuring pass, so a success status alone does not mean there is memory to carve.
    EXPECT_EQ(cpom_build_arena_allocate(&arena, &block), 0);
    EXPECT_EQ(block, nullptr) << "nothing measured, nothing allocated";
    EXPECT_EQ(arena.pass, 0u);
    cpom_build_arena_count(&arena, 5);
    cpom_build_arena_count(&arena, 8);
    // Each request is rounded up to 8 bytes, so 5 and 8 make 8 + 8 = 16.
    EXPECT_EQ(arena.size, 16u);
    ASSERT_EQ(cpom_build_arena_allocate(&arena, &block), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(arena.pass, 1u);
    EXPECT_EQ(cpom_build_arena_take(&arena, 5), block);
    // A request that does not fit returns null and leaves the cursor where it was, as the next
    // take still gets the piece at offset 8. After that the 16 bytes are used up and even 1 byte
    // is refused.
    EXPECT_EQ(cpom_build_arena_take(&arena, 9), nullptr) << "12 bytes do not fit in the 8 left";
    EXPECT_EQ(cpom_build_arena_take(&arena, 8), static_cast<uint8_t*>(block) + 8);
    EXPECT_EQ(cpom_build_arena_take(&arena, 1), nullptr);
    // The pieces lie inside this one block, so it is freed once and they are never freed singly.
    cpom_free(block);
}

TEST(CpomTypes, BuiltinAliasesAreCopiedUntilTheFirstMissingName)
{
    cpom_type_node nodes[2] = {};
    nodes[0].name = "position";
    nodes[1].name = "color";
    cpom_symbol_entry entries[2] = {{&nodes[0], {0, 0}, 0}, {&nodes[1], {0, 0}, 0}};
    cpom_symbol_list list = {entries, 2, 2};
    // The third field is the number of characters to take from the second name. The first row
    // names no node and yet does not end the walk, unlike the row "missing", which does.
    const cpom_name_alias rows[] = {
        {"gl_Position", "ignored", 7},
        {"color", "v_color_xyz", 7},
        {"position", "a_position", 10},
        {"missing", "m", 1},
        {"position", "late", 4},
    };
    cpom_build_arena arena;
    cpom_build_arena_init(&arena);
    // The same call is made twice with the same arguments: in pass 0 it only measures, and after
    // the allocation it copies the names. The rows must not change in between, or the copies would
    // no longer match the measured size.
    ASSERT_EQ(cpom_symbols_copy_builtin_aliases(rows, 5, &list, nullptr, &arena), 0);
    EXPECT_EQ(arena.size, 8u + 16u + 8u + 8u);  // each second name with its NUL, in 8-byte steps
    void* block = nullptr;
    ASSERT_EQ(cpom_build_arena_allocate(&arena, &block), 0);
    ASSERT_EQ(cpom_symbols_copy_builtin_aliases(rows, 5, &list, nullptr, &arena), 0);
    // Seven characters are kept out of the longer text and a NUL is added, making 8 bytes. The
    // other alias needs 10 + 1 = 11 bytes, rounded up to 16.
    EXPECT_STREQ(nodes[1].alias_name, "v_color");
    EXPECT_STREQ(nodes[0].alias_name, "a_position") << "the walk ended before the late row";
    cpom_free(block);
}


TEST(CpomTypes, InterfaceFiltersFollowEveryArrayLevel)
{
    cpom_type_node image = {};
    image.kind = CPOM_KIND_SAMPLER;
    image.sampler_type = 52 | CMPBE_BASE_KIND_COMBINED;  // the flag bit is ignored
    cpom_type_node image_2 = Array(&image, 2, 1);
    // Two array levels are needed here: a filter that removed just one would still be looking at
    // an array and would answer 0.
    cpom_type_node image_2_3 = Array(&image_2, 3, 2);
    cpom_type_node texture = image;
    // Assigning the whole word also drops the flag bit. The types 5, 52, 85 and 86 test the image
    // range at its two upper neighbours, 85 inside and 86 outside, and at two lower values.
    texture.sampler_type = 5;
    cpom_type_node high_image = image;
    high_image.sampler_type = 85;
    cpom_type_node past_images = image;
    past_images.sampler_type = 86;
    cpom_type_node counter = {};
    counter.kind = CPOM_KIND_COUNTER;
    cpom_type_node counter_2 = Array(&counter, 2, 4);
    cpom_type_node counter_2_2 = Array(&counter_2, 2, 8);
    cpom_type_node members[1] = {Basic(CPOM_KIND_FLOAT, 4)};
    cpom_type_node block = Aggregate(CPOM_KIND_BLOCK, members, 1);
    cpom_type_node block_4 = Array(&block, 4, 16);
    cpom_type_node structure = Aggregate(CPOM_KIND_STRUCT, members, 1);
    cpom_type_node structure_2 = Array(&structure, 2, 16);
    cpom_type_node structure_2_2 = Array(&structure_2, 2, 32);
    uint32_t extra_values[4] = {};
    cpom_type_node with_extra = Basic(CPOM_KIND_FLOAT, 1);
    // The filter looks for a non-null list; the values in it are all 0 and do not matter. Such a
    // node also stops being plain, although it is an ordinary float.
    with_extra.extra_list = extra_values;

    struct Case {
        const char* what;
        const cpom_type_node* node;
        int image, counter, extra, block, plain;
    };
    // Plain is not the opposite of image: images and other samplers are plain too. In these rows
    // counters, blocks and nodes with an extra list are what is not plain.
    const Case cases[] = {
        {"image", &image, 1, 0, 0, 0, 1},
        {"image[3][2]", &image_2_3, 1, 0, 0, 0, 1},
        {"texture", &texture, 0, 0, 0, 0, 1},
        {"image type 85", &high_image, 1, 0, 0, 0, 1},
        {"sampler type 86", &past_images, 0, 0, 0, 0, 1},
        {"counter", &counter, 0, 1, 0, 0, 0},
        {"counter[2][2]", &counter_2_2, 0, 1, 0, 0, 0},
        {"block", &block, 0, 0, 0, 1, 0},
        {"block[4]", &block_4, 0, 0, 0, 1, 0},
        {"structure[2][2]", &structure_2_2, 0, 0, 0, 0, 1},
        {"extra list", &with_extra, 0, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cpom_type_is_image(c.node), c.image);
        EXPECT_EQ(cpom_type_is_atomic_counter(c.node), c.counter);
        EXPECT_EQ(cpom_type_has_extra_list(c.node), c.extra);
        EXPECT_EQ(cpom_type_is_block(c.node), c.block);
        EXPECT_EQ(cpom_type_is_plain(c.node), c.plain);
    }
}

TEST(CpomTypes, BuiltinNodesAreStoredInTheirOwnStage)
{
    cpom_type_node half;
    // The node is filled with garbage first, so a field that the initialiser forgot to write would
    // show up in the checks instead of passing as a lucky zero.
    memset(&half, 0xA5, sizeof(half));
    // Code 68 yields a 16-bit float scalar, as data_type 1 is the component shift, with its stage
    // masks at 0x20, the fragment stage's bit.
    cpom_type_node_init_builtin(68, &half);
    EXPECT_EQ(half.kind, CPOM_KIND_FLOAT);
    EXPECT_EQ(half.data_type, 1u);
    EXPECT_EQ(half.vector_size, 1u);
    EXPECT_EQ(half.type_code, 68u);
    EXPECT_EQ(half.active_stages, 0x20);
    EXPECT_EQ(half.stored_stages, 0x20);
    EXPECT_EQ(half.present_stages, 0x20);
    EXPECT_EQ(half.precision_stages, 0);
    cpom_type_node other;
    memset(&other, 0xA5, sizeof(other));
    // Code 64 gets no type here: kind and type_code come out as 0 and the active mask is bit 0.
    // The placement defaults checked in the loop below are nevertheless the same for both nodes.
    cpom_type_node_init_builtin(64, &other);
    EXPECT_EQ(other.kind, 0u);
    EXPECT_EQ(other.type_code, 0u);
    EXPECT_EQ(other.active_stages, 1);
    for (const cpom_type_node* n : {&half, &other}) {
        EXPECT_EQ(n->offset_word, -1);
        EXPECT_EQ(n->location, -1);
        EXPECT_EQ(n->binding, -1);
        EXPECT_EQ(n->slots, 1);
        EXPECT_EQ(n->slot_total, -1);
        EXPECT_EQ(n->size, 1);
        EXPECT_EQ(n->extra_list, nullptr);
        EXPECT_EQ(n->name, nullptr);
    }
}

TEST(CpomTypes, SpreadsReachArrayLevelsAndMembers)
{
    cpom_type_node members[2] = {Basic(CPOM_KIND_FLOAT, 1), Basic(CPOM_KIND_FLOAT, 2)};
    members[0].active_stages = members[0].stored_stages = 0;
    members[1].active_stages = members[1].stored_stages = 0;
    cpom_type_node structure = Aggregate(CPOM_KIND_STRUCT, members, 2);
    cpom_type_node array = Array(&structure, 2, 16);
    // The inner masks are cleared after Array has copied them, so whatever the loop finds in the
    // structure and its members must have come down from the outer array.
    structure.active_stages = structure.stored_stages = 0;
    array.active_stages = 0x21;
    array.stored_stages = 0x20;
    array.precision_stages = 0x1;
    array.present_stages = 0x21;
    array.type_code = 214;
    cpom_type_spread_stage_masks(&array);
    cpom_type_spread_type_code(&array);
    cpom_type_set_slot_total(&array, 7);
    for (const cpom_type_node* n : {&structure, &members[0], &members[1]}) {
        EXPECT_EQ(n->active_stages, 0x21);
        EXPECT_EQ(n->stored_stages, 0x20);
        EXPECT_EQ(n->precision_stages, 0x1);
        EXPECT_EQ(n->present_stages, 0x21);
        EXPECT_EQ(n->type_code, 214u);
        EXPECT_EQ(n->slot_total, 7);
    }
}

// A vertex view of a symbol that the vertex stage does not store merged with
// the fragment stage's stored view.
TEST(CpomTypes, MergingTakesTheStoredViewsLayoutLocationAndCode)
{
    cpom_type_node vertex = Basic(CPOM_KIND_FLOAT, 4);
    vertex.active_stages = vertex.stored_stages = 0;
    vertex.present_stages = 0x2;
    vertex.precision = 1;
    vertex.type_code = 213;
    for (int32_t& w : vertex.stage_words) {
        w = -1;
    }
    vertex.stage_words[1] = 12;
    vertex.location = -1;
    vertex.binding = 3;
    cpom_type_node fragment = Basic(CPOM_KIND_FLOAT, 4, 1);  // 16-bit components
    fragment.active_stages = fragment.stored_stages = fragment.present_stages = 0x20;
    fragment.precision = 2;
    fragment.type_code = 22;
    for (int32_t& w : fragment.stage_words) {
        w = -1;
    }
    fragment.stage_words[5] = 32;
    fragment.location = 4;
    fragment.binding = 9;

    // The strict merge runs on a copy, because a merge changes its first argument and the relaxed
    // merge below needs the untouched vertex view.
    cpom_type_node strict = vertex;
    cpom_type_merge_symbol(&strict, &fragment, 0);
    EXPECT_EQ(strict.size, 16) << "only the relaxed rule adopts the layout";
    EXPECT_EQ(strict.precision, 1u);

    // With the relaxed rule the stored view's 16-bit layout wins, 4 << 1 = 8 bytes, along with its
    // precision. Present masks are joined, 0x2 | 0x20 = 0x22. Location is taken over because it
    // was -1, and each stage word keeps the value of the side that had one.
    cpom_type_merge_symbol(&vertex, &fragment, 1);
    EXPECT_EQ(vertex.size, 8);
    EXPECT_EQ(vertex.data_type, 1u);
    EXPECT_EQ(vertex.precision, 2u);
    EXPECT_EQ(vertex.active_stages, 0x20);
    EXPECT_EQ(vertex.stored_stages, 0x20);
    EXPECT_EQ(vertex.present_stages, 0x22);
    EXPECT_EQ(vertex.location, 4);
    EXPECT_EQ(vertex.binding, 3) << "a binding of its own stays";
    EXPECT_EQ(vertex.stage_words[1], 12);
    EXPECT_EQ(vertex.stage_words[5], 32);
    EXPECT_EQ(vertex.type_code, 22u);

    cpom_type_node unstored = Basic(CPOM_KIND_FLOAT, 1);
    unstored.active_stages = unstored.stored_stages = 0;
    unstored.type_code = 5;
    cpom_type_node also_unstored = unstored;
    cpom_type_merge_symbol(&unstored, &also_unstored, 1);
    // With neither view stored there is no side to take the code from, so the result is 213 rather
    // than the 5 that both carried.
    EXPECT_EQ(unstored.type_code, 213u);
}

// The per-vertex block: members meet their counterparts by built-in code,
// not by position.
TEST(CpomTypes, PerVertexBlocksCarryStageWordsMemberByMember)
{
    // Resets a member in place with every stage word at -1, so that a word which was never written
    // can be told from a real offset of 0.
    auto fresh = [](cpom_type_node* n, uint32_t code, int32_t offset) {
        *n = Basic(CPOM_KIND_FLOAT, 4);
        for (int32_t& w : n->stage_words) {
            w = -1;
        }
        n->type_code = code;
        n->offset_word = offset;
    };
    cpom_type_node vertex_members[2];
    fresh(&vertex_members[0], 64, 0);
    fresh(&vertex_members[1], 65, 16);
    cpom_type_node vertex = Aggregate(CPOM_KIND_BLOCK, vertex_members, 2);
    for (int32_t& w : vertex.stage_words) {
        w = -1;
    }
    vertex.offset_word = 0;
    // Writes each member's own offset into its word for the given stage, slot 1 here. This has to
    // happen before the merge, which carries stage words and not offset_word.
    cpom_type_copy_offset_to_stage(&vertex, cpom_stage_slot_of(CPOM_STAGE_VERTEX));
    EXPECT_EQ(vertex_members[0].stage_words[1], 0);
    EXPECT_EQ(vertex_members[1].stage_words[1], 16);

    cpom_type_node geometry_members[2];
    fresh(&geometry_members[0], 65, 4);
    fresh(&geometry_members[1], 64, 20);
    cpom_type_node geometry = Aggregate(CPOM_KIND_BLOCK, geometry_members, 2);
    for (int32_t& w : geometry.stage_words) {
        w = -1;
    }
    geometry.offset_word = 0;
    cpom_type_copy_offset_to_stage(&geometry, cpom_stage_slot_of(CPOM_STAGE_GEOMETRY));
    cpom_type_merge_stage_words(&vertex, &geometry);
    // The member with code 64 is second in the geometry block, at 20, and first in the vertex
    // block. Matching by position would have given 4 here. The vertex word in slot 1 survives
    // because the geometry side holds -1 there.
    EXPECT_EQ(vertex_members[0].stage_words[4], 20);  // the position member
    EXPECT_EQ(vertex_members[1].stage_words[4], 4);
    EXPECT_EQ(vertex_members[0].stage_words[1], 0);
}


// struct {float a; vec2 b (not stored); mat2 c;}: one value per leaf and
// per matrix column, the total restarting after the unstored member.
TEST(CpomTypes, LeafComponentsGiveOneValuePerSlotAndStayInTheList)
{
    cpom_type_node members[3] = {Basic(CPOM_KIND_FLOAT, 1), Basic(CPOM_KIND_FLOAT, 2), Matrix(2, 2, 16)};
    members[1].stored_stages = 0;
    members[2].slots = 2;
    cpom_type_node structure = Aggregate(CPOM_KIND_STRUCT, members, 3);
    structure.slots = 4;

    uint32_t values[8];
    for (uint32_t& v : values) {
        v = 99;
    }
    // The leaf counter is also the write position, so output starts at values[1] and the earlier
    // entry keeps its 99.
    uint32_t leaves = 1;  // one value of an earlier symbol is already listed
    uint32_t total = 0;
    cpom_type_leaf_components(&structure, values, 8, &leaves, &total);
    EXPECT_EQ(leaves, 5u);
    EXPECT_EQ(total, 4u) << "only the matrix after the unstored member counts";
    // The float brings the running total to 1, the unstored vector writes 0 and resets it, and the
    // matrix writes its total of 4 once for each of its two columns. That is 4 new values, so the
    // counter goes from 1 to 5.
    const uint32_t want[8] = {99, 1, 0, 4, 4, 99, 99, 99};
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(values[i], want[i]) << i;
    }

    // A full list takes no more values, but the leaves are still counted.
    for (uint32_t& v : values) {
        v = 99;
    }
    leaves = 1;
    total = 0;
    // The capacity of 3 counts from the start of the list, so only values[1] and values[2] are
    // written. A counter larger than the capacity is how a caller can tell that values were left
    // out.
    cpom_type_leaf_components(&structure, values, 3, &leaves, &total);
    EXPECT_EQ(leaves, 5u);
    EXPECT_EQ(values[2], 0u);
    EXPECT_EQ(values[3], 99u);
}

TEST(CpomTypes, PointSizeClipAndPositionBuiltins)
{
    cpom_type_node members[2] = {Basic(CPOM_KIND_FLOAT, 4), Basic(CPOM_KIND_FLOAT, 1)};
    members[0].type_code = 64;
    members[1].type_code = 65;
    members[0].stored_stages = 0x2;
    members[1].stored_stages = 0x10;  // point size stored by the geometry stage only
    cpom_type_node per_vertex = Aggregate(CPOM_KIND_BLOCK, members, 2);
    per_vertex.type_code = 74;
    cpom_type_node clip = Basic(CPOM_KIND_FLOAT, 1);
    clip.type_code = 71;
    EXPECT_EQ(cpom_type_is_code65_or_71(&clip, CPOM_STAGE_VERTEX), 1);
    // For a block of code 74 the answer comes from the members, and the member must be stored by
    // the stage asked about: code 65 is stored with 0x10, slot 4, so geometry says 1 and vertex 0.
    EXPECT_EQ(cpom_type_is_code65_or_71(&per_vertex, CPOM_STAGE_GEOMETRY), 1);
    EXPECT_EQ(cpom_type_is_code65_or_71(&per_vertex, CPOM_STAGE_VERTEX), 0);

    // The block is second in the list, so the search has to go past a symbol that does not match.
    // Clearing the member's stored mask then turns the answer to 0 even though its code is still
    // 64.
    cpom_type_node* with_block[] = {&clip, &per_vertex};
    const cpom_symbol_ptrs block_list = {2, 2, with_block};
    EXPECT_EQ(cpom_symbols_have_code64(&block_list), 1);
    members[0].stored_stages = 0;
    EXPECT_EQ(cpom_symbols_have_code64(&block_list), 0);
    cpom_type_node position = Basic(CPOM_KIND_FLOAT, 4);
    position.type_code = 64;
    cpom_type_node* plain[] = {&position};
    const cpom_symbol_ptrs plain_list = {1, 1, plain};
    EXPECT_EQ(cpom_symbols_have_code64(&plain_list), 1);
    position.stored_stages = 0;
    EXPECT_EQ(cpom_symbols_have_code64(&plain_list), 0);

    // The same questions of the compiler's own records.
    cmpbe_chunk_member records[2] = {};
    records[0].semantics = 64;
    records[0].active = 1;
    records[1].semantics = 65;
    cmpbe_chunk_members block = {};
    block.member_count = 2;
    block.members = records;
    cmpbe_chunk_SYMB symbol = {};
    symbol.semantics = 74;
    symbol.type.members = &block;
    EXPECT_EQ(cpom_symbol_record_has_code65(&symbol), 0) << "the point-size member has no flags";
    // Any non-zero active value counts, here 4. Inside a block the flag is required, whereas the
    // standalone symbol below is accepted on its code alone.
    records[1].active = 4;
    EXPECT_EQ(cpom_symbol_record_has_code65(&symbol), 1);
    cmpbe_chunk_SYMB point_size = {};
    point_size.semantics = 65;
    EXPECT_EQ(cpom_symbol_record_has_code65(&point_size), 1);
}

TEST(CpomTypes, VertexOutputItemsComeFromTheVariantTheNextStageReads)
{
    cmpbe_chunk_ESYM_entry entries[2] = {};
    cmpbe_chunk_EBIN binaries[3] = {};
    // The first binary has a variant that neither query wants and has no exports, so taking the
    // first entry blindly would fail. Without a geometry stage the variant 0x200000 is chosen,
    // with one it is 0x4000.
    binaries[0].variant = 0x80000;
    binaries[1].variant = 0x200000;
    binaries[1].exports = {1, 0, &entries[0]};
    binaries[2].variant = 0x4000;
    binaries[2].exports = {1, 0, &entries[1]};
    cmpbe_chunk_CMMN common = {};
    common.ebin_count = 3;
    common.ebins = binaries;
    cmpbe_chunk_CVER vertex = {};
    vertex.common = &common;
    cmpbe_chunk_DBS2 root = {};
    root.vertex = &vertex;
    EXPECT_EQ(cpom_vertex_output_items(&root), &binaries[1].exports);
    cmpbe_chunk_GEOM geometry = {};
    root.geometry = &geometry;
    EXPECT_EQ(cpom_vertex_output_items(&root), &binaries[2].exports);
    // Shortening the count hides the two matching binaries, and a missing match gives null, as
    // does a missing vertex stage. The non-null results point into the binaries themselves, so
    // they last only as long as those do.
    common.ebin_count = 1;
    EXPECT_EQ(cpom_vertex_output_items(&root), nullptr);
    root.vertex = nullptr;
    EXPECT_EQ(cpom_vertex_output_items(&root), nullptr);
}

TEST(CpomTypes, UniformLookupsReadTheRecordsStageMasks)
{
    cpom_type_node used = Basic(CPOM_KIND_FLOAT, 4);
    used.name = "tint";
    // The node's index selects its entry in records; -1 marks a uniform that has none, and it is
    // handed back to the caller as it is.
    used.index = 1;
    cpom_type_node unused = Basic(CPOM_KIND_FLOAT, 1);
    unused.name = "scale";
    unused.active_stages = unused.stored_stages = 0;
    unused.index = -1;
    cpom_type_node* nodes[] = {&unused, &used};
    cpom_uniform records[2] = {};
    // The record says fragment, while the node built by Basic says vertex. The expected answers, 1
    // for fragment and 0 for vertex, hold only if the record's mask is the one consulted.
    records[1].stage_mask = 0x20;
    // The extra mask starts at slot 6, so bit 1 stands for slot 7, and the query for slot 6 gives
    // 0.
    records[1].extra_mask = 0x2;  // extra slot 7
    cpom_symbol_table table = {};
    table.uniforms.kind = CPOM_RESOURCE_UNIFORMS;
    table.uniforms.symbol_count = 2;
    table.uniforms.symbols = nodes;
    table.uniforms.record_count = 2;
    table.uniforms.records = records;

    int32_t index = 5;
    EXPECT_EQ(cpom_symbols_has_active(&table, &index, "tint"), 1);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(cpom_symbols_has_active(&table, &index, "scale"), 0);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(cpom_symbols_has_active(&table, &index, "absent"), 0);
    EXPECT_EQ(cpom_symbols_active_in_stage(&table, &index, "tint", cpom_stage_slot_of(CPOM_STAGE_FRAGMENT)), 1);
    EXPECT_EQ(cpom_symbols_active_in_stage(&table, &index, "tint", cpom_stage_slot_of(CPOM_STAGE_VERTEX)), 0);
    EXPECT_EQ(cpom_symbols_active_in_stage(&table, &index, "tint", CPOM_STAGE_SLOT_AUX7), 1);
    EXPECT_EQ(cpom_symbols_active_in_stage(&table, &index, "tint", CPOM_STAGE_SLOT_AUX6), 0);
    EXPECT_EQ(cpom_symbols_active_in_stage(&table, &index, "scale", cpom_stage_slot_of(CPOM_STAGE_FRAGMENT)), 0);
}

// The binding is the destination of the variant's first relocation that
// copies from the uniform's own storage place in that stage.
TEST(CpomTypes, StageBindingIsTheDestinationOfTheUniformsRelocation)
{
    cpom_uniform_element vertex_place = {};
    vertex_place.block = 0;
    vertex_place.offset = 32;
    cpom_uniform_element geometry_place = {};
    geometry_place.block = 1;
    geometry_place.offset = 16;
    cpom_uniform records[2] = {};
    records[1].stage_mask = 0x2;
    records[1].extra_mask = 0x1;  // extra slot 6
    records[1].entries[1] = &vertex_place;
    records[1].entries[6] = &geometry_place;
    cpom_symbol_table table = {};
    table.uniforms.record_count = 2;
    table.uniforms.records = records;
    cpom_relocation relocations[3] = {};
    // In these rows the first two values are the source block and offset, and the fourth is the
    // destination. This one shares block 0 with the vertex place but starts at 48 instead of 32,
    // so the search must pass over it.
    relocations[0] = {0, 48, 0, 200, 16, 0, 0, -1};  // another uniform
    relocations[1] = {0, 32, 0, 96, 8, 0, 0, -1};
    relocations[2] = {1, 16, 0, 144, 4, 0, 0, -1};
    cpom_stage_variant variant = {};
    variant.relocation_count = 3;
    variant.relocations = relocations;
    cpom_stage_variant empty = {};
    const cpom_variant_entry holder = {&variant, 0, nullptr, 0};
    const cpom_variant_entry without_ranges = {&empty, 0, nullptr, 0};
    const cpom_variant_entry without_variant = {};

    struct Case {
        const char* what;
        int32_t index;
        uint32_t stage;
        const cpom_variant_entry* holder;
        int status;
        // Status 0 comes with a destination, and status 3 covers every way of finding none. On
        // failure the output keeps its 0xAAAA, so a caller must check the status before using the
        // binding.
        uint32_t binding;
    } cases[] = {
        {"vertex stage", 1, 1, &holder, 0, 96},
        {"extra slot", 1, 6, &holder, 0, 144},
        {"stage not using it", 1, 5, &holder, 3, 0xAAAA},
        {"extra slot not using it", 1, 7, &holder, 3, 0xAAAA},
        {"no entry in the stage", 0, 1, &holder, 3, 0xAAAA},
        {"index -1", -1, 1, &holder, 3, 0xAAAA},
        {"index past the records", 2, 1, &holder, 3, 0xAAAA},
        {"variant without relocations", 1, 1, &without_ranges, 3, 0xAAAA},
        {"holder without variant", 1, 1, &without_variant, 3, 0xAAAA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t binding = 0xAAAA;
        EXPECT_EQ(c.status,
                  cpom_symbols_stage_binding(&table, c.holder, c.index, &binding, cpom_stage_slot_at(c.stage)));
        EXPECT_EQ(c.binding, binding);
    }
    // A relocation at the same offset of another block does not match.
    geometry_place.block = 2;
    uint32_t binding = 0;
    EXPECT_EQ(3, cpom_symbols_stage_binding(&table, &holder, 1, &binding, CPOM_STAGE_SLOT_AUX6));
}

// A vertex stage's outputs: the per-vertex block {vec2 user at 0, vec4
// position, float point size} and two plain outputs.
TEST(CpomTypes, OutputTotalsCountRegistersBelow128AndThePositionOnce)
{
    const auto output = [](uint32_t vector, uint32_t code, int32_t offset, uint16_t stored) {
        cpom_type_node n = Basic(CPOM_KIND_FLOAT, vector);
        for (int32_t& w : n.stage_words) {
            w = -1;
        }
        n.type_code = code;
        n.offset_word = offset;
        n.stored_stages = stored;
        return n;
    };
    cpom_type_node members[3] = {output(2, 0, 0, 0x2), output(4, 64, 12, 0x2), output(1, 65, 28, 0x2)};
    cpom_type_node block = Aggregate(CPOM_KIND_BLOCK, members, 3);
    block.type_code = 74;
    for (int32_t& w : block.stage_words) {
        w = -1;
    }
    block.stage_words[1] = 0;
    cpom_type_node plain = output(3, 0, 40, 0x2);
    cpom_type_node past_registers = output(4, 0, 200, 0x2);
    cpom_type_node other_stage = output(4, 0, 44, 0x20);
    cpom_symbol_entry entries[4] = {{&block, {0, 0}, 0}, {&plain, {0, 0}, 0}, {&past_registers, {0, 0}, 0},
                                    {&other_stage, {0, 0}, 0}};
    const cpom_symbol_list list = {entries, 4, 4};
    // The new object is value-initialised on the heap, and the same one is reused for all the
    // checks below, which is why a total is set to 99 before a call that must overwrite it or
    // leave it alone.
    auto linked = std::make_unique<cpom_linked_program>();

    struct Case {
        const char* what;
        int32_t position_word;
        uint32_t total;
    };
    const Case cases[] = {
        {"position at 12", 12, 8 + 4 + 16 + 12},
        {"position at 130", 130, 8 + 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The offset is written both to the member and to its vertex stage word, so the two agree
        // whichever one is read.
        members[1].offset_word = c.position_word;
        members[1].stage_words[1] = c.position_word;
        linked->output_totals[1] = 99;
        cpom_program_output_totals(CPOM_STAGE_VERTEX, CPOM_STAGE_FRAGMENT, &list, linked.get());
        EXPECT_EQ(linked->output_totals[1], c.total);
    }
    // A fragment stage feeds no stage and is not counted; an empty list
    // gives 0.
    linked->output_totals[5] = 99;
    cpom_program_output_totals(CPOM_STAGE_FRAGMENT, CPOM_STAGE_COUNT, &list, linked.get());
    EXPECT_EQ(linked->output_totals[5], 99u);
    const cpom_symbol_list empty = {};
    cpom_program_output_totals(CPOM_STAGE_VERTEX, CPOM_STAGE_FRAGMENT, &empty, linked.get());
    EXPECT_EQ(linked->output_totals[1], 0u);

    // Tessellation control: patch values count apart.
    cpom_type_node patch_a = output(2, 212, 0, 0x4);
    cpom_type_node patch_b = output(1, 63, 8, 0x4);
    cpom_type_node per_vertex = output(4, 0, 16, 0x4);
    cpom_symbol_entry control[3] = {{&patch_a, {0, 0}, 0}, {&patch_b, {0, 0}, 0}, {&per_vertex, {0, 0}, 0}};
    const cpom_symbol_list control_list = {control, 3, 3};
    // The two patch values, with codes 212 and 63, add 8 + 4 = 12 bytes to patch_total, and the
    // ordinary output puts its 16 in slot 2's total. Neither sum includes the other.
    cpom_program_output_totals(CPOM_STAGE_TESS_CONTROL, CPOM_STAGE_TESS_EVAL, &control_list, linked.get());
    EXPECT_EQ(linked->output_totals[2], 16u);
    EXPECT_EQ(linked->patch_total, 12u);
}

}  // namespace
