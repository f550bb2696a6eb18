// Surface instances whose contents copy blocks until the test lets it go,
// so that a copy job can be held running on a work client.
#ifndef GLES_CFRAME_TESTS_HELD_COPY_H
#define GLES_CFRAME_TESTS_HELD_COPY_H

#include <atomic>
#include <future>

#include "gles/cobj/cobj_surface.h"

namespace cframe_test {

class HeldCopy {
public:
    HeldCopy() { current() = this; }
    ~HeldCopy() { current() = nullptr; }
    HeldCopy(const HeldCopy&) = delete;
    HeldCopy& operator=(const HeldCopy&) = delete;

    // An instance of the context whose copy to or from another such
    // instance is held; the caller owns one reference.
    static cobj_surface_instance* Instance(cctx_context* context)
    {
        static const cobj_instance_ops ops = {nullptr, Copy, nullptr, nullptr};
        return new cobj_surface_instance{Free, 1, context, &ops, nullptr, nullptr, 0, 0, 0, 1};
    }
    // Waits (bounded) until a copy has started.
    bool WaitEntered(std::chrono::seconds bound) { return entered_future_.wait_for(bound) == std::future_status::ready; }
    void Release() { release_.set_value(); }
    bool Finished() const { return finished_.load(); }

private:
    static HeldCopy*& current()
    {
        static HeldCopy* held = nullptr;
        return held;
    }
    static int Copy(cobj_surface_instance*, cobj_surface_instance*, const cobj_byte_range*)
    {
        HeldCopy* held = current();
        held->entered_.set_value();
        held->released_.wait();
        held->finished_ = true;
        return 0;
    }
    static void Free(cobj_surface_instance* instance) { delete instance; }

    std::promise<void> entered_;
    std::future<void> entered_future_{entered_.get_future()};
    std::promise<void> release_;
    std::shared_future<void> released_{release_.get_future().share()};
    std::atomic<bool> finished_{false};
};

}  // namespace cframe_test

#endif
