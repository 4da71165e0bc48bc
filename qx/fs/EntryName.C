// The check of a name a caller hands to a namespace operation.
#include <errno.h>

#include "qx/fs/Direct.h"
#include "qx/fs/NamespaceOps.h"

Errno checkEntryName(const char *name)
{
  if (name == nullptr || name[0] == 0)
    return E_INVAL;
  if (__builtin_strnlen(name, MAX_DIR_NAME + 1) > static_cast<size_t>(MAX_DIR_NAME))
    return KovaErrno(ENAMETOOLONG);
  if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
    return E_INVAL;
  return E_OK;
}
