#!/usr/bin/env python3
"""A page that suggests filtering the library's log by priority (`quorvixdsp007_ALGO:E`, or any
other priority letter) says, in the same section, that the System library loader's trace line
"TRK: here is mine" comes through such a filter on every Init and is no failure: a reader who
filters for failures sees it first. The saying is in the section's prose; a sample output that
shows the line explains nothing.

Usage: doc_log_filters.py <page.md or folder>...   (a folder: every .md page under it)
"""
import pathlib
import re
import sys

FILTER = re.compile(r"quorvixdsp007_ALGO:[VDIWEFS]\b")
TRACE = "TRK: here is mine"


def sections(page):
    """(heading, text) for each part of the page between two headings."""
    parts = re.split(r"^(#+ .*)$", page.read_text(encoding="utf-8"), flags=re.M)
    yield "(top)", parts[0]
    for i in range(1, len(parts), 2):
        yield parts[i].lstrip("# "), parts[i + 1]


def main():
    pages = []
    for arg in map(pathlib.Path, sys.argv[1:]):
        pages += sorted(arg.rglob("*.md")) if arg.is_dir() else [arg]
    if not pages:
        sys.exit("doc_log_filters: no page to check")
    unexplained, filters = [], 0
    for page in pages:
        for heading, text in sections(page):
            found = FILTER.findall(text)
            filters += len(found)
            prose = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
            if found and TRACE not in prose:
                unexplained.append(f"{page}, section '{heading}': {found[0]} is suggested, but the "
                                   f"section does not say that the trace line \"{TRACE}\" passes it")
    for line in unexplained:
        print(f"doc_log_filters: {line}", file=sys.stderr)
    if unexplained:
        sys.exit(1)
    if filters == 0:
        sys.exit("doc_log_filters: no page suggests a priority filter; "
                 "is the tag still quorvixdsp007_ALGO?")
    print(f"doc_log_filters: {filters} priority filters in {len(pages)} pages, "
          "each with the trace line")


if __name__ == "__main__":
    main()
