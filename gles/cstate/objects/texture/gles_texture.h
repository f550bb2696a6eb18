// Texture objects: the master record a share group keeps per texture name
// (target, level grid of level descriptors, flags, parameters) and the
// per-context texture object that follows it (level images with their
// trackers, the texture surface gathering the levels, the unit mask);
// the update protocol every texture command works through; the level
// images and texel transfers; the two-dimensional image commands, the
// mipmap generation requests, the surface layout rules and the level
// parameter queries.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <stdint.h>

#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cstate/objects/gles_image.h"
#include "gles/cstate/state/gles_names.h"
#include "gles/cstate/objects/gles_sampler_state.h"
#include "gles/cstate/objects/texture/gles_texture_units.h"

struct cframe_shading_rate_image;
struct cmar_event;
struct cobj_image;
struct cobj_surface;
struct cobj_surface_instance;
struct cobj_texture;
struct gles_buffer;
struct gles_context_buffer;
struct gles_context;
struct gles_share_group;

// Target indices.
enum : uint32_t {
    GLES_TEXTURE_KIND_2D = 0,
    GLES_TEXTURE_KIND_CUBE_MAP = 1,
    GLES_TEXTURE_KIND_EXTERNAL = 2,
    GLES_TEXTURE_KIND_3D = 3,
    GLES_TEXTURE_KIND_2D_ARRAY = 4,
    GLES_TEXTURE_KIND_2D_MULTISAMPLE = 5,
    GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY = 6,
    GLES_TEXTURE_KIND_CUBE_MAP_ARRAY = 7,
    GLES_TEXTURE_KIND_BUFFER = 8,
};
inline constexpr uint32_t GLES_TEXTURE_TARGETS = 9;
// Units of each target, and the binding slot of the target's default
// texture after them.
inline constexpr uint32_t GLES_TEXTURE_UNITS_MAX = 96;
inline constexpr uint32_t GLES_TEXTURE_UNITS_ES1 = 8;
inline constexpr uint32_t GLES_TEXTURE_DEFAULT_SLOT = 96;

// Class bits of the target lookup.
enum : uint32_t {
    GLES_TEXTURE_CLASS_FACES = 0x01,
    GLES_TEXTURE_CLASS_2D = 0x02,
    GLES_TEXTURE_CLASS_LAYERED = 0x04,
    GLES_TEXTURE_CLASS_EXTERNAL = 0x08,
    GLES_TEXTURE_CLASS_SINGLE_SAMPLE = 0x10,
    GLES_TEXTURE_CLASS_MULTISAMPLE = 0x20,
    GLES_TEXTURE_CLASS_BUFFER = 0x40,
};
// The masks of the commands here.
inline constexpr uint32_t GLES_TEXTURE_MASK_BIND = 0xFE;
inline constexpr uint32_t GLES_TEXTURE_MASK_GENERATE_MIPMAP = 0x16;
inline constexpr uint32_t GLES_TEXTURE_MASK_IMAGE_2D = 0x13;

// The flag word, in the master record and the texture object alike.
enum : uint32_t {
    GLES_TEXTURE_FLAG_COMPLETENESS = 0x3,
    GLES_TEXTURE_FLAG_FILTERABLE = 1u << 2,
    GLES_TEXTURE_FLAG_LINEAR = 1u << 3,
    GLES_TEXTURE_FLAG_COMPARE = 1u << 4,
    GLES_TEXTURE_FLAG_MIPMAP_FILTER = 1u << 5,
    GLES_TEXTURE_FLAG_GENERATE_MIPMAP = 1u << 6,
    GLES_TEXTURE_FLAG_EGL_IMAGE = 1u << 7,
    GLES_TEXTURE_FLAG_PBUFFER = 1u << 8,
    GLES_TEXTURE_FLAG_IMMUTABLE = 1u << 9,
    GLES_TEXTURE_FLAG_NO_COMPRESSION = 1u << 10,
    GLES_TEXTURE_FLAG_CROP_BOX = 1u << 11,
    GLES_TEXTURE_FLAG_STENCIL_MODE = 1u << 12,
    GLES_TEXTURE_FLAG_FIXED_SAMPLES = 1u << 13,
    GLES_TEXTURE_FLAG_PROTECTED = 1u << 14,
    GLES_TEXTURE_FLAG_DELETED = GLES_OBJECT_DELETED,
    GLES_TEXTURE_FLAG_EGL_SHARED = 1u << 17,
    GLES_TEXTURE_FLAG_EXPORTABLE = 1u << 18,
    GLES_TEXTURE_FLAG_ARENAS = 1u << 19,
    GLES_TEXTURE_FLAG_RATE_IMAGE = 1u << 20,
    GLES_TEXTURE_FLAG_VIEWS_MOVED = 1u << 31,
};
// The bits a texture object keeps of its own at synchronisation.
inline constexpr uint32_t GLES_TEXTURE_OWN_FLAGS = 0x80000007u;
// Completeness states.
enum : uint32_t {
    GLES_TEXTURE_COMPLETENESS_UNKNOWN = 0,
    GLES_TEXTURE_MIPMAP_COMPLETE = 3,
};
// Levels an image command may name.
inline constexpr int32_t GLES_TEXTURE_MAX_LEVEL = 13;

// One level, layer and face of a master record.
struct gles_level_desc {
    // Surfaces, format, width and height, sample count, completion event.
    gles_image_surface surface;
    uint16_t depth;
};

// One level image of a texture object: the GL image and when the GPU
// last wrote it through an upload (the context's flush serial then).
struct gles_texture_image {
    gles_image image;
    uint16_t depth;
    uint32_t flush_stamp;
};

struct gles_texture_master {
    gles_object_header header;
    uint32_t outside_layout;
    uint8_t levels;
    uint8_t faces;
    uint16_t layers;
    gles_level_desc** grid;
    uint32_t swizzle[4];
    int32_t base_level;
    int32_t max_level;
    uint32_t target;
    int32_t crop_rect[4];
    int32_t crop_box[6];
    uint32_t outside_size[2];
    gles_share_group* group;
    uint8_t srgb_skip;
    uint32_t border_colour[4];
    uint32_t astc_precision;
    float min_lod;
    float max_lod;
    float lod_bias;
    float max_anisotropy;
    cmar_event* pending_event;
    // The packed sampler state and the border colour in the form the
    // sampler descriptor takes.
    gles_sampler_word sampler_word;
    uint64_t second_word;
    uint32_t border_converted[4];
    // Immutable storage: the memory arenas its level surfaces are placed
    // in, main and stencil, one reference each; null before a build.
    cobj_image* arenas[2];
    // A buffer texture's buffer (one reference on its shared record, or
    // null), the attached range and whether glTexBufferRange set it.
    gles_buffer* buffer;
    uint32_t buffer_offset;
    uint32_t buffer_size;
    uint8_t buffer_range;
};

struct gles_texture {
    gles_context_object base;
    uint32_t target;
    uint32_t flags;
    cobj_texture* surface;
    cobj_surface_instance* sampling[2];
    uint8_t levels_stale;
    uint8_t trackers_made;
    uint8_t levels;
    uint8_t faces;
    uint16_t layers;
    cdeps_tracker tracker;
    int32_t base_level;
    int32_t max_level;
    int32_t effective_base;
    int32_t effective_max;
    gles_texture_image** grid;
    // One entry per level: owned per-level trackers for the layered
    // targets, else the level image's tracker.
    cdeps_tracker** trackers;
    uint32_t unit_mask[3];
    int32_t crop_rect[4];
    uint32_t border_colour[4];
    uint32_t swizzle[4];
    uint32_t outside_size[2];
    uint32_t astc_precision;
    float min_lod;
    float max_lod;
    float lod_bias;
    float max_anisotropy;
    int32_t attachments;  // atomic
    // What a draw-state slot links for this texture: the context's copy
    // of the sampler word, sRGB flag and converted border colour.
    gles_sampler_state sampler;
    // The EGL image this object samples as its level 0 (egl_image_ref),
    // one reference, or null.
    void* egl_image_ref;
};

// The texture-buffer views one draw holds, so that units sampling the same
// buffer texture share one view: the texture object, its view and the
// buffer record whose tracker orders it (one reference on each).
struct gles_draw_buffer_view {
    gles_texture* texture;
    cobj_surface_instance* view;
    gles_context_buffer* record;
};
inline constexpr uint32_t GLES_DRAW_BUFFER_VIEWS = 104;
struct gles_draw_buffer_view_list {
    uint32_t count;
    gles_draw_buffer_view entries[GLES_DRAW_BUFFER_VIEWS];
};
inline constexpr uint32_t GLES_IMAGE_DESCRIPTOR_SIZE = 32;

// What a context keeps of textures.
struct gles_texture_context_state {
    uint8_t active_unit;
    uint8_t unit_count;
    // A texture whose pbuffer binding EGL drops when it is next unlocked.
    uint32_t pending_pbuffer_release;
    gles_texture* bindings[GLES_TEXTURE_TARGETS][GLES_TEXTURE_UNITS_MAX + 1];
    gles_name_cache cache;
    uint8_t change_flag;
    // What the last draw-time texture preparation saw: the draw
    // framebuffer's attachment flags and draw-buffer mask, and the
    // context's two write-mask words.
    uint64_t snapshot[4];
    gles_image_unit image_units[GLES_IMAGE_UNITS];
    gles_draw_buffer_view_list buffer_views;
    // The hardware image descriptor of each image unit, and the table the
    // draw builders read (null until a draw prepared its image units).
    alignas(32) uint8_t image_descriptors[GLES_IMAGE_UNITS][GLES_IMAGE_DESCRIPTOR_SIZE];
    const uint8_t* image_table;
    // The GPU texture jobs of the context (mipmap generation).
    struct gles_texture_jobs* jobs;
    // The context's own frames for texture work (copies into levels), so
    // that they never break into the frames of a bound framebuffer.
    struct cframe_manager* frame_manager;
};

// One texel transfer.
enum : uint32_t {
    GLES_IMAGE_SOURCE_SURFACE = 0,
    GLES_IMAGE_SOURCE_UNPACK_BUFFER = 1,
    GLES_IMAGE_SOURCE_MEMORY = 2,
};
struct gles_image_source_buffer {
    gles_context_buffer* buffer;
    uint64_t offset;
};
struct gles_image_source_surface {
    cobj_surface_instance* instance;
    int32_t x;
    int32_t y;
    uint32_t layer;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
};
struct gles_image_region {
    int32_t x;
    int32_t y;
    int32_t z;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    gles_format source_format;
    uint32_t source_kind;
    cdeps_tracker* source_tracker;
    const void* source;
};

// Target lookup: 1 with the index (and face), or 0.
int gles_texture_target_index(const gles_context* context, uint32_t mask, GLenum target, int32_t* index,
                              uint32_t* face);

// Command bodies.
void gles_gen_textures(gles_context* context, GLsizei n, GLuint* textures);
// The same with its outcome: 1 on success, 0 after an error.
int gles_texture_gen_names(gles_context* context, GLsizei n, GLuint* textures);
void gles_delete_textures(gles_context* context, GLsizei n, const GLuint* textures);
GLboolean gles_is_texture(gles_context* context, GLuint texture);
void gles_texture_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store);
void gles_texture_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                            gles_label_copy_fn copy);
void gles_bind_texture(gles_context* context, GLenum target, GLuint texture);
void gles_tex_image_2d(gles_context* context, GLenum target, GLint level, GLint internalformat, GLsizei width,
                       GLsizei height, GLint border, GLenum format, GLenum type, const void* pixels);
void gles_compressed_tex_image_2d(gles_context* context, GLenum target, GLint level, GLenum internalformat,
                                  GLsizei width, GLsizei height, GLint border, GLsizei image_size, const void* data);
void gles_tex_sub_image_2d(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                           GLsizei width, GLsizei height, GLenum format, GLenum type, const void* pixels);
void gles_compressed_tex_sub_image_2d(gles_context* context, GLenum target, GLint level, GLint xoffset,
                                      GLint yoffset, GLsizei width, GLsizei height, GLenum format,
                                      GLsizei image_size, const void* data);
void gles_copy_tex_image_2d(gles_context* context, GLenum target, GLint level, GLenum internalformat, GLint x,
                            GLint y, GLsizei width, GLsizei height, GLint border);
void gles_copy_tex_sub_image_2d(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                GLint x, GLint y, GLsizei width, GLsizei height);
void gles_generate_mipmap(gles_context* context, GLenum target);
void gles_get_tex_level_parameteriv(gles_context* context, GLenum target, GLint level, GLenum pname, GLint* params);
void gles_get_tex_level_parameterfv(gles_context* context, GLenum target, GLint level, GLenum pname,
                                    GLfloat* params);
// The queries with their outcome: 1 when a value was written.
int gles_tex_level_parameteri(gles_context* context, GLenum target, GLint level, GLenum pname, GLint* params);
int gles_tex_level_parameterf(gles_context* context, GLenum target, GLint level, GLenum pname, GLfloat* params);

// Records.
gles_texture_master* gles_texture_master_create(gles_context* context, uint32_t target, uint32_t name);
void gles_texture_master_destroy(gles_object_header* object);
gles_context_object* gles_texture_create(gles_context* context, gles_object_header* object);
void gles_texture_destroy(gles_texture* texture);
gles_texture_master* gles_texture_master_of(const gles_texture* texture);
// Sets (on) or clears flag bits in the texture object and its master
// record together, as a change made under the update lock does.
void gles_texture_set_flags(gles_texture* texture, uint32_t flags, bool on);

// Bindings and units.
void gles_texture_bind_unit(gles_context* context, uint32_t target, uint32_t unit, gles_texture* texture);
void gles_texture_unbind(gles_context_object* object);
// After a change of the texture's filtering bits: the slots of the units
// where it is bound take the views they now read (when it has views).
void gles_texture_refresh_views(gles_texture* texture);
int gles_texture_select_unit(gles_context* context, GLenum texture);
// The texture object bound at (target, active unit), never null once the
// module is set up.
gles_texture* gles_texture_bound(gles_context* context, uint32_t target);

// Framebuffer attachments and other users reach texture objects by name:
// the context's object with one reference, or null (creates no record).
gles_texture* gles_texture_lookup(gles_context* context, uint32_t name);
void gles_texture_retain(gles_texture* texture);
// The framebuffer code counts the attachment points of the context that
// hold a level of the object; the count is changed atomically.
void gles_texture_attach_ref(gles_texture* texture);
void gles_texture_attach_unref(gles_texture* texture);
// 1 while some framebuffer of the context holds a level of the object.
int gles_texture_is_attached(const gles_texture* texture);
// At make-current, with the share group's texture table locked: the
// records of `context` for the texture `master` (a gles_texture_master)
// that framebuffer points hold take the levels another context gave it
// meanwhile.  A record that cannot follow stays behind and is refreshed
// again at its next use.
void gles_texture_refresh_for_context(void* master, gles_context* context);
// Drops one reference.
void gles_texture_release(gles_texture* texture);
uint32_t gles_texture_kind(const gles_texture* texture);
uint32_t gles_texture_name(const gles_texture* texture);
void gles_texture_grid(const gles_texture* texture, uint32_t* levels, uint32_t* layers, uint32_t* faces);
// 1 when the object is current afterwards.
int gles_texture_update(gles_texture* texture);
cobj_format gles_texture_format_word(const gles_texture* texture);
gles_image* gles_texture_level_image(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer);
int gles_texture_attachment_image(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer,
                                  gles_image** image);
void gles_texture_attach_written_level(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer);
int gles_texture_decompress(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer,
                            uint64_t allocation_flags, int* flushed);
int gles_texture_prepare_flush(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer, void* event);

// Grid and level images.
uint32_t gles_texture_grid_index(uint32_t level, uint32_t layer, uint32_t face, uint32_t layers, uint32_t faces);
gles_level_desc* gles_level_desc_create(gles_texture_master* master, uint32_t index, gles_share_group* group);
int gles_texture_grow_grid(gles_texture_master* master, uint32_t level, uint32_t layer);
gles_texture_image* gles_texture_create_image(gles_texture* texture, uint32_t index);
void gles_texture_link_tracker(gles_texture* texture, uint32_t index, cdeps_tracker* tracker, int keep);
gles_texture_image* gles_texture_image_at(const gles_texture* texture, uint32_t index);
gles_level_desc* gles_texture_desc_at(const gles_texture_master* master, uint32_t index);

// The update protocol.
int gles_texture_sync(gles_texture* texture);
int gles_texture_refresh(gles_texture* texture);
int gles_texture_lock(gles_texture* texture);
int gles_texture_begin_update(gles_texture* texture);
int gles_texture_begin_level_update(gles_texture* texture, uint32_t level, uint32_t layer);
void gles_texture_end_update(gles_texture* texture, int changed);
void gles_texture_update_error(gles_context* context, int status);

// Levels.
int gles_texture_attach_level(gles_texture* texture, uint32_t index);
void gles_texture_attach_written_level(gles_texture* texture, uint32_t index);
int gles_image_update_from_desc(gles_texture_image* image, const gles_level_desc* desc, int mark);
int gles_texture_get_attachment_image(gles_image** out, gles_texture* texture, uint32_t level, uint32_t face,
                                      uint32_t layer);
// 1 with where the level the texture samples first lies, as the frame
// manager takes a shading-rate image; 0 when it has no plain memory.
int gles_texture_describe_level(gles_texture* texture, cframe_shading_rate_image* out);
// Lets frame managers describe and read the textures bound as their
// shading-rate images.
void gles_texture_register_rate_image_ops();
// How frame building describes and reads a texture level its frames
// render into.
void gles_texture_register_frame_target_ops();
// An immutable single-level 2D texture of its own storage whose texels
// are unsigned 8-bit codes (GL_R8UI) qualifies as a shading-rate image.
int gles_texture_is_rate_image(const gles_texture_master* master);
// The context's texture object of a qualifying texture, current, one
// reference; null otherwise (and after recording a failed refresh).
gles_texture* gles_texture_lookup_rate_image(gles_context* context, uint32_t name);
cobj_format gles_texture_base_format(const gles_texture* texture);
// The width and height of the outside-source crop box the texture surface
// holds (0 x 0 without a surface); what the texture is sampled as while
// the crop box is valid.
void gles_texture_crop_size(const gles_texture* texture, uint32_t* width, uint32_t* height);
int gles_texture_flush_if_attached(gles_texture* texture, int* flushed);
void gles_texture_drop_views(gles_texture* texture, int reset);
void gles_texture_set_level_event(gles_texture_master* master, uint32_t index, cmar_event* event);
// The event of the last asynchronous write of the whole texture (the
// master record locked): setting takes a reference on the new event and
// drops the old one; the getter adds none.
void gles_texture_set_event(gles_texture_master* master, cmar_event* event);
cmar_event* gles_texture_get_event(const gles_texture_master* master);
// Makes the tracker wait for the texture's pending event while it has not
// completed (after the context's pending server wait): 0, or the status
// of the failed lock or ordering, nothing recorded then.
int gles_texture_wait_event(gles_texture* texture, cdeps_tracker* tracker);
int gles_texture_record_level_write(gles_texture* texture, uint32_t index, cmar_event* event);
void gles_set_change_flag(gles_context* context, uint8_t value);
uint8_t gles_get_texture_change_flag(gles_context* context);
// Stores what the draw-time texture preparation saw: the draw
// framebuffer's attachment flags and draw-buffer mask, and the context's
// two write-mask words.
void gles_texture_state_snapshot(gles_context* context, const uint64_t values[4]);

// Level definitions and texel transfers (the texture locked).
int gles_texture_define_image(gles_texture* texture, uint32_t index, gles_image_region* region,
                              const gles_format* internal, int* changed);
cobj_surface_instance* gles_texture_upload_region(gles_texture* texture, uint32_t index, cobj_surface* surface,
                                                  cdeps_tracker* tracker, gles_image_region* region);
cobj_surface_instance* gles_texture_upload_from_memory(gles_texture* texture, cobj_surface* surface,
                                                       cdeps_tracker* tracker, const gles_image_region* region,
                                                       cmar_event** event);
// From the pixel-unpack buffer the region names, through a pixel transfer
// job; `event` receives the job's event.
cobj_surface_instance* gles_texture_upload_from_buffer(gles_texture* texture, cobj_surface* surface,
                                                       cdeps_tracker* tracker, const gles_image_region* region,
                                                       cmar_event** event);
// The texture coordinates, in texels of the source, of the four vertices
// of the pass that copies the source rectangle into a level: the read
// framebuffer's rotation (0..3) and flip undone.
void gles_texture_copy_corners(uint32_t rotation, uint32_t flipped, const gles_image_source_surface* source,
                               float corners[8]);
cobj_surface_instance* gles_texture_copy_from_surface(gles_texture* texture, cobj_surface* surface,
                                                      cdeps_tracker* tracker, const gles_image_region* region,
                                                      cmar_event** event);
// The copy rectangle {x offset, y offset, slice, x, y, width, height}.
int gles_texture_copy_from_read_framebuffer(gles_context* context, gles_texture* texture, uint32_t index,
                                            const int32_t* rectangle);
// Source and destination layouts of the shared-exponent packing: the
// source's step of one texel (bits, 96 or 48 for float or half-float RGB),
// of one row and of one image (bytes), and the region's extent.
struct gles_rgb9e5_layout {
    const uint8_t* base;
    uint32_t texel_bits;
    uint64_t row_bytes;
    uint64_t image_bytes;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
};
struct gles_rgb9e5_destination {
    uint64_t row_bytes;
    uint64_t image_bytes;
};
void gles_pack_rgb9e5(const gles_rgb9e5_layout* source, const gles_rgb9e5_destination* destination,
                      uint64_t destination_size, uint8_t* out);
// One texel of three floats as the shared-exponent word.
uint32_t gles_rgb9e5_encode(float red, float green, float blue);
int gles_texture_accepts_rgba_upload(const gles_texture* texture, const gles_texture_image* image, GLenum format,
                                     GLenum type);
uint64_t gles_texture_alloc_flags(const gles_texture* texture);
// Clips {x, y, width, height} to width x height.
void gles_rect_clip(int32_t* rectangle, int32_t width, int32_t height);

// Two-dimensional image helpers.
// The pixel source of the region's width x height x depth texels of the
// row: fills the region's source (client memory, or the bound pixel-unpack
// buffer through buffer_source); 0 after recording the error.
int gles_unpack_buffer_source(gles_context* context, gles_image_region* region, gles_image_source_buffer* buffer_source,
                              uint32_t row, const void* pixels, int compressed, uint64_t image_size);
uint32_t gles_texture_image_format_check(gles_context* context, GLenum internalformat, GLenum format, GLenum type);
void gles_format_error(gles_context* context, uint32_t status);
int gles_texture_check_depth_target(gles_context* context, uint32_t target, GLenum format);

// Mipmap generation requests.
void gles_texture_generate_mipmap(gles_texture* texture);
int gles_texture_auto_mipmap(gles_texture* texture, uint32_t index);
int gles_texture_mipmap_prepare(gles_texture* texture, int* changed, uint32_t* size, uint32_t* layers,
                                uint32_t* last);

// Layout rules.
void gles_texture_check_small(gles_texture* texture, uint32_t index, uint32_t width, uint32_t height, uint32_t depth);
// The size half of the small-texture rule: whether an image of this size
// at this index would keep the texture out of framebuffer compression.
int gles_texture_is_small(const gles_texture* texture, uint32_t index, uint32_t width, uint32_t height,
                          uint32_t depth);
void gles_texture_check_big(gles_texture* texture, uint32_t level, uint32_t width, uint32_t height);
int gles_texture_check_upload_layout(gles_texture* texture, uint32_t index);
int gles_texture_decompress(gles_texture* texture, uint32_t layout, uint64_t allocation_flags, int* flushed, int mark);
int gles_texture_make_exportable(gles_texture* texture, int keep);

// The state queries: the active unit, and the texture name bound to a
// target (by index) at it.
uint32_t gles_get_active_texture_unit(gles_context* context);
uint32_t gles_bound_texture_name(gles_context* context, uint32_t target);

// Module row and share group.
int gles_texture_module_init(gles_context* context);
void gles_texture_module_term(gles_context* context);
int gles_texture_share_init(gles_context* context, gles_share_group* group);
void gles_texture_share_term(gles_share_group* group);

#endif
