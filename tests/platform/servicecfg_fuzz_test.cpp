// Fuzzing of the schema check and the merged load, on request only:
//   platform_tests --gtest_also_run_disabled_tests --gtest_filter='*ServiceCfgFuzz*'
// in the sanitizer build (YOX_FUZZ_RUNS sets the count, 1000000 by default;
// YOX_FUZZ_SEED the seed). Mutated base, override and runtime texts go
// through the checks and loads; a finding is a sanitizer report or a broken
// rule: a service that loads has a base that passes the check.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/disk_bed.h"
#include "support/service_bed.h"
#include "testbed.h"
#include "yarv_service.h"
#include "ylibc_list.h"

namespace {

using namespace service_test;

const std::vector<std::string> &Seeds()
{
    static const std::vector<std::string> seeds = {
        Valid(),
        Valid(R"("is_package": "yes", "custom": ["yox-upgrade", "a"], "display_name": "x\/y")"),
        Valid(R"("required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]})"),
        R"({"auto_start": "no", "init_job_map": {"upstart": ["a", "b"], "sysv": ["c"]},
            "required_yarvservice": ["r"], "firewall_section_map": ["f"], "request_service": ["q"]})",
        R"({"custom": [], "required_resource": {"volume": []}})",
        R"(["a", {"b": null}, 1.5e300, -0, "\u0000\ud800"])",
        "null",
    };
    return seeds;
}

const char *const kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "true", "[]", "{}", "\"\"",
                               "1", "-1e999", "\\", "\\u", "\"auto_start\"", "\"init_job_map\"",
                               "\"upstart\"", "\"required_resource\"", "\"custom\"", "\"is_package\"", "\"yes\""};

std::string Mutate(std::mt19937 &rng, std::string text)
{
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        const size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        switch (rng() % 6) {
        case 0:  // one byte changed
            if (!text.empty())
                text[at % text.size()] = static_cast<char>(rng() & 0xFF);
            break;
        case 1:  // a token put in
            text.insert(at, kTokens[rng() % (sizeof(kTokens) / sizeof(kTokens[0]))]);
            break;
        case 2:  // a piece cut out
            text.erase(at, rng() % 16);
            break;
        case 3: {  // a piece repeated
            const size_t from = text.empty() ? 0 : rng() % text.size();
            text.insert(at, text.substr(from, rng() % 32));
            break;
        }
        case 4:  // cut short
            text.resize(at);
            break;
        default:  // spliced with another seed
        {
            const std::string &other = Seeds()[rng() % Seeds().size()];
            text = text.substr(0, at) + other.substr(rng() % (other.size() + 1));
        }
            break;
        }
    }
    return text;
}

bool Put(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool fOk = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && fOk;
}

long EnvNumber(const char *szName, long fallback)
{
    const char *sz = getenv(szName);
    return sz != nullptr && *sz != '\0' ? strtol(sz, nullptr, 10) : fallback;
}

TEST(ServiceCfgFuzz, DISABLED_SchemaCheckAndMergedLoad)
{
    REQUIRE_BED();
    bed::Device dev;
    // Plain tmpfs folders: files on the overlay cost far more per write.
    dev.volume(kBase, 1024).volume(kOverride, 1024).volume(kRuntime, 1024);
    dev.timeout(3600);
    const long runs = EnvNumber("YOX_FUZZ_RUNS", 1000000);
    const long seed = EnvNumber("YOX_FUZZ_SEED", 1);
    bed::Run r = bed::run(dev, [runs, seed] {
        std::mt19937 rng(static_cast<uint32_t>(seed));
        // The loads log every rejected file: the bed would keep millions of
        // lines, so syslog finds no socket in this root.
        unlink("/dev/log");
        closelog();
        const std::string base = BasePath("f"), over = OverridePath("f"), run = RuntimePath("f");
        long findings = 0;
        for (long i = 0; i < runs; ++i) {
            const std::string text = Mutate(rng, Seeds()[rng() % Seeds().size()]);
            if (!Put(base, text))
                return 2;
            const unsigned layers = rng() % 4;
            if ((layers & 1) ? !Put(over, Mutate(rng, Seeds()[rng() % Seeds().size()])) : (unlink(over.c_str()), false))
                return 2;
            if ((layers & 2) ? !Put(run, Mutate(rng, Seeds()[rng() % Seeds().size()])) : (unlink(run.c_str()), false))
                return 2;
            const int valid = YARVServiceCfgValidate(base.c_str());
            json_object *pMerged = YARVServiceCfgRootObjectGet("f");
            if (pMerged != nullptr && valid != 0) {
                ADD_FAILURE() << "loaded although the check failed: " << text;
                ++findings;
            }
            json_object_put(pMerged);
            YLIBC_STRLIST *pList = YLIBCListAlloc(512);
            (void)YARVServiceCfgConfigInfoGet("f", SERVICE_CFG_INFO_VOLUME, &pList);
            (void)YARVServiceCfgConfigInfoGet("f", SERVICE_CFG_INFO_CUSTOM, &pList);
            YLIBCListFree(pList);
            char sz[32];
            (void)YARVServiceCfgStringValueGet("f", "is_package", sz, sizeof(sz));
            if (findings > 10)
                return 1;
        }
        printf("%ld inputs, %ld findings\n", runs, findings);
        return findings == 0 ? 0 : 1;
    });
    ASSERT_TRUE(disk_test::RanClean(r)) << r.err;
    std::printf("%s", r.out.c_str());
}

} // namespace
