// Failures: a Pareto of a day's or a range's failures by test and reason (bars, and the
// cumulative share as a line on its own axis), and the failing runs of the bar or row chosen,
// each leading to its unit. From /api/v1/failures and /api/v1/failures/runs.
"use strict";

(() => {
    const { el, num, pct, translate } = Board;
    const form = document.getElementById("period");
    const canvas = document.getElementById("pareto-chart");
    const message = document.getElementById("message");
    const seen = { station: new Set(), line: new Set() };
    let items = [];
    let poller = null;

    // The test and reason chosen (from the address, so that a link to it can be shared).
    function chosen() {
        const p = Board.params();
        return p.has("test") ? { test: p.get("test"), reason: p.get("reason") || "" } : null;
    }

    function choose(item) {
        const query = Object.assign(Board.periodQuery(form), { test: item.test, reason: item.reason });
        history.replaceState(null, "", Board.href(window.location.pathname, query));
        if (poller) poller.now();
    }

    function itemLabel(item) {
        return item.test + " / " + (item.reason ? translate(Board.REASON_TEXT, item.reason) : "无原因");
    }

    function drawChart() {
        Board.chart(canvas, {
            type: "bar",
            data: {
                labels: items.map(itemLabel),
                datasets: [
                    {
                        type: "line",
                        label: "累计占比",
                        data: items.map((i) => i.cumulative_share),
                        yAxisID: "share",
                        borderColor: "#d9534f",
                        backgroundColor: "#d9534f",
                        order: 0,
                    },
                    { type: "bar", label: "不良数", data: items.map((i) => i.failures), yAxisID: "y", backgroundColor: "#f0ad4e", order: 1 },
                ],
            },
            options: {
                scales: {
                    y: { beginAtZero: true, position: "left", ticks: { precision: 0 }, title: { display: true, text: "不良数" } },
                    share: Object.assign({ position: "right", grid: { drawOnChartArea: false }, title: { display: true, text: "累计占比" } }, Board.percentAxis),
                },
                onClick: (event, elements, chart) => {
                    const hit = chart.getElementsAtEventForMode(event, "index", { intersect: false }, true);
                    if (hit.length && items[hit[0].index]) choose(items[hit[0].index]);
                },
                plugins: {
                    tooltip: {
                        callbacks: {
                            label: (ctx) => (ctx.dataset.yAxisID === "share" ? ctx.dataset.label + " " + pct(ctx.parsed.y) : ctx.dataset.label + " " + num(ctx.parsed.y)),
                        },
                    },
                },
            },
        });
    }

    function cell(name, value, text) {
        return el("span", { "data-field": name, "data-value": value === null || value === undefined ? "" : String(value) }, text);
    }

    function itemsTable(query, current) {
        if (!items.length) return el("p", { class: "empty" }, "这段时间没有不良");
        const table = Board.table(
            [
                ["测试项", (i) => cell("test", i.test, i.test)],
                ["原因", (i) => cell("reason", i.reason, i.reason ? translate(Board.REASON_TEXT, i.reason) : "—")],
                ["不良数", (i) => cell("failures", i.failures, num(i.failures)), "n"],
                ["占比", (i) => cell("share", i.share, pct(i.share)), "n"],
                ["累计占比", (i) => cell("cumulative_share", i.cumulative_share, pct(i.cumulative_share)), "n"],
                [
                    "",
                    (i) => {
                        const a = Board.link("/failures.html", Object.assign({}, query, { test: i.test, reason: i.reason }), { class: "show-runs" }, "查看记录");
                        a.addEventListener("click", (event) => {
                            event.preventDefault();
                            choose(i);
                        });
                        return a;
                    },
                ],
            ],
            items,
            { id: "items-table", class: "numbers-table" }
        );
        table.querySelectorAll("tbody tr").forEach((tr, n) => {
            tr.setAttribute("data-test", items[n].test);
            tr.setAttribute("data-reason", items[n].reason);
            if (current && current.test === items[n].test && current.reason === items[n].reason) tr.classList.add("chosen");
        });
        return table;
    }

    function runsTable(answer) {
        const runs = answer.items || [];
        const table = Board.table(
            [
                ["开始时间", (r) => Board.time(r.started_at)],
                ["工位", (r) => Board.link("/station.html", { name: r.station }, {}, r.station)],
                ["序列号", (r) => Board.link("/unit.html", { serial: r.serial }, { "data-field": "serial" }, r.serial)],
                ["结果", (r) => translate(Board.VERDICT_TEXT, r.verdict)],
                ["原因", (r) => translate(Board.REASON_TEXT, r.reason)],
                ["人工判定", (r) => translate(Board.JUDGEMENT_TEXT, r.operator_judgement)],
                ["失败行", (r) => (r.failing_line ? el("code", { "data-field": "failing_line" }, r.failing_line) : "—")],
            ],
            runs,
            { id: "failing-runs", class: "runs-table" }
        );
        table.querySelectorAll("tbody tr").forEach((tr, n) => tr.setAttribute("data-run-id", runs[n].run_id));
        return [table, answer.has_more ? el("p", { class: "more" }, "只显示最近 " + num(runs.length) + " 条") : null];
    }

    async function load() {
        const query = Board.periodQuery(form);
        document.getElementById("csv").setAttribute("href", Board.href("/api/v1/failures", Object.assign({}, query, { format: "csv" })));
        const answer = await Board.fetchForForm(
            Board.href("/api/v1/failures", Object.assign({}, query, { page_size: 100 })),
            message,
        );
        if (answer === undefined) return undefined;
        Board.showPeriod(form, answer);
        items = answer.items || [];
        const current = chosen();
        let runs = null;
        if (current) runs = await Board.fetchJson(Board.href("/api/v1/failures/runs", Object.assign({}, query, current, { page_size: 100 })));

        if (query.station) seen.station.add(query.station);
        if (query.line) seen.line.add(query.line);
        Board.fillSelect(form.elements.namedItem("station"), seen.station, "全部工位");
        Board.fillSelect(form.elements.namedItem("line"), seen.line, "全部产线");
        drawChart();
        const total = document.getElementById("total");
        total.textContent = num(answer.total_failures);
        total.setAttribute("data-value", String(answer.total_failures));
        Board.replace(
            document.getElementById("items"),
            itemsTable(query, current),
            answer.has_more ? el("p", { class: "more" }, "只显示不良数最多的前 " + num(items.length) + " 项") : null
        );
        const section = document.getElementById("runs");
        section.hidden = !current;
        if (current) {
            document.getElementById("runs-title").textContent = "不良记录：" + itemLabel(current);
            Board.replace(document.getElementById("runs-table"), runsTable(runs));
        }
        document.getElementById("updated").textContent = Board.time(answer.generated_at);
        return answer.generated_at;
    }

    Board.seedFilters(form, seen);
    Board.nav("/failures.html");
    Board.periodControls(form, () => poller && poller.now());
    poller = Board.poll(load);
})();
