// The environment a test binary needs, set by the tests themselves so that
// a binary run by hand behaves as it does under CTest.
#ifndef UMD_UTILS_TESTSUPPORT_ENVIRONMENT_H
#define UMD_UTILS_TESTSUPPORT_ENVIRONMENT_H

#include <string>
#include <vector>

namespace TestSupport {

// Sends the kernel seam to the emulated device (KREL_DEVICE=emulated).
void UseEmulatedDevice();

// KREL_DEVICE as the object sets it (null: unset) for as long as it lives;
// then the value the process had before, or none, again.  A fixture member
// sets it before SetUp and gives it back after TearDown.
class ScopedKrelDevice {
public:
    explicit ScopedKrelDevice(const char* value = "emulated");
    ~ScopedKrelDevice();
    ScopedKrelDevice(const ScopedKrelDevice&) = delete;
    ScopedKrelDevice& operator=(const ScopedKrelDevice&) = delete;

    // Another value (null: unset) until the next Set or the end.
    static void Set(const char* value);

private:
    bool m_had = false;
    std::string m_saved;
};
// The build tree (KREL_BINARY_DIR, else the tree this binary was built in).
std::string BinaryDir();
// The path of the address sanitizer's runtime, for preloading into a tool
// that was not built with the sanitizers but loads our sanitized driver;
// empty when the compiler names none.
std::string SanitizerRuntime();

// The environment of a real client (a program not built here, such as
// vkcube) run on our driver alone on the emulated device, into env: this
// process's less any display, driver manifest, layer, sanitizer or
// loader-debug entry, then `display` (such as "DISPLAY=:5") and the
// driver's own entries; a sanitized build preloads the sanitizer's
// runtime.  Callers wrap it in ASSERT_NO_FATAL_FAILURE: it fails when a
// sanitized build has no runtime to preload.
void DriverClientEnvironment(const std::string& display, std::vector<std::string>& env);

}  // namespace TestSupport

#endif
