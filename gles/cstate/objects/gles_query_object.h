// Query objects: occlusion, primitive and timer queries of one context.
// Counter queries collect 256-byte counter chunks that draws have the GPU
// write; a finaliser combines them once every part the query waits for
// has completed.  Timer queries take their times from completion
// callbacks on frame events.  Results of one class become available in
// the order their queries ended.
#ifndef GLES_CSTATE_OBJECTS_GLES_QUERY_OBJECT_H
#define GLES_CSTATE_OBJECTS_GLES_QUERY_OBJECT_H

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/cstate/state/gles_names.h"

struct cframe_manager;
struct cmar_event;
struct gles_context;

enum gles_query_kind : uint32_t {
    GLES_QUERY_ANY_SAMPLES = 0,
    GLES_QUERY_ANY_SAMPLES_CONSERVATIVE = 1,
    GLES_QUERY_XFB_WRITTEN = 2,
    GLES_QUERY_PRIMITIVES_GENERATED = 3,
    GLES_QUERY_TIME_ELAPSED = 4,
    GLES_QUERY_TIMESTAMP = 5,
};
#define GLES_QUERY_KINDS 6u
#define GLES_QUERY_CLASSES 5u
#define GLES_QUERY_CHUNK_BYTES 256u

// The draw-state flag bits the active queries set.
#define GLES_DRAW_FLAG_OCCLUSION 0x01u
#define GLES_DRAW_FLAG_XFB_WRITTEN 0x08u
#define GLES_DRAW_FLAG_PRIMITIVES 0x10u

struct gles_query_pool {
    void (*destroy)(gles_query_pool* pool);
    int32_t ref_count;  // atomic; the context's and one per record
    cmem_handle_slab slab;
};

struct gles_query_counter_chunk {
    void (*destroy)(gles_query_counter_chunk* chunk);
    int32_t ref_count;  // atomic; one per list node
    cmem_slab_handle memory;
};

struct gles_query_counter_node {
    gles_query_counter_node* next;
    gles_query_counter_chunk* chunk;
};

struct gles_query_frame_record {
    cmar_event* event;
    cframe_manager* manager;
};

struct gles_query;
typedef void (*gles_query_fn)(gles_query* query);

struct gles_query {
    uint32_t name;
    uint32_t kind;
    void (*destroy)(gles_query* query);
    int32_t ref_count;  // atomic
    gles_query_fn finaliser;
    int32_t pending;  // atomic; parts outstanding
    uint64_t result;
    uint8_t available;  // atomic
    cmar_event* event;
    gles_query_pool* pool;
    gles_query_frame_record frame_a;
    gles_query_frame_record frame_b;
    gles_query_counter_node* counters;  // counter families, newest first
    gles_query_fn start_callback;  // timers
    int32_t start_pending;  // atomic; timers
    uint64_t start_ns;
    uint64_t end_ns;
    char* label;
};

struct gles_query_state {
    gles_query* active[GLES_QUERY_KINDS];
    gles_name_table names;
    cmar_event* last_ended[GLES_QUERY_CLASSES];
    gles_query_frame_record last_frame;
    gles_query_pool* pool;
    uint32_t active_mask;
    uint8_t ready;
};

// The counter blocks of one draw: the CPU and GPU addresses of the
// primitive chunk and of the occlusion chunk, none when that group is not
// counted.
struct gles_query_draw_counters {
    uint8_t* primitives_cpu;
    uint64_t primitives_gpu;
    uint8_t* occlusion_cpu;
    uint64_t occlusion_gpu;
};

uint32_t gles_query_kind_class(uint32_t kind);

// Module row.
int gles_query_module_init(gles_context* context);
void gles_query_module_term(gles_context* context);

// Frame boundaries of the bound draw framebuffer.
int gles_query_frame_hook(gles_context* context, cframe_manager* manager, int close_only);
int gles_query_flush_frame_record(gles_context* context, gles_query_frame_record* record);

// Counter chunks and the per-draw set-up of the draw path.
gles_query_counter_chunk* gles_query_counter_chunk_create(gles_query_state* state, uint32_t size);
void gles_query_counter_chunk_retain(gles_query_counter_chunk* chunk);
void gles_query_counter_chunk_release(gles_query_counter_chunk* chunk);
int gles_query_prepare_draw(gles_context* context, gles_query_draw_counters* out);

// GL command bodies.
void gles_gen_queries(gles_context* context, GLsizei n, GLuint* ids);
void gles_delete_queries(gles_context* context, GLsizei n, const GLuint* ids);
GLboolean gles_is_query(gles_context* context, GLuint id);
void gles_query_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store);
void gles_query_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                          gles_label_copy_fn copy);
void gles_begin_query(gles_context* context, GLenum target, GLuint id);
void gles_end_query(gles_context* context, GLenum target);
void gles_query_counter(gles_context* context, GLuint id, GLenum target);
void gles_get_queryiv(gles_context* context, GLenum target, GLenum pname, GLint* params);
void gles_get_query_objectiv(gles_context* context, GLuint id, GLenum pname, GLint* params);
void gles_get_query_objectuiv(gles_context* context, GLuint id, GLenum pname, GLuint* params);
void gles_get_query_objecti64v(gles_context* context, GLuint id, GLenum pname, GLint64* params);
void gles_get_query_objectui64v(gles_context* context, GLuint id, GLenum pname, GLuint64* params);

#endif
