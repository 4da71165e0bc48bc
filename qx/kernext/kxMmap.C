#include "qx/kernext/kxMmap.h"

#include "qx/kernext/brix.h"
#include "qx/kernext/kernOp.h"

namespace {

// What a mapping answers while the memory-mapping service does not run.
const Errno kNoMappingService = 109;

}  // namespace

int kovaMmap(kovaVfsData_t *vfsP, kovaNode_t *, void *, const ext_cred_t *, void *kopMMapP, uint32_t, uint32_t setUp,
             int64_t, int64_t)
{
  // A mapping set up begins its own call unless the caller's is given: an
  // inactive mount answers for it first.
  if (setUp != 0 && kopMMapP == nullptr)
  {
    KernelOperation kop;
    const Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
    if (err != E_OK)
      return PelixToVorixErrno(err);
  }
  // The memory-mapping service's pagers never run yet, and without them no
  // page of a mapping could be served: the mapping is refused before
  // anything of the node or its file changes.  Nor can a further
  // reference name a mapping set up before.
  return PelixToVorixErrno(kNoMappingService);
}

int kovaUnmap(kovaVfsData_t *, kovaNode_t *, int)
{
  // No mapping was made while the service does not run: none to end.
  return PelixToVorixErrno(kNoMappingService);
}
