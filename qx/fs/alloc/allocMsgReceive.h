// Receive views of the allocation messages and replies: a received record
// is read only through its view, whose cnvmsg first checks that the bytes
// received hold the record and, when the sender's byte order differs,
// converts the record in place (exactly once: a second conversion would
// swap it back).  Views of variable records check that an array lies
// within the received bytes before any element of it is converted or
// read, in 64-bit arithmetic.  A view owns nothing: the buffer is the
// received request's or the caller's reply data.
//
// A refused record answers 22 and is left untouched.  Status words
// (AllocFlags), pads, DiskUIDs and disk addresses are never converted.
#ifndef QX_FS_ALLOC_ALLOCMSGRECEIVE_H
#define QX_FS_ALLOC_ALLOCMSGRECEIVE_H

#include <stdint.h>
#include <string.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/fs/alloc/allocMrpc.h"

class rpc_allocView
{
 public:
  uint32_t msgLen;  // bytes from the record's first byte to the data's end
  char *msgDataP;   // the record's first byte; never null when used

  rpc_allocView(char *p, uint32_t len) : msgLen(len), msgDataP(p) {}

  // Whether count elements of elemSize bytes from byte offset lie within
  // the received bytes; a negative count never fits.
  bool arrayFits(uint32_t offset, uint32_t elemSize, int32_t count) const
  {
    return count >= 0 && msgLen >= offset &&
           static_cast<uint64_t>(msgLen - offset) >= static_cast<uint64_t>(elemSize) * static_cast<uint64_t>(count);
  }
  int32_t int32At(uint32_t offset) const
  {
    int32_t v;
    memcpy(&v, msgDataP + offset, 4);
    return v;
  }

 protected:
  // 22 when fewer than min bytes were received.
  [[nodiscard]] Errno checkMin(uint32_t min) const;
  // The first len bytes of the record converted through a copy.
  template <typename T>
  void convertPrefix(uint32_t len, void (*cnv)(T *))
  {
    T v;
    memset(static_cast<void *>(&v), 0, sizeof v);
    memcpy(static_cast<void *>(&v), msgDataP, len);
    cnv(&v);
    memcpy(msgDataP, static_cast<const void *>(&v), len);
  }
  // Elements [0, count) of E from offset, each converted once.  The caller
  // checked that they fit.
  template <typename E>
  void convertElements(uint32_t offset, int32_t count, void (*cnv)(E *))
  {
    for (int32_t i = 0; i < count; i++)
    {
      char *p = msgDataP + offset + static_cast<size_t>(i) * sizeof(E);
      E e;
      memcpy(static_cast<void *>(&e), p, sizeof e);
      cnv(&e);
      memcpy(p, static_cast<const void *>(&e), sizeof e);
    }
  }
};

// A record of fixed size: Min bytes (trailing pads included), converted
// whole by its record's converter.
template <typename T, uint32_t Min, void (*Cnv)(T *)>
class rpc_allocFixedView : public rpc_allocView
{
  static_assert(Min <= sizeof(T));

 public:
  using rpc_allocView::rpc_allocView;
  static const uint32_t minLen = Min;

  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP)
  {
    Errno err = checkMin(Min);
    if (err == E_OK && allocPeerSwapped(ncP))
      convertPrefix<T>(Min, Cnv);
    return err;
  }
  // The record in host order (after cnvmsg); the bytes past Min zero.
  T record() const
  {
    T v;
    memset(static_cast<void *>(&v), 0, sizeof v);
    memcpy(static_cast<void *>(&v), msgDataP, Min);
    return v;
  }
};

// A record of a fixed part (Min bytes, converted by CnvFixed through a
// copy of that part) and an array of E from byte ArrOff whose count is
// the 32-bit word at CountOff.  When the peer's byte order differs, the
// array is converted after the fixed part, once it is known to fit; from a
// peer of this order it is checked only when it is read.
template <typename Fixed, uint32_t Min, void (*CnvFixed)(Fixed *), uint32_t CountOff, typename E, uint32_t ArrOff,
          void (*CnvE)(E *)>
class rpc_allocArrayView : public rpc_allocView
{
  static_assert(Min <= sizeof(Fixed) && CountOff + 4 <= Min && ArrOff <= Min);

 public:
  using rpc_allocView::rpc_allocView;
  static const uint32_t minLen = Min;

  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP)
  {
    Errno err = checkMin(Min);
    if (err != E_OK || !allocPeerSwapped(ncP))
      return err;
    convertPrefix<Fixed>(Min, CnvFixed);
    int32_t n = count();
    if (n <= 0)
      return E_OK;
    if (!arrayFits(ArrOff, sizeof(E), n))
      return E_INVAL;
    convertElements<E>(ArrOff, n, CnvE);
    return E_OK;
  }
  Fixed fixed() const
  {
    Fixed v;
    memset(static_cast<void *>(&v), 0, sizeof v);
    memcpy(static_cast<void *>(&v), msgDataP, Min);
    return v;
  }
  int32_t count() const { return int32At(CountOff); }
  // The array copied out after the check: 22 when the count is negative,
  // above maxN, or the elements would end beyond the received bytes.
  [[nodiscard]] Errno elements(E *outP, int32_t maxN) const
  {
    int32_t n = count();
    if (n < 0 || n > maxN || !arrayFits(ArrOff, sizeof(E), n))
      return E_INVAL;
    if (n > 0)
      memcpy(static_cast<void *>(outP), msgDataP + ArrOff, static_cast<size_t>(n) * sizeof(E));
    return E_OK;
  }
  // Rewrites the node addresses of the array's elements (after cnvmsg)
  // into this node's numbering of the peer's cluster; nothing when the
  // peer's cluster index is not known or the array overruns the data.
  void setciElements(const NodeChar *ncP, void (*setci)(E *, const NodeChar *))
  {
    int32_t n = count();
    if (ncP == nullptr || ncP->clusterIdx < 0 || n <= 0 || !arrayFits(ArrOff, sizeof(E), n))
      return;
    for (int32_t i = 0; i < n; i++)
    {
      char *p = msgDataP + ArrOff + static_cast<size_t>(i) * sizeof(E);
      E e;
      memcpy(static_cast<void *>(&e), p, sizeof e);
      setci(&e, ncP);
      memcpy(p, static_cast<const void *>(&e), sizeof e);
    }
  }
};

// The fixed-part converters of the variable replies and of the relays
// (AllocMsgReceive.C): each runs on a copy of the fixed part alone.
void cnvFixedReplyRequestRegion(allocReplyRequestRegion *p);
void cnvFixedReplyQueryRegion(allocReplyQueryRegion *p);
void cnvFixedReplyUpdateRegion(allocReplyUpdateRegion *p);
// The relays' heads as they travel: the destination node, the DiskUID,
// the relayed message's header and its fixed body, at these offsets.
const uint32_t AllocRelayUidOff = sizeof(NodeAddr);
const uint32_t AllocRelayHdrOff = AllocRelayUidOff + sizeof(DiskUID);
const uint32_t AllocRelayBodyOff = AllocRelayHdrOff + sizeof(allocMsgHeader);
static_assert(AllocRelayUidOff == 4 && AllocRelayHdrOff == 12 && AllocRelayBodyOff == 28);
struct allocRelayDeallocHead
{
  char bytes[AllocRelayBodyOff + sizeof(allocMsgDeallocBlock)];
};
struct allocRelayAllocHead
{
  char bytes[AllocRelayBodyOff + sizeof(allocMsgAllocBlock)];
};
static_assert(sizeof(allocRelayDeallocHead) == 44 && sizeof(allocRelayAllocHead) == 92);
void cnvFixedMsgRelayDealloc(allocRelayDeallocHead *p);
void cnvFixedMsgRelayAlloc(allocRelayAllocHead *p);

// ---- Every message and reply of the service.
using rpc_allocMsgGeneric = rpc_allocFixedView<allocMsgHeader, 16, cnvAllocMsgHeader>;
// To the manager.
using rpc_allocMsgOldRequestRegion =
  rpc_allocFixedView<allocMsgRequestRegion, allocMsgOldRequestRegionLen, cnvallocMsgRequestRegion>;
using rpc_allocMsgRequestRegion = rpc_allocFixedView<allocMsgRequestRegion, 32, cnvallocMsgRequestRegion>;
using rpc_allocMsgOldQueryRegion = rpc_allocArrayView<int32_t, 4, cnvInt32, 0, RegionId, 4, cnvRegionId>;
using rpc_allocMsgQueryRegion =
  rpc_allocArrayView<allocMsgQueryRegion, 12, cnvallocMsgQueryRegion, 0, RegionId, 12, cnvRegionId>;
using rpc_allocMsgOldUpdateRegion = rpc_allocFixedView<allocMsgUpdateRegion, allocMsgOldUpdateRegionLen, cnvallocMsgUpdateRegion>;
using rpc_allocMsgUpdateRegion = rpc_allocFixedView<allocMsgUpdateRegion, 32, cnvallocMsgUpdateRegion>;
using rpc_allocMsgUpdateRegionData = rpc_allocArrayView<allocMsgUpdateRegionData, 48, cnvallocMsgUpdateRegionData, 40,
                                                        freeInfoPerDisk, 48, cnvfreeInfoPerDisk>;
using rpc_allocMsgOldRequestFreeSpace =
  rpc_allocFixedView<allocMsgRequestFreeSpace, 8, cnvallocMsgRequestFreeSpace>;
using rpc_allocMsgRequestFreeSpace = rpc_allocFixedView<allocMsgRequestFreeSpace, 8, cnvallocMsgRequestFreeSpace>;
using rpc_allocMsgOldRequestOwnership =
  rpc_allocFixedView<allocMsgRequestOwnership, allocMsgOldRequestOwnershipLen, cnvallocMsgRequestOwnership>;
using rpc_allocMsgRequestOwnership = rpc_allocFixedView<allocMsgRequestOwnership, 12, cnvallocMsgRequestOwnership>;
using rpc_allocMsgUpdateISegment = rpc_allocArrayView<allocMsgUpdateISegment, 4, cnvallocMsgUpdateISegment, 0,
                                                      InodeSegmentInfo, 4, cnvInodeSegmentInfo>;
using rpc_allocMsgCloseCursor = rpc_allocFixedView<allocMsgCloseCursor, 8, cnvallocMsgCloseCursor>;
// To a client.
using rpc_allocMsgBeginFullRecovery = rpc_allocFixedView<allocMsgBeginRecovery, 80, cnvallocMsgBeginRecovery>;
using rpc_allocMsgBeginPoolRecovery = rpc_allocFixedView<allocMsgBeginRecovery, 80, cnvallocMsgBeginRecovery>;
using rpc_allocMsgOldReduceRegions =
  rpc_allocFixedView<allocMsgReduceRegions, allocMsgOldReduceRegionsLen, cnvallocMsgReduceRegions>;
using rpc_allocMsgReduceRegions = rpc_allocFixedView<allocMsgReduceRegions, 72, cnvallocMsgReduceRegions>;
using rpc_allocMsgOldRevokeOwnership = rpc_allocFixedView<allocMsgRevokeOwnership, 8, cnvallocMsgRevokeOwnership>;
using rpc_allocMsgRevokeOwnership = rpc_allocFixedView<allocMsgRevokeOwnership, 8, cnvallocMsgRevokeOwnership>;
using rpc_allocMsgFlushDealloc =
  rpc_allocArrayView<allocMsgFlushDealloc, 12, cnvallocMsgFlushDealloc, 8, SGPoolId, 12, cnvSGPoolId>;
using rpc_allocMsgAllocBlock = rpc_allocFixedView<allocMsgAllocBlock, 64, cnvallocMsgAllocBlock>;
using rpc_allocMsgDeallocBlock = rpc_allocArrayView<allocMsgDeallocBlock, 16, cnvallocMsgDeallocBlock, 4,
                                                    deallocFuncshipElement, 16, cnvdeallocFuncshipElement>;
// Relays: the destination node, the DiskUID (never converted), one
// header and the body.
using rpc_allocMsgRelayDealloc =
  rpc_allocArrayView<allocRelayDeallocHead, 44, cnvFixedMsgRelayDealloc, 32, deallocFuncshipElement, 44, cnvdeallocFuncshipElement>;
using rpc_allocMsgRelayAlloc = rpc_allocFixedView<allocRelayAllocHead, 92, cnvFixedMsgRelayAlloc>;

// Replies, read by the requester.
class rpc_allocReplyRequestRegion
  : public rpc_allocArrayView<allocReplyRequestRegion, 32, cnvFixedReplyRequestRegion, 28, AllocRegionInfo, 32,
                              cnvAllocRegionInfo>
{
 public:
  using rpc_allocArrayView::rpc_allocArrayView;
  // The ship node, then every region's owner.
  void setcimsg(const NodeChar *ncP);
};
class rpc_allocReplyQueryRegion
  : public rpc_allocArrayView<allocReplyQueryRegion, 24, cnvFixedReplyQueryRegion, 20, AllocRegionInfo, 24,
                              cnvAllocRegionInfo>
{
 public:
  using rpc_allocArrayView::rpc_allocArrayView;
  void setcimsg(const NodeChar *ncP);
};
class rpc_allocReplyUpdateRegion
  : public rpc_allocArrayView<allocReplyUpdateRegion, 88, cnvFixedReplyUpdateRegion, 20, Errno, 88, cnvErrno>
{
 public:
  using rpc_allocArrayView::rpc_allocArrayView;
  int32_t nRegions() const { return count(); }
  // The per-record errors, copied out after the check (22 when they do
  // not fit the reply or exceed maxN).
  [[nodiscard]] Errno regErrP(Errno *outP, int32_t maxN) const { return elements(outP, maxN); }
};
using rpc_allocReplyRequestFreeSpace = rpc_allocArrayView<allocReplyRequestFreeSpace, 32, cnvallocReplyRequestFreeSpace,
                                                          28, freeInfoPerDisk, 32, cnvfreeInfoPerDisk>;
class rpc_allocReplyRequestOwnership
  : public rpc_allocFixedView<allocReplyRequestOwnership, 64, cnvallocReplyRequestOwnership>
{
 public:
  using rpc_allocFixedView::rpc_allocFixedView;
  allocReplyRequestOwnership ownerReplyP() const { return record(); }
};
using rpc_allocReplyCloseCursor = rpc_allocFixedView<allocReplyGeneric, 20, cnvAllocReplyGeneric>;
using rpc_allocReplyAllocBlock = rpc_allocFixedView<allocReplyAllocBlock, 32, cnvallocReplyAllocBlock>;
using rpc_allocReplyDeallocBlock = rpc_allocFixedView<allocReplyGeneric, 20, cnvAllocReplyGeneric>;
using rpc_allocReplyRevokeOwnership = rpc_allocFixedView<allocReplyGeneric, 20, cnvAllocReplyGeneric>;
using rpc_allocReplyBeginRecovery = rpc_allocFixedView<allocReplyBeginRecovery, 40, cnvallocReplyBeginRecovery>;
using rpc_allocReplyReduceRegions = rpc_allocFixedView<allocReplyReduceRegions, 40, cnvallocReplyBeginRecovery>;

#endif
