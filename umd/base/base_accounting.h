// Kernel-interface memory (rings, pages, soft queues, semaphore areas) in the
// process's memory histogram: usage 12, channel 0.
#ifndef UMD_BASE_BASE_ACCOUNTING_H
#define UMD_BASE_BASE_ACCOUNTING_H

#include <cstdint>

namespace Base {

void KernelMemAdd(uint64_t size);
void KernelMemSub(uint64_t size);

}  // namespace Base

#endif
