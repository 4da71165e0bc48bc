// The module's expansion of a compacted file (kxFileHashTab.h).  The header
// part and the lock objects' token states are the daemon's own code
// (CompactOpenFileExpand.h, LkObj::expandTokenState); the byte-range
// tokens are restored here only in the forms that need no tree.
#include "qx/kernext/kxFileHashTab.h"

#include "qx/fs/CompactOpenFileExpand.h"
#include "qx/kernext/ShHashV.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"

namespace {

// The byte-range object of `otype` in a file: null when the type is not
// registered as a byte-range type of files or its object lies outside.
BrObj *kxFileBrObjOf(CacheObj *cP, int otype)
{
  if (ObjTypeClassTab[otype] != objClassFile || ObjTypeIsBRTab[otype] == 0 ||
      ObjTypeOffsetTab[otype] < static_cast<int32_t>(sizeof(CacheObj)) ||
      ObjTypeOffsetTab[otype] > static_cast<int32_t>(sizeof(OpenFile)) - static_cast<int32_t>(sizeof(BrObj)))
    return nullptr;
  auto *brP = reinterpret_cast<BrObj *>(reinterpret_cast<char *>(cP) + ObjTypeOffsetTab[otype]);
  return brP->get_obj_type() == otype ? brP : nullptr;
}

// A range token's compact form the module can restore: no tree, or ranges
// the server keeps track of (the object's kept-ranges bit).
bool kxRangeFormWithoutTree(uint16_t form)
{
  int s = form >> 8;
  return s == TREE_NO_BR || s == TREE_MIX;
}

}  // namespace

Errno FileHashTab::expandObject(SharedHashTab *htP, CompactOpenFile *coP, CacheObj *cP)
{
  if (htP == nullptr || htP->obj_class != objClassFile || !coP->isCompact() || cP->isCompact() ||
      coP->getObjClass() != objClassFile || !kInSegment(kAddr(cP), sizeof(OpenFile)) ||
      !kInSegment(kAddr(coP), sizeof(CompactOpenFile)))
    return E_INVAL;

  // Every object to restore is found and checked before anything changes.
  struct LkPart
  {
    int otype;
    const LkTokenState *tsP;
  };
  const LkPart lkParts[] = {{objTypeDMAPI, &coP->dmapiTs},     {objTypeInode, &coP->inodeTs},
                            {objTypeMnode, &coP->mnodeTs},     {objTypeSMBOpen, &coP->smbOpenTs},
                            {objTypeSMBOpLk, &coP->smbOpLkTs}};
  LkObj *lkPs[sizeof lkParts / sizeof lkParts[0]];
  for (unsigned i = 0; i < sizeof lkParts / sizeof lkParts[0]; i++)
  {
    lkPs[i] = nullptr;
    if (ObjTypeClassTab[lkParts[i].otype] != objClassFile)
      continue;
    lkPs[i] = kLkObjOf(cP, lkParts[i].otype);
    if (lkPs[i] == nullptr)
      return E_INVAL;
  }
  struct BrPart
  {
    int otype;
    uint16_t form;
    uint8_t keptBit;
  };
  const BrPart brParts[] = {{objTypeBR, coP->brTs, CO_BR_TOKEN_KEPT},
                            {objTypeFcntl, coP->fcntlTs, CO_FCNTL_TOKEN_KEPT}};
  BrObj *brPs[2];
  for (int i = 0; i < 2; i++)
  {
    brPs[i] = nullptr;
    if (ObjTypeClassTab[brParts[i].otype] != objClassFile)
      continue;
    brPs[i] = kxFileBrObjOf(cP, brParts[i].otype);
    if (brPs[i] == nullptr)
      return E_INVAL;
    if (!kxRangeFormWithoutTree(brParts[i].form))
      return E_EXPAND_IN_DAEMON;
  }

  auto *ofP = static_cast<OpenFile *>(cP);
  expandCompactedHeader(coP, ofP);
  int64_t seq = htP->maxAcqSeqNo;
  for (unsigned i = 0; i < sizeof lkParts / sizeof lkParts[0]; i++)
    if (lkPs[i] != nullptr)
      lkPs[i]->expandTokenState(seq, *lkParts[i].tsP);
  for (int i = 0; i < 2; i++)
    if (brPs[i] != nullptr)
    {
      brPs[i]->seqNo = seq;
      brPs[i]->flags = static_cast<uint8_t>(brParts[i].form & 0xFF);
      if ((brParts[i].form >> 8) == TREE_MIX)
        cP->cacheObjFlags |= brParts[i].keptBit;
    }
  return E_OK;
}
