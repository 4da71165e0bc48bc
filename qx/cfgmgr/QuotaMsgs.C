// The records, layouts and views of the quota service (see QuotaMsgs.h).
#include "qx/cfgmgr/QuotaMsgs.h"

#include <string.h>

#include "qx/classes/qxcomm/RpcContext.h"

namespace {

// A record's fields in order, one letter each: 'w' a 32-bit integer, 'W' a
// 64-bit one, 'b' a Boolean, 'p' a word left as it is, 's' a sockaddr_in.
constexpr size_t fieldBytes(const char *f)
{
  size_t n = 0;
  for (; *f != '\0'; f++)
    n += *f == 'W' ? 8 : *f == 's' ? sizeof(sockaddr_in) : 4;
  return n;
}

constexpr const char ShareFields[] = "wwWWww";
constexpr const char InfoFields[] = "WWWWwwwwwwww";
constexpr const char RevokeFields[] = "wwbw";
constexpr const char OnOffFields[] = "www";
constexpr const char CheckDiffFields[] = "wwWWww";
constexpr const char StartCltFields[] = "bbbbbbwwbwbbb";
constexpr const char CheckOnOffFields[] = "bbbbbb";
constexpr const char CheckStepFields[] = "w";
constexpr const char DefCltFields[] = "wb";
constexpr const char QuOnOffFields[] = "wwwww";
constexpr const char DefQuOnOffFields[] = "wwwwwwb";
constexpr const char QuListFields[] = "wwwwwww";
constexpr const char IdListFields[] = "www";
constexpr const char QuReportFields[] = "wwwwwwww";
constexpr const char QuEditFields[] = "wwwwwwwp";
constexpr const char RepFields[] = "wwwwwwbbbbbb";

static_assert(fieldBytes(ShareFields) == sizeof(QuotaShare));
static_assert(fieldBytes(InfoFields) == sizeof(QuotaInfo));
static_assert(fieldBytes(RevokeFields) == sizeof(QuRevokeRequest));
static_assert(fieldBytes(OnOffFields) == sizeof(OnOffReply));
static_assert(fieldBytes(CheckDiffFields) == sizeof(QCheckDiff));
static_assert(fieldBytes(StartCltFields) == sizeof(StartQuotaCltReply));
static_assert(fieldBytes(CheckOnOffFields) == sizeof(CheckQuotaOnOffReply));
static_assert(fieldBytes(CheckStepFields) == sizeof(onlineQuotacheckMsg));
static_assert(fieldBytes(DefCltFields) == sizeof(FlagsDefClt));
static_assert(fieldBytes(QuOnOffFields) == sizeof(FlagsQuOnOff));
static_assert(fieldBytes(DefQuOnOffFields) == sizeof(FlagsDefQuOnOff));
static_assert(fieldBytes(QuListFields) == sizeof(FlagsQuList));
static_assert(fieldBytes(IdListFields) == sizeof(IdQuList));
static_assert(fieldBytes(QuReportFields) == sizeof(FlagsQuReport));
static_assert(fieldBytes(QuEditFields) == sizeof(FlagsQuEdit));
static_assert(fieldBytes(RepFields) == sizeof(RepReply));

void convertFields(char *p, const char *f)
{
  for (; *f != '\0'; f++)
  {
    switch (*f)
    {
      case 'W':
        swap64At(p);
        p += 8;
        continue;
      case 's':
        cnvsockaddr_in(p);
        p += sizeof(sockaddr_in);
        continue;
      case 'b':
      {
        uint32_t w;
        memcpy(&w, p, sizeof w);
        w = w != 0 ? 1 : 0;
        memcpy(p, &w, sizeof w);
        break;
      }
      case 'w':
        swap32At(p);
        break;
      default:  // 'p'
        break;
    }
    p += 4;
  }
}

// The fields of each part, indexed by QuPart.
const char *const PartFields[] = {
    "",           "w",          "b",           "p",          "s",          ShareFields,     InfoFields,
    RevokeFields, OnOffFields,  CheckDiffFields, StartCltFields, CheckOnOffFields, CheckStepFields, DefCltFields,
    QuOnOffFields, DefQuOnOffFields, QuListFields, IdListFields, QuReportFields, QuEditFields, RepFields,
};
static_assert(sizeof(PartFields) / sizeof(PartFields[0]) == static_cast<size_t>(QuPart::Rep) + 1);

const char *fieldsOf(QuPart p)
{
  return PartFields[static_cast<size_t>(p)];
}

size_t partLen(QuPart p)
{
  return fieldBytes(fieldsOf(p));
}

using P = QuPart;

constexpr QuMsgLayout L(P a = P::None, P b = P::None, P c = P::None, P d = P::None)
{
  return QuMsgLayout{{a, b, c, d, P::None, P::None}, P::None, {-1, -1, -1}};
}

constexpr QuMsgLayout withArray(QuMsgLayout l, P element, int c0, int c1 = -1, int c2 = -1)
{
  l.element = element;
  l.countAt[0] = c0;
  l.countAt[1] = c1;
  l.countAt[2] = c2;
  return l;
}

const QuMsgLayout RequestLayouts[QuotaNTypes] = {
    L(P::Share),                                              // 0 request share
    L(P::Share),                                              // 1 update usage (a shadow record may follow)
    L(P::Share),                                              // 2 relinquish
    L(P::Share),                                              // 3 prefetch share
    L(),                                                      // 4 query manager
    L(P::Share),                                              // 5 end client (a shadow record may follow)
    L(P::Word),                                               // 6 quota on: the type
    L(P::Word),                                               // 7 quota off: the type
    L(P::Revoke),                                             // 8 revoke
    L(P::Word, P::Word),                                      // 9 want update: type, id
    L(P::Share, P::Bool),                                     // 10 reply prefetch
    L(),                                                      // 11
    L(),                                                      // 12
    L(P::CheckStep),                                          // 13 online check (step 1: two more words)
    L(P::QuOnOff),                                            // 14
    L(P::QuOnOff),                                            // 15
    L(P::QuList, P::IdList),                                  // 16
    L(P::QuReport),                                           // 17
    L(P::QuEdit, P::Info),                                    // 18
    L(P::Word, P::SockAddr, P::Word),                         // 19 check: pid, call-back address, verbose
    L(P::Word, P::Word, P::Word),                             // 20 check position
    L(P::Share, P::Share),                                    // 21 shadow update
    L(),                                                      // 22
    withArray(L(P::Word, P::Bool), P::Share, 0),              // 23 client sync
    L(P::Word, P::Word, P::Word),                             // 24 replace inodes (a name text follows)
    L(P::DefClt),                                             // 25
    L(P::DefQuOnOff),                                         // 26
    L(P::QuEdit, P::Info),                                    // 27
    L(),                                                      // 28
};

const QuMsgLayout ReplyLayouts[QuotaNTypes] = {
    L(P::Share, P::Bool),                                     // 0
    L(), L(), L(),                                            // 1 to 3
    L(P::StartClt),                                           // 4
    L(),                                                      // 5
    withArray(L(P::Word), P::Share, 0),                       // 6 the node's shares
    L(),                                                      // 7
    L(P::Share),                                              // 8
    L(P::Share),                                              // 9
    L(P::Word),                                               // 10
    L(), L(), L(),                                            // 11 to 13
    L(P::OnOff),                                              // 14
    L(P::OnOff),                                              // 15
    L(P::OnOff, P::Info, P::Info, P::Info),                   // 16
    withArray(L(P::Rep), P::Info, 12, 16, 20),                // 17 users, groups, filesets
    L(P::Word),                                               // 18
    withArray(L(P::Word, P::Bool, P::Word, P::Pad), P::CheckDiff, 8),  // 19
    L(P::Word, P::Word, P::Word),                             // 20
    L(),                                                      // 21
    L(P::Word, P::CheckOnOff),                                // 22
    L(),                                                      // 23
    L(P::Word),                                               // 24
    L(),                                                      // 25
    L(P::OnOff),                                              // 26
    L(P::Word),                                               // 27
    L(P::Word),                                               // 28
};

const QuMsgLayout NoLayout = L();

}  // namespace

const QuMsgLayout QuotaSecondShareLayout = L(P::Share);
const QuMsgLayout QuotaCheckRegionLayout = L(P::Word, P::Word);

void cnvQuotaShare(char *p) { convertFields(p, ShareFields); }
void cnvQuotaInfo(char *p) { convertFields(p, InfoFields); }
void cnvQuRevokeRequest(char *p) { convertFields(p, RevokeFields); }
void cnvOnOffReply(char *p) { convertFields(p, OnOffFields); }
void cnvQCheckDiff(char *p) { convertFields(p, CheckDiffFields); }
void cnvStartQuotaCltReply(char *p) { convertFields(p, StartCltFields); }
void cnvCheckQuotaOnOffReply(char *p) { convertFields(p, CheckOnOffFields); }
void cnvonlineQuotacheckMsg(char *p) { convertFields(p, CheckStepFields); }
void cnvFlagsDefClt(char *p) { convertFields(p, DefCltFields); }
void cnvFlagsQuOnOff(char *p) { convertFields(p, QuOnOffFields); }
void cnvFlagsDefQuOnOff(char *p) { convertFields(p, DefQuOnOffFields); }
void cnvFlagsQuList(char *p) { convertFields(p, QuListFields); }
void cnvIdQuList(char *p) { convertFields(p, IdListFields); }
void cnvFlagsQuReport(char *p) { convertFields(p, QuReportFields); }
void cnvFlagsQuEdit(char *p) { convertFields(p, QuEditFields); }
void cnvRepReply(char *p) { convertFields(p, RepFields); }

void cnvsockaddr_in(char *p)
{
  sa_family_t family = AF_INET;
  memcpy(p + offsetof(sockaddr_in, sin_family), &family, sizeof family);
}

const QuMsgLayout &quotaRequestLayout(int type)
{
  return type >= 0 && type < QuotaNTypes ? RequestLayouts[type] : NoLayout;
}

const QuMsgLayout &quotaReplyLayout(int type)
{
  return type >= 0 && type < QuotaNTypes ? ReplyLayouts[type] : NoLayout;
}

size_t quotaFixedLen(const QuMsgLayout &l)
{
  size_t n = 0;
  for (QuPart p : l.fixed)
    n += partLen(p);
  return n;
}

// ---- The view

int32_t QuotaMsgView::count(int a) const
{
  return lay.countAt[a] < 0 ? 0 : wordAt(static_cast<size_t>(lay.countAt[a]));
}

size_t QuotaMsgView::elementAt(int a, int32_t i) const
{
  size_t at = quotaFixedLen(lay);
  for (int k = 0; k < a; k++)
    at += partLen(lay.element) * static_cast<size_t>(count(k));
  return at + partLen(lay.element) * static_cast<size_t>(i);
}

size_t QuotaMsgView::neededLen() const
{
  return elementAt(2, count(2));
}

Errno QuotaMsgView::cnvmsg(const NodeChar *ncP)
{
  size_t fixed = quotaFixedLen(lay);
  if (!reaches(fixed))
    return E_INVAL;
  bool other = ncP != nullptr && ncP->otherByteOrder != 0;
  if (other)
  {
    char *p = msgDataP;
    for (QuPart part : lay.fixed)
    {
      convertFields(p, fieldsOf(part));
      p += partLen(part);
    }
  }
  // Counts are taken one array at a time, each checked against what the
  // data still holds, so no sum of peer counts can overflow.
  size_t at = fixed;
  size_t elem = partLen(lay.element);
  for (int a = 0; a < 3; a++)
  {
    int32_t n = count(a);
    if (n < 0 || (n > 0 && static_cast<uint64_t>(n) * elem > msgLen - at))
      return E_INVAL;
    for (int32_t i = 0; other && i < n; i++)
      convertFields(msgDataP + at + elem * static_cast<size_t>(i), fieldsOf(lay.element));
    at += elem * static_cast<size_t>(n);
  }
  return E_OK;
}

Errno takeQuotaRequestName(char *dataP, size_t len, char *nameOut, size_t nameSize, size_t *restLenP)
{
  if (dataP == nullptr || nameSize == 0)
    return E_INVAL;
  const char *end = static_cast<const char *>(memchr(dataP, '\0', len));
  if (end == nullptr)
    return E_INVAL;
  size_t nameLen = static_cast<size_t>(end - dataP) + 1;
  if (nameLen > nameSize)
    return E_INVAL;
  memcpy(nameOut, dataP, nameLen);
  memmove(dataP, dataP + nameLen, len - nameLen);
  *restLenP = len - nameLen;
  return E_OK;
}
