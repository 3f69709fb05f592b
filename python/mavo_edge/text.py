"""What machines and Slurm say, made safe to show: a machine's words are data, never acted on."""

from typing import List

#: The longest drain reason written to Slurm.
REASON_CHARACTERS = 120


def printable(text: str) -> str:
    """text with every character that a terminal or Slurm would act on (controls, escapes, line
    and format characters) shown as a Python escape: what a machine says is never obeyed."""
    return "".join(character if character.isprintable() else character.encode("unicode_escape").decode("ascii")
                   for character in text)


def lines(text: str) -> List[str]:
    """text split at LF alone: a CR, U+2028 or U+0085 inside a node's words is part of its line."""
    parts = text.split("\n")
    return parts[:-1] if parts[-1] == "" else parts


def last_line(output: bytes) -> str:
    """The last line of output that is not blank, decoded, its CR cut off."""
    found = [line for line in output.split(b"\n") if line.strip()]
    return found[-1].rstrip(b"\r").decode("utf-8", "replace") if found else ""


def drain_reason(why: str) -> str:
    """A node's drain reason: "mavo-edge: " and why, escaped, cut to REASON_CHARACTERS."""
    reason = printable(f"mavo-edge: {why}")
    return reason if len(reason) <= REASON_CHARACTERS else reason[:REASON_CHARACTERS - 3] + "..."
