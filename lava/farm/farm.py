#!/usr/bin/python3
"""The farm gate's LAVA side: device dictionaries, jobs, and LAVA's results.

    farm.py device TEMPLATES DICT.jinja2 OUT.yaml
        renders a device dictionary with lava-server's device-type templates
        (folder TEMPLATES), as a LAVA server would hand it to its worker
    farm.py job KIND OUT.yaml NAME REPO PARAMS.json [PROMPT]
        writes a job for device KIND (ssh or qemu) that runs the test
        definition lava/kra-report.yaml from git repository REPO
    farm.py params MODEL URLS [KEY=VALUE...]
    farm.py qemu-params MODEL URLS KERNEL INITRD SRV.tar
        the test definition's parameters (and for the qemu device its deploy
        and boot actions) as JSON, for "job"; each KEY=VALUE sets one more
        parameter of the definition (a name it does not declare is refused)
    farm.py results LOG EXPECTED.tsv
        reads lava-run's log back (its "results" lines, as a LAVA server
        stores them) and checks every expected case: result, and for a
        measurement its value and units. Exit status 1 on any difference.

EXPECTED.tsv: one case a line, "SUITE CASE RESULT [UNITS [BOUND]]"; a line
with UNITS expects a measurement, and BOUND (=0, >0, <1000, >=1, <=5) is what
its value must meet. Every other case must not be "fail".
"""
import json
import os
import sys

import yaml


def render_device(templates, dictionary, out):
    import jinja2

    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader([templates]),
        trim_blocks=True,
        autoescape=False,
    )
    with open(dictionary, encoding="utf-8") as f:
        text = env.from_string(f.read()).render()
    device = yaml.safe_load(text)
    if not isinstance(device, dict) or "actions" not in device:
        raise SystemExit(f"{dictionary}: the rendered device has no actions")
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


def write_job(kind, out, name, repo, params_path, prompt):
    with open(params_path, encoding="utf-8") as f:
        params = json.load(f)
    definition = {
        "repository": repo,
        "from": "git",
        "path": "lava/kra-report.yaml",
        "name": "kra-report",
        "parameters": params.pop("parameters"),
    }
    job = {
        "device_type": kind,
        "job_name": name,
        "priority": "medium",
        "visibility": "public",
        "timeouts": {
            "job": {"minutes": params.pop("job_minutes", 15)},
            "action": {"minutes": 10},
            "connection": {"minutes": 2},
        },
        "actions": params.pop("actions_before", [])
        + [{"test": {"timeout": {"minutes": params.pop("test_minutes", 8)}, "definitions": [definition]}}],
    }
    if "context" in params:
        job["context"] = params.pop("context")
    if kind == "ssh":
        job["actions"][:0] = [
            {"deploy": {"to": "ssh", "os": "debian", "timeout": {"minutes": 2}}},
            {
                "boot": {
                    "method": "ssh",
                    "connection": "ssh",
                    "prompts": [prompt],
                    "timeout": {"minutes": 2},
                }
            },
        ]
    if params:
        raise SystemExit(f"{params_path}: unknown keys {sorted(params)}")
    with open(out, "w", encoding="utf-8") as f:
        yaml.safe_dump(job, f, sort_keys=False)


def declared_params():
    """The parameter names lava/kra-report.yaml declares."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kra-report.yaml")
    with open(path, encoding="utf-8") as f:
        return set((yaml.safe_load(f) or {}).get("params", {}))


def params(model, urls, settings=()):
    p = {"parameters": {
        "KRA_PACKAGES": urls, "KRA_DATA_URL": "file:///srv/kra/data.tar",
        "KRA_MODEL": model, "KRA_INPUTS": "demo_in0.bin,demo_in1.bin",
        "KRA_GOLDEN": "demo_gt0.bin,demo_gt1.bin", "KRA_FRAMES": "10"}}
    declared = declared_params() if settings else set()
    for setting in settings:
        key, sep, value = setting.partition("=")
        # A misspelt name would be a parameter LAVA passes and the board never reads.
        if not sep or key not in declared:
            raise SystemExit(f"lava/kra-report.yaml declares no parameter {key!r}")
        p["parameters"][key] = value
    return p


def qemu_params(model, urls, kernel, initrd, srv):
    p = params(model, urls)
    p.update({
        "context": {"arch": "arm64"},
        "job_minutes": 25,
        "test_minutes": 10,
        "actions_before": [
            {"deploy": {"to": "tmpfs", "os": "debian", "timeout": {"minutes": 5}, "images": {
                "kernel": {"url": "file://" + kernel,
                           "image_arg": '-kernel {kernel} -append "console=ttyAMA0 rdinit=/init"'},
                # LAVA unpacks it, adds its overlay and the packages, packs it again.
                "initrd": {"url": "file://" + initrd, "compression": "gz", "format": "cpio.newc",
                           "image_arg": "-initrd {initrd}",
                           "overlays": {"lava": True,
                                        "kra": {"url": "file://" + srv, "format": "tar", "path": "/srv/kra"}}}}}},
            {"boot": {"method": "qemu", "media": "tmpfs", "prompts": ["root@kra-farm-qemu:"],
                      "timeout": {"minutes": 8}}},
        ],
    })
    return p


def read_results(log):
    """LAVA's results lines of a lava-run log: {(suite, case): msg}."""
    results = {}
    with open(log, encoding="utf-8", errors="replace") as f:
        # One YAML mapping a line, as lava-run writes its log.
        lines = [line for line in f if '"lvl": "results"' in line]
    for line in lines:
        try:
            entry = yaml.safe_load(line)
        except yaml.YAMLError as error:
            raise SystemExit(f"{log}: a results line LAVA wrote is not YAML: {error}")
        if isinstance(entry, dict) and entry.get("lvl") == "results":
            msg = entry.get("msg", {})
            results[(str(msg.get("definition")), str(msg.get("case")))] = msg
    return results


def check_results(log, expected_path):
    return check(read_results(log), expected_path)


BOUNDS = {
    "<=": lambda v, b: v <= b, ">=": lambda v, b: v >= b,
    "<": lambda v, b: v < b, ">": lambda v, b: v > b, "=": lambda v, b: v == b,
}


def parse_bound(text, path):
    for op in ("<=", ">=", "<", ">", "="):
        if text.startswith(op):
            try:
                return op, float(text[len(op):])
            except ValueError:
                break
    raise SystemExit(f"{path}: {text!r} is not a bound like >0 or <=5")


def check(results, expected_path, prefix="farm"):
    """Compares {(suite, case): {result, measurement, units}} with EXPECTED.tsv."""
    problems = []
    expected = {}
    with open(expected_path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            suite, case, result = words[:3]
            units = words[3] if len(words) > 3 else None
            bound = parse_bound(words[4], expected_path) if len(words) > 4 else None
            expected[(suite, case)] = (result, units, bound)
    for (suite, case), (result, units, bound) in expected.items():
        got = results.get((suite, case))
        if got is None:
            problems.append(f"{suite}/{case}: missing (want {result})")
            continue
        if got.get("result") != result:
            problems.append(f"{suite}/{case}: {got.get('result')}, want {result}")
        if units is not None:
            if got.get("units") != units:
                problems.append(f"{suite}/{case}: units {got.get('units')!r}, want {units}")
            try:
                value = float(got.get("measurement"))
            except (TypeError, ValueError):
                problems.append(f"{suite}/{case}: no measurement ({got.get('measurement')!r})")
            else:
                if bound is not None and not BOUNDS[bound[0]](value, bound[1]):
                    problems.append(f"{suite}/{case}: measurement {value:g}, want {bound[0]}{bound[1]:g}")
    for key, msg in sorted(results.items()):
        if key not in expected and msg.get("result") == "fail":
            problems.append(f"{key[0]}/{key[1]}: fail, not expected")
    for (suite, case), msg in sorted(results.items()):
        extra = f" {msg.get('measurement')} {msg.get('units')}" if "measurement" in msg else ""
        print(f"  {suite}/{case}: {msg.get('result')}{extra}")
    for p in problems:
        print(f"{prefix}: {p}")
    print(f"{prefix}: {len(expected) - len([p for p in problems if 'not expected' not in p])} of "
          f"{len(expected)} expected results right, {len(problems)} problem(s)")
    return 1 if problems else 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "device" and len(argv) == 5:
        render_device(*argv[2:5])
        return 0
    if len(argv) >= 2 and argv[1] == "job" and len(argv) in (7, 8):
        write_job(*argv[2:7], argv[7] if len(argv) == 8 else None)
        return 0
    if len(argv) >= 4 and argv[1] == "params":
        print(json.dumps(params(argv[2], argv[3], argv[4:])))
        return 0
    if len(argv) == 7 and argv[1] == "qemu-params":
        print(json.dumps(qemu_params(*argv[2:7])))
        return 0
    if len(argv) == 4 and argv[1] == "results":
        return check_results(argv[2], argv[3])
    print(__doc__.strip())
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
