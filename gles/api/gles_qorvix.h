// The GL commands of this driver that the Khronos headers do not declare:
// the vendor commands for variable-rate and adaptive shading, the
// renderbuffer hint and the framebuffer damage region, and the byte forms
// of glMultiTexCoord4.
#ifndef GLES_API_GLES_QORVIX_H
#define GLES_API_GLES_QORVIX_H

#include <GLES2/gl2.h>
#include <stdint.h>

#include "gles/cstate/draw/gles_adaptive_params.h"

#ifdef __cplusplus
extern "C" {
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
