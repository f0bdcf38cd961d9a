// Serves the interface files from ui/ on loopback the way the window would see them: the
// application's content-security policy on the page, the stub shell interface injected ahead of the
// page's script, and at novnc/core/rfb.js the stub VNC client, the real noVNC, or nothing.
// WebSocket upgrades are recorded (their paths) and then dropped.

import { readFileSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { startServer } from "../support/window_driver.mjs";

export const CSP =
    "default-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:*; " +
    "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; font-src 'self'";

const STUB_DIR = fileURLToPath(new URL("./stub/", import.meta.url));

const TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
};

// config: { answers: {cmd: outcome}, rfb: "stub" | "real" | "missing" }, set before each page load.
export async function startPageServer({ uiDir, novncDir }) {
    const state = { config: { answers: {}, rfb: "stub" }, upgrades: [] };

    function file(res, path, extraHeaders = {}) {
        let body;
        try {
            body = readFileSync(path);
        } catch {
            res.writeHead(404).end();
            return;
        }
        res.writeHead(200, {
            "Content-Type": TYPES[extname(path)] || "application/octet-stream",
            ...extraHeaders,
        });
        res.end(body);
    }

    function within(root, rel) {
        const path = normalize(join(root, rel));
        return path.startsWith(normalize(root + "/")) ? path : null;
    }

    const server = await startServer(
        (req, res) => {
            const url = new URL(req.url, "http://127.0.0.1");
            const path = decodeURIComponent(url.pathname);
            if (path === "/" || path === "/index.html") {
                const page = readFileSync(join(uiDir, "index.html"), "utf8").replace(
                    '<script type="module"',
                    '<script src="/__stub/config.js"></script><script src="/__stub/zozide.js"></script>\n  <script type="module"',
                );
                res.writeHead(200, {
                    "Content-Type": TYPES[".html"],
                    "Content-Security-Policy": CSP,
                    "Cache-Control": "no-store",
                });
                res.end(page);
                return;
            }
            if (path === "/__stub/config.js") {
                res.writeHead(200, { "Content-Type": TYPES[".js"], "Cache-Control": "no-store" });
                res.end(`window.__stubConfig = ${JSON.stringify(state.config)};`);
                return;
            }
            if (path === "/__stub/zozide.js") return file(res, join(STUB_DIR, "zozide.js"));
            if (path.startsWith("/novnc/")) {
                const mode = state.config.rfb || "stub";
                if (mode === "stub" && path === "/novnc/core/rfb.js")
                    return file(res, join(STUB_DIR, "rfb.js"));
                if (mode === "real" && novncDir) {
                    const target = within(novncDir, path.slice("/novnc/".length));
                    if (target) return file(res, target);
                }
                res.writeHead(404).end();
                return;
            }
            const target = within(uiDir, path.slice(1));
            if (target) return file(res, target, { "Cache-Control": "no-store" });
            res.writeHead(404).end();
        },
        {
            onUpgrade(req, socket) {
                state.upgrades.push(req.url);
                socket.destroy();
            },
        },
    );

    return {
        origin: server.origin,
        port: server.port,
        upgrades: state.upgrades,
        configure(config) {
            state.config = { answers: {}, rfb: "stub", ...config };
        },
        close: server.close,
    };
}
