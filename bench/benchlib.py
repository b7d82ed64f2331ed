"""Helpers shared by the benchmark scripts: machine facts, memory and CPU
readings, the Markdown section writer, the goal records read by
bench/run_all.py, and gnuplot."""
import datetime
import json
import os
import re
import statistics
import tempfile
import platform
import resource
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
INTEROP = os.path.join(ROOT, "tests", "interop")


def raise_fd_limit():
    """1000 connections need 1000+ descriptors in each process; children inherit this."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def memory_kib(pid):
    """VmHWM and VmRSS of a process, in KiB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                out[key] = int(value.split()[0])
    return out


def cpu_jiffies():
    """(all, idle) CPU time of the machine so far, in clock ticks."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
    return sum(fields[:8]), idle


def cpu_busy(seconds=1.0):
    """Fraction of all CPU time spent busy over `seconds` (by anything on the machine)."""
    t0, i0 = cpu_jiffies()
    time.sleep(seconds)
    t1, i1 = cpu_jiffies()
    return 1.0 - (i1 - i0) / max(1, t1 - t0)


def wait_for_quiet(limit_s, threshold=0.25):
    """Waits up to limit_s for other work on the machine to calm down; returns
    the last busy fraction seen (recorded in the report)."""
    deadline = time.monotonic() + limit_s
    busy = cpu_busy()
    while busy > threshold and time.monotonic() < deadline:
        busy = cpu_busy(2.0)
    return busy


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        node_version = subprocess.run([os.environ.get("ORVI_NODEJS", "node"), "--version"],
                                      capture_output=True, text=True, timeout=10).stdout.strip()
    except OSError:
        node_version = "unknown"
    try:
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
        if dirty:
            commit += " + uncommitted changes"
    except OSError:
        commit = "unknown"
    memory = "unknown"
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    memory = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
                    break
    except (OSError, ValueError, IndexError):
        pass
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "memory": memory,
        "kernel": "%s %s" % (platform.system(), platform.release()),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "load": "%.2f %.2f %.2f" % os.getloadavg(),
        "node": node_version,
        "commit": commit,
    }


def libp2p_version():
    import json
    try:
        with open(os.path.join(INTEROP, "node_modules", "libp2p", "package.json")) as f:
            return json.load(f)["version"]
    except (OSError, ValueError, KeyError):
        return "unknown"


# ------------------------------------------------------------------ goals
# Each script states its figures against the benchmark goals in a comment
# inside its own section, one JSON line:
#   <!-- goals:<section> [{"id": ..., "scenario": ..., ...}, ...] -->
# bench/run_all.py collects them from the whole file into the summary, so
# the summary always matches the sections as they stand (also after a run
# of only some scenarios).

GOALS_RE = re.compile(r"^<!-- goals:(\w+) (.*) -->$", re.M)


def goal(id, scenario, ours, target, met, peer="–", ratio="–", limit=None):
    """One goal row. `met` is True, False or None (not measured);
    `limit`, for a missed goal, says what the figures show limits it."""
    row = {"id": id, "scenario": scenario, "ours": ours, "peer": peer, "ratio": ratio,
           "goal": target, "met": met}
    if limit:
        row["limit"] = limit
    return row


def goals_comment(section, rows, info):
    """The comment line of a section's goal rows, with the date and commit
    of the run (`info` from machine())."""
    data = {"date": info["date"], "commit": info["commit"], "rows": rows}
    text = json.dumps(data, ensure_ascii=False, separators=(",", ":"))
    return "<!-- goals:%s %s -->" % (section, text.replace("--", "-\\u002d"))


def read_goals(text):
    """{section: {"date", "commit", "rows"}} of every goals comment in `text`."""
    out = {}
    for m in GOALS_RE.finditer(text):
        try:
            out[m.group(1)] = json.loads(m.group(2))
        except ValueError:
            out[m.group(1)] = None
    return out


def times(x):
    """A ratio as text: 12.3×, 1.45×."""
    if x != x:
        return "–"
    return ("%.0f×" if x >= 100 else "%.1f×" if x >= 10 else "%.2f×") % x


def spread(values, fmt="{:,.1f}", unit=""):
    """"median (min–max)unit" of a list of figures; "–" when empty."""
    vals = [v for v in values if v == v]
    if not vals:
        return "–"
    med = fmt.format(statistics.median(vals)) + unit
    if len(vals) == 1 or min(vals) == max(vals):
        return med
    return "%s (%s–%s%s)" % (med, fmt.format(min(vals)), fmt.format(max(vals)), unit)


def write_section(path, section, begin, end):
    """Replaces the text between the `begin` and `end` markers of `path` (or
    appends `section`, which carries the markers)."""
    text = ""
    if os.path.exists(path):
        with open(path) as f:
            text = f.read()
    if begin in text and end in text and text.index(begin) < text.index(end):
        head = text[:text.index(begin)]
        tail = text[text.index(end) + len(end):]
        if tail.startswith("\n"):
            tail = tail[1:]
        text = head + section + tail
    elif text:
        text = text.rstrip("\n") + "\n\n" + section
    else:
        text = "# Benchmarks\n\n" + section
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def ensure_gnuplot():
    if shutil.which("gnuplot"):
        return True
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        print("gnuplot is missing and cannot be installed here; no plots", file=sys.stderr)
        return False
    print("Installing: gnuplot-nox", file=sys.stderr)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    try:
        subprocess.run(["apt-get", "update", "-qq"], env=env, check=True, timeout=300,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", "gnuplot-nox"],
                       env=env, check=True, timeout=300, stdout=subprocess.DEVNULL)
    except (subprocess.SubprocessError, OSError) as err:
        print("installing gnuplot failed: %s; no plots" % err, file=sys.stderr)
        return False
    return shutil.which("gnuplot") is not None


def cairo():
    try:
        out = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True, text=True,
                             timeout=20)
        return "pngcairo" in (out.stdout + out.stderr)
    except (subprocess.SubprocessError, OSError):
        return False


def line_plot(path, title, xlabel, ylabel, series, logx=False, logy=False, key="top left",
              from_zero=False):
    """A PNG of lines through points: series is [(title, colour, dash, [(x, y), ...])]
    (dash 1 solid, 2 dashed); from_zero starts the y axis at 0. Returns path, or None when there is nothing
    to draw or gnuplot fails."""
    series = [s for s in series if s[3]]
    if not series:
        return None
    files, plots = [], []
    for name, colour, dash, pts in series:
        f = tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False)
        f.write("".join("%g %g\n" % p for p in sorted(pts)))
        f.close()
        files.append(f.name)
        plots.append("'%s' using 1:2 with linespoints lw 2 dt %d pt %d lc rgb '%s' title '%s'"
                     % (f.name, dash, 7 if dash == 1 else 6, colour, name.replace("'", "''")))
    script = "\n".join([
        "set terminal pngcairo size 900,500 font ',10'" if cairo() else "set terminal png size 900,500",
        "set termoption noenhanced",
        "set output '%s'" % path,
        "set title '%s'" % title.replace("'", "''"),
        "set xlabel '%s'" % xlabel,
        "set ylabel '%s'" % ylabel,
        "set logscale x" if logx else "unset logscale x",
        "set logscale y" if logy else "unset logscale y",
        "set grid",
        "set yrange [0:*]" if from_zero else "set autoscale y",
        "set key %s" % key,
        "plot " + ", ".join(plots),
    ])
    return run_gnuplot(script, path, files)


def run_gnuplot(script, path, data_files):
    """Runs a gnuplot script that writes `path`, then removes its data
    files. Returns path, or None when gnuplot fails."""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=60,
                       capture_output=True)
    except (subprocess.SubprocessError, OSError) as err:
        print("gnuplot failed for %s: %s" % (path, getattr(err, "stderr", err)), file=sys.stderr)
        return None
    finally:
        for f in data_files:
            os.unlink(f)
    return path


def plot_path(out, name):
    """Where a plot of the Markdown file `out` goes: bench/<name> beside it
    (for BENCHMARKS.md, this folder), so trial runs to another file leave
    the plots of BENCHMARKS.md alone."""
    folder = os.path.join(os.path.dirname(os.path.abspath(out)), "bench")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)


OURS_COLOUR = "#2b6cb0"
PEER_COLOUR = "#d69e2e"


def memory_steps(client, addr, pid, steps, timeout, settle=1.0):
    """Opens connections from `client` (a JsPeer) to `addr` in steps up to
    each count in `steps` and reads the VmRSS (KiB) of process `pid` after
    each: [(connections opened so far, VmRSS)]. Stops at a step that opens
    fewer connections than asked."""
    points = []
    opened = 0
    for want in steps:
        if want <= opened:
            continue
        reply = client.connect_many(addr, want - opened, timeout=timeout)
        opened += reply["count"]
        if reply["count"] > 0:
            time.sleep(settle)
            points.append((opened, memory_kib(pid)["VmRSS"]))
        if reply.get("error") or opened < want:
            break
    return points


LIVE = []  # every test peer or node started and not yet closed


def stop_all():
    """Closes everything in LIVE (best effort: kills what does not close)."""
    while LIVE:
        peer = LIVE.pop()
        try:
            peer.close()
        except Exception:  # best effort while tearing down
            try:
                peer.proc.kill()
            except (OSError, AttributeError):
                pass


def on_signal(signum, _frame):
    stop_all()
    sys.exit(128 + signum)
