#!/usr/bin/env python3
"""Side-by-side load benchmark of vexora-server and the servers a user would pick instead.

Starts this server (as the launcher configures it, and with keep-alive turned on), nginx,
python3 -m http.server and the npm package http-server, each on its own 127.0.0.1 port over
the same generated folder under build/bench/site, loads them in turn with wrk (A B C D E,
then again, for several rounds) and prints one table of medians with the ratio of this
server to each peer. It measures and informs; it never fails on a slow figure.

Only loopback addresses are ever loaded. Every wrk run has a duration, every wait a
time-out, and every server started here is stopped at the end, also after an error.

Environment: VX_BENCH_SECONDS (length of one wrk run, default 3) and VX_BENCH_ROUNDS
(default 3) shorten or lengthen the run; VX_BENCH_SERVER names another vexora-server
binary to measure instead of build/vexora-server.
"""

import http.client
import json
import os
import pwd
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

BENCH_SOURCE = Path(__file__).resolve().parent
REPO = BENCH_SOURCE.parent
WORK = REPO / "build" / "bench"
SITE = WORK / "site"
SERVER_BINARY = Path(os.environ.get("VX_BENCH_SERVER", REPO / "build" / "vexora-server"))
HTTP_SERVER_SCRIPT = BENCH_SOURCE / "node_modules" / "http-server" / "bin" / "http-server"

SECONDS = max(1, int(os.environ.get("VX_BENCH_SECONDS", "3")))
ROUNDS = max(1, int(os.environ.get("VX_BENCH_ROUNDS", "3")))
LOOPBACK = "127.0.0.1"

SMALL_NAME = "small.txt"
SMALL_SIZE = 1024
BIG_NAME = "big.bin"
BIG_SIZE = 100 * 1024 * 1024
MANY_NAME = "many"
MANY_COUNT = 10_000

START_TIMEOUT = 20.0  # seconds a server gets to answer its first request
STOP_TIMEOUT = 5.0  # seconds between SIGTERM and SIGKILL
INSTALL_TIMEOUT = 900  # seconds for apt-get or npm
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def say(text):
    print(text, flush=True)


# ---------------------------------------------------------------------------------------
# Tools


def find_tool(name):
    found = shutil.which(name)
    if found:
        return found
    for folder in ("/usr/sbin", "/usr/local/sbin", "/sbin"):
        candidate = Path(folder) / name
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    return None


def run_checked(argv, timeout, **kwargs):
    say("  $ " + " ".join(argv))
    try:
        subprocess.run(argv, check=True, timeout=timeout, **kwargs)
    except (OSError, subprocess.SubprocessError) as error:
        sys.exit(f"bench: installing failed: {error}")


def install_missing_tools():
    """Installs wrk and nginx with apt-get and http-server with npm, when they are missing."""
    missing = [package for package in ("wrk", "nginx") if not find_tool(package)]
    if missing:
        say("installing with apt-get: " + " ".join(missing))
        prefix = [] if os.geteuid() == 0 else ["sudo", "-n"]
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        run_checked(prefix + ["apt-get", "update", "-qq"], INSTALL_TIMEOUT, env=env)
        run_checked(
            prefix + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
            INSTALL_TIMEOUT,
            env=env,
        )
    if not HTTP_SERVER_SCRIPT.is_file():
        say("installing http-server from the npm registry into bench/node_modules")
        run_checked(
            [
                "npm",
                "install",
                "--prefix",
                str(BENCH_SOURCE),
                "--no-audit",
                "--no-fund",
                "--no-package-lock",
                "--omit=dev",
            ],
            INSTALL_TIMEOUT,
        )
    for tool in ("wrk", "nginx", "node"):
        if not find_tool(tool):
            sys.exit(f"bench: {tool} is not available")
    if not SERVER_BINARY.is_file():
        sys.exit(f"bench: {SERVER_BINARY} is missing (make build makes it)")


# ---------------------------------------------------------------------------------------
# The served folder


def make_site():
    """Writes the 1 KiB file, the 100 MiB file and the folder of 10,000 files, once."""
    SITE.mkdir(parents=True, exist_ok=True)
    small = SITE / SMALL_NAME
    if not small.is_file() or small.stat().st_size != SMALL_SIZE:
        line = b"The quick brown fox jumps over the lazy dog 0123456789.\n"
        small.write_bytes((line * (SMALL_SIZE // len(line) + 1))[:SMALL_SIZE])
    big = SITE / BIG_NAME
    if not big.is_file() or big.stat().st_size != BIG_SIZE:
        say("writing the 100 MiB file")
        with open(big, "wb") as out:
            for _ in range(BIG_SIZE // (1 << 20)):
                out.write(os.urandom(1 << 20))
    many = SITE / MANY_NAME
    many.mkdir(exist_ok=True)
    if len(os.listdir(many)) != MANY_COUNT:
        say("writing the folder of 10,000 files")
        for name in os.listdir(many):
            (many / name).unlink()
        for i in range(MANY_COUNT):
            (many / f"file-{i:05d}.txt").write_bytes(b"entry %d\n" % i)
    # Bring the big file into the page cache so the first round does not read the disk.
    with open(big, "rb") as source:
        while source.read(1 << 22):
            pass


# ---------------------------------------------------------------------------------------
# Processes: start, find children, read CPU and memory, stop


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def process_tree(root_pid):
    """The given process and all its descendants (nginx workers, for example)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    tree, pending = [], [root_pid]
    while pending:
        pid = pending.pop()
        tree.append(pid)
        pending.extend(children.get(pid, []))
    return tree


def cpu_seconds(pids):
    """utime + stime of the processes, all their threads included."""
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return ticks / CLOCK_TICKS


def reset_peak_memory(pids):
    """Restarts VmHWM counting (Linux clear_refs 5); returns False where that is refused."""
    done = True
    for pid in pids:
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as refs:
                refs.write("5")
        except OSError:
            done = False
    return done


def peak_memory_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except (OSError, ValueError):
            pass
    return total


@dataclass
class Server:
    key: str
    title: str
    argv: list = field(default_factory=list)
    port: int = 0
    listing_path: str = f"/{MANY_NAME}/"
    process: subprocess.Popen = None
    failure: str = ""


def http_get(port, path, timeout=5.0):
    connection = http.client.HTTPConnection(LOOPBACK, port, timeout=timeout)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def start_server(server, log_folder):
    log = open(log_folder / f"{server.key}.log", "wb")
    try:
        server.process = subprocess.Popen(
            server.argv,
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
    except OSError as error:
        server.failure = f"cannot start: {error}"
        return
    finally:
        log.close()
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if server.process.poll() is not None:
            server.failure = f"exited with status {server.process.returncode}"
            return
        try:
            status, body = http_get(server.port, "/" + SMALL_NAME, timeout=2.0)
            if status == 200 and len(body) == SMALL_SIZE:
                return
            server.failure = f"answered {status} with {len(body)} bytes for the 1 KiB file"
            return
        except OSError:
            time.sleep(0.1)
    server.failure = f"no answer within {START_TIMEOUT:.0f} s"


def check_listing(server):
    """The listing must name every file; a server that lists fewer is not comparable."""
    try:
        status, body = http_get(server.port, server.listing_path, timeout=30.0)
    except OSError as error:
        return f"listing failed: {error}"
    names = len(set(re.findall(rb"file-\d{5}\.txt", body)))
    if status != 200 or names != MANY_COUNT:
        return f"listing answered {status} naming {names} of {MANY_COUNT} files"
    return ""


def stop_server(server):
    process = server.process
    if process is None or process.poll() is not None:
        return
    for sig, wait in ((signal.SIGTERM, STOP_TIMEOUT), (signal.SIGKILL, STOP_TIMEOUT)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


def define_servers():
    ports = set()
    while len(ports) < 5:
        ports.add(free_loopback_port())
    ports = sorted(ports)
    nginx_prefix = WORK / "nginx"
    (nginx_prefix / "temp").mkdir(parents=True, exist_ok=True)
    nginx_conf = nginx_prefix / "nginx.conf"
    template = (BENCH_SOURCE / "nginx.conf").read_text()
    nginx_conf.write_text(
        template.replace("@PORT@", str(ports[2]))
        .replace("@ROOT@", str(SITE))
        .replace("@USER@", pwd.getpwuid(os.geteuid()).pw_name)
    )
    vexora = [str(SERVER_BINARY), f"-root={SITE}", "-open=no"]
    return [
        Server("vexora", "vexora", vexora + [f"-port={LOOPBACK}:{ports[0]}"], ports[0]),
        Server(
            "vexora-ka",
            "vexora keep-alive",
            vexora + [f"-port={LOOPBACK}:{ports[1]}", "-option=enable_keep_alive=yes"],
            ports[1],
        ),
        Server(
            "nginx",
            "nginx",
            [
                find_tool("nginx"),
                "-p",
                str(nginx_prefix) + "/",
                "-c",
                str(nginx_conf),
                "-e",
                str(nginx_prefix / "error.log"),
            ],
            ports[2],
        ),
        Server(
            "python",
            "python http.server",
            [
                sys.executable,
                "-m",
                "http.server",
                "--bind",
                LOOPBACK,
                "--directory",
                str(SITE),
                str(ports[3]),
            ],
            ports[3],
        ),
        # The package's own entry point, as npx would run it, without npm's wrapper process
        # (which would add its memory and CPU to the figures).
        Server(
            "http-server",
            "http-server",
            [
                find_tool("node"),
                str(HTTP_SERVER_SCRIPT),
                str(SITE),
                "-a",
                LOOPBACK,
                "-p",
                str(ports[4]),
                "-s",
            ],
            ports[4],
        ),
    ]


# ---------------------------------------------------------------------------------------
# Load


@dataclass
class Workload:
    key: str
    title: str
    path: str  # None: the server's own listing URL
    connections: int
    close: bool
    unit: str  # "req/s", "MB/s" or "pages/s"
    timeout: int  # wrk's per-request time-out, seconds


WORKLOADS = [
    Workload("small-1-ka", "1 KiB, 1 conn, keep-alive", "/" + SMALL_NAME, 1, False, "req/s", 5),
    Workload("small-50-ka", "1 KiB, 50 conn, keep-alive", "/" + SMALL_NAME, 50, False, "req/s", 5),
    Workload("small-1-close", "1 KiB, 1 conn, close", "/" + SMALL_NAME, 1, True, "req/s", 5),
    Workload("small-50-close", "1 KiB, 50 conn, close", "/" + SMALL_NAME, 50, True, "req/s", 5),
    Workload("big-4", "100 MiB, 4 conn", "/" + BIG_NAME, 4, False, "MB/s", 30),
    Workload("listing-4", "listing of 10,000, 4 conn", None, 4, False, "pages/s", 30),
]
MEMORY_WORKLOADS = ("small-50-ka", "small-50-close")
CPU_WORKLOADS = ("small-50-ka", "small-50-close")

RESULT_LINE = re.compile(
    r"VXBENCH requests=(\d+) bytes=(\d+) duration_us=(\d+) p99_us=(\d+) "
    r"connect=(\d+) read=(\d+) write=(\d+) status=(\d+) timeout=(\d+)"
)


def run_wrk(server, workload, first_round):
    """One wrk run against one server; returns the figures of that run or None."""
    path = workload.path or server.listing_path
    argv = [
        find_tool("wrk"),
        f"-t{min(2, workload.connections)}",
        f"-c{workload.connections}",
        f"-d{SECONDS}s",
        f"--timeout={workload.timeout}s",
        "--latency",
        "-s",
        str(BENCH_SOURCE / "report.lua"),
    ]
    if workload.close:
        argv += ["-H", "Connection: close"]
    argv.append(f"http://{LOOPBACK}:{server.port}{path}")

    pids = process_tree(server.process.pid)
    track_memory = (
        first_round and workload.key in MEMORY_WORKLOADS and reset_peak_memory(pids)
    )
    cpu_before = cpu_seconds(pids)
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=SECONDS + 60)
    except subprocess.TimeoutExpired:
        return None
    pids = process_tree(server.process.pid)
    cpu = cpu_seconds(pids) - cpu_before
    match = RESULT_LINE.search(done.stdout)
    if not match:
        return None
    requests, size, duration_us, p99_us, *errors = (int(value) for value in match.groups())
    seconds = max(duration_us, 1) / 1e6
    if workload.unit == "MB/s":
        rate = size / seconds / 1e6
    else:
        rate = requests / seconds
    return {
        "rate": rate,
        "p99_ms": p99_us / 1000.0 if requests else None,
        "cpu_per_10k": cpu / requests * 10_000 if requests else None,
        "peak_kib": peak_memory_kib(pids) if track_memory else None,
        "requests": requests,
        "errors": dict(zip(("connect", "read", "write", "status", "timeout"), errors)),
    }


# ---------------------------------------------------------------------------------------
# Table


def number(value):
    if value is None:
        return "n/a"
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def ratio(mine, peer):
    if mine is None or peer is None or peer == 0:
        return "n/a"
    return f"{mine / peer:.2f}"


def build_rows(servers, results):
    """(label, {server key: value}) for every line of the table."""

    def median_of(server, workload, figure):
        values = [run[figure] for run in results[server.key][workload.key] if run]
        values = [value for value in values if value is not None]
        return statistics.median(values) if values else None

    rows = []
    for workload in WORKLOADS:
        rows.append(
            (
                f"{workload.title}: {workload.unit} (higher is better)",
                {s.key: median_of(s, workload, "rate") for s in servers},
            )
        )
    for workload in WORKLOADS:
        rows.append(
            (
                f"{workload.title}: p99 ms (lower is better)",
                {s.key: median_of(s, workload, "p99_ms") for s in servers},
            )
        )
    for workload in WORKLOADS:
        if workload.key in CPU_WORKLOADS:
            rows.append(
                (
                    f"{workload.title}: CPU s per 10k req (lower is better)",
                    {s.key: median_of(s, workload, "cpu_per_10k") for s in servers},
                )
            )
    peaks = {}
    for server in servers:
        values = [
            run["peak_kib"]
            for key in MEMORY_WORKLOADS
            for run in results[server.key][key]
            if run and run["peak_kib"] is not None
        ]
        peaks[server.key] = max(values) / 1024 if values else None
    rows.append(("1 KiB, 50 conn: peak RSS MiB, round 1 (lower is better)", peaks))
    return rows


def print_table(servers, rows):
    mine = ("vexora", "vexora-ka")
    peers = [s for s in servers if s.key not in mine]
    header = ["workload"] + [s.title for s in servers]
    header += [f"vexora / {p.title}" for p in peers]
    lines = []
    for label, values in rows:
        line = [label] + [number(values.get(s.key)) for s in servers]
        for peer in peers:
            line.append(" / ".join(ratio(values.get(key), values.get(peer.key)) for key in mine))
        lines.append(line)
    widths = [max(len(row[i]) for row in [header] + lines) for i in range(len(header))]

    def render(cells):
        padded = [cells[0].ljust(widths[0])]
        padded += [cell.rjust(width) for cell, width in zip(cells[1:], widths[1:])]
        return "| " + " | ".join(padded) + " |"

    say(render(header))
    rules = ["-" * (widths[0] + 2)] + ["-" * (width + 1) + ":" for width in widths[1:]]
    say("|" + "|".join(rules) + "|")
    for line in lines:
        say(render(line))
    say(
        "\nRatio cells: vexora as the launcher starts it / vexora with "
        "-option=enable_keep_alive=yes, each divided by the peer's figure."
    )


def describe_errors(servers, results):
    notes = []
    for server in servers:
        for workload in WORKLOADS:
            runs = results[server.key][workload.key]
            failed = sum(1 for run in runs if run is None)
            totals = {}
            for run in runs:
                for kind, count in (run or {}).get("errors", {}).items():
                    totals[kind] = totals.get(kind, 0) + count
            shown = ", ".join(f"{kind} {count}" for kind, count in totals.items() if count)
            answered = sum(run["requests"] for run in runs if run)
            if shown and totals.get("read") == answered:
                # wrk counts a response whose end is the connection closing (no length given)
                # as done and then once more as a read error.
                shown += " (one per page: each ends by closing the connection)"
            if failed:
                shown = (shown + ", " if shown else "") + f"{failed} wrk runs without result"
            if shown:
                notes.append(f"  {server.title}, {workload.title}: {shown}")
    if notes:
        say("\nErrors seen by wrk (summed over the rounds; 'status' = non-2xx/3xx answers):")
        for note in notes:
            say(note)


# ---------------------------------------------------------------------------------------


def main():
    os.chdir(REPO)
    install_missing_tools()
    WORK.mkdir(parents=True, exist_ok=True)
    make_site()
    servers = define_servers()

    def stop_on_signal(signum, frame):
        raise SystemExit(f"bench: stopped by signal {signum}")

    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, stop_on_signal)

    say(
        f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f} at start; "
        f"{ROUNDS} rounds of {SECONDS} s runs"
    )
    started = time.monotonic()
    try:
        for server in servers:
            start_server(server, WORK)
            say(f"{server.title:<20} port {server.port}: {server.failure or 'ready'}")
        running = [s for s in servers if not s.failure]
        results = {s.key: {w.key: [] for w in WORKLOADS} for s in servers}
        total = ROUNDS * len(WORKLOADS) * len(running)
        say(f"\n{total} wrk runs, servers alternating")
        for round_index in range(ROUNDS):
            # Rotate the order each round, so no server always runs right after the same peer.
            shift = round_index % max(1, len(running))
            order = running[shift:] + running[:shift]
            for workload in WORKLOADS:
                for server in order:
                    if server.process.poll() is not None:
                        server.failure = f"exited with status {server.process.returncode}"
                        results[server.key][workload.key].append(None)
                        continue
                    figures = run_wrk(server, workload, first_round=round_index == 0)
                    results[server.key][workload.key].append(figures)
            say(f"round {round_index + 1}/{ROUNDS} done ({time.monotonic() - started:.0f} s)")
        # Checked last, so that building this page does not weigh on the memory figures.
        listing_notes = []
        for server in running:
            problem = check_listing(server)
            if problem:
                listing_notes.append(f"  {server.title}: {problem}")
    finally:
        for server in servers:
            stop_server(server)

    say("")
    print_table(servers, build_rows(servers, results))
    describe_errors(servers, results)
    for server in servers:
        if server.failure:
            say(f"  {server.title}: {server.failure}")
    for note in listing_notes:
        say(note)
    (WORK / "results.json").write_text(json.dumps(results, indent=1))
    say(f"\nwhole run {time.monotonic() - started:.0f} s; raw figures in build/bench/results.json")


if __name__ == "__main__":
    main()
