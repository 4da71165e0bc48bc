// A file's managed regions as stored: one extended attribute of the
// data-management bookkeeping application (id 2), key "region", holding 1
// to 32 records of 24 bytes, every field big-endian.  The daemon's region
// calls write and read it; the module reads it to decide a data event.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"

const int DmRegionAttrAppId = 2;
const char DmRegionAttrKey[] = "region";
const int DmRegionAttrKeyLen = 6;
// The most regions a file may have.
const int DmRegionAttrMaxRecords = 32;

struct dmRegionDisk
{
  Be64 offset;
  Be64 size;
  Be32 flags;
  Be32 reserved;
};
static_assert(sizeof(dmRegionDisk) == 24);
static_assert(offsetof(dmRegionDisk, offset) == 0);
static_assert(offsetof(dmRegionDisk, size) == 8);
static_assert(offsetof(dmRegionDisk, flags) == 16);
static_assert(offsetof(dmRegionDisk, reserved) == 20);

const uint32_t DmRegionAttrMaxBytes = DmRegionAttrMaxRecords * sizeof(dmRegionDisk);
