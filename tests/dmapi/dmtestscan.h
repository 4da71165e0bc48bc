/* dmtest's commands of the scans and of allocation information
 * (dmtestscan.c). */
#ifndef TESTS_DMAPI_DMTESTSCAN_H
#define TESTS_DMAPI_DMTESTSCAN_H

#include "tests/dmapi/dmapi.h"

/* The words after "allocinfo", "bulk", "dirattrs" or "attrloc": 0 when
 * done, 2 for a usage error. */
int dmtestScan(const char *cmd, char **argv, int argc);
/* One dm_get_allocinfo call with room for nelem extents, printed: its
 * result (-1 with errno on failure). */
int dmtestAllocinfoCall(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t *offP, uint32_t nelem);

#endif
