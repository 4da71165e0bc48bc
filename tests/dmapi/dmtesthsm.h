/* dmtest's commands on a file's data (dmtestdata.c) and its storage
 * manager (dmtesthsm.c). */
#ifndef TESTS_DMAPI_DMTESTHSM_H
#define TESTS_DMAPI_DMTESTHSM_H

/* The words after "data": PATH OP ARGS...; 0 when done, 2 for a usage
 * error. */
int dmtestData(int argc, char **argv);
/* "migrate FILE STORE": the file's data copied into STORE and its blocks
 * given back; 0 when done, 1 when a step failed. */
int dmtestMigrate(const char *file, const char *store);
#include "tests/dmapi/dmapi.h"

/* A session INFO holding the mount disposition, its id printed ("serve:
 * session 0x..."): 0, or 1 when a call failed. */
int dmtestServeSession(const char *info, dm_sessid_t *sidP);
/* Each message of the session's events handed to `one` as they come;
 * returns 1 once dm_get_events fails for good. */
typedef void (*dmtestEventFn)(dm_sessid_t sid, const unsigned char *msg, size_t max, const void *arg);
int dmtestServeEvents(dm_sessid_t sid, dmtestEventFn one, const void *arg);
/* "serve --recall STORE": a session that brings migrated data back from
 * STORE when it is read, written or truncated, until it is killed. */
int dmtestServeRecall(const char *store);

#endif
