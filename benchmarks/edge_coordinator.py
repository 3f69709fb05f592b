"""Benchmark (not in CI) of mavo-edge-coordinator: one load process speaking the protocol for
many simulated machines (answers computed with the package) against one or two coordinator
processes on SQLite or PostgreSQL. Prints checks per second, p50/p99 of each request, the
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
    stop_at = time.monotonic() + args.seconds
    gpus = {"gpus": [{"slot": slot, "bus_id": f"00000000:{slot + 1:02x}:00.0", "name": "Simulated GPU"}
                     for slot in range(args.gpus)]}

    def load(worker: int) -> None:
        connections = [http.client.HTTPConnection("127.0.0.1", port, timeout=120) for port in ports]
        mine = tokens[worker::args.threads]
        turn = 0
        while time.monotonic() < stop_at:
            token = mine[turn % len(mine)]
            turn += 1
            headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
            connection = connections[turn % len(connections)]
            start = time.perf_counter()
            connection.request("POST", "/v1/rounds", json.dumps(gpus), headers)
            response = connection.getresponse()
            body = response.read()
            with lock:
                latencies["POST /v1/rounds"].append(time.perf_counter() - start)
            if response.status != 201:
                time.sleep(0.05)
                continue
            for check in json.loads(body)["checks"]:
                answer = json.dumps({"exit_status": 0, "stdout": report_line(check["seed"], check["units"]) + "\n",
                                     "stderr": ""})
                # Each answer through the other coordinator, when there are two.
                connection = connections[(turn + 1) % len(connections)]
                start = time.perf_counter()
                connection.request("PUT", f"/v1/checks/{check['id']}", answer, headers)
                response = connection.getresponse()
                verdict = json.loads(response.read()).get("verdict", str(response.status))
                with lock:
                    latencies["PUT /v1/checks"].append(time.perf_counter() - start)
                    verdicts[verdict] = verdicts.get(verdict, 0) + 1

    cpu_before = [cpu_seconds(server.pid) for server in servers]
    began = time.monotonic()
    workers = [threading.Thread(target=load, args=(n,)) for n in range(args.threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    elapsed = time.monotonic() - began
    cpu = sum(cpu_seconds(server.pid) - before for server, before in zip(servers, cpu_before))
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
          f"{args.machines} machines x {args.gpus} GPUs, {args.threads} load threads, {elapsed:.1f} s")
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
