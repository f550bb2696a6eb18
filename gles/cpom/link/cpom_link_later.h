// The link steps the link driver calls through fixed signatures: stage
// executables (cpom_executable.cpp), stage installation (cpom_install.cpp),
// the interface, attribute, limit and transform-feedback steps and the
// output totals.
#ifndef GLES_CPOM_CPOM_LINK_LATER_H
#define GLES_CPOM_CPOM_LINK_LATER_H

#include <stdint.h>

#include "gles/cpom/cpom_shader.h"
#include "platform/compiler/cmpbe_api.h"

struct cctx_context;
struct cpom_info_log;
struct cpom_link_work;
struct cpom_linked_program;
struct cpom_stage_executable;
struct cpom_symbol_list;
struct cpom_code_table;
struct cpom_xfb_varyings;

// Stage executables.
cpom_stage_executable* cpom_stage_executable_create(cctx_context* context, cpom_stage_slot slot);
void cpom_stage_executable_destroy(cpom_stage_executable* executable);
void cpom_stage_executable_set_option70(cpom_stage_executable* executable, uint32_t value);
// The resource counts and buffer sizes the link driver stores.
struct cpom_executable_counts {
    uint32_t sampler_slots;
    uint32_t extra_slots;
    uint32_t images;
    uint32_t storage;
};
void cpom_stage_executable_set_counts(cpom_stage_executable* executable, const cpom_executable_counts* counts);
const cpom_executable_counts* cpom_stage_executable_counts(const cpom_stage_executable* executable);
void cpom_stage_executable_get_buffers(const cpom_stage_executable* executable, const uint64_t** sizes,
                                       uint32_t* count, uint32_t* uniform_blocks);
void cpom_stage_executable_set_buffer_sizes(cpom_stage_executable* executable, uint64_t* sizes, uint32_t count,
                                            uint32_t uniform_blocks);

// Installs every stage with its code tables.
int cpom_link_install_stages(cctx_context* context, cpom_link_work* work, cpom_linked_program* linked);

// Checks of interfaces (cpom_interfaces.cpp), attributes, limits
// (cpom_link_checks.cpp) and transform-feedback varyings (cpom_xfb.cpp).
int cpom_link_check_interfaces(cctx_context* context, cpom_link_work* work, cpom_info_log* log);
int cpom_link_assign_attributes(cctx_context* context, cpom_link_work* work, cpom_linked_program* linked,
                                const cmpbe_strdict* bindings, uint32_t language, const uint32_t* params,
                                cpom_info_log* log);
int cpom_link_check_limits(cctx_context* context, cpom_link_work* work, cpom_linked_program* linked,
                           const uint32_t* params, uint32_t language, cpom_info_log* log);
int cpom_link_xfb_varyings(cctx_context* context, cpom_link_work* work, cpom_linked_program* linked,
                           const cpom_xfb_varyings* varyings, const uint32_t* params, cpom_info_log* log);

// The output component total of a pair's from stage, which feeds to_stage.
void cpom_program_output_totals(cpom_stage stage, cpom_stage to_stage, const cpom_symbol_list* outputs,
                                cpom_linked_program* linked);

#endif
