// Makes one allocation of the code under test fail. The test program is
// linked with malloc and calloc wrapped; allocations made inside the system library
// (stdio, getline) are not affected.
#ifndef CORE_MALLOC_FAIL_H
#define CORE_MALLOC_FAIL_H

namespace coretest {

// The allocation after the next `skip` ones returns NULL with ENOMEM.
void FailMallocAfter(int skip);
// Whether the armed failure has not happened yet; disarms it.
bool MallocFailurePending();

} // namespace coretest

#endif
