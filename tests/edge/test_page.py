"""The status page in Debian's headless Chromium: a machine with a failing GPU first, a GPU name
holding <script> shown as text and never run; and the HTML's own order."""

import os
import shutil
import subprocess
from pathlib import Path
from typing import List

from conftest import Coordinator
from test_protocol import helper

GPU = [{"slot": 0, "bus_id": "00000000:01:00.0", "name": "Stand-in GPU"}]


def test_status_page(tmp_path: Path, coordinators: List[Coordinator]) -> None:
    coordinator = Coordinator(tmp_path, "sqlite:///page.db", "--units", "1000")
    coordinators.append(coordinator)
    coordinator.start()
    scenarios = {"aaa-good": "", "mmm-failing": "flip=4",
                 "zzz-script": "name=" + "<script>document.title='ran'</script>".encode().hex()}
    for machine, scenario in scenarios.items():
        token = coordinator.enroll(machine)
        check = coordinator.request("POST", "/v1/rounds", {"gpus": GPU}, token)[1]["checks"][0]
        assert coordinator.request("PUT", f"/v1/checks/{check['id']}", helper(check["seed"], 1000, scenario),
                                   token)[0] == 200
    html = coordinator.request("GET", "/")[1]
    # The failing machine first, then the others by name; the script's text escaped, never a tag.
    order = [html.index(f"<td>{machine}</td>") for machine in ("mmm-failing", "aaa-good", "zzz-script")]
    assert order == sorted(order) and "<script>" not in html
    assert "&lt;script&gt;document.title=&#x27;ran&#x27;&lt;/script&gt;" in html
    chromium = shutil.which("chromium")
    assert chromium, "Debian's chromium is needed"
    common = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
              f"--user-data-dir={tmp_path / 'profile'}", "--window-size=1100,400"]
    environment = dict(os.environ, HOME=str(tmp_path))
    shot = tmp_path / "status.png"
    subprocess.run(common + [f"--screenshot={shot}", coordinator.url + "/"], env=environment, capture_output=True,
                   timeout=120, check=True)
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    if os.environ.get("MAVO_EDGE_SCREENSHOT"):
        shutil.copy(shot, os.environ["MAVO_EDGE_SCREENSHOT"])
    # The page as the browser built it: the title is the page's own (no script ran), the rows in order.
    dom = subprocess.run(common + ["--dump-dom", coordinator.url + "/"], env=environment, capture_output=True,
                         text=True, timeout=120, check=True).stdout
    assert "<title>mavo-edge-coordinator</title>" in dom and dom.count("<script") == 0
    assert [dom.index(f"<td>{machine}</td>") for machine in ("mmm-failing", "aaa-good", "zzz-script")] == \
        sorted(dom.index(f"<td>{machine}</td>") for machine in scenarios)
