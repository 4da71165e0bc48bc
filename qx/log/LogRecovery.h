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
#include "qx/fs/fsDiskAddr.h"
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
  RecoveryBufferDesc *validateHandle(void *handle);
  [[nodiscard]] Errno getFreeBuffer(int *indexP);
  [[nodiscard]] Errno writeBuf(RecoveryMemDesc *mP);
  [[nodiscard]] Errno flushAllBufs();
  [[nodiscard]] Errno verifyAllComplete();
  [[nodiscard]] Errno reopen();
};

#endif
