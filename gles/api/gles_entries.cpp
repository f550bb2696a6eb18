// The exported GL commands.  Each runs the entry sequence and then its
// body; the bodies belong to the GL state, object, program and draw layers.
//
// PLACEHOLDER bodies: those layers are built later.  Until then a command
// that passes its gate does what it does on a context without state:
// nothing, and it gives back the "no effect" answer of its kind; only
// glGetError reads and clears the error that the gates record.  The
// merge attempt of the draws needs the draw layer and is left to it.
#include "gles/api/gles_entry.h"
#include "gles/api/gles_entry_results.h"
#include "gles/egl/placeholders/gles_context.h"

namespace {

constexpr uint32_t kApiIdDrawElementsBaseVertex = 152;
constexpr uint32_t kApiIdGetError = 247;

// The three spellings of the base-vertex draw record one id in a merged
// batch, so a run of them stays one batch.
constexpr uint32_t MergeId(uint32_t id)
{
    return id == 153 || id == 154 ? kApiIdDrawElementsBaseVertex : id;
}

template <uint32_t Id>
inline void Body(gles_context* context)
{
    (void)context;
}

template <uint32_t Id>
inline uint32_t ValueBody(gles_context* context)
{
    if constexpr (Id == kApiIdGetError) {
        return gles_get_error(context);
    } else {
        (void)context;
        return 0;
    }
}

} // namespace

#define GLES_BODY_VOID(id, context) Body<id>(context)
#define GLES_BODY_VALUE(id, context) return ValueBody<id>(context)
#define GLES_BODY_POINTER(id, context) \
    (void)(context);                   \
    return nullptr
#define GLES_BODY_LOCATION(id, context) \
    (void)(context);                    \
    return -1

#define GLES_ENTRY(id, name, gate, result, steps)                                                              \
    extern "C" GLES_RESULT_TYPE_##result name(void)                                                            \
    {                                                                                                          \
        gles_context* context = gles_entry_begin(id, MergeId(id), GLES_GATE_##gate, ((steps) & 1) != 0);      \
        if (context == nullptr) {                                                                              \
            return GLES_NO_EFFECT_##result;                                                                    \
        }                                                                                                      \
        if (((steps) & 2) != 0) {                                                                              \
            gles_draw_flush_deferred_cb(context);                                                              \
        }                                                                                                      \
        GLES_BODY_##result(id, context);                                                                       \
    }
#define GLES_API(id, name, gate, result, steps) GLES_ENTRY(id, name, gate, result, steps)
#define GLES_API_UNLISTED(id, name, gate, result, steps) GLES_ENTRY(id, name, gate, result, steps)
#include "gles/api/gles_api_names.inc"
