"""mavo-edge-agent [--config FILE] [--coordinator URL] [--token-file FILE] [--ca-file FILE]
                  [--helper PATH] [--once]

Checks this machine's GPUs for the coordinator, every round it asks for, until stopped. --once
does one round: exit status 0 when every GPU passed, 1 when one did not (or its answer was not
acknowledged, or nvidia-smi could not list the GPUs), 3 when no round could be had (the coordinator
unreachable, untrusted or refusing); 2 is a usage or setting error."""

import argparse
import random
import signal
import sys
import time
from typing import Optional, Sequence

from .checkin import check_in, report
from .client import Client
from .config import DEFAULT_CONFIG, ConfigError, settings

#: How long --once waits for a coordinator that is away.
ONCE_PATIENCE = 600
#: The most the sleep between rounds is stretched, as a share of it: agents that started together
#: drift apart, and none comes early.
JITTER = 0.1


def parser() -> argparse.ArgumentParser:
    usage = argparse.ArgumentParser(prog="mavo-edge-agent", description=(__doc__ or "").split("\n\n")[1])
    usage.add_argument("--config", metavar="FILE", help=f"the config file (default {DEFAULT_CONFIG}, when it exists)")
    usage.add_argument("--coordinator", metavar="URL", help="the coordinator, https://HOST[:PORT]")
    usage.add_argument("--token-file", metavar="FILE", help="the file holding this machine's token (mode 600)")
    usage.add_argument("--ca-file", metavar="FILE", help="trust this CA (PEM) instead of the system's")
    usage.add_argument("--helper", metavar="PATH", help="the helper (default mavo-edge-gpu-helper on PATH)")
    usage.add_argument("--once", action="store_true", help="one round, then exit with its status")
    return usage


def main(arguments: Optional[Sequence[str]] = None) -> int:
    options = parser().parse_args(arguments)
    try:
        chosen = settings(options.config, {"coordinator": options.coordinator, "token_file": options.token_file,
                                           "ca_file": options.ca_file, "helper": options.helper})
    except ConfigError as error:
        print(f"mavo-edge-agent: {error}", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    client = Client(chosen.coordinator, chosen.token, chosen.ca_file)
    if options.once:
        outcome = check_in(client, chosen.helper, time.time() + ONCE_PATIENCE)
        report(outcome)
        return outcome.status
    while True:
        outcome = check_in(client, chosen.helper, None)
        report(outcome)
        pause = outcome.next_round if outcome.next_round is not None else 60.0
        time.sleep(pause * random.uniform(1.0, 1.0 + JITTER))


if __name__ == "__main__":
    sys.exit(main())
