#!/usr/bin/env python3
"""Makes the page's one file: the module's script (its WebAssembly inside it)
and the worker's script as the worker's source, the page's style and script,
all inlined into the page's HTML.

assemble.py MODULE.js PAGE.html PAGE.css PAGE.js WORKER.js OUTPUT.html
"""
import re
import sys


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def inlinable(text, what):
    # Inside a script element the HTML parser ends at "</script" and changes
    # state at "<!--": neither may appear in what is inlined.
    if re.search(r"</script|<!--", text, re.IGNORECASE):
        sys.exit(f"{what} holds text that cannot stand inside a script element")
    return text


def main():
    module, html, css, page, worker, output = sys.argv[1:7]
    worker_source = inlinable(read(module) + "\n" + read(worker), "the worker")
    parts = {
        "@STYLE@": read(css),
        "@WORKER@": worker_source,
        "@SCRIPT@": inlinable(read(page), "the page's script"),
    }
    text = read(html)
    for key, value in parts.items():
        if text.count(key) != 1:
            sys.exit(f"{html} must hold {key} once")
        text = text.replace(key, value)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
