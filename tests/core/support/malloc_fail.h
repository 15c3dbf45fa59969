// Makes one allocation (malloc, calloc or realloc) of the code under test
// fail. The test program is linked with the three wrapped; allocations made
// inside the system library or ICU (stdio, getline, the collator) are not
// affected.
#ifndef CORE_MALLOC_FAIL_H
#define CORE_MALLOC_FAIL_H

namespace coretest {

// The allocation after the next `skip` ones returns NULL with ENOMEM.
void FailMallocAfter(int skip);
// Whether the armed failure has not happened yet; disarms it.
bool MallocFailurePending();

} // namespace coretest

#endif
