/*
 * Tests YLIBCFileCheckKeyValue, which looks up a key in a key=value file and compares its value
 * with a given text, ignoring case. It returns 1 when they are equal and 0 when they differ or the
 * file is missing. When the key is absent or has no value, it returns the caller's default (7
 * here). A null argument gives 0 and records ERR_BAD_PARAMETER.
 */
#include <string>

#include <gtest/gtest.h>

#include "support/core_test_util.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

TEST(FileCheckKeyValue, ComparesIgnoringCase)
{
    coretest::TempDir dir;
    const std::string path = dir.Join("yarvinfo.conf");
    const std::string missing = dir.Join("missing");
    // The quotes around "YES" are stripped before comparing, which is why the first case matches
    // "yes".
    coretest::WriteFile(path, "supportraid=\"YES\"\nportbay=no\nnovalue=\nfits=" +
                                  std::string(511, 'y') + "\ntoolong=" +
                                  std::string(512, 'y') + "\n");
    // "fits" and "toolong" hold the same text as the value they are compared with; the only
    // difference is length. A 511-byte value still compares equal, but a 512-byte one gives 0
    // rather than the default.
    const struct {
        const char *szName;
        const char *szPath;
        const char *szKey;
        std::string text;
        int result;
    } rgCase[] = {
        {"equal ignoring case", path.c_str(), "supportraid", "yes", 1},
        {"different", path.c_str(), "portbay", "yes", 0},
        {"absent gives the default", path.c_str(), "support_dual_head", "yes", 7},
        {"no value gives the default", path.c_str(), "novalue", "yes", 7},
        {"511 bytes fit", path.c_str(), "fits", std::string(511, 'Y'), 1},
        {"512 bytes do not", path.c_str(), "toolong", std::string(512, 'y'), 0},
        {"missing file", missing.c_str(), "supportraid", "yes", 0},
    };
    for (const auto &c : rgCase) {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(YLIBCFileCheckKeyValue(c.szPath, c.szKey, c.text.c_str(), 7), c.result);
    }

    // Each row leaves out exactly one argument.
    const char *rgArgs[][3] = {
        {nullptr, "a", "yes"}, {path.c_str(), nullptr, "yes"}, {path.c_str(), "a", nullptr}};
    for (const auto &args : rgArgs) {
        YLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(YLIBCFileCheckKeyValue(args[0], args[1], args[2], 7), 0);
        EXPECT_TRUE(coretest::HasError(ERR_BAD_PARAMETER, "file_check_key_value.cpp"));
    }
}

} // namespace
