// Program pipelines: the program instances that serve the six stages of one
// draw or dispatch, linked across separable programs where no single link
// saw both sides of a stage boundary.  The draw state holds its own
// reference to a pipeline for each draw, so pipelines and the instances they
// hold are shared by reference count.
#ifndef GLES_CPOM_CPOM_PIPELINE_H
#define GLES_CPOM_CPOM_PIPELINE_H

#include <stdint.h>

#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_shader.h"

struct cctx_context;
struct cpom_varying_link;

struct cpom_pipeline {
    // The common header of the draw state's shared objects comes first, so
    // that the draw state takes and drops references through it.
    cpom_refcounted header;
    cctx_context* context;
    cpom_program_instance* stage_instances[CPOM_STAGE_COUNT];
    uint32_t register_bits;
    uint16_t stage_flags;
    cpom_varying_link* fragment_input_map;
    uint32_t output_mask0;
    uint32_t output_mask1;
    uint32_t unread_output_mask;
    uint8_t special_flag;
};

// A new pipeline with no stages and one reference, or none when memory runs
// out.
cpom_pipeline* cpom_pipeline_create(cctx_context* context);
// Serves every stage of the instance's program with the instance, one
// reference per stage slot.  Callers attach only stages not yet in
// stage_flags; an occupied slot gives up its reference to the new instance.
void cpom_pipeline_attach_program(cpom_pipeline* pipeline, cpom_program_instance* instance);
// 0; 3 when no stage is attached or the stages cannot be linked; 2 when
// memory runs out.
int cpom_pipeline_link_stages(cpom_pipeline* pipeline);
// ORs the stage masks of the pipeline's distinct programs into the word.
void cpom_pipeline_stage_mask(const cpom_pipeline* pipeline, uint16_t* mask);

void cpom_pipeline_retain(cpom_pipeline* pipeline);
// Drops one reference; the last one destroys the pipeline.
void cpom_pipeline_release(cpom_pipeline* pipeline);
// The destroy callback of the header.
void cpom_pipeline_release_cb(cpom_refcounted* header);
// Releases every stage instance and the fragment input map, then frees the
// pipeline, whatever its count.
void cpom_pipeline_destroy(cpom_pipeline* pipeline);

#endif
