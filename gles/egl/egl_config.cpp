/*
 * Builds a display's table of EGL configs and answers the queries and requests made against it.
 * egl_config_build copies a process-wide template, lets the window-system back end adjust it
 * through attribute lists, and stores the surviving rows in the display. An EGLConfig handed to
 * the application is the address of an entry in that array, so the array must stay in place while
 * handles are in use. eglChooseConfig overlays the caller's attributes on a list of defaults,
 * filters the display's configs by the result and sorts what is left. The remaining helpers check
 * surface attributes and pixel formats against one config.
 */
#include "gles/egl/egl_config.h"

#include <EGL/eglext.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "gles/cobj/cobj_format.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_thread.h"
#include "gles/egl/winsys/egl_winsys.h"

namespace {

// The offset is later read through an EGLint pointer, so a field named here must have that type.
#define FIELD(name) static_cast<uint32_t>(offsetof(egl_config, name))

// Attribute -> field of the config record, in record order.
const struct {
    // Key compared by field_of. An attribute absent from this table can still be found in a
    // config's extra list.
    EGLint attribute;
    // Byte offset from the start of egl_config, which lets one lookup serve reads and writes
    // alike.
    uint32_t offset;
} g_fields[EGL_CONFIG_FIELD_COUNT] = {
    {EGL_RED_SIZE, FIELD(red_size)},
    {EGL_GREEN_SIZE, FIELD(green_size)},
    {EGL_BLUE_SIZE, FIELD(blue_size)},
    {EGL_ALPHA_SIZE, FIELD(alpha_size)},
    {EGL_DEPTH_SIZE, FIELD(depth_size)},
    {EGL_STENCIL_SIZE, FIELD(stencil_size)},
    {EGL_SAMPLES, FIELD(samples)},
    {EGL_ALPHA_MASK_SIZE, FIELD(alpha_mask_size)},
    {EGL_COLOR_COMPONENT_TYPE_EXT, FIELD(color_component_type)},
    {EGL_BUFFER_SIZE, FIELD(buffer_size)},
    {EGL_LUMINANCE_SIZE, FIELD(luminance_size)},
    {EGL_BIND_TO_TEXTURE_RGB, FIELD(bind_to_texture_rgb)},
    {EGL_BIND_TO_TEXTURE_RGBA, FIELD(bind_to_texture_rgba)},
    {EGL_COLOR_BUFFER_TYPE, FIELD(color_buffer_type)},
    {EGL_CONFIG_CAVEAT, FIELD(config_caveat)},
    {EGL_CONFIG_ID, FIELD(config_id)},
    {EGL_CONFORMANT, FIELD(conformant)},
    {EGL_LEVEL, FIELD(level)},
    {EGL_MAX_PBUFFER_WIDTH, FIELD(max_pbuffer_width)},
    {EGL_MAX_PBUFFER_HEIGHT, FIELD(max_pbuffer_height)},
    {EGL_MAX_PBUFFER_PIXELS, FIELD(max_pbuffer_pixels)},
    {EGL_MAX_SWAP_INTERVAL, FIELD(max_swap_interval)},
    {EGL_MIN_SWAP_INTERVAL, FIELD(min_swap_interval)},
    {EGL_NATIVE_RENDERABLE, FIELD(native_renderable)},
    {EGL_NATIVE_VISUAL_ID, FIELD(native_visual_id)},
    {EGL_NATIVE_VISUAL_TYPE, FIELD(native_visual_type)},
    {EGL_RENDERABLE_TYPE, FIELD(renderable_type)},
    {EGL_SAMPLE_BUFFERS, FIELD(sample_buffers)},
    {EGL_SURFACE_TYPE, FIELD(surface_type)},
    {EGL_TRANSPARENT_TYPE, FIELD(transparent_type)},
    {EGL_TRANSPARENT_RED_VALUE, FIELD(transparent_red_value)},
    {EGL_TRANSPARENT_GREEN_VALUE, FIELD(transparent_green_value)},
    {EGL_TRANSPARENT_BLUE_VALUE, FIELD(transparent_blue_value)},
    {EGL_CONFIG_WINDOW_EXCLUSION, FIELD(window_exclusion)},
};

// The pairs the back end sees, in this order; values from EGL_CONFIG_CAVEAT
// on are written back after its adjustment.
const EGLint g_backend_attributes[] = {
    EGL_RED_SIZE,          EGL_GREEN_SIZE,        EGL_BLUE_SIZE,         EGL_ALPHA_SIZE,
    EGL_LUMINANCE_SIZE,    EGL_BUFFER_SIZE,       EGL_SAMPLES,           EGL_CONFIG_WINDOW_EXCLUSION,
    EGL_CONFIG_CAVEAT,     EGL_LEVEL,             EGL_SURFACE_TYPE,      EGL_NATIVE_RENDERABLE,
    EGL_NATIVE_VISUAL_ID,  EGL_NATIVE_VISUAL_TYPE, EGL_MIN_SWAP_INTERVAL, EGL_MAX_SWAP_INTERVAL,
    EGL_TRANSPARENT_TYPE,  EGL_TRANSPARENT_BLUE_VALUE, EGL_TRANSPARENT_GREEN_VALUE, EGL_TRANSPARENT_RED_VALUE,
};
// Comes to 20 pairs, so a list with no extra attributes takes 2 * 20 + 1 = 41 values including the
// EGL_NONE at its end.
constexpr uint32_t BACKEND_PAIRS = sizeof(g_backend_attributes) / sizeof(g_backend_attributes[0]);
// Index of EGL_CONFIG_CAVEAT in g_backend_attributes. The eight pairs before it (colour sizes,
// luminance, buffer size, samples, window exclusion) are shown to the back end, but its changes to
// them are dropped. Reordering that array means updating this number.
constexpr uint32_t FIRST_WRITTEN_BACK = 8;

// Short names that keep the columns of g_rows readable.
constexpr EGLint FIXED = EGL_COLOR_COMPONENT_TYPE_FIXED_EXT;
constexpr EGLint FLOAT = EGL_COLOR_COMPONENT_TYPE_FLOAT_EXT;
constexpr EGLint NONCONF = EGL_NON_CONFORMANT_CONFIG;

// One line of g_rows. The rows are initialised by position, so the order of these members must
// match the columns of the table.
struct template_row {
    EGLint red, green, blue, alpha, buffer, depth, stencil, samples, sample_buffers, alpha_mask;
    EGLint bind_rgb, bind_rgba, component_type, caveat, conformant, exclusion;
};

// The position of a row fixes its config ID: index 0 becomes ID 1 and index 24 becomes ID 25.
// Inserting a row in the middle renumbers those after it, and because compare breaks ties by ID it
// also changes the order of otherwise equal configs.
const template_row g_rows[EGL_CONFIG_TEMPLATE_COUNT] = {
    {8, 8, 8, 8, 32, 0, 0, 0, 0, 8, 0, 1, FIXED, EGL_NONE, 0x45, 0},
    {8, 8, 8, 8, 32, 24, 0, 0, 0, 8, 0, 1, FIXED, EGL_NONE, 0x45, 0},
    {8, 8, 8, 8, 32, 24, 8, 0, 0, 0, 0, 1, FIXED, EGL_NONE, 0x45, 0},
    {8, 8, 8, 8, 32, 24, 8, 2, 1, 0, 0, 1, FIXED, EGL_NONE, 0x45, 0},
    {8, 8, 8, 8, 32, 24, 8, 4, 1, 0, 0, 1, FIXED, EGL_NONE, 0x45, 0},
    {5, 6, 5, 0, 16, 0, 0, 0, 0, 0, 1, 0, FIXED, EGL_NONE, 0x45, 0},
    {5, 6, 5, 0, 16, 24, 0, 0, 0, 8, 1, 0, FIXED, EGL_NONE, 0x45, 0},
    {5, 6, 5, 0, 16, 24, 8, 0, 0, 0, 1, 0, FIXED, EGL_NONE, 0x45, 0},
    {5, 6, 5, 0, 16, 24, 8, 2, 1, 0, 1, 0, FIXED, EGL_NONE, 0x45, 0},
    {5, 6, 5, 0, 16, 24, 8, 4, 1, 0, 1, 0, FIXED, EGL_NONE, 0x45, 0},
    {8, 8, 8, 0, 24, 0, 0, 0, 0, 0, 1, 0, FIXED, EGL_NONE, 0x45, 0},
    {8, 8, 8, 0, 24, 0, 0, 4, 1, 0, 1, 0, FIXED, EGL_NONE, 0x45, 0},
    {8, 8, 8, 0, 24, 24, 8, 0, 0, 0, 1, 0, FIXED, EGL_NONE, 0x45, 0},
    {8, 8, 8, 0, 24, 24, 8, 2, 1, 0, 1, 0, FIXED, EGL_NONE, 0x45, 0},
    {8, 8, 8, 0, 24, 24, 8, 4, 1, 0, 1, 0, FIXED, EGL_NONE, 0x45, 0},
    {5, 5, 5, 1, 16, 24, 8, 0, 0, 0, 0, 1, FIXED, EGL_NONE, 0x45, 0},
    {5, 5, 5, 1, 16, 24, 8, 2, 1, 0, 0, 1, FIXED, EGL_NONE, 0x45, 0},
    {5, 5, 5, 1, 16, 24, 8, 4, 1, 0, 0, 1, FIXED, EGL_NONE, 0x45, 0},
    {4, 4, 4, 4, 16, 24, 8, 0, 0, 0, 0, 1, FIXED, EGL_NONE, 0x45, 0},
    {4, 4, 4, 4, 16, 24, 8, 2, 1, 0, 0, 1, FIXED, EGL_NONE, 0x45, 0},
    {4, 4, 4, 4, 16, 24, 8, 4, 1, 0, 0, 1, FIXED, EGL_NONE, 0x45, 0},
    {8, 8, 8, 0, 24, 0, 0, 0, 0, 0, 0, 0, FIXED, EGL_NONE, 0x45, 1},
    {16, 16, 16, 16, 64, 24, 8, 0, 0, 0, 0, 0, FLOAT, NONCONF, 0x44, 0},
    {10, 10, 10, 2, 32, 24, 8, 0, 0, 0, 0, 1, FIXED, NONCONF, 0x0, 0},
    {10, 10, 10, 2, 32, 0, 0, 0, 0, 0, 0, 1, FIXED, NONCONF, 0x0, 0},
};

// Wraps the array in a struct so that make_template can return it by value.
struct config_template {
    egl_config rows[EGL_CONFIG_TEMPLATE_COUNT];
};

// Builds the process-wide template with the config IDs 1..25.  It is built
// once and only read afterwards: rewriting it at every initialisation would
// let two displays initialising at once copy half-written rows.
config_template make_template(void)
{
    config_template t;
    for (uint32_t i = 0; i < EGL_CONFIG_TEMPLATE_COUNT; ++i) {
        const template_row& r = g_rows[i];
        egl_config& c = t.rows[i];
        // Clears the whole record first. The three transparent colour values are not assigned
        // below and keep this zero.
        c = {};
        c.red_size = r.red;
        c.green_size = r.green;
        c.blue_size = r.blue;
        c.alpha_size = r.alpha;
        c.depth_size = r.depth;
        c.stencil_size = r.stencil;
        c.samples = r.samples;
        c.alpha_mask_size = r.alpha_mask;
        c.color_component_type = r.component_type;
        c.buffer_size = r.buffer;
        c.luminance_size = 0;
        c.bind_to_texture_rgb = r.bind_rgb;
        c.bind_to_texture_rgba = r.bind_rgba;
        c.color_buffer_type = EGL_RGB_BUFFER;
        c.config_caveat = r.caveat;
        c.config_id = static_cast<EGLint>(i + 1);
        c.conformant = r.conformant;
        c.level = 0;
        c.max_pbuffer_width = 8192;
        c.max_pbuffer_height = 8192;
        // The product of the two limits above: 8192 * 8192 = 67108864.
        c.max_pbuffer_pixels = 67108864;
        c.max_swap_interval = 1;
        c.min_swap_interval = 0;
        c.native_renderable = EGL_FALSE;
        c.native_visual_id = 0;
        c.native_visual_type = EGL_NONE;
        // The same for every row, unlike conformant: the two 10-bit rows can be requested by
        // renderable type but fail any request with a nonzero EGL_CONFORMANT mask.
        c.renderable_type = 0x45;
        c.sample_buffers = r.sample_buffers;
        // Only pbuffers at this point. Window or pixmap support enters through the
        // EGL_SURFACE_TYPE pair that egl_config_build reads back from the back end.
        c.surface_type = EGL_PBUFFER_BIT;
        c.transparent_type = EGL_NONE;
        c.window_exclusion = r.exclusion;
        // Stays null when the back end declares no extra attributes; field_of tests for that
        // before walking the list.
        c.extra_attributes = nullptr;
        c.format_match_bypass = 0;
    }
    return t;
}

const config_template& the_template(void)
{
    // A function-local static is initialised exactly once even when several threads arrive
    // together, so callers need no lock of their own.
    static const config_template t = make_template();
    return t;
}

// Searches the fixed fields first and the config's extra pairs second, so an extra attribute that
// repeats a fixed one is never reached. Returns null for an unknown attribute. The pointer leads
// into the config or its extra list and lives no longer than they do.
const EGLint* field_of(const egl_config* config, EGLint attribute)
{
    for (const auto& field : g_fields) {
        if (field.attribute == attribute) {
            return reinterpret_cast<const EGLint*>(reinterpret_cast<const char*>(config) + field.offset);
        }
    }
    if (config->extra_attributes != nullptr) {
        // Steps by two, so only keys are compared with EGL_NONE. A value that happens to equal
        // EGL_NONE, as a caveat may, does not end the walk.
        for (const EGLint* pair = config->extra_attributes; pair[0] != EGL_NONE; pair += 2) {
            if (pair[0] == attribute) {
                return &pair[1];
            }
        }
    }
    return nullptr;
}

} // namespace

// Gives write access to the value in place. For an extra attribute this is a slot in the list the
// config points at, so a write is seen through every copy of that config.
EGLint* egl_config_find_attribute(egl_config* config, EGLint attribute)
{
    return const_cast<EGLint*>(field_of(config, attribute));
}

// Returns 1 and stores the value, or returns 0 and leaves *value as it was. Callers rely on the
// latter by presetting a default.
int egl_config_get_attribute(const egl_config* config, EGLint attribute, EGLint* value)
{
    const EGLint* field = field_of(config, attribute);
    if (field == nullptr) {
        return 0;
    }
    *value = *field;
    return 1;
}

// Returns 1 with configs and config_count set, or 0 when memory runs out, in which case those two
// members are left alone. The work runs in stages: copy the template, attach the extra pairs,
// write one attribute list per config for the back end, then read the adjusted lists back and drop
// configs without a usable surface type.
int egl_config_build(egl_display* display)
{
    const void* extra = nullptr;
    int32_t extra_count = 0;
    egl_winsys_get_extra_config_attributes(display->ops, display->connection, &extra, &extra_count);
    // A negative count would turn into a huge unsigned number in the size calculations below.
    if (extra_count < 0) {
        extra_count = 0;
    }
    // The display keeps the back end's pointer, not a copy. eglChooseConfig and filter read the
    // array again on later calls, so it must outlive the display's use of it.
    display->extra_config_attributes = static_cast<const egl_config_extra_attribute*>(extra);
    display->extra_config_attribute_count = extra_count;
    const uint32_t n = static_cast<uint32_t>(extra_count);

    auto* configs = static_cast<egl_config*>(calloc(EGL_CONFIG_TEMPLATE_COUNT, sizeof(egl_config)));
    if (configs == nullptr) {
        return 0;
    }
    memcpy(configs, the_template().rows, sizeof(the_template().rows));
    if (n != 0) {
        // One block holds the extra lists of all rows, each 2 * n + 1 values long. With n = 2 a
        // list takes 5 values and the list of row 3 starts at index 15.
        auto* lists = static_cast<EGLint*>(malloc(sizeof(EGLint) * (2 * n + 1) * EGL_CONFIG_TEMPLATE_COUNT));
        if (lists == nullptr) {
            free(configs);
            return 0;
        }
        for (uint32_t c = 0; c < EGL_CONFIG_TEMPLATE_COUNT; ++c) {
            EGLint* list = lists + c * (2 * n + 1);
            for (uint32_t i = 0; i < n; ++i) {
                list[2 * i] = display->extra_config_attributes[i].attribute;
                list[2 * i + 1] = display->extra_config_attributes[i].default_value;
            }
            list[2 * n] = EGL_NONE;
            configs[c].extra_attributes = list;
        }
    }
    // Fixed pairs, extra pairs and the terminator: n = 2 gives 2 * (20 + 2) + 1 = 45 values.
    const uint32_t list_length = 2 * (BACKEND_PAIRS + n) + 1;
    auto* block = static_cast<EGLint*>(malloc(sizeof(EGLint) * list_length * EGL_CONFIG_TEMPLATE_COUNT));
    EGLint* lists[EGL_CONFIG_TEMPLATE_COUNT];
    if (block == nullptr) {
        // No row has been dropped yet, so the first config still points at the start of the extra
        // block, or at null when there are no extras; free accepts both.
        free(configs[0].extra_attributes);
        free(configs);
        return 0;
    }
    for (uint32_t c = 0; c < EGL_CONFIG_TEMPLATE_COUNT; ++c) {
        EGLint* list = block + c * list_length;
        lists[c] = list;
        for (uint32_t i = 0; i < BACKEND_PAIRS; ++i) {
            list[2 * i] = g_backend_attributes[i];
            // The result is dereferenced unchecked, so every entry of g_backend_attributes must
            // also appear in g_fields.
            list[2 * i + 1] = *field_of(&configs[c], g_backend_attributes[i]);
        }
        // With n at zero this loop does not run, which matters because extra_attributes is null
        // then.
        for (uint32_t i = 0; i < n; ++i) {
            list[2 * (BACKEND_PAIRS + i)] = configs[c].extra_attributes[2 * i];
            list[2 * (BACKEND_PAIRS + i) + 1] = configs[c].extra_attributes[2 * i + 1];
        }
        list[list_length - 1] = EGL_NONE;
    }
    // The back end edits the lists in place. Nothing has been written to the display's config
    // array pointer yet, so no query can see half-adjusted values through it.
    egl_winsys_adjust_configs(display->ops, display->connection, lists, EGL_CONFIG_TEMPLATE_COUNT);

    uint32_t kept = 0;
    for (uint32_t c = 0; c < EGL_CONFIG_TEMPLATE_COUNT; ++c) {
        const EGLint* list = lists[c];
        EGLint surface_type = egl_attrib_list_value(list, EGL_SURFACE_TYPE);
        // A config that supports none of the three surface kinds could not back a surface and is
        // dropped. A missing EGL_SURFACE_TYPE pair reads as 0 and has the same effect.
        if ((surface_type & (EGL_PBUFFER_BIT | EGL_PIXMAP_BIT | EGL_WINDOW_BIT)) == 0) {
            continue;
        }
        // Works on a copy because survivors are packed towards the front of the same array. Fixed
        // fields are changed in the copy, while extra values go straight into the shared list that
        // the copy still points at.
        egl_config config = configs[c];
        for (const EGLint* pair = list + 2 * FIRST_WRITTEN_BACK; pair[0] != EGL_NONE; pair += 2) {
            EGLint* field = egl_config_find_attribute(&config, pair[0]);
            if (field != nullptr) {
                *field = pair[1];
            }
        }
        // kept never exceeds c, so this overwrites only rows that have already been processed. IDs
        // are not renumbered: if the row with ID 1 is dropped, the first entry carries ID 2.
        configs[kept++] = config;
    }
    free(block);
    // Published only after every allocation has succeeded. The array keeps its full template size
    // even when fewer rows are counted.
    display->configs = configs;
    display->config_count = kept;
    return 1;
}

void egl_config_free(egl_display* display)
{
    if (display->configs != nullptr) {
        // The extra lists are one block that the first template row's
        // config points at; a dropped first config still owns it.
        EGLint* extra = display->configs[0].extra_attributes;
        for (uint32_t c = 1; c < display->config_count; ++c) {
            if (display->configs[c].extra_attributes < extra) {
                extra = display->configs[c].extra_attributes;
            }
        }
        free(extra);
        free(display->configs);
    }
    // Handles given out earlier point into the released array and must not be used again. With
    // configs null, egl_config_is_valid answers EGL_BAD_CONFIG and a repeated call here frees
    // nothing.
    display->configs = nullptr;
    display->config_count = 0;
}

// Returns an EGL error code, not a boolean, so success must be compared with EGL_SUCCESS. The
// candidate is compared by address and never dereferenced, which lets callers pass whatever
// pointer the application supplied.
EGLint egl_config_is_valid(const egl_display* display, const egl_config* config)
{
    if (display->configs == nullptr || config == nullptr) {
        return EGL_BAD_CONFIG;
    }
    for (uint32_t c = 0; c < display->config_count; ++c) {
        if (&display->configs[c] == config) {
            return EGL_SUCCESS;
        }
    }
    return EGL_BAD_CONFIG;
}

// Overlays the user's pairs on a list that already holds every accepted attribute; the list never
// grows. If an attribute is repeated, its last value wins. An unknown one yields
// EGL_BAD_ATTRIBUTE, with earlier pairs already written, so the caller must discard the list on
// failure.
EGLint egl_attrib_list_merge(const EGLint* user, EGLint* defaults)
{
    if (user == nullptr) {
        return EGL_SUCCESS;
    }
    for (const EGLint* pair = user; pair[0] != EGL_NONE; pair += 2) {
        switch (pair[0]) {
        case EGL_MAX_PBUFFER_WIDTH:
        case EGL_MAX_PBUFFER_HEIGHT:
        case EGL_MAX_PBUFFER_PIXELS:
        case EGL_NATIVE_VISUAL_ID:
            // These four are accepted but have no influence on the choice. The continue belongs to
            // the for loop, so the slot search that would reject them is skipped.
            continue;
        default:
            break;
        }
        EGLint* slot = nullptr;
        for (EGLint* d = defaults; d[0] != EGL_NONE; d += 2) {
            if (d[0] == pair[0]) {
                slot = &d[1];
                break;
            }
        }
        if (slot == nullptr) {
            return EGL_BAD_ATTRIBUTE;
        }
        *slot = pair[1];
    }
    return EGL_SUCCESS;
}

// Returns 0 for a missing attribute or a null list, which looks the same as a stored 0. Use
// egl_attrib_list_find or egl_attrib_list_has where the difference matters.
EGLint egl_attrib_list_value(const EGLint* list, EGLint attribute)
{
    EGLint value = 0;
    egl_attrib_list_find(list, attribute, &value);
    return value;
}

// The first matching pair wins. *value is written only when 1 is returned.
int egl_attrib_list_find(const EGLint* list, EGLint attribute, EGLint* value)
{
    if (list == nullptr) {
        return 0;
    }
    for (const EGLint* pair = list; pair[0] != EGL_NONE; pair += 2) {
        if (pair[0] == attribute) {
            *value = pair[1];
            return 1;
        }
    }
    return 0;
}

int egl_attrib_list_has(const EGLint* list, EGLint attribute)
{
    EGLint value;
    return egl_attrib_list_find(list, attribute, &value);
}

// Checks the pairs in order and returns the first error. EGL_BAD_ATTRIBUTE marks a value the
// attribute can't take, EGL_BAD_MATCH a legal value this config does not support, and a negative
// size gives EGL_BAD_PARAMETER. Attributes not listed here pass unchecked, so a caller that must
// refuse unknown ones has to do so itself. A null list succeeds.
EGLint egl_config_check_surface_attributes(const egl_config* config, const EGLint* attributes)
{
    const int es_renderable = (config->renderable_type & 0x45) != 0;
    for (const EGLint* pair = attributes; pair != nullptr && pair[0] != EGL_NONE; pair += 2) {
        const EGLint v = pair[1];
        switch (pair[0]) {
        case EGL_WIDTH:
        case EGL_HEIGHT:
            if (v < 0) {
                return EGL_BAD_PARAMETER;
            }
            break;
        case EGL_LARGEST_PBUFFER:
            if (v != 0 && v != 1) {
                return EGL_BAD_ATTRIBUTE;
            }
            break;
        case EGL_TEXTURE_FORMAT:
            // EGL_NO_TEXTURE is accepted for any config; the real texture formats need a config
            // that passes the renderable test above.
            if (v != EGL_NO_TEXTURE && (!es_renderable || (v != EGL_TEXTURE_RGB && v != EGL_TEXTURE_RGBA))) {
                return EGL_BAD_ATTRIBUTE;
            }
            break;
        case EGL_TEXTURE_TARGET:
            if (v != EGL_NO_TEXTURE && (!es_renderable || v != EGL_TEXTURE_2D)) {
                return EGL_BAD_ATTRIBUTE;
            }
            break;
        case EGL_MIPMAP_TEXTURE:
            if ((v != 0 && v != 1) || (v == 1 && !es_renderable)) {
                return EGL_BAD_ATTRIBUTE;
            }
            break;
        case EGL_RENDER_BUFFER:
            if (v != EGL_BACK_BUFFER && v != EGL_SINGLE_BUFFER) {
                return EGL_BAD_ATTRIBUTE;
            }
            break;
        case EGL_VG_COLORSPACE:
            if (v != EGL_VG_COLORSPACE_sRGB && v != EGL_VG_COLORSPACE_LINEAR) {
                return EGL_BAD_ATTRIBUTE;
            }
            if (v == EGL_VG_COLORSPACE_LINEAR && (config->surface_type & EGL_VG_COLORSPACE_LINEAR_BIT) == 0) {
                return EGL_BAD_MATCH;
            }
            break;
        case EGL_GL_COLORSPACE:
            // The EGL headers give the GL colour space values the same numbers as the VG ones, so
            // the VG names serve here. Unlike EGL_VG_COLORSPACE, a linear request needs no bit in
            // the config's surface type.
            if (v != EGL_VG_COLORSPACE_sRGB && v != EGL_VG_COLORSPACE_LINEAR) {
                return EGL_BAD_ATTRIBUTE;
            }
            break;
        case EGL_VG_ALPHA_FORMAT:
            if (v != EGL_VG_ALPHA_FORMAT_NONPRE && v != EGL_VG_ALPHA_FORMAT_PRE) {
                return EGL_BAD_ATTRIBUTE;
            }
            if (v == EGL_VG_ALPHA_FORMAT_PRE && (config->surface_type & EGL_VG_ALPHA_FORMAT_PRE_BIT) == 0) {
                return EGL_BAD_MATCH;
            }
            break;
        case EGL_DISCARD_SAMPLES_ARM:
            if (v != 0 && v != 1) {
                return EGL_BAD_ATTRIBUTE;
            }
            // Discarding samples only makes sense with a multisampled config, so a config with
            // samples at 0 is a mismatch.
            if (v == 1 && config->samples <= 0) {
                return EGL_BAD_MATCH;
            }
            break;
        case EGL_COLOR_COMPONENT_TYPE_EXT:
            if (v != EGL_COLOR_COMPONENT_TYPE_FIXED_EXT && v != EGL_COLOR_COMPONENT_TYPE_FLOAT_EXT) {
                return EGL_BAD_ATTRIBUTE;
            }
            break;
        default:
            break;
        }
    }
    return EGL_SUCCESS;
}


namespace {

// How a config's value is held against the requested one. MATCH_SPECIAL marks rows that filter
// handles in code of its own.
enum match_kind { MATCH_EXACT, MATCH_AT_LEAST, MATCH_MASK, MATCH_SPECIAL };

// Every surface-type bit a config may carry.
constexpr EGLint kSurfaceTypeBits = EGL_PBUFFER_BIT | EGL_PIXMAP_BIT | EGL_WINDOW_BIT | EGL_VG_COLORSPACE_LINEAR_BIT |
                                    EGL_VG_ALPHA_FORMAT_PRE_BIT | EGL_MULTISAMPLE_RESOLVE_BOX_BIT |
                                    EGL_SWAP_BEHAVIOR_PRESERVED_BIT | EGL_MUTABLE_RENDER_BUFFER_BIT_KHR;

// One attribute eglChooseConfig accepts, with the value assumed when the caller leaves it out.
struct choose_row {
    EGLint attribute;
    EGLint default_value;
    match_kind match;
};

// EGL_CONFIG_ID has to stay first, because filter treats it separately and starts its loop at row
// 1. Apart from EGL_CONFIG_ID and EGL_MATCH_NATIVE_PIXMAP, each attribute is also in g_fields, so
// its value can be read from any config.
const choose_row g_choose_rows[] = {
    {EGL_CONFIG_ID, EGL_DONT_CARE, MATCH_SPECIAL},
    {EGL_COLOR_COMPONENT_TYPE_EXT, EGL_COLOR_COMPONENT_TYPE_FIXED_EXT, MATCH_EXACT},
    {EGL_BUFFER_SIZE, 0, MATCH_AT_LEAST},
    {EGL_RED_SIZE, 0, MATCH_AT_LEAST},
    {EGL_GREEN_SIZE, 0, MATCH_AT_LEAST},
    {EGL_BLUE_SIZE, 0, MATCH_AT_LEAST},
    {EGL_LUMINANCE_SIZE, 0, MATCH_AT_LEAST},
    {EGL_ALPHA_SIZE, 0, MATCH_AT_LEAST},
    {EGL_ALPHA_MASK_SIZE, 0, MATCH_AT_LEAST},
    {EGL_BIND_TO_TEXTURE_RGB, EGL_DONT_CARE, MATCH_EXACT},
    {EGL_BIND_TO_TEXTURE_RGBA, EGL_DONT_CARE, MATCH_EXACT},
    {EGL_COLOR_BUFFER_TYPE, EGL_RGB_BUFFER, MATCH_EXACT},
    {EGL_CONFIG_CAVEAT, EGL_DONT_CARE, MATCH_EXACT},
    {EGL_CONFORMANT, 0, MATCH_MASK},
    {EGL_DEPTH_SIZE, 0, MATCH_AT_LEAST},
    {EGL_LEVEL, 0, MATCH_EXACT},
    {EGL_MATCH_NATIVE_PIXMAP, EGL_NONE, MATCH_SPECIAL},
    {EGL_MAX_SWAP_INTERVAL, EGL_DONT_CARE, MATCH_EXACT},
    {EGL_MIN_SWAP_INTERVAL, EGL_DONT_CARE, MATCH_EXACT},
    {EGL_NATIVE_RENDERABLE, EGL_DONT_CARE, MATCH_EXACT},
    {EGL_NATIVE_VISUAL_TYPE, EGL_DONT_CARE, MATCH_EXACT},
    {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES_BIT, MATCH_MASK},
    {EGL_SAMPLE_BUFFERS, 0, MATCH_AT_LEAST},
    {EGL_SAMPLES, 0, MATCH_AT_LEAST},
    {EGL_STENCIL_SIZE, 0, MATCH_AT_LEAST},
    {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, MATCH_MASK},
    {EGL_TRANSPARENT_TYPE, EGL_NONE, MATCH_EXACT},
    {EGL_TRANSPARENT_RED_VALUE, EGL_DONT_CARE, MATCH_EXACT},
    {EGL_TRANSPARENT_GREEN_VALUE, EGL_DONT_CARE, MATCH_EXACT},
    {EGL_TRANSPARENT_BLUE_VALUE, EGL_DONT_CARE, MATCH_EXACT},
};
constexpr uint32_t CHOOSE_ROWS = sizeof(g_choose_rows) / sizeof(g_choose_rows[0]);
static_assert(CHOOSE_ROWS == 30, "the request's default pairs");

// EGL_DONT_CARE must be handled before this call, since it would be compared like any number. For
// at-least, wanting 16 depth bits accepts 24 and refuses 0. For a mask, every wanted bit must be
// present, so a wanted 0 accepts everything. Kinds outside the first three accept the config.
int matches(EGLint have, EGLint want, int kind)
{
    switch (kind) {
    case MATCH_EXACT:
        return have == want;
    case MATCH_AT_LEAST:
        return have >= want;
    case MATCH_MASK:
        return (have & want) == want;
    default:
        return 1;
    }
}

int one_of(EGLint value, std::initializer_list<EGLint> accepted)
{
    for (EGLint a : accepted) {
        if (value == a) {
            return 1;
        }
    }
    return 0;
}

// EGL_SUCCESS when the requested value is one the attribute can take.
EGLint validate(EGLint attribute, EGLint value)
{
    int ok = 1;
    switch (attribute) {
    case EGL_CONFIG_CAVEAT:
        ok = one_of(value, {EGL_NONE, EGL_SLOW_CONFIG, EGL_NON_CONFORMANT_CONFIG, EGL_DONT_CARE});
        break;
    case EGL_LEVEL:
        // The level is the one attribute here for which EGL_DONT_CARE is refused.
        ok = value != EGL_DONT_CARE;
        break;
    case EGL_NATIVE_RENDERABLE:
    case EGL_BIND_TO_TEXTURE_RGB:
    case EGL_BIND_TO_TEXTURE_RGBA:
        ok = one_of(value, {EGL_DONT_CARE, 0, 1});
        break;
    case EGL_SURFACE_TYPE:
        // EGL_DONT_CARE is -1, with every bit set, so it must be let through before the test for
        // stray bits would reject it.
        ok = value == EGL_DONT_CARE || (value & ~kSurfaceTypeBits) == 0;
        break;
    case EGL_TRANSPARENT_TYPE:
        ok = one_of(value, {EGL_NONE, EGL_TRANSPARENT_RGB, EGL_DONT_CARE});
        break;
    case EGL_COLOR_BUFFER_TYPE:
        ok = one_of(value, {EGL_RGB_BUFFER, EGL_LUMINANCE_BUFFER, EGL_DONT_CARE});
        break;
    case EGL_RENDERABLE_TYPE:
    case EGL_CONFORMANT:
        ok = value == EGL_DONT_CARE || (value & ~0x4F) == 0;
        break;
    default:
        break;
    }
    return ok ? EGL_SUCCESS : EGL_BAD_ATTRIBUTE;
}

// Orders configs without a caveat first, slow ones second and everything else, including
// non-conformant ones, last.
int caveat_rank(EGLint caveat)
{
    switch (caveat) {
    case EGL_NONE:
        return 0;
    case EGL_SLOW_CONFIG:
        return 1;
    default:
        return 2;
    }
}

// Tells whether the merged request names a real size. A 0 left from the defaults and an explicit 0
// are treated alike.
int requested_size(const EGLint* request, EGLint attribute)
{
    EGLint value = egl_attrib_list_value(request, attribute);
    return value != 0 && value != EGL_DONT_CARE;
}

// Adds up only the channels the caller asked for. If red, green and blue are requested but alpha
// is not, an 8-8-8-8 config scores 24, the same as 8-8-8-0.
EGLint colour_bits(const egl_config* c, const EGLint* request)
{
    EGLint bits = 0;
    if (c->color_buffer_type == EGL_RGB_BUFFER) {
        bits += requested_size(request, EGL_RED_SIZE) ? c->red_size : 0;
        bits += requested_size(request, EGL_GREEN_SIZE) ? c->green_size : 0;
        bits += requested_size(request, EGL_BLUE_SIZE) ? c->blue_size : 0;
    } else {
        bits += requested_size(request, EGL_LUMINANCE_SIZE) ? c->luminance_size : 0;
    }
    bits += requested_size(request, EGL_ALPHA_SIZE) ? c->alpha_size : 0;
    return bits;
}

// Negative when `a` ranks before `b`.
int compare(const egl_config* a, const egl_config* b, const EGLint* request)
{
    // Each criterion decides only when all before it are equal. The variable declared in the
    // condition makes a zero difference fall through to the next test.
    if (int d = caveat_rank(a->config_caveat) - caveat_rank(b->config_caveat)) {
        return d;
    }
    auto fixed_first = [](EGLint type) { return type == EGL_COLOR_COMPONENT_TYPE_FIXED_EXT ? 0 : 1; };
    if (int d = fixed_first(a->color_component_type) - fixed_first(b->color_component_type)) {
        return d;
    }
    auto rgb_first = [](EGLint type) { return type == EGL_RGB_BUFFER ? 0 : 1; };
    if (int d = rgb_first(a->color_buffer_type) - rgb_first(b->color_buffer_type)) {
        return d;
    }
    // The operands are swapped so that more colour bits rank first. A request for 5-6-5 therefore
    // puts an 8-8-8 config (24 bits) ahead of an exact 5-6-5 one (16 bits).
    if (int d = colour_bits(b, request) - colour_bits(a, request)) {
        return d;
    }
    const EGLint smaller_first[][2] = {
        {a->buffer_size, b->buffer_size}, {a->sample_buffers, b->sample_buffers}, {a->samples, b->samples},
        {a->depth_size, b->depth_size},   {a->stencil_size, b->stencil_size},     {a->alpha_mask_size, b->alpha_mask_size},
    };
    for (const auto& pair : smaller_first) {
        if (pair[0] != pair[1]) {
            return pair[0] < pair[1] ? -1 : 1;
        }
    }
    // The last resort is the lower ID, so configs with different IDs never compare as equal and
    // the sorted order is repeatable.
    return a->config_id - b->config_id;
}

// Filters the display's configs by the merged request into `out`; returns
// EGL_SUCCESS with the count, or the validation error.
EGLint filter(egl_display* display, const EGLint* request, egl_config** out, uint32_t* count)
{
    uint32_t k = 0;
    for (uint32_t c = 0; c < display->config_count; ++c) {
        out[k++] = &display->configs[c];
    }
    const EGLint id = egl_attrib_list_value(request, EGL_CONFIG_ID);
    // A specific ID overrides all other criteria: the remaining values are neither validated nor
    // matched, and an ID no config has gives a count of 0 with success.
    if (id != EGL_DONT_CARE) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < k; ++i) {
            if (out[i]->config_id == id) {
                out[kept++] = out[i];
            }
        }
        *count = kept;
        return EGL_SUCCESS;
    }
    for (uint32_t row = 1; row < CHOOSE_ROWS; ++row) {
        const EGLint attribute = g_choose_rows[row].attribute;
        const EGLint value = egl_attrib_list_value(request, attribute);
        // Runs for every row even when no candidate is left, so a bad value is reported as an
        // error and not as an empty result.
        EGLint result = validate(attribute, value);
        if (result != EGL_SUCCESS) {
            return result;
        }
        if (value == EGL_DONT_CARE) {
            continue;
        }
        uint32_t kept = 0;
        for (uint32_t i = 0; i < k; ++i) {
            int keep;
            if (attribute == EGL_MATCH_NATIVE_PIXMAP) {
                // No back end of this driver reports pixmap formats, so no
                // config matches a pixmap.
                keep = value == EGL_NONE;
            } else {
                // Stays 0 if the config lacks the attribute, and is then matched as 0.
                EGLint have = 0;
                egl_config_get_attribute(out[i], attribute, &have);
                keep = matches(have, value, g_choose_rows[row].match);
            }
            if (keep) {
                out[kept++] = out[i];
            }
        }
        k = kept;
    }
    for (int32_t e = 0; e < display->extra_config_attribute_count; ++e) {
        const egl_config_extra_attribute& extra = display->extra_config_attributes[e];
        const EGLint value = egl_attrib_list_value(request, extra.attribute);
        // The back end's own check is optional and returns nonzero for an acceptable value. It
        // also sees EGL_DONT_CARE, because it runs before that value is skipped.
        if (extra.validate != nullptr && !extra.validate(extra.attribute, value)) {
            return EGL_BAD_ATTRIBUTE;
        }
        if (value == EGL_DONT_CARE) {
            continue;
        }
        uint32_t kept = 0;
        for (uint32_t i = 0; i < k; ++i) {
            EGLint have = 0;
            egl_config_get_attribute(out[i], extra.attribute, &have);
            if (matches(have, value, extra.match)) {
                out[kept++] = out[i];
            }
        }
        k = kept;
    }
    *count = k;
    return EGL_SUCCESS;
}

} // namespace

// With a null array it reports how many configs exist; otherwise it copies at most config_size
// handles and reports how many it wrote. With 25 configs and room for 10, the count returned is
// 10.
EGLBoolean eglGetConfigs(EGLDisplay dpy, EGLConfig* configs, EGLint config_size, EGLint* num_config)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    if (num_config == nullptr) {
        state->error = EGL_BAD_PARAMETER;
        // Once egl_entry_display has returned a display, each exit has to release it.
        egl_display_release(display);
        return EGL_FALSE;
    }
    if (configs == nullptr) {
        *num_config = static_cast<EGLint>(display->config_count);
    } else {
        uint32_t n = config_size > 0 ? static_cast<uint32_t>(config_size) : 0;
        n = n < display->config_count ? n : display->config_count;
        for (uint32_t i = 0; i < n; ++i) {
            configs[i] = &display->configs[i];
        }
        *num_config = static_cast<EGLint>(n);
    }
    state->error = EGL_SUCCESS;
    egl_display_release(display);
    return EGL_TRUE;
}

EGLBoolean eglGetConfigAttrib(EGLDisplay dpy, EGLConfig config, EGLint attribute, EGLint* value)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    EGLint result = EGL_SUCCESS;
    auto* c = static_cast<const egl_config*>(config);
    // Validation comes first because the lookup below dereferences the handle.
    if (egl_config_is_valid(display, c) != EGL_SUCCESS) {
        result = EGL_BAD_CONFIG;
    } else if (value == nullptr) {
        result = EGL_BAD_PARAMETER;
    } else if (attribute == EGL_CONFIG_WINDOW_EXCLUSION || !egl_config_get_attribute(c, attribute, value)) {
        result = EGL_BAD_ATTRIBUTE;
    }
    state->error = static_cast<uint32_t>(result);
    egl_display_release(display);
    return result == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

EGLBoolean eglChooseConfig(EGLDisplay dpy, const EGLint* attrib_list, EGLConfig* configs, EGLint config_size,
                           EGLint* num_config)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    EGLint result = EGL_SUCCESS;
    EGLint* request = nullptr;
    egl_config** matched = nullptr;
    uint32_t k = 0;
    const uint32_t extras = static_cast<uint32_t>(display->extra_config_attribute_count);
    if (num_config == nullptr) {
        result = EGL_BAD_PARAMETER;
    } else {
        // Room for the default pairs, the back end's pairs and the terminator: 61 values when
        // there are no extras.
        request = static_cast<EGLint*>(malloc(sizeof(EGLint) * (2 * (CHOOSE_ROWS + extras) + 1)));
        // The extra element keeps the size above zero. malloc(0) may return null, which would be
        // taken for a lack of memory when the display has no configs.
        matched = static_cast<egl_config**>(malloc(sizeof(egl_config*) * (display->config_count + 1)));
        if (request == nullptr || matched == nullptr) {
            result = EGL_BAD_ALLOC;
        }
    }
    if (result == EGL_SUCCESS) {
        for (uint32_t i = 0; i < CHOOSE_ROWS; ++i) {
            request[2 * i] = g_choose_rows[i].attribute;
            request[2 * i + 1] = g_choose_rows[i].default_value;
        }
        for (uint32_t i = 0; i < extras; ++i) {
            request[2 * (CHOOSE_ROWS + i)] = display->extra_config_attributes[i].attribute;
            request[2 * (CHOOSE_ROWS + i) + 1] = display->extra_config_attributes[i].default_value;
        }
        request[2 * (CHOOSE_ROWS + extras)] = EGL_NONE;
        // The window exclusion is not among the defaults, so asking for it
        // is EGL_BAD_ATTRIBUTE like any unknown attribute.
        result = egl_attrib_list_merge(attrib_list, request);
    }
    if (result == EGL_SUCCESS) {
        result = filter(display, request, matched, &k);
    }
    if (result == EGL_SUCCESS) {
        if (configs == nullptr) {
            *num_config = static_cast<EGLint>(k);
        } else {
            // A selection sort over the matches, done only when handles are wanted, since a count
            // does not depend on order. Writing the bound as j + 1 < k avoids the unsigned wrap
            // that k - 1 would give for k = 0.
            for (uint32_t j = 0; j + 1 < k; ++j) {
                uint32_t best = j;
                for (uint32_t i = j + 1; i < k; ++i) {
                    if (compare(matched[i], matched[best], request) < 0) {
                        best = i;
                    }
                }
                egl_config* swap = matched[j];
                matched[j] = matched[best];
                matched[best] = swap;
            }
            // A negative size writes nothing, as eglGetConfigs does.
            uint32_t n = config_size > 0 ? static_cast<uint32_t>(config_size) : 0;
            // Cut off after sorting, so a short array receives the best-ranked configs.
            n = n < k ? n : k;
            for (uint32_t i = 0; i < n; ++i) {
                configs[i] = matched[i];
            }
            *num_config = static_cast<EGLint>(n);
        }
    }
    // Both pointers start as null, so this also serves the paths where one or both were never
    // allocated.
    free(request);
    free(matched);
    state->error = static_cast<uint32_t>(result);
    egl_display_release(display);
    return result == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

// Red, green and blue widths must be equal, while alpha may be larger than the config's: a config
// without alpha accepts an 8-8-8-8 word, but a config with 8 alpha bits refuses a word without
// alpha. Returns 0 for a null config or an unsupported word.
int egl_config_matches_pixel_format(const egl_config* config, uint64_t word)
{
    // Whether the word is usable, and whether it is YUV, are the surfaces'
    // format table's answers.
    const cobj_format described_word = word;
    if (config == nullptr || cobj_format_is_supported(described_word) == 0) {
        return 0;
    }
    // YUV words take their sizes from egl_format_rgba_sizes, and a word for which that gives no
    // sizes matches nothing.
    if (cobj_format_is_yuv(&described_word) != 0) {
        uint32_t sizes[4] = {};
        return egl_format_rgba_sizes(word, sizes) != 0 && static_cast<EGLint>(sizes[0]) == config->red_size &&
               static_cast<EGLint>(sizes[1]) == config->green_size &&
               static_cast<EGLint>(sizes[2]) == config->blue_size &&
               static_cast<EGLint>(sizes[3]) >= config->alpha_size;
    }
    constexpr uint64_t kLayoutShift = 24;
    constexpr uint64_t kLayoutMask = 0xFull << kLayoutShift;
    uint64_t described = word;
    if (cobj_format_layout(word) == COBJ_LAYOUT_TILED_32X4) {
        // Clears bits 24 to 27 in a local copy, so the channels of a word in this tiled layout are
        // described with a layout field of 0. The caller's word is not changed.
        described &= ~kLayoutMask;
    }
    cobj_format_desc channels;
    cobj_format_describe(&described, &channels);
    // Channels 0 to 3 are read as red, green, blue and alpha. The cast makes the widths signed
    // like the config's fields they are compared with.
    const auto size = [&channels](uint32_t c) { return static_cast<EGLint>(channels.channel[c].bit_width); };
    return size(0) == config->red_size && size(1) == config->green_size && size(2) == config->blue_size &&
           size(3) >= config->alpha_size;
}
