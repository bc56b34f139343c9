#pragma once

namespace bc::platform {

// Has the C library keep memory freed by the program for the next allocations rather than hand
// it back to the system at once. A receive of thousands of small files frees and takes buffers
// of tens of kilobytes in every file; with the library's defaults each round gave the pages back
// and faulted them in afresh, a fifth of the receiving process's time. Called once, first thing
// in a program's main.
void keep_freed_memory_for_reuse();

}  // namespace bc::platform
