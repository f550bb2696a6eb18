// The exported GL commands, each with its GL prototype.  Each runs the
// entry sequence and then its body; the bodies belong to the GL state,
// object, program and draw layers.
//
// PLACEHOLDER bodies: those layers are built later.  Until then a command
// that passes its gate does what it does on a context without state:
// nothing, and it gives back the "no effect" answer of its kind.  Built
// already: glGetError, which reads and clears the first recorded error,
// the three spellings of glGetGraphicsResetStatus, and the eleven commands
// of the per-API operation table, which call their slot.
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

#include <tuple>
#include <type_traits>

#include "gles/api/gles_api_table.h"
#include "gles/api/gles_entry.h"
#include "gles/api/gles_entry_results.h"
#include "gles/api/gles_qorvix.h"
#include "gles/egl/egl_thread.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_error.h"

namespace {

constexpr uint32_t kApiIdActiveTexture = 2;
constexpr uint32_t kApiIdDisable = 136;
constexpr uint32_t kApiIdDrawArrays = 147;
constexpr uint32_t kApiIdDrawElements = 151;
constexpr uint32_t kApiIdDrawElementsBaseVertex = 152;
constexpr uint32_t kApiIdDrawElementsBaseVertexEXT = 153;
constexpr uint32_t kApiIdDrawElementsBaseVertexOES = 154;
constexpr uint32_t kApiIdEnable = 174;
constexpr uint32_t kApiIdGetBooleanv = 236;
constexpr uint32_t kApiIdGetError = 247;
constexpr uint32_t kApiIdGetFloatv = 250;
constexpr uint32_t kApiIdGetGraphicsResetStatus = 255;
constexpr uint32_t kApiIdGetGraphicsResetStatusEXT = 256;
constexpr uint32_t kApiIdGetGraphicsResetStatusKHR = 257;
constexpr uint32_t kApiIdGetIntegerv = 261;
constexpr uint32_t kApiIdGetPointerv = 274;
constexpr uint32_t kApiIdGetPointervKHR = 275;
constexpr uint32_t kApiIdGetString = 308;
constexpr uint32_t kApiIdHint = 350;
constexpr uint32_t kApiIdIsEnabled = 354;

// The three spellings of the base-vertex draw record one id in a merged
// batch, so a run of them stays one batch.
constexpr uint32_t MergeId(uint32_t id)
{
    return id == kApiIdDrawElementsBaseVertexEXT || id == kApiIdDrawElementsBaseVertexOES
               ? kApiIdDrawElementsBaseVertex
               : id;
}

template <typename R>
constexpr R NoEffect(gles_result_kind kind)
{
    if constexpr (std::is_void_v<R>) {
        (void)kind;
    } else if constexpr (std::is_integral_v<R>) {
        return kind == GLES_RESULT_LOCATION ? static_cast<R>(-1) : R{};
    } else {
        (void)kind;
        return R{};
    }
}

// The draws that may join the pending merged batch try it before anything
// else; nonzero when the draw went into the batch.
template <uint32_t Id, typename... A>
inline int TryMerge(gles_context* context, A... args)
{
    if constexpr (Id == kApiIdDrawArrays) {
        return gles_draw_arrays_try_merge(context, args...);
    } else if constexpr (Id == kApiIdDrawElements) {
        return gles_draw_elements_try_merge(context, args...);
    } else if constexpr (Id == kApiIdDrawElementsBaseVertex || Id == kApiIdDrawElementsBaseVertexEXT ||
                         Id == kApiIdDrawElementsBaseVertexOES) {
        return gles_draw_elements_base_vertex_try_merge(context, args...);
    } else {
        (void)context;
        ((void)args, ...);
        return 0;
    }
}

constexpr uint32_t kApiIdGetQueryObjecti64vEXT = 287;
constexpr uint32_t kApiIdGetQueryObjectivEXT = 288;
constexpr uint32_t kApiIdGetQueryObjectui64vEXT = 289;
constexpr uint32_t kApiIdGetQueryObjectuiv = 290;
constexpr uint32_t kApiIdGetQueryObjectuivEXT = 291;
constexpr uint32_t kApiIdGetSynciv = 310;
constexpr int kRefusedLost = 8;

// On a lost context the queries an application polls until their work is
// done give answers that end the polling: results available, syncs
// signalled.
template <uint32_t Id, typename... A>
inline void RefusedOutputs(int refused, A... args)
{
    auto arguments = std::make_tuple(args...);
    if constexpr (Id == kApiIdGetQueryObjectuiv || Id == kApiIdGetQueryObjectuivEXT ||
                  Id == kApiIdGetQueryObjectivEXT || Id == kApiIdGetQueryObjecti64vEXT ||
                  Id == kApiIdGetQueryObjectui64vEXT) {
        auto* params = std::get<2>(arguments);
        if (refused == kRefusedLost && params != nullptr) {
            *params = 1;
        }
    } else if constexpr (Id == kApiIdGetSynciv) {
        GLsizei* length = std::get<3>(arguments);
        GLint* values = std::get<4>(arguments);
        if (refused == kRefusedLost && values != nullptr) {
            *values = GL_SIGNALED;
            if (length != nullptr) {
                *length = 1;
            }
        }
    } else {
        (void)refused;
        (void)arguments;
    }
}

template <uint32_t Id, typename R, gles_result_kind Kind, typename... A>
inline R Body(gles_context* context, A... args)
{
    const gles_api_table* table = context->api_table;
    if constexpr (Id == kApiIdGetError) {
        return gles_get_error(context);
    } else if constexpr (Id == kApiIdGetGraphicsResetStatus || Id == kApiIdGetGraphicsResetStatusEXT ||
                         Id == kApiIdGetGraphicsResetStatusKHR) {
        return gles_get_graphics_reset_status(context);
    } else if constexpr (Id == kApiIdActiveTexture) {
        return table->set_active_texture(context, args...);
    } else if constexpr (Id == kApiIdDisable) {
        return table->disable(context, args...);
    } else if constexpr (Id == kApiIdEnable) {
        return table->enable(context, args...);
    } else if constexpr (Id == kApiIdGetBooleanv) {
        return table->get_booleanv(context, args...);
    } else if constexpr (Id == kApiIdGetFloatv) {
        return table->get_floatv(context, args...);
    } else if constexpr (Id == kApiIdGetIntegerv) {
        return table->get_integerv(context, args...);
    } else if constexpr (Id == kApiIdGetPointerv) {
        return table->get_pointerv(context, args...);
    } else if constexpr (Id == kApiIdGetPointervKHR) {
        return table->get_pointerv_khr(context, args...);
    } else if constexpr (Id == kApiIdGetString) {
        return table->get_string(context, args...);
    } else if constexpr (Id == kApiIdHint) {
        return table->hint(context, args...);
    } else if constexpr (Id == kApiIdIsEnabled) {
        return table->is_enabled(context, args...);
    } else {
        (void)table;
        ((void)args, ...);
        return NoEffect<R>(Kind);
    }
}

} // namespace

#define GLES_WITH_CONTEXT(...) context __VA_OPT__(, ) __VA_ARGS__
#define GLES_AFTER_COMMA(...) __VA_OPT__(, ) __VA_ARGS__

#define GLES_ENTRY(id, name, gate, result, steps, ret, params, args)                                          \
    extern "C" GL_APICALL ret GL_APIENTRY name params                                                          \
    {                                                                                                          \
        gles_context* context = static_cast<gles_context*>(egl_get_current_gles_context());                   \
        if (context == nullptr) {                                                                              \
            return NoEffect<ret>(GLES_RESULT_##result);                                                        \
        }                                                                                                      \
        if (TryMerge<id>(GLES_WITH_CONTEXT args) != 0) {                                                       \
            return NoEffect<ret>(GLES_RESULT_##result);                                                        \
        }                                                                                                      \
        const int refused = gles_entry_sequence(context, id, MergeId(id), GLES_GATE_##gate, ((steps) & 1) != 0); \
        if (refused != 0) {                                                                                    \
            RefusedOutputs<id>(refused GLES_AFTER_COMMA args);                                                 \
            return NoEffect<ret>(GLES_RESULT_##result);                                                        \
        }                                                                                                      \
        if (((steps) & 2) != 0) {                                                                              \
            gles_draw_flush_deferred_cb(context);                                                              \
        }                                                                                                      \
        return Body<id, ret, GLES_RESULT_##result>(GLES_WITH_CONTEXT args);                                    \
    }
#define GLES_API(id, name, gate, result, steps, ret, params, args) \
    GLES_ENTRY(id, name, gate, result, steps, ret, params, args)
#define GLES_API_UNLISTED(id, name, gate, result, steps, ret, params, args) \
    GLES_ENTRY(id, name, gate, result, steps, ret, params, args)
#include "gles/api/gles_api_names.inc"
