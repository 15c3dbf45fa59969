/*
 * Helpers for bed tests: a device directory set up with chosen owners, pass-throughs to bed::Run's
 * own checks, and a command run through bed::command_for with its exit mapped to one int.
 */
#include "support/bed_util.h"

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace updt_test {

bed::Device &UnremovableDir(bed::Device &dev, const std::string &path)
{
    // Runs before the bed starts, with root as the prefix of the bed's tree: d gets owner 1001 and
    // its parent gets owner 0.
    return dev.dir(path + "/d").before_run([path](const std::string &root) {
        ASSERT_EQ(0, chown((root + path + "/d").c_str(), 1001, 1001));
        ASSERT_EQ(0, chown((root + path).c_str(), 0, 0));
    });
}

testing::AssertionResult RanClean(const bed::Run &r)
{
    return r.ran_clean();
}

std::vector<std::string> MessagesOf(const bed::Run &r, const std::string &file)
{
    return r.messages_of(file);
}

// Returns the child's exit status, 127 when execv fails, 200 plus the signal number when a signal
// ends the child (SIGKILL gives 209), and 199 when fork or waitpid fails.
int RunInBody(const std::vector<std::string> &argv, const std::string &argv0)
{
    std::vector<std::string> words = bed::command_for(argv);
    const std::string exe = words.front();
    if (!argv0.empty()) {
        // Under an emulator the program's own argument 0 is an option of it.
        if (words.size() == argv.size())
            words.front() = argv0;
        else
            words.insert(words.end() - static_cast<std::ptrdiff_t>(argv.size()), {"-0", argv0});
    }
    std::vector<char *> ptrs;
    for (const std::string &a : words)
        ptrs.push_back(const_cast<char *>(a.c_str()));
    ptrs.push_back(nullptr);
    // Writes out all buffered stdio output, so that it comes before anything the child prints.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(exe.c_str(), ptrs.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 199;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

} // namespace updt_test
