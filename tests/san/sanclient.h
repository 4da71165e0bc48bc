/* The data half of santest: a SAN client that maps a file's blocks, reads
 * and writes them directly on the shared disks, reports new sizes, renews
 * its lease and gives the map back. */
#ifndef TESTS_SAN_SANCLIENT_H
#define TESTS_SAN_SANCLIENT_H

#include <stdint.h>

/* One call on the control device's SAN command: the SAN result. */
long sanCall(uint32_t call, const uint64_t *words);
/* A call's result as santest prints it: 0, or "SAN error N" and 1. */
int sanResult(long r);
/* The handles of a path's file (call 1). */
long cookies(const char *path, uint8_t sgh[32], uint8_t fh[32]);

/* santest map|hold|read|write: see santest.c. */
int cmdMapClient(int argc, char **argv);
int cmdHold(int argc, char **argv);
int cmdRead(int argc, char **argv);
int cmdWrite(int argc, char **argv);

#endif
