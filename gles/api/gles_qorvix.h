// The GL commands of this driver that the Khronos headers do not declare:
// the vendor commands for variable-rate and adaptive shading, the
// renderbuffer hint and the framebuffer damage region, and the byte forms
// of glMultiTexCoord4.
#ifndef GLES_API_GLES_QORVIX_H
#define GLES_API_GLES_QORVIX_H

#include <GLES2/gl2.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// What the two adaptive-shading dispatch commands read, 128 bytes.
typedef struct gles_adaptive_dispatch_params {
    int32_t width;   // 0 in either: the framebuffer's size
    int32_t height;
    uint32_t region_x0;  // all four 0: the whole pass
    uint32_t region_y0;
    uint32_t region_x1;
    uint32_t region_y1;
    uint32_t mode;  // 0 colour, 1 colour and the stored mask, 2 colour and a stencil texture
    uint32_t flip;  // 1: rate-image rows run bottom-up
    float sensitivity;
    float threshold_weights[4];
    uint32_t stencil_texture;
    uint8_t statistics;
    uint8_t reserved[3];
    uint32_t depth_texture;
    float reprojection_matrix[16];  // column-major
} gles_adaptive_dispatch_params;

#ifdef __cplusplus
static_assert(sizeof(gles_adaptive_dispatch_params) == 128, "the record is 128 bytes");
#endif

GL_APICALL void GL_APIENTRY glShadingRate(GLenum rate);
GL_APICALL void GL_APIENTRY glShadingRateMode(GLenum mode);
GL_APICALL void GL_APIENTRY glShadingRateCombinerOps(GLenum combiner);
GL_APICALL void GL_APIENTRY glTexStorage2DWithUsage(GLenum target, GLsizei levels, GLenum internalformat,
                                                    GLsizei width, GLsizei height, GLenum usage);
GL_APICALL void GL_APIENTRY glFrameBufferBindShadingRateImage(GLuint texture, GLint width, GLint height);
GL_APICALL void GL_APIENTRY glAdaptiveShadingMode(GLenum mode);
GL_APICALL void GL_APIENTRY glAdaptiveShadingCaps(GLint value);
GL_APICALL void GL_APIENTRY glAdaptiveShadingRegionSize(GLint width, GLint height);
GL_APICALL void GL_APIENTRY glDispatchAdaptiveShadingCompute(const gles_adaptive_dispatch_params* params);
GL_APICALL void GL_APIENTRY glDispatchAdaptiveShadingReproject(const gles_adaptive_dispatch_params* params);
GL_APICALL GLuint GL_APIENTRY glGetAdaptiveShadingRateImageId(void);
GL_APICALL void GL_APIENTRY glRenderbufferHintQX(GLenum target, GLint hint);
GL_APICALL void GL_APIENTRY glSetFramebufferDamageRegionQX(GLenum target, GLsizei count, const GLint* rects);
GL_APICALL void GL_APIENTRY glMultiTexCoord4b(GLenum texture, GLbyte s, GLbyte t, GLbyte r, GLbyte q);
GL_APICALL void GL_APIENTRY glMultiTexCoord4bOES(GLenum texture, GLbyte s, GLbyte t, GLbyte r, GLbyte q);

#ifdef __cplusplus
}
#endif

#endif
