#!/usr/bin/env python3
"""Every relative link of the given Markdown pages leads somewhere: the file or folder exists, and
a #fragment names a heading of the page it points to (as GitHub makes heading anchors).

Usage: doc_links.py <page.md or folder>...   (a folder: every .md page under it)
"""
import pathlib
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def unfenced(page):
    return re.sub(r"^```.*?^```", "", page.read_text(encoding="utf-8"), flags=re.M | re.S)


def prose(page):
    """The page without fenced blocks and inline code, where brackets are not links."""
    return re.sub(r"`[^`\n]*`", "", unfenced(page))


def anchors(page):
    """Heading anchors: lower case, punctuation dropped (code marks too), spaces as hyphens."""
    found = set()
    for heading in re.findall(r"^#+\s+(.*)$", unfenced(page), re.M):
        found.add(re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-"))
    return found


def main():
    pages = []
    for arg in map(pathlib.Path, sys.argv[1:]):
        pages += sorted(arg.rglob("*.md")) if arg.is_dir() else [arg]
    if not pages:
        sys.exit("doc_links: no page to check")
    broken, checked = [], 0
    for page in pages:
        for target in LINK.findall(prose(page)):
            if re.match(r"^[a-z]+:", target):
                continue  # http:, https:, mailto: are not ours to check
            checked += 1
            path, _, fragment = target.partition("#")
            dest = (page.parent / path).resolve() if path else page
            if not dest.exists():
                broken.append(f"{page}: {target}: {dest} does not exist")
            elif fragment and dest.suffix == ".md" and fragment not in anchors(dest):
                broken.append(f"{page}: {target}: {dest.name} has no heading #{fragment}")
    for line in broken:
        print(f"doc_links: {line}", file=sys.stderr)
    if broken:
        sys.exit(1)
    print(f"doc_links: {checked} relative links in {len(pages)} pages, all resolve")


if __name__ == "__main__":
    main()
