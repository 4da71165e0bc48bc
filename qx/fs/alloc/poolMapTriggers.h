// The trigger points that mark the steps of a pool map's creation and
// deletion: a Stop point stops the daemon where it stands, an Intr point
// ends the operation with 4, a Sleep point holds the thread for a minute.
#ifndef QX_FS_ALLOC_POOLMAPTRIGGERS_H
#define QX_FS_ALLOC_POOLMAPTRIGGERS_H

#include <unistd.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/TriggerPoint.h"

inline Errno passPoolMapPoints(TriggerPoint *intrP, TriggerPoint &stop, TriggerPoint *sleepP, const char *file,
                               int line)
{
  if (intrP != nullptr && intrP->goesOffStanding())
    return E_INTR;
  if (stop.goesOffStanding())
    stop.abort(file, line);
  if (sleepP != nullptr && sleepP->goesOffStanding())
    (void)sleep(60);
  return E_OK;
}

#endif
