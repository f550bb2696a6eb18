// Thread records, the make-current fast path, the set-up registry and the
// back-end table, inside the library.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <stddef.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gles/base/osu.h"
#include "gles/egl/egl_client_api.h"
#include "gles/egl/egl_entries.h"
#include "gles/egl/egl_gl_context.h"
#include "gles/egl/egl_setup.h"
#include "gles/egl/egl_thread.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/egl_surface_frames.h"
#include "gles/egl/winsys/egl_winsys.h"

namespace {

constexpr auto kWait = std::chrono::seconds(10);

// Makes a context current on the calling thread without surfaces.
void bind(egl_thread_state*, egl_context* context)
{
    eglMakeCurrent(context->display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
}

// seen starts as 1, so a null result proves that the new thread asked and found nothing. join()
// comes before the read, and eglReleaseThread drops any record that thread may hold.
void* current_on_other_thread()
{
    void* seen = reinterpret_cast<void*>(1);
    std::thread([&] {
        seen = egl_get_current_gles_context();
        eglReleaseThread();
    }).join();
    return seen;
}

TEST(EglFastPath, OnlyTheBindingThreadSeesItsContextAndTheFastPathReturnsAfterAllRelease)
{
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    egl_context& context_a = *static_cast<egl_context*>(eglCreateContext(display, nullptr, nullptr, nullptr));
    egl_context& context_b = *static_cast<egl_context*>(eglCreateContext(display, nullptr, nullptr, nullptr));
    void* gles_a_ptr = context_a.gles_context;
    void* gles_b_ptr = context_b.gles_context;
    egl_thread_state* a = egl_thread_state_get();
    ASSERT_NE(a, nullptr);
    // The counts below are absolute, so no thread may still have a context bound by an earlier
    // test.
    ASSERT_EQ(egl_fast_path_snapshot().thread_count, 0);

    bind(a, &context_a);
    EXPECT_EQ(egl_get_current_gles_context(), gles_a_ptr);
    // With a single bound thread the fast path is on and caches that thread's context, which is
    // the state in which another thread could be handed the wrong one.
    egl_fast_path_view view = egl_fast_path_snapshot();
    EXPECT_EQ(view.enabled, 1);
    EXPECT_EQ(view.cached, gles_a_ptr);
    // A thread without a current context never gets another thread's.
    EXPECT_EQ(current_on_other_thread(), nullptr);

    // bound tells the main thread that b has its context; checked keeps b alive with that context
    // until the two-thread state has been inspected.
    std::promise<void> bound, checked;
    std::shared_future<void> checked_future = checked.get_future().share();
    void* seen_by_b = nullptr;
    std::thread b([&] {
        egl_thread_state* state = egl_thread_state_get();
        if (state != nullptr) {
            bind(state, &context_b);
            seen_by_b = egl_get_current_gles_context();
        }
        // Set even when b got no record, so the main thread is not left waiting for the whole
        // limit.
        bound.set_value();
        checked_future.wait_for(kWait);
        // Exits with the context current: the exit callback releases it.
    });
    ASSERT_EQ(bound.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(seen_by_b, gles_b_ptr);
    view = egl_fast_path_snapshot();
    // One cached pointer cannot serve two threads, so the second binding turns the fast path off,
    // and lookups must still give each thread its own context.
    EXPECT_EQ(view.enabled, 0);
    EXPECT_EQ(view.thread_count, 2);
    EXPECT_EQ(egl_get_current_gles_context(), gles_a_ptr);
    EXPECT_EQ(current_on_other_thread(), nullptr);
    // Has to come before join(), or b would sit in its wait for the full ten seconds.
    checked.set_value();
    b.join();

    // One thread left: the fast path stays off until every thread let go.
    view = egl_fast_path_snapshot();
    EXPECT_EQ(view.thread_count, 1);
    EXPECT_EQ(view.enabled, 0);
    EXPECT_EQ(egl_get_current_gles_context(), gles_a_ptr);

    // The last binding goes: the count drops from 1 to 0, which switches the fast path on again
    // with an empty cache.
    egl_thread_release_current(a, 0, nullptr);
    view = egl_fast_path_snapshot();
    EXPECT_EQ(view.thread_count, 0);
    EXPECT_EQ(view.enabled, 1);
    EXPECT_EQ(view.cached, nullptr);
    EXPECT_EQ(egl_get_current_gles_context(), nullptr);
    EXPECT_EQ(a->context, nullptr);
    EXPECT_EQ(eglDestroyContext(display, &context_a), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(display, &context_b), EGL_TRUE);
    EXPECT_EQ(eglTerminate(display), EGL_TRUE);
}

// Two threads bind their own ES1 context, make GL calls and let go, again
// and again, so that each binds while the other is in the middle of a GL
// call.  An ES2 command on an ES1 context records GL_INVALID_OPERATION,
// which glGetError hands back: a call that did not find its thread's
// context leaves no error to read.
TEST(EglFastPath, AThreadWithACurrentContextAlwaysFindsItWhileOthersBindAndRelease)
{
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    constexpr int kThreads = 2;
    // 100000 rounds of 4 calls give 400000 checked calls per thread, so that bindings of one
    // thread fall into the calls of the other.
    constexpr int kRounds = 100000;
    constexpr int kCallsPerBinding = 4;
    const EGLint es1[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
    std::array<EGLContext, kThreads> contexts;
    for (EGLContext& context : contexts) {
        context = eglCreateContext(display, nullptr, nullptr, es1);
        ASSERT_NE(context, EGL_NO_CONTEXT);
    }
    std::array<std::future<int>, kThreads> dropped;
    for (int t = 0; t < kThreads; ++t) {
        // std::launch::async is needed for the overlap; deferred tasks would not run side by side,
        // and wait_for below would never report them ready.
        dropped[t] = std::async(std::launch::async, [display, context = contexts[t]] {
            int lost = 0;
            for (int round = 0; round < kRounds; ++round) {
                if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) != EGL_TRUE) {
                    // A failed binding is reported as -1, which no count of lost calls can be.
                    return -1;
                }
                for (int call = 0; call < kCallsPerBinding; ++call) {
                    glUseProgram(0);
                    // Adds 1 when the expected error is absent. glGetError also clears the error,
                    // so each call is judged on its own.
                    lost += glGetError() != GL_INVALID_OPERATION;
                }
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            eglReleaseThread();
            return lost;
        });
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(dropped[t].wait_for(kWait * 6), std::future_status::ready);
        EXPECT_EQ(dropped[t].get(), 0) << "GL calls of thread " << t << " that found no context";
    }
    // Each worker unbinds its context before its future becomes ready, so the count must be back
    // at 0 and the fast path on.
    egl_fast_path_view view = egl_fast_path_snapshot();
    EXPECT_EQ(view.thread_count, 0);
    EXPECT_EQ(view.enabled, 1);
    for (EGLContext context : contexts) {
        EXPECT_EQ(eglDestroyContext(display, context), EGL_TRUE);
    }
    EXPECT_EQ(eglTerminate(display), EGL_TRUE);
}

TEST(EglThreadState, ReleaseThreadOnAThreadThatNeverCalledEglCreatesNothing)
{
    EGLBoolean released = EGL_FALSE;
    // A marker that is not null, so that null afterwards means the peek ran and found no record.
    egl_thread_state* after = reinterpret_cast<egl_thread_state*>(1);
    // A thread record holds a reference on the set-up, so an unchanged count shows that the thread
    // left none behind.
    const int references = egl_setup_references();
    std::thread([&] {
        released = eglReleaseThread();
        // Peek is used because egl_thread_state_get would create the very record that must be
        // absent.
        after = egl_thread_state_peek();
    }).join();
    EXPECT_EQ(released, EGL_TRUE);
    EXPECT_EQ(after, nullptr);
    EXPECT_EQ(egl_setup_references(), references);
}

TEST(EglThreadState, ReleaseAllUnlistsRecordsThatTheNextCallListsAgain)
{
    egl_thread_state* state = egl_thread_state_get();
    ASSERT_NE(state, nullptr);
    state->error = EGL_BAD_MATCH;
    const int references = egl_setup_references();
    // The record is taken off the list and reset, and its set-up reference is dropped, but its
    // memory stays: the test goes on reading state, and the next get returns the same address.
    egl_thread_state_release_all();
    EXPECT_EQ(state->listed, 0);
    EXPECT_EQ(state->error, static_cast<uint32_t>(EGL_SUCCESS));
    // One less holds only while this thread's record is the only listed one.
    EXPECT_EQ(egl_setup_references(), references - 1);
    EXPECT_EQ(egl_thread_state_get(), state);
    EXPECT_EQ(state->listed, 1);
    eglReleaseThread();
    EXPECT_EQ(egl_thread_state_peek(), nullptr);
}

// Registry tests start from a torn-down registry: every thread record of
// this process is released.
class EglRegistry : public testing::Test {
protected:
    // The last released record tears the registry down, so a count of 0 means that the next thread
    // record runs the set-up afresh, with the providers a test has registered before it.
    void SetUp() override
    {
        eglReleaseThread();
        ASSERT_EQ(egl_setup_references(), 0) << "a thread of an earlier test still holds a record";
    }
    void TearDown() override { eglReleaseThread(); }
};

void fake_entry(void)
{
}

// Works in two passes. With a null table it only adds to count, which gives the size needed; with
// a table it writes at count and moves it on, so providers fill one table in turn. With a capacity
// of 57 and 54 entries written, 54 + 3 still fits. The stored length counts the terminating zero.
EGLint three_entries(void* arguments)
{
    auto* request = static_cast<egl_entry_request*>(arguments);
    static const char* names[] = {"eglBindWaylandDisplayWL", "eglUnbindWaylandDisplayWL", "eglQueryWaylandBufferWL"};
    if (request->table == nullptr) {
        request->count += 3;
        return EGL_SUCCESS;
    }
    if (request->capacity < request->count + 3) {
        return EGL_BAD_ALLOC;
    }
    for (const char* name : names) {
        request->table[request->count++] = {name, strlen(name) + 1, fake_entry};
    }
    return EGL_SUCCESS;
}

int g_released;
void count_release(void* data)
{
    // The weight comes in through data, so a total of 1 proves both a single call and the right
    // pointer.
    g_released += *static_cast<int*>(data);
}

TEST_F(EglRegistry, EntryTableFollowsTheRegistryOrderNewestFirst)
{
    egl_platform_module* record = nullptr;
    // Registering does not run the provider yet. The thread record created below starts the
    // set-up, which adds the library's own providers after this one.
    ASSERT_EQ(egl_platform_module_register(three_entries, EGL_PROVIDER_ENTRY_POINTS, 16, EGL_PLATFORM_ALL, &record),
              EGL_SUCCESS);
    // Static, because the record refers to it until the teardown, which can come after this test
    // has returned early.
    static int weight = 1;
    g_released = 0;
    egl_platform_module_set_release(record, &weight, count_release);
    ASSERT_NE(egl_thread_state_get(), nullptr);

    uint32_t count = 0;
    const egl_proc_entry* table = nullptr;
    egl_entry_table(&count, &table);
    // The set-up's own providers are newer than one registered before it,
    // and the Wayland server's, registered last by the set-up, newest.
    ASSERT_EQ(count, 57u);
    // Newest provider first: 0 to 2 come from the Wayland server's, 3 to 53 from the other
    // built-in ones and 54 to 56 from three_entries, which makes 57.
    EXPECT_STREQ(table[0].name, "eglBindWaylandDisplayWL");
    // The same name is listed twice. The built-in function has to stand in front of the fake at
    // 54, where a search from the front meets it first.
    EXPECT_NE(table[0].function, reinterpret_cast<void (*)(void)>(&fake_entry));
    EXPECT_STREQ(table[2].name, "eglQueryWaylandBufferWL");
    EXPECT_STREQ(table[3].name, "eglSetBlobCacheFuncsANDROID");
    EXPECT_STREQ(table[4].name, "eglCreateImageKHR");
    EXPECT_STREQ(table[27].name, "eglGetError");
    EXPECT_EQ(table[27].function, reinterpret_cast<void (*)(void)>(&eglGetError));
    EXPECT_STREQ(table[53].name, "eglSetDamageRegionQORVIX");
    EXPECT_STREQ(table[54].name, "eglBindWaylandDisplayWL");
    EXPECT_EQ(table[54].function, reinterpret_cast<void (*)(void)>(&fake_entry));
    EXPECT_STREQ(table[56].name, "eglQueryWaylandBufferWL");
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(table[i].length, strlen(table[i].name) + 1);
        EXPECT_NE(table[i].function, nullptr);
    }
    // The table is built: a later entry provider would never be seen.
    EXPECT_EQ(egl_platform_module_register(three_entries, EGL_PROVIDER_ENTRY_POINTS, 16, EGL_PLATFORM_ALL, nullptr),
              EGL_BAD_ALLOC);

    // The last reference tears the registry down and releases the records.
    eglReleaseThread();
    EXPECT_EQ(egl_setup_references(), 0);
    EXPECT_EQ(g_released, 1);
    // A new record builds the registry again without three_entries, so 57 - 3 = 54 entries remain.
    // count and table are fetched anew for this registry.
    ASSERT_NE(egl_thread_state_get(), nullptr);
    egl_entry_table(&count, &table);
    EXPECT_EQ(count, 54u);
}

EGLint refuse_everything(void*)
{
    return EGL_BAD_ACCESS;
}

TEST_F(EglRegistry, AFailingProviderFailsTheSetUpAndLeavesNothing)
{
    // Registration succeeds because the provider is not run yet; its EGL_BAD_ACCESS arises only
    // during the set-up and reaches the caller as EGL_BAD_ALLOC.
    ASSERT_EQ(egl_platform_module_register(refuse_everything, EGL_PROVIDER_ENTRY_POINTS, 16, EGL_PLATFORM_ALL,
                                           nullptr),
              EGL_SUCCESS);
    // The thread gets no record: eglGetError reports the allocation failure.
    EXPECT_EQ(eglGetError(), EGL_BAD_ALLOC);
    EXPECT_EQ(egl_thread_state_peek(), nullptr);
    // A failed set-up has to undo itself wholly: a leftover reference would keep the failing
    // provider registered for the threads that follow.
    EXPECT_EQ(egl_setup_references(), 0);
    // The failing record went with the teardown: the next thread succeeds.
    ASSERT_NE(egl_thread_state_get(), nullptr);
    uint32_t count = 0;
    const egl_proc_entry* table = nullptr;
    egl_entry_table(&count, &table);
    EXPECT_EQ(count, 54u);
}

TEST_F(EglRegistry, ExtensionTextsAreJoinedBySpacesAndAShortBufferIsRefused)
{
    ASSERT_NE(egl_thread_state_get(), nullptr);
    EXPECT_STREQ(egl_extension_string(nullptr),
                 "EGL_EXT_client_extensions EGL_EXT_platform_base EGL_KHR_client_get_all_proc_addresses "
                 "EGL_KHR_platform_gbm EGL_MESA_platform_gbm EGL_KHR_platform_wayland EGL_EXT_platform_wayland");
    char buffer[16];
    // The buffer holds 16 bytes. "EGL_ONE", a space and "EGL_TWO" take 7 + 1 + 7 = 15, and length
    // does not count a terminator, so the test writes one itself at index 15, the last byte.
    egl_extension_request request = {nullptr, nullptr, buffer, sizeof(buffer), 0};
    EXPECT_EQ(egl_extension_append(&request, "EGL_ONE"), EGL_SUCCESS);
    EXPECT_EQ(egl_extension_append(&request, "EGL_TWO"), EGL_SUCCESS);
    buffer[request.length] = '\0';
    EXPECT_STREQ(buffer, "EGL_ONE EGL_TWO");
    EXPECT_EQ(request.length, 15u);
    // A space and X would bring the text to 17 characters, past the 16 bytes, so the append is
    // refused.
    EXPECT_EQ(egl_extension_append(&request, "X"), EGL_BAD_ALLOC);
    // Without a buffer the appends only count, and reach the same 15 as the real pass, separator
    // included, so a caller can size its buffer this way.
    egl_extension_request length_only = {nullptr, nullptr, nullptr, 0, 0};
    egl_extension_append(&length_only, "EGL_ONE");
    egl_extension_append(&length_only, "EGL_TWO");
    EXPECT_EQ(length_only.length, 15u);
}

// The client string is the application's until the library goes: the last
// thread record tearing the registry down must not take it along.
TEST_F(EglRegistry, TheClientExtensionStringOutlivesTheLastThreadRecord)
{
    const char* text = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    ASSERT_NE(text, nullptr);
    const std::string copy = text;
    // The query made a thread record, and that record holds the only reference, so releasing it
    // tears the registry down.
    EXPECT_EQ(egl_setup_references(), 1);
    eglReleaseThread();
    ASSERT_EQ(egl_setup_references(), 0) << "the registry is torn down";
    EXPECT_EQ(std::string(text), copy);
    // A registry built again hands out the same text.
    EXPECT_EQ(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), text);
}

TEST(EglDrmFormats, LookupByFourccAndModifier)
{
    // Packs four characters with the first in the lowest byte, as DRM fourcc codes are: "XR24"
    // becomes 0x34325258.
    auto code = [](const char* s) {
        return static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 | static_cast<uint32_t>(s[2]) << 16 |
               static_cast<uint32_t>(s[3]) << 24;
    };
    // Word 0 means that the pair has no pixel format. A fourcc may be known without a modifier and
    // not with one: XR24 gives 0x2CA0A for modifier 0 but 0 for EGL_VRLC_MODIFIER.
    struct Case {
        const char* fourcc;
        uint64_t modifier;
        uint64_t word;
    } cases[] = {
        {"XR24", 0, 0x2CA0A},           {"XR24", EGL_VRLC_MODIFIER, 0}, {"AR24", EGL_VRLC_MODIFIER, 0x20302C60A},
        {"AB30", EGL_VRLC_MODIFIER, 0x203040688}, {"RA15", 0, 0x6053},  {"NV12", 0, 0},
        {"RG16", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fourcc);
        EXPECT_EQ(egl_drm_format_to_pixel_format(code(c.fourcc), c.modifier), c.word);
    }
}

TEST(EglWinsys, SlotsAreInTheirFixedOrder)
{
    struct Case {
        size_t offset;
        size_t slot;
    } cases[] = {
        {offsetof(egl_winsys_ops, probe_display), 0},        {offsetof(egl_winsys_ops, adjust_configs), 4},
        {offsetof(egl_winsys_ops, present_buffer), 10},      {offsetof(egl_winsys_ops, create_image_from_buffer), 13},
        {offsetof(egl_winsys_ops, wait_native), 16},         {offsetof(egl_winsys_ops, check_image_attribute), 24},
        {offsetof(egl_winsys_ops, get_client_buffer_fd), 29}, {offsetof(egl_winsys_ops, query_image_source_state), 30},
    };
    // Each slot is one pointer wide, so slot 10 must lie at byte 80 where pointers have 8 bytes. A
    // slot inserted or removed shifts those after it, and the later offsets catch that.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(c.offset, c.slot * sizeof(void*));
    }
}

TEST(EglWinsys, EmptySlotsFallBack)
{
    // All slots are null, so each wrapper below has to answer by itself. Out parameters such as
    // pairs, buffer and fd start with values that differ from the fallback, which shows that they
    // are written.
    const egl_winsys_ops empty = {};
    const egl_winsys_ops* ops = &empty;
    int native = 0;
    const EGLint attributes[] = {EGL_WIDTH, 1, EGL_NONE};
    const EGLint none[] = {EGL_NONE};
    int valid = -1;
    // A null native display with an empty attribute list counts as valid. A handle that is not
    // null is no error but not valid either, while an attribute is an error and also not valid.
    EXPECT_EQ(egl_winsys_probe_display(ops, nullptr, none, &valid), EGL_SUCCESS);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(egl_winsys_probe_display(ops, &native, nullptr, &valid), EGL_SUCCESS);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(egl_winsys_probe_display(ops, nullptr, attributes, &valid), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(egl_winsys_connect_display(ops, nullptr, nullptr, nullptr), nullptr);
    const void* extra = &native;
    int32_t pairs = 5;
    egl_winsys_get_extra_config_attributes(ops, nullptr, &extra, &pairs);
    EXPECT_EQ(extra, nullptr);
    EXPECT_EQ(pairs, 0);
    EXPECT_EQ(egl_winsys_get_extensions(ops), nullptr);
    EXPECT_EQ(egl_winsys_create_pixmap_surface(ops, nullptr, nullptr, nullptr, nullptr), EGL_BAD_NATIVE_PIXMAP);
    egl_color_buffer* buffer = reinterpret_cast<egl_color_buffer*>(&native);
    EXPECT_NE(egl_winsys_acquire_buffer(ops, nullptr, nullptr, &buffer), EGL_SUCCESS);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(egl_winsys_present_buffer(ops, nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(egl_winsys_get_pixmap_format(ops, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(egl_winsys_create_image_from_buffer(ops, nullptr, 0, nullptr, nullptr, nullptr, &buffer),
              EGL_BAD_PARAMETER);
    EXPECT_EQ(egl_winsys_wait_native(ops, nullptr, EGL_CORE_NATIVE_ENGINE), 1);
    EXPECT_EQ(egl_winsys_query_window_attribute(ops, nullptr, EGL_WIDTH), 0xFFFFFFFFu);
    EXPECT_EQ(egl_winsys_create_native_sync(ops, nullptr, 0, nullptr, nullptr), EGL_BAD_ATTRIBUTE);
    EGLint value = 0;
    EXPECT_EQ(egl_winsys_get_native_sync_attribute(ops, nullptr, nullptr, EGL_SYNC_CONDITION_KHR, &value),
              EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(egl_winsys_platform_window_handle(ops, &native, nullptr), &native);
    EXPECT_EQ(egl_winsys_platform_pixmap_handle(ops, &native, nullptr), &native);
    EXPECT_EQ(egl_winsys_check_image_attribute(ops, EGL_LINUX_DMA_BUF_EXT, EGL_WIDTH), EGL_BAD_PARAMETER);
    EXPECT_EQ(egl_winsys_get_device_name(ops, nullptr), nullptr);
    EXPECT_EQ(egl_winsys_set_single_buffer(ops, nullptr, 1, nullptr), 0);
    EXPECT_EQ(egl_winsys_present_single_buffer(ops, nullptr, nullptr, 1), 0);
    int fd = 7;
    EXPECT_EQ(egl_winsys_get_client_buffer_fd(ops, nullptr, &fd), EGL_BAD_PARAMETER);
    // -1 keeps a caller from using or closing whatever number was in fd before.
    EXPECT_EQ(fd, -1);
    uint32_t word = 0;
    EXPECT_EQ(egl_winsys_query_image_source_state(ops, nullptr, &word), EGL_SUCCESS);
    EXPECT_NE(word, 0u);
    // The operations without a result do nothing, and do not crash.
    egl_winsys_disconnect_display(ops, nullptr);
    egl_winsys_adjust_configs(ops, nullptr, nullptr, 0);
    egl_winsys_destroy_window_surface(ops, nullptr, nullptr);
    egl_winsys_set_swap_interval(ops, nullptr, nullptr, 1);
    egl_winsys_cancel_buffer(ops, nullptr, nullptr, nullptr);
}

int g_interval = -1;
void set_interval(void*, void*, EGLint interval)
{
    g_interval = interval;
}
uint32_t window_width(void*, EGLint attribute)
{
    return attribute == EGL_WIDTH ? 640u : EGL_QUERY_WINDOW_UNKNOWN;
}

TEST(EglWinsys, FilledSlotsAreCalled)
{
    // Two slots are filled and the rest stay null. The arguments and results have to pass through
    // unchanged: 3 arrives as the interval, and both 640 and the callback's own unknown answer
    // come back.
    egl_winsys_ops ops = {};
    ops.set_swap_interval = set_interval;
    ops.query_window_attribute = window_width;
    egl_winsys_set_swap_interval(&ops, nullptr, nullptr, 3);
    EXPECT_EQ(g_interval, 3);
    EXPECT_EQ(egl_winsys_query_window_attribute(&ops, nullptr, EGL_WIDTH), 640u);
    EXPECT_EQ(egl_winsys_query_window_attribute(&ops, nullptr, EGL_HEIGHT), EGL_QUERY_WINDOW_UNKNOWN);
}

// EGL lies below the GL entry layer and reaches it only through the table
// that layer registers: GL names, the operation table of a new GL context
// and eglWaitClient's glFinish all follow whatever table is registered,
// and with none EGL still answers, for its own names only.
namespace client_api {
int g_finishes = 0;
void Sentinel(void) {}
// Knows one name only, so a null for glClear shows that EGL asks this table and looks nowhere
// else.
void (*Lookup(const char* name))(void)
{
    return std::string(name) == "glSentinel" ? &Sentinel : nullptr;
}
const gles_api_table* Es1Table(void)
{
    // Just a distinct address that is not null; there is no table behind it, so nothing may read
    // through it.
    return reinterpret_cast<const gles_api_table*>(&g_finishes);
}
const gles_api_table* Es2Table(void)
{
    return reinterpret_cast<const gles_api_table*>(&g_finishes + 1);
}
void Finish(void)
{
    ++g_finishes;
}
// GL contexts come from the table too: a stand-in context record and the
// slot EGL keeps its binding in.
uint64_t g_context_record;
void* g_window_slot;
uint32_t g_created_major;
int g_destroyed;
gles_context* Create(cctx_context*, gles_context*, uint32_t major, uint32_t, int, int, int, uint32_t, uint32_t)
{
    g_created_major = major;
    return reinterpret_cast<gles_context*>(&g_context_record);
}
void Destroy(gles_context*)
{
    ++g_destroyed;
}
// EGL gets the address of the slot and not its value, so it can store its binding record on
// creation and clear it on destruction.
void** WindowSlot(gles_context*)
{
    return &g_window_slot;
}
// Filled by position; the null slots are operations that creating and destroying a context must
// not need.
const egl_gl_context_ops kContextOps = {Create,  Destroy, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, WindowSlot};
}  // namespace client_api

TEST(EglClientApi, GlIsReachedOnlyThroughTheRegisteredTable)
{
    using namespace client_api;
    const egl_client_api* saved = egl_client_api_get();
    static const egl_client_api fake = {Lookup, Es1Table, Es2Table, Finish, &kContextOps, nullptr};
    const struct Case {
        const char* name;
        const egl_client_api* table;
        bool gl;
    } cases[] = {{"a registered table", &fake, true}, {"no table", nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        egl_client_api_register(c.table);
        g_finishes = 0;
        EXPECT_EQ(eglGetProcAddress("glSentinel"), c.gl ? &Sentinel : nullptr);
        EXPECT_EQ(eglGetProcAddress("glClear"), nullptr);
        EXPECT_NE(eglGetProcAddress("eglGetError"), nullptr) << "EGL's own names come first";
        // The call succeeds without a table too; there is then no finish to call, and g_finishes
        // stays 0.
        EXPECT_EQ(eglWaitClient(), EGL_TRUE);
        EXPECT_EQ(g_finishes, c.gl ? 1 : 0);
        for (uint32_t major : {1u, 3u}) {
            g_destroyed = 0;
            gles_context* context = egl_gl_context_create(nullptr, nullptr, major, 0, 0, 0, 0, 0);
            EXPECT_EQ(context != nullptr, c.gl) << major;
            if (context != nullptr) {
                EXPECT_EQ(g_created_major, major);
                EXPECT_NE(g_window_slot, nullptr) << "EGL's binding record is attached";
            }
            // Without a table context is null here, so the destroy call must accept null and leave
            // g_destroyed at 0.
            egl_gl_context_destroy(context);
            EXPECT_EQ(g_window_slot, nullptr);
            EXPECT_EQ(g_destroyed, c.gl ? 1 : 0);
        }
    }
    // Other tests in this process need the real GL layer, so the table found at the start goes
    // back.
    egl_client_api_register(saved);
    eglReleaseThread();
}

}  // namespace
