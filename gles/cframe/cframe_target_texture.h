// Frames rendered into a texture level.  A manager that renders into a
// texture keeps the texture, the level and what its frames are built for:
// the level's size, whether it is multisampled and its layer count.
//
// The texture is a GL texture, which lives above the frame manager: the GL
// layer registers how to describe one of its levels and how to find the
// level's current contents (cframe_target_texture_ops_register).
#ifndef GLES_CFRAME_CFRAME_TARGET_TEXTURE_H
#define GLES_CFRAME_CFRAME_TARGET_TEXTURE_H

#include <stdint.h>

struct cframe_manager;
struct cobj_surface_instance;
struct cdeps_tracker;

// What a frame rendering into a texture level is built for.
struct cframe_target_texture_level {
    uint32_t width;
    uint32_t height;
    uint8_t multisampled;
    uint32_t layers;
};

struct cframe_target_texture {
    // The two render-to-texture bytes: the frame renders into the texture
    // (asked for each frame: every flush ends the request), and the texture
    // still has the level.  Nothing binds a frame to a texture level this
    // way yet, so both stay 0.
    uint8_t requested;
    uint8_t has_level;
    void* texture;  // not referenced: whoever binds it keeps it
    uint32_t level;
    cframe_target_texture_level description;
};

struct cframe_target_texture_ops {
    // 0 with the level's description, else the texture has no such level.
    int (*describe)(void* texture, uint32_t level, cframe_target_texture_level* out);
    // 0 with the level's current contents (one reference for the caller)
    // and their tracker, else none.
    int (*current)(void* texture, uint32_t level, cobj_surface_instance** instance, cdeps_tracker** tracker);
};
// Returns the operations it replaces.
const cframe_target_texture_ops* cframe_target_texture_ops_register(const cframe_target_texture_ops* ops);

// 1 when the manager renders into a texture level: both bytes set.
int cframe_manager_renders_to_texture(const cframe_manager* manager);
// When it does, the recorded description follows the texture's level; a
// texture that lost the level (or no registered operations to ask) clears
// the second byte.
void cframe_manager_refresh_target_texture(cframe_manager* manager);
// When it does, the frame reads the level's current contents in event
// slot 2 with their tracker, and holds them until its work is done.
int cframe_manager_use_target_texture(cframe_manager* manager);
// Ends the frame's request (the first byte).
void cframe_manager_clear_pass_request(cframe_manager* manager);

#endif
