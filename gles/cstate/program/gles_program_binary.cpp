// GL program binaries: the "KPB1" chunk container written once per link
// and kept with the linked state, glGetProgramBinary that copies it out,
// and glProgramBinary that reads one back (every size and length in it
// checked against the bytes given) and relinks from its stage binaries.
#include <stdlib.h>
#include <initializer_list>
#include <string.h>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/program/gles_program.h"
#include "umd/utils/core/sha1.h"
#include "umd/utils/secure/securec.h"

namespace {

// Four bytes each for "KPB1", the body size and "PROG", then the 20-byte program key. The writer
// emits this form; the reader also takes the 8-byte form, which has neither "PROG" nor key.
constexpr uint32_t kHeaderWithKey = 32;
constexpr uint32_t kHeaderPlain = 8;
constexpr uint32_t kDigestSize = 20;
constexpr uint32_t kBodyFixed = 28;  // digest, version, separable
constexpr uint32_t kChunkHeader = 8;
// The reader compares for equality, so changing this value refuses every image written with the
// old one.
constexpr uint32_t kVersion = 2;
constexpr char kVersionCode[] = "K7X1";
constexpr char kDriverCode[] = "DRV-2.7.1-b0417";

// Hashes the two code strings back to back, without their terminators. The writer stores the
// result and CheckContainer compares against a fresh one, so changing either string makes all
// earlier images unreadable.
void VersionDigest(uint8_t* out)
{
    UtilsSha1Context sha;
    UtilsSha1Init(&sha);
    UtilsSha1Update(&sha, reinterpret_cast<const unsigned char*>(kVersionCode), sizeof(kVersionCode) - 1);
    UtilsSha1Update(&sha, reinterpret_cast<const unsigned char*>(kDriverCode), sizeof(kDriverCode) - 1);
    UtilsSha1Final(&sha);
    memcpy_s(out, kDigestSize, sha.state, kDigestSize);
}

// Copies instead of dereferencing, because chunks follow each other without padding and a field
// can land on any address. The value is taken in host byte order, matching Writer::U32.
uint32_t ReadU32(const uint8_t* at)
{
    uint32_t value = 0;
    memcpy_s(&value, sizeof(value), at, sizeof(value));
    return value;
}

// A writer over the exact-size image.
struct Writer {
    uint8_t* base;
    uint32_t size;
    uint32_t at;
    // Once set, each later write does nothing, so the caller can emit the whole image and test
    // this a single time at the end.
    bool failed;

    void Bytes(const void* bytes, uint32_t n)
    {
        if (failed || n == 0) {
            return;
        }
        // The at > size test comes first because size - at is unsigned and would wrap to a huge
        // limit.
        if (at > size || memcpy_s(base + at, size - at, bytes, n) != 0) {
            failed = true;
            return;
        }
        at += n;
    }
    void U32(uint32_t value) { Bytes(&value, sizeof(value)); }
    void Tag(const char* tag) { Bytes(tag, 4); }
    void Zeros(uint32_t n)
    {
        const uint8_t zero[4] = {};
        while (n-- > 0) {
            Bytes(zero, 1);
        }
    }
};

struct StageChunk {
    uint32_t stage;
    const char* tag;
    const char* source_tag;
};

// The order is relied on elsewhere: ProgramBinaryLocked walks the table by index to fill
// Parsed::sources, and its stage list refers to those slots by number. Compute is absent because
// both the writer and the reader handle it on its own.
constexpr StageChunk kStageChunks[] = {
    {CPOM_STAGE_VERTEX, "VERT", "VSRC"},      {CPOM_STAGE_TESS_CONTROL, "CTRL", "TSRC"},
    {CPOM_STAGE_TESS_EVAL, "EVAL", "ESRC"},   {CPOM_STAGE_GEOMETRY, "GEOM", "GSRC"},
    {CPOM_STAGE_FRAGMENT, "FRAG", "FSRC"},
};

// The padded length of a binding name: rounded up to 4, adding 1 to 4.
uint32_t PaddedLength(uint32_t length)
{
    // A length of 3 gives 4, and a length of 4 gives 8. There is therefore at least one zero after
    // the name, which ReadBindings needs to find its end.
    return (length / 4 + 1) * 4;
}

}  // namespace

// Works in two passes that must agree byte for byte: the first adds up the body size, the second
// writes into an allocation of exactly that size. Returns 1 with the image owned by the state, or
// 0 with the state holding no image. state->program and state->linked must already be set.
int gles_program_binary_write(gles_context*, gles_linked_state* state, cpom_shader* const* shaders,
                              const cmpbe_strdict* bindings, const gles_program_xfb* varyings)
{
    // The old image goes first, so each early return below leaves an empty binary instead of one
    // from a previous link.
    free(state->binary);
    state->binary = nullptr;
    state->binary_size = 0;
    const cpom_program* program = state->program;
    const bool compute = shaders[CPOM_STAGE_COMPUTE] != nullptr;
    const uint8_t* binaries[CPOM_STAGE_COUNT] = {};
    uint64_t sizes[CPOM_STAGE_COUNT] = {};
    const char* sources[CPOM_STAGE_COUNT] = {};
    uint64_t source_sizes[CPOM_STAGE_COUNT] = {};
    for (uint32_t stage = 0; stage < CPOM_STAGE_COUNT; ++stage) {
        // A compute shader excludes the graphics stages from the image, even if some are present
        // in the array.
        if (shaders[stage] == nullptr || (compute && stage != CPOM_STAGE_COMPUTE)) {
            continue;
        }
        cpom_shader_get_binary(shaders[stage], &binaries[stage], &sizes[stage]);
        if (binaries[stage] == nullptr || sizes[stage] > GLES_PROGRAM_BINARY_LIMIT) {
            return 0;
        }
    }
    const cpom_stage_executable* fragment = state->linked->executables[CPOM_STAGE_FRAGMENT];
    // Sources go only into non-separable graphics images whose linked fragment executable has
    // nonzero output_flags. Otherwise the sources array stays null, which is what the second pass
    // tests instead of repeating this condition.
    const bool keep_sources = !compute && program->separable == 0 && shaders[CPOM_STAGE_FRAGMENT] != nullptr &&
                              fragment != nullptr && fragment->output_flags != 0;
    uint64_t body = kBodyFixed;
    if (compute) {
        body += kChunkHeader + sizes[CPOM_STAGE_COMPUTE];
    } else {
        for (const StageChunk& chunk : kStageChunks) {
            if (shaders[chunk.stage] == nullptr) {
                continue;
            }
            body += kChunkHeader + sizes[chunk.stage];
            if (keep_sources) {
                cpom_shader_get_source(shaders[chunk.stage], &sources[chunk.stage], &source_sizes[chunk.stage]);
                if (sources[chunk.stage] != nullptr) {
                    body += kChunkHeader + source_sizes[chunk.stage];
                }
            }
        }
        // The chunk is written even when there are no bindings, holding just a zero count, because
        // the reader refuses a program that has a vertex stage but no "BATT".
        if (shaders[CPOM_STAGE_VERTEX] != nullptr) {
            body += kChunkHeader + 4;
            cmpbe_strdict_iter it;
            cmpbe_strdict_iter_init(&it, bindings);
            uint64_t location = 0;
            for (cmpbe_strdict_key key = cmpbe_strdict_iter_next(&it, &location); key.key != nullptr;
                 key = cmpbe_strdict_iter_next(&it, &location)) {
                // The 12 bytes are the "STRI" tag, the padded length and the location. A
                // 5-character name pads to 8 and takes 20 bytes.
                body += 12 + PaddedLength(key.length);
            }
        }
        if (varyings != nullptr && varyings->count != 0) {
            // The 12 bytes are the name count, the total text length and the buffer mode. Each
            // name then adds 5 to its own length: a 4-byte length field and a terminator.
            body += kChunkHeader + 12;
            for (uint32_t i = 0; i < varyings->count; ++i) {
                body += strnlen(varyings->names[i], CPOM_NAME_COMPARE_LIMIT) + 5;
            }
        }
    }
    const uint64_t total = kHeaderWithKey + body;
    // CheckContainer applies the same limit to the length it is given, so a larger image could not
    // be loaded back.
    if (total > GLES_PROGRAM_BINARY_LIMIT) {
        return 0;
    }
    auto* image = static_cast<uint8_t*>(malloc(total));
    if (image == nullptr) {
        return 0;
    }
    Writer w{image, static_cast<uint32_t>(total), 0, false};
    w.Tag("KPB1");
    // This counts the body alone, without the 32 header bytes. With a 100-byte compute binary the
    // body is 28 + 8 + 100 = 136 and the image is 168 bytes.
    w.U32(static_cast<uint32_t>(body));
    w.Tag("PROG");
    w.Bytes(program->key, GLES_PROGRAM_KEY_SIZE);
    uint8_t digest[kDigestSize];
    VersionDigest(digest);
    w.Bytes(digest, kDigestSize);
    w.U32(kVersion);
    w.U32(program->separable);
    if (compute) {
        w.Tag("COMP");
        w.U32(static_cast<uint32_t>(sizes[CPOM_STAGE_COMPUTE]));
        w.Bytes(binaries[CPOM_STAGE_COMPUTE], static_cast<uint32_t>(sizes[CPOM_STAGE_COMPUTE]));
    } else {
        for (const StageChunk& chunk : kStageChunks) {
            if (shaders[chunk.stage] == nullptr) {
                continue;
            }
            w.Tag(chunk.tag);
            w.U32(static_cast<uint32_t>(sizes[chunk.stage]));
            w.Bytes(binaries[chunk.stage], static_cast<uint32_t>(sizes[chunk.stage]));
            if (sources[chunk.stage] != nullptr) {
                w.Tag(chunk.source_tag);
                w.U32(static_cast<uint32_t>(source_sizes[chunk.stage]));
                w.Bytes(sources[chunk.stage], static_cast<uint32_t>(source_sizes[chunk.stage]));
            }
        }
        if (shaders[CPOM_STAGE_VERTEX] != nullptr) {
            // The chunk's size and entry count stand ahead of its entries, so the dictionary is
            // walked once here to find both and again below to write them. The sizing pass kept
            // only the running body total.
            uint32_t payload = 4;
            uint32_t count = 0;
            cmpbe_strdict_iter it;
            cmpbe_strdict_iter_init(&it, bindings);
            uint64_t location = 0;
            for (cmpbe_strdict_key key = cmpbe_strdict_iter_next(&it, &location); key.key != nullptr;
                 key = cmpbe_strdict_iter_next(&it, &location)) {
                payload += 12 + PaddedLength(key.length);
                ++count;
            }
            w.Tag("BATT");
            w.U32(payload);
            w.U32(count);
            cmpbe_strdict_iter_init(&it, bindings);
            for (cmpbe_strdict_key key = cmpbe_strdict_iter_next(&it, &location); key.key != nullptr;
                 key = cmpbe_strdict_iter_next(&it, &location)) {
                const uint32_t padded = PaddedLength(key.length);
                w.Tag("STRI");
                w.U32(padded);
                // The key is written by its stated length and the zeros make up the rest, so the
                // stored name ends in a terminator whether or not the key has one.
                w.Bytes(key.key, key.length);
                w.Zeros(padded - key.length);
                w.U32(static_cast<uint32_t>(location));
            }
        }
        if (varyings != nullptr && varyings->count != 0) {
            uint32_t names = 0;
            for (uint32_t i = 0; i < varyings->count; ++i) {
                names += static_cast<uint32_t>(strnlen(varyings->names[i], CPOM_NAME_COMPARE_LIMIT)) + 1;
            }
            w.Tag("XFBK");
            // For the names "a" and "bc", names is 2 + 3 = 5 and the payload is 12 + 5 + 8 = 25
            // bytes. The sizing pass reaches the same figure as 12 + 6 + 7.
            w.U32(12 + names + 4 * varyings->count);
            w.U32(varyings->count);
            w.U32(names);
            for (uint32_t i = 0; i < varyings->count; ++i) {
                const uint32_t n = static_cast<uint32_t>(strnlen(varyings->names[i], CPOM_NAME_COMPARE_LIMIT));
                w.U32(n + 1);
                w.Bytes(varyings->names[i], n);
                w.Zeros(1);
            }
            w.U32(varyings->buffer_mode);
        }
    }
    // Comparing the position with the total catches a sizing pass that counted more than was
    // written; the failed flag catches the opposite. Any change to a chunk's layout has to be made
    // in both passes or the image is dropped here.
    if (w.failed || w.at != total) {
        cpom_log_copy_failure();
        free(image);
        return 0;
    }
    // The state takes over the buffer, which comes from malloc and is released with free by the
    // next write, not with cpom_free.
    state->binary = image;
    state->binary_size = static_cast<uint32_t>(total);
    return 1;
}

void gles_get_program_binary(gles_context* context, GLuint program, GLsizei bufSize, GLsizei* length,
                             GLenum* binaryFormat, void* binary)
{
    if (binary == nullptr || binaryFormat == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    if (bufSize < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NEGATIVE);
        return;
    }
    // A failed lookup returns here without setting an error, unlike gles_program_binary, which
    // passes 0 as the last argument and reports the error itself.
    gles_program_object* p = gles_object_lookup(context, program, GLES_OBJECT_PROGRAM, 1);
    if (p == nullptr) {
        return;
    }
    // gles_program_binary releases and replaces p->linked under this same mutex, so the state and
    // its image must be used before unlocking.
    pthread_mutex_lock(&p->header.mutex);
    const gles_linked_state* state = p->linked;
    if (state == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED);
    } else if (static_cast<uint32_t>(bufSize) < state->binary_size) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL);
    } else if (memcpy_s(binary, static_cast<size_t>(bufSize), state->binary, state->binary_size) != 0) {
        cpom_log_copy_failure();
    } else {
        // The length is optional while the format pointer was required above. Both are written
        // only after the copy has succeeded, so a failed call leaves them untouched.
        if (length != nullptr) {
            *length = static_cast<GLsizei>(state->binary_size);
        }
        *binaryFormat = GLES_PROGRAM_BINARY_FORMAT;
    }
    pthread_mutex_unlock(&p->header.mutex);
    gles_program_object_release(p);
}

namespace {

// The container checks: the body's offset and size, 0 when it fails them.
uint32_t CheckContainer(const uint8_t* binary, uint32_t length, uint32_t* body_size)
{
    // The minimum length is tested before the magic and size words are read, since together they
    // take up the first 8 bytes.
    if (length < kHeaderPlain || length > GLES_PROGRAM_BINARY_LIMIT || memcmp(binary, "KPB1", 4) != 0) {
        return 0;
    }
    const uint32_t n = ReadU32(binary + 4);
    // The body has to hold at least the 20-byte digest and the 4-byte version word after it.
    if (n <= 23) {
        return 0;
    }
    uint32_t offset = 0;
    // The size must account for the given length exactly, so trailing bytes are refused. A
    // 168-byte image passes with a body of 136 in the keyed form or 160 in the plain one. The sum
    // is made in 64 bits because a large n would wrap in 32 and could match by accident.
    if (length >= 12 && memcmp(binary + 8, "PROG", 4) == 0 && static_cast<uint64_t>(n) + kHeaderWithKey == length) {
        offset = kHeaderWithKey;
    } else if (static_cast<uint64_t>(n) + kHeaderPlain == length) {
        offset = kHeaderPlain;
    } else {
        return 0;
    }
    uint8_t digest[kDigestSize];
    VersionDigest(digest);
    // Refuses images whose digest came from different code strings, before any chunk is looked at.
    if (memcmp(binary + offset, digest, kDigestSize) != 0) {
        return 0;
    }
    *body_size = n;
    return offset;
}

// Tells gles_program_binary_find_chunk which chunks to hand out as owned copies instead of
// pointers into the image.
bool SourceTag(const char* tag)
{
    for (const StageChunk& chunk : kStageChunks) {
        if (memcmp(tag, chunk.source_tag, 4) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Repeats the container checks on each call, then walks the chunks in order and returns the first
// match. A result of 0 covers a bad container, a malformed chunk, a missing tag and a failed
// allocation; of these only the last sets a GL error here. The output is overwritten without
// freeing, so it must not still own data.
int gles_program_binary_find_chunk(gles_context* context, const uint8_t* binary, uint32_t length, const char* tag,
                                   gles_binary_chunk* out)
{
    *out = gles_binary_chunk{};
    uint32_t n = 0;
    const uint32_t offset = CheckContainer(binary, length, &n);
    if (offset == 0) {
        return 0;
    }
    const uint8_t* body = binary + offset;
    // These two tags do not occur in the image. They name the fixed words that follow the digest,
    // the version at byte 20 and the separable flag at byte 24.
    if (memcmp(tag, "VRSN", 4) == 0 || memcmp(tag, "SSEP", 4) == 0) {
        out->found = 1;
        out->size = 4;
        out->data = body + (tag[0] == 'V' ? 20 : 24);
        return 1;
    }
    // Without this, n - at below would wrap for a body shorter than the fixed part.
    if (n < kBodyFixed) {
        return 0;
    }
    uint32_t at = kBodyFixed;
    // Nine bytes are a chunk header and one byte of payload, so an empty chunk at the very end is
    // not seen. The size test inside keeps at from passing n. With n = 136 and at = 28, 108 bytes
    // remain, a size of 100 just fits, and at becomes 136, which ends the walk.
    while (n - at >= 9) {
        const uint32_t size = ReadU32(body + at + 4);
        if (size > n - at - kChunkHeader) {
            return 0;
        }
        if (memcmp(body + at, tag, 4) == 0) {
            out->found = 1;
            out->size = size;
            out->data = body + at + kChunkHeader;
            // A source buffer may be handed over to a shader, so it needs an allocation of its
            // own. Other chunks point into the caller's bytes and last no longer than those do.
            if (SourceTag(tag)) {
                // An empty chunk still asks for one byte, so that a null result can be read as a
                // failed allocation.
                auto* copy = static_cast<uint8_t*>(cpom_alloc(size != 0 ? size : 1));
                if (copy == nullptr || (size != 0 && memcpy_s(copy, size, out->data, size) != 0)) {
                    cpom_free(copy);
                    gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
                    *out = gles_binary_chunk{};
                    return 0;
                }
                out->data = copy;
                out->owned = 1;
            }
            return 1;
        }
        at += kChunkHeader + size;
    }
    return 0;
}

namespace {

void FreeChunk(gles_binary_chunk& chunk)
{
    if (chunk.owned != 0) {
        cpom_free(const_cast<uint8_t*>(chunk.data));
    }
    // Resetting the chunk clears owned, so freeing it a second time does nothing.
    chunk = gles_binary_chunk{};
}

// Reads "BATT" into the program's bindings: false after an error.
bool ReadBindings(gles_context* context, gles_program_object* program, const gles_binary_chunk& chunk)
{
    if (chunk.size < 4) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BINARY_FORMAT_MISMATCH);
        return false;
    }
    const uint32_t count = ReadU32(chunk.data);
    uint32_t at = 4;
    uint32_t found = 0;
    // The chunk size drives the loop and the stated count is compared only afterwards, so a wrong
    // count cannot steer the reads.
    while (at < chunk.size) {
        if (chunk.size - at < 8 || memcmp(chunk.data + at, "STRI", 4) != 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BINARY_FORMAT_MISMATCH);
            return false;
        }
        const uint32_t padded = ReadU32(chunk.data + at + 4);
        // The tests depend on their order: padded is bounded first so that the last subtraction
        // cannot wrap, and that one keeps 4 bytes for the location. In a 24-byte chunk with at =
        // 4, 12 bytes follow the entry's header; a padded length of 8 leaves exactly 4.
        if (padded == 0 || padded > chunk.size - at - 8 || chunk.size - at - 8 - padded < 4) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BINARY_FORMAT_MISMATCH);
            return false;
        }
        const char* name = reinterpret_cast<const char*>(chunk.data + at + 8);
        const size_t name_length = strnlen(name, padded);
        // A name that fills its whole field has no terminator, which the writer's padding rules
        // out.
        if (name_length == padded) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BINARY_FORMAT_MISMATCH);
            return false;
        }
        char copy[CPOM_NAME_COMPARE_LIMIT + 1];
        if (name_length > CPOM_NAME_COMPARE_LIMIT || memcpy_s(copy, sizeof(copy), name, name_length) != 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BINARY_FORMAT_MISMATCH);
            return false;
        }
        copy[name_length] = '\0';
        const uint32_t location = ReadU32(chunk.data + at + 8 + padded);
        if (gles_program_attrib_binding_insert(program, location, copy) != 0) {
            gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
            return false;
        }
        at += 12 + padded;
        ++found;
    }
    if (found != count) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BINARY_FORMAT_MISMATCH);
        return false;
    }
    return true;
}

// Reads "XFBK" into the program's varyings: every name's length is held
// against the chunk and against the stated total before it is copied.
bool ReadVaryings(gles_context* context, gles_program_object* program, const gles_binary_chunk& chunk)
{
    const auto refuse = [context]() {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BINARY_FORMAT_MISMATCH);
        return false;
    };
    if (chunk.size < 4) {
        return refuse();
    }
    // The old varyings are dropped before the count is read, so an image with a count of zero
    // leaves the program with none of the earlier ones.
    gles_program_free_xfb_varyings(program);
    const uint32_t count = ReadU32(chunk.data);
    if (count == 0) {
        return true;
    }
    // Each name takes at least 5 bytes, a length word and a terminator, after the two leading
    // words. A 25-byte chunk thus allows at most 17 / 5 = 3 names, and the division also bounds
    // the allocation below without a product that could overflow.
    if (chunk.size < 8 || count > (chunk.size - 8) / 5) {
        return refuse();
    }
    const uint32_t total = ReadU32(chunk.data + 4);
    if (total == 0 || total > chunk.size) {
        return refuse();
    }
    // All names share one text block and the array points into it. Only the array is stored in the
    // program, so the text is reached for freeing through names[0].
    auto** names = static_cast<char**>(calloc(count, sizeof(char*)));
    auto* text = static_cast<char*>(malloc(total));
    if (names == nullptr || text == nullptr) {
        free(names);
        free(text);
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return false;
    }
    uint32_t at = 8;
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = chunk.size - at >= 4 ? ReadU32(chunk.data + at) : 0;
        // n is bounded by the bytes left in both the chunk and the text block before it is used to
        // find the terminator. For "a" and "bc" in a 25-byte chunk, at goes 8, 14, 21 and used
        // goes 0, 2, 5, leaving 4 bytes for the buffer mode.
        if (chunk.size - at < 4 || n == 0 || n > chunk.size - at - 4 || n > total - used ||
            chunk.data[at + 4 + n - 1] != '\0' || memcpy_s(text + used, total - used, chunk.data + at + 4, n) != 0) {
            free(names);
            free(text);
            return refuse();
        }
        names[i] = text + used;
        used += n;
        at += 4 + n;
    }
    if (chunk.size - at < 4) {
        free(names);
        free(text);
        return refuse();
    }
    // The program receives the arrays only once the whole chunk has been accepted; each refusal
    // above frees them first.
    program->xfb.names = names;
    program->xfb.count = count;
    program->xfb.buffer_mode = ReadU32(chunk.data + at);
    return true;
}

// The eight stage and table chunks borrow the application's bytes, while a source that was found
// owns its copy. A Parsed must therefore pass through FreeParsed once the sources have been looked
// up.
struct Parsed {
    gles_binary_chunk comp, vert, frag, ctrl, eval, geom, xfbk, batt;
    gles_binary_chunk sources[5];  // VSRC, TSRC, ESRC, GSRC, FSRC by kStageChunks
};

void FreeParsed(Parsed& parsed)
{
    for (gles_binary_chunk* c : {&parsed.comp, &parsed.vert, &parsed.frag, &parsed.ctrl, &parsed.eval, &parsed.geom,
                                 &parsed.xfbk, &parsed.batt}) {
        FreeChunk(*c);
    }
    for (gles_binary_chunk& c : parsed.sources) {
        FreeChunk(c);
    }
}

// The linked program keeps its shaders after the call returns, so a stage
// binary is copied rather than pointed to in the application's bytes.
bool AttachCopy(cpom_shader* shader, const gles_binary_chunk& chunk)
{
    auto* copy = static_cast<uint8_t*>(cpom_alloc(chunk.size != 0 ? chunk.size : 1));
    if (copy == nullptr || (chunk.size != 0 && memcpy_s(copy, chunk.size, chunk.data, chunk.size) != 0)) {
        cpom_free(copy);
        return false;
    }
    // The shader has the copy from here on, so it is not freed in this function after this call.
    cpom_shader_set_binary(shader, copy, chunk.size, 1);
    return true;
}

// Runs with the program's mutex held and its old link already released. It finds the chunks, tests
// that they form a usable set, rebuilds shaders from them and links. The program's fields are left
// alone until the set is accepted.
void ProgramBinaryLocked(gles_context* context, gles_program_object* p, const uint8_t* bytes, uint32_t length)
{
    gles_binary_chunk version{};
    // Being the first lookup, this also serves as the test of the container itself. The data it
    // returns is borrowed, so the early returns have nothing to free.
    if (gles_program_binary_find_chunk(context, bytes, length, "VRSN", &version) == 0 ||
        ReadU32(version.data) != kVersion) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BINARY_FORMAT_NOT_ACCEPTED);
        return;
    }
    Parsed parsed{};
    gles_binary_chunk separable{};
    if (gles_program_binary_find_chunk(context, bytes, length, "SSEP", &separable) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BINARY_FORMAT_NOT_ACCEPTED);
        return;
    }
    const uint8_t sep = ReadU32(separable.data) != 0 ? 1 : 0;
    gles_program_binary_find_chunk(context, bytes, length, "COMP", &parsed.comp);
    if (parsed.comp.found == 0) {
        gles_program_binary_find_chunk(context, bytes, length, "VERT", &parsed.vert);
        // The image's own flag decides: a separable program restored into a
        // fresh object has its stages found although the object's flag is
        // still clear.
        if (parsed.vert.found != 0 || sep != 0) {
            gles_program_binary_find_chunk(context, bytes, length, "FRAG", &parsed.frag);
            gles_program_binary_find_chunk(context, bytes, length, "CTRL", &parsed.ctrl);
            gles_program_binary_find_chunk(context, bytes, length, "EVAL", &parsed.eval);
            gles_program_binary_find_chunk(context, bytes, length, "GEOM", &parsed.geom);
            gles_program_binary_find_chunk(context, bytes, length, "XFBK", &parsed.xfbk);
            for (uint32_t i = 0; i < 5; ++i) {
                gles_program_binary_find_chunk(context, bytes, length, kStageChunks[i].source_tag, &parsed.sources[i]);
            }
            if (parsed.vert.found != 0) {
                gles_program_binary_find_chunk(context, bytes, length, "BATT", &parsed.batt);
            }
        }
    }
    const bool tess_pair = (parsed.ctrl.found != 0) == (parsed.eval.found != 0);
    // Four sets are accepted: compute; a non-separable vertex and fragment pair with bindings,
    // where tessellation has both stages or neither; a separable vertex stage with bindings; or
    // any other graphics stage in a separable image without a vertex stage. A lone "CTRL"
    // therefore passes when separable and is refused otherwise.
    const bool forms = parsed.comp.found != 0 ||
                       (sep == 0 && parsed.vert.found != 0 && parsed.batt.found != 0 && parsed.frag.found != 0 &&
                        tess_pair) ||
                       (sep != 0 && parsed.vert.found != 0 && parsed.batt.found != 0) ||
                       (sep != 0 && parsed.vert.found == 0 &&
                        (parsed.frag.found != 0 || parsed.ctrl.found != 0 || parsed.eval.found != 0 ||
                         parsed.geom.found != 0));
    if (!forms) {
        // This refusal goes to the info log and sets no GL error, unlike the version mismatch
        // above.
        gles_program_set_info_log(p, "The program binary data is invalid.");
        FreeParsed(parsed);
        return;
    }
    p->separable = sep;
    p->separable_pending = sep;
    if (length >= 12 && memcmp(bytes + 8, "PROG", 4) == 0) {
        memcpy_s(p->key, sizeof(p->key), bytes + 12, GLES_PROGRAM_KEY_SIZE);
        p->key_provided = 1;
    } else {
        // Clears a key left by an earlier load, since this image carries none; key_provided
        // records the difference.
        memset(p->key, 0, sizeof(p->key));
        p->key_provided = 0;
    }
    p->from_binary = 1;
    // Indexed by cpom_shader_type, not by the CPOM_STAGE values of kStageChunks. Slots left null
    // are skipped when the shaders are released at the end.
    cpom_shader* shaders[GLES_PROGRAM_STAGE_TYPES] = {};
    cctx_context* driver = context->driver_context;
    bool ok = true;
    int prebuilt = 0;
    if (parsed.comp.found != 0) {
        shaders[CPOM_SHADER_COMPUTE] = cpom_shader_create(driver, CPOM_SHADER_COMPUTE);
        ok = shaders[CPOM_SHADER_COMPUTE] != nullptr && AttachCopy(shaders[CPOM_SHADER_COMPUTE], parsed.comp);
        if (ok) {
            shaders[CPOM_SHADER_COMPUTE]->usable = 1;
        } else {
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        }
        prebuilt = 1;
    } else {
        if (parsed.batt.found != 0) {
            ok = ReadBindings(context, p, parsed.batt);
        }
        struct Stage {
            gles_binary_chunk* chunk;
            cpom_shader_type type;
            // An index into Parsed::sources, which follows kStageChunks. The list below has a
            // different order: fragment comes second but its source is slot 4.
            uint32_t source;
        };
        const Stage stages[] = {
            {&parsed.vert, CPOM_SHADER_VERTEX, 0},       {&parsed.frag, CPOM_SHADER_FRAGMENT, 4},
            {&parsed.ctrl, CPOM_SHADER_TESS_CONTROL, 1}, {&parsed.eval, CPOM_SHADER_TESS_EVAL, 2},
            {&parsed.geom, CPOM_SHADER_GEOMETRY, 3},
        };
        for (const Stage& stage : stages) {
            if (!ok || stage.chunk->found == 0) {
                continue;
            }
            cpom_shader* shader = cpom_shader_create(driver, stage.type);
            if (shader != nullptr && !AttachCopy(shader, *stage.chunk)) {
                // The shader is not in the array yet, so the release loop at the end would miss
                // it.
                cpom_shader_release(shader);
                shader = nullptr;
            }
            if (shader == nullptr) {
                gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
                ok = false;
                break;
            }
            gles_binary_chunk& source = parsed.sources[stage.source];
            // The source is taken as text only if it is non-empty and has a terminator within its
            // size. Clearing owned afterwards keeps FreeParsed from freeing a buffer the shader
            // now holds. Without such a source the shader is marked usable on its binary alone.
            if (source.found != 0 && source.owned != 0 && source.size != 0 &&
                memchr(source.data, '\0', source.size) != nullptr) {
                cpom_shader_adopt_source(shader, reinterpret_cast<char*>(const_cast<uint8_t*>(source.data)),
                                         source.size);
                source.owned = 0;  // the shader's now
            } else {
                shader->usable = 1;
            }
            shaders[stage.type] = shader;
        }
        if (ok && parsed.xfbk.found != 0) {
            ok = ReadVaryings(context, p, parsed.xfbk);
        }
    }
    if (ok) {
        gles_program_link_core(context, p, shaders, prebuilt);
    }
    // Drops this function's own references whether or not the link ran. Skipping it after a
    // failure would leak the shaders created before the failing stage.
    for (cpom_shader* shader : shaders) {
        if (shader != nullptr) {
            cpom_shader_release(shader);
        }
    }
    FreeParsed(parsed);
}

}  // namespace

void gles_program_binary(gles_context* context, GLuint program, GLenum binaryFormat, const void* binary,
                         GLsizei length)
{
    if (binaryFormat != GLES_PROGRAM_BINARY_FORMAT) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_BINARY_FORMAT_NOT_ACCEPTED);
        return;
    }
    if (binary == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (length < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUF_SIZE_NEGATIVE);
        return;
    }
    gles_program_object* p = gles_object_lookup(context, program, GLES_OBJECT_PROGRAM, 0);
    if (p == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_GENERATED);
        return;
    }
    // Tested before anything is changed, so a refused call leaves the existing link in place.
    if (gles_program_xfb_in_use(p) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_PROGRAM_LINK);
        gles_program_object_release(p);
        return;
    }
    pthread_mutex_lock(&p->header.mutex);
    // The old link goes before the new image is examined, so a program whose binary is then
    // refused ends up unlinked instead of keeping its former state.
    if (p->linked != nullptr) {
        gles_linked_state_release(p->linked);
        p->linked = nullptr;
    }
    ++p->generation;
    ProgramBinaryLocked(context, p, static_cast<const uint8_t*>(binary), static_cast<uint32_t>(length));
    // The refreshes run even when loading failed, because the current binding and the pipelines
    // may still reflect the link state released above.
    if (context->programs.current.program == p) {
        gles_program_binding_refresh(&context->programs.current);
    }
    gles_program_pipelines_refresh(context, p);
    pthread_mutex_unlock(&p->header.mutex);
    gles_program_object_release(p);
}
