#include "qx/pmon/BxpmonHistResponse.h"

#include <stdio.h>

#include "qx/disk/BxpmonHistogram.h"
#include "qx/disk/Disk.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/nsd/NsdServer.h"
#include "qx/pmon/BxpmonIoStats.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// " <sub>[ <data>]" as the answers show the request: the subcommand
// directly, a blank only when data follow.
std::string requestWords(const char *sub, const char *data)
{
  std::string s = sub != nullptr ? sub : "";
  if (data != nullptr)
    s += std::string(" ") + data;
  return s;
}

std::string header(const char *request, const char *sub, const char *data, const BxpmonNodeNugget &me,
                   const BxpmonDiskId *diskP, int code)
{
  uint32_t sec, usec;
  bxpmon_TOD(&sec, &usec);
  char text[EEReply::kMaxLine];
  (void)snprintf(text, sizeof text, "_bxpmon::%s_ _n_ %s _nn_ %s _req_ %s _rc_ %d _t_ %u _tu_ %u%s", request,
                 me.addr, me.name, requestWords(sub, data).c_str(), code, sec, usec,
                 diskP != nullptr ? diskP->text().c_str() : "");
  return text;
}

// The bounds of range i of n cuts: the cut before it plus one (0 for the
// first) and its own cut (0 for the last, unbounded range).
void bounds(const uint64_t *cuts, int nCuts, int i, uint64_t *loP, uint64_t *hiP)
{
  *loP = i == 0 ? 0 : cuts[i - 1] + 1;
  *hiP = i < nCuts ? cuts[i] : 0;
}

float tenthsToMs(uint64_t tenths)
{
  return static_cast<float>(tenths) / 10.0f;
}

template <typename Fn>
Errno eachRange(const BxpmonRequestSizeRange &h, bool all, Fn line)
{
  const uint64_t *cuts = h.cuts.get();
  const int nCuts = h.nRanges - 1;
  for (int i = 0; i < h.nRanges; i++)
  {
    const BxpmonLatencyRange *l = h.getLatency(i);
    uint64_t total = 0;
    for (int j = 0; l != nullptr && j < l->nRanges; j++)
      total += l->getCount(j);
    if (!all && h.getCount(i) == 0)
      continue;
    uint64_t lo, hi;
    bounds(cuts, nCuts, i, &lo, &hi);
    Errno err = line(lo, hi, total, nullptr, 0);
    for (int j = 0; err == E_OK && l != nullptr && j < l->nRanges; j++)
    {
      if (!all && l->getCount(j) == 0)
        continue;
      uint64_t llo, lhi;
      bounds(l->cuts.get(), l->nRanges - 1, j, &llo, &lhi);
      const uint64_t b[2] = {llo, lhi};
      err = line(lo, hi, l->getCount(j), b, 1);
    }
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

}  // namespace

std::string BxpmonDiskId::text() const
{
  if (diskP == nullptr)
    return "";
  if (sgP != nullptr)
    return std::string(" _cl_ ") + bxpmonClusterNameOf(sgP) + " _fs_ " + sgP->getFullName() + " _d_ " +
           diskP->getName();
  const char *nsdName = nsdDiskP != nullptr && nsdDiskP->config != nullptr && nsdDiskP->config->name != nullptr ? nsdDiskP->config->name : "";
  return std::string("  _dev_ ") + diskP->getName() + " _d_ " + nsdName;
}

std::string BxpmonDiskId::filterName() const
{
  if (sgP == nullptr && nsdDiskP != nullptr && nsdDiskP->config != nullptr && nsdDiskP->config->name != nullptr)
    return nsdDiskP->config->name;
  return diskP != nullptr ? diskP->getName() : "";
}

Errno histogramSimpleResponse(const char *request, const char *sub, const char *data, const BxpmonNodeNugget &me,
                              int code, EEReply *replyP)
{
  return replyP->add("%s\n", header(request, sub, data, me, nullptr, code).c_str()) == E_OK ? E_OK : E_NOMEM;
}

Errno diskHistogramSimpleResponse(const char *request, const char *sub, const char *data,
                                  const BxpmonNodeNugget &me, const BxpmonDiskId &disk, int code, EEReply *replyP)
{
  return replyP->add("%s\n", header(request, sub, data, me, &disk, code).c_str()) == E_OK ? E_OK : E_NOMEM;
}

Errno bxpmonHistogramListing(const BxpmonRequestSizeRange &h, const char *request, const char *sub,
                             const char *data, const BxpmonDiskId *diskP, const char *kind,
                             const BxpmonNodeNugget &me, EEReply *replyP)
{
  if (replyP->add("%s _k_ %s\n", header(request, sub, data, me, diskP, 0).c_str(), kind) != E_OK)
    return E_NOMEM;
  return eachRange(h, false, [&](uint64_t lo, uint64_t hi, uint64_t n, const uint64_t *l, int) {
    Errno err = l == nullptr ? replyP->add("_R_ %lld %lld _NR_ %llu\n", static_cast<long long>(lo),
                                           static_cast<long long>(hi), static_cast<unsigned long long>(n))
                             : replyP->add("_L_ %.1f %.1f _NL_ %llu\n", static_cast<double>(tenthsToMs(l[0])),
                                           static_cast<double>(tenthsToMs(l[1])), static_cast<unsigned long long>(n));
    return err == E_OK ? E_OK : E_NOMEM;
  });
}

Errno bxpmonHistogramPatternLines(const BxpmonRequestSizeRange &h, const char *request, const char *sub,
                                  const char *data, const BxpmonDiskId *diskP, const char *kind,
                                  const BxpmonNodeNugget &me, EEReply *replyP)
{
  if (replyP->add("%s _k_ %s\n", header(request, sub, data, me, diskP, 0).c_str(), kind) != E_OK)
    return E_NOMEM;
  return eachRange(h, true, [&](uint64_t lo, uint64_t hi, uint64_t, const uint64_t *l, int) {
    Errno err = l == nullptr ? replyP->add("_R_ %lld %lld\n", static_cast<long long>(lo), static_cast<long long>(hi))
                             : replyP->add("_L_ %.1f %.1f\n", static_cast<double>(tenthsToMs(l[0])),
                                           static_cast<double>(tenthsToMs(l[1])));
    return err == E_OK ? E_OK : E_NOMEM;
  });
}
