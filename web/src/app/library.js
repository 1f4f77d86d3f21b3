// What is kept on the server, organised: folders (the shared name form,
// creating, renaming), share links (the share dialog, the shares page's
// rows) and restoring from the trash. Every function takes the frame
// (app/frame.js) first; nothing changes locally before the server confirms.

import { error_text } from '../bridge.js';
import { is_temporary } from './items.js';
import { path_segment, refresh_after_change, save_item } from './lists.js';

export const kDaySeconds = 86400;
export const kShareDays = [1, 7, 30];
export const kDefaultShareDays = 7;
export const kFolderNameMax = 64;
export const kLinkCopied = '链接已复制';
export const kShareRevoked = '分享已取消';
export const kRestored = '已恢复';
export const kSaveUnconfirmed = '需联网确认保存，临时内容仍可能过期';
export const kSavePending = '待保存，联网确认后可生成链接';

// ---- folders -----------------------------------------------------------------

/** @returns {{name: string, open: boolean}} */
export function empty_folder_form() {
  return { name: '', open: false };
}

function folder_form(app) {
  return app.state.folder_form || empty_folder_form();
}

export function toggle_folder_form(app) {
  const form = folder_form(app);
  app.set({ folder_form: { ...form, open: !form.open } });
}

export function set_folder_name(app, name) {
  app.set({ folder_form: { ...folder_form(app), name } });
}

/** Either form's "添加" or "创建". */
export function create_folder(app) {
  const name = folder_form(app).name.trim();
  if (!name) return Promise.resolve();
  const epoch = app.epoch;
  return app.run_action(async () => {
    await app.bridge.call_api('POST', '/folders', { name });
    if (app.epoch !== epoch) return;
    app.set({ folder_form: empty_folder_form() });
    await refresh_after_change(app);
  });
}

/** "重命名": asks with the browser's prompt; nothing is sent when cancelled or unchanged. */
export function rename_folder(app, folder) {
  const ask = app.env.prompt || ((message, value) => window.prompt(message, value));
  const answer = ask('文件夹名称', folder.name);
  if (answer === null || answer === undefined) return Promise.resolve(false);
  const name = String(answer).trim();
  if (name === '' || name === folder.name) return Promise.resolve(false);
  return app.run_action(async () => {
    await app.bridge.call_api('PATCH', `/folders/${path_segment(folder.id)}`, { name });
    await refresh_after_change(app);
    return true;
  });
}

// ---- shares ------------------------------------------------------------------

/** The server address without its final "/", then `path` after exactly one "/". */
export function share_link(server, path) {
  const base = String(server || '').replace(/\/+$/, '');
  const tail = String(path || '');
  return `${base}/${tail.replace(/^\/+/, '')}`;
}

/** The link of a listed share. */
export function share_row_link(server, share) {
  return share_link(server, `/s/${share.token}`);
}

/** When a share made now for `days` ends, in Unix seconds. */
export function share_expiry(now_seconds, days) {
  return Math.floor(now_seconds) + days * kDaySeconds;
}

/** The state line of a listed share. */
export function share_state(share, now_seconds) {
  if (share.revoked) return '已取消';
  if (typeof share.expires_at === 'number' && share.expires_at <= now_seconds) return '已过期';
  return `有效至 ${new Date(share.expires_at * 1000).toLocaleDateString('zh-CN')}`;
}

// Each opening of the share dialog is told apart, so that a link asked for by one that was
// closed meanwhile never lands in the next.
let share_openings = 0;

/** Opens the share dialog for {item} or {folder}, afresh. */
export function open_share(app, target) {
  share_openings += 1;
  app.set({
    share: {
      dialog: {
        opening: share_openings,
        item: target.item || null,
        folder: target.folder || null,
        password: '',
        days: kDefaultShareDays,
        error: '',
        busy: false,
      },
      link: '',
    },
  });
}

export function close_share(app) {
  app.set({ share: { dialog: null, link: '' } });
}

function patch_share_dialog(app, patch) {
  const { dialog, link } = app.state.share;
  if (!dialog) return;
  app.set({ share: { dialog: { ...dialog, ...patch }, link } });
}

export function set_share_password(app, password) {
  patch_share_dialog(app, { password });
}

export function set_share_days(app, days) {
  if (kShareDays.includes(days)) patch_share_dialog(app, { days });
}

/** Whether the dialog's target must be saved before it can be shared. */
export function share_needs_save(dialog) {
  return Boolean(dialog && dialog.item && is_temporary(dialog.item));
}

/** "生成链接": saves a temporary item first, then asks the server for a link. */
export async function create_share(app) {
  const dialog = app.state.share.dialog;
  if (!dialog || dialog.busy) return;
  const epoch = app.epoch;
  const same = () =>
    app.epoch === epoch && app.state.share.dialog !== null && app.state.share.dialog.opening === dialog.opening;
  patch_share_dialog(app, { busy: true, error: '' });
  try {
    let target = dialog.folder ? { folder_id: dialog.folder.id } : null;
    if (!target) {
      let item = dialog.item;
      if (is_temporary(item)) {
        const result = await save_item(app, item);
        if (!same()) return;
        if (!result || result.state !== 'saved' || !result.item) {
          const reason =
            result && result.state === 'unconfirmed' ? kSaveUnconfirmed : !result && app.state.banner ? app.state.banner : kSavePending;
          patch_share_dialog(app, { error: reason });
          return;
        }
        item = result.item;
      }
      target = { item_ids: [item.id] };
    }
    const { password, days } = app.state.share.dialog || dialog;
    let failure = null;
    const reply = await app.run_action(async () => {
      try {
        return await app.bridge.call_api('POST', '/shares', {
          ...target,
          password: password === '' ? null : password,
          expires_at: share_expiry(app.env.now_seconds(), days),
        });
      } catch (error) {
        failure = error;
        throw error;
      }
    });
    if (!same()) return;
    if (failure !== null) {
      patch_share_dialog(app, { error: error_text(failure) });
      return;
    }
    const path = reply && typeof reply.path === 'string' ? reply.path : '';
    const link = path ? share_link(app.state.session.server, path) : '';
    app.set({ share: { dialog: { ...app.state.share.dialog, password: '' }, link } });
  } finally {
    if (same()) patch_share_dialog(app, { busy: false });
  }
}

/** Copies a link, with the toast. */
export function copy_link(app, link) {
  return app.run_action(() => app.bridge.invoke_command('copy_value', { text: link }), kLinkCopied);
}

/** "取消分享". */
export function revoke_share(app, share) {
  return app.run_action(async () => {
    await app.bridge.call_api('DELETE', `/shares/${path_segment(share.id)}`);
    await refresh_after_change(app);
  }, kShareRevoked);
}

// ---- trash -------------------------------------------------------------------

/** The trash card's "恢复". */
export function restore_item(app, item) {
  return app.run_action(async () => {
    await app.bridge.call_api('POST', `/trash/${path_segment(item.id)}/restore`, {});
    await refresh_after_change(app);
  }, kRestored);
}
