// The queries over the layered service configuration, and the failure
// tail's use of them, in the bed.
#include <syslog.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cstring>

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
    // Starting from a fresh empty list means the result holds only what the getter appended. On a
    // nonzero return the sentinel {"<failed>"} is kept, so a refusal can be told apart from an
    // empty list.
    YLIBC_STRLIST *pList = YLIBCListAlloc(512);
    std::vector<std::string> out = {"<failed>"};
    if (YARVServiceCfgConfigInfoGet(szServ, bit, &pList) == 0)
        out = Items(pList);
    // The getter takes the list by address and may hand back another pointer, so this frees
    // whatever pList holds after the call, on both paths.
    YLIBCListFree(pList);
    return out;
}

// What the update's failure tail does: every package service loses
// "yox-upgrade" from its custom list.
int RemoveUpgradeEntry()
{
    // One custom list is reused for every service and is cleared before each read.
    YLIBC_STRLIST *pServices = YLIBCListAlloc(512);
    YLIBC_STRLIST *pCustom = YLIBCListAlloc(512);
    // If the enumeration fails, result is already nonzero, so the loop body never runs and that
    // failure is returned.
    int result = YARVServiceEnum(&pServices);
    // The loop condition ends the walk at the service after the first failed set. A failed get
    // breaks out at once.
    for (int i = 0; result == 0 && i < pServices->nItem; ++i) {
        const char *szServ = pServices->rgszItem[i];
        // Any answer other than 1 skips the service, whether it is not a package or the check
        // failed, so such a case never fails the tail.
        if (YARVServiceIsPackage(szServ) != 1)
            continue;
        // The getter appends to the list it is given. Without clearing, the previous service's
        // entries would be written into this service's custom list.
        YLIBCListClear(pCustom);
        if (YARVServiceCfgConfigInfoGet(szServ, SERVICE_CFG_INFO_CUSTOM, &pCustom) < 0) {
            result = -1;
            break;
        }
        // The getter skips strings already in the list, so the merged list holds the entry at most
        // once and a single removal clears it. A service without the entry is not written at all,
        // which is why a second run returns 0 and changes nothing.
        const int at = YLIBCListFind(pCustom, "yox-upgrade");
        if (at < 0)
            continue;
        YLIBCListRemove(pCustom, at);
        // The whole remaining list is written back. The checks after the run show it lands in the
        // runtime layer only.
        if (YARVServiceCfgConfigInfoSet(szServ, SERVICE_CFG_INFO_CUSTOM, pCustom) < 0)
            result = -1;
    }
    YLIBCListFree(pCustom);
    YLIBCListFree(pServices);
    return result;
}

// Three services cover the three branches: solo loses its only entry, pair keeps "other" from a
// list that only its override holds, and plain is skipped as no package.
TEST(ServiceFailureTail, OnlyPackagesLoseTheUpgradeEntry)
{
    REQUIRE_BED();
    bed::Device dev;
    // A package whose only custom entry is the upgrade's.
    dev.file(BasePath("solo"), Valid(R"("is_package": "yes", "custom": ["yox-upgrade"])"));
    // A package with two entries, the list coming from its override.
    dev.file(BasePath("pair"), Valid(R"("is_package": "yes", "custom": ["base"])"));
    // The override's custom member replaces the base's ["base"] whole, so the merged list the tail
    // sees is ["yox-upgrade", "other"], not a union of both.
    dev.file(OverridePath("pair"), R"({"custom": ["yox-upgrade", "other"]})");
    // Not a package.
    dev.file(BasePath("plain"), Valid(R"("is_package": "no", "custom": ["yox-upgrade"])"));
    bed::Run r = bed::run(dev, [] {
        EXPECT_EQ(RemoveUpgradeEntry(), 0);
        // An emptied list is still written, as an explicit empty array, so it hides the base's
        // entry. Reading it back gives no items rather than the base's list.
        EXPECT_EQ(InfoList("solo", SERVICE_CFG_INFO_CUSTOM), std::vector<std::string>{});
        EXPECT_EQ(InfoList("pair", SERVICE_CFG_INFO_CUSTOM), (std::vector<std::string>{"other"}));
        EXPECT_EQ(InfoList("plain", SERVICE_CFG_INFO_CUSTOM), (std::vector<std::string>{"yox-upgrade"}));
        // A second run finds nothing left to do.
        EXPECT_EQ(RemoveUpgradeEntry(), 0);
        return 0;
    });
    // Nothing below is worth checking unless the body ran to its end in the bed.
    ASSERT_TRUE(RanClean(r));
    // The runtime file of solo holds only the custom member, as an empty array, and none of the
    // base's other members.
    EXPECT_EQ(Canon(r.read(RuntimePath("solo"))), Canon(R"({"custom": []})"));
    EXPECT_EQ(Canon(r.read(RuntimePath("pair"))), Canon(R"({"custom": ["other"]})"));
    // plain was skipped, so no runtime file was ever made for it.
    EXPECT_FALSE(r.exists(RuntimePath("plain")));
    // Only the runtime layer was written.
    EXPECT_EQ(Canon(r.read(BasePath("solo"))), Canon(Valid(R"("is_package": "yes", "custom": ["yox-upgrade"])")));
    EXPECT_EQ(Canon(r.read(OverridePath("pair"))), Canon(R"({"custom": ["yox-upgrade", "other"]})"));
    // No override is made for a service that had none.
    EXPECT_FALSE(r.exists(OverridePath("solo")));
    // A successful tail logs nothing.
    EXPECT_TRUE(r.syslog.empty());
}


// Every row names its own service, so all rows share one device. The merged value decides the
// answer, and only the exact string "yes" answers 1.
TEST(ServiceIsPackage, OnlyTheWinningStringYes)
{
    REQUIRE_BED();
    // One service per row. Each layer's text is given separately, and a nullptr means that layer's
    // file is not made.
    struct Row {
        const char *name;
        const char *base;      // extra members of a valid base; nullptr: no base file
        const char *override;  // nullptr: no file
        // Whole runtime file text. A nullptr means the file is not made.
        const char *runtime;
        // Expected return of YARVServiceIsPackage for the row's service.
        int answer;
    };
    // runtime_wins has base "no" under runtime "yes", so it answers 1. override_wins has base
    // "yes" under override "no", so it answers 0. The case, blank, boolean, null and absent rows
    // show that nothing near "yes" counts. The long row shows that a value merely starting with
    // "yes" answers 0. no_base answers 0 even with an override "yes".
    static const Row rows[] = {
        {"plain", R"("is_package": "yes")", nullptr, nullptr, 1},
        {"runtime_wins", R"("is_package": "no")", nullptr, R"({"is_package": "yes"})", 1},
        {"override_wins", R"("is_package": "yes")", R"({"is_package": "no"})", nullptr, 0},
        {"capitals", R"("is_package": "Yes")", nullptr, nullptr, 0},
        {"trailing_blank", R"("is_package": "yes ")", nullptr, nullptr, 0},
        {"boolean", R"("is_package": true)", nullptr, nullptr, 0},
        {"null", R"("is_package": null)", nullptr, nullptr, 0},
        {"absent", "", nullptr, nullptr, 0},
        {"longer_than_the_buffer", R"("is_package": "yesyesyesyesyesyesyesyesyesyesyesyes")", nullptr, nullptr, 0},
        {"no_base", nullptr, R"({"is_package": "yes"})", nullptr, 0},
    };
    bed::Device dev;
    for (const Row &row : rows) {
        if (row.base != nullptr)
            dev.file(BasePath(row.name), Valid(row.base));
        if (row.override != nullptr)
            dev.file(OverridePath(row.name), row.override);
        if (row.runtime != nullptr)
            dev.file(RuntimePath(row.name), row.runtime);
    }
    bed::Run r = bed::run(dev, [] {
        for (const Row &row : rows)
            EXPECT_EQ(YARVServiceIsPackage(row.name), row.answer) << row.name;
        // Clearing first means the code checked after the null call is that call's own.
        YLIBCErrorSet(0, nullptr, 0);
        // A null name answers 0 rather than -1, yet it records ERR_BAD_PARAMETER and logs the
        // single argument line checked after the run.
        EXPECT_EQ(YARVServiceIsPackage(nullptr), 0);
        EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // Only the null call logs. No row, even an odd or missing one, produces a line from the
    // package check.
    EXPECT_EQ(MessagesOf(r, "service_is_package.cpp"),
              (std::vector<std::string>{"Invaild Argument (((void *)0) != szService)=[0]\n"}));
}

// The size passed is the whole buffer, terminator included. A return of 1 means found, even when
// the value was cut.
TEST(ServiceCfgStringValueGet, CutAbsentAndWrongType)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file(BasePath("s"), Valid(R"("name": "abcdef", "empty": null, "number": 7, "list": ["a"])"));
    bed::Run r = bed::run(dev, [] {
        char sz[8];
        // Size 4 cuts "abcdef" to three characters plus the terminator.
        EXPECT_EQ(YARVServiceCfgStringValueGet("s", "name", sz, 4), 1);
        EXPECT_STREQ(sz, "abc");
        // Size 1 leaves room only for the terminator, giving "" while still returning 1.
        EXPECT_EQ(YARVServiceCfgStringValueGet("s", "name", sz, 1), 1);
        EXPECT_STREQ(sz, "");
        EXPECT_EQ(YARVServiceCfgStringValueGet("s", "name", sz, sizeof(sz)), 1);
        EXPECT_STREQ(sz, "abcdef");
        // A missing key and a null value both return 0. Each leaves the buffer as it was, which
        // the preset "keep" proves.
        for (const char *szKey : {"missing", "empty"}) {
            strcpy(sz, "keep");
            EXPECT_EQ(YARVServiceCfgStringValueGet("s", szKey, sz, sizeof(sz)), 0) << szKey;
            EXPECT_STREQ(sz, "keep") << szKey;
        }
        // A number, an array and an object all return -1 with ERR_JSON_VALUE set from the getter's
        // own source file. Valid supplies init_job_map as an object.
        for (const char *szKey : {"number", "list", "init_job_map"}) {
            YLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(YARVServiceCfgStringValueGet("s", szKey, sz, sizeof(sz)), -1) << szKey;
            EXPECT_EQ(YLIBCErrorGet(), ERR_JSON_VALUE) << szKey;
            EXPECT_STREQ(YLIBCErrorGetFile(), "servicecfg_string_value_get.cpp");
        }
        // An unknown service also fails. Its error code is not checked here.
        EXPECT_EQ(YARVServiceCfgStringValueGet("none", "name", sz, sizeof(sz)), -1);
        YLIBCErrorSet(0, nullptr, 0);
        // Null name, null key, null buffer and size 0 each return -1. The code is read once, after
        // the last of them.
        EXPECT_EQ(YARVServiceCfgStringValueGet(nullptr, "name", sz, sizeof(sz)), -1);
        EXPECT_EQ(YARVServiceCfgStringValueGet("s", nullptr, sz, sizeof(sz)), -1);
        EXPECT_EQ(YARVServiceCfgStringValueGet("s", "name", nullptr, 8), -1);
        EXPECT_EQ(YARVServiceCfgStringValueGet("s", "name", sz, 0), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // The getter logs nothing, not even for its argument refusals.
    EXPECT_TRUE(MessagesOf(r, "servicecfg_string_value_get.cpp").empty());
}

TEST(ServiceCfgConfigInfoGet, AppendsNewStringsOfTheBitsList)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file(BasePath("dup"), Valid(R"("required_resource": {"volume": ["a", "a", 3, "b", null, "c"]})"));
    dev.file(BasePath("nores"), Valid());
    dev.file(BasePath("badparent"), Valid());
    dev.file(OverridePath("badparent"), R"({"required_resource": "x"})");
    dev.file(BasePath("customs"), Valid(R"("custom": ["top"], "required_resource": {"custom": ["nested"]})"));
    dev.file(BasePath("notarray"), Valid(R"("custom": "top")"));
    bed::Run r = bed::run(dev, [] {
        YLIBC_STRLIST *pList = YLIBCListAlloc(512);
        // Seeding "b" shows the append rule: existing items stay first, and strings already
        // present are not added again.
        YLIBCListAppend(&pList, "b");
        // From ["a", "a", 3, "b", null, "c"], "a" is added once, 3 and null are passed over, and
        // "b" is already there. The list ends as b, a, c.
        EXPECT_EQ(YARVServiceCfgConfigInfoGet("dup", SERVICE_CFG_INFO_VOLUME, &pList), 0);
        EXPECT_EQ(Items(pList), (std::vector<std::string>{"b", "a", "c"}));
        // No parent, or a member that is no array: nothing to add.
        EXPECT_EQ(YARVServiceCfgConfigInfoGet("nores", SERVICE_CFG_INFO_SHARE, &pList), 0);
        // A custom member that is a string adds nothing and still returns 0.
        EXPECT_EQ(YARVServiceCfgConfigInfoGet("notarray", SERVICE_CFG_INFO_CUSTOM, &pList), 0);
        EXPECT_EQ(Items(pList), (std::vector<std::string>{"b", "a", "c"}));
        YLIBCListFree(pList);
        // The custom list is the top-level one.
        EXPECT_EQ(InfoList("customs", SERVICE_CFG_INFO_CUSTOM), (std::vector<std::string>{"top"}));
        // Valid's base supplies init_job_map with upstart ["job"], so the upstart bit reads from
        // init_job_map, not from required_resource.
        EXPECT_EQ(InfoList("nores", SERVICE_CFG_INFO_UPSTART), (std::vector<std::string>{"job"}));
        struct Refusal {
            const char *szServ;
            int32_t bit;
            int code;
        };
        // In badparent the override replaces required_resource with a string, so the volume lookup
        // meets a parent that is no object and fails with ERR_JSON_VALUE. Two bits together, zero,
        // and 0x200 are each refused as bad parameters.
        for (const Refusal &c : {Refusal{"badparent", SERVICE_CFG_INFO_VOLUME, ERR_JSON_VALUE},
                                 Refusal{"nores", SERVICE_CFG_INFO_VOLUME | SERVICE_CFG_INFO_SHARE, ERR_BAD_PARAMETER},
                                 Refusal{"nores", 0, ERR_BAD_PARAMETER},
                                 Refusal{"nores", 0x200, ERR_BAD_PARAMETER}}) {
            YLIBCErrorSet(0, nullptr, 0);
            // The sentinel shows the call failed. The error's file names the getter's own source.
            EXPECT_EQ(InfoList(c.szServ, c.bit), std::vector<std::string>{"<failed>"}) << c.szServ << c.bit;
            EXPECT_EQ(YLIBCErrorGet(), c.code) << c.szServ << " " << c.bit;
            EXPECT_STREQ(YLIBCErrorGetFile(), "servicecfg_config_info_get.cpp");
        }
        // An unknown service fails too.
        EXPECT_EQ(InfoList("none", SERVICE_CFG_INFO_CUSTOM), std::vector<std::string>{"<failed>"});
        YLIBC_STRLIST *pNull = nullptr;
        YLIBCErrorSet(0, nullptr, 0);
        // Both a null list pointer and a pointer to a null list are refused.
        EXPECT_EQ(YARVServiceCfgConfigInfoGet("nores", SERVICE_CFG_INFO_CUSTOM, nullptr), -1);
        EXPECT_EQ(YARVServiceCfgConfigInfoGet("nores", SERVICE_CFG_INFO_CUSTOM, &pNull), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // The getter logs nothing for any of the refusals above.
    EXPECT_TRUE(MessagesOf(r, "servicecfg_config_info_get.cpp").empty());
}

TEST(ServiceCfgListGetFromArray, CountAbsentAndRefusals)
{
    // This test needs no bed: the helper works on a parsed object alone.
    json_object *pObj = json_tokener_parse(R"({"k": ["x", "y", "x", {}], "s": "x", "n": null})");
    YLIBC_STRLIST *pList = YLIBCListAlloc(512);
    YLIBCListAppend(&pList, "x");
    // The result is 2 although only "y" is new. The repeated "x" and the {} add nothing.
    EXPECT_EQ(YARVServiceCfgListGetFromArray(pObj, "k", &pList), 2);
    EXPECT_EQ(Items(pList), (std::vector<std::string>{"x", "y"}));
    // A string, a null or a missing member returns 0 and appends nothing.
    for (const char *szKey : {"s", "n", "missing"})
        EXPECT_EQ(YARVServiceCfgListGetFromArray(pObj, szKey, &pList), 0) << szKey;
    YLIBC_STRLIST *pNull = nullptr;
    EXPECT_EQ(YARVServiceCfgListGetFromArray(nullptr, "k", &pList), -1);
    EXPECT_EQ(YARVServiceCfgListGetFromArray(pObj, nullptr, &pList), -1);
    EXPECT_EQ(YARVServiceCfgListGetFromArray(pObj, "k", nullptr), -1);
    EXPECT_EQ(YARVServiceCfgListGetFromArray(pObj, "k", &pNull), -1);
    EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
    // The refused calls leave the list at its two items.
    EXPECT_EQ(pList->nItem, 2);
    YLIBCListFree(pList);
    json_object_put(pObj);
}

// A list of the strings given.
YLIBC_STRLIST *ListOf(const std::vector<std::string> &items)
{
    // The caller owns the returned list and must free it.
    YLIBC_STRLIST *pList = YLIBCListAlloc(512);
    for (const std::string &item : items)
        YLIBCListAppend(&pList, item.c_str());
    return pList;
}

int SetList(const char *szServ, int32_t bit, const std::vector<std::string> *pItems)
{
    // A nullptr item vector passes a null list, which the custom rows below use to remove the
    // member from its layer.
    YLIBC_STRLIST *pList = pItems != nullptr ? ListOf(*pItems) : nullptr;
    int result = YARVServiceCfgConfigInfoSet(szServ, bit, pList);
    YLIBCListFree(pList);
    return result;
}

TEST(ServiceCfgConfigInfoSet, WritesOnlyItsRowsLayerAndKeepsTheOtherLists)
{
    REQUIRE_BED();
    // kRes is kept whole so the base can be compared byte for byte after the run.
    const std::string kRes = Valid(R"("required_resource": {"volume": ["v"], "share": ["s"]}, "custom": ["c"])");
    bed::Device dev;
    // jobs' base is written without Valid, so it holds init_job_map with both upstart and sysv.
    dev.file(BasePath("jobs"), R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"], "sysv": ["rc"]}})");
    dev.file(BasePath("res"), kRes);
    // The override already holds display_name, and the writes must keep it.
    dev.file(OverridePath("res"), R"({"display_name": "kept"})");
    dev.file(BasePath("bare"), Valid());
    bed::Run r = bed::run(dev, [] {
        // The duplicate "n1" is stored as given in the file, while the merged read drops the
        // second one.
        const std::vector<std::string> names = {"n1", "n2", "n1"};
        // The upstart write goes to the override layer. It carries sysv along in init_job_map,
        // since a layer's top-level member replaces the one below it whole.
        EXPECT_EQ(SetList("jobs", SERVICE_CFG_INFO_UPSTART, &names), 0);
        EXPECT_EQ(InfoList("jobs", SERVICE_CFG_INFO_UPSTART), (std::vector<std::string>{"n1", "n2"}));
        EXPECT_EQ(InfoList("jobs", SERVICE_CFG_INFO_SYSV), (std::vector<std::string>{"rc"}));
        // share replaced; volume still seen although required_resource is
        // replaced whole by the override's.
        const std::vector<std::string> shares = {"s2"};
        // The setter copies required_resource's other lists, here volume ["v"], into the
        // override's object beside the new share, because that object will replace the base's
        // whole.
        EXPECT_EQ(SetList("res", SERVICE_CFG_INFO_SHARE, &shares), 0);
        EXPECT_EQ(InfoList("res", SERVICE_CFG_INFO_VOLUME), (std::vector<std::string>{"v"}));
        EXPECT_EQ(InfoList("res", SERVICE_CFG_INFO_SHARE), (std::vector<std::string>{"s2"}));
        // An empty volume list leaves the merged list empty.
        const std::vector<std::string> none;
        // The empty volume list drops volume from the override's required_resource rather than
        // writing []. The final override shows only share there, and the base's ["v"] stays
        // hidden.
        EXPECT_EQ(SetList("res", SERVICE_CFG_INFO_VOLUME, &none), 0);
        EXPECT_EQ(InfoList("res", SERVICE_CFG_INFO_VOLUME), std::vector<std::string>{});
        EXPECT_EQ(InfoList("res", SERVICE_CFG_INFO_SHARE), (std::vector<std::string>{"s2"}));
        // custom: an empty list hides the base's list, NULL shows it again.
        EXPECT_EQ(SetList("res", SERVICE_CFG_INFO_CUSTOM, &none), 0);
        // custom lives in the runtime layer. The empty list is written there as an empty array.
        // The null list in the next call removes that member, leaving the runtime file as {}.
        EXPECT_EQ(InfoList("res", SERVICE_CFG_INFO_CUSTOM), std::vector<std::string>{});
        EXPECT_EQ(SetList("res", SERVICE_CFG_INFO_CUSTOM, nullptr), 0);
        EXPECT_EQ(InfoList("res", SERVICE_CFG_INFO_CUSTOM), (std::vector<std::string>{"c"}));
        // Nothing below to hide: an empty list writes no member.
        EXPECT_EQ(SetList("bare", SERVICE_CFG_INFO_CUSTOM, &none), 0);
        // Even with nothing below to hide, each call leaves a written file: {} in the runtime
        // layer for custom and {} in the override for request_service.
        EXPECT_EQ(SetList("bare", SERVICE_CFG_INFO_REQUEST_SERVICE, &none), 0);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // The override keeps the duplicate "n1" exactly as given. Only the merged read removed it.
    EXPECT_EQ(Canon(r.read(OverridePath("jobs"))),
              Canon(R"({"init_job_map": {"upstart": ["n1", "n2", "n1"], "sysv": ["rc"]}})"));
    // The base is compared byte for byte: it was never rewritten.
    EXPECT_EQ(r.read(BasePath("jobs")), R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"], "sysv": ["rc"]}})");
    EXPECT_FALSE(r.exists(RuntimePath("jobs")));
    EXPECT_EQ(Canon(r.read(OverridePath("res"))),
              Canon(R"({"display_name": "kept", "required_resource": {"share": ["s2"]}})"));
    EXPECT_EQ(r.read(BasePath("res")), kRes);
    // After the custom member was removed, the runtime file stays as an empty object rather than
    // being deleted.
    EXPECT_EQ(Canon(r.read(RuntimePath("res"))), "{}");
    EXPECT_EQ(Canon(r.read(RuntimePath("bare"))), "{}");
    EXPECT_EQ(Canon(r.read(OverridePath("bare"))), "{}");
    EXPECT_TRUE(r.syslog.empty());
}

TEST(ServiceCfgConfigInfoSet, Failures)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file(BasePath("arr"), Valid());
    // The runtime folder is read-only: the array cannot even be removed.
    dev.file(RuntimePath("arr"), R"(["not", "an", "object"])");
    dev.file(BasePath("ro"), Valid(R"("custom": ["yox-upgrade"])"));
    dev.file(OverridePath("ro"), R"({"custom": ["o"]})");
    // The runtime folder is a read-only volume, so every write to that layer fails.
    dev.volume(kRuntime, 64, true);
    bed::Run r = bed::run(dev, [] {
        const std::vector<std::string> items = {"a"};
        // Marker lines split the syslog per row after the run.
        syslog(LOG_ERR, "row array");
        // arr's runtime text is an array, so the setter finds no object to change and logs one
        // line.
        EXPECT_EQ(SetList("arr", SERVICE_CFG_INFO_CUSTOM, &items), -1);
        syslog(LOG_ERR, "row readonly");
        YLIBCErrorSet(0, nullptr, 0);
        // Opening a temporary file in the read-only folder fails with ERR_OPEN_FAILED. The
        // readonly row shows the setter logs nothing for it.
        EXPECT_EQ(SetList("ro", SERVICE_CFG_INFO_CUSTOM, &items), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_OPEN_FAILED);
        // The merged view still shows the override's ["o"], so the failed write changed nothing.
        EXPECT_EQ(InfoList("ro", SERVICE_CFG_INFO_CUSTOM), (std::vector<std::string>{"o"}));
        syslog(LOG_ERR, "row args");
        // Zero, 0x3 and 0x200 are each refused as bad parameters. The args row as a whole logs a
        // single line.
        for (int32_t bit : {0, 0x3, 0x200}) {
            YLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(SetList("ro", bit, &items), -1) << bit;
            EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER) << bit;
        }
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(SetList(nullptr, SERVICE_CFG_INFO_CUSTOM, &items), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
        // A name holding "../" fails. Its code is not checked.
        EXPECT_EQ(SetList("../ro", SERVICE_CFG_INFO_VOLUME, &items), -1);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // The override file is unchanged byte for byte.
    EXPECT_EQ(r.read(OverridePath("ro")), R"({"custom": ["o"]})");
    std::map<std::string, std::vector<std::string>> byRow;
    std::string row;
    // Each "row " marker sets the current row. The setter's lines are filed under it with their
    // "file:line" prefix cut at the first space.
    for (const bed::LogLine &l : r.syslog) {
        if (l.text.rfind("row ", 0) == 0)
            row = l.text.substr(4);
        else if (l.text.rfind("servicecfg_config_info_set.cpp:", 0) == 0)
            byRow[row].push_back(l.text.substr(l.text.find(' ') + 1));
    }
    EXPECT_EQ(byRow["array"], (std::vector<std::string>{"Failed to get json object for set service config info"}));
    EXPECT_TRUE(byRow["readonly"].empty());
    EXPECT_EQ(byRow["args"], (std::vector<std::string>{"Failed to get json object for set service config info"}));
}

} // namespace
