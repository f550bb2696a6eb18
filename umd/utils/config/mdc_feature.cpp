// The feature query sits on hot paths (every histogram update, per-draw
// checks): it answers the call site's default and does nothing else, so the
// driver's configuration is the one its call sites state.  The one
// exceptions are the test seams below, which only a test binary reaches.
#include "umd/utils/config/mdc.h"

#include <string.h>

#include <atomic>

namespace Rirar {

namespace {

// One overridden switch at a time: its name (null when none) and answer.
std::atomic<const char*> g_overriddenKey{nullptr};
std::atomic<bool> g_overriddenValue{false};

}  // namespace

bool MdcIsFeatureOn(const char* key, bool defaultValue)
{
    // The driver a loader test process loads is a library of its own with
    // its own copy of the override below; the test binary reaches it through
    // this hook, which only a test binary defines (and exports from itself).
    // The driver defines and exports nothing for it.
    if (KrelMdcTestSwitch != nullptr && key != nullptr) {
        bool on = defaultValue;
        if (KrelMdcTestSwitch(key, &on)) {
            return on;
        }
    }
    const char* overridden = g_overriddenKey.load(std::memory_order_acquire);
    if (overridden != nullptr && key != nullptr && strcmp(overridden, key) == 0) {
        return g_overriddenValue.load(std::memory_order_relaxed);
    }
    return defaultValue;
}

void MdcOverrideFeatureForTest(const char* key, bool on)
{
    g_overriddenValue.store(on, std::memory_order_relaxed);
    g_overriddenKey.store(key, std::memory_order_release);
}

}  // namespace Rirar

extern "C" bool CallMdcIsFeatureOn(const char* key, bool defaultValue)
{
    return Rirar::MdcIsFeatureOn(key, defaultValue);
}
