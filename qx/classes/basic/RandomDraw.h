// The random numbers every layer draws (the bit maps' and suballocator's
// random choices, manager appointment numbers, lease and failure-notice
// jitter, the stripe methods' draws): values of the C library's generator
// (`random`), drawn under one mutex.  The daemon's RandomInteger
// (qx/tasking/RandomInteger.h) puts in its own draws when its class is
// initialised, so that they take its mutex and, for a batch, the calling
// thread's batch of values; until then, and in programs that never
// initialise it (tools, the basic classes' tests), the draws take a lock
// of this file's own.
#ifndef QX_CLASSES_BASIC_RANDOMDRAW_H
#define QX_CLASSES_BASIC_RANDOMDRAW_H

// n values of the generator into out, under its mutex.
extern void (*randomDrawP)(int n, int *out);
// n values into out from the calling thread's batch, refilled from the
// generator (the generator's own values for a thread without a batch).
extern void (*randomBatchP)(int n, int *out);

// One value of the generator, 0 to RAND_MAX.
[[nodiscard]] int randomDraw();
// n values (n >= 1) into out from the calling thread's batch.
void randomBatch(int n, int *out);

#endif
