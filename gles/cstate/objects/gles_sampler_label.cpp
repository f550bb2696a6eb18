#include "gles/cstate/objects/gles_sampler_label.h"

#include "gles/cstate/state/gles_context.h"

namespace {

// The share group's sampler table, or none while no sampler module has set
// it up (its maps then have no allocator): then no name has a sampler, and
// every label command on one reports the name as not accepted.
gles_name_table* SamplerTable(gles_context* context)
{
    gles_name_table* table = &context->share_group->objects[GLES_SHARE_SAMPLERS].names;
    return table->names.allocate != nullptr ? table : nullptr;
}

}  // namespace

void gles_sampler_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store)
{
    gles_name_table* table = SamplerTable(context);
    if (table == nullptr) {
        store(context, nullptr, label);
        return;
    }
    gles_name_table_set_label(context, table, name, label, store);
}

void gles_sampler_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                            gles_label_copy_fn copy)
{
    gles_name_table* table = SamplerTable(context);
    if (table == nullptr) {
        copy(context, nullptr, buf_size, length, buf);
        return;
    }
    gles_name_table_get_label(context, table, name, buf_size, length, buf, copy);
}
