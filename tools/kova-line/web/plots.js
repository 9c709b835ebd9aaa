// Drives per hour per station, failures as a Pareto with drill-down (status, then step,
// command, sense), and each station's ports coloured by failure rate. Charts are SVG drawn
// here; every text in them is a text node.
"use strict";

(function () {
  Kova.start("plots");
  const LEVELS = ["status", "step", "opcode", "sense"];
  const by = document.getElementById("pareto-by");
  let drill = {};  // status / step / opcode chosen by clicking bars

  function windowParams() {
    const p = {};
    const from = document.getElementById("f-from").value.trim();
    const to = document.getElementById("f-to").value.trim();
    const station = document.getElementById("f-station").value.trim();
    const hours = Number(document.getElementById("w-span").value);
    if (from) p.from = from;
    if (to) p.to = to;
    if (!from && hours !== 24) p.from = new Date((to ? Date.parse(to) : Date.now()) - hours * 3600000).toISOString();
    if (station) p.station = station;
    return p;
  }

  function drawHourly(answer) {
    const svg = document.getElementById("hourly");
    Kova.clear(svg);
    const stations = [...new Set(answer.hours.map((h) => h.station))].sort();
    const first = Math.floor(answer.from_ms / 3600000) * 3600000;
    const slots = Math.max(1, Math.ceil((answer.to_ms - first) / 3600000));
    const width = Math.max(960, slots * Math.max(4, stations.length * 3));
    const height = 240, left = 40, bottom = 30, top = 10;
    svg.setAttribute("width", width);
    const max = Math.max(1, ...answer.hours.map((h) => h.ok + h.failed));
    const slot = (width - left - 10) / slots;
    const bar = Math.max(1, (slot - 1) / Math.max(1, stations.length));
    const scale = (height - bottom - top) / max;
    svg.appendChild(Kova.svg("text", { x: 2, y: top + 10 }, max));
    svg.appendChild(Kova.svg("text", { x: 2, y: height - bottom }, 0));
    for (const h of answer.hours) {
      const i = Math.floor((h.hour_ms - first) / 3600000);
      const x = left + i * slot + stations.indexOf(h.station) * bar;
      const total = (h.ok + h.failed) * scale;
      const failed = h.failed * scale;
      const y = height - bottom - total;
      const rect = Kova.svg("rect", { x: x, y: y, width: Math.max(1, bar - 0.5), height: Math.max(total, 0.5), class: "ok",
        "data-station": h.station, "data-hour-ms": h.hour_ms, "data-ok": h.ok, "data-failed": h.failed });
      rect.appendChild(Kova.svg("title", {}, h.station + " " + Kova.time(h.hour_ms) + ": " + h.ok + " " + Kova.t("ok") + ", " + h.failed + " " + Kova.t("failed")));
      svg.appendChild(rect);
      if (h.failed > 0) svg.appendChild(Kova.svg("rect", { x: x, y: y, width: Math.max(1, bar - 0.5), height: failed, class: "failed" }));
    }
    const every = Math.max(1, Math.ceil(slots / 12));
    // A label that would run past the right edge is left out rather than cut.
    for (let i = 0; i < slots && left + i * slot + 75 <= width; i += every) {
      const label = new Date(first + i * 3600000).toLocaleString(Kova.lang === "zh" ? "zh-CN" : "en-GB", { month: "numeric", day: "numeric", hour: "2-digit" });
      svg.appendChild(Kova.svg("text", { x: left + i * slot, y: height - 10 }, label));
    }
  }

  function drawPareto(answer) {
    const svg = document.getElementById("pareto");
    Kova.clear(svg);
    const height = 260, left = 10, bottom = 60, top = 20;
    const bars = answer.bars;
    const width = Math.max(960, bars.length * 60 + 20);
    svg.setAttribute("width", width);
    const max = Math.max(1, ...bars.map((b) => b.count));
    const w = Math.min(80, (width - 20) / Math.max(1, bars.length));
    bars.forEach((b, i) => {
      const h = b.count / max * (height - bottom - top);
      const x = left + i * w;
      const label = b.key === "" ? "—" : b.key;
      const rect = Kova.svg("rect", { x: x, y: height - bottom - h, width: w - 6, height: Math.max(h, 0.5), class: "bar",
        "data-key": b.key, "data-count": b.count });
      rect.appendChild(Kova.svg("title", {}, label + (b.text ? " (" + b.text + ")" : "") + ": " + b.count));
      rect.addEventListener("click", () => drillDown(answer.by, b.key));
      svg.appendChild(rect);
      svg.appendChild(Kova.svg("text", { x: x, y: height - bottom - h - 4 }, b.count));
      svg.appendChild(Kova.svg("text", { x: x, y: height - bottom + 14 }, label.length > 12 ? label.slice(0, 11) + "…" : label));
      if (b.text) svg.appendChild(Kova.svg("text", { x: x, y: height - bottom + 28 }, b.text.length > 10 ? b.text.slice(0, 9) + "…" : b.text));
    });
  }

  function drillDown(level, key) {
    const i = LEVELS.indexOf(level);
    if (i < 0 || i === LEVELS.length - 1) return;
    drill[level] = level === "opcode" && key === "" ? "none" : key;
    by.value = LEVELS[i + 1];
    crumbs();
    redraw();
  }

  function crumbs() {
    const node = document.getElementById("crumbs");
    Kova.clear(node);
    for (const level of ["status", "step", "opcode"]) {
      if (drill[level] !== undefined) node.appendChild(Kova.el("span", { "data-filter": level }, Kova.t("by_" + level) + " = " + drill[level] + "  "));
    }
  }

  function drawPorts(answer) {
    const box = document.getElementById("ports");
    Kova.clear(box);
    const byStation = new Map();
    for (const p of answer.ports) {
      if (!byStation.has(p.station)) byStation.set(p.station, []);
      byStation.get(p.station).push(p);
    }
    for (const [station, ports] of byStation) {
      const grid = Kova.el("div", { class: "portgrid" });
      for (const p of ports) {
        const rate = p.drives > 0 ? p.failed / p.drives : 0;
        const cell = Kova.el("div", { class: "port", "data-port": p.port, "data-drives": p.drives, "data-failed": p.failed,
          title: station + " " + p.port + ": " + p.failed + " / " + p.drives },
          Kova.el("span", { class: "path" }, p.port), p.failed + " / " + p.drives);
        // Green at no failure to red from a quarter failed on.
        cell.style.backgroundColor = "hsl(" + Math.round(120 * (1 - Math.min(1, rate * 4))) + ", 70%, " + (rate > 0 ? 80 : 92) + "%)";
        grid.appendChild(cell);
      }
      box.appendChild(Kova.el("div", { "data-station": station }, Kova.el("h3", {}, station), grid));
    }
  }

  async function draw() {
    const w = windowParams();
    const [hourly, pareto, ports] = await Promise.all([
      Kova.api("hourly", w),
      Kova.api("pareto", Object.assign({ by: by.value }, w, drill)),
      Kova.api("ports", w),
    ]);
    drawHourly(hourly);
    drawPareto(pareto);
    drawPorts(ports);
  }

  let timer = null;
  function redraw() {
    if (timer !== null) window.clearInterval(timer);
    timer = Kova.every(15, draw);
  }

  function updateUrl() {
    const search = new URLSearchParams();
    for (const [name, id] of [["from", "f-from"], ["to", "f-to"], ["station", "f-station"]]) {
      const value = document.getElementById(id).value.trim();
      if (value) search.set(name, value);
    }
    const lang = Kova.query().get("lang");
    if (lang) search.set("lang", lang);
    window.history.replaceState(null, "", "/plots" + (search.toString() ? "?" + search.toString() : ""));
  }

  document.getElementById("window").addEventListener("submit", (event) => {
    event.preventDefault();
    updateUrl();
    redraw();
  });
  by.addEventListener("change", redraw);
  document.getElementById("pareto-reset").addEventListener("click", () => {
    drill = {};
    by.value = "status";
    crumbs();
    redraw();
  });

  const query = Kova.query();
  document.getElementById("f-from").value = query.get("from") || "";
  document.getElementById("f-to").value = query.get("to") || "";
  document.getElementById("f-station").value = query.get("station") || "";
  redraw();
})();
