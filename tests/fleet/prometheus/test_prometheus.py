"""mavo-edge-fleet metrics and the shipped alert rules against Debian's Prometheus: promtool checks
the metrics and the rules (its unit tests in alerts_test.yml), and a real node_exporter and
Prometheus, started here, page a failing GPU and clear it. The records of each row are split over
two files, written newest first, as engines that interleave would leave them. Run by
tests/fleet/run.sh."""
import json
import subprocess
import sys
import time
import urllib.request
from datetime import datetime, timezone
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "slurm"))
from cluster import free_ports  # noqa: E402

HERE = Path(__file__).resolve().parent
RULES = HERE.parents[2] / "packaging" / "prometheus" / "mavo-edge-alerts.yml"
START = datetime(2026, 12, 13, 8, tzinfo=timezone.utc).timestamp()
A, B = "0000:01:00.0", "0000:02:00.0"


def record(machine, task, verdict, minutes, bus=A, name="NVIDIA H100", engine="slurm"):
    stamp = datetime.fromtimestamp(START + 60 * minutes, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    report = None if verdict not in ("passed", "mismatch", "duplicate") else {
        "xor_value": "0" * 16, "sum_value": "0" * 16, "gpu_name": name, "gpu_uuid": bus, "duration_ms": 250,
        "units": 3}
    return {"schema": 2, "engine": engine, "machine": machine, "task": task, "seed": None, "units": 3,
            "issued": stamp, "answered": stamp, "exit_status": 0, "stderr": "", "verdict": verdict, "detail": "",
            "report": report}


def gpu(machine="m", slot="0", **more):
    return {"machine": machine, "slot": slot, **more}


# records; then samples expected: (name, labels it has, value; None: no such sample); a summary line
ROWS = {
    "a verdict clears": ([record("m", 0, "passed", 0), record("m", 0, "mismatch", 60), record("m", 0, "passed", 120)], [
        ("mavo_edge_gpu_check_passed", gpu(bus_id=A, gpu_name="NVIDIA H100", engine="slurm"), 1),
        ("mavo_edge_gpu_check_verdict", gpu(verdict="mismatch"), 0),
        ("mavo_edge_gpu_check_verdict", gpu(verdict="passed"), 1),
        ("mavo_edge_gpu_check_timestamp_seconds", gpu(), START + 7200),
        ("mavo_edge_gpu_check_duration_seconds", gpu(), 0.25),
        ("mavo_edge_checks_total", {"verdict": "passed"}, 2), ("mavo_edge_checks_total", {"verdict": "mismatch"}, 1),
        ("mavo_edge_checks_total", {"verdict": "skipped"}, 0)], None),
    "a failure keeps its GPU's labels": ([record("m", 0, "passed", 0), record("m", 0, "failed", 60)], [
        ("mavo_edge_gpu_check_passed", gpu(bus_id=A, gpu_name="NVIDIA H100"), 0),
        ("mavo_edge_gpu_check_verdict", gpu(verdict="failed", bus_id=A), 1),
        ("mavo_edge_gpu_check_duration_seconds", gpu(), None)], None),
    "not reached since": ([record("m", 0, "passed", 0), record("m", 0, "unreached", 60)], [
        ("mavo_edge_gpu_check_verdict", gpu(verdict="unreached"), 1),
        ("mavo_edge_gpu_check_timestamp_seconds", gpu(), START + 3600),
        ("mavo_edge_gpu_last_checked_timestamp_seconds", gpu(), START),
        ("mavo_edge_machine_last_checked_timestamp_seconds", {"machine": "m"}, START)], None),
    "a card swapped": ([record("m", 0, "passed", 0, name="NVIDIA A40"), record("m", 0, "failed", 30),
                        record("m", 0, "passed", 60, name="NVIDIA A100", engine="ansible")], [
        ("mavo_edge_gpu_changed_timestamp_seconds", gpu(bus_id=A, gpu_name="NVIDIA A100", engine="ansible",
                                                        previous_bus_id=A, previous_gpu_name="NVIDIA A40"), START + 3600),
        ("mavo_edge_gpu_check_passed", gpu(gpu_name="NVIDIA A40"), None)],
        "  m GPU 0: 0000:01:00.0 (NVIDIA A40) -> 0000:01:00.0 (NVIDIA A100) at 2026-12-13T09:00:00.000Z"),
    "a duplicate names no GPU": ([record("m", 0, "passed", 0), record("m", 0, "duplicate", 60, bus=B)], [
        ("mavo_edge_gpu_check_verdict", gpu(verdict="duplicate", bus_id=A), 1),
        ("mavo_edge_gpu_changed_timestamp_seconds", gpu(), None)], None),
    "machines skipped": ([record("m", 0, "passed", 0), record("m", None, "skipped", 60),
                          record("n", None, "skipped", 30), record("n", None, "skipped", 90),
                          record("o", None, "skipped", 0), record("o", 0, "passed", 60)], [
        ("mavo_edge_machine_checked", {"machine": "m"}, 0), ("mavo_edge_machine_skipped", {"machine": "m"}, 1),
        ("mavo_edge_machine_checked", {"machine": "o"}, 1), ("mavo_edge_machine_skipped", {"machine": "o"}, 0),
        ("mavo_edge_gpu_check_passed", gpu(), 1),
        ("mavo_edge_machine_last_checked_timestamp_seconds", {"machine": "m"}, START),
        ("mavo_edge_machine_last_checked_timestamp_seconds", {"machine": "n"}, START + 1800)], None),
    "what machines say, escaped": ([record("m\x1b[2J", 0, "passed", 0, name='A "q"\\\n')], [
        ("mavo_edge_gpu_check_passed", gpu(machine="m\\x1b[2J", gpu_name='A "q"\\\\n'), 1)], None),
}


def fleet(*arguments):
    return subprocess.run([sys.executable, "-m", "mavo_edge.fleet", *arguments], capture_output=True, text=True)


def write_records(folder, records):
    """The records over two files, newest first; their paths."""
    files = [folder / "first.jsonl", folder / "second.jsonl"]
    for index, path in enumerate(files):
        path.write_text("".join(json.dumps(line) + "\n" for line in reversed(records[index::2])))
    return [str(path) for path in files]


def promtool(*arguments, stdin=None):
    return subprocess.run(["promtool", *arguments], input=stdin, capture_output=True, text=True, cwd=HERE)


@pytest.mark.parametrize("records, expected, said", ROWS.values(), ids=list(ROWS))
def test_metrics_of_records(tmp_path, records, expected, said):
    files = write_records(tmp_path, records)
    ran = fleet("metrics", "--textfile", str(tmp_path / "fleet.prom"), *files)
    assert (ran.returncode, ran.stdout, ran.stderr) == (0, "", "")
    text = (tmp_path / "fleet.prom").read_text()
    assert [path.name for path in tmp_path.iterdir() if path.suffix not in (".jsonl",)] == ["fleet.prom"]
    checked = promtool("check", "metrics", stdin=text)
    assert checked.returncode == 0 and checked.stdout + checked.stderr == "", checked.stderr
    samples = [sample for family in text_string_to_metric_families(text) for sample in family.samples]
    for name, labels, value in expected:
        found = [sample.value for sample in samples
                 if sample.name == name and labels.items() <= sample.labels.items()]
        assert found == ([] if value is None else [value]), (name, labels, text)
    assert all(" " not in line.rsplit("} ", 1)[1] for line in text.splitlines() if line[0] != "#")  # no timestamps
    summary = fleet("summary", *files).stdout
    assert (said in summary.splitlines()) if said else "GPUs changed" not in summary, summary


def test_the_rules():
    checked = promtool("check", "rules", str(RULES))
    assert checked.returncode == 0 and "SUCCESS: 4 rules found" in checked.stdout, checked.stdout + checked.stderr
    tested = promtool("test", "rules", "alerts_test.yml")
    assert tested.returncode == 0 and "SUCCESS" in tested.stdout, tested.stdout + tested.stderr


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as answer:
        return answer.read().decode()


def until(what, condition, seconds=60):
    deadline = time.monotonic() + seconds
    while True:
        try:
            found = condition()
            if found:
                return found
        except OSError:
            pass
        assert time.monotonic() < deadline, f"{what}: not within {seconds} s"
        time.sleep(0.5)


def test_a_failing_gpu_pages_and_clears(tmp_path):
    """Records -> mavo-edge-fleet metrics -> node_exporter's textfile collector -> Prometheus with
    the shipped rules -> the alert through Prometheus' HTTP API, then cleared by a passing record."""
    (tmp_path / "textfiles").mkdir()
    exporter_port, prometheus_port = free_ports(2)
    (tmp_path / "prometheus.yml").write_text(json.dumps({
        "global": {"scrape_interval": "1s", "evaluation_interval": "1s"}, "rule_files": [str(RULES)],
        "scrape_configs": [{"job_name": "node", "static_configs": [{"targets": [f"127.0.0.1:{exporter_port}"]}]}]}))
    now = (time.time() - START) / 60
    records = [record("gpu07", 0, "passed", now - 1), record("gpu07", 1, "mismatch", now - 1, bus=B)]
    files = write_records(tmp_path, records)
    assert fleet("metrics", "--textfile", str(tmp_path / "textfiles" / "fleet.prom"), *files).returncode == 0
    daemons = [subprocess.Popen(["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{exporter_port}",
                                 "--collector.disable-defaults", "--collector.textfile",
                                 f"--collector.textfile.directory={tmp_path / 'textfiles'}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        daemons.append(subprocess.Popen(["prometheus", f"--config.file={tmp_path / 'prometheus.yml'}",
                                         f"--storage.tsdb.path={tmp_path / 'data'}",
                                         f"--web.listen-address=127.0.0.1:{prometheus_port}"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        scraped = until("node_exporter", lambda: get(exporter_port, "/metrics"))
        assert 'mavo_edge_gpu_check_verdict{bus_id="0000:02:00.0",engine="slurm",gpu_name="NVIDIA H100",' \
               'machine="gpu07",slot="1",verdict="mismatch"} 1' in scraped
        assert "node_textfile_scrape_error 0" in scraped

        def alerts():
            return json.loads(get(prometheus_port, "/api/v1/alerts"))["data"]["alerts"]
        firing = until("the alert", lambda: [alert for alert in alerts() if alert["state"] == "firing"])
        assert [(alert["labels"]["alertname"], alert["labels"]["machine"], alert["labels"]["slot"],
                 alert["annotations"]["summary"]) for alert in firing] == [
            ("MavoEdgeGpuCheckFailed", "gpu07", "1", "GPU 1 (0000:02:00.0, NVIDIA H100) of gpu07: mismatch")]
        records.append(record("gpu07", 1, "passed", (time.time() - START) / 60, bus=B))
        files = write_records(tmp_path, records)
        assert fleet("metrics", "--textfile", str(tmp_path / "textfiles" / "fleet.prom"), *files).returncode == 0
        until("the alert resolved", lambda: alerts() == [])
    finally:
        for daemon in daemons:
            daemon.terminate()
            daemon.wait(30)
