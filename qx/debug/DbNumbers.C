// The debugger's number parsers (DbNumbers.h).
#include "qx/debug/DbNumbers.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include "qx/stripe/StripeGroup.h"

namespace {

// The value of tok in base 16 after a "0x" prefix, else base 10; false
// when no digit begins the number, or with `whole` when anything follows
// it.  Leading blanks and a sign are taken as the standard conversions
// take them.
bool parse(const char *tok, bool hexAllowed, long long *valP, bool whole = false)
{
  if (tok == nullptr)
    return false;
  const char *p = tok;
  int base = 10;
  if (hexAllowed && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
  {
    p += 2;
    base = 16;
  }
  char *end = nullptr;
  errno = 0;
  long long v = base == 16 ? static_cast<long long>(strtoull(p, &end, 16)) : strtoll(p, &end, 10);
  if (end == p || errno == ERANGE || (whole && *end != '\0'))
    return false;
  *valP = v;
  return true;
}

}  // namespace

bool getInt(const char *tok, int *valP)
{
  long long v = 0;
  if (!parse(tok, true, &v))
    return false;
  // Hexadecimal words name bit patterns: 0xFFFFFFFF is -1.
  if (tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X'))
  {
    if (static_cast<unsigned long long>(v) > UINT32_MAX)
      return false;
    *valP = static_cast<int>(static_cast<uint32_t>(v));
    return true;
  }
  if (v < INT_MIN || v > INT_MAX)
    return false;
  *valP = static_cast<int>(v);
  return true;
}

bool getInt64(const char *tok, int64_t *valP)
{
  long long v = 0;
  if (!parse(tok, true, &v))
    return false;
  *valP = v;
  return true;
}

bool getDelta64(const char *tok, int64_t *valP, unsigned *relativeP)
{
  if (tok == nullptr)
    return false;
  unsigned rel = tok[0] == '+' || tok[0] == '-';
  long long v = 0;
  // A value written into metadata is taken whole: "0x10" or "12k" would
  // otherwise store 0 or 12 without a word.
  if (!parse(tok[0] == '+' ? tok + 1 : tok, false, &v, true))
    return false;
  *valP = v;
  *relativeP = rel;
  return true;
}

bool getDelta(const char *tok, int *valP, unsigned *relativeP)
{
  int64_t v = 0;
  unsigned rel = 0;
  if (!getDelta64(tok, &v, &rel) || v < INT_MIN || v > INT_MAX)
    return false;
  *valP = static_cast<int>(v);
  *relativeP = rel;
  return true;
}

int getPoolId(StripeGroup *sgP, int value)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (d.curFmtVersion <= 900)
    return value == 0 ? 0 : -1;
  const int slot = value & 0xFFFF;
  if (d.poolDataP != nullptr && slot < d.maxSGPoolItems && d.poolDataP[slot].poolId == value &&
      d.poolDataP[slot].poolStatus != PoolNotInUse)
    return value;
  if (d.poolDataP != nullptr && value >= 0 && value < d.maxSGPoolItems &&
      d.poolDataP[value].poolStatus != PoolNotInUse)
    return d.poolDataP[value].poolId;
  return -1;
}
