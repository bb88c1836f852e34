#!/usr/bin/python3
"""The LAVA instance gate's side of a LAVA server: jobs from lava/'s
templates, and what the server stored, read back through its REST API.

    instance.py job TEMPLATE OUT.yaml NAME REPO PROMPT KEY=VALUE...
        the template with its test definition from git repository REPO, the
        boot prompt PROMPT and the parameters KEY=VALUE set
    instance.py wait URL TOKEN_FILE SECONDS OUT.tsv JOB...
        waits until every job has finished or SECONDS have passed; writes
        "JOB STATE HEALTH DEVICE SUBMITTED ENDED" lines (times in seconds
        since the epoch) and names the jobs that did not finish (status 1)
    instance.py results URL TOKEN_FILE JOB EXPECTED.tsv
        the job's test cases from /api/v0.2/jobs/JOB/tests/, checked as
        farm.py results checks lava-run's (status 1 on any difference)
    instance.py dead URL TOKEN_FILE JOB RUN_CASE
        the job of a board that died: Incomplete, an infrastructure error,
        and no passing RUN_CASE (status 1 otherwise)
    instance.py running URL TOKEN_FILE JOB...
        "JOB DEVICE" for each of the jobs that runs now
"""
import datetime
import json
import os
import sys
import time
import urllib.error
import urllib.request

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import farm  # noqa: E402


class Server:
    def __init__(self, url, token_file):
        self.url = url.rstrip("/")
        with open(token_file, encoding="utf-8") as f:
            self.token = f.read().strip()

    def get(self, path, raw=False):
        url = path if path.startswith("http") else f"{self.url}/api/v0.2/{path}"
        request = urllib.request.Request(url, headers={"Authorization": f"Token {self.token}"})
        with urllib.request.urlopen(request, timeout=60) as response:
            body = response.read()
        return body if raw else json.loads(body)

    def pages(self, path):
        page = self.get(path)
        while True:
            yield from page["results"]
            if not page.get("next"):
                return
            page = self.get(page["next"])


def epoch(text):
    if not text:
        return 0
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def write_job(template, out, name, repo, prompt, settings):
    with open(template, encoding="utf-8") as f:
        job = yaml.safe_load(f)
    job["job_name"] = name
    found = 0
    for action in job["actions"]:
        if "boot" in action and "prompts" in action["boot"]:
            action["boot"]["prompts"] = [prompt]
        for definition in action.get("test", {}).get("definitions", []):
            if definition.get("path") != "lava/kra-report.yaml":
                continue
            found += 1
            definition["repository"] = repo
            params = definition.setdefault("parameters", {})
            for setting in settings:
                key, sep, value = setting.partition("=")
                if not sep or key not in params:
                    raise SystemExit(f"{template}: the template sets no parameter {key!r}")
                params[key] = value
    if found != 1:
        raise SystemExit(f"{template}: {found} kra-report test definitions, want 1")
    with open(out, "w", encoding="utf-8") as f:
        yaml.safe_dump(job, f, sort_keys=False)


def wait(server, seconds, out, jobs):
    deadline = time.monotonic() + float(seconds)
    pending = list(jobs)
    done = {}
    while pending and time.monotonic() < deadline:
        for job in list(pending):
            try:
                data = server.get(f"jobs/{job}/")
            except (urllib.error.URLError, OSError):
                continue  # the server restarting or busy: asked again
            if data["state"] == "Finished":
                done[job] = data
                pending.remove(job)
        if pending:
            time.sleep(2)
    with open(out, "w", encoding="utf-8") as f:
        for job in jobs:
            data = done.get(job)
            if data:
                f.write(f"{job} {data['state']} {data['health']} {data.get('actual_device')} "
                        f"{epoch(data.get('submit_time')):.1f} {epoch(data.get('end_time')):.1f}\n")
    if pending:
        print(f"instance: jobs not finished within {seconds} s (lost): {' '.join(pending)}")
        return 1
    return 0


def read_cases(server, job):
    suites = {s["id"]: s["name"] for s in server.pages(f"jobs/{job}/suites/?limit=100")}
    results = {}
    for case in server.pages(f"jobs/{job}/tests/?limit=500"):
        entry = {"result": case["result"], "units": case.get("unit") or None,
                 "metadata": case.get("metadata")}
        if case.get("measurement") is not None:
            entry["measurement"] = case["measurement"]
        results[(suites.get(case["suite"], str(case["suite"])), case["name"])] = entry
    return results


def dead(server, job, run_case):
    data = server.get(f"jobs/{job}/")
    problems = []
    if data["health"] != "Incomplete":
        problems.append(f"health {data['health']}, want Incomplete")
    cases = read_cases(server, job)
    meta = yaml.safe_load((cases.get(("lava", "job")) or {}).get("metadata") or "{}") or {}
    if meta.get("error_type") != "Infrastructure":
        problems.append(f"error type {meta.get('error_type')!r}, want 'Infrastructure'")
    for (suite, case), msg in cases.items():
        if case == run_case and msg["result"] == "pass":
            problems.append(f"{suite}/{case} passed on a board that died")
    print(f"instance: job {job}: {data['health']}, {meta.get('error_type')}: "
          f"{meta.get('error_msg', data.get('failure_comment'))}")
    for p in problems:
        print(f"instance: job {job}: {p}")
    return 1 if problems else 0


def main(argv):
    if len(argv) >= 7 and argv[1] == "job":
        write_job(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7:])
        return 0
    if len(argv) >= 7 and argv[1] == "wait":
        return wait(Server(argv[2], argv[3]), argv[4], argv[5], argv[6:])
    if len(argv) == 6 and argv[1] == "results":
        return farm.check(read_cases(Server(argv[2], argv[3]), argv[4]), argv[5], prefix="instance")
    if len(argv) == 6 and argv[1] == "dead":
        return dead(Server(argv[2], argv[3]), argv[4], argv[5])
    if len(argv) >= 5 and argv[1] == "running":
        server = Server(argv[2], argv[3])
        for job in argv[4:]:
            data = server.get(f"jobs/{job}/")
            if data["state"] == "Running":
                print(job, data.get("actual_device"))
        return 0
    print(__doc__.strip())
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
