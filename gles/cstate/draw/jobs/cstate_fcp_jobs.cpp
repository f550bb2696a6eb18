/*
 * Builds the small FCP and DMA jobs that are registered in a draw record. An FCP request turns its
 * type and input into a 64-bit key, looks up a packed template in a mutex-protected cache, builds
 * it on a miss, then copies it into the job and patches in the per-job addresses. DMA copies
 * bypass the cache: each job and its command array are carved from a descriptor arena and filled
 * directly. Package tables referenced by templates live in GPU memory owned by the cache, so the
 * cache must outlive the work that uses them. A job is registered only after its descriptors are
 * complete.
 */
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "umd/utils/secure/securec.h"

namespace {

// Log2 of the alignment, so 6 means 64 bytes; it serves both the 64-byte FCP job and the 32-byte
// DMA job.
constexpr uint32_t kFcpJobAlignmentLog2 = 6;
// The command array must start on a 16-byte boundary because the job stores its address divided by
// 16 and would lose the low four bits.
constexpr uint32_t kDmaArrayAlignmentLog2 = 4;
constexpr uint32_t kPackageAlignmentLog2 = 4;
constexpr uint32_t kMemoryListStep = 64;
constexpr uint32_t kSizeMask = 0x3FF;  // the 10-bit size fields
// Copies one DMA job carries: NumDma holds count - 1 in 10 bits.
constexpr uint32_t kMaxDmaPerJob = 1024;
// The DMA size field has 27 bits and, like NumDma, holds the value minus one, so 2^27 bytes is the
// largest copy and zero cannot be expressed.
constexpr uint64_t kMaxDmaBytes = uint64_t{1} << 27;
constexpr uint32_t kRecordKindAuxiliary = 0;

// FcpType of each builder type.
constexpr uint32_t kFcpTypeIndirectDispatch = 4;
constexpr uint32_t kFcpTypeGeometryCounters = 5;
constexpr uint32_t kFcpTypeXfbCounting = 6;
constexpr uint32_t kFcpTypeBinSort = 8;
constexpr uint32_t kFcpTypeUnused = 9;

// One entry of a package table before packing. The packed form is 4 bytes with 8 bits for the
// index and 12 each for offset and size.
struct Package {
    uint32_t index;
    uint32_t offset;
    uint32_t size;
};

// What a builder's template holds besides the common fields.
struct TemplateShape {
    uint32_t fcp_type;
    uint32_t csharp_entries;
    uint32_t packages;
    // Sizes are in 16-byte units and get cut to 10 bits when packed. Builders that own their
    // packages pass the sum of the package sizes here and the same number as the total; the bin
    // sort adds its output to the total.
    uint32_t input_size;
    uint32_t total_size;
    uint32_t dma_out_size;
    uint32_t tcm_address;
};

// Gives the number stored in a descriptor for a carved pointer. The pointer value itself is used
// as the address, so this relies on arena memory having one address for CPU and GPU; package
// tables use their handle's address instead.
uint64_t Address(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// Packs the part of the three descriptors that depends only on the builder's input. Whatever
// differs from job to job stays zero here and is filled in by FetchFrom on the copy, which is what
// lets many jobs share one template.
void PackCommon(const TemplateShape& shape, uint64_t package_table, cstate_fcp_template* out)
{
    memset_s(out, sizeof(*out), 0, sizeof(*out));
    cstate_field_store(out->fcp, CSTATE_FCP_CMD_ENABLE, 1);
    // Command type 0 selects the operation variant of the 16-byte descriptor; AddDmaJob writes 1
    // for the DMA-list variant, which lays out the same bytes differently.
    cstate_field_store(out->fcp, CSTATE_FCP_CMD_TYPE, 0);
    cstate_field_store(out->fcp, CSTATE_FCP_TYPE, shape.fcp_type);
    cstate_field_store(out->fcp, CSTATE_FCP_MCU_EN, 1);
    cstate_field_store(out->fcp, CSTATE_FCP_NUM_CSHARP_BUF_ENTRIES, shape.csharp_entries);
    cstate_field_store(out->fcp, CSTATE_FCP_NUM_PACK_CMD, shape.packages);
    cstate_field_store(out->fcp, CSTATE_FCP_PACK_CMD_ADDR, package_table & 0xFFFFFFFFu);
    cstate_field_store(out->cmd, CSTATE_FCPCMD_INST_ADDR, 0);
    cstate_field_store(out->cmd, CSTATE_FCPCMD_INST_SIZE, 0);
    cstate_field_store(out->cmd, CSTATE_FCPCMD_TOTAL_SIZE, shape.total_size & kSizeMask);
    cstate_field_store(out->cmd, CSTATE_FCPCMD_INPUT_SIZE, shape.input_size & kSizeMask);
    cstate_field_store(out->cmd, CSTATE_FCPCMD_NUM_OUTPUT, 1);
    cstate_field_store(out->cmd, CSTATE_FCPCMD_DMA_OUT_SIZE, shape.dma_out_size & kSizeMask);
    cstate_field_store(out->out_cmd, CSTATE_FCPOUT_OUTPUT_TCM_ADDR, shape.tcm_address & kSizeMask);
    cstate_field_store(out->out_cmd, CSTATE_FCPOUT_DMA_OUT_SIZE, shape.dma_out_size & kSizeMask);
}

// Packs a template whose package table the builder owns: the table goes
// into GPU memory that lives as long as the cache.
int BuildWithPackages(cstate_fcp_memory* memory, const TemplateShape& shape, const Package* packages,
                      cstate_fcp_template* out)
{
    cmem_handle* handle = nullptr;
    // Three packages take 12 bytes. The handle points into the memory list's array, which the next
    // allocation may move, so it must not be kept beyond this function.
    int status = cstate_fcp_memory_alloc(memory, uint64_t{CSTATE_FCP_PKC_BYTES} * shape.packages,
                                         kPackageAlignmentLog2, &handle);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    cmem_mapping mapping{};
    status = cstate_fcp_memory_map(handle, &mapping);
    if (status != GLES_STATUS_OK) {
        // The allocation stays in the memory list after a failed map and is released when the
        // cache is terminated, so there is nothing to free here.
        return status;
    }
    for (uint32_t i = 0; i < shape.packages; ++i) {
        uint8_t* entry = mapping.cpu + i * CSTATE_FCP_PKC_BYTES;
        memset_s(entry, CSTATE_FCP_PKC_BYTES, 0, CSTATE_FCP_PKC_BYTES);
        cstate_field_store(entry, CSTATE_FCPPKC_INDEX, packages[i].index);
        cstate_field_store(entry, CSTATE_FCPPKC_OFFSET, packages[i].offset);
        cstate_field_store(entry, CSTATE_FCPPKC_SIZE, packages[i].size);
    }
    // Unmapping also flushes, so the entries must all be written before this call.
    cstate_fcp_memory_unmap(&mapping);
    PackCommon(shape, handle->address, out);
    return GLES_STATUS_OK;
}

// Reads the first 32-bit word of an optional input. Null counts as 0, and copying the bytes puts
// no alignment demand on the caller's pointer.
uint32_t InputWord(const void* input)
{
    uint32_t value = 0;
    if (input != nullptr) {
        memcpy_s(&value, sizeof(value), input, sizeof(value));
    }
    return value;
}

// Type 0: the workgroup counts of an indirect dispatch start k bytes into
// a 16-byte window of the indirect buffer.
uint64_t IndirectKey(const void* input)
{
    // The raw offset is the key, so offsets 0 and 4 get separate templates even though both lead
    // to the same sizes.
    return InputWord(input);
}
int IndirectBuild(cstate_fcp_memory* memory, const void* input, cstate_fcp_template* out)
{
    // Number of 16-byte units covering three 32-bit counts that start k bytes in: (k + 12) rounded
    // up to 16. For k = 4 this is 31 >> 4 = 1; for k = 8 the counts cross a boundary and 35 >> 4 =
    // 2, which makes the input 1 + 2 + 2 = 5 units.
    const uint32_t s = (InputWord(input) + 27) >> 4;
    const Package packages[] = {{0, 0, 1}, {1, 1, 2}, {2, 0, s}};
    const TemplateShape shape = {kFcpTypeIndirectDispatch, 3, 3, s + 3, s + 3, 2, 1};
    return BuildWithPackages(memory, shape, packages, out);
}

// For builders whose template does not depend on the input: the type bits added by FetchFrom are
// then the whole key, giving one template per type in a cache.
uint64_t NoKey(const void*)
{
    return 0;
}
int GeometryBuild(cstate_fcp_memory* memory, const void*, cstate_fcp_template* out)
{
    const Package packages[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 2}};
    const TemplateShape shape = {kFcpTypeGeometryCounters, 3, 3, 4, 4, 2, 2};
    return BuildWithPackages(memory, shape, packages, out);
}
int XfbBuild(cstate_fcp_memory* memory, const void*, cstate_fcp_template* out)
{
    // The package sizes 4, 1 and 2 add up to the 7 units given as input and total size; changing a
    // package means changing those sums too.
    const Package packages[] = {{0, 0, 4}, {1, 0, 1}, {2, 0, 2}};
    const TemplateShape shape = {kFcpTypeXfbCounting, 3, 3, 7, 7, 4, 0};
    return BuildWithPackages(memory, shape, packages, out);
}
int UnusedBuild(cstate_fcp_memory* memory, const void*, cstate_fcp_template* out)
{
    const Package packages[] = {{0, 0, 1}, {1, 0, 1}};
    const TemplateShape shape = {kFcpTypeUnused, 2, 2, 2, 2, 1, 0};
    return BuildWithPackages(memory, shape, packages, out);
}

// Copies the three words out of an untyped input; null gives all zeros, so the key and the build
// see the same values for it.
cstate_fcp_bin_sort_input BinSortInput(const void* input)
{
    cstate_fcp_bin_sort_input value{};
    if (input != nullptr) {
        memcpy_s(&value, sizeof(value), input, sizeof(value));
    }
    return value;
}
// The count n enters InputSize and DmaOutSize, so it is part of the key:
// render lists with another n never share a template.  Only n's low 24
// bits can change the 10-bit sizes, and they sit above the type bits.
uint64_t BinSortKey(const void* input)
{
    const cstate_fcp_bin_sort_input in = BinSortInput(input);
    // Rows start at bit 0, columns at bit 16 and the count at bit 40, leaving bits 32 to 39 for
    // the type. Rows and columns must each stay below 65536, or they would spill into the
    // neighbouring part of the key.
    return uint64_t{in.rows} + (uint64_t{in.columns} << 16) + (uint64_t{in.count & 0xFFFFFF} << 40);
}
// Allocates no GPU memory, unlike the other builders, because the template carries no package
// table of its own.
int BinSortBuild(cstate_fcp_memory*, const void* input, cstate_fcp_template* out)
{
    const cstate_fcp_bin_sort_input in = BinSortInput(input);
    // Columns and rows are halved rounding up. With count 3, 5 columns and 4 rows this is 2 * 3 *
    // 3 * 2 + 1 = 37 units; the output is 4 * 3 = 12, the total 49, and the output's TCM address
    // is 37, right after the input.
    const uint32_t input_size = (2 * in.count * ((in.columns + 1) / 2) * ((in.rows + 1) / 2) + 1) & kSizeMask;
    const uint32_t out_size = (4 * in.count) & kSizeMask;
    // The requester supplies the packages and their table address.
    const TemplateShape shape = {kFcpTypeBinSort, 2, 2, input_size, input_size + out_size, out_size, input_size};
    PackCommon(shape, 0, out);
    return GLES_STATUS_OK;
}

int NoInit(void)
{
    return 0;
}

// Stamps out one plain function per type, since the builder table holds function pointers and no
// data.
template <uint32_t T>
uint32_t TypeOf(void)
{
    return T;
}

// Indexed by builder type, so the rows must follow the enum's order. The type each row reports
// goes into the cache key and must match its position; it is a different number from the FcpType
// packed in the descriptor.
const cstate_fcp_builder kBuilders[CSTATE_FCP_BUILDER_COUNT] = {
    {NoInit, IndirectBuild, IndirectKey, TypeOf<CSTATE_FCP_INDIRECT_DISPATCH>},
    {NoInit, GeometryBuild, NoKey, TypeOf<CSTATE_FCP_GEOMETRY_COUNTERS>},
    {NoInit, XfbBuild, NoKey, TypeOf<CSTATE_FCP_XFB_COUNTING>},
    {NoInit, BinSortBuild, BinSortKey, TypeOf<CSTATE_FCP_BIN_SORT>},
    {NoInit, UnusedBuild, NoKey, TypeOf<CSTATE_FCP_UNUSED_OPERATION>},
};

// Cache entries, chained by key.
struct CacheEntry {
    uint64_t key;
    CacheEntry* next;
    cstate_fcp_template templ;
    uint8_t building;
};

// Map blocks carry the map's user datum in front.
constexpr size_t kMapHeader = 16;
// Returns the address just past a 16-byte header holding the user datum. The header is wider than
// a pointer so that the block keeps a 16-byte alignment when malloc provides one. MapFree steps
// back by the same amount, so blocks from here must go back through it.
void* MapAlloc(void* user_data, size_t size)
{
    // Adding the header to a size near SIZE_MAX would wrap and yield a block far too small.
    if (size > SIZE_MAX - kMapHeader) {
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(malloc(size + kMapHeader));
    if (block == nullptr) {
        return nullptr;
    }
    memcpy_s(block, kMapHeader, &user_data, sizeof(user_data));
    return block + kMapHeader;
}
void MapFree(void* pointer)
{
    if (pointer != nullptr) {
        free(static_cast<uint8_t*>(pointer) - kMapHeader);
    }
}

// The caller must hold the cache mutex. Each entry's full key is compared, so a chain may hold
// several keys.
CacheEntry* FindLocked(cstate_descriptor_cache* cache, uint64_t key)
{
    void* value = nullptr;
    if (cutils_uintmap_lookup(&cache->map, key, &value) != GLES_STATUS_OK) {
        return nullptr;
    }
    for (auto* entry = static_cast<CacheEntry*>(value); entry != nullptr; entry = entry->next) {
        if (entry->key == key) {
            return entry;
        }
    }
    return nullptr;
}

// Index 0 is the primary arena and every other value the alternate one; null when the draw state
// has no arenas.
cmem_chunk_list* ArenaByIndex(const cstate_draw_state* state, uint32_t index)
{
    if (state->desc_arenas == nullptr) {
        return nullptr;
    }
    return index == 0 ? state->desc_arenas->primary : state->desc_arenas->alternate;
}

// Adds a finished job to the record and turns the record's negative result into the GPU-memory
// status that callers pass on.
int RegisterAuxiliary(cstate_draw_record* record, void* job, uint32_t record_kind, uint8_t flag)
{
    cstate_job_registration info{};
    info.record_kind = record_kind;
    info.second_flag = flag;
    return cstate_draw_record_add_job(record, &info, job) < 0 ? GLES_STATUS_GPU_MEMORY : GLES_STATUS_OK;
}

// One DMA job for `count` copies starting at `first`.
int AddDmaJob(cstate_draw_record* record, cmem_chunk_list* arena, const cstate_dma_copy_list* copies,
              uint32_t first, uint32_t count, uint32_t record_kind, uint8_t flag)
{
    auto* job = static_cast<uint8_t*>(cstate_desc_carve(arena, CSTATE_DMA_JOB_BYTES, kFcpJobAlignmentLog2));
    if (job == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    memset_s(job, CSTATE_DMA_JOB_BYTES, 0, CSTATE_DMA_JOB_BYTES);
    auto* commands =
        static_cast<uint8_t*>(cstate_desc_carve(arena, uint64_t{count} * CSTATE_DMA_CMD_BYTES, kDmaArrayAlignmentLog2));
    if (commands == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    memset_s(commands, uint64_t{count} * CSTATE_DMA_CMD_BYTES, 0, uint64_t{count} * CSTATE_DMA_CMD_BYTES);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* command = commands + i * CSTATE_DMA_CMD_BYTES;
        cstate_field_store(command, CSTATE_DMA_DST_ADDR, copies->destinations[first + i]);
        cstate_field_store(command, CSTATE_DMA_SRC_ADDR, copies->sources[first + i]);
        cstate_field_store(command, CSTATE_DMA_SIZE, copies->sizes[first + i]);
    }
    cstate_write_null_job_header(job);
    cstate_field_store(job, CSTATE_FCP_CMD_ENABLE, 1);
    cstate_field_store(job, CSTATE_FCP_CMD_TYPE, 1);
    cstate_field_store(job, CSTATE_FCP_DMA_CMD_ADDR, Address(commands) / 16);
    // The field stores count minus one, so a full job of 1024 copies goes in as 1023.
    cstate_field_store(job, CSTATE_FCP_NUM_DMA, count);
    return RegisterAuxiliary(record, job, record_kind, flag);
}

}  // namespace

const cstate_fcp_builder* cstate_fcp_builder_of(uint32_t type)
{
    return type < CSTATE_FCP_BUILDER_COUNT ? &kBuilders[type] : nullptr;
}

// Takes the start of the job, not of the header: the field positions begin at bit 129, which
// already lies in byte 16. This keeps the header clear of the FCP descriptor in bytes 0 to 15.
void cstate_write_null_job_header(uint8_t* job)
{
    cstate_field_store(job, CSTATE_JDH_JOB_TYPE, CSTATE_JOB_TYPE_NULL);
    cstate_field_store(job, CSTATE_JDH_JOB_BARRIER, 1);
    cstate_field_store(job, CSTATE_JDH_SUPPRESS_PREFETCH, 1);
}

// GPU memory list.

int cstate_fcp_memory_alloc(cstate_fcp_memory* memory, uint64_t size, uint32_t alignment_log2, cmem_handle** out)
{
    *out = nullptr;
    if (memory->count == memory->capacity) {
        // Rounds up to the next multiple of 64 above the count: an empty list gets 64 slots and a
        // full one of 64 gets 128. The old array is freed afterwards, so handle pointers returned
        // earlier become invalid.
        const uint32_t capacity = (memory->count + kMemoryListStep) / kMemoryListStep * kMemoryListStep;
        auto* handles = static_cast<cmem_handle*>(calloc(capacity, sizeof(cmem_handle)));
        if (handles == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        // The first growth has no old array to copy from.
        if (memory->count != 0) {
            memcpy_s(handles, capacity * sizeof(cmem_handle), memory->handles, memory->count * sizeof(cmem_handle));
        }
        free(memory->handles);
        memory->handles = handles;
        memory->capacity = capacity;
    }
    cmem_handle* handle = &memory->handles[memory->count];
    *handle = cmem_handle{};
    // The count goes up only after success, so a failed allocation leaves its slot to be reused
    // and the termination loop never frees it.
    if (cmem_heap_alloc(&memory->context->memory.default_heap, handle, size, alignment_log2) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    ++memory->count;
    *out = handle;
    return GLES_STATUS_OK;
}

int cstate_fcp_memory_map(cmem_handle* handle, cmem_mapping* mapping)
{
    // A mapping without a CPU address counts as a failure too, so callers can write through it
    // without another check.
    if (cmem_handle_map(handle, mapping) != 0 || mapping->cpu == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    return GLES_STATUS_OK;
}

void cstate_fcp_memory_unmap(cmem_mapping* mapping)
{
    // The flush comes before the release because it needs the mapping to be still in place.
    cmem_map_flush(mapping);
    cmem_map_release(mapping);
}

void cstate_fcp_memory_term(cstate_fcp_memory* memory)
{
    for (uint32_t i = 0; i < memory->count; ++i) {
        cmem_handle_free(&memory->handles[i]);
    }
    free(memory->handles);
    memory->handles = nullptr;
    memory->count = 0;
    memory->capacity = 0;
}

// Descriptor cache.

int cstate_descriptor_cache_init(cstate_descriptor_cache* cache, cctx_context* context)
{
    cache->context = context;
    cache->memory = cstate_fcp_memory{context, nullptr, 0, 0};
    cutils_uintmap_init(&cache->map, cache, MapAlloc, MapFree);
    // Set before the mutex is created, so that termination after a mutex failure still takes down
    // the map.
    cache->map_ready = 1;
    if (pthread_mutex_init(&cache->mutex, nullptr) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    cache->mutex_ready = 1;
    return GLES_STATUS_OK;
}

// Also handles a cache whose init stopped halfway: the ready flags select what is torn down and
// are then cleared. No other thread may use the cache by now, since the mutex is not taken, and
// template pointers handed out earlier become invalid.
void cstate_descriptor_cache_term(cstate_descriptor_cache* cache)
{
    if (cache->map_ready != 0) {
        cutils_uintmap_iter iter;
        cutils_uintmap_iter_init(&iter, &cache->map);
        uint64_t key = 0;
        void* value = nullptr;
        while (cutils_uintmap_iter_next(&iter, &key, &value) == GLES_STATUS_OK) {
            auto* entry = static_cast<CacheEntry*>(value);
            while (entry != nullptr) {
                // Read the link before freeing the entry that holds it.
                CacheEntry* next = entry->next;
                free(entry);
                entry = next;
            }
        }
        cutils_uintmap_term(&cache->map);
        cache->map_ready = 0;
    }
    if (cache->mutex_ready != 0) {
        pthread_mutex_destroy(&cache->mutex);
        cache->mutex_ready = 0;
    }
    cstate_fcp_memory_term(&cache->memory);
}

const cstate_fcp_template* cstate_descriptor_cache_find(cstate_descriptor_cache* cache, uint64_t key)
{
    pthread_mutex_lock(&cache->mutex);
    // The mutex guards only the lookup. The template can be read after unlocking because an entry
    // visible here has finished building.
    const CacheEntry* entry = FindLocked(cache, key);
    pthread_mutex_unlock(&cache->mutex);
    return entry != nullptr ? &entry->templ : nullptr;
}

// Holds the mutex from the second lookup to the end of the build. That keeps other threads from
// seeing a half-filled entry, prevents two builds of one key, and also protects the memory list,
// which has no lock of its own. The price is that every other lookup in this cache waits for the
// build.
int cstate_descriptor_cache_build(cstate_descriptor_cache* cache, uint64_t key, const cstate_fcp_builder* builder,
                                  const void* input, const cstate_fcp_template** out)
{
    *out = nullptr;
    // Allocated before locking, which keeps the critical section shorter; the block is freed again
    // if another thread turns out to have built the key.
    auto* entry = static_cast<CacheEntry*>(calloc(1, sizeof(CacheEntry)));
    if (entry == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    pthread_mutex_lock(&cache->mutex);
    entry->key = key;
    void* head = nullptr;
    bool first_of_key = false;
    if (cutils_uintmap_lookup(&cache->map, key, &head) != GLES_STATUS_OK) {
        // Entering the key before building means that a map failure returns before any GPU memory
        // has been taken.
        const int status = cutils_uintmap_insert(&cache->map, key, entry);
        if (status != 0) {
            pthread_mutex_unlock(&cache->mutex);
            free(entry);
            return status;
        }
        first_of_key = true;
    } else {
        // Another thread may have built this key since the miss.
        if (const CacheEntry* built = FindLocked(cache, key); built != nullptr) {
            pthread_mutex_unlock(&cache->mutex);
            free(entry);
            *out = &built->templ;
            return GLES_STATUS_OK;
        }
        auto* tail = static_cast<CacheEntry*>(head);
        while (tail->next != nullptr) {
            tail = tail->next;
        }
        // Appending at the tail leaves the head alone, so the map's value needs no update.
        tail->next = entry;
    }
    entry->building = 1;
    const int status = builder->build(&cache->memory, input, &entry->templ);
    if (status != GLES_STATUS_OK) {
        // A failed build leaves nothing behind: the next request retries.
        if (first_of_key) {
            void* removed = nullptr;
            cutils_uintmap_remove(&cache->map, key, &removed);
        } else {
            auto* link = static_cast<CacheEntry*>(head);
            while (link->next != entry) {
                link = link->next;
            }
            // The failed entry was appended last and the mutex was never released, so nothing can
            // follow it and the chain simply ends here.
            link->next = nullptr;
        }
        pthread_mutex_unlock(&cache->mutex);
        free(entry);
        return status;
    }
    pthread_mutex_unlock(&cache->mutex);
    *out = &entry->templ;
    return GLES_STATUS_OK;
}

// Builder set.

int cstate_create_descriptor_builders(cctx_context* context, cstate_descriptor_builders** out)
{
    *out = nullptr;
    auto* set = static_cast<cstate_descriptor_builders*>(calloc(1, sizeof(cstate_descriptor_builders)));
    if (set == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    set->context = context;
    set->cache = static_cast<cstate_descriptor_cache*>(calloc(1, sizeof(cstate_descriptor_cache)));
    if (set->cache == nullptr) {
        free(set);
        return GLES_STATUS_NO_MEMORY;
    }
    int status = cstate_descriptor_cache_init(set->cache, context);
    // Counts down from 4 to 0 and does not run at all if the cache failed to initialise.
    for (uint32_t i = CSTATE_FCP_BUILDER_COUNT; status == GLES_STATUS_OK && i-- > 0;) {
        set->builders[i] = cstate_fcp_builder_of(i);
    }
    for (uint32_t i = 0; status == GLES_STATUS_OK && i < CSTATE_FCP_BUILDER_COUNT; ++i) {
        status = set->builders[i]->init();
    }
    if (status != GLES_STATUS_OK) {
        // Works on a partly built set as well, because both blocks start zeroed and cache
        // termination follows its ready flags.
        cstate_destroy_descriptor_builders(set);
        return status;
    }
    *out = set;
    return GLES_STATUS_OK;
}

void cstate_destroy_descriptor_builders(cstate_descriptor_builders* set)
{
    if (set == nullptr) {
        return;
    }
    if (set->cache != nullptr) {
        cstate_descriptor_cache_term(set->cache);
        free(set->cache);
    }
    free(set);
}

int cstate_descriptor_builders_init(gles_context* context)
{
    cstate_descriptor_builders* set = nullptr;
    const int status = cstate_create_descriptor_builders(context->driver_context, &set);
    // Stored on failure too: the create call leaves null there, which later requests detect as a
    // missing set.
    context->descriptor_builders = set;
    if (status != GLES_STATUS_OK) {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "descriptor builders not created: %d", status);
    }
    return status;
}

int cstate_draw_state_complete(gles_context* context)
{
    // Reduces every failure code to the out-of-memory status, whatever step it came from.
    return cstate_descriptor_builders_init(context) == GLES_STATUS_OK ? 0 : GLES_STATUS_NO_MEMORY;
}

void cstate_descriptor_builders_term(gles_context* context)
{
    cstate_destroy_descriptor_builders(static_cast<cstate_descriptor_builders*>(context->descriptor_builders));
    context->descriptor_builders = nullptr;
}

cstate_descriptor_builders* cstate_get_descriptor_builders(gles_context* context)
{
    return context != nullptr ? static_cast<cstate_descriptor_builders*>(context->descriptor_builders) : nullptr;
}

namespace {

// Declared early because both the context's and the frame's fetch functions lead here; they differ
// only in where the cache and builder come from.
int FetchFrom(cstate_descriptor_cache* cache, const cstate_fcp_builder* builder, const void* input,
              const cstate_fcp_job_slots* slots);

}  // namespace

int cstate_fetch_descriptor(cstate_descriptor_builders* set, uint32_t type, const void* input,
                            const cstate_fcp_job_slots* slots)
{
    if (type >= CSTATE_FCP_BUILDER_COUNT || set->builders[type] == nullptr) {
        return GLES_STATUS_FAILED;
    }
    return FetchFrom(set->cache, set->builders[type], input, slots);
}

// The frame's tile table hands over {count, tile columns, tile rows} as
// three words of the table's header.
static_assert(sizeof(cstate_fcp_bin_sort_input) == 3 * sizeof(uint32_t));
// The frame's kind is used directly as a builder type, so the two numberings must agree.
static_assert(CFRAME_DESCRIPTOR_BIN_SORT == CSTATE_FCP_BIN_SORT);

int cstate_frame_descriptor_fetch(cstate_descriptor_cache* cache, uint32_t kind, const void* input,
                                  const cframe_descriptor_slots* slots)
{
    const cstate_fcp_builder* builder = cstate_fcp_builder_of(kind);
    if (builder == nullptr || cache == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // Filled by position: the frame's package table address lands in csharp_table and its output
    // address in dma_output.
    const cstate_fcp_job_slots to = {slots->fcp, slots->cmd, slots->out_cmd, slots->package_table, slots->output};
    return FetchFrom(cache, builder, input, &to);
}

namespace {

int FetchFrom(cstate_descriptor_cache* cache, const cstate_fcp_builder* builder, const void* input,
              const cstate_fcp_job_slots* slots)
{
    // The type sits at bit 32, above a builder's 32-bit key. Transform-feedback counting, type 2
    // with key 0, gives 0x200000000, while an indirect dispatch at offset 8 gives just 8.
    const uint64_t key = (uint64_t{builder->type()} << 32) + builder->key(input);
    const cstate_fcp_template* templ = cstate_descriptor_cache_find(cache, key);
    if (templ == nullptr) {
        const int status = cstate_descriptor_cache_build(cache, key, builder, input, &templ);
        if (status != GLES_STATUS_OK) {
            return status;
        }
    }
    // A built template never changes: copying needs no lock.
    memcpy_s(slots->fcp, CSTATE_FCP_BYTES, templ->fcp, sizeof(templ->fcp));
    memcpy_s(slots->cmd, CSTATE_FCP_CMD_BYTES, templ->cmd, sizeof(templ->cmd));
    memcpy_s(slots->out_cmd, CSTATE_FCP_OUT_CMD_BYTES, templ->out_cmd, sizeof(templ->out_cmd));
    // From here on only the copies are patched, never the shared template. The three descriptors
    // are linked by address: fcp points to cmd and cmd to out_cmd, both through 32-bit fields that
    // keep the low half.
    cstate_field_store(slots->cmd, CSTATE_FCPCMD_OUTPUT_CMD_ADDR, Address(slots->out_cmd) & 0xFFFFFFFFu);
    // Stored in 16-byte units, so the output address must be a multiple of 16 or its low four bits
    // are dropped.
    cstate_field_store(slots->out_cmd, CSTATE_FCPOUT_DMA_OUT_ADDR, slots->dma_output / 16);
    cstate_field_store(slots->fcp, CSTATE_FCP_CMD_ADDR, Address(slots->cmd) & 0xFFFFFFFFu);
    cstate_field_store(slots->fcp, CSTATE_FCP_CSHARP_ADDR, slots->csharp_table & 0xFFFFFFFFu);
    return GLES_STATUS_OK;
}

}  // namespace

// Same fetch with the arguments in another order.
int cstate_fetch_descriptor_impl(cstate_descriptor_builders* set, const cstate_fcp_job_slots* slots, uint32_t type,
                                 const void* input)
{
    return cstate_fetch_descriptor(set, type, input, slots);
}

int cstate_add_fcp_job(cstate_draw_record* record, gles_context* context, cstate_draw_state* state,
                       const cstate_fcp_job_request* request, uint8_t flag)
{
    auto* job = static_cast<uint8_t*>(
        cstate_desc_carve(ArenaByIndex(state, 0), CSTATE_FCP_JOB_BYTES, kFcpJobAlignmentLog2));
    if (job == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    memset_s(job, CSTATE_FCP_JOB_BYTES, 0, CSTATE_FCP_JOB_BYTES);
    cstate_write_null_job_header(job);
    cstate_descriptor_builders* set = cstate_get_descriptor_builders(context);
    if (set == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // Layout of the 64-byte job: descriptor in bytes 0 to 15, job header from 16, cmd at 32 and
    // out_cmd at 48. Copying the 16-byte descriptor therefore leaves the header written above
    // intact.
    const cstate_fcp_job_slots slots = {job, job + CSTATE_FCP_JOB_CMD_BYTE, job + CSTATE_FCP_JOB_OUT_CMD_BYTE,
                                        request->csharp_table, request->dma_output};
    const int status = cstate_fetch_descriptor(set, request->builder_type, request->input, &slots);
    if (status != GLES_STATUS_OK) {
        return status;
    }
    // Registration comes last, so a failed fetch leaves only unused arena bytes and no job in the
    // record.
    return RegisterAuxiliary(record, job, kRecordKindAuxiliary, flag);
}

int cstate_add_dma_copies(cstate_draw_record* record, cstate_draw_state* state, const cstate_dma_copy_list* copies,
                          uint32_t arena, uint32_t record_kind)
{
    if (copies->count == 0) {
        return GLES_STATUS_OK;
    }
    // Every size is checked before the first job is made, so a refused list adds nothing at all. A
    // failure in the loop further down is different: jobs added before it stay in the record.
    for (uint32_t i = 0; i < copies->count; ++i) {
        if (copies->sizes[i] == 0 || copies->sizes[i] > kMaxDmaBytes) {
            CDBG_ERROR(CDBG_MODULE_CSTATE, "GPU copy of %u bytes refused", copies->sizes[i]);
            return GLES_STATUS_FAILED;
        }
    }
    // NumDma counts at most 1024 copies; a longer list takes more jobs
    // rather than losing the copies beyond.
    cmem_chunk_list* list = ArenaByIndex(state, arena);
    for (uint32_t first = 0; first < copies->count; first += kMaxDmaPerJob) {
        // 2500 copies become three jobs of 1024, 1024 and 452.
        const uint32_t count = copies->count - first < kMaxDmaPerJob ? copies->count - first : kMaxDmaPerJob;
        const int status = AddDmaJob(record, list, copies, first, count, record_kind, 0);
        if (status != GLES_STATUS_OK) {
            return status;
        }
    }
    return GLES_STATUS_OK;
}

int cstate_add_dma_copy(cstate_draw_record* record, cstate_draw_state* state, uint64_t source,
                        uint64_t destination, uint32_t size, uint8_t flag)
{
    if (size == 0 || size > kMaxDmaBytes) {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "GPU copy of %u bytes refused", size);
        return GLES_STATUS_FAILED;
    }
    // The list points at this function's own parameters, which is enough because AddDmaJob stores
    // the values in the command before returning.
    const cstate_dma_copy_list copies = {&source, &destination, &size, 1};
    return AddDmaJob(record, ArenaByIndex(state, 0), &copies, 0, 1, kRecordKindAuxiliary, flag);
}

// The address is masked here but the other two values are not: jump has one bit and units 13, so
// callers must keep units at 8191 or below.
void cstate_store_fcp_csharp(uint8_t* entry, uint64_t address, uint32_t jump, uint32_t units)
{
    cstate_field_store(entry, CSTATE_FCPCS_ADDRESS, address & ((uint64_t{1} << 48) - 1));
    cstate_field_store(entry, CSTATE_FCPCS_JUMP_EN, jump);
    cstate_field_store(entry, CSTATE_FCPCS_SIZE, units);
}
