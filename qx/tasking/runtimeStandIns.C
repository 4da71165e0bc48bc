// STAND-INS (see runtimeStandIns.h).
#include "qx/tasking/runtimeStandIns.h"

#include "qx/tasking/SharedSegment.h"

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

// Both directions copy the same words.
#define SEG_CFG_WORDS(X)                                                       \
  X(watchdogtimeout, watchdogtimeout)                                          \
  X(pinDataSize, pinDataKB)                                                    \
  X(pinStackSize, pinStackKB)                                                  \
  X(maxblocksize, maxblocksize)                                                \
  X(writebehindThreshhold, writebehindThreshhold)                              \
  X(seqDiscardThreshhold, seqDiscardThreshhold)                                \
  X(dmapiEnable, dmapiEnable)                                                  \
  X(IgnoreReplicaSpaceOnStat, IgnoreReplicaSpaceOnStat)                        \
  X(enableTreeBasedQuotas, enableTreeBasedQuotas)                              \
  X(nfsPrefetchStrategy, nfsPrefetchStrategy)                                  \
  X(enableNFSCluster, enableNFSCluster)                                        \
  X(enableUIDremap, enableUIDremap)                                            \
  X(enableStatUIDremap, enableStatUIDremap)                                    \
  X(uidExpiration, uidExpiration)                                              \
  X(readReplicaPolicy, readReplicaPolicy)                                      \
  X(maxNFSDelegationTimeout, maxNFSDelegationTimeout)

void segCfgWordsFromSegmentStandIn(SegCfgWords *wordsP)
{
  const SharedSeg *segP = shSeg();
#define FROM_SEG(rec, seg) wordsP->rec = segP->seg;
  SEG_CFG_WORDS(FROM_SEG)
#undef FROM_SEG
}

void segCfgWordsToSegmentStandIn(const SegCfgWords *wordsP)
{
  SharedSeg *segP = shSeg();
#define TO_SEG(rec, seg) segP->seg = wordsP->rec;
  SEG_CFG_WORDS(TO_SEG)
#undef TO_SEG
}
