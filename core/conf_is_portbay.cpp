/*
 * Answers whether the model configuration's portbay value is yes, ignoring case, through
 * CachedAnswer.
 */
#include "internal/model_cache.h"
#include "ylibc_model.h"

namespace {
ycore::ModelAnswer portbay;
}

int YLIBCConfIsPortbay(void)
{
    return ycore::CachedAnswer(portbay, [] { return YLIBCConfKeyIsYes("portbay"); });
}
