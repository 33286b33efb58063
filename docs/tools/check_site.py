"""Checks the built documentation site: its internal links, and how six pages render.

Usage: python docs/tools/check_site.py links HTML_DIR
       python docs/tools/check_site.py screenshots HTML_DIR OUT_DIR CHROMIUM

``links`` follows every ``href`` and ``src`` of every page that stays inside
the site (external URLs are not fetched: the machines that build the site
have no network) and reports each file that does not exist and each
``#fragment`` that names no element of its page.

``screenshots`` takes screenshots of the home page, a guide page, the API
pages of FingerprintFeatures and of Library, a gallery example and the
gallery's index of sections with headless Chromium and
checks that each rendered with the theme: the page's stylesheets exist, the
picture is not blank (many colours, no one colour covering nearly all of it)
and the theme's sidebar, whose background differs from the page's, is drawn
(a page whose stylesheet did not load falls back to one plain background).
"""

from __future__ import annotations

import subprocess
import sys
from collections import Counter
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

import numpy as np

PAGES = {
    "home": "index.html",
    "guide": "guide/collections.html",
    "api": "api/sklearn.html",
    "gallery": "gallery/basics/plot_demonstration.html",
    "library": "api/generated/quorvel.identify.Library.html",
    "gallery-sections": "gallery/index.html",
}
WIDTH, HEIGHT = 1400, 1000
# A rendered page has antialiased text, a sidebar and figures: hundreds of
# colours. A blank or failed page has one or a few.
MIN_COLOURS = 64
MAX_SHARE_OF_ONE_COLOUR = 0.97


class _Page(HTMLParser):
    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.ids: set[str] = set()
        self.links: list[str] = []
        self.stylesheets: list[str] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        values = dict(attrs)
        for name in ("id", "name"):
            if values.get(name) and (name == "id" or tag == "a"):
                self.ids.add(values[name] or "")
        for name in ("href", "src"):
            if values.get(name):
                self.links.append(values[name] or "")
        if tag == "link" and "stylesheet" in (values.get("rel") or "").split():
            self.stylesheets.append(values.get("href") or "")


def _parse(path: Path) -> _Page:
    page = _Page()
    page.feed(path.read_text(encoding="utf-8"))
    return page


def _internal(link: str) -> bool:
    parts = urlsplit(link)
    return not parts.scheme and not parts.netloc and not link.startswith("//")


def check_links(root: Path) -> list[str]:
    """Every internal link of every page that does not resolve, as a line each."""
    pages = {path: _parse(path) for path in sorted(root.rglob("*.html"))}
    problems = []
    checked = 0
    for path, page in pages.items():
        for link in page.links:
            if not _internal(link):
                continue
            checked += 1
            parts = urlsplit(link)
            target = (path.parent / unquote(parts.path)).resolve() if parts.path else path
            where = f"{path.relative_to(root)}: {link}"
            if not target.exists():
                problems.append(f"{where}: no such file")
                continue
            if parts.fragment and target.suffix == ".html":
                ids = pages[target].ids if target in pages else _parse(target).ids
                if unquote(parts.fragment) not in ids:
                    problems.append(f"{where}: no element with id {parts.fragment!r}")
    print(
        f"{checked} internal links in {len(pages)} pages checked, {len(problems)} broken",
        flush=True,
    )
    return problems


def _colours(pixels: np.ndarray) -> Counter[int]:
    """How many pixels of an RGB array have each colour (as 0xRRGGBB)."""
    rgb = pixels.reshape(-1, 3).astype(np.uint32)
    return Counter((rgb[:, 0] << 16 | rgb[:, 1] << 8 | rgb[:, 2]).tolist())


def _dominant(pixels: np.ndarray) -> tuple[int, float]:
    counts = _colours(pixels)
    colour, count = counts.most_common(1)[0]
    return colour, count / sum(counts.values())


def check_screenshot(png: Path) -> list[str]:
    """What is wrong with a page's screenshot, if anything."""
    from PIL import Image

    with Image.open(png) as opened:
        image = opened.convert("RGB")
    if image.size != (WIDTH, HEIGHT):
        return [f"{png.name}: {image.size[0]}x{image.size[1]} pixels, not {WIDTH}x{HEIGHT}"]
    pixels = np.asarray(image)
    problems = []
    colours = len(_colours(pixels))
    _, share = _dominant(pixels)
    if colours < MIN_COLOURS or share > MAX_SHARE_OF_ONE_COLOUR:
        problems.append(f"{png.name}: looks blank ({colours} colours, one covers {share:.0%})")
    # The theme's left sidebar against the middle of the page.
    sidebar = pixels[200:, : WIDTH // 10]
    middle = pixels[200:, WIDTH * 2 // 5 : WIDTH * 3 // 5]
    if _dominant(sidebar)[0] == _dominant(middle)[0]:
        problems.append(f"{png.name}: no sidebar of its own colour: the theme's style is missing")
    return problems


def take_screenshots(root: Path, out: Path, chromium: str) -> list[str]:
    out.mkdir(parents=True, exist_ok=True)
    problems = []
    for name, page in PAGES.items():
        html = root / page
        if not html.exists():
            problems.append(f"{page}: not built")
            continue
        for sheet in _parse(html).stylesheets:
            target = (html.parent / urlsplit(sheet).path).resolve()
            if _internal(sheet) and (not target.exists() or target.stat().st_size == 0):
                problems.append(f"{page}: stylesheet {sheet} is missing or empty")
        png = out / f"{name}.png"
        png.unlink(missing_ok=True)
        subprocess.run(
            [
                chromium,
                "--headless",
                "--no-sandbox",
                "--disable-gpu",
                "--hide-scrollbars",
                "--no-first-run",
                "--disable-extensions",
                f"--window-size={WIDTH},{HEIGHT}",
                "--virtual-time-budget=5000",
                f"--screenshot={png}",
                html.resolve().as_uri(),
            ],
            check=True,
            capture_output=True,
            timeout=120,
        )
        if not png.exists():
            problems.append(f"{page}: Chromium wrote no screenshot")
            continue
        found = check_screenshot(png)
        problems.extend(found)
        print(f"{png}: {'ok' if not found else 'FAILED'}", flush=True)
    return problems


def main(argv: list[str]) -> int:
    if len(argv) >= 2 and argv[0] == "links":
        problems = check_links(Path(argv[1]))
    elif len(argv) == 4 and argv[0] == "screenshots":
        problems = take_screenshots(Path(argv[1]), Path(argv[2]), argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
