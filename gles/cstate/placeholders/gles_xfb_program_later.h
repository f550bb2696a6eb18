// PLACEHOLDER program side of transform feedback: the capturing stage of
// the program in use, its varyings and buffer count, and the capture user
// count that keeps a capturing program from being relinked.  Programs and
// their linked varyings are built later; until then no program is in use,
// so there is no vertex stage to capture from and begin refuses with its
// own error.  The user count operations have no program to count on.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_XFB_PROGRAM_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_XFB_PROGRAM_LATER_H

struct gles_context;
struct gles_xfb_capture;

// Fills the capture of the program view (the bound pipeline's when no
// program is in use).
void gles_xfb_capture_program(gles_context* context, gles_xfb_capture* out);
void gles_program_xfb_user_add(void* program);
void gles_program_xfb_user_remove(void* program);

#endif
