// The view formats' usage, colour-write, border and VRLC classes against
// the lists the Vulkan records document, and the few cells the shared
// table holds otherwise (where the GL driver's format table documents the
// format and the Vulkan records leave it undescribed, or a second fact
// settles the cell).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "umd/desc/gpu_view_format.h"
#include "umd/desc/gpu_view_format_classes.h"

namespace {

// "1-9, 16, 157-183 odd, 158-184 even" into codes.
std::vector<uint32_t> Codes(const std::string& list)
{
    std::vector<uint32_t> out;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) {
            end = list.size();
        }
        const std::string item = list.substr(at, end - at);
        at = end + 1;
        char* rest = nullptr;
        const uint32_t first = static_cast<uint32_t>(std::strtoul(item.c_str(), &rest, 10));
        uint32_t last = first;
        if (*rest == '-') {
            last = static_cast<uint32_t>(std::strtoul(rest + 1, &rest, 10));
        }
        const bool odd = item.find("odd") != std::string::npos;
        const bool even = item.find("even") != std::string::npos;
        for (uint32_t c = first; c <= last; ++c) {
            if ((!odd || c % 2 == 1) && (!even || c % 2 == 0)) {
                out.push_back(c);
            }
        }
    }
    return out;
}

struct Group {
    uint32_t value;
    const char* codes;
};

// Every code takes `fallback` unless a group names it; then the cells of
// `held` replace the documented value.
std::vector<uint32_t> Expand(const std::vector<Group>& groups, uint32_t fallback,
                             const std::vector<std::pair<uint32_t, uint32_t>>& held)
{
    std::vector<uint32_t> v(Gpu::VIEW_FORMAT_COUNT, fallback);
    for (const Group& g : groups) {
        for (uint32_t c : Codes(g.codes)) {
            v[c] = g.value;
        }
    }
    for (const auto& [code, value] : held) {
        v[code] = value;
    }
    return v;
}

TEST(GpuViewFormatClasses, UsageAsDocumentedButForTheFormatsOnlyGlDescribes)
{
    const std::vector<uint32_t> want = Expand(
        {
            {1, "1-9, 16, 23, 30, 37, 44, 58, 64, 70, 77, 84, 91, 124-125, 129, 131, 133, 135, 137, 139, 141, 145, "
                "147, 149, 151, 153, 155, 157-183 odd, 200-216, 221-230, 258"},
            {2, "10, 17, 24, 31, 38, 45, 59, 65, 71, 78, 85, 92, 140, 142, 154, 156"},
            {3, "13, 20, 27, 34, 41, 48, 62, 68, 74, 81, 88, 95, 98, 101, 104, 107, 110, 113, 116, 119, 127"},
            {4, "14, 21, 28, 35, 42, 49, 63, 69, 75, 82, 89, 96, 99, 102, 105, 108, 111, 114, 117, 120"},
            {5, "11, 18, 25, 32, 39, 46, 60, 66, 72, 79, 86, 93"},
            {6, "12, 19, 26, 33, 40, 47, 61, 67, 73, 80, 87, 94"},
            {7, "76, 83, 90, 97, 122-123, 185-198, 231-240"},
            {8, "100, 103, 106, 109, 126"},
            {9, "112, 115, 118, 121"},
            {10, "143-144"},
            {11, "128, 130, 259-260"},
            {13, "15, 22, 29, 36, 43, 50, 132, 134, 136, 138, 146, 148, 150, 152, 158-184 even, 241-250"},
        },
        0,
        // The stencil view of D24_S8 reads as S8 does; the opaque 32-bit
        // elements have their own class.
        {{251, Gpu::USAGE_UINT}, {256, Gpu::USAGE_OPAQUE32}, {257, Gpu::USAGE_OPAQUE32}});
    for (uint32_t f = 0; f < Gpu::VIEW_FORMAT_COUNT; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(Gpu::GetViewFormatClasses(f).usage, want[f]);
        EXPECT_EQ(Gpu::GetGpuViewFormatInfo(ViewFormat{f})->usage, want[f]);
    }
}

TEST(GpuViewFormatClasses, ColorWriteCodesAsDocumentedButForTheSrgbOnes)
{
    const std::vector<uint32_t> want = Expand(
        {
            {0, "9"},           {15, "71, 74"},   {28, "85, 88, 92, 95"},
            {1, "16"},          {16, "75"},       {29, "89, 96"},
            {2, "23, 30"},      {17, "76"},       {30, "90, 97"},
            {3, "37, 44, 203"}, {18, "78, 81"},   {31, "101"},
            {4, "2, 3"},        {19, "82"},       {32, "102"},
            {5, "4, 5"},        {20, "83"},       {33, "103"},
            {6, "58, 59, 64, 65, 213"},           {21, "24, 27, 31, 34, 38, 41, 45, 48"},
            {34, "104, 107"},   {8, "6, 7, 8"},   {22, "28, 35, 42, 49"},
            {35, "105, 108"},   {10, "43, 50"},   {23, "62, 63, 68, 69"},
            {36, "106, 109"},   {11, "1, 10, 13, 15"},                {24, "98, 123"},
            {37, "29, 36"},     {12, "14"},       {25, "99"},
            {42, "70"},         {13, "17, 20, 22"},                   {26, "100"},
            {43, "77"},         {14, "21"},       {27, "122"},
            {44, "84, 91"},
        },
        45,
        // R8 and R8G8 sRGB write through the sRGB code of the other sRGB
        // formats: codes 11 and 13 are integer codes (raw tile format,
        // integer output), which would store the colour unencoded.
        {{15, 10}, {22, 10}});
    for (uint32_t f = 0; f < Gpu::VIEW_FORMAT_COUNT; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(Gpu::GetViewFormatClasses(f).colorWrite, want[f]);
        EXPECT_EQ(Gpu::GetGpuViewFormatInfo(ViewFormat{f})->colorWriteFormat, want[f]);
    }
}

TEST(GpuViewFormatClasses, BorderClassesAsDocumentedButForTheFormatsOnlyGlDescribes)
{
    const std::vector<uint32_t> want = Expand(
        {
            {0, "1-3, 5, 7-9, 11, 13, 15-16, 18, 20, 22-23, 25, 27, 29-30, 32, 34, 36-37, 39, 41, 43-44, 46, 48, "
                "50, 127, 131-138, 147-152, 157-184, 203"},
            {1, "10, 12, 14, 17, 19, 21, 24, 26, 28, 31, 33, 35, 38, 40, 42, 45, 47, 49"},
            {2, "4, 6, 58, 60, 62, 64, 66, 68, 213"},
            {3, "59, 61, 63, 65, 67, 69"},
            {4, "70, 72, 74, 77, 79, 81, 84, 86, 88, 91, 93, 95, 124, 153, 155"},
            {5, "71, 73, 75, 78, 80, 82, 85, 87, 89, 92, 94, 96, 154, 156"},
            {6, "76, 83, 90, 97, 122-123, 185-198"},
            {7, "98, 101, 104, 107"},
            {8, "99, 102, 105, 108"},
            {9, "100, 103, 106, 109, 126"},
            {10, "125, 129"},
        },
        11,
        // The stencil view of D24_S8 has S8's 8-bit limit; the one 32-bit
        // UNORM component of 258 reaches 0xFFFFFFFF, where class 11 would
        // clamp every border colour to zero.
        {{251, 0}, {258, 7}});
    for (uint32_t f = 0; f < Gpu::VIEW_FORMAT_COUNT; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(Gpu::GetViewFormatClasses(f).border, want[f]);
        EXPECT_EQ(Gpu::GetGpuViewFormatInfo(ViewFormat{f})->borderColor, want[f]);
    }
    EXPECT_EQ(Gpu::GetBorderColorLimit(Gpu::BorderColor{7}, 0), 0xFFFFFFFFu);
}

TEST(GpuViewFormatClasses, VrlcFormatsAsDocumentedAndTheStencilViewOfD24S8)
{
    const std::vector<uint32_t> want = Expand(
        {
            {1, "2-9, 13-14, 16, 20-21, 23, 27-30, 34-37, 41-44, 48-50, 58, 62, 64, 68, 74-76, 81-83, 88-90, "
                "95-100, 122, 124-126, 129, 203, 213"},
        },
        0,
        // A compressed D24_S8 surface is sampled for its stencil through 251.
        {{251, 1}});
    for (uint32_t f = 0; f < Gpu::VIEW_FORMAT_COUNT; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(Gpu::GetViewFormatClasses(f).vrlc ? 1u : 0u, want[f]);
        EXPECT_EQ(Gpu::GetGpuViewFormatInfo(ViewFormat{f})->vrlc, want[f]);
    }
}

// Codes that name no format have no class at all, and neither do codes
// past the table.
TEST(GpuViewFormatClasses, CodesWithoutAFormatHaveNoClasses)
{
    for (uint32_t f : {0u, 51u, 57u, 199u, 217u, 220u, 252u, 255u, 261u, 511u}) {
        SCOPED_TRACE(f);
        EXPECT_FALSE(Gpu::GetViewFormatLayout(f).IsFormat());
        const Gpu::ViewFormatClasses c = Gpu::GetViewFormatClasses(f);
        EXPECT_EQ(c.usage, 0u);
        EXPECT_EQ(c.colorWrite, 45u);
        EXPECT_EQ(c.border, 11u);
        EXPECT_FALSE(c.vrlc);
    }
}

}  // namespace

namespace {

// The two-plane 4:2:0 formats write their luma and chroma planes with
// codes of their own, after a split frame rendered through 2 (8-bit) or 6
// (10-bit); no other format has per-plane or split codes.
TEST(GpuViewFormatClasses, PlaneCodesOfTheTwoPlaneFormats)
{
    EXPECT_EQ(Gpu::GetPlaneColorWrite(203, 0), 38u);
    EXPECT_EQ(Gpu::GetPlaneColorWrite(203, 1), 39u);
    EXPECT_EQ(Gpu::GetPlaneColorWrite(213, 0), 40u);
    EXPECT_EQ(Gpu::GetPlaneColorWrite(213, 1), 41u);
    EXPECT_EQ(Gpu::GetSplitColorWrite(203), 2u);
    EXPECT_EQ(Gpu::GetSplitColorWrite(213), 6u);
    for (uint32_t f : {0u, 37u, 202u, 205u, 215u, 260u}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(Gpu::GetPlaneColorWrite(f, 0), 45u);
        EXPECT_EQ(Gpu::GetSplitColorWrite(f), 45u);
    }
    EXPECT_EQ(Gpu::GetPlaneColorWrite(203, 2), 45u);
}

}  // namespace
