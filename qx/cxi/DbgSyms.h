// Named addresses of key module variables, kept for crash analysis: the
// module fills the table, the module loader reads it.
#ifndef QX_CXI_DBGSYMS_H
#define QX_CXI_DBGSYMS_H

#include <stdint.h>

#define DBGSYMS_MAX 200
#define DBGSYMS_NAMELEN 12

// The table is private to the module, so the address is kept full width
// (the module is loaded above 4 GB).
struct DbgSymEntry
{
  char name[DBGSYMS_NAMELEN];  // not terminated when 12 bytes long
  uint64_t addr;
};

class DbgSyms
{
 public:
  void init();
  void Add(const char *name, const void *addr);

  DbgSymEntry entries[DBGSYMS_MAX];
  int32_t count;
};

#endif
