// The GL entry points as data.  The command list (gles_api_names.inc)
// gives every exported command its id, gate, steps and prototype; the
// tables of the shared and ES2/3 commands (gles_entries_*.inc) give each of
// their commands the body it calls, in one of these forms:
//   CALL   body(context, arguments)
//   ADD    body(context, arguments, extra): an added constant last argument
//   SLOT   the per-API operation table's slot `body` (a gles_api_table member)
//   NONE   no body: the entry sequence is the whole command
//   MERGE  body(context, arguments) after the draw-merge attempt `extra`
//   LOST   body(context, arguments); on a lost context the outputs are
//          filled by `extra` instead
//   ADAPT  `extra` checks or repacks the arguments, then calls the body
// The ES1 commands have tables of their own (gles_entries_es1_*.inc) in
// the same forms.
// Each entry point, gles_entry_<name><B>, runs the entry sequence with its
// row and calls its body through the policy B (gles_entry_policy.h).
// Commands without a row run the sequence and are placeholders
// (gles_placeholder.h) that give back the "no effect" answer of their kind
// until their own layer adds their rows.
#ifndef GLES_API_GLES_ENTRY_ROWS_H
#define GLES_API_GLES_ENTRY_ROWS_H

#include <stdint.h>

#include <type_traits>

#include "gles/api/gles_api_bodies.h"
#include "gles/api/gles_api_table.h"
#include "gles/api/gles_entry.h"
#include "gles/api/gles_entry_policy.h"
#include "gles/api/gles_entry_results.h"
#include "gles/api/gles_es1_bodies.h"
#include "gles/api/gles_qorvix.h"
#include "gles/cstate/draw/gles_adaptive_shading.h"
#include "gles/cstate/draw/gles_shading_rate.h"
#include "gles/cstate/state/gles_shared_use.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/fixed/gles_fixed.h"
#include "gles/cstate/placeholders/gles_placeholder.h"

inline constexpr uint32_t kGlesApiIdDrawElementsBaseVertex = 152;
inline constexpr uint32_t kGlesApiIdDrawElementsBaseVertexEXT = 153;
inline constexpr uint32_t kGlesApiIdDrawElementsBaseVertexOES = 154;

// The three spellings of the base-vertex draw record one id in a merged
// batch, so a run of them stays one batch.
constexpr uint32_t gles_entry_merge_id(uint32_t id)
{
    return id == kGlesApiIdDrawElementsBaseVertexEXT || id == kGlesApiIdDrawElementsBaseVertexOES
               ? kGlesApiIdDrawElementsBaseVertex
               : id;
}

template <typename R>
constexpr R gles_entry_no_effect(gles_result_kind kind)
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

// The adaptors of ADAPT rows: enum checks made in the entry, and
// arguments packed for the body.

// glUniform4i, glUniform4ui: the four values as an array.
template <typename B, auto Body, typename T>
void PackFourValues(const char* name, gles_context* context, GLint location, T x, T y, T z, T w)
{
    const T values[4] = {x, y, z, w};
    B::template call<Body>(name, context, location, static_cast<const T*>(values));
}

template <typename B, auto Body>
void TexStorage2DMultisample(const char* name, gles_context* context, GLenum target, GLsizei samples,
                             GLenum internalformat, GLsizei width, GLsizei height, GLboolean fixedsamplelocations)
{
    if (target != GL_TEXTURE_2D_MULTISAMPLE) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    const GLsizei depth = 1;
    B::template call<Body>(name, context, target, samples, internalformat, width, height, depth,
                           fixedsamplelocations);
}

template <typename B, auto Body>
void TexStorage3DMultisample(const char* name, gles_context* context, GLenum target, GLsizei samples,
                             GLenum internalformat, GLsizei width, GLsizei height, GLsizei depth,
                             GLboolean fixedsamplelocations)
{
    if (target != GL_TEXTURE_2D_MULTISAMPLE_ARRAY) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    B::template call<Body>(name, context, target, samples, internalformat, width, height, depth,
                           fixedsamplelocations);
}

// glSetFramebufferDamageRegionQX: the body gets the rectangles and their
// count, not the target.
template <typename B, auto Body>
void DamageRegion(const char* name, gles_context* context, GLenum target, GLsizei count, const GLint* rects)
{
    if (target != GL_FRAMEBUFFER && target != GL_DRAW_FRAMEBUFFER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    B::template call<Body>(name, context, rects, count);
}

// glFogfv: the body may copy four values for the fog colour, one for the
// scalar fog parameters.
template <typename B, auto Body>
void FogValueCount(const char* name, gles_context* context, GLenum pname, const GLfloat* params)
{
    const GLuint count = pname == GL_FOG_COLOR ? 4 : 1;
    B::template call<Body>(name, context, pname, params, count);
}

// The outputs of LOST rows.  On a lost context the queries an application
// polls until their work is done give answers that end the polling:
// results available, syncs signalled.  Any other refusal leaves them.
template <typename T>
void LostQueryResult(int refused, GLuint, GLenum, T* params)
{
    if (refused == GLES_GATE_REFUSED_LOST && params != nullptr) {
        *params = 1;
    }
}

inline void LostSyncStatus(int refused, GLsync, GLenum, GLsizei, GLsizei* length, GLint* values)
{
    if (refused == GLES_GATE_REFUSED_LOST && values != nullptr) {
        if (length != nullptr) {
            *length = 1;
        }
        *values = GL_SIGNALED;
    }
}

// One tag per command name.
#define GLES_API(id, name, gate, result, steps, ret, params, args) struct gles_tag_##name;
#define GLES_API_UNLISTED(id, name, gate, result, steps, ret, params, args) struct gles_tag_##name;
#include "gles/api/gles_api_names.inc"

template <typename Tag>
struct gles_entry_row {
    static constexpr bool defined = false;
};

#define GLES_ROW_RUN_CALL(body, extra) return B::template call<&::body>(#body, context, args...);
#define GLES_ROW_RUN_MERGE(body, extra) return B::template call<&::body>(#body, context, args...);
#define GLES_ROW_RUN_LOST(body, extra) return B::template call<&::body>(#body, context, args...);
#define GLES_ROW_RUN_ADD(body, extra) return B::template call<&::body>(#body, context, args..., extra);
#define GLES_ROW_RUN_SLOT(body, extra) \
    return B::template table_slot<&gles_api_table::body>(#body, context, args...);
#define GLES_ROW_RUN_NONE(body, extra) \
    (void)context;                     \
    ((void)args, ...);
#define GLES_ROW_RUN_ADAPT(body, extra) return extra<B, &::body>(#body, context, args...);
#define GLES_ROW_MERGE_ATTEMPT(form, extra) GLES_ROW_MERGE_ATTEMPT_##form(extra)
#define GLES_ROW_MERGE_ATTEMPT_MERGE(extra) return B::template call<&::extra>(#extra, context, args...);
#define GLES_ROW_NO_MERGE_ATTEMPT \
    (void)context;                \
    ((void)args, ...);            \
    return 0;
#define GLES_ROW_MERGE_ATTEMPT_CALL(extra) GLES_ROW_NO_MERGE_ATTEMPT
#define GLES_ROW_MERGE_ATTEMPT_LOST(extra) GLES_ROW_NO_MERGE_ATTEMPT
#define GLES_ROW_MERGE_ATTEMPT_ADD(extra) GLES_ROW_NO_MERGE_ATTEMPT
#define GLES_ROW_MERGE_ATTEMPT_SLOT(extra) GLES_ROW_NO_MERGE_ATTEMPT
#define GLES_ROW_MERGE_ATTEMPT_NONE(extra) GLES_ROW_NO_MERGE_ATTEMPT
#define GLES_ROW_MERGE_ATTEMPT_ADAPT(extra) GLES_ROW_NO_MERGE_ATTEMPT
#define GLES_ROW_REFUSED_OUTPUTS_LOST(extra) extra(refused, args...);
#define GLES_ROW_NO_REFUSED_OUTPUTS \
    (void)refused;                  \
    ((void)args, ...);
#define GLES_ROW_REFUSED_OUTPUTS_CALL(extra) GLES_ROW_NO_REFUSED_OUTPUTS
#define GLES_ROW_REFUSED_OUTPUTS_MERGE(extra) GLES_ROW_NO_REFUSED_OUTPUTS
#define GLES_ROW_REFUSED_OUTPUTS_ADD(extra) GLES_ROW_NO_REFUSED_OUTPUTS
#define GLES_ROW_REFUSED_OUTPUTS_SLOT(extra) GLES_ROW_NO_REFUSED_OUTPUTS
#define GLES_ROW_REFUSED_OUTPUTS_NONE(extra) GLES_ROW_NO_REFUSED_OUTPUTS
#define GLES_ROW_REFUSED_OUTPUTS_ADAPT(extra) GLES_ROW_NO_REFUSED_OUTPUTS

#define GLES_ROW(name, id_, gate_, steps_, form, body, extra)                 \
    template <>                                                               \
    struct gles_entry_row<gles_tag_##name> {                                  \
        static constexpr bool defined = true;                                 \
        static constexpr uint32_t id = id_;                                   \
        static constexpr gles_api_gate_kind gate = GLES_GATE_##gate_;         \
        static constexpr uint32_t steps = steps_;                             \
        template <typename B, typename... A>                                  \
        static int TryMerge(gles_context* context, A... args)                 \
        {                                                                     \
            GLES_ROW_MERGE_ATTEMPT_##form(extra)                              \
        }                                                                     \
        template <typename... A>                                              \
        static void RefusedOutputs(int refused, A... args)                    \
        {                                                                     \
            GLES_ROW_REFUSED_OUTPUTS_##form(extra)                            \
        }                                                                     \
        template <typename B, typename... A>                                  \
        static auto Run(gles_context* context, A... args)                     \
        {                                                                     \
            GLES_ROW_RUN_##form(body, extra)                                  \
        }                                                                     \
    };
#include "gles/api/gles_entries_shared.inc"
#include "gles/api/gles_entries_draw.inc"
#include "gles/api/gles_entries_texture.inc"
#include "gles/api/gles_entries_program.inc"
#include "gles/api/gles_entries_state.inc"
#include "gles/api/gles_entries_shading.inc"
#include "gles/api/gles_entries_es1_matrix.inc"
#include "gles/api/gles_entries_es1_lighting.inc"
#include "gles/api/gles_entries_es1_texenv.inc"
#include "gles/api/gles_entries_es1_point.inc"
#include "gles/api/gles_entries_es1_current.inc"
#include "gles/api/gles_entries_es1_state.inc"
#undef GLES_ROW

// Every row agrees with the command list on id, gate and steps.
template <typename Tag>
constexpr bool gles_entry_row_agrees(uint32_t id, gles_api_gate_kind gate, uint32_t steps)
{
    using Row = gles_entry_row<Tag>;
    if constexpr (Row::defined) {
        return Row::id == id && Row::gate == gate && Row::steps == steps;
    } else {
        return true;
    }
}
#define GLES_API(id, name, gate, result, steps, ret, params, args) \
    static_assert(gles_entry_row_agrees<gles_tag_##name>(id, GLES_GATE_##gate, steps), #name);
#define GLES_API_UNLISTED(id, name, gate, result, steps, ret, params, args) \
    static_assert(gles_entry_row_agrees<gles_tag_##name>(id, GLES_GATE_##gate, steps), #name);
#include "gles/api/gles_api_names.inc"

// The entry sequence of one command.
template <typename B, typename Row, uint32_t Id, gles_api_gate_kind Gate, uint32_t Steps, typename R,
          gles_result_kind Kind, typename... A>
inline R gles_entry_run(A... args)
{
    gles_context* context = B::current();
    if (context == nullptr) {
        return gles_entry_no_effect<R>(Kind);
    }
    // A context holding a shared tracker works under the shared-use lock.
    const gles_shared_use_scope shared_use(context);
    if constexpr (Row::defined) {
        // Before the id is recorded: the merging code reads the previous
        // command's id.
        if (Row::template TryMerge<B>(context, args...) != 0) {
            return gles_entry_no_effect<R>(Kind);
        }
    }
    const int refused = gles_entry_sequence_with<B>(context, Id, gles_entry_merge_id(Id), Gate, (Steps & 1) != 0);
    if (refused != 0) {
        if constexpr (Row::defined) {
            Row::RefusedOutputs(refused, args...);
        }
        return gles_entry_no_effect<R>(Kind);
    }
    if constexpr ((Steps & 2) != 0) {
        B::template call<&gles_draw_flush_deferred_cb>("gles_draw_flush_deferred_cb", context);
    }
    if constexpr (!Row::defined) {
        ((void)args, ...);
        B::template call<&gles_placeholder_report>("gles_placeholder_report", context, GLES_PLACEHOLDER_FAILS);
        return gles_entry_no_effect<R>(Kind);
    } else if constexpr (std::is_void_v<R>) {
        Row::template Run<B>(context, args...);
    } else {
        return static_cast<R>(Row::template Run<B>(context, args...));
    }
}

#define GLES_API(id, name, gate, result, steps, ret, params, args)                                      \
    template <typename B>                                                                               \
    inline ret gles_entry_##name params                                                                 \
    {                                                                                                   \
        return gles_entry_run<B, gles_entry_row<gles_tag_##name>, id, GLES_GATE_##gate, steps, ret,     \
                              GLES_RESULT_##result> args;                                               \
    }
#define GLES_API_UNLISTED(id, name, gate, result, steps, ret, params, args) \
    GLES_API(id, name, gate, result, steps, ret, params, args)
#include "gles/api/gles_api_names.inc"

#endif
