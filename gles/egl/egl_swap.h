// The swap path of window surfaces and its rectangles in buffer
// coordinates.
#ifndef GLES_EGL_EGL_SWAP_H
#define GLES_EGL_EGL_SWAP_H

#include <EGL/egl.h>
#include <stdint.h>

// Converts `count` damage rectangles {x, y, w, h} of a width x height
// buffer into inclusive corners {x0, y0, x1, y1}: rectangles outside the
// buffer or empty after clipping are dropped, and y is flipped for
// y-inverted buffers.  Returns 1 (and no corners) when a rectangle covers
// the whole buffer.  `corners` holds 4 * count values.
int egl_damage_to_buffer_corners(const EGLint* rects, EGLint count, EGLint width, EGLint height, int y_inverted,
                                 int32_t* corners, uint32_t* kept);

struct egl_surface;

// The next buffer of a window surface from the back end, bound as the
// frame's colour attachment; the caller holds the surface's buffer mutex.
// 0 on success, 2 on failure (the buffer, if any, is given back).
int egl_surface_acquire_buffer(egl_surface* surface);
// After an acquire: the native window is valid while the thread has a
// record and the surface a next buffer.
void egl_surface_buffer_ready(egl_surface* surface);
// The buffer-prepare operation of window surfaces, installed as the GL
// framebuffer's prepare callback: 0 on success, 2 on failure.
int egl_surface_prepare_buffer(void* gles_context, int framebuffer, void* data);
// Hands the frame's buffer to the back end once the frame completes; 1 on
// success.
int egl_surface_present(egl_surface* surface, const EGLint* rects, EGLint count);

#endif
