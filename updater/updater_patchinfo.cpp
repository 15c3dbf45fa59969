#include "updt_patchinfo.h"

PATCHINFO gBootPartTable[UPDT_PATCHINFO_TABLE_ROWS];
int gBootPartCount;
PATCHINFO gEmmcPartTable[UPDT_PATCHINFO_TABLE_ROWS];
int gEmmcPartCount;

// A patch may come without vendor: the boot partition's own copy stays.
const PATCHINFO gBootFileTemplate[UPDT_BOOT_FILE_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};
