#include "core/heap.h"

// The C library's own header comes first: it is what says which library this is. Testing for it
// before any of its headers is read finds nothing, and the release would silently do nothing.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace heap {

void releaseFreePages()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace heap
