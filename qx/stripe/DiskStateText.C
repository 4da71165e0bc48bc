#include "qx/stripe/DiskStateText.h"

#include "qx/stripe/SGDescRecords.h"

DiskStateText diskStatusText(int32_t status)
{
  switch (status)
  {
    case InUse: return {95, "ready         "};
    case Suspended: return {96, "suspended     "};
    case BeingFormatted: return {94, "formatting    "};
    case BeingAdded: return {99, "allocmap add  "};
    case BeingEmptied: return {97, "being emptied "};
    case BeingDeleted: return {100, "allocmap del  "};
    case BeingDeletedP: return {101, "allocmap delp "};
    case ReferencesBeingRemoved: return {102, "removing refs "};
    case BeingReplaced: return {112, "replacing     "};
    case Replacement: return {113, "replacement   "};
    default: return {98, "??            "};
  }
}

DiskStateText diskAvailabilityText(int32_t availability)
{
  switch (availability)
  {
    case DiskAvailable: return {89, "up           "};
    case DiskUnavailable: return {90, "down         "};
    case DiskRecovering: return {91, "recovering   "};
    default: return {92, "??           "};
  }
}
