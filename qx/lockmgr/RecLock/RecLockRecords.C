// The records of the record-lock message service (see RecLockRecords.h).
#include "qx/lockmgr/RecLock/RecLockRecords.h"

#include <string.h>

#include "qx/classes/qxcomm/RpcContext.h"

namespace {

template <class T>
void swapAt(char *p)
{
  T v;
  memcpy(&v, p, sizeof v);
  if constexpr (sizeof(T) == 2)
    v = static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
  else if constexpr (sizeof(T) == 4)
    v = static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
  else
    v = static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
  memcpy(p, &v, sizeof v);
}

}  // namespace

Errno recLockCnvMsg(int type, char *dataP, size_t len, const NodeChar *ncP)
{
  const size_t need = type == recLockFlock ? sizeof(RecLockFlockBody) : sizeof(RecLockRetryBody);
  if (dataP == nullptr || len < need || (type != recLockFlock && type != recLockRetry && type != recLockWithdraw))
    return E_INVAL;
  if (ncP == nullptr || ncP->otherByteOrder == 0)
    return E_OK;
  // The handle and the sequence number stay as the destination made them.
  swapAt<uint32_t>(dataP + offsetof(RecLockRetryBody, dest));
  swapAt<int32_t>(dataP + offsetof(RecLockRetryBody, result));
  if (type == recLockFlock)
  {
    char *l = dataP + offsetof(RecLockFlockBody, lock);
    swapAt<int16_t>(l + offsetof(cxiFlockCommon_t, l_type));
    swapAt<int16_t>(l + offsetof(cxiFlockCommon_t, l_whence));
    swapAt<uint32_t>(l + offsetof(cxiFlockCommon_t, l_sysid));
    swapAt<int64_t>(l + offsetof(cxiFlockCommon_t, l_pid));
    swapAt<uint32_t>(l + offsetof(cxiFlockCommon_t, reserved));
    swapAt<uint32_t>(l + offsetof(cxiFlockCommon_t, l_vfs));
    swapAt<int64_t>(l + offsetof(cxiFlockCommon_t, l_start));
    swapAt<int64_t>(l + offsetof(cxiFlockCommon_t, l_len));
    swapAt<uint64_t>(l + offsetof(cxiFlockCommon_t, l_owner));
  }
  return E_OK;
}

cxiFlockCommon_t toCommonFlock(const cxiFlock_t &l)
{
  cxiFlockCommon_t c = {};
  c.l_type = l.l_type >= 0 && l.l_type <= 2 ? static_cast<int16_t>(l.l_type + 1) : l.l_type;
  c.l_whence = l.l_whence;
  c.l_sysid = static_cast<uint32_t>(l.l_word4);
  c.l_pid = l.l_pid;
  c.l_vfs = static_cast<uint32_t>(l.l_word12);
  c.l_start = l.l_start;
  c.l_len = l.l_len;
  c.l_owner = l.l_owner;
  return c;
}

cxiFlock_t fromCommonFlock(const cxiFlockCommon_t &c)
{
  cxiFlock_t l = {};
  l.l_type = c.l_type >= 1 && c.l_type <= 3 ? static_cast<int16_t>(c.l_type - 1) : c.l_type;
  l.l_whence = c.l_whence;
  l.l_word4 = static_cast<int32_t>(c.l_sysid);
  l.l_pid = static_cast<int32_t>(c.l_pid);
  l.l_word12 = static_cast<int32_t>(c.l_vfs);
  l.l_start = c.l_start;
  l.l_len = c.l_len;
  l.l_owner = c.l_owner;
  return l;
}
