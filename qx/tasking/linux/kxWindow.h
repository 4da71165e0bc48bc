// The window on the kernel's shared memory in the daemon and the values
// pointer swizzling sets for it (defined with the kernel calls, set by
// initPtrSwizzling).  Kept apart from the kernel calls so that records in
// the segment can convert pointers without them.
#ifndef QX_TASKING_LINUX_KXWINDOW_H
#define QX_TASKING_LINUX_KXWINDOW_H

#include <stdint.h>

// A kernel-form address (0, or 0xC0000000 and above).
typedef uint32_t kxKernAddr_t;

constexpr uint32_t kxWindowBase = 0x90000000u;
constexpr uint32_t kxWindowPiece = 0x4000000u;  // mapped in pieces of 64 MB
// The segment descriptor the host hands back holds kernel memory from this
// kernel address at its offset 0.
constexpr uint32_t kxSegmentKernelOrigin = 0xC0000000u;
extern uint32_t SharedSegmentKernelBase;
extern uint32_t SharedSegmentKernelMax;
extern uint32_t SharedSegmentOffset;        // daemon address - kernel address
extern uint32_t SharedSegmentSwizzledSize;  // bytes, at most 256 MB
extern uint32_t SharedSegmentSwizzledBase;  // kxWindowBase once set
extern uint32_t SharedSegmentSwizzledMax;   // last byte of the window

#endif
