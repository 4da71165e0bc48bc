// A node of a test that passed leaves nothing behind; one of a failed
// test keeps its logs (KOVA_KEEP_NODES=1 keeps every node's).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/TestNode.h"

bool testNodeKeepsState()
{
  return ::testing::Test::HasFailure() || getenv("KOVA_KEEP_NODES") != nullptr;
}
