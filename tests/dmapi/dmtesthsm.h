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
/* "serve --recall STORE": a session that brings migrated data back from
 * STORE when it is read, written or truncated, until it is killed. */
int dmtestServeRecall(const char *store);

#endif
