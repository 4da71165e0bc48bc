// The identity of the node that answers a monitor request: its address
// text and its name, made afresh for every answer.
#ifndef QX_PMON_BXPMONNODENUGGET_H
#define QX_PMON_BXPMONNODENUGGET_H

#include <stdint.h>

// Fills name (256 bytes) and addr (24 bytes): the cluster configuration's
// name of this node, else the host name cut at its first '.', else
// ".localhost"; the address text of this node.
void bxpmon_getMyNodeAndIP(char *name, char *addr);

// The time of day of an answer, in seconds and microseconds.
void bxpmon_TOD(uint32_t *secP, uint32_t *usecP);

struct BxpmonNodeNugget
{
  BxpmonNodeNugget() { bxpmon_getMyNodeAndIP(name, addr); }
  char addr[24];
  char name[256];
};

#endif
