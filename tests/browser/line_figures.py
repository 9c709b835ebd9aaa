"""The browser tests' records, and the figures the pages must show, computed two ways: by
psql from kova_records (every station the table holds) and, for the fixture's own stations,
by hand from the fixture's list. The rules are those of docs/line-page.md: every record but a
successful attach (status READY) is a drive's outcome; it is OK when its status code is OK
and failed otherwise; the last hour is the hour up to now, the shift runs from the last of
the shift starts (06:00, 14:00 and 22:00 UTC)."""

import datetime

MINUTE = 60_000
HOUR = 60 * MINUTE
SHIFT_STARTS_UTC = (6, 14, 22)
WORN_PORT = "1-2.4"

XSS_STATION = "<script>document.body.setAttribute('data-xss','1')</script>"
XSS_VOLUME = "\"><img src=x onerror=\"document.body.setAttribute('data-xss','2')\">"
XSS_PRODUCT = "<img src=x onerror=\"document.body.setAttribute('data-xss','3')\">"


def station_name(tag, n):
    return f"br-{tag}-{n}"


def trace_serial(tag):
    return f"B{tag}TRACE".upper()


def xss_serial(tag):
    return f"B{tag}XSS".upper()


def trace_device_key():
    return 770077


# The fixture: (station number or 0 for the markup station, minutes before now, port,
# status code, step, opcode, sense key/ASC/ASCQ, action). Failures pile up on WORN_PORT
# of station 1. Minutes stay clear of the hour's edge and of the 24 h window's. Station 5's
# clock runs 756 h ahead since its first record: its records after that are from the future.
AHEAD_MINUTES = 756 * 60
# A record dated further ahead of now is from the future: it counts nowhere.
FUTURE_AFTER = 2 * MINUTE
OK = ("OK", "", -1, (0, 0, 0))
SENSE_FAIL = ("FAIL", "identify", 0x12, (3, 0x11, 0))
VERIFY_FAIL = ("VERIFY_FAILED", "verify", 0x28, (0, 0, 0))
NO_LINE = ("SN_NO_LINE", "serial-number", -1, (0, 0, 0))
FIXTURE = [
    (1, 3, "1-1", OK), (1, 7, "1-2", OK), (1, 11, "1-3", OK), (1, 15, "1-1", OK),
    (1, 19, "1-2", OK), (1, 23, "1-3", OK),
    (1, 9, WORN_PORT, SENSE_FAIL), (1, 13, WORN_PORT, SENSE_FAIL),
    (1, 17, WORN_PORT, VERIFY_FAIL), (1, 21, WORN_PORT, OK),
    (1, 100, "1-1", OK), (1, 130, "1-2", OK), (1, 400, WORN_PORT, SENSE_FAIL),
    (2, 5, "2-1", OK), (2, 25, "2-2", OK), (2, 35, "2-1", OK), (2, 45, "2-2", OK),
    (2, 50, "2-1", NO_LINE), (2, 200, "2-2", OK),
    (3, 20, "3-2", OK),
    (5, 40, "5-1", OK), (5, -AHEAD_MINUTES, "5-1", OK), (5, -AHEAD_MINUTES - 1, "5-2", SENSE_FAIL),
    (0, 30, "3-1", OK),
]


def shift_start_ms(now_ms):
    now = datetime.datetime.fromtimestamp(now_ms / 1000, datetime.timezone.utc)
    day = now.replace(hour=0, minute=0, second=0, microsecond=0)
    starts = [day + datetime.timedelta(hours=h) for h in SHIFT_STARTS_UTC]
    starts = [s for s in starts if s <= now] or [day - datetime.timedelta(hours=24 - SHIFT_STARTS_UTC[-1])]
    return int(starts[-1].timestamp() * 1000)


def fixture_records(tag, now_ms, pool):
    records = []
    for n, (station, minutes, port, outcome) in enumerate(FIXTURE):
        code, step, opcode, (key, asc, ascq) = outcome
        record = {
            "time_ms": now_ms - minutes * MINUTE, "record_id": f"{tag}{n:026x}",
            "station": station_name(tag, station) if station else XSS_STATION,
            "port": port, "device_key": 1000 + n, "serial": f"B{tag}{n:04X}".upper(),
            "serial_pool": pool, "status_code": code, "status_text": code, "step": step,
            "command_outcome": "sense" if key else ("good" if opcode >= 0 else ""),
            "opcode": opcode, "sense_key": key, "sense_asc": asc, "sense_ascq": ascq,
        }
        if not station:
            record.update(volume=XSS_VOLUME, product=XSS_PRODUCT, serial=xss_serial(tag))
        records.append(record)
    # One serial on two drives' records (written, failed, written again elsewhere) and an
    # attach of the same drive: the trace shows all three.
    serial = trace_serial(tag)
    for n, (port, action, code, minutes) in enumerate(
            [("1-3", "attach", "READY", 29), ("1-3", "write", "FAIL", 28),
             ("1-1", "write", "OK", 27)]):
        records.append({
            "time_ms": now_ms - minutes * MINUTE, "record_id": f"{tag}{0xffff00 + n:026x}",
            "station": station_name(tag, 1), "port": port, "serial": serial,
            "serial_pool": pool, "device_key": trace_device_key() if n < 2 else 770078,
            "action": action, "status_code": code, "status_text": code,
            "step": "identify" if code == "FAIL" else "",
        })
    return records


def known_station_figures(tag, records, now_ms, pool):
    """hour_ok, hour_failed, shift_ok, shift_failed and pool of the fixture's stations,
    counted from the records as written (now_ms: when they were written)."""
    shift = shift_start_ms(now_ms)
    figures = {}
    for r in records:
        if r["status_code"] == "READY" or not r["station"].startswith(f"br-{tag}-"):
            continue
        f = figures.setdefault(r["station"], {"hour_ok": 0, "hour_failed": 0, "shift_ok": 0,
                                              "shift_failed": 0, "pool": pool})
        outcome = "ok" if r["status_code"] == "OK" else "failed"
        if r["time_ms"] > now_ms + FUTURE_AFTER:
            continue
        if r["time_ms"] >= now_ms - HOUR:
            f["hour_" + outcome] += 1
        if r["time_ms"] >= shift:
            f["shift_" + outcome] += 1
    return figures


def known_worn_port():
    """(drives, failed) on station 1's worn port in the last 24 h."""
    rows = [f for f in FIXTURE if f[0] == 1 and f[2] == WORN_PORT]
    return len(rows), sum(1 for f in rows if f[3][0] != "OK")


def give_back_sql(pool, station, low, high):
    """What a give-back of low..high (the end of the station's one reservation) leaves in
    the tables."""
    from page_support import sql_text
    return f"""
        UPDATE kova_reservations r SET count = count - {high - low + 1}
          FROM kova_pools p WHERE p.id = r.pool_id AND p.name = {sql_text(pool)}
          AND r.station = {sql_text(station)};
        INSERT INTO kova_returns (pool_id, station, low_number, high_number, returned_utc)
          SELECT id, {sql_text(station)}, {low}, {high}, now() FROM kova_pools
          WHERE name = {sql_text(pool)};
        """


# ---- the same figures from the table -------------------------------------------------------

NOW = "(extract(epoch FROM now()) * 1000)::bigint"
NOW_SELECT = "SELECT " + NOW


def _shift_sql():
    """The current shift's start in ms, in SQL."""
    starts = ", ".join(f"date_trunc('day', now() AT TIME ZONE 'UTC') + interval '{h} hours'"
                       for h in SHIFT_STARTS_UTC)
    return ("(extract(epoch FROM (SELECT max(s) FROM unnest(ARRAY[" + starts + ", "
            "date_trunc('day', now() AT TIME ZONE 'UTC') - interval '"
            f"{24 - SHIFT_STARTS_UTC[-1]} hours']) s WHERE s <= now() AT TIME ZONE 'UTC') "
            "AT TIME ZONE 'UTC') * 1000)::bigint")


def station_counts(db):
    sql = f"""
        SELECT station,
          count(*) FILTER (WHERE status_code = 'OK' AND time_ms >= {NOW} - {HOUR}),
          count(*) FILTER (WHERE status_code <> 'OK' AND time_ms >= {NOW} - {HOUR}),
          count(*) FILTER (WHERE status_code = 'OK' AND time_ms >= {_shift_sql()}),
          count(*) FILTER (WHERE status_code <> 'OK' AND time_ms >= {_shift_sql()})
        FROM kova_records WHERE status_code <> 'READY' AND time_ms <= {NOW} + {FUTURE_AFTER}
        GROUP BY station"""
    keys = ("hour_ok", "hour_failed", "shift_ok", "shift_failed")
    return {r[0]: dict(zip(keys, map(int, r[1:]))) for r in db.rows(sql)}


# The plots' windows end now: a record dated ahead (a station's clock set wrong, or a
# test's fixed date) is outside them.
def window_counts(db, hours):
    sql = f"""
        SELECT station, count(*) FILTER (WHERE status_code = 'OK'),
               count(*) FILTER (WHERE status_code <> 'OK')
        FROM kova_records WHERE status_code <> 'READY' AND time_ms >= {NOW} - {hours} * {HOUR}
          AND time_ms < {NOW}
        GROUP BY station"""
    return {r[0]: (int(r[1]), int(r[2])) for r in db.rows(sql)}


def pareto_by_status(db, hours):
    sql = f"""
        SELECT status_code, count(*) FROM kova_records
        WHERE status_code NOT IN ('OK', 'READY') AND time_ms >= {NOW} - {hours} * {HOUR}
          AND time_ms < {NOW}
        GROUP BY status_code"""
    return {r[0]: int(r[1]) for r in db.rows(sql)}


def port_counts(db, hours):
    sql = f"""
        SELECT station, port, count(*), count(*) FILTER (WHERE status_code <> 'OK')
        FROM kova_records WHERE status_code <> 'READY' AND time_ms >= {NOW} - {hours} * {HOUR}
          AND time_ms < {NOW}
        GROUP BY station, port"""
    return {(r[0], r[1]): (int(r[2]), int(r[3])) for r in db.rows(sql)}


def pool_used_left(db, pool):
    from page_support import sql_text
    size, left = db.rows(f"""
        SELECT abs(last_number - first_number) + 1,
               abs(last_number - next_number) + 1
                 + coalesce((SELECT sum(high_number - low_number + 1) FROM kova_returns r
                             WHERE r.pool_id = p.id), 0)
        FROM kova_pools p WHERE name = {sql_text(pool)}""")[0]
    return int(size) - int(left), int(left)


def records_of(db, column, value, hours=None):
    from page_support import sql_text
    literal = str(value) if isinstance(value, int) else sql_text(value)
    window = f" AND time_ms >= {NOW} - {hours} * {HOUR}" if hours else ""
    rows = db.rows(f"SELECT id, record_id, station, port, serial FROM kova_records "
                   f"WHERE {column} = {literal}{window}")
    return [{"id": r[0], "record_id": r[1], "station": r[2], "port": r[3], "serial": r[4]}
            for r in rows]


def ids_as_shown(records, shown):
    """The records' ids in the form the page shows them: the table's row id, or the
    record's own identity (32 hex digits) when that is what the page puts in
    data-record-id."""
    hex_ids = shown and all(len(v) == 32 for v in shown)
    return {r["record_id"] if hex_ids else r["id"] for r in records}


def bar_counts(rect):
    if "data-ok" in rect:
        return int(rect["data-ok"]), int(rect["data-failed"])
    count = int(rect["data-count"])
    return (count, 0) if rect.get("data-outcome") != "failed" else (0, count)


def interface_texts(driver):
    """The page's own texts: headings, table heads, labels, buttons, links; no data."""
    from page_support import snapshot
    return [e["text"] for e in snapshot(driver, "h1, h2, th, label, button, nav a, head > title")
            if e["text"]]
