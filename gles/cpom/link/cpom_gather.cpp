/*
 * Turns the symbol tables in the compiler's chunks into the linker's lists of type nodes, then
 * derives register range maps, an attribute mask and fetch descriptors from them. The gather is
 * written to run twice over one arena: pass 0 adds up bytes and list entries, and a later pass
 * takes that memory and fills it, so a change to what one pass visits needs the same change in the
 * other. cpom_link_gather_stages drives it stage by stage: inputs and outputs first, then
 * samplers, images, uniforms and storage buffers, and the tessellation control aliases last. The
 * arena's stage and flags are shared state that steers how nodes are built, so they are set before
 * a list is built and restored after a detour to an auxiliary slot. The fetch descriptor functions
 * read finished nodes and maps, and so belong after the build pass.
 */
#include "gles/cpom/link/cpom_gather.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cpom/cpom_info_log.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "umd/utils/secure/securec.h"

namespace {

// Flag word of a GLES symbol record.
enum : uint32_t {
    SYMBOL_INVARIANT = 0x01,
    // Without this bit io_location is not trusted to hold a location and the node gets -1. Block
    // member records are tested with the same bit, in their own active word.
    SYMBOL_LOCATION = 0x02,
    // Makes a symbol active unless SYMBOL_INACTIVE is set too or the symbol is a driver one. In a
    // block member's record the same bit decides whether the member counts as stored.
    SYMBOL_ACTIVE = 0x04,
    // Copied to flag3 of the symbol's nodes. A symbol with type code 0 and this bit also gets
    // TYPE_CODE_FLAG3_FORM as its code.
    SYMBOL_FLAG3 = 0x08,
    // Copied to flag4 of the symbol's node, from where cpom_type_node_propagate hands it down to
    // array elements and structure members.
    SYMBOL_FLAG4 = 0x10,
    // Sets the node's precision stage bit, and for the codes in PRECISION_ACTIVE_CODES it also
    // makes the symbol active by itself.
    SYMBOL_PRECISION = 0x20,
    // With type code 0, and without SYMBOL_FLAG3, the code becomes CMPBE_SEMANTICS_PATCH. The bit
    // also keeps a symbol from being marked unsized.
    SYMBOL_CODE_ZERO_FORM = 0x40,
    // Cancels SYMBOL_ACTIVE, so flags 0x84 give an inactive symbol. It has no say over the
    // activity that comes from SYMBOL_PRECISION.
    SYMBOL_INACTIVE = 0x80,
};

// Stands in as the size of each block node, because the block branch of cpom_type_node_build does
// not work out a real size.
constexpr uint32_t BLOCK_SIZE_UNKNOWN = 0x10000000;
// Keeps the low 28 bits of a node's offset word when copy_ranges uses it as the base of the range
// offsets.
constexpr uint32_t STORAGE_OFFSET_MASK = 0x0FFFFFFF;
// Range descriptors one symbol may carry; the compiler gives one per
// register or memory range of the symbol.
constexpr uint32_t MAX_SYMBOL_RANGES = 64;
// The word of a usage record's info that the node's usage record copies.
constexpr uint32_t USAGE_INFO_WORD = 5;
// Replaces type code 0 on a symbol that carries SYMBOL_FLAG3, and is then spread over the symbol's
// whole type.
constexpr uint32_t TYPE_CODE_FLAG3_FORM = 214;
// Tested in the flags of the fragment chunk's first executable only; when set, gl_FragDepth is
// appended to the outputs.
constexpr uint32_t FRAGMENT_WRITES_DEPTH = 0x8;
// Base-two logarithm of a 4-byte component: 1 << 2 is 4.
constexpr uint32_t COMPONENT_SHIFT_32 = 2;
// Bytes from one matrix vector to the next when the compiler gives no stride, so three vectors
// take 48 bytes.
constexpr uint32_t MATRIX_COLUMN_STRIDE = 16;
// Kept as an array, not a pointer, so that sizeof minus one gives the name's length, 12.
const char FRAG_DEPTH[] = "gl_FragDepth";

// Type codes that make a symbol active when its precision bit is set.
constexpr uint32_t PRECISION_ACTIVE_CODES[] = {
    CMPBE_SEMANTICS_VERTEX_ID,      CMPBE_SEMANTICS_INSTANCE_ID, CMPBE_SEMANTICS_FRAG_COORD,
    0x2E,                           0x32,                        0x35,
    CMPBE_SEMANTICS_FRAG_COORD_ALT, CMPBE_SEMANTICS_FRAG_Z,      CMPBE_SEMANTICS_FRAG_W};

// Names are rounded to 8 bytes (not just 4) so that every node after
// them stays aligned for its pointers.
uint32_t round_name(uint32_t n)
{
    // Adding 7 and clearing the low three bits rounds up: 13 gives 20 and then 16, while 16 gives
    // 23 and stays 16.
    return (n + 7) & ~7u;
}

// Tells the counting pass from the build pass. While it holds, nothing may be taken from the arena
// and the output pointers handed around can be null.
bool measuring(const cpom_build_arena* arena)
{
    return arena->pass == 0;
}

// Takes one node from the arena and gives it its starting values. Returns null when the arena has
// no room, which callers turn into GLES_STATUS_NO_MEMORY.
cpom_type_node* take_node(cpom_build_arena* arena)
{
    auto* node = static_cast<cpom_type_node*>(cpom_build_arena_take(arena, sizeof(cpom_type_node)));
    if (node != nullptr) {
        // Later code relies on the zeros: a node without ranges, members, an element or extra
        // values keeps null pointers and zero counts simply because nothing writes them.
        memset(node, 0, sizeof(*node));
        for (int32_t& word : node->stage_words) {
            word = -1;
        }
        // Zero is a valid index, offset, location and binding, so "not given" has to be -1 in
        // these fields.
        node->index = -1;
        node->offset_word = -1;
        node->location = -1;
        node->binding = -1;
    }
    return node;
}

// A copy of a name in the arena; counted in the measuring pass.
int copy_name(cpom_build_arena* arena, const char* name, uint32_t length, const char** out)
{
    // The extra byte is for the terminating NUL. A name of 12 characters needs 13 bytes and takes
    // 16.
    const uint32_t n = round_name(length + 1);
    // Returns before name and out are touched, which is why callers may pass a null out in this
    // pass.
    if (measuring(arena)) {
        cpom_build_arena_count(arena, n);
        return GLES_STATUS_OK;
    }
    auto* text = static_cast<char*>(cpom_build_arena_take(arena, n));
    if (text == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // An empty name skips the copy and ends up as a lone NUL, so its source pointer is not read.
    if (length != 0 && memcpy_s(text, n, name, length) != 0) {
        cpom_log_copy_failure();
        return GLES_STATUS_COPY_FAILED;
    }
    // The compiler's names come with a length; readers of the nodes compare terminated strings, so
    // the NUL is written here.
    text[length] = '\0';
    *out = text;
    return GLES_STATUS_OK;
}

// A symbol's extra values behind a 16-byte header {u32 byte count, pointer
// to the values}; none without values.
constexpr uint32_t EXTRA_LIST_HEADER = 16;
// Largest word count for which header plus values still fits 32 bits: 1073741819 words make
// 4294967276 bytes, and the 16 of the header bring that to 4294967292.
constexpr uint32_t EXTRA_LIST_MAX_WORDS = (UINT32_MAX - EXTRA_LIST_HEADER) / 4;

// Puts header and values into one arena block, the header pointing just past itself. Four words
// make a 32-byte block whose count field reads 16. The values are copied, so the result does not
// depend on the chunk's array.
int copy_extra_list(cpom_build_arena* arena, const cmpbe_chunk_initial_value* values, void** out)
{
    // Success without writing out: the node's extra_list then keeps the null from take_node.
    if (values == nullptr || values->word_count == 0 || values->words == nullptr) {
        return GLES_STATUS_OK;
    }
    // Has to come before the multiplication below, which would wrap for a larger count and make
    // the block too small for its values.
    if (values->word_count > EXTRA_LIST_MAX_WORDS) {
        cpom_log_copy_failure();
        return GLES_STATUS_COPY_FAILED;
    }
    const uint32_t bytes = 4 * values->word_count;
    if (measuring(arena)) {
        cpom_build_arena_count(arena, EXTRA_LIST_HEADER + bytes);
        return GLES_STATUS_OK;
    }
    auto* block = static_cast<uint8_t*>(cpom_build_arena_take(arena, EXTRA_LIST_HEADER + bytes));
    if (block == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Also clears bytes 4 to 7, the gap between the 32-bit count and the pointer at byte 8.
    memset(block, 0, EXTRA_LIST_HEADER);
    uint8_t* words = block + EXTRA_LIST_HEADER;
    if (memcpy_s(words, bytes, values->words, bytes) != 0) {
        cpom_log_copy_failure();
        return GLES_STATUS_COPY_FAILED;
    }
    // The header is a plain byte block, so count and pointer are stored with memcpy and not
    // through casts to other types.
    memcpy(block, &bytes, sizeof(bytes));
    memcpy(block + 8, &words, sizeof(words));
    *out = block;
    return GLES_STATUS_OK;
}

// Decides whether a sampler node counts as one slot or two.
bool sampler_takes_two_slots(uint32_t type)
{
    // The combined bits are cleared first, so a type code gives the same answer with and without
    // them.
    type &= ~CMPBE_BASE_KIND_COMBINED;
    return (type >= 63 && type <= 68) || type == 71 || type == 74;
}

// Builds the members of a block or a structure and adds their slots to the parent. It and
// cpom_type_node_build call each other, so nested types are handled by recursion. The two forms
// differ in where a member's state comes from: a block member has its own record and the activity
// passed in, a structure member follows its parent.
int build_members(cpom_build_arena* arena, cpom_type_node* parent, const cmpbe_chunk_member* members, uint32_t count,
                  bool block, int active, int precision, int flag3, cpom_info_log* log)
{
    if (measuring(arena)) {
        // Covers just the parent's array. Each member's own node is counted again by the recursive
        // call, because the build pass first makes the node apart and then copies it into the
        // array: three members need room for six nodes, plus whatever they contain.
        cpom_build_arena_count(arena, count * static_cast<uint32_t>(sizeof(cpom_type_node)));
    } else {
        parent->member_count = count;
        parent->members =
            static_cast<cpom_type_node*>(cpom_build_arena_take(arena, count * static_cast<uint32_t>(sizeof(cpom_type_node))));
        // With no members a null result is accepted, so an empty structure or block is not an
        // error.
        if (count != 0 && parent->members == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        const cmpbe_chunk_member& record = members[i];
        cpom_type_node* built = nullptr;
        // A structure member reads the activity off the parent's node, so the parent's stage masks
        // must be set before its members are built.
        const int member_active = block ? active : (parent->active_stages & (1u << arena->stage)) != 0;
        // For a block the stored state is decided member by member, while for a structure all
        // members share the parent's.
        const int stored = block ? ((record.active & SYMBOL_ACTIVE) != 0) : (parent->stored_stages & (1u << arena->stage)) != 0;
        int rc = cpom_type_node_build(arena, &built, &record.type, member_active, stored, precision, flag3, log);
        if (rc == GLES_STATUS_OK) {
            // In the measuring pass built is still null, so the address of its name field must not
            // be formed.
            rc = copy_name(arena, record.name, record.name_length, measuring(arena) ? nullptr : &built->name);
        }
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        if (measuring(arena)) {
            continue;
        }
        cpom_type_node& member = parent->members[i];
        // A shallow copy: name, element and members still point at the same arena memory. From
        // here on the array's entry is the live node, and changes made to built would be lost.
        member = *built;
        // Set after the copy, since the freshly built node carries the -1 and 0 defaults for these
        // two fields.
        member.offset_word = static_cast<int32_t>(record.offset);
        member.type_code = record.semantics;
        if (block) {
            // A block member has a location only if its flag bit is set and its type code is 0; a
            // member with any other code gets -1.
            member.location = (record.active & SYMBOL_LOCATION) != 0 && record.semantics == 0
                                  ? static_cast<int32_t>(record.io_location)
                                  : -1;
            // Without this flag a block keeps 0 slots. Inputs and outputs are gathered with it,
            // uniforms and storage buffers are not.
            if ((arena->flags & CPOM_BUILD_SUM_BLOCK_SLOTS) != 0) {
                parent->slots = cpom_slots_saturated(static_cast<int64_t>(parent->slots) + member.slots);
            }
        } else {
            // Members are reported with their parent as one unit, so the masks are taken over
            // whole after the copy.
            member.active_stages = parent->active_stages;
            member.stored_stages = parent->stored_stages;
            member.precision_stages = parent->precision_stages;
            member.present_stages = parent->present_stages;
            member.flag3 = parent->flag3;
            // Structures sum their slots whatever the flags say. A vec4 and a three-column matrix
            // give 1 + 3 = 4 with CPOM_BUILD_COUNT_SLOTS, and 1 + 1 = 2 without it, as the matrix
            // then counts once.
            parent->slots = cpom_slots_saturated(static_cast<int64_t>(parent->slots) + member.slots);
        }
    }
    return GLES_STATUS_OK;
}

// Looks through any number of array levels. A null type, or an array whose element is null, gives
// false.
bool is_block_or_block_array(const cmpbe_chunk_type* type)
{
    while (type != nullptr && type->array != nullptr) {
        type = type->array->element;
    }
    return type != nullptr && type->interface_members != nullptr;
}

}  // namespace

namespace {

// The compiler's plane record leads with its kind; the node's keeps the
// kind last, after the words it qualifies.
int copy_sampler_planes(cpom_build_arena* arena, const uint32_t* planes, cpom_type_node* node)
{
    // No plane record is not an error; the node's sampler_planes stays null.
    if (planes == nullptr) {
        return GLES_STATUS_OK;
    }
    if (measuring(arena)) {
        cpom_build_arena_count(arena, CPOM_SAMPLER_PLANE_BYTES);
        return GLES_STATUS_OK;
    }
    auto* record = static_cast<uint32_t*>(cpom_build_arena_take(arena, CPOM_SAMPLER_PLANE_BYTES));
    if (record == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    for (uint32_t i = 0; i < CPOM_SAMPLER_PLANE_WORDS; ++i) {
        // Rotates the words by one: word 1 goes to place 0 and so on, and the modulo brings word 0
        // round to the last place.
        record[i] = planes[(i + 1) % CPOM_SAMPLER_PLANE_WORDS];
    }
    node->sampler_planes = record;
    return GLES_STATUS_OK;
}

}  // namespace

// Members built this way take the given activity and read stored state and location from their own
// records. The node's stage masks and kind must already be set by the caller.
int cpom_type_node_build_block(cpom_build_arena* arena, cpom_type_node* node, const cmpbe_chunk_member* members,
                               uint32_t count, int active, int precision, int flag3, cpom_info_log* log)
{
    return build_members(arena, node, members, count, true, active, precision, flag3, log);
}

// Members built this way follow the node's stage masks, so the active argument does not influence
// them; precision and flag3 are still passed down to nested types.
int cpom_type_node_build_struct(cpom_build_arena* arena, cpom_type_node* node, const cmpbe_chunk_member* members,
                                uint32_t count, int active, int precision, int flag3, cpom_info_log* log)
{
    return build_members(arena, node, members, count, false, active, precision, flag3, log);
}

// Picks the node's form from the type record by testing in a fixed order: array, block, structure,
// matrix, then the scalar kinds. The first pointer that is set wins, so the order matters for
// records that set several, such as a block that also has a scalar record for its qualifiers. The
// measuring pass takes the same branches but only counts, and leaves out unwritten.
int cpom_type_node_build(cpom_build_arena* arena, cpom_type_node** out, const cmpbe_chunk_type* type, int active,
                         int stored, int precision, int flag3, cpom_info_log* log)
{
    // Also catches an array record without an element, which arrives here through the recursion.
    if (type == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // In the measuring pass the branches below write into this throwaway node, so they need no
    // test of the pass around each field.
    cpom_type_node scratch = {};
    cpom_type_node* node = &scratch;
    if (measuring(arena)) {
        cpom_build_arena_count(arena, sizeof(cpom_type_node));
    } else {
        node = take_node(arena);
        if (node == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    // One bit per stage slot: slot 4 gives 0x10. The masks are 16 bits wide, so a slot number must
    // stay below 16. arena->stage has to be right before a build starts.
    const uint16_t bit = static_cast<uint16_t>(1u << arena->stage);
    node->present_stages = bit;
    node->active_stages = active != 0 ? bit : 0;
    node->stored_stages = stored != 0 ? bit : 0;
    node->precision_stages = precision != 0 ? bit : 0;
    node->flag3 = static_cast<uint8_t>(flag3 != 0 ? 1 : 0);
    int rc = GLES_STATUS_OK;
    if (type->array != nullptr) {
        node->kind = CPOM_KIND_ARRAY;
        node->array_size = static_cast<int32_t>(type->array->length);
        // For an array this field repeats the length; for a matrix it holds the stride and for a
        // vector the qualifier, so read it only together with kind.
        node->qualifier = type->array->length;
        cpom_type_node* element = nullptr;
        rc = cpom_type_node_build(arena, &element, type->array->element, active, stored, precision, flag3, log);
        // The element exists only in the build pass, so everything derived from it has to stay
        // inside this test.
        if (rc == GLES_STATUS_OK && !measuring(arena)) {
            node->element = element;
            // An array of eight or more blocks of the not-yet-known size
            // passes the i32 range: it keeps the largest size there is.
            // A block member's layout may space its elements wider than
            // they are (std140 rounds each to a vec4): the compiler then
            // gives the stride.
            const int32_t stride =
                type->array->stride != 0 ? static_cast<int32_t>(type->array->stride) : element->size;
            // Multiplied in 64 bits so that the limit can be checked. Three floats with a stride
            // of 16 give 48 and not 12; eight blocks of 0x10000000 give 2147483648, one more than
            // INT32_MAX, and are held there.
            const int64_t size = static_cast<int64_t>(type->array->length) * stride;
            node->size = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
            node->element_size = static_cast<uint32_t>(stride);
            node->slots = cpom_slots_saturated(static_cast<int64_t>(type->array->length) * element->slots);
            // A block element can switch itself on in the branch below even when active was passed
            // as 0. The array has to show that too, or it would look inactive around an active
            // block.
            node->active_stages = static_cast<uint16_t>(node->active_stages | (element->active_stages & bit));
        }
    } else if (type->interface_members != nullptr) {
        node->kind = CPOM_KIND_BLOCK;
        node->size = static_cast<int32_t>(BLOCK_SIZE_UNKNOWN);
        // A block without a scalar record is treated as having layout bits 0, so it counts as not
        // one.
        const bool layout_not_one = (type->scalar != nullptr ? (type->scalar->aux_qualifier & 3) : 0) != 1;
        int block_active = active;
        // Uniforms are gathered with CPOM_BUILD_ACTIVE_BLOCKS: there a block is active whatever
        // the symbol said, except for driver symbols and for blocks whose two layout bits are 1.
        if ((arena->flags & CPOM_BUILD_ACTIVE_BLOCKS) != 0 && (arena->flags & CPOM_BUILD_DRIVER_SYMBOL) == 0 &&
            layout_not_one) {
            // Setting block_active carries the decision to the members, while the node's mask
            // covers the block itself; both are needed to agree.
            block_active = 1;
            node->active_stages = bit;
        }
        node->matrix_qualifier = type->scalar != nullptr ? type->scalar->aux_qualifier : 0;
        node->block_word = type->scalar != nullptr ? type->scalar->block_word : 0;
        // The compiler gives the extra record only to a block declared
        // with an instance name.
        node->row_major = type->interface_members->extra != nullptr ? 1 : 0;
        // Runs after the block's own fields are set, because the member builder may add to the
        // node's slots.
        rc = cpom_type_node_build_block(arena, node, type->interface_members->members,
                                        type->interface_members->member_count, block_active, precision, flag3, log);
    } else if (type->members != nullptr) {
        // The structure's size and type name are the compiler's; interface
        // matching tells structures apart by that name.
        const cmpbe_chunk_members& structure = *type->members;
        node->kind = CPOM_KIND_STRUCT;
        // The compiler's size is unsigned, the node's is signed; a larger value is held at
        // INT32_MAX so that it cannot turn negative.
        node->size = structure.byte_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(structure.byte_size);
        if (structure.type_name != nullptr) {
            rc = copy_name(arena, structure.type_name, structure.type_name_length,
                           measuring(arena) ? nullptr : &node->type_name);
        }
        // A failed name copy skips the members and falls through to the common return.
        if (rc == GLES_STATUS_OK) {
            rc = cpom_type_node_build_struct(arena, node, structure.members, structure.member_count, active,
                                             precision, flag3, log);
        }
    } else if (type->matrix != nullptr) {
        if (measuring(arena)) {
            // The build pass takes a single node for a matrix, so the second one is room to spare
            // in the arena total.
            cpom_build_arena_count(arena, sizeof(cpom_type_node));  // a matrix counts twice
        }
        node->kind = CPOM_KIND_MATRIX;
        const cmpbe_chunk_scalar* column = type->matrix->column;
        // A missing column record gives class 0, which the next test reports as an invalid child.
        const uint32_t element_class = column != nullptr ? column->base_kind : 0;
        if (element_class < CPOM_KIND_FLOAT || element_class > CPOM_KIND_BOOL) {
            // Reported in the build pass alone, so that one bad matrix does not put two messages
            // in the log. The matrix is still built and the call does not fail here.
            if (!measuring(arena) && log != nullptr) {
                cpom_info_log_append(log, "L0001", "Matrix block with invalid child");
            }
        }
        // For a matrix data_type holds the component class and element_size the component shift.
        // The scalar branch below instead puts the shift in data_type and the class in kind.
        node->data_type = element_class;
        // vector_size is the number of columns here, and rows the number of components in a
        // column.
        node->vector_size = type->matrix->column_count;
        node->rows = column != nullptr ? column->component_count : 0;
        // A block member's stride is its layout's, from the compiler; the
        // default uniforms keep one 16-byte register per vector.
        const uint32_t stride = type->matrix->row_stride != 0 ? type->matrix->row_stride : MATRIX_COLUMN_STRIDE;
        node->qualifier = stride;
        node->element_size = COMPONENT_SHIFT_32;
        node->unsigned_element = element_class == CPOM_KIND_UINT || element_class == CPOM_KIND_BOOL ? 1 : 0;
        node->matrix_qualifier = column != nullptr ? column->aux_qualifier : 0;
        node->precision = column != nullptr ? column->tag : 0;
        node->row_major = type->matrix->row_major != 0 ? 1 : 0;
        // Memory holds one vector per row or per column, depending on the layout. With three
        // columns, two rows and a stride of 16, column order takes 3 x 16 = 48 bytes and row order
        // 2 x 16 = 32.
        const uint32_t vectors = node->row_major != 0 ? static_cast<uint32_t>(node->rows) : node->vector_size;
        node->size = static_cast<int32_t>(stride * vectors);
        // Inputs and outputs take one slot per vector; without the flag a matrix is a single slot
        // whatever its shape.
        node->slots = (arena->flags & CPOM_BUILD_COUNT_SLOTS) != 0 ? static_cast<int32_t>(vectors) : 1;
    } else if (type->scalar != nullptr && type->scalar->base_kind == CPOM_KIND_SAMPLER) {
        node->kind = CPOM_KIND_SAMPLER;
        node->sampler_type = type->scalar->aux_qualifier;
        node->sampler_word = type->scalar->sampler_word;
        // Samplers are sized in units and not bytes: one each, whatever the type.
        node->size = 1;
        node->slots = sampler_takes_two_slots(node->sampler_type) ? 2 : 1;
        rc = copy_sampler_planes(arena, type->sampler_planes, node);
    } else if (type->scalar != nullptr && type->scalar->base_kind == CPOM_KIND_COUNTER) {
        node->kind = CPOM_KIND_COUNTER;
        node->data_type = type->scalar->aux_qualifier;
        node->size = 4;
        node->slots = 1;
    } else if (type->scalar != nullptr && type->scalar->base_kind >= CPOM_KIND_FLOAT &&
               type->scalar->base_kind <= CPOM_KIND_BOOL) {
        const uint32_t kind = type->scalar->base_kind;
        node->kind = kind;
        node->data_type = COMPONENT_SHIFT_32;
        node->vector_size = type->scalar->component_count;
        // Four bytes per component, bool included: three components give 12 bytes, with no padding
        // to 16.
        node->size = static_cast<int32_t>(4 * node->vector_size);
        node->qualifier = type->scalar->aux_qualifier;
        node->precision = type->scalar->tag;
        node->unsigned_class = kind == CPOM_KIND_UINT || kind == CPOM_KIND_BOOL ? 1 : 0;
        node->slots = 1;
    } else {
        // Reached for a record with no form set, or a scalar kind outside those tested above. Both
        // passes fail alike, so a bad type is already found while measuring.
        return GLES_STATUS_FAILED;
    }
    // out is written only on success in the build pass. After a failure the memory already taken
    // stays in the arena.
    if (rc == GLES_STATUS_OK && !measuring(arena)) {
        *out = node;
    }
    return rc;
}

// Hands a symbol's list index and flags down to its nested nodes, so that a node found deep in the
// type still leads back to its symbol. It must run after those fields are final on the top node.
// An array of structures passes through the element to each member; blocks are not entered.
void cpom_type_node_propagate(cpom_type_node* node)
{
    if (node->kind == CPOM_KIND_ARRAY && node->element != nullptr) {
        node->element->list_index = node->list_index;
        node->element->flag4 = node->flag4;
        // range_flag goes to array elements only; the structure branch does not pass it on.
        node->element->range_flag = node->range_flag;
        cpom_type_node_propagate(node->element);
    } else if (node->kind == CPOM_KIND_STRUCT) {
        for (uint32_t i = 0; i < node->member_count; ++i) {
            node->members[i].list_index = node->list_index;
            node->members[i].flag4 = node->flag4;
            cpom_type_node_propagate(&node->members[i]);
        }
    }
}

namespace {

// Allocates the list's entries on first use in the build pass.
int ensure_entries(cctx_context* context, cpom_symbol_list* list)
{
    // One list may be filled by several calls. Later calls find the entries in place and go on
    // from next, so the allocation must cover the total from the measuring pass.
    if (list->entries != nullptr || list->count == 0) {
        return GLES_STATUS_OK;
    }
    const uint64_t bytes = list->count * sizeof(cpom_symbol_entry);
    // The entries come from the link's linear memory and not from the arena, and so are not part
    // of the arena's count.
    void* block = bytes <= UINT32_MAX ? cmem_linear_alloc(&context->cpom->link_linear, bytes) : nullptr;
    if (block == nullptr) {
        // Leaves an empty list behind, so that no reader takes count for a number of entries that
        // do not exist.
        list->count = 0;
        return GLES_STATUS_NO_MEMORY;
    }
    // Entries that are never filled keep a null node, which several readers test for.
    memset(block, 0, bytes);
    list->entries = static_cast<cpom_symbol_entry*>(block);
    list->next = 0;
    return GLES_STATUS_OK;
}

// A symbol's range records from the range descriptors of its usage
// record: {range word 1, storage byte offset plus range word 0, range word
// 2, range word 0, the name, the type code, range word 3 (in `kind`)}.
// The usage record's six-word info, when it has one, gives the node's
// usage record: the attributes are given when the first word is 1, and
// only then are the next four words' low bytes taken; the sixth word is
// copied whole.
int copy_ranges(cpom_build_arena* arena, const cmpbe_chunk_SYMB& symbol, cpom_type_node* node)
{
    const cmpbe_chunk_USAG* usage = symbol.usage;
    // A symbol without ranges is fine and keeps range_count 0. Its usage info is then ignored as
    // well, even if it has one.
    if (usage == nullptr || usage->range_count == 0 || usage->ranges == nullptr) {
        return GLES_STATUS_OK;
    }
    const uint32_t bytes = usage->range_count * static_cast<uint32_t>(sizeof(cpom_range_record));
    // Bounds the count before any memory is counted or taken, and does so in both passes.
    if (usage->range_count > MAX_SYMBOL_RANGES) {
        return GLES_STATUS_FAILED;
    }
    const uint32_t usage_bytes = usage->info != nullptr ? static_cast<uint32_t>(sizeof(cpom_usage_record)) : 0;
    // Has to return here: the measuring pass calls with a null node. The two counts match the two
    // takes below.
    if (measuring(arena)) {
        cpom_build_arena_count(arena, bytes);
        if (usage_bytes != 0) {
            cpom_build_arena_count(arena, usage_bytes);
        }
        return GLES_STATUS_OK;
    }
    auto* records = static_cast<cpom_range_record*>(cpom_build_arena_take(arena, bytes));
    if (records == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    if (usage_bytes != 0) {
        auto* record = static_cast<cpom_usage_record*>(cpom_build_arena_take(arena, usage_bytes));
        if (record == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        memset(record, 0, sizeof(*record));
        const uint32_t* info = usage->info;
        record->present = info[0] == 1 ? 1 : 0;
        // record->present is part of the loop condition, so without attributes the bytes keep the
        // zeros from the memset.
        for (uint32_t k = 0; record->present != 0 && k < sizeof(record->bytes); ++k) {
            record->bytes[k] = static_cast<uint8_t>(info[1 + k]);
        }
        record->word = info[USAGE_INFO_WORD];
        node->usage_info = record;
    }
    // Needs offset_word set by the caller first; name and type_code, read in the loop, must be
    // final as well.
    const uint32_t base = static_cast<uint32_t>(node->offset_word) & STORAGE_OFFSET_MASK;
    for (uint32_t r = 0; r < usage->range_count; ++r) {
        const uint32_t* w = usage->ranges[r].words;
        // With a base of 32 and range words {2, 5, 4, 7} the record starts 5, 34, 4, 2, 0, 7:
        // register word first, then 32 + 2, then words 2, 0 and 3 around a zero.
        records[r] = {w[1], base + w[0], w[2], w[0], 0, w[3], node->name, 0, node->type_code};
    }
    node->ranges = records;
    node->range_count = usage->range_count;
    // Set on the top node only; cpom_type_node_propagate hands it to array elements afterwards.
    node->range_flag = usage->flag_word == 1 ? 1 : 0;
    return GLES_STATUS_OK;
}

}  // namespace

// Appends one node per symbol of the set to the list. The measuring pass adds up names, extra
// values, ranges and nodes and raises the list's count; the build pass makes the same pieces and
// fills entries from next on. The caller chooses arena->stage and arena->flags, which mark the
// nodes and decide how slots, blocks and unsized arrays are treated.
int cpom_symbol_list_build(cctx_context* context, cpom_build_arena* arena, const cmpbe_chunk_SSYM* set,
                           cpom_symbol_list* list, cpom_info_log* log)
{
    if (set == nullptr || set->count == 0) {
        return GLES_STATUS_OK;
    }
    // Counts in another order than the build pass takes, which is fine only as long as the total
    // does not depend on the order.
    if (measuring(arena)) {
        for (uint32_t i = 0; i < set->count; ++i) {
            const cmpbe_chunk_SYMB& symbol = set->symbols[i];
            // The result can be dropped: while measuring, copy_name does nothing but count and
            // return GLES_STATUS_OK.
            copy_name(arena, symbol.name, symbol.name_length, nullptr);
            int rc = copy_extra_list(arena, symbol.initial_value, nullptr);
            if (rc == GLES_STATUS_OK) {
                rc = copy_ranges(arena, symbol, nullptr);
            }
            if (rc == GLES_STATUS_OK) {
                // The activity arguments are all 0 because they do not change how much memory a
                // type needs.
                rc = cpom_type_node_build(arena, nullptr, &symbol.type, 0, 0, 0, 0, log);
            }
            if (rc != GLES_STATUS_OK) {
                return rc;
            }
        }
        // Added and not assigned, so that several sets can share one list.
        list->count += set->count;
        return GLES_STATUS_OK;
    }
    int rc = ensure_entries(context, list);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    // The driver flag set below belongs to one symbol at a time; this copy brings back the
    // caller's flags after each.
    const uint8_t saved_flags = arena->flags;
    // The second condition keeps the writes inside the entries allocated from the measured count.
    for (uint32_t i = 0; i < set->count && list->next < list->count; ++i) {
        const cmpbe_chunk_SYMB& symbol = set->symbols[i];
        const char* name = symbol.name != nullptr ? symbol.name : "";
        // A prefix test over ten characters, so any name that begins this way is treated as a
        // driver symbol.
        const bool driver = strncmp(name, "gl_orvanta", 10) == 0;
        bool precision_code = false;
        for (uint32_t code : PRECISION_ACTIVE_CODES) {
            precision_code = precision_code || symbol.semantics == code;
        }
        // Two ways to be active. Flags 0x04 do it for an ordinary symbol; flags 0x20 do it for a
        // listed type code, even without 0x04 and even for a driver symbol.
        const bool active = (!driver && (symbol.flags & SYMBOL_ACTIVE) != 0 && (symbol.flags & SYMBOL_INACTIVE) == 0) ||
                            (precision_code && (symbol.flags & SYMBOL_PRECISION) != 0);
        const bool stored = symbol.location != CMPBE_SYMB_LOCATION_NONE;
        if (driver) {
            // Stops the block branch of cpom_type_node_build from forcing driver blocks active.
            arena->flags = static_cast<uint8_t>(arena->flags | CPOM_BUILD_DRIVER_SYMBOL);
        }
        cpom_type_node* node = nullptr;
        rc = cpom_type_node_build(arena, &node, &symbol.type, active, stored, (symbol.flags & SYMBOL_PRECISION) != 0,
                                  (symbol.flags & SYMBOL_FLAG3) != 0, log);
        // Restored before rc is looked at, so that an early return does not leave the driver flag
        // in the arena.
        arena->flags = saved_flags;
        if (rc == GLES_STATUS_OK) {
            rc = copy_name(arena, name, symbol.name_length, &node->name);
        }
        if (rc == GLES_STATUS_OK) {
            rc = copy_extra_list(arena, symbol.initial_value, &node->extra_list);
        }
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        node->invariant = (symbol.flags & SYMBOL_INVARIANT) != 0 ? 1 : 0;
        node->flag4 = (symbol.flags & SYMBOL_FLAG4) != 0 ? 1 : 0;
        // offset_word is where the symbol is stored, while location below is the declared input or
        // output location. Range maps and fetch offsets are based on offset_word.
        node->offset_word = static_cast<int32_t>(symbol.location);
        // The compiler writes 0xFFFF for no binding; nodes use -1 for that.
        const int32_t binding = symbol.binding == 0xFFFF ? -1 : static_cast<int32_t>(symbol.binding);
        // Walks down the array levels and includes the innermost element, so that any level can be
        // asked for the binding. Structure members are not reached.
        for (cpom_type_node* level = node; level != nullptr;
             level = level->kind == CPOM_KIND_ARRAY ? level->element : nullptr) {
            level->binding = binding;
        }
        node->location = (symbol.flags & SYMBOL_LOCATION) != 0 && symbol.io_location != CMPBE_SYMB_IO_LOCATION_NONE
                             ? static_cast<int32_t>(symbol.io_location)
                             : -1;
        uint32_t code = symbol.semantics;
        bool spread = false;
        // flag3 is tested first, so a symbol with both SYMBOL_FLAG3 and SYMBOL_CODE_ZERO_FORM gets
        // the flag3 code.
        if (code == 0 && node->flag3 != 0) {
            code = TYPE_CODE_FLAG3_FORM;
            spread = true;
        } else if (code == 0 && (symbol.flags & SYMBOL_CODE_ZERO_FORM) != 0) {
            code = CMPBE_SEMANTICS_PATCH;
            spread = true;
        } else if ((symbol.flags & SYMBOL_CODE_ZERO_FORM) == 0 && (arena->flags & CPOM_BUILD_MARK_UNSIZED) != 0 &&
                   (code == 0 || code == CMPBE_SEMANTICS_UNSIZED)) {
            // Marked from the flags and the type code alone; the type is not looked at. It takes
            // effect only where the caller set CPOM_BUILD_MARK_UNSIZED.
            node->unsized = 1;
        }
        node->type_code = code;
        // A code that was substituted here is not in the nested nodes yet, so it has to be spread
        // over them; a code from the compiler is left on the top node.
        if (spread) {
            cpom_type_spread_type_code(node);
        }
        node->component_class = code == CMPBE_SEMANTICS_PLANE_1 ? 1 : code == CMPBE_SEMANTICS_PLANE_2 ? 2 : 0;
        // Placed after the name, offset word and type code are set, since each range record copies
        // them.
        rc = copy_ranges(arena, symbol, node);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        // The position in the compiler's set, not in the list. Variant input items name their
        // symbol by this number, so input_of can find the node from it.
        node->list_index = i;
        // Must follow copy_ranges, which sets range_flag, and the two assignments of flag4 and
        // list_index.
        cpom_type_node_propagate(node);
        list->entries[list->next++].node = node;
    }
    return GLES_STATUS_OK;
}

// A leaner form of cpom_symbol_list_build for fragment outputs: it keeps the placement with each
// entry and copies neither ranges nor extra values. extra reserves entries that the caller appends
// later, so the caller must append no more than that.
int cpom_output_list_build(cctx_context* context, cpom_build_arena* arena, const cmpbe_chunk_SSYM* set,
                           cpom_symbol_list* list, cpom_info_log* log, uint32_t extra)
{
    const uint32_t count = set != nullptr ? set->count : 0;
    if (measuring(arena)) {
        for (uint32_t i = 0; i < count; ++i) {
            copy_name(arena, set->symbols[i].name, set->symbols[i].name_length, nullptr);
            const int rc = cpom_type_node_build(arena, nullptr, &set->symbols[i].type, 0, 0, 0, 0, log);
            if (rc != GLES_STATUS_OK) {
                return rc;
            }
        }
        // The extra entries are counted here but their nodes are not; whoever appends them counts
        // their memory.
        list->count += count + extra;
        return GLES_STATUS_OK;
    }
    int rc = ensure_entries(context, list);
    if (rc != GLES_STATUS_OK) {
        return rc;
    }
    for (uint32_t i = 0; i < count && list->next < list->count; ++i) {
        const cmpbe_chunk_SYMB& symbol = set->symbols[i];
        cpom_type_node* node = nullptr;
        // Outputs are active unless they are blocks or arrays of blocks, and are stored in every
        // case; the symbol's flags are not consulted.
        rc = cpom_type_node_build(arena, &node, &symbol.type, !is_block_or_block_array(&symbol.type), 1, 0, 0, log);
        if (rc == GLES_STATUS_OK) {
            rc = copy_name(arena, symbol.name != nullptr ? symbol.name : "", symbol.name_length, &node->name);
        }
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        cpom_symbol_entry& entry = list->entries[list->next++];
        // Keeps the compiler's raw numbers, including its marker for no location. The node's own
        // location below has that marker turned into -1.
        entry.placement[0] = symbol.io_location;
        entry.placement[1] = symbol.binding;
        entry.node = node;
        node->location = symbol.io_location == CMPBE_SYMB_IO_LOCATION_NONE ? -1 : static_cast<int32_t>(symbol.io_location);
        node->offset_word = static_cast<int32_t>(symbol.location);
        node->type_code = symbol.semantics;
        node->list_index = i;
    }
    return GLES_STATUS_OK;
}

// ---------------------------------------------------------------------------
// The gather.

namespace {

// Returns the stage's symbol sets, or null when the chunks have none; callers then skip the stage.
const cmpbe_chunk_CMMN* common_of(const cpom_link_work* work, uint32_t stage)
{
    return cpom_stage_common(work->check.chunks, cpom_stage_at(stage));
}

// slot is a stage number or an auxiliary slot from CPOM_AUX_FIRST up; both index the same table.
cpom_symbol_list* slot_list(cpom_link_work* work, uint32_t slot, uint32_t list)
{
    return &work->slots[slot][list].list;
}

// The extra fragment output: the depth the shader writes.
int add_frag_depth(cpom_build_arena* arena, cpom_symbol_list* list)
{
    // The list entry itself was already counted through the extra argument of
    // cpom_output_list_build, so only the node and the name are added.
    if (measuring(arena)) {
        cpom_build_arena_count(arena, sizeof(cpom_type_node));
        return copy_name(arena, FRAG_DEPTH, sizeof(FRAG_DEPTH) - 1, nullptr);
    }
    cpom_type_node* node = take_node(arena);
    if (node == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    if (copy_name(arena, FRAG_DEPTH, sizeof(FRAG_DEPTH) - 1, &node->name) != GLES_STATUS_OK) {
        return GLES_STATUS_COPY_FAILED;
    }
    // The stage bit is fixed and not read from the arena, as only the fragment stage has this
    // output.
    const uint16_t bit = 1u << CPOM_STAGE_FRAGMENT;
    node->kind = CPOM_KIND_FLOAT;
    node->vector_size = 1;
    node->data_type = COMPONENT_SHIFT_32;
    // A single 32-bit float, written out by hand because no compiler record exists to build it
    // from. Location and offset keep the -1 of take_node.
    node->size = 4;
    node->type_code = CMPBE_SEMANTICS_DEPTH_OUTPUT;
    node->slots = 1;
    node->active_stages = bit;
    node->stored_stages = bit;
    node->present_stages = bit;
    // Guards the entries array: the node is listed only if the reserved place is there.
    if (list->next < list->count) {
        list->entries[list->next++].node = node;
    }
    return GLES_STATUS_OK;
}

// Sends each stage to the gather that suits it. The vertex, fragment and default cases are handled
// in place; the tessellation and geometry cases set the arena's flags for themselves.
int gather_io(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work, uint32_t stage,
              const cmpbe_chunk_CMMN* common, cpom_info_log* log)
{
    int rc = GLES_STATUS_OK;
    const uint8_t io_flags = CPOM_BUILD_COUNT_SLOTS | CPOM_BUILD_SUM_BLOCK_SLOTS;
    arena->flags = io_flags;
    switch (stage) {
    case CPOM_STAGE_VERTEX:
        // The vertex outputs are built twice into two lists, so that the nodes of one can change
        // without touching the other. The chained conditions stop at the first failure and keep
        // its status in rc.
        if ((rc = cpom_symbol_list_build(context, arena, &common->outputs, slot_list(work, stage, CPOM_SLOT_OUTPUTS),
                                         log)) != GLES_STATUS_OK ||
            (rc = cpom_symbol_list_build(context, arena, &common->inputs, slot_list(work, stage, CPOM_SLOT_INPUTS),
                                         log)) != GLES_STATUS_OK ||
            (rc = cpom_symbol_list_build(context, arena, &common->outputs,
                                         slot_list(work, stage, CPOM_SLOT_STAGE_OUTPUTS), log)) != GLES_STATUS_OK) {
            return rc;
        }
        break;
    case CPOM_STAGE_TESS_CONTROL:
        return cpom_link_gather_tess_control(context, CPOM_STAGE_TESS_CONTROL, arena, work, log);
    case CPOM_STAGE_TESS_EVAL:
        return cpom_link_gather_tess_eval(context, CPOM_STAGE_TESS_EVAL, arena, work, log);
    case CPOM_STAGE_GEOMETRY:
        return cpom_link_gather_geometry(context, CPOM_STAGE_GEOMETRY, arena, work, log);
    case CPOM_STAGE_FRAGMENT: {
        if ((rc = cpom_symbol_list_build(context, arena, &common->inputs, slot_list(work, stage, CPOM_SLOT_INPUTS),
                                         log)) != GLES_STATUS_OK) {
            return rc;
        }
        // The flags come from the first executable; a chunk without executables has no depth
        // output.
        const bool depth = common->ebin_count != 0 && common->ebins != nullptr &&
                           (common->ebins[0].flags & FRAGMENT_WRITES_DEPTH) != 0;
        cpom_symbol_list* outputs = slot_list(work, stage, CPOM_SLOT_OUTPUTS);
        // Must come before add_frag_depth: in the build pass this call allocates the entries, and
        // the depth output takes the reserved last one.
        if ((rc = cpom_output_list_build(context, arena, &common->outputs, outputs, log, depth ? 1 : 0)) != GLES_STATUS_OK) {
            return rc;
        }
        if (depth && (rc = add_frag_depth(arena, outputs)) != GLES_STATUS_OK) {
            return rc;
        }
        break;
    }
    default:
        // Any other stage has its inputs and outputs gathered without special treatment.
        if ((rc = cpom_symbol_list_build(context, arena, &common->inputs, slot_list(work, stage, CPOM_SLOT_INPUTS),
                                         log)) != GLES_STATUS_OK ||
            (rc = cpom_symbol_list_build(context, arena, &common->outputs, slot_list(work, stage, CPOM_SLOT_OUTPUTS),
                                         log)) != GLES_STATUS_OK) {
            return rc;
        }
        break;
    }
    return GLES_STATUS_OK;
}

// One bit per slot, numbered like the slots themselves, so slot 6 is tested with 0x40.
bool aux_present(const cpom_link_work* work, uint32_t slot)
{
    return (work->aux_mask & (1u << slot)) != 0;
}

// The symbol sets of a geometry chunk's auxiliary stage: the binning pass
// (6), the rendering pass (7), the emulation's compute pass (8) and the
// record the chunk's fields point to (9).
const cmpbe_chunk_CMMN* geometry_aux(const cpom_link_work* work, uint32_t slot)
{
    return cpom_geometry_aux_common(&work->check, cpom_stage_slot_at(slot));
}

// The geometry stage's auxiliary inputs and outputs: those of the binning
// and rendering passes with range maps from their nodes, the compute
// pass's without.
int gather_geometry_aux_io(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work, cpom_info_log* log)
{
    for (uint32_t slot = CPOM_AUX_FIRST; slot <= CPOM_AUX_FIRST + 2; ++slot) {
        // The first slot may be fed by the vertex stage instead, so its own bit does not suffice:
        // cpom_link_work_has_aux_input asks for both the binning and the rendering bit.
        const bool wanted = slot == CPOM_AUX_FIRST ? cpom_link_work_has_aux_input(work, CPOM_STAGE_GEOMETRY) != 0
                                                   : aux_present(work, slot);
        const cmpbe_chunk_CMMN* aux = wanted ? geometry_aux(work, slot) : nullptr;
        // A pass that is absent is skipped, and the remaining ones are still gathered.
        if (aux == nullptr) {
            continue;
        }
        cpom_slot_symbols* inputs = &work->slots[slot][CPOM_SLOT_INPUTS];
        int rc = cpom_symbol_list_build(context, arena, &aux->inputs, &inputs->list, log);
        if (rc == GLES_STATUS_OK && slot != CPOM_AUX_FIRST + 2) {
            // Placed after the list: in the build pass the map is made from the nodes the list has
            // just received.
            rc = cpom_range_map_build_nodes(arena, &aux->inputs, inputs);
        }
        if (rc == GLES_STATUS_OK) {
            rc = cpom_symbol_list_build(context, arena, &aux->outputs, slot_list(work, slot, CPOM_SLOT_OUTPUTS), log);
        }
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    return GLES_STATUS_OK;
}

// The vertex stage's range maps: one per variant index some executable
// carries, and, when the stage feeds auxiliary stage 6, the binning
// variant's on that stage's inputs (which the vertex code reads again
// there).
int gather_vertex_maps(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work,
                       const cmpbe_chunk_CMMN* common)
{
    int rc = GLES_STATUS_OK;
    // A null table counts as no executables, and the function then builds no maps and succeeds.
    const uint32_t count = common->ebins != nullptr ? common->ebin_count : 0;
    const cpom_variant_inputs* variants = count != 0 ? cpom_variant_inputs_of(context, common) : nullptr;
    // cpom_variant_inputs_of returns null for no executables as well as for no memory. Testing
    // count as well tells the two apart.
    if (count != 0 && variants == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cpom_slot_symbols* inputs = &work->slots[CPOM_STAGE_VERTEX][CPOM_SLOT_INPUTS];
    for (uint32_t v = 0; v < CPOM_VARIANT_INDEXES; ++v) {
        // Indexes without an executable have to be passed over, because
        // cpom_range_map_build_variant treats a missing variant as a failure.
        if (cpom_variant_with_flag(variants, count, CPOM_VARIANT_FLAGS[v]) == nullptr) {
            continue;
        }
        rc = cpom_range_map_build_variant(arena, inputs, variants, count, v);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    return GLES_STATUS_OK;
}

// Inputs and outputs of a stage after the vertex stage: only the inputs,
// arrays over the incoming vertices, may be unsized.
int gather_stage_io(cctx_context* context, uint32_t stage, const cmpbe_chunk_CMMN* common, cpom_build_arena* arena,
                    cpom_link_work* work, cpom_info_log* log)
{
    const uint8_t io_flags = CPOM_BUILD_COUNT_SLOTS | CPOM_BUILD_SUM_BLOCK_SLOTS;
    arena->flags = static_cast<uint8_t>(io_flags | CPOM_BUILD_MARK_UNSIZED);
    int rc = cpom_symbol_list_build(context, arena, &common->inputs, slot_list(work, stage, CPOM_SLOT_INPUTS), log);
    // The unsized mark is dropped before the outputs are built, and the later lists of the same
    // stage are built with these flags too.
    arena->flags = io_flags;
    if (rc == GLES_STATUS_OK) {
        rc = cpom_symbol_list_build(context, arena, &common->outputs, slot_list(work, stage, CPOM_SLOT_OUTPUTS), log);
    }
    return rc;
}

}  // namespace

// Unlike gather_stage_io it keeps CPOM_BUILD_MARK_UNSIZED for the outputs as well, so that outputs
// and inputs can both be marked unsized.
int cpom_link_gather_tess_control(cctx_context* context, cpom_stage stage, cpom_build_arena* arena,
                                  cpom_link_work* work, cpom_info_log* log)
{
    const cmpbe_chunk_CMMN* common = common_of(work, stage);
    // A stage without symbol sets succeeds with nothing gathered.
    if (common == nullptr) {
        return GLES_STATUS_OK;
    }
    arena->flags = CPOM_BUILD_COUNT_SLOTS | CPOM_BUILD_SUM_BLOCK_SLOTS | CPOM_BUILD_MARK_UNSIZED;
    int rc = cpom_symbol_list_build(context, arena, &common->inputs, slot_list(work, stage, CPOM_SLOT_INPUTS), log);
    if (rc == GLES_STATUS_OK) {
        rc = cpom_symbol_list_build(context, arena, &common->outputs, slot_list(work, stage, CPOM_SLOT_OUTPUTS), log);
    }
    return rc;
}

// Gathers the stage's inputs and outputs, a second copy of the outputs, and the record of
// auxiliary slot 7 when this stage feeds it.
int cpom_link_gather_tess_eval(cctx_context* context, cpom_stage stage, cpom_build_arena* arena, cpom_link_work* work,
                               cpom_info_log* log)
{
    const cmpbe_chunk_CMMN* common = common_of(work, stage);
    if (common == nullptr) {
        return GLES_STATUS_OK;
    }
    int rc = gather_stage_io(context, stage, common, arena, work, log);
    if (rc == GLES_STATUS_OK) {
        // Relies on the flags gather_stage_io left in the arena, which no longer mark unsized
        // symbols.
        rc = cpom_symbol_list_build(context, arena, &common->outputs, slot_list(work, stage, CPOM_SLOT_STAGE_OUTPUTS),
                                    log);
    }
    // Auxiliary stage 7, when this stage feeds it, reads what this stage
    // wrote to memory: its record's inputs come with a range map.
    const uint32_t slot = CPOM_AUX_FIRST + 1;
    const cmpbe_chunk_CMMN* aux =
        cpom_link_work_has_aux_input(work, stage) != 0 ? cpom_tess_eval_aux_common(&work->check) : nullptr;
    if (rc == GLES_STATUS_OK && aux != nullptr) {
        cpom_slot_symbols* inputs = &work->slots[slot][CPOM_SLOT_INPUTS];
        rc = cpom_symbol_list_build(context, arena, &aux->inputs, &inputs->list, log);
        if (rc == GLES_STATUS_OK) {
            rc = cpom_range_map_build_nodes(arena, &aux->inputs, inputs);
        }
        if (rc == GLES_STATUS_OK) {
            rc = cpom_symbol_list_build(context, arena, &aux->outputs, slot_list(work, slot, CPOM_SLOT_OUTPUTS), log);
        }
    }
    return rc;
}

// The stage's own lists come first; the auxiliary passes are added only if that succeeded.
int cpom_link_gather_geometry(cctx_context* context, cpom_stage stage, cpom_build_arena* arena, cpom_link_work* work,
                              cpom_info_log* log)
{
    const cmpbe_chunk_CMMN* common = common_of(work, stage);
    if (common == nullptr) {
        return GLES_STATUS_OK;
    }
    int rc = gather_stage_io(context, stage, common, arena, work, log);
    if (rc == GLES_STATUS_OK) {
        rc = gather_geometry_aux_io(context, arena, work, log);
    }
    return rc;
}

// Fills auxiliary slot 6 from the vertex chunk itself: the vertex inputs with the binning
// variant's range map, and the vertex outputs. It is called right after gather_io and builds with
// the flags that call left in the arena.
int cpom_link_gather_vertex_aux(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work,
                                cpom_info_log* log)
{
    const cmpbe_chunk_CMMN* common = common_of(work, CPOM_STAGE_VERTEX);
    // Leaves slot 6 alone when it is not fed by the vertex stage, since the geometry gather may
    // fill it.
    if (common == nullptr || cpom_link_work_has_aux_input(work, CPOM_STAGE_VERTEX) == 0) {
        return GLES_STATUS_OK;
    }
    cpom_slot_symbols* inputs = &work->slots[CPOM_AUX_FIRST][CPOM_SLOT_INPUTS];
    // The list goes before the map, because the map's build pass looks up each item's node in it.
    int rc = cpom_symbol_list_build(context, arena, &common->inputs, &inputs->list, log);
    if (rc == GLES_STATUS_OK) {
        const uint32_t count = common->ebins != nullptr ? common->ebin_count : 0;
        const cpom_variant_inputs* variants = count != 0 ? cpom_variant_inputs_of(context, common) : nullptr;
        if (count != 0 && variants == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        // A vertex chunk without a binning variant cannot feed the stage.
        rc = cpom_range_map_build_variant(arena, inputs, variants, count, CPOM_VARIANT_INDEX_BINNING);
    }
    if (rc == GLES_STATUS_OK) {
        rc = cpom_symbol_list_build(context, arena, &common->outputs, slot_list(work, CPOM_AUX_FIRST, CPOM_SLOT_OUTPUTS),
                                    log);
    }
    return rc;
}

// Gathers only the uniforms of the auxiliary stages. It leaves arena->stage on the last slot it
// built, and the caller has to set it back. The flags are the caller's, so uniform blocks are made
// active here too.
int cpom_link_gather_geometry_aux(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work,
                                  cpom_info_log* log)
{
    // In the order the auxiliary stages' uniforms are listed: 6, 8, 9, 7.
    for (uint32_t slot : {CPOM_AUX_FIRST, CPOM_AUX_FIRST + 2, CPOM_AUX_FIRST + 3, CPOM_AUX_FIRST + 1}) {
        const cmpbe_chunk_CMMN* aux = aux_present(work, slot) ? geometry_aux(work, slot) : nullptr;
        if (aux == nullptr) {
            continue;
        }
        arena->stage = cpom_stage_slot_at(slot);
        const int rc = cpom_symbol_list_build(context, arena, &aux->uniforms, slot_list(work, slot, CPOM_SLOT_UNIFORMS),
                                              log);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    return GLES_STATUS_OK;
}

// Gives each executable's flags and input items a common form. The items are not copied but point
// into the chunk, so the chunk must outlive the result.
cpom_variant_inputs* cpom_variant_inputs_of(cctx_context* context, const cmpbe_chunk_CMMN* common)
{
    // The cast below reads the compiler's records as cpom_input_item, which works only while both
    // have the same size and keep their registers at the same offset.
    static_assert(sizeof(cpom_input_item) == sizeof(cmpbe_chunk_GLES_INPUT) &&
                  offsetof(cpom_input_item, registers) == offsetof(cmpbe_chunk_GLES_INPUT, registers));
    static_assert(sizeof(cpom_input_element) == sizeof(cmpbe_chunk_GLES_INPUT_REG));
    // A null result means either no executables or no memory, so callers check the executable
    // count as well.
    const uint32_t n = common->ebins != nullptr ? common->ebin_count : 0;
    auto* out = n != 0 && context != nullptr && context->cpom != nullptr
                    ? static_cast<cpom_variant_inputs*>(
                          cmem_linear_alloc(&context->cpom->link_linear, n * sizeof(cpom_variant_inputs)))
                    : nullptr;
    for (uint32_t i = 0; out != nullptr && i < n; ++i) {
        const cmpbe_chunk_EBIN& binary = common->ebins[i];
        out[i].flags = binary.variant;
        out[i].items = static_cast<const cpom_input_item*>(binary.inputs);
        // A null input table gets the count 0, so that loops over the items do not touch it.
        out[i].item_count = binary.inputs != nullptr ? binary.input_count : 0;
    }
    return out;
}

// Returns the first variant that has any bit of flag set, or null when none has. A null table is
// allowed.
const cpom_variant_inputs* cpom_variant_with_flag(const cpom_variant_inputs* variants, uint32_t count, uint32_t flag)
{
    for (uint32_t i = 0; variants != nullptr && i < count; ++i) {
        if ((variants[i].flags & flag) != 0) {
            return &variants[i];
        }
    }
    return nullptr;
}

// Tells whether a stage feeds an auxiliary stage. The vertex stage needs slot 6 and a first
// parameter of 1, tessellation evaluation needs slot 7 and a second parameter of 3, and geometry
// needs both slots without looking at the parameters. With no parameters the first two are never
// fed.
int cpom_link_work_has_aux_input(const cpom_link_work* work, cpom_stage stage)
{
    const bool six = (work->aux_mask & (1u << CPOM_AUX_FIRST)) != 0;
    const bool seven = (work->aux_mask & (1u << (CPOM_AUX_FIRST + 1))) != 0;
    const uint32_t* params = work->aux_params;
    switch (stage) {
    case CPOM_STAGE_VERTEX:
        return six && params != nullptr && params[0] == 1 ? 1 : 0;
    case CPOM_STAGE_TESS_EVAL:
        return seven && params != nullptr && params[1] == 3 ? 1 : 0;
    case CPOM_STAGE_GEOMETRY:
        return six && seven ? 1 : 0;
    default:
        return 0;
    }
}

// Takes the compiler's pass-through table of the tessellation control stage and hands it, as rows
// of names, to the function that adds the aliases to the stage's output list. It runs in both
// passes, after that list has been gathered.
int cpom_link_tess_control_aliases(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work,
                                   cpom_info_log* /*log*/)
{
    const cmpbe_chunk_CMMN* common = (work->stage_mask & (1u << CPOM_STAGE_TESS_CONTROL)) != 0
                                         ? common_of(work, CPOM_STAGE_TESS_CONTROL)
                                         : nullptr;
    const cmpbe_chunk_PTHL* table = nullptr;
    // The first executable with a non-empty table decides; tables of later ones are not read.
    for (uint32_t i = 0; common != nullptr && common->ebins != nullptr && i < common->ebin_count; ++i) {
        const cmpbe_chunk_PTHL* t = common->ebins[i].pass_through;
        if (t != nullptr && t->count != 0 && t->records != nullptr) {
            table = t;
            break;
        }
    }
    if (table == nullptr) {
        return GLES_STATUS_OK;
    }
    // The compiler's rows name their outputs by length; the list compares
    // terminated names, so each row's name is copied with its NUL into the
    // link's scratch memory.
    uint64_t bytes = static_cast<uint64_t>(table->count) * sizeof(cpom_name_alias);
    // Each name takes its length plus a NUL: two rows with names of 4 and 6 characters add 5 + 7 =
    // 12 bytes to the row array.
    for (uint32_t i = 0; i < table->count; ++i) {
        bytes += static_cast<uint64_t>(table->records[i].output_name_length) + 1;
    }
    // The total is summed in 64 bits and checked against the 32-bit limit before it is narrowed
    // for the allocation.
    auto* rows = context != nullptr && context->cpom != nullptr && bytes <= UINT32_MAX
                     ? static_cast<cpom_name_alias*>(
                           cmem_linear_alloc(&context->cpom->link_linear, static_cast<uint32_t>(bytes)))
                     : nullptr;
    if (rows == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Names follow directly after the last row in the same block; as characters they need no
    // alignment.
    char* names = reinterpret_cast<char*>(rows + table->count);
    for (uint32_t i = 0; i < table->count; ++i) {
        const cmpbe_chunk_PTHR& r = table->records[i];
        // An empty output name skips the copy and is stored as a lone NUL.
        if (r.output_name_length != 0 && memcpy_s(names, r.output_name_length, r.output_name, r.output_name_length) != 0) {
            cpom_log_copy_failure();
            return GLES_STATUS_COPY_FAILED;
        }
        names[r.output_name_length] = '\0';
        // The output name points to the terminated copy, while the input name still points into
        // the chunk with its own length.
        rows[i] = {names, r.input_name, r.input_name_length};
        names += r.output_name_length + 1;
    }
    // Set anew because the stage loop has left the arena on the last stage it visited.
    arena->stage = cpom_stage_slot_of(CPOM_STAGE_TESS_CONTROL);
    return cpom_symbols_copy_builtin_aliases(rows, table->count,
                                             slot_list(work, CPOM_STAGE_TESS_CONTROL, CPOM_SLOT_OUTPUTS), nullptr,
                                             arena);
}

// Entry point of the gather, called once per pass with the same work. For each stage in the mask
// it builds inputs and outputs, then the resource lists, and adds the auxiliary stages' lists
// where they belong. The first failure ends it.
int cpom_link_gather_stages(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work, cpom_info_log* log)
{
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        if ((work->stage_mask & (1u << stage)) == 0) {
            continue;
        }
        const cmpbe_chunk_CMMN* common = common_of(work, stage);
        // A stage in the mask without symbol sets is skipped and is no error.
        if (common == nullptr) {
            continue;
        }
        // Every node built from here on gets this slot's bit in its stage masks, so it must be set
        // before the first list of the stage.
        arena->stage = cpom_stage_slot_at(stage);
        int rc = gather_io(context, arena, work, stage, common, log);
        if (rc == GLES_STATUS_OK && stage == CPOM_STAGE_VERTEX) {
            rc = cpom_link_gather_vertex_aux(context, arena, work, log);
            if (rc == GLES_STATUS_OK) {
                // Needs the vertex input list gather_io has just filled, since the maps look up
                // their nodes there.
                rc = gather_vertex_maps(context, arena, work, common);
            }
        }
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        arena->flags = 0;
        // The resource lists in the order they are built. Only uniforms carry a flag, and none
        // counts slots per vector, so a matrix uniform is one slot.
        struct {
            const cmpbe_chunk_SSYM* set;
            uint32_t list;
            uint8_t flags;
        } const sets[] = {
            {&common->samplers, CPOM_SLOT_SAMPLERS, 0},
            {&common->pure_samplers, CPOM_SLOT_PURE_SAMPLERS, 0},
            {&common->images, CPOM_SLOT_IMAGES, 0},
            {&common->uniforms, CPOM_SLOT_UNIFORMS, CPOM_BUILD_ACTIVE_BLOCKS},
            {&common->storage_buffers, CPOM_SLOT_STORAGE, 0},
        };
        for (const auto& s : sets) {
            arena->flags = s.flags;
            rc = cpom_symbol_list_build(context, arena, s.set, slot_list(work, stage, s.list), log);
            if (rc == GLES_STATUS_OK && s.list == CPOM_SLOT_UNIFORMS && stage == CPOM_STAGE_VERTEX &&
                cpom_link_work_has_aux_input(work, CPOM_STAGE_VERTEX) != 0) {
                // The binning pass of the geometry emulation runs the vertex
                // code with its uniforms.
                arena->stage = cpom_stage_slot_at(CPOM_AUX_FIRST);
                // Builds the same set a second time so that slot 6 has nodes of its own, marked
                // with its own stage bit.
                rc = cpom_symbol_list_build(context, arena, s.set, slot_list(work, CPOM_AUX_FIRST, s.list), log);
                // The stage is put back before rc is checked, so the following sets are again
                // built for the real stage.
                arena->stage = cpom_stage_slot_at(stage);
            }
            // Slot 8 has samplers of its own, gathered next to those of the geometry stage.
            if (rc == GLES_STATUS_OK && s.list == CPOM_SLOT_SAMPLERS && stage == CPOM_STAGE_GEOMETRY &&
                aux_present(work, CPOM_AUX_FIRST + 2) && geometry_aux(work, CPOM_AUX_FIRST + 2) != nullptr) {
                arena->stage = cpom_stage_slot_at(CPOM_AUX_FIRST + 2);
                rc = cpom_symbol_list_build(context, arena, &geometry_aux(work, CPOM_AUX_FIRST + 2)->samplers,
                                            slot_list(work, CPOM_AUX_FIRST + 2, s.list), log);
                arena->stage = cpom_stage_slot_at(stage);
            }
            // Slot 7 fed by tessellation evaluation takes the uniforms of its own record, not
            // those of the stage.
            if (rc == GLES_STATUS_OK && s.list == CPOM_SLOT_UNIFORMS && stage == CPOM_STAGE_TESS_EVAL &&
                cpom_link_work_has_aux_input(work, CPOM_STAGE_TESS_EVAL) != 0 &&
                cpom_tess_eval_aux_common(&work->check) != nullptr) {
                arena->stage = cpom_stage_slot_at(CPOM_AUX_FIRST + 1);
                rc = cpom_symbol_list_build(context, arena, &cpom_tess_eval_aux_common(&work->check)->uniforms,
                                            slot_list(work, CPOM_AUX_FIRST + 1, s.list), log);
                arena->stage = cpom_stage_slot_at(stage);
            }
            if (rc == GLES_STATUS_OK && s.list == CPOM_SLOT_UNIFORMS && stage == CPOM_STAGE_GEOMETRY) {
                rc = cpom_link_gather_geometry_aux(context, arena, work, log);
                // cpom_link_gather_geometry_aux changes arena->stage and does not restore it.
                arena->stage = cpom_stage_slot_at(stage);
                arena->flags = s.flags;
            }
            if (rc != GLES_STATUS_OK) {
                return rc;
            }
        }
        arena->flags = 0;
    }
    // Last, because the aliases are added to the tessellation control outputs, which must be
    // complete.
    return cpom_link_tess_control_aliases(context, arena, work, log);
}

// ---------------------------------------------------------------------------
// Range maps, the active attribute mask and fetch descriptors.

namespace {

// Left out of range maps and of the attribute mask, like the vertex and instance ids.
constexpr uint32_t TYPE_CODE_SKIP_C = 73;
constexpr uint32_t FETCH_STRIDE_MASK = 0xFFF;
// Position of a byte offset in the word. fetch_word is given 4-byte units and so shifts by two
// more, to bit 14.
constexpr uint32_t FETCH_OFFSET_SHIFT = 12;
constexpr uint32_t FETCH_FORMAT_SHIFT = 24;
// The top bit of a descriptor's first word lies outside the fields written here and is carried
// over.
constexpr uint32_t FETCH_KEEP_MASK = 0x80000000u;
// Outputs stored at this offset or beyond do not add to the stride in
// cpom_fetch_descriptors_from_outputs.
constexpr uint32_t GEOMETRY_OFFSET_LIMIT = 128;

bool skipped_type_code(uint32_t code)
{
    return code == CMPBE_SEMANTICS_VERTEX_ID || code == CMPBE_SEMANTICS_INSTANCE_ID || code == TYPE_CODE_SKIP_C;
}

// The input node of a list index, or null.
const cpom_type_node* input_of(const cpom_symbol_list* list, uint32_t list_index)
{
    // The search goes by list index and not by place in the list; a negative result means no such
    // symbol.
    const int64_t at = cpom_symbol_list_find_list_index(list, list_index);
    return at >= 0 ? list->entries[at].node : nullptr;
}

// One source item of a range map: the node, location and register list
// (a variant's elements or a node's own range records).
struct range_source {
    // Null while variants are being measured, when there are no nodes yet.
    const cpom_type_node* node;
    // First location of the source; build_map drops a source with a negative one.
    int32_t location;
    uint32_t register_count;
    // One of elements and ranges is set: elements for a variant's item, ranges for a node.
    const cpom_input_element* elements;
    const cpom_range_record* ranges;
};

// Lets build_map read both kinds of source alike. r must be below the source's register_count.
cpom_input_element element_of(const range_source& s, uint32_t r)
{
    if (s.elements != nullptr) {
        return s.elements[r];
    }
    return {s.ranges[r].component_offset, s.ranges[r].reg, s.ranges[r].component_count};
}

// Fills out for one source. False means the source has nothing to contribute, and out is then not
// used.
typedef bool (*range_source_fn)(const void* context, uint32_t index, range_source* out);

// Counts, and in the build pass fills, the records of the sources whose
// first register no earlier counted source took.
int build_map(cpom_build_arena* arena, cpom_range_map* map, uint32_t source_count, range_source_fn get,
              const void* context)
{
    // One mark per source, telling the fill loop which sources the counting loop accepted. Without
    // sources a null pointer is fine.
    uint8_t* counted = source_count != 0 ? static_cast<uint8_t*>(cpom_calloc(source_count, 1)) : nullptr;
    if (source_count != 0 && counted == nullptr) {
        return GLES_STATUS_FAILED;
    }
    uint32_t count = 0;
    for (uint32_t i = 0; i < source_count; ++i) {
        range_source s = {};
        // Sources without a place, without registers or with a skipped type code are left out. The
        // node test is needed because variants have no nodes while measuring.
        if (!get(context, i, &s) || s.location < 0 || s.register_count == 0 ||
            (s.node != nullptr && skipped_type_code(s.node->type_code))) {
            continue;
        }
        const uint32_t first = element_of(s, 0).reg;
        bool taken = false;
        // Compares first registers with the accepted earlier sources only. With first registers 3,
        // 5, 3 and 1, 2 and 4 registers, the third source is dropped whole and the count is 1 + 2
        // = 3.
        for (uint32_t j = 0; j < i && !taken; ++j) {
            range_source earlier = {};
            taken = counted[j] != 0 && get(context, j, &earlier) && element_of(earlier, 0).reg == first;
        }
        if (!taken) {
            counted[i] = 1;
            count += s.register_count;
        }
    }
    int rc = GLES_STATUS_OK;
    // Written in both passes. The build pass may arrive at a smaller number than was measured, but
    // must not exceed it, or the arena would run short.
    map->count = count;
    if (measuring(arena)) {
        cpom_build_arena_count(arena, count * static_cast<uint32_t>(sizeof(cpom_range_record)));
    } else if (count == 0) {
        map->records = nullptr;
    } else {
        map->records = static_cast<cpom_range_record*>(
            cpom_build_arena_take(arena, count * static_cast<uint32_t>(sizeof(cpom_range_record))));
        if (map->records == nullptr) {
            // Does not return at once, so that the marks below are still freed.
            rc = GLES_STATUS_FAILED;
        }
    }
    if (rc == GLES_STATUS_OK && !measuring(arena) && count != 0) {
        // Records that are passed over in the loop keep these zeros, although they hold a place in
        // the count.
        memset(map->records, 0, count * sizeof(cpom_range_record));
        uint32_t next = 0;
        for (uint32_t i = 0; i < source_count; ++i) {
            range_source s = {};
            if (counted[i] == 0 || !get(context, i, &s)) {
                continue;
            }
            for (uint32_t r = 0; r < s.register_count && next < count; ++r) {
                cpom_range_record& record = map->records[next++];
                const cpom_input_element e = element_of(s, r);
                if (e.component_count == 0 || s.node == nullptr) {
                    continue;  // stays zero-filled
                }
                record.reg = e.reg;
                record.component_count = e.component_count;
                record.component_offset = e.component_offset;
                // Adds the whole vectors that lie before this element: at location 3, component
                // offset 8 with 4 components gives 3 + 8 / 4 = 5. The division is safe from zero
                // because of the test above.
                record.location = static_cast<uint32_t>(s.location) + e.component_offset / e.component_count;
                // The offset is counted in components and passed on in bytes, four to a component.
                record.format = cpom_attribute_data_type(s.node, e.component_offset * 4, e.component_count);
                record.kind = s.node->kind;
                record.name = s.node->name;
                record.list_index = s.node->list_index;
                record.type_code = s.node->type_code;
            }
        }
        // Zero-filled records are sorted along with the rest, and qsort gives no fixed order to
        // records with equal keys.
        qsort(map->records, count, sizeof(cpom_range_record), cpom_compare_u32_key);
    }
    cpom_free(counted);
    return rc;
}

// Context for variant_source. It carries the pass with it because the callback does not see the
// arena.
struct variant_sources {
    const cpom_variant_inputs* variant;
    const cpom_symbol_list* inputs;
    bool measuring;
};

// Gives one input item of a variant, with its node looked up by symbol index. In the build pass an
// item whose symbol is not in the list is dropped.
bool variant_source(const void* context, uint32_t index, range_source* out)
{
    const auto* v = static_cast<const variant_sources*>(context);
    const cpom_input_item& item = v->variant->items[index];
    // The measuring pass has no nodes yet: it counts every item that fits
    // the other conditions, which can only over-count.
    const cpom_type_node* node = v->measuring ? nullptr : input_of(v->inputs, item.symbol_index);
    if (!v->measuring && node == nullptr) {
        return false;
    }
    *out = {node, item.location, item.register_count, item.registers, nullptr};
    // An item without a register table is refused, so build_map never reads through a null
    // elements pointer.
    return item.registers != nullptr;
}

// Gives a node's own range records as a source. The location is the node's offset_word, so a node
// that is not stored, with -1 there, is left out.
bool node_source(const void* context, uint32_t index, range_source* out)
{
    const auto* list = static_cast<const cpom_symbol_list*>(context);
    const cpom_type_node* node = list->entries[index].node;
    if (node == nullptr || node->range_count == 0 || node->offset_word == -1 || node->ranges == nullptr) {
        return false;
    }
    *out = {node, node->offset_word, node->range_count, nullptr, static_cast<const cpom_range_record*>(node->ranges)};
    return true;
}

// Each output's format by its kind (1 to 3) and component count (1 to 4).
uint32_t fetch_format(uint32_t kind, uint32_t components)
{
    // Rows go by kind and columns by component count, both starting at 1: kind 2 with 3 components
    // gives formats[1][2], which is 79.
    static const uint32_t formats[3][4] = {{64, 72, 80, 88}, {63, 71, 79, 87}, {62, 70, 78, 86}};
    // Zero means no format, and cpom_tess_eval_fetch_descriptors takes it as a failure.
    if (kind < 1 || kind > 3 || components < 1 || components > 4) {
        return 0;
    }
    return formats[kind - 1][components - 1];
}

// Packs the stride in bits 0 to 11, the offset from bit 14 and the format from bit 24. Stride 32,
// offset 4 and format 88 give 0x58010020. Each value is masked to its field, so it cannot spill
// into the next.
uint32_t fetch_word(uint32_t stride, uint32_t offset_units, uint32_t format)
{
    return (stride & FETCH_STRIDE_MASK) | ((offset_units & 0x3FF) << (FETCH_OFFSET_SHIFT + 2)) |
           ((format & 0x7F) << FETCH_FORMAT_SHIFT);
}

// Each descriptor has two bits for its component count less one. For descriptor 2 and 3
// components, bits 4 and 5 are cleared and 2 << 4 = 0x20 is put in; 16 descriptors fill the word.
template <uint32_t I>
void set_count(uint32_t* packed, uint32_t components)
{
    *packed = (*packed & ~(3u << (2 * I))) | (((components - 1) & 3u) << (2 * I));
}

}  // namespace

// One setter per descriptor, picked by the descriptor's number, which must be below
// CPOM_FETCH_DESCRIPTORS. If that constant grew past the 16 setters listed, the further places
// would be null.
const cpom_fetch_count_setter cpom_fetch_count_setters[CPOM_FETCH_DESCRIPTORS] = {
    set_count<0>,  set_count<1>,  set_count<2>,  set_count<3>,  set_count<4>,  set_count<5>,
    set_count<6>,  set_count<7>,  set_count<8>,  set_count<9>,  set_count<10>, set_count<11>,
    set_count<12>, set_count<13>, set_count<14>, set_count<15>};

// Builds one variant's map on an input slot, from the first variant that carries the flag of
// variant_index. The slot's list must have been gathered in the same pass before.
int cpom_range_map_build_variant(cpom_build_arena* arena, cpom_slot_symbols* input_slot,
                                 const cpom_variant_inputs* variants, uint32_t variant_count, uint32_t variant_index)
{
    // The index is used for both the flag table and the slot's maps, so it is checked before
    // either is read.
    if (variant_index >= CPOM_VARIANT_INDEXES) {
        return GLES_STATUS_FAILED;
    }
    const cpom_variant_inputs* variant = nullptr;
    for (uint32_t i = 0; i < variant_count && variant == nullptr; ++i) {
        if ((variants[i].flags & CPOM_VARIANT_FLAGS[variant_index]) != 0) {
            variant = &variants[i];
        }
    }
    // Asking for a variant no executable carries is an error; callers for which it is optional
    // look first with cpom_variant_with_flag.
    if (variant == nullptr) {
        return GLES_STATUS_FAILED;
    }
    cpom_range_map* map = &input_slot->maps[variant_index];
    // In the build pass an empty list, or a measured count of 0, means an empty map, and nothing
    // is taken from the arena.
    if (!measuring(arena) && (input_slot->list.next == 0 || map->count == 0)) {
        map->count = 0;
        return GLES_STATUS_OK;
    }
    const variant_sources sources = {variant, &input_slot->list, measuring(arena)};
    return build_map(arena, map, variant->item_count, variant_source, &sources);
}

// Builds the slot's first map from the symbols' own ranges and not from an executable's input
// items. The measuring pass works on the compiler's set, the build pass on the nodes made from it.
int cpom_range_map_build_nodes(cpom_build_arena* arena, const cmpbe_chunk_SSYM* set, cpom_slot_symbols* input_slot)
{
    if (!measuring(arena)) {
        // Uses next, the number of entries really filled, and not the measured count.
        const auto count = static_cast<uint32_t>(input_slot->list.next);
        return build_map(arena, &input_slot->maps[0], count, node_source, &input_slot->list);
    }
    // The nodes do not exist yet: the compiler's records, under the same
    // conditions, give the count the build pass will take.
    uint32_t records = 0;
    const uint32_t symbols = set != nullptr && set->symbols != nullptr ? set->count : 0;
    for (uint32_t i = 0; i < symbols; ++i) {
        const cmpbe_chunk_SYMB& symbol = set->symbols[i];
        const cmpbe_chunk_USAG* usage = symbol.usage;
        // Must match the tests of node_source and build_map; if it skipped more than they do, too
        // little memory would be counted.
        if (usage == nullptr || usage->range_count == 0 || usage->ranges == nullptr ||
            symbol.location == CMPBE_SYMB_LOCATION_NONE || skipped_type_code(symbol.semantics)) {
            continue;
        }
        bool taken = false;
        for (uint32_t j = 0; j < i && !taken; ++j) {
            const cmpbe_chunk_SYMB& earlier = set->symbols[j];
            // Earlier symbols are compared even if they were dropped themselves. That changes
            // nothing: a dropped one shares its first register with a counted one before it. Word
            // 1 of a range is its register.
            taken = earlier.usage != nullptr && earlier.usage->range_count != 0 && earlier.usage->ranges != nullptr &&
                    earlier.location != CMPBE_SYMB_LOCATION_NONE && !skipped_type_code(earlier.semantics) &&
                    earlier.usage->ranges[0].words[1] == usage->ranges[0].words[1];
        }
        records += taken ? 0 : usage->range_count;
    }
    input_slot->maps[0].count = records;
    cpom_build_arena_count(arena, records * static_cast<uint32_t>(sizeof(cpom_range_record)));
    return GLES_STATUS_OK;
}

// Returns one bit for each attribute place that the variant reads, found by pairing the stored
// input nodes with the variant's items. Without a variant the mask is 0.
uint32_t cpom_active_attribute_mask(const cpom_symbol_list* inputs, const cpom_variant_inputs* variant)
{
    if (variant == nullptr) {
        return 0;
    }
    uint32_t mask = 0;
    for (uint64_t i = 0; i < inputs->next; ++i) {
        const cpom_type_node* node = inputs->entries[i].node;
        // Inputs that are not stored, positions, built-in blocks and the skipped codes set no bit.
        if (node == nullptr || node->stored_stages == 0 || node->type_code == CMPBE_SEMANTICS_POSITION ||
            node->type_code == CMPBE_SEMANTICS_BUILTIN_BLOCK || skipped_type_code(node->type_code)) {
            continue;
        }
        for (uint32_t k = 0; k < variant->item_count; ++k) {
            const cpom_input_item& item = variant->items[k];
            if (item.symbol_index != node->list_index) {
                continue;
            }
            const int32_t n = node->offset_word;
            uint32_t m = 0;
            for (uint32_t r = 0; r < item.register_count; ++r) {
                const cpom_input_element& e = item.registers[r];
                // How many places past the first this register reaches. Four registers at
                // component offsets 0, 4, 8 and 12 with 4 components each give a highest step of
                // 3.
                const uint32_t step = e.component_count != 0 ? e.component_offset / e.component_count : 0;
                m = step > m ? step : m;
            }
            // Sets the first place and the m after it: offset word 2 with m = 3 sets bits 2 to 5,
            // or 0x3C. A negative offset word sets none, and places from 32 on are cut off so that
            // the shift stays valid.
            for (uint32_t b = 0; b <= m && n >= 0 && static_cast<uint32_t>(n) + b < 32; ++b) {
                mask |= 1u << (static_cast<uint32_t>(n) + b);
            }
            // The first item of a symbol decides; the search goes on with the next input.
            break;
        }
    }
    return mask;
}

// Fills one descriptor per rendered and stored output of the tessellation evaluation stage. It
// goes over the outputs twice, since each descriptor holds the stride, which is known only after
// all sizes are added.
int cpom_tess_eval_fetch_descriptors(const cpom_symbol_list* outputs, cpom_fetch_set* set, cpom_info_log* log)
{
    const auto fetched = [](const cpom_type_node* node) {
        return cmpbe_semantics_is_tes_rendering(node->type_code) && node->offset_word != -1;
    };
    uint32_t stride = 0;
    for (uint64_t i = 0; i < outputs->next; ++i) {
        if (fetched(outputs->entries[i].node)) {
            stride += cpom_type_byte_size(outputs->entries[i].node);
        }
    }
    // Clears the counts and descriptors, so results from an earlier call do not mix in.
    memset(set, 0, sizeof(*set));
    for (uint64_t i = 0; i < outputs->next; ++i) {
        const cpom_type_node* node = outputs->entries[i].node;
        if (set->count == CPOM_FETCH_DESCRIPTORS) {
            return GLES_STATUS_FAILED;  // no room for any further output
        }
        if (!fetched(node)) {
            continue;
        }
        const auto* ranges = static_cast<const cpom_range_record*>(node->ranges);
        // The first range gives the component count: a component_offset of 12 makes 3. Without
        // ranges the count is 0, which has no format and fails below.
        const uint32_t components = node->range_count != 0 && ranges != nullptr ? ranges[0].component_offset / 4 : 0;
        const uint32_t format = fetch_format(node->kind, components);
        // An array, structure or matrix output, or one with a bad component count, has no format
        // and stops the link step with a message.
        if (format == 0) {
            if (log != nullptr) {
                cpom_info_log_printf(log, "L0001", "Tessellation evaluation output '%s' cannot be fetched.",
                                     node->name != nullptr ? node->name : "");
            }
            return GLES_STATUS_FAILED;
        }
        cpom_fetch_descriptor& d = set->descriptors[set->count];
        d.word0 = (d.word0 & FETCH_KEEP_MASK) |
                  fetch_word(stride, static_cast<uint32_t>(node->offset_word) / 4, format);
        d.word1 = 0;
        // The setter and the descriptor are both chosen by the count before it is raised, so they
        // refer to the same output.
        cpom_fetch_count_setters[set->count](&set->counts, components);
        ++set->count;
    }
    return GLES_STATUS_OK;
}

// Writes one descriptor per range record, so descriptor r belongs to record r. Outputs are matched
// by name to find where the writing stage stored them. The set is not cleared here; the caller has
// to do that.
int cpom_fetch_descriptors_from_outputs(cpom_fetch_set* set, const cpom_range_record* records, uint32_t count,
                                        const cpom_symbol_list* outputs)
{
    uint32_t stride = 0;
    for (uint64_t i = 0; i < outputs->next; ++i) {
        const cpom_type_node* node = outputs->entries[i].node;
        const uint32_t code = node->type_code;
        // Such outputs do not add to the stride, but the name search below still looks at them.
        if (cpom_type_code_is_unbudgeted(code) || node->offset_word < 0 || static_cast<uint32_t>(node->offset_word) >= GEOMETRY_OFFSET_LIMIT) {
            continue;
        }
        // An output with one of the two position codes adds 4 bytes to its own size.
        stride += cpom_type_byte_size(node) + (code == CPOM_TYPE_CODE_POSITION || code == CPOM_TYPE_CODE_POSITION_ALT ? 4 : 0);
    }
    // Checked before anything is written, as r indexes both the descriptors and the setters.
    if (count > CPOM_FETCH_DESCRIPTORS) {
        return GLES_STATUS_FAILED;
    }
    for (uint32_t r = 0; r < count; ++r) {
        const cpom_type_node* output = nullptr;
        for (uint64_t i = 0; i < outputs->next && output == nullptr; ++i) {
            const cpom_type_node* node = outputs->entries[i].node;
            // A record or output without a name matches nothing, so a record that was left
            // zero-filled ends in the failure below.
            if (node->name != nullptr && records[r].name != nullptr && cpom_names_equal(node->name, records[r].name)) {
                output = node;
            }
        }
        if (output == nullptr) {
            return GLES_STATUS_FAILED;
        }
        cpom_fetch_descriptor& d = set->descriptors[r];
        // The record's offset is in components, the output's in bytes: component offset 2 in an
        // output stored at byte 32 gives 2 + 32 / 4 = 10 units.
        d.word0 = (d.word0 & FETCH_KEEP_MASK) |
                  fetch_word(stride, records[r].component_offset + static_cast<uint32_t>(output->offset_word) / 4,
                             records[r].format);
        d.word1 = 0;
        cpom_fetch_count_setters[r](&set->counts, records[r].component_count);
    }
    set->count = count;
    return GLES_STATUS_OK;
}

// Reads the stage's output nodes with their ranges, so it needs the finished build pass.
int cpom_link_tess_eval_fetch_descriptors(cpom_link_work* work, cpom_linked_program* linked, cpom_info_log* log)
{
    return cpom_tess_eval_fetch_descriptors(&work->slots[CPOM_STAGE_TESS_EVAL][CPOM_SLOT_OUTPUTS].list,
                                            &linked->tess_eval_fetch, log);
}

// Pairs the geometry stage's outputs with the input maps of auxiliary slots 6 and 7, giving one
// descriptor set for each.
int cpom_link_geometry_fetch_descriptors(cpom_link_work* work, cpom_linked_program* linked)
{
    // Needed first, because the function called below keeps the old top bit of each word and the
    // old counts of unused descriptors.
    memset(linked->aux_fetch, 0, sizeof(linked->aux_fetch));
    const cpom_symbol_list* outputs = &work->slots[CPOM_STAGE_GEOMETRY][CPOM_SLOT_OUTPUTS].list;
    for (uint32_t i = 0; i < 2; ++i) {
        // The first map of the slot is the one cpom_range_map_build_nodes fills, so those maps
        // must have been built.
        const cpom_range_map& map = work->slots[CPOM_AUX_FIRST + i][CPOM_SLOT_INPUTS].maps[0];
        const int rc = cpom_fetch_descriptors_from_outputs(&linked->aux_fetch[i], map.records, map.count, outputs);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
    }
    return GLES_STATUS_OK;
}
