"""What serve was told: the checks' size, how often machines check in and how long they have."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Settings:
    #: Units of every check issued.
    units: int = 100000000
    #: Seconds between two rounds of one machine.
    interval: int = 3600
    #: Seconds a machine has to answer a check.
    deadline: int = 120
