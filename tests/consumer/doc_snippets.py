#!/usr/bin/env python3
"""Gathers the C code blocks of Markdown pages so that a test can build and run them.

A block that defines main is a program of its own: it is written to program_<n>.c. Every other
block is a recipe, a function a caller copies: the recipes are written, in the pages' order, to
recipes.c, which the driver includes and runs. A recipe function the driver does not call is an
error, so that no block of the pages goes untried.

Usage: doc_snippets.py <output folder> <driver.c> <page.md>...
Prints the file names of the programs it wrote, one a line.
"""
import pathlib
import re
import sys


def c_blocks(page):
    blocks, current = [], None
    for line in page.read_text(encoding="utf-8").splitlines():
        if current is None:
            if line.strip() == "```c":
                current = []
        elif line.strip() == "```":
            blocks.append("\n".join(current) + "\n")
            current = None
        else:
            current.append(line)
    if current is not None:
        sys.exit(f"doc_snippets: {page}: a ```c block is not closed")
    return blocks


def main():
    out, driver, pages = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3:]
    programs, recipes = [], []
    for page in map(pathlib.Path, pages):
        for block in c_blocks(page):
            (programs if re.search(r"^int main\(", block, re.M) else recipes).append(block)
    if not programs and not recipes:
        sys.exit(f"doc_snippets: no ```c block in {' '.join(pages)}")
    out.mkdir(parents=True, exist_ok=True)
    names = []
    for n, block in enumerate(programs):
        name = f"program_{n}.c"
        (out / name).write_text(block, encoding="utf-8")
        names.append(name)
    (out / "recipes.c").write_text("".join(recipes), encoding="utf-8")
    # A function definition starts at the first column: a type, the name, its parameters.
    defined = re.findall(r"^[A-Za-z_][\w \*]*?\b(\w+)\(", "".join(recipes), re.M)
    driver_text = driver.read_text(encoding="utf-8")
    untried = [f for f in defined if not re.search(rf"\b{f}\(", driver_text)]
    if untried:
        sys.exit(f"doc_snippets: {driver} does not call {', '.join(untried)}, which the pages "
                 "define: run it there")
    print("\n".join(names))


if __name__ == "__main__":
    main()
