/*
 * Links the attached shaders into a linked program, compiling them first unless their binaries can
 * come from the blob cache. cpom_program_link drives the sequence: it derives a key, tries the
 * cached record, otherwise runs the compiler in one pass or, for exactly a vertex and fragment
 * pair, in two, stores the result and passes the binaries to the executable linker. A failure that
 * involved cached data is tried a second time. The program object carries the state between these
 * steps without a lock, so two threads must not link the same program at once.
 */
#include "gles/cpom/cpom_program.h"

#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/cpom/cpom_blob_cache.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/link/cpom_link_later.h"
#include "gles/cpom/link/cpom_locations.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "umd/utils/core/sha1.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint16_t bit(uint32_t stage)
{
    return static_cast<uint16_t>(1u << stage);
}
constexpr uint16_t VERTEX = bit(CPOM_STAGE_VERTEX);
constexpr uint16_t TESS_CONTROL = bit(CPOM_STAGE_TESS_CONTROL);
constexpr uint16_t TESS_EVAL = bit(CPOM_STAGE_TESS_EVAL);
constexpr uint16_t GEOMETRY = bit(CPOM_STAGE_GEOMETRY);
constexpr uint16_t FRAGMENT = bit(CPOM_STAGE_FRAGMENT);
constexpr uint16_t COMPUTE = bit(CPOM_STAGE_COMPUTE);
constexpr uint16_t VERTEX_FRAGMENT = VERTEX | FRAGMENT;

// Link tasks of the compiler.
enum : uint32_t {
    // Each value is a single bit, yet a task word carries just one of them;
    // cpom_program_link_tasks makes the choice and sets the order.
    TASK_XFB_VERTEX = 0x10000,
    TASK_XFB_TESS_EVAL = 0x20000,
    TASK_VERTEX_SEPARATE = 0x4000,
    TASK_TESS_GEOMETRY = 0x8000,
    TASK_TESS_EVAL_LAST = 0x100000,
    TASK_VERTEX_LAST = 0x200000,
    TASK_TESS_CONTROL = 0x400000,
    TASK_TESS_EVAL = 0x800000,
    TASK_GEOMETRY = 0x1000000,
    TASK_FRAGMENT_OR_COMPUTE = 0x2000000,
};

// Multi-shader compile modes: the first pass of a vertex+fragment pair
// (from binaries or sources) gives intermediate texts, the second pass
// binaries; every other combination compiles in one pass.
enum : uint32_t {
    // The bit of value 8 marks a pass that gives binaries: 12 and 15 contain it, 4 and 7 do not.
    // cpom_program_multi_compile tests that bit, so a new mode has to respect it.
    MODE_PAIR_FIRST_BINARIES = 4,
    MODE_PAIR_FIRST_SOURCES = 7,
    MODE_PAIR_SECOND = 8,
    MODE_ONE_PASS_BINARIES = 12,
    MODE_ONE_PASS_SOURCES = 15,
};

const char SEPARATOR[] = "~sep~";  // hashed with its NUL
// Serialised sizes, independent of any struct layout: 8 + 8 + 20 + 4 + 8 = 48 bytes, matching the
// offsets 0, 8, 16, 36 and 40 that the store and the load use.
constexpr uint32_t STAGE_ENTRY_SIZE = 48;
constexpr uint32_t TRAILER_ENTRY_SIZE = 24;
constexpr uint32_t NAME_LIMIT = CPOM_NAME_COMPARE_LIMIT;

void hash(UtilsSha1Context* sha, const void* bytes, uint64_t size)
{
    UtilsSha1Update(sha, static_cast<const unsigned char*>(bytes), static_cast<uint32_t>(size));
}

// Marks the end of one part of a key. Without it, bytes could move from one part to its neighbour
// and still give the same digest.
void hash_separator(UtilsSha1Context* sha)
{
    hash(sha, SEPARATOR, sizeof(SEPARATOR));
}

// Each binding in dictionary order: the name, then the location as 8 bytes
// when it is not 0.
void hash_bindings(UtilsSha1Context* sha, const cmpbe_strdict* bindings)
{
    if (bindings == nullptr) {
        return;
    }
    cmpbe_strdict_iter iterator;
    cmpbe_strdict_iter_init(&iterator, bindings);
    for (;;) {
        uint64_t location = 0;
        const cmpbe_strdict_key key = cmpbe_strdict_iter_next(&iterator, &location);
        if (key.key == nullptr) {
            break;
        }
        hash(sha, key.key, key.length);
        if (location != 0) {
            hash(sha, &location, sizeof(location));
        }
    }
}

void hash_varyings(UtilsSha1Context* sha, const cpom_xfb_varyings* varyings)
{
    if (varyings == nullptr) {
        return;
    }
    hash(sha, &varyings->buffer_mode, sizeof(varyings->buffer_mode));
    // A record without a name array still contributes its buffer mode. Each name is measured up to
    // NAME_LIMIT, so an unterminated one cannot run on.
    for (uint32_t i = 0; i < varyings->count && varyings->names != nullptr; ++i) {
        const char* name = varyings->names[i] != nullptr ? varyings->names[i] : "";
        const size_t length = strnlen(name, NAME_LIMIT);
        hash(sha, name, length);
        // One further byte after each name keeps the list ab, c apart from the list a, bc.
        hash(sha, "", 1);
    }
}

bool shader_has_source(const cpom_shader* shader)
{
    return shader->source != nullptr && shader->source_size != 0;
}

// The varyings list the compiler reads: an 8-byte head holding the address
// of the first node's link word, then nodes {name, link}, each link holding
// the address of the next node's link word (null at the end).
struct varying_node {
    const char* name;
    void* link;
};
struct varying_list {
    void* head;
    varying_node nodes[1];
};

// The head and the nodes share one block, so a single cpom_free releases the list, while the names
// stay with the varyings record. The struct already contains one node, so three names need room
// for two more.
varying_list* varying_list_create(const cpom_xfb_varyings* varyings)
{
    const uint32_t count = varyings->count;
    auto* list = static_cast<varying_list*>(
        cpom_calloc(1, sizeof(varying_list) + (count > 0 ? count - 1 : 0) * sizeof(varying_node)));
    if (list == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) {
        list->nodes[i].name = varyings->names != nullptr ? varyings->names[i] : nullptr;
        // The link leads to the next link word and not to the start of the next node, so a node's
        // name lies one pointer before the address its predecessor holds.
        list->nodes[i].link = i + 1 < count ? &list->nodes[i + 1].link : nullptr;
    }
    list->head = count > 0 ? &list->nodes[0].link : nullptr;
    return list;
}

// Frees the binaries the shaders own but detaches borrowed ones as well, so that a later link
// cannot pick up part of an abandoned set.
void drop_attached_binaries(cpom_program* program)
{
    for (cpom_shader* shader : program->shaders) {
        if (shader != nullptr) {
            if (shader->binary_owned != 0) {
                cpom_free(shader->binary);
            }
            shader->binary = nullptr;
            shader->binary_size = 0;
            shader->binary_owned = 0;
        }
    }
}

// One input of a multi-shader compile.
struct compile_entry {
    cpom_stage stage;
    const void* input;
    uint64_t size;
    cmpbe_v2_stage compiler_stage;
    cmpbe_v2_options options;
    // Nonzero once the stage's binary came from the cache; the second pass then passes
    // CMPBE_V2_STAGE_SKIP for it and leaves its shader alone.
    uint8_t done;
};

// The arrays run in parallel: index i means the same shader in entries, sources, sizes, stages and
// infos, and the records of the compiler's result follow that index too.
struct compile_inputs {
    compile_entry entries[CPOM_STAGE_COUNT];
    uint32_t count;
    cmpbe_v2_compile_context context;
    cmpbe_v2_shader_info infos[CPOM_STAGE_COUNT];
    const void* sources[CPOM_STAGE_COUNT];
    uint64_t sizes[CPOM_STAGE_COUNT];
    uint32_t stages[CPOM_STAGE_COUNT];
    cmpbe_v2_spec_state tasks[CPOM_MAX_LINK_TASKS];
    uint32_t task_count;
};

// Runs the compiler's multi-shader compile over the prepared entries.  In
// the modes that include 8 the binaries of the entries not yet done are
// attached to their shaders; modes 4 and 7 keep the result for the caller.
int cpom_program_multi_compile(cpom_program* program, compile_inputs& in, uint32_t mode,
                               cmpbe_v2_compilation_result** kept)
{
    *kept = nullptr;
    for (uint32_t i = 0; i < in.count; ++i) {
        in.sources[i] = in.entries[i].input;
        in.sizes[i] = in.entries[i].size;
        in.stages[i] = in.entries[i].done != 0 ? CMPBE_V2_STAGE_SKIP : in.entries[i].compiler_stage;
        // This points into the entries array, so the inputs must stay where they are until the
        // compile returns.
        in.infos[i].options = &in.entries[i].options;
    }
    cmpbe_v2_compilation_result* result = nullptr;
    const int status = cmpbe_v2_compile_multiple_shaders(&in.context, in.count, in.sources, in.sizes, in.stages,
                                                         in.infos, mode, in.task_count, in.tasks, &result);
    // A status of 0 is not enough: the records must exist and cover each entry, because the loop
    // below and the caller index them by entry.
    if (status != 0 || result == nullptr || result->records == nullptr || result->record_count < in.count) {
        // The first message the compiler gave becomes the program's log.
        const char* message = result != nullptr ? result->message : nullptr;
        if (message != nullptr) {
            const uint64_t length = strlen(message);
            // The message belongs to the result, so it has to be copied into the log before the
            // result is freed below.
            cpom_info_log_clear(&program->info_log);
            if (cpom_info_log_reserve(&program->info_log, length) == GLES_STATUS_OK) {
                cpom_info_log_append_raw(&program->info_log, message, length);
            }
        }
        if (result != nullptr) {
            cmpbe_v2_free_compilation_result(result);
        }
        return GLES_STATUS_FAILED;
    }
    if ((mode & MODE_PAIR_SECOND) == 0) {
        *kept = result;
        return GLES_STATUS_OK;
    }
    int rc = GLES_STATUS_OK;
    for (uint32_t i = 0; i < in.count && rc == GLES_STATUS_OK; ++i) {
        if (in.entries[i].done != 0) {
            continue;
        }
        const cmpbe_v2_compiled_shader& record = result->records[i];
        cpom_shader* shader = program->shaders[in.entries[i].stage];
        // cpom_alloc takes a 32-bit size, so a longer code size would be cut down to a block too
        // small for the copy; empty code would get no block.
        if (record.code == nullptr || record.code_size == 0 || record.code_size > UINT32_MAX) {
            rc = GLES_STATUS_FAILED;
            break;
        }
        auto* copy = static_cast<uint8_t*>(cpom_alloc(static_cast<uint32_t>(record.code_size)));
        if (copy == nullptr) {
            rc = GLES_STATUS_NO_MEMORY;
            break;
        }
        if (memcpy_s(copy, record.code_size, record.code, record.code_size) != 0) {
            CDBG_ERROR(CDBG_MODULE_CPOM, "memcpy_failed");
            cpom_free(copy);
            rc = GLES_STATUS_COPY_FAILED;
            break;
        }
        // The shader takes over the copy, with 1 as the owned argument, so it is not freed here.
        cpom_shader_set_binary(shader, copy, record.code_size, 1);
        shader->link_flag = record.flag;
    }
    // The code has been copied, so the result can go. After a failure, shaders handled earlier
    // still hold new binaries until cpom_program_compile_stages drops them.
    cmpbe_v2_free_compilation_result(result);
    return rc;
}

// Each attached stage's attached binary, by stage.
void cpom_program_collect_binaries(const cpom_program* program, cpom_stage_binary* binaries)
{
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        const cpom_shader* shader = program->shaders[stage];
        // Lends the shader's pointer without copying; a stage without a shader keeps what the
        // caller put in the array.
        if (shader != nullptr) {
            binaries[stage].data = shader->binary;
            binaries[stage].size = static_cast<uint32_t>(shader->binary_size);
        }
    }
}

// The key of a vertex+fragment stage after the first pass: its
// intermediate text, the varyings and the attribute bindings.
void pair_stage_key(const cpom_program* program, const void* text, uint64_t size, uint8_t* out)
{
    // The key starts from the compiled text, so two sources that give the same text share a key.
    // Both separators are hashed even without varyings, which keeps the parts in place.
    UtilsSha1Context sha;
    cpom_cache_key_begin(&sha);
    hash(&sha, text, size);
    hash_separator(&sha);
    const cpom_xfb_varyings* varyings = program->varyings;
    if (varyings != nullptr && varyings->count != 0) {
        hash_varyings(&sha, varyings);
    }
    hash_separator(&sha);
    hash_bindings(&sha, program->attribute_bindings);
    cpom_cache_key_end(&sha, out, CPOM_KEY_SIZE);
}

int cpom_program_link_attempt(cctx_context* context, cpom_program* program, cpom_linked_program* linked,
                              const cmpbe_strdict* bindings, const cpom_xfb_varyings* varyings,
                              const cpom_compiler_context* compiler_context)
{
    linked->separable = program->separable;
    linked->internal = program->internal;
    // Uses the argument, not program->varyings: a compute program gives 0 here even if a varyings
    // list was set on it.
    linked->has_xfb_varyings = varyings != nullptr && varyings->count != 0 ? 1 : 0;
    bool skip_compile = false;
    // Without a compiler context nothing is cached, whatever an earlier
    // link with one decided.
    program->cacheable = 0;
    if (compiler_context != nullptr) {
        bool cacheable = cpom_stage_combination_cacheable(program->stage_mask) != 0;
        // One attached shader that is unusable or came without source rules out caching for the
        // whole program.
        for (const cpom_shader* shader : program->shaders) {
            if (shader != nullptr && (shader->usable == 0 || !shader_has_source(shader))) {
                cacheable = false;
            }
        }
        program->cacheable = cacheable ? 1 : 0;
        if (cacheable) {
            // A key given through cpom_program_set_key is taken as it is; otherwise the computed
            // key goes into the same field.
            if (program->key_provided == 0) {
                cpom_program_compute_key(program, program->key);
            }
            // A hit has already attached the stage binaries, so the compiler can be left out. With
            // app_source set the stages are compiled all the same.
            if (cpom_link_cache_load(context, compiler_context, program, program->key) != 0) {
                program->cache_hit = 1;
                skip_compile = program->app_source == 0;
            }
        }
    }
    // A program marked prebuilt skips the compiler too, which means its binaries must already be
    // attached to the shaders.
    if (!skip_compile && (program->cache_hit != 0 || program->prebuilt != 0) && program->app_source == 0) {
        skip_compile = true;
    }
    if (!skip_compile) {
        const cpom_shader* vertex = program->shaders[CPOM_STAGE_VERTEX];
        const cpom_shader* fragment = program->shaders[CPOM_STAGE_FRAGMENT];
        // The per-shader compile results serve as input only when all four flags of the pair agree
        // and the fragment shader's option70 is 0. In the retry, bypass_cache forces the sources.
        const bool use_binaries = vertex != nullptr && fragment != nullptr &&
                                  fragment->compile_flag == fragment->link_flag &&
                                  vertex->compile_flag == vertex->link_flag &&
                                  vertex->compile_flag == fragment->compile_flag && fragment->option70 == 0 &&
                                  program->bypass_cache == 0;
        const int rc = cpom_program_compile_stages(context, program, use_binaries ? 1 : 0, compiler_context);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        // Stored under the key the load above tried. The store reports nothing, so a record that
        // could not be written does not fail the link.
        if (program->cacheable != 0) {
            cpom_link_cache_store(context, compiler_context, program, program->key);
        }
    }
    // The fragment executable is present here, because the linked program was created from the
    // same stage mask.
    if (program->shaders[CPOM_STAGE_FRAGMENT] != nullptr) {
        cpom_stage_executable_set_option70(linked->executables[CPOM_STAGE_FRAGMENT],
                                           program->shaders[CPOM_STAGE_FRAGMENT]->option70);
    }
    // Zeroed, so a stage without a shader reaches the executable linker with null data and size 0.
    cpom_stage_binary binaries[CPOM_STAGE_COUNT] = {};
    cpom_program_collect_binaries(program, binaries);
    return cpom_link_executables(context, linked, program->stage_mask, binaries, CPOM_STAGE_COUNT, bindings, varyings,
                                 program->link_params, &program->info_log);
}

bool any_shader_cache_hit(const cpom_program* program)
{
    for (const cpom_shader* shader : program->shaders) {
        if (shader != nullptr && shader->cache_hit != 0) {
            return true;
        }
    }
    return false;
}

void linked_program_destroy_callback(cpom_linked_program* program)
{
    cpom_linked_program_destroy(program);
}

void free_linked_list(cpom_linked_list* list)
{
    cpom_free(list->nodes);
    list->nodes = nullptr;
    list->count = 0;
    list->active = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Program objects.

cpom_program* cpom_program_create(cctx_context* /*context*/)
{
    auto* program = static_cast<cpom_program*>(cpom_calloc(1, sizeof(cpom_program)));
    if (program != nullptr) {
        cpom_info_log_init(&program->info_log);
    }
    return program;
}

void cpom_program_destroy(cpom_program* program)
{
    if (program == nullptr) {
        return;
    }
    for (cpom_shader*& shader : program->shaders) {
        if (shader != nullptr) {
            cpom_shader_release(shader);
            shader = nullptr;
        }
    }
    // The bindings, varyings and link parameters are borrowed from the caller and are not freed
    // with the program.
    cpom_info_log_clear(&program->info_log);
    cpom_free(program);
}

void cpom_program_attach_shader(cpom_program* program, cpom_shader* shader)
{
    // Any other type goes to the compute slot.
    const uint32_t mapped = cpom_shader_stage(shader->type);
    const uint32_t stage = mapped < CPOM_STAGE_COUNT ? mapped : static_cast<uint32_t>(CPOM_STAGE_COMPUTE);
    // Retained before the old shader is released, so attaching the shader that is already in the
    // slot cannot destroy it in between. The mask bit changes only for an empty slot, as a
    // replacement leaves the stage present.
    cpom_shader_retain(shader);
    if (program->shaders[stage] != nullptr) {
        cpom_shader_release(program->shaders[stage]);
    } else {
        program->stage_mask = static_cast<uint16_t>(program->stage_mask | bit(stage));
    }
    program->shaders[stage] = shader;
    program->linked = 0;
}

void cpom_program_set_attrib_bindings(cpom_program* program, const cmpbe_strdict* bindings)
{
    // Only the pointer is kept, so the dictionary must stay valid through the next link. The
    // varyings and the link parameters set below follow the same rule.
    program->attribute_bindings = bindings;
    program->linked = 0;
}

void cpom_program_set_xfb_varyings(cpom_program* program, const cpom_xfb_varyings* varyings)
{
    program->varyings = varyings;
    program->linked = 0;
}

void cpom_program_set_link_params(cpom_program* program, const uint32_t* params)
{
    program->link_params = params;
    program->linked = 0;
}

void cpom_program_set_link_mode(cpom_program* program, uint8_t separable)
{
    program->separable = separable;
}

void cpom_program_set_internal(cpom_program* program, uint8_t flag)
{
    program->internal = flag;
}

void cpom_program_set_variant(cpom_program* program, uint32_t number)
{
    program->variant = number;
}

void cpom_program_set_from_binaries(cpom_program* program, uint8_t flag)
{
    program->prebuilt = flag;
}

void cpom_program_set_key(cpom_program* program, uint8_t provided, const uint8_t* key, uint32_t length)
{
    program->key_provided = provided;
    if (provided != 0 && key != nullptr) {
        // A longer key is cut to CPOM_KEY_SIZE, while a shorter one replaces just the front of the
        // field and leaves the bytes behind it as they were.
        const uint32_t n = length < CPOM_KEY_SIZE ? length : CPOM_KEY_SIZE;
        if (memcpy_s(program->key, sizeof(program->key), key, n) != 0) {
            cpom_log_copy_failure();
        }
    }
}

cpom_shader* cpom_program_get_shader(cpom_shader* const* slots, cpom_stage stage)
{
    // An out-of-range stage gives null instead of reading past the slots.
    return stage < CPOM_STAGE_COUNT ? slots[stage] : nullptr;
}

const char* cpom_program_get_info_log(const cpom_program* program, uint64_t* length)
{
    const char* text = cpom_info_log_text(&program->info_log);
    // When the log has text of its own, its recorded length is used; any other text is measured
    // with strlen, and no text at all gives 0.
    if (length != nullptr) {
        *length = program->info_log.text != nullptr ? program->info_log.length
                  : text != nullptr                 ? strlen(text)
                                                    : 0;
    }
    return text;
}

uint8_t cpom_program_is_linked(const cpom_program* program)
{
    return program->linked;
}

int cpom_stage_combination_cacheable(uint16_t stage_mask)
{
    // The mask must equal one of these sets exactly. Fragment without vertex, or vertex with
    // tessellation control but no evaluation stage, falls to the default and is not cached.
    switch (stage_mask) {
    case COMPUTE:
    case VERTEX:
    case VERTEX_FRAGMENT:
    case VERTEX | TESS_CONTROL | TESS_EVAL:
    case VERTEX | GEOMETRY:
    case VERTEX | TESS_CONTROL | TESS_EVAL | GEOMETRY:
    case VERTEX | TESS_CONTROL | TESS_EVAL | FRAGMENT:
    case VERTEX | GEOMETRY | FRAGMENT:
    case VERTEX | TESS_CONTROL | TESS_EVAL | GEOMETRY | FRAGMENT:
        return 1;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// The link sequence.

int cpom_program_link(cctx_context* context, cpom_program* program, cpom_linked_program** out,
                      const cpom_compiler_context* compiler_context)
{
    // Reset before any check, so that each early return leaves the program unlinked.
    program->linked = 0;
    program->cache_hit = 0;
    *out = nullptr;
    if (program->stage_mask == 0) {
        // No shaders, or an unusable one below, returns the success status with a null result.
        // Callers have to look at the result or the linked flag as well as the status.
        return GLES_STATUS_OK;
    }
    for (const cpom_shader* shader : program->shaders) {
        if (shader != nullptr && shader->usable == 0) {
            return GLES_STATUS_OK;
        }
    }
    const uint16_t mask = program->stage_mask;
    // Inputs the stages cannot use are held back: bindings need a vertex stage, and varyings need
    // one of the four stages ahead of fragment.
    const cmpbe_strdict* bindings = (mask & VERTEX) != 0 ? program->attribute_bindings : nullptr;
    const cpom_xfb_varyings* varyings =
        (mask & (VERTEX | TESS_CONTROL | TESS_EVAL | GEOMETRY)) != 0 ? program->varyings : nullptr;
    cpom_info_log_clear(&program->info_log);

    cpom_linked_program* linked = cpom_linked_program_create(context, mask);
    if (linked == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    int rc = cpom_program_link_attempt(context, program, linked, bindings, varyings, compiler_context);
    // The second condition covers a shader whose own compile result came from the cache although
    // the program record was not found. The second attempt's status is final, so there is no
    // further round.
    if (rc != GLES_STATUS_OK && (program->cache_hit != 0 || any_shader_cache_hit(program))) {
        // Cached data may be stale: link once more from the sources alone.
        cpom_info_log_clear(&program->info_log);
        program->cache_hit = 0;
        // While set, this turns off the lookups in cpom_link_cache_load and in the pair compile.
        // It is cleared on both ways out, so that the next link may use the cache again.
        program->bypass_cache = 1;
        drop_attached_binaries(program);
        // The failed attempt may have filled part of the linked program, so the retry starts with
        // a new one.
        cpom_linked_program_release(linked);
        linked = cpom_linked_program_create(context, mask);
        if (linked == nullptr) {
            program->bypass_cache = 0;
            return GLES_STATUS_NO_MEMORY;
        }
        rc = cpom_program_link_attempt(context, program, linked, bindings, varyings, compiler_context);
        program->bypass_cache = 0;
    }
    if (rc != GLES_STATUS_OK) {
        cpom_linked_program_release(linked);
        return rc;
    }
    // The caller receives the reference the linked program was created with and has to release it.
    program->linked = 1;
    *out = linked;
    return GLES_STATUS_OK;
}

// Returns the number of tasks written. The largest set has eight, for example a separable program
// with all five graphics stages: seven from the separable branch and the fragment task.
// CPOM_MAX_LINK_TASKS and the caller's array must hold that many.
uint32_t cpom_program_link_tasks(const cpom_program* program, const void* varyings_list, cpom_link_task* tasks)
{
    const uint16_t mask = program->stage_mask;
    const bool vertex = (mask & VERTEX) != 0;
    const bool tess_control = (mask & TESS_CONTROL) != 0;
    const bool tess_eval = (mask & TESS_EVAL) != 0;
    const bool geometry = (mask & GEOMETRY) != 0;
    uint32_t words[CPOM_MAX_LINK_TASKS];
    uint32_t n = 0;
    const cpom_xfb_varyings* varyings = program->varyings;
    // Feedback gets its own task only without a geometry stage, and tessellation evaluation takes
    // precedence over vertex because it runs later.
    if (varyings != nullptr && varyings->count != 0 && !geometry) {
        if (tess_eval) {
            words[n++] = TASK_XFB_TESS_EVAL;
        } else if (vertex) {
            words[n++] = TASK_XFB_VERTEX;
        }
    }
    // The neighbouring stages may come from other programs, so each stage gets a task for each
    // role it might play. Vertex with fragment gives TASK_VERTEX_SEPARATE, TASK_VERTEX_LAST and
    // TASK_FRAGMENT_OR_COMPUTE.
    if (program->separable != 0) {
        if (vertex) {
            words[n++] = TASK_VERTEX_SEPARATE;
        }
        if (tess_eval) {
            words[n++] = TASK_TESS_GEOMETRY;
            words[n++] = TASK_TESS_EVAL_LAST;
        }
        if (vertex) {
            words[n++] = TASK_VERTEX_LAST;
        }
        if (tess_control) {
            words[n++] = TASK_TESS_CONTROL;
        }
        if (tess_eval) {
            words[n++] = TASK_TESS_EVAL;
        }
        if (geometry) {
            words[n++] = TASK_GEOMETRY;
        }
    } else {
        // Here the neighbours are known and one role per stage is enough in the simple case:
        // vertex with fragment gives TASK_VERTEX_LAST and TASK_FRAGMENT_OR_COMPUTE. Vertex with
        // both tessellation stages gives TASK_VERTEX_SEPARATE, TASK_TESS_EVAL_LAST,
        // TASK_TESS_CONTROL and TASK_TESS_EVAL.
        if (tess_eval && geometry) {
            words[n++] = TASK_TESS_GEOMETRY;
        }
        if (tess_eval || geometry) {
            words[n++] = TASK_VERTEX_SEPARATE;
        }
        if (tess_eval && !geometry) {
            words[n++] = TASK_TESS_EVAL_LAST;
        }
        if (vertex && !tess_eval && !geometry) {
            words[n++] = TASK_VERTEX_LAST;
        }
        if (tess_eval) {
            words[n++] = TASK_TESS_CONTROL;
        }
        if (tess_eval && !geometry) {
            words[n++] = TASK_TESS_EVAL;
        }
        if (geometry) {
            words[n++] = TASK_GEOMETRY;
        }
    }
    if (program->internal == 0 && (mask & (FRAGMENT | COMPUTE)) != 0) {
        words[n++] = TASK_FRAGMENT_OR_COMPUTE;
    }
    // All tasks carry the same borrowed bindings and varyings list, so both must live until the
    // last compile pass has finished.
    for (uint32_t i = 0; i < n; ++i) {
        tasks[i].word = words[i];
        tasks[i].bindings = program->attribute_bindings;
        tasks[i].varyings = varyings_list;
        tasks[i].buffer_mode = varyings != nullptr ? varyings->buffer_mode : 0;
    }
    return n;
}

int cpom_program_compile_stages(cctx_context* context, cpom_program* program, int use_binaries,
                                const cpom_compiler_context* compiler_context)
{
    auto* in = static_cast<compile_inputs*>(cpom_calloc(1, sizeof(compile_inputs)));
    if (in == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const cpom_shader* vertex = program->shaders[CPOM_STAGE_VERTEX];
    const cpom_shader* fragment = program->shaders[CPOM_STAGE_FRAGMENT];
    const bool pair_flags = vertex != nullptr && fragment != nullptr && vertex->compile_flag != 0 &&
                            fragment->compile_flag != 0;
    int rc = GLES_STATUS_OK;
    // Counts down to 0, so the counter has to be signed. For a vertex and fragment program the
    // fragment shader becomes entry 0 and the vertex shader entry 1.
    for (int stage = CPOM_STAGE_FRAGMENT; stage >= 0 && rc == GLES_STATUS_OK; --stage) {
        cpom_shader* shader = program->shaders[stage];
        // A shader without source adds no entry, so an entry's index is not its stage; entry.stage
        // leads back to the shader.
        if (shader == nullptr || shader->source_size == 0) {
            continue;
        }
        compile_entry& entry = in->entries[in->count];
        entry.stage = cpom_stage_at(static_cast<uint32_t>(stage));
        if (use_binaries != 0) {
            if (shader->compiled == nullptr) {
                // A missing compile result is made on demand, with no compiler context passed.
                // Success without a result is turned into a failure, because the entry would have
                // no input.
                rc = cpom_shader_compile_source(context, shader, nullptr);
                if (rc == GLES_STATUS_OK && shader->compiled == nullptr) {
                    rc = GLES_STATUS_FAILED;
                }
                if (rc != GLES_STATUS_OK) {
                    break;
                }
            }
            entry.input = shader->compiled;
            entry.size = shader->compiled_size;
        } else if (program->app_source != 0 && shader->app_source != nullptr) {
            // The application's source takes precedence when the program asks for it, and it needs
            // its own string lengths, since those of shader->source describe another text.
            entry.input = shader->app_source;
            entry.size = shader->app_source_size;
            cpom_shader_describe_strings(&in->infos[in->count], shader->app_count, shader->app_lengths,
                                         shader->app_source_size);
        } else {
            entry.input = shader->source;
            entry.size = shader->source_size;
            cpom_shader_describe_strings(&in->infos[in->count], shader->string_count, shader->lengths,
                                         shader->source_size);
        }
        cmpbe_v2_init_options(&entry.options);
        rc = cpom_shader_set_compiler_options(context, shader, &entry.options);
        if (rc != GLES_STATUS_OK) {
            break;
        }
        // This call reports failure with 0, unlike the status functions around it.
        if (cmpbe_v2_set_option_value(&entry.options, CPOM_OPTION_70, shader->option70) == 0) {
            rc = GLES_STATUS_FAILED;
            break;
        }
        in->infos[in->count].gles_flag = pair_flags ? 1 : 0;
        entry.compiler_stage = cpom_shader_compiler_stage(shader->type);
        // Counted only once the entry is complete, so a break above leaves a half-filled entry
        // outside the compile.
        ++in->count;
    }
    // No entries without an error is a success with nothing compiled. An error also detaches the
    // binaries, so that old ones do not stay behind a failed compile.
    if (rc != GLES_STATUS_OK || in->count == 0) {
        cpom_free(in);
        if (rc != GLES_STATUS_OK) {
            drop_attached_binaries(program);
        }
        return rc;
    }
    varying_list* varyings = nullptr;
    if (program->varyings != nullptr && program->varyings->count != 0) {
        // The tasks hold the address of this list, so it is freed only after the last compile
        // pass.
        varyings = varying_list_create(program->varyings);
        if (varyings == nullptr) {
            cpom_free(in);
            return GLES_STATUS_NO_MEMORY;
        }
    }
    cpom_link_task tasks[CPOM_MAX_LINK_TASKS];
    in->task_count = cpom_program_link_tasks(program, varyings, tasks);
    for (uint32_t i = 0; i < in->task_count; ++i) {
        in->tasks[i].identifier = tasks[i].word;
        in->tasks[i].dictionary = tasks[i].bindings;
        in->tasks[i].name_list = tasks[i].varyings;
        in->tasks[i].mode = tasks[i].buffer_mode;
    }
    in->context.alloc = cpom_alloc;
    in->context.release = cpom_free;
    in->context.stages_first = 1;

    // Taken for exactly these two stages; with a geometry or tessellation stage beside them the
    // program goes through the one-pass branch.
    if (program->stage_mask == VERTEX_FRAGMENT) {
        cmpbe_v2_compilation_result* first = nullptr;
        rc = cpom_program_multi_compile(program, *in,
                                        use_binaries != 0 ? MODE_PAIR_FIRST_BINARIES : MODE_PAIR_FIRST_SOURCES, &first);
        bool all_hit = rc == GLES_STATUS_OK;
        for (uint32_t i = 0; rc == GLES_STATUS_OK && i < in->count; ++i) {
            const cmpbe_v2_compiled_shader& record = first->records[i];
            compile_entry& entry = in->entries[i];
            cpom_shader* shader = program->shaders[entry.stage];
            // The second pass reads this text where it lies in the first result, which is why that
            // result is freed only after the second pass.
            entry.input = record.code;
            entry.size = record.code_size;
            // The input is now a single text from the compiler, so the string lengths of the
            // original source no longer describe it.
            cpom_shader_describe_strings(&in->infos[i], 0, nullptr, 0);
            if (program->cacheable != 0) {
                // The key goes into link_key, which cpom_link_cache_store_stage uses later. It is
                // computed even when bypass_cache prevents the lookup, because the store after a
                // retry needs it.
                pair_stage_key(program, record.code, record.code_size, shader->link_key);
                uint32_t found = 0;
                if (program->bypass_cache == 0) {
                    cpom_blob_cache_load(context, compiler_context, shader, CPOM_BLOB_STAGE_BINARY, &found);
                }
                if (found != 0) {
                    program->cache_hit = 1;
                    entry.done = 1;
                }
            }
            // If the vertex stage hits and the fragment stage misses, the second pass runs with
            // vertex marked as skipped; if both hit, it does not run.
            all_hit = all_hit && entry.done != 0;
        }
        if (rc == GLES_STATUS_OK && !all_hit) {
            cmpbe_v2_compilation_result* unused = nullptr;
            rc = cpom_program_multi_compile(program, *in, MODE_PAIR_SECOND, &unused);
        }
        if (first != nullptr) {
            cmpbe_v2_free_compilation_result(first);
        }
    } else {
        cmpbe_v2_compilation_result* unused = nullptr;
        rc = cpom_program_multi_compile(program, *in,
                                        use_binaries != 0 ? MODE_ONE_PASS_BINARIES : MODE_ONE_PASS_SOURCES, &unused);
        // One pass leaves no intermediate text to build a key from, so each stage's key is the
        // digest of its finished binary. Identical binaries therefore share one cache entry.
        if (rc == GLES_STATUS_OK && program->cacheable != 0) {
            static const uint32_t order[] = {CPOM_STAGE_FRAGMENT,  CPOM_STAGE_GEOMETRY,     CPOM_STAGE_TESS_EVAL,
                                             CPOM_STAGE_TESS_CONTROL, CPOM_STAGE_VERTEX, CPOM_STAGE_COMPUTE};
            for (uint32_t stage : order) {
                cpom_shader* shader = program->shaders[stage];
                if (shader != nullptr && shader->binary != nullptr) {
                    UtilsSha1Context sha;
                    cpom_cache_key_begin(&sha);
                    hash(&sha, shader->binary, shader->binary_size);
                    cpom_cache_key_end(&sha, shader->link_key, CPOM_KEY_SIZE);
                }
            }
        }
    }
    cpom_free(varyings);
    cpom_free(in);
    // The compile may have stopped after some shaders got new binaries, so all are dropped
    // together.
    if (rc != GLES_STATUS_OK) {
        drop_attached_binaries(program);
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Linked programs.

cpom_linked_program* cpom_linked_program_create(cctx_context* context, uint16_t stage_mask)
{
    auto* program = static_cast<cpom_linked_program*>(cpom_calloc(1, sizeof(cpom_linked_program)));
    if (program == nullptr) {
        return nullptr;
    }
    // The callback and the count are set before the first step that can fail, because the failure
    // paths below release the half-built object through them.
    program->destroy = linked_program_destroy_callback;
    program->reference_count = 1;
    cpom_symbol_table_init(&program->symbols);
    program->symbols.active = 1;
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        if ((stage_mask & bit(stage)) == 0) {
            continue;
        }
        program->executables[stage] = cpom_stage_executable_create(context, cpom_stage_slot_at(stage));
        if (program->executables[stage] == nullptr) {
            cpom_linked_program_release(program);
            return nullptr;
        }
        // Set only after the executable exists, so a bit in the mask means a filled slot even when
        // a later stage fails.
        program->stage_mask = static_cast<uint16_t>(program->stage_mask | bit(stage));
    }
    if ((stage_mask & GEOMETRY) != 0) {
        for (auto& pair : program->geometry_words) {
            pair[0] = 4;
            pair[1] = 4;
        }
        for (uint32_t& word : program->aux_params) {
            word = CPOM_GEOMETRY_AUX_PARAM_START;
        }
        // A geometry program also needs executables in the slots from CPOM_AUX_FIRST on. Their
        // bits go into aux_mask, which keeps stage_mask to the stages asked for.
        for (uint32_t slot = CPOM_AUX_FIRST; slot < CPOM_STAGE_SLOT_COUNT; ++slot) {
            program->executables[slot] = cpom_stage_executable_create(context, cpom_stage_slot_at(slot));
            if (program->executables[slot] == nullptr) {
                cpom_linked_program_release(program);
                return nullptr;
            }
            program->aux_mask = static_cast<uint16_t>(program->aux_mask | (1u << slot));
        }
    }
    program->has_xfb_varyings = 0;
    return program;
}

void cpom_linked_program_destroy(cpom_linked_program* program)
{
    if (program == nullptr) {
        return;
    }
    // Empty slots are skipped, so this also cleans up a program whose creation stopped half way.
    // It does not look at the reference count; cpom_linked_program_release does that.
    for (cpom_stage_executable*& executable : program->executables) {
        if (executable != nullptr) {
            cpom_stage_executable_destroy(executable);
            executable = nullptr;
        }
    }
    for (cpom_linked_list& list : program->lists) {
        free_linked_list(&list);
    }
    for (cpom_linked_pair& pair : program->pairs) {
        free_linked_list(&pair.list);
    }
    free_linked_list(&program->fragment_inputs);
    for (uint32_t i = 0; i < 4; ++i) {
        free_linked_list(&program->aux_inputs[i]);
        free_linked_list(&program->aux_outputs[i]);
    }
    cpom_uniform_record_arrays_free(&program->records);
    cpom_linked_free_varying_tables(&program->varying_tables);
    cpom_symbol_table_free(&program->symbols);
    cpom_free(program->arena_block);
    cpom_free(program);
}

void cpom_linked_program_retain(cpom_linked_program* program)
{
    // Relaxed order is enough for taking a reference, since the caller must already hold one that
    // keeps the program alive; the ordering matters in the release. Null is not accepted here,
    // unlike in the release.
    __atomic_add_fetch(&program->reference_count, 1, __ATOMIC_RELAXED);
}

void cpom_linked_program_release(cpom_linked_program* program)
{
    if (program == nullptr) {
        return;
    }
    // Just one thread sees the count reach 0. The acquire-release order makes the writes of
    // threads that released earlier visible to it before it destroys the program.
    if (__atomic_sub_fetch(&program->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        program->destroy(program);
    }
}

int cpom_variant_key(cpom_shader* const* shaders, const cmpbe_strdict* bindings, uint8_t* out, uint32_t size)
{
    UtilsSha1Context sha;
    cpom_cache_key_begin(&sha);
    // The GL set is {vertex, fragment, tessellation control, tessellation
    // evaluation, geometry}; the key takes the pipeline order.
    static const uint32_t order[] = {0, 2, 3, 4, 1};
    for (uint32_t index : order) {
        cpom_shader* shader = shaders[index];
        if (shader != nullptr) {
            // Besides feeding the digest, this refreshes the compile_key stored in the shader, so
            // the shaders are modified by asking for a key.
            cpom_shader_compute_key(shader, shader->compile_key, CPOM_KEY_SIZE);
            hash(&sha, shader->compile_key, CPOM_KEY_SIZE);
        }
        // Hashed for an absent shader too, so the same shader in another position gives another
        // key.
        hash_separator(&sha);
    }
    hash_bindings(&sha, bindings);
    uint8_t digest[CPOM_KEY_SIZE];
    cpom_cache_key_end(&sha, digest, sizeof(digest));
    // A null output gives 0. A buffer shorter than CPOM_KEY_SIZE also gives 0, because memcpy_s
    // refuses a copy larger than its destination, so a key is not cut short.
    if (out == nullptr || size < CPOM_KEY_SIZE) {
        return out != nullptr && memcpy_s(out, size, digest, sizeof(digest)) == 0 ? 1 : 0;
    }
    return memcpy_s(out, size, digest, sizeof(digest)) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Link-cache program records.

void cpom_program_compute_key(cpom_program* program, uint8_t* out)
{
    UtilsSha1Context sha;
    cpom_cache_key_begin(&sha);
    cpom_shader* vertex = program->shaders[CPOM_STAGE_VERTEX];
    if (vertex != nullptr) {
        cpom_shader_compute_key(vertex, vertex->compile_key, CPOM_KEY_SIZE);
        hash(&sha, vertex->compile_key, CPOM_KEY_SIZE);
        // Each later stage adds a separator whether it is present or not, so a shader's position
        // counts. The compute shader is looked at only when there is no vertex shader.
        for (uint32_t stage = CPOM_STAGE_TESS_CONTROL; stage <= CPOM_STAGE_FRAGMENT; ++stage) {
            hash_separator(&sha);
            cpom_shader* shader = program->shaders[stage];
            if (shader != nullptr) {
                cpom_shader_compute_key(shader, shader->compile_key, CPOM_KEY_SIZE);
                hash(&sha, shader->compile_key, CPOM_KEY_SIZE);
            }
        }
    } else {
        cpom_shader* compute = program->shaders[CPOM_STAGE_COMPUTE];
        if (compute != nullptr) {
            cpom_shader_compute_key(compute, compute->compile_key, CPOM_KEY_SIZE);
            hash(&sha, compute->compile_key, CPOM_KEY_SIZE);
        }
        hash_separator(&sha);
    }
    hash_separator(&sha);
    // Varyings and attribute bindings affect the compiled stages without changing a source, so two
    // programs with equal shaders but different bindings need different keys.
    hash_varyings(&sha, program->varyings);
    hash_separator(&sha);
    hash_bindings(&sha, program->attribute_bindings);
    cpom_cache_key_end(&sha, out, CPOM_KEY_SIZE);
}

uint64_t cpom_link_record_size(const cpom_program* program, uint64_t entry_count)
{
    uint64_t attached = 0;
    for (const cpom_shader* shader : program->shaders) {
        attached += shader != nullptr ? 1 : 0;
    }
    const uint64_t log = program->info_log.text != nullptr ? program->info_log.length + 1 : 0;
    // Vertex and fragment without log text give 2 + 8 + 0 + 8 + 2 * 48 + 8 + 2 * 24 = 170 bytes; a
    // log of 10 characters adds 11, with its terminator. Any change to the written layout has to
    // be made here as well.
    return 2 + 8 + log + 8 + STAGE_ENTRY_SIZE * entry_count + 8 + TRAILER_ENTRY_SIZE * attached;
}

int cpom_link_cache_store_stage(const cpom_shader* shader, cpom_stage stage,
                                const cpom_compiler_context* compiler_context, cpom_stage_entry* entry)
{
    memset(entry, 0, sizeof(*entry));
    entry->binary_size = shader->binary_size;
    // Relies on link_key, which cpom_program_compile_stages fills for a cacheable program before
    // the store runs.
    memcpy(entry->key, shader->link_key, CPOM_KEY_SIZE);
    entry->stage = stage;
    entry->skia = cpom_source_has_skia_marker(shader->source, shader->source_size) != 0 ? 1 : 0;
    const uint64_t size = 4 + 8 + shader->binary_size;
    // A missing binary and a record beyond 32 bits end up here as null like a failed allocation,
    // and all three return the out-of-memory status.
    auto* record = shader->binary != nullptr && size <= UINT32_MAX
                       ? static_cast<uint8_t*>(cpom_alloc(static_cast<uint32_t>(size)))
                       : nullptr;
    if (record == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // The record is a 4-byte tag, the binary size in 8 bytes and the code from offset 12: a binary
    // of 1000 bytes gives a record of 1012 and a payload size of 1000.
    memcpy(record, entry->skia != 0 ? "SKSL" : "GLSL", 4);
    memcpy(record + 4, &entry->binary_size, 8);
    if (memcpy_s(record + 12, size - 12, shader->binary, shader->binary_size) != 0) {
        cpom_log_copy_failure();
        cpom_free(record);
        return GLES_STATUS_COPY_FAILED;
    }
    entry->payload_size = size - 12;
    cpom_blob_set(compiler_context, entry->key, CPOM_KEY_SIZE, record, size);
    cpom_free(record);
    return GLES_STATUS_OK;
}

int cpom_link_cache_store_stages(cpom_program* program, const cpom_compiler_context* compiler_context,
                                 cpom_stage_entry* entries, uint32_t* count)
{
    *count = 0;
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        const cpom_shader* shader = program->shaders[stage];
        if (shader == nullptr) {
            continue;
        }
        // The entries are indexed by stage and may have gaps, while the count is just the number
        // stored. On a failure the blobs of earlier stages have already gone to the cache, but the
        // caller then writes no program record that names them.
        const int rc = cpom_link_cache_store_stage(shader, cpom_stage_at(stage), compiler_context, &entries[stage]);
        if (rc != GLES_STATUS_OK) {
            return rc;
        }
        ++*count;
    }
    return GLES_STATUS_OK;
}

uint64_t cpom_link_record_write_flags(const cpom_program* program, cpom_stream_writer* writer)
{
    // The first byte is read back as the linked flag and is written as 0, so a restored program
    // counts as linked only when cpom_program_link completes. The second is compared with the
    // program's separable flag on load.
    const uint8_t flags[2] = {0, program->separable};
    return cpom_stream_write(writer, flags, sizeof(flags));
}

void cpom_link_cache_store(cctx_context* /*context*/, const cpom_compiler_context* compiler_context,
                           cpom_program* program, const uint8_t* key)
{
    if (compiler_context == nullptr) {
        return;
    }
    uint32_t stored = 0;
    // The stages go first, so the program record is written only after each stage it names has
    // been handed to the cache.
    if (cpom_link_cache_store_stages(program, compiler_context, program->stage_entries, &stored) != GLES_STATUS_OK) {
        return;
    }
    const uint64_t entry_count = stored;
    const uint64_t size = cpom_link_record_size(program, entry_count);
    cpom_stream_writer* writer = cpom_stream_writer_create(nullptr, size);
    if (writer == nullptr) {
        return;
    }
    // The order is fixed: flags, log, entry count, entries, count again, trailer.
    // cpom_link_cache_load reads the front part in the same order, so both must change together.
    uint64_t written = cpom_link_record_write_flags(program, writer);
    const bool saved = cpom_info_log_save(&program->info_log, writer) != 0;
    written += cpom_stream_write(writer, &entry_count, sizeof(entry_count));
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        if (program->shaders[stage] == nullptr) {
            continue;
        }
        const cpom_stage_entry& entry = program->stage_entries[stage];
        uint8_t bytes[STAGE_ENTRY_SIZE] = {};
        memcpy(bytes, &entry.binary_size, 8);
        memcpy(bytes + 8, &entry.payload_size, 8);
        memcpy(bytes + 16, entry.key, CPOM_KEY_SIZE);
        // A 32-bit copy makes the four stored bytes independent of the size of the stage type.
        const uint32_t stage_word = entry.stage;
        memcpy(bytes + 36, &stage_word, 4);
        memcpy(bytes + 40, &entry.skia, 8);
        written += cpom_stream_write(writer, bytes, sizeof(bytes));
    }
    written += cpom_stream_write(writer, &entry_count, sizeof(entry_count));
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        if (program->shaders[stage] != nullptr) {
            uint8_t bytes[TRAILER_ENTRY_SIZE] = {};
            memcpy(bytes, &stage, 4);
            written += cpom_stream_write(writer, bytes, sizeof(bytes));
        }
    }
    uint64_t data_size = 0;
    uint8_t* data = cpom_stream_writer_data(writer, &data_size);
    // Saving the log returns no byte count, so its share is worked out here. For vertex and
    // fragment without log text, written is 162 and the share 8, which meets the computed 170.
    const uint64_t log_part = program->info_log.text != nullptr ? 8 + program->info_log.length + 1 : 8;
    // Any short write or failed log save makes the sizes differ, and then the record is dropped
    // rather than stored incomplete.
    if (saved && written + log_part == size && data_size == size) {
        cpom_blob_set(compiler_context, key, CPOM_KEY_SIZE, data, size);
    }
    cpom_stream_writer_free(writer);
}

int cpom_link_cache_load(cctx_context* /*context*/, const cpom_compiler_context* compiler_context,
                         cpom_program* program, const uint8_t* key)
{
    if (program->bypass_cache != 0 || compiler_context == nullptr) {
        return 0;
    }
    uint64_t size = 0;
    // The value belongs to this function and is freed below, once the entries have been read from
    // it.
    uint8_t* value = cpom_blob_get(compiler_context, key, CPOM_KEY_SIZE, &size);
    if (value == nullptr) {
        return 0;
    }
    cpom_stream_reader* reader = cpom_stream_reader_create(nullptr, value, size);
    uint8_t flags[2] = {};
    uint64_t count = 0;
    // The flags and the log reach the program only with the whole record:
    // a miss links as if nothing had been read, and a damaged log must not
    // become the out-of-memory text of a link that then succeeds.
    cpom_info_log restored;
    cpom_info_log_init(&restored);
    // Each step runs only while ok still holds, so a missing reader or a short read falls through
    // to the common cleanup.
    bool ok = reader != nullptr && cpom_stream_read(reader, flags, sizeof(flags)) == sizeof(flags) &&
              cpom_info_log_restore(&restored, reader) != 0;
    // The key does not cover the separable flag, while the stages compile
    // to other variants for a separable program: a record of the other
    // kind holds binaries that are not this link's.
    ok = ok && flags[1] == program->separable;
    // A count above the number of stages is refused before any entry is read.
    ok = ok && cpom_stream_read(reader, &count, sizeof(count)) == sizeof(count) && count <= CPOM_STAGE_COUNT;
    cpom_stage_entry entries[CPOM_STAGE_COUNT] = {};
    uint8_t* binaries[CPOM_STAGE_COUNT] = {};
    for (uint64_t i = 0; ok && i < count; ++i) {
        uint8_t bytes[STAGE_ENTRY_SIZE];
        ok = cpom_stream_read(reader, bytes, sizeof(bytes)) == sizeof(bytes);
        if (!ok) {
            break;
        }
        cpom_stage_entry entry = {};
        memcpy(&entry.binary_size, bytes, 8);
        memcpy(&entry.payload_size, bytes + 8, 8);
        memcpy(entry.key, bytes + 16, CPOM_KEY_SIZE);
        uint32_t stage_word = 0;
        memcpy(&stage_word, bytes + 36, 4);
        entry.stage = cpom_stage_at(stage_word);
        memcpy(&entry.skia, bytes + 40, 8);
        // The stage word comes from the record, so it must be in range and have a shader attached.
        // A second entry for a stage is refused, because it would overwrite the pointer to the
        // first binary and lose it.
        ok = entry.stage < CPOM_STAGE_COUNT && program->shaders[entry.stage] != nullptr &&
             binaries[entry.stage] == nullptr;
        if (ok) {
            binaries[entry.stage] = cpom_link_cache_load_stage(&entry, nullptr, compiler_context);
            entries[entry.stage] = entry;
            ok = binaries[entry.stage] != nullptr;
        }
    }
    if (reader != nullptr) {
        cpom_stream_reader_free(reader);
    }
    cpom_free(value);
    // All or nothing: up to this point the shaders are untouched, so freeing the binaries loaded
    // so far is enough to turn a partial read into a miss. A record without stages is a miss as
    // well.
    if (!ok || count == 0) {
        for (uint8_t* binary : binaries) {
            cpom_free(binary);
        }
        cpom_info_log_clear(&restored);
        program->linked = 0;
        return 0;
    }
    program->linked = flags[0];
    program->separable = flags[1];
    if (cpom_info_log_text(&restored) != nullptr) {
        cpom_info_log_clear(&program->info_log);
        // The structure copy takes over the text, which is why restored is not cleared after it.
        // The old log has to be cleared first, or its text would be lost.
        program->info_log = restored;
    }
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        if (binaries[stage] != nullptr) {
            // Ownership of each binary passes to its shader, so the array needs no cleanup on this
            // path, and drop_attached_binaries can free the binaries if the link fails later.
            cpom_shader_set_binary(program->shaders[stage], binaries[stage], entries[stage].binary_size, 1);
            program->stage_entries[stage] = entries[stage];
        }
    }
    return 1;
}
