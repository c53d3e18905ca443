// Giving freed heap memory back to the system.
#pragma once

namespace heap {

// Hands the free pages of every malloc arena back to the system. A long run of short-lived
// allocations (a backlog of messages decoded, stored and dropped) leaves the arenas fragmented:
// the memory is free but stays resident until this is called. Costs about a millisecond.
void releaseFreePages();

} // namespace heap
