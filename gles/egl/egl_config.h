// EGL configs: the 25-row template every display copies at initialisation,
// the back end's adjustment of it, the attribute-list helpers all EGL
// attribute parsing uses, and the config queries and choice.
#ifndef GLES_EGL_EGL_CONFIG_H
#define GLES_EGL_EGL_CONFIG_H

#include <EGL/egl.h>
#include <stdint.h>

struct egl_display;

// Internal config attribute: bit 0 keeps the back end from making the
// config window-capable.  Neither queried nor requested by applications.
#define EGL_CONFIG_WINDOW_EXCLUSION 0x328D
#define EGL_CONFIG_TEMPLATE_COUNT 25u
#define EGL_CONFIG_FIELD_COUNT 34u

struct egl_config {
    EGLint red_size;
    EGLint green_size;
    EGLint blue_size;
    EGLint alpha_size;
    EGLint depth_size;
    EGLint stencil_size;
    EGLint samples;
    EGLint alpha_mask_size;
    EGLint color_component_type;
    EGLint buffer_size;
    EGLint luminance_size;
    EGLint bind_to_texture_rgb;
    EGLint bind_to_texture_rgba;
    EGLint color_buffer_type;
    EGLint config_caveat;
    EGLint config_id;
    EGLint conformant;
    EGLint level;
    EGLint max_pbuffer_width;
    EGLint max_pbuffer_height;
    EGLint max_pbuffer_pixels;
    EGLint max_swap_interval;
    EGLint min_swap_interval;
    EGLint native_renderable;
    EGLint native_visual_id;
    EGLint native_visual_type;
    EGLint renderable_type;
    EGLint sample_buffers;
    EGLint surface_type;
    EGLint transparent_type;
    EGLint transparent_red_value;
    EGLint transparent_green_value;
    EGLint transparent_blue_value;
    EGLint window_exclusion;
    EGLint* extra_attributes;
    uint32_t format_match_bypass;
};

// A back end's extra config attribute.
struct egl_config_extra_attribute {
    EGLint attribute;
    EGLint default_value;
    EGLint match;  // 0 exact, 1 at least, 2 mask
    int (*validate)(EGLint attribute, EGLint value);
};

EGLint* egl_config_find_attribute(egl_config* config, EGLint attribute);
int egl_config_get_attribute(const egl_config* config, EGLint attribute, EGLint* value);
// 1 on success; 0 on failure (the caller reports EGL_NOT_INITIALIZED).
int egl_config_build(egl_display* display);
void egl_config_free(egl_display* display);
EGLint egl_config_is_valid(const egl_display* display, const egl_config* config);
EGLint egl_config_check_surface_attributes(const egl_config* config, const EGLint* attributes);
// 1 when a buffer of the pixel-format word can back a surface of the
// config: the same red, green and blue sizes and at least its alpha; a
// YUV word's sizes are those of its samples, without alpha.
int egl_config_matches_pixel_format(const egl_config* config, uint64_t word);

// Attribute lists: EGL_NONE-terminated pairs.
EGLint egl_attrib_list_merge(const EGLint* user, EGLint* defaults);
EGLint egl_attrib_list_value(const EGLint* list, EGLint attribute);
int egl_attrib_list_find(const EGLint* list, EGLint attribute, EGLint* value);
int egl_attrib_list_has(const EGLint* list, EGLint attribute);

#endif
