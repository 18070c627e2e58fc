"""CPU and wall time of a fresh build of the C++ modules, two trees side by side.

Both trees are built from nothing on the same machine, one after the other in
every round, with the same generator, job count and compiler: the base tree (a
git commit, by default the one before the build was made to compile each
module in few translation units) and the current working tree (or another
commit). ccache is kept out of it (CCACHE_DISABLE=1, no compiler launcher),
since cached objects would make a fresh build look free.

For each tree it prints:

  * fresh build: CPU seconds (user + sys of every process the build ran) and
    wall seconds of `cmake --build` in an empty build directory (the cmake
    configure step is timed apart and not counted);
  * one-file rebuild: the same after touching one .cpp (default
    src/exproot/run/loop.cpp), which shows how much an edit recompiles.

and the ratio current / base of each. Each figure is the lowest of --repeats
rounds.

    /work/main/.venv/bin/python bench/bench_build.py [--base REV] [--head REV]
        [--repeats N] [--jobs N] [--touch src/...cpp] [--generator Ninja]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def git(*args):
    return subprocess.run(["git", "-C", REPO, *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def default_base():
    """The commit before the one that turned on the few-units build, or HEAD."""
    first = git("log", "--reverse", "--format=%H", "-S", "UNITY_BUILD", "--", "CMakeLists.txt")
    if first:
        return first.splitlines()[0] + "^"
    return "HEAD"


def export_tree(rev, dest):
    """Lays out the sources of `rev` (None: the working tree as it is) in dest."""
    os.makedirs(dest)
    if rev is None:
        names = git("ls-files", "-co", "--exclude-standard", "-z").split("\0")
        for name in filter(None, names):
            src = os.path.join(REPO, name)
            if not os.path.isfile(src):
                continue  # deleted in the working tree
            os.makedirs(os.path.join(dest, os.path.dirname(name)), exist_ok=True)
            shutil.copy2(src, os.path.join(dest, name))
        return
    archive = subprocess.run(["git", "-C", REPO, "archive", "--format=tar", rev],
                             check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", dest], input=archive, check=True)


def build_env():
    env = dict(os.environ)
    env["CCACHE_DISABLE"] = "1"
    env.pop("CMAKE_CXX_COMPILER_LAUNCHER", None)
    env.pop("CMAKE_BUILD_PARALLEL_LEVEL", None)
    return env


def timed(cmd, env):
    """(CPU seconds of cmd and all it waited for, wall seconds)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        sys.stdout.write(proc.stdout.decode(errors="replace")[-6000:])
        raise SystemExit(f"failed: {' '.join(cmd)}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall


def measure(tree, args):
    """Fresh-build and one-file-rebuild figures of the sources in `tree`."""
    env = build_env()
    build = os.path.join(tree, "build-bench")
    shutil.rmtree(build, ignore_errors=True)
    configure = ["cmake", "-S", tree, "-B", build, "-DPYTHON_EXECUTABLE=/usr/bin/python3",
                 "-DCMAKE_BUILD_TYPE=Release", "-UCMAKE_CXX_COMPILER_LAUNCHER"]
    if args.generator:
        configure += ["-G", args.generator]
    timed(configure, env)
    cmd = ["cmake", "--build", build, "-j", str(args.jobs)]
    fresh = timed(cmd, env)
    touched = os.path.join(tree, args.touch)
    if not os.path.isfile(touched):
        raise SystemExit(f"no file {args.touch} in {tree}")
    os.utime(touched)
    one = timed(cmd, env)
    shutil.rmtree(build, ignore_errors=True)
    return {"fresh": fresh, "one": one}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--base", default=None, help="commit of the base tree")
    ap.add_argument("--head", default=None,
                    help="commit of the current tree (default: the working tree)")
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--touch", default="src/exproot/run/loop.cpp")
    ap.add_argument("--generator", default=None, help="cmake generator (default: cmake's)")
    args = ap.parse_args()
    base = args.base or default_base()
    trees = [("base " + git("rev-parse", "--short", base), base),
             ("current " + (git("rev-parse", "--short", args.head) if args.head
                            else "working tree"), args.head)]
    best = {name: None for name, _ in trees}
    with tempfile.TemporaryDirectory(prefix="vesk-build-bench-") as tmp:
        for i, (name, rev) in enumerate(trees):
            export_tree(rev if rev is not None else None, os.path.join(tmp, str(i)))
        for r in range(args.repeats):
            for i, (name, _) in enumerate(trees):
                got = measure(os.path.join(tmp, str(i)), args)
                print(f"round {r + 1} {name}: fresh {got['fresh'][0]:.1f} s CPU "
                      f"{got['fresh'][1]:.1f} s wall; one-file rebuild "
                      f"{got['one'][0]:.1f} s CPU {got['one'][1]:.1f} s wall", flush=True)
                if best[name] is None:
                    best[name] = got
                else:
                    best[name] = {k: tuple(min(a, b) for a, b in zip(best[name][k], got[k]))
                                  for k in got}
    print(f"\n{args.jobs} jobs, ccache off, touched {args.touch}; lowest of "
          f"{args.repeats} round(s)")
    print(f"{'tree':<28}{'fresh CPU s':>12}{'fresh wall s':>14}"
          f"{'1-file CPU s':>14}{'1-file wall s':>15}")
    for name, _ in trees:
        b = best[name]
        print(f"{name:<28}{b['fresh'][0]:>12.1f}{b['fresh'][1]:>14.1f}"
              f"{b['one'][0]:>14.1f}{b['one'][1]:>15.1f}")
    (bn, _), (cn, _) = trees
    ratio = [best[cn][k][j] / best[bn][k][j] for k in ("fresh", "one") for j in (0, 1)]
    print(f"{'ratio current / base':<28}{ratio[0]:>12.2f}{ratio[1]:>14.2f}"
          f"{ratio[2]:>14.2f}{ratio[3]:>15.2f}")


if __name__ == "__main__":
    main()
