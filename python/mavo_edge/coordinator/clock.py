"""Times as the database keeps them (seconds since the epoch) and as records and the protocol
give them (RFC 3339, UTC, milliseconds)."""

import time
from datetime import datetime, timezone


def now() -> float:
    return time.time()


def stamp(seconds: float) -> str:
    """RFC 3339 in UTC with milliseconds, as records.now() writes it."""
    return datetime.fromtimestamp(seconds, timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")
