// A driver context with its job dispatcher on the emulated kernel device,
// and a CPU executor whose jobs the test holds, completes or fails.
#ifndef GLES_CFRAME_TESTS_DISPATCH_FIXTURE_H
#define GLES_CFRAME_TESTS_DISPATCH_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gles/base/cctx.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_surface.h"
#include "platform/kmd/kmd_model.h"
#include "umd/utils/testsupport/thread_names.h"

namespace cframe_test {

constexpr auto kBound = std::chrono::seconds(20);

// A job the test executor was given to run.
struct HeldJob {
    cmar_job* job;
    cmar_event* event;
    int32_t status;
    std::thread::id runner;
};

// An executor whose run operation hands every job to the test; the test
// ends a job with Complete, which posts the completion as a worker would.
class TestExecutor {
public:
    void Register(cctx_context* context)
    {
        static const cmar_executor_ops ops = {Init, nullptr, Run, CompleteOp, nullptr, nullptr};
        context_ = context;
        executor_ = cmar_register_executor_ops(context, &ops, this);
    }
    cmar_executor* executor() const { return executor_; }

    // Waits (bounded) until n jobs were handed over; false on time-out.
    bool WaitHeld(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return held_.size() >= n; });
    }
    size_t HeldCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.size();
    }
    HeldJob* Held(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.at(i);
    }
    bool WasHeld(const cmar_event* event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (HeldJob* h : held_) {
            if (h->event == event) {
                return true;
            }
        }
        return false;
    }
    void Complete(HeldJob* held, int32_t status)
    {
        held->status = status;
        const uint64_t payload[5] = {reinterpret_cast<uint64_t>(executor_), reinterpret_cast<uint64_t>(held), 0, 0, 0};
        ASSERT_EQ(0, cmar_post(cmar_context_of(context_), CMAR_MSG_COMPLETE, payload, 1));
    }
    // Jobs handed over from now on are refused at launch with the status
    // (0: taken again).
    void RefuseLaunches(int32_t status) { refuse_ = status; }
    ~TestExecutor()
    {
        for (HeldJob* h : held_) {
            delete h;
        }
    }

private:
    static int Init(cctx_context*, void**, cmar_executor*) { return 0; }
    static int Run(cmar_executor* executor, cutils_list* pending)
    {
        TestExecutor* self = static_cast<TestExecutor*>(cmar_executor_user_data(executor));
        while (cutils_list_node* node = cutils_list_pop_front(pending)) {
            cmar_job* job = reinterpret_cast<cmar_job*>(node);
            const int32_t refused = self->refuse_.load();
            cmar_job_launched(job, refused);
            if (refused != 0) {
                continue;
            }
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->held_.push_back(new HeldJob{job, job->event, 0, std::this_thread::get_id()});
            self->changed_.notify_all();
        }
        return 0;
    }
    static void CompleteOp(cmar_executor*, void* result)
    {
        HeldJob* held = static_cast<HeldJob*>(result);
        cmar_job_complete(held->job, held->status);
    }

    cctx_context* context_ = nullptr;
    cmar_executor* executor_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HeldJob*> held_;
    std::atomic<int32_t> refuse_{0};
};

// The modules of a context whose frames use surfaces and trackers, in the
// order of the record: surfaces, GL device, dispatcher, frames, trackers.
inline const cctx_upper_modules* WithSurfacesAndTrackers()
{
    static const cctx_upper_modules modules = {cobj_module_init,  cobj_module_term,  nullptr,
                                               nullptr,           cmar_module_init,  cmar_module_term,
                                               cmar_stop_server_thread, cframe_module_init, cframe_module_term,
                                               cdeps_module_init, cdeps_module_term};
    return &modules;
}

class Dispatcher : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
        cctx_upper_modules_register(Modules());
        cmar_set_test_hooks(Hooks());
        context = cctx_context_create(3, 0);
        ASSERT_NE(nullptr, context);
        tests.Register(context);
        ASSERT_NE(nullptr, tests.executor());
    }
    void TearDown() override
    {
        if (context != nullptr) {
            cctx_context_release(context);
        }
        cmar_set_test_hooks(nullptr);
        KmdModelReset();
        unsetenv("KREL_DEVICE");
    }
    virtual const cmar_test_hooks* Hooks() { return nullptr; }
    // The modules above the base services the context runs.
    virtual const cctx_upper_modules* Modules()
    {
        // In the order of the record: surfaces, GL device, dispatcher,
        // frames, trackers.
        static const cctx_upper_modules modules = {nullptr, nullptr, nullptr, nullptr,
                                                   cmar_module_init, cmar_module_term, cmar_stop_server_thread,
                                                   cframe_module_init, cframe_module_term, nullptr, nullptr};
        return &modules;
    }

    cmar_queue* Queue(uint32_t mode)
    {
        cmar_queue* queue = cmar_queue_create(context, mode, nullptr);
        EXPECT_NE(nullptr, queue);
        return queue;
    }
    // A job of the test executor waiting for the given events (flag each).
    cmar_event* Submit(cmar_queue* queue, std::vector<std::pair<cmar_event*, uint8_t>> waits = {},
                       const cmar_callback_list* callbacks = nullptr)
    {
        cmar_event_list* list = cmar_event_list_create(context);
        for (auto& wait : waits) {
            EXPECT_EQ(0, cmar_event_list_add(list, wait.first, wait.second));
        }
        cmar_event* event = nullptr;
        EXPECT_EQ(0, cmar_job_submit(queue, tests.executor(), nullptr, list, callbacks, nullptr, &event));
        cmar_event_list_release(list);
        return event;
    }
    int32_t WaitBounded(cmar_event* event)
    {
        int32_t status = 99;
        EXPECT_EQ(0, cmar_event_wait_timeout(event, &status, 20000000000ull));
        return status;
    }

    cctx_context* context = nullptr;
    TestExecutor tests;
};

}  // namespace cframe_test

#endif
