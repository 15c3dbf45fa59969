// The verifier of checksum.yarv. Every line is checked against the cksum
// tool's words for the file, which go through /tmp/cksum.tmp, and against
// the file's four-byte sample.
//
// Starting the tool costs far more than its work on small files, so it
// runs once over the files of the data lines ahead (up to a totals line)
// and each line later takes its own output line from that run. When the
// run fails or its output is not one line per file naming that file, each
// of those lines runs the tool on its own file, which gives its result and
// code exactly.
//
// A caller off the device (the patch maker) gives the CRC and size of each
// file itself: then neither the tool nor /tmp/cksum.tmp is used, and every
// other step stays the same.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <deque>
#include <string>
#include <vector>

#include "internal/bounded_format.h"
#include "internal/shared_name.h"
#include "internal/full_io.h"
#include "internal/holders.h"
#include "internal/int32_text.h"
#include "internal/shell_line.h"
#include "internal/cksum_line.h"
#include "internal/cksum_sample.h"
#include "internal/cksum_verify.h"
#include "updt_cksum.h"
#include "ylibc_error.h"
#include "ylibc_format.h"
#include "ylibc_proc.h"

namespace {

using updt::CksumIsBlank;
using updt::CksumIsLineEnd;
using updt::CksumNextToken;
using updt::kCksumLineSize;
using updt::kCksumWordSize;

constexpr size_t kPathSize = 256;
constexpr size_t kNameSize = 256;
// One tool start per this many files at most keeps its argument list far
// below the system's limit.
constexpr size_t kBatchFiles = 128;
constexpr size_t kBatchLines = 4 * kBatchFiles; // lines looked at ahead

// The module reports through its results only; the pipe routines it calls
// record their own failures, which must not leak to the caller.
class ErrorStateKeeper {
public:
    ErrorStateKeeper() : code_(YLIBCErrorGet()), file_(YLIBCErrorGetFile()), line_(YLIBCErrorGetLine()) {}
    ~ErrorStateKeeper() { YLIBCErrorSet(code_, file_, line_); }
    ErrorStateKeeper(const ErrorStateKeeper &) = delete;
    ErrorStateKeeper &operator=(const ErrorStateKeeper &) = delete;

private:
    int code_;
    const char *file_;
    int line_;
};

struct PipeCloser {
    void operator()(FILE *pFile) const { YLIBCProcPclose(pFile); }
};
using PipePtr = std::unique_ptr<FILE, PipeCloser>;

// getline's buffer, released on every way out.
struct LineBuffer {
    char *psz = nullptr;
    size_t cb = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
    ~LineBuffer() { free(psz); }
};

// Totals add as the device's 32-bit numbers do, wrapping.
void AddTo(int32_t *pTotal, int32_t value)
{
    *pTotal = static_cast<int32_t>(static_cast<uint32_t>(*pTotal) + static_cast<uint32_t>(value));
}

struct DataLine {
    char szCrc[kCksumWordSize];
    char szSize[kCksumWordSize];
    char szName[kNameSize];
    char szSample[kCksumWordSize];
    char szSum[kCksumWordSize];
    char szPath[kPathSize];
};

// The five tokens and the file's path; false when the line breaks the
// format or the path would be cut (a cut path names another file).
bool ParseDataLine(const char *szLine, const char *szDir, DataLine *pLine)
{
    const char *psz = szLine;
    if (!CksumNextToken(&psz, pLine->szCrc, kCksumWordSize - 1) || !CksumNextToken(&psz, pLine->szSize, kCksumWordSize - 1) ||
        !CksumNextToken(&psz, pLine->szName, kNameSize - 1) || !CksumNextToken(&psz, pLine->szSample, kCksumWordSize - 1) ||
        !CksumNextToken(&psz, pLine->szSum, kCksumWordSize - 1))
        return false;
    return ycore::BoundedFormat(pLine->szPath, sizeof(pLine->szPath), "%s/%s", szDir, pLine->szName);
}

enum class Kind { Fixed, Link, Tool };

Kind KindOf(const struct stat &st)
{
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
        return Kind::Fixed;
    return S_ISLNK(st.st_mode) ? Kind::Link : Kind::Tool;
}

// One line of checksum.yarv as read, with what a batch run of the tool
// gave for its file.
struct Entry {
    enum { Text, End, ReadError } state = End;
    std::string text;
    bool fBatchTried = false;
    bool fHaveToolLine = false;
    std::string toolLine;
};

// checksum.yarv read in lines of at most 511 characters, with lines read
// ahead kept for later.
class ListReader {
public:
    explicit ListReader(FILE *pFile) : pFile_(pFile) {}

    Entry Next()
    {
        Fill(1);
        Entry e = std::move(ahead_.front());
        ahead_.pop_front();
        return e;
    }

    // The i-th line after the one Next() gave last; End or ReadError once
    // the file has no more (nothing is read past them).
    Entry &Ahead(size_t i)
    {
        Fill(i + 1);
        return ahead_[i < ahead_.size() ? i : ahead_.size() - 1];
    }

private:
    void Fill(size_t cWanted)
    {
        while (ahead_.size() < cWanted) {
            if (!ahead_.empty() && ahead_.back().state != Entry::Text)
                return;
            Entry e;
            char sz[kCksumLineSize];
            if (fgets(sz, sizeof(sz), pFile_) != nullptr) {
                e.state = Entry::Text;
                e.text = sz;
            } else {
                e.state = ferror(pFile_) ? Entry::ReadError : Entry::End;
            }
            ahead_.push_back(std::move(e));
        }
    }

    FILE *pFile_;
    std::deque<Entry> ahead_;
};

// The tool's output for one file as the one line it writes, checked to be
// "crc size path".
bool NamesFile(const std::string &line, const char *szPath)
{
    const std::string tail = std::string(" ") + szPath + "\n";
    if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    char szCrc[kCksumLineSize], szSize[kCksumLineSize];
    const char *psz = line.c_str();
    return CksumNextToken(&psz, szCrc, sizeof(szCrc) - 1) && CksumNextToken(&psz, szSize, sizeof(szSize) - 1) &&
           static_cast<size_t>(psz - line.c_str()) <= line.size() - tail.size();
}

// Runs the tool once over the files of cur and the data lines ahead of it
// that need it, and gives each its output line when the run is sound.
// Lines that end the verification stop the batch: nothing past them is
// examined.
void RunBatch(ListReader *pReader, Entry *pCur, const char *szDir, const char *szFirstPath)
{
    std::vector<Entry *> entries{pCur};
    std::vector<std::string> paths{szFirstPath};
    pCur->fBatchTried = true;
    for (size_t i = 0; i < kBatchLines && paths.size() < kBatchFiles; ++i) {
        Entry &e = pReader->Ahead(i);
        if (e.state != Entry::Text || e.text.empty() || e.text[0] == '\n' || e.text[0] == '#')
            break;
        DataLine line;
        struct stat st;
        if (!ParseDataLine(e.text.c_str(), szDir, &line) || lstat(line.szPath, &st) != 0)
            break;
        if (KindOf(st) != Kind::Tool || e.fBatchTried)
            continue;
        e.fBatchTried = true;
        entries.push_back(&e);
        paths.emplace_back(line.szPath);
    }
    if (entries.size() < 2)
        return; // one file: its own run is the same start

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(CKSUM_TOOL));
    argv.push_back(const_cast<char *>("-o"));
    argv.push_back(const_cast<char *>("3"));
    for (auto &p : paths)
        argv.push_back(&p[0]);
    argv.push_back(nullptr);

    std::vector<std::string> lines;
    FILE *pPipe = YLIBCProcPopenV(CKSUM_TOOL, "r", argv.data());
    if (pPipe == nullptr)
        return;
    {
        PipePtr pipe(pPipe);
        LineBuffer line;
        ssize_t cch;
        while (lines.size() <= paths.size() && (cch = getline(&line.psz, &line.cb, pipe.get())) > 0)
            lines.emplace_back(line.psz, static_cast<size_t>(cch));
        if (YLIBCProcPclose(pipe.release()) != 0)
            return;
    }
    if (lines.size() != paths.size())
        return;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!NamesFile(lines[i], paths[i].c_str()))
            return;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i]->fHaveToolLine = true;
        entries[i]->toolLine = std::move(lines[i]);
    }
}

// The tool on one file, its whole output copied into fd.
int RunToolOnFile(const char *szPath, int fd)
{
    FILE *pPipe = YLIBCProcPopen(CKSUM_TOOL, "r", "-o", "3", szPath, static_cast<char *>(nullptr));
    if (pPipe == nullptr)
        return ERR_SYSCALL;
    PipePtr pipe(pPipe);
    LineBuffer line;
    ssize_t cch;
    while ((cch = getline(&line.psz, &line.cb, pipe.get())) > 0) {
        if (!ycore::WriteAll(fd, line.psz, static_cast<size_t>(cch)))
            return ERR_WRITE_FAILED;
    }
    return YLIBCProcPclose(pipe.release()) == 0 ? 0 : ERR_SYSCALL;
}

struct Totals {
    int32_t size = 0, sample = 0, sum = 0;
};

// The reference line of a file that the tool does not read.
void FixedReference(Kind kind, const struct stat &st, char *szRef, size_t cbRef)
{
    if (kind == Kind::Fixed)
        snprintf(szRef, cbRef, "0 0\n");
    else
        snprintf(szRef, cbRef, "0 %ld\n", YLIBC_FMT_LONG(st.st_size));
}

// Writes the reference line for the line's file (into /tmp/cksum.tmp, or
// kept in memory when pfnWords gives the words) and checks the line.
int VerifyDataLine(ListReader *pReader, Entry *pCur, const char *szDir, updt::CksumWordsFn pfnWords, Totals *pTotals)
{
    DataLine line;
    if (!ParseDataLine(pCur->text.c_str(), szDir, &line))
        return CKSUM_ERR_MISMATCH;
    struct stat st;
    if (lstat(line.szPath, &st) != 0)
        return ERR_STAT_FAILED;

    const Kind kind = KindOf(st);
    std::string ref;
    if (pfnWords != nullptr) {
        if (kind == Kind::Tool) {
            const int code = pfnWords(line.szPath, &ref);
            if (code != 0)
                return code;
        } else {
            char szRef[32];
            FixedReference(kind, st, szRef, sizeof(szRef));
            ref = szRef;
        }
    } else {
        ycore::FdHolder fd(ycore::CreateFresh(CKSUM_TMP_FILE, 0666));
        if (fd.get() < 0)
            return ERR_SYSCALL;
        if (kind == Kind::Tool) {
            if (!pCur->fBatchTried)
                RunBatch(pReader, pCur, szDir, line.szPath);
            if (pCur->fHaveToolLine) {
                if (!ycore::WriteAll(fd.get(), pCur->toolLine.data(), pCur->toolLine.size()))
                    return ERR_WRITE_FAILED;
            } else {
                const int code = RunToolOnFile(line.szPath, fd.get());
                if (code != 0)
                    return code;
            }
        } else {
            char szRef[32];
            FixedReference(kind, st, szRef, sizeof(szRef));
            if (!ycore::WriteAll(fd.get(), szRef, strlen(szRef)))
                return ERR_SYSCALL;
        }
        if (close(fd.release()) != 0)
            return ERR_WRITE_FAILED;
    }

    int32_t offset = ycore::TextToInt32(line.szSample);
    AddTo(&pTotals->sample, offset);
    int32_t sum = 0, size = 0;
    const int code = updt::CksumSample(line.szPath, &offset, &sum, &size, updt::SampleOffset::Recorded);
    if (code != 0)
        return code;
    if (ycore::TextToInt32(line.szSum) != sum || ycore::TextToInt32(line.szSize) != size)
        return CKSUM_ERR_MISMATCH;
    AddTo(&pTotals->sum, sum);
    const int cmp = pfnWords != nullptr ? updt::CksumWordsCompare(ref.c_str(), line.szCrc, line.szSize)
                                        : CksumTmpCompare(line.szCrc, line.szSize);
    if (cmp != 0)
        return cmp;
    AddTo(&pTotals->size, size);
    return 0;
}

// "#Yarvcksum sizes samples sums" against the running totals.
bool TotalsMatch(const char *szLine, const Totals &totals)
{
    const char *psz = szLine + 1;
    while (CksumIsBlank(*psz))
        ++psz;
    const char *pszWord = psz;
    while (!CksumIsBlank(*psz) && !CksumIsLineEnd(*psz))
        ++psz;
    static const char kWord[] = "Yarvcksum";
    if (static_cast<size_t>(psz - pszWord) != sizeof(kWord) - 1 || memcmp(pszWord, kWord, sizeof(kWord) - 1) != 0)
        return false;
    char szSize[kCksumWordSize], szSample[kCksumWordSize], szSum[kCksumWordSize];
    if (!CksumNextToken(&psz, szSize, kCksumWordSize - 1) || !CksumNextToken(&psz, szSample, kCksumWordSize - 1) ||
        !CksumNextToken(&psz, szSum, kCksumWordSize - 1))
        return false;
    return ycore::TextToInt32(szSize) == totals.size && ycore::TextToInt32(szSample) == totals.sample && ycore::TextToInt32(szSum) == totals.sum;
}

} // namespace

namespace updt {

int CksumFileVerifyWith(const char *szDir, int32_t fStrict, CksumWordsFn pfnWords)
{
    if (szDir == nullptr || szDir[0] == '\0')
        return CKSUM_ERR_PARAMETER;
    // The files' paths go to the tool: a folder named like an option ("-a
    // -x") gets "./" in front.
    char szOperandDir[kPathSize];
    if (!ycore::OperandName(szDir, szOperandDir, sizeof(szOperandDir)))
        return ERR_OPEN_FAILED;
    szDir = szOperandDir;
    ErrorStateKeeper keeper;
    char szList[kPathSize];
    if (!ycore::BoundedFormat(szList, sizeof(szList), "%s/%s", szDir, CKSUM_FILE_NAME))
        return ERR_OPEN_FAILED; // a cut name would be another file
    ycore::FilePtr list(fopen(szList, "re"));
    if (!list)
        return ERR_OPEN_FAILED;

    ListReader reader(list.get());
    Totals totals;
    int cVerified = 0;
    for (;;) {
        Entry cur = reader.Next();
        if (cur.state == Entry::ReadError)
            return CKSUM_ERR_MISMATCH;
        if (cur.state == Entry::End)
            return !fStrict && cVerified > 0 ? 0 : CKSUM_ERR_MISMATCH;
        if (CksumIsLineEnd(cur.text[0]))
            return CKSUM_ERR_MISMATCH;
        if (cur.text[0] == '#')
            return TotalsMatch(cur.text.c_str(), totals) && cVerified > 0 ? 0 : CKSUM_ERR_MISMATCH;
        const int code = VerifyDataLine(&reader, &cur, szDir, pfnWords, &totals);
        if (code != 0)
            return code;
        ++cVerified;
    }
}

} // namespace updt

extern "C" int CksumFileVerify(const char *szDir, int32_t fStrict)
{
    return updt::CksumFileVerifyWith(szDir, fStrict, nullptr);
}

extern "C" int YARVCksumVerify(const char *szDir)
{
    if (szDir == nullptr || szDir[0] == '\0')
        return CKSUM_ERR_PARAMETER;
    return CksumFileVerify(szDir, 0);
}
