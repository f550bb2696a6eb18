// glCopyBufferSubData: validated here, carried out by a CPU job that runs
// once the source's pending writers and the destination's pending
// accesses have completed, so the calling thread never waits for the GPU.
#include <string.h>

#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_cpu_job.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_context_records.h"

namespace {

// Carries a buffer-to-buffer copy from validation to a deferred job. gles_copy_buffer_sub_data
// checks the source and then the destination through CheckSide, acquires a destination instance,
// fills a CopyJob and submits it with dependencies on the trackers involved. Run later maps the
// two ranges, copies the bytes and drops the job's instance references; Abort drops them for a job
// that ends without running. Each check happens under the shared record's mutex, and the
// destination's stays held until the write is recorded, so other contexts see the acquired
// instance and the new version together.
struct CopyJob {
    // Has to stay the first member, because Run and Abort cast the gles_cpu_job pointer straight
    // back to a CopyJob.
    gles_cpu_job job;
    cobj_surface_instance* source;
    uint64_t source_offset;
    cobj_surface_instance* destination;
    uint64_t destination_offset;
    uint64_t size;
};

// Gives back the two references the job owns. Each pointer is cleared after its release, so a
// second call finds nothing left to drop.
void DropInstances(CopyJob* copy)
{
    if (copy->source != nullptr) {
        cobj_surface_instance_release(copy->source);
        copy->source = nullptr;
    }
    if (copy->destination != nullptr) {
        cobj_surface_instance_release(copy->destination);
        copy->destination = nullptr;
    }
}

void Abort(gles_cpu_job* job)
{
    DropInstances(reinterpret_cast<CopyJob*>(job));
}

// Each step runs only if the one before it succeeded, and the first failure becomes the job's
// status. The references are dropped on every path, after the mappings made from those instances
// have been released.
int Run(gles_cpu_job* job, cmar_event*)
{
    auto* copy = reinterpret_cast<CopyJob*>(job);
    cobj_memory_copy* to = nullptr;
    cobj_memory_copy* from = nullptr;
    int status = gles_buffer_instance_map(copy->destination, copy->destination_offset, copy->size, &to);
    if (status == 0) {
        status = gles_buffer_instance_map(copy->source, copy->source_offset, copy->size, &from);
    }
    if (status == 0) {
        status = cobj_buffer_copy(from, to);
    }
    cobj_memory_copy_release(from);
    cobj_memory_copy_release(to);
    DropInstances(copy);
    return status;
}

// The source or destination checks under the record's mutex; false after
// recording the error.
bool CheckSide(gles_context* context, gles_context_buffer* record, uint64_t offset, uint64_t size)
{
    // The caller holds the shared mutex, so the version compared here and the size used below
    // cannot change between the checks.
    gles_buffer* buffer = gles_buffer_of(record);
    if (record->base.version != buffer->header.version) {
        gles_buffer_sync(record);
    }
    // Persistent storage may be copied while it is mapped; any other mapping refuses the copy.
    if (record->mapped != 0 && (record->storage_flags & GL_MAP_PERSISTENT_BIT_EXT) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
        return false;
    }
    // A buffer without storage counts as zero bytes long. With a total of 256, offset 200 and size
    // 56 pass, while size 57 fails because just 56 bytes remain.
    const uint64_t total = record->instance != nullptr ? record->size : 0;
    if (!gles_buffer_range_inside(offset, size, total)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_RANGE_BEYOND_BUFFER);
        return false;
    }
    return true;
}

}  // namespace

void gles_copy_buffer_sub_data(gles_context* context, GLenum read_target, GLenum write_target, GLintptr read_offset,
                               GLintptr write_offset, GLsizeiptr size)
{
    // A held draw reads the contents it was issued with.
    gles_draw_flush_deferred_cb(context);
    gles_context_buffer* source = gles_get_bound_buffer_checked(context, read_target);
    if (source == nullptr) {
        return;
    }
    gles_context_buffer* destination = gles_get_bound_buffer_checked(context, write_target);
    if (destination == nullptr) {
        return;
    }
    if (size < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NEGATIVE);
        return;
    }
    if (read_offset < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OFFSET_NEGATIVE);
        return;
    }
    const auto length = static_cast<uint64_t>(size);
    const auto from = static_cast<uint64_t>(read_offset);
    gles_buffer* read_buffer = gles_buffer_of(source);
    pthread_mutex_lock(&read_buffer->header.mutex);
    // The source's mutex is released before the destination's is taken. The two are therefore not
    // held together, and a buffer copied onto itself is not locked twice.
    const bool source_ok = CheckSide(context, source, from, length);
    pthread_mutex_unlock(&read_buffer->header.mutex);
    if (!source_ok) {
        return;
    }
    const bool same = source == destination;
    if (same) {
        // Two ranges of equal size in one buffer overlap when their starts are closer than that
        // size. Reading at 0 and writing at 64 with size 100 is refused; writing at 100 is
        // accepted.
        const int64_t distance = write_offset - read_offset;
        if ((distance < 0 ? -distance : distance) < size) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_COPY_RANGES_OVERLAP);
            return;
        }
    } else {
        if (source->instance == nullptr) {
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_GPU_MEMORY);
            return;
        }
        if (gles_sync_order_resource(context, &source->tracker) != 0) {
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
            return;
        }
    }
    if (write_offset < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OFFSET_NEGATIVE);
        return;
    }
    const auto to = static_cast<uint64_t>(write_offset);
    gles_buffer* write_buffer = gles_buffer_of(destination);
    pthread_mutex_lock(&write_buffer->header.mutex);
    // The check comes before the test for zero length, so an empty copy still reports a mapped
    // destination or an offset beyond the store, and otherwise ends here without a new version.
    if (!CheckSide(context, destination, to, length) || length == 0) {
        pthread_mutex_unlock(&write_buffer->header.mutex);
        return;
    }
    // The job exists before the destination changes: a failure from here
    // on leaves the destination's instance, contents and version as they
    // were.
    auto* copy = reinterpret_cast<CopyJob*>(gles_cpu_job_create(context, sizeof(CopyJob), Run, 0));
    if (copy == nullptr) {
        pthread_mutex_unlock(&write_buffer->header.mutex);
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return;
    }
    copy->job.abort = Abort;
    if (gles_sync_order_resource(context, &destination->tracker) != 0) {
        gles_cpu_job_destroy(&copy->job);
        pthread_mutex_unlock(&write_buffer->header.mutex);
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return;
    }
    // A store still in use gets a new instance holding all of its bytes,
    // even for a copy over the whole store, so that nothing is lost should
    // the copy job not run.
    cobj_surface_instance* target = nullptr;
    int status = gles_buffer_acquire_storage(&destination->tracker, write_buffer->storage, 0, nullptr, &target);
    if (status != 0) {
        gles_cpu_job_destroy(&copy->job);
        pthread_mutex_unlock(&write_buffer->header.mutex);
        gles_set_internal_error(context, status);
        return;
    }
    // The record is not synced until the end, so for a copy within one buffer this is still the
    // instance from before the acquire, which holds the bytes to read. The job needs a reference
    // of its own, as the record may move on before Run.
    copy->source = source->instance;
    cobj_surface_instance_retain(copy->source);
    copy->source_offset = from;
    // The reference that came with the acquire passes to the job, so there is no retain here.
    copy->destination = target;
    copy->destination_offset = to;
    copy->size = length;
    // For a copy within one buffer the destination's tracker already covers the source, so it is
    // not listed a second time as a read.
    cdeps_tracker* read_tracker = same ? nullptr : &source->tracker;
    status = gles_cpu_job_add_dependencies(read_tracker, &destination->tracker, &copy->job);
    int submitted = 0;
    if (status == 0) {
        status = gles_cpu_job_submit(context, &copy->job, &submitted);
    }
    // Whether the job was submitted decides the way out, not the status. An unsubmitted job has
    // its dependencies undone before it is destroyed; a submitted one will write, so even with an
    // error status the write is recorded below.
    if (submitted == 0) {
        gles_cpu_job_undo_dependencies(read_tracker, &destination->tracker, &copy->job);
        gles_cpu_job_destroy(&copy->job);
        pthread_mutex_unlock(&write_buffer->header.mutex);
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return;
    }
    if (status != 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
    write_buffer->version_before_write = write_buffer->header.version;
    write_buffer->written_offset = to;
    write_buffer->written_size = length;
    gles_buffer_bump_version(write_buffer);
    gles_buffer_sync(destination);
    pthread_mutex_unlock(&write_buffer->header.mutex);
}
