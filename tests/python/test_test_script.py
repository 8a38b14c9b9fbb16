"""scripts/test started where SIGINT is ignored: it says why at once and
builds nothing, instead of failing the Ctrl-C tests after their limits."""

import os
import pathlib
import signal
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the signal mask from /proc")
def test_ignored_sigint_is_said_at_once(tmp_path):
    out = subprocess.run(["bash", str(REPO / "scripts" / "test")], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "BUILD_DIR": str(tmp_path / "build")},
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert out.returncode == 2, out.stdout + out.stderr
    assert "SIGINT is ignored" in out.stderr
    assert not (tmp_path / "build").exists()
