"""Benchmark (not in CI) of mavo-edge-coordinator: one load process speaking the protocol for
many simulated machines (answers computed with the package) against one or two coordinator
processes on SQLite or PostgreSQL, in rounds: every machine asks, the answers are computed, every
answer is put; only the asking and the putting are timed, so that the load's own digests do not
compete with the coordinators for this machine's cores. Prints checks per second, p50/p99 of each request, the
coordinators' CPU per check against the verifier's own CPU for the same report, and their peak
memory.

    python benchmarks/edge_coordinator.py --database URL [--coordinators 1|2] [--units N]
                                          [--machines N] [--gpus N] [--seconds S] [--threads N]

Run it in a venv holding the package with its extra coordinator; a PostgreSQL URL must name an
empty database. Traffic stays on 127.0.0.1.
"""

import argparse
import http.client
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Dict, List, Tuple

import mavo_edge

CLOCK = os.sysconf("SC_CLK_TCK")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def cpu_seconds(pid: int) -> float:
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK


def peak_mb(pid: int) -> float:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def report_line(seed: str, units: int) -> str:
    digests = mavo_edge.expected_digests(seed, units, threads=1)
    return json.dumps({"xor_value": digests.xor_value, "sum_value": digests.sum_value, "gpu_name": "Simulated GPU",
                       "gpu_uuid": "00000000:01:00.0", "duration_ms": 5, "units": units}, separators=(",", ":"))


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__)
    options.add_argument("--database", required=True)
    options.add_argument("--coordinators", type=int, default=1)
    options.add_argument("--units", type=int, default=10000)
    options.add_argument("--machines", type=int, default=200)
    options.add_argument("--gpus", type=int, default=8)
    options.add_argument("--seconds", type=float, default=20)
    options.add_argument("--threads", type=int, default=8)
    args = options.parse_args()
    folder = tempfile.mkdtemp()
    command = [sys.executable, "-m", "mavo_edge.coordinator"]
    tokens = [subprocess.run(command + ["enroll", "--database", args.database, f"sim-{n}"], cwd=folder, check=True,
                             capture_output=True, text=True).stdout.strip() for n in range(args.machines)]
    ports = [free_port() for _ in range(args.coordinators)]
    servers = [subprocess.Popen(command + ["serve", "--database", args.database, "--listen", f"127.0.0.1:{port}",
                                           "--units", str(args.units), "--interval", "1", "--deadline", "600"],
                                cwd=folder) for port in ports]
    time.sleep(4)
    latencies: Dict[str, List[float]] = {"POST /v1/rounds": [], "PUT /v1/checks": []}
    verdicts: Dict[str, int] = {}
    lock = threading.Lock()
    gpus = json.dumps({"gpus": [{"slot": slot, "bus_id": f"00000000:{slot + 1:02x}:00.0", "name": "Simulated GPU"}
                                for slot in range(args.gpus)]})
    local = threading.local()

    def connection(index: int) -> http.client.HTTPConnection:
        if not hasattr(local, "connections"):
            local.connections = [http.client.HTTPConnection("127.0.0.1", port, timeout=600) for port in ports]
        return local.connections[index % len(ports)]  # type: ignore[no-any-return]

    def timed(name: str, index: int, method: str, path: str, body: str, token: str) -> Tuple[int, bytes]:
        start = time.perf_counter()
        connection(index).request(method, path, body, {"Authorization": f"Bearer {token}",
                                                       "Content-Type": "application/json"})
        response = connection(index).getresponse()
        data = response.read()
        with lock:
            latencies[name].append(time.perf_counter() - start)
        return response.status, data

    def ask(number: int) -> List[Tuple[int, str, Dict[str, object]]]:
        status, data = timed("POST /v1/rounds", number, "POST", "/v1/rounds", gpus, tokens[number])
        return [(number, tokens[number], check) for check in json.loads(data)["checks"]] if status == 201 else []

    def answer(item: Tuple[int, str, Dict[str, object]]) -> Tuple[int, str, str, str]:
        number, token, check = item
        body = json.dumps({"exit_status": 0, "stdout": report_line(str(check["seed"]), int(str(check["units"]))) + "\n",
                           "stderr": ""})
        return number, token, str(check["id"]), body

    def put(item: Tuple[int, str, str, str]) -> None:
        number, token, check_id, body = item
        # Each answer through the other coordinator, when there are two.
        status, data = timed("PUT /v1/checks", number + 1, "PUT", f"/v1/checks/{check_id}", body, token)
        verdict = json.loads(data).get("verdict", str(status))
        with lock:
            verdicts[verdict] = verdicts.get(verdict, 0) + 1

    # Rounds: every machine asks, the answers are computed (untimed: the load's own digests stay off
    # the coordinator's cores), then every answer is put. Only the asking and the putting are timed.
    cpu, elapsed = 0.0, 0.0
    with ThreadPoolExecutor(args.threads) as pool:
        while elapsed < args.seconds:
            time.sleep(1.05)  # the coordinator's --interval
            before, began = [cpu_seconds(server.pid) for server in servers], time.monotonic()
            issued = [item for items in pool.map(ask, range(args.machines)) for item in items]
            cpu += sum(cpu_seconds(server.pid) - b for server, b in zip(servers, before))
            elapsed += time.monotonic() - began
            answers = list(pool.map(answer, issued))
            before, began = [cpu_seconds(server.pid) for server in servers], time.monotonic()
            list(pool.map(put, answers))
            cpu += sum(cpu_seconds(server.pid) - b for server, b in zip(servers, before))
            elapsed += time.monotonic() - began
    memory = [peak_mb(server.pid) for server in servers]
    for server in servers:
        server.send_signal(signal.SIGTERM)
        server.wait()
    seed = mavo_edge.new_seed()
    line = report_line(seed, args.units)
    runs = 20
    start = time.process_time()
    for _ in range(runs):
        mavo_edge.check_report(line, seed, args.units)
    verifier = (time.process_time() - start) / runs
    checks = verdicts.get("passed", 0)
    print(f"database {args.database.split(':')[0]}, {args.coordinators} coordinator(s), {args.units} units, "
          f"{args.machines} machines x {args.gpus} GPUs, {args.threads} load threads, {elapsed:.1f} s timed")
    print(f"  checks judged: {checks} ({checks / elapsed:.0f}/s); verdicts {verdicts}")
    for name, values in latencies.items():
        if values:
            values.sort()
            print(f"  {name}: p50 {statistics.median(values) * 1000:.1f} ms, "
                  f"p99 {values[int(len(values) * 0.99) - 1] * 1000:.1f} ms ({len(values)} requests)")
    if checks:
        print(f"  coordinator CPU per check {cpu / checks * 1000:.2f} ms; the verifier's own for the same report "
              f"{verifier * 1000:.2f} ms (ratio {cpu / checks / verifier:.2f}); peak memory "
              + ", ".join(f"{mb:.0f} MB" for mb in memory))


if __name__ == "__main__":
    main()
