// Program resource enumeration and naming over the linked program's type
// trees: nothing is stored, every query walks the (small) lists again.
#include "gles/cpom/symbols/cpom_resources.h"

#include <stdio.h>
#include <string.h>

#include "gles/cpom/symbols/cpom_types.h"
#include "umd/utils/secure/securec.h"

namespace {

// Sizes the fixed level arrays. LevelsOf stops after eight levels, and the next node becomes the
// base even if it is an array itself.
constexpr uint32_t kMaxLevels = 8;
// Room for a name of the compare limit and its subscripts.
constexpr uint32_t kNameRoom = CPOM_NAME_COMPARE_LIMIT + 256;
// Offsets use the low 28 bits of offset_word. The -1 that marks a missing offset is tested before
// masking, since it would otherwise become 0x0FFFFFFF.
constexpr uint32_t kOffsetMask = 0x0FFFFFFFu;

// Sizes run from the outermost level inwards: float a[2][3] gives count 2, sizes 2 and 3, the node
// of [3] as innermost and the float as base. A node that is no array gives count 0, a null
// innermost and itself as base.
struct Levels {
    uint32_t count;
    uint32_t sizes[kMaxLevels];
    const cpom_type_node* innermost;  // the last array level node
    const cpom_type_node* base;       // the element after every level
};

Levels LevelsOf(const cpom_type_node* node)
{
    Levels levels{};
    const cpom_type_node* at = node;
    while (at != nullptr && at->kind == CPOM_KIND_ARRAY && levels.count < kMaxLevels) {
        // A level without a positive length is stored as 0, and the code that multiplies sizes
        // counts it as one element.
        levels.sizes[levels.count++] = at->array_size > 0 ? static_cast<uint32_t>(at->array_size) : 0u;
        levels.innermost = at;
        at = at->element;
    }
    levels.base = at;
    return levels;
}

// An inactive node is hidden together with everything below it and takes no entry number. The
// loops over members still step over its records.
bool Active(const cpom_type_node* node)
{
    return node != nullptr && node->active_stages != 0;
}

bool Aggregate(const cpom_type_node* base)
{
    return base != nullptr && (base->kind == CPOM_KIND_STRUCT || base->kind == CPOM_KIND_BLOCK);
}

// A name being built: characters beyond the room are dropped, the length
// still counts them.
struct Name {
    char text[kNameRoom];
    // May exceed the room, so it must be clamped before it is used as an index into text.
    uint32_t length;

    void Append(const char* s, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i) {
            if (length + i < kNameRoom - 1) {
                text[length + i] = s[i];
            }
        }
        length += n;
        text[length < kNameRoom - 1 ? length : kNameRoom - 1] = '\0';
    }
    void Append(const char* s) { Append(s, s != nullptr ? static_cast<uint32_t>(strnlen(s, CPOM_NAME_COMPARE_LIMIT)) : 0u); }
    void Subscript(uint32_t value)
    {
        char digits[16];
        const int n = snprintf_s(digits, sizeof(digits), sizeof(digits) - 1, "[%u]", value);
        Append(digits, n > 0 ? static_cast<uint32_t>(n) : 0u);
    }
    // Returns to a length the name had before, so that siblings can share one prefix. It does not
    // fill in characters, so it cannot be used to lengthen a name.
    void Cut(uint32_t to)
    {
        length = to;
        text[length < kNameRoom - 1 ? length : kNameRoom - 1] = '\0';
    }
};

// Built afresh for each visit as a local of the walk, so a visitor that needs it afterwards has to
// copy it.
struct Entry {
    const cpom_type_node* leaf;
    const cpom_type_node* top;  // the list's node that holds the entry
    const cpom_type_node* member;  // a block's member that holds the entry; null outside blocks
    int32_t offset;
    int32_t record;
};

// Visits entries in order; the visitor returns true to stop.
struct Walker {
    uint32_t kind;
    // Holds the index of the entry being visited and goes up after the visitor returns. After a
    // stopped walk it is therefore one past the entry that stopped it.
    uint32_t counter = 0;
    Name name{};
    bool (*visit)(Walker& walker, const Entry& entry, void* data) = nullptr;
    void* data = nullptr;
    const cpom_type_node* top = nullptr;
    const cpom_type_node* member = nullptr;

    // Subscripts of the flattened element over `count` levels, innermost
    // taking the index modulo its length.
    void Subscripts(const uint32_t* sizes, uint32_t count, uint32_t element)
    {
        uint32_t values[kMaxLevels] = {};
        // Works from the innermost level outwards: element 4 over sizes 2 and 3 gives 4 % 3 = 1,
        // then 4 / 3 = 1 for the outer level, so [1][1]. A size of 0 is treated as 1 to avoid
        // dividing by zero.
        for (uint32_t i = count; i-- > 0;) {
            const uint32_t size = sizes[i] != 0 ? sizes[i] : 1u;
            values[i] = element % size;
            element /= size;
        }
        for (uint32_t i = 0; i < count; ++i) {
            name.Subscript(values[i]);
        }
    }

    // `record_base` places the node's records: with `own_index` (a node of
    // the list) the node's own first record is added; the members of a
    // structure or block have none of their own and are placed by it.
    bool Node(const cpom_type_node* node, uint32_t kind_here, int32_t base_offset, int32_t record_base,
              bool own_index = false)
    {
        if (!Active(node)) {
            return false;
        }
        // Members of structures and blocks carry no record index of their
        // own: the enclosing walk hands each its first record.
        const int32_t own_record = own_index && kind_here != CPOM_RESOURCE_MEMBERS ? node->index : 0;
        const Levels levels = LevelsOf(node);
        // Length of the prefix this node starts from. A finished node cuts the name back to it,
        // while a stopped walk returns without cutting; that is how the callers of WalkTo find the
        // entry's full name.
        const uint32_t mark = name.length;
        if (!Aggregate(levels.base)) {
            // Leaf: every level but the innermost is enumerated.
            uint32_t enumerated[kMaxLevels] = {};
            // The innermost array is one entry, named by its element 0. For float a[2][3] n is 1
            // and total becomes 2, giving a[0][0] and a[1][0].
            uint32_t n = levels.count > 0 ? levels.count - 1 : 0;
            uint32_t total = 1;
            for (uint32_t i = 0; i < n; ++i) {
                enumerated[i] = levels.sizes[i];
                // In a storage block the outermost of these levels is reduced to one, so the same
                // array is listed as a[0][0] alone. An outermost length of 0 also gives one entry.
                if (i == 0 && (enumerated[i] == 0 || kind_here == CPOM_RESOURCE_STORAGE_BLOCKS)) {
                    enumerated[i] = 1;
                }
                total *= enumerated[i] != 0 ? enumerated[i] : 1u;
            }
            const cpom_type_node* inner = levels.innermost;
            const int32_t own = node->offset_word == -1 ? 0 : static_cast<int32_t>(node->offset_word & kOffsetMask);
            for (uint32_t e = 0; e < total; ++e) {
                name.Cut(mark);
                name.Append(node->name);
                if (node->unsized != 0) {
                    name.Subscript(0);
                }
                Subscripts(enumerated, n, e);
                if (levels.count > 0) {
                    name.Subscript(0);
                }
                Entry entry{};
                entry.leaf = node;
                entry.top = top;
                entry.member = member;
                // Each entry covers a whole innermost array, so entries lie that array's bytes
                // apart: with an own offset of 16 and an inner size of 48, the second is at 64.
                // Records advance in the same way by the inner slots.
                entry.offset = base_offset + own + static_cast<int32_t>(e) * (inner != nullptr ? inner->size : 0);
                entry.record = record_base + own_record + static_cast<int32_t>(e) * (inner != nullptr ? inner->slots : 0);
                const bool stop = visit(*this, entry, data);
                ++counter;
                if (stop) {
                    return true;
                }
            }
            name.Cut(mark);
            return false;
        }
        const cpom_type_node* base = levels.base;
        if (base->kind == CPOM_KIND_BLOCK) {
            // Members once for all elements of a block array; offsets are
            // the block's own.
            if (base->row_major != 0) {
                // On a block a nonzero row_major puts the block's name and a dot before its
                // members; otherwise members appear under their bare names.
                name.Append(node->name);
                name.Append(".", 1);
            }
            // Each member's records follow those of the members before it.
            const uint32_t after = name.length;
            int32_t member_record = record_base + own_record;
            for (uint32_t m = 0; m < base->member_count; ++m) {
                name.Cut(after);
                member = &base->members[m];
                // The kind is passed on unchanged, so the first-element rule of storage blocks
                // reaches the block's direct members. Their base offset is 0, whichever element of
                // a block array is meant.
                if (Node(&base->members[m], kind_here, 0, member_record)) {
                    return true;
                }
                // Added for inactive members too, because their slots still take up record
                // numbers.
                member_record += base->members[m].slots;
            }
            // Entries of later list nodes that lie outside blocks must report no member.
            member = nullptr;
            name.Cut(mark);
            return false;
        }
        // A storage block's top-level array of structures is listed by its
        // first element only, as its leaves are.
        uint32_t listed[kMaxLevels] = {};
        // Here total counts all elements and count the ones listed. For s[4] directly in a storage
        // block they are 4 and 1, and the full total is still needed below to find one element's
        // share of the slots.
        uint32_t total = 1;
        uint32_t count = 1;
        for (uint32_t i = 0; i < levels.count; ++i) {
            listed[i] = i == 0 && kind_here == CPOM_RESOURCE_STORAGE_BLOCKS ? 1u : levels.sizes[i];
            total *= levels.sizes[i] != 0 ? levels.sizes[i] : 1u;
            count *= listed[i] != 0 ? listed[i] : 1u;
        }
        const int32_t own = node->offset_word == -1 ? 0 : static_cast<int32_t>(node->offset_word & kOffsetMask);
        // Structures are visited one by one, so their distance is the innermost level's
        // element_size, not its size: with 32 and an own offset of 16, element 2 starts at 16 + 2
        // * 32 = 80.
        const cpom_type_node* inner = levels.innermost;
        for (uint32_t e = 0; e < count; ++e) {
            name.Cut(mark);
            name.Append(node->name);
            Subscripts(listed, levels.count, e);
            name.Append(".", 1);
            const uint32_t after = name.length;
            // Elements lie one element's bytes apart, over every level.
            const int32_t element_offset =
                base_offset + own + static_cast<int32_t>(e) * (inner != nullptr ? static_cast<int32_t>(inner->element_size) : 0);
            // Records follow the structure's first one, each element and
            // member after those skipped; an element's share is the whole
            // array's over all its levels.
            const int32_t first = record_base + own_record;
            // With 8 slots over 4 elements each element owns 2 records, so element 3 starts at
            // first + 6. A structure outside an array has no such step.
            int32_t member_record =
                first + static_cast<int32_t>(e) * (levels.count > 0 ? node->slots / static_cast<int32_t>(total) : 0);
            for (uint32_t m = 0; m < base->member_count; ++m) {
                name.Cut(after);
                // The changed kind switches the first-element rule off below this level: for s[2]
                // holding float m[3][2] in a storage block, s[0].m[0][0], s[0].m[1][0] and
                // s[0].m[2][0] are all listed.
                if (Node(&base->members[m], CPOM_RESOURCE_MEMBERS, element_offset, member_record)) {
                    return true;
                }
                member_record += base->members[m].slots;
            }
        }
        name.Cut(mark);
        return false;
    }

    void List(const cpom_resource_list* list)
    {
        // The counter is not reset between symbols, so entry numbers run through the whole list.
        for (uint32_t i = 0; i < list->symbol_count; ++i) {
            top = list->symbols[i];
            name.Cut(0);
            if (Node(list->symbols[i], kind, 0, 0, true)) {
                return;
            }
        }
    }
};

// A name given by the application matches a generated one when both agree
// character by character, except that a "[0]" of the generated name may
// be missing from the given one.
bool NamesMatch(const char* generated, const char* given)
{
    // The two positions move separately, since skipping a subscript advances only the generated
    // name. The step limit bounds the loop, and reaching it counts as no match.
    uint32_t g = 0;
    uint32_t a = 0;
    uint32_t steps = 0;
    while (steps++ < 2 * CPOM_NAME_COMPARE_LIMIT) {
        if (generated[g] == '\0' && given[a] == '\0') {
            return true;
        }
        // Lets "a" match "a[0]" and "s.x" match "s[0].x". The given name must not have a bracket
        // at this point, so "a[1]" does not match "a[0]", yet it matches "a[1][0]".
        if (generated[g] == '[' && given[a] != '[' && strncmp(generated + g, "[0]", 3) == 0) {
            g += 3;
            continue;
        }
        if (generated[g] != given[a]) {
            return false;
        }
        ++g;
        ++a;
    }
    return false;
}

struct Find {
    uint32_t entry;
    Entry found;
    bool hit;
};

bool FindVisit(Walker& walker, const Entry& entry, void* data)
{
    auto* find = static_cast<Find*>(data);
    if (walker.counter == find->entry) {
        find->found = entry;
        find->hit = true;
        return true;
    }
    return false;
}

// Walks to an entry; the walker keeps its name.
bool WalkTo(const cpom_resource_list* list, uint32_t entry, Walker& walker, Entry* out)
{
    // The walker must be a new one, because its counter is compared as it stands. An entry past
    // the last leaves *out unchanged.
    Find find{entry, {}, false};
    walker.kind = list->kind;
    walker.visit = FindVisit;
    walker.data = &find;
    walker.List(list);
    if (find.hit) {
        *out = find.found;
    }
    return find.hit;
}

void CopyName(const Name& name, char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    // The length may count characters that were dropped, so it is clamped to what text holds. The
    // buffer limit then leaves space for the terminator: size 8 stores 7 characters of a longer
    // name.
    const uint32_t stored = name.length < kNameRoom - 1 ? name.length : kNameRoom - 1;
    const uint32_t n = stored < size - 1 ? stored : size - 1;
    if (n != 0 && memcpy_s(buffer, size, name.text, n) != 0) {
        buffer[0] = '\0';
        return;
    }
    buffer[n] = '\0';
}

// The index stays at -1 until a name matches, and the first match ends the walk.
struct ByName {
    const char* name;
    int32_t index;
};

bool ByNameVisit(Walker& walker, const Entry&, void* data)
{
    auto* by = static_cast<ByName*>(data);
    if (NamesMatch(walker.name.text, by->name)) {
        by->index = static_cast<int32_t>(walker.counter);
        return true;
    }
    return false;
}

uint32_t InstanceCount(const cpom_type_node* node)
{
    // A block array B[2][3] has 6 instances and a plain block has 1. Activity is not looked at, so
    // inactive blocks keep their block numbers.
    const Levels levels = LevelsOf(node);
    uint32_t total = 1;
    for (uint32_t i = 0; i < levels.count; ++i) {
        total *= levels.sizes[i] != 0 ? levels.sizes[i] : 1u;
    }
    return total;
}

// The node of a block index and the element within it.
const cpom_type_node* BlockNode(const cpom_resource_list* list, uint32_t block, uint32_t* element)
{
    // Instances are numbered through the list: with A followed by B[3], block 0 is A and blocks 1
    // to 3 are B's. Block 3 falls in B with first = 1, so its element is 2.
    uint32_t first = 0;
    for (uint32_t i = 0; i < list->symbol_count; ++i) {
        const cpom_type_node* node = list->symbols[i];
        const uint32_t n = InstanceCount(node);
        if (block < first + n) {
            *element = block - first;
            return node;
        }
        first += n;
    }
    return nullptr;
}

void InstanceName(const cpom_type_node* node, uint32_t element, Name& name)
{
    const Levels levels = LevelsOf(node);
    name.Cut(0);
    name.Append(node->name);
    // Serves only to format the subscripts; they land in this walker's own empty name and are
    // appended from there.
    Walker w{};
    w.Subscripts(levels.sizes, levels.count, element);
    name.Append(w.name.text, w.name.length);
}

}  // namespace

const cpom_type_node* cpom_resources_get(const cpom_resource_list* list, uint32_t entry, char* name, uint32_t size,
                                         int32_t* missing)
{
    Walker walker{};
    Entry found{};
    if (!WalkTo(list, entry, walker, &found)) {
        // Written on a miss alone, so a caller that tests it has to give it a value beforehand.
        if (missing != nullptr) {
            *missing = -1;
        }
        return nullptr;
    }
    CopyName(walker.name, name, size);
    return found.leaf;
}

const cpom_type_node* cpom_resources_query_property(const cpom_resource_list* list, uint32_t entry, int32_t* offset,
                                                    uint32_t* name_length)
{
    Walker walker{};
    Entry found{};
    if (!WalkTo(list, entry, walker, &found)) {
        return nullptr;
    }
    if (offset != nullptr) {
        *offset = found.offset;
    }
    // Excludes the terminator, unlike the length reported for blocks, and also counts characters
    // beyond the name's room.
    if (name_length != nullptr) {
        *name_length = walker.name.length;
    }
    return found.leaf;
}

int32_t cpom_resources_index_by_name(const cpom_resource_list* list, const char* name)
{
    if (name == nullptr) {
        return -1;
    }
    ByName by{name, -1};
    Walker walker{};
    walker.kind = list->kind;
    walker.visit = ByNameVisit;
    walker.data = &by;
    walker.List(list);
    return by.index;
}

int32_t cpom_resources_entry_record(const cpom_resource_list* list, uint32_t entry)
{
    Walker walker{};
    Entry found{};
    return WalkTo(list, entry, walker, &found) ? found.record : -1;
}

const cpom_type_node* cpom_resources_top_level_symbol(const cpom_resource_list* list, uint32_t entry)
{
    Walker walker{};
    Entry found{};
    return WalkTo(list, entry, walker, &found) ? found.top : nullptr;
}

const cpom_type_node* cpom_resources_top_level_member(const cpom_resource_list* list, uint32_t entry)
{
    Walker walker{};
    Entry found{};
    return WalkTo(list, entry, walker, &found) ? found.member : nullptr;
}

int32_t cpom_blocks_index_by_name(const cpom_resource_list* list, const char* name)
{
    if (name == nullptr) {
        return -1;
    }
    uint32_t first = 0;
    Name instance{};
    for (uint32_t i = 0; i < list->symbol_count; ++i) {
        const cpom_type_node* node = list->symbols[i];
        const uint32_t n = InstanceCount(node);
        for (uint32_t e = 0; e < n; ++e) {
            // The generated name carries all subscripts, so "B" finds B[0] through the matching
            // rule, while any other element has to be spelled out.
            InstanceName(node, e, instance);
            if (NamesMatch(instance.text, name)) {
                return static_cast<int32_t>(first + e);
            }
        }
        first += n;
    }
    return -1;
}

int32_t cpom_blocks_write_name(const cpom_resource_list* list, uint32_t block, char* buffer, uint32_t size)
{
    uint32_t element = 0;
    const cpom_type_node* node = BlockNode(list, block, &element);
    if (node == nullptr) {
        return -1;
    }
    // An existing block without a buffer to fill returns 0, which keeps it apart from the -1 of a
    // block number out of range.
    if (size == 0 || buffer == nullptr) {
        return 0;
    }
    Name instance{};
    InstanceName(node, element, instance);
    CopyName(instance, buffer, size);
    // Counts the characters really stored, so a name cut to the buffer gives the shorter length.
    return static_cast<int32_t>(strnlen(buffer, size));
}

uint32_t cpom_blocks_name_length_of(const cpom_resource_list* list, uint32_t block)
{
    uint32_t element = 0;
    const cpom_type_node* node = BlockNode(list, block, &element);
    if (node == nullptr) {
        // Cannot be confused with a real length, which is at least 1 because it includes the
        // terminator.
        return 0;
    }
    Name instance{};
    InstanceName(node, element, instance);
    return instance.length + 1;
}

namespace {

// Tracks the output of one block's walk; out needs space for wanted indices.
struct Members {
    const cpom_type_node* block;
    uint32_t base;
    int32_t* out;
    uint32_t wanted;
    uint32_t written;
};

bool MembersVisit(Walker& walker, const Entry& entry, void* data)
{
    auto* members = static_cast<Members*>(data);
    // All elements of a block array share one list node, so each of them collects the same member
    // entries.
    if (entry.top == members->block) {
        // Tested before the write, so out is never filled past wanted, and a wanted of 0 leaves it
        // untouched.
        if (members->written == members->wanted) {
            return true;
        }
        // Shifts the list's own entry number by the caller's base: entry 3 with base 10 is stored
        // as 13.
        members->out[members->written++] = static_cast<int32_t>(members->base + walker.counter);
    }
    return false;
}

}  // namespace

uint32_t cpom_blocks_collect_members(const cpom_resource_list* list, uint32_t block, uint32_t base, int32_t* out,
                                     uint32_t wanted)
{
    uint32_t element = 0;
    const cpom_type_node* node = BlockNode(list, block, &element);
    if (node == nullptr) {
        return 0;
    }
    Members members{node, base, out, wanted, 0};
    Walker walker{};
    walker.kind = list->kind;
    walker.visit = MembersVisit;
    walker.data = &members;
    walker.List(list);
    return members.written;
}

uint32_t cpom_blocks_name_length(const cpom_resource_list* list, uint32_t block)
{
    return cpom_blocks_name_length_of(list, block);
}

int32_t cpom_blocks_get_name(const cpom_resource_list* list, uint32_t block, char* buffer, uint32_t size)
{
    return cpom_blocks_write_name(list, block, buffer, size);
}

uint32_t cpom_blocks_max_name_length(const cpom_resource_list* list)
{
    uint32_t longest = 0;
    for (uint32_t b = 0; b < list->instances; ++b) {
        const uint32_t length = cpom_blocks_name_length_of(list, b);
        // Takes the terminator off again. The test for a length above 0 comes first because 0 - 1
        // would wrap to a huge unsigned value.
        longest = length > 0 && length - 1 > longest ? length - 1 : longest;
    }
    return longest;
}

int cpom_blocks_member_indices(const cpom_resource_list* list, uint32_t block, int32_t* out, uint32_t base)
{
    // Sets how many indices out must have space for. Collecting stops at this number, so a
    // mismatch means that fewer were found; the result is then 0 and out is only partly filled.
    const uint32_t wanted = cpom_blocks_member_count(list, block);
    return cpom_blocks_collect_members(list, block, base, out, wanted) == wanted ? 1 : 0;
}
