// Drives the application's real window in tests: an Xvfb display of its own,
// WebKitWebDriver on loopback, a WebDriver session on zozide-automation, a
// private home folder, an X11 probe, and a test handler standing in for the
// system's default application of http, https, mailto and tel addresses.
//
//   import { openApp } from '../support/window_driver.mjs';
//   const app = await openApp();            // window open, page loaded
//   await app.session.executeAsync('zozide.invoke("list_nodes").then(arguments[0])');
//   await app.stop();
//
// Paths come from the environment that CTest sets for tests registered with
// zozide_add_window_test: ZOZIDE_APP (the shipped program), ZOZIDE_AUTOMATION
// (the automation build), ZOZIDE_X11 (the probe).
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, mkdir, writeFile, readFile, rm, chmod } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

// Waits until check() gives a truthy value and returns it; fails after `timeout` ms.
export async function waitFor(check, { timeout = 30000, interval = 50, what = 'the condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// A free TCP port on 127.0.0.1.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// An Xvfb server on a display number that it picks itself (-displayfd). It
// does not reset when its last client leaves, so that probes between two
// clients never meet a server in the middle of a reset.
export async function startDisplay({ width = 1920, height = 1080 } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    child.once('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${stderr}`)));
  });
  return {
    display,
    stop: () => stopChild(child),
  };
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

// A private D-Bus session bus (dbus-daemon) whose socket lies in `folder`.
export async function startSessionBus(folder) {
  const child = spawn('dbus-daemon', ['--config-file=/usr/share/dbus-1/session.conf', '--nofork',
    '--print-address=1', `--address=unix:path=${join(folder, 'session-bus')}`], { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    child.once('exit', (code) => reject(new Error(`dbus-daemon ended (${code})`)));
  });
  return { address, stop: () => stopChild(child) };
}

// Starts a helper program and waits until it prints `ready` on a line of
// its own; later lines are collected in `lines`.
export async function startReadyProgram(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      const parts = text.split('\n');
      text = parts.pop();
      for (const line of parts) {
        if (line === 'ready') resolve();
        else lines.push(line);
      }
    });
    child.once('exit', (code) => reject(new Error(`${program} ended (${code})`)));
  });
  return { lines, stop: () => stopChild(child) };
}

// The X11 probe on one display: mapped top-level windows, and closing one.
export function x11(display) {
  const probe = process.env.ZOZIDE_X11;
  const env = { ...process.env, DISPLAY: display };
  return {
    async list() {
      const { stdout } = await run(probe, ['list'], { env });
      return stdout.split('\n').filter(Boolean).map((line) => {
        const [id, transientFor, geometry, ...title] = line.split('\t');
        const [, width, height, x, y] = geometry.match(/^(\d+)x(\d+)\+(-?\d+)\+(-?\d+)$/).map(Number);
        return { id, transientFor, width, height, x, y, title: title.join('\t') };
      });
    },
    async close(id) {
      await run(probe, ['close', id], { env });
    },
  };
}

// A private home: config, data and cache folders, and the test handler that
// records every address it is asked to open, one per line, in `opened`.
export async function makeHome() {
  const home = await mkdtemp(join(tmpdir(), 'zozide-window-'));
  const dirs = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
  };
  for (const dir of Object.values(dirs)) await mkdir(dir, { recursive: true });
  const opened = join(home, 'opened');
  const handler = join(home, 'record-open');
  await writeFile(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(handler, 0o755);
  await mkdir(join(dirs.XDG_DATA_HOME, 'applications'), { recursive: true });
  await writeFile(join(dirs.XDG_DATA_HOME, 'applications', 'zozide-test-opener.desktop'),
    '[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\n' +
    `Exec=${handler} %u\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n');
  const schemes = ['http', 'https', 'mailto', 'tel'];
  await writeFile(join(dirs.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\n' + schemes.map((s) => `x-scheme-handler/${s}=zozide-test-opener.desktop\n`).join(''));
  return {
    path: home,
    env: { ...dirs, NO_AT_BRIDGE: '1', GTK_A11Y: 'none', DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}` },
    async opened() {
      try {
        return (await readFile(opened, 'utf8')).split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
    remove: () => rm(home, { recursive: true, force: true, maxRetries: 10 }),
  };
}

// The environment a child of the tests gets: this process's, without any
// display or session bus of the machine, with `extra` on top.
export function childEnv(extra) {
  const env = { ...process.env };
  for (const key of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR']) delete env[key];
  return { ...env, ...extra };
}

export class WebDriverSession {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async request(url, method, body) {
    const response = await fetch(url, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) {
      const { error, message } = answer.value || {};
      throw new Error(`WebDriver ${method} ${url}: ${error}: ${message}`);
    }
    return answer.value;
  }

  static async start(base, binary) {
    const value = await WebDriverSession.request(`${base}/session`, 'POST', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
    });
    return new WebDriverSession(base, value.sessionId);
  }

  command(method, path, body) {
    return WebDriverSession.request(`${this.base}/session/${this.id}${path}`, method, body);
  }

  // Runs a function body in the page; `args` arrive as arguments[0...].
  execute(script, ...args) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  // As execute; the script calls arguments[arguments.length - 1] with its result.
  executeAsync(script, ...args) {
    return this.command('POST', '/execute/async', { script, args });
  }

  navigate(url) { return this.command('POST', '/url', { url }); }
  url() { return this.command('GET', '/url'); }
  windowRect() { return this.command('GET', '/window/rect'); }
  setWindowRect(rect) { return this.command('POST', '/window/rect', rect); }
  end() { return this.command('DELETE', ''); }

  // Calls zozide.invoke in the page: { ok: true, value } or { ok: false, error }.
  invoke(command, args) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.zozide.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1])
         .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
      command, args === undefined ? null : args);
  }
}

// The application's window under WebDriver, on a display of its own.
//   env:         further environment variables for the application
//   prepareHome: async (home) => {...}, run before the start, for example to
//                write a nodes.json under home.env.XDG_CONFIG_HOME
export async function openApp({ binary = process.env.ZOZIDE_AUTOMATION, env: extra = {}, prepareHome } = {}) {
  const screen = await startDisplay();
  const home = await makeHome();
  if (prepareHome) await prepareHome(home);
  const port = await freePort();
  const env = childEnv({ ...home.env, ...extra, DISPLAY: screen.display });
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env, stdio: ['ignore', 'ignore', 'pipe'],
  });
  let driverLog = '';
  driver.stderr.on('data', (d) => { driverLog += d; });
  const base = `http://127.0.0.1:${port}`;
  const stop = async () => {
    await stopChild(driver);
    await screen.stop();
    await home.remove();
  };
  try {
    await waitFor(() => fetch(`${base}/status`).then((r) => r.ok, () => false), { what: 'WebKitWebDriver' });
    const session = await WebDriverSession.start(base, binary);
    // The window opens on the application's own page; wait for its load.
    await waitFor(() => session.execute('return document.readyState === "complete" && location.href')
      .then((href) => href && href.startsWith('zozide://'), () => false), { what: 'the page' });
    return {
      session,
      display: screen.display,
      home,
      x11: x11(screen.display),
      driverLog: () => driverLog,
      async stop() {
        await session.end().catch(() => {});
        await stop();
      },
    };
  } catch (error) {
    await stop();
    throw new Error(`${error.message}\n${driverLog}`);
  }
}
