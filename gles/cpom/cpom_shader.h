// Shader objects: the source of one shader of one stage type, a replacement
// text a per-application table may impose, the compiled binary, an attached
// binary, the compiler's info log and the flags that steer the compiler; and
// the compile sequence (replacement, blob cache, per-application options,
// the outside compiler).
#ifndef GLES_CPOM_CPOM_SHADER_H
#define GLES_CPOM_CPOM_SHADER_H

#include <stdint.h>

#include "platform/compiler/cmpbe_api.h"

struct cctx_context;
struct cpom_compiler_context;

// Stage types of shader objects (not the cpom_stage order).
enum cpom_shader_type : uint32_t {
    CPOM_SHADER_VERTEX = 0,
    CPOM_SHADER_FRAGMENT = 1,
    CPOM_SHADER_COMPUTE = 2,
    CPOM_SHADER_TESS_CONTROL = 3,
    CPOM_SHADER_TESS_EVAL = 4,
    CPOM_SHADER_GEOMETRY = 5,
    CPOM_SHADER_TYPE_COUNT = 6,
};
// Every shader type, in type order, for walks over arrays indexed by type.
inline constexpr cpom_shader_type CPOM_SHADER_TYPES[CPOM_SHADER_TYPE_COUNT] = {
    CPOM_SHADER_VERTEX,       CPOM_SHADER_FRAGMENT,  CPOM_SHADER_COMPUTE,
    CPOM_SHADER_TESS_CONTROL, CPOM_SHADER_TESS_EVAL, CPOM_SHADER_GEOMETRY};

// Stage slots of a program: 0 compute, 1 vertex, 2 tessellation control,
// 3 tessellation evaluation, 4 geometry, 5 fragment.
enum cpom_stage : uint32_t {
    CPOM_STAGE_COMPUTE = 0,
    CPOM_STAGE_VERTEX = 1,
    CPOM_STAGE_TESS_CONTROL = 2,
    CPOM_STAGE_TESS_EVAL = 3,
    CPOM_STAGE_GEOMETRY = 4,
    CPOM_STAGE_FRAGMENT = 5,
    CPOM_STAGE_COUNT = 6,
};

// Executable slots of a linked program: the six stages in cpom_stage
// order, then the auxiliary stages 6 to 9 the compiler builds beside them.
enum cpom_stage_slot : uint32_t {
    CPOM_STAGE_SLOT_AUX6 = 6,
    CPOM_STAGE_SLOT_AUX7 = 7,
    CPOM_STAGE_SLOT_AUX8 = 8,
    CPOM_STAGE_SLOT_AUX9 = 9,
    CPOM_STAGE_SLOT_FIRST_AUX = CPOM_STAGE_SLOT_AUX6,
    // The number of executable slots, which every table per slot is sized by.
    CPOM_STAGE_SLOT_COUNT = 10,
};

constexpr uint32_t CPOM_KEY_SIZE = 20;
// The compiler option a shader's option-70 value is sent as, by the
// shader's own options and again by a program's link of its stages.
constexpr uint32_t CPOM_OPTION_70 = 70;

struct cpom_shader {
    cpom_shader_type type;
    void (*destroy)(cpom_shader* shader);
    int32_t reference_count;  // atomic
    char* source;
    uint64_t source_size;  // with the NUL
    uint32_t* lengths;
    uint32_t string_count;
    uint32_t usable;
    char* info_log;
    uint64_t info_log_length;  // with the NUL; 0 for none
    uint8_t* binary;           // attached
    uint64_t binary_size;
    uint32_t cache_hit;
    uint8_t* compiled;
    uint64_t compiled_size;
    char* app_source;
    uint64_t app_source_size;
    uint32_t* app_lengths;
    uint32_t app_count;
    cmpbe_shader_option* option_pairs;
    uint64_t option_pair_count;
    uint8_t compile_key[CPOM_KEY_SIZE];
    uint8_t link_key[CPOM_KEY_SIZE + 4];
    uint8_t robust;
    uint8_t binary_owned;
    uint8_t internal;
    uint8_t reserved0;
    uint8_t compile_flag;
    uint8_t link_flag;
    uint8_t reserved1;
    uint8_t option36;
    uint8_t alpha_to_coverage;
    uint8_t key_byte_b;
    uint8_t option49_off;
    uint8_t reserved2;
    uint32_t variant;
    uint32_t option70;
};

// The three numberings of a stage (shader object types, program stage
// slots and the compiler's stage ids) are kept apart by type and meet only
// through these converters.
const char* cpom_shader_type_name(cpom_shader_type type);
// The compiler's stage number of a shader type, 0 outside the types.
cmpbe_v2_stage cpom_shader_compiler_stage(cpom_shader_type type);
// Fills the source description of a compile: a source text of more than
// one string goes with its string count and lengths, one string or a
// binary without.  Lengths that are not the text's (a text put in place of
// the one they were kept with) are not sent: the text is one string then.
void cpom_shader_describe_strings(cmpbe_v2_shader_info* info, uint32_t count, const uint32_t* lengths,
                                  uint64_t size);
// The cpom_stage of a shader type, CPOM_STAGE_COUNT outside the types.
cpom_stage cpom_shader_stage(cpom_shader_type type);
// The shader type of a program stage slot, CPOM_SHADER_TYPE_COUNT outside
// the slots.
cpom_shader_type cpom_stage_shader_type(cpom_stage stage);
// The stage at an index of a walk or a stored word, CPOM_STAGE_COUNT
// outside the stages.
cpom_stage cpom_stage_at(uint32_t index);
// A stage's executable slot.
cpom_stage_slot cpom_stage_slot_of(cpom_stage stage);
// The executable slot at an index of a walk, CPOM_STAGE_SLOT_COUNT outside
// the slots.
cpom_stage_slot cpom_stage_slot_at(uint32_t index);
// The stage whose executable a slot holds, CPOM_STAGE_COUNT for the
// auxiliary slots and outside the slots.
cpom_stage cpom_slot_stage(cpom_stage_slot slot);

cpom_shader* cpom_shader_create(cctx_context* context, cpom_shader_type type);
void cpom_shader_retain(cpom_shader* shader);
void cpom_shader_release(cpom_shader* shader);

int cpom_shader_set_source(cpom_shader* shader, cctx_context* context, int32_t count, const char* const* strings,
                           const int32_t* lengths);
// Frees the compiled binary and the info log and clears the usable flag.
void cpom_shader_drop_results(cpom_shader* shader);
void cpom_shader_set_binary(cpom_shader* shader, uint8_t* bytes, uint64_t size, uint8_t owned);
void cpom_shader_adopt_source(cpom_shader* shader, char* text, uint64_t size);
void cpom_shader_set_app_source(cpom_shader* shader, char* text, uint64_t size);

void cpom_shader_get_info_log(const cpom_shader* shader, const char** log, uint64_t* length);
void cpom_shader_get_binary(const cpom_shader* shader, const uint8_t** binary, uint64_t* size);
void cpom_shader_get_compiled_binary(const cpom_shader* shader, const uint8_t** binary, uint64_t* size);
void cpom_shader_get_source(const cpom_shader* shader, const char** source, uint64_t* size);
uint32_t cpom_shader_is_compiled(const cpom_shader* shader);
uint8_t cpom_shader_get_compile_flag(const cpom_shader* shader);
uint8_t cpom_shader_get_link_flag(const cpom_shader* shader);
uint32_t cpom_shader_get_option70(const cpom_shader* shader);
uint8_t cpom_shader_get_alpha_to_coverage(const cpom_shader* shader);
uint8_t cpom_shader_get_key_byte_b(const cpom_shader* shader);

void cpom_shader_set_robust(cpom_shader* shader, uint8_t value);
void cpom_shader_set_internal(cpom_shader* shader, uint8_t value);
void cpom_shader_set_option49_off(cpom_shader* shader, uint8_t value);
void cpom_shader_set_variant(cpom_shader* shader, uint32_t value);
void cpom_shader_set_option36(cpom_shader* shader, uint8_t value);
void cpom_shader_set_alpha_to_coverage(cpom_shader* shader, uint8_t value);
void cpom_shader_set_key_byte_b(cpom_shader* shader, uint8_t value);
void cpom_shader_set_option70(cpom_shader* shader, uint32_t value);
void cpom_shader_set_compile_flag(cpom_shader* shader, uint8_t value);
void cpom_shader_set_link_flag(cpom_shader* shader, uint8_t value);

int cpom_shader_set_compiler_options(cctx_context* context, const cpom_shader* shader, cmpbe_v2_options* options);
int cpom_shader_compile_source(cctx_context* context, cpom_shader* shader,
                               const cpom_compiler_context* compiler_context);
int cpom_shader_compile(cctx_context* context, cpom_shader* shader, const cpom_compiler_context* compiler_context);
void cpom_shader_apply_app_options(cctx_context* context, cpom_shader* shader,
                                   const cpom_compiler_context* compiler_context);

// Appends the sources of the shaders (by cpom_stage, null where a stage has
// none) to "./dump_shader_pc/shader_pc_mapping" when the driver setting
// "mapping_shader_pc" asks for it.
void cpom_dump_shader_sources(cctx_context* context, cpom_shader* const* shaders);

#endif
