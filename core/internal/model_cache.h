// One model answer fixed at its first question.
#ifndef YCORE_INTERNAL_MODEL_CACHE_H
#define YCORE_INTERNAL_MODEL_CACHE_H

#include "ylibc_model.h"

namespace ycore {

struct ModelAnswer {
    int fDone;
    int answer;
};

// The flag goes up before the file is read: a failed read is the answer 0
// for the rest of the run.
template <typename Ask> int CachedAnswer(ModelAnswer &cache, Ask ask)
{
    if (cache.fDone == 0) {
        cache.fDone = 1;
        cache.answer = ask();
    }
    return cache.answer;
}

} // namespace ycore

#endif
