// Hardware-counter sampling and its dump files.
#include "gles/base/gles_status.h"
#include "gles/cframe/jobs/cframe_hwc.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cmar/cmar.h"
#include "umd/utils/secure/securec.h"

namespace {

// Decides when a job chain carries counter jobs, builds and links those jobs, and writes the
// counters they gathered to a text file once the chain's event completes. The decisions read two
// capability bytes and the counter settings. Insertion comes before submission and attachment
// after it: the attach step finds counter jobs by their type, copies them to malloc'd memory and
// hands the copies to an event callback, which dumps and then frees them. The copies carry the
// buffer addresses, so freeing a copy also frees its buffer. The frame number and the swap marker
// are shared between threads and change under one lock.
constexpr uint32_t kFormOptions = 1;
constexpr uint32_t kCapabilitySampling = 7;   // 0xF410
constexpr uint32_t kCapabilityChainEnds = 8;  // 0xF411
constexpr uint32_t kBufferAlignLog2 = 6;
// 3856 - 16 = 3840, which equals CFRAME_HWC_DUMP_MAX, so even the longest permitted dump stops
// short of the handle.
constexpr uint32_t kHandleOffset = CFRAME_HWC_BUFFER_BYTES - 16u;
// The longest file name fits: 31 directory characters, 8 for "/hwc_set", 2 for a set up to 31, 6
// for "_frame", 10 digits and 4 for ".hex" make 61 plus the terminator.
constexpr uint32_t kNameBytes = 64;
// A value prints as at most 10 digits plus a colon and a space, so a line of 64 values needs at
// most 768 characters.
constexpr uint32_t kLineBytes = 1000;
constexpr uint32_t kWordsPerLine = 64;
constexpr uint32_t kSetMask = 0x1F;
// The select byte holds the set in bits 0 to 4, these two bits at 5 and 6, and the dump flag in
// bit 7.
constexpr uint8_t kSelectBits = 3u << 5;
constexpr uint8_t kDumpFlag = 0x80;
// The kPayload values are byte offsets into the counter job itself, not into its buffer.
constexpr uint32_t kPayloadBuffer = 32;
constexpr uint32_t kPayloadAllOnes = 40;
constexpr uint32_t kPayloadMask = 48;
constexpr uint32_t kPayloadSelect = 56;
constexpr uint64_t kAddressMask = (1ull << 48) - 1;

// The frame number and the swap marker change from the submitting thread
// and from the swap; both, and the counter configuration they are read
// with, go under this lock.
pthread_mutex_t g_frame_lock = PTHREAD_MUTEX_INITIALIZER;

const cinstr_counter_dump& config_of(cctx_context* context)
{
    return context->settings.counter_dump;
}

// Tells whether the settings, rather than a capability alone, drive sampling; the switches and the
// option word count only when this holds.
bool options_form(cctx_context* context)
{
    const cinstr_counter_dump& dump = config_of(context);
    return dump.enabled != 0 && dump.form == kFormOptions;
}

bool capability(cctx_context* context, uint32_t byte)
{
    return __atomic_load_n(&context->gl.vendor_capabilities[byte], __ATOMIC_ACQUIRE) != 0;
}

uint64_t get_u64(const uint8_t* at)
{
    uint64_t value;
    memcpy(&value, at, sizeof(value));
    return value;
}

// The counter buffer's heap handle lives in its last 16 bytes, so that the
// buffer is freed from its address alone.
void free_buffer(uint64_t address)
{
    // A job whose buffer allocation failed has no buffer to give back.
    if (address == 0) {
        return;
    }
    // The handle is copied out first because it lies inside the memory that the free gives up.
    cmem_handle handle;
    memcpy(&handle, reinterpret_cast<const uint8_t*>(address) + kHandleOffset, sizeof(handle));
    cmem_handle_free(&handle);
}

// Heap-allocated state of one pending dump. It owns the copies, and through them the counter
// buffers; the context is only borrowed and has to outlive the event.
struct dump_list {
    cctx_context* context;
    cframe_hwc_dump_config config;
    uint32_t frame_number;
    uint8_t* copies;
};

// Runs on completion and frees the list whatever the status is; only the writing of files depends
// on success.
void dump_callback(cmar_event*, int32_t status, void* data)
{
    dump_list* list = static_cast<dump_list*>(data);
    for (uint8_t* copy = list->copies; copy != nullptr; copy = cframe_job_next(copy)) {
        const uint64_t buffer = get_u64(copy + kPayloadBuffer) & kAddressMask;
        // The counter job in front of a chain has its dump flag clear, so its buffer is freed
        // below without being written.
        if (status == 0 && (copy[kPayloadSelect] & kDumpFlag) != 0 && buffer != 0 && list->config.length != 0) {
            // The CPU reads the buffer through its address next, so the GPU's writes are
            // synchronised first.
            base_mem_sync(list->context, buffer, reinterpret_cast<const void*>(buffer), list->config.length);
            cframe_hwc_dump_write(&list->config, copy, list->frame_number);
        }
    }
    cframe_hwc_jobs_free(list->copies);
    free(list);
}

}  // namespace

int cframe_hwc_program_samples(cctx_context* context)
{
    return options_form(context) ? 1 : 0;
}

int cframe_hwc_chain_enabled(cctx_context* context, uint32_t kind)
{
    // The capability overrides the settings and the kind: even a kind the switch does not know
    // gets 1.
    if (capability(context, kCapabilitySampling)) {
        return 1;
    }
    if (!options_form(context)) {
        return 0;
    }
    const cinstr_counter_dump& dump = config_of(context);
    switch (kind) {
    case CFRAME_HWC_KIND_MAIN:
        return dump.switches[0] != 0 ? 1 : 0;
    case CFRAME_HWC_KIND_AUX:
        return dump.switches[1] != 0 ? 1 : 0;
    // Fragment chains have no switch of their own; the options form is enough.
    case CFRAME_HWC_KIND_FRAGMENT:
        return 1;
    default:
        return 0;
    }
}

int cframe_hwc_chain_ends_only(cctx_context* context)
{
    return capability(context, kCapabilityChainEnds) || (options_form(context) && config_of(context).option_enable != 0)
               ? 1
               : 0;
}

// In chain-ends-only mode the answer comes from the job's next link, so it is meaningful only once
// the chain is linked.
int cframe_hwc_is_sample_point(cctx_context* context, const uint8_t* job)
{
    return cframe_hwc_chain_ends_only(context) == 0 || cframe_job_next(job) == nullptr ? 1 : 0;
}

int cframe_hwc_sample_after_job(cctx_context* context, uint32_t depth, uint32_t slice, uint32_t last)
{
    const bool sampling = capability(context, kCapabilitySampling);
    const bool configured = options_form(context);
    if (!sampling && !(configured && config_of(context).switches[1] != 0)) {
        return 0;
    }
    const bool ends_only = configured ? cframe_hwc_chain_ends_only(context) != 0 : capability(context, kCapabilityChainEnds);
    if (!ends_only) {
        return 1;
    }
    // With depth 3, slices 1 to 4 pass and 5 does not. Slice 0 wraps to the largest unsigned value
    // and so fails for any smaller depth.
    return last != 0 && slice - 1u <= depth ? 1 : 0;
}

void cframe_hwc_dump_config_of(cctx_context* context, cframe_hwc_dump_config* out)
{
    memset(out, 0, sizeof(*out));
    const cinstr_counter_dump& dump = config_of(context);
    const bool configured = options_form(context);
    const char* directory = configured && dump.dump_path[0] != '\0' ? dump.dump_path : CFRAME_HWC_DEFAULT_DIRECTORY;
    // A path that does not fit the 32-byte field leaves an empty directory rather than a shortened
    // one.
    if (strcpy_s(out->directory, sizeof(out->directory), directory) != 0) {
        out->directory[0] = '\0';
    }
    out->set = dump.counter_index & kSetMask;
    // Without the options form the length follows the GPU's compute word: 8 gives 12 * 256 = 3072
    // bytes and 11 gives exactly the 3840 maximum. A larger word gives a length that
    // cframe_hwc_dump_write turns away.
    out->length = configured ? dump.counter_block_word
                             : (static_cast<uint32_t>(base_gpu_prop_compute_word(context)) + 4u) * 256u;
}

uint8_t* cframe_hwc_job_create(cctx_context* context, cframe_frame* frame, uint32_t index, uint32_t dump)
{
    uint8_t* job = cframe_job_make(frame, Kmd::GLES_JOB_COUNTER, index);
    if (job == nullptr) {
        return nullptr;
    }
    Kmd::GlesCmdPut(job, Kmd::GLES_JOB_BARRIER, 1);
    cframe_module_state* state = context->cframe;
    cmem_handle handle = {};
    // Without a buffer the job is still returned and can be linked, but none of the payload below
    // is written.
    if (state == nullptr || cmem_heap_alloc(&state->counter_memory, &handle, CFRAME_HWC_BUFFER_BYTES, kBufferAlignLog2) != 0) {
        return job;
    }
    const uint64_t address = handle.address & kAddressMask;
    auto* cpu = reinterpret_cast<uint8_t*>(address);
    memset(cpu, 0, CFRAME_HWC_BUFFER_BYTES);
    // Stored after the memset, which would otherwise wipe it; free_buffer reads it back from here.
    memcpy(cpu + kHandleOffset, &handle, sizeof(handle));
    __builtin___clear_cache(reinterpret_cast<char*>(cpu), reinterpret_cast<char*>(cpu + CFRAME_HWC_BUFFER_BYTES));
    memcpy(job + kPayloadBuffer, &address, sizeof(address));
    memset(job + kPayloadAllOnes, 0xFF, 8);
    job[kPayloadMask] = 0xFF;
    job[kPayloadMask + 1] = 0xFF;
    // Set 2 gives 0x62 without the dump flag and 0xE2 with it.
    job[kPayloadSelect] = static_cast<uint8_t>((config_of(context).counter_index & kSetMask) | kSelectBits |
                                               (dump != 0 ? kDumpFlag : 0));
    return job;
}

// Rebuilds the chain's bookkeeping from its links, since the caller has only the head, then lets
// cframe_hwc_insert_jobs do the work. A null result tells the caller to go on using the old head.
uint8_t* cframe_counter_wrap_chain(cctx_context* context, cframe_frame* frame, uint8_t* head)
{
    if (head == nullptr || cframe_hwc_chain_enabled(context, CFRAME_HWC_KIND_AUX) == 0) {
        return nullptr;
    }
    cframe_job_chain counted = {};
    counted.first_job = head;
    counted.next_index = 1;
    for (uint8_t* job = head; job != nullptr; job = cframe_job_next(job)) {
        const uint32_t index = static_cast<uint32_t>(cframe_job_get_field(job, Kmd::GLES_JOB_INDEX));
        // Tracks one past the highest index seen, whatever the link order: indices 17, 9, 1 give
        // 18.
        counted.next_index = index >= counted.next_index ? index + 1u : counted.next_index;
        counted.last_job = job;
        counted.job_count += 1;
    }
    counted.next_index = counted.next_index > Kmd::GLES_JOB_INDEX_LAST ? 1u : counted.next_index;
    return cframe_hwc_insert_jobs(context, frame, &counted) != 0 ? counted.first_job : nullptr;
}

// Turns A, B into H, A, C1, B, C2, or into H, A, B, C2 in chain-ends-only mode. A counter job that
// cannot be made is left out and the chain stays linked around it.
uint32_t cframe_hwc_insert_jobs(cctx_context* context, cframe_frame* frame, cframe_job_chain* chain)
{
    uint8_t* old_first = chain->first_job;
    uint32_t inserted = 0;
    uint8_t* head = cframe_hwc_job_create(context, frame, chain->next_index, 0);
    if (head != nullptr) {
        // Indices run from 1 to the last one and then start again at 1; 0 is not handed out here.
        chain->next_index = chain->next_index >= Kmd::GLES_JOB_INDEX_LAST ? 1 : chain->next_index + 1;
        cframe_job_link(head, old_first);
        chain->first_job = head;
        chain->job_count += 1;
        // In an empty chain the front job is the tail as well.
        if (chain->last_job == nullptr || old_first == nullptr) {
            chain->last_job = head;
        }
        ++inserted;
    }
    const bool ends_only = cframe_hwc_chain_ends_only(context) != 0;
    for (uint8_t* job = old_first; job != nullptr;) {
        // Read before relinking, so the walk goes on to the next original job and does not put a
        // counter job after a counter job.
        uint8_t* next = cframe_job_next(job);
        if (!ends_only || next == nullptr) {
            uint8_t* counter = cframe_hwc_job_create(context, frame, chain->next_index, 1);
            if (counter != nullptr) {
                chain->next_index = chain->next_index >= Kmd::GLES_JOB_INDEX_LAST ? 1 : chain->next_index + 1;
                cframe_job_link(counter, next);
                cframe_job_link(job, counter);
                chain->job_count += 1;
                ++inserted;
                if (next == nullptr) {
                    chain->last_job = counter;
                }
            }
        }
        job = next;
    }
    return inserted;
}

uint8_t* cframe_hwc_jobs_copy(const uint8_t* first)
{
    uint8_t* head = nullptr;
    uint8_t* tail = nullptr;
    for (const uint8_t* job = first; job != nullptr; job = cframe_job_next(job)) {
        // Other job types are passed over, so the list keeps just the counter jobs, in chain
        // order.
        if (Kmd::GlesCmdGet(job, Kmd::GLES_JOB_TYPE) != Kmd::GLES_JOB_COUNTER) {
            continue;
        }
        auto* copy = static_cast<uint8_t*>(malloc(Kmd::GLES_JOB_BYTES));
        if (copy == nullptr) {
            break;
        }
        memcpy(copy, job, Kmd::GLES_JOB_BYTES);
        // The copied next field still points into the original chain and has to be cut before this
        // list is linked.
        cframe_job_link(copy, nullptr);
        if (tail != nullptr) {
            cframe_job_link(tail, copy);
        } else {
            head = copy;
        }
        tail = copy;
    }
    return head;
}

void cframe_hwc_jobs_free(uint8_t* list)
{
    while (list != nullptr) {
        // The link is inside the copy, so it is read before the copy is freed.
        uint8_t* next = cframe_job_next(list);
        free_buffer(get_u64(list + kPayloadBuffer) & kAddressMask);
        free(list);
        list = next;
    }
}

void cframe_hwc_dump_write(const cframe_hwc_dump_config* config, const uint8_t* job, uint32_t frame_number)
{
    const uint32_t length = config->length;
    const uint64_t buffer = get_u64(job + kPayloadBuffer) & kAddressMask;
    if (length == 0 || length > CFRAME_HWC_DUMP_MAX || buffer == 0) {
        return;
    }
    struct timeval now = {};
    gettimeofday(&now, nullptr);
    char name[kNameBytes];
    char title[kNameBytes];
    if (snprintf_s(name, sizeof(name), sizeof(name) - 1, "%s/hwc_set%u_frame%u.hex", config->directory, config->set,
                   frame_number) < 0 ||
        snprintf_s(title, sizeof(title), sizeof(title) - 1, "hwc_%d_%d.hex", static_cast<int32_t>(now.tv_sec),
                   static_cast<int32_t>(now.tv_usec)) < 0) {
        return;
    }
    // Append mode lets several counter jobs of one set and frame add their sections to the same
    // file.
    FILE* file = fopen(name, "a+");
    if (file == nullptr) {
        return;
    }
    auto* copy = static_cast<uint8_t*>(malloc(length + 1u));
    char* line = static_cast<char*>(malloc(kLineBytes));
    if (copy != nullptr && line != nullptr && memcpy_s(copy, length + 1u, reinterpret_cast<const void*>(buffer), length) == 0) {
        copy[length] = 0;
        const int header = snprintf_s(line, kLineBytes, kLineBytes - 1,
                                      "%s \n# CPU core:\n# set_id %u\n# =========\n# TIMESTAMP = %ld.%ld "
                                      "(seconds.microseconds)\n",
                                      title, static_cast<uint32_t>(job[kPayloadSelect] & kSetMask),
                                      static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec));
        if (header > 0) {
            fputs(line, file);
            // Only whole lines of 64 values are written, and only words
            // wholly inside the copy are read.
            const uint32_t words = length / 4u;
            size_t used = 0;
            line[0] = '\0';
            // A length of 3072 gives 768 words, printed as 12 lines of 64.
            for (uint32_t i = 0; i < words; ++i) {
                uint32_t value;
                memcpy(&value, copy + i * 4u, sizeof(value));
                const int n = snprintf_s(line + used, kLineBytes - used, kLineBytes - used - 1, "%u: ", value);
                if (n < 0) {
                    break;
                }
                used += static_cast<size_t>(n);
                if ((i + 1u) % kWordsPerLine == 0) {
                    fputs(line, file);
                    fputc('\n', file);
                    used = 0;
                    line[0] = '\0';
                }
            }
        }
    }
    free(line);
    free(copy);
    fclose(file);
}

uint32_t cframe_hwc_frame_number(cctx_context* context)
{
    pthread_mutex_lock(&g_frame_lock);
    const uint32_t number = context->settings.counter_dump.options_word;
    pthread_mutex_unlock(&g_frame_lock);
    return number;
}

void cframe_hwc_mark_frame_end(cctx_context* context)
{
    pthread_mutex_lock(&g_frame_lock);
    // Outside the options form the swap leaves no marker, so the frame number stays put.
    if (options_form(context)) {
        context->frame_end_marker = 1;
    }
    pthread_mutex_unlock(&g_frame_lock);
}

int cframe_hwc_attach_dump_frame(cframe_manager* manager, const uint8_t* chain)
{
    cctx_context* context = manager->device;
    uint8_t* copies = cframe_hwc_jobs_copy(chain);
    pthread_mutex_lock(&g_frame_lock);
    const bool configured = options_form(context);
    const bool marker_pending = context->frame_end_marker != 0;
    pthread_mutex_unlock(&g_frame_lock);
    // A pending swap marker goes on even without counter jobs when the main switch is on: the
    // empty list still consumes the marker and advances the frame number.
    if (copies == nullptr && !(marker_pending && configured && config_of(context).switches[0] != 0)) {
        return 0;
    }
    cmar_event* event = cframe_render_list_last_job_event(manager->frame);
    auto* list = static_cast<dump_list*>(calloc(1, sizeof(dump_list)));
    if (event == nullptr || list == nullptr) {
        free(list);
        cframe_hwc_jobs_free(copies);
        return GLES_STATUS_NO_MEMORY;
    }
    list->context = context;
    list->copies = copies;
    cframe_hwc_dump_config_of(context, &list->config);
    pthread_mutex_lock(&g_frame_lock);
    uint32_t& frame_number = context->settings.counter_dump.options_word;
    // Taken before the increment: with number 4 and the marker set, this chain is dumped as frame
    // 4 and later ones as frame 5.
    list->frame_number = frame_number;
    if (context->frame_end_marker != 0) {
        context->frame_end_marker = 0;
        frame_number += 1;
    }
    pthread_mutex_unlock(&g_frame_lock);
    // Once registered, the list belongs to the callback; on failure the callback will not run, so
    // the list and its copies are freed here.
    const int status = cmar_event_add_callback(event, dump_callback, list, CMAR_EVENT_COMPLETE);
    if (status != 0) {
        cframe_hwc_jobs_free(list->copies);
        free(list);
    }
    return status;
}
