/*
 * Prepares a frame's layers for rendering and edits the job memory that goes with them. On submit,
 * cframe_manager_prepare_submit has cframe_manager_setup_layers fill the manager's layer records,
 * and clears refresh bits only if that succeeds. Record 0 gets the coarse-Z buffer, taken from the
 * depth instance by cframe_manager_cz_acquire or else from frame memory; used layers that ask for
 * a heap region get one. On the job side, cframe_manager_insert_job_pair records a tiler payload,
 * and cframe_manager_build_tile_table turns a list's payload into a sort job, doing nothing for a
 * new table when the list has no payload.
 */
#include "gles/cframe/jobs/cframe_layers.h"

#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cobj/cobj_surface.h"

namespace {

// Indexed by tile mode together with kTileHeights. Each step up doubles the tile's area, from 8x8
// in mode 0 to 128x64 in mode 7, and cframe_pick_tile_mode relies on that doubling.
constexpr uint32_t kTileWidths[CFRAME_TILE_MODES] = {8, 16, 16, 32, 32, 64, 64, 128};
constexpr uint32_t kTileHeights[CFRAME_TILE_MODES] = {8, 8, 16, 16, 32, 32, 64, 64};
// Depth compare classes: GL function minus 0x200 with bit 1 cleared.
constexpr uint32_t kLessClass = 1;
// With bit 1 cleared, GL_LESS (1) and GL_LEQUAL (3) both become 1, while GL_GREATER (4) and
// GL_GEQUAL (6) both become 4. The other functions become 0 or 5 and match neither class.
constexpr uint32_t kGreaterClass = 4;
// A less-type test starts from the largest byte value and a greater-type test from the smallest.
constexpr uint8_t kFillLess = 0xFF;
constexpr uint8_t kFillGreater = 0;
constexpr uint32_t kCzAligned = 128;

// Keeps only the low 16 bits of value. The copy through memcpy lets the target address have any
// alignment.
void put16(uint8_t* at, uint32_t value)
{
    const uint16_t v = static_cast<uint16_t>(value);
    memcpy(at, &v, sizeof(v));
}

void put32(uint8_t* at, uint32_t value)
{
    memcpy(at, &value, sizeof(value));
}

// Writes the low 48 bits, lowest byte first, and leaves bytes 6 and 7 alone, so the caller can put
// a 16-bit field in the top of the same 64-bit word.
void put48(uint8_t* at, uint64_t value)
{
    for (uint32_t i = 0; i < 6; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t get16(const uint8_t* at)
{
    uint16_t v;
    memcpy(&v, at, sizeof(v));
    return v;
}

uint32_t round_up_even(uint32_t value)
{
    return (value + 1) & ~1u;
}


// The coarse-Z record of depth view 0's instance, when it is a surface
// instance with one.
cobj_cz_buffer* depth_cz_record(cframe_manager* manager)
{
    const cframe_attachment_entry& depth = manager->attachments.depth;
    // The cast below is only valid when surface_instance is set; otherwise the view's instance is
    // some other kind of object.
    if (depth.view_count == 0 || depth.view.instance == nullptr || depth.view.surface_instance == 0) {
        return nullptr;
    }
    cobj_surface_body* body = cobj_surface_instance_body(static_cast<cobj_surface_instance*>(depth.view.instance));
    return body != nullptr ? body->cz_buffer : nullptr;
}

bool has_memory(const cobj_cz_buffer* record)
{
    return record->memory.block != nullptr;
}

void put64(uint8_t* at, uint64_t value)
{
    memcpy(at, &value, sizeof(value));
}

// size bytes on a 64-byte boundary from the frame's job arena, zeroed.
uint8_t* job_memory(cframe_frame* frame, uint64_t size)
{
    return cframe_frame_arena_alloc_zeroed(frame, CFRAME_JOB_ARENA, size, CFRAME_JOB_HEADER_BYTES);
}

// The filled buffer shared by the layers without one of their own: one per
// frame, taken from the frame's memory.
uint64_t fallback_cz_buffer(cframe_manager* manager, uint64_t size, uint8_t fill)
{
    // Once an address is recorded, later calls return it and allocate nothing.
    if (manager->cz_buffer_address != 0) {
        return manager->cz_buffer_address;
    }
    // The arena is asked for no particular alignment, so 511 spare bytes leave room to round the
    // start up to 512. Memory at 0x1010, for example, gives address 0x1200.
    auto* memory = static_cast<uint8_t*>(cframe_frame_arena_alloc(manager->frame, 0, size + CFRAME_CZ_ALIGNMENT - 1));
    if (memory == nullptr) {
        manager->cz_buffer_arena = nullptr;
        return 0;
    }
    const uint64_t address = (reinterpret_cast<uint64_t>(memory) + CFRAME_CZ_ALIGNMENT - 1) &
                             ~static_cast<uint64_t>(CFRAME_CZ_ALIGNMENT - 1);
    memset(reinterpret_cast<void*>(address), fill, size);
    manager->cz_buffer_address = address;
    manager->cz_buffer_arena = manager->frame;
    return address;
}

}  // namespace

uint32_t cframe_tile_width(uint32_t mode)
{
    return mode < CFRAME_TILE_MODES ? kTileWidths[mode] : 0;
}

uint32_t cframe_tile_height(uint32_t mode)
{
    return mode < CFRAME_TILE_MODES ? kTileHeights[mode] : 0;
}

// Starts at the largest tile, mode 7, and steps down until both costs fit their limits, halving
// them each time because the tile's area halves. Four samples with one target, one word and extra
// 1 give 128 for both costs, which takes two steps to reach 32 and yields mode 5. Mode 0 is the
// floor, returned even when the costs still exceed the limits.
uint32_t cframe_pick_tile_mode(uint32_t samples, uint32_t targets, uint32_t words_per_pixel, uint32_t extra)
{
    uint32_t e = 32u * samples * extra;
    uint32_t s = 32u * samples * targets * words_per_pixel;
    // More than four targets get twice the colour allowance: eight one-word targets at one sample
    // cost 256 and stop at 64, in mode 5, instead of at 32, in mode 4.
    const uint32_t limit = targets > 4 ? 64u : 32u;
    uint32_t mode = CFRAME_TILE_MODES - 1;
    while ((e > 32 || s > limit) && mode > 0) {
        e >>= 1;
        s >>= 1;
        --mode;
    }
    return mode;
}

// The pitch is 4 for every started 128 pixels of width, and the height is rounded up to a multiple
// of 128. In mode 0, 1920x1080 gives pitch 60 and size 60 * 1152 = 69120. Mode 1 doubles the
// height first and mode 2 doubles both sides. A zero width or height makes the size 0, which
// cframe_manager_setup_layers treats as a failure.
cframe_cz_layout cframe_cz_layout_for(uint32_t width, uint32_t height, uint32_t target_mode)
{
    const uint32_t w = target_mode == 2 ? width * 2 : width;
    const uint32_t h = target_mode == 1 || target_mode == 2 ? height * 2 : height;
    const uint32_t pitch = ((w + 127) >> 5) & 0x7FFFFFCu;
    return {pitch, pitch * ((h + 127) & ~(kCzAligned - 1))};
}

cframe_tile_extent cframe_tile_table_extent(const uint8_t* viewport, uint32_t layers)
{
    cframe_tile_extent none = {0, 0, 0};
    // Only a viewport whose words at 4 and 6 are zero, and whose words at 0 and 2 are repeated at
    // 8 and 10, qualifies for a table.
    if (get16(viewport + 4) != 0 || get16(viewport + 6) != 0 || get16(viewport) != get16(viewport + 8) ||
        get16(viewport + 2) != get16(viewport + 10)) {
        return none;
    }
    const uint32_t mode = viewport[13] & 0xFu;
    const uint32_t tw = cframe_tile_width(mode);
    const uint32_t th = cframe_tile_height(mode);
    // The words at 0 and 2 are inclusive maxima, so adding one tile before dividing counts the
    // tile that holds the last pixel. In mode 7, 1919 gives 2047 / 128 = 15 tiles across and 1079
    // gives 1143 / 64 = 17 down.
    const uint32_t tx = tw != 0 ? (get16(viewport) + tw) / tw : 0;
    const uint32_t ty = th != 0 ? (get16(viewport + 2) + th) / th : 0;
    // At least 8 tiles across and 2 down are required. This also rejects an unknown tile mode,
    // whose counts are 0.
    if (ty <= 1 || tx <= 7) {
        return none;
    }
    // Both counts are rounded up to even for the total only: 15 by 17 gives 16 * 18 = 288, while
    // tx and ty keep their real values. One layer of 288 is accepted, but two make 576, above the
    // limit of 512.
    const cframe_tile_extent extent = {tx, ty, round_up_even(tx) * round_up_even(ty)};
    return cframe_tile_table_wanted(layers, extent.tiles) != 0 ? extent : none;
}

int cframe_tile_table_wanted(uint32_t layers, uint32_t tiles)
{
    // The product is formed in 64 bits so that large counts cannot wrap back into the accepted
    // range.
    const uint64_t total = static_cast<uint64_t>(layers) * tiles;
    return total >= CFRAME_TILE_TABLE_MIN && total <= CFRAME_TILE_TABLE_MAX ? 1 : 0;
}

// Writes the header through its CPU pointer but stores the addresses it is given, so
// header_address must be the address of the same bytes. The three words at 32 to 43 are the input
// that cframe_manager_build_tile_table later hands to the descriptor fetch, and the address stored
// at byte 16 points at them.
void cframe_tile_table_fill_header(uint8_t* header, uint64_t header_address, uint64_t payload_address,
                                   uint32_t layers, const cframe_tile_extent* extent)
{
    const uint32_t tiles = extent->tiles;
    // Eight bytes per tile over all layers, rounded up to 16: 288 tiles in one layer give 2304. At
    // the table limit of 512 tiles the value is 4096, so the 13-bit mask cuts nothing off.
    const uint32_t f = ((tiles * 8u * layers + 15u) & ~15u) & 0x1FFFu;
    memset(header, 0, CFRAME_TILE_TABLE_HEADER_BYTES);
    put16(header + 2, 16);
    put16(header + 4, 1);
    put16(header + 6, f);
    put48(header + 16, header_address + 32);
    // Fills the two bytes that the 48-bit address before it leaves free; the field at 30 does the
    // same for the address at 24.
    put16(header + 22, 1u << 5);
    // Points past one layer's worth of tile bytes, rounded up to 128, counted from the payload
    // address.
    put48(header + 24, payload_address + ((tiles * 8u + 127u) & ~127u));
    put16(header + 30, (f * 2u) & 0x3FFEu);
    put32(header + 32, layers);
    put32(header + 36, extent->tx);
    put32(header + 40, extent->ty);
}

uint8_t* cframe_frame_job_memory(cframe_frame* frame, uint64_t size)
{
    return job_memory(frame, size);
}

// The status is 0 or GLES_STATUS_GPU_MEMORY. The out pointer is written in both cases, so on
// failure it is null rather than stale.
int cframe_new_job_header(cframe_frame* frame, uint8_t** out)
{
    uint8_t* header = job_memory(frame, CFRAME_JOB_HEADER_BYTES);
    *out = header;
    if (header == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    header[16] = 4;
    header[17] |= 1;
    header[32] |= 0x2D;
    header[33] = 6;
    return 0;
}

// Links the pair behind the chain's last job and numbers both jobs in sequence: with next_index 5
// they become 5 and 6, and the chain goes on at 7. Nothing in the chain or the list changes when
// the allocation fails. The chain's first_job is not touched, even when the chain was empty.
int cframe_manager_insert_job_pair(cframe_manager* manager, cframe_job_chain* chain, cframe_render_jobs* render_list)
{
    uint8_t* a = job_memory(manager->frame, CFRAME_JOB_PAIR_BYTES);
    if (a == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // Only the first 32 bytes of the second header lie inside the 96-byte allocation. Its index at
    // 18 and its link at 24 to 31 still fit, but nothing may be written beyond that here.
    uint8_t* b = a + CFRAME_JOB_HEADER_BYTES;
    a[16] = 4;
    a[17] = 1;
    put16(a + 18, chain->next_index);
    a[32] |= 0x0C;
    a[33] = static_cast<uint8_t>((a[33] | 4u) & ~0x38u);
    put64(a + CFRAME_JOB_NEXT_OFFSET, reinterpret_cast<uint64_t>(b));
    put16(b + 18, chain->next_index + 1);
    // An empty chain has no earlier job to link from.
    if (chain->last_job != nullptr) {
        put64(chain->last_job + CFRAME_JOB_NEXT_OFFSET, reinterpret_cast<uint64_t>(a));
    }
    chain->last_job = b;
    chain->next_index += 2;
    chain->job_count += 2;
    render_list->tiler_payload = b;
    return 0;
}

namespace {

cframe_descriptor_fetch_fn g_descriptor_fetch = nullptr;

// The sort job's command: its enable bit (bit 0 of the first word) and the
// package-table word at byte 12.
constexpr uint8_t kSortCommandEnable = 1;
constexpr uint32_t kSortPackageWord = 12;
constexpr uint32_t kSortBlockBytes = 24;
constexpr uint32_t kSortBlockAlign = 16;
constexpr uint32_t kSortOutputOffset = 16;
constexpr uint32_t kTableListOffset = 16;
constexpr uint32_t kTableInputOffset = 32;

// Picks the table entry by the layer the draw itself selects, 64 bytes apart, so layer 2 reads at
// table + 128. Only the low 32 bits of that address are stored in the job.
void point_at_table(uint8_t* draw, uint8_t* table)
{
    const uint64_t layer = cframe_job_get(draw, CFRAME_JOB_LAYER_SELECT);
    cframe_job_put(draw, CFRAME_JOB_DAMAGE_ENABLE, 1);
    cframe_job_put(draw, CFRAME_JOB_DAMAGE_MAP,
                   reinterpret_cast<uint64_t>(table + layer * CFRAME_TILE_TABLE_ENTRY_BYTES) & 0xFFFFFFFFu);
}

// Runs the platform's cache maintenance over the range. It has to follow the last CPU write to
// those bytes.
void clean(uint8_t* from, uint64_t bytes)
{
    __builtin___clear_cache(reinterpret_cast<char*>(from), reinterpret_cast<char*>(from + bytes));
}

}  // namespace

// The exchange is atomic and pairs with the acquire load in cframe_manager_build_tile_table, so a
// registered fetch is seen whole. While none is registered, no new tables are built.
cframe_descriptor_fetch_fn cframe_descriptor_fetch_register(cframe_descriptor_fetch_fn fetch)
{
    return __atomic_exchange_n(&g_descriptor_fetch, fetch, __ATOMIC_ACQ_REL);
}

// The first suitable job of a render list builds the table and converts the list's tiler payload;
// later jobs only get pointed at the existing table. A job that does not qualify leaves with
// status 0 and without changes to it.
int cframe_manager_build_tile_table(cframe_manager* manager, uint8_t* draw, int32_t layered)
{
    cframe_frame* frame = manager->frame;
    if (frame->current == nullptr) {
        const int status = cframe_frame_open_render_list(frame);
        if (status != 0) {
            return status;
        }
    }
    cframe_render_list* list = frame->current;
    // The payload has already become the sort for this list, so the table is shared and must not
    // be built twice.
    if (list->tile_table != nullptr) {
        point_at_table(draw, list->tile_table);
        return 0;
    }
    const cframe_descriptor_fetch_fn fetch = __atomic_load_n(&g_descriptor_fetch, __ATOMIC_ACQUIRE);
    const uint64_t descriptor = cframe_job_get(draw, CFRAME_JOB_FRAME_DESCRIPTOR);
    // A job that already has a damage map keeps it, and a job without a frame descriptor has no
    // viewport to measure.
    if (list->tiler_payload == nullptr || list->descriptor_cache == nullptr || fetch == nullptr ||
        cframe_job_get(draw, CFRAME_JOB_DAMAGE_ENABLE) != 0 || descriptor == 0) {
        return 0;
    }
    // The job's frame descriptor shares the high half of the job's address.
    const auto* viewport =
        reinterpret_cast<const uint8_t*>((reinterpret_cast<uint64_t>(draw) & ~0xFFFFFFFFull) | descriptor);
    const uint32_t layers = layered != -1 ? manager->layer_count : 1u;
    const cframe_tile_extent extent = cframe_tile_table_extent(viewport, layers);
    if (extent.tiles == 0) {
        return 0;
    }
    // One 64-byte entry per layer comes first and the 44-byte header follows. Two layers give
    // entries of 128 bytes, a header at table + 128 and 172 bytes in all.
    const uint64_t entries = static_cast<uint64_t>(layers) * CFRAME_TILE_TABLE_ENTRY_BYTES;
    uint8_t* table = job_memory(frame, entries + CFRAME_TILE_TABLE_HEADER_BYTES);
    if (table == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    uint8_t* header = table + entries;
    uint8_t* sort = list->tiler_payload;
    cframe_tile_table_fill_header(header, reinterpret_cast<uint64_t>(header), reinterpret_cast<uint64_t>(sort), layers,
                                  &extent);
    list->tile_table = table;
    point_at_table(draw, table);
    sort[0] |= kSortCommandEnable;
    cframe_manager_preserve_commit(manager);
    // One block serves two slots: the command at its start and the output command at byte 16.
    auto* block = cframe_frame_arena_alloc_zeroed(frame, CFRAME_JOB_ARENA, kSortBlockBytes, kSortBlockAlign);
    if (block == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    Kmd::GlesCmdPut(sort, Kmd::GLES_JOB_BARRIER, 1);
    Kmd::GlesCmdPut(sort, Kmd::GLES_JOB_SUPPRESS_PREFETCH, 1);
    Kmd::GlesCmdPut(sort, Kmd::GLES_JOB_TYPE, Kmd::GLES_JOB_NULL);
    // The input passed below is the header's layer count, tx and ty, so the header must be filled
    // before the fetch runs.
    const cframe_descriptor_slots slots = {sort, block, block + kSortOutputOffset,
                                           reinterpret_cast<uint64_t>(header + kTableListOffset),
                                           reinterpret_cast<uint64_t>(table)};
    const int status = fetch(list->descriptor_cache, CFRAME_DESCRIPTOR_BIN_SORT, header + kTableInputOffset, &slots);
    if (status != 0) {
        return status;
    }
    // Stored after the fetch, which is given this same job as a slot to write into. Only the low
    // 32 bits of the header's address fit the word.
    put32(sort + kSortPackageWord, static_cast<uint32_t>(reinterpret_cast<uint64_t>(header)));
    // Covers 96 - 64 = 32 bytes, the part of the second header that belongs to its job pair.
    clean(sort, CFRAME_JOB_PAIR_BYTES - CFRAME_JOB_HEADER_BYTES);
    clean(table, entries + CFRAME_TILE_TABLE_HEADER_BYTES);
    return 0;
}

// Success does not mean that an address was written: without a record the status is still 0 and
// the caller's value stays, so the caller has to initialise it.
int cframe_instance_aux_address(cobj_surface_instance* instance, uint32_t index, uint64_t* out)
{
    if (instance == nullptr || out == nullptr) {
        return GLES_STATUS_FAILED;
    }
    cobj_crc_buffer* record = nullptr;
    const int status = cobj_surface_instance_get_aux(instance, index, &record);
    if (status != 0) {
        return status;
    }
    if (record != nullptr) {
        *out = record->memory.address;
    }
    return 0;
}

// Returns a pointer into the manager, so the next call overwrites what it shows.
const cframe_preserve_surface* cframe_manager_set_preserve_surface(cframe_manager* manager, const uint8_t* target)
{
    cframe_preserve_surface& p = manager->preserve_surface;
    p.no_depth = static_cast<uint8_t>(cframe_desc_get(target, Kmd::FBD_NO_DEPTH));
    p.pre_frame = static_cast<uint8_t>(cframe_desc_get(target, Kmd::FBD_PRE_FRAME));
    p.target_count = static_cast<uint8_t>(cframe_desc_get(target, Kmd::FBD_RT_NUMBER));
    p.tile_mode = static_cast<uint8_t>(cframe_desc_get(target, Kmd::FBD_EFFECTIVE_TILE_SIZE));
    // The descriptor holds width and height less one: a stored 1919 means 1920.
    p.width = static_cast<uint32_t>(cframe_desc_get(target, Kmd::FBD_WIDTH)) + 1u;
    p.height = static_cast<uint32_t>(cframe_desc_get(target, Kmd::FBD_HEIGHT)) + 1u;
    p.heap_pointer = cframe_desc_get(target, Kmd::FBD_HEAP_PTR);
    p.load_attachment = static_cast<uint8_t>(cframe_desc_get(target, Kmd::FBD_LD_ATTACHMENT_ENABLE));
    return &p;
}

// The tiler hierarchy itself is computed by the pass builder; the frame
// keeps what it was computed for.
void cframe_manager_setup_tiler(cframe_manager* manager, uint32_t out[4])
{
    out[0] = 0;
    out[1] = manager->attachments.width;
    out[2] = manager->attachments.height;
    out[3] = manager->layer_count;
    // The copy length comes from the manager's field, which therefore must not grow beyond the
    // four words of out.
    memcpy(manager->tiler_setup, out, sizeof(manager->tiler_setup));
}

// Compares each record with the size the current attachments need, for instance 69120 for
// 1920x1080 in mode 0. A record with coarse-Z disabled passes whatever its address and size say.
int cframe_layer_state_check(const cframe_manager* manager)
{
    const cframe_attachment_set& set = manager->attachments;
    const uint64_t needed = cframe_cz_layout_for(set.width, set.height, set.target_mode).size;
    for (uint32_t i = 0; i < manager->layer_count && i < manager->layer_record_count; ++i) {
        const cframe_layer_record& record = manager->layer_records[i];
        if (record.cz_enabled != 0 && (record.cz_address == 0 || record.cz_size < needed)) {
            return GLES_STATUS_GPU_MEMORY;
        }
    }
    return 0;
}

// Works in order: tiler set-up if any layer wants a refresh, then the coarse-Z state of record 0,
// then heap regions. An early return leaves the later stages undone, and the refresh bits stay set
// because only cframe_manager_prepare_submit clears them after success.
int cframe_manager_setup_layers(cframe_manager* manager)
{
    bool refresh = false;
    for (uint32_t i = 0; i < manager->layer_refresh.bit_count; ++i) {
        refresh = refresh || cframe_layer_bits_test(&manager->layer_refresh, i) != 0;
    }
    if (refresh) {
        uint32_t tiler[4];
        cframe_manager_setup_tiler(manager, tiler);
    }
    if (manager->layer_record_count == 0) {
        return GLES_STATUS_FAILED;
    }
    cframe_layer_record* layer0 = &manager->layer_records[0];
    cframe_cz_state& cz = manager->cz_state;
    if (manager->one_bin != 0) {
        cframe_manager_reset_cz_state(manager);
        layer0->cz_enabled = 0;
    } else if (cz.cz_enable != 0) {
        // A function outside both classes leaves the direction chosen earlier in place.
        const uint32_t compare = (cz.cz_func & ~2u);
        if (compare == kLessClass) {
            layer0->cz_direction = 0;
        } else if (compare == kGreaterClass) {
            layer0->cz_direction = 1;
        }
        const cframe_cz_layout layout = cframe_cz_layout_for(manager->attachments.width, manager->attachments.height,
                                                             manager->attachments.target_mode);
        layer0->cz_pitch = layout.pitch;
        layer0->cz_size = layout.size;
        // One allocation covers all layer records, while cz_size keeps the size of a single layer.
        // Three records at 69120 ask for 207360 bytes.
        const uint64_t total = manager->layer_record_count > 1
                                   ? static_cast<uint64_t>(layout.size) * manager->layer_record_count
                                   : layout.size;
        if (total == 0) {
            layer0->cz_address = 0;
            return GLES_STATUS_NO_MEMORY;
        }
        const uint8_t fill = layer0->cz_direction == 0 ? kFillLess : kFillGreater;
        // The fill argument -1 becomes 0xFF when cut to a byte, the same value as kFillLess. A
        // result of 0 means no buffer was taken from the depth instance, so the shared one is
        // used.
        if (cframe_manager_cz_acquire(manager, layer0, total, layer0->cz_direction == 0 ? -1 : 0) == 0) {
            const uint64_t address = fallback_cz_buffer(manager, total, fill);
            if (address == 0) {
                layer0->cz_address = 0;
                return GLES_STATUS_NO_MEMORY;
            }
            layer0->cz_address = address;
        }
        // Set only once an address is in place.
        layer0->cz_enabled = 1;
    } else {
        layer0->cz_enabled = 0;
    }
    cframe_manager_check_single_pass(manager);
    for (uint32_t i = 0; i < manager->layer_count && i < manager->layer_record_count; ++i) {
        // A layer needs both bits. One that wants a refresh but has no work is skipped here and
        // keeps its bit for a later frame.
        if (cframe_layer_bits_test(&manager->layer_used, i) == 0 ||
            cframe_layer_bits_test(&manager->layer_refresh, i) == 0) {
            continue;
        }
        cframe_gpu_range range = {};
        const int status = cframe_frame_layer_heap_region(manager->frame, &range, i);
        if (status != 0) {
            return status;
        }
        // Without the list's chunk yet, the tiler chain that takes it
        // gives the layer its region.
        manager->layer_records[i].heap_region = range.start != 0 ? range.start + CFRAME_HEAP_RESERVED_BYTES : 0;
    }
    return 0;
}

// Drops the request only for layers with work: refresh bits 0110 with used bits 0011 leave 0100.
void cframe_manager_clear_layer_refresh(cframe_manager* manager)
{
    for (uint32_t w = 0; w < CFRAME_LAYER_WORDS; ++w) {
        manager->layer_refresh.words[w] &= ~manager->layer_used.words[w];
    }
}

int cframe_manager_prepare_submit(cframe_manager* manager)
{
    const int status = cframe_manager_setup_layers(manager);
    if (status == 0) {
        cframe_manager_clear_layer_refresh(manager);
    }
    return status;
}

// Returns 1 with the address in layer0 when the depth instance's own buffer can be used, and 0
// when the caller must find another. Pending reset and restart requests are applied first, then a
// new allocation is tried, then reuse of the existing memory. State 1 on the record blocks that
// reuse.
int cframe_manager_cz_acquire(cframe_manager* manager, cframe_layer_record* layer0, uint64_t size, int32_t fill)
{
    if (manager->device->settings.zent_close_reuse_cz == 1) {
        return 0;
    }
    cobj_cz_buffer* record = depth_cz_record(manager);
    if (record == nullptr) {
        return 0;
    }
    cframe_cz_state& cz = manager->cz_state;
    cz.cz_in_use = 0;
    // A reset asks for a new allocation as well as blocking reuse, whereas a restart below only
    // blocks reuse. Both requests are used up here, even when the record has no memory.
    if (cz.cz_reset_request == 1) {
        if (has_memory(record)) {
            record->state = 1;
            record->needs_alloc = 1;
        }
        cz.cz_reset_request = 0;
    }
    if (cz.cz_restart == 1) {
        if (has_memory(record)) {
            record->state = 1;
        }
        cz.cz_restart = 0;
    }
    auto* instance = static_cast<cobj_surface_instance*>(manager->attachments.depth.view.instance);
    // If the resize fails, needs_alloc stays set, so the next call tries again.
    if (record->needs_alloc != 0 && record->enabled != 0 &&
        cobj_surface_cz_buffer_resize(instance, size, static_cast<uint8_t>(fill)) == 0) {
        record->needs_alloc = 0;
        cz.cz_in_use = 1;
        record->flag = static_cast<int32_t>(layer0->cz_direction);
        record->state = cz.cz_flag_a == 1 || cz.cz_flag_b == 1 ? 1 : 0;
        layer0->cz_address = record->memory.address;
        return 1;
    }
    if (has_memory(record) && record->state != 1 && cz.cz_flag_c != 1) {
        // A buffer last used for the opposite compare direction holds bounds of the wrong kind for
        // this test.
        if (static_cast<uint32_t>(record->flag) != layer0->cz_direction) {
            return 0;
        }
        // The size must match exactly; a larger buffer is not reused either.
        if (cmem_handle_size(&record->memory) == size) {
            cz.cz_in_use = 1;
            layer0->cz_address = record->memory.address;
            return 1;
        }
    }
    if (cz.cz_flag_c == 1) {
        record->state = 1;
    }
    return 0;
}

// A set cz_skip_reset holds back the reset for one call only and is cleared in doing so. Otherwise
// the state is reset unless a preserve is still pending. The result is 0 in every case.
int cframe_manager_cz_handover(cframe_manager* manager, cmar_event*)
{
    // The buffer stays with the depth instance, which the frame's render
    // list keeps alive until its work completes.
    manager->cz_state.cz_in_use = 0;
    if (manager->cz_skip_reset != 0) {
        manager->cz_skip_reset = 0;
    } else if (cframe_manager_preserve_pending(manager) == 0) {
        cframe_manager_reset_cz_state(manager);
    }
    return 0;
}

// Marks the current depth record at once and also leaves a request behind, which
// cframe_manager_cz_acquire applies to whichever depth view is bound by then.
void cframe_manager_cz_restart(cframe_manager* manager)
{
    manager->cz_state.cz_restart = 1;
    cobj_cz_buffer* record = depth_cz_record(manager);
    if (record != nullptr && has_memory(record)) {
        record->state = 1;
    }
}
