// The lock state's increments, conflict masks and wait reasons, shared by
// the daemon and the module (no library calls).  Both builds check the
// shared layouts here.
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/MBHashParms.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"

namespace {

constexpr uint64_t makeEntry(int m, bool mask)
{
  switch (m)
  {
    case lm_ro: return mask ? 0x6020000000000000ull : lsRoInc;
    case lm_rf: return mask ? 0x78000000400ffe00ull : lsRfInc;
    case lm_rs: return mask ? 0x780007ff000fff00ull : lsRsInc;
    case lm_wo: return mask ? 0x60000400000001ffull : lsWoInc;
    case lm_ww: return mask ? 0x780000007fffffffull : lsWwLock;
    case lm_wf: return mask ? 0x780000007ff801ffull : lsWfInc;
    case lm_wa: return mask ? 0x780000007fffffffull : lsWaLock;
    case lm_xw: return mask ? 0x783fffff7fffffffull : lsXwLock;
    default: return 0;
  }
}

struct Tables
{
  uint64_t inc[64];
  uint64_t mask[64];
};

constexpr Tables makeTables()
{
  Tables t{};
  for (int m = 0; m < 64; m++)
  {
    t.inc[m] = makeEntry(m, false);
    t.mask[m] = makeEntry(m, true);
  }
  return t;
}

constexpr Tables tables = makeTables();

#define ROW8(a, b) a[b], a[b + 1], a[b + 2], a[b + 3], a[b + 4], a[b + 5], a[b + 6], a[b + 7]
#define ROW64(a) ROW8(a, 0), ROW8(a, 8), ROW8(a, 16), ROW8(a, 24), ROW8(a, 32), ROW8(a, 40), \
  ROW8(a, 48), ROW8(a, 56)

struct WaitReason
{
  int mode;
  int code;
  const char *desc;
};

const WaitReason wait_reason_tab[] = {
  {lm_ro, 0x1014, "waiting for RO lock"}, {lm_wo, 0x1015, "waiting for WO lock"},
  {lm_rf, 0x1016, "waiting for RF lock"}, {lm_wf, 0x1017, "waiting for WF lock"},
  {lm_ww, 0x1018, "waiting for WW lock"}, {lm_wa, 0x1019, "waiting for WA lock"},
  {lm_rs, 0x101a, "waiting for RS lock"}, {lm_xw, 0x101b, "waiting for XW lock"},
  {lm_lx, 0x101c, "waiting for LX lock"},
};
const WaitReason impossibleWait = {lm_nl, 0x1013, "impossible lock wait case"};

const WaitReason &reasonOf(int mode)
{
  for (const WaitReason &r : wait_reason_tab)
    if (r.mode == mode)
      return r;
  return impossibleWait;
}

}  // namespace

const uint64_t ls_update_table[64] = {ROW64(tables.inc)};
const uint64_t ConflictMask[64] = {ROW64(tables.mask)};

int waitReasonCode(int mode)
{
  return reasonOf(mode).code;
}

const char *waitReasonDesc(int mode)
{
  return reasonOf(mode).desc;
}
