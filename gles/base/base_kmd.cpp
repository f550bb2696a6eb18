#include "gles/base/base_kmd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/cutils.h"
#include "platform/seam/kmd_seam.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/secure/securec.h"

namespace {

using namespace Kmd;

const char kDevicePrefix[] = "/dev/krel";
// The GLES layer has no work soft queue; it sends this constant in its place.
const uint32_t kGlesQueueConstant = 9;

struct device_node {
    cutils_list_node link;
    int fd;
};

// Every open device descriptor of the process, so that a child of fork
// can close them.
struct base_device_list {
    cutils_list nodes;
    pthread_mutex_t mutex;  // this module's own, not one of the context's
    int fork_handler_registered;
};

base_device_list g_devices = {{nullptr, nullptr}, PTHREAD_MUTEX_INITIALIZER, 0};

// A child of fork must not share the parent's GPU device: it closes every
// descriptor without the lock, which may have been held across the fork by a
// thread the child does not have; the lock starts afresh in the child.
void base_device_fork_child(void)
{
    pthread_mutex_init(&g_devices.mutex, nullptr);
    cutils_list_node* node = g_devices.nodes.first;
    while (node != nullptr) {
        cutils_list_node* next = node->next;
        device_node* entry = reinterpret_cast<device_node*>(node);
        KmdClose(entry->fd);
        free(entry);
        node = next;
    }
    g_devices.nodes.first = nullptr;
    g_devices.nodes.last = nullptr;
}

int device_path(uint32_t index, char* path, size_t size)
{
    return snprintf_s(path, size, size - 1, "%s%u", kDevicePrefix, index) < 0 ? 1 : 0;
}

int ioctl_ok(int fd, uint32_t request, void* record)
{
    return KmdIoctl(fd, request, record) == 0 ? GLES_STATUS_OK : GLES_STATUS_FAILED;
}

int context_fd(const cctx_context* context)
{
    return context->base.device.fd;
}

GlesEventFd event_record(const base_event_fd* event)
{
    GlesEventFd record;
    static_assert(sizeof(record) == sizeof(*event), "event descriptor record");
    memcpy(&record, event, sizeof(record));
    return record;
}

const char* const g_stage_names[7] = {
    "opening of kernel driver",
    "memory mapping of tracking handle",
    "initializing of kernel context flags",
    "allocation of GPU properties",
    "DDK compatibility check",
    "initializing of job dispatch context",
    "an invalid initialization state",
};

enum {
    STAGE_OPEN = 0,
    STAGE_TRACKING = 1,
    STAGE_FLAGS = 2,
    STAGE_PROPS = 3,
    STAGE_CHECK = 4,
    STAGE_DISPATCH = 5,
    STAGE_COUNT = 6,
};

int base_device_stage_open(cctx_context* context, uint32_t index)
{
    base_version version = {10, 6};
    if (base_device_open(index, &version, &context->base.device) != BASE_DEVICE_OPENED) {
        return GLES_STATUS_FAILED;
    }
    if (pthread_mutex_init(&context->base.device_mutex, nullptr) != 0) {
        base_device_close(&context->base.device);
        return GLES_STATUS_FAILED;
    }
    return 0;
}

void base_device_stage_close(cctx_context* context)
{
    pthread_mutex_destroy(&context->base.device_mutex);
    base_device_close(&context->base.device);
}

// Runs stage s of attempt `index`; 0 on success.
int run_stage(cctx_context* context, int stage, uint32_t index, uint32_t flags, int report)
{
    switch (stage) {
        case STAGE_OPEN:
            return base_device_stage_open(context, index);
        case STAGE_TRACKING:
            return 0;  // no tracking handle to map in this build
        case STAGE_FLAGS:
            (void)(flags & 2);  // no kernel context flags to set in this build
            return 0;
        case STAGE_PROPS:
            return base_gpu_props_query(&context->base.device, &context->base.props);
        case STAGE_CHECK:
            return base_gpu_check(&context->base.props, report, index) ? 0 : 1;
        case STAGE_DISPATCH:
            context->base.dispatch_word = 0;
            return pthread_mutex_init(&context->base.job_mutex, nullptr) == 0 ? GLES_STATUS_OK : GLES_STATUS_FAILED;
        default:
            return GLES_STATUS_FAILED;
    }
}

// Undoes the stages before `failed`.
void undo_stages(cctx_context* context, int failed)
{
    if (failed > STAGE_DISPATCH) {
        pthread_mutex_destroy(&context->base.job_mutex);
    }
    if (failed > STAGE_OPEN) {
        base_device_stage_close(context);
    }
}

void begin_attempt(cctx_context* context, uint32_t flags)
{
    context->base.attempt_word = 0;
    context->base.profiling = 0;
    context->base.attempt_word2 = 0;
    context->base.init_flags = flags;
}

} // namespace

int base_device_get_fd(const base_device* device)
{
    return device->fd;
}

int base_device_fd(const cctx_context* context)
{
    return context->base.device.fd;
}

int base_interface_version_query(base_device*, base_version* version)
{
    if (version->major == 10) {
        if (version->minor > 6) {
            version->minor = 6;
        }
    } else {
        version->major = 10;
        version->minor = 6;
    }
    return 0;
}

int base_device_open(uint32_t index, base_version* version, base_device* device)
{
    char path[16];
    if (device_path(index, path, sizeof(path)) != 0) {
        return BASE_DEVICE_OPEN_FAILED;
    }
    char resolved[PATH_MAX + 1];
    if (KmdRealpath(path, resolved) == nullptr) {
        return BASE_DEVICE_OPEN_FAILED;
    }
    int fd = KmdOpen(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        return BASE_DEVICE_OPEN_FAILED;
    }
    struct stat info;
    if (KmdFstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        KmdClose(fd);
        return BASE_DEVICE_OPEN_FAILED;
    }
    device->fd = fd;
    base_version kernel = *version;
    base_interface_version_query(device, &kernel);
    if (kernel.major != version->major || version->minor > kernel.minor) {
        cdbg_report_plain("file %s is not of a compatible version (user %u.%u, kernel %u.%u)\n", path,
                          static_cast<unsigned>(version->major), static_cast<unsigned>(version->minor),
                          static_cast<unsigned>(kernel.major), static_cast<unsigned>(kernel.minor));
        *version = kernel;
        device->fd = -1;
        KmdClose(fd);
        return BASE_DEVICE_VERSION_MISMATCH;
    }
    version->minor = kernel.minor;
    if (pthread_mutex_lock(&g_devices.mutex) != 0) {
        KmdClose(fd);
        return BASE_DEVICE_OPEN_FAILED;
    }
    if (!g_devices.fork_handler_registered) {
        g_devices.nodes.first = nullptr;
        g_devices.nodes.last = nullptr;
        if (pthread_atfork(nullptr, nullptr, base_device_fork_child) != 0) {
            pthread_mutex_unlock(&g_devices.mutex);
            KmdClose(fd);
            return BASE_DEVICE_OPEN_FAILED;
        }
        g_devices.fork_handler_registered = 1;
    }
    device_node* node = static_cast<device_node*>(malloc(sizeof(device_node)));
    if (node == nullptr) {
        pthread_mutex_unlock(&g_devices.mutex);
        KmdClose(fd);
        return BASE_DEVICE_OPEN_FAILED;
    }
    node->fd = fd;
    cutils_list_push_front(&g_devices.nodes, &node->link);
    pthread_mutex_unlock(&g_devices.mutex);
    return BASE_DEVICE_OPENED;
}

void base_device_close(base_device* device)
{
    if (pthread_mutex_lock(&g_devices.mutex) != 0) {
        return;
    }
    for (cutils_list_node* node = g_devices.nodes.first; node != nullptr; node = node->next) {
        device_node* entry = reinterpret_cast<device_node*>(node);
        if (entry->fd == device->fd) {
            cutils_list_remove(&g_devices.nodes, node);
            free(entry);
            KmdClose(device->fd);
            break;
        }
    }
    pthread_mutex_unlock(&g_devices.mutex);
}

int base_gpu_check(const base_gpu_props* props, int report, uint32_t index)
{
    // Products 0x1000 and 0x1001 are the same GPU (both named "Orvanta 520")
    // and this build supports both.
    uint32_t masked = props->product_id & 0xf00f;
    bool accepted = props->product_id != 0x2001 && (masked == 0x1000 || masked == 0x1001) &&
                    props->major_revision == 1 && props->minor_revision == 0 && props->status <= 15;
    if (!accepted && report) {
        char path[16];
        if (device_path(index, path, sizeof(path)) != 0) {
            path[0] = '\0';
        }
        cdbg_report_plain("ERROR: The DDK (built for 0x%x r%dp%d status range [%d..%d]) is not compatible with this "
                          "GPU device, %s detected as 0x%x r%up%u status %u.",
                          0x10000000, 1, 0, 0, 15, path, props->product_id,
                          static_cast<unsigned>(props->major_revision), static_cast<unsigned>(props->minor_revision),
                          static_cast<unsigned>(props->status));
    }
    return accepted ? 1 : 0;
}

int base_gpu_props_query(base_device* device, base_gpu_props* props)
{
    DriverInfoQuery info;
    memset(&info, 0, sizeof(info));
    if (KmdIoctl(device->fd, CMD_DRIVER_INFO, &info) != 0) {
        return GLES_STATUS_FAILED;
    }
    const uint32_t* k = info.word;
    props->product_id = Utils::ExtractBits(k[0], 16, 16);
    props->status = static_cast<uint16_t>(Utils::ExtractBits(k[0], 0, 4));
    props->minor_revision = static_cast<uint16_t>(Utils::ExtractBits(k[0], 4, 8));
    props->major_revision = static_cast<uint16_t>(Utils::ExtractBits(k[0], 12, 4));
    props->compiler_word = static_cast<uint16_t>(Utils::ExtractBits(k[1], 0, 4));
    props->k8 = info.wide;
    props->k2_low = static_cast<uint8_t>(Utils::ExtractBits(k[2], 0, 8));
    props->k2_high = static_cast<uint8_t>(Utils::ExtractBits(k[2], 16, 8));
    props->k7 = k[7];
    props->product_word = Utils::ExtractBits(k[6], 0, 20);
    props->k3 = k[3];
    props->k2 = k[2];
    props->k5 = k[5];
    props->raw_id = k[0];
    props->k7_again = k[7];
    props->k6 = k[6];
    props->constant31 = 31;
    props->k1 = k[1];
    props->constant_one_a = 1;
    props->constant_one_b = 1;
    props->constant_one_c = 1;
    props->compute_word = static_cast<uint16_t>(Utils::ExtractBits(k[4], 0, 16));
    return 0;
}

const base_gpu_props* base_gpu_props_of(const cctx_context* context)
{
    return &context->base.props;
}

uint16_t base_gpu_prop_compute_word(const cctx_context* context)
{
    return context->base.props.compute_word;
}

uint32_t base_gpu_product_id(const cctx_context* context)
{
    return context->base.props.product_word;
}

uint16_t base_gpu_prop_compiler_word(const cctx_context* context)
{
    return context->base.props.compiler_word;
}

int base_read_disjoint_count(const cctx_context*, uint32_t* out)
{
    *out = 0;
    return 0;
}

const char* base_gpu_name(const cctx_context* context)
{
    switch (context->base.props.product_id & 0xf00f) {
        case 0x1000:
        case 0x1001:
        case 0x1002:
        case 0x2000:
            return "Orvanta 520";
        case 0x2001:
            return "KREL-Q510";
        case 0x2002:
            return "KREL-Q550";
        case 0x0000:
            return "Dova-T60";
        case 0x0001:
        case 0x0002:
            return "Unknown";
        default:
            return "UNKNOWN";
    }
}

int base_context_init(cctx_context* context, uint32_t flags)
{
    // Pass 1: silent, moving on to the next device while the GPU is refused.
    bool report = false;
    for (uint32_t attempt = 0;; ++attempt) {
        begin_attempt(context, flags);
        int stage = 0;
        for (; stage < STAGE_COUNT; ++stage) {
            if (run_stage(context, stage, attempt, flags, 0) != 0) {
                break;
            }
        }
        if (stage == STAGE_COUNT) {
            return 1;
        }
        undo_stages(context, stage);
        if (stage != STAGE_CHECK) {
            break;
        }
    }
    // Pass 2: the same from device 0, telling what failed.
    report = true;
    for (uint32_t attempt = 0;; ++attempt) {
        begin_attempt(context, flags);
        int stage = 0;
        for (; stage < STAGE_COUNT; ++stage) {
            if (run_stage(context, stage, attempt, flags, report) != 0) {
                break;
            }
        }
        if (stage == STAGE_COUNT) {
            return 1;
        }
        if (stage == STAGE_OPEN && attempt > 0) {
            return 0;
        }
        cdbg_report_plain("Failed creating base context during %s.", g_stage_names[stage]);
        if (stage == STAGE_OPEN) {
            cdbg_report_plain("Kernel module may not have been loaded");
            return 0;
        }
        undo_stages(context, stage);
        if (stage != STAGE_CHECK) {
            return 0;
        }
    }
}

void base_context_term(cctx_context* context)
{
    if (context->base.profiling) {
        context->base.profiling = 0;  // switching profiling off sends nothing in this build
    }
    pthread_mutex_destroy(&context->base.job_mutex);
    base_device_stage_close(context);
}

int base_module_init(cctx_context* context)
{
    if (!base_context_init(context, 1)) {
        return 0;
    }
    // Profiling for API bit 2 sends nothing in this build, so it cannot fail.
    uint32_t value = (context->application_flags >> 25) & 1u;
    if (base_kernel_context_configure(&context->base.device, value) != 0) {
        base_context_term(context);
        return 0;
    }
    return 1;
}

void base_module_term(cctx_context* context)
{
    base_kernel_context_release(&context->base.device);
    base_context_term(context);
}

namespace {

// Gives back a join the kernel counted; the last user unmaps the window.  A
// join left behind would make every later context poll for a window that
// nobody maps.
void leave_address_window(base_device* device)
{
    AddressWindow leave = {WINDOW_OP_LEAVE, 0};
    if (KmdIoctl(device->fd, CMD_ADDRESS_WINDOW, &leave) == 0 && leave.users == 0 && leave.word0 != 0) {
        KmdMunmap(reinterpret_cast<void*>(leave.word0), WINDOW_SIZE);
    }
}

} // namespace

int base_kernel_context_configure(base_device* device, uint32_t value)
{
    AddressWindow window = {WINDOW_OP_JOIN, 0};
    if (KmdIoctl(device->fd, CMD_ADDRESS_WINDOW, &window) != 0) {
        return GLES_STATUS_FAILED;
    }
    uint64_t address = window.word0;
    int64_t state = window.users;
    if (state == 1 && address == 0) {
        void* mapped = KmdMmap(nullptr, WINDOW_SIZE, PROT_NONE, MAP_SHARED, device->fd, WINDOW_MMAP_OFFSET);
        if (mapped == MAP_FAILED) {
            leave_address_window(device);
            return GLES_STATUS_FAILED;
        }
    } else if (state == 0 || address == 0) {
        bool found = false;
        for (int i = 0; i < 500; ++i) {
            AddressWindow query = {WINDOW_OP_QUERY, 0};
            if (KmdIoctl(device->fd, CMD_ADDRESS_WINDOW, &query) != 0) {
                break;
            }
            if (query.word0 != 0) {
                found = true;
                break;
            }
            usleep(2000);
        }
        if (!found) {
            leave_address_window(device);
            return GLES_STATUS_FAILED;
        }
    }
    ContextConfig config;
    memset(&config, 0, sizeof(config));
    config.zero = value;
    if (ioctl_ok(device->fd, CMD_CONTEXT_CONFIG, &config) != 0) {
        leave_address_window(device);
        return GLES_STATUS_FAILED;
    }
    return 0;
}

int base_kernel_context_release(base_device* device)
{
    ContextTeardown zeros;
    memset(&zeros, 0, sizeof(zeros));
    int result = ioctl_ok(device->fd, CMD_CONTEXT_TEARDOWN, &zeros);
    AddressWindow window = {WINDOW_OP_LEAVE, 0};
    if (KmdIoctl(device->fd, CMD_ADDRESS_WINDOW, &window) == 0 && window.users == 0) {
        KmdMunmap(reinterpret_cast<void*>(window.word0), WINDOW_SIZE);
    }
    return result;
}

int base_queue_create(cctx_context* context, const base_queue_create_in* in, base_queue_create_out* out)
{
    QueueCreate record;
    memset(&record, 0, sizeof(record));
    record.in.priority = in->kind;
    record.in.flags = 0;
    record.in.workSoftQueueId = kGlesQueueConstant;
    record.in.ringSize = in->ring_bytes;
    if (KmdIoctl(context_fd(context), CMD_QUEUE_CREATE, &record) != 0) {
        return 1;
    }
    out->control_offset = record.out.driverPageOffset;
    out->status_offset = record.out.kernelPageOffset;
    out->queue_id = record.out.queueId;
    out->ring_offset = record.out.ringOffset;
    return 0;
}

int base_queue_destroy(cctx_context* context, uint32_t queue_id)
{
    return ioctl_ok(context_fd(context), CMD_QUEUE_DESTROY, &queue_id);
}

int base_queue_kick(cctx_context* context, uint32_t queue_id)
{
    return ioctl_ok(context_fd(context), CMD_QUEUE_DISPATCH, &queue_id);
}

int base_queue_recover(cctx_context* context, uint32_t queue_id)
{
    return ioctl_ok(context_fd(context), CMD_QUEUE_RECOVER, &queue_id);
}

int base_sem_area_create(cctx_context* context, uint32_t size, void** address)
{
    SemAreaCreate record;
    memset(&record, 0, sizeof(record));
    record.in.size = size;
    if (KmdIoctl(context_fd(context), CMD_SEM_AREA_CREATE, &record) != 0) {
        return 1;
    }
    size_t length = Utils::Pow2U64RoundUp(size, Utils::PAGE_SIZE);
    void* mapped = KmdMmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, context_fd(context),
                           static_cast<off_t>(record.mmapOffset));
    if (mapped == MAP_FAILED) {
        return 1;
    }
    memset_s(mapped, length, 0, size);
    *address = mapped;
    return 0;
}

int base_sem_area_destroy(cctx_context* context, const base_sem_area* area)
{
    SemAreaDestroy record = {area->size};
    int failed = KmdIoctl(context_fd(context), CMD_SEM_AREA_DESTROY, &record) != 0;
    KmdMunmap(area->address, Utils::Pow2U64RoundUp(area->size, Utils::PAGE_SIZE));
    return failed ? 1 : 0;
}

int base_msync_wait(cctx_context* context, const void* record24)
{
    FenceWait record;
    memcpy_s(&record, sizeof(record), record24, sizeof(record));
    return ioctl_ok(context_fd(context), CMD_FENCE_WAIT, &record);
}

int base_msync_trigger(cctx_context* context, const void* record32, uint32_t* result)
{
    FenceTrigger record;
    memcpy_s(&record, sizeof(record), record32, sizeof(record));
    if (KmdIoctl(context_fd(context), CMD_FENCE_TRIGGER_CHAINED, &record) != 0) {
        return GLES_STATUS_FAILED;
    }
    if (result != nullptr) {
        // The answer is the new descriptor in the record's first u32.
        memcpy(result, &record, sizeof(uint32_t));
    }
    return 0;
}

int base_job_deps_submit(cctx_context*, const void*)
{
    return 0;  // dependencies are not sent to the kernel in this build
}

int base_set_hold_token(cctx_context* context, const base_hold_token* hold)
{
    TokenProtect record = {hold->token, hold->value};
    return ioctl_ok(context_fd(context), CMD_TOKEN_PROTECT, &record);
}

int base_set_top_notify(cctx_context* context, uint32_t value)
{
    TopNotify record = {value};
    return ioctl_ok(context_fd(context), CMD_TOP_NOTIFY, &record);
}

int base_event_fd_attach(cctx_context* context, const base_event_fd* event)
{
    GlesEventFd record = event_record(event);
    return ioctl_ok(context_fd(context), CMD_GLES_EVENT_ATTACH, &record);
}

int base_event_fd_export(cctx_context* context, base_event_fd* event)
{
    GlesEventFd record = event_record(event);
    record.fd = -1;
    if (KmdIoctl(context_fd(context), CMD_GLES_EVENT_EXPORT, &record) != 0) {
        return GLES_STATUS_FAILED;
    }
    // The answer is the new descriptor in the record's first u32.
    int32_t fd;
    memcpy(&fd, &record, sizeof(fd));
    event->fd = fd;
    return 0;
}

int base_event_fd_detach(cctx_context* context, const base_event_fd* event)
{
    GlesEventFd record = event_record(event);
    return ioctl_ok(context_fd(context), CMD_GLES_EVENT_DETACH, &record);
}

size_t base_event_read(cctx_context* context, void* buffer, size_t count)
{
    ssize_t bytes = KmdRead(context_fd(context), buffer, count * sizeof(CompletionRecord));
    return bytes < 0 ? 0 : static_cast<size_t>(bytes) / sizeof(CompletionRecord);
}

int base_fence_timeline_init(cctx_context*, base_fence_timeline* timeline)
{
    timeline->id = 1;
    return 0;
}

int base_fence_init(const base_fence_timeline* timeline, base_fence* fence)
{
    fence->fd = -1;
    fence->timeline_id = timeline->id;
    fence->armed = 0;
    return 0;
}

void base_fence_arm(base_fence* fence)
{
    fence->armed = 1;
}

void base_fence_close(base_fence* fence)
{
    if (fence->fd >= 0) {
        close(fence->fd);
    }
    fence->fd = -9;
}

void base_fence_fd_reset(int* slot)
{
    if (slot != nullptr) {
        *slot = -9;
    }
}

int base_fd_dup(const int* fd)
{
    return fcntl(*fd, F_DUPFD_CLOEXEC, 0);
}

int base_fence_import_fd(cctx_context* context, base_fence* fence, int fd)
{
    int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    fence->fd = dup;
    if (dup < 0) {
        fence->fd = -9;
        return GLES_STATUS_FAILED;
    }
    FenceImport record = {dup};
    if (KmdIoctl(context_fd(context), CMD_FENCE_IMPORT, &record) != 0) {
        close(dup);
        fence->fd = -9;
        return GLES_STATUS_FAILED;
    }
    return 0;
}

int base_query_counter(cctx_context*, uint64_t* out)
{
    *out = 0;  // no counter request in this build
    return 0;
}

int base_cmar_event_wait(cctx_context* context, uint32_t* status)
{
    struct pollfd descriptor = {context_fd(context), POLLIN, 0};
    for (;;) {
        int ready = KmdPoll(&descriptor, 1, -1);
        if (ready >= 0) {
            return 0;
        }
        if (errno != EINTR) {
            CDBG_ERROR(CDBG_MODULE_BASE, "Error polling for CMAR events, error no %d", errno);
            if (status != nullptr) {
                *status = 0x7000;
            }
            return 1;
        }
    }
}

int base_version_string(char* buffer, size_t length)
{
    if (buffer == nullptr || length <= 6) {
        return GLES_STATUS_FAILED;
    }
    return snprintf_s(buffer, length, length - 1, "%s%s", "U:Z4N0 ", "K:Z4N0(GPL)") < 0 ? 3 : 0;
}

namespace {

// Sends a caller's record of the command's own size unchanged.
template <typename Record>
int passthrough(cctx_context* context, uint32_t command, const void* source)
{
    Record record;
    memcpy_s(&record, sizeof(record), source, sizeof(record));
    return ioctl_ok(context_fd(context), command, &record);
}

} // namespace

int base_queue_word_07(cctx_context* context, uint32_t value)
{
    return passthrough<Word32>(context, CMD_QUEUE_WORD_07, &value);
}

int base_query_word(cctx_context* context, uint32_t* out)
{
    QueryWord record = {0};
    if (KmdIoctl(context_fd(context), CMD_QUERY_WORD, &record) != 0) {
        return GLES_STATUS_FAILED;
    }
    *out = record.value;
    return 0;
}

int base_mem_translate(cctx_context* context, uint64_t first, uint64_t second, uint64_t* out)
{
    MemTranslate record = {{first, second}};
    if (KmdIoctl(context_fd(context), CMD_MEM_TRANSLATE, &record) != 0) {
        return GLES_STATUS_FAILED;
    }
    *out = record.words[0];
    return 0;
}

int base_event_keys(cctx_context* context, const uint32_t* values, uint32_t count)
{
    GlesEventKeys record;
    memset(&record, 0, sizeof(record));
    if (count > GLES_EVENT_KEY_MAX) {
        count = GLES_EVENT_KEY_MAX;
    }
    record.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        record.pairs[i].value = values[i];
        record.pairs[i].key = GLES_EVENT_KEYS[i];
    }
    return ioctl_ok(context_fd(context), CMD_GLES_EVENT_KEYS, &record);
}

int base_unsupported(cctx_context*)
{
    return GLES_STATUS_FAILED;
}

void base_word_bit31(uint32_t* word, int set)
{
    if (set) {
        *word |= 0x80000000u;
    } else {
        *word &= ~0x80000000u;
    }
}

namespace {

constexpr uint64_t kChainPage = 4096;
constexpr uint32_t kChainJobLimit = 65536;
constexpr uint32_t kJobNextOffset = 24;

void* chain_alloc(void*, size_t size)
{
    return malloc(size);
}

// Reads the job header at address through a read-only mapping of its page.
bool chain_read(cctx_context* context, uint64_t address, uint8_t* header)
{
    const uint64_t page = address & ~(kChainPage - 1);
    if (address - page > kChainPage - BASE_JOB_HEADER_BYTES) {
        return false;
    }
    uint64_t offset = 0;
    if (base_mem_translate(context, page, 0, &offset) != 0) {
        return false;
    }
    void* mapped = KmdMmap(nullptr, kChainPage, PROT_READ, MAP_SHARED, context_fd(context), static_cast<off_t>(offset));
    if (mapped == MAP_FAILED || mapped == nullptr) {
        return false;
    }
    memcpy(header, static_cast<const uint8_t*>(mapped) + (address - page), BASE_JOB_HEADER_BYTES);
    KmdMunmap(mapped, kChainPage);
    return true;
}

}  // namespace

int64_t base_chain_walk(cctx_context* context, uint64_t gpu_address, base_chain_visit visit, void* user)
{
    cutils_uintmap seen;
    cutils_uintmap_init(&seen, nullptr, chain_alloc, free);
    int64_t jobs = 0;
    uint64_t address = gpu_address;
    while (address != 0 && jobs < kChainJobLimit && cutils_uintmap_contains(&seen, address) == 0) {
        uint8_t header[BASE_JOB_HEADER_BYTES];
        if (!chain_read(context, address, header) || cutils_uintmap_insert(&seen, address, nullptr) != 0) {
            jobs = -static_cast<int64_t>(GLES_STATUS_FAILED);
            break;
        }
        ++jobs;
        if (visit != nullptr) {
            visit(user, address, header);
        }
        memcpy(&address, header + kJobNextOffset, sizeof(address));
    }
    cutils_uintmap_term(&seen);
    return jobs;
}

