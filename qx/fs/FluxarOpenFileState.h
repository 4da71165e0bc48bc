// The SAN file-sharing state of a cached open file on this node
// (`OpenFile::sanOFState`): the file's state, its instance in the file
// system's SAN controller (qx/stripe/sanMdcConfig.h) and whether this
// node's hold of the map is counted on the metanode.  Changed under the
// open file's mutex.  Built into the module as well, which only carries it.
#ifndef QX_FS_FLUXAROPENFILESTATE_H
#define QX_FS_FLUXAROPENFILESTATE_H

#include <stdint.h>

#include "qx/tasking/KPtr.h"

struct FluxarInstance;

// The states, as the controller numbers them.
enum FluxarOpenFileStateValue : int
{
  noFluxarMDC = 0,
  enteringFluxarActiveMap = 1,
  inFluxarActiveMapState = 2,
  updatingMNState = 3,
  exitingFluxarActiveMap = 4,
};

struct FluxarOpenFileState
{
  int32_t sanState;
  DPtr<FluxarInstance> sanInstP;  // daemon memory; null when none
  int32_t cntAdded;

  // No state, no instance, not counted.
  void init()
  {
    sanState = noFluxarMDC;
    sanInstP = nullptr;
    cntAdded = 0;
  }
#ifndef KOVA_KERNEL
  // The open-file dump's lines.
  void dump() const;
#endif
};
static_assert(sizeof(FluxarOpenFileState) == 12);

#endif
