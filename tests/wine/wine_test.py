#!/usr/bin/env python3
"""Drives KOVA.exe and KOVA-sim.exe under Wine like an operator: clicks and keys through
xdotool, the window read back through KOVA-sim's state file (every control's text, check,
selection, rectangle...) and through screenshot pixels. Started by run.sh, which provides
the X server and the Wine prefix."""

import argparse
import csv
import glob
import io
import os
import re
import secrets
import shutil
import subprocess
import sys
import time
import traceback

TITLE = "KOVA - 1.0.2.5"
SETTINGS_KEYS = ["WriteInfo", "VID", "PID", "Manufacturer", "Product", "VerHi", "VerLow", "Ver",
                 "WriteSN", "SerialType", "SerialNumber", "StartSN", "EndSN", "WriteLed", "Idle",
                 "Blink", "WriteVolume", "Volume", "AutoEdit"]

# Control ids of the main dialog.
AUTORUN, RUN, WRITE_SN, RESCAN, WRITE_VOLUME, VOLUME = 1001, 1002, 1003, 1004, 1005, 1006
VID, PID, MANUFACTURER, PRODUCT, SERIAL_TYPE, PREFIX = 1008, 1009, 1010, 1011, 1012, 1013
WRITE_LED, LED_IDLE, LED_BLINK, VER_LOW, WRITE_INFO, VER = 1014, 1015, 1016, 1017, 1018, 1019
VER_HI, START_SN, END_SN, LIST, CLOSE = 1027, 1030, 1031, 1000, 2
IDOK, IDYES, IDNO = 1, 6, 7
# System-menu commands of ours.
MENU_ABOUT, MENU_PARALLEL = 0x10, 0x20
INFORMATION_GROUP = [VID, PID, MANUFACTURER, PRODUCT, VER_HI, VER_LOW, VER]

ABOUT_EN, PARALLEL_EN = "About KOVA(&A)...", "Write All Drives at Once(&P)"
ABOUT_ZH, PARALLEL_ZH = "关于 KOVA(&A)...", "同时写入所有驱动器(&P)"
USED_UP = "Serial number has been used up!"

LIGHT_GREEN = (144, 238, 144)
PINK = (255, 192, 203)


class Failure(Exception):
    pass


class Skip(Exception):
    """The test cannot run here (something it needs is not provided); says what is missing."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(args, timeout=20, **kwargs):
    return subprocess.run(args, timeout=timeout, capture_output=True, text=True, **kwargs)


def wait_for(what, predicate, timeout=15.0, interval=0.1, process=None):
    """Polls predicate() until it returns something true; returns that or fails. With a
    process, fails at once when that process has ended (a crash, say)."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise Failure(f"the program ended (exit code {process.returncode}) while waiting "
                          f"for {what}")
        try:
            last = predicate()
        except (OSError, ValueError, KeyError, IndexError):
            last = None
        if last:
            return last
        time.sleep(interval)
    raise Failure(f"timed out waiting for {what}")


def find_windows(name_regex):
    result = run(["xdotool", "search", "--name", name_regex], timeout=10)
    return [w for w in result.stdout.split() if w]


def window_geometry(window):
    """(left, top, width, height) of an X window on the screen."""
    out = run(["xdotool", "getwindowgeometry", window]).stdout
    position = re.search(r"Position: (-?\d+),(-?\d+)", out)
    size = re.search(r"Geometry: (\d+)x(\d+)", out)
    check(position is not None and size is not None, f"no geometry: {out!r}")
    return tuple(int(v) for v in position.groups() + size.groups())


def windows_titled(title):
    """Windows whose title is exactly `title`. xdotool's own pattern does not match
    non-ASCII titles reliably, so the candidates are found by the ASCII word "KOVA" and
    their full titles compared here."""
    found = []
    for window in find_windows("KOVA"):
        name = run(["xdotool", "getwindowname", window], timeout=10).stdout.rstrip("\n")
        if name == title:
            found.append(window)
    return found


def key(*keys):
    run(["xdotool", "key", "--delay", "60", *keys])
    time.sleep(0.3)


def type_text(text):
    run(["xdotool", "type", "--delay", "80", text])
    time.sleep(0.3)


def screenshot(path):
    run(["import", "-window", "root", path], timeout=30)
    check(os.path.exists(path), "screenshot failed")


def pixel(image, x, y):
    out = run(["convert", image, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"]).stdout
    match = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
    check(match is not None, f"no pixel at {x},{y}: {out!r}")
    return tuple(int(v) for v in match.groups())


def unique_colours(image, left, top, width, height):
    out = run(["convert", image, "-crop", f"{width}x{height}+{left}+{top}", "+repage",
               "-depth", "8", "-unique-colors", "txt:-"]).stdout
    return {tuple(int(v) for v in m.groups())
            for m in re.finditer(r"\((\d+),(\d+),(\d+)", out)}


class State:
    """KOVA-sim's state file: "kind<TAB>id<TAB>value..." lines."""

    def __init__(self, text):
        self.values = {}
        self.rows = []
        self.popups = {}  # index: {"title", "rect", "controls": {id: text}}
        self.drives = {}  # id: what the drive holds now
        self.menu = []  # the system menu's items in order: (command id, checked, text)
        self.menu_rects = {}  # item index: screen rectangle, while the menu is open
        for line in text.splitlines():
            parts = line.split("\t")
            if len(parts) < 3:
                continue
            kind, ident, rest = parts[0], int(parts[1]), parts[2:]
            if kind == "row":
                self.rows.append((rest[0], rest[1]))
            elif kind == "popup":
                self.popups.setdefault(ident, {"controls": {}})["title"] = rest[0]
            elif kind == "popup-rect":
                self.popups.setdefault(ident, {"controls": {}})["rect"] = tuple(map(int, rest))
            elif kind == "popup-control":
                self.popups.setdefault(ident, {"controls": {}})["controls"][int(rest[0])] = rest[1]
            elif kind == "drive":
                keys = ["id", "present", "vid", "pid", "vendor", "product", "revision", "serial"]
                drive = dict(zip(keys, rest))
                self.drives[drive["id"]] = drive
            elif kind == "menu":
                self.menu.append((int(rest[0]), rest[1] == "1", rest[2]))
            elif kind == "menu-rect":
                self.menu_rects[ident] = tuple(map(int, rest))
            self.values[(kind, ident)] = rest

    def get(self, kind, ident=0):
        return self.values[(kind, ident)][0]

    def rect(self, kind, ident):
        return tuple(int(v) for v in self.values[(kind, ident)])

    def focus(self):
        return next((ident for kind, ident in self.values if kind == "focus"), 0)

    def colour(self, name):
        return tuple(int(v) for v in self.values[(f"colour-{name}", 0)])

    def row_index(self, letter):
        for i, (row_letter, _) in enumerate(self.rows):
            if row_letter == letter:
                return i
        raise Failure(f"no row {letter} in {self.rows}")

    def status(self, letter):
        return self.rows[self.row_index(letter)][1]


def winpath(path):
    return "Z:" + path.replace("/", "\\")


class Program:
    """One run of KOVA-sim.exe (or KOVA.exe) from its own folder."""

    count = 0

    def __init__(self, ctx, exe="KOVA-sim.exe", bench="desk.json", lang=None, ini=None,
                 title=TITLE, ini_bytes=None):
        Program.count += 1
        self.ctx = ctx
        self.dir = os.path.join(ctx.work, f"run{Program.count}")
        os.makedirs(self.dir)
        self.exe = exe
        self.proc = None
        self.wine_output = ""
        ctx.programs.append(self)  # ended and reported by the test, even if the start fails
        self.stem = os.path.join(self.dir, os.path.splitext(exe)[0])
        shutil.copy(os.path.join(ctx.build, "ui", "win32", exe), self.dir)
        if ini is not None:
            with open(self.stem + ".ini", "w", encoding="ascii", newline="\r\n") as f:
                f.write(ini)
        if ini_bytes is not None:
            with open(self.stem + ".ini", "wb") as f:
                f.write(ini_bytes)
        args = ["timeout", "180", "wine", os.path.join(self.dir, exe)]
        if exe == "KOVA-sim.exe":
            if os.sep not in bench:
                bench = os.path.join(ctx.here, "..", "..", "benches", bench)
            args += ["--bench", winpath(os.path.abspath(bench))]
        env = dict(os.environ)
        if lang:
            env["LANG"] = env["LC_ALL"] = lang
        self.wine_output = os.path.join(self.dir, "wine-output.txt")
        for attempt in (1, 2):
            with open(self.wine_output, "ab") as output:
                self.proc = subprocess.Popen(args, cwd=self.dir, env=env,
                                             stdout=output, stderr=subprocess.STDOUT)
            try:
                self.window = wait_for(f"the window '{title}'",
                                       lambda: windows_titled(title), 40,
                                       process=self.proc)[0]
                break
            except Failure:
                # Now and then a fresh prefix lets the very first start end at once; a
                # program that cannot show its window twice in a row is a failure.
                print(f"    start {attempt} of {exe} failed; wine said: {self.wine_tail()}")
                self.kill()
                if attempt == 2:
                    raise
                settle()
        if exe == "KOVA-sim.exe":
            wait_for("the first state file", lambda: os.path.exists(self.stem + ".state"),
                     process=self.proc)
        self.focus()

    def wine_tail(self):
        try:
            with open(self.wine_output, encoding="utf-8", errors="replace") as f:
                lines = [l for l in f.read().splitlines()
                         if l.strip() and "fixme:" not in l and "wine32" not in l]
            return " | ".join(lines[-5:]) or "nothing"
        except OSError:
            return "nothing"

    # --- the program's files -------------------------------------------------------------
    def log_lines(self):
        try:
            with open(self.stem + ".log", encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def command(self, line):
        """Hands one command to KOVA-sim and waits until it has been run."""
        before = len(self.log_lines())
        temporary = os.path.join(self.dir, "command.tmp")
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(line + "\n")
        os.replace(temporary, self.stem + ".control")
        answer = wait_for(f"command '{line}'",
                          lambda: self.log_lines()[before:] and self.log_lines()[before],
                          process=self.proc)
        check(answer == "ok " + line, f"command '{line}' answered '{answer}'")

    def state(self):
        self.command("dump")
        return self.last_state()

    def last_state(self):
        """The state file as last written, without a dump (which waits while a Run holds the
        dialog; the file is rewritten on every change of the rows meanwhile)."""
        with open(self.stem + ".state", encoding="utf-8") as f:
            return State(f.read())

    def wait_state(self, what, predicate, timeout=15.0):
        def probe():
            s = self.state()
            return s if predicate(s) else None
        return wait_for(what, probe, timeout, interval=0.2, process=self.proc)

    def settings(self):
        """The settings file beside the exe as (key, value) pairs of section System."""
        return self.ini().get("System", [])

    def ini(self):
        """The settings file beside the exe: {section: [(key, value), ...]}."""
        with open(self.stem + ".ini", "rb") as f:
            raw = f.read()
        if raw.startswith(b"\xff\xfe"):
            text = raw[2:].decode("utf-16-le")
        elif raw.startswith(b"\xef\xbb\xbf"):
            text = raw[3:].decode("utf-8")
        else:
            text = raw.decode("utf-8", "replace")
        sections, section = {}, None
        for line in text.splitlines():
            line = line.strip()
            if line.startswith("["):
                section = line.strip("[]")
                sections.setdefault(section, [])
            elif "=" in line and section is not None:
                k, v = line.split("=", 1)
                sections[section].append((k, v))
        return sections

    # --- operator input ------------------------------------------------------------------
    def focus(self):
        run(["xdotool", "windowfocus", "--sync", self.window])
        time.sleep(0.2)

    def click_at(self, x, y, modifiers=()):
        self.focus()
        for m in modifiers:
            run(["xdotool", "keydown", m])
        run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"])
        for m in modifiers:
            run(["xdotool", "keyup", m])
        time.sleep(0.4)

    def click(self, control, state=None):
        left, top, right, bottom = (state or self.state()).rect("rect", control)
        self.click_at((left + right) // 2, (top + bottom) // 2)

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end")

    def kill(self):
        """Ends the program if it still runs (timeout passes the signal on to wine)."""
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)

    def window_shot(self, state, path, extra=()):
        """Screenshot of the dialog alone, or with the screen rectangles `extra` (an open
        menu's items, and a margin for its frame and shadow)."""
        full = path + ".full.png"
        screenshot(full)
        left, top, right, bottom = state.rect("window", 0)
        for l, t, r, b in extra:
            left, top = min(left, l - 6), min(top, t - 6)
            right, bottom = max(right, r + 6), max(bottom, b + 6)
        run(["convert", full, "-crop", f"{right - left}x{bottom - top}+{left}+{top}", "+repage",
             path], timeout=30)
        os.remove(full)


class Context:
    def __init__(self, build, work, screenshots):
        self.build = build
        self.work = work
        self.here = os.path.dirname(os.path.abspath(__file__))
        self.screenshots = screenshots
        self.passed = 0
        self.failed = 0
        self.skipped = 0
        self.programs = []
        self.began = time.time()

    def start(self, **kwargs):
        return Program(self, **kwargs)

    def test(self, name, body):
        print(f"--- {name}", flush=True)
        try:
            body()
            self.passed += 1
            print(f"PASS {name}", flush=True)
        except Skip as reason:
            self.skipped += 1
            print(f"SKIP {name}: {reason}", flush=True)
        except Exception as error:  # noqa: BLE001 - every failure is reported, then we go on
            self.failed += 1
            print(f"FAIL {name}: {error}", flush=True)
            if not isinstance(error, Failure):
                traceback.print_exc()
            for program in self.programs:
                print(f"    {program.exe} log: {' | '.join(program.log_lines()[-5:]) or 'none'}")
                print(f"    wine said: {program.wine_tail()}")
        finally:
            for program in self.programs:
                program.kill()
            self.programs.clear()
            settle()


def settle():
    """Waits until the prefix has no program left; ends what remains after a minute."""
    try:
        run(["wineserver", "-w"], timeout=60)
    except subprocess.TimeoutExpired:
        run(["wineserver", "-k"], timeout=30)
        run(["wineserver", "-w"], timeout=30)


def prepare_prefix(ctx):
    """Font substitutes for the dialog face (not shipped with Wine), Wine-drawn window frames
    (there is no window manager on the test display, and the caption and system menu are
    under test), and no crash dialog: a crash ends the program, and the test says so."""
    reg = os.path.join(ctx.work, "kova.reg")
    text = ("Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n"
            "\"宋体\"=\"WenQuanYi Micro Hei\"\r\n"
            "\"SimSun\"=\"WenQuanYi Micro Hei\"\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n"
            "\"Decorated\"=\"N\"\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\r\n"
            "\"ShowCrashDialog\"=dword:00000000\r\n")
    with open(reg, "wb") as f:
        f.write(b"\xff\xfe" + text.encode("utf-16-le"))
    run(["wine", "regedit", "/S", winpath(reg)], timeout=60)
    settle()


# --- the checks ----------------------------------------------------------------------------

def check_settings_order(program, expect=None, extra=()):
    """The settings file holds the 19 keys, in table order when the program created it
    (`extra` lists the keys of a file written beforehand, which keep their places)."""
    pairs = wait_for("the settings file", lambda: os.path.exists(program.stem + ".ini")
                     and program.settings())
    keys = [k for k, _ in pairs]
    if extra:
        check(sorted(keys) == sorted(set(SETTINGS_KEYS) | set(extra)), f"settings keys {keys}")
        check(keys[:len(extra)] == list(extra), f"lines of the old file moved: {keys}")
    else:
        check(keys == SETTINGS_KEYS, f"settings keys {keys}")
    values = dict(pairs)
    for k, v in (expect or {}).items():
        check(values[k] == v, f"settings {k}={values[k]!r}, expected {v!r}")
    return values


def check_system_menu(s, about, station, checked):
    """Our items end the system menu: a separator, About, then the parallel station's check
    item with its mark."""
    expected = [(0, False, ""), (MENU_ABOUT, False, about), (MENU_PARALLEL, checked, station)]
    check(s.menu[-3:] == expected, f"system menu ends {s.menu[-3:]}, expected {expected}")


def pick_from_system_menu(p, ident, click=False, shot=None):
    """Opens the system menu with Alt+Space and picks the item with command `ident`: with a
    mouse click at the item's place, or with the keys, counting up from the bottom (Wine puts
    an item of its own with the About item's accelerator above ours). With `shot`, saves a
    picture of the window with the menu open first."""
    p.focus()
    key("alt+space")
    s = p.wait_state("the system menu to open", lambda s: s.menu_rects)
    index = next(i for i, item in enumerate(s.menu) if item[0] == ident)
    if shot:
        p.window_shot(s, shot, extra=s.menu_rects.values())
    if click:
        left, top, right, bottom = s.menu_rects[index]
        run(["xdotool", "mousemove", "--sync", str((left + right) // 2), str((top + bottom) // 2),
             "click", "1"])
        time.sleep(0.4)
    else:
        steps = sum(1 for item in s.menu[index:] if item[0] != 0)
        key(*["Up"] * steps, "Return")
    return p.wait_state("the system menu to close", lambda s: not s.menu_rects)


def check_about_box(p, title):
    """Opens the About box from the system menu, checks that it sits centred on the main
    window, and closes it with Enter."""
    pick_from_system_menu(p, MENU_ABOUT)
    about = wait_for(f"the About box '{title}'", lambda: windows_titled(title), 10)
    # Centred on its owner, not at the owner's top-left corner over its caption.
    ax, ay, aw, ah = window_geometry(about[0])
    mx, my, mw, mh = window_geometry(p.window)
    dx, dy = (ax + aw / 2) - (mx + mw / 2), (ay + ah / 2) - (my + mh / 2)
    check(abs(dx) <= 3 and abs(dy) <= 3,
          f"About box {aw}x{ah}+{ax}+{ay} not centred on the window {mw}x{mh}+{mx}+{my}")
    run(["xdotool", "windowfocus", "--sync", about[0]])
    key("Return")
    wait_for("the About box to close", lambda: not windows_titled(title), 10)


def test_english_session(ctx):
    p = ctx.start()
    s = p.state()
    check(s.get("title") == TITLE, f"title {s.get('title')!r}")
    # Fresh start without a settings file: groups off, default selections, version form.
    for ident, caption in [(WRITE_INFO, "Information"), (WRITE_SN, "Write SN"), (WRITE_LED, "LED"),
                           (WRITE_VOLUME, "Volume"), (AUTORUN, "AutoRun"), (RESCAN, "Rescan"),
                           (RUN, "Run"), (CLOSE, "Close")]:
        check(s.get("text", ident) == caption, f"caption of {ident}: {s.get('text', ident)!r}")
    check(s.get("items", SERIAL_TYPE) == "Fixed|Ascending|Reduced|Auto|Not set", "SN items")
    check(s.get("items", LED_IDLE) == "OFF|ON", "idle items")
    check(s.get("items", LED_BLINK) == "0.125s|0.250s|0.500s|1.000s", "blink items")
    check((s.get("sel", SERIAL_TYPE), s.get("sel", LED_IDLE), s.get("sel", LED_BLINK))
          == ("1", "0", "0"), "default selections")
    check(s.get("visible", VER_HI) == "1" and s.get("visible", VER_LOW) == "1"
          and s.get("visible", VER) == "0", "English shows the two-edit version form")
    for ident in INFORMATION_GROUP + [SERIAL_TYPE, PREFIX, START_SN, END_SN, LED_IDLE,
                                      LED_BLINK, VOLUME]:
        check(s.get("enabled", ident) == "0", f"{ident} enabled without its group")
    limits = {VID: 4, PID: 4, MANUFACTURER: 8, PRODUCT: 16, VER_HI: 1, VER_LOW: 2, VER: 4,
              PREFIX: 16, START_SN: 16, END_SN: 16, VOLUME: 11}
    for ident, limit in limits.items():
        check(s.get("limit", ident) == str(limit), f"typing limit of {ident}")

    # The focus starts on the first tab stop; Tab follows the template order and skips the
    # disabled group controls.
    check(s.focus() == WRITE_INFO, f"first focus on {s.focus()}")
    order = []
    for _ in range(9):
        key("Tab")
        order.append(p.state().focus())
    check(order == [WRITE_SN, WRITE_LED, WRITE_VOLUME, LIST, AUTORUN, RESCAN, RUN, CLOSE,
                    WRITE_INFO], f"tab order {order}")

    # The drive already plugged in is listed by the first scan, without any notification.
    s = p.wait_state("E:\\ Ready", lambda s: s.rows == [("E:\\", "Ready")])

    # Plug and unplug through the simulated line's device-change broadcasts.
    p.command("plug second 1-1 2 F")
    p.wait_state("F:\\ Ready", lambda s: ("F:\\", "Ready") in s.rows)
    p.command("unplug desk")
    p.wait_state("E:\\ gone", lambda s: s.rows == [("F:\\", "Ready")])
    p.command("plug desk")
    s = p.wait_state("E:\\ back", lambda s: sorted(s.rows) == [("E:\\", "Ready"),
                                                                ("F:\\", "Ready")])

    # Information on: the hex filter and the upper-case style of VID and PID.
    p.click(WRITE_INFO, s)
    s = p.state()
    check(s.get("check", WRITE_INFO) == "1", "Information not ticked")
    check(all(s.get("enabled", i) == "1" for i in INFORMATION_GROUP), "group not enabled")
    # With the group enabled, Tab goes through its edits: the version's high digit before
    # its low digits, the hidden single edit skipped.
    order = []
    for _ in range(7):
        key("Tab")
        order.append(p.state().focus())
    check(order == [VID, PID, MANUFACTURER, PRODUCT, VER_HI, VER_LOW, WRITE_SN],
          f"tab order in Information {order}")
    p.click(VID, s)
    for typed, shown in [("g", ""), ("a", "A"), ("-. ", "A"), ("12345", "A123")]:
        type_text(typed)
        text = p.state().get("text", VID)
        check(text == shown, f"VID after typing {typed!r}: {text!r}, expected {shown!r}")
    # Control characters are swallowed too: Ctrl+Z (undo) does nothing in VID, while it
    # undoes the typing in an edit without the filter.
    key("ctrl+z")
    check(p.state().get("text", VID) == "A123", "Ctrl+Z reached VID")
    p.click(PRODUCT)
    type_text("Stick")
    key("ctrl+z")
    check(p.state().get("text", PRODUCT) == "", "Ctrl+Z did not undo in Product")
    p.click(PID)
    type_text("abcdz")
    check(p.state().get("text", PID) == "ABCD", "PID")
    # The same filter on Last; backspace passes it. (Write SN is unticked again before Run.)
    p.click(WRITE_SN)
    p.click(END_SN)
    key("End", "BackSpace")
    type_text("g")
    check(p.state().get("text", END_SN) == "F" * 15, "Last after backspace and g")
    type_text("a")
    check(p.state().get("text", END_SN) == "F" * 15 + "A", "Last after a")
    p.click(WRITE_SN)
    check(p.state().get("enabled", END_SN) == "0", "Last still enabled after unticking")
    p.click(MANUFACTURER)
    type_text("Kova Line 77")  # no filter there, but the 8-character limit
    check(p.state().get("text", MANUFACTURER) == "Kova Lin", "Manufacturer limit")

    # Run: one drive fails (every command refused), the other ends OK.
    p.command("fault second any")
    p.click(RUN)
    s = p.wait_state("Run to finish", lambda s: sorted(s.rows) == [("E:\\", "OK"),
                                                                    ("F:\\", "Fail")])
    p.command("plug third 1-2 3 G")
    s = p.wait_state("G:\\ Ready", lambda s: ("G:\\", "Ready") in s.rows)

    # Colours of the cells, from the screen.
    shot = os.path.join(ctx.work, "colours.png")
    screenshot(shot)
    window = s.colour("window")

    def cell_pixel(letter, column):
        left, top, _, bottom = s.rect(f"cell{column}", s.row_index(letter))
        return pixel(shot, left + 4, (top + bottom) // 2)

    for letter, expected in [("E:\\", LIGHT_GREEN), ("F:\\", PINK), ("G:\\", window)]:
        check(cell_pixel(letter, 1) == expected,
              f"status cell of {letter}: {cell_pixel(letter, 1)}, expected {expected}")
        check(cell_pixel(letter, 0) == window, f"letter cell of {letter} not window colour")
    if ctx.screenshots:
        p.window_shot(s, os.path.join(ctx.screenshots, "kova-en.png"))
    # The 1x25 image list sets the row height; the list view adds one pixel of padding.
    heights = {s.rect("cell1", i)[3] - s.rect("cell1", i)[1] for i in range(len(s.rows))}
    check(heights <= {25, 26} and len(heights) == 1, f"row heights {heights}")

    # Selected and focused: both cells in the highlight colour; a row that is only selected
    # keeps its status colour.
    e_row = s.row_index("E:\\")
    left, top, right, bottom = s.rect("cell0", e_row)
    p.click_at(left + 10, (top + bottom) // 2)
    screenshot(shot)
    highlight = s.colour("highlight")
    check(cell_pixel("E:\\", 1) == highlight and cell_pixel("E:\\", 0) == highlight,
          "selected row not highlighted")
    f_row = s.row_index("F:\\")
    left, top, right, bottom = s.rect("cell0", f_row)
    p.click_at(left + 10, (top + bottom) // 2, modifiers=["ctrl"])
    screenshot(shot)
    check(cell_pixel("F:\\", 1) == highlight, "focused row not highlighted")
    unfocused = cell_pixel("E:\\", 1)
    check(unfocused == LIGHT_GREEN, f"selected row without focus drawn {unfocused}")

    # AutoRun: a drive plugged in now is written at once, by the scan worker.
    p.click(AUTORUN)
    p.command("plug fourth 1-4 4 H")
    p.wait_state("H:\\ OK", lambda s: ("H:\\", "OK") in s.rows)

    # The parallel station's item below About, unticked by default.
    check_system_menu(p.state(), ABOUT_EN, PARALLEL_EN, False)
    check_about_box(p, "About KOVA")

    # Esc ends the dialog; the settings are saved once, beside the exe.
    p.focus()
    key("Escape")
    check(p.wait_exit() == 0, "exit code")
    check_settings_order(p, {"WriteInfo": "1", "VID": "A123", "PID": "ABCD",
                             "Manufacturer": "Kova Lin", "EndSN": "F" * 15 + "A",
                             "WriteSN": "0", "AutoEdit": "1"})
    # A mode never switched on leaves no trace in a file that did not name it.
    check("Station" not in p.ini(), f"settings file sections {list(p.ini())}")
    check(p.log_lines()[-1] == "ok end", "the program did not end normally")


def test_chinese_session(ctx):
    p = ctx.start(lang="zh_CN.UTF-8")
    s = p.wait_state("E:\\ 就绪", lambda s: s.rows == [("E:\\", "就绪")])
    check(s.get("title") == TITLE, f"title {s.get('title')!r}")
    for ident, caption in [(WRITE_INFO, "信息"), (WRITE_SN, "写入序号"), (WRITE_VOLUME, "卷标"),
                           (AUTORUN, "自动修改"), (RESCAN, "重新扫描"), (RUN, "运行"),
                           (CLOSE, "退出")]:
        check(s.get("text", ident) == caption, f"caption of {ident}: {s.get('text', ident)!r}")
    check(s.get("items", SERIAL_TYPE) == "固定|递增|递减|自动|未设置", "SN items")
    check(s.get("items", LED_IDLE) == "关|开", "idle items")
    check(s.get("visible", VER) == "1" and s.get("visible", VER_HI) == "0", "version form")
    p.command("plug second 1-1 2 F")
    p.wait_state("F:\\ 就绪", lambda s: ("F:\\", "就绪") in s.rows)
    p.command("fault second any")
    p.click(WRITE_INFO)
    p.click(RUN)
    s = p.wait_state("Run to finish", lambda s: sorted(s.rows) == [("E:\\", "成功"),
                                                                    ("F:\\", "失败")])
    # The colour rule compares with the Chinese texts of the string table.
    shot = os.path.join(ctx.work, "colours-zh.png")
    screenshot(shot)
    for letter, expected in [("E:\\", LIGHT_GREEN), ("F:\\", PINK)]:
        left, top, _, bottom = s.rect("cell1", s.row_index(letter))
        got = pixel(shot, left + 4, (top + bottom) // 2)
        check(got == expected, f"status cell of {letter}: {got}")
    if ctx.screenshots:
        p.window_shot(s, os.path.join(ctx.screenshots, "kova-zh.png"))
    # The parallel station's item in Chinese below About: a click ticks it, and the close
    # keeps the choice.
    check_system_menu(p.state(), ABOUT_ZH, PARALLEL_ZH, False)
    s = pick_from_system_menu(p, MENU_PARALLEL, click=True)
    check_system_menu(s, ABOUT_ZH, PARALLEL_ZH, True)
    # The Chinese About box, through the Chinese system-menu item.
    check_about_box(p, "关于 KOVA")
    p.click(CLOSE, s)
    check(p.wait_exit() == 0, "exit code")
    check_settings_order(p, {"WriteInfo": "1"})
    check(p.ini().get("Station") == [("Parallel", "1")],
          f"[Station] after the close: {p.ini().get('Station')}")


def test_every_way_of_closing_saves(ctx):
    # Each way of ending the dialog saves what the form holds at that moment.
    ways = {
        "Esc": lambda p: (p.focus(), key("Escape")),
        "Close button": lambda p: p.click(CLOSE),
        "Alt+F4 (system menu Close)": lambda p: (p.focus(), key("alt+F4")),
    }
    failures = []
    for name, close in ways.items():
        p = ctx.start()
        try:
            p.click(AUTORUN)
            check(p.state().get("check", AUTORUN) == "1", "AutoRun not ticked")
            close(p)
            check(p.wait_exit() == 0, "exit code")
            check_settings_order(p, {"AutoEdit": "1"})
        except Failure as error:
            failures.append(f"{name}: {error}")
        finally:
            p.kill()
    check(not failures, "; ".join(failures))


def test_close_during_scan(ctx):
    # Esc while the first scan is still attaching slow drives (every command takes 400 ms):
    # the close waits for the pass, serving its calls to the window meanwhile, then saves
    # and ends, without a crash or a hang.
    p = ctx.start(bench=os.path.join(ctx.here, "slow.json"))
    rows_before = p.state().rows
    p.focus()
    key("Escape")
    check(p.wait_exit(60) == 0, "exit code")
    check(len(rows_before) < 2, f"both drives were attached before the close: {rows_before}")
    check_settings_order(p)
    check(p.log_lines()[-1] == "ok end", "the program did not end normally")


def test_loaded_settings_and_limit_message(ctx):
    # A VID of five characters (hand-edited) is shown in full, and every pull of the form then
    # stops with the limit message and the VID selected: the first scan's arrival pass and Run
    # both give up.
    ini = ("[System]\nWriteInfo=1\nVID=12345\nPID=abcd\nSerialType=3\nIdle=1\nBlink=3\n"
           "Volume=LINE\nBlkPerChip=2048\n")
    p = ctx.start(ini=ini)

    def dismiss_limit_message(what):
        box = wait_for(f"the limit message ({what})", lambda: find_windows("^KOVA$"), 10)
        run(["xdotool", "windowfocus", "--sync", box[0]])
        key("Return")
        wait_for("the message to close", lambda: not find_windows("^KOVA$"), 10)

    dismiss_limit_message("first scan")
    s = p.state()
    check(s.rows == [], f"the arrival pass went on after the failed pull: {s.rows}")
    check(s.get("text", VID) == "12345", f"VID {s.get('text', VID)!r}")
    check(s.focus() == VID, f"focus on {s.focus()}, not on VID")
    check(s.get("enabled", VID) == "1", "Information group not enabled by the file")
    check((s.get("sel", SERIAL_TYPE), s.get("sel", LED_IDLE), s.get("sel", LED_BLINK))
          == ("3", "1", "3"), "selections from the file")
    check(s.get("text", VOLUME) == "LINE" and s.get("enabled", VOLUME) == "0", "volume")

    p.click(RUN, s)
    dismiss_limit_message("Run")
    check(p.state().focus() == VID, "focus not back on VID")
    # The upper-case style raised the loaded "abcd" too. The whole VID is selected: typing
    # replaces it.
    check(p.state().get("text", PID) == "ABCD", "PID not upper-case")
    p.focus()
    type_text("ab12")
    check(p.state().get("text", VID) == "AB12", "VID not replaced")
    p.click(RESCAN)
    p.wait_state("E:\\ Ready", lambda s: s.rows == [("E:\\", "Ready")])
    p.focus()
    key("Escape")
    check(p.wait_exit() == 0, "exit code")
    check_settings_order(p, {"VID": "AB12", "PID": "ABCD", "Idle": "1", "SerialType": "3"},
                         extra=["WriteInfo", "VID", "PID", "SerialType", "Idle", "Blink",
                                "Volume", "BlkPerChip"])
    with open(p.stem + ".ini", "rb") as f:
        raw = f.read()
    check(b"BlkPerChip=2048" in raw or "BlkPerChip=2048".encode("utf-16-le") in raw,
          "hand-written BlkPerChip lost")


def test_values_outside_their_lists(ctx):
    # SerialType, Idle and Blink outside their lists (hand-edited): one message, once the
    # window is up, names the three; the SN list shows no selection and Run writes no serial
    # ("Choose a serial number scheme!"); the close keeps the three lines as they were.
    ini = "[System]\nWriteSN=1\nSerialType=7\nSerialNumber=KV\nWriteLed=1\nIdle=5\nBlink=9\n"
    p = ctx.start(ini=ini)
    s = p.wait_state("the start message", lambda s: s.popups)
    told = " ".join(s.popups[0]["controls"].values())
    for text in ("[System] SerialType=7 is no scheme of the list",
                 "[System] Idle=5 is not allowed: 0 is used instead.",
                 "[System] Blink=9 is not allowed: 0 is used instead."):
        check(text in told, f"{text!r} not in the start message {told!r}")
    run(["xdotool", "windowfocus", "--sync", find_windows("^KOVA$")[0]])
    key("Return")
    s = p.wait_state("E:\\ Ready", lambda s: not s.popups and s.rows == [("E:\\", "Ready")])
    check((s.get("sel", SERIAL_TYPE), s.get("sel", LED_IDLE), s.get("sel", LED_BLINK))
          == ("-1", "0", "0"), "selections")
    serial = s.drives["desk"]["serial"]
    p.click(RUN, s)
    no_scheme = "Choose a serial number scheme!"
    s = p.wait_state(no_scheme, lambda s: s.rows == [("E:\\", no_scheme)])
    check(s.drives["desk"]["serial"] == serial, "a serial was written without a scheme")
    check(not s.popups, f"another message: {s.popups}")
    p.focus()
    key("Escape")
    check(p.wait_exit() == 0, "exit code")
    saved = dict(p.settings())
    check((saved.get("SerialType"), saved.get("Idle"), saved.get("Blink")) == ("7", "5", "9"),
          f"the close changed lines the operator did not: {saved}")


def test_version_form_per_language(ctx):
    # A settings file holding both version forms: the English set shows the two edits and
    # writes VerHi "." VerLow to the drive, the Chinese set shows the single edit and writes
    # Ver. The settings file keeps all three keys either way.
    ini = "[System]\nWriteInfo=1\nVID=1234\nPID=5678\nVerHi=1\nVerLow=10\nVer=9.99\n"
    cases = [  # language, edits shown, edit hidden, ready status, OK status, drive's version
        (None, [VER_HI, VER_LOW], VER, "Ready", "OK", "1.10"),
        ("zh_CN.UTF-8", [VER], VER_HI, "就绪", "成功", "9.99"),
    ]
    failures = []
    for lang, shown, hidden, ready, ok, version in cases:
        name = lang or "English"
        p = ctx.start(lang=lang, ini=ini)
        try:
            s = p.wait_state(f"E:\\ {ready}", lambda s: s.rows == [("E:\\", ready)])
            check(all(s.get("visible", i) == "1" for i in shown)
                  and s.get("visible", hidden) == "0", "version form")
            check((s.get("text", VER_HI), s.get("text", VER_LOW), s.get("text", VER))
                  == ("1", "10", "9.99"), "version edits not filled from the file")
            p.click(RUN, s)
            s = p.wait_state(f"E:\\ {ok}", lambda s: s.rows == [("E:\\", ok)])
            got = s.drives["desk"]["revision"]
            check(got == version, f"drive's version {got!r}, expected {version!r}")
            p.focus()
            key("Escape")
            check(p.wait_exit() == 0, "exit code")
            check_settings_order(p, {"VerHi": "1", "VerLow": "10", "Ver": "9.99"},
                                 extra=["WriteInfo", "VID", "PID", "VerHi", "VerLow", "Ver"])
        except Failure as error:
            failures.append(f"{name}: {error}")
        finally:
            p.kill()
            settle()
    check(not failures, "; ".join(failures))


def test_limit_message_language(ctx):
    # The limit message takes its caption and button from the same resource set as the main
    # dialog: Chinese with the Chinese set; English with the English set, also on a system
    # whose own message boxes speak a language without a set here (Korean). The text is
    # English in every set.
    ini = "[System]\nWriteInfo=1\nVID=12345\n"
    cases = [  # language, Run's caption (which set the dialog took), the box's button
        ("zh_CN.UTF-8", "运行", "确定"),
        (None, "Run", "OK"),
        ("ko_KR.UTF-8", "Run", "OK"),
    ]
    failures = []
    for lang, run_caption, button in cases:
        name = lang or "English"
        p = ctx.start(lang=lang, ini=ini)
        try:
            s = p.wait_state("the limit message", lambda s: s.popups)
            check(s.get("text", RUN) == run_caption, f"dialog set: Run is {s.get('text', RUN)!r}")
            box = s.popups[0]
            controls = box["controls"]
            check(box["title"] == "KOVA", f"caption {box['title']!r}")
            check("Enter no more than 4 characters." in controls.values(), f"texts {controls}")
            check(controls.get(IDOK) == button, f"button {controls.get(IDOK)!r}, "
                  f"expected {button!r}")
            # Enter dismisses it, and the focus goes back to the VID.
            run(["xdotool", "windowfocus", "--sync", find_windows("^KOVA$")[0]])
            key("Return")
            s = p.wait_state("the box to close", lambda s: not s.popups)
            check(s.focus() == VID, f"focus on {s.focus()}, not on VID")
        except Failure as error:
            failures.append(f"{name}: {error}")
        finally:
            p.kill()
            settle()
    check(not failures, "; ".join(failures))


def test_repeat_question(ctx):
    # A StartSN among the numbers the file's [Issued] section records: the first scan's pull
    # asks in a Yes/No box. Enter takes the default button, No: First goes past the issued
    # numbers, the arrival pass goes on, and Run writes the next number.
    ini = ("[System]\nWriteSN=1\nSerialType=1\nSerialNumber=KV\nStartSN=1\nEndSN=FF\n"
           "[Issued]\n1=KV00000000000001-KV00000000000003\n")
    p = ctx.start(ini=ini)
    s = p.wait_state("the question", lambda s: s.popups)
    box = s.popups[0]
    controls = box["controls"]
    check(box["title"] == "KOVA", f"caption {box['title']!r}")
    question = ("First and Last include 3 serial numbers this station has issued already "
                "(KV00000000000001 to KV00000000000003). Issue them again?")
    check(question in controls.values(), f"texts {controls}")
    check(IDYES in controls and IDNO in controls, f"buttons {controls}")
    run(["xdotool", "windowfocus", "--sync", find_windows("^KOVA$")[0]])
    key("Return")
    s = p.wait_state("E:\\ Ready", lambda s: s.rows == [("E:\\", "Ready")] and not s.popups)
    check(s.get("text", START_SN) == "0000000000000004", f"First {s.get('text', START_SN)!r}")
    p.click(RUN, s)
    s = p.wait_state("E:\\ OK", lambda s: s.rows == [("E:\\", "OK")])
    check(s.drives["desk"]["serial"] == "KV00000000000004",
          f"serial {s.drives['desk']['serial']!r}")
    p.focus()
    key("Escape")
    check(p.wait_exit() == 0, "exit code")


def test_prefix_a_drive_cannot_hold(ctx):
    # A prefix the drive would not hold as it stands stops the pull before any drive is
    # touched, as the limit message does: the first scan lists nothing, Run writes nothing,
    # the focus goes to the prefix. Eight Han characters (a UTF-16 file) are 16 bytes or more
    # in any code page that has them, and none in one that has not; fifteen letters leave one
    # digit for a First that needs two. Today's main wrote the first 16 bytes of the text: the
    # prefix alone, the same on every drive.
    def utf16(text):
        return b"\xff\xfe" + text.replace("\n", "\r\n").encode("utf-16-le")
    system = "[System]\nWriteSN=1\nSerialType=1\nStartSN=10\nEndSN=20\n"
    cases = [
        ("Han prefix", utf16(system + "SerialNumber=序列序列序列序列\n"),
         ["The serial number prefix must be printable characters of this computer's code page, "
          "without spaces.", "The serial number prefix takes 24 bytes; a drive holds 16.",
          "A prefix of 24 bytes leaves 0 of the 16 for digits; First 10 needs 2.",
          "A prefix of 16 bytes leaves 0 of the 16 for digits; First 10 needs 2."]),
        ("fifteen letters", (system + "SerialNumber=ABCDEFGHIJKLMNO\n").encode("ascii"),
         ["A prefix of 15 bytes leaves 1 of the 16 for digits; First 10 needs 2."]),
    ]
    failures = []
    for name, ini, message in cases:
        p = ctx.start(ini_bytes=ini)
        try:
            before = p.wait_state("the prefix message", lambda s: s.popups).drives["desk"]
            for what in ("first scan", "Run"):
                s = p.wait_state(f"the message ({what})", lambda s: s.popups)
                controls = s.popups[0]["controls"]
                check(any(m in controls.values() for m in message), f"{what}: texts {controls}")
                run(["xdotool", "windowfocus", "--sync", find_windows("^KOVA$")[0]])
                key("Return")
                s = p.wait_state("the box to close", lambda s: not s.popups)
                check(s.rows == [], f"{what}: a pass went on after the refused pull: {s.rows}")
                check(s.focus() == PREFIX, f"{what}: focus on {s.focus()}, not on the prefix")
                if what == "first scan":
                    p.click(RUN, s)
            check(p.state().drives["desk"]["serial"] == before["serial"], "the drive was written")
        except Failure as error:
            failures.append(f"{name}: {error}")
        finally:
            p.kill()
            settle()
    check(not failures, "; ".join(failures))


def ended_in_row_order(rows):
    """No row has its outcome while a row above it is still Ready."""
    statuses = [status for _, status in rows]
    waiting = statuses.index("Ready") if "Ready" in statuses else len(statuses)
    return all(status == "Ready" for status in statuses[waiting:])


def test_parallel_station(ctx):
    # The same session on six drives, one at a time and with the station writing them all at
    # once (from the settings file): a page write refused, a label refused, the range of
    # serial numbers used up half-way. Both Runs end with the same rows and leave every drive
    # holding the same: serial numbers go out in row order either way. The first drive takes
    # 2 s over its serial number's write: one at a time the rows end in row order, in
    # parallel the others end while it is still being written.
    form = ("[System]\nWriteInfo=1\nVID=ABCD\nPID=0042\nManufacturer=Line\nProduct=Parallel\n"
            "VerHi=2\nVerLow=05\nWriteSN=1\nSerialType=1\nSerialNumber=PL\n"
            "StartSN=0000000000000001\nEndSN=0000000000000004\nWriteVolume=1\nVolume=LINE\n")
    expected = [("E:\\", "OK"), ("F:\\", "Fail"), ("G:\\", "Faild to set Volume!"),
                ("H:\\", "OK"), ("I:\\", USED_UP), ("J:\\", USED_UP)]
    ready = [(letter, "Ready") for letter, _ in expected]
    results = {}
    for parallel in (False, True):
        mode = "parallel" if parallel else "one at a time"
        ini = form + ("[Station]\nParallel=1\n" if parallel else "")
        p = ctx.start(bench=os.path.join(ctx.here, "parallel.json"), ini=ini)
        s = p.wait_state(f"six rows Ready ({mode})", lambda s: s.rows == ready, 30)
        check_system_menu(s, ABOUT_EN, PARALLEL_EN, parallel)
        p.click(RUN, s)
        seen = []
        deadline = time.monotonic() + 30
        while not seen or seen[-1] != expected:
            check(time.monotonic() < deadline, f"rows after the {mode} Run: {seen[-1:]}")
            rows = p.last_state().rows
            if not seen or rows != seen[-1]:
                seen.append(rows)
            time.sleep(0.05)
        first_still_written = [("E:\\", "Ready")] + expected[1:]
        check((first_still_written in seen) == parallel,
              f"rows seen during the {mode} Run: {seen}")
        check(parallel or all(ended_in_row_order(rows) for rows in seen),
              f"rows seen during the {mode} Run: {seen}")
        results[parallel] = p.state()
        if parallel:
            # Unticked from the menu's keys, and kept so at the close: the file named the key.
            shot = os.path.join(ctx.screenshots, "kova-menu.png") if ctx.screenshots else None
            s = pick_from_system_menu(p, MENU_PARALLEL, shot=shot)
            check_system_menu(s, ABOUT_EN, PARALLEL_EN, False)
        p.focus()
        key("Escape")
        check(p.wait_exit() == 0, f"exit code ({mode})")
        if parallel:
            check(p.ini().get("Station") == [("Parallel", "0")],
                  f"[Station] after the close: {p.ini().get('Station')}")
        settle()

    sequential, together = results[False].drives, results[True].drives
    for ident in sorted(set(sequential) | set(together)):
        check(sequential.get(ident) == together.get(ident),
              f"drive {ident}: {sequential.get(ident)} one at a time, {together.get(ident)} "
              f"in parallel")
    # Information first on every drive; serial numbers rising in row order on the drives that
    # took one, none on those the range ran out for.
    order = ["plain1", "fault", "nolabel", "plain2", "plain3", "plain4"]
    check(all((sequential[d]["vid"], sequential[d]["revision"]) == ("ABCD", "2.05")
              for d in order), f"information not written everywhere: {sequential}")
    serials = [sequential[d]["serial"] for d in order]
    issued = [n for n in serials if n != "UNWRITTEN"]
    check(serials[-2:] == ["UNWRITTEN"] * 2 and issued == sorted(set(issued))
          and all(n.startswith("PL") for n in issued), f"serial numbers {serials}")


class LineDatabase:
    """The line database the station is pointed at (KOVA_TEST_ODBC, the password in the file
    PGPASSFILE names), read back with psql; pools made with the engineer's tool kova-line."""

    def __init__(self, ctx):
        self.connection = os.environ.get("KOVA_TEST_ODBC", "")
        if not self.connection:
            raise Skip("KOVA_TEST_ODBC is not set; start a line database with "
                       "eval \"$(bash scripts/line-db.sh start)\" and run again")
        # Wine's odbc32 hands the calls to the host's unixODBC of the program's own width.
        if pe_machine(os.path.join(ctx.build, "ui", "win32", "KOVA-sim.exe")) == 0x14C:
            libraries = run(["ldconfig", "-p"]).stdout
            if not (re.search(r"libodbc\.so\.2 \(libc6\) =>", libraries)
                    and os.path.exists("/usr/lib/i386-linux-gnu/odbc/psqlodbcw.so")):
                raise Skip("the 32-bit program needs the host's 32-bit unixODBC and PostgreSQL "
                           "driver (libodbc2:i386 odbc-postgresql:i386), not installed")
        fields = {}
        for part in self.connection.split(";"):
            if "=" in part:
                k, v = part.split("=", 1)
                fields[k.strip().lower()] = v.strip()
        self.psql_args = ["psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                          "-h", fields.get("server", "127.0.0.1"),
                          "-p", fields.get("port", "5432"),
                          "-U", fields.get("uid", "kova"),
                          "-d", fields.get("database", "kova_line"), "-f", "-"]
        # kova-line is a Linux build: KOVA_LINE names it (empty: none), else the newest in a
        # build folder finished before these tests began (CI links others meanwhile).
        self.tool = os.environ.get("KOVA_LINE", "")
        if "KOVA_LINE" not in os.environ:
            built = glob.glob(os.path.join(ctx.here, "..", "..", "build", "*", "tools",
                                           "kova-line", "kova-line"))
            built = [b for b in built
                     if os.access(b, os.X_OK) and os.path.getmtime(b) < ctx.began]
            self.tool = max(built, key=os.path.getmtime) if built else ""

    def query(self, sql, **values):
        """Rows of tab-separated fields; `values` reach the SQL as psql variables (:'name')."""
        args = list(self.psql_args)
        for name, value in values.items():
            args[1:1] = ["-v", f"{name}={value}"]
        result = run(args, input=sql)
        check(result.returncode == 0, f"psql: {result.stderr.strip()}")
        return [line.split("\t") for line in result.stdout.splitlines() if line]

    def kova_line(self, *args):
        result = run([self.tool, "--connect", self.connection, *args], timeout=60)
        check(result.returncode == 0,
              f"kova-line {' '.join(args)}: exit {result.returncode}: {result.stderr.strip()}")
        return result.stdout

    def create_pool(self, name, prefix, first, last):
        if self.tool:
            args = ["pool", "create", name, "--prefix", prefix,
                    "--first", f"{first:X}", "--last", f"{last:X}"]
            self.kova_line(*args + (["--descending"] if last < first else []))
            return
        # Without a Linux build of kova-line (CI builds the Windows programs first), the
        # same row the tool makes. The schema is there: a station has connected before.
        print("    (no kova-line built: the pool is made with psql)", flush=True)
        self.query("INSERT INTO kova_pools (name, prefix, direction, first_number, "
                   "last_number, next_number) VALUES (:'name', :'prefix', :'direction', "
                   ":'first', :'last', :'first')", name=name, prefix=prefix,
                   direction=1 if first <= last else -1, first=first, last=last)

    def serials(self, station):
        """{serial: (pool, number)} the line has issued to the station."""
        rows = self.query("SELECT serial, pool, number FROM kova_serials "
                          "WHERE station = :'station'", station=station)
        return {serial: (pool, int(number)) for serial, pool, number in rows}

    def records(self, station):
        """(letter, action, serial, serial pool, status) of the station's records."""
        return sorted(tuple(row) for row in self.query(
            "SELECT letter, action, serial, serial_pool, status_text FROM kova_records "
            "WHERE station = :'station'", station=station))


def pe_machine(path):
    """The machine field of a Windows program's header (0x14C i386, 0x8664 x86_64)."""
    with open(path, "rb") as f:
        data = f.read(4096)
    at = int.from_bytes(data[0x3C:0x40], "little")
    return int.from_bytes(data[at + 4:at + 6], "little")


def wait_line_rows(p, what, rows):
    """Waits for the rows; a timeout says what they showed instead."""
    try:
        return p.wait_state(what, lambda s: s.rows == rows, 30)
    except Failure:
        raise Failure(f"timed out waiting for {what}: the rows show {p.last_state().rows}")


def record_fields(text):
    """(letter, action, serial, serial pool, status) of the records in a record CSV."""
    return [(r["letter"], r["action"], r["serial"], r["serial_pool"], r["status"])
            for r in csv.DictReader(io.StringIO(text.lstrip("\ufeff"), newline=""))]


def csv_records(program):
    """The records of the daily CSV beside the settings file, as record_fields."""
    found = []
    for name in glob.glob(program.stem + "-records-*.csv"):
        with open(name, encoding="utf-8", newline="") as f:
            found += record_fields(f.read())
    return sorted(found)


def check_line_records(db, p, station, records):
    """The station's records, the same in the table and in the daily CSV."""
    try:
        wait_for("the records", lambda: db.records(station) == records
                 and csv_records(p) == records, 15)
    except Failure:
        raise Failure(f"records in the table {db.records(station)}, in the CSV "
                      f"{csv_records(p)}, expected {records}")


LINE_READY = {None: "Ready", "zh_CN.UTF-8": "就绪"}
LINE_POOL_TITLE = {None: " - Serial pool: ", "zh_CN.UTF-8": " - 序列号池："}
LINE_DRIVES = {"d1": "E:\\", "d2": "F:\\", "d3": "G:\\", "d4": "H:\\"}


def line_station_ini(station, database, pool, serial_type):
    # The station's own prefix and range: a serial from them would show a fallback.
    return ("[System]\nWriteSN=1\nSerialType=%s\nSerialNumber=OWN\n"
            "StartSN=0000000000000001\nEndSN=00000000000000FF\n"
            "[Line]\nStation=%s\nDatabase=%s\nPool=%s\n" % (serial_type, station, database, pool))


def start_line_station(ctx, ini, pool, lang=None):
    p = ctx.start(bench=os.path.join(ctx.here, "line.json"), ini=ini, lang=lang,
                  title=TITLE + LINE_POOL_TITLE[lang] + pool)
    ready = [(letter, LINE_READY[lang]) for letter in LINE_DRIVES.values()]
    return p, wait_line_rows(p, "four rows Ready", ready)


def close_line_station(p, ini_text):
    """Esc; the station's own serial settings and its [Line] section come through the save
    untouched: the pool's values on the form are never taken for the station's."""
    p.focus()
    key("Escape")
    check(p.wait_exit() == 0, "exit code")
    values = dict(p.settings())
    for k in ["SerialNumber", "StartSN", "EndSN"]:
        check(f"{k}={values.get(k)}\n" in ini_text, f"settings {k}={values.get(k)!r} after the "
              f"close")
    written = [tuple(l.split("=", 1)) for l in ini_text.split("[Line]\n")[1].splitlines()]
    check(p.ini().get("Line") == written, f"[Line] after the close: {p.ini().get('Line')}")


def test_line_station(ctx):
    # A station on the line database (KOVA_TEST_ODBC): through Wine's odbc32 to the host's
    # driver and server. A pool that does not exist refuses every drive's serial, in both
    # languages, and the station never falls back to its own range. Pools made with
    # kova-line, one counting up under Ascending and one counting down under Reduced: the
    # form shows each pool (prefix, next and last, disabled; its name in the title), Run
    # writes every drive a serial of the pool, in order from its first number, which the
    # line holds as the station's; every attach and write is a record in the table and in
    # the daily CSV alike.
    db = LineDatabase(ctx)
    run_id = secrets.token_hex(4).upper()
    failures = []

    missing = f"wine-missing-{run_id}"
    for lang, refused in [(None, "Serial pool not found!"), ("zh_CN.UTF-8", "找不到序列号池！")]:
        name = lang or "English"
        station = f"wine-{run_id}-missing-{name}"
        ini = line_station_ini(station, db.connection, missing, 1)
        try:
            p, s = start_line_station(ctx, ini, missing, lang)
            edits = [(s.get("text", i), s.get("enabled", i))
                     for i in (PREFIX, START_SN, END_SN)]
            check(edits == [("", "0")] * 3, f"serial edits without a pool: {edits}")
            p.click(RUN, s)
            expected = [(letter, refused) for letter in LINE_DRIVES.values()]
            s = wait_line_rows(p, f"every row '{refused}'", expected)
            serials = {d: s.drives[d]["serial"] for d in LINE_DRIVES}
            check(set(serials.values()) == {"UNWRITTEN"}, f"drives' serials {serials}")
            check(db.serials(station) == {}, f"the line issued {db.serials(station)}")
            records = sorted([(letter, "attach", "", "", LINE_READY[lang])
                              for letter in LINE_DRIVES.values()]
                             + [(letter, "write", "", "", refused)
                                for letter in LINE_DRIVES.values()])
            check_line_records(db, p, station, records)
            close_line_station(p, ini)
        except Failure as error:
            failures.append(f"no pool, {name}: {error}")
        finally:
            for program in ctx.programs:
                program.kill()
            settle()

    cases = [  # scheme, SerialType, the pool's first and last number
        ("Ascending", 1, 0x100, 0x1FF),
        ("Reduced", 2, 0x2FF, 0x200),
    ]
    for scheme, serial_type, first, last in cases:
        pool = f"wine-{run_id}-{scheme}"
        prefix = f"W{run_id}{serial_type}"  # unique per run: serial texts are line-wide
        station = f"wine-{run_id}-{scheme}"
        step = 1 if last >= first else -1
        ini = line_station_ini(station, db.connection, pool, serial_type)
        try:
            db.create_pool(pool, prefix, first, last)
            p, s = start_line_station(ctx, ini, pool)

            def shows(s, next_number):
                return ([s.get("text", i) for i in (PREFIX, START_SN, END_SN)]
                        == [prefix, f"{next_number:016X}", f"{last:016X}"])

            s = p.wait_state("the pool on the form", lambda s: shows(s, first))
            check(all(s.get("enabled", i) == "0" for i in (PREFIX, START_SN, END_SN)),
                  "a serial edit of the pool is enabled")
            check(s.get("enabled", SERIAL_TYPE) == "1", "the scheme is not selectable")
            p.click(RUN, s)
            done = [(letter, "OK") for letter in LINE_DRIVES.values()]
            s = wait_line_rows(p, "every row OK", done)
            issued = first + step * len(LINE_DRIVES)
            s = p.wait_state("the pool's next number on the form",
                             lambda s: shows(s, issued))
            if ctx.screenshots and scheme == "Ascending":
                p.window_shot(s, os.path.join(ctx.screenshots, "kova-line-pool.png"))

            # The drives in row order hold the pool's numbers from its first on.
            got = {d: s.drives[d]["serial"] for d in LINE_DRIVES}
            want = {d: f"{prefix}{first + step * i:0{16 - len(prefix)}X}"
                    for i, d in enumerate(LINE_DRIVES)}
            check(got == want, f"drives' serials {got}, expected {want}")
            # The line holds the drives' serials and, while the station runs, the numbers it
            # claimed ahead of the next drives: all beyond the drives', within the pool.
            mine = {want[d]: (pool, first + step * i) for i, d in enumerate(LINE_DRIVES)}
            line = db.serials(station)
            check(all(line.get(k) == v for k, v in mine.items()),
                  f"the drives' serials {sorted(mine)} are not all claimed for the station")
            ahead = [v for k, v in line.items() if k not in mine]
            check(all(v[0] == pool and 0 <= (v[1] - issued) * step <= abs(last - first)
                      for v in ahead),
                  f"a number claimed ahead lies outside what is left of the pool: {ahead[:3]}")

            # One attach and one write record per drive, in the table as in the daily CSV.
            records = [(letter, "attach", "", "", "Ready") for letter in LINE_DRIVES.values()]
            records += [(letter, "write", want[d], pool, "OK")
                        for d, letter in LINE_DRIVES.items()]
            records.sort()
            check_line_records(db, p, station, records)
            if db.tool:
                exported = record_fields(db.kova_line(
                    "export", "--from", "2000-01-01", "--to", "2100-01-01", "--station", station))
                check(sorted(exported) == records, f"kova-line export: {exported}")
            close_line_station(p, ini)
            # At the close the numbers claimed ahead go back: the drives' serials are left.
            line = db.serials(station)
            check(line == mine, f"after the close the line holds {len(line)} serials for the "
                                f"station, not the drives' {len(mine)}")
        except Failure as error:
            failures.append(f"{scheme}: {error}")
        finally:
            for program in ctx.programs:
                program.kill()
            settle()
    check(not failures, "; ".join(failures))


def test_second_program_on_one_folder(ctx):
    # A second KOVA started on a settings folder one already uses (KOVA-sim.exe again, or
    # KOVA.exe beside it: the lock is the folder's) says so in a message box and ends with
    # exit code 3 once the box is closed, touching no settings file; the first goes on.
    p = ctx.start()
    try:
        shutil.copy(os.path.join(ctx.build, "ui", "win32", "KOVA.exe"), p.dir)
        ini_before = open(p.stem + ".ini", "rb").read() if os.path.exists(p.stem + ".ini") else None
        for exe, box_title in (("KOVA-sim.exe", "KOVA-sim"), ("KOVA.exe", "KOVA")):
            args = ["timeout", "120", "wine", os.path.join(p.dir, exe)]
            if exe == "KOVA-sim.exe":
                args += ["--bench", winpath(os.path.abspath(
                    os.path.join(ctx.here, "..", "..", "benches", "desk.json")))]
            with open(os.path.join(p.dir, f"second-{exe}.txt"), "ab") as output:
                second = subprocess.Popen(args, cwd=p.dir, stdout=output,
                                          stderr=subprocess.STDOUT)
            try:
                wait_for(f"{exe}'s refusal", lambda: windows_titled(box_title), 40,
                         process=second)
                check(not windows_titled(TITLE)[1:], f"{exe} opened a second dialog")
                # Enter on the box ends the program (a press may come before the box
                # takes the focus: pressed again then).
                code = None
                for _ in range(5):
                    for box in windows_titled(box_title):
                        run(["xdotool", "windowfocus", "--sync", box])
                        key("Return")
                    try:
                        code = second.wait(5)
                        break
                    except subprocess.TimeoutExpired:
                        pass
                check(code == 3, f"{exe} ended with exit code {code}, not 3")
            finally:
                if second.poll() is None:
                    second.kill()
            check(not os.path.exists(os.path.join(p.dir, "KOVA.ini")),
                  "the refused KOVA.exe wrote its settings file")
        refusals = [l for l in p.log_lines() if l.startswith("error start:")]
        check(refusals and "already running on the settings folder" in refusals[-1],
              f"KOVA-sim.log says no refusal: {refusals}")
        check(p.proc.poll() is None, "the first program ended")
        ini_now = open(p.stem + ".ini", "rb").read() if os.path.exists(p.stem + ".ini") else None
        check(ini_now == ini_before, "the settings file changed under the first program")
        check(p.state().rows is not None, "the first program no longer answers")
        p.focus()
        key("Escape")
        check(p.wait_exit() == 0, "exit code of the first program")
    finally:
        p.kill()


def test_kova_exe_without_usb(ctx):
    # The real program on a system without USB host controllers: an empty list, no crash,
    # settings saved at close.
    reference = ctx.start()
    ref = reference.state()
    reference.focus()
    key("Escape")
    reference.wait_exit()
    settle()

    p = ctx.start(exe="KOVA.exe")
    time.sleep(2.0)  # the first scan
    check(p.proc.poll() is None, "KOVA.exe ended by itself")
    geometry = run(["xdotool", "getwindowgeometry", p.window]).stdout
    match = re.search(r"Position: (-?\d+),(-?\d+)", geometry)
    check(match is not None, f"no geometry: {geometry!r}")
    # The list's place from KOVA-sim's identical English dialog, moved to this window.
    wl, wt = ref.rect("window", 0)[:2]
    ll, lt, lr, lb = ref.rect("rect", LIST)
    dx, dy = int(match.group(1)) - wl, int(match.group(2)) - wt
    shot = os.path.join(ctx.work, "kova-exe.png")
    screenshot(shot)
    # Below the header (25 pixels is more than its height) the list is blank.
    colours = unique_colours(shot, ll + dx + 4, lt + dy + 30, lr - ll - 8, lb - lt - 36)
    check(colours == {ref.colour("window")}, f"list not empty: colours {sorted(colours)[:5]}")
    p.focus()
    key("Escape")
    check(p.wait_exit() == 0, "exit code")
    check_settings_order(p, {"SerialType": "1", "StartSN": "0000000000000000",
                             "EndSN": "FFFFFFFFFFFFFFFF"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshots")
    args = parser.parse_args()
    if args.screenshots:
        os.makedirs(args.screenshots, exist_ok=True)
    ctx = Context(args.build, args.work, args.screenshots)
    prepare_prefix(ctx)
    for name, body in [
        ("English session: form, plug/unplug, run, colours, AutoRun, system menu, About, Esc",
         test_english_session),
        ("Chinese session: captions, items, statuses, colours, system menu, About, Close button",
         test_chinese_session),
        ("every way of closing saves the settings", test_every_way_of_closing_saves),
        ("closing during a scan", test_close_during_scan),
        ("loaded settings and the limit message", test_loaded_settings_and_limit_message),
        ("version form and the version written, per language", test_version_form_per_language),
        ("values outside their lists: told once, no serial, lines kept",
         test_values_outside_their_lists),
        ("limit message in the dialog's language", test_limit_message_language),
        ("numbers issued already: the yes/no question, answered no", test_repeat_question),
        ("a prefix a drive cannot hold as it stands stops the pull", test_prefix_a_drive_cannot_hold),
        ("parallel station: the same rows and drives as one at a time; the menu item kept",
         test_parallel_station),
        ("station on the line database: pools, refusals, serials and records on the server",
         test_line_station),
        ("a second program on one settings folder refuses, the first goes on",
         test_second_program_on_one_folder),
        ("KOVA.exe without USB host controllers", test_kova_exe_without_usb),
    ]:
        # KOVA_WINE_ONLY=<text> runs only the tests whose name holds that text.
        if os.environ.get("KOVA_WINE_ONLY", "") not in name:
            continue
        ctx.test(name, lambda body=body: body(ctx))
    skipped = f", {ctx.skipped} skipped" if ctx.skipped else ""
    print(f"{ctx.passed} passed, {ctx.failed} failed{skipped}")
    return 0 if ctx.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
