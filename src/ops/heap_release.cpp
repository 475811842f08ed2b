#include "ops/heap_release.h"

#include <malloc.h>

namespace dravo::ops {

void ReleaseFreedHeap() {
  // The answer only tells whether any page went back; none is no failure.
  malloc_trim(0);
}

}  // namespace dravo::ops
