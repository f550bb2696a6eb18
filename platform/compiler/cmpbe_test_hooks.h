// Test-only controls of the stand-in compiler library.  The outside
// compiler has none of these: no driver code calls them.  Tests use them
// to see what the drivers handed the compile calls (stages, flags, the
// option pairs of each stage in the order they were set, specialisation states,
// entry names and sources), to make compile calls fail on purpose, and to
// script what the replacement queries answer.
//
// A recording holds the calls made since cmpbe_test_record_start on any
// thread; what it returns stays valid until the next start or stop.
#ifndef PLATFORM_COMPILER_CMPBE_TEST_HOOKS_H
#define PLATFORM_COMPILER_CMPBE_TEST_HOOKS_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"

extern "C" {

constexpr uint32_t CMPBE_TEST_MAX_STAGES = 13;
constexpr uint32_t CMPBE_TEST_MAX_OPTIONS = 32;
constexpr uint32_t CMPBE_TEST_MAX_SPECS = 16;
constexpr uint32_t CMPBE_TEST_MAX_NAME = 64;

struct cmpbe_test_stage {
    uint32_t stage;
    uint32_t option_count;  // pairs beyond CMPBE_TEST_MAX_OPTIONS are counted, not kept
    cmpbe_shader_option options[CMPBE_TEST_MAX_OPTIONS];
    char entry_name[CMPBE_TEST_MAX_NAME];  // empty when none was given
    const void* specialization;
    const uint8_t* source;  // a copy of the source bytes
    uint64_t source_size;
};

struct cmpbe_test_call {
    uint32_t single;  // 1 for cmpbe_v2_compile_single_shader
    uint32_t flags;
    uint32_t count;
    uint32_t spec_count;
    uint32_t spec_ids[CMPBE_TEST_MAX_SPECS];
    cmpbe_test_stage stages[CMPBE_TEST_MAX_STAGES];
    int result;  // what the call returned
    const cmpbe_v2_compile_context* context;  // as passed; valid only during the call
};

// Clears the recording and starts recording every compile call.
void cmpbe_test_record_start(void);
// Stops recording and forgets what was recorded.
void cmpbe_test_record_stop(void);
uint32_t cmpbe_test_record_call_count(void);
// The index-th call since the start, or null.
const cmpbe_test_call* cmpbe_test_record_call(uint32_t index);
// Results released through cmpbe_v2_free_compilation_result since the start.
uint32_t cmpbe_test_record_free_count(void);
// Results the compile calls handed out since the start and not yet freed.
uint32_t cmpbe_test_record_live_results(void);
// Calls of cmpbe_v2_free_tmcache since the start; the device flags the last
// one was given through the pointer (0 when there was none).
uint32_t cmpbe_test_record_tmcache_frees(uint32_t* last_device_flags);

// The next `skip` compile calls run as usual, the `count` after them fail
// with no result; count 0 clears the script.
void cmpbe_test_fail_compiles(uint32_t skip, uint32_t count);

// The replacement queries answer this for the given process name and
// 20-byte source key: CompilerQueryReplaceShader returns `result` with the
// source and size, CompilerQueryShaderOption a list of the options.  A
// null process name clears the script.
void cmpbe_test_script_replacement(const char* process_name, const uint8_t* key, int result, const void* source,
                                   uint32_t size, const cmpbe_shader_option* options, uint32_t option_count);
// The process name the last replacement query was given ("" for null).
const char* cmpbe_test_last_query_process(void);
// The option map CompilerQueryShaderOptionMap answers for the process, and
// CompilerProgramExistCustomOptions then reports options for it; a null
// process name clears the script.
void cmpbe_test_script_option_map(const char* process_name, const cmpbe_shader_option_map_entry* entries,
                                  uint32_t count);
// The binary version words compiles write from now on; null restores the
// library's own.
void cmpbe_test_set_version_words(const uint32_t* words);
// cmpbe_chunk_read_DBS2 over exactly these image bytes answers the given
// ready-made record tree (which the test keeps alive) instead of parsing
// them, for loader cases a compile cannot produce; null clears the script.
void cmpbe_test_script_tree(const void* image, cmpbe_chunk_DBS2* root);
// The same for every image whose bytes equal these (kept as a copy), for
// the reads of images the driver copied first (application binaries);
// null clears the script.
void cmpbe_test_script_tree_bytes(const void* image, uint32_t size, cmpbe_chunk_DBS2* root);

// The blend-shader generator.  While a recording runs, every call keeps the
// nine hashed words of the state it was given, in call order.
uint32_t cmpbe_test_record_blend_count(void);
// The index-th recorded generator call's words (9 of them), or null.
const uint32_t* cmpbe_test_record_blend_words(uint32_t index);
// The next `skip` generator calls run as usual, the `count` after them
// return none; count 0 clears the script.
void cmpbe_test_fail_blend_shaders(uint32_t skip, uint32_t count);
// Flag bits ORed into the executable flags of every generated blend
// shader; only bits 0, 1, 2 and 4 are taken, 0 clears the script.
void cmpbe_test_set_blend_flags(uint32_t flags);
#define CMPBE_TEST_BLEND_FLAG_BITS 0x17u

}  // extern "C"

// A test's recording: started when made; when it goes, the recording stops
// and every script is cleared, so that no test leaves one to the next.
class CmpbeTestRecording {
public:
    CmpbeTestRecording() { cmpbe_test_record_start(); }
    ~CmpbeTestRecording()
    {
        cmpbe_test_fail_compiles(0, 0);
        cmpbe_test_script_replacement(nullptr, nullptr, 0, nullptr, 0, nullptr, 0);
        cmpbe_test_script_option_map(nullptr, nullptr, 0);
        cmpbe_test_set_version_words(nullptr);
        cmpbe_test_script_tree(nullptr, nullptr);
        cmpbe_test_fail_blend_shaders(0, 0);
        cmpbe_test_set_blend_flags(0);
        cmpbe_test_record_stop();
    }
    CmpbeTestRecording(const CmpbeTestRecording&) = delete;
    CmpbeTestRecording& operator=(const CmpbeTestRecording&) = delete;
};

#endif
