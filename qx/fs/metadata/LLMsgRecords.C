// The views and converters of the metadata-file messages (LLMsgRecords.h).
#include "qx/fs/metadata/LLMsgRecords.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"

namespace {

bool swapped(const NodeChar *ncP)
{
  return ncP != nullptr && ncP->otherByteOrder != 0;
}

const size_t EntryBytes = sizeof(LLAddrUpdate96);

// Whether n entries (n >= 0) of `each` bytes fill exactly the `room`
// bytes after a fixed part.
bool fitsExactly(int64_t n, size_t each, size_t room)
{
  return n >= 0 && static_cast<uint64_t>(n) <= room / each && static_cast<uint64_t>(n) * each == room;
}

LLAddrUpdate entryAt(const char *p)
{
  LLAddrUpdate u;
  memcpy(&u.index, p + offsetof(LLAddrUpdate96, index), sizeof u.index);
  memcpy(static_cast<void *>(&u.addr), p + offsetof(LLAddrUpdate96, addr), sizeof u.addr);
  return u;
}

// n entries in their message form at p.
void putEntries(char *p, int32_t n, const LLAddrUpdate *updatesP)
{
  for (int32_t i = 0; i < n; i++, p += EntryBytes)
  {
    memcpy(p + offsetof(LLAddrUpdate96, index), &updatesP[i].index, sizeof updatesP[i].index);
    memcpy(p + offsetof(LLAddrUpdate96, addr), static_cast<const void *>(&updatesP[i].addr), sizeof updatesP[i].addr);
  }
}

}  // namespace

void cnvLLAddrUpdate96(char *entryP)
{
  uint32_t w;
  memcpy(&w, entryP + offsetof(LLAddrUpdate96, index), sizeof w);
  w = ByteSwap32(w);
  memcpy(entryP + offsetof(LLAddrUpdate96, index), &w, sizeof w);
}

// ---- The base view

uint64_t LLMsgView::get64(size_t offset) const
{
  uint64_t w;
  memcpy(&w, msgDataP + offset, sizeof w);
  return w;
}

void LLMsgView::swap16(size_t offset)
{
  uint16_t w;
  memcpy(&w, msgDataP + offset, sizeof w);
  w = ByteSwap16(w);
  memcpy(msgDataP + offset, &w, sizeof w);
}

void LLMsgView::swap64(size_t offset)
{
  uint64_t w = ByteSwap64(get64(offset));
  memcpy(msgDataP + offset, &w, sizeof w);
}

void LLMsgView::swapWords(size_t offset, int64_t n)
{
  for (int64_t i = 0; i < n; i++)
    swap32(offset + 4 * static_cast<size_t>(i));
}

// ---- The prefix

Errno rpc_llMsgMetadataUpdate::cnvmsg(const NodeChar *ncP)
{
  if (!reaches(sizeof(LLMsgPrefixLayout)))
    return E_INVAL;
  if (swapped(ncP))
  {
    swap32(offsetof(LLMsgPrefixLayout, snapId));
    swap64(offsetof(LLMsgPrefixLayout, inodeNum));
  }
  return E_OK;
}

DiskUID rpc_llMsgMetadataUpdate::uid() const
{
  DiskUID u;
  memcpy(&u, msgDataP + offsetof(LLMsgPrefixLayout, uid), sizeof u);
  return u;
}

// ---- Type 0

Errno rpc_llMsgIndBlockUpdate::cnvmsg(const NodeChar *ncP)
{
  const size_t fixed = sizeof(LLIndBlockUpdateLayout);
  if (!reaches(fixed))
    return E_INVAL;
  bool sw = swapped(ncP);
  if (sw)
    swap32(offsetof(LLIndBlockUpdateLayout, nUpdates));
  if (!fitsExactly(nUpdates(), EntryBytes, msgLen - fixed))
    return E_INVAL;
  if (sw)
  {
    swap64(offsetof(LLIndBlockUpdateLayout, nFullBlocks));
    swap32(offsetof(LLIndBlockUpdateLayout, indirectionLevel));
    swap32(offsetof(LLIndBlockUpdateLayout, indLevel));
    swap64(offsetof(LLIndBlockUpdateLayout, indIndex));
    for (int32_t i = 0; i < nUpdates(); i++)
      cnvLLAddrUpdate96(msgDataP + fixed + EntryBytes * static_cast<size_t>(i));
  }
  return E_OK;
}

LLAddrUpdate rpc_llMsgIndBlockUpdate::update(int32_t i) const
{
  return entryAt(msgDataP + sizeof(LLIndBlockUpdateLayout) + EntryBytes * static_cast<size_t>(i));
}

void rpc_llMsgIndBlockUpdate::build(char *p, const LLIndBlockUpdateLayout &fixed, const LLAddrUpdate *updatesP)
{
  memcpy(p, &fixed, sizeof fixed);
  putEntries(p + sizeof fixed, fixed.nUpdates, updatesP);
}

// ---- Type 1

Errno rpc_llMsgInodeStatUpdate::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen != sizeof(LLInodeStatUpdateLayout))
    return E_INVAL;
  if (swapped(ncP))
  {
    swap32(offsetof(LLInodeStatUpdateLayout, statFlags));
    swap16(offsetof(LLInodeStatUpdateLayout, currentMetadataReplicas));
    swap16(offsetof(LLInodeStatUpdateLayout, currentDataReplicas));
  }
  return E_OK;
}

uint16_t rpc_llMsgInodeStatUpdate::currentMetadataReplicas() const
{
  uint16_t v;
  memcpy(&v, msgDataP + offsetof(LLInodeStatUpdateLayout, currentMetadataReplicas), sizeof v);
  return v;
}

uint16_t rpc_llMsgInodeStatUpdate::currentDataReplicas() const
{
  uint16_t v;
  memcpy(&v, msgDataP + offsetof(LLInodeStatUpdateLayout, currentDataReplicas), sizeof v);
  return v;
}

// ---- Type 2

Errno rpc_llMsgFailureUpdate::cnvmsg(const NodeChar *ncP)
{
  const size_t fixed = sizeof(LLFailureUpdateLayout);
  if (!reaches(fixed))
    return E_INVAL;
  bool sw = swapped(ncP);
  if (sw)
  {
    swap32(offsetof(LLFailureUpdateLayout, nUpdates));
    swap32(offsetof(LLFailureUpdateLayout, inodeSize));
  }
  hasFlags = (ncP != nullptr ? ncP->daemonVersion : myNodeChar.daemonVersion) >= LLFailureFlagsVersion;
  size_t room = msgLen - fixed;
  if (inodeSize() < 0 || static_cast<size_t>(inodeSize()) > room)
    return E_INVAL;
  room -= static_cast<size_t>(inodeSize());
  if (hasFlags)
  {
    if (room < 4)
      return E_INVAL;
    room -= 4;
  }
  if (!fitsExactly(nUpdates(), EntryBytes, room))
    return E_INVAL;
  if (sw)
  {
    swap64(offsetof(LLFailureUpdateLayout, indIndex));
    for (int32_t i = 0; i < nUpdates(); i++)
      cnvLLAddrUpdate96(msgDataP + fixed + static_cast<size_t>(inodeSize()) + EntryBytes * static_cast<size_t>(i));
    if (hasFlags)
      swap32(flagsOffset());
  }
  return E_OK;
}

size_t rpc_llMsgFailureUpdate::flagsOffset() const
{
  return sizeof(LLFailureUpdateLayout) + static_cast<size_t>(inodeSize()) +
         EntryBytes * static_cast<size_t>(nUpdates());
}

LLAddrUpdate rpc_llMsgFailureUpdate::update(int32_t i) const
{
  return entryAt(msgDataP + sizeof(LLFailureUpdateLayout) + static_cast<size_t>(inodeSize()) +
                 EntryBytes * static_cast<size_t>(i));
}

void rpc_llMsgFailureUpdate::build(char *p, const LLFailureUpdateLayout &fixed, const char *inodeP,
                                   const LLAddrUpdate *updatesP, int32_t imFlags)
{
  memcpy(p, &fixed, sizeof fixed);
  p += sizeof fixed;
  memcpy(p, inodeP, static_cast<size_t>(fixed.inodeSize));
  p += fixed.inodeSize;
  putEntries(p, fixed.nUpdates, updatesP);
  p += EntryBytes * static_cast<size_t>(fixed.nUpdates);
  memcpy(p, &imFlags, sizeof imFlags);
}

// ---- Type 3

Errno rpc_llMsgLockRangeOrSet::cnvmsg(const NodeChar *ncP)
{
  const size_t fixed = sizeof(LLLockRangeOrSetLayout);
  if (!reaches(fixed))
    return E_INVAL;
  bool sw = swapped(ncP);
  if (sw)
    swap32(offsetof(LLLockRangeOrSetLayout, setSize));
  if (!fitsExactly(nRecords(), 4, msgLen - fixed))
    return E_INVAL;
  if (sw)
  {
    swap64(offsetof(LLLockRangeOrSetLayout, iNum));
    swap32(offsetof(LLLockRangeOrSetLayout, snapId));
    swap32(offsetof(LLLockRangeOrSetLayout, lockNode));
    swap32(offsetof(LLLockRangeOrSetLayout, operation));
    normaliseBool(offsetof(LLLockRangeOrSetLayout, migrate));
    normaliseBool(offsetof(LLLockRangeOrSetLayout, outOfBandUpdates));
    swapWords(fixed, nRecords());
  }
  put32(offsetof(LLLockRangeOrSetLayout, lockNode), setciNodeAddr(lockNode(), ncP).value());
  return E_OK;
}

void rpc_llMsgLockRangeOrSet::build(char *p, const DiskUID &uid, uint64_t iNum, int32_t snapId, NodeAddr lockNode,
                                    int32_t operation, int32_t setSize, bool migrate, bool outOfBandUpdates,
                                    const uint32_t *setP)
{
  LLLockRangeOrSetLayout r = {uid, iNum, snapId, lockNode.value(), operation, setSize, migrate ? 1u : 0u,
                              outOfBandUpdates ? 1u : 0u};
  memcpy(p, &r, sizeof r);
  memcpy(p + sizeof r, setP, 4 * static_cast<size_t>(setSize < 0 ? 2 : setSize));
}

DiskUID rpc_llMsgLockRangeOrSet::uid() const
{
  DiskUID u;
  memcpy(&u, msgDataP + offsetof(LLLockRangeOrSetLayout, uid), sizeof u);
  return u;
}

// ---- Type 4 and its reply

Errno rpc_llMsgQueryLlLock::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen != sizeof(LLQueryLlLockLayout))
    return E_INVAL;
  if (swapped(ncP))
  {
    swap64(offsetof(LLQueryLlLockLayout, inodeNum));
    swap32(offsetof(LLQueryLlLockLayout, snapId));
  }
  return E_OK;
}

DiskUID rpc_llMsgQueryLlLock::uid() const
{
  DiskUID u;
  memcpy(&u, msgDataP + offsetof(LLQueryLlLockLayout, uid), sizeof u);
  return u;
}

void rpc_llReplyQueryLlLock::build(char *p, NodeAddr rangeNode, NodeAddr setNode, int32_t setSize, uint32_t from,
                                   uint32_t to, const uint32_t *setP)
{
  LLReplyQueryLlLockLayout r = {rangeNode.value(), setNode.value(), setSize, from, to};
  memcpy(p, &r, sizeof r);
  if (setSize > 0)
    memcpy(p + sizeof r, setP, 4 * static_cast<size_t>(setSize));
}

Errno rpc_llReplyQueryLlLock::cnvmsg(const NodeChar *ncP)
{
  const size_t fixed = sizeof(LLReplyQueryLlLockLayout);
  if (!reaches(fixed))
    return E_INVAL;
  bool sw = swapped(ncP);
  if (sw)
    swap32(offsetof(LLReplyQueryLlLockLayout, lockSetSize));
  if (!fitsExactly(lockSetSize(), 4, msgLen - fixed))
    return E_INVAL;
  if (sw)
  {
    swap32(offsetof(LLReplyQueryLlLockLayout, lockRangeNode));
    swap32(offsetof(LLReplyQueryLlLockLayout, lockSetNode));
    swap32(offsetof(LLReplyQueryLlLockLayout, lockFrom));
    swap32(offsetof(LLReplyQueryLlLockLayout, lockTo));
    swapWords(fixed, lockSetSize());
  }
  put32(offsetof(LLReplyQueryLlLockLayout, lockRangeNode), setciNodeAddr(lockRangeNode(), ncP).value());
  put32(offsetof(LLReplyQueryLlLockLayout, lockSetNode), setciNodeAddr(lockSetNode(), ncP).value());
  return E_OK;
}

// ---- Types 5 and 6

Errno rpc_llMsgCopyInodeBlock::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen != sizeof(LLCopyInodeBlockLayout))
    return E_INVAL;
  if (swapped(ncP))
  {
    swap64(offsetof(LLCopyInodeBlockLayout, inodeNum));
    swap32(offsetof(LLCopyInodeBlockLayout, filesetId));
  }
  return E_OK;
}

Errno rpc_llMsgCheckInodeAddr::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || (msgLen != sizeof(LLCheckInodeAddrLayout) && msgLen != LLCheckInodeAddrSent))
    return E_INVAL;
  if (swapped(ncP))
    swap64(offsetof(LLCheckInodeAddrLayout, inodeNum));
  return E_OK;
}
