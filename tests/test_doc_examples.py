"""Every Python code block of README.md and of the documentation site's pages runs.

Each block runs as a script of its own, by the interpreter under test, against the
installed package, in a fresh temporary directory (which is also its TMPDIR), and must
exit 0 without a word on stderr.  A block that opens a store gets its client (the test
skips where the client is not installed, as the handles' tests do); a block that opens
an ``EtcdHandle`` gets the test cluster (tests/etcd_cluster.py), emptied first, its
loopback URLs replaced by the members' in the order the block names them.  A block
marked ``<!-- not run: REASON -->`` (doc_blocks.py) is reported as skipped with that
reason.  Type-checking the same blocks is test_typing.py's.
"""
import os
import re
import subprocess
import sys
import tempfile

import pytest

from doc_blocks import PAGES, ROOT, all_blocks, blocks_in, code_blocks
from etcd_cluster import etcd_cluster  # noqa: F401  (the session fixture, for the etcd blocks)

# The client that each name a block may use needs.
CLIENTS = {"LevelDBHandle": "lib_zad.handles._leveldb", "PlyvelHandle": "plyvel", "plyvel_handle": "plyvel", "RocksDictHandle": "rocksdict", "LmdbHandle": "lmdb"}
LOOPBACK_URL = re.compile(r"http://127\.0\.0\.1:\d+")
BLOCKS = all_blocks()


def with_cluster(code, endpoints):
    """``code`` with each loopback URL it names replaced by one of ``endpoints``."""
    named = list(dict.fromkeys(LOOPBACK_URL.findall(code)))
    assert 1 <= len(named) <= len(endpoints), "an etcd block names %d loopback URLs" % len(named)
    urls = dict(zip(named, endpoints))
    return LOOPBACK_URL.sub(lambda m: urls[m.group(0)], code)


@pytest.mark.parametrize("block", BLOCKS, ids=[b.name for b in BLOCKS])
def test_code_block_runs(block, request):
    if block.not_run is not None:
        pytest.skip("not run: " + block.not_run)
    code = block.code
    for name, client in CLIENTS.items():
        if re.search(r"\b%s\b" % name, code):
            pytest.importorskip(client)
    if re.search(r"\bEtcdHandle\b", code):
        cluster = request.getfixturevalue("etcd_cluster")
        cluster.wipe()
        code = with_cluster(code, cluster.endpoints)
    # Not tmp_path: the refleak hunt would count pytest's record of each one.
    with tempfile.TemporaryDirectory(prefix="kv-iter-doc.") as where:
        script = os.path.join(where, "block.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(code)
        env = dict(os.environ, TMPDIR=where)
        done = subprocess.run([sys.executable, script], cwd=where, env=env, capture_output=True, text=True,
                              timeout=120)  # a safety net against a hung block, not a measurement
    assert (done.returncode, done.stderr) == (0, ""), "%s failed:\n%s%s" % (block.name, done.stdout, done.stderr)


def test_every_python_fence_is_a_block():
    """A fence that does not open at the start of a line (inside a list item, say) would
    be neither run nor type-checked."""
    for page in PAGES:
        text = (ROOT / page).read_text(encoding="utf-8")
        assert len(re.findall(r"```python\n", text)) == len(code_blocks(page)), page


@pytest.mark.parametrize(
    "text, expected",
    [
        ("x\n```python\nprint(1)\n```\n", [("p.md", 2, "print(1)\n", None)]),
        ("<!-- not run: needs a cluster -->\n```python\na = 1\nb = 2\n```\n\n```python\nc = 3\n```\n",
         [("p.md", 2, "a = 1\nb = 2\n", "needs a cluster"), ("p.md", 7, "c = 3\n", None)]),
        # A marker counts only on the line right before the fence.
        ("<!-- not run: too far -->\n\n```python\npass\n```\n", [("p.md", 3, "pass\n", None)]),
        ("```pycon\n>>> 1\n```\n", []),
    ],
    ids=["plain", "marked-then-plain", "marker-apart", "not-python"],
)
def test_blocks_and_their_markers(text, expected):
    assert blocks_in("p.md", text) == expected


def test_etcd_urls_are_replaced_in_the_order_named():
    code = 'EtcdHandle(["http://127.0.0.1:2379", "http://127.0.0.1:22379"]); x = "http://127.0.0.1:2379"\n'
    assert with_cluster(code, ["http://127.0.0.1:5", "http://127.0.0.1:6", "http://127.0.0.1:7"]) == (
        'EtcdHandle(["http://127.0.0.1:5", "http://127.0.0.1:6"]); x = "http://127.0.0.1:5"\n'
    )
