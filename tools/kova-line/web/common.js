// What every page of the line shares: texts in two languages, the API, building DOM from
// data (always as text: never markup), the ready/refreshed/error marks and the refresh loop.
"use strict";

const KOVA_TEXTS = {
  en: {
    nav_line: "Line", nav_plots: "Plots", nav_trace: "Trace", nav_records: "Records",
    title_line: "KOVA line", title_plots: "KOVA line: plots", title_trace: "KOVA line: trace",
    title_records: "KOVA line: records",
    stations: "Stations", pools: "Serial pools", station: "Station", state: "State",
    last: "Last record", hour_ok: "OK (hour)", hour_failed: "Failed (hour)",
    shift_ok: "OK (shift)", shift_failed: "Failed (shift)", pool: "Serial pool",
    used: "Used", left: "Left", used_last_hour: "Used last hour", runs_out: "Runs out",
    running: "running", idle: "idle", silent: "silent", ahead: "clock ahead",
    offset: "Clock offset", unit_s: "s", unit_min: "min", unit_h: "h",
    never: "never", used_up: "used up",
    beyond_10_years: "in more than 10 years",
    hourly: "Drives per hour", pareto: "Failures", ports: "Failures per port",
    by_status: "Status", by_step: "Step", by_opcode: "Command", by_sense: "Sense",
    reset: "All failures", window: "Window", last_24h: "Last 24 hours", last_3d: "Last 3 days",
    last_7d: "Last 7 days", last_31d: "Last 31 days", from: "From", to: "To", apply: "Apply",
    all: "all", ok: "OK", failed: "Failed", drives: "drives",
    trace_serial: "Serial number", trace_key: "Drive key", search: "Search",
    time: "Time", port: "Port", action: "Action", written: "Written", outcome: "Outcome",
    vid: "VID", pid: "PID", manufacturer: "Manufacturer", product: "Product",
    version: "Version", serial: "Serial number", led: "LED", volume: "Volume",
    status: "Status", status_code: "Code", step: "Step", command: "Command", opcode: "Opcode", sense: "Sense",
    duration: "Duration (ms)", detail: "Detail", letter: "Letter", device_key: "Drive key",
    no_records: "No records.", truncated: "Only the latest 200 records are shown.",
    next: "Next", prev: "Previous", csv: "Download CSV", page: "Page",
    unreachable: "Line database cannot be reached!", error: "Error",
    updated: "Updated", filter_hint: "ISO 8601, UTC unless a zone is given",
  },
  zh: {
    nav_line: "生产线", nav_plots: "图表", nav_trace: "追溯", nav_records: "记录",
    title_line: "KOVA 生产线", title_plots: "KOVA 生产线：图表", title_trace: "KOVA 生产线：追溯",
    title_records: "KOVA 生产线：记录",
    stations: "工位", pools: "序列号池", station: "工位", state: "状态",
    last: "最后记录", hour_ok: "成功（本小时）", hour_failed: "失败（本小时）",
    shift_ok: "成功（本班）", shift_failed: "失败（本班）", pool: "序列号池",
    used: "已用", left: "剩余", used_last_hour: "近一小时用量", runs_out: "用完时间",
    running: "运行中", idle: "空闲", silent: "静默", ahead: "时钟超前",
    offset: "时钟偏差", unit_s: "秒", unit_min: "分钟", unit_h: "小时",
    never: "不会用完", used_up: "已用完",
    beyond_10_years: "十年以上",
    hourly: "每小时驱动器数", pareto: "失败原因", ports: "各端口失败",
    by_status: "状态", by_step: "步骤", by_opcode: "命令", by_sense: "感知数据",
    reset: "全部失败", window: "时间范围", last_24h: "最近 24 小时", last_3d: "最近 3 天",
    last_7d: "最近 7 天", last_31d: "最近 31 天", from: "从", to: "到", apply: "应用",
    all: "全部", ok: "成功", failed: "失败", drives: "个驱动器",
    trace_serial: "序列号", trace_key: "驱动器键", search: "查找",
    time: "时间", port: "端口", action: "操作", written: "写入内容", outcome: "结果",
    vid: "VID", pid: "PID", manufacturer: "厂商名", product: "产品名",
    version: "版本号", serial: "序列号", led: "LED", volume: "卷标",
    status: "状态", status_code: "代码", step: "步骤", command: "命令", opcode: "操作码", sense: "感知数据",
    duration: "用时（毫秒）", detail: "详情", letter: "盘符", device_key: "驱动器键",
    no_records: "没有记录。", truncated: "只显示最近 200 条记录。",
    next: "下一页", prev: "上一页", csv: "下载 CSV", page: "页",
    unreachable: "无法连接生产线数据库！", error: "错误",
    updated: "更新于", filter_hint: "ISO 8601，未给时区时为 UTC",
  },
};

const Kova = {
  lang: document.documentElement.lang === "zh" ? "zh" : "en",
  refreshes: 0,

  t(key) {
    return KOVA_TEXTS[this.lang][key] || KOVA_TEXTS.en[key] || key;
  },

  // An element with attributes (set as attributes, never parsed) and children (nodes, or
  // texts made text nodes).
  el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {})) {
      if (value !== null && value !== undefined) node.setAttribute(name, String(value));
    }
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.appendChild(typeof child === "object" ? child : document.createTextNode(String(child)));
    }
    return node;
  },

  svg(tag, attrs, text) {
    const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
    for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, String(value));
    if (text !== undefined) node.appendChild(document.createTextNode(String(text)));
    return node;
  },

  clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  },

  time(ms) {
    if (ms === null || ms === undefined) return "";
    return new Date(ms).toLocaleString(this.lang === "zh" ? "zh-CN" : "en-GB");
  },

  // A station's clock against the server's, "+756 h 3 min" (ahead) or "−30 s" (behind).
  offset(ms) {
    if (ms === null || ms === undefined) return "";
    const seconds = Math.round(Math.abs(ms) / 1000);
    if (seconds === 0) return "0 " + this.t("unit_s");
    const sign = ms > 0 ? "+" : "\u2212";
    if (seconds < 60) return sign + seconds + " " + this.t("unit_s");
    const minutes = Math.floor(seconds / 60);
    if (minutes < 60) return sign + minutes + " " + this.t("unit_min");
    const hours = Math.floor(minutes / 60);
    const rest = minutes % 60;
    return sign + hours + " " + this.t("unit_h") + (rest ? " " + rest + " " + this.t("unit_min") : "");
  },

  // The page's own query string, less what is empty.
  query() {
    return new URLSearchParams(window.location.search);
  },

  async api(path, params) {
    const search = new URLSearchParams();
    for (const [name, value] of Object.entries(params || {})) {
      if (value !== null && value !== undefined && value !== "") search.set(name, value);
    }
    const text = search.toString();
    const response = await fetch("/api/v1/" + path + (text ? "?" + text : ""), {
      headers: { Accept: "application/json" },
    });
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      body = null;
    }
    if (!response.ok) {
      const error = new Error(body && body.error ? body.error : "HTTP " + response.status);
      error.status = response.status;
      throw error;
    }
    return body;
  },

  showError(error) {
    const message = (error.status === 503 ? this.t("unreachable") + " " : "") + error.message;
    document.body.setAttribute("data-error", message);
    const box = document.getElementById("message");
    box.textContent = message;
    box.hidden = false;
  },

  clearError() {
    document.body.removeAttribute("data-error");
    const box = document.getElementById("message");
    box.textContent = "";
    box.hidden = true;
  },

  drawn() {
    if (document.body.getAttribute("data-ready") === "1") {
      this.refreshes += 1;
      document.body.setAttribute("data-refreshed", String(this.refreshes));
    } else {
      document.body.setAttribute("data-ready", "1");
      document.body.setAttribute("data-refreshed", "0");
    }
    const stamp = document.getElementById("updated");
    if (stamp) stamp.textContent = this.t("updated") + " " + new Date().toLocaleTimeString(this.lang === "zh" ? "zh-CN" : "en-GB");
  },

  // Runs `draw` now and every `seconds` while the page is open, never two at once; a
  // failed draw shows its error and the next one tries again.
  every(seconds, draw) {
    let busy = false;
    const run = async () => {
      if (busy) return;
      busy = true;
      try {
        await draw();
        this.clearError();
        this.drawn();
      } catch (error) {
        this.showError(error);
      } finally {
        busy = false;
      }
    };
    run();
    return window.setInterval(run, seconds * 1000);
  },

  // Texts of the shell (data-i18n), the title and the navigation (keeping ?lang=).
  start(page) {
    for (const node of document.querySelectorAll("[data-i18n]")) {
      node.textContent = this.t(node.getAttribute("data-i18n"));
    }
    for (const node of document.querySelectorAll("[data-i18n-placeholder]")) {
      node.setAttribute("placeholder", this.t(node.getAttribute("data-i18n-placeholder")));
    }
    document.title = this.t("title_" + page);
    const lang = this.query().get("lang");
    for (const link of document.querySelectorAll("nav a")) {
      if (lang) link.setAttribute("href", link.getAttribute("href") + "?lang=" + encodeURIComponent(lang));
      if (link.getAttribute("data-page") === page) link.setAttribute("aria-current", "page");
    }
  },

  // A record's cells for the trace and records tables: the columns and their text.
  recordColumns: [
    ["time", (r) => Kova.time(r.time_ms)],
    ["station", (r) => r.station],
    ["port", (r) => r.port],
    ["action", (r) => r.action],
    ["status", (r) => r.status || r.status_code],
    ["status_code", (r) => r.status_code],
    ["step", (r) => r.step],
    ["command", (r) => r.command],
    ["opcode", (r) => r.opcode],
    ["sense", (r) => r.sense],
    ["serial", (r) => r.serial],
    ["pool", (r) => r.serial_pool],
    ["vid", (r) => r.vid],
    ["pid", (r) => r.pid],
    ["manufacturer", (r) => r.manufacturer],
    ["product", (r) => r.product],
    ["version", (r) => r.version],
    ["led", (r) => r.led],
    ["volume", (r) => r.volume],
    ["device_key", (r) => r.device_key],
    ["detail", (r) => r.detail],
  ],

  recordHeader(row) {
    for (const [key] of this.recordColumns) row.appendChild(this.el("th", {}, this.t(key)));
  },

  recordRow(r) {
    const row = this.el("tr", { "data-record-id": r.id, class: r.status_code === "OK" || r.status_code === "READY" ? null : "failed" });
    for (const [key, text] of this.recordColumns) row.appendChild(this.el("td", { "data-field": key }, text(r)));
    return row;
  },
};
