// The daemon's memory below 4 GB: thread stacks and the heap.
//
// Lock words hold stack addresses and shared records hold daemon addresses
// in 4-byte fields, so every daemon thread runs on a stack below 4 GB and
// the heap stays in the main arena of a non-PIE image.  The stacks are
// 256 KB pieces of one area, each aligned on 256 KB so that the piece an
// address lies in names its thread:
//
//   0xA8000000                                                 0xB0000000
//   | piece 0 | piece 1 | ...                      | piece 510 | initial |
//     top 0xA8040000 is the first stack handed out; the last piece, whose
//     top is the area's end, is the initial thread's.
//
// The lowest page of every piece is a guard page.
#ifndef QX_TASKING_LINUX_LOWMEMORY_H
#define QX_TASKING_LINUX_LOWMEMORY_H

#include <stddef.h>
#include <stdint.h>

const uintptr_t StackAreaStart = 0xA8000000u;
const uintptr_t StackAreaEnd = 0xB0000000u;
const size_t DaemonStackSize = 0x40000;  // 256 KB
const size_t StackGuardSize = 4096;

extern char *stack_first;
extern char *stack_current;
extern char *const StackAreaEndP;

// Reserves the stack area at its fixed address; false when it cannot be
// placed there.  Later calls only report whether it is in place.
bool saveStackStorage();

// The top of the next stack piece, or null when the area is used up.  The
// caller serialises the calls.
char *get_next_stack_frame();

// Makes the lowest page of the piece whose top is `top` inaccessible.
void protectStackGuard(char *top);

// Keeps every later allocation of the C++ heap in the main arena, below
// 4 GB in a non-PIE image, and some free memory at the heap's top.
void keepHeapLow();

// A non-PIE image's heap may start anywhere in the first gigabyte when the
// kernel randomises it, over the fixed areas above (token memory from
// 0x30000000).  Re-executes the program (argv as main got it) with that
// randomisation off, once; returns when it is already off or cannot be
// turned off.
void keepHeapStartFixed(char **argv);

// Moves the calling (initial) thread onto the last piece of the stack area
// and runs fn(argc, argv) there; returns fn's result on the original
// stack.  Reserves the area and keeps the heap low first.  Failing to
// place the area is fatal.
int runOnLowStack(int (*fn)(int, char **), int argc, char **argv);

#endif
