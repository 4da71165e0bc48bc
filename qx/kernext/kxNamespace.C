// The module's name-space entries (see kxNamespace.h).
#include "qx/fs/BxpmonCount.h"
#include "qx/kernext/kxNamespace.h"

#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmNamespEvent.h"
#include "qx/kernext/kxDmNospaceEvent.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxRemap.h"
#include "qx/kernext/kxShHash.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// Internal numbers of the name checks' answers.
const Errno kNameTooLong = 86;
const Errno kNotDirectory = 20;
const Errno kReadOnlyFs = 30;

// 0 for a name that fits a directory entry, else its answer (a name of
// no bytes is no name).
Errno checkName(const char *nameP)
{
  if (nameP == nullptr || nameP[0] == '\0')
    return E_INVAL;
  return __builtin_strnlen(nameP, kMaxNameLen + 1) > kMaxNameLen ? kNameTooLong : E_OK;
}

bool isDotOrDotDot(const char *nameP)
{
  return nameP[0] == '.' && (nameP[1] == '\0' || (nameP[1] == '.' && nameP[2] == '\0'));
}

void clearOuts(void **osNodePP, kovaNode_t **nodePP, int *inoP)
{
  if (osNodePP != nullptr)
    *osNodePP = nullptr;
  if (nodePP != nullptr)
    *nodePP = nullptr;
  if (inoP != nullptr)
    *inoP = -1;
}

// The checks of a name that makes a new entry: 0, or the host errno.
int checkNewName(const char *nameP)
{
  Errno err = checkName(nameP);
  if (err == E_OK && isDotOrDotDot(nameP))
    err = E_EXIST;
  return err == E_OK ? 0 : PelixToVorixErrno(err);
}

// A begun operation for a change of the mount's name space.
Errno beginChange(KernelOperation *kopP, kovaVfsData_t *vfsP, const kovaNode_t *dirP,
                  const kovaNode_t *otherDirP = nullptr)
{
  // A snapshot, and the snapshot link directory, are read-only.
  if (dirP->fileId.snapId != 0 || (otherDirP != nullptr && otherDirP->fileId.snapId != 0))
    return kReadOnlyFs;
  return kopP->kBegin(vfsP, KOP_CHECK_ACTIVE | KOP_CHECK_WRITE, PudDeclNone, 1);
}

// beginChange, then the caller's credential as the cluster that owns the
// file system knows it: *credPP becomes `bufP` when it is remapped.
Errno beginChangeAs(KernelOperation *kopP, kovaVfsData_t *vfsP, const kovaNode_t *dirP, const ext_cred_t **credPP,
                    ext_cred_t *bufP, const kovaNode_t *otherDirP = nullptr)
{
  Errno err = beginChange(kopP, vfsP, dirP, otherDirP);
  if (err == E_OK)
    err = kCheckCredRemap(kopP, *credPP, bufP, credPP);
  return err;
}

// Hands the caller the new file's node with its attributes loaded under
// the getattr lock, so that the layer's first getattr needs no request;
// nothing when neither out is wanted.  The host errno.
int newNodeOut(KernelOperation *kopP, kovaVfsData_t *vfsP, const FileUID &newId, void **osNodePP,
               kovaNode_t **nodePP, int *inoP)
{
  if (osNodePP != nullptr || nodePP != nullptr)
  {
    void *osNodeP = nullptr;
    kovaNode_t *nodeP = nullptr;
    Errno err = kovaNode_t::findOrCreateWithAttrs(kopP, vfsP, newId, &osNodeP, &nodeP, nullptr);
    if (err != E_OK)
      return PelixToVorixErrno(err);
    if (osNodePP != nullptr)
      *osNodePP = osNodeP;
    if (nodePP != nullptr)
      *nodePP = nodeP;
  }
  if (inoP != nullptr)
    *inoP = static_cast<int>(newId.inodeNum);
  return 0;
}

// A name of dirNodeP changed for the existing file fileNodeP by one
// request (link, remove): the host errno.
// Its DMAPI events: `before` (REMOVE or LINK) and its post event.
int changeExisting(kovaVfsData_t *vfsP, kovaNode_t *fileNodeP, kovaNode_t *dirNodeP, const char *nameP,
                   const ext_cred_t *credP,
                   Errno (*request)(KernelOperation *, const FileUID &, const char *, const FileUID &,
                                    const ext_cred_t *),
                   uint32_t before)
{
  if (vfsP == nullptr || fileNodeP == nullptr || dirNodeP == nullptr || credP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  Errno err = checkName(nameP);
  KernelOperation kop;
  ext_cred_t mapped;
  if (err == E_OK)
    err = beginChangeAs(&kop, vfsP, dirNodeP, &credP, &mapped);
  const bool remove = before == DM_EVENT_REMOVE;
  const uint32_t mode = err == E_OK && remove ? dmObjectMode(&kop, fileNodeP->fileId) : 0;
  const FileUID *obj2P = remove ? nullptr : &fileNodeP->fileId;
  if (err == E_OK)
    err = dmNamespEventBefore(before, &kop, dirNodeP->fileId, obj2P, nameP, nullptr, mode);
  if (err == E_OK)
  {
    err = request(&kop, dirNodeP->fileId, nameP, fileNodeP->fileId, credP);
    bool refused = false;
    if (before == DM_EVENT_LINK)
      err = dmNospaceAfter(&kop, err, true, &refused);
    if (!refused)
      dmNamespEventAfter(before + 1, &kop, dirNodeP->fileId, obj2P, nameP, nullptr, mode, err);
  }
  return PelixToVorixErrno(err);
}

// The create of kovaCreate and kovaMknod: one create request (message 3)
// that makes the file, or finds it without the exclusive flag, and with
// vinfoPP opens it too; the node handed out as newNodeOut does, and the
// daemon's instance taken over as an open's.  *idP in: the proposal.
// The host errno; on failure every out is cleared.
int createInternal(kovaVfsData_t *vfsP, kovaNode_t *dirNodeP, void **osNodePP, kovaNode_t **nodePP, FileUID *idP,
                   int *inoP, int openFlags, const char *nameP, int mode, int umask, BRIXVInfo **vinfoPP,
                   const ext_cred_t *credP, uint64_t rdev)
{
  int rc = checkNewName(nameP);
  if (rc != 0)
    return rc;
  // Node type 2: a directory.
  if (dirNodeP->nType != 2)
    return PelixToVorixErrno(kNotDirectory);
  uint32_t m = static_cast<uint32_t>(mode);
  if ((m & 0xF000u) == 0)
    m |= 0x8000u;
  KernelOperation kop;
  ext_cred_t mapped;
  Errno err = beginChangeAs(&kop, vfsP, dirNodeP, &credP, &mapped);
  OpenInstance *oiP = nullptr;
  if (err == E_OK)
    err = dmNamespEventBefore(DM_EVENT_CREATE, &kop, dirNodeP->fileId, nullptr, nameP, nullptr, m);
  if (err == E_OK)
  {
    err = kPVXCreate(&kop, dirNodeP->fileId, nameP, openFlags, m, static_cast<uint32_t>(umask), rdev, credP, idP,
                     vinfoPP != nullptr ? &oiP : nullptr);
    bool refused = false;
    err = dmNospaceAfter(&kop, err, true, &refused);
    if (!refused)
      dmNamespEventAfter(DM_EVENT_POSTCREATE, &kop, dirNodeP->fileId, idP, nameP, nullptr, m, err);
  }
  if (err != E_OK)
    return PelixToVorixErrno(err);
  rc = newNodeOut(&kop, vfsP, *idP, osNodePP, nodePP, inoP);
  if (rc == 0 && oiP != nullptr)
  {
    err = adoptDaemonInstance(&kop, vfsP, *nodePP, (*nodePP)->fileId, oiP, openFlags, 0, true, vinfoPP);
    rc = PelixToVorixErrno(err);
    if (rc != 0)
      (void)kovaRele(vfsP, *nodePP, *osNodePP, nullptr);
    else
      bxpmonCount(kop.getSGP(), &Bxpmon_FS_Statistics::opens);  // a create that opens
  }
  else if (oiP != nullptr)
    giveBackInstance(&kop, oiP, openFlags);  // no node to count the open on
  if (rc != 0)
    clearOuts(osNodePP, nodePP, inoP);
  return rc;
}

// The cached open file of a node's file, held and with its mutex held;
// null when the cache has none (the module never asks the daemon for it).
OpenFile *heldOpenFile(KernelOperation *kopP, const FileUID &fileId)
{
  StripeGroup *sgP = kopP->getSGP();
  SharedHashTab *htP = kSharedHashTable(objClassFile);
  if (sgP == nullptr || htP == nullptr)
    return nullptr;
  ObjKey key{{sgP->sgUid.word[0], sgP->sgUid.word[1], static_cast<uint32_t>(fileId.inodeNum), static_cast<uint32_t>(fileId.snapId)}};
  CacheObj *cP = nullptr;
  // A compact file is answered as it is (never built up here): no file
  // without links is kept compact while the kernel holds it.
  if (htP->lookupAndHold(&cP, key, sgP, LO_NO_DAEMON | LO_STAT_COMPACT) != E_OK)
    return nullptr;
  if (cP->isCompact() || cP->getObjClass() != objClassFile)
  {
    cP->cacheObjReleM();
    return nullptr;
  }
  return static_cast<OpenFile *>(cP);
}

// One open-instance count more on the file while the kernel's reference
// travels to the daemon, which takes it back with the reference: only
// for a file whose kernel reference is still marked, the one the daemon
// gives back.  True when the count was taken.
bool holdForDelete(KernelOperation *kopP, const FileUID &fileId)
{
  OpenFile *ofP = heldOpenFile(kopP, fileId);
  if (ofP == nullptr)
    return false;
  bool held = false;
  GlobalFS *g = gblFS();
  if (g != nullptr && g->globalMutex.kAcquire() == E_OK)
  {
    // Marked as travelling with its use, so that the daemon dropping the
    // kernel's inode meanwhile (a metanode revoke of a file being
    // destroyed) leaves the mark for the request to give the use back.
    uint8_t marked = VFS_REF_INODE;
    held = __atomic_compare_exchange_n(&ofP->vfsReference, &marked, VFS_REF_DELETING, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
    if (held)
      OpenInstance::chargeFirst(ofP);
    g->globalMutex.release();
  }
  ofP->cacheObjReleM();
  return held;
}

// The count of holdForDelete back, when the daemon never got the request.
void unholdForDelete(KernelOperation *kopP, const FileUID &fileId)
{
  OpenFile *ofP = heldOpenFile(kopP, fileId);
  if (ofP == nullptr)
    return;
  GlobalFS *g = gblFS();
  if (g != nullptr && ofP->openInstCount > 0 && g->globalMutex.kAcquire() == E_OK)
  {
    OpenInstance::unchargeLast(ofP);
    // The node went: no inode of the kernel is left to mark.
    uint8_t marked = VFS_REF_DELETING;
    (void)__atomic_compare_exchange_n(&ofP->vfsReference, &marked, VFS_REF_NONE, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST);
    g->globalMutex.release();
  }
  ofP->cacheObjReleM();
}

}  // namespace

static_assert(CXI_INODE_DELETE_NO_WAIT == 0x1);

int kovaInodeRead(kovaVfsData_t *vfsP, void **osNodePP, kovaNode_t **nodePP, uint32_t inodeNum, void *argsP)
{
  if (osNodePP == nullptr || nodePP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  return PelixToVorixErrno(
    kovaNode_t::readOSNode(vfsP, inodeNum, static_cast<kovaNodeCreateArgs *>(argsP), osNodePP, nodePP));
}

int kovaInodeDelete(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, const ext_cred_t *credP)
{
  if (vfsP == nullptr || nodeP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  // The node may go with its reference: what the request needs is copied.
  void *osNodeP = nodeP->osNodeP != nullptr ? nodeP->osNodeP : nodeP;
  const FileUID fileId = nodeP->fileId;
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
  // No remapping here: the daemon's release uses no credential, and a
  // mapping that failed would keep the file's reference.
  if (err == E_OK && credP == nullptr)
    err = E_INVAL;
  const bool held = err == E_OK && holdForDelete(&kop, fileId);
  // The node goes whatever happened; the daemon's mark of the kernel's
  // reference stays for the request to clear.
  (void)kovaNode_t::rele(&kop, vfsP, osNodeP, 0);
  if (err == E_OK)
    err = kPVXInodeDelete(&kop, fileId, (flags & CXI_INODE_DELETE_NO_WAIT) != 0, credP);
  // A request that failed never gave the count back.
  if (err != E_OK && held)
    unholdForDelete(&kop, fileId);
  return PelixToVorixErrno(err);
}

int kovaMkdir(kovaVfsData_t *vfsP, kovaNode_t *dirNodeP, void *, const char *nameP, int mode, int umask,
              const ext_cred_t *credP, void **osNodePP, kovaNode_t **nodePP, int *inoP)
{
  clearOuts(osNodePP, nodePP, inoP);
  if (vfsP == nullptr || dirNodeP == nullptr || credP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  int rc = checkNewName(nameP);
  if (rc != 0)
    return rc;
  KernelOperation kop;
  ext_cred_t mapped;
  Errno err = beginChangeAs(&kop, vfsP, dirNodeP, &credP, &mapped);
  FileUID newId = {};
  const uint32_t dirMode = 0x4000u | (static_cast<uint32_t>(mode) & 07777u);
  if (err == E_OK)
    err = dmNamespEventBefore(DM_EVENT_CREATE, &kop, dirNodeP->fileId, nullptr, nameP, nullptr, dirMode);
  if (err == E_OK)
  {
    err = kPVXMkdir(&kop, dirNodeP->fileId, nameP, static_cast<uint32_t>(mode), static_cast<uint32_t>(umask), credP,
                    &newId);
    bool refused = false;
    err = dmNospaceAfter(&kop, err, true, &refused);
    if (!refused)
      dmNamespEventAfter(DM_EVENT_POSTCREATE, &kop, dirNodeP->fileId, &newId, nameP, nullptr, dirMode, err);
  }
  if (err != E_OK)
    return PelixToVorixErrno(err);
  return newNodeOut(&kop, vfsP, newId, osNodePP, nodePP, inoP);
}

int kovaMknod(kovaVfsData_t *vfsP, kovaNode_t *dirNodeP, int *inoP, void *, const char *nameP, int mode, int umask,
              uint32_t devHigh, uint32_t devLow, const ext_cred_t *credP, void **osNodePP, kovaNode_t **nodePP)
{
  clearOuts(osNodePP, nodePP, inoP);
  if (vfsP == nullptr || dirNodeP == nullptr || credP == nullptr || osNodePP == nullptr || nodePP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  FileUID id = FileUID::anyGeneration(-1);
  return createInternal(vfsP, dirNodeP, osNodePP, nodePP, &id, inoP, kCreateNewFlags, nameP, mode, umask, nullptr,
                        credP, (static_cast<uint64_t>(devHigh) << 32) | devLow);
}

int kovaCreate(kovaVfsData_t *vfsP, kovaNode_t *dirNodeP, int *inoP, uint32_t gen, int openFlags, void *,
               const char *nameP, int mode, int umask, const ext_cred_t *credP, void **osNodePP,
               kovaNode_t **nodePP, BRIXVInfo **vinfoPP)
{
  if (vinfoPP != nullptr)
    *vinfoPP = nullptr;
  const int proposed = inoP != nullptr ? *inoP : -1;
  clearOuts(osNodePP, nodePP, inoP);
  // An open needs at least one of the two access bits, as kovaOpen's.
  if (vfsP == nullptr || dirNodeP == nullptr || credP == nullptr || inoP == nullptr || osNodePP == nullptr ||
      nodePP == nullptr || (vinfoPP != nullptr && (openFlags & (KOPEN_READ | KOPEN_WRITE)) == 0))
    return PelixToVorixErrno(E_INVAL);
  // The generation as a file id keeps it, stored big-endian.
  FileUID id;
  id.inodeNum = static_cast<int32_t>(proposed);
  id.gen = Be32(gen);
  id.filesetId = dirNodeP->fileId.filesetId;
  return createInternal(vfsP, dirNodeP, osNodePP, nodePP, &id, inoP, openFlags, nameP, mode, umask, vinfoPP, credP,
                        0);
}

int kovaSymlink(kovaVfsData_t *vfsP, kovaNode_t *dirNodeP, void *, const char *nameP, const char *targetP,
                const ext_cred_t *credP, void **osNodePP, kovaNode_t **nodePP, int *inoP)
{
  clearOuts(osNodePP, nodePP, inoP);
  if (vfsP == nullptr || dirNodeP == nullptr || credP == nullptr || targetP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  Errno err = checkName(nameP);
  if (err == E_OK && __builtin_strnlen(targetP, kMaxLinkTargetLen + 1) > kMaxLinkTargetLen)
    err = kNameTooLong;
  if (err != E_OK)
    return PelixToVorixErrno(err);
  KernelOperation kop;
  ext_cred_t mapped;
  err = beginChangeAs(&kop, vfsP, dirNodeP, &credP, &mapped);
  FileUID newId = {};
  if (err == E_OK)
    err = dmNamespEventBefore(DM_EVENT_SYMLINK, &kop, dirNodeP->fileId, nullptr, nameP, targetP, 0);
  if (err == E_OK)
  {
    err = kPVXSymlink(&kop, dirNodeP->fileId, nameP, targetP, credP, &newId);
    bool refused = false;
    err = dmNospaceAfter(&kop, err, true, &refused);
    if (!refused)
      dmNamespEventAfter(DM_EVENT_POSTSYMLINK, &kop, dirNodeP->fileId, &newId, nameP, targetP, 0, err);
  }
  if (err != E_OK)
    return PelixToVorixErrno(err);
  return newNodeOut(&kop, vfsP, newId, osNodePP, nodePP, inoP);
}

int kovaLink(kovaVfsData_t *vfsP, kovaNode_t *fileNodeP, kovaNode_t *dirNodeP, void *, const char *nameP,
             const ext_cred_t *credP)
{
  return changeExisting(vfsP, fileNodeP, dirNodeP, nameP, credP, kPVXLink, DM_EVENT_LINK);
}

int kovaRemove(kovaVfsData_t *vfsP, kovaNode_t *fileNodeP, kovaNode_t *dirNodeP, const char *nameP,
               const ext_cred_t *credP)
{
  return changeExisting(vfsP, fileNodeP, dirNodeP, nameP, credP, kPVXRemove, DM_EVENT_REMOVE);
}

int kovaRmdir(kovaVfsData_t *vfsP, kovaNode_t *dirNodeP, kovaNode_t *parentNodeP, const char *nameP,
              const ext_cred_t *credP)
{
  if (vfsP == nullptr || dirNodeP == nullptr || parentNodeP == nullptr || credP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  Errno err = checkName(nameP);
  if (err == E_OK && isDotOrDotDot(nameP))
    err = nameP[1] == '\0' ? E_INVAL : E_EXIST;
  KernelOperation kop;
  ext_cred_t mapped;
  if (err == E_OK)
    err = beginChangeAs(&kop, vfsP, parentNodeP, &credP, &mapped);
  const uint32_t mode = err == E_OK ? dmObjectMode(&kop, dirNodeP->fileId) : 0;
  if (err == E_OK)
    err = dmNamespEventBefore(DM_EVENT_REMOVE, &kop, parentNodeP->fileId, nullptr, nameP, nullptr, mode);
  if (err == E_OK)
  {
    err = kPVXRmdir(&kop, parentNodeP->fileId, nameP, dirNodeP->fileId, credP);
    dmNamespEventAfter(DM_EVENT_POSTREMOVE, &kop, parentNodeP->fileId, nullptr, nameP, nullptr, mode, err);
  }
  return PelixToVorixErrno(err);
}

int kovaRename(kovaVfsData_t *vfsP, kovaNode_t *srcNodeP, kovaNode_t *srcDirP, const char *srcName,
               kovaNode_t *tgtNodeP, kovaNode_t *tgtDirP, const char *tgtName, const ext_cred_t *credP)
{
  if (vfsP == nullptr || srcNodeP == nullptr || srcDirP == nullptr || tgtDirP == nullptr || credP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  Errno err = checkName(srcName);
  if (err == E_OK)
    err = checkName(tgtName);
  if (err == E_OK && (isDotOrDotDot(srcName) || isDotOrDotDot(tgtName)))
    err = E_INVAL;
  KernelOperation kop;
  ext_cred_t mapped;
  if (err == E_OK)
    err = beginChangeAs(&kop, vfsP, srcDirP, &credP, &mapped, tgtDirP);
  const FileUID none = FileUID::anyGeneration(-1);
  // Both names already name the same file (two links of it): the rename
  // changes nothing and is not sent.
  if (err == E_OK && tgtNodeP == srcNodeP)
    return 0;
  if (err == E_OK)
    err = dmNamespEventBefore(DM_EVENT_RENAME, &kop, srcDirP->fileId, &tgtDirP->fileId, srcName, tgtName, 0);
  if (err == E_OK)
  {
    err = kPVXRename(&kop, srcDirP->fileId, srcName, srcNodeP->fileId, tgtDirP->fileId, tgtName,
                     tgtNodeP != nullptr ? tgtNodeP->fileId : none, credP);
    dmNamespEventAfter(DM_EVENT_POSTRENAME, &kop, srcDirP->fileId, &tgtDirP->fileId, srcName, tgtName, 0, err);
  }
  return PelixToVorixErrno(err);
}
