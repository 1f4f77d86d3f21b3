// Test doubles for the native side and the page's surroundings.

/** A promise with its resolve and reject at hand. */
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets pending promise callbacks run. */
export async function flush(rounds = 20) {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}

/**
 * A bridge whose commands are answered by `handlers` (name -> function of the
 * arguments, returning a value or a promise, or throwing). Unknown names are
 * rejected as the native side would.
 */
export function fake_bridge(handlers = {}) {
  const listeners = new Map();
  const bridge = {
    host_mode: false,
    calls: [],
    subscriptions: [],
    handlers: {
      initialize: () => null,
      get_notice: () => null,
      temporary_items: () => [],
      get_tasks: () => [],
      take_pending_item: () => null,
      settle_close: () => null,
      logout: () => null,
      api_request: ({ method, path, body }) => bridge.answer_api(method, path, body),
      ...handlers,
    },
    // Account-server replies by "METHOD /path" (the path without its query),
    // each a value or a function of {method, path, query, body}.
    routes: {
      'GET /folders': [],
      'GET /shares': [],
      'GET /items': { items: [], next_cursor: null },
      'GET /items/selection': { items: [], next_cursor: null },
    },
    answer_api(method, path, body) {
      const [bare, query = ''] = path.split('?');
      const route = bridge.routes[`${method} ${bare}`];
      if (route === undefined) {
        if (method === 'DELETE' || method === 'PATCH' || method === 'POST') return null;
        return Promise.reject(`no route ${method} ${bare}`);
      }
      const reply =
        typeof route === 'function' ? route({ method, path: bare, query: new URLSearchParams(query), body }) : route;
      return Promise.resolve(reply);
    },
    invoke_command(command, args = {}) {
      bridge.calls.push({ command, args });
      const handler = bridge.handlers[command];
      if (!handler) return Promise.reject(`command ${command} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    async listen_event(name, callback) {
      bridge.subscriptions.push(name);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => listeners.get(name).delete(callback);
    },
    emit(name, payload = {}) {
      for (const callback of [...(listeners.get(name) || [])]) callback({ event: name, payload });
    },
    listener_count(name) {
      return listeners.has(name) ? listeners.get(name).size : 0;
    },
    /** The native commands called, without the account-server requests. */
    commands() {
      return bridge.calls.map((call) => call.command).filter((command) => command !== 'api_request');
    },
    /** The account-server requests made, as "METHOD path". */
    api_calls() {
      return bridge.calls
        .filter((call) => call.command === 'api_request')
        .map((call) => `${call.args.method} ${call.args.path}`);
    },
    asset_url: (path) => path,
    released: [],
    media_url: async (path) => ({ url: `blob:${path}`, release: () => bridge.released.push(path) }),
    call_api: (method, path, body = null) => bridge.invoke_command('api_request', { method, path, body }),
  };
  return bridge;
}

/** An in-memory stand-in for local storage. */
export function memory_storage(initial = {}) {
  const values = new Map(Object.entries(initial));
  return {
    getItem: (key) => (values.has(key) ? values.get(key) : null),
    setItem: (key, value) => values.set(key, String(value)),
    removeItem: (key) => values.delete(key),
    values,
  };
}

/** The frame's surroundings with a settable clock. */
export function fake_env({ now = 1_700_000_000, storage = memory_storage(), hidden = false } = {}) {
  const env = {
    clock: now,
    storage,
    scrolled: [],
    document: {
      hidden,
      getElementById: (id) => ({ scrollIntoView: (options) => env.scrolled.push({ id, options }) }),
    },
    now_seconds: () => env.clock,
    after_draw: (fn) => fn(),
  };
  return env;
}

export const kSession = {
  server: 'https://inbox.example.com',
  user: { id: 'u1', username: 'mei', admin: false, enabled: true },
  remembered: true,
  warning: null,
};
