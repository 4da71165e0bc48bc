// Records inside received message data, which is not aligned for them:
// read through a copy, or converted in place to this node's byte order.
#ifndef QX_CLASSES_QXCOMM_UNALIGNEDRECORD_H
#define QX_CLASSES_QXCOMM_UNALIGNEDRECORD_H

#include <string.h>

// The record of type T at p.
template <typename T>
T recordAt(const char *p)
{
  T v;
  memcpy(static_cast<void *>(&v), p, sizeof v);
  return v;
}

// The record of type T at p converted by cnv through an aligned copy.
template <typename T>
void convertAt(char *p, void (*cnv)(T *))
{
  T v = recordAt<T>(p);
  cnv(&v);
  memcpy(p, static_cast<const void *>(&v), sizeof v);
}

#endif
