// GLSL ES texts of the GL driver drawn into every view of a multiview
// pass on Mesa's lavapipe, for programs that llvmpipe cannot run (Mesa's
// GLES has no GL_OVR_multiview2).  glslang maps the GL text to Vulkan:
// its relaxed Vulkan rules gather the default uniforms into one uniform
// block (set 0, binding 0, std140), unplaced inputs and outputs get
// locations in order, and `gl_ViewID_OVR` becomes the view index.  SPIR-V
// takes GLSL ES 3.10 at the least, so a 3.00 text is compiled as 3.10,
// which adds nothing it uses.  The draws run in a child process (see
// reference_process.h), which alone loads Mesa.
#ifndef UMD_UTILS_TESTSUPPORT_LAVAPIPE_VIEWS_H
#define UMD_UTILS_TESTSUPPORT_LAVAPIPE_VIEWS_H

#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace TestSupport {

struct ViewsDraw {
    std::string vertex;  // its input at location 0: the corners in clip space
    std::string fragment;
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;  // of the one colour target, at location 0
    uint32_t texelBytes = 4;
    uint32_t width = 16;
    uint32_t height = 8;
    uint32_t views = 2;
    std::vector<uint8_t> initial;   // every view's texels before the draw, view after view
    std::vector<uint8_t> uniforms;  // the default uniform block's bytes
    // The rectangle's corners in pixels: x0, y0, x1, y1.
    float rect[4] = {0, 0, 16, 8};
};

// Per draw, every view's bytes after it, view after view: empty where
// glslang or lavapipe refused the draw (the failure names the reason); no
// answers, and `why` set, where lavapipe cannot be used.
std::vector<std::vector<uint8_t>> DrawViewsOnLavapipe(const std::vector<ViewsDraw>& draws, std::string& why);

}  // namespace TestSupport

#endif
