// A file's attribute blob (see kxOpaqueAttrs.h).
#include "qx/kernext/kxOpaqueAttrs.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/cxi/cxi.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/fs/xattr/XAttrBlock.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxAcl.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/kxXAttr.h"
#include "qx/tasking/MBXVFSParms.h"

namespace {

const Errno E_PERM = 1;
const Errno E_ACL_VERSION = 709;
// The largest body of each section: an ACL in full shape (a header of
// the longest kind and its entries) and a whole attribute block's entries.
const uint32_t kMaxAclBody = aclMaxImage + aclHeaderV2;
const uint32_t kMaxXAttrBody = sizeof(ExtXAttrHdr) + XAttrMaxUsedBytes;
const uint32_t kScratch = kMaxAclBody > kMaxXAttrBody ? kMaxAclBody : kMaxXAttrBody;
// An attribute block holds at most this many entries (the smallest takes
// 6 bytes: a one-byte name, no value).
const int kMaxEntries = (XAttrMaxUsedBytes - XAttrFirstEntry) / 6 + 1;

void *userAt(uint32_t addr, uint32_t off = 0)
{
  return reinterpret_cast<void *>(static_cast<uintptr_t>(addr) + off);
}

bool systemKind(int kind)
{
  return kind == 1 || kind == 2;
}

// Pinned memory of the module, freed when the object goes.
struct Pinned
{
  explicit Pinned(uint32_t n) : p(static_cast<char *>(cxiMallocPinned(n > 0 ? n : 1))), len(p != nullptr ? n : 0) {}
  ~Pinned()
  {
    if (p != nullptr)
      cxiFreePinned(p);
  }
  Pinned(const Pinned &) = delete;
  Pinned &operator=(const Pinned &) = delete;
  char *p;
  uint32_t len;
};

// One attribute of a set request: kind, name and value in module memory
// (a value length of -1 removes the attribute).
struct SetItem
{
  uint8_t kind;
  const char *nameP;
  int nameLen;
  const char *valueP;
  int valueLen;
};

// The size of the stored entry at `at` of the entries' bytes p[0, len);
// 0 at their end (a name length of 0), -1 for an entry that is not whole.
int entryAt(const char *p, uint32_t len, uint32_t at)
{
  if (at >= len)
    return 0;
  const int nameLen = static_cast<uint8_t>(p[at]);
  if (nameLen == 0)
    return 0;
  const uint32_t valueLenAt = static_cast<uint32_t>(xattrValueLenAt(static_cast<int>(at), nameLen));
  if (nameLen == XAttrBadNameLen || valueLenAt + XAttrValueLenSize > len)
    return -1;
  const int valueLen = LoadBe16(p + valueLenAt);
  const int size = xattrEntrySize(nameLen, valueLen);
  return valueLen > XAttrMaxValueLen || at + static_cast<uint32_t>(size) > len ? -1 : size;
}

// The file's attribute block through readerP, which holds it while the
// caller reads; *bPP stays null when the file has none.
Errno readBlock(XAttrAccess *readerP, KernelOperation *kopP, OpenFile *ofP, const char **bPP, int *usedP)
{
  Errno err = readerP->prepare(kopP, ofP);
  if (err == E_OK)
    err = readerP->getdata(bPP, usedP);
  return err;
}

SetItem itemAt(const char *p, uint32_t at)
{
  const int nameLen = static_cast<uint8_t>(p[at]);
  const int i = static_cast<int>(at);
  const int valueLenAt = xattrValueLenAt(i, nameLen);
  return SetItem{static_cast<uint8_t>(p[xattrAppIdAt(i)]), p + xattrNameAt(i), nameLen, p + xattrValueAt(valueLenAt),
                 LoadBe16(p + valueLenAt)};
}

// The attribute section's body (getOpaqueXAttrs): the header and every
// entry of the file's block but the system kinds', into outP (at least
// kMaxXAttrBody bytes); *sizeP 0 when there is none.
Errno getXAttrSection(KernelOperation *kopP, OpenFile *ofP, char *outP, uint32_t *sizeP)
{
  *sizeP = 0;
  XAttrAccess reader;
  const char *bP = nullptr;
  int used = 0;
  Errno err = readBlock(&reader, kopP, ofP, &bP, &used);
  if (err != E_OK || bP == nullptr)
    return err;
  ExtXAttrHdr h = {LoadBe32(bP + offsetof(XAttrBlockHeader, version)), 0, 0, 0, 0};
  uint32_t out = sizeof h;
  const uint32_t end = static_cast<uint32_t>(used);
  for (uint32_t at = XAttrFirstEntry;;)
  {
    const int size = entryAt(bP, end, at);
    if (size < 0)
      return E_VALIDATE;
    if (size == 0)
      break;
    if (!systemKind(static_cast<uint8_t>(bP[xattrAppIdAt(static_cast<int>(at))])))
    {
      memcpy(outP + out, bP + at, static_cast<size_t>(size));
      out += static_cast<uint32_t>(size);
      h.count++;
    }
    at += static_cast<uint32_t>(size);
  }
  if (h.count == 0)
    return E_OK;
  memcpy(outP, &h, sizeof h);
  *sizeP = out;
  return E_OK;
}

// Request 52 with up to 16 attributes from module memory; the summary
// flags and the DMAPI argument go with the first batch only, the log is
// forced with the last.
Errno sendItems(KernelOperation *kopP, OpenFile *ofP, const SetItem *items, int n, int summary, int dmOpaque,
                bool last)
{
  traceRequestEntry(MBSetXAttr, static_cast<uint32_t>(n), last ? 1u : 0u, static_cast<uint32_t>(summary));
  int bytes = 0;
  for (int i = 0; i < n; i++)
    bytes += items[i].nameLen + (items[i].valueLen > 0 ? items[i].valueLen : 0);
  KernelRequest req(kopP, MBSetXAttr);
  Errno err = req.err;
  char *bufP = nullptr;
  if (err == E_OK)
    bufP = static_cast<char *>(req.allocBuffer(bytes > 0 ? bytes : 1, "putOpaqueXAttrs buffer", &err));
  if (err == E_OK)
  {
    auto *p = req.parms<MBSetXAttrParms>();
    int at = 0;
    for (int i = 0; i < n; i++)
    {
      const SetItem &it = items[i];
      memcpy(bufP + at, it.nameP, static_cast<size_t>(it.nameLen));
      p->values[i].nameP.setKernelForm(kAddr(bufP + at));
      p->values[i].nameLen = it.nameLen;
      at += it.nameLen;
      p->values[i].valueP.setKernelForm(0);
      p->values[i].valueLen = it.valueLen;
      if (it.valueLen > 0)
      {
        memcpy(bufP + at, it.valueP, static_cast<size_t>(it.valueLen));
        p->values[i].valueP.setKernelForm(kAddr(bufP + at));
        at += it.valueLen;
      }
      p->ids[i] = it.kind;
    }
    p->sgP = kopP->getSGP();
    p->ofP = ofP;
    p->request = summary;
    p->nAttrs = static_cast<int16_t>(n);
    p->flags = last ? 1 : 0;
    p->option = dmOpaque;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBSetXAttr, req.failPoint(), err);
  return err;
}

// Every item sent in batches of at most 16 (one empty batch when there
// are none but the flags ask for something).
Errno sendAll(KernelOperation *kopP, OpenFile *ofP, const SetItem *items, int n, int summary, int dmOpaque)
{
  if (n == 0)
    return summary != 0 || dmOpaque != 0 ? sendItems(kopP, ofP, items, 0, summary, dmOpaque, true) : E_OK;
  for (int done = 0; done < n;)
  {
    const int k = n - done < MB_XATTR_MAX ? n - done : MB_XATTR_MAX;
    Errno err = sendItems(kopP, ofP, items + done, k, done == 0 ? summary : 0, done == 0 ? dmOpaque : 0,
                          done + k == n);
    if (err != E_OK)
      return err;
    done += k;
  }
  return E_OK;
}

bool sameItem(const SetItem &a, const SetItem &b)
{
  return a.kind == b.kind && a.nameLen == b.nameLen && memcmp(a.nameP, b.nameP, static_cast<size_t>(a.nameLen)) == 0;
}

// The file's attributes of other than the system kinds that `keep` (n
// items) does not name, as removals into *removedP (names copied into
// namesP, at least XAttrMaxUsedBytes bytes): what a put takes away.  The
// system kinds stay: a blob never saves them, and a caller who is not
// the superuser may not change them.
Errno attrsToRemove(KernelOperation *kopP, OpenFile *ofP, const SetItem *keep, int n, char *namesP,
                    SetItem *removedP, int *nRemovedP)
{
  *nRemovedP = 0;
  XAttrAccess reader;
  const char *bP = nullptr;
  int used = 0;
  Errno err = readBlock(&reader, kopP, ofP, &bP, &used);
  if (err != E_OK || bP == nullptr)
    return err;
  uint32_t out = 0;
  for (uint32_t at = XAttrFirstEntry;;)
  {
    const int size = entryAt(bP, static_cast<uint32_t>(used), at);
    if (size < 0)
      return E_VALIDATE;
    if (size == 0)
      break;
    SetItem it = itemAt(bP, at);
    at += static_cast<uint32_t>(size);
    bool kept = systemKind(it.kind);
    for (int i = 0; !kept && i < n; i++)
      kept = sameItem(it, keep[i]);
    if (kept || *nRemovedP >= kMaxEntries)
      continue;
    memcpy(namesP + out, it.nameP, static_cast<size_t>(it.nameLen));
    removedP[(*nRemovedP)++] = SetItem{it.kind, namesP + out, it.nameLen, nullptr, -1};
    out += static_cast<uint32_t>(it.nameLen);
  }
  return E_OK;
}

// The attribute section applied (putOpaqueXAttrs), or, bodyP null, the
// file's attributes removed: the blob's entries set and every other
// attribute but the system kinds' removed.
Errno putXAttrSection(KernelOperation *kopP, OpenFile *ofP, const char *bodyP, uint32_t len, bool otherOrder)
{
  ExtXAttrHdr h = {};
  if (bodyP != nullptr)
  {
    if (len < sizeof h)
      return E_INVAL;
    memcpy(&h, bodyP, sizeof h);
    if (otherOrder)
      swapExtXAttrHdr(&h);
  }
  Pinned work((sizeof(SetItem) * 2) * kMaxEntries + XAttrMaxUsedBytes);
  if (work.p == nullptr)
    return E_NOMEM;
  auto *items = reinterpret_cast<SetItem *>(work.p);
  SetItem *removed = items + kMaxEntries;
  char *names = reinterpret_cast<char *>(removed + kMaxEntries);
  int n = 0;
  // The whole section is checked before anything is sent.
  for (uint32_t at = sizeof h; bodyP != nullptr && static_cast<uint32_t>(n) < h.count;)
  {
    const int size = entryAt(bodyP, len, at);
    if (size < 0 || n >= kMaxEntries)
      return E_VALIDATE;
    if (size == 0)
      break;
    items[n] = itemAt(bodyP, at);
    if (systemKind(items[n].kind) && cxiIsSuperUser() == 0)
      return E_PERM;
    // A DMAPI attribute's value is in its writer's byte order, which
    // nothing here converts yet.
    if (items[n].kind == 2 && otherOrder)
      return KovaNotSupported();
    n++;
    at += static_cast<uint32_t>(size);
  }
  int nRemoved = 0;
  Errno err = attrsToRemove(kopP, ofP, items, n, names, removed, &nRemoved);
  if (err != E_OK)
    return err;
  int summary = 0, dmOpaque = 0;
  if (bodyP != nullptr)
    opaqueXAttrSetFlags(h.flags, &summary, &dmOpaque);
  if (nRemoved > 0 && (err = sendAll(kopP, ofP, removed, nRemoved, 0, 0)) != E_OK)
    return err;
  return sendAll(kopP, ofP, items, n, summary, dmOpaque);
}

// The blob's sections and its header into the user's buffer; *totalP
// its length (0: nothing to save).
Errno buildBlob(KernelOperation *kopP, OpenFile *ofP, uint32_t bufP, uint32_t bufLen, char *scratchP,
                int32_t *totalP, const ext_cred_t *credP)
{
  *totalP = 0;
  int64_t space = static_cast<int64_t>(bufLen) - static_cast<int64_t>(sizeof(OpaqueAttrHdr));
  uint32_t at = sizeof(OpaqueAttrHdr);
  uint64_t sections = 0;
  for (uint32_t type = kOpaqueSecAccessAcl; type <= kOpaqueSecXAttrs; type++)
  {
    uint32_t size = 0;
    Errno err = type == kOpaqueSecXAttrs
                  ? getXAttrSection(kopP, ofP, scratchP, &size)
                  : getOpaqueAcl(kopP, ofP, static_cast<int>(type), scratchP, kScratch, &size, credP);
    // A stored ACL of a version the blob does not know is left out.
    if (type != kOpaqueSecXAttrs && err == E_ACL_VERSION)
    {
      err = E_OK;
      size = 0;
    }
    if (err != E_OK)
      return err == E_NOSPC ? E_VALIDATE : err;
    if (size == 0)
      continue;
    const uint32_t need = size + sizeof(OpaqueSecHdr);
    if (space >= need)
    {
      const OpaqueSecHdr sh = {type, need};
      err = cxiCopyOut(&sh, userAt(bufP, at), sizeof sh);
      if (err == E_OK)
        err = cxiCopyOut(scratchP, userAt(bufP, at + sizeof sh), size);
      if (err != E_OK)
        return err;
      at += need;
    }
    space -= need;
    sections += need;
  }
  if (sections == 0)
    return E_OK;
  *totalP = static_cast<int32_t>(sections + sizeof(OpaqueAttrHdr));
  if (space < 0)
    return E_NOSPC;
  const OpaqueAttrHdr h = {kOpaqueAttrMagic, kOpaqueAttrVersion, sizeof(OpaqueAttrHdr),
                           static_cast<uint32_t>(*totalP), kOpaqueAttrReserved};
  return cxiCopyOut(&h, userAt(bufP), sizeof h);
}

// One section of a blob applied; its body copied in first.
Errno applySection(KernelOperation *kopP, OpenFile *ofP, uint32_t gen, uint32_t type, uint32_t bodyAddr,
                   uint32_t bodyLen, bool otherOrder, const ext_cred_t *credP)
{
  if (bodyLen > (type == kOpaqueSecXAttrs ? kMaxXAttrBody : kMaxAclBody))
    return E_INVAL;
  Pinned body(bodyLen);
  if (body.p == nullptr)
    return E_NOMEM;
  Errno err = cxiCopyIn(userAt(bodyAddr), body.p, bodyLen);
  if (err != E_OK)
    return err;
  if (type == kOpaqueSecXAttrs)
    return putXAttrSection(kopP, ofP, body.p, bodyLen, otherOrder);
  return putOpaqueAcl(kopP, ofP, gen, static_cast<int>(type), body.p, bodyLen, otherOrder, credP);
}

// What the blob carries applied, section by section; seen[t] for each
// section type found.
Errno applyBlob(KernelOperation *kopP, OpenFile *ofP, uint32_t gen, uint32_t bufP, bool *seen, const ext_cred_t *credP)
{
  OpaqueAttrHdr h;
  Errno err = cxiCopyIn(userAt(bufP), &h, sizeof h);
  if (err != E_OK)
    return err;
  const bool otherOrder = h.magic == __builtin_bswap32(kOpaqueAttrMagic);
  if (otherOrder)
    swapOpaqueAttrHdr(&h);
  if (h.magic != kOpaqueAttrMagic || h.hdrSize < sizeof h || h.hdrSize > h.totalLen)
    return E_INVAL;
  uint32_t at = h.hdrSize;
  uint32_t left = h.totalLen - h.hdrSize;
  while (left >= sizeof(OpaqueSecHdr))
  {
    OpaqueSecHdr sh;
    if ((err = cxiCopyIn(userAt(bufP, at), &sh, sizeof sh)) != E_OK)
      return err;
    if (otherOrder)
      swapOpaqueSecHdr(&sh);
    if (sh.size < sizeof sh || sh.size > left)
      return E_INVAL;
    if (sh.type >= kOpaqueSecAccessAcl && sh.type <= kOpaqueSecLast)
    {
      if (seen[sh.type])
        return E_INVAL;
      seen[sh.type] = true;
    }
    if (sh.type >= kOpaqueSecAccessAcl && sh.type <= kOpaqueSecXAttrs &&
        (err = applySection(kopP, ofP, gen, sh.type, bufP + at + sizeof sh, sh.size - sizeof sh, otherOrder,
                            credP)) != E_OK)
      return err;
    at += sh.size;
    left -= sh.size;
  }
  return left == 0 ? E_OK : E_INVAL;
}

}  // namespace

Errno kPVXGetAttrs(KernelOperation *kopP, OpenFile *ofP, uint32_t bufP, uint32_t bufLen, uint32_t retLenP,
                   const ext_cred_t *credP)
{
  if (retLenP == 0 || credP == nullptr)
    return E_INVAL;
  Pinned scratch(kScratch);
  if (scratch.p == nullptr)
    return E_NOMEM;
  int32_t total = 0;
  Errno err = buildBlob(kopP, ofP, bufP, bufLen, scratch.p, &total, credP);
  if (err != E_OK && err != E_NOSPC)
    return err;
  Errno cerr = cxiCopyOut(&total, userAt(retLenP), sizeof total);
  return cerr != E_OK ? cerr : err;
}

Errno kPVXPutAttrs(KernelOperation *kopP, OpenFile *ofP, uint32_t gen, uint32_t bufP, const ext_cred_t *credP)
{
  if (credP == nullptr)
    return E_INVAL;
  bool seen[kOpaqueSecLast + 1] = {};
  Errno err = bufP != 0 ? applyBlob(kopP, ofP, gen, bufP, seen, credP) : E_OK;
  // What the blob does not carry goes, in type order.
  if (err == E_OK && !seen[kOpaqueSecAccessAcl])
    err = removeOpaqueAcl(kopP, ofP, gen, kovaOpaqueAccessAcl, credP);
  if (err == E_OK && !seen[kOpaqueSecDefaultAcl])
    err = removeOpaqueAcl(kopP, ofP, gen, kovaOpaqueDefaultAcl, credP);
  if (err == E_OK && !seen[kOpaqueSecXAttrs])
    err = putXAttrSection(kopP, ofP, nullptr, 0, false);
  return err;
}
