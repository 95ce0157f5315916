#!/usr/bin/python3
# Draws the launcher's four pictures into Source/assets/images/: the window
# icon (the maker's emblem), the Vintrel tile, the Vintrel banner and the
# maker's logo. Every picture is drawn four times larger and scaled down by
# area averaging, so edges are smooth and flat areas keep their exact colour.
# For makers only; the build uses the committed PNG files. Pairs with
# Source/assets/README.md.
#
# Needs python3-pil and the committed fonts in Source/assets/fonts/.
# Usage: /usr/bin/python3 tools/assets/draw_images.py [OUTPUT_DIR]

import math
import os
import sys

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
FONTS = os.path.join(REPO, "Source", "assets", "fonts")
OUTPUT_DIR = os.path.join(REPO, "Source", "assets", "images")

SCALE = 4   # drawing resolution over the final one

# ---- Colours (RGBA bytes) -----------------------------------------------------
TRANSPARENT = (0, 0, 0, 0)
WHITE = (255, 255, 255, 255)
BLACK = (0, 0, 0, 255)
TILE_GREEN = (199, 232, 99, 255)
TILE_LETTER = (53, 61, 67, 255)        # charcoal of the launcher's theme
BANNER_BACK = (30, 34, 37, 255)
BANNER_GREEN = (204, 230, 117, 255)
BANNER_RULE = (61, 70, 58, 255)        # the green, faded into the background
OFF_WHITE = (238, 238, 238, 255)
BRIGHT_TEAL = (2, 190, 188, 255)


# ---- Helpers -------------------------------------------------------------------

def canvas(width, height, colour=TRANSPARENT):
    image = Image.new("RGBA", (width * SCALE, height * SCALE), colour)
    return image, ImageDraw.Draw(image)


def finish(image, width, height, path):
    """Scale down with premultiplied alpha, so transparent edges do not darken."""
    small = image.convert("RGBa").resize((width, height), Image.BOX).convert("RGBA")
    small.save(path, format="PNG", optimize=True)
    print("%s: %dx%d, %d bytes" % (path, width, height, os.path.getsize(path)))


def font(name, size):
    return ImageFont.truetype(os.path.join(FONTS, name), size * SCALE)


def spaced_width(face, text, tracking):
    return sum(face.getlength(ch) for ch in text) + tracking * SCALE * (len(text) - 1)


def draw_spaced(draw, origin, text, face, colour, tracking):
    """Draws text letter by letter with extra spacing; origin is the left end of the baseline."""
    x, y = origin
    for ch in text:
        draw.text((x, y), ch, font=face, fill=colour, anchor="ls")
        x += face.getlength(ch) + tracking * SCALE


def circle(draw, cx, cy, radius, colour):
    s = SCALE
    draw.ellipse(((cx - radius) * s, (cy - radius) * s, (cx + radius) * s, (cy + radius) * s), fill=colour)


def polygon(draw, points, colour):
    draw.polygon([(x * SCALE, y * SCALE) for x, y in points], fill=colour)


def pointed_bar(cx, cy, angle, start, end, width):
    """A straight bar along angle (radians, 0 = east, y down) from distance start
    to distance end of (cx, cy), square at its foot and pointed at its head."""
    dx, dy = math.cos(angle), math.sin(angle)
    nx, ny = -dy, dx
    shoulder = end - width * 0.9
    def at(distance, side):
        return (cx + dx * distance + nx * side, cy + dy * distance + ny * side)
    return [at(start, -width / 2), at(shoulder, -width / 2), at(end, 0), at(shoulder, width / 2), at(start, width / 2)]


def draw_emblem(draw, cx, cy, size, ink, paper):
    """The maker's emblem, fitting a box of size: a 'Q' whose tail is a vane's pointer.
    With paper set it stands on a disc of that colour inside a thin ring; otherwise
    the ground shows through."""
    r = size / 2
    ground = paper if paper is not None else TRANSPARENT
    if paper is not None:
        circle(draw, cx, cy, r, paper)
        circle(draw, cx, cy, r * 0.93, ink)
        circle(draw, cx, cy, r * 0.88, paper)
        r *= 0.86
    angle = math.pi / 4                       # the tail points to half past four
    ox, oy = cx - r * 0.08, cy - r * 0.08     # the ring sits up and left of centre
    circle(draw, ox, oy, r * 0.70, ink)
    circle(draw, ox, oy, r * 0.44, ground)
    tail_width = r * 0.26
    # The ground around the tail parts it from the ring.
    polygon(draw, pointed_bar(ox, oy, angle, r * 0.20, r * 1.10, tail_width + r * 0.16), ground)
    polygon(draw, pointed_bar(ox, oy, angle, r * 0.30, r * 1.02, tail_width), ink)


# ---- The pictures ----------------------------------------------------------------

def draw_window_icon(path):
    size = 256
    image, draw = canvas(size, size)
    draw_emblem(draw, size / 2, size / 2, size - 8, BLACK, WHITE)
    finish(image, size, size, path)


def draw_tile(path):
    size = 128
    image, draw = canvas(size, size, TILE_GREEN)
    face = font("OpenSans-Bold.ttf", 92)
    draw.text((size / 2 * SCALE, size / 2 * SCALE + 2 * SCALE), "V", font=face, fill=TILE_LETTER, anchor="mm")
    finish(image, size, size, path)


def draw_banner(path):
    width, height = 1585, 269
    image, draw = canvas(width, height, BANNER_BACK)
    face = font("Montserrat-Regular.ttf", 150)
    tracking = 34
    text = "VINTREL"
    text_width = spaced_width(face, text, tracking) / SCALE
    baseline = height / 2 + 150 * 0.70 / 2      # cap height of Montserrat is about 0.70 em

    left = (width - text_width) / 2
    top = baseline - 150 * 0.70

    draw_spaced(draw, (left * SCALE, baseline * SCALE), text, face, BANNER_GREEN, tracking)

    # Thin rules above and below the composition.
    rule_left, rule_right = left, left + text_width
    for y in (top - 34, baseline + 34):
        draw.rectangle((rule_left * SCALE, y * SCALE, rule_right * SCALE, (y + 2) * SCALE), fill=BANNER_RULE)
    finish(image, width, height, path)


def draw_maker_logo(path):
    width, height = 512, 128
    image, draw = canvas(width, height)
    draw_emblem(draw, 64, 64, 100, BRIGHT_TEAL, None)
    face = font("OpenSans-Bold.ttf", 50)
    tracking = 3
    text = "QUORVANE"
    text_width = spaced_width(face, text, tracking) / SCALE
    left = 128 + (width - 128 - 16 - text_width) / 2
    draw_spaced(draw, (left * SCALE, (64 + 50 * 0.714 / 2) * SCALE), text, face, OFF_WHITE, tracking)
    finish(image, width, height, path)


def main(argv):
    output_dir = argv[1] if len(argv) > 1 else OUTPUT_DIR
    os.makedirs(output_dir, exist_ok=True)
    draw_window_icon(os.path.join(output_dir, "window_icon.png"))
    draw_tile(os.path.join(output_dir, "tile_vintrel.png"))
    draw_banner(os.path.join(output_dir, "banner_vintrel.png"))
    draw_maker_logo(os.path.join(output_dir, "maker_logo.png"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
