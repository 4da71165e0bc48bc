// One data block of an active file written back from the file's copy in
// a snapshot (FileMetadata::copyDataFromSnapshot), for a restore.
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/OpenFile.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// What a directory block's copy reads of it at most.
const int32_t kMaxDirRestoreBytes = 32768;
const int kDirRestoreFlags = 0x20;

const char *restoreAddrState(const fsDiskAddr &da)
{
  return da.isBroken() ? "isBroken" : da.isNULL() ? "isNULL" : da.isDITTO() ? "isDITTO" : da.isOK() ? "isOk" : "isUnknown";
}

const char *shownIf(bool b, const char *what)
{
  return b ? what : "";
}

void traceBuffer(const char *which, const BufferDesc *bdP, int32_t len)
{
  TRACE_X(TRACE_fs, 3, 0x7B140050, "copyDataFromSnapshot %s DA %s%s%s data %s%s len %d\n", which,
          shownIf(bdP->addrValid != 0, "Valid"), shownIf(bdP->addrDirty != 0, "Dirty"), shownIf(bdP->synchedStale != 0, "Stale"),
          shownIf(bdP->dataValid != 0, "Valid"), shownIf(bdP->dataDirty != 0, "Dirty"), len);
  TRACE_X(TRACE_fs, 3, 0x7B140051, "   synch %s %d:%lld sub %d assign %s %d:%lld sub %d\n",
          restoreAddrState(bdP->synched), bdP->synched.da[0].getDiskNum(),
          static_cast<long long>(bdP->synched.da[0].getSector()), bdP->synched.nSubblocks,
          restoreAddrState(bdP->assigned), bdP->assigned.da[0].getDiskNum(),
          static_cast<long long>(bdP->assigned.da[0].getSector()), bdP->assigned.nSubblocks);
}

}  // namespace

Errno FileMetadata::copyDataFromSnapshot(OpenFile *srcP, int64_t b)
{
  OpenFile *thisP = ofP.get();
  LOGASSERT_TEXT(thisP->getSnapId() == 0, "ofP->getSnapId() == ((SGSnapId) 0)");
  LOGASSERT_TEXT(srcP->getSnapId() != 0 && srcP->sgP->isSnapshotValid(srcP->getSnapId()),
                 "srcOfP->getSnapId() != 0 && sgP->isSnapshotValid(srcOfP->getSnapId())");
  TRACE_X(TRACE_fs, 0, 0x7B140052, "copyDataFromSnapshot: snap %d inode %u block %lld\n", srcP->getSnapId(),
          thisP->getInodeNum(), static_cast<long long>(b));
  FSOperation srcOp;
  Errno err = srcOp.acquireBuffer(b, lm_xw, srcP, LO_CREAT | fsoFetchBlock | fsoRangeRo);
  if (err != E_OK)
    return err;
  BufferDesc *sbP = srcOp.bgP;
  LOGASSERT_TEXT(sbP->addrValid, "srcFsop.bgP->addrValid");
  traceBuffer("source", sbP, 0);
  // A hole in the snapshot: the active block stays as it is.
  if (sbP->readAddr().isNULL())
  {
    TRACE_X(TRACE_fs, 6, 0x7B140053, "copyDataFromSnapshot: inode %u block %lld is a hole\n", thisP->getInodeNum(),
            static_cast<long long>(b));
    srcOp.releaseBuffer(0, lm_nl);
    return E_OK;
  }
  const FileMetadata &src = srcP->metadata;
  const bool dir = (src.inode.mode & 0xF000) == 0x4000;  // a directory
  const int32_t eof = sbP->calcEOFOffset();
  const int32_t len = dir && eof > kMaxDirRestoreBytes ? kMaxDirRestoreBytes : eof;
  const int readFlags = dir ? kDirRestoreFlags : 0;
  if (len <= 0)
  {
    srcOp.releaseBuffer(0, lm_nl);
    return E_OK;
  }
  err = sbP->makeBufferValid(&srcOp, 0, len, readFlags);
  bool gotFlush = false;
  if (err == E_OK && (err = thisP->AcquireFlushFlag(0, 0)) == E_OK)
    gotFlush = true;
  if (err == E_OK && b > getLastDataBlock() && fragmentChanged != 0)
    err = commitFragmentChange(1);
  FSOperation dstOp;
  bool gotDst = false;
  if (err == E_OK && (err = dstOp.acquireBuffer(b, lm_xw, thisP, LO_CREAT | fsoFetchBlock)) == E_OK)
    gotDst = true;
  if (err == E_OK)
  {
    traceBuffer("dest", dstOp.bgP, len);
    // The source's bytes from block offset 0 on.
    LOGASSERT_TEXT(sbP->blockOffset + sbP->bufferOffset <= 0 &&
                     sbP->blockOffset + sbP->bufferOffset + sbP->validBufferLength >= len,
                   "srcFsop.bgP holds the bytes read");
    const char *fromP = sbP->bufAddr() - sbP->blockOffset;
    FilePosition pos{b * src.getDataBytesPerFileBlock(), b, 0};
    err = dstOp.bgP->modifyBuffer(&dstOp, fromP, len, &pos, dir ? kDirRestoreFlags : 0);
  }
  // The restored last block is a fragment again.
  if (err == E_OK && b == src.getLastDataBlock() && len < getDataBytesPerFileBlock())
    err = dstOp.bgP->shrinkToFit();
  if (gotFlush)
    thisP->ReleaseFlushFlag(0);
  if (gotDst)
    dstOp.releaseBuffer(0, lm_nl);
  srcOp.releaseBuffer(0, lm_nl);
  TRACE_X(TRACE_fs, 0, 0x7B140054, "copyDataFromSnapshot: inode %u block %lld err %d\n", thisP->getInodeNum(),
          static_cast<long long>(b), err);
  return err;
}
