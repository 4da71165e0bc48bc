// STAND-INS until the open-file cache's revokes exist (see fsTablesStandIn.h).
#include "qx/fs/fsTablesStandIn.h"

#include <errno.h>

#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"

namespace {

template <class T, class M>
int offsetIn(M T::*member)
{
  alignas(T) static char space[sizeof(T)];
  T *t = reinterpret_cast<T *>(space);
  return static_cast<int>(reinterpret_cast<char *>(&(t->*member)) - space);
}

Errno revokeNothing(CacheObj *, LkObj *, RevokeParms *, int *, uint8_t *)
{
  return E_OK;
}

}  // namespace

Errno registerPendingObjTypes()
{
  struct Reg
  {
    int oclass, otype, offset, isBR;
  };
  const Reg regs[] = {
    {objClassFile, objTypeInode, offsetIn(&OpenFile::inodeLk), 0},
    {objClassFile, objTypeMnode, offsetIn(&OpenFile::mnodeLk), 0},
    {objClassFile, objTypeDMAPI, offsetIn(&OpenFile::dmLk), 0},
    {objClassFile, objTypeSMBOpen, offsetIn(&OpenFile::smbOpenLk), 0},
    {objClassFile, objTypeSMBOpLk, offsetIn(&OpenFile::smbOpLkLk), 0},
    {objClassFile, objTypeBR, offsetIn(&OpenFile::brLk), 1},
    {objClassFile, objTypeFcntl, offsetIn(&OpenFile::fcntlLk), 1},
  };
  Errno first = E_OK;
  for (const Reg &r : regs)
  {
    Errno err = SharedHashTab::registerObjType(r.oclass, r.otype, r.offset, r.isBR);
    if (first == E_OK)
      first = err;
  }
  // `InodeLkObj::change_token` is the lock manager's (set by the
  // registration); the revokes of `InodeLkObj`, `DmapiLkObj`,
  // `SMBOpenLkObj` and `SMBOpLkLkObj`.
  const int revokeTypes[] = {objTypeInode, objTypeDMAPI, objTypeSMBOpen, objTypeSMBOpLk};
  for (int t : revokeTypes)
    SharedHashTab::registerCallbacks(t, nullptr, revokeNothing);
  // The metanode token: the default token change, its own revoke.
  SharedHashTab::registerCallbacks(objTypeMnode, nullptr, MNodeToken::token_revoke);
  mnTryToBecomeMnodeHookP = [](OpenFile *ofP, int lm, int flags) { return ofP->mnodeLk.tryToBecomeMnode(ofP, lm, flags); };
  return first;
}

void AclDataFile_classInit() {}
void OpenFile_classInit() {}
void InodePrefetchInstance_ClassInit() {}
void MNodeMgr_Init() {}
