// The GBM format table row by row: each fourcc, with and without a
// modifier, finds the pixel-format word the table fixes, built from the
// view format the fourcc's shared DRM row names.
#include <libdrm/drm_fourcc.h>

#include <gtest/gtest.h>

#include "gles/egl/winsys/gbm_internal.h"

namespace {

constexpr uint64_t kVrlcModifier = 0x0900000000000002ull;

TEST(GbmFormatTable, EveryRowGivesItsWord)
{
    const struct {
        const char* name;
        uint32_t fourcc;
        bool modifier;
        uint64_t word;
    } rows[] = {
        {"R8", 0x20203852, false, 0x9B20},           {"RG88", 0x38384752, false, 0x10B08},
        {"GR88", 0x38385247, false, 0x10B01},        {"AB12", 0x32314241, false, 0x2688},
        {"RA12", 0x32314152, false, 0x2053},         {"BA12", 0x32314142, false, 0x20D1},
        {"AB15", 0x35314241, false, 0x6688},         {"RA15", 0x35314152, false, 0x6053},
        {"BA15", 0x35314142, false, 0x6443},         {"RG16", 0x36314752, false, 0x4A0A},
        {"BG16", 0x36314742, false, 0x5A88},         {"AR15", 0x35315241, false, 0x760A},
        {"AR12", 0x32315241, false, 0x360A},         {"XR24", 0x34325258, false, 0x2C60A},
        {"XB24", 0x34324258, false, 0x10000017A88},  {"XB24", 0x34324258, true, 0x10203017A88},
        {"RX24", 0x34325852, false, 0x25A53},        {"BX24", 0x34325842, false, 0x25AD1},
        {"AR24", 0x34325241, false, 0x2C60A},        {"AB24", 0x34324241, false, 0x25688},
        {"AB24", 0x34324241, true, 0x203025688},     {"RA24", 0x34324152, false, 0x25053},
        {"BA24", 0x34324142, false, 0x250D1},        {"RG24", 0x34324752, false, 0x17A88},
        {"RG24", 0x34324752, true, 0x203017A88},     {"BG24", 0x34324742, false, 0x17A0A},
        {"BG24", 0x34324742, true, 0x203017A0A},     {"AB30", 0x30334241, false, 0x40688},
        {"AB30", 0x30334241, true, 0x203040688},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(gbm_format_lookup(r.fourcc, r.modifier ? kVrlcModifier : 0), r.word) << "modifier " << r.modifier;
    }
    // A fourcc outside the table, and a modifier row the table lacks.
    EXPECT_EQ(gbm_format_lookup(DRM_FORMAT_ARGB2101010, 0), 0u);
    EXPECT_EQ(gbm_format_lookup(DRM_FORMAT_R8, kVrlcModifier), 0u);
}

}  // namespace
