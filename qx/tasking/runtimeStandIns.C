// STAND-INS (see runtimeStandIns.h).
#include "qx/tasking/runtimeStandIns.h"

SegCfgWords *segCfgWordsP = nullptr;

void segCfgWordsInitStandIn(SegCfgWords *wordsP)
{
  wordsP->watchdogtimeout = 20;
  wordsP->pinDataSize = 4096;
  wordsP->pinStackSize = 256;
  wordsP->maxblocksize = 0x100000;
  wordsP->writebehindThreshhold = 0x80000;
  wordsP->seqDiscardThreshhold = 0x100000;
  wordsP->dmapiEnable = 1;
  wordsP->IgnoreReplicaSpaceOnStat = 0;
  wordsP->enableTreeBasedQuotas = 0;
  wordsP->nfsPrefetchStrategy = 0;
  wordsP->enableNFSCluster = 0;
  wordsP->enableUIDremap = 0;
  wordsP->enableStatUIDremap = 0;
  wordsP->uidExpiration = 36000;
  wordsP->readReplicaPolicy = 0;
  wordsP->maxNFSDelegationTimeout = 60;
}
