// PLACEHOLDER: the draw-time pipeline of program instances (the set of
// instances that serve the stages of one draw, with the linkage across
// separable programs), with the shape the draw path and frame building
// call.  Until the pipeline is built, creation logs once and gives none,
// so that no built-in or application draw reports success for a pipeline
// nobody built.  Tests register a recording set of operations.
#ifndef GLES_CPOM_CPOM_PIPELINE_LATER_H
#define GLES_CPOM_CPOM_PIPELINE_LATER_H

#include <stdint.h>

struct cctx_context;
struct cpom_program_instance;

// Begins as every reference-counted object of the draw state does.
struct cpom_pipeline {
    void (*destroy)(cpom_pipeline* pipeline);
    int32_t reference_count;  // atomic
};

struct cpom_pipeline_ops {
    cpom_pipeline* (*create)(cctx_context* context);
    void (*attach_program)(cpom_pipeline* pipeline, cpom_program_instance* instance);
    int (*link_stages)(cpom_pipeline* pipeline);
};
// Installs (null: removes) the operations.
void cpom_pipeline_ops_register(const cpom_pipeline_ops* ops);

// A new pipeline with one reference, or none.
cpom_pipeline* cpom_pipeline_create(cctx_context* context);
void cpom_pipeline_attach_program(cpom_pipeline* pipeline, cpom_program_instance* instance);
// 0, or 3 when no stage is attached.
int cpom_pipeline_link_stages(cpom_pipeline* pipeline);
void cpom_pipeline_release(cpom_pipeline* pipeline);

#endif
