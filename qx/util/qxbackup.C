// qxbackup: the backup command (qx/util/backup/BackupMain.h).
#include "qx/util/backup/BackupMain.h"

int main(int argc, char **argv)
{
  return backup::qxbackupMain(argc, argv);
}
