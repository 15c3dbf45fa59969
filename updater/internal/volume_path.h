// "<volume>/<name>" for a command line: a volume named like an option
// ("-v -x") gets "./" in front, so that mkdir, cp, mv and rm take it as a
// path.
#ifndef UPDT_INTERNAL_VOLUME_PATH_H
#define UPDT_INTERNAL_VOLUME_PATH_H

#include <cstddef>

#include "internal/bounded_format.h"
#include "internal/shell_line.h"
#include "updt_state.h"

namespace updt {

inline bool VolumeOperandPath(char *sz, size_t cb, const char *szName)
{
    char szVolume[sizeof(gszVolumePath) + 2];
    return ycore::OperandName(gszVolumePath, szVolume, sizeof(szVolume)) &&
           ycore::BoundedFormat(sz, cb, "%s/%s", szVolume, szName);
}

} // namespace updt

#endif
