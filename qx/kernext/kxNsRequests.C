// The name-space requests to the daemon (see kxNamespace.h).
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxNamespace.h"
#include "qx/kernext/kxRequests.h"

namespace {

// A node's generation is kept as the inode stores it (big-endian); the
// requests carry it in the machine's order.
uint32_t genToHost(uint32_t stored)
{
  const auto *b = reinterpret_cast<const unsigned char *>(&stored);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

MBFileUID toRequest(const FileUID &id)
{
  MBFileUID u;
  u.inodeNum = id.inodeNum;
  u.genNum = id.genNum == 0xFFFFFFFFu ? id.genNum : genToHost(id.genNum);
  u.snapId = static_cast<uint32_t>(id.snapId);
  u.filesetId = static_cast<uint32_t>(id.filesetId);
  return u;
}

// Copies a name that fits a record's name field (with its NUL); false
// when it does not.
bool copyName(char (&field)[MB_NAME_BYTES], const char *name)
{
  if (name == nullptr)
    return false;
  int n = static_cast<int>(__builtin_strnlen(name, MB_NAME_BYTES));
  if (n > kMaxNameLen)
    return false;
  __builtin_memcpy(field, name, static_cast<unsigned long>(n));
  field[n] = '\0';
  return true;
}

}  // namespace

Errno kPVXMkdir(KernelOperation *kopP, const FileUID &dirId, const char *name, uint32_t mode, uint32_t umask,
                const ext_cred_t *credP, FileUID *newIdP)
{
  traceRequestEntry(MBMkdir, dirId.inodeNum, mode, umask);
  KernelRequest req(kopP, MBMkdir);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBMkdirParms>();
    if (credP == nullptr || kopP->getSGP() == nullptr || !copyName(p->name, name))
    {
      req.setFailPoint(kReqFailSend);
      err = E_INVAL;
    }
    else
      err = req.attachCred(p->credArea, p->credP, credP);
    if (err == E_OK)
    {
      p->sgP = kopP->getSGP();
      p->dirUID = toRequest(dirId);
      // The module builds the node itself under the getattr lock: the
      // daemon hands no open file back.
      p->flags = 0;
      p->mode = mode | 0x4000u;
      p->umask = umask;
      p->kThreadId = 0;
      p->ofP = nullptr;
      err = req.sendWithReply(p->result);
      if (err == E_OK)
      {
        newIdP->inodeNum = p->fileUID.inodeNum;
        newIdP->genNum = 0xFFFFFFFFu;
        newIdP->snapId = static_cast<int32_t>(p->fileUID.snapId);
        newIdP->filesetId = static_cast<int32_t>(p->fileUID.filesetId);
      }
    }
  }
  traceRequestExit(MBMkdir, req.failPoint(), err);
  return err;
}
