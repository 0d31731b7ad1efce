// A unit: every run of one serial, oldest first across stations, with each test's outcome,
// reason, the operator's judgement and the line that failed it, and each run's record to
// download. From /api/v1/units/SERIAL.
"use strict";

(() => {
    const { el, num, time, translate } = Board;
    const serial = Board.params().get("serial");
    const box = document.getElementById("unit-runs");
    const message = document.getElementById("message");
    const PAGE_SIZE = 500;
    const MAX_PAGES = 20;
    let shown = null;

    function duration(ms) {
        if (ms === null || ms === undefined) return "—";
        return ms < 1000 ? ms + " 毫秒" : (ms / 1000).toFixed(1) + " 秒";
    }

    function runSection(run) {
        const download = el("a", { class: "download", download: run.run_id + ".json" }, "下载记录");
        download.setAttribute("href", Board.apiPath("runs", run.run_id, "record"));
        const tests = run.tests || [];
        const table = Board.table(
            [
                ["序号", (t) => num(t.position), "n"],
                ["测试项", (t) => t.name],
                ["结果", (t) => el("span", { class: "outcome-" + t.outcome, "data-field": "outcome", "data-value": t.outcome }, translate(Board.OUTCOME_TEXT, t.outcome))],
                ["原因", (t) => el("span", { "data-field": "reason", "data-value": t.reason || "" }, translate(Board.REASON_TEXT, t.reason))],
                ["人工判定", (t) => el("span", { "data-field": "operator_judgement", "data-value": t.operator_judgement || "" }, translate(Board.JUDGEMENT_TEXT, t.operator_judgement))],
                ["失败行", (t) => (t.failing_line ? el("code", { "data-field": "failing_line" }, t.failing_line) : "—")],
                ["用时", (t) => duration(t.duration_ms), "n"],
            ],
            tests,
            { class: "tests-table" }
        );
        table.querySelectorAll("tbody tr").forEach((tr, n) => {
            tr.setAttribute("data-test", tests[n].name);
            tr.setAttribute("data-outcome", tests[n].outcome);
        });
        return el(
            "section",
            { class: "run run-" + run.verdict, "data-run-id": run.run_id, "data-attempt": String(run.attempt), "data-verdict": run.verdict },
            el(
                "h2",
                {},
                "第 " + num(run.attempt) + " 次 · 工位 ",
                Board.link("/station.html", { name: run.station }, { "data-field": "station" }, run.station),
                run.line ? "（产线 " + run.line + "）" : "",
                " · " + translate(Board.KIND_TEXT, run.kind) + " · ",
                el("span", { class: "verdict", "data-field": "verdict" }, translate(Board.VERDICT_TEXT, run.verdict))
            ),
            el("p", { class: "run-meta" }, "开始 " + time(run.started_at) + " · 结束 " + time(run.ended_at) + " · 运行编号 ", el("code", {}, run.run_id), " · ", download),
            tests.length ? table : el("p", { class: "empty" }, "没有测试项")
        );
    }

    async function load() {
        const runs = [];
        let generatedAt;
        try {
            for (let page = 1; page <= MAX_PAGES; ++page) {
                const answer = await Board.fetchJson(Board.href(Board.apiPath("units", serial), { page, page_size: PAGE_SIZE }));
                generatedAt = answer.generated_at;
                runs.push(...(answer.runs || []));
                if (!answer.has_more) break;
            }
        } catch (error) {
            if (error.status === 404 || error.status === 400) {
                message.hidden = false;
                message.textContent = error.status === 404 ? "没有这个序列号的测试记录" : "序列号有误：" + error.message;
                Board.clear(box);
                shown = null;
                document.getElementById("run-count").textContent = "0";
                return undefined;
            }
            throw error;
        }
        message.hidden = true;
        document.getElementById("updated").textContent = time(generatedAt);
        const key = JSON.stringify(runs);
        if (key !== shown) {
            shown = key;
            document.getElementById("run-count").textContent = num(runs.length);
            Board.replace(box, runs.map(runSection));
        }
        return generatedAt;
    }

    Board.nav("/unit.html");
    if (serial === null || serial === "") {
        document.getElementById("serial").textContent = "";
        message.hidden = false;
        message.textContent = "请在上方输入序列号查询";
        document.body.dataset.loaded = "1";
    } else {
        document.getElementById("serial").textContent = serial;
        document.title = serial + " - 单机记录 - 产线看板";
        document.querySelector("header input[name=serial]").value = serial;
        Board.poll(load);
    }
})();
