#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The normal-mode walk and qazu-cleanup itself against rm -rf, find
-delete, a parallel xargs rm -rf, systemd-tmpfiles --remove and the limit
(bench/unlink_limit.c: only unlinkat() of names listed beforehand, on N
threads: the kernel's own cost), on the shapes real caches have, on tmpfs, a
journalled ext4 image and the work disk, at several processor counts.

    bench/removal.py [--quick] [--fs tmpfs,ext4,disk] [--shapes tree,direct,...]
                     [--cores 2,4,all] [--runs N]
                     [--tools walk,cleanup,rm,find,xargs,tmpfiles,limit,bare]
                     [--calls] [--accounting] [--signal] [--order [--order-sizes N,...]]
                     [--memory N,...] [--build DIR] [--base-build DIR]
                     [--dir DIR] [--first-core N]

Each measurement builds a fresh identical tree (bench_walk shape), syncs, and
times one command whole (process start to exit) under taskset; the tools take
turns in a rotated order, run after run. The walk writes its log lines to a
receiver draining /dev/log in a private mount namespace; so does cleanup,
qazu-cleanup whole on a system root of its own whose list names ~/d/* (a new
OS version before each run, so that none is a skip); bare is that receiver
and /bin/true, a process's start on the same terms. Every time is also given
as a multiple of the limit's (median of per-run ratios) when limit is among
the tools; the limit's list is written before its clock starts. --calls counts
system calls per item (strace -c -f; the receiver's reads left out) and the
walk's peak resident size; --accounting times the removal with and without
the space count on the tree, side by side; --order times one flat folder
unlinked in listing order, in inode order and as the walk's listing gives it
(inode order a window at a time); --memory N,... gives the peak resident
size of listing and removing a folder of N names. --base-build DIR adds the
tool walk-base, the walk of another build (an earlier commit's), to compare
two builds side by side, and cleanup-base its qazu-cleanup; walk-xN is the walk with N threads per processor;
walk-keep the walk with the low-disk run's keep rules, keeping nothing.
--first-core N runs everything on the processors
from N on (two benchmarks on one machine, kept apart). --quick divides every shape by 10
and makes 3 runs. Needs root (mounts).
"""
import argparse
import math
import os
import statistics
import subprocess
import sys
import time

SHAPES = ["tree", "direct", "flat", "huge", "deep", "browser"]
SHAPE_TEXT = {
    "tree": "100,000 files in 1,000 folders",
    "direct": "200,000 entries in the listed folder",
    "flat": "200,000 files in one folder below an entry",
    "huge": "one entry: 100 folders of 1,000 files",
    "deep": "a 2,000-deep chain",
    "browser": "40,000 + 20,000 files of 1-64 KiB, 10,000 thumbnails",
}


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def prepare_fs(base, kinds):
    roots = {}
    os.makedirs(base, exist_ok=True)
    for kind in kinds:
        root = os.path.join(base, kind)
        os.makedirs(root, exist_ok=True)
        if subprocess.run(["mountpoint", "-q", root]).returncode != 0:
            if kind == "tmpfs":
                run(["mount", "-t", "tmpfs", "-o", "size=8g", "tmpfs", root])
            elif kind == "ext4":
                image = os.path.join(base, "ext4.img")
                if os.path.exists(image):
                    os.remove(image)
                run(["truncate", "-s", "12G", image])
                run(["mkfs.ext4", "-q", "-F", image])
                run(["mount", "-o", "loop", image, root])
        roots[kind] = root
    return roots


def release_fs(base, roots):
    for kind, root in roots.items():
        if kind in ("tmpfs", "ext4"):
            subprocess.run(["umount", root])
    image = os.path.join(base, "ext4.img")
    if os.path.exists(image):
        os.remove(image)


def fresh(driver, home, shape, scale):
    target = os.path.join(home, "d")
    subprocess.run(["rm", "-rf", target])
    out = run([driver, "shape", shape, target, str(scale)], capture_output=True, text=True).stdout
    os.sync()
    return int(out.strip())


def entries_of(home):
    return len(os.listdir(os.path.join(home, "d")))


BASE_DRIVER = None
LIMIT = None
CLEANUP = {}  # qazu-cleanup and its staged system root, of the build and of the base build


def write_limit_list(d, path):
    """The tree below d, parents first, as bench/unlink_limit.c reads it."""
    with open(path, "w") as f:
        f.write(f"-1\t0\td\t{d}\n")
        line = 1
        pending = [(d, 0, 0)]
        while pending:
            folder, index, depth = pending.pop()
            with os.scandir(folder) as entries:
                for e in entries:
                    is_dir = e.is_dir(follow_symlinks=False)
                    f.write(f"{index}\t{depth + 1}\t{'d' if is_dir else 'f'}\t{e.name}\n")
                    if is_dir:
                        pending.append((e.path, line, depth + 1))
                    line += 1


def cleanup_root(root, tool):
    """A system root for qazu-cleanup beside the home folder: the build's
    staged module, its list naming ~/d/*, a writable /var/tmp."""
    system = os.path.join(root, "system-" + tool)
    if not os.path.isdir(system):
        subprocess.run(["cp", "-r", CLEANUP[tool][1], system], check=True)
        bundle = next(os.path.join(dp, "Resources") for dp, dn, _ in os.walk(system) if dp.endswith(".zinnet"))
        with open(os.path.join(bundle, "userCacheLocations.txt"), "w") as f:
            f.write("~/d/*\n")
        os.makedirs(os.path.join(system, "var", "tmp"), exist_ok=True)
        os.chmod(os.path.join(system, "var", "tmp"), 0o1777)
        os.makedirs(os.path.join(system, "etc"), exist_ok=True)
    return system


RELEASE = [0]


def prepare(tool, home, root):
    """What a tool needs before its clock starts, on the tree just built."""
    if tool == "limit":
        write_limit_list(os.path.join(home, "d"), os.path.join(root, "limit.txt"))
    elif tool in CLEANUP:
        RELEASE[0] += 1
        with open(os.path.join(cleanup_root(root, tool), "etc", "os-release"), "w") as f:
            f.write(f'VERSION_ID="bench.{RELEASE[0]}"\n')
    elif tool == "tmpfiles":
        with open(os.path.join(root, "tmpfiles.conf"), "w") as f:
            f.write(f"R {os.path.join(home, 'd')} - - - - -\n")


def command(tool, driver, home, list_file, cores, k):
    d = os.path.join(home, "d")
    root = os.path.dirname(home)
    if tool == "limit":
        return [LIMIT, os.path.join(root, "limit.txt"), str(cores)]
    if tool in CLEANUP:
        return [driver, "sink", CLEANUP[tool][0], "--root", os.path.join(root, "system-" + tool)]
    if tool == "bare":
        return [driver, "sink", "/bin/true"]
    if tool == "tmpfiles":
        return ["systemd-tmpfiles", "--remove", os.path.join(root, "tmpfiles.conf")]
    if tool == "walk-base":
        return [BASE_DRIVER, "walk", home, list_file, "--syslog-sink"]
    if tool == "walk":
        return [driver, "walk", home, list_file, "--syslog-sink"]
    if tool.startswith("walk-x"):
        # The walk with a fixed number of threads per processor, to find
        # where more threads than processors stop paying.
        threads = cores * int(tool[len("walk-x"):])
        return [driver, "walk", home, list_file, str(threads), "--syslog-sink"]
    if tool == "walk-keep":
        # The low-disk run's age and in-use rules, judging every item and keeping none.
        return [driver, "walk", home, list_file, "--syslog-sink", "--keep-rules"]
    if tool == "walk-nolog":
        return [driver, "walk", home, list_file]
    if tool == "rm":
        return ["rm", "-rf", d]
    if tool == "find":
        return ["find", d, "-delete"]
    if tool == "xargs":
        return ["sh", "-c", f"find '{d}' -mindepth 1 -maxdepth 1 -print0 | xargs -0 -n {k} -P {cores} rm -rf"]
    if tool == "remove":
        return [driver, "remove", d]
    if tool == "remove-nobytes":
        return [driver, "remove", d, "--no-bytes"]
    raise ValueError(tool)


FIRST_CORE = 0


def cpu_list(cores):
    return f"{FIRST_CORE}-{FIRST_CORE + cores - 1}"


def timed(cmd, cores, home=None):
    env = dict(os.environ, HOME=home) if home else None
    start = time.perf_counter()
    run(["taskset", "-c", cpu_list(cores)] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start


def fmt(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f}-{max(values):.3f})"


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def listed_home(root):
    """A home folder under root and a list naming every entry of its ~/d."""
    home = os.path.join(root, "home")
    os.makedirs(home, exist_ok=True)
    list_file = os.path.join(root, "list.txt")
    with open(list_file, "w") as f:
        f.write("~/d/*\n")
    return home, list_file


def measure(driver, roots, shapes, core_counts, tools, runs, scale, out):
    for kind, root in roots.items():
        home, list_file = listed_home(root)
        for shape in shapes:
            for cores in core_counts:
                times = {t: [] for t in tools}
                items = 0
                for r in range(runs):
                    order = tools[r % len(tools):] + tools[: r % len(tools)]
                    for tool in order:
                        items = fresh(driver, home, shape, scale) if tool != "bare" else items
                        k = max(1, math.ceil(entries_of(home) / (2 * cores))) if tool == "xargs" else 1
                        prepare(tool, home, root)
                        times[tool].append(timed(command(tool, driver, home, list_file, cores, k), cores, home))
                        if os.path.exists(os.path.join(home, "d")) and tool not in ("bare", "tmpfiles", "rm", "find", "limit"):
                            if os.listdir(os.path.join(home, "d")):
                                sys.exit(f"removal.py: {tool} left entries in {home}/d")
                row = [kind, shape, str(cores), str(items)] + [fmt(times[t]) for t in tools]
                # Every figure also as a multiple of the kernel's own cost.
                limits = [f"{statistics.median(t / l for t, l in zip(times[x], times['limit'])):.2f}"
                          for x in tools if "limit" in tools and x != "limit"]
                # Medians of the per-run ratios: the runs of one round share
                # the machine's load.
                first = tools[0]
                others = [t for t in ("walk-base", "cleanup-base", "rm", "xargs") if t in tools and t != first] or tools[1:2]
                ratios = []
                for other in others:
                    ratio = statistics.median(w / o for w, o in zip(times[first], times[other]))
                    ratios.append(f"{ratio:.3f}")
                line = "| " + " | ".join(row + ratios + limits) + " |"
                print(line, flush=True)
                out.write(line + "\n")
                out.flush()


def calls(driver, roots, shapes, scale, out):
    kind, root = next(iter(roots.items()))
    home, list_file = listed_home(root)
    for shape in shapes:
        figures = []
        for tool in ("walk", "remove", "remove-nobytes", "rm", "find"):
            items = fresh(driver, home, shape, scale)
            trace = os.path.join(root, "strace.txt")
            # The log receiver's reads are its own, not the walk's.
            run(["strace", "-c", "-f", "-e", "trace=!recvfrom", "-o", trace]
                + command(tool, driver, home, list_file, os.cpu_count(), 1),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            total = 0
            for text in open(trace):
                fields = text.split()
                if fields and fields[-1] == "total":
                    total = int(fields[3])
            figures.append(f"{total / items:.3f}")
        items = fresh(driver, home, shape, scale)
        timing = os.path.join(root, "time.txt")
        run(["/usr/bin/time", "-v", "-o", timing] + command("walk", driver, home, list_file, 1, 1),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        rss = next(int(t.split(":")[1]) for t in open(timing) if "Maximum resident" in t)
        line = f"| {kind} | {shape} | {items} | " + " | ".join(figures) + f" | {rss / 1024:.1f} MiB |"
        print(line, flush=True)
        out.write(line + "\n")


def signal(driver, roots, shapes, core_counts, runs, scale, out):
    """The pool alone (bench_walk remove) held to one thread per processor,
    then free to grow: the share of the time its threads were busy, the threads
    grown to, and both times."""
    for kind, root in roots.items():
        home, _ = listed_home(root)
        d = os.path.join(home, "d")
        for shape in shapes:
            for cores in core_counts:
                shares, started, times = [], [], {"held": [], "grown": []}
                for r in range(runs):
                    for how in (("held", "grown") if r % 2 == 0 else ("grown", "held")):
                        fresh(driver, home, shape, scale)
                        cmd = ["taskset", "-c", cpu_list(cores), driver, "remove", d, str(cores)]
                        if how == "held":
                            cmd.append("--no-growth")
                        start = time.perf_counter()
                        err = run(cmd, capture_output=True, text=True).stderr
                        times[how].append(time.perf_counter() - start)
                        words = next(t for t in err.splitlines() if "threads;" in t).split()
                        if how == "held":
                            shares.append(float(words[words.index("busy") + 1]))
                        else:
                            started.append(int(words[1]))
                ratio = statistics.median(g / h for g, h in zip(times["grown"], times["held"]))
                line = (f"| {kind} | {shape} | {cores} | {statistics.median(shares):.3f} "
                        f"({min(shares):.3f}-{max(shares):.3f}) | {min(started)}-{max(started)} | "
                        f"{fmt(times['held'])} | {fmt(times['grown'])} | {ratio:.3f} |")
                print(line, flush=True)
                out.write(line + "\n")
                out.flush()


ORDER_SIZES = [2000, 10000, 50000, 200000]


def order(driver, roots, runs, out):
    """One flat folder unlinked on one thread in listing order, in inode
    order (the whole folder sorted) and as the walk's listing gives it
    (sorted a window at a time), interleaved, at several sizes: where inode
    order starts to pay, and how much of it the windows keep."""
    for kind, root in roots.items():
        d = os.path.join(root, "home", "d")
        os.makedirs(os.path.dirname(d), exist_ok=True)
        for files in ORDER_SIZES:
            hows = ["readdir", "inode", "listing"]
            times = {how: [] for how in hows}
            for r in range(runs):
                for how in hows[r % 3:] + hows[: r % 3]:
                    subprocess.run(["rm", "-rf", d])
                    if files > 200000:
                        os.makedirs(d)
                        run([driver, "names", os.path.join(d, "e"), str(files)], stdout=subprocess.DEVNULL)
                    else:
                        run([driver, "shape", "flat", d, str(200000 // files)], stdout=subprocess.DEVNULL)
                    os.sync()
                    times[how].append(timed([driver, "order", os.path.join(d, "e"), how], 1))
            ratio = statistics.median(i / r for i, r in zip(times["inode"], times["readdir"]))
            listed = statistics.median(i / r for i, r in zip(times["listing"], times["readdir"]))
            line = (f"| {kind} | {files} | {fmt(times['readdir'])} | {fmt(times['inode'])} | "
                    f"{fmt(times['listing'])} | {ratio:.3f} | {listed:.3f} |")
            print(line, flush=True)
            out.write(line + "\n")


def memory(driver, roots, counts, out):
    """Peak resident size (VmHWM, through /usr/bin/time) of listing one
    folder of many names and of removing it, short names and 200-byte ones:
    the listing alone (sorted in windows even where the file system would
    not be), the pool on a folder below a listed entry, and the walk on a
    listed folder holding the names itself."""
    for kind, root in roots.items():
        home, list_file = listed_home(root)
        d = os.path.join(home, "d")
        for count in counts:
            for length in (0, 200):
                row = [kind, str(count), str(length or "short")]
                for tool in ("listing", "remove", "walk", "walk-base", "remove-base"):
                    if tool.endswith("-base") and not BASE_DRIVER:
                        continue
                    subprocess.run(["rm", "-rf", d])
                    os.makedirs(d)
                    folder = d if tool.startswith("walk") else os.path.join(d, "e")
                    run([driver, "names", folder, str(count), str(length)])
                    os.sync()
                    exe = BASE_DRIVER if tool.endswith("-base") else driver
                    if tool == "listing":
                        cmd = [exe, "listing", folder, "--inode-order"]
                    elif tool.startswith("remove"):
                        cmd = [exe, "remove", d]
                    else:
                        cmd = [exe, "walk", home, list_file, "--syslog-sink"]
                    timing = os.path.join(root, "time.txt")
                    run(["/usr/bin/time", "-f", "%M", "-o", timing] + cmd,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    row.append(f"{int(open(timing).read().split()[-1]) / 1024:.1f} MiB")
                subprocess.run(["rm", "-rf", d])
                line = "| " + " | ".join(row) + " |"
                print(line, flush=True)
                out.write(line + "\n")
                out.flush()


def main():
    global BASE_DRIVER, FIRST_CORE, LIMIT
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true")
    p.add_argument("--fs", default="tmpfs,ext4,disk")
    p.add_argument("--shapes", default=",".join(SHAPES))
    p.add_argument("--cores", default="2,4,all")
    p.add_argument("--runs", type=int, default=0)
    p.add_argument("--tools", default="walk,cleanup,rm,find,xargs,tmpfiles,limit,bare")
    p.add_argument("--calls", action="store_true")
    p.add_argument("--accounting", action="store_true")
    p.add_argument("--signal", action="store_true")
    p.add_argument("--order", action="store_true")
    p.add_argument("--memory", default="", help="peak memory at these folder sizes, e.g. 200000,2000000")
    p.add_argument("--build", default="build/release")
    p.add_argument("--base-build", default="")
    p.add_argument("--dir", default="/var/tmp/qazu-removal-bench")
    p.add_argument("--out", default="")
    p.add_argument("--first-core", type=int, default=0)
    p.add_argument("--order-sizes", default="", help="--order at these folder sizes")
    a = p.parse_args()
    if a.order_sizes:
        ORDER_SIZES[:] = [int(c) for c in a.order_sizes.split(",")]
    if os.geteuid() != 0:
        sys.exit("removal.py: needs root (tmpfs and loop mounts, a private /dev/log)")
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    run(["scripts/deps.sh", "bench"])
    if not os.path.exists(os.path.join(a.build, "CMakeCache.txt")):
        run(["cmake", "-S", ".", "-B", a.build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", a.build, "-j4", "--target", "bench_walk", "unlink_limit", "qazu-cleanup", "Qazu"],
        stdout=subprocess.DEVNULL)
    driver = os.path.abspath(os.path.join(a.build, "bench", "bench_walk"))
    LIMIT = os.path.abspath(os.path.join(a.build, "bench", "unlink_limit"))
    for tool, build in (("cleanup", a.build), ("cleanup-base", a.base_build)):
        if build:
            CLEANUP[tool] = (os.path.abspath(os.path.join(build, "tools", "qazu-cleanup")),
                             os.path.abspath(os.path.join(build, "root")))
    if a.base_build:
        run(["cmake", "--build", a.base_build, "-j4", "--target", "bench_walk", "qazu-cleanup", "Qazu"],
            stdout=subprocess.DEVNULL)
        BASE_DRIVER = os.path.abspath(os.path.join(a.base_build, "bench", "bench_walk"))
    scale = 10 if a.quick else 1
    runs = a.runs or (3 if a.quick else 5)
    FIRST_CORE = a.first_core
    allc = len(os.sched_getaffinity(0)) - FIRST_CORE
    core_counts = [allc if c == "all" else int(c) for c in a.cores.split(",")]
    shapes = a.shapes.split(",")
    out = open(a.out or os.devnull, "a")
    roots = prepare_fs(a.dir, a.fs.split(","))
    try:
        header = f"load: {load()}; scale 1/{scale}, {runs} runs, seconds: median (min-max)"
        print(header)
        out.write(header + "\n")
        if a.memory:
            tools = "listing | pool | walk" + (" | walk (base) | pool (base)" if BASE_DRIVER else "")
            print(f"| fs | names | name length | {tools} |")
            memory(driver, roots, [int(c) for c in a.memory.split(",")], out)
        elif a.order:
            print("| fs | files | listing order | inode order | as listed (windows) | inode/listing"
                  " | as listed/listing |")
            order(driver, roots, runs, out)
        elif a.calls:
            print("| fs | shape | items | calls/item: walk | pool, space counted | pool, not counted"
                  " | rm -rf | find -delete | walk peak RSS |")
            calls(driver, roots, shapes, scale, out)
        elif a.signal:
            print("| fs | shape | cores | busy, held to the processors | threads grown to"
                  " | held | grown | grown/held |")
            signal(driver, roots, shapes, core_counts, runs, scale, out)
        elif a.accounting:
            print("| fs | shape | cores | items | space counted | not counted | ratio |")
            measure(driver, roots, ["tree"], core_counts, ["remove", "remove-nobytes"], runs, scale, out)
        else:
            tools = a.tools.split(",")
            others = [t for t in ("walk-base", "cleanup-base", "rm", "xargs") if t in tools and t != tools[0]] or tools[1:2]
            print("| fs | shape | cores | items | " + " | ".join(tools) + " | "
                  + " | ".join(f"{tools[0]}/{o}" for o in others)
                  + "".join(f" | {t}/limit" for t in tools if "limit" in tools and t != "limit") + " |")
            measure(driver, roots, shapes, core_counts, tools, runs, scale, out)
    finally:
        release_fs(a.dir, roots)


if __name__ == "__main__":
    main()
