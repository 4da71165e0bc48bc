// Value-to-name functions of the enumerations that dumps, traces and
// debugging output print.  Each takes the value as an int and returns the
// member's name, or "Unknown  " (two blanks) and the enumeration's name for
// any other value, negative ones included.  The texts are constants, never
// null; the functions keep no state and take no lock, so any thread in the
// daemon or the module may call them in any context.
//
// The names come from the tables in idToStringTables.h.  This file and
// idToString.C use no library at all: they are built into the module too.
#ifndef QX_CLASSES_BASIC_IDTOSTRING_H
#define QX_CLASSES_BASIC_IDTOSTRING_H

// Page pool and buffers
const char *BufferQueue_tToString(int value);
const char *BufferTypeToString(int value);
const char *whichBufListEnumToString(int value);
const char *whichInstListEnumToString(int value);
const char *accessPatternToString(int value);
const char *prefetchStrategyToString(int value);
const char *ineligibilityReasonToString(int value);

// Recovery log
const char *CompoundKindToString(int value);
const char *LogStatusToString(int value);
const char *LogRecTypeToString(int value);

// Cluster, nodes and connections
const char *NodeStatusToString(int value);
const char *cluster_typeToString(int value);
const char *gpdStatusToString(int value);
const char *gpnStatusToString(int value);
const char *gpnTransToString(int value);
const char *llcStatusToString(int value);

// Stripe groups
const char *SGExceptionToString(int value);
const char *SGStatusToString(int value);

// Tokens and lock objects
const char *brmodeToString(int value);
const char *tokentypeToString(int value);
const char *objtypeToString(int value);
const char *objclassToString(int value);
const char *objstatusToString(int value);
const char *stateToString(int value);
const char *retObjTypeToString(int value);
const char *smbCommandToString(int value);

// Files and disk operations
const char *inodestatusToString(int value);
const char *mnodestatusToString(int value);
const char *dsModeToString(int value);
const char *diskopToString(int value);

// Node messaging: status of a send to one destination
const char *qxcStatusToString(int value);

// File control commands of the user programming library
const char *qxfattrcmdToString(int value);
const char *qxfsattrcmdToString(int value);

// Events exporter
const char *EventsExporterToString(int value);

// Lock and token modes
const char *lockmodeToString(int value);

// Threads and locks: thread name numbers, `MutexName`, `CondvarName`, and wait
// reason codes (component * 1024 + index)
const char *StdThreadToString(int value);
const char *MutexToString(int value);
const char *CondvarToString(int value);
const char *reasonToString(int value);

// Node-messaging message types: message number * 256 + service
const char *qxcMsgToString(int value);

#endif
