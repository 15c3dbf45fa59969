// The choices FSInfoGetAll makes for one mount: the file-system code from
// the mount type and the magic that statfs reports, and the mount mode
// from the options. Apart, so that kinds this machine cannot mount are
// tested too.
#ifndef YPLATFORM_FS_INFO_CHOICE_H
#define YPLATFORM_FS_INFO_CHOICE_H

#include <cstdint>

namespace yplatform {

// The FS_TYPE_* code, or -1 for a kind that gets no record. The magic is
// the 32-bit word of the device (signed there, so compared unsigned).
int32_t FSTypeChoose(const char *szMountType, uint32_t magic);

// FS_MOUNT_RO for options that begin with "ro" or mention "corrupt",
// else FS_MOUNT_RW.
int32_t FSMountModeChoose(const char *szOptions);

} // namespace yplatform

#endif
