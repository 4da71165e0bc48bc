// The replay of a fuzz entry's checked-in corpus, for builds without
// libFuzzer: every file of the folder KOVA_FUZZ_CORPUS is given to the
// entry whole, cut at every length, and with each byte set in turn to a
// few hostile values.  Each case is an exact-size heap copy, so that the
// ASan tree reports a read past the end.  A corpus file is a few hundred
// bytes at most; the whole replay takes well under a second.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/FuzzCorpus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void runOne(const std::vector<uint8_t> &in, size_t len)
{
  uint8_t *p = static_cast<uint8_t *>(malloc(len > 0 ? len : 1));
  ASSERT_NE(p, nullptr);
  if (len > 0)
    memcpy(p, in.data(), len);
  LLVMFuzzerTestOneInput(p, len);
  free(p);
}

// The test is named after the entry (KOVA_FUZZ_SUITE), so that the
// replays of several entries have distinct test names.
#define KOVA_FUZZ_TEST(suite, name) TEST(suite, name)
KOVA_FUZZ_TEST(KOVA_FUZZ_SUITE, CorpusReplay)
{
  auto files = readFuzzCorpus(KOVA_FUZZ_CORPUS);
  ASSERT_FALSE(files.empty()) << "no corpus in " << KOVA_FUZZ_CORPUS;
  // Small values too: a length byte set to 8 or 32 makes a record that
  // still fits its message but is shorter than its kind needs.
  const uint8_t values[] = {0x00, 0x01, 0x08, 0x20, 0x7F, 0x80, 0xFF};
  for (const auto &[f, in] : files)
  {
    SCOPED_TRACE(f);
    ASSERT_LE(in.size(), 4096u) << "corpus files are kept small";
    for (size_t len = 0; len <= in.size(); len++)
      runOne(in, len);
    for (size_t i = 0; i < in.size(); i++)
      for (uint8_t v : values)
      {
        std::vector<uint8_t> m = in;
        m[i] = v;
        runOne(m, m.size());
      }
  }
}

}  // namespace
