// Crash points for the fault tests: with ZUD_SERVER_CRASH_AT=<name> in its
// environment the server kills itself (SIGKILL, as a crash would end it) the
// first time it reaches the point of that name.  Without the variable a
// point costs one comparison with a flag read once.
//
// Points: "swap-committed" (the swap's transaction committed, nothing moved),
// "swap-old-dropped" (the old snapshot cleared), "swap-moved-batch" (the
// first batch of entries moved), "swap-moved-all" (the aside empty, not yet
// dropped).
#pragma once

namespace fault_point {

void reach(const char* name);

}  // namespace fault_point
