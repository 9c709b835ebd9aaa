// The line at a glance: every station's state and drives, every pool's use and run-out time.
"use strict";

(function () {
  Kova.start("line");

  // As the server's: a record dated further ahead than this is from the future.
  const FUTURE_AFTER_MS = 2 * 60 * 1000;

  function stationRow(s) {
    const el = Kova.el.bind(Kova);
    return el("tr", { "data-station": s.station },
      el("td", { "data-field": "station" }, s.station),
      el("td", { "data-field": "state", "data-state": s.state }, Kova.t(s.state)),
      el("td", { "data-field": "last", "data-ms": s.last_ms }, Kova.time(s.last_ms)),
      // A clock ahead by more than the page allows is marked: its records count nowhere.
      el("td", { "data-field": "offset", "data-ms": s.offset_ms,
                 class: s.offset_ms !== null && s.offset_ms > FUTURE_AFTER_MS ? "ahead" : null },
         Kova.offset(s.offset_ms)),
      el("td", { "data-field": "hour_ok" }, s.hour_ok),
      el("td", { "data-field": "hour_failed" }, s.hour_failed),
      el("td", { "data-field": "shift_ok" }, s.shift_ok),
      el("td", { "data-field": "shift_failed" }, s.shift_failed),
      el("td", { "data-field": "pool" }, s.pool));
  }

  function poolRow(p) {
    const el = Kova.el.bind(Kova);
    // A run-out years away (a counting range of billions at a few an hour) reads better as
    // a span than as a date in a far century; the exact time stays in data-ms.
    const farAway = Date.now() + 10 * 365.25 * 24 * 3600 * 1000;
    let runsOut = Kova.t("never");
    if (p.left === "0") runsOut = Kova.t("used_up");
    else if (p.runs_out_ms !== null) {
      runsOut = p.runs_out_ms > farAway ? Kova.t("beyond_10_years") : Kova.time(p.runs_out_ms);
    }
    return el("tr", { "data-pool": p.pool },
      el("td", { "data-field": "pool" }, p.pool),
      el("td", { "data-field": "used" }, p.used),
      el("td", { "data-field": "left" }, p.left),
      el("td", { "data-field": "used_last_hour" }, p.used_last_hour),
      el("td", { "data-field": "runs_out", "data-ms": p.runs_out_ms }, runsOut));
  }

  function fill(table, rows) {
    const body = document.querySelector(table + " tbody");
    Kova.clear(body);
    for (const row of rows) body.appendChild(row);
  }

  Kova.every(5, async () => {
    const line = await Kova.api("line");
    fill("#stations", line.stations.map(stationRow));
    fill("#pools", line.pools.map(poolRow));
  });
})();
