// The three page scripts that the shell injects at document start into every
// top-level page, in this order: the script bridge (window.zozide with
// invoke and the core facilities' members), the dialog facility's members
// (with alert and confirm replaced), and the link opener's members with its
// click listener. Each facility's script adds itself only when window.zozide
// exists.
#include "shell/config.hpp"

namespace zozide::shell {

namespace {

// The bridge script. Each call becomes one JSON text with the key, the command name and either
// args or bytes; it is posted to the zozide message handler, and the reply text is parsed as {ok,
// value} or {ok, error}. A typed array sends only its own view: a four-byte subarray at offset 2
// sends those four bytes. When JSON.stringify throws, for example on a cyclic object, invoke
// returns a rejected promise instead of throwing. defineProperty with no writable or configurable
// flag stops the page from replacing window.zozide, while the object itself can still take the
// dialog and opener members.
constexpr std::string_view bridge_script = R"js((() => {
  'use strict';
  if (window.zozide) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.zozide;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const key = '@INVOKE_KEY@';

  // The call's payload: the JSON object of named arguments ({} when none is
  // given), or the bytes of an ArrayBuffer or typed array.
  const payload = (args) => {
    if (args === undefined) return { args: {} };
    if (args instanceof ArrayBuffer) return { bytes: Array.from(new Uint8Array(args)) };
    if (ArrayBuffer.isView(args)) {
      return { bytes: Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    }
    return { args };
  };

  // A promise of the command's JSON answer; it rejects with the error text.
  const invoke = (command, args) => {
    let message;
    try {
      message = JSON.stringify(Object.assign({ key, command: String(command) }, payload(args)));
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(message).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };

  const facility = (name) => (command, args) => invoke('facility:' + name + '/' + command, args);
  // Members that take no argument: { memberName: 'command', ... }.
  const queries = (name, commands) => {
    const call = facility(name);
    return Object.fromEntries(Object.entries(commands).map(([member, command]) => [member, () => call(command)]));
  };
  const paths = facility('paths');
  const zozide = {
    invoke,
    platform: '@PLATFORM@',
    app: queries('application', {
      getName: 'name', getVersion: 'version', getIdentifier: 'identifier', getBundleType: 'bundle_type',
      getShellVersion: 'shell_version',
    }),
    window: queries('window', {
      title: 'title', theme: 'theme', scaleFactor: 'scale_factor', innerSize: 'inner_size',
      outerSize: 'outer_size', innerPosition: 'inner_position', outerPosition: 'outer_position',
      isFullscreen: 'is_fullscreen', isMaximized: 'is_maximized', isMinimized: 'is_minimized',
      isFocused: 'is_focused', isDecorated: 'is_decorated', isResizable: 'is_resizable', isVisible: 'is_visible',
      toggleMaximize: 'internal_toggle_maximize',
    }),
    webview: queries('webview', { position: 'position', size: 'size' }),
    path: {
      resolveDirectory: (directory) => paths('resolve_directory', { directory }),
      resolve: (...parts) => paths('resolve', { paths: parts }),
      normalize: (path) => paths('normalize', { path }),
      join: (...parts) => paths('join', { paths: parts }),
      dirname: (path) => paths('dirname', { path }),
      extname: (path) => paths('extname', { path }),
      basename: (path, ext) => paths('basename', ext === undefined ? { path } : { path, ext }),
      isAbsolute: (path) => paths('is_absolute', { path }),
    },
  };
  Object.defineProperty(window, 'zozide', { value: zozide, enumerable: true });
})();
)js";

// The dialog script. In message, a string for options becomes the title, and message is assigned
// last, so the options cannot override the shown text; an undefined message becomes an empty
// string. The replaced alert returns at once, without waiting for the dialog, and ignores
// failures; the replaced confirm returns false at once while its call is still sent.
constexpr std::string_view dialog_script = R"js((() => {
  'use strict';
  const zozide = window.zozide;
  if (!zozide) return;
  const call = (command, args) => zozide.invoke('facility:dialog/' + command, args);
  const text = (value) => (value === undefined ? '' : String(value));
  zozide.dialog = {
    // options: multiple, directory, title, defaultPath, filters [{ name, extensions }].
    // Answers a path, a list of paths (multiple), or null when cancelled.
    open: (options) => call('open', options || {}),
    save: (options) => call('save', options || {}),
    // options: a title text, or { title, kind: 'info' | 'warning' | 'error' }.
    message: (message, options) => {
      const extra = typeof options === 'string' ? { title: options } : options || {};
      return call('message', Object.assign({}, extra, { message: text(message) }));
    },
  };
  window.alert = (message) => {
    zozide.dialog.message(text(message)).catch(() => {});
  };
  // No grant names the confirmation dialog: the request is refused.
  window.confirm = (message) => {
    call('confirm', { message: text(message) }).catch(() => {});
    return false;
  };
})();
)js";

// The opener script. openUrl sends with only when openWith is given, and revealItemInDir always
// sends a list of strings. The click listener acts only on a left click not already prevented,
// without Meta or Alt, on an anchor found through composedPath (so links inside shadow roots
// count), when the link targets _blank or Ctrl or Shift is held, and only for http, https, mailto
// and tel addresses. Only then is the page's navigation cancelled and the address opened outside;
// other clicks navigate as usual, and failures are ignored.
constexpr std::string_view opener_script = R"js((() => {
  'use strict';
  const zozide = window.zozide;
  if (!zozide) return;
  const call = (command, args) => zozide.invoke('facility:opener/' + command, args);
  zozide.opener = {
    openUrl: (url, openWith) =>
      call('open_url', openWith === undefined ? { url: String(url) } : { url: String(url), with: String(openWith) }),
    revealItemInDir: (path) =>
      call('reveal_item_in_dir', { paths: Array.isArray(path) ? path.map(String) : [String(path)] }),
  };
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (error) {
      return;
    }
    if (!schemes.includes(url.protocol)) return;
    event.preventDefault();
    zozide.opener.openUrl(url.href).catch(() => {});
  });
})();
)js";

}  // namespace

// The three script texts in bridge, dialog, opener order; LinkOpener::page_script returns the
// opener member.
const PageScripts page_scripts{bridge_script, dialog_script, opener_script};

}  // namespace zozide::shell
