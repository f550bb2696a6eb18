// GL and EGL fences over real work, as an application sees them through the
// built libzentgl.so on the emulated device: while the device holds the
// frame's jobs a fence is not signalled and a zero wait times out; once the
// device runs them the fence signals, a wait is satisfied, an EGL fence made
// after the same work signals with it, and glFinish returns only after every
// fence the context made has signalled, deleted ones included.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <libdrm/drm_fourcc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gles/base/cctx_context.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/objects/gles_query_object.h"
#include "gles/cstate/objects/gles_sync.h"
#include "gles/cstate/objects/gles_transform_feedback.h"
#include "gles/cstate/tests/gles_egl_exports_fixture.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/bjd.h"
#include "umd/desc/jdh.h"
#include "umd/utils/testsupport/thread_names.h"

namespace gl_fence_test {

struct Gl : cstate_test::GlProgramProcs {
    void (*Clear)(GLbitfield) = nullptr;
    void (*Finish)(void) = nullptr;
    GLenum (*GetError)(void) = nullptr;
    GLsync (*FenceSync)(GLenum, GLbitfield) = nullptr;
    GLenum (*ClientWaitSync)(GLsync, GLbitfield, GLuint64) = nullptr;
    void (*WaitSync)(GLsync, GLbitfield, GLuint64) = nullptr;
    void (*GetSynciv)(GLsync, GLenum, GLsizei, GLsizei*, GLint*) = nullptr;
    void (*DeleteSync)(GLsync) = nullptr;
    // A draw of a program over a buffer, and queries around it.
    void (*GenVertexArrays)(GLsizei, GLuint*) = nullptr;
    void (*BindVertexArray)(GLuint) = nullptr;
    void (*DeleteVertexArrays)(GLsizei, const GLuint*) = nullptr;
    void (*GenBuffers)(GLsizei, GLuint*) = nullptr;
    void (*BindBuffer)(GLenum, GLuint) = nullptr;
    void (*BufferData)(GLenum, GLsizeiptr, const void*, GLenum) = nullptr;
    void (*DeleteBuffers)(GLsizei, const GLuint*) = nullptr;
    void (*VertexAttribPointer)(GLuint, GLint, GLenum, GLboolean, GLsizei, const void*) = nullptr;
    void (*EnableVertexAttribArray)(GLuint) = nullptr;
    void (*DrawArrays)(GLenum, GLint, GLsizei) = nullptr;
    void (*GenQueries)(GLsizei, GLuint*) = nullptr;
    void (*DeleteQueries)(GLsizei, const GLuint*) = nullptr;
    void (*BeginQuery)(GLenum, GLuint) = nullptr;
    void (*EndQuery)(GLenum) = nullptr;
    void (*GetQueryObjectuiv)(GLuint, GLenum, GLuint*) = nullptr;
    void (*GetQueryObjecti64vEXT)(GLuint, GLenum, GLint64*) = nullptr;
};

constexpr GLuint64 kLongWait = 20'000'000'000ull;

// An ES 3.2 context current on a 64 x 32 pbuffer of a GBM display.
class EglGlFence : public cstate_test::GlesEglExportsTest {
protected:
    EglGlFence() : GlesEglExportsTest(64, 32) {}
    void SetUp() override
    {
        GlesEglExportsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ResolveProc(gl.Clear, "glClear");
        ResolveProc(gl.Finish, "glFinish");
        ResolveProc(gl.GetError, "glGetError");
        ResolveProc(gl.FenceSync, "glFenceSync");
        ResolveProc(gl.ClientWaitSync, "glClientWaitSync");
        ResolveProc(gl.WaitSync, "glWaitSync");
        ResolveProc(gl.GetSynciv, "glGetSynciv");
        ResolveProc(gl.DeleteSync, "glDeleteSync");
        ResolveProgramProcs(gl);
        ResolveProc(gl.GenVertexArrays, "glGenVertexArrays");
        ResolveProc(gl.BindVertexArray, "glBindVertexArray");
        ResolveProc(gl.DeleteVertexArrays, "glDeleteVertexArrays");
        ResolveProc(gl.GenBuffers, "glGenBuffers");
        ResolveProc(gl.BindBuffer, "glBindBuffer");
        ResolveProc(gl.BufferData, "glBufferData");
        ResolveProc(gl.DeleteBuffers, "glDeleteBuffers");
        ResolveProc(gl.VertexAttribPointer, "glVertexAttribPointer");
        ResolveProc(gl.EnableVertexAttribArray, "glEnableVertexAttribArray");
        ResolveProc(gl.DrawArrays, "glDrawArrays");
        ResolveProc(gl.GenQueries, "glGenQueries");
        ResolveProc(gl.DeleteQueries, "glDeleteQueries");
        ResolveProc(gl.BeginQuery, "glBeginQuery");
        ResolveProc(gl.EndQuery, "glEndQuery");
        ResolveProc(gl.GetQueryObjectuiv, "glGetQueryObjectuiv");
        ResolveProc(gl.GetQueryObjecti64vEXT, "glGetQueryObjecti64vEXT");
    }
    void TearDown() override
    {
        if (dpy != EGL_NO_DISPLAY) {
            HoldDevice(0);
        }
        GlesEglExportsTest::TearDown();
    }
    // Holds (1) or releases (0) every queue of the device the display uses.
    void HoldDevice(int held)
    {
        for (cq_queue* queue : static_cast<egl_display*>(dpy)->driver_context->cq.queues) {
            if (queue != nullptr) {
                EXPECT_TRUE(KmdModelPauseQueue(queue->queue_id, held));
            }
        }
    }
    GLint Status(GLsync sync)
    {
        GLint value = -1;
        gl.GetSynciv(sync, GL_SYNC_STATUS, 1, nullptr, &value);
        return value;
    }
    EGLint EglStatus(EGLSyncKHR sync)
    {
        EGLint value = -1;
        EXPECT_EQ(L.eglGetSyncAttribKHR(dpy, sync, EGL_SYNC_STATUS_KHR, &value), EGL_TRUE);
        return value;
    }

    // Polls availability as an application does, within a bound.
    bool PollAvailable(GLuint name)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        GLuint available = GL_FALSE;
        while (std::chrono::steady_clock::now() < deadline) {
            gl.GetQueryObjectuiv(name, GL_QUERY_RESULT_AVAILABLE, &available);
            if (available == GL_TRUE) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    Gl gl;
};

TEST_F(EglGlFence, FencesOverHeldWorkSignalOnlyOnceTheDeviceRunsIt)
{
    HoldDevice(1);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    GLsync sync = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, nullptr);
    EGLSyncKHR egl_fence = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, nullptr);
    ASSERT_NE(egl_fence, EGL_NO_SYNC_KHR) << std::hex << L.eglGetError();
    GLsync again = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(again, nullptr);

    EXPECT_EQ(gl.ClientWaitSync(sync, 0, 0), static_cast<GLenum>(GL_TIMEOUT_EXPIRED));
    EXPECT_EQ(gl.ClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 0), static_cast<GLenum>(GL_TIMEOUT_EXPIRED));
    EXPECT_EQ(gl.ClientWaitSync(sync, 0, 1'000'000), static_cast<GLenum>(GL_TIMEOUT_EXPIRED)) << "a bounded wait";
    EXPECT_EQ(Status(sync), GL_UNSIGNALED);
    EXPECT_EQ(Status(again), GL_UNSIGNALED) << "a fence with no work after the last one follows it";
    EXPECT_EQ(L.eglClientWaitSyncKHR(dpy, egl_fence, 0, 0), EGL_TIMEOUT_EXPIRED_KHR);
    EXPECT_EQ(EglStatus(egl_fence), EGL_UNSIGNALED_KHR);
    // A server wait on the pending fence orders later work and records
    // nothing.
    gl.WaitSync(sync, 0, GL_TIMEOUT_IGNORED);
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));

    HoldDevice(0);
    // Satisfied by the wait, or already signalled when the device ran the
    // work before the wait began.
    const GLenum waited = gl.ClientWaitSync(sync, 0, kLongWait);
    EXPECT_TRUE(waited == GL_CONDITION_SATISFIED || waited == GL_ALREADY_SIGNALED) << waited;
    EXPECT_EQ(Status(sync), GL_SIGNALED);
    EXPECT_EQ(L.eglClientWaitSyncKHR(dpy, egl_fence, 0, EGL_FOREVER_KHR), EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(EglStatus(egl_fence), EGL_SIGNALED_KHR);
    const GLenum later = gl.ClientWaitSync(again, 0, kLongWait);
    EXPECT_TRUE(later == GL_CONDITION_SATISFIED || later == GL_ALREADY_SIGNALED) << later;
    gl.Finish();
    EXPECT_EQ(gl.ClientWaitSync(sync, 0, 0), static_cast<GLenum>(GL_ALREADY_SIGNALED));
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(L.eglDestroySyncKHR(dpy, egl_fence), EGL_TRUE);
    gl.DeleteSync(sync);
    gl.DeleteSync(again);
}

// A program's draw after a clear, inside an occlusion and an elapsed-time
// query, then a GL and an EGL fence, all while the device holds the jobs:
// a zero wait times out and nothing is available.  A wait that is blocked
// when the device runs the jobs is satisfied, the fences read signalled
// and both queries become available; the occlusion query's draw handed
// the device its own counter block.
TEST_F(EglGlFence, ADrawsFenceAndQueriesCompleteOnlyWithItsJobs)
{
    const char* const vertex = "#version 300 es\n"
                               "layout(location = 0) in vec4 position;\n"
                               "void main() { gl_Position = position; }\n";
    const char* const fragment = "#version 300 es\n"
                                 "precision mediump float;\n"
                                 "out vec4 colour;\n"
                                 "void main() { colour = vec4(0.0, 1.0, 0.0, 1.0); }\n";
    const GLuint program = Program(vertex, fragment);
    ASSERT_NE(program, 0u);
    gl.UseProgram(program);
    const float triangle[12] = {-1, -1, 0, 1, 1, -1, 0, 1, 0, 1, 0, 1};
    GLuint array = 0;
    GLuint buffer = 0;
    gl.GenVertexArrays(1, &array);
    gl.BindVertexArray(array);
    gl.GenBuffers(1, &buffer);
    gl.BindBuffer(GL_ARRAY_BUFFER, buffer);
    gl.BufferData(GL_ARRAY_BUFFER, sizeof(triangle), triangle, GL_STATIC_DRAW);
    gl.VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    gl.EnableVertexAttribArray(0);
    GLuint queries[2] = {};
    gl.GenQueries(2, queries);
    gles_context* c = static_cast<egl_context*>(context)->gles_context;
    ASSERT_NE(c, nullptr);

    HoldDevice(1);
    gl.BeginQuery(GL_ANY_SAMPLES_PASSED, queries[0]);
    gl.BeginQuery(GL_TIME_ELAPSED_EXT, queries[1]);
    gles_query* occlusion = c->queries.active[GLES_QUERY_ANY_SAMPLES];
    ASSERT_NE(occlusion, nullptr);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    ASSERT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    ASSERT_NE(occlusion->counters, nullptr) << "the draw took a counter block for the query";
    EXPECT_EQ(c->draw_path->state.occlusion_slot_address, occlusion->counters->chunk->memory.address);
    EXPECT_EQ(c->draw_path->state.query_bytes[2], 1);
    gl.EndQuery(GL_ANY_SAMPLES_PASSED);
    gl.EndQuery(GL_TIME_ELAPSED_EXT);
    GLsync sync = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, nullptr);
    EGLSyncKHR egl_fence = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, nullptr);
    ASSERT_NE(egl_fence, EGL_NO_SYNC_KHR) << std::hex << L.eglGetError();

    EXPECT_EQ(gl.ClientWaitSync(sync, 0, 0), static_cast<GLenum>(GL_TIMEOUT_EXPIRED));
    EXPECT_EQ(Status(sync), GL_UNSIGNALED);
    EXPECT_EQ(EglStatus(egl_fence), EGL_UNSIGNALED_KHR);
    for (GLuint name : queries) {
        GLuint available = 7;
        gl.GetQueryObjectuiv(name, GL_QUERY_RESULT_AVAILABLE, &available);
        EXPECT_EQ(available, static_cast<GLuint>(GL_FALSE)) << name;
    }

    // The device runs the jobs once this thread is blocked in the wait: it
    // holds its reference on the fence (the name's and the completion's
    // are the other two) and sleeps.
    auto* record = static_cast<gles_fence_sync*>(gles_name_table_object(
        &c->share_group->objects[GLES_SHARE_SYNCS].names, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sync))));
    ASSERT_NE(record, nullptr);
    const pid_t waiter = static_cast<pid_t>(syscall(SYS_gettid));
    std::thread release([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline &&
               !(__atomic_load_n(&record->ref_count, __ATOMIC_ACQUIRE) == 3 &&
                 TestSupport::ThreadState(waiter) == 'S')) {
            std::this_thread::yield();
        }
        HoldDevice(0);
    });
    const GLenum waited = gl.ClientWaitSync(sync, 0, kLongWait);
    release.join();
    EXPECT_EQ(waited, static_cast<GLenum>(GL_CONDITION_SATISFIED));
    EXPECT_EQ(Status(sync), GL_SIGNALED);
    EXPECT_NE(L.eglClientWaitSyncKHR(dpy, egl_fence, 0, EGL_FOREVER_KHR), EGL_FALSE);
    EXPECT_EQ(EglStatus(egl_fence), EGL_SIGNALED_KHR);
    for (GLuint name : queries) {
        EXPECT_TRUE(PollAvailable(name)) << name;
    }
    GLint64 elapsed = -1;
    gl.GetQueryObjecti64vEXT(queries[1], GL_QUERY_RESULT, &elapsed);
    EXPECT_GE(elapsed, 0);
    EXPECT_LT(elapsed, 60'000'000'000) << "a time, not a wrapped difference";
    GLuint any = 7;
    gl.GetQueryObjectuiv(queries[0], GL_QUERY_RESULT, &any);
    EXPECT_TRUE(any == GL_FALSE || any == GL_TRUE) << any;
    gl.Finish();
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    for (const cq_queue* queue : static_cast<egl_display*>(dpy)->driver_context->cq.queues) {
        if (queue != nullptr) {
            EXPECT_EQ(KmdModelQueueCpFault(queue->queue_id), 0u) << "queue " << queue->queue_id;
        }
    }

    EXPECT_EQ(L.eglDestroySyncKHR(dpy, egl_fence), EGL_TRUE);
    gl.DeleteSync(sync);
    gl.DeleteQueries(2, queries);
    gl.DeleteBuffers(1, &buffer);
    gl.DeleteVertexArrays(1, &array);
    gl.UseProgram(0);
    gl.DeleteProgram(program);
}

// A sync deleted by one thread while another waits on it: the name is gone
// at once, the wait still ends satisfied when the device runs the work,
// and the record is destroyed after it (its gate reference returns).
TEST_F(EglGlFence, ASyncDeletedWhileAnotherThreadWaitsEndsThatWaitProperly)
{
    const EGLint version[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
    EGLContext shared = L.eglCreateContext(dpy, config, context, version);
    ASSERT_NE(shared, EGL_NO_CONTEXT);
    gles_context* c = static_cast<egl_context*>(context)->gles_context;
    gles_sync_gate* gate = c->syncs.gate;
    HoldDevice(1);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    GLsync sync = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, nullptr);
    auto* record = static_cast<gles_fence_sync*>(gles_name_table_object(
        &c->share_group->objects[GLES_SHARE_SYNCS].names, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sync))));
    ASSERT_NE(record, nullptr);
    const int32_t gate_references = __atomic_load_n(&gate->ref_count, __ATOMIC_ACQUIRE);

    GLenum waited = 0;
    pid_t waiter = 0;
    std::thread wait([&] {
        if (L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, shared) != EGL_TRUE) {
            return;
        }
        __atomic_store_n(&waiter, static_cast<pid_t>(syscall(SYS_gettid)), __ATOMIC_RELEASE);
        waited = gl.ClientWaitSync(sync, 0, kLongWait);
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    });
    // The waiter holds its reference (beside the name's and the
    // completion's) and sleeps in the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           !(__atomic_load_n(&waiter, __ATOMIC_ACQUIRE) != 0 &&
             __atomic_load_n(&record->ref_count, __ATOMIC_ACQUIRE) == 3 &&
             TestSupport::ThreadState(__atomic_load_n(&waiter, __ATOMIC_ACQUIRE)) == 'S')) {
        std::this_thread::yield();
    }
    gl.DeleteSync(sync);
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(__atomic_load_n(&record->ref_count, __ATOMIC_ACQUIRE), 2) << "the waiter and the completion hold it";
    HoldDevice(0);
    wait.join();
    EXPECT_EQ(waited, static_cast<GLenum>(GL_CONDITION_SATISFIED));
    gl.Finish();
    const auto destroyed = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (__atomic_load_n(&gate->ref_count, __ATOMIC_ACQUIRE) != gate_references - 1 &&
           std::chrono::steady_clock::now() < destroyed) {
        std::this_thread::yield();
    }
    EXPECT_EQ(__atomic_load_n(&gate->ref_count, __ATOMIC_ACQUIRE), gate_references - 1) << "the record was destroyed";
    EXPECT_EQ(L.eglDestroyContext(dpy, shared), EGL_TRUE);
}

// glFinish waits for the fence gate: when it returns, every fence the
// context made has signalled, one whose name was deleted while its work was
// held among them.
TEST_F(EglGlFence, FinishReturnsOnlyAfterEveryFenceSignalled)
{
    HoldDevice(1);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    GLsync deleted = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(deleted, nullptr);
    gl.DeleteSync(deleted);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    GLsync kept = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Status(kept), GL_UNSIGNALED);
    std::thread release([this] { HoldDevice(0); });
    gl.Finish();
    EXPECT_EQ(Status(kept), GL_SIGNALED) << "glFinish returned before the fence signalled";
    release.join();
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    gl.DeleteSync(kept);
}

// An EGL fence of the implicit-external condition over work that already
// completed is signalled when made.  Over held work it signals once the
// job merging that work has been handed on, before the work itself
// completes: a GL fence over the same work is still unsignalled then.
TEST_F(EglGlFence, ImplicitExternalFencesSignalWhenTheMergedWorkIsHandedOn)
{
    const EGLint implicit[] = {EGL_SYNC_CONDITION_KHR, EGL_SYNC_PRIOR_COMMANDS_IMPLICIT_EXTERNAL_ARM, EGL_NONE};
    gl.Clear(GL_COLOR_BUFFER_BIT);
    gl.Finish();
    EGLSyncKHR done = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, implicit);
    ASSERT_NE(done, EGL_NO_SYNC_KHR) << std::hex << L.eglGetError();
    EXPECT_EQ(EglStatus(done), EGL_SIGNALED_KHR);

    HoldDevice(1);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    GLsync first = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    EGLSyncKHR handed_on = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, implicit);
    ASSERT_NE(handed_on, EGL_NO_SYNC_KHR) << std::hex << L.eglGetError();
    GLsync complete = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    EXPECT_EQ(L.eglClientWaitSyncKHR(dpy, handed_on, 0, kLongWait), EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(EglStatus(handed_on), EGL_SIGNALED_KHR);
    EXPECT_EQ(Status(complete), GL_UNSIGNALED) << "the device still holds the work";
    EXPECT_EQ(Status(first), GL_UNSIGNALED);
    HoldDevice(0);
    gl.Finish();
    EXPECT_EQ(Status(first), GL_SIGNALED);
    EXPECT_EQ(Status(complete), GL_SIGNALED);
    EXPECT_EQ(L.eglDestroySyncKHR(dpy, done), EGL_TRUE);
    EXPECT_EQ(L.eglDestroySyncKHR(dpy, handed_on), EGL_TRUE);
    gl.DeleteSync(first);
    gl.DeleteSync(complete);
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// What a new ES 3.2 application sees when it uses fences, queries and
// transform-feedback objects together, checked against the answers the
// OpenGL ES 3.2 requires.
struct GlApp {
    GLboolean (*IsSync)(GLsync) = nullptr;
    void (*GetInteger64v)(GLenum, GLint64*) = nullptr;
    void (*GetIntegerv)(GLenum, GLint*) = nullptr;
    GLboolean (*IsQuery)(GLuint) = nullptr;
    void (*GetQueryiv)(GLenum, GLenum, GLint*) = nullptr;
    void (*QueryCounterEXT)(GLuint, GLenum) = nullptr;
    void (*GetQueryObjectui64vEXT)(GLuint, GLenum, GLuint64*) = nullptr;
    void (*TransformFeedbackVaryings)(GLuint, GLsizei, const GLchar* const*, GLenum) = nullptr;
    void (*GenTransformFeedbacks)(GLsizei, GLuint*) = nullptr;
    void (*DeleteTransformFeedbacks)(GLsizei, const GLuint*) = nullptr;
    GLboolean (*IsTransformFeedback)(GLuint) = nullptr;
    void (*BindTransformFeedback)(GLenum, GLuint) = nullptr;
    void (*BeginTransformFeedback)(GLenum) = nullptr;
    void (*EndTransformFeedback)(void) = nullptr;
    void (*PauseTransformFeedback)(void) = nullptr;
    void (*ResumeTransformFeedback)(void) = nullptr;
    void (*BindBufferBase)(GLenum, GLuint, GLuint) = nullptr;
    void (*BindBufferRange)(GLenum, GLuint, GLuint, GLintptr, GLsizeiptr) = nullptr;
    void (*Enable)(GLenum) = nullptr;
    void (*Disable)(GLenum) = nullptr;
    void (*Scissor)(GLint, GLint, GLsizei, GLsizei) = nullptr;
};

class EglGlApplication : public EglGlFence {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(EglGlFence::SetUp());
        ResolveProc(app.IsSync, "glIsSync");
        ResolveProc(app.GetInteger64v, "glGetInteger64v");
        ResolveProc(app.GetIntegerv, "glGetIntegerv");
        ResolveProc(app.IsQuery, "glIsQuery");
        ResolveProc(app.GetQueryiv, "glGetQueryiv");
        ResolveProc(app.QueryCounterEXT, "glQueryCounterEXT");
        ResolveProc(app.GetQueryObjectui64vEXT, "glGetQueryObjectui64vEXT");
        ResolveProc(app.TransformFeedbackVaryings, "glTransformFeedbackVaryings");
        ResolveProc(app.GenTransformFeedbacks, "glGenTransformFeedbacks");
        ResolveProc(app.DeleteTransformFeedbacks, "glDeleteTransformFeedbacks");
        ResolveProc(app.IsTransformFeedback, "glIsTransformFeedback");
        ResolveProc(app.BindTransformFeedback, "glBindTransformFeedback");
        ResolveProc(app.BeginTransformFeedback, "glBeginTransformFeedback");
        ResolveProc(app.EndTransformFeedback, "glEndTransformFeedback");
        ResolveProc(app.PauseTransformFeedback, "glPauseTransformFeedback");
        ResolveProc(app.ResumeTransformFeedback, "glResumeTransformFeedback");
        ResolveProc(app.BindBufferBase, "glBindBufferBase");
        ResolveProc(app.BindBufferRange, "glBindBufferRange");
        ResolveProc(app.Enable, "glEnable");
        ResolveProc(app.Disable, "glDisable");
        ResolveProc(app.Scissor, "glScissor");
    }
    // Links a program that draws the bound triangle; with a captured
    // varying name, the vertex stage captures it.  `located` gives the
    // colour output an explicit location.
    GLuint Program(const char* captured, bool located = false)
    {
        const char* const vertex = "#version 300 es\n"
                                   "layout(location = 0) in vec4 position;\n"
                                   "out vec4 copy;\n"
                                   "void main() { copy = position; gl_Position = position; }\n";
        const char* const fragment = located ? "#version 300 es\n"
                                               "precision mediump float;\n"
                                               "in vec4 copy;\n"
                                               "layout(location = 0) out vec4 colour;\n"
                                               "void main() { colour = vec4(0.0, 1.0, 0.0, 1.0) + copy * 0.0; }\n"
                                             : "#version 300 es\n"
                                               "precision mediump float;\n"
                                               "in vec4 copy;\n"
                                               "out vec4 colour;\n"
                                               "void main() { colour = vec4(0.0, 1.0, 0.0, 1.0) + copy * 0.0; }\n";
        const GLuint program = gl.CreateProgram();
        for (const auto& [type, source] :
             {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
            const GLuint shader = gl.CreateShader(type);
            gl.ShaderSource(shader, 1, &source, nullptr);
            gl.CompileShader(shader);
            gl.AttachShader(program, shader);
            gl.DeleteShader(shader);
        }
        if (captured != nullptr) {
            app.TransformFeedbackVaryings(program, 1, &captured, GL_INTERLEAVED_ATTRIBS);
        }
        gl.LinkProgram(program);
        GLint linked = 0;
        gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
        EXPECT_EQ(linked, GL_TRUE);
        return program;
    }
    // A vertex array of one full-surface triangle pair (six vertices).
    // Also draws once and waits, so that the device's queues exist
    // before a test holds them.
    void Quad()
    {
        const float quad[24] = {-1, -1, 0, 1, 1, -1, 0, 1, 1, 1, 0, 1, -1, -1, 0, 1, 1, 1, 0, 1, -1, 1, 0, 1};
        gl.GenVertexArrays(1, &array);
        gl.BindVertexArray(array);
        gl.GenBuffers(1, &vertices);
        gl.BindBuffer(GL_ARRAY_BUFFER, vertices);
        gl.BufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
        gl.VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        gl.EnableVertexAttribArray(0);
        gl.DrawArrays(GL_TRIANGLES, 0, 6);
        gl.Finish();
    }
    GLenum Error() { return gl.GetError(); }
    GLint Integer(GLenum name)
    {
        GLint value = -7;
        app.GetIntegerv(name, &value);
        return value;
    }

    GlApp app;
    GLuint array = 0;
    GLuint vertices = 0;
};

TEST_F(EglGlApplication, FencesAroundDrawsAnswerEveryQueryAndWait)
{
    const GLuint program = Program(nullptr);
    gl.UseProgram(program);
    Quad();
    GLint64 max_wait = -1;
    app.GetInteger64v(GL_MAX_SERVER_WAIT_TIMEOUT, &max_wait);
    EXPECT_EQ(max_wait, 86'400'000'000'000ll);

    HoldDevice(1);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    GLsync sync = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(app.IsSync(sync), GL_TRUE);
    // Every property, with the length written once per value.
    const struct {
        GLenum name;
        GLint value;
    } properties[] = {{GL_OBJECT_TYPE, GL_SYNC_FENCE},
                      {GL_SYNC_STATUS, GL_UNSIGNALED},
                      {GL_SYNC_CONDITION, GL_SYNC_GPU_COMMANDS_COMPLETE},
                      {GL_SYNC_FLAGS, 0}};
    for (const auto& row : properties) {
        GLint value = -7;
        GLsizei length = -7;
        gl.GetSynciv(sync, row.name, 1, &length, &value);
        EXPECT_EQ(value, row.value) << std::hex << row.name;
        EXPECT_EQ(length, 1) << std::hex << row.name;
    }
    GLint untouched = -7;
    GLsizei none = -7;
    gl.GetSynciv(sync, GL_SYNC_STATUS, 0, &none, &untouched);
    EXPECT_EQ(untouched, -7) << "bufSize 0 writes no value";
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    gl.GetSynciv(sync, GL_TEXTURE_2D, 1, nullptr, &untouched);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_ENUM));

    // A server wait on held work records nothing; its bad arguments do.
    gl.WaitSync(sync, 0, GL_TIMEOUT_IGNORED);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    GLsync second = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(second, nullptr);
    gl.WaitSync(sync, 1, GL_TIMEOUT_IGNORED);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_VALUE));
    EXPECT_EQ(gl.ClientWaitSync(second, 0, 0), static_cast<GLenum>(GL_TIMEOUT_EXPIRED));

    // Bad fences and handles.
    EXPECT_EQ(gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 1), nullptr);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_VALUE));
    EXPECT_EQ(gl.FenceSync(GL_SYNC_STATUS, 0), nullptr);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_ENUM));
    GLsync bogus = reinterpret_cast<GLsync>(uintptr_t{0x7777});
    EXPECT_EQ(app.IsSync(bogus), GL_FALSE);
    EXPECT_EQ(app.IsSync(nullptr), GL_FALSE);
    EXPECT_EQ(gl.ClientWaitSync(bogus, 0, 0), static_cast<GLenum>(GL_WAIT_FAILED));
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_VALUE));
    gl.DeleteSync(nullptr);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR)) << "deleting sync 0 is silently ignored";
    gl.DeleteSync(bogus);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_VALUE));

    HoldDevice(0);
    const GLenum first = gl.ClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, kLongWait);
    EXPECT_TRUE(first == GL_CONDITION_SATISFIED || first == GL_ALREADY_SIGNALED) << std::hex << first;
    const GLenum later = gl.ClientWaitSync(second, 0, kLongWait);
    EXPECT_TRUE(later == GL_CONDITION_SATISFIED || later == GL_ALREADY_SIGNALED) << std::hex << later;
    EXPECT_EQ(gl.ClientWaitSync(sync, 0, 0), static_cast<GLenum>(GL_ALREADY_SIGNALED));
    EXPECT_EQ(Status(second), GL_SIGNALED);
    // A deleted sync that nothing waits on is gone at once.
    gl.DeleteSync(sync);
    EXPECT_EQ(app.IsSync(sync), GL_FALSE);
    gl.DeleteSync(second);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    gl.DeleteProgram(program);
    gl.DeleteBuffers(1, &vertices);
    gl.DeleteVertexArrays(1, &array);
}

// Draws after a finished frame with no clear make a frame of draws only;
// a fence after them covers that frame while the device holds its jobs,
// as it covers one that begins with a clear.  Whether the fence reads
// signalled early depends on when the device's queues are looked at, so
// the sequence runs many times.
TEST_F(EglGlApplication, AFenceAfterDrawsWithoutAClearWaitsForThem)
{
    // A lone colour output writes location 0 whether or not it names it:
    // either program's draws reach the device, so the fence waits for them.
    for (const bool located : {true, false}) {
        SCOPED_TRACE(located ? "located output" : "output without a location");
        const GLuint program = Program(nullptr, located);
        gl.UseProgram(program);
        Quad();
        for (int round = 0; round < 20 && !HasFailure(); ++round) {
            for (const GLsizei count : {6, 3}) {
                HoldDevice(1);
                gl.DrawArrays(GL_TRIANGLES, 0, count);
                GLsync sync = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
                ASSERT_NE(sync, nullptr);
                EXPECT_EQ(Status(sync), GL_UNSIGNALED) << "round " << round << ", " << count << " vertices";
                EXPECT_EQ(gl.ClientWaitSync(sync, 0, 0), static_cast<GLenum>(GL_TIMEOUT_EXPIRED))
                    << "round " << round << ", " << count << " vertices";
                HoldDevice(0);
                const GLenum waited = gl.ClientWaitSync(sync, 0, kLongWait);
                EXPECT_TRUE(waited == GL_CONDITION_SATISFIED || waited == GL_ALREADY_SIGNALED) << std::hex << waited;
                EXPECT_EQ(Status(sync), GL_SIGNALED);
                gl.DeleteSync(sync);
                gl.Finish();
            }
        }
        gl.DeleteProgram(program);
        gl.DeleteBuffers(1, &vertices);
        gl.DeleteVertexArrays(1, &array);
    }
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(EglGlApplication, QueriesPolledForAvailabilityGiveEs32Results)
{
    const GLuint program = Program(nullptr);
    gl.UseProgram(program);
    Quad();
    GLuint names[5] = {};
    gl.GenQueries(5, names);
    const GLuint occlusion = names[0], hidden = names[1], generated = names[2], elapsed = names[3], stamp = names[4];
    EXPECT_EQ(app.IsQuery(occlusion), GL_FALSE) << "a generated name is no query before its first begin";

    HoldDevice(1);
    gl.BeginQuery(GL_ANY_SAMPLES_PASSED, occlusion);
    EXPECT_EQ(app.IsQuery(occlusion), GL_TRUE);
    GLint current = 0;
    app.GetQueryiv(GL_ANY_SAMPLES_PASSED, GL_CURRENT_QUERY, &current);
    EXPECT_EQ(static_cast<GLuint>(current), occlusion);
    gl.BeginQuery(GL_PRIMITIVES_GENERATED, generated);
    gl.BeginQuery(GL_TIME_ELAPSED_EXT, elapsed);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    // Errors an application meets: the same name on a second target, a
    // query of a target whose query runs, the result of an active query.
    gl.BeginQuery(GL_ANY_SAMPLES_PASSED_CONSERVATIVE, hidden);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_OPERATION));
    gl.BeginQuery(GL_PRIMITIVES_GENERATED, 0);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_OPERATION));
    GLuint value = 7;
    gl.GetQueryObjectuiv(occlusion, GL_QUERY_RESULT_AVAILABLE, &value);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_OPERATION));
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    gl.EndQuery(GL_ANY_SAMPLES_PASSED);
    gl.EndQuery(GL_PRIMITIVES_GENERATED);
    gl.EndQuery(GL_TIME_ELAPSED_EXT);
    app.QueryCounterEXT(stamp, GL_TIMESTAMP_EXT);
    // A query nothing draws into: nothing passes.
    gl.BeginQuery(GL_ANY_SAMPLES_PASSED_CONSERVATIVE, hidden);
    gl.EndQuery(GL_ANY_SAMPLES_PASSED_CONSERVATIVE);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    for (GLuint name : names) {
        value = 7;
        gl.GetQueryObjectuiv(name, GL_QUERY_RESULT_AVAILABLE, &value);
        EXPECT_EQ(value, static_cast<GLuint>(GL_FALSE)) << name;
    }
    HoldDevice(0);
    for (GLuint name : names) {
        EXPECT_TRUE(PollAvailable(name)) << name;
    }
    // The emulated device shades no fragments, so whether samples passed
    // is not known here; the answer is still a boolean.
    GLuint passed = 7;
    gl.GetQueryObjectuiv(occlusion, GL_QUERY_RESULT, &passed);
    EXPECT_TRUE(passed == GL_TRUE || passed == GL_FALSE) << passed;
    GLuint none = 7;
    gl.GetQueryObjectuiv(hidden, GL_QUERY_RESULT, &none);
    EXPECT_EQ(none, static_cast<GLuint>(GL_FALSE));
    GLuint primitives = 7;
    gl.GetQueryObjectuiv(generated, GL_QUERY_RESULT, &primitives);
    EXPECT_EQ(primitives, 2u);
    GLint64 time = -1;
    gl.GetQueryObjecti64vEXT(elapsed, GL_QUERY_RESULT, &time);
    EXPECT_GE(time, 0);
    GLuint64 when = 0;
    app.GetQueryObjectui64vEXT(stamp, GL_QUERY_RESULT, &when);
    GLint64 now = 0;
    app.GetInteger64v(GL_TIMESTAMP_EXT, &now);
    EXPECT_GT(when, 0u);
    EXPECT_LE(when, static_cast<GLuint64>(now)) << "a timestamp taken earlier is not later than the current time";
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    gl.DeleteQueries(5, names);
    EXPECT_EQ(app.IsQuery(occlusion), GL_FALSE);
    gl.DeleteProgram(program);
    gl.DeleteBuffers(1, &vertices);
    gl.DeleteVertexArrays(1, &array);
}

TEST_F(EglGlApplication, TransformFeedbackObjectsFollowEs32Rules)
{
    const GLuint plain = Program(nullptr);
    const GLuint capturing = Program("copy");
    gl.UseProgram(plain);
    Quad();
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    GLuint objects[2] = {};
    app.GenTransformFeedbacks(2, objects);
    EXPECT_EQ(app.IsTransformFeedback(objects[0]), GL_FALSE) << "generated, never bound";
    app.BindTransformFeedback(GL_TRANSFORM_FEEDBACK, objects[0]);
    EXPECT_EQ(app.IsTransformFeedback(objects[0]), GL_TRUE);
    EXPECT_EQ(static_cast<GLuint>(Integer(GL_TRANSFORM_FEEDBACK_BINDING)), objects[0]);
    app.BindTransformFeedback(GL_TRANSFORM_FEEDBACK, 12345);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_OPERATION)) << "a name never generated";

    // Begin needs a program that captures, and a buffer for it.
    gl.UseProgram(plain);
    app.BeginTransformFeedback(GL_TRIANGLES);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_OPERATION));
    gl.UseProgram(capturing);
    app.BeginTransformFeedback(GL_TRIANGLES);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_OPERATION)) << "no buffer bound";
    app.BeginTransformFeedback(GL_TRIANGLE_STRIP);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_ENUM));
    EXPECT_EQ(Integer(GL_TRANSFORM_FEEDBACK_ACTIVE), GL_FALSE);
    GLuint captured = 0;
    gl.GenBuffers(1, &captured);
    gl.BindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, captured);
    gl.BufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 6 * 16, nullptr, GL_STATIC_READ);
    app.BindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, captured);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));

    app.BeginTransformFeedback(GL_TRIANGLES);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Integer(GL_TRANSFORM_FEEDBACK_ACTIVE), GL_TRUE);
    EXPECT_EQ(Integer(GL_TRANSFORM_FEEDBACK_PAUSED), GL_FALSE);
    // Commands refused while capture runs.
    const struct {
        const char* what;
        std::function<void()> call;
    } refused[] = {
        {"begin again", [&] { app.BeginTransformFeedback(GL_TRIANGLES); }},
        {"resume without pause", [&] { app.ResumeTransformFeedback(); }},
        {"bind another object", [&] { app.BindTransformFeedback(GL_TRANSFORM_FEEDBACK, objects[1]); }},
        {"use another program", [&] { gl.UseProgram(plain); }},
        {"relink the capturing program", [&] { gl.LinkProgram(capturing); }},
        {"rebind a capture buffer", [&] { app.BindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 0); }},
        {"delete the active object", [&] { app.DeleteTransformFeedbacks(1, &objects[0]); }},
        {"draw lines", [&] { gl.DrawArrays(GL_LINES, 0, 2); }},
    };
    for (const auto& row : refused) {
        row.call();
        EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_OPERATION)) << row.what;
    }
    EXPECT_EQ(app.IsTransformFeedback(objects[0]), GL_TRUE);
    HoldDevice(1);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    GLsync sync = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);

    app.PauseTransformFeedback();
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Integer(GL_TRANSFORM_FEEDBACK_PAUSED), GL_TRUE);
    app.PauseTransformFeedback();
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_OPERATION)) << "paused twice";
    // While paused another object may be bound and bound back; another
    // program may be used, but resuming under it is refused.
    app.BindTransformFeedback(GL_TRANSFORM_FEEDBACK, objects[1]);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Integer(GL_TRANSFORM_FEEDBACK_ACTIVE), GL_FALSE) << "the other object is inactive";
    app.BindTransformFeedback(GL_TRANSFORM_FEEDBACK, objects[0]);
    gl.UseProgram(plain);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    app.ResumeTransformFeedback();
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_OPERATION)) << "another program";
    gl.UseProgram(capturing);
    app.ResumeTransformFeedback();
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Integer(GL_TRANSFORM_FEEDBACK_PAUSED), GL_FALSE);
    gl.DrawArrays(GL_TRIANGLE_FAN, 0, 3);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR)) << "a fan feeds a triangle capture";
    app.EndTransformFeedback();
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Integer(GL_TRANSFORM_FEEDBACK_ACTIVE), GL_FALSE);
    app.EndTransformFeedback();
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_OPERATION)) << "ended twice";
    app.PauseTransformFeedback();
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_INVALID_OPERATION)) << "pause when inactive";
    gl.LinkProgram(capturing);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR)) << "relink once capture ended";

    HoldDevice(0);
    const GLenum waited = gl.ClientWaitSync(sync, 0, kLongWait);
    EXPECT_TRUE(waited == GL_CONDITION_SATISFIED || waited == GL_ALREADY_SIGNALED) << std::hex << waited;
    gl.DeleteSync(sync);
    // Deleting the bound object binds the default one.
    app.DeleteTransformFeedbacks(2, objects);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Integer(GL_TRANSFORM_FEEDBACK_BINDING), 0);
    EXPECT_EQ(app.IsTransformFeedback(objects[0]), GL_FALSE);
    gl.Finish();
    gl.DeleteProgram(plain);
    gl.DeleteProgram(capturing);
    gl.DeleteBuffers(1, &captured);
    gl.DeleteBuffers(1, &vertices);
    gl.DeleteVertexArrays(1, &array);
}

// What the device was handed for each job, copied by its job hook while
// the job runs (the descriptors are the driver's again afterwards): a
// draw's capture fields, with the context's capture parameter record as
// the device could read it then, and the command-unit program a null job
// ran.
struct CapturedDraw {
    uint32_t type;
    uint32_t fcp_program;
    uint64_t capture;
    uint64_t primitive_limit;
    uint64_t counted;
    uint64_t vertices;
    uint64_t buffer_address;
    uint32_t buffer_size;
};
class DrawRecorder {
public:
    explicit DrawRecorder(uint64_t parameters) : parameters_(parameters)
    {
        KmdModelSetGlesJobHook(&DrawRecorder::Ran, this);
    }
    ~DrawRecorder() { KmdModelSetGlesJobHook(nullptr, nullptr); }
    DrawRecorder(const DrawRecorder&) = delete;
    DrawRecorder& operator=(const DrawRecorder&) = delete;
    // The jobs from the first draw job on since the last call: a draw's
    // counting job follows it.  The frame's render jobs, which draw the
    // captured triangles' pixels, are left out.
    std::vector<CapturedDraw> Take()
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<CapturedDraw> out;
        bool drawn = false;
        for (const CapturedDraw& job : seen_) {
            drawn = drawn || job.type == GPU_JDH_JOB_TYPE_BINNING;
            if (drawn && job.type != GPU_JDH_JOB_TYPE_RENDER) {
                out.push_back(job);
            }
        }
        seen_.clear();
        return out;
    }

private:
    static void Ran(void* user, const KmdModelJob* job)
    {
        auto* self = static_cast<DrawRecorder*>(user);
        CapturedDraw seen{job->type, job->fcpProgram, 0, 0, 0, 0, 0, 0};
        if (job->type == GPU_JDH_JOB_TYPE_BINNING) {
            namespace Bjd = DescLayout::Bjd;
            const auto* bjd = reinterpret_cast<const uint8_t*>(job->address);
            seen.capture = DescLayout::Load<Bjd::TransformFeedbackEnable>(bjd);
            seen.primitive_limit = DescLayout::Load<Bjd::MaxXfPrimitive>(bjd);
            seen.counted = DescLayout::Load<Bjd::PrimitivesQueryEnable>(bjd);
            seen.vertices = DescLayout::Load<Bjd::VertexCount>(bjd);
            const auto* record = reinterpret_cast<const uint8_t*>(self->parameters_);
            memcpy(&seen.buffer_address, record, 8);
            memcpy(&seen.buffer_size, record + 8, 4);
        }
        std::lock_guard<std::mutex> guard(self->lock_);
        self->seen_.push_back(seen);
    }

    const uint64_t parameters_;
    std::mutex lock_;
    std::vector<CapturedDraw> seen_;
};
constexpr uint32_t kNoFcpProgram = 0xFFFFFFFFu;

// Six vertices captured as triangles into a buffer that holds exactly
// them: the draw job the device runs captures, limited to the two
// triangles that fit, into the buffer begin fixed; the draw path counts
// the 96 bytes written and the primitives-written query answers 2.  A draw
// made while capture is paused is not captured and counts nothing.  A
// strip's capture is counted by a command-unit job that follows its draw.
TEST_F(EglGlApplication, CapturedTrianglesReachTheDevice)
{
    const GLuint capturing = Program("copy");
    gl.UseProgram(capturing);
    Quad();
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    constexpr GLsizeiptr kStride = 16;  // one vec4
    GLuint captured = 0;
    gl.GenBuffers(1, &captured);
    gl.BindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, captured);
    gl.BufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 6 * kStride, nullptr, GL_STATIC_READ);
    app.BindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, captured);
    GLuint queries[2] = {};
    gl.GenQueries(2, queries);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));

    gles_context* c = static_cast<egl_context*>(context)->gles_context;
    app.BeginTransformFeedback(GL_TRIANGLES);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    const gles_transform_feedback* feedback = gles_get_transform_feedback(c);
    ASSERT_NE(feedback, nullptr);
    const uint64_t address = feedback->stream.buffers[0].address;
    ASSERT_NE(address, 0u);
    ASSERT_NE(c->draw_state.xfb_parameters_address, 0u);
    DrawRecorder recorder(c->draw_state.xfb_parameters_address);

    gl.BeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[0]);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    gl.EndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    ASSERT_NE(c->draw_path, nullptr);
    EXPECT_EQ(c->draw_path->state.xfb_was_active, 1) << "the draw ran with the capturing variants";
    EXPECT_EQ(feedback->stream.buffers[0].used, static_cast<uint64_t>(6 * kStride));
    GLuint written = 0;
    gl.GetQueryObjectuiv(queries[0], GL_QUERY_RESULT, &written);
    EXPECT_EQ(written, 2u);
    std::vector<CapturedDraw> draws = recorder.Take();
    ASSERT_EQ(draws.size(), 1u) << "counted on the CPU: no counting job";
    EXPECT_EQ(draws[0].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_BINNING));
    EXPECT_EQ(draws[0].capture, 1u);
    EXPECT_EQ(draws[0].primitive_limit, 2u) << "two triangles fit the buffer";
    EXPECT_EQ(draws[0].counted, 1u);
    EXPECT_EQ(draws[0].vertices, 6u);
    EXPECT_EQ(draws[0].buffer_address, address);
    EXPECT_EQ(draws[0].buffer_size, static_cast<uint32_t>(6 * kStride));

    app.PauseTransformFeedback();
    gl.BeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[1]);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    gl.EndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(c->draw_path->state.xfb_was_active, 0);
    EXPECT_EQ(feedback->stream.buffers[0].used, static_cast<uint64_t>(6 * kStride)) << "nothing counted while paused";
    written = 7;
    gl.GetQueryObjectuiv(queries[1], GL_QUERY_RESULT, &written);
    EXPECT_EQ(written, 0u);
    draws = recorder.Take();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_BINNING));
    EXPECT_EQ(draws[0].capture, 0u);
    EXPECT_EQ(draws[0].vertices, 6u);

    app.ResumeTransformFeedback();
    app.EndTransformFeedback();
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));

    // A strip's captured vertices are only known on the GPU: the job still
    // captures, and the counting is left to the device.
    app.BeginTransformFeedback(GL_TRIANGLES);
    gl.BeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[0]);
    gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    gl.EndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(feedback->stream.buffers[0].used, 0u) << "not counted on the CPU";
    written = 7;
    gl.GetQueryObjectuiv(queries[0], GL_QUERY_RESULT, &written);
    EXPECT_EQ(written, 2u);
    draws = recorder.Take();
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_BINNING));
    EXPECT_EQ(draws[0].capture, 1u);
    EXPECT_EQ(draws[0].vertices, 4u);
    EXPECT_EQ(draws[1].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_NULL)) << "the counting job";
    EXPECT_NE(draws[1].fcp_program, kNoFcpProgram);
    app.EndTransformFeedback();
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    gl.Finish();
    gl.DeleteQueries(2, queries);
    gl.DeleteProgram(capturing);
    gl.DeleteBuffers(1, &captured);
    gl.DeleteBuffers(1, &vertices);
    gl.DeleteVertexArrays(1, &array);
}

// A program that captures two outputs into two buffers (strides 16 and 8)
// through ranges of them: begin fixes each range's address and usable
// size for the device, the tighter buffer limits the primitives written,
// a later draw has only the room the earlier ones left, and a buffer
// deleted while capture runs is still written through the storage begin
// fixed.  A second capture after end starts from its own buffers.
TEST_F(EglGlApplication, SeparateRangesCaptureOnTheDevice)
{
    const char* const vertex = "#version 300 es\n"
                               "layout(location = 0) in vec4 position;\n"
                               "out vec4 copy;\n"
                               "out vec2 spot;\n"
                               "void main() { copy = position; spot = position.xy; gl_Position = position; }\n";
    const char* const fragment = "#version 300 es\n"
                                 "precision mediump float;\n"
                                 "out vec4 colour;\n"
                                 "void main() { colour = vec4(0.0, 1.0, 0.0, 1.0); }\n";
    const GLuint program = gl.CreateProgram();
    for (const auto& [type, source] : {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
        const GLuint shader = gl.CreateShader(type);
        gl.ShaderSource(shader, 1, &source, nullptr);
        gl.CompileShader(shader);
        gl.AttachShader(program, shader);
        gl.DeleteShader(shader);
    }
    const char* const names[] = {"copy", "spot"};
    app.TransformFeedbackVaryings(program, 2, names, GL_SEPARATE_ATTRIBS);
    gl.LinkProgram(program);
    GLint linked = 0;
    gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
    ASSERT_EQ(linked, GL_TRUE);
    gl.UseProgram(program);
    Quad();
    GLuint buffers[3] = {};
    gl.GenBuffers(3, buffers);
    for (GLuint buffer : buffers) {
        gl.BindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
        gl.BufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 256, nullptr, GL_STATIC_READ);
    }
    // Four vertices of buffer 0 fit its range, six of buffer 1 the rest of
    // the buffer after its offset.
    app.BindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffers[0], 64, 64);
    app.BindBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 1, buffers[1], 208, 1024);
    GLuint queries[2] = {};
    gl.GenQueries(2, queries);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));

    gles_context* c = static_cast<egl_context*>(context)->gles_context;
    app.BeginTransformFeedback(GL_TRIANGLES);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    const gles_transform_feedback* feedback = gles_get_transform_feedback(c);
    ASSERT_NE(feedback->captured[0], nullptr);
    ASSERT_NE(feedback->captured[1], nullptr);
    const uint64_t first = feedback->stream.buffers[0].address;
    const uint64_t second = feedback->stream.buffers[1].address;
    EXPECT_EQ(feedback->stream.buffers[0].size, 64u);
    EXPECT_EQ(feedback->stream.buffers[1].size, 48u) << "the range is cut to the buffer";
    ASSERT_NE(c->draw_state.xfb_parameters_address, 0u);
    EXPECT_EQ(c->draw_state.xfb_parameters_address % 64, 0u)
        << "the counting job reads and writes 64 bytes: the record has a 64-byte slot to itself";
    DrawRecorder recorder(c->draw_state.xfb_parameters_address);
    uint8_t record[GLES_XFB_PARAMETERS_BYTES] = {};
    memcpy(record, reinterpret_cast<const void*>(c->draw_state.xfb_parameters_address), sizeof(record));
    const uint64_t wanted[2][2] = {{first, 64}, {second, 48}};
    uint64_t address = 0;
    for (uint32_t j = 0; j < 2; ++j) {
        uint32_t size = 0;
        memcpy(&address, record + 12 * j, 8);
        memcpy(&size, record + 12 * j + 8, 4);
        EXPECT_EQ(address, wanted[j][0]) << "buffer " << j;
        EXPECT_EQ(size, wanted[j][1]) << "buffer " << j;
    }

    gl.BeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[0]);
    gl.BeginQuery(GL_PRIMITIVES_GENERATED, queries[1]);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.EndQuery(GL_PRIMITIVES_GENERATED);
    gl.EndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(feedback->stream.buffers[0].used, 48u);
    EXPECT_EQ(feedback->stream.buffers[1].used, 24u);
    GLuint written = 7;
    GLuint generated = 7;
    gl.GetQueryObjectuiv(queries[0], GL_QUERY_RESULT, &written);
    gl.GetQueryObjectuiv(queries[1], GL_QUERY_RESULT, &generated);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(generated, 1u);
    std::vector<CapturedDraw> draws = recorder.Take();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].capture, 1u);
    EXPECT_EQ(draws[0].primitive_limit, 1u) << "one triangle fits buffer 0";

    // A second draw finds what the first left: buffer 0 has room for one
    // more vertex, so no triangle of it is written, and the draw that may
    // overflow is counted on the device.
    gl.BeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[0]);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.EndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    written = 7;
    gl.GetQueryObjectuiv(queries[0], GL_QUERY_RESULT, &written);
    EXPECT_EQ(written, 0u);
    draws = recorder.Take();
    ASSERT_FALSE(draws.empty());
    EXPECT_EQ(draws[0].capture, 1u);
    EXPECT_EQ(draws[0].primitive_limit, 0u) << "the rest of buffer 0 holds no triangle";

    // Buffer 1 deleted while capture runs: its storage is still written.
    gl.DeleteBuffers(1, &buffers[1]);
    gl.BeginQuery(GL_PRIMITIVES_GENERATED, queries[1]);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.EndQuery(GL_PRIMITIVES_GENERATED);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    generated = 7;
    gl.GetQueryObjectuiv(queries[1], GL_QUERY_RESULT, &generated);
    EXPECT_EQ(generated, 1u);
    draws = recorder.Take();
    ASSERT_FALSE(draws.empty());
    EXPECT_EQ(draws[0].capture, 1u);
    EXPECT_EQ(feedback->stream.buffers[1].address, second);
    app.EndTransformFeedback();
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));

    // A second capture, into a whole buffer at binding 1, starts afresh:
    // its draws are counted on the CPU again.
    app.BindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 1, buffers[2]);
    app.BindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffers[0]);
    app.BeginTransformFeedback(GL_TRIANGLES);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(feedback->stream.buffers[0].size, 256u);
    EXPECT_EQ(feedback->stream.buffers[1].size, 256u);
    EXPECT_EQ(feedback->stream.buffers[0].used, 0u);
    gl.BeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, queries[0]);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    gl.EndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    written = 7;
    gl.GetQueryObjectuiv(queries[0], GL_QUERY_RESULT, &written);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(feedback->stream.buffers[0].used, 96u);
    EXPECT_EQ(feedback->stream.buffers[1].used, 48u);
    draws = recorder.Take();
    ASSERT_EQ(draws.size(), 1u) << "counted on the CPU";
    EXPECT_EQ(draws[0].primitive_limit, 5u) << "five triangles fit buffer 0";
    memcpy(&address, reinterpret_cast<const uint8_t*>(c->draw_state.xfb_parameters_address) + 12, 8);
    EXPECT_EQ(address, feedback->stream.buffers[1].address);
    app.EndTransformFeedback();
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    gl.Finish();
    gl.DeleteQueries(2, queries);
    gl.DeleteProgram(program);
    gl.DeleteBuffers(1, &buffers[0]);
    gl.DeleteBuffers(1, &buffers[2]);
    gl.DeleteBuffers(1, &vertices);
    gl.DeleteVertexArrays(1, &array);
}

// A draw that rasterises nothing, under GL_RASTERIZER_DISCARD or an empty
// scissor, is still made while a primitives-generated query counts it:
// the device runs its draw job with the query's counting on and the query
// answers its two triangles.  With nothing counting, the discarded draw
// makes no job.
TEST_F(EglGlApplication, DrawsThatRasteriseNothingStillCountGeneratedPrimitives)
{
    const GLuint program = Program(nullptr);
    gl.UseProgram(program);
    Quad();
    GLuint queries[2] = {};
    gl.GenQueries(2, queries);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    // The recorder reads a capture record at every draw job; these draws
    // capture nothing, so it reads a zeroed one of its own.
    const uint64_t no_capture[2] = {};
    DrawRecorder recorder(reinterpret_cast<uintptr_t>(no_capture));

    app.Enable(GL_RASTERIZER_DISCARD);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    gl.Finish();
    EXPECT_TRUE(recorder.Take().empty()) << "a discarded draw nothing counts makes no job";
    gl.BeginQuery(GL_PRIMITIVES_GENERATED, queries[0]);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    gl.EndQuery(GL_PRIMITIVES_GENERATED);
    app.Disable(GL_RASTERIZER_DISCARD);
    app.Enable(GL_SCISSOR_TEST);
    app.Scissor(0, 0, 0, 0);
    gl.BeginQuery(GL_PRIMITIVES_GENERATED, queries[1]);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    gl.EndQuery(GL_PRIMITIVES_GENERATED);
    app.Disable(GL_SCISSOR_TEST);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    gl.Finish();

    std::vector<CapturedDraw> draws = recorder.Take();
    uint32_t counted_jobs = 0;
    for (const CapturedDraw& draw : draws) {
        if (draw.type == GPU_JDH_JOB_TYPE_BINNING) {
            ++counted_jobs;
            EXPECT_EQ(draw.counted, 1u);
            EXPECT_EQ(draw.vertices, 6u);
        }
    }
    EXPECT_EQ(counted_jobs, 2u);
    for (const GLuint name : queries) {
        ASSERT_TRUE(PollAvailable(name)) << name;
        GLuint primitives = 7;
        gl.GetQueryObjectuiv(name, GL_QUERY_RESULT, &primitives);
        EXPECT_EQ(primitives, 2u) << name;
    }
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    gl.DeleteQueries(2, queries);
    gl.DeleteProgram(program);
    gl.DeleteBuffers(1, &vertices);
    gl.DeleteVertexArrays(1, &array);
}

// A run of glDrawArrays is merged after its first draw: the next two wait
// until a different command (here the application reading its own
// indirect binding) sends them as one indirect draw of two commands from
// the context's buffer.  The device runs two draw jobs for the three
// draws, the query counts all three triangles, and the application's
// binding reads back unchanged.
TEST_F(EglGlApplication, MergedDrawsRunAsOneIndirectDrawOnTheDevice)
{
    const GLuint program = Program(nullptr);
    gl.UseProgram(program);
    Quad();
    GLuint own = 0;
    gl.GenBuffers(1, &own);
    gl.BindBuffer(GL_DRAW_INDIRECT_BUFFER, own);
    GLuint query = 0;
    gl.GenQueries(1, &query);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    const uint64_t no_capture[2] = {};
    DrawRecorder recorder(reinterpret_cast<uintptr_t>(no_capture));

    gl.BeginQuery(GL_PRIMITIVES_GENERATED, query);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.DrawArrays(GL_TRIANGLES, 3, 3);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(Integer(GL_DRAW_INDIRECT_BUFFER_BINDING), static_cast<GLint>(own));
    gl.EndQuery(GL_PRIMITIVES_GENERATED);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    gl.Finish();

    uint32_t draw_jobs = 0;
    for (const CapturedDraw& draw : recorder.Take()) {
        draw_jobs += draw.type == GPU_JDH_JOB_TYPE_BINNING ? 1 : 0;
    }
    EXPECT_EQ(draw_jobs, 2u);
    ASSERT_TRUE(PollAvailable(query));
    GLuint primitives = 7;
    gl.GetQueryObjectuiv(query, GL_QUERY_RESULT, &primitives);
    EXPECT_EQ(primitives, 3u);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    gl.DeleteQueries(1, &query);
    gl.DeleteBuffers(1, &own);
    gl.DeleteProgram(program);
    gl.DeleteBuffers(1, &vertices);
    gl.DeleteVertexArrays(1, &array);
}

// A draw dropped after the framebuffer check still marks the window frame
// as drawn to, though nothing reaches its render list.  After a frame ended
// with a fence and a swap, the next fence must not wait for that empty
// frame: GL and EGL fences after the dropped draw signal within a bounded
// wait, and glFinish returns.
TEST_F(EglGlApplication, AFenceAfterADroppedDrawSignals)
{
    GLuint (*CreateShaderProgramv)(GLenum, GLsizei, const GLchar* const*) = nullptr;
    ResolveProc(CreateShaderProgramv, "glCreateShaderProgramv");
    const GLuint program = Program(nullptr);
    gl.UseProgram(program);
    Quad();
    const char* const vertex = "#version 300 es\n"
                               "layout(location = 0) in vec4 position;\n"
                               "void main() { gl_Position = position; }\n";
    const GLuint vertex_only = CreateShaderProgramv(GL_VERTEX_SHADER, 1, &vertex);
    ASSERT_NE(vertex_only, 0u);
    // Both samplers stay on unit 0: two sampler types on one unit.
    const char* const clashing = "#version 300 es\n"
                                 "precision mediump float;\n"
                                 "uniform sampler2D image;\n"
                                 "uniform samplerCube cube;\n"
                                 "out vec4 colour;\n"
                                 "void main() { colour = texture(image, vec2(0.5)) + texture(cube, vec3(1.0)); }\n";
    const GLuint clash = gl.CreateProgram();
    for (const auto& [type, source] : {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, clashing}}) {
        const GLuint shader = gl.CreateShader(type);
        gl.ShaderSource(shader, 1, &source, nullptr);
        gl.CompileShader(shader);
        gl.AttachShader(clash, shader);
        gl.DeleteShader(shader);
    }
    gl.LinkProgram(clash);
    GLint linked = 0;
    gl.GetProgramiv(clash, GL_LINK_STATUS, &linked);
    ASSERT_EQ(linked, GL_TRUE);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));

    const struct {
        const char* cause;
        GLuint program;
        GLsizei count;
        GLenum error;
    } cases[] = {
        {"no vertices", program, 0, GL_NO_ERROR},
        {"no fragment stage", vertex_only, 6, GL_NO_ERROR},
        {"two sampler types on one unit", clash, 6, GL_INVALID_OPERATION},
    };
    constexpr GLuint64 kBoundedWait = 5'000'000'000ull;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.cause);
        gl.UseProgram(program);
        gl.DrawArrays(GL_TRIANGLES, 0, 6);
        GLsync ended = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        ASSERT_NE(ended, nullptr);
        EXPECT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);

        gl.UseProgram(row.program);
        gl.DrawArrays(GL_TRIANGLES, 0, row.count);
        EXPECT_EQ(Error(), row.error);
        GLsync sync = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        ASSERT_NE(sync, nullptr);
        const GLenum waited = gl.ClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, kBoundedWait);
        const bool signalled = waited == GL_CONDITION_SATISFIED || waited == GL_ALREADY_SIGNALED;
        EXPECT_TRUE(signalled) << std::hex << waited;
        gl.DrawArrays(GL_TRIANGLES, 0, row.count);
        EXPECT_EQ(Error(), row.error);
        EGLSyncKHR egl_fence = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, nullptr);
        ASSERT_NE(egl_fence, EGL_NO_SYNC_KHR) << std::hex << L.eglGetError();
        const EGLint egl_waited =
            L.eglClientWaitSyncKHR(dpy, egl_fence, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, kBoundedWait);
        EXPECT_EQ(egl_waited, EGL_CONDITION_SATISFIED_KHR);
        if (!signalled || egl_waited != EGL_CONDITION_SATISFIED_KHR) {
            // The fences wait on the window frame's open render list: a
            // real draw and a flush end it, so that glFinish and the
            // context's teardown do not wait for ever.
            gl.UseProgram(program);
            gl.DrawArrays(GL_TRIANGLES, 0, 6);
            GLsync rescue = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            gl.ClientWaitSync(rescue, GL_SYNC_FLUSH_COMMANDS_BIT, kLongWait);
            gl.DeleteSync(rescue);
        }
        gl.Finish();
        EXPECT_EQ(Status(ended), GL_SIGNALED);
        EXPECT_EQ(Status(sync), GL_SIGNALED);
        EXPECT_EQ(EglStatus(egl_fence), EGL_SIGNALED_KHR);
        EXPECT_EQ(L.eglDestroySyncKHR(dpy, egl_fence), EGL_TRUE);
        gl.DeleteSync(ended);
        gl.DeleteSync(sync);
    }
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    gl.UseProgram(0);
    gl.DeleteProgram(clash);
    gl.DeleteProgram(vertex_only);
    gl.DeleteProgram(program);
    gl.DeleteBuffers(1, &vertices);
    gl.DeleteVertexArrays(1, &array);
}

// The same with an application framebuffer: a dropped draw into the window
// frame, a switch to a framebuffer object and a dropped draw into that
// one leave two frames with nothing to submit; a fence after them, and
// glFinish, must not wait for either.
TEST_F(EglGlApplication, AFenceAfterDroppedDrawsAcrossAFramebufferSwitchSignals)
{
    void (*GenFramebuffers)(GLsizei, GLuint*) = nullptr;
    void (*BindFramebuffer)(GLenum, GLuint) = nullptr;
    void (*DeleteFramebuffers)(GLsizei, const GLuint*) = nullptr;
    void (*GenRenderbuffers)(GLsizei, GLuint*) = nullptr;
    void (*BindRenderbuffer)(GLenum, GLuint) = nullptr;
    void (*RenderbufferStorage)(GLenum, GLenum, GLsizei, GLsizei) = nullptr;
    void (*FramebufferRenderbuffer)(GLenum, GLenum, GLenum, GLuint) = nullptr;
    GLenum (*CheckFramebufferStatus)(GLenum) = nullptr;
    void (*DeleteRenderbuffers)(GLsizei, const GLuint*) = nullptr;
    ResolveProc(GenFramebuffers, "glGenFramebuffers");
    ResolveProc(BindFramebuffer, "glBindFramebuffer");
    ResolveProc(DeleteFramebuffers, "glDeleteFramebuffers");
    ResolveProc(GenRenderbuffers, "glGenRenderbuffers");
    ResolveProc(BindRenderbuffer, "glBindRenderbuffer");
    ResolveProc(RenderbufferStorage, "glRenderbufferStorage");
    ResolveProc(FramebufferRenderbuffer, "glFramebufferRenderbuffer");
    ResolveProc(CheckFramebufferStatus, "glCheckFramebufferStatus");
    ResolveProc(DeleteRenderbuffers, "glDeleteRenderbuffers");
    const GLuint program = Program(nullptr);
    gl.UseProgram(program);
    Quad();
    GLuint colour = 0;
    GenRenderbuffers(1, &colour);
    BindRenderbuffer(GL_RENDERBUFFER, colour);
    RenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 16, 16);
    GLuint fbo = 0;
    GenFramebuffers(1, &fbo);
    BindFramebuffer(GL_FRAMEBUFFER, fbo);
    FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    ASSERT_EQ(CheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    GLsync ended = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE);

    gl.DrawArrays(GL_TRIANGLES, 0, 0);
    BindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.DrawArrays(GL_TRIANGLES, 0, 0);
    ASSERT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    GLsync sync = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, nullptr);
    const GLenum waited = gl.ClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 5'000'000'000ull);
    const bool signalled = waited == GL_CONDITION_SATISFIED || waited == GL_ALREADY_SIGNALED;
    EXPECT_TRUE(signalled) << std::hex << waited;
    if (!signalled) {
        // Real draws into both frames, each flushed, end the render lists
        // the fence waits on, so that glFinish and teardown return.
        gl.DrawArrays(GL_TRIANGLES, 0, 6);
        BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.DrawArrays(GL_TRIANGLES, 0, 6);
        GLsync rescue = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        gl.ClientWaitSync(rescue, GL_SYNC_FLUSH_COMMANDS_BIT, kLongWait);
        gl.DeleteSync(rescue);
    }
    gl.Finish();
    EXPECT_EQ(Status(ended), GL_SIGNALED);
    EXPECT_EQ(Status(sync), GL_SIGNALED);
    gl.DeleteSync(ended);
    gl.DeleteSync(sync);
    EXPECT_EQ(Error(), static_cast<GLenum>(GL_NO_ERROR));
    BindFramebuffer(GL_FRAMEBUFFER, 0);
    DeleteFramebuffers(1, &fbo);
    DeleteRenderbuffers(1, &colour);
    gl.DeleteProgram(program);
    gl.DeleteBuffers(1, &vertices);
    gl.DeleteVertexArrays(1, &array);
}

}  // namespace gl_fence_test
