// Holds a kernel context's completion thread inside an msync callback until
// released: a GPU fault raised meanwhile stays visible, which the thread
// would otherwise clear at once for queues it resets itself.
#ifndef UMD_VULKAN_DEVICE_TESTS_COMPLETION_HOLD_H
#define UMD_VULKAN_DEVICE_TESTS_COMPLETION_HOLD_H

#include <gtest/gtest.h>

#include <atomic>

#include "platform/kmd/kmd_model.h"
#include "umd/base/base_context.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/tests/sync_test_fixture.h"

class CompletionThreadHold {
public:
    explicit CompletionThreadHold(Base::BaseContext& context) : m_context(context) {}
    ~CompletionThreadHold() { Release(); }
    CompletionThreadHold(const CompletionThreadHold&) = delete;
    CompletionThreadHold& operator=(const CompletionThreadHold&) = delete;

    // True once the thread is held.
    bool Hold()
    {
        m_msync = Core::SyncManager::GetMsync(m_context, nullptr, 0);
        if (m_msync == nullptr || !m_msync->RegisterCallback(&Block, this, false, 0)) {
            return false;
        }
        (void)KmdModelSignal(m_msync->GetSemAddress(), m_msync->GetTarget(), m_msync->GetToken());
        return Eventually([this] { return m_entered.load(); });
    }
    void Release()
    {
        m_release.store(true);
        if (m_msync != nullptr) {
            EXPECT_TRUE(Eventually([this] { return m_left.load(); }));
            m_context.FreeMsync(m_msync);
            m_msync = nullptr;
        }
    }

private:
    // Bounded: a test that never releases lets the thread go after a while.
    static void Block(void* self)
    {
        auto* hold = static_cast<CompletionThreadHold*>(self);
        hold->m_entered.store(true);
        (void)Eventually([hold] { return hold->m_release.load(); });
        hold->m_left.store(true);
    }

    Base::BaseContext& m_context;
    Base::Msync* m_msync = nullptr;
    std::atomic<bool> m_entered{false};
    std::atomic<bool> m_release{false};
    std::atomic<bool> m_left{false};
};

#endif
