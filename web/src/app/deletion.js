// Deleting one item or a whole list: the dialog's state, the complete listing
// read from the server before a list goes, the grouped deletion with at most
// three groups at a time, and hiding a card at once with its return when the
// deletion fails.

import { error_message, error_text } from '../bridge.js';
import { is_item_visible, is_temporary, item_key, matches_search, search_text } from './items.js';
import { list_query, path_segment, recompute_items, refresh_after_change, refresh_all } from './lists.js';

export const kDeleteOneTitle = '删除这条内容？';
export const kDeleteAllTitle = '删除当前列表的全部内容？';
export const kThisItem = '这条内容';
export const kSearchLabel = '搜索结果';
export const kTrashText = '将永久删除选中的内容，无法恢复。已有分享链接需要另外取消。';
export const kListText = '已保存的内容会移入回收站，保留 30 天；临时内容会直接删除。已有分享链接需要另外取消。';
export const kUnreadable = '无法读取删除清单，请刷新后重试';
export const kRepeatedCursor = '删除清单分页异常，请重试';
export const kOutOfStep = '列表尚未同步完整，请先刷新查看全部内容再删除。';
export const kSyncing = '正在同步列表，请核对内容后再删除';
export const kDeleting = '正在删除…';
export const kInFlight = '这条内容正在删除，请稍后重试';
export const kTemporaryDeleted = '临时内容已删除';
export const kPurged = '已永久删除';
export const kTrashed = '已移入回收站';
export const kTrashEmptied = '当前列表已永久清空';
export const kListDeleted = '当前列表已删除';
export const kMaxGroupsAtOnce = 3;
export const kDeleteFolderTitle = '删除文件夹？';
export const kFolderText = '删除此文件夹及其中内容，内容会移入回收站。';
export const kFolderTrashed = '文件夹及内容已移入回收站';

// Failures of a temporary deletion that mean the item is gone already.
const kAlreadyGone = /EXPIRED|NOT_FOUND|临时内容已过期|内容不存在/;

/** @returns {{dialog: object|null, running: object|null, line: string, token: number}} */
export function empty_deletion() {
  return { dialog: null, running: null, line: '', token: 0 };
}

function set_deletion(app, patch) {
  app.set({ deletion: { ...app.state.deletion, ...patch } });
}

/** Closes the deletion dialog and forgets the running deletion. */
export function close_deletion(app) {
  const token = app.state.deletion.token + 1;
  app.set({ deletion: { ...empty_deletion(), token } });
}

/** Cancelling the dialog: not while it works. */
export function cancel_deletion(app) {
  const { dialog, token, line, running } = app.state.deletion;
  if (!dialog || dialog.busy) return;
  app.set({ deletion: { dialog: null, running, line, token: token + 1 } });
}

export function clear_deletion_line(app) {
  set_deletion(app, { line: '' });
}

function page_text(page) {
  return page === 'trash' ? kTrashText : kListText;
}

/** Opens a new dialog in place of any other; returns its token. */
function open_dialog(app, dialog) {
  const token = app.state.deletion.token + 1;
  const { page, query } = app.state;
  set_deletion(app, {
    token,
    dialog: {
      token,
      epoch: app.epoch,
      view: JSON.stringify([page, search_text(query)]),
      page,
      busy: false,
      loading: false,
      failure: '',
      progress: '',
      shown: 0,
      unloaded: 0,
      sync_required: false,
      folder: null,
      ...dialog,
    },
  });
  return token;
}

function dialog_current(app, token, epoch) {
  const dialog = app.state.deletion.dialog;
  return app.epoch === epoch && app.state.deletion.token === token && dialog && dialog.token === token;
}

function update_dialog(app, token, patch) {
  const dialog = app.state.deletion.dialog;
  if (!dialog || dialog.token !== token) return;
  set_deletion(app, { dialog: { ...dialog, ...patch } });
}

function busy_deleting(app) {
  const { dialog, running } = app.state.deletion;
  return Boolean(dialog) || Boolean(running);
}

/** The "×" of a card. */
export function ask_delete_one(app, item) {
  if (app.state.lists.deleting_calls.includes(item.id) || app.state.deletion.running) return;
  const label = item.title || item.filename || kThisItem;
  open_dialog(app, {
    title: kDeleteOneTitle,
    description: `${label}。${page_text(app.state.page)}`,
    label,
    items: [item],
    bulk: false,
    count: 1,
  });
}

/** A folder page's "删除文件夹": the folder goes, what it holds moves to the trash. */
export function ask_delete_folder(app, folder) {
  if (app.state.deletion.running) return;
  open_dialog(app, {
    title: kDeleteFolderTitle,
    description: `${folder.name}。${kFolderText}`,
    label: folder.name,
    items: [],
    bulk: false,
    count: 1,
    folder,
  });
}

async function delete_folder(app, folder, running) {
  const epoch = app.epoch;
  try {
    await app.bridge.call_api('DELETE', `/folders/${path_segment(folder.id)}`);
  } catch (error) {
    if (running()) set_deletion(app, { running: null, line: error_text(error) });
    return;
  }
  if (!running()) return;
  set_deletion(app, { running: null });
  if (app.epoch !== epoch) return;
  await app.go('inbox');
  if (app.epoch === epoch) app.show_toast(kFolderTrashed);
}

/**
 * Every item of a list as the server has it, page by page; the local
 * candidates are added by the caller.
 * @returns {Promise<Map<string, object>|null>} null when the dialog went away
 */
async function read_selection(app, token, epoch, page, query) {
  const items = new Map();
  const seen = new Set();
  let cursor = null;
  for (;;) {
    const reply = await app.bridge.call_api('GET', `/items/selection?${list_query(page, query, cursor)}`);
    if (!dialog_current(app, token, epoch)) return null;
    if (!reply || !Array.isArray(reply.items)) throw kUnreadable;
    for (const item of reply.items) if (item && typeof item.id === 'string') items.set(item.id, item);
    const next = typeof reply.next_cursor === 'string' && reply.next_cursor !== '' ? reply.next_cursor : null;
    if (next === null) return items;
    if (seen.has(next)) throw kRepeatedCursor;
    seen.add(next);
    cursor = next;
  }
}

/** "删除全部": lists the whole list before offering to delete it. */
export async function ask_delete_all(app, page_label) {
  if (busy_deleting(app)) return;
  const { page, query, now } = app.state;
  const text = search_text(query);
  const lists = app.state.lists;
  const shown_keys = new Set(lists.shown.map(item_key));
  const has_cursor = Boolean(lists.cursor);
  const deleting = new Set(lists.deleting);
  const local =
    page !== 'trash' && (page === 'inbox' || text)
      ? lists.local_items.filter(
          (item) => !deleting.has(item.id) && is_item_visible(item, now) && (!text || matches_search(item, text)),
        )
      : [];
  const label = text ? kSearchLabel : page_label;
  const epoch = app.epoch;
  const token = open_dialog(app, {
    title: kDeleteAllTitle,
    description: `${label}。${page_text(page)}`,
    label,
    items: [],
    bulk: true,
    loading: true,
    count: 0,
  });

  let listed;
  try {
    listed = await read_selection(app, token, epoch, page, query);
  } catch (error) {
    if (dialog_current(app, token, epoch)) update_dialog(app, token, { loading: false, failure: error_text(error) });
    return;
  }
  if (!listed) return;
  for (const item of local) if (!listed.has(item.id)) listed.set(item.id, item);
  const items = [...listed.values()];
  const keys = new Set(items.map(item_key));
  const unloaded = [...keys].filter((key) => !shown_keys.has(key)).length;
  if (unloaded > 0 && !has_cursor) {
    update_dialog(app, token, {
      loading: false,
      items,
      count: keys.size,
      shown: keys.size - unloaded,
      unloaded,
      failure: kOutOfStep,
      sync_required: true,
    });
    return;
  }
  update_dialog(app, token, { loading: false, items, count: keys.size, shown: keys.size - unloaded, unloaded });
}

/** "同步并重新核对": closes the dialog, reloads the list and asks the user to look again. */
export async function resync_before_delete(app) {
  close_deletion(app);
  app.show_toast(kSyncing);
  await refresh_all(app);
}

/** The titles of a dialog's folded list: one for each item counted, its copies under one key taken as one. */
export function deletion_preview(dialog) {
  const titles = new Map();
  for (const item of dialog.items) {
    const key = item_key(item);
    if (!titles.has(key)) titles.set(key, item.title || item.filename || '未命名');
  }
  return [...titles.values()];
}

/** Runs `work` over `groups` with at most `limit` running at once. */
async function in_parallel(groups, limit, work) {
  let next = 0;
  const lane = async () => {
    while (next < groups.length) {
      const group = groups[next];
      next += 1;
      await work(group);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, groups.length) }, lane));
}

/** The dialog's confirmation. */
export async function confirm_delete(app) {
  const { dialog, token } = app.state.deletion;
  if (!dialog || dialog.busy || dialog.loading || dialog.failure || dialog.count === 0) return;
  if (dialog.epoch !== app.epoch || dialog.token !== token) return;
  if (dialog.view !== JSON.stringify([app.state.page, search_text(app.state.query)])) return;

  const run_token = token + 1;
  const epoch = app.epoch;
  const from_trash = dialog.page === 'trash';
  app.set({ deletion: { dialog: null, running: { token: run_token, progress: kDeleting }, line: '', token: run_token } });
  const running = () => app.epoch === epoch && app.state.deletion.token === run_token;
  if (dialog.folder) {
    await delete_folder(app, dialog.folder, running);
    return;
  }

  const by_key = new Map();
  for (const item of dialog.items) {
    const key = item_key(item);
    if (!by_key.has(key)) by_key.set(key, []);
    by_key.get(key).push(item);
  }
  const groups = [...by_key.values()];
  const failures = [];
  let deleted = 0;
  let done = 0;
  await in_parallel(groups, kMaxGroupsAtOnce, async (group) => {
    for (const item of group) {
      const reason = await delete_one_item(app, item, from_trash, !dialog.bulk);
      if (reason) failures.push(`${item.title || item.id}：${reason}`);
      else deleted += 1;
    }
    done += 1;
    if (running() && dialog.bulk) {
      set_deletion(app, { running: { token: run_token, progress: `正在删除 ${done} / ${groups.length} 项` } });
    }
  });
  if (!running()) return;
  set_deletion(app, { running: null });
  if (!dialog.bulk) return;
  await refresh_after_change(app);
  if (!running()) return;
  if (failures.length > 0) {
    set_deletion(app, {
      line: `${deleted} 项已删除，${failures.length} 项未删除。${failures.slice(0, 3).join('；')}`,
    });
  } else {
    app.show_toast(from_trash ? kTrashEmptied : kListDeleted);
  }
}

function without(list, value) {
  return list.filter((entry) => entry !== value);
}

/** Closes the preview, editor or share dialog that shows a deleted item. */
function close_views_of(app, item) {
  const { preview, compose, share } = app.state;
  if (preview && preview.id === item.id) app.set({ preview: null });
  if (compose.editing && compose.editing.id === item.id) app.set({ compose: { ...compose, editing: null } });
  if (share.dialog && share.dialog.item && share.dialog.item.id === item.id) {
    app.set({ share: { dialog: null, link: '' } });
  }
}

/**
 * Deletes one item: hidden at once, returned when the deletion fails.
 * @returns {Promise<string|null>} the reason it was not deleted, or null
 */
export async function delete_one_item(app, item, from_trash, single) {
  const lists = app.state.lists;
  if (lists.deleting_calls.includes(item.id)) return kInFlight;
  const epoch = app.epoch;
  const view = JSON.stringify([app.state.page, app.state.query]);
  const server_copy = lists.server_items.find((other) => other.id === item.id) || null;
  const local_copy = lists.local_items.find((other) => other.id === item.id) || null;
  app.set_lists({ deleting_calls: [...lists.deleting_calls, item.id], deleting: [...lists.deleting, item.id] });
  app.grow_local_generation();
  recompute_items(app);
  if (single) app.set({ banner: '' });

  const temporary = is_temporary(item);
  let reason = null;
  try {
    if (temporary) {
      try {
        await app.bridge.invoke_command('delete_temporary', { itemId: item.id });
      } catch (error) {
        if (!kAlreadyGone.test(error_message(error))) throw error;
      }
    } else {
      await app.bridge.call_api('DELETE', `${from_trash ? '/trash/' : '/items/'}${path_segment(item.id)}`);
    }
  } catch (error) {
    reason = error_text(error);
  }

  const unmark = () => {
    const now = app.state.lists;
    app.set_lists({ deleting_calls: without(now.deleting_calls, item.id), deleting: without(now.deleting, item.id) });
  };
  if (app.epoch !== epoch) {
    unmark();
    return reason;
  }
  if (reason === null) {
    const now = app.state.lists;
    const overrides = { ...now.overrides };
    delete overrides[item_key(item)];
    const hidden_keys =
      temporary && !now.hidden_keys.includes(item_key(item)) ? [...now.hidden_keys, item_key(item)] : now.hidden_keys;
    app.set_lists({
      server_items: now.server_items.filter((other) => other.id !== item.id),
      local_items: now.local_items.filter((other) => other.id !== item.id),
      overrides,
      hidden_keys,
    });
    unmark();
    recompute_items(app);
    close_views_of(app, item);
    if (single) {
      app.show_toast(temporary ? kTemporaryDeleted : from_trash ? kPurged : kTrashed);
      refresh_after_change(app);
    }
    return null;
  }

  unmark();
  app.grow_local_generation();
  const now = app.state.lists;
  const patch = {};
  const same_view = JSON.stringify([app.state.page, app.state.query]) === view;
  if (server_copy && same_view && !now.server_items.some((other) => other.id === item.id)) {
    patch.server_items = [...now.server_items, server_copy];
  }
  if (local_copy && !now.local_items.some((other) => other.id === item.id)) {
    patch.local_items = [...now.local_items, local_copy];
  }
  app.set_lists(patch);
  recompute_items(app);
  if (single) set_deletion(app, { line: reason });
  return reason;
}
