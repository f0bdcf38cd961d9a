// The page's script: the pairing view, the desktop viewer with its on-screen keys, and the file panel.
// It runs on the page's one event thread. It reaches the back end only through the shell's global
// `window.zozide` (`invoke` for the eight commands, `dialog.open` for the file-open dialog) and loads
// the VNC client on the first opening of a desktop. Every text that comes from a device, the back end
// or the user's files goes into the page as text (textContent, setAttribute), never as markup.

// ---- Module state ------------------------------------------------------------------------------

let rfb = null; // the viewer's current VNC connection
let RFBClass = null; // the VNC client class once its module has loaded
let currentHost = null; // the host whose desktop was opened last
let currentPath = ""; // the remote folder of the last file listing

// Overlapping openings: only the newest opening may go on to show a desktop. A connection that
// Disconnect (or the end of the viewer) is closing keeps the status line until it reports its end;
// the events of any other connection that is no longer `rfb` change nothing.
let openingSeq = 0;
let closingRfb = null;
const failedSecurity = new WeakSet();

// On-screen keyboard.
const KB_PAD = "\u00a0".repeat(100);
let kbLast = "";
let ctrlSticky = false;

// ---- Shared helpers ----------------------------------------------------------------------------

const $ = (id) => document.getElementById(id);

// Always a promise, also when the bridge is missing: the failure then shows where the answer would.
async function invoke(cmd, args) {
    return window.zozide.invoke(cmd, args);
}

const errorText = (e) => String(e);

function setStatus(msg, kind = "") {
    const line = $("status");
    if (!line) return;
    line.textContent = msg;
    line.className = "status " + kind;
}

function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
}

// ---- Pairing view ------------------------------------------------------------------------------

async function refreshSaved() {
    let nodes;
    try {
        nodes = await invoke("list_nodes");
    } catch {
        nodes = [];
    }
    const box = $("saved");
    if (!box) return;
    if (!Array.isArray(nodes) || nodes.length === 0) {
        box.replaceChildren();
        return;
    }
    const rows = [el("div", "saved-h", "Paired devices")];
    for (const node of nodes) {
        const host = node.host;
        const go = el("button", "saved-go", node.node_name);
        go.setAttribute("data-host", host);
        go.append(el("small", "", host));
        go.addEventListener("click", () => openDesktop(host));
        const forget = el("button", "saved-x", "✕");
        forget.setAttribute("data-forget", host);
        forget.setAttribute("title", "Forget");
        forget.addEventListener("click", async () => {
            try {
                await invoke("forget", { host });
            } catch {
                return;
            }
            refreshSaved();
        });
        const row = el("div", "saved-row");
        row.append(go, forget);
        rows.push(row);
    }
    box.replaceChildren(...rows);
}

const NO_DEVICES =
    "No ZOLT devices found. Make sure the device is on and on the same network, then enter its address below.";

async function discoverDevices() {
    const box = $("discovered");
    if (!box) return;
    const btn = $("discover-btn");
    const idle = () => {
        if (!btn) return;
        btn.disabled = false;
        btn.textContent = "🔍 Find devices on my network";
    };
    if (btn) {
        btn.disabled = true;
        btn.textContent = "Scanning your network…";
    }
    box.replaceChildren();
    let devices;
    try {
        devices = await invoke("discover_zolt_devices");
    } catch (e) {
        box.replaceChildren(el("div", "disc-empty", `Scan failed: ${errorText(e)}`));
        idle();
        return;
    }
    if (!Array.isArray(devices) || devices.length === 0) {
        box.replaceChildren(el("div", "disc-empty", NO_DEVICES));
    } else {
        const rows = [el("div", "disc-h", "Found on your network — tap to use")];
        for (const device of devices) {
            const row = el("button", "disc-row");
            row.setAttribute("data-host", device.host);
            row.append(el("span", "disc-name", device.name));
            if (device.already_paired === true) row.append(el("small", "disc-tag", "paired"));
            row.addEventListener("click", () => chooseDiscovered(device.host));
            rows.push(row);
        }
        box.replaceChildren(...rows);
    }
    idle();
}

// Paired or not is asked afresh at the click; the row's tag plays no part.
async function chooseDiscovered(host) {
    const hostField = $("host");
    if (hostField) hostField.value = host;
    let nodes;
    try {
        nodes = await invoke("list_nodes");
    } catch {
        $("code")?.focus();
        return;
    }
    if (Array.isArray(nodes) && nodes.some((n) => n && n.host === host)) {
        openDesktop(host);
        return;
    }
    $("code")?.focus();
    setStatus(`Enter the 10-digit code shown on ${host}`);
}

async function pairAndConnect() {
    const host = ($("host")?.value ?? "").trim();
    const code = ($("code")?.value ?? "").trim();
    if (host === "" || code.length < 4) {
        setStatus("Enter the device address and the 10-digit code.", "err");
        return;
    }
    setStatus("Pairing…");
    let info;
    try {
        info = await invoke("pair", { host, code });
    } catch (e) {
        setStatus(`Pairing failed: ${errorText(e)}`, "err");
        return;
    }
    setStatus(`Paired with ${info?.node_name}. Opening desktop…`, "ok");
    await refreshSaved();
    openDesktop(host);
}

// ---- Desktop viewer ----------------------------------------------------------------------------

async function loadRFB() {
    if (RFBClass) return RFBClass;
    const mod = await import("./novnc/core/rfb.js");
    RFBClass = mod.default;
    return RFBClass;
}

function endConnection(conn) {
    try {
        conn.disconnect();
    } catch {
        // Already ending; nothing more to do.
    }
}

async function openDesktop(host) {
    const seq = ++openingSeq;
    closingRfb = null; // the new opening's texts take over the status line
    currentHost = host;
    setStatus("Opening encrypted tunnel…");

    let url;
    try {
        url = await invoke("connect", { host });
    } catch (e) {
        if (seq === openingSeq) setStatus(`Tunnel failed: ${errorText(e)}`, "err");
        return;
    }
    if (seq !== openingSeq) return;

    let RFB;
    try {
        RFB = await loadRFB();
    } catch (e) {
        if (seq === openingSeq) setStatus(`Couldn't load the viewer (noVNC): ${errorText(e)}`, "err");
        return;
    }
    if (seq !== openingSeq) return;

    let nodes;
    try {
        nodes = await invoke("list_nodes");
    } catch {
        nodes = [];
    }
    if (seq !== openingSeq) return;
    const match = Array.isArray(nodes) ? nodes.find((n) => n && n.host === host) : undefined;
    const barNode = $("bar-node");
    if (barNode) barNode.textContent = `${match ? match.node_name : "ZOLT device"}  ·  ${host}`;

    // A connection still shown (an earlier opening that finished) is ended before its screen goes.
    if (rfb) {
        const old = rfb;
        rfb = null;
        endConnection(old);
    }
    $("pair-view")?.classList.add("hidden");
    $("viewer")?.classList.remove("hidden");
    const screen = $("screen");
    screen?.replaceChildren();

    let conn = null;
    try {
        conn = new RFB(screen, url, {});
        conn.scaleViewport = true;
        conn.resizeSession = false;
        conn.focusOnClick = true;
        watchConnection(conn);
        rfb = conn;
    } catch (e) {
        if (conn) endConnection(conn);
        backToPair();
        setStatus(`Viewer error: ${errorText(e)}`, "err");
    }
}

function watchConnection(conn) {
    const speaks = () => conn === rfb || conn === closingRfb;
    conn.addEventListener("connect", () => {
        if (conn === rfb) setStatus("");
    });
    conn.addEventListener("disconnect", (e) => {
        if (!speaks()) return;
        if (conn === rfb) backToPair();
        closingRfb = null;
        if (failedSecurity.has(conn)) return; // the security failure's text stays
        if (e.detail && e.detail.clean) setStatus("Disconnected.");
        else setStatus("Connection closed by device.", "err");
    });
    conn.addEventListener("securityfailure", (e) => {
        if (!speaks()) return;
        failedSecurity.add(conn);
        if (conn === rfb) backToPair();
        const reason = e.detail?.reason;
        setStatus(`Security handshake failed: ${reason ?? ""}`, "err");
    });
}

function backToPair() {
    showKeyboard(false);
    if (rfb) {
        const conn = rfb;
        rfb = null;
        closingRfb = conn;
        endConnection(conn);
    }
    $("viewer")?.classList.add("hidden");
    $("pair-view")?.classList.remove("hidden");
    refreshSaved();
}

function toggleFit() {
    if (rfb) rfb.scaleViewport = !rfb.scaleViewport;
}

// ---- On-screen keyboard ------------------------------------------------------------------------

// The hidden field holds padding so that a Backspace at the visible start still removes a character
// the script can see; it is refilled whenever an input leaves it too short or too long.
function kbReset() {
    const field = $("kbinput");
    if (!field) return;
    field.value = KB_PAD;
    try {
        field.selectionStart = field.selectionEnd = KB_PAD.length;
    } catch {
        // Not selectable right now; the next input is diffed all the same.
    }
    kbLast = KB_PAD;
}

function uniToKeysym(cp) {
    return cp >= 0x20 && cp <= 0xff ? cp : 0x01000000 | cp;
}

function kbSend(keysym, code) {
    if (!rfb) return;
    if (ctrlSticky) {
        rfb.sendKey(0xffe3, "ControlLeft", true);
        rfb.sendKey(keysym, code);
        rfb.sendKey(0xffe3, "ControlLeft", false);
        ctrlSticky = false;
        syncCtrl();
    } else {
        rfb.sendKey(keysym, code);
    }
}

function onKbInput() {
    if (!rfb) return;
    const field = $("kbinput");
    if (!field) return;
    const now = field.value;
    const oldChars = Array.from(kbLast);
    const newChars = Array.from(now);
    let same = 0;
    while (same < oldChars.length && same < newChars.length && oldChars[same] === newChars[same]) same++;
    for (let i = same; i < oldChars.length; i++) rfb.sendKey(0xff08, "Backspace");
    for (let i = same; i < newChars.length; i++) {
        const ch = newChars[i];
        if (ch === "\n" || ch === "\r") kbSend(0xff0d, "Enter");
        else kbSend(uniToKeysym(ch.codePointAt(0)), null);
    }
    if (now.length < 10 || now.length > 180) kbReset();
    else kbLast = now;
}

function syncCtrl() {
    $("kbk-ctrl")?.classList.toggle("on", ctrlSticky);
}

const SPECIAL_KEYS = {
    esc: [0xff1b, "Escape"],
    tab: [0xff09, "Tab"],
    up: [0xff52, "ArrowUp"],
    down: [0xff54, "ArrowDown"],
    left: [0xff51, "ArrowLeft"],
    right: [0xff53, "ArrowRight"],
};

function kbSpecial(k) {
    if (k === "ctrl") {
        ctrlSticky = !ctrlSticky;
        syncCtrl();
        return;
    }
    if (Object.hasOwn(SPECIAL_KEYS, k)) kbSend(...SPECIAL_KEYS[k]);
}

function showKeyboard(on) {
    const field = $("kbinput");
    if (!field) return;
    if (on) {
        // The field is rendered only while the key row shows (see styles.css): show the row first.
        $("kbspecial")?.classList.remove("hidden");
        kbReset();
        field.focus();
    } else {
        field.blur();
        $("kbspecial")?.classList.add("hidden");
        ctrlSticky = false;
        syncCtrl();
    }
}

function toggleKeyboard() {
    showKeyboard(document.activeElement !== $("kbinput"));
}

// ---- File panel --------------------------------------------------------------------------------

function fileStatus(msg, kind = "") {
    const status = $("files-status");
    if (!status) return;
    status.textContent = msg;
    status.className = "files-status " + kind;
}

function fmtSize(n) {
    if (n < 1024) return `${n} B`;
    if (n < 1048576) return `${(n / 1024).toFixed(0)} KB`;
    return `${(n / 1048576).toFixed(1)} MB`;
}

// The listing is the device's JSON passed through unexamined; what the panel needs is checked here
// so that a listing of another shape gives a clear text in place of a broken panel. A `parent` that
// is null or missing is a folder without one (a device's root): it is shown, and Up lists the empty path.
function listingProblem(listing) {
    if (listing === null || typeof listing !== "object" || Array.isArray(listing))
        return "The device sent no folder listing.";
    if (typeof listing.path !== "string") return "The device's folder listing has no path.";
    if (listing.parent != null && typeof listing.parent !== "string")
        return "The device's folder listing names its parent folder with no path.";
    if (!Array.isArray(listing.entries)) return "The device's folder listing has no entries.";
    for (const entry of listing.entries) {
        if (entry === null || typeof entry !== "object" || typeof entry.name !== "string")
            return "The device's folder listing has an entry without a name.";
        if (!entry.is_dir && (typeof entry.size !== "number" || !Number.isFinite(entry.size)))
            return `The device's folder listing gives no size for ${entry.name}.`;
    }
    return null;
}

function fileRow(entry, childPath) {
    const row = el("div", "frow");
    if (entry.is_dir) {
        const open = el("button", "fname dir", "📁 " + entry.name);
        open.setAttribute("data-dir", childPath);
        open.addEventListener("click", () => fsBrowse(childPath));
        row.append(open);
    } else {
        const name = el("span", "fname", "📄 " + entry.name + " ");
        name.append(el("small", "", fmtSize(entry.size)));
        const download = el("button", "fdl", "Download");
        download.setAttribute("data-file", childPath);
        download.addEventListener("click", () => fsDownload(childPath));
        row.append(name, download);
    }
    return row;
}

function openFiles() {
    if (currentHost === null) return;
    $("files")?.classList.remove("hidden");
    fsBrowse("");
}

function closeFiles() {
    $("files")?.classList.add("hidden");
}

// Lists one folder; true when the listing was shown.
async function fsBrowse(path) {
    fileStatus("Loading…");
    let listing;
    try {
        listing = await invoke("fs_list", { host: currentHost, path });
    } catch (e) {
        fileStatus(errorText(e), "err");
        return false;
    }
    const problem = listingProblem(listing);
    if (problem) {
        fileStatus(problem, "err");
        return false;
    }
    currentPath = listing.path;
    const shown = $("files-path");
    if (shown) shown.textContent = listing.path;
    $("files-up")?.setAttribute("data-parent", listing.parent ?? "");
    const list = $("files-list");
    if (list) {
        const rows = listing.entries.map((entry) => fileRow(entry, listing.path + "/" + entry.name));
        if (rows.length === 0) {
            const empty = el("div", "frow");
            empty.append(el("small", "", "empty folder"));
            rows.push(empty);
        }
        list.replaceChildren(...rows);
    }
    fileStatus("");
    return true;
}

function browseParent() {
    fsBrowse($("files-up")?.getAttribute("data-parent") || "");
}

async function fsDownload(remotePath) {
    fileStatus("Downloading…");
    try {
        const saved = await invoke("fs_download", { host: currentHost, remotePath });
        fileStatus(`Saved to ${saved}`, "ok");
    } catch (e) {
        fileStatus(errorText(e), "err");
    }
}

async function fsUpload() {
    let picked;
    try {
        picked = await window.zozide.dialog.open({ multiple: false, directory: false });
    } catch (e) {
        fileStatus(`File picker error: ${errorText(e)}`, "err");
        return;
    }
    const localPath = Array.isArray(picked) ? picked[0] : picked;
    if (localPath === null || localPath === undefined || localPath === "") return;
    const remoteDir = currentPath;
    fileStatus("Uploading…");
    let answer;
    try {
        answer = await invoke("fs_upload", { host: currentHost, remoteDir, localPath });
    } catch (e) {
        fileStatus(errorText(e), "err");
        return;
    }
    if (await fsBrowse(remoteDir)) fileStatus(`${answer} → ${remoteDir}`, "ok");
}

// ---- Start -------------------------------------------------------------------------------------

function on(id, type, handler) {
    $(id)?.addEventListener(type, handler);
}

function init() {
    on("connect-btn", "click", pairAndConnect);
    on("discover-btn", "click", discoverDevices);
    on("disconnect-btn", "click", backToPair);
    on("files-btn", "click", openFiles);
    on("files-close", "click", closeFiles);
    on("files-up", "click", browseParent);
    on("files-upload", "click", fsUpload);
    on("fit-btn", "click", toggleFit);
    on("kb-btn", "click", toggleKeyboard);
    // A click on Keys would move the focus to the button before its handler could see whether the
    // hidden field had it; keeping the focus where it is lets Keys hide the keyboard again.
    on("kb-btn", "mousedown", (e) => e.preventDefault());
    on("kbinput", "input", onKbInput);
    for (const key of document.querySelectorAll(".kbk")) {
        key.addEventListener("mousedown", (e) => e.preventDefault());
        key.addEventListener("click", () => kbSpecial(key.getAttribute("data-k")));
    }
    on("code", "keydown", (e) => {
        if (e.key === "Enter") pairAndConnect();
    });
    setStatus("Ready.");
    refreshSaved();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
else init();
