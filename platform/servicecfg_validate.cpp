/*
 * Checks a service file against the schema table: the file is read whole into memory, parsed as
 * JSON, and then each row is checked in order until one fails. Failures are sorted by cause.
 * ERR_FILE_NOT_FOUND, ERR_OUT_OF_MEMORY and ERR_SYSCALL mark a file that could not be read;
 * ERR_JSON_VALUE marks only text that is not JSON or that breaks a row.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/full_io.h"
#include "internal/holders.h"

#include "internal/ylog.h"
#include "servicecfg_json.h"
#include "yarv_service.h"

using yplatform::JsonMember;
using yplatform::JsonPtr;

// Each row names a key, the top-level object holding it (null for the root), the json-c type its
// value must have, and whether it may be absent. The list ends at the row whose key is null.
extern "C" const SERVICE_CFG_SCHEMA ServiceCfgSchemaTable[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"ip_sensitive", nullptr, json_type_string, 1},
    {"mtu_sensitive", nullptr, json_type_string, 1},
    {"link_sensitive", nullptr, json_type_string, 1},
    {"hostname_sensitive", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", "required_resource", json_type_array, 1},
    {"share", "required_resource", json_type_array, 1},
    {"custom", "required_resource", json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", "init_job_map", json_type_array, 0},
    {"sysv", "init_job_map", json_type_array, 1},
    {"required_yarvservice", nullptr, json_type_array, 1},
    {"conflict_yarvservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {"set_start_on_bootup", nullptr, json_type_string, 1},
    {"set_stop_on_bootup", nullptr, json_type_string, 1},
    {nullptr, nullptr, 0, 0},
};

// The rows keep the type as a plain integer that CheckFromat casts back to json_type, so the three
// codes they use are pinned here.
static_assert(json_type_object == 4 && json_type_array == 5 && json_type_string == 6, "json-c type codes");

namespace {

// The root stands in for the parent of a top-level row; its name in the
// message when it is no object.
constexpr const char *kRootName = "(root)";

// True when the row holds for the root.
bool CheckFromat(json_object *pRoot, const SERVICE_CFG_SCHEMA &row)
{
    // An optional row whose parent is absent passes at once. A parent that is present, or the root
    // for a top-level row, must be an object, so a root that parsed to an array fails at the first
    // top-level row.
    json_object *pParent = pRoot;
    if (row.szParent != nullptr) {
        pParent = JsonMember(pRoot, row.szParent);
        if (pParent == nullptr) {
            if (row.blOptional)
                return true;
            YLOG("required object [%s] is not exist", row.szParent);
            return false;
        }
    }
    if (!json_object_is_type(pParent, json_type_object)) {
        YLOG("[%s] is not a json type object", row.szParent != nullptr ? row.szParent : kRootName);
        return false;
    }
    json_object *pMember = JsonMember(pParent, row.szKey);
    if (pMember == nullptr) {
        if (row.blOptional)
            return true;
        YLOG("required key [%s] not exist", row.szKey);
        return false;
    }
    if (!json_object_is_type(pMember, static_cast<json_type>(row.jsonType))) {
        YLOG("[%s] json type is not correct", row.szKey);
        return false;
    }
    // A present array must hold at least one item, optional or not. {"required_resource":
    // {"volume": []}} fails the volume row, while a file without required_resource passes all
    // three of its rows.
    if (row.jsonType == json_type_array && json_object_array_length(pMember) == 0) {
        YLOG("[%s] json array is empty", row.szKey);
        return false;
    }
    return true;
}

// The whole file, NUL-terminated; NULL with errno when it cannot be read.
char *ReadText(int fd)
{
    // The buffer starts at 4096 bytes and doubles whenever a read fills all but its last byte,
    // which is kept for the NUL; a shorter read is taken as the end of the file. For a 5000-byte
    // file, the first read fills 4095 bytes and the buffer grows to 8192; the next read brings 905
    // bytes, and 5000 is below 8191, so the loop ends.
    size_t cbBuf = 4096, cbText = 0;
    ycore::MallocPtr<char> buf(static_cast<char *>(malloc(cbBuf)));
    for (;;) {
        if (!buf) {
            errno = ENOMEM;
            return nullptr;
        }
        const ssize_t cbRead = ycore::ReadFull(fd, buf.get() + cbText, cbBuf - 1 - cbText);
        if (cbRead < 0)
            return nullptr;
        cbText += static_cast<size_t>(cbRead);
        if (cbText < cbBuf - 1)
            break;
        cbBuf *= 2;
        // If realloc fails, the old block stays alive; reset(nullptr) frees it, and the next turn
        // of the loop reports ENOMEM. If it succeeds, the old pointer is released without being
        // freed, because realloc has taken it over.
        char *pGrown = static_cast<char *>(realloc(buf.get(), cbBuf));
        if (pGrown != nullptr)
            (void)buf.release();
        buf.reset(pGrown);
    }
    buf.get()[cbText] = '\0';
    return buf.release();
}

} // namespace

int YARVServiceCfgValidate(const char *szPath)
{
    if (szPath == nullptr) {
        YLOG("Bad Parameters.");
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (access(szPath, R_OK) != 0) {
        YLIBC_ERROR_SET(errno == ENOENT ? ERR_FILE_NOT_FOUND : ERR_SYSCALL);
        return -1;
    }
    // Read apart from the parse: only text that is there and wrong is a
    // schema failure (the enumeration moves a file aside for nothing else).
    ycore::MallocPtr<char> text;
    {
        ycore::FdHolder fd(open(szPath, O_RDONLY | O_CLOEXEC));
        if (fd.get() >= 0)
            text.reset(ReadText(fd.get()));
        if (!text) {
            YLIBC_ERROR_SET(errno == ENOENT ? ERR_FILE_NOT_FOUND
                            : errno == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_SYSCALL);
            return -1;
        }
    }
    JsonPtr root(json_tokener_parse(text.get()));
    if (!root) {
        YLOG("[%s] is not a json format file.", szPath);
        YLIBC_ERROR_SET(ERR_JSON_VALUE);
        return -1;
    }
    for (const SERVICE_CFG_SCHEMA *pRow = ServiceCfgSchemaTable; pRow->szKey != nullptr; ++pRow) {
        if (!CheckFromat(root.get(), *pRow)) {
            YLOG("[%s] CheckFromat failed", szPath);
            YLIBC_ERROR_SET(ERR_JSON_VALUE);
            return -1;
        }
    }
    return 0;
}
