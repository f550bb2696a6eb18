// How the model runs the work the drivers publish: work-queue entries and
// command rings.
#include <string.h>
#include <sys/mman.h>

#include "platform/kmd/kmd_gles_queue.h"
#include "platform/kmd/kmd_model_state.h"

namespace Kmd {
namespace {

// Just-in-time memory: each allocation's GPU address goes to the record's
// first word and to its backup slot, by which the release names it later.
// Only memory allocated this way is ever released by a backup slot, so a
// slot the driver overwrote cannot free anything else.
void RunJitAlloc(Model& m, const uint8_t* op)
{
    uint32_t n = Load<uint32_t>(op, 0);
    for (uint32_t i = 0; i < n && i < WQ_JIT_ALLOC_MAX; ++i) {
        uint8_t* record = DevicePtr(m, Load<uint64_t>(op, 8 + 8 * i), sizeof(uint64_t));
        uint8_t* slot = DevicePtr(m, Load<uint64_t>(op, 56 + 8 * i), sizeof(uint64_t));
        uint64_t size = Load<uint32_t>(op, 104 + 4 * i);
        if (record == nullptr || slot == nullptr) {
            continue;
        }
        uint64_t pages = size == 0 ? 1 : RoundUpPages(size);
        uint64_t gpu = 0;
        if (NewMemory(m, MEM_MODE_ALLOC_AND_MAP, MEM_ATTR_CPU_READ | MEM_ATTR_CPU_WRITE, pages, pages, 0, &gpu) != 0) {
            gpu = 0;
        } else {
            m.jitMemory.insert(gpu);
        }
        Store<uint64_t>(record, 0, gpu);
        Store<uint64_t>(slot, 0, gpu);
    }
}

void RunJitFree(Model& m, const uint8_t* op)
{
    uint32_t n = Load<uint32_t>(op, 0);
    for (uint32_t i = 0; i < n && i < WQ_JIT_FREE_MAX; ++i) {
        uint8_t* slot = DevicePtr(m, Load<uint64_t>(op, 8 + 8 * i), sizeof(uint64_t));
        if (slot == nullptr) {
            continue;
        }
        uint64_t gpu = Load<uint64_t>(slot, 0);
        if (m.jitMemory.erase(gpu) != 0) {
            ReleaseAllocation(m, gpu);
        }
        Store<uint64_t>(slot, 0, 0);
    }
}

// A wait for the value 0 waits for the word to drop back to 0 (a word is
// never below 0); any other value is reached at or above it, as counters
// and targets grow.
bool WaitPasses(Model& m, uint64_t semAddress, uint64_t value)
{
    if (value != 0) {
        return WordReached(m, semAddress, value);
    }
    const uint8_t* word = DevicePtr(m, semAddress, sizeof(uint64_t));
    return word != nullptr && Load<uint64_t>(word, 0) == 0;
}

// Executes one work entry from slot `first` on; false when it waits on a
// semaphore that is not there yet (the queue stalls on this entry, and
// `first` is where it goes on: the slots before it ran and are not run
// again).
bool RunWorkEntry(Model& m, int ownerFd, const uint8_t* entry, uint32_t& first)
{
    for (uint32_t slot = first; slot < WQ_SLOT_COUNT; first = ++slot) {
        const uint8_t* head = entry + WQ_SLOT_BASE + slot * WQ_SLOT_STRIDE;
        const uint8_t* op = head + (WQ_OPERAND_BASE - WQ_SLOT_BASE);
        uint32_t code = Load<uint32_t>(head, 0);
        uint64_t w0 = Load<uint64_t>(op, 0);
        uint64_t w1 = Load<uint64_t>(op, 8);
        uint64_t w2 = Load<uint64_t>(op, 16);
        switch (code) {
            case WQ_OP_WAIT_SEM:
                if (!WaitPasses(m, w0, w1)) {
                    return false;
                }
                break;
            // Waits until the semaphore is free (its word holds the value
            // at +16) and takes it by writing the value at +8, in one step;
            // an atomic set gives it back.
            case WQ_OP_WAIT_ATOMIC_SEM: {
                const uint8_t* word = DevicePtr(m, w0, sizeof(uint64_t));
                if (word == nullptr || Load<uint64_t>(word, 0) != w2) {
                    return false;
                }
                SetWord(m, w0, w1, 0, ownerFd);
                break;
            }
            // Only the notifying forms post a completion record; the plain
            // sets write the word (and wake sync files waiting on it).
            case WQ_OP_SET_SEM:
            case WQ_OP_SET_ATOMIC_SEM:
                SetWord(m, w0, w1, 0, ownerFd);
                break;
            case WQ_OP_SET_SEM_NOTIFY:
                SetWord(m, w0, w1, Load<uint32_t>(op, 16), ownerFd);
                break;
            case WQ_OP_SET_ATOMIC_SEM_NOTIFY:
                SetWord(m, w0, w1, Load<uint32_t>(op, 24), ownerFd);
                break;
            case WQ_OP_RESET_SEM:
                SetWord(m, w0, 0, 0, ownerFd);
                break;
            case WQ_OP_ALLOC_JIT:
                RunJitAlloc(m, op);
                break;
            case WQ_OP_FREE_JIT:
                RunJitFree(m, op);
                break;
            case WQ_OP_BIND_SPARSE: {
                Allocation* sparse = FindAllocation(m, w0);
                Allocation* backing = FindAllocation(m, w1);
                if (sparse != nullptr && backing != nullptr && w2 != 0 && backing->pieces.size() == 1 &&
                    (w0 - sparse->gpu) / PAGE + w2 <= sparse->virtPages &&
                    (w1 - backing->gpu) / PAGE + w2 <= backing->virtPages) {
                    mmap(reinterpret_cast<void*>(w0 & ~(PAGE - 1)), w2 * PAGE, PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_FIXED, backing->pieces[0].memfd,
                         static_cast<off_t>(((w1 - backing->gpu) & ~(PAGE - 1))));
                }
                break;
            }
            case WQ_OP_UNBIND_SPARSE: {
                Allocation* sparse = FindAllocation(m, w0);
                if (sparse != nullptr && w2 != 0 && (w0 - sparse->gpu) / PAGE + w2 <= sparse->virtPages) {
                    MapPieces(*sparse, (w0 - sparse->gpu) / PAGE, w2, PROT_READ | PROT_WRITE);
                }
                break;
            }
            default:
                // Just-in-time memory, barriers and empty slots have no effect
                // on memory the model keeps.
                break;
        }
    }
    first = 0;
    return true;
}

// A faulted hardware queue runs none of its work until the driver has reset
// it: what the driver writes meanwhile is not published work.
bool WorkQueueHalted(Model& m, int ownerFd, uint32_t softQueueId)
{
    for (auto& entry : m.queues) {
        const HwQueue& q = entry.second;
        if (q.ownerFd != ownerFd || q.workSq != softQueueId) {
            continue;
        }
        const uint8_t* kpage = AreaView(m, q.kernelPage);
        return kpage == nullptr || Load<uint32_t>(kpage, CQ_KPAGE_FAULT) != 0;
    }
    return false;
}

}  // namespace

void RunWorkQueue(Model& m, int ownerFd, SoftQueue& q)
{
    if (WorkQueueHalted(m, ownerFd, q.id)) {
        return;
    }
    uint8_t* ctrl = AreaView(m, q.ctrlOffset);
    uint8_t* user = AreaView(m, q.userOffset);
    uint8_t* entries = AreaView(m, q.entriesOffset);
    if (ctrl == nullptr || user == nullptr || entries == nullptr) {
        return;
    }
    uint32_t consumer = Load<uint32_t>(ctrl, SQ_CTRL_CONSUMER);
    uint32_t producer = Load<uint32_t>(user, SQ_USER_PRODUCER) & (q.count - 1);
    if (q.resumeEntry != consumer) {
        q.resumeEntry = consumer;
        q.resumeSlot = 0;
    }
    while (consumer != producer) {
        const uint32_t slot = q.resumeSlot;
        const bool done = RunWorkEntry(m, ownerFd, entries + static_cast<uint64_t>(consumer) * q.entrySize, q.resumeSlot);
        if (done || q.resumeSlot != slot) {
            ++m.progress;
        }
        if (!done) {
            break;
        }
        consumer = (consumer + 1) & (q.count - 1);
        q.resumeEntry = consumer;
    }
    Store<uint32_t>(ctrl, SQ_CTRL_CONSUMER, consumer);
}

// Consumes the ring from the read index to the published write index.
void RunRing(Model& m, HwQueue& q)
{
    uint8_t* page = AreaView(m, q.driverPage);
    uint8_t* kpage = AreaView(m, q.kernelPage);
    if (page == nullptr || kpage == nullptr || Load<uint32_t>(kpage, CQ_KPAGE_FAULT) != 0) {
        return;
    }
    uint32_t readIndex = Load<uint32_t>(page, CQ_PAGE_READ_INDEX) % CQ_RING_ENTRIES;
    uint32_t writeIndex = Load<uint32_t>(page, CQ_PAGE_WRITE_INDEX) % CQ_RING_ENTRIES;
    if (q.workSq == UINT32_MAX) {
        writeIndex = q.dispatchedWrite % CQ_RING_ENTRIES;
        // A GLES command queue: its 32-byte commands act on semaphore words.
        const uint8_t* ring = AreaView(m, q.ring);
        if (ring == nullptr) {
            return;
        }
        GlesRingHost host{&m, q.ownerFd,
                          [](void* model, uint64_t address) {
                              return DevicePtr(*static_cast<Model*>(model), address, sizeof(uint64_t));
                          },
                          [](void* model, int ownerFd, uint64_t address, uint64_t value, uint32_t token) {
                              SetWord(*static_cast<Model*>(model), address, value, token, ownerFd);
                          },
                          [](void* model, uint64_t address, uint64_t size) {
                              return DevicePtr(*static_cast<Model*>(model), address, size);
                          },
                          [](void* model, const GlesChainJob& job) {
                              Model& mm = *static_cast<Model*>(model);
                              mm.glesJobs.push_back(job);
                              if (mm.glesJobs.size() > GLES_JOBS_KEPT) {
                                  mm.glesJobs.pop_front();
                              }
                              ++mm.glesJobTotal;
                              CountJob(job.followedCount);
                              if (mm.glesJobHook != nullptr) {
                                  const KmdModelJob report = GlesJobReport(job);
                                  mm.glesJobHook(mm.glesJobHookUser, &report);
                              }
                          },
                          q.cp.get()};
        bool fault = false;
        readIndex = GlesRunRing(ring, readIndex, writeIndex, host, &q.consumed, &fault);
        Store<uint32_t>(page, CQ_PAGE_READ_INDEX, readIndex);
        if (fault) {
            // As the hardware would: the queue stops at the jump and the
            // driver sees the fault.
            Store<uint32_t>(kpage, CQ_KPAGE_FAULT, 1);
            CountFault();
            PostRecord(m, q.ownerFd, COMPLETION_KIND_DEVICE_ERROR, COMPLETION_TOKEN_DEVICE);
        }
        return;
    }
    const uint8_t* ring = AreaView(m, q.ring);
    if (ring == nullptr) {
        return;
    }
    struct Front {
        Model* model;
        HwQueue* queue;
    } front{&m, &q};
    CqRingHost host{&front, q.ownerFd,
                    [](void* user, uint64_t address) {
                        return DevicePtr(*static_cast<Front*>(user)->model, address, sizeof(uint64_t));
                    },
                    [](void* user, int ownerFd, uint64_t address, uint64_t value, uint32_t token, bool write) {
                        Model& model = *static_cast<Front*>(user)->model;
                        if (write) {
                            SetWord(model, address, value, token, ownerFd);
                        } else if (token != 0) {
                            PostRecord(model, ownerFd, COMPLETION_KIND_SIGNAL, token);
                        }
                    },
                    [](void* user, const uint8_t* entry) {
                        Front& f = *static_cast<Front*>(user);
                        return RunCommandEntry(*f.model, *f.queue, entry);
                    },
                    [](void* user, uint32_t subChannel) {
                        const Front& f = *static_cast<Front*>(user);
                        return subChannel == UINT32_MAX ? f.queue->cp->AnyChannelBusy()
                                                        : f.queue->cp->ChannelBusy(subChannel);
                    }};
    if (CqRunRing(ring, &readIndex, writeIndex, host, q.groups, &q.consumed) == CQ_RING_FAULT) {
        // A malformed entry or command list faults the queue at its entry,
        // as the hardware would; the driver sees the fault and recovers.
        Store<uint32_t>(kpage, CQ_KPAGE_FAULT, 1);
        CountFault();
        PostRecord(m, q.ownerFd, COMPLETION_KIND_DEVICE_ERROR, COMPLETION_TOKEN_DEVICE);
    }
    Store<uint32_t>(page, CQ_PAGE_READ_INDEX, readIndex);
}

}  // namespace Kmd
