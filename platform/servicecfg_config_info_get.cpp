/*
 * Holds the table of configured lists, where each row names a bit, an array member and the layer
 * that member is written to. It also reads a bit's list from the merged configuration. The bit is
 * first checked against the table, then the merged root object is fetched. Each row that carries
 * the bit then appends its array's strings, taken from under its parent object when the row has
 * one.
 */
#include "servicecfg_json.h"
#include "yarv_service.h"
#include "ylibc_error.h"

extern "C" const SERVICE_CFG_INFO ServiceCfgInfoTable[] = {
    {SERVICE_CFG_INFO_VOLUME, "volume", "required_resource", SERVICE_CFG_OVERRIDE},
    {SERVICE_CFG_INFO_SHARE, "share", "required_resource", SERVICE_CFG_OVERRIDE},
    {SERVICE_CFG_INFO_CUSTOM, "custom", nullptr, SERVICE_CFG_RUNTIME},
    {SERVICE_CFG_INFO_UPSTART, "upstart", "init_job_map", SERVICE_CFG_OVERRIDE},
    {SERVICE_CFG_INFO_SYSV, "sysv", "init_job_map", SERVICE_CFG_OVERRIDE},
    {SERVICE_CFG_INFO_REQUIRED_SERVICE, "required_yarvservice", nullptr, SERVICE_CFG_OVERRIDE},
    {SERVICE_CFG_INFO_CONFLICT_SERVICE, "conflict_yarvservice", nullptr, SERVICE_CFG_OVERRIDE},
    {SERVICE_CFG_INFO_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICE_CFG_OVERRIDE},
    {SERVICE_CFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICE_CFG_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

const SERVICE_CFG_INFO *YARVServiceCfgInfoTableGet(void)
{
    return ServiceCfgInfoTable;
}

int YARVServiceCfgConfigInfoGet(const char *szServ, int32_t bit, YLIBC_STRLIST **ppList)
{
    if (szServ == nullptr || ppList == nullptr || *ppList == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    bool fFound = false;
    // The search stops at the first match. A combined bit such as 0x3 matches no row and is
    // refused.
    for (const SERVICE_CFG_INFO *pRow = ServiceCfgInfoTable; pRow->szKey != nullptr && !fFound; ++pRow)
        fFound = pRow->bit == bit;
    if (!fFound) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    yplatform::JsonPtr root(YARVServiceCfgRootObjectGet(szServ));
    if (!root)
        return -1;
    if (!json_object_is_type(root.get(), json_type_object)) {
        YLIBC_ERROR_SET(ERR_JSON_VALUE);
        return -1;
    }
    // Every row is scanned, so a bit listed in several rows would gather all of their arrays. In
    // this table each bit has one row.
    for (const SERVICE_CFG_INFO *pRow = ServiceCfgInfoTable; pRow->szKey != nullptr; ++pRow) {
        if (pRow->bit != bit)
            continue;
        json_object *pParent = root.get();
        if (pRow->szParent != nullptr) {
            pParent = yplatform::JsonMember(root.get(), pRow->szParent);
            // A missing parent, such as an absent "required_resource", adds nothing and is not an
            // error. A parent that is not an object is an error.
            if (pParent == nullptr)
                continue;
            if (!json_object_is_type(pParent, json_type_object)) {
                YLIBC_ERROR_SET(ERR_JSON_VALUE);
                return -1;
            }
        }
        if (YARVServiceCfgListGetFromArray(pParent, pRow->szKey, ppList) < 0)
            return -1;
    }
    return 0;
}
