// The folding programs a GLES link compile emits for a stage's uniform-only
// expressions, and the reader's checks of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compiler_test_support.h"
#include "platform/compiler/cmpbe_api.h"

namespace FoldingTests {

using CompilerTests::Arena;
using CompilerTests::ReadTree;

// A GLES link compile of one fragment stage; the container goes to out.
bool LinkCompile(const std::string& body, std::vector<uint8_t>& out)
{
    const std::string source = "#version 300 es\nprecision highp float;\n"
                               "uniform vec4 a;\nuniform vec4 b;\nuniform float f;\nuniform int n;\n"
                               "uniform mat2 m;\nuniform vec4 arr[2];\n"
                               "in vec4 v;\nout vec4 color;\nvoid main() { " +
                               body + " }\n";
    cmpbe_v2_shader_info info = {};
    const void* text = source.c_str();
    const uint64_t size = source.size() + 1;
    const uint32_t stage = CMPBE_V2_STAGE_FRAGMENT;
    cmpbe_v2_compilation_result* result = nullptr;
    if (cmpbe_v2_compile_multiple_shaders(nullptr, 1, &text, &size, &info, &stage, CMPBE_V2_FLAGS_ORDINARY, 0,
                                          nullptr, &result) != 0 ||
        result == nullptr) {
        return false;
    }
    const auto* code = static_cast<const uint8_t*>(result->records[0].code);
    out.assign(code, code + result->records[0].code_size);
    cmpbe_v2_free_compilation_result(result);
    return true;
}

std::string Describe(const cpom_fcp_operand& operand);

std::string DescribeOp(const cpom_fcp_op& op)
{
    std::string s = std::to_string(op.code) + "/" + std::to_string(op.components) + "(" + Describe(op.first);
    if (op.second != nullptr) {
        s += "," + Describe(*op.second);
    }
    return s + ")";
}

// Leaves read as "u<components>@<offset>" (storage) or "k<components>:<first
// value>" (constants).
std::string Describe(const cpom_fcp_operand& operand)
{
    if (operand.op != nullptr) {
        return DescribeOp(*operand.op);
    }
    const cpom_fcp_leaf& leaf = *operand.leaf;
    if (leaf.kind == CPOM_FCP_LEAF_STORAGE) {
        return "u" + std::to_string(leaf.components) + "@" + std::to_string(leaf.offset);
    }
    float first;
    memcpy(&first, &leaf.values[0], 4);
    return "k" + std::to_string(leaf.components) + ":" + std::to_string(static_cast<int>(first));
}

// The stand-in's uniform slots: a, b, f, n, m, arr in reflection order;
// only a, b and f (16-byte slots) are read by foldable expressions, so the
// table names them by their offsets as the compile reports them.
TEST(CompilerFolding, UniformOnlyExpressionsBecomeOneProgram)
{
    struct Case {
        const char* body;
        std::vector<std::string> ops;  // with a, b, f for their offsets
    };
    const Case cases[] = {
        {"color = (a + b) * v;", {"2/4(uA,uB)"}},
        {"color = v * (a * f - 1.0);", {"12/4(3/4(uA,uF),k4:1)"}},
        {"color = v + min(a, b) + max(b, vec4(2.0));", {"4/4(uA,uB)", "5/4(uB,k4:2)"}},
        {"color = v * dot(a, b) + vec4(sqrt(f), inversesqrt(f), exp2(f), log2(f));",
         {"7/1(uA,uB)", "6/1(uF)", "8/1(uF)", "9/1(uF)", "10/1(uF)"}},
        {"color = -(a / b) + v;", {"1/4(11/4(uA,uB))"}},
        // Nothing uniform-only: a varying, swizzles, an integer, a matrix, an
        // array element, a lone uniform.
        {"color = a * v;", {}},
        {"color = vec4(a.xy * f, 0.0, 1.0) * v;", {}},
        {"color = v * float(n + 1);", {}},
        {"color = vec4(m * v.xy, 0.0, 1.0);", {}},
        {"color = arr[0] * arr[1] * v;", {}},
        {"color = a;", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(LinkCompile(c.body, bytes));
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(bytes, arena);
        ASSERT_NE(root, nullptr);
        const cmpbe_chunk_CMMN& common = root->fragment->common;
        const cmpbe_chunk_EBIN& ebin = common.ebins[0];
        if (c.ops.empty()) {
            EXPECT_EQ(ebin.folding_count, 0u);
            EXPECT_EQ(ebin.folding, nullptr);
            continue;
        }
        std::map<std::string, char> names;
        uint32_t end = 0;
        for (uint32_t i = 0; i < common.uniforms.count; ++i) {
            const cmpbe_chunk_SYMB& s = common.uniforms.symbols[i];
            const std::string name(s.name, s.name_length);
            if (name == "a" || name == "b" || name == "f") {
                names[std::to_string(s.location)] = static_cast<char>(toupper(name[0]));
            }
            const uint32_t slots = name == "arr" ? 2 : 1;
            end = std::max(end, s.location + 16 * slots);
        }
        ASSERT_EQ(ebin.folding_count, 1u);
        const auto* program = static_cast<const cpom_fcp_program*>(ebin.folding);
        EXPECT_EQ(program->output_base, end);
        std::vector<std::string> got;
        for (uint32_t i = 0; i < program->op_count; ++i) {
            // "u4@16" -> the uniform's letter.
            const std::string d = DescribeOp(program->ops[i]);
            std::string named;
            for (size_t at = 0; at < d.size();) {
                if (d[at] == 'u') {
                    const size_t sign = d.find('@', at);
                    const size_t stop = d.find_first_of(",)", sign);
                    named += "u";
                    named += names.count(d.substr(sign + 1, stop - sign - 1)) != 0 ? names[d.substr(sign + 1, stop - sign - 1)] : '?';
                    at = stop;
                } else {
                    named += d[at++];
                }
            }
            got.push_back(named);
        }
        EXPECT_EQ(got, c.ops);
    }
}

// The folding chunk's records must name records that exist, with no way
// back to an operation already named.
TEST(CompilerFolding, ReaderRefusesOperandsThatPointBackOrOutside)
{
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(LinkCompile("color = -(a / b) + v;", bytes));
    size_t fold = 0;
    for (size_t i = 20; i + 4 <= bytes.size(); i += 4) {
        if (memcmp(&bytes[i], "FOLD", 4) == 0) {
            fold = i;
        }
    }
    ASSERT_NE(fold, 0u);
    // Head: output base, top count 1, op count 2, leaf count 2; op 0's
    // first operand is op 1.
    const size_t payload = fold + 8;
    const size_t firstOperand = payload + 16 + 12;
    uint32_t word;
    memcpy(&word, &bytes[firstOperand], 4);
    ASSERT_EQ(word, (1u << 24) | 1);
    struct Case {
        const char* name;
        uint32_t value;
    };
    const Case cases[] = {
        {"itself", (1u << 24) | 0},
        {"past the operations", (1u << 24) | 2},
        {"past the leaves", (2u << 24) | 2},
        {"no such kind", (3u << 24) | 0},
        {"none", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> broken = bytes;
        memcpy(&broken[firstOperand], &c.value, 4);
        Arena arena;
        int code = 0;
        EXPECT_EQ(ReadTree(broken, arena, &code), nullptr);
        EXPECT_NE(code, 0);
    }
    Arena arena;
    EXPECT_NE(ReadTree(bytes, arena), nullptr);
}

}  // namespace FoldingTests
