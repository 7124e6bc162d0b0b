"""Writes the front page of the C++ reference: velk.h's headers in velk.h's groups, each
with the first sentence of its own description.

    mainpage.py SOURCE OUTPUT.md
"""
import pathlib
import re
import sys


def description(header: pathlib.Path) -> str:
    """The first sentence of the header's opening comment block."""
    lines = []
    for line in header.read_text().splitlines():
        if line.startswith("/// \\file"):
            continue
        text = line.lstrip("/").strip()
        if not line.startswith("//") or not text:
            break
        lines.append(text)
    return re.split(r"(?<=[.])\s", " ".join(lines) + " ")[0]


def main():
    source, output = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    headers = source / "src/library/velk"
    page = ["# The velk C++ library {#mainpage}", "",
            "`#include <velk/velk.h>` gives every header below; link with `velk::velk` "
            "(CMake's `find_package(velk CONFIG)`) or `pkg-config --cflags --libs velk`. "
            "Each header documents, per function, the shapes and units of its arguments, "
            "who owns what it returns and what ends the process or what it throws.", ""]
    comment = []
    for line in (headers / "velk.h").read_text().splitlines():
        include = re.match(r"#include <velk/(\w+\.h)>", line)
        if line.startswith("//") and not line.startswith("/// \\file"):
            comment.append(line.lstrip("/").strip())
        elif include:
            if comment:
                page += ["", "## " + " ".join(comment).rstrip("."), ""]
                comment = []
            name = include.group(1)
            page.append(f"- \\ref {name} : {description(headers / name)}")
        else:
            comment = []
    output.write_text("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
