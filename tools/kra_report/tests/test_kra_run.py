#!/usr/bin/env python3
"""lava/kra-run.sh run: the job's parameters reach kra_test and kra_report as
single words, and a bad value is refused before anything runs.

Stand-ins for kra_test and kra_report on PATH write their arguments (one JSON
list a line) to a file; kra_test's stand-in prints a passing summary.
Usage: test_kra_run.py LAVA_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

STUB = """#!/bin/sh
{python} -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@" >>"{calls}/$(basename "$0")"
[ "$(basename "$0")" = kra_test ] && echo "[Info]Summary: result=PASS"
cat >/dev/null
exit 0
"""

BASE = ["-b", "m.txt", "-i", "in0.bin", "-c", "gt0.bin"]

# (name, environment, kra_test's added words, kra_report's added words)
PASSED = [
    ("none set", {}, [], []),
    ("empty values", {k: "" for k in ("KRA_DUMPS", "KRA_WARMUP", "KRA_DURATION", "KRA_QUIET",
                                      "KRA_PROGRESS", "KRA_KEEP_FAILED", "KRA_LONGEST",
                                      "KRA_VERBOSE", "KRA_CRITERIA", "KRA_BASELINE")}, [], []),
    ("measurement settings", {"KRA_DUMPS": "failed", "KRA_QUIET": "1", "KRA_WARMUP": "20"},
     ["--quiet", "--dumps", "failed", "--warmup", "20"], []),
    ("every kra_test option",
     {"KRA_VERBOSE": "1", "KRA_DUMPS": "none", "KRA_KEEP_FAILED": "0", "KRA_LONGEST": "3",
      "KRA_DURATION": "0.5", "KRA_PROGRESS": "60"},
     ["-v", "--dumps", "none", "--keep-failed", "0", "--longest", "3", "--duration", "0.5",
      "--progress", "60"], []),
    ("off is 0", {"KRA_QUIET": "0", "KRA_VERBOSE": "0"}, [], []),
    ("inline criteria, blanks kept inside",
     {"KRA_CRITERIA": " infer_us_p99 <= 6000 ;frames_per_s>=400;; m.txt:failed <= 0 "}, [],
     ["--require", "infer_us_p99 <= 6000", "--require", "frames_per_s>=400",
      "--require", "m.txt:failed <= 0"]),
    ("one inline criterion", {"KRA_CRITERIA": "failed <= 0"}, [], ["--require", "failed <= 0"]),
    ("a shell's words stay words",
     {"KRA_CRITERIA": "$(touch pwned) <= 1;`id` > 2;* >= 3"}, [],
     ["--require", "$(touch pwned) <= 1", "--require", "`id` > 2", "--require", "* >= 3"]),
    ("criteria file in the repository", {"KRA_CRITERIA": "lava/crit.txt"}, [],
     ["--criteria", "{repo}/lava/crit.txt"]),
    ("baseline on the board", {"KRA_BASELINE": "base line.json"}, [],
     ["--baseline", "base line.json"]),
    ("baseline, absolute", {"KRA_BASELINE": "{data}/base line.json"}, [],
     ["--baseline", "{data}/base line.json"]),
]

# (name, environment, message on standard error)
REFUSED = [
    ("dumps", {"KRA_DUMPS": "some"}, "KRA_DUMPS is every, failed, none or empty, not some"),
    ("dumps, an option", {"KRA_DUMPS": "failed --quiet"}, "KRA_DUMPS is every"),
    ("quiet", {"KRA_QUIET": "yes"}, "KRA_QUIET is 1, 0 or empty, not yes"),
    ("verbose", {"KRA_VERBOSE": "2"}, "KRA_VERBOSE is 1, 0 or empty, not 2"),
    ("warmup negative", {"KRA_WARMUP": "-1"}, "KRA_WARMUP is a whole number or empty, not -1"),
    ("warmup words", {"KRA_WARMUP": "20 --quiet"}, "KRA_WARMUP is a whole number"),
    ("keep-failed", {"KRA_KEEP_FAILED": "1e3"}, "KRA_KEEP_FAILED is a whole number"),
    ("longest", {"KRA_LONGEST": "five"}, "KRA_LONGEST is a whole number"),
    ("duration two points", {"KRA_DURATION": "1.2.3"}, "KRA_DURATION is a number of seconds"),
    ("duration no digits", {"KRA_DURATION": "."}, "KRA_DURATION is a number of seconds"),
    ("duration trailing point", {"KRA_DURATION": "5."}, "KRA_DURATION is a number of seconds"),
    ("progress", {"KRA_PROGRESS": "10s"}, "KRA_PROGRESS is a number of seconds"),
    ("baseline missing", {"KRA_BASELINE": "nothing.json"},
     "KRA_BASELINE names no readable file on the board: nothing.json"),
]


def main():
    lava = os.path.abspath(sys.argv[1])
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        repo = os.path.join(tmp, "repo")
        os.makedirs(os.path.join(repo, "lava"))
        with open(os.path.join(repo, "lava", "crit.txt"), "w") as f:
            f.write("failed <= 0\n")
        data = os.path.join(tmp, "data")
        os.makedirs(data)
        with open(os.path.join(data, "base line.json"), "w") as f:
            f.write("{}\n")
        bindir = os.path.join(tmp, "bin")
        os.makedirs(bindir)
        calls = os.path.join(tmp, "calls")
        for name in ("kra_test", "kra_report"):
            path = os.path.join(bindir, name)
            with open(path, "w") as f:
                f.write(STUB.format(python=sys.executable, calls=calls))
            os.chmod(path, 0o755)
        subst = {"repo": os.path.realpath(repo), "data": os.path.realpath(data)}

        def run(env_extra):
            if os.path.isdir(calls):
                for n in os.listdir(calls):
                    os.remove(os.path.join(calls, n))
            else:
                os.makedirs(calls)
            env = {k: v for k, v in os.environ.items() if not k.startswith("KRA_")}
            env.update(PATH=bindir + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                       KRA_MODEL="m.txt", KRA_INPUTS="in0.bin", KRA_GOLDEN="gt0.bin",
                       KRA_FRAMES="7", KRA_DATA_DIR=data, KRA_WORK_DIR=os.path.join(tmp, "work"))
            env.update({k: v.format(**subst) for k, v in env_extra.items()})
            proc = subprocess.run(["sh", os.path.join(lava, "kra-run.sh"), "run"], cwd=repo,
                                  env=env, capture_output=True, text=True, timeout=60)
            got = {}
            for name in ("kra_test", "kra_report"):
                path = os.path.join(calls, name)
                if os.path.exists(path):
                    got[name] = [json.loads(line) for line in open(path)]
            return proc, got

        for name, env, bench, report in PASSED:
            proc, got = run(env)
            want_bench = BASE + ["-d", os.path.join(os.path.realpath(tmp), "work", "out"),
                                 "-m", "7", "--call-timeout", "60"] + bench
            want_report = ["--lava", "-"] + [w.format(**subst) for w in report]
            problems = []
            if proc.returncode != 0:
                problems.append(f"exit {proc.returncode}: {proc.stderr.strip()}")
            if got.get("kra_test") != [want_bench]:
                problems.append(f"kra_test {got.get('kra_test')}, want {[want_bench]}")
            if got.get("kra_report") != [want_report]:
                problems.append(f"kra_report {got.get('kra_report')}, want {[want_report]}")
            if os.path.exists(os.path.join(data, "pwned")) or os.path.exists(os.path.join(repo, "pwned")):
                problems.append("a value was run as a command")
            for p in problems:
                print(f"FAIL {name}: {p}")
            failures += bool(problems)
            if not problems:
                print(f"ok   {name}")

        for name, env, message in REFUSED:
            proc, got = run(env)
            problems = []
            if proc.returncode != 1:
                problems.append(f"exit {proc.returncode}, want 1")
            if f"kra-run: {message}" not in proc.stderr:
                problems.append(f"stderr {proc.stderr.strip()!r}, want 'kra-run: {message}'")
            if got:
                problems.append(f"ran {sorted(got)} for a refused value")
            for p in problems:
                print(f"FAIL refused {name}: {p}")
            failures += bool(problems)
            if not problems:
                print(f"ok   refused {name}")
    print(f"{len(PASSED) + len(REFUSED) - failures} of {len(PASSED) + len(REFUSED)} passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
