"""mavo-edge-coordinator: the service that edge machines' agents check in with.

    mavo-edge-coordinator serve [--database URL] [--listen HOST:PORT] [--units N] [--interval SECONDS]
                                [--deadline SECONDS] [--tls-cert FILE --tls-key FILE]
    mavo-edge-coordinator enroll [--database URL] NAME
    mavo-edge-coordinator revoke [--database URL] NAME
    mavo-edge-coordinator records [--database URL] [--since TIME]

The database is sqlite:///mavo-edge-coordinator.db (in the current folder) unless --database
names another, e.g. postgresql://user@host/db. Exit status: 0 done; 1 a failure (named on standard
error); 2 a usage error.
"""

import argparse
import sys
from typing import List, Optional, Sequence, Tuple

from sqlalchemy import Engine
from sqlalchemy.exc import SQLAlchemyError

from .. import MAX_UNITS, __version__
from ..fleet import in_range
from ..records import seconds
from ..text import printable
from . import machines, views
from .database import DEFAULT_URL, engine_for, upgrade
from .settings import Settings
from .sweep import sweep


def listen_address(text: str) -> Tuple[str, int]:
    host, _, port = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError(f"--listen must be HOST:PORT, not {text!r}")
    return host, int(port)


def rfc3339(text: str) -> str:
    try:
        seconds(text)
    except (ValueError, OverflowError):
        raise argparse.ArgumentTypeError(f"--since must be an RFC 3339 time such as 2026-12-13T08:00:00Z, "
                                         f"not {text!r}") from None
    return text


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="mavo-edge-coordinator", description=(__doc__ or "").split("\n")[0])
    top.add_argument("--version", action="version", version=f"mavo-edge-coordinator {__version__}")
    commands = top.add_subparsers(dest="command", required=True, metavar="{serve,enroll,revoke,records}")

    def command(name: str, text: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=text, description=text)
        sub.add_argument("--database", metavar="URL", default=DEFAULT_URL,
                         help=f"sqlite:///FILE or postgresql://... (default {DEFAULT_URL})")
        return sub

    serve = command("serve", "serve the agents, /metrics and the status page")
    serve.add_argument("--listen", type=listen_address, default=("127.0.0.1", 8600), metavar="HOST:PORT",
                       help="where to listen (default 127.0.0.1:8600)")
    serve.add_argument("--units", type=in_range("--units", 1, MAX_UNITS), default=100000000, metavar="N",
                       help="units a check (default 100000000)")
    serve.add_argument("--interval", type=in_range("--interval", 1, 7 * 86400), default=3600, metavar="SECONDS",
                       help="how often a machine is asked to check in (default 3600)")
    serve.add_argument("--deadline", type=in_range("--deadline", 5, 86400), default=120, metavar="SECONDS",
                       help="how long a machine has to answer a check (default 120)")
    serve.add_argument("--tls-cert", metavar="FILE", help="serve HTTPS with this certificate chain (PEM)")
    serve.add_argument("--tls-key", metavar="FILE", help="and this private key (PEM)")
    for name, text in (("enroll", "create a machine and print its token once"), ("revoke", "revoke its token")):
        command(name, text).add_argument("name", metavar="NAME", help="the machine's name")
    records = command("records", "every check as a record of docs/fleet.md, one JSON line each")
    records.add_argument("--since", type=rfc3339, metavar="TIME", help="those answered at or after TIME (RFC 3339)")
    return top


def _serve(options: argparse.Namespace, settings: Settings) -> int:
    import uvicorn  # the service's own

    from .app import asgi

    host, port = options.listen
    engine = engine_for(options.database)
    upgrade(engine)
    uvicorn.run(asgi(engine, settings), host=host, port=port, ssl_certfile=options.tls_cert,
                ssl_keyfile=options.tls_key, log_level="warning", timeout_keep_alive=30)
    return 0


def main(arguments: Optional[Sequence[str]] = None) -> int:
    usage = parser()
    options = usage.parse_args(arguments)
    if options.command == "serve" and (options.tls_cert is None) != (options.tls_key is None):
        usage.error("--tls-cert and --tls-key go together")
    if options.command in ("enroll", "revoke") and (not options.name or not options.name.isprintable()
                                                    or len(options.name) > 253):
        usage.error(f"NAME must be 1 to 253 printable characters, not {printable(options.name)!r}")
    try:
        if options.command == "serve":
            return _serve(options, Settings(options.units, options.interval, options.deadline))
        engine = engine_for(options.database)
        upgrade(engine)
        return _run(engine, options)
    except SQLAlchemyError as error:
        print(f"mavo-edge-coordinator: the database: {printable(str(error).splitlines()[0])}", file=sys.stderr)
        return 1
    except ValueError as error:
        print(f"mavo-edge-coordinator: {printable(str(error))}", file=sys.stderr)
        return 1


def _run(engine: Engine, options: argparse.Namespace) -> int:
    """enroll, revoke or records."""
    if options.command == "enroll":
        try:
            print(machines.enroll(engine, options.name))
        except machines.NameTaken:
            print(f"mavo-edge-coordinator: {printable(options.name)} is enrolled already", file=sys.stderr)
            return 1
        return 0
    if options.command == "revoke":
        if not machines.revoke(engine, options.name):
            print(f"mavo-edge-coordinator: no machine named {printable(options.name)}", file=sys.stderr)
            return 1
        return 0
    while sweep(engine):
        pass
    lines: List[str] = []
    for line in views.records(engine, options.since):
        lines.append(line)
        if len(lines) >= 1000:
            sys.stdout.write("".join(f"{line}\n" for line in lines))
            lines.clear()
    sys.stdout.write("".join(f"{line}\n" for line in lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
