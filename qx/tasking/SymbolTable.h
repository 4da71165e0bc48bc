// The symbol table of a crash traceback, built anew for each traceback from
// what the host's nm prints for the daemon's program file and the shared
// libraries mapped into the process, with the readable address ranges of
// the process's maps file, so that the walk up a stack never reads an
// address that is not mapped (nor the window of the shared segment).
//
// The large areas are mapped, not taken from the heap: a traceback may run
// in a signal handler of a thread that faulted inside the heap.
#ifndef QX_TASKING_SYMBOLTABLE_H
#define QX_TASKING_SYMBOLTABLE_H

#include <stddef.h>

class SymbolTable
{
 public:
  static const size_t StringAreaSize = 0x400000;
  static const int maxSymbols = 0x20000;
  static const int NumChains = 4093;
  static const int maxRanges = 8192;
  // The window of the shared segment: never a valid range.
  static const unsigned long SegWindowStart = 0x90000000UL;
  static const unsigned long SegWindowEnd = 0xA0000000UL;

  struct Symbol
  {
    unsigned long addr;
    const char *name;
    Symbol *next;  // same hash chain
  };

  // Loads the symbols of `programPath` (brixd_path when not given); the
  // table is loaded only when the areas could be mapped and the file
  // exists.
  SymbolTable();
  explicit SymbolTable(const char *programPath);
  ~SymbolTable();
  SymbolTable(const SymbolTable &) = delete;
  SymbolTable &operator=(const SymbolTable &) = delete;

  bool isLoaded() const { return loaded; }
  // A line of nm's output: the readers' buffer, so that no thread stack
  // holds it.
  static const int LineLen = 10000;
  char *lineBuffer() { return scratch; }
  int count() const { return nSymbols; }

  // Adds the symbol; a name already present gets ".<ADDR>" appended (and
  // ".<n>" while that exists too).  Null when nothing was added (the table
  // or its string area is full).
  Symbol *AddSymbol(unsigned long addr, const char *name);
  Symbol *AddUniqueSymbol(unsigned long addr, const char *name);
  Symbol *LookupSymbolByName(const char *name) const;
  // The symbol with the greatest address not above addr; null only when
  // the index cannot be built.
  Symbol *LookupSymbolByAddr(unsigned long addr);
  bool SortSymbols();

  // Readable memory [start, end); the part inside the segment's window is
  // left out.
  void addAddr(unsigned long start, unsigned long end);
  // A whole word at a is readable.
  bool validAddr(unsigned long a) const;
  // fp is a frame pointer of the stack at s: its two words (the caller's
  // frame pointer and the return address) are readable, not below s and
  // within one thread stack of it.
  bool validStackAddr(unsigned long s, unsigned long fp) const;

 private:
  struct Range
  {
    unsigned long start;
    unsigned long end;
  };

  void init(const char *programPath);
  static unsigned hash(const char *name);

  static const size_t ScratchSize = 2 * (LineLen + 64);
  char *scratch = nullptr;  // nm's line, then a unique name
  char *stringArea = nullptr;
  size_t stringUsed = 0;
  Symbol *symbols = nullptr;
  int nSymbols = 0;
  Symbol **chains = nullptr;
  Symbol **sorted = nullptr;
  bool sortedCurrent = false;
  Range *ranges = nullptr;
  int nRanges = 0;
  bool loaded = false;
};

// Reads the symbols nm prints for `file` into the table: at their own
// addresses with load address 0, else at load + address when that lies
// below end.
void ReadMap(SymbolTable *tableP, const char *file, unsigned long load, unsigned long end);
// Reads this process's maps file: the symbols of the libraries mapped
// executable from /usr, /lib or /home, and the readable ranges.
void ReadProcMap(SymbolTable *tableP);
// The same from a maps file given by path; false when it cannot be opened.
bool ReadProcMapFile(SymbolTable *tableP, const char *path);

#endif
