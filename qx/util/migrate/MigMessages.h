// qxmigrate's console texts: message set 27 of the catalogue, looked up by
// number with the built-in text as default.
#ifndef QX_UTIL_MIGRATE_MIGMESSAGES_H
#define QX_UTIL_MIGRATE_MIGMESSAGES_H

#include "qx/classes/basic/Catalog.h"

constexpr int kMigMessageSet = 27;

inline const char *migMsg(int number, const char *defaultText)
{
  return CatGets(kMigMessageSet, number, defaultText);
}

#endif
