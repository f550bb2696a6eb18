// The emulated DRM device: GEM buffers are memfds of the asked size, PRIME
// export hands out a descriptor of the same memfd, so an export can be
// imported into the kernel model and seen by both sides.  It has a render
// node and a primary node; as on Linux, only the primary node takes part in
// the magic authentication, which the render node refuses.
#include "platform/kmd/kmd_drm.h"

#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xf86drm.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kmd/kmd_drm_internal.h"
#include "platform/kmd/kmd_failures.h"
#include "platform/uapi/drm_gem_abi.h"

namespace Kmd {
namespace {

// Larger buffers than the GPU's address window cannot exist.
constexpr uint64_t GEM_MAX_SIZE = 1ULL << 32;

struct GemObject {
    int memfd = -1;
    uint64_t size = 0;
    // Identity of the buffer's pages, so importing an exported descriptor
    // into the file that holds it gives back the same handle.
    dev_t device = 0;
    ino_t inode = 0;
    // Never reused, so a test tells the handles it made from the ones
    // other tests hold or close meanwhile.
    uint64_t serial = 0;
};

bool Identify(int fd, GemObject& object)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return false;
    }
    object.device = st.st_dev;
    object.inode = st.st_ino;
    object.size = static_cast<uint64_t>(st.st_size);
    return true;
}

struct DrmFile {
    std::map<uint32_t, GemObject> handles;
    uint32_t nextHandle = 1;
    // Opened on the render node (else on the primary node); a primary file
    // opened while no other one was master is the master, as the kernel
    // makes the first opener.
    bool render = true;
    bool master = false;
    // The magic GET_MAGIC handed out (0: none yet), and whether a master
    // file authenticated it.
    drm_magic_t magic = 0;
    bool authenticated = false;
};

// The requests one descriptor of the node (every descriptor: fd -1) sent
// while a test's scope was open; a descriptor's scope stops counting when
// the descriptor closes.
struct DrmLogScope {
    int fd = -1;
    bool counting = true;
    std::map<unsigned long, size_t> counts;
    std::map<unsigned long, std::vector<unsigned char>> lastRecords;
};

struct DrmModel {
    std::mutex lock;
    std::atomic<size_t> fileCount{0};
    std::map<int, DrmFile> files;
    FailureTable<unsigned long> failures;
    // The open scopes of the request log (see kmd_model.h); no scope, no
    // log kept.
    std::map<uint64_t, DrmLogScope> logScopes;
    uint64_t nextLogScope = 1;
    drm_magic_t nextMagic = 1;
};

DrmLogScope* FindScope(DrmModel& d, uint64_t scope)
{
    auto it = d.logScopes.find(scope);
    return it == d.logScopes.end() ? nullptr : &it->second;
}

DrmModel& D()
{
    // Never destroyed: descriptors may be closed by exit handlers after
    // static destruction has begun.
    static DrmModel* model = new DrmModel();
    return *model;
}

uint32_t Insert(DrmFile& file, const GemObject& object)
{
    static std::atomic<uint64_t> nextSerial{1};
    uint32_t handle = file.nextHandle++;
    if (file.nextHandle == 0) {
        file.nextHandle = 1;
    }
    file.handles[handle] = object;
    file.handles[handle].serial = nextSerial.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

int GemCreate(DrmFile& file, void* record)
{
    ZentGemCreate req;
    memcpy(&req, record, sizeof(req));
    if (req.size == 0 || req.size > GEM_MAX_SIZE || req.handle != 0) {
        return EINVAL;
    }
    int memfd = memfd_create("krel-gem", MFD_CLOEXEC);
    if (memfd < 0) {
        return errno;
    }
    if (ftruncate(memfd, static_cast<off_t>(req.size)) != 0) {
        int err = errno;
        close(memfd);
        return err;
    }
    GemObject object{memfd, req.size};
    Identify(memfd, object);
    req.handle = Insert(file, object);
    memcpy(record, &req, sizeof(req));
    return 0;
}

int GemClose(DrmFile& file, void* record)
{
    struct drm_gem_close req;
    memcpy(&req, record, sizeof(req));
    auto it = file.handles.find(req.handle);
    if (req.pad != 0 || it == file.handles.end()) {
        return EINVAL;
    }
    close(it->second.memfd);
    file.handles.erase(it);
    return 0;
}

int PrimeHandleToFd(DrmFile& file, void* record)
{
    struct drm_prime_handle req;
    memcpy(&req, record, sizeof(req));
    if ((req.flags & ~static_cast<uint32_t>(DRM_CLOEXEC | DRM_RDWR)) != 0) {
        return EINVAL;
    }
    auto it = file.handles.find(req.handle);
    if (it == file.handles.end()) {
        return ENOENT;
    }
    int fd = fcntl(it->second.memfd, (req.flags & DRM_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd < 0) {
        return errno;
    }
    req.fd = fd;
    memcpy(record, &req, sizeof(req));
    return 0;
}

// Only PRIME is answered: both directions, as the GBM side requires.
int GetCap(void* record)
{
    struct drm_get_cap req;
    memcpy(&req, record, sizeof(req));
    if (req.capability != DRM_CAP_PRIME) {
        return EINVAL;
    }
    req.value = DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT;
    memcpy(record, &req, sizeof(req));
    return 0;
}

const char* NodePath(const DrmFile& file)
{
    return file.render ? KMD_DRM_RENDER_NODE : KMD_DRM_PRIMARY_NODE;
}

// The node's unique name is the path it answers to, so a client given the
// name by another process opens the same node.
int GetUnique(const DrmFile& file, void* record)
{
    struct drm_unique req;
    memcpy(&req, record, sizeof(req));
    const char* path = NodePath(file);
    const size_t length = strlen(path);
    if (req.unique != nullptr && req.unique_len >= length && !StoreRecord(req.unique, path, length)) {
        return EFAULT;
    }
    req.unique_len = length;
    memcpy(record, &req, sizeof(req));
    return 0;
}

int GetMagic(DrmModel& d, DrmFile& file, void* record)
{
    struct drm_auth req;
    memcpy(&req, record, sizeof(req));
    if (file.magic == 0) {
        file.magic = d.nextMagic++;
        if (d.nextMagic == 0) {
            d.nextMagic = 1;
        }
    }
    req.magic = file.magic;
    memcpy(record, &req, sizeof(req));
    return 0;
}

// A magic no open file of the primary node holds is refused, as the kernel
// does.
int AuthMagic(DrmModel& d, void* record)
{
    struct drm_auth req;
    memcpy(&req, record, sizeof(req));
    for (auto& entry : d.files) {
        if (req.magic != 0 && entry.second.magic == req.magic) {
            entry.second.authenticated = true;
            return 0;
        }
    }
    return EINVAL;
}

// Only descriptors of buffers (the node's own exports, or any memfd) are
// dma-bufs here; everything else is refused as the kernel refuses it.
int PrimeFdToHandle(DrmFile& file, void* record, bool& made)
{
    struct drm_prime_handle req;
    memcpy(&req, record, sizeof(req));
    made = false;
    if (req.flags != 0 || req.fd < 0 || fcntl(req.fd, F_GET_SEALS) < 0) {
        return EINVAL;
    }
    GemObject object;
    if (!Identify(req.fd, object)) {
        return EBADF;
    }
    for (auto& entry : file.handles) {
        if (entry.second.device == object.device && entry.second.inode == object.inode) {
            req.handle = entry.first;
            memcpy(record, &req, sizeof(req));
            return 0;
        }
    }
    object.memfd = fcntl(req.fd, F_DUPFD_CLOEXEC, 0);
    if (object.memfd < 0) {
        return errno;
    }
    req.handle = Insert(file, object);
    made = true;
    memcpy(record, &req, sizeof(req));
    return 0;
}

uint64_t GemSize(const void* file, uint32_t handle)
{
    const auto& handles = static_cast<const DrmFile*>(file)->handles;
    auto it = handles.find(handle);
    return it == handles.end() ? 0 : it->second.size;
}

// The descriptor's open file, or the end with errno EBADF (the model's
// lock held).
std::map<int, DrmFile>::iterator FindFile(DrmModel& d, int fd)
{
    auto file = d.files.find(fd);
    if (file == d.files.end()) {
        errno = EBADF;
    }
    return file;
}

void CloseAll(DrmFile& file)
{
    for (auto& entry : file.handles) {
        close(entry.second.memfd);
    }
    file.handles.clear();
}

}  // namespace

// Records are copied through the kernel's own checks, so a bad pointer is
// refused as the real node refuses it, never followed.
bool CopyRecord(void* dst, const void* src, size_t size)
{
    iovec local{dst, size};
    iovec remote{const_cast<void*>(src), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool StoreRecord(void* dst, const void* src, size_t size)
{
    iovec local{const_cast<void*>(src), size};
    iovec remote{dst, size};
    return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool DrmIsNode(const char* path)
{
    return path != nullptr && (strcmp(path, KMD_DRM_RENDER_NODE) == 0 || strcmp(path, KMD_DRM_PRIMARY_NODE) == 0);
}

bool DrmOwnsFd(int fd)
{
    DrmModel& d = D();
    if (fd < 0 || d.fileCount.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(d.lock);
    return d.files.count(fd) != 0;
}

char* DrmRealpath(const char* path, char* resolved)
{
    if (!DrmIsNode(path) || (strcmp(path, KMD_DRM_PRIMARY_NODE) == 0 && !KmsNodePresent())) {
        errno = ENOENT;
        return nullptr;
    }
    if (resolved == nullptr) {
        return strdup(path);
    }
    memcpy(resolved, path, strlen(path) + 1);
    return resolved;
}

int DrmOpen(const char* path, int flags)
{
    if (!DrmIsNode(path)) {
        errno = ENOENT;
        return -1;
    }
    const bool render = strcmp(path, KMD_DRM_RENDER_NODE) == 0;
    if (!render && !KmsNodePresent()) {
        errno = ENOENT;
        return -1;
    }
    if ((flags & O_ACCMODE) != O_RDWR) {
        errno = EACCES;
        return -1;
    }
    // The primary node's descriptor carries the display's events.
    int efd = render ? eventfd(0, (flags & O_CLOEXEC) != 0 ? EFD_CLOEXEC : 0) : KmsOpenFile(flags);
    if (efd < 0) {
        return -1;
    }
    DrmModel& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    DrmFile file;
    file.render = render;
    if (!file.render) {
        file.master = true;
        for (const auto& entry : d.files) {
            file.master = file.master && !entry.second.master;
        }
    }
    d.files[efd] = file;
    d.fileCount.fetch_add(1, std::memory_order_release);
    return efd;
}

int DrmClose(int fd)
{
    DrmModel& d = D();
    {
        std::lock_guard<std::mutex> guard(d.lock);
        auto it = d.files.find(fd);
        if (it != d.files.end()) {
            CloseAll(it->second);
            d.files.erase(it);
            for (auto& scope : d.logScopes) {
                if (scope.second.fd == fd) {
                    scope.second.counting = false;
                }
            }
            d.fileCount.fetch_sub(1, std::memory_order_release);
        }
    }
    KmsCloseFile(fd);
    return close(fd);
}

int DrmIoctl(int fd, unsigned long request, void* record)
{
    DrmModel& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    auto file = FindFile(d, fd);
    if (file == d.files.end()) {
        return -1;
    }
    if (request != DRM_IOCTL_ZENT_GEM_CREATE && request != DRM_IOCTL_GEM_CLOSE &&
        request != DRM_IOCTL_PRIME_HANDLE_TO_FD && request != DRM_IOCTL_PRIME_FD_TO_HANDLE &&
        request != DRM_IOCTL_GET_CAP && request != DRM_IOCTL_GET_UNIQUE && request != DRM_IOCTL_GET_MAGIC &&
        request != DRM_IOCTL_AUTH_MAGIC && !KmsIsRequest(request)) {
        errno = ENOTTY;
        return -1;
    }
    if (record == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // Refused before the record is read, as the kernel refuses them: the
    // magic and display requests are not the render node's, and only the
    // master authenticates.
    const bool refused = ((request == DRM_IOCTL_GET_MAGIC || KmsIsRequest(request)) && file->second.render) ||
                         (request == DRM_IOCTL_AUTH_MAGIC && !file->second.master);
    for (auto& scope : d.logScopes) {
        if (scope.second.counting && (scope.second.fd < 0 || scope.second.fd == fd)) {
            ++scope.second.counts[request];
        }
    }
    int injected = 0;
    if (d.failures.Take(request, injected)) {
        errno = injected;
        return -1;
    }
    if (refused) {
        errno = EACCES;
        return -1;
    }
    alignas(8) unsigned char local[128] = {};
    size_t size = _IOC_SIZE(request);
    if (size > sizeof(local) || !CopyRecord(local, record, size)) {
        errno = EFAULT;
        return -1;
    }
    for (auto& scope : d.logScopes) {
        if (scope.second.counting && (scope.second.fd < 0 || scope.second.fd == fd)) {
            scope.second.lastRecords[request].assign(local, local + size);
        }
    }
    int err = 0;
    bool imported = false;
    if (request == DRM_IOCTL_ZENT_GEM_CREATE) {
        err = GemCreate(file->second, local);
    } else if (request == DRM_IOCTL_GEM_CLOSE) {
        err = GemClose(file->second, local);
    } else if (request == DRM_IOCTL_GET_CAP) {
        err = GetCap(local);
    } else if (request == DRM_IOCTL_GET_UNIQUE) {
        err = GetUnique(file->second, local);
    } else if (request == DRM_IOCTL_GET_MAGIC) {
        err = GetMagic(d, file->second, local);
    } else if (request == DRM_IOCTL_AUTH_MAGIC) {
        err = AuthMagic(d, local);
    } else if (request == DRM_IOCTL_PRIME_FD_TO_HANDLE) {
        err = PrimeFdToHandle(file->second, local, imported);
    } else if (KmsIsRequest(request)) {
        err = KmsServe(fd, request, local, &GemSize, &file->second);
    } else {
        err = PrimeHandleToFd(file->second, local);
    }
    if (err == 0 && (_IOC_DIR(request) & _IOC_READ) != 0 && !StoreRecord(record, local, size)) {
        // The caller never learns of what was made: take it back.
        if (request == DRM_IOCTL_ZENT_GEM_CREATE) {
            ZentGemCreate made;
            memcpy(&made, local, sizeof(made));
            auto it = file->second.handles.find(made.handle);
            if (it != file->second.handles.end()) {
                close(it->second.memfd);
                file->second.handles.erase(it);
            }
        } else if (request == DRM_IOCTL_PRIME_FD_TO_HANDLE) {
            struct drm_prime_handle made;
            memcpy(&made, local, sizeof(made));
            auto it = file->second.handles.find(made.handle);
            if (imported && it != file->second.handles.end()) {
                close(it->second.memfd);
                file->second.handles.erase(it);
            }
        } else if (request == DRM_IOCTL_MODE_ADDFB2) {
            struct drm_mode_fb_cmd2 made;
            memcpy(&made, local, sizeof(made));
            (void)KmsServe(fd, DRM_IOCTL_MODE_RMFB, &made.fb_id, &GemSize, &file->second);
        } else if (request == DRM_IOCTL_PRIME_HANDLE_TO_FD) {
            struct drm_prime_handle made;
            memcpy(&made, local, sizeof(made));
            close(made.fd);
        }
        err = EFAULT;
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int DrmNodeType(int fd)
{
    DrmModel& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    auto file = FindFile(d, fd);
    if (file == d.files.end()) {
        return -1;
    }
    return file->second.render ? DRM_NODE_RENDER : DRM_NODE_PRIMARY;
}

}  // namespace Kmd

extern "C" {

void KmdDrmFailCommand(unsigned long request, int times, int err)
{
    Kmd::DrmModel& d = Kmd::D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.failures.Arm(request, times, err);
}

void KmdDrmResetLog(void)
{
    {
        Kmd::DrmModel& d = Kmd::D();
        std::lock_guard<std::mutex> guard(d.lock);
        d.failures.Clear();
    }
    KmdDrmKmsReset();
}

uint64_t KmdDrmLogScopeOpen(int fd)
{
    Kmd::DrmModel& d = Kmd::D();
    std::lock_guard<std::mutex> guard(d.lock);
    const uint64_t id = d.nextLogScope++;
    d.logScopes[id].fd = fd < 0 ? -1 : fd;
    return id;
}

void KmdDrmLogScopeClose(uint64_t scope)
{
    Kmd::DrmModel& d = Kmd::D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.logScopes.erase(scope);
}

size_t KmdDrmLogScopeCount(uint64_t scope, unsigned long request)
{
    Kmd::DrmModel& d = Kmd::D();
    std::lock_guard<std::mutex> guard(d.lock);
    const Kmd::DrmLogScope* s = Kmd::FindScope(d, scope);
    if (s == nullptr) {
        return 0;
    }
    auto it = s->counts.find(request);
    return it == s->counts.end() ? 0 : it->second;
}

int KmdDrmLogScopeLastRecord(uint64_t scope, unsigned long request, void* out, size_t size)
{
    Kmd::DrmModel& d = Kmd::D();
    std::lock_guard<std::mutex> guard(d.lock);
    const Kmd::DrmLogScope* s = Kmd::FindScope(d, scope);
    if (s == nullptr) {
        return 0;
    }
    auto it = s->lastRecords.find(request);
    if (it == s->lastRecords.end() || out == nullptr) {
        return 0;
    }
    size_t n = size < it->second.size() ? size : it->second.size();
    memcpy(out, it->second.data(), n);
    return 1;
}

size_t KmdDrmLiveGemCount(void)
{
    Kmd::DrmModel& d = Kmd::D();
    std::lock_guard<std::mutex> guard(d.lock);
    size_t n = 0;
    for (auto& file : d.files) {
        n += file.second.handles.size();
    }
    return n;
}

size_t KmdDrmLiveGems(uint64_t* out, size_t max)
{
    Kmd::DrmModel& d = Kmd::D();
    std::vector<uint64_t> serials;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        for (auto& file : d.files) {
            for (auto& handle : file.second.handles) {
                serials.push_back(handle.second.serial);
            }
        }
    }
    std::sort(serials.begin(), serials.end());
    for (size_t i = 0; i < serials.size() && i < max && out != nullptr; ++i) {
        out[i] = serials[i];
    }
    return serials.size();
}

size_t KmdDrmOpenFileCount(void)
{
    return Kmd::D().fileCount.load(std::memory_order_acquire);
}

}  // extern "C"
