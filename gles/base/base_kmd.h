// The kernel device layer of libzentgl: the GPU device node, the interface
// version and GPU checks, the GPU properties, the staged base-context
// set-up, the kernel context and its address window, and the wrappers of
// the queue, semaphore-area, fence, event and memory requests.
#ifndef GLES_BASE_BASE_KMD_H
#define GLES_BASE_BASE_KMD_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

struct cctx_context;

struct base_device {
    int fd;
};

struct base_version {
    uint16_t major;
    uint16_t minor;
};

struct base_gpu_props {
    uint32_t product_id;
    uint16_t status;
    uint16_t minor_revision;
    uint16_t major_revision;
    uint16_t compiler_word;
    uint64_t k8;
    uint8_t k2_low;
    uint8_t k2_high;
    uint32_t k7;
    uint32_t product_word;
    uint64_t k3;
    uint32_t k2;
    uint32_t k5;
    uint32_t raw_id;
    uint32_t k7_again;
    uint32_t k6;
    uint32_t constant31;
    uint32_t k1;
    uint32_t constant_one_a;
    uint32_t constant_one_b;
    uint32_t constant_one_c;
    uint16_t compute_word;
};

struct base_context {
    uint64_t dispatch_word;
    pthread_mutex_t job_mutex;
    base_device device;
    uint32_t attempt_word;
    uint32_t profiling;
    uint32_t attempt_word2;
    uint32_t init_flags;
    base_gpu_props props;
    pthread_mutex_t device_mutex;
};

// Device node.
// Results of base_device_open.
enum {
    BASE_DEVICE_OPENED = 0,
    BASE_DEVICE_VERSION_MISMATCH = 1,
    BASE_DEVICE_OPEN_FAILED = 2,
};
int base_device_open(uint32_t index, base_version* version, base_device* device);
void base_device_close(base_device* device);
int base_device_get_fd(const base_device* device);
int base_device_fd(const cctx_context* context);
int base_interface_version_query(base_device* device, base_version* version);
int base_gpu_check(const base_gpu_props* props, int report, uint32_t index);
int base_gpu_props_query(base_device* device, base_gpu_props* props);
const char* base_gpu_name(const cctx_context* context);
const base_gpu_props* base_gpu_props_of(const cctx_context* context);
uint16_t base_gpu_prop_compute_word(const cctx_context* context);
uint32_t base_gpu_product_id(const cctx_context* context);
uint16_t base_gpu_prop_compiler_word(const cctx_context* context);
// The GPU's disjoint-event counter: 0 with the counter, else a failure.
// The kernel keeps no such counter; its query succeeds without a value,
// so the counter reads 0.
int base_read_disjoint_count(const cctx_context* context, uint32_t* out);

// Base context and the BASE module row.
int base_context_init(cctx_context* context, uint32_t flags);
void base_context_term(cctx_context* context);
int base_module_init(cctx_context* context);
void base_module_term(cctx_context* context);
int base_kernel_context_configure(base_device* device, uint32_t value);
int base_kernel_context_release(base_device* device);

// Command queues, semaphore area, fences and events.
struct base_queue_create_in {
    uint32_t kind;
    uint32_t zero;
    uint32_t ring_bytes;
};
struct base_queue_create_out {
    uint32_t queue_id;
    uint64_t control_offset;
    uint64_t status_offset;
    uint64_t ring_offset;
};
int base_queue_create(cctx_context* context, const base_queue_create_in* in, base_queue_create_out* out);
int base_queue_destroy(cctx_context* context, uint32_t queue_id);
int base_queue_kick(cctx_context* context, uint32_t queue_id);
int base_queue_recover(cctx_context* context, uint32_t queue_id);
int base_sem_area_create(cctx_context* context, uint32_t size, void** address);
struct base_sem_area {
    void* address;
    uint32_t size;
};
int base_sem_area_destroy(cctx_context* context, const base_sem_area* area);
int base_msync_wait(cctx_context* context, const void* record24);
int base_msync_trigger(cctx_context* context, const void* record32, uint32_t* result);
int base_job_deps_submit(cctx_context* context, const void* deps);
struct base_hold_token {
    uint32_t token;
    uint32_t value;
};
int base_set_hold_token(cctx_context* context, const base_hold_token* hold);
int base_set_top_notify(cctx_context* context, uint32_t value);
struct base_event_fd {
    uint64_t pair[2];
    uint32_t token;
    int32_t fd;
};
int base_event_fd_attach(cctx_context* context, const base_event_fd* event);
int base_event_fd_export(cctx_context* context, base_event_fd* event);
int base_event_fd_detach(cctx_context* context, const base_event_fd* event);
size_t base_event_read(cctx_context* context, void* buffer, size_t count);

struct base_fence_timeline {
    int id;
};
struct base_fence {
    int fd;
    int timeline_id;
    int armed;
};
int base_fence_timeline_init(cctx_context* context, base_fence_timeline* timeline);
int base_fence_init(const base_fence_timeline* timeline, base_fence* fence);
void base_fence_arm(base_fence* fence);
void base_fence_close(base_fence* fence);
void base_fence_fd_reset(int* slot);
int base_fd_dup(const int* fd);
int base_fence_import_fd(cctx_context* context, base_fence* fence, int fd);
int base_query_counter(cctx_context* context, uint64_t* out);

// Passes the caller's word through unchanged.
int base_queue_word_07(cctx_context* context, uint32_t value);
int base_query_word(cctx_context* context, uint32_t* out);
int base_mem_translate(cctx_context* context, uint64_t first, uint64_t second, uint64_t* out);
// Follows a job chain in GPU memory from gpu_address through the next-job
// field of each 64-byte job header, reading each header through a
// read-only mapping of its page that is unmapped again; calls visit with
// each job's address and header.  Stops at 0, at an address seen before or
// after 65,536 jobs.  Returns the number of jobs visited, or -3 when a
// header cannot be mapped.
#define BASE_JOB_HEADER_BYTES 64u
typedef void (*base_chain_visit)(void* user, uint64_t address, const uint8_t* header);
int64_t base_chain_walk(cctx_context* context, uint64_t gpu_address, base_chain_visit visit, void* user);
// Sends up to seven {value, key} pairs with the fixed keys in their order.
int base_event_keys(cctx_context* context, const uint32_t* values, uint32_t count);
int base_unsupported(cctx_context* context);
void base_word_bit31(uint32_t* word, int set);
int base_cmar_event_wait(cctx_context* context, uint32_t* status);
int base_version_string(char* buffer, size_t length);

// Kernel memory requests.
struct base_mem_request {
    uint64_t pages;
    uint64_t committed_pages;
    uint64_t extent_pages;
    uint64_t reserved;
    uint64_t flags;
};
struct base_mem_import_request {
    uint32_t type;
    const int* fd;
    uint64_t flags;
};
struct base_mem_alias_entry {
    uint64_t address;
    uint64_t page_offset;
    uint64_t pages;
};
struct base_mem_alias_request {
    uint64_t word;  // the stride: pages each entry occupies in the alias
    uint64_t count;
    const base_mem_alias_entry* entries;
};

uint64_t base_mem_attributes(uint64_t flags);
uint64_t base_mem_alloc(cctx_context* context, const base_mem_request* request);
uint64_t base_mem_import(cctx_context* context, uint32_t type, const int* fd, uint64_t flags, uint64_t* pages);
uint64_t base_mem_import_desc(cctx_context* context, const base_mem_import_request* request, uint64_t* pages);
void base_mem_free(cctx_context* context, uint64_t handle, uint64_t pages);
int base_mem_kernel_free(cctx_context* context, uint64_t address);
int base_mem_commit(cctx_context* context, uint64_t address, uint64_t pages);
int base_mem_query(cctx_context* context, uint64_t address, uint64_t* out);
int base_mem_query_flags(cctx_context* context, uint64_t address, uint32_t* flags);
int base_mem_query_size(base_device* device, uint64_t address, uint64_t* bytes);
int base_mem_query_all(base_device* device, uint32_t count, const uint64_t* addresses);
void* base_mem_map(cctx_context* context, uint64_t handle, uint64_t first_page, uint64_t count);
void base_mem_unmap(cctx_context* context, uint64_t handle, void* address, uint64_t count);
uint64_t base_mem_alias(cctx_context* context, const base_mem_alias_request* request, uint64_t* out_word);
// Maps `count` pages of a kernel memory handle read-only, cleans (or, with
// `invalidate`, invalidates) the data cache over them and synchronises them
// with the kernel; the caller unmaps with base_mem_unmap.  Null on failure.
void* base_mem_map_readonly_sync(cctx_context* context, uint64_t handle, uint64_t first_page, uint64_t count,
                                 int invalidate);
// Data-cache clean / invalidate to the point of coherency by 64-byte line,
// followed by a full-system barrier.
void base_cache_clean(const void* cpu, uint64_t length);
void base_cache_invalidate(const void* cpu, uint64_t length);
void base_mem_sync(cctx_context* context, uint64_t address, const void* pointer, uint64_t size);
void base_mem_sync_reverse(cctx_context* context, uint64_t address, const void* pointer, uint64_t size);
int base_mem_report_submit(cctx_context* context, const char* text, uint64_t length);
int base_mem_change_attr(cctx_context* context, uint64_t handle, uint64_t value, uint64_t mask);

#endif
