// Draws on a reference implementation (Mesa's lavapipe or llvmpipe) in a
// child process: the reference's own allocations, which it leaves behind
// when it is unloaded, never reach the test process's leak check, and the
// test process never loads the reference beside the driver.
#ifndef UMD_UTILS_TESTSUPPORT_REFERENCE_PROCESS_H
#define UMD_UTILS_TESTSUPPORT_REFERENCE_PROCESS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace TestSupport {

struct ReferenceWork {
    // In the child: empty, or why the reference cannot be used.
    std::function<std::string()> open;
    // In the child: the answer of item i (empty when it could not be made).
    std::function<std::vector<uint8_t>(size_t)> run;
    std::function<void()> close;
};

// One answer per item, or none with `why` set: the reason `open` gave, or
// how the child ended.  The fork waits (bounded) until this process runs
// no thread but the caller's, and a child that stops without answering
// (on a lock another thread held at the fork) is killed and forked again.
std::vector<std::vector<uint8_t>> RunInReferenceProcess(const ReferenceWork& work, size_t items,
                                                        const std::string& name, std::string& why);

}  // namespace TestSupport

#endif
