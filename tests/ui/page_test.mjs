// The interface in the real engine: MiniBrowser (WebKitGTK) under Xvfb, the page served from ui/ under
// the application's content-security policy, with a stub shell interface and a stub VNC client.
// Run: node --test tests/ui/page_test.mjs  (ZOZIDE_ARTEFACTS names the folder for screenshots).

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { KEY, missingTools, openWindow } from "../support/window_driver.mjs";
import { startPageServer } from "./page_server.mjs";

const ROOT = fileURLToPath(new URL("../../", import.meta.url));
const UI_DIR = join(ROOT, "ui");
const NOVNC_DIR = process.env.ZOZIDE_NOVNC_DIR || join(ROOT, "node_modules/@novnc/novnc");
const ARTEFACTS = process.env.ZOZIDE_ARTEFACTS || join(tmpdir(), "zozide-ui-artefacts");

const why = missingTools();
if (why) console.log(`SKIPPED: ${why}`);

const HOST = "10.0.0.7";
const URL_WITH_PATH = "ws://127.0.0.1:49152/3f9a1c-secret";
const MARKUP = `<img src=x id=bad> & "q"`;

describe("interface in WebKitGTK", { skip: why || false }, () => {
    let win;
    let page;
    let s;

    before(async () => {
        page = await startPageServer({ uiDir: UI_DIR, novncDir: NOVNC_DIR });
        win = await openWindow();
        s = win.session;
    });

    after(async () => {
        await win?.close();
        await page?.close();
    });

    // ---- helpers -------------------------------------------------------------------------------

    async function load(answers = {}, extra = {}) {
        page.configure({ answers: { list_nodes: { ok: [] }, ...answers }, ...extra });
        await s.navigate(`${page.origin}/index.html`);
        await s.until("document.getElementById('status').textContent === 'Ready.'");
    }

    const js = (script, ...args) => s.exec(script, ...args);
    const calls = (cmd) => js("return __stub.of(arguments[0])", cmd);
    const keysSent = () => js("return __rfb.keys.slice()");
    const view = () =>
        js(`return {
        status: document.getElementById('status').textContent,
        statusClass: document.getElementById('status').className,
        pair: !document.getElementById('pair-view').classList.contains('hidden'),
        viewer: !document.getElementById('viewer').classList.contains('hidden'),
    }`);
    const until = (predicate, ...args) => s.until(predicate, { args });
    const statusIs = (text, cls) =>
        until(
            "document.getElementById('status').textContent === args[0] && document.getElementById('status').className === args[1]",
            text,
            cls,
        );

    // Problems the page raised: policy violations, uncaught errors, unhandled rejections.
    async function noProblems() {
        assert.deepEqual(await js("return __stub.problems"), []);
    }

    // Opens HOST's desktop from its saved row; the stub connection is created and, with `connected`,
    // reports its handshake.
    async function openViewer({ connected = true, answers = {} } = {}) {
        await load({
            list_nodes: { ok: [{ host: HOST, node_name: "Lab Pi" }] },
            connect: { ok: URL_WITH_PATH },
            ...answers,
        });
        await s.click(".saved-go");
        await until("window.__rfb && __rfb.instances.length === 1");
        if (connected) {
            await js("__rfb.instances[0].fire('connect')");
            await statusIs("", "status ");
        }
    }

    // ---- pairing view --------------------------------------------------------------------------

    test("saved list: rows as text, in order, and no heading when empty", async () => {
        const cases = [
            { answer: { ok: [] }, rows: [] },
            { answer: { err: "store unreadable" }, rows: [] },
            {
                answer: {
                    ok: [
                        { host: "10.0.0.2", node_name: MARKUP },
                        { host: "a<b>.lan", node_name: "Two" },
                    ],
                },
                rows: [
                    {
                        name: MARKUP,
                        host: "10.0.0.2",
                        go: "10.0.0.2",
                        forget: "10.0.0.2",
                        title: "Forget",
                        x: "✕",
                    },
                    {
                        name: "Two",
                        host: "a<b>.lan",
                        go: "a<b>.lan",
                        forget: "a<b>.lan",
                        title: "Forget",
                        x: "✕",
                    },
                ],
            },
        ];
        for (const c of cases) {
            await load({ list_nodes: c.answer });
            const saved = await js(`const box = document.getElementById('saved');
                return { html: box.innerHTML, heading: [...box.querySelectorAll('.saved-h')].map(h => h.textContent),
                    injected: box.querySelectorAll('img, b').length,
                    rows: [...box.querySelectorAll('.saved-row')].map(r => ({
                        name: r.querySelector('.saved-go').firstChild.textContent,
                        host: r.querySelector('.saved-go small').textContent,
                        go: r.querySelector('.saved-go').getAttribute('data-host'),
                        forget: r.querySelector('.saved-x').getAttribute('data-forget'),
                        title: r.querySelector('.saved-x').title, x: r.querySelector('.saved-x').textContent })) }`);
            if (c.rows.length === 0) {
                assert.equal(saved.html, "", JSON.stringify(c.answer));
            } else {
                assert.deepEqual(saved.heading, ["Paired devices"]);
                assert.deepEqual(saved.rows, c.rows);
                assert.equal(saved.injected, 0);
            }
        }
        await noProblems();
    });

    test("forget: a success refreshes the list, a failure leaves the row and says nothing", async () => {
        const nodes = [
            { host: "10.0.0.2", node_name: "One" },
            { host: "10.0.0.3", node_name: "Two" },
        ];
        const cases = [
            { forget: { ok: null }, after: ["10.0.0.3"], listed: 2 },
            { forget: { err: "cannot write <file>" }, after: ["10.0.0.2", "10.0.0.3"], listed: 1 },
        ];
        for (const c of cases) {
            await load({ list_nodes: [{ ok: nodes }, { ok: nodes.slice(1) }], forget: c.forget });
            await s.click('.saved-x[data-forget="10.0.0.2"]');
            await until("__stub.of('forget').length === 1");
            await until("__stub.of('list_nodes').length === args[0]", c.listed);
            await until("document.querySelectorAll('.saved-row').length === args[0]", c.after.length);
            assert.deepEqual(await calls("forget"), [{ host: "10.0.0.2" }]);
            assert.deepEqual(
                await js("return [...document.querySelectorAll('.saved-go')].map(b => b.dataset.host)"),
                c.after,
            );
            assert.deepEqual(await view(), {
                status: "Ready.",
                statusClass: "status ",
                pair: true,
                viewer: false,
            });
        }
    });

    test("pairing: validation, trimming, the messages and what is sent", async () => {
        const bad = "Enter the device address and the 10-digit code.";
        const cases = [
            { host: "   ", code: "1234567890", status: bad, kind: "err", pair: null },
            { host: "10.0.0.5", code: "123", status: bad, kind: "err", pair: null },
            { host: "10.0.0.5", code: "  12 ", status: bad, kind: "err", pair: null },
            { host: "", code: "", status: bad, kind: "err", pair: null },
            {
                host: "10.0.0.5",
                code: "1234",
                answer: { hold: true },
                status: "Pairing…",
                kind: "",
                pair: { host: "10.0.0.5", code: "1234" },
            },
            {
                host: "  10.0.0.5\t",
                code: " 1234567890 ",
                answer: { ok: { host: "10.0.0.5", node_name: MARKUP } },
                status: `Paired with ${MARKUP}. Opening desktop…`,
                kind: "ok",
                pair: { host: "10.0.0.5", code: "1234567890" },
                opens: "10.0.0.5",
            },
            {
                host: "10.0.0.5",
                code: "1234",
                answer: { err: "<b>401</b> wrong code" },
                status: "Pairing failed: <b>401</b> wrong code",
                kind: "err",
                pair: { host: "10.0.0.5", code: "1234" },
            },
        ];
        for (const c of cases) {
            const after = [{ ok: [] }, { ok: [{ host: "10.0.0.5", node_name: MARKUP }] }];
            await load({ list_nodes: after, pair: c.answer || { hold: true }, connect: { hold: true } });
            await js(
                "document.getElementById('host').value = arguments[0]; document.getElementById('code').value = arguments[1]",
                c.host,
                c.code,
            );
            await s.click("#connect-btn");
            const label = JSON.stringify(c);
            if (c.opens) {
                // The saved list already shows the new device when the desktop starts to open.
                await until("__stub.of('connect').length === 1");
                assert.deepEqual(await calls("connect"), [{ host: c.opens }], label);
                assert.deepEqual(
                    await js("return [...document.querySelectorAll('.saved-go')].map(b => b.dataset.host)"),
                    ["10.0.0.5"],
                    label,
                );
                assert.equal(
                    await js("return document.getElementById('status').textContent"),
                    "Opening encrypted tunnel…",
                );
            } else {
                await statusIs(c.status, `status ${c.kind}`);
                assert.equal(await js("return document.querySelectorAll('#status *').length"), 0, label);
            }
            assert.deepEqual(await calls("pair"), c.pair ? [c.pair] : [], label);
            // Neither field is cleared.
            assert.deepEqual(
                await js(
                    "return [document.getElementById('host').value, document.getElementById('code').value]",
                ),
                [c.host, c.code],
                label,
            );
        }
        await noProblems();
    });

    test("Enter pairs from the code field and does nothing in the address field", async () => {
        await load({ pair: { hold: true } });
        await s.click("#host");
        await s.keys("10.0.0.5", KEY.Enter);
        await s.click("#code");
        await s.keys("1234567890", KEY.Enter);
        await until("__stub.of('pair').length > 0");
        assert.deepEqual(await calls("pair"), [{ host: "10.0.0.5", code: "1234567890" }]);
        assert.equal((await view()).status, "Pairing…");
    });

    test("scan: busy button, then each outcome, with the button back to idle", async () => {
        const idleText = "🔍 Find devices on my network";
        const previous = [{ host: "10.0.0.9", name: "Old", already_paired: false }];
        const cases = [
            {
                outcome: { ok: [] },
                expect: {
                    heading: [],
                    empty: [
                        "No ZOLT devices found. Make sure the device is on and on the same network, then enter its address below.",
                    ],
                    rows: [],
                },
            },
            {
                outcome: { err: "<i>no</i> interfaces" },
                expect: { heading: [], empty: ["Scan failed: <i>no</i> interfaces"], rows: [] },
            },
            {
                outcome: {
                    ok: [
                        { host: "10.0.0.2", name: MARKUP, already_paired: true },
                        { host: "10.0.0.10", name: "Plain", already_paired: false },
                    ],
                },
                expect: {
                    heading: ["Found on your network — tap to use"],
                    empty: [],
                    rows: [
                        { host: "10.0.0.2", name: MARKUP, tag: "paired" },
                        { host: "10.0.0.10", name: "Plain", tag: null },
                    ],
                },
            },
        ];
        for (const c of cases) {
            await load({ discover_zolt_devices: [{ ok: previous }, { hold: true }] });
            await s.click("#discover-btn");
            await until("document.querySelectorAll('.disc-row').length === 1");
            await s.click("#discover-btn");
            // Scanning: disabled, its busy text and look, and the last result gone.
            const busy = await until(`(() => { const b = document.getElementById('discover-btn');
                return b.disabled && { text: b.textContent, rows: document.getElementById('discovered').childElementCount,
                    cursor: getComputedStyle(b).cursor, opacity: getComputedStyle(b).opacity }; })()`);
            assert.deepEqual(busy, {
                text: "Scanning your network…",
                rows: 0,
                cursor: "progress",
                opacity: "0.6",
            });
            await js("__stub.release('discover_zolt_devices', arguments[0])", c.outcome);
            const got = await until(`(() => { const b = document.getElementById('discover-btn');
                if (b.disabled) return false;
                const box = document.getElementById('discovered');
                return { text: b.textContent,
                    heading: [...box.querySelectorAll('.disc-h')].map(e => e.textContent),
                    empty: [...box.querySelectorAll('.disc-empty')].map(e => e.textContent),
                    injected: box.querySelectorAll('img, i').length,
                    rows: [...box.querySelectorAll('.disc-row')].map(r => ({ host: r.getAttribute('data-host'),
                        name: r.querySelector('.disc-name').textContent,
                        tag: r.querySelector('.disc-tag') ? r.querySelector('.disc-tag').textContent : null })) }; })()`);
            assert.deepEqual(got, { text: idleText, injected: 0, ...c.expect }, JSON.stringify(c.outcome));
        }
        await noProblems();
    });

    test("a discovered row: paired now opens, not paired asks for the code, a failed lookup only focuses", async () => {
        // The rows' tags say the opposite of the lookup at the click: the lookup decides.
        const found = [
            { host: HOST, name: "Tagged", already_paired: true },
            { host: "10.0.0.8", name: "Untagged", already_paired: false },
        ];
        const cases = [
            {
                row: "10.0.0.8",
                lookup: { ok: [{ host: "10.0.0.8", node_name: "N" }] },
                connect: [{ host: "10.0.0.8" }],
                status: "Opening encrypted tunnel…",
                focus: "connect-btn",
            },
            {
                row: HOST,
                lookup: {
                    ok: [
                        { host: ` ${HOST}`, node_name: "N" },
                        { host: `${HOST}0`, node_name: "M" },
                    ],
                },
                connect: [],
                status: `Enter the 10-digit code shown on ${HOST}`,
                focus: "code",
            },
            { row: HOST, lookup: { err: "store unreadable" }, connect: [], status: "Ready.", focus: "code" },
        ];
        for (const c of cases) {
            await load({
                list_nodes: [{ ok: [] }, c.lookup],
                discover_zolt_devices: { ok: found },
                connect: { hold: true },
            });
            await s.click("#discover-btn");
            await until("document.querySelectorAll('.disc-row').length === 2");
            await s.click(`.disc-row[data-host="${c.row}"]`);
            await until("__stub.of('list_nodes').length === 2");
            const label = JSON.stringify(c.lookup);
            if (c.focus === "code") await until("document.activeElement.id === 'code'");
            await statusIs(c.status, "status ");
            assert.deepEqual(await calls("connect"), c.connect, label);
            assert.equal(await js("return document.getElementById('host').value"), c.row, label);
        }
        await noProblems();
    });

    // ---- viewer --------------------------------------------------------------------------------

    test("opening a desktop: each failure's text, and the connection as created", async () => {
        const cases = [
            {
                name: "tunnel refused",
                answers: { connect: { err: "Not paired with that device." } },
                status: "Tunnel failed: Not paired with that device.",
                kind: "err",
            },
            {
                name: "viewer module missing",
                answers: { connect: { ok: URL_WITH_PATH } },
                rfb: "missing",
                status: /^Couldn't load the viewer \(noVNC\): .+/,
                kind: "err",
            },
            {
                name: "RFB throws",
                answers: { connect: { ok: URL_WITH_PATH } },
                failCreate: "bad <url>",
                status: "Viewer error: Error: bad <url>",
                kind: "err",
            },
        ];
        for (const c of cases) {
            await load(
                { list_nodes: { ok: [{ host: HOST, node_name: "Lab Pi" }] }, ...c.answers },
                { rfb: c.rfb || "stub" },
            );
            if (c.failCreate)
                await js(
                    "window.__rfb = { instances: [], keys: [], failCreate: arguments[0] }",
                    c.failCreate,
                );
            await s.click(".saved-go");
            const v = await until(`document.getElementById('status').className === 'status err' && {
                status: document.getElementById('status').textContent,
                pair: !document.getElementById('pair-view').classList.contains('hidden'),
                viewer: !document.getElementById('viewer').classList.contains('hidden') }`);
            if (c.status instanceof RegExp) assert.match(v.status, c.status, c.name);
            else assert.equal(v.status, c.status, c.name);
            assert.deepEqual([v.pair, v.viewer], [true, false], c.name);
        }

        // The opening under way, then the connection as the page makes it.
        await load({ list_nodes: { ok: [{ host: HOST, node_name: "Lab Pi" }] }, connect: { hold: true } });
        await s.click(".saved-go");
        await until("__stub.held('connect') === 1");
        assert.deepEqual(await view(), {
            status: "Opening encrypted tunnel…",
            statusClass: "status ",
            pair: true,
            viewer: false,
        });
        await js("document.getElementById('screen').append(document.createElement('hr'))");
        await js("__stub.release('connect', { ok: arguments[0] })", URL_WITH_PATH);
        await until("window.__rfb && __rfb.instances.length === 1");
        const made = await js(`const r = __rfb.instances[0]; const screen = document.getElementById('screen');
            return { url: r.url, options: r.options, target: r.target === screen, scale: r.scaleViewport,
                resize: r.resizeSession, focus: r.focusOnClick, stale: screen.querySelectorAll('hr').length }`);
        assert.deepEqual(made, {
            url: URL_WITH_PATH,
            options: {},
            target: true,
            scale: true,
            resize: false,
            focus: true,
            stale: 0,
        });
        assert.deepEqual(await calls("connect"), [{ host: HOST }]);
        const v = await view();
        assert.deepEqual([v.pair, v.viewer], [false, true]);
        await noProblems();
    });

    test("the connection's events: what the user reads afterwards", async () => {
        const cases = [
            { events: [["connect"]], status: "", kind: "", viewer: true },
            {
                events: [["connect"], ["disconnect", { clean: true }]],
                status: "Disconnected.",
                kind: "",
                viewer: false,
            },
            {
                events: [["disconnect", { clean: false }]],
                status: "Connection closed by device.",
                kind: "err",
                viewer: false,
            },
            {
                events: [["connect"], ["disconnect", {}]],
                status: "Connection closed by device.",
                kind: "err",
                viewer: false,
            },
            {
                events: [["securityfailure", { status: 1, reason: "<b>Authentication</b> failed" }]],
                status: "Security handshake failed: <b>Authentication</b> failed",
                kind: "err",
                viewer: false,
            },
            {
                events: [["securityfailure", { status: 1 }]],
                status: "Security handshake failed: ",
                kind: "err",
                viewer: false,
            },
            {
                events: [
                    ["securityfailure", { reason: "denied" }],
                    ["disconnect", { clean: false }],
                ],
                status: "Security handshake failed: denied",
                kind: "err",
                viewer: false,
            },
            {
                events: [
                    ["securityfailure", { reason: "denied" }],
                    ["disconnect", { clean: true }],
                ],
                status: "Security handshake failed: denied",
                kind: "err",
                viewer: false,
            },
        ];
        for (const c of cases) {
            await openViewer({ connected: false });
            const listed = (await calls("list_nodes")).length;
            for (const [type, detail] of c.events)
                await js("__rfb.instances[0].fire(arguments[0], arguments[1])", type, detail);
            const label = JSON.stringify(c.events);
            assert.deepEqual(
                await view(),
                { status: c.status, statusClass: `status ${c.kind}`, pair: !c.viewer, viewer: c.viewer },
                label,
            );
            if (!c.viewer) {
                // Back in the pairing view: the connection was ended and the saved list refreshed.
                assert.equal(await js("return __rfb.instances[0].disconnects"), 1, label);
                assert.ok((await calls("list_nodes")).length > listed, label);
            }
        }
        await noProblems();
    });

    test("the bar names the device, or ZOLT device, then the host", async () => {
        const cases = [
            {
                lookup: {
                    ok: [
                        { host: "x", node_name: "Other" },
                        { host: HOST, node_name: MARKUP },
                    ],
                },
                bar: `${MARKUP}  ·  ${HOST}`,
            },
            {
                lookup: { ok: [{ host: HOST.replace("7", "70"), node_name: "Near" }] },
                bar: `ZOLT device  ·  ${HOST}`,
            },
            { lookup: { err: "store unreadable" }, bar: `ZOLT device  ·  ${HOST}` },
        ];
        for (const c of cases) {
            await openViewer({
                answers: { list_nodes: [{ ok: [{ host: HOST, node_name: "Lab Pi" }] }, c.lookup] },
            });
            assert.deepEqual(
                await js(
                    "const b = document.getElementById('bar-node'); return [b.textContent, b.childElementCount]",
                ),
                [c.bar, 0],
                JSON.stringify(c.lookup),
            );
        }
    });

    test("Fit flips scaling of the current connection only; Disconnect returns at once, then says so", async () => {
        await load();
        await js("document.getElementById('fit-btn').click()"); // no connection: nothing happens
        await noProblems();

        await openViewer();
        const scale = () => js("return __rfb.instances.map(r => r.scaleViewport)");
        await s.click("#fit-btn");
        assert.deepEqual(await scale(), [false]);
        await s.click("#fit-btn");
        await s.click("#fit-btn");
        assert.deepEqual(await scale(), [false]);

        await s.click("#disconnect-btn");
        assert.deepEqual(await view(), { status: "", statusClass: "status ", pair: true, viewer: false });
        assert.equal(await js("return __rfb.instances[0].disconnects"), 1);
        await js("__rfb.instances[0].fire('disconnect', { clean: true })");
        assert.deepEqual(await view(), {
            status: "Disconnected.",
            statusClass: "status ",
            pair: true,
            viewer: false,
        });

        // A new connection starts scaled to fit again.
        await s.click(".saved-go");
        await until("__rfb.instances.length === 2");
        assert.deepEqual(await scale(), [false, true]);
        await noProblems();
    });

    test("overlapping openings: the newest one wins and a replaced connection changes nothing", async () => {
        // Two openings under way (a double click): whatever the first one's tunnel answers, only the
        // second creates a connection, and the status stays the second one's.
        for (const first of [{ err: "first one failed" }, { ok: "ws://127.0.0.1:1/a" }]) {
            await load({
                list_nodes: {
                    ok: [
                        { host: HOST, node_name: "Lab Pi" },
                        { host: "10.0.0.8", node_name: "B" },
                    ],
                },
                connect: { hold: true },
            });
            await s.click(`.saved-go[data-host="${HOST}"]`);
            await s.click('.saved-go[data-host="10.0.0.8"]');
            await until("__stub.held('connect') === 2");
            await js("__stub.release('connect', arguments[0])", first);
            await js("__stub.release('connect', { ok: 'ws://127.0.0.1:2/b' })");
            await until("window.__rfb && __rfb.instances.length > 0");
            const label = JSON.stringify(first);
            assert.deepEqual(await js("return __rfb.instances.map(r => r.url)"), ["ws://127.0.0.1:2/b"], label);
            assert.equal(await js("return document.getElementById('bar-node').textContent"), "B  ·  10.0.0.8");
            assert.equal((await view()).status, "Opening encrypted tunnel…", label);
        }

        // A connection shown, then a newer opening (a pairing that finished late) replaces it.
        await openViewer({
            answers: {
                pair: { ok: { host: "10.0.0.8", node_name: "B" } },
                connect: [{ ok: URL_WITH_PATH }, { ok: "ws://127.0.0.1:2/b" }],
            },
        });
        await js(`document.getElementById('host').value = '10.0.0.8'; document.getElementById('code').value = '1234';
            document.getElementById('connect-btn').click()`);
        await until("__rfb.instances.length === 2");
        assert.equal(await js("return __rfb.instances[0].disconnects"), 1);
        assert.equal(await js("return document.querySelectorAll('#screen canvas').length"), 1);
        const before = await view();
        for (const [type, detail] of [
            ["disconnect", { clean: false }],
            ["securityfailure", { reason: "old" }],
            ["connect"],
        ]) {
            await js("__rfb.instances[0].fire(arguments[0], arguments[1])", type, detail);
        }
        assert.deepEqual(await view(), before);
        assert.deepEqual(before, {
            status: "Opening encrypted tunnel…",
            statusClass: "status ",
            pair: false,
            viewer: true,
        });
        await js("__rfb.instances[1].fire('connect')");
        await statusIs("", "status ");

        // The connection that Disconnect closed keeps the status line until a new opening starts.
        await s.click("#disconnect-btn");
        await s.click(`.saved-go[data-host="${HOST}"]`);
        await until("__rfb.instances.length === 3");
        await js("__rfb.instances[1].fire('disconnect', { clean: true })");
        assert.deepEqual(await view(), {
            status: "Opening encrypted tunnel…",
            statusClass: "status ",
            pair: false,
            viewer: true,
        });
        await noProblems();
    });

    test(
        "the real noVNC module is loaded under the page's policy and given the tunnel address unchanged",
        { skip: existsSync(join(NOVNC_DIR, "core/rfb.js")) ? false : `noVNC not found at ${NOVNC_DIR}` },
        async () => {
            const url = `ws://127.0.0.1:${page.port}/tunnel/a1b2c3`;
            await load(
                { list_nodes: { ok: [{ host: HOST, node_name: "Lab Pi" }] }, connect: { ok: url } },
                { rfb: "real" },
            );
            const upgrades = page.upgrades.length;
            await s.click(".saved-go");
            // The loopback endpoint drops the WebSocket before any VNC handshake: a failed connection.
            await statusIs("Connection closed by device.", "status err");
            assert.deepEqual(page.upgrades.slice(upgrades), ["/tunnel/a1b2c3"]);
            await noProblems();
        },
    );

    // ---- keys ----------------------------------------------------------------------------------

    test("keys: field edits and the key events they send", async () => {
        const BS = "ff08 Backspace";
        const CTRL = ["ffe3 ControlLeft down", "ffe3 ControlLeft up"];
        const repeat = (n, x) => Array(n).fill(x);
        const letters = (n) => "abcdefghij".repeat(10).slice(0, n);
        // Steps: {type} real key presses, {paste} one inserted text, {key} a key-row button,
        // {back: n} real Backspaces, {selectAll} Ctrl+A, {drop} Disconnect, {edit} a scripted edit.
        const cases = [
            { name: "a letter", steps: [{ type: "a" }], keys: ["61"] },
            { name: "Latin-1", steps: [{ type: "é" }], keys: ["e9"] },
            { name: "beyond Latin-1", steps: [{ type: "€" }], keys: ["10020ac"] },
            {
                name: "astral and its removal",
                steps: [{ type: "😀" }, { back: 1 }],
                keys: ["101f600", BS],
                length: 100,
            },
            {
                name: "paste with a line break",
                steps: [{ paste: "ab\nc" }],
                keys: ["61", "62", "ff0d Enter", "63"],
            },
            { name: "a tab inside pasted text", steps: [{ paste: "a\tb" }], keys: ["61", "1000009", "62"] },
            {
                name: "the key row",
                steps: ["esc", "tab", "left", "up", "down", "right"].map((key) => ({ key })),
                keys: [
                    "ff1b Escape",
                    "ff09 Tab",
                    "ff51 ArrowLeft",
                    "ff52 ArrowUp",
                    "ff54 ArrowDown",
                    "ff53 ArrowRight",
                ],
            },
            {
                name: "Ctrl armed for c",
                steps: [{ key: "ctrl" }, { type: "c" }],
                keys: [CTRL[0], "63", CTRL[1]],
                lit: false,
            },
            {
                name: "Ctrl armed for a row key",
                steps: [{ key: "ctrl" }, { key: "esc" }],
                keys: [CTRL[0], "ff1b Escape", CTRL[1]],
                lit: false,
            },
            {
                name: "Ctrl stays armed over BackSpace",
                steps: [{ key: "ctrl" }, { back: 1 }],
                keys: [BS],
                lit: true,
            },
            {
                name: "Ctrl twice",
                steps: [{ key: "ctrl" }, { key: "ctrl" }, { type: "c" }],
                keys: ["63"],
                lit: false,
            },
            { name: "90 BackSpaces", steps: [{ back: 90 }], keys: repeat(90, BS), length: 10 },
            { name: "91 BackSpaces", steps: [{ back: 91 }], keys: repeat(91, BS), length: 100 },
            {
                name: "80 characters",
                steps: [{ type: letters(80) }],
                keys: [...letters(80)].map((c) => c.charCodeAt(0).toString(16)),
                length: 180,
            },
            {
                name: "81 characters",
                steps: [{ type: letters(81) }],
                keys: [...letters(81)].map((c) => c.charCodeAt(0).toString(16)),
                length: 100,
            },
            {
                name: "select all, then type",
                steps: [{ type: "ab" }, { selectAll: true }, { type: "x" }],
                keys: ["61", "62", ...repeat(102, BS), "78"],
                length: 100,
            },
            {
                name: "input without a connection",
                steps: [{ drop: true }, { edit: "q" }, { reopen: true }, { edit: "qz" }],
                keys: ["71", "7a"],
            },
        ];
        for (const c of cases) {
            await openViewer();
            await s.click("#kb-btn");
            await until("document.activeElement.id === 'kbinput'");
            for (const step of c.steps) {
                if (step.type) await s.keys(step.type);
                else if (step.paste)
                    await js("document.execCommand('insertText', false, arguments[0])", step.paste);
                else if (step.key) await s.click(`.kbk[data-k="${step.key}"]`);
                else if (step.back) await s.keys(KEY.Backspace.repeat(step.back));
                else if (step.selectAll) await s.chord(KEY.Control, "a");
                else if (step.drop) await s.click("#disconnect-btn");
                else if (step.reopen) {
                    await s.click(".saved-go");
                    await until("__rfb.instances.length === 2");
                } else if (step.edit !== undefined) {
                    // The field is out of view here: its value is set and its input event raised directly.
                    await js(
                        `const f = document.getElementById('kbinput'); f.value = f.value.replace(/[^\\u00a0]+$/, '') + arguments[0];
                        f.dispatchEvent(new Event('input'))`,
                        step.edit,
                    );
                }
            }
            const label = c.name;
            assert.deepEqual(await keysSent(), c.keys, label);
            const field = await js(`return { length: document.getElementById('kbinput').value.length,
                focused: document.activeElement.id, lit: document.getElementById('kbk-ctrl').classList.contains('on') }`);
            if (c.length !== undefined) assert.equal(field.length, c.length, label);
            if (c.lit !== undefined) assert.equal(field.lit, c.lit, label);
            if (!c.steps.some((st) => st.drop))
                assert.equal(field.focused, "kbinput", `${label}: focus stays in the field`);
        }
        await noProblems();
    });

    test("Keys shows and hides the key row; leaving the viewer hides it and disarms Ctrl", async () => {
        await openViewer();
        const kb = () =>
            js(`return { row: !document.getElementById('kbspecial').classList.contains('hidden'),
            focused: document.activeElement.id === 'kbinput', lit: document.getElementById('kbk-ctrl').classList.contains('on'),
            field: document.getElementById('kbinput').value }`);
        await s.click("#kb-btn");
        assert.deepEqual(await kb(), { row: true, focused: true, lit: false, field: "\u00a0".repeat(100) });
        await s.click("#kb-btn");
        const hidden = await kb();
        assert.deepEqual([hidden.row, hidden.focused], [false, false]);
        await s.click("#kb-btn");
        await s.click('.kbk[data-k="ctrl"]');
        assert.equal((await kb()).lit, true);
        await s.click("#disconnect-btn");
        const left = await kb();
        assert.deepEqual([left.row, left.focused, left.lit], [false, false, false]);
    });

    // ---- file panel ----------------------------------------------------------------------------

    const listing = (path, parent, entries) => ({ ok: { path, parent, entries } });
    const rowsOf = () =>
        js(`return [...document.querySelectorAll('#files-list .frow')].map(r => {
        const dir = r.querySelector('.fname.dir'), file = r.querySelector('span.fname'), dl = r.querySelector('.fdl');
        if (dir) return { dir: dir.getAttribute('data-dir'), text: dir.textContent };
        if (file) return { file: dl.getAttribute('data-file'), text: file.textContent, size: file.querySelector('small').textContent, button: dl.textContent };
        return { text: r.textContent };
    })`);
    const panel = () =>
        js(`return { shown: !document.getElementById('files').classList.contains('hidden'),
        path: document.getElementById('files-path').textContent,
        status: document.getElementById('files-status').textContent,
        statusClass: document.getElementById('files-status').className }`);
    const panelStatus = (text, cls) =>
        until(
            "document.getElementById('files-status').textContent === args[0] && document.getElementById('files-status').className === args[1]",
            text,
            cls,
        );

    async function openPanel(fsList, answers = {}) {
        await openViewer({ answers: { fs_list: fsList, ...answers } });
        await s.click("#files-btn");
        await until("__stub.of('fs_list').length === 1");
    }

    test("sizes: bytes, KB without decimals, MB with one, halves up, no larger unit", async () => {
        const cases = [
            [0, "0 B"],
            [1023, "1023 B"],
            [1024, "1 KB"],
            [1536, "2 KB"],
            [2560, "3 KB"],
            [1048575, "1024 KB"],
            [1048576, "1.0 MB"],
            [1310720, "1.3 MB"],
            [5 * 1024 ** 3, "5120.0 MB"],
        ];
        await openPanel(
            listing(
                "/s",
                "/",
                cases.map(([size], i) => ({ name: `f${i}`, is_dir: false, size })),
            ),
        );
        await panelStatus("", "files-status ");
        assert.deepEqual(
            (await rowsOf()).map((r) => r.size),
            cases.map(([, text]) => text),
        );
    });

    test("listing: folder and file rows as text, children joined unchanged, empty folder", async () => {
        const cases = [
            {
                list: listing("/data/", "/", [
                    { name: MARKUP, is_dir: true, size: 0 },
                    { name: "a&b.txt", is_dir: false, size: 2048 },
                ]),
                path: "/data/",
                rows: [
                    { dir: `/data//${MARKUP}`, text: `📁 ${MARKUP}` },
                    { file: "/data//a&b.txt", text: "📄 a&b.txt 2 KB", size: "2 KB", button: "Download" },
                ],
            },
            { list: listing("/empty", "/", []), path: "/empty", rows: [{ text: "empty folder" }] },
        ];
        for (const c of cases) {
            await openPanel(c.list);
            await panelStatus("", "files-status ");
            assert.deepEqual(await calls("fs_list"), [{ host: HOST, path: "" }]);
            assert.deepEqual(await rowsOf(), c.rows);
            assert.equal(await js("return document.querySelectorAll('#files-list img').length"), 0);
            assert.deepEqual(await panel(), {
                shown: true,
                path: c.path,
                status: "",
                statusClass: "files-status ",
            });
            // A folder row lists its child path.
            const folder = c.rows.find((r) => r.dir);
            if (folder) {
                await s.click(".fname.dir");
                await until("__stub.of('fs_list').length === 2");
                assert.deepEqual((await calls("fs_list"))[1], { host: HOST, path: folder.dir });
            }
        }
    });

    test("Up lists the parent, or the empty path when there is none; a failed listing keeps the last one", async () => {
        // A root folder's listing names no parent (null, or the member left out) and is still shown.
        const cases = [
            { parent: "/home", up: "/home" },
            { parent: "", up: "" },
            { parent: null, up: "" },
            { parent: undefined, up: "" },
        ];
        for (const c of cases) {
            await openPanel([
                listing("/home/pi", c.parent, [{ name: "x", is_dir: true }]),
                { err: "error sending request for url (https://10.0.0.7:7900/fs/list)" },
            ]);
            await panelStatus("", "files-status ");
            await s.click("#files-up");
            await panelStatus(
                "error sending request for url (https://10.0.0.7:7900/fs/list)",
                "files-status err",
            );
            assert.deepEqual(
                (await calls("fs_list")).map((a) => a.path),
                ["", c.up],
            );
            assert.deepEqual(await rowsOf(), [{ dir: "/home/pi/x", text: "📁 x" }]);
            assert.equal((await panel()).path, "/home/pi");
        }
    });

    test("a listing of another shape: a clear text in the panel's status line, the last listing kept", async () => {
        const good = listing("/home", "/", [{ name: "keep.txt", is_dir: false, size: 1 }]);
        const cases = [
            { answer: { ok: [] }, text: "The device sent no folder listing." },
            {
                answer: { ok: { parent: "/", entries: [] } },
                text: "The device's folder listing has no path.",
            },
            {
                answer: { ok: { path: "/x", parent: 7, entries: [] } },
                text: "The device's folder listing names its parent folder with no path.",
            },
            {
                answer: { ok: { path: "/x", parent: "/" } },
                text: "The device's folder listing has no entries.",
            },
            {
                answer: { ok: { path: "/x", parent: "/", entries: [{ is_dir: false, size: 1 }] } },
                text: "The device's folder listing has an entry without a name.",
            },
            {
                answer: {
                    ok: {
                        path: "/x",
                        parent: "/",
                        entries: [{ name: "<b>f</b>", is_dir: false, size: "12" }],
                    },
                },
                text: "The device's folder listing gives no size for <b>f</b>.",
            },
            {
                answer: { ok: { path: "/x", parent: "/", entries: [{ name: "f", is_dir: false }] } },
                text: "The device's folder listing gives no size for f.",
            },
        ];
        for (const c of cases) {
            await openPanel([good, c.answer]);
            await panelStatus("", "files-status ");
            await s.click("#files-up");
            await panelStatus(c.text, "files-status err");
            assert.deepEqual(await rowsOf(), [
                { file: "/home/keep.txt", text: "📄 keep.txt 1 B", size: "1 B", button: "Download" },
            ]);
            assert.equal((await panel()).path, "/home");
        }
        await noProblems();
    });

    test("download: the saved path or the error, the listing left alone", async () => {
        const cases = [
            {
                answer: { ok: "/root/Downloads/a&b (1).txt" },
                status: "Saved to /root/Downloads/a&b (1).txt",
                kind: "ok",
            },
            {
                answer: { err: "Not paired with that device." },
                status: "Not paired with that device.",
                kind: "err",
            },
        ];
        for (const c of cases) {
            await openPanel(listing("/d", "/", [{ name: "a&b.txt", is_dir: false, size: 5 }]), {
                fs_download: { hold: true },
            });
            await panelStatus("", "files-status ");
            await s.click(".fdl");
            await panelStatus("Downloading…", "files-status ");
            await js("__stub.release('fs_download', arguments[0])", c.answer);
            await panelStatus(c.status, `files-status ${c.kind}`);
            assert.deepEqual(await calls("fs_download"), [{ host: HOST, remotePath: "/d/a&b.txt" }]);
            assert.equal((await calls("fs_list")).length, 1);
        }
    });

    test("upload: the picker's answers, the upload's outcomes and the messages", async () => {
        const dir = listing("/up", "/", [{ name: "old", is_dir: false, size: 1 }]);
        const relisted = listing("/up", "/", [
            { name: "old", is_dir: false, size: 1 },
            { name: "a b.txt", is_dir: false, size: 3 },
        ]);
        const cases = [
            {
                name: "one path",
                dialog: { ok: "/tmp/a b.txt" },
                upload: { ok: "Uploaded a b.txt" },
                relist: relisted,
                sent: "/tmp/a b.txt",
                status: "Uploaded a b.txt → /up",
                kind: "ok",
                rows: 2,
            },
            {
                name: "a list of paths",
                dialog: { ok: ["/tmp/first", "/tmp/second"] },
                upload: { ok: "Uploaded first" },
                relist: relisted,
                sent: "/tmp/first",
                status: "Uploaded first → /up",
                kind: "ok",
                rows: 2,
            },
            { name: "cancelled", dialog: { ok: null }, status: "", kind: "", rows: 1 },
            {
                name: "picker fails",
                dialog: { err: "dialog <denied>" },
                status: "File picker error: dialog <denied>",
                kind: "err",
                rows: 1,
            },
            {
                name: "upload fails",
                dialog: { ok: "/tmp/x" },
                upload: { err: "error decoding response body" },
                sent: "/tmp/x",
                status: "error decoding response body",
                kind: "err",
                rows: 1,
            },
            {
                name: "relisting fails",
                dialog: { ok: "/tmp/x" },
                upload: { ok: "Uploaded x" },
                relist: { err: "gone" },
                sent: "/tmp/x",
                status: "gone",
                kind: "err",
                rows: 1,
            },
        ];
        for (const c of cases) {
            await openPanel([dir, c.relist || dir], {
                "dialog.open": c.dialog,
                fs_upload: c.upload || { hold: true },
            });
            await panelStatus("", "files-status ");
            await s.click("#files-upload");
            await until("__stub.of('dialog.open').length === 1");
            if (c.sent) await until("__stub.of('fs_upload').length === 1");
            if (c.relist) await until("__stub.of('fs_list').length === 2");
            await panelStatus(c.status, `files-status ${c.kind}`);
            const label = c.name;
            assert.deepEqual(await calls("dialog.open"), [{ multiple: false, directory: false }], label);
            assert.deepEqual(
                await calls("fs_upload"),
                c.sent ? [{ host: HOST, remoteDir: "/up", localPath: c.sent }] : [],
                label,
            );
            assert.deepEqual(
                (await calls("fs_list")).map((a) => a.path),
                c.relist ? ["", "/up"] : [""],
                label,
            );
            assert.equal((await rowsOf()).length, c.rows, label);
        }
        await noProblems();
    });

    test("the panel stays open over the next desktop with its listing; Files starts again, Close hides", async () => {
        await load();
        await js("document.getElementById('files-btn').click()"); // no desktop opened yet: nothing
        assert.equal((await panel()).shown, false);
        assert.deepEqual(await calls("fs_list"), []);

        await openPanel([listing("/a", "/", [{ name: "one", is_dir: true }]), listing("/b", "/", [])]);
        await panelStatus("", "files-status ");
        // The panel covers the bar: the viewer ends from the device's side.
        await js("__rfb.instances[0].fire('disconnect', { clean: true })");
        await s.click(".saved-go");
        await until("__rfb.instances.length === 2");
        assert.deepEqual(await panel(), {
            shown: true,
            path: "/a",
            status: "",
            statusClass: "files-status ",
        });
        assert.deepEqual(await rowsOf(), [{ dir: "/a/one", text: "📁 one" }]);
        assert.equal((await calls("fs_list")).length, 1);
        // The panel covers the bar, Files included: Close first, then Files lists from the start again.
        await s.click("#files-close");
        assert.equal((await panel()).shown, false);
        await s.click("#files-btn");
        await until("document.getElementById('files-path').textContent === '/b'");
        assert.deepEqual(
            (await calls("fs_list")).map((a) => a.path),
            ["", ""],
        );
        assert.equal((await panel()).shown, true);
    });

    // ---- look ----------------------------------------------------------------------------------

    test("screenshots of both views, and the styles where a mistake would show", async () => {
        await load({
            list_nodes: {
                ok: [
                    { host: "192.168.1.11", node_name: "Living-room Pi" },
                    { host: "192.168.1.40", node_name: "Workshop" },
                ],
            },
            discover_zolt_devices: {
                ok: [
                    { host: "192.168.1.11", name: "Living-room Pi", already_paired: true },
                    { host: "192.168.1.52", name: "ZOLT-7F21", already_paired: false },
                ],
            },
        });
        await s.click("#discover-btn");
        await until("document.querySelectorAll('.disc-row').length === 2");
        await js("document.getElementById('host').value = '192.168.1.52'");
        const look = await js(`const st = (sel) => getComputedStyle(document.querySelector(sel));
            const status = document.getElementById('status');
            const colour = (cls) => { status.className = 'status ' + cls; return getComputedStyle(status).color; };
            const out = { card: st('.card').width, plain: colour(''), ok: colour('ok'), err: colour('err'),
                viewer: st('#viewer').display, files: st('#files').display, keyRow: st('#kbspecial').display,
                field: [st('#kbinput').opacity, st('#kbinput').position], tag: st('.disc-tag').color };
            status.className = 'status '; return out;`);
        assert.deepEqual(look, {
            card: "420px",
            plain: "rgb(154, 154, 172)",
            ok: "rgb(31, 227, 200)",
            err: "rgb(255, 91, 110)",
            viewer: "none",
            files: "none",
            keyRow: "none",
            field: ["0", "fixed"],
            tag: "rgb(31, 227, 200)",
        });
        await s.screenshot(join(ARTEFACTS, "pairing-view.png"));

        await openViewer({
            answers: {
                fs_list: listing("/home/pi", "/home", [
                    { name: "Documents", is_dir: true, size: 4096 },
                    { name: "photo.jpg", is_dir: false, size: 1310720 },
                    { name: "notes.txt", is_dir: false, size: 1536 },
                ]),
                fs_download: { ok: "/root/Downloads/notes.txt" },
            },
        });
        await s.click("#kb-btn");
        await s.click('.kbk[data-k="ctrl"]');
        // The viewer bar: its own background, the buttons pushed to the right.
        const viewerBar = await js(`const bar = document.querySelector('.bar');
            return [getComputedStyle(bar).backgroundColor,
                bar.getBoundingClientRect().right - document.getElementById('disconnect-btn').getBoundingClientRect().right <= 12]`);
        assert.deepEqual(viewerBar, ["rgb(20, 20, 28)", true]);
        const lit = await js(
            "const k = getComputedStyle(document.getElementById('kbk-ctrl')); return [k.backgroundColor, k.color]",
        );
        assert.deepEqual(lit, ["rgb(138, 43, 226)", "rgb(255, 255, 255)"]);
        await s.screenshot(join(ARTEFACTS, "viewer-keys.png"));
        await s.click("#files-btn");
        await panelStatus("", "files-status ");
        await s.click('.fdl[data-file="/home/pi/notes.txt"]');
        await panelStatus("Saved to /root/Downloads/notes.txt", "files-status ok");
        const files = await js(`const f = getComputedStyle(document.getElementById('files'));
            const v = document.getElementById('viewer').getBoundingClientRect(), r = document.getElementById('files').getBoundingClientRect();
            const bar = document.querySelector('.files-bar'), close = document.getElementById('files-close');
            return { display: f.display, z: f.zIndex, covers: r.top === v.top && r.height === v.height,
                status: getComputedStyle(document.getElementById('files-status')).color,
                bar: getComputedStyle(bar).backgroundColor,
                closeAtRight: bar.getBoundingClientRect().right - close.getBoundingClientRect().right <= 12 }`);
        assert.deepEqual(files, {
            display: "flex",
            z: "5",
            covers: true,
            status: "rgb(31, 227, 200)",
            bar: "rgb(20, 20, 28)",
            closeAtRight: true,
        });
        await s.screenshot(join(ARTEFACTS, "viewer-files.png"));
        await noProblems();
    });
});
