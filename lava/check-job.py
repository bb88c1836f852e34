#!/usr/bin/python3
"""Checks lava/'s example job and test definition the way a LAVA server would.

    check-job.py JOB.yaml

The job must pass LAVA's own job schema (lava_common.schemas.validate, strict),
each test definition it takes from this repository must pass the test
definition schema with no unknown keys, every parameter the job sets must be
one the definition declares (LAVA would silently ignore a misspelt one), every
parameter must be exported before a step starts a script (LAVA sets them as
plain shell variables, which a child process does not see), and
every script the definition runs must exist and be executable.

Exit status 77 (a skip for ctest) when Debian's python3-lava-common cannot be
imported.
"""
import copy
import os
import sys

try:
    import yaml
    from voluptuous import Invalid, PREVENT_EXTRA, Schema
    from lava_common.schemas import validate
    from lava_common.schemas.test.testdef import testdef
except ImportError as error:
    print(f"SKIP: python3-lava-common cannot be imported: {error}")
    sys.exit(77)


def load(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def check_definition(repo_root, definition):
    path = os.path.join(repo_root, definition["path"])
    if not os.path.isfile(path):
        fail(f"test definition {definition['path']} is not in the repository")
    data = load(path)
    try:
        Schema(testdef(), extra=PREVENT_EXTRA)(data)
    except Invalid as error:
        fail(f"{definition['path']}: {error}")
    declared = set(data.get("params", {})) | set(data.get("parameters", {}))
    given = set(definition.get("parameters", {})) | set(definition.get("params", {}))
    unknown = sorted(given - declared)
    if unknown:
        fail(f"the job sets parameters {definition['path']} does not declare: {', '.join(unknown)}")
    # LAVA's run.sh sets the parameters as plain shell variables; a script a
    # step starts sees only those an earlier step exported.
    exported = set()
    for step in data.get("run", {}).get("steps", []):
        words = step.split()
        if words and words[0] == "export":
            exported.update(w.split("=", 1)[0] for w in words[1:])
            continue
        if words and words[0].startswith("./"):
            hidden = sorted(declared - exported)
            if hidden:
                fail(f"{definition['path']} runs {words[0]} before exporting {', '.join(hidden)}: "
                     "it would not see them")
    for step in data.get("run", {}).get("steps", []):
        program = step.split()[0]
        if program.startswith("./"):
            script = os.path.join(repo_root, program)
            if not os.access(script, os.X_OK):
                fail(f"{definition['path']} runs {program}, which is missing or not executable")
    print(f"ok: {definition['path']} ({len(given)} parameters)")


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip())
        return 2
    job_path = sys.argv[1]
    repo_root = os.path.dirname(os.path.dirname(os.path.abspath(job_path)))
    job = load(job_path)
    try:
        validate(job, strict=True)
    except Invalid as error:
        fail(f"{job_path}: {error}")
    print(f"ok: {job_path} passes LAVA's strict job schema")

    # The check must be able to fail: strict mode refuses an unknown key.
    broken = copy.deepcopy(job)
    broken["timeouts"]["jobs"] = broken["timeouts"].pop("job")
    try:
        validate(broken, strict=True)
        fail("LAVA's schema accepted a job with a misspelt key: the check proves nothing")
    except Invalid:
        pass

    definitions = [
        d
        for action in job["actions"]
        for d in action.get("test", {}).get("definitions", [])
        if d.get("from") == "git" and d.get("path", "").startswith("lava/")
    ]
    if not definitions:
        fail(f"{job_path} runs no test definition from lava/")
    for definition in definitions:
        check_definition(repo_root, definition)
    return 0


if __name__ == "__main__":
    sys.exit(main())
