#!/usr/bin/env python3
"""Reports every include in the application's sources that runs up the layers.

The folders of app/ and what each may include besides itself (the README's "Layers"). A
folder this table does not know is reported too: a new one must be given its place.
Usage: check_layers.py APP_DIR; exits 1 when it reported anything.
"""

import re
import sys
from pathlib import Path

CORE = ["async", "models", "core", "platform", "services"]
LAYERS = {
    "async": [],
    "models": ["async"],
    "core": ["async", "models"],
    # The engine starts the guard's programs by the names the guard lets through.
    "platform": ["async", "models", "core", "guard"],
    "services": ["async", "models", "core", "platform"],
    # The kit knows nothing of the core: what it shows is given to it.
    "ui": ["async", "models"],
    "screens": CORE + ["ui"],
    "tray": CORE + ["ui"],
    "main": CORE + ["ui", "screens", "tray"],
    "guard": [],
    "assets": [],
}
SOURCES = {".h", ".cc", ".c"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.MULTILINE)


def faults(app):
    """(file, line, text) for each include from one folder into another it may not use."""
    found = []
    for folder in sorted(p for p in app.iterdir() if p.is_dir()):
        allowed = LAYERS.get(folder.name)
        if allowed is None:
            found.append((folder, 0, f"{folder.name}/ has no place in the layers"))
            continue
        for source in sorted(folder.rglob("*")):
            if source.suffix not in SOURCES:
                continue
            text = source.read_text(encoding="utf-8")
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                if target == folder.name or target in allowed:
                    continue
                line = text.count("\n", 0, match.start()) + 1
                included = match.group(0).split('"')[1]
                found.append((source, line, f"{folder.name} may not include {included}"))
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    app = Path(argv[1])
    reported = faults(app)
    for source, line, text in reported:
        print(f"{source.relative_to(app.parent)}:{line}: {text}")
    return 1 if reported else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
