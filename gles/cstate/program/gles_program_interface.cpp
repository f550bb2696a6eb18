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
#include "gles/cpom/symbols/cpom_resources.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "gles/cpom/symbols/cpom_uniform.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_lists.h"
#include "umd/utils/secure/securec.h"

namespace {

// Applies to GL_SEPARATE_ATTRIBS alone: gles_transform_feedback_varyings rejects a larger count in
// that mode, while GL_INTERLEAVED_ATTRIBS has no count limit at that point.
constexpr uint32_t kMaxSeparateAttribs = 4;
// The driver's built-in names are hidden by their whole prefix: names
// beginning "gl_" are reserved by GLSL ES, so no application name is lost.
constexpr char kDriverPrefix[] = "gl_orvanta";
// The terminating zero is left out of the length, so strncmp matches any name that begins with the
// prefix, not just a name equal to it.
constexpr size_t kDriverPrefixCompared = sizeof(kDriverPrefix) - 1;

// Follows two levels of link state without a null test, so the caller must hold a program that
// gles_program_with_lock returned. The result points into that link state and is not a copy; use
// it only until gles_program_unlock.
const cpom_symbol_table* Symbols(const gles_program_object* program)
{
    return &program->linked->linked->symbols;
}

// Bit n of stage_mask stands for stage n, so a stage value of 4 tests the mask against 16. Like
// Symbols, it needs a linked and locked program.
bool HasStage(const gles_program_object* program, uint32_t stage)
{
    return (program->linked->linked->stage_mask & (1u << stage)) != 0;
}

// The node the link resolved for a captured varying, or null.  The link
// resolves each name against the outputs of the stage it captures from,
// so separable, tessellation and geometry programs have their nodes too.
const cpom_type_node* XfbNode(const gles_program_object* program, uint32_t index)
{
    // This list belongs to the symbol table and has its own count, separate from the xfb names in
    // program->linked->xfb. That is why the index is tested again here, even after a caller has
    // checked it against the names.
    const cpom_xfb_varying_list& xfb = Symbols(program)->xfb;
    return index < xfb.count && xfb.nodes != nullptr ? xfb.nodes[index] : nullptr;
}

// Whether a declared output carries an explicit location: its own, or,
// for a block (array), one on its members (which then all have one).
bool DeclaredWithLocation(const cpom_type_node* top)
{
    // A null top means the name resolved to no declaration, which counts as having no explicit
    // location.
    if (top == nullptr) {
        return false;
    }
    if (top->location != -1) {
        return true;
    }
    // A location of -1 marks "none declared". Reading the first member is enough for a block
    // because its members have locations together or not at all; the member_count test keeps an
    // empty block from reading members[0].
    const cpom_type_node* block = cpom_type_base(top);
    return block != nullptr && block->kind == CPOM_KIND_BLOCK && block->member_count != 0 &&
           block->members[0].location != -1;
}

// The linked lookup: the program locked with a link, else null with
// nothing recorded beyond the lookup's own errors.
gles_program_object* Linked(gles_context* context, GLuint program)
{
    // GLES_ERROR_NONE is what makes an unlinked program silent here. The queries that must report
    // it pass GLES_ERROR_INVALID_OPERATION or GLES_ERROR_INVALID_VALUE to the same function
    // instead.
    return gles_program_with_lock(context, program, GLES_ERROR_NONE, GLES_MESSAGE_PROGRAM_NOT_LINKED);
}

// Gives the buffer size an application needs, terminator included: a longest name of 7 characters
// answers 8. An empty list answers 0 rather than 1, so "no names" stays distinct from a name of no
// characters.
uint32_t Longest(const cpom_resource_list& list)
{
    const uint32_t n = gles_resources_longest_name(&list, list.active_entries);
    return n != 0 ? n + 1 : 0;
}

// Adds no 1 for the terminator, unlike Longest. BlockProperty answers GL_NAME_LENGTH with the same
// cpom_blocks_name_length_of value, also unadjusted, so the maximum and the per-block answers
// agree. Change both together.
uint32_t LongestBlock(const cpom_resource_list& list)
{
    uint32_t longest = 0;
    for (uint32_t block = 0; block < list.instances; ++block) {
        const uint32_t n = cpom_blocks_name_length_of(&list, block);
        longest = n > longest ? n : longest;
    }
    return longest;
}

// Uses the same cpom_blocks_member_count as the GL_NUM_ACTIVE_VARIABLES property, so the maximum
// equals the largest per-block answer. With no blocks it is 0.
uint32_t LargestBlockMembers(const cpom_resource_list& list)
{
    uint32_t largest = 0;
    for (uint32_t block = 0; block < list.instances; ++block) {
        const uint32_t n = cpom_blocks_member_count(&list, block);
        largest = n > largest ? n : largest;
    }
    return largest;
}

// Gatekeeper for the switches below, several of which let their default case stand for one
// particular interface. Adding an interface here without a case in those switches would send it
// silently to that default.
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
    // The storage_blocks list serves two interfaces: its entries are the GL_BUFFER_VARIABLE
    // resources and its instances the GL_SHADER_STORAGE_BLOCK resources. Mixing the two counts
    // would let an index of one interface run past the other's range.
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
    case GL_BUFFER_VARIABLE:
        return table->storage_blocks.active_entries;
    case GL_SHADER_STORAGE_BLOCK:
        return table->storage_blocks.instances;
    case GL_TRANSFORM_FEEDBACK_VARYING:
        return program->linked->xfb.count;
    // Stands for GL_ATOMIC_COUNTER_BUFFER, since callers have already put the interface through
    // KnownInterface.
    default:
        return table->buffer_count;
    }
}

}  // namespace

void gles_program_parameteri(gles_context* context, GLuint program, GLenum pname, GLint value)
{
    gles_program_object* p = gles_object_lookup(context, program, GLES_OBJECT_PROGRAM, 1);
    if (p == nullptr) {
        return;
    }
    // The lookup hands back a referenced but unlocked object, so the mutex is taken by hand. The
    // mutex is part of the object, which is why it has to be unlocked before the reference is
    // released at the end.
    pthread_mutex_lock(&p->header.mutex);
    // The property name is judged before the value, so a call with both wrong reports
    // GLES_ERROR_INVALID_ENUM. The unsigned cast lets one comparison reject negatives too: -1
    // becomes 4294967295, which is above 1.
    if (pname != GL_PROGRAM_BINARY_RETRIEVABLE_HINT && pname != GL_PROGRAM_SEPARABLE) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    } else if (static_cast<uint32_t>(value) > 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_VALUE_NOT_BOOLEAN);
    } else if (pname == GL_PROGRAM_BINARY_RETRIEVABLE_HINT) {
        p->retrievable_hint = static_cast<uint8_t>(value);
    } else {
        // Goes to a pending field of the program object. The queries in this file read
        // program->linked, so this write does not alter what they answer.
        p->separable_pending = static_cast<uint8_t>(value);
    }
    pthread_mutex_unlock(&p->header.mutex);
    gles_program_object_release(p);
}

void gles_transform_feedback_varyings(gles_context* context, GLuint program, GLsizei count,
                                      const GLchar* const* varyings, GLenum bufferMode)
{
    // The arguments are all checked before the program is looked up, so a rejected call leaves the
    // earlier buffer mode and names untouched.
    if (count < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_COUNT_NEGATIVE);
        return;
    }
    if (varyings == nullptr && count != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (bufferMode != GL_INTERLEAVED_ATTRIBS && bufferMode != GL_SEPARATE_ATTRIBS) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_XFB_BUFFER_MODE);
        return;
    }
    // The cast cannot wrap, because negative counts were turned away above. Four names pass in
    // separate mode and five do not.
    if (bufferMode == GL_SEPARATE_ATTRIBS && static_cast<uint32_t>(count) > kMaxSeparateAttribs) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_XFB_COUNT_SEPARATE_ATTRIBS);
        return;
    }
    gles_program_object* p = gles_object_lookup(context, program, GLES_OBJECT_PROGRAM, 1);
    if (p == nullptr) {
        return;
    }
    pthread_mutex_lock(&p->header.mutex);
    // Writes p->xfb, the request kept on the program object. The queries read p->linked->xfb, so
    // names set here do not show up in them through this call.
    p->xfb.buffer_mode = bufferMode;
    // The old names are freed before the new ones are set, so a call replaces the list rather than
    // adding to it. A count of 0 stops after this step and leaves the list empty.
    gles_program_free_xfb_varyings(p);
    if (count > 0) {
        gles_program_set_xfb_varyings(context, p, varyings, static_cast<uint32_t>(count));
    }
    pthread_mutex_unlock(&p->header.mutex);
    gles_program_object_release(p);
}

void gles_get_transform_feedback_varying(gles_context* context, GLuint program, GLuint index, GLsizei bufSize,
                                         GLsizei* length, GLsizei* size, GLenum* type, GLchar* name)
{
    // name and bufSize are mandatory here, whereas length, size and type may each be null and are
    // then skipped. A bufSize of 0 is an error in this query, though
    // gles_get_program_resource_name accepts it.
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
    const gles_program_xfb& xfb = p->linked->xfb;
    // The index must pass both lists: the captured names, and the nodes the link resolved. A
    // missing name or a missing node gives the same invalid-index error, so the code after this
    // point can use both without testing them.
    const cpom_type_node* node = index < xfb.count && xfb.names[index] != nullptr ? XfbNode(p, index) : nullptr;
    if (node == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX);
        gles_program_unlock(p);
        return;
    }
    const char* stored = xfb.names[index];
    const size_t n = strnlen(stored, CPOM_NAME_COMPARE_LIMIT);
    // Keeps one byte for the terminator. A 5-character name with bufSize 8 copies 5; with bufSize
    // 4 it copies 3 and the zero lands in name[3]. With bufSize 1 nothing is copied and name
    // becomes the empty string.
    const size_t copied = n + 1 < static_cast<size_t>(bufSize) ? n : static_cast<size_t>(bufSize) - 1;
    if (copied != 0 && memcpy_s(name, static_cast<size_t>(bufSize), stored, copied) != 0) {
        // Returns before type, size or length are written, so after a failed copy none of those
        // outputs changes.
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

GLint gles_get_frag_data_location(gles_context* context, GLuint program, const GLchar* name)
{
    gles_program_object* p =
        gles_program_with_lock(context, program, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
    if (p == nullptr) {
        return -1;
    }
    // A null or empty name, a program with no fragment stage and an unknown name all end in -1
    // with no error recorded. Only the program lookup itself can raise one here.
    GLint location = -1;
    if (name != nullptr && name[0] != '\0' && HasStage(p, CPOM_STAGE_FRAGMENT)) {
        const cpom_resource_list& outputs = Symbols(p)->outputs;
        int32_t record = -1;
        // The find call has two results: the matching node and the record number that holds the
        // location. The number is tested against record_count before use, so a node without a
        // usable record still answers -1.
        if (cpom_symbols_find(&outputs, name, &record) != nullptr && record >= 0 &&
            static_cast<uint32_t>(record) < outputs.record_count) {
            location = outputs.records[record].location;
        }
    }
    gles_program_unlock(p);
    return location;
}

void gles_get_program_interfaceiv(gles_context* context, GLuint program, GLenum programInterface, GLenum pname,
                                  GLint* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    // The program is looked up before the enums are checked, so an error from the lookup is
    // recorded ahead of an interface or pname error. From here p may be null, and each use of it
    // or of table must allow for that.
    gles_program_object* p = Linked(context, program);
    // Without a link every count reads 0; the lookup's errors stand.
    const cpom_symbol_table* table = p != nullptr ? Symbols(p) : nullptr;
    const bool known_pname = pname == GL_ACTIVE_RESOURCES || pname == GL_MAX_NAME_LENGTH ||
                             pname == GL_MAX_NUM_ACTIVE_VARIABLES;
    // The branches only fill value or clear ok, and params is written in one place at the end. A
    // new failing branch must clear ok, or the application's variable would be overwritten with 0.
    GLint value = 0;
    bool ok = true;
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
        // Atomic counter buffers have no names, so asking for a name length is an invalid
        // operation, while an unknown interface is an invalid enum.
        case GL_ATOMIC_COUNTER_BUFFER:
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_PROGRAM_INTERFACE);
            ok = false;
            break;
        case GL_UNIFORM:
            if (table != nullptr) {
                uint32_t longest = 0;
                // The uniforms are spread over several lists, so the maximum is taken across them
                // first and the terminator added once afterwards. Longest names of 4, 9 and 0 give
                // 10; if all the lists are empty the answer stays 0.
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
        // Stands for GL_TRANSFORM_FEEDBACK_VARYING, the one known interface without a case above.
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
        // The remaining interfaces list variables, not containers of variables, so a count of
        // active variables has no meaning for them and is an invalid operation.
        default:
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_PROGRAM_INTERFACE);
            ok = false;
            break;
        }
    }
    if (ok) {
        *params = value;
    }
    if (p != nullptr) {
        gles_program_unlock(p);
    }
}

GLuint gles_get_program_resource_index(gles_context* context, GLuint program, GLenum programInterface,
                                       const GLchar* name)
{
    if (name == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return GL_INVALID_INDEX;
    }
    // Runs before the interface check and the program lookup, so a driver name answers
    // GL_INVALID_INDEX without recording an error, whatever the other arguments are.
    if (strncmp(name, kDriverPrefix, kDriverPrefixCompared) == 0) {
        return GL_INVALID_INDEX;
    }
    // Atomic counter buffers are a known interface but have no names to search for, so they are
    // refused with the same error as an unknown one.
    if (!KnownInterface(programInterface) || programInterface == GL_ATOMIC_COUNTER_BUFFER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_PROGRAM_INTERFACE);
        return GL_INVALID_INDEX;
    }
    gles_program_object* p = Linked(context, program);
    if (p == nullptr) {
        return GL_INVALID_INDEX;
    }
    const cpom_symbol_table* table = Symbols(p);
    // Signed and 64 bits wide, so that -1 can mean "not found" while any 32-bit index still fits.
    // The conversion to GL_INVALID_INDEX happens once, in the return statement.
    int64_t index = -1;
    switch (programInterface) {
    case GL_UNIFORM:
        // The application sees the uniform lists as one run of indices, each list starting at its
        // base. Entry 2 of a list whose base is 10 answers 12. The search ends at the first list
        // that has the name; gles_uniform_split does the reverse step in the queries by index.
        for (uint32_t list = 0; list < GLES_UNIFORM_LISTS && index < 0; ++list) {
            const int32_t entry = cpom_resources_index_by_name(gles_uniform_list(table, list), name);
            // An entry at or past the list's count is treated as not found. Adding the base to it
            // could otherwise produce an index that belongs to the next list.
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
    // Searches the captured names in order and keeps the first match, so a name that occurs twice
    // answers its lowest index.
    default: {
        const size_t n = strnlen(name, CPOM_NAME_COMPARE_LIMIT);
        const gles_program_xfb& xfb = p->linked->xfb;
        for (uint32_t i = 0; i < xfb.count && index < 0; ++i) {
            const char* stored = xfb.names[i];
            if (stored == nullptr) {
                continue;
            }
            // A name matches exactly, or as an array named without its subscript: "v" finds a
            // stored "v[0]", since the first character agrees and the rest is "[0]". It does not
            // find "v[1]" or "v2[0]". Reading stored + n is in bounds because the strncmp before
            // it proved that stored has at least n characters.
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

// Chooses the message that goes with a bad index for an interface. The default case stands for
// transform-feedback varyings.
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

// Copies as much as fits and always ends the text with a zero when there is room for one. A text
// of 6 with bufSize 4 writes 3 characters and reports 3; the reported length leaves out the
// terminator. With bufSize 0 name is not touched, so it may be null, and the length is 0.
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

void gles_get_program_resource_name(gles_context* context, GLuint program, GLenum programInterface, GLuint index,
                                    GLsizei bufSize, GLsizei* length, GLchar* name)
{
    // A null name is allowed only together with a bufSize of 0. The code below relies on that:
    // wherever room is not 0, name is usable.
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
    // A compute program has no outputs to name, so any index is refused here without looking at
    // the outputs list.
    if (programInterface == GL_PROGRAM_OUTPUT && HasStage(p, CPOM_STAGE_COMPUTE)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INDEX_ACTIVE_ATTRIBUTES);
        gles_program_unlock(p);
        return;
    }
    // This check is what permits the unchecked uses of index below, such as xfb.names[index] and
    // the uniform split. It has to stay ahead of the switch.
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
        gles_uniform_split(table, index, &list, &entry);
        cpom_resources_get(gles_uniform_list(table, list), entry, name, room, nullptr);
        // The length is measured from the text just written, so it reports the possibly shortened
        // name and not the full one. The room test comes first because name may be null when room
        // is 0.
        if (length != nullptr) {
            *length = room != 0 ? static_cast<GLsizei>(strnlen(name, room)) : 0;
        }
        break;
    }
    case GL_UNIFORM_BLOCK:
    case GL_SHADER_STORAGE_BLOCK: {
        const int32_t written = cpom_blocks_write_name(
            programInterface == GL_UNIFORM_BLOCK ? &table->uniform_blocks : &table->storage_blocks, index, name, room);
        // A result of zero or less from the block writer is reported as length 0, so the
        // application does not see a negative length.
        if (length != nullptr) {
            *length = written > 0 ? written : 0;
        }
        break;
    }
    case GL_TRANSFORM_FEEDBACK_VARYING: {
        const char* stored = p->linked->xfb.names[index];
        // A varying without a stored name leaves both name and length as they were.
        if (stored != nullptr) {
            WriteName(stored, static_cast<uint32_t>(strnlen(stored, CPOM_NAME_COMPARE_LIMIT)), bufSize, length, name);
        }
        break;
    }
    default: {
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

GLint gles_get_program_resource_location(gles_context* context, GLuint program, GLenum programInterface,
                                         const GLchar* name)
{
    if (name == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return -1;
    }
    // Built-in names have no location to report, so the answer is -1 with no error. The test comes
    // before the interface check, so this holds for an unsupported interface too.
    if (strncmp(name, "gl_", 3) == 0) {
        return -1;
    }
    // Of the known interfaces only these three have locations; the others are refused as an
    // invalid enum.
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
        location = gles_uniform_location_of(table, name);
    } else if (programInterface == GL_PROGRAM_OUTPUT && HasStage(p, CPOM_STAGE_COMPUTE)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INDEX_ACTIVE_OUTPUTS);
    } else {
        // An element of an output array has the location its array was
        // declared with: the explicit location is the declared output's
        // (a block's members' when they have theirs).
        const cpom_resource_list& list = programInterface == GL_PROGRAM_INPUT ? table->inputs : table->outputs;
        int32_t total = 0;
        int32_t size = 0;
        const cpom_type_node* top = nullptr;
        const cpom_type_node* node =
            cpom_symbols_resolve(list.symbols, list.symbol_count, name, 0, &record, &total, &size, &top);
        // A node counts as active when at least one stage appears in either mask. A declared
        // variable that no stage uses therefore answers -1 even if it has a location.
        const bool active = node != nullptr && (node->active_stages != 0 || node->stored_stages != 0);
        // Inputs report whatever location their record has. Outputs report one only if it was
        // declared explicitly, which top, the outermost declaration, decides; an output placed by
        // the linker answers -1. The record range test guards the array access on the next line.
        if (active && record >= 0 && static_cast<uint32_t>(record) < list.record_count &&
            (programInterface == GL_PROGRAM_INPUT || DeclaredWithLocation(top))) {
            location = list.records[record].location;
        }
    }
    gles_program_unlock(p);
    return location;
}

// ---------------------------------------------------------------------------
// glGetProgramResourceiv.

namespace {

// Pairs each referenced-by property with the stage whose bit the property functions test. A new
// stage needs only a row here: ReferencedStage and, through it, KnownProperty pick it up.
constexpr GLenum kReferencedBy[][2] = {
    {GL_REFERENCED_BY_VERTEX_SHADER, CPOM_STAGE_VERTEX},
    {GL_REFERENCED_BY_TESS_CONTROL_SHADER, CPOM_STAGE_TESS_CONTROL},
    {GL_REFERENCED_BY_TESS_EVALUATION_SHADER, CPOM_STAGE_TESS_EVAL},
    {GL_REFERENCED_BY_GEOMETRY_SHADER, CPOM_STAGE_GEOMETRY},
    {GL_REFERENCED_BY_FRAGMENT_SHADER, CPOM_STAGE_FRAGMENT},
    {GL_REFERENCED_BY_COMPUTE_SHADER, CPOM_STAGE_COMPUTE},
};

// The stage of a referenced-by property, -1 for another property.
int32_t ReferencedStage(GLenum prop)
{
    for (const auto& row : kReferencedBy) {
        if (row[0] == prop) {
            return static_cast<int32_t>(row[1]);
        }
    }
    return -1;
}

// Separates two kinds of error. A property unknown to this list is an invalid enum; one that is
// listed but does not suit the interface is an invalid operation, which the property functions
// signal by returning false.
bool KnownProperty(GLenum prop)
{
    switch (prop) {
    case GL_NAME_LENGTH:
    case GL_TYPE:
    case GL_ARRAY_SIZE:
    case GL_OFFSET:
    case GL_BLOCK_INDEX:
    case GL_ARRAY_STRIDE:
    case GL_MATRIX_STRIDE:
    case GL_IS_ROW_MAJOR:
    case GL_ATOMIC_COUNTER_BUFFER_INDEX:
    case GL_BUFFER_BINDING:
    case GL_BUFFER_DATA_SIZE:
    case GL_NUM_ACTIVE_VARIABLES:
    case GL_ACTIVE_VARIABLES:
    case GL_TOP_LEVEL_ARRAY_SIZE:
    case GL_TOP_LEVEL_ARRAY_STRIDE:
    case GL_LOCATION:
    case GL_IS_PER_PATCH:
        return true;
    default:
        return ReferencedStage(prop) >= 0;
    }
}

// Walks through nested arrays to the element type, so a matrix array of two dimensions ends at the
// matrix. Null gives null, and an array without an element node is returned itself. The matrix
// properties use this, while array size and stride use the innermost array.
const cpom_type_node* Base(const cpom_type_node* node)
{
    while (node != nullptr && node->kind == CPOM_KIND_ARRAY && node->element != nullptr) {
        node = node->element;
    }
    return node;
}

// An output buffer that the property functions append to. data is borrowed: the caller allocates
// and frees it.
struct Values {
    GLint* data;
    uint32_t count;
    uint32_t room;
    // Past room the value is dropped but still counted, so count can end up larger than the number
    // of values stored. Readers have to limit it by room.
    void Put(GLint value)
    {
        if (count < room) {
            data[count] = value;
        }
        ++count;
    }
};

// The properties of one GL_UNIFORM entry; false for a rejected property.
bool UniformProperty(const cpom_symbol_table* table, uint32_t index, GLenum prop, Values& out)
{
    uint32_t list = 0;
    uint32_t entry = 0;
    // Turns the application's single uniform index back into a list and an entry within it.
    // Everything after this uses the entry, which means nothing without its list.
    gles_uniform_split(table, index, &list, &entry);
    const cpom_resource_list* resources = gles_uniform_list(table, list);
    int32_t offset = 0;
    uint32_t name_length = 0;
    const cpom_type_node* node = cpom_resources_query_property(resources, entry, &offset, &name_length);
    // A missing node answers -1 and counts as accepted, so the property still fills its place and
    // the values after it keep their positions.
    if (node == nullptr) {
        out.Put(-1);
        return true;
    }
    const cpom_type_node* inner = gles_node_innermost_array(node);
    const cpom_type_node* base = Base(node);
    // Block members and atomic counters live in buffers; the other uniforms do not. Offset and
    // strides answer -1 for the latter, as OpenGL ES requires, and for a buffer member 0 means
    // "not an array" or "not a matrix".
    const bool in_buffer = list == GLES_UNIFORM_LIST_BLOCK_MEMBERS || list == GLES_UNIFORM_LIST_COUNTERS;
    // The referenced-by properties are handled ahead of the switch, whose default rejects
    // everything it does not list.
    const int32_t stage = ReferencedStage(prop);
    if (stage >= 0) {
        out.Put((node->active_stages & (1u << stage)) != 0 ? 1 : 0);
        return true;
    }
    switch (prop) {
    case GL_NAME_LENGTH:
        out.Put(static_cast<GLint>(name_length + 1));
        return true;
    case GL_TYPE:
        out.Put(static_cast<GLint>(gles_node_gl_type(node)));
        return true;
    case GL_ARRAY_SIZE:
        out.Put(static_cast<GLint>(gles_node_array_size(inner)));
        return true;
    case GL_OFFSET:
        out.Put(in_buffer ? offset : -1);
        return true;
    case GL_BLOCK_INDEX:
        out.Put(list == GLES_UNIFORM_LIST_BLOCK_MEMBERS ? gles_block_member_block_index(table, entry) : -1);
        return true;
    case GL_ARRAY_STRIDE:
        // Three outcomes: an array in a buffer with an element size of 16 answers 16, a single
        // value in a buffer answers 0, and a uniform outside a buffer answers -1.
        out.Put(in_buffer ? (inner->kind == CPOM_KIND_ARRAY ? static_cast<GLint>(inner->element_size) : 0) : -1);
        return true;
    case GL_MATRIX_STRIDE:
        out.Put(in_buffer ? (base->kind == CPOM_KIND_MATRIX ? static_cast<GLint>(cpom_matrix_row_stride(base)) : 0)
                          : -1);
        return true;
    case GL_IS_ROW_MAJOR:
        out.Put(in_buffer && base->kind == CPOM_KIND_MATRIX && base->row_major != 0 ? 1 : 0);
        return true;
    case GL_ATOMIC_COUNTER_BUFFER_INDEX:
        // Only a counter belongs to an atomic buffer. Its buffer is found by binding, with a
        // negative binding treated as 0; other uniforms answer -1.
        out.Put(list == GLES_UNIFORM_LIST_COUNTERS
                    ? cpom_atomic_buffers_index_of_binding(table, node->binding < 0 ? 0 : node->binding)
                    : -1);
        return true;
    case GL_LOCATION: {
        GLint location = -1;
        // Uniforms in buffers and built-ins have no location and answer -1, as does a node without
        // a name. The others take theirs from the record behind the entry, once the record number
        // is found to be in range.
        if (!in_buffer && node->name != nullptr && strncmp(node->name, "gl_", 3) != 0) {
            const int32_t record = cpom_resources_entry_record(resources, entry);
            if (record >= 0 && static_cast<uint32_t>(record) < resources->record_count) {
                location = resources->records[record].location;
            }
        }
        out.Put(location);
        return true;
    }
    default:
        return false;
    }
}

// Serves uniform and storage blocks alike, with uniform_blocks choosing the list. The two differ
// in where the binding is read and in the base added to member indices.
bool BlockProperty(gles_program_object* program, bool uniform_blocks, uint32_t block, GLenum prop, Values& out)
{
    const cpom_symbol_table* table = Symbols(program);
    const cpom_resource_list& list = uniform_blocks ? table->uniform_blocks : table->storage_blocks;
    const cpom_type_node* node = cpom_blocks_symbol(&list, block);
    const int32_t stage = ReferencedStage(prop);
    if (stage >= 0) {
        // Blocks test stored_stages, as buffer variables do in VariableProperty, whereas uniforms,
        // inputs and outputs test active_stages.
        out.Put(node != nullptr && (node->stored_stages & (1u << stage)) != 0 ? 1 : 0);
        return true;
    }
    switch (prop) {
    case GL_NAME_LENGTH:
        out.Put(static_cast<GLint>(cpom_blocks_name_length_of(&list, block)));
        return true;
    case GL_BUFFER_BINDING: {
        int32_t binding = 0;
        if (uniform_blocks) {
            // Uniform block bindings come from the linked program's own array, while storage
            // blocks take theirs from the symbol table. A block beyond block_count answers 0.
            binding = block < program->linked->block_count ? static_cast<int32_t>(program->linked->block_bindings[block])
                                                           : 0;
        } else {
            cpom_resources_element_binding(&list, block, &binding);
        }
        out.Put(binding);
        return true;
    }
    case GL_BUFFER_DATA_SIZE:
        out.Put(cpom_blocks_data_size(&list, block));
        return true;
    case GL_NUM_ACTIVE_VARIABLES:
        out.Put(static_cast<GLint>(cpom_blocks_member_count(&list, block)));
        return true;
    case GL_ACTIVE_VARIABLES: {
        const uint32_t wanted = cpom_blocks_member_count(&list, block);
        // The indices returned must work as indices of the matching variable interface. Uniform
        // block members sit inside the GL_UNIFORM run, so their list base is added;
        // GL_BUFFER_VARIABLE indexes the storage list directly, so its base is 0.
        const uint32_t base = uniform_blocks ? gles_uniform_list_base(table, GLES_UNIFORM_LIST_BLOCK_MEMBERS) : 0;
        // Asks for at least one element, because calloc may return null for a size of zero and
        // that would look like a failed allocation.
        int32_t* members = static_cast<int32_t*>(calloc(wanted != 0 ? wanted : 1, sizeof(int32_t)));
        if (members == nullptr) {
            return true;
        }
        if (cpom_blocks_member_indices(&list, block, members, base) != 0) {
            for (uint32_t i = 0; i < wanted; ++i) {
                out.Put(members[i]);
            }
        }
        free(members);
        return true;
    }
    default:
        return false;
    }
}

// Atomic counter buffers have no name, type or location, so those properties reach the default and
// are rejected.
bool CounterBufferProperty(const cpom_symbol_table* table, uint32_t buffer, GLenum prop, Values& out)
{
    const int32_t stage = ReferencedStage(prop);
    if (stage >= 0) {
        out.Put(static_cast<GLint>(
            cpom_atomic_buffers_referenced_by_stage(table, buffer, cpom_stage_at(static_cast<uint32_t>(stage)))));
        return true;
    }
    switch (prop) {
    case GL_BUFFER_BINDING:
        out.Put(cpom_atomic_buffers_binding(table, buffer));
        return true;
    case GL_BUFFER_DATA_SIZE:
        out.Put(static_cast<GLint>(cpom_atomic_buffers_data_size(table, buffer)));
        return true;
    case GL_NUM_ACTIVE_VARIABLES:
        out.Put(cpom_atomic_buffers_counter_count(table, buffer));
        return true;
    case GL_ACTIVE_VARIABLES: {
        // The counters of a buffer are the counter entries bound to it.
        const uint32_t base = gles_uniform_list_base(table, GLES_UNIFORM_LIST_COUNTERS);
        // A buffer's counters are a subset of all the counter entries, so the total is enough room
        // for the members of any one buffer.
        const uint32_t room = table->counters.active_entries;
        int32_t* members = static_cast<int32_t*>(calloc(room != 0 ? room : 1, sizeof(int32_t)));
        if (members == nullptr) {
            return true;
        }
        const uint32_t written = cpom_atomic_buffers_members(table, buffer, members);
        for (uint32_t i = 0; i < written; ++i) {
            // The members come back relative to the counter list and are shifted into the
            // GL_UNIFORM index range: member 3 with a base of 20 answers 23. That index can then
            // be given to a GL_UNIFORM query.
            out.Put(static_cast<GLint>(base + static_cast<uint32_t>(members[i])));
        }
        free(members);
        return true;
    }
    default:
        return false;
    }
}

// Handles inputs, outputs and buffer variables in two steps. The first switch answers what they
// share and rejects what buffer variables lack; after it, inputs and outputs are turned away and
// the second switch answers the properties that only buffer variables have.
bool VariableProperty(gles_program_object* program, GLenum interface, uint32_t entry, GLenum prop, Values& out)
{
    const cpom_symbol_table* table = Symbols(program);
    const cpom_resource_list& list = interface == GL_PROGRAM_INPUT    ? table->inputs
                                     : interface == GL_PROGRAM_OUTPUT ? table->outputs
                                                                      : table->storage_blocks;
    int32_t offset = 0;
    uint32_t name_length = 0;
    const cpom_type_node* node = cpom_resources_query_property(&list, entry, &offset, &name_length);
    if (node == nullptr) {
        out.Put(-1);
        return true;
    }
    const cpom_type_node* inner = gles_node_innermost_array(node);
    const cpom_type_node* base = Base(node);
    const bool buffer = interface == GL_BUFFER_VARIABLE;
    const int32_t stage = ReferencedStage(prop);
    if (stage >= 0) {
        // A buffer variable is judged by stored_stages, an input or output by active_stages.
        const uint16_t stages = buffer ? node->stored_stages : node->active_stages;
        out.Put((stages & (1u << stage)) != 0 ? 1 : 0);
        return true;
    }
    switch (prop) {
    case GL_NAME_LENGTH:
        // The 1 for the terminator is added only when there is a name, so a nameless entry answers
        // 0.
        out.Put(name_length != 0 ? static_cast<GLint>(name_length + 1) : 0);
        return true;
    case GL_TYPE:
        out.Put(static_cast<GLint>(gles_node_gl_type(node)));
        return true;
    case GL_ARRAY_SIZE:
        // A buffer variable's array of no declared size answers 0.
        out.Put(inner->kind == CPOM_KIND_ARRAY
                    ? (buffer ? inner->array_size : static_cast<GLint>(gles_node_array_size(inner)))
                : (!buffer && node->unsized != 0) ? static_cast<GLint>(list.per_vertex_size)
                                                  : 1);
        return true;
    case GL_IS_PER_PATCH:
        if (buffer) {
            return false;
        }
        // The outer and inner tessellation levels are per-patch values in GLSL ES, so they are
        // tested beside the general patch check.
        out.Put(node->type_code == CMPBE_SEMANTICS_TESS_LEVEL_OUTER || node->type_code == CMPBE_SEMANTICS_TESS_LEVEL_INNER ||
                cpom_type_code_is_patch(node->type_code));
        return true;
    case GL_LOCATION: {
        if (buffer) {
            return false;
        }
        GLint location = -1;
        if (node->name != nullptr && strncmp(node->name, "gl_", 3) != 0) {
            const int32_t record = cpom_resources_entry_record(&list, entry);
            if (record >= 0 && static_cast<uint32_t>(record) < list.record_count) {
                location = list.records[record].location;
            }
        }
        out.Put(location);
        return true;
    }
    default:
        break;
    }
    if (!buffer) {
        return false;
    }
    // The block's top-level member: an array of structures or arrays is
    // listed by its first element and answers its own size and stride.
    const cpom_type_node* top = cpom_resources_top_level_member(&list, entry);
    // Holds only if the elements are themselves structures or arrays. A member "S s[3]" answers a
    // top-level size of 3 and its element stride, whereas "float f[3]" answers 1 and 0, because
    // its size is already given by GL_ARRAY_SIZE.
    const bool top_aggregate_array =
        top != nullptr && top->kind == CPOM_KIND_ARRAY && top->element != nullptr &&
        (top->element->kind == CPOM_KIND_STRUCT || top->element->kind == CPOM_KIND_ARRAY);
    switch (prop) {
    case GL_OFFSET:
        out.Put(offset);
        return true;
    case GL_BLOCK_INDEX:
        out.Put(node->slot_total);
        return true;
    case GL_ARRAY_STRIDE:
        out.Put(inner->kind == CPOM_KIND_ARRAY ? static_cast<GLint>(inner->element_size) : 0);
        return true;
    case GL_MATRIX_STRIDE:
        out.Put(base->kind == CPOM_KIND_MATRIX ? static_cast<GLint>(cpom_matrix_row_stride(base)) : 0);
        return true;
    case GL_IS_ROW_MAJOR:
        out.Put(base->kind == CPOM_KIND_MATRIX && base->row_major != 0 ? 1 : 0);
        return true;
    case GL_TOP_LEVEL_ARRAY_SIZE:
        out.Put(top_aggregate_array ? top->array_size : 1);
        return true;
    case GL_TOP_LEVEL_ARRAY_STRIDE:
        out.Put(top_aggregate_array ? static_cast<GLint>(top->element_size) : 0);
        return true;
    default:
        return false;
    }
}

// Reads xfb.names[index] without a range test, so the caller must have compared index with
// ActiveResources first. The node may still be null, and then the type answers 0 and the size 1.
bool VaryingProperty(gles_program_object* program, uint32_t index, GLenum prop, Values& out)
{
    const gles_program_xfb& xfb = program->linked->xfb;
    const cpom_type_node* node = xfb.names[index] != nullptr ? XfbNode(program, index) : nullptr;
    switch (prop) {
    case GL_NAME_LENGTH:
        out.Put(xfb.names[index] != nullptr
                    ? static_cast<GLint>(strnlen(xfb.names[index], CPOM_NAME_COMPARE_LIMIT) + 1)
                    : 0);
        return true;
    case GL_TYPE:
        out.Put(node != nullptr ? static_cast<GLint>(gles_node_gl_type(node)) : 0);
        return true;
    case GL_ARRAY_SIZE:
        out.Put(node != nullptr ? static_cast<GLint>(gles_node_array_size(node)) : 1);
        return true;
    default:
        return false;
    }
}

gles_message_id ResourceIndexMessage(GLenum interface)
{
    return interface == GL_PROGRAM_OUTPUT ? GLES_MESSAGE_INDEX_ACTIVE_OUTPUTS : IndexMessage(interface);
}

}  // namespace

void gles_get_program_resourceiv(gles_context* context, GLuint program, GLenum programInterface, GLuint index,
                                 GLsizei propCount, const GLenum* props, GLsizei bufSize, GLsizei* length,
                                 GLint* params)
{
    // These checks need no program, so they run before the lookup takes the lock and can simply
    // return. After the lookup each exit has to unlock.
    if (bufSize < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUF_SIZE_NEGATIVE);
        return;
    }
    if (propCount < 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PROP_COUNT_NOT_POSITIVE);
        return;
    }
    if (props == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    // A null params is accepted when bufSize is 0, since nothing will be written then.
    if (params == nullptr && bufSize >= 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    if (!KnownInterface(programInterface)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_PROGRAM_INTERFACE);
        return;
    }
    gles_program_object* p =
        gles_program_with_lock(context, program, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX);
    if (p == nullptr) {
        return;
    }
    const cpom_symbol_table* table = Symbols(p);
    const bool compute_output = programInterface == GL_PROGRAM_OUTPUT && HasStage(p, CPOM_STAGE_COMPUTE);
    // A compute program has no outputs to query, so each index is refused. For the rest, this
    // range check is the one the property functions depend on.
    if (compute_output || index >= ActiveResources(p, programInterface)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, ResourceIndexMessage(programInterface));
        gles_program_unlock(p);
        return;
    }
    // Properties are gathered into scratch first: after any error nothing
    // reaches the application.
    const uint32_t scratch_room = static_cast<uint32_t>(propCount) + 64;
    // count starts at 0 and room matches the allocation exactly; Put relies on that to stay within
    // data.
    Values values{static_cast<GLint*>(calloc(scratch_room, sizeof(GLint))), 0, scratch_room};
    if (values.data == nullptr) {
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        gles_program_unlock(p);
        return;
    }
    bool failed = false;
    // The loop goes on after a bad property, so later ones are still checked, but failed stays set
    // and no value is delivered. Values are appended in the order of props, and
    // GL_ACTIVE_VARIABLES can add several, so the position in params need not equal the position
    // in props.
    for (GLsizei i = 0; i < propCount; ++i) {
        const GLenum prop = props[i];
        if (!KnownProperty(prop)) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
            failed = true;
            continue;
        }
        bool accepted = false;
        switch (programInterface) {
        case GL_UNIFORM:
            accepted = UniformProperty(table, index, prop, values);
            break;
        case GL_UNIFORM_BLOCK:
        case GL_SHADER_STORAGE_BLOCK:
            accepted = BlockProperty(p, programInterface == GL_UNIFORM_BLOCK, index, prop, values);
            break;
        case GL_ATOMIC_COUNTER_BUFFER:
            accepted = CounterBufferProperty(table, index, prop, values);
            break;
        case GL_TRANSFORM_FEEDBACK_VARYING:
            accepted = VaryingProperty(p, index, prop, values);
            break;
        // Stands for inputs, outputs and buffer variables, the interfaces that VariableProperty
        // handles.
        default:
            accepted = VariableProperty(p, programInterface, index, prop, values);
            break;
        }
        if (!accepted) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
            failed = true;
        }
    }
    if (!failed) {
        // count may exceed room, because Put also counts what it does not store, so it is limited
        // here before data is read.
        const uint32_t produced = values.count < values.room ? values.count : values.room;
        // Extra values are cut off without an error: 5 produced with bufSize 2 writes 2 and
        // reports a length of 2. With bufSize 0 the loop does not run, so a null params is not
        // touched.
        const uint32_t written = produced < static_cast<uint32_t>(bufSize) ? produced : static_cast<uint32_t>(bufSize);
        for (uint32_t i = 0; i < written; ++i) {
            params[i] = values.data[i];
        }
        if (length != nullptr) {
            *length = static_cast<GLsizei>(written);
        }
    }
    // Reached with or without a failed property, so the scratch memory and the lock are given back
    // on both paths.
    free(values.data);
    gles_program_unlock(p);
}
