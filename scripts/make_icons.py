#!/usr/bin/env python3
"""Draws the directory listing's icons and writes launcher/stylesheet.css with them embedded.

The icons are drawn from simple shapes (rectangles, circles, polygons, strokes), sampled six by
six times per pixel for smooth edges, and stored as PNG images with an alpha channel, written
with zlib and struct only. The stylesheet keeps one rule per line for reading; the build leaves
the line breaks out of the served text.

    python3 scripts/make_icons.py                 # rewrites launcher/stylesheet.css
    python3 scripts/make_icons.py --preview x.png # also draws every icon enlarged, for a look
"""

import argparse
import base64
import math
import os
import struct
import zlib

SAMPLES = 6  # per pixel and axis

# ---- shapes: functions of a point (x, y) in pixel units, true when the point is inside ----


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ellipse(cx, cy, a, b, degrees=0.0):
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))

    def inside(x, y):
        dx, dy = x - cx, y - cy
        u, v = dx * c + dy * s, -dx * s + dy * c
        return (u / a) ** 2 + (v / b) ** 2 <= 1.0

    return inside


def polygon(points):
    def inside(x, y):
        result = False
        for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
            if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                result = not result
        return result

    return inside


def segment(x0, y0, x1, y1, width):
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy or 1e-9
    half2 = (width / 2) ** 2

    def inside(x, y):
        t = min(max(((x - x0) * dx + (y - y0) * dy) / length2, 0.0), 1.0)
        return (x - x0 - t * dx) ** 2 + (y - y0 - t * dy) ** 2 <= half2

    return inside


def polyline(points, width, closed=False):
    pairs = list(zip(points, points[1:] + (points[:1] if closed else [])))
    return union(*[segment(ax, ay, bx, by, width) for (ax, ay), (bx, by) in pairs])


def union(*shapes):
    return lambda x, y: any(shape(x, y) for shape in shapes)


def difference(shape, *holes):
    return lambda x, y: shape(x, y) and not any(hole(x, y) for hole in holes)


def intersection(*shapes):
    return lambda x, y: all(shape(x, y) for shape in shapes)


def pixel_font(text, x, y):
    """Letters of a 3 x 5 pixel font, one blank column between them."""
    glyphs = {
        "P": ["###", "#.#", "###", "#..", "#.."],
        "D": ["##.", "#.#", "#.#", "#.#", "##."],
        "F": ["###", "#..", "##.", "#..", "#.."],
        "O": ["###", "#.#", "#.#", "#.#", "###"],
        "C": ["###", "#..", "#..", "#..", "###"],
    }
    cells = []
    for index, letter in enumerate(text):
        for row, line in enumerate(glyphs[letter]):
            for column, mark in enumerate(line):
                if mark == "#":
                    left = x + index * 4 + column
                    cells.append(rect(left, y + row, left + 1, y + row + 1))
    return union(*cells)


# ---- colours: (r, g, b, a) or a vertical gradient ----


def vertical(top, bottom, y0, y1):
    def colour(x, y):
        t = min(max((y - y0) / (y1 - y0), 0.0), 1.0)
        return tuple(a + (b - a) * t for a, b in zip(top, bottom))

    return colour


def render(width, height, layers):
    """Paints the layers in order, each over what lies below, and returns RGBA rows."""
    rows = []
    offsets = [(k + 0.5) / SAMPLES for k in range(SAMPLES)]
    for j in range(height):
        row = []
        for i in range(width):
            r = g = b = a = 0.0  # premultiplied
            for shape, colour in layers:
                hits = sum(1 for u in offsets for v in offsets if shape(i + u, j + v))
                if hits == 0:
                    continue
                cr, cg, cb, ca = colour(i + 0.5, j + 0.5) if callable(colour) else colour
                alpha = ca / 255.0 * hits / (SAMPLES * SAMPLES)
                r = cr / 255.0 * alpha + r * (1 - alpha)
                g = cg / 255.0 * alpha + g * (1 - alpha)
                b = cb / 255.0 * alpha + b * (1 - alpha)
                a = alpha + a * (1 - alpha)
            if a > 0:
                row.append(tuple(round(c / a * 255) for c in (r, g, b)) + (round(a * 255),))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def png_bytes(rows):
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + bytes(channel for pixel in row for channel in pixel) for row in rows)

    def chunk(kind, data):
        body = kind + data
        crc = zlib.crc32(body) & 0xFFFFFFFF
        return struct.pack(">I", len(data)) + body + struct.pack(">I", crc)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


# ---- the icons ----

OUTLINE = (118, 128, 144, 255)
PAPER = vertical((255, 255, 255, 255), (241, 244, 248, 255), 0, 16)
FOLD = (222, 228, 236, 255)
LINE = (150, 160, 176, 255)
BLUE = (45, 110, 210, 255)
RED = (214, 52, 46, 255)

PAGE_POINTS = [(2.5, 0.5), (9.5, 0.5), (13.5, 4.5), (13.5, 15.5), (2.5, 15.5)]


def page(*extra):
    """A sheet with a folded corner; extra layers are drawn on it."""
    return [
        (polygon(PAGE_POINTS), PAPER),
        (polygon([(9.5, 0.5), (9.5, 4.5), (13.5, 4.5)]), FOLD),
        (polyline([(9.5, 0.5), (9.5, 4.5), (13.5, 4.5)], 1.0), OUTLINE),
        (polyline(PAGE_POINTS, 1.0, closed=True), OUTLINE),
    ] + list(extra)


def text_lines(rows, colour=LINE):
    return [(rect(4, y, x1, y + 1), colour) for y, x1 in rows]


def plain_file():
    return page()


def text_file():
    return page(*text_lines([(3, 8), (6, 12), (8, 12), (10, 11), (12, 12)]))


def labelled_page(label, colour):
    return page(*text_lines([(3, 8), (5, 12)]),
                (rounded_rect(1, 8, 14, 15, 1.0), colour),
                (pixel_font(label, 2, 9), (255, 255, 255, 255)))


def pdf_file():
    return labelled_page("PDF", RED)


def document_file():
    return labelled_page("DOC", BLUE)


def archive_file():
    zipper = [(rect(7 + (row % 2), row, 8 + (row % 2), row + 1), (84, 90, 102, 255))
              for row in range(1, 8)]
    return page(
        *zipper,
        (rounded_rect(5.5, 8, 10.5, 14, 1.0), (84, 90, 102, 255)),
        (rect(7, 10, 9, 12), (236, 200, 92, 255)),
    )


def image_file():
    """A photograph: sky, sun and hills in a frame."""
    inner = rect(2, 3, 14, 13)
    return [
        (rounded_rect(1, 2, 15, 14, 1.2), OUTLINE),
        (inner, vertical((110, 180, 240, 255), (196, 228, 252, 255), 3, 13)),
        (intersection(inner, circle(10.8, 5.8, 1.7)), (255, 204, 64, 255)),
        (intersection(inner, polygon([(2, 13), (2, 10), (6, 6.5), (10, 13)])),
         (58, 150, 80, 255)),
        (intersection(inner, polygon([(5, 13), (10, 8.5), (14, 11.5), (14, 13)])),
         (92, 184, 98, 255)),
    ]


def picture_file():
    """A drawing: a circle, a square and a triangle on a canvas."""
    return [
        (rounded_rect(1, 1, 15, 15, 1.5), OUTLINE),
        (rect(2, 2, 14, 14), (255, 255, 255, 255)),
        (rect(7.5, 3.5, 12.5, 8.5), (52, 120, 220, 255)),
        (circle(6, 6.5, 2.8), (226, 70, 60, 235)),
        (polygon([(4.5, 12.8), (8.5, 6.8), (12.5, 12.8)]), (60, 170, 90, 235)),
    ]


def video_file():
    """A strip of film with a play sign."""
    holes = [(rect(x, y, x + 1, y + 1), (235, 238, 242, 255))
             for x in (2, 13) for y in (4, 6, 8, 10)]
    return [
        (rounded_rect(1, 2, 15, 14, 1.0), (58, 64, 76, 255)),
        *holes,
        (rect(4, 3, 12, 13), vertical((104, 118, 140, 255), (74, 86, 106, 255), 3, 13)),
        (polygon([(6.5, 5.5), (6.5, 10.5), (10.5, 8)]), (255, 255, 255, 255)),
    ]


def sound_file():
    """Two beamed notes."""
    colour = (128, 78, 206, 255)
    return [
        (ellipse(4.6, 12.6, 2.5, 1.8, -25), colour),
        (ellipse(11.6, 11.0, 2.5, 1.8, -25), colour),
        (rect(6.2, 4.2, 7.4, 12.4), colour),
        (rect(13.2, 2.6, 14.4, 10.8), colour),
        (polygon([(6.2, 3.6), (14.4, 1.4), (14.4, 4.0), (6.2, 6.2)]), colour),
    ]


def flash_file():
    """The Flash movie mark: a white script f on a red tile."""
    f = union(
        polyline([(6.6, 12.6), (7.4, 7.2), (7.9, 5.2), (9.0, 4.1), (10.4, 3.7), (11.6, 3.9)], 1.8),
        segment(5.2, 8.2, 10.2, 8.2, 1.6),
    )
    return [
        (rounded_rect(1, 1, 15, 15, 3.0), vertical((236, 72, 56, 255), (184, 24, 32, 255), 1, 15)),
        (f, (255, 255, 255, 255)),
    ]


def key_shape(grow):
    return union(
        difference(circle(5.2, 5.2, 3.9 + grow), circle(4.6, 4.6, max(1.3 - grow, 0.0))),
        segment(7.2, 7.2, 13.6, 13.6, 2.2 + 2 * grow),
        segment(10.6, 10.6, 12.4, 8.8, 1.9 + 2 * grow),
        segment(12.6, 12.6, 14.2, 11.0, 1.9 + 2 * grow),
    )


def key_file():
    return [
        (key_shape(0.7), (170, 116, 20, 255)),
        (key_shape(0.0), vertical((255, 214, 92, 255), (232, 170, 40, 255), 1, 15)),
    ]


def web_page():
    """A globe with meridians and parallels."""
    ball = circle(8, 8, 6.6)
    lines = intersection(ball, union(
        segment(1, 8, 15, 8, 0.9),
        segment(1, 4.8, 15, 4.8, 0.8),
        segment(1, 11.2, 15, 11.2, 0.8),
        segment(8, 1, 8, 15, 0.9),
        difference(ellipse(8, 8, 3.6, 7.0), ellipse(8, 8, 2.7, 6.1)),
    ))
    return [
        (circle(8, 8, 7.4), (30, 92, 180, 255)),
        (ball, vertical((96, 176, 246, 255), (42, 118, 214, 255), 1, 15)),
        (lines, (255, 255, 255, 160)),
    ]


FOLDER_BACK = [(0.5, 2.5), (5.5, 2.5), (7.0, 4.0), (15.5, 4.0), (15.5, 14.5), (0.5, 14.5)]
FOLDER_EDGE = (196, 140, 34, 255)


def folder(*extra):
    return [
        (polygon(FOLDER_BACK), (226, 168, 52, 255)),
        (polyline(FOLDER_BACK, 1.0, closed=True), FOLDER_EDGE),
        (rect(0.5, 6.0, 15.5, 14.5), vertical((255, 218, 110, 255), (246, 190, 70, 255), 6, 14.5)),
        (polyline([(0.5, 6.0), (15.5, 6.0), (15.5, 14.5), (0.5, 14.5)], 1.0, closed=True),
         FOLDER_EDGE),
    ] + list(extra)


def folder_icon():
    return folder()


def parent_folder_icon():
    arrow = union(polygon([(4.6, 10.2), (8.0, 6.8), (11.4, 10.2)]), rect(6.9, 9.5, 9.1, 13.2))
    return folder((arrow, (40, 104, 200, 255)))


def home_icon():
    """The house of the page head, white on the dark head bar (24 x 24)."""
    white = (255, 255, 255, 240)
    return [
        (union(segment(2.6, 12.0, 12.0, 3.4, 2.4), segment(12.0, 3.4, 21.4, 12.0, 2.4)), white),
        (rect(15.6, 4.4, 18.2, 9.0), white),
        (difference(polygon([(5.4, 11.4), (12.0, 5.6), (18.6, 11.4), (18.6, 20.6), (5.4, 20.6)]),
                    rect(10.2, 14.2, 13.8, 21.0)), white),
    ]


SORT_GREY = (128, 128, 128, 255)


def sort_down():
    return [(polygon([(1.0, 0.5), (9.0, 0.5), (5.0, 5.5)]), SORT_GREY)]


def sort_up():
    return [(polygon([(1.0, 5.5), (9.0, 5.5), (5.0, 0.5)]), SORT_GREY)]


ICONS = {
    "file": (16, 16, plain_file),
    "folder": (16, 16, folder_icon),
    "parent": (16, 16, parent_folder_icon),
    "flash": (16, 16, flash_file),
    "text": (16, 16, text_file),
    "key": (16, 16, key_file),
    "archive": (16, 16, archive_file),
    "image": (16, 16, image_file),
    "picture": (16, 16, picture_file),
    "video": (16, 16, video_file),
    "sound": (16, 16, sound_file),
    "pdf": (16, 16, pdf_file),
    "document": (16, 16, document_file),
    "web": (16, 16, web_page),
    "home": (24, 24, home_icon),
    "sort_down": (10, 6, sort_down),
    "sort_up": (10, 6, sort_up),
}

# ---- the stylesheet ----

SHADOW = ("0px 0px 16px rgba(0,0,0,0.5), inset 10px 16px 24px rgba(255,255,255,0.25), "
          "inset -10px -14px 64px rgba(0,0,0,0.3)")


def stylesheet(images):
    def background(name):
        return "background-image:url(data:image/png;base64," + images[name] + ");"

    rules = [
        ("body", "padding:0;margin:0;overflow-y:scroll;background:#F7F7F7;"),
        (".page", "padding:20px 0px 40px 0px;background:#F7F7F7;"),
        (".pageinner", "background:white;margin-left:auto; margin-right:auto; display:table; "
         "width:728px; overflow:hidden; border-radius:2px;-moz-border-radius:2px;"
         "-webkit-border-radius:2px;-ms-border-radius:2px;box-shadow:0px 4px 16px #AAAAAA;"
         "-moz-box-shadow:0px 4px 16px #AAAAAA;-webkit-box-shadow:0px 4px 16px #AAAAAA;"
         "-ms-box-shadow:0px 4px 16px #AAAAAA;"),
        (".head1", "padding:10px;font-family:Arial,Helvetica,sans-serif;font-size:10px;"
         "color:gray;"),
        (".notes", "float:right;color:gray;font-style:italic;"),
        (".head2", "font-family:Arial,Helvetica,sans-serif;font-size:12px;"
         "background-color:#323d41;background-position:center;padding:10px;color:white;"
         "border-top:1px solid rgba(255,255,255,0.8);"
         "border-bottom:1px solid rgba(255,255,255,0.8);"
         + "".join(prefix + "box-shadow:" + SHADOW + ";"
                   for prefix in ("", "-moz-", "-webkit-", "-ms-"))),
        (".head3", ""),
        (".loc_server", "font-family:Arial,Helvetica,sans-serif;"),
        (".loc_server a", "color:white;padding:0px 3px;"),
        (".loc_local", "color:gray;padding-top:2px;font-family:Arial,Helvetica,sans-serif;"
         "font-size:10px;"),
        (".home", "float:left;width:24px;height:24px;margin-left:2px;margin-top:3px;"
         "margin-right:8px;padding:0px;" + background("home")),
        (".listingcontainer", "padding:11px;"),
        (".listing", "width:100%;font-family:Arial,Helvetica,sans-serif;font-size:12px;"
         "padding:10px;margin:0px;border-collapse:collapse;"),
        ("table.listing th, table.listing td", "color:#333333;padding-top:3px;padding-bottom:3px;"
         "padding-top:7px;padding-bottom:7px;border-bottom:1px solid #F0F0F0;"),
        ("table th a", "color:gray!important;font-family:Arial,Helvetica,sans-serif;"
         "font-weight:normal;font-size:10px;text-decoration:none;"),
        ("table th a:hover", "text-decoration:underline;"),
        ("table td a", "color:#333333;text-decoration:none;"),
        ("table td a:hover", "color:#333333;text-decoration:underline;"),
        (".th_name", "width:50%;padding:2px;padding-right:16px;text-align:left;white-space:nowrap"),
        (".th_type", "width:12%;padding:2px;padding-right:16px;text-align:left;white-space:nowrap"),
        (".th_size", "width:8%;padding:2px;padding-left:16px;text-align:right;white-space:nowrap"),
        (".th_date", "width:20%;padding:2px;padding-left:16px;text-align:right;white-space:nowrap"),
        (".td_icon", "width:0.1%;"),
        (".td_name", "padding:4px;padding-right:16px;max-width:100px;word-wrap:break-word;"),
        (".td_type", "padding:2px;padding-right:16px;white-space:nowrap;"),
        (".td_size", "padding:2px;padding-left:16px;text-align:right;white-space:nowrap;"),
        (".td_date", "padding:2px;padding-left:16px;text-align:right;white-space:nowrap;"),
        (".icon", "width:16px;height:16px;margin:0;padding:0;" + background("file")),
        (".ico_dir", background("folder")),
        (".ico_pdir", background("parent") + "background-position:0px 1px;"),
        (".hilight", ""),
        (".hilight td", ""),
        (".hilight td a", "font-weight:bold;color:#3355AA;"),
        (".hilight td a:hover", "color:#EE9933;"),
        ("table tr.tr_item:hover", "background:#F5F5F5;"),
        (".ico_def", ""),
        (".ico_swf", background("flash")),
        (".ico_css", background("text")),
        (".ico_xml", background("text")),
        (".ico_txt", background("text")),
        (".ico_key", background("key")),
        (".ico_js", background("text")),
        (".ico_zip", background("archive")),
        (".ico_img", background("image")),
        (".ico_pic", background("picture")),
        (".ico_mov", background("video")),
        (".ico_snd", background("sound")),
        (".ico_pdf", background("pdf")),
        (".ico_doc", background("document")),
        (".ico_html", background("web")
         + "background-position:0px 4px;background-repeat:no-repeat;padding:3px 0;"),
        (".sort", "display:inline-block;width:10px;height:6px;margin:0;padding:0 4px;"
         "background:none;background-position:center center;background-repeat:no-repeat;"),
        (".sort_dn", background("sort_down")),
        (".sort_up", background("sort_up")),
    ]
    assert len(rules) == 53
    return "".join(selector + "{" + declarations + "}\n" for selector, declarations in rules)


def preview(pictures, path, scale=8):
    """Every icon enlarged, on light and on dark ground, in one image."""
    cell = 24 * scale + 16
    grounds = [(255, 255, 255), (247, 247, 247), (50, 61, 65)]
    names = list(pictures)
    rows = []
    for ground in grounds:
        band = [[ground + (255,) for _ in range(cell * len(names))] for _ in range(cell)]
        for n, name in enumerate(names):
            image = pictures[name]
            for j, row in enumerate(image):
                for i, (r, g, b, a) in enumerate(row):
                    mixed = tuple(round((c * a + k * (255 - a)) / 255)
                                  for c, k in zip((r, g, b), ground))
                    for dy in range(scale):
                        for dx in range(scale):
                            band[8 + j * scale + dy][n * cell + 8 + i * scale + dx] = mixed + (255,)
        rows.extend(band)
    with open(path, "wb") as out:
        out.write(png_bytes(rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--preview", help="also write an enlarged sheet of all icons here")
    arguments = parser.parse_args()
    pictures = {}
    images = {}
    for name, (width, height, draw) in ICONS.items():
        pictures[name] = render(width, height, draw())
        images[name] = base64.b64encode(png_bytes(pictures[name])).decode("ascii")
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "launcher",
                          "stylesheet.css")
    with open(target, "w", newline="\n") as out:
        out.write(stylesheet(images))
    if arguments.preview:
        preview(pictures, arguments.preview)


if __name__ == "__main__":
    main()
