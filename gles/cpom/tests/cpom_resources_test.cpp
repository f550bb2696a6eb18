// Resource enumeration over hand-built type trees: the entries arrays,
// structures and blocks unroll into, their names and offsets, the names
// an application may give for them, and block instance numbering.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "gles/cpom/symbols/cpom_resources.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/symbols/cpom_types.h"

namespace {

// The nonzero stage mask is what keeps a node in the enumeration; the last test clears it to 0 and
// the entry disappears.
constexpr uint16_t kVertexStage = 1u << 1;

// Owns the nodes of one test; members are kept contiguous as the trees
// hold them.
struct Trees {
    // A deque does not move its elements when it grows at the end, so the node pointers handed out
    // earlier stay valid while later nodes are added.
    std::deque<cpom_type_node> nodes;
    // The deque keeps each vector in place, so the members pointers taken from data() hold as long
    // as nobody resizes a stored vector.
    std::deque<std::vector<cpom_type_node>> member_lists;

    // Fields not assigned here keep the value-initialised state that emplace_back() gives them;
    // the returned pointer belongs to the tree object.
    cpom_type_node* Basic(const char* name, uint32_t kind = CPOM_KIND_FLOAT, int32_t offset = 0)
    {
        cpom_type_node& n = nodes.emplace_back();
        n.kind = kind;
        n.vector_size = 1;
        n.name = name;
        n.active_stages = kVertexStage;
        n.offset_word = offset;
        n.slots = 1;
        return &n;
    }
    // The element must be built first, because the array borrows its pointer and starts at its
    // offset. bytes is the size of this whole array, which an enclosing array needs as its stride.
    cpom_type_node* Array(const char* name, int32_t size, cpom_type_node* element, int32_t bytes = 0)
    {
        cpom_type_node& n = nodes.emplace_back();
        n.kind = CPOM_KIND_ARRAY;
        n.name = name;
        n.array_size = size;
        n.element = element;
        n.active_stages = kVertexStage;
        n.offset_word = element->offset_word;
        n.size = bytes;
        n.slots = size;
        return &n;
    }
    // Members are copied by value, so changing a node after it was passed in does not reach the
    // aggregate. The copies still share the element pointers of the originals.
    cpom_type_node* Aggregate(const char* name, uint32_t kind, std::vector<cpom_type_node> members, bool extra = false)
    {
        // The vector is moved into its final place before data() is taken from it below.
        std::vector<cpom_type_node>& stored = member_lists.emplace_back(std::move(members));
        cpom_type_node& n = nodes.emplace_back();
        n.kind = kind;
        n.name = name;
        n.member_count = static_cast<uint32_t>(stored.size());
        n.members = stored.data();
        n.active_stages = kVertexStage;
        // For a block, this field carries the mark that its members are named with the block name
        // in front.
        n.row_major = extra ? 1 : 0;
        return &n;
    }
};

// The list borrows the vector's storage, so the vector must outlive the list and must not grow
// while it is in use.
cpom_resource_list List(uint32_t kind, std::vector<cpom_type_node*>& symbols)
{
    cpom_resource_list list{};
    list.kind = kind;
    list.symbol_count = static_cast<uint32_t>(symbols.size());
    list.symbols = symbols.data();
    return list;
}

// Asks for entries 0, 1, 2 and so on until one is refused, so the result also shows that the
// numbering has no gap before its end.
std::vector<std::string> Names(const cpom_resource_list& list)
{
    std::vector<std::string> names;
    for (uint32_t entry = 0;; ++entry) {
        char name[64];
        if (cpom_resources_get(&list, entry, name, sizeof(name), nullptr) == nullptr) {
            return names;
        }
        names.emplace_back(name);
    }
}

TEST(CpomResources, ArraysAndStructuresUnrollIntoNamedEntries)
{
    Trees t;
    // uniform vec4 c[3]; uniform float m[2][3]; struct S { float a; vec2 b[2]; } s[2];
    cpom_type_node* c = t.Array("c", 3, t.Basic("c"));
    // The inner array is 3 floats of 4 bytes, 12 in all; the offset 16 set on the float passes up
    // through both arrays.
    cpom_type_node* m = t.Array("m", 2, t.Array("m", 3, t.Basic("m", CPOM_KIND_FLOAT, 16), 12));
    cpom_type_node* a = t.Basic("a");
    cpom_type_node* b = t.Array("b", 2, t.Basic("b"));
    cpom_type_node* s = t.Array("s", 2, t.Aggregate("s", CPOM_KIND_STRUCT, {*a, *b}));
    std::vector<cpom_type_node*> symbols = {c, m, s};
    const cpom_resource_list list = List(CPOM_RESOURCE_UNIFORMS, symbols);
    // The innermost array of a basic type stays one entry ending in [0], while outer dimensions
    // and structure arrays unroll: 1 entry for c, 2 for m and 2 * 2 for s, numbered 0 to 6.
    EXPECT_EQ(Names(list),
              (std::vector<std::string>{"c[0]", "m[0][0]", "m[1][0]", "s[0].a", "s[0].b[0]", "s[1].a", "s[1].b[0]"}));
    struct Case {
        const char* name;
        int32_t entry;
    };
    // A left-out index counts as 0, so "m[1]" finds m[1][0] and "s.a" finds s[0].a. An innermost
    // index other than 0 is refused, as are a leading zero, an index past the end and a name that
    // stops at a structure.
    const Case cases[] = {
        {"c", 0},        {"c[0]", 0},      {"c[1]", -1},       {"c[00]", -1},  {"m[0][0]", 1},   {"m[1][0]", 2},
        {"m[1]", 2},     {"m[0][1]", -1},  {"m[2][0]", -1},    {"s.a", 3},     {"s[1].a", 5},    {"s[1].b", 6},
        {"s[1].b[1]", -1}, {"s[1]", -1},   {"s[1].c", -1},     {"x", -1},      {"c.x", -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(cpom_resources_index_by_name(&list, k.name), k.entry);
    }
    // m[1][0] lies one inner array (12 bytes) past m's offset.
    int32_t offset = -1;
    // The property length leaves out the terminator: "m[1][0]" has 7 characters.
    uint32_t length = 0;
    ASSERT_NE(cpom_resources_query_property(&list, 2, &offset, &length), nullptr);
    EXPECT_EQ(offset, 16 + 12);
    EXPECT_EQ(length, 7u);
    // Names are cut to the buffer; size 1 holds the terminator only, size
    // 0 receives nothing.
    char name[4] = {'x', 'x', 'x', 'x'};
    cpom_resources_get(&list, 1, name, 4, nullptr);
    EXPECT_STREQ(name, "m[0");
    name[0] = 'x';
    cpom_resources_get(&list, 1, name, 1, nullptr);
    EXPECT_EQ(name[0], '\0');
    name[0] = 'x';
    cpom_resources_get(&list, 1, name, 0, nullptr);
    EXPECT_EQ(name[0], 'x');
    // Starts at 0 so that the -1 below must have been written by the refused call.
    int32_t missing = 0;
    EXPECT_EQ(cpom_resources_get(&list, 7, name, sizeof(name), &missing), nullptr);
    EXPECT_EQ(missing, -1);
}

TEST(CpomResources, BlockInstancesAndMembers)
{
    Trees t;
    cpom_type_node* x = t.Basic("x");
    cpom_type_node* block = t.Array("Block", 4, t.Aggregate("Block", CPOM_KIND_BLOCK, {*x}, true));
    cpom_type_node* y = t.Basic("y");
    cpom_type_node* plain = t.Aggregate("Plain", CPOM_KIND_BLOCK, {*y});
    std::vector<cpom_type_node*> symbols = {block, plain};
    // Block instances are numbered through the symbols in order: Block takes 0 to 3 and Plain
    // takes 4, so 5 is the first number without a block.
    const cpom_resource_list list = List(CPOM_RESOURCE_UNIFORM_BLOCKS, symbols);
    // Members once for all instances; a block without its extra record
    // names its members alone.
    EXPECT_EQ(Names(list), (std::vector<std::string>{"Block.x", "y"}));
    struct Case {
        const char* name;
        int32_t block;
    };
    // The bare name of a block array means its instance 0, whereas Plain, which is no array,
    // refuses an index.
    for (const Case& k : {Case{"Block", 0}, Case{"Block[2]", 2}, Case{"Block[4]", -1}, Case{"Block[02]", -1},
                          Case{"Block.x", -1}, Case{"Plain", 4}, Case{"Plain[0]", -1}}) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(cpom_blocks_index_by_name(&list, k.name), k.block);
    }
    char name[16] = {};
    // Writing returns the characters without the terminator, 8 for "Block[3]", while the length
    // query below counts it and gives 9.
    EXPECT_EQ(cpom_blocks_write_name(&list, 3, name, sizeof(name)), 8);
    EXPECT_STREQ(name, "Block[3]");
    EXPECT_EQ(cpom_blocks_name_length_of(&list, 3), 9u);
    EXPECT_EQ(cpom_blocks_name_length_of(&list, 4), 6u);
    EXPECT_EQ(cpom_blocks_name_length_of(&list, 5), 0u);
    EXPECT_EQ(cpom_blocks_write_name(&list, 5, name, sizeof(name)), -1);
    int32_t members[2] = {-1, -1};
    // Member indices are the base 10 plus the entry number. Instance 2 shares Block.x, entry 0,
    // with the other instances and gives 10; Plain's y is entry 1 and gives 11.
    EXPECT_EQ(cpom_blocks_collect_members(&list, 2, 10, members, 2), 1u);
    EXPECT_EQ(members[0], 10);
    EXPECT_EQ(cpom_blocks_collect_members(&list, 4, 10, members, 2), 1u);
    EXPECT_EQ(members[0], 11);
}

TEST(CpomResources, UnsizedAndBufferVariableTopLevelsEnumerateOnce)
{
    Trees t;
    // A storage block member float v[] and float w[2][3] at its top level.
    cpom_type_node* v = t.Array("v", 0, t.Basic("v"));
    // As a uniform, such an array would give w[0][0] and w[1][0]; the top level of a storage block
    // gives the first alone.
    cpom_type_node* w = t.Array("w", 2, t.Array("w", 3, t.Basic("w")));
    cpom_type_node* storage = t.Aggregate("Storage", CPOM_KIND_BLOCK, {*v, *w});
    std::vector<cpom_type_node*> blocks = {storage};
    const cpom_resource_list buffer_variables = List(CPOM_RESOURCE_STORAGE_BLOCKS, blocks);
    EXPECT_EQ(Names(buffer_variables), (std::vector<std::string>{"v[0]", "w[0][0]"}));
    EXPECT_EQ(cpom_resources_index_by_name(&buffer_variables, "v[1]"), -1);
    EXPECT_EQ(cpom_resources_index_by_name(&buffer_variables, "w[1][0]"), -1);
    // An input of the implicit per-vertex dimension.
    cpom_type_node* input = t.Basic("v");
    // The node itself is no array; this flag alone gives its name the [0].
    input->unsized = 1;
    std::vector<cpom_type_node*> inputs = {input};
    const cpom_resource_list list = List(CPOM_RESOURCE_INPUTS, inputs);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"v[0]"}));
    EXPECT_EQ(cpom_resources_index_by_name(&list, "v"), 0);
    // Inactive nodes contribute nothing.
    input->active_stages = 0;
    // The list holds a pointer to the node, so the cleared mask takes effect without building the
    // list again.
    EXPECT_TRUE(Names(list).empty());
}

}  // namespace
