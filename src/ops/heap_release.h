// Giving freed heap back to the system after a large transient, so that the
// resident memory of an idle process is what it holds, not what it once held.
#pragma once

namespace dravo::ops {

// Returns the whole pages of the heap's free space to the system (glibc's
// malloc_trim): the freed pages in the middle of the heap, which free() alone
// keeps, and the free top. A freed page that is used again costs a page fault.
// The call walks every free chunk, so it belongs after a large transient, once
// in a while (a ticker snapshot's parsed answer), never per request.
void ReleaseFreedHeap();

}  // namespace dravo::ops
