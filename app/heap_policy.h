#pragma once
// How the C library's allocator treats large blocks in this program.
//
// The reply pane's document keeps its text (up to about 8 MiB) in one
// buffer, which Qt copies into a new one after old lines are removed and
// grows as lines come. By default glibc hands out a block that large as a
// fresh mapping and gives it back to the system when freed, so every such
// copy first faults in megabytes of new pages on the main thread: a stall
// of tens of milliseconds each time, while a source never pauses. Kept in
// the heap, and kept mapped once freed, the next copy lands on pages
// already in use. Memory stays bounded by what the peak needed.
//
// Until the text is that large the default serves better: a growing buffer
// is moved by remapping, not copied, and what start-up freed goes back, so
// a console that shows a few replies, or a slow stream, keeps no spare heap.

// Call once the pane's text has grown large; later calls do nothing.
void KeepLargeBlocksInHeap();
