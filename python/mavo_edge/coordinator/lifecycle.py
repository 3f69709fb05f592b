"""A check's life, as a state machine: issued, then judged (its report came by the deadline) or
unreached (none did). Nothing leaves judged or unreached, so no check is judged twice: every
change of state in the database is conditional on the state it leaves."""

import enum
from dataclasses import dataclass
from typing import Dict, FrozenSet, Optional


class State(str, enum.Enum):
    ISSUED = "issued"
    JUDGED = "judged"
    UNREACHED = "unreached"


#: The only changes of state there are.
TRANSITIONS: Dict[State, FrozenSet[State]] = {
    State.ISSUED: frozenset({State.JUDGED, State.UNREACHED}),
    State.JUDGED: frozenset(),
    State.UNREACHED: frozenset(),
}


def allowed(before: State, after: State) -> bool:
    return after in TRANSITIONS[before]


@dataclass(frozen=True)
class Answer:
    """What the agent put for a check: the helper's exit status and its two streams."""

    exit_status: int
    stdout: str
    stderr: str


class Decision(enum.Enum):
    JUDGE = "judge"  # issued and in time: judge it now
    REPEAT = "repeat"  # the same answer again: the same verdict again
    CONFLICT = "conflict"  # another answer for a judged check: 409
    GONE = "gone"  # past its deadline, or already unreached: 410


def on_answer(state: State, stored: Optional[Answer], answer: Answer, arrived: float, deadline: float) -> Decision:
    """What an answer that arrived at `arrived` does to a check in `state` (stored: the answer it
    was judged on, if judged)."""
    if state is State.JUDGED:
        return Decision.REPEAT if stored == answer else Decision.CONFLICT
    if state is State.UNREACHED or arrived > deadline:
        return Decision.GONE
    return Decision.JUDGE
