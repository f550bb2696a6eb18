// GL fence syncs as an application sees them: GL entry points of
// libzentgl.so on an OpenGL ES 3.2 context made current through EGL on the
// emulated device.  The errors with their messages, the answers of
// glGetSynciv, handles that are not syncs, and a long run of fences.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <stdint.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/base/cctx_context.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cstate/objects/gles_sync.h"
#include "gles/cstate/objects/texture/gles_upload.h"
#include "gles/egl/egl_context.h"
#include "platform/kmd/kmd_model.h"

namespace gles_sync_api_test {

using GlesApiTests::Symbol;

// Declares a local constant with the GL function's own name, holding the entry point that Symbol
// finds by that string. Within the scope that uses it the local hides the header's prototype, so
// the calls below go through the looked-up pointer; the prototype serves just to give its type.
#define GL_FN(name) const auto name = Symbol<decltype(&::name)>(#name)

// Debug callback that appends each message to the vector whose address was registered as the user
// pointer. That vector has to outlive the registration, which is why TearDown removes the
// callback.
void GL_APIENTRY Collect(GLenum, GLenum, GLuint, GLenum, GLsizei length, const GLchar* text, const void* user)
{
    // GL hands the user pointer back as const void*, so the const has to be cast away before the
    // vector can grow.
    auto* messages = static_cast<std::vector<std::string>*>(const_cast<void*>(user));
    // The text is copied by its length, so a test can read it after the callback has returned.
    messages->emplace_back(text, static_cast<size_t>(length));
}

// Fixture with a current ES 3.2 context whose debug messages gather in one vector. A test calls
// ExpectError after a command to compare the error and message and empty the vector; an error left
// unchecked would count against the next ExpectError.
class GlesSyncApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        GlesApiContext::SetUp();
        // A fatal assertion in a called function returns from that function alone, so SetUp has to
        // ask for it here before it goes on without a display or context.
        ASSERT_FALSE(HasFatalFailure());
        MakeCurrentEs32();
        ASSERT_FALSE(HasFatalFailure());
        GL_FN(glDebugMessageCallback);
        GL_FN(glEnable);
        glDebugMessageCallback(Collect, &messages);
        glEnable(GL_DEBUG_OUTPUT);
    }
    void TearDown() override
    {
        GL_FN(glDebugMessageCallback);
        // The callback goes before the base class tears the context down, so nothing reported from
        // then on is written to the messages vector.
        glDebugMessageCallback(nullptr, nullptr);
        GlesApiContext::TearDown();
    }
    // The error and message the last command recorded, then both cleared.
    void ExpectError(GLenum error, const std::string& message)
    {
        GL_FN(glGetError);
        // glGetError also resets the flag, so the next command starts from GL_NO_ERROR.
        EXPECT_EQ(glGetError(), error);
        if (message.empty()) {
            // The streamed front() is evaluated just when the expectation fails, that is when the
            // vector has an element.
            EXPECT_TRUE(messages.empty()) << messages.front();
        } else {
            // Exactly one message per refused command; the assertion also guards the index below.
            ASSERT_EQ(messages.size(), 1u);
            // A substring match, so callers give the wording without whatever surrounds it in the
            // full message.
            EXPECT_NE(messages[0].find(message), std::string::npos) << messages[0];
        }
        messages.clear();
    }

    std::vector<std::string> messages;
};

// With nothing flushed, a new fence is signalled at once.
TEST_F(GlesSyncApi, AFenceOverNoWorkIsSignalledWhenMade)
{
    GL_FN(glFenceSync);
    GL_FN(glGetSynciv);
    GL_FN(glClientWaitSync);
    GL_FN(glIsSync);
    GL_FN(glDeleteSync);
    GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(glIsSync(sync), GL_TRUE);
    GLint status = 0;
    GLsizei length = 0;
    glGetSynciv(sync, GL_SYNC_STATUS, 1, &length, &status);
    EXPECT_EQ(status, GL_SIGNALED);
    EXPECT_EQ(length, 1);
    // A timeout of 0 polls the state. The next call allows the longest possible wait and must
    // still answer GL_ALREADY_SIGNALED, since there is nothing to wait for.
    EXPECT_EQ(glClientWaitSync(sync, 0, 0), static_cast<GLenum>(GL_ALREADY_SIGNALED));
    EXPECT_EQ(glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, UINT64_MAX),
              static_cast<GLenum>(GL_ALREADY_SIGNALED));
    glDeleteSync(sync);
    EXPECT_EQ(glIsSync(sync), GL_FALSE) << "a deleted handle names nothing";
    ExpectError(GL_NO_ERROR, "");
}

TEST_F(GlesSyncApi, GetSyncivAnswersEachNameAndWritesOnlyWhatItMay)
{
    GL_FN(glFenceSync);
    GL_FN(glGetSynciv);
    GL_FN(glDeleteSync);
    GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, nullptr);
    const struct {
        GLenum pname;
        GLint value;
    } rows[] = {
        {GL_OBJECT_TYPE, GL_SYNC_FENCE},
        {GL_SYNC_CONDITION, GL_SYNC_GPU_COMMANDS_COMPLETE},
        {GL_SYNC_STATUS, GL_SIGNALED},
        {GL_SYNC_FLAGS, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pname);
        // -7 is not a value or length that any row expects, so an output left unwritten fails the
        // comparison.
        GLint value = -7;
        GLsizei length = -7;
        glGetSynciv(sync, row.pname, 1, &length, &value);
        EXPECT_EQ(value, row.value);
        EXPECT_EQ(length, 1);
        ExpectError(GL_NO_ERROR, "");
    }
    GLint value = -7;
    GLsizei length = -7;
    glGetSynciv(sync, GL_SYNC_STATUS, 0, &length, &value);
    EXPECT_EQ(length, 1) << "bufSize 0 writes the length";
    EXPECT_EQ(value, -7) << "and no value";
    // The call before left 1 here, so the length is set back to -7 to show that the refused query
    // does not touch it.
    length = -7;
    glGetSynciv(sync, GL_TEXTURE_2D, 1, &length, &value);
    ExpectError(GL_INVALID_ENUM, "<pname> is not an accepted value");
    EXPECT_EQ(length, -7);
    EXPECT_EQ(value, -7);
    // A negative bufSize on a live sync is expected to report the same text as a handle that is no
    // sync.
    glGetSynciv(sync, GL_SYNC_STATUS, -1, &length, &value);
    ExpectError(GL_INVALID_VALUE, "invalid sync object");
    EXPECT_EQ(value, -7);
    glDeleteSync(sync);
}

TEST_F(GlesSyncApi, BadArgumentsAndHandlesAreRefused)
{
    GL_FN(glFenceSync);
    GL_FN(glGetSynciv);
    GL_FN(glClientWaitSync);
    GL_FN(glWaitSync);
    GL_FN(glIsSync);
    GL_FN(glDeleteSync);
    GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, nullptr);

    EXPECT_EQ(glFenceSync(GL_SYNC_STATUS, 0), nullptr);
    ExpectError(GL_INVALID_ENUM, "invalid sync <condition>");
    EXPECT_EQ(glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 1), nullptr);
    ExpectError(GL_INVALID_VALUE, "invalid sync <flags>");
    // 2 is a bit other than GL_SYNC_FLUSH_COMMANDS_BIT, which is 1 and the one flag a client wait
    // takes.
    EXPECT_EQ(glClientWaitSync(sync, 2, 0), static_cast<GLenum>(GL_WAIT_FAILED));
    ExpectError(GL_INVALID_VALUE, "invalid sync <flags>");
    // A server wait takes no timeout but GL_TIMEOUT_IGNORED, so 0 is refused here although
    // glClientWaitSync accepts it.
    glWaitSync(sync, 0, 0);
    ExpectError(GL_INVALID_VALUE, "invalid sync <timeout>");
    // Flag 1 is the flush bit of glClientWaitSync; glWaitSync has to be given 0.
    glWaitSync(sync, 1, GL_TIMEOUT_IGNORED);
    ExpectError(GL_INVALID_VALUE, "invalid sync <flags>");
    glWaitSync(sync, 0, GL_TIMEOUT_IGNORED);
    ExpectError(GL_NO_ERROR, "");

    // A handle whose low 32 bits name the live sync is still no sync.
    const uintptr_t name = reinterpret_cast<uintptr_t>(sync);
    // The first bad handle sets bit 32 on top of this name. That makes a different handle only if
    // the name itself fits in 32 bits: 5 would become 0x100000005.
    ASSERT_LE(name, 0xFFFFFFFFu);
    // No fence is made after this one is deleted, so its name cannot have been handed out again
    // when the loop tries it.
    GLsync deleted = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glDeleteSync(deleted);
    const GLsync bad[] = {
        reinterpret_cast<GLsync>(name | (uintptr_t{1} << 32)),
        reinterpret_cast<GLsync>(uintptr_t{0xFFFFFFFF}),
        deleted,
    };
    for (GLsync handle : bad) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(handle));
        // glIsSync answers GL_FALSE without an error, while the other commands record
        // GL_INVALID_VALUE for the same handle.
        EXPECT_EQ(glIsSync(handle), GL_FALSE);
        ExpectError(GL_NO_ERROR, "");
        EXPECT_EQ(glClientWaitSync(handle, 0, 0), static_cast<GLenum>(GL_WAIT_FAILED));
        ExpectError(GL_INVALID_VALUE, "invalid sync object");
        glWaitSync(handle, 0, GL_TIMEOUT_IGNORED);
        ExpectError(GL_INVALID_VALUE, "invalid sync object");
        GLint value = -7;
        glGetSynciv(handle, GL_SYNC_STATUS, 1, nullptr, &value);
        ExpectError(GL_INVALID_VALUE, "invalid sync object");
        EXPECT_EQ(value, -7);
        glDeleteSync(handle);
        ExpectError(GL_INVALID_VALUE, "invalid sync object");
    }
    // A null handle differs from the bad ones above: glDeleteSync ignores it and records no error.
    EXPECT_EQ(glIsSync(nullptr), GL_FALSE);
    glDeleteSync(nullptr);
    ExpectError(GL_NO_ERROR, "");
    EXPECT_EQ(glIsSync(sync), GL_TRUE) << "the live sync is untouched";
    glDeleteSync(sync);
}

// Fences over flushed work and over none, made, waited for and deleted
// many times: every record is destroyed (each holds the context's gate,
// which then has only the context's own reference left) and the context
// keeps no more than the last fence's event to cover.
TEST_F(GlesSyncApi, ManyFenceRoundsEndWithoutErrors)
{
    GL_FN(glFenceSync);
    GL_FN(glClientWaitSync);
    GL_FN(glDeleteSync);
    GL_FN(glClear);
    GL_FN(glFinish);
    for (int round = 0; round < 10000; ++round) {
        // Clears at rounds 0, 500 and so on up to 9500, 20 in all; the rounds between add no work
        // of their own before their fence.
        if (round % 500 == 0) {
            glClear(GL_COLOR_BUFFER_BIT);
        }
        GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        ASSERT_NE(sync, nullptr) << round;
        // The flush bit gets the fenced work submitted so that the wait can end; the timeout is in
        // nanoseconds, here 10 seconds.
        const GLenum result = glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 10'000'000'000ull);
        ASSERT_TRUE(result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED) << round << " " << result;
        glDeleteSync(sync);
    }
    glFinish();
    ExpectError(GL_NO_ERROR, "");
    gles_context* c = static_cast<egl_context*>(contexts.back())->gles_context;
    ASSERT_NE(c, nullptr);
    EXPECT_LE(gles_sync_pending_count(c), 1u);
    gles_sync_gate* gate = c->syncs.gate;
    // Read atomically, as completion callbacks may change the gate while the test looks at it.
    EXPECT_EQ(__atomic_load_n(&gate->outstanding, __ATOMIC_ACQUIRE), 0);
    // The last completion callback may still be dropping its record when
    // glFinish sees the gate open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The 20 second deadline turns a record that is not destroyed into a failed expectation below
    // instead of an endless loop.
    while (__atomic_load_n(&gate->ref_count, __ATOMIC_ACQUIRE) != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(__atomic_load_n(&gate->ref_count, __ATOMIC_ACQUIRE), 1) << "a fence record was never destroyed";
}

// A server wait on a fence over held work: the upload object's frame
// managers are made to wait for it the first time an upload asks, and no
// second time for the same server wait; once the device runs the work,
// their waits complete.
TEST_F(GlesSyncApi, AServerWaitOrdersTheUploadObjectOnce)
{
    GL_FN(glFenceSync);
    GL_FN(glWaitSync);
    GL_FN(glDeleteSync);
    GL_FN(glClear);
    GL_FN(glFinish);
    gles_context* c = static_cast<egl_context*>(contexts.back())->gles_context;
    ASSERT_NE(c, nullptr);
    // Pauses (1) or resumes (0) each queue the context has; entries without a queue are null and
    // skipped.
    const auto hold = [c](int held) {
        for (cq_queue* queue : c->driver_context->cq.queues) {
            if (queue != nullptr) {
                EXPECT_TRUE(KmdModelPauseQueue(queue->queue_id, held));
            }
        }
    };
    // The test holds this object until gles_upload_object_release at the end.
    gles_upload_object* upload = gles_context_get_upload_object(c);
    ASSERT_NE(upload, nullptr);
    ASSERT_NE(upload->main_manager, nullptr);
    ASSERT_NE(upload->main_manager->frame, nullptr);
    // The return value is 0 with and without a wait to order, so the checks below read
    // upload_wait[0] and the frame's external event instead.
    EXPECT_EQ(gles_sync_order_upload(c, upload, 0), 0) << "no server wait: nothing to order";
    cmar_event* before = upload->main_manager->frame->external;

    // The queues stop before the clear is issued; otherwise the work could finish before the
    // pending check further down.
    hold(1);
    glClear(GL_COLOR_BUFFER_BIT);
    GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glWaitSync(sync, 0, GL_TIMEOUT_IGNORED);
    ExpectError(GL_NO_ERROR, "");
    // glWaitSync sets this mark and the first gles_sync_order_upload uses it up.
    EXPECT_EQ(c->syncs.upload_wait[0], 1);
    EXPECT_EQ(gles_sync_order_upload(c, upload, 0), 0);
    EXPECT_EQ(c->syncs.upload_wait[0], 0);
    cmar_event* ordered = upload->main_manager->frame->external;
    ASSERT_NE(ordered, nullptr);
    EXPECT_NE(ordered, before);
    EXPECT_NE(cmar_event_is_pending(ordered), 0) << "the upload waits for the held work";
    // With the mark at 0 this call has nothing to order and must leave the same event in place.
    EXPECT_EQ(gles_sync_order_upload(c, upload, 0), 0);
    EXPECT_EQ(upload->main_manager->frame->external, ordered) << "one wait per server wait";

    // A reference of the test's own keeps the event valid for the wait below, even if the frame
    // drops it once the work is done.
    cmar_event_retain(ordered);
    // Resumed before glFinish, which would otherwise wait for work that cannot run.
    hold(0);
    glFinish();
    EXPECT_EQ(cmar_events_wait(1, &ordered), 0);
    cmar_event_release(ordered);
    glDeleteSync(sync);
    gles_upload_object_release(upload);
    ExpectError(GL_NO_ERROR, "");
}

}  // namespace gles_sync_api_test
