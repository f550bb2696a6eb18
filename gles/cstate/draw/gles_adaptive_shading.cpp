// Adaptive shading: the record, the six compute passes and the per-grid
// image cache.
#include "gles/cstate/draw/gles_adaptive_shading.h"

#include <stdlib.h>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cstate/draw/gles_shading_rate.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/gles_query.h"
#include "gles/cstate/objects/texture/gles_texture_image_unit.h"
#include "gles/cstate/objects/texture/gles_texture_parameter.h"
#include "gles/cstate/objects/texture/gles_texture_storage.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/state/gles_strings.h"
#include "umd/utils/secure/securec.h"

namespace {

#include "gles/cstate/draw/gles_adaptive_shaders.inc"

constexpr uint32_t kInfoLogBytes = 4096;
constexpr uint32_t kRegionSmall = 8;
constexpr uint32_t kRegionLarge = 16;
constexpr uint32_t kSamplingPairs = 11;
constexpr uint32_t kStencilPairs = 8;
constexpr uint32_t kImageUnits = 2;
constexpr uint32_t kReprojectionTile = 8;

// Sampling offsets of the rate and statistics passes, in pixel steps.
constexpr float kSampling[kSamplingPairs][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2},
                                                {1, 2}, {0, 3}, {1, 3}, {2, 3}, {1, 4}};
constexpr float kStencilSampling[kStencilPairs][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}};

// The rate passes share one text: its first line is the version, behind
// which the pass's mode is defined.
constexpr const char* kRatePrefix[3] = {"#version 320 es\n#define MODE 0\n", "#version 320 es\n#define MODE 1\n",
                                        "#version 320 es\n#define MODE 2\n"};

// The result is null when the context has no record, so each entry point tests it before use.
gles_adaptive_shading* Record(gles_context* context)
{
    return static_cast<gles_adaptive_shading*>(context->adaptive_shading);
}

// Returns a pointer into the same text, not a copy. A text without a line break yields its
// terminating zero, which is an empty string.
const char* AfterFirstLine(const char* text)
{
    const char* p = text;
    while (*p != '\0' && *p != '\n') {
        ++p;
    }
    return *p == '\n' ? p + 1 : p;
}

// Passes on the current rate texture, which is 0 until a dispatch has prepared its images. The
// tile is square, so the region size serves as both width and height.
void Attach(gles_context* context, gles_adaptive_shading* record)
{
    const int32_t region = static_cast<int32_t>(record->region_size);
    gles_set_shading_rate_image(context, record->rate_texture, region, region);
}

// The GL state the passes disturb: the 2D texture and the image on units 0 and 1, the active unit,
// the program and the pipeline. A pass that starts to use another unit or texture target must
// extend this record, or the application's binding there is lost.
struct SavedBindings {
    GLint active_unit;
    GLint textures[kImageUnits];
    GLint images[kImageUnits][5];  // name, level, layered, layer, access
    GLint image_formats[kImageUnits];
    GLint program;
    GLint pipeline;
};

void SaveBindings(gles_context* context, SavedBindings* saved)
{
    *saved = SavedBindings{};
    gles_get_integerv(context, GL_ACTIVE_TEXTURE, &saved->active_unit);
    for (uint32_t unit = 0; unit < kImageUnits; ++unit) {
        // The 2D binding query answers for the active unit, so the unit is switched for each read.
        // Image bindings are queried by index and do not depend on it.
        gles_set_active_texture(context, GL_TEXTURE0 + unit);
        gles_get_integerv(context, GL_TEXTURE_BINDING_2D, &saved->textures[unit]);
        const GLenum names[5] = {GL_IMAGE_BINDING_NAME, GL_IMAGE_BINDING_LEVEL, GL_IMAGE_BINDING_LAYERED,
                                 GL_IMAGE_BINDING_LAYER, GL_IMAGE_BINDING_ACCESS};
        for (uint32_t i = 0; i < 5; ++i) {
            gles_get_integeri_v(context, names[i], unit, &saved->images[unit][i]);
        }
        gles_get_integeri_v(context, GL_IMAGE_BINDING_FORMAT, unit, &saved->image_formats[unit]);
    }
    // Puts the application's unit back, so that saving alone leaves the GL state as it was.
    gles_set_active_texture(context, static_cast<GLenum>(saved->active_unit));
    gles_get_integerv(context, GL_CURRENT_PROGRAM, &saved->program);
    gles_get_integerv(context, GL_PROGRAM_PIPELINE_BINDING, &saved->pipeline);
}

void RestoreBindings(gles_context* context, const SavedBindings& saved)
{
    gles_use_program(context, static_cast<GLuint>(saved.program));
    gles_bind_program_pipeline(context, static_cast<GLuint>(saved.pipeline));
    for (uint32_t unit = 0; unit < kImageUnits; ++unit) {
        const GLint* image = saved.images[unit];
        // A unit without an image is unbound with fixed arguments, so the format passed is valid
        // whatever the query returned for it.
        if (image[0] != 0) {
            gles_bind_image_texture(context, unit, static_cast<GLuint>(image[0]), image[1],
                                    static_cast<GLboolean>(image[2]), image[3], static_cast<GLenum>(image[4]),
                                    static_cast<GLenum>(saved.image_formats[unit]), 1);
        } else {
            gles_bind_image_texture(context, unit, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32UI, 1);
        }
        gles_set_active_texture(context, GL_TEXTURE0 + unit);
        gles_bind_texture(context, GL_TEXTURE_2D, static_cast<GLuint>(saved.textures[unit]));
    }
    // Comes last because the loop above moves the active unit.
    gles_set_active_texture(context, static_cast<GLenum>(saved.active_unit));
}

// A texture of the grid's size, one level: rate and mask textures hold one
// GL_R8UI texel per tile as shading-rate images, the statistics GL_RGBA16F.
GLuint CreateTexture(gles_context* context, const uint32_t grid[2], GLenum format)
{
    GLuint name = 0;
    gles_gen_textures(context, 1, &name);
    if (name == 0) {
        return 0;
    }
    gles_set_active_texture(context, GL_TEXTURE0);
    gles_bind_texture(context, GL_TEXTURE_2D, name);
    // Integer textures such as GL_R8UI are incomplete under linear filtering, and the default
    // minification filter expects mipmaps, so both filters are set to nearest before the texture
    // is sampled.
    gles_tex_parameter(context, GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gles_tex_parameter(context, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // The storage is immutable, so a texture cannot be resized in place; a changed grid needs a
    // new one. The shading-rate flag is given to the GL_R8UI textures alone.
    gles_tex_storage_2d(context, GL_TEXTURE_2D, 1, format, static_cast<GLsizei>(grid[0]),
                        static_cast<GLsizei>(grid[1]), format == GL_R8UI ? GLES_TEX_STORAGE_SHADING_RATE : 0u);
    // Leaves 2D unit 0 empty and active, not as it was found. Callers must have saved the bindings
    // first.
    gles_bind_texture(context, GL_TEXTURE_2D, 0);
    return name;
}

// The application can learn the rate texture's name and delete it, so a cached name is checked for
// existence before its size is read. Size is the whole test; the format is not compared. Like
// texture creation, this disturbs unit 0.
int TextureMatches(gles_context* context, GLuint texture, const uint32_t grid[2])
{
    if (texture == 0 || gles_is_texture(context, texture) == GL_FALSE) {
        return 0;
    }
    gles_set_active_texture(context, GL_TEXTURE0);
    gles_bind_texture(context, GL_TEXTURE_2D, texture);
    GLint width = 0;
    GLint height = 0;
    gles_get_tex_level_parameteriv(context, GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    gles_get_tex_level_parameteriv(context, GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    gles_bind_texture(context, GL_TEXTURE_2D, 0);
    return static_cast<uint32_t>(width) == grid[0] && static_cast<uint32_t>(height) == grid[1] ? 1 : 0;
}

// Keeps a slot's texture when it still has the grid's size, else replaces
// it; the name that holds is also the current one.
void RefreshTexture(gles_context* context, uint32_t* name, const uint32_t grid[2], GLenum format)
{
    if (TextureMatches(context, *name, grid) != 0) {
        return;
    }
    if (*name != 0) {
        gles_delete_textures(context, 1, name);
    }
    *name = CreateTexture(context, grid, format);
}

// The pass's own size counts when both numbers are nonzero. A width of 1920 with a height of 0
// falls back to the framebuffer's size in both directions.
void PassSize(const gles_adaptive_shading* r, uint32_t size[2])
{
    if (r->pass.width != 0 && r->pass.height != 0) {
        size[0] = static_cast<uint32_t>(r->pass.width);
        size[1] = static_cast<uint32_t>(r->pass.height);
    } else {
        size[0] = r->framebuffer_width;
        size[1] = r->framebuffer_height;
    }
}

// Chooses the cache slot for the pass's grid, makes or renews the textures the pass needs and
// copies their names into the record, where the dispatch functions read them. The stored
// parameters, the region size and the framebuffer size must be current before the call, as the
// grid comes from them. Returns 0 with a GL error set when no slot is left.
int PrepareImages(gles_context* context, gles_adaptive_shading* r, uint32_t pass, uint32_t grid[2])
{
    uint32_t size[2];
    PassSize(r, size);
    gles_adaptive_grid(size[0], size[1], r->region_size, grid);
    uint32_t slot = GLES_ADAPTIVE_CACHE_SLOTS;
    for (uint32_t i = 0; i < GLES_ADAPTIVE_CACHE_SLOTS; ++i) {
        const gles_adaptive_cache_slot& s = r->cache[i];
        // Slots fill from the front, so reaching an empty one means no earlier slot matches. The
        // key is the grid, not the pixel size: 1920x1080 with 16-pixel tiles and 960x540 with
        // 8-pixel tiles both give 120x67 and share a slot.
        if (s.grid_width == 0 || (s.grid_width == grid[0] && s.grid_height == grid[1])) {
            slot = i;
            break;
        }
    }
    // Every slot is taken by another grid. Nothing is evicted; slots are emptied by resetting the
    // record.
    if (slot == GLES_ADAPTIVE_CACHE_SLOTS) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return 0;
    }
    gles_adaptive_cache_slot& s = r->cache[slot];
    // Must be read before the grid is stored, since a zero width is what marks an unused slot.
    const bool fresh = s.grid_width == 0;
    s.grid_width = grid[0];
    s.grid_height = grid[1];
    const bool wants_error = r->pass.statistics != 0 || pass == GLES_ADAPTIVE_REPROJECTION;
    const bool wants_mask = pass == GLES_ADAPTIVE_RATE_MODE2 || pass == GLES_ADAPTIVE_RATE_MODE1;
    if (fresh) {
        s.rate_texture = CreateTexture(context, grid, GL_R8UI);
        s.error_texture = wants_error ? CreateTexture(context, grid, GL_RGBA16F) : 0;
        // In a fresh slot the mask is made for mode 2, the pass that writes it.
        s.mask_texture = pass == GLES_ADAPTIVE_RATE_MODE2 ? CreateTexture(context, grid, GL_R8UI) : 0;
    } else {
        RefreshTexture(context, &s.rate_texture, grid, GL_R8UI);
        if (wants_error) {
            RefreshTexture(context, &s.error_texture, grid, GL_RGBA16F);
        }
        if (wants_mask) {
            RefreshTexture(context, &s.mask_texture, grid, GL_R8UI);
        }
    }
    r->cache_slot = slot;
    r->rate_texture = s.rate_texture;
    r->mask_texture = s.mask_texture;
    // Unlike the rate and mask names, which follow the slot even when they are 0, the statistics
    // name is kept when this slot has none. A rate pass on another grid therefore does not make
    // the record look as if no statistics had been gathered.
    if (s.error_texture != 0) {
        r->error_texture = s.error_texture;
    }
    return 1;
}

// Logs why a pass's shader did not compile or its program did not link.
void LogInfo(gles_context* context, GLuint object,
             void (*info_log)(gles_context*, GLuint, GLsizei, GLsizei*, GLchar*))
{
    // Zeroed memory keeps the log a terminated string even if the query writes nothing. Without
    // memory the message is dropped, and the caller reports failure in its return value all the
    // same.
    char* log = static_cast<char*>(calloc(1, kInfoLogBytes));
    if (log != nullptr) {
        info_log(context, object, kInfoLogBytes, nullptr, log);
        CDBG_ERROR(CDBG_MODULE_GLES, "adaptive shading: %s", log);
        free(log);
    }
}

// The two strings are compiled as one concatenated source; the null length array means each ends
// at its terminating zero. Returns 0 on failure, with the shader already deleted, and otherwise a
// shader the caller must delete.
GLuint CompileShader(gles_context* context, const char* const strings[2])
{
    const GLuint shader = gles_create_shader(context, GL_COMPUTE_SHADER);
    if (shader == 0) {
        return 0;
    }
    gles_shader_source(context, shader, 2, strings, nullptr);
    gles_compile_shader(context, shader);
    GLint compiled = GL_FALSE;
    gles_get_shaderiv(context, shader, GL_COMPILE_STATUS, &compiled);
    if (compiled != GL_TRUE) {
        LogInfo(context, shader, gles_get_shader_info_log);
        gles_delete_shader(context, shader);
        return 0;
    }
    return shader;
}

GLuint LinkProgram(gles_context* context, GLuint shader)
{
    const GLuint program = gles_create_program(context);
    if (program == 0) {
        return 0;
    }
    gles_attach_shader(context, program, shader);
    gles_link_program(context, program);
    GLint linked = GL_FALSE;
    gles_get_programiv(context, program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        LogInfo(context, program, gles_get_program_info_log);
        return 0;
    }
    return program;
}

// Programs are built on first use and kept in the record, so later dispatches pay nothing. A
// failed build stores nothing, and the next request for the pass tries again.
GLuint GetProgram(gles_context* context, gles_adaptive_shading* r, uint32_t pass)
{
    if (r->programs[pass] != 0) {
        return r->programs[pass];
    }
    const char* strings[2];
    gles_adaptive_program_text(pass, strings);
    const GLuint shader = CompileShader(context, strings);
    if (shader == 0) {
        return 0;
    }
    const GLuint program = LinkProgram(context, shader);
    // The shader is no longer needed whether or not linking worked. While it is attached to the
    // program, GL just marks it and frees it once it is detached.
    gles_delete_shader(context, shader);
    if (program == 0) {
        return 0;
    }
    r->programs[pass] = program;
    // One set of names serves all passes. A uniform the pass's shader does not have gets location
    // -1, and GL ignores uniform calls on that location.
    auto at = [&](const char* name) { return gles_get_uniform_location(context, program, name); };
    gles_adaptive_locations& l = r->locations[pass];
    l.sensitivity = at("sensitivity");
    l.flip = at("flip");
    l.tile_size = at("tile_size");
    l.image_height = at("shading_rate_image_height");
    l.image_width = at("shading_rate_image_width");
    l.dimensions = at("dimensions_vrspass");
    l.valid = at("valid_shading_rate_coordinates");
    l.offset = at("offset");
    l.offset2 = at("offset2");
    l.weights = at("threshold_weights");
    l.matrix = at("reproject_matrix");
    return program;
}

// Size, region and sampling-offset uniforms of a pass.
void SetOffsets(gles_context* context, const gles_adaptive_shading* r, const gles_adaptive_locations& l,
                const uint32_t grid[2], bool sampling, bool stencil)
{
    // The uniform calls below act on the current program, so the pass's program must be in use and
    // l must hold that program's locations.
    const gles_adaptive_dispatch_params& p = r->pass;
    const uint32_t v = r->region_size;
    uint32_t extent[2];
    if (p.region_x0 != 0 || p.region_y0 != 0 || p.region_x1 != 0 || p.region_y1 != 0) {
        // The validation refused empty regions: both extents are at least 1.
        extent[0] = p.region_x1 - p.region_x0;
        extent[1] = p.region_y1 - p.region_y0;
        // Pixel bounds become tile bounds, rounded down: with 8-pixel tiles, 64 to 100 becomes 8
        // to 12.
        const GLuint valid[4] = {p.region_x0 / v, p.region_y0 / v, p.region_x1 / v, p.region_y1 / v};
        gles_uniform4ui(context, l.valid, valid);
    } else {
        PassSize(r, extent);
        const GLuint valid[4] = {0, 0, grid[0], grid[1]};
        gles_uniform4ui(context, l.valid, valid);
    }
    gles_uniform2ui(context, l.dimensions, extent[0], extent[1]);
    // One pixel as a fraction of the extent, so offsets are in normalised coordinates. With an
    // extent of 1000 the step is 0.001 and a pair of {2, 3} has an x offset of 0.002. A zero
    // extent gives a step of 0 and avoids the division.
    const float dx = extent[0] != 0 ? 1.0f / static_cast<float>(extent[0]) : 0.0f;
    const float dy = extent[1] != 0 ? 1.0f / static_cast<float>(extent[1]) : 0.0f;
    if (sampling) {
        float pairs[kSamplingPairs * 2];
        for (uint32_t i = 0; i < kSamplingPairs; ++i) {
            pairs[2 * i] = kSampling[i][0] * dx;
            pairs[2 * i + 1] = kSampling[i][1] * dy;
        }
        gles_uniform2fv(context, l.offset, kSamplingPairs, pairs);
    }
    if (stencil) {
        float pairs[kStencilPairs * 2];
        for (uint32_t i = 0; i < kStencilPairs; ++i) {
            pairs[2 * i] = kStencilSampling[i][0] * dx;
            pairs[2 * i + 1] = kStencilSampling[i][1] * dy;
        }
        gles_uniform2fv(context, l.offset2, kStencilPairs, pairs);
    }
}

// The checks both dispatch commands make; true when the command may run.
bool Validate(gles_context* context, const gles_adaptive_shading* r, const gles_adaptive_dispatch_params* p)
{
    // The sensitivity test is negated so that NaN is refused along with negative values.
    if (p == nullptr || p->width < 0 || p->height < 0 || !(p->sensitivity >= 0.0f)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return false;
    }
    bool ok = true;
    // Mode 2 needs a stencil texture, and mode 1 a mask that an earlier pass left in the record.
    // Neither can be combined with statistics. Any other mode value lands in the last branch,
    // where statistics need a depth texture and 8-pixel tiles.
    if (p->mode == 2) {
        ok = p->stencil_texture != 0 && p->statistics != 1;
    } else if (p->mode == 1) {
        ok = r->mask_texture != 0 && p->statistics != 1;
    } else if (p->statistics == 1) {
        ok = p->depth_texture != 0 && r->region_size == kRegionSmall;
    }
    if (!ok) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return false;
    }
    if (p->width != 0 && p->height != 0 &&
        (p->region_x1 > static_cast<uint32_t>(p->width) || p->region_y1 > static_cast<uint32_t>(p->height))) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return false;
    }
    // An empty or inverted region has no width or height to step by.
    const bool region = p->region_x0 != 0 || p->region_y0 != 0 || p->region_x1 != 0 || p->region_y1 != 0;
    // This is what lets the extents be computed by unsigned subtraction without wrapping. A single
    // nonzero corner already counts as a region: x from 0 to 64 with both y values 0 is refused
    // because it has no height.
    if (region && (p->region_x0 >= p->region_x1 || p->region_y0 >= p->region_y1)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return false;
    }
    return true;
}

// Mode values other than 1 and 2 run as mode 0.
uint32_t RatePass(uint32_t mode)
{
    return mode == 1 ? GLES_ADAPTIVE_RATE_MODE1 : mode == 2 ? GLES_ADAPTIVE_RATE_MODE2 : GLES_ADAPTIVE_RATE_MODE0;
}

}  // namespace

// On success the caller owns the record and frees it with the destroy function. On failure *out is
// left untouched.
int gles_adaptive_shading_create(cctx_context* driver_context, gles_adaptive_shading** out)
{
    auto* record = static_cast<gles_adaptive_shading*>(calloc(1, sizeof(gles_adaptive_shading)));
    if (record == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    record->driver_context = driver_context;
    gles_adaptive_shading_reset(record);
    *out = record;
    return 0;
}

// Everything but the driver context returns to its starting value, including the cache slots and
// program names. It makes no GL calls, so texture and program names are forgotten here, not
// deleted.
void gles_adaptive_shading_reset(gles_adaptive_shading* record)
{
    cctx_context* driver_context = record->driver_context;
    *record = gles_adaptive_shading{};
    record->driver_context = driver_context;
    record->region_size = GLES_ADAPTIVE_DEFAULT_REGION;
    record->cache_slot = GLES_ADAPTIVE_NO_SLOT;
}

// Accepts null. It frees the record's own memory and makes no GL calls.
void gles_adaptive_shading_destroy(gles_adaptive_shading* record)
{
    if (record == nullptr) {
        return;
    }
    (void)memset_s(record, sizeof(*record), 0, sizeof(*record));
    free(record);
}

// Counts whole tiles and drops a partial one at the edge: 1920x1080 gives 240x135 with 8-pixel
// tiles and 120x67 with 16-pixel tiles. A region of 0 gives an empty grid, not a division by zero.
void gles_adaptive_grid(uint32_t width, uint32_t height, uint32_t region, uint32_t grid[2])
{
    grid[0] = region != 0 ? width / region : 0;
    grid[1] = region != 0 ? height / region : 0;
}

// A group covers 2x4 tiles of 8 pixels or 1x2 tiles of 16, which is 16x32 pixels either way. The
// counts round up so that leftover tiles get a group: grids of 240x135 and 120x67 both need 120x34
// groups.
void gles_adaptive_rate_groups(const uint32_t grid[2], uint32_t region, uint32_t groups[3])
{
    if (region == kRegionSmall) {
        groups[0] = (grid[0] + 1) / 2;
        groups[1] = (grid[1] + 3) / 4;
    } else {
        groups[0] = grid[0];
        groups[1] = (grid[1] + 1) / 2;
    }
    groups[2] = 1;
}

// The reprojection and smoothing passes work on 8x8 tiles per group whatever the region size,
// again rounded up: a 240x135 grid needs 30x17 groups.
void gles_adaptive_tile_groups(const uint32_t grid[2], uint32_t groups[3])
{
    groups[0] = (grid[0] + kReprojectionTile - 1) / kReprojectionTile;
    groups[1] = (grid[1] + kReprojectionTile - 1) / kReprojectionTile;
    groups[2] = 1;
}

void gles_adaptive_program_text(uint32_t pass, const char* strings[2])
{
    switch (pass) {
    case GLES_ADAPTIVE_RATE_MODE0:
    case GLES_ADAPTIVE_RATE_MODE1:
    case GLES_ADAPTIVE_RATE_MODE2:
        // The pass number is used directly as the index, so the three rate passes must keep the
        // numbers 0 to 2 in mode order. GLSL wants the version line first, which is why the shared
        // text loses its own and the prefix supplies it ahead of the mode define.
        strings[0] = kRatePrefix[pass];
        strings[1] = AfterFirstLine(k_adaptive_rate);
        return;
    case GLES_ADAPTIVE_STATISTICS:
        strings[0] = k_adaptive_statistics;
        break;
    case GLES_ADAPTIVE_REPROJECTION:
        strings[0] = k_adaptive_reprojection;
        break;
    default:
        strings[0] = k_adaptive_smoothing;
        break;
    }
    // These texts are complete by themselves. The empty string fills the second place, because the
    // compile step passes two strings every time.
    strings[1] = "";
}

void gles_adaptive_shading_mode(gles_context* context, GLenum mode)
{
    gles_adaptive_shading* r = Record(context);
    if (mode > 3) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED);
        return;
    }
    if (r == nullptr) {
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return;
    }
    // Modes 1 and 3 turn the adaptive image on. Modes 0 and 2 still reach the shading-rate state
    // below but attach no image.
    r->enabled = mode == 1 || mode == 3 ? 1 : 0;
    // Relies on the four rate modes being numbered consecutively from the NONE value, in the order
    // of the API's 0 to 3.
    gles_set_shading_rate_mode(context, GLES_SHADING_RATE_MODE_NONE + mode);
    if (r->enabled != 0) {
        Attach(context, r);
    }
}

void gles_adaptive_shading_caps(gles_context*, GLint)
{
}

// Accepts square tiles of 8 or 16 pixels. The textures are not touched here: the new size changes
// the grid, and the next dispatch picks or creates a matching cache slot.
void gles_adaptive_shading_region_size(gles_context* context, GLint width, GLint height)
{
    gles_adaptive_shading* r = Record(context);
    if (width != height || (width != static_cast<GLint>(kRegionSmall) && width != static_cast<GLint>(kRegionLarge))) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    if (r == nullptr) {
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return;
    }
    r->region_size = static_cast<uint32_t>(width);
    if (r->enabled != 0) {
        Attach(context, r);
    }
}

// Returns 0 without a record or before a dispatch has prepared a rate texture. The name can change
// with a later dispatch, when the grid moves to another slot or the texture is replaced.
GLuint gles_get_adaptive_shading_rate_image_id(gles_context* context)
{
    const gles_adaptive_shading* r = Record(context);
    return r != nullptr ? r->rate_texture : 0;
}

// Runs one compute pass over colour attachment 0 of the draw framebuffer. It gathers statistics
// when the parameters ask for them and otherwise fills the rate image in the chosen mode. The
// application's bindings are saved before the first change and restored on each way out after
// that.
void gles_dispatch_adaptive_shading_compute(gles_context* context, const gles_adaptive_dispatch_params* params)
{
    gles_adaptive_shading* r = Record(context);
    if (r == nullptr) {
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return;
    }
    if (!Validate(context, r, params)) {
        return;
    }
    // Stored before the images are prepared, because the grid and the offset uniforms are computed
    // from this copy and not from the argument.
    r->pass = *params;
    const bool statistics = params->statistics == 1;
    const uint32_t pass = statistics ? GLES_ADAPTIVE_STATISTICS : RatePass(params->mode);
    SavedBindings saved;
    SaveBindings(context, &saved);

    gles_framebuffer* fb = context->framebuffers.draw_framebuffer;
    const gles_framebuffer_attachment* attachment = fb != nullptr ? &fb->color[0] : nullptr;
    int32_t width = 0;
    int32_t height = 0;
    if (attachment != nullptr) {
        gles_framebuffer_attachment_size(fb, attachment, &width, &height);
    }
    // Kept in the record for later reprojections, which do not look at the framebuffer themselves
    // and take their fallback size from here.
    r->framebuffer_width = width > 0 ? static_cast<uint32_t>(width) : 0;
    r->framebuffer_height = height > 0 ? static_cast<uint32_t>(height) : 0;
    if (attachment == nullptr || width <= 0 || height <= 0 || attachment->type != GLES_ATTACH_TEXTURE ||
        attachment->object == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        RestoreBindings(context, saved);
        return;
    }
    auto* colour = static_cast<gles_context_object*>(attachment->object);
    // Holds the attachment through the pass, including the texture deletions that preparing the
    // images can cause. Each exit from here on must release it.
    gles_context_object_retain(colour);
    const GLuint colour_name = colour->object != nullptr ? colour->object->name : 0;
    uint32_t grid[2];
    if (PrepareImages(context, r, pass, grid) == 0) {
        gles_context_object_release(colour);
        RestoreBindings(context, saved);
        return;
    }
    if (statistics) {
        r->statistics_valid = 1;
    }
    const GLuint program = GetProgram(context, r, pass);
    const gles_adaptive_locations& l = r->locations[pass];
    gles_use_program(context, program);
    gles_uniform1ui(context, l.flip, params->flip);
    gles_uniform1ui(context, l.tile_size, r->region_size);
    if (!statistics) {
        gles_uniform1f(context, l.sensitivity, params->sensitivity);
        gles_uniform1ui(context, l.image_height, grid[1]);
        gles_uniform1fv(context, l.weights, 4, params->threshold_weights);
    }
    // Must follow gles_use_program. The second set of offsets is for the stencil texture, which
    // mode 2 alone samples.
    SetOffsets(context, r, l, grid, true, pass == GLES_ADAPTIVE_RATE_MODE2);

    gles_set_active_texture(context, GL_TEXTURE0);
    gles_bind_texture(context, GL_TEXTURE_2D, colour_name);
    // Texture unit 0 carries the colour for each of these passes. Statistics go to image unit 1
    // and rates to image unit 0. Mode 2 samples the stencil on texture unit 1 and writes the mask
    // to image unit 1; mode 1 later samples that mask on texture unit 1 in place of the stencil.
    if (statistics) {
        gles_bind_image_texture(context, 1, r->error_texture, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F, 1);
    } else {
        gles_bind_image_texture(context, 0, r->rate_texture, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R8UI, 1);
        if (pass == GLES_ADAPTIVE_RATE_MODE1) {
            gles_set_active_texture(context, GL_TEXTURE1);
            gles_bind_texture(context, GL_TEXTURE_2D, r->mask_texture);
        } else if (pass == GLES_ADAPTIVE_RATE_MODE2) {
            gles_set_active_texture(context, GL_TEXTURE1);
            gles_bind_texture(context, GL_TEXTURE_2D, params->stencil_texture);
            gles_bind_image_texture(context, 1, r->mask_texture, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R8UI, 1);
        }
    }
    uint32_t groups[3];
    gles_adaptive_rate_groups(grid, r->region_size, groups);
    gles_dispatch_compute(context, groups[0], groups[1], groups[2]);
    gles_context_object_release(colour);
    RestoreBindings(context, saved);
}

// Derives rates from statistics gathered earlier, without reading the colour again, in two
// dispatches: reprojection fills the rate image from the statistics and depth, and smoothing then
// works on that same image.
void gles_dispatch_adaptive_shading_reproject(gles_context* context, const gles_adaptive_dispatch_params* params)
{
    gles_adaptive_shading* r = Record(context);
    if (r == nullptr) {
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return;
    }
    if (!Validate(context, r, params)) {
        return;
    }
    // Without an earlier statistics pass and a known framebuffer size there is nothing to
    // reproject. The command then does nothing and sets no error.
    if (r->error_texture == 0 || r->framebuffer_width == 0 || r->framebuffer_height == 0) {
        return;
    }
    r->pass = *params;
    r->statistics_valid = 1;
    SavedBindings saved;
    SaveBindings(context, &saved);
    uint32_t grid[2];
    // May switch the record to another slot's textures, so the names bound below are read from the
    // record after this call.
    if (PrepareImages(context, r, GLES_ADAPTIVE_REPROJECTION, grid) == 0) {
        RestoreBindings(context, saved);
        return;
    }
    uint32_t groups[3];
    gles_adaptive_tile_groups(grid, groups);

    const GLuint reprojection = GetProgram(context, r, GLES_ADAPTIVE_REPROJECTION);
    const gles_adaptive_locations& l = r->locations[GLES_ADAPTIVE_REPROJECTION];
    gles_use_program(context, reprojection);
    gles_uniform1f(context, l.sensitivity, params->sensitivity);
    gles_uniform1ui(context, l.flip, params->flip);
    gles_uniform1ui(context, l.image_height, grid[1]);
    // Neither offset table is sent for this pass, just the valid tile range and the dimensions.
    SetOffsets(context, r, l, grid, false, false);
    gles_uniform1fv(context, l.weights, 4, params->threshold_weights);
    // The matrix is already column-major, as GL expects, so it is passed without transposing. This
    // call names its program explicitly, unlike the uniform calls above, which act on the current
    // one.
    gles_program_uniform_matrix4fv(context, reprojection, l.matrix, 1, GL_FALSE, params->reprojection_matrix);
    gles_set_active_texture(context, GL_TEXTURE0);
    gles_bind_texture(context, GL_TEXTURE_2D, params->depth_texture);
    gles_bind_image_texture(context, 0, r->rate_texture, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R8UI, 1);
    gles_bind_image_texture(context, 1, r->error_texture, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA16F, 1);
    gles_dispatch_compute(context, groups[0], groups[1], groups[2]);

    // Built on first use like the others. It has its own location table, since locations from the
    // reprojection program mean nothing in this one.
    const GLuint smoothing = GetProgram(context, r, GLES_ADAPTIVE_SMOOTHING);
    const gles_adaptive_locations& s = r->locations[GLES_ADAPTIVE_SMOOTHING];
    gles_use_program(context, smoothing);
    gles_uniform1ui(context, s.flip, params->flip);
    gles_uniform1ui(context, s.image_height, grid[1]);
    gles_uniform1ui(context, s.image_width, grid[0]);
    gles_bind_image_texture(context, 0, r->rate_texture, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R8UI, 1);
    // The group counts are reused because both passes cover the same grid with the same tile count
    // per group.
    gles_dispatch_compute(context, groups[0], groups[1], groups[2]);
    RestoreBindings(context, saved);
}
