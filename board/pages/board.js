// What every page of the board shares: fetching the API with a deadline, the banner when the
// database (or the board) cannot answer, polling, building elements from data without ever
// parsing it as HTML, the navigation bar, and how numbers, shares and times read.
//
// Data from the API reaches the page only as text nodes and as attributes set one by one; a link
// is built from a fixed path and parameters encoded with encodeURIComponent.
"use strict";

const Board = (() => {
    const POLL_MS = 5000;
    const FETCH_TIMEOUT_MS = 8000;

    // Station states and the other values of the records, as the line says them.
    const STATE_TEXT = {
        running: "运行中",
        idle: "空闲",
        resetting: "复位中",
        silent: "无心跳",
    };
    const VERDICT_TEXT = {
        passed: "通过",
        failed: "失败",
        "manual-pending": "待人工判定",
        aborted: "中止",
    };
    const OUTCOME_TEXT = {
        passed: "通过",
        failed: "失败",
        "left-for-manual": "待人工测试",
        "not-run": "未运行",
        interrupted: "中断",
    };
    const REASON_TEXT = {
        "ng-line": "输出含NG行",
        timeout: "测试超时",
        disconnected: "设备连接中断",
        "adb-error": "ADB错误",
        "push-failed": "推送文件失败",
        "agent-failed": "测试程序启动失败",
        "unknown-mode": "未知测试类别",
        "operator-rejected": "人工判定不合格",
    };
    const JUDGEMENT_TEXT = { ok: "合格", rejected: "不合格" };
    const KIND_TEXT = { full: "测试所有", selected: "测试选中", manual: "手动测试" };

    // The attributes data may set: nothing that runs script or loads from elsewhere. href goes
    // through link(), which builds it.
    const SAFE_ATTRIBUTE = /^(class|id|title|colspan|rowspan|type|value|name|for|min|max|role|download|open|selected|checked|placeholder|aria-[a-z]+|data-[a-z0-9-]+)$/;

    function translate(table, value) {
        if (value === null || value === undefined || value === "") return "—";
        return Object.prototype.hasOwnProperty.call(table, value) ? table[value] : String(value);
    }

    // An element with attributes and children; a child that is not a Node becomes a text node.
    function el(tag, attributes, ...children) {
        const element = document.createElement(tag);
        for (const [name, value] of Object.entries(attributes || {})) {
            if (value === null || value === undefined || value === false) continue;
            if (!SAFE_ATTRIBUTE.test(name)) throw new Error("attribute not allowed: " + name);
            element.setAttribute(name, value === true ? "" : String(value));
        }
        append(element, children);
        return element;
    }

    function append(parent, children) {
        for (const child of children.flat()) {
            if (child === null || child === undefined || child === false) continue;
            parent.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
        }
        return parent;
    }

    // A link to one of the board's own pages or answers: `path` is fixed by the caller, every
    // parameter encoded.
    function href(path, params) {
        const query = Object.entries(params || {})
            .filter(([, value]) => value !== null && value !== undefined && value !== "")
            .map(([name, value]) => encodeURIComponent(name) + "=" + encodeURIComponent(value))
            .join("&");
        return query ? path + "?" + query : path;
    }

    function link(path, params, attributes, ...children) {
        const a = el("a", attributes, ...children);
        a.setAttribute("href", href(path, params));
        return a;
    }

    // A path under /api/v1/ with its variable parts encoded: segments are joined as given,
    // strings in `parts` encoded.
    function apiPath(...parts) {
        return "/api/v1/" + parts.map((part) => encodeURIComponent(part)).join("/");
    }

    function clear(element) {
        while (element.firstChild) element.removeChild(element.firstChild);
        return element;
    }

    function replace(element, ...children) {
        clear(element);
        return append(element, children);
    }

    const numberFormat = new Intl.NumberFormat("zh-CN");
    function num(n) {
        return n === null || n === undefined ? "—" : numberFormat.format(n);
    }

    // A fraction 0..1 as a percent with one decimal; null (no units) as a dash.
    function pct(fraction) {
        if (fraction === null || fraction === undefined || Number.isNaN(Number(fraction))) return "—";
        return (Number(fraction) * 100).toFixed(1) + "%";
    }

    function pad(n) {
        return String(n).padStart(2, "0");
    }

    // An ISO 8601 time as the browser's local date and time (the line's clock).
    function time(iso) {
        if (!iso) return "—";
        const t = new Date(iso);
        if (Number.isNaN(t.getTime())) return String(iso);
        return (
            t.getFullYear() + "-" + pad(t.getMonth() + 1) + "-" + pad(t.getDate()) + " " +
            pad(t.getHours()) + ":" + pad(t.getMinutes()) + ":" + pad(t.getSeconds())
        );
    }

    // A number of seconds in words: seconds under a minute, then minutes, hours, days.
    function duration(seconds) {
        if (seconds === null || seconds === undefined || Number.isNaN(Number(seconds))) return "—";
        const s = Math.round(Number(seconds));
        if (s < 60) return Math.max(s, 0) + " 秒";
        if (s < 3600) return Math.floor(s / 60) + " 分钟";
        if (s < 86400) return Math.floor(s / 3600) + " 小时";
        return Math.floor(s / 86400) + " 天";
    }

    // How long ago, in words, from the answer's own clock.
    function ago(iso, now) {
        if (!iso) return "—";
        const seconds = (new Date(now).getTime() - new Date(iso).getTime()) / 1000;
        if (Number.isNaN(seconds)) return "—";
        return duration(seconds) + "前";
    }

    // An error the API answered with (status and its message) or the network's.
    class ApiError extends Error {
        constructor(status, message, body) {
            super(message);
            this.status = status;
            this.body = body;
        }
    }

    // GET `url` as JSON, given up after FETCH_TIMEOUT_MS.
    async function fetchJson(url) {
        const controller = new AbortController();
        const timer = setTimeout(() => controller.abort(), FETCH_TIMEOUT_MS);
        let response;
        try {
            response = await fetch(url, {
                signal: controller.signal,
                cache: "no-store",
                headers: { Accept: "application/json" },
            });
        } catch (error) {
            throw new ApiError(0, controller.signal.aborted ? "服务器无响应" : "无法连接看板服务器");
        } finally {
            clearTimeout(timer);
        }
        let body = null;
        try {
            body = await response.json();
        } catch (error) {
            body = null;
        }
        if (!response.ok) {
            const message = body && typeof body.error === "string" ? body.error : "HTTP " + response.status;
            throw new ApiError(response.status, message, body);
        }
        if (body === null || typeof body !== "object") throw new ApiError(response.status, "答复不是JSON");
        return body;
    }

    // GET `url` as JSON for a page's form: a 400 (the form's choice is wrong) is shown in
    // `message` and gives undefined; anything else failing goes on to the banner.
    async function fetchForForm(url, message) {
        let answer;
        try {
            answer = await fetchJson(url);
        } catch (error) {
            if (error.status === 400) {
                message.hidden = false;
                message.textContent = "查询条件有误：" + error.message;
                return undefined;
            }
            throw error;
        }
        message.hidden = true;
        return answer;
    }

    // The banner: shown while the API fails (503 is the database), gone when it answers again.
    function showBanner(error) {
        let banner = document.getElementById("db-status");
        if (!banner) {
            banner = el("div", { id: "db-status", class: "banner", role: "alert" });
            document.body.insertBefore(banner, document.body.firstChild);
        }
        // 503 is the database; no answer at all is the board itself (or the way to it).
        const why = error && error.message ? error.message : "未知错误";
        const text =
            error && error.status === 503
                ? "数据库无法连接"
                : error && error.status === 0
                  ? "看板服务器无法连接：" + why
                  : "看板答复出错：" + why;
        if (banner.textContent !== text) banner.textContent = text;
        if (error && error.status === 503 && error.message) banner.setAttribute("title", error.message);
    }

    function hideBanner() {
        const banner = document.getElementById("db-status");
        if (banner) banner.remove();
    }

    // Calls `load` (an async function that fetches and renders) now and every POLL_MS after the
    // previous call ended, never two at once. The banner follows each call's outcome; an error
    // the page handles itself (a 404 it shows) it catches in `load`. `poller.now()` runs it again
    // at once (after the user changed what the page shows).
    function poll(load) {
        let timer = null;
        let running = false;
        let again = false;
        async function tick() {
            clearTimeout(timer);
            if (running) {
                again = true;
                return;
            }
            running = true;
            try {
                const generatedAt = await load();
                hideBanner();
                if (document.body.dataset.loaded !== "1") performance.mark("board-loaded");
                document.body.dataset.loaded = "1";
                if (generatedAt) document.body.dataset.updated = generatedAt;
            } catch (error) {
                showBanner(error);
                if (!(error instanceof ApiError)) console.error(error);
            } finally {
                running = false;
                timer = setTimeout(tick, again ? 0 : POLL_MS);
                again = false;
            }
        }
        tick();
        return { now: tick };
    }

    const PAGES = [
        ["/", "产线实时"],
        ["/yield.html", "良率"],
        ["/failures.html", "不良分析"],
        ["/unit.html", "单机记录"],
    ];

    // The header: the board's name, the pages (the current one marked), and a serial search.
    function nav(current) {
        const links = PAGES.map(([path, text]) =>
            el("li", {}, link(path, {}, path === current ? { class: "current", "aria-current": "page" } : {}, text))
        );
        const search = el(
            "form",
            { class: "serial-search", role: "search" },
            el("input", { type: "search", name: "serial", placeholder: "序列号", "aria-label": "序列号" }),
            el("button", { type: "submit" }, "查询序列号")
        );
        search.setAttribute("action", "/unit.html");
        search.setAttribute("method", "get");
        const header = el("header", { class: "top" }, el("span", { class: "brand" }, "产线看板"), el("ul", { class: "nav" }, links), search);
        document.body.insertBefore(header, document.body.firstChild);
    }

    function params() {
        return new URLSearchParams(window.location.search);
    }

    // A table: `columns` as [header, cell(row) -> Node|text, optional class]; rows of data.
    function table(columns, rows, attributes) {
        return el(
            "table",
            attributes || {},
            el("thead", {}, el("tr", {}, columns.map(([header, , cls]) => el("th", { class: cls }, header)))),
            el(
                "tbody",
                {},
                rows.map((row) => el("tr", {}, columns.map(([, cell, cls]) => el("td", { class: cls }, cell(row)))))
            )
        );
    }

    // A Chart.js chart on `canvas`, made the first time and updated in place afterwards (no
    // animation: the board redraws every few seconds).
    function chart(canvas, config) {
        config.options = Object.assign({ animation: false, responsive: true, maintainAspectRatio: false }, config.options);
        const existing = Chart.getChart(canvas);
        if (existing && existing.config.type === config.type) {
            existing.data.labels = config.data.labels;
            existing.data.datasets = config.data.datasets;
            existing.options = config.options;
            existing.update("none");
            return existing;
        }
        if (existing) existing.destroy();
        return new Chart(canvas, config);
    }

    const percentAxis = {
        min: 0,
        max: 1,
        ticks: { callback: (value) => Math.round(value * 100) + "%" },
    };

    // The date controls shared by the yield and failures pages: a day, or a range of days; the
    // station and line filters. Their values come from and go to the page's address.
    function periodControls(form, onChange) {
        const p = params();
        const set = (name, value) => {
            const input = form.elements.namedItem(name);
            if (!input || value === null) return;
            if (input.tagName === "SELECT" && value !== "" && !Array.from(input.options).some((o) => o.value === value))
                input.appendChild(el("option", { value }, value));
            input.value = value;
        };
        const range = p.has("from") || p.has("to");
        form.elements.namedItem("mode").value = range ? "range" : "day";
        // Days not asked for are the database's today, filled in from its answer (showPeriod).
        set("day", p.get("day") || "");
        set("from", p.get("from") || "");
        set("to", p.get("to") || "");
        set("station", p.get("station") || "");
        set("line", p.get("line") || "");
        const sync = () => {
            const isRange = form.elements.namedItem("mode").value === "range";
            form.querySelectorAll("[data-mode]").forEach((node) => {
                node.hidden = node.dataset.mode !== (isRange ? "range" : "day");
            });
        };
        sync();
        form.addEventListener("change", () => {
            sync();
            const query = periodQuery(form);
            history.replaceState(null, "", href(window.location.pathname, query));
            onChange();
        });
        form.addEventListener("submit", (event) => event.preventDefault());
    }

    // The API's parameters for what the form says.
    function periodQuery(form) {
        const value = (name) => {
            const input = form.elements.namedItem(name);
            return input ? input.value.trim() : "";
        };
        const query = {};
        if (value("mode") === "range") {
            if (value("from")) query.from = value("from");
            if (value("to")) query.to = value("to");
        } else if (value("day")) {
            query.day = value("day");
        }
        if (value("station")) query.station = value("station");
        if (value("line")) query.line = value("line");
        return query;
    }

    // The days an answer covers, in the form's date fields still empty.
    function showPeriod(form, answer) {
        for (const [name, day] of [["day", answer.from], ["from", answer.from], ["to", answer.to]]) {
            const input = form.elements.namedItem(name);
            if (input && !input.value && day) input.value = day;
        }
    }

    // The options of a <select> of stations or lines, kept as the values seen so far grow; the
    // selected one stays.
    function fillSelect(select, values, emptyText) {
        const selected = select.value;
        const all = Array.from(new Set([...values, selected].filter((v) => v !== ""))).sort();
        const current = Array.from(select.options).map((o) => o.value);
        const wanted = [""].concat(all);
        if (current.length === wanted.length && current.every((v, i) => v === wanted[i])) return;
        replace(select, el("option", { value: "" }, emptyText), all.map((v) => el("option", { value: v }, v)));
        select.value = selected;
    }

    // The stations and lines there are now, for the filters of `form` (`seen` keeps those met
    // since); once, at the page's start: the filters work without them.
    function seedFilters(form, seen) {
        fetchJson(apiPath("stations"))
            .then((answer) => {
                for (const line of answer.lines || []) {
                    seen.line.add(line.line);
                    for (const s of line.stations || []) seen.station.add(s.station);
                }
                fillSelect(form.elements.namedItem("station"), seen.station, "全部工位");
                fillSelect(form.elements.namedItem("line"), seen.line, "全部产线");
            })
            .catch(() => {});
    }

    return {
        seedFilters,
        STATE_TEXT,
        VERDICT_TEXT,
        OUTCOME_TEXT,
        REASON_TEXT,
        JUDGEMENT_TEXT,
        KIND_TEXT,
        ApiError,
        translate,
        el,
        append,
        href,
        link,
        apiPath,
        clear,
        replace,
        num,
        pct,
        time,
        duration,
        ago,
        fetchJson,
        fetchForForm,
        showBanner,
        hideBanner,
        poll,
        nav,
        params,
        table,
        chart,
        percentAxis,
        periodControls,
        periodQuery,
        showPeriod,
        fillSelect,
    };
})();
