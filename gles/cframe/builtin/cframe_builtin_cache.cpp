// Built-in program cache and builder.  Programs are compiled outside the
// store's lock, so two threads may build the same program; the first one
// stored is kept and the other is dropped.
#include "gles/cframe/builtin/cframe_builtin_cache.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx.h"
#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "umd/utils/secure/securec.h"

namespace {

// Turns a request for an internal shader program into a program instance ready for use. A typed
// request fills a key from format words and picks a kind; cframe_builtin_get makes a key text of
// both and looks it up in the frame manager's cache. On a miss the shader texts are generated, the
// context's store supplies or builds the linked program, and a new instance of it is kept in the
// cache. The store's mutex guards its two dictionaries, while the cache is used without a lock.
// The store has to be initialised first, since a cache miss without it gives null.
constexpr uint32_t kFieldLimit = 7;  // sample layout and view count have 3 bits each
constexpr uint32_t kSelectorLimit = 2;
// Usable entries code to at most 18 + 3 * 2 + 2 = 26, so 27 is free to mark an entry that has no
// code and still fits in five bits.
constexpr uint32_t kCodeUnusable = 27;
// Each state of an entry (disabled, enabled, enabled with wide samples) owns nine codes, three
// numeric classes times three selectors. Hence the bases 0, 9 and 18.
constexpr uint32_t kCodeEnabled = 9;
constexpr uint32_t kCodeEnabledWide = 18;
// 27 is 11011 in binary, and eight of them in a row fill 40 bits that read 0xdef7bdef7b.
constexpr uint64_t kNoKeyCodes = 0xdef7bdef7bull;  // every entry coded 27
constexpr uint32_t kEntryBits = 5;
constexpr uint32_t kFirstEntryBits = 6;
// With eight targets this is 6 + 5 * 7 = 41: the view count starts at bit 41, the sample layout at
// bit 44 and the kind at bit 47.
constexpr uint32_t kKeyShift = kFirstEntryBits + kEntryBits * (CFRAME_BUILTIN_TARGETS - 1);
// Above the kind (bits 47-51): the resolve's pixel-frequency choice.
constexpr uint32_t kPixelRateBit = 56;
constexpr uint32_t kSourceMultisampledA = 1;
constexpr uint32_t kSourceMultisampledB = 3;
constexpr uint32_t kYuvRangeBit = 35;
constexpr uint32_t kYuvStandardShift = 36;
constexpr uint32_t kYuvStandard601 = 3;
constexpr uint32_t kYuvStandard709 = 4;
constexpr uint32_t kYuvNoName = 3;

// Gives null while the ready flag is down, so that callers do not lock a mutex that is not
// initialised or already destroyed.
cframe_builtin_store* store_of(cctx_context* context)
{
    cframe_module_state* state = cframe_module_of(context);
    return state != nullptr && state->builtin_store.ready != 0 ? &state->builtin_store : nullptr;
}

void* dict_allocate(void*, size_t size)
{
    return malloc(size);
}

void dict_free(void* pointer)
{
    free(pointer);
}

// Returns -1 when no target is enabled; a caller has to test for that before it indexes with the
// result.
int first_enabled(const cframe_builtin_key* key)
{
    for (uint32_t i = 0; i < CFRAME_BUILTIN_TARGETS; ++i) {
        if (key->targets[i].enabled != 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Packs one target into a number from 0 to 27. An enabled target without wide samples, of class 1
// and with selector 2, gives 9 + 3 * 1 + 2 = 14.
uint32_t entry_code(uint32_t kind, const cframe_builtin_target& target)
{
    // The YUV conversion and the tile-read row share one field of the code. No confusion follows,
    // because the kind is part of the key value and decides which of the two is meant.
    const uint32_t selector = kind == CFRAME_BUILTIN_YUV_TO_RGB ? target.yuv_conversion : target.tile_read_row;
    const bool enabled = target.enabled != 0;
    const bool wide = target.wide_samples != 0;
    if (selector > kSelectorLimit || target.numeric_class > kSelectorLimit || (wide && !enabled)) {
        return kCodeUnusable;
    }
    const uint32_t base = !enabled ? 0 : wide ? kCodeEnabledWide : kCodeEnabled;
    return base + 3 * target.numeric_class + selector;
}

// The resolve reads rows 3..8 of the tile-read table, which the entry
// codes fold into one: the rows themselves then follow the value.
bool resolve_rows_follow(uint32_t kind, const cframe_builtin_key* key)
{
    if (kind != CFRAME_BUILTIN_RESOLVE_FETCH || key == nullptr) {
        return false;
    }
    for (const cframe_builtin_target& target : key->targets) {
        // Rows 0 to 2 have codes of their own, so the longer key text is needed only once an
        // enabled target goes past them.
        if (target.enabled != 0 && target.tile_read_row > kSelectorLimit) {
            return true;
        }
    }
    return false;
}

// A compiled shader of the text, or none (the reference is dropped).
cpom_shader* compile_shader(cctx_context* context, cpom_shader_type type, const char* text, uint32_t variant,
                            uint8_t offset_flag, const cpom_compiler_context* compiler)
{
    // The internal mark, the variant and the option are set before the source is given and
    // compiled. On success the caller owns the one reference returned.
    cpom_shader* shader = cpom_shader_create(context, type);
    if (shader == nullptr) {
        return nullptr;
    }
    cpom_shader_set_internal(shader, 1);
    cpom_shader_set_variant(shader, variant);
    cpom_shader_set_option49_off(shader, offset_flag);
    const char* const strings[1] = {text};
    // A good status alone is not taken as success: the compiled flag is asked for as well, and any
    // failure drops the shader.
    if (cpom_shader_set_source(shader, context, 1, strings, nullptr) != GLES_STATUS_OK ||
        cpom_shader_compile(context, shader, compiler) != GLES_STATUS_OK || cpom_shader_is_compiled(shader) == 0) {
        cpom_shader_release(shader);
        return nullptr;
    }
    return shader;
}

// Builds a temporary program object, links it and destroys it again; only the linked program
// survives, and the caller owns that reference. The key text serves the error messages alone.
cpom_linked_program* link_texts(cctx_context* context, const char* key_text, const char* vertex_text,
                                const char* fragment_text, uint32_t variant, uint8_t offset_flag)
{
    const cpom_compiler_context* compiler = cpom_get_compiler_context(context);
    cpom_program* program = cpom_program_create(context);
    if (program == nullptr) {
        return nullptr;
    }
    cpom_program_set_internal(program, 1);
    cpom_program_set_variant(program, variant);
    cpom_shader* vertex = nullptr;
    if (vertex_text[0] != '\0') {
        // A vertex shader that does not compile is left out: the program
        // is then made of its fragment shader.
        vertex = compile_shader(context, CPOM_SHADER_VERTEX, vertex_text, variant, offset_flag, compiler);
    }
    cpom_shader* fragment = compile_shader(context, CPOM_SHADER_FRAGMENT, fragment_text, variant, offset_flag, compiler);
    if (fragment == nullptr) {
        if (vertex != nullptr) {
            cpom_shader_release(vertex);
        }
        cpom_program_destroy(program);
        CDBG_ERROR(CDBG_MODULE_CFRAME, "built-in program %s: the fragment shader does not compile", key_text);
        return nullptr;
    }
    cpom_program_attach_shader(program, fragment);
    // The local reference is given up as soon as the shader is attached. From here on the shader
    // is reached only through the program, which the dump and the link below still need.
    cpom_shader_release(fragment);
    if (vertex != nullptr) {
        cpom_program_attach_shader(program, vertex);
        cpom_shader_release(vertex);
    }
    cpom_dump_shader_sources(context, program->shaders);
    cpom_linked_program* linked = nullptr;
    const int status = cpom_program_link(context, program, &linked, compiler);
    // Linking counts as successful only if the status, the linked flag and the returned object all
    // agree. An object handed out by a failed link is still released here.
    if (status != GLES_STATUS_OK || cpom_program_is_linked(program) == 0 || linked == nullptr) {
        if (linked != nullptr) {
            cpom_linked_program_release(linked);
        }
        linked = nullptr;
        CDBG_ERROR(CDBG_MODULE_CFRAME, "built-in program %s does not link", key_text);
    }
    cpom_program_destroy(program);
    return linked;
}


// Files the record of the uniform named "color" under the numeric class and index of each enabled
// target. When the program has no such uniform, null is filed instead.
void note_colour_uniforms(cframe_builtin_cache* cache, const cframe_builtin_key* key,
                          const cpom_linked_program* linked)
{
    int32_t index = -1;
    const cpom_resource_list& uniforms = linked->symbols.uniforms;
    const bool found = cpom_symbols_find(&uniforms, "color", &index) != nullptr && index != -1;
    // The index is checked for sign before the cast, since a negative value would turn into a huge
    // unsigned one.
    const cpom_uniform* record =
        found && index >= 0 && static_cast<uint32_t>(index) < uniforms.record_count ? &uniforms.records[index] : nullptr;
    for (uint32_t t = 0; t < CFRAME_BUILTIN_TARGETS; ++t) {
        const cframe_builtin_target& target = key->targets[t];
        if (target.enabled != 0 && target.numeric_class < CFRAME_BUILTIN_CLASSES) {
            cache->colour_uniforms[target.numeric_class][t] = record;
        }
    }
}

bool multisampled_source(uint32_t source_kind)
{
    return source_kind == kSourceMultisampledA || source_kind == kSourceMultisampledB;
}

}  // namespace

// Returns 1 on success and 0 on failure, the reverse of the status convention that
// cframe_builtin_cache_init follows.
int cframe_builtin_store_init(cctx_context* context)
{
    cframe_module_state* state = cframe_module_of(context);
    cframe_builtin_store* store = &state->builtin_store;
    if (pthread_mutex_init(&store->lock, nullptr) != 0) {
        return 0;
    }
    // A failure at this point has to undo the mutex, because ready stays unset and
    // cframe_builtin_store_term would then skip the store.
    if (pthread_cond_init(&store->built, nullptr) != 0) {
        pthread_mutex_destroy(&store->lock);
        return 0;
    }
    cutils_strdict_init(&store->programs, nullptr, dict_allocate, dict_free);
    cutils_strdict_init(&store->building, nullptr, dict_allocate, dict_free);
    // Set last, once everything that store_of's callers touch is in place.
    store->ready = 1;
    return 1;
}

// Ends the life of every linked program pointer that cframe_builtin_build_program lent out. No
// thread may still be building or waiting, since the lock and the condition are destroyed here.
void cframe_builtin_store_term(cctx_context* context)
{
    cframe_builtin_store* store = store_of(context);
    if (store == nullptr) {
        return;
    }
    cutils_strdict_iter iter;
    cutils_strdict_iter_init(&iter, &store->programs);
    uint64_t length = 0;
    void* value = nullptr;
    // The store's reference to each program is released here by hand, before the dictionary that
    // lists them is torn down.
    while (cutils_strdict_iter_next(&iter, &length, &value) != nullptr) {
        cpom_linked_program_release(static_cast<cpom_linked_program*>(value));
    }
    cutils_strdict_term(&store->programs);
    cutils_strdict_term(&store->building);
    pthread_cond_destroy(&store->built);
    pthread_mutex_destroy(&store->lock);
    store->ready = 0;
}

int cframe_builtin_cache_init(cctx_context* context, cframe_builtin_cache* cache)
{
    memset(cache, 0, sizeof(*cache));
    // The cache holds a reference to its context until cframe_builtin_cache_term, which releases
    // the instances first and the context after them.
    cctx_context_retain(context);
    cache->owner = context;
    cutils_strdict_init(&cache->programs, nullptr, dict_allocate, dict_free);
    return 0;
}

void cframe_builtin_cache_term(cframe_builtin_cache* cache)
{
    // A null owner marks a cache that is already torn down, so a second call does nothing, and
    // cframe_builtin_get refuses such a cache.
    if (cache->owner == nullptr) {
        return;
    }
    cutils_strdict_iter iter;
    cutils_strdict_iter_init(&iter, &cache->programs);
    uint64_t length = 0;
    void* value = nullptr;
    while (cutils_strdict_iter_next(&iter, &length, &value) != nullptr) {
        cpom_program_instance_release(static_cast<cpom_program_instance*>(value));
    }
    cutils_strdict_term(&cache->programs);
    cctx_context_release(cache->owner);
    cache->owner = nullptr;
    memset(cache->colour_uniforms, 0, sizeof(cache->colour_uniforms));
}

int cframe_builtin_key_value(uint32_t kind, const cframe_builtin_key* key, uint32_t sample_layout,
                             uint32_t view_count, uint64_t* out)
{
    *out = 0;
    if (kind >= CFRAME_BUILTIN_KINDS || sample_layout > kFieldLimit || view_count > kFieldLimit) {
        return GLES_STATUS_FAILED;
    }
    // Each multiplication by 8 makes room for a three-bit field. Kind 1, layout 2 and view count 3
    // give (1 * 8 + 2) * 8 + 3 = 83, which ends up shifted left by 41 bits with or without a key.
    uint64_t value = (static_cast<uint64_t>(kind) * 8u + sample_layout) * 8u + view_count;
    if (key == nullptr) {
        *out = (value << kKeyShift) + kNoKeyCodes;
        return 0;
    }
    // Target 0 takes the six bits from 35 up; the loop then appends the others in five bits each,
    // so target 7 ends in bits 0 to 4.
    value = (value << kFirstEntryBits) + entry_code(kind, key->targets[0]);
    for (uint32_t i = 1; i < CFRAME_BUILTIN_TARGETS; ++i) {
        value = (value << kEntryBits) + entry_code(kind, key->targets[i]);
    }
    if (kind == CFRAME_BUILTIN_RESOLVE_FETCH) {
        // Only the first enabled target decides, exactly as in generate_resolve. The two have to
        // stay in step, or two different texts would share one key.
        const int first = first_enabled(key);
        if (first >= 0 && key->targets[first].pixel_rate != 0) {
            value |= 1ull << kPixelRateBit;
        }
    }
    *out = value;
    return 0;
}

int cframe_builtin_key_text(uint32_t kind, const cframe_builtin_key* key, uint32_t sample_layout,
                            uint32_t view_count, char text[CFRAME_BUILTIN_KEY_TEXT_BYTES])
{
    text[0] = '\0';
    uint64_t value = 0;
    int status = cframe_builtin_key_value(kind, key, sample_layout, view_count, &value);
    if (status != 0) {
        return status;
    }
    int written = snprintf_s(text, CFRAME_BUILTIN_KEY_TEXT_BYTES, CFRAME_BUILTIN_KEY_TEXT_BYTES - 1, "%" PRIx64,
                             value);
    // A negative result of snprintf_s means that the value was not printed; the row suffix is then
    // skipped and the check at the end reports the failure.
    if (written >= 0 && resolve_rows_follow(kind, key)) {
        // One hexadecimal digit per target is enough, as the tile-read table ends at row 8. A
        // resolve whose target 0 uses row 3 and whose other targets are disabled gets the suffix
        // "-30000000".
        char rows[CFRAME_BUILTIN_TARGETS + 1];
        for (uint32_t i = 0; i < CFRAME_BUILTIN_TARGETS; ++i) {
            rows[i] = "0123456789abcdef"[key->targets[i].tile_read_row & 0xFu];
        }
        rows[CFRAME_BUILTIN_TARGETS] = '\0';
        const size_t used = static_cast<size_t>(written);
        written = snprintf_s(text + used, CFRAME_BUILTIN_KEY_TEXT_BYTES - used, CFRAME_BUILTIN_KEY_TEXT_BYTES - used - 1,
                             "-%s", rows);
    }
    if (written < 0) {
        text[0] = '\0';
        return GLES_STATUS_FAILED;
    }
    return 0;
}

// Runs in three phases: look up or wait under the lock, compile and link without it, then publish
// under the lock. The returned program belongs to the store and stays valid until
// cframe_builtin_store_term.
cpom_linked_program* cframe_builtin_build_program(cctx_context* context, const char* key_text,
                                                  const char* vertex_text, const char* fragment_text,
                                                  uint32_t variant, uint8_t offset_flag)
{
    cframe_builtin_store* store = store_of(context);
    if (store == nullptr) {
        return nullptr;
    }
    void* found = nullptr;
    pthread_mutex_lock(&store->lock);
    bool waited = false;
    // Both dictionaries are checked again after each wakeup, because the one condition serves all
    // keys and may also wake a thread without a signal.
    for (;;) {
        if (cutils_strdict_lookup(&store->programs, key_text, &found) == 0) {
            pthread_mutex_unlock(&store->lock);
            return static_cast<cpom_linked_program*>(found);
        }
        if (cutils_strdict_contains(&store->building, key_text) == 0) {
            break;
        }
        waited = true;
        pthread_cond_wait(&store->built, &store->lock);
    }
    // A waiter gives up instead of building the same texts itself, so texts that do not compile
    // are not tried again by each waiter in turn.
    if (waited) {
        // The build this thread waited for failed.
        pthread_mutex_unlock(&store->lock);
        return nullptr;
    }
    // Without the mark another thread may build the same program; the
    // first one stored is kept.
    const bool marked = cutils_strdict_insert(&store->building, key_text, store, 1) == 0;
    pthread_mutex_unlock(&store->lock);

    cpom_linked_program* built = link_texts(context, key_text, vertex_text, fragment_text, variant, offset_flag);
    cpom_linked_program* result = built;
    pthread_mutex_lock(&store->lock);
    // Only the thread that placed the mark may take it away; otherwise it could remove the mark of
    // another build of the same key that is still running.
    if (marked) {
        cutils_strdict_remove(&store->building, key_text, nullptr);
    }
    // Three outcomes: another thread stored its program first and that one is returned; storing
    // fails and the result is null; or the store takes over the new reference. In the first two,
    // built stays set and is released below. A failed build ends in the last branch with a null
    // result.
    if (cutils_strdict_lookup(&store->programs, key_text, &found) == 0) {
        result = static_cast<cpom_linked_program*>(found);
    } else if (built != nullptr && cutils_strdict_insert(&store->programs, key_text, built, 1) != 0) {
        result = nullptr;
    } else {
        built = nullptr;  // the store keeps it
    }
    // Sent after failures too, since waiters would otherwise sleep on a mark that is gone. All
    // threads are woken because they may be waiting for different keys.
    pthread_cond_broadcast(&store->built);
    pthread_mutex_unlock(&store->lock);
    if (built != nullptr) {
        cpom_linked_program_release(built);
    }
    return result;
}

const cpom_uniform* cframe_builtin_active_uniform(const cpom_linked_program* linked, const char* name)
{
    int32_t index = -1;
    const cpom_resource_list& uniforms = linked->symbols.uniforms;
    if (cpom_symbols_find(&uniforms, name, &index) == nullptr || index < 0 ||
        static_cast<uint32_t>(index) >= uniforms.record_count) {
        return nullptr;
    }
    const cpom_uniform* record = &uniforms.records[index];
    // A uniform that is listed but has an empty stage mask is treated as absent, so callers do not
    // store a value for it.
    return record->stage_mask != 0 ? record : nullptr;
}

// Gives the rotation uniforms a neutral start: the identity matrix and a zero offset. If the
// rotation is not active, the offset is not looked at either.
void cframe_builtin_init_rotation(cpom_program_instance* instance)
{
    const cpom_linked_program* linked = instance->program;
    const cpom_uniform* rotate = cframe_builtin_active_uniform(linked, "gl_orvanta_rotate");
    if (rotate == nullptr) {
        return;
    }
    const float identity[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    cpom_uniform_store(instance, rotate, CPOM_CONVERT_NONE, sizeof(identity), identity);
    const cpom_uniform* offset = cframe_builtin_active_uniform(linked, "gl_orvanta_FragCoordOffset");
    if (offset == nullptr) {
        return;
    }
    const float zero[2] = {0.0f, 0.0f};
    cpom_uniform_store(instance, offset, CPOM_CONVERT_NONE, sizeof(zero), zero);
}

// The sample layout is also handed on as the program variant. A failure at any step caches
// nothing, so the next request for the key starts over.
cpom_program_instance* cframe_builtin_get(cframe_builtin_cache* cache, uint32_t kind, const cframe_builtin_key* key,
                                          uint32_t sample_layout, uint32_t view_count)
{
    if (cache->owner == nullptr) {
        return nullptr;
    }
    char key_text[CFRAME_BUILTIN_KEY_TEXT_BYTES];
    if (cframe_builtin_key_text(kind, key, sample_layout, view_count, key_text) != 0) {
        return nullptr;
    }
    void* found = nullptr;
    if (cutils_strdict_lookup(&cache->programs, key_text, &found) == 0) {
        return static_cast<cpom_program_instance*>(found);
    }
    // The braces zero the structure, and the generator depends on it: it appends at the current
    // lengths, which have to start at 0.
    cframe_builtin_text text{};
    if (cframe_builtin_generate(kind, key, sample_layout, view_count, &text) != 0) {
        return nullptr;
    }
    // The append functions set a length to the full capacity when a piece does not fit. A complete
    // text is at most one character shorter than the capacity.
    if (text.fragment_length >= CFRAME_BUILTIN_TEXT_CAPACITY || text.vertex_length >= CFRAME_BUILTIN_TEXT_CAPACITY) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "built-in program %s: its text does not fit", key_text);
        return nullptr;
    }
    cpom_linked_program* linked = cframe_builtin_build_program(cache->owner, key_text, text.vertex, text.fragment,
                                                               sample_layout, kind == CFRAME_BUILTIN_COPY_OFFSET);
    if (linked == nullptr) {
        return nullptr;
    }
    cpom_program_instance* instance = cpom_program_instance_create(cache->owner, linked);
    if (instance == nullptr) {
        return nullptr;
    }
    // Until the insertion succeeds the instance belongs to this function, hence the release. The
    // linked program is not released on any path here, as it is only borrowed from the store.
    if (cutils_strdict_insert(&cache->programs, key_text, instance, 1) != 0) {
        cpom_program_instance_release(instance);
        return nullptr;
    }
    if (key != nullptr && kind <= CFRAME_BUILTIN_CLEAR_MULTIVIEW) {
        note_colour_uniforms(cache, key, linked);
    }
    if (kind == CFRAME_BUILTIN_COPY_OFFSET) {
        cframe_builtin_init_rotation(instance);
    }
    return instance;
}

cpom_program_instance* cframe_builtin_get_nokey(cframe_builtin_cache* cache, uint32_t kind, uint32_t sample_layout)
{
    return cframe_builtin_get(cache, kind, nullptr, sample_layout, 0);
}

uint32_t cframe_builtin_format_class(cobj_format format)
{
    // An id beyond the format table, and any class other than the two integer ones, counts as
    // float.
    const uint32_t id = cobj_format_id(format);
    if (id >= COBJ_FORMAT_ROWS) {
        return CFRAME_BUILTIN_CLASS_FLOAT;
    }
    switch (cobj_format_table[id].column[COBJ_COL_CLASS]) {
    case COBJ_CLASS_SINT:
        return CFRAME_BUILTIN_CLASS_SINT;
    case COBJ_CLASS_UINT:
        return CFRAME_BUILTIN_CLASS_UINT;
    default:
        return CFRAME_BUILTIN_CLASS_FLOAT;
    }
}

// The result indexes cframe_builtin_yuv_names: standard 3 gives 0 or 1 by the range bit, standard
// 4 gives 2 or 3. The value 3 has no name, and the generator refuses it for target 0.
uint32_t cframe_builtin_format_yuv_conversion(cobj_format format)
{
    const uint32_t range = static_cast<uint32_t>((format >> kYuvRangeBit) & 1u);
    const uint32_t standard = static_cast<uint32_t>((format >> kYuvStandardShift) & 0xFu);
    if (standard == kYuvStandard601) {
        return range;
    }
    return standard == kYuvStandard709 ? 2 + range : kYuvNoName;
}

// Searches by format id. An id that is not in the table yields row 0, the same value as format id
// 76.
uint32_t cframe_builtin_tile_read_row(cobj_format format)
{
    const uint32_t id = cobj_format_id(format);
    for (uint32_t row = 0; row < CFRAME_TILE_READ_ROWS; ++row) {
        if (cframe_tile_read_table[row].format_id == id) {
            return row;
        }
    }
    return 0;
}

cpom_program_instance* cframe_builtin_get_clear(cframe_builtin_cache* cache, cobj_format format, uint32_t target,
                                                const cpom_uniform** uniform, uint32_t views)
{
    // Cleared before anything can fail, so the caller finds null there whenever no instance is
    // returned.
    if (uniform != nullptr) {
        *uniform = nullptr;
    }
    if (target >= CFRAME_BUILTIN_TARGETS) {
        return nullptr;
    }
    cframe_builtin_key key{};
    const uint32_t numeric_class = cframe_builtin_format_class(format);
    key.targets[target].enabled = 1;
    key.targets[target].numeric_class = numeric_class;
    // A view count takes precedence over the YUV test. More than 7 views are refused later, when
    // the key value is built.
    const uint32_t kind = views != 0                       ? CFRAME_BUILTIN_CLEAR_MULTIVIEW
                          : cobj_format_is_yuv(&format) != 0 ? CFRAME_BUILTIN_CLEAR_YUV
                                                             : CFRAME_BUILTIN_CLEAR;
    cpom_program_instance* instance = cframe_builtin_get(cache, kind, &key, 0, views);
    if (uniform != nullptr && instance != nullptr) {
        *uniform = cache->colour_uniforms[numeric_class][target];
    }
    return instance;
}

cpom_program_instance* cframe_builtin_get_copy(cframe_builtin_cache* cache, const cobj_format formats[8],
                                               uint32_t sample_layout, uint32_t source_kind, uint32_t target_mask,
                                               uint8_t three_d, uint8_t with_depth, uint8_t offset)
{
    cframe_builtin_key key{};
    for (uint32_t t = 0; t < CFRAME_BUILTIN_TARGETS; ++t) {
        if ((target_mask & (1u << t)) != 0) {
            key.targets[t].enabled = 1;
            key.targets[t].numeric_class = cframe_builtin_format_class(formats[t]);
            key.targets[t].wide_samples = static_cast<uint8_t>(cframe_format_wide_sample(formats[t]));
        }
    }
    const bool multisampled = multisampled_source(source_kind);
    uint32_t kind = 0;
    // The order of the tests sets the precedence: the offset copy first, then a two-plane format
    // of target 0, then depth. Format 0 is examined even if the mask leaves target 0 out.
    if (offset != 0) {
        kind = CFRAME_BUILTIN_COPY_OFFSET;
    } else if (cobj_format_has_two_planes(&formats[0]) != 0) {
        kind = CFRAME_BUILTIN_COPY_YUV;
    } else if (with_depth != 0) {
        // The depth copy alone would leave the colour targets of the key
        // unloaded, and no text reads a 3-D colour source beside depth:
        // such a request is refused rather than losing the colour.
        if (!multisampled && three_d != 0) {
            CDBG_ERROR(CDBG_MODULE_CFRAME, "no built-in copy of a 3-D colour source with depth");
            return nullptr;
        }
        kind = multisampled ? CFRAME_BUILTIN_COPY_DEPTH_COLOR_MS : CFRAME_BUILTIN_COPY_DEPTH_COLOR;
    } else {
        kind = multisampled ? CFRAME_BUILTIN_COPY_COLOR_MS : three_d != 0 ? CFRAME_BUILTIN_COPY_3D
                                                                          : CFRAME_BUILTIN_COPY_COLOR;
    }
    return cframe_builtin_get(cache, kind, &key, sample_layout, 0);
}

cpom_program_instance* cframe_builtin_get_resolve(cframe_builtin_cache* cache, const cobj_format formats[8],
                                                  uint32_t target_mask, uint8_t pixel_rate, uint32_t samples)
{
    cframe_builtin_key key{};
    for (uint32_t t = 0; t < CFRAME_BUILTIN_TARGETS; ++t) {
        if ((target_mask & (1u << t)) != 0) {
            cframe_builtin_target& target = key.targets[t];
            target.enabled = 1;
            target.numeric_class = cframe_builtin_format_class(formats[t]);
            target.wide_samples = static_cast<uint8_t>(cframe_format_wide_sample(formats[t]));
            target.pixel_rate = pixel_rate;
            target.tile_read_row = cframe_builtin_tile_read_row(formats[t]);
        }
    }
    // Target 0 has to be in the mask for its YUV format to select the split; otherwise the request
    // stays a tile-read resolve.
    const uint32_t kind = (target_mask & 1u) != 0 && cobj_format_is_yuv(&formats[0]) != 0
                              ? CFRAME_BUILTIN_SPLIT_YUV
                              : CFRAME_BUILTIN_RESOLVE_FETCH;
    // The sample count travels in the sample layout field of the key: 2 samples become code 1, 4
    // become code 2 and any other count code 0.
    const uint32_t code = samples == 2 ? 1u : samples == 4 ? 2u : 0u;
    return cframe_builtin_get(cache, kind, &key, code, 0);
}

cpom_program_instance* cframe_builtin_get_yuv_to_rgb(cframe_builtin_cache* cache, const cobj_format formats[8],
                                                     uint32_t target_mask)
{
    cframe_builtin_key key{};
    for (uint32_t t = 0; t < CFRAME_BUILTIN_TARGETS; ++t) {
        if ((target_mask & (1u << t)) != 0) {
            key.targets[t].enabled = 1;
            // Each conversion goes into the key, but the generated text uses the one of target 0
            // alone.
            key.targets[t].yuv_conversion = cframe_builtin_format_yuv_conversion(formats[t]);
        }
    }
    return cframe_builtin_get(cache, CFRAME_BUILTIN_YUV_TO_RGB, &key, 0, 0);
}

cpom_program_instance* cframe_builtin_get_depth_copy(cframe_builtin_cache* cache, uint32_t sample_layout,
                                                     uint32_t source_kind)
{
    // Depth and stencil copies read nothing from a key, so their key value carries the fixed codes
    // of a keyless request in place of the eight entries.
    const uint32_t kind = multisampled_source(source_kind) ? CFRAME_BUILTIN_COPY_DEPTH_MS : CFRAME_BUILTIN_COPY_DEPTH;
    return cframe_builtin_get_nokey(cache, kind, sample_layout);
}

cpom_program_instance* cframe_builtin_get_stencil_copy(cframe_builtin_cache* cache, uint32_t sample_layout,
                                                       uint32_t source_kind)
{
    const uint32_t kind =
        multisampled_source(source_kind) ? CFRAME_BUILTIN_COPY_STENCIL_MS : CFRAME_BUILTIN_COPY_STENCIL;
    return cframe_builtin_get_nokey(cache, kind, sample_layout);
}
