#!/usr/bin/env python3
"""Side-by-side load benchmark of vexora-server and the servers a user would pick instead.

Starts this server (as the launcher configures it, and with keep-alive turned on), nginx,
python3 -m http.server and the npm package http-server, each on its own 127.0.0.1 port over
the same generated folder under build/bench/site, loads them in turn with wrk (A B C D E,
then again, for several rounds) and prints a table of medians with the ratio of this
server to each peer. Then, in phases of their own, it counts each server's system calls
per request (perf, else strace, over a fixed number of one-by-one requests) and its peak
resident memory under each workload (a freshly started server per run), and prints those
with CPU time per request in a second table, each figure next to its ratio to nginx's.
It measures and informs; it never fails on a slow figure.

Only loopback addresses are ever loaded. Every wrk run has a duration, every wait a
time-out, and every server, perf or strace started here is stopped at the end, also after
an error. With the defaults a run takes about seven minutes.

Environment: VX_BENCH_SECONDS (length of one wrk run, default 3) and VX_BENCH_ROUNDS
(default 3) shorten or lengthen the run; VX_BENCH_SERVER names another vexora-server
binary to measure instead of build/vexora-server.
"""

import http.client
import json
import os
import pwd
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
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


APT_TOOLS = ("wrk", "nginx", "strace", "curl")  # each Debian package has the tool's name
# perf counts system calls without slowing the server; where it is missing or refused
# (some containers forbid perf_event_open), strace counts them instead.
OPTIONAL_APT_TOOLS = {"perf": "linux-perf"}


def install_missing_tools():
    """Installs wrk, nginx, strace, curl and perf with apt-get and http-server with npm,
    when they are missing. Only perf may fail to install."""
    missing = [package for package in APT_TOOLS if not find_tool(package)]
    optional = [package for tool, package in OPTIONAL_APT_TOOLS.items() if not find_tool(tool)]
    prefix = [] if os.geteuid() == 0 else ["sudo", "-n"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    update = prefix + ["apt-get", "update", "-qq"]
    install = prefix + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"]
    if missing:
        say("installing with apt-get: " + " ".join(missing))
        run_checked(update, INSTALL_TIMEOUT, env=env)
        run_checked(install + missing, INSTALL_TIMEOUT, env=env)
    if optional:
        say("installing with apt-get: " + " ".join(optional))
        try:
            if not missing:
                subprocess.run(update, check=True, timeout=INSTALL_TIMEOUT, env=env)
            subprocess.run(install + optional, check=True, timeout=INSTALL_TIMEOUT, env=env)
        except (OSError, subprocess.SubprocessError) as error:
            say(f"  not installed ({error}); strace will count the system calls")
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
    for tool in APT_TOOLS + ("node",):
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


def wait_until_idle(pids, limit=15.0):
    """Waits, at most `limit` seconds, until the processes spend no more CPU (less than two
    clock ticks in 0.2 s). A slow server is still writing the pages that were asked for when
    wrk stopped; without the wait, that work would run during the next server's measurement."""
    deadline = time.monotonic() + limit
    last = cpu_seconds(pids)
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = cpu_seconds(pids)
        if now - last < 2 / CLOCK_TICKS:
            return
        last = now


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
    command: object  # port -> argv; nginx's also writes its configuration for that port
    port: int = 0
    listing_path: str = f"/{MANY_NAME}/"
    process: subprocess.Popen = None
    failure: str = ""

    def fresh(self):
        """The same server, not started, on a new free port (a restart for the memory runs)."""
        return Server(self.key, self.title, self.command, free_loopback_port())


def http_get(port, path, timeout=5.0):
    connection = http.client.HTTPConnection(LOOPBACK, port, timeout=timeout)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def start_server(server, log_folder):
    log = open(log_folder / f"{server.key}.log", "ab")
    try:
        server.process = subprocess.Popen(
            server.command(server.port),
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
    user = pwd.getpwuid(os.geteuid()).pw_name

    def nginx(port):
        # nginx reads its configuration only when it starts, so one file serves every start.
        text = template.replace("@PORT@", str(port)).replace("@ROOT@", str(SITE))
        nginx_conf.write_text(text.replace("@USER@", user))
        prefix = str(nginx_prefix) + "/"
        error_log = str(nginx_prefix / "error.log")
        return [find_tool("nginx"), "-p", prefix, "-c", str(nginx_conf), "-e", error_log]

    def vexora(*options):
        return lambda port: [
            str(SERVER_BINARY),
            f"-root={SITE}",
            "-open=no",
            f"-port={LOOPBACK}:{port}",
            *options,
        ]

    def python(port):
        return [
            sys.executable,
            "-m",
            "http.server",
            "--bind",
            LOOPBACK,
            "--directory",
            str(SITE),
            str(port),
        ]

    # The package's own entry point, as npx would run it, without npm's wrapper process
    # (which would add its memory and CPU to the figures).
    def http_server(port):
        node = find_tool("node")
        return [node, str(HTTP_SERVER_SCRIPT), str(SITE), "-a", LOOPBACK, "-p", str(port), "-s"]

    return [
        Server("vexora", "vexora", vexora(), ports[0]),
        Server("vexora-ka", "vexora keep-alive", vexora("-option=enable_keep_alive=yes"), ports[1]),
        Server("nginx", "nginx", nginx, ports[2]),
        Server("python", "python http.server", python, ports[3]),
        Server("http-server", "http-server", http_server, ports[4]),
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

RESULT_LINE = re.compile(
    r"VXBENCH requests=(\d+) bytes=(\d+) duration_us=(\d+) p99_us=(\d+) "
    r"connect=(\d+) read=(\d+) write=(\d+) status=(\d+) timeout=(\d+)"
)


def run_wrk(server, workload, track_memory=False):
    """One wrk run against one server; returns the figures of that run or None.

    With track_memory, the peak resident memory of the server's processes during the run
    is read too (VmHWM, its counter restarted just before the run where Linux allows it).
    """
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
    peak_reset = reset_peak_memory(pids) if track_memory else False
    cpu_before = cpu_seconds(pids)
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=SECONDS + 60)
    except subprocess.TimeoutExpired:
        return None
    pids = process_tree(server.process.pid)
    cpu = cpu_seconds(pids) - cpu_before
    wait_until_idle(pids)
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
        "peak_reset": peak_reset,
        "requests": requests,
        "errors": dict(zip(("connect", "read", "write", "status", "timeout"), errors)),
    }


def measure_memory(servers):
    """Peak resident memory under each workload, a freshly started server for every run.

    Each (workload, server) pair gets its own start, one wrk run and a stop, so no figure
    holds memory that an earlier workload made a runtime keep (node keeps what the 100 MiB
    and listing runs grew). Returns {server key: {workload key: figures or None}} and notes.
    """
    memory = {s.key: {} for s in servers}
    notes = []
    for workload in WORKLOADS:
        for server in servers:
            run = server.fresh()
            start_server(run, WORK)
            try:
                if run.failure:
                    memory[server.key][workload.key] = None
                    notes.append(f"  {server.title}, {workload.title}: {run.failure}")
                    continue
                figures = run_wrk(run, workload, track_memory=True)
                memory[server.key][workload.key] = figures
                if figures is None:
                    notes.append(f"  {server.title}, {workload.title}: wrk gave no result")
            finally:
                stop_server(run)
    return memory, notes


# ---------------------------------------------------------------------------------------
# System calls


SYSCALL_REQUESTS = 200  # requests of the 1 KiB file, one after the other, per count
SYSCALL_VARIANTS = (("close", True), ("keep-alive", False))
COUNTER_TIMEOUT = 30.0  # seconds perf or strace gets to be ready, and to stop
STRACE_LINE = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?([a-z_0-9]+)\s*$")


class CountFailed(Exception):
    pass


def fetch_one_by_one(server, close):
    """One curl process fetches the 1 KiB file SYSCALL_REQUESTS times in turn; returns the
    number of 200 answers. With "Connection: close" every request has its own connection;
    without, curl keeps one connection as long as the server does."""
    url = f"http://{LOOPBACK}:{server.port}/{SMALL_NAME}"
    curl = [find_tool("curl"), "-sS", "--max-time", "10", "-w", "%{http_code}\n"]
    if close:
        curl += ["-H", "Connection: close"]
    curl += ["-o", os.devnull, url] * SYSCALL_REQUESTS
    try:
        done = subprocess.run(
            curl, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120
        )
    except subprocess.TimeoutExpired:
        return 0
    return done.stdout.split().count("200")


def stop_counter(process, sig):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=COUNTER_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def syscall_names():
    """{number: name} of this machine's system calls, from the kernel headers (a C or C++
    toolchain brings them); empty where they are missing."""
    names = {}
    headers = [Path("/usr/include/asm/unistd_64.h")]
    headers += sorted(Path("/usr/include").glob("*/asm/unistd_64.h"))
    for header in headers:
        try:
            text = header.read_text()
        except OSError:
            continue
        for name, number in re.findall(r"^#define __NR_(\w+)\s+(\d+)\s*$", text, re.MULTILINE):
            names.setdefault(int(number), name)
        if names:
            break
    return names


def count_with_perf(pids, load, name):
    """{call: count} from perf record of the raw_syscalls:sys_enter tracepoint while load()
    runs: every call counted when it is made, also by threads started later (python starts
    one per connection). Recording starts disabled (-D -1) and is switched on and off
    through a control fifo, so it covers exactly the load and not perf's own start-up.
    """
    ctl, ack, data = (WORK / f"perf-{name}.{ext}" for ext in ("ctl", "ack", "data"))
    log_path = WORK / f"perf-{name}.log"
    for path in (ctl, ack, data):
        path.unlink(missing_ok=True)
    argv = [find_tool("perf"), "record", "-e", "raw_syscalls:sys_enter", "-o", str(data)]
    argv += ["-p", ",".join(str(pid) for pid in pids)]
    argv += ["-D", "-1", "--control", f"fifo:{ctl},{ack}"]
    os.mkfifo(ctl)
    os.mkfifo(ack)
    # Both ends held open here, so neither side blocks in open() waiting for the other.
    ctl_fd = os.open(ctl, os.O_RDWR | os.O_NONBLOCK)
    ack_fd = os.open(ack, os.O_RDWR | os.O_NONBLOCK)
    recorder = None

    def command(word):
        os.write(ctl_fd, word + b"\n")
        deadline = time.monotonic() + COUNTER_TIMEOUT
        while time.monotonic() < deadline:
            if select.select([ack_fd], [], [], 0.1)[0]:
                try:
                    if b"ack" in os.read(ack_fd, 64):
                        return
                except BlockingIOError:
                    pass
            if recorder.poll() is not None:
                tail = log_path.read_text(errors="replace").strip().splitlines()[-1:]
                raise CountFailed(f"perf record stopped: {' '.join(tail) or recorder.returncode}")
        raise CountFailed(f"perf record did not answer '{word.decode()}'")

    try:
        with open(log_path, "wb") as log:
            recorder = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        command(b"enable")
        load()
        command(b"disable")
    except OSError as error:
        raise CountFailed(f"perf: {error}")
    finally:
        if recorder is not None:
            stop_counter(recorder, signal.SIGINT)
        os.close(ctl_fd)
        os.close(ack_fd)
        ctl.unlink(missing_ok=True)
        ack.unlink(missing_ok=True)
    if "lost" in log_path.read_text(errors="replace").lower():
        raise CountFailed(f"perf record lost events (build/bench/perf-{name}.log)")
    try:
        script = subprocess.run(
            [find_tool("perf"), "script", "-i", str(data), "-F", "trace"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=COUNTER_TIMEOUT,
        )
    except (OSError, subprocess.SubprocessError) as error:
        raise CountFailed(f"perf script: {error}")
    numbers = {}
    for number in re.findall(r"^\s*NR (\d+) ", script.stdout, re.MULTILINE):
        numbers[int(number)] = numbers.get(int(number), 0) + 1
    if not numbers:
        raise CountFailed("perf record counted nothing")
    names = syscall_names()
    return {names.get(number, f"NR {number}"): count for number, count in numbers.items()}


def traced_tasks(pids):
    """{thread id: tracer pid} of every thread of the processes."""
    tasks = {}
    for pid in pids:
        try:
            threads = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in threads:
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as status:
                    for line in status:
                        if line.startswith("TracerPid:"):
                            tasks[int(tid)] = int(line.split()[1])
                            break
            except (OSError, ValueError):
                pass
    return tasks


def count_with_strace(pids, load, name):
    """{call: count} from strace -c -f attached to every process (and so every thread,
    also those started later) while load() runs. strace stops the server at each call,
    which slows it and can change how often its threads wait on each other (futex)."""
    table = WORK / f"strace-{name}.txt"
    table.unlink(missing_ok=True)
    argv = [find_tool("strace"), "-c", "-f", "-S", "calls", "-o", str(table)]
    for pid in pids:
        argv += ["-p", str(pid)]
    try:
        with open(WORK / f"strace-{name}.log", "wb") as log:
            tracer = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    except OSError as error:
        raise CountFailed(f"strace did not start: {error}")
    try:
        deadline = time.monotonic() + COUNTER_TIMEOUT
        while True:
            tasks = traced_tasks(pids)
            if tasks and all(tracer_pid == tracer.pid for tracer_pid in tasks.values()):
                break
            if tracer.poll() is not None or time.monotonic() > deadline:
                raise CountFailed(f"strace could not attach (build/bench/strace-{name}.log)")
            time.sleep(0.05)
        load()
    finally:
        # SIGINT makes strace detach and write its table; when it is killed instead, the
        # kernel detaches the threads by itself.
        stop_counter(tracer, signal.SIGINT)
    try:
        text = table.read_text()
    except OSError:
        raise CountFailed("strace wrote no table")
    calls = {}
    for line in text.splitlines():
        match = STRACE_LINE.match(line)
        if match and match.group(2) != "total":
            calls[match.group(2)] = calls.get(match.group(2), 0) + int(match.group(1))
    if not calls:
        raise CountFailed("strace counted nothing")
    return calls


def count_system_calls(server, variant, close):
    """Counts the calls the server's processes and threads make for SYSCALL_REQUESTS
    one-by-one requests: with perf where it works, else with strace.
    Returns {"tool", "requests", "total", "calls": {name: count}} or {"failure"}."""
    pids = process_tree(server.process.pid)
    answered = []
    failures = []
    for tool, counter in (("perf", count_with_perf), ("strace", count_with_strace)):
        if not find_tool(tool):
            failures.append(f"no {tool}")
            continue
        answered.clear()

        def load():
            answered.append(fetch_one_by_one(server, close))

        try:
            calls = counter(pids, load, f"{server.key}-{variant}")
        except CountFailed as error:
            failures.append(f"{tool}: {error}")
            continue
        if not answered or not answered[0]:
            return {"failure": "no request was answered while counting"}
        return {"tool": tool, "requests": answered[0], "total": sum(calls.values()), "calls": calls}
    return {"failure": "; ".join(failures)}


def measure_system_calls(servers):
    """{server key: {variant: counts}} for every running server and both variants."""
    counts = {}
    for server in servers:
        counts[server.key] = {}
        for variant, close in SYSCALL_VARIANTS:
            if server.process is None or server.process.poll() is not None:
                counts[server.key][variant] = {"failure": "server not running"}
                continue
            counts[server.key][variant] = count_system_calls(server, variant, close)
    return counts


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


def median_of(runs, figure):
    values = [run[figure] for run in runs if run and run.get(figure) is not None]
    return statistics.median(values) if values else None


def speed_rows(servers, results):
    """(label, {server key: value}) for the rates and latencies of the timed rounds."""
    rows = []
    for workload in WORKLOADS:
        rows.append(
            (
                f"{workload.title}: {workload.unit} (higher is better)",
                {s.key: median_of(results[s.key][workload.key], "rate") for s in servers},
            )
        )
    for workload in WORKLOADS:
        rows.append(
            (
                f"{workload.title}: p99 ms (lower is better)",
                {s.key: median_of(results[s.key][workload.key], "p99_ms") for s in servers},
            )
        )
    return rows


def cost_rows(servers, results, syscalls, memory):
    """(label, {server key: value}) for system calls, CPU time and peak memory."""
    rows = []
    for variant, _ in SYSCALL_VARIANTS:
        values = {}
        for server in servers:
            count = syscalls.get(server.key, {}).get(variant, {})
            if count.get("requests"):
                values[server.key] = count["total"] / count["requests"]
        rows.append((f"1 KiB one by one, {variant}: system calls per req", values))
    for workload in WORKLOADS:
        rows.append(
            (
                f"{workload.title}: CPU s per 10k req",
                {s.key: median_of(results[s.key][workload.key], "cpu_per_10k") for s in servers},
            )
        )
    for workload in WORKLOADS:
        values = {}
        for server in servers:
            run = memory.get(server.key, {}).get(workload.key)
            if run and run.get("peak_kib"):
                values[server.key] = run["peak_kib"] / 1024
        rows.append((f"{workload.title}: peak RSS MiB", values))
    return rows


def render_table(header, lines):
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


def print_speed_table(servers, rows):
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
    render_table(header, lines)
    say(
        "\nRatio cells: vexora as the launcher starts it / vexora with "
        "-option=enable_keep_alive=yes, each divided by the peer's figure."
    )


def print_cost_table(servers, rows):
    header = ["cost (lower is better)"] + [s.title for s in servers]
    lines = []
    for label, values in rows:
        base = values.get("nginx")
        line = [label]
        for server in servers:
            value = values.get(server.key)
            cell = number(value)
            if server.key != "nginx" and value is not None and base:
                cell += f" ({number(value / base)})"
            line.append(cell)
        lines.append(line)
    render_table(header, lines)
    say("\nIn brackets: the figure divided by nginx's.")


def print_system_calls(servers, syscalls, shown_from=0.05, line_width=110):
    """Per server and variant: calls per request, then each call made at least shown_from
    times per request, most frequent first, the rest summed as 'other'."""
    say(
        f"\nSystem calls per request, by call: {SYSCALL_REQUESTS} requests of the 1 KiB file one "
        f"after the other;\nevery call of all the server's processes and threads, counted with "
        f"perf record (with strace -c -f where a line says so):"
    )
    width = max(len(s.title) for s in servers) + len(", keep-alive")
    for server in servers:
        for variant, _ in SYSCALL_VARIANTS:
            count = syscalls.get(server.key, {}).get(variant, {"failure": "not measured"})
            label = f"{server.title}, {variant}".ljust(width)
            if "failure" in count:
                say(f"  {label} n/a: {count['failure']}")
                continue
            requests = count["requests"]
            ranked = sorted(count["calls"].items(), key=lambda item: (-item[1], item[0]))
            frequent = [(name, calls) for name, calls in ranked if calls / requests >= shown_from]
            parts = [f"{name} {calls / requests:.2f}" for name, calls in frequent]
            rest = sum(calls for _, calls in ranked[len(parts) :])
            if rest:
                parts.append(f"other {rest / requests:.2f}")
            tool = " (strace)" if count["tool"] == "strace" else ""
            head = f"  {label} {count['total'] / requests:5.1f}{tool}: "
            line = head
            for index, part in enumerate(parts):
                piece = part + ("," if index < len(parts) - 1 else "")
                if len(line) + len(piece) > line_width and line.strip() != head.strip():
                    say(line.rstrip())
                    line = " " * len(head)
                line += piece + " "
            say(line.rstrip())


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
    for server in servers:
        (WORK / f"{server.key}.log").write_bytes(b"")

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
                    results[server.key][workload.key].append(run_wrk(server, workload))
            say(f"round {round_index + 1}/{ROUNDS} done ({time.monotonic() - started:.0f} s)")
        listing_notes = []
        for server in running:
            problem = check_listing(server)
            if problem:
                listing_notes.append(f"  {server.title}: {problem}")
        say(f"\ncounting system calls, {SYSCALL_REQUESTS} requests a count")
        syscalls = measure_system_calls(running)
        say(f"counted ({time.monotonic() - started:.0f} s)")
    finally:
        for server in servers:
            stop_server(server)

    memory_runs = len(WORKLOADS) * len(running)
    say(f"\npeak memory: {memory_runs} wrk runs, each against a freshly started server")
    memory, memory_notes = measure_memory(running)
    say(f"measured ({time.monotonic() - started:.0f} s)")

    say("")
    print_speed_table(servers, speed_rows(servers, results))
    say("")
    print_cost_table(servers, cost_rows(servers, results, syscalls, memory))
    print_system_calls(running, syscalls)
    describe_errors(servers, results)
    for server in servers:
        if server.failure:
            say(f"  {server.title}: {server.failure}")
    for note in listing_notes:
        say(note)
    if memory_notes:
        say("\nMemory runs without a figure:")
        for note in memory_notes:
            say(note)
    if any(run and not run["peak_reset"] for runs in memory.values() for run in runs.values()):
        say("\n(Linux refused to restart the peak counter: those peaks include start-up.)")
    raw = {"rounds": results, "system_calls": syscalls, "memory": memory}
    (WORK / "results.json").write_text(json.dumps(raw, indent=1))
    say(
        f"\nwhole run {time.monotonic() - started:.0f} s, load average {os.getloadavg()[0]:.2f} "
        f"at the end; raw figures in build/bench/results.json"
    )


if __name__ == "__main__":
    main()
