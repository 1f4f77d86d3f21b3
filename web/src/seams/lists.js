// Item lists of the workspace: their state, refreshes and the shown list.
//
// Interim version: the local side (temporary items and the outbox rows) is
// loaded in full, with one local refresh at a time per account and a rerun
// when local content changed while it ran; the server side (item pages,
// folders, shares) and the merge of both arrive with the item lists and cards.
// Every function here takes the frame (see app/frame.js) as its first
// argument, so the full lists replace this module without touching the frame.

/**
 * @typedef {object} ListState
 * @property {object[]} server_items  items of the current page from the server
 * @property {string|null} cursor     paging cursor of the last page
 * @property {boolean} loading        a server list request runs
 * @property {object[]} local_items   rows of `temporary_items`
 * @property {Record<string,string>} overrides  save states by item key
 * @property {object[]} tasks         rows of `get_tasks`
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
    hidden_keys: [],
    deleting: [],
    deleting_calls: [],
    shown: [],
    downloads: {},
    folders: [],
    shares: [],
  };
}

/** @param {{expires_at?: number|null}} item */
export function is_temporary(item) {
  return item.expires_at !== null && item.expires_at !== undefined;
}

/**
 * @param {{expires_at?: number|null, save_state?: string|null}} item
 * @param {number} now Unix seconds
 */
export function is_item_visible(item, now) {
  return !is_temporary(item) || item.save_state === 'pending' || item.expires_at > now;
}

/** The key under which a temporary transfer and its saved item meet. */
export function item_key(item) {
  return item.transfer_id || item.id;
}

// Per-frame bookkeeping that is not shown: the running local refresh and the
// server request serial.
const runs = new WeakMap();

function runs_of(app) {
  let entry = runs.get(app);
  if (!entry) {
    entry = { local: null, local_epoch: -1, serial: 0 };
    runs.set(app, entry);
  }
  return entry;
}

/** Loads this device's temporary items and the outbox rows. */
export function refresh_local(app) {
  if (!app.state.session) return Promise.resolve();
  const entry = runs_of(app);
  if (entry.local && entry.local_epoch === app.epoch) return entry.local;

  const epoch = app.epoch;
  const run = (async () => {
    for (;;) {
      const generation = app.local_generation;
      const [items, tasks] = await Promise.allSettled([
        app.bridge.invoke_command('temporary_items'),
        app.bridge.invoke_command('get_tasks'),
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

/** Server lists (item pages, folders, shares): not loaded yet. */
export function refresh_server(app, more = false) {
  void more;
  if (!app.state.session) return Promise.resolve();
  return Promise.resolve();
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

/**
 * Rebuilds the shown list. Interim rule: the visible local items on the
 * inbox or with a search text, the visible server items everywhere, newest
 * first; items being deleted are left out.
 */
export function recompute_items(app) {
  const { page, query, now } = app.state;
  const lists = app.state.lists;
  const needle = query.trim().toLowerCase();
  const matches = (item) =>
    [item.title, item.filename, item.text].some(
      (field) => typeof field === 'string' && field.toLowerCase().includes(needle),
    );
  const local =
    page === 'trash' || (page !== 'inbox' && !needle)
      ? []
      : lists.local_items.filter((item) => !needle || matches(item));
  const seen = new Set();
  const shown = [];
  for (const item of [...local, ...lists.server_items]) {
    const key = item_key(item);
    if (seen.has(key)) continue;
    seen.add(key);
    if (!is_item_visible(item, now) || lists.deleting.includes(item.id)) continue;
    shown.push(item);
  }
  shown.sort((a, b) => (b.created_at || 0) - (a.created_at || 0));
  app.set_lists({ shown });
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
