"""Build step: compress the banner text and the logo into a C++ header.

Usage: compress_texts.py OUTPUT NAME=FILE [NAME=FILE ...]

Each file is read as bytes, compressed with zlib at its default level and
written as a `kName` byte array with its size `kNameSize`.
"""

import sys
import zlib


def array(name, data):
    body = ",".join(str(b) for b in data)
    return (
        f"inline constexpr unsigned char {name}[] = {{{body}}};\n"
        f"inline constexpr std::size_t {name}Size = {len(data)};\n"
    )


def main(output, *pairs):
    parts = ["// Generated at build time; do not edit.\n#pragma once\n#include <cstddef>\n"]
    for pair in pairs:
        name, path = pair.split("=", 1)
        with open(path, "rb") as src:
            parts.append(array(name, zlib.compress(src.read())))
    with open(output, "w", encoding="ascii") as out:
        out.write("".join(parts))


if __name__ == "__main__":
    main(*sys.argv[1:])
