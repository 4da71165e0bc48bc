// pcRules: reads one policy text.  It tokenizes the whole text with the
// policy lexer, runs the policy parser, whose actions build the rule
// objects and hand every condition and weight expression to the SQL engine
// to be prepared, and turns every failure into one SQL status code with the
// position of the offending token in the policy text.  It owns every
// object the parse created, the complete rules and whatever an aborted
// parse left behind.  One thread at a time.
#ifndef QX_PC_PCRULES_H
#define QX_PC_PCRULES_H

#include "qx/pc/fc/ccListVectorPV.h"
#include "qx/pc/fc/fcString.h"
#include "qx/pc/pcLexCustom.h"
#include "qx/pc/sql/sqlLex.h"

class sqlDatabase;
class sqlQueryRep;
class sqlStatusArea;

// The base of every object the parser creates: a member of a circular
// doubly linked list (alone, it links to itself).  Destruction unlinks it.
class DoublyLinked
{
 public:
  DoublyLinked() : next(this), prev(this) {}
  virtual ~DoublyLinked() { unlink(); }
  DoublyLinked(const DoublyLinked &) = delete;
  DoublyLinked &operator=(const DoublyLinked &) = delete;
  virtual const char *type() const { return "DoublyLinked"; }

  void unlink()
  {
    prev->next = next;
    next->prev = prev;
    next = prev = this;
  }
  // Links o right after this one.
  void linkAfter(DoublyLinked *o)
  {
    o->unlink();
    o->next = next;
    o->prev = this;
    next->prev = o;
    next = o;
  }
  bool alone() const { return next == this; }
  DoublyLinked *getNext() const { return next; }

 private:
  DoublyLinked *next;
  DoublyLinked *prev;
};

// A list head; new members go in at the head.
template <class T>
class DoublyLinkedList : public DoublyLinked
{
 public:
  const char *type() const override { return "DoublyLinkedList"; }
  void insertHead(T *o) { linkAfter(o); }
  bool empty() const { return alone(); }
  T *head() const { return empty() ? nullptr : static_cast<T *>(getNext()); }
  int count() const
  {
    int n = 0;
    for (const DoublyLinked *p = getNext(); p != this; p = p->getNext())
      n++;
    return n;
  }
};

// A rule's name; an unnamed rule has an empty one.
class pcRuleName : public DoublyLinked
{
 public:
  explicit pcRuleName(const char *text) : name(text != nullptr ? text : "", fcString::Shared) {}
  const char *type() const override { return "pcRuleName"; }
  const char *text() const { return name.text(); }

 private:
  fcString name;
};

// The fileset names of a "FOR FILESET" clause, in the order written.  The
// strings belong to the lexer and live as long as the rules.
class pcObjIdList : public DoublyLinked
{
 public:
  explicit pcObjIdList(const char *first) : names(4, 4) { push_back(first); }
  const char *type() const override { return "pcObjIdList"; }
  void push_back(const char *name) { names.insert(names.entries(), const_cast<char *>(name)); }
  int size() const { return names.entries(); }
  bool empty() const { return names.entries() == 0; }
  const char *at(int i) const { return static_cast<const char *>(names.at(i)); }

 private:
  ccListVectorPV names;
};

// A span of the policy text from one token to another, comments and blanks
// between them included.
class pcTerminals : public DoublyLinked
{
 public:
  pcTerminals(const sqlLex &lex, int token)
    : first(token), last(token), beginOffset(lex.getOffset(token)),
      endOffset(lex.getOffset(token) + lex.getLength(token))
  {
  }
  const char *type() const override { return "pcTerminals"; }
  void add(const sqlLex &lex, int token)
  {
    last = token;
    endOffset = lex.getOffset(token) + lex.getLength(token);
  }
  int begin() const { return beginOffset; }
  int end() const { return endOffset; }

 private:
  int first;
  int last;
  int beginOffset;
  int endOffset;
};

// A clause record the parser passes up to its rule: the two counts of a
// replication clause; or, for a threshold clause, the from-pool name's
// token (-1 when absent), threshold high, threshold low and the weight
// expression's span.
class pcArray : public DoublyLinked
{
 public:
  pcArray(int a, int b, int c = -1, pcTerminals *s = nullptr) : v{a, b, c}, span(s) {}
  const char *type() const override { return "pcArray"; }
  int v[3];
  pcTerminals *span;  // a separate member of the owned objects
};

// A prepared query of the policy, linked with the parse's other products.
class pcQuery : public DoublyLinked
{
 public:
  pcQuery(sqlDatabase *database, sqlStatusArea *status);
  ~pcQuery() override;
  const char *type() const override { return "pcQuery"; }
  sqlQueryRep *query() const { return q; }

 private:
  sqlQueryRep *q;
};

// A rule of any kind.  The name, fileset list and queries are members of
// the owned objects of their own.
class pcRule : public DoublyLinked
{
 public:
  enum RuleType
  {
    Placement = 2,
    Migration = 3,
    Deletion = 4,
    Exclusion = 5,
  };
  pcRule(pcRuleName *n, const char *pool, int data, int meta, pcObjIdList *filesets, pcQuery *where)
    : errorCount(0), name(n), poolName(pool != nullptr ? pool : "", fcString::Shared),
      dataReplicas(data), metadataReplicas(meta), filesetList(filesets), whereQuery(where)
  {
  }
  virtual int ruleType() const = 0;
  const char *getName() const { return name != nullptr ? name->text() : ""; }

  int errorCount;
  pcRuleName *name;
  fcString poolName;
  int dataReplicas;
  int metadataReplicas;
  pcObjIdList *filesetList;
  pcQuery *whereQuery;
};

// SET POOL: where a new file goes.
class pcStgPoolRule : public pcRule
{
 public:
  using pcRule::pcRule;
  const char *type() const override { return "pcStgPoolRule"; }
  int ruleType() const override { return Placement; }
};

// MIGRATE ... TO POOL, and the base of deletion and exclusion rules.
class pcMigrateRule : public pcRule
{
 public:
  pcMigrateRule(pcRuleName *n, const char *pool, int lim, pcObjIdList *filesets, pcQuery *where,
                int data, int meta, pcQuery *when, const char *from, int high, int low,
                pcQuery *weight)
    : pcRule(n, pool, data, meta, filesets, where), whenQuery(when),
      fromPoolName(from != nullptr ? from : "", fcString::Shared), limit(lim), thresholdHigh(high),
      thresholdLow(low), weightQuery(weight)
  {
  }
  const char *type() const override { return "pcMigrateRule"; }
  int ruleType() const override { return Migration; }

  pcQuery *whenQuery;
  fcString fromPoolName;
  int limit;
  int thresholdHigh;
  int thresholdLow;
  pcQuery *weightQuery;
};

// DELETE: no target pool, limit 0, no replication.
class pcDeleteRule : public pcMigrateRule
{
 public:
  pcDeleteRule(pcRuleName *n, pcObjIdList *filesets, pcQuery *where, pcQuery *when,
               const char *from, int high, int low, pcQuery *weight)
    : pcMigrateRule(n, "", 0, filesets, where, 0, 0, when, from, high, low, weight)
  {
  }
  const char *type() const override { return "pcDeleteRule"; }
  int ruleType() const override { return Deletion; }
};

// EXCLUDE: no target pool, thresholds 0, no weight.
class pcExcludeRule : public pcMigrateRule
{
 public:
  pcExcludeRule(pcRuleName *n, pcObjIdList *filesets, pcQuery *where, pcQuery *when,
                const char *from)
    : pcMigrateRule(n, "", 0, filesets, where, 0, 0, when, from, 0, 0, nullptr)
  {
  }
  const char *type() const override { return "pcExcludeRule"; }
  int ruleType() const override { return Exclusion; }
};

class pcRules
{
 public:
  enum ParseResult
  {
    Accepted = 0,
    Aborted = 1,  // a syntax error, or an action that failed
    StackOverflow = 2,
  };
  // The parser's stack: it starts with room for InitialDepth states and
  // doubles up to MaxDepth.
  enum
  {
    InitialDepth = 200,
    MaxDepth = 10000,
  };

  // Both borrowed and used for every query of the policy.
  pcRules(sqlDatabase &database, sqlStatusArea &status);
  ~pcRules();
  pcRules(const pcRules &) = delete;
  pcRules &operator=(const pcRules &) = delete;

  // Tokenizes and parses the text: 0, or -1 with the reason in the status
  // area.  A pcRules reads one text.
  int checkRules(const char *text, int length);
  int tokenizePolicySet(const char *text, int length);
  int parsePolicySet();
  int parse_expression();

  void logBadToken(int code);
  void logError(int code, int token);

  // Rules in file order: placement rules, and the migration, deletion and
  // exclusion rules.
  int stgPoolRuleCount() const { return stgRules.entries(); }
  pcRule *stgPoolRule(int i) const { return static_cast<pcRule *>(stgRules.at(i)); }
  int migrateRuleCount() const { return otherRules.entries(); }
  pcRule *migrateRule(int i) const { return static_cast<pcRule *>(otherRules.at(i)); }
  const ccListVectorPV &getStgPoolRules() const { return stgRules; }
  const ccListVectorPV &getMigrateRules() const { return otherRules; }
  int getVersion() const { return version; }
  int ownedCount() const { return owned.count(); }
  const sqlLex &getLexer() const { return lexer; }

  // Prepare a condition or a weight expression; the span is consumed.  The
  // query, or null with the error in the status area, its position moved
  // into the policy text.
  pcQuery *prepareSearch(pcTerminals *span, const char *table);
  pcQuery *prepareExpr(pcTerminals *span, const char *table);

  // The parser's side: its token source and the actions.  Each action
  // returns false when the parse must stop (its error is recorded).
  int lexNext(int *value);
  bool versionClause(int literal);
  pcRuleName *ruleName(int literal);
  pcObjIdList *nameList(pcObjIdList *list, int literal);
  pcArray *replicateClause(int data, int meta);
  pcArray *thresholdClause(int high, int low, int openToken, int lastToken);
  pcTerminals *span(int from, int to);
  bool number(int literal, int *out);
  const char *tokenValue(int token) const { return lexer.getValue(token); }
  pcQuery *whenClause(int whenToken, int lastToken);
  bool placementRule(pcRuleName *name, int pool, pcArray *replicate, pcObjIdList *filesets,
                     pcTerminals *where);
  bool migrationRule(pcRuleName *name, pcQuery *when, pcArray *from, int pool, int limit,
                     pcArray *replicate, pcObjIdList *filesets, pcTerminals *where);
  bool deletionRule(pcRuleName *name, pcQuery *when, pcArray *from, pcObjIdList *filesets,
                    pcTerminals *where);
  bool exclusionRule(pcRuleName *name, pcQuery *when, int fromToken, pcObjIdList *filesets,
                     pcTerminals *where);
  // Links a new product into the owned objects.
  template <class T>
  T *own(T *o)
  {
    if (o != nullptr)
      owned.insertHead(o);
    return o;
  }

 private:
  // Moves the status area's error to a new offset.
  void moveError(int offset);
  // Prepares the optional where-span of a rule; true without one.
  bool prepareWhere(pcTerminals *where, const char *table, pcQuery **out);
  // A FROM clause's weight expression, taken out of the clause and
  // prepared against the file table; true without one.
  bool prepareWeight(pcArray *from, pcQuery **out);

  sqlDatabase &database;
  sqlStatusArea &status;
  pcLexCustom adapter;
  sqlLex lexer;
  bool used;
  int version;
  ccListVectorPV stgRules;
  ccListVectorPV otherRules;
  DoublyLinkedList<DoublyLinked> owned;
};

// Runs the generated parser over the rules: pcRules::ParseResult.
int pcRules_parsePolicySet(pcRules *rules);

#endif
