// Holders of a json-c reference and of a temporary list, so that every
// return path releases them.
#ifndef YARV_SERVICECFG_JSON_H
#define YARV_SERVICECFG_JSON_H

#include <json-c/json.h>

#include <memory>

#include "ylibc_list.h"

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

// A list that routines may replace through its address (&holder.pList).
struct ListHolder {
    explicit ListHolder(int cbSize) : pList(YLIBCListAlloc(cbSize)) {}
    ~ListHolder() { YLIBCListFree(pList); }
    ListHolder(const ListHolder &) = delete;
    ListHolder &operator=(const ListHolder &) = delete;
    YLIBC_STRLIST *pList;
};

} // namespace yplatform

#endif
