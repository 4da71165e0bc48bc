// The module's requests that change a file's data or its buffering: sync a
// byte range of a file, expand the file's last block, set the instance's
// buffering hint, toss the cached buffers of a range, acquire a byte-range
// token and ask for the disk address of a block.  Each follows the protocol of KernelRequest.
#ifndef QX_KERNEXT_KXDATAREQUESTS_H
#define QX_KERNEXT_KXDATAREQUESTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MBXVFSParms.h"

class KernelOperation;
class OpenFile;
class OpenInstance;
class StripeGroup;
struct BRIXVInfo;
struct ext_cred_t;

// Message types of these requests.
const uint32_t MBFSync = 5;
const uint32_t MBGetInodeBlock = 8;
const uint32_t MBFreeInodeBlock = 9;
const uint32_t MBSetBuffg = 13;
const uint32_t MBTossBuffers = 36;
const uint32_t MBRemoteRetry = 37;
const uint32_t MBAcquireBRT = 38;
const uint32_t MBDio = 40;
const uint32_t MBExpandLastBlock = 41;
const uint32_t MBAcquireFcntlBRT = 44;
const uint32_t MBReleaseBRT = 86;
const uint32_t MBRetrieveDiskAddr = 121;

// The end of a byte range that runs to the end of the file.
const int64_t kRangeToEnd = -1;

// The root flags a request carries for the caller: bit 0 user id 0, bit 1
// group id 0 (none without a credential).
uint32_t credRootFlags(const ext_cred_t *credP);

// The instance of a per-open record, in the form a record carries it; 22
// for a record without a live instance (never sent to the daemon).
[[nodiscard]] Errno requestInstance(const BRIXVInfo *vinfoP, uint32_t *oiKP);

// Flushes the file's dirty data of [range.start, range.end] (end -1: to the
// end) and its inode (5).  Flags 0 from fsync, 512 a write's own flush,
// 0x8000 the NFS commit.  oiK: the kernel form of the open instance the
// flush is made through (0: none, as for a record cut loose).
[[nodiscard]] Errno kPVXFsync(KernelOperation *opP, int32_t inodeNum, int32_t flags, const MBByteRange &range,
                              const ext_cred_t *credP, uint32_t oiK = 0);
// The kernel form of the record's open instance for kPVXFsync (0: none).
uint32_t fsyncInstanceOf(const BRIXVInfo *vinfoP);

// Has the daemon expand the file's last block, lastBlock as the module
// sees it, from a fragment to a whole block (41; the record's offset word
// names the block); the record names the open instance.
[[nodiscard]] Errno kPVXExpandLastBlock(KernelOperation *opP, BRIXVInfo *vinfoP, int64_t lastBlock,
                                        const ext_cred_t *credP);
// The same naming instance oiP (a data-shipping agent's, which does the
// writes of its partitions here).
[[nodiscard]] Errno kPVXExpandLastBlockFor(KernelOperation *opP, const OpenInstance *oiP, int64_t lastBlock,
                                           const ext_cred_t *credP);

// Sets the instance's buffering hint (13).
[[nodiscard]] Errno kPVXSetBuffs(KernelOperation *opP, int32_t hint, int openFlags, BRIXVInfo *vinfoP);

// Has the daemon drop the cached buffers of the file's range (36).
[[nodiscard]] Errno kPVXTossBuffers(KernelOperation *opP, OpenFile *ofP, const MBByteRange &range);

// Has the daemon move a direct transfer the module cannot (40): op 0 a
// read, 1 a write, 2 a page-out; *doneP the bytes it moved.
[[nodiscard]] Errno kPVXDio(KernelOperation *opP, OpenFile *ofP, int32_t op, int64_t offset, uint32_t length,
                            uint32_t userBuf, uint32_t xmem, uint32_t quotaFlags, uint32_t *doneP);

// Has the daemon give back this node's byte-range tokens of the file's
// range (86); an end of -1 is the end of the file.
[[nodiscard]] Errno kPVXReleaseBRT(KernelOperation *opP, OpenFile *ofP, const MBByteRange &range);

// Has the daemon acquire the file's byte-range token in BRLock mode
// `mode` over at least `required` (whole granules), within `desired`
// (38).  Sent without a kernel operation.
// The fcntl token of the file over `range` in `mode` (1 ro, 2 xw): kind 0
// only tests whether this node holds it (0, or 239 when it must be
// asked for); 5 (test a lock), 6 (set) and 7 (set and wait) ask for it,
// the sleeper and its retry id travelling with the request so that the
// holder's answer can reach the sleeper.  16 when the answer comes to the
// sleeper later; *grantedModeP the mode granted.  Kind 8 has the holders
// forget a request of the sleeper that its process gave up.
[[nodiscard]] Errno kPVXAcquireFcntlBRT(OpenFile *ofP, uint32_t mode, const MBByteRange &range, uint32_t sleeperA,
                                        uint32_t retryId, int32_t kind, uint32_t *grantedModeP);
// The daemon's copy `sleeper` of a remote request of the stripe group may
// go on: the daemon sends the retry.
[[nodiscard]] Errno kPVXRemoteRetry(StripeGroup *sgP, uint32_t sleeper);
[[nodiscard]] Errno kPVXAcquireBRT(OpenFile *ofP, const MBByteRange &required, const MBByteRange &desired,
                                   uint32_t mode);

// The disk address of a block of the file (121): copied to *addrP (32
// bytes) only on success and only when addrP is given; without it the
// daemon is told that no address is wanted.
[[nodiscard]] Errno kPVXRetrieveDiskAddr(KernelOperation *opP, OpenFile *ofP, int64_t blockNum, uint8_t *addrP);

#endif
