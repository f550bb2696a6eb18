// The fragment stage over chunk trees built in memory: the descriptors it
// writes (read back by replaying its words into a state image), its
// interpolation and prefetch elements, the point-coordinate patch, the
// blend variants of the GLES flavour and the link of a separate stage.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "umd/desc/cq_format.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/shader/fragment_shader.h"
#include "umd/vulkan/shader/tests/fragment_shader_test_access.h"
#include "umd/vulkan/shader/tests/stage_build.h"

namespace StageTests::FragmentShaderTests {

namespace F = DescLayout::Fsd;
namespace D = DescLayout::Dsd;
namespace I = DescLayout::Isd;
namespace N = DescLayout::Nad;
// Runs chunk trees through the fragment stage and checks the state words, the Info of each variant
// and the error codes that come out. FragmentTree records the wanted shader through chained
// setters and assembles the linked chunks in Root(); Build supplies the program state and the
// previous stage's outputs, and its Init runs the stage. PsoImage replays the written words into a
// byte image, from which Field and ReadNad take single values. Root() hands out pointers into the
// tree's own containers, so the tree has to stay alive and unchanged while the stage reads it.
constexpr unsigned ISD_BASE = P::STATE_BASE_BIT + P::Isd::offset;
constexpr uint32_t SEMANTIC_DEPTH = 0x44;
constexpr uint32_t SEMANTIC_POINT_COORD = 0x29;

// One input of a tree and the varying-table entry that reads it.
struct InputRecord {
    uint32_t location;
    uint8_t components = 4;
    uint32_t semantic = 0;
    uint32_t qualifier = 0;   // interpolation in bits 0-2, storage in 3-5
    uint16_t vgpr = 0;
    uint8_t mask = 0xFF;
    uint32_t kind = 0;
    uint32_t wait = 0;
    // Root() points the table entry straight at this vector in the tree's copy of the record, so
    // it is not copied again.
    std::vector<cmpbe_chunk_VEPF> prefetches = {};
};

// The setters only record what is wanted. Key, flags, code size and register count belong to one
// executable, while varyings, targets, extensions, filter data and resource records are attached
// to all of them alike.
class FragmentTree {
public:
    // The 8 passed to TreeExecutable is the register count that GetEbinInfo later reports, unless
    // Registers() replaces it. The code is a plain fill of 0xC3, so a patched byte stands out.
    FragmentTree& Executable(uint32_t key, uint32_t flags = 0, uint32_t codeBytes = 64)
    {
        m_code.emplace_back(codeBytes, 0xC3);
        m_ebins.push_back(TreeExecutable(key, 8, m_code.back().data(), codeBytes));
        m_ebins.back().flags = flags;
        return *this;
    }
    FragmentTree& Targets(std::vector<cmpbe_chunk_FRTO_entry> targets)
    {
        m_targets = std::move(targets);
        return *this;
    }
    // A colour output of the chunk's output table.
    FragmentTree& ColourOutput(uint32_t location, uint32_t components, uint32_t arrayLength = 0)
    {
        // An array takes one location per element: location 0 with length 2 covers attachments 0
        // and 1.
        m_outputVars.push_back({location, components, arrayLength});
        return *this;
    }
    // The symbol is a one-component record at location 0; only its semantic differs from call to
    // call.
    FragmentTree& OutputSymbol(uint32_t semantic)
    {
        m_outputs.push_back({0, 1, semantic});
        return *this;
    }
    FragmentTree& Input(const InputRecord& input)
    {
        m_inputs.push_back(input);
        return *this;
    }
    // Blend-call records: a call site (kind 7) and code patches (kind 4).
    FragmentTree& BlendCall(bool call, bool patch)
    {
        m_blendCall = call;
        m_blendPatch = patch;
        return *this;
    }
    // The filter's CATF names sampler symbol 0.
    FragmentTree& FilterReuse(uint32_t reuseMode)
    {
        m_catf.reuse_mode = reuseMode;
        // Index 0 is the sampler added by the first Sampler() call, because Root() lists them in
        // call order.
        m_catf.sampler_ref = 0;
        return *this;
    }
    // Changes the executable added last, so an Executable() call has to come first; back() of an
    // empty vector is undefined.
    FragmentTree& Registers(uint32_t count)
    {
        m_ebins.back().register_count = count;
        return *this;
    }
    FragmentTree& Sampler(uint32_t location)
    {
        m_samplerLocations.push_back(location);
        return *this;
    }
    // A resource symbol bound at `binding`, and a record of every
    // executable naming resource symbol `symbol` by the compiler's key.
    FragmentTree& Resource(uint16_t binding)
    {
        m_resourceBindings.push_back(binding);
        return *this;
    }
    // `symbol` counts the Resource() calls from 0, not their bindings: after
    // Resource(9).Resource(3), symbol 1 is the one bound at 3.
    FragmentTree& ResourceRecord(uint32_t symbol, uint32_t key)
    {
        cmpbe_chunk_RLOC record{};
        record.symbol_index = symbol;
        record.key = key;
        m_relocs.push_back(record);
        return *this;
    }

    // Works from the leaves up: symbols, table entries and extensions first, then the executables
    // that point at them, then the containers. Each vector is filled before its data() is taken,
    // because growing it could move the elements. A second call rebuilds the derived lists, which
    // ends the validity of pointers taken from the first.
    const cmpbe_chunk_DBS2& Root()
    {
        m_symbols.clear();
        // Inputs and outputs draw their scalars from this one pool, so it is emptied here and not
        // again between the two loops.
        m_scalars.clear();
        for (const InputRecord& in : m_inputs) {
            m_symbols.push_back(Symbol(in.location, in.components, in.semantic, in.qualifier));
        }
        m_outputSymbols.clear();
        for (const InputRecord& out : m_outputs) {
            m_outputSymbols.push_back(Symbol(out.location, out.components, out.semantic, 0));
        }
        m_entries.clear();
        for (size_t i = 0; i < m_inputs.size(); ++i) {
            const InputRecord& in = m_inputs[i];
            cmpbe_chunk_VARY_entry e{};
            // Entry i names symbol i, which holds because both loops walk m_inputs in the same
            // order.
            e.symbol_index = static_cast<uint16_t>(i);
            e.component_mask = in.mask;
            e.vgpr = in.vgpr;
            e.kind = in.kind;
            e.wait_class = in.wait;
            e.prefetch_count = static_cast<uint8_t>(in.prefetches.size());
            e.prefetches = in.prefetches.empty() ? nullptr : in.prefetches.data();
            m_entries.push_back(e);
        }
        m_vary = {};
        m_vary.count = static_cast<uint8_t>(m_entries.size());
        // An empty table is given as a count of 0 and a null pointer, as data() of an empty vector
        // need not be null.
        m_vary.entries = m_entries.empty() ? nullptr : m_entries.data();
        m_frto = {static_cast<uint32_t>(m_targets.size()), 0, m_targets.empty() ? nullptr : m_targets.data()};
        // Call site: stride at byte 4, first offset at byte 8.
        m_callWords = {0, 0x100, 0x40};
        // Patches: one in the code's last word ORs a marker in, one applies
        // nothing.  The copy is 8 bytes past the furthest patch.
        m_patchBytes.assign(40, 0);
        // The patch offset 56 is 64 - 8, the last 8-byte word of an executable with the default
        // code size. The variant test finds the 0x5A there again.
        const uint32_t patch[5] = {56, 0xFFFFFFFF, 0xFFFFFFFF, 0x5A, 0};
        const uint32_t none[5] = {0xFFFFFFFF, 0, 0, 0, 0};
        std::memcpy(m_patchBytes.data(), patch, sizeof(patch));
        // A record is five 32-bit words, 20 bytes, so the second one starts at byte 20 and the two
        // fill the 40 bytes exactly.
        std::memcpy(m_patchBytes.data() + 20, none, sizeof(none));
        m_extensions.clear();
        if (m_blendPatch) {
            m_extensions.push_back({Core::EXTN_KIND_BLEND_PATCH, 2, 0, m_patchBytes.data()});
        }
        if (m_blendCall) {
            m_extensions.push_back(
                {Core::EXTN_KIND_BLEND_CALL, 3, 0, reinterpret_cast<const uint8_t*>(m_callWords.data())});
        }
        // The pointers are set anew on each call, since the lists they refer to were just rebuilt
        // and may have moved.
        for (cmpbe_chunk_EBIN& ebin : m_ebins) {
            ebin.varyings = &m_vary;
            ebin.render_targets = &m_frto;
            ebin.extension_count = static_cast<uint32_t>(m_extensions.size());
            ebin.extensions = m_extensions.empty() ? nullptr : m_extensions.data();
            ebin.catf = &m_catf;
            ebin.reloc_count = static_cast<uint32_t>(m_relocs.size());
            ebin.relocs = m_relocs.empty() ? nullptr : m_relocs.data();
        }
        m_resources.clear();
        for (uint16_t binding : m_resourceBindings) {
            cmpbe_chunk_SYMB symbol{};
            symbol.flags = 1;
            symbol.binding = binding;
            m_resources.push_back(symbol);
        }
        m_samplers.clear();
        for (uint32_t location : m_samplerLocations) {
            cmpbe_chunk_SYMB symbol{};
            symbol.location = location;
            m_samplers.push_back(symbol);
        }
        m_cfra = {};
        m_cfra.common.samplers = {static_cast<uint32_t>(m_samplers.size()), 0,
                                  m_samplers.empty() ? nullptr : m_samplers.data()};
        m_cfra.common.uniforms = {static_cast<uint32_t>(m_resources.size()), 0,
                                  m_resources.empty() ? nullptr : m_resources.data()};
        m_cfra.common.inputs = {static_cast<uint32_t>(m_symbols.size()), 0, m_symbols.data()};
        m_cfra.common.outputs = {static_cast<uint32_t>(m_outputSymbols.size()), 0, m_outputSymbols.data()};
        m_cfra.common.ebin_count = static_cast<uint32_t>(m_ebins.size());
        m_cfra.common.ebins = m_ebins.empty() ? nullptr : m_ebins.data();
        m_cfra.output_var_count = static_cast<uint32_t>(m_outputVars.size());
        m_cfra.output_vars = m_outputVars.empty() ? nullptr : m_outputVars.data();
        // All other members of the root stay zero, so the tree describes a fragment stage and
        // nothing else.
        m_root = {};
        m_root.fragment = &m_cfra;
        return m_root;
    }

private:
    // The qualifier travels in the scalar, while semantic, location and component count are handed
    // to ScalarSymbol beside it.
    cmpbe_chunk_SYMB Symbol(uint32_t location, uint8_t components, uint32_t semantic, uint32_t qualifier)
    {
        cmpbe_chunk_scalar scalar{};
        scalar.aux_qualifier = qualifier;
        return ScalarSymbol(m_scalars, scalar, components, semantic, static_cast<uint16_t>(location), location * 4);
    }

    // A deque, so that adding another executable leaves the earlier code buffers in place for the
    // EBINs that point at them.
    std::deque<std::vector<uint8_t>> m_code;
    std::vector<cmpbe_chunk_EBIN> m_ebins;
    std::vector<InputRecord> m_inputs;
    std::vector<InputRecord> m_outputs;
    std::vector<cmpbe_chunk_FOUT> m_outputVars;
    std::vector<cmpbe_chunk_FRTO_entry> m_targets;
    std::vector<cmpbe_chunk_SYMB> m_symbols;
    std::vector<cmpbe_chunk_SYMB> m_outputSymbols;
    // Also a deque: appending does not change the address of the scalars already in it.
    std::deque<cmpbe_chunk_scalar> m_scalars;
    std::vector<cmpbe_chunk_VARY_entry> m_entries;
    cmpbe_chunk_VARY m_vary{};
    cmpbe_chunk_FRTO m_frto{};
    std::vector<uint32_t> m_callWords;
    std::vector<uint8_t> m_patchBytes;
    std::vector<cmpbe_chunk_EXTN> m_extensions;
    bool m_blendCall = false;
    bool m_blendPatch = false;
    cmpbe_chunk_CATF m_catf{};
    std::vector<uint32_t> m_samplerLocations;
    std::vector<cmpbe_chunk_SYMB> m_samplers;
    std::vector<uint16_t> m_resourceBindings;
    std::vector<cmpbe_chunk_SYMB> m_resources;
    std::vector<cmpbe_chunk_RLOC> m_relocs;
    cmpbe_chunk_CFRA m_cfra{};
    cmpbe_chunk_DBS2 m_root{};
};

// One fragment stage build, and the previous stage's outputs.
struct Build : StageBuild<Core::FragmentShader, Core::FragmentShader::Encoder> {
    // The defaults give a Vulkan program linked as a whole. The state is wired up with pointers to
    // members of this same object, so a copied Build would still refer to the original. `outputs`
    // can use `host` because the base class is constructed first.
    explicit Build(Core::ApiMode mode = Core::ApiMode::VULKAN, bool separate = false)
        : StageBuild(mode), outputs(host)
    {
        program.separable = separate;
        state.subpassFacts = &subpass;
        extra.stateInfo = &state;
        UseVariantRecords();
        extra.outputs = &outputs;
    }

    // A previous-stage output of `components` at location, `offset`
    // components into the PEB's varyings.
    void PreviousOutput(uint16_t location, uint32_t offset, uint8_t components = 4, uint32_t semantics = 0)
    {
        Core::Variable v;
        v.semantics = semantics;
        v.location = location;
        v.offset = offset;
        v.scalarType.component_count = components;
        // A failing ASSERT leaves only this method; the calling test carries on with the failure
        // recorded.
        ASSERT_TRUE(outputs.PushBack(v));
    }

    Core::CompileSubpassFacts subpass;
    Core::VariableVector outputs;
};

// Whether the words hold a SetDesc instruction at the bit, of any width.
bool Writes(const Utils::Vector<unsigned int>& words, unsigned bit)
{
    // The list also holds one-word group headers, so entries do not start at multiples of three
    // and each word is compared. The width is part of an instruction's first word, hence the inner
    // loop over all 64 possible widths.
    for (uint64_t i = 0; i < words.Size(); ++i) {
        for (unsigned width = 1; width <= 64; ++width) {
            if (words[i] == Core::CQ::SetDescWords(bit, width, 0U)[0]) {
                return true;
            }
        }
    }
    return false;
}

// One interpolation element as the tests compare it. `size` is the real number of components.
struct NadRead {
    uint64_t index;
    uint64_t size;
    uint64_t mode;
    uint64_t location;
    uint64_t vgprSize;
    uint64_t wait;
};

NadRead ReadNad(const std::vector<uint8_t>& pso, unsigned i)
{
    // ElementSize is stored less one, so a stored 1 is returned as 2.
    const unsigned base = GpuIsdGetNadArrayElemOffset(i, ISD_BASE);
    return {Field<N::AttrIndex>(pso, base),          Field<N::ElementSize>(pso, base) + 1,
            Field<N::InterpolationMode>(pso, base),  Field<N::InterpolationLocation>(pso, base),
            Field<N::TargetVgprSize>(pso, base),     Field<N::WaitStationFlag>(pso, base)};
}

constexpr VkFormat WIDE = VK_FORMAT_R32G32B32A32_SFLOAT;
constexpr VkFormat NARROW = VK_FORMAT_R8G8B8A8_UNORM;

// ---- outputs and the stage descriptor ------------------------------------------------------

TEST(FragmentShaderOutputs, OutputSizeRenderTargetsAndTheStageSwitch)
{
    struct Case {
        const char* name;
        uint32_t flags;
        std::vector<uint32_t> targets;
        bool depth;
        VkFormat target0;
        bool fsOn;
        // A running stage without outputs still has a size: 2, 4 with wide
        // warps, in both descriptors and the Info.
        uint32_t outputSize;
        uint32_t rtMask;
        uint32_t pixelKill;
    };
    // Flag 0x2 makes a stage without outputs run and sets the pixel kill; 0x200 selects wide
    // warps, which doubles the minimum size from 2 to 4. With two targets and depth, a wide format
    // in target 0 raises the size from 10 to 14.
    const Case cases[] = {
        {"no outputs, no flags", 0, {}, false, NARROW, false, 0, 0, 0},
        {"discard only", 0x2, {}, false, NARROW, true, 2, 0, 1},
        {"discard, wide warps", 0x202, {}, false, NARROW, true, 4, 0, 1},
        {"two targets, one wide, depth, wide warps", 0x200, {0, 1}, true, WIDE, true, 14, 0b11, 0},
        {"two narrow targets, depth, wide warps", 0x200, {0, 1}, true, NARROW, true, 10, 0b11, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentTree tree;
        tree.Executable(0, c.flags);
        std::vector<cmpbe_chunk_FRTO_entry> targets;
        for (uint32_t t : c.targets) {
            targets.push_back({t, 0, 0});
        }
        tree.Targets(targets);
        if (c.depth) {
            // Depth is announced by an output symbol, not by an entry in the render target table,
            // so the target mask does not count it.
            tree.OutputSymbol(SEMANTIC_DEPTH);
        }
        Build b;
        // The formats have to be set before Init, which works out the output size from them.
        b.subpass.colorFormats[0] = c.target0;
        b.subpass.colorFormats[1] = NARROW;
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        // The second argument fills the image first, so a field that was not written reads as 0
        // here. That is why Writes() has to tell an absent FsOn from one written as 0.
        const std::vector<uint8_t> pso = PsoImage(b.stageWords, 0);
        const Core::FragmentShader::Info& info = b.stage.GetInfo(0);
        EXPECT_EQ(info.fsEnabled, c.fsOn ? 1 : 0);
        EXPECT_EQ(Writes(b.stageWords, F::STATE_BASE_BIT), c.fsOn) << "FsOn is written only for a running stage";
        EXPECT_EQ(Field<F::FsOn>(pso, F::STATE_BASE_BIT), c.fsOn ? 1u : 0u);
        EXPECT_EQ(Field<F::OutputSize>(pso, F::STATE_BASE_BIT), c.outputSize);
        EXPECT_EQ(Field<D::FsOutputSize>(pso, D::STATE_BASE_BIT), c.outputSize);
        EXPECT_EQ(Field<F::RtMask>(pso, F::STATE_BASE_BIT), c.rtMask);
        EXPECT_EQ(Field<D::PixelKillEnable>(pso, D::STATE_BASE_BIT), c.pixelKill);
        EXPECT_EQ(info.outputSize, c.outputSize);
        if (c.fsOn) {
            EXPECT_NE(Field<F::Pc>(pso, F::STATE_BASE_BIT), 0u);
            EXPECT_EQ(Field<F::SimdMode>(pso, F::STATE_BASE_BIT), (c.flags & 0x200) != 0 ? 1u : 0u);
            // TotalSize is stored less one: 3 for wide warps and 1 otherwise.
            EXPECT_EQ(Field<F::TotalSize>(pso, F::STATE_BASE_BIT) + 1, (c.flags & 0x200) != 0 ? 4u : 2u);
        }
    }
}

// PatchOutputSize corrects the built size to the formats of the draw. The stage is built with two
// narrow targets and gets 10; at the draw target 1 is wide, and both descriptors have to show the
// larger size.
TEST(FragmentShaderOutputs, PatchOutputSizeAddsTheWideTargetsOfTheDrawsFormats)
{
    FragmentTree tree;
    tree.Executable(0, 0x200).Targets({{0, 0, 0}, {1, 0, 0}}).OutputSymbol(SEMANTIC_DEPTH);
    Build b;
    b.subpass.colorFormats[0] = NARROW;
    b.subpass.colorFormats[1] = NARROW;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    ASSERT_EQ(b.stage.GetInfo(0).outputSize, 10u);
    // The six formats not named are zero, which is VK_FORMAT_UNDEFINED.
    const VkFormat formats[8] = {NARROW, WIDE};
    // Into an image (target 2) and as instructions (target 1): 10 + 2 x 2.
    std::vector<uint8_t> image(P::BYTES, 0);
    Core::PayloadEncoder<2, Core::CommandPayloads> direct(nullptr, image.data(), image.size(), PSO_BASE);
    // A bit set beforehand shows that the dirty bits are ORed in and not assigned: 0x100 becomes
    // 0x40103.
    uint32_t dirty = 0x100;
    b.stage.PatchOutputSize(direct, 0, formats, dirty);
    EXPECT_EQ(Field<F::OutputSize>(image, F::STATE_BASE_BIT), 14u);
    EXPECT_EQ(Field<D::FsOutputSize>(image, D::STATE_BASE_BIT), 14u);
    EXPECT_EQ(dirty, 0x100u | 0x40003u);
    Core::HostMemAllocator host;
    Utils::Vector<unsigned int> words(host);
    Core::CommandPayloads list(words);
    Core::FragmentShader::Encoder encoder(&list);
    encoder.BeginSetDesc(0);
    b.stage.PatchOutputSize(encoder, 0, formats, dirty);
    encoder.EndSetDesc();
    // One group header from BeginSetDesc and two instructions of three words each.
    ASSERT_EQ(words.Size(), 7u);
    const std::array<uint32_t, 3> dsd = Core::CQ::SetDescWords(D::STATE_BASE_BIT + D::FsOutputSize::offset, 7, 14U);
    const std::array<uint32_t, 3> fsd = Core::CQ::SetDescWords(F::STATE_BASE_BIT + F::OutputSize::offset, 7, 14U);
    EXPECT_EQ((std::vector<uint32_t>{words[1], words[2], words[3], words[4], words[5], words[6]}),
              (std::vector<uint32_t>{dsd[0], dsd[1], dsd[2], fsd[0], fsd[1], fsd[2]}))
        << "Dsd first, then Fsd";

    // A stage that does not run writes nothing.
    FragmentTree off;
    off.Executable(0);
    Build quiet;
    ASSERT_EQ(quiet.Init(off.Root()), EC_SUCCESS);
    uint32_t untouched = 0;
    // Filled with 0xAB rather than 0, so that even a written zero would show up in the comparison.
    std::vector<uint8_t> clean(P::BYTES, 0xAB);
    Core::PayloadEncoder<2, Core::CommandPayloads> none(nullptr, clean.data(), clean.size(), PSO_BASE);
    quiet.stage.PatchOutputSize(none, 0, formats, untouched);
    EXPECT_EQ(untouched, 0u);
    EXPECT_EQ(clean, std::vector<uint8_t>(P::BYTES, 0xAB));
}

// When the two counts together pass the limit, the fragment stage keeps its own and writes 0 over
// the vertex stage's. Otherwise it leaves the vertex field alone.
TEST(FragmentShaderOutputs, TheVertexStagesBlocksGiveWayWhenBothExceedTheLimit)
{
    // 200 vertex blocks: 57 more exceed 256, 56 do not.
    for (const uint32_t blocks : {57u, 56u}) {
        SCOPED_TRACE(blocks);
        FragmentTree tree;
        // A block is 32 bytes, so 57 blocks are 1824 bytes of code.
        tree.Executable(0, 0x2, blocks * 32);
        Build b;
        b.extra.renderingIbCount = 200;
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        // The 0xFF fill separates a vertex count that was not touched (0xFF) from one that was
        // written as 0.
        const std::vector<uint8_t> pso = PsoImage(b.stageWords, 0xFF);
        EXPECT_EQ(Field<F::IbCount>(pso, F::STATE_BASE_BIT), blocks);
        const uint64_t vsd = Field<DescLayout::Vsd::IbCount>(pso, DescLayout::Vsd::STATE_BASE_BIT);
        EXPECT_EQ(vsd, blocks == 57 ? 0u : 0xFFu);
    }
}

TEST(FragmentShaderOutputs, ColourMasksFollowTheOutputsAndReachTheBlendState)
{
    // Stands in for the blend state. The callback gets it back as an untyped pointer, counts its
    // calls and keeps the masks of the last one.
    struct Seen {
        int calls = 0;
        unsigned char masks[8] = {};
    } seen;
    Core::FragmentBlendLink link;
    link.blend = &seen;
    link.attachmentCount = 2;
    link.updateMrtFsColorMask = [](void* blend, const unsigned char (&masks)[8]) {
        auto* s = static_cast<Seen*>(blend);
        ++s->calls;
        std::memcpy(s->masks, masks, sizeof(masks));
    };
    FragmentTree tree;
    tree.Executable(0).Targets({{0, 0, 0}}).ColourOutput(0, 3);
    Build b;
    b.extra.blendLink = &link;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    const Core::FragmentShader::Info& info = b.stage.GetInfo(0);
    // One bit per component: three components give 0b111. Attachment 1 has no output and gets 0.
    EXPECT_EQ(info.colourMasks[0], 0x7);
    EXPECT_EQ(info.colourMasks[1], 0);
    EXPECT_EQ(info.colourMaskChanged, 1);
    EXPECT_TRUE(b.program.blendMaskUpdated);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.masks[0], 0x7);
    EXPECT_EQ(seen.masks[1], 0);

    // Four components on every written attachment change nothing.
    FragmentTree full;
    full.Executable(0).Targets({{0, 0, 0}, {1, 0, 0}}).ColourOutput(0, 4, 2);
    // The same link is used again, so the count of 1 checked at the end proves that this build did
    // not call back.
    Build all;
    all.extra.blendLink = &link;
    ASSERT_EQ(all.Init(full.Root()), EC_SUCCESS);
    EXPECT_EQ(all.stage.GetInfo(0).colourMaskChanged, 0);
    EXPECT_EQ(seen.calls, 1);
}

TEST(FragmentShaderRefusals, MalformedChunksAreRefusedWithThree)
{
    // Each case shapes an empty tree through its function. A function that does nothing leaves an
    // executable count of 0 and a null list, which Init has to refuse.
    struct Case {
        const char* name;
        void (*shape)(FragmentTree&);
    };
    const Case cases[] = {
        {"no executable", [](FragmentTree&) {}},
        // Locations 6 to 9 of an eight-attachment mask array.
        {"array output past the last attachment", [](FragmentTree& t) { t.Executable(0).ColourOutput(6, 4, 4); }},
        {"output at location 8", [](FragmentTree& t) { t.Executable(0).ColourOutput(8, 4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentTree tree;
        c.shape(tree);
        Build b;
        EXPECT_EQ(b.Init(tree.Root()), EC_FAILURE);
    }
}

// ---- varyings ----------------------------------------------------------------------

TEST(FragmentShaderVaryings, AnEmptyTableGetsOneConstantAttribute)
{
    // A running stage without inputs still gets an interpolation element, and it is counted as a
    // normal attribute like a real one.
    FragmentTree tree;
    tree.Executable(0, 0x2);
    Build b;
    // With no W or other special component in front, the 8 arrives unchanged in NumPebComp.
    b.extra.outputBytes[0] = 8;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    const std::vector<uint8_t> pso = PsoImage(b.stageWords);
    const NadRead nad = ReadNad(pso, 0);
    // 0x80 is 128, the index that PatchAttrIndex also gives a point coordinate that is no longer
    // in the PEB.
    EXPECT_EQ(nad.index, 0x80u);
    EXPECT_EQ(nad.size, 2u);
    EXPECT_EQ(nad.mode, 1u);
    EXPECT_EQ(nad.location, 0u);
    EXPECT_EQ(nad.vgprSize, 1u);
    EXPECT_EQ(nad.wait, 1u);
    EXPECT_EQ(Field<I::NumNormalAttr>(pso, ISD_BASE), 1u);
    EXPECT_EQ(Field<F::NumWs1Attr>(pso, F::STATE_BASE_BIT), 1u);
    EXPECT_EQ(Field<I::NumPebComp>(pso, ISD_BASE), 8u);
    EXPECT_EQ(Field<D::NormalAttrEnable>(pso, D::STATE_BASE_BIT), 1u);
    EXPECT_EQ(b.stage.GetInfo(0).nadCount, 1);
    EXPECT_EQ(b.stage.GetSpData().noVaryings, 1);
}

TEST(FragmentShaderVaryings, WAndThePointCoordinateLeaveThePebForTriangles)
{
    // A perspective varying reads output offset 4; the point coordinate
    // sits behind W.
    FragmentTree tree;
    // The two inputs are listed in descending register order, so the checks below also show that
    // the elements are sorted by register.
    tree.Executable(0, 0x2)
        .Input({.location = 0, .components = 4, .vgpr = 8})
        .Input({.location = 1, .components = 2, .semantic = SEMANTIC_POINT_COORD, .vgpr = 4});
    Build b;
    b.PreviousOutput(0, 4);
    b.extra.outputBytes[0] = 8;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    const Core::FragmentShader::Info& info = b.stage.GetInfo(0);
    // W takes one component and the point coordinate two. They come first in the PEB, W at 0 and
    // the point coordinate at 1 and 2, so ordinary varyings start at 3.
    EXPECT_EQ(info.pebSpecialCount, 3);
    EXPECT_EQ(info.pointCoordPebIndex, 1);
    ASSERT_EQ(info.nadCount, 2);
    const std::vector<uint8_t> built = PsoImage(b.stageWords);
    EXPECT_EQ(ReadNad(built, 0).index, 1u) << "the point coordinate, lowest register first";
    EXPECT_EQ(ReadNad(built, 1).index, 7u) << "3 special components + offset 4";
    EXPECT_EQ(Field<I::WInPeb>(built, ISD_BASE), 1u);
    EXPECT_EQ(Field<I::PointCoordInPeb>(built, ISD_BASE), 1u);
    // 8 from outputBytes plus the 3 special components.
    EXPECT_EQ(Field<I::NumPebComp>(built, ISD_BASE), 11u);

    // Triangles: the point coordinate becomes 128, indices from 3 drop by 2.
    Utils::Vector<unsigned int> words(b.host);
    Core::CommandPayloads list(words);
    Core::FragmentShader::Encoder encoder(&list);
    encoder.BeginSetDesc(0);
    b.stage.PatchAttrIndex(encoder, false, 0);
    encoder.EndSetDesc();
    // This image is replayed from the patch's words alone, without the built state underneath.
    const std::vector<uint8_t> patched = PsoImage(words);
    EXPECT_EQ(ReadNad(patched, 0).index, 128u);
    EXPECT_EQ(ReadNad(patched, 1).index, 5u);
    EXPECT_EQ(Field<I::PointCoordInPeb>(patched, ISD_BASE), 0u);
    EXPECT_EQ(Field<I::NumPebComp>(patched, ISD_BASE), 9u);
    // The component count is held in two descriptors and the patch has to change both: 11 - 2 = 9.
    EXPECT_EQ(Field<DescLayout::Rsd::NumPebComp>(patched, DescLayout::Rsd::STATE_BASE_BIT), 9u);

    // Points in Vulkan: the built layout already holds the coordinate.
    Utils::Vector<unsigned int> none(b.host);
    Core::CommandPayloads noneList(none);
    Core::FragmentShader::Encoder noneEncoder(&noneList);
    b.stage.PatchAttrIndex(noneEncoder, true, 0);
    EXPECT_EQ(none.Size(), 0u);
}

TEST(FragmentShaderVaryings, ALinearWIsMatchedUnderTheLinearLabel)
{
    // The previous stage writes a W at PEB offset 4; its range reaches the
    // perspective mask only when the fragment W is matched to it.
    constexpr uint32_t W = 0x51;
    // The label under which a W with the linear qualifier is looked up, although the tree declares
    // it as 0x51 like any other W.
    constexpr uint32_t LINEAR_W = 0xD4;
    struct Case {
        const char* name;
        uint32_t qualifier;
        uint32_t outputSemantic;
        bool matched;
    };
    // The qualifier picks the label: 1 looks for 0xD4 and 0 for 0x51. The crossed pairs therefore
    // find no output and leave the mask at 0.
    const Case cases[] = {
        {"linear W, linear-W output", 1, LINEAR_W, true},
        {"linear W, plain-W output", 1, W, false},
        {"perspective W, plain-W output", 0, W, true},
        {"perspective W, linear-W output", 0, LINEAR_W, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentTree tree;
        tree.Executable(0, 0x2).Input({.location = 0, .components = 1, .semantic = W, .qualifier = c.qualifier});
        Build b;
        b.PreviousOutput(0, 4, 4, c.outputSemantic);
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        const std::vector<uint8_t> pso = PsoImage(b.stageWords);
        const uint64_t persp = Field<DescLayout::Rsd::RvsPerspAttrMask>(pso, DescLayout::Rsd::STATE_BASE_BIT);
        // Offset 4 with four components covers components 4 to 7, the second group of four, hence
        // bit 1.
        EXPECT_EQ(persp, c.matched ? Gpu::RsdVaryingMask(0b10) : 0u);
        // Either label is the W slot.
        EXPECT_EQ(Field<I::WInPeb>(pso, ISD_BASE), 1u);
        EXPECT_EQ(ReadNad(pso, 0).index, 0u);
    }
    // The compiler's container keeps its own label.
    FragmentTree tree;
    tree.Executable(0, 0x2).Input({.location = 0, .components = 1, .semantic = W, .qualifier = 1});
    // The reference leads into the tree's own chunks. Reading the symbol back after Init shows
    // that the relabelling was not done in the caller's data.
    const cmpbe_chunk_DBS2& root = tree.Root();
    Build b;
    ASSERT_EQ(b.Init(root), EC_SUCCESS);
    EXPECT_EQ(root.fragment->common.inputs.symbols[0].semantics, W);
}

// n inputs of two components, each reading its own output two components
// after the last, all perspective.
void PairedInputs(FragmentTree& tree, Build& b, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        // Registers and PEB offsets both advance by two, so inputs 0 and 1 are neighbours in both
        // and can become one element of four components.
        tree.Input({.location = i, .components = 2, .vgpr = static_cast<uint16_t>(i * 2)});
        b.PreviousOutput(static_cast<uint16_t>(i), i * 2, 2);
    }
}

// Merging starts only when the inputs would not fit: 40 become 20 elements of four components,
// while 32 stay as they are. With W at index 0, the second element begins at 1 + 4 = 5 when merged
// and at 1 + 2 = 3 when not.
TEST(FragmentShaderVaryings, GlesMergesPairsOnlyPastThirtyTwoInputs)
{
    struct Case {
        uint32_t inputs;
        uint32_t elements;
        uint64_t firstSize;
    };
    for (const Case& c : {Case{40, 20, 4}, Case{32, 32, 2}}) {
        SCOPED_TRACE(c.inputs);
        FragmentTree tree;
        tree.Executable(0, 0x2);
        Build b(Core::ApiMode::GLES);
        PairedInputs(tree, b, c.inputs);
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        const std::vector<uint8_t> pso = PsoImage(b.stageWords);
        EXPECT_EQ(b.stage.GetInfo(0).nadCount, c.elements);
        EXPECT_EQ(Field<I::NumNormalAttr>(pso, ISD_BASE), c.elements);
        EXPECT_EQ(ReadNad(pso, 0).size, c.firstSize);
        EXPECT_EQ(ReadNad(pso, 1).index, c.elements == 20 ? 5u : 3u) << "W, then the pairs";
    }
}

// The default build is Vulkan, where pairs are not merged, so the 33rd element with index 32 has
// no place.
TEST(FragmentShaderVaryings, MoreThanThirtyTwoElementsAreRefused)
{
    FragmentTree tree;
    tree.Executable(0, 0x2);
    Build b;
    PairedInputs(tree, b, 33);
    // Has to exist before Init runs, so that the warning is logged during its lifetime. The text
    // is compared as the driver spells it.
    TestSupport::LogLines log;
    EXPECT_EQ(b.Init(tree.Root()), EC_FAILURE);
    EXPECT_EQ(log.Count("CORE", "WARNING", "nadIndex is invalid the vaule is [32]"), 1);
}

// A prefetch that writes four components; callers vary only its register, texture and sampler.
cmpbe_chunk_VEPF Fetch(uint16_t vgpr, uint32_t texture, uint32_t sampler)
{
    cmpbe_chunk_VEPF f{};
    // The stage translates this value: a 1 here is found as 5 in the descriptor's SampleOp.
    f.sample_op = 1;
    f.texture_index = texture;
    f.sampler_index = sampler;
    f.vgpr = vgpr;
    f.write_mask = 0xF;
    // Wait class 2 is what makes these elements count in NumWs2Attr.
    f.wait_class = 2;
    return f;
}

// Prefetched textures and samplers are reported as a window, a first index and a count, and each
// element stores its distance from the start. Both the number of prefetches and the width of the
// window are limited.
TEST(FragmentShaderVaryings, PrefetchesFillTheirWindowAndStopAtEight)
{
    struct Case {
        const char* name;
        uint32_t fetches;
        uint32_t textureStep;
        ErrorCode result;
    };
    // In the last case two prefetches are few enough, but their textures 3 and 19 lie 16 apart,
    // and that distance is refused.
    const Case cases[] = {
        {"eight", 8, 1, EC_SUCCESS},
        {"nine", 9, 1, EC_FAILURE},
        {"descriptors sixteen apart", 2, 16, EC_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentTree tree;
        tree.Executable(0, 0x2);
        InputRecord in{.location = 0, .components = 4, .vgpr = 0};
        for (uint32_t i = 0; i < c.fetches; ++i) {
            // Registers advance by four because each prefetch writes four components. Textures
            // start at 3 and samplers at 5, so an offset cannot be mistaken for an absolute index.
            in.prefetches.push_back(Fetch(static_cast<uint16_t>(4 * i), 3 + c.textureStep * i, 5 + i));
        }
        tree.Input(in);
        Build b;
        b.PreviousOutput(0, 0);
        ASSERT_EQ(b.Init(tree.Root()), c.result);
        if (c.result != EC_SUCCESS) {
            continue;
        }
        const Core::FragmentShader::Info& info = b.stage.GetInfo(0);
        const std::vector<uint8_t> pso = PsoImage(b.stageWords);
        EXPECT_EQ(info.pfdCount, 8);
        EXPECT_EQ(Field<I::NumPrefetchAttr>(pso, ISD_BASE), 8u);
        // Textures 3 to 10 make a window of 8. Samplers 5 to 12 start from the even index 4, so
        // their window holds 9.
        EXPECT_EQ(info.prefetchResources.textureIndex, 3u);
        EXPECT_EQ(info.prefetchResources.textureCount, 8u);
        EXPECT_EQ(info.prefetchResources.samplerIndex, 4u) << "5 rounded down to even";
        EXPECT_EQ(info.prefetchResources.samplerCount, 9u);
        EXPECT_EQ(Field<F::NumWs2Attr>(pso, F::STATE_BASE_BIT), 8u);
        EXPECT_EQ(Field<D::PrefetchAttrEnable>(pso, D::STATE_BASE_BIT), 1u);
        // The last prefetch uses texture 10 and sampler 12. Relative to the window starts these
        // are 10 - 3 = 7 and 12 - 4 = 8.
        const unsigned last = GpuIsdGetPfdArrayElemOffset(7, ISD_BASE);
        EXPECT_EQ(Field<DescLayout::Pfd::Tsharp>(pso, last), 7u);
        EXPECT_EQ(Field<DescLayout::Pfd::Ssharp>(pso, last), 8u);
        EXPECT_EQ(Field<F::AllowPfOnlyVirtualRelease>(pso, F::STATE_BASE_BIT), 1u) << "only prefetched inputs";
        EXPECT_EQ(Field<DescLayout::Pfd::SampleOp>(pso, last), 5u);
    }
}

TEST(FragmentShaderVaryings, GlesPrefetchesBoundLaterAreFoundByTheirResourcesBinding)
{
    // Three prefetches whose resource is bound later, by compiler keys 40,
    // 41 and 42.  Resource records name keys 40 and 42 with resource
    // symbols bound at 9 and 3; key 41 has no record, and a record of key 43
    // names no prefetch.
    FragmentTree tree;
    tree.Executable(0, 0x2);
    InputRecord in{.location = 0, .components = 4, .vgpr = 0};
    for (uint32_t i = 0; i < 3; ++i) {
        cmpbe_chunk_VEPF fetch = Fetch(static_cast<uint16_t>(4 * i), 2, 4);
        fetch.imm_kind = 1;
        fetch.imm_value = 40 + i;
        in.prefetches.push_back(fetch);
    }
    // The third record names symbol 0 once more under a key that no prefetch has; it must not
    // disturb the entry for binding 9.
    tree.Input(in).Resource(9).Resource(3).ResourceRecord(0, 40).ResourceRecord(1, 42).ResourceRecord(0, 43);
    // Both modes read the same tree, so the difference in the result comes from the mode alone.
    for (const Core::ApiMode mode : {Core::ApiMode::GLES, Core::ApiMode::VULKAN}) {
        SCOPED_TRACE(mode == Core::ApiMode::GLES ? "GLES" : "Vulkan");
        Build b(mode);
        b.PreviousOutput(0, 0);
        ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
        // Binding to prefetch slot. Key 40 leads to symbol 0, binding 9 and slot 0; key 42 leads
        // to symbol 1, binding 3 and slot 2. Slot 1 has key 41 and stays out of the map.
        const std::map<uint32_t, uint32_t> expected =
            mode == Core::ApiMode::GLES ? std::map<uint32_t, uint32_t>{{9, 0}, {3, 2}} : std::map<uint32_t, uint32_t>{};
        EXPECT_EQ(b.stage.GetInfo(0).bindingToPfd, expected);
    }
}

// ---- blend variants ----------------------------------------------------------------

// Whether the record's state words end with the four-field override.
void ExpectBlendOverride(const Core::ProgramVariantBuildInfo& record, uint64_t pc)
{
    // Replaying keeps the last write to a field, so the image shows the override and not the
    // values the stage wrote before it. The 0xFF fill exposes a field that was not written at all.
    const std::vector<uint8_t> pso = PsoImage(record.psoPayloads, 0xFF);
    EXPECT_EQ(Field<F::IbCount>(pso, F::STATE_BASE_BIT), 0u);
    // The field takes the low 32 bits of the address, so the expected value is cut to the same
    // width.
    EXPECT_EQ(Field<F::Pc>(pso, F::STATE_BASE_BIT), pc & 0xFFFFFFFF);
    // Status 2 and 3 mark the records that call the blend shader; only these enable loading the
    // tile.
    EXPECT_EQ(Field<D::LoadCmdEnable>(pso, D::STATE_BASE_BIT), record.status >= 2 ? 1u : 0u);
    EXPECT_EQ(Field<I::LoadTileEnable>(pso, ISD_BASE), record.status >= 2 ? 1u : 0u);
}

// The calling record takes its source's status plus 2, so the plain record 1 gets a partner with
// status 3. The source's Info holds the patched code copy and the call site that the partner uses.
TEST(FragmentShaderBlendVariants, GlesBuildsThePlainAndTheCallingRecord)
{
    FragmentTree tree;
    tree.Executable(0, 0x2).BlendCall(true, true);
    Build b(Core::ApiMode::GLES);
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    ASSERT_EQ(b.features.Count(0), 2u);
    EXPECT_EQ(b.features.At(0, 0).status, 1u);
    EXPECT_EQ(b.features.At(0, 1).status, 3u);
    const Core::FragmentShader::Info& plain = b.stage.GetInfo(Core::GetFeatureKey(0, 1));
    const Core::FragmentShader::Info& calling = b.stage.GetInfo(Core::GetFeatureKey(0, 3));
    ASSERT_NE(plain.blendCodeBuffer, 0u);
    EXPECT_EQ(plain.blendCallOffset, 0x40u);
    EXPECT_EQ(plain.blendCallStride, 0x100u);
    ExpectBlendOverride(b.features.At(0, 0), plain.pc);
    ExpectBlendOverride(b.features.At(0, 1), plain.blendCodeBuffer);
    EXPECT_EQ(calling.loadTile, 1);
    EXPECT_EQ(calling.loadCmdEnable, 1);
    // The Info of the calling record keeps the address of the original code; only its state words
    // point at the patched copy.
    EXPECT_EQ(calling.pc, plain.pc);
    // After the build the program's key selects the calling record, not the plain one.
    EXPECT_EQ(b.featureKey, Core::GetFeatureKey(0, 3));
    EXPECT_TRUE(b.stage.HasVariants());

    // The copy carries the patch: byte 56's word ORed with 0x5A.  Block i
    // of the double lies at GPU address 0x7700000000 + 0x1000 (i + 1).
    const uint64_t index = (plain.blendCodeBuffer - 0x7700000000ULL) / 0x1000 - 1;
    // An address below the first block wraps the unsigned index to a huge number, which is stopped
    // here before a block is accessed.
    ASSERT_LT(index, b.devMem.blocks.size());
    const uint8_t* copy = b.devMem.blocks[index].get() + (plain.blendCodeBuffer - 0x7700000000ULL) % 0x1000;
    uint64_t word = 0;
    // Copied out byte by byte, so the address needs no alignment. On a little-endian host the
    // patch changes only byte 56, from 0xC3 to 0xDB.
    std::memcpy(&word, copy + 56, sizeof(word));
    EXPECT_EQ(word, 0xC3C3C3C3C3C3C3C3ULL | 0x5A);
}

// Status 0 is the filter and 1 the plain stage; adding 2 gives the calling record of each. This
// makes four records, in the order of their status.
TEST(FragmentShaderBlendVariants, GlesWithTheFilterAddsTwoCallingRecordsToTheFiltersTwo)
{
    FragmentTree tree;
    // The filter's executable comes first and has 32 registers against 8, so the register counts
    // at the end tell which executable a record was given.
    tree.Executable(Core::EBIN_VARIANT_ADVANCED_FILTER, 0x2)
        .Registers(32)
        .Executable(0, 0x2)
        .BlendCall(true, true)
        .FilterReuse(3)
        .Sampler(5);
    Build b(Core::ApiMode::GLES);
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    ASSERT_EQ(b.features.Count(0), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Core::ProgramVariantBuildInfo& record = b.features.At(0, i);
        EXPECT_EQ(record.status, i);
        // The default 64 bytes of code make 2 blocks, the count a record keeps when it does not
        // call the blend shader.
        const std::vector<uint8_t> pso = PsoImage(record.psoPayloads, 0xFF);
        // The filter's own records keep their blocks; the calling ones
        // prefetch nothing and run the source's blend-call copy.
        EXPECT_EQ(Field<F::IbCount>(pso, F::STATE_BASE_BIT), i < 2 ? 2u : 0u);
        if (i >= 2) {
            // Records 2 and 3 derive from records 0 and 1, so the copy of the code is found in the
            // Info two places lower.
            const Core::FragmentShader::Info& source = b.stage.GetInfo(Core::GetFeatureKey(0, i - 2));
            EXPECT_EQ(Field<F::Pc>(pso, F::STATE_BASE_BIT), source.blendCodeBuffer & 0xFFFFFFFF);
            EXPECT_EQ(Field<D::LoadCmdEnable>(pso, D::STATE_BASE_BIT), 1u);
            const Core::FragmentShader::Info& calling = b.stage.GetInfo(Core::GetFeatureKey(0, i));
            EXPECT_EQ(calling.loadTile, 1);
            EXPECT_EQ(calling.pc, source.pc);
        }
    }
    // With the filter present the selected key is 2, the calling record of the filter, where the
    // test without it ends on 3.
    EXPECT_EQ(b.featureKey, Core::GetFeatureKey(0, 2));
    EXPECT_EQ(b.stageWords.Size(), 1u) << "nothing of the stage goes into the program's own list";
    // Each variant runs its own executable; the builders' first slot is
    // the plain one.
    EXPECT_EQ(b.stage.GetEbinInfo(Core::GetFeatureKey(0, 0)).registerCount, 32u);
    // Status 3 comes from the plain record 1 and so keeps the executable with 8 registers.
    EXPECT_EQ(b.stage.GetEbinInfo(Core::GetFeatureKey(0, 3)).registerCount, 8u);
    EXPECT_EQ(b.stage.GetNonVariantEbinInfo().registerCount, 8u);
}

TEST(FragmentShaderBlendVariants, WithoutACallSiteThereIsNothingToCall)
{
    struct Case {
        const char* name;
        uint32_t flags;
        bool call;
        bool patch;
        bool programBlend;
        ErrorCode result;
        // Program blending as the stage leaves it.
        bool programBlendAfter;
        // How often the stage calls disableProgramBlend. The call comes even when program blending
        // was already off, and is left out only for the case with flag 0x1.
        int disabled;
    };
    const Case cases[] = {
        {"no records", 0x2, false, false, false, EC_SUCCESS, false, 1},
        {"only the patch records", 0x2, false, true, false, EC_SUCCESS, false, 1},
        // A shader that reads the tile keeps program blending, and has no
        // site to call the blend shader from.
        {"program blending asked for", 0x3, false, false, true, EC_FAILURE, true, 0},
        // One that does not switches it off first: nothing is asked.
        {"program blending switched off", 0x2, false, false, true, EC_SUCCESS, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentTree tree;
        tree.Executable(0, c.flags).BlendCall(c.call, c.patch);
        int disabled = 0;
        Core::FragmentBlendLink link;
        // The counter itself serves as the blend object, so the callback needs no other state.
        link.blend = &disabled;
        link.attachmentCount = 8;
        link.programBlend = c.programBlend;
        link.disableProgramBlend = [](void* blend) { ++*static_cast<int*>(blend); };
        Build b(Core::ApiMode::GLES);
        b.extra.blendLink = &link;
        // An EXPECT rather than an ASSERT, because the refused case must go through the checks
        // below as well: it too leaves no records and no code copy.
        EXPECT_EQ(b.Init(tree.Root()), c.result);
        EXPECT_EQ(link.programBlend, c.programBlendAfter);
        EXPECT_EQ(disabled, c.disabled);
        EXPECT_EQ(b.features.Count(0), 0u);
        EXPECT_EQ(b.stage.GetInfo(0).blendCodeBuffer, 0u);
        EXPECT_FALSE(b.stage.HasVariants());
    }
}

// The tree is the one from which the GLES build makes two records; only the API mode differs.
TEST(FragmentShaderBlendVariants, VulkanBuildsNone)
{
    FragmentTree tree;
    tree.Executable(0, 0x2).BlendCall(true, true);
    Build b;
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    EXPECT_EQ(b.features.Count(0), 0u);
    EXPECT_FALSE(b.stage.HasVariants());
}

// A separate stage keeps its words and its variant records in its own SpData, not in the program's
// lists. Each record begins with a full copy of those words, and the override follows behind them.
TEST(FragmentShaderBlendVariants, ASeparateStageStartsEachRecordFromItsOwnWords)
{
    FragmentTree tree;
    tree.Executable(0, 0x2).BlendCall(true, true);
    Build b(Core::ApiMode::GLES, true);
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    const Core::FragmentShader::SpData& sp = b.stage.GetSpData();
    ASSERT_EQ(sp.variantBuildInfos.Count(), 2u);
    ASSERT_GT(sp.words.Size(), 0u);
    EXPECT_EQ(b.stageWords.Size(), 1u) << "only the empty group header of the program's list";
    for (uint32_t i = 0; i < 2; ++i) {
        const Core::ProgramVariantBuildInfo& record = sp.variantBuildInfos[i];
        // Being longer shows that something was appended, and it also keeps std::equal from
        // reading past the end of the record.
        ASSERT_GT(record.psoPayloads.Size(), sp.words.Size());
        EXPECT_TRUE(std::equal(sp.words.Begin(), sp.words.End(), record.psoPayloads.Begin()));
    }
}

// ---- link -------------------------------------------------------------------------

TEST(FragmentShaderLink, ASeparateStageIsMatchedAgainstTheRealOutputs)
{
    // Init runs with an empty list of outputs; Link then repeats the matching with the outputs the
    // program really has.
    FragmentTree tree;
    tree.Executable(0, 0x2).BlendCall(true, true).Input({.location = 0, .components = 4, .vgpr = 0});
    Build b(Core::ApiMode::GLES, true);
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    // Built without the previous stage: W, then no matching output.
    ASSERT_EQ(b.stage.GetInfo(Core::GetFeatureKey(0, 1)).nads[0].attrIndex, 1);
    Core::VariableVector linked(b.host);
    Core::Variable out;
    out.location = 0;
    out.offset = 8;
    out.scalarType.component_count = 4;
    ASSERT_TRUE(linked.PushBack(out));
    Core::VariantBuildInfoMap program(b.host);
    uint32_t key = 0;
    uint32_t mask = 0;
    // Link takes its surroundings from `extra`, so the pointers are redirected from the build's
    // own lists to those of the linked program before the call.
    b.extra.outputs = &linked;
    b.extra.variantBuildInfos = &program;
    b.extra.featureKey = &key;
    b.extra.featureMask = &mask;
    ASSERT_EQ(b.stage.Link(b.jobEncoder, b.stageEncoder, b.extra, b.memory), EC_SUCCESS);
    // Link changes the stored Info in place: the index goes from 1 to 9.
    EXPECT_EQ(b.stage.GetInfo(Core::GetFeatureKey(0, 1)).nads[0].attrIndex, 9) << "W + offset 8";
    ASSERT_EQ(program.Count(0), 2u);
    EXPECT_EQ(key, Core::GetFeatureKey(0, 3)) << "two records: the plain blend status";
    // The state words have to follow the Info, so the element is read from the program's record as
    // well.
    const std::vector<uint8_t> pso = PsoImage(program.At(0, 0).psoPayloads);
    EXPECT_EQ(ReadNad(pso, 0).index, 9u);
}

// At the build only W is a special component, while the primitive ID counts as a normal element.
// Link adds it to the special ones, which pushes the varyings behind it up by one.
TEST(FragmentShaderLink, APrimitiveIdMovesIntoThePebWithoutAGeometryStage)
{
    // Built separate, the primitive ID is an ordinary (flat) varying.
    FragmentTree tree;
    tree.Executable(0, 0x2)
        .BlendCall(true, true)
        .Input({.location = 1, .components = 1, .semantic = 0x21, .qualifier = 2, .vgpr = 0})
        .Input({.location = 0, .components = 4, .vgpr = 4});
    Build b(Core::ApiMode::GLES, true);
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    const uint32_t plain = Core::GetFeatureKey(0, 1);
    ASSERT_EQ(b.stage.GetInfo(plain).pebSpecialCount, 1);
    ASSERT_EQ(b.stage.GetInfo(plain).nadCount, 2);
    Core::VariableVector linked(b.host);
    Core::Variable out;
    out.location = 0;
    out.offset = 8;
    out.scalarType.component_count = 4;
    ASSERT_TRUE(linked.PushBack(out));
    Core::VariantBuildInfoMap program(b.host);
    b.extra.outputs = &linked;
    // The output ends at component 8 + 4 = 12. The two special components are added to that, which
    // gives the 14 checked in NumPebComp.
    b.extra.outputBytes[0] = 12;
    b.extra.variantBuildInfos = &program;
    ASSERT_EQ(b.stage.Link(b.jobEncoder, b.stageEncoder, b.extra, b.memory), EC_SUCCESS);
    // Fetched again after the link, from the same key that showed one special component before it.
    const Core::FragmentShader::Info& info = b.stage.GetInfo(plain);
    EXPECT_EQ(info.pebSpecialCount, 2) << "W and the primitive ID";
    EXPECT_EQ(info.pidInPeb, 1);
    EXPECT_EQ(info.nads[0].attrIndex, 1) << "the primitive ID's slot, behind W";
    EXPECT_EQ(info.nads[1].attrIndex, 10) << "2 special components + offset 8";
    const std::vector<uint8_t> pso = PsoImage(program.At(0, 0).psoPayloads);
    EXPECT_EQ(Field<I::PidInPeb>(pso, ISD_BASE), 1u);
    EXPECT_EQ(Field<I::NumPebComp>(pso, ISD_BASE), 14u);
    EXPECT_EQ(ReadNad(pso, 1).index, 10u);
}

// A link that fails has to leave nothing half done: the Info, the stage's own records and the
// words in them are compared with their state before the call.
TEST(FragmentShaderLink, AFailedMatchLeavesTheStageAsBuilt)
{
    FragmentTree tree;
    tree.Executable(0, 0x2).BlendCall(true, true).Input({.location = 0, .components = 4, .vgpr = 0});
    Build b(Core::ApiMode::GLES, true);
    ASSERT_EQ(b.Init(tree.Root()), EC_SUCCESS);
    // Kept as a value, not a reference, because Link may write to the Info it comes from.
    const uint16_t built = b.stage.GetInfo(Core::GetFeatureKey(0, 1)).nads[0].attrIndex;
    // A link record naming an input the list no longer holds.
    Core::FragmentShaderTestAccess::LinkInputs(b.stage, 1).Clear();
    // Copies the words of each record out of the stage, so the list taken before the link cannot
    // change along with it.
    const auto wordsOf = [&b]() {
        std::vector<std::vector<unsigned int>> words;
        const Core::VariantBuildList& records = b.stage.GetSpData().variantBuildInfos;
        for (uint32_t i = 0; i < records.Count(); ++i) {
            words.emplace_back(records[i].psoPayloads.Begin(), records[i].psoPayloads.End());
        }
        return words;
    };
    const std::vector<std::vector<unsigned int>> before = wordsOf();
    Core::VariantBuildInfoMap program(b.host);
    b.extra.variantBuildInfos = &program;
    EXPECT_EQ(b.stage.Link(b.jobEncoder, b.stageEncoder, b.extra, b.memory), EC_FAILURE);
    EXPECT_EQ(b.stage.GetInfo(Core::GetFeatureKey(0, 1)).nads[0].attrIndex, built);
    // The program's map must stay empty too, so a failed link does not hand over a part of the
    // records.
    EXPECT_EQ(program.Count(0), 0u);
    EXPECT_EQ(b.stage.GetSpData().variantBuildInfos.Count(), 2u) << "the stage's own records stay";
    EXPECT_EQ(wordsOf(), before) << "with the words they had before the link";
}

}  // namespace StageTests::FragmentShaderTests
