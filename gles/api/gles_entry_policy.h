// How an entry point reaches the world outside it: the calling thread's
// current context, the bodies it calls and the per-API operation table.
// The entry sequence, the entry points and the entry layer's own bodies
// are templates over this policy; the library instantiates them with
// GlesDirect, which calls the named function itself (a direct call the
// compiler sees through), and a test can instantiate them with a policy
// that records the calls instead.
//
// A policy provides:
//   static gles_context* current();
//   template <auto Fn, typename... A> static R call(const char* name, A... args);
//   template <auto Slot, typename... A> static R table_slot(const char* name, gles_context*, A... args);
#ifndef GLES_API_GLES_ENTRY_POLICY_H
#define GLES_API_GLES_ENTRY_POLICY_H

#include <stdint.h>

#include "gles/api/gles_api_table.h"
#include "gles/api/gles_entry.h"
#include "gles/base/cctx_context.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/egl/egl_thread.h"

struct GlesDirect {
    static gles_context* current()
    {
        return static_cast<gles_context*>(egl_get_current_gles_context());
    }
    template <auto Fn, typename... A>
    static auto call(const char*, A... args)
    {
        return Fn(args...);
    }
    template <auto Slot, typename... A>
    static auto table_slot(const char*, gles_context* context, A... args)
    {
        return (context->api_table->*Slot)(context, args...);
    }
};

// Application identification asks for texture uploads to be flushed
// before the commands that read or replace textures.
inline constexpr uint32_t kGlesAppFlagFlushUploads = 0x10000;

// The lost test reads the robust-access byte first: only robust contexts
// look further.
inline bool gles_entry_context_lost(const gles_context* context)
{
    return context->robust_access != 0 && gles_context_is_lost(context) != 0;
}

// The entry sequence on the calling thread's current GL context: closes a
// merged batch of another command, records the command id, flushes uploads
// when the command asks for it and the driver context wants it, and
// applies the gate.  0 to go on to the body; else the gate's refusal, with
// its error recorded: 8 lost context, 3 API version mismatch.
template <typename B>
int gles_entry_sequence_with(gles_context* context, uint32_t api_id, uint32_t merge_id, gles_api_gate_kind gate,
                             int upload_flush)
{
    if (context->merged_count != 0 && context->merged_api_id != static_cast<int32_t>(merge_id)) {
        B::template call<&gles_draw_flush_merged>("gles_draw_flush_merged", context);
    }
    context->current_api_id = api_id;
    // A CPU job of this context failed since its last command.
    if (__atomic_load_n(&context->cpu_jobs.failed, __ATOMIC_ACQUIRE) != 0) {
        gles_cpu_jobs_report_failure(context);
    }
    if (upload_flush != 0 && context->driver_context != nullptr &&
        (context->driver_context->application_flags & kGlesAppFlagFlushUploads) != 0) {
        B::template call<&gles_flush_pending_uploads>("gles_flush_pending_uploads", context);
    }
    switch (gate) {
    case GLES_GATE_NONE:
        return 0;
    case GLES_GATE_BOTH:
        if (gles_entry_context_lost(context)) {
            gles_set_error(context, GLES_ERROR_CONTEXT_LOST, GLES_MESSAGE_CONTEXT_LOST);
            return GLES_GATE_REFUSED_LOST;
        }
        return 0;
    case GLES_GATE_ES2:
        return gles2_api_gate(context);
    case GLES_GATE_ES1:
        if (context->api_version == GLES_API_ES2) {
            gles_error_api_version_mismatch(context);
            return GLES_GATE_REFUSED_VERSION;
        }
        return 0;
    }
    return 0;
}

#endif
