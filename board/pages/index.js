// The line now: a tile per station, grouped by line, and the collector's panel with the data's
// age; from /api/v1/stations every few seconds. What is "ago" is reckoned from the time the data
// is of (a standby's lags behind now), as the board judges silence.
"use strict";

(() => {
    const { el, link, num, pct, time, duration, ago, translate } = Board;
    const linesBox = document.getElementById("lines");
    const collectorBox = document.getElementById("collector");

    function short(hash) {
        return hash ? String(hash).slice(0, 8) : "无";
    }

    function lineName(line) {
        return line ? line : "未指定产线";
    }

    // A number with its raw value for whoever reads the page by machine.
    function field(name, value, text, tag) {
        return el(tag || "dd", { "data-field": name, "data-value": value === null || value === undefined ? "" : String(value) }, text);
    }

    function tile(station, line, now) {
        const state = station.state || "silent";
        const marks = [];
        if (state === "silent") {
            marks.push(
                el(
                    "li",
                    { class: "mark mark-silent", "data-mark": "silent" },
                    station.seen_at ? "无心跳：最后一次 " + ago(station.seen_at, now) : "无心跳：从未收到心跳"
                )
            );
        }
        if (station.name_clash) {
            const computers = (station.computers || []).map((c) => c || "—").join("、");
            marks.push(
                el(
                    "li",
                    { class: "mark mark-clash", "data-mark": "name_clash" },
                    "工位名重复：" + computers + "（今日数量为合计）"
                )
            );
        }
        if (station.plan_differs) {
            marks.push(
                el(
                    "li",
                    { class: "mark mark-plan", "data-mark": "plan_differs" },
                    "测试计划不同：本工位 " + short(station.plan_sha256) + "，本线多数 " + short(line.plan_sha256)
                )
            );
        }
        if (station.low_yield) {
            marks.push(
                el(
                    "li",
                    { class: "mark mark-yield", "data-mark": "low_yield" },
                    "良率偏低：直通率 " + pct(station.first_pass_yield) + "，显著低于本线其他工位"
                )
            );
        }
        const busy = state === "running" || state === "resetting";
        return el(
            "article",
            {
                class: "tile state-" + state + (marks.length ? " marked" : ""),
                "data-station": station.station,
                "data-state": state,
                "data-line": station.line,
            },
            el("h3", {}, link("/station.html", { name: station.station }, {}, station.station)),
            el("div", { class: "state", "data-field": "state", "data-value": state }, translate(Board.STATE_TEXT, state)),
            busy
                ? el(
                      "div",
                      { class: "now" },
                      el("span", { "data-field": "serial" }, station.serial || "—"),
                      station.test ? el("span", { class: "test", "data-field": "test" }, station.test) : null
                  )
                : null,
            el(
                "dl",
                { class: "numbers" },
                el("dt", {}, "今日测试"),
                field("units_tested", station.units_tested, num(station.units_tested)),
                el("dt", {}, "直通率"),
                field("first_pass_yield", station.first_pass_yield, pct(station.first_pass_yield)),
                el("dt", {}, "待上传"),
                field("records_waiting", station.records_waiting, num(station.records_waiting)),
                el("dt", {}, "上次结果"),
                field("last_verdict", station.last_verdict, translate(Board.VERDICT_TEXT, station.last_verdict)),
                el("dt", {}, "最后心跳"),
                field("seen_at", station.seen_at, station.seen_at ? ago(station.seen_at, now) : "—")
            ),
            marks.length ? el("ul", { class: "marks" }, marks) : null
        );
    }

    function lineSection(line, now) {
        return el(
            "section",
            { class: "line", "data-line": line.line },
            el(
                "div",
                { class: "line-head" },
                el("h2", {}, lineName(line.line)),
                el(
                    "dl",
                    { class: "numbers inline" },
                    el("dt", {}, "今日测试"),
                    field("units_tested", line.units_tested, num(line.units_tested)),
                    el("dt", {}, "直通率"),
                    field("first_pass_yield", line.first_pass_yield, pct(line.first_pass_yield)),
                    el("dt", {}, "测试计划"),
                    field("plan_sha256", line.plan_sha256, short(line.plan_sha256))
                )
            ),
            el("div", { class: "tiles" }, (line.stations || []).map((station) => tile(station, line, now)))
        );
    }

    // The refused files of one kind, each opening to why it was refused; which ones were open
    // stays open across updates.
    function refusedList(kind, title, count, refused, open) {
        const files = refused.filter((r) => r.kind === kind);
        const key = "refused-" + kind;
        return el(
            "details",
            { class: "refused" + (count > 0 ? " nonzero" : ""), "data-field": kind === "rejected" ? "rejected_today" : "conflicts_today", "data-key": key, "data-value": String(count), open: open.has(key) },
            el("summary", {}, title + " ", el("strong", {}, num(count))),
            files.length
                ? el(
                      "ul",
                      {},
                      files.map((r) => {
                          const itemKey = key + ":" + r.at + ":" + r.file;
                          return el(
                              "li",
                              {},
                              el(
                                  "details",
                                  { class: "why", "data-key": itemKey, open: open.has(itemKey) },
                                  el("summary", {}, el("span", { class: "when" }, time(r.at)), " ", el("span", { class: "file" }, r.file)),
                                  r.run_id ? el("p", { class: "run-id" }, "运行编号 " + r.run_id) : null,
                                  el("pre", { "data-field": "why" }, r.why)
                              )
                          );
                      })
                  )
                : el("p", { class: "empty" }, "今日没有")
        );
    }

    // How old the data is: the time it is of, and a standby's lag.
    function dataAge(answer) {
        return el(
            "dl",
            { class: "numbers data-age" + (answer.lagging ? " lagging" : ""), "data-standby": answer.standby ? "1" : "0" },
            el("dt", {}, "数据截至"),
            field("data_as_of", answer.data_as_of, time(answer.data_as_of)),
            el("dt", {}, "数据延迟"),
            field("lag_seconds", answer.lag_seconds, answer.standby ? duration(answer.lag_seconds) + "（备用服务器）" : "无（主服务器）")
        );
    }

    // The banner while a standby's data lags; gone once it caught up.
    function lagBanner(answer) {
        let banner = document.getElementById("lag-status");
        if (!answer.lagging) {
            if (banner) banner.remove();
            return;
        }
        if (!banner) {
            banner = el("div", { id: "lag-status", class: "banner banner-lag", role: "status" });
            document.body.insertBefore(banner, document.querySelector("main"));
        }
        const text = "数据延迟 " + duration(answer.lag_seconds) + "（备用服务器）";
        if (banner.textContent !== text) banner.textContent = text;
        banner.dataset.value = String(answer.lag_seconds);
    }

    function collectorPanel(answer, now) {
        const collector = answer.collector || {};
        const open = new Set(Array.from(collectorBox.querySelectorAll("details[open]")).map((d) => d.dataset.key));
        const folders = collector.folders || [];
        const anyStale = folders.length === 0 || folders.some((f) => f.stale);
        collectorBox.dataset.state = anyStale ? "stale" : "ok";
        Board.replace(
            collectorBox,
            el("h2", {}, "数据采集"),
            dataAge(answer),
            folders.length
                ? folders.map((f) =>
                      el(
                          "div",
                          { class: "folder" + (f.stale ? " stale" : ""), "data-folder": f.drop_folder, "data-host": f.host, "data-state": f.stale ? "stale" : "ok" },
                          el("div", { class: "state" }, f.stale ? "采集器无响应：最后一次 " + ago(f.seen_at, now) : "运行中"),
                          el("div", { class: "host" }, f.host || "—"),
                          el("div", { class: "path", title: f.drop_folder }, f.drop_folder),
                          el(
                              "dl",
                              { class: "numbers" },
                              el("dt", {}, "待处理文件"),
                              field("files_waiting", f.files_waiting, num(f.files_waiting)),
                              el("dt", {}, "最后入库"),
                              field("last_load_at", f.last_load_at, time(f.last_load_at)),
                              el("dt", {}, "最后响应"),
                              field("seen_at", f.seen_at, ago(f.seen_at, now))
                          )
                      )
                  )
                : el("div", { class: "folder stale", "data-state": "stale" }, el("div", { class: "state" }, "没有采集器在运行")),
            el(
                "dl",
                { class: "numbers" },
                el("dt", {}, "最后入库"),
                field("last_load_at", collector.last_load_at, time(collector.last_load_at))
            ),
            refusedList("rejected", "今日拒收", collector.rejected_today || 0, collector.refused || [], open),
            refusedList("conflict", "今日冲突", collector.conflicts_today || 0, collector.refused || [], open)
        );
    }

    async function load() {
        const answer = await Board.fetchJson(Board.apiPath("stations"));
        const now = answer.data_as_of || answer.generated_at;
        document.getElementById("day").textContent = answer.day || "—";
        document.getElementById("updated").textContent = time(answer.generated_at);
        lagBanner(answer);
        const lines = answer.lines || [];
        if (lines.length) Board.replace(linesBox, lines.map((line) => lineSection(line, now)));
        else Board.replace(linesBox, el("p", { class: "empty" }, "今日还没有工位的心跳或记录"));
        collectorPanel(answer, now);
        return answer.generated_at;
    }

    Board.nav("/");
    Board.poll(load);
})();
