// The two words that describe GPU memory in the base services, bit by bit:
// the memory flag word that every CMEM allocator takes and that the kernel
// memory layer turns into kernel attributes and a kernel memory kind, and
// the handle word that the kernel memory layer returns.  Every bit that
// base_mem, the memory manager and the allocators read or set is named here
// and nowhere else; a bare number in their code is a bug waiting for the
// next reader.
#ifndef GLES_BASE_BASE_MEM_BITS_H
#define GLES_BASE_BASE_MEM_BITS_H

#include <stdint.h>

// Memory flag word.  Only the low 33 bits reach the kernel; the low 36 form
// a provider's key.  Bits without a CMEM meaning pass through to the kernel
// layer, which translates them (see base_mem_attributes).
constexpr uint64_t CMEM_FLAG_CPU_READ = 1ull << 0;
constexpr uint64_t CMEM_FLAG_CPU_WRITE = 1ull << 1;
constexpr uint64_t CMEM_FLAG_GPU_READ = 1ull << 2;
constexpr uint64_t CMEM_FLAG_GPU_WRITE = 1ull << 3;
constexpr uint64_t BASE_MEM_FLAG_PROGRAM = 1ull << 4;  // shader code: the kernel layer adds GPU read
constexpr uint64_t CMEM_FLAG_GROWABLE = 1ull << 9;
constexpr uint64_t BASE_MEM_FLAG_COHERENT = 1ull << 10;  // asked for, and kept only when the kernel grants it
constexpr uint64_t CMEM_FLAG_CPU_CACHED = 1ull << 12;
constexpr uint64_t CMEM_FLAG_SAME_ADDRESS = 1ull << 13;  // kernel kind 2: CPU-mapped from allocation on
constexpr uint64_t BASE_MEM_FLAG_DRIVER_ONLY = 1ull << 14;  // never sent to the kernel
constexpr uint64_t BASE_MEM_FLAG_SYSTEM_COHERENT = 1ull << 15;  // set when the kernel grants system coherency
constexpr uint64_t CMEM_FLAG_IMPORT = 1ull << 16;
constexpr uint64_t BASE_MEM_FLAG_GPU_ONLY = 1ull << 20;  // kernel kind 3: no CPU mapping
constexpr uint64_t BASE_MEM_FLAG_ATTR_29 = 1ull << 29;  // passed on as a kernel attribute
constexpr uint64_t BASE_MEM_FLAG_KIND_5 = 1ull << 30;  // kernel kind 5
constexpr uint64_t BASE_MEM_FLAG_KIND_6 = 1ull << 31;  // kernel kind 6
constexpr uint64_t CMEM_FLAG_2MB_PAGES = 1ull << 32;  // also selects kernel kind 4
constexpr uint64_t CMEM_FLAG_REUSE_ANY = 1ull << 33;
constexpr uint64_t CMEM_FLAG_IMPORT_KEY = 1ull << 34;
constexpr uint64_t CMEM_FLAG_BIG_GROWTH = 1ull << 35;
constexpr uint64_t CMEM_FLAG_RETAIN = 1ull << 36;
constexpr uint64_t CMEM_FLAG_EXACT_BINS = 1ull << 37;

// A 4-bit field passed to the kernel in its attribute bits 55-58.
constexpr uint64_t BASE_MEM_FLAG_GROUP_SHIFT = 21;
constexpr uint64_t BASE_MEM_FLAG_GROUP_MASK = 0xfull;
// The memory channel, bits 39-42; 15 is no channel.
constexpr uint64_t CMEM_FLAG_CHANNEL_SHIFT = 39;
constexpr uint64_t CMEM_FLAG_CHANNEL_MASK = 0xfull;

constexpr uint64_t BASE_MEM_FLAG_KERNEL_MASK = (1ull << 33) - 1;
constexpr uint64_t CMEM_KEY_MASK = (1ull << 36) - 1;

#define CMEM_FLAG_CHANNEL(index) (static_cast<uint64_t>(index) << CMEM_FLAG_CHANNEL_SHIFT)
#define CMEM_FLAG_NO_CHANNEL CMEM_FLAG_CHANNEL(15)

// Handle word: a page-aligned address with these bits in its low 12.
constexpr uint64_t BASE_HANDLE_IMPORTED = 0x1;
constexpr uint64_t BASE_HANDLE_MAPPABLE = 0x2;  // kernel kinds 2 and 3
constexpr uint64_t BASE_HANDLE_KERNEL = 0x4;  // kernel memory: base_mem_map may map it
constexpr uint64_t BASE_HANDLE_CPU_MAPPED = 0x8;  // the address is a CPU mapping: freed by unmapping it
constexpr uint64_t BASE_HANDLE_CPU_READ = 0x10;  // the two access bits are the mapping's PROT_ bits
constexpr uint64_t BASE_HANDLE_CPU_WRITE = 0x20;
constexpr uint64_t BASE_HANDLE_NO_SYNC = 0x40;  // no kernel sync needed, and so no cache clean either
constexpr uint64_t BASE_HANDLE_NO_CLEAN = 0x80;  // coherent: no cache clean needed
constexpr uint64_t BASE_HANDLE_VALID = 0x800;  // on every word the kernel layer returns
constexpr uint64_t BASE_HANDLE_BITS = 0xfff;

constexpr uint64_t BASE_HANDLE_ACCESS_SHIFT = 4;  // the access bits, from flag bits 0 and 1
constexpr uint64_t BASE_HANDLE_ACCESS_MASK = 0x3;
// The handle word an alias request carries for an empty entry.
constexpr uint64_t BASE_HANDLE_ALIAS_HOLE = 0x4000;

// Host regions have no kernel memory behind them, so their handle word is
// this constant rather than their pointer: without BASE_HANDLE_VALID and
// BASE_HANDLE_KERNEL no kernel request accepts it, and its sync and clean
// bits say there is nothing to maintain, whatever address malloc returned.
constexpr uint64_t CMEM_HOST_HANDLE = BASE_HANDLE_NO_SYNC | BASE_HANDLE_NO_CLEAN;

#endif
