"""The HTML view in a real headless browser (Debian's chromium, set up by
./dev): each page renders the sample's data, its links lead to the next
page, and a screenshot of each is written to build/screenshots/."""
import contextlib
import fcntl
import html.parser
import os
import shutil
import subprocess
import urllib.parse

import pytest

from server_support import ROOT, Server

SHOTS = os.path.join(ROOT, "build", "screenshots")
# A page load ends when chromium exits; on a machine that runs every worker
# of the suite (or the suite under the sanitizers) a start takes tens of seconds.
CHROMIUM_TIMEOUT = 240
# The sanitizer run preloads its runtime into every child; chromium is not
# ours to check, and under it takes minutes to start.
_SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


@contextlib.contextmanager
def _one_chromium_at_a_time():
    """Chromium starts a dozen processes; parallel workers take turns rather
    than run several at once on an already loaded machine."""
    os.makedirs(os.path.join(ROOT, "build"), exist_ok=True)
    with open(os.path.join(ROOT, "build", "chromium.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def _chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    if os.environ.get("CI") == "true":
        pytest.fail("chromium is not installed: ./dev setup installs it (apt-get install chromium)")
    pytest.skip("chromium is not installed (./dev browser installs it)")


class Page(html.parser.HTMLParser):
    """Links, table cells and form fields of a rendered page."""

    def __init__(self, dom):
        super().__init__()
        self.links, self.cells, self.fields, self.ids = {}, [], [], {}
        self._href = self._cell = None
        self.feed(dom)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "a":
            self._href, self._text = attrs.get("href"), ""
            if attrs.get("id"):
                self.ids[attrs["id"]] = attrs.get("href")
        elif tag == "td":
            self._cell = ""
        elif tag == "input" and attrs.get("type") != "hidden":
            self.fields.append(attrs.get("name"))

    def handle_data(self, data):
        if self._href is not None:
            self._text += data
        if self._cell is not None:
            self._cell += data

    def handle_endtag(self, tag):
        if tag == "a" and self._href is not None:
            self.links[self._text.strip()] = self._href
            self._href = None
        elif tag == "td" and self._cell is not None:
            self.cells.append(self._cell.strip())
            self._cell = None


@pytest.fixture(scope="module")
def browse(tmp_path_factory):
    chromium = _chromium()
    server = Server(tmp_path_factory.mktemp("browser"))
    os.makedirs(SHOTS, exist_ok=True)
    profile = tmp_path_factory.mktemp("chromium-profile")

    env = {name: value for name, value in os.environ.items() if name not in _SANITIZER_ENV}

    def run(flags, url):
        with _one_chromium_at_a_time():
            return subprocess.run(
                [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--user-data-dir=" + str(profile), "--window-size=1280,1000", *flags, url],
                capture_output=True, text=True, timeout=CHROMIUM_TIMEOUT, env=env)

    def load(path, shot):
        url = urllib.parse.urljoin(server.url, path)
        dom = run(["--dump-dom"], url)
        assert dom.returncode == 0 and "<html" in dom.stdout, dom.stderr[-2000:]
        target = os.path.join(SHOTS, shot + ".png")
        if os.path.exists(target):
            os.remove(target)
        run(["--screenshot=" + target], url)
        assert os.path.getsize(target) > 1000, "no screenshot of " + path
        return Page(dom.stdout)

    yield load
    assert server.stop() == 0
    assert "Traceback" not in server.err_path.read_text()


def test_pages_from_the_databases_to_a_page_of_rows(browse):
    databases = browse("/", "01-databases")  # a browser at the server's address gets the HTML view
    assert {"shop", "shop_readonly", "scratch"} <= set(databases.links)
    assert "shop.duckdb" in databases.cells

    shop = browse(databases.links["shop"], "02-shop-tables")
    assert {"customers", "orders", "archive.orders", "notes~22024", "customer_orders"} <= set(shop.links)
    assert "ISO country code" in shop.cells and "DECIMAL(10,2)" in shop.cells

    customers = browse(shop.links["customers"], "03-customers-rows")
    assert ["1", "Ada", "GB", "2023-03-01"] == customers.cells[:4]
    assert set(customers.fields) == {"id", "name", "country", "joined", "is_null", "is_empty"}

    # The filter form is a GET of its fields: what the browser sends, empty fields included.
    query = urllib.parse.urlencode({"id": "", "name": "", "country": "NL", "joined": "", "limit": "100"})
    filtered = browse(shop.links["customers"] + "?" + query, "04-customers-filtered")
    assert filtered.cells == ["3", "Grace", "NL", "2024-01-01", "4", "Edsger", "NL", "2024-02-29"]

    # Ordering by a column header, then back again.
    by_name = browse(customers.links["name"], "05-customers-by-name")
    assert by_name.cells[1::4] == ["Ada", "Edsger", "Grace", "Linus"]
    reversed_ = browse(by_name.links["name"], "06-customers-by-name-desc")
    assert reversed_.cells[1::4] == ["Linus", "Grace", "Edsger", "Ada"]


def test_paging_links_lead_through_the_rows(browse):
    first = browse("/ui/shop/events?limit=100", "07-events")
    assert first.cells[0:2] == ["0", "view"] or first.cells[0:2] == ["0", "login"]
    assert "prev" not in first.ids
    second = browse(first.ids["next"], "08-events-next")
    assert second.cells[0] == "100"
    third = browse(second.ids["next"], "09-events-last")
    assert third.cells[0] == "200" and "next" not in third.ids
    assert browse(third.ids["prev"], "10-events-prev").cells[0] == "100"


def test_values_are_escaped_and_every_type_is_shown(browse):
    measurements = browse("/ui/shop/measurements", "11-measurements")
    assert "170141183460469231731687303715884105727" in measurements.cells
    assert "2024-01-02 03:04:05.123456789" in measurements.cells
    assert "NaN" in measurements.cells and '{"k": [1, 2]}' in measurements.cells
    assert "tags" not in measurements.fields and "big" in measurements.fields  # lists are not filtered
    notes = browse("/ui/shop/notes~22024", "12-table-with-a-slash")
    assert notes.cells == ["1", "a table whose name has a slash"]
