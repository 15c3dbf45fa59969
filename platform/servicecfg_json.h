// The holder of a json-c reference, so that every return path releases it,
// and the lookup of a member.
#ifndef YARV_SERVICECFG_JSON_H
#define YARV_SERVICECFG_JSON_H

#include <json-c/json.h>

#include <memory>

namespace yplatform {

struct JsonPutter {
    void operator()(json_object *pObj) const { json_object_put(pObj); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPutter>;

// The member, or NULL when absent or JSON null.
inline json_object *JsonMember(json_object *pObj, const char *szKey)
{
    json_object *pVal = nullptr;
    if (!json_object_object_get_ex(pObj, szKey, &pVal))
        return nullptr;
    return pVal;
}

} // namespace yplatform

#endif
