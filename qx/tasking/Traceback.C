#include "qx/tasking/Traceback.h"

#include <execinfo.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include "qx/classes/basic/Console.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SymbolTable.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const unsigned HOOK_TRACEBACK_DONE = 0x305C3201;
const char kDebugIndent[] = "        ";
const int kArgLineLen = 512;

// One line of the traceback on the debug output (indented) or on standard
// error.
void out(bool toDebug, const char *format, ...) __attribute__((format(printf, 2, 3)));
void out(bool toDebug, const char *format, ...)
{
  char line[kArgLineLen + 64];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (toDebug)
    dprintf("%s%s", kDebugIndent, line);
  else
    consprintf(stderr, "%s", line);
}

void fromContext(void *contextP, TraceRegisters *r)
{
  const greg_t *g = static_cast<ucontext_t *>(contextP)->uc_mcontext.gregs;
  auto w = [&](int i) { return static_cast<unsigned long>(g[i]); };
  unsigned long csgsfs = w(REG_CSGSFS);
  *r = TraceRegisters{};
  r->ebx = w(REG_RBX);
  r->ecx = w(REG_RCX);
  r->edx = w(REG_RDX);
  r->esi = w(REG_RSI);
  r->edi = w(REG_RDI);
  r->ebp = w(REG_RBP);
  r->eax = w(REG_RAX);
  r->cs = csgsfs & 0xFFFF;
  r->gs = (csgsfs >> 16) & 0xFFFF;
  r->fs = (csgsfs >> 32) & 0xFFFF;
  r->ss = (csgsfs >> 48) & 0xFFFF;
  r->uesp = w(REG_RSP);
  r->esp = w(REG_RSP);
  r->eip = w(REG_RIP);
  r->eflags = w(REG_EFL);
}

// How many words to show for a frame: one per parameter of a demangled
// name, at least 8.
int argWords(const char *name, bool pcValid)
{
  int n = 0;
  const char *paren = pcValid ? strchr(name, '(') : nullptr;
  if (paren != nullptr)
  {
    n = 1;
    for (const char *p = paren; *p != '\0'; p++)
      if (*p == ',')
        n++;
  }
  return n < 8 ? 8 : n;
}

}  // namespace

void GetIARegisters(void *contextP, unsigned long *iarP, unsigned long *lrP)
{
  *iarP = 0;
  *lrP = static_cast<unsigned long>(-1);
  if (contextP != nullptr)
    *iarP = static_cast<unsigned long>(static_cast<ucontext_t *>(contextP)->uc_mcontext.gregs[REG_RIP]);
}

void PrintRegisters(void *contextP)
{
  if (contextP == nullptr)
    return;
  TraceRegisters r;
  fromContext(contextP, &r);
  const mcontext_t &m = static_cast<ucontext_t *>(contextP)->uc_mcontext;
  consprintf(stderr, "REG_EIP:    %04lx:[<%08lX>] EFLAGS: %08lX\n", r.cs, r.eip, r.eflags);
  consprintf(stderr, "eax: %08lX   ebx: %08lX   ecx: %08lX   edx: %08lX\n", r.eax, r.ebx, r.ecx, r.edx);
  consprintf(stderr, "esi: %08lX   edi: %08lX   ebp: %08lX   esp: %08lX\n", r.esi, r.edi, r.ebp, r.esp);
  consprintf(stderr, "ds: %04lX   es: %04lX   ss: %04lX\n", r.ds, r.es, r.ss);
  consprintf(stderr, "uesp: %04lX   fs: %04lX   gs: %04lX\n", r.uesp, r.fs, r.gs);
  consprintf(stderr, "trapno: 0x%08lX   err: 0x%08lX   oldmask: 0x%08lX   cr2: 0x%08lX\n",
             static_cast<unsigned long>(m.gregs[REG_TRAPNO]), static_cast<unsigned long>(m.gregs[REG_ERR]),
             static_cast<unsigned long>(m.gregs[REG_OLDMASK]), static_cast<unsigned long>(m.gregs[REG_CR2]));
}

void TracebackWalk(SymbolTable *tableP, const TraceRegisters &regs, bool toDebug)
{
  unsigned long s = regs.esp, fp = regs.ebp, pc = regs.eip;
  if (!tableP->validAddr(s))
    return;
  for (int i = 0; i < TRACEBACK_MAX_FRAMES; i++)
  {
    if (!tableP->validStackAddr(s, fp))
    {
      if (fp != 0)
        out(toDebug, "%d: ??? bad frame pointer 0x%08lX retAddr 0x%08lX\n", i, fp, pc);
      return;
    }
    const char *name = "";
    unsigned long start = 0;
    if (pc != 0)
    {
      SymbolTable::Symbol *symP = tableP->LookupSymbolByAddr(pc);
      if (symP != nullptr)
      {
        name = symP->name;
        start = symP->addr;
      }
    }
    int nArgs = argWords(name, tableP->validAddr(pc));
    out(toDebug, "%d:%08lX %s + %lX\n", i, pc, name, pc - start);

    // On this processor the arguments travel in registers: the words shown
    // are those above the return address (where arguments beyond the
    // sixth lie).
    char line[kArgLineLen];
    int n = snprintf(line, sizeof line, "%s arg:", toDebug ? "                                 " : "        ");
    for (int a = 0; a < nArgs; a++)
    {
      unsigned long at = fp + 2 * sizeof(unsigned long) + a * sizeof(unsigned long);
      if (!tableP->validAddr(at) || n + 18 >= kArgLineLen)
        break;
      n += snprintf(line + n, sizeof line - n, " %08lX", *reinterpret_cast<unsigned long *>(at));
    }
    if (toDebug)
      dprintf("%s\n", line);
    else
      consprintf(stderr, "%s\n", line);

    pc = reinterpret_cast<unsigned long *>(fp)[1];
    fp = reinterpret_cast<unsigned long *>(fp)[0];
  }
}

Errno PrintTraceback(void *contextP, Thread *thP, bool toDebug)
{
  TraceRegisters regs{};
  Errno err = E_OK;
  if (contextP != nullptr)
    fromContext(contextP, &regs);
  else
  {
    if (thP == nullptr)
      thP = Thread::currentThP();
    if (thP == nullptr || thP->kThread <= 0)
      return E_OK;
    int rc = kxSaveThreadInfo(thP->kThread, &regs);
    if (rc != 0)
    {
      consprintf(stderr, "kxSaveThreadInfo error %d\n", rc);
      return static_cast<Errno>(rc);
    }
  }
  if (toDebug)
  {
    const char *in = kDebugIndent;
    dprintf("%sRegister dump:\n", in);
    dprintf("%sREG_EIP:    %04lx:[<%08lX>] EFLAGS: %08lX\n", in, regs.cs, regs.eip, regs.eflags);
    dprintf("%seax: %08lX   ebx: %08lX   ecx: %08lX   edx: %08lX\n", in, regs.eax, regs.ebx, regs.ecx,
            regs.edx);
    dprintf("%sesi: %08lX   edi: %08lX   ebp: %08lX   esp: %08lX\n", in, regs.esi, regs.edi, regs.ebp,
            regs.esp);
    dprintf("%sds: %04lX   es: %04lX   ss: %04lX\n", in, regs.ds, regs.es, regs.ss);
    dprintf("%suesp: %04lX   fs: %04lX   gs: %04lX\n", in, regs.uesp, regs.fs, regs.gs);
  }
  SymbolTable table;
  if (!table.isLoaded())
  {
    out(toDebug, "Traceback: out of memory for traceback\n");
    err = E_NOMEM;
  }
  else
  {
    out(toDebug, "Traceback:\n");
    ReadProcMap(&table);
    TracebackWalk(&table, regs, toDebug);
  }
  TRACE_X(TRACE_thread, 3, HOOK_TRACEBACK_DONE, "PrintTraceback: err %d", static_cast<int>(err));
  return err;
}

void cxiThreadTraceDump(Thread *thP, void *contextP)
{
  if (thP == nullptr)
    return;
  // Another thread's registers can only come from the kernel module.
  if (thP != Thread::currentThP())
    (void)PrintTraceback(nullptr, thP, true);
  else if (contextP != nullptr)
    (void)PrintTraceback(contextP, thP, true);
}

void dump_trace_back(const char *message, const char *file, int line)
{
  SymbolTable table;
  if (table.isLoaded())
    ReadProcMap(&table);
  void *frames[TRACEBACK_MAX_FRAMES];
  int n = backtrace(frames, TRACEBACK_MAX_FRAMES);
  consprintf(stderr, "*** Assert exp(%s) in line %d of file %s\n", message, line, file);
  if (!table.isLoaded())
  {
    consprintf(stderr, "*** Traceback: out of memory for traceback\n");
    return;
  }
  consprintf(stderr, "*** Traceback:\n");
  // The first two are this function's and the assertion report's own.
  for (int i = 2; i < n; i++)
  {
    unsigned long a = reinterpret_cast<unsigned long>(frames[i]);
    SymbolTable::Symbol *symP = table.LookupSymbolByAddr(a);
    consprintf(stderr, "%s%d:0x%lX %s + 0x%lX\n", kDebugIndent, i, a, symP != nullptr ? symP->name : "",
               a - (symP != nullptr ? symP->addr : 0));
  }
}
