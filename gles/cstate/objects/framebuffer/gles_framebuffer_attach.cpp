// What framebuffer attachment points hold: the attach commands, the
// point-level attach and detach of renderbuffers and textures, the removal
// of deleted objects from the bound framebuffers, the operations that read
// an attachment record, and glGetFramebufferAttachmentParameteriv.
// Attaching records what was asked and marks the framebuffer dirty; the
// completeness test judges the images and binds their surfaces.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/texture/gles_format_checks.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer_texture_facts.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/state/gles_context_records.h"
#include "gles/cstate/objects/texture/gles_texture.h"

namespace {

// Level limits of the attach commands.
constexpr int32_t kMaxLevel = 13;
// The highest level index accepted for a 3D texture. Level 11 is the 1x1x1 level of a 2048-texel
// side, since 2048 halves eleven times, so a full chain has levels 0 to 11.
constexpr uint32_t kMaxLevel3d = 11;
// The highest layer or 3D slice index a command may name, so 2048 of them starting at 0. The
// commands compare after a cast to unsigned, which makes a negative argument wrap to a huge value
// and fail the same test.
constexpr uint32_t kMaxLayer = 2047;
// An exclusive end for a multiview range: base view plus view count may reach 2048 but not pass
// it. Base 2042 with 6 views ends exactly at 2048 and is accepted; base 2043 with 6 views is
// refused.
constexpr int32_t kMaxViewEnd = 2048;
constexpr int32_t kMaxViews = 6;
// Divides a cube map array's flat layer-face index into an array layer and a face, in
// glFramebufferTextureLayer.
constexpr uint32_t kCubeFaces = 6;
// The pixel format id of the packed 24-bit depth, 8-bit stencil format.
constexpr uint32_t kPackedDepthStencilId = 129;
// Colour points a two-plane YUV image also occupies.
constexpr uint32_t kSecondPlaneBits[2] = {GLES_ATTACHMENT_COLOUR(1), GLES_ATTACHMENT_COLOUR(2)};

// Attach descriptor kinds.
enum : uint32_t {
    // One level, face and layer, or one 3D slice. The point gets a view total of 1 and stays
    // unlayered.
    kSingleImage = 0,
    // The whole level, with the view total worked out from the texture's faces, layers and depth.
    kLayered = 1,
    // A run of views starting at the descriptor's layer. This is the only kind that gives the
    // point a nonzero multiview view count, which later tells a multiview attachment from an
    // ordinary layered one.
    kMultiview = 2,
};

// Texture target classes of glFramebufferTexture2D and its EXT form.
enum class TargetClass {
    None,
    Tex2D,
    Cube,
    Multisample,
    // Accepted only on colour attachment 0, which KindMatches enforces because the target alone
    // does not say where the image goes.
    External,
};

gles_framebuffer_state& Block(gles_context* context)
{
    return context->framebuffers;
}

// Gates the features the other API version does not get here: multisample and external texture
// targets, the combined depth-stencil point of glFramebufferTexture2D, and most of the attachment
// query.
bool IsEs2(const gles_context* context)
{
    return context->api_version == GLES_API_ES2;
}

bool BeyondColourLimit(uint32_t attachment)
{
    // The colour attachment enumerants are consecutive, so a range test is enough. Numbers 8 to 31
    // are real enumerants with no point behind them, which is why they earn a different error from
    // an unknown value.
    return attachment >= GL_COLOR_ATTACHMENT8 && attachment <= GL_COLOR_ATTACHMENT31;
}

gles_context_renderbuffer* Renderbuffer(const gles_framebuffer_attachment* attachment)
{
    // Answers null unless the record's type agrees, because the object pointer is untyped and
    // casting it without that test would read a texture as a renderbuffer. Callers that have not
    // tested the type themselves must test the result.
    return attachment->type == GLES_ATTACH_RENDERBUFFER ? static_cast<gles_context_renderbuffer*>(attachment->object)
                                                        : nullptr;
}

gles_texture* Texture(const gles_framebuffer_attachment* attachment)
{
    return attachment->type == GLES_ATTACH_TEXTURE ? static_cast<gles_texture*>(attachment->object) : nullptr;
}

bool Holds(const gles_framebuffer_attachment* attachment, int32_t type, const void* object)
{
    // Type and pointer are compared together. The object is matched by identity and not by GL
    // name, so a new object that reuses a deleted name does not match.
    return attachment->type == type && attachment->object == object;
}

// The points in the order detaches and refreshes walk them: depth,
// stencil, colour 0..7.
template <typename Fn>
void ForEachPoint(gles_framebuffer* fb, Fn fn)
{
    // The callback gets each point with its own single bit, never the combined depth-stencil bit.
    // An object attached at both depth and stencil is therefore visited twice, and each visit can
    // clear exactly its own bit in the attached mask.
    fn(&fb->depth, GLES_ATTACHMENT_DEPTH);
    fn(&fb->stencil, GLES_ATTACHMENT_STENCIL);
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        fn(&fb->color[i], GLES_ATTACHMENT_COLOUR(i));
    }
}

// The point of a single attachment bit; 3 attaches at depth first.
gles_framebuffer_attachment* PointOf(gles_framebuffer* fb, uint32_t bit)
{
    return gles_framebuffer_attachment_by_bit(fb, bit);
}

// Records the attachment error: numbered colour points past the limit are
// an operation error, anything else an unknown enumerant.
void AttachmentError(gles_context* context, uint32_t attachment)
{
    gles_set_error(context, BeyondColourLimit(attachment) ? GLES_ERROR_INVALID_OPERATION : GLES_ERROR_INVALID_ENUM,
                   GLES_MESSAGE_INVALID_ATTACHMENT);
}

// The bit of an attach command's attachment, or 0 after recording the
// error.
uint32_t AttachBit(gles_context* context, gles_framebuffer* fb, uint32_t attachment, int depth_stencil_allowed)
{
    // The lookup takes the framebuffer as well as the enumerant, and zero is its only failure
    // value. Callers can just return on zero, since the error has been recorded by then.
    const uint32_t bit = gles_attachment_bit_from_enum(context, fb, attachment, depth_stencil_allowed);
    if (bit == 0) {
        AttachmentError(context, attachment);
    }
    return bit;
}

// The framebuffer an attach command changes: none after recording the
// error of the target, of the window-system framebuffer or of pixel local
// storage.
gles_framebuffer* AttachTarget(gles_context* context, uint32_t target)
{
    // A null from the target lookup is passed on without recording anything more here. The
    // window-system framebuffer is recognised by name 0, and its attachments cannot be changed by
    // the attach commands.
    gles_framebuffer* fb = gles_framebuffer_for_target(context, target);
    if (fb == nullptr) {
        return nullptr;
    }
    if (fb->name == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
        return nullptr;
    }
    // Pixel local storage blocks changes to the draw framebuffer only. A command aimed at a
    // different framebuffer through the read target still goes ahead while the storage is enabled.
    if (gles_pixel_local_storage_on(context) && fb == Block(context).draw_framebuffer) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PLS_MODIFY_ATTACHMENTS);
        return nullptr;
    }
    return fb;
}

bool CountsDrawChanges(const gles_context* context, uint32_t target)
{
    // GL_FRAMEBUFFER changes the draw binding in either API version, while the separate draw
    // target counts only for an ES2 context. Attaching through the read target is never counted.
    return target == GL_FRAMEBUFFER || (IsEs2(context) && target == GL_DRAW_FRAMEBUFFER);
}

// A depth or stencil point left holding the packed depth-stencil format on
// its own: the completeness test bound that format at both points, so the
// other one goes too.
void DropMirroredDepthStencil(gles_framebuffer* fb)
{
    const bool depth = fb->depth.type != GLES_ATTACH_NONE;
    const bool stencil = fb->stencil.type != GLES_ATTACH_NONE;
    // Both points filled or both empty means there is no lone packed image, so nothing is dropped.
    // Past this test exactly one of the two is populated, which is what lets the depth flag alone
    // pick both the populated point and the other one.
    if (depth == stencil) {
        return;
    }
    gles_framebuffer_attachment* populated = depth ? &fb->depth : &fb->stencil;
    const gles_format format = gles_framebuffer_attachment_format(populated);
    // The row is checked before it indexes the table: row 0 stands for no format, and custom
    // formats have rows at or beyond GLES_FORMAT_ROWS, where there is no table entry to read.
    if (format.row < GLES_FORMAT_ROWS && format.row != 0 &&
        gles_format_table[format.row].format_id == kPackedDepthStencilId) {
        gles_framebuffer_attachment_detach(fb, depth ? &fb->stencil : &fb->depth);
    }
}

// Steps shared by both point-level attaches before the new contents: the
// flush of the pending frame, the packed depth-stencil rule and the detach
// of the point.
int EmptyPoint(gles_framebuffer* fb, gles_framebuffer_attachment* attachment, uint32_t bit)
{
    // The flush comes first because the pending frame still belongs to the old attachments. If it
    // fails, the function leaves before touching the point, the dirty flag or the attached mask.
    const int status = gles_framebuffer_flush(fb, 0);
    if (status != 0) {
        return status;
    }
    // This has to run before the detach below, since it reads the format of the populated point,
    // and that may be the very point about to be emptied.
    DropMirroredDepthStencil(fb);
    // A point that could not be unbound keeps what it holds.
    const int detached = gles_framebuffer_attachment_detach(fb, attachment);
    if (detached != 0) {
        return detached;
    }
    // The dirty flag and the mask change only after the detach has succeeded, so the mask bit
    // keeps agreeing with what the point holds. Once this function returns 0 the point is empty,
    // and a later failure in the attach leaves it empty.
    fb->dirty = 1;
    fb->attached_mask &= ~bit;
    return 0;
}

int ResetPoint(gles_framebuffer* fb, gles_framebuffer_attachment* attachment)
{
    // The point's own kind and colour index are passed back in, so the record returns to its empty
    // state without losing which point of the framebuffer it is.
    return gles_framebuffer_attachment_reset(fb, attachment, attachment->point, attachment->color_index, 0);
}

TargetClass ClassOf(const gles_context* context, uint32_t textarget, uint32_t* face)
{
    *face = 0;
    if (textarget == GL_TEXTURE_2D) {
        return TargetClass::Tex2D;
    }
    // The six cube face enumerants are consecutive from positive X, so the face index is a
    // subtraction. GL_TEXTURE_CUBE_MAP_NEGATIVE_X, the second enumerant, gives face 1. Every other
    // target leaves the face at 0.
    if (textarget >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && textarget <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z) {
        *face = textarget - GL_TEXTURE_CUBE_MAP_POSITIVE_X;
        return TargetClass::Cube;
    }
    if (IsEs2(context) && textarget == GL_TEXTURE_2D_MULTISAMPLE) {
        return TargetClass::Multisample;
    }
    if (IsEs2(context) && textarget == GL_TEXTURE_EXTERNAL_OES) {
        return TargetClass::External;
    }
    return TargetClass::None;
}

// Checks that the texture object is what the textarget claimed. The caller turns a mismatch into
// an operation error, as opposed to the enumerant error for a textarget that ClassOf does not know
// at all.
bool KindMatches(TargetClass target_class, uint32_t kind, uint32_t attachment)
{
    switch (target_class) {
    case TargetClass::Tex2D:
        return kind == GLES_TEXTURE_KIND_2D;
    case TargetClass::Cube:
        return kind == GLES_TEXTURE_KIND_CUBE_MAP;
    case TargetClass::Multisample:
        return kind == GLES_TEXTURE_KIND_2D_MULTISAMPLE;
    case TargetClass::External:
        return kind == GLES_TEXTURE_KIND_EXTERNAL && attachment == GL_COLOR_ATTACHMENT0;
    case TargetClass::None:
        break;
    }
    return false;
}

// glFramebufferTexture2D's texture object, its kind and
// its update; null after recording the error.
gles_texture* TextureFor2D(gles_context* context, uint32_t texture_name, TargetClass target_class,
                           uint32_t attachment)
{
    // The lookup hands over a reference. Each failure after this point must release it before
    // returning null, and on success it passes to the caller, who releases it once the attach is
    // done.
    gles_texture* texture = gles_texture_lookup(context, texture_name);
    if (texture == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_TEXTURE_NOT_ACCEPTED);
        return nullptr;
    }
    if (!KindMatches(target_class, gles_texture_kind(texture), attachment)) {
        gles_texture_release(texture);
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_TEXTARGET);
        return nullptr;
    }
    // Here 0 means failure, the reverse of the status codes used by the attach functions, where 0
    // is success.
    if (gles_texture_update(texture) == 0) {
        gles_texture_release(texture);
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
        return nullptr;
    }
    return texture;
}

// The sample count of a multisampled render-to-texture attach, checked
// and adjusted against the row of the image it renders to (GL_RGBA8 when
// there is none): false after the check refused it.
bool CheckTextureSamples(gles_context* context, gles_texture* texture, uint32_t level, uint32_t face,
                         uint32_t layer, int32_t* samples)
{
    uint32_t row = gles_format_row_for_sized(GL_RGBA8);
    // A missing texture or a level without an image keeps the GL_RGBA8 row, and so does an image
    // whose format is unset or custom, because the check needs a real table row. Through the
    // pointer the count may come back different from the one asked for, so callers must use the
    // adjusted value.
    gles_image* image = texture != nullptr ? gles_texture_level_image(texture, level, face, layer) : nullptr;
    if (image != nullptr && image->format.row != 0 && image->format.row < GLES_FORMAT_ROWS) {
        row = image->format.row;
    }
    return gles_renderbuffer_check_samples(context, row, samples) != 0;
}

gles_attach_desc MakeDesc(uint32_t kind, uint32_t level, uint32_t face, uint32_t samples, int depth_stencil_allowed)
{
    // Value initialisation zeroes the fields not set here, among them layer, zoffset, the view
    // count and keep_if_attached. Commands that need a layer or a slice set it after this call,
    // and the common attach fills in keep_if_attached.
    gles_attach_desc desc{};
    desc.kind = kind;
    desc.level = level;
    desc.face = face;
    desc.samples = samples;
    desc.depth_stencil_allowed = depth_stencil_allowed != 0 ? 1 : 0;
    return desc;
}

// The sRGB encoding of a format: the row's flag, or the pixel-format
// table's column for a custom format.
bool IsSrgb(const gles_format& format)
{
    // A custom format has no table row, so indexing with it would read past the table. Its
    // encoding is taken from the flags of its pixel-format word, where any nonzero value counts as
    // sRGB.
    if (format.row < GLES_FORMAT_ROWS) {
        return (gles_format_table[format.row].flags & GLES_FORMAT_SRGB) != 0;
    }
    const cobj_format word = gles_format_to_pixel_format(&format);
    return cobj_format_flags(&word) != 0;
}

// The stencil bits the attachment query answers: only the formats whose
// stencil is the 8-bit index.
bool HasEightBitStencil(const gles_format& format)
{
    if (format.row >= GLES_FORMAT_ROWS || (gles_format_table[format.row].flags & GLES_FORMAT_HAS_STENCIL) == 0) {
        return false;
    }
    const uint32_t internalformat = gles_format_table[format.row].internalformat;
    // The float depth-stencil format is recognised by its row, together with the row directly
    // after it. Reordering the format table around that row would change which formats answer 8
    // here.
    const uint32_t float_row = gles_format_row_for_sized(GL_DEPTH32F_STENCIL8);
    return internalformat == GL_DEPTH24_STENCIL8 || internalformat == GL_STENCIL_INDEX8 ||
           format.row == float_row || format.row == float_row + 1;
}

// The attachment query's format pnames of a populated point in an
// OpenGL ES 2.0/3.x context.  False for pnames that are not about the
// format.
bool FormatQuery(const gles_framebuffer_attachment* attachment, uint32_t pname, int32_t* out)
{
    const gles_format format = gles_framebuffer_attachment_format(attachment);
    // Rows past the table mark a custom format. Its flags are taken as 0 so that the table is
    // never read out of range, and the colour and alpha cases below let custom formats through
    // explicitly to make up for that.
    const bool custom = format.row >= GLES_FORMAT_ROWS;
    const uint32_t flags = custom ? 0 : gles_format_table[format.row].flags;
    const cobj_format word = gles_format_to_pixel_format(&format);
    const bool none = format.row == 0;
    // Row 0, meaning no format, and a missing channel both answer 0. Otherwise the size comes from
    // the pixel-format word, masked to its low byte.
    auto size = [&](uint32_t channel, bool has) -> int32_t {
        return none || !has ? 0 : static_cast<int32_t>(gles_format_component_size(word, channel) & 0xFF);
    };
    switch (pname) {
    case GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING:
        *out = !none && IsSrgb(format) ? GL_SRGB : GL_LINEAR;
        return true;
    case GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE:
        *out = none ? 0 : static_cast<int32_t>(gles_component_type_enum(gles_format_type_class(&format)));
        return true;
    // The red, green and blue pnames are consecutive, so subtracting the red one gives the channel
    // index: red 0, green 1, blue 2. Alpha is asked for separately as channel 3 because it depends
    // on its own format flag.
    case GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE:
    case GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE:
    case GL_FRAMEBUFFER_ATTACHMENT_BLUE_SIZE:
        *out = size(pname - GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE, custom || (flags & GLES_FORMAT_COLOUR) != 0);
        return true;
    case GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE:
        *out = size(3, custom || (flags & GLES_FORMAT_HAS_ALPHA) != 0);
        return true;
    // Depth is held in channel 0 of a depth format's word. Without the flag test, a colour format
    // would report the size of its red channel as its depth.
    case GL_FRAMEBUFFER_ATTACHMENT_DEPTH_SIZE:
        *out = none || custom || (flags & GLES_FORMAT_HAS_DEPTH) == 0
                   ? 0
                   : static_cast<int32_t>(gles_format_component_size(word, 0));
        return true;
    case GL_FRAMEBUFFER_ATTACHMENT_STENCIL_SIZE:
        *out = !none && HasEightBitStencil(format) ? 8 : 0;
        return true;
    // The layered flag is answered here rather than with the texture pnames, so a renderbuffer
    // point, which is attached with the flag at 0, can answer it as well.
    case GL_FRAMEBUFFER_ATTACHMENT_LAYERED:
        *out = none ? 0 : attachment->layered;
        return true;
    default:
        return false;
    }
}

// The attachment query for a texture attachment: false for pnames it has
// no answer for.
bool TextureQuery(const gles_framebuffer_attachment* attachment, uint32_t pname, int32_t* out)
{
    // The caller must have checked that the point holds a texture, since the result is used
    // without a null test.
    gles_texture* texture = Texture(attachment);
    const uint32_t kind = gles_texture_kind(texture);
    switch (pname) {
    case GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME:
        *out = static_cast<int32_t>(gles_texture_name(texture));
        return true;
    case GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL:
        *out = attachment->level;
        return true;
    case GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_CUBE_MAP_FACE:
        *out = kind == GLES_TEXTURE_KIND_CUBE_MAP
                   ? static_cast<int32_t>(GL_TEXTURE_CUBE_MAP_POSITIVE_X + attachment->face)
                   : 0;
        return true;
    // The layer has a different home for each kind: a 3D texture's slice is kept in zoffset
    // because the whole level is one image, while an array layer picks an image of its own and is
    // kept in layer.
    case GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LAYER:
        *out = kind == GLES_TEXTURE_KIND_3D         ? attachment->zoffset
               : kind == GLES_TEXTURE_KIND_2D_ARRAY ? attachment->layer
                                                    : 0;
        return true;
    case GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_NUM_VIEWS_OVR:
        *out = attachment->multiview_views;
        return true;
    // The base view is stored in the same layer field that a plain array attachment uses. It is
    // reported as a base view only when the multiview count is nonzero, so an ordinary
    // single-layer attachment answers 0.
    case GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_BASE_VIEW_INDEX_OVR:
        *out = attachment->multiview_views != 0 ? attachment->layer : 0;
        return true;
    case GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_SAMPLES_EXT:
        *out = attachment->msrtt_samples;
        return true;
    default:
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Operations on attachment records.

gles_image* gles_framebuffer_attachment_image(const gles_framebuffer_attachment* attachment, uint32_t view)
{
    // A renderbuffer has a single image, so the view is ignored. Window and empty points have no
    // image and give null, which callers must handle.
    if (attachment->type == GLES_ATTACH_RENDERBUFFER) {
        return &Renderbuffer(attachment)->image;
    }
    if (attachment->type != GLES_ATTACH_TEXTURE) {
        return nullptr;
    }
    gles_texture* texture = Texture(attachment);
    uint32_t levels = 0;
    uint32_t layers = 0;
    uint32_t faces = 0;
    gles_texture_grid(texture, &levels, &layers, &faces);
    uint32_t face = attachment->face;
    uint32_t layer = static_cast<uint32_t>(attachment->layer);
    // Views of a layered attachment walk the faces of each layer from its
    // base; a 3D level is one image whose depth holds the slices.
    if (attachment->layered != 0 && gles_texture_kind(texture) != GLES_TEXTURE_KIND_3D && faces != 0) {
        // An ordinary layered attachment starts at view 0, a multiview one at its base layer. With
        // six faces and base 0, view 8 is layer 1, face 2. With one face and base layer 3, view 2
        // is v = 5, so layer 5, face 0.
        const uint32_t base = attachment->multiview_views != 0 ? layer : 0;
        const uint32_t v = base + view;
        layer = v / faces;
        face = v % faces;
    }
    // The texture can be respecified after it was attached, so the recorded level, layer and face
    // are checked against the grid it has now. An attachment that no longer fits gives null
    // instead of indexing outside the grid.
    if (attachment->level >= levels || layer >= layers || face >= faces) {
        return nullptr;
    }
    return gles_texture_level_image(texture, attachment->level, face, layer);
}

void gles_framebuffer_attachment_size(const gles_framebuffer* fb, const gles_framebuffer_attachment* attachment,
                                      int32_t* width, int32_t* height)
{
    *width = 0;
    *height = 0;
    // The window-system buffer has no image here, so its size comes from the framebuffer itself.
    // When the image is missing, the zeros written above remain as the answer.
    if (attachment->type == GLES_ATTACH_WINDOW) {
        *width = fb->width;
        *height = fb->height;
        return;
    }
    // View 0 of a multiview attachment is already its first view's layer.
    const gles_image* image = gles_framebuffer_attachment_image(attachment, 0);
    if (image != nullptr) {
        *width = static_cast<int32_t>(image->size[0]);
        *height = static_cast<int32_t>(image->size[1]);
    }
}

gles_format gles_framebuffer_attachment_format(const gles_framebuffer_attachment* attachment)
{
    // A complete point has its format cached in the record, and a window point has no image to
    // ask. Otherwise the format is read from the current image, and format row 0 stands for a
    // point without one.
    if (attachment->status == static_cast<int32_t>(GL_FRAMEBUFFER_COMPLETE) ||
        attachment->type == GLES_ATTACH_WINDOW) {
        return attachment->format;
    }
    const gles_image* image = gles_framebuffer_attachment_image(attachment, 0);
    return image != nullptr ? image->format : gles_format_reference(0);
}

// Returns nonzero on success and 0 when the texture update failed. Renderbuffer, window and empty
// points always answer 1, so only a texture can make the caller stop.
int gles_framebuffer_attachment_sync(gles_framebuffer_attachment* attachment)
{
    if (attachment->type == GLES_ATTACH_TEXTURE) {
        return gles_texture_update(Texture(attachment));
    }
    if (attachment->type == GLES_ATTACH_RENDERBUFFER) {
        gles_renderbuffer_sync(Renderbuffer(attachment));
    }
    return 1;
}

void gles_framebuffer_attachment_mark_written(gles_context*, gles_framebuffer_attachment* attachment)
{
    // Renderbuffers, window buffers and empty points give null here and need no marking. For a
    // layered texture every layer and face of the attached level is marked, not just the views in
    // use, because the layered flag does not say which were drawn to.
    gles_texture* texture = Texture(attachment);
    if (texture == nullptr) {
        return;
    }
    if (attachment->layered == 0) {
        gles_texture_attach_written_level(texture, attachment->level, attachment->face,
                                          static_cast<uint32_t>(attachment->layer));
        return;
    }
    uint32_t levels = 0;
    uint32_t layers = 0;
    uint32_t faces = 0;
    gles_texture_grid(texture, &levels, &layers, &faces);
    for (uint32_t layer = 0; layer < layers; ++layer) {
        for (uint32_t face = 0; face < faces; ++face) {
            gles_texture_attach_written_level(texture, attachment->level, face, layer);
        }
    }
}

int gles_framebuffer_attachment_equal(const gles_framebuffer_attachment* a, const gles_framebuffer_attachment* b)
{
    // Two empty points do not count as equal, so a caller may read a result of 1 as both points
    // showing the same image. Window points match by type alone, because the fields compared below
    // describe texture and renderbuffer images.
    if (a->type != b->type || a->type == GLES_ATTACH_NONE) {
        return 0;
    }
    if (a->type == GLES_ATTACH_WINDOW) {
        return 1;
    }
    return a->object == b->object && a->level == b->level && a->face == b->face && a->layer == b->layer &&
                   a->zoffset == b->zoffset
               ? 1
               : 0;
}

int gles_framebuffer_attachment_uses_image(const gles_framebuffer_attachment* attachment, const gles_image* image)
{
    // Expects a non-null image. A view that has no image yields null from the lookup, and a null
    // argument would match it.
    if (attachment->type != GLES_ATTACH_TEXTURE && attachment->type != GLES_ATTACH_RENDERBUFFER) {
        return 0;
    }
    // Each view is resolved on its own since the views of a layered attachment are separate
    // images. For a 3D level every view resolves to the same image, so a match is found on the
    // first pass.
    for (int32_t view = 0; view < attachment->view_total; ++view) {
        if (gles_framebuffer_attachment_image(attachment, static_cast<uint32_t>(view)) == image) {
            return 1;
        }
    }
    return 0;
}

int gles_framebuffer_attachment_prepare_flush(gles_framebuffer_attachment* attachment, cmar_event* event)
{
    if (attachment->type == GLES_ATTACH_RENDERBUFFER) {
        return gles_renderbuffer_prepare_flush(Renderbuffer(attachment), event);
    }
    gles_texture* texture = Texture(attachment);
    if (texture == nullptr) {
        return 0;
    }
    if (attachment->layered == 0) {
        return gles_texture_prepare_flush(texture, attachment->level, attachment->face,
                                          static_cast<uint32_t>(attachment->layer), event);
    }
    // A layered attachment needs each image of its level prepared against the event. The walk
    // stops at the first failure and returns that status, so images before it have been prepared
    // and later ones have not.
    uint32_t levels = 0;
    uint32_t layers = 0;
    uint32_t faces = 0;
    gles_texture_grid(texture, &levels, &layers, &faces);
    for (uint32_t layer = 0; layer < layers; ++layer) {
        for (uint32_t face = 0; face < faces; ++face) {
            const int status = gles_texture_prepare_flush(texture, attachment->level, face, layer, event);
            if (status != 0) {
                return status;
            }
        }
    }
    return 0;
}

int gles_framebuffer_attachment_decompress(gles_framebuffer_attachment* attachment, int* flushed)
{
    // These values are handed to the decompress calls unchanged. The flushed output is cleared
    // first, so points that are neither texture nor renderbuffer report that no flush happened and
    // return success.
    constexpr uint64_t kTextureFlags = 0x100F;
    constexpr uint64_t kRenderbufferFlags = 15;
    constexpr uint32_t kRenderbufferMode = 2;
    *flushed = 0;
    if (attachment->type == GLES_ATTACH_TEXTURE) {
        return gles_texture_decompress(Texture(attachment), attachment->level, attachment->face,
                                       static_cast<uint32_t>(attachment->layer), kTextureFlags, flushed);
    }
    if (attachment->type == GLES_ATTACH_RENDERBUFFER) {
        return gles_renderbuffer_decompress(Renderbuffer(attachment), kRenderbufferMode, kRenderbufferFlags, flushed);
    }
    return 0;
}

void gles_framebuffer_invalidate_image(gles_framebuffer* fb, const gles_image* image)
{
    // Without a frame manager there is no frame whose contents could be dropped. The same image
    // may sit at several points, for example packed depth-stencil at both depth and stencil, so
    // each is tested and invalidated separately.
    if (fb->frame_manager == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        if (gles_framebuffer_attachment_uses_image(&fb->color[i], image) != 0) {
            cframe_invalidate_attachment(fb->frame_manager, GLES_POINT_COLOUR, i);
        }
    }
    if (gles_framebuffer_attachment_uses_image(&fb->depth, image) != 0) {
        cframe_invalidate_attachment(fb->frame_manager, GLES_POINT_DEPTH, 0);
    }
    if (gles_framebuffer_attachment_uses_image(&fb->stencil, image) != 0) {
        cframe_invalidate_attachment(fb->frame_manager, GLES_POINT_STENCIL, 0);
    }
}

int gles_framebuffer_uses_image(gles_framebuffer* fb, const gles_image* image)
{
    int used = 0;
    ForEachPoint(fb, [&](gles_framebuffer_attachment* attachment, uint32_t) {
        used |= gles_framebuffer_attachment_uses_image(attachment, image);
    });
    return used;
}

int gles_framebuffer_attach_surface(gles_context* context, gles_image* image, int discard, int* flushed)
{
    *flushed = 0;
    gles_framebuffer* fb = Block(context).draw_framebuffer;
    // Does nothing, and reports no flush, when no draw framebuffer is bound, when it is dirty, or
    // when the image is not attached to it. A return of 0 therefore does not mean that a flush
    // took place; the flushed output tells that.
    if (fb == nullptr || fb->dirty != 0 || gles_framebuffer_uses_image(fb, image) == 0) {
        return 0;
    }
    // The invalidation has to come before the flush, because it marks contents as unwanted in the
    // frame that the flush is about to submit. After the flush it would act on the wrong frame.
    if (discard != 0) {
        gles_framebuffer_invalidate_image(fb, image);
    }
    *flushed = 1;
    // The flushed output is already 1 at this point, so it says that a flush was attempted.
    // Whether it succeeded is in the returned status.
    return gles_framebuffer_flush(fb, 0);
}

int gles_framebuffer_revalidate(gles_context* context, gles_image* image, int* flushed)
{
    return gles_framebuffer_attach_surface(context, image, 0, flushed);
}

// ---------------------------------------------------------------------------
// Point-level attach and detach.

bool gles_pixel_local_storage_on(const gles_context* context)
{
    return (context->state.enable_bits & GLES_BIT_PIXEL_LOCAL_STORAGE) != 0;
}

bool gles_texture_held_by_pixel_local_storage(const gles_context* context, const gles_texture* texture)
{
    // Looks only at the draw framebuffer. A texture attached solely to the read framebuffer may
    // still be changed while pixel local storage is on.
    const gles_framebuffer* draw = context->framebuffers.draw_framebuffer;
    return gles_pixel_local_storage_on(context) && draw != nullptr && gles_framebuffer_has_texture(draw, texture) != 0;
}

gles_texture* gles_texture_bound_for_update(gles_context* context, uint32_t target)
{
    gles_texture* texture = gles_texture_bound(context, target);
    // The caller cannot tell the two null results apart from the return value alone: either
    // nothing came back from the binding, or the texture is held by the draw framebuffer and the
    // operation error was recorded just below.
    if (texture != nullptr && gles_texture_held_by_pixel_local_storage(context, texture)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PLS_MODIFY_ATTACHMENTS);
        return nullptr;
    }
    return texture;
}

int gles_framebuffer_has_texture(const gles_framebuffer* fb, const gles_texture* texture)
{
    // The const is cast away only because ForEachPoint takes a mutable framebuffer; the callback
    // does nothing but compare. Unlike the renderbuffer version, this one needs a non-null
    // framebuffer.
    auto* mutable_fb = const_cast<gles_framebuffer*>(fb);
    int held = 0;
    ForEachPoint(mutable_fb, [&](gles_framebuffer_attachment* attachment, uint32_t) {
        held |= Holds(attachment, GLES_ATTACH_TEXTURE, texture) ? 1 : 0;
    });
    return held;
}

int gles_framebuffer_has_renderbuffer(const gles_framebuffer* fb, const gles_context_renderbuffer* renderbuffer)
{
    if (fb == nullptr || renderbuffer == nullptr) {
        return 0;
    }
    auto* mutable_fb = const_cast<gles_framebuffer*>(fb);
    int held = 0;
    ForEachPoint(mutable_fb, [&](gles_framebuffer_attachment* attachment, uint32_t) {
        held |= Holds(attachment, GLES_ATTACH_RENDERBUFFER, renderbuffer) ? 1 : 0;
    });
    return held;
}

void gles_framebuffer_count_attach_change(gles_context* context, gles_framebuffer* fb, uint32_t bit)
{
    // Must be called before the attach, since it reads the attached mask as it was. The change
    // counts when the framebuffer has depth or stencil and the bit is one of those, or when
    // neither is true. The detach callers pass bit 0, which counts only for a framebuffer without
    // depth and stencil.
    const bool has_ds = (fb->attached_mask & GLES_ATTACHMENT_DEPTH_STENCIL) != 0;
    const bool is_ds = bit >= GLES_ATTACHMENT_DEPTH && bit <= GLES_ATTACHMENT_DEPTH_STENCIL;
    if (has_ds == is_ds) {
        cstate_count_change(context, GLES_COUNTER_DEPTH_STENCIL, 1);
        cstate_count_change(context, GLES_COUNTER_VALUES, 1);
    }
}

int gles_framebuffer_attach_renderbuffer(gles_framebuffer* fb, uint32_t bit, gles_context_renderbuffer* renderbuffer,
                                         int keep_if_attached)
{
    gles_framebuffer_attachment* attachment = PointOf(fb, bit);
    if (attachment == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // Re-attaching the same renderbuffer returns before EmptyPoint, so it costs no flush and does
    // not make the framebuffer dirty. A null renderbuffer never takes this exit, because a detach
    // has to empty the point.
    if (keep_if_attached != 0 && renderbuffer != nullptr && Holds(attachment, GLES_ATTACH_RENDERBUFFER, renderbuffer)) {
        return 0;
    }
    int status = EmptyPoint(fb, attachment, bit);
    if (status != 0) {
        return status;
    }
    if (renderbuffer == nullptr) {
        return ResetPoint(fb, attachment);
    }
    // The back reference from the image to this framebuffer is registered before the record is
    // filled in. If that fails, the point simply stays empty and no reference on the renderbuffer
    // has been taken.
    status = gles_image_add_framebuffer_ref(&Block(fb->context), &renderbuffer->image.framebuffers, fb, attachment);
    if (status != 0) {
        return status;
    }
    fb->attached_mask |= bit;
    attachment->multiview_views = 0;
    attachment->level = 0;
    attachment->face = 0;
    attachment->layered = 0;
    attachment->view_total = 1;
    attachment->type = GLES_ATTACH_RENDERBUFFER;
    attachment->object = renderbuffer;
    attachment->implicit_resolve = (renderbuffer->flags & GLES_RENDERBUFFER_FLAG_IMPLICIT_RESOLVE) != 0 ? 1 : 0;
    // The point owns its own reference from here on, separate from the one the command holds
    // during the call and releases afterwards.
    gles_context_object_retain(&renderbuffer->base);
    return 0;
}

// Works out the view count and layering, skips an attach that changes nothing, empties the point
// and then records the new image. The caller keeps its own reference on the texture for the whole
// call: the point takes one only at the very end, after its previous contents, which may be the
// same texture, have been detached.
int gles_framebuffer_attach_texture(gles_framebuffer* fb, uint32_t bit, gles_texture* texture,
                                    const gles_attach_desc* desc)
{
    gles_framebuffer_attachment* attachment = PointOf(fb, bit);
    if (attachment == nullptr) {
        return GLES_STATUS_FAILED;
    }
    int32_t view_total = 1;
    uint8_t layered = 0;
    if (texture != nullptr) {
        uint32_t levels = 0;
        uint32_t layers = 0;
        uint32_t faces = 0;
        gles_texture_grid(texture, &levels, &layers, &faces);
        if (desc->kind == kLayered) {
            // The level is tested against the grid before the image is fetched, and this failure
            // returns before EmptyPoint, so the point keeps what it held.
            gles_image* first = desc->level < levels && layers != 0 && faces != 0
                                    ? gles_texture_level_image(texture, desc->level, 0, 0)
                                    : nullptr;
            if (first == nullptr) {
                return GLES_STATUS_NO_MEMORY;
            }
            // A level image keeps two sides; the slices of a 3D level come
            // from the texture.
            const uint32_t views = faces * layers;
            const uint32_t depth = gles_texture_image_depth(texture, first);
            view_total = static_cast<int32_t>(views > depth ? views : depth);
        } else if (desc->kind == kMultiview) {
            view_total = desc->num_views > 1 ? static_cast<int32_t>(desc->num_views) : 1;
        }
        const uint32_t kind = gles_texture_kind(texture);
        // Even a layered request leaves the flag at 0 for a kind that has only one image per
        // level. For a multiview attach of a 2D array the flag is set, and it makes the image
        // lookup count views up from the base layer.
        if ((desc->kind == kLayered || desc->kind == kMultiview) &&
            (kind == GLES_TEXTURE_KIND_CUBE_MAP || kind == GLES_TEXTURE_KIND_3D || kind == GLES_TEXTURE_KIND_2D_ARRAY ||
             kind == GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY || kind == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY)) {
            layered = 1;
        }
    }
    const int32_t multiview_views = desc->kind == kMultiview ? view_total : 0;
    // Every recorded property has to match, not just the object. The same texture with another
    // level, layer, slice, sample count or view count is a real change and must go through the
    // flush and the detach.
    if (desc->keep_if_attached != 0 && texture != nullptr && Holds(attachment, GLES_ATTACH_TEXTURE, texture) &&
        attachment->level == desc->level && attachment->view_total == view_total && attachment->face == desc->face &&
        attachment->zoffset == static_cast<int32_t>(desc->zoffset) &&
        attachment->layer == static_cast<int32_t>(desc->layer) && attachment->msrtt_samples == desc->samples &&
        attachment->multiview_views == multiview_views) {
        return 0;
    }
    int status = EmptyPoint(fb, attachment, bit);
    if (status != 0) {
        return status;
    }
    if (texture == nullptr) {
        return ResetPoint(fb, attachment);
    }
    gles_image* image = nullptr;
    // The point is already empty by now, so a failure here leaves it empty with its mask bit
    // cleared, and the old contents are not put back.
    status = gles_texture_attachment_image(texture, desc->level, desc->face, desc->layer, &image);
    if (status != 0) {
        return status;
    }
    fb->attached_mask |= bit;
    attachment->face = static_cast<uint8_t>(desc->face);
    attachment->level = static_cast<uint8_t>(desc->level);
    attachment->msrtt_samples = static_cast<uint8_t>(desc->samples);
    attachment->layered = layered;
    attachment->type = GLES_ATTACH_TEXTURE;
    // A nonzero sample count means rendering happens multisampled while the texture itself keeps
    // single samples, so the point is marked as resolving implicitly.
    attachment->implicit_resolve = desc->samples != 0 ? 1 : 0;
    attachment->object = texture;
    attachment->zoffset = static_cast<int32_t>(desc->zoffset);
    attachment->layer = static_cast<int32_t>(desc->layer);
    attachment->view_total = view_total;
    attachment->multiview_views = multiview_views;
    if (image != nullptr) {
        status = gles_image_add_framebuffer_ref(&Block(fb->context), &image->framebuffers, fb, attachment);
        if (status != 0) {
            // Undoes the record written above. The texture's reference is taken only at the end of
            // the function, so the pointer is cleared before the reset: the point must not be
            // treated as owning a texture it never retained.
            fb->attached_mask &= ~bit;
            attachment->object = nullptr;
            ResetPoint(fb, attachment);
            return status;
        }
    }
    gles_texture_retain(texture);
    return 0;
}

namespace {

// Detaches every point of the framebuffer that holds the object.
void DetachObject(gles_framebuffer* fb, int32_t type, const void* object)
{
    bool held = false;
    // A first walk that only looks. A framebuffer that does not hold the object is left alone,
    // without a flush and without becoming dirty.
    ForEachPoint(fb, [&](gles_framebuffer_attachment* attachment, uint32_t) {
        held = held || Holds(attachment, type, object);
    });
    if (!held) {
        return;
    }
    // A failed flush is recorded on the context but does not stop the detach. The object is being
    // removed, so leaving it at the point would keep the framebuffer attached to something its
    // owner has given up.
    const int status = gles_framebuffer_flush(fb, 0);
    if (status != 0) {
        gles_set_internal_error(fb->context, status);
    }
    ForEachPoint(fb, [&](gles_framebuffer_attachment* attachment, uint32_t bit) {
        if (Holds(attachment, type, object)) {
            gles_framebuffer_attachment_detach(fb, attachment);
            fb->attached_mask &= ~bit;
        }
    });
    fb->dirty = 1;
}

// Attaches through `attach` to the point `bit`, or, for the depth-stencil
// point, to depth and then (when that succeeded) to stencil.
template <typename Attach>
int AttachToPoints(uint32_t bit, Attach attach)
{
    if (bit != GLES_ATTACHMENT_DEPTH_STENCIL) {
        return attach(bit);
    }
    // If depth succeeds and stencil fails, depth stays attached and the caller gets the stencil
    // status; nothing is rolled back. Each call passes a single bit, so the mask is maintained for
    // one point at a time.
    const int status = attach(GLES_ATTACHMENT_DEPTH);
    return status != 0 ? status : attach(GLES_ATTACHMENT_STENCIL);
}

// The second plane's points of a two-plane image, attached through
// `attach` until one fails, whose status the context records.
template <typename Attach>
void AttachSecondPlanes(gles_context* context, Attach attach)
{
    // A failure here is recorded directly instead of being returned, and the points already
    // attached keep their contents.
    for (const uint32_t plane_bit : kSecondPlaneBits) {
        const int status = attach(plane_bit);
        if (status != 0) {
            gles_set_internal_error(context, status);
            return;
        }
    }
}

}  // namespace

void gles_framebuffer_detach_texture(gles_framebuffer* fb, gles_texture* texture)
{
    DetachObject(fb, GLES_ATTACH_TEXTURE, texture);
}

void gles_framebuffer_detach_renderbuffer(gles_framebuffer* fb, gles_context_renderbuffer* renderbuffer)
{
    DetachObject(fb, GLES_ATTACH_RENDERBUFFER, renderbuffer);
}

void gles_context_detach_renderbuffer(gles_context* context, gles_context_renderbuffer* renderbuffer)
{
    gles_framebuffer_state& block = Block(context);
    if (block.draw_framebuffer != nullptr) {
        gles_framebuffer_count_attach_change(context, block.draw_framebuffer, 0);
        gles_framebuffer_detach_renderbuffer(block.draw_framebuffer, renderbuffer);
    }
    // When one framebuffer is bound for both drawing and reading, the first call has already
    // removed the object, and this one finds no point holding it and returns without a flush. The
    // change is counted for the draw framebuffer only.
    if (block.read_framebuffer != nullptr) {
        gles_framebuffer_detach_renderbuffer(block.read_framebuffer, renderbuffer);
    }
}

void gles_context_detach_texture(gles_context* context, gles_texture* texture)
{
    // Only the currently bound framebuffers are searched. Other framebuffers that hold the texture
    // keep their attachment.
    gles_framebuffer_state& block = Block(context);
    if (block.draw_framebuffer != nullptr) {
        gles_framebuffer_count_attach_change(context, block.draw_framebuffer, 0);
        gles_framebuffer_detach_texture(block.draw_framebuffer, texture);
    }
    if (block.read_framebuffer != nullptr) {
        gles_framebuffer_detach_texture(block.read_framebuffer, texture);
    }
}

void gles_framebuffer_sync_attachments(gles_framebuffer* fb)
{
    // Starts at success so that a framebuffer without depth still syncs its stencil. When the
    // depth sync fails, stencil is skipped, but the colour points are synced regardless, and no
    // result is reported to the caller.
    int depth_result = 1;
    if (fb->depth.type != GLES_ATTACH_NONE) {
        depth_result = gles_framebuffer_attachment_sync(&fb->depth);
    }
    if (fb->stencil.type != GLES_ATTACH_NONE && depth_result != 0) {
        gles_framebuffer_attachment_sync(&fb->stencil);
    }
    for (gles_framebuffer_attachment& colour : fb->color) {
        if (colour.type != GLES_ATTACH_NONE) {
            gles_framebuffer_attachment_sync(&colour);
        }
    }
}

void gles_framebuffer_mark_written(gles_framebuffer* fb)
{
    // The window-system framebuffer has no texture levels to mark, so it is left out before the
    // walk.
    if (fb->name == 0) {
        return;
    }
    ForEachPoint(fb, [&](gles_framebuffer_attachment* attachment, uint32_t) {
        if (attachment->type != GLES_ATTACH_NONE) {
            gles_framebuffer_attachment_mark_written(fb->context, attachment);
        }
    });
}

// ---------------------------------------------------------------------------
// Attach commands.

void gles_framebuffer_attach_texture_common(gles_context* context, gles_texture* texture, uint32_t target,
                                            uint32_t attachment, gles_attach_desc* desc)
{
    gles_framebuffer* fb = AttachTarget(context, target);
    if (fb == nullptr) {
        return;
    }
    const uint32_t bit = AttachBit(context, fb, attachment, desc->depth_stencil_allowed);
    if (bit == 0) {
        return;
    }
    if (CountsDrawChanges(context, target)) {
        gles_framebuffer_count_attach_change(context, fb, bit);
    }
    // A repeat attach through the read target is never short-cut: it goes through the full flush,
    // detach and attach even when nothing differs.
    desc->keep_if_attached = target != GL_READ_FRAMEBUFFER ? 1 : 0;
    const int status = AttachToPoints(bit, [&](uint32_t point) {
        return gles_framebuffer_attach_texture(fb, point, texture, desc);
    });
    if (status != 0) {
        gles_set_internal_error(context, status);
    }
    if (texture != nullptr) {
        const cobj_format word = gles_texture_format_word(texture);
        if (cobj_format_has_two_planes(&word) != 0) {
            AttachSecondPlanes(context, [&](uint32_t plane_bit) {
                return gles_framebuffer_attach_texture(fb, plane_bit, texture, desc);
            });
        }
    }
    // Reached even when an attach failed, because the failure may have come after the point was
    // emptied, and the draw state has to notice that too.
    gles_framebuffer_mark_draw_changed(&Block(context), fb);
}

void gles_framebuffer_renderbuffer(gles_context* context, GLenum target, GLenum attachment, GLenum renderbuffertarget,
                                   GLuint renderbuffer)
{
    gles_framebuffer* fb = AttachTarget(context, target);
    if (fb == nullptr) {
        return;
    }
    const uint32_t bit = AttachBit(context, fb, attachment, 1);
    if (bit == 0) {
        return;
    }
    gles_context_renderbuffer* object = nullptr;
    // With name 0 the renderbuffer target is not looked at, and the null object carried on from
    // here makes the attach below a detach.
    if (renderbuffer != 0) {
        if (renderbuffertarget != GL_RENDERBUFFER) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_RENDERBUFFER_TARGET);
            return;
        }
        object = gles_renderbuffer_lookup(context, renderbuffer);
        if (object == nullptr) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_RENDERBUFFER_NOT_ACCEPTED);
            return;
        }
        gles_renderbuffer_sync(object);
    }
    // Deferred work is flushed only once every argument has been accepted, and before any point
    // changes, so that it does not end up running against the new attachments.
    gles_draw_flush_deferred_cb(context);
    if (CountsDrawChanges(context, target)) {
        gles_framebuffer_count_attach_change(context, fb, bit);
    }
    const int keep = target != GL_READ_FRAMEBUFFER ? 1 : 0;
    const int status = AttachToPoints(bit, [&](uint32_t point) {
        return gles_framebuffer_attach_renderbuffer(fb, point, object, keep);
    });
    if (status != 0) {
        gles_set_internal_error(context, status);
    } else if (object != nullptr) {
        const cobj_format word = gles_renderbuffer_surface_format(object);
        if (cobj_format_has_two_planes(&word) != 0) {
            AttachSecondPlanes(context, [&](uint32_t plane_bit) {
                return gles_framebuffer_attach_renderbuffer(fb, plane_bit, object, 0);
            });
        }
    }
    // Gives back the reference taken by the lookup. No path between the lookup and this line
    // returns early with an object in hand, and a new early return there would have to release it
    // too.
    if (object != nullptr) {
        gles_context_renderbuffer_release(object);
    }
    gles_framebuffer_mark_draw_changed(&Block(context), fb);
}

void gles_framebuffer_texture_2d(gles_context* context, GLenum target, GLenum attachment, GLenum textarget,
                                 GLuint texture, GLint level)
{
    const int depth_stencil_allowed = IsEs2(context) ? 1 : 0;
    // Name 0 detaches without any check of the textarget or the level. The level goes into the
    // descriptor but is never recorded, since a null texture only resets the point.
    if (texture == 0) {
        gles_attach_desc desc = MakeDesc(kSingleImage, static_cast<uint32_t>(level), 0, 0, depth_stencil_allowed);
        gles_framebuffer_attach_texture_common(context, nullptr, target, attachment, &desc);
        return;
    }
    uint32_t face = 0;
    const TargetClass target_class = ClassOf(context, textarget, &face);
    if (target_class == TargetClass::None) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_TEXTARGET);
        return;
    }
    // The textarget is judged before the level, and the level before the texture name, so a call
    // with several wrong arguments reports the first in that order. The framebuffer target is
    // checked last, inside the common attach. A multisample texture has level 0 only.
    if (level < 0 || level > kMaxLevel || (target_class == TargetClass::Multisample && level != 0)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    gles_texture* object = TextureFor2D(context, texture, target_class, attachment);
    if (object == nullptr) {
        return;
    }
    gles_attach_desc desc = MakeDesc(kSingleImage, static_cast<uint32_t>(level), face, 0, depth_stencil_allowed);
    gles_framebuffer_attach_texture_common(context, object, target, attachment, &desc);
    gles_texture_release(object);
}

void gles_framebuffer_texture_2d_multisample_ext(gles_context* context, GLenum target, GLenum attachment,
                                                 GLenum textarget, GLuint texture, GLint level, GLsizei samples)
{
    if (attachment == GL_DEPTH_ATTACHMENT || attachment == GL_STENCIL_ATTACHMENT ||
        attachment == GL_DEPTH_STENCIL_ATTACHMENT) {
        gles_framebuffer* fb = gles_framebuffer_for_target(context, target);
        if (fb == nullptr) {
            return;
        }
        // Whatever the command then does, the point's old contents are not
        // wanted: rendering to it starts afresh.
        if (fb->frame_manager != nullptr) {
            const bool stencil = attachment == GL_STENCIL_ATTACHMENT;
            cframe_invalidate_attachment(fb->frame_manager, stencil ? GLES_POINT_STENCIL : GLES_POINT_DEPTH, 0);
        }
    }
    const int depth_stencil_allowed = IsEs2(context) ? 1 : 0;
    int32_t adjusted = samples;
    gles_texture* object = nullptr;
    uint32_t face = 0;
    if (texture != 0) {
        const TargetClass target_class = ClassOf(context, textarget, &face);
        // A texture that is already multisampled is refused here, unlike in
        // glFramebufferTexture2D: this command supplies the samples itself and resolves into a
        // single-sampled texture.
        if (target_class == TargetClass::None || target_class == TargetClass::Multisample) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_TEXTARGET);
            return;
        }
        if (level < 0 || level > kMaxLevel) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
            return;
        }
        object = TextureFor2D(context, texture, target_class, attachment);
        if (object == nullptr) {
            return;
        }
        // A sample count of 0 skips the check and gives an ordinary single-sampled attachment.
        // Otherwise the count actually attached is the adjusted one, which depends on the format
        // of the level being attached.
        if (samples != 0 &&
            !CheckTextureSamples(context, object, static_cast<uint32_t>(level), face, 0, &adjusted)) {
            gles_texture_release(object);
            return;
        }
    } else if (samples != 0 && !CheckTextureSamples(context, nullptr, 0, 0, 0, &adjusted)) {
        return;
    }
    gles_attach_desc desc = MakeDesc(kSingleImage, static_cast<uint32_t>(level), face,
                                     static_cast<uint32_t>(adjusted), depth_stencil_allowed);
    gles_framebuffer_attach_texture_common(context, object, target, attachment, &desc);
    if (object != nullptr) {
        gles_texture_release(object);
    }
}

namespace {

// The start glFramebufferTexture and glFramebufferTextureLayer share:
// texture 0 detaches (a descriptor of `detach_kind`), a negative level is
// refused, and a name without a texture object records `unknown_error`.
// The texture (one reference) when the command goes on, else null.
gles_texture* AttachStart(gles_context* context, GLenum target, GLenum attachment, GLuint texture, GLint level,
                          uint32_t detach_kind, uint32_t unknown_error)
{
    // A detach is carried out completely here and then answers null, just as the errors do. For
    // the caller, null always means that there is nothing left to do.
    if (texture == 0) {
        gles_draw_flush_deferred_cb(context);
        gles_attach_desc desc = MakeDesc(detach_kind, static_cast<uint32_t>(level), 0, 0, 1);
        gles_framebuffer_attach_texture_common(context, nullptr, target, attachment, &desc);
        return nullptr;
    }
    if (level < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return nullptr;
    }
    gles_texture* object = gles_texture_lookup(context, texture);
    if (object == nullptr) {
        gles_set_error(context, unknown_error, GLES_MESSAGE_TEXTURE_NOT_ACCEPTED);
    }
    return object;
}

// The named texture when it is of the kind the command attaches, retained;
// else null, with GL_INVALID_OPERATION recorded.
gles_texture* TextureOfKind(gles_context* context, GLuint texture, uint32_t kind)
{
    gles_texture* object = gles_texture_lookup(context, texture);
    if (object == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_TEXTURE_NOT_ACCEPTED);
        return nullptr;
    }
    if (gles_texture_kind(object) != kind) {
        gles_texture_release(object);
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_TEXTARGET);
        return nullptr;
    }
    return object;
}

}  // namespace

void gles_framebuffer_texture(gles_context* context, GLenum target, GLenum attachment, GLuint texture, GLint level)
{
    // Looked up ahead of the common attach, which repeats the test, so that a wrong target or the
    // window-system framebuffer is reported before any error about the level or the texture.
    gles_framebuffer* fb = gles_framebuffer_for_target(context, target);
    if (fb == nullptr) {
        return;
    }
    if (fb->name == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
        return;
    }
    gles_texture* object = AttachStart(context, target, attachment, texture, level, kLayered, GLES_ERROR_INVALID_VALUE);
    if (object == nullptr) {
        return;
    }
    uint32_t levels = 0;
    uint32_t layers = 0;
    uint32_t faces = 0;
    gles_texture_grid(object, &levels, &layers, &faces);
    // A negative level has already been refused by AttachStart, so the cast cannot turn one into a
    // large value. A texture without layers or faces has no image to attach and fails as well.
    const bool level_ok = layers != 0 && faces != 0 && static_cast<uint32_t>(level) < levels;
    bool layered = false;
    bool accepted = level_ok;
    // The kind decides between a layered and a single-image attach. The multisample kinds replace
    // the grid test with their own rule, as they have only level 0. Kinds not listed, such as
    // external textures, are an operation error.
    switch (gles_texture_kind(object)) {
    case GLES_TEXTURE_KIND_2D:
        break;
    case GLES_TEXTURE_KIND_CUBE_MAP:
    case GLES_TEXTURE_KIND_3D:
    case GLES_TEXTURE_KIND_2D_ARRAY:
    case GLES_TEXTURE_KIND_CUBE_MAP_ARRAY:
        layered = true;
        break;
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE:
        accepted = level == 0;
        break;
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY:
        accepted = level == 0;
        layered = true;
        break;
    default:
        gles_texture_release(object);
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_TEXTARGET);
        return;
    }
    if (!accepted) {
        gles_texture_release(object);
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    gles_draw_flush_deferred_cb(context);
    gles_attach_desc desc = MakeDesc(layered ? kLayered : kSingleImage, static_cast<uint32_t>(level), 0, 0, 1);
    gles_framebuffer_attach_texture_common(context, object, target, attachment, &desc);
    gles_texture_release(object);
}

void gles_framebuffer_texture_layer(gles_context* context, GLenum target, GLenum attachment, GLuint texture,
                                    GLint level, GLint layer)
{
    gles_texture* object =
        AttachStart(context, target, attachment, texture, level, kSingleImage, GLES_ERROR_INVALID_OPERATION);
    if (object == nullptr) {
        return;
    }
    const uint32_t kind = gles_texture_kind(object);
    uint32_t level_limit = 0;
    // Only kinds that have layers or slices can name one of them, so plain 2D textures and cube
    // maps fall to the default and are refused. The limits here are fixed maxima, not the number
    // of levels the texture really has.
    switch (kind) {
    case GLES_TEXTURE_KIND_2D_ARRAY:
    case GLES_TEXTURE_KIND_CUBE_MAP_ARRAY:
        level_limit = kMaxLevel;
        break;
    case GLES_TEXTURE_KIND_3D:
        level_limit = kMaxLevel3d;
        break;
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY:
        level_limit = 0;
        break;
    default:
        gles_texture_release(object);
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_TEXTARGET);
        return;
    }
    if (static_cast<uint32_t>(level) > level_limit) {
        gles_texture_release(object);
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    const uint32_t unsigned_layer = static_cast<uint32_t>(layer);
    if (unsigned_layer > kMaxLayer) {
        gles_texture_release(object);
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LAYER_NOT_ACCEPTED);
        return;
    }
    gles_draw_flush_deferred_cb(context);
    gles_attach_desc desc = MakeDesc(kSingleImage, static_cast<uint32_t>(level), 0, 0, 1);
    // The one layer argument goes to a different field for each kind. For a cube map array it
    // counts faces across all the cubes: 14 gives layer 14 / 6 = 2 and face 14 % 6 = 2.
    if (kind == GLES_TEXTURE_KIND_3D) {
        desc.zoffset = unsigned_layer;
    } else if (kind == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY) {
        desc.layer = unsigned_layer / kCubeFaces;
        desc.face = unsigned_layer % kCubeFaces;
    } else {
        desc.layer = unsigned_layer;
    }
    gles_framebuffer_attach_texture_common(context, object, target, attachment, &desc);
    gles_texture_release(object);
}

void gles_framebuffer_texture_3d_oes(gles_context* context, GLenum target, GLenum attachment, GLenum textarget,
                                     GLuint texture, GLint level, GLint zoffset)
{
    // This command passes 0 for the combined depth-stencil permission, so only single points are
    // meant to be accepted. The descriptor is built before the arguments are checked, which does
    // no harm since it is not used until they pass.
    gles_attach_desc desc = MakeDesc(kSingleImage, static_cast<uint32_t>(level), 0, 0, 0);
    desc.zoffset = static_cast<uint32_t>(zoffset);
    if (texture == 0) {
        gles_framebuffer_attach_texture_common(context, nullptr, target, attachment, &desc);
        return;
    }
    if (textarget != GL_TEXTURE_3D_OES) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_TEXTARGET);
        return;
    }
    // The cast folds the negative test into the upper limit: level -1 becomes 4294967295 and is
    // refused just as 12 is.
    if (static_cast<uint32_t>(level) > kMaxLevel3d) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    if (static_cast<uint32_t>(zoffset) > kMaxLayer) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LAYER_NOT_ACCEPTED);
        return;
    }
    gles_texture* object = TextureOfKind(context, texture, GLES_TEXTURE_KIND_3D);
    if (object == nullptr) {
        return;
    }
    gles_framebuffer_attach_texture_common(context, object, target, attachment, &desc);
    gles_texture_release(object);
}

namespace {

// Both multiview commands; samples < 0 marks the one without samples.
void AttachMultiview(gles_context* context, GLenum target, GLenum attachment, GLuint texture, GLint level,
                     GLsizei samples, GLint base_view, GLsizei views, bool with_samples)
{
    gles_attach_desc desc = MakeDesc(kMultiview, static_cast<uint32_t>(level), 0, 0, 1);
    desc.num_views = static_cast<uint32_t>(views);
    // The flag alone decides whether the samples argument is used; without it the count is 0 and
    // no sample check takes place.
    int32_t adjusted = with_samples ? samples : 0;
    // The detach path skips the level, view and target tests below. Only a sample count, when
    // there is one, is still checked.
    if (texture == 0) {
        if (adjusted != 0 && !CheckTextureSamples(context, nullptr, 0, 0, 0, &adjusted)) {
            return;
        }
        desc.samples = static_cast<uint32_t>(adjusted);
        gles_framebuffer_attach_texture_common(context, nullptr, target, attachment, &desc);
        return;
    }
    if (level < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    if (views < 1 || views > kMaxViews) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_NUM_VIEWS_NOT_ACCEPTED);
        return;
    }
    // Views can only be attached for drawing, so the read target is refused here, although the
    // common attach would accept it.
    if (target != GL_DRAW_FRAMEBUFFER && target != GL_FRAMEBUFFER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    gles_texture* object = TextureOfKind(context, texture, GLES_TEXTURE_KIND_2D_ARRAY);
    if (object == nullptr) {
        return;
    }
    if (level > kMaxLevel) {
        gles_texture_release(object);
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    // The sum is made in 64 bits because the base view comes from the application: a base of
    // 2147483647 plus 2 views would overflow a 32-bit integer and could slip under the limit.
    if (base_view < 0 || static_cast<int64_t>(base_view) + views > kMaxViewEnd) {
        gles_texture_release(object);
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LAYER_NOT_ACCEPTED);
        return;
    }
    if (adjusted != 0 &&
        !CheckTextureSamples(context, object, static_cast<uint32_t>(level), 0, 0, &adjusted)) {
        gles_texture_release(object);
        return;
    }
    desc.samples = static_cast<uint32_t>(adjusted);
    // The base view travels in the layer field, and the image lookup adds the view number to it.
    // The texture must be a 2D array, so each view is one layer.
    desc.layer = static_cast<uint32_t>(base_view);
    gles_framebuffer_attach_texture_common(context, object, target, attachment, &desc);
    gles_texture_release(object);
}

}  // namespace

void gles_framebuffer_texture_multiview_ovr(gles_context* context, GLenum target, GLenum attachment, GLuint texture,
                                            GLint level, GLint baseViewIndex, GLsizei numViews)
{
    AttachMultiview(context, target, attachment, texture, level, 0, baseViewIndex, numViews, false);
}

void gles_framebuffer_texture_multisample_multiview_ovr(gles_context* context, GLenum target, GLenum attachment,
                                                        GLuint texture, GLint level, GLsizei samples,
                                                        GLint baseViewIndex, GLsizei numViews)
{
    AttachMultiview(context, target, attachment, texture, level, samples, baseViewIndex, numViews, true);
}

// ---------------------------------------------------------------------------
// The attachment query.

int gles_framebuffer_attachment_parameter(gles_context* context, GLenum target, GLenum attachment, GLenum pname,
                                          GLint* params)
{
    gles_framebuffer* fb = gles_framebuffer_for_target(context, target);
    if (fb == nullptr) {
        return 0;
    }
    // The window-system framebuffer's back buffer is its colour buffer;
    // GL_COLOR itself names nothing here.
    const uint32_t query_attachment = attachment == GL_BACK ? GL_COLOR : attachment == GL_COLOR ? GL_NONE : attachment;
    const bool es2 = IsEs2(context);
    if (!es2) {
        if (attachment != GL_DEPTH_ATTACHMENT && attachment != GL_STENCIL_ATTACHMENT &&
            attachment != GL_COLOR_ATTACHMENT0) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_ATTACHMENT);
            return 0;
        }
        if (fb->name == 0) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_DEFAULT_FRAMEBUFFER_OPERATION);
            return 0;
        }
    }
    const uint32_t bit = gles_attachment_bit_from_enum(context, fb, query_attachment, 1);
    if (bit == 0) {
        gles_set_error(context,
                       fb->name == 0 || BeyondColourLimit(attachment) ? GLES_ERROR_INVALID_OPERATION
                                                                       : GLES_ERROR_INVALID_ENUM,
                       GLES_MESSAGE_INVALID_ATTACHMENT);
        return 0;
    }
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return 0;
    }
    // The combined point can be asked about only when depth and stencil hold the same thing, as
    // one answer has to serve for both. The component type is refused outright, because depth and
    // stencil components have different types.
    if (bit == GLES_ATTACHMENT_DEPTH_STENCIL) {
        if (pname == GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_ATTACHMENT_PNAME);
            return 0;
        }
        // Objects are compared only for textures and renderbuffers. Two empty points or two window
        // points count as the same by type alone.
        const bool same_object = fb->depth.type == fb->stencil.type &&
                                 ((fb->depth.type != GLES_ATTACH_TEXTURE && fb->depth.type != GLES_ATTACH_RENDERBUFFER) ||
                                  fb->depth.object == fb->stencil.object);
        if (!same_object) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_DEPTH_STENCIL_NOT_SAME);
            return 0;
        }
    }
    const gles_framebuffer_attachment* point = gles_framebuffer_attachment_by_bit(fb, bit);
    int32_t value = 0;
    // Format questions are answered first, for any populated point, so they work alike for window
    // buffers, renderbuffers and textures. An empty point goes on to the cases below.
    if (es2 && point->type != GLES_ATTACH_NONE && FormatQuery(point, pname, &value)) {
        *params = value;
        return 1;
    }
    // The object type can be asked even of an empty point, which answers GL_NONE, so it has to be
    // handled before the switch that rejects the other pnames there.
    if (pname == GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE) {
        switch (point->type) {
        case GLES_ATTACH_TEXTURE:
            *params = GL_TEXTURE;
            break;
        case GLES_ATTACH_RENDERBUFFER:
            *params = GL_RENDERBUFFER;
            break;
        case GLES_ATTACH_WINDOW:
            *params = es2 ? GL_FRAMEBUFFER_DEFAULT : GL_NONE;
            break;
        default:
            *params = GL_NONE;
            break;
        }
        return 1;
    }
    bool answered = false;
    switch (point->type) {
    case GLES_ATTACH_NONE:
        // For an empty point in an ES2 context the object name is 0 and is not an error. In the
        // other API version an empty point leaves the query unanswered and ends in the enumerant
        // error below.
        if (es2 && pname == GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME) {
            value = 0;
            answered = true;
        } else if (es2) {
            // Nothing is attached to ask about: the query itself is not
            // allowed, whatever the pname.
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_ATTACHMENT_PNAME);
            return 0;
        }
        break;
    case GLES_ATTACH_RENDERBUFFER:
        if (pname == GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME) {
            value = static_cast<int32_t>(gles_renderbuffer_of(Renderbuffer(point))->header.name);
            answered = true;
        }
        break;
    case GLES_ATTACH_TEXTURE:
        answered = TextureQuery(point, pname, &value);
        break;
    default:
        break;
    }
    // The pname has no meaning for the kind of object attached, for example a texture level asked
    // of a renderbuffer.
    if (!answered) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_ATTACHMENT_PNAME);
        return 0;
    }
    *params = value;
    return 1;
}

void gles_get_framebuffer_attachment_parameteriv(gles_context* context, GLenum target, GLenum attachment,
                                                 GLenum pname, GLint* params)
{
    (void)gles_framebuffer_attachment_parameter(context, target, attachment, pname, params);
}

// ---------------------------------------------------------------------------
// What the read front ends ask of the bound read framebuffer.

void gles_read_framebuffer_describe(gles_context* context, gles_read_framebuffer_facts* out)
{
    *out = gles_read_framebuffer_facts{};
    gles_framebuffer* fb = Block(context).read_framebuffer;
    // The view count is at least 1 even when no framebuffer is bound, so a reader can loop over
    // the views without a special case. The other facts stay zero until something below fills
    // them.
    out->view_count = 1;
    if (fb == nullptr) {
        return;
    }
    out->application = fb->name != 0 ? 1 : 0;
    out->samples = static_cast<uint32_t>(fb->samples);
    out->manager = fb->frame_manager;
    if (fb->view_count > 1) {
        out->view_count = fb->view_count;
    }
    gles_framebuffer_attachment* attachment =
        fb->read_buffer != 0 ? gles_framebuffer_attachment_by_bit(fb, fb->read_buffer) : nullptr;
    // The point counts as populated only when the record and the attached mask agree. When it does
    // not, the framebuffer-level facts above have already been filled in and remain valid.
    if (attachment == nullptr || attachment->type == GLES_ATTACH_NONE || (fb->attached_mask & fb->read_buffer) == 0) {
        return;
    }
    out->populated = 1;
    out->implicit_resolve = attachment->implicit_resolve;
    out->color_index = static_cast<uint32_t>(attachment->color_index);
    // The layer inside the bound surface: a layer of an array texture is a
    // surface of its own, a slice of a 3D level is not.
    out->layer = gles_framebuffer_attachment_layer(attachment, 0);
    out->external_texture =
        attachment->type == GLES_ATTACH_TEXTURE && gles_texture_kind(Texture(attachment)) == GLES_TEXTURE_KIND_EXTERNAL
            ? 1
            : 0;
    const gles_context_renderbuffer* renderbuffer = Renderbuffer(attachment);
    out->egl_image_target =
        renderbuffer != nullptr && (renderbuffer->flags & GLES_RENDERBUFFER_FLAG_EGL_IMAGE) != 0 ? 1 : 0;
    // The format a frame manager binding has: completeness caches it.
    if (attachment->status == static_cast<int32_t>(GL_FRAMEBUFFER_COMPLETE) && out->manager != nullptr) {
        // Filled only for a complete point with a frame manager. Otherwise the format stays
        // zeroed, even though populated may be 1, so readers cannot take populated to mean that
        // the format is known.
        out->format = gles_format_to_pixel_format(&attachment->format);
    }
}
