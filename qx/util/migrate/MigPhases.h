// The two roles of qxmigrate: the master runs the phases in order; a
// helper serves its master's records.
#ifndef QX_UTIL_MIGRATE_MIGPHASES_H
#define QX_UTIL_MIGRATE_MIGPHASES_H

#include "qx/util/migrate/MigCommandLine.h"

int runMaster(const MigCommandLine &cl);
int runHelperRole(const MigCommandLine &cl);

#endif
