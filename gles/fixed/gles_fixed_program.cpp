// The key hashes of the fixed-function program caches and the
// draw-texture vertex program.
#include "gles/fixed/gles_fixed_program.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "gles/base/cdbg.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace
{

constexpr uint32_t kPositionSlotBit = 1u << GLES_ES1_POSITION;
// Unit n owns the key words 2 + 2n and 3 + 2n, behind the two shared words 0 and 1.
constexpr uint32_t kUnitWords = 2;
constexpr uint32_t kFirstUnitWord = 2;
// The longest name is 13 letters, up to ten digits and the terminator, 24 bytes in all, so
// snprintf never cuts one.
constexpr uint32_t kNameSize = 50;

uint32_t HashWord(uint32_t hash, uint32_t word, bool first)
{
    for (uint32_t i = 0; i < 4; ++i) {
        // Only the very first byte of a hash skips the multiply, because kGlesFixedHashStart
        // already contains it.
        if (!first || i != 0) {
            hash *= kGlesFixedHashPrime;
        }
        hash ^= (word >> (8 * i)) & 0xFFu;
    }
    return hash;
}

// FNV-1 over words; the start already holds the first multiply.
uint32_t HashWords(const uint32_t* words, uint32_t count, uint32_t hash, bool first)
{
    for (uint32_t i = 0; i < count; ++i) {
        hash = HashWord(hash, words[i], first && i == 0);
    }
    return hash;
}

void* CompilerAllocate(uint32_t size)
{
    // malloc(0) may return a non-null block, so an empty request is pinned to null here.
    return size == 0 ? nullptr : malloc(size);
}

void CompilerFree(void* block)
{
    free(block);
}

// Logs the reason and returns null, so a caller can fail in a single return statement.
void* Refuse(const char* why)
{
    CDBG_ERROR(CDBG_MODULE_GLES, "draw-texture vertex program: %s", why);
    return nullptr;
}

// Compiles the text with the attribute locations and copies the binary
// out of the compiler's result.
void* Compile(const gles_fixed_text& text, const cmpbe_strdict* attributes, uint32_t* size)
{
    cmpbe_v2_options options;
    cmpbe_v2_init_options(&options);
    if (cmpbe_v2_set_option_value(&options, kGlesFixedCompileOption, 1) == 0) {
        return Refuse("the compiler refused its options");
    }
    // A whole text has at most 2047 characters plus its terminator. A truncated one carries the
    // length 2048 and stops here, before the compiler sees half a program.
    if (text.length > kGlesFixedTextSize - 1) {
        return Refuse("the text does not fit");
    }
    cmpbe_v2_compile_context compile = {};
    compile.alloc = CompilerAllocate;
    compile.release = CompilerFree;
    cmpbe_v2_shader_info info = {};
    info.options = &options;
    cmpbe_v2_spec_state settings = {};
    settings.identifier = CMPBE_V2_GLES_FIXED_IDENTIFIER;
    settings.dictionary = attributes;
    cmpbe_v2_compilation_result* result = nullptr;
    const int status =
        cmpbe_v2_compile_single_shader(&compile, text.text, text.length + 1, &info, CMPBE_V2_STAGE_VERTEX,
                                       CMPBE_V2_GLES_FIXED_MODE, 1, &settings, &result);
    void* binary = nullptr;
    // The size limit keeps the narrowing to 32 bits below lossless.
    if (status == 0 && result != nullptr && result->records != nullptr && result->record_count != 0 &&
        result->records[0].code != nullptr && result->records[0].code_size != 0 &&
        result->records[0].code_size <= UINT32_MAX) {
        const auto bytes = static_cast<uint32_t>(result->records[0].code_size);
        // The record's code goes away with the result, so the caller gets its own malloc block,
        // which it releases with free().
        binary = malloc(bytes);
        if (binary != nullptr && memcpy_s(binary, bytes, result->records[0].code, bytes) == 0) {
            *size = bytes;
        } else {
            free(binary);
            binary = nullptr;
        }
    }
    if (binary == nullptr) {
        CDBG_ERROR(CDBG_MODULE_GLES, "draw-texture vertex program: %s",
                   result != nullptr && result->message != nullptr && result->message[0] != '\0'
                       ? result->message
                       : "the compiler produced nothing");
    }
    // This has to follow both the copy of the code and the logging of the message, since both read
    // from the result.
    cmpbe_v2_free_compilation_result(result);
    return binary;
}

} // namespace

uint32_t gles_fixed_key_hash(const gles_fixed_fragment_key* key)
{
    uint32_t hash = HashWords(key->words, kFirstUnitWord, kGlesFixedHashStart, true);
    for (uint32_t n = 0; n < kGlesFixedUnits; ++n) {
        // The group of unit n is bits 2n and 2n + 1. For unit 3, bits 6-7 of word 0 decide whether
        // words 8 and 9 are hashed.
        if (((key->words[0] >> (2 * n)) & 3u) != 0) {
            hash = HashWords(key->words + kFirstUnitWord + kUnitWords * n, kUnitWords, hash, false);
        }
    }
    return hash;
}

uint32_t gles_fixed_vertex_hash(const gles_fixed_vertex_key* key)
{
    return HashWords(key->words, 2, kGlesFixedHashStart, true);
}

uint32_t gles_fixed_layout_hash(const gles_fixed_vertex_key* key)
{
    // Keys that differ only outside the masks get the same layout hash, while their vertex hashes
    // cover both words in full.
    const uint32_t words[2] = {key->words[0] & kGlesFixedLayoutWord0Bits, key->words[1] & kGlesFixedLayoutWord1Bits};
    return HashWords(words, 2, kGlesFixedHashStart, true);
}

uint32_t gles_fixed_pipeline_key(uint32_t vertex_hash, uint32_t fragment_hash)
{
    // Equal hashes would give 0, which a pipeline entry uses for "no pipeline"; unequal ones never
    // do. Different pairs can still share a key, so a look-up also needs the two entries.
    return vertex_hash == fragment_hash ? 1u : vertex_hash ^ fragment_hash;
}

void gles_fixed_text_append(gles_fixed_text* buffer, const char* format, ...)
{
    // Once an append has been cut, later ones are dropped, even those short enough to fit. It also
    // keeps the room below from being zero.
    if (buffer->length >= kGlesFixedTextSize) {
        return;
    }
    const uint32_t room = kGlesFixedTextSize - buffer->length;
    va_list arguments;
    va_start(arguments, format);
    const int written = vsnprintf(buffer->text + buffer->length, room, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the whole output needs without the terminator. At length 2040
    // the room is 8: 7 characters fit, while 8 would lose the last one and mark the text
    // truncated.
    if (written < 0 || static_cast<uint32_t>(written) >= room) {
        buffer->length = kGlesFixedTextSize;
        return;
    }
    buffer->length += static_cast<uint32_t>(written);
}

int32_t gles_fixed_drawtex_location(uint32_t attribute_mask, uint32_t slot)
{
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
    if (slot >= 32 || (attribute_mask & (1u << slot)) == 0) {
        return -1;
    }
    // The location is the number of named slots below this one. With mask 0x150 (position 4, units
    // 0 and 2 at slots 6 and 8), slot 8 has 0x50 below it and gets location 2.
    return static_cast<int32_t>(PopCountU64(attribute_mask & ((1u << slot) - 1u)));
}

// Declarations and assignments grow in two separate texts during one pass over the units, then are
// joined and compiled. Both outputs are written only on success.
void* gles_fixed_vertex_source(const gles_fixed_vertex_key* key, uint32_t* size, uint32_t* attribute_mask)
{
    if (key == nullptr || size == nullptr || attribute_mask == nullptr) {
        return nullptr;
    }
    gles_fixed_text declarations;
    gles_fixed_text body;
    declarations.length = 0;
    declarations.text[0] = '\0';
    body.length = 0;
    body.text[0] = '\0';
    cmpbe_strdict attributes{};
    if (cmpbe_strdict_init(&attributes, 0, CompilerAllocate, CompilerFree) != 0 ||
        cmpbe_strdict_insert(&attributes, "attr_Position", 0, 0) != 0) {
        cmpbe_strdict_term(&attributes);
        return Refuse("no memory for the attribute locations");
    }
    gles_fixed_text_append(&declarations, "attribute vec4 attr_Position;\n");
    uint32_t mask = kPositionSlotBit;
    for (uint32_t n = 0; n < kGlesFixedUnits; ++n) {
        if ((key->words[1] & (1u << n)) == 0) {
            continue;
        }
        const uint32_t slot = GLES_ES1_TEXCOORD0 + n;
        // The bit must be set before the location is asked for, or the answer would be -1. Units
        // are visited in rising slot order, so later bits leave the locations already given
        // unchanged.
        mask |= 1u << slot;
        char name[kNameSize];
        snprintf(name, sizeof(name), "attr_TexCoord%u", n);
        gles_fixed_text_append(&declarations, "attribute vec2 %s;\n", name);
        const auto location = static_cast<uint32_t>(gles_fixed_drawtex_location(mask, slot));
        if (cmpbe_strdict_insert(&attributes, name, location, 0) != 0) {
            cmpbe_strdict_term(&attributes);
            return Refuse("no memory for the attribute locations");
        }
        snprintf(name, sizeof(name), "var_TexCoord%u", n);
        gles_fixed_text_append(&declarations, "varying vec4 %s;\n", name);
        gles_fixed_text_append(&body, "    var_TexCoord%u = vec4(attr_TexCoord%u, 0.0, 1.0);\n", n, n);
    }
    if ((key->words[0] & kGlesVkFog) != 0) {
        gles_fixed_text_append(&declarations, "varying float var_FogDist;\n");
        gles_fixed_text_append(&body, "    var_FogDist = 0.0;\n");
    }
    // If the body was cut at 2047 characters, it cannot fit behind the declarations either, so the
    // joined text is marked truncated and Compile refuses it.
    gles_fixed_text_append(&declarations, "void main() {\n    gl_Position = attr_Position;\n%s}", body.text);
    void* binary = Compile(declarations, &attributes, size);
    // The dictionary must outlive the compile, which reads the locations from it.
    cmpbe_strdict_term(&attributes);
    if (binary != nullptr) {
        *attribute_mask = mask;
    }
    return binary;
}
