# -*- coding: utf-8 -*-
# Copyright: mavo edge team
# Apache License 2.0 (see https://www.apache.org/licenses/LICENSE-2.0)
"""mavo.edge.gpu_proof: seeds made and reports checked here on the controller; only the helper runs
on the host, over whatever connection the inventory gives it."""

from __future__ import annotations

import json
import secrets
import shlex
import sys
import time

from ansible.errors import AnsibleConnectionFailure
from ansible.plugins.action import ActionBase

try:
    from mavo_edge import MAX_UNITS, new_seed
    from mavo_edge.helper_command import helper_command
    from mavo_edge.records import append, now
    from mavo_edge.text import printable
    from mavo_edge.verdicts import KILLED, TIMED_OUT, judge, unchecked, unreached
except ImportError as error:
    MISSING_PACKAGE = str(error)
else:
    MISSING_PACKAGE = ""

ARGUMENTS = {
    "units": {"type": "int", "default": 100000000},
    "helper": {"type": "str", "default": "mavo-edge-gpu-helper"},
    "gpus": {"type": "raw", "default": "all"},
    "timeout": {"type": "int", "default": 120},
    "records": {"type": "path"},
}


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(ARGUMENTS)

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        result["changed"] = False
        arguments = self.validate_argument_spec(argument_spec=ARGUMENTS)[1]
        gpus = str(arguments["gpus"])
        if gpus != "all" and not (gpus.isdigit() and int(gpus) >= 1):
            return dict(result, failed=True, msg=f"gpus must be all or a number of GPUs, not {gpus!r}")
        if MISSING_PACKAGE:
            return dict(result, failed=True, msg=(
                f"mavo.edge.gpu_proof checks the reports on the controller with the Python package "
                f"mavo-edge-verify, which the controller's Python ({sys.executable}) cannot import "
                f"({MISSING_PACKAGE}): install it there with pip install mavo-edge-verify"))
        if not 1 <= arguments["units"] <= MAX_UNITS or arguments["timeout"] < 1:
            return dict(result, failed=True, msg=f"units must be 1 to {MAX_UNITS}, timeout 1 or more seconds")
        if self._task.check_mode:
            return dict(result, skipped=True, msg="check mode: no helper was run, no GPU checked")
        machine, records = task_vars["inventory_hostname"], []
        try:
            self._check(machine, gpus, arguments, records)
        except AnsibleConnectionFailure as failure:
            # The GPUs checked before the connection was lost keep their records.
            self._keep(arguments["records"], records,
                       unchecked("ansible", machine, "unreached", f"unreachable: {failure.message}"))
            raise
        not_passed = [record for record in records if record.verdict != "passed"]
        result.update(checks=[json.loads(record.line()) for record in records], passed=not not_passed)
        if not_passed:
            why = "; ".join(f"{'no GPU' if record.task is None else f'GPU {record.task}'}: {record.verdict} "
                            f"({printable(record.detail)})" for record in not_passed)
            return dict(result, failed=True, msg=f"{len(not_passed)} of {len(records)} checks not passed: {why}")
        return dict(result, msg=f"all {len(records)} GPUs passed")

    def _check(self, machine, gpus, arguments, records):
        """Keeps one record per GPU, in nvidia-smi's order, as each is judged; one for the host when
        it lists no GPU. A pty (ssh's by default) merges what the host writes on both streams:
        the helper's standard error goes to a file on the host, read back after its status."""
        units, limit = arguments["units"], arguments["timeout"]
        if gpus == "all":
            listed = self._low_level_execute_command(f"timeout -k 2 {limit} nvidia-smi --query-gpu=index "
                                                     "--format=csv,noheader")
            lines = (listed["stdout"] + "\n" + listed["stderr"]).replace("\r", "").splitlines()
            slots = [line.split(",")[0].strip() for line in listed["stdout"].replace("\r", "").splitlines()
                     if line.split(",")[0].strip().isdigit()]
            said = [line for line in lines if line.strip()] or ["nothing said"]
            if listed["rc"] == TIMED_OUT or listed["rc"] in KILLED:
                return self._keep(arguments["records"], records,
                                  unchecked("ansible", machine, "failed", f"nvidia-smi: no answer within {limit} s"))
            if listed["rc"] != 0 or not slots:
                return self._keep(arguments["records"], records, unchecked(
                    "ansible", machine, "failed", f"nvidia-smi lists no GPU (status {listed['rc']}): {said[-1]}"))
        else:
            slots = [str(index) for index in range(int(gpus))]
        marker = f"mavo-edge-status-{secrets.token_hex(8)}"
        for task, slot in enumerate(slots):
            seed, issued, started = new_seed(), now(), time.monotonic()
            ran = self._low_level_execute_command(
                f'errors=$(mktemp) || exit 1; CUDA_VISIBLE_DEVICES={shlex.quote(slot)} '
                f'{helper_command(shlex.quote(arguments["helper"]), seed, units, limit)} 2>"$errors"; '
                f'status=$?; printf "\\n{marker} %s\\n" "$status"; cat "$errors"; rm -f "$errors"')
            stdout = ran["stdout"].replace("\r\n", "\n")
            report, found, rest = stdout.partition(f"\n{marker} ")
            status, stderr = rest.split("\n", 1) if "\n" in rest else (rest, "")
            if not found or not status.isdigit():
                said = [line for line in (stdout + "\n" + ran["stderr"]).splitlines() if line.strip()]
                record = unreached("ansible", machine, task, seed, units, issued,
                                   f"no status from the host (status {ran['rc']}): {(said or ['nothing said'])[-1]}")
            else:
                record = judge("ansible", machine, task, seed, units, issued, limit, int(status),
                               report.encode("utf-8", "surrogateescape"), stderr.encode("utf-8", "surrogateescape"),
                               seconds=time.monotonic() - started)
            self._keep(arguments["records"], records, record)
        return None

    @staticmethod
    def _keep(path, records, record):
        """The record among the host's, and in the records file at once."""
        records.append(record)
        if path:
            append(path, [record])
