// STAND-IN until the performance monitor and events exist: the two monitor
// tables that start-up creates in the shared segment (1032 bytes each,
// zeroed, the first one anchored at the segment's perfMonAnchor word).
#ifndef QX_BRIXD_PERFMONSTANDIN_H
#define QX_BRIXD_PERFMONSTANDIN_H

#include <stddef.h>
#include <stdint.h>


class PerfMonTable
{
 public:
  explicit PerfMonTable(int slots) : nSlots(slots) {}
  static void *operator new(size_t size) noexcept;

 private:
  int32_t nSlots;
  uint8_t table[1028] = {};
};
static_assert(sizeof(PerfMonTable) == 1032);

class MBPerfMonTable : public PerfMonTable
{
 public:
  explicit MBPerfMonTable(int slots) : PerfMonTable(slots) {}
};

extern PerfMonTable *PerfMonTableP;
extern MBPerfMonTable *MBPerfMonTableP;

#endif
