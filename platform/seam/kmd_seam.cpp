#include "platform/seam/kmd_seam.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/seam/kmd_backend.h"

namespace {

// Set once, never cleared: the emulated kernel stays loaded for the life of
// the process, as a real kernel would.
const KmdBackend* g_backend = nullptr;
pthread_mutex_t g_load_mutex = PTHREAD_MUTEX_INITIALIZER;

const KmdBackend* Loaded()
{
    return __atomic_load_n(&g_backend, __ATOMIC_ACQUIRE);
}

// The emulated kernel in the folder of the file named (a path with a
// folder), or null.
void* OpenBackendBeside(const char* file)
{
    const char* slash = strrchr(file, '/');
    if (slash == nullptr) {
        return nullptr;
    }
    char path[PATH_MAX];
    size_t dir = static_cast<size_t>(slash - file) + 1;
    size_t name = sizeof(KMD_BACKEND_LIBRARY);
    if (dir + name > sizeof(path)) {
        return nullptr;
    }
    memcpy(path, file, dir);
    memcpy(path + dir, KMD_BACKEND_LIBRARY, name);
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

// The emulated kernel beside the file this seam is part of (the driver
// library), found through the name the library was loaded by too, since
// an application may load it through a link of another name in another
// folder (libEGL.so.1).  A program that links the emulated kernel itself
// (the tests) already has it loaded: that one is taken by its name
// without a search.
void* OpenBackendLibrary()
{
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&KmdOpen), &self) != 0 && self.dli_fname != nullptr) {
        char real[PATH_MAX];
        if (realpath(self.dli_fname, real) != nullptr) {
            if (void* handle = OpenBackendBeside(real)) {
                return handle;
            }
        }
        if (void* handle = OpenBackendBeside(self.dli_fname)) {
            return handle;
        }
    }
    return dlopen(KMD_BACKEND_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
}

const KmdBackend* LoadBackend()
{
    if (const KmdBackend* backend = Loaded()) {
        return backend;
    }
    pthread_mutex_lock(&g_load_mutex);
    const KmdBackend* backend = Loaded();
    if (backend == nullptr) {
        void* handle = OpenBackendLibrary();
        KmdBackendEntry entry =
            handle != nullptr ? reinterpret_cast<KmdBackendEntry>(dlsym(handle, KMD_BACKEND_ENTRY)) : nullptr;
        const KmdBackend* found = entry != nullptr ? entry() : nullptr;
        if (found != nullptr && found->version == KMD_BACKEND_VERSION) {
            backend = found;
            __atomic_store_n(&g_backend, backend, __ATOMIC_RELEASE);
        } else if (handle != nullptr) {
            dlclose(handle);
        }
    }
    pthread_mutex_unlock(&g_load_mutex);
    return backend;
}

// The emulated kernel, when one is in use: under KREL_DEVICE=emulated it is
// loaded at the first call, whichever call that is, since a descriptor may
// come from another driver of the process.
const KmdBackend* Active()
{
    if (const KmdBackend* backend = Loaded()) {
        return backend;
    }
    return KmdSeamEmulated() ? LoadBackend() : nullptr;
}

// Opening under KREL_DEVICE=emulated: the emulated kernel answers, or the
// open fails as if the node did not exist.
const KmdBackend* EmulatedForOpen()
{
    const KmdBackend* backend = LoadBackend();
    if (backend == nullptr) {
        errno = ENODEV;
    }
    return backend;
}

}  // namespace

extern "C" {

int KmdSeamEmulated(void)
{
    const char* value = getenv("KREL_DEVICE");
    return value != nullptr && strcmp(value, "emulated") == 0;
}

char* KmdRealpath(const char* path, char* resolved)
{
    if (KmdSeamEmulated()) {
        const KmdBackend* b = EmulatedForOpen();
        if (b == nullptr) {
            return nullptr;
        }
        return b->drmIsNode(path) ? b->drmRealpath(path, resolved) : b->realpath(path, resolved);
    }
    return realpath(path, resolved);
}

int KmdOpen(const char* path, int flags)
{
    if (KmdSeamEmulated()) {
        const KmdBackend* b = EmulatedForOpen();
        if (b == nullptr) {
            return -1;
        }
        return b->drmIsNode(path) ? b->drmOpen(path, flags) : b->open(path, flags);
    }
    return open(path, flags);
}

int KmdClose(int fd)
{
    if (const KmdBackend* b = Active()) {
        if (b->ownsFd(fd)) {
            return b->close(fd);
        }
        if (b->drmOwnsFd(fd)) {
            return b->drmClose(fd);
        }
    }
    return close(fd);
}

int KmdIoctl(int fd, unsigned long cmd, void* record)
{
    if (const KmdBackend* b = Active()) {
        if (b->ownsFd(fd)) {
            return b->ioctl(fd, cmd, record);
        }
        if (b->drmOwnsFd(fd)) {
            return b->drmIoctl(fd, cmd, record);
        }
    }
    return ioctl(fd, cmd, record);
}

void* KmdMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    if (const KmdBackend* b = Active()) {
        if (b->ownsFd(fd)) {
            return b->mmap(addr, length, prot, flags, fd, offset);
        }
    }
    return mmap(addr, length, prot, flags, fd, offset);
}

int KmdMunmap(void* addr, size_t length)
{
    if (const KmdBackend* b = Active()) {
        int result = 0;
        if (b->munmap(addr, length, &result)) {
            return result;
        }
    }
    return munmap(addr, length);
}

ssize_t KmdRead(int fd, void* buffer, size_t count)
{
    if (const KmdBackend* b = Active()) {
        if (b->ownsFd(fd)) {
            return b->read(fd, buffer, count);
        }
    }
    return read(fd, buffer, count);
}

int KmdPoll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    // The model's descriptor is a real eventfd: readiness needs no translation.
    return poll(fds, count, timeoutMs);
}

int KmdFstat(int fd, struct stat* st)
{
    if (const KmdBackend* b = Active()) {
        if (b->ownsFd(fd)) {
            return b->fstat(fd, st);
        }
    }
    return fstat(fd, st);
}

int KmdDrmNodeType(int fd)
{
    if (const KmdBackend* b = Active()) {
        if (b->drmOwnsFd(fd)) {
            return b->drmNodeType(fd);
        }
    }
    errno = ENODEV;
    return -1;
}

int KmdSelect(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, struct timeval* timeout)
{
    if (const KmdBackend* b = Active()) {
        int result = 0;
        if (b->drmSelect(nfds, readFds, writeFds, exceptFds, timeout, &result)) {
            return result;
        }
    }
    return select(nfds, readFds, writeFds, exceptFds, timeout);
}

}  // extern "C"
