/*
 * Keeps one process-wide State, guarded by its mutex, that joins the compiler library to its
 * tests. The exported cmpbe_test_* functions store scripts in it and read recordings back, while
 * the functions in the Compiler namespace report calls into it and look up the scripted answers.
 * Option pairs take a separate path: they wait in a per-thread list until RecordCall matches them
 * to a stage by the address of its options object. Details of calls are kept only between
 * cmpbe_test_record_start and cmpbe_test_record_stop, so a test starts recording before it sets
 * options. The counts of freed and live results run whether or not a recording is on.
 */
#include "platform/compiler/test_hooks.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/compiler/cmpbe_test_hooks.h"
#include "platform/compiler/container.h"

namespace Compiler {
namespace {

// Both the copy of a scripted key and the comparison in Matches read exactly this many bytes, so a
// caller's key must hold at least 20.
constexpr uint32_t KEY_SIZE = 20;

// The options pointer serves only as an identity to compare; it is not dereferenced here, so the
// object may be gone by the time the pair is looked at.
struct PendingOption {
    const cmpbe_v2_options* options;
    cmpbe_shader_option pair;
};

// The scripted answer for one process and key. It owns copies of the source and the options, so
// the caller's buffers may be released after the script call.
struct Replacement {
    std::string process;
    uint8_t key[KEY_SIZE] = {};
    int result = 0;
    std::vector<uint8_t> source;
    // Kept apart from the vector because a script may give a source of size 0, which is different
    // from giving none.
    bool hasSource = false;
    std::vector<cmpbe_shader_option> options;
};

// The mutex guards every field below it; each function here that touches a field takes it first.
// The functions do not call one another while holding it, which matters because std::mutex is not
// recursive.
struct State {
    std::mutex mutex;
    // An image is recognised either by this address or by the bytes in treeBytes. The two script
    // functions set one and clear the other, so both are not in force together.
    const void* treeImage = nullptr;
    std::vector<uint8_t> treeBytes;
    // Borrowed from the test: nothing here copies or frees the tree, so it has to outlive the
    // script.
    cmpbe_chunk_DBS2* tree = nullptr;
    bool recording = false;
    // A deque keeps references to its elements valid when more are pushed at the end, so pointers
    // handed out by cmpbe_test_record_call survive later compiles.
    std::deque<cmpbe_test_call> calls;
    // Copies of the compiled sources; the stages in calls point into these buffers, so both are
    // cleared together.
    std::deque<std::vector<uint8_t>> sources;
    uint32_t frees = 0;
    // Results handed out and not yet freed, counted since the last cmpbe_test_record_start.
    uint32_t live = 0;
    std::vector<uint32_t> tmcacheFrees;
    uint32_t failSkip = 0;
    uint32_t failCount = 0;
    bool hasReplacement = false;
    Replacement replacement;
    std::string mapProcess;
    bool hasMap = false;
    // mapKeys[i] belongs to mapPairs[i]; the two vectors are filled and cleared together and have
    // the same length.
    std::vector<std::string> mapKeys;
    std::vector<std::vector<cmpbe_shader_option>> mapPairs;
    bool hasVersion = false;
    uint32_t version[CMPBE_VERSION_WORD_COUNT] = {};
    // The process name of the latest replacement query, whether or not the script matched it.
    std::string lastProcess;
    std::deque<std::vector<uint32_t>> blendCalls;
    uint32_t blendFailSkip = 0;
    uint32_t blendFailCount = 0;
    uint32_t blendFlags = 0;
};

// The static local is initialised once even when several threads make the first call together, so
// the mutex inside exists before anyone locks it.
State& Get()
{
    static State* state = new State;  // never destroyed: calls may come during exit
    return *state;
}

// Option pairs are set and compiled on the same thread; each thread keeps
// the pairs set since an options object was last initialised.
thread_local std::vector<PendingOption> t_pending;

// A null process name compares as the empty string. The key must point to KEY_SIZE readable bytes.
bool Matches(const Replacement& r, const char* processName, const uint8_t* key)
{
    return r.process == (processName != nullptr ? processName : "") && memcmp(r.key, key, KEY_SIZE) == 0;
}

}  // namespace

// Options objects often live on the stack, so a new one can have the address of an old one.
// Dropping the pairs of that address here keeps a later compile from reporting settings of the
// earlier object. No lock is needed since the list belongs to the calling thread.
void RecordOptionsInit(const cmpbe_v2_options* options)
{
    // Going from the back means an erase shifts only elements that were already looked at.
    for (size_t i = t_pending.size(); i > 0; --i) {
        if (t_pending[i - 1].options == options) {
            t_pending.erase(t_pending.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
    }
}

// Pairs are appended in the order they are set, and setting the same id twice leaves two pairs.
// Starting or stopping a recording does not empty the list; RecordOptionsInit does that for one
// options object.
void RecordOptionSet(const cmpbe_v2_options* options, uint32_t id, uint32_t value)
{
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.recording) {
        t_pending.push_back({options, {id, value}});
    }
}

// Turns one compile call into a cmpbe_test_call that stays readable after the call's own arguments
// are gone. It must run on the thread that set the options, because it joins in that thread's
// pending pairs.
void RecordCall(const RecordedCall& call)
{
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Counted before the recording check because RecordFree counts down without such a check; the
    // two would drift apart otherwise.
    if (call.compiled != nullptr) {
        ++state.live;
    }
    if (!state.recording) {
        return;
    }
    // Zeroing leaves unused stages empty and provides the terminating NUL that the strncpy below
    // relies on.
    cmpbe_test_call out = {};
    out.single = call.single ? 1 : 0;
    out.flags = call.flags;
    out.count = call.count;
    out.result = call.result;
    out.context = call.context;
    out.spec_count = call.specCount;
    // spec_count keeps the full number while at most CMPBE_TEST_MAX_SPECS identifiers are copied,
    // so a reader has to bound its loop by both.
    for (uint32_t i = 0; call.specs != nullptr && i < call.specCount && i < CMPBE_TEST_MAX_SPECS; ++i) {
        out.spec_ids[i] = call.specs[i].identifier;
    }
    // As with the specializations, out.count may exceed the number of stages that are filled in.
    for (uint32_t i = 0; i < call.count && i < CMPBE_TEST_MAX_STAGES; ++i) {
        cmpbe_test_stage& stage = out.stages[i];
        stage.stage = call.stages != nullptr ? call.stages[i] : 0;
        if (call.sources != nullptr && call.sizes != nullptr && call.sources[i] != nullptr) {
            const auto* bytes = static_cast<const uint8_t*>(call.sources[i]);
            // The bytes are copied because the caller may release its source after compiling.
            // Growing the deque at its end does not move earlier vectors, so the data pointers
            // stored in earlier calls stay good.
            state.sources.emplace_back(bytes, bytes + call.sizes[i]);
            stage.source = state.sources.back().data();
            stage.source_size = call.sizes[i];
        }
        if (call.infos == nullptr) {
            continue;
        }
        const cmpbe_v2_shader_info& info = call.infos[i];
        const char* entry = cmpbe_v2_shader_info_entry(info);
        if (entry != nullptr) {
            // Copies at most one byte less than the field holds, so a longer name is cut and still
            // ends in the zero written by the initialiser.
            strncpy(stage.entry_name, entry, CMPBE_TEST_MAX_NAME - 1);
        }
        stage.specialization = cmpbe_v2_shader_info_specialization(info);
        for (const PendingOption& pending : t_pending) {
            if (pending.options != info.options) {
                continue;
            }
            // option_count goes on counting past the capacity of the array, which lets a test
            // notice that pairs were left out.
            if (stage.option_count < CMPBE_TEST_MAX_OPTIONS) {
                stage.options[stage.option_count] = pending.pair;
            }
            ++stage.option_count;
        }
    }
    state.calls.push_back(out);
}

// Counts with or without a recording, to mirror the live count in RecordCall. A null result counts
// as nothing freed.
void RecordFree(const cmpbe_v2_compilation_result* result)
{
    if (result == nullptr) {
        return;
    }
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.frees;
    // cmpbe_test_record_start resets live to 0 while older results may still be held; freeing one
    // of those would otherwise wrap the count to 4294967295.
    if (state.live > 0) {
        --state.live;
    }
}

void RecordTmcacheFree(uint32_t deviceFlags)
{
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.recording) {
        state.tmcacheFrees.push_back(deviceFlags);
    }
}

// Each call uses up one step of the script. With skip 2 and count 1, the first two calls lower
// failSkip to 0 and pass, the third lowers failCount to 0 and fails, and later ones pass.
bool TakeScriptedFailure()
{
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.failCount == 0) {
        return false;
    }
    if (state.failSkip > 0) {
        --state.failSkip;
        return false;
    }
    --state.failCount;
    return true;
}

// Copies the words of the state, since the caller's object need not outlive the generator call.
void RecordBlendState(const blend_shader_state& blend)
{
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.recording) {
        state.blendCalls.emplace_back(std::begin(blend.words), std::end(blend.words));
    }
}

// Follows the same skip-then-fail steps as TakeScriptedFailure on counters of its own, so
// scripting one kind of call leaves the other alone.
bool TakeScriptedBlendFailure()
{
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.blendFailCount == 0) {
        return false;
    }
    if (state.blendFailSkip > 0) {
        --state.blendFailSkip;
        return false;
    }
    --state.blendFailCount;
    return true;
}

uint32_t ScriptedBlendFlags()
{
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.blendFlags;
}

// Leaves source and size untouched when the script gives none, so the caller sets them beforehand.
// The source pointer leads into State and holds until the next cmpbe_test_script_replacement.
int ScriptedReplacement(const char* processName, const uint8_t* key, const void*& source, uint32_t& size)
{
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Stored before the match is tried, so that a test can see which name was asked for even when
    // the answer is 0.
    state.lastProcess = processName != nullptr ? processName : "";
    if (!state.hasReplacement || !Matches(state.replacement, processName, key)) {
        return 0;
    }
    if (state.replacement.hasSource) {
        source = state.replacement.source.data();
        size = static_cast<uint32_t>(state.replacement.source.size());
    }
    // This compiler answers only 0, 1 or 2.
    return state.replacement.result >= 0 && state.replacement.result <= 2 ? state.replacement.result : 0;
}

// Uses the same process and key match as ScriptedReplacement. The caller owns the list and its
// separately allocated entries, and FreeList releases both.
cmpbe_shader_option_list* ScriptedOptions(const char* processName, const uint8_t* key)
{
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.hasReplacement || !Matches(state.replacement, processName, key) ||
        state.replacement.options.empty()) {
        return nullptr;
    }
    auto* list = static_cast<cmpbe_shader_option_list*>(AllocList(LIST_KIND_OPTIONS, sizeof(cmpbe_shader_option_list)));
    if (list == nullptr) {
        return nullptr;
    }
    const size_t count = state.replacement.options.size();
    list->entries = static_cast<cmpbe_shader_option*>(malloc(count * sizeof(cmpbe_shader_option)));
    if (list->entries == nullptr) {
        FreeList(list);
        return nullptr;
    }
    memcpy(list->entries, state.replacement.options.data(), count * sizeof(cmpbe_shader_option));
    list->count = static_cast<uint32_t>(count);
    return list;
}

namespace {

// Sits directly in front of each list. Its 4 + 4 + 8 = 16 bytes keep the list behind it on a
// 16-byte step from the start of the allocation. For an option map, reserved holds the number of
// entries.
struct ListHeader {
    uint32_t kind;
    uint32_t reserved;
    uint64_t reserved1;
};

}  // namespace

// Returns the address just past the header, so the result must go to FreeList and not to free. The
// zeroed memory lets FreeList run on a list that is only partly filled.
void* AllocList(ListKind kind, size_t size)
{
    auto* header = static_cast<ListHeader*>(calloc(1, sizeof(ListHeader) + size));
    if (header == nullptr) {
        return nullptr;
    }
    header->kind = kind;
    return header + 1;
}

void FreeList(void* list)
{
    if (list == nullptr) {
        return;
    }
    // Steps back over the header to find the kind and the address that calloc returned. Memory
    // from anywhere else than AllocList has no such header.
    ListHeader* header = static_cast<ListHeader*>(list) - 1;
    if (header->kind == LIST_KIND_OPTIONS) {
        free(static_cast<cmpbe_shader_option_list*>(list)->entries);
    } else if (header->kind == LIST_KIND_OPTION_MAP) {
        auto* entries = static_cast<cmpbe_shader_option_map_entry*>(list);
        for (uint32_t i = 0; i < header->reserved; ++i) {
            free(const_cast<char*>(entries[i].key));
            free(entries[i].pairs);
        }
    }
    free(header);
}

// Answers for a map scripted with no entries too, where ScriptedOptionMap returns null.
bool ScriptedOptionMapExists(const char* processName)
{
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.hasMap && state.mapProcess == (processName != nullptr ? processName : "");
}

// Builds a deep copy, so the caller may keep it while the script changes. Count stays 0 on every
// path that returns null.
cmpbe_shader_option_map_entry* ScriptedOptionMap(const char* processName, uint32_t& count)
{
    count = 0;
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.hasMap || state.mapProcess != (processName != nullptr ? processName : "") ||
        state.mapKeys.empty()) {
        return nullptr;
    }
    const uint32_t n = static_cast<uint32_t>(state.mapKeys.size());
    auto* entries =
        static_cast<cmpbe_shader_option_map_entry*>(AllocList(LIST_KIND_OPTION_MAP, n * sizeof(cmpbe_shader_option_map_entry)));
    if (entries == nullptr) {
        return nullptr;
    }
    (reinterpret_cast<ListHeader*>(entries) - 1)->reserved = n;
    // The header already holds n here. If an allocation fails midway, FreeList visits all n
    // entries and the untouched ones are still zero, which free accepts.
    for (uint32_t i = 0; i < n; ++i) {
        const std::string& key = state.mapKeys[i];
        const auto& pairs = state.mapPairs[i];
        char* text = static_cast<char*>(malloc(key.size() + 1));
        // Room for one extra pair keeps the request above zero bytes, because malloc(0) may return
        // null and would look like a failure for a key without pairs.
        auto* copy = static_cast<cmpbe_shader_option*>(malloc((pairs.size() + 1) * sizeof(cmpbe_shader_option)));
        if (text == nullptr || copy == nullptr) {
            free(text);
            free(copy);
            FreeList(entries);
            return nullptr;
        }
        // The extra byte copies the terminating NUL, so the key can be read as a C string as well
        // as by its length.
        memcpy(text, key.c_str(), key.size() + 1);
        memcpy(copy, pairs.data(), pairs.size() * sizeof(cmpbe_shader_option));
        entries[i] = {text, static_cast<uint32_t>(key.size()), 0, copy, static_cast<uint32_t>(pairs.size()), 0};
    }
    count = n;
    return entries;
}

// Tries the scripted address first and the scripted bytes second. A null image is turned away at
// the start because treeImage is null when a tree is scripted by bytes, and the two would compare
// equal.
cmpbe_chunk_DBS2* ScriptedTree(const void* image, uint64_t size)
{
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (image == nullptr || state.tree == nullptr) {
        return nullptr;
    }
    if (image == state.treeImage) {
        return state.tree;
    }
    const bool same = !state.treeBytes.empty() && size == state.treeBytes.size() &&
                      memcmp(image, state.treeBytes.data(), state.treeBytes.size()) == 0;
    return same ? state.tree : nullptr;
}

void ScriptedVersionWordsOr(uint32_t (&words)[CMPBE_VERSION_WORD_COUNT],
                            const uint32_t (&defaults)[CMPBE_VERSION_WORD_COUNT])
{
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (uint32_t i = 0; i < CMPBE_VERSION_WORD_COUNT; ++i) {
        words[i] = state.hasVersion ? state.version[i] : defaults[i];
    }
}

void ScriptedVersionWords(uint32_t (&words)[CMPBE_VERSION_WORD_COUNT])
{
    State& state = Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (uint32_t i = 0; i < CMPBE_VERSION_WORD_COUNT; ++i) {
        words[i] = state.hasVersion ? state.version[i] : DEFAULT_VERSION_WORDS[i];
    }
}

}  // namespace Compiler

extern "C" {

// Replaces the whole map. A null process name removes it, while a name with null entries leaves a
// map that exists and is empty.
void cmpbe_test_script_option_map(const char* process_name, const cmpbe_shader_option_map_entry* entries,
                                  uint32_t count)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.hasMap = process_name != nullptr;
    state.mapProcess = process_name != nullptr ? process_name : "";
    state.mapKeys.clear();
    state.mapPairs.clear();
    for (uint32_t i = 0; state.hasMap && entries != nullptr && i < count; ++i) {
        state.mapKeys.emplace_back(entries[i].key, entries[i].key_length);
        state.mapPairs.emplace_back(entries[i].pairs, entries[i].pairs + entries[i].pair_count);
    }
}

void cmpbe_test_set_version_words(const uint32_t* words)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.hasVersion = words != nullptr;
    for (uint32_t i = 0; words != nullptr && i < CMPBE_VERSION_WORD_COUNT; ++i) {
        state.version[i] = words[i];
    }
}

// Matches by address alone, so the image's contents and size play no part. A null root removes the
// script.
void cmpbe_test_script_tree(const void* image, cmpbe_chunk_DBS2* root)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.treeImage = root != nullptr ? image : nullptr;
    state.treeBytes.clear();
    state.tree = root;
}

void cmpbe_test_script_tree_bytes(const void* image, uint32_t size, cmpbe_chunk_DBS2* root)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Everything is cleared first, so a call with a null image, size 0 or a null root ends with no
    // tree scripted.
    state.treeImage = nullptr;
    state.treeBytes.clear();
    state.tree = nullptr;
    if (image != nullptr && size != 0 && root != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(image);
        state.treeBytes.assign(bytes, bytes + size);
        state.tree = root;
    }
}


// Starts from empty lists and zero counts, which ends the life of pointers that earlier
// cmpbe_test_record_call results gave. Scripts stay as they are.
void cmpbe_test_record_start(void)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.calls.clear();
    state.sources.clear();
    state.frees = 0;
    state.live = 0;
    state.tmcacheFrees.clear();
    state.blendCalls.clear();
    state.recording = true;
}

// Drops the recorded details, so a test reads them before stopping. The free and live counts keep
// their values.
void cmpbe_test_record_stop(void)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.calls.clear();
    state.sources.clear();
    state.blendCalls.clear();
    state.tmcacheFrees.clear();
    state.recording = false;
}

uint32_t cmpbe_test_record_tmcache_frees(uint32_t* last_device_flags)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (last_device_flags != nullptr) {
        *last_device_flags = state.tmcacheFrees.empty() ? 0 : state.tmcacheFrees.back();
    }
    return static_cast<uint32_t>(state.tmcacheFrees.size());
}

uint32_t cmpbe_test_record_call_count(void)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    return static_cast<uint32_t>(state.calls.size());
}

// The pointer holds until the next start or stop of a recording; an index past the end gives null.
const cmpbe_test_call* cmpbe_test_record_call(uint32_t index)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    return index < state.calls.size() ? &state.calls[index] : nullptr;
}

uint32_t cmpbe_test_record_free_count(void)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.frees;
}

uint32_t cmpbe_test_record_live_results(void)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.live;
}

// A count of 0 cancels the script, and the skip is zeroed with it.
void cmpbe_test_fail_compiles(uint32_t skip, uint32_t count)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.failSkip = count == 0 ? 0 : skip;
    state.failCount = count;
}

// Passing a null process name or key removes the script. Otherwise source needs size readable
// bytes and options needs option_count entries.
void cmpbe_test_script_replacement(const char* process_name, const uint8_t* key, int result, const void* source,
                                   uint32_t size, const cmpbe_shader_option* options, uint32_t option_count)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Starting from a fresh value keeps a source or options of the previous script from showing
    // through when this one gives none.
    state.replacement = Compiler::Replacement{};
    state.hasReplacement = process_name != nullptr && key != nullptr;
    if (!state.hasReplacement) {
        return;
    }
    state.replacement.process = process_name;
    memcpy(state.replacement.key, key, Compiler::KEY_SIZE);
    state.replacement.result = result;
    if (source != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(source);
        state.replacement.source.assign(bytes, bytes + size);
        state.replacement.hasSource = true;
    }
    if (options != nullptr) {
        state.replacement.options.assign(options, options + option_count);
    }
}

// Points into State, so the text holds until the next replacement query assigns a new name.
const char* cmpbe_test_last_query_process(void)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.lastProcess.c_str();
}

}  // extern "C"

uint32_t cmpbe_test_record_blend_count(void)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    return static_cast<uint32_t>(state.blendCalls.size());
}

const uint32_t* cmpbe_test_record_blend_words(uint32_t index)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    return index < state.blendCalls.size() ? state.blendCalls[index].data() : nullptr;
}

void cmpbe_test_fail_blend_shaders(uint32_t skip, uint32_t count)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.blendFailSkip = count == 0 ? 0 : skip;
    state.blendFailCount = count;
}

// Bits outside CMPBE_TEST_BLEND_FLAG_BITS are dropped here, before ScriptedBlendFlags can hand
// them to the generator.
void cmpbe_test_set_blend_flags(uint32_t flags)
{
    Compiler::State& state = Compiler::Get();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.blendFlags = flags & CMPBE_TEST_BLEND_FLAG_BITS;
}
