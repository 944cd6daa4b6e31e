"""The documentation site against what it documents."""

import inspect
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


# numpydoc renders any line at an entry's indent in a Parameters section as
# a bold parameter: every one must be 'name : type' for a real parameter.
_SECTION = re.compile(r"\n(\w[\w ]*)\n-+\n")


def sections(doc):
    doc = inspect.cleandoc(doc)
    parts = _SECTION.split("\n" + doc)
    return dict(zip(parts[1::2], parts[2::2]))


def entries(section):
    """The lines at the section's own indent: numpydoc's entries."""
    return [line for line in section.splitlines() if line and not line.startswith(" ")]


@pytest.mark.parametrize("function", [vired_tools.mfcc, vired_tools.fbank, vired_tools.load])
def test_every_parameters_entry_names_a_parameter(function):
    given = set(inspect.signature(function).parameters)
    found = entries(sections(function.__doc__)["Parameters"])
    assert found
    for line in found:
        names, colon, _ = line.partition(" : ")
        assert colon, f"{function.__name__}: {line!r} is not 'name : type'"
        assert {n.strip() for n in names.split(",")} <= given, line


@pytest.mark.parametrize("record", [vired_tools.Mfcc, vired_tools.Fbank])
def test_every_field_of_a_result_is_documented(record):
    documented = [
        line.partition(" : ")[0] for line in entries(sections(record.__doc__)["Attributes"])
    ]
    assert documented == list(record._fields)
    for field in record._fields:
        assert not getattr(record, field).__doc__.startswith("Alias for field")
