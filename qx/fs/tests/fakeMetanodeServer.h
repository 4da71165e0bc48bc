// The token client as far as the metanode token's attempts reach it, for
// the tests of those attempts: the server grants `grant`; an ro grant to
// a metanode request names `named` as the metanode, as the client reports
// it, except the first unnamedRoGrants ro grants, which name nobody.  Installed with setTokenClientCalls (fakeMetanodeServerCalls).
#ifndef QX_FS_TESTS_FAKEMETANODESERVER_H
#define QX_FS_TESTS_FAKEMETANODESERVER_H

#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/tm/ClientToken.h"

struct FakeMetanodeServer
{
  int grant = lm_ww;
  uint32_t named = MN_NODE_UNKNOWN;
  int calls = 0;
  int lastFlags = 0;
  int lastMode = lm_nl;
  // The answer to a designated-metanode check (235: this node is not the
  // file's designated metanode); granted, the inode token is at least ro.
  Errno designatedAnswer = E_OK;
  int unnamedRoGrants = 0;
};
inline FakeMetanodeServer fakeServer;

inline Errno fakeAcquire(ClientToken *tokP, CacheObj *cP, int mode, int *gotModeP, int flags, RevokeReq *)
{
  fakeServer.calls++;
  fakeServer.lastFlags = flags;
  fakeServer.lastMode = mode;
  auto *fileP = static_cast<OpenFile *>(cP);
  if ((flags & static_cast<int>(MN_DESIGNATED_MNODE_CHECK)) != 0)
  {
    if (fakeServer.designatedAnswer != E_OK)
      return fakeServer.designatedAnswer;
    if (fileP->inodeLk.eff_token_mode == lm_nl)
      fileP->inodeLk.setTokenModes(lm_ro);
  }
  const int got = mode == lm_nl ? lm_nl : fakeServer.grant;
  tokP->ctSetMode(got);
  *gotModeP = got;
  if ((flags & static_cast<int>(MN_METANODE_ACQUIRE)) != 0 && got == lm_ro)
  {
    uint32_t named = fakeServer.named;
    if (fakeServer.unnamedRoGrants > 0)
    {
      fakeServer.unnamedRoGrants--;
      named = MN_NODE_UNKNOWN;
    }
    fileP->mnodeLk.set_mnode_mode_addr(
      fileP, fileP->sgP.get(), got, NodeAddr(static_cast<int32_t>(named)),
      [](void *arg) { return static_cast<OpenFile *>(arg)->metadata.MetaNodeFailed(); }, fileP);
  }
  return E_OK;
}

inline const TokenClientCalls fakeMetanodeServerCalls = {fakeAcquire, nullptr, nullptr, nullptr, nullptr, nullptr};

#endif
