/*
 * Builds SHA-1 cache keys and moves compiled shaders and stage binaries between cpom_shader
 * objects and the application's blob callbacks. A key is begun with the version strings, fed the
 * shader's inputs and ended into a byte buffer. Loading fetches the value under the shader's
 * compile or link key, checks the sizes stored in it against its real length, and only then copies
 * data into the shader. Storing writes the same field order that read_shader_record reads, so the
 * two must change together. A miss is reported through found, not through the status.
 */
#include "gles/cpom/cpom_blob_cache.h"

#include <string.h>

#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/cpom_stream.h"

namespace {

// These strings go into each key, so changing one makes records stored under the old keys
// unreachable.
constexpr char VERSION_CODE[] = "K7X1";
constexpr char DRIVER_CODE[] = "DRV-2.7.1-b0417";
constexpr char CACHE_FORMAT[] = "v1.0";
// Compiled-shader record: u64 binary size, u32 usable, u64 log length, u8
// flag, then the binary and the log.
constexpr uint64_t SHADER_RECORD_HEADER = 8 + 4 + 8 + 1;
constexpr uint32_t STAGE_TAG_SIZE = 4;
constexpr char TAG_GLSL[4] = {'G', 'L', 'S', 'L'};
constexpr char TAG_SKSL[4] = {'S', 'K', 'S', 'L'};

void hash(UtilsSha1Context* sha, const void* bytes, uint64_t size)
{
    UtilsSha1Update(sha, static_cast<const unsigned char*>(bytes), static_cast<uint32_t>(size));
}

// Reads exactly n bytes, or reports a miss.
bool read_exact(cpom_stream_reader* reader, void* destination, uint64_t n)
{
    // A zero-length read succeeds without touching the reader or the destination, which may then
    // be null.
    return n == 0 || cpom_stream_read(reader, destination, n) == n;
}

// Reads the compiled-shader record of value into the shader; false for a
// miss.  The binary and log sizes come from the application's cache and
// bound nothing but the reads from the value itself.
bool read_shader_record(cpom_shader* shader, const uint8_t* value, uint64_t size)
{
    cpom_stream_reader* reader = cpom_stream_reader_create(nullptr, value, size);
    if (reader == nullptr) {
        return false;
    }
    uint64_t binary_size = 0;
    uint32_t usable = 0;
    uint64_t log_length = 0;
    uint8_t flag = 0;
    bool ok = read_exact(reader, &binary_size, sizeof(binary_size)) && read_exact(reader, &usable, sizeof(usable)) &&
              read_exact(reader, &log_length, sizeof(log_length)) && read_exact(reader, &flag, sizeof(flag));
    // Sizes past what the value holds are a miss before anything is
    // allocated for them.
    const uint64_t left = ok ? size - SHADER_RECORD_HEADER : 0;
    // Subtracting instead of adding the two sizes avoids 64-bit wraparound. With a 121-byte value,
    // 100 bytes are left after the header; a 60-byte binary then allows a log of at most 40. The
    // UINT32_MAX limits keep the casts for cpom_alloc exact.
    ok = ok && binary_size <= left && log_length <= left - binary_size && binary_size <= UINT32_MAX &&
         log_length <= UINT32_MAX;
    if (ok) {
        // Earlier results go before their pointers are overwritten. A failure further down leaves
        // the shader half filled, and cpom_blob_cache_load clears it.
        cpom_shader_drop_results(shader);
        shader->compiled_size = binary_size;
        shader->usable = usable;
        shader->info_log_length = log_length;
        shader->compile_flag = flag;
        shader->compiled = static_cast<uint8_t*>(cpom_alloc(static_cast<uint32_t>(binary_size)));
        shader->info_log = static_cast<char*>(cpom_alloc(static_cast<uint32_t>(log_length)));
        ok = (binary_size == 0 || shader->compiled != nullptr) && (log_length == 0 || shader->info_log != nullptr) &&
             read_exact(reader, shader->compiled, binary_size) && read_exact(reader, shader->info_log, log_length);
        // The log is text only when it ends in its NUL.
        ok = ok && (log_length == 0 || shader->info_log[log_length - 1] == '\0');
    }
    cpom_stream_reader_free(reader);
    return ok;
}

}  // namespace

void cpom_cache_key_begin(UtilsSha1Context* sha)
{
    UtilsSha1Init(sha);
    // The lengths leave out the terminating NUL of each string.
    hash(sha, VERSION_CODE, sizeof(VERSION_CODE) - 1);
    hash(sha, DRIVER_CODE, sizeof(DRIVER_CODE) - 1);
    hash(sha, CACHE_FORMAT, sizeof(CACHE_FORMAT) - 1);
}

void cpom_cache_key_end(UtilsSha1Context* sha, uint8_t* out, uint32_t size)
{
    UtilsSha1Final(sha);
    // A smaller buffer gets a truncated digest; in a larger one the bytes past CPOM_KEY_SIZE are
    // left unwritten.
    memcpy(out, sha, size < CPOM_KEY_SIZE ? size : CPOM_KEY_SIZE);
}

void cpom_shader_compute_key(const cpom_shader* shader, uint8_t* out, uint32_t size)
{
    UtilsSha1Context sha;
    cpom_cache_key_begin(&sha);
    // The order and width of these fields are part of the key: changing either turns stored
    // shaders into misses.
    hash(&sha, shader->source, shader->source_size);
    hash(&sha, &shader->type, sizeof(shader->type));
    hash(&sha, &shader->alpha_to_coverage, 1);
    hash(&sha, &shader->key_byte_b, 1);
    hash(&sha, &shader->option70, sizeof(shader->option70));
    cpom_cache_key_end(&sha, out, size);
}

uint8_t* cpom_blob_get(const cpom_compiler_context* compiler_context, const void* key, uint32_t key_size,
                       uint64_t* size)
{
    *size = 0;
    if (compiler_context == nullptr) {
        return nullptr;
    }
    // With a null buffer and zero length the callback reports only the stored size; zero or less
    // counts as absent.
    const cpom_blob_size stored = compiler_context->get(key, key_size, nullptr, 0, compiler_context->owner);
    // The upper limit exists because cpom_alloc is given a 32-bit size.
    if (stored <= 0 || static_cast<uint64_t>(stored) > UINT32_MAX) {
        return nullptr;
    }
    auto* value = static_cast<uint8_t*>(cpom_alloc(static_cast<uint32_t>(stored)));
    if (value == nullptr) {
        return nullptr;
    }
    // A value that changed size between the two reads is a miss.
    if (compiler_context->get(key, key_size, value, stored, compiler_context->owner) != stored) {
        cpom_free(value);
        return nullptr;
    }
    *size = static_cast<uint64_t>(stored);
    return value;
}

void cpom_blob_set(const cpom_compiler_context* compiler_context, const void* key, uint32_t key_size,
                   const void* value, uint64_t size)
{
    // A missing context or an oversized value is skipped silently, since the cache is optional.
    if (compiler_context != nullptr && size <= UINT32_MAX) {
        compiler_context->set(key, key_size, value, static_cast<cpom_blob_size>(size), compiler_context->owner);
    }
}

int cpom_blob_cache_load(cctx_context* /*context*/, const cpom_compiler_context* compiler_context,
                         cpom_shader* shader, uint32_t mode, uint32_t* found)
{
    *found = 0;
    if (mode == CPOM_BLOB_COMPILED_SHADER) {
        uint64_t size = 0;
        uint8_t* value = cpom_blob_get(compiler_context, shader->compile_key, CPOM_KEY_SIZE, &size);
        // The order matters: the record is parsed only if a value came back, and the shader fields
        // are tested only after a good parse. A stored shader that is not usable, or has no
        // binary, counts as a miss.
        const bool hit = value != nullptr && read_shader_record(shader, value, size) && shader->usable == 1 &&
                         shader->compiled_size != 0;
        cpom_free(value);
        if (!hit) {
            // Removes whatever a failed parse left behind; any results the shader held before the
            // call go too.
            cpom_shader_drop_results(shader);
            return GLES_STATUS_OK;
        }
        shader->cache_hit = 1;
        *found = 1;
        return GLES_STATUS_OK;
    }
    if (mode != CPOM_BLOB_STAGE_BINARY) {
        return GLES_STATUS_OK;
    }
    uint64_t size = 0;
    uint8_t* value = cpom_blob_get(compiler_context, shader->link_key, CPOM_KEY_SIZE, &size);
    if (value == nullptr) {
        return GLES_STATUS_OK;
    }
    // The record is an optional 4-byte tag, a u64 binary size and the binary. In a tagged 112-byte
    // value the size sits at 4 and the binary at 12, so it can be at most 100 bytes.
    const uint64_t header = cpom_stage_record_header_size(value, size);
    uint64_t binary_size = 0;
    // Requires at least one byte after the size field, which also keeps the read of that field and
    // the subtraction below in range.
    if (size > 4 && size > header + 8) {
        memcpy(&binary_size, value + header, sizeof(binary_size));
        uint8_t* binary = binary_size != 0 && binary_size <= size - header - 8
                              ? static_cast<uint8_t*>(cpom_alloc(static_cast<uint32_t>(binary_size)))
                              : nullptr;
        if (binary != nullptr) {
            // Copied out because value is freed below, while the shader is handed the binary.
            memcpy(binary, value + header + 8, binary_size);
            cpom_shader_set_binary(shader, binary, binary_size, 1);
            *found = 1;
        }
    }
    cpom_free(value);
    return GLES_STATUS_OK;
}

void cpom_blob_cache_store_shader(cctx_context* /*context*/, const cpom_compiler_context* compiler_context,
                                  const cpom_shader* shader, const uint8_t* key, uint32_t key_size)
{
    // The exact record size, used as the writer's capacity and again to check the result.
    const uint64_t size = SHADER_RECORD_HEADER + shader->compiled_size + shader->info_log_length;
    cpom_stream_writer* writer = cpom_stream_writer_create(nullptr, size);
    if (writer == nullptr) {
        return;
    }
    const uint64_t binary_size = shader->compiled_size;
    const uint64_t log_length = shader->info_log_length;
    uint64_t written = cpom_stream_write(writer, &binary_size, sizeof(binary_size));
    written += cpom_stream_write(writer, &shader->usable, sizeof(shader->usable));
    written += cpom_stream_write(writer, &log_length, sizeof(log_length));
    written += cpom_stream_write(writer, &shader->compile_flag, 1);
    written += cpom_stream_write(writer, shader->compiled, binary_size);
    written += cpom_stream_write(writer, shader->info_log, log_length);
    uint64_t data_size = 0;
    uint8_t* data = cpom_stream_writer_data(writer, &data_size);
    // The writes are not checked one by one; a short one makes the sum differ, and nothing is
    // stored.
    if (written == size && data_size == size) {
        cpom_blob_set(compiler_context, key, key_size, data, size);
    }
    cpom_stream_writer_free(writer);
}

uint64_t cpom_stage_record_header_size(const uint8_t* value, uint64_t size)
{
    // Too short for a tag, so value is not read at all.
    if (size < STAGE_TAG_SIZE) {
        return 0;
    }
    return memcmp(value, TAG_GLSL, STAGE_TAG_SIZE) == 0 || memcmp(value, TAG_SKSL, STAGE_TAG_SIZE) == 0
               ? STAGE_TAG_SIZE
               : 0;
}

int cpom_source_has_skia_marker(const char* source, uint64_t size)
{
    static const char marker[] = "GL_EXTENSION_SKIA_CACHE";
    const uint64_t window = size < 80 ? size : 80;
    if (source == nullptr || window < sizeof(marker) - 1) {
        return 0;
    }
    // The whole marker must lie inside the window: it is 23 characters long, so in a source of 80
    // or more the last start tried is 57.
    for (uint64_t i = 0; i + sizeof(marker) - 1 <= window; ++i) {
        if (memcmp(source + i, marker, sizeof(marker) - 1) == 0) {
            return 1;
        }
    }
    return 0;
}
