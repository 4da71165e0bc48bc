// How many client records each node has on the tokens this node serves.
// A record stands for one token a node holds here, so its count bounds
// what one node makes the server keep: the token server refuses a new
// record past the cap (clientRecordCap), whatever the node asks for.
// Counted where records are made and freed; read without locks (a check
// and an add of different tokens may run in parallel, so the count can pass
// the cap by the requests in flight, never by more).
#ifndef QX_TM_TOKEN_CLIENTRECORDCOUNT_H
#define QX_TM_TOKEN_CLIENTRECORDCOUNT_H

#include <stdint.h>

// Node numbers 0 to 4095; any other number (a pseudo node of the server's
// own work) is counted in one slot of its own.
void clientRecordAdded(int node);
void clientRecordRemoved(int node);
int32_t clientRecordsOf(int node);

// Whether a new record of `node` stays within `cap`.  The first refusal of
// a node (after it was last below the cap) returns through *firstP, so
// that it is reported once, not at every request.
bool clientRecordFits(int node, int32_t cap, bool *firstP);

// For tests: every count back to 0.
void clientRecordCountsReset();

#endif
