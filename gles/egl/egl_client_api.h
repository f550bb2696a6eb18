// What EGL reaches of the GL entry layer, which lies above it: GL entry
// points by name for eglGetProcAddress, the operation tables GL contexts are
// created with, and glFinish for eglWaitClient.  EGL never links to the GL
// layer; the GL layer registers this table when the library is loaded.
// Until a table is registered (a program with EGL and no GL layer) no GL
// name resolves, a GL context gets no operation table and eglWaitClient has
// no GL work to finish.
#ifndef GLES_EGL_EGL_CLIENT_API_H
#define GLES_EGL_EGL_CLIENT_API_H

struct gles_api_table;

struct egl_client_api {
    // The GL entry point of exactly this name, null when there is none.
    void (*(*proc_address)(const char* name))(void);
    // The constant operation tables of ES1 and of ES2/3 contexts.
    const gles_api_table* (*es1_table)(void);
    const gles_api_table* (*es2_table)(void);
    // glFinish on the calling thread's current context, if any.
    void (*finish)(void);
};

// The table stays in use until another is registered; it must outlive
// every EGL call.
void egl_client_api_register(const egl_client_api* api);
// The registered table; never null (every member null when none is).
const egl_client_api* egl_client_api_get(void);

#endif
