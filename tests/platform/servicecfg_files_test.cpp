// The layered service configuration files: the schema check, loading and
// merging, the writer and the enumeration of base files, in the bed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cerrno>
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

// Creates or truncates the file. The result is true only if one write took the whole text and
// close succeeded, so a short write on a full disk gives false. The mode is still subject to the
// umask.
bool WriteText(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return false;
    bool fOk = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && fOk;
}

// Messages of one source file, grouped by the "row <name>" markers the
// body logs before each row.
std::map<std::string, std::vector<std::string>> MessagesByRow(const bed::Run &r, const std::string &file)
{
    // out[row] creates an entry, so a row that logged nothing maps to an empty vector. Lines
    // logged before the first marker fall under the empty key.
    std::map<std::string, std::vector<std::string>> out;
    std::string row;
    for (const bed::LogLine &l : r.syslog) {
        if (l.text.rfind("row ", 0) == 0) {
            row = l.text.substr(4);
            out[row];
        } else if (l.text.rfind(file + ":", 0) == 0) {
            // Keeps the text after the first space, dropping the "file:line" prefix.
            out[row].push_back(l.text.substr(l.text.find(' ') + 1));
        }
    }
    return out;
}

struct SchemaCase {
    const char *name;
    const char *text;  // nullptr: no file
    // Expected return value and error code after clearing the error.
    int result, code;
    std::vector<std::string> messages;  // "@" stands for the file's path
};

// The table is rebuilt on each call. It is used once to lay out the files and again inside the
// body and after the run.
std::vector<SchemaCase> SchemaCases()
{
    // The summary line follows each schema fault. The "@" is replaced with the row's file path
    // when the expectations are built.
    const char *kSummary = "[@] CheckFromat failed";
    // Schema faults expect their own line and then the summary. Parse failures log only the format
    // line, and a missing file logs nothing. earlier_row_wins has a wrongly typed display_name yet
    // reports volume's empty array, so the report follows the validator's table order, not the
    // member order of the file.
    return {
        {"minimal", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}})", 0, 0, {}},
        {"every_row_and_unknown_members",
         R"({"service_name": "s", "ip_sensitive": "no", "mtu_sensitive": "no", "link_sensitive": "no",
             "hostname_sensitive": "no", "user_controllable": "yes", "support_one_click_enable": "no",
             "auto_start": "yes", "required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]},
             "init_job_map": {"upstart": ["a"], "sysv": ["b"]}, "required_yarvservice": ["r"],
             "conflict_yarvservice": ["c"], "firewall_section_map": ["f"], "status_hook": "h",
             "start_hook": "h", "stop_hook": "h", "restart_hook": "h", "reload_hook": "h",
             "display_name": "S", "skip_bootup_check": "no", "request_service": ["q"],
             "set_start_on_bootup": "yes", "set_stop_on_bootup": "yes", "is_package": "yes",
             "custom": [], "other": {"x": 1}})",
         0, 0, {}},
        {"null_is_absent",
         R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"], "sysv": null},
             "required_resource": null, "display_name": null})",
         0, 0, {}},
        {"empty_resource_object", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}, "required_resource": {}})",
         0, 0, {}},
        {"required_null", R"({"auto_start": null, "init_job_map": {"upstart": ["a"]}})", -1, ERR_JSON_VALUE,
         {"required key [auto_start] not exist", kSummary}},
        {"no_auto_start", R"({"init_job_map": {"upstart": ["a"]}})", -1, ERR_JSON_VALUE,
         {"required key [auto_start] not exist", kSummary}},
        {"optional_array_empty", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"], "sysv": []}})", -1,
         ERR_JSON_VALUE, {"[sysv] json array is empty", kSummary}},
        {"required_array_empty", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})", -1, ERR_JSON_VALUE,
         {"[upstart] json array is empty", kSummary}},
        {"optional_of_wrong_type", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}, "display_name": 1})",
         -1, ERR_JSON_VALUE, {"[display_name] json type is not correct", kSummary}},
        {"no_init_job_map", R"({"auto_start": "yes"})", -1, ERR_JSON_VALUE,
         {"required key [init_job_map] not exist", kSummary}},
        {"init_job_map_string", R"({"auto_start": "yes", "init_job_map": "a"})", -1, ERR_JSON_VALUE,
         {"[init_job_map] json type is not correct", kSummary}},
        {"upstart_string", R"({"auto_start": "yes", "init_job_map": {"upstart": "a"}})", -1, ERR_JSON_VALUE,
         {"[upstart] json type is not correct", kSummary}},
        {"resource_parent_string",
         R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}, "required_resource": "x"})", -1,
         ERR_JSON_VALUE, {"[required_resource] is not a json type object", kSummary}},
        // Two faults: the earlier row of the table is the one reported.
        {"earlier_row_wins",
         R"({"display_name": 5, "auto_start": "yes", "init_job_map": {"upstart": ["a"]},
             "required_resource": {"volume": []}})",
         -1, ERR_JSON_VALUE, {"[volume] json array is empty", kSummary}},
        {"auto_start_before_init_job_map", R"({"auto_start": 1, "init_job_map": {"upstart": []}})", -1,
         ERR_JSON_VALUE, {"[auto_start] json type is not correct", kSummary}},
        {"root_array", R"(["auto_start"])", -1, ERR_JSON_VALUE, {"[(root)] is not a json type object", kSummary}},
        {"unparsable", R"({"auto_start": "yes", )", -1, ERR_JSON_VALUE, {"[@] is not a json format file."}},
        {"null_text", "null", -1, ERR_JSON_VALUE, {"[@] is not a json format file."}},
        {"empty_file", "", -1, ERR_JSON_VALUE, {"[@] is not a json format file."}},
        {"missing", nullptr, -1, ERR_FILE_NOT_FOUND, {}},
    };
}

TEST(ServiceCfgValidate, SchemaTable)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.dir("/t");
    // The missing row has no text, so no file is made for it.
    for (const SchemaCase &c : SchemaCases())
        if (c.text != nullptr)
            dev.file(std::string("/t/") + c.name + ".cfg", c.text);
    bed::Run r = bed::run(dev, [] {
        for (const SchemaCase &c : SchemaCases()) {
            syslog(LOG_ERR, "row %s", c.name);
            const std::string path = std::string("/t/") + c.name + ".cfg";
            // Rows that pass expect code 0, showing that a successful validation leaves the
            // cleared error alone.
            YLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(YARVServiceCfgValidate(path.c_str()), c.result) << c.name;
            EXPECT_EQ(YLIBCErrorGet(), c.code) << c.name;
            // The source file is checked only for failures, the missing file included.
            if (c.result != 0) {
                EXPECT_STREQ(YLIBCErrorGetFile(), "servicecfg_validate.cpp") << c.name;
            }
        }
        YLIBCErrorSet(0, nullptr, 0);
        syslog(LOG_ERR, "row null_path");
        // A null path returns -1 and logs "Bad Parameters." under its own row.
        EXPECT_EQ(YARVServiceCfgValidate(nullptr), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    auto byRow = MessagesByRow(r, "servicecfg_validate.cpp");
    for (const SchemaCase &c : SchemaCases()) {
        std::vector<std::string> expected;
        // m is a copy so that the first "@" can be replaced with /t/<name>.cfg. Only one
        // occurrence is replaced.
        for (std::string m : c.messages) {
            size_t at = m.find('@');
            if (at != std::string::npos)
                m.replace(at, 1, std::string("/t/") + c.name + ".cfg");
            expected.push_back(m);
        }
        // A row that logged nothing still has its marker entry, so it compares as an empty vector.
        EXPECT_EQ(byRow[c.name], expected) << c.name;
    }
    EXPECT_EQ(byRow["null_path"], (std::vector<std::string>{"Bad Parameters."}));
}

TEST(ServiceCfgConfigPathGet, LayersCutAndRefusals)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        char sz[64];
        // Each layer type maps to its own folder, with the service name plus ".cfg" appended.
        EXPECT_EQ(YARVServiceCfgConfigPathGet(SERVICE_CFG_BASE, "web", sz, sizeof(sz)), 0);
        EXPECT_STREQ(sz, "/usr/yarv/etc/yarvservice.d/web.cfg");
        EXPECT_EQ(YARVServiceCfgConfigPathGet(SERVICE_CFG_OVERRIDE, "web", sz, sizeof(sz)), 0);
        EXPECT_STREQ(sz, "/usr/yarv/etc/yarvservice.override/web.cfg");
        EXPECT_EQ(YARVServiceCfgConfigPathGet(SERVICE_CFG_RUNTIME, "web", sz, sizeof(sz)), 0);
        EXPECT_STREQ(sz, "/run/yarvservice/service/web.cfg");
        // Size 10 cuts the 32-character runtime path to its first nine characters plus the
        // terminator, and the call still returns 0.
        EXPECT_EQ(YARVServiceCfgConfigPathGet(SERVICE_CFG_RUNTIME, "web", sz, 10), 0);
        EXPECT_STREQ(sz, "/run/yarv");
        syslog(LOG_ERR, "row quiet");
        // Refused without a line: an unknown type, and names that would
        // leave the layer's folder.
        struct Refusal {
            int32_t type;
            const char *szServ;
        };
        // Types 3 and -1 are refused. The three names each hold a '/'. Every refusal leaves sz
        // unwritten and logs nothing.
        for (const Refusal &c : {Refusal{3, "web"}, Refusal{-1, "web"}, Refusal{SERVICE_CFG_BASE, "../web"},
                                 Refusal{SERVICE_CFG_RUNTIME, "a/b"}, Refusal{SERVICE_CFG_OVERRIDE, "/"}}) {
            strcpy(sz, "untouched");
            YLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(YARVServiceCfgConfigPathGet(c.type, c.szServ, sz, sizeof(sz)), -1) << c.szServ;
            EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER) << c.szServ;
            EXPECT_STREQ(sz, "untouched");
        }
        syslog(LOG_ERR, "row logged");
        // A null name, a null buffer and a zero size each log one argument line, in that order.
        EXPECT_EQ(YARVServiceCfgConfigPathGet(0, nullptr, sz, sizeof(sz)), -1);
        EXPECT_EQ(YARVServiceCfgConfigPathGet(0, "web", nullptr, 8), -1);
        EXPECT_EQ(YARVServiceCfgConfigPathGet(0, "web", sz, 0), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    auto byRow = MessagesByRow(r, "servicecfg_config_path_get.cpp");
    EXPECT_TRUE(byRow["quiet"].empty());
    EXPECT_EQ(byRow["logged"], (std::vector<std::string>{"Invaild Argument (((void *)0) != szServ)=[0]\n",
                                                         "Invaild Argument (((void *)0) != szPath)=[0]\n",
                                                         "Invaild Argument (0 < cbPath)=[0]\n"}));
}

// The merged view of a service as plain JSON text, or "NULL".
std::string Merged(const char *szServ)
{
    // The call returns a reference of the caller's own, which is released here. "NULL" marks a
    // service with no merged view.
    json_object *pObj = YARVServiceCfgRootObjectGet(szServ);
    if (pObj == nullptr)
        return "NULL";
    std::string out = Canon(pObj);
    json_object_put(pObj);
    return out;
}

TEST(ServiceCfgRootObjectGet, LayersMergeAtTheTopLevel)
{
    REQUIRE_BED();
    bed::Device dev;
    // Only a base file.
    dev.file(BasePath("plain"), Valid(R"("display_name": "Plain")"));
    // The override's required_resource replaces the base's whole.
    dev.file(BasePath("res"), Valid(R"("required_resource": {"volume": ["v1"], "share": ["s1"]})"));
    dev.file(OverridePath("res"), R"({"required_resource": {"volume": ["v2"]}})");
    // Runtime over override over base.
    dev.file(BasePath("name"), Valid(R"("display_name": "base", "a": 1)"));
    dev.file(OverridePath("name"), R"({"display_name": "override", "b": 2})");
    // Each layer replaces members of the same name and adds its own. display_name comes from
    // runtime, while a, b and c come from base, override and runtime.
    dev.file(RuntimePath("name"), R"({"display_name": "runtime", "c": 3})");
    // A runtime array is removed; broken runtime text reads as empty and stays.
    dev.file(BasePath("arr"), Valid());
    dev.file(OverridePath("arr"), R"({"display_name": "o"})");
    // A runtime root that is an array is deleted while loading, with one line. It is logged before
    // any marker, hence under the empty key.
    dev.file(RuntimePath("arr"), R"(["x"])");
    dev.file(BasePath("broken"), Valid());
    dev.file(OverridePath("broken"), R"({"display_name": "o"})");
    // Unparsable runtime text reads as an empty object, so the override's value shows. The file is
    // left byte for byte, as checked after the run.
    dev.file(RuntimePath("broken"), R"({"display_name": )");
    // No valid base: no service, whatever the other layers hold.
    dev.file(OverridePath("nobase"), R"({"display_name": "o"})");
    // This base lacks init_job_map, so it fails validation.
    dev.file(BasePath("invalid"), R"({"auto_start": "yes"})");
    dev.file(BasePath("notobject"), R"("text")");
    // A folder in place of the base file is reported as a service that does not exist.
    dev.dir(BasePath("dir"));
    bed::Run r = bed::run(dev, [] {
        EXPECT_EQ(Merged("plain"), Canon(Valid(R"("display_name": "Plain")")));
        EXPECT_EQ(Merged("res"), Canon(Valid(R"("required_resource": {"volume": ["v2"]})")));
        EXPECT_EQ(Merged("name"), Canon(R"({"display_name": "runtime", "auto_start": "yes",
                                             "init_job_map": {"upstart": ["job"]}, "a": 1, "b": 2, "c": 3})"));
        EXPECT_EQ(Merged("arr"), Canon(Valid(R"("display_name": "o")")));
        // The array runtime file is gone from disk.
        EXPECT_NE(access(RuntimePath("arr").c_str(), F_OK), 0);
        EXPECT_EQ(Merged("broken"), Canon(Valid(R"("display_name": "o")")));
        syslog(LOG_ERR, "row nobase");
        EXPECT_EQ(Merged("nobase"), "NULL");
        syslog(LOG_ERR, "row invalid");
        EXPECT_EQ(Merged("invalid"), "NULL");
        // The failed validation leaves ERR_JSON_VALUE set.
        EXPECT_EQ(YLIBCErrorGet(), ERR_JSON_VALUE);
        syslog(LOG_ERR, "row notobject");
        EXPECT_EQ(Merged("notobject"), "NULL");
        syslog(LOG_ERR, "row dir");
        EXPECT_EQ(Merged("dir"), "NULL");
        syslog(LOG_ERR, "row layers");
        // Single layers: a missing override is an empty object.
        json_object *pOver = YARVServiceCfgRootObjectGetByType("plain", SERVICE_CFG_OVERRIDE);
        // A missing override layer reads as an empty object, not as null.
        EXPECT_EQ(Canon(pOver), "{}");
        json_object_put(pOver);
        // Type 7, a null name for one layer, and a null name for the merged view each give null
        // and log one line, in that order.
        EXPECT_EQ(YARVServiceCfgRootObjectGetByType("plain", 7), nullptr);
        EXPECT_EQ(YARVServiceCfgRootObjectGetByType(nullptr, 0), nullptr);
        EXPECT_EQ(YARVServiceCfgRootObjectGet(nullptr), nullptr);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    // The broken runtime file was kept as it was.
    EXPECT_EQ(r.read(RuntimePath("broken")), R"({"display_name": )");
    auto byRow = MessagesByRow(r, "servicecfg_root_object_get.cpp");
    // This line was logged while merging arr, before any marker. It names the runtime file it
    // removed.
    EXPECT_EQ(byRow[""], (std::vector<std::string>{
                             "Incorrect object format on service [arr] type [2] config, remove file "
                             "[/run/yarvservice/service/arr.cfg]"}));
    EXPECT_EQ(byRow["nobase"], (std::vector<std::string>{"service config for service [nobase] is not exist"}));
    EXPECT_EQ(byRow["invalid"],
              (std::vector<std::string>{"Failed to validate service file [/usr/yarv/etc/yarvservice.d/invalid.cfg]"}));
    // The validator adds its own two lines for the invalid base.
    EXPECT_EQ(MessagesByRow(r, "servicecfg_validate.cpp")["invalid"],
              (std::vector<std::string>{"required key [init_job_map] not exist",
                                        "[/usr/yarv/etc/yarvservice.d/invalid.cfg] CheckFromat failed"}));
    EXPECT_EQ(byRow["notobject"], (std::vector<std::string>{"Incorrect object format on service [notobject]"}));
    EXPECT_EQ(byRow["dir"], (std::vector<std::string>{"service config for service [dir] is not exist"}));
    EXPECT_EQ(byRow["layers"], (std::vector<std::string>{"Fail to get config for service [plain]",
                                                         "Invaild Argument (((void *)0) != szServ)=[0]\n",
                                                         "Invaild Argument (((void *)0) != szServ)=[0]\n"}));
}

// The overlay comes first and the root second. Each overlay member replaces the root's member of
// that name whole: "a" loses "y", "b" becomes null, and "d" is added.
TEST(ServiceCfgObjectMerge, ReplacesMembersWholeAndIgnoresNonObjects)
{
    json_object *pRoot = json_tokener_parse(R"({"a": {"x": 1, "y": 2}, "b": [1], "c": "keep"})");
    json_object *pOverlay = json_tokener_parse(R"({"a": {"x": 3}, "b": null, "d": "new"})");
    json_object *pArray = json_tokener_parse("[1]");
    YARVServiceCfgObjectMerge(pOverlay, pRoot);
    EXPECT_EQ(Canon(pRoot), Canon(R"({"c": "keep", "a": {"x": 3}, "b": null, "d": "new"})"));
    // The root holds references of its own: the overlay may go first.
    json_object_put(pOverlay);
    EXPECT_EQ(Canon(pRoot), Canon(R"({"c": "keep", "a": {"x": 3}, "b": null, "d": "new"})"));
    // A text snapshot taken before four calls where one side is an array or null. None of them
    // changes either object.
    const std::string before = json_object_to_json_string(pRoot);
    YARVServiceCfgObjectMerge(pArray, pRoot);
    YARVServiceCfgObjectMerge(nullptr, pRoot);
    YARVServiceCfgObjectMerge(pRoot, pArray);
    YARVServiceCfgObjectMerge(pRoot, nullptr);
    EXPECT_EQ(json_object_to_json_string(pRoot), before);
    EXPECT_EQ(Canon(pArray), "[1]");
    json_object_put(pArray);
    json_object_put(pRoot);
}


// Compares only the permission bits and the owner, not the file type.
struct Stat {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool operator==(const Stat &o) const { return mode == o.mode && uid == o.uid && gid == o.gid; }
};

// lstat does not follow a symlink. A failed call gives mode 0 and owner -1, which match no
// expected Stat.
Stat StatOf(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// A folder that cannot be opened gives an empty set.
std::set<std::string> Listing(const std::string &dir)
{
    std::set<std::string> out;
    if (DIR *pDir = opendir(dir.c_str())) {
        while (const dirent *pEnt = readdir(pDir))
            if (strcmp(pEnt->d_name, ".") != 0 && strcmp(pEnt->d_name, "..") != 0)
                out.insert(pEnt->d_name);
        closedir(pDir);
    }
    return out;
}

TEST(ServiceCfgRootObjectWrite, MakesFoldersThenSyncsRenamesAndSyncsTheFolder)
{
    REQUIRE_BED();
    bed::Device dev;
    // After this, FileOps(r) returns the fsync and rename calls as text lines.
    RecordFileOps(dev);
    bed::Run r = bed::run(dev, [] {
        // Neither runtime folder exists at the start, so the writer must make both.
        BODY_ASSERT(access("/run/yarvservice", F_OK) != 0);
        // A 077 umask and a foreign effective group show that the results below do not follow from
        // the caller's defaults.
        umask(077);
        // Folders are 0:0 even for a caller of another group.
        BODY_ASSERT(setegid(1234) == 0);
        json_object *pObj = json_tokener_parse(R"({"display_name": "a/b", "custom": ["x"]})");
        EXPECT_EQ(YARVServiceCfgRootObjectSet("web", pObj, SERVICE_CFG_RUNTIME), 0);
        EXPECT_TRUE((StatOf("/run/yarvservice") == Stat{0755, 0, 0}));
        EXPECT_TRUE((StatOf("/run/yarvservice/service") == Stat{0755, 0, 0}));
        EXPECT_EQ(StatOf(RuntimePath("web")).mode, 0644u);
        json_object_put(pObj);
        // A second write replaces the first.
        pObj = json_tokener_parse(R"({"custom": []})");
        // Writing straight to the path replaces the file. The listing shows no temporary file is
        // left behind.
        EXPECT_EQ(YARVServiceCfgRootObjectWrite(RuntimePath("web").c_str(), pObj), 0);
        json_object_put(pObj);
        EXPECT_EQ(Listing(kRuntime), (std::set<std::string>{"web.cfg"}));
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(Canon(r.read(RuntimePath("web"))), Canon(R"({"custom": []})"));
    // Each write: the temporary file synced, renamed with its final mode,
    // then the folder synced.
    const std::vector<std::string> ops = FileOps(r);
    // Two writes, with three operations each.
    ASSERT_EQ(ops.size(), 6u) << testing::PrintToString(ops);
    for (size_t i = 0; i < 6; i += 3) {
        const std::string prefix = "fsync " + RuntimePath("web") + ".";
        ASSERT_EQ(ops[i].rfind(prefix, 0), 0u) << ops[i];
        // Dropping "fsync " leaves the temporary path.
        const std::string temp = ops[i].substr(6);
        // The temporary name is the target, a dot and six more characters.
        EXPECT_EQ(temp.size(), RuntimePath("web").size() + 7);
        // The rename is recorded with the final mode 0644.
        EXPECT_EQ(ops[i + 1], "rename " + temp + " " + RuntimePath("web") + " 0644");
        EXPECT_EQ(ops[i + 2], "fsync " + kRuntime);
    }
    EXPECT_TRUE(r.syslog.empty());
}

TEST(ServiceCfgRootObjectWrite, FailuresLeaveTheOldFileByteForByte)
{
    REQUIRE_BED();
    bed::Device dev;
    RecordFileOps(dev);
    // /full is a small volume that is filled below. /ro is a read-only volume.
    dev.volume("/full", 64);
    dev.volume("/ro", 64, true);
    dev.dir("/t", 0755);
    // A root-owned 0644 file in a 0755 folder, used by the unprivileged row at the end.
    dev.file("/t/user.cfg", "old user text\n", 0644);
    dev.file("/t/file", "a file where a folder goes");
    bed::Run r = bed::run(dev, [] {
        json_object *pObj = json_tokener_parse(R"({"custom": ["yox-upgrade", "other"]})");
        // A full disk: the text cannot be written (0x0B00).
        const std::string oldText = "{ \"custom\": [ \"old\" ] }";
        // The old text is written before the volume is filled, so it can be checked as unchanged.
        BODY_ASSERT(WriteText("/full/x.cfg", oldText));
        {
            // Writing 4096-byte blocks until write stops returning a positive count uses up the
            // volume.
            int fd = open("/full/filler", O_WRONLY | O_CREAT, 0644);
            BODY_ASSERT(fd >= 0);
            const std::string block(4096, 'f');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            close(fd);
        }
        syslog(LOG_ERR, "row full");
        YLIBCErrorSet(0, nullptr, 0);
        // The writer fails with ERR_WRITE_FAILED, logs nothing, and leaves no temporary file: only
        // x.cfg and filler remain.
        EXPECT_EQ(YARVServiceCfgRootObjectWrite("/full/x.cfg", pObj), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_WRITE_FAILED);
        EXPECT_STREQ(YLIBCErrorGetFile(), "servicecfg_root_object_set.cpp");
        EXPECT_EQ(Listing("/full"), (std::set<std::string>{"x.cfg", "filler"}));
        // Frees the space again for the rows that follow.
        unlink("/full/filler");
        // A directory at the target: the rename fails (0x2800).
        BODY_ASSERT(mkdir("/t/d.cfg", 0755) == 0);
        BODY_ASSERT(WriteText("/t/d.cfg/inside", "kept"));
        YLIBCErrorSet(0, nullptr, 0);
        // The rename onto a non-empty folder fails, and the folder's content stays as it was.
        EXPECT_EQ(YARVServiceCfgRootObjectWrite("/t/d.cfg", pObj), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_RENAME_FAILED);
        EXPECT_EQ(Listing("/t/d.cfg"), (std::set<std::string>{"inside"}));
        // A read-only folder: no temporary file (0x0900).
        YLIBCErrorSet(0, nullptr, 0);
        // With the folder read-only, opening the temporary file fails.
        EXPECT_EQ(YARVServiceCfgRootObjectWrite("/ro/x.cfg", pObj), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_OPEN_FAILED);
        // A file where a folder must be is replaced.
        EXPECT_EQ(YARVServiceCfgRootObjectWrite("/t/file/x.cfg", pObj), 0);
        syslog(LOG_ERR, "row mkdir");
        // Making /ro/a on the read-only volume fails with ERR_MKDIR_FAILED and one line quoting
        // the inner error.
        EXPECT_EQ(YARVServiceCfgRootObjectWrite("/ro/a/x.cfg", pObj), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_MKDIR_FAILED);
        syslog(LOG_ERR, "row args");
        // A name with no folder part, a null path and a null object each log one line.
        EXPECT_EQ(YARVServiceCfgRootObjectWrite("x.cfg", pObj), -1);
        EXPECT_EQ(YARVServiceCfgRootObjectWrite(nullptr, pObj), -1);
        EXPECT_EQ(YARVServiceCfgRootObjectWrite("/t/y.cfg", nullptr), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
        YLIBCErrorSet(0, nullptr, 0);
        // These three refusals from the setter add no line from the writer's file: the args row
        // holds only the three lines above.
        EXPECT_EQ(YARVServiceCfgRootObjectSet(nullptr, pObj, SERVICE_CFG_RUNTIME), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YARVServiceCfgRootObjectSet("web", nullptr, SERVICE_CFG_RUNTIME), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YARVServiceCfgRootObjectSet("../web", pObj, SERVICE_CFG_RUNTIME), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
        // An unprivileged caller cannot make a file in root's folder.
        syslog(LOG_ERR, "row user");
        // The group is changed first, because once the uid is dropped the process could no longer
        // change its group.
        BODY_ASSERT(setgid(1000) == 0);
        BODY_ASSERT(setuid(1000) == 0);
        YLIBCErrorSet(0, nullptr, 0);
        // As uid 1000 the writer cannot make its temporary file in root's 0755 /t. It fails with
        // ERR_OPEN_FAILED, logs nothing, and user.cfg keeps its text.
        EXPECT_EQ(YARVServiceCfgRootObjectWrite("/t/user.cfg", pObj), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_OPEN_FAILED);
        json_object_put(pObj);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(r.read("/full/x.cfg"), "{ \"custom\": [ \"old\" ] }");
    EXPECT_EQ(r.read("/t/user.cfg"), "old user text\n");
    // No temporary files are left in /t after any of the failures.
    EXPECT_EQ(Listing(r.root + "/t"), (std::set<std::string>{"d.cfg", "file", "user.cfg"}));
    EXPECT_EQ(Listing(r.root + "/ro"), std::set<std::string>{});
    EXPECT_EQ(Canon(r.read("/t/file/x.cfg")), Canon(R"({"custom": ["yox-upgrade", "other"]})"));
    // Only the successful write renamed anything.
    std::vector<std::string> renames;
    for (const std::string &op : FileOps(r))
        if (op.rfind("rename ", 0) == 0)
            renames.push_back(op);
    ASSERT_EQ(renames.size(), 2u) << testing::PrintToString(renames);
    // The first recorded rename is the failed one onto d.cfg.
    EXPECT_NE(renames[0].find(" /t/d.cfg 0644 = -"), std::string::npos) << renames[0];
    EXPECT_NE(renames[1].find(" /t/file/x.cfg 0644"), std::string::npos) << renames[1];
    auto byRow = MessagesByRow(r, "servicecfg_root_object_set.cpp");
    // The full-disk failure logs nothing.
    EXPECT_TRUE(byRow["full"].empty());
    ASSERT_EQ(byRow["mkdir"].size(), 1u);
    // The mkdir line carries the inner error's code, file and system message.
    EXPECT_EQ(byRow["mkdir"][0].rfind("YARVFSMkdirP(/ro/a) failed. [0x3C00 fs_mkdir_p.cpp:", 0), 0u) << byRow["mkdir"][0];
    EXPECT_NE(byRow["mkdir"][0].find("] (Read-only file system)"), std::string::npos) << byRow["mkdir"][0];
    EXPECT_EQ(byRow["args"], (std::vector<std::string>{"faild to get dir path [x.cfg]",
                                                       "Invaild Argument (((void *)0) != szPath)=[0]\n",
                                                       "Invaild Argument (NULL != pObj)=[0]\n"}));
    EXPECT_TRUE(byRow["user"].empty());
}

TEST(ServiceCfgEnum, ListsValidFilesAndMovesOnlyInvalidOnes)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file(kBase + "/a.cfg", Valid());
    // b.cfg fails the schema and c.cfg fails to parse. Both are moved into error/.
    dev.file(kBase + "/b.cfg", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})");
    dev.file(kBase + "/c.cfg", "{ broken");
    // ".cfg" has an empty stem yet is valid and listed, and its service name is the empty string.
    dev.file(kBase + "/.cfg", Valid());
    dev.file(kBase + "/abc", "{");
    dev.file(kBase + "/cfg", "{");
    dev.file(kBase + "/x.conf", "{");
    dev.file(kBase + "/a.cfg.bak", "{");
    // Names that do not end exactly in lowercase ".cfg" are ignored, and they stay in place even
    // though they are unparsable.
    dev.file(kBase + "/X.CFG", "{");
    // A folder named d.cfg is neither listed nor moved.
    dev.dir(kBase + "/d.cfg");
    dev.file("/srv/real.cfg", Valid());
    dev.symlink(kBase + "/link.cfg", "/srv/real.cfg");
    // A symlink to a valid file is listed. A dangling one is neither listed nor moved.
    dev.symlink(kBase + "/dangling.cfg", "/srv/none.cfg");
    bed::Run r = bed::run(dev, [] {
        YLIBC_STRLIST *pList = YLIBCListAlloc(512);
        // The existing item must stay first, since the enumeration appends.
        EXPECT_EQ(YLIBCListAppend(&pList, "kept"), 0);
        EXPECT_EQ(YARVServiceCfgEnum(&pList), 0);
        std::vector<std::string> items = Items(pList);
        // A set is compared because the scan order is not fixed. The size check below rules out
        // duplicates.
        EXPECT_EQ(std::set<std::string>(items.begin(), items.end()),
                  (std::set<std::string>{"kept", kBase + "/a.cfg", kBase + "/.cfg", kBase + "/link.cfg"}));
        EXPECT_EQ(items.size(), 4u);
        EXPECT_EQ(items[0], "kept");
        YLIBCListFree(pList);
        // The names, after the move.
        pList = YLIBCListAlloc(512);
        // The service names come without folder or suffix: "a", "" and "link". A multiset is used
        // so that the empty name counts.
        EXPECT_EQ(YARVServiceEnum(&pList), 0);
        items = Items(pList);
        EXPECT_EQ(std::multiset<std::string>(items.begin(), items.end()),
                  (std::multiset<std::string>{"a", "", "link"}));
        YLIBCListFree(pList);
        EXPECT_EQ(YARVServiceCfgEnum(nullptr), -1);
        EXPECT_EQ(YARVServiceEnum(nullptr), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_BAD_PARAMETER);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(Listing(r.root + kBase),
              (std::set<std::string>{"a.cfg", ".cfg", "abc", "cfg", "x.conf", "a.cfg.bak", "X.CFG", "d.cfg", "link.cfg",
                                     "dangling.cfg", "error"}));
    // The moved files keep their text, as c.cfg shows.
    EXPECT_EQ(Listing(r.root + kBase + "/error"), (std::set<std::string>{"b.cfg", "c.cfg"}));
    EXPECT_EQ(r.read(kBase + "/error/c.cfg"), "{ broken");
    // The error folder is made 0755 and owned by 0:0.
    EXPECT_TRUE((StatOf(r.root + kBase + "/error") == Stat{0755, 0, 0}));
    // The second invalid file met the folder made for the first.
    EXPECT_EQ(MessagesOf(r, "servicecfg_enum.cpp"),
              (std::vector<std::string>{"Failed to mkdir [" + kBase + "/error] errno=17/File exists"}));
}

// The error folder either exists already or has a plain file in its place.
TEST(ServiceCfgEnum, ErrorFolderThereOrInTheWay)
{
    REQUIRE_BED();
    const std::string folder = kBase + "/error";
    for (bool fFile : {false, true}) {
        bed::Device dev;
        // "[]" parses but fails the schema, so bad.cfg has to be moved.
        dev.file(kBase + "/bad.cfg", "[]");
        dev.file(kBase + "/good.cfg", Valid());
        if (fFile)
            dev.file(folder, "in the way");
        else
            dev.file(folder + "/old.cfg", "earlier");
        // good.cfg is listed in both cases.
        bed::Run r = bed::run(dev, [] {
            YLIBC_STRLIST *pList = YLIBCListAlloc(512);
            EXPECT_EQ(YARVServiceCfgEnum(&pList), 0);
            EXPECT_EQ(Items(pList), (std::vector<std::string>{kBase + "/good.cfg"}));
            YLIBCListFree(pList);
            return 0;
        });
        ASSERT_TRUE(RanClean(r));
        // mkdir's EEXIST is logged in both cases. With a file in the way, the move then fails with
        // ENOTDIR and bad.cfg stays with its text.
        std::vector<std::string> expected = {"Failed to mkdir [" + folder + "] errno=17/File exists"};
        if (fFile) {
            expected.push_back("Failed to move file [" + kBase + "/bad.cfg] to [" + folder +
                               "/bad.cfg] errno=20/Not a directory");
            EXPECT_EQ(r.read(kBase + "/bad.cfg"), "[]");
        } else {
            // The existing folder keeps its old file and receives bad.cfg.
            EXPECT_EQ(Listing(r.root + folder), (std::set<std::string>{"old.cfg", "bad.cfg"}));
        }
        EXPECT_EQ(MessagesOf(r, "servicecfg_enum.cpp"), expected) << fFile;
    }
}

TEST(ServiceCfgEnum, UnreadableFilesStayAndAreNotListed)
{
    REQUIRE_BED();
    bed::Device dev;
    dev.file(kBase + "/open.cfg", Valid());
    // Root-owned and 0600, so unreadable once the body drops to uid 1000.
    dev.file(kBase + "/closed.cfg", Valid(), 0600);
    dev.file(kBase + "/closedbad.cfg", "{", 0600);
    dev.file(kBase + "/bad.cfg", "{");
    // The folder is the caller's, so that a move could happen.
    dev.before_run([](const std::string &root) { (void)!chown((root + kBase).c_str(), 1000, 1000); });
    bed::Run r = bed::run(dev, [] {
        // The group is set first, while the process still may.
        EXPECT_EQ(setgid(1000), 0);
        EXPECT_EQ(setuid(1000), 0);
        YLIBCErrorSet(0, nullptr, 0);
        // An unreadable file is a system error, not a JSON one. The listing below shows both
        // unreadable files stay and are not listed, while the readable bad.cfg is moved.
        EXPECT_EQ(YARVServiceCfgValidate((kBase + "/closed.cfg").c_str()), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_SYSCALL);
        YLIBC_STRLIST *pList = YLIBCListAlloc(512);
        EXPECT_EQ(YARVServiceCfgEnum(&pList), 0);
        EXPECT_EQ(Items(pList), (std::vector<std::string>{kBase + "/open.cfg"}));
        YLIBCListFree(pList);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
    EXPECT_EQ(Listing(r.root + kBase), (std::set<std::string>{"open.cfg", "closed.cfg", "closedbad.cfg", "error"}));
    EXPECT_EQ(Listing(r.root + kBase + "/error"), (std::set<std::string>{"bad.cfg"}));
}

// Without the base folder, both enumerations fail, and the list stays empty.
TEST(ServiceCfgEnum, NoBaseFolderFails)
{
    REQUIRE_BED();
    bed::Run r = bed::run(bed::Device(), [] {
        YLIBC_STRLIST *pList = YLIBCListAlloc(512);
        EXPECT_EQ(YARVServiceCfgEnum(&pList), -1);
        EXPECT_EQ(YLIBCErrorGet(), ERR_OPEN_FAILED);
        EXPECT_EQ(YARVServiceEnum(&pList), -1);
        EXPECT_EQ(pList->nItem, 0);
        YLIBCListFree(pList);
        return 0;
    });
    ASSERT_TRUE(RanClean(r));
}

} // namespace
