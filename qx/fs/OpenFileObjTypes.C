// The open file's lock-object types and their callbacks
// (OpenFileObjTypes.h).
#include "qx/fs/OpenFileObjTypes.h"

#include <errno.h>

#include "qx/fs/InodeLkObj.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SMBOpLkLkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tm/ClientToken.h"

namespace {

template <class T, class M>
int offsetIn(M T::*member)
{
  alignas(T) static char space[sizeof(T)];
  T *t = reinterpret_cast<T *>(space);
  return static_cast<int>(reinterpret_cast<char *>(&(t->*member)) - space);
}

// The revokes of the SMB open (type 5) and oplock (type 6) objects, their
// own.
void registerSmbRevokes()
{
  SharedHashTab::registerCallbacks(objTypeSMBOpen, nullptr, SMBOpenLkObj::token_revoke);
  SharedHashTab::registerCallbacks(objTypeSMBOpLk, nullptr, SMBOpLkLkObj::token_revoke);
}

}  // namespace

Errno registerOpenFileObjTypes()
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
  // The inode token's own change and revoke, the DMAPI token's revoke,
  // then those of `SMBOpenLkObj` and `SMBOpLkLkObj`.
  SharedHashTab::registerCallbacks(objTypeInode, InodeLkObj::change_token, InodeLkObj::token_revoke);
  SharedHashTab::registerCallbacks(objTypeDMAPI, nullptr, DmapiLkObj::token_revoke);
  // The metanode token: the default token change, its own revoke.
  SharedHashTab::registerCallbacks(objTypeMnode, nullptr, MNodeToken::token_revoke);
  mnTryToBecomeMnodeHookP = [](OpenFile *ofP, int lm, int flags) { return ofP->mnodeLk.tryToBecomeMnode(ofP, lm, flags); };
  // What the server's reply to a metanode acquire says goes to the file's
  // metanode token; a change of metanode runs the file's MetaNodeFailed.
  ctSetMnodeModeAddr = [](CacheObj *cP, int granted, NodeAddr named) {
    auto *ofP = static_cast<OpenFile *>(cP);
    ofP->mnodeLk.set_mnode_mode_addr(
      ofP, ofP->sgP.get(), granted, named,
      [](void *arg) { return static_cast<OpenFile *>(arg)->metadata.MetaNodeFailed(); }, ofP);
  };
  registerSmbRevokes();
  return first;
}
