// The rules that both the update's analysis and the pre-check apply, each
// with texts of its own.
#ifndef UPDT_INTERNAL_PATCH_RULES_H
#define UPDT_INTERNAL_PATCH_RULES_H

#include <cstdint>

#include "updt_version.h"

namespace updt {

// Systems up to this build must install an intermediate release first.
constexpr int32_t kLastBuildBeforeIntermediate = 5564;

// That release ("2.1", "4.3", "5.0" or "5.2-5565") for a system of that
// version number (major * 100 + minor % 100).
const char *IntermediateRelease(int32_t version);

enum class VolumeRoom { Enough, TooLittle, Unknown };

// Whether an internal volume mounted read-write has more than twice the
// patch's packageextractsize KB free (no internal volume at all also
// passes). Unknown: the volumes could not be listed. Logs under szTag.
VolumeRoom CheckVolumeRoom(const UPDT_PATCH_INFO &patch, const char *szTag);

// A network install's patch against the system on its disk, which this
// mounts on /tmpRoot and leaves mounted. pPatch NULL: the patch is read
// from szPatchDir, and only once the disk holds a system to compare with.
// 0, or the error number the update reports.
int CheckAgainstDisk(const UPDT_PATCH_INFO *pPatch, const char *szPatchDir);

} // namespace updt

#endif
