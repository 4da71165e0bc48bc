// Full paths of decisions and the test display (PDRWriterXHelper.h).
#include "qx/util/migrate/PDRWriterXHelper.h"

#include "qx/util/migrate/FileActions.h"
#include "qx/util/migrate/MigMessages.h"
#include "qx/util/migrate/MigRuntime.h"

const std::string &PDRWriterXHelper::pathFor(uint32_t dirInode, uint32_t dirGen, const std::string &dirPath,
                                             const std::string &name)
{
  const std::string *dir = &dirPath;
  if (dirPath.empty() && names != nullptr)
  {
    // On failure the text is what was built, normally empty: the root.
    (void)names->dirPathname(dirInode, dirGen, dirWork);
    dir = &dirWork;
  }
  fullPath.clear();
  if (!dir->empty())
  {
    if ((*dir)[0] != '/')
      fullPath = root + "/";
    fullPath += *dir;
  }
  else
    fullPath = root;
  fullPath += "/";
  fullPath += name;
  return fullPath;
}

int PDRWriterDisplay::write(const PdrRecord &r)
{
  recordsWritten++;
  if ((migOptions().verbosity & kVerbFiles) == 0)
    return 0;
  const std::string &path = pathFor(r.dirInode, r.dirGeneration, r.dirPath, r.name);
  if (r.ruleType == kRuleMigrate)
  {
    // The pool and the REPLICATE pair follow the message as plain text,
    // never as part of a format.
    std::string tail;
    if (!r.targetPool.empty())
      tail += " TO POOL " + r.targetPool;
    if (r.dataCode > 0 || r.metaCode > 0)
    {
      char pair[64];
      (void)formatOptionalPair(pair, sizeof pair, " REPLICATE", r.dataCode > 0 ? r.dataCode & 3 : 0,
                               r.metaCode > 0 ? r.metaCode & 3 : 0, 0);
      tail += pair;
    }
    tail += "\n";
    fprintf(out, migMsg(117, "WEIGHT(%2$f) MIGRATE %1$s"), path.c_str(), r.weight);
    fputs(tail.c_str(), out);
  }
  else if (r.ruleType == kRuleDelete)
    fprintf(out, migMsg(112, "WEIGHT(%2$f) DELETE %1$s\n"), path.c_str(), r.weight);
  else
    fprintf(out, migMsg(172, "WEIGHT(%2$f) UNKNOWN %1$s\n"), path.c_str(), r.weight);
  return 0;
}
