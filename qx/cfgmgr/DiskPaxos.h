// Disk Paxos over the quorum disks of this node: one file-backed disk per
// quorum node (the voters, in node list order), then the tiebreaker
// disks.  A decision names the group leader of one instance (0, 1, 2 and
// so on); each voter writes only its own sector of every disk.
//
// A set of disks (a bit mask over the slots) is a disk quorum when it
// holds at least minQuorumNodes voters and either the voters outside it
// are fewer than minQuorumNodes or it holds more than half of the
// tiebreaker disks: two halves with equally many voters need the majority
// of the tiebreakers.
//
// "DiskPaxosMutex" covers every whole read or write pass over the disks.
#ifndef QX_CFGMGR_DISKPAXOS_H
#define QX_CFGMGR_DISKPAXOS_H

#include <stdint.h>

#include "qx/cfgmgr/PaxosDisk.h"
#include "qx/cfgmgr/PaxosSector.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/synch.h"

const int MAX_PAXOS_DISKS = 11;
// A challenge answered later than one lease duration after the pass began:
// the challenger may already count this node's lease as ended.
const Errno E_ANSWERED_LATE = 692;
const MutexName DiskPaxosMutexName = 182;  // "Disk Paxos mutex"

// Which block of this node's sector a ballot write sets.
enum BallotType
{
  BallotPending = 0,
  BallotCommitted = 1
};

class DiskPaxos
{
 public:
  explicit DiskPaxos(int32_t myNode) : mutex(DiskPaxosMutexName), myNode(myNode) {}
  ~DiskPaxos() { clearDisks(); }
  DiskPaxos(const DiskPaxos &) = delete;
  DiskPaxos &operator=(const DiskPaxos &) = delete;

  // Takes the disks: `nVoters` file-backed disks, then `nTiebreakers`;
  // E_INVAL for more than 8 voters or 11 disks in all (nothing is taken
  // then).  minQuorumNodes becomes the smaller of `cfgMinQuorumNodes` and
  // a majority of the voters.
  [[nodiscard]] Errno setDisks(PaxosDisk *const *voters, int nVoters, PaxosDisk *const *tiebreakers,
                               int nTiebreakers, int cfgMinQuorumNodes);
  // Closes and deletes every disk; nQuorumDisks -1.
  void clearDisks();

  bool isQuorum(uint32_t mask) const;
  uint32_t allDisks() const { return nQuorumDisks > 0 ? (1u << nQuorumDisks) - 1 : 0; }

  // Reads the disks into one record per voter (view, 8 records, free
  // ones nn -1), merged by instance, then ballot; *myPosP: this node's
  // record (-1 when none).  A disk that cannot be read, or whose area is
  // not 8 valid sectors of at most 8 voters in all, fails for this pass;
  // E_QUORUM_LOST (668) when the failed disks form a disk quorum.
  [[nodiscard]] Errno readPaxos(PaxosSector view[PAXOS_VOTERS], int *myPosP);
  // Writes this node's pending or committed block to every disk; 0 when
  // the disks written form a disk quorum, else E_QUORUM_LOST.
  [[nodiscard]] Errno writeBallot(BallotType type, const DBlock &block);
  // The same for this node's heartbeat fields.
  [[nodiscard]] Errno writeChallenge(const ChallengeResponse &hb);

  // One decision: of instance `instance`, or with -1 the current one (the
  // decision this node has committed, returned at once, else the
  // instance still open), proposing `candidate` unless a vote already
  // accepted must be kept.  *winnerP (-1 no leader), the winner's
  // response counter and the instance decided.  E_STALE (52) when the
  // disks moved to a later instance, or `instance` is not the one open;
  // the read and write errors as they come.
  [[nodiscard]] Errno diskPaxos(int32_t instance, int32_t candidate, int32_t *winnerP, int32_t *winnerRespP,
                                int32_t *instanceP);

  // The leader's side of a challenge, once per pass of the challenge
  // thread begun at `start`: reads every disk into `bufs` (one area per
  // disk) until the readable or the unreadable ones form a disk quorum
  // (E_QUORUM_LOST when the readable do not), and answers a challenge
  // addressed to this node by raising its response counter above the
  // value the challenger expects (*respondedP).  This node's counter is the
  // first one that a disk quorum holds; with none it is set to 0.
  // `leader`: this node leads for `leaderInstance`, and a decision of a
  // later instance on the disks gives E_STALE (52).  An answer later than
  // `leaseDuration` seconds after `start` gives E_ANSWERED_LATE (692).
  [[nodiscard]] Errno checkAndRespondChallenge(HiResTime start, uint8_t (*bufs)[PAXOS_DATA_SIZE], bool leader,
                                               int32_t leaderInstance, int leaseDuration, bool *respondedP);

  ThMutex mutex;  // "DiskPaxosMutex"
  const int32_t myNode;
  PaxosDisk *disks[MAX_PAXOS_DISKS] = {};
  int nQuorumDisks = -1;  // -1 until the list is read
  int nVoters = 0;
  int nTiebreakers = 0;
  int minQuorumNodes = 0;
  // An error a disk asks to be kept for the next opening (a refused
  // reservation): the election reopens the disks when it is set.
  Errno remembered = E_OK;
  uint8_t ioBuf[PAXOS_DATA_SIZE] = {};

 private:
  template <typename Change>
  [[nodiscard]] Errno writeMySectors(const char *what, const char *comma, Change change);
  // Steps of diskPaxos.
  struct Round;
  [[nodiscard]] Errno openInstance(int32_t instance, Round *rP, int32_t *winnerP, int32_t *winnerRespP,
                                   int32_t *instanceP, bool *decidedP);
  [[nodiscard]] Errno runRounds(Round *rP, int32_t *winnerP, int32_t *winnerRespP, int32_t *instanceP);
  // Steps of checkAndRespondChallenge.
  [[nodiscard]] uint32_t readForChallenge(uint8_t (*bufs)[PAXOS_DATA_SIZE], PaxosSector (*secs)[PAXOS_VOTERS]);
  [[nodiscard]] bool myResponse(uint32_t readable, int32_t *valueP) const;
};

#endif
