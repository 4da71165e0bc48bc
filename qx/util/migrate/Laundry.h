// The clean-up list of qxmigrate: every object that owns a work file, or
// must be cleaned at exit, is a `Cleanable` appended to the one
// process-wide `Laundry` when created and unlinked when destroyed.  At
// process exit (normal end, fatal error, interrupt) `cleanLaundryAtExit`
// calls `cleanup` of every member in registration order, so that owned
// work files are removed at every end.
#ifndef QX_UTIL_MIGRATE_LAUNDRY_H
#define QX_UTIL_MIGRATE_LAUNDRY_H

#include <pthread.h>
#include <stdio.h>

#include "qx/pc/pcRules.h"

class Cleanable : public DoublyLinked
{
 public:
  // Unlinks under the list's mutex: the exit handler may walk the list
  // from another thread's exit.
  ~Cleanable() override;
  const char *type() const override { return "Cleanable"; }
  virtual void cleanup() {}
};

class Laundry : public DoublyLinkedList<Cleanable>
{
 public:
  static void classInit();
  static Laundry &instance();

  // Appends at the end, so that cleanup runs in registration order.
  void add(Cleanable *o);
  void remove(Cleanable *o);
  // Calls cleanup of every member in list order, holding the mutex.
  void cleanAll();
  int members();
  void dump(FILE *out);

 private:
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

// The atexit handler.
void cleanLaundryAtExit();

#endif
