// The client side of a domain's quiesce (TokenClass::quiesceDomain): the
// threads waiting for a transition of a token of this domain look again,
// and find the domain disabled.  It walks this node's cached objects, so
// it sits with the token client.
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/TokenClass.h"

void TokenClass::wakeClientTokens()
{
  // Compacted files the kernel still uses are shown through a scratch
  // file of the file table; without one the walk is skipped.
  SharedHashTab *filesP = SharedHashTab::tableOf(objClassFile);
  CacheObj *spareP = filesP != nullptr ? filesP->new_entry() : nullptr;
  if (filesP == nullptr || spareP != nullptr)
  {
    SharedHashTabTraversal tr(this);
    CacheObj *cP;
    void *tokenP;
    uint64_t cursor = 0;
    while (tr.nextTokenP(&cP, &tokenP, &cursor, spareP) == E_OK)
    {
      if (cP->mutex.kAcquire() != E_OK)
        continue;
      ClientToken *ctP = ObjTypeIsBRTab[tr.objType] ? static_cast<ClientToken *>(static_cast<BrObj *>(tokenP))
                                                    : &static_cast<LkObj *>(tokenP)->token;
      ctP->ctTransitionWake();
      cP->mutex.release();
    }
  }
  if (spareP != nullptr)
    filesP->delete_entry(spareP);
}
