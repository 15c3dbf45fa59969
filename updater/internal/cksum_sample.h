// The sampler with the verifier's one difference: a recorded sample that
// is negative is refused instead of drawing a random position, so that a
// verdict never depends on chance.
#ifndef UPDT_INTERNAL_CKSUM_SAMPLE_H
#define UPDT_INTERNAL_CKSUM_SAMPLE_H

#include <cstdint>

namespace updt {

enum class SampleOffset { RandomWhenNegative, Recorded };

int CksumSample(const char *szPath, int32_t *pOffset, int32_t *pSum, int32_t *pSize, SampleOffset mode);

} // namespace updt

#endif
