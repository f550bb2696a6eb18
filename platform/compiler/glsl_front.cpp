// GLSL sources reach the SPIR-V front end through glslang.
#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>

#include <glslang/MachineIndependent/localintermediate.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/compiler/cmpbe_api.h"
#include "platform/compiler/spirv_reflect.h"
#include "umd/utils/core/gles_limits.h"

namespace Compiler {
namespace {

bool StageOf(uint32_t stage, glslang_stage_t& out)
{
    switch (stage) {
    case CMPBE_V2_STAGE_VERTEX:
        out = GLSLANG_STAGE_VERTEX;
        return true;
    case CMPBE_V2_STAGE_TESS_CONTROL:
        out = GLSLANG_STAGE_TESSCONTROL;
        return true;
    case CMPBE_V2_STAGE_TESS_EVAL:
        out = GLSLANG_STAGE_TESSEVALUATION;
        return true;
    case CMPBE_V2_STAGE_GEOMETRY:
        out = GLSLANG_STAGE_GEOMETRY;
        return true;
    case CMPBE_V2_STAGE_FRAGMENT:
        out = GLSLANG_STAGE_FRAGMENT;
        return true;
    case CMPBE_V2_STAGE_COMPUTE:
        out = GLSLANG_STAGE_COMPUTE;
        return true;
    default:
        return false;
    }
}

// glslang keeps process-wide tables; its process start is counted, so one
// start per library load suffices and is never undone while loaded.
void StartGlslang()
{
    static std::once_flag started;
    std::call_once(started, [] { glslang_initialize_process(); });
}

// The front end's limits for GLSL ES: its defaults, with the GL driver's
// texture, image and counter limits, so the built-in constants and the
// binding checks agree with what the GL queries report.
const TBuiltInResource& GlesResources()
{
    static const TBuiltInResource resources = [] {
        TBuiltInResource r = *GetDefaultResources();
        constexpr int TEXTURE_UNITS = static_cast<int>(GlesLimits::TEXTURE_IMAGE_UNITS);
        r.maxTextureImageUnits = TEXTURE_UNITS;
        r.maxVertexTextureImageUnits = TEXTURE_UNITS;
        r.maxComputeTextureImageUnits = TEXTURE_UNITS;
        r.maxGeometryTextureImageUnits = TEXTURE_UNITS;
        r.maxTessControlTextureImageUnits = TEXTURE_UNITS;
        r.maxTessEvaluationTextureImageUnits = TEXTURE_UNITS;
        r.maxCombinedTextureImageUnits = static_cast<int>(GlesLimits::COMBINED_TEXTURE_IMAGE_UNITS);
        r.maxImageUnits = static_cast<int>(GlesLimits::IMAGE_UNITS);
        r.maxCombinedImageUniforms = static_cast<int>(GlesLimits::IMAGE_UNITS);
        r.maxFragmentImageUniforms = static_cast<int>(GlesLimits::STAGE_IMAGE_UNIFORMS);
        r.maxFragmentUniformVectors = static_cast<int>(GlesLimits::FRAGMENT_UNIFORM_VECTORS);
        r.maxFragmentUniformComponents = static_cast<int>(GlesLimits::FRAGMENT_UNIFORM_VECTORS * 4);
        r.maxComputeImageUniforms = static_cast<int>(GlesLimits::STAGE_IMAGE_UNIFORMS);
        constexpr int BINDINGS = static_cast<int>(GlesLimits::ATOMIC_COUNTER_BUFFER_BINDINGS);
        constexpr int COUNTERS = static_cast<int>(GlesLimits::ATOMIC_COUNTERS);
        r.maxAtomicCounterBindings = BINDINGS;
        r.maxCombinedAtomicCounters = COUNTERS;
        r.maxCombinedAtomicCounterBuffers = BINDINGS;
        r.maxComputeAtomicCounters = COUNTERS;
        r.maxComputeAtomicCounterBuffers = BINDINGS;
        r.maxFragmentAtomicCounters = COUNTERS;
        r.maxFragmentAtomicCounterBuffers = BINDINGS;
        return r;
    }();
    return resources;
}

// The comment and directive rules every scan of a GLSL text here keeps:
// a line comment runs to the end of its line (the new line is not its
// own), a block comment to its "*/" and on into the next string of a
// shader when it is not closed, and, where the scan asks for them, a
// directive from a '#' first on its line to the line's end, past lines
// continued by a backslash.  Each span hands back the text it covers, so
// that a scan that keeps line numbers counts the new lines of each.
class GlslSpans {
public:
    enum Kind { NEWLINE, SPACE, DIRECTIVE, LINE_COMMENT, BLOCK_COMMENT, OTHER };
    struct Span {
        Kind kind;
        size_t begin;
        size_t end;
    };

    GlslSpans(const std::string& text, bool inBlock, bool directives)
        : m_text(text), m_block(inBlock), m_directives(directives)
    {
    }

    // The span at the scan's position, false at the end of the text.  An
    // OTHER span is one character.
    bool Next(Span& span)
    {
        const size_t i = m_at;
        if (i >= m_text.size()) {
            return false;
        }
        if (m_block) {
            return Take(span, BLOCK_COMMENT, CloseBlock(i));
        }
        const char c = m_text[i];
        if (c == '\n') {
            m_lineStart = true;
            return Take(span, NEWLINE, i + 1);
        }
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            return Take(span, SPACE, i + 1);
        }
        if (m_directives && m_lineStart && c == '#') {
            size_t end = i;
            while (end < m_text.size() && m_text[end] != '\n') {
                end += m_text[end] == '\\' && end + 1 < m_text.size() ? 2 : 1;
            }
            return Take(span, DIRECTIVE, end);
        }
        if (m_text.compare(i, 2, "//") == 0) {
            const size_t end = m_text.find('\n', i);
            return Take(span, LINE_COMMENT, end == std::string::npos ? m_text.size() : end);
        }
        if (m_text.compare(i, 2, "/*") == 0) {
            return Take(span, BLOCK_COMMENT, CloseBlock(i + 2));
        }
        m_lineStart = false;
        return Take(span, OTHER, i + 1);
    }

    // The text ended inside a block comment.
    bool InBlock() const { return m_block; }

private:
    // The end of a block comment whose text goes on at `from`.
    size_t CloseBlock(size_t from)
    {
        const size_t close = m_text.find("*/", from);
        m_block = close == std::string::npos;
        return m_block ? m_text.size() : close + 2;
    }

    bool Take(Span& span, Kind kind, size_t end)
    {
        span = {kind, m_at, end};
        m_at = end;
        return true;
    }

    const std::string& m_text;
    size_t m_at = 0;
    bool m_block;
    bool m_directives;
    bool m_lineStart = true;
};

// GLSL ES lets comments and white space stand before #version, and licence
// headers and sources that start with a new line rely on it; glslang
// refuses anything before the directive of an ES shader.  So the directive
// moves to the very start of the first string, and a #line keeps the
// number of every line after it; what stood before it (comments, blank
// lines, strings of nothing else) goes.  A #version after
// anything else stays where it is, for the front end to refuse.
void MoveVersionFirst(std::vector<std::string>& parts)
{
    bool inBlock = false;
    for (size_t k = 0; k < parts.size(); ++k) {
        const std::string& part = parts[k];
        uint32_t line = 1;
        GlslSpans spans(part, inBlock, false);
        GlslSpans::Span span{};
        while (spans.Next(span)) {
            if (span.kind == GlslSpans::NEWLINE || span.kind == GlslSpans::BLOCK_COMMENT) {
                for (size_t j = span.begin; j < span.end; ++j) {
                    line += part[j] == '\n' ? 1 : 0;
                }
                continue;
            }
            if (span.kind != GlslSpans::OTHER) {
                continue;
            }
            const size_t i = span.begin;
            const size_t name = part.find_first_not_of(" \t", i + 1);
            if (part[i] != '#' || name == std::string::npos || part.compare(name, 7, "version") != 0) {
                return;
            }
            if (k == 0 && i == 0) {
                return;
            }
            // The front end takes #version in the first string only;
            // the lines after it keep their string and number.
            const size_t end = part.find('\n', i);
            std::string directive = part.substr(i, end == std::string::npos ? std::string::npos : end - i);
            std::string rest = "#line " + std::to_string(line + 1) + "\n";
            if (end != std::string::npos) {
                rest += part.substr(end + 1);
            }
            for (size_t before = 1; before < k; ++before) {
                parts[before].clear();
            }
            if (k == 0) {
                parts[0] = directive + "\n" + rest;
            } else {
                parts[0] = directive + "\n";
                parts[k] = std::move(rest);
            }
            return;
        }
        inBlock = spans.InBlock();
    }
}

std::string WithVersionFirst(const std::string& source)
{
    std::vector<std::string> parts = {source};
    MoveVersionFirst(parts);
    return std::move(parts[0]);
}

// The front end's input for a GLSL text of the stage; the caller adds the
// client, target, default profile and messages.
glslang_input_t BaseInput(const std::string& source, glslang_stage_t stage)
{
    glslang_input_t input = {};
    input.language = GLSLANG_SOURCE_GLSL;
    input.stage = stage;
    input.code = source.c_str();
    input.default_version = 100;
    input.resource = glslang_default_resource();
    return input;
}

// True when the source holds nothing but preprocessor directives once
// preprocessed: an empty translation unit, which the GLSL ES grammar does
// not allow (it needs at least one declaration).  A source the
// preprocessor rejects is left to the parse that follows.
bool DeclaresNothing(const std::string& given, glslang_stage_t stage)
{
    const std::string source = WithVersionFirst(given);
    const char* strings[] = {source.c_str()};
    glslang::TShader shader(static_cast<EShLanguage>(stage));
    shader.setStrings(strings, 1);
    std::string text;
    glslang::TShader::ForbidIncluder includer;
    if (!shader.preprocess(GetDefaultResources(), 100, EEsProfile, false, false, EShMsgDefault, &text, includer)) {
        return false;
    }
    bool lineStart = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            lineStart = true;
        } else if (c == '#' && lineStart) {
            i = text.find('\n', i);
            if (i == std::string::npos) {
                return true;
            }
            lineStart = true;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') {
            return false;
        }
    }
    return true;
}

bool IsIdentifierChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A GLSL text's words and single punctuation characters, comments and
// preprocessor lines dropped.
std::vector<std::string> SourceTokens(const std::string& text)
{
    std::vector<std::string> tokens;
    GlslSpans spans(text, false, true);
    GlslSpans::Span span{};
    // A word's characters come one span each: each one after the first
    // joins the word it follows directly.
    size_t wordEnd = std::string::npos;
    while (spans.Next(span)) {
        if (span.kind != GlslSpans::OTHER) {
            continue;
        }
        const char c = text[span.begin];
        if (IsIdentifierChar(c) && span.begin == wordEnd) {
            tokens.back() += c;
        } else {
            tokens.emplace_back(1, c);
        }
        wordEnd = IsIdentifierChar(c) ? span.end : std::string::npos;
    }
    return tokens;
}

// The tokens of the preprocessed text (none when the preprocessor refuses
// it).  Like the other front-end runs here, it must run before the link
// whose pool the tree walks use.
std::vector<std::string> PreprocessedTokens(const std::string& given, glslang_stage_t stage)
{
    const char* strings[] = {given.c_str()};
    glslang::TShader shader(static_cast<EShLanguage>(stage));
    shader.setStrings(strings, 1);
    std::string text;
    glslang::TShader::ForbidIncluder includer;
    if (!shader.preprocess(GetDefaultResources(), 100, EEsProfile, false, false, EShMsgDefault, &text, includer)) {
        return {};
    }
    return SourceTokens(text);
}

// The built-ins a stage redeclares invariant ("invariant gl_Position;",
// names may be listed), read from the preprocessed tokens: the front end
// keeps no trace of a redeclared built-in the code never uses.
uint32_t DeclaredInvariantBuiltins(const std::vector<std::string>& tokens)
{
    static const struct {
        const char* name;
        uint32_t bit;
    } builtins[] = {
        {"gl_Position", INVARIANT_POSITION},     {"gl_PointSize", INVARIANT_POINT_SIZE},
        {"gl_FragCoord", INVARIANT_FRAG_COORD},  {"gl_PointCoord", INVARIANT_POINT_COORD},
        {"gl_FrontFacing", INVARIANT_FRONT_FACING},
    };
    uint32_t bits = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const bool statementStart = i == 0 || tokens[i - 1] == ";" || tokens[i - 1] == "{" || tokens[i - 1] == "}";
        if (!statementStart || tokens[i] != "invariant") {
            continue;
        }
        // A redeclaration names variables only: "invariant a, b;".
        uint32_t named = 0;
        size_t j = i + 1;
        bool list = true;
        for (; j < tokens.size() && tokens[j] != ";"; ++j) {
            const bool name = (j - i) % 2 == 1;
            if (name) {
                for (const auto& builtin : builtins) {
                    named |= tokens[j] == builtin.name ? builtin.bit : 0;
                }
            } else if (tokens[j] != ",") {
                list = false;
                break;
            }
        }
        if (list && j < tokens.size()) {
            bits |= named;
        }
    }
    return bits;
}

bool IsPrecisionWord(const std::string& token)
{
    return token == "lowp" || token == "mediump" || token == "highp";
}

// A function's parameter types as a key: qualifiers, precisions and the
// parameters' names left out ("(void)" is "()").
std::string ParameterKey(const std::vector<std::string>& tokens, size_t open, size_t close)
{
    std::string key;
    std::vector<std::string> parameter;
    const auto flush = [&] {
        // A parameter of two words or more names itself with the last one
        // before its array size.
        size_t words = 0;
        while (words < parameter.size() && IsIdentifierChar(parameter[words][0])) {
            ++words;
        }
        for (size_t k = 0; k < parameter.size(); ++k) {
            if (!(words >= 2 && k == words - 1)) {
                key += parameter[k] + " ";
            }
        }
        key += ",";
        parameter.clear();
    };
    int nesting = 0;
    for (size_t k = open + 1; k < close; ++k) {
        const std::string& t = tokens[k];
        nesting += t == "(" || t == "[" ? 1 : (t == ")" || t == "]" ? -1 : 0);
        if (nesting == 0 && t == ",") {
            flush();
        } else if (t != "in" && t != "out" && t != "inout" && t != "const" && t != "precise" && !IsPrecisionWord(t)) {
            parameter.push_back(t);
        }
    }
    if (!(parameter.size() == 1 && parameter[0] == "void" && key.empty()) && !parameter.empty()) {
        flush();
    }
    return key;
}

// The precision family of a type's name: "float" for the floating-point
// scalars, vectors and matrices, "int" for the integer ones (a default
// for int holds for uint too), empty for a type without precision.
std::string PrecisionFamily(const std::string& type)
{
    if (type == "float" || type.rfind("vec", 0) == 0 || type.rfind("mat", 0) == 0) {
        return "float";
    }
    if (type == "int" || type == "uint" || type.rfind("ivec", 0) == 0 || type.rfind("uvec", 0) == 0) {
        return "int";
    }
    return {};
}

// GLSL ES: a function's definition and its prototypes name the same
// return precision.  Read from the preprocessed tokens, whose function
// headers at global scope the front end does not keep; a return type
// without a precision of its own has the default precision of its type
// where it stands (the stage's own default, or the last precision
// statement at global scope before it).  The empty string when they agree.
std::string ReturnPrecisionFault(const std::vector<std::string>& tokens, uint32_t stage)
{
    std::map<std::string, std::string> precisions;  // name and parameter key: the first header's precision
    // Every stage but the fragment one starts with highp for both; the
    // fragment stage with mediump int and no float precision.
    std::map<std::string, std::string> defaults = {
        {"float", stage == CMPBE_V2_STAGE_FRAGMENT ? "" : "highp"},
        {"int", stage == CMPBE_V2_STAGE_FRAGMENT ? "mediump" : "highp"},
    };
    std::string fault;
    const auto header = [&](size_t from, size_t end) {
        if (end - from == 3 && tokens[from] == "precision" && IsPrecisionWord(tokens[from + 1])) {
            if (tokens[from + 2] == "float" || tokens[from + 2] == "int") {
                defaults[tokens[from + 2]] = tokens[from + 1];
            }
            return;
        }
        size_t open = from;
        while (open < end && tokens[open] != "(") {
            if (!IsIdentifierChar(tokens[open][0])) {
                return;
            }
            ++open;
        }
        if (open >= end || open < from + 2 || tokens[end - 1] != ")") {
            return;
        }
        std::string precision;
        for (size_t k = from; k + 1 < open; ++k) {
            precision = IsPrecisionWord(tokens[k]) ? tokens[k] : precision;
        }
        if (precision.empty()) {
            const std::string family = PrecisionFamily(tokens[open - 2]);
            precision = family.empty() ? "" : defaults[family];
        }
        if (precision.empty()) {
            return;
        }
        const std::string& name = tokens[open - 1];
        const auto [at, fresh] = precisions.emplace(name + "(" + ParameterKey(tokens, open, end - 1), precision);
        if (!fresh && at->second != precision && fault.empty()) {
            fault = "ERROR: '" + name + "' : the return precision " + precision +
                    " differs from the function's earlier declaration (" + at->second + ")\n";
        }
    };
    int depth = 0;
    size_t statement = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t == "{") {
            if (depth++ == 0) {
                header(statement, i);
            }
        } else if (t == "}") {
            depth = depth > 0 ? depth - 1 : 0;
            statement = depth == 0 ? i + 1 : statement;
        } else if (t == ";" && depth == 0) {
            header(statement, i);
            statement = i + 1;
        }
    }
    return fault;
}

// The resolve extensions this compiler offers: with either enabled, a
// fragment shader reads the samples of its own tile through one read
// function per tile format, named after the format, taking the colour
// target and the sample index.  Pixel and sample frequency differ only in
// how often the shader runs, not in what it may call.
const char* const TILE_RESOLVE_EXTENSIONS[] = {
    "GL_EXT_shader_framebuffer_fetch_msaa_resolve_pixel_freq",
    "GL_EXT_shader_framebuffer_fetch_msaa_resolve_sample_freq",
};

// The read functions, one per tile format.  This library runs no shader
// code, so a read only has to carry its type through the front end; the
// targets and samples it names are checked where the code would run.
constexpr char TILE_READ_FUNCTIONS[] =
    "mediump float TILE_BUFFER_READ_R16_FLOAT(int rt, int s) { return float(rt + s) * 0.0; }\n"
    "mediump vec2 TILE_BUFFER_READ_RG16_FLOAT(int rt, int s) { return vec2(float(rt + s) * 0.0); }\n"
    "mediump vec3 TILE_BUFFER_READ_R11G11B10_FLOAT(int rt, int s) { return vec3(float(rt + s) * 0.0); }\n"
    "mediump vec4 TILE_BUFFER_READ_RGBA16_FLOAT(int rt, int s) { return vec4(float(rt + s) * 0.0); }\n"
    "highp float TILE_BUFFER_READ_R32_FLOAT(int rt, int s) { return float(rt + s) * 0.0; }\n"
    "highp vec2 TILE_BUFFER_READ_RG32_FLOAT(int rt, int s) { return vec2(float(rt + s) * 0.0); }\n"
    "highp vec4 TILE_BUFFER_READ_RGBA32_FLOAT(int rt, int s) { return vec4(float(rt + s) * 0.0); }\n";

// The YUV target extension as this compiler offers it: glslang knows its
// sampler type but neither the yuv output layout nor the colour-space
// conversions, which this library defines itself.  It runs no shader code,
// so a conversion only has to carry its type through the front end.
constexpr char YUV_TARGET_EXTENSION[] = "GL_EXT_YUV_target";
constexpr char YUV_CONVERSIONS[] =
    "const highp int itu_601 = 0;\n"
    "const highp int itu_601_full_range = 1;\n"
    "const highp int itu_709 = 2;\n"
    "highp vec3 yuv_2_rgb(highp vec3 color, highp int standard) { return color + vec3(float(standard) * 0.0); }\n"
    "highp vec3 rgb_2_yuv(highp vec3 color, highp int standard) { return color + vec3(float(standard) * 0.0); }\n";

// Framebuffer fetch: a fragment output declared inout reads the colour the
// target holds.  To the front end it is an output, which a fragment shader
// may read back anyway.  GLSL ES 1.00 reads the colours through the
// built-in array gl_LastFragData instead, which the front end does not
// know: it becomes an array of this library's own under another name.
constexpr char FRAMEBUFFER_FETCH_EXTENSION[] = "GL_EXT_shader_framebuffer_fetch";
constexpr char LAST_FRAG_DATA[] = "gl_LastFragData";
constexpr char LAST_FRAG_DATA_STAND_IN[] = "orvanta_LastFragData";
constexpr char LAST_FRAG_DATA_DECLARATION[] = "mediump vec4 orvanta_LastFragData[gl_MaxDrawBuffers];\n";

// The extension a directive line enables ("enable", "require" or "warn"),
// or the empty string.
std::string EnabledExtension(const std::string& line)
{
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') {
        return {};
    }
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 9, "extension") != 0) {
        return {};
    }
    i = line.find_first_not_of(" \t", i + 9);
    if (i == std::string::npos) {
        return {};
    }
    const size_t end = line.find_first_of(" \t:", i);
    if (end == std::string::npos) {
        return {};
    }
    const std::string name = line.substr(i, end - i);
    i = line.find_first_not_of(" \t", end);
    if (i == std::string::npos || line[i] != ':') {
        return {};
    }
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos) {
        return {};
    }
    const size_t stop = line.find_first_of(" \t\r", i);
    const std::string behaviour = line.substr(i, stop == std::string::npos ? std::string::npos : stop - i);
    return behaviour == "enable" || behaviour == "require" || behaviour == "warn" ? name : std::string();
}

bool IsTileResolve(const std::string& name)
{
    for (const char* extension : TILE_RESOLVE_EXTENSIONS) {
        if (name == extension) {
            return true;
        }
    }
    return false;
}

// The line with every "layout(yuv)" qualifier taken out: the output is an
// ordinary colour output to the front end.
std::string WithoutYuvLayout(const std::string& line)
{
    std::string out = line;
    for (size_t at = out.find("layout"); at != std::string::npos; at = out.find("layout", at + 1)) {
        size_t i = out.find_first_not_of(" \t", at + 6);
        if (i == std::string::npos || out[i] != '(') {
            continue;
        }
        i = out.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || out.compare(i, 3, "yuv") != 0) {
            continue;
        }
        i = out.find_first_not_of(" \t", i + 3);
        if (i == std::string::npos || out[i] != ')') {
            continue;
        }
        out.erase(at, i + 1 - at);
    }
    return out;
}

// Whether the line holds a global declaration of its own: it ends its
// statement and names no parameter list, so an inout on it is not a
// function parameter's.
bool IsGlobalDeclaration(const std::string& line)
{
    const size_t last = line.find_last_not_of(" \t\r");
    return last != std::string::npos && line[last] == ';' && line.find_first_of("(){}") == std::string::npos;
}

// The line with the inout of a fragment output read by framebuffer fetch
// made an out: a layout-qualified output, or one declared without a layout
// (a shader's only output).
std::string WithFetchedOutputs(const std::string& line)
{
    const size_t layout = line.find("layout");
    const size_t close = layout == std::string::npos ? std::string::npos : line.find(')', layout);
    size_t i = close == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", close + 1);
    if (layout == std::string::npos) {
        i = line.find_first_not_of(" \t");
        if (i == std::string::npos || !IsGlobalDeclaration(line)) {
            return line;
        }
    }
    if (i == std::string::npos || line.compare(i, 5, "inout") != 0 ||
        (i + 5 < line.size() && line[i + 5] != ' ' && line[i + 5] != '\t')) {
        return line;
    }
    return line.substr(0, i) + line.substr(i + 2);
}

// The line with every gl_LastFragData read by GLSL ES 1.00 framebuffer
// fetch naming the stand-in array.
std::string WithLastFragDataReads(const std::string& line)
{
    std::string out = line;
    const size_t length = sizeof(LAST_FRAG_DATA) - 1;
    for (size_t at = out.find(LAST_FRAG_DATA); at != std::string::npos; at = out.find(LAST_FRAG_DATA, at + 1)) {
        const bool starts = at == 0 || !IsIdentifierChar(out[at - 1]);
        const bool ends = at + length >= out.size() || !IsIdentifierChar(out[at + length]);
        if (starts && ends) {
            out.replace(at, length, LAST_FRAG_DATA_STAND_IN);
        }
    }
    return out;
}

// Whether the line redeclares gl_LastFragData, as GLSL ES 1.00 framebuffer
// fetch lets a shader do to give it a precision
// ("highp vec4 gl_LastFragData[gl_MaxDrawBuffers];").  The stand-in array
// is declared already; this library runs no shader code, so the precision
// changes nothing it answers.
bool RedeclaresLastFragData(const std::string& line)
{
    const std::vector<std::string> tokens = SourceTokens(line);
    const size_t first = !tokens.empty() && IsPrecisionWord(tokens[0]) ? 1 : 0;
    return tokens.size() >= first + 6 && tokens[first] == "vec4" && tokens[first + 1] == LAST_FRAG_DATA &&
           tokens[first + 2] == "[" && tokens[tokens.size() - 2] == "]" && tokens.back() == ";";
}

// The front end's preprocessor expands __LINE__, __FILE__ and __VERSION__
// but answers `defined` for them, and #ifdef, as if they were not macros;
// GLSL ES defines all three.  A conditional directive's test of one is
// answered here, on the line itself, so every line keeps its number.
constexpr const char* PREDEFINED_MACROS[] = {"__LINE__", "__FILE__", "__VERSION__"};

bool IsPredefinedMacro(const std::string& text, size_t at, size_t* length)
{
    for (const char* name : PREDEFINED_MACROS) {
        const size_t n = strlen(name);
        if (text.compare(at, n, name) == 0 && (at + n >= text.size() || !IsIdentifierChar(text[at + n]))) {
            *length = n;
            return true;
        }
    }
    return false;
}

std::string WithPredefinedMacroTests(const std::string& line)
{
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') {
        return line;
    }
    const size_t word = line.find_first_not_of(" \t", i + 1);
    if (word == std::string::npos) {
        return line;
    }
    size_t name = 0;
    for (const char* test : {"ifdef", "ifndef"}) {
        const size_t n = strlen(test);
        if (line.compare(word, n, test) == 0 && word + n < line.size() && (line[word + n] == ' ' || line[word + n] == '\t')) {
            const size_t at = line.find_first_not_of(" \t", word + n);
            if (at != std::string::npos && IsPredefinedMacro(line, at, &name)) {
                return line.substr(0, word) + (n == 5 ? "if 1" : "if 0") + line.substr(at + name);
            }
            return line;
        }
    }
    const bool conditional = (line.compare(word, 2, "if") == 0 && word + 2 < line.size() && !IsIdentifierChar(line[word + 2])) ||
                             (line.compare(word, 4, "elif") == 0 && word + 4 < line.size() && !IsIdentifierChar(line[word + 4]));
    if (!conditional) {
        return line;
    }
    std::string out = line;
    for (size_t at = out.find("defined", word); at != std::string::npos; at = out.find("defined", at + 1)) {
        if ((at > 0 && IsIdentifierChar(out[at - 1])) || (at + 7 < out.size() && IsIdentifierChar(out[at + 7]))) {
            continue;
        }
        size_t j = out.find_first_not_of(" \t", at + 7);
        const bool paren = j != std::string::npos && out[j] == '(';
        if (paren) {
            j = out.find_first_not_of(" \t", j + 1);
        }
        if (j == std::string::npos || !IsPredefinedMacro(out, j, &name)) {
            continue;
        }
        size_t end = j + name;
        if (paren) {
            end = out.find_first_not_of(" \t", end);
            if (end == std::string::npos || out[end] != ')') {
                continue;
            }
            ++end;
        }
        out.replace(at, end - at, "1");
    }
    return out;
}

// The version a #version line names, 0 for any other line.
uint32_t VersionOf(const std::string& line)
{
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') {
        return 0;
    }
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "version") != 0) {
        return 0;
    }
    i = line.find_first_not_of(" \t", i + 7);
    uint32_t version = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && version < 1000; ++i) {
        version = version * 10 + static_cast<uint32_t>(line[i] - '0');
    }
    return version;
}

// A GLSL ES 1.00 text in the forms glslang takes.  GLSL ES 1.00 counts
// the sequence operator among those that make a constant expression
// ("const float f = (1.0, 2.0);", an array sized "[(1, 2)]", a global
// initialised from a sequence of constants); later versions and glslang
// do not.  In a GLSL ES 1.00 text every parenthesised
// sequence becomes a selection glslang folds when, and only when, every
// operand is constant:
//   (a, b, c)  ->  ((a) == (a) && (b) == (b) ? (c) : (c))
// so each operand is still checked, a non-constant one still fails where a
// constant is needed, and the value is the last operand's.  The text keeps
// every line where it was: the author's operands appear once as given, the
// repeats are flattened onto their line.  Call and statement parentheses
// are left, and so is a sequence whose earlier operands call a function (a
// void call has no value to compare) or that holds a directive.
class Glsl100Text {
public:
    explicit Glsl100Text(const std::string& text, bool inComment) : text_(text), code_(text.size(), true)
    {
        GlslSpans spans(text, inComment, true);
        GlslSpans::Span span{};
        while (spans.Next(span)) {
            if (span.kind == GlslSpans::DIRECTIVE || span.kind == GlslSpans::LINE_COMMENT ||
                span.kind == GlslSpans::BLOCK_COMMENT) {
                Mark(span.begin, span.end);
            }
        }
        endsInComment_ = spans.InBlock();
    }

    std::string WithConstantSequences() const { return Rewrite(0, text_.size(), 0); }
    bool EndsInComment() const { return endsInComment_; }

    // GLSL ES 1.00's grammar lets an array's size follow its type
    // ("float[2] x;"), which glslang takes only from GLSL ES 3.00 on: the
    // size moves behind the name of each declarator, in its place on the
    // line, and blanks stand where it was.  Sizes that span lines and
    // array types of anything but a basic type stay.
    std::string WithArraySizesAfterNames() const
    {
        std::string out = text_;
        std::vector<std::pair<size_t, std::string>> inserts;
        int parens = 0;
        for (size_t i = 0; i < text_.size(); ++i) {
            if (!code_[i]) {
                continue;
            }
            parens += text_[i] == '(' ? 1 : text_[i] == ')' ? -1 : 0;
            if (text_[i] != '[') {
                continue;
            }
            const size_t before = Previous(i);
            if (before == std::string::npos || !IsBasicTypeAt(before)) {
                continue;
            }
            const size_t close = Closing(i, '[', ']');
            if (close == std::string::npos || text_.find('\n', i) < close) {
                continue;
            }
            size_t nameEnd = NameEnd(Next(close));
            const size_t after = nameEnd == std::string::npos ? std::string::npos : Next(nameEnd - 1);
            if (nameEnd == std::string::npos || (after != std::string::npos && text_[after] == '(')) {
                continue;
            }
            const std::string size = text_.substr(i, close + 1 - i);
            out.replace(i, close + 1 - i, close + 1 - i, ' ');
            inserts.emplace_back(nameEnd, size);
            // The declarators after the first, in a declaration of its own
            // (a parameter has one).
            int depth = 0;
            for (size_t j = nameEnd; parens == 0 && j < text_.size(); ++j) {
                if (!code_[j]) {
                    continue;
                }
                const char c = text_[j];
                depth += c == '(' || c == '[' ? 1 : c == ')' || c == ']' ? -1 : 0;
                if (depth < 0 || c == ';' || c == '{' || c == '}') {
                    break;
                }
                if (depth == 0 && c == ',') {
                    const size_t end = NameEnd(Next(j));
                    if (end != std::string::npos) {
                        inserts.emplace_back(end, size);
                    }
                }
            }
            i = close;
        }
        std::sort(inserts.begin(), inserts.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& insert : inserts) {
            out.insert(insert.first, insert.second);
        }
        return out;
    }

private:
    void Mark(size_t from, size_t to)
    {
        for (size_t j = from; j < to && j < code_.size(); ++j) {
            code_[j] = false;
        }
    }

    bool Code(size_t i, char c) const { return code_[i] && text_[i] == c; }

    // The code position before i that is not white space, or npos.
    size_t Previous(size_t i) const
    {
        while (i > 0) {
            --i;
            if (code_[i] && std::isspace(static_cast<unsigned char>(text_[i])) == 0) {
                return i;
            }
        }
        return std::string::npos;
    }

    // Parentheses that group an expression: after neither a name (a call,
    // a constructor, a function's parameters, if/while/for) nor "return".
    bool Groups(size_t open) const
    {
        const size_t before = Previous(open);
        if (before == std::string::npos || !IsIdentifierChar(text_[before])) {
            return true;
        }
        size_t start = before;
        while (start > 0 && code_[start - 1] && IsIdentifierChar(text_[start - 1])) {
            --start;
        }
        return text_.compare(start, before + 1 - start, "return") == 0;
    }

    // The code position after i that is not white space, or npos.
    size_t Next(size_t i) const
    {
        for (++i; i < text_.size(); ++i) {
            if (code_[i] && std::isspace(static_cast<unsigned char>(text_[i])) == 0) {
                return i;
            }
        }
        return std::string::npos;
    }

    // The end of the name that starts at i, or npos when none does.
    size_t NameEnd(size_t i) const
    {
        if (i == std::string::npos || !(std::isalpha(static_cast<unsigned char>(text_[i])) != 0 || text_[i] == '_')) {
            return std::string::npos;
        }
        while (i < text_.size() && code_[i] && IsIdentifierChar(text_[i])) {
            ++i;
        }
        return i;
    }

    // Whether the word ending at i names a basic type.
    bool IsBasicTypeAt(size_t end) const
    {
        if (!IsIdentifierChar(text_[end])) {
            return false;
        }
        size_t start = end;
        while (start > 0 && code_[start - 1] && IsIdentifierChar(text_[start - 1])) {
            --start;
        }
        static const char* const types[] = {"float", "int",   "bool",  "vec2",  "vec3",  "vec4",  "ivec2", "ivec3",
                                            "ivec4", "bvec2", "bvec3", "bvec4", "mat2",  "mat3",  "mat4"};
        const std::string word = text_.substr(start, end + 1 - start);
        return std::any_of(std::begin(types), std::end(types), [&](const char* t) { return word == t; });
    }

    size_t Closing(size_t open, char opening, char closing) const
    {
        int depth = 0;
        for (size_t i = open; i < text_.size(); ++i) {
            if (!code_[i]) {
                continue;
            }
            depth += text_[i] == opening ? 1 : text_[i] == closing ? -1 : 0;
            if (depth == 0) {
                return i;
            }
        }
        return std::string::npos;
    }

    size_t Matching(size_t open, size_t end) const
    {
        int depth = 0;
        for (size_t i = open; i < end; ++i) {
            if (!code_[i]) {
                continue;
            }
            depth += text_[i] == '(' ? 1 : text_[i] == ')' ? -1 : 0;
            if (depth == 0) {
                return i;
            }
        }
        return std::string::npos;
    }

    bool HoldsDirectiveOrCall(size_t from, size_t to, bool calls) const
    {
        for (size_t i = from; i < to; ++i) {
            if (!code_[i] && text_[i] == '#') {
                // A directive's first character: a comment may hold '#'.
                const size_t line = text_.rfind('\n', i);
                const size_t first = text_.find_first_not_of(" \t", line == std::string::npos ? 0 : line + 1);
                if (first == i) {
                    return true;
                }
            }
            if (calls && Code(i, '(') && !Groups(i)) {
                return true;
            }
        }
        return false;
    }

    // The text on one line with its comments gone.
    static std::string Flat(const std::string& operand)
    {
        std::string out;
        for (size_t i = 0; i < operand.size();) {
            if (operand.compare(i, 2, "//") == 0) {
                const size_t end = operand.find('\n', i);
                i = end == std::string::npos ? operand.size() : end;
                out += ' ';
            } else if (operand.compare(i, 2, "/*") == 0) {
                const size_t end = operand.find("*/", i + 2);
                i = end == std::string::npos ? operand.size() : end + 2;
                out += ' ';
            } else {
                out += operand[i] == '\n' || operand[i] == '\r' ? ' ' : operand[i];
                ++i;
            }
        }
        return out;
    }

    static bool Blank(const std::string& operand)
    {
        return Flat(operand).find_first_not_of(" \t\f\v") == std::string::npos;
    }

    // Deeper parentheses than this are copied as they are: the rewrite
    // recurses once per level, and the front end refuses such nesting.
    static constexpr uint32_t MAX_DEPTH = 128;

    std::string Rewrite(size_t from, size_t to, uint32_t level) const
    {
        std::string out;
        size_t i = from;
        if (level > MAX_DEPTH) {
            return text_.substr(from, to - from);
        }
        while (i < to) {
            if (!Code(i, '(')) {
                out += text_[i++];
                continue;
            }
            const size_t close = Matching(i, to);
            if (close == std::string::npos) {
                out.append(text_, i, to - i);
                break;
            }
            // The operands: split at the commas outside inner brackets.
            std::vector<std::pair<size_t, size_t>> spans;
            int depth = 0;
            size_t start = i + 1;
            for (size_t j = i + 1; j < close; ++j) {
                if (!code_[j]) {
                    continue;
                }
                const char c = text_[j];
                depth += c == '(' || c == '[' || c == '{' ? 1 : c == ')' || c == ']' || c == '}' ? -1 : 0;
                if (depth == 0 && c == ',') {
                    spans.emplace_back(start, j);
                    start = j + 1;
                }
            }
            spans.emplace_back(start, close);
            std::vector<std::string> operands;
            bool blank = false;
            for (const auto& span : spans) {
                operands.push_back(Rewrite(span.first, span.second, level + 1));
                blank = blank || Blank(operands.back());
            }
            const bool sequence = spans.size() > 1 && Groups(i) && !blank &&
                                  !HoldsDirectiveOrCall(i, close, false) &&
                                  !HoldsDirectiveOrCall(i + 1, spans.back().first, true);
            if (!sequence) {
                out += '(';
                for (size_t k = 0; k < operands.size(); ++k) {
                    out += (k == 0 ? "" : ",") + operands[k];
                }
                out += ')';
            } else {
                out += '(';
                for (size_t k = 0; k + 1 < operands.size(); ++k) {
                    out += (k == 0 ? "(" : " && (") + operands[k] + ") == (" + Flat(operands[k]) + ")";
                }
                out += " ? (" + Flat(operands.back()) + ") : (" + operands.back() + "))";
            }
            i = close + 1;
        }
        return out;
    }

    const std::string& text_;
    std::vector<bool> code_;
    bool endsInComment_ = false;
};

// The strings of a GLSL ES 1.00 text with its array sizes after the names
// and its sequences made constant where their operands are; the strings of
// any other version unchanged.  The version is read from the first string,
// where #version now stands.
void WithGlsl100Forms(std::vector<std::string>& parts)
{
    if (parts.empty()) {
        return;
    }
    const std::string& first = parts[0];
    const size_t lineEnd = first.find('\n');
    const uint32_t version = VersionOf(first.substr(0, lineEnd));
    if (version != 0 && version != 100) {
        return;
    }
    bool inComment = false;
    for (std::string& part : parts) {
        const bool startsInComment = inComment;
        const Glsl100Text declared(part, startsInComment);
        inComment = declared.EndsInComment();
        const std::string sized = declared.WithArraySizesAfterNames();
        part = Glsl100Text(sized, startsInComment).WithConstantSequences();
    }
}

// The text glslang parses for the vendor extensions: the first line
// enabling a resolve extension becomes the read functions, a line enabling
// the YUV target is followed by its conversions, and a line enabling
// framebuffer fetch goes; each such line is followed by a #line that keeps
// every later line's number, so messages still point at the author's
// lines.  A text enabling none of them is returned unchanged.  The source
// strings of one shader are rewritten one by one (their lines count from 1
// in each); what an earlier string enabled holds in the later ones, and the
// read functions and the conversions come once, in the first string that
// needs them.
struct VendorExtensionState {
    bool defined = false;
    bool yuv = false;
    bool fetch = false;
    // A text without a #version line is GLSL ES 1.00.
    bool es100 = true;
    // An output was declared inout: the code reads the target's colour.
    bool fetched = false;
    // What the GL context offers of the extensions the front end knows.
    GlesExtensionOffer offer;
};

// The row of a known extension named at text[at] (a whole identifier),
// or -1; *length is the name's length.
int KnownExtensionAt(const std::string& text, size_t at, size_t* length)
{
    for (uint32_t row = 0; row < CMPBE_GLES_SHADER_EXTENSION_COUNT; ++row) {
        const char* name = CMPBE_GLES_SHADER_EXTENSIONS[row];
        const size_t n = strlen(name);
        if (text.compare(at, n, name) == 0 && (at + n >= text.size() || !IsIdentifierChar(text[at + n]))) {
            *length = n;
            return static_cast<int>(row);
        }
    }
    return -1;
}

bool Offered(const GlesExtensionOffer& offer, int row)
{
    return ((offer.offered >> row) & 1u) != 0;
}

// The line with the GL context's answers for the extensions the front end
// knows: a conditional directive's test of one (#ifdef, #ifndef, defined
// and the macro's value) reads whether the context offers it, and an
// #extension line of one the context does not offer enables nothing: a
// "require" fails there (as #error, on the same line), an "enable" or
// "warn" is dropped.  Every line keeps its number.
std::string WithOfferedExtensions(const std::string& line, const GlesExtensionOffer& offer)
{
    if (!offer.given) {
        return line;
    }
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') {
        return line;
    }
    const size_t word = line.find_first_not_of(" \t", i + 1);
    if (word == std::string::npos) {
        return line;
    }
    size_t length = 0;
    if (line.compare(word, 9, "extension") == 0) {
        const size_t at = line.find_first_not_of(" \t", word + 9);
        const int row = at == std::string::npos ? -1 : KnownExtensionAt(line, at, &length);
        if (row < 0 || Offered(offer, row)) {
            return line;
        }
        size_t colon = line.find_first_not_of(" \t", at + length);
        if (colon == std::string::npos || line[colon] != ':') {
            return line;
        }
        const size_t b = line.find_first_not_of(" \t", colon + 1);
        if (b == std::string::npos) {
            return line;
        }
        const std::string name = line.substr(at, length);
        if (line.compare(b, 7, "require") == 0) {
            return "#error extension not supported: " + name;
        }
        if (line.compare(b, 6, "enable") == 0 || line.compare(b, 4, "warn") == 0) {
            return "";
        }
        return line;
    }
    for (const char* test : {"ifdef", "ifndef"}) {
        const size_t n = strlen(test);
        if (line.compare(word, n, test) == 0 && word + n < line.size() &&
            (line[word + n] == ' ' || line[word + n] == '\t')) {
            const size_t at = line.find_first_not_of(" \t", word + n);
            const int row = at == std::string::npos ? -1 : KnownExtensionAt(line, at, &length);
            if (row < 0) {
                return line;
            }
            const bool defined = Offered(offer, row);
            return line.substr(0, word) + ((n == 5) == defined ? "if 1" : "if 0") + line.substr(at + length);
        }
    }
    const bool conditional =
        (line.compare(word, 2, "if") == 0 && word + 2 < line.size() && !IsIdentifierChar(line[word + 2])) ||
        (line.compare(word, 4, "elif") == 0 && word + 4 < line.size() && !IsIdentifierChar(line[word + 4]));
    if (!conditional) {
        return line;
    }
    std::string out = line;
    for (size_t at = out.find("GL_", word); at != std::string::npos; at = out.find("GL_", at + 1)) {
        if (at > 0 && IsIdentifierChar(out[at - 1])) {
            continue;
        }
        const int row = KnownExtensionAt(out, at, &length);
        if (row < 0) {
            continue;
        }
        // "defined NAME" and "defined(NAME)" read as one answer, a bare
        // NAME as the macro's value, 1 when offered.
        size_t from = at;
        size_t to = at + length;
        size_t before = out.find_last_not_of(" \t", at == 0 ? 0 : at - 1);
        bool paren = false;
        if (before != std::string::npos && out[before] == '(' && at > 0) {
            const size_t d = out.find_last_not_of(" \t", before == 0 ? 0 : before - 1);
            if (d != std::string::npos && d >= 6 && out.compare(d - 6, 7, "defined") == 0) {
                const size_t close = out.find_first_not_of(" \t", to);
                if (close != std::string::npos && out[close] == ')') {
                    from = d - 6;
                    to = close + 1;
                    paren = true;
                }
            }
        }
        if (!paren && before != std::string::npos && before >= 6 && out.compare(before - 6, 7, "defined") == 0 &&
            (before < 7 || !IsIdentifierChar(out[before - 7]))) {
            from = before - 6;
        }
        const std::string answer = Offered(offer, row) ? "1" : "0";
        out.replace(from, to - from, answer);
        at = from;
    }
    return out;
}

std::string WithVendorExtensions(const std::string& source, VendorExtensionState& state)
{
    std::string out;
    size_t start = 0;
    uint32_t number = 1;
    bool changed = false;
    bool& defined = state.defined;
    bool& yuv = state.yuv;
    bool& fetch = state.fetch;
    while (start < source.size()) {
        size_t end = source.find('\n', start);
        const size_t next = end == std::string::npos ? source.size() : end + 1;
        const std::string given = source.substr(start, (end == std::string::npos ? source.size() : end) - start);
        const std::string line = WithOfferedExtensions(WithPredefinedMacroTests(given), state.offer);
        changed = changed || line != given;
        const std::string extension = EnabledExtension(line);
        if (const uint32_t version = VersionOf(line); version != 0) {
            state.es100 = version == 100;
        }
        if (IsTileResolve(extension)) {
            changed = true;
            if (!defined) {
                defined = true;
                out += TILE_READ_FUNCTIONS;
            }
            out += "#line " + std::to_string(number + 1) + "\n";
        } else if (extension == YUV_TARGET_EXTENSION && !yuv) {
            changed = true;
            yuv = true;
            out += line + "\n" + YUV_CONVERSIONS + "#line " + std::to_string(number + 1) + "\n";
        } else if (extension == FRAMEBUFFER_FETCH_EXTENSION) {
            changed = true;
            if (!fetch && state.es100) {
                out += LAST_FRAG_DATA_DECLARATION;
            }
            fetch = true;
            out += "#line " + std::to_string(number + 1) + "\n";
        } else if (yuv || fetch) {
            std::string kept = yuv ? WithoutYuvLayout(line) : line;
            if (fetch && state.es100 && RedeclaresLastFragData(kept)) {
                kept.clear();
            } else if (fetch) {
                const std::string fetched = state.es100 ? WithLastFragDataReads(kept) : WithFetchedOutputs(kept);
                state.fetched = state.fetched || fetched != kept;
                kept = fetched;
            }
            // A later string is rewritten by what an earlier one enabled.
            changed = changed || kept != line;
            out += kept + (end == std::string::npos ? "" : "\n");
        } else {
            out += line + (end == std::string::npos ? "" : "\n");
        }
        start = next;
        ++number;
    }
    return changed ? out : source;
}

// The tile reads this compiler offers every fragment shader, whatever its
// extensions: tileSampleLoad<layout>(target, sample) returns one sample of
// a colour target as the tile keeps it, one function per storage layout.
// They are declared only for a fragment text that names them, so no other
// text sees new names.  This library runs no shader code: a read only has
// to carry its type through the front end, and its calls mark the stage
// as one that loads the tile.
constexpr char TILE_SAMPLE_PREFIX[] = "tileSampleLoad";
constexpr char TILE_SAMPLE_FUNCTIONS[] =
    "mediump float tileSampleLoadR16(highp uint rt, highp uint s) { return float(rt + s) * 0.0; }\n"
    "mediump vec2 tileSampleLoadRG16(highp uint rt, highp uint s) { return vec2(float(rt + s) * 0.0); }\n"
    "mediump vec3 tileSampleLoadRGB16(highp uint rt, highp uint s) { return vec3(float(rt + s) * 0.0); }\n"
    "mediump vec4 tileSampleLoadRGBA16(highp uint rt, highp uint s) { return vec4(float(rt + s) * 0.0); }\n"
    "mediump vec3 tileSampleLoadR11G11B10(highp uint rt, highp uint s) { return vec3(float(rt + s) * 0.0); }\n"
    "highp float tileSampleLoadR32(highp uint rt, highp uint s) { return float(rt + s) * 0.0; }\n"
    "highp vec2 tileSampleLoadRG32(highp uint rt, highp uint s) { return vec2(float(rt + s) * 0.0); }\n"
    "highp vec3 tileSampleLoadRGB32(highp uint rt, highp uint s) { return vec3(float(rt + s) * 0.0); }\n"
    "highp vec4 tileSampleLoadRGBA32(highp uint rt, highp uint s) { return vec4(float(rt + s) * 0.0); }\n";

// The text glslang parses for a fragment text that names the tile reads:
// the functions go after the leading directives (#version and #extension
// must come before them), then a #line that keeps every later line's
// number, so messages still point at the author's lines.  Any other text
// is returned unchanged.
std::string WithTileSampleReads(const std::string& source, uint32_t stage)
{
    if (stage != CMPBE_V2_STAGE_FRAGMENT || source.find(TILE_SAMPLE_PREFIX) == std::string::npos) {
        return source;
    }
    size_t start = 0;
    uint32_t number = 1;
    bool continued = false;
    while (start < source.size()) {
        const size_t end = source.find('\n', start);
        const size_t stop = end == std::string::npos ? source.size() : end;
        const size_t first = source.find_first_not_of(" \t\r", start);
        const bool blank = first == std::string::npos || first >= stop;
        const bool directive = !blank && source[first] == '#';
        const bool comment = !blank && source.compare(first, 2, "//") == 0;
        if (!continued && !blank && !directive && !comment) {
            break;
        }
        // A directive whose line ends in a backslash goes on to the next line.
        const size_t last = blank ? std::string::npos : source.find_last_not_of(" \t\r", stop - 1);
        continued = (continued || directive) && last != std::string::npos && last >= start && source[last] == '\\';
        if (end == std::string::npos) {
            start = source.size();
            break;
        }
        start = end + 1;
        ++number;
    }
    std::string out = source.substr(0, start);
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    out += TILE_SAMPLE_FUNCTIONS;
    out += "#line " + std::to_string(number) + "\n";
    out.append(source, start, std::string::npos);
    return out;
}

// True when the module calls one of the tile reads.
bool CallsTileSampleReads(const std::vector<uint32_t>& words)
{
    constexpr uint32_t OP_NAME = 5;
    constexpr uint32_t OP_FUNCTION_CALL = 57;
    constexpr size_t HEADER_WORDS = 5;
    std::set<uint32_t> reads;
    for (size_t i = HEADER_WORDS; i < words.size();) {
        const uint32_t count = words[i] >> 16;
        const uint32_t op = words[i] & 0xFFFF;
        if (count == 0 || i + count > words.size()) {
            return false;
        }
        if (op == OP_NAME && count > 2) {
            const char* name = reinterpret_cast<const char*>(&words[i + 2]);
            const size_t room = (count - 2) * sizeof(uint32_t);
            const std::string text(name, strnlen(name, room));
            if (text.compare(0, sizeof(TILE_SAMPLE_PREFIX) - 1, TILE_SAMPLE_PREFIX) == 0) {
                reads.insert(words[i + 1]);
            }
        } else if (op == OP_FUNCTION_CALL && count > 3 && reads.count(words[i + 3]) != 0) {
            return true;
        }
        i += count;
    }
    return false;
}

constexpr char EMPTY_SOURCE_MESSAGE[] = "ERROR: 0:1: '' : syntax error, unexpected end of file: no declaration\n";

}  // namespace

bool GlslToSpirv(const char* text, size_t length, uint32_t stage, std::vector<uint32_t>& words, bool* readsTile)
{
    glslang_stage_t glslStage;
    if (!StageOf(stage, glslStage)) {
        return false;
    }
    StartGlslang();

    // The text need not be terminated.
    const std::string source = WithVersionFirst(WithTileSampleReads(std::string(text, length), stage));
    glslang_input_t input = BaseInput(source, glslStage);
    input.client = GLSLANG_CLIENT_VULKAN;
    input.client_version = GLSLANG_TARGET_VULKAN_1_2;
    input.target_language = GLSLANG_TARGET_SPV;
    input.target_language_version = GLSLANG_TARGET_SPV_1_5;
    input.default_profile = GLSLANG_NO_PROFILE;
    input.messages = static_cast<glslang_messages_t>(GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT);

    glslang_shader_t* shader = glslang_shader_create(&input);
    if (shader == nullptr) {
        return false;
    }
    bool ok = glslang_shader_preprocess(shader, &input) && glslang_shader_parse(shader, &input);
    glslang_program_t* program = ok ? glslang_program_create() : nullptr;
    if (program != nullptr) {
        glslang_program_add_shader(program, shader);
        ok = glslang_program_link(program, input.messages) != 0;
        if (ok) {
            glslang_program_SPIRV_generate(program, glslStage);
            const size_t size = glslang_program_SPIRV_get_size(program);
            words.assign(glslang_program_SPIRV_get_ptr(program), glslang_program_SPIRV_get_ptr(program) + size);
            ok = size != 0;
        }
        glslang_program_delete(program);
    }
    glslang_shader_delete(shader);
    if (ok && readsTile != nullptr) {
        *readsTile = CallsTileSampleReads(words);
    }
    return ok;
}

bool CheckGlslEs(const char* text, size_t length, uint32_t stage, std::string& log)
{
    glslang_stage_t glslStage;
    if (!StageOf(stage, glslStage)) {
        log = "ERROR: unknown shader stage\n";
        return false;
    }
    StartGlslang();

    const std::string source = WithVersionFirst(std::string(text, length));
    glslang_input_t input = BaseInput(source, glslStage);
    input.client = GLSLANG_CLIENT_NONE;
    input.target_language = GLSLANG_TARGET_NONE;
    input.default_profile = GLSLANG_ES_PROFILE;
    input.messages = GLSLANG_MSG_DEFAULT_BIT;
    // The C interface reads its resource record as the C++ one.
    input.resource = reinterpret_cast<const glslang_resource_t*>(&GlesResources());

    glslang_shader_t* shader = glslang_shader_create(&input);
    if (shader == nullptr) {
        log = "ERROR: out of memory\n";
        return false;
    }
    bool ok = glslang_shader_preprocess(shader, &input) && glslang_shader_parse(shader, &input);
    if (!ok) {
        const char* info = glslang_shader_get_info_log(shader);
        log = info != nullptr && info[0] != '\0' ? info : "ERROR: the source does not compile\n";
    }
    glslang_shader_delete(shader);
    if (ok && DeclaresNothing(source, glslStage)) {
        log = EMPTY_SOURCE_MESSAGE;
        ok = false;
    }
    return ok;
}

namespace {

// GLES symbol record flags and node kinds (gles/cpom/link/cpom_gather.h).
constexpr uint32_t GLES_LOCATION = GLES_SYMBOL_LOCATION;
// An input or output declared invariant: GLSL ES 1.00 wants a varying's
// invariance alike in both stages, which the link compares.
constexpr uint32_t GLES_INVARIANT = 0x01;
constexpr uint32_t GLES_ACTIVE = 0x04;
// The stage reads the value from its uniform storage.  This library
// relocates no default uniform into registers, so without the flag the
// driver would see no stage that reads one and keep values on the CPU.
constexpr uint32_t GLES_STORED = GLES_SYMBOL_STORED;
// A per-patch input or output of the tessellation stages.
constexpr uint32_t GLES_PATCH = 0x40;
constexpr uint32_t KIND_UINT = 3;
constexpr uint32_t KIND_SAMPLER = 5;
// A sampler's storage word: its slot in the low half, its group above.
constexpr uint32_t SAMPLER_GROUP_SHIFT = 16;
constexpr uint32_t KIND_COUNTER = 9;
constexpr uint32_t KIND_STRUCT = 6;
constexpr uint32_t KIND_BLOCK = 10;
// GL_UNSIGNED_INT_ATOMIC_COUNTER, and the counter bindings a stage has.
constexpr int ATOMIC_COUNTER_TYPE = 0x92DB;
constexpr uint32_t COUNTER_BINDINGS = 16;
constexpr uint32_t VEC4_BYTES = 16;
constexpr uint32_t BLOCK_SHIFT = 28;

// The columns and rows of a GL matrix type; false for any other type.
bool GlMatrix(int type, uint32_t& columns, uint32_t& rows)
{
    struct Row {
        int gl;
        uint32_t columns;
        uint32_t rows;
    };
    static const Row rows_of[] = {
        {0x8B5A, 2, 2}, {0x8B5B, 3, 3}, {0x8B5C, 4, 4},  // mat2, mat3, mat4
        {0x8B65, 2, 3}, {0x8B66, 2, 4}, {0x8B67, 3, 2},  // mat2x3, mat2x4, mat3x2
        {0x8B68, 3, 4}, {0x8B69, 4, 2}, {0x8B6A, 4, 3},  // mat3x4, mat4x2, mat4x3
    };
    for (const Row& row : rows_of) {
        if (row.gl == type) {
            columns = row.columns;
            rows = row.rows;
            return true;
        }
    }
    return false;
}

// The node kind and vector size of a GL type; samplers give their sampler
// type code as the qualifier word.  False for types not listed.
bool GlType(int type, uint32_t& kind, uint32_t& vector, uint32_t& sampler)
{
    struct Row {
        int gl;
        uint32_t kind;
        uint32_t vector;
        uint32_t sampler;
    };
    static const Row rows[] = {
        {0x1406, 1, 1, 0}, {0x8B50, 1, 2, 0}, {0x8B51, 1, 3, 0}, {0x8B52, 1, 4, 0},  // float
        {0x1404, 2, 1, 0}, {0x8B53, 2, 2, 0}, {0x8B54, 2, 3, 0}, {0x8B55, 2, 4, 0},  // int
        {0x1405, 3, 1, 0}, {0x8DC6, 3, 2, 0}, {0x8DC7, 3, 3, 0}, {0x8DC8, 3, 4, 0},  // uint
        {0x8B56, 4, 1, 0}, {0x8B57, 4, 2, 0}, {0x8B58, 4, 3, 0}, {0x8B59, 4, 4, 0},  // bool
        // Every GLSL ES 3.20 sampler type, with the image kind the driver
        // reads as its sampler type code.
        {0x8B5E, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_2D},                  // sampler2D
        {0x8B5F, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_3D},                  // sampler3D
        {0x8B60, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_CUBE},                // samplerCube
        {0x8B62, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_2D_SHADOW},           // sampler2DShadow
        {0x8DC1, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_2D_ARRAY},            // sampler2DArray
        {0x8DC4, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_2D_ARRAY_SHADOW},     // sampler2DArrayShadow
        {0x8DC5, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_CUBE_SHADOW},         // samplerCubeShadow
        {0x8DCA, KIND_SAMPLER, 1, CMPBE_KIND_INT_SAMPLER_2D},              // isampler2D
        {0x8DCB, KIND_SAMPLER, 1, CMPBE_KIND_INT_SAMPLER_3D},              // isampler3D
        {0x8DCC, KIND_SAMPLER, 1, CMPBE_KIND_INT_SAMPLER_CUBE},            // isamplerCube
        {0x8DCF, KIND_SAMPLER, 1, CMPBE_KIND_INT_SAMPLER_2D_ARRAY},        // isampler2DArray
        {0x8DD2, KIND_SAMPLER, 1, CMPBE_KIND_UINT_SAMPLER_2D},             // usampler2D
        {0x8DD3, KIND_SAMPLER, 1, CMPBE_KIND_UINT_SAMPLER_3D},             // usampler3D
        {0x8DD4, KIND_SAMPLER, 1, CMPBE_KIND_UINT_SAMPLER_CUBE},           // usamplerCube
        {0x8DD7, KIND_SAMPLER, 1, CMPBE_KIND_UINT_SAMPLER_2D_ARRAY},       // usampler2DArray
        {0x9108, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_2D_MS},               // sampler2DMS
        {0x9109, KIND_SAMPLER, 1, CMPBE_KIND_INT_SAMPLER_2D_MS},           // isampler2DMS
        {0x910A, KIND_SAMPLER, 1, CMPBE_KIND_UINT_SAMPLER_2D_MS},          // usampler2DMS
        {0x910B, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_2D_MS_ARRAY},         // sampler2DMSArray
        {0x910C, KIND_SAMPLER, 1, CMPBE_KIND_INT_SAMPLER_2D_MS_ARRAY},     // isampler2DMSArray
        {0x910D, KIND_SAMPLER, 1, CMPBE_KIND_UINT_SAMPLER_2D_MS_ARRAY},    // usampler2DMSArray
        {0x8DC2, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_BUFFER},              // samplerBuffer
        {0x8DD0, KIND_SAMPLER, 1, CMPBE_KIND_INT_SAMPLER_BUFFER},          // isamplerBuffer
        {0x8DD8, KIND_SAMPLER, 1, CMPBE_KIND_UINT_SAMPLER_BUFFER},         // usamplerBuffer
        {0x900C, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_CUBE_ARRAY},          // samplerCubeArray
        {0x900D, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_CUBE_ARRAY_SHADOW},   // samplerCubeArrayShadow
        {0x900E, KIND_SAMPLER, 1, CMPBE_KIND_INT_SAMPLER_CUBE_ARRAY},      // isamplerCubeArray
        {0x900F, KIND_SAMPLER, 1, CMPBE_KIND_UINT_SAMPLER_CUBE_ARRAY},     // usamplerCubeArray
        {0x8D66, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_EXTERNAL},            // samplerExternalOES
        {0x8BE7, KIND_SAMPLER, 1, CMPBE_KIND_SAMPLER_EXTERNAL_2D_Y2Y},     // __samplerExternal2DY2YEXT
    };
    for (const Row& row : rows) {
        if (row.gl == type) {
            kind = row.kind;
            vector = row.vector;
            sampler = row.sampler;
            return true;
        }
    }
    return false;
}

// Reflection names an external sampler by the 2D type it samples as; the
// sampler type itself says what it reads.
uint32_t ExternalKind(const glslang::TType* type, uint32_t kind)
{
    if (type == nullptr || type->getBasicType() != glslang::EbtSampler) {
        return kind;
    }
    const glslang::TSampler& sampler = type->getSampler();
    if (sampler.isYuv()) {
        return CMPBE_KIND_SAMPLER_EXTERNAL_2D_Y2Y;
    }
    return sampler.isExternal() ? CMPBE_KIND_SAMPLER_EXTERNAL : kind;
}

// The image kind of a GL image type; false for any other type.
bool GlImage(int type, uint32_t& kind)
{
    struct Row {
        int gl;
        uint32_t kind;
    };
    static const Row rows[] = {
        {0x904D, CMPBE_KIND_IMAGE_2D},         {0x9058, CMPBE_KIND_INT_IMAGE_2D},
        {0x9063, CMPBE_KIND_UINT_IMAGE_2D},    {0x9053, CMPBE_KIND_IMAGE_2D_ARRAY},
        {0x905E, CMPBE_KIND_INT_IMAGE_2D_ARRAY}, {0x9069, CMPBE_KIND_UINT_IMAGE_2D_ARRAY},
        {0x904E, CMPBE_KIND_IMAGE_3D},         {0x9059, CMPBE_KIND_INT_IMAGE_3D},
        {0x9064, CMPBE_KIND_UINT_IMAGE_3D},    {0x9050, CMPBE_KIND_IMAGE_CUBE},
        {0x905B, CMPBE_KIND_INT_IMAGE_CUBE},   {0x9066, CMPBE_KIND_UINT_IMAGE_CUBE},
        {0x9054, CMPBE_KIND_IMAGE_CUBE_ARRAY}, {0x905F, CMPBE_KIND_INT_IMAGE_CUBE_ARRAY},
        {0x906A, CMPBE_KIND_UINT_IMAGE_CUBE_ARRAY}, {0x9051, CMPBE_KIND_IMAGE_BUFFER},
        {0x9067, CMPBE_KIND_UINT_IMAGE_BUFFER}, {0x905C, CMPBE_KIND_INT_IMAGE_BUFFER},
    };
    for (const Row& row : rows) {
        if (row.gl == type) {
            kind = row.kind;
            return true;
        }
    }
    return false;
}

// The precision flag and word of a value's type (in GLSL ES every value of
// a stage has one, declared or by default); none for a type without
// precision.
uint32_t PrecisionFlags(const glslang::TType* type)
{
    if (type == nullptr) {
        return 0;
    }
    uint32_t word = 0;
    switch (type->getQualifier().precision) {
    case glslang::EpqLow:
        word = 1;
        break;
    case glslang::EpqMedium:
        word = 2;
        break;
    case glslang::EpqHigh:
        word = 3;
        break;
    default:
        return 0;
    }
    return GLES_SYMBOL_PRECISION | (word << GLES_PRECISION_SHIFT);
}

// An image's sampler word: the GL internal format its layout names and its
// memory qualifiers.
uint32_t ImageWord(const glslang::TQualifier& qualifier)
{
    struct Row {
        glslang::TLayoutFormat format;
        uint32_t gl;
    };
    // The formats GLSL ES gives images.
    static const Row formats[] = {
        {glslang::ElfRgba32f, 0x8814},  {glslang::ElfRgba16f, 0x881A}, {glslang::ElfR32f, 0x822E},
        {glslang::ElfRgba8, 0x8058},    {glslang::ElfRgba8Snorm, 0x8F97}, {glslang::ElfRgba32i, 0x8D82},
        {glslang::ElfRgba16i, 0x8D88},  {glslang::ElfRgba8i, 0x8D8E},  {glslang::ElfR32i, 0x8235},
        {glslang::ElfRgba32ui, 0x8D70}, {glslang::ElfRgba16ui, 0x8D76}, {glslang::ElfRgba8ui, 0x8D7C},
        {glslang::ElfR32ui, 0x8236},
    };
    uint32_t word = 0;
    for (const Row& row : formats) {
        word = row.format == qualifier.getFormat() ? row.gl : word;
    }
    word |= qualifier.readonly ? CMPBE_IMAGE_READONLY : 0;
    word |= qualifier.writeonly ? CMPBE_IMAGE_WRITEONLY : 0;
    word |= qualifier.coherent ? CMPBE_IMAGE_COHERENT : 0;
    word |= qualifier.volatil ? CMPBE_IMAGE_VOLATILE : 0;
    word |= qualifier.restrict ? CMPBE_IMAGE_RESTRICT : 0;
    return word;
}

// "C[k]", an element of an array of blocks: "C" with k; any other name
// as it is with 0.
std::string BlockArrayName(const std::string& name, uint32_t& element)
{
    element = 0;
    const size_t open = name.rfind('[');
    if (open == std::string::npos || open == 0 || name.back() != ']' || open + 2 >= name.size()) {
        return name;
    }
    uint32_t value = 0;
    for (size_t i = open + 1; i + 1 < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || value > 0xFFFFFF) {
            return name;
        }
        value = value * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    element = value;
    return name.substr(0, open);
}

// "a[0]" names an array by its first element.
std::string BaseName(const std::string& name)
{
    const size_t n = name.size();
    return n > 3 && name.compare(n - 3, 3, "[0]") == 0 ? name.substr(0, n - 3) : name;
}

int ArrayLength(const glslang::TType* type)
{
    return type != nullptr && type->isArray() ? type->getOuterArraySize() : 0;
}

int Location(const glslang::TType* type)
{
    return type != nullptr && type->getQualifier().hasLocation() ? static_cast<int>(type->getQualifier().layoutLocation)
                                                                 : -1;
}

// A uniform or storage block's layout word, which the link compares
// between the stages declaring the block: its packing in the low two bits
// (0 std140, 1 std430, 2 shared, 3 packed; the driver keeps a block of
// packing 1 inactive when unread), and 4 for row-major matrices.
uint32_t BlockLayoutWord(const glslang::TType* type)
{
    if (type == nullptr) {
        return 0;
    }
    const glslang::TQualifier& qualifier = type->getQualifier();
    uint32_t word = 0;
    switch (qualifier.layoutPacking) {
    case glslang::ElpStd430:
        word = 1;
        break;
    case glslang::ElpShared:
        word = 2;
        break;
    case glslang::ElpPacked:
        word = 3;
        break;
    default:
        break;
    }
    // The front end hands a block's matrix layout on to its members.
    bool rowMajor = qualifier.layoutMatrix == glslang::ElmRowMajor;
    if (type->isStruct()) {
        for (const glslang::TTypeLoc& member : *type->getStruct()) {
            rowMajor = rowMajor || member.type->getQualifier().layoutMatrix == glslang::ElmRowMajor;
        }
    }
    return word | (rowMajor ? 4u : 0u);
}

// The uniform blocks (storage false) or the shader storage blocks of the
// stage, each with its members.  A uniform block lies in its own storage
// block (number b + 1; block 0 holds the default uniforms); a storage
// block takes one resource slot per element after the images' slots.
// The aggregate of the objects a stage declares, which the front end
// keeps as the last node of the tree's root; null when it has none.
glslang::TIntermAggregate* LinkerObjects(const glslang::TIntermediate* intermediate)
{
    TIntermNode* root = intermediate != nullptr ? intermediate->getTreeRoot() : nullptr;
    glslang::TIntermAggregate* top = root != nullptr ? root->getAsAggregate() : nullptr;
    if (top == nullptr || top->getSequence().empty()) {
        return nullptr;
    }
    glslang::TIntermAggregate* objects = top->getSequence().back()->getAsAggregate();
    return objects != nullptr && objects->getOp() == glslang::EOpLinkerObjects ? objects : nullptr;
}

// The instance name a block of the stage is declared with, empty when it
// has none: the front end names such a block's variable "anon@".
std::string InstanceName(const glslang::TIntermediate* intermediate, const std::string& blockName, bool storage)
{
    glslang::TIntermAggregate* objects = LinkerObjects(intermediate);
    if (objects == nullptr) {
        return {};
    }
    const glslang::TStorageQualifier wanted = storage ? glslang::EvqBuffer : glslang::EvqUniform;
    for (TIntermNode* object : objects->getSequence()) {
        const glslang::TIntermSymbol* symbol = object->getAsSymbolNode();
        if (symbol == nullptr || symbol->getType().getBasicType() != glslang::EbtBlock ||
            symbol->getType().getQualifier().storage != wanted ||
            symbol->getType().getTypeName() != blockName.c_str()) {
            continue;
        }
        const std::string name = symbol->getName().c_str();
        return name.compare(0, 5, "anon@") == 0 ? std::string() : name;
    }
    return {};
}

// The bytes from one vector of a block's matrix member to the next (its
// columns, or its rows when row-major): std140 rounds every vector up to
// 16; std430, and the shared and packed layouts the front end lays out by
// std430's rules (its offsets and block sizes follow them), align a
// two-component vector to 8 bytes.
uint32_t MatrixStride(uint32_t layoutWord, uint32_t vectorComponents)
{
    constexpr uint32_t LAYOUT_STD140 = 0;
    constexpr uint32_t PAIR_BYTES = 8;
    constexpr uint32_t VEC4_STRIDE = 16;
    return (layoutWord & 3) != LAYOUT_STD140 && vectorComponents == 2 ? PAIR_BYTES : VEC4_STRIDE;
}

// The stride a scalar or vector array member states: its elements' bytes
// apart in the block, 0 when they lie back to back (std430's float, vec2
// and vec4 arrays), which the reader takes for the element's own size.
uint32_t ValueArrayStride(int stride, uint32_t components)
{
    return stride > 0 && static_cast<uint32_t>(stride) != 4 * components ? static_cast<uint32_t>(stride) : 0;
}

uint32_t BasicKind(const glslang::TType& type);

// A block's packing, as its layout word gives it, in the front end's terms:
// only std140 rounds to vec4s, the front end lays the shared and packed
// layouts out as std430.
glslang::TLayoutPacking BlockPacking(uint32_t layoutWord)
{
    constexpr uint32_t LAYOUT_STD140 = 0;
    return (layoutWord & 3) == LAYOUT_STD140 ? glslang::ElpStd140 : glslang::ElpStd430;
}

// Whether a member is laid out row-major: its own qualifier, else the
// enclosing structure's or block's.
bool MemberRowMajor(const glslang::TType& type, bool outer)
{
    const glslang::TLayoutMatrix own = type.getQualifier().layoutMatrix;
    return own != glslang::ElmNone ? own == glslang::ElmRowMajor : outer;
}

// The array levels of a type: the innermost into arrayLength, those above
// it into outer, outermost first.  A level of no declared size (only the
// outermost can be one, of a storage block's last member) is known by its
// first element and flagged.
void ArrayLevels(const glslang::TType& type, uint32_t& arrayLength, std::vector<uint32_t>& outer, uint32_t& flags)
{
    if (!type.isArray()) {
        return;
    }
    const glslang::TArraySizes& sizes = *type.getArraySizes();
    const int dims = sizes.getNumDims();
    const int inner = sizes.getDimSize(dims - 1);
    arrayLength = inner > 0 ? static_cast<uint32_t>(inner) : 1;
    for (int d = 0; d + 1 < dims; ++d) {
        const int length = sizes.getDimSize(d);
        outer.push_back(length > 0 ? static_cast<uint32_t>(length) : 0);
    }
    flags |= sizes.getDimSize(0) <= 0 ? GLES_MEMBER_UNSIZED : 0;
}

// The bytes from one element of the innermost level of an array to the
// next, from the stride of its outermost level: the levels below that
// one hold their elements back to back.
int InnermostStride(const glslang::TType& type, int outerStride)
{
    const glslang::TArraySizes& sizes = *type.getArraySizes();
    int below = 1;
    for (int d = 1; d < sizes.getNumDims(); ++d) {
        below *= sizes.getDimSize(d) > 0 ? sizes.getDimSize(d) : 1;
    }
    return outerStride / below;
}

// The members of a structure inside a uniform or storage block, each at
// its offset inside the structure by the block's layout rules (the front
// end's own, which its reflection's offsets and strides follow); a member
// that is a structure has its own members in turn.
void BlockStructMembers(const glslang::TType& type, uint32_t layoutWord, bool rowMajor,
                        std::vector<BlockMember>& members)
{
    const glslang::TLayoutPacking packing = BlockPacking(layoutWord);
    int offset = 0;
    for (const glslang::TTypeLoc& member : *type.getStruct()) {
        const glslang::TType& t = *member.type;
        const bool memberRowMajor = MemberRowMajor(t, rowMajor);
        int size = 0, stride = 0;
        const int alignment = glslang::TIntermediate::getMemberAlignment(t, size, stride, packing, memberRowMajor);
        offset = alignment > 0 ? (offset + alignment - 1) / alignment * alignment : offset;
        BlockMember m;
        m.name = t.getFieldName().c_str();
        m.offset = static_cast<uint32_t>(offset);
        m.flags = GLES_ACTIVE;
        ArrayLevels(t, m.arrayLength, m.outerLengths, m.flags);
        if (t.isStruct()) {
            m.baseKind = KIND_STRUCT;
            m.componentCount = 1;
            m.typeName = t.getTypeName().c_str();
            BlockStructMembers(t, layoutWord, memberRowMajor, m.members);
            // An element's bytes are the array's stride (the structure
            // rounded up to its alignment).
            const int elementSize = t.isArray() ? InnermostStride(t, stride) : size;
            m.byteSize = elementSize > 0 ? static_cast<uint32_t>(elementSize) : 0;
        } else {
            m.baseKind = BasicKind(t);
            if (t.isMatrix()) {
                m.componentCount = static_cast<uint32_t>(t.getMatrixRows());
                m.columns = static_cast<uint32_t>(t.getMatrixCols());
                m.rowMajor = memberRowMajor;
                m.matrixStride = MatrixStride(layoutWord, m.rowMajor ? m.columns : m.componentCount);
            } else {
                m.componentCount = static_cast<uint32_t>(t.getVectorSize());
                if (t.isArray()) {
                    m.arrayStride = ValueArrayStride(InnermostStride(t, stride), m.componentCount);
                }
            }
        }
        members.push_back(std::move(m));
        offset += size;
    }
}

// A block member that is a structure (or an array of them), at its offset
// in the block.
BlockMember BlockStructMember(const glslang::TType& type, uint32_t offset, uint32_t layoutWord, bool rowMajor)
{
    const bool memberRowMajor = MemberRowMajor(type, rowMajor);
    int size = 0, stride = 0;
    glslang::TIntermediate::getMemberAlignment(type, size, stride, BlockPacking(layoutWord), memberRowMajor);
    BlockMember m;
    m.name = type.getFieldName().c_str();
    m.offset = offset;
    m.flags = GLES_ACTIVE;
    m.baseKind = KIND_STRUCT;
    m.componentCount = 1;
    m.typeName = type.getTypeName().c_str();
    ArrayLevels(type, m.arrayLength, m.outerLengths, m.flags);
    BlockStructMembers(type, layoutWord, memberRowMajor, m.members);
    const int elementSize = type.isArray() ? InnermostStride(type, stride) : size;
    m.byteSize = elementSize > 0 ? static_cast<uint32_t>(elementSize) : 0;
    return m;
}

// A block member that is an array of arrays of values (not structures),
// at its offset in the block.  The front end lists such a member one
// outer element at a time, and only the elements the code reads: it is
// taken from its declaration.
BlockMember BlockValueArrayMember(const glslang::TType& type, uint32_t offset, uint32_t layoutWord, bool rowMajor)
{
    BlockMember m;
    m.name = type.getFieldName().c_str();
    m.offset = offset;
    m.flags = GLES_ACTIVE;
    m.baseKind = BasicKind(type);
    ArrayLevels(type, m.arrayLength, m.outerLengths, m.flags);
    if (type.isMatrix()) {
        m.componentCount = static_cast<uint32_t>(type.getMatrixRows());
        m.columns = static_cast<uint32_t>(type.getMatrixCols());
        m.rowMajor = MemberRowMajor(type, rowMajor);
        m.matrixStride = MatrixStride(layoutWord, m.rowMajor ? m.columns : m.componentCount);
    } else {
        m.componentCount = static_cast<uint32_t>(type.getVectorSize());
        int size = 0, stride = 0;
        glslang::TIntermediate::getMemberAlignment(type, size, stride, BlockPacking(layoutWord),
                                                   MemberRowMajor(type, rowMajor));
        m.arrayStride = ValueArrayStride(InnermostStride(type, stride), m.componentCount);
    }
    return m;
}

// The member of a block declared by that name as an array of arrays of
// values, -1 for none.
int ValueArrayOfArrays(const glslang::TType* block, const std::string& name)
{
    if (block == nullptr || !block->isStruct()) {
        return -1;
    }
    const glslang::TTypeList& list = *block->getStruct();
    for (size_t i = 0; i < list.size(); ++i) {
        const glslang::TType& t = *list[i].type;
        if (!t.isStruct() && t.isArray() && t.getArraySizes()->getNumDims() > 1 && BasicKind(t) != 0 &&
            name == t.getFieldName().c_str()) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The offsets of a block's members, as the front end lays them out (an
// offset the code gives is kept).
std::vector<uint32_t> BlockMemberOffsets(const glslang::TType& block, uint32_t layoutWord)
{
    std::vector<uint32_t> offsets;
    const bool rowMajor = block.getQualifier().layoutMatrix == glslang::ElmRowMajor;
    int offset = 0;
    for (const glslang::TTypeLoc& member : *block.getStruct()) {
        const glslang::TType& t = *member.type;
        if (t.getQualifier().hasOffset()) {
            offset = t.getQualifier().layoutOffset;
        }
        int size = 0, stride = 0;
        const int alignment =
            glslang::TIntermediate::getMemberAlignment(t, size, stride, BlockPacking(layoutWord), MemberRowMajor(t, rowMajor));
        offset = alignment > 0 ? (offset + alignment - 1) / alignment * alignment : offset;
        offsets.push_back(static_cast<uint32_t>(offset));
        offset += size;
    }
    return offsets;
}

void ReadBlocks(glslang::TProgram& program, const glslang::TIntermediate* intermediate, bool storage,
                uint32_t firstSlot, std::vector<Symbol>& symbols)
{
    const int blocks = storage ? program.getNumBufferBlocks() : program.getNumUniformBlocks();
    const int variables = storage ? program.getNumBufferVariables() : program.getNumUniformVariables();
    uint32_t slot = firstSlot;
    for (int b = 0; b < blocks; ++b) {
        const glslang::TObjectReflection& block = storage ? program.getBufferBlock(b) : program.getUniformBlock(b);
        // The front end lists an array of blocks element by element, "C[0]",
        // "C[1]"; the link reads one symbol of an array of blocks, whose
        // members are named without the subscript.
        uint32_t element = 0;
        const std::string name = BlockArrayName(block.name, element);
        if (element != 0) {
            if (!symbols.empty() && symbols.back().name == name && symbols.back().arrayLength == element) {
                symbols.back().arrayLength = element + 1;
                slot += storage ? 1 : 0;
            }
            continue;
        }
        Symbol s;
        s.list = storage ? LIST_STORAGE_BUFFERS : LIST_UNIFORMS;
        s.name = name;
        s.instanceName = InstanceName(intermediate, name, storage);
        s.arrayLength = name.size() != block.name.size() ? 1 : 0;
        s.flags = GLES_ACTIVE;
        s.baseKind = KIND_BLOCK;
        s.componentCount = 1;
        s.auxQualifier = BlockLayoutWord(block.getType());
        s.byteSize = block.size > 0 ? static_cast<uint32_t>(block.size) : 0;
        const int binding = block.getBinding();
        s.binding = binding >= 0 ? static_cast<uint32_t>(binding) : 0xFFFF;
        if (storage) {
            s.location = slot++;
        } else {
            s.location = static_cast<uint32_t>(b + 1) << BLOCK_SHIFT;
        }
        const std::string prefix = name + ".";
        const glslang::TType* type = block.getType();
        std::set<std::string> nested;
        if (type != nullptr && type->isStruct()) {
            for (const glslang::TTypeLoc& member : *type->getStruct()) {
                if (member.type->isStruct()) {
                    nested.insert(member.type->getFieldName().c_str());
                }
            }
        }
        const std::vector<uint32_t> declaredOffsets =
            type != nullptr && type->isStruct() ? BlockMemberOffsets(*type, s.auxQualifier) : std::vector<uint32_t>();
        const bool blockRowMajor = type != nullptr && type->getQualifier().layoutMatrix == glslang::ElmRowMajor;
        std::set<int> listedArrays;
        std::set<std::string> usedStructures;
        for (int i = 0; i < variables; ++i) {
            const glslang::TObjectReflection& u = storage ? program.getBufferVariable(i) : program.getUniform(i);
            uint32_t kind = 0, vector = 0, sampler = 0, columns = 0;
            if (u.index != b) {
                continue;
            }
            if (GlMatrix(u.glDefineType, columns, vector)) {
                kind = 1;
            } else if (!GlType(u.glDefineType, kind, vector, sampler)) {
                continue;
            }
            std::string name = BaseName(u.name);
            name = name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
            // A leaf of a member that is a structure ("s.a", "s[1].b"): the
            // structure is listed whole below.
            const size_t leaf = name.find_first_of(".[");
            if (leaf != std::string::npos && name.find('.') != std::string::npos &&
                nested.count(name.substr(0, leaf)) != 0) {
                usedStructures.insert(name.substr(0, leaf));
                continue;
            }
            const int arrays = ValueArrayOfArrays(type, name.substr(0, leaf));
            if (arrays >= 0) {
                if (listedArrays.insert(arrays).second) {
                    s.members.push_back(BlockValueArrayMember(*(*type->getStruct())[static_cast<size_t>(arrays)].type,
                                                              declaredOffsets[static_cast<size_t>(arrays)],
                                                              s.auxQualifier, blockRowMajor));
                }
                continue;
            }
            BlockMember m;
            m.columns = columns;
            m.name = name;
            m.offset = u.offset > 0 ? static_cast<uint32_t>(u.offset) : 0;
            m.flags = GLES_ACTIVE;
            m.baseKind = kind;
            m.componentCount = vector;
            const glslang::TType* type = u.getType();
            const int length = ArrayLength(type);
            // A storage block's last member may be an array of no declared
            // size: it is known by its first element.
            const bool unsized = type != nullptr && type->isArray() && type->isUnsizedArray();
            m.arrayLength = length > 0 ? static_cast<uint32_t>(length) : unsized ? 1 : 0;
            m.flags |= unsized && length <= 0 ? GLES_MEMBER_UNSIZED : 0;
            // The front end hands the block's matrix layout down to the
            // member's own type.
            m.rowMajor = columns != 0 && type != nullptr && type->getQualifier().layoutMatrix == glslang::ElmRowMajor;
            if (columns != 0) {
                m.matrixStride = MatrixStride(s.auxQualifier, m.rowMajor ? columns : vector);
            } else if (m.arrayLength != 0) {
                m.arrayStride = ValueArrayStride(u.arrayStride, vector);
            }
            s.members.push_back(std::move(m));
        }
        if (!usedStructures.empty()) {
            const glslang::TTypeList& list = *type->getStruct();
            for (size_t i = 0; i < list.size(); ++i) {
                const glslang::TType& t = *list[i].type;
                if (t.isStruct() && usedStructures.count(t.getFieldName().c_str()) != 0) {
                    s.members.push_back(BlockStructMember(t, declaredOffsets[i], s.auxQualifier, blockRowMajor));
                }
            }
        }
        // The front end lists members in the order the code uses them; the
        // block lists them as declared, which their offsets follow.
        std::stable_sort(s.members.begin(), s.members.end(),
                         [](const BlockMember& a, const BlockMember& b) { return a.offset < b.offset; });
        symbols.push_back(std::move(s));
    }
}

// An atomic counter: its binding, and its byte offset in the buffer
// bound there as the type's qualifier.  It takes no uniform storage.
Symbol Counter(const glslang::TObjectReflection& u, const glslang::TType* arrays)
{
    Symbol s;
    s.list = LIST_UNIFORMS;
    // An array of arrays comes from its declaration (the front end lists
    // it one outer element at a time).
    if (arrays != nullptr) {
        s.name = u.name.substr(0, u.name.find('['));
        uint32_t unused = 0;
        ArrayLevels(*arrays, s.arrayLength, s.outerLengths, unused);
    } else {
        s.name = BaseName(u.name);
        const int length = ArrayLength(u.getType());
        s.arrayLength = length > 0 ? static_cast<uint32_t>(length) : 0;
    }
    s.flags = GLES_ACTIVE;
    s.baseKind = KIND_COUNTER;
    s.componentCount = 1;
    // The front end keeps a counter's offset, given or assigned in
    // declaration order, in its layout qualifier.
    const glslang::TType* type = arrays != nullptr ? arrays : u.getType();
    const bool given = type != nullptr && type->getQualifier().hasOffset();
    const int offset = given ? type->getQualifier().layoutOffset : u.offset;
    s.auxQualifier = offset > 0 ? static_cast<uint32_t>(offset) : 0;
    const int binding = u.getBinding();
    s.binding = binding >= 0 ? static_cast<uint32_t>(binding) : 0;
    return s;
}

// A stage that counts reads the address of the buffer bound at each
// counter binding from this built-in: one 64-bit address per binding, in
// the low half of a 16-byte element.
Symbol CounterAddresses(uint32_t offset)
{
    Symbol s;
    s.list = LIST_UNIFORMS;
    s.name = "gl_orvanta_AtomicCounters";
    s.arrayLength = COUNTER_BINDINGS;
    s.flags = GLES_ACTIVE | GLES_STORED;
    s.baseKind = KIND_UINT;
    s.componentCount = 4;
    s.binding = 0xFFFF;
    s.location = offset;
    return s;
}

// A stage with external samplers reads how many planes each one's
// texture has from this built-in, which the driver fills per draw: two
// bits per sampler unit.
Symbol SamplerPlaneNumbers(uint32_t offset)
{
    Symbol s;
    s.list = LIST_UNIFORMS;
    s.name = "gl_orvanta_SamplerPlaneNums";
    s.flags = GLES_ACTIVE | GLES_STORED;
    s.baseKind = KIND_UINT;
    s.componentCount = 1;
    s.binding = 0xFFFF;
    s.location = offset;
    return s;
}

// The sampler type code of a structure member that is a sampler (or an
// array of them), 0 for any other type.  The external samplers are left
// out: the slots of each one's planes form a group, which the storage
// word of a member has no room for.
uint32_t MemberSamplerKind(const glslang::TType& type)
{
    if (type.getBasicType() != glslang::EbtSampler) {
        return 0;
    }
    const glslang::TSampler& sampler = type.getSampler();
    if (!sampler.isCombined() || sampler.isImageClass() || sampler.isExternal() || sampler.isYuv()) {
        return 0;
    }
    struct Row {
        glslang::TSamplerDim dim;
        bool arrayed;
        bool shadow;
        bool ms;
        uint32_t kinds[3];  // float, int, uint results
    };
    static const Row rows[] = {
        {glslang::Esd2D, false, false, false,
         {CMPBE_KIND_SAMPLER_2D, CMPBE_KIND_INT_SAMPLER_2D, CMPBE_KIND_UINT_SAMPLER_2D}},
        {glslang::Esd2D, false, true, false, {CMPBE_KIND_SAMPLER_2D_SHADOW, 0, 0}},
        {glslang::Esd2D, true, false, false,
         {CMPBE_KIND_SAMPLER_2D_ARRAY, CMPBE_KIND_INT_SAMPLER_2D_ARRAY, CMPBE_KIND_UINT_SAMPLER_2D_ARRAY}},
        {glslang::Esd2D, true, true, false, {CMPBE_KIND_SAMPLER_2D_ARRAY_SHADOW, 0, 0}},
        {glslang::Esd2D, false, false, true,
         {CMPBE_KIND_SAMPLER_2D_MS, CMPBE_KIND_INT_SAMPLER_2D_MS, CMPBE_KIND_UINT_SAMPLER_2D_MS}},
        {glslang::Esd2D, true, false, true,
         {CMPBE_KIND_SAMPLER_2D_MS_ARRAY, CMPBE_KIND_INT_SAMPLER_2D_MS_ARRAY, CMPBE_KIND_UINT_SAMPLER_2D_MS_ARRAY}},
        {glslang::Esd3D, false, false, false,
         {CMPBE_KIND_SAMPLER_3D, CMPBE_KIND_INT_SAMPLER_3D, CMPBE_KIND_UINT_SAMPLER_3D}},
        {glslang::EsdCube, false, false, false,
         {CMPBE_KIND_SAMPLER_CUBE, CMPBE_KIND_INT_SAMPLER_CUBE, CMPBE_KIND_UINT_SAMPLER_CUBE}},
        {glslang::EsdCube, false, true, false, {CMPBE_KIND_SAMPLER_CUBE_SHADOW, 0, 0}},
        {glslang::EsdCube, true, false, false,
         {CMPBE_KIND_SAMPLER_CUBE_ARRAY, CMPBE_KIND_INT_SAMPLER_CUBE_ARRAY, CMPBE_KIND_UINT_SAMPLER_CUBE_ARRAY}},
        {glslang::EsdCube, true, true, false, {CMPBE_KIND_SAMPLER_CUBE_ARRAY_SHADOW, 0, 0}},
        {glslang::EsdBuffer, false, false, false,
         {CMPBE_KIND_SAMPLER_BUFFER, CMPBE_KIND_INT_SAMPLER_BUFFER, CMPBE_KIND_UINT_SAMPLER_BUFFER}},
    };
    const int result = sampler.getBasicType() == glslang::EbtInt    ? 1
                       : sampler.getBasicType() == glslang::EbtUint ? 2
                                                                    : 0;
    for (const Row& row : rows) {
        if (row.dim == sampler.dim && row.arrayed == sampler.isArrayed() && row.shadow == sampler.isShadow() &&
            row.ms == sampler.isMultiSample()) {
            return row.kinds[result];
        }
    }
    return 0;
}

// Whether a structure holds, at any depth, a value the default uniform
// storage keeps (or, with `samplers`, a sampler).
bool StructureHolds(const glslang::TType& type, bool samplers)
{
    for (const glslang::TTypeLoc& member : *type.getStruct()) {
        const glslang::TType& t = *member.type;
        if (t.isStruct() ? StructureHolds(t, samplers) : samplers ? MemberSamplerKind(t) != 0 : BasicKind(t) != 0) {
            return true;
        }
    }
    return false;
}

// Whether every array level of a type has its length.
bool EveryLevelSized(const glslang::TType& type)
{
    for (int d = 0; type.isArray() && d < type.getArraySizes()->getNumDims(); ++d) {
        if (type.getArraySizes()->getDimSize(d) <= 0) {
            return false;
        }
    }
    return true;
}

// Whether no array in a type, at any depth of its structures, has more
// than one level: the sampler slots of a structure are laid out for one.
bool OneLevelThroughout(const glslang::TType& type)
{
    if (type.isArray() && type.getArraySizes()->getNumDims() != 1) {
        return false;
    }
    if (type.isStruct()) {
        for (const glslang::TTypeLoc& member : *type.getStruct()) {
            if (!OneLevelThroughout(*member.type)) {
                return false;
            }
        }
    }
    return true;
}

// Whether a structure can be listed whole: values of the basic classes,
// matrices, samplers and structures of them, arrays of sized levels.  Its
// values are one structure of the default uniforms and its samplers one
// structure of the samplers, of the same name and type name.  A structure
// with an image, a counter or an external sampler in it stays listed
// member by member.
bool PlainStructure(const glslang::TType& type)
{
    for (const glslang::TTypeLoc& member : *type.getStruct()) {
        const glslang::TType& t = *member.type;
        if (t.isStruct() ? !PlainStructure(t) : BasicKind(t) == 0 && MemberSamplerKind(t) == 0) {
            return false;
        }
        if (!EveryLevelSized(t)) {
            return false;
        }
    }
    return true;
}

// The members of a default-block uniform structure that hold values, each
// at its byte offset inside the structure, laid out as the default
// uniforms are (a vec4 slot per element, a matrix one per column), and the
// structure's byte size; a member that is a structure has its own members
// in turn.  Samplers, and structures of nothing but samplers, take no
// storage and are left to the structure's sampler half.
void UniformMembers(const glslang::TType& type, std::vector<BlockMember>& members, uint32_t& bytes)
{
    bytes = 0;
    for (const glslang::TTypeLoc& member : *type.getStruct()) {
        const glslang::TType& t = *member.type;
        if (t.isStruct() ? !StructureHolds(t, false) : BasicKind(t) == 0) {
            continue;
        }
        BlockMember m;
        m.name = t.getFieldName().c_str();
        m.offset = bytes;
        m.flags = GLES_ACTIVE | GLES_STORED | PrecisionFlags(&t);
        uint32_t unused = 0;
        ArrayLevels(t, m.arrayLength, m.outerLengths, unused);
        const uint32_t count = static_cast<uint32_t>(ElementCount(m));
        if (t.isStruct()) {
            uint32_t inner = 0;
            UniformMembers(t, m.members, inner);
            m.baseKind = KIND_STRUCT;
            m.componentCount = 1;
            m.typeName = t.getTypeName().c_str();
            m.byteSize = inner;
            bytes += inner * count;
        } else if (t.isMatrix()) {
            m.baseKind = BasicKind(t);
            m.componentCount = static_cast<uint32_t>(t.getMatrixRows());
            m.columns = static_cast<uint32_t>(t.getMatrixCols());
            m.matrixStride = VEC4_BYTES;
            bytes += VEC4_BYTES * m.columns * count;
        } else {
            m.baseKind = BasicKind(t);
            m.componentCount = static_cast<uint32_t>(t.getVectorSize());
            bytes += VEC4_BYTES * count;
        }
        members.push_back(std::move(m));
    }
}

// The sampler half of a structure: the members that are samplers or hold
// them, each at its slot inside the structure (a slot per element), and
// the slots the structure takes.
void SamplerMembers(const glslang::TType& type, std::vector<BlockMember>& members, uint32_t& slots)
{
    slots = 0;
    for (const glslang::TTypeLoc& member : *type.getStruct()) {
        const glslang::TType& t = *member.type;
        const uint32_t sampler = t.isStruct() ? 0 : MemberSamplerKind(t);
        if (t.isStruct() ? !StructureHolds(t, true) : sampler == 0) {
            continue;
        }
        BlockMember m;
        m.name = t.getFieldName().c_str();
        m.offset = slots;
        m.flags = GLES_ACTIVE | GLES_STORED | PrecisionFlags(&t);
        m.arrayLength = t.isArray() ? static_cast<uint32_t>(t.getOuterArraySize()) : 0;
        const uint32_t count = m.arrayLength != 0 ? m.arrayLength : 1;
        if (t.isStruct()) {
            uint32_t inner = 0;
            SamplerMembers(t, m.members, inner);
            m.baseKind = KIND_STRUCT;
            m.componentCount = 1;
            m.typeName = t.getTypeName().c_str();
            m.byteSize = inner;
            slots += inner * count;
        } else {
            m.baseKind = KIND_SAMPLER;
            m.componentCount = 1;
            m.auxQualifier = sampler;
            slots += count;
        }
        members.push_back(std::move(m));
    }
}

// A structure's declaration as text: each member's name, type and array
// size, nested structures in full.  Precision is left out, which the link
// compares on its own.
void DescribeStructure(const glslang::TType& type, std::string& text)
{
    text += type.getTypeName().c_str();
    text += '{';
    for (const glslang::TTypeLoc& member : *type.getStruct()) {
        const glslang::TType& t = *member.type;
        text += t.getFieldName().c_str();
        text += ':' + std::to_string(t.isArray() ? t.getOuterArraySize() : 0) + ':';
        if (t.isStruct()) {
            DescribeStructure(t, text);
        } else if (t.getBasicType() == glslang::EbtSampler) {
            text += t.getSampler().getString().c_str();
        } else {
            text += std::to_string(t.getBasicType()) + ',' + std::to_string(t.getVectorSize()) + ',' +
                    std::to_string(t.getMatrixCols()) + ',' + std::to_string(t.getMatrixRows());
        }
        text += ';';
    }
    text += '}';
}

// The type name both halves of a structure holding samplers carry: the
// declared name and a digest of the whole declaration.  The link tells
// structures apart by their type names, and each half alone would let two
// stages whose declarations differ only in the other half's members link.
std::string HalvesTypeName(const glslang::TType& type)
{
    std::string text;
    DescribeStructure(type, text);
    uint32_t digest = 2166136261u;  // FNV-1a
    for (unsigned char c : text) {
        digest = (digest ^ c) * 16777619u;
    }
    char hex[12] = {};
    (void)snprintf(hex, sizeof(hex), "#%08x", digest);
    return std::string(type.getTypeName().c_str()) + hex;
}

// The default-block uniforms of structure type (and arrays of them) the
// stage declares; the front end lists only their leaves, by names below
// the variable's.
std::vector<const glslang::TIntermSymbol*> UniformStructures(const glslang::TIntermediate* intermediate)
{
    std::vector<const glslang::TIntermSymbol*> found;
    glslang::TIntermAggregate* objects = LinkerObjects(intermediate);
    if (objects == nullptr) {
        return found;
    }
    for (TIntermNode* object : objects->getSequence()) {
        const glslang::TIntermSymbol* symbol = object->getAsSymbolNode();
        if (symbol == nullptr || symbol->getType().getQualifier().storage != glslang::EvqUniform ||
            symbol->getType().getBasicType() != glslang::EbtStruct || !PlainStructure(symbol->getType()) ||
            !EveryLevelSized(symbol->getType())) {
            continue;
        }
        // Locations follow the leaves in declaration order, which the two
        // halves of a structure holding samplers do not keep.
        if (StructureHolds(symbol->getType(), true) &&
            (Location(&symbol->getType()) >= 0 || !OneLevelThroughout(symbol->getType()))) {
            continue;
        }
        found.push_back(symbol);
    }
    return found;
}

// The default-block uniforms the stage declares as arrays of arrays of
// values, samplers, images or counters, by name: the front end lists them
// one outer element at a time, and only the elements the code reads, so
// each is taken from its declaration.
std::map<std::string, const glslang::TType*> UniformArraysOfArrays(const glslang::TIntermediate* intermediate)
{
    std::map<std::string, const glslang::TType*> found;
    glslang::TIntermAggregate* objects = LinkerObjects(intermediate);
    if (objects == nullptr) {
        return found;
    }
    for (TIntermNode* object : objects->getSequence()) {
        const glslang::TIntermSymbol* symbol = object->getAsSymbolNode();
        if (symbol == nullptr) {
            continue;
        }
        const glslang::TType& type = symbol->getType();
        const glslang::TBasicType basic = type.getBasicType();
        if (type.getQualifier().storage == glslang::EvqUniform && type.isArray() &&
            type.getArraySizes()->getNumDims() > 1 && basic != glslang::EbtStruct && basic != glslang::EbtBlock) {
            found[symbol->getName().c_str()] = &type;
        }
    }
    return found;
}

// Whether a leaf the front end lists ("s.a", "s[1].b.c") lies in the
// variable named.
bool LeafOf(const std::string& leaf, const std::string& variable)
{
    return leaf.size() > variable.size() && leaf.compare(0, variable.size(), variable) == 0 &&
           (leaf[variable.size()] == '.' || leaf[variable.size()] == '[');
}

void ReadSymbols(glslang::TProgram& program, const glslang::TIntermediate* intermediate, std::vector<Symbol>& symbols)
{
    // A structure is one symbol with its members, listed where its first
    // leaf would be when the code reads any of it.
    const std::vector<const glslang::TIntermSymbol*> structures = UniformStructures(intermediate);
    const std::map<std::string, const glslang::TType*> arrays = UniformArraysOfArrays(intermediate);
    std::set<std::string> listedArrays;
    std::set<const glslang::TIntermSymbol*> listed;
    std::vector<Symbol> counters;
    uint32_t uniformOffset = 0;
    uint32_t samplerSlot = 0;
    // Each external sampler reads its planes through slots of one group,
    // which the driver keeps on one texture unit: the group number rides
    // in the high half of the storage word, and an array takes one group
    // per element, numbered on from the array's.
    uint32_t samplerGroup = 0;
    // Images take resource slots of their own, one per element.
    uint32_t imageSlot = 0;
    for (int i = 0; i < program.getNumUniformVariables(); ++i) {
        const glslang::TObjectReflection& u = program.getUniform(i);
        uint32_t kind = 0, vector = 0, sampler = 0, columns = 0;
        if (u.index != -1 || u.name.compare(0, 3, "gl_") == 0) {
            continue;
        }
        const glslang::TIntermSymbol* structure = nullptr;
        for (const glslang::TIntermSymbol* candidate : structures) {
            structure = LeafOf(u.name, candidate->getName().c_str()) ? candidate : structure;
        }
        if (structure != nullptr) {
            if (listed.insert(structure).second) {
                const glslang::TType& type = structure->getType();
                Symbol s;
                s.name = structure->getName().c_str();
                s.typeName = StructureHolds(type, true) ? HalvesTypeName(type) : type.getTypeName().c_str();
                uint32_t unused = 0;
                ArrayLevels(type, s.arrayLength, s.outerLengths, unused);
                const uint32_t count = static_cast<uint32_t>(ElementCount(s));
                const int location = Location(&type);
                if (location >= 0) {
                    s.flags |= GLES_LOCATION;
                    s.ioLocation = static_cast<uint32_t>(location);
                }
                s.baseKind = KIND_STRUCT;
                s.componentCount = 1;
                s.binding = 0xFFFF;
                // The samplers take slots, the values storage: each half
                // is a structure of its own list.
                Symbol samplers = s;
                if (StructureHolds(type, false)) {
                    s.list = LIST_UNIFORMS;
                    UniformMembers(type, s.members, s.byteSize);
                    s.flags |= GLES_ACTIVE | GLES_STORED;
                    for (const BlockMember& m : s.members) {
                        s.flags |= m.flags & GLES_SYMBOL_PRECISION;
                    }
                    s.location = uniformOffset;
                    uniformOffset += s.byteSize * count;
                    symbols.push_back(std::move(s));
                }
                if (StructureHolds(type, true)) {
                    samplers.list = LIST_SAMPLERS;
                    // A sampler's size is its one slot.
                    SamplerMembers(type, samplers.members, samplers.byteSize);
                    samplers.flags |= GLES_ACTIVE;
                    for (const BlockMember& m : samplers.members) {
                        samplers.flags |= m.flags & GLES_SYMBOL_PRECISION;
                    }
                    samplers.location = samplerSlot;
                    samplerSlot += samplers.byteSize * count;
                    symbols.push_back(std::move(samplers));
                }
            }
            continue;
        }
        const auto declared = arrays.find(u.name.substr(0, u.name.find('[')));
        if (declared != arrays.end() && !listedArrays.insert(declared->first).second) {
            continue;
        }
        if (u.glDefineType == ATOMIC_COUNTER_TYPE) {
            counters.push_back(Counter(u, declared != arrays.end() ? declared->second : nullptr));
            continue;
        }
        const glslang::TType* type = declared != arrays.end() ? declared->second : u.getType();
        const bool image = GlImage(u.glDefineType, sampler);
        if (image) {
            kind = KIND_SAMPLER;
            vector = 1;
        } else if (GlMatrix(u.glDefineType, columns, vector)) {
            kind = 1;
        } else if (!GlType(u.glDefineType, kind, vector, sampler)) {
            continue;
        }
        if (kind == KIND_SAMPLER) {
            sampler = ExternalKind(type, sampler);
        }
        Symbol s;
        s.columns = columns;
        if (declared != arrays.end()) {
            s.name = declared->first;
            uint32_t unused = 0;
            ArrayLevels(*type, s.arrayLength, s.outerLengths, unused);
        } else {
            s.name = BaseName(u.name);
            const int length = ArrayLength(type);
            s.arrayLength = length > 0 ? static_cast<uint32_t>(length) : 0;
        }
        const uint32_t count = static_cast<uint32_t>(ElementCount(s));
        s.flags = GLES_ACTIVE | PrecisionFlags(type);
        const int location = Location(type);
        if (location >= 0) {
            s.flags |= GLES_LOCATION;
            s.ioLocation = static_cast<uint32_t>(location);
        }
        s.baseKind = kind;
        s.componentCount = vector;
        s.auxQualifier = sampler;
        const int binding = u.getBinding();
        s.binding = binding >= 0 ? static_cast<uint32_t>(binding) : 0xFFFF;
        if (image) {
            s.list = LIST_IMAGES;
            s.location = imageSlot;
            imageSlot += count;
            s.samplerWord = type != nullptr ? ImageWord(type->getQualifier()) : 0;
        } else if (kind == KIND_SAMPLER) {
            s.list = LIST_SAMPLERS;
            s.location = samplerSlot;
            samplerSlot += count;
            if (sampler == CMPBE_KIND_SAMPLER_EXTERNAL || sampler == CMPBE_KIND_SAMPLER_EXTERNAL_2D_Y2Y) {
                s.location |= samplerGroup << SAMPLER_GROUP_SHIFT;
                samplerGroup += count;
            }
        } else {
            s.list = LIST_UNIFORMS;
            s.flags |= GLES_STORED;
            s.location = uniformOffset;
            uniformOffset += VEC4_BYTES * (columns != 0 ? columns : 1) * count;
        }
        symbols.push_back(std::move(s));
    }
    if (!counters.empty()) {
        symbols.insert(symbols.end(), counters.begin(), counters.end());
        symbols.push_back(CounterAddresses(uniformOffset));
        uniformOffset += VEC4_BYTES * COUNTER_BINDINGS;
    }
    if (samplerGroup != 0) {
        symbols.push_back(SamplerPlaneNumbers(uniformOffset));
    }
    ReadBlocks(program, intermediate, false, imageSlot, symbols);
    ReadBlocks(program, intermediate, true, imageSlot, symbols);
}

// One work group's local storage on this GPU, the largest `shared`
// storage of a compute stage that both drivers report.
constexpr uint64_t WORK_GROUP_STORAGE_BYTES = 32768;

// The line of the first use of a variable in the code: the declarations
// among the linker objects carry no source position.
class FirstUse : public glslang::TIntermTraverser {
public:
    explicit FirstUse(long long id) : m_id(id) {}

    void visitSymbol(glslang::TIntermSymbol* symbol) override
    {
        if (m_line == 0 && symbol->getId() == m_id && symbol->getLoc().line > 0) {
            m_line = symbol->getLoc().line;
        }
    }

    int Line() const { return m_line; }

private:
    long long m_id;
    int m_line = 0;
};

// The work-group local storage of a compute stage: its `shared` variables
// one after the other, each at its std430 alignment, in std430 sizes, so
// that the stage's storage reservation covers what the code addresses.
// `past` is the first variable that ends beyond a work group's storage,
// or none.
uint32_t SharedBytes(const glslang::TIntermediate& intermediate, const glslang::TIntermSymbol** past)
{
    *past = nullptr;
    glslang::TIntermAggregate* objects = LinkerObjects(&intermediate);
    if (objects == nullptr) {
        return 0;
    }
    uint64_t end = 0;
    for (TIntermNode* object : objects->getSequence()) {
        const glslang::TIntermSymbol* symbol = object->getAsSymbolNode();
        if (symbol == nullptr || symbol->getType().getQualifier().storage != glslang::EvqShared) {
            continue;
        }
        int size = 0;
        int stride = 0;
        const int alignment =
            glslang::TIntermediate::getBaseAlignment(symbol->getType(), size, stride, glslang::ElpStd430, false);
        const uint64_t align = alignment > 0 ? static_cast<uint64_t>(alignment) : 1;
        end = (end + align - 1) / align * align + static_cast<uint64_t>(size > 0 ? size : 0);
        if (*past == nullptr && end > WORK_GROUP_STORAGE_BYTES) {
            *past = symbol;
        }
    }
    return end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
}

// The first constant index of the sample masks (gl_SampleMask and
// gl_SampleMaskIn) past their (gl_MaxSamples + 31) / 32 elements, which
// the front end lets through.
class SampleMaskIndex : public glslang::TIntermTraverser {
public:
    explicit SampleMaskIndex(int elements) : m_elements(elements) {}

    bool visitBinary(glslang::TVisit, glslang::TIntermBinary* node) override
    {
        if (found || node->getOp() != glslang::EOpIndexDirect) {
            return !found;
        }
        const glslang::TIntermSymbol* array = node->getLeft()->getAsSymbolNode();
        const glslang::TIntermConstantUnion* index = node->getRight()->getAsConstantUnion();
        if (array == nullptr || index == nullptr || array->getQualifier().builtIn != glslang::EbvSampleMask ||
            index->getConstArray().size() == 0) {
            return true;
        }
        const int value = index->getConstArray()[0].getIConst();
        if (value >= m_elements) {
            found = true;
            loc = node->getLoc();
            this->value = value;
        }
        return !found;
    }

    bool found = false;
    glslang::TSourceLoc loc = {};
    int value = 0;

private:
    int m_elements;
};

// The first block or image whose explicit bindings (one per element) run
// past the GL driver's binding points, at its first use; the front end
// checks only the samplers' and counters' bindings itself.  Empty when
// all fit.
std::string BindingFault(const glslang::TIntermediate& intermediate)
{
    const glslang::TIntermAggregate* objects = LinkerObjects(&intermediate);
    if (objects == nullptr) {
        return {};
    }
    for (TIntermNode* node : objects->getSequence()) {
        const glslang::TIntermSymbol* symbol = node->getAsSymbolNode();
        if (symbol == nullptr) {
            continue;
        }
        const glslang::TType& type = symbol->getType();
        const glslang::TQualifier& qualifier = type.getQualifier();
        if (!qualifier.hasBinding()) {
            continue;
        }
        const char* what = nullptr;
        const char* limitName = nullptr;
        uint32_t limit = 0;
        if (type.getBasicType() == glslang::EbtBlock && qualifier.storage == glslang::EvqUniform) {
            what = "uniform block";
            limitName = "GL_MAX_UNIFORM_BUFFER_BINDINGS";
            limit = GlesLimits::UNIFORM_BUFFER_BINDINGS;
        } else if (type.getBasicType() == glslang::EbtBlock && qualifier.storage == glslang::EvqBuffer) {
            what = "buffer block";
            limitName = "GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS";
            limit = GlesLimits::SHADER_STORAGE_BUFFER_BINDINGS;
        } else if (type.getBasicType() == glslang::EbtSampler && type.getSampler().isImage()) {
            what = "image";
            limitName = "GL_MAX_IMAGE_UNITS";
            limit = GlesLimits::IMAGE_UNITS;
        } else {
            continue;
        }
        const int length = type.isArray() ? type.getCumulativeArraySize() : 1;
        const uint64_t end =
            static_cast<uint64_t>(qualifier.layoutBinding) + static_cast<uint64_t>(length > 0 ? length : 1);
        if (end > limit) {
            // The declaration keeps no place in the tree; its first use
            // stands for it, as for the shared variables.
            FirstUse use(symbol->getId());
            if (intermediate.getTreeRoot() != nullptr) {
                intermediate.getTreeRoot()->traverse(&use);
            }
            const std::string name = type.getBasicType() == glslang::EbtBlock ? type.getTypeName().c_str()
                                                                                : symbol->getName().c_str();
            const std::string elements = length > 1 ? " with " + std::to_string(length) + " elements" : "";
            return "ERROR: 0:" + std::to_string(use.Line()) + ": '" + name + "' : " + what + " binding " +
                   std::to_string(qualifier.layoutBinding) + elements + " not less than " + limitName + " (" +
                   std::to_string(limit) + ")\n";
        }
    }
    return {};
}

bool HoldsInteger(const glslang::TType& type)
{
    if (type.isStruct()) {
        return std::any_of(type.getStruct()->begin(), type.getStruct()->end(),
                           [](const glslang::TTypeLoc& member) { return HoldsInteger(*member.type); });
    }
    return type.getBasicType() == glslang::EbtInt || type.getBasicType() == glslang::EbtUint;
}

// GLSL ES: a fragment input that is or holds an integer is interpolated
// flat, in an input block as anywhere else; the front end checks the
// inputs outside blocks only.  The first member of a block that breaks
// the rule, in the front end's message form; empty when none does.
std::string FlatIntegerInputFault(const glslang::TIntermediate& intermediate)
{
    const glslang::TIntermAggregate* objects = LinkerObjects(&intermediate);
    if (objects == nullptr) {
        return {};
    }
    for (TIntermNode* node : objects->getSequence()) {
        const glslang::TIntermSymbol* symbol = node != nullptr ? node->getAsSymbolNode() : nullptr;
        if (symbol == nullptr) {
            continue;
        }
        const glslang::TType& type = symbol->getType();
        if (type.getBasicType() != glslang::EbtBlock || type.getQualifier().storage != glslang::EvqVaryingIn ||
            type.getQualifier().flat) {
            continue;
        }
        for (const glslang::TTypeLoc& member : *type.getStruct()) {
            if (!member.type->getQualifier().flat && HoldsInteger(*member.type)) {
                return "ERROR: " + std::string(member.loc.getStringNameOrNum().c_str()) + ":" +
                       std::to_string(member.loc.line) + ": '" + member.type->getFieldName().c_str() +
                       "' : a fragment input that is or holds an integer must be qualified flat\n";
            }
        }
    }
    return {};
}

// The stage's own faults that the front end lets through, in its message
// form; empty when there are none.
std::string StageFaults(const glslang::TIntermediate& intermediate, uint32_t stage, bool linking,
                        uint32_t* sharedBytes)
{
    TIntermNode* root = intermediate.getTreeRoot();
    const std::string bindings = BindingFault(intermediate);
    if (!bindings.empty()) {
        return bindings;
    }
    if (stage == CMPBE_V2_STAGE_COMPUTE) {
        const glslang::TIntermSymbol* past = nullptr;
        *sharedBytes = SharedBytes(intermediate, &past);
        if (past != nullptr) {
            FirstUse use(past->getId());
            if (root != nullptr) {
                root->traverse(&use);
            }
            return "ERROR: 0:" + std::to_string(use.Line()) + ": '" + past->getName().c_str() +
                   "' : shared variables take " + std::to_string(*sharedBytes) + " bytes, more than the " +
                   std::to_string(WORK_GROUP_STORAGE_BYTES) + " of a work group\n";
        }
    }
    // A geometry stage's primitives and vertex count are its own to
    // declare: no other stage of a GLSL ES program can give them.  GLSL ES
    // asks for them of the program, not of each compilation unit, so a
    // stage compiled alone may leave them out; its link fails.
    if (stage == CMPBE_V2_STAGE_GEOMETRY && linking) {
        if (intermediate.getInputPrimitive() == glslang::ElgNone) {
            return "ERROR: the geometry shader declares no input primitive\n";
        }
        if (intermediate.getOutputPrimitive() == glslang::ElgNone) {
            return "ERROR: the geometry shader declares no output primitive\n";
        }
        if (intermediate.getVertices() == glslang::TQualifier::layoutNotSet) {
            return "ERROR: the geometry shader declares no max_vertices\n";
        }
    }
    if (stage == CMPBE_V2_STAGE_FRAGMENT) {
        const std::string flat = FlatIntegerInputFault(intermediate);
        if (!flat.empty()) {
            return flat;
        }
    }
    if (stage == CMPBE_V2_STAGE_FRAGMENT && root != nullptr) {
        SampleMaskIndex index((GlesResources().maxSamples + 31) / 32);
        root->traverse(&index);
        if (index.found) {
            return "ERROR: " + std::string(index.loc.getStringNameOrNum().c_str()) + ":" +
                   std::to_string(index.loc.line) + ": '[' :  index out of range '" + std::to_string(index.value) +
                   "'\n";
        }
    }
    return {};
}

// The invocation's private arrays (function-local ones and arrays at
// global scope that are neither uniform nor shared), each counted once in
// its std430 bytes: the code indexes them in thread-local storage.
class PrivateArrays : public glslang::TIntermTraverser {
public:
    void visitSymbol(glslang::TIntermSymbol* symbol) override
    {
        const glslang::TType& type = symbol->getType();
        const glslang::TStorageQualifier storage = type.getQualifier().storage;
        if (!type.isArray() || (storage != glslang::EvqTemporary && storage != glslang::EvqGlobal) ||
            !m_seen.insert(symbol->getId()).second) {
            return;
        }
        int size = 0;
        int stride = 0;
        glslang::TIntermediate::getBaseAlignment(type, size, stride, glslang::ElpStd430, false);
        m_bytes += static_cast<uint64_t>(size > 0 ? size : 0);
    }

    uint32_t Bytes() const { return m_bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(m_bytes); }

private:
    std::set<long long> m_seen;
    uint64_t m_bytes = 0;
};

// The user outputs of a control stage that the code only ever sets to the
// same input at the invocation's own control point
// (out[gl_InvocationID] = in[gl_InvocationID]); any other write to an
// output (another element, a part of one, a computed value) makes it
// computed.
class PassThroughFinder : public glslang::TIntermTraverser {
public:
    bool visitBinary(glslang::TVisit, glslang::TIntermBinary* node) override
    {
        if (!node->modifiesState()) {
            return true;
        }
        const glslang::TIntermSymbol* target = Root(node->getLeft());
        if (!IsUser(target, glslang::EvqVaryingOut)) {
            return true;
        }
        const glslang::TIntermSymbol* from = nullptr;
        if (node->getOp() == glslang::EOpAssign && OwnElement(node->getLeft()) == target) {
            from = OwnElement(node->getRight());
            from = IsUser(from, glslang::EvqVaryingIn) ? from : nullptr;
        }
        Record(target, from);
        return true;
    }
    bool visitUnary(glslang::TVisit, glslang::TIntermUnary* node) override
    {
        if (node->modifiesState()) {
            const glslang::TIntermSymbol* target = Root(node->getOperand());
            if (IsUser(target, glslang::EvqVaryingOut)) {
                Record(target, nullptr);
            }
        }
        return true;
    }

    std::vector<PassThrough> Result() const
    {
        std::vector<PassThrough> out;
        for (const auto& [output, entry] : m_sources) {
            if (entry.second != nullptr) {
                out.push_back({output, Location(*entry.first), std::string(entry.second->getName().c_str()),
                               Location(*entry.second)});
            }
        }
        return out;
    }

private:
    static uint32_t Location(const glslang::TIntermSymbol& symbol)
    {
        const glslang::TQualifier& q = symbol.getQualifier();
        return q.hasLocation() ? q.layoutLocation : 0xFFFFFFFFu;
    }
    static const glslang::TIntermSymbol* Root(const TIntermNode* node)
    {
        while (node != nullptr && node->getAsBinaryNode() != nullptr) {
            node = node->getAsBinaryNode()->getLeft();
        }
        return node != nullptr ? node->getAsSymbolNode() : nullptr;
    }
    // The array of `node` when it is array[gl_InvocationID], else null.
    static const glslang::TIntermSymbol* OwnElement(const TIntermNode* node)
    {
        const glslang::TIntermBinary* index = node != nullptr ? node->getAsBinaryNode() : nullptr;
        if (index == nullptr || index->getOp() != glslang::EOpIndexIndirect) {
            return nullptr;
        }
        const glslang::TIntermSymbol* id = index->getRight()->getAsSymbolNode();
        if (id == nullptr || id->getQualifier().builtIn != glslang::EbvInvocationId) {
            return nullptr;
        }
        return index->getLeft()->getAsSymbolNode();
    }
    static bool IsUser(const glslang::TIntermSymbol* symbol, glslang::TStorageQualifier storage)
    {
        if (symbol == nullptr) {
            return false;
        }
        const glslang::TQualifier& q = symbol->getQualifier();
        return q.storage == storage && q.builtIn == glslang::EbvNone && !q.patch &&
               symbol->getName().compare(0, 3, "gl_") != 0 && symbol->getType().isArray();
    }
    void Record(const glslang::TIntermSymbol* target, const glslang::TIntermSymbol* from)
    {
        const std::string name(target->getName().c_str());
        const auto it = m_sources.find(name);
        if (it == m_sources.end()) {
            m_sources[name] = {target, from};
        } else if (it->second.second == nullptr || from == nullptr ||
                   it->second.second->getId() != from->getId()) {
            it->second.second = nullptr;
        }
    }

    // Output name -> (output, the input it copies; null once computed).
    std::map<std::string, std::pair<const glslang::TIntermSymbol*, const glslang::TIntermSymbol*>> m_sources;
};

// The class of a basic GLSL type (1 float, 2 int, 3 uint, 4 bool), 0 for
// any other.
uint32_t BasicKind(const glslang::TType& type)
{
    switch (type.getBasicType()) {
    case glslang::EbtFloat:
        return 1;
    case glslang::EbtInt:
        return 2;
    case glslang::EbtUint:
        return 3;
    case glslang::EbtBool:
        return 4;
    default:
        return 0;
    }
}

// The declarations of a source that name a precision themselves, as
// opposed to taking their stage's default: the parsed tree holds the
// precision either way, but only declared precisions must agree between
// separately linked stages.  Keys are a global's name, and
// "<structure or block name>.<member>" for members; preprocessor lines are
// not expanded (a precision behind a macro counts as the default).
class DeclaredPrecisions {
public:
    explicit DeclaredPrecisions(const std::string& source) { Scan(source); }

    bool Has(const std::string& key) const { return m_keys.count(key) != 0; }

private:
    void Scan(const std::string& text)
    {
        const std::vector<std::string> tokens = SourceTokens(text);
        // Each brace level's container: a structure or block name, empty
        // at global scope, "(" inside function bodies and initialisers.
        std::vector<std::string> containers = {""};
        size_t statement = 0;
        for (size_t i = 0; i < tokens.size(); ++i) {
            const std::string& t = tokens[i];
            if (t == "{") {
                containers.push_back(Container(tokens, statement, i));
                statement = i + 1;
            } else if (t == "}") {
                if (containers.size() > 1) {
                    containers.pop_back();
                }
                statement = i + 1;
            } else if (t == ";") {
                Statement(tokens, statement, i, containers.back());
                statement = i + 1;
            }
        }
    }

    // The name a brace opened at `open` gives its members: the word after
    // "struct", or a block's name (the word before the brace).
    static std::string Container(const std::vector<std::string>& tokens, size_t from, size_t open)
    {
        for (size_t i = from; i + 1 < open; ++i) {
            if (tokens[i] == "struct") {
                return tokens[i + 1];
            }
        }
        if (open > from && IsIdentifierChar(tokens[open - 1][0]) && tokens[open - 1] != "struct") {
            return tokens[open - 1];
        }
        return "(";
    }

    void Statement(const std::vector<std::string>& tokens, size_t from, size_t end, const std::string& container)
    {
        if (container == "(" || from >= end || tokens[from] == "precision") {
            return;
        }
        bool precise = false;
        for (size_t i = from; i < end && !precise; ++i) {
            precise = tokens[i] == "lowp" || tokens[i] == "mediump" || tokens[i] == "highp";
        }
        if (!precise) {
            return;
        }
        // The declarators: words followed by ',', ';', '[' or '=' outside
        // brackets and parentheses.
        int nesting = 0;
        for (size_t i = from; i < end; ++i) {
            const std::string& t = tokens[i];
            if (t == "[" || t == "(") {
                ++nesting;
            } else if (t == "]" || t == ")") {
                --nesting;
            }
            if (nesting == 0 && IsIdentifierChar(t[0]) && std::isdigit(static_cast<unsigned char>(t[0])) == 0) {
                const std::string& next = i + 1 < tokens.size() ? tokens[i + 1] : t;
                if (next == "," || next == ";" || next == "[" || next == "=") {
                    m_keys.insert(container.empty() ? t : container + "." + t);
                }
            }
        }
    }

    std::set<std::string> m_keys;
};

// The precision flag and word of a varying (or a varying's member, key as
// DeclaredPrecisions) whose declaration names its precision; none when it
// takes its stage's default.
uint32_t DeclaredPrecisionFlags(const glslang::TType& type, const DeclaredPrecisions& declared, const std::string& key)
{
    return declared.Has(key) ? PrecisionFlags(&type) : 0;
}

// The interpolation code of a varying's qualifiers.
uint32_t Interpolation(const glslang::TQualifier& qualifier)
{
    if (qualifier.flat) {
        return INTERPOLATION_FLAT;
    }
    return qualifier.nopersp ? INTERPOLATION_NO_PERSPECTIVE : 0;
}

// The members of a structure varying (or of an interface block), each at
// its location inside the structure, the locations the whole structure
// takes and its byte size (4 bytes a component); a member that is a
// structure is listed with its own members in turn.  A member declared
// with an interpolation qualifier (a block's) keeps it, the others are
// interpolated as the variable is.  A matrix member (of a structure or a
// block) takes a location per column.  False for a structure the records
// cannot describe (an array of arrays), which is not listed.  A block
// member declared with its own location carries it (the front end has
// then given every member of the block one, each continuing from the one
// before); `locatedEnd` is past the last location such members take.
bool VaryingMembers(const glslang::TType& type, uint32_t interpolation, const DeclaredPrecisions& declared,
                    std::vector<BlockMember>& members, uint32_t& locations, uint32_t& bytes,
                    uint32_t* locatedEnd = nullptr)
{
    constexpr uint32_t kComponentBytes = 4;
    locations = 0;
    bytes = 0;
    for (const glslang::TTypeLoc& member : *type.getStruct()) {
        const glslang::TType& t = *member.type;
        const uint32_t kind = t.isStruct() ? KIND_STRUCT : BasicKind(t);
        if (kind == 0 ||
            (t.isArray() && (t.getArraySizes()->getNumDims() != 1 || t.getOuterArraySize() <= 0))) {
            return false;
        }
        BlockMember m;
        m.name = t.getFieldName().c_str();
        m.offset = locations;
        m.baseKind = kind;
        const uint32_t own = Interpolation(t.getQualifier());
        m.auxQualifier = own != 0 ? own : interpolation;
        m.arrayLength = t.isArray() ? static_cast<uint32_t>(t.getOuterArraySize()) : 0;
        const uint32_t count = m.arrayLength != 0 ? m.arrayLength : 1;
        if (t.isStruct()) {
            uint32_t innerLocations = 0;
            uint32_t innerBytes = 0;
            if (!VaryingMembers(t, m.auxQualifier, declared, m.members, innerLocations, innerBytes)) {
                return false;
            }
            // Only precisions both stages name are compared: the structure
            // is flagged when a member names one.
            m.flags = GLES_ACTIVE;
            for (const BlockMember& inner : m.members) {
                m.flags |= inner.flags & GLES_SYMBOL_PRECISION;
            }
            m.componentCount = 1;
            m.typeName = t.getTypeName().c_str();
            m.byteSize = innerBytes;
            locations += innerLocations * count;
            bytes += innerBytes * count;
        } else {
            m.flags = GLES_ACTIVE |
                      DeclaredPrecisionFlags(t, declared, std::string(type.getTypeName().c_str()) + "." + m.name);
            m.componentCount = static_cast<uint32_t>(t.isMatrix() ? t.getMatrixRows() : t.getVectorSize());
            m.columns = t.isMatrix() ? static_cast<uint32_t>(t.getMatrixCols()) : 0;
            // Each column takes a location of its own, a vec4 slot apart.
            m.matrixStride = m.columns != 0 ? 16u : 0u;
            const uint32_t columns = m.columns != 0 ? m.columns : 1;
            locations += count * columns;
            bytes += kComponentBytes * m.componentCount * columns * count;
        }
        const int declaredLocation = Location(&t);
        if (declaredLocation >= 0) {
            m.location = static_cast<uint32_t>(declaredLocation);
            m.flags |= GLES_LOCATION;
            if (locatedEnd != nullptr) {
                *locatedEnd = std::max(*locatedEnd, m.location + (locations - m.offset));
            }
        }
        members.push_back(std::move(m));
    }
    return !members.empty();
}

// The variables the code names: every symbol of the tree but the
// declarations among the linker objects.
class UsedSymbols : public glslang::TIntermTraverser {
public:
    void visitSymbol(glslang::TIntermSymbol* symbol) override { ids.insert(symbol->getId()); }

    std::set<long long> ids;
};

// Whether the source holds "#pragma STDGL invariant(all)", which makes
// every output of the stage invariant.  The parser keeps the pragma only
// for SPIR-V targets, so the text is read for it (an unexpanded
// preprocessor line, spaces allowed between its tokens).
bool PragmaInvariantAll(const std::string& text)
{
    static const char* const words[] = {"pragma", "STDGL", "invariant", "(", "all", ")"};
    for (size_t line = 0; line < text.size();) {
        size_t end = text.find('\n', line);
        end = end == std::string::npos ? text.size() : end;
        size_t i = line;
        const auto skipSpaces = [&] {
            while (i < end && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) {
                ++i;
            }
        };
        skipSpaces();
        bool match = i < end && text[i] == '#';
        ++i;
        for (const char* word : words) {
            if (!match) {
                break;
            }
            skipSpaces();
            const size_t length = std::strlen(word);
            match = text.compare(i, length, word) == 0;
            i += length;
        }
        if (match) {
            skipSpaces();
            if (i >= end || text.compare(i, 2, "//") == 0 || text.compare(i, 2, "/*") == 0) {
                return true;
            }
        }
        line = end + 1;
    }
    return false;
}

void ReadInterface(const glslang::TIntermediate& intermediate, const DeclaredPrecisions& declared,
                   bool invariantOutputs, std::vector<Symbol>& symbols)
{
    glslang::TIntermAggregate* objects = LinkerObjects(&intermediate);
    if (objects == nullptr) {
        return;
    }
    // An input is active only where the code reads it: one the stage only
    // declares needs no output of the stage before it.
    UsedSymbols used;
    for (TIntermNode* node : intermediate.getTreeRoot()->getAsAggregate()->getSequence()) {
        if (node != objects && node != nullptr) {
            node->traverse(&used);
        }
    }
    uint32_t next[2] = {0, 0};
    for (TIntermNode* object : objects->getSequence()) {
        const glslang::TIntermSymbol* symbol = object->getAsSymbolNode();
        if (symbol == nullptr) {
            continue;
        }
        const glslang::TType& type = symbol->getType();
        const glslang::TStorageQualifier storage = type.getQualifier().storage;
        const bool input = storage == glslang::EvqVaryingIn;
        // A matrix input or output takes one location per column, a
        // structure one per member (element).
        const bool matrix = type.isMatrix();
        if ((!input && storage != glslang::EvqVaryingOut) || type.isBuiltIn() ||
            symbol->getName().compare(0, 3, "gl_") == 0) {
            continue;
        }
        Symbol s;
        uint32_t kind = BasicKind(type);
        uint32_t perElement = matrix ? static_cast<uint32_t>(type.getMatrixCols()) : 1;
        // An interface block (or an array of them) is listed under its
        // block name, which the stages match, with its members as a
        // structure's; the built-in gl_PerVertex block stays out.
        const bool block = type.getBasicType() == glslang::EbtBlock;
        if (block && type.getTypeName().compare(0, 3, "gl_") == 0) {
            continue;
        }
        // A structure's members are interpolated as the variable is.
        const uint32_t interpolation = Interpolation(type.getQualifier());
        uint32_t locatedEnd = 0;
        if (type.isStruct()) {
            kind = block ? KIND_BLOCK : KIND_STRUCT;
            uint32_t bytes = 0;
            if (!VaryingMembers(type, interpolation, declared, s.members, perElement, bytes, &locatedEnd)) {
                continue;
            }
            // A block is matched by its members; only a structure carries
            // its type's name and size.
            if (!block) {
                s.byteSize = bytes;
                s.typeName = type.getTypeName().c_str();
            }
        } else if (kind == 0) {
            continue;
        }
        s.list = input ? LIST_INPUTS : LIST_OUTPUTS;
        s.name = block ? type.getTypeName().c_str() : symbol->getName().c_str();
        if (block && symbol->getName().compare(0, 5, "anon@") != 0) {
            s.instanceName = symbol->getName().c_str();
        }
        const bool active = !input || used.ids.count(symbol->getId()) != 0;
        const bool invariant = type.getQualifier().invariant || (!input && invariantOutputs);
        s.flags = (active ? GLES_ACTIVE : 0) | (type.getQualifier().patch ? GLES_PATCH : 0) |
                  (invariant ? GLES_INVARIANT : 0);
        // Only precisions both stages name are compared: a structure or
        // block is flagged when a member names one.
        if (type.isStruct()) {
            for (const BlockMember& m : s.members) {
                s.flags |= m.flags & GLES_SYMBOL_PRECISION;
            }
        } else {
            s.flags |= DeclaredPrecisionFlags(type, declared, symbol->getName().c_str());
        }
        s.baseKind = kind;
        s.componentCount =
            type.isStruct() ? 1 : static_cast<uint32_t>(matrix ? type.getMatrixRows() : type.getVectorSize());
        s.columns = matrix ? static_cast<uint32_t>(type.getMatrixCols()) : 0;
        s.auxQualifier = interpolation;
        int length = ArrayLength(&type);
        // The per-vertex dimension of tessellation and geometry inputs (and
        // of tessellation-control outputs) is the primitive's, not the
        // variable's: the symbol is its element, as the stage before or
        // after it declares it.
        const EShLanguage language = intermediate.getStage();
        const bool perVertex = !type.getQualifier().patch && type.isArray() &&
                               ((input && (language == EShLangTessControl || language == EShLangTessEvaluation ||
                                           language == EShLangGeometry)) ||
                                (!input && language == EShLangTessControl));
        if (perVertex) {
            const glslang::TArraySizes* sizes = type.getArraySizes();
            length = sizes != nullptr && sizes->getNumDims() > 1 ? sizes->getDimSize(1) : 0;
        }
        s.arrayLength = length > 0 ? static_cast<uint32_t>(length) : 0;
        const int location = Location(&type);
        uint32_t& running = next[input ? 0 : 1];
        if (location >= 0) {
            s.flags |= GLES_LOCATION;
            s.ioLocation = static_cast<uint32_t>(location);
            s.location = static_cast<uint32_t>(location);
        } else {
            s.location = running;
        }
        running = std::max(s.location + (s.arrayLength != 0 ? s.arrayLength : 1) * perElement, locatedEnd);
        symbols.push_back(std::move(s));
    }
}

const char* StageName(uint32_t stage)
{
    switch (stage) {
    case CMPBE_V2_STAGE_VERTEX:
        return "vertex";
    case CMPBE_V2_STAGE_TESS_CONTROL:
        return "tessellation control";
    case CMPBE_V2_STAGE_TESS_EVAL:
        return "tessellation evaluation";
    case CMPBE_V2_STAGE_GEOMETRY:
        return "geometry";
    case CMPBE_V2_STAGE_FRAGMENT:
        return "fragment";
    default:
        return "compute";
    }
}

// Whether the code names gl_Position, alone or through the block of
// per-vertex built-ins that holds it.
class PositionUse : public glslang::TIntermTraverser {
public:
    bool found = false;
    // The built-in was declared invariant (GLSL ES 1.00's rules on
    // gl_FragCoord and gl_PointCoord read it at the link).
    bool invariant = false;
    // gl_PointSize, written and declared invariant.
    bool invariantPointSize = false;

    // The linker objects list declarations, not uses.
    bool visitAggregate(glslang::TVisit /*visit*/, glslang::TIntermAggregate* node) override
    {
        return node->getOp() != glslang::EOpLinkerObjects;
    }

    void visitSymbol(glslang::TIntermSymbol* symbol) override
    {
        const glslang::TType& type = symbol->getType();
        if (type.getQualifier().builtIn == glslang::EbvPosition || symbol->getName() == "gl_Position") {
            found = true;
            invariant = invariant || type.getQualifier().invariant;
            return;
        }
        if (type.getQualifier().builtIn == glslang::EbvPointSize || symbol->getName() == "gl_PointSize") {
            invariantPointSize = invariantPointSize || type.getQualifier().invariant;
            return;
        }
        if (type.isStruct()) {
            for (const glslang::TTypeLoc& member : *type.getStruct()) {
                const bool position = member.type->getQualifier().builtIn == glslang::EbvPosition;
                found = found || position;
                invariant = invariant || (position && member.type->getQualifier().invariant);
            }
        }
    }
};

// Whether a fragment stage's code uses its depth output (gl_FragDepth, or
// gl_FragDepthEXT under GLSL ES 1.00's extension): the stage then supplies
// each fragment's depth.
class DepthUse : public glslang::TIntermTraverser {
public:
    bool found = false;

    bool visitAggregate(glslang::TVisit /*visit*/, glslang::TIntermAggregate* node) override
    {
        return node->getOp() != glslang::EOpLinkerObjects;
    }

    void visitSymbol(glslang::TIntermSymbol* symbol) override
    {
        found = found || symbol->getType().getQualifier().builtIn == glslang::EbvFragDepth;
    }
};

// The render targets a GLSL ES 1.00 fragment stage writes through its
// built-in colour outputs: gl_FragColor is target 0, gl_FragData[n] target
// n, and gl_FragData indexed by an expression may be any of its elements.
class BuiltinColourWrites : public glslang::TIntermTraverser {
public:
    uint32_t targets = 0;

    // The linker objects list declarations, not uses.
    bool visitAggregate(glslang::TVisit /*visit*/, glslang::TIntermAggregate* node) override
    {
        return node->getOp() != glslang::EOpLinkerObjects;
    }

    bool visitBinary(glslang::TVisit /*visit*/, glslang::TIntermBinary* node) override
    {
        const glslang::TIntermSymbol* array = node->getLeft()->getAsSymbolNode();
        if (array == nullptr || array->getQualifier().builtIn != glslang::EbvFragData ||
            (node->getOp() != glslang::EOpIndexDirect && node->getOp() != glslang::EOpIndexIndirect)) {
            return true;
        }
        const glslang::TIntermConstantUnion* index = node->getRight()->getAsConstantUnion();
        if (node->getOp() == glslang::EOpIndexDirect && index != nullptr) {
            Mark(index->getConstArray()[0].getIConst());
        } else {
            MarkAll(array->getType());
        }
        // The index is read, not written; the array itself is marked here.
        return false;
    }

    void visitSymbol(glslang::TIntermSymbol* symbol) override
    {
        switch (symbol->getQualifier().builtIn) {
        case glslang::EbvFragColor:
            Mark(0);
            break;
        case glslang::EbvFragData:
            // Named whole (passed on or copied): every element may be written.
            MarkAll(symbol->getType());
            break;
        default:
            break;
        }
    }

private:
    static constexpr int TARGETS = 8;

    void Mark(int target)
    {
        if (target >= 0 && target < TARGETS) {
            targets |= 1u << target;
        }
    }

    void MarkAll(const glslang::TType& type)
    {
        const int length = type.isArray() && type.getOuterArraySize() > 0 ? type.getOuterArraySize() : 1;
        for (int i = 0; i < length; ++i) {
            Mark(i);
        }
    }
};

// The position the link reads of a vertex stage that writes it: a built-in
// output of its own semantics, with no location of the application's, kept
// past the 128 bytes of the varying area the user outputs share.
constexpr uint32_t POSITION_OFFSET = 128;

void AddPositionOutput(const glslang::TIntermediate& intermediate, bool invariantOutputs, std::vector<Symbol>& symbols)
{
    TIntermNode* root = intermediate.getTreeRoot();
    if (root == nullptr) {
        return;
    }
    PositionUse use;
    root->traverse(&use);
    if (!use.found) {
        return;
    }
    Symbol s;
    s.list = LIST_OUTPUTS;
    s.name = "gl_Position";
    s.flags = GLES_ACTIVE | (use.invariant || invariantOutputs ? GLES_INVARIANT : 0);
    s.semantics = CMPBE_SEMANTICS_POSITION;
    s.baseKind = 1;
    s.componentCount = 4;
    s.location = POSITION_OFFSET;
    symbols.push_back(std::move(s));
    // The point size is no output the link places; it is listed only when
    // declared invariant, for the rule on gl_PointCoord.
    if (use.invariantPointSize || invariantOutputs) {
        Symbol size;
        size.list = LIST_OUTPUTS;
        size.name = "gl_PointSize";
        size.flags = GLES_INVARIANT;
        size.semantics = CMPBE_SEMANTICS_POINT_SIZE;
        size.baseKind = 1;
        size.componentCount = 1;
        size.location = CMPBE_SYMB_LOCATION_NONE;
        symbols.push_back(std::move(size));
    }
}

// The per-vertex built-ins a tessellation or geometry stage writes: each
// through its gl_PerVertex output block (gl_out[i].gl_Position in a control
// stage, the block's members by their own names in the others).
class PerVertexWrites : public glslang::TIntermTraverser {
public:
    bool position = false;
    bool pointSize = false;
    int clipDistances = 0;  // the declared length, 0 when not written
    // A control stage's tessellation levels: their lengths, 0 when not
    // written.
    int tessLevelOuter = 0;
    int tessLevelInner = 0;

    // The linker objects list declarations, not uses.
    bool visitAggregate(glslang::TVisit /*visit*/, glslang::TIntermAggregate* node) override
    {
        return node->getOp() != glslang::EOpLinkerObjects;
    }

    bool visitBinary(glslang::TVisit /*visit*/, glslang::TIntermBinary* node) override
    {
        if (node->getOp() != glslang::EOpIndexDirectStruct) {
            return true;
        }
        const glslang::TIntermTyped* block = node->getLeft();
        const TIntermNode* root = block;
        while (root != nullptr && root->getAsBinaryNode() != nullptr) {
            root = root->getAsBinaryNode()->getLeft();
        }
        const glslang::TIntermSymbol* symbol = root != nullptr ? root->getAsSymbolNode() : nullptr;
        const glslang::TIntermConstantUnion* index = node->getRight()->getAsConstantUnion();
        if (symbol == nullptr || symbol->getQualifier().storage != glslang::EvqVaryingOut || index == nullptr ||
            !block->getType().isStruct()) {
            return true;
        }
        const glslang::TTypeList& members = *block->getType().getStruct();
        const int member = index->getConstArray()[0].getIConst();
        if (member >= 0 && static_cast<size_t>(member) < members.size()) {
            Mark(*members[static_cast<size_t>(member)].type);
        }
        return true;
    }

    void visitSymbol(glslang::TIntermSymbol* symbol) override
    {
        if (symbol->getQualifier().storage == glslang::EvqVaryingOut) {
            Mark(symbol->getType());
        }
    }

private:
    void Mark(const glslang::TType& type)
    {
        switch (type.getQualifier().builtIn) {
        case glslang::EbvPosition:
            position = true;
            break;
        case glslang::EbvPointSize:
            pointSize = true;
            break;
        case glslang::EbvClipDistance: {
            const int length = type.isArray() ? type.getOuterArraySize() : 1;
            clipDistances = length > 0 ? length : 1;
            break;
        }
        case glslang::EbvTessLevelOuter:
            tessLevelOuter = OuterLength(type);
            break;
        case glslang::EbvTessLevelInner:
            tessLevelInner = OuterLength(type);
            break;
        default:
            break;
        }
    }

    static int OuterLength(const glslang::TType& type)
    {
        return type.isArray() && type.getOuterArraySize() > 0 ? type.getOuterArraySize() : 1;
    }
};

// The block of per-vertex built-ins: the interface reports its members
// under the block's name (gl_PerVertex.gl_Position), and the driver finds
// the position among them by its type code.
constexpr char PER_VERTEX_BLOCK[] = "gl_PerVertex";

uint32_t PerVertexSemantics(glslang::TBuiltInVariable builtIn)
{
    switch (builtIn) {
    case glslang::EbvPosition:
        return CMPBE_SEMANTICS_POSITION;
    case glslang::EbvPointSize:
        return CMPBE_SEMANTICS_POINT_SIZE;
    case glslang::EbvClipDistance:
        return CMPBE_SEMANTICS_CLIP_DISTANCE;
    case glslang::EbvCullDistance:
        return CMPBE_SEMANTICS_CULL_DISTANCE;
    default:
        return 0;
    }
}

BlockMember PerVertexMember(const char* name, uint32_t semantics, uint32_t components, uint32_t length)
{
    BlockMember m;
    m.name = name;
    m.flags = GLES_ACTIVE;
    m.typeCode = semantics;
    m.baseKind = 1;
    m.componentCount = components;
    m.arrayLength = length;
    return m;
}

// A per-vertex block of the interface: the members listed one after the
// other, each at the locations that follow the one before.
Symbol PerVertexBlock(uint32_t list, const char* instance, std::vector<BlockMember> members, uint32_t& next)
{
    Symbol s;
    s.list = list;
    s.name = PER_VERTEX_BLOCK;
    s.instanceName = instance;
    s.flags = GLES_ACTIVE;
    s.semantics = CMPBE_SEMANTICS_BUILTIN_BLOCK;
    s.baseKind = KIND_BLOCK;
    s.componentCount = 1;
    s.location = next;
    uint32_t offset = 0;
    for (BlockMember& m : members) {
        m.offset = offset;
        offset += m.arrayLength != 0 ? m.arrayLength : 1;
    }
    next += offset;
    s.members = std::move(members);
    return s;
}

// A tessellation or geometry stage's per-vertex built-in outputs: each one
// the code writes is an output of its own semantics after the stage's user
// outputs, in the locations that follow theirs, so that the stage's output
// record holds them.  A control stage's outputs are per control point, as
// its user outputs are: the symbol is the element; its per-vertex ones are
// the members of its gl_out block, and its tessellation levels follow them
// as per-patch values.  A geometry stage also
// writes its own copies of the position and the point size for transform
// feedback to capture, which the link finds by their driver names.

void AddPerVertexOutputs(const glslang::TIntermediate& intermediate, bool geometry, std::vector<Symbol>& symbols)
{
    const bool control = intermediate.getStage() == EShLangTessControl;
    TIntermNode* root = intermediate.getTreeRoot();
    if (root == nullptr) {
        return;
    }
    PerVertexWrites writes;
    root->traverse(&writes);
    uint32_t next = 0;
    for (const Symbol& s : symbols) {
        if (s.list == LIST_OUTPUTS) {
            const uint32_t end = s.location + (s.arrayLength != 0 ? s.arrayLength : 1);
            next = end > next ? end : next;
        }
    }
    const auto add = [&symbols, &next](const char* name, uint32_t semantics, uint32_t components, uint32_t length) {
        Symbol s;
        s.list = LIST_OUTPUTS;
        s.name = name;
        s.flags = GLES_ACTIVE;
        s.semantics = semantics;
        s.baseKind = 1;
        s.componentCount = components;
        s.arrayLength = length;
        s.location = next;
        next += length != 0 ? length : 1;
        symbols.push_back(std::move(s));
    };
    // A control stage writes its per-vertex built-ins through gl_out, the
    // block its interface reports them in.
    if (control) {
        std::vector<BlockMember> members;
        if (writes.position) {
            members.push_back(PerVertexMember("gl_Position", CMPBE_SEMANTICS_POSITION, 4, 0));
        }
        if (writes.pointSize) {
            members.push_back(PerVertexMember("gl_PointSize", CMPBE_SEMANTICS_POINT_SIZE, 1, 0));
        }
        if (writes.clipDistances != 0) {
            members.push_back(PerVertexMember("gl_ClipDistance", CMPBE_SEMANTICS_CLIP_DISTANCE, 1,
                                              static_cast<uint32_t>(writes.clipDistances)));
        }
        if (!members.empty()) {
            symbols.push_back(PerVertexBlock(LIST_OUTPUTS, "gl_out", std::move(members), next));
        }
        if (writes.tessLevelOuter != 0) {
            add("gl_TessLevelOuter", CMPBE_SEMANTICS_TESS_LEVEL_OUTER, 1, static_cast<uint32_t>(writes.tessLevelOuter));
        }
        if (writes.tessLevelInner != 0) {
            add("gl_TessLevelInner", CMPBE_SEMANTICS_TESS_LEVEL_INNER, 1, static_cast<uint32_t>(writes.tessLevelInner));
        }
        return;
    }
    if (writes.position) {
        add("gl_Position", CMPBE_SEMANTICS_POSITION, 4, 0);
    }
    if (writes.pointSize) {
        add("gl_PointSize", CMPBE_SEMANTICS_POINT_SIZE, 1, 0);
    }
    if (geometry && writes.position) {
        add("gl_orvanta_XFB_Position", 0, 4, 0);
    }
    if (geometry && writes.pointSize) {
        add("gl_orvanta_XFB_PointSize", 0, 1, 0);
    }
    if (writes.clipDistances != 0) {
        add("gl_ClipDistance", CMPBE_SEMANTICS_CLIP_DISTANCE, 1, static_cast<uint32_t>(writes.clipDistances));
    }
}

// The storage of the built-in inputs: the front end gives the vertex and
// fragment values storage classes of their own.
bool BuiltinInputStorage(glslang::TStorageQualifier storage)
{
    switch (storage) {
    case glslang::EvqVaryingIn:
    case glslang::EvqVertexId:
    case glslang::EvqInstanceId:
    case glslang::EvqFragCoord:
    case glslang::EvqFace:
    case glslang::EvqPointCoord:
        return true;
    default:
        return false;
    }
}

// The built-in inputs a stage's code reads: the values the stage is given
// (each once, in the order the code first names them), and the members of
// a tessellation or geometry stage's gl_in block it reads, by member index.
class BuiltinReads : public glslang::TIntermTraverser {
public:
    std::vector<const glslang::TIntermSymbol*> values;
    std::set<int> perVertex;
    const glslang::TTypeList* perVertexMembers = nullptr;

    // The linker objects list declarations, not uses.
    bool visitAggregate(glslang::TVisit /*visit*/, glslang::TIntermAggregate* node) override
    {
        return node->getOp() != glslang::EOpLinkerObjects;
    }

    bool visitBinary(glslang::TVisit /*visit*/, glslang::TIntermBinary* node) override
    {
        if (node->getOp() != glslang::EOpIndexDirectStruct || !node->getLeft()->getType().isStruct()) {
            return true;
        }
        const TIntermNode* root = node->getLeft();
        while (root != nullptr && root->getAsBinaryNode() != nullptr) {
            root = root->getAsBinaryNode()->getLeft();
        }
        const glslang::TIntermSymbol* symbol = root != nullptr ? root->getAsSymbolNode() : nullptr;
        const glslang::TIntermConstantUnion* index = node->getRight()->getAsConstantUnion();
        if (symbol != nullptr && index != nullptr && symbol->getQualifier().storage == glslang::EvqVaryingIn &&
            symbol->getType().getBasicType() == glslang::EbtBlock &&
            symbol->getType().getTypeName() == PER_VERTEX_BLOCK) {
            perVertexMembers = node->getLeft()->getType().getStruct();
            perVertex.insert(index->getConstArray()[0].getIConst());
        }
        return true;
    }

    void visitSymbol(glslang::TIntermSymbol* symbol) override
    {
        const glslang::TQualifier& q = symbol->getQualifier();
        if (!BuiltinInputStorage(q.storage) || q.builtIn == glslang::EbvNone ||
            symbol->getType().getBasicType() == glslang::EbtBlock) {
            return;
        }
        for (const glslang::TIntermSymbol* seen : values) {
            if (seen->getQualifier().builtIn == q.builtIn) {
                return;
            }
        }
        values.push_back(symbol);
    }
};

// The type code of a built-in value a stage is given: the values the
// driver tests have its codes, the others the SPIR-V BuiltIn number's
// semantics; 0 for a value not reported.
uint32_t BuiltinInputSemantics(glslang::TBuiltInVariable builtIn)
{
    // SPIR-V BuiltIn numbers.
    constexpr uint32_t PRIMITIVE_ID = 7;
    constexpr uint32_t INVOCATION_ID = 8;
    constexpr uint32_t LAYER = 9;
    constexpr uint32_t TESS_COORD = 13;
    constexpr uint32_t PATCH_VERTICES = 14;
    constexpr uint32_t FRONT_FACING = 17;
    constexpr uint32_t SAMPLE_ID = 18;
    constexpr uint32_t SAMPLE_POSITION = 19;
    constexpr uint32_t SAMPLE_MASK = 20;
    constexpr uint32_t HELPER_INVOCATION = 23;
    constexpr uint32_t NUM_WORKGROUPS = 24;
    constexpr uint32_t WORKGROUP_ID = 26;
    constexpr uint32_t LOCAL_INVOCATION_ID = 27;
    constexpr uint32_t GLOBAL_INVOCATION_ID = 28;
    constexpr uint32_t LOCAL_INVOCATION_INDEX = 29;
    switch (builtIn) {
    case glslang::EbvVertexId:
        return CMPBE_SEMANTICS_VERTEX_ID;
    case glslang::EbvInstanceId:
        return CMPBE_SEMANTICS_INSTANCE_ID;
    case glslang::EbvFragCoord:
        return CMPBE_SEMANTICS_FRAG_COORD;
    case glslang::EbvPointCoord:
        return CMPBE_SEMANTICS_POINT_COORD;
    case glslang::EbvFace:
        return BuiltinSemantics(FRONT_FACING);
    case glslang::EbvLayer:
        return BuiltinSemantics(LAYER);
    case glslang::EbvSampleId:
        return BuiltinSemantics(SAMPLE_ID);
    case glslang::EbvSamplePosition:
        return BuiltinSemantics(SAMPLE_POSITION);
    case glslang::EbvSampleMask:
        return BuiltinSemantics(SAMPLE_MASK);
    case glslang::EbvHelperInvocation:
        return BuiltinSemantics(HELPER_INVOCATION);
    case glslang::EbvNumWorkGroups:
        return BuiltinSemantics(NUM_WORKGROUPS);
    case glslang::EbvWorkGroupId:
        return BuiltinSemantics(WORKGROUP_ID);
    case glslang::EbvLocalInvocationId:
        return BuiltinSemantics(LOCAL_INVOCATION_ID);
    case glslang::EbvGlobalInvocationId:
        return BuiltinSemantics(GLOBAL_INVOCATION_ID);
    case glslang::EbvLocalInvocationIndex:
        return BuiltinSemantics(LOCAL_INVOCATION_INDEX);
    case glslang::EbvPrimitiveId:
        return BuiltinSemantics(PRIMITIVE_ID);
    case glslang::EbvInvocationId:
        return BuiltinSemantics(INVOCATION_ID);
    case glslang::EbvTessCoord:
        return BuiltinSemantics(TESS_COORD);
    case glslang::EbvPatchVertices:
        return BuiltinSemantics(PATCH_VERTICES);
    case glslang::EbvTessLevelOuter:
        return CMPBE_SEMANTICS_TESS_LEVEL_OUTER;
    case glslang::EbvTessLevelInner:
        return CMPBE_SEMANTICS_TESS_LEVEL_INNER;
    default:
        return 0;
    }
}

// A stage's built-in inputs, after its own: the members of gl_in a
// tessellation or geometry stage reads, as its gl_PerVertex input block,
// which the stage reads from memory as it reads its other inputs (the
// driver finds the position the stage before wrote by the member's type
// code), and the values the stage is given (vertex number, fragment
// position, invocation, primitive, tessellation coordinate and levels,
// work-group numbers), which it reads from no memory: they have no storage
// and take no locations.
void AddBuiltinInputs(const glslang::TIntermediate& intermediate, std::vector<Symbol>& symbols)
{
    TIntermNode* root = intermediate.getTreeRoot();
    if (root == nullptr) {
        return;
    }
    BuiltinReads reads;
    root->traverse(&reads);
    uint32_t next = 0;
    for (const Symbol& s : symbols) {
        if (s.list == LIST_INPUTS && s.location != CMPBE_SYMB_LOCATION_NONE) {
            uint32_t locations = s.columns != 0 ? s.columns : 1;
            if (!s.members.empty()) {
                locations = 0;
                for (const BlockMember& m : s.members) {
                    locations += (m.arrayLength != 0 ? m.arrayLength : 1) * (m.columns != 0 ? m.columns : 1);
                }
            }
            const uint32_t end = s.location + (s.arrayLength != 0 ? s.arrayLength : 1) * locations;
            next = end > next ? end : next;
        }
    }
    std::vector<BlockMember> members;
    for (const int index : reads.perVertex) {
        if (reads.perVertexMembers == nullptr || index < 0 ||
            static_cast<size_t>(index) >= reads.perVertexMembers->size()) {
            continue;
        }
        const glslang::TType& t = *(*reads.perVertexMembers)[static_cast<size_t>(index)].type;
        const uint32_t semantics = PerVertexSemantics(t.getQualifier().builtIn);
        if (semantics != 0) {
            const int length = t.isArray() ? t.getOuterArraySize() : 0;
            members.push_back(PerVertexMember(t.getFieldName().c_str(), semantics,
                                              static_cast<uint32_t>(t.getVectorSize()),
                                              length > 0 ? static_cast<uint32_t>(length) : 0));
        }
    }
    if (!members.empty()) {
        symbols.push_back(PerVertexBlock(LIST_INPUTS, "gl_in", std::move(members), next));
    }
    for (const glslang::TIntermSymbol* value : reads.values) {
        const glslang::TType& type = value->getType();
        const uint32_t semantics = BuiltinInputSemantics(type.getQualifier().builtIn);
        if (semantics == 0 || BasicKind(type) == 0) {
            continue;
        }
        Symbol s;
        s.list = LIST_INPUTS;
        s.name = value->getName().c_str();
        s.flags = GLES_ACTIVE | (type.getQualifier().invariant ? GLES_INVARIANT : 0);
        s.semantics = semantics;
        s.baseKind = BasicKind(type);
        s.componentCount = static_cast<uint32_t>(type.getVectorSize());
        const int length = type.isArray() ? type.getOuterArraySize() : 0;
        s.arrayLength = length > 0 ? static_cast<uint32_t>(length) : 0;
        symbols.push_back(std::move(s));
    }
}

// The built-ins the stage declares invariant, as records the link's pair
// pass reads: GLSL ES 1.00 lets a fragment stage's gl_FragCoord and
// gl_PointCoord be invariant only where the vertex stage's gl_Position and
// gl_PointSize are, by their declarations, whether or not the code uses
// them.  A built-in the code uses has its record already and is marked; one
// it only declares is listed inactive, so that it is no resource.
void AddDeclaredInvariants(uint32_t declared, uint32_t stage, std::vector<Symbol>& symbols)
{
    const struct {
        uint32_t bit;
        uint32_t stage;
        uint32_t list;
        const char* name;
        uint32_t semantics;
        uint32_t components;
    } builtins[] = {
        {INVARIANT_POSITION, CMPBE_V2_STAGE_VERTEX, LIST_OUTPUTS, "gl_Position", CMPBE_SEMANTICS_POSITION, 4},
        {INVARIANT_POINT_SIZE, CMPBE_V2_STAGE_VERTEX, LIST_OUTPUTS, "gl_PointSize", CMPBE_SEMANTICS_POINT_SIZE, 1},
        {INVARIANT_FRAG_COORD, CMPBE_V2_STAGE_FRAGMENT, LIST_INPUTS, "gl_FragCoord", CMPBE_SEMANTICS_FRAG_COORD, 4},
        {INVARIANT_POINT_COORD, CMPBE_V2_STAGE_FRAGMENT, LIST_INPUTS, "gl_PointCoord", CMPBE_SEMANTICS_POINT_COORD, 2},
    };
    for (const auto& b : builtins) {
        if ((declared & b.bit) == 0 || stage != b.stage) {
            continue;
        }
        auto found = std::find_if(symbols.begin(), symbols.end(),
                                  [&](const Symbol& s) { return s.list == b.list && s.name == b.name; });
        if (found != symbols.end()) {
            found->flags |= GLES_INVARIANT;
            continue;
        }
        Symbol s;
        s.list = b.list;
        s.name = b.name;
        s.flags = GLES_INVARIANT;
        s.semantics = b.semantics;
        s.baseKind = 1;
        s.componentCount = b.components;
        s.location = CMPBE_SYMB_LOCATION_NONE;
        symbols.push_back(std::move(s));
    }
}

// Constant folding: the largest expressions of a stage that read only
// default-block float uniforms and constants through operations the FCP
// code generator translates (gles/cpom/fcp) become one folding program,
// whose results follow the default-block uniforms in the uniform storage.
class FoldingFinder : public glslang::TIntermTraverser {
public:
    FoldingFinder(const std::vector<Symbol>& symbols, FoldingProgram& program)
        : m_symbols(symbols), m_program(program)
    {
    }

    bool visitBinary(glslang::TVisit, glslang::TIntermBinary* node) override { return !Take(node); }
    bool visitUnary(glslang::TVisit, glslang::TIntermUnary* node) override { return !Take(node); }
    bool visitAggregate(glslang::TVisit, glslang::TIntermAggregate* node) override { return !Take(node); }

private:
    static constexpr uint32_t MAX_DEPTH = 12;
    static constexpr uint32_t MAX_OPS = 4096;

    // A float scalar or vector of up to four components, or 0.
    static uint32_t Components(const glslang::TType& type)
    {
        if (type.getBasicType() != glslang::EbtFloat || type.isArray() || type.isMatrix() || type.isStruct()) {
            return 0;
        }
        return static_cast<uint32_t>(type.getVectorSize());
    }

    bool UniformLocation(const glslang::TIntermSymbol& symbol, uint32_t& location) const
    {
        if (symbol.getType().getQualifier().storage != glslang::EvqUniform) {
            return false;
        }
        for (const Symbol& s : m_symbols) {
            if (s.list == LIST_UNIFORMS && s.baseKind == 1 && s.arrayLength == 0 && (s.location >> 28) == 0 &&
                s.name == symbol.getName().c_str()) {
                location = s.location;
                return true;
            }
        }
        return false;
    }

    struct Shape {
        uint32_t code;
        uint32_t operands;
    };

    struct OperationRow {
        glslang::TOperator op;
        Shape shape;
    };

    // The operations the FCP code generator translates.
    static constexpr OperationRow kOperations[] = {
        {glslang::EOpAdd, {CPOM_FCP_ADD, 2}},
        {glslang::EOpSub, {CPOM_FCP_SUBTRACT, 2}},
        {glslang::EOpMul, {CPOM_FCP_MULTIPLY, 2}},
        {glslang::EOpVectorTimesScalar, {CPOM_FCP_MULTIPLY, 2}},
        {glslang::EOpDiv, {CPOM_FCP_DIVIDE, 2}},
        {glslang::EOpMin, {CPOM_FCP_MIN, 2}},
        {glslang::EOpMax, {CPOM_FCP_MAX, 2}},
        {glslang::EOpDot, {CPOM_FCP_DOT, 2}},
        {glslang::EOpNegative, {CPOM_FCP_NEGATE, 1}},
        {glslang::EOpSqrt, {CPOM_FCP_SQRT, 1}},
        {glslang::EOpInverseSqrt, {CPOM_FCP_INVERSE_SQRT, 1}},
        {glslang::EOpExp2, {CPOM_FCP_EXP2, 1}},
        {glslang::EOpLog2, {CPOM_FCP_LOG2, 1}},
    };

    static bool ShapeOf(glslang::TOperator op, Shape& shape)
    {
        for (const OperationRow& row : kOperations) {
            if (row.op == op) {
                shape = row.shape;
                return true;
            }
        }
        return false;
    }

    // The operands of an operation node, or false for another node.
    static bool Operands(glslang::TIntermTyped* node, glslang::TOperator& op, glslang::TIntermTyped* (&args)[2],
                         uint32_t& count)
    {
        if (glslang::TIntermBinary* binary = node->getAsBinaryNode()) {
            op = binary->getOp();
            args[0] = binary->getLeft();
            args[1] = binary->getRight();
            count = 2;
            return true;
        }
        if (glslang::TIntermUnary* unary = node->getAsUnaryNode()) {
            op = unary->getOp();
            args[0] = unary->getOperand();
            count = 1;
            return true;
        }
        glslang::TIntermAggregate* aggregate = node->getAsAggregate();
        if (aggregate == nullptr || aggregate->getSequence().size() != 2) {
            return false;
        }
        op = aggregate->getOp();
        args[0] = aggregate->getSequence()[0]->getAsTyped();
        args[1] = aggregate->getSequence()[1]->getAsTyped();
        count = 2;
        return args[0] != nullptr && args[1] != nullptr;
    }

    // Checks the expression and counts its operations and uniform leaves.
    bool Check(glslang::TIntermTyped* node, uint32_t depth, uint32_t& ops, uint32_t& uniforms) const
    {
        const uint32_t c = Components(node->getType());
        if (c == 0 || depth > MAX_DEPTH) {
            return false;
        }
        if (glslang::TIntermSymbol* symbol = node->getAsSymbolNode()) {
            uint32_t location = 0;
            ++uniforms;
            return UniformLocation(*symbol, location);
        }
        if (node->getAsConstantUnion() != nullptr) {
            return true;
        }
        glslang::TOperator op;
        glslang::TIntermTyped* args[2] = {};
        uint32_t count = 0;
        Shape shape;
        if (!Operands(node, op, args, count) || !ShapeOf(op, shape) || shape.operands != count) {
            return false;
        }
        ++ops;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t n = Components(args[i]->getType());
            // Component-wise operations take equal sizes, or a constant
            // the leaf repeats; a product takes a scalar on either side;
            // a dot product takes two equal vectors.
            const bool scalar = n == 1 && (shape.code == CPOM_FCP_MULTIPLY || args[i]->getAsConstantUnion() != nullptr);
            const bool fits = shape.code == CPOM_FCP_DOT ? n == Components(args[1 - i]->getType()) : n == c || scalar;
            if (!fits || !Check(args[i], depth + 1, ops, uniforms)) {
                return false;
            }
        }
        return true;
    }

    // One expression: its operations (the root first, every operation in
    // front of its operands) and leaves, referenced by local index.
    struct Expression {
        std::vector<FoldingOp> ops;
        std::vector<FoldingLeaf> leaves;
    };

    // Emits the expression; returns its operand reference.
    uint32_t Emit(Expression& e, glslang::TIntermTyped* node, uint32_t want)
    {
        const uint32_t c = Components(node->getType());
        if (glslang::TIntermSymbol* symbol = node->getAsSymbolNode()) {
            FoldingLeaf leaf;
            leaf.kind = CPOM_FCP_LEAF_STORAGE;
            leaf.components = c;
            UniformLocation(*symbol, leaf.offset);
            e.leaves.push_back(leaf);
            return FOLDING_REF_LEAF | static_cast<uint32_t>(e.leaves.size() - 1);
        }
        if (glslang::TIntermConstantUnion* constant = node->getAsConstantUnion()) {
            FoldingLeaf leaf;
            leaf.kind = CPOM_FCP_LEAF_CONSTANTS;
            leaf.components = c == 1 ? want : c;
            for (uint32_t i = 0; i < leaf.components; ++i) {
                const float value = static_cast<float>(constant->getConstArray()[c == 1 ? 0 : i].getDConst());
                memcpy(&leaf.values[i], &value, 4);
            }
            e.leaves.push_back(leaf);
            return FOLDING_REF_LEAF | static_cast<uint32_t>(e.leaves.size() - 1);
        }
        glslang::TOperator op;
        glslang::TIntermTyped* args[2] = {};
        uint32_t count = 0;
        Shape shape = {};
        Operands(node, op, args, count);
        ShapeOf(op, shape);
        const size_t index = e.ops.size();
        e.ops.emplace_back();
        e.ops[index].code = shape.code;
        e.ops[index].components = c;
        // A constant scalar operand is repeated to the operation's width,
        // except where a product reads it as a scalar.
        const uint32_t width = shape.code == CPOM_FCP_DOT ? Components(args[0]->getType()) : c;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t ref = Emit(e, args[i], shape.code == CPOM_FCP_MULTIPLY ? 1 : width);
            e.ops[index].operands[i] = ref;
        }
        return FOLDING_REF_OP | static_cast<uint32_t>(index);
    }

    bool Take(glslang::TIntermTyped* node)
    {
        uint32_t ops = 0;
        uint32_t uniforms = 0;
        if (node == nullptr || !Check(node, 0, ops, uniforms) || ops == 0 || uniforms == 0 ||
            m_opCount + ops > MAX_OPS) {
            return false;
        }
        Expression e;
        Emit(e, node, 0);
        m_opCount += ops;
        m_expressions.push_back(std::move(e));
        return true;
    }

public:
    // The program: every expression's root in order, then their
    // sub-expressions and leaves, with the references made global.
    void Finish(uint32_t outputBase)
    {
        if (m_expressions.empty()) {
            return;
        }
        const uint32_t roots = static_cast<uint32_t>(m_expressions.size());
        m_program.outputBase = outputBase;
        m_program.topCount = roots;
        m_program.ops.resize(roots);
        uint32_t subBase = roots;
        for (uint32_t k = 0; k < roots; ++k) {
            Expression& e = m_expressions[k];
            const uint32_t leafBase = static_cast<uint32_t>(m_program.leaves.size());
            auto relocate = [&](FoldingOp& op) {
                for (uint32_t& r : op.operands) {
                    if ((r & ~FOLDING_REF_INDEX) == FOLDING_REF_OP) {
                        r = FOLDING_REF_OP | (subBase + (r & FOLDING_REF_INDEX) - 1);
                    } else if ((r & ~FOLDING_REF_INDEX) == FOLDING_REF_LEAF) {
                        r = FOLDING_REF_LEAF | (leafBase + (r & FOLDING_REF_INDEX));
                    }
                }
            };
            for (size_t j = 0; j < e.ops.size(); ++j) {
                relocate(e.ops[j]);
            }
            m_program.ops[k] = e.ops[0];
            m_program.ops.insert(m_program.ops.end(), e.ops.begin() + 1, e.ops.end());
            m_program.leaves.insert(m_program.leaves.end(), e.leaves.begin(), e.leaves.end());
            subBase += static_cast<uint32_t>(e.ops.size() - 1);
        }
    }

private:
    std::vector<Expression> m_expressions;
    uint32_t m_opCount = 0;
    const std::vector<Symbol>& m_symbols;
    FoldingProgram& m_program;
};

// The stage's folding program, with its results behind the last
// default-block uniform.
void FindFolding(const glslang::TIntermediate& intermediate, GlesStageFacts& facts)
{
    TIntermNode* root = intermediate.getTreeRoot();
    if (root == nullptr) {
        return;
    }
    uint32_t end = 0;
    for (const Symbol& s : facts.symbols) {
        if (s.list == LIST_UNIFORMS && (s.location >> BLOCK_SHIFT) == 0) {
            const uint32_t each =
                s.baseKind == KIND_STRUCT ? s.byteSize : VEC4_BYTES * (s.columns != 0 ? s.columns : 1);
            const uint32_t last = s.location + each * (s.arrayLength != 0 ? s.arrayLength : 1);
            end = last > end ? last : end;
        }
    }
    FoldingProgram program;
    FoldingFinder finder(facts.symbols, program);
    root->traverse(&finder);
    finder.Finish(end);
    if (program.topCount != 0) {
        facts.folding.push_back(std::move(program));
    }
}

// The language word of the stage's #version; a text without one is
// GLSL ES 1.00.
uint32_t LanguageWord(const glslang::TIntermediate& intermediate)
{
    switch (intermediate.getVersion()) {
    case 300:
        return LANGUAGE_ES_300;
    case 310:
        return LANGUAGE_ES_310;
    case 320:
        return LANGUAGE_ES_320;
    default:
        return LANGUAGE_ES_100;
    }
}

}  // namespace

bool CheckGlslEsFacts(const char* text, size_t length, uint32_t stage, std::string& log, GlesStageFacts& facts,
                      const std::vector<size_t>* strings, const GlesExtensionOffer& offer)
{
    return CheckGlslEsStage(text, length, stage, true, log, facts, strings, offer);
}

GlesExtensionOffer GlesExtensionOfferOf(uint32_t low, uint32_t high)
{
    GlesExtensionOffer offer;
    offer.given = (low & CMPBE_GLES_EXTENSIONS_GIVEN) != 0;
    const uint64_t mask = (1ull << CMPBE_GLES_EXTENSIONS_PER_WORD) - 1;
    offer.offered = (static_cast<uint64_t>(low) & mask) |
                    ((static_cast<uint64_t>(high) & mask) << CMPBE_GLES_EXTENSIONS_PER_WORD);
    return offer;
}

// glslang keeps one bit per blend_support qualifier, in the order of the
// advanced equations, and a bit of its own for all_equations, which names
// each of them.
static uint32_t BlendSupportMask(unsigned int equations)
{
    constexpr uint32_t kEachEquation = (1u << glslang::EBlendAllEquations) - 1;
    if ((equations & (1u << glslang::EBlendAllEquations)) != 0) {
        return kEachEquation;
    }
    return equations & kEachEquation;
}

// A geometry stage's layout in the geometry record's codes (input 1
// points, 2 lines, 3 lines with adjacency, 4 triangles, 6 triangles with
// adjacency; output 1 points, 2 line strip, 3 triangle strip).
static void ReadGeometryLayout(const glslang::TIntermediate& intermediate, GeometryModes& out)
{
    switch (intermediate.getInputPrimitive()) {
    case glslang::ElgLines:
        out.inputPrimitive = 2;
        break;
    case glslang::ElgLinesAdjacency:
        out.inputPrimitive = 3;
        break;
    case glslang::ElgTriangles:
        out.inputPrimitive = 4;
        break;
    case glslang::ElgTrianglesAdjacency:
        out.inputPrimitive = 6;
        break;
    default:
        out.inputPrimitive = 1;
        break;
    }
    switch (intermediate.getOutputPrimitive()) {
    case glslang::ElgLineStrip:
        out.outputPrimitive = 2;
        break;
    case glslang::ElgTriangleStrip:
        out.outputPrimitive = 3;
        break;
    default:
        out.outputPrimitive = 1;
        break;
    }
    out.maxOutputVertices = intermediate.getVertices() > 0 ? static_cast<uint32_t>(intermediate.getVertices()) : 0;
    out.invocations = intermediate.getInvocations() > 0 ? static_cast<uint32_t>(intermediate.getInvocations()) : 1;
}

bool CheckGlslEsStage(const char* text, size_t length, uint32_t stage, bool linking, std::string& log,
                      GlesStageFacts& facts, const std::vector<size_t>* strings, const GlesExtensionOffer& offer)
{
    glslang_stage_t glslStage;
    if (!StageOf(stage, glslStage)) {
        log = "ERROR: unknown shader stage\n";
        return false;
    }
    StartGlslang();
    const std::string source(text, length);
    // The front end parses the strings as the application gave them, so
    // that each keeps its number (__FILE__, the string a message names) and
    // its own line count.
    std::vector<size_t> lengths = {length};
    if (strings != nullptr && !strings->empty()) {
        lengths = *strings;
    }
    std::vector<std::string> parsed;
    VendorExtensionState vendor;
    vendor.offer = offer;
    size_t start = 0;
    for (size_t n : lengths) {
        if (n > length - start) {
            log = "ERROR: the source strings do not fit the source\n";
            return false;
        }
        parsed.push_back(WithVendorExtensions(source.substr(start, n), vendor));
        start += n;
    }
    if (start != length) {
        log = "ERROR: the source strings do not fit the source\n";
        return false;
    }
    MoveVersionFirst(parsed);
    WithGlsl100Forms(parsed);
    std::vector<const char*> texts;
    std::vector<int> sizes;
    for (const std::string& part : parsed) {
        if (part.size() > static_cast<size_t>(INT_MAX)) {
            log = "ERROR: the source strings do not fit the source\n";
            return false;
        }
        texts.push_back(part.c_str());
        sizes.push_back(static_cast<int>(part.size()));
    }
    glslang::TShader shader(static_cast<EShLanguage>(glslStage));
    shader.setStringsWithLengths(texts.data(), sizes.data(), static_cast<int>(texts.size()));
    const bool ok = shader.parse(&GlesResources(), 100, EEsProfile, false, false, EShMsgDefault);
    if (!ok) {
        const char* info = shader.getInfoLog();
        log = info != nullptr && info[0] != '\0' ? info : "ERROR: the source does not compile\n";
        return false;
    }
    const glslang::TIntermediate* intermediate = shader.getIntermediate();
    if (intermediate == nullptr) {
        log = "ERROR: the source does not compile\n";
        return false;
    }
    if (DeclaresNothing(source, glslStage)) {
        log = EMPTY_SOURCE_MESSAGE;
        return false;
    }
    facts.language = LanguageWord(*intermediate);
    std::string joined;
    for (const std::string& part : parsed) {
        joined += part;
    }
    const std::vector<std::string> tokens = PreprocessedTokens(joined, glslStage);
    const std::string precisionFault = ReturnPrecisionFault(tokens, stage);
    if (!precisionFault.empty()) {
        log = precisionFault;
        return false;
    }
    // GLSL ES 3.00 and later: invariance is the outputs' of the stages
    // before rasterisation, and the pragma has no place in a fragment
    // stage.
    if (stage == CMPBE_V2_STAGE_FRAGMENT && facts.language != LANGUAGE_ES_100 && PragmaInvariantAll(joined)) {
        log = "ERROR: '#pragma STDGL invariant(all)' : not allowed in a fragment shader\n";
        return false;
    }
    facts.invariantBuiltins = DeclaredInvariantBuiltins(tokens);
    // "#pragma STDGL invariant(all)" makes every output invariant, the
    // vertex stage's built-in ones with them.
    if (stage == CMPBE_V2_STAGE_VERTEX && PragmaInvariantAll(joined)) {
        facts.invariantBuiltins |= INVARIANT_POSITION | INVARIANT_POINT_SIZE;
    }
    // GLSL ES 1.00 forbids it outright; later versions let only outputs
    // be invariant, which the front end checks itself.
    if ((facts.invariantBuiltins & INVARIANT_FRONT_FACING) != 0) {
        log = "ERROR: 'gl_FrontFacing' : cannot be declared invariant\n";
        return false;
    }
    // Every stage of a link needs its main function.
    if (linking && intermediate->getNumEntryPoints() == 0) {
        log = std::string("ERROR: Linking ") + StageName(stage) +
              " stage: Missing entry point: Each stage requires one entry point\n";
        return false;
    }
    facts.localSizeDeclared = intermediate->isLocalSizeSet() ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
        facts.localSize[i] = intermediate->getLocalSize(i);
    }
    switch (intermediate->getInputPrimitive()) {
    case glslang::ElgTriangles:
        facts.primitiveMode = TESS_PRIMITIVE_TRIANGLES;
        break;
    case glslang::ElgQuads:
        facts.primitiveMode = TESS_PRIMITIVE_QUADS;
        break;
    case glslang::ElgIsolines:
        facts.primitiveMode = TESS_PRIMITIVE_ISOLINES;
        break;
    default:
        facts.primitiveMode = 0;
        break;
    }
    // An evaluation stage that leaves spacing or winding out runs with
    // equal spacing and counter-clockwise winding, and reports them.
    const bool evaluation = stage == CMPBE_V2_STAGE_TESS_EVAL;
    switch (intermediate->getVertexSpacing()) {
    case glslang::EvsFractionalEven:
        facts.spacing = 2;
        break;
    case glslang::EvsFractionalOdd:
        facts.spacing = 3;
        break;
    case glslang::EvsEqual:
        facts.spacing = 1;
        break;
    default:
        facts.spacing = evaluation ? 1 : 0;
        break;
    }
    switch (intermediate->getVertexOrder()) {
    case glslang::EvoCw:
        facts.vertexOrder = TESS_ORDER_CW;
        break;
    case glslang::EvoCcw:
        facts.vertexOrder = TESS_ORDER_CCW;
        break;
    default:
        facts.vertexOrder = evaluation ? TESS_ORDER_CCW : 0;
        break;
    }
    facts.pointMode = intermediate->getPointMode() ? 1 : 0;
    facts.outputVertices = intermediate->getVertices() > 0 ? static_cast<uint32_t>(intermediate->getVertices()) : 0;
    if (stage == CMPBE_V2_STAGE_GEOMETRY) {
        ReadGeometryLayout(*intermediate, facts.geometry);
    }
    glslang::TProgram program;
    program.addShader(&shader);
    // Storage blocks and their variables apart from the uniform ones.  A
    // block of the shared or std140 layout is active whether the code
    // reads it or not (its declaration alone fixes its layout), so it
    // counts against the stage's block limits.
    if (program.link(EShMsgDefault) &&
        program.buildReflection(EShReflectionSeparateBuffers | EShReflectionSharedStd140UBO |
                                EShReflectionSharedStd140SSBO)) {
        ReadSymbols(program, intermediate, facts.symbols);
    }
    // The tree walks allocate from the pool the link leaves current.
    const std::string faults = StageFaults(*intermediate, stage, linking, &facts.wlsSize);
    if (!faults.empty()) {
        log = faults;
        return false;
    }
    ReadInterface(*intermediate, DeclaredPrecisions(joined), PragmaInvariantAll(joined), facts.symbols);
    if (stage == CMPBE_V2_STAGE_TESS_CONTROL && intermediate->getTreeRoot() != nullptr) {
        PassThroughFinder finder;
        intermediate->getTreeRoot()->traverse(&finder);
        facts.passThrough = finder.Result();
    }
    if (stage == CMPBE_V2_STAGE_VERTEX) {
        AddPositionOutput(*intermediate, PragmaInvariantAll(joined), facts.symbols);
    }
    AddBuiltinInputs(*intermediate, facts.symbols);
    AddDeclaredInvariants(facts.invariantBuiltins, stage, facts.symbols);
    if (stage == CMPBE_V2_STAGE_TESS_CONTROL || stage == CMPBE_V2_STAGE_TESS_EVAL ||
        stage == CMPBE_V2_STAGE_GEOMETRY) {
        AddPerVertexOutputs(*intermediate, stage == CMPBE_V2_STAGE_GEOMETRY, facts.symbols);
    }
    if (stage == CMPBE_V2_STAGE_FRAGMENT && intermediate->getTreeRoot() != nullptr) {
        BuiltinColourWrites writes;
        intermediate->getTreeRoot()->traverse(&writes);
        facts.builtinColourTargets = writes.targets;
        DepthUse depth;
        intermediate->getTreeRoot()->traverse(&depth);
        facts.writesDepth = depth.found;
        facts.loadsTile = vendor.fetched;
        facts.blendSupport = BlendSupportMask(intermediate->getBlendEquations());
    }
    if (intermediate->getTreeRoot() != nullptr) {
        PrivateArrays arrays;
        intermediate->getTreeRoot()->traverse(&arrays);
        facts.privateBytes = arrays.Bytes();
    }
    FindFolding(*intermediate, facts);
    return true;
}

}  // namespace Compiler
