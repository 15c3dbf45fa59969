// yox-mkpatch INPUT-DIR OUTPUT-DIR [--tar FILE] [--replace] [--updater FILE]:
// makes a patch directory that the updater accepts from a folder of input
// files.
#include <getopt.h>
#include <syslog.h>

#include <cstdio>
#include <string>

#include "patch_maker.h"

namespace {

constexpr const char kUsage[] =
    "usage: yox-mkpatch INPUT-DIR OUTPUT-DIR [--tar FILE] [--replace] [--updater FILE]\n"
    "  INPUT-DIR holds VERSION, zImage, rd.bin, vendor and hda1.tgz, and any of\n"
    "  RedBoot.msys, packages/, indexdb.txz, yarvhdpack_img.txz,\n"
    "  texts/<language>/strings, uboot_do_upd.sh and noflashupdate.\n"
    "  --tar FILE      also write the patch as this tar archive\n"
    "  --replace       replace an existing OUTPUT-DIR (and FILE)\n"
    "  --updater FILE  the target's updater to copy in (default: %s)\n";

} // namespace

int main(int argc, char **argv)
{
    mkpatch::Options opt;
    static const struct option kLong[] = {
        {"tar", required_argument, nullptr, 't'},     {"replace", no_argument, nullptr, 'r'},
        {"updater", required_argument, nullptr, 'u'}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int ch;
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
        case 'h':
            printf(kUsage, mkpatch::InstalledUpdater().c_str());
            return 0;
        default:
            fprintf(stderr, kUsage, mkpatch::InstalledUpdater().c_str());
            return 2;
        }
    }
    if (argc - optind != 2) {
        fprintf(stderr, kUsage, mkpatch::InstalledUpdater().c_str());
        return 2;
    }
    opt.input = argv[optind];
    opt.output = argv[optind + 1];

    // The updater's version reader tells its reasons to syslog; here they
    // are shown on standard error as well.
    openlog("yox-mkpatch", LOG_PERROR, LOG_USER);
    mkpatch::Made made;
    std::string why;
    if (!mkpatch::MakePatch(opt, &made, &why)) {
        fprintf(stderr, "yox-mkpatch: %s\n", why.c_str());
        return 1;
    }
    printf("yox-mkpatch: made %s: %d files, %d lines in checksum.yarv, verified\n", opt.output.c_str(), made.cFiles,
           made.cLines);
    printf("yox-mkpatch: its updater is %s%s%s%s\n", made.updater.c_str(), made.machine.empty() ? "" : " (",
           made.machine.c_str(), made.machine.empty() ? "" : ")");
    if (!opt.tar.empty())
        printf("yox-mkpatch: wrote %s\n", opt.tar.c_str());
    return 0;
}
