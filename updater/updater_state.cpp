#include "updt_state.h"

int gSupportEmmcBoot;
int gIsNetworkInstall;
int gIsGroupUpdate;
// Start-up sets these again; the defaults hold for any reader before it.
char gszVolumePath[32] = UPDT_DEFAULT_VOLUME_PATH;
char gszLanguage[8] = UPDT_DEFAULT_LANGUAGE;
char gszUpdaterPath[1024];
char gszUpdaterDir[256];
char gszDevMtdPartition[16];
