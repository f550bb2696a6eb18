#include "umd/vulkan/shader/stage/stage_outputs.h"

#include <algorithm>
#include <string_view>

#include "umd/desc/enc_util.h"
#include "umd/desc/stage_desc.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Core {
namespace {

constexpr uint32_t HIGHEST_PACKED_OFFSET = 127;
constexpr uint32_t XFB_BUFFERS = 4;

enum InterfaceRole { ROLE_NONE, ROLE_OUT_OFFSETS, ROLE_OUT_BUFFERS, ROLE_COUNTER, ROLE_IN_OFFSETS, ROLE_IN_BUFFERS,
                     ROLE_VERTEX_WORD };

InterfaceRole RoleOf(uint32_t semantics)
{
    for (const cmpbe_interface_semantics& b : CMPBE_INTERFACE_SEMANTICS) {
        if (semantics == b.output_offsets) {
            return ROLE_OUT_OFFSETS;
        }
        if (semantics == b.output_buffers) {
            return ROLE_OUT_BUFFERS;
        }
        if (semantics == b.counter) {
            return ROLE_COUNTER;
        }
        if (semantics == b.input_offsets) {
            return ROLE_IN_OFFSETS;
        }
        if (semantics == b.input_buffers) {
            return ROLE_IN_BUFFERS;
        }
        if (semantics == b.vertex_word) {
            return ROLE_VERTEX_WORD;
        }
    }
    return ROLE_NONE;
}

constexpr uint32_t AlignUp4(uint32_t value)
{
    return (value + 3) & ~3U;
}

uint32_t BufferSlot(uint32_t type, InternalBufferInfo& buffers)
{
    if (buffers.apiMode == ApiMode::GLES) {
        return ApplyForGlesUsharpIndex(type, buffers);
    }
    InternalBufferInfo::Entry& entry = buffers.entries[type];
    if (entry.slot == UINT32_MAX) {
        entry.slot = buffers.usedCount++;
    }
    return entry.slot;
}

// A built-in's buffer digit after `prefix`: 0 to 3, or -1 for any other name.
int XfbDigit(std::string_view name, std::string_view prefix)
{
    if (name.size() != prefix.size() + 1 || name.substr(0, prefix.size()) != prefix) {
        return -1;
    }
    const char digit = name.back();
    return digit >= '0' && digit < static_cast<char>('0' + XFB_BUFFERS) ? digit - '0' : -1;
}

uint32_t FirstDecorationValue(const cmpbe_chunk_SYMB& symbol)
{
    return symbol.type.decoration_count > 0 && symbol.type.decorations != nullptr ? symbol.type.decorations[0].value
                                                                                   : 0;
}

}  // namespace

uint32_t InterfaceUbo::Get(int64_t offset) const
{
    uint32_t value = 0;
    if (data != nullptr && offset >= 0 && offset + 4 <= size) {
        (void)memcpy_s(&value, sizeof(value), static_cast<const uint8_t*>(data) + offset, sizeof(value));
    }
    return value;
}

void InterfaceUbo::Copy(int64_t offset, const InterfaceUbo& other, int64_t sourceOffset)
{
    Set(offset, other.Get(sourceOffset));
}

void InterfaceUbo::Set(int64_t offset, uint32_t value)
{
    if (data != nullptr && offset >= 0 && offset + 4 <= size) {
        (void)memcpy_s(static_cast<uint8_t*>(data) + offset, size - offset, &value, sizeof(value));
    }
}

uint32_t LayoutInterfaceUbo(const cmpbe_chunk_SSYM& uniforms, InterfaceUbo& ubo, ApiModeInfo mode)
{
    uint64_t size = 0;
    for (uint32_t i = 0; i < uniforms.count && uniforms.symbols != nullptr; ++i) {
        const cmpbe_chunk_SYMB& symbol = uniforms.symbols[i];
        if (!IsValidSymb(symbol) || (symbol.flags & CMPBE_SYMB_FLAG_EXPLICIT_BINDING) != 0 ||
            GetUboIndex(symbol, mode) != URT_GLES_INTERFACE) {
            continue;
        }
        const InterfaceRole role = RoleOf(symbol.semantics);
        if (role == ROLE_NONE) {
            continue;
        }
        const uint32_t count = symbol.type.array != nullptr ? symbol.type.array->length : 1;
        const uint32_t offset = GetUniformOffset(symbol, mode.shortLocations);
        switch (role) {
        case ROLE_OUT_OFFSETS:
            ubo.outAttr.outputOffsetTable = static_cast<int32_t>(offset);
            ubo.outAttr.outputSlotCount = count;
            break;
        case ROLE_OUT_BUFFERS:
            ubo.outAttr.outputBufferTable = static_cast<int32_t>(offset);
            ubo.outAttr.outputSlotCount = count;
            break;
        case ROLE_COUNTER:
            ubo.counterWord = offset;
            break;
        case ROLE_IN_OFFSETS:
            ubo.inputOffsetTable = static_cast<int32_t>(offset);
            ubo.inputSlotCount = count;
            break;
        case ROLE_IN_BUFFERS:
            ubo.inputBufferTable = static_cast<int32_t>(offset);
            ubo.inputSlotCount = count;
            break;
        default:
            ubo.vertexWord = static_cast<int32_t>(offset);
            break;
        }
        size = std::max<uint64_t>(size, uint64_t{offset} + 4ULL * count);
    }
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

uint32_t ApplyForGlesUsharpIndex(uint32_t type, InternalBufferInfo& buffers)
{
    buffers.entries[type].slot = type;
    buffers.usedCount = std::max(buffers.usedCount, type + 1);
    return type;
}

uint32_t FillOutInterfaceTable(InterfaceSlotCounts& slots, InterfaceUbo* image, const InterfaceAttrInfo& attr,
                               InternalBufferInfo& buffers, uint32_t type)
{
    if (image == nullptr || type >= INTERNAL_BUFFER_TYPE_COUNT) {
        return 0;
    }
    std::sort(slots.Begin(), slots.End(), [](const auto& a, const auto& b) { return a.first < b.first; });
    uint32_t total = 0;
    for (const auto& [slot, count] : slots) {
        image->Set(attr.outputOffsetTable + 4LL * slot, total);
        image->Set(attr.outputBufferTable + 4LL * slot, BufferSlot(type, buffers));
        total += count * buffers.entries[type].size;
    }
    return total;
}

void FillPointOutInterfaceTable(uint32_t pointSlot, uint32_t positionSlot, InterfaceUbo* image,
                                const InterfaceAttrInfo& attr)
{
    if (image == nullptr) {
        return;
    }
    image->Copy(attr.outputOffsetTable + 4LL * pointSlot, *image, attr.outputOffsetTable + 4LL * positionSlot);
    image->Copy(attr.outputBufferTable + 4LL * pointSlot, *image, attr.outputBufferTable + 4LL * positionSlot);
}

void FillInputInterfaceTable(const InterfaceInfo& inputs, InterfaceUbo* image, ShaderExtraInfo& extra,
                             bool useSecondBuffer)
{
    // A stage without an input table of its own (a Vulkan geometry stage
    // whose inputs carry no interface slots) has nothing to link: whatever
    // the previous stage wrote, no input is looked up through it.
    if (image == nullptr || image->data == nullptr) {
        return;
    }
    if (extra.interfaceUbo == nullptr || extra.interfaceUbo->data == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Empty output from previous shader stage for interface uniform\n");
        return;
    }
    // The previous stage's counter word moves on as unlinked inputs take
    // their room; the image is the previous stage's own.
    InterfaceUbo& previous = const_cast<InterfaceUbo&>(*extra.interfaceUbo);
    const VariableVector& vars = inputs.GetInputs();
    for (uint64_t i = 0; i < vars.Size(); ++i) {
        const Variable& input = vars[i];
        if (input.interfaceSlot == UINT32_MAX) {
            continue;
        }
        const int64_t offsetWord = image->inputOffsetTable + 4LL * input.interfaceSlot;
        const int64_t bufferWord = image->inputBufferTable + 4LL * input.interfaceSlot;
        if (input.linkedOutput != nullptr) {
            const uint32_t slot = input.linkedOutput->interfaceSlot;
            image->Copy(offsetWord, previous, previous.outAttr.outputOffsetTable + 4LL * slot);
            image->Copy(bufferWord, previous, previous.outAttr.outputBufferTable + 4LL * slot);
        } else if (inputs.GetApiMode() == ApiMode::GLES) {
            image->Set(offsetWord, 0);
            image->Set(bufferWord, 0);
        } else if (extra.programInfo != nullptr) {
            InternalBufferInfo::Entry& entry = extra.programInfo->internalBuffers.entries[useSecondBuffer ? 5 : 0];
            uint32_t counter = previous.Get(previous.counterWord);
            image->Set(offsetWord, counter);
            image->Set(bufferWord, entry.slot);
            counter += static_cast<uint32_t>(input.elementCount) * entry.size;
            previous.Set(previous.counterWord, counter);
            entry.total = counter;
        }
    }
}

void LoadXfbBufferAndStride(const cmpbe_chunk_SYMB& symbol, XfbInfo& xfb)
{
    if (symbol.name == nullptr || symbol.name_length <= 1) {
        return;
    }
    const std::string_view name(symbol.name, symbol.name_length);
    int d = XfbDigit(name, "gl_orvanta_xfb_buffer");
    if (d >= 0) {
        xfb.bufferDecoration[d] = FirstDecorationValue(symbol);
        xfb.bufferValue[d] = symbol.initial_value != nullptr && symbol.initial_value->word_count > 0 &&
                                     symbol.initial_value->words != nullptr
                                 ? symbol.initial_value->words[0]
                                 : 1;
        xfb.bufferUsed[d] = 1;
        return;
    }
    d = XfbDigit(name, "gl_orvanta_xfb_stride");
    if (d >= 0) {
        xfb.stride[d] = FirstDecorationValue(symbol);
    }
}

void LoadXfbInfo(const cmpbe_chunk_SSYM& uniforms, XfbInfo& xfb)
{
    for (uint32_t i = 0; i < uniforms.count && uniforms.symbols != nullptr; ++i) {
        const cmpbe_chunk_SYMB& symbol = uniforms.symbols[i];
        if (symbol.semantics == CMPBE_SEMANTICS_XFB_BUFFER) {
            LoadXfbBufferAndStride(symbol, xfb);
        } else if (symbol.semantics == CMPBE_SEMANTICS_XFB_CAPACITY) {
            xfb.auxValue = FirstDecorationValue(symbol);
        }
    }
    xfb.enabled = 0;
    for (const uint8_t used : xfb.bufferUsed) {
        xfb.enabled = static_cast<uint8_t>(xfb.enabled | (used != 0 ? 1 : 0));
    }
}

void LoadRvsOutput(const VariableVector& outputs, PayloadEncoder<1, CommandPayloads>& encoder,
                   ShaderExtraInfo& extra, uint32_t presetSize, ApiMode mode, bool secondary)
{
    constexpr unsigned base = DescLayout::Vsd::STATE_BASE_BIT;
    uint32_t auxSum = 0;
    uint32_t cullSum = 0;
    uint32_t highest = 0;
    uint32_t end = 0;
    for (uint64_t i = 0; i < outputs.Size(); ++i) {
        const Variable& v = outputs[i];
        switch (v.semantics) {
        case CMPBE_SEMANTICS_POINT_SIZE:
        case CMPBE_SEMANTICS_POINT_SIZE_ALT:
            EncUtil::SetDesc<DescLayout::Vsd::OutputPointSize>(encoder, GpuVsdOutputPointSize{1}, base);
            if (extra.programInfo != nullptr) {
                extra.programInfo->writesPointSize = true;
            }
            break;
        case CMPBE_SEMANTICS_CLIP_DISTANCE:
            auxSum += v.scalarType.component_count;
            break;
        case CMPBE_SEMANTICS_CULL_DISTANCE:
            cullSum += v.scalarType.component_count;
            break;
        case CMPBE_SEMANTICS_TES_RENDERING_166:
        case CMPBE_SEMANTICS_TES_PRIMITIVE_ID:
        case CMPBE_SEMANTICS_TES_TESS_COORD:
            break;
        case CMPBE_SEMANTICS_OUTPUT_197:
            if (extra.programInfo != nullptr) {
                extra.programInfo->hasSemantics197Output = true;
            }
            break;
        default:
            if (v.offset <= HIGHEST_PACKED_OFFSET && v.offset >= highest) {
                highest = v.offset;
                end = v.offset + v.scalarType.component_count;
            }
            break;
        }
    }
    end = AlignUp4(end);
    if (auxSum != 0) {
        if (!secondary) {
            extra.auxDistanceOffset = end;
            extra.auxDistanceCount = auxSum;
        }
        end = AlignUp4(end + auxSum);
    }
    if (cullSum != 0) {
        if (!secondary) {
            extra.cullDistanceOffset = end;
            extra.cullDistanceCount = cullSum;
        }
        end = AlignUp4(end + cullSum);
    }
    uint32_t size = (end + 3) / 4 + 1;
    if (mode == ApiMode::GLES && presetSize != UINT32_MAX) {
        size = presetSize == 0 ? 1 : presetSize;
    }
    EncUtil::SetDesc<DescLayout::Vsd::OutputSize>(encoder, size, base);
    extra.outputBytes[secondary ? 1 : 0] = (size - 1) * 4;
}

uint32_t LoadBvsOutput(const VariableVector& outputs, PayloadEncoder<1, CommandPayloads>& encoder,
                       const ProgramStageInfo& program, uint32_t viewMask)
{
    constexpr unsigned base = DescLayout::Bvsd::STATE_BASE_BIT;
    bool special = false;
    uint32_t sum = 0;
    uint32_t cullCount = 0;
    for (uint64_t i = 0; i < outputs.Size(); ++i) {
        const Variable& v = outputs[i];
        switch (v.semantics) {
        case CMPBE_SEMANTICS_POINT_SIZE:
        case CMPBE_SEMANTICS_POINT_SIZE_ALT:
            EncUtil::SetDesc<DescLayout::Bvsd::OutputPointSize>(encoder, GpuBvsdOutputPointSize{1}, base);
            special = true;
            break;
        case CMPBE_SEMANTICS_VIEW_LAYER:
            EncUtil::SetDesc<DescLayout::Bvsd::OutputArrayIndex>(encoder, GpuBvsdOutputArrayIndex{1}, base);
            EncUtil::SetDesc<DescLayout::Bvsd::MultiViewMask>(encoder, viewMask, base);
            special = true;
            break;
        case CMPBE_SEMANTICS_LAYER:
            EncUtil::SetDesc<DescLayout::Bvsd::OutputArrayIndex>(encoder, GpuBvsdOutputArrayIndex{1}, base);
            EncUtil::SetDesc<DescLayout::Bvsd::MultiViewMask>(encoder, 1U, base);
            sum += v.scalarType.component_count;
            break;
        case CMPBE_SEMANTICS_CULL_DISTANCE:
            EncUtil::SetDesc<DescLayout::Bvsd::OutputCullDistance>(encoder, GpuBvsdOutputCullDistance{1}, base);
            special = true;
            ++cullCount;
            break;
        default:
            sum += v.scalarType.component_count;
            break;
        }
    }
    if (cullCount != 0) {
        EncUtil::SetDesc<DescLayout::Bvsd::CullDistanceCount>(encoder, cullCount, base);
    }
    if (special) {
        sum += 4;
    }
    uint32_t size = 1;
    if (program.xfb.enabled != 0) {
        size = special ? 2 : 1;
    } else if (sum + 3 > 7) {
        size = (sum + 3) / 4;
    }
    const uint32_t views = viewMask == 0 ? 1 : static_cast<uint32_t>(__builtin_popcount(viewMask));
    EncUtil::SetDesc<DescLayout::Bvsd::OutputSize>(encoder, size * views, base);
    return size;
}

}  // namespace Core
