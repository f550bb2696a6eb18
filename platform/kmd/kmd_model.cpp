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
//
// This file holds the state and what every command family shares; the
// commands themselves are in kmd_model_<family>.cpp behind the table of
// kmd_model_commands.cpp, and the device node's file operations in
// kmd_model_node.cpp.
#include "platform/kmd/kmd_model_state.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "umd/utils/core/bits.h"

namespace Kmd {
namespace {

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

}  // namespace

Model& M()
{
    static Model* model = [] {
        Model* made = new Model();
        RegisterForkHandlers();
        return made;
    }();
    return *model;
}

namespace {

// The process the records are copied within.  getpid is a system call
// every time, and every command copies its record in and most copy it back;
// the model knows its process already (a forked child is told again).
pid_t OwnPid()
{
    Model& m = M();
    if (m.pid == 0) {
        m.pid = getpid();
    }
    return m.pid;
}

}  // namespace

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
    return process_vm_readv(OwnPid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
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
    if (process_vm_writev(OwnPid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
        return false;
    }
    // The system call proved the range writable, but memcheck does not see
    // it write into this process: copied again in plain view, the bytes
    // carry the definedness of their source: a record or answer the driver
    // reads counts as written, and a byte the model never set shows up.
    memcpy(dst, src, size);
    return true;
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

// ---- wake-ups given after the lock ---------------------------------------------------

namespace {
thread_local WakeScope* t_wakeScope = nullptr;
}  // namespace

WakeScope::WakeScope() : m_outer(t_wakeScope)
{
    t_wakeScope = this;
}

WakeScope::~WakeScope()
{
    Flush();
    t_wakeScope = m_outer;
}

WakeScope* WakeScope::Current()
{
    return t_wakeScope;
}

void WakeScope::Flush()
{
    for (auto& executor : m_kicks) {
        executor->wake.notify_all();
    }
    m_kicks.clear();
}

// ---- areas -----------------------------------------------------------------------

namespace {

// The lowest free range of mmap offsets that holds `bytes`.  Offsets of
// dropped areas are given out again, except while the driver still has a
// view of one mapped; a gap page keeps neighbouring areas' offsets apart.
uint64_t FindAreaOffset(const Model& m, uint64_t bytes)
{
    std::vector<std::pair<uint64_t, uint64_t>> taken;   // [start, end + gap page)
    taken.reserve(m.areas.size() + m.areaViews.size());
    for (const auto& area : m.areas) {
        taken.emplace_back(area.first, area.first + area.second.size + PAGE);
    }
    for (const auto& view : m.areaViews) {
        taken.emplace_back(view.second.first, view.second.first + RoundUpPages(view.second.second) * PAGE + PAGE);
    }
    std::sort(taken.begin(), taken.end());
    uint64_t cursor = AREA_OFFSET_BASE;
    for (const auto& range : taken) {
        if (range.first >= cursor && range.first - cursor >= bytes + PAGE) {
            break;
        }
        cursor = std::max(cursor, range.second);
    }
    return cursor < AREA_OFFSET_LIMIT && AREA_OFFSET_LIMIT - cursor > bytes ? cursor : 0;
}

}  // namespace

namespace {

constexpr uint64_t AREA_SPAN = AREA_OFFSET_LIMIT - AREA_OFFSET_BASE;

bool OpenAreaFile(Model& m)
{
    if (m.areaFd >= 0) {
        return true;
    }
    int memfd = memfd_create("krel-kernel-areas", MFD_CLOEXEC);
    if (memfd < 0) {
        return false;
    }
    if (ftruncate(memfd, static_cast<off_t>(AREA_SPAN)) != 0) {
        close(memfd);
        return false;
    }
    void* view = mmap(nullptr, AREA_SPAN, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, memfd, 0);
    if (view == MAP_FAILED) {
        close(memfd);
        return false;
    }
    m.areaFd = memfd;
    m.areaBase = static_cast<uint8_t*>(view);
    return true;
}

// Zeroes what dropped areas left in [offset, offset + bytes).
void ZeroReusedRange(Model& m, uint64_t offset, uint64_t bytes)
{
    const uint64_t end = offset + bytes;
    for (auto it = m.areaDirty.begin(); it != m.areaDirty.end();) {
        const uint64_t from = it->first;
        const uint64_t to = it->first + it->second;
        if (to <= offset || from >= end) {
            ++it;
            continue;
        }
        const uint64_t zeroFrom = std::max(from, offset);
        const uint64_t zeroTo = std::min(to, end);
        memset(m.areaBase + (zeroFrom - AREA_OFFSET_BASE), 0, zeroTo - zeroFrom);
        it = m.areaDirty.erase(it);
        if (from < zeroFrom) {
            m.areaDirty[from] = zeroFrom - from;
        }
        if (zeroTo < to) {
            m.areaDirty[zeroTo] = to - zeroTo;   // lies beyond the range: not met again
        }
    }
}

}  // namespace

uint64_t NewArea(Model& m, uint64_t size, int ownerFd)
{
    uint64_t bytes = RoundUpPages(size) * PAGE;
    uint64_t offset = FindAreaOffset(m, bytes);
    if (offset == 0 || !OpenAreaFile(m)) {
        return 0;
    }
    ZeroReusedRange(m, offset, bytes);
    Area area;
    area.size = bytes;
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
    m.areaDirty[offset] = it->second.size;
    m.areas.erase(it);
    CloseAreaFileIfUnused(m);
}

void CloseAreaFileIfUnused(Model& m)
{
    if (m.areaFd < 0 || !m.areas.empty() || !m.areaViews.empty()) {
        return;
    }
    munmap(m.areaBase, AREA_SPAN);
    close(m.areaFd);
    m.areaBase = nullptr;
    m.areaFd = -1;
    m.areaDirty.clear();
}

uint8_t* AreaView(Model& m, uint64_t offset)
{
    return m.areas.count(offset) == 0 ? nullptr : m.areaBase + (offset - AREA_OFFSET_BASE);
}

// ---- the address window ----------------------------------------------------------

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

// ---- memory ----------------------------------------------------------------------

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
    m.jitMemory.erase(gpu);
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
    // At its GPU address the memory is as accessible to the CPU as its
    // attributes say: memory without CPU access cannot be written there
    // until the driver maps it.  The model itself uses its private view,
    // made when it first needs it.
    int cpuProt = ((attr & MEM_ATTR_CPU_READ) != 0 ? PROT_READ : 0) | ((attr & MEM_ATTR_CPU_WRITE) != 0 ? PROT_WRITE : 0);
    a.baseProt = cpuProt;
    if (!MapPieces(a, 0, virt, cpuProt)) {
        close(memfd);
        Rereserve(gpu, virt * PAGE);
        GiveRange(m, gpu, virt);
        return ENOMEM;
    }
    a.lazyView = true;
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
        if (a->view == nullptr && a->lazyView) {
            const Piece& piece = a->pieces[0];
            void* view = mmap(nullptr, a->virtPages * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, piece.memfd,
                              static_cast<off_t>(piece.fileOffset));
            if (view == MAP_FAILED) {
                return nullptr;
            }
            a->view = static_cast<uint8_t*>(view);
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

// ---- completion records and sync files -------------------------------------------

void PostRecord(Model& m, int fd, uint32_t kind, uint32_t token)
{
    auto it = m.contexts.find(fd);
    if (it == m.contexts.end()) {
        return;
    }
    // A context that uses a completion queue gets records only while one is
    // registered; the kernel keeps none for a queue to come.
    if (it->second.completionQueueUsed && it->second.completionQueue == UINT32_MAX) {
        return;
    }
    // The descriptor stays readable until the last record is read: only
    // the first record of a batch has to write it.
    const bool first = it->second.records.empty();
    it->second.records.push_back(CompletionRecord{kind, token, 0});
    if (!first) {
        return;
    }
    // Written at once, under the lock: a record the descriptor does not
    // yet announce would let the reader's empty poll after a loss pass for
    // "everything read", as the kernel never allows.
    WakeFd(fd);
}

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
            const uint32_t token = s.token;
            const int owner = s.ownerFd;
            m.syncFiles.erase(m.syncFiles.begin() + static_cast<long>(i));
            if (token != 0 && owner >= 0) {
                PostSignal(m, owner, token);
            }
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
    ++m.progress;
    PostSignal(m, ownerFd, token);
    FireSyncFiles(m);
}

int NewSyncFile(Model& m, uint64_t semAddress, uint64_t target, int* fdOut, uint32_t token, int ownerFd)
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
    m.syncFiles.push_back(SyncFile{semAddress, target, keep, token, ownerFd});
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

bool WaitsPending(Model& m)
{
    return !m.syncFiles.empty() || !m.fenceImports.empty() || GlesEventWaiting();
}

void Pump(Model& m)
{
    PumpWaits(m);
    KickStalledExecutors(m);
    EnsureWatcher(m);
}

void PumpWaits(Model& m)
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
    FireSyncFiles(m);
}

void CommandLog::Add(uint32_t cmd, const uint8_t* rec, size_t size)
{
    CommandRecord& entry = commands[cmd];
    ++entry.count;
    entry.last.assign(rec, rec + size);
    uint32_t first = 0;
    memcpy(&first, rec, size < sizeof(first) ? size : sizeof(first));
    if (recent.size() < COMMAND_LOG_CAPACITY) {
        recent.reserve(COMMAND_LOG_CAPACITY);
        recent.push_back({cmd, first});
    } else {
        recent[recentNext] = {cmd, first};
        recentNext = (recentNext + 1) % COMMAND_LOG_CAPACITY;
    }
}

void LogCommand(Model& m, int fd, uint32_t cmd, const uint8_t* rec, size_t size)
{
    for (auto& entry : m.logScopes) {
        LogScope& scope = entry.second;
        if (scope.counting && (scope.fd < 0 || scope.fd == fd)) {
            scope.log.Add(cmd, rec, size);
        }
    }
}

void EndLogScopes(Model& m, int fd)
{
    for (auto& entry : m.logScopes) {
        if (entry.second.fd == fd) {
            entry.second.counting = false;
        }
    }
}

}  // namespace Kmd
