// Default parameters of application framebuffers, which lay out the
// render area of a framebuffer without attachments, and the sample
// positions of the bound draw framebuffer.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/texture/gles_format_checks.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/state/gles_strings.h"

namespace {

// The limit is inclusive: 256 layers are accepted, while 257 records an invalid value and leaves
// the stored default as it was.
constexpr int32_t kMaxDefaultLayers = 256;

// Sample positions relative to the pixel centre, in pixels: the standard
// multisample patterns of one, two and four samples.  The device offers
// no more than four samples.
struct SamplePosition {
    float x;
    float y;
};
// The index an application passes picks the entry directly, so the order within each table is part
// of the answer and must not be changed.
constexpr SamplePosition kOneSample[] = {{0.0f, 0.0f}};
constexpr SamplePosition kTwoSamples[] = {{0.25f, 0.25f}, {-0.25f, -0.25f}};
constexpr SamplePosition kFourSamples[] = {{-0.125f, -0.375f}, {0.375f, -0.125f}, {-0.375f, 0.125f}, {0.125f, 0.375f}};

const SamplePosition* PatternOf(uint32_t samples)
{
    // Each table holds exactly as many entries as its case label, so a caller that keeps its index
    // below the sample count stays inside the table. Other counts have no table and give null,
    // which the caller must test before indexing.
    switch (samples) {
    case 1:
        return kOneSample;
    case 2:
        return kTwoSamples;
    case 4:
        return kFourSamples;
    default:
        return nullptr;
    }
}

// The framebuffer object of a target, none after the error was recorded.
gles_framebuffer* ApplicationFramebuffer(gles_context* context, uint32_t target)
{
    gles_framebuffer* fb = gles_framebuffer_for_target(context, target);
    if (fb == nullptr) {
        return nullptr;
    }
    // Name 0 is the window-system framebuffer, whose size comes from its surface, so neither
    // setting nor querying defaults is allowed on it.
    if (fb->name == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER_OBJECT);
        return nullptr;
    }
    return fb;
}

// A size default: 0 and a message, or 1.
bool CheckSize(gles_context* context, int32_t param, gles_message_id negative)
{
    // The caller passes the message for a negative value, so that width and height report
    // different texts; the upper limit shares one message and is itself still accepted.
    if (param < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, negative);
        return false;
    }
    if (param > GLES_FRAMEBUFFER_MAX_SIZE) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return false;
    }
    return true;
}

}  // namespace

void gles_framebuffer_parameteri(gles_context* context, uint32_t target, uint32_t pname, int32_t param)
{
    gles_framebuffer* fb = ApplicationFramebuffer(context, target);
    if (fb == nullptr) {
        return;
    }
    gles_framebuffer_defaults& defaults = fb->defaults;
    // Each case checks its value before storing it, so a rejected call returns with the defaults,
    // the current frame and the dirty mark untouched.
    switch (pname) {
    case GL_FRAMEBUFFER_DEFAULT_WIDTH:
        if (!CheckSize(context, param, GLES_MESSAGE_WIDTH_NEGATIVE)) {
            return;
        }
        defaults.width = param;
        break;
    case GL_FRAMEBUFFER_DEFAULT_HEIGHT:
        if (!CheckSize(context, param, GLES_MESSAGE_HEIGHT_NEGATIVE)) {
            return;
        }
        defaults.height = param;
        break;
    case GL_FRAMEBUFFER_DEFAULT_LAYERS:
        if (param < 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LAYERS_NEGATIVE);
            return;
        }
        if (param > kMaxDefaultLayers) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_LAYERS);
            return;
        }
        defaults.layers = param;
        break;
    case GL_FRAMEBUFFER_DEFAULT_SAMPLES: {
        if (param > static_cast<int32_t>(gles_max_samples())) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_SAMPLES);
            return;
        }
        // The check works on a copy through the pointer, which keeps the application's own number
        // apart from the adjusted one. Zero skips the check and is stored as zero in both fields.
        int32_t adjusted = param;
        if (param != 0 &&
            gles_renderbuffer_check_samples(context, gles_format_row_for_sized(GL_RGBA8), &adjusted) == 0) {
            return;
        }
        // Both counts are kept because the query answers with the requested one: if the check
        // raised 3 to 4, the application would still read back 3.
        defaults.samples_requested = static_cast<uint8_t>(param);
        defaults.samples = static_cast<uint8_t>(adjusted);
        break;
    }
    case GL_FRAMEBUFFER_DEFAULT_FIXED_SAMPLE_LOCATIONS:
        if (param != 0 && param != 1) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
            return;
        }
        // Completeness takes no notice of it: nothing to flush or judge.
        defaults.fixed_sample_locations = static_cast<uint8_t>(param);
        return;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    // The new value is already stored here. A dirty framebuffer needs no second mark, and one with
    // attachments takes its render area from them, so its running frame need not be ended.
    if (fb->dirty != 0 || fb->attached_mask != 0) {
        return;
    }
    // The frame laid out with the old values is finished first.  Should
    // that fail, the framebuffer is still marked dirty: its frame manager
    // takes the new layout at its next use, whatever became of the old
    // frame.
    const int status = gles_framebuffer_flush(fb, 0);
    // A failed flush is only reported; returning here would skip the mark below and leave the old
    // layout in use.
    if (status != 0) {
        gles_set_internal_error(context, status);
    }
    // This has to follow the flush, because gles_framebuffer_flush returns early for a dirty
    // framebuffer and the old frame would not be sent.
    fb->dirty = 1;
}

int gles_get_framebuffer_parameteriv(gles_context* context, uint32_t target, uint32_t pname, int32_t* params)
{
    gles_framebuffer* fb = ApplicationFramebuffer(context, target);
    if (fb == nullptr) {
        return 0;
    }
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return 0;
    }
    const gles_framebuffer_defaults& defaults = fb->defaults;
    // The output is written only on the paths that return 1, so after a 0 the caller's variable
    // keeps its former value.
    switch (pname) {
    case GL_FRAMEBUFFER_DEFAULT_WIDTH:
        *params = defaults.width;
        return 1;
    case GL_FRAMEBUFFER_DEFAULT_HEIGHT:
        *params = defaults.height;
        return 1;
    case GL_FRAMEBUFFER_DEFAULT_LAYERS:
        *params = defaults.layers;
        return 1;
    case GL_FRAMEBUFFER_DEFAULT_SAMPLES:
        *params = defaults.samples_requested;
        return 1;
    case GL_FRAMEBUFFER_DEFAULT_FIXED_SAMPLE_LOCATIONS:
        *params = defaults.fixed_sample_locations;
        return 1;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return 0;
    }
}

int gles_get_multisamplefv(gles_context* context, uint32_t pname, uint32_t index, float* val)
{
    if (pname != GL_SAMPLE_POSITION) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return 0;
    }
    const uint32_t samples = gles_framebuffer_get_samples(context);
    // The index is unsigned, so this one comparison bounds it on both sides; with a sample count
    // of zero it rejects every index.
    if (index >= samples) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX);
        return 0;
    }
    const SamplePosition* pattern = PatternOf(samples);
    if (val == nullptr || pattern == nullptr) {
        return 0;
    }
    const gles_framebuffer* fb = context->framebuffers.draw_framebuffer;
    const float x = pattern[index].x;
    // The flip comes before the turn, and the two cannot be swapped: for orientation 1, flipping
    // first gives (-y, -x), flipping last would give (y, x).
    const float y = fb->y_flip != 0 ? -pattern[index].y : pattern[index].y;
    float first = x;
    float second = y;
    // The cases are quarter turns about the pixel centre: applying case 1 twice gives case 2,
    // three times case 3. Any other value leaves the position unturned.
    switch (fb->orientation) {
    case 1:
        first = y;
        second = -x;
        break;
    case 2:
        first = -x;
        second = -y;
        break;
    case 3:
        first = -y;
        second = x;
        break;
    default:
        break;
    }
    // Adding one half moves the origin from the pixel centre to its corner, so results lie between
    // 0 and 1. Sample 0 of four is (-0.125, -0.375); with orientation 1 and no flip it becomes
    // (-0.375, 0.125) and is returned as (0.125, 0.625).
    val[0] = first + 0.5f;
    val[1] = second + 0.5f;
    return 1;
}
