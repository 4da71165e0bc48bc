#include "qx/pc/pcRulesPkg.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdio.h>
#include <unistd.h>

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcTimestamp.h"
#include "qx/pc/sql/pcSQLError.h"
#include "qx/pc/sql/sqlQueryRep.h"

pcRulesExp *pcRulesExp::pcRulesExpFactory()
{
  return new (__FILE__, __LINE__, 0) pcRulesPkg();
}

pcRulesPkg::pcRulesPkg()
  : status(), attr(), placementFactory(attr, pcFileIterator::tableDeclForPlacement),
    allFactory(attr, pcFileIterator::tableDeclAll), database(placementFactory, allFactory),
    rules(database, status), errBuf(), infBuf(), reportLimit(ErrorReportLimit)
{
}

pcRulesPkg::~pcRulesPkg() {}

int pcRulesPkg::appendFromFile(const char *path, fcString &out)
{
  bool standardInput = path[0] == '-' && path[1] == '\0';
  int fd = standardInput ? 0 : ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  int rc = 0;
  char piece[ReadPiece];
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof(piece));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      rc = errno;
      break;
    }
    if (n == 0)
      break;
    out.append(piece, (int)n);
  }
  if (!standardInput)
    ::close(fd);
  return rc;
}

int pcRulesPkg::loadRulesFromFile(const char *path)
{
  fcString text;
  int rc = path != nullptr ? appendFromFile(path, text) : EINVAL;
  if (rc != 0) {
    char line[199];
    snprintf(line, sizeof(line), "Error (%d) reading policy text from: %s\n", rc,
             path != nullptr ? path : "");
    errBuf += line;
    return rc;
  }
  return loadRulesFromString(text.text(), text.length(), 0);
}

int pcRulesPkg::loadRulesFromString(const char *text, int length, int lineOffset)
{
  if (text == nullptr || length < 0)
    length = 0;
  int rc = rules.checkRules(text, length);
  // Trailing zero bytes are no part of the text shown.
  while (length > 0 && text[length - 1] == '\0')
    length--;
  if (rc != 0) {
    fcString message;
    pcSQLError::formatMessage(status, message);
    errBuf += "PCSQLERR: ";
    errBuf += message;
    errBuf += "\n";
    pcSQLError context;
    const char *shown = context.getTokenContext3(text != nullptr ? text : "", length, status);
    char where[99];
    snprintf(where, sizeof(where), "PCSQLCTX: at line %d of %d: ",
             context.getTokenLine() - lineOffset, context.getLineCount() - lineOffset);
    errBuf += where;
    errBuf += shown;
    errBuf += "\n";
    return -1;
  }
  char counts[128];
  snprintf(counts, sizeof(counts), "parsed %d Placement Rules, %d Migrate/Delete/Exclude Rules\n",
           rules.stgPoolRuleCount(), rules.migrateRuleCount());
  infBuf += counts;
  return 0;
}

int pcRulesPkg::findStgPoolRule(int *ruleIndex, const char *fileName, const char *pathName,
                                const char *filesetName, int32_t creationTime, uint32_t userId,
                                uint32_t groupId)
{
  *ruleIndex = -1;
  int result = 0;
  fcTimestamp now;
  bool filled = false;
  for (int i = 0; i < rules.stgPoolRuleCount(); i++) {
    pcRule *rule = rules.stgPoolRule(i);
    if (rule->filesetList != nullptr) {
      bool listed = false;
      for (int k = 0; !listed && k < rule->filesetList->size(); k++)
        listed = filesetName != nullptr && strcmp(rule->filesetList->at(k), filesetName) == 0;
      if (!listed)
        continue;
    }
    if (rule->whereQuery != nullptr) {
      if (!filled) {
        now.set((long)creationTime);
        attr.set(fileName, userId, groupId, pathName, creationTime, creationTime, creationTime, 0,
                 nullptr, filesetName, 0);
        filled = true;
      }
      sqlQueryRep *q = rule->whereQuery->query();
      if (q->open(now.date(), now.time(), 0, "") != 0 || q->fetch() != 0) {
        int code = status.getSQLRC();
        q->close();
        if (code == sqlStatusArea::NoMoreRows)
          continue;
        rule->errorCount++;
        if (rule->errorCount <= reportLimit) {
          char head[99];
          snprintf(head, sizeof(head), "SQLERR: rule '%s' (%d) ", rule->getName(), i);
          fcString message;
          pcSQLError::formatMessage(status, message);
          errBuf += head;
          errBuf += message;
          if (rule->errorCount == reportLimit)
            errBuf += "!!!";
          errBuf += "\n";
        }
        result = code;
        if (code < 0)
          return result;
        continue;
      }
      q->close();
    }
    *ruleIndex = i;
    return 0;
  }
  return result;
}
