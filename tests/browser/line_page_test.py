#!/usr/bin/python3
"""The line page (`kova-line serve`, docs/line-page.md) in headless Chromium, against the
line database KOVA_TEST_ODBC names: what the pages show against what the table holds.

    python3 tests/browser/line_page_test.py --kova-line build/default/tools/kova-line/kova-line

Each run adds records of stations of its own (a random tag in their names) at known times,
two pools (one reserved from), and records whose station, label and product are markup; the figures
the pages show are compared with the same figures computed by psql from kova_records.
Whatever else the table holds (a soak's stations) is compared too. Exits 77 (ctest's skip)
with a message when the database, Chromium, chromedriver or Selenium is missing.
"""

import argparse
import os
import re
import secrets
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_support as ps  # noqa: E402
import line_figures as lf  # noqa: E402

KOVA_LINE = None
CJK = re.compile(r"[\u4e00-\u9fff]")


class Fixture:
    """The records and the pool of one run, and the server that shows them."""

    def __init__(self, kova_line):
        self.Db = ps.Database()
        self.Tag = secrets.token_hex(3)
        # The schema (Open creates it), a pool a station reserved a block of 64 from just
        # now, and one nobody draws from.
        self.Pool = f"br-{self.Tag}"
        self.IdlePool = f"br-{self.Tag}-idle"
        for pool, prefix in ((self.Pool, "B"), (self.IdlePool, "I")):
            self.tool(kova_line, "pool", "create", pool, "--prefix", f"{prefix}{self.Tag}".upper(),
                      "--first", "1", "--last", "3E8")
        self.tool(kova_line, "pool", "reserve", self.Pool, "--count", "64", "--station",
                  lf.station_name(self.Tag, 1))
        # The station gives its last 10 back, as a clean close does (LineDatabase::GiveBack):
        # the reservation is cut to 54 and the range goes to kova_returns.
        self.Db.run(lf.give_back_sql(self.Pool, lf.station_name(self.Tag, 1), 55, 64))
        self.NowMs = int(self.Db.value(lf.NOW_SELECT))
        self.Records = lf.fixture_records(self.Tag, self.NowMs, self.Pool)
        self.Stations = sorted({r["station"] for r in self.Records if r["station"].startswith("br-")})
        self.Db.run(ps.insert_records_sql(self.Records))
        self.Server = ps.Server(kova_line, self.Db.Connection)

    def tool(self, kova_line, *args):
        subprocess.run([kova_line, "--connect", self.Db.Connection, *args], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)

    def stop(self):
        self.Server.stop()


FIXTURE = None


def setUpModule():
    global FIXTURE
    FIXTURE = Fixture(KOVA_LINE)


def tearDownModule():
    if FIXTURE:
        FIXTURE.stop()


class PageCase(unittest.TestCase):
    Lang = "en-US"

    @classmethod
    def setUpClass(cls):
        cls.Driver = ps.chromium(cls.Lang)

    @classmethod
    def tearDownClass(cls):
        cls.Driver.quit()

    def open(self, path):
        """Loads a page and waits for its first data; fails on an error shown."""
        self.Driver.get(FIXTURE.Server.Base + path)
        error = ps.wait_ready(self.Driver)
        self.assertIsNone(error, f"{path} shows an error")

    def attr(self, css, name):
        return [e.get(name) for e in ps.snapshot(self.Driver, css)]

    def eventually(self, read_page, read_db, what, attempts=4):
        """The page and the table agree once both are read at about the same moment: the
        hour's window moves and other programs may write while a test reads. Each attempt
        waits for the page's next refresh."""
        for attempt in range(attempts):
            page, table = read_page(), read_db()
            if page == table or attempt == attempts - 1:
                break
            ps.wait_refreshed(self.Driver, ps.refreshed_count(self.Driver))
        self.assertEqual(page, table, what)


class LinePageTest(PageCase):
    FIELDS = ("hour_ok", "hour_failed", "shift_ok", "shift_failed")

    def station_rows(self):
        rows = {}
        for tr in ps.snapshot(self.Driver, "#stations tr[data-station]", "td[data-field]"):
            cells = {td["data-field"]: td["text"] for td in tr["items"]}
            # The state's word is in the page's language; data-state is not.
            for td in tr["items"]:
                if td["data-field"] == "state" and td.get("data-state"):
                    cells["state"] = td["data-state"]
                if td["data-field"] == "offset":
                    cells["offset_ms"] = td.get("data-ms")
                    cells["offset_marked"] = "ahead" in (td.get("class") or "").split()
            rows[tr["data-station"]] = cells
        return rows

    def test_counts_of_every_station_equal_the_table(self):
        self.open("/")
        zero = dict.fromkeys(self.FIELDS, 0)
        shown = {}

        def page():
            shown.clear()
            shown.update({s: {f: int(c[f]) for f in self.FIELDS}
                          for s, c in self.station_rows().items()})
            return shown

        def table():
            counts = lf.station_counts(FIXTURE.Db)
            # Every station with a drive this shift is listed.
            active = {s for s, c in counts.items() if c != zero}
            missing = sorted(active - set(shown))
            return {**{s: counts.get(s, zero) for s in shown}, **{s: "missing" for s in missing}}

        self.eventually(page, table, "per station counts")
        for station in FIXTURE.Stations:
            self.assertIn(station, shown)

    def test_own_stations_show_the_known_figures(self):
        """The fixture's own figures, written down by hand: a rule of the table's
        computation that both sides got wrong the same way shows here."""
        self.open("/")
        rows = self.station_rows()
        for station, expected in lf.known_station_figures(
                FIXTURE.Tag, FIXTURE.Records, FIXTURE.NowMs, FIXTURE.Pool).items():
            with self.subTest(station=station):
                self.assertIn(station, rows)
                got = {f: int(rows[station][f]) for f in expected if f != "pool"}
                self.assertEqual(got, {f: v for f, v in expected.items() if f != "pool"})
                self.assertEqual(rows[station]["pool"], expected["pool"])
                self.assertEqual(rows[station]["state"] != "", True)

    def test_state_of_each_station(self):
        """Running: a record in the last 2 minutes; idle; silent: none for 15 minutes;
        ahead: its last record came from the future, whatever it wrote before."""
        running = lf.station_name(FIXTURE.Tag, 4)
        now = int(FIXTURE.Db.value(lf.NOW_SELECT))
        FIXTURE.Db.run(ps.insert_records_sql([{
            "time_ms": now - 5000, "record_id": f"{FIXTURE.Tag}{'4' * 26}", "station": running,
            "serial": f"B{FIXTURE.Tag}RUN".upper()}]))
        self.open("/")
        # Answers are shared for a moment (docs/line-page.md): the new station may come with
        # the next refresh.
        from selenium.webdriver.support.ui import WebDriverWait
        WebDriverWait(self.Driver, 15, poll_frequency=0.2).until(
            lambda d: running in self.station_rows())
        rows = self.station_rows()
        for station, state in [(running, "running"), (lf.station_name(FIXTURE.Tag, 1), "idle"),
                               (lf.station_name(FIXTURE.Tag, 3), "silent"),
                               (lf.station_name(FIXTURE.Tag, 5), "ahead")]:
            with self.subTest(station=station):
                self.assertEqual(rows[station]["state"], state)

    def test_clock_offset_of_each_station(self):
        """The offset is the last record's time less when the server stored it: station 5
        runs 756 h ahead (its last record 756 h 1 min after now), shown so; a station with a clock that is right shows about 0."""
        self.open("/")
        rows = self.station_rows()
        for n, offset_ms, text, marked in [
                (5, (lf.AHEAD_MINUTES + 1) * lf.MINUTE, "+756 h 1 min", True),
                (1, -3 * lf.MINUTE, "\u22123 min", False)]:
            station = lf.station_name(FIXTURE.Tag, n)
            with self.subTest(station=station):
                # The records were stored a moment after the fixture's now.
                self.assertAlmostEqual(int(rows[station]["offset_ms"]), offset_ms, delta=60_000)
                self.assertTrue(rows[station]["offset"].startswith(text), rows[station]["offset"])
                self.assertEqual(rows[station]["offset_marked"], marked)

    def test_clock_ahead_in_chinese(self):
        self.open("/?lang=zh")
        station = lf.station_name(FIXTURE.Tag, 5)
        row = ps.snapshot(self.Driver, f'#stations tr[data-station="{station}"]', "td")[0]
        cells = {td["data-field"]: td["text"] for td in row["items"]}
        self.assertEqual(cells["state"], "时钟超前")
        self.assertEqual(cells["offset"], "+756 小时 1 分钟")
        self.assertIn("时钟偏差", [th["text"] for th in ps.snapshot(self.Driver, "#stations th")])

    def test_pool_figures(self):
        """Used and left as the table has them; the run-out time at the last hour's rate:
        64 reserved and 10 of them given back in the hour is 54 taken (the reservation is
        cut by the give-back), so the 946 left (10 given back among them) last 946/54 hours;
        "never" at no use."""
        self.open("/")
        pools = {}
        for tr in ps.snapshot(self.Driver, "#pools tr[data-pool]", "td[data-field]"):
            pools[tr["data-pool"]] = {td["data-field"]: td for td in tr["items"]}
        cases = [(FIXTURE.Pool, 54, 946, 54, FIXTURE.NowMs + 946 * lf.HOUR // 54),
                 (FIXTURE.IdlePool, 0, 1000, 0, None)]
        for pool, used, left, hour_use, runs_out in cases:
            with self.subTest(pool=pool):
                cells = pools[pool]
                shown = (int(cells["used"]["text"]), int(cells["left"]["text"]))
                self.assertEqual(shown, (used, left))
                self.assertEqual(shown, lf.pool_used_left(FIXTURE.Db, pool))
                if "used_last_hour" in cells:
                    self.assertEqual(int(cells["used_last_hour"]["text"]), hour_use)
                at = cells["runs_out"].get("data-ms")
                if runs_out is None:
                    self.assertIn(at, (None, "", "null"))
                    self.assertEqual(cells["runs_out"]["text"].lower(), "never")
                else:
                    # The page's now is a little later than the fixture's.
                    self.assertAlmostEqual(int(at), runs_out, delta=5 * lf.MINUTE)


class TracePageTest(PageCase):
    def trace_rows(self):
        return {tr["data-record-id"]: tr["text"]
                for tr in ps.snapshot(self.Driver, "#trace-results tr[data-record-id]")}

    def check_trace(self, serial, expected):
        rows = self.trace_rows()
        self.assertEqual(set(rows), lf.ids_as_shown(expected, rows), f"records of {serial!r}")
        for record in expected:
            row = rows[next(iter(lf.ids_as_shown([record], rows)))]
            for text in (record["station"], record["port"], record["serial"]):
                self.assertIn(text, row)

    def test_serial_typed_into_the_form(self):
        serial = lf.trace_serial(FIXTURE.Tag)
        self.open("/trace")
        box = self.Driver.find_element("css selector", "#trace-query")
        box.clear()
        box.send_keys(serial)
        self.Driver.find_element("css selector", "#trace-go").click()
        from selenium.webdriver.support.ui import WebDriverWait
        WebDriverWait(self.Driver, 10).until(lambda d: self.trace_rows())
        self.check_trace(serial, lf.records_of(FIXTURE.Db, "serial", serial))

    def test_serial_taken_from_the_table(self):
        """Any serial of the table (a soak's, when one ran), through the page's address."""
        serial = FIXTURE.Db.value(
            "SELECT serial FROM kova_records WHERE serial <> '' AND station NOT LIKE '<%' "
            "ORDER BY id DESC LIMIT 1")
        self.open("/trace?serial=" + urllib.parse.quote(serial))
        self.check_trace(serial, lf.records_of(FIXTURE.Db, "serial", serial))

    def test_drive_key(self):
        key = lf.trace_device_key()
        records = [r for r in lf.records_of(FIXTURE.Db, "device_key", key)
                   if r["station"] in FIXTURE.Stations]
        self.open(f"/trace?key={key}")
        rows = self.trace_rows()
        self.assertTrue(records)
        self.assertLessEqual(lf.ids_as_shown(records, rows), set(rows))


class PlotsPageTest(PageCase):
    def test_hourly_bars_sum_to_the_table(self):
        self.open("/plots")

        def page():
            sums = {}
            for rect in ps.snapshot(self.Driver, "svg#hourly rect[data-station]"):
                station = rect["data-station"]
                ok, failed = lf.bar_counts(rect)
                total = sums.setdefault(station, [0, 0])
                total[0] += ok
                total[1] += failed
            return {s: tuple(v) for s, v in sums.items()}

        self.eventually(page, lambda: lf.window_counts(FIXTURE.Db, 24), "drives per station, 24 h")
        for station in FIXTURE.Stations:
            self.assertIn(station, page())

    def test_pareto_counts_equal_the_table(self):
        self.open("/plots")

        def page():
            return {r["data-key"]: int(r["data-count"])
                    for r in ps.snapshot(self.Driver, "svg#pareto rect[data-key]")}

        self.eventually(page, lambda: lf.pareto_by_status(FIXTURE.Db, 24), "failures by status")

    def test_port_map_has_every_port_with_its_failures(self):
        self.open("/plots")

        def page():
            ports = {}
            for box in ps.snapshot(self.Driver, "#ports [data-station]", "[data-port]"):
                for cell in box["items"]:
                    ports[(box["data-station"], cell["data-port"])] = (
                        int(cell["data-drives"]), int(cell["data-failed"]))
            return ports

        self.eventually(page, lambda: lf.port_counts(FIXTURE.Db, 24), "drives and failures per port")
        worn = (lf.station_name(FIXTURE.Tag, 1), lf.WORN_PORT)
        self.assertEqual(page()[worn], lf.known_worn_port())


class RecordsPageTest(PageCase):
    def test_station_filter_and_csv_link(self):
        station = lf.station_name(FIXTURE.Tag, 2)
        self.open("/records?station=" + urllib.parse.quote(station))
        shown = set(self.attr("#records tbody tr[data-record-id]", "data-record-id"))
        expected = lf.ids_as_shown(lf.records_of(FIXTURE.Db, "station", station), shown)
        self.assertEqual(shown, expected)
        href = self.Driver.find_element("css selector", "a#csv").get_attribute("href")
        self.assertIn(urllib.parse.urlencode({"station": station}), href)
        self.assertIn("/api/v1/records.csv", href)


class EscapingTest(PageCase):
    """Station names, labels and product texts that are markup show as text; none of their
    scripts runs (each would set data-xss on the body)."""

    def assert_no_script_ran(self, path):
        from selenium.common.exceptions import NoAlertPresentException
        self.assertIsNone(self.Driver.find_element("tag name", "body").get_attribute("data-xss"),
                          f"a script of the data ran on {path}")
        with self.assertRaises(NoAlertPresentException, msg=f"an alert on {path}"):
            self.Driver.switch_to.alert.text

    def test_markup_shows_as_text(self):
        serial = lf.xss_serial(FIXTURE.Tag)
        pages = [
            ("/", lf.XSS_STATION),
            ("/plots", None),
            ("/records?station=" + urllib.parse.quote(lf.XSS_STATION), lf.XSS_VOLUME),
            ("/trace?serial=" + urllib.parse.quote(serial), lf.XSS_PRODUCT),
        ]
        for path, visible in pages:
            with self.subTest(path=path):
                self.open(path)
                time.sleep(0.5)  # an onerror fires once the broken image has failed
                self.assert_no_script_ran(path)
                if visible:
                    self.assertIn(visible, self.Driver.find_element("tag name", "body").text)
        # The station's row is found by its name, the markup kept verbatim in the attribute.
        self.open("/")
        self.assertIn(lf.XSS_STATION, self.attr("#stations tr[data-station]", "data-station"))


class LanguageTest(unittest.TestCase):
    """Each page's texts in the browser's language, or in the one ?lang= names."""

    CASES = [
        # (browser language, query, html lang)
        ("en-US", "", "en"),
        ("zh-CN", "", "zh"),
        ("en-US", "lang=zh", "zh"),
        ("zh-CN", "lang=en", "en"),
    ]
    PAGES = ["/", "/plots", "/trace", "/records"]

    def test_pages_in_each_language(self):
        for browser_lang in sorted({c[0] for c in self.CASES}):
            driver = ps.chromium(browser_lang)
            try:
                for _, query, html_lang in [c for c in self.CASES if c[0] == browser_lang]:
                    for page in self.PAGES:
                        with self.subTest(browser=browser_lang, query=query, page=page):
                            self.check(driver, page + ("?" + query if query else ""), html_lang)
            finally:
                driver.quit()

    def check(self, driver, path, html_lang):
        driver.get(FIXTURE.Server.Base + path)
        self.assertIsNone(ps.wait_ready(driver))
        self.assertEqual(driver.find_element("tag name", "html").get_attribute("lang"), html_lang)
        texts = lf.interface_texts(driver)
        self.assertTrue(texts, "no interface text found")
        has_cjk = [t for t in texts if CJK.search(t)]
        if html_lang == "zh":
            self.assertTrue(has_cjk, f"no Chinese text among {texts[:8]}")
        else:
            self.assertEqual(has_cjk, [], "Chinese text on an English page")


class StoppedDatabaseTest(unittest.TestCase):
    """A frozen database server: the page says so within a few seconds, and recovers."""

    def test_frozen_server_shows_an_error(self):
        connection = os.environ.get("KOVA_TEST_ODBC_FREEZE")
        if not connection:
            self.skipTest("KOVA_TEST_ODBC_FREEZE is not set (a second server to freeze)")
        port = ps.odbc_attributes(connection).get("port")
        subprocess.run([KOVA_LINE, "--connect", connection, "pool", "list"], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        server = ps.Server(KOVA_LINE, connection, wait_s=2)
        driver = ps.chromium()
        script = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "line-db.sh")
        env = dict(os.environ, KOVA_LINE_DB_PORT=port)
        try:
            driver.get(server.Base + "/")
            self.assertIsNone(ps.wait_ready(driver))
            subprocess.run(["bash", script, "freeze"], env=env, check=True)
            try:
                started = time.monotonic()
                from selenium.webdriver.support.ui import WebDriverWait
                WebDriverWait(driver, 20, poll_frequency=0.2).until(
                    lambda d: d.find_element("tag name", "body").get_attribute("data-error"))
                # A refresh every 5 s, each answer within the 2 s wait.
                self.assertLess(time.monotonic() - started, 10)
                body = driver.find_element("tag name", "body")
                self.assertIn(body.get_attribute("data-error"), body.text, "no visible message")
            finally:
                subprocess.run(["bash", script, "thaw"], env=env, check=True)
            WebDriverWait(driver, 30, poll_frequency=0.2).until(
                lambda d: not d.find_element("tag name", "body").get_attribute("data-error"))
        finally:
            driver.quit()
            server.stop()


def main():
    global KOVA_LINE
    parser = argparse.ArgumentParser()
    parser.add_argument("--kova-line", default=os.environ.get("KOVA_LINE"), required=False)
    args, rest = parser.parse_known_args()
    reason = ps.missing_requirement()
    if reason:
        print(f"browser tests skipped: {reason}")
        return ps.SKIP
    if not args.kova_line or not os.access(args.kova_line, os.X_OK):
        print("browser tests: --kova-line names no kova-line program", file=sys.stderr)
        return 2
    KOVA_LINE = args.kova_line
    program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
