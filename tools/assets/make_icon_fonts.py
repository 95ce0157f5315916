#!/usr/bin/python3
# Makes the launcher's two icon fonts, Source/assets/fonts/fontello.ttf and
# Source/assets/fonts/iconlist_ex.ttf, from Font Awesome 4.7. Each listed code
# point gets a Font Awesome glyph that shows what its name says; the eight
# progress steps of iconlist_ex are drawn here (a ring filled by sevenths).
# For makers only; the build uses the committed fonts. Pairs with
# Source/assets/README.md and Source/assets/fonts/LICENSE-FontAwesome-OFL.txt.
#
# Needs Debian's fonts-font-awesome and python3-fonttools.
# Usage: /usr/bin/python3 tools/assets/make_icon_fonts.py [FONTAWESOME_TTF] [OUTPUT_DIR]

import math
import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
FONT_AWESOME = "/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf"
OUTPUT_DIR = os.path.join(REPO, "Source", "assets", "fonts")

# A fixed date (2024-01-01) in both fonts' head table, so that the same inputs
# always give the same bytes.
TIMESTAMP = 3787046400

# ---- Glyph tables -------------------------------------------------------------
# (code point, glyph name, source) where source is a Font Awesome 4.7 code
# point, or ("progress", step) for a glyph drawn here. A name listed twice is
# one glyph reached from two code points.

FONTELLO = [
    (0xE800, "lock", 0xF023),                  # lock
    (0xE801, "lock-open", 0xF09C),             # unlock
    (0xE802, "block", 0xF05E),                 # ban
    (0xE803, "camera", 0xF030),                # camera
    (0xE804, "cog", 0xF013),                   # cog
    (0xE805, "pencil", 0xF040),                # pencil
    (0xE806, "cancel", 0xF00D),                # times
    (0xE807, "cog-1", 0xF085),                 # cogs
    (0xE808, "folder", 0xF07B),                # folder
    (0xE809, "cancel-1", 0xF057),              # times-circle
    (0xE80A, "check", 0xF00C),                 # check
    (0xE80B, "menu", 0xF0C9),                  # bars
    (0xE80C, "savetesticon", 0xF0C7),          # floppy-o: save
    (0xE80D, "eye", 0xF06E),                   # eye
    (0xE80E, "edit", 0xF044),                  # pencil-square-o: a pencil over a page
    (0xE80F, "comment", 0xF075),               # comment
    (0xE810, "edit-1", 0xF14B),                # pencil-square
    (0xE811, "zoom-in", 0xF00E),               # search-plus
    (0xE812, "zoom-out", 0xF010),              # search-minus
    (0xE813, "videocam", 0xF03D),              # video-camera
    (0xE814, "point-cloud-icon-on", 0xF2A1),   # braille: a field of dots
    (0xE815, "bim-model-icon-on", 0xF1AD),     # building
    (0xE816, "eye-off", 0xF070),               # eye-slash
    (0xE817, "trash-empty", 0xF014),           # trash-o
    (0xE818, "block", 0xF05E),                 # ban, the same glyph as U+E802
    (0xE819, "help", 0xF128),                  # question
    (0xE81A, "help-circled", 0xF059),          # question-circle
    (0xE81F, "icon_imperial", 0xF24E),         # balance-scale: pounds and ounces
    (0xE820, "icon_metric", 0xF07E),           # arrows-h: a length in metres
    (0xE821, "icon_selection", 0xF245),        # mouse-pointer
    (0xE826, "icon_select_all", 0xF046),       # check-square-o
    (0xE827, "icon_deselect", 0xF096),         # square-o
    (0xF031, "location", 0xF041),              # map-marker
    (0xF13E, "lock-open-alt", 0xF13E),         # unlock-alt
    (0xF15C, "doc-text-inv", 0xF15C),          # file-text
    (0xF204, "toggle-off", 0xF204),            # toggle-off
    (0xF205, "toggle-on", 0xF205),             # toggle-on
    (0xF255, "hand-grab-o", 0xF255),           # hand-rock-o
    (0xF256, "hand-paper-o", 0xF256),          # hand-paper-o
    (0xF50D, "search", 0xF002),                # search
]

ICONLIST_EX = [
    (0xE800, "upload", 0xF093),                # upload
    (0xE801, "download", 0xF019),              # download
    (0xE802, "link", 0xF0C1),                  # link
    (0xE803, "wrench", 0xF0AD),                # wrench
    (0xE804, "cog-alt", 0xF085),               # cogs
    (0xE805, "attention", 0xF071),             # exclamation-triangle
    (0xE806, "progress-0", ("progress", 0)),
    (0xE807, "progress-1", ("progress", 1)),
    (0xE808, "progress-3", ("progress", 3)),
    (0xE809, "progress-4", ("progress", 4)),
    (0xE80A, "progress-2", ("progress", 2)),
    (0xE80B, "progress-5", ("progress", 5)),
    (0xE80C, "progress-6", ("progress", 6)),
    (0xE80D, "progress-7", ("progress", 7)),
    (0xE80E, "attention-circled", 0xF06A),     # exclamation-circle
    (0xE80F, "info-circled", 0xF05A),          # info-circle
    (0xE810, "user", 0xF007),                  # user
    (0xE811, "help-circled", 0xF059),          # question-circle
    (0xF0ED, "download-cloud", 0xF0ED),        # cloud-download
    (0xF0EE, "upload-cloud", 0xF0EE),          # cloud-upload
    (0xF127, "unlink", 0xF127),                # chain-broken
    (0xF128, "help", 0xF128),                  # question
    (0xF129, "info", 0xF129),                  # info
    (0xF12A, "attention-alt", 0xF12A),         # exclamation
    (0xF1DE, "sliders", 0xF1DE),               # sliders
]

# ---- Drawn glyphs --------------------------------------------------------------
# Coordinates in Font Awesome's em of 1792 units, baseline at 0; a circle icon
# spans x 0..1536 and y -128..1408 there.

CENTRE_X, CENTRE_Y = 768.0, 640.0
RING_OUTER, RING_INNER, PIE = 768.0, 600.0, 500.0
PROGRESS_STEPS = 7


def arc_point(radius, angle):
    """Point on a circle, angle clockwise from twelve o'clock."""
    return (round(CENTRE_X + radius * math.sin(angle)), round(CENTRE_Y + radius * math.cos(angle)))


def draw_arc(pen, radius, start, end):
    """Quadratic segments of at most 30 degrees from start to end (pen already at start)."""
    pieces = max(1, int(math.ceil(abs(end - start) / (math.pi / 6))))
    step = (end - start) / pieces
    for i in range(pieces):
        a, b = start + i * step, start + (i + 1) * step
        middle = (a + b) / 2
        control = arc_point(radius / math.cos(step / 2), middle)
        pen.qCurveTo(control, arc_point(radius, b))


def draw_circle(pen, radius, clockwise):
    """A full circle; TrueType fills clockwise contours and cuts counter-clockwise ones."""
    start, end = (0.0, 2 * math.pi) if clockwise else (2 * math.pi, 0.0)
    pen.moveTo(arc_point(radius, start))
    draw_arc(pen, radius, start, end)
    pen.closePath()


def progress_glyph(step):
    """A ring, with a pie inside it filled step sevenths of the way from twelve o'clock."""
    pen = TTGlyphPen(None)
    draw_circle(pen, RING_OUTER, clockwise=True)
    draw_circle(pen, RING_INNER, clockwise=False)
    if step >= PROGRESS_STEPS:
        draw_circle(pen, PIE, clockwise=True)
    elif step > 0:
        end = 2 * math.pi * step / PROGRESS_STEPS
        pen.moveTo((round(CENTRE_X), round(CENTRE_Y)))
        pen.lineTo(arc_point(PIE, 0.0))
        draw_arc(pen, PIE, 0.0, end)
        pen.closePath()
    return pen.glyph(), 1536


def notdef_glyph():
    """The usual hollow box."""
    pen = TTGlyphPen(None)
    pen.moveTo((128, 0))
    pen.lineTo((128, 1280))
    pen.lineTo((1024, 1280))
    pen.lineTo((1024, 0))
    pen.closePath()
    pen.moveTo((224, 96))
    pen.lineTo((928, 96))
    pen.lineTo((928, 1184))
    pen.lineTo((224, 1184))
    pen.closePath()
    return pen.glyph(), 1152


# ---- Font building -------------------------------------------------------------

def font_awesome_glyph(awesome, code_point):
    name = awesome.getBestCmap()[code_point]
    pen = TTGlyphPen(None)
    awesome.getGlyphSet()[name].draw(pen)
    return pen.glyph(), awesome["hmtx"][name][0]


def left_side_bearing(glyph):
    if glyph.numberOfContours == 0:
        return 0
    return min(x for x, _ in glyph.coordinates)


def build_font(awesome, table, family, path):
    glyphs, advances, order, cmap = {}, {}, [".notdef"], {}
    glyphs[".notdef"], advances[".notdef"] = notdef_glyph()
    for code_point, name, source in table:
        cmap[code_point] = name
        if name in glyphs:
            continue
        if isinstance(source, tuple):
            glyphs[name], advances[name] = progress_glyph(source[1])
        else:
            glyphs[name], advances[name] = font_awesome_glyph(awesome, source)
        order.append(name)

    ascent, descent = awesome["hhea"].ascent, awesome["hhea"].descent
    builder = FontBuilder(awesome["head"].unitsPerEm, isTTF=True)
    builder.setupGlyphOrder(order)
    builder.setupCharacterMap(cmap)
    builder.setupGlyf(glyphs)
    builder.setupHorizontalMetrics({n: (advances[n], left_side_bearing(glyphs[n])) for n in order})
    builder.setupHorizontalHeader(ascent=ascent, descent=descent)
    builder.setupNameTable({
        "copyright": "Icons from Font Awesome 4.7 by Dave Gandy, SIL Open Font License 1.1",
        "familyName": family,
        "styleName": "Regular",
        "uniqueFontIdentifier": "Quorvane:%s:1.000" % family,
        "fullName": family,
        "version": "Version 1.000",
        "psName": family,
        "licenseDescription": "This Font Software is licensed under the SIL Open Font License, Version 1.1.",
        "licenseInfoURL": "https://openfontlicense.org",
    })
    builder.setupOS2(sTypoAscender=ascent, sTypoDescender=descent, sTypoLineGap=0,
                     usWinAscent=ascent, usWinDescent=-descent, achVendID="QRVN",
                     fsType=0, usWeightClass=400)
    builder.setupPost(keepGlyphNames=True)
    font = builder.font
    font["head"].created = TIMESTAMP
    font["head"].modified = TIMESTAMP
    font["OS/2"].recalcUnicodeRanges(font)
    font.recalcTimestamp = False
    font.save(path)

    check = TTFont(path)
    mapped = check.getBestCmap()
    assert sorted(mapped) == sorted(cmap), "cmap lost code points"
    print("%s: %d code points, %d glyphs, %d bytes"
          % (path, len(mapped), len(check.getGlyphOrder()), os.path.getsize(path)))


def main(argv):
    source = argv[1] if len(argv) > 1 else FONT_AWESOME
    output_dir = argv[2] if len(argv) > 2 else OUTPUT_DIR
    awesome = TTFont(source)
    build_font(awesome, FONTELLO, "fontello", os.path.join(output_dir, "fontello.ttf"))
    build_font(awesome, ICONLIST_EX, "iconlist_ex", os.path.join(output_dir, "iconlist_ex.ttf"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
