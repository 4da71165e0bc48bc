// Fuzz entry of the election messages of service 18 as GroupLeaderHandler
// reads them: the first byte of the input is the message type (0 start,
// 1 accept, 2 join; other values an unknown type) and, in its top bit, a
// peer of the other byte order; the rest is the message.  A message the
// decoder takes carries only ballots a later election can go past.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/GroupLeader.h"

namespace {

// The decoder's result for one input.
Errno decodeOne(const uint8_t *data, size_t size)
{
  if (size < 1 || size > (1u << 20))
    return E_BADMSG;
  int type = data[0] & 0x7F;
  bool swap = (data[0] & 0x80) != 0;
  size_t len = size - 1;
  char *msg = static_cast<char *>(malloc(len > 0 ? len : 1));
  if (len > 0)
    memcpy(msg, data + 1, len);
  ElectionMsg m;
  Errno err = decodeElectionMsg(type, msg, len, swap, &m);
  if (err == E_OK)
  {
    if (type > 2 || !m.complete || !m.ballot.inRange())
      abort();
    if (type == 0 && m.proposer < 0)
      abort();
    if (type == 1 && !(m.gid == BallotNum::none() || m.gid.inRange()))
      abort();
  }
  free(msg);
  return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  (void)decodeOne(data, size);
  return 0;
}

#if !defined(KOVA_LIBFUZZER) && defined(KOVA_FUZZ_CORPUS)
#include <gtest/gtest.h>

#include "tests/support/FuzzCorpus.h"

// The seeds are valid messages: each whole corpus file is taken.
TEST(electionmsg_fuzz, SeedsAreValidMessages)
{
  auto files = readFuzzCorpus(KOVA_FUZZ_CORPUS);
  EXPECT_FALSE(files.empty());
  for (const auto &[name, in] : files)
    EXPECT_EQ(decodeOne(in.data(), in.size()), E_OK) << name;
}
#endif
