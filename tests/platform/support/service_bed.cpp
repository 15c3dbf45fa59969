/*
 * Helpers for the service configuration tests. They build paths in the three layer folders and a
 * base text that passes the schema. They print JSON canonically, so texts compare whatever member
 * order or escaping they had. They also read back file operations that an mtd simulator, applied
 * to the device before the run, recorded under the run's root.
 */
#include "service_bed.h"

#include <json-c/json.h>

#include <map>

#include "mtdsim.h"

namespace service_test {

std::string BasePath(const std::string &serv) { return kBase + "/" + serv + ".cfg"; }
std::string OverridePath(const std::string &serv) { return kOverride + "/" + serv + ".cfg"; }
std::string RuntimePath(const std::string &serv) { return kRuntime + "/" + serv + ".cfg"; }

std::string Valid(const std::string &extra)
{
    // Valid("\"a\": 1") gives {"a": 1, "auto_start": ...}; an empty extra adds no comma.
    return "{" + extra + (extra.empty() ? "" : ", ") +
           "\"auto_start\": \"yes\", \"init_job_map\": {\"upstart\": [\"job\"]}}";
}

namespace {

// Members in name order, so that texts compare whatever order a layer or
// a merge gave them.
std::string Sorted(json_object *pObj)
{
    if (json_object_is_type(pObj, json_type_object)) {
        std::map<std::string, json_object *> members;
        // The map orders members by name before printing.
        json_object_object_foreach(pObj, szKey, pVal) { members[szKey] = pVal; }
        std::string out = "{";
        for (const auto &m : members)
            out += (out.size() > 1 ? "," : "") + std::string("\"") + m.first + "\":" + Sorted(m.second);
        return out + "}";
    }
    if (json_object_is_type(pObj, json_type_array)) {
        std::string out = "[";
        for (size_t i = 0; i < json_object_array_length(pObj); ++i)
            out += (i ? "," : "") + Sorted(json_object_array_get_idx(pObj, i));
        return out + "]";
    }
    // Strings, numbers, booleans and null are printed by json-c in its plain form.
    return json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PLAIN);
}

} // namespace

std::string Canon(json_object *pObj)
{
    return pObj == nullptr ? "NULL" : Sorted(pObj);
}

std::string Canon(const std::string &text)
{
    json_tokener *pTok = json_tokener_new();
    // With an explicit length, incomplete text such as "{\"a\":" leaves the tokener short of
    // success and gives "<unparsable>".
    json_object *pObj = json_tokener_parse_ex(pTok, text.c_str(), static_cast<int>(text.size()));
    const bool fOk = json_tokener_get_error(pTok) == json_tokener_success;
    json_tokener_free(pTok);
    if (!fOk) {
        json_object_put(pObj);
        return "<unparsable>";
    }
    std::string out = Sorted(pObj);
    json_object_put(pObj);
    return out;
}

std::vector<std::string> Items(const YLIBC_STRLIST *pList)
{
    std::vector<std::string> out;
    // A NULL list gives an empty vector.
    for (int i = 0; pList != nullptr && i < pList->nItem; ++i)
        out.push_back(pList->rgszItem[i]);
    return out;
}

void RecordFileOps(bed::Device &dev)
{
    bed::mtd::Sim sim(0, 0x10000, 0x10000);
    sim.apply(dev);
}

std::vector<std::string> FileOps(const bed::Run &r)
{
    std::vector<std::string> out;
    // Only "file" operations are kept, and the result is appended only when negative: rename of /a
    // to /b failing with -2 becomes "rename /a /b = -2".
    for (const bed::mtd::Op &op : bed::mtd::observe(r.root).ops) {
        if (op.dev != "file")
            continue;
        std::string line = op.req;
        for (const std::string &a : op.args)
            line += " " + a;
        if (op.result < 0)
            line += " = " + std::to_string(op.result);
        out.push_back(line);
    }
    return out;
}

} // namespace service_test
