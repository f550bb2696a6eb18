/*
 * Finds or builds the blend shader for a descriptor and makes it a blend state's current one. A
 * masked key is checked against the state's own shader, then against the cache under its mutex. On
 * a miss the generator, the chunk reader and the upload run unlocked, and a second locked lookup
 * decides whether the new code is stored or dropped. The LRU list owns one reference to an entry;
 * a state's current slot and its ring of retired shaders own further ones. Counts are atomic
 * because references are also dropped outside the mutex.
 */
#include "gles/cstate/draw/pso/cblend_shader_cache.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_module.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kEnableBit = 1u << 6;
constexpr uint32_t kLogicOpEnableBit = 1u;
// Compared with the packed 3-bit source fields of the blend word, in which HardwareSource of
// cblend_state.cpp has already swapped the two constants. They are not interchangeable with the
// CBLEND_SOURCE_* codes of the same names.
constexpr uint32_t kHardwareConstantColour = 5;
constexpr uint32_t kHardwareConstantAlpha = 6;
constexpr uint32_t kChunkBlocksInitial = 32;
constexpr uint32_t kCodeAlignmentLog2 = 3;

// Executable flag bits of a blend shader: bit 1 is kept as it is, and bits
// 0, 2 and 4 each mean the shader reads the destination.
constexpr uint32_t kFlagProgram = 0x2;
constexpr uint32_t kFlagReadsDestination = CPOM_FLAGS_LOADS_TILE;

cblend_shader_cache* CacheOf(cctx_context* device)
{
    return device != nullptr ? static_cast<cblend_shader_cache*>(device->cblend) : nullptr;
}

cblend_shader* EntryOf(cutils_list_node* node)
{
    // The node must be the lru member of a cblend_shader, since the entry's address is computed
    // back from it.
    return CONTAINER_OF(node, cblend_shader, lru);
}

void* MapAlloc(void*, size_t size)
{
    return malloc(size);
}

void MapFree(void* pointer)
{
    free(pointer);
}

void* cblend_gen_alloc_cb(uint32_t size)
{
    return size != 0 ? malloc(size) : nullptr;
}

void cblend_gen_free_cb(void* block)
{
    free(block);
}

// Every block the chunk reader allocates, so that all of them are freed
// after the parse.
struct ChunkBlocks {
    void** blocks;
    uint32_t count;
    uint32_t capacity;
};

// Records each block in the ChunkBlocks passed as user. The array grows before the block is
// allocated, so a block that is handed out has a slot and FreeChunkBlocks can find it. Capacity
// goes 32, 64, 128 and so on.
void* cblend_chunk_alloc_cb(void* user, uint32_t size)
{
    auto* list = static_cast<ChunkBlocks*>(user);
    if (list->count == list->capacity) {
        const uint32_t capacity = list->capacity == 0 ? kChunkBlocksInitial : list->capacity * 2;
        // The result goes to a separate variable because a failed realloc leaves the old array
        // valid, and it is still needed to free the blocks recorded so far.
        void** grown = static_cast<void**>(realloc(list->blocks, capacity * sizeof(void*)));
        if (grown == nullptr) {
            return nullptr;
        }
        list->blocks = grown;
        list->capacity = capacity;
    }
    // A request for zero bytes gets one byte, so that a null result means failure alone.
    void* block = calloc(1, size != 0 ? size : 1);
    if (block != nullptr) {
        list->blocks[list->count++] = block;
    }
    return block;
}

// Empty on purpose: the blocks stay in the ChunkBlocks list until FreeChunkBlocks, and freeing one
// here would free it twice.
void cblend_chunk_free_cb(void*, int, const char*)
{
}

void FreeChunkBlocks(ChunkBlocks& list)
{
    for (uint32_t i = 0; i < list.count; ++i) {
        free(list.blocks[i]);
    }
    free(list.blocks);
    list = ChunkBlocks{};
}

// Runs when the last reference is dropped, possibly without the cache mutex, hence the atomic
// decrement. The slab free comes last because the entry's fields are read before it.
void cblend_shader_release_cb(cblend_shader* shader)
{
    cmem_handle_free(&shader->code);
    if (shader->cache != nullptr) {
        __atomic_sub_fetch(&shader->cache->count, 1, __ATOMIC_ACQ_REL);
    }
    cmem_slab_free(shader);
}

// Constants are hashed and compared as bits, so the hash and the match agree: 0.0 and -0.0 count
// as different, and a NaN equals the same NaN.
uint32_t Bits(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The logic-op codes whose result depends on the destination: all but
// clear, copy, copy-inverted and set.
bool LogicOpReadsDestination(int32_t code)
{
    return code != 0 && code != 3 && code != 12 && code != 15;
}

// Sets the flag but does not clear it; cblend_state_build gives it a starting value first. In the
// factor arrays, index 1 is the source of the source factor and index 2 the type of the
// destination factor.
void MarkReadsDestination(cblend_state* state)
{
    if (state->logic_op_enable != 0 && LogicOpReadsDestination(state->logic_op)) {
        state->reads_destination = 1;
        return;
    }
    if (state->enable == 0) {
        return;
    }
    const uint32_t rgb = static_cast<uint32_t>(state->equation_rgb);
    const uint32_t alpha = state->equation_alpha;
    const bool min_max_rgb = rgb == CBLEND_EQUATION_MIN || rgb == CBLEND_EQUATION_MAX;
    const bool min_max_alpha = alpha == CBLEND_EQUATION_MIN || alpha == CBLEND_EQUATION_MAX;
    const uint32_t rgb_source = state->rgb_factors[1];
    const uint32_t alpha_source = state->alpha_factors[1];
    if (rgb > CBLEND_EQUATION_MAX || state->rgb_factors[2] != 0 || min_max_rgb ||
        rgb_source == CBLEND_SOURCE_DST_COLOR || rgb_source == CBLEND_SOURCE_DST_ALPHA ||
        rgb_source == CBLEND_SOURCE_ALPHA_SATURATE || alpha > CBLEND_EQUATION_MAX || state->alpha_factors[2] != 0 ||
        min_max_alpha || alpha_source == CBLEND_SOURCE_DST_COLOR || alpha_source == CBLEND_SOURCE_DST_ALPHA) {
        state->reads_destination = 1;
    }
}

// Takes over the reference the caller holds on entry. The previous shader moves to the ring
// instead of being released at once.
void MakeCurrent(cblend_state* state, cblend_shader* entry)
{
    if (state->shader != nullptr) {
        cblend_retire_shader(state);
    }
    state->shader = entry;
}

// Under the cache mutex: the listed entry the hash names when it matches
// the key (a reference taken and the entry moved to the tail), else none.
cblend_shader* TakeMatching(cblend_shader_cache* cache, const cblend_shader_key& key, bool unmap_stale)
{
    void* value = nullptr;
    if (cutils_uintmap_lookup(&cache->map, key.hash, &value) != 0) {
        return nullptr;
    }
    auto* entry = static_cast<cblend_shader*>(value);
    if (cblend_shader_key_matches(&key, &entry->descriptor, entry->slot_word) != 0) {
        // The reference must be taken before the mutex is unlocked: ObtainEntry recycles a head
        // entry with fewer than two references, and the list holds just one.
        cblend_shader_retain(entry);
        cutils_list_remove(&cache->lru, &entry->lru);
        cutils_list_push_back(&cache->lru, &entry->lru);
        return entry;
    }
    if (unmap_stale) {
        // A different key under the same hash: the newer entry takes the
        // map; the older one stays listed until it is recycled.
        cutils_uintmap_remove(&cache->map, key.hash, nullptr);
        // Without this, recycling the old entry later would remove the map slot that by then names
        // the newer entry.
        entry->in_map = 0;
    }
    return nullptr;
}

// Under the cache mutex: a free entry, recycled from the LRU head at the
// limit when only the cache holds it, else new from the slab.
cblend_shader* ObtainEntry(cblend_shader_cache* cache)
{
    // The limit is soft. At 128 entries a head with one reference is reused and the count stays
    // 128; if a state still holds the head, a new entry is allocated and the count becomes 129.
    // Entries behind the head are not tried.
    if (__atomic_load_n(&cache->count, __ATOMIC_ACQUIRE) >= CBLEND_CACHE_LIMIT && cache->lru.first != nullptr) {
        cblend_shader* head = EntryOf(cache->lru.first);
        if (__atomic_load_n(&head->reference_count, __ATOMIC_ACQUIRE) < 2) {
            cutils_list_remove(&cache->lru, &head->lru);
            if (head->in_map != 0) {
                cutils_uintmap_remove(&cache->map, head->hash, nullptr);
            }
            cmem_handle_free(&head->code);
            // A recycled entry keeps its release callback, cache pointer, single reference and
            // place in the count; the caller overwrites the rest and lists it again.
            return head;
        }
    }
    auto* entry = static_cast<cblend_shader*>(cmem_slab_alloc(&cache->slab));
    if (entry == nullptr) {
        return nullptr;
    }
    *entry = cblend_shader{};
    entry->release = cblend_shader_release_cb;
    // This first reference belongs to the LRU list, and the caller adds another for the state.
    entry->reference_count = 1;
    entry->cache = cache;
    __atomic_add_fetch(&cache->count, 1, __ATOMIC_ACQ_REL);
    return entry;
}

// Copies the generated code into the shader-code heap.
int Upload(cctx_context* device, const cmpbe_chunk_EBIN& program, cmem_handle* code)
{
    if (device->cpom == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // Rounds up to whole granules: 33 bytes become (33 + 31) / 32 * 32 = 64. The sum is done in 64
    // bits so that a size near the 32-bit limit does not wrap, and an empty program still gets one
    // granule below.
    const uint64_t size = (static_cast<uint64_t>(program.code_size) + CBLEND_CODE_GRANULE - 1) /
                          CBLEND_CODE_GRANULE * CBLEND_CODE_GRANULE;
    const int status = cmem_heap_alloc(&device->cpom->code_heap, code, size != 0 ? size : CBLEND_CODE_GRANULE,
                                       kCodeAlignmentLog2);
    if (status != 0) {
        return status;
    }
    cmem_mapping mapping{};
    if (cmem_handle_map(code, &mapping) != 0) {
        // From here on a failure gives the heap block back, so the caller owns code only when 0 is
        // returned.
        cmem_handle_free(code);
        return GLES_STATUS_NO_MEMORY;
    }
    if (program.code_size != 0 && memcpy_s(mapping.cpu, mapping.size, program.code, program.code_size) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
        cmem_map_release(&mapping);
        cmem_handle_free(code);
        return GLES_STATUS_NO_MEMORY;
    }
    cmem_map_flush(&mapping);
    cmem_map_release(&mapping);
    return 0;
}

}  // namespace

int cblend_module_init(cctx_context* device)
{
    auto* cache = static_cast<cblend_shader_cache*>(calloc(1, sizeof(cblend_shader_cache)));
    if (cache == nullptr) {
        return 0;
    }
    if (pthread_mutex_init(&cache->mutex, nullptr) != 0) {
        free(cache);
        return 0;
    }
    // Each failure undoes the earlier steps in reverse order. The cache is attached to the device
    // as the last step, so CacheOf does not return a half-built one.
    if (cmem_slab_init(&cache->slab, device, sizeof(cblend_shader), 0) != 0) {
        pthread_mutex_destroy(&cache->mutex);
        free(cache);
        return 0;
    }
    cutils_uintmap_init(&cache->map, nullptr, MapAlloc, MapFree);
    cache->lru = cutils_list{};
    cache->count = 0;
    device->cblend = cache;
    return 1;
}

// Drops the list's references and then the storage. Blend states must have released their shaders
// before this, because an entry's release callback still uses the cache's count and slab memory.
void cblend_module_term(cctx_context* device)
{
    cblend_shader_cache* cache = CacheOf(device);
    if (cache == nullptr) {
        return;
    }
    while (cutils_list_node* node = cutils_list_pop_front(&cache->lru)) {
        cblend_shader_release(EntryOf(node));
    }
    cutils_uintmap_term(&cache->map);
    cmem_slab_term(&cache->slab);
    pthread_mutex_destroy(&cache->mutex);
    free(cache);
    device->cblend = nullptr;
}

void cblend_shader_retain(cblend_shader* shader)
{
    __atomic_add_fetch(&shader->reference_count, 1, __ATOMIC_SEQ_CST);
}

// The caller gives up one reference; whoever brings the count to zero runs the release callback
// and must not touch the entry afterwards.
void cblend_shader_release(cblend_shader* shader)
{
    if (__atomic_sub_fetch(&shader->reference_count, 1, __ATOMIC_SEQ_CST) == 0) {
        shader->release(shader);
    }
}

uint32_t cblend_cache_count(cctx_context* device)
{
    cblend_shader_cache* cache = CacheOf(device);
    return cache != nullptr ? __atomic_load_n(&cache->count, __ATOMIC_ACQUIRE) : 0;
}

void cblend_shader_key_make(const cblend_descriptor* descriptor, int32_t slot_word, cblend_shader_key* key)
{
    *key = cblend_shader_key{};
    key->descriptor = *descriptor;
    key->slot_word = slot_word;
    const uint32_t blend = descriptor->blend_word;
    const uint32_t control = descriptor->control_word;
    const bool enabled = (blend & kEnableBit) != 0;
    const uint32_t equation = (blend >> 8) & 0x1F;
    // Selects the blend bits that matter. With blending off just bits 0 to 7 count, enable bit
    // included; with an equation above CBLEND_EQUATION_MAX bits 0 to 12 count, which end with the
    // equation field, so factors are ignored; otherwise the whole word counts.
    key->blend_mask = !enabled ? 0xFFu : (equation <= CBLEND_EQUATION_MAX ? 0xFFFFFFFFu : 0x1FFFu);
    // With bit 0 clear, the mask drops bits 1 to 4 (0x1E), so control words that differ only there
    // share one shader.
    key->control_mask = (control & kLogicOpEnableBit) != 0 ? 0xFFFFFFFFu : 0xFFFFFFE1u;
    // The cast to 32 bits first keeps a slot word of -1 at 0xFFFFFFFF instead of extending its
    // sign over the upper half.
    uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(slot_word)) ^ CBLEND_HASH_SEED;
    h *= CBLEND_HASH_PRIME;
    h ^= blend & key->blend_mask;
    h *= CBLEND_HASH_PRIME;
    h ^= control & key->control_mask;
    if (enabled && equation <= CBLEND_EQUATION_MAX) {
        // Each factor takes four bits, the invert bit of PackFactor below its 3-bit source. The
        // RGB source factor starts at bit 13, so its source is read from bit 14.
        const uint32_t rgb_source = (blend >> 14) & 7;
        const uint32_t rgb_destination = (blend >> 18) & 7;
        const uint32_t alpha_source = (blend >> 25) & 7;
        const uint32_t alpha_destination = (blend >> 29) & 7;
        const auto constant = [](uint32_t source) {
            return source == kHardwareConstantColour || source == kHardwareConstantAlpha;
        };
        // An RGB factor on the constant colour makes all four components part of the key, which
        // also covers an alpha factor that uses a constant.
        if (rgb_source == kHardwareConstantColour || rgb_destination == kHardwareConstantColour) {
            key->compare_color = 1;
            key->compare_alpha = 1;
            for (float component : descriptor->constant_color) {
                h *= CBLEND_HASH_PRIME;
                h ^= Bits(component);
            }
        } else if (rgb_source == kHardwareConstantAlpha || rgb_destination == kHardwareConstantAlpha ||
                   constant(alpha_source) || constant(alpha_destination)) {
            // Here the shader depends on the constant's alpha alone, so descriptors that differ in
            // red, green or blue still share an entry.
            key->compare_alpha = 1;
            h = (h * CBLEND_HASH_PRIME) ^ Bits(descriptor->constant_color[3]);
        }
    }
    // The hash just picks a candidate; two keys may collide, and cblend_shader_key_matches has the
    // final say.
    key->hash = h;
}

// Applying the masks of the key alone is enough, because each mask keeps the bits it was chosen
// by: the enable bit, the equation when blending is on, and the logic-op enable bit.
int cblend_shader_key_matches(const cblend_shader_key* key, const cblend_descriptor* descriptor, int32_t slot_word)
{
    if (((key->descriptor.blend_word ^ descriptor->blend_word) & key->blend_mask) != 0 ||
        ((key->descriptor.control_word ^ descriptor->control_word) & key->control_mask) != 0 ||
        key->slot_word != slot_word) {
        return 0;
    }
    if (key->compare_color != 0) {
        for (uint32_t i = 0; i < 3; ++i) {
            if (Bits(key->descriptor.constant_color[i]) != Bits(descriptor->constant_color[i])) {
                return 0;
            }
        }
    }
    if (key->compare_alpha != 0 && Bits(key->descriptor.constant_color[3]) != Bits(descriptor->constant_color[3])) {
        return 0;
    }
    return 1;
}

void cblend_retire_shader(cblend_state* state)
{
    // The ring slot holds the oldest retired shader, which is released to make room. The current
    // shader's reference moves into the slot, so it lives on until the ring comes round again,
    // CBLEND_RETIRED_SHADERS retirements later.
    cblend_shader*& slot = state->retired_shaders[state->ring_index];
    if (slot != nullptr) {
        cblend_shader_release(slot);
    }
    slot = state->shader;
    state->ring_index = (state->ring_index + 1) % CBLEND_RETIRED_SHADERS;
    state->shader = nullptr;
}

int cblend_get_blend_shader(cblend_state* state, const cblend_descriptor* descriptor, cblend_generator_fn generator)
{
    if (state == nullptr || descriptor == nullptr || generator == nullptr) {
        return GLES_STATUS_FAILED;
    }
    MarkReadsDestination(state);
    cblend_shader_key key;
    cblend_shader_key_make(descriptor, state->slot_word, &key);
    // This needs no lock: the state's own reference keeps the entry from being recycled, so its
    // descriptor cannot change here.
    if (state->shader != nullptr &&
        cblend_shader_key_matches(&key, &state->shader->descriptor, state->shader->slot_word) != 0) {
        return 0;
    }
    cblend_shader_cache* cache = CacheOf(state->device);
    if (cache != nullptr) {
        pthread_mutex_lock(&cache->mutex);
        // A stale entry stays mapped at this point, since generation may still fail and leave
        // nothing to replace it.
        cblend_shader* entry = TakeMatching(cache, key, false);
        pthread_mutex_unlock(&cache->mutex);
        if (entry != nullptr) {
            MakeCurrent(state, entry);
            return 0;
        }
    }

    // The generator reads the descriptor and slot word: the key's first
    // 36 bytes.
    blend_shader_state input{};
    static_assert(sizeof(cblend_descriptor) + sizeof(int32_t) == sizeof(input.words), "the hashed words");
    memcpy(input.words, &key.descriptor, sizeof(key.descriptor));
    // The slot word follows the eight descriptor words, at byte 32.
    memcpy(&input.words[8], &key.slot_word, sizeof(key.slot_word));
    uint32_t size = 0;
    // Generated outside the mutex so that other threads can use the cache meanwhile; the price is
    // the second lookup further down.
    void* block = generator(&input, &size, 0, cblend_gen_alloc_cb, cblend_gen_free_cb);
    if (block == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    if (cache == nullptr) {
        cblend_gen_free_cb(block);
        return GLES_STATUS_FAILED;
    }

    ChunkBlocks blocks{};
    cmpbe_chunk_stream stream{};
    stream.user_data = &blocks;
    cmpbe_chunk_DBS2* root = nullptr;
    int status = cmpbe_chunk_stream_init_for_read(&stream, cblend_chunk_alloc_cb, 0, cblend_chunk_free_cb, block, size);
    if (status == 0) {
        status = cmpbe_chunk_read_DBS2(&stream, &root);
    }
    if (status == 0 && (root == nullptr || root->blend == nullptr)) {
        status = 3;
    }
    cmem_handle code{};
    if (status == 0) {
        status = Upload(state->device, root->blend->ebin, &code);
    }
    if (status != 0) {
        FreeChunkBlocks(blocks);
        cblend_gen_free_cb(block);
        return status;
    }
    // This refers to memory owned by the chunk blocks, so its fields must be copied before
    // FreeChunkBlocks.
    const cmpbe_chunk_EBIN& program = root->blend->ebin;

    pthread_mutex_lock(&cache->mutex);
    cblend_shader* entry = TakeMatching(cache, key, true);
    if (entry == nullptr) {
        entry = ObtainEntry(cache);
        if (entry == nullptr) {
            pthread_mutex_unlock(&cache->mutex);
            cmem_handle_free(&code);
            FreeChunkBlocks(blocks);
            cblend_gen_free_cb(block);
            return GLES_STATUS_NO_MEMORY;
        }
        entry->descriptor = key.descriptor;
        entry->slot_word = key.slot_word;
        entry->code = code;
        entry->code_word = code.address;
        entry->program_value = program.total_size;
        entry->program_flag = (program.flags & kFlagProgram) != 0 ? 1 : 0;
        entry->reads_destination = (program.flags & kFlagReadsDestination) != 0 ? 1 : 0;
        entry->program_words[0] = program.tls_size;
        entry->program_words[1] = program.word116;
        entry->hash = key.hash;
        // If the insert fails, the entry still works for this state and stays listed, but later
        // lookups miss it and recycling leaves the map alone.
        entry->in_map = cutils_uintmap_insert(&cache->map, key.hash, entry) == 0 ? 1 : 0;
        cutils_list_push_back(&cache->lru, &entry->lru);
        cblend_shader_retain(entry);
        // The entry owns the code now. Clearing the local handle keeps the check after the unlock
        // from freeing it.
        code = cmem_handle{};
    }
    pthread_mutex_unlock(&cache->mutex);
    if (code.block != nullptr) {
        // Another thread cached the same shader meanwhile.
        cmem_handle_free(&code);
    }
    FreeChunkBlocks(blocks);
    cblend_gen_free_cb(block);
    MakeCurrent(state, entry);
    return 0;
}
