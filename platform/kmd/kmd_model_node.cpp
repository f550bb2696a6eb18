// The emulated device node's file operations behind the seam: open, close,
// ioctl (dispatched through the command table), mmap, munmap, read, fstat.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/kmd/kmd_model_commands.h"
#include "platform/kmd/kmd_model_internal.h"
#include "platform/kmd/kmd_model_state.h"

namespace Kmd {
namespace {

// Plays the device node with an eventfd for each open, whose number is the key of the caller's
// context in the model. An ioctl copies its record in, runs the handler from the command table
// under the model's lock and copies the answer out. Completion records collect in the context
// until a read takes them. An mmap is told apart by its offset (window, shared area or allocation)
// and a munmap by its address. Executors stopped by a command or a close are joined only after the
// lock is released, since they need it to finish.
constexpr const char* MODEL_NODE = "/dev/krel0";

}  // namespace

bool ModelOwnsFd(int fd)
{
    Model& m = M();
    // While no context is open this answers without taking the lock. The acquire pairs with the
    // release in ModelOpen, which raises the count after the context is in the map.
    if (fd < 0 || m.fdCount.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m.lock);
    return m.contexts.count(fd) != 0;
}

// Keeps realpath's contract for the one path it knows: with no buffer given, the result is
// allocated and the caller frees it.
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
    // A real descriptor keeps its number from being given out again while it is open, and can be
    // polled. Non-blocking mode keeps a read of an empty counter from hanging, and the caller's
    // close-on-exec choice is carried over.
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

// Takes down what the context owns while holding the lock, then joins the stopped executors, then
// closes the descriptor. A descriptor without a context is simply closed.
int ModelClose(int fd)
{
    Model& m = M();
    {
        std::lock_guard<std::mutex> guard(m.lock);
        auto it = m.contexts.find(fd);
        if (it != m.contexts.end()) {
            Context& ctx = it->second;
            // Starts from the first entry on each turn instead of keeping an iterator across the
            // drop. The loop ends only because DropSoftQueue removes the entry.
            while (!ctx.softQueues.empty()) {
                DropSoftQueue(m, ctx, ctx.softQueues.begin()->first);
            }
            DropArea(m, ctx.semArea);
            // The ids are collected first, so that the map is not being walked while DropQueue
            // takes queues out of it.
            std::vector<uint32_t> owned;
            for (auto& q : m.queues) {
                if (q.second.ownerFd == fd) {
                    owned.push_back(q.first);
                }
            }
            for (uint32_t id : owned) {
                DropQueue(m, id);
            }
            // Erasing moves the next entry into slot i, so i advances only when nothing was
            // erased. With two owned entries at 0 and 1, the second is found at 0 on the next
            // turn.
            for (size_t i = 0; i < m.fenceImports.size();) {
                if (m.fenceImports[i].ownerFd == fd) {
                    close(m.fenceImports[i].fd);
                    m.fenceImports.erase(m.fenceImports.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
            GlesEventDrop(fd);
            EndLogScopes(m, fd);
            // Ends the life of ctx, so everything that uses the context has to come before it.
            m.contexts.erase(it);
            m.fdCount.fetch_sub(1, std::memory_order_release);
        }
    }
    // Takes the lock itself and waits for threads that need it, so it has to stay outside the
    // block above.
    ReapExecutors(m);
    // Closed last: while the descriptor is open, its number cannot come back from another open and
    // meet the old context.
    return close(fd);
}

namespace {

// Runs one command under the lock. Handlers return an errno value, which is turned here into the
// -1 and errno of a system call.
int Ioctl(Model& m, int fd, unsigned long cmdLong, void* record)
{
    uint32_t cmd = static_cast<uint32_t>(cmdLong);
    // A dispatch's executor starts once this command has let go of the lock.
    WakeScope wakes;
    // Declared after wakes and therefore destroyed before it: the lock is already free when the
    // held-back wake-ups go out.
    std::lock_guard<std::mutex> guard(m.lock);
    auto ctx = m.contexts.find(fd);
    if (ctx == m.contexts.end()) {
        errno = EBADF;
        return -1;
    }
    // A command with bits above the low 32 is refused; cut down to 32 bits it could match a known
    // one.
    const CommandEntry* command = cmdLong > UINT32_MAX ? nullptr : FindCommand(cmd);
    if (command == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    size_t size = IocSize(cmd);
    // Zeroed, so the handler of a command that brings no input sees zeros and not leftover stack
    // contents.
    uint8_t rec[128] = {};
    uint32_t dir = IocDir(cmd);
    if ((dir & IOC_DIR_W) != 0 && !CopyIn(rec, record, size)) {
        errno = EFAULT;
        return -1;
    }
    LogCommand(m, fd, cmd, rec, size);

    int injected = 0;
    // An injected failure comes after the logging and before the handler: the command shows in the
    // log but changes nothing.
    if (m.failures.Take(cmd, injected)) {
        errno = injected;
        return -1;
    }

    Pump(m);
    int err = command->handler(m, fd, ctx->second, rec, cmd);
    // Runs even when the handler failed, and starts the watcher thread only if a wait is pending
    // and none is running.
    EnsureWatcher(m);
    if (err != 0) {
        errno = err;
        return -1;
    }
    // Every answer stays within the record's own size.
    bool answers = (dir & IOC_DIR_R) != 0 || command->answersWrite;
    // Reached only on success, so a failed handler leaves the caller's record as it was. The
    // answersWrite flag covers commands that answer although their direction bits do not say so.
    if (answers && !CopyOut(record, rec, size)) {
        errno = EFAULT;
        return -1;
    }
    return 0;
}

}  // namespace

int ModelIoctl(int fd, unsigned long cmdLong, void* record)
{
    Model& m = M();
    int result = Ioctl(m, fd, cmdLong, record);
    // A queue the command destroyed has its executor joined here, without
    // the lock the executor needs to finish.
    int saved = errno;
    ReapExecutors(m);
    // Joining threads may change errno, which the caller reads when the result is -1.
    errno = saved;
    return result;
}

// Chooses by offset: the window's fixed offset, the start of a shared area, or an address inside
// an allocation. Only areas use the addr hint.
void* ModelMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offsetSigned)
{
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    // Skips are used up before failures: with 2 skips and 1 failure, two calls go on, the third
    // fails with ENOMEM and the fourth goes on again. Calls with bad arguments count too, as this
    // precedes the checks.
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
        // There is one window at a time, mapped whole. An existing window gives EBUSY, even if the
        // length is wrong as well.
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
        // The free map goes from a run's start address to its length in pages, and a new window
        // starts out as a single run.
        m.windowFree.clear();
        // The first page stays unused so that no GPU address is the window's base.
        m.windowFree[reinterpret_cast<uint64_t>(window) + PAGE] = WINDOW_SIZE / PAGE - 1;
        return window;
    }
    auto area = m.areas.find(offset);
    if (area != m.areas.end()) {
        // Only the descriptor that owns the area may map it. A shorter view is allowed, a longer
        // one is not.
        if (area->second.ownerFd != fd || length > area->second.size) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        void* view = mmap(addr, length, prot, flags, m.areaFd, static_cast<off_t>(offset - AREA_OFFSET_BASE));
        if (view != MAP_FAILED) {
            // Recorded under the view's address, which is all ModelMunmap will be given to find
            // the area again.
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
        int wanted = (prot & (PROT_READ | PROT_WRITE)) | a->baseProt;
        // The last mapping's access matters only while some mapping is alive. A read-only request
        // on top of a live read-write one therefore stays read-write.
        if (a->cpuMaps > 0) {
            wanted |= a->cpuProt;
        }
        if (pages > a->virtPages - firstPage || !MapPieces(*a, firstPage, pages, wanted)) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        a->cpuProt = wanted;
        ++a->cpuMaps;
        // The GPU address is the CPU address, so the mapping appears where the allocation already
        // lies.
        return reinterpret_cast<void*>(offset);
    }
    errno = EINVAL;
    return MAP_FAILED;
}

// Returns false and leaves *result alone when the address is not the model's. The closing window
// is tried first, then the live one, then ranges inside it, then area views.
bool ModelMunmap(void* addr, size_t length, int* result)
{
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    if (m.contexts.empty() && m.window == nullptr && m.closingWindow == nullptr && m.areaViews.empty()) {
        return false;
    }
    uint64_t address = reinterpret_cast<uint64_t>(addr);
    if (m.closingWindow != nullptr && addr == m.closingWindow && length == WINDOW_SIZE) {
        // The last user's unmap of a window it left: what was in it goes too.
        std::vector<uint64_t> inside;
        for (auto& a : m.allocations) {
            // Compares with the unmapped address itself, since m.window no longer names this
            // window. Testing the order first keeps the unsigned subtraction from wrapping.
            if (a.first >= address && a.first - address < WINDOW_SIZE) {
                inside.push_back(a.first);
            }
        }
        for (uint64_t gpu : inside) {
            ReleaseAllocation(m, gpu);
        }
        *result = munmap(addr, length);
        m.closingWindow = nullptr;
        return true;
    }
    if (m.window != nullptr && addr == m.window && length == WINDOW_SIZE) {
        std::vector<uint64_t> inside;
        for (auto& a : m.allocations) {
            if (InWindow(m, a.first, a.second.virtPages * PAGE)) {
                inside.push_back(a.first);
            }
        }
        // Released before the munmap, while the addresses still belong to the model; afterwards
        // the system could hand them to someone else.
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
        // With two mappings alive, the first unmap leaves 1 and stops here; the second reaches 0
        // and goes on to take the access back. An allocation never mapped skips the countdown.
        if (a != nullptr && a->cpuMaps > 0 && --a->cpuMaps > 0) {
            return true;   // another mapping of the same pages still lives
        }
        // Only an unmap from the allocation's start that covers all of its pages counts as the
        // free; a partial one falls through.
        if (a != nullptr && a->mode == MEM_MODE_ALLOC_AND_MAP && address == a->gpu &&
            RoundUpPages(length) >= a->virtPages) {
            // Memory mapped at allocation is released by unmapping it: its
            // GPU address is the mapping's address and no free follows.
            ReleaseAllocation(m, a->gpu);
            return true;
        }
        // The pages go back to the access they have without the mapping.
        if (a != nullptr && a->baseProt != 0 && RoundUpPages(length) <= a->virtPages - (address - a->gpu) / PAGE) {
            a->cpuProt = 0;
            if (!MapPieces(*a, (address - a->gpu) / PAGE, RoundUpPages(length), a->baseProt)) {
                *result = -1;
                errno = ENOMEM;
            }
            return true;
        }
        // Reached when no allocation is found, when it has no access of its own, or when the
        // length runs past its end.
        Rereserve(address, RoundUpPages(length) * PAGE);
        return true;
    }
    auto view = m.areaViews.find(static_cast<uintptr_t>(address));
    if (view != m.areaViews.end()) {
        uint64_t offset = view->second.first;
        // The offset is read first because erasing invalidates the iterator. The view has to be
        // gone from the table before the two calls below look for what is still in use.
        m.areaViews.erase(view);
        *result = munmap(addr, length);
        ReleaseUnmappedSoftQueue(m, offset);
        CloseAreaFileIfUnused(m);
        return true;
    }
    return false;
}

// Hands out whole completion records, oldest first, and never waits: an empty queue gives EAGAIN.
ssize_t ModelRead(int fd, void* buffer, size_t count)
{
    Model& m = M();
    WakeScope wakes;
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
    // Part of a record is never returned: room for two and a half records yields 2, and with 5
    // queued the other 3 wait for the next read.
    size_t n = count / sizeof(CompletionRecord);
    if (n > records.size()) {
        n = records.size();
    }
    // The queue is not empty here, so 0 means the buffer is too small for even one record.
    if (n == 0) {
        errno = EINVAL;
        return -1;
    }
    // A deque is not contiguous in memory, so the records are gathered in a vector for a single
    // copy.
    std::vector<CompletionRecord> out(records.begin(), records.begin() + static_cast<long>(n));
    if (!CopyOut(buffer, out.data(), n * sizeof(CompletionRecord))) {
        errno = EFAULT;
        return -1;
    }
    // Removed only after the copy went through, so a bad buffer loses no records.
    records.erase(records.begin(), records.begin() + static_cast<long>(n));
    // The descriptor is drained only once the queue is empty, so a poller is still woken for
    // records left behind.
    if (records.empty()) {
        DrainFd(fd);
    }
    return static_cast<ssize_t>(n * sizeof(CompletionRecord));
}

// The descriptor is really an eventfd, so only the file type is replaced; the other fields are the
// ones the system reports.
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
