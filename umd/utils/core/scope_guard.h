// Runs a clean-up when the scope it guards is left, on every return path,
// unless the guard was dismissed: one unwinding for a function that builds
// something step by step, without exceptions.
#ifndef UMD_UTILS_CORE_SCOPE_GUARD_H
#define UMD_UTILS_CORE_SCOPE_GUARD_H

#include <utility>

namespace Utils {

template <typename F>
class ScopeGuard {
public:
    explicit ScopeGuard(F cleanup) : m_cleanup(std::move(cleanup)) {}
    ~ScopeGuard()
    {
        if (m_armed) {
            m_cleanup();
        }
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    // The work succeeded and what the clean-up would undo is kept.
    void Dismiss() { m_armed = false; }

private:
    F m_cleanup;
    bool m_armed = true;
};

}  // namespace Utils

#endif
