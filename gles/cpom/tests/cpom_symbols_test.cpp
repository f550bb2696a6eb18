// The link's list sorts and block numbering, the symbol table's counting,
// name resolution and atomic-counter buffers, the input register table, the
// uniform record slot accessors and program instances' storage and stores,
// on hand-made type trees.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cpom_context_fixture.h"
#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/cpom/link/cpom_gather.h"
#include "gles/cpom/cpom_info_log.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/link/cpom_link_later.h"
#include "gles/cpom/link/cpom_locations.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/symbols/cpom_uniform.h"

namespace symbols_test {

// Owns the nodes of one test.
struct Trees {
    // A deque keeps the addresses of its elements when it grows at the end, so the pointers that
    // Node hands out stay valid while a test adds more nodes. A vector could move the nodes and
    // leave element pointers, lists and uniform elements dangling.
    std::deque<cpom_type_node> nodes;
    // Holds the member arrays that block nodes point into. The outer deque never moves an inner
    // vector when another is added, and nothing here resizes an inner vector after its data
    // pointer is taken.
    std::deque<std::vector<cpom_type_node>> member_arrays;

    // Gives a node the state of a symbol nobody has placed yet: location, binding and index are
    // -1, and it takes one slot of four bytes. The default stage mask 0x20 is bit 5, the fragment
    // stage; passing 0 makes an inactive symbol, and 0x2 one of the vertex stage.
    cpom_type_node* Node(uint32_t kind, const char* name, uint16_t active = 0x20)
    {
        cpom_type_node& n = nodes.emplace_back();
        n.kind = kind;
        n.name = name;
        n.active_stages = active;
        n.stored_stages = active;
        n.location = -1;
        n.binding = -1;
        n.index = -1;
        n.slots = 1;
        n.size = 4;
        return &n;
    }
    // Slots multiply through nested arrays: an array of 2 over an array of 3 plain nodes gets 2 *
    // 3 = 6, and a count of 0 gives 0. Stage mask and binding are taken from the element at this
    // moment, so a later change to the element does not reach the array node.
    cpom_type_node* Array(cpom_type_node* element, int32_t count, const char* name)
    {
        cpom_type_node* n = Node(CPOM_KIND_ARRAY, name, element->active_stages);
        n->element = element;
        n->array_size = count;
        n->slots = element->slots * count;
        n->binding = element->binding;
        return n;
    }
    // The node keeps the single slot and the unset location that Node gave it, whatever its
    // members are, so a test that needs more sets slots or location afterwards. The members come
    // in by value: changes the caller makes to its own vector after the call do not reach the
    // block.
    cpom_type_node* Block(const char* name, std::vector<cpom_type_node> members, uint16_t active = 0x20)
    {
        cpom_type_node* n = Node(CPOM_KIND_BLOCK, name, active);
        auto& array = member_arrays.emplace_back(std::move(members));
        n->member_count = static_cast<uint32_t>(array.size());
        // The pointer is taken after the vector has moved into member_arrays, so it refers to
        // storage that lives as long as the Trees object and not to the parameter, which is gone
        // on return.
        n->members = array.data();
        return n;
    }
};

// Returns a node by value, because Block needs its members side by side in one array. Unlike Node
// it leaves index at 0 instead of -1.
cpom_type_node Member(const char* name, uint16_t active = 0x20)
{
    cpom_type_node n = {};
    n.kind = CPOM_KIND_FLOAT;
    n.name = name;
    n.active_stages = active;
    n.stored_stages = active;
    n.location = -1;
    n.binding = -1;
    n.slots = 1;
    n.size = 4;
    return n;
}

// Wraps hand-made nodes in the list form the link functions take. The list points into this
// object's own vector, so a copied cpom_symbol_list works only while the List it came from is
// alive, and a test that pushes more entries has to set the list again.
struct List {
    std::vector<cpom_symbol_entry> entries;
    cpom_symbol_list list = {};

    explicit List(std::initializer_list<cpom_type_node*> nodes)
    {
        for (cpom_type_node* n : nodes) {
            entries.push_back({n, {0, 0}, 0});
        }
        list.entries = entries.data();
        // count is the room in the list and next the number of entries in use. They are equal here
        // because the list is handed over full.
        list.count = entries.size();
        list.next = entries.size();
    }
    // Walks up to next, so it shows the entries in use in their present order. That is how the
    // sort tests read their result.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (uint64_t i = 0; i < list.next; ++i) {
            names.push_back(list.entries[i].node->name);
        }
        return names;
    }
};

// The tests in all the namespaces below use this one class through using declarations, since
// googletest requires tests of one suite name to share one fixture class. A fresh object is made
// for each test, so trees starts empty and its nodes last until the test body is over.
class CpomSymbols : public cpom_test::CpomContext {
protected:
    CpomSymbols() : CpomContext(true) {}
    Trees trees;
};

// The expected order has three groups: located symbols by rising location, then other names
// alphabetically, then gl_ names. The last group keeps its order of arrival: gl_Position was
// listed before gl_FragCoord and stays there, although the alphabet would swap them.
TEST_F(CpomSymbols, SortByLocationPutsLocatedFirstThenNamesThenBuiltins)
{
    cpom_type_node* b = trees.Node(CPOM_KIND_FLOAT, "b");
    cpom_type_node* gl_a = trees.Node(CPOM_KIND_FLOAT, "gl_Position");
    cpom_type_node* at5 = trees.Node(CPOM_KIND_FLOAT, "z5");
    at5->location = 5;
    cpom_type_node* a = trees.Node(CPOM_KIND_FLOAT, "a");
    cpom_type_node* at1 = trees.Node(CPOM_KIND_FLOAT, "y1");
    at1->location = 1;
    cpom_type_node* gl_b = trees.Node(CPOM_KIND_FLOAT, "gl_FragCoord");
    cpom_type_node* a_again = trees.Node(CPOM_KIND_FLOAT, "a");
    List list({b, gl_a, at5, a, at1, gl_b, a_again});
    ASSERT_EQ(cpom_symbols_sort_by_location(context, &list.list, 0), GLES_STATUS_OK);
    EXPECT_EQ(list.Names(),
              (std::vector<std::string>{"y1", "z5", "a", "a", "b", "gl_Position", "gl_FragCoord"}));
    EXPECT_EQ(list.list.entries[2].node, a);  // equal names keep their order
    EXPECT_EQ(list.list.entries[3].node, a_again);

    cpom_type_node* live = trees.Node(CPOM_KIND_FLOAT, "live");
    // The inactive gl_ node is put first in the list and must come out last, behind the inactive
    // plain one. The two live nodes keep their relative order.
    cpom_type_node* driver = trees.Node(CPOM_KIND_FLOAT, "gl_orvanta_Thing", 0);
    cpom_type_node* idle = trees.Node(CPOM_KIND_FLOAT, "idle", 0);
    cpom_type_node* live2 = trees.Node(CPOM_KIND_FLOAT, "live2");
    List uniforms({driver, live, idle, live2});
    ASSERT_EQ(cpom_symbols_sort_active_first(context, &uniforms.list), GLES_STATUS_OK);
    EXPECT_EQ(uniforms.Names(), (std::vector<std::string>{"live", "live2", "idle", "gl_orvanta_Thing"}));
}

// Block numbers are handed out per array element. The array of three takes 0, 1 and 2, so the next
// block starts at 3, and the plain float between them uses up no number.
TEST_F(CpomSymbols, BlocksAreNumberedAcrossArraysOfBlocks)
{
    // Member y has no stage, so the block counts one active member, while its slot_total is still
    // set along with the rest of the tree.
    cpom_type_node* first = trees.Array(trees.Block("First", {Member("x"), Member("y", 0)}), 3, "first");
    cpom_type_node* plain = trees.Node(CPOM_KIND_FLOAT, "plain");
    cpom_type_node* second = trees.Block("Second", {Member("z")});
    List list({first, plain, second});
    cpom_link_number_blocks(&list.list, CPOM_RESOURCE_UNIFORM_BLOCKS);
    EXPECT_EQ(first->slot_total, 0);
    EXPECT_EQ(first->element->slot_total, 0);
    EXPECT_EQ(first->element->members[1].slot_total, 0);
    EXPECT_EQ(second->slot_total, 3);
    EXPECT_EQ(second->members[0].slot_total, 3);
    EXPECT_EQ(plain->slot_total, 0);  // not a block: untouched
    EXPECT_EQ(first->element->element_size, 1u);  // one active member
    EXPECT_EQ(second->element_size, 1u);

    cpom_resource_list blocks = {};
    blocks.kind = CPOM_RESOURCE_UNIFORM_BLOCKS;
    cpom_type_node* nodes[] = {first, second};
    blocks.symbols = nodes;
    blocks.symbol_count = 2;
    // Number 2 is the third element of the array and so leads back to the array node. Number 3 is
    // the second symbol, and 4 is one past the last block, which the lookups answer with null or
    // 0.
    EXPECT_EQ(cpom_blocks_symbol(&blocks, 2), first);
    EXPECT_EQ(cpom_blocks_symbol(&blocks, 3), second);
    EXPECT_EQ(cpom_blocks_symbol(&blocks, 4), nullptr);
    EXPECT_EQ(cpom_blocks_member_count(&blocks, 1), 1u);
    EXPECT_EQ(cpom_blocks_max_members(&blocks), 1u);
    EXPECT_EQ(cpom_blocks_is_referenced(&blocks, 3), 1u);
    EXPECT_EQ(cpom_blocks_referenced_by_stage(&blocks, 3, CPOM_STAGE_FRAGMENT), 1u);
    EXPECT_EQ(cpom_blocks_referenced_by_stage(&blocks, 3, CPOM_STAGE_VERTEX), 0u);
    EXPECT_EQ(cpom_blocks_is_referenced(&blocks, 4), 0u) << "no block 4";
    // Set by hand because this list is put together in the test: three elements of the array plus
    // one single block. The expected length of 8 is that of the characters alone, without a
    // terminator.
    blocks.instances = 4;
    // "first[2]" is the longest instance name.
    EXPECT_EQ(cpom_blocks_max_name_length(&blocks), 8u);
}

// The last argument chooses how hard to look. With 0 the unknown name c finds nothing; with 1 the
// search falls back to location 2, which both nodes have, and returns the later one, position 1;
// with 2 it finds nothing again.
TEST_F(CpomSymbols, FindMatchByNameThenByTheLastEqualLocation)
{
    cpom_type_node* a = trees.Node(CPOM_KIND_FLOAT, "a");
    a->location = 2;
    cpom_type_node* b = trees.Node(CPOM_KIND_FLOAT, "b");
    b->location = 2;
    b->list_index = 7;
    List list({a, b});
    cpom_type_node* probe = trees.Node(CPOM_KIND_FLOAT, "c");
    probe->location = 2;
    EXPECT_EQ(cpom_symbol_list_find_match(&list.list, probe, 0), -1);
    EXPECT_EQ(cpom_symbol_list_find_match(&list.list, probe, 1), 1);
    EXPECT_EQ(cpom_symbol_list_find_match(&list.list, probe, 2), -1);
    // Now a name match exists at position 0 while the last equal location is still at position 1.
    // The answer 0 shows that the name is preferred over the location.
    probe->name = "a";
    EXPECT_EQ(cpom_symbol_list_find_match(&list.list, probe, 1), 0);
    // The search compares the list_index stored in the node but returns the position in the list,
    // so 7 gives 1.
    EXPECT_EQ(cpom_symbol_list_find_list_index(&list.list, 7), 1);
    EXPECT_EQ(cpom_symbol_list_find_list_index(&list.list, 8), -1);
}

// A resolved index is the node's first index plus the subscript: a starts at 10, so a[3] is 13,
// and the bare name means the same as a[0]. Subscripts that are empty, have a leading zero, lack
// the closing bracket or reach the array size of 4 are refused, as is a member access on a plain
// float.
TEST_F(CpomSymbols, NamesResolveWithWellFormedSubscriptsOnly)
{
    cpom_type_node* a = trees.Array(trees.Node(CPOM_KIND_FLOAT, "a"), 4, "a");
    a->index = 10;
    cpom_type_node* nodes[] = {trees.Node(CPOM_KIND_FLOAT, "before"), a};
    nodes[0]->index = 9;
    cpom_resource_list list = {};
    list.kind = CPOM_RESOURCE_UNIFORMS;
    list.symbols = nodes;
    list.symbol_count = 2;
    struct Case {
        const char* name;
        int32_t index;  // -1: unresolved
    };
    const Case cases[] = {{"a[01]", -1}, {"a[]", -1}, {"a[0]", 10}, {"a[3]", 13}, {"a[4]", -1},
                          {"a", 10},     {"a.x", -1}, {"a[0", -1},  {"b", -1},    {"before", 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no case expects, so the unresolved cases also prove that a failed
        // lookup writes -1 and does not leave the caller's variable as it was.
        int32_t index = 99;
        const cpom_type_node* node = cpom_symbols_find(&list, c.name, &index);
        EXPECT_EQ(node != nullptr, c.index != -1);
        EXPECT_EQ(index, c.index);
    }
}

// The member is looked up as power, not Lights.power. Records count on from the block's index 4:
// color takes 4, the inactive member is passed over, and power gets 5. The top node reported with
// it is the block that holds the member.
TEST_F(CpomSymbols, MembersOfABlockWithoutInstanceNameResolveByTheirOwnNames)
{
    cpom_type_node* block = trees.Block("Lights", {Member("color"), Member("unused", 0), Member("power")});
    block->index = 4;
    cpom_type_node* nodes[] = {block};
    int32_t record = 0, total = 0, size = 0;
    const cpom_type_node* top = nullptr;
    const cpom_type_node* power = cpom_symbols_resolve(nodes, 1, "power", 0, &record, &total, &size, &top);
    ASSERT_NE(power, nullptr);
    EXPECT_STREQ(power->name, "power");
    EXPECT_EQ(top, block);
    EXPECT_EQ(record, 5);  // the inactive member takes no record
    // The same name with 1 as the fourth argument is not resolved, so members are found by their
    // bare names only when that argument is 0.
    EXPECT_EQ(cpom_symbols_resolve(nodes, 1, "power", 1, &record, &total, &size, &top), nullptr);
}

// The innermost dimension of an array does not multiply the entries: v[4] is one entry and m[2][3]
// is two. The array b with count 0, taken as a storage block, still counts as one entry and not as
// none.
TEST_F(CpomSymbols, EntryCountsFollowTheArrayRules)
{
    cpom_type_node* v = trees.Array(trees.Node(CPOM_KIND_FLOAT, "v"), 4, "v");
    cpom_type_node* m = trees.Array(trees.Array(trees.Node(CPOM_KIND_FLOAT, "m"), 3, "m"), 2, "m");
    cpom_type_node* b = trees.Array(trees.Node(CPOM_KIND_FLOAT, "b"), 0, "b");
    EXPECT_EQ(cpom_symbol_active_entries(v, CPOM_RESOURCE_UNIFORMS), 1u);
    EXPECT_EQ(cpom_symbol_active_entries(m, CPOM_RESOURCE_UNIFORMS), 2u);
    EXPECT_EQ(cpom_symbol_active_entries(b, CPOM_RESOURCE_STORAGE_BLOCKS), 1u);
    // Only the element is made inactive; the array node keeps the mask it copied when it was
    // built. The result 0 shows that activity is read from the innermost node.
    v->element->active_stages = 0;
    EXPECT_EQ(cpom_symbol_active_entries(v, CPOM_RESOURCE_UNIFORMS), 0u);
}

// Two counters share binding 3 and one has binding 1. The buffers come out in the order in which
// the bindings first appear, so binding 3 is buffer 0 although 1 is the smaller number.
TEST_F(CpomSymbols, CountersGiveOneBufferPerBindingInOrderOfFirstUse)
{
    cpom_type_node* c0 = trees.Node(CPOM_KIND_COUNTER, "c0");
    c0->binding = 3;
    c0->data_type = 0;
    cpom_type_node* c1 = trees.Node(CPOM_KIND_COUNTER, "c1");
    c1->binding = 3;
    // For a counter node data_type holds its byte offset in the buffer. A buffer's size is where
    // its furthest counter ends: 8 + 4 = 12 bytes for binding 3 and 4 + 4 = 8 for binding 1.
    c1->data_type = 8;
    cpom_type_node* c2 = trees.Node(CPOM_KIND_COUNTER, "c2");
    c2->binding = 1;
    c2->data_type = 4;
    cpom_type_node* frag = trees.Node(CPOM_KIND_FLOAT, "gl_FragCoord_xy");
    cpom_type_node* fz = trees.Node(CPOM_KIND_FLOAT, "gl_FragCoord_z");
    cpom_type_node* uniform = trees.Node(CPOM_KIND_FLOAT, "u");
    cpom_type_node* idle = trees.Node(CPOM_KIND_FLOAT, "idle", 0);
    cpom_type_node* counters[] = {c0, c1, c2};
    // The idle node stands between u and the two gl_FragCoord parts on purpose: a walk that stops
    // at the first inactive node sees one entry here, while a count over the whole list also
    // reaches what follows.
    cpom_type_node* uniforms[] = {uniform, idle, frag, fz};
    cpom_symbol_table_sources sources = {};
    // Resource kinds are numbered from 1 while the lists start at 0, hence the - 1 in both index
    // expressions.
    sources.lists[CPOM_RESOURCE_COUNTERS - 1] = {3, 3, counters};
    sources.lists[CPOM_RESOURCE_UNIFORMS - 1] = {4, 3, uniforms};
    cpom_symbol_table table = {};
    ASSERT_EQ(cpom_symbol_table_build(context, &table, &sources), GLES_STATUS_OK);
    ASSERT_EQ(table.buffer_count, 2u);
    EXPECT_EQ(cpom_atomic_buffers_binding(&table, 0), 3);
    EXPECT_EQ(cpom_atomic_buffers_binding(&table, 1), 1);
    EXPECT_EQ(cpom_atomic_buffers_binding(&table, 2), -1);
    EXPECT_EQ(cpom_atomic_buffers_counter_count(&table, 0), 2);
    EXPECT_EQ(cpom_atomic_buffers_data_size(&table, 0), 12u);
    EXPECT_EQ(cpom_atomic_buffers_data_size(&table, 1), 8u);
    EXPECT_EQ(cpom_atomic_buffers_index_of_binding(&table, 1), 1);
    EXPECT_EQ(cpom_atomic_buffers_max_counters(&table), 2u);
    // Each buffer's counters, by their counter entries in node order.
    int32_t members[3] = {-1, -1, -1};
    // The return value says how many entries were written, and the rest of the array is left as it
    // was. The second call writes one, so members[0] becomes 2, the entry of c2.
    EXPECT_EQ(cpom_atomic_buffers_members(&table, 0, members), 2u);
    EXPECT_EQ(members[0], 0);
    EXPECT_EQ(members[1], 1);
    EXPECT_EQ(cpom_atomic_buffers_members(&table, 1, members), 1u);
    EXPECT_EQ(members[0], 2);
    EXPECT_EQ(cpom_atomic_buffers_members(&table, 2, members), 0u) << "past the end nothing matches";
    EXPECT_EQ(cpom_atomic_buffers_referenced_by_stage(&table, 1, CPOM_STAGE_FRAGMENT), 1u);
    EXPECT_EQ(cpom_atomic_buffers_referenced_by_stage(&table, 1, CPOM_STAGE_VERTEX), 0u);
    EXPECT_EQ(cpom_atomic_buffers_referenced_by_stage(&table, 2, CPOM_STAGE_FRAGMENT), 0u);
    // Kind 6 has no records: a record index is its own location.
    EXPECT_EQ(cpom_resources_record_location(&table.counters, 4), 4);
    // The walk of kind 1 stops at the first inactive node.
    EXPECT_EQ(table.kind1_locations, 1u);
    EXPECT_EQ(table.kind1_entries, 1u);
    // The build changes the nodes it is given: the _xy part is renamed to the full built-in name
    // and the _z part loses its stages, so the two halves count as one symbol. Together with u
    // that makes two active entries, of which one is the user's.
    EXPECT_STREQ(frag->name, "gl_FragCoord");
    EXPECT_EQ(fz->active_stages, 0);
    EXPECT_EQ(table.uniforms.active_entries, 2u);
    EXPECT_EQ(table.uniforms.user_symbols, 1u);
    cpom_symbol_table_free(&table);
}

// Each record describes one register of an input; the fourth value is its location and the second
// its component count. The table keeps the locations in record order but indexes the component
// counts by location, so location 3 is read back as component_counts[3].
TEST_F(CpomSymbols, InputRegisterTableRefusesLocationsPastSixteen)
{
    cpom_linked_program linked = {};
    cpom_range_record records[2] = {};
    records[0] = {0, 4, 0, 3, 0, 1, "a", 0, 0};
    records[1] = {1, 4, 4, 4, 0, 1, "a", 0, 0};
    cpom_info_log log;
    cpom_info_log_init(&log);
    ASSERT_EQ(cpom_linked_store_variant_counts(&linked, 1, records, 2, &log), GLES_STATUS_OK);
    EXPECT_EQ(linked.input_registers[1].count, 2);
    EXPECT_EQ(linked.input_registers[1].locations[1], 4);
    EXPECT_EQ(linked.input_registers[1].component_counts[3], 4);
    EXPECT_EQ(linked.input_registers[1].component_counts[4], 4);

    // Valid locations are 0 to 15, so 16 is the first one refused. The first record is still valid
    // at location 3, yet the count stays 0 below: a failing call stores no part of the table.
    records[1].location = 16;
    cpom_linked_program other = {};
    EXPECT_EQ(cpom_linked_store_variant_counts(&other, 1, records, 2, &log), GLES_STATUS_FAILED);
    EXPECT_STREQ(cpom_info_log_text(&log), "L0001 Vertex input 'a' at location 16 is beyond the last location 15.\n");
    EXPECT_EQ(other.input_registers[1].count, 0);
    // Zero-filled records all carry location 0, so none of them is past the last location. The
    // call fails all the same with seventeen of them, and it has to cope without a log to write
    // to.
    std::vector<cpom_range_record> many(17);
    EXPECT_EQ(cpom_linked_store_variant_counts(&other, 0, many.data(), 17, nullptr), GLES_STATUS_FAILED);
    cpom_info_log_clear(&log);
}

// A uniform record keeps one pointer per stage slot and a mask that says which of them count. The
// accessors answer for the first used slot or for a named one, and a slot whose bit is clear gives
// a fixed value: 0xFFFF as a location or -1 as a word.
TEST_F(CpomSymbols, UniformSlotAccessorsReadOnlyUsedSlots)
{
    cpom_type_node* node = trees.Node(CPOM_KIND_FLOAT, "u");
    node->size = 16;
    // The accessors read an element's words by position: format, elements
    // left in the array, byte size, storage block.
    cpom_uniform_element element{};
    element.format = 7;
    element.remaining = 3;
    element.size = 16;
    element.block = 2;
    element.offset = 48;
    element.node = node;
    element.used = 1;
    cpom_uniform record = {};
    record.kind = CPOM_UNIFORM_DEFAULT;
    // The stage list packs slot numbers in groups of three bits and closes with 6. Adding the
    // fragment slot puts 5 in front of the closing value: 5 | (6 << 3) = 53.
    record.stage_list = CPOM_PACKED_LIST_END;
    cpom_uniform_set_stage_entry(&record, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT), &element);
    EXPECT_EQ(record.stage_mask, 0x20);
    EXPECT_EQ(record.stage_list, 5u | (6u << 3));
    EXPECT_EQ(cpom_uniform_get_type_info(&record), node);
    EXPECT_EQ(cpom_uniform_first_entry_word0(&record), 7u);
    EXPECT_EQ(cpom_uniform_first_entry_word1(&record), 3u);
    EXPECT_EQ(cpom_uniform_first_entry_word2(&record), 16u);
    EXPECT_EQ(cpom_uniform_first_entry_word3(&record), 2u);
    EXPECT_EQ(cpom_uniform_first_node_size(&record), 16);
    EXPECT_EQ(cpom_uniform_stage_location(&record, cpom_stage_slot_of(CPOM_STAGE_VERTEX)), 0xFFFF);
    EXPECT_EQ(cpom_uniform_stage_entry_word0(&record, cpom_stage_slot_of(CPOM_STAGE_VERTEX)), -1);

    // This record gets only the two auxiliary slots and has no ordinary stage. They go to a mask
    // and a list of their own: bits 6 and 7 make 0xC0, and the list names them 0 and 1 before the
    // closing 6.
    cpom_uniform extra = {};
    record.entries[1] = &element;  // a stale pointer without its bit
    cpom_uniform_set_stage_entry(&extra, CPOM_STAGE_SLOT_AUX6, &element);
    cpom_uniform_set_stage_entry(&extra, CPOM_STAGE_SLOT_AUX7, &element);
    EXPECT_EQ(extra.extra_mask, 0xC0);
    EXPECT_EQ(extra.extra_list, 0u | (1u << 3) | (6u << 6));
    EXPECT_EQ(cpom_uniform_first_entry_word0(&extra), 7u);  // slot 6 by fallback
    // With no ordinary stage in the record these two accessors do not fall back to the auxiliary
    // slots as the word accessor does; they give 0 and 255.
    EXPECT_EQ(cpom_uniform_first_stage_value(&extra), 0u);
    EXPECT_EQ(cpom_uniform_first_stage_word1(&extra), 255);
    // The same question as before, now that entries[1] holds a real pointer. The answer must still
    // be -1, because bit 1 of stage_mask is clear; code that tested the pointer alone would read
    // the stale entry.
    EXPECT_EQ(cpom_uniform_stage_entry_word0(&record, cpom_stage_slot_of(CPOM_STAGE_VERTEX)), -1);
}

}  // namespace symbols_test

namespace instance_test {

using symbols_test::CpomSymbols;

// Drops the test's reference when the pointer goes out of scope, also when an ASSERT leaves the
// test early. An instance holds a reference to its program, so the two may be released in either
// order.
struct InstanceDeleter {
    void operator()(cpom_program_instance* instance) const { cpom_program_instance_release(instance); }
};
struct LinkedDeleter {
    void operator()(cpom_linked_program* program) const { cpom_linked_program_release(program); }
};

// A vertex+fragment linked program whose fragment stage has storage blocks
// of the given sizes and two sampler slots.
std::unique_ptr<cpom_linked_program, LinkedDeleter> TwoStageProgram(cctx_context* context,
                                                                   std::vector<uint64_t> fragment_sizes)
{
    // Mask 0x22 is bits 1 and 5, the vertex and the fragment stage, and the same numbers index the
    // executables below. The caller gets the first reference to the program.
    std::unique_ptr<cpom_linked_program, LinkedDeleter> linked(cpom_linked_program_create(context, 0x22));
    for (uint32_t stage : {1u, 5u}) {
        // The vertex stage has one block of 32 bytes in every test, which is why the caller
        // storage tests below pass 32 bytes for it.
        const std::vector<uint64_t> sizes = stage == 5 ? fragment_sizes : std::vector<uint64_t>{32};
        // The sizes are handed over in an array from the library's own allocator, and nothing here
        // frees it after the hand-over. Passing the local vector's data would leave a pointer that
        // dies with this loop step.
        auto* copy = static_cast<uint64_t*>(cpom_calloc(sizes.size(), sizeof(uint64_t)));
        std::copy(sizes.begin(), sizes.end(), copy);
        cpom_stage_executable_set_buffer_sizes(linked->executables[stage], copy, static_cast<uint32_t>(sizes.size()),
                                               0);
        // The first count is the number of sampler slots; the sampler test below relies on there
        // being two records in a stage's table.
        const cpom_executable_counts counts = {2, 0, 0, 0};
        cpom_stage_executable_set_counts(linked->executables[stage], &counts);
    }
    return linked;
}

// Blocks are rounded up to units of 16 bytes, and an empty one still takes a unit. Sizes 0, 20 and
// 16 become 16, 32 and 16 bytes, which gives offsets 0, 16 and 48 and 64 bytes in all.
TEST_F(CpomSymbols, StorageBlocksAreLaidOutInWholeUnits)
{
    auto linked = TwoStageProgram(context, {0, 20, 16});
    std::unique_ptr<cpom_program_instance, InstanceDeleter> instance(cpom_program_instance_create(context, linked.get()));
    ASSERT_NE(instance, nullptr);
    // One reference is the test's and one the instance's, so the program outlives any instance
    // that still uses it.
    EXPECT_EQ(linked->reference_count, 2);
    const cpom_uniform_storage* storage = instance->stages[5]->storage;
    ASSERT_EQ(storage->block_count, 3u);
    EXPECT_EQ(storage->blocks[0].offset, 0u);
    EXPECT_EQ(storage->blocks[1].offset, 16u);
    EXPECT_EQ(storage->blocks[2].offset, 48u);
    EXPECT_EQ(storage->blocks[1].units, 2u);
    EXPECT_EQ(storage->total_size, 64u);
    // Stage 0 is not in the program's mask 0x22, so the instance has no state for it. Code that
    // walks the stages has to test for null.
    EXPECT_EQ(instance->stages[0], nullptr);
    EXPECT_EQ(instance->stages[5]->atomic_builtin, -1);
    EXPECT_EQ(instance->stages[1]->atomic_builtin, -1);
}

// The size passed to a store is that of the source values. Four floats are 16 bytes going in and 8
// bytes in memory once they are halves, and the store must write no more than the converted size.
TEST_F(CpomSymbols, StoresConvertToTheStagesForm)
{
    auto linked = TwoStageProgram(context, {64});
    std::unique_ptr<cpom_program_instance, InstanceDeleter> instance(cpom_program_instance_create(context, linked.get()));
    ASSERT_NE(instance, nullptr);
    cpom_type_node* node = trees.Node(CPOM_KIND_FLOAT, "v");
    node->data_type = 2;
    cpom_uniform_element element{};
    // A byte offset into the stage's storage. With 16, the values land at memory + 16, and the
    // byte before them can be checked as well as the one after.
    element.offset = 16;
    element.node = node;
    element.used = 1;
    cpom_uniform uniform = {};
    cpom_uniform_set_stage_entry(&uniform, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT), &element);
    uniform.storage_flag = 1;
    uint8_t* memory = instance->stages[5]->storage->memory;
    // Read before the stores so that the test can check the number of steps without depending on
    // the value the counter starts from.
    const uint32_t before = instance->stages[5]->storage->change_counter;

    // The expected bytes are in little-endian order: 1.0 as a half is 0x3C00 and appears as 00 3C,
    // and -2.0 is 0xC000. The boolean forms write all ones for any value other than zero, and -0.0
    // counts as zero.
    struct Case {
        uint32_t conversion;
        std::vector<float> floats;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {CPOM_CONVERT_HALF, {1.0f, 1.0f, 1.0f, 1.0f}, {0x00, 0x3C, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x3C}},
        {CPOM_CONVERT_HALF, {-2.0f, 0.5f}, {0x00, 0xC0, 0x00, 0x38}},
        {CPOM_CONVERT_BOOL16_FROM_FLOAT, {-0.0f, 3.0f}, {0x00, 0x00, 0xFF, 0xFF}},
        {CPOM_CONVERT_BOOL32_FROM_FLOAT, {0.0f, -1.0f}, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {CPOM_CONVERT_NONE, {1.0f}, {0x00, 0x00, 0x80, 0x3F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conversion);
        // Fills the whole block with a pattern that none of the expected values contain, so a
        // store that begins too early or runs too far shows up in the bytes next to the value.
        memset(memory, 0xEE, 64);
        cpom_uniform_store(instance.get(), &uniform, c.conversion, static_cast<uint32_t>(4 * c.floats.size()),
                           c.floats.data());
        EXPECT_EQ(std::vector<uint8_t>(memory + 16, memory + 16 + c.bytes.size()), c.bytes);
        EXPECT_EQ(memory[16 + c.bytes.size()], 0xEE);
        EXPECT_EQ(memory[15], 0xEE);
    }
    // Conversion to 16 bits keeps the low half of each integer and does not clamp: 0x12345 becomes
    // 0x2345, stored as 45 23, and -1 stays all ones.
    const int32_t ints[] = {0x12345, -1};
    cpom_uniform_store(instance.get(), &uniform, CPOM_CONVERT_INT16, 8, ints);
    EXPECT_EQ(std::vector<uint8_t>(memory + 16, memory + 20), (std::vector<uint8_t>{0x45, 0x23, 0xFF, 0xFF}));
    // Five table cases and the integer store make six stores, and each one moves the counter by
    // exactly one, whatever the number of values.
    EXPECT_EQ(instance->stages[5]->storage->change_counter, before + 6);

    // One stage, 32-bit words: a direct view; two stages: none.
    cpom_storage_view view = {};
    ASSERT_EQ(cpom_uniform_get_storage_view(instance.get(), &uniform, &view), 1);
    EXPECT_EQ(view.address, memory + 16);
    // The view reaches from the uniform to the end of the storage: 64 - 16 = 48 bytes. The counter
    // in the view is the address of the storage's own one, not a copy of its value.
    EXPECT_EQ(view.size, 48u);
    EXPECT_EQ(view.change_counter, &instance->stages[5]->storage->change_counter);
    cpom_uniform_element vertex_element{};
    vertex_element.node = node;
    vertex_element.used = 1;
    // With a second stage the value lives in two places, so one address can no longer stand for
    // it. The refused call also clears the view, which still held the address from the call
    // before.
    cpom_uniform_set_stage_entry(&uniform, cpom_stage_slot_of(CPOM_STAGE_VERTEX), &vertex_element);
    EXPECT_EQ(cpom_uniform_get_storage_view(instance.get(), &uniform, &view), 0);
    EXPECT_EQ(view.address, nullptr);
    EXPECT_EQ(cpom_uniform_stage_count(&uniform), 2u);
    // Sized for every stage slot, so a plan has room for one descriptor per stage of the uniform
    // whatever stages it has.
    cpom_store_descriptor plan[CPOM_STAGE_SLOT_COUNT] = {};
    // The plan lists one descriptor per stage in slot order: vertex first, then fragment, whose
    // destination is again memory + 16. The 16 source bytes are four 32-bit units, which selects
    // the converter for four halves.
    ASSERT_EQ(cpom_uniform_store_plan(plan, instance.get(), &uniform, 16, CPOM_CONVERT_HALF, 2), 2u);
    EXPECT_EQ(plan[0].converter, cpom_convert_half4);
    EXPECT_EQ(plan[0].unit_count, 4u);
    EXPECT_EQ(plan[1].destination, memory + 16);
}

// Sampler records with the same group number share one texture unit. The uniform names slot 1 of
// group 7, and a store through it must also change slot 0, while the table's counter moves once
// for the whole group.
TEST_F(CpomSymbols, SamplersOfOneGroupFollowEachOther)
{
    auto linked = TwoStageProgram(context, {16});
    std::unique_ptr<cpom_program_instance, InstanceDeleter> instance(cpom_program_instance_create(context, linked.get()));
    ASSERT_NE(instance, nullptr);
    cpom_sampler_table* table = instance->stages[5]->samplers;
    ASSERT_EQ(table->slot_count, 2u);
    table->records[0].group = 7;
    table->records[1].group = 7;
    // An opaque uniform's stage entry is a pair of 16-bit numbers and not a cpom_uniform_element,
    // so the same entry pointer means different things depending on the record's kind.
    const uint16_t entry[2] = {1, 7};  // slot 1, group 7
    cpom_uniform uniform = {};
    uniform.kind = CPOM_UNIFORM_OPAQUE;
    cpom_uniform_set_stage_entry(&uniform, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT), const_cast<uint16_t*>(entry));
    const uint32_t before = table->change_counter;
    cpom_uniform_store_sampler_unit(instance.get(), &uniform, 3);
    EXPECT_EQ(table->records[0].unit, 3);
    EXPECT_EQ(table->records[1].unit, 3);
    EXPECT_EQ(table->change_counter, before + 1);
    // Makes the other member of the group differ by hand. The store looks at the named slot, finds
    // the unit already there and stops, so this 5 survives and the counter stays put.
    table->records[0].unit = 5;
    cpom_uniform_store_sampler_unit(instance.get(), &uniform, 3);  // already 3: nothing changes
    EXPECT_EQ(table->records[0].unit, 5);
    EXPECT_EQ(table->change_counter, before + 1);
}

// The value is split into chunks that each start on a new stride. For the column-major layout a
// chunk is one column of 3 floats and there are 2; for the row-major one it is a row of 2 and
// there are 3. The source values are taken in order in both cases and are not transposed.
TEST_F(CpomSymbols, StridedValuesGoChunkByChunkToTheirRows)
{
    auto linked = TwoStageProgram(context, {96});
    std::unique_ptr<cpom_program_instance, InstanceDeleter> instance(cpom_program_instance_create(context, linked.get()));
    ASSERT_NE(instance, nullptr);
    // A 2-column, 3-row matrix laid out with a 16-byte row stride.
    cpom_type_node* node = trees.Node(CPOM_KIND_MATRIX, "m");
    node->vector_size = 2;
    node->rows = 3;
    // For this matrix node qualifier holds the stride in bytes, so chunk k begins at 16 * k.
    node->qualifier = 16;
    cpom_uniform_element element{};
    element.node = node;
    element.used = 1;
    // Selects the store that goes by stride. The plain store in the conversion test above leaves
    // this at 0 and writes its values without gaps.
    element.strided = 1;
    cpom_uniform uniform = {};
    cpom_uniform_set_stage_entry(&uniform, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT), &element);
    const float values[6] = {1, 2, 3, 4, 5, 6};
    uint8_t* memory = instance->stages[5]->storage->memory;

    struct Case {
        uint32_t row_major;
        uint32_t conversion;
        // Each chunk's first byte at k * 16 and the bytes that follow it.
        std::vector<std::vector<float>> chunks;
    };
    const Case cases[] = {
        {0, CPOM_CONVERT_NONE, {{1, 2, 3}, {4, 5, 6}}},
        {1, CPOM_CONVERT_NONE, {{1, 2}, {3, 4}, {5, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row_major);
        node->row_major = c.row_major;
        memset(memory, 0xEE, 96);
        cpom_uniform_store(instance.get(), &uniform, c.conversion, sizeof(values), values);
        for (size_t k = 0; k < c.chunks.size(); ++k) {
            std::vector<float> stored(c.chunks[k].size());
            memcpy(stored.data(), memory + 16 * k, 4 * stored.size());
            EXPECT_EQ(stored, c.chunks[k]) << k;
            // The first byte after a chunk: offset 12 of a stride for three floats, 8 for two. It
            // has to keep the fill pattern, since a store must not clear the gap between chunks.
            EXPECT_EQ(memory[16 * k + 4 * stored.size()], 0xEE) << k;  // the row's padding is kept
        }
        // The start of the stride after the last chunk, byte 32 or 48, must be untouched too, so
        // no extra chunk is written.
        EXPECT_EQ(memory[16 * c.chunks.size()], 0xEE);
    }
    // Halves of a column of three go to the start of each row.
    node->row_major = 0;
    memset(memory, 0xEE, 96);
    // Three halves take 6 bytes, so bytes 6 and 7 of each stride keep the pattern. The stride
    // itself does not shrink with the converted type: the second column, 4.0 to 6.0 or 0x4400 to
    // 0x4600, still begins at byte 16.
    cpom_uniform_store(instance.get(), &uniform, CPOM_CONVERT_HALF, sizeof(values), values);
    EXPECT_EQ(std::vector<uint8_t>(memory, memory + 8), (std::vector<uint8_t>{0x00, 0x3C, 0x00, 0x40, 0x00, 0x42,
                                                                              0xEE, 0xEE}));
    EXPECT_EQ(std::vector<uint8_t>(memory + 16, memory + 24), (std::vector<uint8_t>{0x00, 0x44, 0x00, 0x45, 0x00,
                                                                                    0x46, 0xEE, 0xEE}));
}

// One block may have a different number in each stage. Here it is block 1 of the vertex stage and
// block 0 of the fragment stage, and one call must set the binding at both places and leave the
// neighbouring records at 0.
TEST_F(CpomSymbols, BlockBindingsReachEveryStageOfTheBlock)
{
    auto linked = TwoStageProgram(context, {16});
    // The counts are set before the instance is created, because the instance gets its block
    // tables at creation and the stores below need two records in each stage.
    for (uint32_t stage : {1u, 5u}) {
        linked->records.block_counts[0][stage] = 2;
    }
    std::unique_ptr<cpom_program_instance, InstanceDeleter> instance(cpom_program_instance_create(context, linked.get()));
    ASSERT_NE(instance, nullptr);
    const cpom_block_entry vertex = {1, 0, nullptr};
    const cpom_block_entry fragment = {0, 0, nullptr};
    cpom_uniform block = {};
    block.kind = CPOM_UNIFORM_BLOCK;
    cpom_uniform_set_stage_entry(&block, cpom_stage_slot_of(CPOM_STAGE_VERTEX),
                                 const_cast<cpom_block_entry*>(&vertex));
    cpom_uniform_set_stage_entry(&block, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT),
                                 const_cast<cpom_block_entry*>(&fragment));
    const uint32_t counter = instance->stages[5]->storage->change_counter;
    cpom_uniform_store_block_binding(instance.get(), &block, 6);
    EXPECT_EQ(instance->stages[1]->blocks->records[1].binding, 6);
    EXPECT_EQ(instance->stages[1]->blocks->records[0].binding, 0);
    EXPECT_EQ(instance->stages[5]->blocks->records[0].binding, 6);
    EXPECT_EQ(instance->stages[5]->blocks->records[1].binding, 0);
    // A binding says where a block's data comes from and changes none of the values in storage, so
    // the counter that marks changed values stays as it was.
    EXPECT_EQ(instance->stages[5]->storage->change_counter, counter);
}

TEST_F(CpomSymbols, CallerStorageIsUsedInPlaceAndNeverFreed)
{
    auto linked = TwoStageProgram(context, {64});
    std::unique_ptr<cpom_program_instance, InstanceDeleter> instance(cpom_program_instance_create(context, linked.get()));
    ASSERT_NE(instance, nullptr);
    // The sizes equal what the program's stages need, 32 and 64 bytes, so both buffers can take
    // the place of the instance's own memory.
    std::vector<uint8_t> vertex(32, 0), fragment(64, 0);
    cpom_uniform_storage* storage = instance->stages[5]->storage;
    const uint32_t counter = storage->change_counter;
    cpom_program_instance_set_storage(instance.get(), vertex.data(), 32, fragment.data(), 64);
    EXPECT_EQ(storage->memory, fragment.data());
    EXPECT_EQ(storage->total_size, 64u);
    EXPECT_EQ(storage->borrowed, 1);
    // Replacing the memory counts as one change, because the values a reader may have seen under
    // the old counter are no longer the current ones.
    EXPECT_EQ(storage->change_counter, counter + 1);
    EXPECT_EQ(instance->stages[1]->storage->memory, vertex.data());
    // A store lands in the caller's memory; the release leaves it alone
    // (freeing it would be reported when the vectors free it again).
    cpom_type_node* node = trees.Node(CPOM_KIND_FLOAT, "v");
    cpom_uniform_element element{};
    element.offset = 8;
    element.node = node;
    element.used = 1;
    cpom_uniform uniform = {};
    cpom_uniform_set_stage_entry(&uniform, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT), &element);
    const float one = 1.0f;
    cpom_uniform_store(instance.get(), &uniform, CPOM_CONVERT_NONE, 4, &one);
    float stored = 0;
    memcpy(&stored, fragment.data() + 8, 4);
    EXPECT_EQ(stored, 1.0f);
    // The vectors are declared after the instance and would be destroyed before it. Releasing it
    // here makes the release run while the caller's memory still exists, so a wrong free would
    // show when the vectors go.
    instance.reset();
}

// Copying state between two instances of one program: values and tables
// are copied, and each storage keeps the ownership of its own memory.
TEST_F(CpomSymbols, CopiedStateKeepsEachStoragesOwnMemory)
{
    auto linked = TwoStageProgram(context, {64});
    using InstancePtr = std::unique_ptr<cpom_program_instance, InstanceDeleter>;
    // Both instances of a case come from the same program, so their stages and sizes match, which
    // the copy requires.
    const auto make = [&]() { return InstancePtr(cpom_program_instance_create(context, linked.get())); };
    // The buffers are declared outside the loop and so outlive the instances of each case that
    // borrow them. The source pattern 0x5A differs from the zeros in the other buffers, so copied
    // bytes can be told from old ones.
    std::vector<uint8_t> caller_vertex(32, 0), caller_fragment(64, 0), small(16, 0), source_memory(64, 0x5A);

    enum Borrow { OWN, CALLER, SMALL };
    struct Case {
        const char* name;
        bool source_borrowed;
        Borrow destination;
        uint8_t* expected_memory;  // null: memory of the storage's own
        uint8_t expected_borrowed;
    };
    // The destination decides who owns the result: it keeps a caller's buffer that is large
    // enough, and otherwise ends with memory of its own. Whether the source borrowed its memory
    // makes no difference and is not passed on.
    const Case cases[] = {
        {"both own", false, OWN, nullptr, 0},
        {"into caller memory", false, CALLER, caller_fragment.data(), 1},
        {"caller memory too small", false, SMALL, nullptr, 0},
        {"from caller memory", true, OWN, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(caller_fragment.begin(), caller_fragment.end(), 0);
        std::fill(small.begin(), small.end(), 0);
        InstancePtr source = make();
        InstancePtr destination = make();
        ASSERT_NE(source, nullptr);
        ASSERT_NE(destination, nullptr);
        if (c.source_borrowed) {
            cpom_program_instance_set_storage(source.get(), caller_vertex.data(), 32, source_memory.data(), 64);
        } else {
            memset(source->stages[5]->storage->memory, 0x5A, 64);
        }
        if (c.destination == CALLER) {
            cpom_program_instance_set_storage(destination.get(), caller_vertex.data(), 32, caller_fragment.data(), 64);
        } else if (c.destination == SMALL) {
            // The program's fragment storage needs 64 bytes and this buffer has 16, so the copy
            // cannot be made in place and the destination has to stop borrowing.
            cpom_program_instance_set_storage(destination.get(), caller_vertex.data(), 32, small.data(), 16);
        }
        // A value that creation and the calls above do not reach by counting, so finding 77 in the
        // destination proves that the counter was copied and not just moved on by one.
        source->stages[5]->storage->change_counter = 77;
        source->stages[5]->samplers->records[1].unit = 4;

        ASSERT_EQ(cpom_program_instance_copy_state(context, destination.get(), source.get()), GLES_STATUS_OK);
        const cpom_uniform_storage* to = destination->stages[5]->storage;
        if (c.expected_memory != nullptr) {
            EXPECT_EQ(to->memory, c.expected_memory);
        } else {
            EXPECT_NE(to->memory, nullptr);
            // Equal contents are not enough: if the destination took over the source's pointer,
            // the two instances would see each other's stores and both would release the same
            // memory.
            EXPECT_NE(to->memory, source->stages[5]->storage->memory);
            EXPECT_NE(to->memory, caller_fragment.data());
            EXPECT_NE(to->memory, small.data());
        }
        EXPECT_EQ(to->borrowed, c.expected_borrowed);
        ASSERT_EQ(to->total_size, 64u);
        EXPECT_EQ(std::vector<uint8_t>(to->memory, to->memory + 64), std::vector<uint8_t>(64, 0x5A));
        EXPECT_EQ(to->change_counter, 77u);
        EXPECT_EQ(destination->stages[5]->samplers->records[1].unit, 4);
        EXPECT_EQ(small, std::vector<uint8_t>(16, 0));  // the short buffer is neither written nor freed
    }

    // Instances of programs with other stages do not match.
    std::unique_ptr<cpom_linked_program, LinkedDeleter> fragment_only(cpom_linked_program_create(context, 0x20));
    InstancePtr other(cpom_program_instance_create(context, fragment_only.get()));
    InstancePtr source = make();
    ASSERT_NE(other, nullptr);
    // The program of the destination has mask 0x20 and that of the source 0x22. The stages cannot
    // be paired, so the copy reports failure.
    EXPECT_EQ(cpom_program_instance_copy_state(context, other.get(), source.get()), GLES_STATUS_FAILED);
}

}  // namespace instance_test

namespace locations_test {

using symbols_test::CpomSymbols;
using symbols_test::Member;

// Lists of a linked program, its records and the locations they get.
struct Located {
    cpom_linked_program linked = {};
    // Keeps the node arrays that linked.lists points into. When the outer vector grows it moves
    // the inner ones, which keep their buffers, so pointers stored by earlier Set calls stay
    // valid.
    std::vector<std::vector<cpom_type_node*>> lists;
    cpom_info_log log;

    Located() { cpom_info_log_init(&log); }
    ~Located()
    {
        cpom_uniform_record_arrays_free(&linked.records);
        cpom_info_log_clear(&log);
    }
    void Set(uint32_t list, std::vector<cpom_type_node*> nodes)
    {
        lists.push_back(std::move(nodes));
        linked.lists[list] = {lists.back().data(), static_cast<uint32_t>(lists.back().size()), 0};
    }
    // The records have to exist before locations can be given out, since making them also gives
    // each active node its index. The first step is checked with EXPECT because an ASSERT cannot
    // be used in a function that returns a value.
    int Build(cctx_context* context, uint16_t mask)
    {
        EXPECT_EQ(cpom_uniform_record_arrays_create(context, &linked, &linked.records), GLES_STATUS_OK);
        return cpom_locations_build(context, &linked.records, &linked, mask, &log);
    }
    // Reads the location of one slot of a symbol through the index its node got in Build. A node
    // without a record has index -1 and must not be passed here.
    int32_t Location(uint32_t array, const cpom_type_node* node, uint32_t slot = 0) const
    {
        return linked.records.records[array][node->index + static_cast<int32_t>(slot)].location;
    }
    std::string Log() const
    {
        // An info log without any message gives a null text, and building a std::string from null
        // is undefined, so it becomes an empty string.
        const char* text = cpom_info_log_text(&log);
        return text != nullptr ? text : "";
    }
};

// Samplers and plain uniforms share one range of locations. The explicit 0 of a is claimed first,
// then s takes the lowest free one, 1, and b gets 2 although it stands before s in the node order.
TEST_F(CpomSymbols, SamplersTakeTheLowestFreeLocationsThenPlainUniforms)
{
    cpom_type_node* a = trees.Node(CPOM_KIND_FLOAT, "a");
    a->location = 0;
    cpom_type_node* b = trees.Node(CPOM_KIND_FLOAT, "b");
    cpom_type_node* s = trees.Node(CPOM_KIND_SAMPLER, "s");
    cpom_type_node* idle = trees.Node(CPOM_KIND_FLOAT, "idle", 0);
    Located located;
    located.Set(CPOM_LINKED_UNIFORMS, {a, b, idle});
    located.Set(CPOM_LINKED_SAMPLERS, {s});
    ASSERT_EQ(located.Build(context, 0x22), GLES_STATUS_OK) << located.Log();
    EXPECT_EQ(located.Location(CPOM_RECORDS_DEFAULT, a), 0);
    EXPECT_EQ(located.Location(CPOM_RECORDS_OPAQUE_A, s), 1);
    EXPECT_EQ(located.Location(CPOM_RECORDS_DEFAULT, b), 2);
    EXPECT_EQ(idle->index, -1);  // no record
    EXPECT_EQ(located.linked.records.counts[CPOM_RECORDS_DEFAULT], 2u);
}

// Slot counts come from binaries the application hands back; a sum past
// what an index can name must fail instead of wrapping to a short table.
TEST_F(CpomSymbols, RecordCountsPastWhatAnIndexNamesFailTheLink)
{
    struct Case {
        std::vector<int32_t> slots;
        int expected;
        uint32_t count;
    };
    // The first case sums to 2 * 2147483647 + 2 = 4294967296, which is 0 in 32 bits and would look
    // like an empty table. The second gives 2147483648, one more than a signed index can hold. The
    // third is the ordinary sum, 3 + 5 = 8.
    const Case cases[] = {
        {{INT32_MAX, INT32_MAX, 2}, GLES_STATUS_FAILED, 0},  // wraps to 0 in 32 bits
        {{INT32_MAX, 1}, GLES_STATUS_FAILED, 0},
        {{3, 5}, GLES_STATUS_OK, 8},
    };
    for (const Case& c : cases) {
        std::vector<cpom_type_node*> nodes;
        for (int32_t slots : c.slots) {
            cpom_type_node* n = trees.Node(CPOM_KIND_FLOAT, "u");
            n->slots = slots;
            nodes.push_back(n);
        }
        cpom_linked_list list = {nodes.data(), static_cast<uint32_t>(nodes.size()), 0};
        cpom_uniform* records = nullptr;
        // Starts at a value no case expects, so a failed call is seen to write 0 and not merely to
        // leave the count alone.
        uint32_t count = 99;
        EXPECT_EQ(cpom_uniform_records_create(context, &list, CPOM_UNIFORM_DEFAULT, &records, &count), c.expected)
            << c.slots.size();
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(records == nullptr, c.expected != GLES_STATUS_OK);
        cpom_free_if_set(records);
    }
}

TEST_F(CpomSymbols, ExplicitLocationsAreCheckedAndClaimed)
{
    {
        SCOPED_TRACE("overlap");
        cpom_type_node* element = trees.Node(CPOM_KIND_FLOAT, "a");
        cpom_type_node* a = trees.Array(element, 2, "a");
        // The array has two slots and so covers locations 2 and 3, and b at 3 meets its second
        // element. The message names the later symbol first.
        a->location = 2;
        cpom_type_node* b = trees.Node(CPOM_KIND_FLOAT, "b");
        b->location = 3;
        Located located;
        located.Set(CPOM_LINKED_UNIFORMS, {a, b});
        EXPECT_EQ(located.Build(context, 0x22), GLES_STATUS_FAILED);
        EXPECT_EQ(located.Log(), "L0001 Explicit location for variables 'b' and 'a' overlap.\n");
    }
    for (int apart : {1, 0}) {
        SCOPED_TRACE(apart);
        std::vector<cpom_type_node> members = {Member("m0"), Member("m1")};
        members[0].location = 4;
        // In one round the members are at 4 and 6, in the other at 4 and 5. The table lists the
        // locations the members claim, so the gap at 5 does not appear although the block as a
        // whole starts at 4 and has two slots.
        members[1].location = apart != 0 ? 6 : 5;
        cpom_type_node* block = trees.Block("Out", members);
        block->location = 4;
        block->slots = 2;
        Located located;
        located.Set(CPOM_LINKED_OUTPUTS, {block});
        cpom_location_table table = {};
        ASSERT_EQ(cpom_location_table_build(context, &table, &located.linked.lists[CPOM_LINKED_OUTPUTS], nullptr,
                                            &located.log),
                  GLES_STATUS_OK);
        EXPECT_EQ(std::vector<uint32_t>(table.locations, table.locations + table.count),
                  apart != 0 ? (std::vector<uint32_t>{4, 6}) : (std::vector<uint32_t>{4, 5}));
        cpom_location_table_free(&table);
    }
    {
        SCOPED_TRACE("missing member location");
        std::vector<cpom_type_node> members = {Member("first"), Member("second")};
        // Only the second member has a location and the block itself has none, so nothing says
        // where the first one belongs. The build fails instead of picking a location for it.
        members[1].location = 3;
        cpom_type_node* block = trees.Block("Out", members);
        block->slots = 2;
        Located located;
        located.Set(CPOM_LINKED_OUTPUTS, {block});
        EXPECT_EQ(located.Build(context, 0x22), GLES_STATUS_FAILED);
        EXPECT_EQ(located.Log(),
                  "L0001 Interface block member first is missing explicit location qualifier. \nWhen some members are "
                  "declared with explicit location either the block must be declared with explicit location, or all "
                  "members must be correctly declared with explicit locations.\n");
    }
}

// Mask 0x20 means the fragment stage alone, so the inputs are not vertex attributes and none are
// handed out: in_b stays at -1, while in_a keeps its declared 3. Outputs of the fragment stage
// still get theirs, starting from 0.
TEST_F(CpomSymbols, InputsOfAProgramWithoutVertexStageKeepExplicitLocationsOnly)
{
    cpom_type_node* located_input = trees.Node(CPOM_KIND_FLOAT, "in_a");
    located_input->location = 3;
    cpom_type_node* other = trees.Node(CPOM_KIND_FLOAT, "in_b");
    cpom_type_node* output = trees.Node(CPOM_KIND_FLOAT, "color");
    Located located;
    located.Set(CPOM_LINKED_INPUTS, {located_input, other});
    located.Set(CPOM_LINKED_OUTPUTS, {output});
    ASSERT_EQ(located.Build(context, 0x20), GLES_STATUS_OK) << located.Log();
    EXPECT_EQ(located.Location(CPOM_RECORDS_INPUTS, located_input), 3);
    EXPECT_EQ(located.Location(CPOM_RECORDS_INPUTS, other), -1);
    EXPECT_EQ(located.Location(CPOM_RECORDS_OUTPUTS, output), 0);
}

}  // namespace locations_test

namespace stage_tables_test {

using symbols_test::CpomSymbols;
using symbols_test::List;
using symbols_test::Member;

TEST_F(CpomSymbols, StageTablesGiveEachStageItsSlotsAndGroups)
{
    // A sampler s in both stages and, in the fragment stage, an array of two
    // samplers of a grouped type; a vertex input.
    cpom_type_node* s_vertex = trees.Node(CPOM_KIND_SAMPLER, "s", 0x2);
    // The word is the symbol's slot in its own stage: s is slot 1 in the vertex stage and slot 2
    // in the fragment stage. The stage tables must keep the two apart although both belong to one
    // uniform.
    s_vertex->offset_word = 1;
    cpom_type_node* s_fragment = trees.Node(CPOM_KIND_SAMPLER, "s", 0x20);
    s_fragment->offset_word = 2;
    cpom_type_node* element = trees.Node(CPOM_KIND_SAMPLER, "g", 0x20);
    element->sampler_type = 9;
    element->offset_word = 0;
    cpom_type_node* g = trees.Array(element, 2, "g");
    // The array begins at slot 4 and has two slots, so its elements sit at 4 and 5.
    g->offset_word = 4;
    g->slots = 2;
    cpom_type_node* in = trees.Node(CPOM_KIND_FLOAT, "in_a", 0x2);
    in->offset_word = 3;

    // Zeroed memory makes every list that the test does not fill an empty one, which the merge and
    // the table build then pass over.
    auto* work = static_cast<cpom_link_work*>(calloc(1, sizeof(cpom_link_work)));
    ASSERT_NE(work, nullptr);
    work->stage_mask = 0x20;
    List vertex_samplers({s_vertex});
    List fragment_samplers({s_fragment, g});
    List vertex_inputs({in});
    // The list is copied, but its entries still point into the List objects, which therefore have
    // to live until the tables are built.
    work->slots[1][CPOM_SLOT_SAMPLERS].list = vertex_samplers.list;
    work->slots[5][CPOM_SLOT_SAMPLERS].list = fragment_samplers.list;
    work->slots[1][CPOM_SLOT_INPUTS].list = vertex_inputs.list;
    work->stage_mask = 0x22;
    // The two nodes called s become one entry: the vertex node absorbs the fragment one, taking
    // its stage bit and its slot 2. With g that leaves two entries out of three nodes.
    ASSERT_EQ(cpom_program_list_merge(context, work, CPOM_KIND_SAMPLERS, 0x22), GLES_STATUS_OK);
    ASSERT_EQ(work->program_lists[CPOM_KIND_SAMPLERS].next, 2u);
    EXPECT_EQ(s_vertex->active_stages, 0x22);  // the fragment view merged in
    EXPECT_EQ(s_vertex->stage_words[5], 2);
    ASSERT_EQ(cpom_program_list_merge(context, work, CPOM_KIND_INPUTS, 0x22), GLES_STATUS_OK);

    cpom_linked_program linked = {};
    // Uses the node that survived the merge. The fragment node s is left out, because a second s
    // here would get a record of its own.
    cpom_type_node* samplers[] = {s_vertex, g};
    cpom_type_node* inputs[] = {in};
    linked.lists[CPOM_LINKED_SAMPLERS] = {samplers, 2, 2};
    linked.lists[CPOM_LINKED_INPUTS] = {inputs, 1, 1};
    ASSERT_EQ(cpom_uniform_record_arrays_create(context, &linked, &linked.records), GLES_STATUS_OK);
    // One record for s and two for the elements of g, so records[2] further down is g[1].
    ASSERT_EQ(linked.records.counts[CPOM_RECORDS_OPAQUE_A], 3u);
    work->stage_mask = 0x22;
    ASSERT_EQ(cpom_stage_tables_build(context, work, &linked), GLES_STATUS_OK);
    const cpom_opaque_entry* fragment = linked.records.opaque[0][5];
    ASSERT_EQ(linked.records.opaque_counts[0][5], 3u);
    EXPECT_EQ(fragment[0].slot, 2);
    // The value 0xFFFF marks a sampler without a group. The elements of g, whose type is grouped,
    // get the groups 0 and 1, one for each element.
    EXPECT_EQ(fragment[0].group, 0xFFFF);
    EXPECT_EQ(fragment[1].slot, 4);
    EXPECT_EQ(fragment[1].group, 0);
    EXPECT_EQ(fragment[2].slot, 5);
    EXPECT_EQ(fragment[2].group, 1);
    // Only s is used in the vertex stage, so that table has a single entry with slot 1, and g
    // leaves no empty places in it.
    ASSERT_EQ(linked.records.opaque_counts[0][1], 1u);
    EXPECT_EQ(linked.records.opaque[0][1][0].slot, 1);
    const cpom_uniform* records = linked.records.records[CPOM_RECORDS_OPAQUE_A];
    EXPECT_EQ(records[0].stage_mask, 0x22);
    EXPECT_EQ(cpom_uniform_stage_location(&records[0], cpom_stage_slot_of(CPOM_STAGE_FRAGMENT)), 2);
    EXPECT_EQ(cpom_uniform_stage_location(&records[0], cpom_stage_slot_of(CPOM_STAGE_VERTEX)), 1);
    EXPECT_EQ(cpom_uniform_stage_location(&records[2], cpom_stage_slot_of(CPOM_STAGE_FRAGMENT)), 5);
    ASSERT_EQ(linked.records.io_counts[0], 1u);
    EXPECT_EQ(linked.records.io[0][0], 3);
    EXPECT_EQ(linked.records.records[CPOM_RECORDS_INPUTS][0].location, 3);
    cpom_uniform_record_arrays_free(&linked.records);
    free(work);
}

// An input block's members take the positions after the block's own, one
// per slot, through a member structure; a member declared with a location
// is placed there, and the members after it continue from it.
TEST_F(CpomSymbols, InputBlockMembersTakeTheirPositionsFromTheBlockOrTheirOwnLocation)
{
    // The expected positions follow from the offsets. The block is at 2, so a is 2 + 0 = 2; s is 2
    // + 1 = 3, which puts x at 3 and y at 4. Then b is placed at 7, and c goes to 8, one after it,
    // and not to 2 + 4 = 6.
    std::vector<cpom_type_node> inner = {Member("x"), Member("y")};
    inner[1].offset_word = 1;
    std::vector<cpom_type_node> members = {Member("a"), Member("s"), Member("b"), Member("c")};
    // The inner members have to outlive this function's locals as far as the block refers to them,
    // so they move into the fixture before their address is taken.
    auto& inner_array = trees.member_arrays.emplace_back(std::move(inner));
    members[1].kind = CPOM_KIND_STRUCT;
    members[1].member_count = 2;
    members[1].members = inner_array.data();
    members[1].slots = 2;
    members[1].offset_word = 1;
    members[2].location = 7;
    members[2].offset_word = 3;
    members[3].offset_word = 4;
    cpom_type_node* block = trees.Block("Data", members);
    block->offset_word = 2;
    // One slot each for a, b and c and two for the structure. Block leaves the count at 1, which
    // would give one record where five are needed.
    block->slots = 5;

    auto* work = static_cast<cpom_link_work*>(calloc(1, sizeof(cpom_link_work)));
    ASSERT_NE(work, nullptr);
    List fragment_inputs({block});
    work->slots[5][CPOM_SLOT_INPUTS].list = fragment_inputs.list;
    work->stage_mask = 0x20;
    ASSERT_EQ(cpom_program_list_merge(context, work, CPOM_KIND_INPUTS, 0x20), GLES_STATUS_OK);
    cpom_linked_program linked = {};
    cpom_type_node* inputs[] = {block};
    linked.lists[CPOM_LINKED_INPUTS] = {inputs, 1, 1};
    ASSERT_EQ(cpom_uniform_record_arrays_create(context, &linked, &linked.records), GLES_STATUS_OK);
    ASSERT_EQ(cpom_stage_tables_build(context, work, &linked), GLES_STATUS_OK);
    ASSERT_EQ(linked.records.io_counts[0], 5u);
    const std::vector<int32_t> expected = {2, 3, 4, 7, 8};  // a, s.x, s.y, b, c
    EXPECT_EQ(std::vector<int32_t>(linked.records.io[0], linked.records.io[0] + 5), expected);
    for (uint32_t k = 0; k < 5; ++k) {
        // The same positions must be found in the records as in the stage's table, since both are
        // filled by the one build.
        EXPECT_EQ(linked.records.records[CPOM_RECORDS_INPUTS][k].location, expected[k]) << k;
    }
    cpom_uniform_record_arrays_free(&linked.records);
    free(work);
}

}  // namespace stage_tables_test

namespace ranges_test {

using symbols_test::CpomSymbols;
using symbols_test::List;

// A build-pass arena over a block of the given size.
struct Arena {
    // Eight-byte elements give the block the alignment that pointers need, and the + 1 covers a
    // size that is not a multiple of 8. The end of the arena is set from the requested size, so
    // the extra bytes are not handed out.
    std::vector<uint64_t> block;
    cpom_build_arena arena = {};
    explicit Arena(uint32_t size) : block(size / 8 + 1)
    {
        cpom_build_arena_init(&arena);
        // Pass 1 is the one that writes. An arena straight from the init call only measures, which
        // is how the range map test uses its first one.
        arena.pass = 1;
        arena.base = reinterpret_cast<uint8_t*>(block.data());
        arena.cursor = arena.base;
        arena.end = arena.base + size;
    }
};

// Two inputs are read from the variant: pos covers registers 7 and 8, and twin names register 7
// again with the same components. The map has one record per register, so twin adds none and the
// count is 2.
TEST_F(CpomSymbols, RangeMapsGiveOneRecordPerRegisterAndTheAttributeMask)
{
    cpom_type_node* input = trees.Node(CPOM_KIND_FLOAT, "pos", 0x2);
    input->vector_size = 4;
    input->data_type = 2;
    input->offset_word = 3;
    input->list_index = 0;
    cpom_type_node* twin = trees.Node(CPOM_KIND_FLOAT, "twin", 0x2);
    twin->list_index = 1;
    twin->offset_word = 9;
    cpom_slot_symbols slot = {};
    List list({input, twin});
    slot.list = list.list;
    const cpom_input_element registers[] = {{0, 7, 4}, {4, 8, 4}};
    const cpom_input_element shared[] = {{0, 7, 4}};
    const cpom_input_item items[] = {{0, 0, 3, 2, registers}, {1, 0, 9, 1, shared}};
    // Only the second variant carries input items. Asking for the first kind by the number 1 finds
    // them, while the later request with 2 finds no matching variant and fails.
    const cpom_variant_inputs variants[] = {{0x4000, nullptr, 0}, {0x80000, items, 2}};

    cpom_build_arena measure = {};
    cpom_build_arena_init(&measure);
    ASSERT_EQ(cpom_range_map_build_variant(&measure, &slot, variants, 2, 1), GLES_STATUS_OK);
    EXPECT_EQ(slot.maps[1].count, 2u);  // the twin shares the first register
    Arena build(1024);
    ASSERT_EQ(cpom_range_map_build_variant(&build.arena, &slot, variants, 2, 1), GLES_STATUS_OK);
    ASSERT_EQ(slot.maps[1].count, 2u);
    EXPECT_EQ(slot.maps[1].records[0].reg, 7u);
    EXPECT_EQ(slot.maps[1].records[0].location, 3u);
    // The second register of pos lies one location after its first, 3 + 1 = 4, under the same
    // name.
    EXPECT_EQ(slot.maps[1].records[1].location, 4u);
    EXPECT_STREQ(slot.maps[1].records[1].name, "pos");
    EXPECT_EQ(cpom_range_map_build_variant(&build.arena, &slot, variants, 2, 2), GLES_STATUS_FAILED);  // no 0x10000
    // The mask counts what the map leaves out: bits 3 and 4 are the two registers of pos, and bit
    // 9 is twin, although its register is shared.
    EXPECT_EQ(cpom_active_attribute_mask(&list.list, &variants[1]), (1u << 3) | (1u << 4) | (1u << 9));
    EXPECT_EQ(cpom_active_attribute_mask(&list.list, nullptr), 0u);
}

// The order of the list matters at the limit. With sixteen fetched outputs in place, one more
// entry behind them fails the call even though it is no fetched output; the same entry in front is
// passed over and all sixteen fit.
TEST_F(CpomSymbols, TessellationFetchesTakeSixteenOutputsAtMost)
{
    std::vector<cpom_range_record> ranges(17);
    std::vector<cpom_type_node*> outputs;
    for (int i = 0; i < 16; ++i) {
        cpom_type_node* node = trees.Node(CPOM_KIND_FLOAT, "v");
        // Cycles through 166, 167 and 168, the type codes this test uses for fetched outputs. The
        // node called other keeps code 0 and gets no descriptor.
        node->type_code = 166 + i % 3;
        node->offset_word = 16 * i;
        node->vector_size = 4;
        node->size = 16;
        ranges[i].component_offset = 16;  // four components
        node->ranges = &ranges[i];
        node->range_count = 1;
        outputs.push_back(node);
    }
    cpom_type_node* other = trees.Node(CPOM_KIND_FLOAT, "other");
    cpom_fetch_set set = {};
    std::vector<cpom_type_node*> after = outputs;
    after.push_back(other);
    List late({});
    late.entries.clear();
    for (cpom_type_node* n : after) {
        late.entries.push_back({n, {0, 0}, 0});
    }
    // The list is set again because pushing entries may have moved the vector, and because next
    // and count still hold the 0 from the empty constructor call.
    late.list = {late.entries.data(), late.entries.size(), late.entries.size()};
    EXPECT_EQ(cpom_tess_eval_fetch_descriptors(&late.list, &set, nullptr), GLES_STATUS_FAILED);
    List early({});
    early.entries.push_back({other, {0, 0}, 0});
    for (cpom_type_node* n : outputs) {
        early.entries.push_back({n, {0, 0}, 0});
    }
    early.list = {early.entries.data(), early.entries.size(), early.entries.size()};
    ASSERT_EQ(cpom_tess_eval_fetch_descriptors(&early.list, &set, nullptr), GLES_STATUS_OK);
    EXPECT_EQ(set.count, 16u);
    // The word packs two bits per descriptor, holding the component count minus one: sixteen times
    // 3 fills all 32 bits.
    EXPECT_EQ(set.counts, 0xFFFFFFFFu);  // every descriptor reads four components
    // Stride 256 (masked to 12 bits: 256), offset 16 bytes = 4 units at bit 14, float vec4 format 88.
    EXPECT_EQ(set.descriptors[1].word0, 256u | (4u << 14) | (88u << 24));
    // An output kind with no format fails with a line.
    outputs[0]->kind = CPOM_KIND_SAMPLER;
    cpom_info_log log;
    cpom_info_log_init(&log);
    // The list holds pointers, so the changed kind of the first output is seen without building
    // the list again. The log line names that output.
    EXPECT_EQ(cpom_tess_eval_fetch_descriptors(&early.list, &set, &log), GLES_STATUS_FAILED);
    EXPECT_STREQ(cpom_info_log_text(&log), "L0001 Tessellation evaluation output 'v' cannot be fetched.\n");
    cpom_info_log_clear(&log);
}

// The stride is the sum over the outputs that count: 16 bytes for an ordinary vec4, 20 for codes
// 64 and 70, and 0 for the other codes in the table. An output at offset word 127 still counts and
// one at 128 does not. In every case the descriptor is written and the call succeeds.
TEST_F(CpomSymbols, GeometryFetchStrideCountsOnlyFetchedOutputs)
{
    struct Case {
        uint32_t type_code;
        int32_t offset_word;
        uint32_t stride;
    };
    const Case cases[] = {{0, 0, 16}, {64, 0, 20}, {70, 0, 20}, {60, 0, 0}, {61, 0, 0}, {63, 0, 0},
                          {65, 0, 0}, {71, 0, 0},  {212, 0, 0}, {0, 128, 0}, {0, 127, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type_code);
        cpom_type_node* node = trees.Node(CPOM_KIND_FLOAT, "o");
        node->vector_size = 4;
        node->size = 16;
        node->type_code = c.type_code;
        node->offset_word = c.offset_word;
        List outputs({node});
        const cpom_range_record record = {0, 4, 1, 0, 88, 1, "o", 0, 0};
        cpom_fetch_set set = {};
        ASSERT_EQ(cpom_fetch_descriptors_from_outputs(&set, &record, 1, &outputs.list), GLES_STATUS_OK);
        // The stride sits in the low 12 bits of the first word, so the mask cuts off the offset
        // and the format above it.
        EXPECT_EQ(set.descriptors[0].word0 & 0xFFF, c.stride);
        EXPECT_EQ(set.counts, 3u);
    }
    cpom_type_node* node = trees.Node(CPOM_KIND_FLOAT, "o");
    List outputs({node});
    // Records are matched to outputs by name. No output is called nowhere, so the call fails and
    // does not invent a stride.
    const cpom_range_record missing = {0, 4, 0, 0, 88, 1, "nowhere", 0, 0};
    cpom_fetch_set set = {};
    EXPECT_EQ(cpom_fetch_descriptors_from_outputs(&set, &missing, 1, &outputs.list), GLES_STATUS_FAILED);
}

}  // namespace ranges_test

namespace builders_test {

using symbols_test::CpomSymbols;

// The builder runs twice over the same input. The first run only adds up sizes and counts, then
// one block of that size is allocated, and the second run places nodes, names and entries in it.
// Both runs need the same input and flags, or the block would not fit.
TEST_F(CpomSymbols, BuildersMeasureThenBuildTheSameTrees)
{
    // uniform vec4 colors[3] (binding none) and a structure {float a; vec2 b;}
    // whose second member is unused.
    cmpbe_chunk_scalar vec4 = {};
    vec4.base_kind = CPOM_KIND_FLOAT;
    vec4.component_count = 4;
    cmpbe_chunk_type element = {};
    element.scalar = &vec4;
    cmpbe_chunk_array array = {3, 0, &element};
    cmpbe_chunk_scalar f1 = {};
    f1.base_kind = CPOM_KIND_FLOAT;
    f1.component_count = 1;
    cmpbe_chunk_scalar f2 = f1;
    f2.component_count = 2;
    cmpbe_chunk_member members[2] = {};
    members[0].name = "a";
    members[0].name_length = 1;
    members[0].type.scalar = &f1;
    members[1].name = "b";
    members[1].name_length = 1;
    members[1].offset = 4;
    members[1].type.scalar = &f2;
    cmpbe_chunk_members structure = {};
    structure.member_count = 2;
    structure.members = members;
    // The compiler's size, not the members' sum: the node takes it as given.
    structure.byte_size = 16;
    structure.type_name = "Pair";
    structure.type_name_length = 4;
    cmpbe_chunk_SYMB symbols[2] = {};
    symbols[0].name = "colors";
    symbols[0].name_length = 6;
    symbols[0].flags = 0x4;  // active
    symbols[0].location = 0;
    // The input stores a missing binding as 16 bits of ones. The nodes have -1 instead, and the
    // check below covers the array node and its element, since both get it.
    symbols[0].binding = 0xFFFF;
    symbols[0].type.array = &array;
    symbols[1].name = "s";
    symbols[1].name_length = 1;
    symbols[1].flags = 0x4;
    symbols[1].location = 48;
    symbols[1].binding = 2;
    symbols[1].type.members = &structure;
    const cmpbe_chunk_SSYM set = {2, 0, symbols};

    cpom_build_arena arena;
    cpom_build_arena_init(&arena);
    arena.stage = cpom_stage_slot_of(CPOM_STAGE_FRAGMENT);
    // With this flag the builder counts slots through arrays and members: 3 for colors and 2 for
    // the structure.
    arena.flags = CPOM_BUILD_COUNT_SLOTS;
    cpom_symbol_list list = {};
    ASSERT_EQ(cpom_symbol_list_build(context, &arena, &set, &list, nullptr), GLES_STATUS_OK);
    EXPECT_EQ(list.count, 2u);
    // After the measuring run the count is known but there are no entries yet, so the list must
    // not be walked before the second run.
    EXPECT_EQ(list.entries, nullptr);
    void* block = nullptr;
    // Also switches the arena from measuring to building, which is why the same call below now
    // writes nodes. The block belongs to the caller, and everything in the list points into it
    // until it is freed.
    ASSERT_EQ(cpom_build_arena_allocate(&arena, &block), GLES_STATUS_OK);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(cpom_symbol_list_build(context, &arena, &set, &list, nullptr), GLES_STATUS_OK);
    ASSERT_EQ(list.next, 2u);
    const cpom_type_node* colors = list.entries[0].node;
    EXPECT_STREQ(colors->name, "colors");
    EXPECT_EQ(colors->kind, CPOM_KIND_ARRAY);
    EXPECT_EQ(colors->slots, 3);
    // Three elements of four 32-bit components: 3 * 16 = 48 bytes.
    EXPECT_EQ(colors->size, 48);
    EXPECT_EQ(colors->binding, -1);
    EXPECT_EQ(colors->element->binding, -1);
    EXPECT_EQ(colors->active_stages, 0x20);
    EXPECT_EQ(colors->present_stages, 0x20);
    // The build leaves the per-stage word unset. Merging the stage lists fills it in, as the stage
    // table test above shows with the slot of s.
    EXPECT_EQ(colors->stage_words[5], -1);
    const cpom_type_node* s = list.entries[1].node;
    EXPECT_EQ(s->kind, CPOM_KIND_STRUCT);
    EXPECT_EQ(s->size, 16);
    EXPECT_STREQ(s->type_name, "Pair");
    EXPECT_NE(s->type_name, structure.type_name) << "the name is copied into the arena";
    EXPECT_EQ(s->binding, 2);
    // The location 48 in the input becomes the node's offset_word, while a member's offset_word is
    // its place inside the structure, 4 for b.
    EXPECT_EQ(s->offset_word, 48);
    EXPECT_EQ(s->slots, 2);
    EXPECT_EQ(s->list_index, 1u);
    ASSERT_EQ(s->member_count, 2u);
    EXPECT_STREQ(s->members[1].name, "b");
    EXPECT_EQ(s->members[1].offset_word, 4);
    EXPECT_EQ(s->members[1].active_stages, 0x20);  // members take the structure's stages
    EXPECT_EQ(s->members[1].list_index, 1u);
    EXPECT_LE(arena.cursor, arena.end);
    cpom_free(block);
}

// A matrix whose columns are samplers makes no sense, but the builder reports it in the log and
// still returns OK with a full node. A caller that wants to stop at such input has to look at the
// log and not at the status.
TEST_F(CpomSymbols, MatrixOfANonNumericClassIsLoggedAndStillBuilt)
{
    cmpbe_chunk_scalar column = {};
    column.base_kind = CPOM_KIND_SAMPLER;
    column.component_count = 3;
    column.aux_qualifier = 0x12;
    column.tag = 2;
    cmpbe_chunk_matrix matrix = {};
    matrix.column_count = 2;
    matrix.column = &column;
    cmpbe_chunk_type type = {};
    type.matrix = &matrix;
    cpom_info_log log;
    cpom_info_log_init(&log);
    cpom_build_arena arena;
    cpom_build_arena_init(&arena);
    arena.stage = cpom_stage_slot_of(CPOM_STAGE_VERTEX);
    arena.flags = CPOM_BUILD_COUNT_SLOTS;
    cpom_type_node* node = nullptr;
    ASSERT_EQ(cpom_type_node_build(&arena, &node, &type, 1, 1, 0, 0, &log), GLES_STATUS_OK);
    // Both runs meet the bad column. If the measuring run logged it too, the message would appear
    // twice.
    EXPECT_EQ(cpom_info_log_text(&log), nullptr) << "the measuring pass writes nothing";
    void* block = nullptr;
    ASSERT_EQ(cpom_build_arena_allocate(&arena, &block), GLES_STATUS_OK);
    ASSERT_EQ(cpom_type_node_build(&arena, &node, &type, 1, 1, 0, 0, &log), GLES_STATUS_OK);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->kind, CPOM_KIND_MATRIX);
    EXPECT_EQ(node->slots, 2);
    EXPECT_EQ(node->rows, 3);
    // Each column is padded to 16 bytes although three components need 12, so two columns make 32.
    EXPECT_EQ(node->size, 32);
    EXPECT_EQ(node->matrix_qualifier, 0x12u);
    EXPECT_EQ(node->precision, 2u);
    EXPECT_STREQ(cpom_info_log_text(&log), "L0001 Matrix block with invalid child\n");
    cpom_info_log_clear(&log);
    cpom_free(block);

    // Without the count-slots flag a matrix takes one slot.
    column.base_kind = CPOM_KIND_FLOAT;
    // Puts the arena back to measuring and drops the stage and the flags set before. The old block
    // has been freed by now, so the arena must not keep pointing at it.
    cpom_build_arena_init(&arena);
    ASSERT_EQ(cpom_type_node_build(&arena, &node, &type, 1, 1, 0, 0, nullptr), GLES_STATUS_OK);
    ASSERT_EQ(cpom_build_arena_allocate(&arena, &block), GLES_STATUS_OK);
    ASSERT_EQ(cpom_type_node_build(&arena, &node, &type, 1, 1, 0, 0, nullptr), GLES_STATUS_OK);
    EXPECT_EQ(node->slots, 1);
    // The flag changes only the slot count; the size is the same 32 bytes as before.
    EXPECT_EQ(node->size, 32);
    cpom_free(block);
}

// The values are stored in one piece with a 16-byte header: the byte count at 0, a pointer at 8
// and the words themselves from 16 on. The pointer leads to that copy, so the node needs nothing
// from the input after the build.
TEST_F(CpomSymbols, ExtraValuesAreCopiedBehindTheirHeader)
{
    cmpbe_chunk_scalar f1 = {};
    f1.base_kind = CPOM_KIND_FLOAT;
    f1.component_count = 1;
    uint32_t words[3] = {0x3F800000, 7, 0xFFFFFFFF};
    cmpbe_chunk_initial_value values = {3, 0, words};
    cmpbe_chunk_SYMB symbols[2] = {};
    symbols[0].name = "with_values";
    symbols[0].name_length = 11;
    symbols[0].flags = 0x4;
    symbols[0].type.scalar = &f1;
    symbols[0].initial_value = &values;
    symbols[1].name = "plain";
    symbols[1].name_length = 5;
    symbols[1].flags = 0x4;
    symbols[1].type.scalar = &f1;
    const cmpbe_chunk_SSYM set = {2, 0, symbols};

    cpom_build_arena arena;
    cpom_build_arena_init(&arena);
    cpom_symbol_list list = {};
    ASSERT_EQ(cpom_symbol_list_build(context, &arena, &set, &list, nullptr), GLES_STATUS_OK);
    // Kept because the numbers of both runs are compared below. Any difference means that the two
    // runs disagree on padding or on what they place.
    const uint32_t measured = arena.size;
    void* block = nullptr;
    ASSERT_EQ(cpom_build_arena_allocate(&arena, &block), GLES_STATUS_OK);
    ASSERT_EQ(cpom_symbol_list_build(context, &arena, &set, &list, nullptr), GLES_STATUS_OK);
    EXPECT_EQ(arena.cursor, arena.end) << "the build takes exactly what was measured";
    EXPECT_EQ(static_cast<uint32_t>(arena.end - arena.base), measured);
    ASSERT_EQ(list.next, 2u);
    const cpom_type_node* node = list.entries[0].node;
    ASSERT_NE(node->extra_list, nullptr);
    EXPECT_EQ(cpom_type_has_extra_list(node), 1);
    EXPECT_EQ(cpom_type_has_extra_list(list.entries[1].node), 0);
    const auto* header = static_cast<const uint8_t*>(node->extra_list);
    uint32_t bytes = 0;
    const uint32_t* pointer = nullptr;
    memcpy(&bytes, header, 4);
    memcpy(&pointer, header + 8, sizeof(pointer));
    // Three words of four bytes each. The header stores bytes, not the word count of the input.
    EXPECT_EQ(bytes, 12u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(pointer), header + 16);
    EXPECT_EQ(memcmp(header + 16, words, sizeof(words)), 0);
    words[1] = 8;  // a copy, not the compiler's words
    EXPECT_EQ(pointer[1], 7u);
    cpom_free(block);

    // A count whose byte size cannot be expressed is refused before any read.
    values.word_count = 0x40000000u;
    // 0x40000000 words of four bytes are 2^32 bytes, which a 32-bit size turns into 0. The array
    // behind the count still has three words, so reading by this count would run far past its end;
    // the measuring run already has to refuse it.
    cpom_symbol_list refused = {};
    cpom_build_arena_init(&arena);
    EXPECT_EQ(cpom_symbol_list_build(context, &arena, &set, &refused, nullptr), GLES_STATUS_COPY_FAILED);
}

}  // namespace builders_test
