// The directory inode prefetch's count of a directory's lookups in its
// four most recent lookup streams (see InodePrefetch.h).
#include <stdint.h>

#include "qx/fs/InodePrefetch.h"
#include "qx/fs/metadata/FileMetadata.h"

namespace {

double seconds(uint32_t secs, uint32_t nsecs)
{
  return secs + nsecs / 1e9;
}

double lastLookup(const InodeLookupStream &s)
{
  return s.lastLookupSecs + s.lastLookupMsecs / 1e3;
}

void stampStream(InodeLookupStream *sP, const HiResTime &now)
{
  sP->lastLookupSecs = now.tv_sec;
  sP->lastLookupMsecs = static_cast<uint16_t>((now.tv_nsec % 1000000000u) / 1000000u);
}

void startStream(InodeLookupStream *sP, int32_t blk, const HiResTime &now)
{
  sP->dirBlock = blk;
  sP->nLookups = 1;
  stampStream(sP, now);
}

}  // namespace

bool ipsCountLookup(InodeFetchStats *statsP, int32_t blk, const HiResTime &now)
{
  InodeLookupStream *s = statsP->streams;
  if (s[0].dirBlock != blk)
  {
    int found = -1;
    int oldest = 0;
    for (int i = 1; i < 4 && found < 0; i++)
    {
      if (s[i].dirBlock == blk)
        found = i;
      else if (lastLookup(s[i]) < lastLookup(s[oldest]))
        oldest = i;
    }
    if (found < 0)
    {
      // A new block: the least recent stream makes room for it.
      s[oldest] = s[0];
      startStream(&s[0], blk, now);
      return false;
    }
    const InodeLookupStream t = s[0];
    s[0] = s[found];
    s[found] = t;
  }
  if (seconds(now.tv_sec, now.tv_nsec) - lastLookup(s[0]) <= kInodePrefetchWindow)
  {
    if (s[0].nLookups < INT16_MAX)
      s[0].nLookups++;
  }
  else
    s[0].nLookups = 1;
  stampStream(&s[0], now);
  return s[0].nLookups >= kInodePrefetchLookups;
}
