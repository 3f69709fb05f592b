"""The protocol's bodies, as FastAPI reads and documents them. Everything an agent sends is
untrusted: strict types (no "1" for 1, no true for 1), no unknown keys, bounded sizes, and texts
that the database can keep (no NUL, no lone surrogate)."""

from typing import List

from pydantic import AfterValidator, BaseModel, ConfigDict, Field, field_validator
from typing_extensions import Annotated

from ..records import SLOTS
from ..verdicts import STDERR_BYTES

#: The largest request body read, in bytes: a report line is a few hundred.
BODY_LIMIT = 256 * 1024
#: The most GPUs one round may list.
MAX_GPUS = 64
_STRICT = ConfigDict(extra="forbid", strict=True)


def _keepable(text: str) -> str:
    if "\0" in text:
        raise ValueError("holds a NUL character")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("holds a lone surrogate") from None
    return text


Text = Annotated[str, AfterValidator(_keepable)]


class Gpu(BaseModel):
    """One GPU as the machine's nvidia-smi lists it."""

    model_config = _STRICT
    slot: int = Field(ge=0, lt=SLOTS, description="nvidia-smi's index, in PCI bus order")
    bus_id: Text = Field(max_length=256)
    name: Text = Field(max_length=256)


class RoundRequest(BaseModel):
    model_config = _STRICT
    gpus: List[Gpu] = Field(max_length=MAX_GPUS)

    @field_validator("gpus")
    @classmethod
    def _slots_once(cls, gpus: List[Gpu]) -> List[Gpu]:
        if len({gpu.slot for gpu in gpus}) != len(gpus):
            raise ValueError("a slot is listed twice")
        return gpus


class IssuedCheck(BaseModel):
    id: str = Field(description="the check's id, for PUT /v1/checks/{id}")
    slot: int
    seed: str = Field(description="64 hex digits, fresh, for this GPU of this machine alone")
    units: int
    deadline: str = Field(description="RFC 3339: the answer must arrive by then")


class RoundAnswer(BaseModel):
    checks: List[IssuedCheck]
    next_round_seconds: int = Field(description="ask for the next round after this many seconds, not before")


class CheckAnswer(BaseModel):
    """The helper's run on the machine: what it printed, and its status (timeout's 124 when it
    outlived its limit)."""

    model_config = _STRICT
    exit_status: int = Field(ge=0, le=255)
    stdout: Text = Field(max_length=128 * 1024)
    stderr: Text = Field(max_length=STDERR_BYTES, description=f"at most {STDERR_BYTES} bytes as UTF-8")

    @field_validator("stderr")
    @classmethod
    def _stderr_bytes(cls, stderr: str) -> str:
        if len(stderr.encode("utf-8")) > STDERR_BYTES:
            raise ValueError(f"longer than {STDERR_BYTES} bytes")
        return stderr


class Verdict(BaseModel):
    verdict: str = Field(description="as in the records of docs/fleet.md")
    detail: str


class Problem(BaseModel):
    detail: str = Field(description="why, in one line")
