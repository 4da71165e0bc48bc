// The quota service of node messaging (service 12): its number, version
// and type count, and the records of the messages built so far.  The
// service's handlers come with the quota manager.
#ifndef QX_CFGMGR_QUOTAMSGS_H
#define QX_CFGMGR_QUOTAMSGS_H

#include <stddef.h>
#include <stdint.h>

const int QuotaService = 12;
const int QuotaVersion = 1;
const int QuotaNTypes = 29;

// Type 22: which quota types a file system enforces and which have default
// quotas.  The request is the file system's name with its zero byte; the
// reply an Errno word and this record, 32-bit words in the sender's order.
const int quotaMsgCheckQuotaOnOff = 22;
struct CheckQuotaOnOffReply
{
  int32_t userEnforced, groupEnforced, filesetEnforced;
  int32_t userDefault, groupDefault, filesetDefault;
};
static_assert(sizeof(CheckQuotaOnOffReply) == 24 && offsetof(CheckQuotaOnOffReply, userDefault) == 12);
const int CheckQuotaOnOffReplyLen = 4 + static_cast<int>(sizeof(CheckQuotaOnOffReply));

#endif
