// The queries over the layered service configuration, and the failure
// tail's use of them, in the bed.
#include <syslog.h>
#include <unistd.h>

#include <json-c/json.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/disk_bed.h"
#include "support/service_bed.h"
#include "testbed.h"
#include "yarv_service.h"
#include "ylibc_error.h"
#include "ylibc_list.h"

namespace {

using disk_test::MessagesOf;
using disk_test::RanClean;
using namespace service_test;

// The bit's list as the merged view gives it, or {"<failed>"}.
std::vector<std::string> InfoList(const char *szServ, int32_t bit)
{
    YLIBC_STRLIST *pList = YLIBCListAlloc(512);
    std::vector<std::string> out = {"<failed>"};
    if (YARVServiceCfgConfigInfoGet(szServ, bit, &pList) == 0)
        out = Items(pList);
    YLIBCListFree(pList);
    return out;
}

// What the update's failure tail does: every package service loses
// "yox-upgrade" from its custom list.
int RemoveUpgradeEntry()
{
    YLIBC_STRLIST *pServices = YLIBCListAlloc(512);
    YLIBC_STRLIST *pCustom = YLIBCListAlloc(512);
    int result = YARVServiceEnum(&pServices);
    for (int i = 0; result == 0 && i < pServices->nItem; ++i) {
        const char *szServ = pServices->rgszItem[i];
        if (YARVServiceIsPackage(szServ) != 1)
            continue;
        YLIBCListClear(pCustom);
        if (YARVServiceCfgConfigInfoGet(szServ, SERVICE_CFG_INFO_CUSTOM, &pCustom) < 0) {
            result = -1;
            break;
        }
        const int at = YLIBCListFind(pCustom, "yox-upgrade");
        if (at < 0)
            continue;
        YLIBCListRemove(pCustom, at);
        if (YARVServiceCfgConfigInfoSet(szServ, SERVICE_CFG_INFO_CUSTOM, pCustom) < 0)
            result = -1;
    }
    YLIBCListFree(pCustom);
    YLIBCListFree(pServices);
    return result;
}

TEST(ServiceFailureTail, OnlyPackagesLoseTheUpgradeEntry)
{
    DISK_REQUIRE_BED();
    bed::Device dev;
    // A package whose only custom entry is the upgrade's.
    dev.file(BasePath("solo"), Valid(R"("is_package": "yes", "custom": ["yox-upgrade"])"));
    // A package with two entries, the list coming from its override.
    dev.file(BasePath("pair"), Valid(R"("is_package": "yes", "custom": ["base"])"));
    dev.file(OverridePath("pair"), R"({"custom": ["yox-upgrade", "other"]})");
    // Not a package.
    dev.file(BasePath("plain"), Valid(R"("is_package": "no", "custom": ["yox-upgrade"])"));
    bed::Run r = bed::run(dev, [] {
        EXPECT_EQ(RemoveUpgradeEntry(), 0);
        EXPECT_EQ(InfoList("solo", SERVICE_CFG_INFO_CUSTOM), std::vector<std::string>{});
        EXPECT_EQ(InfoList("pair", SERVICE_CFG_INFO_CUSTOM), (std::vector<std::string>{"other"}));
        EXPECT_EQ(InfoList("plain", SERVICE_CFG_INFO_CUSTOM), (std::vector<std::string>{"yox-upgrade"}));
        // A second run finds nothing left to do.
        EXPECT_EQ(RemoveUpgradeEntry(), 0);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(Canon(r.read(RuntimePath("solo"))), Canon(R"({"custom": []})"));
    EXPECT_EQ(Canon(r.read(RuntimePath("pair"))), Canon(R"({"custom": ["other"]})"));
    EXPECT_FALSE(r.exists(RuntimePath("plain")));
    // Only the runtime layer was written.
    EXPECT_EQ(Canon(r.read(BasePath("solo"))), Canon(Valid(R"("is_package": "yes", "custom": ["yox-upgrade"])")));
    EXPECT_EQ(Canon(r.read(OverridePath("pair"))), Canon(R"({"custom": ["yox-upgrade", "other"]})"));
    EXPECT_FALSE(r.exists(OverridePath("solo")));
    EXPECT_TRUE(r.syslog.empty());
}

} // namespace
