// Writing on the list pages: the compose box, the account's drafts, the text
// editor and its save rules, and the toolbar's sends.

import { error_message } from '../bridge.js';
import { is_temporary } from './items.js';
import { recompute_items, refresh_after_change, path_segment, take_saved_item } from './lists.js';

export const kDraftPrefix = 'draft:';
export const kQueued = '已加入发送队列';
export const kAccountSwitched = '账号已切换';
export const kSaveFirst = '需要联网保存后才能同步编辑，草稿已保留';
export const kLinkFailed = '无法打开链接：';

/**
 * @returns {{text: string, open: boolean, editing: object|null, sending: boolean,
 *   generation: number, busy: string}}
 * `busy` names the toolbar action that runs ("clipboard" or "files"), else empty.
 */
export function empty_compose() {
  return { text: '', open: false, editing: null, sending: false, generation: 0, busy: '' };
}

/** The local-storage key of an account's drafts. */
export function draft_key(session) {
  return `${kDraftPrefix}${session.server}:${session.user.id}`;
}

/** The local-storage key of the editor's draft of one item. */
export function editor_draft_key(session, item_id) {
  return `${draft_key(session)}:editor:${item_id}`;
}

function storage_of(app) {
  return app.env.storage || null;
}

/** Reads a stored text; null when missing or unreadable. */
export function read_stored(storage, key) {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

/** Stores a text, or removes the key for null; storage errors are ignored. */
export function write_stored(storage, key, value) {
  try {
    if (!storage) return;
    if (value === null) storage.removeItem(key);
    else storage.setItem(key, value);
  } catch {
    // A full or refused storage loses the draft, not the text on the screen.
  }
}

/** Reads the account's drafts into the compose state. */
export function load_drafts(app) {
  const session = app.state.session;
  if (!session) return;
  let draft = null;
  try {
    const raw = read_stored(storage_of(app), draft_key(session));
    draft = raw ? JSON.parse(raw) : null;
  } catch {
    draft = null;
  }
  const text = draft && typeof draft.compose === 'string' ? draft.compose : '';
  const editing = draft && draft.editing && typeof draft.editing === 'object' ? draft.editing : null;
  app.set({ compose: { ...empty_compose(), text, open: text !== '', editing } });
}

/** Writes the compose text and the item being edited, while signed in. */
function write_drafts(app) {
  const session = app.state.session;
  if (!session) return;
  const { text, editing } = app.state.compose;
  write_stored(storage_of(app), draft_key(session), JSON.stringify({ compose: text, editing }));
}

function set_compose(app, patch) {
  app.set({ compose: { ...app.state.compose, ...patch } });
}

/** Whether closing the window would lose what the user is writing. */
export function has_unsaved_input(state) {
  return state.compose.text !== '' || state.compose.editing !== null;
}

/** A keystroke in the compose box. */
export function set_compose_text(app, text) {
  set_compose(app, { text, generation: app.state.compose.generation + 1 });
  write_drafts(app);
}

export function toggle_compose(app) {
  set_compose(app, { open: !app.state.compose.open });
}

/** Sends the compose text as typed; clears it only when nothing was typed meanwhile. */
export async function send_compose(app) {
  const { text, sending, generation } = app.state.compose;
  if (sending || text.trim() === '') return;
  const epoch = app.epoch;
  set_compose(app, { sending: true });
  await app.run_action(async () => {
    await app.bridge.invoke_command('send_text', { text });
    if (app.epoch !== epoch) return;
    const now = app.state.compose;
    if (now.text === text && now.generation === generation) {
      set_compose(app, { text: '' });
      write_drafts(app);
    }
    await refresh_after_change(app);
  }, kQueued);
  if (app.epoch === epoch) set_compose(app, { sending: false });
}

/** The toolbar's clipboard send. */
export async function send_clipboard(app) {
  if (app.state.compose.busy) return;
  const epoch = app.epoch;
  set_compose(app, { busy: 'clipboard' });
  await app.run_action(async () => {
    await app.bridge.invoke_command('send_clipboard');
    await refresh_after_change(app);
  }, kQueued);
  if (app.epoch === epoch) set_compose(app, { busy: '' });
}

/** The toolbar's file send: the native side opens its own file dialog. */
export async function upload_files(app, command = app.bridge.host_mode ? 'upload_media' : 'upload_files') {
  if (app.state.compose.busy) return;
  const epoch = app.epoch;
  set_compose(app, { busy: 'files' });
  await app.run_action(async () => {
    await app.bridge.invoke_command(command);
    await refresh_after_change(app);
  });
  if (app.epoch === epoch) set_compose(app, { busy: '' });
}

// ---- the editor --------------------------------------------------------------

export function open_editor(app, item) {
  set_compose(app, { editing: item });
  write_drafts(app);
}

/** Closes the editor, unless the account changed since it was opened. */
export function close_editor(app, epoch = app.epoch) {
  if (app.epoch !== epoch) return;
  set_compose(app, { editing: null });
  write_drafts(app);
}

/**
 * Saves an edited text: a temporary item is kept on the server first, then
 * the server's item takes the new text. Throws an Error with the reason.
 */
export async function save_text_edit(app, item, text) {
  const epoch = app.epoch;
  let target = item;
  if (is_temporary(item)) {
    const result = await app.bridge.invoke_command('save_item', { itemId: item.id });
    if (app.epoch !== epoch) throw new Error(kAccountSwitched);
    if (!result || result.state !== 'saved' || !result.item) throw new Error(kSaveFirst);
    target = result.item;
  }
  let updated;
  try {
    updated = await app.bridge.call_api('PATCH', `/items/${path_segment(target.id)}`, {
      expected_version: target.version,
      text,
    });
  } catch (error) {
    throw new Error(error_message(error));
  }
  if (app.epoch !== epoch) throw new Error(kAccountSwitched);
  take_saved_item(app, updated && typeof updated === 'object' ? updated : target);
  recompute_items(app);
  refresh_after_change(app);
  return updated;
}

/** Sends an edited text as a new item. */
export async function save_as_new_text(app, text) {
  const epoch = app.epoch;
  await app.bridge.invoke_command('send_text', { text });
  if (app.epoch !== epoch) throw new Error(kAccountSwitched);
  refresh_after_change(app);
}

/** Opens a link in the user's browser; a failure is shown in the banner. */
export async function open_link(app, url) {
  const epoch = app.epoch;
  try {
    await app.bridge.invoke_command('open_url', { url });
  } catch (error) {
    if (app.epoch === epoch) app.set({ banner: `${kLinkFailed}${error_message(error)}` });
  }
}
