// Yield: first-pass and final yield for a day by hour or a range by day, of the whole plant, a
// line or a station; a chart with its numbers beside it, and the totals of every station and
// line below. From /api/v1/yield.
"use strict";

(() => {
    const { el, num, pct } = Board;
    const form = document.getElementById("period");
    const canvas = document.getElementById("yield-chart");
    const message = document.getElementById("message");
    const seen = { station: new Set(), line: new Set() };

    const NUMBERS = ["units_tested", "units_passed_first", "units_passed", "first_pass_yield", "final_yield"];

    function ratio(part, whole) {
        return whole > 0 ? part / whole : null;
    }

    // The periods of several scopes added up (a unit counts once per station, so the counts add).
    function sumPeriods(scopes) {
        const byPeriod = new Map();
        for (const scope of scopes) {
            for (const p of scope.periods || []) {
                const sum = byPeriod.get(p.period) || { period: p.period, units_tested: 0, units_passed_first: 0, units_passed: 0 };
                sum.units_tested += p.units_tested || 0;
                sum.units_passed_first += p.units_passed_first || 0;
                sum.units_passed += p.units_passed || 0;
                byPeriod.set(p.period, sum);
            }
        }
        return Array.from(byPeriod.values())
            .sort((a, b) => (a.period < b.period ? -1 : a.period > b.period ? 1 : 0))
            .map((p) => Object.assign(p, { first_pass_yield: ratio(p.units_passed_first, p.units_tested), final_yield: ratio(p.units_passed, p.units_tested) }));
    }

    // What the chart and its table show: the station or line chosen, else every line together.
    function scopeOf(answer, query) {
        if (query.station) {
            const s = (answer.stations || []).find((x) => x.station === query.station);
            return { name: "工位 " + query.station, periods: s ? s.periods || [] : [] };
        }
        if (query.line !== undefined && query.line !== "") {
            const l = (answer.lines || []).find((x) => x.line === query.line);
            return { name: "产线 " + query.line, periods: l ? l.periods || [] : [] };
        }
        const lines = answer.lines || [];
        return { name: "全部产线", periods: lines.length === 1 ? lines[0].periods || [] : sumPeriods(lines) };
    }

    function periodLabel(period, by) {
        return by === "hour" ? period + ":00" : period;
    }

    // A cell's text with the raw number it shows.
    function tagged(text, name, row) {
        const value = row[name];
        return el("span", { "data-field": name, "data-value": value === null || value === undefined ? "" : String(value) }, text);
    }

    const COLUMNS = [
        ["测试数", "units_tested", num],
        ["一次通过", "units_passed_first", num],
        ["直通率", "first_pass_yield", pct],
        ["最终通过", "units_passed", num],
        ["最终良率", "final_yield", pct],
    ].map(([header, name, format]) => [header, (r) => tagged(format(r[name]), name, r), "n"]);

    function periodsTable(scope, by) {
        const table = Board.table([[by === "hour" ? "小时" : "日期", (r) => periodLabel(r.period, by)]].concat(COLUMNS), scope.periods, {
            id: "periods-table",
            class: "numbers-table",
        });
        table.querySelectorAll("tbody tr").forEach((tr, i) => tr.setAttribute("data-period", scope.periods[i].period));
        return [el("h3", {}, scope.name), scope.periods.length ? table : el("p", { class: "empty" }, "这段时间没有测试记录")];
    }

    function summaryTable(answer) {
        const rows = []
            .concat((answer.stations || []).map((s) => Object.assign({ scope: "station", label: "工位 " + s.station, key: s.station }, s)))
            .concat((answer.lines || []).map((l) => Object.assign({ scope: "line", label: "产线 " + (l.line || "未指定"), key: l.line }, l)))
            .concat(answer.total ? [Object.assign({ scope: "total", label: "合计", key: "" }, answer.total)] : []);
        const table = Board.table(
            [
                ["范围", (r) => (r.scope === "station" ? Board.link("/station.html", { name: r.station }, {}, r.label) : r.label)],
                ["产线", (r) => (r.scope === "station" ? r.line || "—" : "")],
            ].concat(COLUMNS),
            rows,
            { id: "summary-table", class: "numbers-table" }
        );
        table.querySelectorAll("tbody tr").forEach((tr, i) => {
            tr.setAttribute("data-scope", rows[i].scope);
            if (rows[i].scope === "station") tr.setAttribute("data-station", rows[i].key);
            if (rows[i].scope === "line") tr.setAttribute("data-line", rows[i].key);
        });
        return table;
    }

    function drawChart(scope, by) {
        const labels = scope.periods.map((p) => periodLabel(p.period, by));
        const type = by === "hour" ? "bar" : "line";
        Board.chart(canvas, {
            type,
            data: {
                labels,
                datasets: [
                    { label: "直通率", data: scope.periods.map((p) => p.first_pass_yield), backgroundColor: "#2f7ed8", borderColor: "#2f7ed8" },
                    { label: "最终良率", data: scope.periods.map((p) => p.final_yield), backgroundColor: "#4caf50", borderColor: "#4caf50" },
                ],
            },
            options: {
                scales: { y: Board.percentAxis },
                plugins: {
                    tooltip: { callbacks: { label: (ctx) => ctx.dataset.label + " " + pct(ctx.parsed.y) } },
                },
            },
        });
    }

    async function load() {
        const query = Board.periodQuery(form);
        document.getElementById("csv").setAttribute("href", Board.href("/api/v1/yield", Object.assign({}, query, { format: "csv" })));
        const answer = await Board.fetchForForm(Board.href("/api/v1/yield", query), message);
        if (answer === undefined) return undefined;
        Board.showPeriod(form, answer);
        for (const s of answer.stations || []) seen.station.add(s.station);
        for (const l of answer.lines || []) seen.line.add(l.line);
        Board.fillSelect(form.elements.namedItem("station"), seen.station, "全部工位");
        Board.fillSelect(form.elements.namedItem("line"), seen.line, "全部产线");
        const scope = scopeOf(answer, query);
        drawChart(scope, answer.by);
        Board.replace(document.getElementById("periods"), periodsTable(scope, answer.by));
        Board.replace(document.getElementById("summary"), summaryTable(answer));
        document.getElementById("updated").textContent = Board.time(answer.generated_at);
        return answer.generated_at;
    }

    Board.seedFilters(form, seen);
    Board.nav("/yield.html");
    let poller = null;
    Board.periodControls(form, () => poller && poller.now());
    poller = Board.poll(load);
})();
