#include "qx/nsd/NsdId.h"

#include <stdio.h>

char *NsdId::toHex(char *buf) const
{
  snprintf(buf, 17, "%02X%02X%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  return buf;
}

char *NsdId::toColon(char *buf) const
{
  snprintf(buf, 18, "%02X%02X%02X%02X:%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  return buf;
}

bool NsdId::parse(const char *text)
{
  unsigned int hi = 0, lo = 0;
  int end = 0;
  if (text == nullptr || sscanf(text, "%8x %8x %n", &hi, &lo, &end) != 2 || end <= 0)
    return false;
  // Nothing may follow the two groups: an identifier of more digits
  // would otherwise name whichever disk its first sixteen name.
  if (text[end] != '\0')
    return false;
  uint32_t w[2] = {hi, lo};
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 4; j++)
      b[i * 4 + j] = static_cast<uint8_t>(w[i] >> (24 - 8 * j));
  return true;
}
