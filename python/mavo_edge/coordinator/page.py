"""The status page: every machine, its GPUs' latest verdicts and when, failures first. Server-made
HTML with every text escaped: a machine's or a GPU's name is shown, never run."""

from html import escape
from typing import Dict, List, Tuple

from .. import __version__
from ..records import Record
from .views import Latest

_STYLE = """body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}
td,th{border:1px solid #ccc;padding:.25em .6em;text-align:left}
.bad{background:#fdd}.stale{background:#ffd}.good{background:#dfd}"""


def _gpu_rows(records: List[Record]) -> Dict[str, List[Record]]:
    """Each machine's GPUs' latest records (the latest that reached it is not shown)."""
    newest: Dict[Tuple[str, int], Record] = {}
    for record in records:
        if record.task is None:
            continue
        key = (record.machine, record.task)
        if key not in newest or record.answered >= newest[key].answered:  # the later given wins a tie
            newest[key] = record
    machines: Dict[str, List[Record]] = {}
    for (machine, _slot), record in sorted(newest.items()):
        machines.setdefault(machine, []).append(record)
    return machines


def _rank(record: Record) -> int:
    return 2 if record.verdict == "passed" else 1 if record.verdict == "unreached" else 0


def render(latest: Latest) -> str:
    machines = _gpu_rows(latest.records)
    for name in latest.stale:
        machines.setdefault(name, [])
    order = sorted(machines, key=lambda name: (min([_rank(r) for r in machines[name]] + [2])
                                               - (name in latest.stale), name))
    rows = []
    for name in order:
        gpus = sorted(machines[name], key=lambda record: (_rank(record), record.task))
        if name in latest.stale:
            rows.append(f'<tr class="stale"><td>{escape(name)}</td><td colspan="4">stale: '
                        f'{escape(latest.stale[name])}</td></tr>')
        for record in gpus:
            report = record.report or {}
            kind = "good" if record.verdict == "passed" else "stale" if record.verdict == "unreached" else "bad"
            rows.append(f'<tr class="{kind}"><td>{escape(name)}</td><td>GPU {record.task}: '
                        f'{escape(str(report.get("gpu_name", "")))} {escape(str(report.get("gpu_uuid", "")))}</td>'
                        f'<td>{escape(record.verdict)}</td><td>{escape(record.answered)}</td>'
                        f'<td>{escape(record.detail)}</td></tr>')
    failing = sum(record.verdict != "passed" for gpus in machines.values() for record in gpus)
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>mavo-edge-coordinator</title><style>{_STYLE}</style></head><body>"
            f"<h1>mavo-edge-coordinator {escape(__version__)}</h1>"
            f"<p>{len(machines)} machines, {failing} GPUs not passed, {len(latest.stale)} machines stale.</p>"
            "<table><thead><tr><th>machine</th><th>GPU</th><th>verdict</th><th>answered</th><th>detail</th>"
            "</tr></thead><tbody>" + "".join(rows) + "</tbody></table></body></html>\n")
