"""Drains, each started as soon as its node's GPUs are judged and carried out beside the loop: only
a node's own evidence drains it."""

from typing import Dict, List, Sequence, Tuple

from ..records import Record
from ..text import drain_reason
from ..verdicts import EVIDENCE
from .commands import Background


class Drains:
    def __init__(self) -> None:
        self.running: Dict[str, Tuple[Background, str]] = {}
        self.drained: List[Tuple[str, str]] = []  # node, reason
        self.refused: List[Tuple[str, str]] = []  # node, Slurm's words

    def judge(self, records: Sequence[Record]) -> None:
        """Drains the node of the records when a GPU's own answer shows a fault (the first such
        GPU's verdict and detail as the reason)."""
        fault = next((record for record in records if record.verdict in EVIDENCE), None)
        if fault is None or fault.machine in self.running:
            return
        reason = drain_reason(f"{fault.verdict}: {fault.detail}")
        command = ["scontrol", "update", f"NodeName={fault.machine}", "State=DRAIN", f"Reason={reason}"]
        self.running[fault.machine] = (Background(command), reason)

    def poll(self) -> bool:
        """Takes the drains that ended; True while some still run."""
        for node, (command, reason) in list(self.running.items()):
            if command.done():
                del self.running[node]
                if command.error:
                    self.refused.append((node, str(command.error)))
                else:
                    self.drained.append((node, reason))
        return bool(self.running)
