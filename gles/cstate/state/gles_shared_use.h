// The shared-use lock: the one lock of every context's work on shared
// trackers.  A shared tracker is written by the contexts of any share
// group, and one context's use of it flushes the frame managers of the
// others that have work on it pending (their framebuffers' and their
// upload objects' managers), so a context that holds a shared tracker
// does each of its GL commands under this lock; nothing else of those
// managers or trackers is locked.
//
// Lock order (outermost first): EGL's current-binding mutex and a
// display's sync mutex, under which EGL runs some context operations and
// which no GL command takes; the shared-use lock, taken at the start of a
// command or EGL operation, when the thread holds none of the locks
// below; then what a command takes inside it: a share group's name-table
// mutexes, a context's upload mutex and, inside that, the process map of
// shared trackers; the upload object's mutex and, inside that, surface
// holder and instance mutexes; EGL's display-list, surface-list and
// image-list mutexes.  None of these is held while the shared-use lock is
// taken.
//
// The lock is not kept across the waits of a command whose frames are all
// sent (glFinish, a client wait on a fence): there the context's managers
// are at rest, and another context may flush them meanwhile.  It is kept
// across a tracker's own waits, which run inside a walk of its entries.
#ifndef GLES_CSTATE_STATE_GLES_SHARED_USE_H
#define GLES_CSTATE_STATE_GLES_SHARED_USE_H

#include "gles/cstate/state/gles_context.h"

void gles_shared_use_lock();
void gles_shared_use_unlock();

// Holds the lock for one command of a context that holds a shared
// tracker; a context that holds none takes nothing.
class gles_shared_use_scope {
public:
    explicit gles_shared_use_scope(gles_context* context)
        : context_(context != nullptr && __atomic_load_n(&context->upload.shared_held, __ATOMIC_RELAXED) != 0
                       ? context
                       : nullptr)
    {
        if (context_ != nullptr) {
            gles_shared_use_lock();
            ++context_->upload.shared_use_depth;
        }
    }
    ~gles_shared_use_scope()
    {
        if (context_ != nullptr) {
            --context_->upload.shared_use_depth;
            gles_shared_use_unlock();
        }
    }
    gles_shared_use_scope(const gles_shared_use_scope&) = delete;
    gles_shared_use_scope& operator=(const gles_shared_use_scope&) = delete;

private:
    gles_context* context_;
};

// Gives the lock up for a wait on the GPU while the context's managers are
// at rest, and takes it back afterwards.
class gles_shared_use_pause {
public:
    // No context: nothing is held for one.
    explicit gles_shared_use_pause(const gles_context* context)
        : depth_(context != nullptr ? context->upload.shared_use_depth : 0)
    {
        for (int32_t i = 0; i < depth_; ++i) {
            gles_shared_use_unlock();
        }
    }
    ~gles_shared_use_pause()
    {
        for (int32_t i = 0; i < depth_; ++i) {
            gles_shared_use_lock();
        }
    }
    gles_shared_use_pause(const gles_shared_use_pause&) = delete;
    gles_shared_use_pause& operator=(const gles_shared_use_pause&) = delete;

private:
    int32_t depth_;
};

// An operation EGL runs on a context (leaving it, flushing it, binding
// its surfaces) is a command of that context like a GL one.
template <auto Fn>
struct gles_shared_use_op;
template <typename R, typename... A, R (*Fn)(gles_context*, A...)>
struct gles_shared_use_op<Fn> {
    static R run(gles_context* context, A... args)
    {
        const gles_shared_use_scope scope(context);
        return Fn(context, args...);
    }
};

// Destroying a context flushes and waits for its managers and gives its
// shared trackers back, under the lock; the context is gone afterwards.
void gles_shared_use_destroy(gles_context* context, void (*destroy)(gles_context*));

#endif
