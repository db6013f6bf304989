"""The HTML view in a real headless browser (Debian's chromium, set up by
./dev): each page renders the sample's data, its links lead to the next
page, and a screenshot of each is written to build/screenshots/."""
import contextlib
import fcntl
import html.parser
import os
import shutil
import re
import subprocess
import urllib.error
import urllib.parse
import urllib.request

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


_VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class Page(html.parser.HTMLParser):
    """What a rendered page shows: its title, the text of its elements that
    have an id (and of its h1 and nav), its links by their text, the cells of
    its tables and the fields of its form, and all the text it shows."""

    def __init__(self, dom):
        super().__init__()
        self.title = None
        self.text = {}      # id (or "h1", "nav") -> the element's text
        self.links = {}     # text -> [href, ...], in the page's order
        self.ids = {}       # id of a link -> its href
        self.fields = {}    # name -> value of the inputs that are not hidden, nor check boxes
        self.boxes = {}     # (name, value) -> whether the check box is ticked
        self.tables = {}    # id or class -> rows (of td cells; header rows have none)
        self.shown = []     # the text of the body
        self._open = []     # [tag, attrs, text] of the elements open
        self._table = self._row = None
        self.feed(dom)

    def table(self, name):
        return self.tables[name]

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "input" and attrs.get("type") == "checkbox":
            self.boxes[attrs.get("name"), attrs.get("value")] = "checked" in attrs
        elif tag == "input" and attrs.get("type") != "hidden":
            self.fields[attrs.get("name")] = attrs.get("value", "")
        elif tag == "table":
            # By its id, else by the id of the element it is in and its class ("t-orders columns").
            name = attrs.get("id") or " ".join(
                [next((a["id"] for _t, a, _x in reversed(self._open) if a.get("id")), ""), attrs.get("class", "")])
            self._table = self.tables.setdefault(name.strip(), [])
        elif tag == "tr":
            self._row = []
        if tag not in _VOID:
            self._open.append([tag, attrs, ""])

    def handle_data(self, data):
        for element in self._open:
            element[2] += data
        if not any(tag in ("head", "style", "title") for tag, _attrs, _text in self._open):
            self.shown.append(data)

    def handle_endtag(self, tag):
        while self._open:
            name, attrs, text = self._open.pop()
            if name == tag:
                break
        else:
            return
        text = " ".join(text.split())
        if attrs.get("id"):
            self.text[attrs["id"]] = text
        if tag in ("h1", "nav") and tag not in self.text:
            self.text[tag] = text
        if tag == "title":
            self.title = text
        elif tag == "a" and attrs.get("href") is not None:
            self.links.setdefault(text, []).append(attrs["href"])
            if attrs.get("id"):
                self.ids[attrs["id"]] = attrs["href"]
        elif tag == "td" and self._row is not None:
            self._row.append(text)
        elif tag == "tr" and self._table is not None and self._row:
            self._table.append(self._row)


# Run in the page after it is laid out (on a copy of it, see Browser.layout):
# whether the page is wider than the window, and which scroll boxes are
# wider than they show.
_MEASURE = """<script>
document.body.dataset.pageWider = document.documentElement.scrollWidth > document.documentElement.clientWidth;
document.body.dataset.boxesWider = Array.from(document.querySelectorAll(".scroll"))
    .filter(box => box.scrollWidth > box.clientWidth).map(box => box.querySelector("table").id).join(" ");
</script>"""


class Browser:
    def __init__(self, chromium, server, profile, scratch):
        self.chromium, self.server, self.profile, self.scratch = chromium, server, profile, scratch
        self.env = {name: value for name, value in os.environ.items() if name not in _SANITIZER_ENV}

    def _run(self, flags, url, width=1280):
        with _one_chromium_at_a_time():
            return subprocess.run(
                [self.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--user-data-dir=" + str(self.profile), "--window-size={},1000".format(width), *flags, url],
                capture_output=True, text=True, timeout=CHROMIUM_TIMEOUT, env=self.env)

    def _dom(self, url, width=1280):
        dom = self._run(["--dump-dom"], url, width)
        assert dom.returncode == 0 and "<html" in dom.stdout, dom.stderr[-2000:]
        return dom.stdout

    def __call__(self, path, shot=None):
        """The page at ``path`` as chromium shows it; its screenshot, if named, is written to build/screenshots/."""
        url = urllib.parse.urljoin(self.server.url, path)
        dom = self._dom(url)
        if shot is None:
            return Page(dom)
        target = os.path.join(SHOTS, shot + ".png")
        if os.path.exists(target):
            os.remove(target)
        self._run(["--screenshot=" + target], url)
        assert os.path.getsize(target) > 1000, "no screenshot of " + path
        return Page(dom)

    def answer(self, path):
        """(status, content type, body) of a GET of ``path``, as a browser asks for it."""
        request = urllib.request.Request(urllib.parse.urljoin(self.server.url, path),
                                         headers={"Accept": "text/html,application/xhtml+xml,*/*;q=0.8"})
        try:
            with urllib.request.urlopen(request, timeout=CHROMIUM_TIMEOUT) as response:
                return response.status, response.headers["Content-Type"], response.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers["Content-Type"], e.read().decode()

    def layout(self, path, width):
        """(whether the page is wider than a window ``width`` pixels wide, the ids of the
        tables whose boxes scroll) of the page at ``path``: measured by chromium in a copy
        of the page's HTML with a script added (the pages have none)."""
        status, _ctype, text = self.answer(path)
        assert status == 200 and "</body>" in text
        copy = self.scratch / "layout.html"
        copy.write_text(text.replace("</body>", _MEASURE + "</body>"))
        body = re.search(r"<body ([^>]*)>", self._dom(copy.as_uri(), width)).group(1)
        found = dict(re.findall(r'data-([a-z-]+)="([^"]*)"', body))
        return found["page-wider"] == "true", found["boxes-wider"].split()


@pytest.fixture(scope="module")
def browse(tmp_path_factory):
    chromium = _chromium()
    server = Server(tmp_path_factory.mktemp("browser"))
    os.makedirs(SHOTS, exist_ok=True)
    yield Browser(chromium, server, tmp_path_factory.mktemp("chromium-profile"), tmp_path_factory.mktemp("layout"))
    assert server.stop() == 0
    assert "Traceback" not in server.err_path.read_text()


def _shown(page):
    return " ".join(" ".join(page.shown).split())


def test_pages_from_the_databases_to_a_page_of_rows(browse):
    databases = browse("/", "01-databases")  # a browser at the server's address gets the HTML view
    assert databases.title == "Databases · velmora"
    assert {"shop", "shop_readonly", "scratch"} <= set(databases.links)
    assert ["shop", "file", "READ_WRITE", "shop.duckdb"] == databases.table("databases")[0][:4]

    shop = browse(databases.links["shop"][0], "02-shop-tables")
    assert shop.title == "shop · velmora" and shop.text["nav"] == "Databases / shop"
    # The index at the top: every table by its name, grouped by schema, each a link to its section.
    index = shop.text["index"]
    assert index == ("Tables schema archive orders schema main customers events measurements notes/2024 orders "
                     "order_lines products shipments customer_orders view")
    for name, key in (("customers", "customers"), ("notes/2024", "notes~22024")):
        section = "t-" + urllib.parse.quote(key, safe="")
        assert shop.links[name][:2] == ["#" + section, "/ui/shop/" + urllib.parse.quote(key)], name
        assert shop.text[section].startswith(name + " table in schema main "), shop.text[section]
    assert shop.text["t-archive.orders"].startswith("archive.orders table in schema archive ")
    assert shop.links["archive.orders"] == ["/ui/shop/archive.orders"]
    # The two tables "orders" in the index, then the section's link and the one of the lines' foreign key.
    assert shop.links["orders"] == ["#t-archive.orders", "#t-orders", "/ui/shop/orders", "/ui/shop/orders",
                                    "/ui/shop/orders"]
    # Each section: the columns with their types, null, default, keys and comment.
    assert shop.table("t-archive.orders columns") == [
        ["id", "INTEGER", "no", "", "primary", ""], ["note", "VARCHAR", "yes", "", "", ""]]
    assert shop.table("t-customer_orders columns") == [
        ["name", "VARCHAR", "yes", "", "", ""], ["order_id", "INTEGER", "yes", "", "", ""],
        ["placed", "TIMESTAMP", "yes", "", "", ""]]
    assert shop.table("t-customers columns")[2] == ["country", "VARCHAR", "yes", "'NL'", "", "ISO country code"]
    assert shop.table("t-products columns") == [
        ["sku", "VARCHAR", "no", "", "primary", ""],
        ["title", "VARCHAR", "no", "", "unique", ""],
        ["price", "DECIMAL(10,2)", "no", "0", "", "Unit price in euros"],
        ["in_stock", "BOOLEAN", "no", "CAST('t' AS BOOLEAN)", "", ""]]  # as DuckDB keeps it
    assert shop.table("t-orders columns")[1] == ["customer_id", "INTEGER", "no", "", "→ customers", ""]
    assert shop.table("t-shipments columns")[1:3] == [
        ["order_id", "INTEGER", "no", "", "→ order_lines", ""], ["line", "INTEGER", "no", "", "→ order_lines", ""]]
    assert shop.table("t-order_lines columns")[0] == ["order_id", "INTEGER", "no", "", "primary, → orders", ""]
    assert "foreign key (order_id, line) references order_lines (order_id, line)" in _shown(shop)
    assert "~" not in _shown(shop)  # keys are in the links only

    customers = browse(shop.links["customers"][1], "03-customers-rows")
    assert customers.title == "customers · velmora"
    assert customers.text["h1"] == "customers table in schema main"
    assert "People and companies who order" in _shown(customers)
    assert customers.table("columns") == [
        ["id", "INTEGER", "no", "", "primary", ""],
        ["name", "VARCHAR", "no", "", "", ""],
        ["country", "VARCHAR", "yes", "'NL'", "", "ISO country code"],
        ["joined", "DATE", "no", "CAST('2024-01-01' AS DATE)", "", ""]]
    assert ["1", "Ada", "GB", "2023-03-01"] == customers.table("rows")[0]
    assert customers.fields == {"id": "", "name": "", "country": "", "joined": "", "limit": "100"}
    assert customers.boxes == {("is_null", "id"): False, ("is_null", "name"): False, ("is_null", "country"): False,
                               ("is_null", "joined"): False, ("is_empty", "name"): False,
                               ("is_empty", "country"): False}

    # The filter form is a GET of its fields: what the browser sends, empty fields included.
    query = urllib.parse.urlencode({"id": "", "name": "", "country": "NL", "joined": "", "limit": "100"})
    filtered = browse(shop.links["customers"][1] + "?" + query, "04-customers-filtered")
    assert filtered.table("rows") == [["3", "Grace", "NL", "2024-01-01"], ["4", "Edsger", "NL", "2024-02-29"]]
    assert filtered.fields["country"] == "NL" and filtered.text["count"] == "Rows 1–2 of 2"

    # Ordering by a column header, then back again.
    by_name = browse(customers.links["name"][0], "05-customers-by-name")
    assert [row[1] for row in by_name.table("rows")] == ["Ada", "Edsger", "Grace", "Linus"]
    reversed_ = browse(by_name.links["name"][0], "06-customers-by-name-desc")
    assert [row[1] for row in reversed_.table("rows")] == ["Linus", "Grace", "Edsger", "Ada"]


def test_paging_links_lead_through_the_rows(browse):
    first = browse("/ui/shop/events?limit=100", "07-events")
    assert first.table("rows")[0][:2] == ["0", "view"] or first.table("rows")[0][:2] == ["0", "login"]
    assert "prev" not in first.ids
    second = browse(first.ids["next"], "08-events-next")
    assert second.table("rows")[0][0] == "100"
    third = browse(second.ids["next"], "09-events-last")
    assert third.table("rows")[0][0] == "200" and "next" not in third.ids
    assert browse(third.ids["prev"], "10-events-prev").table("rows")[0][0] == "100"


def test_values_are_escaped_and_every_type_is_shown(browse):
    measurements = browse("/ui/shop/measurements", "11-measurements")
    cells = [cell for row in measurements.table("rows") for cell in row]
    assert "170141183460469231731687303715884105727" in cells
    assert "2024-01-02 03:04:05.123456789" in cells
    assert "NaN" in cells and '{"k": [1, 2]}' in cells
    assert "tags" not in measurements.fields and "big" in measurements.fields  # lists are not filtered


def test_a_table_is_named_by_its_name_and_found_by_its_key(browse):
    notes = browse("/ui/shop/notes~22024", "12-table-with-a-slash")
    assert notes.title == "notes/2024 · velmora"
    assert notes.text["h1"] == "notes/2024 table in schema main"
    assert notes.text["nav"] == "Databases / shop / notes/2024"
    assert notes.table("rows") == [["1", "a table whose name has a slash"]]
    assert [row[:2] for row in notes.table("columns")] == [["id", "INTEGER"], ["text.body", "VARCHAR"]]
    assert "~" not in _shown(notes)
    assert notes.links["text.body"] == ["/ui/shop/notes~22024?limit=100&order_by=text.body"]
    lines = browse("/ui/shop/order_lines", "13-table-with-foreign-keys")
    assert lines.table("columns")[0] == ["order_id", "INTEGER", "no", "", "primary, → orders", ""]
    assert lines.links["orders"] == ["/ui/shop/orders", "/ui/shop/orders"]
    assert "foreign key (sku) references products (sku)" in _shown(lines)
    archived = browse("/ui/shop/archive.orders", "14-table-in-a-schema")
    assert archived.title == "archive.orders · velmora"
    assert archived.text["h1"] == "archive.orders table in schema archive"


def test_a_wide_table_scrolls_in_its_box_not_the_page(browse):
    page_wider, boxes = browse.layout("/ui/shop/measurements", 800)
    assert not page_wider and "rows" in boxes
    assert browse.layout("/ui/shop/notes~22024", 800) == (False, [])


@pytest.mark.parametrize("query, status, message, fields", [
    # A value the column cannot take: the form keeps what was typed, the empty fields too.
    ({"id": "abc", "name": "Ada", "country": "", "joined": "", "limit": "100"}, 400,
     "'abc' is not a valid INTEGER value for column 'id'",
     {"id": "abc", "name": "Ada", "country": "", "joined": "", "limit": "100"}),
    ({"joined": "2024-02-30", "limit": "100"}, 400, "joined",
     {"id": "", "name": "", "country": "", "joined": "2024-02-30", "limit": "100"}),
    ({"name": "<b>Ada</b>", "limit": "many"}, 400, "'limit' must be a whole number from 0 to 1000",
     {"id": "", "name": "<b>Ada</b>", "country": "", "joined": "", "limit": "many"}),
    ({"nickname": "x"}, 400, "Table 'customers' has no column 'nickname'",
     {"id": "", "name": "", "country": "", "joined": "", "limit": ""}),
    ({"order_by": "age"}, 400, "'order_by' must name a column of table 'customers'",
     {"id": "", "name": "", "country": "", "joined": "", "limit": ""}),
])
def test_an_error_on_a_page_of_rows_shows_the_form_as_it_was_sent(browse, query, status, message, fields):
    ticked = [("is_empty", "country"), ("is_null", "joined")] if "abc" in query.values() else []
    path = "/ui/shop/customers?" + urllib.parse.urlencode(list(query.items()) + ticked)
    got, ctype, _body = browse.answer(path)
    assert (got, ctype) == (status, "text/html; charset=utf-8")
    page = browse(path, "15-customers-error" if "abc" in query.values() else None)
    assert message in page.text["error"]
    assert page.fields == fields
    assert [box for box, on in page.boxes.items() if on] == ticked
    assert page.title == "customers · velmora" and page.text["nav"] == "Databases / shop / customers"
    assert page.ids["back"] == "/ui/shop/customers" and page.links["shop"] == ["/ui/shop/"]
    assert page.table("columns")[0] == ["id", "INTEGER", "no", "", "primary", ""]
    assert "rows" not in page.tables


@pytest.mark.parametrize("path, status, message, back", [
    ("/ui/shop/nope", 404, "Database 'shop' has no table 'nope'", "/ui/shop/"),
    ("/ui/nope/", 404, "Unknown database 'nope'", None),
    ("/ui/shop/customers/more", 404, "Nothing at GET /ui/shop/customers/more", "/ui/shop/"),
    ("/ui/shop/%FF", 400, "The path is not valid UTF-8", None),
])
def test_any_other_error_of_the_html_view_is_a_page(browse, path, status, message, back):
    got, ctype, _body = browse.answer(path)
    assert (got, ctype.replace(" ", "")) == (status, "text/html;charset=utf-8")
    page = browse(path, "16-error-page" if path == "/ui/shop/nope" else None)
    assert page.text["error"] == message
    assert page.links["the databases"] == ["/ui/"]
    assert page.ids.get("back") == back
