// Problem records and the problem list (InodeProblem.h).
#include "qx/pfsck/InodeProblem.h"

#include <string.h>

#include <new>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tasking/DebugOutput.h"

void InodeProblem::init(int iNum_, int snapId_, short status_)
{
  errors.word = 0;
  blocksDeletable = 0;
  flags = 0;
  status = status_;
  iNum = iNum_;
  snapId = snapId_;
}

void InodeProblem::init(const InodeProblem *fromP)
{
  LOGASSERT(fromP != this);
  iNum = fromP->iNum;
  snapId = fromP->snapId;
  blocksDeletable = fromP->blocksDeletable;
  status = fromP->status;
  flags = fromP->flags;
  errors = fromP->errors;
}

void InodeProblem::combine(const InodeProblem *fromP)
{
  LOGASSERT(fromP != this && fromP->iNum == iNum && fromP->snapId == snapId);
  if (fromP->blocksDeletable > blocksDeletable)
    blocksDeletable = fromP->blocksDeletable;
  if (fromP->status != 0)
    status = fromP->status;
  flags |= fromP->flags;
  errors.addError(&fromP->errors);
}

InodeProblemList::InodeProblemList(int capacity_, Errno *errP) : capacity(capacity_ > 0 ? capacity_ : 0)
{
  *errP = E_OK;
  // One record more than the capacity, as the list has always taken.
  problemsP.reset(new (std::nothrow) InodeProblem[static_cast<size_t>(capacity) + 1]);
  if (problemsP == nullptr)
  {
    *errP = E_NOMEM;
    capacity = 0;
  }
  reinit();
}

InodeProblemList::~InodeProblemList() = default;

void InodeProblemList::reinit()
{
  count = 0;
  overflow = 0;
  lastFound = -1;
  if (problemsP != nullptr)
    memset(static_cast<void *>(problemsP.get()), 0, sizeof(InodeProblem) * (static_cast<size_t>(capacity) + 1));
  for (int32_t &b : bucket)
    b = -1;
}

unsigned InodeProblemList::bucketOf(int iNum, int snapId)
{
  return (static_cast<uint32_t>(snapId) * 65536u + static_cast<uint32_t>(iNum)) % Buckets;
}

InodeProblem *InodeProblemList::findLocked(int iNum, int snapId)
{
  if (lastFound >= 0)
  {
    InodeProblem &p = problemsP[lastFound];
    if (p.iNum == iNum && p.snapId == snapId)
      return &p;
  }
  for (int32_t i = bucket[bucketOf(iNum, snapId)]; i >= 0; i = problemsP[i].next)
    if (problemsP[i].iNum == iNum && problemsP[i].snapId == snapId)
    {
      lastFound = i;
      return &problemsP[i];
    }
  return nullptr;
}

InodeProblem *InodeProblemList::newLocked(int iNum, int snapId)
{
  LOGASSERT(findLocked(iNum, snapId) == nullptr);
  if (count >= capacity)
  {
    overflow = 1;
    return nullptr;
  }
  InodeProblem &p = problemsP[count];
  p.iNum = iNum;
  p.snapId = snapId;
  unsigned b = bucketOf(iNum, snapId);
  p.next = bucket[b];
  bucket[b] = count;
  count++;
  return &p;
}

InodeProblem *InodeProblemList::newProblem(int iNum, int snapId, unsigned lock)
{
  if (lock != 0)
    mutex.acquire();
  InodeProblem *p = newLocked(iNum, snapId);
  if (lock != 0)
    mutex.release();
  return p;
}

InodeProblem *InodeProblemList::findProblem(int iNum, int snapId, unsigned lock)
{
  if (count == 0)
    return nullptr;
  if (lock != 0)
    mutex.acquire();
  InodeProblem *p = findLocked(iNum, snapId);
  if (lock != 0)
    mutex.release();
  return p;
}

InodeProblem *InodeProblemList::getByIndex(int i)
{
  if (i < 0 || i >= count)
    return nullptr;
  lastFound = i;
  return &problemsP[i];
}

template <class F>
int InodeProblemList::countIf(F pred)
{
  mutex.acquire();
  int n = 0;
  for (int i = 0; i < count; i++)
    n += pred(problemsP[i]) ? 1 : 0;
  mutex.release();
  return n;
}

int InodeProblemList::getNumFatal()
{
  return countIf([](const InodeProblem &p) { return p.errors.isFatal(); });
}

int64_t InodeProblemList::getBlocksDeletable()
{
  mutex.acquire();
  int64_t n = 0;
  for (int i = 0; i < count; i++)
    if (problemsP[i].errors.isFatal())
      n += problemsP[i].blocksDeletable;
  mutex.release();
  return n;
}

int InodeProblemList::getNumFatalToKeep()
{
  return countIf([](const InodeProblem &p) { return p.errors.isFatal() && (p.flags & ProblemKeep) != 0; });
}

int InodeProblemList::getNumNonFatal()
{
  return countIf([](const InodeProblem &p) { return p.errors.isError() && !p.errors.isFatal(); });
}

int InodeProblemList::getNumRepairable()
{
  const uint32_t onlyRepAddr = FsckError::bitOf(RepAddrBroken);
  return countIf([onlyRepAddr](const InodeProblem &p) {
    return p.errors.isError() && !p.errors.isFatal() && p.errors.word != onlyRepAddr;
  });
}

int InodeProblemList::getNumNonFatalFixes()
{
  return countIf([](const InodeProblem &p) {
    return p.errors.isError() && !p.errors.isFatal() && p.fixed.word != 0;
  });
}

void InodeProblemList::dump(int client, unsigned withNames)
{
  if (count == 0)
    return;
  dcprintf(client, "\nInodeProblemList: %d entries\n", count);
  dcprintf(client, "iNum           snapId     status keep delete noScan new error\n"
                   "-------------- ---------- ------ ---- ------ ------ --- ------------------\n");
  for (int i = 0; i < count; i++)
  {
    const InodeProblem &p = problemsP[i];
    char names[128] = "";
    if (withNames != 0)
      p.errors.errorToString(names, sizeof(names));
    dcprintf(client, "%14lld %10d %6d %4d %6d %6d %3d ", static_cast<long long>(p.iNum), p.snapId, p.status,
             (p.flags & ProblemKeep) != 0, (p.flags & ProblemDelete) != 0, (p.flags & ProblemNoScan) != 0,
             (p.flags & ProblemNew) != 0);
    dcprintf(client, "0x%08X%s\n", p.errors.word, names);
  }
}

Errno InodeProblemList::Export(int bufLen, int *outLenP, char *bufP)
{
  *outLenP = 0;
  if (count == 0)
    return E_OK;
  mutex.acquire();
  int need = count * InodeProblem::ExchangeLen;
  Errno err = E_OK;
  if (bufLen < need)
    err = E_NOSPC;
  else
    for (int i = 0; i < count; i++)
      memcpy(bufP + i * InodeProblem::ExchangeLen, &problemsP[i], InodeProblem::ExchangeLen);
  *outLenP = need;
  mutex.release();
  return err;
}

namespace {

// A received record in host byte order.
void fromPeer(const NodeChar *peerP, const char *recP, InodeProblem *p)
{
  memset(static_cast<void *>(p), 0, sizeof(*p));
  memcpy(static_cast<void *>(p), recP, InodeProblem::ExchangeLen);
  if (peerP == nullptr || peerP->otherByteOrder == 0)
    return;
  p->errors.swap();
  p->fixed.swap();
  p->blocksDeletable = static_cast<int64_t>(ByteSwap64(static_cast<uint64_t>(p->blocksDeletable)));
  p->iNum = static_cast<int64_t>(ByteSwap64(static_cast<uint64_t>(p->iNum)));
  p->status = static_cast<int16_t>(ByteSwap16(static_cast<uint16_t>(p->status)));
  p->flags = ByteSwap32(p->flags);
  p->snapId = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(p->snapId)));
}

bool validRecord(const InodeProblem &p)
{
  return p.iNum >= 0 && p.iNum <= INT32_MAX && p.snapId >= 0 && (p.errors.word & 0x80000000u) == 0;
}

}  // namespace

Errno InodeProblemList::import(const NodeChar *peerP, int length, const char *dataP)
{
  if (length < 0 || length % InodeProblem::ExchangeLen != 0 || (length > 0 && dataP == nullptr))
    return E_INVAL;
  const int n = length / InodeProblem::ExchangeLen;
  InodeProblem rec;
  // Every record checked before any is merged: a bad export changes nothing.
  for (int i = 0; i < n; i++)
  {
    fromPeer(peerP, dataP + i * InodeProblem::ExchangeLen, &rec);
    if (!validRecord(rec))
      return E_INVAL;
  }
  Errno err = E_OK;
  mutex.acquire();
  for (int i = 0; i < n && err == E_OK; i++)
  {
    fromPeer(peerP, dataP + i * InodeProblem::ExchangeLen, &rec);
    int iNum = static_cast<int>(rec.iNum);
    if (InodeProblem *p = findLocked(iNum, rec.snapId); p != nullptr)
      p->combine(&rec);
    else if (InodeProblem *q = newLocked(iNum, rec.snapId); q != nullptr)
      q->init(&rec);
    else
      err = E_NOSPC;
  }
  mutex.release();
  return err;
}
