// Stand-in for the VNC client module: records each connection and every sendKey as a short text
// ("61" a press and release, "ffe3 ControlLeft down", ...), and fires its events on request.
const rec = (window.__rfb = window.__rfb || { instances: [], keys: [], failCreate: null });

export default class RFB extends EventTarget {
    constructor(target, url, options) {
        super();
        if (rec.failCreate) throw new Error(rec.failCreate);
        this.target = target;
        this.url = url;
        this.options = options;
        // Opposite of what the page wants, so that a setting it forgets shows.
        this.scaleViewport = false;
        this.resizeSession = true;
        this.focusOnClick = false;
        this.disconnects = 0;
        this.index = rec.instances.length;
        rec.instances.push(this);
        const view = document.createElement("canvas");
        view.width = 1280;
        view.height = 640;
        view.style.width = "100%";
        view.style.height = "100%";
        const g = view.getContext("2d");
        const sky = g.createLinearGradient(0, 0, 0, 640);
        sky.addColorStop(0, "#1b3a5c");
        sky.addColorStop(1, "#0d1b2a");
        g.fillStyle = sky;
        g.fillRect(0, 0, 1280, 640);
        g.fillStyle = "#e0e0e0";
        g.font = "28px sans-serif";
        g.fillText(`remote desktop ${this.index}`, 40, 60);
        target.append(view);
    }

    sendKey(keysym, code, down) {
        let text = keysym.toString(16);
        if (code) text += " " + code;
        if (down !== undefined) text += down ? " down" : " up";
        rec.keys.push(text);
    }

    disconnect() {
        this.disconnects++;
    }

    fire(type, detail) {
        this.dispatchEvent(new CustomEvent(type, { detail }));
    }
}
