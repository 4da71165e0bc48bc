// The module's requests to the daemon's workers: the protocol every
// request follows (a record of a kernel class, its fields from byte 44, a
// credential attached, the send, the reply word read, the record and the
// buffers freed) and the file-system requests built on it.
#ifndef QX_KERNEXT_KXREQUESTS_H
#define QX_KERNEXT_KXREQUESTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/mbKernel.h"
#include "qx/tasking/MBXVFSParms.h"

class KernelOperation;
class StripeGroup;

// A file id as the requests carry it: the generation in the machine's
// order (all ones stays "any").
inline MBFileUID toRequest(const FileUID &id)
{
  MBFileUID u;
  u.inodeNum = static_cast<uint32_t>(id.inodeNum);
  u.genNum = id.gen.get();
  u.snapId = static_cast<uint32_t>(id.snapId);
  u.filesetId = static_cast<uint32_t>(id.filesetId);
  return u;
}

// Message types of the requests built here.
const uint32_t MBMountBegin = 14;
const uint32_t MBMountEnd = 15;
const uint32_t MBUnmount = 22;
const uint32_t MBSync = 23;
const uint32_t MBUpdateMtime = 42;
// The daemon's answer to 42 when this node has just become the file's
// metanode: a success for the caller.
const Errno E_BECAME_MNODE = 223;

// What a request's reply word reads when the daemon did not write it: the
// daemon's own answer while it accepts no requests, never a success.
const Errno kReplyUnwritten = E_STALE;

// Where a request failed, for its exit trace record.
enum KernelRequestFailPoint : uint32_t
{
  kReqFailNone = 0,
  kReqFailSend = 2,    // taking the record or sending it
  kReqFailReply = 31,  // the daemon answered with an error
  kReqFailBuffer = 51, // a segment buffer could not be allocated
};
const char *kernelRequestFailPointName(uint32_t point);

// One request: the record is taken when the object is made (err says
// whether that worked), and freed with every buffer allocated for it when
// the object goes, unless it was sent without reply (the daemon then
// owns it).
class KernelRequest
{
 public:
  // A record of class cls for message msgType; its context word is the
  // operation's (0 without one).  With waitAllowed false and no free
  // record, err is 54.
  KernelRequest(KernelOperation *opP, uint32_t msgType, int cls = MBKernelWorker,
                bool waitAllowed = true);
  ~KernelRequest();
  KernelRequest(const KernelRequest &) = delete;
  KernelRequest &operator=(const KernelRequest &) = delete;

  // The result of taking the record; nothing else may be used unless 0.
  Errno err;

  template <class P>
  P *parms()
  {
    return reinterpret_cast<P *>(mbP);
  }

  // A buffer of the segment's ephemeral pool, freed with the request;
  // null with *errP set when there is no room.
  void *allocBuffer(int bytes, const char *tag, Errno *errP);

  // Attaches the caller's credential: into the record's area when its
  // groups fit, otherwise into a buffer of exactly its size; ptrWord then
  // names the copy.  A buffer failure is the result.
  [[nodiscard]] Errno attachCred(ext_cred_t &area, KPtr<ext_cred_t> &ptrWord, const ext_cred_t *credP);

  // Sends and waits for the daemon's reply; replyWord is preset so that a
  // reply the daemon leaves unwritten does not read as success (a request
  // whose word carries a value in gives that instead).  The result is the
  // send's failure or the reply word.
  [[nodiscard]] Errno sendWithReply(int32_t &replyWord, Errno preset = kReplyUnwritten);

  // Queues the record without reply: once queued it belongs to the daemon
  // and the result is 0; otherwise the send's failure.  A request with
  // segment buffers is refused with 22 (they would be freed under the
  // daemon).
  [[nodiscard]] Errno sendNoReply();

  // The failure point of the request's result so far, for tracing.
  uint32_t failPoint() const { return failAt; }
  void setFailPoint(uint32_t p) { failAt = p; }

 private:
  static const int kMaxBuffers = 3;
  KernelMailbox *mbP = nullptr;
  void *buffers[kMaxBuffers] = {};
  int nBuffers = 0;
  uint32_t failAt = kReqFailNone;
};

// Entry and exit trace records of a request (class 17, level 2): the
// message type and up to four key words; the failure point and result.
void traceRequestEntry(uint32_t msgType, uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0);
void traceRequestExit(uint32_t msgType, uint32_t failPoint, Errno result);

// The longest device name or option string a mount passes on, with its
// NUL (the size the OS hands a file system its mount data in).
const int kMountStringMax = 4096;

// The mount request (msgType 14, the module's; 15 the end of a mount; any
// other type is refused with 22): the device name and options in one segment buffer, the mount id,
// the read-only word, the mount helper's process id (-1 none) and the
// error so far, which the daemon's answer replaces.
[[nodiscard]] Errno kPVXMount(uint32_t msgType, const char *devName, const char *options,
                              int32_t mountHelperPid, uint32_t mountId, uint32_t readOnly,
                              Errno errSoFar);

// The unmount request of a mount id with the force word.  The caller has
// ended its operation's use of the file system (the daemon's unmount waits
// for every use to end).
[[nodiscard]] Errno kPVXUnmount(KernelOperation *opP, uint32_t mountId, uint32_t force);

// The sync request (no reply): waitWord 1 when a process asked, 0 for the
// periodic flush; fsId a mount id or -1 for all.  A record of the sync
// class is taken without waiting: 54 when none is free.
[[nodiscard]] Errno kPVXSyncFS(KernelOperation *opP, uint32_t waitWord, int32_t fsId);

// The daemon's sync of one file system (102), with the restore control
// words (`kova_rcontrol`: word 0 the flags) it applies first.
const uint32_t MBSyncOne = 102;
[[nodiscard]] Errno kPVXSyncOneFS(KernelOperation *opP, StripeGroup *sgP, const uint32_t *rcontrolP);

// A full request-reply exchange with a daemon worker that does nothing
// (12), for timing that exchange: 0, or 52 when the daemon does not take
// requests.  It writes no trace records.
const uint32_t MBNoOp = 12;
[[nodiscard]] Errno kPVXNoOp(KernelOperation *opP, const FileUID &fileId);

// Asks the daemon to refresh the file's modification time, size and block
// count from its metanode (42).  The caller holds the open file's mutex:
// it is released for the length of the request and taken back, and 307
// when it cannot be (the daemon went), or when no record could be taken
// because the daemon went (then the mutex is not taken back either).
[[nodiscard]] Errno kPVXUpdateMtime(KernelOperation *opP, OpenFile *ofP);

#endif
