// dma-buf imports through EGL_EXT_image_dma_buf_import: the input is the
// attribute list, as pairs of 32-bit words; the value of each plane's file
// descriptor attribute is read as a size and replaced by a memfd of that
// size (a negative value stays, as a descriptor no process has).  Seeds are
// imports of one-, two- and three-plane formats the driver takes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/gles_session.h"

namespace {

constexpr EGLint kPlaneFds[] = {EGL_DMA_BUF_PLANE0_FD_EXT, EGL_DMA_BUF_PLANE1_FD_EXT, EGL_DMA_BUF_PLANE2_FD_EXT,
                                EGL_DMA_BUF_PLANE3_FD_EXT};
constexpr size_t kMaxPairs = 40;
constexpr uint32_t kMaxPlaneBytes = 1u << 20;

bool IsPlaneFd(EGLint name)
{
    for (EGLint fd : kPlaneFds) {
        if (fd == name) {
            return true;
        }
    }
    return false;
}

constexpr EGLint Fourcc(char a, char b, char c, char d)
{
    return static_cast<EGLint>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 |
                               static_cast<uint32_t>(c) << 16 | static_cast<uint32_t>(d) << 24);
}

}  // namespace

extern "C" void KrelFuzzSeeds(void (*add)(const uint8_t* data, size_t size))
{
    const std::vector<std::vector<EGLint>> seeds = {
        {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_LINUX_DRM_FOURCC_EXT, Fourcc('A', 'R', '2', '4'),
         EGL_DMA_BUF_PLANE0_FD_EXT, 1024, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0, EGL_DMA_BUF_PLANE0_PITCH_EXT, 64,
         EGL_NONE, EGL_NONE},
        {EGL_WIDTH, 32, EGL_HEIGHT, 16, EGL_LINUX_DRM_FOURCC_EXT, Fourcc('N', 'V', '1', '2'),
         EGL_DMA_BUF_PLANE0_FD_EXT, 512, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0, EGL_DMA_BUF_PLANE0_PITCH_EXT, 32,
         EGL_DMA_BUF_PLANE1_FD_EXT, 256, EGL_DMA_BUF_PLANE1_OFFSET_EXT, 0, EGL_DMA_BUF_PLANE1_PITCH_EXT, 32,
         EGL_YUV_COLOR_SPACE_HINT_EXT, EGL_ITU_REC709_EXT, EGL_NONE, EGL_NONE},
        {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_LINUX_DRM_FOURCC_EXT, Fourcc('Y', 'U', '1', '2'),
         EGL_DMA_BUF_PLANE0_FD_EXT, 256, EGL_DMA_BUF_PLANE0_PITCH_EXT, 16, EGL_DMA_BUF_PLANE1_FD_EXT, 64,
         EGL_DMA_BUF_PLANE1_PITCH_EXT, 8, EGL_DMA_BUF_PLANE2_FD_EXT, 64, EGL_DMA_BUF_PLANE2_PITCH_EXT, 8,
         EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, 0, EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT, 0, EGL_NONE, EGL_NONE},
    };
    for (const auto& seed : seeds) {
        add(reinterpret_cast<const uint8_t*>(seed.data()), seed.size() * sizeof(EGLint));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzGles::Session& gl = FuzzGles::Session::Get();
    static auto create =
        reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(gl.eglGetProcAddress("eglCreateImageKHR"));
    static auto destroy =
        reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(gl.eglGetProcAddress("eglDestroyImageKHR"));
    if (create == nullptr || destroy == nullptr) {
        return 0;
    }
    // Whole pairs, then the terminator in a name's place, as an
    // application's list has it.
    std::vector<EGLint> attributes(std::min(size / sizeof(EGLint), kMaxPairs * 2) & ~size_t{1});
    if (!attributes.empty()) {
        std::memcpy(attributes.data(), data, attributes.size() * sizeof(EGLint));
    }
    attributes.push_back(EGL_NONE);
    std::vector<int> fds;
    for (size_t i = 0; i + 1 < attributes.size(); i += 2) {
        if (attributes[i] == EGL_NONE) {
            break;
        }
        if (IsPlaneFd(attributes[i]) && attributes[i + 1] >= 0) {
            const int fd = memfd_create("fuzz-plane", MFD_CLOEXEC);
            if (fd >= 0) {
                (void)ftruncate(fd, static_cast<off_t>(static_cast<uint32_t>(attributes[i + 1]) % kMaxPlaneBytes));
                fds.push_back(fd);
            }
            attributes[i + 1] = fd;
        }
    }
    EGLImageKHR image = create(gl.display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes.data());
    if (image != EGL_NO_IMAGE_KHR) {
        (void)destroy(gl.display, image);
    }
    for (int fd : fds) {
        close(fd);
    }
    return 0;
}
