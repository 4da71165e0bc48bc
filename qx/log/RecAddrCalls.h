// What the update logger asks of a metadata record's cached address
// (LLCachedRecAddr), which belongs to the file layer above the log: where
// the record lies (the logger points at that address while the update
// runs), its sector count, whether its block is being migrated, and the
// wait for the migration.  The table is defined, with every call set, by
// the file that makes the addresses (qx/fs/llio.C), so that a program
// whose logger is handed an address has the calls too.
#ifndef QX_LOG_RECADDRCALLS_H
#define QX_LOG_RECADDRCALLS_H

#include "qx/disk/fsDiskAddr.h"

class LLCachedRecAddr;

struct RecAddrCalls
{
  RepDiskAddr *(*address)(LLCachedRecAddr *recP);
  int (*sectors)(const LLCachedRecAddr *recP);
  bool (*isMigrating)(const LLCachedRecAddr *recP);
  void (*waitForMigrate)(LLCachedRecAddr *recP);
};
extern RecAddrCalls recAddrCalls;

#endif
