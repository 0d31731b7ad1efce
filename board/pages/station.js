// A station: its yield by day (chart and table) and its last runs, each leading to its unit.
// From /api/v1/stations/NAME.
"use strict";

(() => {
    const { el, num, pct, time, translate } = Board;
    const name = Board.params().get("name");
    const form = document.getElementById("days");
    const message = document.getElementById("message");
    const canvas = document.getElementById("station-chart");

    function cell(field, value, text) {
        return el("span", { "data-field": field, "data-value": value === null || value === undefined ? "" : String(value) }, text);
    }

    function range() {
        const query = {};
        for (const field of ["from", "to"]) {
            const value = form.elements.namedItem(field).value;
            if (value) query[field] = value;
        }
        return query;
    }

    function drawChart(days) {
        Board.chart(canvas, {
            type: "line",
            data: {
                labels: days.map((d) => d.day),
                datasets: [
                    { label: "直通率", data: days.map((d) => d.first_pass_yield), borderColor: "#2f7ed8", backgroundColor: "#2f7ed8" },
                    { label: "最终良率", data: days.map((d) => d.final_yield), borderColor: "#4caf50", backgroundColor: "#4caf50" },
                ],
            },
            options: {
                scales: { y: Board.percentAxis },
                plugins: { tooltip: { callbacks: { label: (ctx) => ctx.dataset.label + " " + pct(ctx.parsed.y) } } },
            },
        });
    }

    function daysTable(days) {
        if (!days.length) return el("p", { class: "empty" }, "这段时间没有测试记录");
        const table = Board.table(
            [
                ["日期", (d) => d.day],
                ["测试数", (d) => cell("units_tested", d.units_tested, num(d.units_tested)), "n"],
                ["一次通过", (d) => cell("units_passed_first", d.units_passed_first, num(d.units_passed_first)), "n"],
                ["直通率", (d) => cell("first_pass_yield", d.first_pass_yield, pct(d.first_pass_yield)), "n"],
                ["最终通过", (d) => cell("units_passed", d.units_passed, num(d.units_passed)), "n"],
                ["最终良率", (d) => cell("final_yield", d.final_yield, pct(d.final_yield)), "n"],
            ],
            days,
            { id: "days-numbers", class: "numbers-table" }
        );
        table.querySelectorAll("tbody tr").forEach((tr, n) => tr.setAttribute("data-day", days[n].day));
        return table;
    }

    function runsTable(runs) {
        if (!runs.length) return el("p", { class: "empty" }, "还没有测试记录");
        const table = Board.table(
            [
                ["开始时间", (r) => time(r.started_at)],
                ["序列号", (r) => Board.link("/unit.html", { serial: r.serial }, { "data-field": "serial" }, r.serial)],
                ["结果", (r) => el("span", { class: "verdict-" + r.verdict, "data-field": "verdict", "data-value": r.verdict }, translate(Board.VERDICT_TEXT, r.verdict))],
                [
                    "记录",
                    (r) => {
                        const a = el("a", { download: r.run_id + ".json" }, "下载");
                        a.setAttribute("href", Board.apiPath("runs", r.run_id, "record"));
                        return a;
                    },
                ],
            ],
            runs,
            { id: "runs-table", class: "runs-table" }
        );
        table.querySelectorAll("tbody tr").forEach((tr, n) => tr.setAttribute("data-run-id", runs[n].run_id));
        return table;
    }

    async function load() {
        const query = range();
        document.getElementById("csv").setAttribute("href", Board.href(Board.apiPath("stations", name, "days"), Object.assign({}, query, { format: "csv" })));
        let answer;
        try {
            answer = await Board.fetchJson(Board.href(Board.apiPath("stations", name), query));
        } catch (error) {
            if (error.status === 404 || error.status === 400) {
                message.hidden = false;
                message.textContent = error.status === 404 ? "没有这个工位" : "查询条件有误：" + error.message;
                return undefined;
            }
            throw error;
        }
        message.hidden = true;
        document.getElementById("line").textContent = answer.line || "—";
        const days = answer.days || [];
        drawChart(days);
        Board.replace(document.getElementById("days-table"), daysTable(days));
        Board.replace(document.getElementById("station-runs"), runsTable(answer.runs || []));
        document.getElementById("updated").textContent = time(answer.generated_at);
        return answer.generated_at;
    }

    Board.nav("");
    if (name === null || name === "") {
        message.hidden = false;
        message.textContent = "请从产线实时页面选择工位";
        document.body.dataset.loaded = "1";
        return;
    }
    document.getElementById("station").textContent = name;
    document.title = name + " - 工位 - 产线看板";
    document.getElementById("runs-csv").setAttribute("href", Board.href(Board.apiPath("stations", name, "runs"), { format: "csv" }));
    const p = Board.params();
    if (p.get("from")) form.elements.namedItem("from").value = p.get("from");
    if (p.get("to")) form.elements.namedItem("to").value = p.get("to");
    let poller = null;
    form.addEventListener("submit", (event) => event.preventDefault());
    form.addEventListener("change", () => {
        history.replaceState(null, "", Board.href(window.location.pathname, Object.assign({ name }, range())));
        if (poller) poller.now();
    });
    poller = Board.poll(load);
})();
