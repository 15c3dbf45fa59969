// yox-mkpatch INPUT-DIR OUTPUT-DIR [--tar FILE] [--replace] [--updater FILE]
// [--host-updater]: makes a patch directory that the updater accepts from a
// folder of input files.
#include <getopt.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "patch_maker.h"
#include "yox_release.h"

namespace {

// A printf format: its one %s takes the default updater's path, so every print of it passes
// DefaultUpdater().
constexpr const char kUsage[] =
    "usage: yox-mkpatch INPUT-DIR OUTPUT-DIR [--tar FILE] [--replace] [--updater FILE] [--host-updater]\n"
    "  INPUT-DIR holds VERSION, zImage, rd.bin, vendor and hda1.tgz, and any of\n"
    "  RedBoot.msys, packages/, indexdb.txz, yarvhdpack_img.txz,\n"
    "  texts/<language>/strings, uboot_do_upd.sh and noflashupdate.\n"
    "  --tar FILE      also write the patch as this tar archive\n"
    "  --replace       replace an existing OUTPUT-DIR (and FILE)\n"
    "  --updater FILE  the device's updater to copy in (default: %s)\n"
    "  --host-updater  take an updater of any architecture (a patch for a sandbox on this machine)\n"
    "  --version       print the release and exit\n";

// The signals that end a run. The parent blocks them around the fork and passes them on to the
// child. Once the child is gone, the parent raises the same signal again, so its own exit shows
// how the run ended.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

// 0 until the fork has returned in the parent. The ending signals stay blocked until it is set, so
// ForwardSignal never runs while it still holds 0.
volatile sig_atomic_t gChild = 0;
// The child's Options point MakePatch here. It is set to 1 once the patch stands at its output
// name, and from then on EndUnlessCommitted ignores the ending signals.
volatile sig_atomic_t gCommitted = 0;

// The parent passes a signal that ends the run on to the child that works.
void ForwardSignal(int sig)
{
    if (gChild > 0)
        kill(static_cast<pid_t>(gChild), sig);
}

// The child ends at the signal, unless its patch already stands at its
// name: then it finishes and says so.
void EndUnlessCommitted(int sig)
{
    // The patch is already in place: the signal is dropped and the run finishes, reporting what it
    // made.
    if (gCommitted != 0)
        return;
    // Inside the handler the signal is blocked, so the raised one stays pending. When the handler
    // returns, it ends the child with the default action, and the parent sees WIFSIGNALED.
    signal(sig, SIG_DFL);
    raise(sig);
}

void SetHandler(void (*pHandler)(int))
{
    // sa_flags stays 0, so there is no SA_RESTART. A waitpid interrupted by ForwardSignal fails
    // with EINTR, which the wait loop retries.
    struct sigaction sa = {};
    sa.sa_handler = pHandler;
    sigemptyset(&sa.sa_mask);
    for (int sig : kEndSignals)
        sigaction(sig, &sa, nullptr);
}

// For an input of "in/", the trailing slashes come off and the path printed is "in/VERSION".
void PrintVersionRead(const mkpatch::Options &opt, const mkpatch::Made &made)
{
    const UPDT_PATCH_INFO &v = made.version;
    std::string version = opt.input;
    while (version.size() > 1 && version.back() == '/')
        version.pop_back();
    version += "/VERSION";
    printf("yox-mkpatch: %s: product version \"%s\", majorversion %d, minorversion %d, buildphase %d, "
           "buildnumber %d, unique \"%s\"\n",
           version.c_str(), v.productversion, v.major, v.minor, v.buildphase, v.build, v.unique);
    printf("yox-mkpatch: %s: sizes (KB): extractsize %" PRId64 ", packageextractsize %" PRId64
           ", indexdbextractsize %" PRId64 ", yarvhdpackimgextractsize %" PRId64 "\n",
           version.c_str(), v.extractsize, v.packageextractsize, v.indexdbextractsize, v.yarvhdpackimgextractsize);
}

void PrintCleaned(const mkpatch::Made &made)
{
    for (const std::string &name : made.cleaned)
        fprintf(stderr, "yox-mkpatch: %s: removed the work that an interrupted run left beside it\n", name.c_str());
}

int Make(const mkpatch::Options &opt)
{
    // The updater's readers tell their reasons to syslog; the maker says
    // its own.
    openlog("yox-mkpatch", 0, LOG_USER);
    mkpatch::Made made;
    std::string why;
    const bool fMade = mkpatch::MakePatch(opt, &made, &why);
    // Printed even on failure, because MakePatch may have removed leftovers before it failed.
    PrintCleaned(made);
    if (!fMade) {
        fprintf(stderr, "yox-mkpatch: %s\n", why.c_str());
        return 1;
    }
    PrintVersionRead(opt, made);
    printf("yox-mkpatch: %s: %s, release %s\n", made.updater.c_str(), made.machine.c_str(),
           made.release.empty() ? "unknown (it names none)" : made.release.c_str());
    printf("yox-mkpatch: made %s: %d files, %d lines in checksum.yarv, verified\n", opt.output.c_str(), made.cFiles,
           made.cLines);
    if (!opt.tar.empty())
        printf("yox-mkpatch: wrote %s\n", opt.tar.c_str());
    return 0;
}

// The work runs in a child, so that a run ended by a signal, or a child
// that dies, leaves nothing: the parent waits, and removes what the child
// left once its locks are gone.
int MakeInChild(const mkpatch::Options &opt)
{
    sigset_t ends, old;
    sigemptyset(&ends);
    for (int sig : kEndSignals)
        sigaddset(&ends, sig);
    // Blocked before the fork, a signal that arrives before gChild is set stays pending. It is
    // forwarded once the old mask returns.
    sigprocmask(SIG_BLOCK, &ends, &old);
    SetHandler(ForwardSignal);
    // Buffered output is flushed first, so that it is not written once by each process.
    fflush(nullptr);
    // Taken before the fork: if the parent dies before prctl takes effect, getppid in the child no
    // longer matches, and the child quits.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "yox-mkpatch: %s: cannot start its work (fork: %s)\n", opt.output.c_str(), strerror(errno));
        return 1;
    }
    if (pid == 0) {
        // The child's handler goes in while the signals are still blocked, so none reaches it with
        // ForwardSignal installed.
        SetHandler(EndUnlessCommitted);
        // A parent killed outright takes its work with it; the next run
        // removes what is left.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(1);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        // A copy, so that only the child's own gCommitted is set.
        mkpatch::Options child = opt;
        child.pCommitted = &gCommitted;
        const int status = Make(child);
        fflush(nullptr);
        // _exit keeps the child from running exit-time clean-up meant for the parent, so stdio was
        // flushed by hand just above.
        _exit(status);
    }
    gChild = pid;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    int status = 0;
    // Retried on EINTR, which ForwardSignal causes.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "yox-mkpatch: %s: its work cannot be waited for (%s)\n", opt.output.c_str(),
                    strerror(errno));
            return 1;
        }
    }
    // A child that exits normally has already removed its own work through Undo, so only a death
    // by signal leads to the clean-up below.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    const int sig = WTERMSIG(status);
    std::vector<std::string> cleaned;
    // The dead child's flocks are gone, so its hidden work counts as unlocked and is removed.
    mkpatch::RemoveLeftovers(opt, &cleaned);
    fprintf(stderr, "yox-mkpatch: %s: not made: %s (%s); nothing of it is left\n", opt.output.c_str(),
            sig == SIGINT || sig == SIGTERM || sig == SIGHUP ? "interrupted" : "its work died", strsignal(sig));
    // Only ending signals are raised again. A child killed by something else, such as SIGKILL,
    // gives status 1.
    for (int end : kEndSignals) {
        if (sig == end) {
            signal(sig, SIG_DFL);
            raise(sig);
        }
    }
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    mkpatch::Options opt;
    static const struct option kLong[] = {
        {"tar", required_argument, nullptr, 't'},
        {"replace", no_argument, nullptr, 'r'},
        {"updater", required_argument, nullptr, 'u'},
        {"host-updater", no_argument, nullptr, 'H'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int ch;
    // Only -h is a short option. Anything unknown prints the usage to stderr and gives status 2,
    // while --help and --version exit with 0.
    while ((ch = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
        switch (ch) {
        case 't':
            opt.tar = optarg;
            break;
        case 'r':
            opt.replace = true;
            break;
        case 'u':
            opt.updater = optarg;
            break;
        case 'H':
            opt.hostUpdater = true;
            break;
        case 'h':
            printf(kUsage, mkpatch::DefaultUpdater().c_str());
            return 0;
        case 'V':
            printf("yox-mkpatch release %s\n", YOX_RELEASE);
            return 0;
        default:
            fprintf(stderr, kUsage, mkpatch::DefaultUpdater().c_str());
            return 2;
        }
    }
    // Exactly two operands: INPUT-DIR and OUTPUT-DIR.
    if (argc - optind != 2) {
        fprintf(stderr, kUsage, mkpatch::DefaultUpdater().c_str());
        return 2;
    }
    opt.input = argv[optind];
    opt.output = argv[optind + 1];
    return MakeInChild(opt);
}
