#!/usr/bin/env python3
"""Checks kra_report's page and --plot pictures as a person would look at them.

  page_check.py page SHOT.png BOXES.html KIND [JSON]   a rendered page
  page_check.py plot PICTURE.png KIND                  a --plot picture
  page_check.py series-log OUT.log RUN.log N          no check: N copies of a run, see make_series_log

KIND is demo, soak or series. BOXES.html is Chromium's DOM dump of the page
with the measuring script of measure_script() added; SHOT.png the screenshot
of the page itself at the same window size. Prints one line per check and
exits 1 when any failed; the last line is "checks: N passed".
"""
import html
import json
import re
import struct
import sys
import zlib

problems = []
passed = 0


def check(ok, what):
    global passed
    if ok:
        passed += 1
    else:
        problems.append(what)
    return ok


def read_png(path):
    """(width, height, rows of (r, g, b) tuples, text chunks) of an 8-bit PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat, head, texts = 8, b"", None, {}
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"iTXt":
            key, rest = body.split(b"\0", 1)
            _, _, rest = rest[0], rest[1], rest[2:]
            _, rest = rest.split(b"\0", 1)
            _, text = rest.split(b"\0", 1)
            texts[key.decode("latin-1")] = text.decode("utf-8")
        elif kind == b"tEXt":
            key, text = body.split(b"\0", 1)
            texts[key.decode("latin-1")] = text.decode("latin-1")
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = head
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise SystemExit(f"{path}: PNG kind not read here (depth {depth}, colour {colour})")
    raw, stride = zlib.decompress(idat), width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + (a + prev[i]) // 2) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b, c = prev[i], prev[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        prev = line
    return width, height, rows, texts


# The charts' colours (see charts.cpp): the series blue and the failure red.
def series(p):
    r, g, b = p
    return b > 140 and b - r > 70 and b - g > 30


def failure(p):
    r, g, b = p
    return r > 190 and g < 60 and b < 60


def dark(p):
    return max(p) < 90


def line_check(rows, left, top, width, height, where, flat_ok=False):
    """The per-frame line is there and not flattened by an outlier (in a short
    run the slowest frame is the p99.9 and the axis goes to it, by design)."""
    ink = high = 0
    floor = top + height * 0.8
    for y in range(int(top), int(top + height)):
        for x in range(int(left) + 2, int(left + width)):
            if series(rows[y][x]):
                ink += 1
                high += y < floor
    check(ink > 200, f"{where}: the per-frame line is missing ({ink} pixels)")
    if ink and not flat_ok:
        # A line an outlier flattened lies all in the lowest fifth; a loaded
        # machine's wake-up jitter alone puts up to about half of it there.
        check(high / ink > 0.3, f"{where}: {100 - 100 * high // ink}% of the line lies in the plot's "
                                f"lowest fifth: flattened")
    return ink, high


# The interval chart's colours: the p50 green and the slowest frames' purple.
def p50_green(p):
    r, g, b = p
    return g > 110 and g - r > 60 and g - b > 50


def slow_purple(p):
    r, g, b = p
    return b > 110 and r > 90 and g < 80


def interval_check(rows, left, top, width, height, where):
    """A quiet run's chart over elapsed time: the p50 line and the slowest
    frames' dots are in its plot area."""
    green = purple = 0
    for y in range(int(top), int(top + height)):
        for x in range(int(left) + 2, int(left + width)):
            green += p50_green(rows[y][x])
            purple += slow_purple(rows[y][x])
    check(green > 100, f"{where}: the p50 line is missing ({green} pixels)")
    check(purple > 40, f"{where}: the slowest frames are not marked ({purple} pixels)")


def failure_marks(rows, left, top, width, height, where):
    marks = sum(failure(rows[y][x]) for y in range(int(top + height) - 10, int(top + height))
                for x in range(int(left), int(left + width)))
    check(marks >= 20, f"{where}: no failure marks in the failure colour along the x axis ({marks} pixels)")
    return marks


def boxes_apart(a, b):
    return a[0] + a[2] <= b[0] + 0.5 or b[0] + b[2] <= a[0] + 0.5 or \
        a[1] + a[3] <= b[1] + 0.5 or b[1] + b[3] <= a[1] + 0.5


def check_page(shot, boxes_path, kind, json_path=None):
    width, height, rows, _ = read_png(shot)
    with open(boxes_path, encoding="utf-8") as f:
        dom = f.read()
    found = re.search(r'<pre id="kra-check"[^>]*>(.*?)</pre>', dom, re.S)
    if not check(found is not None, "the measuring script left no result"):
        return
    measured = json.loads(html.unescape(found.group(1)))
    svgs = measured["svgs"]
    text = measured["text"]
    check(not measured.get("broken"), f"header words broken across lines: {measured.get('broken')}")
    print(f"  {kind}: screenshot {width}x{height}, {len(svgs)} charts")
    for svg in svgs:
        name = svg["title"].split(":")[0]
        sx, sy, sw, sh = svg["box"]
        for t in svg["texts"]:
            label, x, y, w, h = t
            check(x >= sx - 0.5 and y >= sy - 0.5 and x + w <= sx + sw + 0.5 and y + h <= sy + sh + 0.5,
                  f"{name}: label '{label}' is cut at the picture's edge")
        labels = svg["texts"]
        for i in range(len(labels)):
            for k in range(i):
                check(boxes_apart(labels[i][1:], labels[k][1:]),
                      f"{name}: label '{labels[i][0]}' overlaps '{labels[k][0]}'")
        if kind == "quiet" and svg["title"].startswith("Inference time over the run"):
            scale = svg["scale"]
            px, py, pw, ph = (v * scale for v in svg["plot"])
            if check(sy + py + ph <= height, f"{name}: below the screenshot"):
                interval_check(rows, sx + px, sy + py, pw, ph, f"{kind} page, {name}")
        if not svg["title"].startswith("Inference time per frame"):
            continue
        scale = svg["scale"]
        px, py, pw, ph = (v * scale for v in svg["plot"])
        left, top = sx + px, sy + py
        if kind == "series" and top + ph > height:
            continue  # the runs' own charts, below the series: their text boxes are checked
        if not check(top + ph <= height, f"{name}: below the screenshot"):
            continue
        line_check(rows, left, top, pw, ph, f"{kind} page, {name}", kind != "soak")
        if kind == "soak":
            failure_marks(rows, left, top, pw, ph, f"{kind} page, {name}")
    if kind == "quiet":
        titles = [s["title"] for s in svgs]
        check(any(t.startswith("Inference time over the run") for t in titles),
              "the quiet run's page has no chart over elapsed time")
        check(any(t.startswith("Inference time histogram, from kra_test's histogram") for t in titles),
              "the quiet run's histogram is not drawn from kra_test's histogram")
        check("Slowest frames" in text and "1234" in text, "the quiet run's page lists no slowest frames")
    if kind == "series":
        check(measured["series_rows"] == 50, f"the series table has {measured['series_rows']} rows, not 50")
        trends = [s for s in svgs if "per run" in s["title"]]
        check(len(trends) == 3, f"the series has {len(trends)} trend charts, not 3")
        check(measured["links_ok"], "a run of the series table links to no section")
    else:
        check(len(svgs) >= 2, f"the page holds {len(svgs)} charts, not 2")
    if json_path:
        with open(json_path, encoding="utf-8") as f:
            run = json.load(f)["runs"][0]
        verdict = {"pass": "PASS", "fail": "FAIL"}.get(run["verdict"], "INCOMPLETE")
        check(verdict in measured["top"], f"the page's top does not say {verdict}")
        check(run["model"] in measured["top"], "the page's top does not name the model")
        check(str(run["frames"]["run"]) in text, "the page does not give the frames run")
        check(run["start_time_iso"] in text, "the page does not give the ISO start time")
    if kind == "accuracy":
        check_accuracy(text, json_path)
    check(not measured["external"], "the page is not self-contained: " + ", ".join(measured["external"][:5]))


def check_accuracy(text, json_path):
    """A dataset run's page: its samples, each output's rule, the error frames, the commands."""
    with open(json_path, encoding="utf-8") as f:
        run = json.load(f)["runs"][0]
    check("Samples and tolerances" in text, "the page has no samples and tolerances part")
    for name in run["failed_sample_names"]:
        check(f"(sample {name})" in text, f"the page names no failing frame of sample {name}")
    check(bool(run["failed_sample_names"]), "the run's report names no failing sample")
    for output in run["outputs"]:
        check(output["check"] in text, f"the page does not give output {output['index']}'s rule")
        for kept in output["kept"]:
            check(kept["kra_diff"] in text, f"the page does not give {kept['kra_diff']}")
    for frame in run["error_frame_list"]:
        check(f"frame {frame['frame']} (sample {frame['sample']})" in text,
              f"the page does not name error frame {frame['frame']} with its sample")
    check(run["error_frames"] > 0 and "failed by a runtime error" in text,
          "the page does not tell the frames failed by a runtime error apart")


def check_plot(path, kind):
    width, height, rows, texts = read_png(path)
    where = f"{kind} --plot {path.rsplit('/', 1)[-1]}"
    title = texts.get("Title", "")
    check(" \u00b7 " in title and "frames" in title, f"{where}: no run title in the picture ({title!r})")
    half = height // 2
    # The title lines: ink across their row band in each chart.
    for top in (0, half):
        ink = sum(dark(rows[y][x]) for y in range(top + 6, top + 42) for x in range(width))
        check(ink > 300, f"{where}: no title text at the top of the chart at y={top}")
    for top in (0, half):
        # The x axis: the row with the most dark pixels; the y axis: where
        # that row's ink starts, followed up (a dashed marker may cross it).
        # The line may lie on an axis: its colour counts as the axis's ink.
        def ink(p):
            return min(p) < 150  # not the grid's light grey, nor white
        counts = [sum(ink(p) for p in rows[y]) for y in range(top, top + half)]
        y1 = top + max(range(half), key=lambda i: counts[i])
        if not check(counts[y1 - top] > width // 2, f"{where}: no x axis found in the chart at y={top}"):
            continue
        best_x, run, longest = 0, 0, 0
        for x in range(width):
            run = run + 1 if ink(rows[y1][x]) else 0
            if run > longest:
                longest, best_x = run, x - run + 1
        # A tick mark starts the row a few pixels left of the axis.
        def reach(x):
            y0, gap = y1, 0
            for y in range(y1, top, -1):
                if ink(rows[y][x]):
                    y0, gap = y, 0
                else:
                    gap += 1
                    if gap > 12:
                        break
            return y0
        y0, best_x = min((reach(x), x) for x in range(best_x, best_x + 8))
        if not check(y1 - y0 > half // 2, f"{where}: no y axis found in the chart at y={top}"):
            continue
        left, plot_top, plot_h = best_x + 1, y0, y1 - y0
        right = width - 10
        if top == 0 and kind == "quiet":
            interval_check(rows, left, plot_top, right - left, plot_h, where + " over the run")
        elif top == 0:
            line_check(rows, left, plot_top, right - left, plot_h, where + " timeline", kind != "soak")
            if kind == "soak":
                failure_marks(rows, left, plot_top, right - left, plot_h, where + " timeline")
        else:
            y = y1 - 2  # every non-empty bin is at least 2 pixels tall
            bars, inside = 0, False
            for x in range(left, right):
                s = series(rows[y][x])
                bars += s and not inside
                inside = s
            print(f"  {where}: {bars} histogram bars")
            if kind in ("soak", "quiet"):
                check(bars > 3, f"{where}: the histogram has {bars} non-empty bins, not more than 3")


def make_series_log(out_path, template_path, runs):
    """A log of `runs` runs made from one real run's records: each copy gets a
    thread id and a start time of its own (the measure of a long series)."""
    with open(template_path, encoding="utf-8", errors="replace") as f:
        lines = [l for l in f if re.match(r"^ *\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d+ \[", l)]
    tid = re.search(r"<(\d+)>", lines[0]).group(1)
    with open(out_path, "w", encoding="utf-8") as out:
        for i in range(runs):
            new = f"<{100000 + i}>"
            for l in lines:
                out.write(l.replace(f"<{tid}>", new, 1))


def main():
    mode = sys.argv[1]
    if mode == "page":
        check_page(*sys.argv[2:])
    elif mode == "plot":
        check_plot(*sys.argv[2:])
    elif mode == "series-log":
        make_series_log(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    for p in problems:
        print(f"  problem: {p}")
    print(f"checks: {passed} passed, {len(problems)} failed")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
