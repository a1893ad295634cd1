"""The Python code blocks of README.md and of the documentation site's pages, found once
for the tests that type-check them (test_typing.py) and run them (test_doc_examples.py).

A block is a fence that opens with ```python at the start of a line.  The line right
before it may say why the block is not run, as an HTML comment, which no page shows:

    <!-- not run: needs a cluster with authentication -->
"""
import re
from pathlib import Path
from typing import List, NamedTuple, Optional

ROOT = Path(__file__).resolve().parents[1]
# The README and every page of the site (the changelog page is CHANGELOG.md, included).
PAGES = ["README.md"] + sorted(str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md"))
BLOCK = re.compile(
    r"^(?:<!-- not run: (?P<reason>[^\n]*?) -->\n)?(?P<fence>```python)\n(?P<code>.*?)^```$", re.S | re.M
)


class Block(NamedTuple):
    page: str  # relative to the checkout
    line: int  # of the opening fence
    code: str
    not_run: Optional[str]  # the marker's reason, None for a block that runs

    @property
    def name(self) -> str:
        return "%s:%d" % (self.page, self.line)


def blocks_in(page: str, text: str) -> List[Block]:
    return [
        Block(page, text.count("\n", 0, m.start("fence")) + 1, m.group("code"), m.group("reason"))
        for m in BLOCK.finditer(text)
    ]


def code_blocks(page: str) -> List[Block]:
    """The Python blocks of ``page``, in order."""
    return blocks_in(page, (ROOT / page).read_text(encoding="utf-8"))


def all_blocks() -> List[Block]:
    return [block for page in PAGES for block in code_blocks(page)]
