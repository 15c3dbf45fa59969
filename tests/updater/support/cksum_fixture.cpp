/*
 * Builds checksum.yarv fixtures inside the bed by pairing the CRC and size words of /usr/bin/cksum
 * with the sampler's offset, size and sum for each named entry. FieldsOf checks each name with
 * lstat and sends only the regular files to ToolLines, all in one call of the tool. Names that are
 * not regular files get "0" and the sampler's size instead. ListOf joins the finished Fields into
 * the file's text. Every failure ends the process through Abort with status 90, so a body cannot
 * go on with half a fixture.
 */
#include "support/cksum_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "updt_cksum.h"

namespace cksum_test {

namespace {

[[noreturn]] void Abort(const std::string &why)
{
    // _exit skips stdio's flushing at exit, so the message is flushed here or it could be lost.
    fprintf(stderr, "fixture: %s\n", why.c_str());
    fflush(stderr);
    _exit(90);
}

} // namespace

std::vector<std::string> ToolLines(const std::vector<std::string> &paths)
{
    std::vector<std::string> lines;
    if (paths.empty())
        return lines;
    // The tool prints one line per path, in argument order, which is what lets FieldsOf pair lines
    // with paths by index.
    std::string cmd = "/usr/bin/cksum -o 3";
    for (const std::string &p : paths)
        cmd += " '" + p + "'";
    FILE *pPipe = popen(cmd.c_str(), "r");
    if (pPipe == nullptr)
        Abort("popen " + cmd);
    char sz[4096];
    while (fgets(sz, sizeof(sz), pPipe) != nullptr)
        lines.emplace_back(sz);
    // Fewer or more lines than paths (a path that could not be read, say) counts as failure even
    // when the exit status is 0.
    if (pclose(pPipe) != 0 || lines.size() != paths.size())
        Abort("the tool failed: " + cmd);
    return lines;
}

std::string ListOf(const std::vector<Fields> &fields)
{
    std::string list;
    for (const Fields &f : fields)
        list += f.Line() + "\n";
    return list;
}

std::vector<Fields> FieldsOf(const std::string &dir, const std::vector<std::string> &names)
{
    std::vector<std::string> regular;
    for (const std::string &name : names) {
        struct stat st;
        // A name that does not exist aborts; lstat does not follow a symlink, so a link to a
        // regular file is not sent to the tool.
        if (lstat((dir + "/" + name).c_str(), &st) != 0)
            Abort("lstat " + name);
        if (S_ISREG(st.st_mode))
            regular.push_back(dir + "/" + name);
    }
    // Spelled "dir/./name" for the tool, so that a stand-in failure keyed
    // to the verifier's path leaves the fixture alone.
    std::vector<std::string> spelled;
    for (const std::string &path : regular)
        spelled.push_back(path.substr(0, dir.size()) + "/." + path.substr(dir.size()));
    std::map<std::string, std::string> toolLine;
    const std::vector<std::string> lines = ToolLines(spelled);
    for (size_t i = 0; i < regular.size(); ++i)
        toolLine[regular[i]] = lines[i];

    std::vector<Fields> out;
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        Fields f;
        f.name = name;
        int32_t offset = -1, sum = 0, size = 0;
        // The sampler runs on every name, regular or not; offset starts at -1 and is kept as the
        // sampler leaves it.
        if (CksumSampleGet(path.c_str(), &offset, &sum, &size) != 0)
            Abort("sample " + path);
        auto it = toolLine.find(path);
        if (it != toolLine.end()) {
            char szCrc[64], szSize[64];
            // Only the first two words are kept; the path the tool echoes is dropped, since the
            // entry's name is set above.
            if (sscanf(it->second.c_str(), "%63s %63s", szCrc, szSize) != 2)
                Abort("tool line " + it->second);
            f.crc = szCrc;
            f.size = szSize;
        } else {
            f.crc = "0";
            f.size = std::to_string(size);
        }
        // Widened to 64 bits so that offset plus size cannot overflow int32.
        f.sample = std::to_string(int64_t{offset} + size);
        f.sum = std::to_string(sum);
        out.push_back(f);
    }
    return out;
}

void MakeNodes(const std::string &dir)
{
    if (mknod((dir + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 201)) != 0 ||
        mknod((dir + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0 || mkfifo((dir + "/fifo").c_str(), 0600) != 0)
        Abort("mknod in " + dir);
}

void WriteFile(const std::string &path, const std::string &content)
{
    FILE *pFile = fopen(path.c_str(), "w");
    // The checks short-circuit, so fclose is only reached with an open file and a complete write.
    if (pFile == nullptr || fwrite(content.data(), 1, content.size(), pFile) != content.size() || fclose(pFile) != 0)
        Abort("write " + path);
}

} // namespace cksum_test
