// The exported GL commands, each with its GL prototype: the entry point of
// gles_entry_rows.h over the direct policy.
//
// The Khronos headers are included with their prototypes: a definition
// whose parameter or return types differ from the header's does not
// compile.
#define GL_GLEXT_PROTOTYPES 1
// The ES2/3 extension header first: the ES1 one marks KHR_debug as
// declared without declaring its commands.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>

#include "gles/api/gles_entry_rows.h"
#include "gles/api/gles_qorvix.h"

#define GLES_API(id, name, gate, result, steps, ret, params, args) \
    extern "C" GL_APICALL ret GL_APIENTRY name params              \
    {                                                              \
        return gles_entry_##name<GlesDirect> args;                 \
    }
#define GLES_API_UNLISTED(id, name, gate, result, steps, ret, params, args) \
    GLES_API(id, name, gate, result, steps, ret, params, args)
#include "gles/api/gles_api_names.inc"
