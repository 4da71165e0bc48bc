// The hash table in which a token domain finds its server tokens, with one
// iteration cursor (owned by one thread at a time) and the trash iterators
// that take a domain down.  Used under the domain lock.  Buckets chain the
// tokens through their next and prev links, newest first.
//
// The table hashes and compares a token's head (Token.h): its links and
// identity.
#ifndef QX_TM_TOKEN_TOKENHASHTABLE_H
#define QX_TM_TOKEN_TOKENHASHTABLE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/tasking/SXPtr.h"
#include "qx/tm/Conflict.h"

#include "qx/tm/token/Token.h"

const uint32_t THT_NO_OWNER = 2;
const int THT_DEFAULT_SIZE = 32768;

class TokenHashTable
{
 public:
  SXPtr<SXPtr<Token>> thtBucketsPP;
  SXPtr<Token> next;   // the token to return next in the current bucket
  int32_t thtCurIndex;
  uint32_t thtThreadP;  // the owner of the cursor; 2: none
  int32_t size;
  uint32_t mask;
  int32_t shift;

  // 32768 buckets, or the first power of two at or above `wanted` when
  // larger; halved while the pool cannot give them, down to 2048.
  explicit TokenHashTable(int wanted);
  ~TokenHashTable();
  TokenHashTable(const TokenHashTable &) = delete;
  TokenHashTable &operator=(const TokenHashTable &) = delete;

  // Key word 2, key word 3 and the type pair, folded into the mask.
  int TokenHashFunc(const void *tenBytes) const;
  Token *thtLocate(const TokenID_t &id) const;

  Token *FirstObj(int index);
  Token *FirstObjTid(int index);
  Token *NextObj();
  Token *NextObjInd();
  void LastObjTid();
  Token *thtFindNext(int index, Token *tP, bool known);
  Token *FirstTrash(int index);
  Token *NextTrash();
  void LastTrash();

  SXPtr<Token> *bucket(int i) const { return thtBucketsPP.get() + i; }

 private:
  bool ownedByOther() const;
  Token *startAt(int index);
  Token *advance();
};
static_assert(sizeof(TokenHashTable) == 28);

#endif
