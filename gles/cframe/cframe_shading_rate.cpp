// The shading-rate image state of a frame manager.
#include "gles/cframe/cframe_shading_rate.h"

#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/desc/srd.h"
#include "umd/utils/secure/securec.h"

// The header gives the descriptor size as its own number, so this stops the build if the layout's
// size ever differs from it.
static_assert(CFRAME_SRD_BYTES == DescLayout::Srd::BYTES, "the state holds one descriptor");

namespace {

// One table serves all managers. The release store and acquire loads make a table filled before
// registration visible to other threads; while it is null, prepare unbinds and record_use records
// nothing.
const cframe_shading_rate_image_ops* g_image_ops = nullptr;

bool Active(const cframe_shading_rate_state& s)
{
    return s.used != 0 && s.bound != 0;
}

}  // namespace

void cframe_shading_rate_set_image_ops(const cframe_shading_rate_image_ops* ops)
{
    __atomic_store_n(&g_image_ops, ops, __ATOMIC_RELEASE);
}

void cframe_shading_rate_init(cframe_manager* manager)
{
    manager->shading_rate = cframe_shading_rate_state{};
}

// The flag accumulates: passing 0 never undoes an earlier 1, and only clear_used or init takes it
// back.
cframe_shading_rate_state* cframe_shading_rate_mark_used(cframe_manager* manager, uint8_t used)
{
    cframe_shading_rate_state* s = &manager->shading_rate;
    s->used = static_cast<uint8_t>(s->used | (used != 0 ? 1u : 0u));
    return s;
}

void cframe_shading_rate_clear_used(cframe_manager* manager)
{
    manager->shading_rate.used = 0;
}

// Only the pointer is stored, with no reference taken here. The descriptor is left for
// cframe_shading_rate_prepare to fill.
void cframe_shading_rate_bind(cframe_shading_rate_state* state, void* image, uint8_t region_size)
{
    if (image != nullptr) {
        state->image = image;
        state->bound = 1;
        state->region_size = region_size;
        return;
    }
    state->bound = 0;
    (void)memset_s(state->srd, sizeof(state->srd), 0, sizeof(state->srd));
}

void cframe_shading_rate_prepare(cframe_manager* manager)
{
    cframe_shading_rate_state& s = manager->shading_rate;
    if (!Active(s)) {
        return;
    }
    const cframe_shading_rate_image_ops* ops = __atomic_load_n(&g_image_ops, __ATOMIC_ACQUIRE);
    cframe_shading_rate_image image = {};
    // A missing image, missing operations, a failed description or an empty size all unbind.
    // Prepare must therefore run before cframe_shading_rate_job_flag, or the job could announce an
    // image that has no valid descriptor.
    if (s.image == nullptr || ops == nullptr || ops->describe == nullptr || ops->describe(s.image, &image) != 0 ||
        image.width == 0 || image.height == 0 || image.depth == 0) {
        s.bound = 0;
        return;
    }
    namespace Srd = DescLayout::Srd;
    DescLayout::Store<Srd::VrsImageBaseAddr>(s.srd, static_cast<unsigned long>(image.address));
    DescLayout::Store<Srd::VrsImageRowStride>(s.srd, image.row_stride);
    DescLayout::Store<Srd::VrsImageSurfaceStride>(s.srd, image.surface_stride);
    DescLayout::Store<Srd::VrsImageWidth>(s.srd, image.width);
    DescLayout::Store<Srd::VrsImageHeight>(s.srd, image.height);
    DescLayout::Store<Srd::VrsImageDepth>(s.srd, image.depth);
    DescLayout::Store<Srd::VrsImageLayout>(s.srd, image.layout & 1u);
}

// Writes 0 as well as 1, so a reused job does not keep an old flag.
void cframe_shading_rate_job_flag(cframe_manager* manager, uint8_t* job)
{
    DescLayout::Store<DescLayout::Rjd::VrsImageBound>(job, Active(manager->shading_rate) ? 1u : 0u);
}

int cframe_shading_rate_record_use(cframe_manager* manager)
{
    cframe_shading_rate_state& s = manager->shading_rate;
    const cframe_shading_rate_image_ops* ops = __atomic_load_n(&g_image_ops, __ATOMIC_ACQUIRE);
    if (!Active(s) || s.image == nullptr || ops == nullptr || ops->current == nullptr) {
        return 0;
    }
    cobj_surface_instance* instance = nullptr;
    cdeps_tracker* tracker = nullptr;
    // An image without current contents is not an error: there is nothing to record, so the frame
    // goes on.
    if (ops->current(s.image, &instance, &tracker) != 0 || instance == nullptr) {
        return 0;
    }
    const int status = cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, 0, instance, tracker, 0);
    // The reference handed out by current belongs to this function and is given back whether or
    // not the recording succeeded.
    cobj_surface_instance_release(instance);
    return status;
}
