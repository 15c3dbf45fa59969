// The partition dumps of a flash write: the write makes them, its rollback
// and the MSys engine's read them back, so the names come from one place.
#ifndef UPDT_INTERNAL_FLASH_DUMP_H
#define UPDT_INTERNAL_FLASH_DUMP_H

#include <cstddef>
#include <cstring>

#include "internal/bounded_format.h"
#include "updt_flash.h"
#include "updt_state.h"

namespace updt {

// A FIS entry's name ends within its 16 bytes only by chance.
inline void FisEntryName(const FIS_DIR_ENTRY &entry, char (&sz)[FIS_NAME_SIZE + 1])
{
    memcpy(sz, entry.name, FIS_NAME_SIZE);
    sz[FIS_NAME_SIZE] = '\0';
}

// "<dir>/b@ckup/mtd_<name>", and the dump directory itself without a name;
// false when the path does not fit.
inline bool FlashDumpPath(const char *szName, char *sz, size_t cb)
{
    if (szName == nullptr)
        return ycore::BoundedFormat(sz, cb, "%s/%s", gszUpdaterDir, UPDT_FLASH_BACKUP_DIR);
    return ycore::BoundedFormat(sz, cb, "%s/%s/mtd_%s", gszUpdaterDir, UPDT_FLASH_BACKUP_DIR, szName);
}

} // namespace updt

#endif
