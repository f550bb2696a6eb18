// Labels of sampler objects.  They sit in the shared object header, so
// they are read and written under the share group's sampler table.
#ifndef GLES_CSTATE_OBJECTS_GLES_SAMPLER_LABEL_H
#define GLES_CSTATE_OBJECTS_GLES_SAMPLER_LABEL_H

#include <GLES3/gl32.h>

#include "gles/cstate/state/gles_names.h"

struct gles_context;

void gles_sampler_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store);
void gles_sampler_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                            gles_label_copy_fn copy);

#endif
