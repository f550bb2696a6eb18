// CPU jobs of the GL objects: a function run on a worker thread of the job
// dispatcher once the events it waits for have completed, ordered against
// GPU work through the resources' dependency trackers.  Buffer copies run
// as such jobs.
#ifndef GLES_CSTATE_DRAW_GLES_CPU_JOB_H
#define GLES_CSTATE_DRAW_GLES_CPU_JOB_H

#include <pthread.h>
#include <stdint.h>

struct cdeps_tracker;
struct cmar_client;
struct cmar_event;
struct cmar_event_list;
struct cmar_job;
struct cmar_queue;
struct gles_context;
struct gles_cpu_job_state;

struct gles_cpu_job;
// The job body: 0, or a status (1 out of GPU memory, others failures).
typedef int (*gles_cpu_job_run_fn)(gles_cpu_job* job, cmar_event* event);

struct gles_cpu_job {
    cmar_client* slot;
    cmar_event_list* waits;
    cmar_event_list* result;
    cmar_event* event;
    gles_cpu_job_run_fn run;
    uint8_t flag;
    // Releases what the payload holds when the job never runs.
    void (*abort)(gles_cpu_job* job);
    cmar_job* job;
    gles_cpu_job_state* owner;
};

// A context's job queue and its count of jobs not yet cleaned up.
struct gles_cpu_job_state {
    cmar_queue* queue;
    pthread_mutex_t mutex;
    pthread_cond_t idle;
    uint32_t outstanding;
    uint8_t ready;
    // Set (atomically) when a job of the context failed; the context's
    // next command records it.
    uint8_t failed;
};

// A zeroed job of `size` bytes (the fields above first), or null.
gles_cpu_job* gles_cpu_job_create(gles_context* context, uint64_t size, gles_cpu_job_run_fn run, uint8_t flag);
void gles_cpu_job_destroy(gles_cpu_job* job);
int gles_cpu_job_add_dependencies(cdeps_tracker* source, cdeps_tracker* destination, gles_cpu_job* job);
int gles_cpu_job_submit(gles_context* context, gles_cpu_job* job, int* submitted_out);
// Undoes the ordering of a job that was not submitted: the accesses it
// took over from the destination's tracker are waited for, and the job
// leaves both trackers, so that later accesses neither miss them nor wait
// for a job that never runs.
void gles_cpu_job_undo_dependencies(cdeps_tracker* source, cdeps_tracker* destination, gles_cpu_job* job);
// Waits until every job the context submitted has run and been cleaned
// up; what glFinish waits for of the context's CPU work.
void gles_cpu_jobs_wait(gles_context* context);

// Records GL_OUT_OF_MEMORY for a job of the context that failed since the
// last command, under the first-error rule.
void gles_cpu_jobs_report_failure(gles_context* context);

// Context module row of the job queue.
int gles_queue_module_init(gles_context* context);
void gles_queue_module_term(gles_context* context);

#endif
