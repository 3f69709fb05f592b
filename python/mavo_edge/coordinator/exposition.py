"""/metrics: mavo_edge.metrics' families of the latest records, as `mavo-edge-fleet metrics` gives
them for a records file, with mavo_edge_checks_total counted by the database over every check."""

from typing import List

from prometheus_client import CollectorRegistry, generate_latest
from prometheus_client.core import CounterMetricFamily, Metric
from prometheus_client.registry import Collector

from ..metrics import families
from ..records import VERDICTS
from .views import Latest


class _Latest(Collector):
    def __init__(self, latest: Latest):
        self.latest = latest

    def collect(self) -> List[Metric]:
        found = families(self.latest.records)
        counter = found.pop()
        assert counter.name == "mavo_edge_checks"
        checks = CounterMetricFamily(counter.name, counter.documentation, labels=["verdict"])
        for verdict in VERDICTS:
            checks.add_metric([verdict], self.latest.counts.get(verdict, 0))
        return found + [checks]


def exposition(latest: Latest) -> bytes:
    registry = CollectorRegistry()
    registry.register(_Latest(latest))
    return generate_latest(registry)
