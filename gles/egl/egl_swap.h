// Rectangles of the swap path in buffer coordinates.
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

#endif
