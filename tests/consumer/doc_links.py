#!/usr/bin/env python3
"""Every relative link of the given Markdown pages leads somewhere: the file or folder exists, and
a #fragment names a heading of the page it points to (as GitHub makes heading anchors). A link
whose text is a path shows where it leads: the target is that path, or a page inside that folder
(so that an installed page does not show the source tree's name for an installed file).

Usage: doc_links.py <page.md or folder>...   (a folder: every .md page under it)
"""
import pathlib
import re
import sys

LINK = re.compile(r"\[([^\]]*)\]\(([^)\s]+)\)")
# Link text that reads as a file or folder: a/b, a/, or a name with a file suffix.
PATH_TEXT = re.compile(r"[\w.-]+/[\w./-]*|[\w-]+\.(?:md|h|c|bp|txt|sh|py|cmake)")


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


def shows(text, dest):
    """The path `text` names `dest`, or the folder `dest` is in."""
    parts = tuple(pathlib.PurePosixPath(text.rstrip("/")).parts)
    return any(p.parts[len(p.parts) - len(parts):] == parts for p in (dest, dest.parent))


def main():
    pages = []
    for arg in map(pathlib.Path, sys.argv[1:]):
        pages += sorted(arg.rglob("*.md")) if arg.is_dir() else [arg]
    if not pages:
        sys.exit("doc_links: no page to check")
    broken, checked = [], 0
    for page in pages:
        for text, target in LINK.findall(prose(page)):
            if re.match(r"^[a-z]+:", target):
                continue  # http:, https:, mailto: are not ours to check
            checked += 1
            path, _, fragment = target.partition("#")
            dest = (page.parent / path).resolve() if path else page
            if not dest.exists():
                broken.append(f"{page}: {target}: {dest} does not exist")
            elif fragment and dest.suffix == ".md" and fragment not in anchors(dest):
                broken.append(f"{page}: {target}: {dest.name} has no heading #{fragment}")
            elif PATH_TEXT.fullmatch(text) and not shows(text, dest):
                broken.append(f"{page}: [{text}]({target}) leads to {dest}, "
                              "which its text does not name")
    for line in broken:
        print(f"doc_links: {line}", file=sys.stderr)
    if broken:
        sys.exit(1)
    print(f"doc_links: {checked} relative links in {len(pages)} pages, all resolve")


if __name__ == "__main__":
    main()
