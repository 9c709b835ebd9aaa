// The records of a window, a page at a time in time order (keyset paging), with the CSV of
// the same filter. On the last page, a refresh fetches only the rows after the newest shown.
"use strict";

(function () {
  const PAGE = 100;
  Kova.start("records");
  Kova.recordHeader(document.querySelector("#records thead tr"));
  const fields = { station: "f-station", status: "f-status", from: "f-from", to: "f-to" };
  const body = document.querySelector("#records tbody");
  let filter = {};
  let starts = [null];  // the "after" of each page shown so far; the last is this page's
  let last = null;      // the key of the newest row shown
  let next = null;      // the key the next page starts after, when there is one

  function readFilter() {
    filter = {};
    for (const [name, id] of Object.entries(fields)) {
      const value = document.getElementById(id).value.trim();
      if (value) filter[name] = value;
    }
    const search = new URLSearchParams(filter);
    document.getElementById("csv").setAttribute("href", "/api/v1/records.csv" + (search.toString() ? "?" + search.toString() : ""));
    const lang = Kova.query().get("lang");
    if (lang) search.set("lang", lang);
    window.history.replaceState(null, "", "/records" + (search.toString() ? "?" + search.toString() : ""));
  }

  function buttons() {
    document.getElementById("prev").disabled = starts.length <= 1;
    document.getElementById("next").disabled = next === null;
    document.getElementById("page-no").textContent = Kova.t("page") + " " + starts.length;
  }

  function keyOf(r) {
    return r.time_ms + ":" + r.id;
  }

  async function loadPage() {
    const answer = await Kova.api("records", Object.assign({}, filter, { after: starts[starts.length - 1], limit: PAGE }));
    Kova.clear(body);
    for (const r of answer.records) body.appendChild(Kova.recordRow(r));
    last = answer.records.length ? keyOf(answer.records[answer.records.length - 1]) : null;
    next = answer.next;
    buttons();
  }

  // The last page grows as stations write; other pages stay as they are.
  async function refresh() {
    if (next !== null) return;
    const room = PAGE - body.children.length;
    const after = last !== null ? last : starts[starts.length - 1];
    const answer = await Kova.api("records", Object.assign({}, filter, { after: after, limit: Math.max(room, 1) }));
    if (room === 0) {
      if (answer.records.length) next = last;
    } else {
      for (const r of answer.records) body.appendChild(Kova.recordRow(r));
      if (answer.records.length) last = keyOf(answer.records[answer.records.length - 1]);
      if (answer.records.length === room) next = last;
    }
    buttons();
  }

  let first = true;
  let timer = null;
  function show(load) {
    if (timer !== null) window.clearInterval(timer);
    first = true;
    timer = Kova.every(5, async () => {
      if (first) {
        await load();
        first = false;
      } else {
        await refresh();
      }
    });
  }

  document.getElementById("filters").addEventListener("submit", (event) => {
    event.preventDefault();
    readFilter();
    starts = [null];
    show(loadPage);
  });
  document.getElementById("next").addEventListener("click", () => {
    if (next === null) return;
    starts.push(next);
    show(loadPage);
  });
  document.getElementById("prev").addEventListener("click", () => {
    if (starts.length <= 1) return;
    starts.pop();
    show(loadPage);
  });

  const query = Kova.query();
  for (const [name, id] of Object.entries(fields)) document.getElementById(id).value = query.get(name) || "";
  readFilter();
  show(loadPage);
})();
