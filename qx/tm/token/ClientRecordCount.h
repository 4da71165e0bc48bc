// How many client records each node has on the tokens this node serves,
// and how many byte ranges of their trees are charged to it.  A record
// stands for one token a node holds here, a charged range for one range
// its requests added to a file's tree, so together they bound what one
// node makes the server keep: the token server refuses a new record or
// a new range past the cap (clientRecordCap), whatever the node asks for.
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
// The ranges charged to `node` change by `delta`.
void clientRangesCharged(int node, int32_t delta);
int32_t clientRangesOf(int node);

class ClientNode;
class BRTree;
// The tree `treeP` (null: none) had `before` ranges and the change of
// the ranges of cliP's node left it as it is: the difference is charged
// to the record, whose charge never goes below 0.
void chargeBRChange(ClientNode *cliP, const BRTree *treeP, int32_t before);
// A record leaves: so does its charge.
void dropBRCharge(ClientNode *cliP);

// Whether a new record or range of `node` stays within `cap` (its
// records and charged ranges together).  The first refusal of
// a node (after it was last below the cap) returns through *firstP, so
// that it is reported once, not at every request.
bool clientRecordFits(int node, int32_t cap, bool *firstP);

// For tests: every count back to 0.
void clientRecordCountsReset();

#endif
