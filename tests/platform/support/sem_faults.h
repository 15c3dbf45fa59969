// Faults of the System V semaphore calls for the boot-lock tests, and a
// watch on the values the boot semaphore takes. The test program's own
// semctl, semop and semtimedop stand in front of the system library's; unarmed, they
// only forward and watch.
#pragma once

namespace semfault {

// The next SETVAL fails with err.
void fail_setval(int err);
// The next `times` waits (negative semop or semtimedop) fail with err.
void fail_wait(int err, int times);
// Highest value the boot semaphore showed after any of this process's
// semop or SETVAL calls (-1: none seen).
int max_boot_value();
// Successful semop calls of this process that raised the boot semaphore.
int boot_signals();
// The boot semaphore's value now, read directly (-1: no such set).
int boot_value();

} // namespace semfault
