/*
 * Answers whether the model configuration's supportraid value is yes, ignoring case, through
 * CachedAnswer.
 */
#include "internal/model_cache.h"
#include "ylibc_model.h"

namespace {
ycore::ModelAnswer raid;
}

int YLIBCConfSupportRaid(void)
{
    return ycore::CachedAnswer(raid, [] { return YLIBCConfKeyIsYes("supportraid"); });
}
