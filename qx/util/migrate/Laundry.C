// The clean-up list (Laundry.h).
#include "qx/util/migrate/Laundry.h"

#include "qx/util/migrate/MigRuntime.h"

Cleanable::~Cleanable()
{
  if (!alone())
    Laundry::instance().remove(this);
}

void Laundry::classInit()
{
  (void)instance();
}

Laundry &Laundry::instance()
{
  static Laundry l;
  return l;
}


void Laundry::add(Cleanable *o)
{
  migLock(&mutex);
  // A member registered again moves to the end.
  o->unlink();
  // Linked after the last member, found by walking once (the list holds a
  // handful of objects).
  DoublyLinked *last = this;
  while (last->getNext() != this)
    last = last->getNext();
  last->linkAfter(o);
  migUnlock(&mutex);
}

void Laundry::remove(Cleanable *o)
{
  migLock(&mutex);
  o->unlink();
  migUnlock(&mutex);
}

void Laundry::cleanAll()
{
  migLock(&mutex);
  for (DoublyLinked *p = getNext(); p != this; p = p->getNext())
    static_cast<Cleanable *>(p)->cleanup();
  migUnlock(&mutex);
}

int Laundry::members()
{
  migLock(&mutex);
  const int n = count();
  migUnlock(&mutex);
  return n;
}

void Laundry::dump(FILE *out)
{
  migLock(&mutex);
  fprintf(out, "Laundry: %d members\n", count());
  for (DoublyLinked *p = getNext(); p != this; p = p->getNext())
    fprintf(out, "  %s\n", p->type());
  migUnlock(&mutex);
}

void cleanLaundryAtExit()
{
  Laundry::instance().cleanAll();
}
