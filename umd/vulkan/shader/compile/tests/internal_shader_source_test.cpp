// The internal shaders' text buffer, the hand-over of one stage's code,
// SPIR-V conversion through glslang and the program key's packing.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/utils/testsupport/spirv_tools.h"
#include "umd/vulkan/shader/compile/internal_program_key.h"
#include "umd/vulkan/shader/compile/internal_shader_source.h"

namespace InternalShaderSourceTest {

using Core::ShaderGenerator::SourceBuilderInternal;
using Core::ShaderGenerator::SpvBinary;

// The template argument is the inline capacity, and the zero at the end counts against it. 2047
// characters plus the zero fill 2048 exactly; 65535 plus the zero make 65536, which is 2048
// doubled five times. 65536 characters would need 131072, the sixth doubling: the builder does
// reach that capacity, yet it gives up at that point and reports failure.
TEST(SourceBuilder, GrowsByDoublingAndFailsAfterSixTries)
{
    struct Case {
        const char* name;
        size_t bytes;
        bool failed;
        uint32_t capacity;
        int growths;
    } cases[] = {
        {"fits inline with its zero", 2047, false, 2048, 0},
        {"one byte more doubles once", 2048, false, 4096, 1},
        {"five doublings", 65535, false, 65536, 5},
        {"the sixth doubling is one too many", 65536, true, 131072, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::HostAllocator host;
        TestSupport::LogLines log;
        {
            // The inner block ends the builder's life before the live count is read, so a grown
            // buffer the destructor did not return would show as a nonzero count.
            SourceBuilderInternal<2048> builder(host.Allocator());
            const std::string text(c.bytes, 'x');
            builder.AppendRaw(text.c_str());
            EXPECT_EQ(builder.IsFailed(), c.failed);
            EXPECT_EQ(builder.GetSize(), c.capacity);
            if (c.failed) {
                // A failed builder hands out no text, even though its buffer has grown large
                // enough to hold it.
                EXPECT_EQ(builder.GetSource(), nullptr);
            } else {
                EXPECT_EQ(std::string(builder.GetSource()), text);
            }
        }
        EXPECT_EQ(host.Live(), 0);
        const std::string& lines = log.Text();
        // The enlargements are counted from the log, one line for each, because the final capacity
        // alone would not show whether a growth was done in one jump or in several doublings.
        int growths = 0;
        for (size_t at = lines.find("SourceBuilder Enlarge."); at != std::string::npos;
             at = lines.find("SourceBuilder Enlarge.", at + 1)) {
            ++growths;
        }
        EXPECT_EQ(growths, c.growths);
        EXPECT_EQ(lines.find("SourceBuilder AppendRaw over max loop time.") != std::string::npos, c.failed);
    }
}

// Guards the boundary of the formatted path: 1000 + 17 + 1 + 5 characters give 1023, and the zero
// takes byte 1024, so nothing may grow. One character more needs 1025 bytes and doubles the buffer
// to 2048, and the text written before has to survive the move.
TEST(SourceBuilder, FormattedTextThatFitsExactlyDoesNotGrow)
{
    SourceBuilderInternal<1024> builder(Core::HostMemAllocator{});
    const std::string head(1000, 'a');
    builder.AppendRaw(head.c_str());
    builder.Append("%s-%u", std::string(17, 'b').c_str(), 12345U);  // 23 bytes: 1023 in all
    EXPECT_EQ(builder.GetSize(), 1024u);
    EXPECT_EQ(builder.GetLength(), 1023u);
    builder.Append("%c", 'c');
    EXPECT_EQ(builder.GetSize(), 2048u);
    EXPECT_EQ(std::string(builder.GetSource()), head + std::string(17, 'b') + "-12345c");
}

// A null text fails the builder for good: neither Reset nor later appends bring it back, so the
// source stays null. The second null append still logs although the builder has failed already,
// which is why two warnings are expected; the null check has to come before the check for failure.
TEST(SourceBuilder, FailureIsStickyAndANullTextIsAlwaysLogged)
{
    TestSupport::LogLines log;
    SourceBuilderInternal<2048> builder(Core::HostMemAllocator{});
    builder.AppendRaw("kept");
    builder.AppendRaw(nullptr);
    builder.AppendRaw(nullptr);
    builder.Reset();
    builder.AppendRaw("after");
    builder.Append("%d", 1);
    EXPECT_EQ(builder.GetSource(), nullptr);
    EXPECT_EQ(log.Count("CORE", "WARNING", "SourceBuilder AppendRaw with null input string"), 2);
}

// 3000 characters do not fit the 2048 inline bytes, so the append must ask the host for memory and
// is refused. The capacity then stays at the inline size, as it may not be raised before the new
// block is there.
TEST(SourceBuilder, AHostAllocationFailureFailsTheBuilder)
{
    TestSupport::HostAllocator host;
    host.FailAll(true);
    SourceBuilderInternal<2048> builder(host.Allocator());
    builder.AppendRaw(std::string(3000, 'y').c_str());
    EXPECT_TRUE(builder.IsFailed());
    EXPECT_EQ(builder.GetSize(), 2048u);
}

TEST(SourceBuilder, CommonVertexShaderPieces)
{
    struct Case {
        Core::ShaderGenerator::VertexInfo info;
        const char* text;
    } cases[] = {
        {{0, false},
         "#version 320 es\nlayout(location = 0) in vec4 position;\nvoid main()\n{\n   gl_Position = position;\n}"},
        {{3, true},
         "#version 320 es\nlayout(location = 0) in vec4 position;\nlayout(location = 1) in vec3 in_texcoord;\n"
         "layout(location = 0) out vec3 texcoord;\nvoid main()\n{\n   texcoord = in_texcoord;\n"
         "   gl_Position = position;\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info.texcoordSize);
        SourceBuilderInternal<2048> builder(Core::HostMemAllocator{});
        // The expected texts hold no trace of this, so the function has to empty the builder
        // before it writes.
        builder.AppendRaw("left over");
        EXPECT_EQ(Core::ShaderGenerator::BuildVertexShaderInternal(c.info, builder), EC_SUCCESS);
        EXPECT_STREQ(builder.GetSource(), c.text);
    }
}

// The same output record serves both forms one after the other. Text is lent straight from the
// builder and no binary is made, so the code pointer is good only while the builder lives and is
// unchanged; SPIR-V lies in a binary of its own that the caller has to release.
TEST(GetSource, GlslStaysInTheBuilderAndSpirvIsWholeWords)
{
    TestSupport::HostAllocator host;
    SourceBuilderInternal<2048> builder(host.Allocator());
    ASSERT_EQ(Core::ShaderGenerator::BuildVertexShaderInternal({2, true}, builder), EC_SUCCESS);
    SpvBinary* binary = nullptr;
    const void* code = nullptr;
    uint64_t size = 0;
    Core::ShaderGenerator::OutputInfo out = {&binary, &code, &size};

    ASSERT_EQ(Core::ShaderGenerator::GetSource(true, host.Allocator(), builder, GLSLANG_STAGE_VERTEX, out),
              EC_SUCCESS);
    EXPECT_EQ(code, builder.GetSource());
    EXPECT_EQ(size, builder.GetLength());
    EXPECT_EQ(binary, nullptr);

    ASSERT_EQ(Core::ShaderGenerator::GetSource(false, host.Allocator(), builder, GLSLANG_STAGE_VERTEX, out),
              EC_SUCCESS);
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(code, binary->GetCode());
    // The size is in bytes, and SPIR-V is a stream of 32-bit words, so a remainder would mean a
    // cut word.
    EXPECT_EQ(size % 4, 0u);
    const TestSupport::ToolVerdict verdict = TestSupport::SpirvValidate(binary->GetCode(), binary->GetSize());
    EXPECT_TRUE(verdict.clean) << verdict.output;
    {
        // The guard releases the binary at the end of this block and also clears the caller's
        // pointer, which the next check relies on.
        Core::ShaderGenerator::Cleanup cleanup(host.Allocator(), binary);
    }
    EXPECT_EQ(binary, nullptr);
    EXPECT_EQ(host.Live(), 0) << "the binary and its words are gone; the text was inline";
}

// Two unlike causes share one error code: a builder that failed earlier, and a compile error that
// has nothing to do with memory. The second source has a valid version line and calls an
// undeclared function, so it fails in its body. No binary may be left behind by either.
TEST(GetSource, AFailedBuilderOrCompileGivesTwo)
{
    SpvBinary* binary = nullptr;
    const void* code = nullptr;
    uint64_t size = 0;
    Core::ShaderGenerator::OutputInfo out = {&binary, &code, &size};
    SourceBuilderInternal<2048> failed(Core::HostMemAllocator{});
    failed.AppendRaw(nullptr);
    EXPECT_EQ(Core::ShaderGenerator::GetSource(true, Core::HostMemAllocator{}, failed, GLSLANG_STAGE_FRAGMENT, out),
              EC_OUT_OF_HOST_MEMORY);
    SourceBuilderInternal<2048> wrong(Core::HostMemAllocator{});
    wrong.AppendRaw("#version 320 es\nvoid main() { undefined(); }\n");
    EXPECT_EQ(Core::ShaderGenerator::GetSource(false, Core::HostMemAllocator{}, wrong, GLSLANG_STAGE_FRAGMENT, out),
              EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(binary, nullptr);
}

TEST(ConvertGlslToSpv, TextWithoutVersionIsRefusedWithGlslangsTwoLogLines)
{
    TestSupport::HostAllocator host;
    TestSupport::LogLines log;
    SpvBinary* binary = Core::ShaderGenerator::ConvertGlslToSpv(
        "precision highp float;\nlayout(location = 0) out vec4 color;\nvoid main()\n{\n   color = vec4(1.0);\n}\n",
        GLSLANG_STAGE_FRAGMENT, host.Allocator());
    EXPECT_EQ(binary, nullptr);
    EXPECT_EQ(host.Live(), 0);
    const std::string& text = log.Text();
    int lines = 0;
    size_t start = 0;
    // Splits the log at line ends. A last line without one ends at the text's size, and start then
    // moves past the size, which ends the loop.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        lines += line.find("VK") != std::string::npos && line.find("WARNING") != std::string::npos ? 1 : 0;
        start = end + 1;
    }
    // glslang's info log names the error; its debug log may be empty.
    EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
    EXPECT_GE(lines, 2) << text;
}

// The extension makes the include directive itself legal, so the refusal comes from the include
// that is not resolved and not from an unknown directive.
TEST(ConvertGlslToSpv, IncludesAreRefused)
{
    SpvBinary* binary = Core::ShaderGenerator::ConvertGlslToSpv(
        "#version 320 es\n#extension GL_GOOGLE_include_directive : require\n#include \"other.h\"\nvoid main()\n{}\n",
        GLSLANG_STAGE_FRAGMENT, Core::HostMemAllocator{});
    EXPECT_EQ(binary, nullptr);
}

TEST(ConvertGlslToSpv, ThreadsCompileAtOnce)
{
    constexpr int THREADS = 4;
    bool ok[THREADS] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The index is captured by value because the loop goes on changing it, while the result
        // array is shared by reference. Each thread writes its own element, so no lock is needed,
        // and the array is read only after the joins.
        threads.emplace_back([&ok, t] {
            Core::HostMemAllocator host;
            SourceBuilderInternal<2048> builder(host);
            (void)Core::ShaderGenerator::BuildVertexShaderInternal({4, true}, builder);
            SpvBinary* binary = Core::ShaderGenerator::ConvertGlslToSpv(builder.GetSource(), GLSLANG_STAGE_VERTEX, host);
            ok[t] = binary != nullptr && binary->GetSize() % 4 == 0;
            host.DeleteObject(binary);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_TRUE(ok[t]) << t;
    }
}

// The qualifier is the prefix GLSL puts before type names such as usampler2D or isampler2D, empty
// for float. Scaled integer formats count as float, since a shader reads them as floats. Precision
// does not follow from the channel width alone: 16-bit UNORM wants highp, 16-bit SNORM does not.
TEST(FormatsInShaders, IntegerTypeQualifierAndPrecision)
{
    struct Case {
        VkFormat format;
        Core::ShaderGenerator::IntegerType type;
        const char* qualifier;
        bool highp;
    } cases[] = {
        {VK_FORMAT_R8G8B8A8_UINT, Core::ShaderGenerator::INTEGER_TYPE_UNSIGNED, "u", false},
        {VK_FORMAT_R32_SINT, Core::ShaderGenerator::INTEGER_TYPE_SIGNED, "i", true},
        {VK_FORMAT_R8G8B8A8_SRGB, Core::ShaderGenerator::INTEGER_TYPE_FLOAT, "", false},
        {VK_FORMAT_R8G8B8A8_USCALED, Core::ShaderGenerator::INTEGER_TYPE_FLOAT, "", false},
        {VK_FORMAT_R16G16_UNORM, Core::ShaderGenerator::INTEGER_TYPE_FLOAT, "", true},
        {VK_FORMAT_R16G16_SNORM, Core::ShaderGenerator::INTEGER_TYPE_FLOAT, "", false},
        {VK_FORMAT_R32G32B32A32_SFLOAT, Core::ShaderGenerator::INTEGER_TYPE_FLOAT, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(Core::ShaderGenerator::GetIntType(c.format), c.type);
        EXPECT_STREQ(Core::ShaderGenerator::GetIntTypeQualifier(c.format), c.qualifier);
        EXPECT_EQ(Core::ShaderGenerator::UseHighp(c.format), c.highp);
    }
}

// ---- the program key

using Core::ShaderGenerator::AddHashComponent;
using Core::ShaderGenerator::ProgramKey;

// Prints whole 64-bit words at 16 digits each, so the length follows from the bits rounded up: 64
// bits give 16 digits, 98 give 32 and 161 give 48.
std::string KeyText(const ProgramKey& key, uint32_t bits)
{
    char text[Core::ShaderGenerator::PROGRAM_KEY_TEXT_SIZE];
    Core::ShaderGenerator::TransU64ArrToCharArr(key, text, bits);
    return text;
}

// Components are packed from bit 0 upwards. In the first case 13 fills bits 0 to 3, 1 lands on bit
// 4 and the end bit on bit 35, which gives 0x80000001d. In the third case 0xFF is cut to 0xF and
// 64 does not fit six bits, so it becomes 0; the 0x400 is the end bit at position 10.
TEST(ProgramKey, PackingAndText)
{
    struct Component {
        uint32_t width;
        uint64_t value;
    };
    struct Case {
        const char* name;
        std::vector<Component> components;
        uint64_t words[3];
        const char* text;
    } cases[] = {
        {"(4 bits, 13), (31 bits, 1), end", {{4, 13}, {31, 1}, {1, 1}}, {0x80000001dULL, 0, 0}, "000000080000001d"},
        {"straddling bit 64: low four bits in word 0, high four in word 1",
         {{60, 0}, {8, 0xA5}, {1, 1}},
         {0x5ULL << 60, 0x1a, 0},
         "5000000000000000000000000000001a"},
        {"a value wider than its component does not spill", {{4, 0xFF}, {6, 64}, {1, 1}}, {0x40f, 0, 0},
         "000000000000040f"},
        {"64 bits exactly stay one word", {{63, 0}, {1, 1}}, {1ULL << 63, 0, 0}, "8000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramKey key = {};
        // Every call moves the cursor on by the component's width, so the order of the calls is
        // part of the key and the final value is its length in bits.
        uint32_t cursor = 0;
        for (const Component& component : c.components) {
            AddHashComponent(key, component.width, component.value, cursor);
        }
        EXPECT_EQ(key[0], c.words[0]);
        EXPECT_EQ(key[1], c.words[1]);
        EXPECT_EQ(key[2], c.words[2]);
        EXPECT_EQ(KeyText(key, cursor), c.text);
    }
}

TEST(ProgramKey, KeysPastOneHundredTwentyEightBitsKeepEveryBit)
{
    // A fill-buffer key (4 + 3 x 31 + 1 = 98 bits) prints 32 digits; a
    // read-back of 161 bits and one differing from it only in bit 150
    // print 48 digits and differ.
    ProgramKey fill = {};
    uint32_t cursor = 0;
    AddHashComponent(fill, 4, 13, cursor);
    for (int i = 0; i < 3; ++i) {
        AddHashComponent(fill, 31, 0x7FFFFFFF, cursor);
    }
    AddHashComponent(fill, 1, 1, cursor);
    EXPECT_EQ(cursor, 98u);
    EXPECT_EQ(KeyText(fill, cursor).size(), 32u);

    ProgramKey a = {};
    ProgramKey b = {};
    uint32_t ca = 0;
    uint32_t cb = 0;
    // A zero component of 150 bits, wider than two words, just moves the cursor. The 1 that b gets
    // next then sits on bit 150, which is bit 22 of the third word, so the texts differ only if
    // that word is both packed and printed.
    AddHashComponent(a, 150, 0, ca);
    AddHashComponent(b, 150, 0, cb);
    AddHashComponent(a, 10, 0, ca);
    AddHashComponent(b, 10, 1, cb);
    AddHashComponent(a, 1, 1, ca);
    AddHashComponent(b, 1, 1, cb);
    EXPECT_EQ(ca, 161u);
    EXPECT_EQ(KeyText(a, ca).size(), 48u);
    EXPECT_NE(KeyText(a, ca), KeyText(b, cb));
}

}  // namespace InternalShaderSourceTest
