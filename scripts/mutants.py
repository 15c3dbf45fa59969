"""The mutation sweep behind scripts/mutants.sh (see there)."""
import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mutants_gen  # noqa: E402

FILES = ["updater_run.cpp", "updater_flash_write.cpp", "updater_stage.cpp", "updater_boot.cpp",
         "updater_flash_plan.cpp"]
SWEEP_ORDER = ["updater_boot.cpp", "updater_flash_plan.cpp", "updater_run.cpp", "updater_stage.cpp",
               "updater_flash_write.cpp"]
# Cases that measure speed prove nothing about a mutant and take long.
DEFAULT_EXCLUDE = r"Benchmark"
TEST_PROGRAM = "tests/updater/updater_tests"
PROBE_DEF = r'''
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
// Tells the sweep's collector, once per process and statement, that this
// case reached the statement.
extern "C" void yox_mutant_probe(int id)
{
    static unsigned char seen[1 << 14];
    if (id < 0 || id >= (1 << 17) || (seen[id >> 3] & (1u << (id & 7))) != 0)
        return;
    seen[id >> 3] = static_cast<unsigned char>(seen[id >> 3] | (1u << (id & 7)));
    const int errSaved = errno;
    const char *szSock = getenv("YOX_MUTANT_SOCKET");
    const char *szCase = getenv("YOX_MUTANT_CASE");
    const int fd = szSock != nullptr && szCase != nullptr ? socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    if (fd >= 0) {
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        const size_t cch = strnlen(szSock, sizeof(addr.sun_path) - 2);
        memcpy(addr.sun_path + 1, szSock, cch);
        char msg[64];
        const int n = snprintf(msg, sizeof(msg), "%s %d", szCase, id);
        if (n > 0)
            (void)!sendto(fd, msg, static_cast<size_t>(n), 0, reinterpret_cast<struct sockaddr *>(&addr),
                          static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + cch));
        close(fd);
    }
    errno = errSaved;
}
// The mutant that this process runs: the sweep's YOX_MUTANT, none without it.
extern "C" int yox_mutant_on(int id)
{
    static const int active = [] {
        const char *sz = getenv("YOX_MUTANT");
        return sz != nullptr ? atoi(sz) : -1;
    }();
    return id == active;
}
'''


class Stop(Exception):
    pass


def log(*a):
    print(*a, flush=True)


def digest(*parts):
    h = hashlib.sha1()
    for p in parts:
        h.update(p if isinstance(p, bytes) else str(p).encode())
        h.update(b"\0")
    return h.hexdigest()


# ---- the private tree ----

def tracked_files(top):
    out = subprocess.run(["git", "-C", top, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                         stdout=subprocess.PIPE, check=True).stdout
    return sorted({f for f in out.decode().split("\0") if f and os.path.isfile(os.path.join(top, f))})


def write_if_changed(path, data):
    """Rewrites a file only when its bytes change: its time stays, and so
    does the build."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def sync_tree(top, src, skip=()):
    """src becomes a copy of the checkout (tracked and new files, as they are
    now), but for the files in skip; files that did not change keep their
    times, so that the build stays incremental."""
    files = tracked_files(top)
    keep = set(files)
    h = hashlib.sha1()
    for f in files:
        a, b = os.path.join(top, f), os.path.join(src, f)
        with open(a, "rb") as fa:
            data = fa.read()
        # The scripts do not change what the cases do.
        if not f.startswith("scripts/"):
            h.update(f.encode() + b"\0" + data + b"\0")
        if f in skip:
            continue
        try:
            with open(b, "rb") as fb:
                same = fb.read() == data
        except OSError:
            same = False
        if not same:
            os.makedirs(os.path.dirname(b), exist_ok=True)
            with open(b, "wb") as fb:
                fb.write(data)
        shutil.copymode(a, b)
    for root, _, names in os.walk(src):
        for n in names:
            rel = os.path.relpath(os.path.join(root, n), src)
            if rel not in keep:
                os.unlink(os.path.join(root, n))
    return h.hexdigest()


def configure(src, bld):
    if os.path.exists(os.path.join(bld, "CMakeCache.txt")):
        return
    gen = ["-G", "Ninja"] if shutil.which("ninja") else []
    # No debug information and -O1: the build runs once per mutant.
    subprocess.run(["cmake", "-S", src, "-B", bld, *gen, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG", "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG",
                    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], check=True, stdout=subprocess.DEVNULL)


def build(bld, jobs, quiet=True):
    r = subprocess.run(["cmake", "--build", bld, "--target", "updater_tests", "-j", str(jobs)],
                       stdout=subprocess.PIPE if quiet else None, stderr=subprocess.STDOUT if quiet else None)
    return r.returncode == 0, (r.stdout or b"").decode(errors="replace")


def clang_args(bld, path):
    with open(os.path.join(bld, "compile_commands.json")) as f:
        entries = json.load(f)
    for e in entries:
        if os.path.realpath(e["file"]) == os.path.realpath(path):
            words = e["command"].split() if "command" in e else e["arguments"]
            args = []
            skip = False
            for w in words[1:]:
                if skip:
                    skip = False
                    continue
                if w in ("-o", "-c"):
                    skip = True
                    continue
                if w.startswith(("-W", "-f", "-O", "-g")) and not w.startswith("-fmacro-prefix-map"):
                    continue
                args.append(w)
            return args + ["-Wno-everything"]
    raise RuntimeError("no compile command for " + path)


# ---- the cases ----

def list_cases(program):
    out = subprocess.run([program, "--gtest_list_tests"], stdout=subprocess.PIPE, check=True).stdout.decode()
    cases, suite = [], None
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
            suite = suite if suite.endswith(".") else None
        elif suite:
            cases.append(suite + line.split("#")[0].strip())
    return cases


class Runner:
    """Runs cases of the test program, each in a process of its own as ctest
    does, some at a time."""

    def __init__(self, program, jobs):
        self.program = program
        self.cwd = os.path.dirname(program)
        self.jobs = jobs
        self.running = {}
        self.tokens = {}
        self.started = 0

    def start(self, case, env):
        self.started += 1
        token = "%d.%d" % (os.getpid(), self.started)
        env = dict(env if env is not None else os.environ, YOX_SWEEP_CASE=token)
        p = subprocess.Popen([self.program, "--gtest_filter=" + case], cwd=self.cwd, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        self.running[p.pid] = (p, case, time.monotonic())
        self.tokens[p.pid] = token
        return p

    def end(self, p):
        """Kills a case's process group and every process it left in the
        bed: a program that made a group of its own (the updater and its
        children) outlives the case's, and a mutant may spin there for ever.
        They are known by the case's mark in their environment."""
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()
        mark = ("YOX_SWEEP_CASE=%s" % self.tokens.pop(p.pid, "")).encode() + b"\0"
        for _ in range(3):
            left = []
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    with open("/proc/%s/environ" % entry, "rb") as f:
                        if mark in f.read():
                            left.append(int(entry))
                except OSError:
                    pass
            if not left:
                return
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)

    def kill_all(self):
        for p, _, _ in list(self.running.values()):
            self.end(p)
        self.running.clear()

    def run(self, cases, timeout_of, stop_at_failure, env_of=lambda c: None):
        """Yields (case, "pass" | "fail" | "timeout", seconds). With
        stop_at_failure, the first failure ends the rest."""
        queue = list(cases)
        try:
            while queue or self.running:
                while queue and len(self.running) < self.jobs:
                    c = queue.pop(0)
                    self.start(c, env_of(c))
                time.sleep(0.02)
                now = time.monotonic()
                for pid, (p, case, t0) in list(self.running.items()):
                    rc = p.poll()
                    if rc is None and now - t0 <= timeout_of(case):
                        continue
                    # A case's own processes go with it.
                    self.end(p)
                    status = "timeout" if rc is None else "pass" if rc == 0 else "fail"
                    del self.running[pid]
                    yield case, status, now - t0
                    if status == "fail" and stop_at_failure:
                        queue.clear()
                        self.kill_all()
                        return
        finally:
            self.kill_all()


# ---- which cases reach which statement ----

class Collector:
    def __init__(self):
        self.name = "yox-mutants-%d-%d" % (os.getpid(), int(time.time()))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.bind("\0" + self.name)
        self.sock.settimeout(0.2)
        self.reached = {}
        self.done = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.done:
            try:
                data = self.sock.recv(256)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                case, pid = data.decode().split()
            except ValueError:
                continue
            self.reached.setdefault(int(pid), set()).add(int(case))

    def close(self):
        time.sleep(0.5)
        self.done = True
        self.thread.join()
        self.sock.close()


def coverage(program, jobs, cases):
    """Runs every case once on the build with the mutants compiled in and
    none switched on: which cases reach which statement (the probes), and
    how each case does without a mutant and how long it takes."""
    col = Collector()
    index = {c: i for i, c in enumerate(cases)}
    env = dict(os.environ, YOX_MUTANT_SOCKET=col.name)
    env.pop("YOX_MUTANT", None)
    runner = Runner(program, jobs)
    results = {}
    t0 = time.monotonic()
    for case, status, secs in runner.run(cases, lambda c: 600, False,
                                         lambda c: dict(env, YOX_MUTANT_CASE=str(index[c]))):
        results[case] = (status, secs)
        if len(results) % 50 == 0:
            log("  %d of %d cases (%ds)" % (len(results), len(cases), time.monotonic() - t0))
    col.close()
    reached = {pid: sorted(cases[i] for i in s) for pid, s in col.reached.items()}
    return reached, results


class Checker:
    """Compiles each mutant alone (the front end, with the build's warnings
    as errors) beside the sweep: a mutant that does not compile "did not
    build", whatever its cases did."""

    def __init__(self, bld, work, workers):
        with open(os.path.join(bld, "compile_commands.json")) as f:
            self.commands = {os.path.basename(e["file"]): e for e in json.load(f)
                             if "/updater/" in e["file"] and os.path.basename(e["file"]) in FILES}
        self.dir = os.path.join(work, "check")
        os.makedirs(self.dir, exist_ok=True)
        self.cache_path = os.path.join(work, "check-cache.json")
        try:
            with open(self.cache_path) as f:
                self.cache = json.load(f)
        except (OSError, ValueError):
            self.cache = {}
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
        self.futures = {}
        self.lock = threading.Lock()

    def command(self, f, path):
        e = self.commands[f]
        words = e["command"].split() if "command" in e else list(e["arguments"])
        out, skip = [], False
        for w in words:
            if skip:
                skip = False
                continue
            if w in ("-o", "-MF", "-MT", "-c"):
                skip = True
                continue
            if w in ("-MD", "-MMD"):
                continue
            out.append(w)
        return ["nice", "-n", "5"] + out + ["-iquote", os.path.dirname(e["file"]), "-fsyntax-only", path], \
            e["directory"]

    def submit(self, key, m, original):
        text = original[:m.start] + m.replacement + original[m.end:]
        k = digest(m.file, text)
        if k in self.cache:
            return
        self.futures[key] = (k, self.pool.submit(self.check, k, m.file, text))

    def check(self, k, f, text):
        path = os.path.join(self.dir, k + ".cpp")
        with open(path, "w") as fh:
            fh.write(text)
        cmd, cwd = self.command(f, path)
        r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.unlink(path)
        with self.lock:
            self.cache[k] = r.returncode == 0
            if len(self.cache) % 25 == 0:
                with open(self.cache_path, "w") as fh:
                    json.dump(self.cache, fh)
        return r.returncode == 0

    def known(self, key, m, original):
        """True or False once the mutant was compiled, else None."""
        k = digest(m.file, original[:m.start] + m.replacement + original[m.end:])
        with self.lock:
            return self.cache.get(k)

    def wait(self, key):
        if key in self.futures:
            self.futures[key][1].result()

    def close(self):
        self.pool.shutdown(wait=False, cancel_futures=True)
        with self.lock:
            with open(self.cache_path, "w") as f:
                json.dump(self.cache, f)


# ---- equivalents and lists ----

def read_keys(path):
    """Keys of a list: the equivalents file (file, function, operator,
    original, mutated, reason) or a survivors list (file, line, ...)."""
    keys = {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) >= 6 and cols[1].isdigit():
                cols = [cols[0]] + cols[2:]
            if len(cols) < 5:
                raise SystemExit("%s:%d: expected tab-separated file, function, operator, original, mutated" % (
                    path, n))
            keys[tuple(cols[:5])] = cols[5] if len(cols) > 5 else ""
    return keys


def matches(m, keys):
    """The list's key that names the mutant: with its occurrence ("Fn#2")
    or, naming every occurrence, without it."""
    for k in (m.key(), (m.file, m.function, m.op, m.original, m.mutated)):
        if k in keys:
            return k
    return None


# ---- the sweep ----

def main():
    ap = argparse.ArgumentParser(prog="scripts/mutants.sh")
    ap.add_argument("--jobs", "-j", type=int, default=max(1, (os.cpu_count() or 2) * 3 // 4),
                    help="cases run at once (default: three quarters of the cores)")
    ap.add_argument("--minutes", type=float, help="start no mutant after this long; with it the mutants run "
                    "in the seed's order, so that those run are a sample")
    ap.add_argument("--sample", type=int, help="run this many mutants, picked by the seed")
    ap.add_argument("--seed", type=int, default=1, help="picks the sample (default 1)")
    ap.add_argument("--files", help="comma-separated file names (default: all five)")
    ap.add_argument("--only", help="a list of mutants (a survivors list or the equivalents file): just those")
    ap.add_argument("--exclude", default=DEFAULT_EXCLUDE, help="cases left out, a regex (default %(default)s)")
    ap.add_argument("--work", help="private tree and results (default: build/mutants in the checkout)")
    ap.add_argument("--list", action="store_true", help="list the mutants and stop")
    ap.add_argument("--resume", action="store_true", help="go on with the last sweep: mutants it ended keep "
                    "their outcome (only while the tree is as it was then)")
    ap.add_argument("--table", action="store_true", help="the table and survivors of the last sweep again, "
                    "with the equivalents file as it is now; runs nothing")
    args = ap.parse_args()

    top = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    work = os.path.realpath(args.work or os.path.join(top, "build", "mutants"))
    src, bld = os.path.join(work, "src"), os.path.join(work, "build")
    os.makedirs(src, exist_ok=True)
    equivalents_path = os.path.join(top, "scripts", "mutants-equivalent.tsv")
    files = args.files.split(",") if args.files else FILES
    for f in files:
        if f not in FILES:
            raise SystemExit("unknown file %s (one of %s)" % (f, ", ".join(FILES)))
    started = time.monotonic()
    if args.table:
        return table(work, files, read_keys(equivalents_path) if os.path.exists(equivalents_path) else {}, args)

    def stop(signum, frame):
        raise Stop()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    log("== private tree: %s" % work)
    rel = {f: os.path.join("updater", f) for f in FILES}
    tree = sync_tree(top, src, skip=set(rel.values()))
    originals = {}
    for f in FILES:
        with open(os.path.join(top, rel[f])) as fh:
            originals[f] = fh.read()
        # Until the mutants are compiled in, the files as they are.
        if not os.path.exists(os.path.join(src, rel[f])):
            write_if_changed(os.path.join(src, rel[f]), originals[f].encode())
    configure(src, bld)

    # The mutants, kept per file content; found in the checkout's files with
    # the private tree's flags.
    gen_version = digest(open(mutants_gen.__file__, "rb").read(), PROBE_DEF)
    cache_path = os.path.join(work, "mutants-cache.json")
    try:
        with open(cache_path) as fh:
            cache = json.load(fh)
    except (OSError, ValueError):
        cache = {}
    generated, fresh = {}, {}
    for f in FILES:
        key = digest(gen_version, originals[f])
        if key in cache:
            ms = [mutants_gen.Mutant(**{**d, "anchor": tuple(d["anchor"]) if d["anchor"] else None,
                                        "whole": tuple(d["whole"]),
                                        "unconst": tuple(d["unconst"]) if d.get("unconst") else None,
                                        "asserts": tuple(tuple(a) for a in d["asserts"]) if d.get("asserts")
                                        else None}) for d in cache[key]["mutants"]]
            generated[f] = (ms, cache[key]["first_decl"])
        else:
            fresh[f] = key
    if fresh:
        log("== the mutants of " + ", ".join(fresh))
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(fresh)) as pool:
            futures = {f: pool.submit(mutants_gen.mutants, os.path.join(top, rel[f]), f,
                                      clang_args(bld, os.path.join(src, rel[f])))
                       for f in fresh}
            for f, fut in futures.items():
                generated[f] = fut.result()
                cache[fresh[f]] = {"mutants": [m.__dict__ for m in generated[f][0]],
                                   "first_decl": generated[f][1]}
        with open(cache_path, "w") as fh:
            json.dump({k: cache[k] for k in fresh.values()}, fh)
    # Ids: mutants and statements numbered across the files.
    ids, anchors = {}, {}
    for f in FILES:
        for m in generated[f][0]:
            ids[id(m)] = len(ids)
            if m.anchor and (f, m.anchor) not in anchors:
                anchors[(f, m.anchor)] = len(anchors)
    todo = [m for f in files for m in generated[f][0]]
    if args.only:
        wanted = read_keys(args.only)
        todo = [m for m in todo if matches(m, wanted)]
    equivalents = read_keys(equivalents_path) if os.path.exists(equivalents_path) else {}
    if args.list:
        for m in todo:
            print("\t".join([m.file, str(m.line), m.key()[1], m.op, m.original, m.mutated]))
        return 0

    # One build holds every mutant, each switched on alone by YOX_MUTANT.
    for f in FILES:
        probes = {a: pid for (ff, a), pid in anchors.items() if ff == f}
        text = mutants_gen.schema(originals[f], generated[f][0], ids, generated[f][1], probes)
        if f == FILES[0]:
            text += PROBE_DEF
        write_if_changed(os.path.join(src, rel[f]), text.encode())
    log("== the build with every mutant compiled in")
    ok, out = build(bld, args.jobs)
    if not ok:
        raise SystemExit("the build with the mutants compiled in failed:\n" + out[-6000:])
    checker = Checker(bld, work, max(2, args.jobs // 2))

    program = os.path.join(bld, TEST_PROGRAM)
    exclude = re.compile(args.exclude) if args.exclude else None
    cases = [c for c in list_cases(program) if not (exclude and exclude.search(c))]
    cov_path = os.path.join(work, "coverage.json")
    cov_key = digest(tree, gen_version, args.exclude)
    try:
        with open(cov_path) as fh:
            cov = json.load(fh)
        if cov.get("key") != cov_key:
            cov = None
    except (OSError, ValueError):
        cov = None
    if cov is None:
        log("== which of %d cases reach which statement (every case once, no mutant on)" % len(cases))
        reached, results = coverage(program, args.jobs, cases)
        cov = {"key": cov_key, "reached": {str(k): v for k, v in reached.items()}, "results": results}
        with open(cov_path, "w") as fh:
            json.dump(cov, fh)
    reached = {int(k): v for k, v in cov["reached"].items()}
    results = cov["results"]
    broken = sorted(c for c, (status, _) in results.items() if status != "pass")
    if broken:
        log("== left out, failing without any mutant: " + ", ".join(broken))
    usable = [c for c in cases if c in results and c not in broken]
    duration = {c: results[c][1] for c in usable}

    # Every mutant of each file in turn, the files whose cases run quickest
    # first; a sample in the seed's order.
    order = sorted(range(len(todo)), key=lambda i: (SWEEP_ORDER.index(todo[i].file), i))
    if args.minutes is not None or args.sample is not None:
        random.Random(args.seed).shuffle(order)
        if args.sample is not None:
            order = order[:args.sample]
    deadline = started + args.minutes * 60 if args.minutes is not None else None

    outcome = {}
    sweep = Sweep(program, args.jobs, usable, duration)
    res_path = os.path.join(work, "results.tsv")
    earlier = {}
    if args.resume and os.path.exists(res_path):
        with open(res_path) as fh:
            lines = fh.read().splitlines()
        if not lines or lines[0] != "# tree " + tree:
            raise SystemExit("--resume: the tree is not as the last sweep had it; run the sweep anew")
        for line in lines[1:]:
            if line.strip() and not line.startswith("#"):
                cols = line.split("\t")
                earlier[Recorded(cols).key()] = (cols[6], cols[7] if len(cols) > 7 else "")
        res = open(res_path, "a")
        log("== %d mutants ended in the last sweep" % len(earlier))
    else:
        res = open(res_path, "w")
        res.write("# tree %s\n# file\tline\tfunction\toperator\toriginal\tmutated\toutcome\tdetail\n" % tree)
    # The cases that killed most in the last sweep go first again.
    for status, detail in earlier.values():
        if status == "killed" and detail in sweep.kills:
            sweep.kills[detail] += 1
    unchecked = set()
    for i in order:
        if matches(todo[i], equivalents):
            continue
        if todo[i].key() not in earlier or earlier[todo[i].key()][0] in ("killed", "survived", "timed out"):
            checker.submit(i, todo[i], originals[todo[i].file])
        if todo[i].key() in earlier and earlier[todo[i].key()][0] in ("killed", "survived", "timed out"):
            unchecked.add(i)
    interrupted = False

    def record(i, status, detail):
        m = todo[i]
        outcome[i] = (status, detail)
        res.write("\t".join([m.file, str(m.line), m.key()[1], m.op, m.original, m.mutated, status, detail]) + "\n")
        res.flush()

    def checked():
        """Mutants whose own compile failed: "did not build", whatever
        their cases did (a later line of results.tsv overrides)."""
        for i in list(unchecked):
            ok = checker.known(i, todo[i], originals[todo[i].file])
            if ok is not None:
                unchecked.discard(i)
                if not ok:
                    record(i, "did not build", "")

    def done(i, status, detail, write=True):
        m = todo[i]
        if not write:
            outcome[i] = (status, detail)
            return
        record(i, status, detail)
        log("[%d/%d] %s:%d %s %s: %s %s" % (len(outcome), len(order), m.file, m.line, m.key()[1], m.op, status,
                                             detail))
        if status in ("killed", "survived", "timed out"):
            unchecked.add(i)
        checked()

    try:
        for i in order:
            m = todo[i]
            if deadline is not None and time.monotonic() > deadline:
                break
            if matches(m, equivalents):
                done(i, "equivalent", equivalents[matches(m, equivalents)])
                continue
            if m.key() in earlier:
                done(i, *earlier[m.key()], write=False)
                continue
            pid = anchors.get((m.file, m.anchor)) if m.anchor else None
            candidates = list(reached.get(pid, [])) if pid is not None else list(usable)
            candidates = [c for c in candidates if c in duration]
            if not candidates:
                done(i, "survived", "no case reaches it")
                continue
            for fin in sweep.add(i, ids[id(m)], candidates):
                done(*fin)
        for fin in sweep.finish():
            done(*fin)
        if unchecked:
            log("== compiling the last %d mutants alone" % len(unchecked))
        for i in list(unchecked):
            checker.wait(i)
        checked()
    except (KeyboardInterrupt, Stop):
        interrupted = True
        sweep.runner.kill_all()
        log("== interrupted: the figures below are of the mutants that ended")
    finally:
        res.close()
        checker.close()

    report(todo, outcome, files, equivalents, work, args, started, interrupted, deadline, broken)
    return 130 if interrupted else 0


class Sweep:
    """Runs the cases of several mutants at once, each case with its mutant
    switched on: the cases most likely to fail first (those that failed most
    often for other mutants, then the quick ones), and a mutant's other cases
    end as soon as one fails."""

    def __init__(self, program, jobs, cases, duration):
        self.runner = Runner(program, jobs)
        self.jobs = jobs
        self.duration = duration
        self.kills = {c: 0 for c in cases}
        self.open = {}  # mutant index -> [mutant id, pending cases, running count, timed out case, cases run]
        self.base = dict(os.environ)
        self.base.pop("YOX_MUTANT_SOCKET", None)
        self.tags = {}  # pid -> mutant index

    def timeout(self, case):
        return max(60.0, 4 * self.duration[case] + 20)

    def add(self, i, mid, candidates):
        # Kills per second: a quick case that kills often first.
        candidates.sort(key=lambda c: (-(self.kills[c] + 1) / max(self.duration[c], 0.1), c))
        self.open[i] = [mid, candidates, 0, None, 0]
        # Room for the next mutant: as many open as can run at once.
        while len(self.open) > self.jobs:
            yield from self.step()

    def finish(self):
        while self.open:
            yield from self.step()

    def fill(self):
        while len(self.runner.running) < self.jobs:
            # The open mutant with the fewest cases running, the oldest first.
            best = None
            for i, st in self.open.items():
                if st[1] and (best is None or st[2] < self.open[best][2]):
                    best = i
            if best is None:
                return
            st = self.open[best]
            case = st[1].pop(0)
            st[2] += 1
            p = self.runner.start(case, dict(self.base, YOX_MUTANT=str(st[0])))
            self.tags[p.pid] = best

    def step(self):
        self.fill()
        time.sleep(0.05)
        now = time.monotonic()
        ended = []
        for pid, (p, case, t0) in list(self.runner.running.items()):
            if pid not in self.runner.running:
                continue
            rc = p.poll()
            if rc is None and now - t0 <= self.timeout(case):
                continue
            self.runner.end(p)
            del self.runner.running[pid]
            i = self.tags.pop(pid)
            if i not in self.open:
                continue
            st = self.open[i]
            st[2] -= 1
            st[4] += 1
            if rc is None:
                st[3] = st[3] or case
            elif rc != 0:
                self.kills[case] += 1
                self.close(i)
                ended.append((i, "killed", case))
                continue
            if not st[1] and st[2] == 0:
                del self.open[i]
                ended.append((i, "timed out", st[3]) if st[3] else (i, "survived", "%d cases ran" % st[4]))
        yield from ended

    def close(self, i):
        """Ends a mutant's other cases."""
        del self.open[i]
        for pid, j in list(self.tags.items()):
            if j == i and pid in self.runner.running:
                p = self.runner.running.pop(pid)[0]
                self.runner.end(p)
                del self.tags[pid]


class Recorded:
    """A mutant as results.tsv records it."""

    def __init__(self, cols):
        self.file, line, self.fn, self.op, self.original, self.mutated = cols[:6]
        self.line = int(line)
        self.function = self.fn.split("#")[0]

    def key(self):
        return (self.file, self.fn, self.op, self.original, self.mutated)


def table(work, files, equivalents, args):
    todo, outcome = [], {}
    rows = {}
    with open(os.path.join(work, "results.tsv")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            cols = line.rstrip("\n").split("\t")
            # A later line of a mutant overrides (its own compile failed).
            rows[Recorded(cols).key()] = cols
    for cols in rows.values():
        m = Recorded(cols)
        if m.file not in files:
            continue
        status, detail = cols[6], cols[7] if len(cols) > 7 else ""
        k = matches(m, equivalents)
        if k and status in ("survived", "timed out"):
            status, detail = "equivalent", equivalents[k]
        elif k and status == "killed":
            log("== listed as equivalent, yet %s killed it: %s" % (detail, "\t".join(k)))
        outcome[len(todo)] = (status, detail)
        todo.append(m)
    report(todo, outcome, files, equivalents, work, args, None, False, None, [])
    return 0


def report(todo, outcome, files, equivalents, work, args, started, interrupted, deadline, broken):
    total = {"all": 0, "killed": 0, "survived": 0, "did not build": 0, "timed out": 0, "equivalent": 0}
    log("")
    sampled = len(outcome) < len(todo) or args.sample is not None or args.minutes is not None
    if sampled:
        log("== sample: %d mutants run (seed %d)" % (len(outcome), args.seed))
    log("%-26s %7s %7s %8s %13s %9s %10s %6s" % ("file", "mutants", "killed", "survived", "did not build",
                                                 "timed out", "equivalent", "score"))
    for f in files + ["total"]:
        c = {k: 0 for k in total}
        for i, (status, _) in outcome.items():
            if f == "total" or todo[i].file == f:
                c["all"] += 1
                c[status] += 1
        denom = c["all"] - c["equivalent"] - c["did not build"]
        score = "%5.1f%%" % (100.0 * c["killed"] / denom) if denom > 0 else "-"
        log("%-26s %7d %7d %8d %13d %9d %10d %6s" % (f, c["all"], c["killed"], c["survived"], c["did not build"],
                                                     c["timed out"], c["equivalent"], score))
    surv_path = os.path.join(work, "survivors.tsv")
    with open(surv_path, "w") as fh:
        fh.write("# file\tline\tfunction\toperator\toriginal\tmutated\twhy\n")
        log("")
        log("== survivors (file:line operator [function] mutated line):")
        for i, (status, detail) in sorted(outcome.items(), key=lambda x: (todo[x[0]].file, todo[x[0]].line)):
            if status not in ("survived", "timed out"):
                continue
            m = todo[i]
            fh.write("\t".join([m.file, str(m.line), m.key()[1], m.op, m.original, m.mutated,
                                status if status != "survived" else detail]) + "\n")
            shown = m.mutated if m.op != "delete-call" else "deleted: " + m.original
            log("%s:%d %s [%s] %s  (%s)" % (m.file, m.line, m.op, m.key()[1], shown,
                                             detail if status == "survived" else "timed out"))
    used = {matches(todo[i], equivalents) for i in outcome if outcome[i][0] == "equivalent"}
    stale = [k for k in equivalents if k not in used] if not sampled and not args.only else []
    for k in stale:
        if k[0] in files:
            log("== equivalents entry that matches no mutant: %s" % "\t".join(k))
    if broken:
        log("== %d cases were left out: they fail without any mutant" % len(broken))
    log("== survivors list: %s; every result: %s" % (surv_path, os.path.join(work, "results.tsv")))
    if started is not None:
        log("== %d mutants in %.0f s" % (len(outcome), time.monotonic() - started))


if __name__ == "__main__":
    sys.exit(main())
