#include "updt_state.h"

// The option copies cut at 31, 7 and 1023 characters: they rely on these.
static_assert(sizeof(gszVolumePath) == 32, "volume path buffer");
static_assert(sizeof(gszLanguage) == 8, "language buffer");
static_assert(sizeof(gszUpdaterPath) == 1024, "updater path buffer");
static_assert(sizeof(gszUpdaterDir) == 256, "patch directory buffer");
static_assert(sizeof(gszDevMtdPartition) > sizeof("/dev/mtd5") - 1, "FIS device buffer");
static_assert(sizeof(UPDT_RUN_FLAGS::szRecoveryRoot) == 32, "recovery root buffer");
