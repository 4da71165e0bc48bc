// The answer lines of the histogram requests: the simple answer of a node
// or disk histogram request, a disk's identification, and the listing and
// pattern of one request-size histogram.
#ifndef QX_PMON_BXPMONHISTRESPONSE_H
#define QX_PMON_BXPMONHISTRESPONSE_H

#include <string>

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/BxpmonNodeNugget.h"
#include "qx/pmon/exporter/EEReply.h"

class Disk;
class NsdServerDisk;
class StripeGroup;
class BxpmonRequestSizeRange;
class Bxpmon_HistogramControl;

// Which disk an answer is about: with a stripe group " _cl_ <cluster>
// _fs_ <fs> _d_ <disk>", for a served disk "  _dev_ <disk object> _d_
// <NSD name>"; empty for the node histograms.
struct BxpmonDiskId
{
  StripeGroup *sgP = nullptr;
  NsdServerDisk *nsdDiskP = nullptr;
  Disk *diskP = nullptr;
  // The text after the time fields (begins with a blank), "" for none.
  std::string text() const;
  // The name a disk filter compares: the NSD name of a served disk.
  std::string filterName() const;
};

// "_bxpmon::<req>_ _n_ .. _nn_ .. _req_ <sub>[ <data>] _rc_ <code> _t_ ..
// _tu_ .." and, for a disk, its identification.
[[nodiscard]] Errno histogramSimpleResponse(const char *request, const char *sub, const char *data,
                                            const BxpmonNodeNugget &me, int code, EEReply *replyP);
[[nodiscard]] Errno diskHistogramSimpleResponse(const char *request, const char *sub, const char *data,
                                                const BxpmonNodeNugget &me, const BxpmonDiskId &disk, int code,
                                                EEReply *replyP);

// One histogram request on a control, and its simple answer.
struct BxpmonHistCtx
{
  Bxpmon_HistogramControl *ctlP;
  const char *request;
  const char *sub;
  const char *data;
  const BxpmonNodeNugget &me;
  EEReply *replyP;

  Errno answer(int code) const { return histogramSimpleResponse(request, sub, data, me, code, replyP); }
  // Answers `code` and returns `ret`, or 12 when the answer found no room.
  Errno answerReturning(int code, Errno ret) const { return answer(code) != E_OK ? E_NOMEM : ret; }
};

// The listing of one histogram ("s"): its header with kind "r" or "w",
// then every size range counted with its counted latency ranges.  0 or 12.
[[nodiscard]] Errno bxpmonHistogramListing(const BxpmonRequestSizeRange &h, const char *request, const char *sub,
                                           const char *data, const BxpmonDiskId *diskP, const char *kind,
                                           const BxpmonNodeNugget &me, EEReply *replyP);
// The pattern of one histogram ("p"): the header, then every size range
// and its latency ranges, counted or not.  0 or 12.
[[nodiscard]] Errno bxpmonHistogramPatternLines(const BxpmonRequestSizeRange &h, const char *request,
                                                const char *sub, const char *data, const BxpmonDiskId *diskP,
                                                const char *kind, const BxpmonNodeNugget &me, EEReply *replyP);

#endif
