// What the service configuration tests share: the layer folders, a base
// text that passes the schema, JSON compared as parsed values (json-c
// writes "/" as "\/"), and a list read back as a vector.
#pragma once

#include <string>
#include <vector>

#include <json-c/json.h>

#include "testbed.h"
#include "ylibc_list.h"

namespace service_test {

const std::string kBase = "/usr/yarv/etc/yarvservice.d";
const std::string kOverride = "/usr/yarv/etc/yarvservice.override";
const std::string kRuntime = "/run/yarvservice/service";

std::string BasePath(const std::string &serv);
std::string OverridePath(const std::string &serv);
std::string RuntimePath(const std::string &serv);

// A base object that passes the schema, with extra top-level members
// (JSON text, without braces) put in front: Valid("\"is_package\": \"yes\"").
std::string Valid(const std::string &extra = "");

// The text parsed and printed plainly with members in name order;
// "<unparsable>" when it is no JSON.
std::string Canon(const std::string &text);
// A value printed the same way; "NULL" for NULL.
std::string Canon(json_object *pObj);

std::vector<std::string> Items(const YLIBC_STRLIST *pList);

// A device whose interposer records fsync, fdatasync and rename.
void RecordFileOps(bed::Device &dev);
// The recorded file requests, each "req arg arg ...", in order.
std::vector<std::string> FileOps(const bed::Run &r);

} // namespace service_test
