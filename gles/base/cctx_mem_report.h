// The process's "gpu-mem-report" thread record.  Exposed so that callers
// can inspect its queue state; everything else goes through the cctx_mem_
// functions of cctx.h.
#ifndef GLES_BASE_CCTX_MEM_REPORT_H
#define GLES_BASE_CCTX_MEM_REPORT_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "gles/base/cutils.h"

struct cctx_mem_report {
    void (*destroy)(cctx_mem_report* report);
    int32_t refs;  // atomic; changed under static mutex 10
    pthread_mutex_t mutex;
    pthread_t thread;
    int32_t stop;
    int32_t posted;
    sem_t wake;
    cutils_uintmap pending_map;
    uint64_t queued;
    uint64_t completed;
    cutils_list pending;
    uint64_t length;
    uint64_t capacity;
    char* buffer;
};

// The process's report thread record, or null (read under static mutex 10).
cctx_mem_report* cctx_mem_report_instance(void);

#endif
