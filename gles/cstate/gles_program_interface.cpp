// Program interface queries: the resources of a linked program by
// interface (uniforms, blocks, inputs, outputs, buffer variables,
// transform-feedback varyings, atomic-counter buffers), their names,
// indices, locations and properties; program parameters and the
// transform-feedback varyings of the next link.
#include <stdlib.h>
#include <initializer_list>
#include <string.h>

#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_resources.h"
#include "gles/cpom/cpom_symbol_table.h"
#include "gles/cpom/cpom_uniform.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_error.h"
#include "gles/cstate/gles_program.h"
#include "gles/cstate/gles_program_lists.h"
#include "umd/utils/secure/securec.h"

namespace {

// Upper bound on the varying count in GL_SEPARATE_ATTRIBS mode: 4 names pass and 5 are refused.
// Interleaved capture is not held to it here.
constexpr uint32_t kMaxSeparateAttribs = 4;
// Only the first characters of the driver's built-in prefix are compared.
constexpr char kDriverPrefix[] = "gl_orvanta";
// Seven characters cover "gl_orva", so any name starting that way counts as the driver's own,
// while "gl_Position" differs at the fourth character and goes on to the lookup.
constexpr size_t kDriverPrefixCompared = 7;

// Follows the program's link result to its symbol table. It tests no pointer on the way, so call
// it only on a program that came back locked with a link, and use the table only until that
// program is unlocked.
const cpom_symbol_table* Symbols(const gles_program_object* program)
{
    return &program->linked->linked->symbols;
}

// The stage number is a bit position in the linked mask: stage 2, for example, tests bit value 4.
// Like Symbols, it needs a linked program.
bool HasStage(const gles_program_object* program, uint32_t stage)
{
    return (program->linked->linked->stage_mask & (1u << stage)) != 0;
}

// The linked lookup: the program locked with a link, else null with
// nothing recorded beyond the lookup's own errors.
gles_program_object* Linked(gles_context* context, GLuint program)
{
    // GLES_ERROR_NONE makes a missing link silent here. Callers that must report it pass
    // GL_INVALID_OPERATION to gles_program_with_lock themselves. A non-null result has to be given
    // back with gles_program_unlock.
    return gles_program_with_lock(context, program, GLES_ERROR_NONE, GLES_MESSAGE_PROGRAM_NOT_LINKED);
}

// Longest name among the active entries, counted with its terminator as GL reports it: a longest
// name of 5 characters gives 6. An empty list gives 0 rather than 1.
uint32_t Longest(const cpom_resource_list& list)
{
    const uint32_t n = gles_resources_longest_name(&list, list.active_entries);
    return n != 0 ? n + 1 : 0;
}

// Goes over block instances, not entries, because a block list holds both: the entries are the
// members and the instances are the blocks. The length is returned as the helper gives it, without
// the addition Longest makes. A list without blocks gives 0.
uint32_t LongestBlock(const cpom_resource_list& list)
{
    uint32_t longest = 0;
    for (uint32_t block = 0; block < list.instances; ++block) {
        const uint32_t n = cpom_blocks_name_length_of(&list, block);
        longest = n > longest ? n : longest;
    }
    return longest;
}

// Member count of the fullest block, which answers GL_MAX_NUM_ACTIVE_VARIABLES for both kinds of
// block. A list without blocks gives 0.
uint32_t LargestBlockMembers(const cpom_resource_list& list)
{
    uint32_t largest = 0;
    for (uint32_t block = 0; block < list.instances; ++block) {
        const uint32_t n = cpom_blocks_member_count(&list, block);
        largest = n > largest ? n : largest;
    }
    return largest;
}

// The gate for the interfaces served here. The switches further down use their default case for
// whichever interface is left over, so a new interface added here must also be given its own case
// in ActiveResources, IndexMessage and the queries, or it will be answered as another one.
bool KnownInterface(GLenum interface)
{
    switch (interface) {
    case GL_UNIFORM:
    case GL_UNIFORM_BLOCK:
    case GL_PROGRAM_INPUT:
    case GL_PROGRAM_OUTPUT:
    case GL_BUFFER_VARIABLE:
    case GL_SHADER_STORAGE_BLOCK:
    case GL_TRANSFORM_FEEDBACK_VARYING:
    case GL_ATOMIC_COUNTER_BUFFER:
        return true;
    default:
        return false;
    }
}

// The active resource count of an interface.
uint32_t ActiveResources(const gles_program_object* program, GLenum interface)
{
    // The interface must have passed KnownInterface, since the default case takes whatever remains
    // to be GL_ATOMIC_COUNTER_BUFFER. The result is also the exclusive upper bound for indices in
    // gles_get_program_resource_name.
    const cpom_symbol_table* table = Symbols(program);
    switch (interface) {
    case GL_UNIFORM:
        return gles_uniform_count(table);
    case GL_UNIFORM_BLOCK:
        return table->uniform_blocks.instances;
    case GL_PROGRAM_INPUT:
        return table->inputs.active_entries;
    case GL_PROGRAM_OUTPUT:
        return table->outputs.active_entries;
    // Buffer variables and storage blocks share one list: its active entries are the variables and
    // its instances are the blocks.
    case GL_BUFFER_VARIABLE:
        return table->storage_blocks.active_entries;
    case GL_SHADER_STORAGE_BLOCK:
        return table->storage_blocks.instances;
    case GL_TRANSFORM_FEEDBACK_VARYING:
        return program->linked->xfb.count;
    default:
        return table->buffer_count;
    }
}

}  // namespace

// Stores one of two flags on the program object and leaves the linked data untouched. The tests
// run in order, so an unknown pname is reported before a bad value, and every branch falls through
// to the unlock and release at the end.
void gles_program_parameteri(gles_context* context, GLuint program, GLenum pname, GLint value)
{
    gles_program_object* p = gles_object_lookup(context, program, GLES_OBJECT_PROGRAM, 1);
    if (p == nullptr) {
        return;
    }
    pthread_mutex_lock(&p->header.mutex);
    if (pname != GL_PROGRAM_BINARY_RETRIEVABLE_HINT && pname != GL_PROGRAM_SEPARABLE) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    } else if (static_cast<uint32_t>(value) > 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_VALUE_NOT_BOOLEAN);
    } else if (pname == GL_PROGRAM_BINARY_RETRIEVABLE_HINT) {
        p->retrievable_hint = static_cast<uint8_t>(value);
    } else {
        p->separable_pending = static_cast<uint8_t>(value);
    }
    // The mutex lives inside the object, so it is unlocked before the reference is released; after
    // the release the object may no longer be there.
    pthread_mutex_unlock(&p->header.mutex);
    gles_program_object_release(p);
}

// Replaces the list of varyings requested on the program object. It is separate from
// program->linked->xfb, which the queries in this code read, so they do not see the new list from
// this call alone. All arguments are checked before the program is looked up, so a refused call
// changes nothing.
void gles_transform_feedback_varyings(gles_context* context, GLuint program, GLsizei count,
                                      const GLchar* const* varyings, GLenum bufferMode)
{
    if (count < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_COUNT_NEGATIVE);
        return;
    }
    // A null array is accepted with a count of 0, which simply clears the list.
    if (varyings == nullptr && count != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (bufferMode != GL_INTERLEAVED_ATTRIBS && bufferMode != GL_SEPARATE_ATTRIBS) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_XFB_BUFFER_MODE);
        return;
    }
    // The cast is sound because negative counts have already returned above.
    if (bufferMode == GL_SEPARATE_ATTRIBS && static_cast<uint32_t>(count) > kMaxSeparateAttribs) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_XFB_COUNT_SEPARATE_ATTRIBS);
        return;
    }
    gles_program_object* p = gles_object_lookup(context, program, GLES_OBJECT_PROGRAM, 1);
    if (p == nullptr) {
        return;
    }
    pthread_mutex_lock(&p->header.mutex);
    p->xfb.buffer_mode = bufferMode;
    // The old names are freed before new ones are stored, so with a count of 0 the program ends up
    // with no requested varyings.
    gles_program_free_xfb_varyings(p);
    if (count > 0) {
        gles_program_set_xfb_varyings(context, p, varyings, static_cast<uint32_t>(count));
    }
    pthread_mutex_unlock(&p->header.mutex);
    gles_program_object_release(p);
}

// Reads the name from the link's own varying list, then finds the type and size by looking that
// name up in the symbol table. Both steps must succeed before any output is written, so an invalid
// index leaves the caller's buffers alone.
void gles_get_transform_feedback_varying(gles_context* context, GLuint program, GLuint index, GLsizei bufSize,
                                         GLsizei* length, GLsizei* size, GLenum* type, GLchar* name)
{
    if (name == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    if (bufSize <= 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NOT_POSITIVE);
        return;
    }
    gles_program_object* p =
        gles_program_with_lock(context, program, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
    if (p == nullptr) {
        return;
    }
    const cpom_symbol_table* table = Symbols(p);
    const gles_program_xfb& xfb = p->linked->xfb;
    const cpom_type_node* node = nullptr;
    // The index is checked before the names array is touched. A null name or one the symbol table
    // does not know leaves node null and is reported as an invalid index too.
    if (index < xfb.count && xfb.names[index] != nullptr) {
        int32_t record = -1;
        node = cpom_symbols_find(&table->varyings, xfb.names[index], &record);
    }
    if (node == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX);
        gles_program_unlock(p);
        return;
    }
    const char* stored = xfb.names[index];
    const size_t n = strnlen(stored, CPOM_NAME_COMPARE_LIMIT);
    // Keeps one byte for the terminator. With bufSize 8, a name of 8 characters is cut to 7, while
    // one of 3 is copied whole. bufSize is at least 1 here, so the subtraction cannot wrap.
    const size_t copied = n + 1 < static_cast<size_t>(bufSize) ? n : static_cast<size_t>(bufSize) - 1;
    // An empty name skips the copy and only gets its terminator. If the copy fails, the function
    // returns with type, size and length unwritten, but still unlocks the program first.
    if (copied != 0 && memcpy_s(name, static_cast<size_t>(bufSize), stored, copied) != 0) {
        cpom_log_copy_failure();
        gles_program_unlock(p);
        return;
    }
    name[copied] = '\0';
    if (type != nullptr) {
        *type = gles_node_gl_type(node);
    }
    if (size != nullptr) {
        *size = static_cast<GLsizei>(gles_node_array_size(node));
    }
    if (length != nullptr) {
        *length = static_cast<GLsizei>(copied);
    }
    gles_program_unlock(p);
}

// Returns -1 for every failure. An unlinked program also records GL_INVALID_OPERATION, whereas an
// empty name, a program without a fragment stage or an unknown output yields -1 with no error
// added here.
GLint gles_get_frag_data_location(gles_context* context, GLuint program, const GLchar* name)
{
    gles_program_object* p =
        gles_program_with_lock(context, program, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
    if (p == nullptr) {
        return -1;
    }
    GLint location = -1;
    if (name != nullptr && name[0] != '\0' && HasStage(p, CPOM_STAGE_FRAGMENT)) {
        const cpom_resource_list& outputs = Symbols(p)->outputs;
        int32_t record = -1;
        // The find returns the type node and gives the record number through its last argument.
        // The location sits in the record, so the number is range-checked before it is used as an
        // index.
        if (cpom_symbols_find(&outputs, name, &record) != nullptr && record >= 0 &&
            static_cast<uint32_t>(record) < outputs.record_count) {
            location = outputs.records[record].location;
        }
    }
    gles_program_unlock(p);
    return location;
}

// Computes one value per interface and pname and writes it to params only when no enum or
// operation error was found. The program may be null from the lookup on, so each branch tests
// table or p before reading.
void gles_get_program_interfaceiv(gles_context* context, GLuint program, GLenum programInterface, GLenum pname,
                                  GLint* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    gles_program_object* p = Linked(context, program);
    // Without a link every count reads 0; the lookup's errors stand.
    const cpom_symbol_table* table = p != nullptr ? Symbols(p) : nullptr;
    const bool known_pname = pname == GL_ACTIVE_RESOURCES || pname == GL_MAX_NAME_LENGTH ||
                             pname == GL_MAX_NUM_ACTIVE_VARIABLES;
    GLint value = 0;
    bool ok = true;
    // The interface is judged before the pname, so when both are wrong the interface is the one
    // reported. These tests also run when the lookup found no linked program.
    if (!KnownInterface(programInterface)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_PROGRAM_INTERFACE);
        ok = false;
    } else if (!known_pname) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        ok = false;
    } else if (pname == GL_ACTIVE_RESOURCES) {
        value = table != nullptr ? static_cast<GLint>(ActiveResources(p, programInterface)) : 0;
    } else if (pname == GL_MAX_NAME_LENGTH) {
        switch (programInterface) {
        // Atomic counter buffers have no names, so asking for their longest name is an invalid
        // operation, not an invalid enum.
        case GL_ATOMIC_COUNTER_BUFFER:
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_PROGRAM_INTERFACE);
            ok = false;
            break;
        case GL_UNIFORM:
            if (table != nullptr) {
                uint32_t longest = 0;
                // Uniforms are spread over several lists, so the maximum is taken across all of
                // them and the terminator is added once at the end: longest names of 4, 9 and 0
                // give 10.
                for (uint32_t list = 0; list < GLES_UNIFORM_LISTS; ++list) {
                    const uint32_t n = gles_resources_longest_name(gles_uniform_list(table, list),
                                                                   gles_uniform_list_count(table, list));
                    longest = n > longest ? n : longest;
                }
                value = longest != 0 ? static_cast<GLint>(longest + 1) : 0;
            }
            break;
        case GL_UNIFORM_BLOCK:
            value = table != nullptr ? static_cast<GLint>(LongestBlock(table->uniform_blocks)) : 0;
            break;
        case GL_SHADER_STORAGE_BLOCK:
            value = table != nullptr ? static_cast<GLint>(LongestBlock(table->storage_blocks)) : 0;
            break;
        case GL_PROGRAM_INPUT:
            value = table != nullptr ? static_cast<GLint>(Longest(table->inputs)) : 0;
            break;
        case GL_PROGRAM_OUTPUT:
            value = table != nullptr ? static_cast<GLint>(Longest(table->outputs)) : 0;
            break;
        case GL_BUFFER_VARIABLE:
            value = table != nullptr ? static_cast<GLint>(Longest(table->storage_blocks)) : 0;
            break;
        // Only GL_TRANSFORM_FEEDBACK_VARYING reaches this case. Its names come from the link's
        // varying list, not from the symbol table, hence the test of p.
        default:
            value = p != nullptr ? static_cast<GLint>(gles_xfb_longest_name(&p->linked->xfb)) : 0;
            break;
        }
    } else {
        switch (programInterface) {
        case GL_ATOMIC_COUNTER_BUFFER:
            value = table != nullptr ? static_cast<GLint>(table->max_counters) : 0;
            break;
        case GL_UNIFORM_BLOCK:
            value = table != nullptr ? static_cast<GLint>(LargestBlockMembers(table->uniform_blocks)) : 0;
            break;
        case GL_SHADER_STORAGE_BLOCK:
            value = table != nullptr ? static_cast<GLint>(LargestBlockMembers(table->storage_blocks)) : 0;
            break;
        // Only interfaces whose resources group variables have this property: the two kinds of
        // block and the atomic counter buffers. The others are valid interfaces but an invalid
        // combination.
        default:
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_PROGRAM_INTERFACE);
            ok = false;
            break;
        }
    }
    if (ok) {
        *params = value;
    }
    // The error branches above do not return early, so this one unlock serves them all. A null
    // program was never locked.
    if (p != nullptr) {
        gles_program_unlock(p);
    }
}

// Turns a name into the index that gles_get_program_resource_name accepts for the same interface.
// A name that is not found returns GL_INVALID_INDEX without recording an error here.
GLuint gles_get_program_resource_index(gles_context* context, GLuint program, GLenum programInterface,
                                       const GLchar* name)
{
    if (name == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return GL_INVALID_INDEX;
    }
    // Driver built-ins are hidden from the application as if they did not exist, before the
    // interface is checked or the program is locked.
    if (strncmp(name, kDriverPrefix, kDriverPrefixCompared) == 0) {
        return GL_INVALID_INDEX;
    }
    if (!KnownInterface(programInterface) || programInterface == GL_ATOMIC_COUNTER_BUFFER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_PROGRAM_INTERFACE);
        return GL_INVALID_INDEX;
    }
    gles_program_object* p = Linked(context, program);
    if (p == nullptr) {
        return GL_INVALID_INDEX;
    }
    const cpom_symbol_table* table = Symbols(p);
    // 64 bits wide so that any 32-bit index fits beside -1, which means not found.
    int64_t index = -1;
    switch (programInterface) {
    case GL_UNIFORM:
        // GL sees one run of uniform indices, so an entry found in a list is moved up by that
        // list's base: entry 2 in a list with base 10 becomes 12. gles_uniform_split undoes this
        // when names are read. The loop stops at the first list that has the name.
        for (uint32_t list = 0; list < GLES_UNIFORM_LISTS && index < 0; ++list) {
            const int32_t entry = cpom_resources_index_by_name(gles_uniform_list(table, list), name);
            // The name search is not limited to the count this interface exposes, so an entry at
            // or past the count is passed over and the search goes on with the next list.
            if (entry >= 0 && static_cast<uint32_t>(entry) < gles_uniform_list_count(table, list)) {
                index = static_cast<int64_t>(gles_uniform_list_base(table, list)) + entry;
            }
        }
        break;
    case GL_UNIFORM_BLOCK:
        index = cpom_blocks_index_by_name(&table->uniform_blocks, name);
        break;
    case GL_SHADER_STORAGE_BLOCK:
        index = cpom_blocks_index_by_name(&table->storage_blocks, name);
        break;
    case GL_PROGRAM_INPUT:
        index = cpom_resources_index_by_name(&table->inputs, name);
        break;
    case GL_PROGRAM_OUTPUT:
        index = cpom_resources_index_by_name(&table->outputs, name);
        break;
    case GL_BUFFER_VARIABLE:
        index = cpom_resources_index_by_name(&table->storage_blocks, name);
        break;
    default: {
        const size_t n = strnlen(name, CPOM_NAME_COMPARE_LIMIT);
        const gles_program_xfb& xfb = p->linked->xfb;
        for (uint32_t i = 0; i < xfb.count && index < 0; ++i) {
            const char* stored = xfb.names[i];
            if (stored == nullptr) {
                continue;
            }
            // An array varying can be asked for without its subscript: "v" matches a stored
            // "v[0]". The strcmp at offset n is reached only once the first n characters are
            // equal, so it cannot start beyond the end of the stored name.
            if (strncmp(stored, name, CPOM_NAME_COMPARE_LIMIT) == 0 ||
                (strncmp(stored, name, n) == 0 && strcmp(stored + n, "[0]") == 0)) {
                index = i;
            }
        }
        break;
    }
    }
    gles_program_unlock(p);
    return index >= 0 ? static_cast<GLuint>(index) : GL_INVALID_INDEX;
}

namespace {

// Picks the message that accompanies an index error. gles_get_program_resource_name also uses it
// for a program without a link, where the error code differs but the message is the same.
gles_message_id IndexMessage(GLenum interface)
{
    switch (interface) {
    case GL_UNIFORM:
        return GLES_MESSAGE_INDEX_ACTIVE_UNIFORMS;
    case GL_UNIFORM_BLOCK:
        return GLES_MESSAGE_UNIFORM_BLOCK_INDEX;
    case GL_PROGRAM_INPUT:
        return GLES_MESSAGE_INDEX_ACTIVE_ATTRIBUTES;
    case GL_PROGRAM_OUTPUT:
        return GLES_MESSAGE_INDEX_ACTIVE_OUTPUTS;
    case GL_BUFFER_VARIABLE:
        return GLES_MESSAGE_INDEX_ACTIVE_STORAGE_VARIABLES;
    case GL_SHADER_STORAGE_BLOCK:
        return GLES_MESSAGE_STORAGE_BLOCK_INDEX;
    case GL_ATOMIC_COUNTER_BUFFER:
        return GLES_MESSAGE_INDEX_ACTIVE_ATOMIC_COUNTER_BUFFERS;
    default:
        return GLES_MESSAGE_INDEX_ACTIVE_XFB_VARYINGS;
    }
}

// Writes a possibly shortened, terminated name and reports its length without the terminator: 6
// characters into a bufSize of 4 give 3 characters and a length of 3. With bufSize 0 the name
// pointer is not touched and the length is 0.
void WriteName(const char* text, uint32_t text_length, GLsizei bufSize, GLsizei* length, GLchar* name)
{
    uint32_t written = 0;
    if (bufSize > 0) {
        written = text_length < static_cast<uint32_t>(bufSize) - 1 ? text_length : static_cast<uint32_t>(bufSize) - 1;
        if (written != 0 && memcpy_s(name, static_cast<size_t>(bufSize), text, written) != 0) {
            cpom_log_copy_failure();
            return;
        }
        name[written] = '\0';
    }
    if (length != nullptr) {
        *length = static_cast<GLsizei>(written);
    }
}

}  // namespace

// Checks the arguments, then the program, then the index, and only then writes. The index check
// must come before the switch, whose cases use the index directly on lists and arrays.
void gles_get_program_resource_name(gles_context* context, GLuint program, GLenum programInterface, GLuint index,
                                    GLsizei bufSize, GLsizei* length, GLchar* name)
{
    // A null name is allowed only with bufSize 0, so a caller may pass no buffer at all.
    if (bufSize < 0 || (name == nullptr && bufSize != 0)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    if (!KnownInterface(programInterface) || programInterface == GL_ATOMIC_COUNTER_BUFFER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_PROGRAM_INTERFACE);
        return;
    }
    gles_program_object* p = gles_program_with_lock(context, program, GLES_ERROR_INVALID_OPERATION,
                                                    IndexMessage(programInterface));
    if (p == nullptr) {
        return;
    }
    const cpom_symbol_table* table = Symbols(p);
    // A compute program is refused for outputs whatever the index, before its output list is
    // consulted.
    if (programInterface == GL_PROGRAM_OUTPUT && HasStage(p, CPOM_STAGE_COMPUTE)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INDEX_ACTIVE_ATTRIBUTES);
        gles_program_unlock(p);
        return;
    }
    if (index >= ActiveResources(p, programInterface)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE,
                       programInterface == GL_TRANSFORM_FEEDBACK_VARYING ? GLES_MESSAGE_XFB_INDEX_SEPARATE_ATTRIBS
                                                                         : IndexMessage(programInterface));
        gles_program_unlock(p);
        return;
    }
    const uint32_t room = bufSize > 0 ? static_cast<uint32_t>(bufSize) : 0u;
    switch (programInterface) {
    case GL_UNIFORM: {
        uint32_t list = 0;
        uint32_t entry = 0;
        // Splits the program-wide index into a list and an entry within it, the reverse of the
        // base addition in gles_get_program_resource_index.
        gles_uniform_split(table, index, &list, &entry);
        cpom_resources_get(gles_uniform_list(table, list), entry, name, room, nullptr);
        // The length is measured from the caller's buffer after the write, so it reflects any
        // shortening. Testing room first keeps strnlen away from a name that may be null when
        // bufSize is 0.
        if (length != nullptr) {
            *length = room != 0 ? static_cast<GLsizei>(strnlen(name, room)) : 0;
        }
        break;
    }
    case GL_UNIFORM_BLOCK:
    case GL_SHADER_STORAGE_BLOCK: {
        const int32_t written = cpom_blocks_write_name(
            programInterface == GL_UNIFORM_BLOCK ? &table->uniform_blocks : &table->storage_blocks, index, name, room);
        // A result of 0 or less from the block writer is reported as length 0, so the caller never
        // sees a negative length.
        if (length != nullptr) {
            *length = written > 0 ? written : 0;
        }
        break;
    }
    case GL_TRANSFORM_FEEDBACK_VARYING: {
        const char* stored = p->linked->xfb.names[index];
        if (stored != nullptr) {
            WriteName(stored, static_cast<uint32_t>(strnlen(stored, CPOM_NAME_COMPARE_LIMIT)), bufSize, length, name);
        }
        break;
    }
    default: {
        // Inputs, outputs and buffer variables are the interfaces left here. Buffer variables are
        // the entries of the storage block list.
        const cpom_resource_list& list = programInterface == GL_PROGRAM_INPUT    ? table->inputs
                                         : programInterface == GL_PROGRAM_OUTPUT ? table->outputs
                                                                                 : table->storage_blocks;
        cpom_resources_get(&list, index, name, room, nullptr);
        if (length != nullptr) {
            *length = room != 0 ? static_cast<GLsizei>(strnlen(name, room)) : 0;
        }
        break;
    }
    }
    gles_program_unlock(p);
}

// Only inputs, outputs and uniforms have locations; any other interface is an invalid enum. A name
// that is not found returns -1 with no error added here.
GLint gles_get_program_resource_location(gles_context* context, GLuint program, GLenum programInterface,
                                         const GLchar* name)
{
    if (name == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return -1;
    }
    // Names starting with "gl_" are reserved for built-ins, which have no location to report, so
    // the answer is -1 without locking the program.
    if (strncmp(name, "gl_", 3) == 0) {
        return -1;
    }
    if (programInterface != GL_PROGRAM_INPUT && programInterface != GL_PROGRAM_OUTPUT &&
        programInterface != GL_UNIFORM) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_PROGRAM_INTERFACE);
        return -1;
    }
    gles_program_object* p =
        gles_program_with_lock(context, program, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
    if (p == nullptr) {
        return -1;
    }
    const cpom_symbol_table* table = Symbols(p);
    GLint location = -1;
    int32_t record = -1;
    if (programInterface == GL_UNIFORM) {
        // Uniform locations have their own lookup, because uniforms are kept in several lists and
        // not in the single list the other two interfaces use.
        location = gles_uniform_location_of(table, name);
    } else if (programInterface == GL_PROGRAM_OUTPUT && HasStage(p, CPOM_STAGE_COMPUTE)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INDEX_ACTIVE_OUTPUTS);
    } else {
        const cpom_resource_list& list = programInterface == GL_PROGRAM_INPUT ? table->inputs : table->outputs;
        const cpom_type_node* node = cpom_symbols_find(&list, name, &record);
        // An output whose node has location -1 keeps the answer -1 even if its record holds a
        // value; inputs skip that test. The record number is range-checked before it is used.
        if (node != nullptr && record >= 0 && static_cast<uint32_t>(record) < list.record_count &&
            (programInterface == GL_PROGRAM_INPUT || node->location != -1)) {
            location = list.records[record].location;
        }
    }
    gles_program_unlock(p);
    return location;
}
