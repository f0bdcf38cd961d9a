// The application's window under Xvfb, driven through WebKitWebDriver: its
// geometry and title, the script bridge, the permission test, the policy,
// the link opener, the dialogs, and drops from other applications.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtemp, writeFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openApp, openWindow, dragOnto, waitFor, startSessionBus, startReadyProgram, childEnv }
  from '../support/window_driver.mjs';

let app;
let busFolder;
let bus;
let fileManager;
let server;
let serverBase;
const upgrades = [];  // WebSocket upgrade requests the loopback server saw
const requests = [];  // plain requests the loopback server saw

const ownPage = 'zozide://localhost/index.html';

before(async () => {
  // A session bus of the test's own, with a stand-in for the file manager.
  busFolder = await mkdtemp(join(tmpdir(), 'zozide-bus-'));
  bus = await startSessionBus(busFolder);
  fileManager = await startReadyProgram(process.env.ZOZIDE_FAKE_FILE_MANAGER, [],
    childEnv({ DBUS_SESSION_BUS_ADDRESS: bus.address }));
  app = await openApp({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  server = createServer((req, res) => {
    requests.push(req.url);
    if (req.url === '/' || req.url.startsWith('/dropped')) {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!DOCTYPE html><title>remote</title><p>remote page</p>');
    } else {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end('window.remoteScriptRan = true;');
    }
  });
  server.on('upgrade', (req, socket) => {
    upgrades.push(req.url);
    socket.destroy();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  serverBase = `http://127.0.0.1:${server.address().port}`;
});

after(async () => {
  await app?.close();
  server?.close();
  await fileManager?.stop();
  await bus?.stop();
  if (busFolder) await rm(busFolder, { recursive: true, force: true });
});

async function mainWindow() {
  const windows = await app.x11.list();
  const main = windows.filter((w) => w.transientFor === '0x0' && w.title === 'ZOLT Zozide');
  assert.equal(main.length, 1, JSON.stringify(windows));
  return main[0];
}

async function backHome() {
  const url = await app.session.url();
  if (url !== ownPage) await app.session.navigate(ownPage);
}

test('the window opens centred at 1280 x 820, titled, and keeps its minimum size', async () => {
  const main = await mainWindow();
  assert.deepEqual([main.width, main.height, main.x, main.y], [1280, 820, (1920 - 1280) / 2, (1080 - 820) / 2]);
  assert.deepEqual(await app.session.invoke('facility:window/title'), { ok: true, value: 'ZOLT Zozide' });

  await app.session.setWindowRect({ width: 300, height: 200 });
  const small = await app.session.windowRect();
  assert.deepEqual([small.width, small.height], [900, 600]);
  await app.session.setWindowRect({ width: 1600, height: 1000 });
  const large = await app.session.windowRect();
  assert.deepEqual([large.width, large.height], [1600, 1000]);  // no maximum
  await app.session.setWindowRect({ width: 1280, height: 820 });
});

test('the page finds the bridge and the file-open dialog at load', async () => {
  await backHome();
  const found = await app.session.exec(`return {
    invoke: typeof window.zozide.invoke,
    open: typeof window.zozide.dialog.open,
    message: typeof window.zozide.dialog.message,
    openUrl: typeof window.zozide.opener.openUrl,
    reveal: typeof window.zozide.opener.revealItemInDir,
    platform: window.zozide.platform,
  }`);
  assert.deepEqual(found, {
    invoke: 'function', open: 'function', message: 'function', openUrl: 'function', reveal: 'function',
    platform: 'linux',
  });
  const members = await app.session.execAsync(`
    const done = arguments[arguments.length - 1];
    Promise.all([zozide.app.getVersion(), zozide.window.title(), zozide.window.isDecorated(),
                 zozide.path.join('/a', 'b/../c'), zozide.path.basename('/x/y.tar.gz', '.gz')]).then(done, done);`);
  assert.deepEqual(members, ['0.1.0', 'ZOLT Zozide', true, '/a/c', 'y.tar']);
});

test('calls from the own page: commands, facility commands and refusals', async () => {
  await backHome();
  const cases = [
    ['list_nodes', undefined, { ok: true, value: [] }],
    ['list_nodes', { extra: 1 }, { ok: true, value: [] }],
    ['List_nodes', undefined, { ok: false, error: 'Command List_nodes not found' }],
    [' list_nodes', undefined, { ok: false, error: 'Command  list_nodes not found' }],
    ['facility:application/name', undefined, { ok: true, value: 'ZOLT Zozide' }],
    ['facility:application/version', undefined, { ok: true, value: '0.1.0' }],
    ['facility:window/is_resizable', undefined, { ok: true, value: true }],
    ['facility:window/theme', undefined, { ok: true, value: 'dark' }],
    ['facility:window/set_title', { title: 'changed' },
      { ok: false, error: 'Command facility:window/set_title not allowed by ACL' }],
    ['facility:opener/open_path', { path: '/tmp' },
      { ok: false, error: 'Command facility:opener/open_path not allowed by ACL' }],
    ['facility:dialog/confirm', { message: '?' },
      { ok: false, error: 'Command facility:dialog/confirm not allowed by ACL' }],
    ['facility:nothing/at_all', undefined, { ok: false, error: 'Command facility:nothing/at_all not allowed by ACL' }],
    ['facility:tray/new', undefined,
      { ok: false, error: "Command facility:tray/new is not provided by this application's shell" }],
    ['facility:opener/open_url', { url: 'ftp://127.0.0.1/file' },
      { ok: false, error: 'Not allowed to open url ftp://127.0.0.1/file' }],
    ['facility:opener/open_url', { url: 'https://127.0.0.1/x', with: 'firefox' },
      { ok: false, error: 'Not allowed to open url https://127.0.0.1/x with a named application' }],
  ];
  for (const [command, args, expected] of cases) {
    assert.deepEqual(await app.session.invoke(command, args), expected, command);
  }
  // Byte payloads reach the commands as bytes.
  const bytes = await app.session.execAsync(`
    const done = arguments[arguments.length - 1];
    const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
    Promise.all([settle(zozide.invoke('list_nodes', new Uint8Array([1, 2]))),
                 settle(zozide.invoke('forget', new Uint8Array([1, 2]).buffer))]).then(done);`);
  assert.deepEqual(bytes, [{ ok: true, value: [] }, { ok: false, error: 'invalid args `host` for command `forget`: ' +
    'command forget expected a value for key host but the IPC call used a bytes payload' }]);

  // The refused title change left the title alone.
  assert.deepEqual(await app.session.invoke('facility:window/title'), { ok: true, value: 'ZOLT Zozide' });
  assert.equal((await mainWindow()).title, 'ZOLT Zozide');
});

test('a call without the invoke key, or with a wrong one, never reaches the dispatcher', async () => {
  await backHome();
  const answers = await app.session.execAsync(`
    const done = arguments[arguments.length - 1];
    const channel = window.webkit.messageHandlers.zozide;
    const send = (message) => channel.postMessage(message).then(JSON.parse, (e) => ({ thrown: String(e) }));
    Promise.all([
      send(JSON.stringify({ key: 'AAAAAAAAAAAAAAAAAAAA', command: 'list_nodes', args: {} })),
      send(JSON.stringify({ command: 'list_nodes', args: {} })),
      send(JSON.stringify({ key: '', command: 'list_nodes', args: {} })),
      send({ command: 'list_nodes' }),
      send('not json'),
    ]).then(done);`);
  for (const answer of answers) {
    assert.deepEqual(answer, { ok: false, error: "the call does not carry this page's invoke key" });
  }
});

test('a page of another origin is refused every command', async () => {
  await app.session.navigate(`${serverBase}/`);
  try {
    assert.deepEqual(await app.session.invoke('list_nodes'),
      { ok: false, error: 'Command list_nodes not allowed by ACL' });
    assert.deepEqual(await app.session.invoke('facility:window/title'),
      { ok: false, error: 'Command facility:window/title not allowed by ACL' });
    assert.deepEqual(await app.session.invoke('facility:dialog/open', {}),
      { ok: false, error: 'Command facility:dialog/open not allowed by ACL' });
  } finally {
    await app.session.navigate(ownPage);
  }
  assert.deepEqual(await app.session.invoke('list_nodes'), { ok: true, value: [] });
});

test('the policy refuses scripts of other origins and admits ws://127.0.0.1 only', async () => {
  await backHome();
  const port = server.address().port;
  requests.length = 0;
  upgrades.length = 0;
  const outcome = await app.session.execAsync(`
    const [base, port, done] = arguments;
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.blockedURI));
    const script = document.createElement('script');
    const loaded = new Promise((resolve) => {
      script.onload = () => resolve('loaded');
      script.onerror = () => resolve('refused');
    });
    script.src = base + '/remote.js';
    document.head.append(script);
    const open = (url) => {
      try {
        new WebSocket(url);
        return 'opened';
      } catch (e) {
        return e.name;
      }
    };
    const loopback = open('ws://127.0.0.1:' + port + '/tunnel');
    const other = open('ws://127.0.0.2:' + port + '/tunnel');
    loaded.then((result) => setTimeout(() => done({ result, ran: window.remoteScriptRan === true, loopback,
                                                     other, violations }), 0));`, serverBase, port);
  assert.equal(outcome.result, 'refused');
  assert.equal(outcome.ran, false);
  assert.equal(outcome.loopback, 'opened');
  assert.ok(outcome.violations.some((uri) => uri.startsWith(serverBase)), JSON.stringify(outcome));
  assert.ok(outcome.other === 'SecurityError' || outcome.violations.some((uri) => uri.startsWith('ws://127.0.0.2')),
    JSON.stringify(outcome));
  await waitFor(() => upgrades.includes('/tunnel'), { what: 'the loopback WebSocket' });

  // Modules of the own origin load, as the page loads noVNC.
  const imported = await app.session.execAsync(`
    const done = arguments[arguments.length - 1];
    import('/novnc/core/rfb.js').then((m) => done(typeof m.default), (e) => done(String(e)));`);
  assert.equal(imported, 'function');
  assert.deepEqual(requests, []);  // the script was never fetched
});

test('the link opener hands outward clicks to the default application', async () => {
  await backHome();
  const target = 'https://127.0.0.1:9/';
  const cases = [
    // [address, target, event options, handed to the opener]
    [`${target}blank`, '_blank', {}, true],
    [`${target}ctrl`, '', { ctrlKey: true }, true],
    [`${target}shift`, '', { shiftKey: true }, true],
    ['http://127.0.0.1:9/plain-http', '_blank', {}, true],
    ['mailto:someone@example.invalid', '_blank', {}, true],
    ['tel:+100200300', '', { ctrlKey: true }, true],
    [`${target}plain`, '', {}, false],
    [`${target}alt`, '_blank', { altKey: true }, false],
    [`${target}meta`, '_blank', { metaKey: true }, false],
    [`${target}middle`, '_blank', { button: 1 }, false],
    ['ftp://127.0.0.1/file', '_blank', {}, false],
    ['file:///tmp/file', '_blank', {}, false],
  ];
  const prevented = await app.session.exec(`
    const results = [];
    // Runs after the opener's listener; keeps every click inside this page.
    const record = (e) => { results.push(e.defaultPrevented); e.preventDefault(); };
    window.addEventListener('click', record);
    for (const [href, target, options] of arguments[0]) {
      const link = document.createElement('a');
      link.href = href;
      if (target) link.target = target;
      const inner = document.createElement('span');
      link.append(inner);
      document.body.append(link);
      inner.dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true }, options)));
      link.remove();
    }
    window.removeEventListener('click', record);
    return results;`, cases.map(([href, t, options]) => [href, t, options]));
  assert.deepEqual(prevented, cases.map((c) => c[3]));

  // A click that the page has already handled is left alone.
  const handled = await app.session.exec(`
    const link = document.createElement('a');
    link.href = 'https://127.0.0.1:9/handled';
    link.target = '_blank';
    link.addEventListener('click', (e) => e.preventDefault());
    document.body.append(link);
    link.click();
    link.remove();
    return true;`);
  assert.equal(handled, true);

  const expected = cases.filter((c) => c[3]).map((c) => c[0]).sort();
  await waitFor(async () => (await app.home.opened()).length >= expected.length, { what: 'the opened addresses' });
  assert.deepEqual((await app.home.opened()).sort(), expected);
});

test('reveal shows the items in the file manager', async () => {
  await backHome();
  const file = join(app.home.path, 'shown file.txt');
  await writeFile(file, 'x');
  assert.deepEqual(await app.session.execAsync(`
    const done = arguments[arguments.length - 1];
    zozide.opener.revealItemInDir(arguments[0]).then((v) => done({ ok: true, v }), (e) => done({ ok: false, e }));`,
  file), { ok: true, v: null });
  await waitFor(() => fileManager.lines.length > 0, { what: 'the file manager call' });
  assert.deepEqual(fileManager.lines, [`file://${encodeURI(file)}`]);

  for (const path of ['relative.txt', join(app.home.path, 'missing.txt')]) {
    assert.deepEqual(await app.session.invoke('facility:opener/reveal_item_in_dir', { paths: [path] }),
      { ok: false, error: `cannot reveal ${path}: no such absolute path` });
  }
  assert.equal(fileManager.lines.length, 1);
});

test('alert shows the message dialog without blocking, and the file-open dialog opens', async () => {
  await backHome();
  const main = await mainWindow();
  const dialogOf = async () => (await app.x11.list()).filter((w) => w.transientFor === main.id);

  assert.equal(await app.session.exec('alert("x"); return "went on";'), 'went on');
  const [message] = await waitFor(async () => { const d = await dialogOf(); return d.length === 1 && d; },
    { what: 'the message dialog' });
  assert.equal(message.title, 'ZOLT Zozide');
  await app.x11.close(message.id);
  await waitFor(async () => (await dialogOf()).length === 0, { what: 'the message dialog to close' });

  assert.equal(await app.session.exec('return confirm("sure?")'), false);

  await app.session.exec(`
    window.pickedFile = 'pending';
    zozide.dialog.open({ multiple: false, directory: false }).then((path) => { window.pickedFile = path; },
                                                                   (error) => { window.pickedFile = 'error ' + error; });`);
  const [chooser] = await waitFor(async () => { const d = await dialogOf(); return d.length === 1 && d; },
    { what: 'the file-open dialog' });
  assert.equal(chooser.title, 'Open File');
  assert.equal(await app.session.exec('return window.pickedFile'), 'pending');
  await app.x11.close(chooser.id);
  await waitFor(() => app.session.exec('return window.pickedFile !== "pending"'), { what: 'the cancel' });
  assert.equal(await app.session.exec('return window.pickedFile'), null);  // cancelled: no path
  assert.deepEqual(await dialogOf(), []);  // confirm showed nothing
});

// Records, in the page, every drag event that reaches it and a mark that a reload would lose.
const watchDrags = `window.dragsSeen = [];
  window.keptMark = 'kept';
  for (const type of ['dragenter', 'dragover', 'drop']) window.addEventListener(type, () => dragsSeen.push(type), true);`;
const dragsSeen = 'return window.keptMark === "kept" ? [...new Set(window.dragsSeen)] : "the page was replaced"';

function centre(window) {
  return { x: window.x + Math.floor(window.width / 2), y: window.y + Math.floor(window.height / 2) };
}

test('a drop of a link, a file or text on the window is taken by the shell: the page stays', async () => {
  const file = join(app.home.path, 'dropped-file.txt');
  await writeFile(file, 'dropped');
  const cases = [
    // [what, kind, value, whether a plain web view surely loads it]
    ['a link', 'uri', `${serverBase}/dropped-link`, true],
    ['a file', 'uri', `file://${encodeURI(file)}`, false],
    ['text', 'text', 'dropped text', false],
  ];

  // The control: the same drags onto a plain web view (MiniBrowser) reach its page, and the link
  // replaces it (a file does now and then), so the drags do happen.
  const plain = await openWindow();
  try {
    for (const [what, kind, value, loads] of cases) {
      await plain.session.navigate(`${serverBase}/`);
      await plain.session.exec(watchDrags);
      const [view] = await plain.x11.list();
      const outcome = await dragOnto(plain.display, plain.screen, centre(view), kind, value);
      if (loads) {
        assert.equal(outcome, 'accepted', what);
        await waitFor(async () => (await plain.session.url()) === value, { what: `the plain view to load ${value}` });
      } else {
        const seen = await plain.session.exec(dragsSeen);
        assert.ok(Array.isArray(seen) ? seen.includes('dragenter') : (await plain.session.url()) === value,
          `${what}: ${JSON.stringify(seen)}`);
      }
    }
  } finally {
    await plain.close();
  }
  assert.ok(requests.includes('/dropped-link'));

  requests.length = 0;
  for (const [what, kind, value] of cases) {
    await backHome();
    await app.session.exec(watchDrags);
    assert.equal(await dragOnto(app.display, app.screen, centre(await mainWindow()), kind, value), 'refused', what);
    assert.equal(await app.session.url(), ownPage, what);
    assert.deepEqual(await app.session.exec(dragsSeen), [], what);
    assert.deepEqual(await app.session.invoke('list_nodes'), { ok: true, value: [] }, what);
  }
  assert.deepEqual(requests, []);
});
