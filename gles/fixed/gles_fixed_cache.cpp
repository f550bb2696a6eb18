// The caches of the fixed-function generated programs: entries of three
// kinds from the shared pools, kept least recently used first, found by
// key hash and the compiler's equivalence tests, and never rewritten while
// a draw or a frame holds them.
#include <stdlib.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/fixed/gles_fixed_program.h"
#include "platform/compiler/cmpbe_api.h"

// Entries, layouts and the pools share the counted header frames keep
// objects alive by.
static_assert(offsetof(gles_fixed_entry_header, reference_count) == sizeof(void*));
// Only a single pointer fits in front of the count, so gles_fixed_hold and gles_fixed_release can
// treat an entry, a layout or the pools alike as a gles_fixed_entry_header.
static_assert(offsetof(gles_fixed_entry_pools, reference_count) == sizeof(void*));
static_assert(offsetof(gles_fixed_vertex_layout, reference_count) == sizeof(void*));

namespace
{

// Adapts malloc to the map's allocator signature; the maps get free as its counterpart, so the two
// must change together.
void* MapAllocate(void* /*user*/, size_t size)
{
    return malloc(size);
}

// Runs when the last reference on the pools goes. Each entry holds one, so the slabs outlive the
// state while a draw or frame still holds an entry taken from them.
void PoolsDestroy(void* self)
{
    auto* pools = static_cast<gles_fixed_entry_pools*>(self);
    cmem_slab_term(&pools->vertex);
    cmem_slab_term(&pools->fragment);
    cmem_slab_term(&pools->pipeline);
    free(pools);
}

// Steps back from the list node to the start of the entry. This relies on the header being the
// first member of each entry kind, as do the casts from header to entry in the acquire functions.
// A null node, as from an empty list, gives null.
template <typename Entry> Entry* EntryOf(cutils_list_node* node)
{
    return node != nullptr
               ? reinterpret_cast<Entry*>(reinterpret_cast<uint8_t*>(node) - offsetof(gles_fixed_entry_header, node))
               : nullptr;
}

// The acquire load pairs with the decrement in gles_fixed_release: a thread that reads 1 here also
// sees what the previous holder wrote before letting go, so the entry may then be rewritten.
int32_t CountOf(const gles_fixed_entry_header& header)
{
    return __atomic_load_n(&header.reference_count, __ATOMIC_ACQUIRE);
}

// The tail is the most recently used end; a hit or a successful store moves the entry here,
// farthest from reuse.
void ToTail(cutils_list* list, gles_fixed_entry_header* header)
{
    cutils_list_remove(list, &header->node);
    cutils_list_push_back(list, &header->node);
}

// The head is what TakeHead looks at next, so a reset entry is reused before one that still has a
// program.
void ToHead(cutils_list* list, gles_fixed_entry_header* header)
{
    cutils_list_remove(list, &header->node);
    cutils_list_push_front(list, &header->node);
}

// Removes the mapping of `key` only when it maps this very entry.
void Unmap(cutils_uintmap* map, uint64_t key, const void* entry)
{
    // A later insert under the same hash may have pointed the key at another entry. Removing by
    // key alone would then make that newer entry unfindable.
    void* mapped = nullptr;
    if (cutils_uintmap_lookup(map, key, &mapped) == 0 && mapped == entry) {
        cutils_uintmap_remove(map, key, nullptr);
    }
}

// The pools pointer is read first because the entry's memory is gone after cmem_slab_free. The
// pools are released last, since that may destroy the slab the entry is being returned to. The
// layout is null in an entry that was not stored or has been reset.
void VertexDestroy(void* self)
{
    auto* entry = static_cast<gles_fixed_vertex_entry*>(self);
    gles_fixed_entry_pools* pools = entry->pools;
    cpom_binary_program_free(&entry->program);
    if (entry->layout != nullptr) {
        gles_fixed_release(entry->layout);
    }
    cmem_slab_free(entry);
    gles_fixed_release(pools);
}

// Same order as VertexDestroy, for the same reason; a fragment entry has no layout to give back.
void FragmentDestroy(void* self)
{
    auto* entry = static_cast<gles_fixed_fragment_entry*>(self);
    gles_fixed_entry_pools* pools = entry->pools;
    cpom_binary_program_free(&entry->program);
    cmem_slab_free(entry);
    gles_fixed_release(pools);
}

// Either pointer may be null, in an entry not yet acquired or one whose acquire failed. The vertex
// and fragment pointers are not released, because the pipeline entry takes no reference on them.
void PipelineDestroy(void* self)
{
    auto* entry = static_cast<gles_fixed_pipeline_entry*>(self);
    gles_fixed_entry_pools* pools = entry->pools;
    if (entry->pipeline != nullptr) {
        cpom_pipeline_release(entry->pipeline);
    }
    if (entry->stage_resources != nullptr) {
        cpom_linked_program_release(entry->stage_resources);
    }
    cmem_slab_free(entry);
    gles_fixed_release(pools);
}

// What differs between the three kinds.
struct Kind {
    // Pointers to members pick the slab, list and counter of a kind, so AddEntry, Grow and
    // TakeHead are written once for all three.
    cmem_slab gles_fixed_entry_pools::*slab;
    cutils_list gles_fixed_state::*list;
    uint32_t gles_fixed_state::*count;
    uint32_t size;
    // Byte offset of the entry's own pools pointer, needed because the generic code knows the
    // entry only as raw memory.
    size_t pools;
    void (*destroy)(void*);
};

constexpr Kind kVertex = {&gles_fixed_entry_pools::vertex,          &gles_fixed_state::vertex_entries,
                          &gles_fixed_state::vertex_entry_count,    sizeof(gles_fixed_vertex_entry),
                          offsetof(gles_fixed_vertex_entry, pools), VertexDestroy};
constexpr Kind kFragment = {&gles_fixed_entry_pools::fragment,          &gles_fixed_state::fragment_entries,
                            &gles_fixed_state::fragment_entry_count,    sizeof(gles_fixed_fragment_entry),
                            offsetof(gles_fixed_fragment_entry, pools), FragmentDestroy};
constexpr Kind kPipeline = {&gles_fixed_entry_pools::pipeline,          &gles_fixed_state::pipeline_entries,
                            &gles_fixed_state::pipeline_entry_count,    sizeof(gles_fixed_pipeline_entry),
                            offsetof(gles_fixed_pipeline_entry, pools), PipelineDestroy};

// One new entry at the head: count 1, a reference on the pools.
bool AddEntry(gles_fixed_state* state, const Kind& kind)
{
    // Memory comes from the kind's slab, and on failure neither the list nor the counter has
    // changed.
    void* block = cmem_slab_alloc(&(state->pools->*kind.slab));
    if (block == nullptr) {
        return false;
    }
    // Zero is the unused state the other functions test for: no has_key, hash or key, and null
    // layout and pipeline pointers.
    memset(block, 0, kind.size);
    auto* header = static_cast<gles_fixed_entry_header*>(block);
    header->destroy = kind.destroy;
    header->reference_count = 1;
    // Paired with the release at the end of the kind's destroy function.
    gles_fixed_hold(state->pools);
    memcpy(static_cast<uint8_t*>(block) + kind.pools, &state->pools, sizeof(state->pools));
    // Fresh entries go to the front so they are taken before any entry that holds a program.
    // TakeHead depends on this after it grows the list.
    cutils_list_push_front(&(state->*kind.list), &header->node);
    ++(state->*kind.count);
    return true;
}

// Here n is the wanted total, not an increment: with 4 entries, n = 8 adds four and n = 3 adds
// none. Entries made before a failure stay in the list and remain usable.
int Grow(gles_context* context, const Kind& kind, uint32_t n)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr || state->pools == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    while (state->*kind.count < n) {
        if (!AddEntry(state, kind)) {
            CDBG_ERROR(CDBG_MODULE_GLES, "fixed-function program cache: no memory for entries");
            return GLES_STATUS_NO_MEMORY;
        }
    }
    return GLES_STATUS_OK;
}

// The least recently used entry the acquire functions reuse: the head, or,
// when a draw or frame still holds the head, the head after the kind's list
// doubled.  The caller unmaps it from its key.
gles_fixed_entry_header* TakeHead(gles_context* context, const Kind& kind)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return nullptr;
    }
    // Count 1 is the cache's own reference, so nobody else is using the entry. Only the head is
    // examined; a free entry further back is not searched for.
    gles_fixed_entry_header* head = EntryOf<gles_fixed_entry_header>((state->*kind.list).first);
    if (head != nullptr && CountOf(*head) <= 1) {
        return head;
    }
    // Doubling from 4 entries asks Grow for 8, which puts four fresh ones in front, so the new
    // head has count 1. The limit keeps 2 * count from wrapping, and an empty list gives up
    // because doubling 0 adds nothing.
    const uint32_t count = state->*kind.count;
    if (count == 0 || count > UINT32_MAX / 2 || Grow(context, kind, 2 * count) != GLES_STATUS_OK) {
        return nullptr;
    }
    return EntryOf<gles_fixed_entry_header>((state->*kind.list).first);
}

// Drops the cache's reference on each entry. One still held by a draw or frame leaves the list but
// lives on until that holder releases it.
void ReleaseList(cutils_list* list)
{
    while (cutils_list_node* node = cutils_list_pop_front(list)) {
        gles_fixed_release(EntryOf<gles_fixed_entry_header>(node));
    }
}

gles_fixed_vertex_layout* LayoutOf(void* value)
{
    return static_cast<gles_fixed_vertex_layout*>(value);
}

// Reached through gles_fixed_release, and called directly on a new layout that could not be
// mapped, which nobody else can hold yet.
void LayoutDestroy(void* self)
{
    auto* layout = static_cast<gles_fixed_vertex_layout*>(self);
    cpom_binary_buffer_free(&layout->record);
    free(layout);
}

// The layout object of a key: the mapped one when the compiler reports its
// key equivalent, else a new one that replaces it in the map.  Null with
// the code when memory runs out.
gles_fixed_vertex_layout* FindOrMakeLayout(gles_context* context, gles_fixed_state* state,
                                           const gles_fixed_vertex_key* key, int* status)
{
    // The hash only narrows the search. Different keys can share one, so the full key words are
    // compared before a mapped layout is reused.
    const uint32_t hash = gles_fixed_layout_hash(key);
    void* value = nullptr;
    if (cutils_uintmap_lookup(&state->vertex_layouts, hash, &value) == GLES_STATUS_OK &&
        cmpbe_vertex_shadergen_states_equivalent(key->words, LayoutOf(value)->key.words) != 0) {
        return LayoutOf(value);
    }
    auto* layout = static_cast<gles_fixed_vertex_layout*>(calloc(1, sizeof(gles_fixed_vertex_layout)));
    if (layout == nullptr) {
        *status = GLES_STATUS_NO_MEMORY;
        return nullptr;
    }
    *status = cpom_fixed_vertex_layout(context->driver_context, &layout->record, key->words);
    // The destroy pointer and count are set only after the compiler succeeds, so a failed layout
    // is simply freed.
    if (*status != 0) {
        free(layout);
        return nullptr;
    }
    layout->destroy = LayoutDestroy;
    layout->reference_count = 1;
    layout->key = *key;
    void* replaced = nullptr;
    // The old mapping is fetched before the insert overwrites it and released only once the insert
    // has succeeded, so a failure leaves the map and its reference intact.
    const bool had = cutils_uintmap_lookup(&state->vertex_layouts, hash, &replaced) == GLES_STATUS_OK;
    *status = cutils_uintmap_insert(&state->vertex_layouts, hash, layout);
    if (*status != GLES_STATUS_OK) {
        LayoutDestroy(layout);
        return nullptr;
    }
    if (had) {
        // This is the map's reference only; vertex entries built with the replaced layout keep
        // theirs and stay valid.
        gles_fixed_release(replaced);
    }
    // The count of 1 belongs to the map. A caller that keeps the pointer must take its own
    // reference, as gles_fixed_store_vertex_entry does.
    return layout;
}

} // namespace

void gles_fixed_hold(void* object)
{
    __atomic_add_fetch(&static_cast<gles_fixed_entry_header*>(object)->reference_count, 1, __ATOMIC_ACQ_REL);
}

// The thread that brings the count to 0 runs the destroy function, which need not be the thread
// that owns the context. Neither this nor gles_fixed_hold accepts null.
void gles_fixed_release(void* object)
{
    auto* header = static_cast<gles_fixed_entry_header*>(object);
    if (__atomic_sub_fetch(&header->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        header->destroy(object);
    }
}

int gles_fixed_cache_init(gles_context* context, gles_fixed_state* state)
{
    // The maps and lists are set up before anything that can fail, so gles_fixed_cache_term finds
    // them valid after a failed init too.
    cutils_uintmap_init(&state->vertex_programs, nullptr, MapAllocate, free);
    cutils_uintmap_init(&state->fragment_programs, nullptr, MapAllocate, free);
    cutils_uintmap_init(&state->vertex_layouts, nullptr, MapAllocate, free);
    cutils_uintmap_init(&state->pipelines, nullptr, MapAllocate, free);
    state->vertex_entries = {};
    state->fragment_entries = {};
    state->pipeline_entries = {};
    auto* pools = static_cast<gles_fixed_entry_pools*>(calloc(1, sizeof(gles_fixed_entry_pools)));
    if (pools == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    pools->destroy = PoolsDestroy;
    pools->reference_count = 1;
    cctx_context* driver = context->driver_context;
    const bool slabs = cmem_slab_init(&pools->vertex, driver, sizeof(gles_fixed_vertex_entry), 0) == 0 &&
                       cmem_slab_init(&pools->fragment, driver, sizeof(gles_fixed_fragment_entry), 0) == 0 &&
                       cmem_slab_init(&pools->pipeline, driver, sizeof(gles_fixed_pipeline_entry), 0) == 0;
    // Stored before the slab result is checked, so that gles_fixed_cache_term can release the
    // pools after a failure.
    state->pools = pools;
    if (!slabs) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Grow looks the state up through the context and needs its pools, so the state must already
    // be attached to the context and the pools stored.
    if (Grow(context, kVertex, kGlesFixedInitialEntries) != GLES_STATUS_OK ||
        Grow(context, kFragment, kGlesFixedInitialEntries) != GLES_STATUS_OK ||
        Grow(context, kPipeline, kGlesFixedInitialEntries) != GLES_STATUS_OK) {
        return GLES_STATUS_NO_MEMORY;
    }
    return GLES_STATUS_OK;
}

void gles_fixed_cache_term(gles_fixed_state* state)
{
    cutils_uintmap_iter iter;
    // The layout map owns a reference per layout, given back here before the map goes. The other
    // three maps own none: their entries belong to the lists.
    cutils_uintmap_iter_init(&iter, &state->vertex_layouts);
    uint64_t key = 0;
    void* value = nullptr;
    while (cutils_uintmap_iter_next(&iter, &key, &value) == GLES_STATUS_OK) {
        gles_fixed_release(LayoutOf(value));
    }
    cutils_uintmap_term(&state->vertex_programs);
    cutils_uintmap_term(&state->fragment_programs);
    cutils_uintmap_term(&state->vertex_layouts);
    cutils_uintmap_term(&state->pipelines);
    ReleaseList(&state->pipeline_entries);
    ReleaseList(&state->vertex_entries);
    ReleaseList(&state->fragment_entries);
    state->vertex_entry_count = 0;
    state->fragment_entry_count = 0;
    state->pipeline_entry_count = 0;
    // This drops the state's reference alone. The pools themselves go away with the last entry
    // that still holds them.
    if (state->pools != nullptr) {
        gles_fixed_release(state->pools);
        state->pools = nullptr;
    }
}

// As in Grow, n is the total to reach, and a list already that long is left alone.
int gles_fixed_grow_vertex_entries(gles_context* context, uint32_t n)
{
    return Grow(context, kVertex, n);
}

int gles_fixed_grow_fragment_entries(gles_context* context, uint32_t n)
{
    return Grow(context, kFragment, n);
}

int gles_fixed_grow_pipeline_entries(gles_context* context, uint32_t n)
{
    return Grow(context, kPipeline, n);
}

// The hash is written on a miss as well. A hit adds no reference, so a caller that needs the entry
// beyond the next acquire has to hold it.
gles_fixed_vertex_entry* gles_fixed_find_vertex_program(gles_fixed_state* state, const gles_fixed_vertex_key* key,
                                                        uint32_t* hash)
{
    *hash = gles_fixed_vertex_hash(key);
    void* value = nullptr;
    if (cutils_uintmap_lookup(&state->vertex_programs, *hash, &value) != 0) {
        return nullptr;
    }
    auto* entry = static_cast<gles_fixed_vertex_entry*>(value);
    // A hash collision counts as a miss: the entry stays mapped and keeps its place in the list.
    if (entry->has_key == 0 || cmpbe_vertex_shadergen_states_equivalent(key->words, entry->key.words) == 0) {
        return nullptr;
    }
    ToTail(&state->vertex_entries, &entry->header);
    return entry;
}

gles_fixed_fragment_entry* gles_fixed_find_fragment_program(gles_fixed_state* state, const gles_fixed_fragment_key* key,
                                                            uint32_t* hash)
{
    *hash = gles_fixed_key_hash(key);
    void* value = nullptr;
    if (cutils_uintmap_lookup(&state->fragment_programs, *hash, &value) != 0) {
        return nullptr;
    }
    auto* entry = static_cast<gles_fixed_fragment_entry*>(value);
    // Fragment entries have no has_key flag; a zero hash marks one without a stored key.
    if (entry->hash == 0 || cmpbe_fragment_shadergen_states_equivalent(key->words, entry->key.words) == 0) {
        return nullptr;
    }
    ToTail(&state->fragment_entries, &entry->header);
    return entry;
}

gles_fixed_pipeline_entry* gles_fixed_find_pipeline(gles_fixed_state* state, uint32_t key,
                                                    const gles_fixed_vertex_entry* vertex,
                                                    const gles_fixed_fragment_entry* fragment)
{
    void* value = nullptr;
    if (cutils_uintmap_lookup(&state->pipelines, key, &value) != 0) {
        return nullptr;
    }
    auto* entry = static_cast<gles_fixed_pipeline_entry*>(value);
    // The key alone does not prove a match, so both program entries must be the very same objects,
    // compared by address.
    if (entry->key == 0 || entry->vertex != vertex || entry->fragment != fragment) {
        return nullptr;
    }
    ToTail(&state->pipeline_entries, &entry->header);
    return entry;
}

// The entry stays at its list position with its old program and layout. Until it is stored or
// held, another acquire would return the same one.
int gles_fixed_acquire_vertex_entry(gles_context* context, gles_fixed_vertex_entry** entry)
{
    gles_fixed_entry_header* header = TakeHead(context, kVertex);
    if (header == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    auto* taken = reinterpret_cast<gles_fixed_vertex_entry*>(header);
    gles_fixed_state* state = gles_fixed_state_get(context);
    // The hash is recomputed from the old key, so the unmapping has to come before the key is
    // overwritten.
    if (taken->has_key != 0) {
        Unmap(&state->vertex_programs, gles_fixed_vertex_hash(&taken->key), taken);
    }
    *entry = taken;
    return GLES_STATUS_OK;
}

int gles_fixed_acquire_fragment_entry(gles_context* context, gles_fixed_fragment_entry** entry)
{
    gles_fixed_entry_header* header = TakeHead(context, kFragment);
    if (header == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    auto* taken = reinterpret_cast<gles_fixed_fragment_entry*>(header);
    gles_fixed_state* state = gles_fixed_state_get(context);
    // The hash kept by the store serves here, with no need to compute it again from the key.
    if (taken->hash != 0) {
        Unmap(&state->fragment_programs, taken->hash, taken);
    }
    *entry = taken;
    return GLES_STATUS_OK;
}

// Unlike the other two acquires, this one also empties the entry, creates its pipeline and maps
// it, so no separate store follows.
gles_fixed_pipeline_entry* gles_fixed_acquire_pipeline_entry(gles_context* context, uint32_t key,
                                                             const gles_fixed_vertex_entry* vertex,
                                                             const gles_fixed_fragment_entry* fragment)
{
    gles_fixed_entry_header* header = TakeHead(context, kPipeline);
    if (header == nullptr) {
        return nullptr;
    }
    auto* entry = reinterpret_cast<gles_fixed_pipeline_entry*>(header);
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (entry->key != 0) {
        Unmap(&state->pipelines, entry->key, entry);
    }
    // Nulling each pointer after its release keeps PipelineDestroy or a later acquire from
    // releasing it twice if a step below fails.
    if (entry->pipeline != nullptr) {
        cpom_pipeline_release(entry->pipeline);
        entry->pipeline = nullptr;
    }
    if (entry->stage_resources != nullptr) {
        cpom_linked_program_release(entry->stage_resources);
        entry->stage_resources = nullptr;
    }
    entry->vertex = nullptr;
    entry->fragment = nullptr;
    // Cleared before the steps that can fail: a failed entry is then rejected by the find and not
    // unmapped by the next acquire.
    entry->key = 0;
    entry->pipeline = cpom_pipeline_create(context->driver_context);
    // When only the insert fails, the new pipeline stays in the entry and is released by the next
    // acquire or by PipelineDestroy.
    if (entry->pipeline == nullptr || cutils_uintmap_insert(&state->pipelines, key, entry) != 0) {
        return nullptr;
    }
    entry->vertex = vertex;
    entry->fragment = fragment;
    entry->key = key;
    ToTail(&state->pipeline_entries, &entry->header);
    return entry;
}

void gles_fixed_reset_vertex_entry(gles_fixed_state* state, gles_fixed_vertex_entry* entry)
{
    cpom_binary_program_free(&entry->program);
    // Zeroed so that freeing the entry later does not see the stale program pointers.
    memset(&entry->program, 0, sizeof(entry->program));
    // Must precede clearing the key, which the hash is computed from. After an acquire the mapping
    // is already gone and Unmap finds nothing of this entry's.
    if (entry->has_key != 0) {
        Unmap(&state->vertex_programs, gles_fixed_vertex_hash(&entry->key), entry);
    }
    entry->key = {};
    entry->has_key = 0;
    if (entry->layout != nullptr) {
        gles_fixed_release(entry->layout);
        entry->layout = nullptr;
    }
    ToHead(&state->vertex_entries, &entry->header);
}

void gles_fixed_reset_fragment_entry(gles_fixed_state* state, gles_fixed_fragment_entry* entry)
{
    cpom_binary_program_free(&entry->program);
    memset(&entry->program, 0, sizeof(entry->program));
    if (entry->hash != 0) {
        Unmap(&state->fragment_programs, entry->hash, entry);
    }
    // The key words are left as they are; the zero hash is enough to make the find ignore them.
    entry->hash = 0;
    ToHead(&state->fragment_entries, &entry->header);
}

int gles_fixed_store_fragment_entry(gles_fixed_state* state, gles_fixed_fragment_entry* entry,
                                    const gles_fixed_fragment_key* key)
{
    const uint32_t hash = gles_fixed_key_hash(key);
    entry->key = *key;
    if (cutils_uintmap_insert(&state->fragment_programs, hash, entry) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Set only after the insert, so a nonzero hash goes with an entry that was really mapped.
    entry->hash = hash;
    ToTail(&state->fragment_entries, &entry->header);
    return GLES_STATUS_OK;
}

int gles_fixed_store_vertex_entry(gles_context* context, gles_fixed_vertex_entry* entry,
                                  const gles_fixed_vertex_key* key)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    int status = GLES_STATUS_OK;
    // The layout comes first because it can fail, and at this point the entry is still untouched.
    gles_fixed_vertex_layout* layout = FindOrMakeLayout(context, state, key, &status);
    if (layout == nullptr) {
        return status;
    }
    // Even if the old layout is the one just found, the map's reference keeps it alive through
    // this release.
    if (entry->layout != nullptr) {
        gles_fixed_release(entry->layout);
    }
    entry->key = *key;
    entry->layout = layout;
    status = cutils_uintmap_insert(&state->vertex_programs, gles_fixed_vertex_hash(key), entry);
    if (status != GLES_STATUS_OK) {
        // The entry has not taken its reference yet. Leaving the pointer would make a later reset
        // or destroy release the map's reference instead.
        entry->layout = nullptr;
        return status;
    }
    entry->has_key = 1;
    // A new layout now has count 2: one for the map, one for this entry.
    gles_fixed_hold(layout);
    ToTail(&state->vertex_entries, &entry->header);
    return GLES_STATUS_OK;
}
