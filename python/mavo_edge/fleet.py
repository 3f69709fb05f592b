"""Checks of a fleet's GPUs, whatever engine runs them (records: mavo_edge.records).

    mavo-edge-fleet slurm [--partition NAME] [--nodes HOSTLIST] [--account NAME] [--qos NAME]
                          [--reservation NAME] [--units N] [--helper PATH] [--timeout SECONDS]
                          [--drain] [--records FILE] [--dry-run]
    mavo-edge-fleet summary FILE...
    mavo-edge-fleet metrics [--textfile PATH] FILE...

The first checks every GPU of a Slurm cluster's nodes (see mavo_edge.slurm); the second prints the
summary of the records in the files (JSON Lines, as the engines write them; "-" reads standard
input); the third gives their latest verdicts as Prometheus metrics (see mavo_edge.metrics). Exit
status: 0 when every GPU checked passed (skipped machines aside; metrics: when written); 1 when one
did not, a Slurm command failed, or a file or line could not be read; 2 for a usage error; 3 when no
GPU was checked at all (slurm) or the files hold no record (summary); 128 plus the signal's number
when interrupted (slurm).
"""

import argparse
import sys
from typing import Optional, Sequence

from . import MAX_UNITS, __version__
from .records import read_records
from .summary import summary


def in_range(name: str, low: int, high: Optional[int] = None):  # type: ignore[no-untyped-def]
    """An argparse type: a whole number from low to high, refused in words that name the option."""
    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < low or (high is not None and value > high):
            raise argparse.ArgumentTypeError(f"{name} must be a whole number from {low} to {high}, not {text!r}"
                                             if high is not None else f"{name} must be a whole number of "
                                             f"{low} or more, not {text!r}")
        return value
    return convert


def prom_file(path: str) -> str:
    """An argparse type: a textfile node_exporter's textfile collector reads."""
    if not path.endswith(".prom"):
        raise argparse.ArgumentTypeError(f"must end in .prom, as node_exporter reads no other file: {path}")
    return path


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="mavo-edge-fleet", description=__doc__.split("\n\n")[2].replace("\n", " "))
    top.add_argument("--version", action="version", version=f"mavo-edge-fleet {__version__}")
    commands = top.add_subparsers(dest="command", required=True, metavar="{slurm,summary,metrics}")
    slurm = commands.add_parser(
        "slurm", help="check every GPU of every node of a Slurm cluster",
        description="Checks every GPU of the nodes, each with a seed of its own, in jobs of whole nodes side by "
                    "side, and verifies every report here as it arrives. Records on standard output (or appended "
                    "to --records), the summary on standard error.")
    slurm.add_argument("--partition", metavar="NAME", help="the nodes of this partition that have gpu GRES, run "
                                                           "in it (default: every such node, each in its own "
                                                           "partition)")
    slurm.add_argument("--nodes", metavar="HOSTLIST", help="these nodes only, e.g. gpu[01-16],dgx3")
    for name in ("account", "qos"):
        slurm.add_argument(f"--{name}", metavar="NAME", help=f"the jobs' {name}, as sbatch's --{name}")
    slurm.add_argument("--reservation", metavar="NAME", help="run the jobs in this reservation; its nodes (reserved "
                                                             "or in maintenance) are checked")
    slurm.add_argument("--units", type=in_range("--units", 1, MAX_UNITS), default=100000000, metavar="N",
                       help=f"units a check, 1 to {MAX_UNITS} (default 100000000)")
    slurm.add_argument("--helper", default="mavo-edge-gpu-helper", metavar="PATH",
                       help="the helper on the nodes (default: mavo-edge-gpu-helper on their PATH)")
    slurm.add_argument("--timeout", type=in_range("--timeout", 1), default=120, metavar="SECONDS",
                       help="the longest one helper may run on its node (default 120)")
    slurm.add_argument("--drain", action="store_true",
                       help="drain each node whose own answers show a fault, as soon as they are in")
    slurm.add_argument("--records", metavar="FILE", help="append the records to FILE (default: standard output)")
    slurm.add_argument("--dry-run", action="store_true",
                       help="list the nodes that would be checked (partition, GPUs) and those skipped, and why; "
                            "run nothing, drain nothing")
    summary_command = commands.add_parser(
        "summary", help="the summary of records files",
        description="Per GPU name the checks, passed and not, and their median and largest duration; then every "
                    "check not passed, every slot whose GPU changed and every machine skipped. Lines that are not "
                    "records are named on standard error.")
    summary_command.add_argument("files", nargs="+", metavar="FILE", help="a records file (JSON Lines); - for "
                                                                          "standard input")
    metrics = commands.add_parser(
        "metrics", help="the latest verdict of every GPU as Prometheus metrics",
        description="The latest record of every GPU and machine in the files, as metrics in Prometheus' text "
                    "format: on standard output, or written whole to --textfile for node_exporter's textfile "
                    "collector.")
    metrics.add_argument("--textfile", metavar="PATH", type=prom_file,
                         help="write them to PATH, which must end in .prom (the only files node_exporter reads)")
    metrics.add_argument("files", nargs="+", metavar="FILE", help="a records file (JSON Lines); - for standard input")
    return top


def main(arguments: Optional[Sequence[str]] = None) -> int:
    usage = parser()
    options = usage.parse_args(arguments)
    if options.command == "slurm":
        if any(character in options.helper for character in "\n\0"):
            usage.error("--helper must be one line")
        from .slurm.command import run  # the Slurm command's own modules, loaded only for it
        from .slurm.plan import Options

        return run(Options(options.partition, options.nodes, options.account, options.qos, options.reservation,
                           options.units, options.helper, options.timeout, options.drain, options.records,
                           options.dry_run))
    records, problems = read_records(options.files)
    for problem in problems:
        print(f"mavo-edge-fleet: {problem}", file=sys.stderr)
    if options.command == "summary":
        if not records:
            print("mavo-edge-fleet: no records in " + ", ".join(options.files), file=sys.stderr)
            return 3
        sys.stdout.write(summary(records))
        return 0 if not problems and all(record.verdict in ("passed", "skipped") for record in records) else 1
    try:
        from .metrics import exposition, write_textfile  # needs the extra "metrics"
    except ModuleNotFoundError as missing:
        print(f"mavo-edge-fleet: metrics needs {missing.name}: pip install 'mavo-edge-verify[metrics]'",
              file=sys.stderr)
        return 1
    if options.textfile:
        try:
            write_textfile(options.textfile, records)
        except OSError as error:
            print(f"mavo-edge-fleet: cannot write {options.textfile}: {error.strerror or error}", file=sys.stderr)
            return 1
    else:
        sys.stdout.buffer.write(exposition(records))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
