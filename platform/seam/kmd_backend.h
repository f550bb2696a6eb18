// What the seam needs of an emulated kernel: the device node's and the DRM
// render node's file operations.  The emulated kernel is a shared object of
// its own (KMD_BACKEND_LIBRARY, beside the drivers) that hands out this
// table from KMD_BACKEND_ENTRY, so every driver in a process talks to the
// same one.
#ifndef PLATFORM_SEAM_KMD_BACKEND_H
#define PLATFORM_SEAM_KMD_BACKEND_H

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>

#define KMD_BACKEND_LIBRARY "libkrel_kmd.so"
#define KMD_BACKEND_ENTRY "KmdEmulatedBackend"
#define KMD_BACKEND_VERSION 3u

#ifdef __cplusplus
extern "C" {
#endif

struct KmdBackend {
    uint32_t version;   // KMD_BACKEND_VERSION
    // The GPU device node.
    int (*ownsFd)(int fd);
    char* (*realpath)(const char* path, char* resolved);
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long cmd, void* record);
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    // Nonzero when the range is the model's; *result then holds munmap's result.
    int (*munmap)(void* addr, size_t length, int* result);
    ssize_t (*read)(int fd, void* buffer, size_t count);
    int (*fstat)(int fd, struct stat* st);
    // The DRM device's render and primary nodes.
    int (*drmIsNode)(const char* path);
    int (*drmOwnsFd)(int fd);
    char* (*drmRealpath)(const char* path, char* resolved);
    int (*drmOpen)(const char* path, int flags);
    int (*drmClose)(int fd);
    int (*drmIoctl)(int fd, unsigned long request, void* record);
    int (*drmNodeType)(int fd);
    // A select that waits on the primary node's events: nonzero when the
    // emulated device answered it (its result in *result), zero when the
    // system's select is to run.
    int (*drmSelect)(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, struct timeval* timeout,
                     int* result);
};

typedef const struct KmdBackend* (*KmdBackendEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
