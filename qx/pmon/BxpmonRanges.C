#include "qx/pmon/BxpmonRanges.h"

#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include "qx/disk/BxpmonHistogram.h"

namespace {

bool isWhite(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A latency in milliseconds read in the C locale whatever the daemon's
// environment says: a comma is never the decimal point here.
double parseCDouble(const char *s, char **endP)
{
  static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  if (cLocale == static_cast<locale_t>(nullptr))
    return strtod(s, endP);
  locale_t old = uselocale(cLocale);
  double v = strtod(s, endP);
  uselocale(old);
  return v;
}

}  // namespace

Errno bxpmonParseRangeStrings(const char *text, std::string *firstP, std::string *secondP)
{
  if (text == nullptr)
    return 22;
  while (isWhite(*text))
    text++;
  if (*text == '\0')
    return 22;
  const std::string copy(text);
  // Only a blank ends a word; a tab inside the first word stays in it.
  size_t end1 = copy.find(' ');
  *firstP = copy.substr(0, end1);
  secondP->clear();
  if (end1 != std::string::npos)
  {
    size_t start2 = end1 + 1;
    while (start2 < copy.size() && isWhite(copy[start2]))
      start2++;
    size_t end2 = copy.find(' ', start2);
    *secondP = copy.substr(start2, end2 == std::string::npos ? std::string::npos : end2 - start2);
  }
  if (secondP->empty())
    secondP->push_back('=');
  return E_OK;
}

Errno bxpmonParseOneRangeValue(const char *startP, const char *endP, uint64_t *vecP, int index, bool latency)
{
  if (startP >= endP)
    return 22;
  // The piece alone, so that the number cannot run into the next one.
  std::string piece(startP, static_cast<size_t>(endP - startP));
  const char *s = piece.c_str();
  char *after = nullptr;
  errno = 0;
  if (latency)
  {
    double ms = parseCDouble(s, &after);
    if (after == s || errno == ERANGE || !(ms > 0) || *after != '\0' || ms * 10 >= 18446744073709551615.0)
      return 22;
    uint64_t tenths = static_cast<uint64_t>(ms * 10);
    if (tenths < 1)
      return 22;
    vecP[index] = tenths;
    return E_OK;
  }
  long long v = strtoll(s, &after, 0);
  if (after == s)
    return 22;
  // Read as a signed 32-bit number: anything larger counts as the largest.
  if (v > 2147483647LL || (errno == ERANGE && v > 0))
    v = 2147483647LL;
  if (v < 1)
    return 22;
  uint64_t value = static_cast<uint64_t>(v);
  if (*after != '\0')
  {
    if (after[1] != '\0')
      return 22;
    if (*after == 'K' || *after == 'k')
      value *= 1024;
    else if (*after == 'M' || *after == 'm')
      value *= 1048576;
    else
      return 22;
  }
  vecP[index] = value;
  return E_OK;
}

Errno bxpmonParseRanges(const char *list, uint64_t **vecP, int *nP, bool latency)
{
  *vecP = nullptr;
  *nP = 0;
  const size_t len = strlen(list);
  int seps = 0;
  for (size_t i = 0; i < len; i++)
    seps += list[i] == ';' ? 1 : 0;
  const char *lastSep = strrchr(list, ';');
  const bool trailing = lastSep != nullptr && lastSep[1] == '\0';
  const int n = trailing ? seps : seps + 1;
  if (n < 1)
    return 22;
  auto *vec = static_cast<uint64_t *>(bxpmon_sharedMalloc(sizeof(uint64_t) * static_cast<size_t>(n)));
  if (vec == nullptr)
    return 12;
  const char *p = list;
  for (int i = 0; i < n; i++)
  {
    const char *sep = strchr(p, ';');
    const char *end = sep != nullptr ? sep : list + len;
    if (bxpmonParseOneRangeValue(p, end, vec, i, latency) != E_OK || (i > 0 && vec[i] <= vec[i - 1]))
    {
      bxpmon_sharedFree(vec);
      return 22;
    }
    p = sep != nullptr ? sep + 1 : end;
  }
  *vecP = vec;
  *nP = n;
  return E_OK;
}

Errno bxpmonDigestRangeStrings(const char *text, uint64_t **sizeVecP, int *nSizeP, uint64_t **latencyVecP,
                               int *nLatencyP)
{
  *sizeVecP = *latencyVecP = nullptr;
  *nSizeP = *nLatencyP = 0;
  std::string words[2];
  Errno err = bxpmonParseRangeStrings(text, &words[0], &words[1]);
  if (err != E_OK)
    return err;
  uint64_t **vecs[2] = {sizeVecP, latencyVecP};
  int *counts[2] = {nSizeP, nLatencyP};
  for (int i = 0; i < 2; i++)
  {
    if (words[i] == "=")
      continue;
    if (words[i] == "*")
    {
      *counts[i] = -1;
      continue;
    }
    err = bxpmonParseRanges(words[i].c_str(), vecs[i], counts[i], i == 1);
    if (err != E_OK)
    {
      bxpmon_sharedFree(*sizeVecP);
      *sizeVecP = nullptr;
      *nSizeP = *nLatencyP = 0;
      return err;
    }
  }
  return E_OK;
}

uint64_t *bxpmon_copyVec(const uint64_t *srcP, int n)
{
  if (n < 1)
    return nullptr;
  auto *p = static_cast<uint64_t *>(bxpmon_sharedMalloc(sizeof(uint64_t) * static_cast<size_t>(n)));
  if (p != nullptr)
    memcpy(p, srcP, sizeof(uint64_t) * static_cast<size_t>(n));
  return p;
}

void bxpmonInstallRanges(uint64_t *newVecP, int newCount, uint32_t *ctlVecWordP, int32_t *ctlCountP)
{
  BxpmonXPtr<uint64_t> old{*ctlVecWordP};
  BxpmonXPtr<uint64_t> now{0};
  now.set(newVecP);
  *ctlVecWordP = now.w;
  *ctlCountP = newCount;
  bxpmon_sharedFree(old.get());
}

void BxpmonNewRanges::drop()
{
  bxpmon_sharedFree(sizeVec);
  bxpmon_sharedFree(latVec);
  sizeVec = latVec = nullptr;
}

bool BxpmonNewRanges::takeDefaults(const uint64_t *sizeDefaults, int nSizeDefaults, const uint64_t *latDefaults,
                                   int nLatDefaults)
{
  if (nSize < 0 && (nSize = nSizeDefaults, sizeVec = bxpmon_copyVec(sizeDefaults, nSize)) == nullptr)
  {
    drop();
    return false;
  }
  if (nLat < 0 && (nLat = nLatDefaults, latVec = bxpmon_copyVec(latDefaults, nLat)) == nullptr)
  {
    drop();
    return false;
  }
  return true;
}

int BxpmonRequestRanges_Maximum = 15;
int BxpmonLatencyRanges_Maximum = 15;
int BxpmonRequestRanges_PerDisk_Maximum = 15;
int BxpmonLatencyRanges_PerDisk_Maximum = 15;

int bxpmonTakeNewRanges(const char *data, BxpmonNewRanges *rP, bool perDisk)
{
  if (data == nullptr)
    return 216;
  Errno err = bxpmonDigestRangeStrings(data, &rP->sizeVec, &rP->nSize, &rP->latVec, &rP->nLat);
  if (err != E_OK)
    return err;
  if (rP->nSize == 0 && rP->nLat == 0)
    return -1;
  const int maxSize = __atomic_load_n(perDisk ? &BxpmonRequestRanges_PerDisk_Maximum : &BxpmonRequestRanges_Maximum,
                                      __ATOMIC_RELAXED);
  const int maxLat = __atomic_load_n(perDisk ? &BxpmonLatencyRanges_PerDisk_Maximum : &BxpmonLatencyRanges_Maximum,
                                     __ATOMIC_RELAXED);
  if (rP->nSize > maxSize || rP->nLat > maxLat)
  {
    rP->drop();
    return 22;
  }
  return 0;
}
