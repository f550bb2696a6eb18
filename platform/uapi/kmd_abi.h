// The kernel driver's ioctl ABI: command words and the byte layout of every
// record, shared by libkrel's kernel interface, libzentgl's kernel layer and
// the emulated kernel.  The records are wire formats: every size and offset
// below is checked at compile time.  Where the GLES layer fills a record of
// its own shape under the same command word, the record carries that view
// too, so one layout serves both drivers.
#ifndef PLATFORM_UAPI_KMD_ABI_H
#define PLATFORM_UAPI_KMD_ABI_H

#include <cstddef>
#include <cstdint>

namespace Kmd {

// Linux ioctl encoding: number, type letter, record size, direction.
constexpr uint32_t IOC_DIR_W = 1;
constexpr uint32_t IOC_DIR_R = 2;
constexpr uint32_t IOC_DIR_WR = 3;

constexpr uint32_t IocWord(uint32_t dir, uint32_t type, uint32_t nr, uint32_t size)
{
    return (dir << 30) | (size << 16) | (type << 8) | nr;
}
constexpr uint32_t IocType(uint32_t cmd) { return (cmd >> 8) & 0xFFu; }
constexpr uint32_t IocNr(uint32_t cmd) { return cmd & 0xFFu; }
constexpr uint32_t IocSize(uint32_t cmd) { return (cmd >> 16) & 0x3FFFu; }
constexpr uint32_t IocDir(uint32_t cmd) { return cmd >> 30; }

constexpr uint32_t IOC_TYPE_Q = 'Q';
constexpr uint32_t IOC_TYPE_S = 'S';
constexpr uint32_t IOC_TYPE_T = 'T';
constexpr uint32_t IOC_TYPE_P = 'P';

// ---- 'Q': context set-up and soft queues -------------------------------

struct DriverInfoQuery {          // 'Q' 0x00 WR
    uint32_t word[8];
    uint64_t wide;
};
static_assert(sizeof(DriverInfoQuery) == 40);
static_assert(offsetof(DriverInfoQuery, wide) == 32);

struct ContextConfig {            // 'Q' 0x01 W
    uint64_t word0;
    uint32_t words[6];
    uint32_t reserved0;
    uint32_t lastWord;            // always 16 from context creation
    uint32_t zero;                // the GLES layer's 0/1 value
    uint32_t reserved1;
};
static_assert(sizeof(ContextConfig) == 48);
static_assert(offsetof(ContextConfig, words) == 8);
static_assert(offsetof(ContextConfig, reserved0) == 32);
static_assert(offsetof(ContextConfig, lastWord) == 36);
static_assert(offsetof(ContextConfig, zero) == 40);

constexpr uint32_t SOFTQ_DIR_TO_DRIVER = 2;   // kernel produces, driver consumes
constexpr uint32_t SOFTQ_DIR_TO_KERNEL = 4;   // driver produces, kernel consumes

union SoftQueueCreate {           // 'Q' 0x02 WR
    struct {
        uint32_t direction;
        uint32_t entrySize;
        uint32_t entryCount;
        uint32_t reserved;
    } in;
    struct {
        uint64_t ctrlOffset;      // mmap offset of the control page
        uint64_t unused;
    } out;
    struct {                      // the GLES layer's query: two words in, the wide word back
        uint32_t first;
        uint32_t second;
        uint64_t value;
    } words;
};
static_assert(sizeof(SoftQueueCreate) == 16);
static_assert(offsetof(SoftQueueCreate, words.value) == 8);

struct SoftQueueNotify {          // 'Q' 0x03 W
    uint32_t softQueueId;
};
static_assert(sizeof(SoftQueueNotify) == 4);

struct ContextTeardown {          // 'Q' 0x05 W, all zero
    uint64_t zero[6];
};
static_assert(sizeof(ContextTeardown) == 48);

struct QueryWord {                // 'Q' 0x06 R (GLES only)
    uint32_t value;
};
static_assert(sizeof(QueryWord) == 4);

// ---- 'S': memory --------------------------------------------------------

constexpr uint64_t MEM_MODE_ALLOC_AND_MAP = 2;
constexpr uint64_t MEM_MODE_IMPORT = 9;

struct MemAlloc {                 // 'S' 0x00 WR
    uint64_t mode;
    uint64_t attrFlags;
    union {
        struct {
            uint32_t physPages;
            uint32_t virtPages;
        } in;
        uint64_t gpuAddress;      // out, covers offsets 16-23
    } u;
    uint64_t extentPages;         // 0 from the Vulkan driver; the GLES layer's extent pages
    uint64_t requestedAddress;    // mode 9: the import's handle
    uint64_t committedPages;      // 0 from the Vulkan driver; the GLES layer repeats its committed pages
};
static_assert(sizeof(MemAlloc) == 48);
static_assert(offsetof(MemAlloc, u) == 16);
static_assert(offsetof(MemAlloc, requestedAddress) == 32);

struct MemFree {                  // 'S' 0x01 W
    uint64_t gpuAddress;
};
static_assert(sizeof(MemFree) == 8);

struct MemImport {                // 'S' 0x02 WR
    uint64_t attrFlags;
    uint64_t address;             // in: previous import's GPU address; out: CPU address
    uint64_t pages;               // in: page count; out: GPU address
    int32_t dmaBufFd;
    uint32_t reserved;
};
static_assert(sizeof(MemImport) == 32);
static_assert(offsetof(MemImport, dmaBufFd) == 24);

constexpr uint64_t MEM_SYNC_TO_DEVICE = 1;
constexpr uint64_t MEM_SYNC_TO_CPU = 2;

struct MemSync {                  // 'S' 0x03 W
    uint64_t address;
    uint64_t size;
    uint64_t operation;
};
static_assert(sizeof(MemSync) == 24);

struct MemQuery {                 // 'S' 0x04 WR
    uint64_t words[5];            // in: word 0 GPU address; out: mode, flags, phys, virt, address
    uint64_t committedPages;      // out: the word the GLES layer reads back
};
static_assert(sizeof(MemQuery) == 48);

struct MemCommit {                // 'S' 0x05 W (GLES only)
    uint64_t gpuAddress;          // rounded down to 4 KiB
    uint64_t value;
};
static_assert(sizeof(MemCommit) == 16);

union MemImportSize {             // 'S' 0x06 WR (GLES only)
    int32_t dmaBufFd;             // in
    uint64_t pages;               // out
};
static_assert(sizeof(MemImportSize) == 8);

struct MemAlias {                 // 'S' 0x07 WR
    uint64_t words[4];            // in: the four alias attribute words; out: words 0 and 1
};
static_assert(sizeof(MemAlias) == 32);

// One entry of the alias list the alias record's word 3 points at: a
// page-aligned source address, the page offset into it and the page count.
struct MemAliasEntry {
    uint64_t address;
    uint64_t pageOffset;
    uint64_t pages;
};
static_assert(sizeof(MemAliasEntry) == 24);

struct MemProfile {               // 'S' 0x08 W
    uint64_t textAddress;
    uint64_t length;
};
static_assert(sizeof(MemProfile) == 16);

struct MemTranslate {             // 'S' 0x09 WR (GLES only)
    uint64_t words[2];            // in: two words; out: word 0
};
static_assert(sizeof(MemTranslate) == 16);

struct MemSparseBind {            // 'S' 0x0a W
    uint64_t sparseAddress;
    uint64_t backingAddress;
    uint64_t pages;
};
static_assert(sizeof(MemSparseBind) == 24);

struct MemSparseUnbind {          // 'S' 0x0b W
    uint64_t gpuAddress;
    uint64_t pages;
};
static_assert(sizeof(MemSparseUnbind) == 16);

struct MemAttrChange {            // 'S' 0x0c W
    uint64_t gpuAddress;
    uint64_t attrFlags;
};
static_assert(sizeof(MemAttrChange) == 16);

struct MemPgidAttr {              // 'S' 0x0d W
    uint32_t first;
    uint32_t second;
};
static_assert(sizeof(MemPgidAttr) == 8);

constexpr uint64_t WINDOW_OP_QUERY = 0;
constexpr uint64_t WINDOW_OP_JOIN = 1;
constexpr uint64_t WINDOW_OP_LEAVE = 2;
constexpr uint64_t WINDOW_MMAP_OFFSET = 0x3000;
constexpr uint64_t WINDOW_SIZE = 0x100000000ULL;

struct AddressWindow {            // 'S' 0x0e WR
    uint64_t word0;               // in: operation; out: window address
    int64_t users;                // out: count of joined contexts
};
static_assert(sizeof(AddressWindow) == 16);

// ---- 'T': hardware queues, msync objects, fences, hints ---------------

constexpr uint32_t CMD_RING_SIZE = 0x20000;
constexpr uint32_t SEM_AREA_SIZE = 0x20000;

union QueueCreate {               // 'T' 0x00 WR
    struct {
        uint32_t priority;
        uint32_t flags;
        uint32_t workSoftQueueId;
        uint32_t ringSize;
        uint32_t zero0;
        uint32_t zero1;
        uint64_t zero2;
    } in;
    struct {
        uint64_t driverPageOffset;
        uint64_t kernelPageOffset;
        uint32_t queueId;
        uint32_t unused;
        uint64_t ringOffset;
    } out;
};
static_assert(sizeof(QueueCreate) == 32);
static_assert(offsetof(QueueCreate, out.queueId) == 16);
static_assert(offsetof(QueueCreate, out.ringOffset) == 24);

struct QueueId {                  // 'T' 0x01, 0x02, 0x05 W
    uint32_t queueId;
};
static_assert(sizeof(QueueId) == 4);

union SemAreaCreate {             // 'T' 0x03 WR
    struct {
        uint32_t size;
        uint32_t zero;
    } in;
    uint64_t mmapOffset;          // out
};
static_assert(sizeof(SemAreaCreate) == 8);

struct SemAreaDestroy {           // 'T' 0x04 W
    uint32_t size;
};
static_assert(sizeof(SemAreaDestroy) == 4);

struct QueueSetup {               // 'T' 0x06 W (GLES only)
    uint32_t words[5];
    uint32_t pad;
    uint64_t wide[4];
};
static_assert(sizeof(QueueSetup) == 56);
static_assert(offsetof(QueueSetup, wide) == 24);

struct Word32 {                   // 'T' 0x07, 0x09, 0x8f W (GLES only)
    uint32_t value;
};
static_assert(sizeof(Word32) == 4);

struct FenceWait {                // 'T' 0x83 W
    uint64_t semAddress;
    uint64_t target;
    uint32_t token;
    int32_t syncFd;
};
static_assert(sizeof(FenceWait) == 24);

constexpr uint32_t FENCE_NO_TOKEN = 0xFFFFFFFFu;

struct FenceTrigger {             // 'T' 0x84 W and 'T' 0x88 WR
    uint64_t semAddress;          // out: s32 fence descriptor at offsets 0-3
    uint64_t target;
    uint32_t otherToken;
    uint32_t token;               // 0xFFFFFFFF for the plain trigger
    uint8_t flag;
    uint8_t zero[7];
};
static_assert(sizeof(FenceTrigger) == 32);
static_assert(offsetof(FenceTrigger, flag) == 24);

struct CompletionQueueRegister {  // 'T' 0x85 W
    uint32_t softQueueId;
};
static_assert(sizeof(CompletionQueueRegister) == 4);

constexpr uint32_t HANDLER_WAKE = 0;
constexpr uint32_t HANDLER_JOINED = 1;

struct HandlerControl {           // 'T' 0x86 W
    uint32_t value;
};
static_assert(sizeof(HandlerControl) == 4);

struct FenceImport {              // 'T' 0x89 W (GLES only)
    int32_t fd;
};
static_assert(sizeof(FenceImport) == 4);

struct ScPolicyUpdate {           // 'T' 0x8a W
    uint64_t wide[5];
    uint32_t words[3];
    uint32_t zero;
};
static_assert(sizeof(ScPolicyUpdate) == 56);
static_assert(offsetof(ScPolicyUpdate, words) == 40);

struct TokenProtect {             // 'T' 0x8b W
    uint32_t token;
    uint32_t flag;
};
static_assert(sizeof(TokenProtect) == 8);

struct FreqHint {                 // 'T' 0x8c W
    uint32_t words[3];
};
static_assert(sizeof(FreqHint) == 12);

struct ProfilingConfig {          // 'T' 0x8d W
    uint64_t wide[4];
    uint32_t words[2];
};
static_assert(sizeof(ProfilingConfig) == 40);

struct TopNotify {                // 'T' 0x8e W
    uint32_t token;
};
static_assert(sizeof(TopNotify) == 4);

// ---- 'P': job time line -------------------------------------------------

constexpr uint32_t TIMELINE_EVENT_SUBMIT = 5;
constexpr uint32_t TIMELINE_EVENT_CMDBUF_BUILD = 6;

struct TimelineEvent {            // 'P' 0x07 W
    uint32_t kind;
    uint32_t reserved0;
    uint64_t first;
    uint64_t second;
    uint8_t reserved[48];
};
static_assert(sizeof(TimelineEvent) == 72);

struct TimelineEnable {           // 'P' 0x08 W
    uint8_t enable;
};
static_assert(sizeof(TimelineEnable) == 1);

struct TimelineBuffer {           // 'P' 0x09 WR
    uint32_t size;
    uint32_t reserved;
    uint64_t address;
};
static_assert(sizeof(TimelineBuffer) == 16);

struct ChainIdBuffers {           // 'P' 0x0a R
    struct Entry {
        uint32_t unused;
        uint32_t pad;
        uint64_t value;
    } entry[3];
};
static_assert(sizeof(ChainIdBuffers) == 48);

// ---- 0x80: the GLES layer's event descriptors -----------------------------

constexpr uint32_t IOC_TYPE_GLES_EVENT = 0x80;

// 0x80 0x34 (W), 0x87 (W), 0x88 (WR): the event's semaphore word and value,
// its completion token and a descriptor (-1 on export; the answer puts the
// new descriptor in the first u32).
struct GlesEventFd {
    uint64_t semAddress;
    uint64_t value;
    uint32_t token;
    int32_t fd;
};
static_assert(sizeof(GlesEventFd) == 24);
static_assert(offsetof(GlesEventFd, token) == 16);
static_assert(offsetof(GlesEventFd, fd) == 20);

// 0x80 0x23 (W, 104): a u32 count 0..7, then the {u32 value, u64 key} pairs
// packed one after the other: seven pairs fit the record only without
// padding between them.
constexpr uint32_t GLES_EVENT_KEY_MAX = 7;
constexpr uint64_t GLES_EVENT_KEYS[GLES_EVENT_KEY_MAX] = {0x20000005aull, 0x200000055ull, 0x200000050ull,
                                                          0x20000004bull, 0x200000046ull, 0x200000041ull,
                                                          0x20000003cull};
struct GlesEventKeyPair {
    uint32_t value;
    uint64_t key;
} __attribute__((packed));
struct GlesEventKeys {
    uint32_t count;
    GlesEventKeyPair pairs[GLES_EVENT_KEY_MAX];
    uint8_t tail[16];
} __attribute__((packed));
static_assert(sizeof(GlesEventKeyPair) == 12);
static_assert(sizeof(GlesEventKeys) == 104);
static_assert(offsetof(GlesEventKeys, pairs) == 4);

// ---- command words --------------------------------------------------------

template <typename Record>
constexpr uint32_t Cmd(uint32_t dir, uint32_t type, uint32_t nr)
{
    return IocWord(dir, type, nr, sizeof(Record));
}

constexpr uint32_t CMD_DRIVER_INFO = Cmd<DriverInfoQuery>(IOC_DIR_WR, IOC_TYPE_Q, 0x00);
constexpr uint32_t CMD_CONTEXT_CONFIG = Cmd<ContextConfig>(IOC_DIR_W, IOC_TYPE_Q, 0x01);
constexpr uint32_t CMD_SOFTQ_CREATE = Cmd<SoftQueueCreate>(IOC_DIR_WR, IOC_TYPE_Q, 0x02);
constexpr uint32_t CMD_SOFTQ_NOTIFY = Cmd<SoftQueueNotify>(IOC_DIR_W, IOC_TYPE_Q, 0x03);
constexpr uint32_t CMD_CONTEXT_TEARDOWN = Cmd<ContextTeardown>(IOC_DIR_W, IOC_TYPE_Q, 0x05);
constexpr uint32_t CMD_QUERY_WORD = Cmd<QueryWord>(IOC_DIR_R, IOC_TYPE_Q, 0x06);

constexpr uint32_t CMD_MEM_ALLOC = Cmd<MemAlloc>(IOC_DIR_WR, IOC_TYPE_S, 0x00);
constexpr uint32_t CMD_MEM_FREE = Cmd<MemFree>(IOC_DIR_W, IOC_TYPE_S, 0x01);
constexpr uint32_t CMD_MEM_IMPORT = Cmd<MemImport>(IOC_DIR_WR, IOC_TYPE_S, 0x02);
constexpr uint32_t CMD_MEM_SYNC = Cmd<MemSync>(IOC_DIR_W, IOC_TYPE_S, 0x03);
constexpr uint32_t CMD_MEM_QUERY = Cmd<MemQuery>(IOC_DIR_WR, IOC_TYPE_S, 0x04);
constexpr uint32_t CMD_MEM_COMMIT = Cmd<MemCommit>(IOC_DIR_W, IOC_TYPE_S, 0x05);
constexpr uint32_t CMD_MEM_IMPORT_SIZE = Cmd<MemImportSize>(IOC_DIR_WR, IOC_TYPE_S, 0x06);
constexpr uint32_t CMD_MEM_ALIAS = Cmd<MemAlias>(IOC_DIR_WR, IOC_TYPE_S, 0x07);
constexpr uint32_t CMD_MEM_PROFILE = Cmd<MemProfile>(IOC_DIR_W, IOC_TYPE_S, 0x08);
constexpr uint32_t CMD_MEM_TRANSLATE = Cmd<MemTranslate>(IOC_DIR_WR, IOC_TYPE_S, 0x09);
constexpr uint32_t CMD_MEM_SPARSE_BIND = Cmd<MemSparseBind>(IOC_DIR_W, IOC_TYPE_S, 0x0a);
constexpr uint32_t CMD_MEM_SPARSE_UNBIND = Cmd<MemSparseUnbind>(IOC_DIR_W, IOC_TYPE_S, 0x0b);
constexpr uint32_t CMD_MEM_ATTR_CHANGE = Cmd<MemAttrChange>(IOC_DIR_W, IOC_TYPE_S, 0x0c);
constexpr uint32_t CMD_MEM_PGID_ATTR = Cmd<MemPgidAttr>(IOC_DIR_W, IOC_TYPE_S, 0x0d);
constexpr uint32_t CMD_ADDRESS_WINDOW = Cmd<AddressWindow>(IOC_DIR_WR, IOC_TYPE_S, 0x0e);

constexpr uint32_t CMD_QUEUE_CREATE = Cmd<QueueCreate>(IOC_DIR_WR, IOC_TYPE_T, 0x00);
constexpr uint32_t CMD_QUEUE_DESTROY = Cmd<QueueId>(IOC_DIR_W, IOC_TYPE_T, 0x01);
constexpr uint32_t CMD_QUEUE_DISPATCH = Cmd<QueueId>(IOC_DIR_W, IOC_TYPE_T, 0x02);
constexpr uint32_t CMD_SEM_AREA_CREATE = Cmd<SemAreaCreate>(IOC_DIR_WR, IOC_TYPE_T, 0x03);
constexpr uint32_t CMD_SEM_AREA_DESTROY = Cmd<SemAreaDestroy>(IOC_DIR_W, IOC_TYPE_T, 0x04);
constexpr uint32_t CMD_QUEUE_RECOVER = Cmd<QueueId>(IOC_DIR_W, IOC_TYPE_T, 0x05);
constexpr uint32_t CMD_QUEUE_SETUP = Cmd<QueueSetup>(IOC_DIR_W, IOC_TYPE_T, 0x06);
constexpr uint32_t CMD_QUEUE_WORD_07 = Cmd<Word32>(IOC_DIR_W, IOC_TYPE_T, 0x07);
constexpr uint32_t CMD_QUEUE_WORD_09 = Cmd<Word32>(IOC_DIR_W, IOC_TYPE_T, 0x09);
constexpr uint32_t CMD_FENCE_WAIT = Cmd<FenceWait>(IOC_DIR_W, IOC_TYPE_T, 0x83);
constexpr uint32_t CMD_FENCE_TRIGGER_CHAINED = Cmd<FenceTrigger>(IOC_DIR_W, IOC_TYPE_T, 0x84);
constexpr uint32_t CMD_COMPLETION_REGISTER = Cmd<CompletionQueueRegister>(IOC_DIR_W, IOC_TYPE_T, 0x85);
constexpr uint32_t CMD_HANDLER_CONTROL = Cmd<HandlerControl>(IOC_DIR_W, IOC_TYPE_T, 0x86);
constexpr uint32_t CMD_FENCE_TRIGGER = Cmd<FenceTrigger>(IOC_DIR_WR, IOC_TYPE_T, 0x88);
constexpr uint32_t CMD_FENCE_IMPORT = Cmd<FenceImport>(IOC_DIR_W, IOC_TYPE_T, 0x89);
constexpr uint32_t CMD_SC_POLICY_UPDATE = Cmd<ScPolicyUpdate>(IOC_DIR_W, IOC_TYPE_T, 0x8a);
constexpr uint32_t CMD_TOKEN_PROTECT = Cmd<TokenProtect>(IOC_DIR_W, IOC_TYPE_T, 0x8b);
constexpr uint32_t CMD_FREQ_HINT = Cmd<FreqHint>(IOC_DIR_W, IOC_TYPE_T, 0x8c);
constexpr uint32_t CMD_PROFILING_CONFIG = Cmd<ProfilingConfig>(IOC_DIR_W, IOC_TYPE_T, 0x8d);
constexpr uint32_t CMD_TOP_NOTIFY = Cmd<TopNotify>(IOC_DIR_W, IOC_TYPE_T, 0x8e);
constexpr uint32_t CMD_QUEUE_WORD_8F = Cmd<Word32>(IOC_DIR_W, IOC_TYPE_T, 0x8f);

constexpr uint32_t CMD_TIMELINE_EVENT = Cmd<TimelineEvent>(IOC_DIR_W, IOC_TYPE_P, 0x07);
constexpr uint32_t CMD_TIMELINE_ENABLE = Cmd<TimelineEnable>(IOC_DIR_W, IOC_TYPE_P, 0x08);
constexpr uint32_t CMD_TIMELINE_BUFFER = Cmd<TimelineBuffer>(IOC_DIR_WR, IOC_TYPE_P, 0x09);
constexpr uint32_t CMD_CHAIN_ID_BUFFERS = Cmd<ChainIdBuffers>(IOC_DIR_R, IOC_TYPE_P, 0x0a);

constexpr uint32_t CMD_GLES_EVENT_KEYS = Cmd<GlesEventKeys>(IOC_DIR_W, IOC_TYPE_GLES_EVENT, 0x23);
constexpr uint32_t CMD_GLES_EVENT_DETACH = Cmd<GlesEventFd>(IOC_DIR_W, IOC_TYPE_GLES_EVENT, 0x34);
constexpr uint32_t CMD_GLES_EVENT_ATTACH = Cmd<GlesEventFd>(IOC_DIR_W, IOC_TYPE_GLES_EVENT, 0x87);
constexpr uint32_t CMD_GLES_EVENT_EXPORT = Cmd<GlesEventFd>(IOC_DIR_WR, IOC_TYPE_GLES_EVENT, 0x88);

// Every command word above, for those that must answer each of them.
constexpr uint32_t ALL_COMMANDS[] = {
    CMD_DRIVER_INFO, CMD_CONTEXT_CONFIG, CMD_SOFTQ_CREATE, CMD_SOFTQ_NOTIFY, CMD_CONTEXT_TEARDOWN,
    CMD_QUERY_WORD, CMD_MEM_ALLOC, CMD_MEM_FREE, CMD_MEM_IMPORT, CMD_MEM_SYNC, CMD_MEM_QUERY,
    CMD_MEM_COMMIT, CMD_MEM_IMPORT_SIZE, CMD_MEM_ALIAS, CMD_MEM_PROFILE, CMD_MEM_TRANSLATE,
    CMD_MEM_SPARSE_BIND, CMD_MEM_SPARSE_UNBIND, CMD_MEM_ATTR_CHANGE, CMD_MEM_PGID_ATTR,
    CMD_ADDRESS_WINDOW, CMD_QUEUE_CREATE, CMD_QUEUE_DESTROY, CMD_QUEUE_DISPATCH, CMD_SEM_AREA_CREATE,
    CMD_SEM_AREA_DESTROY, CMD_QUEUE_RECOVER, CMD_QUEUE_SETUP, CMD_QUEUE_WORD_07, CMD_QUEUE_WORD_09,
    CMD_FENCE_WAIT, CMD_FENCE_TRIGGER_CHAINED, CMD_COMPLETION_REGISTER, CMD_HANDLER_CONTROL,
    CMD_FENCE_TRIGGER, CMD_FENCE_IMPORT, CMD_SC_POLICY_UPDATE, CMD_TOKEN_PROTECT, CMD_FREQ_HINT,
    CMD_PROFILING_CONFIG, CMD_TOP_NOTIFY, CMD_QUEUE_WORD_8F, CMD_TIMELINE_EVENT, CMD_TIMELINE_ENABLE,
    CMD_TIMELINE_BUFFER, CMD_CHAIN_ID_BUFFERS, CMD_GLES_EVENT_KEYS, CMD_GLES_EVENT_DETACH,
    CMD_GLES_EVENT_ATTACH, CMD_GLES_EVENT_EXPORT,
};

// ---- shared memory layouts ------------------------------------------------

// Completion record of a direction-2 soft queue.
struct CompletionRecord {
    uint32_t kind;
    uint32_t token;
    uint32_t unused;
};
static_assert(sizeof(CompletionRecord) == 12);
constexpr uint32_t COMPLETION_KIND_SIGNAL = 1;
constexpr uint32_t COMPLETION_KIND_DEVICE_ERROR = 5;
constexpr uint32_t COMPLETION_TOKEN_DEVICE = 0xFFFFFFFFu;

// Kernel-written control page of a soft queue.
constexpr uint32_t SQ_CTRL_ID = 8;
constexpr uint32_t SQ_CTRL_ENTRY_SIZE = 12;
constexpr uint32_t SQ_CTRL_ENTRY_COUNT = 16;
constexpr uint32_t SQ_CTRL_ENTRIES_OFFSET = 24;
constexpr uint32_t SQ_CTRL_USER_OFFSET = 32;
constexpr uint32_t SQ_CTRL_PRODUCER = 40;
constexpr uint32_t SQ_CTRL_CONSUMER = 44;
// Driver-written user control page.
constexpr uint32_t SQ_USER_PRODUCER = 0;
constexpr uint32_t SQ_USER_CONSUMER = 4;

// Driver-written context page of a hardware queue.
constexpr uint32_t CQ_PAGE_WRITE_CTX = 0;
constexpr uint32_t CQ_PAGE_RING = 8;
constexpr uint32_t CQ_PAGE_COUNT = 16;
constexpr uint32_t CQ_PAGE_WRITE_INDEX = 20;
constexpr uint32_t CQ_PAGE_READ_INDEX = 24;
constexpr uint32_t CQ_PAGE_PRIORITY = 28;
constexpr uint32_t CQ_PAGE_AREAS = 64;        // five {u64 address, u32 slot size, u32} rows
constexpr uint32_t CQ_RING_ENTRIES = 4096;
constexpr uint32_t CQ_RING_ENTRY_BYTES = 32;
// Kernel-written context page: the fault flag.
constexpr uint32_t CQ_KPAGE_FAULT = 0;

// Work-queue entry: four operation slots of 136 bytes after an 8-byte head.
constexpr uint32_t WQ_ENTRY_BYTES = 552;
constexpr uint32_t WQ_ENTRY_COUNT = 512;
constexpr uint32_t WQ_SLOT_COUNT = 4;
constexpr uint32_t WQ_SLOT_STRIDE = 136;
constexpr uint32_t WQ_SLOT_BASE = 8;
constexpr uint32_t WQ_OPERAND_BASE = 16;
constexpr uint32_t WQ_OPERAND_BYTES = 128;

enum WqOp : uint32_t {
    WQ_OP_NONE = 0,
    WQ_OP_ALLOC_JIT = 1,
    WQ_OP_FREE_JIT = 2,
    WQ_OP_BIND_SPARSE = 3,
    WQ_OP_UNBIND_SPARSE = 4,
    WQ_OP_WAIT_SEM = 7,
    WQ_OP_SET_SEM = 8,
    WQ_OP_SET_SEM_NOTIFY = 9,
    WQ_OP_RESET_SEM = 10,
    WQ_OP_BARRIER = 11,
    WQ_OP_SET_ATOMIC_SEM = 12,
    WQ_OP_SET_ATOMIC_SEM_NOTIFY = 13,
    WQ_OP_WAIT_ATOMIC_SEM = 14,
};
constexpr uint32_t WQ_JIT_ALLOC_MAX = 6;
constexpr uint32_t WQ_JIT_FREE_MAX = 15;

}  // namespace Kmd

#endif
