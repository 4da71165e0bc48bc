// Quota control from the kernel, the checks before the manager is asked:
// the command word, the record, the caller's right; and the mailbox
// handler's answer while the daemon does not serve the kernel.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/fs/quota/QuotaControl.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

ext_cred_t credOf(uint32_t uid, uint32_t gid, std::initializer_list<uint32_t> groups = {})
{
  ext_cred_t c{};
  c.uid = uid;
  c.gid = gid;
  for (uint32_t g : groups)
    c.groups[c.ngroups++] = g;
  return c;
}

int cmdOf(int sub, int type)
{
  return sub << 8 | type;
}

TEST(QuotaControl, TheCommandTheRecordAndTheRightAreCheckedFirst)
{
  Errno err = E_OK;
  StripeGroup sg("fs1", nullptr, &err);
  ASSERT_EQ(err, E_OK);
  QuotaInfo rec{};
  const ext_cred_t user = credOf(1000, 50, {60});
  struct Case
  {
    int cmd;
    unsigned id;
    bool withRecord;
    ext_cred_t cred;
    Errno expected;
  } cases[] = {
      {cmdOf(3, USRQUOTA), 1000, true, credOf(0, 0), E_INVAL},
      {cmdOf(0x700, USRQUOTA), 1000, true, credOf(0, 0), E_INVAL},
      {cmdOf(Q_GETQUOTA, 3), 1000, true, credOf(0, 0), E_INVAL},
      {cmdOf(Q_GETQUOTA, 0xFF), 1000, true, credOf(0, 0), E_INVAL},
      {cmdOf(Q_GETQUOTA, USRQUOTA), 1000, false, credOf(0, 0), 14},
      {cmdOf(Q_SETUSE, USRQUOTA), 1000, false, user, 14},
      {cmdOf(Q_GETQUOTA, USRQUOTA), 1001, true, user, 1},
      {cmdOf(Q_GETQUOTA, GRPQUOTA), 60, true, user, 1},
      {cmdOf(Q_SETQUOTA, USRQUOTA), 1000, true, user, 1},
      {cmdOf(Q_SETUSE, FILESETQUOTA), 0, true, user, 1},
      {cmdOf(Q_QUOTAOFF, USRQUOTA), 0, false, user, 1},
      {cmdOf(Q_SYNC, USRQUOTA), 0, false, user, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(PVXQuotactl(&sg, c.cmd, c.id, c.cred, c.withRecord ? &rec : nullptr), c.expected)
        << std::hex << c.cmd << std::dec << " id " << c.id << " uid " << c.cred.uid;
}

// The record as the module lays it into mailbox memory.
struct Request
{
  alignas(8) char raw[sizeof(MBQuotactlParms)] = {};
  MBQuotactlParms &p = *reinterpret_cast<MBQuotactlParms *>(raw);
  Request()
  {
    p.cmd = cmdOf(Q_GETQUOTA, USRQUOTA);
    p.result = -1;
  }
  Errno run()
  {
    HandleMBQuotactl(&p.hdr);
    return p.result;
  }
};

// Without an active file system layer (no segment here, as before the
// start and from the shutdown on) nothing is asked and 52 is answered.
TEST(QuotaControl, ARequestWhileTheLayerIsNotActiveAnswers52)
{
  ASSERT_EQ(shSeg(), nullptr);
  Request r;
  r.p.sgP = 0x1234;
  EXPECT_EQ(r.run(), 52) << "answered, not left unwritten";
}

}  // namespace
