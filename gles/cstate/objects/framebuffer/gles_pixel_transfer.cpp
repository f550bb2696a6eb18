// Pixel transfers between buffers and surfaces.  A pack locks the buffer
// and records its write before the checks, acquires the storage for
// writing (a store still in use gets a new instance holding its old
// bytes), and a CPU job copies the surface region into the buffer memory
// once the surface's writers and the buffer's accesses are done.  An
// unpack job reads the buffer once its writers are done and converts the
// pixels into the surface through the context's upload object.
#include "gles/cstate/objects/framebuffer/gles_pixel_transfer.h"

#include <stdlib.h>

#include "gles/base/cmem.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_cpu_job.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_upload.h"
#include "gles/cstate/state/gles_context_records.h"

namespace {

// Job results: the conversion's out-of-memory answer, any other failure.
constexpr int kJobConversionFailed = 2;
constexpr int kJobFailed = 3;

// Staging pixels are packed without gaps at this size, so a row of 5 pixels takes 20 bytes.
constexpr uint32_t kRgb9e5Bytes = 4;

// The generic job has to stay the first member: Run and Abort get a gles_cpu_job pointer and cast
// it back to the whole TransferJob.
struct TransferJob {
    gles_cpu_job job;
    uint8_t pack;
    uint8_t rgb9e5_staging;
    cobj_format rgb9e5_format;
    gles_upload_object* upload;  // one reference; unpacks only
    uint32_t mode;
    gles_pixel_buffer_layout layout;
    cobj_surface_instance* buffer;  // one reference
    uint64_t buffer_offset;
    cobj_surface_view view;  // one reference on its instance
};

// Each pointer is cleared once released, so a second call finds nothing left to drop. A pack has
// no upload object and skips that part.
void DropReferences(TransferJob* transfer)
{
    if (transfer->buffer != nullptr) {
        cobj_surface_instance_release(transfer->buffer);
        transfer->buffer = nullptr;
    }
    if (transfer->view.instance != nullptr) {
        cobj_surface_instance_release(transfer->view.instance);
        transfer->view.instance = nullptr;
    }
    if (transfer->upload != nullptr) {
        gles_upload_object_release(transfer->upload);
        transfer->upload = nullptr;
    }
}

// The buffer memory as a linear image of the view's extent.
cobj_cpu_image BufferImage(const TransferJob* transfer, uint8_t* cpu)
{
    cobj_cpu_image image{};
    // The base is the first pixel, not the lowest address. For a flipped image of three 16-byte
    // rows, start is 32 and row_pitch_bits is -128, so the rows are found at 32, 16 and 0.
    image.base = reinterpret_cast<uint64_t>(cpu) + transfer->layout.start;
    image.x_step_bits = transfer->layout.x_step_bits;
    image.x_step_bytes = transfer->layout.x_step_bytes;
    image.y_step_bits = transfer->layout.row_pitch_bits;
    image.z_step_bytes = transfer->layout.image_pitch;
    image.format = transfer->layout.format;
    image.extent[0] = transfer->view.extent[0];
    image.extent[1] = transfer->view.extent[1];
    image.extent[2] = transfer->view.extent[2];
    return image;
}

// Converts the mapped pixels into the surface; a job status.
int Unpack(TransferJob* transfer, uint8_t* cpu)
{
    cobj_cpu_image image = BufferImage(transfer, cpu);
    uint8_t* staging = nullptr;
    if (transfer->rgb9e5_staging != 0) {
        // The cast makes the size products 64-bit. A 5 x 3 x 2 region gives rows of 20 bytes,
        // images of 60 and 120 bytes in all.
        const uint64_t row_bytes = static_cast<uint64_t>(image.extent[0]) * kRgb9e5Bytes;
        const uint64_t image_bytes = row_bytes * image.extent[1];
        const uint64_t bytes = image_bytes * image.extent[2];
        // An empty region gets no staging memory and leaves with the same status as a failed
        // allocation, before any conversion.
        staging = bytes != 0 ? static_cast<uint8_t*>(malloc(bytes)) : nullptr;
        if (staging == nullptr) {
            return 1;
        }
        const gles_rgb9e5_layout from{reinterpret_cast<const uint8_t*>(image.base),
                                      static_cast<uint32_t>(transfer->layout.x_step_bits),
                                      static_cast<uint64_t>(transfer->layout.row_pitch_bits) / 8,
                                      transfer->layout.image_pitch,
                                      image.extent[0],
                                      image.extent[1],
                                      image.extent[2]};
        const gles_rgb9e5_destination to{row_bytes, image_bytes};
        gles_pack_rgb9e5(&from, &to, bytes, staging);
        // From here on the image describes the staging copy instead of the buffer memory:
        // positive, gapless steps and the shared-exponent format. Only the extent is kept.
        image.base = reinterpret_cast<uint64_t>(staging);
        image.x_step_bits = static_cast<int32_t>(kRgb9e5Bytes * 8);
        image.x_step_bytes = kRgb9e5Bytes;
        image.y_step_bits = static_cast<int32_t>(row_bytes * 8);
        image.z_step_bytes = image_bytes;
        image.format = transfer->rgb9e5_format;
    }
    // The staging memory must outlive this call, as the image may point into it. Without staging
    // the pointer is null and the free does nothing.
    const int converted =
        gles_upload_object_convert(transfer->upload, &image, &transfer->view, static_cast<int>(transfer->mode));
    free(staging);
    // The converter's 0 stays 0, its 1 becomes kJobConversionFailed, and any other answer becomes
    // kJobFailed.
    return converted == 0 ? 0 : (converted == 1 ? kJobConversionFailed : kJobFailed);
}

// Drops what the job holds without moving a pixel; it is the same release that ends Run.
void Abort(gles_cpu_job* job)
{
    DropReferences(reinterpret_cast<TransferJob*>(job));
}

// The references taken at submission keep the buffer instance and the surface alive until this
// runs. Every path through it reaches the release at the end, whatever the status.
int Run(gles_cpu_job* job, cmar_event*)
{
    auto* transfer = reinterpret_cast<TransferJob*>(job);
    cobj_memory_copy* mapping = nullptr;
    // Failure is the starting assumption: a failed map or an unusable mapping changes nothing, and
    // only a finished copy or conversion replaces it.
    int status = kJobFailed;
    // The mapping begins at buffer_offset and covers layout.size bytes, so layout.start counts
    // from the transfer's offset and not from the start of the buffer.
    if (gles_buffer_instance_map(transfer->buffer, transfer->buffer_offset, transfer->layout.size, &mapping) == 0) {
        uint8_t* cpu = mapping->mapping.cpu;
        // The first pixel has to lie within the mapped bytes: with a 64-byte mapping, a start of
        // 60 passes and 64 does not.
        const bool inside = cpu != nullptr && transfer->layout.start < mapping->mapping.size;
        if (transfer->pack != 0) {
            cobj_memory_copy_mark_written(mapping);
            if (inside) {
                const cobj_cpu_image image = BufferImage(transfer, cpu);
                const int copied = cobj_surface_view_copy_to_memory(&image, &transfer->view);
                status = copied == 0 ? 0 : (copied == 1 ? kJobConversionFailed : kJobFailed);
            }
        } else if (inside) {
            // Has to precede the reads in Unpack, so that the CPU does not work from stale cached
            // bytes of the buffer.
            cmem_map_invalidate(&mapping->mapping);
            status = Unpack(transfer, cpu);
        }
    }
    // The mapping goes before the buffer reference, since it maps memory of that instance.
    cobj_memory_copy_release(mapping);
    DropReferences(transfer);
    return status;
}

// Compressed formats skip the offset alignment check. The range test comes first because a row
// outside the table must not index it; such a row is not exempt.
bool Exempt(uint32_t row)
{
    return row < GLES_FORMAT_ROWS && (gles_format_table[row].flags & GLES_FORMAT_COMPRESSED) != 0;
}

}  // namespace

// On success the caller submits its job under the still-held mutex and then calls
// gles_pack_buffer_end_write. On refusal it must not, as the mutex is already released. whole_out
// compares only lengths: a write as long as the store passes the range check only at offset 0.
int gles_pack_buffer_begin_write(gles_context* context, gles_context_buffer* record, uint32_t format_row,
                                 uint64_t length, uint64_t offset, int* whole_out)
{
    *whole_out = 0;
    gles_buffer* buffer = gles_buffer_of(record);
    pthread_mutex_lock(&buffer->header.mutex);
    // Another context may have changed the shared buffer; the size and mapping state tested below
    // must be the current ones.
    if (record->base.version != buffer->header.version) {
        gles_buffer_sync(record);
    }
    // Recorded before the checks: other contexts then re-synchronise even
    // when the write is refused, and never miss one that happens.
    buffer->version_before_write = buffer->header.version;
    buffer->written_offset = offset;
    buffer->written_size = length;
    // The previous version is saved before this bump, or it would already name the new one. The
    // bump also leaves this record behind the header, hence the syncs here on refusal and in
    // gles_pack_buffer_end_write.
    gles_buffer_bump_version(buffer);

    const uint64_t size = record->instance != nullptr ? record->size : 0;
    // The second check runs only if the first passes, so one error is recorded. With a type size
    // of 4, offset 8 is accepted and 6 refused; with a type size of 0 only offset 0 passes.
    bool ok = gles_pixel_buffer_check_range(context, record, length, offset, 1) != 0 &&
              gles_pixel_buffer_check_alignment(context, offset, gles_format_type_size(format_row),
                                                Exempt(format_row) ? 1 : 0, 1) != 0;
    // A mapped buffer may be written only if its storage was created for persistent mapping.
    if (ok && record->mapped != 0 && (record->storage_flags & GL_MAP_PERSISTENT_BIT_EXT) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
        ok = false;
    }
    if (!ok) {
        gles_buffer_sync(record);
        pthread_mutex_unlock(&buffer->header.mutex);
        return 0;
    }
    *whole_out = length == size ? 1 : 0;
    return 1;
}

// The sync has to happen before the unlock, while no other context can move the version again.
void gles_pack_buffer_end_write(gles_context_buffer* record, int resync)
{
    if (resync != 0) {
        gles_buffer_sync(record);
    }
    pthread_mutex_unlock(&gles_buffer_of(record)->header.mutex);
}

// Takes no lock itself, so it belongs between gles_pack_buffer_begin_write and
// gles_pack_buffer_end_write. The caller fills in buffer_offset, the layout and the surface side
// beforehand; the rest is set here.
int gles_pack_buffer_job_submit(gles_context* context, cdeps_tracker* surface_tracker, gles_context_buffer* record,
                                int whole, gles_pixel_transfer_request* request)
{
    int status = gles_sync_order_resource(context, &record->tracker);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return 0;
    }
    // A partial write into a store still in use keeps every old byte: the
    // new instance gets all of them, as the job may cover only a part.
    cobj_surface_instance* instance = nullptr;
    status = gles_buffer_acquire_storage(&record->tracker, gles_buffer_of(record)->storage, whole, nullptr, &instance);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return 0;
    }
    // The acquired instance may differ from the one the record held before, so the job must be
    // given this one.
    request->buffer_instance = instance;
    request->buffer_tracker = &record->tracker;
    request->surface_tracker = surface_tracker;
    request->pack = 1;
    const int submitted = gles_pixel_transfer_job_submit(context, request, nullptr);
    // Gives back the reference from the acquire on success and failure alike; a submitted job has
    // retained its own.
    cobj_surface_instance_release(instance);
    return submitted;
}

// The mutex is held from the checks through the submission, so the store that was measured is the
// one the job gets.
int gles_unpack_buffer_job_submit(gles_context* context, gles_context_buffer* record, uint64_t offset,
                                  gles_pixel_transfer_request* request, cmar_event** event_out)
{
    gles_buffer* buffer = gles_buffer_of(record);
    pthread_mutex_lock(&buffer->header.mutex);
    if (record->base.version != buffer->header.version) {
        gles_buffer_sync(record);
    }
    int result = 0;
    // Measured again under the lock: another context may have shrunk the
    // store since the command's checks, and the job must not read past it.
    if (record->instance == nullptr || !gles_buffer_range_inside(offset, request->buffer_layout.size, record->size)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INPUT_TOO_SMALL);
    } else if (record->mapped != 0 && (record->storage_flags & GL_MAP_PERSISTENT_BIT_EXT) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
    } else {
        // Borrowed from the record without a reference. The mutex keeps it in place until the
        // submission has retained it for the job.
        request->buffer_instance = record->instance;
        request->buffer_offset = offset;
        request->buffer_tracker = &record->tracker;
        request->pack = 0;
        result = gles_pixel_transfer_job_submit(context, request, event_out);
    }
    pthread_mutex_unlock(&buffer->header.mutex);
    return result;
}

int gles_pixel_transfer_job_submit(gles_context* context, const gles_pixel_transfer_request* request,
                                   cmar_event** event_out)
{
    if (event_out != nullptr) {
        *event_out = nullptr;
    }
    gles_upload_object* upload = nullptr;
    // Only an unpack converts through the upload object; a pack leaves the pointer null.
    if (request->pack == 0) {
        upload = gles_context_get_upload_object(context);
        if (upload == nullptr) {
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
            return 0;
        }
    }
    auto* transfer = reinterpret_cast<TransferJob*>(gles_cpu_job_create(context, sizeof(TransferJob), Run, 0));
    if (transfer == nullptr) {
        if (upload != nullptr) {
            gles_upload_object_release(upload);
        }
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return 0;
    }
    transfer->job.abort = Abort;
    // The job now owns the upload reference, so the failure branches below destroy the job and do
    // not release the object themselves.
    transfer->upload = upload;
    transfer->pack = request->pack;
    transfer->rgb9e5_staging = request->rgb9e5_staging;
    transfer->rgb9e5_format = request->rgb9e5_format;
    transfer->mode = request->mode;
    transfer->layout = request->buffer_layout;
    transfer->buffer = request->buffer_instance;
    // The request carries no references and the job can run after this call has returned, so it
    // needs its own on both instances.
    cobj_surface_instance_retain(transfer->buffer);
    transfer->buffer_offset = request->buffer_offset;
    transfer->view = request->surface_side;
    cobj_surface_instance_retain(transfer->view.instance);

    // The source is the side that is read: the surface for a pack, the buffer for an unpack.
    // Swapping them would make the job wait for the wrong accesses.
    cdeps_tracker* source = request->pack != 0 ? request->surface_tracker : request->buffer_tracker;
    cdeps_tracker* destination = request->pack != 0 ? request->buffer_tracker : request->surface_tracker;
    int status = gles_cpu_job_add_dependencies(source, destination, &transfer->job);
    if (status != 0) {
        // Adding may have failed halfway, so the undo is needed here too, and before the job its
        // entries refer to is destroyed.
        gles_cpu_job_undo_dependencies(source, destination, &transfer->job);
        gles_cpu_job_destroy(&transfer->job);
        gles_set_internal_error(context, status);
        return 0;
    }
    cmar_event* event = transfer->job.event;
    // Retained before submission, because a submitted job may run and be gone before this function
    // returns; after that point only the local pointer is used.
    cmar_event_retain(event);
    int submitted = 0;
    status = gles_cpu_job_submit(context, &transfer->job, &submitted);
    // This flag, not the status, tells who owns the job. While it is 0 the job is still ours to
    // undo and destroy.
    if (submitted == 0) {
        cmar_event_release(event);
        gles_cpu_job_undo_dependencies(source, destination, &transfer->job);
        gles_cpu_job_destroy(&transfer->job);
        // A job that was not taken must report a failure even when the status says 0.
        gles_set_internal_error(context, status != 0 ? status : GLES_STATUS_FAILED);
        return 0;
    }
    // The job is queued despite the error, so the error is recorded but the job is left alone and
    // the call still returns 1.
    if (status != 0) {
        gles_set_internal_error(context, status);
    }
    // The local reference passes to the caller if it asked for the event, and is dropped
    // otherwise.
    if (event_out != nullptr) {
        *event_out = event;
    } else {
        cmar_event_release(event);
    }
    return 1;
}
