// The client records of one server token: a small hash of node indexes
// that starts with one inline bucket and grows and shrinks by powers of
// two, its bucket arrays taken from the pointer-array allocator.  Used
// under the token's mutex.
//
//   +0 headPP (the bucket array: the inline bucket at order 0)
//   +4 cnlInternalHeaderP (the inline bucket)  +8 size (u16)  +10 cnlOrder
#ifndef QX_TM_TOKEN_CLIENTNODELIST_H
#define QX_TM_TOKEN_CLIENTNODELIST_H

#include <stddef.h>
#include <stdint.h>

#include "qx/tasking/SXPtr.h"
#include "qx/tm/token/ClientNode.h"

const int CNL_MAX_ORDER = 11;

// One row per order: grow when size reaches growAt, shrink while size is
// below shrinkBelow.
struct cnlParm
{
  uint32_t growAt;
  uint8_t growTo;
  uint32_t shrinkBelow;
  uint8_t shrinkTo;
};
extern const cnlParm cnlParms[CNL_MAX_ORDER + 1];

class ClientNodeList
{
 public:
  SXPtr<SXPtr<ClientNode>> headPP;
  SXPtr<ClientNode> cnlInternalHeaderP;
  uint16_t size;
  uint8_t cnlOrder;
  uint8_t rsvd11;

  ClientNodeList();
  ClientNodeList(const ClientNodeList &) = delete;
  ClientNodeList &operator=(const ClientNodeList &) = delete;

  ClientNode *clLocate(int node) const;
  void clInsert(ClientNode *cliP);
  void clReorg(int newOrder);
  // Unlinks the record and frees it to the "ClientNode" subpool.
  void clRemoveNoReorg(ClientNode *cliP);
  void clResize();
  int clEmptyList();

  SXPtr<ClientNode> *bucket(int i) const { return headPP.get() + i; }
  int nBuckets() const { return 1 << cnlOrder; }
};
static_assert(sizeof(ClientNodeList) == 12);
static_assert(offsetof(ClientNodeList, cnlInternalHeaderP) == 4);
static_assert(offsetof(ClientNodeList, size) == 8);
static_assert(offsetof(ClientNodeList, cnlOrder) == 10);

// Walks the records; a returned record may be removed before the next
// call, but the list must not be reorganised meanwhile.
class ClientNodeListTraversal
{
 public:
  explicit ClientNodeListTraversal(ClientNodeList *listP)
    : cnlP(listP), startOrder(listP->cnlOrder), index(0), nextP(listP->bucket(0)->get())
  {
  }
  ClientNode *traverseNext();

 private:
  ClientNodeList *cnlP;
  int startOrder;
  int index;
  ClientNode *nextP;
};

#endif
