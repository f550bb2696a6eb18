// PLACEHOLDERS: the link steps of Parts built later (see the header).  Each
// passes and leaves its outputs as they were; the stage executable is the
// thinnest record that holds what the link driver stores in it.
#include "gles/cpom/cpom_link_later.h"

#include "gles/cpom/cpom_module.h"

struct cpom_stage_executable {
    uint32_t index;
    uint32_t option70;
    cpom_executable_counts counts;
    uint64_t* buffer_sizes;
    uint32_t buffer_count;
    uint32_t uniform_blocks;
};

cpom_stage_executable* cpom_stage_executable_create(cctx_context* /*context*/, uint32_t index)
{
    auto* executable = static_cast<cpom_stage_executable*>(cpom_calloc(1, sizeof(cpom_stage_executable)));
    if (executable != nullptr) {
        executable->index = index;
    }
    return executable;
}

void cpom_stage_executable_destroy(cpom_stage_executable* executable)
{
    if (executable != nullptr) {
        cpom_free(executable->buffer_sizes);
        cpom_free(executable);
    }
}

void cpom_stage_executable_set_option70(cpom_stage_executable* executable, uint32_t value)
{
    if (executable != nullptr) {
        executable->option70 = value;
    }
}

void cpom_stage_executable_set_counts(cpom_stage_executable* executable, const cpom_executable_counts* counts)
{
    executable->counts = *counts;
}

const cpom_executable_counts* cpom_stage_executable_counts(const cpom_stage_executable* executable)
{
    return &executable->counts;
}

void cpom_stage_executable_get_buffers(const cpom_stage_executable* executable, const uint64_t** sizes,
                                       uint32_t* count, uint32_t* uniform_blocks)
{
    *sizes = executable->buffer_sizes;
    *count = executable->buffer_count;
    *uniform_blocks = executable->uniform_blocks;
}

void cpom_stage_executable_set_buffer_sizes(cpom_stage_executable* executable, uint64_t* sizes, uint32_t count,
                                            uint32_t uniform_blocks)
{
    cpom_free(executable->buffer_sizes);
    executable->buffer_sizes = sizes;
    executable->buffer_count = count;
    executable->uniform_blocks = uniform_blocks;
}

int cpom_code_table_prepare(cctx_context*, uint32_t, cpom_code_table*, const void* const*, uint32_t)
{
    return CPOM_OK;  // placeholder
}

int cpom_link_install_stages(cctx_context*, cpom_link_work*, cpom_linked_program*)
{
    return CPOM_OK;  // placeholder
}

int cpom_link_check_interfaces(cctx_context*, cpom_link_work*, cpom_info_log*)
{
    return CPOM_OK;  // placeholder
}

int cpom_link_assign_attributes(cctx_context*, cpom_link_work*, cpom_linked_program*, const cmpbe_strdict*, uint32_t,
                                cpom_info_log*)
{
    return CPOM_OK;  // placeholder
}

int cpom_link_check_limits(cctx_context*, cpom_link_work*, cpom_linked_program*, const uint32_t*, uint32_t,
                           cpom_info_log*)
{
    return CPOM_OK;  // placeholder
}

int cpom_link_xfb_varyings(cctx_context*, cpom_link_work*, cpom_linked_program*, const cpom_xfb_varyings*,
                           const uint32_t*, cpom_info_log*)
{
    return CPOM_OK;  // placeholder
}

int cpom_varying_tables_alloc(cctx_context*, cpom_link_work*, cpom_linked_program*)
{
    return CPOM_OK;  // placeholder
}

int cpom_varying_tables_fill(cctx_context*, cpom_link_work*, cpom_linked_program*)
{
    return CPOM_OK;  // placeholder
}

void cpom_fragment_output_masks(const void*, uint32_t* channels, uint32_t* targets, uint32_t* written,
                                uint32_t* target_count)
{
    // placeholder: no outputs known
    *channels = 0;
    *targets = 0;
    *written = 0;
    *target_count = 0;
}

int cpom_link_stage_uniforms(cctx_context*, cpom_link_work*, cpom_linked_program*)
{
    return CPOM_OK;  // placeholder
}

