// The page's only way to the native side: commands, events, local file URLs
// and account-server requests.
//
// Two modes, chosen once when this module loads:
//
// Shell mode (the desktop program). The program's webview installs, before
// any of the page's scripts run, the frozen object
//   window.__nativeBridge = {invoke, listen, assetUrl}
// invoke(command, args) returns a promise of the command's result and rejects
// with the command's error text; listen(event, callback) returns a promise of
// an unsubscribe function, the callback getting {event, payload}; and
// assetUrl(path) turns a local file path into a URL of the program's preview
// scheme ("preview://localhost/<path>").
//
// Host mode (another application that embeds the same interface). The host
// installs window.Vessly before the page starts; each call goes out as
// window.Vessly.invoke(id, command, argsJson) and comes back through
// window.__vesslyReply(id, result, error); events arrive through
// window.__vesslyEvent(name, payload).

export const kHostCallTimeoutMs = 600000;
export const kHostCallTimedOut = '操作超时，请检查发送状态后重试';
export const kExpiredText = '临时内容已过期，已自动清理';
// Shown when the page runs where the desktop program installed no channel
// (for example a plain browser during development).
export const kNoShellChannel = '无法连接桌面程序';

export const kNativeBridgeGlobal = '__nativeBridge';
export const kShellAssetOrigin = 'preview://localhost';

// The name of the event the program sends when its window comes forward.
export const kWindowFocusEvent = 'window-focus';

// "EXPIRED" as a word of its own: no letter of any script, digit, mark or
// underscore joined to it on either side.
const kExpiredWord = /(?<![\p{L}\p{M}\p{N}_])EXPIRED(?![\p{L}\p{M}\p{N}_])/u;

/**
 * The text of a failure: an Error's message, anything else as a string.
 * @param {unknown} error
 * @returns {string}
 */
export function error_message(error) {
  if (error !== null && typeof error === 'object' && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}

/**
 * The text shown for a failed command. A store's "EXPIRED" code, standing as
 * a word of its own, becomes the user's explanation of what happened.
 * @param {unknown} error
 * @returns {string}
 */
export function error_text(error) {
  const text = error_message(error);
  return kExpiredWord.test(text) ? kExpiredText : text;
}

/**
 * @typedef {{event: string, payload: unknown}} BridgeEvent
 * @typedef {(event: BridgeEvent) => void} EventCallback
 * @typedef {{
 *   host_mode: boolean,
 *   invoke_command: (command: string, args?: object) => Promise<any>,
 *   listen_event: (name: string, callback: EventCallback) => Promise<() => void>,
 *   asset_url: (path: string) => string,
 *   media_url: (path: string) => Promise<{url: string, release: () => void}>,
 *   call_api: (method: string, path: string, body?: unknown) => Promise<any>,
 * }} Bridge
 */

/** Listener sets by event name, for the host's event callback. */
function create_listeners() {
  /** @type {Map<string, Set<EventCallback>>} */
  const by_name = new Map();
  return {
    add(name, callback) {
      let set = by_name.get(name);
      if (!set) {
        set = new Set();
        by_name.set(name, set);
      }
      // Wrap so that the same function subscribed twice gets two subscriptions.
      const entry = (event) => callback(event);
      set.add(entry);
      return () => {
        set.delete(entry);
        if (set.size === 0 && by_name.get(name) === set) by_name.delete(name);
      };
    },
    dispatch(name, payload) {
      const set = by_name.get(name);
      if (!set) return;
      for (const callback of [...set]) {
        try {
          callback({ event: name, payload });
        } catch (error) {
          // One failing listener must not keep the event from the others.
          console.error(error);
        }
      }
    },
  };
}

/** The program's page-side object, or null where it installed none. */
function native_bridge(win) {
  const native = win ? win[kNativeBridgeGlobal] : null;
  return native && typeof native.invoke === 'function' && typeof native.listen === 'function'
    ? native
    : null;
}

/** The preview URL of a file path, each segment percent-encoded. */
function preview_url(path) {
  const text = String(path);
  const absolute = text.startsWith('/') ? text : `/${text}`;
  return kShellAssetOrigin + absolute.split('/').map(encodeURIComponent).join('/');
}

function create_shell_bridge(win) {
  async function invoke_command(command, args = {}) {
    const native = native_bridge(win);
    if (!native) throw kNoShellChannel;
    let result;
    try {
      result = await native.invoke(command, args);
    } catch (error) {
      // Commands reject with plain text, whatever wrapper reached the page.
      throw error_message(error);
    }
    return result === undefined ? null : result;
  }

  async function listen_event(name, callback) {
    const native = native_bridge(win);
    if (!native) throw kNoShellChannel;
    let unsubscribe;
    try {
      unsubscribe = await native.listen(name, callback);
    } catch (error) {
      throw error_message(error);
    }
    return typeof unsubscribe === 'function' ? unsubscribe : () => {};
  }

  function asset_url(path) {
    const native = native_bridge(win);
    if (native && typeof native.assetUrl === 'function') return native.assetUrl(path);
    return preview_url(path);
  }

  // The program's web view plays media only from the web's own schemes, not from the
  // preview scheme: a video is read whole through the scheme and played from memory.
  async function media_url(path) {
    const reply = await fetch(asset_url(path));
    if (!reply.ok) throw new Error(`${reply.status} ${await reply.text()}`);
    const url = URL.createObjectURL(await reply.blob());
    return { url, release: () => URL.revokeObjectURL(url) };
  }

  return {
    host_mode: false,
    invoke_command,
    listen_event,
    asset_url,
    media_url,
    call_api: (method, path, body = null) =>
      invoke_command('api_request', { method, path, body }),
  };
}

function create_host_bridge(win) {
  const listeners = create_listeners();
  /** @type {Map<string, {resolve: Function, reject: Function, timer: any}>} */
  const pending = new Map();
  const prefix = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  let counter = 0;

  win.__vesslyReply = (id, result, error) => {
    const call = pending.get(id);
    if (!call) return;
    clearTimeout(call.timer);
    pending.delete(id);
    if (error) call.reject(error);
    else call.resolve(result);
  };
  win.__vesslyEvent = (name, payload) => listeners.dispatch(name, payload);

  function invoke_command(command, args = {}) {
    counter += 1;
    const id = `${prefix}:${counter}`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        pending.delete(id);
        reject(kHostCallTimedOut);
      }, kHostCallTimeoutMs);
      pending.set(id, { resolve, reject, timer });
      try {
        win.Vessly.invoke(id, command, JSON.stringify(args));
      } catch (error) {
        clearTimeout(timer);
        pending.delete(id);
        reject(error_message(error));
      }
    });
  }

  return {
    host_mode: true,
    invoke_command,
    listen_event: async (name, callback) => listeners.add(name, callback),
    asset_url: (path) => path,
    media_url: async (path) => ({ url: path, release: () => {} }),
    call_api: (method, path, body = null) =>
      invoke_command('api_request', { method, path, body }),
  };
}

/**
 * Builds the bridge for a window object; host mode when `win.Vessly` is set.
 * @param {any} win
 * @returns {Bridge}
 */
export function create_bridge(win) {
  if (win && win.Vessly) return create_host_bridge(win);
  return create_shell_bridge(win);
}

/** The page's bridge, fixed when the page loads. */
export const bridge = create_bridge(typeof window === 'undefined' ? undefined : window);

export const host_mode = bridge.host_mode;
export const invoke_command = bridge.invoke_command;
export const listen_event = bridge.listen_event;
export const asset_url = bridge.asset_url;
export const media_url = bridge.media_url;
export const call_api = bridge.call_api;
