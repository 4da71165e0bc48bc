// The replay of one log: two passes over the records from the tail, the
// first finding the last complete record (a single record or the end of a
// compound one), the second applying exactly the records up to it through
// the recovery routines of their types; and the small write-back cache of
// metadata blocks those routines change, keyed by replicated address.
//
// One thread runs one replay and takes no lock of the context.
#ifndef QX_LOG_LOGRECOVERY_H
#define QX_LOG_LOGRECOVERY_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/log/LogFile.h"

class Buffer;
class StripeGroup;

const Errno E_INCOMPLETE = 234;  // a block could not be made complete

class LogRecovery
{
 public:
  enum FlushCBReason
  {
    flushBeforeWrite = 0,
    flushAfterWrite = 1,
  };
  typedef Errno (*FlushCB)(StripeGroup *sgP, LogRecovery *recP, FlushCBReason reason, Buffer *bufP, void *handle,
                           Errno writeErr, void *flushArg);
  typedef Errno (*CheckRtn)(char *dataP, void *argP);
  // The check of a block that replay takes as it stands: whatever a
  // replica holds is copied to all, and the layer owning the block checks
  // it when it reads it.
  static Errno takeAsItStands(char *dataP, void *argP);

  struct RecoveryBufferDesc
  {
    RepDiskAddr repDA;
    int nSectors;
    int memIndex;
    int64_t doneLsn;
    bool dirty;
    bool written;
    bool incomplete;
    FlushCB flushCB;
    void *flushArg;
    int auxInodeNum;
    RepDiskAddr auxRepDA;
    RecoveryBufferDesc *nextP;
  };
  struct RecoveryMemDesc
  {
    Buffer *bufP;
    RecoveryBufferDesc *descP;
    bool referenced;
  };
  static const int nHashChains = 63;

  StripeGroup *sgP;
  LogFile *logFileP;
  int logGroupNum;
  const RepDiskAddr *inodeAddrP;
  void *callerArgP;
  RecoveryBufferDesc *hashTab[nHashChains];
  RecoveryMemDesc *memP;
  int nBuffers;
  int nextVictim;

  LogRecovery(StripeGroup *sgP, void *callerArgP);
  ~LogRecovery();
  LogRecovery(const LogRecovery &) = delete;
  LogRecovery &operator=(const LogRecovery &) = delete;

  [[nodiscard]] Errno open(int logGroupNum, const RepDiskAddr *addrP, unsigned *needsRecoveryP);
  [[nodiscard]] Errno recover(int nBuffers);

  [[nodiscard]] Errno getData(const RepDiskAddr &repDA, int nSectors, Buffer **bufPP, void **handleP,
                              CheckRtn checkP, void *checkArg, FlushCB flushCB, void *flushArg, int inodeNum,
                              const RepDiskAddr &inodeRepDA);
  [[nodiscard]] Errno lookupData(const RepDiskAddr &repDA, Buffer **bufPP, void **handleP);
  void makeBufDirty(void *handle);
  bool wasWritten(void *handle);
  const RepDiskAddr &getBufRepDA(void *handle);
  int getBufNSectors(void *handle);
  void getBufAuxData(void *handle, int *inodeNumP, const RepDiskAddr **repDAPP);
  [[nodiscard]] Errno setDoneLsn(const RepDiskAddr &repDA, int64_t lsn);
  int64_t getDoneLsn(const RepDiskAddr &repDA);

  static Errno DefaultFlushCB(StripeGroup *sgP, LogRecovery *recP, FlushCBReason reason, Buffer *bufP,
                              void *handle, Errno writeErr, void *flushArg);

  // The memory buffers (recover sets them up first); once per context.
  [[nodiscard]] Errno initBuffers(int n);

 private:
  RecoveryBufferDesc *hashFind(const RepDiskAddr &repDA);
  RecoveryBufferDesc *hashInsert(const RepDiskAddr &repDA, int nSectors);
  // A replay names tens of thousands of addresses, each looked up several
  // times by its records' routines: beside the 63 chains, which own the
  // descriptors, an open-addressing index finds one in a probe or two.
  // It is keyed as the chains are (the address's sum, then compAddr), so
  // both always find the same descriptor.
  RecoveryBufferDesc **indexP = nullptr;
  size_t indexSlots = 0;
  size_t nIndexed = 0;
  [[nodiscard]] bool indexAdd(RecoveryBufferDesc *dP);
  RecoveryBufferDesc *validateHandle(void *handle);
  [[nodiscard]] Errno getFreeBuffer(int *indexP);
  [[nodiscard]] Errno writeBuf(RecoveryMemDesc *mP);
  [[nodiscard]] Errno flushAllBufs();
  [[nodiscard]] Errno verifyAllComplete();
  [[nodiscard]] Errno reopen();

  // Blocks smaller than a full block (inode sectors above all) come and
  // go one at a time, and a busy log names thousands of them side by
  // side.  A dirty one that leaves its buffer joins a write-back run, as
  // many runs as buffers, each up to a full block: a run grows by the
  // blocks that continue it on every replica and goes to the disks in one
  // transfer per replica when its place is needed, before a read of a
  // sector it holds that is not one of its blocks, and at the end of
  // replay.  A block read again while it waits in a run comes back from
  // the run, still to be written, and keeps its place there.  A small
  // block read right where an earlier small read ended reads on up to a
  // full block into a read-ahead, from which the next small blocks are
  // copied (and checked as their own read would check them) until a write
  // of this replay touches it.  Besides one run of a full block per
  // memory buffer there are as many runs of smallRunBytes (at most a
  // quarter of a full block) as fit in runBudgetBytes and in a quarter of
  // the page pool: blocks a busy log names again and again (a directory's
  // inode, an allocation map's block) wait in a run instead of going to
  // the disks at each eviction, and the blocks of a stretch find the run
  // they continue.  A small run that a stretch outgrows moves into a run
  // of a full block.
  static constexpr int64_t runBudgetBytes = int64_t{16} << 20;
  static constexpr int smallRunBytes = 64 << 10;
  struct WriteRun
  {
    Buffer *bufP;
    RepDiskAddr repDA;
    int nSectors;
    int capSectors;
    RecoveryBufferDesc **blocks;
    int nBlocks;
    uint64_t lastUse;
  };
  [[nodiscard]] Errno writeBack(RecoveryMemDesc *mP);
  [[nodiscard]] Errno writeRun(WriteRun *runP);
  [[nodiscard]] Errno moveToFullRun(WriteRun **runPP);
  int64_t runSlot(const WriteRun *runP, const RecoveryBufferDesc *dP) const;
  [[nodiscard]] Errno readBlock(RecoveryBufferDesc *dP, Buffer *bufP, CheckRtn checkP, void *checkArg,
                                bool *dirtyP);
  void wroteSectors(const RepDiskAddr &repDA, int nSectors);
  int fullBlockSectors() const;

  WriteRun *runsP = nullptr;
  int nRuns = 0;
  uint64_t runClock = 0;
  struct ReadAhead
  {
    Buffer *bufP;
    RepDiskAddr repDA;
    int nSectors;
    uint64_t lastUse;
  };
  static const int nReadAheads = 2;
  static const int nReadEnds = 4;
  ReadAhead aheads[nReadAheads] = {};
  RepDiskAddr readEnds[nReadEnds];
  int nextReadEnd = 0;
  uint64_t aheadClock = 0;
  [[nodiscard]] Errno readAhead(RecoveryBufferDesc *dP, Buffer *bufP, CheckRtn checkP, void *checkArg);
  void noteReadEnd(const RepDiskAddr &repDA, int nSectors);
};

#endif
