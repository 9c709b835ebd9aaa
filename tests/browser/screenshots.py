#!/usr/bin/python3
"""Takes the screenshots of the line page that docs/line-page.md shows: every page in
English and in Chinese, 1280x900, from `kova-line serve` on the database KOVA_TEST_ODBC
names (fill it first, e.g. with a short soak: docs/line-soak.md).

    eval "$(bash scripts/line-db.sh start)"
    bash scripts/line-soak.sh --build build/release --stations 3 --duration 20 --kills 1
    /usr/bin/python3 tests/browser/screenshots.py --kova-line build/release/tools/kova-line/kova-line

Writes docs/screenshots/line-page-<page>-<en|zh>.png (or into --out).
"""

import argparse
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_support as ps  # noqa: E402


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    parser = argparse.ArgumentParser()
    parser.add_argument("--kova-line", required=True)
    parser.add_argument("--out", default=os.path.join(root, "docs", "screenshots"))
    args = parser.parse_args()
    reason = ps.missing_requirement()
    if reason:
        print(f"screenshots: {reason}", file=sys.stderr)
        return 2
    db = ps.Database()
    # The serial with the most records (a drive written again after a failure shows best).
    serial = db.value("SELECT serial FROM kova_records WHERE serial <> '' AND station NOT LIKE '<%' "
                      "GROUP BY serial ORDER BY count(*) DESC, max(id) DESC LIMIT 1") or ""
    station = db.value("SELECT station FROM kova_records WHERE station NOT LIKE '<%' "
                       "ORDER BY id DESC LIMIT 1") or ""
    pages = {
        "line": "/",
        "plots": "/plots",
        "trace": "/trace?serial=" + urllib.parse.quote(serial),
        "records": "/records?station=" + urllib.parse.quote(station),
    }
    server = ps.Server(args.kova_line, db.Connection)
    try:
        for lang, browser_lang in (("en", "en-US"), ("zh", "zh-CN")):
            driver = ps.chromium(browser_lang)
            try:
                for name, path in pages.items():
                    driver.get(server.Base + path)
                    error = ps.wait_ready(driver)
                    if error:
                        print(f"screenshots: {path} shows an error: {error}", file=sys.stderr)
                    # 1280 wide, 900 high or the page's height up to 1800 (the plots' port
                    # map sits below the first 900).
                    height = driver.execute_script("return document.documentElement.scrollHeight")
                    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                        "width": 1280, "height": max(900, min(int(height), 1800)),
                        "deviceScaleFactor": 1, "mobile": False})
                    time.sleep(0.5)  # fonts and the charts' last frame
                    target = os.path.join(args.out, f"line-page-{name}-{lang}.png")
                    driver.save_screenshot(target)
                    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
                    print(target)
            finally:
                driver.quit()
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
