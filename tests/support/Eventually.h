// Waiting for a state in whole-system tests: tests never wait for a fixed
// time, they wait until what they expect holds, with a limit generous
// enough for a loaded machine.
#ifndef TESTS_SUPPORT_EVENTUALLY_H
#define TESTS_SUPPORT_EVENTUALLY_H

#include <chrono>
#include <functional>

// The limit of a wait when a test names none: far beyond what any state
// takes on an idle machine, so that a machine busy with other work never
// makes a test fail, and still well inside a test's time-out.
constexpr std::chrono::milliseconds kEventuallyLimit{60000};

// Checks `condition` again and again, with short pauses that grow to 50 ms
// (and, in a wait of seconds, to a tenth of the time waited, half a second
// at most), until it holds (true, at once) or `limit` has passed (false,
// after one last check).
bool eventually(const std::function<bool()> &condition,
                std::chrono::milliseconds limit = kEventuallyLimit);

#endif
