// Stand-in for the shell's global script interface. Every call is recorded in __stub.calls; it is
// answered from the outcome set for its command ({ok: value}, {err: text} or {hold: true}, or a list
// of outcomes used in turn, the last one repeated). Held calls wait for __stub.release(cmd, outcome).
// The first outcomes come from window.__stubConfig, which the test server writes before this script.
(() => {
    const outcomes = Object.assign({}, (window.__stubConfig || {}).answers);
    const calls = [];
    const held = [];
    const problems = [];
    window.addEventListener("securitypolicyviolation", (e) =>
        problems.push(`blocked by policy: ${e.violatedDirective} ${e.blockedURI}`),
    );
    window.addEventListener("error", (e) => problems.push(`error: ${e.message}`));
    window.addEventListener("unhandledrejection", (e) => problems.push(`unhandled rejection: ${e.reason}`));

    function nextOutcome(cmd) {
        let o = outcomes[cmd];
        if (Array.isArray(o)) o = o.length > 1 ? o.shift() : o[0];
        return o || { hold: true };
    }

    function settle(entry, o) {
        if ("err" in o) entry.reject(o.err);
        else entry.resolve(o.ok);
    }

    function call(cmd, args) {
        return new Promise((resolve, reject) => {
            const entry = {
                cmd,
                args: args === undefined ? "(none)" : JSON.parse(JSON.stringify(args)),
                resolve,
                reject,
            };
            calls.push({ cmd, args: entry.args });
            const o = nextOutcome(cmd);
            if (o.hold) held.push(entry);
            else settle(entry, o);
        });
    }

    window.zozide = {
        invoke: (cmd, args) => call(cmd, args),
        dialog: { open: (options) => call("dialog.open", options) },
    };

    window.__stub = {
        calls,
        problems,
        set(cmd, o) {
            outcomes[cmd] = o;
        },
        held: (cmd) => held.filter((e) => e.cmd === cmd).length,
        release(cmd, o) {
            const i = held.findIndex((e) => e.cmd === cmd);
            if (i < 0) throw new Error(`no held call of ${cmd}`);
            settle(held.splice(i, 1)[0], o);
        },
        of: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    };
})();
