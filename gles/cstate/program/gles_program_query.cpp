// The GL queries of shader and program objects: status words, info logs
// and sources, attached shaders, attribute and uniform locations, active
// attributes and uniforms, uniform blocks and their bindings.
#include <stdlib.h>
#include <initializer_list>
#include <string.h>

#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_resources.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "gles/cpom/symbols/cpom_uniform.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_lists.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/program/gles_uniform.h"
#include "umd/utils/secure/securec.h"

namespace {

// Indexed by a shader object's shader_type in gles_get_shaderiv, so the order of the entries is
// the numbering of that field: 0 answers GL_VERTEX_SHADER, 3 answers GL_TESS_CONTROL_SHADER. A
// reordered entry would change what GL_SHADER_TYPE reports without any build error.
constexpr GLenum kShaderTypes[GLES_PROGRAM_STAGE_TYPES] = {GL_VERTEX_SHADER,          GL_FRAGMENT_SHADER,
                                                           GL_COMPUTE_SHADER,         GL_TESS_CONTROL_SHADER,
                                                           GL_TESS_EVALUATION_SHADER, GL_GEOMETRY_SHADER};

// Taken by WithObject and gles_program_with_lock before they look at an object's linked state, log
// or attachments. The helpers that take a symbol table or a linked state do not lock, so their
// callers here hold this mutex around them.
void Lock(gles_program_object* object)
{
    pthread_mutex_lock(&object->header.mutex);
}

void Unlock(gles_program_object* object)
{
    pthread_mutex_unlock(&object->header.mutex);
}

// A query's text: min(bufSize - 1, length) characters and a terminator,
// the count written to length; only length = 0 without a buffer.
void CopyText(const char* text, uint64_t text_length, GLsizei buf_size, GLsizei* length, GLchar* out)
{
    // Stays 0 for a missing buffer or a bufSize of 0, so length then reports that nothing was
    // written.
    GLsizei written = 0;
    if (out != nullptr && buf_size > 0) {
        // One character is kept back for the terminator. With bufSize 8 and a text of 10
        // characters room is 7, seven characters are copied, out[7] ends the string and length
        // gets 7. With bufSize 1 room is 0 and the result is an empty string.
        const uint64_t room = static_cast<uint64_t>(buf_size) - 1;
        // A null text counts as an empty one: the caller's buffer still gets its terminator.
        const uint64_t n = text != nullptr ? (text_length < room ? text_length : room) : 0;
        // The n != 0 test keeps a null text away from memcpy_s. Since n is at most buf_size - 1,
        // the terminator written afterwards stays inside the buffer. A failed copy returns before
        // length is written, so the caller's count is left as it was.
        if (n != 0 && memcpy_s(out, static_cast<size_t>(buf_size), text, static_cast<size_t>(n)) != 0) {
            cpom_log_copy_failure();
            return;
        }
        out[n] = '\0';
        written = static_cast<GLsizei>(n);
    }
    if (length != nullptr) {
        *length = written;
    }
}

// The stage mask has one bit for each CPOM_STAGE value: stage s is present when bit s is set. The
// state must not be null, which callers make sure of by checking the program's linked state first.
bool HasStage(const gles_linked_state* state, uint32_t stage)
{
    return (state->linked->stage_mask & (1u << stage)) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The uniform lists in the order the uniform index runs over them.

const cpom_resource_list* gles_uniform_list(const cpom_symbol_table* table, uint32_t list)
{
    switch (list) {
    case GLES_UNIFORM_LIST_SAMPLERS:
        return &table->samplers;
    case GLES_UNIFORM_LIST_PLAIN:
        return &table->uniforms;
    case GLES_UNIFORM_LIST_BLOCK_MEMBERS:
        return &table->uniform_blocks;
    case GLES_UNIFORM_LIST_COUNTERS:
        return &table->counters;
    // The images take whatever number the other cases do not name, so the result is never null. A
    // list number past GLES_UNIFORM_LISTS would also end here, which is why the loops stop at that
    // bound.
    default:
        return &table->images;
    }
}

// The plain list counts kind1_entries where the other lists count active_entries. The total, the
// split, the bases and the name searches go through this function, so that they agree on where one
// list ends and the next begins.
uint32_t gles_uniform_list_count(const cpom_symbol_table* table, uint32_t list)
{
    return list == GLES_UNIFORM_LIST_PLAIN ? table->kind1_entries : gles_uniform_list(table, list)->active_entries;
}

// The sum is the first uniform index that is not valid. glGetActiveUniformsiv compares its indices
// with it before it reads anything.
uint32_t gles_uniform_count(const cpom_symbol_table* table)
{
    uint32_t total = 0;
    for (uint32_t list = 0; list < GLES_UNIFORM_LISTS; ++list) {
        total += gles_uniform_list_count(table, list);
    }
    return total;
}

// Walks the lists in order and takes each list's count off the index until the rest falls inside
// one. If the first two lists hold 2 and 3 entries, index 4 becomes 4 - 2 = 2, which is below 3,
// so the answer is list 1, entry 2. An index past the last list returns 0 and leaves both outputs
// untouched.
int gles_uniform_split(const cpom_symbol_table* table, uint32_t index, uint32_t* list, uint32_t* entry)
{
    for (uint32_t l = 0; l < GLES_UNIFORM_LISTS; ++l) {
        const uint32_t n = gles_uniform_list_count(table, l);
        if (index < n) {
            *list = l;
            *entry = index;
            return 1;
        }
        index -= n;
    }
    return 0;
}

// The inverse half of gles_uniform_split: base plus entry gives back the uniform index. With 2 and
// 3 entries in the first two lists, list 2 starts at 5 and its entry 1 is uniform 6.
uint32_t gles_uniform_list_base(const cpom_symbol_table* table, uint32_t list)
{
    uint32_t base = 0;
    for (uint32_t l = 0; l < list; ++l) {
        base += gles_uniform_list_count(table, l);
    }
    return base;
}

// The length comes without the terminator, and 0 means there was no entry or no name. Callers add
// one for the terminator themselves, and only when the result is not 0.
uint32_t gles_resources_longest_name(const cpom_resource_list* list, uint32_t count)
{
    uint32_t longest = 0;
    for (uint32_t entry = 0; entry < count; ++entry) {
        uint32_t length = 0;
        // An entry whose lookup gives no node is passed over, so its length is never used.
        if (cpom_resources_query_property(list, entry, nullptr, &length) != nullptr && length > longest) {
            longest = length;
        }
    }
    return longest;
}

int32_t gles_block_member_block_index(const cpom_symbol_table* table, uint32_t entry)
{
    // The block node that holds the member; a block array's members are
    // those of its first instance.
    const cpom_type_node* block = cpom_resources_top_level_symbol(&table->uniform_blocks, entry);
    // -1 when no block holds the entry, the value GL reports for a uniform outside a block. The
    // entry must come from the block member list, because it is looked up in uniform_blocks alone.
    return block != nullptr ? block->slot_total : -1;
}

// Unlike gles_resources_longest_name, the result already counts the terminator: names of 3 and 7
// characters give 8. Without varyings, or with only null or empty names, it is 0.
uint32_t gles_xfb_longest_name(const gles_program_xfb* xfb)
{
    uint32_t longest = 0;
    for (uint32_t i = 0; i < xfb->count; ++i) {
        // A null name counts as length 0, and the scan of a name stops at CPOM_NAME_COMPARE_LIMIT.
        const uint32_t n = xfb->names[i] != nullptr ? static_cast<uint32_t>(strnlen(xfb->names[i], CPOM_NAME_COMPARE_LIMIT)) : 0;
        longest = n > longest ? n : longest;
    }
    return longest != 0 ? longest + 1 : 0;
}

// What GL calls the size of a variable: the element count of an array, and 1 for anything else. An
// array node without a positive size also counts as 1.
uint32_t gles_node_array_size(const cpom_type_node* node)
{
    return node->kind == CPOM_KIND_ARRAY && node->array_size > 0 ? static_cast<uint32_t>(node->array_size) : 1u;
}

// The innermost array level of a leaf, or the leaf itself.
const cpom_type_node* gles_node_innermost_array(const cpom_type_node* node)
{
    // Stops at the last array whose element is not itself an array. For an array of 4 arrays of 3
    // floats it returns the array of 3, so the size and the stride reported to GL belong to the
    // innermost dimension. A node that is no array comes back unchanged, and a missing element
    // ends the walk. The node itself must not be null.
    const cpom_type_node* at = node;
    while (at->kind == CPOM_KIND_ARRAY && at->element != nullptr && at->element->kind == CPOM_KIND_ARRAY) {
        at = at->element;
    }
    return at;
}

// Array levels are stripped first, since GL reports the type of the element and gives the array's
// extent as a separate size. A null node, a kind without a GL type and a sampler kind missing from
// the table all give 0.
uint32_t gles_node_gl_type(const cpom_type_node* node)
{
    while (node != nullptr && node->kind == CPOM_KIND_ARRAY) {
        node = node->element;
    }
    if (node == nullptr) {
        return 0;
    }
    // A vector size outside 1 to 4 is treated as a scalar, which keeps the column index below
    // within 0 to 3.
    const uint32_t vector = node->vector_size >= 1 && node->vector_size <= 4 ? node->vector_size : 1;
    static const GLenum kVectors[4][4] = {
        {GL_FLOAT, GL_FLOAT_VEC2, GL_FLOAT_VEC3, GL_FLOAT_VEC4},
        {GL_INT, GL_INT_VEC2, GL_INT_VEC3, GL_INT_VEC4},
        {GL_UNSIGNED_INT, GL_UNSIGNED_INT_VEC2, GL_UNSIGNED_INT_VEC3, GL_UNSIGNED_INT_VEC4},
        {GL_BOOL, GL_BOOL_VEC2, GL_BOOL_VEC3, GL_BOOL_VEC4},
    };
    switch (node->kind) {
    case CPOM_KIND_FLOAT:
    case CPOM_KIND_INT:
    case CPOM_KIND_UINT:
    case CPOM_KIND_BOOL:
        // The row is the distance from CPOM_KIND_FLOAT, so the four kinds have to stay consecutive
        // in the order float, int, uint, bool, the order of the rows above. An int node with
        // vector size 3 reads row 1, column 2: GL_INT_VEC3.
        return kVectors[node->kind - CPOM_KIND_FLOAT][vector - 1];
    case CPOM_KIND_MATRIX: {
        // Columns by rows, 2 to 4 each.
        static const GLenum kMatrices[3][3] = {
            {GL_FLOAT_MAT2, GL_FLOAT_MAT2x3, GL_FLOAT_MAT2x4},
            {GL_FLOAT_MAT3x2, GL_FLOAT_MAT3, GL_FLOAT_MAT3x4},
            {GL_FLOAT_MAT4x2, GL_FLOAT_MAT4x3, GL_FLOAT_MAT4},
        };
        const uint32_t columns = cpom_matrix_columns(node);
        const int32_t rows = node->rows;
        // Checked before the subtraction below, as a size outside 2 to 4 would index beyond the 3
        // by 3 table. Three columns and two rows read entry [1][0], GL_FLOAT_MAT3x2; GL puts the
        // columns first in the name.
        if (columns < 2 || columns > 4 || rows < 2 || rows > 4) {
            return 0;
        }
        return kMatrices[columns - 2][rows - 2];
    }
    case CPOM_KIND_SAMPLER: {
        struct Row {
            uint32_t code;
            GLenum type;
        };
        // The compiler's image kinds of the textures and storage images.
        static const Row kSamplers[] = {
            {CMPBE_KIND_SAMPLER_2D, GL_SAMPLER_2D},
            {CMPBE_KIND_SAMPLER_3D, GL_SAMPLER_3D},
            {CMPBE_KIND_SAMPLER_CUBE, GL_SAMPLER_CUBE},
            {CMPBE_KIND_SAMPLER_2D_SHADOW, GL_SAMPLER_2D_SHADOW},
            {CMPBE_KIND_SAMPLER_EXTERNAL, GL_SAMPLER_EXTERNAL_OES},
            {CMPBE_KIND_SAMPLER_2D_ARRAY, GL_SAMPLER_2D_ARRAY},
            {CMPBE_KIND_SAMPLER_CUBE_ARRAY, GL_SAMPLER_CUBE_MAP_ARRAY},
            {CMPBE_KIND_SAMPLER_2D_MS_ARRAY, GL_SAMPLER_2D_MULTISAMPLE_ARRAY},
            {CMPBE_KIND_SAMPLER_2D_ARRAY_SHADOW, GL_SAMPLER_2D_ARRAY_SHADOW},
            {CMPBE_KIND_SAMPLER_CUBE_ARRAY_SHADOW, GL_SAMPLER_CUBE_MAP_ARRAY_SHADOW},
            {CMPBE_KIND_INT_SAMPLER_2D, GL_INT_SAMPLER_2D},
            {CMPBE_KIND_UINT_SAMPLER_2D, GL_UNSIGNED_INT_SAMPLER_2D},
            {CMPBE_KIND_SAMPLER_2D_MS, GL_SAMPLER_2D_MULTISAMPLE},
            {CMPBE_KIND_SAMPLER_CUBE_SHADOW, GL_SAMPLER_CUBE_SHADOW},
            {CMPBE_KIND_INT_SAMPLER_3D, GL_INT_SAMPLER_3D},
            {CMPBE_KIND_INT_SAMPLER_CUBE, GL_INT_SAMPLER_CUBE},
            {CMPBE_KIND_INT_SAMPLER_2D_ARRAY, GL_INT_SAMPLER_2D_ARRAY},
            {CMPBE_KIND_UINT_SAMPLER_3D, GL_UNSIGNED_INT_SAMPLER_3D},
            {CMPBE_KIND_UINT_SAMPLER_CUBE, GL_UNSIGNED_INT_SAMPLER_CUBE},
            {CMPBE_KIND_UINT_SAMPLER_2D_ARRAY, GL_UNSIGNED_INT_SAMPLER_2D_ARRAY},
            {CMPBE_KIND_INT_SAMPLER_2D_MS, GL_INT_SAMPLER_2D_MULTISAMPLE},
            {CMPBE_KIND_UINT_SAMPLER_2D_MS, GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE},
            {CMPBE_KIND_IMAGE_2D, GL_IMAGE_2D},
            {CMPBE_KIND_INT_IMAGE_2D, GL_INT_IMAGE_2D},
            {CMPBE_KIND_UINT_IMAGE_2D, GL_UNSIGNED_INT_IMAGE_2D},
            {CMPBE_KIND_IMAGE_2D_ARRAY, GL_IMAGE_2D_ARRAY},
            {CMPBE_KIND_INT_IMAGE_2D_ARRAY, GL_INT_IMAGE_2D_ARRAY},
            {CMPBE_KIND_UINT_IMAGE_2D_ARRAY, GL_UNSIGNED_INT_IMAGE_2D_ARRAY},
            {CMPBE_KIND_IMAGE_3D, GL_IMAGE_3D},
            {CMPBE_KIND_INT_IMAGE_3D, GL_INT_IMAGE_3D},
            {CMPBE_KIND_UINT_IMAGE_3D, GL_UNSIGNED_INT_IMAGE_3D},
            {CMPBE_KIND_IMAGE_CUBE, GL_IMAGE_CUBE},
            {CMPBE_KIND_INT_IMAGE_CUBE, GL_INT_IMAGE_CUBE},
            {CMPBE_KIND_UINT_IMAGE_CUBE, GL_UNSIGNED_INT_IMAGE_CUBE},
            {CMPBE_KIND_INT_SAMPLER_2D_MS_ARRAY, GL_INT_SAMPLER_2D_MULTISAMPLE_ARRAY},
            {CMPBE_KIND_UINT_SAMPLER_2D_MS_ARRAY, GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE_ARRAY},
            {CMPBE_KIND_INT_SAMPLER_CUBE_ARRAY, GL_INT_SAMPLER_CUBE_MAP_ARRAY},
            {CMPBE_KIND_UINT_SAMPLER_CUBE_ARRAY, GL_UNSIGNED_INT_SAMPLER_CUBE_MAP_ARRAY},
            {CMPBE_KIND_IMAGE_CUBE_ARRAY, GL_IMAGE_CUBE_MAP_ARRAY},
            {CMPBE_KIND_INT_IMAGE_CUBE_ARRAY, GL_INT_IMAGE_CUBE_MAP_ARRAY},
            {CMPBE_KIND_UINT_IMAGE_CUBE_ARRAY, GL_UNSIGNED_INT_IMAGE_CUBE_MAP_ARRAY},
            {CMPBE_KIND_IMAGE_BUFFER, GL_IMAGE_BUFFER},
            {CMPBE_KIND_UINT_IMAGE_BUFFER, GL_UNSIGNED_INT_IMAGE_BUFFER},
            {CMPBE_KIND_INT_IMAGE_BUFFER, GL_INT_IMAGE_BUFFER},
            {CMPBE_KIND_SAMPLER_BUFFER, GL_SAMPLER_BUFFER},
            {CMPBE_KIND_INT_SAMPLER_BUFFER, GL_INT_SAMPLER_BUFFER},
            {CMPBE_KIND_UINT_SAMPLER_BUFFER, GL_UNSIGNED_INT_SAMPLER_BUFFER},
            {CMPBE_KIND_SAMPLER_EXTERNAL_2D_Y2Y, GL_SAMPLER_EXTERNAL_2D_Y2Y_EXT},
        };
        // The combined flag is masked off before the search, so one row serves a kind with and
        // without it.
        const uint32_t code = node->sampler_type & ~CMPBE_BASE_KIND_COMBINED;
        for (const Row& row : kSamplers) {
            if (row.code == code) {
                return row.type;
            }
        }
        // A kind without a row reports type 0 instead of an error. A new sampler or image kind
        // therefore needs a row in the table before GL can name it.
        return 0;
    }
    case CPOM_KIND_COUNTER:
        return GL_UNSIGNED_INT_ATOMIC_COUNTER;
    default:
        return 0;
    }
}

namespace {

// A shader's or program's object by name, locked while `body` reads it;
// nothing runs when the name does not name one (the lookup records the
// error).
template <typename Body>
void WithObject(gles_context* context, GLuint name, uint32_t kind, Body&& body)
{
    // The lookup is paired with the release at the end, and the mutex is held only between the
    // two. Nothing is locked or released when the lookup finds no object.
    gles_program_object* object = gles_object_lookup(context, name, kind, 1);
    if (object == nullptr) {
        return;
    }
    Lock(object);
    // A return inside the body leaves only the body, so the unlock and the release below still
    // run. The body must not take the same object's lock again through another query of this kind.
    body(object);
    // The mutex lies inside the object, so it is unlocked before the release gives up the hold on
    // the object.
    Unlock(object);
    gles_program_object_release(object);
}

// The info log of a shader (the compiler's, whose stored length counts the
// terminator) or of a program (its link log): the text, its characters,
// and what GL_INFO_LOG_LENGTH reports.
struct InfoLog {
    // Borrowed from the object and not copied, so it is to be used while the object is still
    // locked. Null when there is no log.
    const char* text;
    // The characters before the terminator, which is the length CopyText expects.
    uint64_t chars;
    // For a log that exists this counts the terminator, so it is the buffer size an application
    // needs to get the whole text. It is 0 when there is no log.
    GLint reported;
};

InfoLog InfoLogOf(const gles_program_object* object, uint32_t kind)
{
    if (kind == GLES_OBJECT_SHADER) {
        const char* log = nullptr;
        uint64_t length = 0;
        if (object->shader != nullptr) {
            cpom_shader_get_info_log(object->shader, &log, &length);
        }
        // The stored length serves as the limit of the scan and as the reported value. A log
        // "error" stored with length 6 gives 5 characters and reports 6. With no compiler shader,
        // or no log from it, the result is a null text and two zeros.
        return {log, log != nullptr && length != 0 ? strnlen(log, length) : 0,
                log != nullptr ? static_cast<GLint>(length) : 0};
    }
    const char* log = object->info_log;
    // The program's log has no stored length here, so it is measured. The limit of INT32_MAX - 1
    // leaves room for the terminator to be added without overflowing a GLint. An existing but
    // empty log reports 1, a missing one 0.
    const uint64_t chars = log != nullptr ? strnlen(log, INT32_MAX - 1) : 0;
    return {log, chars, log != nullptr ? static_cast<GLint>(chars + 1) : 0};
}

// glGetShaderInfoLog and glGetProgramInfoLog.
void GetInfoLog(gles_context* context, GLuint name, uint32_t kind, GLsizei bufSize, GLsizei* length, GLchar* infoLog)
{
    // Refused before the name is looked up, so a negative size is the error recorded even when the
    // name is wrong as well.
    if (bufSize < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_MAX_LENGTH_NEGATIVE);
        return;
    }
    WithObject(context, name, kind, [&](gles_program_object* object) {
        const InfoLog log = InfoLogOf(object, kind);
        CopyText(log.text, log.chars, bufSize, length, infoLog);
    });
}

// The glGet*iv pair's common start: a missing output is refused first.
bool OutputGiven(gles_context* context, const GLint* params)
{
    // Runs before the lookup, so the queries behind it can write through params without testing it
    // again. The error is already recorded when it returns false, and the caller only has to
    // leave.
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shaders.

void gles_get_shaderiv(gles_context* context, GLuint shader, GLenum pname, GLint* params)
{
    if (!OutputGiven(context, params)) {
        return;
    }
    WithObject(context, shader, GLES_OBJECT_SHADER, [&](gles_program_object* s) {
        switch (pname) {
        // The stored type is used as the index without a range check; it has to be below
        // GLES_PROGRAM_STAGE_TYPES.
        case GL_SHADER_TYPE:
            *params = static_cast<GLint>(kShaderTypes[s->shader_type]);
            break;
        // Bit 0 of the flags marks an object whose deletion was asked for; the program query reads
        // the same bit. The other bits are masked off so that the answer is 0 or 1.
        case GL_DELETE_STATUS:
            *params = (s->flags & 1u) != 0 ? 1 : 0;
            break;
        case GL_COMPILE_STATUS:
            *params = static_cast<GLint>(s->compile_status);
            break;
        // Goes through the same helper as glGetShaderInfoLog, so the reported length and the text
        // come from one source.
        case GL_INFO_LOG_LENGTH:
            *params = InfoLogOf(s, GLES_OBJECT_SHADER).reported;
            break;
        // Reports the size the compiler gives for its source, or 0 when there is no compiler
        // shader or no source yet.
        case GL_SHADER_SOURCE_LENGTH: {
            const char* source = nullptr;
            uint64_t size = 0;
            if (s->shader != nullptr) {
                cpom_shader_get_source(s->shader, &source, &size);
            }
            *params = source != nullptr ? static_cast<GLint>(size) : 0;
            break;
        }
        // The parameter is left unwritten for a name that is not accepted.
        default:
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
            break;
        }
    });
}

void gles_get_shader_info_log(gles_context* context, GLuint shader, GLsizei bufSize, GLsizei* length,
                              GLchar* infoLog)
{
    GetInfoLog(context, shader, GLES_OBJECT_SHADER, bufSize, length, infoLog);
}

void gles_get_shader_source(gles_context* context, GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* source)
{
    if (bufSize < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUF_SIZE_NEGATIVE);
        return;
    }
    WithObject(context, shader, GLES_OBJECT_SHADER, [&](gles_program_object* s) {
        const char* text = nullptr;
        uint64_t size = 0;
        if (s->shader != nullptr) {
            cpom_shader_get_source(s->shader, &text, &size);
        }
        // The scan is bounded by the given size and stops at the first terminator, so the length
        // handed to CopyText does not count a terminator whether or not the size includes one.
        CopyText(text, text != nullptr && size != 0 ? strnlen(text, size) : 0, bufSize, length, source);
    });
}

// ---------------------------------------------------------------------------
// Programs.

namespace {

// gles_program_get_param over a linked state.
GLint ProgramParam(const gles_linked_state* state, GLenum pname)
{
    // Needs a linked state; gles_get_programiv answers 0 itself for a program without one. The
    // names handled here and those in CountsParam have to match: a name added only here would not
    // be reached from glGetProgramiv, and one added only there would read 0.
    const cpom_symbol_table& table = state->linked->symbols;
    switch (pname) {
    case GL_ACTIVE_UNIFORMS:
        return static_cast<GLint>(gles_uniform_count(&table));
    case GL_ACTIVE_UNIFORM_MAX_LENGTH: {
        uint32_t longest = 0;
        // The maximum runs over the same lists and counts as the uniform index, so a buffer of
        // this size fits any name glGetActiveUniform can return.
        for (uint32_t list = 0; list < GLES_UNIFORM_LISTS; ++list) {
            const uint32_t n = gles_resources_longest_name(gles_uniform_list(&table, list),
                                                           gles_uniform_list_count(&table, list));
            longest = n > longest ? n : longest;
        }
        // The one added is the terminator: a longest name of 5 characters reports 6. A program
        // without active uniforms reports 0, not 1.
        return longest != 0 ? static_cast<GLint>(longest + 1) : 0;
    }
    case GL_ACTIVE_ATTRIBUTES:
        // The table's inputs are attributes only when the program has a vertex stage. Without one,
        // as in a program of a fragment shader alone, the count is 0 even if the table lists
        // inputs.
        return HasStage(state, CPOM_STAGE_VERTEX) ? static_cast<GLint>(table.inputs.active_entries) : 0;
    case GL_ACTIVE_ATTRIBUTE_MAX_LENGTH: {
        const uint32_t n =
            HasStage(state, CPOM_STAGE_VERTEX) ? gles_resources_longest_name(&table.inputs, table.inputs.active_entries) : 0;
        return n != 0 ? static_cast<GLint>(n + 1) : 0;
    }
    case GL_ACTIVE_UNIFORM_BLOCKS:
        return static_cast<GLint>(table.uniform_blocks.instances);
    case GL_ACTIVE_UNIFORM_BLOCK_MAX_NAME_LENGTH: {
        uint32_t longest = 0;
        for (uint32_t block = 0; block < table.uniform_blocks.instances; ++block) {
            // Used as it comes, without the one that is added for uniforms and attributes.
            // GL_UNIFORM_BLOCK_NAME_LENGTH reports the same value for a single block, so the
            // maximum and the single lengths agree.
            const uint32_t n = cpom_blocks_name_length_of(&table.uniform_blocks, block);
            longest = n > longest ? n : longest;
        }
        return static_cast<GLint>(longest);
    }
    case GL_TRANSFORM_FEEDBACK_VARYINGS:
        return static_cast<GLint>(state->xfb.count);
    case GL_TRANSFORM_FEEDBACK_VARYING_MAX_LENGTH:
        // No one is added here because the helper has already counted the terminator.
        return static_cast<GLint>(gles_xfb_longest_name(&state->xfb));
    default:
        return 0;
    }
}

// Picks the names that read 0 on a program that is not linked. The stage names of IsStageParam
// record an error in that case instead.
bool CountsParam(GLenum pname)
{
    switch (pname) {
    case GL_ACTIVE_UNIFORM_BLOCK_MAX_NAME_LENGTH:
    case GL_ACTIVE_UNIFORM_BLOCKS:
    case GL_ACTIVE_UNIFORMS:
    case GL_ACTIVE_UNIFORM_MAX_LENGTH:
    case GL_ACTIVE_ATTRIBUTES:
    case GL_ACTIVE_ATTRIBUTE_MAX_LENGTH:
    case GL_TRANSFORM_FEEDBACK_VARYING_MAX_LENGTH:
    case GL_TRANSFORM_FEEDBACK_VARYINGS:
        return true;
    default:
        return false;
    }
}

// Linear search of {stored code, GL value} pairs. A code without a pair gives 0, so 2 in kModes
// gives GL_TRIANGLES while 0 or 4 gives 0.
GLint Map(uint32_t value, const uint32_t (*pairs)[2], uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (pairs[i][0] == value) {
            return static_cast<GLint>(pairs[i][1]);
        }
    }
    return 0;
}

// The stage queries of glGetProgramiv; false after an error.
bool StageParam(gles_context* context, const gles_linked_state* state, GLenum pname, GLint* params)
{
    const cpom_linked_program* linked = state->linked;
    switch (pname) {
    case GL_COMPUTE_WORK_GROUP_SIZE:
        // Each group of names needs its stage in the linked program. When the stage is missing,
        // GL_INVALID_OPERATION is recorded and params stays untouched.
        if (!HasStage(state, CPOM_STAGE_COMPUTE)) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_SHADER_NOT_ATTACHED);
            return false;
        }
        // The one program query here that writes more than one value: params must have room for
        // three.
        for (uint32_t i = 0; i < 3; ++i) {
            params[i] = static_cast<GLint>(linked->local_size[i]);
        }
        if (linked->local_size_present == 0) {
            params[0] = 0;
        }
        return true;
    case GL_GEOMETRY_SHADER_INVOCATIONS:
    case GL_GEOMETRY_VERTICES_OUT:
    case GL_GEOMETRY_INPUT_TYPE:
    case GL_GEOMETRY_OUTPUT_TYPE:
        if (!HasStage(state, CPOM_STAGE_GEOMETRY)) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PPO_NO_GEOMETRY);
            return false;
        }
        switch (pname) {
        case GL_GEOMETRY_SHADER_INVOCATIONS:
            *params = static_cast<GLint>(linked->geometry_first_word);
            break;
        case GL_GEOMETRY_VERTICES_OUT:
            *params = static_cast<GLint>(linked->geometry_vertices);
            break;
        case GL_GEOMETRY_INPUT_TYPE:
            *params = static_cast<GLint>(gles_geometry_input_primitive(linked->geometry_layout[0]));
            break;
        // Only GL_GEOMETRY_OUTPUT_TYPE can get here, as the outer case labels let in just the four
        // geometry names. Layout word 0 holds the input primitive and word 1 the output primitive.
        default:
            *params = static_cast<GLint>(gles_geometry_output_primitive(linked->geometry_layout[1]));
            break;
        }
        return true;
    case GL_TESS_CONTROL_OUTPUT_VERTICES:
        if (!HasStage(state, CPOM_STAGE_TESS_CONTROL)) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PPO_NO_TESS_CONTROL);
            return false;
        }
        *params = static_cast<GLint>(linked->tess_vertices);
        return true;
    default:
        break;
    }
    // What is left are the four tessellation evaluation names, so one stage check serves them
    // together. This relies on IsStageParam having filtered the name: any other name that got this
    // far would be treated as one of them.
    if (!HasStage(state, CPOM_STAGE_TESS_EVAL)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PPO_NO_TESS_EVALUATION);
        return false;
    }
    // The linked program's layout codes start at 1 in these tables, so a code of 0 finds no pair
    // and is reported as 0.
    static const uint32_t kModes[][2] = {{1, GL_ISOLINES}, {2, GL_TRIANGLES}, {3, GL_QUADS}};
    static const uint32_t kSpacings[][2] = {{1, GL_EQUAL}, {2, GL_FRACTIONAL_EVEN}, {3, GL_FRACTIONAL_ODD}};
    static const uint32_t kOrders[][2] = {{1, GL_CCW}, {2, GL_CW}};
    switch (pname) {
    case GL_TESS_GEN_MODE:
        *params = Map(linked->tess_primitive_mode, kModes, 3);
        break;
    case GL_TESS_GEN_SPACING:
        *params = Map(linked->tess_layout[0], kSpacings, 3);
        break;
    case GL_TESS_GEN_VERTEX_ORDER:
        *params = Map(linked->tess_layout[1], kOrders, 2);
        break;
    // GL_TESS_GEN_POINT_MODE, the only name still open after the filter in IsStageParam.
    default:
        *params = linked->tess_layout_flag != 0 ? 1 : 0;
        break;
    }
    return true;
}

// Has to list the same names as StageParam handles. A name missing here would fall through to the
// last switch of gles_get_programiv and end in GL_INVALID_ENUM, although StageParam knows it.
bool IsStageParam(GLenum pname)
{
    switch (pname) {
    case GL_COMPUTE_WORK_GROUP_SIZE:
    case GL_GEOMETRY_SHADER_INVOCATIONS:
    case GL_GEOMETRY_VERTICES_OUT:
    case GL_GEOMETRY_INPUT_TYPE:
    case GL_GEOMETRY_OUTPUT_TYPE:
    case GL_TESS_CONTROL_OUTPUT_VERTICES:
    case GL_TESS_GEN_MODE:
    case GL_TESS_GEN_SPACING:
    case GL_TESS_GEN_VERTEX_ORDER:
    case GL_TESS_GEN_POINT_MODE:
        return true;
    default:
        return false;
    }
}

}  // namespace

void gles_get_programiv(gles_context* context, GLuint program, GLenum pname, GLint* params)
{
    if (!OutputGiven(context, params)) {
        return;
    }
    WithObject(context, program, GLES_OBJECT_PROGRAM, [&](gles_program_object* p) {
        // Null as long as the program has no successful link to show. The three groups of names
        // treat that differently: stage names record an error, counts read 0, and the remaining
        // ones decide case by case.
        const gles_linked_state* state = p->linked;
        if (IsStageParam(pname)) {
            if (state == nullptr) {
                gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
            } else {
                // The result can be dropped, because StageParam has already recorded the error and
                // nothing follows that depends on it.
                StageParam(context, state, pname, params);
            }
        } else if (CountsParam(pname)) {
            *params = state != nullptr ? ProgramParam(state, pname) : 0;
        } else {
            switch (pname) {
            // The linked state carries its own copy of the hint, which is the one reported once it
            // exists; the program object's value answers only before that.
            case GL_PROGRAM_BINARY_RETRIEVABLE_HINT:
                *params = state != nullptr ? state->retrievable_hint : p->retrievable_hint;
                break;
            case GL_PROGRAM_SEPARABLE:
                *params = p->separable;
                break;
            case GL_PROGRAM_BINARY_LENGTH:
                *params = state != nullptr ? static_cast<GLint>(state->binary_size) : 0;
                break;
            case GL_DELETE_STATUS:
                *params = (p->flags & 1u) != 0 ? 1 : 0;
                break;
            // Derived from the presence of a linked state and not from a separate flag, so it
            // agrees with the checks the location and uniform queries make.
            case GL_LINK_STATUS:
                *params = state != nullptr ? 1 : 0;
                break;
            case GL_VALIDATE_STATUS:
                *params = p->validate_status;
                break;
            case GL_INFO_LOG_LENGTH:
                *params = InfoLogOf(p, GLES_OBJECT_PROGRAM).reported;
                break;
            case GL_ATTACHED_SHADERS: {
                GLint n = 0;
                // The attachment table has empty slots, so the shaders are counted and not the
                // slots.
                for (gles_program_object* s : p->attached) {
                    n += s != nullptr ? 1 : 0;
                }
                *params = n;
                break;
            }
            // Separate is reported only for a linked program that has varyings and was linked in
            // that mode. An unlinked program, or one without varyings, reads as interleaved, which
            // is GL's initial value.
            case GL_TRANSFORM_FEEDBACK_BUFFER_MODE:
                *params = state != nullptr && state->xfb.count != 0 && state->xfb.buffer_mode == GL_SEPARATE_ATTRIBS
                              ? GL_SEPARATE_ATTRIBS
                              : GL_INTERLEAVED_ATTRIBS;
                break;
            case GL_ACTIVE_ATOMIC_COUNTER_BUFFERS:
                *params = state != nullptr ? static_cast<GLint>(state->linked->symbols.buffer_count) : 0;
                break;
            default:
                gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
                break;
            }
        }
    });
}

void gles_get_program_info_log(gles_context* context, GLuint program, GLsizei bufSize, GLsizei* length,
                               GLchar* infoLog)
{
    GetInfoLog(context, program, GLES_OBJECT_PROGRAM, bufSize, length, infoLog);
}

void gles_get_attached_shaders(gles_context* context, GLuint program, GLsizei maxCount, GLsizei* count,
                               GLuint* shaders)
{
    if (maxCount < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_MAX_COUNT_NEGATIVE);
        return;
    }
    WithObject(context, program, GLES_OBJECT_PROGRAM, [&](gles_program_object* p) {
        GLsizei n = 0;
        for (gles_program_object* s : p->attached) {
            // Empty slots are skipped and do not use up a place in the output. With two shaders
            // attached and maxCount 1, one name is written and count gets 1, the number returned
            // and not the number attached.
            if (s != nullptr && n < maxCount) {
                // Without an output array the shaders are still counted, up to maxCount.
                if (shaders != nullptr) {
                    shaders[n] = s->header.name;
                }
                ++n;
            }
        }
        if (count != nullptr) {
            *count = n;
        }
    });
}

// ---------------------------------------------------------------------------
// Locations and active variables: the program locked with a linked state.

gles_program_object* gles_program_with_lock(gles_context* context, GLuint program, GLenum error,
                                            gles_message_id message)
{
    // On success the program comes back locked and held, and the caller must hand it to
    // gles_program_unlock on every way out. On null nothing is held and there is nothing to undo.
    gles_program_object* p = gles_object_lookup(context, program, GLES_OBJECT_PROGRAM, 1);
    if (p == nullptr) {
        return nullptr;
    }
    Lock(p);
    // The linked state is tested under the lock, so it cannot be replaced by another holder of the
    // lock between this test and the caller's use of it.
    if (p->linked == nullptr) {
        Unlock(p);
        // Passing GLES_ERROR_NONE lets a caller treat an unlinked program as an ordinary case: it
        // still gets null, but no error is recorded. A failed lookup above does not look at this
        // argument.
        if (error != GLES_ERROR_NONE) {
            gles_set_error(context, error, message);
        }
        gles_program_object_release(p);
        return nullptr;
    }
    return p;
}

// The counterpart of gles_program_with_lock, in the reverse order of its steps: first the mutex,
// then the hold. The program and pointers into its symbol table are not to be used afterwards.
void gles_program_unlock(gles_program_object* program)
{
    Unlock(program);
    gles_program_object_release(program);
}

GLint gles_get_attrib_location(gles_context* context, GLuint program, const GLchar* name)
{
    gles_program_object* p =
        gles_program_with_lock(context, program, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
    if (p == nullptr) {
        return -1;
    }
    GLint location = -1;
    // Names starting with "gl_" are reserved for built-in variables, which have no location. These
    // cases, like a program without a vertex stage, return -1 without an error, as GL asks for a
    // name that is no active attribute.
    if (name != nullptr && strncmp(name, "gl_", 3) != 0 && HasStage(p->linked, CPOM_STAGE_VERTEX)) {
        const cpom_resource_list& inputs = p->linked->linked->symbols.inputs;
        int32_t record = -1;
        // The record number is checked at both ends before it indexes the records; -1 is the
        // starting value and means that no record was found.
        if (cpom_symbols_find(&inputs, name, &record) != nullptr && record >= 0 &&
            static_cast<uint32_t>(record) < inputs.record_count) {
            location = inputs.records[record].location;
        }
    }
    gles_program_unlock(p);
    return location;
}

GLint gles_uniform_location_of(const cpom_symbol_table* table, const char* name)
{
    // A structure, or an array of them, is no uniform of its own: only its
    // members have locations.  One that holds samplers and values is
    // listed among the samplers and among the values alike.
    const auto structure = [](const cpom_type_node* node) {
        const cpom_type_node* base = node != nullptr ? cpom_type_base(node) : nullptr;
        return base != nullptr && base->kind == CPOM_KIND_STRUCT;
    };
    // Shared by the searches below, and used only together with a node that was found, so a number
    // left by an earlier list is not taken for a hit. The counters and the block members are not
    // searched, since GL gives them no location: their names return -1.
    int32_t record = -1;
    for (const cpom_resource_list* list : {&table->samplers, &table->images}) {
        const cpom_type_node* node = cpom_symbols_find(list, name, &record);
        // Ends the whole search and not just this list, because a structure with samplers and
        // values would otherwise be looked up again among the values.
        if (structure(node)) {
            return -1;
        }
        // A hit without a usable record does not end the search; the next list is tried.
        if (node != nullptr && record >= 0 && static_cast<uint32_t>(record) < list->record_count) {
            return list->records[record].location;
        }
    }
    const cpom_type_node* node = cpom_symbols_find(&table->uniforms, name, &record);
    if (structure(node)) {
        return -1;
    }
    // A plain uniform's record must lie below kind1_locations as well as below the record count.
    // With 4 locations and 6 records, record 5 exists but gives -1.
    if (node != nullptr && record >= 0 &&
        static_cast<uint32_t>(record) < table->kind1_locations && static_cast<uint32_t>(record) < table->uniforms.record_count) {
        return table->uniforms.records[record].location;
    }
    return -1;
}

GLint gles_get_uniform_location(gles_context* context, GLuint program, const GLchar* name)
{
    if (name == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return -1;
    }
    gles_program_object* p =
        gles_program_with_lock(context, program, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
    if (p == nullptr) {
        return -1;
    }
    const GLint location = gles_uniform_location_of(&p->linked->linked->symbols, name);
    gles_program_unlock(p);
    return location;
}

namespace {

// The common part of glGetActiveAttrib and glGetActiveUniform.
void ActiveVariable(gles_context* context, GLuint program, GLuint index, GLsizei bufSize, GLsizei* length,
                    GLint* size, GLenum* type, GLchar* name, bool uniform)
{
    // A null name is accepted only when bufSize is 0 or negative; the negative case is refused
    // next. An application may pass 0 and null to ask for just the size and the type.
    if (bufSize >= 1 && name == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    if (bufSize < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUF_SIZE_NEGATIVE);
        return;
    }
    gles_program_object* p =
        gles_program_with_lock(context, program, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
    if (p == nullptr) {
        return;
    }
    const cpom_symbol_table& table = p->linked->linked->symbols;
    const cpom_resource_list* list = nullptr;
    // An attribute's index is its entry in the inputs as it stands. A uniform's index runs over
    // several lists and is replaced by the entry that the split finds.
    uint32_t entry = index;
    if (uniform) {
        uint32_t which = 0;
        // An index past the last uniform leaves the list null, which leads to a null node and the
        // GL_INVALID_VALUE below. An attribute index that is too large takes the same way.
        if (gles_uniform_split(&table, index, &which, &entry) != 0) {
            list = gles_uniform_list(&table, which);
        }
    } else if (HasStage(p->linked, CPOM_STAGE_VERTEX) && index < table.inputs.active_entries) {
        list = &table.inputs;
    }
    // One call finds the node and also writes the name into the caller's buffer, cut to bufSize.
    // The length is therefore measured in that buffer afterwards, and not taken from the symbol
    // table.
    const cpom_type_node* node =
        list != nullptr ? cpom_resources_get(list, entry, name, bufSize > 0 ? static_cast<uint32_t>(bufSize) : 0u, nullptr)
                        : nullptr;
    if (node == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE,
                       uniform ? GLES_MESSAGE_INDEX_ACTIVE_UNIFORMS : GLES_MESSAGE_INDEX_ACTIVE_ATTRIBUTES);
    } else {
        if (length != nullptr) {
            *length = bufSize > 0 ? static_cast<GLsizei>(strnlen(name, static_cast<size_t>(bufSize))) : 0;
        }
        // For an array of arrays this is the innermost dimension: 4 arrays of 3 elements report 3.
        // A variable that is no array reports 1.
        if (size != nullptr) {
            *size = static_cast<GLint>(gles_node_array_size(gles_node_innermost_array(node)));
        }
        if (type != nullptr) {
            *type = gles_node_gl_type(node);
        }
    }
    gles_program_unlock(p);
}

}  // namespace

void gles_get_active_attrib(gles_context* context, GLuint program, GLuint index, GLsizei bufSize, GLsizei* length,
                            GLint* size, GLenum* type, GLchar* name)
{
    ActiveVariable(context, program, index, bufSize, length, size, type, name, false);
}

void gles_get_active_uniform(gles_context* context, GLuint program, GLuint index, GLsizei bufSize, GLsizei* length,
                             GLint* size, GLenum* type, GLchar* name)
{
    ActiveVariable(context, program, index, bufSize, length, size, type, name, true);
}

void gles_get_uniform_indices(gles_context* context, GLuint program, GLsizei uniformCount,
                              const GLchar* const* uniformNames, GLuint* uniformIndices)
{
    if (uniformCount < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_COUNT_NEGATIVE);
        return;
    }
    if (uniformNames == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (uniformIndices == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    WithObject(context, program, GLES_OBJECT_PROGRAM, [&](gles_program_object* p) {
        for (GLsizei i = 0; i < uniformCount; ++i) {
            // Set before anything can fail, so an unknown name, a null name and an unlinked
            // program leave GL_INVALID_INDEX in their place. None of these records an error, and
            // the remaining names are still looked up.
            uniformIndices[i] = GL_INVALID_INDEX;
            if (p->linked == nullptr || uniformNames[i] == nullptr) {
                continue;
            }
            const cpom_symbol_table& table = p->linked->linked->symbols;
            // The first list with an active entry of that name wins, in the order of the uniform
            // index.
            for (uint32_t list = 0; list < GLES_UNIFORM_LISTS; ++list) {
                const int32_t entry = cpom_resources_index_by_name(gles_uniform_list(&table, list), uniformNames[i]);
                // An entry at or beyond the list's count is not an active uniform. Accepting it
                // would give an index that belongs to the next list.
                if (entry >= 0 && static_cast<uint32_t>(entry) < gles_uniform_list_count(&table, list)) {
                    // The numbering that gles_uniform_split undoes, so the index can go straight
                    // into glGetActiveUniform. With 2 and 3 entries in the first two lists, entry
                    // 1 of list 2 gives 5 + 1 = 6.
                    uniformIndices[i] = gles_uniform_list_base(&table, list) + static_cast<uint32_t>(entry);
                    break;
                }
            }
        }
    });
}

namespace {

// The uniforms that live in a buffer, in a uniform block or an atomic counter buffer, and so have
// an offset and strides. GL reports -1 for these values of other uniforms.
bool InBlock(uint32_t list)
{
    return list == GLES_UNIFORM_LIST_BLOCK_MEMBERS || list == GLES_UNIFORM_LIST_COUNTERS;
}

// One value of glGetActiveUniformsiv; false for a pname it does not take.
bool UniformValue(const cpom_symbol_table& table, uint32_t index, GLenum pname, GLint* out)
{
    uint32_t list = 0;
    uint32_t entry = 0;
    // The result is not tested, so the index must already be below gles_uniform_count. With a
    // larger one, list and entry would stay 0 and the values of the first uniform would be
    // returned.
    gles_uniform_split(&table, index, &list, &entry);
    int32_t offset = 0;
    uint32_t name_length = 0;
    const cpom_type_node* node = cpom_resources_query_property(gles_uniform_list(&table, list), entry, &offset, &name_length);
    if (node == nullptr) {
        *out = -1;
        return true;
    }
    // Two views of the same type: inner is the last array level and gives size and array stride,
    // base is what remains without any array and gives the matrix layout. For an array of 3
    // matrices inner is the array and base the matrix.
    const cpom_type_node* inner = gles_node_innermost_array(node);
    const cpom_type_node* base = node;
    while (base->kind == CPOM_KIND_ARRAY && base->element != nullptr) {
        base = base->element;
    }
    switch (pname) {
    case GL_UNIFORM_TYPE:
        *out = static_cast<GLint>(gles_node_gl_type(node));
        return true;
    case GL_UNIFORM_SIZE:
        *out = static_cast<GLint>(gles_node_array_size(inner));
        return true;
    case GL_UNIFORM_NAME_LENGTH:
        *out = static_cast<GLint>(name_length + 1);
        return true;
    // Only block members have a block. An atomic counter counts as InBlock for its offset and
    // strides but gets -1 here, as its buffer is no uniform block.
    case GL_UNIFORM_BLOCK_INDEX:
        *out = list == GLES_UNIFORM_LIST_BLOCK_MEMBERS ? gles_block_member_block_index(&table, entry) : -1;
        return true;
    case GL_UNIFORM_OFFSET:
        *out = InBlock(list) ? offset : -1;
        return true;
    // Three outcomes: -1 outside a buffer, 0 for a buffer variable that is no array, and otherwise
    // the distance between elements of the innermost array. The matrix stride below follows the
    // same pattern.
    case GL_UNIFORM_ARRAY_STRIDE:
        *out = InBlock(list) ? (inner->kind == CPOM_KIND_ARRAY ? static_cast<GLint>(inner->element_size) : 0) : -1;
        return true;
    case GL_UNIFORM_MATRIX_STRIDE:
        *out = InBlock(list) ? (base->kind == CPOM_KIND_MATRIX ? static_cast<GLint>(cpom_matrix_row_stride(base)) : 0) : -1;
        return true;
    // Here a uniform outside a buffer reads 0 and not -1, because the answer is a truth value.
    case GL_UNIFORM_IS_ROW_MAJOR:
        *out = InBlock(list) && base->kind == CPOM_KIND_MATRIX ? static_cast<GLint>(base->row_major != 0) : 0;
        return true;
    default:
        return false;
    }
}

}  // namespace

void gles_get_active_uniformsiv(gles_context* context, GLuint program, GLsizei uniformCount,
                                const GLuint* uniformIndices, GLenum pname, GLint* params)
{
    if (uniformCount < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_COUNT_NEGATIVE);
        return;
    }
    if (uniformIndices == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    gles_program_object* p =
        gles_program_with_lock(context, program, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
    if (p == nullptr) {
        return;
    }
    const cpom_symbol_table& table = p->linked->linked->symbols;
    const uint32_t total = gles_uniform_count(&table);
    bool ok = true;
    // The indices are checked together before the first value is written, so one bad index leaves
    // the whole params array untouched. The check also meets the precondition of UniformValue.
    for (GLsizei i = 0; i < uniformCount; ++i) {
        ok = ok && uniformIndices[i] < total;
    }
    if (!ok) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INDEX_ACTIVE_UNIFORMS);
    } else {
        for (GLsizei i = 0; i < uniformCount; ++i) {
            // The name is the same for each uniform, so the loop stops at the first refusal and
            // records a single error.
            if (!UniformValue(table, uniformIndices[i], pname, &params[i])) {
                gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
                break;
            }
        }
    }
    gles_program_unlock(p);
}

// ---------------------------------------------------------------------------
// Uniform blocks.

GLuint gles_get_uniform_block_index(gles_context* context, GLuint program, const GLchar* uniformBlockName)
{
    if (uniformBlockName == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return GL_INVALID_INDEX;
    }
    GLuint index = GL_INVALID_INDEX;
    WithObject(context, program, GLES_OBJECT_PROGRAM, [&](gles_program_object* p) {
        if (p->linked != nullptr) {
            const int32_t block =
                cpom_blocks_index_by_name(&p->linked->linked->symbols.uniform_blocks, uniformBlockName);
            // A negative result means that no block has this name. GL_INVALID_INDEX is returned
            // then, as it is for an unlinked program, and in neither case is an error recorded.
            index = block >= 0 ? static_cast<GLuint>(block) : GL_INVALID_INDEX;
        }
    });
    return index;
}

void gles_get_active_uniform_block_name(gles_context* context, GLuint program, GLuint uniformBlockIndex,
                                        GLsizei bufSize, GLsizei* length, GLchar* uniformBlockName)
{
    if (bufSize >= 1 && uniformBlockName == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    // An unlinked program is GL_INVALID_VALUE here and not GL_INVALID_OPERATION as in the location
    // queries: it has no active blocks, so no block index can be valid.
    gles_program_object* p =
        gles_program_with_lock(context, program, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PROGRAM_NOT_LINKED);
    if (p == nullptr) {
        return;
    }
    const cpom_resource_list& blocks = p->linked->linked->symbols.uniform_blocks;
    // Blocks are numbered by instance, so the elements of a block array have an index of their
    // own, and the limit is instances and not active_entries.
    if (uniformBlockIndex >= blocks.instances) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_UNIFORM_BLOCK_INDEX);
    } else {
        const int32_t written = cpom_blocks_write_name(&blocks, uniformBlockIndex, uniformBlockName,
                                                       bufSize > 0 ? static_cast<uint32_t>(bufSize) : 0u);
        // A result of 0 or less is reported as length 0, so the caller never sees a negative
        // length.
        if (length != nullptr) {
            *length = written > 0 ? written : 0;
        }
    }
    gles_program_unlock(p);
}

void gles_get_active_uniform_blockiv(gles_context* context, GLuint program, GLuint uniformBlockIndex, GLenum pname,
                                     GLint* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    gles_program_object* p =
        gles_program_with_lock(context, program, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_UNIFORM_BLOCK_INDEX);
    if (p == nullptr) {
        return;
    }
    const cpom_symbol_table& table = p->linked->linked->symbols;
    const cpom_resource_list& blocks = table.uniform_blocks;
    // Checked before the switch because the binding array and the block lookups below use the
    // index directly. This path returns early and so has to unlock the program itself.
    if (uniformBlockIndex >= blocks.instances) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_UNIFORM_BLOCK_INDEX);
        gles_program_unlock(p);
        return;
    }
    // Needed only by the two queries for the referencing stages, which answer 0 when it is null.
    const cpom_type_node* node = cpom_blocks_symbol(&blocks, uniformBlockIndex);
    switch (pname) {
    // Read from the linked state and not from the symbol table, since glUniformBlockBinding can
    // change a binding after the link.
    case GL_UNIFORM_BLOCK_BINDING:
        *params = static_cast<GLint>(p->linked->block_bindings[uniformBlockIndex]);
        break;
    case GL_UNIFORM_BLOCK_DATA_SIZE:
        *params = cpom_blocks_data_size(&blocks, uniformBlockIndex);
        break;
    case GL_UNIFORM_BLOCK_NAME_LENGTH:
        *params = static_cast<GLint>(cpom_blocks_name_length_of(&blocks, uniformBlockIndex));
        break;
    case GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS:
        *params = static_cast<GLint>(cpom_blocks_member_count(&blocks, uniformBlockIndex));
        break;
    // Writes one value for each member, so params needs room for as many as
    // GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS reports. The base turns entries of the member list into
    // uniform indices: if the lists before it hold 5 entries, its entry 0 is uniform 5.
    case GL_UNIFORM_BLOCK_ACTIVE_UNIFORM_INDICES: {
        const uint32_t wanted = cpom_blocks_member_count(&blocks, uniformBlockIndex);
        const uint32_t base = gles_uniform_list_base(&table, GLES_UNIFORM_LIST_BLOCK_MEMBERS);
        cpom_blocks_collect_members(&blocks, uniformBlockIndex, base, params, wanted);
        break;
    }
    // The block's node keeps one bit for each stage, numbered as in HasStage, but for the block
    // and not for the program: a program can have a vertex stage and still answer 0 here.
    case GL_UNIFORM_BLOCK_REFERENCED_BY_VERTEX_SHADER:
        *params = node != nullptr && (node->stored_stages & (1u << CPOM_STAGE_VERTEX)) != 0 ? 1 : 0;
        break;
    case GL_UNIFORM_BLOCK_REFERENCED_BY_FRAGMENT_SHADER:
        *params = node != nullptr && (node->stored_stages & (1u << CPOM_STAGE_FRAGMENT)) != 0 ? 1 : 0;
        break;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        break;
    }
    gles_program_unlock(p);
}

void gles_uniform_block_binding(gles_context* context, GLuint program, GLuint uniformBlockIndex,
                                GLuint uniformBlockBinding)
{
    gles_program_object* p =
        gles_program_with_lock(context, program, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PROGRAM_NOT_LINKED);
    if (p == nullptr) {
        return;
    }
    // The index is tested before the binding point, so it decides the message when both are wrong.
    // Valid binding points run from 0 to GLES_MAX_UNIFORM_BUFFER_BINDINGS - 1. After either error
    // the old binding stays in place.
    if (uniformBlockIndex >= p->linked->block_count) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_UNIFORM_BLOCK_INDEX);
    } else if (uniformBlockBinding >= GLES_MAX_UNIFORM_BUFFER_BINDINGS) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_BINDING_POINT);
    } else {
        // Changes the linked state while the program is still locked, so a query of the binding
        // that takes the same lock sees either the old value or the new one.
        gles_linked_state_set_block_binding(p->linked, uniformBlockIndex, uniformBlockBinding);
    }
    gles_program_unlock(p);
}
