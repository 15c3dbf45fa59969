/*
 * Writes a layer object to its file by replacing the file as a whole. The JSON text goes to a
 * temporary file beside the target, which is set to mode 0644, written, synced and closed, then
 * renamed over the target; the folder is synced after that. The folder is created first when it is
 * missing. Any failure before the rename leaves the previous file as it was, and TempFile removes
 * the temporary file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/full_io.h"
#include "internal/holders.h"
#include "internal/ylog.h"
#include "servicecfg_json.h"
#include "yarv_fs.h"
#include "yarv_service.h"

namespace {

constexpr int kPathSize = 4095;

// Removes the temporary file on every failed return.
class TempFile {
public:
    // Holds the caller's name buffer, not a copy, so that buffer must outlive the object.
    explicit TempFile(char *szName) : szName_(szName) {}
    ~TempFile()
    {
        if (szName_ != nullptr)
            unlink(szName_);
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    // Called once the rename has succeeded: the temporary name is then gone, and the destructor
    // must not unlink it.
    void Keep() { szName_ = nullptr; }

private:
    char *szName_;
};

} // namespace

int YARVServiceCfgRootObjectWrite(const char *szPath, json_object *pObj)
{
    if (szPath == nullptr) {
        YLOG("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    if (pObj == nullptr) {
        YLOG("Invaild Argument (%s)=[%d]\n", "NULL != pObj", 0);
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    char szDir[kPathSize];
    const char *pSlash = strrchr(szPath, '/');
    if (pSlash == nullptr || static_cast<size_t>(pSlash - szPath) >= sizeof(szDir)) {
        YLOG("faild to get dir path [%s]", szPath);
        return -1;
    }
    // A file directly under "/" gives the folder "/", one character long, and "/a/b.cfg" gives
    // "/a". The bound check above keeps the terminating NUL inside szDir.
    const size_t cbDir = pSlash == szPath ? 1 : static_cast<size_t>(pSlash - szPath);
    memcpy(szDir, szPath, cbDir);
    szDir[cbDir] = '\0';
    if (YARVFSMkdirP(szDir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        YLOG("YARVFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", szDir, YLIBCErrorGet(), YLIBCErrorGetFile(),
             YLIBCErrorGetLine());
        return -1;
    }

    char szTemp[kPathSize];
    if (snprintf(szTemp, sizeof(szTemp), "%s.XXXXXX", szPath) >= static_cast<int>(sizeof(szTemp))) {
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    ycore::FdHolder fd(mkostemp(szTemp, O_CLOEXEC));
    if (fd.get() < 0) {
        YLIBC_ERROR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    TempFile temp(szTemp);
    // The mode is set before the rename, so the live file is never 0600
    // and a failed chmod leaves the old layer in place.
    if (fchmod(fd.get(), 0644) != 0) {
        YLOG("Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    const char *szText = json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PRETTY);
    if (szText == nullptr || !ycore::WriteAll(fd.get(), szText, strlen(szText)) || fsync(fd.get()) != 0 ||
        close(fd.release()) != 0) {
        YLIBC_ERROR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (rename(szTemp, szPath) != 0) {
        YLIBC_ERROR_SET(ERR_RENAME_FAILED);
        return -1;
    }
    temp.Keep();
    // The folder's entry of a renamed file reaches the disk only with the
    // folder's own sync.
    if (!ycore::SyncPath(szDir)) {
        // The new layer is in place but may not survive a power cut.
        YLIBC_ERROR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

int YARVServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int32_t type)
{
    if (szServ == nullptr || pObj == nullptr) {
        YLIBC_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    char szPath[kPathSize];
    if (YARVServiceCfgConfigPathGet(type, szServ, szPath, sizeof(szPath)) != 0)
        return -1;
    return YARVServiceCfgRootObjectWrite(szPath, pObj);
}
