// The verifier with the CRC and size of each regular file given by the
// caller, for a host that has not the device's cksum tool (the patch
// maker): the reference lines stay in memory, /tmp/cksum.tmp is not used,
// and every other step is the device's.
#ifndef UPDT_INTERNAL_CKSUM_VERIFY_H
#define UPDT_INTERNAL_CKSUM_VERIFY_H

#include <cstdint>
#include <string>

namespace updt {

// The words that the tool prints first for szPath ("crc size"), into
// *pWords; 0 or a code of the module.
using CksumWordsFn = int (*)(const char *szPath, std::string *pWords);

// CksumFileVerify on szDir; with pfnWords null the device's tool and
// /tmp/cksum.tmp, as CksumFileVerify itself.
int CksumFileVerifyWith(const char *szDir, int32_t fStrict, CksumWordsFn pfnWords);

} // namespace updt

#endif
