// The module's extended-attribute commands (see kxXAttr.h).
#include "qx/kernext/kxXAttr.h"

#include <new>
#include <stddef.h>
#include <stdint.h>

#include "qx/cxi/cxi.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/fetch-vfs/BufferReq.h"
#include "qx/fs/xattr/XAttrBlock.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tm/Conflict.h"

namespace {

const Errno E_PERM = 1;

void *xattrUserAddr(uint32_t a)
{
  return reinterpret_cast<void *>(static_cast<uintptr_t>(a));
}

Errno xattrCopyIn(const void *userP, void *kernP, unsigned long len)
{
  return userP == nullptr ? E_INVAL : cxiCopyIn(userP, kernP, len);
}

bool systemKind(int kind)
{
  return kind == 1 || kind == 2;
}

}  // namespace

Errno XAttrAccess::prepare(KernelOperation *opP, OpenFile *ofP)
{
  kopP = opP;
  noAttrs = true;
  inodeNum = ofP->getInodeNum();
  // Without its summary bit the file has no block: nothing to lock or ask.
  if (IB_hasXAttr.get(ofP->metadata.inode.summaryBits) == 0)
    return E_OK;
  // A snapshot's files have their attributes in the snapshot's own copy
  // of the attribute file, under the number it had when it was taken.
  const int32_t snapId = ofP->getSnapId();
  StripeGroup *sgP = opP->getSGP();
  const int32_t xattrInode = snapId != 0 ? sgP->snapXAttrFileOf(snapId) : sgP->sgDesc.xAttrFileInode;
  if (xattrInode <= 0)
    return E_OK;
  // The read-fetch mode: the file's last block as its token last saw it
  // is fresh, so a file whose attribute block is past it has none.
  Errno err = lockAttrFile(opP, FileUID::anyGeneration(xattrInode, snapId), lm_rf, &xofP, &wl);
  if (err != E_OK)
    return err;
  noAttrs = xofP->metadata.lastDataBlock < inodeNum;
  return E_OK;
}

Errno XAttrAccess::getdata(const char **dataPP, int *lenP)
{
  *dataPP = nullptr;
  *lenP = 0;
  if (noAttrs)
    return E_OK;
  if (!fetched)
  {
    Errno err = kHoldFileBlock(kopP, xofP, kopP->getSGP(), inodeNum, brXattrBlock, &blk);
    if (err == E_HOLE)
    {
      noAttrs = true;
      return E_OK;
    }
    if (err != E_OK)
      return err;
    fetched = true;
  }
  const int used = blk.dataLen < XAttrMaxUsedBytes ? blk.dataLen : XAttrMaxUsedBytes;
  if (used < XAttrFirstEntry)
    return E_VALIDATE;
  Errno err = ValidateAttrBlock(blk.dataP, nullptr);
  if (err != E_OK)
    return err;
  *dataPP = blk.dataP;
  *lenP = used;
  return E_OK;
}

Errno XAttrAccess::getattr(int kind, const char *nameP, int nameLen, const char **valuePP, int *valueLenP)
{
  *valuePP = nullptr;
  *valueLenP = -1;
  const char *bP;
  int used;
  Errno err = getdata(&bP, &used);
  if (err != E_OK || bP == nullptr)
    return err;
  int pos = -1;
  err = XAttrFind(bP, used, kind, nameP, nameLen, &pos, nullptr, nullptr, nullptr);
  if (err != E_OK || pos < 0)
    return err;
  // The scan checked that the entry lies in the used bytes.
  const int valueLenAt = xattrValueLenAt(pos, nameLen);
  *valueLenP = LoadBe16(bP + valueLenAt);
  *valuePP = bP + xattrValueAt(valueLenAt);
  return E_OK;
}

Errno XAttrAccess::listNames(int kind, void *userBufP, int bufSize, int *lenP)
{
  *lenP = 0;
  const char *bP;
  int used;
  Errno err = getdata(&bP, &used);
  if (err != E_OK || bP == nullptr)
    return err;
  // The scan checks the whole layout before anything is copied.
  int pos = -1, end = 0;
  err = XAttrFind(bP, used, 0, nullptr, 0, &pos, &end, nullptr, nullptr);
  if (err != E_OK)
    return err;
  const auto *p = reinterpret_cast<const uint8_t *>(bP);
  const auto next = [&](int at) { return at + xattrEntrySize(p[at], LoadBe16(bP + xattrValueLenAt(at, p[at]))); };
  const auto listed = [&](int at) { return kind == 0 ? !systemKind(p[xattrAppIdAt(at)]) : p[xattrAppIdAt(at)] == kind; };
  int total = 0;
  for (int at = XAttrFirstEntry; at < end; at = next(at))
    if (listed(at))
      total += p[at];
  *lenP = total;
  if (total == 0 || bufSize == 0)
    return E_OK;
  if (bufSize < total)
    return E_RANGE;
  int out = 0;
  for (int at = XAttrFirstEntry; err == E_OK && at < end; at = next(at))
    if (listed(at))
    {
      err = cxiCopyOut(bP + xattrNameAt(at), static_cast<char *>(userBufP) + out, p[at]);
      out += p[at];
    }
  return err;
}

void XAttrAccess::cleanup()
{
  if (fetched)
    kReleaseFileBlock(&blk);
  fetched = false;
  if (xofP != nullptr)
    unlockFile(xofP, wl);
  xofP = nullptr;
  wl.reset();
}

namespace {

// The get's work area, from the operation's auxiliary stack.
struct XAttrGetWork
{
  qxxattrs hdr;
  qxxattr rec;
  char name[XAttrMaxNameLen + 2];
  XAttrAccess reader;
};

Errno getRecords(XAttrGetWork *w)
{
  const int kind = static_cast<int>(w->hdr.kind & 0xFF);
  if (systemKind(kind) && cxiIsSuperUser() == 0)
    return E_PERM;
  for (int i = 0; i < w->hdr.count; i++)
  {
    void *recP = xattrUserAddr(w->hdr.recsP + static_cast<uint32_t>(i) * sizeof(qxxattr));
    Errno err = xattrCopyIn(recP, &w->rec, sizeof w->rec);
    if (err != E_OK)
      return err;
    const int room = w->rec.valueLen > XAttrMaxValueLen ? XAttrMaxValueLen : w->rec.valueLen;
    if (static_cast<uint32_t>(w->rec.nameLen) > static_cast<uint32_t>(XAttrMaxNameLen) || room < 0)
      return E_INVAL;
    err = xattrCopyIn(xattrUserAddr(w->rec.nameP), w->name, static_cast<unsigned long>(w->rec.nameLen));
    if (err != E_OK)
      return err;
    const char *valueP;
    int32_t len;
    err = w->reader.getattr(kind, w->name, w->rec.nameLen, &valueP, &len);
    if (err != E_OK)
      return err;
    err = cxiCopyOut(&len, static_cast<char *>(recP) + offsetof(qxxattr, valueLen), sizeof len);
    if (err != E_OK)
      return err;
    // A buffer of 0 asks the length of this one attribute.
    if (len > room)
      return room != 0 ? E_RANGE : E_OK;
    if (len > 0)
    {
      err = cxiCopyOut(valueP, xattrUserAddr(w->rec.valueP), static_cast<unsigned long>(len));
      if (err != E_OK)
        return err;
    }
  }
  return E_OK;
}

}  // namespace

Errno kPVXXAttrGet(KernelOperation *opP, OpenFile *ofP, void *dataP, const ext_cred_t *)
{
  const int bytes = (static_cast<int>(sizeof(XAttrGetWork)) + 7) & ~7;
  auto *w = new (opP->auxStackAlloc(bytes)) XAttrGetWork();
  Errno err = xattrCopyIn(dataP, &w->hdr, sizeof w->hdr);
  if (err == E_OK && w->hdr.count < 0)
    err = E_INVAL;
  if (err == E_OK && w->hdr.count > 0)
    err = w->reader.prepare(opP, ofP);
  if (err == E_OK && w->hdr.count > 0)
    err = getRecords(w);
  w->~XAttrGetWork();
  opP->auxStackFree(bytes);
  return err;
}

namespace {

struct XAttrListWork
{
  qxxattrs hdr;
  qxxattr rec;
  XAttrAccess reader;
};

Errno listRecord(KernelOperation *opP, OpenFile *ofP, void *dataP, XAttrListWork *w)
{
  Errno err = xattrCopyIn(dataP, &w->hdr, sizeof w->hdr);
  if (err == E_OK)
    err = xattrCopyIn(xattrUserAddr(w->hdr.recsP), &w->rec, sizeof w->rec);
  if (err != E_OK)
    return err;
  const int kind = static_cast<int>(w->hdr.kind & 0xFF);
  if (systemKind(kind) && cxiIsSuperUser() == 0)
    return E_PERM;
  if (w->rec.valueLen < 0)
    return E_INVAL;
  err = w->reader.prepare(opP, ofP);
  int32_t len = 0;
  if (err == E_OK)
    err = w->reader.listNames(kind, xattrUserAddr(w->rec.valueP), w->rec.valueLen, &len);
  if (err != E_OK && err != E_RANGE)
    return err;
  // The length also when the buffer is too short, so that the caller
  // can ask again with enough room.
  Errno cerr = cxiCopyOut(&len, static_cast<char *>(xattrUserAddr(w->hdr.recsP)) + offsetof(qxxattr, valueLen),
                          sizeof len);
  return err != E_OK ? err : cerr;
}

}  // namespace

Errno kPVXXAttrList(KernelOperation *opP, OpenFile *ofP, void *dataP, const ext_cred_t *)
{
  const int bytes = (static_cast<int>(sizeof(XAttrListWork)) + 7) & ~7;
  auto *w = new (opP->auxStackAlloc(bytes)) XAttrListWork();
  Errno err = listRecord(opP, ofP, dataP, w);
  w->~XAttrListWork();
  opP->auxStackFree(bytes);
  return err;
}

namespace {

// One batch of a set: the records and the shared copies of their names
// and values.
struct XAttrSetWork
{
  qxxattrs hdr;
  qxxattr recs[MB_XATTR_MAX];
};

Errno sendBatch(KernelOperation *opP, OpenFile *ofP, int kind, const qxxattr *recs, int n, bool last)
{
  traceRequestEntry(MBSetXAttr, static_cast<uint32_t>(n), last ? 1u : 0u, static_cast<uint32_t>(kind));
  int bytes = 0;
  for (int i = 0; i < n; i++)
    bytes += recs[i].nameLen + (recs[i].valueLen > 0 ? recs[i].valueLen : 0);
  KernelRequest req(opP, MBSetXAttr);
  Errno err = req.err;
  char *bufP = nullptr;
  if (err == E_OK)
    bufP = static_cast<char *>(req.allocBuffer(bytes > 0 ? bytes : 1, "kPVXXAttrSet buffer", &err));
  auto *p = req.parms<MBSetXAttrParms>();
  int at = 0;
  for (int i = 0; err == E_OK && i < n; i++)
  {
    const qxxattr &r = recs[i];
    err = xattrCopyIn(xattrUserAddr(r.nameP), bufP + at, static_cast<unsigned long>(r.nameLen));
    if (err != E_OK)
      break;
    p->values[i].nameP.setKernelForm(kAddr(bufP + at));
    p->values[i].nameLen = r.nameLen;
    at += r.nameLen;
    // A value of no bytes has no pointer: the daemon takes only pointers
    // into the segment.
    p->values[i].valueP.setKernelForm(0);
    p->values[i].valueLen = r.valueLen < 0 ? -1 : r.valueLen;
    if (r.valueLen > 0)
    {
      err = xattrCopyIn(xattrUserAddr(r.valueP), bufP + at, static_cast<unsigned long>(r.valueLen));
      p->values[i].valueP.setKernelForm(kAddr(bufP + at));
      at += r.valueLen;
    }
    p->ids[i] = static_cast<uint8_t>(kind);
  }
  if (err == E_OK)
  {
    p->sgP = opP->getSGP();
    p->ofP = ofP;
    p->request = 0;
    p->nAttrs = static_cast<int16_t>(n);
    // The last batch forces the log: what the caller was told is set
    // survives the node.
    p->flags = last ? 1 : 0;
    p->option = 0;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBSetXAttr, req.failPoint(), err);
  return err;
}

Errno setBatches(KernelOperation *opP, OpenFile *ofP, XAttrSetWork *w)
{
  const int kind = static_cast<int>(w->hdr.kind & 0xFF);
  if (systemKind(kind) && cxiIsSuperUser() == 0)
    return E_PERM;
  for (int done = 0; done < w->hdr.count;)
  {
    const int n = w->hdr.count - done < MB_XATTR_MAX ? w->hdr.count - done : MB_XATTR_MAX;
    void *recsP = xattrUserAddr(w->hdr.recsP + static_cast<uint32_t>(done) * sizeof(qxxattr));
    Errno err = xattrCopyIn(recsP, w->recs, static_cast<unsigned long>(n) * sizeof(qxxattr));
    if (err != E_OK)
      return err;
    for (int i = 0; i < n; i++)
      if (w->recs[i].nameLen <= 0 || w->recs[i].nameLen > XAttrMaxNameLen || w->recs[i].valueLen > XAttrMaxValueLen)
        return E_INVAL;
    err = sendBatch(opP, ofP, kind, w->recs, n, done + n == w->hdr.count);
    if (err != E_OK)
      return err;
    done += n;
  }
  return E_OK;
}

}  // namespace

Errno kPVXXAttrSet(KernelOperation *opP, OpenFile *ofP, void *dataP, const ext_cred_t *)
{
  const int bytes = (static_cast<int>(sizeof(XAttrSetWork)) + 7) & ~7;
  auto *w = new (opP->auxStackAlloc(bytes)) XAttrSetWork();
  Errno err = xattrCopyIn(dataP, &w->hdr, sizeof w->hdr);
  if (err == E_OK && w->hdr.count < 0)
    err = E_INVAL;
  if (err == E_OK && w->hdr.count > 0)
    err = setBatches(opP, ofP, w);
  opP->auxStackFree(bytes);
  return err;
}
