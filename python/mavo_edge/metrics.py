"""The latest record of every GPU and every machine as Prometheus metrics, in the text format that
node_exporter's textfile collector reads. Verdicts clear: a GPU's series show its latest check only.
Labels name the GPU (machine, slot, bus id, name, engine) and never a seed, a detail or a time, so
each series lives as long as its GPU. Needs prometheus_client (the package's extra "metrics")."""

from typing import Dict, List, Optional, Sequence, Tuple

from prometheus_client import CollectorRegistry, generate_latest, write_to_textfile
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.registry import Collector

from .records import VERDICTS, Record, in_time_order, seconds
from .summary import gpu_changes, identity
from .text import printable

GPU_LABELS = ["machine", "slot", "bus_id", "gpu_name", "engine"]
GPU_VERDICTS = [verdict for verdict in VERDICTS if verdict != "skipped"]


def families(records: Sequence[Record]) -> List[Metric]:
    """The metrics of the records, whatever their order and engines."""
    latest: Dict[Tuple[str, int], Record] = {}
    names: Dict[Tuple[str, int], Tuple[str, str]] = {}  # the slot's GPU, as its latest trusted report gave it
    reached: Dict[Tuple[str, int], float] = {}  # its latest check that reached it, or its first try
    machines: Dict[str, Record] = {}  # each machine's latest record
    as_a_whole: Dict[str, Record] = {}  # its latest record not of one GPU: skipped, unreached
    machine_checked: Dict[str, float] = {}
    first_seen: Dict[str, float] = {}
    counts = dict.fromkeys(VERDICTS, 0)
    ordered = in_time_order(records)
    for record in ordered:
        time = seconds(record.answered)
        counts[record.verdict] += 1
        machines[record.machine] = record
        first_seen.setdefault(record.machine, time)
        if record.task is None:
            as_a_whole[record.machine] = record
            continue
        key = (record.machine, record.task)
        latest[key] = record
        if record.report is not None and record.verdict != "duplicate":
            names[key] = identity(record)
        if record.verdict != "unreached":
            reached[key] = machine_checked[record.machine] = time
        reached.setdefault(key, time)

    def gauge(name: str, text: str, labels: List[str]) -> GaugeMetricFamily:
        return GaugeMetricFamily(name, text, labels=labels)

    passed = gauge("mavo_edge_gpu_check_passed", "1 when the GPU's latest check passed, else 0", GPU_LABELS)
    verdict = gauge("mavo_edge_gpu_check_verdict", "1 for the verdict of the GPU's latest check, 0 for the others",
                    GPU_LABELS + ["verdict"])
    answered = gauge("mavo_edge_gpu_check_timestamp_seconds", "When the GPU's latest check was answered", GPU_LABELS)
    duration = gauge("mavo_edge_gpu_check_duration_seconds", "The GPU phase of the latest check, as its report gives it",
                     GPU_LABELS)
    last = gauge("mavo_edge_gpu_last_checked_timestamp_seconds",
                 "When a check last reached the GPU (when it was first tried, if none has)", GPU_LABELS)
    changed = gauge("mavo_edge_gpu_changed_timestamp_seconds",
                    "When the slot's report last named another GPU (bus id or name) than before",
                    GPU_LABELS + ["previous_bus_id", "previous_gpu_name"])
    gpu_families = [passed, verdict, answered, duration, last]
    labels: Dict[Tuple[str, int], List[str]] = {}
    for key, record in sorted(latest.items()):
        labels[key] = [printable(text) for text in (record.machine, str(record.task), *names.get(key, ("", "")),
                                                    record.engine)]
        passed.add_metric(labels[key], record.verdict == "passed")
        for name in GPU_VERDICTS:
            verdict.add_metric(labels[key] + [name], name == record.verdict)
        answered.add_metric(labels[key], seconds(record.answered))
        if record.report is not None:
            duration.add_metric(labels[key], record.report["duration_ms"] / 1000)
        last.add_metric(labels[key], reached[key])
    latest_changes = {(change.machine, change.task): change for change in gpu_changes(ordered)}
    for key, change in sorted(latest_changes.items()):
        changed.add_metric(labels[key] + [printable(text) for text in identity(change.before)],
                           seconds(change.after.answered))

    machine_labels = ["machine", "engine"]
    checked = gauge("mavo_edge_machine_checked",
                    "1 when the machine's GPUs were checked after it was last skipped or not reached", machine_labels)
    skipped = gauge("mavo_edge_machine_skipped", "1 when the machine was skipped after its GPUs were last checked",
                    machine_labels)
    machine_last = gauge("mavo_edge_machine_last_checked_timestamp_seconds",
                         "When a check last reached a GPU of the machine (when it first appeared, if none has)",
                         machine_labels)
    for machine, record in sorted(machines.items()):
        values = [printable(machine), record.engine]
        whole: Optional[Record] = as_a_whole.get(machine)
        was_checked = machine in machine_checked and (whole is None or
                                                      machine_checked[machine] >= seconds(whole.answered))
        checked.add_metric(values, was_checked)
        skipped.add_metric(values, not was_checked and whole is not None and whole.verdict == "skipped")
        machine_last.add_metric(values, machine_checked.get(machine, first_seen[machine]))

    checks = CounterMetricFamily("mavo_edge_checks", "Records read, by verdict", labels=["verdict"])
    for name, count in counts.items():
        checks.add_metric([name], count)
    return gpu_families + [changed, checked, skipped, machine_last, checks]


class _Records(Collector):
    """The records' metrics for a registry."""

    def __init__(self, records: Sequence[Record]):
        self.records = records

    def collect(self) -> List[Metric]:
        return families(self.records)


def registry_of(records: Sequence[Record]) -> CollectorRegistry:
    registry = CollectorRegistry()
    registry.register(_Records(records))
    return registry


def exposition(records: Sequence[Record]) -> bytes:
    """The records' metrics in Prometheus' text format, without timestamps."""
    return generate_latest(registry_of(records))


def write_textfile(path: str, records: Sequence[Record]) -> None:
    """The records' metrics to path, whole: written beside it, then renamed over it, so a scrape
    never reads half a file."""
    write_to_textfile(path, registry_of(records))
