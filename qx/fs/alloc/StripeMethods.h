// Stripe methods: for each block a file allocator places, which disk each
// replica goes to.  The round-robin method walks the pool's usable disks
// failure group by failure group, so that consecutive blocks spread over
// every disk and the replicas of a block land in distinct groups; during a
// restripe it also decides, per run of consecutive blocks, whether the run
// stays or moves, and where to, so that the disks end up equally full.
// The restricted method sends every block to one disk.  A method is used
// only under its allocator's mutex.
#ifndef QX_FS_ALLOC_STRIPEMETHODS_H
#define QX_FS_ALLOC_STRIPEMETHODS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/alloc/FileAllocator.h"

class Bitmap;

struct RestripeDiskData
{
  int64_t alloc;  // subblocks in use
  int64_t cap;    // capacity in subblocks
  float diskProb;
  float seqProb;
};

struct RestripeData
{
  int64_t totAlloc;  // subblocks in use on the available disks
  int64_t totCap;    // their capacity
  int64_t toMov;     // subblocks above their disk's target
  int32_t maxSeq;    // available disks counted
  int32_t curSeq;    // seqLen at which the current run started
  int32_t nEntries;  // entries of diskP
  RestripeDiskData *diskP;
};

class BaseStripeMethod
{
 public:
  FileAllocator *faP = nullptr;
  int32_t nDisks = 0;  // of the copy at the last reset
  RestripeData *resDataP = nullptr;

  BaseStripeMethod() = default;
  virtual ~BaseStripeMethod();
  BaseStripeMethod(const BaseStripeMethod &) = delete;
  BaseStripeMethod &operator=(const BaseStripeMethod &) = delete;

  // Rebuilds the method for the allocator's current copy.
  [[nodiscard]] virtual Errno resetDisk() = 0;
  // The disk for replica i of a new block, or -1; the chosen disk's
  // failure group goes to usedFGs[i].
  virtual int selectDisk(int replica, int *usedFGs) = 0;
  // The disk for replica i of a block being restriped (possibly oldDisk),
  // or -1; *errP the error of setting up restripe data.
  virtual int reselectDisk(int oldDisk, int seqLen, int replica, int *usedFGs, Errno *errP) = 0;
  // The disk refused an allocation: leave it out for the rest of the cycle.
  virtual void excludeDisk(int diskIndex) = 0;
  virtual int isRestrictedAlloc() const = 0;
  virtual StripeMethod getStripeMethod() const = 0;
  virtual void display() const = 0;

  [[nodiscard]] Errno resetBaseStripeMethod(StripeMethod method);
  // Creates or recomputes the restripe data; on error it is discarded.
  [[nodiscard]] Errno resetRestripeData(StripeMethod method);
  void cleanStripeMethod();
  void getPerDiskAllocCounts();
  [[nodiscard]] Errno initDiskProbability(StripeMethod method);
  // One disk of candP, weighted by diskProb (useDiskProb) or seqProb; -1
  // when there is no candidate.
  int getRandomTargetDisk(int useDiskProb, const Bitmap *candP);
  void displayBase() const;
  // A disk's share of the subblocks to move: positive when it should give,
  // negative when it should receive.
  int64_t contribution(int diskIndex) const;

 protected:
  void discardRestripeData();
};

// The first-replica or second-replica walk of the round-robin method.
struct rr_cycle_struct
{
  int32_t nextFG = 0;
  int32_t *fgCounter = nullptr;  // per failure group: rank of its next disk
};

class RoundRobinStripeMethod : public BaseStripeMethod
{
 public:
  int32_t nFailureGroups = 0;
  rr_cycle_struct origCycle;
  rr_cycle_struct replCycle;
  Bitmap *choosableDisksBitmapP = nullptr;
  Bitmap *allocCycleBitmapP = nullptr;
  Bitmap *upDisksBitmapP = nullptr;  // scratch: the cycle without down disks

  ~RoundRobinStripeMethod() override;
  [[nodiscard]] Errno resetDisk() override;
  int selectDisk(int replica, int *usedFGs) override;
  int reselectDisk(int oldDisk, int seqLen, int replica, int *usedFGs, Errno *errP) override;
  void excludeDisk(int diskIndex) override;
  int isRestrictedAlloc() const override { return 0; }
  StripeMethod getStripeMethod() const override { return StripeRoundRobin; }
  void display() const override;

  // recompute 0 keeps the cycle's disks; 1 takes every usable disk of the
  // pool; LeaveOutDown does so and then drops down disks (below).
  static const int LeaveOutDown = 2;
  void resetAllocationCycle(rr_cycle_struct *cycleP, int recompute);
  // Positions the cycle as if diskIndex (-1: a random disk of the cycle)
  // had just been used: its failure group, or -1.
  int getFirstDiskInAllocationCycle(rr_cycle_struct *cycleP, int diskIndex);
  // The next disk of the cycle whose group is none of usedFGs[0 .. nUsed-1]
  // (recorded at usedFGs[nUsed]), or -1.
  int getNextDiskInAllocationCycle(rr_cycle_struct *cycleP, int recompute, int nUsed, int *usedFGs);

 private:
  // The disks of group g in the cycle, into choosableDisksBitmapP.
  void groupInCycle(int g);
  bool usedBefore(int g, int nUsed, const int *usedFGs) const;
  // Failure groups with a disk in mapP.
  int groupsIn(const Bitmap *mapP);
  // Takes the disks whose availability is Unavailable out of the cycle
  // when the disks left still span as many failure groups as a block can
  // have replicas (2), or all the cycle spans when fewer: a fresh block
  // then gets all its replicas written.  Otherwise they stay, and the
  // replica placed on such a disk is the missed update its start repairs.
  void leaveOutDownDisks();
};

class RestrictedStripeMethod : public BaseStripeMethod
{
 public:
  int32_t restrictedAllocationDisk = -1;

  [[nodiscard]] Errno resetDisk() override { return E_OK; }
  int selectDisk(int replica, int *usedFGs) override;
  int reselectDisk(int oldDisk, int seqLen, int replica, int *usedFGs, Errno *errP) override;
  void excludeDisk(int) override {}
  int isRestrictedAlloc() const override { return 1; }
  StripeMethod getStripeMethod() const override { return StripeRestricted; }
  void display() const override;
};

// The method object for a StripeMethod value (null for an unknown value
// or without memory).
BaseStripeMethod *newStripeMethod(FileAllocator *faP, StripeMethod method, unsigned isData, int restrictedDisk);

#endif
