// The environment a test binary needs, set by the tests themselves so that
// a binary run by hand behaves as it does under CTest.
#ifndef UMD_UTILS_TESTSUPPORT_ENVIRONMENT_H
#define UMD_UTILS_TESTSUPPORT_ENVIRONMENT_H

#include <string>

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

}  // namespace TestSupport

#endif
