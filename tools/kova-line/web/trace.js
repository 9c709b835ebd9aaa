// Where a serial text or a drive went: every record of it, newest first.
"use strict";

(function () {
  Kova.start("trace");
  Kova.recordHeader(document.querySelector("#trace-results thead tr"));
  const kind = document.getElementById("trace-kind");
  const input = document.getElementById("trace-query");
  const note = document.getElementById("trace-note");
  let timer = null;

  function current() {
    const text = input.value.trim();
    return text ? { [kind.value]: text } : null;
  }

  async function draw() {
    const params = current();
    const body = document.querySelector("#trace-results tbody");
    if (!params) {
      Kova.clear(body);
      note.textContent = "";
      return;
    }
    const answer = await Kova.api("trace", params);
    Kova.clear(body);
    for (const r of answer.records) body.appendChild(Kova.recordRow(r));
    note.textContent = answer.records.length === 0 ? Kova.t("no_records") : answer.truncated ? Kova.t("truncated") : "";
  }

  function run() {
    if (timer !== null) window.clearInterval(timer);
    const params = current() || {};
    const search = new URLSearchParams(params);
    const lang = Kova.query().get("lang");
    if (lang) search.set("lang", lang);
    window.history.replaceState(null, "", "/trace" + (search.toString() ? "?" + search.toString() : ""));
    timer = Kova.every(10, draw);
  }

  document.getElementById("trace-form").addEventListener("submit", (event) => {
    event.preventDefault();
    run();
  });

  const query = Kova.query();
  if (query.get("key")) {
    kind.value = "key";
    input.value = query.get("key");
  } else if (query.get("serial")) {
    input.value = query.get("serial");
  }
  run();
})();
