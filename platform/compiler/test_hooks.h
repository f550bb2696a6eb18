// The library's side of its test controls (cmpbe_test_hooks.h): what the
// compile calls report to the recording, the scripted failures and the
// scripted replacement answers.  Without a recording or a script each of
// these does nothing.
#ifndef PLATFORM_COMPILER_TEST_HOOKS_H
#define PLATFORM_COMPILER_TEST_HOOKS_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"

namespace Compiler {

struct RecordedCall {
    bool single;
    const cmpbe_v2_compile_context* context;
    uint32_t count;
    const void* const* sources;
    const uint64_t* sizes;
    const cmpbe_v2_shader_info* infos;
    const uint32_t* stages;
    uint32_t flags;
    uint32_t specCount;
    const cmpbe_v2_spec_state* specs;
    int result;
    const cmpbe_v2_compilation_result* compiled;
};

void RecordOptionsInit(const cmpbe_v2_options* options);
void RecordOptionSet(const cmpbe_v2_options* options, uint32_t id, uint32_t value);
void RecordCall(const RecordedCall& call);
void RecordFree(const cmpbe_v2_compilation_result* result);
void RecordTmcacheFree(uint32_t deviceFlags);
// True when the script makes this compile call fail.
bool TakeScriptedFailure();
// The scripted replacement of the key for the process: the query's result,
// with source and size set when the script gives them.
int ScriptedReplacement(const char* processName, const uint8_t* key, const void*& source, uint32_t& size);
// A new option list (freed by CompilerFreeCShaderInfoListMemory), or null.
cmpbe_shader_option_list* ScriptedOptions(const char* processName, const uint8_t* key);
// True when an option map is scripted for the process.
bool ScriptedOptionMapExists(const char* processName);
// A new copy of the scripted option map (freed by
// CompilerFreeCShaderInfoListMemory), or null with count 0.
cmpbe_shader_option_map_entry* ScriptedOptionMap(const char* processName, uint32_t& count);
// The version words compiles write: the scripted ones, else the defaults.
void ScriptedVersionWords(uint32_t (&words)[CMPBE_VERSION_WORD_COUNT]);
// The same with the given words where none are scripted.
void ScriptedVersionWordsOr(uint32_t (&words)[CMPBE_VERSION_WORD_COUNT],
                            const uint32_t (&defaults)[CMPBE_VERSION_WORD_COUNT]);

// The blend generator's side: the call is recorded, true when the script
// makes it fail, and the flag bits the script adds to its executable.
void RecordBlendState(const blend_shader_state& state);
bool TakeScriptedBlendFailure();
uint32_t ScriptedBlendFlags();

// The scripted tree of these image bytes, or null.
cmpbe_chunk_DBS2* ScriptedTree(const void* image, uint64_t size);

// Lists the library hands out carry a hidden header that tells the free
// function what they are.
enum ListKind : uint32_t { LIST_KIND_OPTIONS = 1, LIST_KIND_OPTION_MAP = 2 };
void* AllocList(ListKind kind, size_t size);
void FreeList(void* list);

}  // namespace Compiler

#endif
