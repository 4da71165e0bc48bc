// The two configuration queries of the DMAPI calls: the implementation's
// limits and abilities by the standard's flag, and the events it raises.
// Neither asks the daemon nor looks at the handle it is given.
#include <errno.h>

#include "qx/kernext/kxDmCall.h"

namespace {

// dmGetConfigRetVal, by configuration flag (1 to 19).
const int32_t dmGetConfigRetVal[20] = {
  0,
  1,     // 1 the bulk call returning all attributes
  0,     // 2 creation by handle
  1,     // 3 the data-management time overloads the change time
  1,     // 4 the legacy calls
  1,     // 5 a right can be upgraded
  1022,  // 6 largest attribute return-on-destroy may name
  1022,  // 7 largest attribute value
  16,    // 8 largest handle
  32,    // 9 most managed regions of one file
  4096,  // 10 largest user-event message
  0,     // 11 object references
  0,     // 12 pending
  1,     // 13 attributes persist
  1,     // 14 event lists persist
  0,     // 15 inherited attributes persist
  1,     // 16 managed regions persist
  1,     // 17 punching holes
  7168,  // 18 total attribute space of one file
  0,     // 19 the implementation retries
};

// masterSupportedEvents: every type but DEBUT and CANCEL.
constexpr bool eventSupported(uint32_t t)
{
  return t >= DM_EVENT_CLOSE && t <= DM_EVENT_USER && t != DM_EVENT_DEBUT && t != DM_EVENT_CANCEL;
}
constexpr uint32_t supportedEventSet()
{
  uint32_t set = 0;
  for (uint32_t t = 1; t < DM_EVENT_MAX; t++)
    if (eventSupported(t))
      set |= 1u << (t - 1);
  return set;
}
static_assert(supportedEventSet() == 0x6FFFDF);

constexpr dmPassList kConfigPass = dmPass(EPERM, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);

Errno enabledCaller(const dmCallRow &row)
{
  if (!row.supported)
    return E_DM_NOSYS;
  Errno err = CheckPermission();
  return err != E_OK ? err : CheckEnabledNotMapped();
}

}  // namespace

// (handle address, handle length, flag, value address)
int brix_dm_get_config(const dmCallRow &row, const uint64_t *a)
{
  Errno err = enabledCaller(row);
  const int32_t flag = static_cast<int32_t>(a[2]);
  if (err == E_OK && (flag < 1 || flag > 19))
    err = E_INVAL;
  if (err == E_OK)
  {
    const int64_t value = dmGetConfigRetVal[flag];
    err = dmCopyOut(&value, a[3], sizeof(value));
  }
  return dmCallResult(err, kConfigPass);
}

// (handle address, handle length, element count, event set address,
// result-count address)
int brix_dm_get_config_events(const dmCallRow &row, const uint64_t *a)
{
  Errno err = enabledCaller(row);
  if (err == E_OK)
  {
    const uint32_t set = supportedEventSet();
    const uint32_t count = DM_EVENT_USER;
    err = dmCopyOut(&set, a[3], sizeof(set));
    if (err == E_OK)
      err = dmCopyOut(&count, a[4], sizeof(count));
  }
  return dmCallResult(err, kConfigPass);
}
