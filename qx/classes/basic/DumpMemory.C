#include "qx/classes/basic/DumpMemory.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace {

const int kLineBytes = 16;
const char kIndent[] = "          ";  // as wide as "%08x: "

struct DumpLine
{
  unsigned char bytes[kLineBytes];
  bool present[kLineBytes];

  bool operator==(const DumpLine &o) const
  {
    return memcmp(bytes, o.bytes, sizeof bytes) == 0 && memcmp(present, o.present, sizeof present) == 0;
  }
};

void emit(DumpMemoryOut out, void *context, const char *line)
{
  if (out != nullptr)
    out(context, line);
  else
    printf(line);  // the line is its own format: its '%' are doubled
}

void printLine(DumpMemoryOut out, void *context, const DumpLine &l, unsigned long addr, int flags)
{
  char buf[160];
  int n = snprintf(buf, sizeof buf, "%08lx: ", addr);
  for (int i = 0; i < kLineBytes; i++)
  {
    if (l.present[i])
      n += snprintf(buf + n, sizeof buf - n, "%02x", l.bytes[i]);
    else
      n += snprintf(buf + n, sizeof buf - n, "  ");
    if (i % 4 == 3 && i != kLineBytes - 1)
      buf[n++] = ' ';
  }
  n += snprintf(buf + n, sizeof buf - n, "  *");
  for (int i = 0; i < kLineBytes; i++)
  {
    int c = l.bytes[i];
    if (!l.present[i])
      buf[n++] = ' ';
    else if (c == '%')
    {
      buf[n++] = '%';
      buf[n++] = '%';
    }
    else
      buf[n++] = (isalnum(c) || ispunct(c)) ? static_cast<char>(c) : '.';
  }
  snprintf(buf + n, sizeof buf - n, "*\n");
  emit(out, context, buf);

  if ((flags & DUMPMEM_HALVES) != 0)
  {
    unsigned short h[8];
    memcpy(h, l.bytes, sizeof h);
    snprintf(buf, sizeof buf, "%s%04x %04x %04x %04x %04x %04x %04x %04x\n", kIndent, h[0], h[1],
             h[2], h[3], h[4], h[5], h[6], h[7]);
    emit(out, context, buf);
  }
  if ((flags & DUMPMEM_WORDS) != 0)
  {
    unsigned int w[4];
    memcpy(w, l.bytes, sizeof w);
    snprintf(buf, sizeof buf, "%s%08x %08x %08x %08x\n", kIndent, w[0], w[1], w[2], w[3]);
    emit(out, context, buf);
  }
  if ((flags & DUMPMEM_DWORDS) != 0)
  {
    unsigned long long d[2];
    memcpy(d, l.bytes, sizeof d);
    snprintf(buf, sizeof buf, "%s%016llx  %016llx\n", kIndent, d[0], d[1]);
    emit(out, context, buf);
  }
}

}  // namespace

void DumpMemory(DumpMemoryOut out, void *context, const void *dataP, int len,
                unsigned long shownAddr, int flags)
{
  const unsigned char *bytes = static_cast<const unsigned char *>(dataP);
  long have = len > 0 ? len : 0;
  long off = 0;  // of the line's first byte from dataP; negative with DUMPMEM_ALIGN
  if ((flags & DUMPMEM_ALIGN) != 0)
  {
    unsigned long back = shownAddr % kLineBytes;
    off = -static_cast<long>(back);
    shownAddr -= back;
    len += static_cast<int>(back);
  }
  int lines = (len + kLineBytes - 1) / kLineBytes;
  DumpLine last{};
  bool inRun = false;
  for (int i = 0; i < lines; i++, off += kLineBytes, shownAddr += kLineBytes)
  {
    DumpLine l{};
    for (int b = 0; b < kLineBytes; b++)
    {
      long at = off + b;
      l.present[b] = at >= 0 && at < have;
      if (l.present[b])
        l.bytes[b] = bytes[at];
    }
    if (i > 0 && l == last)
    {
      if (!inRun)
        emit(out, context, " ...\n");
      inRun = true;
      continue;
    }
    inRun = false;
    printLine(out, context, l, shownAddr, flags);
    last = l;
  }
}
