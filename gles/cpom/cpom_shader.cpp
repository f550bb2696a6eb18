/*
 * Carries one GLES shader object from creation through source upload and compilation to its last
 * release. Uploaded strings are joined into one text; a compile may swap that text for a
 * replacement, looks for a cached result under the shader's key, and on a miss gathers options,
 * runs the compiler and stores the outcome. The usable field tells whether a shader can be used,
 * so it is cleared when a compile starts and set only when a result is in place. The shader owns
 * its blocks and frees them with cpom_free, except for a binary attached with binary_owned at 0.
 */
#include "gles/cpom/cpom_shader.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/cpom/cpom_blob_cache.h"
#include "gles/cpom/cpom_module.h"
#include "umd/utils/secure/securec.h"

namespace {

// Compiler option ids the shader's flags are sent as.
enum : uint32_t {
    OPTION_9 = 9,
    OPTION_ROBUST = 24,
    OPTION_INTERNAL = 32,
    OPTION_36 = 36,
    OPTION_49 = 49,
    OPTION_VARIANT = 56,
    OPTION_PRODUCT = 65,
    OPTION_PROPERTY = 68,
};

// The option words telling the compiler which shading-language extensions
// the extension string lists, so that its macros and #extension answers
// follow the string.
void OfferedExtensionWords(const cctx_context* context, uint32_t* low, uint32_t* high)
{
    *low = CMPBE_GLES_EXTENSIONS_GIVEN;
    *high = 0;
    const char* const* names = context->gl.extensions[CCTX_GL_LIST_ES2];
    const uint32_t count = context->gl.extension_counts[CCTX_GL_LIST_ES2];
    for (uint32_t row = 0; row < CMPBE_GLES_SHADER_EXTENSION_COUNT; ++row) {
        bool listed = false;
        for (uint32_t i = 0; names != nullptr && i < count && !listed; ++i) {
            // Names must match in full, and null entries in the context's list are skipped. With
            // no list at all, no row is marked.
            listed = names[i] != nullptr && strcmp(names[i], CMPBE_GLES_SHADER_EXTENSIONS[row]) == 0;
        }
        if (!listed) {
            continue;
        }
        // The table's rows run on from one word to the next: row CMPBE_GLES_EXTENSIONS_PER_WORD is
        // bit 0 of the high word. Reordering the table changes what each bit means to the
        // compiler.
        if (row < CMPBE_GLES_EXTENSIONS_PER_WORD) {
            *low |= 1u << row;
        } else {
            *high |= 1u << (row - CMPBE_GLES_EXTENSIONS_PER_WORD);
        }
    }
}

constexpr uint32_t PRODUCT_0x80000 = 0x80000;
constexpr uint32_t PRODUCT_0x60000 = 0x60000;

// Indexed by cpom_shader_type, whose order differs from cpom_stage: index 1 is the fragment shader
// here, while in stage order fragment comes last.
const char* const kTypeNames[] = {"vert", "frag", "comp", "tesc", "tese", "geom"};
// Indexed by cpom_shader_type.
const cmpbe_v2_stage kCompilerStage[CPOM_SHADER_TYPE_COUNT] = {
    CMPBE_V2_STAGE_VERTEX,       CMPBE_V2_STAGE_FRAGMENT,  CMPBE_V2_STAGE_COMPUTE,
    CMPBE_V2_STAGE_TESS_CONTROL, CMPBE_V2_STAGE_TESS_EVAL, CMPBE_V2_STAGE_GEOMETRY};
// The inverse of kShaderType below. A type taken through both tables must come back unchanged, so
// a new stage has to be added to both.
const cpom_stage kStage[CPOM_SHADER_TYPE_COUNT] = {CPOM_STAGE_VERTEX,       CPOM_STAGE_FRAGMENT,  CPOM_STAGE_COMPUTE,
                                                   CPOM_STAGE_TESS_CONTROL, CPOM_STAGE_TESS_EVAL, CPOM_STAGE_GEOMETRY};
// Indexed by cpom_stage.
const cpom_shader_type kShaderType[CPOM_STAGE_COUNT] = {CPOM_SHADER_COMPUTE,      CPOM_SHADER_VERTEX,
                                                        CPOM_SHADER_TESS_CONTROL, CPOM_SHADER_TESS_EVAL,
                                                        CPOM_SHADER_GEOMETRY,     CPOM_SHADER_FRAGMENT};

// Reached through the shader's destroy pointer when cpom_shader_release drops the last reference.
void cpom_shader_destroy(cpom_shader* shader)
{
    cpom_free(shader->source);
    cpom_free(shader->lengths);
    cpom_free(shader->app_source);
    cpom_free(shader->app_lengths);
    cpom_free(shader->option_pairs);
    cpom_free(shader->compiled);
    if (shader->binary_owned != 0) {
        cpom_free(shader->binary);
    }
    cpom_free(shader->info_log);
    cpom_free(shader);
}

// Clears the fields as well as freeing the blocks, so that cpom_shader_get_source falls back to
// the current source.
void drop_app_source(cpom_shader* shader)
{
    cpom_free(shader->app_source);
    shader->app_source = nullptr;
    shader->app_source_size = 0;
    cpom_free(shader->app_lengths);
    shader->app_lengths = nullptr;
    shader->app_count = 0;
}

// A borrowed binary stays attached, pointer and size included; only one the shader owns is freed
// and forgotten.
void free_attached_if_owned(cpom_shader* shader)
{
    if (shader->binary_owned != 0) {
        cpom_free(shader->binary);
        shader->binary = nullptr;
        shader->binary_size = 0;
        shader->binary_owned = 0;
    }
}

// The process's base name, empty when unknown.
const char* process_base_name()
{
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

// A copy of size bytes into a new block; result through rc.
uint8_t* copy_bytes(const void* source, uint64_t size, int& rc)
{
    // The allocation size is cast to 32 bits below. Without this check a size of 2^32 + 16 would
    // get a 16-byte block.
    if (size > UINT32_MAX) {
        rc = GLES_STATUS_NO_MEMORY;
        return nullptr;
    }
    auto* copy = static_cast<uint8_t*>(cpom_alloc(static_cast<uint32_t>(size)));
    if (copy == nullptr) {
        rc = GLES_STATUS_NO_MEMORY;
        return nullptr;
    }
    if (memcpy_s(copy, size, source, size) != 0) {
        cpom_log_copy_failure();
        cpom_free(copy);
        rc = GLES_STATUS_COPY_FAILED;
        return nullptr;
    }
    return copy;
}

// Swaps the source for the text the compiler offers for this process name and source hash. Each
// early return leaves the shader as it was, so the app's own text is then compiled.
void apply_replacement(cpom_shader* shader)
{
    const char* name = process_base_name();
    if (name[0] == '\0' || shader->source == nullptr) {
        return;
    }
    uint8_t key[CPOM_KEY_SIZE];
    // The hash covers source_size bytes, which after cpom_shader_set_source includes the closing
    // NUL: the source "ab" is hashed as three bytes.
    if (CompilerComputeSha1HashKey(shader->source, static_cast<uint32_t>(shader->source_size), 0, key,
                                   CPOM_KEY_SIZE) != 0) {
        return;
    }
    const void* text = nullptr;
    uint32_t size = 0;
    const int status = CompilerQueryReplaceShader(name, key, CPOM_KEY_SIZE, &text, &size);
    // Zero means no replacement here, unlike the hash call above, where zero is success.
    if (status == 0 || status == 2 || text == nullptr || size == 0) {
        return;
    }
    // The compiler's text need not end in a NUL: the copy gets one behind
    // the answer's size, so that the source reads as text like any other.
    auto* copy = size < UINT32_MAX ? static_cast<char*>(cpom_alloc(size + 1)) : nullptr;
    if (copy != nullptr && memcpy_s(copy, size + 1, text, size) != 0) {
        cpom_log_copy_failure();
        cpom_free(copy);
        copy = nullptr;
    }
    // Both blocks are obtained before any field changes, so a failed allocation cannot leave a new
    // text paired with old lengths.
    auto* lengths = copy != nullptr ? static_cast<uint32_t*>(cpom_alloc(sizeof(uint32_t))) : nullptr;
    if (lengths == nullptr) {
        cpom_free(copy);
        return;
    }
    copy[size] = '\0';
    lengths[0] = size;
    // Must come before the moves below: it frees the previously kept text, and run after them it
    // would free the source that has just been moved.
    drop_app_source(shader);
    // The app's text is kept rather than freed, because cpom_shader_get_source must still hand the
    // app what it uploaded.
    shader->app_source = shader->source;
    shader->app_source_size = shader->source_size;
    shader->app_lengths = shader->lengths;
    shader->app_count = shader->string_count;
    shader->source = copy;
    // The size leaves out the added NUL, while cpom_shader_set_source counts it: a replacement
    // "abcd" has source_size 4, an uploaded "abcd" has 5.
    shader->source_size = size;
    shader->lengths = lengths;
    shader->string_count = 1;
}

}  // namespace

// Removes what a compile produced. The source, the options and an attached binary stay, so the
// shader can be compiled again.
void cpom_shader_drop_results(cpom_shader* shader)
{
    cpom_free(shader->info_log);
    shader->info_log = nullptr;
    shader->info_log_length = 0;
    cpom_free(shader->compiled);
    shader->compiled = nullptr;
    shader->compiled_size = 0;
    shader->usable = 0;
}

const char* cpom_shader_type_name(cpom_shader_type type)
{
    return type < CPOM_SHADER_TYPE_COUNT ? kTypeNames[type] : "unknown";
}

// Passes on the lengths of the joined strings only if they add up to the text. Lengths {3, 4} with
// size 8 are described, since 7 is 8 less the NUL; with size 9 the count becomes 0. The info
// borrows the lengths array, which must outlive it.
void cpom_shader_describe_strings(cmpbe_v2_shader_info* info, uint32_t count, const uint32_t* lengths,
                                  uint64_t size)
{
    uint64_t total = 0;
    for (uint32_t i = 0; lengths != nullptr && i < count; ++i) {
        total += lengths[i];
    }
    // The test for size 0 keeps size - 1 from wrapping round to the largest 64-bit value.
    const bool described = count > 1 && lengths != nullptr && size != 0 && total == size - 1;
    info->gles_string_count = described ? count : 0;
    info->gles_string_lengths = described ? lengths : nullptr;
}

cmpbe_v2_stage cpom_shader_compiler_stage(cpom_shader_type type)
{
    // An unknown type yields stage value 0, not a count value as in the lookups below, so a caller
    // cannot tell it from the stage numbered 0.
    return type < CPOM_SHADER_TYPE_COUNT ? kCompilerStage[type] : static_cast<cmpbe_v2_stage>(0);
}

cpom_stage cpom_shader_stage(cpom_shader_type type)
{
    // CPOM_STAGE_COUNT stands for "no stage". cpom_stage_shader_type turns it into
    // CPOM_SHADER_TYPE_COUNT, so the two calls can be chained without a check between them.
    return type < CPOM_SHADER_TYPE_COUNT ? kStage[type] : CPOM_STAGE_COUNT;
}

cpom_shader_type cpom_stage_shader_type(cpom_stage stage)
{
    return stage < CPOM_STAGE_COUNT ? kShaderType[stage] : CPOM_SHADER_TYPE_COUNT;
}

cpom_stage cpom_stage_at(uint32_t index)
{
    return index < CPOM_STAGE_COUNT ? static_cast<cpom_stage>(index) : CPOM_STAGE_COUNT;
}

cpom_stage_slot cpom_stage_slot_of(cpom_stage stage)
{
    // The plain cast holds only while slots and stages share their numbers, which the
    // static_assert below ties to the position of the first auxiliary slot.
    return stage < CPOM_STAGE_COUNT ? static_cast<cpom_stage_slot>(static_cast<uint32_t>(stage)) : CPOM_STAGE_SLOT_COUNT;
}

cpom_stage_slot cpom_stage_slot_at(uint32_t index)
{
    return index < CPOM_STAGE_SLOT_COUNT ? static_cast<cpom_stage_slot>(index) : CPOM_STAGE_SLOT_COUNT;
}

static_assert(static_cast<uint32_t>(CPOM_STAGE_SLOT_FIRST_AUX) == static_cast<uint32_t>(CPOM_STAGE_COUNT),
              "the stages' slots come first, in stage order");

// Auxiliary slots belong to no stage and give CPOM_STAGE_COUNT, as do values out of range.
cpom_stage cpom_slot_stage(cpom_stage_slot slot)
{
    return slot < CPOM_STAGE_SLOT_FIRST_AUX ? static_cast<cpom_stage>(static_cast<uint32_t>(slot)) : CPOM_STAGE_COUNT;
}

// The new shader starts with one reference, which belongs to the caller. Its other fields count on
// the zeroed block: cpom_shader_set_source, for one, frees the old source without knowing whether
// there was any.
cpom_shader* cpom_shader_create(cctx_context* /*context*/, cpom_shader_type type)
{
    auto* shader = static_cast<cpom_shader*>(cpom_calloc(1, sizeof(cpom_shader)));
    if (shader == nullptr) {
        return nullptr;
    }
    shader->type = type;
    shader->destroy = cpom_shader_destroy;
    shader->reference_count = 1;
    return shader;
}

void cpom_shader_retain(cpom_shader* shader)
{
    // Relaxed order is enough, because the caller must already hold a reference and so the shader
    // cannot be destroyed meanwhile.
    __atomic_add_fetch(&shader->reference_count, 1, __ATOMIC_RELAXED);
}

void cpom_shader_release(cpom_shader* shader)
{
    // The release half publishes this thread's writes, and the acquire half lets the thread that
    // reaches zero see those of the others before it frees the shader. A null shader is ignored.
    if (shader != nullptr && __atomic_sub_fetch(&shader->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        shader->destroy(shader);
    }
}

// Joins the strings into one NUL-terminated text and records each length. Strings {"ab", "cde"}
// with lengths {-1, 2} give "abcd", stored lengths {2, 2} and source_size 5. The old source goes
// first, so after a failure the shader has none; a count of 0 or less just clears it.
int cpom_shader_set_source(cpom_shader* shader, cctx_context* /*context*/, int32_t count, const char* const* strings,
                           const int32_t* lengths)
{
    cpom_free(shader->source);
    shader->source = nullptr;
    shader->source_size = 0;
    cpom_free(shader->lengths);
    shader->lengths = nullptr;
    shader->string_count = 0;
    drop_app_source(shader);
    if (count <= 0) {
        return GLES_STATUS_OK;
    }
    auto* stored = static_cast<uint32_t*>(cpom_calloc(static_cast<size_t>(count), sizeof(uint32_t)));
    if (stored == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    uint64_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        const char* s = strings != nullptr ? strings[i] : nullptr;
        uint64_t length = 0;
        if (s != nullptr) {
            // A negative length, or no lengths array, means the string ends at its NUL. A null
            // string counts as empty.
            length = lengths != nullptr && lengths[i] >= 0 ? static_cast<uint64_t>(lengths[i]) : strlen(s);
        }
        // A length beyond 32 bits is cut here, but total keeps the full sum, so the size check
        // after the loop refuses it before the stored value is used.
        stored[i] = static_cast<uint32_t>(length);
        total += length;
    }
    char* text = total + 1 <= UINT32_MAX ? static_cast<char*>(cpom_alloc(static_cast<uint32_t>(total + 1))) : nullptr;
    if (text == nullptr) {
        cpom_free(stored);
        return GLES_STATUS_NO_MEMORY;
    }
    uint64_t at = 0;
    for (int32_t i = 0; i < count; ++i) {
        // The length test comes first because an entry of length 0 may have a null string, or
        // there may be no strings array at all.
        if (stored[i] != 0 && memcpy_s(text + at, total + 1 - at, strings[i], stored[i]) != 0) {
            cpom_log_copy_failure();
            cpom_free(text);
            cpom_free(stored);
            return GLES_STATUS_COPY_FAILED;
        }
        at += stored[i];
    }
    text[total] = '\0';
    shader->source = text;
    shader->source_size = total + 1;
    shader->lengths = stored;
    shader->string_count = static_cast<uint32_t>(count);
    return GLES_STATUS_OK;
}

// Attaches a ready binary and marks the shader usable without a compile. With owned nonzero the
// shader frees the bytes through cpom_free later; otherwise the caller must keep them alive while
// they are attached. Null bytes only detach an owned binary and leave a borrowed one in place.
void cpom_shader_set_binary(cpom_shader* shader, uint8_t* bytes, uint64_t size, uint8_t owned)
{
    if (shader->binary_owned != 0) {
        free_attached_if_owned(shader);
        shader->usable = 0;
    }
    if (bytes != nullptr) {
        shader->binary = bytes;
        shader->binary_size = size;
        shader->usable = 1;
        shader->binary_owned = owned;
    }
}

void cpom_shader_adopt_source(cpom_shader* shader, char* text, uint64_t size)
{
    if (shader->binary_owned != 0) {
        cpom_free(shader->source);
        shader->source = nullptr;
        shader->source_size = 0;
        shader->usable = 0;
    }
    if (text != nullptr) {
        shader->source = text;
        shader->source_size = size;
        shader->usable = 1;
    }
}

// Takes over the text, which is later freed with cpom_free. From then on cpom_shader_get_source
// returns it instead of the compiled source.
void cpom_shader_set_app_source(cpom_shader* shader, char* text, uint64_t size)
{
    cpom_free(shader->app_source);
    shader->app_source = text;
    shader->app_source_size = size;
}

// The log still belongs to the shader and is gone after the next cpom_shader_drop_results or the
// last release. A log copied by a compile has its NUL counted in the length.
void cpom_shader_get_info_log(const cpom_shader* shader, const char** log, uint64_t* length)
{
    *log = shader->info_log;
    *length = shader->info_log_length;
}

// Returns the attached binary, not the compiler's output. An owned one is freed by a successful
// compile, after which this gives null and 0.
void cpom_shader_get_binary(const cpom_shader* shader, const uint8_t** binary, uint64_t* size)
{
    *binary = shader->binary;
    *size = shader->binary_size;
}

void cpom_shader_get_compiled_binary(const cpom_shader* shader, const uint8_t** binary, uint64_t* size)
{
    *binary = shader->compiled;
    *size = shader->compiled_size;
}

// Prefers the app's kept text, so a replacement made for compiling does not show up in what the
// app reads back.
void cpom_shader_get_source(const cpom_shader* shader, const char** source, uint64_t* size)
{
    if (shader->app_source != nullptr) {
        *source = shader->app_source;
        *size = shader->app_source_size;
    } else {
        *source = shader->source;
        *size = shader->source_size;
    }
}

// Also nonzero once cpom_shader_set_binary has attached a binary, with no compile having run.
uint32_t cpom_shader_is_compiled(const cpom_shader* shader)
{
    return shader->usable;
}

uint8_t cpom_shader_get_compile_flag(const cpom_shader* shader)
{
    return shader->compile_flag;
}

uint8_t cpom_shader_get_link_flag(const cpom_shader* shader)
{
    return shader->link_flag;
}

uint32_t cpom_shader_get_option70(const cpom_shader* shader)
{
    return shader->option70;
}

uint8_t cpom_shader_get_alpha_to_coverage(const cpom_shader* shader)
{
    return shader->alpha_to_coverage;
}

uint8_t cpom_shader_get_key_byte_b(const cpom_shader* shader)
{
    return shader->key_byte_b;
}

// Like the setters that follow, this only stores the value. Results already present are neither
// dropped nor rebuilt; an option takes effect at the next compile that reaches the compiler.
void cpom_shader_set_robust(cpom_shader* shader, uint8_t value)
{
    shader->robust = value;
}

void cpom_shader_set_internal(cpom_shader* shader, uint8_t value)
{
    shader->internal = value;
}

// Nonzero makes option 49 be sent with value 0; zero means the option is not sent at all.
void cpom_shader_set_option49_off(cpom_shader* shader, uint8_t value)
{
    shader->option49_off = value;
}

void cpom_shader_set_variant(cpom_shader* shader, uint32_t value)
{
    shader->variant = value;
}

void cpom_shader_set_option36(cpom_shader* shader, uint8_t value)
{
    shader->option36 = value;
}

void cpom_shader_set_alpha_to_coverage(cpom_shader* shader, uint8_t value)
{
    shader->alpha_to_coverage = value;
}

void cpom_shader_set_key_byte_b(cpom_shader* shader, uint8_t value)
{
    shader->key_byte_b = value;
}

void cpom_shader_set_option70(cpom_shader* shader, uint32_t value)
{
    shader->option70 = value;
}

// A successful compile overwrites this with the flag from the compiler's record.
void cpom_shader_set_compile_flag(cpom_shader* shader, uint8_t value)
{
    shader->compile_flag = value;
}

void cpom_shader_set_link_flag(cpom_shader* shader, uint8_t value)
{
    shader->link_flag = value;
}

// Sends the shader's own flags first, then the extension words, then the pairs found for this app.
// It stops at the first option refused, so after a failure the options are only partly filled and
// must not be used for a compile.
int cpom_shader_set_compiler_options(cctx_context* context, const cpom_shader* shader, cmpbe_v2_options* options)
{
    const uint32_t product = context != nullptr ? base_gpu_product_id(context) : 0;
    const uint32_t property = context != nullptr ? base_gpu_prop_compiler_word(context) : 0;
    const cmpbe_shader_option fixed[] = {
        {OPTION_ROBUST, shader->robust != 0 ? 1u : 0u},
        {OPTION_INTERNAL, shader->internal != 0 ? 1u : 0u},
        {OPTION_49, 0},
        {OPTION_VARIANT, shader->variant},
        {OPTION_36, shader->option36 != 0 ? 1u : 0u},
        {OPTION_9, 1},
        {CPOM_OPTION_70, shader->option70},
        {OPTION_PRODUCT, product == PRODUCT_0x80000 ? 2u : product == PRODUCT_0x60000 ? 1u : 0u},
        {OPTION_PROPERTY, property},
    };
    for (const cmpbe_shader_option& option : fixed) {
        // Skipping the row leaves option 49 as cmpbe_v2_init_options set it.
        if (option.id == OPTION_49 && shader->option49_off == 0) {
            continue;
        }
        // This call reports failure as 0, the reverse of the status codes used elsewhere here.
        if (cmpbe_v2_set_option_value(options, option.id, option.value) == 0) {
            return GLES_STATUS_FAILED;
        }
    }
    // The driver's own shaders use what the device has, listed or not.
    if (context != nullptr && shader->internal == 0 && context->gl.extensions[CCTX_GL_LIST_ES2] != nullptr) {
        uint32_t low = 0;
        uint32_t high = 0;
        OfferedExtensionWords(context, &low, &high);
        if (cmpbe_v2_set_option_value(options, CMPBE_OPTION_GLES_EXTENSIONS_LOW, low) == 0 ||
            cmpbe_v2_set_option_value(options, CMPBE_OPTION_GLES_EXTENSIONS_HIGH, high) == 0) {
            return GLES_STATUS_FAILED;
        }
    }
    for (uint64_t i = 0; i < shader->option_pair_count; ++i) {
        if (cmpbe_v2_set_option_value(options, shader->option_pairs[i].id, shader->option_pairs[i].value) == 0) {
            return GLES_STATUS_FAILED;
        }
    }
    return GLES_STATUS_OK;
}

// Runs the compiler on the current source and takes over code, flag and log. A shader the compiler
// rejects still returns GLES_STATUS_OK, with usable left at 0 and the reason in the log; error
// codes are for options, copies or results that fail. A caller passing a compiler_context must
// have filled compile_key, since the result is stored under it.
int cpom_shader_compile_source(cctx_context* context, cpom_shader* shader,
                               const cpom_compiler_context* compiler_context)
{
    shader->usable = 0;
    cmpbe_v2_compile_context compile = {};
    // The compiler is given cpom's own allocator pair for its memory.
    compile.alloc = cpom_alloc;
    compile.release = cpom_free;
    cmpbe_v2_options options;
    cmpbe_v2_init_options(&options);
    if (cpom_shader_set_compiler_options(context, shader, &options) != GLES_STATUS_OK) {
        return GLES_STATUS_FAILED;
    }
    cmpbe_v2_shader_info description = {};
    description.options = &options;
    cpom_shader_describe_strings(&description, shader->string_count, shader->lengths, shader->source_size);
    // The single-compile switch is the call's mode and flag: one GLES
    // specialisation state of identifier 0.
    const cmpbe_v2_spec_state single = {};
    const uint32_t stage = cpom_shader_compiler_stage(shader->type);
    cmpbe_v2_compilation_result* result = nullptr;
    const char* source = shader->source != nullptr ? shader->source : "";
    const uint64_t size = shader->source != nullptr ? shader->source_size : 0;
    const int status = cmpbe_v2_compile_single_shader(&compile, source, size, &description, stage,
                                                      CMPBE_V2_GLES_SINGLE_MODE, CMPBE_V2_GLES_SINGLE_FLAG, &single,
                                                      &result);
    int rc = GLES_STATUS_OK;
    if (status != 0) {
        // Without a result there is no message to copy, so only usable tells of the rejection.
        if (result == nullptr) {
            return GLES_STATUS_OK;
        }
    } else if (result == nullptr || result->records == nullptr || result->record_count == 0) {
        if (result != nullptr) {
            cmpbe_v2_free_compilation_result(result);
        }
        cpom_shader_drop_results(shader);
        return GLES_STATUS_FAILED;
    } else {
        const cmpbe_v2_compiled_shader& record = result->records[0];
        cpom_free(shader->compiled);
        shader->compiled = nullptr;
        shader->compiled_size = 0;
        // The code is copied because the record belongs to the result, which is freed before this
        // method returns.
        shader->compiled = copy_bytes(record.code, record.code_size, rc);
        if (rc == GLES_STATUS_OK) {
            shader->compiled_size = record.code_size;
            // Done only after the copy succeeded, so a failed copy does not cost the shader its
            // attached binary.
            free_attached_if_owned(shader);
            shader->compile_flag = record.flag;
            shader->usable = 1;
        }
    }
    cpom_free(shader->info_log);
    shader->info_log = nullptr;
    shader->info_log_length = 0;
    const char* message = result->message;
    // A message of a single character, such as a lone newline, is not kept as a log.
    if (message != nullptr && strlen(message) > 1) {
        int copy_rc = GLES_STATUS_OK;
        const uint64_t length = strlen(message) + 1;
        shader->info_log = reinterpret_cast<char*>(copy_bytes(message, length, copy_rc));
        shader->info_log_length = shader->info_log != nullptr ? length : 0;
        // An earlier failure to copy the code takes precedence over one from the log.
        if (rc == GLES_STATUS_OK) {
            rc = copy_rc;
        }
    }
    cmpbe_v2_free_compilation_result(result);
    if (rc != GLES_STATUS_OK) {
        cpom_shader_drop_results(shader);
        return rc;
    }
    // The record is written with its log, once both are in place.
    if (shader->usable != 0 && compiler_context != nullptr) {
        cpom_blob_cache_store_shader(context, compiler_context, shader, shader->compile_key, CPOM_KEY_SIZE);
    }
    return GLES_STATUS_OK;
}

// Finds the compiler options meant for this process and this source. The process's whole option
// map is first put in the blob store, each list under its own key; a marker blob keyed by the hash
// of the process name records that this was done, so later calls skip the query. Failures leave
// the shader without extra options and are not reported.
void cpom_shader_apply_app_options(cctx_context* /*context*/, cpom_shader* shader,
                                   const cpom_compiler_context* compiler_context)
{
    const char* name = process_base_name();
    if (name[0] == '\0' || CompilerProgramExistCustomOptions(name, name[0]) == 0) {
        return;
    }
    uint8_t marker[CPOM_KEY_SIZE];
    if (CompilerComputeSha1HashKey(name, static_cast<uint32_t>(strlen(name)), 0, marker, CPOM_KEY_SIZE) != 0) {
        return;
    }
    uint64_t size = 0;
    uint8_t* value = cpom_blob_get(compiler_context, marker, CPOM_KEY_SIZE, &size);
    if (value == nullptr) {
        cmpbe_shader_option_map_entry* list = nullptr;
        uint32_t count = 0;
        if (CompilerQueryShaderOptionMap(name, &list, &count) == 0 && list != nullptr) {
            for (uint32_t i = 0; i < count; ++i) {
                if (list[i].key != nullptr && list[i].pairs != nullptr) {
                    cpom_blob_set(compiler_context, list[i].key, list[i].key_length, list[i].pairs,
                                  uint64_t(list[i].pair_count) * sizeof(cmpbe_shader_option));
                }
            }
            // The marker goes in last, after the lists have been offered to the store. Written
            // earlier, it could let another lookup pass before the lists are there.
            cpom_blob_set(compiler_context, marker, CPOM_KEY_SIZE, marker, CPOM_KEY_SIZE);
        }
        CompilerFreeCShaderInfoListMemory(list, count);
        // Reading the marker back covers both a failed query and a store that did not keep it; in
        // either case the lookup ends here.
        value = cpom_blob_get(compiler_context, marker, CPOM_KEY_SIZE, &size);
        if (value == nullptr) {
            return;
        }
    }
    // Only the marker's presence matters, so its content is freed unread.
    cpom_free(value);
    // Pairs found by an earlier compile are kept, so a shader looks them up successfully at most
    // once.
    if (shader->option_pairs != nullptr || shader->source == nullptr) {
        return;
    }
    uint8_t key[CPOM_KEY_SIZE];
    // Hashes the text about to be compiled, which after apply_replacement is the replacement, not
    // the app's upload.
    if (CompilerComputeSha1HashKey(shader->source, static_cast<uint32_t>(shader->source_size), 0, key,
                                   CPOM_KEY_SIZE) != 0) {
        return;
    }
    value = cpom_blob_get(compiler_context, key, CPOM_KEY_SIZE, &size);
    if (value == nullptr) {
        return;
    }
    if (size < sizeof(cmpbe_shader_option)) {
        cpom_free(value);
        return;
    }
    // The shader takes over the blob itself, and the destroy method frees it.
    shader->option_pairs = reinterpret_cast<cmpbe_shader_option*>(value);
    // The division drops a trailing partial pair: if a pair took 8 bytes, a 20-byte blob would
    // give 2.
    shader->option_pair_count = size / sizeof(cmpbe_shader_option);
}

// The replacement must come before the key, so that the key is computed from the text really
// compiled. Options are looked up only after a cache miss, as a hit needs no compile.
int cpom_shader_compile(cctx_context* context, cpom_shader* shader, const cpom_compiler_context* compiler_context)
{
    shader->usable = 0;
    apply_replacement(shader);
    // With no source or no compiler context the cache is bypassed both ways: passing null below
    // also keeps the result from being stored.
    if (shader->source_size == 0 || compiler_context == nullptr) {
        return cpom_shader_compile_source(context, shader, nullptr);
    }
    cpom_shader_compute_key(shader, shader->compile_key, CPOM_KEY_SIZE);
    uint32_t found = 0;
    cpom_blob_cache_load(context, compiler_context, shader, CPOM_BLOB_COMPILED_SHADER, &found);
    if (found != 0) {
        return GLES_STATUS_OK;
    }
    cpom_shader_apply_app_options(context, shader, compiler_context);
    return cpom_shader_compile_source(context, shader, compiler_context);
}

// Appends the sources of one set of shaders to a text file when dump_sources is on. The array must
// hold CPOM_STAGE_COUNT entries in cpom_stage order; null entries are skipped.
void cpom_dump_shader_sources(cctx_context* context, cpom_shader* const* shaders)
{
    static const char* const stage_names[CPOM_STAGE_COUNT] = {
        "compute", "vertex", "tessellation control", "tessellation evaluation", "geometry", "fragment"};
    if (context == nullptr || context->cpom == nullptr || context->cpom->dump_sources == 0) {
        return;
    }
    // The result is not checked, since the directory may exist from an earlier dump; if it cannot
    // be used, fopen fails and is logged.
    mkdir("./dump_shader_pc", 0750);
    FILE* file = fopen("./dump_shader_pc/shader_pc_mapping", "a");
    if (file == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "failed to open dump_shader_pc/shader_pc_mapping");
        return;
    }
    bool ok = fputs("\n----------------------------------------\n", file) >= 0;
    for (uint32_t stage = 0; ok && stage < CPOM_STAGE_COUNT; ++stage) {
        const cpom_shader* shader = shaders[stage];
        if (shader != nullptr) {
            // Writes the text used for compiling, so a replacement appears here rather than the
            // app's own source.
            ok = fprintf(file, "%s shader:\n%s\n", stage_names[stage],
                         shader->source != nullptr ? shader->source : "") >= 0;
        }
    }
    // fclose stands first so that the file is closed even after a failed write. Its result counts
    // too, because buffered text may fail only when flushed.
    if (fclose(file) != 0 || !ok) {
        CDBG_ERROR(CDBG_MODULE_CPOM, "failed to write data to file shader_pc_mapping.");
    }
}
