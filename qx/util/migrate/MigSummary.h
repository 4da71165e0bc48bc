// The end-of-scan summary: rule applicability, the totals of the choice
// and the predicted pool occupancy.
#ifndef QX_UTIL_MIGRATE_MIGSUMMARY_H
#define QX_UTIL_MIGRATE_MIGSUMMARY_H

#include <stdio.h>

#include "qx/util/migrate/MigPolicyMTDR.h"
#include "qx/util/migrate/PoolTable.h"

void printPolicySummary(MigPolicyMTDR &policy, FILE *out, const PoolTable &pools);

#endif
