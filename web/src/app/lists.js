// Item lists of the workspace: their state, the two refreshes (this device's
// temporary items and outbox, the server's page of items), the shown list,
// and the actions of cards and outbox rows.
//
// Every function here takes the frame (app/frame.js) as its first argument.
// Results of an older account (the epoch), page, search text or request
// serial are dropped; a local refresh overtaken by a local change (the local
// generation) runs again.

import { error_text } from '../bridge.js';
import {
  is_item_visible,
  is_temporary,
  item_key,
  matches_search,
  merge_items,
  search_text,
} from './items.js';

export const kSavedTo = '已保存到';
export const kDownloadedTo = '已下载至 ';
export const kHostDownloadStarted = '已开始下载，可在系统通知查看进度';
export const kCopied = '已复制';
export const kClockBackSeconds = 5;

/**
 * @typedef {object} ListState
 * @property {object[]} server_items  items of the current page from the server
 * @property {string|null} cursor     paging cursor of the last page
 * @property {boolean} loading        a server list request runs
 * @property {object[]} local_items   rows of `temporary_items`
 * @property {Record<string,string>} overrides  save states by item key
 * @property {object[]} tasks         rows of `get_tasks`
 * @property {object[]} exports       host mode: rows of `get_exports`
 * @property {string[]} hidden_keys   temporary items that expired while shown
 * @property {string[]} deleting      ids hidden while their deletion runs
 * @property {string[]} deleting_calls ids whose deletion call is in flight
 * @property {object[]} shown         the cards of the page
 * @property {Record<string,string>} downloads  file names by item id
 * @property {{id: string, name: string}[]} folders
 * @property {object[]} shares
 */

/** @returns {ListState} */
export function empty_lists() {
  return {
    server_items: [],
    cursor: null,
    loading: false,
    local_items: [],
    overrides: {},
    tasks: [],
    exports: [],
    hidden_keys: [],
    deleting: [],
    deleting_calls: [],
    shown: [],
    downloads: {},
    folders: [],
    shares: [],
  };
}

// Per-frame bookkeeping that is not shown: the running local refresh, the
// server request serial and the key of the one in flight, and the clock
// reading of the last recompute.
const runs = new WeakMap();

function runs_of(app) {
  let entry = runs.get(app);
  if (!entry) {
    entry = {
      local: null,
      local_epoch: -1,
      serial: 0,
      server_key: null,
      server_serial: -1,
      server: null,
      last_recompute: app.state.now,
    };
    runs.set(app, entry);
  }
  return entry;
}

/** Pages without a server list of items. */
function is_list_less(page) {
  return page === 'settings' || page === 'devices';
}

const kNamedPages = ['inbox', 'devices', 'folders', 'shares', 'trash', 'settings'];

/** The query string of a page's item list (and of its selection for deleting). */
export function list_query(page, query, cursor = null) {
  const params = new URLSearchParams();
  const text = search_text(query);
  if (text) params.set('q', text);
  if (page === 'trash') {
    params.set('trash', 'true');
  } else if (!text) {
    if (page === 'inbox') params.set('inbox', 'true');
    else if (!kNamedPages.includes(page)) params.set('folder_id', page);
  }
  if (cursor !== null && cursor !== undefined) params.set('cursor', cursor);
  return params.toString();
}

/** An id as one segment of a server path. */
export function path_segment(id) {
  return encodeURIComponent(String(id));
}

// ---- refreshes -------------------------------------------------------------

/** Loads this device's temporary items and the outbox rows. */
export function refresh_local(app) {
  if (!app.state.session) return Promise.resolve();
  const entry = runs_of(app);
  if (entry.local && entry.local_epoch === app.epoch) return entry.local;

  const epoch = app.epoch;
  const host = app.bridge.host_mode;
  const run = (async () => {
    for (;;) {
      const generation = app.local_generation;
      const [items, tasks, exports] = await Promise.allSettled([
        app.bridge.invoke_command('temporary_items'),
        app.bridge.invoke_command('get_tasks'),
        host ? app.bridge.invoke_command('get_exports') : Promise.resolve(null),
      ]);
      if (app.epoch !== epoch) return;
      if (app.local_generation === generation) {
        const patch = {};
        if (items.status === 'fulfilled') {
          patch.local_items = Array.isArray(items.value) ? items.value : [];
          patch.overrides = {};
        }
        if (tasks.status === 'fulfilled') {
          patch.tasks = Array.isArray(tasks.value) ? tasks.value : [];
        }
        if (host && exports.status === 'fulfilled') {
          const rows = Array.isArray(exports.value) ? exports.value : [];
          patch.exports = rows;
          // The downloads still running are those the host reports as pending.
          patch.downloads = {};
          for (const row of rows) {
            if (row && row.state === 'pending') patch.downloads[row.item_id] = row.title || '';
          }
        }
        app.set_lists(patch);
        app.set_now();
        recompute_items(app);
      }
      // Content changed while the calls ran: their answers may be old.
      if (app.local_generation === generation || app.epoch !== epoch) return;
    }
  })();
  entry.local = run;
  entry.local_epoch = epoch;
  const forget = () => {
    if (entry.local === run) entry.local = null;
  };
  run.then(forget, forget);
  return run;
}

/** The server's lists of the current page: folders, and its items or shares. */
export function refresh_server(app, more = false) {
  if (!app.state.session || is_list_less(app.state.page)) return Promise.resolve();
  const entry = runs_of(app);
  const { page, query } = app.state;
  const cursor = more ? app.state.lists.cursor : null;
  if (more && !cursor) return Promise.resolve();
  const key = JSON.stringify([app.epoch, page, query, cursor]);
  if (entry.server && entry.server_key === key && entry.server_serial === entry.serial) {
    return entry.server;
  }

  entry.serial += 1;
  const serial = entry.serial;
  const epoch = app.epoch;
  const generation = app.local_generation;
  const current = () =>
    app.epoch === epoch && entry.serial === serial && app.state.page === page && app.state.query === query;
  const counts = () => current() && app.local_generation === generation;
  app.set_lists({ loading: true });

  const folders = app.bridge.call_api('GET', '/folders').then((reply) => {
    if (!counts()) return;
    const next = Array.isArray(reply) ? reply : [];
    // The same folders keep their list, so that cards showing them need not be drawn again.
    if (JSON.stringify(next) !== JSON.stringify(app.state.lists.folders)) app.set_lists({ folders: next });
  });
  let listing = Promise.resolve();
  if (page === 'shares') {
    listing = app.bridge.call_api('GET', '/shares').then((reply) => {
      if (counts()) app.set_lists({ shares: Array.isArray(reply) ? reply : [] });
    });
  } else if (page !== 'folders') {
    listing = app.bridge.call_api('GET', `/items?${list_query(page, query, cursor)}`).then((reply) => {
      if (!counts()) return;
      const items = reply && Array.isArray(reply.items) ? reply.items : [];
      const next = reply && typeof reply.next_cursor === 'string' ? reply.next_cursor : null;
      app.set_lists({
        server_items: more ? [...app.state.lists.server_items, ...items] : items,
        cursor: next,
      });
      app.set_now();
      recompute_items(app);
      app.set({ banner: '' });
    });
  }

  const run = (async () => {
    const results = await Promise.allSettled([folders, listing]);
    if (counts()) {
      const failed = results.find((result) => result.status === 'rejected');
      if (failed) app.set({ banner: error_text(failed.reason) });
    }
    if (entry.server === run) entry.server = null;
    if (current()) {
      app.set_lists({ loading: false });
      if (app.local_generation !== generation) await refresh_server(app, false);
    }
  })();
  entry.server = run;
  entry.server_key = key;
  entry.server_serial = serial;
  return run;
}

/** Both sides together. */
export async function refresh_all(app, more = false) {
  await Promise.all([refresh_local(app), refresh_server(app, more)]);
}

/** After a send, deletion or move: local content may differ now. */
export function refresh_after_change(app) {
  app.grow_local_generation();
  return refresh_all(app);
}

/** Makes running server list requests stale. */
export function invalidate_server_requests(app) {
  runs_of(app).serial += 1;
}

/** What a page change empties. */
export function clear_page_lists(app) {
  invalidate_server_requests(app);
  app.set_lists({ loading: false, server_items: [], shown: [], cursor: null });
}

// ---- the shown list --------------------------------------------------------

/** With the save state that the last save answered, where the item has none. */
function with_override(item, overrides) {
  if (!is_temporary(item) || item.save_state) return item;
  const override = overrides[item_key(item)];
  return override ? { ...item, save_state: override } : item;
}

/** Rebuilds the shown list from the server and local items. */
export function recompute_items(app) {
  const entry = runs_of(app);
  const { page, query, now } = app.state;
  const lists = app.state.lists;

  const went_back = now < entry.last_recompute - kClockBackSeconds;
  entry.last_recompute = now;

  const hidden = new Set(lists.hidden_keys);
  for (const item of [...lists.server_items, ...lists.local_items]) {
    if (!is_temporary(item) || item.save_state === 'pending') continue;
    if (went_back || item.expires_at <= now) hidden.add(item_key(item));
  }
  const server_items = lists.server_items.filter(
    (item) => !(is_temporary(item) && hidden.has(item_key(item))),
  );
  const local_items = lists.local_items.filter(
    (item) => item.save_state === 'pending' || !hidden.has(item_key(item)),
  );

  const text = search_text(query);
  const candidates =
    page === 'inbox' || text ? local_items.filter((item) => !text || matches_search(item, text)) : [];
  const overrides = lists.overrides;
  const merged =
    page === 'trash'
      ? server_items
      : merge_items(
          server_items.map((item) => with_override(item, overrides)),
          candidates.map((item) => with_override(item, overrides)),
          now,
        );
  const deleting = new Set(lists.deleting);
  const shown = merged.filter((item) => is_item_visible(item, now) && !deleting.has(item.id));

  const patch = { server_items, local_items, shown };
  if (hidden.size !== lists.hidden_keys.length) patch.hidden_keys = [...hidden];
  app.set_lists(patch);
  follow_shared_transfer(app, hidden);
}

/** The share dialog of a temporary item takes its saved copy, or closes when it is gone. */
function follow_shared_transfer(app, hidden) {
  const dialog = app.state.share.dialog;
  const held = dialog && dialog.item;
  if (!held || !held.transfer_id) return;
  const lists = app.state.lists;
  const saved = lists.server_items.find(
    (item) => !is_temporary(item) && item.transfer_id === held.transfer_id,
  );
  if (saved) {
    if (saved === held) return;
    const overrides = { ...lists.overrides };
    delete overrides[item_key(held)];
    app.set({ share: { ...app.state.share, dialog: { ...dialog, item: saved, error: '' } } });
    app.set_lists({ overrides });
    return;
  }
  const saving = lists.local_items.some(
    (item) => item.transfer_id === held.transfer_id && item.save_state === 'pending',
  );
  if (hidden.has(item_key(held)) && !saving) app.set({ share: { dialog: null, link: '' } });
}

/** The shown card for an item: the same id, or the same transfer. */
export function find_shown_card(app, item) {
  return (
    app.state.lists.shown.find(
      (card) => card.id === item.id || (item.transfer_id && card.transfer_id === item.transfer_id),
    ) || null
  );
}

/** Puts an item first in the shown list. */
export function put_first(app, item) {
  app.set_lists({ shown: [item, ...app.state.lists.shown] });
}

/**
 * Puts a saved item first in the server items, in place of every copy with
 * its id or transfer, and drops the local items of its transfer.
 */
export function take_saved_item(app, item) {
  const lists = app.state.lists;
  const same = (other) => other.id === item.id || (item.transfer_id && other.transfer_id === item.transfer_id);
  app.set_lists({
    server_items: [item, ...lists.server_items.filter((other) => !same(other))],
    local_items: item.transfer_id
      ? lists.local_items.filter((other) => other.transfer_id !== item.transfer_id)
      : lists.local_items,
  });
}

// ---- card actions ----------------------------------------------------------

/** Copies a text item's text, while it is still shown. */
export function copy_item(app, item) {
  return app.run_action(async () => {
    if (!is_item_visible(item, app.state.now)) return false;
    await app.bridge.invoke_command('copy_value', { text: item.text || '' });
    return true;
  }, (copied) => (copied ? kCopied : null));
}

/** What a download's reply says to the user; null for nothing. */
export function download_message(reply, host) {
  if (typeof reply === 'string') return host ? kHostDownloadStarted : `${kDownloadedTo}${reply}`;
  if (reply && typeof reply === 'object' && reply.status === 'saved') {
    return `${kSavedTo}${reply.location || ''}`;
  }
  return null;
}

/** Saves an item's file where the user chooses; one download per item at a time. */
export async function download_item(app, item) {
  if (Object.prototype.hasOwnProperty.call(app.state.lists.downloads, item.id)) return;
  const epoch = app.epoch;
  app.set_lists({ downloads: { ...app.state.lists.downloads, [item.id]: item.filename || item.title || '' } });
  let keep = false;
  await app.run_action(
    async () => {
      const reply = await app.bridge.invoke_command('download_item', { itemId: item.id });
      keep = Boolean(reply && typeof reply === 'object' && reply.status === 'pending');
      return reply;
    },
    (reply) => download_message(reply, app.bridge.host_mode),
  );
  if (app.epoch !== epoch || keep) return;
  const downloads = { ...app.state.lists.downloads };
  delete downloads[item.id];
  app.set_lists({ downloads });
}

/**
 * Keeps a temporary item on the server. Returns the `SaveResult`, or
 * undefined when the call failed (the banner says why) or the account changed.
 */
export async function save_item(app, item) {
  const epoch = app.epoch;
  let outcome;
  await app.run_action(
    async () => {
      const result = await app.bridge.invoke_command('save_item', { itemId: item.id });
      if (app.epoch !== epoch || !result || typeof result !== 'object') return result;
      outcome = result;
      const key = item_key(item);
      app.set_lists({ overrides: { ...app.state.lists.overrides, [key]: result.state } });
      if (result.state === 'saved' && result.item) {
        take_saved_item(app, result.item);
        const dialog = app.state.share.dialog;
        if (dialog && dialog.item && result.item.transfer_id && dialog.item.transfer_id === result.item.transfer_id) {
          app.set({ share: { ...app.state.share, dialog: { ...dialog, item: result.item } } });
        }
      }
      recompute_items(app);
      refresh_after_change(app);
      return result;
    },
    (result) => (result && typeof result === 'object' ? result.message : null),
  );
  return outcome;
}

/** Moves a saved item into a folder, or back to the inbox with null. */
export function move_item(app, item, folder_id) {
  return app.run_action(async () => {
    await app.bridge.call_api('PATCH', `/items/${path_segment(item.id)}`, {
      expected_version: item.version,
      folder_id: folder_id || null,
    });
    await refresh_after_change(app);
  });
}

/** Sends an own LAN item again to the devices that did not receive it, then reloads the lists. */
export function retry_receivers(app, item) {
  return app.run_action(async () => {
    await app.bridge.invoke_command('retry_receivers', { itemId: item.id });
    await refresh_after_change(app);
  });
}

// ---- outbox rows -----------------------------------------------------------

export const kTaskLabels = {
  pending: '待发送',
  uploading: '正在上传',
  waiting_network: '等待重试',
  expired: '临时内容已过期',
  needs_login: '请重新登录',
  failed: '发送失败',
};

/** The rows the outbox shows: every task not sent or cancelled. */
export function outbox_rows(tasks) {
  return tasks.filter((task) => task && task.state !== 'sent' && task.state !== 'cancelled');
}

/** A row's line: its label, and its error after " · " when there is one. */
export function task_line(task) {
  const label = kTaskLabels[task.state] || task.state;
  return task.error ? `${label} · ${task.error}` : label;
}

export function retry_task(app, task) {
  return app.run_action(async () => {
    await app.bridge.invoke_command('retry_task', { id: task.id });
    await refresh_after_change(app);
  });
}

export function cancel_task(app, task) {
  return app.run_action(async () => {
    await app.bridge.invoke_command('cancel_task', { id: task.id });
    await refresh_after_change(app);
  });
}

/** Host mode: the rows of finished or failed exports. */
export function export_rows(exports) {
  return exports.filter((row) => row && row.state !== 'pending');
}

export function export_line(row) {
  return row.state === 'saved' ? `${kSavedTo}${row.location || ''}：${row.title || ''}` : `${row.title || ''}：${row.error || ''}`;
}

export function forget_export(app, row) {
  return app.run_action(async () => {
    await app.bridge.invoke_command('forget_export', { itemId: row.item_id });
    await refresh_after_change(app);
  });
}
