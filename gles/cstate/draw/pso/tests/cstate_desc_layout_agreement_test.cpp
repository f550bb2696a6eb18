// The descriptors a GL draw or dispatch hands the device are written with
// this folder's field tables and read back by the emulated device with the
// hardware layouts of umd/desc.  Every field both tables name must sit at
// the same bits, or the device checks records the driver never wrote.
#include <gtest/gtest.h>

#include <string.h>

#include <initializer_list>
#include <string>

#include "gles/cstate/draw/pso/cstate_blend_desc.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/jobs/cstate_fcp_jobs.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pso.h"
#include "umd/desc/sbd.h"
#include "umd/desc/stage_desc.h"
#include "umd/desc/tsd.h"

namespace desc_layout_agreement {

struct Bits {
    unsigned first;
    unsigned width;
};

template <typename B>
Bits BitsOf(const gles_block_field_row<B>& row)
{
    return {row.field.first, row.field.width};
}
inline Bits BitsOf(const cstate_field_row& row)
{
    return {row.field.first, row.field.width};
}

// Each field of `gl` that the hardware table names too must agree in its
// first bit and width; `shared` are names both must have, so that the
// check cannot pass by matching nothing.
template <typename Row, size_t N, size_t M>
void Agree(const Row (&gl)[N], const DescLayout::FieldRow (&hw)[M], std::initializer_list<const char*> shared)
{
    size_t matched = 0;
    for (const Row& row : gl) {
        for (const DescLayout::FieldRow& h : hw) {
            if (strcmp(row.name, h.name) != 0) {
                continue;
            }
            ++matched;
            const Bits bits = BitsOf(row);
            EXPECT_EQ(h.offset, bits.first) << row.name;
            EXPECT_EQ(h.width, bits.width) << row.name;
        }
    }
    EXPECT_NE(0u, matched);
    for (const char* name : shared) {
        bool inGl = false;
        bool inHw = false;
        for (const Row& row : gl) {
            inGl = inGl || strcmp(row.name, name) == 0;
        }
        for (const DescLayout::FieldRow& h : hw) {
            inHw = inHw || strcmp(h.name, name) == 0;
        }
        EXPECT_TRUE(inGl && inHw) << name;
    }
}

TEST(DescLayoutAgreement, RecordsTheDeviceFollowsSitWhereTheDriverWritesThem)
{
    {
        SCOPED_TRACE("Bjd");
        Agree(CSTATE_BJD_HEADER_FIELDS, DescLayout::Bjd::kFields, {"DcdPtr"});
        Agree(CSTATE_BJD_FIELDS, DescLayout::Bjd::kFields, {"VertexCount", "InstanceCount", "ProcessingPass"});
    }
    {
        SCOPED_TRACE("Dcd");
        Agree(CSTATE_DCD_FIELDS, DescLayout::Dcd::kFields,
              {"BinningVtxBufStPtr", "RenderingVtxBufStPtr", "PsoPtr", "DydPtr", "DescrTblPtr", "RmuPtr",
               "BindlessPtr", "TsdPtr"});
    }
    {
        SCOPED_TRACE("Cjd");
        Agree(CSTATE_CJD_FIELDS, DescLayout::Cjd::kFields, {"CsdPtr", "TsdPtr", "RmuPtr", "BindlessPtr"});
    }
    {
        SCOPED_TRACE("Csd");
        Agree(CSTATE_CSD_FIELDS, DescLayout::Csd::kFields, {});
    }
    {
        SCOPED_TRACE("Tsd");
        Agree(CSTATE_TSD_FIELDS, DescLayout::Tsd::kFields, {});
    }
    {
        SCOPED_TRACE("Sbd");
        Agree(CSTATE_SBD_FIELDS, DescLayout::Sbd::kFields,
              {"TsharpAddr", "TsharpCount", "SsharpAddr", "SsharpCount", "CsharpAddr", "CsharpCount", "UsharpAddr",
               "UsharpCount", "AfsharpAddr", "AfsharpCount", "TsharpExpForm"});
    }
    {
        SCOPED_TRACE("stage descriptors");
        Agree(CSTATE_BVSD_FIELDS, DescLayout::Bvsd::kFields, {});
        Agree(CSTATE_VSD_FIELDS, DescLayout::Vsd::kFields, {});
        Agree(CSTATE_FSD_FIELDS, DescLayout::Fsd::kFields, {});
        Agree(CSTATE_ISD_FIELDS, DescLayout::Isd::kFields, {});
        Agree(CSTATE_DSD_FIELDS, DescLayout::Dsd::kFields, {});
    }
    {
        SCOPED_TRACE("Pso and Dyd");
        Agree(CSTATE_PSO_BLEND_FIELDS, DescLayout::Pso::kFields, {});
        Agree(CSTATE_DYD_FIELDS, DescLayout::Dyd::kFields, {});
    }
    {
        SCOPED_TRACE("FCP");
        Agree(CSTATE_FCP_FIELDS, DescLayout::Fcp::_Fcp::kFields, {"FcpCmdEnable", "FcpCmdType"});
        Agree(CSTATE_FCP_DMA_FIELDS, DescLayout::Fcp::Dma::kFields, {"DmaCmdAddr", "NumDma"});
        Agree(CSTATE_DMA_CMD_FIELDS, DescLayout::DmaCmd::kFields, {});
    }
}

}  // namespace desc_layout_agreement
