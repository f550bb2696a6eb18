// Entry points of the kernel model behind the seam.
#ifndef PLATFORM_KMD_KMD_MODEL_INTERNAL_H
#define PLATFORM_KMD_KMD_MODEL_INTERNAL_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace Kmd {
bool ModelOwnsFd(int fd);
char* ModelRealpath(const char* path, char* resolved);
int ModelOpen(const char* path, int flags);
int ModelClose(int fd);
int ModelIoctl(int fd, unsigned long cmd, void* record);
void* ModelMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
// True when the range belongs to the model; *result then holds munmap's result.
bool ModelMunmap(void* addr, size_t length, int* result);
ssize_t ModelRead(int fd, void* buffer, size_t count);
int ModelFstat(int fd, struct stat* st);
}  // namespace Kmd

#endif
