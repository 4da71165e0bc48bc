// Fuzz target of the file system descriptor decoder: any bytes given to
// readFromBuf must end in a result, never in a read past the buffer or a
// crash.  Built as a libFuzzer target with clang (KOVA_LIBFUZZER); with
// other compilers the same entry is driven by the replay test below over
// the golden image, every truncation of it and a fixed set of mutations.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/stripe/StripeGroupDesc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1u << 20))
    return 0;
  // An exact-size copy: a read past the end is an address error.
  char *buf = static_cast<char *>(malloc(size > 0 ? size : 1));
  if (size > 0)
    memcpy(buf, data, size);
  // Sealed images reach the walk: a matching checksum is written in when
  // the header claims a size inside the buffer.
  if (size >= (size_t)SGDescHeaderSize && (data[12] & 1) != 0)
  {
    uint32_t total = LoadBe32(buf + 8);
    if (total <= size)
      StoreBe32(buf + 12, CalcChecksum(buf, (int)total, SGDescHeader::checksumOffset));
  }
  StripeGroupDesc d;
  int consumed = 0;
  Errno err = d.readFromBuf(buf, (int)size, &consumed, -1, nullptr);
  if (err == E_OK && (consumed < SGDescHeaderSize || consumed > (int)size))
    abort();
  d.recycle();
  free(buf);
  return 0;
}

#ifndef KOVA_LIBFUZZER
#include <gtest/gtest.h>

#include <vector>

#include "qx/stripe/tests/sgDescGolden.h"

namespace {

TEST(SGDescFuzzReplay, GoldenTruncationsAndMutations)
{
  std::vector<uint8_t> img = sgDescGoldenBytes();
  img[12] |= 1;  // let the target seal every case
  for (size_t len = 0; len <= img.size(); len++)
  {
    std::vector<uint8_t> cut(img.begin(), img.begin() + len);
    if (len >= 12)
      StoreBe32(cut.data() + 8, (uint32_t)len);
    LLVMFuzzerTestOneInput(cut.data(), cut.size());
  }
  // Every byte of the image set to a few hostile values, one at a time.
  const uint8_t values[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  for (size_t i = 0; i < img.size(); i++)
    for (uint8_t v : values)
    {
      if (i == 12)
        continue;
      std::vector<uint8_t> m = img;
      m[i] = v;
      LLVMFuzzerTestOneInput(m.data(), m.size());
    }
}

}  // namespace
#endif
