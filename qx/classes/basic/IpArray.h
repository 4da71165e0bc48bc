// Growable lists of IPv4 addresses (IpArray) and of address and netmask
// pairs (IpArrayX).  Both start empty and grow by 16 entries at a time;
// their owners serialise access.
#ifndef QX_CLASSES_BASIC_IPARRAY_H
#define QX_CLASSES_BASIC_IPARRAY_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"

const int IPARRAY_GROWTH = 16;

class IpArray
{
 public:
  IpArray() = default;
  ~IpArray();
  IpArray(const IpArray &) = delete;
  IpArray &operator=(const IpArray &) = delete;

  int count() const { return n; }
  IpAddr at(int i) const { return addrs[i]; }
  // The index of `addr`, or -1.
  int find(IpAddr addr) const;
  // Appends unless present: 0, or E_NOMEM.
  [[nodiscard]] Errno addip(IpAddr addr);
  // 0, or E_NOENT when absent; later entries move down.
  [[nodiscard]] Errno removeip(IpAddr addr);
  // "title  n nodes:" and the addresses, five to a line, on the dump output.
  void dump(const char *title) const;

 private:
  int n = 0;
  int room = 0;
  IpAddr *addrs = nullptr;
};

class IpArrayX
{
 public:
  IpArrayX() = default;
  ~IpArrayX();
  IpArrayX(const IpArrayX &) = delete;
  IpArrayX &operator=(const IpArrayX &) = delete;

  int count() const { return n; }
  IpAddr at(int i) const { return pairs[i].addr; }
  IpAddr maskAt(int i) const { return pairs[i].mask; }
  // The index of the pair with `addr`, or -1.
  int find(IpAddr addr) const;
  // The first pair whose netmask sees no difference between `addr` and
  // its address, or -1.
  int match(IpAddr addr) const;
  // Appends unless the address is present: 0, or E_NOMEM.
  [[nodiscard]] Errno addip(IpAddr addr, IpAddr netmask);
  // Empties the list.
  void clear();
  // The title and "address/netmask" pairs, three to a line.
  void dump(const char *title) const;

 private:
  struct Pair
  {
    IpAddr addr;
    IpAddr mask;
  };
  int n = 0;
  int room = 0;
  Pair *pairs = nullptr;
};

#endif
