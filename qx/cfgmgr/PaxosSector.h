// The Paxos area of a quorum disk: eight 512-byte sectors, one per voter.
// Each voter writes only its own sector and reads all of them.  On a disk
// or in a ballot file every field is 32-bit big-endian (PaxosSectorRec);
// PaxosSector is the same sector in this node's byte order.
#ifndef QX_CFGMGR_PAXOSSECTOR_H
#define QX_CFGMGR_PAXOSSECTOR_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"

const int PAXOS_VOTERS = 8;
const int PAXOS_SECTOR_SIZE = 512;
const int PAXOS_DATA_SIZE = PAXOS_VOTERS * PAXOS_SECTOR_SIZE;
const uint32_t PAXOS_MAGIC = 0x0BADC4AD;

// A ballot: ordered by sequence (unsigned) first, node number second.
struct PaxosBallot
{
  int32_t node = -1;
  uint32_t seq = 0;

  bool operator==(const PaxosBallot &o) const { return node == o.node && seq == o.seq; }
  bool operator>(const PaxosBallot &o) const { return seq != o.seq ? seq > o.seq : node > o.node; }
  // A ballot some voter used: its sequence is not all ones and its node
  // not 0.
  bool isSet() const { return seq != UINT32_MAX && node != 0; }
};

// A proposal or a decision: the leader voted for (-1: no leader) in
// instance `seq` (-1: none), the voter's ballot `mbal`, and `bal`, the
// ballot in which the vote was accepted.
struct DBlock
{
  int32_t vote = -1;
  int32_t seq = -1;
  PaxosBallot mbal;
  PaxosBallot bal;

  void dump() const;
};

// The heartbeat: the response the voter expects from the node it
// challenges, that node (-1 none), and the voter's own response counter.
struct ChallengeResponse
{
  int32_t challengeResponse = -1;
  int32_t challengeNode = -1;
  int32_t response = -1;

  void dump() const;
};

struct PaxosSector
{
  uint32_t magic = PAXOS_MAGIC;
  int32_t nn = -1;  // the owning voter; -1 a free slot
  DBlock pending;
  DBlock committed;
  ChallengeResponse hb;

  // A fresh sector of voter `nn` (-1: a free slot).
  static PaxosSector fresh(int32_t nn);
  void dump() const;
};

// The disk form.
struct PaxosDBlockRec
{
  Be32 vote;
  Be32 seq;
  Be32 mbalNode;
  Be32 mbalSeq;
  Be32 balNode;
  Be32 balSeq;
};
static_assert(sizeof(PaxosDBlockRec) == 24);

struct PaxosSectorRec
{
  Be32 magic;
  Be32 nn;
  PaxosDBlockRec pending;
  PaxosDBlockRec committed;
  Be32 challengeResponse;
  Be32 challengeNode;
  Be32 response;
  uint8_t zero[444];
};
static_assert(sizeof(PaxosSectorRec) == PAXOS_SECTOR_SIZE);
static_assert(offsetof(PaxosSectorRec, nn) == 4);
static_assert(offsetof(PaxosSectorRec, pending) == 8);
static_assert(offsetof(PaxosSectorRec, committed) == 32);
static_assert(offsetof(PaxosSectorRec, challengeResponse) == 56);
static_assert(offsetof(PaxosSectorRec, challengeNode) == 60);
static_assert(offsetof(PaxosSectorRec, response) == 64);
static_assert(offsetof(PaxosSectorRec, zero) == 68);

// The one check of a sector read: the host form of the 512 bytes at
// `diskP` into *sP; E_INVAL (22) when the magic is wrong (*sP is filled
// all the same).
[[nodiscard]] Errno decodePaxosSector(const void *diskP, PaxosSector *sP);
// Writes `s` in disk form over the 512 bytes at `diskP`, zero beyond its
// fields.  The sector must carry the magic (the program's own sectors
// always do).
void encodePaxosSector(const PaxosSector &s, void *diskP);

#endif
