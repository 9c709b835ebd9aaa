"""What the browser tests of the line page share: the line database reached through psql, a
`kova-line serve` of its own on a free port, and headless Chromium driven by Selenium.

The database is the one KOVA_TEST_ODBC names (scripts/line-db.sh start prints it), with the
password in the pgpass file PGPASSFILE names; psql reads the same file.
"""

import os
import re
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

# ctest's SKIP_RETURN_CODE: a test program that cannot run here says why and exits with it.
SKIP = 77


def missing_requirement():
    """Why the browser tests cannot run here, or None."""
    if not os.environ.get("KOVA_TEST_ODBC"):
        return ("no line database: KOVA_TEST_ODBC is not set "
                "(eval \"$(bash scripts/line-db.sh start)\")")
    for tool in ("chromium", "chromedriver", "psql"):
        if not shutil.which(tool):
            return f"{tool} is not installed (bash scripts/setup.sh installs it)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed (bash scripts/setup.sh installs it)"
    return None


def odbc_attributes(text):
    """The attributes of an ODBC connection string, keys in lower case."""
    attributes = {}
    for part in re.findall(r"([^=;]+)=(\{[^}]*\}|[^;]*)", text):
        key, value = part
        attributes[key.strip().lower()] = value.strip("{}")
    return attributes


def sql_text(value):
    """A string literal (standard_conforming_strings: only quotes are doubled)."""
    return "'" + str(value).replace("'", "''") + "'"


class Database:
    """psql on the server KOVA_TEST_ODBC names."""

    def __init__(self, connection=None):
        self.Connection = connection or os.environ["KOVA_TEST_ODBC"]
        attributes = odbc_attributes(self.Connection)
        self.Args = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                     "-h", attributes.get("server", attributes.get("servername", "127.0.0.1")),
                     "-p", attributes.get("port", "5432"),
                     "-U", attributes.get("uid", attributes.get("username", "kova")),
                     "-d", attributes.get("database", "kova_line")]

    def run(self, sql):
        subprocess.run(self.Args + ["-f", "-"], input=sql, text=True, check=True,
                       stdout=subprocess.DEVNULL, timeout=60)

    def rows(self, sql):
        """Every row as a tuple of texts (NULL as None)."""
        out = subprocess.run(self.Args + ["-A", "-t", "-F", "\x1f", "-R", "\x1e",
                                          "-P", "null=\x01NULL", "-c", sql],
                             text=True, check=True, capture_output=True, timeout=60).stdout
        rows = []
        for line in out.rstrip("\n").split("\x1e"):
            if line == "":
                continue
            rows.append(tuple(None if f == "\x01NULL" else f for f in line.split("\x1f")))
        return rows

    def value(self, sql):
        rows = self.rows(sql)
        return rows[0][0] if rows else None


# The columns of kova_records a test sets, with the values a record has unless it says.
RECORD_DEFAULTS = {
    "station": "", "program": "1.0.2.5", "port": "1-1", "device_key": 1, "letter": "",
    "action": "write", "vid": "13FE", "pid": "5500", "manufacturer": "KOVA",
    "product": "Flash Disk", "version": "1.00", "serial": "", "serial_pool": "",
    "led": "", "volume": "", "status_text": "OK", "status_code": "OK", "step": "",
    "command_outcome": "", "opcode": -1, "sense_key": 0, "sense_asc": 0, "sense_ascq": 0,
    "duration_ms": 1200, "detail": "",
}


def insert_records_sql(records):
    """One INSERT for records given as dicts of kova_records columns (time_ms and
    record_id required)."""
    columns = ["time_ms", "record_id"] + list(RECORD_DEFAULTS)
    values = []
    for record in records:
        row = dict(RECORD_DEFAULTS)
        row.update(record)
        values.append("(" + ", ".join(
            str(row[c]) if isinstance(row[c], int) else sql_text(row[c]) for c in columns) + ")")
    return ("INSERT INTO kova_records (" + ", ".join(columns) + ") VALUES\n"
            + ",\n".join(values) + ";\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """`kova-line serve` on a free port of 127.0.0.1, stopped by stop()."""

    def __init__(self, kova_line, connection, extra=(), wait_s=None):
        self.Port = free_port()
        self.Base = f"http://127.0.0.1:{self.Port}"
        self.Log = open(os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                     f"kova-serve-{self.Port}.log"), "w+")
        self.Process = subprocess.Popen(
            [kova_line, "--connect", connection,
             *(["--wait", str(wait_s)] if wait_s else []), "serve", "--listen",
             f"127.0.0.1:{self.Port}", *extra],
            stdout=self.Log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            if self.Process.poll() is not None:
                raise RuntimeError(f"kova-line serve ended ({self.Process.returncode}): "
                                   + self.output())
            try:
                with urllib.request.urlopen(self.Base + "/", timeout=2):
                    return
            except (urllib.error.URLError, OSError):
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("kova-line serve does not answer: " + self.output())
                time.sleep(0.1)

    def output(self):
        self.Log.flush()
        self.Log.seek(0)
        return self.Log.read()[-2000:]

    def get(self, path, headers=None):
        request = urllib.request.Request(self.Base + path, headers=headers or {})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read().decode("utf-8")

    def stop(self):
        if self.Process.poll() is None:
            self.Process.terminate()
            try:
                self.Process.wait(10)
            except subprocess.TimeoutExpired:
                self.Process.kill()
                self.Process.wait()
        self.Log.close()


def chromium(lang="en-US", width=1280, height=900):
    """Headless Chromium whose Accept-Language starts with `lang`."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions", "--hide-scrollbars",
                f"--window-size={width},{height}", f"--lang={lang}"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"intl.accept_languages": lang})
    service = Service(executable_path=shutil.which("chromedriver"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(20)
    return driver


def wait_ready(driver, timeout=15):
    """Waits until the page has drawn its first data (body data-ready="1") or shows an
    error; returns the body's data-error (None when there is none)."""
    from selenium.webdriver.support.ui import WebDriverWait

    def settled(d):
        body = d.find_element("tag name", "body")
        return body.get_attribute("data-ready") == "1" or body.get_attribute("data-error")

    WebDriverWait(driver, timeout, poll_frequency=0.1).until(settled)
    return driver.find_element("tag name", "body").get_attribute("data-error")


def wait_refreshed(driver, after, timeout=20):
    """Waits until body data-refreshed is past `after` (the page drew a refresh)."""
    from selenium.webdriver.support.ui import WebDriverWait

    def refreshed(d):
        value = d.find_element("tag name", "body").get_attribute("data-refreshed")
        return value is not None and int(value) > after

    WebDriverWait(driver, timeout, poll_frequency=0.1).until(refreshed)


def refreshed_count(driver):
    value = driver.find_element("tag name", "body").get_attribute("data-refreshed")
    return int(value) if value else 0


SNAPSHOT_JS = """
const pick = (e) => {
  const o = {text: (e.innerText !== undefined ? e.innerText : e.textContent || "").trim()};
  for (const a of e.attributes) o[a.name] = a.value;
  return o;
};
return [...document.querySelectorAll(arguments[0])].map((e) => {
  const o = pick(e);
  if (arguments[1]) o.items = [...e.querySelectorAll(arguments[1])].map(pick);
  return o;
});
"""


def snapshot(driver, css, inner=None):
    """Every element `css` selects as a dict of its attributes and its text ("text"), with
    the elements `inner` selects under each as "items": read in one script, so a refresh
    that redraws the table cannot come between two reads."""
    return driver.execute_script(SNAPSHOT_JS, css, inner)
