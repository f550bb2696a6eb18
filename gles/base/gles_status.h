// The one set of results of libzentgl's internal operations: 0 success,
// a small positive code otherwise.  Every module returns these; the GL
// context turns one into the GL error a command records
// (gles_set_internal_error), the EGL layer into its EGL error.  Module
// table inits are the exception: they answer nonzero for success.
#ifndef GLES_BASE_GLES_STATUS_H
#define GLES_BASE_GLES_STATUS_H

inline constexpr int GLES_STATUS_OK = 0;
// GPU memory ran out: a memory allocator had nothing for the request,
// or a frame's job or descriptor memory, or a job, descriptor or
// snapshot build that needed it.
inline constexpr int GLES_STATUS_GPU_MEMORY = 1;
// Host memory ran out, or an object the operation needed (program,
// pipeline, frame) could not be made.
inline constexpr int GLES_STATUS_NO_MEMORY = 2;
// A bad argument, a name or object not found, a refused or failed
// request (a kernel request, a set-up step, a consistency check), or
// a path that does not apply.
inline constexpr int GLES_STATUS_FAILED = 3;
// A bounds-checked copy refused its arguments.
inline constexpr int GLES_STATUS_COPY_FAILED = 4;
// A null or unusable object, a lost queue, or a region outside a
// surface instance.
inline constexpr int GLES_STATUS_BAD_OBJECT = 5;
// A GL object's storage is shared with an EGL image already.
inline constexpr int GLES_STATUS_ALREADY_SHARED = 6;
// No such object, or one whose storage cannot be shared with an EGL image.
inline constexpr int GLES_STATUS_NOT_ELIGIBLE = 7;
// A texture's storage is immutable: the command may not redefine it.
inline constexpr int GLES_STATUS_IMMUTABLE = 8;
// A row step in bits that a CPU image's signed 32 bits cannot hold.
inline constexpr int GLES_STATUS_ROW_STEP_TOO_WIDE = 67;

#endif
