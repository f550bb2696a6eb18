// The first step of a link and of a program binary load: every stage's
// compiled binary is read into the compiler's records, and the stages must
// carry the same shader language and binary version words.
#ifndef GLES_CPOM_CPOM_STAGE_CHECK_H
#define GLES_CPOM_CPOM_STAGE_CHECK_H

#include <stdint.h>

#include "gles/cpom/cpom_shader.h"
#include "platform/compiler/cmpbe_api.h"

struct cctx_context;
struct cpom_info_log;

struct cpom_stage_binary {
    const void* data;
    uint32_t size;
};

// Root chunk slots, in the order of the DBS2 root.
enum cpom_root_slot : uint32_t {
    CPOM_ROOT_COMPUTE = 0,
    CPOM_ROOT_FRAGMENT = 1,
    CPOM_ROOT_VERTEX = 2,
    CPOM_ROOT_TESS_CONTROL = 3,
    CPOM_ROOT_TESS_EVAL = 4,
    CPOM_ROOT_GEOMETRY = 5,
    CPOM_ROOT_SLOTS = 6,
};

// The root slot of a cpom_stage (CPOM_ROOT_SLOTS outside the stages).
cpom_root_slot cpom_root_slot_of_stage(cpom_stage stage);

// The chunk a DBS2 root holds in a root slot, null when it has none.
const void* cpom_root_chunk(const cmpbe_chunk_DBS2* root, cpom_root_slot slot);
// The common part of a root slot's chunk: the record the vertex wrapper
// points to, the geometry chunk's first part (the geometry program), the
// chunk itself for the other stages; null for no chunk.
const cmpbe_chunk_CMMN* cpom_chunk_common(const void* chunk, cpom_root_slot slot);
// The common part of a stage among the parsed root chunks, null when the
// stage has no chunk.
const cmpbe_chunk_CMMN* cpom_stage_common(const void* const (&chunks)[CPOM_ROOT_SLOTS], cpom_stage stage);

// What the stage check reads and fills of a link's work record.
struct cpom_link_check {
    uint16_t stage_mask;  // bit s: stage s present
    uint32_t version[CMPBE_VERSION_WORD_COUNT];
    uint32_t language;  // 0 while unset
    const void* chunks[CPOM_ROOT_SLOTS];
};

// The three callbacks of the chunk reader: allocation from the driver
// context's link allocator (the stream's user word is the driver context),
// a release that does nothing and a message sink that drops the messages.
void* cpom_chunk_alloc(void* user, uint32_t size);
void cpom_chunk_free(void* user, void* block);
void cpom_chunk_message(void* user, int code, const char* text);

// The compiled programs of the auxiliary stage slots beside the stages: a
// geometry chunk's for slots 6 to 9 (its three further common parts, then
// the one its fields point to), and the tessellation-evaluation chunk's
// for slot 7.  Null when the chunk or the record is absent.
const cmpbe_chunk_CMMN* cpom_geometry_aux_common(const cpom_link_check* check, cpom_stage_slot slot);
const cmpbe_chunk_CMMN* cpom_tess_eval_aux_common(const cpom_link_check* check);

// 0, or 3 when a binary is unreadable or the stages do not match; the
// parsed records live in the link allocator, which the caller rolls back.
int cpom_check_stage_binaries(cctx_context* context, const cpom_stage_binary* binaries, uint32_t stage_limit,
                              cpom_link_check* work, cpom_info_log* log);

#endif
