/*
 * Works out what a device holds after an update run by comparing it with a Reference made from the
 * old device and a clean run. Hold sorts each boot file, flash partition and directory entry as
 * old, new or something else, and it also checks the staged volume files and the migration copy.
 * MakeReference must run first, on a clean run, to give the expected bytes. Rerun starts the
 * updater again on the device as a first run left it, calls Hold, and sums the result up in one
 * line.
 */
#include "run_holding.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "bed_util.h"
#include "flash_fixture.h"

namespace updt_test {

using bed::mtd::FisEntry;
using bed::mtd::fis_entry_named;
using bed::mtd::fis_same_place;

const char *const kBootFiles[3] = {"zImage", "rd.gz", "vendor"};

namespace {
const char *const kFlashParts[] = {"RedBoot", "zImage", "rd.gz", "vendor"};
} // namespace

Strings Split(const std::string &text, char sep)
{
    Strings out;
    std::string part;
    std::istringstream in(text);
    // A trailing separator gives no empty last part ("a\nb\n" gives a and b), and empty text gives
    // no parts.
    while (std::getline(in, part, sep))
        out.push_back(part);
    return out;
}

Strings Sorted(const std::string &text)
{
    Strings lines = Split(text, '\n');
    // Lets two texts be compared line by line whatever order their lines came in.
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string At(const std::string &flash, const FisEntry &e)
{
    // Directory addresses are absolute, so they are made relative to kBase. A zero size, a base
    // below kBase or an entry running past the end of the flash gives "".
    const uint64_t off = e.flash_base - flash_test::kBase;
    return e.size && e.flash_base >= flash_test::kBase && off + e.size <= flash.size() ? flash.substr(off, e.size)
                                                                                       : std::string();
}

// "yes" when every line of the boot partition's checksum.yarv matches the
// file it names and each boot file has a line.
std::string SumsVerify(const bed::Run &r, const std::string &dev)
{
    const std::string sums = r.device_read(dev, "/checksum.yarv");
    if (sums.empty())
        return "none";
    std::set<std::string> named;
    for (const std::string &line : Split(sums, '\n')) {
        const Strings w = Split(line, ' ');
        // A line must have five words and match, exactly, the line that bed::checksum_line makes
        // for the file it names, which is read again from the device.
        if (w.size() != 5 || line != bed::checksum_line(w[2], r.device_read(dev, "/" + w[2])))
            return "no";
        named.insert(w[2]);
    }
    for (const char *f : kBootFiles)
        if (!named.count(f))
            return "no";
    return "yes";
}

Holding Hold(const Reference &ref, const UpdateBed &ub, const bed::Run &r, const bed::mtd::Observed &o)
{
    Holding h;
    // Every boot file, flash content and FIS entry adds its state here, so one set holding a
    // single element means all of them agree.
    std::set<std::string> states; // "old", "new" or anything else, of every image and its entry
    if (ref.layout != BootLayout::Mtd) {
        h.boot.clear();
        for (const char *f : kBootFiles) {
            // rd.gz on the boot partition is compared with the rd.bin image.
            const std::string src = std::string(f) == "rd.gz" ? "rd.bin" : f;
            const std::string got = r.device_read(ub.BootDevice(), std::string("/") + f);
            const std::string s = got == bed::new_image(src)   ? "new"
                                  : got == bed::old_image(src) ? "old"
                                  : got.empty()                ? "gone"
                                                               : "broken";
            h.boot += std::string(h.boot.empty() ? "" : " ") + s;
            states.insert(s);
        }
        // Checksums that do not verify add a state of their own, which keeps the run from counting
        // as consistent even when every file is new.
        h.sums = SumsVerify(r, ub.BootDevice());
        if (h.sums != "yes")
            states.insert("bad sums");
    }
    if (ref.layout != BootLayout::UsbBoot) {
        h.flash.clear();
        const std::string dir = o.device(5);
        for (const std::string &name : ref.parts) {
            const FisEntry was = fis_entry_named(ref.oldDir, name), now = fis_entry_named(ref.newDir, name);
            const FisEntry got = fis_entry_named(dir, name);
            const std::string atNew = At(o.flash, now);
            // New is checked at the new entry's place first, then old at the old entry's place;
            // erased means all 0xFF at the new place. For example, a partition that was copied but
            // whose directory was never rewritten shows "new/old".
            const std::string content = atNew == At(ref.newFlash, now)              ? "new"
                                        : At(o.flash, was) == At(ref.oldFlash, was) ? "old"
                                        : atNew == std::string(now.size, '\xFF')    ? "erased"
                                                                                    : "broken";
            // The current entry counts as old if it is in the same place as the old one; if both
            // places are the same, it shows as old.
            const std::string entry = fis_same_place(got, was) ? "old" : fis_same_place(got, now) ? "new" : "other";
            h.flash += std::string(h.flash.empty() ? "" : " ") + content + "/" + entry;
            states.insert(content);
            states.insert(entry);
        }
    }
    // Example: boot "new new new" with flash "new/new" gives {new}, so both flags are set; one
    // "old/new" partition gives {new, old}, and neither is.
    h.consistent = states.size() == 1 && (states.count("old") || states.count("new"));
    h.imagesNew = states.size() == 1 && states.count("new");

    // The staged system files on the volume.
    const std::string tar = r.read("/volume1/YarvUpgrade.tar"), sums = r.read("/volume1/checksum.yarv");
    // Each entry is a name and whether it holds. A "~" name means the file exists but differs from
    // the clean run's; an empty but existing tar also counts as tar~.
    const std::vector<std::pair<std::string, bool>> staged = {
        {"tar", !tar.empty() && tar == ref.tar},
        {"tar~", (!tar.empty() && tar != ref.tar) || (tar.empty() && r.exists("/volume1/YarvUpgrade.tar"))},
        {"tgz", r.exists("/volume1/YarvUpgrade.tar.gz") && r.read("/volume1/YarvUpgrade.tar.gz") == ref.tgz},
        {"tgz~", r.exists("/volume1/YarvUpgrade.tar.gz") && r.read("/volume1/YarvUpgrade.tar.gz") != ref.tgz},
        {"sum", !sums.empty() && sums == ref.volumeSums},
        {"sum~", !sums.empty() && sums != ref.volumeSums},
        {"pkg", r.exists("/volume1/YarvUpgradePackages/yox-pkg.spk")},
        {"idx", r.exists("/volume1/YarvUpgradeIndexdb.txz")},
        {"hd", r.exists("/volume1/YarvUpgradeYarvhdpackImg.txz")}};
    std::string present;
    bool fAnyStaged = false;
    for (const auto &s : staged)
        if (s.second) {
            present += " " + s.first;
            // Checksum files alone do not count as staging: only "sum" present gives "none (sum)".
            fAnyStaged = fAnyStaged || (s.first != "sum" && s.first != "sum~");
        }
    // Names are added in the vector's order, so a complete volume reads exactly " tar sum pkg idx
    // hd", or " tgz sum pkg idx hd" when the clean run moved the archive.
    if (present == std::string(ref.moved ? " tgz" : " tar") + " sum pkg idx hd")
        h.volume = "complete";
    else if (!fAnyStaged)
        h.volume = "none" + std::string(present.empty() ? "" : " (" + present.substr(1) + ")");
    else
        h.volume = "partial:" + present;

    // The System Migration copy on the system partition.
    const std::string sys = ub.SystemDevice();
    const std::string copySums = r.device_read(sys, "/.yarv/patch/checksum.yarv");
    size_t same = 0, there = 0;
    for (const auto &m : ref.migrated) {
        const std::string got = r.device_read(sys, "/.yarv/patch/" + m.first);
        same += got == m.second;
        // Counts files that match the clean run and files that exist at all; an empty file counts
        // as missing.
        there += !got.empty();
    }
    // Its lines follow the patch directory's listing order.
    h.migration = Sorted(copySums) == Sorted(ref.migratedSums) && same == ref.migrated.size() ? "complete"
                  : copySums.empty() && there == 0                                            ? "none"
                                                                                              : "partial";
    h.allNew = h.imagesNew && h.volume == "complete" && h.migration == "complete";
    return h;
}

// A second run of the updater on the device as the first one left it.
std::string Rerun(const Reference &ref, BootLayout layout, const bed::Run &first)
{
    // The bed is restarted from the first run: Build copies its block devices, its /volume1 tree
    // and its flash instead of laying out a fresh device.
    UpdateBed ub(layout, bed::PatchSpec{});
    // 0 keeps the bed's usual volume size.
    if (ref.volumeKB != 0)
        ub.volume_kb = ref.volumeKB;
    ub.boot_fs = ref.bootFs;
    ub.restart = &first;
    ub.Build();
    const bed::Run r = bed::exec(ub.dev, ub.Command());
    if (!r.started)
        return "no device: " + r.why;
    if (!r.exited)
        return "killed by signal " + std::to_string(r.signal) + (r.timed_out ? " (timed out)" : "");
    const bed::mtd::Observed o = bed::mtd::observe(r.root);
    // The last progress record leads the summary; with no records it is "no record", which starts
    // with 'n' and so reads as "fails" below.
    const std::string last = o.progress.empty() ? "no record" : o.progress.back();
    const Holding h = Hold(ref, ub, r, o);
    // The boot files that its backup now holds, where they are not one
    // consistent set: what a later restore would put back.
    std::string backup;
    if (layout != BootLayout::Mtd) {
        for (const char *f : kBootFiles) {
            const std::string src = std::string(f) == "rd.gz" ? "rd.bin" : f;
            const std::string got = r.read(std::string("/volume1/yarvb@ckup/") + f);
            backup += std::string(" ") + (got == bed::old_image(src)   ? "old"
                                          : got == bed::new_image(src) ? "new"
                                          : got.empty()                ? "gone"
                                                                       : "broken");
        }
        // A backup whose three files are all old or all new is left out of the summary.
        backup = backup == " old old old" || backup == " new new new" ? "" : "; its boot backup:" + backup;
    }
    // Exit 0 gives "all new", or a list of what is not new, for example "R:0, not new: volume
    // (partial: tar)".
    if (r.exit_code == 0) {
        if (h.allNew)
            return last + ", all new" + backup;
        std::string what;
        if (!h.imagesNew)
            what += " images";
        if (h.volume != "complete")
            what += " volume (" + h.volume + ")";
        if (h.migration != "complete")
            what += " migration";
        return last + ", not new:" + what + backup;
    }
    // A last record starting with 'A' is reported as a refusal; anything else as a failure, with a
    // note when the images were left mixed.
    return std::string(last[0] == 'A' ? "refuses " : "fails ") + last + (h.consistent ? "" : ", images mixed") + backup;
}

bool MakeReference(BootLayout layout, unsigned volumeKB, const UpdateBed &ub, const bed::Run &r,
                   const bed::mtd::Observed &o, const std::map<std::string, std::string> &patch, Reference *ref)
{
    ref->layout = layout;
    ref->volumeKB = volumeKB;
    // Having the tar.gz after the clean run means the run moved the archive instead of extracting
    // it.
    ref->moved = r.exists("/volume1/YarvUpgrade.tar.gz");
    {
        // A fresh bed of the same layout gives the old flash; the scope keeps it only long enough
        // to copy out its flash and the directory at the layout's FIS Directory slot.
        const UpdateBed fresh(layout, bed::PatchSpec{});
        ref->oldFlash = fresh.sim.flash;
        ref->oldDir = At(ref->oldFlash, flash_test::Layout()[5]);
    }
    ref->newFlash = o.flash;
    ref->newDir = o.device(5);
    for (const char *name : kFlashParts) {
        const FisEntry was = fis_entry_named(ref->oldDir, name), now = fis_entry_named(ref->newDir, name);
        // A partition counts as changed if its entry moved or if the bytes at its place differ, so
        // Hold checks only partitions the clean run really changed.
        if (!fis_same_place(was, now) || At(ref->oldFlash, was) != At(ref->newFlash, now))
            ref->parts.push_back(name);
    }
    ref->tar = r.read("/volume1/YarvUpgrade.tar");
    ref->tgz = patch.at("hda1.tgz");
    ref->volumeSums = r.read("/volume1/checksum.yarv");
    ref->migratedSums = r.device_read(ub.SystemDevice(), "/.yarv/patch/checksum.yarv");
    for (const std::string &name : bed::migrated_names(bed::PatchSpec{}))
        ref->migrated[name] = patch.at(name);

    // True only when exactly one of the tar and the tar.gz is there after the clean run.
    return ref->moved != r.exists("/volume1/YarvUpgrade.tar");
}

}  // namespace updt_test
