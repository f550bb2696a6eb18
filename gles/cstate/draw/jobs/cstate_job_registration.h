// Entering a draw's or dispatch's GPU work into its draw record: the
// cache-flush jobs that separate passes and honour memory barriers, and
// the two earlier binning passes of a tessellated draw made from copies of
// its binning job descriptor.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_JOB_REGISTRATION_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_JOB_REGISTRATION_H

#include <stdint.h>

#include "gles/cstate/draw/jobs/cstate_desc_fields.h"

struct cmem_chunk_list;
struct cstate_bjd;
struct cstate_draw_record;
struct cstate_draw_state;
struct cstate_job_registration;
struct cstate_job_request;

// The cache-flush descriptor's flags, one bit each from bit 256 of the
// job.
inline constexpr uint32_t CSTATE_CACHE_FLUSH_JOB_BYTES = 64;
inline constexpr cstate_field CSTATE_CFD_INVALIDATE_GPCRW_CACHE = {256, 1, 0};
inline constexpr cstate_field CSTATE_CFD_INVALIDATE_GPCRO_CACHE = {257, 1, 0};
inline constexpr cstate_field CSTATE_CFD_INVALIDATE_TILER_CACHE = {258, 1, 0};
inline constexpr cstate_field CSTATE_CFD_CLEAN_TILER_CACHE = {259, 1, 0};
inline constexpr cstate_field CSTATE_CFD_INVALIDATE_L2_RW = {260, 1, 0};
inline constexpr cstate_field CSTATE_CFD_CLEAN_L2_RW = {261, 1, 0};
inline constexpr cstate_field CSTATE_CFD_INVALIDATE_L2_RO = {262, 1, 0};
inline constexpr cstate_field CSTATE_CFD_CLEAN_L2_RO = {263, 1, 0};
inline constexpr cstate_field CSTATE_CFD_INVALIDATE_L2_BYPASS = {264, 1, 0};
inline constexpr cstate_field CSTATE_CFD_CLEAN_L2_BYPASS = {265, 1, 0};
inline constexpr cstate_field CSTATE_CFD_BINNING_ENABLE = {266, 1, 0};
inline constexpr cstate_field CSTATE_CFD_RENDERING_ENABLE = {267, 1, 0};
inline constexpr cstate_field CSTATE_CFD_COMPUTE_ENABLE = {268, 1, 0};
inline constexpr cstate_field CSTATE_CFD_RAYTRACING_ENABLE = {269, 1, 0};
inline constexpr cstate_field CSTATE_CFD_INVALIDATE_BVH_CACHE = {270, 1, 0};
inline constexpr cstate_field CSTATE_CFD_CLEAN_BVH_CACHE = {271, 1, 0};
inline constexpr cstate_field_row CSTATE_CFD_FIELDS[] = {
    {"InvalidateGpcrwCache", CSTATE_CFD_INVALIDATE_GPCRW_CACHE},
    {"InvalidateGpcroCache", CSTATE_CFD_INVALIDATE_GPCRO_CACHE},
    {"InvalidateTilerCache", CSTATE_CFD_INVALIDATE_TILER_CACHE},
    {"CleanTilerCache", CSTATE_CFD_CLEAN_TILER_CACHE},
    {"InvalidateL2Rw", CSTATE_CFD_INVALIDATE_L2_RW},
    {"CleanL2Rw", CSTATE_CFD_CLEAN_L2_RW},
    {"InvalidateL2Ro", CSTATE_CFD_INVALIDATE_L2_RO},
    {"CleanL2Ro", CSTATE_CFD_CLEAN_L2_RO},
    {"InvalidateL2Bypass", CSTATE_CFD_INVALIDATE_L2_BYPASS},
    {"CleanL2Bypass", CSTATE_CFD_CLEAN_L2_BYPASS},
    {"BinningEnable", CSTATE_CFD_BINNING_ENABLE},
    {"RenderingEnable", CSTATE_CFD_RENDERING_ENABLE},
    {"ComputeEnable", CSTATE_CFD_COMPUTE_ENABLE},
    {"RaytracingEnable", CSTATE_CFD_RAYTRACING_ENABLE},
    {"InvalidateBvhCache", CSTATE_CFD_INVALIDATE_BVH_CACHE},
    {"CleanBvhCache", CSTATE_CFD_CLEAN_BVH_CACHE},
};
static_assert(cstate_fields_valid(CSTATE_CFD_FIELDS, CSTATE_CACHE_FLUSH_JOB_BYTES));

// Record kinds of the entries entered here.
enum : uint32_t {
    CSTATE_RECORD_KIND_BINNING = 3,
    CSTATE_RECORD_KIND_CACHE_FLUSH = 5,
    CSTATE_RECORD_KIND_TESS_PASS_1 = 6,
    CSTATE_RECORD_KIND_TESS_PASS_2 = 7,
};
inline constexpr uint32_t CSTATE_BJD_COPY_BYTES = 160;

// A cache flush between passes: 0, or 1 without descriptor memory or when
// the record is full.
int cstate_add_cache_flush_job(cstate_draw_record* record, cstate_draw_state* state, int invalidate_l2,
                               int compute);
// The flush in front of a draw's or dispatch's jobs when a memory barrier
// is pending; the record submits it first.  0, or 1.
int cstate_add_barrier_job(cstate_draw_state* state, cstate_draw_record* record, int compute);
// Passes 1 and 2 of a tessellated draw, copies of `bjd`; 0, or 1 when a
// copy cannot be carved or entered (a pass 1 already entered stays).
int cstate_add_tess_pass_jobs(cstate_draw_record* record, const cstate_job_request* request, const cstate_bjd* bjd,
                              const cstate_job_registration* info, cmem_chunk_list* arena);

#endif
