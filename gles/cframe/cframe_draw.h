// Draw recording: GL draws and driver passes reach their frame manager as
// draw records, which add their per-layer jobs to the frame's pass list and
// their component masks to the attachment set.
#ifndef GLES_CFRAME_CFRAME_DRAW_H
#define GLES_CFRAME_CFRAME_DRAW_H

#include <stddef.h>
#include <stdint.h>

#include "gles/cframe/cframe_manager.h"

// Draw write-mask work flags.
#define CFRAME_WORK_BARRIER (1ull << 43)
#define CFRAME_WORK_SIDE (1ull << 44)
#define CFRAME_WORK_KEEP (1ull << 45)
// Job kinds whose tiler requirement a layer entry raises.
#define CFRAME_JOB_KIND_TILER_A 3u
#define CFRAME_JOB_KIND_TILER_B 4u

// One layer's jobs of a draw, filed into the pass list by pass kind.  With
// has_links, the links name entries of the same record this one waits for
// (CFRAME_DEPENDENCY_* values when negative); filing notes where the entry
// went, so that later entries can name its position.
struct cstate_draw_layer_entry {
    uint32_t pass_kind;
    uint32_t count;
    void* job;  // the job node: its kind is the first 32-bit word
    uint32_t link[2];
    uint8_t flag;
    uint8_t filed;
    uint8_t has_links;
    uint8_t pad;
    uint32_t filed_at;
};
static_assert(sizeof(cstate_draw_layer_entry) == 32);

// The coarse-Z values a draw hands back to the frame.
struct cstate_cz_hand_back {
    uint8_t flag_a;
    uint8_t flag_b;
    uint8_t enable;
    uint8_t aux_a;
    uint8_t aux_b;
    uint8_t flag_c;
    uint32_t func;  // CFRAME_CZ_FUNC_UNSET for none
    uint64_t range[4];
};

// One job a builder registered in a draw record: its record kind, the
// job descriptor, up to two entries it waits for (-1 none) and the two
// flag bytes the frame manager files it by.
struct cstate_job_entry {
    uint32_t record_kind;
    uint32_t count;  // always 1
    void* job;
    int32_t first_dependency;
    int32_t second_dependency;
    uint8_t first_flag;
    uint8_t second_flag;
};
// Job entries inside the record's fixed fields; more follow it in the
// storage the record was placed in.
#define CSTATE_DRAW_RECORD_FIXED_JOBS 4u
// A draw record's frame value while the frame manager handed none.
#define CSTATE_FRAME_VALUE_NONE 255u

// The frame's view of the draw path's draw record.
struct cstate_draw_record {
    cframe_rect rect;  // 0xFFFF in x1 or y1: not bounded that way
    uint64_t write_mask;
    uint64_t read_mask;
    uint64_t keep_mask;
    uint32_t work;
    uint32_t resource_count;
    cframe_refcounted* const* resources;
    uint32_t heap_a;
    uint32_t heap_b;
    cstate_cz_hand_back cz_hand_back;
    uint32_t layer_entry_count;
    int32_t first_layer;  // -1 none
    uint8_t hierarchy_byte;
    uint8_t early_flag;
    uint8_t is_draw;
    uint8_t pins_list;
    uint8_t uses_layer_buffers;
    uint32_t entry_capacity;
    cstate_draw_layer_entry* entries;
    // What the draw path and its builders keep in the record: access and
    // state words, the per-target surface words, the registered jobs with
    // the largest storage sizes, the frame-level values handed in before
    // the draw, the barrier job and the per-draw bytes.
    uint64_t access_mask;
    uint64_t flags_word;
    uint64_t state_word;
    uint32_t vertex_total;
    int32_t last_job;  // -2 before the first
    uint32_t target_surface_count;
    uint64_t target_surfaces[24];
    uint32_t job_count;
    uint32_t max_size_1;
    uint32_t max_size_2;
    uint32_t max_size_3;
    uint8_t frame_bytes[6];
    uint32_t frame_value;  // 255: the frame manager handed none
    uint64_t frame_words[4];
    int32_t barrier_job;  // -1 none
    uint8_t is_indirect;
    uint8_t builder_byte_a;
    uint8_t depth_trivial;
    uint8_t stencil_trivial;
    uint8_t builder_byte_b;
    uint8_t xfb_active;
    uint8_t tile_flag;
    uint8_t builder_bytes[5];
    // Set when the draw writes no colour channel to any target.
    uint8_t no_color_output;
    uint32_t job_capacity;
    cstate_job_entry* jobs;  // the fixed entries, then the storage behind
    cstate_job_entry fixed_jobs[CSTATE_DRAW_RECORD_FIXED_JOBS];
};

// An empty draw record over caller memory for `capacity` layer entries.
void cstate_draw_record_init(cstate_draw_record* draw, cstate_draw_layer_entry* entries, uint32_t capacity);
// Bytes a pass draw record takes beyond its own size: the rest of its
// CFRAME_PASS_DRAW_JOBS job entries behind its fixed fields, and a layer
// entry for each of them.
size_t cframe_pass_draw_job_room(void);
// The layer entry that files a registered job.
void cframe_layer_entry_from_job(const cstate_job_entry* job, cstate_draw_layer_entry* entry);
// The draw's jobs from `first_job` on appended to its layer entries (the
// jobs before them filed the same way), their dependencies kept as
// positions among those entries: 0, or 1 when the entries have no room
// for them (nothing is appended then).
int cframe_draw_file_jobs(cstate_draw_record* draw, uint32_t first_job);

// Hands the frame's coarse-Z state to a draw record (nothing while no
// compare function is set).
void cframe_fill_draw_state(cframe_manager* manager, cstate_draw_record* draw);
// Takes what a draw hands back into the frame's coarse-Z state: the flags
// that are set, the compare function when set, and the range.
void cframe_manager_merge_cz(cframe_manager* manager, const cstate_cz_hand_back& cz);
int cframe_add_draw(cframe_manager* manager, cstate_draw_record* draw);
int cframe_record_draw(cframe_manager* manager, cstate_draw_record* draw, int check_targets);
int cframe_record_draw_setup(cframe_manager* manager, cstate_draw_record* draw);
int cframe_draw_bind_resources(cframe_manager* manager, cstate_draw_record* draw);
int cframe_draw_bind_pair(cframe_manager* manager, int with_first, cstate_draw_record* first, int with_second,
                          cstate_draw_record* second);
int cframe_list_add_layer(cframe_manager* manager, cstate_draw_record* draw, uint32_t layer);
int cframe_commit_draw(cframe_manager* manager, cstate_draw_record* draw);
// The commit tail: pass-list insertion, coarse-Z hand-back (with_cz) and
// the work flags.
void cframe_draw_commit_tail(cframe_manager* manager, cstate_draw_record* draw, int with_cz);
// Fresh: every layer takes a new tiler-heap region and none was used.
int cframe_manager_frame_is_fresh(cframe_manager* manager);
// The tiler-heap requirement of the frame: the high word in 32 KiB units,
// the low word a count.  1 in *changed when the count grew or a larger heap
// was taken.
int cframe_tiler_binding_require(cframe_manager* manager, uint64_t requirement, uint32_t entries, cmar_event* event,
                                 int* changed);

uint8_t cframe_manager_get_reset_pending(cframe_manager* manager);
void cframe_manager_set_reset_pending(cframe_manager* manager, uint8_t value);
uint8_t cframe_manager_get_targets_checked(cframe_manager* manager);
void cframe_manager_set_damage_preload(cframe_manager* manager, uint8_t value);

// Frame start (loads, snapshots, pending clears).
int cframe_record_first_draw(cframe_manager* manager, cstate_draw_record* draw);
int cframe_has_layer_snapshots(cframe_manager* manager);
int cframe_record_empty_draw(cframe_manager* manager, int force, int keep_tiles);

#endif
