"""The documentation site against what it documents."""

import re
import textwrap

import pytest
from support import ROOT

import vired
import vired_tools

DOCS = ROOT / "docs"


def test_the_reference_gives_the_module_docstrings_as_the_module_does():
    text = (DOCS / "reference.md").read_text(encoding="utf-8")
    for function in (vired.compute_from_data, vired.compute_from_file):
        start = text.index(f".. function:: {function.__name__}(")
        body = text[text.index("\n", start) + 1 :]
        end = re.search(r"\n(?=\S|\.\. )", body[1:])
        block = textwrap.dedent(body[: end.start() + 1] if end else body).strip()
        # The page needs a blank line before the field list; otherwise the
        # same lines.
        lines = [line for line in block.splitlines() if line.strip()]
        assert lines == function.__doc__.strip().splitlines(), function.__name__


def test_the_reference_documents_every_public_name():
    text = (DOCS / "reference.md").read_text(encoding="utf-8")
    for name in vired_tools.__all__:
        if name == "__version__":
            continue
        assert re.search(rf"\.\. auto\w+:: {re.escape(name)}\b", text), name


def test_every_page_is_in_a_table_of_contents():
    index = (DOCS / "index.md").read_text(encoding="utf-8")
    listed = set(re.findall(r"^([\w-]+)$", index, re.MULTILINE))
    pages = {p.stem for p in DOCS.glob("*.md")} - {"index"}
    assert pages <= listed, sorted(pages - listed)


@pytest.mark.parametrize("page", sorted(p.name for p in DOCS.glob("*.md")))
def test_links_between_pages_name_pages_that_exist(page):
    text = (DOCS / page).read_text(encoding="utf-8")
    for target in re.findall(r"\]\(([\w-]+\.md)(?:#[\w-]+)?\)", text):
        assert (DOCS / target).exists(), f"{page} links to {target}"
