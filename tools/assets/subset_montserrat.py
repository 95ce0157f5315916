#!/usr/bin/python3
# Makes Source/assets/fonts/Montserrat-Regular.ttf: Montserrat Regular cut down
# to the Latin-1 characters U+0020..U+00FF that the launcher rasterises.
# For makers only; the build uses the committed font. Pairs with
# Source/assets/README.md, which names the input package.
#
# Needs Debian's bibledit-data (the source font) and python3-fonttools.
# Usage: /usr/bin/python3 tools/assets/subset_montserrat.py [SOURCE_TTF] [OUTPUT_TTF]

import os
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
SOURCE = "/usr/share/bibledit/fonts/Montserrat-Regular.ttf"
OUTPUT = os.path.join(REPO, "Source", "assets", "fonts", "Montserrat-Regular.ttf")
FIRST, LAST = 0x0020, 0x00FF


def main(argv):
    source = argv[1] if len(argv) > 1 else SOURCE
    output = argv[2] if len(argv) > 2 else OUTPUT

    options = subset.Options()
    options.layout_features = ["kern", "liga", "calt", "ccmp", "locl", "mark", "mkmk"]
    options.name_IDs = [0, 1, 2, 3, 4, 5, 6, 13, 14]
    options.notdef_outline = True
    options.recalc_timestamp = False   # same input, same bytes
    options.hinting = True

    font = TTFont(source, recalcTimestamp=False)
    subsetter = subset.Subsetter(options=options)
    subsetter.populate(unicodes=range(FIRST, LAST + 1))
    subsetter.subset(font)
    font.save(output)

    cmap = TTFont(output).getBestCmap()
    print("%s: %d characters, %d bytes" % (output, len(cmap), os.path.getsize(output)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
