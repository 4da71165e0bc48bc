// Creating a log file at format time, before the file system is mounted:
// through the metadata-file layer, every block allocated and zeroed up
// front, so that appending never allocates; block 0 holds a copy of the
// file's own inode and then two identical descriptor sectors.
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

void LogFile::fillNewLogBlock0(const StripeGroup *sgP, char *blockP, int nBlocks, GenNum *genP, DiskAddr96 *daP,
                               int *nDataSectorsP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const int ss = sgSectorSize(sgP);
  auto *inodeP = reinterpret_cast<Inode *>(blockP);
  DiskAddrContainer dac;
  dac.init(inodeP, &d);
  *daP = dac[0];
  *genP = inodeP->generation;
  *nDataSectorsP = static_cast<int>(static_cast<int64_t>(nBlocks) * (d.fullBlockSize / ss) - d.inodeSize / ss - 4);

  char *sectorP = blockP + d.inodeSize;
  auto *descP = reinterpret_cast<LogFileDescriptor *>(sectorP);
  descP->magic.set(LOG_DESC_MAGIC);
  descP->formatVersion.set(LOG_FORMAT_VERSION);
  descP->lastUpdateTime.now();
  descP->status.set(logAvailable);
  descP->nLogDataSectorsInUse.set(0);
  descP->tailSectorOffset.set(0xFFFFFFFFu);
  descP->tailLsn.set(0);
  descP->lastLogGroupNum.set(0xFFFFFFFFu);
  descP->lastLogUser.set(0xFFFFFFFFu);
  descP->sysFlags.set(StripeGroupDesc::getSysFlags());
  sealLogDesc(sectorP, ss);
  memcpy(sectorP + ss, sectorP, static_cast<size_t>(ss));
}

Errno LogFile::llCreate(StripeGroup *sgP, LLOpenFile *llfP, Buffer *bufP, BaseAllocMap *allocP, int inodeNum,
                        int createArg, int64_t *logBytesP, GenNum *genP, DiskAddr96 *daP, int *nDataSectorsP, int)
{
  int nBlocks = 0;
  int64_t dataBytes = 0;
  Errno err = layoutLogFile(sgP, *logBytesP, &nBlocks, &dataBytes);
  if (err != E_OK)
    return err;
  const StripeGroupDesc &d = sgP->sgDesc;
  const int ss = sgSectorSize(sgP);
  const int blockBytes = d.fullBlockSize;
  if (bufP->getDataLen() < blockBytes || d.subblockSize <= 0)
    return E_INVAL;
  err = llfP->create(inodeNum, 0, allocP, blockBytes / d.subblockSize, 1, 1, 1, createArg);
  if (err != E_OK)
    return err;
  char *p = dataOf(bufP);
  for (int b = 0; b < nBlocks; b++)
  {
    memset(p, 0, static_cast<size_t>(blockBytes));
    err = llfP->append(bufP, nullptr);
    if (err != E_OK)
      return err;
  }
  err = llfP->sync();
  if (err != E_OK)
    return err;

  const int updateSize = d.inodeSize + 2 * ss;
  LOGASSERT_TEXT(updateSize <= d.dataBytesPerFullBlock, "updateSize <= dataBytesPerFullBlock");
  err = llfP->open(inodeNum, 0, updateSize, nullptr);
  if (err != E_OK)
    return err;
  memset(p, 0, static_cast<size_t>(blockBytes));
  llfP->getInode(reinterpret_cast<Inode *>(p));
  fillNewLogBlock0(sgP, p, nBlocks, genP, daP, nDataSectorsP);
  *logBytesP = dataBytes;
  err = llfP->writeRecord(0, bufP, updateSize, nullptr, nullptr, UnknownBlock, 0);
  if (err != E_OK)
    return err;
  return llfP->sync();
}
