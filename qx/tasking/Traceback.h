// Where a thread was: the processor registers and a symbolic call trace,
// one line per stack frame with the function, the offset into it and the
// words above the return address.  Used by the crash signal handler (on
// standard error), the assertion report and the thread dump (on the debug
// output).
//
// The walk follows the frame pointers, so the daemon's code keeps them
// (-fno-omit-frame-pointer); it reads only addresses that the process's
// maps file shows readable, never the window of the shared segment, and
// shows at most 25 frames.
#ifndef QX_TASKING_TRACEBACK_H
#define QX_TASKING_TRACEBACK_H

#include "qx/classes/basic/Errno.h"

class Thread;

// The register block, filled from a signal context or by the kernel
// module for another thread: 17 words in this order.  On this processor
// the words hold the 64-bit registers of the same names (rbx for ebx, ...);
// ds and es are always 0.
struct TraceRegisters
{
  unsigned long ebx, ecx, edx, esi, edi, ebp, eax, ds, es, fs, gs, uesp, eip, cs, eflags, esp, ss;
};
static_assert(sizeof(TraceRegisters) == 17 * sizeof(unsigned long));

const int TRACEBACK_MAX_FRAMES = 25;

// The registers of a signal context, six lines on standard error.
void PrintRegisters(void *contextP);
// The instruction address of the context (0 without one), and the link
// register, which this processor does not have (-1).
void GetIARegisters(void *contextP, unsigned long *iarP, unsigned long *lrP);
// The walk of `thP`'s stack (null: the calling thread) from the context's
// registers, or from the kernel module's for a thread without a context;
// on the debug output or on standard error.  E_NOMEM when no symbols could
// be loaded, else 0 or the kernel module's error.
Errno PrintTraceback(void *contextP, Thread *thP = nullptr, bool toDebug = false);
// The thread dump's entry: another thread's registers come from the kernel
// module; the calling thread needs its context (without one nothing is
// printed).
void cxiThreadTraceDump(Thread *thP, void *contextP);
// The assertion report's traceback of the calling thread.
void dump_trace_back(const char *message, const char *file, int line);

// The walk from given registers, with the table's valid ranges and
// symbols as they are (tests use it on made-up frames).
class SymbolTable;
void TracebackWalk(SymbolTable *tableP, const TraceRegisters &regs, bool toDebug);

#endif
