// A quorum disk in memory for the tests: a view of one node on a Paxos
// area that several nodes share, which a test can take away from that
// node (down) or watch being written.
#ifndef QX_CFGMGR_TESTS_MEMPAXOSDISK_H
#define QX_CFGMGR_TESTS_MEMPAXOSDISK_H

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <string>

#include "qx/cfgmgr/PaxosDisk.h"

struct MemPaxosArea
{
  std::mutex m;
  uint8_t data[PAXOS_DATA_SIZE] = {};

  PaxosSector sector(int slot)
  {
    PaxosSector s;
    EXPECT_EQ(decodePaxosSector(data + slot * PAXOS_SECTOR_SIZE, &s), E_OK);
    return s;
  }
};

class MemPaxosDisk : public PaxosDisk
{
 public:
  MemPaxosDisk(MemPaxosArea *areaP, int32_t me, int kind, std::string name)
    : PaxosDisk(kind, me), areaP(areaP), name(std::move(name))
  {
  }
  const char *getName() const override { return name.c_str(); }
  Errno pxOpen(bool, char fence[PAXOS_FENCE_NAME_LEN]) override
  {
    fence[0] = '\0';
    return E_OK;
  }
  void pxClose() override {}
  void setActive(const int32_t *, int) override {}
  Errno pxReadAllSectors(uint8_t *buf, Errno *) override
  {
    if (down)
      return E_IO;
    {
      std::lock_guard<std::mutex> g(areaP->m);
      memcpy(buf, areaP->data, PAXOS_DATA_SIZE);
    }
    return pxFindMySector(buf);
  }
  Errno pxWriteMySector(uint8_t *buf, Errno *) override
  {
    if (down)
      return E_IO;
    pxMarshalMySector(buf);
    {
      std::lock_guard<std::mutex> g(areaP->m);
      memcpy(areaP->data + slot * PAXOS_SECTOR_SIZE, buf, PAXOS_SECTOR_SIZE);
    }
    writes++;
    if (afterWrite)
      afterWrite(writes);
    return E_OK;
  }

  MemPaxosArea *areaP;
  std::string name;
  bool down = false;
  int writes = 0;
  // Runs after each write with the number of writes so far.
  std::function<void(int)> afterWrite;
};

#endif
