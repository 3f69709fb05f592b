"""Checks of a fleet's GPUs, whatever engine runs them (records: mavo_edge.records).

    mavo-edge-fleet slurm [--partition NAME] [--nodes HOSTLIST] [--account NAME] [--qos NAME]
                          [--reservation NAME] [--units N] [--helper PATH] [--timeout SECONDS]
                          [--drain] [--records FILE]
    mavo-edge-fleet summary FILE...
    mavo-edge-fleet metrics [--textfile PATH] FILE...

The first checks every GPU of a Slurm cluster's nodes (see mavo_edge.slurm); the second prints the
summary of the records in the files (JSON Lines, as the engines write them); the third gives their
latest verdicts as Prometheus metrics (see mavo_edge.metrics). Exit status: 0 when every GPU checked
passed (skipped machines aside; metrics: when written); 1 when one did not, a Slurm command failed,
or a file or line could not be read; 2 for a usage error; 3 when no GPU was checked at all (slurm);
128 plus the signal's number when interrupted (slurm).
"""

import argparse
import sys
from typing import Optional, Sequence

from . import MAX_UNITS
from .records import read_records, summary


def main(arguments: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="mavo-edge-fleet", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    slurm_command = commands.add_parser(
        "slurm", help="check every GPU of every node of a Slurm cluster",
        description="Checks every GPU of the nodes, each with a seed of its own, in job steps of "
                    "bounded size side by side, and verifies every report here as it arrives. Records "
                    "on standard output (or appended to --records), the summary on standard error.")
    slurm_command.add_argument("--partition", help="the nodes of this partition that have gpu GRES, run in it "
                                                   "(default: every such node, each in its own partition)")
    slurm_command.add_argument("--nodes", metavar="HOSTLIST", help="these nodes only, e.g. gpu[01-16],dgx3")
    for name in ("account", "qos", "reservation"):
        slurm_command.add_argument(f"--{name}", metavar="NAME", help=f"the jobs' {name}, as sbatch's --{name}")
    slurm_command.add_argument("--units", type=int, default=100000000, help="units a check (default 100000000)")
    slurm_command.add_argument("--helper", default="mavo-edge-gpu-helper",
                               help="the helper on the nodes (default: mavo-edge-gpu-helper on their PATH)")
    slurm_command.add_argument("--timeout", type=int, default=120, metavar="SECONDS",
                               help="the longest one helper may run on its node (default 120)")
    slurm_command.add_argument("--drain", action="store_true",
                               help="drain each node whose own answers show a fault")
    slurm_command.add_argument("--records", metavar="FILE", help="append the records to FILE")
    summary_command = commands.add_parser("summary", help="the summary of records files")
    summary_command.add_argument("files", nargs="+", metavar="FILE")
    metrics_command = commands.add_parser(
        "metrics", help="the latest verdict of every GPU as Prometheus metrics",
        description="The latest record of every GPU and machine in the files, as metrics in Prometheus' text "
                    "format: on standard output, or written whole to --textfile for node_exporter's textfile "
                    "collector.")
    metrics_command.add_argument("--textfile", metavar="PATH", help="write them to PATH (ending in .prom)")
    metrics_command.add_argument("files", nargs="+", metavar="FILE")
    options = parser.parse_args(arguments)
    if options.command == "slurm":
        if not 1 <= options.units <= MAX_UNITS or options.timeout < 1:
            parser.error(f"--units must be 1 to {MAX_UNITS}, --timeout 1 or more")
        if any(character in options.helper for character in "\n\0"):
            parser.error("--helper must be one line")
        from .slurm import Options, run  # the Slurm command's own module, loaded only for it

        return run(Options(options.partition, options.nodes, options.account, options.qos, options.reservation,
                           options.units, options.helper, options.timeout, options.drain, options.records))
    records, problems = read_records(options.files)
    for problem in problems:
        print(f"mavo-edge-fleet: {problem}", file=sys.stderr)
    if options.command == "summary":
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
            print(f"mavo-edge-fleet: {options.textfile}: {error.strerror or error}", file=sys.stderr)
            return 1
    else:
        sys.stdout.buffer.write(exposition(records))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
