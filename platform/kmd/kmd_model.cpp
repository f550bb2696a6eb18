// In-process model of the GPU kernel driver.  It answers the ioctl ABI of
// platform/uapi/kmd_abi.h with the effects the drivers rely on: memory in a
// 4 GiB-aligned address window where GPU address = CPU address, kernel
// pages for soft queues, hardware queues and the semaphore area, the
// consumption of work queues and command rings, sync files that become
// readable when a semaphore word reaches its target, and completion records
// read from the device descriptor (an eventfd, so poll works unchanged).
//
// Every record is copied in and out with process_vm_readv/writev, so a bad
// record pointer fails with EFAULT as in a kernel, and the model never
// writes more than the command word's record size.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kmd/kmd_failures.h"
#include "platform/kmd/kmd_gles_event.h"
#include "platform/kmd/kmd_gles_queue.h"
#include "platform/kmd/kmd_model.h"
#include "platform/kmd/kmd_model_internal.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/core/bits.h"

namespace Kmd {
namespace {

constexpr const char* MODEL_NODE = "/dev/krel0";
constexpr uint64_t PAGE = PAGE_BYTES;
constexpr uint64_t AREA_OFFSET_BASE = 0x10000000;
constexpr uint64_t AREA_OFFSET_LIMIT = 0xF0000000;
constexpr uint32_t MAX_SOFTQ_BYTES = 16u << 20;
constexpr uint32_t MAX_ALIAS_ENTRIES = 256;
constexpr uint64_t ALIAS_EMPTY_ENTRY = 0x4000;   // an alias slot that names no memory
constexpr uint64_t MAX_PROFILE_BYTES = 1u << 20;
constexpr uint32_t MAX_TIMELINE_BYTES = 1u << 20;
constexpr size_t COMMAND_LOG_CAPACITY = 4096;

uint64_t RoundUpPages(uint64_t bytes) { return (bytes + PAGE - 1) / PAGE; }

// A kernel-provided area (control pages, entry areas, context pages, rings,
// the semaphore area): a memfd the model keeps its own view of.
struct Area {
    int memfd = -1;
    uint64_t size = 0;
    uint8_t* view = nullptr;
    int ownerFd = -1;
};

// One piece of backing of a GPU range: pages of a memfd.
struct Piece {
    int memfd = -1;       // owned by the allocation
    uint64_t fileOffset = 0;
    uint64_t pages = 0;
};

struct Allocation {
    uint64_t gpu = 0;
    uint64_t mode = 0;
    uint64_t attr = 0;
    uint64_t physPages = 0;
    uint64_t virtPages = 0;
    std::vector<Piece> pieces;   // consecutive, covering virtPages
    uint8_t* view = nullptr;     // the model's own view of single-piece memory
    bool imported = false;
    dev_t importDev = 0;
    ino_t importIno = 0;
    int refs = 1;
    uint32_t cpuMaps = 0;        // live driver mappings of the range
    int cpuProt = 0;             // the access they share
};

struct SoftQueue {
    uint32_t id = 0;
    uint32_t direction = 0;
    uint32_t entrySize = 0;
    uint32_t count = 0;
    uint64_t ctrlOffset = 0;
    uint64_t userOffset = 0;
    uint64_t entriesOffset = 0;
};

struct HwQueue {
    uint32_t id = 0;
    int ownerFd = -1;
    uint32_t workSq = 0;
    uint64_t driverPage = 0;
    uint64_t kernelPage = 0;
    uint64_t ring = 0;
    uint64_t consumed = 0;
};

// A sync file handed out by a fence trigger: readable once the word reaches
// the target.  The model keeps its own duplicate so a descriptor the driver
// closed (and the system reused) is never written.
struct SyncFile {
    uint64_t semAddress = 0;
    uint64_t target = 0;
    int fd = -1;
};

// A sync file imported for an msync object: when it becomes readable the
// word is set to the target and the token reported.
struct FenceImportWait {
    uint64_t semAddress = 0;
    uint64_t target = 0;
    uint32_t token = 0;
    int fd = -1;
    int ownerFd = -1;
};

struct Context {
    std::deque<CompletionRecord> records;
    std::map<uint32_t, SoftQueue> softQueues;
    uint64_t semArea = 0;
    uint32_t completionQueue = UINT32_MAX;
    bool configured = false;
};

struct CommandRecord {
    uint32_t count = 0;
    std::vector<uint8_t> last;
};

struct Model {
    std::mutex lock;
    std::atomic<int> fdCount{0};
    std::map<int, Context> contexts;
    std::map<uint64_t, Area> areas;              // by mmap offset
    std::map<uintptr_t, std::pair<uint64_t, uint64_t>> areaViews;   // driver view -> {offset, length}
    std::map<uint64_t, Allocation> allocations;  // by GPU address
    std::map<uint32_t, HwQueue> queues;
    std::vector<SyncFile> syncFiles;
    std::vector<FenceImportWait> fenceImports;
    uint64_t nextAreaOffset = AREA_OFFSET_BASE;
    uint32_t nextQueueId = 1;
    uint8_t* window = nullptr;
    int64_t windowUsers = 0;
    std::map<uint64_t, uint64_t> windowFree;     // free ranges: start -> pages
    std::map<uint32_t, CommandRecord> commands;
    std::deque<std::pair<uint32_t, uint32_t>> recent;
    FailureTable<uint32_t> failures;
    int mmapFailures = 0;
    int mmapSkips = 0;
    std::vector<uint8_t> profileText;
};

Model& M()
{
    static Model* model = new Model();   // lives for the whole process
    return *model;
}

bool CopyIn(void* dst, const void* src, size_t size)
{
    if (size == 0) {
        return true;
    }
    if (src == nullptr) {
        return false;
    }
    iovec local{dst, size};
    iovec remote{const_cast<void*>(src), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool CopyOut(void* dst, const void* src, size_t size)
{
    if (size == 0) {
        return true;
    }
    if (dst == nullptr) {
        return false;
    }
    iovec local{const_cast<void*>(src), size};
    iovec remote{dst, size};
    return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

void WakeFd(int fd)
{
    uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof(one));
    (void)written;
}

void DrainFd(int fd)
{
    uint64_t value = 0;
    ssize_t got = read(fd, &value, sizeof(value));
    (void)got;
}

// ---- areas ---------------------------------------------------------------

uint64_t NewArea(Model& m, uint64_t size, int ownerFd)
{
    uint64_t bytes = RoundUpPages(size) * PAGE;
    if (m.nextAreaOffset + bytes >= AREA_OFFSET_LIMIT) {
        return 0;
    }
    int memfd = memfd_create("krel-kernel-area", MFD_CLOEXEC);
    if (memfd < 0) {
        return 0;
    }
    if (ftruncate(memfd, static_cast<off_t>(bytes)) != 0) {
        close(memfd);
        return 0;
    }
    void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (view == MAP_FAILED) {
        close(memfd);
        return 0;
    }
    uint64_t offset = m.nextAreaOffset;
    m.nextAreaOffset += bytes + PAGE;   // a gap page keeps offsets distinct
    Area area;
    area.memfd = memfd;
    area.size = bytes;
    area.view = static_cast<uint8_t*>(view);
    area.ownerFd = ownerFd;
    m.areas[offset] = area;
    return offset;
}

void DropArea(Model& m, uint64_t offset)
{
    auto it = m.areas.find(offset);
    if (it == m.areas.end()) {
        return;
    }
    munmap(it->second.view, it->second.size);
    close(it->second.memfd);
    m.areas.erase(it);
}

uint8_t* AreaView(Model& m, uint64_t offset)
{
    auto it = m.areas.find(offset);
    return it == m.areas.end() ? nullptr : it->second.view;
}

template <typename T>
T Load(const uint8_t* base, uint32_t offset)
{
    T value;
    __atomic_load(reinterpret_cast<const T*>(base + offset), &value, __ATOMIC_ACQUIRE);
    return value;
}

template <typename T>
void Store(uint8_t* base, uint32_t offset, T value)
{
    __atomic_store(reinterpret_cast<T*>(base + offset), &value, __ATOMIC_RELEASE);
}

// ---- the address window ----------------------------------------------------

void* ReserveWindow()
{
    uint64_t span = WINDOW_SIZE * 2;
    void* raw = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = Utils::Pow2U64RoundUp(start, WINDOW_SIZE);
    if (aligned > start) {
        munmap(raw, aligned - start);
    }
    uintptr_t end = start + span;
    if (end > aligned + WINDOW_SIZE) {
        munmap(reinterpret_cast<void*>(aligned + WINDOW_SIZE), end - aligned - WINDOW_SIZE);
    }
    return reinterpret_cast<void*>(aligned);
}

bool InWindow(const Model& m, uint64_t address, uint64_t bytes)
{
    uint64_t base = reinterpret_cast<uint64_t>(m.window);
    return m.window != nullptr && address >= base && bytes <= WINDOW_SIZE &&
           address - base <= WINDOW_SIZE - bytes;
}

void Rereserve(uint64_t address, uint64_t bytes)
{
    mmap(reinterpret_cast<void*>(address), bytes, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

// First fit (or the requested address) from the window's free ranges.
uint64_t TakeRange(Model& m, uint64_t pages, uint64_t requested)
{
    if (m.window == nullptr || pages == 0) {
        return 0;
    }
    for (auto it = m.windowFree.begin(); it != m.windowFree.end(); ++it) {
        uint64_t start = it->first;
        uint64_t count = it->second;
        uint64_t want = requested != 0 ? requested : start;
        if (want < start || (want - start) / PAGE > count || (want - start) % PAGE != 0) {
            continue;
        }
        uint64_t skip = (want - start) / PAGE;
        if (count - skip < pages) {
            if (requested != 0) {
                return 0;
            }
            continue;
        }
        m.windowFree.erase(it);
        if (skip > 0) {
            m.windowFree[start] = skip;
        }
        if (count - skip > pages) {
            m.windowFree[want + pages * PAGE] = count - skip - pages;
        }
        return want;
    }
    return 0;
}

void GiveRange(Model& m, uint64_t start, uint64_t pages)
{
    auto next = m.windowFree.lower_bound(start);
    if (next != m.windowFree.end() && next->first == start + pages * PAGE) {
        pages += next->second;
        m.windowFree.erase(next);
    }
    auto prev = m.windowFree.lower_bound(start);
    if (prev != m.windowFree.begin()) {
        --prev;
        if (prev->first + prev->second * PAGE == start) {
            prev->second += pages;
            return;
        }
    }
    m.windowFree[start] = pages;
}

// ---- memory ------------------------------------------------------------------

Allocation* FindAllocation(Model& m, uint64_t address)
{
    auto it = m.allocations.upper_bound(address);
    if (it == m.allocations.begin()) {
        return nullptr;
    }
    --it;
    Allocation& a = it->second;
    return address - a.gpu < a.virtPages * PAGE ? &a : nullptr;
}

// Maps an allocation's pieces at its GPU address with the given protection.
bool MapPieces(const Allocation& a, uint64_t firstPage, uint64_t pages, int prot)
{
    uint64_t page = 0;
    for (const Piece& piece : a.pieces) {
        uint64_t pieceEnd = page + piece.pages;
        uint64_t from = firstPage > page ? firstPage : page;
        uint64_t to = firstPage + pages < pieceEnd ? firstPage + pages : pieceEnd;
        if (from < to) {
            void* want = reinterpret_cast<void*>(a.gpu + from * PAGE);
            void* got = mmap(want, (to - from) * PAGE, prot, MAP_SHARED | MAP_FIXED, piece.memfd,
                             static_cast<off_t>(piece.fileOffset + (from - page) * PAGE));
            if (got != want) {
                return false;
            }
        }
        page = pieceEnd;
    }
    return true;
}

void ReleaseAllocation(Model& m, uint64_t gpu)
{
    auto it = m.allocations.find(gpu);
    if (it == m.allocations.end()) {
        return;
    }
    Allocation& a = it->second;
    if (a.view != nullptr) {
        munmap(a.view, a.virtPages * PAGE);
    }
    for (Piece& piece : a.pieces) {
        close(piece.memfd);
    }
    if (InWindow(m, a.gpu, a.virtPages * PAGE)) {
        Rereserve(a.gpu, a.virtPages * PAGE);
        GiveRange(m, a.gpu, a.virtPages);
    }
    m.allocations.erase(it);
}

// Creates an allocation of fresh zeroed memory in the window.
int NewMemory(Model& m, uint64_t mode, uint64_t attr, uint64_t phys, uint64_t virt,
              uint64_t requested, uint64_t* gpuOut)
{
    if (virt == 0 || phys > virt || virt > WINDOW_SIZE / PAGE || (requested % PAGE) != 0) {
        return EINVAL;
    }
    if (m.window == nullptr) {
        return ENOMEM;
    }
    uint64_t gpu = TakeRange(m, virt, requested);
    if (gpu == 0) {
        return ENOMEM;
    }
    int memfd = memfd_create("krel-gpu-memory", MFD_CLOEXEC);
    if (memfd < 0 || ftruncate(memfd, static_cast<off_t>(virt * PAGE)) != 0) {
        if (memfd >= 0) {
            close(memfd);
        }
        GiveRange(m, gpu, virt);
        return ENOMEM;
    }
    Allocation a;
    a.gpu = gpu;
    a.mode = mode;
    a.attr = attr;
    a.physPages = phys;
    a.virtPages = virt;
    a.pieces.push_back(Piece{memfd, 0, virt});
    void* view = mmap(nullptr, virt * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (view == MAP_FAILED || !MapPieces(a, 0, virt, PROT_READ | PROT_WRITE)) {
        if (view != MAP_FAILED) {
            munmap(view, virt * PAGE);
        }
        close(memfd);
        Rereserve(gpu, virt * PAGE);
        GiveRange(m, gpu, virt);
        return ENOMEM;
    }
    a.view = static_cast<uint8_t*>(view);
    m.allocations[gpu] = a;
    *gpuOut = gpu;
    return 0;
}

// The model's own pointer to `bytes` bytes at a GPU address: the private view
// of memory or of a kernel area, so that a read-only driver mapping never
// stops the "GPU" from writing.  Null when the range names nothing known.
uint8_t* DevicePtr(Model& m, uint64_t address, uint64_t bytes)
{
    if (Allocation* a = FindAllocation(m, address)) {
        uint64_t offset = address - a->gpu;
        if (bytes > a->virtPages * PAGE - offset) {
            return nullptr;
        }
        if (a->view != nullptr) {
            return a->view + offset;
        }
        return reinterpret_cast<uint8_t*>(address);
    }
    auto it = m.areaViews.upper_bound(static_cast<uintptr_t>(address));
    if (it == m.areaViews.begin()) {
        return nullptr;
    }
    --it;
    uint64_t offset = address - it->first;
    if (offset >= it->second.second || bytes > it->second.second - offset) {
        return nullptr;
    }
    uint8_t* view = AreaView(m, it->second.first);
    return view == nullptr ? nullptr : view + offset;
}

// ---- completion records and sync files ------------------------------------

void PostRecord(Model& m, int fd, uint32_t kind, uint32_t token)
{
    auto it = m.contexts.find(fd);
    if (it == m.contexts.end()) {
        return;
    }
    it->second.records.push_back(CompletionRecord{kind, token, 0});
    WakeFd(fd);
}

void PostSignal(Model& m, int ownerFd, uint32_t token)
{
    if (token == 0 || token == FENCE_NO_TOKEN) {
        return;
    }
    if (ownerFd >= 0) {
        PostRecord(m, ownerFd, COMPLETION_KIND_SIGNAL, token);
        return;
    }
    for (auto& entry : m.contexts) {
        PostRecord(m, entry.first, COMPLETION_KIND_SIGNAL, token);
    }
}

// Fires the sync files whose word has reached the target and completes the
// imported fences whose sync file became readable.
void Pump(Model& m);

bool WordReached(Model& m, uint64_t semAddress, uint64_t target)
{
    uint8_t* word = DevicePtr(m, semAddress, sizeof(uint64_t));
    return word != nullptr && Load<uint64_t>(word, 0) >= target;
}

void FireSyncFiles(Model& m)
{
    for (size_t i = 0; i < m.syncFiles.size();) {
        SyncFile& s = m.syncFiles[i];
        if (WordReached(m, s.semAddress, s.target)) {
            WakeFd(s.fd);
            close(s.fd);
            m.syncFiles.erase(m.syncFiles.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

void SetWord(Model& m, uint64_t semAddress, uint64_t value, uint32_t token, int ownerFd)
{
    uint8_t* word = DevicePtr(m, semAddress, sizeof(uint64_t));
    if (word == nullptr) {
        return;
    }
    Store<uint64_t>(word, 0, value);
    PostSignal(m, ownerFd, token);
    FireSyncFiles(m);
}

// ---- work queues ----------------------------------------------------------

// Executes one work entry; false when it waits on a semaphore that is not
// there yet (the queue stalls on this entry).
bool RunWorkEntry(Model& m, int ownerFd, const uint8_t* entry)
{
    for (uint32_t slot = 0; slot < WQ_SLOT_COUNT; ++slot) {
        const uint8_t* head = entry + WQ_SLOT_BASE + slot * WQ_SLOT_STRIDE;
        const uint8_t* op = head + (WQ_OPERAND_BASE - WQ_SLOT_BASE);
        uint32_t code = Load<uint32_t>(head, 0);
        uint64_t w0 = Load<uint64_t>(op, 0);
        uint64_t w1 = Load<uint64_t>(op, 8);
        uint64_t w2 = Load<uint64_t>(op, 16);
        switch (code) {
            case WQ_OP_WAIT_SEM:
                if (!WordReached(m, w0, w1)) {
                    return false;
                }
                break;
            case WQ_OP_WAIT_ATOMIC_SEM:
                if (!WordReached(m, w0, w2)) {
                    return false;
                }
                break;
            case WQ_OP_SET_SEM:
            case WQ_OP_SET_SEM_NOTIFY:
                SetWord(m, w0, w1, Load<uint32_t>(op, 16), ownerFd);
                break;
            case WQ_OP_SET_ATOMIC_SEM:
            case WQ_OP_SET_ATOMIC_SEM_NOTIFY:
                SetWord(m, w0, w1, Load<uint32_t>(op, 24), ownerFd);
                break;
            case WQ_OP_RESET_SEM:
                SetWord(m, w0, 0, 0, ownerFd);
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

void RunWorkQueue(Model& m, int ownerFd, const SoftQueue& q)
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
    while (consumer != producer) {
        if (!RunWorkEntry(m, ownerFd, entries + static_cast<uint64_t>(consumer) * q.entrySize)) {
            break;
        }
        consumer = (consumer + 1) & (q.count - 1);
    }
    Store<uint32_t>(ctrl, SQ_CTRL_CONSUMER, consumer);
}

void RunRing(Model& m, HwQueue& q);
GlesEventHost EventHost(Model& m);

void Pump(Model& m)
{
    GlesEventPump(EventHost(m));
    for (size_t i = 0; i < m.fenceImports.size();) {
        FenceImportWait& f = m.fenceImports[i];
        pollfd p{f.fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            int fd = f.fd;
            uint64_t address = f.semAddress;
            uint64_t target = f.target;
            uint32_t token = f.token;
            int owner = f.ownerFd;
            m.fenceImports.erase(m.fenceImports.begin() + static_cast<long>(i));
            close(fd);
            SetWord(m, address, target, token, owner);
        } else {
            ++i;
        }
    }
    for (auto& ctx : m.contexts) {
        for (auto& sq : ctx.second.softQueues) {
            if (sq.second.direction == SOFTQ_DIR_TO_KERNEL) {
                RunWorkQueue(m, ctx.first, sq.second);
            }
        }
    }
    // GLES rings stalled on a semaphore wait go on once the word arrives.
    for (auto& q : m.queues) {
        if (q.second.workSq == UINT32_MAX) {
            RunRing(m, q.second);
        }
    }
    FireSyncFiles(m);
}

// ---- commands -----------------------------------------------------------------

int NewSyncFile(Model& m, uint64_t semAddress, uint64_t target, int* fdOut)
{
    if (DevicePtr(m, semAddress, sizeof(uint64_t)) == nullptr) {
        return EINVAL;
    }
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return EMFILE;
    }
    int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) {
        close(fd);
        return EMFILE;
    }
    m.syncFiles.push_back(SyncFile{semAddress, target, keep});
    FireSyncFiles(m);
    *fdOut = fd;
    return 0;
}

GlesEventHost EventHost(Model& m)
{
    return GlesEventHost{&m,
                         [](void* model, uint64_t address) {
                             return DevicePtr(*static_cast<Model*>(model), address, sizeof(uint64_t));
                         },
                         [](void* model, uint64_t address, uint64_t value, int* fd) {
                             return NewSyncFile(*static_cast<Model*>(model), address, value, fd);
                         },
                         [](void* model, int ownerFd, uint64_t address, uint64_t value, uint32_t token) {
                             SetWord(*static_cast<Model*>(model), address, value, token, ownerFd);
                         }};
}

uint32_t FreeSoftQueueId(const Context& ctx)
{
    uint32_t id = 0;
    while (ctx.softQueues.count(id) != 0) {
        ++id;
    }
    return id;
}

void DropSoftQueue(Model& m, Context& ctx, uint32_t id)
{
    auto it = ctx.softQueues.find(id);
    if (it == ctx.softQueues.end()) {
        return;
    }
    DropArea(m, it->second.ctrlOffset);
    DropArea(m, it->second.userOffset);
    DropArea(m, it->second.entriesOffset);
    if (ctx.completionQueue == id) {
        ctx.completionQueue = UINT32_MAX;
    }
    ctx.softQueues.erase(it);
}

void DropQueue(Model& m, uint32_t id)
{
    auto it = m.queues.find(id);
    if (it == m.queues.end()) {
        return;
    }
    DropArea(m, it->second.driverPage);
    DropArea(m, it->second.kernelPage);
    DropArea(m, it->second.ring);
    m.queues.erase(it);
}

// There is no command to free a soft queue: the kernel lets it go, and its
// id can be had again, once the driver has unmapped its control page.
void ReleaseUnmappedSoftQueue(Model& m, uint64_t ctrlOffset)
{
    for (const auto& view : m.areaViews) {
        if (view.second.first == ctrlOffset) {
            return;   // still mapped elsewhere
        }
    }
    for (auto& entry : m.contexts) {
        Context& ctx = entry.second;
        for (const auto& sq : ctx.softQueues) {
            if (sq.second.ctrlOffset == ctrlOffset) {
                DropSoftQueue(m, ctx, sq.first);
                return;
            }
        }
    }
}

HwQueue* OwnQueue(Model& m, int fd, uint32_t id)
{
    auto it = m.queues.find(id);
    return it != m.queues.end() && it->second.ownerFd == fd ? &it->second : nullptr;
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
                          }};
        readIndex = GlesRunRing(ring, readIndex, writeIndex, host, &q.consumed);
        Store<uint32_t>(page, CQ_PAGE_READ_INDEX, readIndex);
        return;
    }
    while (readIndex != writeIndex) {
        // Command lists need shader cores; they complete without drawing.
        readIndex = (readIndex + 1) % CQ_RING_ENTRIES;
        ++q.consumed;
    }
    Store<uint32_t>(page, CQ_PAGE_READ_INDEX, readIndex);
}

int DoQ(Model& m, int fd, Context& ctx, uint32_t nr, uint8_t* rec)
{
    switch (nr) {
        case 0x00: {
            DriverInfoQuery info{};
            // Product 0x1000, revision r1p0, status 0: a GPU both drivers accept.
            info.word[0] = 0x10001000;
            info.word[1] = 0x2;
            info.word[2] = 0x00100004;
            info.word[3] = 0x00000800;
            info.word[4] = 0x00000400;
            info.word[5] = 0x00000008;
            info.word[6] = 0x00001000;
            info.word[7] = 0x00000010;
            info.wide = 0x0000000100000000ULL;
            memcpy(rec, &info, sizeof(info));
            return 0;
        }
        case 0x01: {
            ContextConfig cfg;
            memcpy(&cfg, rec, sizeof(cfg));
            if (cfg.zero > 1) {
                return EINVAL;
            }
            ctx.configured = true;
            return 0;
        }
        case 0x02: {
            SoftQueueCreate sq;
            memcpy(&sq, rec, sizeof(sq));
            uint32_t dir = sq.in.direction;
            uint32_t size = sq.in.entrySize;
            uint32_t count = sq.in.entryCount;
            if ((dir != SOFTQ_DIR_TO_DRIVER && dir != SOFTQ_DIR_TO_KERNEL) || size == 0 || count < 2 ||
                (count & (count - 1)) != 0 || static_cast<uint64_t>(size) * count > MAX_SOFTQ_BYTES) {
                return EINVAL;
            }
            SoftQueue q;
            q.id = FreeSoftQueueId(ctx);
            q.direction = dir;
            q.entrySize = size;
            q.count = count;
            q.ctrlOffset = NewArea(m, PAGE, fd);
            q.userOffset = NewArea(m, PAGE, fd);
            q.entriesOffset = NewArea(m, static_cast<uint64_t>(size) * count, fd);
            if (q.ctrlOffset == 0 || q.userOffset == 0 || q.entriesOffset == 0) {
                DropArea(m, q.ctrlOffset);
                DropArea(m, q.userOffset);
                DropArea(m, q.entriesOffset);
                return ENOMEM;
            }
            uint8_t* ctrl = AreaView(m, q.ctrlOffset);
            Store<uint32_t>(ctrl, SQ_CTRL_ID, q.id);
            Store<uint32_t>(ctrl, SQ_CTRL_ENTRY_SIZE, size);
            Store<uint32_t>(ctrl, SQ_CTRL_ENTRY_COUNT, count);
            Store<uint64_t>(ctrl, SQ_CTRL_ENTRIES_OFFSET, q.entriesOffset);
            Store<uint64_t>(ctrl, SQ_CTRL_USER_OFFSET, q.userOffset);
            ctx.softQueues[q.id] = q;
            memset(rec, 0, sizeof(SoftQueueCreate));
            memcpy(rec, &q.ctrlOffset, sizeof(uint64_t));
            return 0;
        }
        case 0x03: {
            uint32_t id;
            memcpy(&id, rec, sizeof(id));
            auto it = ctx.softQueues.find(id);
            if (it == ctx.softQueues.end() || it->second.direction != SOFTQ_DIR_TO_KERNEL) {
                return EINVAL;
            }
            RunWorkQueue(m, fd, it->second);
            return 0;
        }
        case 0x05: {
            static const uint8_t zero[sizeof(ContextTeardown)] = {};
            if (memcmp(rec, zero, sizeof(zero)) != 0) {
                return EINVAL;
            }
            ctx.configured = false;
            return 0;
        }
        case 0x06:
            memset(rec, 0, sizeof(QueryWord));
            return 0;
        default:
            return ENOTTY;
    }
}

int DoS(Model& m, int fd, uint32_t nr, uint8_t* rec)
{
    (void)fd;
    switch (nr) {
        case 0x00: {
            MemAlloc req;
            memcpy(&req, rec, sizeof(req));
            uint64_t gpu = 0;
            if (req.mode == MEM_MODE_IMPORT) {
                // Gives the import named at offset 32 its GPU mapping, which the
                // model made at import time: the import becomes the allocation,
                // released by one free.
                auto it = m.allocations.find(req.requestedAddress);
                if (it == m.allocations.end() || !it->second.imported) {
                    return EINVAL;
                }
                gpu = it->first;
            } else {
                int err = NewMemory(m, req.mode, req.attrFlags, req.u.in.physPages, req.u.in.virtPages,
                                    req.requestedAddress, &gpu);
                if (err != 0) {
                    return err;
                }
            }
            req.u.gpuAddress = gpu;
            memcpy(rec, &req, sizeof(req));
            return 0;
        }
        case 0x01: {
            MemFree req;
            memcpy(&req, rec, sizeof(req));
            auto it = m.allocations.find(req.gpuAddress);
            if (it == m.allocations.end()) {
                return EINVAL;
            }
            if (--it->second.refs <= 0) {
                ReleaseAllocation(m, req.gpuAddress);
            }
            return 0;
        }
        case 0x02: {
            MemImport req;
            memcpy(&req, rec, sizeof(req));
            struct stat st;
            if (req.dmaBufFd < 0 || fstat(req.dmaBufFd, &st) != 0 || req.pages == 0 ||
                req.pages > RoundUpPages(static_cast<uint64_t>(st.st_size)) || req.pages > WINDOW_SIZE / PAGE) {
                return EINVAL;
            }
            if (req.address != 0) {
                Allocation* prev = FindAllocation(m, req.address);
                if (prev != nullptr && prev->gpu == req.address && prev->imported &&
                    prev->importDev == st.st_dev && prev->importIno == st.st_ino) {
                    ++prev->refs;
                    req.pages = prev->gpu;
                    memcpy(rec, &req, sizeof(req));
                    return 0;
                }
            }
            if (m.window == nullptr) {
                return ENOMEM;
            }
            uint64_t gpu = TakeRange(m, req.pages, 0);
            if (gpu == 0) {
                return ENOMEM;
            }
            int keep = fcntl(req.dmaBufFd, F_DUPFD_CLOEXEC, 0);
            if (keep < 0) {
                GiveRange(m, gpu, req.pages);
                return EMFILE;
            }
            Allocation a;
            a.gpu = gpu;
            a.mode = MEM_MODE_IMPORT;
            a.attr = req.attrFlags;
            a.physPages = req.pages;
            a.virtPages = req.pages;
            a.pieces.push_back(Piece{keep, 0, req.pages});
            a.imported = true;
            a.importDev = st.st_dev;
            a.importIno = st.st_ino;
            void* view = mmap(nullptr, req.pages * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, keep, 0);
            if (view == MAP_FAILED || !MapPieces(a, 0, req.pages, PROT_READ | PROT_WRITE)) {
                if (view != MAP_FAILED) {
                    munmap(view, req.pages * PAGE);
                }
                close(keep);
                Rereserve(gpu, req.pages * PAGE);
                GiveRange(m, gpu, req.pages);
                return ENOMEM;
            }
            a.view = static_cast<uint8_t*>(view);
            m.allocations[gpu] = a;
            req.address = gpu;
            req.pages = gpu;
            memcpy(rec, &req, sizeof(req));
            return 0;
        }
        case 0x03: {
            MemSync req;
            memcpy(&req, rec, sizeof(req));
            if (req.address == 0 || req.size == 0 ||
                (req.operation != MEM_SYNC_TO_DEVICE && req.operation != MEM_SYNC_TO_CPU)) {
                return EINVAL;
            }
            return 0;   // the model's memory is coherent
        }
        case 0x04: {
            MemQuery req;
            memcpy(&req, rec, sizeof(req));
            Allocation* a = FindAllocation(m, req.words[0]);
            if (a == nullptr) {
                return EINVAL;
            }
            req.words[0] = a->mode;
            req.words[1] = a->attr;
            req.words[2] = a->physPages;
            req.words[3] = a->virtPages;
            req.words[4] = a->gpu;
            req.committedPages = a->physPages;
            memcpy(rec, &req, sizeof(req));
            return 0;
        }
        case 0x05: {
            MemCommit req;
            memcpy(&req, rec, sizeof(req));
            Allocation* a = FindAllocation(m, req.gpuAddress);
            if (a == nullptr || req.value > a->virtPages) {
                return a == nullptr ? EINVAL : ENOMEM;
            }
            if (req.value > a->physPages) {
                a->physPages = req.value;
            }
            return 0;
        }
        case 0x06: {
            MemImportSize req;
            memcpy(&req, rec, sizeof(req));
            struct stat st;
            if (req.dmaBufFd < 0 || fstat(req.dmaBufFd, &st) != 0) {
                return EBADF;
            }
            req.pages = RoundUpPages(static_cast<uint64_t>(st.st_size));
            memcpy(rec, &req, sizeof(req));
            return 0;
        }
        case 0x07: {
            MemAlias req;
            memcpy(&req, rec, sizeof(req));
            uint64_t count = req.words[2];
            // Word 1 is the stride in pages: entry i starts at page i x stride
            // and the pages it leaves free (or all of them, for an entry
            // naming no memory) are fresh zeroed pages.  Stride 0 packs the
            // entries one after the other.
            uint64_t stride = req.words[1];
            if (count == 0 || count > MAX_ALIAS_ENTRIES || stride > WINDOW_SIZE / PAGE) {
                return EINVAL;
            }
            std::vector<MemAliasEntry> entries(count);
            if (!CopyIn(entries.data(), reinterpret_cast<const void*>(req.words[3]),
                        count * sizeof(MemAliasEntry))) {
                return EFAULT;
            }
            Allocation alias;
            uint64_t total = 0;
            auto dropPieces = [&alias]() {
                for (Piece& p : alias.pieces) {
                    close(p.memfd);
                }
            };
            auto addZeroPages = [&alias](uint64_t pages) {
                int memfd = memfd_create("krel-alias-hole", MFD_CLOEXEC);
                if (memfd < 0 || ftruncate(memfd, static_cast<off_t>(pages * PAGE)) != 0) {
                    if (memfd >= 0) {
                        close(memfd);
                    }
                    return false;
                }
                alias.pieces.push_back(Piece{memfd, 0, pages});
                return true;
            };
            for (const MemAliasEntry& e : entries) {
                if (stride != 0 && e.address == ALIAS_EMPTY_ENTRY) {
                    if (!addZeroPages(stride)) {
                        dropPieces();
                        return ENOMEM;
                    }
                    total += stride;
                    continue;
                }
                Allocation* src = FindAllocation(m, e.address);
                if (src == nullptr || e.address % PAGE != 0 || e.pages == 0 || src->pieces.size() != 1 ||
                    (stride != 0 && e.pages > stride)) {
                    dropPieces();
                    return EINVAL;
                }
                uint64_t first = (e.address - src->gpu) / PAGE;
                if (e.pageOffset > src->virtPages || e.pages > src->virtPages - e.pageOffset ||
                    first + e.pageOffset + e.pages > src->virtPages) {
                    dropPieces();
                    return EINVAL;
                }
                int keep = fcntl(src->pieces[0].memfd, F_DUPFD_CLOEXEC, 0);
                if (keep < 0) {
                    dropPieces();
                    return EMFILE;
                }
                alias.pieces.push_back(Piece{keep, src->pieces[0].fileOffset + (first + e.pageOffset) * PAGE,
                                             e.pages});
                total += e.pages;
                if (stride != 0 && e.pages < stride) {
                    if (!addZeroPages(stride - e.pages)) {
                        dropPieces();
                        return ENOMEM;
                    }
                    total += stride - e.pages;
                }
            }
            uint64_t gpu = total <= WINDOW_SIZE / PAGE ? TakeRange(m, total, 0) : 0;
            alias.gpu = gpu;
            alias.mode = req.words[0];
            alias.attr = req.words[0];
            alias.physPages = total;
            alias.virtPages = total;
            if (gpu == 0 || !MapPieces(alias, 0, total, PROT_READ | PROT_WRITE)) {
                for (Piece& p : alias.pieces) {
                    close(p.memfd);
                }
                if (gpu != 0) {
                    Rereserve(gpu, total * PAGE);
                    GiveRange(m, gpu, total);
                }
                return ENOMEM;
            }
            m.allocations[gpu] = alias;
            req.words[0] = gpu;
            req.words[1] = total;
            memcpy(rec, &req, sizeof(req));
            return 0;
        }
        case 0x08: {
            MemProfile req;
            memcpy(&req, rec, sizeof(req));
            if (req.textAddress == 0 || req.length == 0 || req.length > MAX_PROFILE_BYTES) {
                return EINVAL;
            }
            std::vector<uint8_t> text(req.length);
            if (!CopyIn(text.data(), reinterpret_cast<const void*>(req.textAddress), req.length)) {
                return EFAULT;
            }
            m.profileText.swap(text);
            return 0;
        }
        case 0x09: {
            MemTranslate req;
            memcpy(&req, rec, sizeof(req));
            if (FindAllocation(m, req.words[0]) == nullptr) {
                return EINVAL;
            }
            // The page's mmap offset is its GPU address.
            req.words[0] &= ~(PAGE - 1);
            memcpy(rec, &req, sizeof(req));
            return 0;
        }
        case 0x0a: {
            MemSparseBind req;
            memcpy(&req, rec, sizeof(req));
            Allocation* sparse = FindAllocation(m, req.sparseAddress);
            Allocation* backing = FindAllocation(m, req.backingAddress);
            if (sparse == nullptr || backing == nullptr || req.pages == 0 || backing->pieces.size() != 1 ||
                req.sparseAddress % PAGE != 0 || req.backingAddress % PAGE != 0 ||
                req.pages > sparse->virtPages - (req.sparseAddress - sparse->gpu) / PAGE ||
                req.pages > backing->virtPages - (req.backingAddress - backing->gpu) / PAGE) {
                return EINVAL;
            }
            void* want = reinterpret_cast<void*>(req.sparseAddress);
            if (mmap(want, req.pages * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                     backing->pieces[0].memfd,
                     static_cast<off_t>(backing->pieces[0].fileOffset + req.backingAddress - backing->gpu)) !=
                want) {
                return ENOMEM;
            }
            return 0;
        }
        case 0x0b: {
            MemSparseUnbind req;
            memcpy(&req, rec, sizeof(req));
            Allocation* sparse = FindAllocation(m, req.gpuAddress);
            if (sparse == nullptr || req.pages == 0 || req.gpuAddress % PAGE != 0 ||
                req.pages > sparse->virtPages - (req.gpuAddress - sparse->gpu) / PAGE) {
                return EINVAL;
            }
            return MapPieces(*sparse, (req.gpuAddress - sparse->gpu) / PAGE, req.pages, PROT_READ | PROT_WRITE)
                       ? 0
                       : ENOMEM;
        }
        case 0x0c: {
            MemAttrChange req;
            memcpy(&req, rec, sizeof(req));
            Allocation* a = FindAllocation(m, req.gpuAddress);
            if (a == nullptr) {
                return EINVAL;
            }
            a->attr = req.attrFlags;
            return 0;
        }
        case 0x0d:
            return 0;
        case 0x0e: {
            AddressWindow req;
            memcpy(&req, rec, sizeof(req));
            if (req.word0 == WINDOW_OP_JOIN) {
                ++m.windowUsers;
            } else if (req.word0 == WINDOW_OP_LEAVE) {
                if (m.windowUsers <= 0) {
                    return EINVAL;
                }
                --m.windowUsers;
            } else if (req.word0 != WINDOW_OP_QUERY) {
                return EINVAL;
            }
            req.word0 = reinterpret_cast<uint64_t>(m.window);
            req.users = m.windowUsers;
            memcpy(rec, &req, sizeof(req));
            return 0;
        }
        default:
            return ENOTTY;
    }
}

int DoT(Model& m, int fd, Context& ctx, uint32_t nr, uint8_t* rec)
{
    switch (nr) {
        case 0x00: {
            QueueCreate req;
            memcpy(&req, rec, sizeof(req));
            // The Vulkan driver names its work soft queue at offset 8; the GLES
            // layer, which has none, passes a constant there.
            auto sq = ctx.softQueues.find(req.in.workSoftQueueId);
            bool hasWorkQueue = sq != ctx.softQueues.end() && sq->second.direction == SOFTQ_DIR_TO_KERNEL;
            if (req.in.ringSize != CMD_RING_SIZE || req.in.zero0 != 0 || req.in.zero1 != 0 || req.in.zero2 != 0) {
                return EINVAL;
            }
            HwQueue q;
            q.id = m.nextQueueId++;
            q.ownerFd = fd;
            q.workSq = hasWorkQueue ? req.in.workSoftQueueId : UINT32_MAX;
            q.driverPage = NewArea(m, PAGE, fd);
            q.kernelPage = NewArea(m, PAGE, fd);
            q.ring = NewArea(m, CMD_RING_SIZE, fd);
            if (q.driverPage == 0 || q.kernelPage == 0 || q.ring == 0) {
                DropArea(m, q.driverPage);
                DropArea(m, q.kernelPage);
                DropArea(m, q.ring);
                return ENOMEM;
            }
            m.queues[q.id] = q;
            memset(rec, 0, sizeof(req));
            req.out.driverPageOffset = q.driverPage;
            req.out.kernelPageOffset = q.kernelPage;
            req.out.queueId = q.id;
            req.out.unused = 0;
            req.out.ringOffset = q.ring;
            memcpy(rec, &req, sizeof(req));
            return 0;
        }
        case 0x01:
        case 0x02:
        case 0x05: {
            uint32_t id;
            memcpy(&id, rec, sizeof(id));
            HwQueue* q = OwnQueue(m, fd, id);
            if (q == nullptr) {
                return EINVAL;
            }
            if (nr == 0x01) {
                DropQueue(m, id);
            } else if (nr == 0x02) {
                auto sq = ctx.softQueues.find(q->workSq);
                if (sq != ctx.softQueues.end()) {
                    RunWorkQueue(m, fd, sq->second);
                }
                RunRing(m, *q);
            } else {
                // The driver has reset both rings to entry 0: the kernel drops
                // the work it had not run and starts there too.
                auto sq = ctx.softQueues.find(q->workSq);
                if (sq != ctx.softQueues.end()) {
                    if (uint8_t* ctrl = AreaView(m, sq->second.ctrlOffset)) {
                        Store<uint32_t>(ctrl, SQ_CTRL_CONSUMER, 0);
                    }
                }
                Store<uint32_t>(AreaView(m, q->kernelPage), CQ_KPAGE_FAULT, 0);
            }
            return 0;
        }
        case 0x03: {
            SemAreaCreate req;
            memcpy(&req, rec, sizeof(req));
            // The GLES layer asks for an area of twice the size.
            if ((req.in.size != SEM_AREA_SIZE && req.in.size != 2 * SEM_AREA_SIZE) || req.in.zero != 0) {
                return EINVAL;
            }
            if (ctx.semArea != 0) {
                return EBUSY;
            }
            uint64_t offset = NewArea(m, req.in.size, fd);
            if (offset == 0) {
                return ENOMEM;
            }
            ctx.semArea = offset;
            req.mmapOffset = offset;
            memcpy(rec, &req, sizeof(req));
            return 0;
        }
        case 0x04: {
            SemAreaDestroy req;
            memcpy(&req, rec, sizeof(req));
            if (ctx.semArea == 0 || m.areas.count(ctx.semArea) == 0 || req.size != m.areas[ctx.semArea].size) {
                return EINVAL;
            }
            DropArea(m, ctx.semArea);
            ctx.semArea = 0;
            return 0;
        }
        case 0x06:
        case 0x07:
        case 0x09:
        case 0x8a:
        case 0x8c:
        case 0x8d:
        case 0x8f:
            return 0;   // hints and settings the model has no use for
        case 0x83: {
            FenceWait req;
            memcpy(&req, rec, sizeof(req));
            if (DevicePtr(m, req.semAddress, sizeof(uint64_t)) == nullptr || req.syncFd < 0) {
                return EINVAL;
            }
            int keep = fcntl(req.syncFd, F_DUPFD_CLOEXEC, 0);
            if (keep < 0) {
                return EBADF;
            }
            m.fenceImports.push_back(FenceImportWait{req.semAddress, req.target, req.token, keep, fd});
            Pump(m);
            return 0;
        }
        case 0x84:
        case 0x88: {
            FenceTrigger req;
            memcpy(&req, rec, sizeof(req));
            if (nr == 0x88 && req.token != FENCE_NO_TOKEN) {
                return EINVAL;
            }
            int out = -1;
            int err = NewSyncFile(m, req.semAddress, req.target, &out);
            if (err != 0) {
                return err;
            }
            int32_t fdOut = out;
            memcpy(rec, &fdOut, sizeof(fdOut));
            return 0;
        }
        case 0x85: {
            uint32_t id;
            memcpy(&id, rec, sizeof(id));
            auto sq = ctx.softQueues.find(id);
            if (sq == ctx.softQueues.end() || sq->second.direction != SOFTQ_DIR_TO_DRIVER ||
                sq->second.entrySize != sizeof(CompletionRecord)) {
                return EINVAL;
            }
            ctx.completionQueue = id;
            return 0;
        }
        case 0x86: {
            uint32_t value;
            memcpy(&value, rec, sizeof(value));
            if (value == HANDLER_WAKE) {
                WakeFd(fd);
            } else if (value == HANDLER_JOINED) {
                if (ctx.records.empty()) {
                    DrainFd(fd);
                }
            } else {
                return EINVAL;
            }
            return 0;
        }
        case 0x89: {
            int32_t sync;
            memcpy(&sync, rec, sizeof(sync));
            return sync >= 0 && fcntl(sync, F_GETFD) >= 0 ? 0 : EBADF;
        }
        case 0x8b: {
            TokenProtect req;
            memcpy(&req, rec, sizeof(req));
            return req.token == 0 || req.token >= 4096 ? EINVAL : 0;
        }
        case 0x8e: {
            uint32_t token;
            memcpy(&token, rec, sizeof(token));
            return token == 0 || token >= 4096 ? EINVAL : 0;
        }
        default:
            return ENOTTY;
    }
}

int DoP(uint32_t nr, uint8_t* rec)
{
    switch (nr) {
        case 0x07: {
            TimelineEvent req;
            memcpy(&req, rec, sizeof(req));
            return req.kind == TIMELINE_EVENT_SUBMIT || req.kind == TIMELINE_EVENT_CMDBUF_BUILD ? 0 : EINVAL;
        }
        case 0x08:
            return rec[0] <= 1 ? 0 : EINVAL;
        case 0x09: {
            TimelineBuffer req;
            memcpy(&req, rec, sizeof(req));
            if (req.address == 0 || req.size == 0 || req.size > MAX_TIMELINE_BYTES) {
                return EINVAL;
            }
            std::vector<uint8_t> empty(req.size, 0);   // no events recorded
            return CopyOut(reinterpret_cast<void*>(req.address), empty.data(), req.size) ? 0 : EFAULT;
        }
        case 0x0a: {
            ChainIdBuffers out{};
            for (uint32_t i = 0; i < 3; ++i) {
                out.entry[i].value = 0x1000ULL * (i + 1);
            }
            memcpy(rec, &out, sizeof(out));
            return 0;
        }
        default:
            return ENOTTY;
    }
}

// Every command word of the ABI; anything else is refused with ENOTTY.
bool KnownCommand(uint32_t cmd)
{
    // Never destroyed: library unload hooks still send commands after the
    // process's static destructors ran.
    static const std::set<uint32_t>& known = *new std::set<uint32_t>{
        CMD_DRIVER_INFO, CMD_CONTEXT_CONFIG, CMD_SOFTQ_CREATE, CMD_SOFTQ_NOTIFY, CMD_CONTEXT_TEARDOWN,
        CMD_QUERY_WORD, CMD_MEM_ALLOC, CMD_MEM_FREE, CMD_MEM_IMPORT, CMD_MEM_SYNC, CMD_MEM_QUERY,
        CMD_MEM_COMMIT, CMD_MEM_IMPORT_SIZE, CMD_MEM_ALIAS, CMD_MEM_PROFILE, CMD_MEM_TRANSLATE,
        CMD_MEM_SPARSE_BIND, CMD_MEM_SPARSE_UNBIND, CMD_MEM_ATTR_CHANGE, CMD_MEM_PGID_ATTR,
        CMD_ADDRESS_WINDOW, CMD_QUEUE_CREATE, CMD_QUEUE_DESTROY, CMD_QUEUE_DISPATCH, CMD_SEM_AREA_CREATE,
        CMD_SEM_AREA_DESTROY, CMD_QUEUE_RECOVER, CMD_QUEUE_SETUP, CMD_QUEUE_WORD_07, CMD_QUEUE_WORD_09,
        CMD_FENCE_WAIT, CMD_FENCE_TRIGGER_CHAINED, CMD_COMPLETION_REGISTER, CMD_HANDLER_CONTROL,
        CMD_FENCE_TRIGGER, CMD_FENCE_IMPORT, CMD_SC_POLICY_UPDATE, CMD_TOKEN_PROTECT, CMD_FREQ_HINT,
        CMD_PROFILING_CONFIG, CMD_TOP_NOTIFY, CMD_QUEUE_WORD_8F, CMD_TIMELINE_EVENT, CMD_TIMELINE_ENABLE,
        CMD_TIMELINE_BUFFER, CMD_CHAIN_ID_BUFFERS,
    };
    return known.count(cmd) != 0 || GlesEventKnows(cmd);
}

void LogCommand(Model& m, uint32_t cmd, const uint8_t* rec, size_t size)
{
    CommandRecord& entry = m.commands[cmd];
    ++entry.count;
    entry.last.assign(rec, rec + size);
    uint32_t first = 0;
    memcpy(&first, rec, size < sizeof(first) ? size : sizeof(first));
    m.recent.push_back({cmd, first});
    if (m.recent.size() > COMMAND_LOG_CAPACITY) {
        m.recent.pop_front();
    }
}

}  // namespace

// ---- seam entry points ------------------------------------------------------

bool ModelOwnsFd(int fd)
{
    Model& m = M();
    if (fd < 0 || m.fdCount.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m.lock);
    return m.contexts.count(fd) != 0;
}

char* ModelRealpath(const char* path, char* resolved)
{
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (strcmp(path, MODEL_NODE) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    if (resolved == nullptr) {
        return strdup(MODEL_NODE);
    }
    memcpy(resolved, MODEL_NODE, strlen(MODEL_NODE) + 1);
    return resolved;
}

int ModelOpen(const char* path, int flags)
{
    if (path == nullptr || strcmp(path, MODEL_NODE) != 0) {
        errno = ENOENT;
        return -1;
    }
    if ((flags & O_ACCMODE) != O_RDWR) {
        errno = EACCES;
        return -1;
    }
    int efd = eventfd(0, EFD_NONBLOCK | ((flags & O_CLOEXEC) != 0 ? EFD_CLOEXEC : 0));
    if (efd < 0) {
        return -1;
    }
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    m.contexts[efd] = Context{};
    m.fdCount.fetch_add(1, std::memory_order_release);
    return efd;
}

int ModelClose(int fd)
{
    Model& m = M();
    {
        std::lock_guard<std::mutex> guard(m.lock);
        auto it = m.contexts.find(fd);
        if (it != m.contexts.end()) {
            Context& ctx = it->second;
            while (!ctx.softQueues.empty()) {
                DropSoftQueue(m, ctx, ctx.softQueues.begin()->first);
            }
            DropArea(m, ctx.semArea);
            std::vector<uint32_t> owned;
            for (auto& q : m.queues) {
                if (q.second.ownerFd == fd) {
                    owned.push_back(q.first);
                }
            }
            for (uint32_t id : owned) {
                DropQueue(m, id);
            }
            for (size_t i = 0; i < m.fenceImports.size();) {
                if (m.fenceImports[i].ownerFd == fd) {
                    close(m.fenceImports[i].fd);
                    m.fenceImports.erase(m.fenceImports.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
            GlesEventDrop(fd);
            m.contexts.erase(it);
            m.fdCount.fetch_sub(1, std::memory_order_release);
        }
    }
    return close(fd);
}

int ModelIoctl(int fd, unsigned long cmdLong, void* record)
{
    Model& m = M();
    uint32_t cmd = static_cast<uint32_t>(cmdLong);
    std::lock_guard<std::mutex> guard(m.lock);
    auto ctx = m.contexts.find(fd);
    if (ctx == m.contexts.end()) {
        errno = EBADF;
        return -1;
    }
    if (cmdLong > UINT32_MAX || !KnownCommand(cmd)) {
        errno = ENOTTY;
        return -1;
    }
    size_t size = IocSize(cmd);
    uint8_t rec[128] = {};
    uint32_t dir = IocDir(cmd);
    if ((dir & IOC_DIR_W) != 0 && !CopyIn(rec, record, size)) {
        errno = EFAULT;
        return -1;
    }
    LogCommand(m, cmd, rec, size);

    int injected = 0;
    if (m.failures.Take(cmd, injected)) {
        errno = injected;
        return -1;
    }

    Pump(m);
    int err = ENOTTY;
    switch (IocType(cmd)) {
        case IOC_TYPE_Q: err = DoQ(m, fd, ctx->second, IocNr(cmd), rec); break;
        case IOC_TYPE_S: err = DoS(m, fd, IocNr(cmd), rec); break;
        case IOC_TYPE_T: err = DoT(m, fd, ctx->second, IocNr(cmd), rec); break;
        case IOC_TYPE_P: err = DoP(IocNr(cmd), rec); break;
        case IOC_TYPE_GLES_EVENT: err = GlesEventCommand(EventHost(m), fd, cmd, rec); break;
        default: break;
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    // Some W commands answer in their record too (the chained fence trigger);
    // every answer stays within the record's own size.
    bool answers = (dir & IOC_DIR_R) != 0 || cmd == CMD_FENCE_TRIGGER_CHAINED;
    if (answers && !CopyOut(record, rec, size)) {
        errno = EFAULT;
        return -1;
    }
    return 0;
}

void* ModelMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offsetSigned)
{
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    if (m.mmapSkips > 0) {
        --m.mmapSkips;
    } else if (m.mmapFailures > 0) {
        --m.mmapFailures;
        errno = ENOMEM;
        return MAP_FAILED;
    }
    uint64_t offset = static_cast<uint64_t>(offsetSigned);
    if (length == 0 || (flags & MAP_SHARED) == 0 || offset % PAGE != 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (offset == WINDOW_MMAP_OFFSET) {
        if (length != WINDOW_SIZE || m.window != nullptr) {
            errno = m.window != nullptr ? EBUSY : EINVAL;
            return MAP_FAILED;
        }
        void* window = ReserveWindow();
        if (window == nullptr) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
        m.window = static_cast<uint8_t*>(window);
        m.windowFree.clear();
        // The first page stays unused so that no GPU address is the window's base.
        m.windowFree[reinterpret_cast<uint64_t>(window) + PAGE] = WINDOW_SIZE / PAGE - 1;
        return window;
    }
    auto area = m.areas.find(offset);
    if (area != m.areas.end()) {
        if (area->second.ownerFd != fd || length > area->second.size) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        void* view = mmap(addr, length, prot, flags, area->second.memfd, 0);
        if (view != MAP_FAILED) {
            m.areaViews[reinterpret_cast<uintptr_t>(view)] = {offset, length};
        }
        return view;
    }
    Allocation* a = FindAllocation(m, offset);
    if (a != nullptr) {
        uint64_t firstPage = (offset - a->gpu) / PAGE;
        uint64_t pages = RoundUpPages(length);
        // Every mapping of the range shares its address: a narrower one must
        // not take access away from the mappings still alive.
        int wanted = prot & (PROT_READ | PROT_WRITE);
        if (a->cpuMaps > 0) {
            wanted |= a->cpuProt;
        }
        if (pages > a->virtPages - firstPage || !MapPieces(*a, firstPage, pages, wanted)) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        a->cpuProt = wanted;
        ++a->cpuMaps;
        return reinterpret_cast<void*>(offset);
    }
    errno = EINVAL;
    return MAP_FAILED;
}

bool ModelMunmap(void* addr, size_t length, int* result)
{
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    if (m.contexts.empty() && m.window == nullptr && m.areaViews.empty()) {
        return false;
    }
    uint64_t address = reinterpret_cast<uint64_t>(addr);
    if (m.window != nullptr && addr == m.window && length == WINDOW_SIZE) {
        std::vector<uint64_t> inside;
        for (auto& a : m.allocations) {
            if (InWindow(m, a.first, a.second.virtPages * PAGE)) {
                inside.push_back(a.first);
            }
        }
        for (uint64_t gpu : inside) {
            ReleaseAllocation(m, gpu);
        }
        *result = munmap(addr, length);
        m.window = nullptr;
        m.windowFree.clear();
        return true;
    }
    if (InWindow(m, address, length)) {
        // A driver view inside the window goes; the address range stays reserved.
        if (address % PAGE != 0) {
            errno = EINVAL;
            *result = -1;
            return true;
        }
        *result = 0;
        Allocation* a = FindAllocation(m, address);
        if (a != nullptr && a->cpuMaps > 0 && --a->cpuMaps > 0) {
            return true;   // another mapping of the same pages still lives
        }
        if (a != nullptr && a->mode == MEM_MODE_ALLOC_AND_MAP && address == a->gpu &&
            RoundUpPages(length) >= a->virtPages) {
            // Memory mapped at allocation is released by unmapping it: its
            // GPU address is the mapping's address and no free follows.
            ReleaseAllocation(m, a->gpu);
            return true;
        }
        Rereserve(address, RoundUpPages(length) * PAGE);
        return true;
    }
    auto view = m.areaViews.find(static_cast<uintptr_t>(address));
    if (view != m.areaViews.end()) {
        uint64_t offset = view->second.first;
        m.areaViews.erase(view);
        *result = munmap(addr, length);
        ReleaseUnmappedSoftQueue(m, offset);
        return true;
    }
    return false;
}

ssize_t ModelRead(int fd, void* buffer, size_t count)
{
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    Pump(m);
    auto it = m.contexts.find(fd);
    if (it == m.contexts.end()) {
        errno = EBADF;
        return -1;
    }
    std::deque<CompletionRecord>& records = it->second.records;
    if (records.empty()) {
        DrainFd(fd);
        errno = EAGAIN;
        return -1;
    }
    size_t n = count / sizeof(CompletionRecord);
    if (n > records.size()) {
        n = records.size();
    }
    if (n == 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<CompletionRecord> out(records.begin(), records.begin() + static_cast<long>(n));
    if (!CopyOut(buffer, out.data(), n * sizeof(CompletionRecord))) {
        errno = EFAULT;
        return -1;
    }
    records.erase(records.begin(), records.begin() + static_cast<long>(n));
    if (records.empty()) {
        DrainFd(fd);
    }
    return static_cast<ssize_t>(n * sizeof(CompletionRecord));
}

int ModelFstat(int fd, struct stat* st)
{
    if (fstat(fd, st) != 0) {
        return -1;
    }
    // The node is a character device, as the GLES layer checks.
    st->st_mode = (st->st_mode & ~S_IFMT) | S_IFCHR;
    return 0;
}

}  // namespace Kmd

// ---- test API -------------------------------------------------------------------

using Kmd::M;

extern "C" {

void KmdModelResetLog(void)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    m.failures.Clear();
    m.mmapFailures = 0;
    m.mmapSkips = 0;
    m.commands.clear();
    m.recent.clear();
}

void KmdModelFailCommand(uint32_t cmd, int times, int err)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    m.failures.Arm(cmd, times, err);
}

void KmdModelFailMmap(int times)
{
    KmdModelFailMmapAfter(0, times);
}

void KmdModelFailMmapAfter(int skip, int times)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    m.mmapSkips = skip;
    m.mmapFailures = times;
}

size_t KmdModelCommandCount(uint32_t cmd)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.commands.find(cmd);
    return it == m.commands.end() ? 0 : it->second.count;
}

int KmdModelLastRecord(uint32_t cmd, void* out, size_t size)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.commands.find(cmd);
    if (it == m.commands.end()) {
        return 0;
    }
    size_t n = size < it->second.last.size() ? size : it->second.last.size();
    memcpy(out, it->second.last.data(), n);
    return 1;
}

int KmdModelRecentCommand(size_t n, uint32_t* cmd, uint32_t* firstWord)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    if (n >= m.recent.size()) {
        return 0;
    }
    const auto& entry = m.recent[m.recent.size() - 1 - n];
    *cmd = entry.first;
    *firstWord = entry.second;
    return 1;
}

void* KmdModelWindow(int64_t* users)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    if (users != nullptr) {
        *users = m.windowUsers;
    }
    return m.window;
}

size_t KmdModelAllocationCount(void)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.allocations.size();
}

int KmdModelSetQueueFault(uint32_t queueId, uint32_t value)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.queues.find(queueId);
    if (it == m.queues.end()) {
        return 0;
    }
    Kmd::Store<uint32_t>(Kmd::AreaView(m, it->second.kernelPage), Kmd::CQ_KPAGE_FAULT, value);
    if (value != 0) {
        Kmd::PostRecord(m, it->second.ownerFd, Kmd::COMPLETION_KIND_DEVICE_ERROR, Kmd::COMPLETION_TOKEN_DEVICE);
    }
    return 1;
}

int KmdModelQueueIndices(uint32_t queueId, uint32_t* readIndex, uint32_t* writeIndex)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.queues.find(queueId);
    if (it == m.queues.end()) {
        return 0;
    }
    const uint8_t* page = Kmd::AreaView(m, it->second.driverPage);
    *readIndex = Kmd::Load<uint32_t>(page, Kmd::CQ_PAGE_READ_INDEX);
    *writeIndex = Kmd::Load<uint32_t>(page, Kmd::CQ_PAGE_WRITE_INDEX);
    return 1;
}

uint64_t KmdModelQueueConsumed(uint32_t queueId)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.queues.find(queueId);
    return it == m.queues.end() ? 0 : it->second.consumed;
}

int KmdModelPostRecord(int fd, uint32_t kind, uint32_t token)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    if (m.contexts.count(fd) == 0) {
        return 0;
    }
    Kmd::PostRecord(m, fd, kind, token);
    return 1;
}

int KmdModelSignal(uint64_t semAddress, uint64_t value, uint32_t token)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    if (Kmd::DevicePtr(m, semAddress, sizeof(uint64_t)) == nullptr) {
        return 0;
    }
    Kmd::SetWord(m, semAddress, value, token, -1);
    return 1;
}

void KmdModelPump(void)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    Kmd::Pump(m);
}

}  // extern "C"

size_t KmdModelEventAttachments(void)
{
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    return Kmd::GlesEventAttachments();
}
