/*
 * Reads a service's configuration as json-c objects from three layer files and merges them. The
 * base layer must exist as a regular file, parse to an object and pass the schema. An override or
 * runtime layer that is missing or unparsable reads as an empty object, and one that parses to
 * something other than an object is deleted. The merged view starts from the base; the override
 * layer and then the runtime layer replace whole top-level members, so the runtime layer wins.
 */
#include <initializer_list>

#include <unistd.h>

#include "internal/ylog.h"
#include "servicecfg_json.h"
#include "yarv_service.h"
#include "ylibc_file.h"

using yplatform::JsonPtr;

namespace {
constexpr int kPathSize = 4095;
} // namespace

json_object *YARVServiceCfgRootObjectGetByType(const char *szServ, int32_t type)
{
    if (szServ == nullptr) {
        YLOG("Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    char szPath[kPathSize];
    if (YARVServiceCfgConfigPathGet(type, szServ, szPath, sizeof(szPath)) != 0) {
        YLOG("Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    const bool fRegular = YLIBCFileIsRegular(szPath) == 1;
    if (!fRegular && type == SERVICE_CFG_BASE) {
        YLOG("service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    JsonPtr obj(fRegular ? json_object_from_file(szPath) : nullptr);
    if (!obj) {
        // Unparsable override or runtime text counts as empty and stays
        // until that layer is next written.
        obj.reset(json_object_new_object());
        if (!obj) {
            YLOG("Failed to create json object for service [%s]", szServ);
            return nullptr;
        }
    }
    if (type == SERVICE_CFG_BASE) {
        if (!json_object_is_type(obj.get(), json_type_object)) {
            YLOG("Incorrect object format on service [%s]", szServ);
            return nullptr;
        }
        // The schema check reads the file again by its path, apart from the object parsed above.
        if (YARVServiceCfgValidate(szPath) != 0) {
            YLOG("Failed to validate service file [%s]", szPath);
            return nullptr;
        }
        return obj.release();
    }
    if (!json_object_is_type(obj.get(), json_type_object)) {
        YLOG("Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ,
             static_cast<int>(type), szPath);
        unlink(szPath);
        return nullptr;
    }
    return obj.release();
}

void YARVServiceCfgObjectMerge(json_object *pOverlay, json_object *pRoot)
{
    // A null layer, as returned for a deleted file, fails the type check and leaves the root
    // unchanged.
    if (!json_object_is_type(pOverlay, json_type_object) || !json_object_is_type(pRoot, json_type_object))
        return;
    json_object_object_foreach(pOverlay, szKey, pVal)
    {
        // Replacement is shallow: a nested object, such as a parent of lists, is taken whole from
        // the overlay and never merged key by key. The root takes its own reference to the
        // overlay's value.
        json_object_object_del(pRoot, szKey);
        json_object_object_add(pRoot, szKey, json_object_get(pVal));
    }
}

json_object *YARVServiceCfgRootObjectGet(const char *szServ)
{
    if (szServ == nullptr) {
        YLOG("Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return nullptr;
    }
    JsonPtr root(YARVServiceCfgRootObjectGetByType(szServ, SERVICE_CFG_BASE));
    if (!root)
        return nullptr;
    for (int32_t type : {SERVICE_CFG_OVERRIDE, SERVICE_CFG_RUNTIME}) {
        JsonPtr layer(YARVServiceCfgRootObjectGetByType(szServ, type));
        YARVServiceCfgObjectMerge(layer.get(), root.get());
    }
    return root.release();
}
