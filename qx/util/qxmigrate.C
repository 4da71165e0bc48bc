// qxmigrate: the policy apply command (qx/util/migrate/MigDriver.h).
#include "qx/util/migrate/MigDriver.h"

int main(int argc, char **argv)
{
  return qxmigrateMain(argc, argv);
}
