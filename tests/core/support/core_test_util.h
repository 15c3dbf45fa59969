// Helpers of the core library's tests: a private scratch directory, small
// file helpers, error-state checks and a run in a forked child.
#ifndef CORE_TEST_UTIL_H
#define CORE_TEST_UTIL_H

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testbed.h"

namespace coretest {

// A fresh directory under the test's working directory (the build tree),
// removed with everything in it at the end of the case.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string Join(const std::string &name) const { return path_ + "/" + name; }
    // Names of the entries, sorted, without "." and "..".
    std::string Listing() const;

private:
    std::string path_;
};

void WriteFile(const std::string &path, const std::string &content);

// Code and source-file base name of the error state; the line is never
// compared, it moves with every edit.
::testing::AssertionResult HasError(int code, const char *szFile);

// Runs fn in a forked child and gives back the text it returned, or a
// description of how the child ended otherwise. For cases that change
// process-wide limits or signal dispositions.
std::string RunForked(const std::function<std::string()> &fn);

} // namespace coretest

#endif
