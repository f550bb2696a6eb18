// The read-pixel internals behind the front ends: which (format, type)
// pairs a read attachment gives, and the read itself, planned on the CPU
// so that the walk over the destination follows the read surface's
// orientation and flip.
#include <stdint.h>

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include "gles/base/cctx_context.h"
#include "gles/cframe/transfer/cframe_copy_region.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/state/gles_names.h"
#include "gles/cstate/objects/framebuffer/gles_pixel_transfer.h"
#include "gles/cstate/objects/framebuffer/gles_read_pixels.h"
#include "gles/cstate/objects/texture/gles_upload.h"
#include "gles/cstate/objects/framebuffer/gles_frame_target_state.h"
#include "gles/cstate/state/gles_context_records.h"

#ifndef GL_UNSIGNED_SHORT_4_4_4_4_REV_EXT
#define GL_UNSIGNED_SHORT_4_4_4_4_REV_EXT 0x8365
#endif
#ifndef GL_UNSIGNED_SHORT_1_5_5_5_REV_EXT
#define GL_UNSIGNED_SHORT_1_5_5_5_REV_EXT 0x8366
#endif

namespace {

constexpr uint32_t kCopyWriterKind = 13;
// A target whose bound format has this bit set is never read in place: gles_read_pixels_perform
// first copies the region out through CopyRegion.
constexpr uint64_t kCompressedLayoutBit = 1ull << 33;

// Application profiles for which the GPU converts large reads of 5:6:5
// pixels before the CPU copies them out.
constexpr uint32_t kAppFlagConvertLargeReads = 0x100000;
// The limit itself still takes the CPU path. A 1024 by 1024 read is 1048576 pixels, one more than
// the 1048575 here, so it is the smallest square power-of-two read that qualifies.
constexpr int64_t kLargeReadPixels = 0xFFFFF;
constexpr uint32_t kRgb565FormatId = 4;
constexpr uint64_t kConvertedReadFlags = 0x100F;
constexpr uint32_t kConvertedReadUsage = 25;

// Read classes of the read buffer's format.
enum : uint32_t {
    kClassFixed = 1,
    kClassFloat = 3,
    kClassUnsigned = 4,
    kClassSigned = 5,
};

// The All lists hold for every api_version, the Es2 lists only for GLES_API_ES2. A value found in
// neither is an invalid enum; a listed value can still fail later as a pair.
constexpr uint32_t kFormatsAll[] = {GL_RGBA, GL_BGRA_EXT, GL_ALPHA, GL_RGB, GL_LUMINANCE, GL_LUMINANCE_ALPHA,
                                    GL_RG, GL_RED};
constexpr uint32_t kFormatsEs2[] = {GL_RGB_INTEGER, GL_RGBA_INTEGER, GL_RG_INTEGER, GL_RED_INTEGER};
constexpr uint32_t kTypesAll[] = {GL_UNSIGNED_BYTE,
                                  GL_UNSIGNED_SHORT_5_6_5,
                                  GL_UNSIGNED_SHORT_4_4_4_4,
                                  GL_UNSIGNED_SHORT_5_5_5_1,
                                  GL_UNSIGNED_SHORT_4_4_4_4_REV_EXT,
                                  GL_UNSIGNED_SHORT_1_5_5_5_REV_EXT};
constexpr uint32_t kTypesEs2[] = {GL_UNSIGNED_INT_2_10_10_10_REV,
                                  GL_BYTE,
                                  GL_SHORT,
                                  GL_UNSIGNED_SHORT,
                                  GL_INT,
                                  GL_UNSIGNED_INT,
                                  GL_FLOAT,
                                  GL_UNSIGNED_INT_10F_11F_11F_REV,
                                  GL_HALF_FLOAT,
                                  GL_UNSIGNED_INT_5_9_9_9_REV};

template <size_t N>
bool Listed(const uint32_t (&list)[N], uint32_t value)
{
    for (const uint32_t entry : list) {
        if (entry == value) {
            return true;
        }
    }
    return false;
}

bool IsEs2(const gles_context* context)
{
    return context->api_version == GLES_API_ES2;
}

// Null when no read buffer is selected or nothing is attached at it. read_buffer is a bit in the
// layout of attached_mask, so one AND answers the second question. gles_framebuffer_prepare_read
// takes null as success with nothing to do, while gles_read_pixels_perform returns 0 without
// recording an error.
gles_framebuffer_attachment* ReadAttachment(gles_framebuffer* fb)
{
    if (fb->read_buffer == 0 || (fb->attached_mask & fb->read_buffer) == 0) {
        return nullptr;
    }
    return gles_framebuffer_attachment_by_bit(fb, fb->read_buffer);
}

bool CustomYuv(const gles_format& format)
{
    return format.row == GLES_FORMAT_CUSTOM && cobj_format_is_yuv(&format.word) != 0;
}

// The answer picks the sRGB or linear destination row. Rows from GLES_FORMAT_ROWS up have no entry
// in gles_format_table, so indexing it with them would run off its end; those formats are asked
// through their format word instead.
bool Srgb(const gles_format& format)
{
    if (format.row < GLES_FORMAT_ROWS) {
        return (gles_format_table[format.row].flags & GLES_FORMAT_SRGB) != 0;
    }
    // The sRGB column of the pixel-format table.
    return cobj_format_flags(&format.word) != 0;
}

// Finds where in client memory the first pixel of the clamped surface region lands, as a byte
// offset, and how far to move for one step along surface x (pixel_step) and surface y (row_step).
// The steps are in bits and signed, the offset in bytes: D is bytes per pixel, S bytes per client
// row. The copy then walks the surface forwards and the client memory in whatever direction
// orientation and flip need. It takes the caller's unclipped rectangle, because clipped pixels
// still occupy their places in the client's layout.
int64_t Start(int32_t x, int32_t y, int32_t w, int32_t h, int64_t W, int64_t H, int64_t D, int64_t S,
              uint32_t orientation, int flip, int32_t* pixel_step, int32_t* row_step)
{
    const int32_t P = static_cast<int32_t>(8 * D);
    const int32_t L = static_cast<int32_t>(8 * S);
    // Pixels left of or below the framebuffer are skipped, not packed together: x = -3 with 4-byte
    // pixels moves the start 12 bytes in, and y = -2 moves it two client rows down.
    const int64_t c = x < 0 ? -D * x : 0;
    const int64_t below = y < 0 ? -S * y : 0;
    // Offset of the last client row that has a surface row behind it. With y = 98, h = 4 and a
    // limit of 100, rows 98 and 99 exist, so the result is (100 - 98 - 1) * S, one row in;
    // unclipped, it would be 3 * S.
    auto last_row = [&](int64_t limit) { return y + h > limit ? (limit - y - 1) * S : (h - 1) * S; };
    auto last_pixel = [&](int64_t limit) { return D * (x + w > limit ? limit - x - 1 : w - 1); };
    struct Steps {
        int32_t pixel;
        int32_t row;
    };
    Steps steps{0, 0};
    int64_t start = 0;
    // Each orientation takes two cases, the odd one being flipped: orientation 1 with a flip is
    // case 3. In orientations 1 and 3 a step along surface x moves one client row and a step along
    // surface y one client pixel, which is why the limits W and H change places there.
    switch (orientation * 2 + (flip != 0 ? 1 : 0)) {
    case 0:
        steps = {P, L};
        start = c + below;
        break;
    case 1:
        // The first surface row holds the client's last row, so the walk starts there and goes
        // back one client row at a time. A 4-row read with S = 16 starts at byte 48 and steps by
        // -128 bits.
        steps = {P, -L};
        start = c + last_row(H);
        break;
    case 2:
        steps = {-L, P};
        start = c + last_row(W);
        break;
    case 3:
        steps = {-L, -P};
        start = last_pixel(H) + last_row(W);
        break;
    case 4:
        steps = {-P, -L};
        start = last_pixel(W) + last_row(H);
        break;
    case 5:
        steps = {-P, L};
        start = last_pixel(W) + below;
        break;
    case 6:
        steps = {L, -P};
        start = last_pixel(H) + below;
        break;
    case 7:
        steps = {L, P};
        start = c + below;
        break;
    // An orientation above 3 leaves both steps and the start at zero.
    default:
        break;
    }
    *pixel_step = steps.pixel;
    *row_step = steps.row;
    return start;
}

// The read's flush of its framebuffer: a read framebuffer whose storage
// preparation changed something and that is also the draw framebuffer is
// flushed as transfer work.
int FlushForRead(gles_context* context, gles_framebuffer* fb, int changed)
{
    // The enabled flag is saved before it is cleared, so that the manager gets back the state it
    // had and not simply an enabled one.
    cframe_manager* manager = fb->frame_manager;
    const bool as_transfer = changed != 0 && fb == context->framebuffers.draw_framebuffer;
    const uint32_t was_enabled = static_cast<uint32_t>(cframe_manager_is_enabled(manager));
    if (as_transfer) {
        cframe_manager_set_flag(manager, 0);
        cframe_manager_mark_transfer(manager);
    }
    const int status = gles_framebuffer_flush(fb, 0);
    // The restore comes before the status is returned, so a failed flush also leaves the manager
    // with its old flag and no pending transfer mark.
    if (as_transfer) {
        cframe_manager_set_flag(manager, was_enabled);
        manager->transfer_pending = 0;
    }
    return status;
}

// Where the pixels are read from, with what has to be given back afterwards. The tracker either
// belongs to the render target or points at `local` in this same struct, so a Source must not be
// copied or moved once filled, and must outlive the last use of its tracker. `local` may be used
// only while local_ready is set.
struct Source {
    cobj_surface_instance* instance = nullptr;
    cdeps_tracker* tracker = nullptr;
    cdeps_tracker local;
    bool local_ready = false;
};

// Works on a Source filled only in part, or not at all, and clears what it releases, so a second
// call does nothing. The error paths rely on this and call it whatever step failed.
void ReleaseSource(Source* source)
{
    if (source->instance != nullptr) {
        cobj_surface_instance_release(source->instance);
        source->instance = nullptr;
    }
    if (source->local_ready) {
        cdeps_tracker_term(&source->local);
        source->local_ready = false;
    }
}

// Hands the read to a CPU job that writes the region into the pixel-pack
// buffer at the offset `pixels` gives; 1, or 0 after recording the error.
// `every_byte` says the read writes each byte of its range: no skipped
// pixels or row padding, nothing clipped away.
int PackIntoBuffer(gles_context* context, gles_context_buffer* record, uint32_t row, const Source* source,
                   const int32_t region[4], uint32_t layer, uint64_t offset, uint64_t length, uint64_t start,
                   int64_t pixel_bytes, int32_t pixel_step, int32_t row_step, uint64_t image_pitch, bool every_byte)
{
    int whole = 0;
    // A successful begin must be matched by gles_pack_buffer_end_write, so nothing between the two
    // may return early.
    if (gles_pack_buffer_begin_write(context, record, row, length, offset, &whole) == 0) {
        return 0;
    }
    // A store the GPU still uses gets a new instance without its old bytes
    // only when the job writes all of them; otherwise the bytes the read
    // leaves alone would be lost.
    if (!every_byte) {
        whole = 0;
    }
    gles_pixel_transfer_request request{};
    request.buffer_offset = offset;
    request.buffer_layout.size = length;
    // The start counts from buffer_offset and already includes the skipped rows and pixels. For a
    // flipped read it points at a late row, and the negative row pitch walks back from there.
    request.buffer_layout.start = start;
    request.buffer_layout.x_step_bits = pixel_step;
    request.buffer_layout.x_step_bytes = static_cast<uint64_t>(pixel_bytes);
    request.buffer_layout.row_pitch_bits = row_step;
    request.buffer_layout.image_pitch = image_pitch;
    request.buffer_layout.format = gles_format_gpu_format(context, row, 1, COBJ_LAYOUT_LINEAR, 0);
    request.surface_side.instance = source->instance;
    request.surface_side.origin[0] = static_cast<uint32_t>(region[0]);
    request.surface_side.origin[1] = static_cast<uint32_t>(region[1]);
    request.surface_side.origin[2] = layer;
    request.surface_side.extent[0] = static_cast<uint32_t>(region[2]);
    request.surface_side.extent[1] = static_cast<uint32_t>(region[3]);
    request.surface_side.extent[2] = 1;
    const int submitted = gles_pack_buffer_job_submit(context, source->tracker, record, whole, &request);
    // Reached whether or not the job was submitted; the submit result is returned only after the
    // write has been closed.
    gles_pack_buffer_end_write(record, 1);
    return submitted;
}

// Copies the region into a new linear surface through a frame-manager
// pass; the local tracker orders the CPU read after it.
int CopyRegion(gles_context* context, gles_framebuffer* fb, const gles_framebuffer_attachment* attachment,
               const cframe_copy_region& region, uint32_t layer, int transfer, Source* source)
{
    // On any failure the source may hold a tracker or an instance already; the caller passes it to
    // ReleaseSource.
    if (cdeps_tracker_init(&source->local, context->driver_context) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    source->local_ready = true;
    cframe_manager* manager = fb->frame_manager;
    if (transfer != 0) {
        cframe_manager_mark_transfer(manager);
    }
    cmar_event* event = nullptr;
    source->instance =
        cframe_copy_region_pass(manager, &region, static_cast<uint32_t>(attachment->point),
                                static_cast<uint32_t>(attachment->color_index), layer, 0, 0, 0, &event);
    // The pass can hand out an event even when it gives no surface, and that reference has to be
    // dropped here too.
    if (source->instance == nullptr) {
        if (event != nullptr) {
            cmar_event_release(event);
        }
        return GLES_STATUS_GPU_MEMORY;
    }
    int status = 0;
    if (event != nullptr) {
        // Recording the copy as a writer of the local tracker is what makes a later CPU read wait
        // for it. Without this the read could take the new surface's memory before the GPU has
        // filled it.
        status = cdeps_add_writer(&source->local, event, nullptr, kCopyWriterKind);
        cmar_event_release(event);
    }
    source->tracker = &source->local;
    ++fb->read_count;
    return status;
}

// Draws the region of the source, converted to the destination's format,
// into a new surface of the region's size: the render target's own memory
// holds its own format and is never written by a read.  0, or non-zero
// with `into` holding what it got so far.
int ConvertRegion(gles_context* context, cobj_format format, const int32_t region[4], const Source& from,
                  Source* into)
{
    // The tracker is set up before the surface, so that the blit can be given one for its
    // destination. As in CopyRegion, the caller releases a half-filled `into`.
    if (cdeps_tracker_init(&into->local, context->driver_context) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    into->local_ready = true;
    into->tracker = &into->local;
    const cobj_size size{static_cast<uint32_t>(region[2]), static_cast<uint32_t>(region[3]), 1};
    cobj_surface* surface =
        cobj_surface_create(context->driver_context, kConvertedReadFlags, &size, format, kConvertedReadUsage);
    if (surface == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Only the instance is needed from here on, so the surface's own reference is dropped at once,
    // before the null check, and no exit below has to think of it.
    into->instance = cobj_surface_get_instance(surface);
    cobj_surface_release(surface);
    if (into->instance == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    gles_upload_object* object = gles_context_get_upload_object(context);
    if (object == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const gles_upload_job job{from.instance,
                              from.tracker,
                              into->instance,
                              into->tracker,
                              0,
                              0,
                              {static_cast<uint32_t>(region[0]), static_cast<uint32_t>(region[1]),
                               static_cast<uint32_t>(region[2]), static_cast<uint32_t>(region[3])}};
    cmar_event* event = nullptr;
    int status = gles_upload_blit(object, &job, &event, 0);
    gles_upload_object_release(object);
    // The event is released even when the blit failed, but becomes a writer only when it
    // succeeded.
    if (event != nullptr) {
        if (status == 0) {
            status = cdeps_add_writer(&into->local, event, nullptr, kCopyWriterKind);
        }
        cmar_event_release(event);
    }
    return status;
}

// Chooses the GPU path by the requested size, not the clipped one. The product is taken in 64
// bits, since width times height can pass the 32-bit range. The source has to be opened already,
// because the decision needs the format of its body.
bool ConvertsOnGpu(const gles_context* context, GLsizei width, GLsizei height, const Source& source)
{
    if ((context->driver_context->application_flags & kAppFlagConvertLargeReads) == 0 ||
        static_cast<int64_t>(width) * height <= kLargeReadPixels || source.instance == nullptr) {
        return false;
    }
    const cobj_surface_body* body = cobj_surface_instance_body(source.instance);
    return body != nullptr && cobj_format_id(body->format) == kRgb565FormatId;
}

}  // namespace

// Cuts the rectangle {x, y, width, height} in place to the area from 0 to width and height. What
// lies wholly outside ends with an extent of 0, never a negative one, and callers test for that.
void gles_rect_clamp(int32_t* rectangle, int32_t width, int32_t height)
{
    for (int axis = 0; axis < 2; ++axis) {
        int32_t& start = rectangle[axis];
        int32_t& extent = rectangle[axis + 2];
        const int32_t limit = axis == 0 ? width : height;
        if (start < 0) {
            // The part before zero is taken off the extent: start -3 with extent 10 becomes start
            // 0 with extent 7. The sum is made in 64 bits so that extreme arguments do not wrap.
            const int64_t shortened = static_cast<int64_t>(extent) + start;
            extent = shortened > 0 ? static_cast<int32_t>(shortened) : 0;
            start = 0;
        }
        if (static_cast<int64_t>(start) + extent > limit) {
            // With a limit of 100, start 95 and extent 10 leave 5; start 120 gives -20, which
            // becomes 0.
            const int64_t cut = static_cast<int64_t>(limit) - start;
            extent = cut > 0 ? static_cast<int32_t>(cut) : 0;
        }
    }
}

int gles_framebuffer_prepare_read(gles_framebuffer* fb, int* changed)
{
    *changed = 0;
    gles_framebuffer_attachment* attachment = ReadAttachment(fb);
    if (attachment == nullptr) {
        return 0;
    }
    // Moving storage out of the compressed layout marks the framebuffer
    // dirty through the image; the read did not change what it attaches.
    const uint8_t dirty = fb->dirty;
    const int status = gles_framebuffer_attachment_decompress(attachment, changed);
    fb->dirty = dirty;
    return status;
}

// Tells whether the depth attachment must leave its compressed layout before drawing: 1 for yes, 0
// for no. The tests run from general to special, and a kind of 6 or more takes the cautious
// answer, 1.
int gles_frame_depth_needs_prepare(const gles_frame_target_state* state, uint32_t entry)
{
    if (entry >= state->depth_entries || state->depth_bound == 0) {
        return 0;
    }
    if (state->depth_binding_mode != 1 && state->depth_binding_mode != 2) {
        return 1;
    }
    const uint32_t kind = state->depth_kind;
    const bool four_samples = state->sample_mode == 2;
    if (kind >= 6) {
        return 1;
    }
    if (kind == 0) {
        return four_samples ? 1 : 0;
    }
    if (kind <= 4) {
        return 0;
    }
    // Only kind 5 gets this far. It needs preparing when sample_mode is 2 and the entry is either
    // past the secondary entries or marked in secondary_bound. The test against 32 keeps the shift
    // within the width of the mask.
    const bool beyond = entry >= state->secondary_count;
    const bool secondary_bound = !beyond && entry < 32 && ((state->secondary_bound >> entry) & 1u) != 0;
    return four_samples && (beyond || secondary_bound) ? 1 : 0;
}

// Returns 0 or the first failing status, in which case attachments already handled stay
// decompressed. Unlike gles_framebuffer_prepare_read it does not put back the dirty flag.
int gles_framebuffer_prepare_attachments_for_draw(gles_framebuffer* fb)
{
    cframe_manager* manager = fb->frame_manager;
    if (manager == nullptr) {
        return 0;
    }
    gles_frame_target_state state;
    gles_frame_target_state_read(manager, &state);
    int flushed = 0;
    // The depth attachment comes from the framebuffer that owns the manager, which need not be
    // `fb`; the colours below come from `fb` itself.
    auto* owner = static_cast<gles_framebuffer*>(manager->owner_framebuffer);
    if (gles_frame_depth_needs_prepare(&state, 0) != 0 && owner != nullptr) {
        const int status = gles_framebuffer_attachment_decompress(&owner->depth, &flushed);
        if (status != 0) {
            return status;
        }
    }
    // The multisampled target modes cannot hold the narrow elements
    // compressed, nor any mode the 128-bit ones.
    const uint32_t mode = state.sample_mode;
    // Both bounds are needed: colour_count comes from the manager's state, while the array in the
    // framebuffer ends at GLES_FRAMEBUFFER_COLOURS.
    for (uint32_t i = 0; i < state.colour_count && i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        gles_framebuffer_attachment& colour = fb->color[i];
        const uint32_t bits = cobj_format_plane_bits_pow2(gles_format_to_pixel_format(&colour.format), 0);
        if (bits == 128 || (mode != 0 && bits == 8) || (mode != 0 && mode != 1 && bits == 16)) {
            const int status = gles_framebuffer_attachment_decompress(&colour, &flushed);
            if (status != 0) {
                return status;
            }
        }
    }
    return 0;
}

// Returns 1 when the pair may be read. Each value is first checked alone, giving INVALID_ENUM, and
// only then the two as a pair, giving INVALID_OPERATION. For a fixed-point buffer, GL_RGBA with
// GL_FLOAT passes both lists under GLES_API_ES2 and fails as a pair unless it is the buffer's own
// read pair; under another api_version GL_FLOAT already fails as an enum.
int gles_read_pixels_check_format(gles_context* context, GLenum format, GLenum type)
{
    uint32_t read_format = 0;
    uint32_t read_type = 0;
    if (gles_get_read_format(context, &read_format) == 0 || gles_get_read_type(context, &read_type) == 0) {
        return 0;
    }
    const uint32_t read_class = gles_read_framebuffer_type_class(context);
    if (read_class == 0) {
        return 0;
    }
    const bool es2 = IsEs2(context);
    if (!Listed(kFormatsAll, format) && !(es2 && Listed(kFormatsEs2, format))) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return 0;
    }
    if (!Listed(kTypesAll, type) && !(es2 && Listed(kTypesEs2, type))) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TYPE_NOT_ACCEPTED);
        return 0;
    }
    // The pair the implementation itself reports for this read buffer is accepted whatever the
    // class; the tests below add the fixed pairs of each class.
    if (format == read_format && type == read_type) {
        return 1;
    }
    if (read_class == kClassFixed && (format == GL_RGBA || format == GL_BGRA_EXT) && type == GL_UNSIGNED_BYTE) {
        return 1;
    }
    if (es2 && ((read_class == kClassFloat && format == GL_RGBA && type == GL_FLOAT) ||
                (read_class == kClassUnsigned && format == GL_RGBA_INTEGER && type == GL_UNSIGNED_INT) ||
                (read_class == kClassSigned && format == GL_RGBA_INTEGER && type == GL_INT))) {
        return 1;
    }
    gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PACKED_TYPE_FORMAT);
    return 0;
}

// Returns 1 when the read was done or had nothing to cover, 0 when it was not. The client layout
// is worked out and checked on the whole requested rectangle before any clipping, so a buffer that
// is too small is refused even if the visible part would fit. After that the source is chosen,
// perhaps converted, and copied by a job or directly.
int gles_read_pixels_perform(gles_context* context, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                             GLenum type, int64_t buf_size, void* pixels)
{
    gles_framebuffer* fb = context->framebuffers.read_framebuffer;
    gles_framebuffer_attachment* attachment = ReadAttachment(fb);
    cframe_manager* manager = fb->frame_manager;
    if (attachment == nullptr || manager == nullptr) {
        return 0;
    }
    int changed = 0;
    // This comes first because it may change the storage that the size, format and target queries
    // below look at. `changed` is kept to decide how the flush is done.
    int status = gles_framebuffer_prepare_read(fb, &changed);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return 0;
    }

    int32_t readable_width = 0;
    int32_t readable_height = 0;
    gles_framebuffer_attachment_size(fb, attachment, &readable_width, &readable_height);
    const int32_t manager_width = static_cast<int32_t>(cframe_manager_get_width(manager));
    const int32_t manager_height = static_cast<int32_t>(cframe_manager_get_height(manager));
    // The readable area is the smaller of what the attachment and the frame manager cover, so
    // neither is read past its edge.
    readable_width = readable_width < manager_width ? readable_width : manager_width;
    readable_height = readable_height < manager_height ? readable_height : manager_height;

    const gles_format cached = gles_framebuffer_attachment_format(attachment);
    uint32_t error = 0;
    const uint32_t row = gles_format_from_internal(format, type, Srgb(cached) ? 1 : 0, context->api_version, &error);
    const cobj_format client = gles_format_client_word(row);
    // Whole bytes per pixel; a format of fewer than 8 bits divides to 0 and is refused along with
    // an unknown row.
    const int64_t D = cobj_format_plane_bits(client, 0) / 8;
    if (row == 0 || D == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PACKED_TYPE_FORMAT);
        return 0;
    }
    gles_pixel_store pack{};
    gles_get_pack_state(context, &pack, width, height);
    const int64_t alignment = pack.alignment > 0 ? pack.alignment : 1;
    // Bytes from one client row to the next, rounded up to the pack alignment. A row length of 5
    // with 3-byte pixels is 15 bytes; at alignment 4 that gives (15 + 3) / 4 * 4 = 16.
    const int64_t S = (pack.row_length * D + alignment - 1) / alignment * alignment;
    const int64_t skip = S * pack.skip_rows + D * pack.skip_pixels;
    int32_t pixel_step = 0;
    int32_t row_step = 0;
    const int64_t start = Start(x, y, width, height, fb->width, fb->height, D, S, fb->orientation, fb->y_flip,
                                &pixel_step, &row_step);
    // The last row ends at its last pixel, without padding: 5 by 3 pixels with D = 3 and S = 16
    // take 2 * 16 + 15 = 47 bytes, not 48. Counting the padding would refuse buffers that are just
    // large enough.
    const int64_t bytes = width > 0 && height > 0 ? (height - 1) * S + D * width : 0;

    // INT64_MAX stands for a caller that gave no size and skips the test.
    if (buf_size != INT64_MAX && static_cast<uint64_t>(static_cast<uint32_t>(buf_size)) <
                                     static_cast<uint64_t>(skip + bytes)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL);
        return 0;
    }
    gles_context_buffer* pack_buffer = gles_get_bound_buffer(context, GLES_BUFFER_PIXEL_PACK);
    if (pack_buffer != nullptr) {
        // Another context may have replaced the store since this one looked.
        gles_buffer_sync_if_stale(pack_buffer);
        // With a pack buffer bound, `pixels` is not an address but a byte offset into that buffer.
        const uint64_t offset = reinterpret_cast<uintptr_t>(pixels);
        if (gles_pixel_buffer_check_range(context, pack_buffer, static_cast<uint64_t>(skip + bytes), offset, 1) ==
                0 ||
            gles_pixel_buffer_check_alignment(context, offset, gles_format_type_size(row), 0, 1) == 0) {
            return 0;
        }
    }

    int32_t region[4] = {x, y, width, height};
    // From here the rectangle is in surface coordinates, and it is clamped only after the mapping
    // because the readable size is the surface's. The start offset found above has to agree with
    // this clipping, so the two must change together.
    gles_framebuffer_rect_to_surface(context, 1, region);
    gles_rect_clamp(region, readable_width, readable_height);
    // A rectangle wholly outside is a successful read that writes nothing.
    if (region[2] == 0 || region[3] == 0) {
        return 1;
    }
    const uint32_t kind = static_cast<uint32_t>(attachment->point);
    const uint32_t index = static_cast<uint32_t>(attachment->color_index);
    // The frame manager binds a deep image whole, so the layer the
    // attachment names comes from the attachment.
    uint32_t layer = gles_framebuffer_attachment_layer(attachment, 0);

    void* bound = nullptr;
    cdeps_tracker* tracker = nullptr;
    if (cframe_get_render_target(manager, kind, index, &bound, &tracker) != 0) {
        gles_set_internal_error(context, GLES_STATUS_FAILED);
        return 0;
    }
    const cframe_attachment_entry* entry =
        kind == GLES_POINT_COLOUR ? &manager->attachments.colour[index]
                                  : (kind == GLES_POINT_DEPTH ? &manager->attachments.depth : &manager->attachments.stencil);
    const cobj_format bound_format = entry->view.format;
    // Only the tracker and the format were wanted here. The reference that came with the bound
    // object is given back at once; the direct path opens the target again for itself.
    if (entry->view.release != nullptr) {
        entry->view.release(bound);
    }
    status = gles_sync_order_resource(context, tracker);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return 0;
    }

    Source source;
    const cframe_copy_region copy_region = {static_cast<uint32_t>(region[0]), static_cast<uint32_t>(region[1]),
                                            static_cast<uint32_t>(region[2]), static_cast<uint32_t>(region[3])};
    // Neither of these can be handed to the CPU copy as it lies, so the region goes through a
    // linear copy first. Custom YUV skips the flush and passes `changed` on as the transfer mark;
    // the other formats are flushed and always marked.
    if ((bound_format & kCompressedLayoutBit) != 0 || CustomYuv(cached)) {
        int transfer = changed;
        if (!CustomYuv(cached)) {
            status = FlushForRead(context, fb, changed);
            if (status != 0) {
                gles_set_internal_error(context, status);
                return 0;
            }
            transfer = 1;
        }
        status = CopyRegion(context, fb, attachment, copy_region, layer, transfer, &source);
        if (status != 0) {
            ReleaseSource(&source);
            gles_set_internal_error(context, status);
            return 0;
        }
        // The copy holds the region alone, so its origin and layer start again at zero; keeping
        // the old ones would read outside it.
        region[0] = region[1] = 0;
        layer = 0;
    } else {
        status = FlushForRead(context, fb, changed);
        if (status != 0) {
            gles_set_internal_error(context, status);
            return 0;
        }
        status = gles_read_target_open(context, manager, kind, index, &source.instance, &source.tracker);
        if (status != 0) {
            gles_set_internal_error(context, status);
            return 0;
        }
    }

    // The conversion draws from the source's first layer only, so a read
    // of another layer keeps the CPU conversion.
    Source converted;
    // `from` follows whichever Source is read in the end. Both stay alive to the end of the
    // function, as the conversion may still depend on the first.
    Source* from = &source;
    const cobj_format destination_format = gles_format_gpu_format(context, row, 1, COBJ_LAYOUT_LINEAR, 0);
    if (layer == 0 && ConvertsOnGpu(context, width, height, source)) {
        // A failed conversion is not an error of the read: nothing is recorded, the region keeps
        // its source coordinates and the CPU converts from the original surface.
        if (ConvertRegion(context, destination_format, region, source, &converted) == 0) {
            from = &converted;
            region[0] = region[1] = 0;
        } else {
            ReleaseSource(&converted);
        }
    }

    if (pack_buffer != nullptr) {
        // The last argument is true only if no byte in the range is left alone. Five 3-byte pixels
        // at S = 16 leave one padding byte between rows, so such a read counts as full only when
        // it has a single row.
        const int packed = PackIntoBuffer(context, pack_buffer, row, from, region, layer, reinterpret_cast<uintptr_t>(pixels),
                                          static_cast<uint64_t>(skip + bytes),
                                          static_cast<uint64_t>(skip + start), D, pixel_step, row_step,
                                          static_cast<uint64_t>(S) * static_cast<uint64_t>(height),
                                          skip == 0 && (height == 1 || S == D * width) && region[2] == width &&
                                              region[3] == height);
        ReleaseSource(&converted);
        ReleaseSource(&source);
        return packed;
    }
    // The CPU is about to read the memory itself, so the GPU work recorded in the tracker has to
    // be dealt with first. The buffer path has no such step, as its job is given the tracker.
    status = gles_resource_resolve_dependencies(from->tracker);
    if (status != 0) {
        ReleaseSource(&converted);
        ReleaseSource(&source);
        gles_set_internal_error(context, status);
        return 0;
    }
    cobj_cpu_image destination{};
    destination.base = reinterpret_cast<uint64_t>(pixels) + static_cast<uint64_t>(skip + start);
    destination.x_step_bits = pixel_step;
    destination.x_step_bytes = static_cast<uint64_t>(D);
    destination.y_step_bits = row_step;
    destination.z_step_bytes = static_cast<uint64_t>(S) * static_cast<uint64_t>(height);
    destination.format = destination_format;
    destination.extent[0] = static_cast<uint32_t>(region[2]);
    destination.extent[1] = static_cast<uint32_t>(region[3]);
    destination.extent[2] = 1;
    cobj_surface_view view{};
    view.instance = from->instance;
    view.origin[0] = static_cast<uint32_t>(region[0]);
    view.origin[1] = static_cast<uint32_t>(region[1]);
    view.origin[2] = layer;
    view.extent[0] = static_cast<uint32_t>(region[2]);
    view.extent[1] = static_cast<uint32_t>(region[3]);
    view.extent[2] = 1;
    const int copied = cobj_surface_view_copy_to_memory(&destination, &view);
    // Both sources are released before the result is looked at, so success and failure share one
    // cleanup.
    ReleaseSource(&converted);
    ReleaseSource(&source);
    if (copied != 0) {
        gles_set_internal_error(context, copied == 1 ? GLES_STATUS_NO_MEMORY : GLES_STATUS_FAILED);
        return 0;
    }
    return 1;
}
