#include "qx/tasking/SymbolTable.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/textParse.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/pipeOpen.h"

namespace {

// One thread stack: a frame pointer further up than this is not the same
// stack's.
const unsigned long kStackWindow = 0x3F000;
const int kMaxCommandLen = 1050;
const int kProcMapLineLen = 4096;

void *mapArea(size_t len)
{
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmapArea(void *p, size_t len)
{
  if (p != nullptr)
    munmap(p, len);
}

// The file name as one word for the shell: in single quotes, each quote
// of the name closed, escaped and reopened.  A library path is not the
// daemon's to trust.
bool shellQuote(const char *in, char *out, size_t room)
{
  size_t n = 0;
  auto put = [&](char c) {
    if (n + 1 >= room)
      return false;
    out[n++] = c;
    return true;
  };
  if (!put('\''))
    return false;
  for (const char *p = in; *p != '\0'; p++)
  {
    if (*p == '\'')
    {
      for (char c : {'\'', '\\', '\'', '\''})
        if (!put(c))
          return false;
    }
    else if (!put(*p))
      return false;
  }
  if (!put('\''))
    return false;
  out[n] = '\0';
  return true;
}

// Reads up to the end of a line that did not fit.
void skipRestOfLine(FILE *f)
{
  int c;
  while ((c = getc(f)) != EOF && c != '\n')
  {
  }
}

}  // namespace

SymbolTable::SymbolTable()
{
  init(brixd_path);
}

SymbolTable::SymbolTable(const char *programPath)
{
  init(programPath);
}

void SymbolTable::init(const char *programPath)
{
  stringArea = static_cast<char *>(mapArea(StringAreaSize));
  symbols = static_cast<Symbol *>(mapArea(maxSymbols * sizeof(Symbol)));
  chains = static_cast<Symbol **>(mapArea(NumChains * sizeof(Symbol *)));
  ranges = static_cast<Range *>(mapArea(maxRanges * sizeof(Range)));
  scratch = static_cast<char *>(mapArea(ScratchSize));
  if (scratch == nullptr || stringArea == nullptr || symbols == nullptr || chains == nullptr || ranges == nullptr)
    return;
  AddSymbol(0, "NULL");
  struct stat st;
  if (programPath == nullptr || stat(programPath, &st) != 0)
    return;
  ReadMap(this, programPath, 0, 0);
  loaded = true;
}

SymbolTable::~SymbolTable()
{
  unmapArea(stringArea, StringAreaSize);
  unmapArea(symbols, maxSymbols * sizeof(Symbol));
  unmapArea(chains, NumChains * sizeof(Symbol *));
  unmapArea(sorted, maxSymbols * sizeof(Symbol *));
  unmapArea(ranges, maxRanges * sizeof(Range));
  unmapArea(scratch, ScratchSize);
}

unsigned SymbolTable::hash(const char *name)
{
  unsigned h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++)
    h = *p ^ (h << 4);
  return h % NumChains;
}

SymbolTable::Symbol *SymbolTable::AddSymbol(unsigned long addr, const char *name)
{
  if (symbols == nullptr)
    return nullptr;
  // A full table ends the reading rather than the traceback.
  size_t len = strlen(name);
  if (nSymbols >= maxSymbols || len + 32 >= StringAreaSize - stringUsed)
    return nullptr;
  if (LookupSymbolByName(name) == nullptr)
    return AddUniqueSymbol(addr, name);
  char *unique = scratch + LineLen + 64;
  size_t room = ScratchSize - LineLen - 64;
  if (len + 32 > room)
    return nullptr;
  snprintf(unique, room, "%s.%lX", name, addr);
  for (int i = 1; LookupSymbolByName(unique) != nullptr; i++)
    snprintf(unique, room, "%s.%lX.%d", name, addr, i);
  return AddUniqueSymbol(addr, unique);
}

SymbolTable::Symbol *SymbolTable::AddUniqueSymbol(unsigned long addr, const char *name)
{
  LOGASSERT_TEXT(nSymbols < maxSymbols, "NSymbols < maxSymbols");
  size_t len = strlen(name);
  LOGASSERT_TEXT(len < StringAreaSize - stringUsed, "len < StringAreaSizeLeft");
  char *copy = stringArea + stringUsed;
  memcpy(copy, name, len + 1);
  stringUsed += len + 1;
  Symbol *s = &symbols[nSymbols++];
  unsigned h = hash(copy);
  *s = Symbol{addr, copy, chains[h]};
  chains[h] = s;
  sortedCurrent = false;
  return s;
}

SymbolTable::Symbol *SymbolTable::LookupSymbolByName(const char *name) const
{
  if (chains == nullptr)
    return nullptr;
  for (Symbol *s = chains[hash(name)]; s != nullptr; s = s->next)
    if (strcmp(s->name, name) == 0)
      return s;
  return nullptr;
}

bool SymbolTable::SortSymbols()
{
  if (sorted == nullptr)
    sorted = static_cast<Symbol **>(mapArea(maxSymbols * sizeof(Symbol *)));
  if (sorted == nullptr)
    return false;
  for (int i = 0; i < nSymbols; i++)
    sorted[i] = &symbols[i];
  qsort(sorted, nSymbols, sizeof(Symbol *), [](const void *a, const void *b) {
    unsigned long x = (*static_cast<Symbol *const *>(a))->addr;
    unsigned long y = (*static_cast<Symbol *const *>(b))->addr;
    return x < y ? -1 : x > y ? 1 : 0;
  });
  sortedCurrent = true;
  return true;
}

SymbolTable::Symbol *SymbolTable::LookupSymbolByAddr(unsigned long addr)
{
  if (nSymbols == 0 || (!sortedCurrent && !SortSymbols()))
    return nullptr;
  int lo = 0, hi = nSymbols - 1;  // sorted[0] is "NULL" at 0
  while (lo < hi)
  {
    int mid = (lo + hi + 1) / 2;
    if (sorted[mid]->addr <= addr)
      lo = mid;
    else
      hi = mid - 1;
  }
  return sorted[lo];
}

void SymbolTable::addAddr(unsigned long start, unsigned long end)
{
  if (end <= start || ranges == nullptr)
    return;
  // The part of the range inside the segment's window is never valid.
  if (start < SegWindowEnd && end > SegWindowStart)
  {
    addAddr(start, SegWindowStart < start ? start : SegWindowStart);
    addAddr(SegWindowEnd > end ? end : SegWindowEnd, end);
    return;
  }
  for (int i = 0; i < nRanges; i++)
    if (ranges[i].end == start)
    {
      ranges[i].end = end;
      return;
    }
    else if (ranges[i].start == end)
    {
      ranges[i].start = start;
      return;
    }
  if (nRanges < maxRanges)
    ranges[nRanges++] = Range{start, end};
}

bool SymbolTable::validAddr(unsigned long a) const
{
  for (int i = 0; i < nRanges; i++)
    if (a >= ranges[i].start && a <= ranges[i].end - sizeof(unsigned long))
      return true;
  return false;
}

bool SymbolTable::validStackAddr(unsigned long s, unsigned long fp) const
{
  return validAddr(fp) && validAddr(fp + sizeof(unsigned long)) && fp >= s && fp < s + kStackWindow;
}

void ReadMap(SymbolTable *tableP, const char *file, unsigned long load, unsigned long end)
{
  static const char prefix[] = "/usr/bin/nm --demangle  ";
  static const char suffix[] = " 2>/dev/null";
  if (strlen(file) > kMaxCommandLen - 38)
    return;
  char command[kMaxCommandLen * 4 + 64];
  memcpy(command, prefix, sizeof prefix);
  size_t n = sizeof prefix - 1;
  if (!shellQuote(file, command + n, sizeof command - n - sizeof suffix))
    return;
  strcat(command, suffix);
  int child = 0;
  FILE *f = pipeOpen(command, "r", &child);
  if (f == nullptr)
  {
    consprintf(stderr, "ReadMap: Cannot open map file %s\n", file);
    return;
  }
  char *line = tableP->lineBuffer();
  while (fgets(line, SymbolTable::LineLen, f) != nullptr)
  {
    size_t len = strlen(line);
    if (len == 0 || line[len - 1] != '\n')
    {
      consprintf(stderr, "ReadMap: Line overflow reading map file: '%s'\n", line);
      skipRestOfLine(f);
      continue;
    }
    char *cur = line;
    unsigned long addr = strtoul(nextToken(&cur, " \t\n"), nullptr, 16);
    if (addr == 0)
      continue;
    nextToken(&cur, " \t\n");
    char *name = nextToken(&cur, "\n");
    if (load != 0)
    {
      addr += load;
      if (addr >= end)
        continue;
    }
    if (tableP->AddSymbol(addr, name) == nullptr)
      break;
  }
  pipeClose_Async(f, child);
}

bool ReadProcMapFile(SymbolTable *tableP, const char *path)
{
  FILE *f = fopen(path, "r");
  if (f == nullptr)
    return false;
  char line[kProcMapLineLen];
  while (fgets(line, sizeof line, f) != nullptr)
  {
    size_t len = strlen(line);
    if (len == 0 || line[len - 1] != '\n')
    {
      consprintf(stderr, "ReadProcMap: Line overflow reading map file: '%s'\n", line);
      skipRestOfLine(f);
      continue;
    }
    char *cur = line;
    char *range = nextToken(&cur, " \t\n");
    char *perms = nextToken(&cur, " \t\n");
    char *offset = nextToken(&cur, " \t\n");
    nextToken(&cur, " \t\n");  // device
    nextToken(&cur, " \t\n");  // inode
    char *mapPath = nextToken(&cur, "\n");
    char *dash = strchr(range, '-');
    if (dash == nullptr)
      continue;
    *dash = '\0';
    unsigned long start = strtoul(range, nullptr, 16);
    unsigned long end = strtoul(dash + 1, nullptr, 16);
    // A library's symbols are relative to where its file begins in memory:
    // the mapping's start less its offset in the file.
    unsigned long fileOffset = strtoul(offset, nullptr, 16);
    if (strchr(perms, 'x') != nullptr &&
        (strncmp(mapPath, "/usr", 4) == 0 || strncmp(mapPath, "/lib", 4) == 0 ||
         strncmp(mapPath, "/home", 5) == 0) && fileOffset <= start)
      ReadMap(tableP, mapPath, start - fileOffset, end);
    if (strchr(perms, 'r') != nullptr)
      tableP->addAddr(start, end);
  }
  fclose(f);
  return true;
}

void ReadProcMap(SymbolTable *tableP)
{
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(getpid()));
  if (!ReadProcMapFile(tableP, path))
    consprintf(stderr, "ReadProcMap: Cannot open map file %s\n", path);
}
