// What a stage publishes of its inputs and outputs: export lists, the
// interface keys that link a stage to the one before it, the interface
// uniform buffer and its tables, transform-feedback built-ins and the
// vertex stage's output sizes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "umd/desc/desc_field.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pso.h"
#include "umd/desc/stage_desc.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/shader/stage/stage_outputs.h"
#include "umd/vulkan/shader/tests/split_memory.h"

namespace {

// Builds symbol lists and variable vectors by hand and checks what the stage-output code makes of
// them: loaded variables, links between stages, interface buffer words, transform-feedback state
// and vertex output sizes. Symbols hold plain pointers to names, types and arrays, so whatever
// they point to has to outlive the load. Load turns a symbol list into a VariableVector;
// InterfaceInfo then links inputs to elements of the previous stage's vector by address, so that
// vector has to stay alive and unresized. For the size tests, Encode records encoder writes as
// words and replays them into a PsoImage, from which single fields are read back.
cmpbe_chunk_scalar g_vec4{0, 4, 0, {}, 0, {}, 0, {}};
cmpbe_chunk_scalar g_float{0, 1, 0, {}, 0, {}, 0, {}};

// Gives a symbol that counts as valid (flags 1). The name is kept as a pointer, so pass a literal
// or a string that outlives the symbol. The default type is the one shared g_vec4; a change made
// through one symbol would show in the others. An ioLocation of 0xFFFF stands for no location.
cmpbe_chunk_SYMB Symbol(const char* name, uint32_t semantics, uint16_t ioLocation,
                        cmpbe_chunk_scalar* scalar = &g_vec4)
{
    cmpbe_chunk_SYMB symbol{};
    symbol.flags = 1;
    symbol.name = name;
    symbol.name_length = static_cast<uint32_t>(std::strlen(name));
    symbol.semantics = semantics;
    symbol.io_location = ioLocation;
    symbol.type.scalar = scalar;
    return symbol;
}

Core::VariableVector Load(std::vector<cmpbe_chunk_SYMB>& symbols, bool isInput, Core::ApiMode mode,
                          Core::ShaderStage stage)
{
    Core::VariableVector vars{Core::HostMemAllocator()};
    const cmpbe_chunk_SSYM list{static_cast<uint32_t>(symbols.size()), 0, symbols.data()};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in
    // a function that returns one. After a failed load the caller still gets the vector and
    // carries on with it.
    EXPECT_EQ(Core::LoadVariables(vars, list, isInput, mode, stage), EC_SUCCESS);
    return vars;
}

TEST(StageVariables, ExportListsLoadTheirSymbolsAtTheEntryOffsets)
{
    std::vector<cmpbe_chunk_SYMB> symbols = {Symbol("pos", 64, 0), Symbol("size", 65, 1, &g_float),
                                             Symbol("colour", 0, 2)};
    symbols[1].flags = 0;  // not valid: never loaded
    const cmpbe_chunk_SSYM list{3, 0, symbols.data()};
    std::array<cmpbe_chunk_ESYM_entry, 3> entries{};
    // The first number is the index of the symbol, the third its offset. Symbol 2 sits at 8,
    // symbol 0 has the all-ones offset and symbol 1 sits at 12. The plain form drops the second
    // entry for its offset and the third because its symbol is not valid, which leaves one
    // variable.
    entries[0] = {2, 0, 8, 0, {}};
    entries[1] = {0, 0, UINT32_MAX, 0, {}};
    entries[2] = {1, 0, 12, 0, {}};
    const cmpbe_chunk_ESYM exports{3, 0, entries.data()};

    Core::VariableVector exported{Core::HostMemAllocator()};
    ASSERT_EQ(Core::LoadVariables(exported, list, exports, false, Core::ApiMode::VULKAN, Core::SHADER_KIND_VERTEX),
              EC_SUCCESS);
    ASSERT_EQ(exported.Size(), 1u);
    // The index refers to the symbol list, not to the export entry: entry 0 names symbol 2.
    EXPECT_EQ(exported[0].symbolIndex, 2u);
    EXPECT_EQ(exported[0].offset, 8u);
    EXPECT_EQ(exported[0].name.View(), "colour");

    // The third form loads the all-ones entry too, and says whether
    // position and point size are both there.
    Core::VariableVector all{Core::HostMemAllocator()};
    // Starts as true so that the false expected below can only have been written by the call.
    bool both = true;
    ASSERT_EQ(Core::LoadVariables(all, list, exports, false, Core::ApiMode::VULKAN, both, Core::SHADER_KIND_VERTEX),
              EC_SUCCESS);
    // Variables follow the order of the export entries, so the position with its all-ones offset
    // comes second. The point size (semantics 65) is still not valid, hence two variables and no
    // pair.
    ASSERT_EQ(all.Size(), 2u);
    EXPECT_EQ(all[1].offset, UINT32_MAX);
    EXPECT_FALSE(both);
    // With the point size valid, semantics 64 and 65 are both present and the flag turns true.
    symbols[1].flags = 1;
    // Emptied first so that the count of three below belongs to this load alone.
    all.Clear();
    ASSERT_EQ(Core::LoadVariables(all, list, exports, false, Core::ApiMode::VULKAN, both, Core::SHADER_KIND_VERTEX),
              EC_SUCCESS);
    EXPECT_EQ(all.Size(), 3u);
    EXPECT_TRUE(both);
}

TEST(InterfaceInfo, InputsLinkToThePreviousOutputsOfTheSameKey)
{
    // Outputs: a user varying at location 3, a built-in (semantics 64), and
    // the clip vertex under its alias 59.
    std::vector<cmpbe_chunk_SYMB> outs = {Symbol("a", 0, 3), Symbol("gl_Position", 64, 0xFFFF),
                                          Symbol("clip", 59, 0xFFFF)};
    // The inputs stand in another order than the outputs, so linking by position in the list would
    // fail: the expected partners are 2, 0, none and 1.
    std::vector<cmpbe_chunk_SYMB> ins = {Symbol("clip", 33, 0xFFFF), Symbol("b", 0, 3), Symbol("c", 0, 4),
                                         Symbol("gl_Position", 64, 0xFFFF)};
    const Core::VariableVector previous = Load(outs, false, Core::ApiMode::VULKAN, Core::SHADER_KIND_VERTEX);
    const cmpbe_chunk_SSYM list{static_cast<uint32_t>(ins.size()), 0, ins.data()};
    Core::InterfaceInfo info(Core::HostMemAllocator(), Core::ApiMode::VULKAN);
    // This form of Init takes raw symbols and loads them itself; other tests hand it variables
    // that are loaded already.
    ASSERT_EQ(info.Init(list, &previous, Core::SHADER_KIND_GEOMETRY), EC_SUCCESS);
    const Core::VariableVector& inputs = info.GetInputs();
    ASSERT_EQ(inputs.Size(), 4u);
    // Links are compared by address, so the link must point into the caller's own vector and not
    // at an equal copy.
    EXPECT_EQ(inputs[0].linkedOutput, &previous[2]);  // 59 reads as 33
    EXPECT_EQ(inputs[1].linkedOutput, &previous[0]);  // by location, whatever the name
    EXPECT_EQ(inputs[2].linkedOutput, nullptr);       // no output at location 4: not an error
    EXPECT_EQ(inputs[3].linkedOutput, &previous[1]);

    // Two inputs of one key cannot both be found: a malformed interface,
    // not a shortage of memory.
    std::vector<cmpbe_chunk_SYMB> twice = {Symbol("x", 0, 1), Symbol("y", 0, 1)};
    const cmpbe_chunk_SSYM clash{2, 0, twice.data()};
    Core::InterfaceInfo broken(Core::HostMemAllocator(), Core::ApiMode::VULKAN);
    TestSupport::LogLines log;
    // No previous stage is needed, because the clash is found among the inputs themselves. The
    // names differ but both sit at location 1, and in the Vulkan flavour the location makes the
    // key. The log names the later variable first.
    EXPECT_EQ(broken.Init(clash, nullptr, Core::SHADER_KIND_GEOMETRY), EC_FAILURE);
    EXPECT_EQ(log.Count("CORE", "ERROR", "stage interface: variable 1 repeats the key of variable 0"), 1);
}

// A first run on a working allocator counts the requests; the loop then refuses one request at a
// time, from the first to the last, and expects the same error code each time. Both flavours are
// run because they build their keys differently.
TEST(InterfaceInfo, EveryRefusedAllocationIsReportedAsOutOfMemory)
{
    std::vector<cmpbe_chunk_SYMB> outs = {Symbol("a", 0, 3), Symbol("gl_Position", 64, 0xFFFF)};
    // The last input has no location, so in the GLES run it is matched by its name while the other
    // two go by location.
    std::vector<cmpbe_chunk_SYMB> ins = {Symbol("b", 0, 3), Symbol("c", 0, 4), Symbol("d", 0, 0xFFFF)};
    for (const Core::ApiMode mode : {Core::ApiMode::VULKAN, Core::ApiMode::GLES}) {
        SCOPED_TRACE(mode == Core::ApiMode::GLES ? "GLES" : "Vulkan");
        const Core::VariableVector previous = Load(outs, false, mode, Core::SHADER_KIND_VERTEX);
        // Loaded with the ordinary allocator, so that the counting host below sees only the
        // requests of InterfaceInfo.
        const Core::VariableVector loaded = Load(ins, true, mode, Core::SHADER_KIND_FRAGMENT);
        TestSupport::HostAllocator host;
        uint64_t requests = 0;
        {
            Core::InterfaceInfo info(host.Allocator(), mode);
            ASSERT_EQ(info.Init(loaded, &previous, Core::SHADER_KIND_FRAGMENT), EC_SUCCESS);
            // Read after Init, so it covers the requests of the constructor as well as those of
            // Init. The loop must therefore arm the failure before it constructs its own object.
            requests = host.Allocations();
        }
        // With no requests the loop would not run and the test would pass without checking a
        // single failure.
        ASSERT_GT(requests, 0u);
        for (uint64_t n = 1; n <= requests; ++n) {
            SCOPED_TRACE(n);
            // The same host serves the counting run and the earlier rounds, so the test relies on
            // n being counted from this call and not from the first request the host ever saw.
            host.FailOnly(n);
            Core::InterfaceInfo info(host.Allocator(), mode);
            EXPECT_EQ(info.Init(loaded, &previous, Core::SHADER_KIND_FRAGMENT), EC_OUT_OF_HOST_MEMORY);
            // Lifted while info is still alive; its destructor runs after this, at the end of the
            // loop body.
            host.FailNone();
        }
    }
}

TEST(InterfaceInfo, GlesInputsWithoutLocationsMatchByName)
{
    std::vector<cmpbe_chunk_SYMB> outs = {Symbol("v", 0, 0xFFFF), Symbol("w", 0, 0xFFFF)};
    // The names are swapped against the outputs, so a match by position would link both inputs
    // wrongly.
    std::vector<cmpbe_chunk_SYMB> ins = {Symbol("w", 0, 0xFFFF), Symbol("v", 0, 0xFFFF)};
    const Core::VariableVector previous = Load(outs, false, Core::ApiMode::GLES, Core::SHADER_KIND_VERTEX);
    const Core::VariableVector loaded = Load(ins, true, Core::ApiMode::GLES, Core::SHADER_KIND_FRAGMENT);
    Core::InterfaceInfo info(Core::HostMemAllocator(), Core::ApiMode::GLES);
    ASSERT_EQ(info.Init(loaded, &previous, Core::SHADER_KIND_FRAGMENT), EC_SUCCESS);
    EXPECT_EQ(info.GetInputs()[0].linkedOutput, &previous[1]);
    EXPECT_EQ(info.GetInputs()[1].linkedOutput, &previous[0]);
    // A fragment stage finds its inputs by symbol and leaf.
    EXPECT_EQ(&info.GetVar(1, 0), &info.GetInputs()[1]);
    // The symbol goes into the upper half of the key and the leaf into the lower 16 bits: 1 << 16
    // | 2 gives 0x10002.
    EXPECT_EQ(Core::GetFsVaryingKey(1, 2), 0x10002u);

    // The same name twice gets the same number, so the two leaves clash.
    std::vector<cmpbe_chunk_SYMB> same = {Symbol("s", 0, 0xFFFF), Symbol("s", 0, 0xFFFF)};
    Core::InterfaceInfo clash(Core::HostMemAllocator(), Core::ApiMode::GLES);
    const cmpbe_chunk_SSYM list{2, 0, same.data()};
    EXPECT_EQ(clash.Init(list, nullptr, Core::SHADER_KIND_GEOMETRY), EC_FAILURE);
    // In the Vulkan flavour names play no part: both sit at location none.
    Core::InterfaceInfo vulkan(Core::HostMemAllocator(), Core::ApiMode::VULKAN);
    EXPECT_EQ(vulkan.Init(list, nullptr, Core::SHADER_KIND_GEOMETRY), EC_FAILURE);
}

// A uniform of the interface buffer (URT 17) at a byte offset.
cmpbe_chunk_SYMB InterfaceSymbol(uint32_t semantics, uint32_t offset, cmpbe_chunk_array* array = nullptr)
{
    cmpbe_chunk_SYMB symbol{};
    symbol.flags = 1;
    symbol.semantics = semantics;
    // The URT number sits above bit 16 and the byte offset below it: offset 36 gives 0x110024. An
    // offset of 0x10000 or more would run into the URT number.
    symbol.location = 17U << 16 | offset;
    // The array carries the slot count of a table; symbols without one stand for a single word.
    symbol.type.array = array;
    return symbol;
}

TEST(InterfaceUbo, TheBufferIsLaidOutFromItsSymbols)
{
    cmpbe_chunk_array four{4, 0, nullptr};
    cmpbe_chunk_array two{2, 0, nullptr};
    // The semantics picks the table or word, the symbol's offset places it. Tables of four words
    // take 0 to 16 and 16 to 32, the counter 32 to 36, tables of two words 36 to 44 and 44 to 52,
    // and the last word ends at 52 + 4 = 56. Were the symbol at 200 counted, the size would be
    // 204.
    std::vector<cmpbe_chunk_SYMB> symbols = {
        InterfaceSymbol(145, 0, &four), InterfaceSymbol(152, 16, &four), InterfaceSymbol(161, 32),
        InterfaceSymbol(148, 36, &two), InterfaceSymbol(164, 44, &two),  InterfaceSymbol(150, 52),
        InterfaceSymbol(0, 200),  // not an interface symbol: no room
    };
    symbols.push_back(InterfaceSymbol(149, 300));
    symbols.back().flags |= CMPBE_SYMB_FLAG_EXPLICIT_BINDING;  // a set symbol: skipped
    // Built after the last push_back, which may move the vector's storage and would leave an
    // earlier data() pointer dangling.
    const cmpbe_chunk_SSYM list{static_cast<uint32_t>(symbols.size()), 0, symbols.data()};
    SplitDevMem devMem;
    SplitMemory memory(Core::HostMemAllocator(), &devMem);
    ASSERT_EQ(memory.Init(), EC_SUCCESS);
    Core::InterfaceUbo ubo;
    ASSERT_EQ(Core::AllocateInterfaceUbo(list, ubo, memory, {Core::ApiMode::GLES, true}), EC_SUCCESS);
    EXPECT_EQ(ubo.outAttr.outputOffsetTable, 0);
    EXPECT_EQ(ubo.outAttr.outputBufferTable, 16);
    EXPECT_EQ(ubo.outAttr.outputSlotCount, 4u);
    EXPECT_EQ(ubo.counterWord, 32u);
    EXPECT_EQ(ubo.inputOffsetTable, 36);
    EXPECT_EQ(ubo.inputBufferTable, 44);
    EXPECT_EQ(ubo.inputSlotCount, 2u);
    EXPECT_EQ(ubo.vertexWord, 52);
    EXPECT_EQ(ubo.size, 56u);
    ASSERT_NE(ubo.data, nullptr);
    // The tables and words share one allocation, reached through ubo.data.
    EXPECT_EQ(memory.GetAllocationCount(), 1u);

    // Nothing to lay out: nothing allocated.  Pipeline memory exhausted: 2
    // and no image.
    Core::InterfaceUbo none;
    // Holds just the symbol with semantics 0, which takes no room, so the allocation count has to
    // stay at one.
    const cmpbe_chunk_SSYM empty{1, 0, &symbols[6]};
    EXPECT_EQ(Core::AllocateInterfaceUbo(empty, none, memory, {Core::ApiMode::GLES, true}), EC_SUCCESS);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(memory.GetAllocationCount(), 1u);
    SplitDevMem fails;
    // Requests are counted from zero, so the first one is refused. Init still succeeds below; the
    // refusal shows only when the buffer is allocated.
    fails.failAt = 0;
    SplitMemory refused(Core::HostMemAllocator(), &fails);
    ASSERT_EQ(refused.Init(), EC_SUCCESS);
    Core::InterfaceUbo lost;
    EXPECT_EQ(Core::AllocateInterfaceUbo(list, lost, refused, {Core::ApiMode::GLES, true}), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(lost.data, nullptr);
}

// A 128-byte interface buffer with a fixed layout. By word: output buffers at 0, output offsets at
// 8, input buffers at 16, input offsets at 20 and the counter at 30; each table has four slots.
// ubo.data points into the object's own words, so a copy of an Image would still refer to the
// words of the original.
struct Image {
    std::array<uint32_t, 32> words{};
    Core::InterfaceUbo ubo;
    Image()
    {
        ubo.data = words.data();
        ubo.size = sizeof(words);
        ubo.outAttr = {4, 0, 32};  // buffer table at 0, offset table at 32
        ubo.inputBufferTable = 64;
        ubo.inputOffsetTable = 80;
        ubo.inputSlotCount = 4;
        ubo.counterWord = 120;
    }
};

// FillOutInterfaceTable writes an offset and a buffer slot for each listed output, and the flavour
// decides which buffer slot is taken. In both flavours usedCount ends one past that slot: slot 2
// gives 3, slot 3 gives 4.
TEST(InterfaceUbo, OutputTablesGiveEachSlotItsRunningOffsetAndBuffer)
{
    struct Case {
        const char* name;
        Core::ApiMode mode;
        uint32_t usedBefore;
        uint32_t expectedSlot;
        uint32_t usedAfter;
    };
    const Case cases[] = {
        {"Vulkan: the next free slot", Core::ApiMode::VULKAN, 2, 2, 3},
        {"GLES: the buffer's own number", Core::ApiMode::GLES, 0, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        Core::InternalBufferInfo buffers;
        buffers.apiMode = c.mode;
        buffers.usedCount = c.usedBefore;
        Core::InterfaceSlotCounts slots{Core::HostMemAllocator()};
        // A slot number and its element count, pushed out of order on purpose: offsets run by slot
        // number. Slot 0 starts at 0 with three elements, so slot 2 starts at 3, and its five
        // elements bring the total to 8.
        ASSERT_TRUE(slots.PushBack({2, 5}));
        ASSERT_TRUE(slots.PushBack({0, 3}));
        // Type 3 counts one byte an element.
        EXPECT_EQ(Core::FillOutInterfaceTable(slots, &image.ubo, image.ubo.outAttr, buffers, 3), 8u);
        EXPECT_EQ(image.words[8 + 0], 0u);
        EXPECT_EQ(image.words[8 + 2], 3u);
        EXPECT_EQ(image.words[0], c.expectedSlot);
        EXPECT_EQ(image.words[2], c.expectedSlot);
        EXPECT_EQ(buffers.usedCount, c.usedAfter);
        // Slot 1 ends up with the same offset and buffer as slot 2. The offset 3 tells it apart
        // from slot 0, whose offset is 0.
        Core::FillPointOutInterfaceTable(1, 2, &image.ubo, image.ubo.outAttr);
        EXPECT_EQ(image.words[8 + 1], 3u);
        EXPECT_EQ(image.words[1], c.expectedSlot);
        // Without a buffer there is nothing to fill, and the size returned is 0.
        EXPECT_EQ(Core::FillOutInterfaceTable(slots, nullptr, image.ubo.outAttr, buffers, 3), 0u);
    }
}

// A linked input takes over the offset and buffer of its output from the previous stage's image.
// An unlinked one gets fresh room at that image's running counter, in the buffer of
// internalBuffers entry 0, and the counter moves on. An input without an interface slot writes
// nothing.
TEST(InterfaceUbo, InputTablesCopyLinkedOutputsAndGiveUnlinkedInputsRoom)
{
    Image previous;
    previous.words[8 + 1] = 40;  // output slot 1: offset 40 in buffer 7
    previous.words[1] = 7;
    previous.words[30] = 100;  // the running counter
    Image own;
    Core::VariableVector outs{Core::HostMemAllocator()};
    Core::Variable out;
    out.interfaceSlot = 1;
    ASSERT_TRUE(outs.PushBack(out));

    Core::VariableVector ins{Core::HostMemAllocator()};
    Core::Variable linked;
    linked.interfaceSlot = 0;
    Core::Variable unlinked;
    unlinked.interfaceSlot = 2;
    unlinked.elementCount = 6;
    unlinked.location = 9;
    Core::Variable noSlot;
    // Locations 5, 9 and 10 keep the keys of the three inputs apart; two inputs of the same key
    // would make Init fail.
    noSlot.location = 10;
    ASSERT_TRUE(ins.PushBack(linked) && ins.PushBack(unlinked) && ins.PushBack(noSlot));
    ins[0].location = 5;
    // The same location as the first input, which is what links the two. It has to be set before
    // Init, where the links are made.
    outs[0].location = 5;

    Core::InterfaceInfo info(Core::HostMemAllocator(), Core::ApiMode::VULKAN);
    ASSERT_EQ(info.Init(ins, &outs, Core::SHADER_KIND_GEOMETRY), EC_SUCCESS);
    Core::ProgramStageInfo program;
    program.internalBuffers.entries[0].slot = 4;
    Core::ShaderExtraInfo extra;
    extra.interfaceUbo = &previous.ubo;
    extra.programInfo = &program;
    Core::FillInputInterfaceTable(info, &own.ubo, extra, false);
    EXPECT_EQ(own.words[20 + 0], 40u);
    EXPECT_EQ(own.words[16 + 0], 7u);
    // The unlinked input starts where the counter stood, at 100. Its 6 elements of 4 bytes move
    // the counter to 124, and the buffer's total follows it.
    EXPECT_EQ(own.words[20 + 2], 100u);
    EXPECT_EQ(own.words[16 + 2], 4u);
    EXPECT_EQ(previous.words[30], 124u);  // six elements of four bytes
    EXPECT_EQ(program.internalBuffers.entries[0].total, 124u);

    // Without the previous stage's image: a warning and nothing written.
    Image untouched;
    extra.interfaceUbo = nullptr;
    TestSupport::LogLines log;
    Core::FillInputInterfaceTable(info, &untouched.ubo, extra, false);
    EXPECT_EQ(log.Count("CORE", "WARNING", "Empty output from previous shader stage for interface uniform"), 1);
    // A new Image has all its words at zero, so equality shows that nothing was written.
    EXPECT_EQ(untouched.words, Image().words);
}

// Symbols of semantics 90 are told apart by name. A buffer marks itself used, keeps its decoration
// and takes its initial value, or 1 when it has none; a stride keeps only its decoration. Numbers
// past 3 are ignored, and buffer12 must not be taken for buffer 1.
TEST(XfbInfo, OnlyBuffersAndStridesZeroToThreeAreRead)
{
    cmpbe_chunk_decoration decoration{};
    decoration.value = 48;
    uint32_t initial = 5;
    cmpbe_chunk_initial_value value{1, 0, &initial};
    struct Case {
        const char* name;
        uint32_t semantics;
        bool withValue;
    };
    const Case symbols[] = {
        {"gl_orvanta_xfb_buffer1", 90, true}, {"gl_orvanta_xfb_buffer3", 90, false},
        {"gl_orvanta_xfb_buffer4", 90, true}, {"gl_orvanta_xfb_stride2", 90, false},
        {"gl_orvanta_xfb_stride9", 90, false}, {"gl_orvanta_xfb_buffer12", 90, false},
        {"x", 90, false},                     {"aux", 91, false},
    };
    std::vector<cmpbe_chunk_SYMB> list;
    for (const Case& c : symbols) {
        cmpbe_chunk_SYMB symbol = Symbol(c.name, c.semantics, 0);
        symbol.flags = 0;  // validity is not looked at
        symbol.type.decoration_count = 1;
        // The symbols share one decoration, so a 48 in the result shows which places were written.
        symbol.type.decorations = &decoration;
        symbol.initial_value = c.withValue ? &value : nullptr;
        list.push_back(symbol);
    }
    Core::XfbInfo xfb;
    Core::LoadXfbInfo({static_cast<uint32_t>(list.size()), 0, list.data()}, xfb);
    EXPECT_EQ(xfb.enabled, 1u);
    const uint8_t used[4] = {0, 1, 0, 1};
    const uint32_t values[4] = {0, 5, 0, 1};
    const uint32_t decorations[4] = {0, 48, 0, 48};
    const uint32_t strides[4] = {0, 0, 48, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(xfb.bufferUsed[i], used[i]) << i;
        EXPECT_EQ(xfb.bufferValue[i], values[i]) << i;
        EXPECT_EQ(xfb.bufferDecoration[i], decorations[i]) << i;
        EXPECT_EQ(xfb.stride[i], strides[i]) << i;
    }
    EXPECT_EQ(xfb.auxValue, 48u);
    Core::XfbInfo none;
    // The list holds only the symbol of semantics 91: it fills auxValue but does not switch
    // transform feedback on.
    Core::LoadXfbInfo({1, 0, &list[7]}, none);
    EXPECT_EQ(none.enabled, 0u);
}

// Replays a stage's pipeline-state words into a state image.
struct PsoImage {
    std::array<uint8_t, 660> bytes{};
    template <typename L>
    uint64_t Field(unsigned descriptorBit) const
    {
        // Positions are given in bits from the start of the descriptor, while bytes starts at
        // STATE_BASE_BIT, so that base comes off before the division by 8. The difference has to
        // be a multiple of 8, since the division drops the rest.
        return DescLayout::Load<L>(bytes.data() + (descriptorBit - DescLayout::Pso::STATE_BASE_BIT) / 8);
    }
};

template <typename F>
PsoImage Encode(F write)
{
    Utils::Vector<unsigned int> words{Core::HostMemAllocator()};
    Core::CommandPayloads payloads(words);
    // The first encoder only records: what write sets lands in words as commands, to be decoded
    // again further down. A field checked through the image has thus gone through both encoding
    // and replay.
    Core::PayloadEncoder<1, Core::CommandPayloads> encoder(&payloads);
    encoder.BeginSetDesc(0);
    write(encoder);
    // Closes the set before words is read for the replay.
    encoder.EndSetDesc();
    PsoImage image;
    // Writes straight into the image and has no payload to record to. Its base bit must be the one
    // PsoImage::Field subtracts, or fields would be read from the wrong bytes.
    Core::PayloadEncoder<2, Core::CommandPayloads> replay(nullptr, image.bytes.data(), image.bytes.size(),
                                                          DescLayout::Pso::STATE_BASE_BIT);
    Core::CQ::InstEncoder::Encode(replay, nullptr, words.Data(), words.Size());
    return image;
}

// Offsets and sizes count components, not bytes: offset 4 with 3 components ends at 7. Components
// are cut to 8 bits.
Core::Variable Output(uint32_t semantics, uint32_t offset, uint32_t components)
{
    Core::Variable v;
    v.semantics = semantics;
    v.offset = offset;
    v.scalarType.component_count = static_cast<uint8_t>(components);
    return v;
}

TEST(VertexOutputs, RenderingSizeCountsPackedOutputsAndDistances)
{
    Core::VariableVector outs{Core::HostMemAllocator()};
    // The output at offset 200 is left out of the packed size, which stays at 7 from the first
    // two. Semantics 76 and 77 bring the two distance groups, each placed at a multiple of four
    // behind what comes before it.
    ASSERT_TRUE(outs.PushBack(Output(0, 0, 4)) && outs.PushBack(Output(0, 4, 3)) &&
                outs.PushBack(Output(76, 0, 2)) && outs.PushBack(Output(77, 0, 1)) &&
                outs.PushBack(Output(65, 0, 1)) && outs.PushBack(Output(0, 200, 4)) &&
                outs.PushBack(Output(197, 0, 1)));
    Core::ProgramStageInfo program;
    Core::ShaderExtraInfo extra;
    extra.programInfo = &program;
    const PsoImage image = Encode([&](auto& encoder) {
        // All ones means no preset size, so the size is worked out from the outputs.
        Core::LoadRvsOutput(outs, encoder, extra, UINT32_MAX, Core::ApiMode::VULKAN, false);
    });
    // Packed outputs end at 7 → 8; aux 2 at 8 → 12; cull 1 at 12 → 16.
    EXPECT_EQ(extra.auxDistanceOffset, 8u);
    EXPECT_EQ(extra.auxDistanceCount, 2u);
    EXPECT_EQ(extra.cullDistanceOffset, 12u);
    EXPECT_EQ(extra.cullDistanceCount, 1u);
    const unsigned vsd = DescLayout::Vsd::STATE_BASE_BIT;
    // The field holds the size less one: 5 is stored as 4, and the size of 1 in the second pass as
    // 0.
    EXPECT_EQ((image.Field<DescLayout::Vsd::OutputSize>(vsd)), 5u - 1);
    EXPECT_EQ((image.Field<DescLayout::Vsd::OutputPointSize>(vsd)), 1u);
    EXPECT_EQ(extra.outputBytes[0], 16u);
    EXPECT_TRUE(program.writesPointSize);
    EXPECT_TRUE(program.hasSemantics197Output);

    // The secondary pass leaves the distance places alone; a GLES preset of
    // 0 reads as 1.
    Core::ShaderExtraInfo second;
    const PsoImage preset = Encode([&](auto& encoder) {
        Core::LoadRvsOutput(outs, encoder, second, 0, Core::ApiMode::GLES, true);
    });
    EXPECT_EQ(second.auxDistanceCount, 0u);
    EXPECT_EQ((preset.Field<DescLayout::Vsd::OutputSize>(vsd)), 0u);
    EXPECT_EQ(second.outputBytes[1], 0u);
}

TEST(VertexOutputs, BinningSizeIsPerViewTimesTheViews)
{
    Core::VariableVector outs{Core::HostMemAllocator()};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(outs.PushBack(Output(0, 0, 4)));
    }
    ASSERT_TRUE(outs.PushBack(Output(22, 0, 1)) && outs.PushBack(Output(77, 0, 1)) &&
                outs.PushBack(Output(77, 0, 1)));
    const unsigned bvsd = DescLayout::Bvsd::STATE_BASE_BIT;
    struct Case {
        const char* name;
        uint32_t viewMask;
        bool xfb;
        uint32_t perView;
        uint32_t stored;
    };
    // 12 components plus 4 for the special outputs: (16 + 3) / 4 = 4.
    const Case cases[] = {
        {"two views", 0b101, false, 4, 8},
        {"no view mask", 0, false, 4, 4},
        {"transform feedback", 0b1, true, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::ProgramStageInfo program;
        program.xfb.enabled = c.xfb ? 1 : 0;
        uint32_t perView = 0;
        const PsoImage image =
            Encode([&](auto& encoder) { perView = Core::LoadBvsOutput(outs, encoder, program, c.viewMask); });
        // The return value is the size of one view; the descriptor field below holds the product
        // with the views, less one.
        EXPECT_EQ(perView, c.perView);
        EXPECT_EQ((image.Field<DescLayout::Bvsd::OutputSize>(bvsd)), c.stored - 1);
        EXPECT_EQ((image.Field<DescLayout::Bvsd::OutputArrayIndex>(bvsd)), 1u);
        EXPECT_EQ((image.Field<DescLayout::Bvsd::MultiViewMask>(bvsd)), c.viewMask);
        EXPECT_EQ((image.Field<DescLayout::Bvsd::OutputCullDistance>(bvsd)), 1u);
        // The count field is the sum over both outputs of semantics 77, while the field before it
        // only says that there are some.
        EXPECT_EQ((image.Field<DescLayout::Bvsd::CullDistanceCount>(bvsd)), 2u);
    }
    // A small record still takes one unit.
    Core::VariableVector one{Core::HostMemAllocator()};
    ASSERT_TRUE(one.PushBack(Output(0, 0, 4)));
    Core::ProgramStageInfo program;
    // Starts at 0, so the 1 expected below must come from the call.
    uint32_t size = 0;
    Encode([&](auto& encoder) { size = Core::LoadBvsOutput(one, encoder, program, 0); });
    EXPECT_EQ(size, 1u);
}

}  // namespace
