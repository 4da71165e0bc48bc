// The create-with-attributes request (message 11) of the by-inode
// commands: the name and the target go in buffers of the request, the
// attribute record in the request itself.
#include "qx/kernext/kxNamespace.h"

#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxRequests.h"
#include "qx/tasking/MBXVFSParms.h"

namespace {

// A copy of text (at most maxLen bytes and its zero) in a buffer of the
// request; null with *errP set when it is longer or no buffer is left.
char *requestText(KernelRequest &req, const char *text, int maxLen, const char *tag, Errno *errP)
{
  const int len = static_cast<int>(__builtin_strnlen(text, static_cast<unsigned long>(maxLen) + 1));
  if (len > maxLen)
  {
    req.setFailPoint(kReqFailSend);
    *errP = E_INVAL;
    return nullptr;
  }
  auto *bufP = static_cast<char *>(req.allocBuffer(len + 1, tag, errP));
  if (bufP != nullptr)
  {
    __builtin_memcpy(bufP, text, static_cast<unsigned long>(len));
    bufP[len] = '\0';
  }
  return bufP;
}

}  // namespace

Errno kPVXCreateMix(KernelOperation *kopP, const FileUID &dirId, const char *nameP, int requestFlags,
                    const ext_cred_t *credP, const char *targetP, const void *iattrP)
{
  traceRequestEntry(MBCreateMix, dirId.inodeNum, static_cast<uint32_t>(requestFlags));
  KernelRequest req(kopP, MBCreateMix);
  Errno err = req.err;
  if (err == E_OK && (credP == nullptr || iattrP == nullptr || kopP->getSGP() == nullptr))
  {
    req.setFailPoint(kReqFailSend);
    err = E_INVAL;
  }
  if (err == E_OK)
  {
    auto *p = req.parms<MBCreateMixParms>();
    err = req.attachCred(p->credArea, p->credP, credP);
    char *nameBufP = nullptr, *targetBufP = nullptr;
    if (err == E_OK && nameP != nullptr)
      nameBufP = requestText(req, nameP, kMaxNameLen, "kPVXCreateMix name", &err);
    if (err == E_OK && targetP != nullptr)
      targetBufP = requestText(req, targetP, kMaxByInodeTargetLen, "kPVXCreateMix target", &err);
    if (err == E_OK)
    {
      p->sgP = kopP->getSGP();
      p->dirUID = toRequest(dirId);
      p->nameP = nameBufP;
      p->requestFlags = requestFlags;
      p->symlinkP = targetBufP;
      __builtin_memcpy(p->iattr, iattrP, sizeof p->iattr);
      err = req.sendWithReply(p->result);
    }
  }
  traceRequestExit(MBCreateMix, req.failPoint(), err);
  return err;
}
