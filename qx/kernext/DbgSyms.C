#include "qx/cxi/DbgSyms.h"

void DbgSyms::init()
{
  __builtin_memset(entries, 0, sizeof(entries));
  count = 0;
}

void DbgSyms::Add(const char *name, const void *addr)
{
  if (count >= DBGSYMS_MAX)
    return;
  // Copy as strncpy does: stop after the terminator and zero-fill; a name
  // of 12 characters or more keeps 12 bytes and no terminator.
  char *dst = entries[count].name;
  int i = 0;
  for (; i < DBGSYMS_NAMELEN && name[i] != '\0'; i++)
    dst[i] = name[i];
  for (; i < DBGSYMS_NAMELEN; i++)
    dst[i] = '\0';
  entries[count].addr = reinterpret_cast<uint64_t>(addr);
  count++;
}
