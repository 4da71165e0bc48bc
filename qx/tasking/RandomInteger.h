// Random numbers handed out in per-thread batches, so that a thread takes
// the shared generator's mutex only once per 1022 values.  The batch of a
// thread hangs in word 1 of its per-thread words.
#ifndef QX_TASKING_RANDOMINTEGER_H
#define QX_TASKING_RANDOMINTEGER_H

// One thread's batch: 4096 bytes.
struct RandomBatch
{
  int count;  // 1022
  int next;   // index of the next unused value
  int values[1022];
};
static_assert(sizeof(RandomBatch) == 4096);

class RandomInteger
{
 public:
  // Seeds the generator from the daemon's clock and puts these draws in
  // for every layer's (qx/classes/basic/RandomDraw.h).
  static void classInit();
  // Gives the calling thread a batch (none when memory runs out).
  static void initBatch();
  // n values into out; n is at least 1 for a thread with a batch.
  static void allocBatch(int n, int *out);
  // n values of the shared generator into out, under its mutex, whatever
  // the thread's batch holds.
  static void draw(int n, int *out);
  static void terminateBatch();
};

#endif
