/*
 * Adds the string items of the array member szKey of pObj to an existing list. Items already
 * present and items of other types are skipped. A missing key, or a member that is no array,
 * leaves the list alone and returns 0; otherwise the list's whole count is returned.
 */
#include "servicecfg_json.h"
#include "yarv_service.h"
#include "ylibc_error.h"

int YARVServiceCfgListGetFromArray(json_object *pObj, const char *szKey, YLIBC_STRLIST **ppList)
{
    if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *pArray = yplatform::JsonMember(pObj, szKey);
    if (!json_object_is_type(pArray, json_type_array))
        return 0;
    const size_t cItem = json_object_array_length(pArray);
    for (size_t i = 0; i < cItem; ++i) {
        json_object *pItem = json_object_array_get_idx(pArray, i);
        if (!json_object_is_type(pItem, json_type_string))
            continue;
        const char *szItem = json_object_get_string(pItem);
        // A string lost here would be lost for good when the caller
        // writes the list back.
        if (YLIBCListFind(*ppList, szItem) < 0 && YLIBCListAppend(ppList, szItem) < 0)
            return -1;
    }
    // For example, the list ["a"] and the array ["a", "b", 3] give ["a", "b"] and the result 2.
    return (*ppList)->nItem;
}
