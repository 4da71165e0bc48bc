// The range limits ("cuts") of the request-size and latency histograms:
// the text after a histogram request's "nr" turned into two vectors in the
// shared segment, default vectors copied, and a vector installed in a
// histogram control.  A list gives count 0 (keep the current cuts, no
// vector), -1 (use the defaults, no vector) or a positive count with its
// vector.  Size cuts are bytes, latency cuts tenths of a millisecond.
#ifndef QX_PMON_BXPMONRANGES_H
#define QX_PMON_BXPMONRANGES_H

#include <stdint.h>

#include <string>

#include "qx/classes/basic/Errno.h"

// The most cuts a list may have, for the node and the disk histograms:
// 15 each until "moreRanges" changes all four, up to
// BxpmonRanges_AbsoluteMaximum.
const int BxpmonRanges_AbsoluteMaximum = 100;
extern int BxpmonRequestRanges_Maximum;
extern int BxpmonLatencyRanges_Maximum;
extern int BxpmonRequestRanges_PerDisk_Maximum;
extern int BxpmonLatencyRanges_PerDisk_Maximum;

// Both lists of `text`: 0, 12 (no room for a vector) or 22.  After a
// failure nothing stays allocated and both counts are 0.
[[nodiscard]] Errno bxpmonDigestRangeStrings(const char *text, uint64_t **sizeVecP, int *nSizeP,
                                             uint64_t **latencyVecP, int *nLatencyP);
// Splits `text` into its first two blank-separated words; a missing or
// empty second word is "=".  22 when the text is only white space.
[[nodiscard]] Errno bxpmonParseRangeStrings(const char *text, std::string *firstP, std::string *secondP);
// One list of cuts separated by ";" (one trailing ";" allowed): 0, 12 or
// 22; the cuts must rise strictly.
[[nodiscard]] Errno bxpmonParseRanges(const char *list, uint64_t **vecP, int *nP, bool latency);
// The cut in [startP, endP) into vecP[index]: 0 or 22.
[[nodiscard]] Errno bxpmonParseOneRangeValue(const char *startP, const char *endP, uint64_t *vecP, int index,
                                             bool latency);
// A shared-segment copy of n cuts; null when the pool is exhausted.
uint64_t *bxpmon_copyVec(const uint64_t *srcP, int n);
// The cuts of an "nr" request, between their parse and their installation.
struct BxpmonNewRanges
{
  uint64_t *sizeVec = nullptr;
  uint64_t *latVec = nullptr;
  int nSize = 0;  // as bxpmonDigestRangeStrings gives them
  int nLat = 0;
  // Frees what was not installed.
  void drop();
  // Copies the defaults for a list that asked for them (count -1): false
  // without room, the vectors then dropped.
  bool takeDefaults(const uint64_t *sizeDefaults, int nSizeDefaults, const uint64_t *latDefaults,
                    int nLatDefaults);
};
// The request's data parsed and bounded: 0 with cuts to install, -1 when
// both lists keep the current cuts (nothing allocated), else the answer's
// code with nothing allocated: 216 without data, 12 or 22 from the parse,
// 22 for more cuts than a list may have (the disk histograms' maxima with
// `perDisk`).
int bxpmonTakeNewRanges(const char *data, BxpmonNewRanges *rP, bool perDisk);
// Stores the new vector and count in place of the control's, then frees
// the vector replaced.  The caller holds the histogram-operation flag.
void bxpmonInstallRanges(uint64_t *newVecP, int newCount, uint32_t *ctlVecWordP, int32_t *ctlCountP);

#endif
