// The texts of a disk's status and availability in the disk listings
// (each padded to its column, with its message catalogue number).
#ifndef QX_STRIPE_DISKSTATETEXT_H
#define QX_STRIPE_DISKSTATETEXT_H

#include <stdint.h>

struct DiskStateText
{
  int number;
  const char *text;
};

DiskStateText diskStatusText(int32_t status);
// "recovering" for a recovering disk; the disk listing tells a repair
// in progress from a disk left unrecovered itself.
DiskStateText diskAvailabilityText(int32_t availability);

#endif
