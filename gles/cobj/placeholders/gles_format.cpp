// PLACEHOLDER: see gles_format.h.
#include "gles/cobj/placeholders/gles_format.h"

#include <GLES3/gl32.h>

// Builds pixel format words from a small constant table and finds table rows by GL internal
// format. Both lookups scan the table linearly: one turns a sized enumerant into a row number, and
// the other turns a row number back into an id and selectors for cobj_format_make. The placeholder
// word bypasses the table, taking its id from the caller and fixed selectors. Nothing here keeps
// mutable state.
cobj_format gles_format_placeholder_word(uint32_t format_id)
{
    const uint32_t zero_zero_zero_one[4] = {COBJ_SELECT_ZERO, COBJ_SELECT_ZERO, COBJ_SELECT_ZERO, COBJ_SELECT_ONE};
    return cobj_format_make(format_id, zero_zero_zero_one, 16, COBJ_LAYOUT_ADAPTIVE_64);
}

namespace {

// The rows of the sized formats a texture buffer may use: (row, internal
// format, id, selectors R, G, B, A) as the format table will hold them.
struct TexelRow {
    uint32_t row;
    uint32_t internalformat;
    uint32_t id;
    uint32_t selectors[4];
};

// Row numbers have gaps, so they must be matched by value, never used as an index. Absent colour
// channels take selector 4 and absent alpha 5, as in {0, 1, 4, 5} for GL_RG8.
const TexelRow kTexelRows[] = {
    {2, GL_RGBA8, 37, {0, 1, 2, 3}},        {101, GL_R8, 9, {0, 4, 4, 5}},
    {102, GL_RG8, 16, {0, 1, 4, 5}},        {107, GL_R16F, 76, {0, 4, 4, 5}},
    {108, GL_RG16F, 83, {0, 1, 4, 5}},      {110, GL_RGBA16F, 97, {0, 1, 2, 3}},
    {111, GL_R32F, 100, {0, 4, 4, 5}},      {112, GL_RG32F, 103, {0, 1, 4, 5}},
    {113, GL_RGB32F, 106, {0, 1, 2, 5}},    {114, GL_RGBA32F, 109, {0, 1, 2, 3}},
    {123, GL_RGBA32UI, 107, {0, 1, 2, 3}},  {124, GL_RGB32UI, 104, {0, 1, 2, 5}},
    {125, GL_RG32UI, 101, {0, 1, 4, 5}},    {126, GL_R32UI, 98, {0, 4, 4, 5}},
    {127, GL_RGBA16UI, 95, {0, 1, 2, 3}},   {129, GL_RG16UI, 81, {0, 1, 4, 5}},
    {130, GL_R16UI, 74, {0, 4, 4, 5}},      {131, GL_RGBA8UI, 41, {0, 1, 2, 3}},
    {133, GL_RG8UI, 20, {0, 1, 4, 5}},      {134, GL_R8UI, 13, {0, 4, 4, 5}},
    {135, GL_RGBA32I, 108, {0, 1, 2, 3}},   {136, GL_RGB32I, 105, {0, 1, 2, 5}},
    {137, GL_RG32I, 102, {0, 1, 4, 5}},     {138, GL_R32I, 99, {0, 4, 4, 5}},
    {139, GL_RGBA16I, 96, {0, 1, 2, 3}},    {141, GL_RG16I, 82, {0, 1, 4, 5}},
    {142, GL_R16I, 75, {0, 4, 4, 5}},       {143, GL_RGBA8I, 42, {0, 1, 2, 3}},
    {145, GL_RG8I, 21, {0, 1, 4, 5}},       {146, GL_R8I, 14, {0, 4, 4, 5}},
};

const TexelRow* RowEntry(uint32_t row)
{
    for (const TexelRow& entry : kTexelRows) {
        if (entry.row == row) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

uint32_t gles_format_row_for_sized(uint32_t internalformat)
{
    for (const TexelRow& entry : kTexelRows) {
        if (entry.internalformat == internalformat) {
            return entry.row;
        }
    }
    // No entry uses row 0, so 0 cannot be mistaken for a match.
    return 0;
}

cobj_format gles_format_gpu_format(gles_context*, uint32_t row, int client_form, uint32_t layout, int)
{
    const TexelRow* entry = RowEntry(row);
    // For a held row client_form changes nothing: row 2 gives id 37 either way.
    if (entry != nullptr) {
        return cobj_format_make(entry->id, entry->selectors, 16, layout);
    }
    // The conditional applies to the whole || test: row 5 with client_form 0 gives 6, row 0 gives
    // 0.
    const uint32_t none = client_form != 0 || row == 0 ? 0u : 6u;
    const uint32_t selectors[4] = {none, none, none, none};
    return cobj_format_make(0, selectors, 16, layout);
}
