// The lookup of a file's kernel object for the DMAPI calls on a file
// handle (kxDmCall.h).
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/FileUID.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/stripe/StripeGroup.h"

Errno dmFindFileObject(KernelOperation *opP, kovaVfsData_t *vfsP, const dmHandleRec &h, void **osNodePP)
{
  *osNodePP = nullptr;
  StripeGroup *sgP = opP->getSGP();
  const uint64_t ino = h.inode.get();
  // A handle naming no file, or one of the file system's own files (the
  // quota files included), is not looked up.
  if (sgP == nullptr || ino == 0 || ino > 0x7FFFFFFFull || h.generation == AnyGeneration ||
      static_cast<int64_t>(ino) >= sgP->sgDesc.maxInodes)
    return E_BADF;
  if (sgP->isActiveQuotaFile(static_cast<int32_t>(ino)) || sgP->isMetadataFileNumber(static_cast<uint32_t>(ino), 0))
    return E_BADF;
  kovaNode_t *nodeP = nullptr;
  Errno err = kovaNode_t::findOrCreateWithAttrs(opP, vfsP, FileUID::anyGeneration(static_cast<int32_t>(ino), 0),
                                                osNodePP, &nodeP, nullptr);
  if (err != E_OK)
  {
    *osNodePP = nullptr;
    return err;
  }
  // The handle carries the generation as the inode stores it; a node of
  // another generation is a stale handle, still held for the release.
  if (!genSame(HostToBe32(h.generation), nodeP->fileId.gen.get()))
    return E_BADF;
  return E_OK;
}

void dmReleaseFileObject(kovaVfsData_t *vfsP, void *osNodeP)
{
  if (osNodeP != nullptr)
    (void)kovaNode_t::rele(nullptr, vfsP, osNodeP, 1);
}
