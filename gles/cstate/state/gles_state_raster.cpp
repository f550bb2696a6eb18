// Viewport and scissor into the rotated and possibly flipped window
// surface, clip control, front face and culling, polygon offset and line
// width, multisampling, colour masks, logic op, alpha test, hints, pixel
// storage, and the updates a framebuffer change and
// each draw's primitive class make.
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <GLES2/gl2ext.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "gles/base/stdlibp_float.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_fixed_hooks.h"
#include "gles/cstate/state/gles_state_internal.h"

using namespace GlesState;

namespace {

// Widest and tallest viewport kept; gles_viewport cuts a larger size down to this without an
// error. The scissor box has no such limit.
constexpr int32_t kMaxViewport = 8192;
// Bit of a draw's program_flags: a points draw with it set has its raster line width put to 1.
constexpr uint32_t kPointsNeedUnitWidth = 1;

// A box as origin and size. The int32_t[4] boxes of the state hold corners instead (left, bottom,
// right, top), so a value must pass through Orient or ToSurface to change form.
struct Rect {
    int32_t x;
    int32_t y;
    int32_t w;
    int32_t h;
};

// One 2x2 matrix {a, b, c, d} for each quarter turn, indexed by surface_rotation & 3. In each row
// either a and d or b and c are zero, which is why a turn by 90 or 270 degrees feeds x from y and
// y from x.
const float kRotations[4][4] = {{1, 0, 0, 1}, {0, -1, 1, 0}, {-1, 0, 0, -1}, {0, 1, -1, 0}};

// Coverage thresholds by sample count (of 64).
const uint8_t kThresholds1[] = {32};
// From here on the entry order is the sample order: bit i of the coverage mask is set once the
// scaled value reaches entry i. With two samples, a coverage of 0.5 scales to 32, which reaches 16
// but not 48, so only bit 1 is set.
const uint8_t kThresholds2[] = {48, 16};
const uint8_t kThresholds4[] = {8, 40, 56, 24};
const uint8_t kThresholds8[] = {4, 12, 20, 28, 36, 44, 52, 60};
const uint8_t kThresholds16[] = {2, 6, 10, 14, 18, 22, 26, 30, 34, 38, 42, 46, 50, 54, 58, 62};

// The corners are half-open: a box that only touches an edge of the surface, such as one with its
// right corner at 0, counts as empty. A surface with no width or height makes every box empty.
bool RenderNonEmpty(const int32_t r[4], int32_t w, int32_t h)
{
    return r[0] < r[2] && r[1] < r[3] && r[2] > 0 && r[3] > 0 && r[0] < w && r[1] < h && w > 0 && h > 0;
}

// Clamps a surface rectangle into the surface; false (and {1,1,1,1}) when
// nothing of it is inside.
bool StoreRender(uint16_t out[4], const int32_t r[4], int32_t w, int32_t h)
{
    if (!RenderNonEmpty(r, w, h)) {
        for (int i = 0; i < 4; ++i) {
            out[i] = 1;
        }
        return false;
    }
    // The test above gives r[0] < w, r[2] > 0 and r[0] < r[2], and the same for y, so the clamped
    // box still has an area. On a 1920x1080 surface {-10, 20, 2000, 500} becomes {0, 20, 1920,
    // 500}.
    out[0] = static_cast<uint16_t>(r[0] <= 0 ? 0 : std::min(r[0], w));
    out[1] = static_cast<uint16_t>(r[1] <= 0 ? 0 : std::min(r[1], h));
    out[2] = static_cast<uint16_t>(std::min(r[2], w));
    out[3] = static_cast<uint16_t>(std::min(r[3], h));
    return true;
}

// Brings a 64-bit result back into 32 bits by pinning it to the nearest limit; a plain cast could
// turn a far right edge into a negative one.
int32_t Saturate(int64_t v)
{
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// An empty rectangle (the intersection of boxes that do not meet) keeps
// size 0, so that its corners stay in range.
Rect Orient(const int32_t corners[4])
{
    // The difference of two 32-bit corners can need 33 bits, so it is taken in 64 bits and
    // saturated afterwards.
    const int64_t w = static_cast<int64_t>(corners[2]) - corners[0];
    const int64_t h = static_cast<int64_t>(corners[3]) - corners[1];
    return Rect{corners[0], corners[1], Saturate(std::max<int64_t>(w, 0)), Saturate(std::max<int64_t>(h, 0))};
}

// Whether the current primitive class is triangles, as last recorded by
// gles_state_update_for_primitive. Culling and polygon offset bits are raised only in that class.
bool Triangles(const gles_context* context)
{
    return On(context, GLES_BIT_TRIANGLES);
}

// Gives 1 for front only, 2 for back only and 0 for both or neither. A step from no culling to
// culling both faces therefore changes the raster byte but not the class.
uint32_t CullClass(uint8_t raster)
{
    const uint8_t cull = raster & (GLES_RASTER_CULL_FRONT | GLES_RASTER_CULL_BACK);
    if (cull == GLES_RASTER_CULL_FRONT) {
        return 1;
    }
    return cull == GLES_RASTER_CULL_BACK ? 2 : 0;
}

// The byte lives in both the context state and the draw state. Write it through here so the two
// stay equal, since ApplyCull reads the first as its old value and UpdateFrontFaceBit the second.
void StoreRasterByte(gles_context* context, uint8_t value)
{
    S(context).raster_byte = value;
    context->draw_state.raster_byte = value;
}

// Writes raster bits 6 and 7; `face_counter` also counts a class change
// against counter 9 (a glCullFace), the switch does not.
void ApplyCull(gles_context* context, bool culling, bool class_counts_discard, bool bit_counts_discard)
{
    const uint8_t before = S(context).raster_byte;
    uint8_t after = before & ~(GLES_RASTER_CULL_FRONT | GLES_RASTER_CULL_BACK);
    // With culling off both bits stay clear, while the chosen faces remain in the enable word, so
    // a later call with culling on brings back the same choice.
    if (culling) {
        after |= On(context, GLES_BIT_CULL_FRONT) ? GLES_RASTER_CULL_FRONT : 0;
        after |= On(context, GLES_BIT_CULL_BACK) ? GLES_RASTER_CULL_BACK : 0;
    }
    // Counters follow two different tests. Going from none to both keeps class 0, so the raster
    // and values counters see no change, but the depth-stencil counter does because the byte
    // differs.
    const bool class_changed = CullClass(before) != CullClass(after);
    CountChange(context, GLES_COUNTER_RASTER, class_changed);
    CountChange(context, GLES_COUNTER_VALUES, class_changed);
    CountChange(context, GLES_COUNTER_DISCARD_CULL, class_counts_discard && class_changed);
    CountChange(context, GLES_COUNTER_DEPTH_STENCIL, after != before);
    CountChange(context, GLES_COUNTER_DISCARD_CULL, bit_counts_discard && after != before);
    StoreRasterByte(context, after);
}

// The flag is kept in the depth-stencil block and in the raster block. Both must be stored
// together, and each store is counted against the counter of its own block.
void ApplyPolygonOffsetBits(gles_context* context, bool on)
{
    gles_state& s = S(context);
    CountChange(context, GLES_COUNTER_DEPTH_STENCIL,
                gles_block_store(s.depth_stencil_block, GLES_DS_POLYGON_OFFSET, on ? 1 : 0));
    CountChange(context, GLES_COUNTER_RASTER, gles_block_store(s.raster_block, GLES_RASTER_POLYGON_OFFSET, on ? 1 : 0));
}

// The bit comes out set for GL_CCW on an unflipped surface with a lower-left origin, and changing
// any one of winding, flip or origin inverts it. Two changes cancel: GL_CW on a flipped surface
// gives the same bit as GL_CCW on an unflipped one.
bool FrontFaceBit(const gles_context* context)
{
    const gles_state& s = S(context);
    return ((s.front_face == 1) != (s.surface_flip != 0)) == (s.clip_origin == 1);
}

// Recomputes raster bit 5; true when it differs from the draw state's copy.
bool UpdateFrontFaceBit(gles_context* context)
{
    // The old value comes from the draw state and the new one is built on the context's byte, so
    // only the front-face bit is compared; differences in other bits are not reported.
    const uint8_t before = context->draw_state.raster_byte;
    uint8_t after = S(context).raster_byte & ~GLES_RASTER_FRONT_CW;
    after |= FrontFaceBit(context) ? GLES_RASTER_FRONT_CW : 0;
    StoreRasterByte(context, after);
    return ((before ^ after) & GLES_RASTER_FRONT_CW) != 0;
}

// Derives the clip-to-surface scales, the rotation matrices and the fragment offset from the
// viewport corners, surface and clip origin. It writes only the context state;
// gles_driver_state_changed must run afterwards to copy the results into the driver block.
void ViewportTransform(gles_context* context)
{
    gles_state& s = S(context);
    const uint32_t rotation = s.surface_rotation & 3;
    const bool flip = s.surface_flip != 0;
    const float w = static_cast<float>(s.surface_width);
    const float h = static_cast<float>(s.surface_height);
    // Indexed by rotation, then x or y. A 1920x1080 surface at rotation 1 without flip gives
    // {1920, 0}, so fragment_offset becomes -1920 in x and zero in y.
    const float offsets[4][2] = {{0, flip ? h : 0}, {w, flip ? h : 0}, {w, flip ? 0 : h}, {0, flip ? 0 : h}};
    s.fragment_offset[0] = -offsets[rotation][0];
    s.fragment_offset[1] = -offsets[rotation][1];
    const float a = kRotations[rotation][0];
    const float b = kRotations[rotation][1];
    const float c = kRotations[rotation][2];
    const float d = kRotations[rotation][3];
    // The viewport is stored as corners, so half its extent is half their difference: corners 100
    // and 900 give 400.
    const float u = static_cast<float>(s.viewport[2] - s.viewport[0]) / 2.0f;
    const float v = static_cast<float>(s.viewport[3] - s.viewport[1]) / 2.0f;
    const bool upper_left = s.clip_origin == 1;
    // Only one pair of these four terms can be nonzero. An 800x600 viewport gives scales 400 and
    // 300 at rotation 0, but x_from_y = -300 and y_from_x = 400 at rotation 1. An upper-left
    // origin negates the two terms fed by clip y, y_scale and x_from_y; a flip negates the two
    // that produce surface y, y_scale and y_from_x.
    s.x_scale = u * a;
    s.y_scale = v * d * (upper_left ? -1.0f : 1.0f) * (flip ? -1.0f : 1.0f);
    s.x_from_y = v * b * (upper_left ? -1.0f : 1.0f);
    s.y_from_x = u * c * (flip ? -1.0f : 1.0f);
    // The row order is fixed by gles_driver_state_changed, which copies rows 0, 1 and 2 as
    // rotation, inverse and point rotation. Without a flip, row 1 is the transpose of row 0. With
    // a flip the matrix is a reflection, which is its own inverse, so the first two rows are
    // equal.
    const float plain[3][4] = {{a, -b, -c, d}, {a, b, c, d}, {a, -b, c, -d}};
    const float flipped[3][4] = {{a, b, -c, -d}, {a, b, -c, -d}, {a, -b, -c, d}};
    memcpy(s.rotation_matrices, flip ? flipped : plain, sizeof(s.rotation_matrices));
}

// Takes corners in GL window space to corners on the turned and flipped surface, going through
// origin and size because an odd rotation swaps the sides. An empty box stays empty, and the
// result is not yet clamped to the surface.
void ToSurface(const gles_state& s, const int32_t corners[4], int32_t out[4])
{
    const Rect r = Orient(corners);
    int32_t x = 0;
    int32_t y = 0;
    int32_t rw = 0;
    int32_t rh = 0;
    gles_rect_apply_orientation(r.x, r.y, r.w, r.h, s.surface_rotation, s.surface_flip, s.surface_width,
                                s.surface_height, &x, &y, &rw, &rh);
    out[0] = x;
    out[1] = y;
    // The origin may already sit at a 32-bit limit, so the far corner is added in 64 bits and
    // saturated.
    out[2] = Saturate(static_cast<int64_t>(x) + rw);
    out[3] = Saturate(static_cast<int64_t>(y) + rh);
}

// Rebuilds the block used with scissor test on, from the scissor box cut to the viewport. It runs
// even while the test is off, so that gles_scissor_switch can select this block without computing
// anything. Both s.viewport and s.scissor must be current before the call.
void UpdateVariantB(gles_context* context)
{
    gles_state& s = S(context);
    // Boxes that do not meet leave crossed corners: a viewport from 0 to 100 and a scissor from
    // 200 to 300 give left 200 and right 100. Orient turns that into width 0, and StoreRender then
    // reports it empty.
    s.effective_scissor[0] = std::max(s.scissor[0], s.viewport[0]);
    s.effective_scissor[1] = std::max(s.scissor[1], s.viewport[1]);
    s.effective_scissor[2] = std::min(s.scissor[2], s.viewport[2]);
    s.effective_scissor[3] = std::min(s.scissor[3], s.viewport[3]);
    int32_t surface[4];
    ToSurface(s, s.effective_scissor, surface);
    gles_viewport_block& b = s.viewport_variant[1];
    uint16_t render[4];
    s.viewport_empty[1] = StoreRender(render, surface, s.surface_width, s.surface_height) ? 0 : 1;
    const bool changed = memcmp(render, b.render, sizeof(render)) != 0;
    memcpy(b.render, render, sizeof(render));
    // The empty-area flag and the counters describe the block in use, so this block touches them
    // only while scissor test is on.
    if (s.scissor_switch != 0) {
        s.draw_mode_flags = s.viewport_empty[1] != 0 ? (s.draw_mode_flags | GLES_DRAW_MODE_EMPTY_AREA)
                                                     : (s.draw_mode_flags & ~GLES_DRAW_MODE_EMPTY_AREA);
        CountChange(context, GLES_COUNTER_VALUES, changed);
        CountChange(context, GLES_COUNTER_RECTANGLES, changed);
    }
}

// Carries a new viewport or surface through to both blocks. The transform goes first and is
// published at once, then the rectangle and render area of block 0 are stored, and the scissored
// block comes last because its area is cut to the viewport.
void UpdateViewport(gles_context* context)
{
    gles_state& s = S(context);
    ViewportTransform(context);
    gles_driver_state_changed(context);
    int32_t surface[4];
    ToSurface(s, s.viewport, surface);
    // This rectangle is not clamped to the surface: a viewport hanging over an edge keeps its full
    // extent, and only the render area is cut.
    const float rect[4] = {static_cast<float>(surface[0]), static_cast<float>(surface[1]),
                           static_cast<float>(surface[2]), static_cast<float>(surface[3])};
    // Scissoring does not move the viewport, so both blocks get the same rectangle, but only a
    // change in the active one is counted.
    for (uint32_t i = 0; i < 2; ++i) {
        const bool changed = memcmp(rect, s.viewport_variant[i].rect, sizeof(rect)) != 0;
        memcpy(s.viewport_variant[i].rect, rect, sizeof(rect));
        CountChange(context, GLES_COUNTER_VALUES, changed && ActiveVariant(context) == i);
    }
    gles_viewport_block& a = s.viewport_variant[0];
    uint16_t render[4];
    s.viewport_empty[0] = StoreRender(render, surface, s.surface_width, s.surface_height) ? 0 : 1;
    const bool changed = memcmp(render, a.render, sizeof(render)) != 0;
    memcpy(a.render, render, sizeof(render));
    // While scissor test is on, the flag and counters belong to block 1 and are left to
    // UpdateVariantB.
    if (s.scissor_switch == 0) {
        s.draw_mode_flags = s.viewport_empty[0] != 0 ? (s.draw_mode_flags | GLES_DRAW_MODE_EMPTY_AREA)
                                                     : (s.draw_mode_flags & ~GLES_DRAW_MODE_EMPTY_AREA);
        CountChange(context, GLES_COUNTER_VALUES, changed);
        CountChange(context, GLES_COUNTER_RECTANGLES, changed);
    }
    // The effective scissor is cut to the viewport, so a moved viewport can change it even when
    // the scissor box stays the same.
    UpdateVariantB(context);
}

// Turns a coverage value from 0 to 1 into one bit per sample. With four samples, 0.5 scales to 32
// and reaches entries 8 and 24, giving bits 0 and 3, or 0x9; inverted that is 0xFFF6.
uint32_t CoverageBits(uint32_t samples, float value, bool invert, uint32_t old_bits)
{
    const uint8_t* thresholds = nullptr;
    uint32_t count = 0;
    switch (samples) {
    case 1:
        thresholds = kThresholds1;
        count = 1;
        break;
    case 2:
        thresholds = kThresholds2;
        count = 2;
        break;
    case 4:
        thresholds = kThresholds4;
        count = 4;
        break;
    case 8:
        thresholds = kThresholds8;
        count = 8;
        break;
    case 16:
        thresholds = kThresholds16;
        count = 16;
        break;
    default:
        // A count with no table, 0 included, leaves the earlier bits as they were.
        return old_bits;
    }
    // 1.0 scales to 64, above the highest threshold of 62, so all samples are covered; 0 lies
    // below the lowest threshold of 2, so none is.
    const uint32_t t = static_cast<uint32_t>(value * 64.0f);
    uint32_t bits = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (t >= thresholds[i]) {
            bits |= 1u << i;
        }
    }
    // The inversion covers all 16 bits of the mask field, not just the samples in use.
    return invert ? (~bits & 0xFFFFu) : bits;
}

// OpenGL ES 1.1 also needs GL_MULTISAMPLE on; later versions need only the framebuffer bit. That
// bit is set for any complete framebuffer with at least one sample, so a true result does not mean
// more than one.
bool Multisampled(const gles_context* context)
{
    return On(context, GLES_BIT_FB_MULTISAMPLED) && (IsEs2(context) || On(context, GLES_BIT_MULTISAMPLE));
}

// Rounds down, so 8 gives 3; both 0 and 1 give 0, which means an incomplete framebuffer and a
// single-sampled one store the same value.
uint32_t Log2Samples(uint32_t n)
{
    uint32_t log = 0;
    while (n > 1) {
        n >>= 1;
        ++log;
    }
    return log;
}

// The key holds the alpha reference as a half float, clamped to 0 to 1: 0.5 is stored as 0x3800
// and 7.0 as 0x3C00, the code of 1.0. The unclamped value remains in alpha_ref.
void SetHalfKey(gles_state& s, float reference)
{
    const float clamped = reference < 0.0f ? 0.0f : (reference > 1.0f ? 1.0f : reference);
    s.fixed_key = Utils::SetBits(s.fixed_key, stdlibp_neon_hard_f32_to_f16(clamped), kFixedKeyAlphaRefShift,
                                 kFixedKeyAlphaRefWidth);
}

// Returns a pointer into the context state for the caller to write through, or null for a name
// with no field; gles_pixel_storei relies on the null to reject the name.
int32_t* PixelStoreField(gles_state& s, GLenum pname)
{
    switch (pname) {
    case GL_UNPACK_ROW_LENGTH:
        return &s.unpack.row_length;
    case GL_UNPACK_SKIP_ROWS:
        return &s.unpack.skip_rows;
    case GL_UNPACK_SKIP_PIXELS:
        return &s.unpack.skip_pixels;
    case GL_UNPACK_ALIGNMENT:
        return &s.unpack.alignment;
    case GL_UNPACK_IMAGE_HEIGHT:
        return &s.unpack.image_height;
    case GL_UNPACK_SKIP_IMAGES:
        return &s.unpack.skip_images;
    case GL_PACK_ROW_LENGTH:
        return &s.pack.row_length;
    case GL_PACK_SKIP_ROWS:
        return &s.pack.skip_rows;
    case GL_PACK_SKIP_PIXELS:
        return &s.pack.skip_pixels;
    case GL_PACK_ALIGNMENT:
        return &s.pack.alignment;
    default:
        return nullptr;
    }
}

// The three hint modes have consecutive values, so a range test is enough. The error is already
// recorded when this returns false, and callers just return.
bool HintModeValid(gles_context* context, GLenum mode)
{
    if (mode < GL_DONT_CARE || mode > GL_NICEST) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED);
        return false;
    }
    return true;
}

// Changes only the bits of `field`, so the depth and stencil parts of both words and the other
// colour buffers keep theirs. The value must already be shifted to line up with the field.
void ColourMaskWords(gles_context* context, uint64_t field, uint64_t bits)
{
    gles_state& s = S(context);
    SetMaskBits(s.effective_write_mask, field, bits);
    SetMaskBits(s.requested_write_mask, field, bits);
}

// Any nonzero GLboolean counts as true. Red is bit 0 and alpha bit 3, so red and alpha alone give
// 9.
uint32_t PackColourMask(GLboolean r, GLboolean g, GLboolean b, GLboolean a)
{
    return (r != GL_FALSE ? 1u : 0u) | (g != GL_FALSE ? 2u : 0u) | (b != GL_FALSE ? 4u : 0u) |
           (a != GL_FALSE ? 8u : 0u);
}

// The size of the viewport and scissor commands: neither side negative.
bool SizeValid(gles_context* context, GLsizei width, GLsizei height)
{
    // Width is tested first, so when both are negative the width message is the one recorded. Zero
    // is accepted and gives an empty box.
    if (width < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
        return false;
    }
    if (height < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE);
        return false;
    }
    return true;
}

}  // namespace

// Maps a box through a quarter turn and an optional vertical flip, with the surface size given as
// it is after the turn. On a 1920x1080 surface, box (100, 50) of 200x300 at rotation 1 lands at
// (1570, 100) with size 300x200; flipped, its y becomes 1080 - 100 - 200 = 780.
void gles_rect_apply_orientation(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rotation, uint32_t flip,
                                 int32_t surface_width, int32_t surface_height, int32_t* out_x, int32_t* out_y,
                                 int32_t* out_w, int32_t* out_h)
{
    const bool flipped = flip != 0;
    // In 64 bits: a rectangle far outside the surface stays outside.
    const int64_t W = surface_width;
    const int64_t H = surface_height;
    int64_t rx = x;
    int64_t ry = y;
    int32_t rw = w;
    int32_t rh = h;
    switch (rotation & 3) {
    case 0:
        // A flip changes only the y result in each case: y is measured from the opposite edge, to
        // the far side of the box, so the size has to be subtracted too.
        ry = flipped ? H - y - h : y;
        break;
    case 1:
        rx = W - y - h;
        ry = flipped ? H - x - w : x;
        rw = h;
        rh = w;
        break;
    case 2:
        rx = W - x - w;
        ry = flipped ? y : H - y - h;
        break;
    // The masked rotation can only be 3 here. As in case 1 the sides swap, but x now comes
    // straight from y instead of being measured from the right edge.
    default:
        rx = y;
        ry = flipped ? x : H - x - w;
        rw = h;
        rh = w;
        break;
    }
    *out_x = Saturate(rx);
    *out_y = Saturate(ry);
    *out_w = rw;
    *out_h = rh;
}

// Stores the viewport as corners and rebuilds everything derived from it. A negative size records
// an error and leaves the state untouched.
void gles_viewport(gles_context* context, GLint x, GLint y, GLsizei width, GLsizei height)
{
    if (!SizeValid(context, width, height)) {
        return;
    }
    gles_state& s = S(context);
    const int32_t w = std::min<int32_t>(width, kMaxViewport);
    const int32_t h = std::min<int32_t>(height, kMaxViewport);
    // Saturated as the scissor box is: a viewport reaching past the 32-bit
    // range keeps its corners in order.
    const int32_t rect[4] = {x, y, Saturate(static_cast<int64_t>(x) + w), Saturate(static_cast<int64_t>(y) + h)};
    // The pending draw was made under the old viewport, so it has to be submitted before the new
    // corners are stored. Setting the same viewport again leaves it pending.
    if (IsEs2(context) && memcmp(rect, s.viewport, sizeof(rect)) != 0) {
        FlushPending(context);
    }
    memcpy(s.viewport, rect, sizeof(rect));
    UpdateViewport(context);
}

// Only the scissored block depends on this box, so the plain viewport block is not rebuilt. The
// width is known not to be negative by the time the corners are formed, so only the upper limit
// needs the clamp.
void gles_scissor(gles_context* context, GLint x, GLint y, GLsizei width, GLsizei height)
{
    if (!SizeValid(context, width, height)) {
        return;
    }
    gles_state& s = S(context);
    // Saturated so that a box reaching past the 32-bit range stays a box.
    const int32_t rect[4] = {
        x, y, static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(x) + width, INT32_MAX)),
        static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(y) + height, INT32_MAX))};
    // Must come before the copy below, while the state still holds the box the pending draw was
    // made with.
    if (IsEs2(context) && memcmp(rect, s.scissor, sizeof(rect)) != 0) {
        FlushPending(context);
    }
    memcpy(s.scissor, rect, sizeof(rect));
    UpdateVariantB(context);
}

// Both blocks are kept up to date at all times, so switching only selects one and takes over its
// empty flag. Without that, a draw could keep the empty-area flag of the other block.
void gles_scissor_switch(gles_context* context, int on)
{
    gles_state& s = S(context);
    const uint32_t variant = on != 0 ? 1 : 0;
    s.draw_mode_flags = s.viewport_empty[variant] != 0 ? (s.draw_mode_flags | GLES_DRAW_MODE_EMPTY_AREA)
                                                       : (s.draw_mode_flags & ~GLES_DRAW_MODE_EMPTY_AREA);
    s.scissor_switch = variant;
    UseViewportBlock(context, &s.viewport_variant[variant]);
}

void gles_front_face(gles_context* context, GLenum mode)
{
    if (mode != GL_CW && mode != GL_CCW) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED);
        return;
    }
    FlushPending(context);
    S(context).front_face = mode == GL_CW ? 1 : 0;
    // The front-face bit also depends on flip and clip origin, so it is recomputed from all three
    // and counted only if it really changed.
    CountChange(context, GLES_COUNTER_RASTER, UpdateFrontFaceBit(context));
}

// Records the chosen faces in the enable word whatever the current state, but writes the raster
// byte only when culling is on and triangles are being drawn.
void gles_cull_face(gles_context* context, GLenum mode)
{
    uint32_t bits = 0;
    switch (mode) {
    case GL_FRONT:
        bits = GLES_BIT_CULL_FRONT;
        break;
    case GL_BACK:
        bits = GLES_BIT_CULL_BACK;
        break;
    case GL_FRONT_AND_BACK:
        bits = GLES_BIT_CULL_FRONT | GLES_BIT_CULL_BACK;
        break;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED);
        return;
    }
    gles_state& s = S(context);
    const uint32_t both = GLES_BIT_CULL_FRONT | GLES_BIT_CULL_BACK;
    // Choosing the faces already selected leaves the pending draw in place.
    if ((s.enable_bits & both) != bits) {
        FlushPending(context);
    }
    s.enable_bits = (s.enable_bits & ~both) | bits;
    // In any other case the choice waits in the enable word until gles_cull_switch or
    // gles_state_update_for_primitive applies it. Here a class change, such as front to back, also
    // counts for the discard-cull counter.
    if (On(context, GLES_BIT_CULL_FACE) && Triangles(context)) {
        ApplyCull(context, true, true, false);
    }
}

// With points or lines current there is nothing to write, because their raster byte carries no
// cull bits; the next change to triangles looks at the enable bit and applies the culling.
void gles_cull_switch(gles_context* context, int on)
{
    if (Triangles(context)) {
        ApplyCull(context, on != 0, false, false);
    }
}

// Rebuilds the GL name from the two face bits. The result is 0 only when neither bit is set, a
// state gles_cull_face does not produce.
GLenum gles_get_cull_face_mode(const gles_context* context)
{
    const bool front = On(context, GLES_BIT_CULL_FRONT);
    const bool back = On(context, GLES_BIT_CULL_BACK);
    if (front && back) {
        return GL_FRONT_AND_BACK;
    }
    if (front) {
        return GL_FRONT;
    }
    return back ? GL_BACK : 0;
}

void gles_clip_control(gles_context* context, GLenum origin, GLenum depth)
{
    if (origin != GL_LOWER_LEFT_EXT && origin != GL_UPPER_LEFT_EXT) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_ORIGIN_NOT_ACCEPTED);
        return;
    }
    gles_state& s = S(context);
    const uint32_t code = origin == GL_UPPER_LEFT_EXT ? 1 : 0;
    // The origin affects just the sign of the two terms fed by clip y, so they are negated in
    // place instead of redoing the whole transform. This is right only when the origin changes;
    // repeating it for the same origin would turn the image over.
    if (code != s.clip_origin) {
        s.clip_origin = code;
        s.y_scale = -s.y_scale;
        s.x_from_y = -s.x_from_y;
        gles_driver_state_changed(context);
        // The clip origin is one of the inputs of the front-face bit, so the bit has to follow it.
        CountChange(context, GLES_COUNTER_RASTER, UpdateFrontFaceBit(context));
    }
    if (depth != GL_NEGATIVE_ONE_TO_ONE_EXT && depth != GL_ZERO_TO_ONE_EXT) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_DEPTH_NOT_ACCEPTED);
        return;
    }
    gles_set_depth_mode(context, depth == GL_ZERO_TO_ONE_EXT ? 1 : 0);
}

// The factor goes straight into the depth bias block. The units are only kept and marked as
// changed, and reach the block through gles_set_depth_bias_units.
void gles_polygon_offset(gles_context* context, GLfloat factor, GLfloat units)
{
    gles_state& s = S(context);
    FlushPending(context);
    CountChange(context, GLES_COUNTER_VALUES, gles_block_store_float(s.depth_bias_block, GLES_DB_FACTOR, factor));
    s.polygon_units = units;
    s.polygon_units_changed = 1;
}

void gles_polygon_offsetx(gles_context* context, GLfixed factor, GLfixed units)
{
    gles_polygon_offset(context, gles_fixed_to_float(factor), gles_fixed_to_float(units));
}

// Returns 1 when the stored units changed, leaving the counting to the caller, unlike the factor
// store above.
int gles_set_depth_bias_units(gles_context* context, float units)
{
    return gles_block_store_float(S(context).depth_bias_block, GLES_DB_UNITS, units) ? 1 : 0;
}

// Like culling, the offset bits are raised only for triangles; for other classes the later change
// of class applies them.
void gles_polygon_offset_switch(gles_context* context, int on)
{
    if (Triangles(context)) {
        ApplyPolygonOffsetBits(context, on != 0);
    }
}

// Sets the width the rasteriser uses, which can differ from line_width_effective: a points draw
// may force it to 1 while the effective width stays ready for the next lines.
void gles_set_line_width_state(gles_context* context, float width)
{
    gles_state& s = S(context);
    CountChange(context, GLES_COUNTER_VALUES, s.line_width_raster != width);
    s.line_width_raster = width;
}

// Takes the requested width to the effective one by rounding and clamping. A request of 2.5 rounds
// to the even 2, 0.3 rounds to 0 and is raised to 1, and 5000 is cut to 4095.9375.
void gles_line_width_update(gles_context* context)
{
    gles_state& s = S(context);
    float width = s.line_width_requested;
    // The tests run in this order so that the line-smooth hook is asked only for OpenGL ES 1.1
    // with fixed-function state present.
    if (IsEs2(context) || context->fixed_function == nullptr || gles_fixed_hook_line_smooth(context) == 0) {
        width = gles_round_half_even(width);
    }
    if (width <= kMinLineWidth) {
        width = kMinLineWidth;
    } else if (width > kMaxLineWidth) {
        width = kMaxLineWidth;
    }
    if (width != s.line_width_effective) {
        s.line_width_effective = width;
        // OpenGL ES 1.1 keeps just the effective width here; gles_state_update_for_primitive hands
        // it to the rasteriser when drawing changes to lines.
        if (IsEs2(context)) {
            gles_set_line_width_state(context, width);
        }
    }
}

void gles_line_width(gles_context* context, GLfloat width)
{
    if (!(width > 0.0f)) {  // NaN too
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
        return;
    }
    gles_state& s = S(context);
    FlushPending(context);
    s.line_width_requested = width;
    // The 16.16 copy is computed in double and saturated: 2.5 gives 163840, while 40000 would
    // exceed 32 bits and is stored as INT32_MAX.
    const double fixed = static_cast<double>(width) * 65536.0;
    s.line_width_fixed = fixed >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(fixed);
    gles_line_width_update(context);
}

void gles_line_widthx(gles_context* context, GLfixed width)
{
    if (width < 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
        return;
    }
    gles_state& s = S(context);
    // The fixed copy is a truncated form of a float width. Setting that same fixed value again
    // keeps the more exact float request instead of replacing it.
    if (width != s.line_width_fixed) {
        s.line_width_fixed = width;
        s.line_width_requested = gles_fixed_to_float(width);
    }
    gles_line_width_update(context);
}

// Combines sample coverage and the sample mask into the raster block's mask, returning 1 only if
// the field changed. It reads the sample count logarithm from the block, so
// gles_update_for_framebuffer stores that first.
int gles_sample_mask_recompute(gles_context* context, int forced)
{
    gles_state& s = S(context);
    const uint32_t n = gles_framebuffer_samples(context);
    uint32_t mask;
    if (gles_block_load(s.raster_block, GLES_RASTER_LOG2_SAMPLES) != 0 || n == 1) {
        mask = 0xFFFFFFFFu;
        if (On(context, GLES_BIT_SAMPLE_COVERAGE)) {
            mask = s.coverage_bits;
        }
        // Both masks apply together: coverage bits 0x9 with a sample mask of 0x3 leave 0x1.
        if (On(context, GLES_BIT_SAMPLE_MASK)) {
            mask &= s.sample_mask_value;
        }
        // With one sample, bit 0 decides for the whole mask: 0x1 becomes all ones and 0x2 becomes
        // zero.
        if (n == 1) {
            mask = (mask & 1u) != 0 ? 0xFFFFFFFFu : 0;
        }
    } else if (forced != 0) {
        // No multisampling is in force, but the caller wants the field set anyway, so it is opened
        // fully. Unforced, the field is left as it is.
        mask = 0xFFFF;
    } else {
        return 0;
    }
    // The raster block keeps the mask of the first 16 samples.
    return gles_block_store(s.raster_block, GLES_RASTER_SAMPLE_MASK, mask & 0xFFFFu) ? 1 : 0;
}

void gles_sample_coverage(gles_context* context, GLfloat value, GLboolean invert)
{
    gles_state& s = S(context);
    // The negated comparison also sends NaN to 0.
    const float clamped = !(value > 0.0f) ? 0.0f : (value > 1.0f ? 1.0f : value);
    // The value and the invert bit are kept even without a multisampled framebuffer, because
    // gles_update_for_framebuffer derives the coverage bits from them when one is bound.
    s.sample_coverage_value = clamped;
    SetBits(context, GLES_BIT_COVERAGE_INVERT, invert != GL_FALSE);
    if (!Multisampled(context)) {
        return;
    }
    s.coverage_bits = CoverageBits(gles_framebuffer_samples(context), clamped, invert != GL_FALSE, s.coverage_bits);
    if (On(context, GLES_BIT_SAMPLE_COVERAGE)) {
        CountChange(context, GLES_COUNTER_RASTER, gles_sample_mask_recompute(context, 0) != 0);
    }
}

void gles_sample_coveragex(gles_context* context, GLfixed value, GLboolean invert)
{
    gles_sample_coverage(context, gles_fixed_to_float(value), invert);
}

// One word covers 32 samples, so index 0 is the only one accepted. The word is stored in full,
// though the raster block takes just its low 16 bits.
void gles_sample_maski(gles_context* context, GLuint index, GLbitfield mask)
{
    if (index != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX);
        return;
    }
    S(context).sample_mask_value = mask;
    if (Multisampled(context) && On(context, GLES_BIT_SAMPLE_MASK)) {
        CountChange(context, GLES_COUNTER_RASTER, gles_sample_mask_recompute(context, 0) != 0);
    }
}

// Applies GL_MULTISAMPLE for OpenGL ES 1.1. Switched off, drawing uses one sample whatever the
// framebuffer has, the coverage mask is opened fully and alpha-to-one is dropped from the blend
// state.
void gles1_multisample_switch(gles_context* context, int on)
{
    gles_state& s = S(context);
    const uint32_t samples = on != 0 ? gles_framebuffer_samples(context) : 1;
    gles_draw_state& draw = context->draw_state;
    // The pending draw was made with the old sample count, so it is submitted before the count
    // changes.
    if (samples != draw.sample_count) {
        gles_draw_flush_deferred_cb(context);
        draw.sample_count = samples;
        cstate_set_sample_count(draw.depth_bias, samples);
        // The render targets' sample counts follow GL_MULTISAMPLE too: the
        // next draw selects its targets again.
        context->framebuffers.draw_framebuffer_changed = 1;
    }
    if (On(context, GLES_BIT_SAMPLE_COVERAGE)) {
        const uint32_t mask = on != 0 ? s.coverage_bits & 0xFFFFu : 0xFFFFu;
        CountChange(context, GLES_COUNTER_RASTER, gles_block_store(s.raster_block, GLES_RASTER_SAMPLE_MASK, mask));
    }
    if (On(context, GLES_BIT_SAMPLE_ALPHA_TO_ONE)) {
        gles_blend_set_alpha_to_one_all(context, on);
    }
}

// Recomputes the per-sample shading bits of the enable word. Just the value 1 of `flag` sets the
// sample flag; any other value clears it.
void gles_update_sample_shading_flags(gles_context* context, uint32_t flag)
{
    SetBits(context, GLES_BIT_DRAW_SAMPLE_FLAG, flag == 1);
    // Shading runs per sample only when more than one sample has to be shaded: 4 samples at 0.25
    // give exactly 1.0 and leave it off, while at 0.5 they give 2.0 and turn it on.
    const float coverage = static_cast<float>(gles_framebuffer_samples(context)) * context->min_sample_shading;
    SetBits(context, GLES_BIT_PER_SAMPLE_SHADING, On(context, GLES_BIT_SAMPLE_SHADING) && coverage > 1.0f);
    SetBits(context, GLES_BIT_DRAW_MULTISAMPLE, false);
}

// Brings all state that depends on the draw framebuffer up to date: sample count and masks first,
// then the presence of depth and stencil, and last the surface size and orientation. The user's
// own enable bits are kept, so a test that loses its buffer returns when one is bound again.
void gles_update_for_framebuffer(gles_context* context)
{
    gles_state& s = S(context);
    // An incomplete framebuffer is handled as having no samples.
    const uint32_t n = gles_framebuffer_complete(context) != 0 ? gles_framebuffer_samples(context) : 0;
    bool keep = false;
    if (n > 0) {
        SetBits(context, GLES_BIT_FB_MULTISAMPLED, true);
        s.coverage_bits = CoverageBits(n, s.sample_coverage_value, On(context, GLES_BIT_COVERAGE_INVERT),
                                       s.coverage_bits);
        // True only for real multisampling: more than one sample and, for OpenGL ES 1.1,
        // GL_MULTISAMPLE on.
        keep = (IsEs2(context) || On(context, GLES_BIT_MULTISAMPLE)) && n != 1;
    } else {
        SetBits(context, GLES_BIT_FB_MULTISAMPLED, false);
    }

    bool raster_change = false;
    const uint32_t log2n = Log2Samples(n);
    // Has to be stored before the sample mask is recomputed below, because that reads this field.
    if (gles_block_store(s.raster_block, GLES_RASTER_LOG2_SAMPLES, log2n)) {
        raster_change = true;
        if (IsEs2(context)) {
            const bool per_sample =
                keep && (s.enable_bits & (GLES_BIT_DRAW_MULTISAMPLE | GLES_BIT_DRAW_SAMPLE_FLAG |
                                          GLES_BIT_PER_SAMPLE_SHADING)) != 0;
            gles_block_store(s.depth_stencil_block, GLES_DS_PER_SAMPLE, per_sample ? 1 : 0);
        } else if (On(context, GLES_BIT_SAMPLE_ALPHA_TO_ONE)) {
            gles_blend_set_alpha_to_one_all(context, keep ? 1 : 0);
        }
    }
    bool mask_changed = false;
    if ((s.enable_bits & (GLES_BIT_SAMPLE_COVERAGE | GLES_BIT_SAMPLE_MASK)) != 0) {
        mask_changed = gles_sample_mask_recompute(context, 1) != 0;
    }
    CountChange(context, GLES_COUNTER_RASTER, mask_changed || raster_change);

    // The switches below may each alter the depth-stencil word, so it is compared once after all
    // of them and counted as a single change.
    const uint32_t word_before = s.depth_stencil_block.word;
    uint32_t depth_bits = 0;
    uint32_t stencil_bits = 0;
    gles_framebuffer_depth_bits(context, &depth_bits);
    gles_framebuffer_stencil_bits(context, &stencil_bits);
    const bool depth = depth_bits != 0;
    const bool write = On(context, GLES_BIT_DEPTH_WRITE);
    // Runs only when a depth buffer appears or goes away. The requested mask follows that change
    // in any case, but the switches and effective masks change only if the depth test is enabled.
    if (SetBits(context, GLES_BIT_FB_DEPTH, depth)) {
        if (On(context, GLES_BIT_DEPTH_TEST)) {
            gles_depth_test_switch(context, depth ? 1 : 0);
            gles_depth_write_switch(context, depth && write ? 1 : 0);
            SetMaskBits(s.effective_write_mask, GLES_WRITE_MASK_DEPTH, depth && write ? GLES_WRITE_MASK_DEPTH : 0);
            SetMaskBits(s.write_effect_mask, GLES_WRITE_MASK_DEPTH, depth ? GLES_WRITE_MASK_DEPTH : 0);
        }
        SetMaskBits(s.requested_write_mask, GLES_WRITE_MASK_DEPTH, depth && write ? GLES_WRITE_MASK_DEPTH : 0);
    }
    const bool stencil = stencil_bits != 0;
    if (SetBits(context, GLES_BIT_FB_STENCIL, stencil)) {
        // The write masks of both faces are joined for the effective word. Stencil sits from bit
        // 32 up in the 64-bit words, above the 32 colour bits, hence the shifts.
        const uint64_t front = gles_block_load(s.depth_bias_block, GLES_DB_FRONT_WRITE_MASK);
        const uint64_t both = front | gles_block_load(s.depth_bias_block, GLES_DB_BACK_WRITE_MASK);
        if (On(context, GLES_BIT_STENCIL_TEST)) {
            gles_stencil_test_switch(context, stencil ? 1 : 0);
            SetMaskBits(s.effective_write_mask, GLES_WRITE_MASK_STENCIL, stencil ? both << 32 : 0);
            if (stencil) {
                gles_stencil_writes_effective(context);
            } else {
                s.write_effect_mask &= ~GLES_WRITE_MASK_STENCIL;
            }
        }
        SetMaskBits(s.requested_write_mask, GLES_WRITE_MASK_STENCIL, stencil ? front << 32 : 0);
    }
    const bool word_changed = s.depth_stencil_block.word != word_before;
    CountChange(context, GLES_COUNTER_DEPTH_STENCIL, word_changed);
    CountChange(context, GLES_COUNTER_VALUES, word_changed);

    int32_t width = 0;
    int32_t height = 0;
    uint32_t rotation = 0;
    uint32_t flip = 0;
    gles_framebuffer_surface(context, &width, &height, &rotation, &flip);
    // Compared before any surface field is overwritten, as the flip is stored on the next line.
    const bool surface_changed = width != s.surface_width || height != s.surface_height ||
                                 rotation != s.surface_rotation || flip != s.surface_flip;
    // UpdateFrontFaceBit reads the flip from the state, so it must be stored first. The rest waits
    // for the block below, where UpdateViewport needs all four values.
    s.surface_flip = flip;
    CountChange(context, GLES_COUNTER_RASTER, UpdateFrontFaceBit(context));
    if (surface_changed) {
        s.surface_width = width;
        s.surface_height = height;
        s.surface_rotation = rotation;
        UpdateViewport(context);
    }
    s.draw_mode_flags |= GLES_DRAW_MODE_SAMPLE_SHADING_CHANGED;
}

// Sorts a draw into points (topology 1), lines (2 to 6) or triangles (anything else) and moves
// culling and polygon offset along with the class. Call it for each draw, as the switches for
// those two states trust the class recorded here.
void gles_state_update_for_primitive(gles_context* context, const gles_draw_call* draw)
{
    gles_state& s = S(context);
    const uint32_t before = s.enable_bits & (GLES_BIT_LINES | GLES_BIT_TRIANGLES);
    uint32_t after;
    if (draw->topology == 1) {
        after = 0;
        if ((draw->program_flags & kPointsNeedUnitWidth) != 0) {
            gles_set_line_width_state(context, 1.0f);
        }
    } else if (draw->topology >= 2 && draw->topology <= 6) {
        after = GLES_BIT_LINES;
        // A points draw may have set the raster width to 1, and OpenGL ES 1.1 stores a new width
        // only as effective, so entering lines loads the effective width again.
        if (before != GLES_BIT_LINES) {
            gles_set_line_width_state(context, s.line_width_effective);
        }
    } else {
        after = GLES_BIT_TRIANGLES;
    }
    s.enable_bits = (s.enable_bits & ~(GLES_BIT_LINES | GLES_BIT_TRIANGLES)) | after;
    // Culling and offset depend only on the class, so a repeated class stops here. The line widths
    // above are handled before this point because points may need theirs on every draw.
    if (after == before) {
        return;
    }
    const bool triangles = after == GLES_BIT_TRIANGLES;
    if (On(context, GLES_BIT_CULL_FACE)) {
        // Leaving triangles clears the cull bits and returning restores them. Unlike glCullFace,
        // any change of the bits counts for the discard-cull counter, not just a change of class.
        ApplyCull(context, triangles, false, true);
    }
    if (On(context, GLES_BIT_POLYGON_OFFSET_FILL)) {
        ApplyPolygonOffsetBits(context, triangles);
    }
}

// Returns to the points class, where neither class bit is set, so the next lines or triangles draw
// counts as a change and applies its state again. It overwrites the topology of the draw passed
// in.
void gles_state_reset_primitive(gles_context* context, gles_draw_call* draw)
{
    draw->topology = 1;
    gles_state_update_for_primitive(context, draw);
}

void gles_color_mask(gles_context* context, GLboolean r, GLboolean g, GLboolean b, GLboolean a)
{
    const uint32_t bits = PackColourMask(r, g, b, a);
    FlushPending(context);
    uint64_t all = 0;
    // Repeats the four bits for eight colour buffers: 0xB becomes 0xBBBBBBBB.
    for (uint32_t i = 0; i < 8; ++i) {
        all |= static_cast<uint64_t>(bits) << (4 * i);
    }
    ColourMaskWords(context, GLES_WRITE_MASK_COLOUR, all);
    gles_set_color_mask_all(context, bits);
}

void gles_color_maski(gles_context* context, GLuint index, GLboolean r, GLboolean g, GLboolean b, GLboolean a)
{
    if (index > 7) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_BUFFER);
        return;
    }
    const uint32_t bits = PackColourMask(r, g, b, a);
    FlushPending(context);
    // Each buffer owns four bits: index 2 with red and blue uses field 0xF00 and value 0x500,
    // leaving the other buffers alone.
    ColourMaskWords(context, 0xFull << (4 * index), static_cast<uint64_t>(bits) << (4 * index));
    gles_set_color_mask_indexed(context, bits, index);
}

// The sixteen opcodes are consecutive from GL_CLEAR, so the range test covers them and the
// subtraction yields a code from 0 to 15; GL_COPY gives 3.
void gles_logic_op(gles_context* context, GLenum opcode)
{
    if (opcode < GL_CLEAR || opcode > GL_SET) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_OPCODE);
        return;
    }
    gles_blend_set_logic_op_all(context, opcode - GL_CLEAR);
}

void gles_alpha_func(gles_context* context, GLenum function, GLfloat reference)
{
    if (function < GL_NEVER || function > GL_ALWAYS) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FUNC_NOT_ACCEPTED);
        return;
    }
    gles_state& s = S(context);
    s.alpha_func = function - GL_NEVER;
    s.alpha_ref = reference;
    // The function enters the key only while the alpha test is on; otherwise alpha_func just
    // remembers it. The reference is written to the key either way.
    if (On(context, GLES_BIT_ALPHA_TEST)) {
        SetAlphaKeyFunction(s, s.alpha_func);
    }
    SetHalfKey(s, reference);
}

void gles_alpha_funcx(gles_context* context, GLenum function, GLfixed reference)
{
    gles_alpha_func(context, function, gles_fixed_to_float(reference));
}

// The mode is checked before the target, so when both are wrong the error recorded is about the
// mode.
void gles1_hint(gles_context* context, GLenum target, GLenum mode)
{
    if (!HintModeValid(context, mode)) {
        return;
    }
    uint32_t slot;
    switch (target) {
    case GL_PERSPECTIVE_CORRECTION_HINT:
        slot = GLES_HINT_PERSPECTIVE_CORRECTION;
        break;
    case GL_POINT_SMOOTH_HINT:
        slot = GLES_HINT_POINT_SMOOTH;
        break;
    case GL_LINE_SMOOTH_HINT:
        slot = GLES_HINT_LINE_SMOOTH;
        break;
    case GL_FOG_HINT:
        slot = GLES_HINT_FOG;
        break;
    case GL_GENERATE_MIPMAP_HINT:
        slot = GLES_HINT_GENERATE_MIPMAP;
        break;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    S(context).hints[slot] = mode;
}

void gles2_hint(gles_context* context, GLenum target, GLenum mode)
{
    if (!HintModeValid(context, mode)) {
        return;
    }
    if (target == GL_GENERATE_MIPMAP_HINT) {
        S(context).hints[GLES_HINT_GENERATE_MIPMAP] = mode;
    } else if (target == GL_FRAGMENT_SHADER_DERIVATIVE_HINT) {
        S(context).hints[GLES_HINT_FRAGMENT_SHADER_DERIVATIVE] = mode;
    } else {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
    }
}

// OpenGL ES 1.1 takes only the two alignments, while later versions take every name
// PixelStoreField knows. Nothing is written until all checks have passed.
void gles_pixel_storei(gles_context* context, GLenum pname, GLint value)
{
    const bool alignment = pname == GL_PACK_ALIGNMENT || pname == GL_UNPACK_ALIGNMENT;
    if (!IsEs2(context)) {
        if (!alignment) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
            return;
        }
        if (value < 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_ALIGNMENT_NOT_ACCEPTED);
            return;
        }
    } else if (value < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE,
                       alignment ? GLES_MESSAGE_ALIGNMENT_NOT_ACCEPTED : GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    // Zero is refused here too, since only the sign was tested before.
    if (alignment && value != 1 && value != 2 && value != 4 && value != 8) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_ALIGNMENT_NOT_ACCEPTED);
        return;
    }
    int32_t* field = PixelStoreField(S(context), pname);
    if (field == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    *field = value;
}

// Hands out a copy with the defaults resolved, so the stored state still says 0 for "use the image
// width". A row length of 0 with a width of 64 comes back as 64.
void gles_get_pack_state(const gles_context* context, gles_pixel_store* out, int32_t width, int32_t height)
{
    *out = S(context).pack;
    if (out->row_length == 0) {
        out->row_length = width;
    }
    // glPixelStorei has no pack names for these two here, so they are filled in from the image
    // itself.
    out->image_height = height;
    out->skip_images = 0;
}

void gles_get_unpack_state(const gles_context* context, gles_pixel_store* out, int32_t width, int32_t height)
{
    const gles_state& s = S(context);
    *out = s.unpack;
    if (out->row_length == 0) {
        out->row_length = width;
    }
    // A 2D upload ignores the image height and skipped images the application set, so upload_3d
    // must be right before this is called. For 3D uploads, an image height of 0 means the height
    // passed in.
    if (s.upload_3d == 0) {
        out->image_height = height;
        out->skip_images = 0;
    } else if (out->image_height == 0) {
        out->image_height = height;
    }
}

uint32_t gles_bound_buffer_name(gles_context* context, uint32_t target)
{
    return gles_context_buffer_name(gles_get_bound_buffer(context, target));
}

namespace GlesState {

// Sets the creation state by calling the GL entry points where they exist, so the derived bits and
// counters follow as for a normal change. No viewport is applied here.
void RasterDefaults(gles_context* context)
{
    gles_state& s = S(context);
    // Clears the front-face and cull bits along with the others above the low three. The next call
    // sets the front-face bit, while the cull choice goes to the enable word.
    StoreRasterByte(context, s.raster_byte & 0x07);
    gles_front_face(context, GL_CCW);
    gles_cull_face(context, GL_BACK);
    s.line_width_requested = 1.0f;
    // 1.0 in 16.16 fixed point, matching the float request above it.
    s.line_width_fixed = 0x10000;
    s.line_width_effective = 1.0f;
    if (IsEs2(context)) {
        gles_set_line_width_state(context, 1.0f);
    }
    gles_polygon_offset(context, 0.0f, 0.0f);
    s.sample_coverage_value = 1.0f;
    s.sample_mask_value = 0xFFFFFFFFu;
    // The alpha test passes everything until glAlphaFunc says otherwise.
    s.alpha_func = kFunctionAlways;
    SetAlphaKeyFunction(s, s.alpha_func);
    if (IsEs2(context)) {
        // No finite rectangle equals this one, so the first UpdateViewport finds a change in both
        // blocks.
        const float inf = std::numeric_limits<float>::infinity();
        const float everything[4] = {-inf, -inf, inf, inf};
        for (gles_viewport_block& variant : s.viewport_variant) {
            memcpy(variant.rect, everything, sizeof(everything));
        }
    }
    s.scissor_switch = 0;
    UseViewportBlock(context, &s.viewport_variant[0]);
    CountChange(context, GLES_COUNTER_VALUES, true);
}

// Everything starts at 0 except the alignment of 4 that GL prescribes for both directions.
void PixelStoreDefaults(gles_context* context)
{
    gles_state& s = S(context);
    s.pack = gles_pixel_store{0, 0, 0, 0, 0, 4};
    s.unpack = gles_pixel_store{0, 0, 0, 0, 0, 4};
    s.upload_3d = 0;
}

void HintDefaults(gles_context* context)
{
    for (uint32_t& hint : S(context).hints) {
        hint = GL_DONT_CARE;
    }
}

}  // namespace GlesState

// Copies the transform, rotation, fragment offset and depth range from the context state into the
// driver block. It computes nothing itself, so call it after the fields it reads have been
// updated, as UpdateViewport and gles_clip_control do.
void gles_driver_state_changed(gles_context* context)
{
    gles_state& s = S(context);
    gles_driver_state_block& block = s.driver_state;
    // Slots 5 to 7 of the transform are the draw path's; they stay as they are.
    block.viewport_transform[0][0] = s.x_scale;
    block.viewport_transform[0][1] = s.y_scale;
    block.viewport_transform[0][2] = s.depth_scale;
    block.viewport_transform[0][3] = s.x_from_y;
    // With four floats to a row this is slot 4, the last one written here.
    block.viewport_transform[1][0] = s.y_from_x;
    memcpy(block.rotation, s.rotation_matrices[0], sizeof(block.rotation));
    memcpy(block.rotation_inverse, s.rotation_matrices[1], sizeof(block.rotation_inverse));
    memcpy(block.point_rotation, s.rotation_matrices[2], sizeof(block.point_rotation));
    memcpy(block.frag_coord_offset, s.fragment_offset, sizeof(block.frag_coord_offset));
    block.depth_near = s.depth_near;
    block.depth_far = s.depth_far;
    block.depth_difference = s.depth_difference;
    // Goes up on every call, without checking whether any value in the block differs.
    ++s.viewport_version;
}
