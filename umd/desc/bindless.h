// The bindless block of a draw or dispatch (64 bytes): the base addresses
// of descriptor sets the shader-binding descriptors cannot hold and the
// dynamic-offset table.  Draw-call and compute job descriptors name it.
#ifndef UMD_DESC_BINDLESS_H
#define UMD_DESC_BINDLESS_H

namespace DescLayout::Bindless {
constexpr unsigned BYTES = 64;
}  // namespace DescLayout::Bindless

#endif
