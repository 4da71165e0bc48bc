// The placement policy's share of a file creation: pool choices per second
// without a policy and with the two-rule policy of a typical file system
// (a name pattern to one pool, the rest to another with replication),
// under the holder's mutex as the create path takes it.  Built, never run
// by CTest: it prints its figures and checks only the choices' results.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/pc/PolicyPelix.h"

namespace {

const double kSeconds = 1.0;

double now() { return monotonicNs() / 1e9; }

class BenchStripeGroup : public PolicyStripeGroup
{
 public:
  const char *getFullName() override { return "/dev/bench"; }
  int getFormatVersion() override { return 1000; }
  int getStoragePoolId(const char *name) override
  {
    return strcmp(name, "system") == 0 ? 0 : strcmp(name, "data") == 0 ? 65537 : -1;
  }
  int getNSGPoolItems() override { return 2; }
  Errno findFilesetName(uint32_t, char *buf, int size) override
  {
    snprintf(buf, (size_t)size, "root");
    return E_OK;
  }
};

double choicesPerSecond(const char *policyText)
{
  BenchStripeGroup sg;
  PolicyPelix policy(&sg);
  if (policyText != nullptr) {
    EXPECT_EQ(policy.installRules(policyText, (int)strlen(policyText), "bench", false, nullptr), 0);
  }
  const char *names[2] = {"build/obj/part.tmp", "results/run-0042/output.dat"};
  const int expected[2] = {0, policyText != nullptr ? 65537 : 0};
  long n = 0;
  double t0 = now();
  while (now() - t0 < kSeconds) {
    for (int i = 0; i < 64; i++, n++) {
      int data = 1, meta = 1, pool = -1;
      Errno rc = policy.policyPoolChoice(names[n & 1], 0, 1000000000 + (int32_t)n, 1000, 100,
                                         &data, &meta, &pool);
      if (rc != E_OK || pool != expected[n & 1]) {
        ADD_FAILURE() << "choice " << n << ": rc " << rc << " pool " << pool;
        return 0;
      }
    }
  }
  return (double)n / (now() - t0);
}

TEST(PolicyBench, ChoicesPerSecond)
{
  double none = choicesPerSecond(nullptr);
  double two = choicesPerSecond("RULE 'tmp' SET POOL 'system' WHERE NAME LIKE '%.tmp'\n"
                                "RULE 'rest' SET POOL 'data' REPLICATE(2)\n");
  printf("pool choices without a policy: %.0f/s\n", none);
  printf("pool choices, two-rule policy: %.0f/s (%.1f us each)\n", two, 1e6 / two);
}

}  // namespace
