#include <initializer_list>

#include "internal/ylog.h"
#include "servicecfg_json.h"
#include "yarv_service.h"

using yplatform::JsonMember;
using yplatform::JsonPtr;

namespace {

// The parent of the row in pRoot (pRoot itself for a top-level row), or
// NULL when it is absent or no object.
json_object *ParentOf(json_object *pRoot, const SERVICE_CFG_INFO &row)
{
    json_object *pParent = row.szParent == nullptr ? pRoot : JsonMember(pRoot, row.szParent);
    return json_object_is_type(pParent, json_type_object) ? pParent : nullptr;
}

// Whether the merged view would still show the row's member with pLayer
// in place of the row's layer.
bool MergedShows(const char *szServ, const SERVICE_CFG_INFO &row, json_object *pLayer)
{
    JsonPtr view(YARVServiceCfgRootObjectGetByType(szServ, SERVICE_CFG_BASE));
    if (!view)
        return false;
    for (int32_t type : {SERVICE_CFG_OVERRIDE, SERVICE_CFG_RUNTIME}) {
        if (type == row.cfgType) {
            YARVServiceCfgObjectMerge(pLayer, view.get());
        } else {
            JsonPtr other(YARVServiceCfgRootObjectGetByType(szServ, type));
            YARVServiceCfgObjectMerge(other.get(), view.get());
        }
    }
    json_object *pParent = ParentOf(view.get(), row);
    return pParent != nullptr && JsonMember(pParent, row.szKey) != nullptr;
}

} // namespace

int YARVServiceCfgConfigInfoSet(const char *szServ, int32_t bit, YLIBC_STRLIST *pList)
{
    if (szServ == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    const SERVICE_CFG_INFO *pRow = ServiceCfgInfoTable;
    while (pRow->szKey != nullptr && pRow->bit != bit)
        ++pRow;
    if (pRow->szKey == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    JsonPtr layer(YARVServiceCfgRootObjectGetByType(szServ, pRow->cfgType));
    if (!layer) {
        YLOG("Failed to get json object for set service config info");
        return -1;
    }

    json_object *pParent = layer.get();
    if (pRow->szParent != nullptr) {
        pParent = JsonMember(layer.get(), pRow->szParent);
        if (!json_object_is_type(pParent, json_type_object)) {
            // The layer's parent replaces the lower layers' parent whole:
            // start from what is seen now, so that the other lists stay.
            JsonPtr fresh(json_object_new_object());
            if (!fresh) {
                YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
                return -1;
            }
            JsonPtr merged(YARVServiceCfgRootObjectGet(szServ));
            json_object *pSeen = merged ? ParentOf(merged.get(), *pRow) : nullptr;
            if (pSeen != nullptr) {
                json_object_object_foreach(pSeen, szMember, pVal)
                {
                    json_object_object_add(fresh.get(), szMember, json_object_get(pVal));
                }
            }
            pParent = fresh.get();
            json_object_object_add(layer.get(), pRow->szParent, fresh.release());
        }
    }
    json_object_object_del(pParent, pRow->szKey);

    if (pList != nullptr) {
        const bool fItems = pList->nItem > 0;
        // An empty list must read back empty: when a lower layer would
        // still show its own list, this layer holds an empty array.
        if (fItems || MergedShows(szServ, *pRow, layer.get())) {
            JsonPtr array(json_object_new_array());
            if (!array) {
                YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
                return -1;
            }
            for (int i = 0; i < pList->nItem; ++i) {
                json_object *pItem = json_object_new_string(pList->rgszItem[i]);
                if (pItem == nullptr || json_object_array_add(array.get(), pItem) != 0) {
                    json_object_put(pItem);
                    YLIBC_ERROR_SET(ERR_OUT_OF_MEMORY);
                    return -1;
                }
            }
            json_object_object_add(pParent, pRow->szKey, array.release());
        }
    }
    return YARVServiceCfgRootObjectSet(szServ, layer.get(), pRow->cfgType);
}
