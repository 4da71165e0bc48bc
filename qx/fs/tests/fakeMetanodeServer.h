// The token client as far as the metanode token's attempts reach it, for
// the tests of those attempts: the server grants `grant`; an ro grant to
// a metanode request names `named` as the metanode, as the client reports
// it.  Installed with setTokenClientCalls (fakeMetanodeServerCalls).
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
};
inline FakeMetanodeServer fakeServer;

inline Errno fakeAcquire(ClientToken *tokP, CacheObj *cP, int mode, int *gotModeP, int flags, RevokeReq *)
{
  fakeServer.calls++;
  fakeServer.lastFlags = flags;
  fakeServer.lastMode = mode;
  const int got = mode == lm_nl ? lm_nl : fakeServer.grant;
  tokP->ctSetMode(got);
  *gotModeP = got;
  if ((flags & static_cast<int>(MN_METANODE_ACQUIRE)) != 0 && got == lm_ro)
  {
    auto *ofP = static_cast<OpenFile *>(cP);
    ofP->mnodeLk.set_mnode_mode_addr(
      ofP, ofP->sgP.get(), got, NodeAddr(static_cast<int32_t>(fakeServer.named)),
      [](void *arg) { return static_cast<OpenFile *>(arg)->metadata.MetaNodeFailed(); }, ofP);
  }
  return E_OK;
}

inline const TokenClientCalls fakeMetanodeServerCalls = {fakeAcquire, nullptr, nullptr, nullptr, nullptr, nullptr};

#endif
