// The binding descriptors of the geometry emulation's compute passes,
// written into the stage descriptor each pass's job carries: the Vulkan
// passes' internal uniforms and storage, the GLES CS4 binding of the
// geometry program's own tables, and the copies CS2 and CS3 read.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "umd/vulkan/cmdlist/tests/pool_fixture.h"
#include "umd/desc/cjd.h"
#include "umd/desc/sbd.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/draw/geometry_sbd_builder.h"

namespace {

namespace S = DescLayout::Sbd;

template <typename F>
uint64_t Field(const uint8_t* sbd)
{
    return DescLayout::GetBits(sbd, F::offset, F::writeWidth);
}

class GeometrySbdTest : public PoolFixture {
protected:
    void SetUp() override
    {
        PoolFixture::SetUp();
        info.pipelineInfo = &state;
        state.m_glesSetStates = slots.data();
    }

    // A pass job and its copy of the stage descriptor in same-VA command
    // memory, the job naming the descriptor.
    GpuCjd& Job()
    {
        auto* job = reinterpret_cast<GpuCjd*>(cmd.AllocSameVa(sizeof(GpuCjd), 64, Core::DEV_MEM_TYPE_CMD_SAME_VA));
        auto* csd = reinterpret_cast<GpuCsd*>(cmd.AllocSameVa(sizeof(GpuCsd), 64, Core::DEV_MEM_TYPE_CMD_SAME_VA));
        EXPECT_NE(job, nullptr);
        EXPECT_NE(csd, nullptr);
        std::memset(job, 0, sizeof(GpuCjd));
        std::memset(csd, 0, sizeof(GpuCsd));
        GpuCjdSetCsdPtr(job, reinterpret_cast<unsigned long>(csd));
        csds.push_back(csd);
        return *job;
    }
    const uint8_t* Sbd(size_t i) { return GpuCsdGetCsSbd(csds[i]); }

    // A table of `count` descriptors of `bytes` bytes, descriptor i filled
    // with the byte 0x10 + i.
    uint64_t Table(uint32_t count, uint32_t bytes)
    {
        const uint64_t address = cmd.AllocSameVa(uint64_t{count} * bytes, 32, Core::DEV_MEM_TYPE_CMD_SAME_VA);
        EXPECT_NE(address, 0u);
        for (uint32_t i = 0; i < count; ++i) {
            std::memset(reinterpret_cast<uint8_t*>(address) + uint64_t{i} * bytes, 0x10 + static_cast<int>(i), bytes);
        }
        return address;
    }

    Core::BoundPipelineInfo state;
    Core::ResourceInfo info;
    std::array<Core::GlesSetState, Core::GLES_SET_SLOTS> slots{};
    std::vector<GpuCsd*> csds;
};

// Vulkan: each pass's internal uniforms become its constant-buffer entry
// and the emulation's storage descriptors its storage entry.  A job starts
// from the prebuilt descriptor, so the count is written for every pass,
// also when the bound state already saw the same count.
TEST_F(GeometrySbdTest, VulkanPassesTakeTheirInternalUniformsAndTheEmulationsStorage)
{
    Core::GeometryShader geometry(host, Core::ApiMode::VULKAN);
    info.constantBufferTable = 0x7650;
    geometry.m_cs2InternalUniforms.csharpCount = 2;
    geometry.m_cs3InternalUniforms.csharpCount = 2;
    ASSERT_EQ(geometry.BuildCs2Sbd(cmd, info, Job(), 0x123450, 3), EC_SUCCESS);
    ASSERT_EQ(geometry.BuildCs3Sbd(cmd, info, Job(), 0, 0), EC_SUCCESS);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Field<S::CsharpAddr>(Sbd(i)), 0x765u);
        EXPECT_EQ(Field<S::CsharpCount>(Sbd(i)), 1u);  // 2, stored minus one
    }
    EXPECT_EQ(Field<S::UsharpAddr>(Sbd(0)), 0x12345u);
    EXPECT_EQ(Field<S::UsharpCount>(Sbd(0)), 2u);
    // No storage: the storage fields stay as the prebuilt descriptor has them.
    EXPECT_EQ(Field<S::UsharpAddr>(Sbd(1)), 0u);
    EXPECT_EQ(Field<S::UsharpCount>(Sbd(1)), 0u);
    // More storage descriptors than the count field holds are refused.
    TestSupport::LogLines log;
    EXPECT_EQ(geometry.BuildCs4Sbd(cmd, info, Job(), 0x1000, 17), EC_FAILURE);
    EXPECT_EQ(log.Count("CORE", "ERROR", "Geometry pass binds 17 storage descriptors; 16 fit."), 1);
}

// GLES CS4 binds the geometry program's tables as they are; a slot without
// a table gets the null table once, until it has a table again.
TEST_F(GeometrySbdTest, GlesGeometryPassBindsTheProgramsTablesAndTheNullTableOnce)
{
    const uint32_t uniformSlot = Core::GetSetIndex(Core::SHADER_KIND_GEOMETRY, Core::DESCRIPTOR_TYPE_UNIFORM);
    const uint32_t textureSlot = Core::GetSetIndex(Core::SHADER_KIND_GEOMETRY, Core::DESCRIPTOR_TYPE_TEXTURE);
    state.setAddresses[uniformSlot] = 0x4440;
    slots[uniformSlot] = {1, 0, 3, 0};
    state.setAddresses[textureSlot] = 0x8800;
    slots[textureSlot] = {1, 1, 2, 0};
    state.m_textureSetExpanded = true;
    uint32_t changed = 0;
    std::array<uint8_t, 24> first{};
    Core::DirectSbdEncoder encoder(nullptr, first.data(), first.size(), 0);
    Core::BuildSbdGlesInternal<Core::SHADER_KIND_GEOMETRY, 0>(encoder, changed, info);
    EXPECT_EQ(changed, 0xBu);
    EXPECT_EQ(Field<S::CsharpAddr>(first.data()), 0x444u);
    EXPECT_EQ(Field<S::CsharpCount>(first.data()), 2u);
    EXPECT_EQ(Field<S::TsharpAddr>(first.data()), 0x880u);
    EXPECT_EQ(Field<S::TsharpCount>(first.data()), 1u);
    EXPECT_EQ(Field<S::TsharpExpForm>(first.data()), 1u);
    // Samplers and storage have no table: address 0, one entry.
    EXPECT_EQ(Field<S::SsharpAddr>(first.data()), 0u);
    EXPECT_EQ(Field<S::SsharpCount>(first.data()), 0u);
    for (const uint32_t type : {0U, 1U, 2U, 4U}) {
        const Core::GlesSetState& slot = slots[Core::GetSetIndex(Core::SHADER_KIND_GEOMETRY, type)];
        EXPECT_EQ(slot.dirty, 0);
        EXPECT_EQ(slot.nullWritten, type == 0 || type == 2 ? 1 : 0) << type;
    }
    // The second binding writes no null table again: those bytes stay as
    // the descriptor has them.
    std::array<uint8_t, 24> second;
    second.fill(0xEE);
    Core::DirectSbdEncoder again(nullptr, second.data(), second.size(), 0);
    Core::BuildSbdGlesInternal<Core::SHADER_KIND_GEOMETRY, 0>(again, changed, info);
    EXPECT_EQ(Field<S::CsharpAddr>(second.data()), 0x444u);
    EXPECT_EQ(Field<S::SsharpAddr>(second.data()), 0xEEEEEEEu);
    EXPECT_EQ(Field<S::UsharpAddr>(second.data()), 0xEEEEEEEu);
}

// GLES CS2 and CS3 read copies: each mapped uniform's bytes moved to where
// CS2 keeps it, and each mapped sampler and texture at CS2's index; an
// expanded-form texture table is stepped through 64 bytes at a time.
TEST_F(GeometrySbdTest, GlesCs2CopiesUniformsSamplersAndTexturesIntoItsOwnLayout)
{
    const uint32_t uniformSlot = Core::GetSetIndex(Core::SHADER_KIND_GEOMETRY, Core::DESCRIPTOR_TYPE_UNIFORM);
    const uint32_t samplerSlot = Core::GetSetIndex(Core::SHADER_KIND_GEOMETRY, Core::DESCRIPTOR_TYPE_SAMPLER);
    const uint32_t textureSlot = Core::GetSetIndex(Core::SHADER_KIND_GEOMETRY, Core::DESCRIPTOR_TYPE_TEXTURE);
    // The geometry program's buffer 1: 32 bytes counting up from 0.
    const uint64_t data = cmd.AllocSameVa(32, 16, Core::DEV_MEM_TYPE_CMD_SAME_VA);
    for (uint8_t i = 0; i < 32; ++i) {
        reinterpret_cast<uint8_t*>(data)[i] = i;
    }
    const uint64_t csharps = Table(2, 16);
    std::memset(reinterpret_cast<void*>(csharps), 0, 32);
    const uint32_t size = 32;
    std::memcpy(reinterpret_cast<uint8_t*>(csharps) + 16, &data, sizeof(data));
    std::memcpy(reinterpret_cast<uint8_t*>(csharps) + 24, &size, sizeof(size));
    state.setAddresses[uniformSlot] = csharps;
    slots[uniformSlot] = {1, 0, 2, 0};
    state.setAddresses[samplerSlot] = Table(3, 16);
    slots[samplerSlot] = {1, 0, 3, 0};
    state.setAddresses[textureSlot] = Table(3, 64);
    slots[textureSlot] = {1, 0, 3, 0};
    state.m_textureSetExpanded = true;

    Core::CspcSbdInfo cspc(host);
    ASSERT_TRUE(cspc.locationMaps.Init(10));
    ASSERT_TRUE(cspc.bufferSizes.PushBack(16));
    // CS2 offset 4 of buffer 0 <- geometry offset 8 of buffer 1, 6 bytes.
    ASSERT_TRUE(cspc.locationMaps.Emplace(Core::DESCRIPTOR_TYPE_UNIFORM,
                                          std::map<unsigned, unsigned>{{4, 1U << 28 | 8}}).second);
    cspc.uniformExtents[4] = 6;
    // CS2 indices 0 and 1 <- geometry indices 2 and 0.
    ASSERT_TRUE(cspc.locationMaps.Emplace(Core::DESCRIPTOR_TYPE_SAMPLER,
                                          std::map<unsigned, unsigned>{{0, 2}, {1, 0}}).second);

    std::array<uint8_t, 24> sbd;
    sbd.fill(0);
    sbd[S::TsharpExpForm::offset / 8] = 1U << (S::TsharpExpForm::offset % 8);
    Core::DirectSbdEncoder encoder(nullptr, sbd.data(), sbd.size(), 0);
    ASSERT_EQ(Core::BuildCs2SbdGles(encoder, info, cmd, cspc), EC_SUCCESS);

    EXPECT_EQ(Field<S::CsharpCount>(sbd.data()), 0u);
    // The descriptor holds 32-bit addresses; the tables lie in the same
    // same-VA window as the data.
    const auto widen = [data](uint64_t field) {
        return reinterpret_cast<const uint8_t*>(
            Utils::GpuDescriptorAddrGet64addrFrom32addr(data, static_cast<unsigned int>(field << 4)));
    };
    const auto* table = widen(Field<S::CsharpAddr>(sbd.data()));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(state.overrideCsharpTable, table);
    uint64_t buffer = 0;
    uint32_t bufferSize = 0;
    std::memcpy(&buffer, table, sizeof(buffer));
    std::memcpy(&bufferSize, table + 8, sizeof(bufferSize));
    EXPECT_EQ(bufferSize, 16u);
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(buffer),
                                   reinterpret_cast<const uint8_t*>(buffer) + 16),
              (std::vector<uint8_t>{0, 0, 0, 0, 8, 9, 10, 11, 12, 13, 0, 0, 0, 0, 0, 0}));

    EXPECT_EQ(Field<S::SsharpCount>(sbd.data()), 1u);
    const auto* samplers = widen(Field<S::SsharpAddr>(sbd.data()));
    EXPECT_EQ(samplers[0], 0x12);
    EXPECT_EQ(samplers[16], 0x10);
    EXPECT_EQ(Field<S::TsharpCount>(sbd.data()), 1u);
    EXPECT_EQ(Field<S::TsharpExpForm>(sbd.data()), 0u);
    const auto* textures = widen(Field<S::TsharpAddr>(sbd.data()));
    EXPECT_EQ(std::vector<uint8_t>(textures, textures + 32), std::vector<uint8_t>(32, 0x12));
    EXPECT_EQ(std::vector<uint8_t>(textures + 32, textures + 64), std::vector<uint8_t>(32, 0x10));
    // Nothing here clears the dirty bytes: the CS4 binding does.
    EXPECT_EQ(slots[uniformSlot].dirty, 1);
}

// Locations and extents outside the tables and buffers they name are
// refused with 3 instead of being read or written past their ends; a slot
// whose dirty byte is clear is left as the descriptor has it.
TEST_F(GeometrySbdTest, GlesCs2RefusesLocationsOutsideTheirTables)
{
    const uint32_t uniformSlot = Core::GetSetIndex(Core::SHADER_KIND_GEOMETRY, Core::DESCRIPTOR_TYPE_UNIFORM);
    const uint32_t samplerSlot = Core::GetSetIndex(Core::SHADER_KIND_GEOMETRY, Core::DESCRIPTOR_TYPE_SAMPLER);
    const uint64_t data = cmd.AllocSameVa(16, 16, Core::DEV_MEM_TYPE_CMD_SAME_VA);
    const uint64_t csharps = Table(1, 16);
    const uint32_t size = 16;
    std::memcpy(reinterpret_cast<uint8_t*>(csharps), &data, sizeof(data));
    std::memcpy(reinterpret_cast<uint8_t*>(csharps) + 8, &size, sizeof(size));
    const struct {
        const char* name;
        unsigned to;
        unsigned from;
        unsigned extent;
        unsigned samplerTo;
        unsigned samplerFrom;
    } cases[] = {
        {"past the destination buffer", 12, 0, 8, 0, 0},
        {"past the source buffer", 0, 12, 8, 0, 0},
        {"a destination buffer CS2 lacks", 1U << 28, 0, 4, 0, 0},
        {"a source buffer the table lacks", 0, 1U << 28, 4, 0, 0},
        {"a sampler index past the copy", 0, 0, 4, 1, 0},
        {"a sampler index past the program's table", 0, 0, 4, 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.setAddresses[uniformSlot] = csharps;
        slots[uniformSlot] = {1, 0, 1, 0};
        state.setAddresses[samplerSlot] = Table(2, 16);
        slots[samplerSlot] = {1, 0, 2, 0};
        Core::CspcSbdInfo cspc(host);
        ASSERT_TRUE(cspc.locationMaps.Init(10));
        ASSERT_TRUE(cspc.bufferSizes.PushBack(16));
        ASSERT_TRUE(cspc.locationMaps.Emplace(Core::DESCRIPTOR_TYPE_UNIFORM,
                                              std::map<unsigned, unsigned>{{c.to, c.from}}).second);
        cspc.uniformExtents[c.to] = c.extent;
        ASSERT_TRUE(cspc.locationMaps.Emplace(Core::DESCRIPTOR_TYPE_SAMPLER,
                                              std::map<unsigned, unsigned>{{c.samplerTo, c.samplerFrom}}).second);
        std::array<uint8_t, 24> sbd{};
        Core::DirectSbdEncoder encoder(nullptr, sbd.data(), sbd.size(), 0);
        TestSupport::LogLines log;
        EXPECT_EQ(Core::BuildCs2SbdGles(encoder, info, cmd, cspc), EC_FAILURE);
        EXPECT_NE(log.Text().find("Geometry CS2"), std::string::npos);
    }
    // Clean slots: nothing is written.
    for (auto& slot : slots) {
        slot.dirty = 0;
    }
    Core::CspcSbdInfo cspc(host);
    ASSERT_TRUE(cspc.locationMaps.Init(10));
    std::array<uint8_t, 24> sbd;
    sbd.fill(0xA5);
    Core::DirectSbdEncoder encoder(nullptr, sbd.data(), sbd.size(), 0);
    ASSERT_EQ(Core::BuildCs2SbdGles(encoder, info, cmd, cspc), EC_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(sbd.begin(), sbd.end()), std::vector<uint8_t>(24, 0xA5));
}

// Creation refuses programs whose tables overflow a count field; a table
// beyond 16 entries met while recording is still refused, not wrapped.
TEST_F(GeometrySbdTest, GlesTablesBeyondSixteenEntriesAreRefusedWhileRecording)
{
    const uint32_t uniformSlot = Core::GetSetIndex(Core::SHADER_KIND_GEOMETRY, Core::DESCRIPTOR_TYPE_UNIFORM);
    const uint32_t textureSlot = Core::GetSetIndex(Core::SHADER_KIND_GEOMETRY, Core::DESCRIPTOR_TYPE_TEXTURE);
    Core::GeometryShader geometry(host, Core::ApiMode::GLES);
    for (const uint32_t slot : {uniformSlot, textureSlot}) {
        for (const uint8_t count : {uint8_t{16}, uint8_t{17}}) {
            SCOPED_TRACE(testing::Message() << "slot " << slot << ", count " << unsigned{count});
            slots = {};
            state.setAddresses = {};
            state.setAddresses[slot] = 0x4440;
            slots[slot] = {1, 0, count, 0};
            TestSupport::LogLines log;
            const ErrorCode result = geometry.BuildCs4Sbd(cmd, info, Job(), 0, 0);
            if (count == 16) {
                EXPECT_EQ(result, EC_SUCCESS);
                EXPECT_EQ(Field<S::CsharpCount>(Sbd(csds.size() - 1)), slot == uniformSlot ? 15u : 0u);
            } else {
                EXPECT_EQ(result, EC_FAILURE);
                EXPECT_EQ(log.Count("CORE", "ERROR", "Geometry CS4 binds a table of 17 descriptors; 16 fit."), 1);
            }
        }
    }
    // CS2's own constant-buffer table.
    for (const uint32_t buffers : {16U, 17U}) {
        SCOPED_TRACE(buffers);
        slots = {};
        state.setAddresses = {};
        state.setAddresses[uniformSlot] = Table(1, 16);
        slots[uniformSlot] = {1, 0, 1, 0};
        Core::CspcSbdInfo cspc(host);
        ASSERT_TRUE(cspc.locationMaps.Init(10));
        for (uint32_t i = 0; i < buffers; ++i) {
            ASSERT_TRUE(cspc.bufferSizes.PushBack(16));
        }
        std::array<uint8_t, 24> sbd{};
        Core::DirectSbdEncoder encoder(nullptr, sbd.data(), sbd.size(), 0);
        TestSupport::LogLines log;
        const ErrorCode result = Core::BuildCs2SbdGles(encoder, info, cmd, cspc);
        if (buffers == 16) {
            EXPECT_EQ(result, EC_SUCCESS);
            EXPECT_EQ(Field<S::CsharpCount>(sbd.data()), 15u);
        } else {
            EXPECT_EQ(result, EC_FAILURE);
            EXPECT_EQ(log.Count("CORE", "ERROR", "Geometry CS2 program has 17 constant buffers; 16 fit."), 1);
        }
    }
}

}  // namespace
