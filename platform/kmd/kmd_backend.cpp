// The emulated kernel's side of the seam: the table of file operations the
// drivers' seams take from this shared object.
#include "platform/seam/kmd_backend.h"

#include "platform/kmd/kmd_drm_internal.h"
#include "platform/kmd/kmd_model_internal.h"

namespace {

const KmdBackend BACKEND = {
    KMD_BACKEND_VERSION,
    [](int fd) { return Kmd::ModelOwnsFd(fd) ? 1 : 0; },
    Kmd::ModelRealpath,
    Kmd::ModelOpen,
    Kmd::ModelClose,
    Kmd::ModelIoctl,
    Kmd::ModelMmap,
    [](void* addr, size_t length, int* result) { return Kmd::ModelMunmap(addr, length, result) ? 1 : 0; },
    Kmd::ModelRead,
    Kmd::ModelFstat,
    [](const char* path) { return Kmd::DrmIsNode(path) ? 1 : 0; },
    [](int fd) { return Kmd::DrmOwnsFd(fd) ? 1 : 0; },
    Kmd::DrmRealpath,
    Kmd::DrmOpen,
    Kmd::DrmClose,
    Kmd::DrmIoctl,
    Kmd::DrmNodeType,
    Kmd::KmsSelect,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const KmdBackend* KmdEmulatedBackend(void)
{
    return &BACKEND;
}
