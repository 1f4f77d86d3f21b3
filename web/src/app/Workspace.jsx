// The signed-in workspace: sidebar, top bar, the page, footer, banner and toast.

import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import logo_url from '../assets/logo.svg';
import { refresh_after_change, refresh_all } from './lists.js';
import { DeviceProfileReporter } from './DeviceProfileReporter.jsx';
import { DevicesPanel } from './DevicesPanel.jsx';
import { FolderForm, FoldersPage } from './FoldersPage.jsx';
import { empty_folder_form, toggle_folder_form } from './library.js';
import { SettingsPage } from './SettingsPage.jsx';
import { ShareDialog } from './ShareDialog.jsx';
import { SharesPage } from './SharesPage.jsx';
import { close_editor, editor_draft_key, save_as_new_text, save_text_edit } from './compose.js';
import { DeleteDialog } from './DeleteDialog.jsx';
import { cancel_deletion, confirm_delete, deletion_preview, resync_before_delete } from './deletion.js';
import { FileDropOverlay } from './FileDropOverlay.jsx';
import { ListPage } from './ListPage.jsx';
import { MediaPreviewDialog } from './MediaPreviewDialog.jsx';
import { TextEditorDialog } from './TextEditorDialog.jsx';
import {
  DevicesIcon,
  FolderIcon,
  InboxIcon,
  SettingsIcon,
  ShareIcon,
  TrashIcon,
} from './icons.jsx';
import { is_folder_page, page_title } from './frame.js';

export const kSearchDelayMs = 220;

const kNoSearchPages = ['settings', 'shares', 'devices', 'folders'];


function NavButton({ frame, target, current, label, icon, extra_class = '' }) {
  const active = current === target || (target === 'folders' && is_folder_page(current));
  return (
    <button
      type="button"
      class={`nav-item ${extra_class}`.trim()}
      aria-current={active ? 'page' : undefined}
      onClick={() => frame.go(target)}
    >
      {icon}
      <span class="nav-label">{label}</span>
    </button>
  );
}

function Sidebar({ frame, state }) {
  const { page, session } = state;
  const folders = state.lists.folders;
  const name = session.user.username || '';
  const form = state.folder_form || empty_folder_form();
  return (
    <aside class="sidebar">
      <div class="brand">
        <img class="brand-logo" src={logo_url} width="42" height="42" alt="" />
        <div class="brand-text">
          <strong>Vessly</strong>
          <span>你的跨设备收件箱</span>
        </div>
      </div>
      <nav class="nav">
        <NavButton frame={frame} target="inbox" current={page} label="收件箱" icon={<InboxIcon />} />
        <NavButton frame={frame} target="devices" current={page} label="设备" icon={<DevicesIcon />} />
        <NavButton frame={frame} target="folders" current={page} label="文件夹" icon={<FolderIcon />} />
        <div class="folder-list">
          <div class="folder-list-head">
            <span>常用文件夹</span>
            <button
              type="button"
              class="folder-add"
              aria-label="新建文件夹"
              title="新建文件夹"
              aria-expanded={form.open ? 'true' : 'false'}
              onClick={() => toggle_folder_form(frame)}
            >
              ＋
            </button>
          </div>
          {form.open && page !== 'folders' && <FolderForm frame={frame} form={form} submit_label="添加" />}
          {folders.length > 0 && (
            <ul>
              {folders.map((folder) => (
                <li key={folder.id}>
                  <button
                    type="button"
                    class="folder-link"
                    aria-current={page === folder.id ? 'page' : undefined}
                    onClick={() => frame.go(folder.id)}
                  >
                    {folder.name}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
        <NavButton frame={frame} target="shares" current={page} label="我的分享" icon={<ShareIcon />} />
        <NavButton
          frame={frame}
          target="trash"
          current={page}
          label="回收站"
          icon={<TrashIcon />}
          extra_class="nav-trash"
        />
        <NavButton frame={frame} target="settings" current={page} label="设置" icon={<SettingsIcon />} />
      </nav>
      <div class="account-badge">
        <span class="avatar" aria-hidden="true">
          {name.slice(0, 1).toUpperCase()}
        </span>
        <span class="account-text">
          <strong>{name}</strong>
          <small>私人空间</small>
        </span>
      </div>
    </aside>
  );
}

function SearchBox({ frame, query }) {
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const on_input = (event) => {
    frame.set_query(event.currentTarget.value);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => refresh_all(frame), kSearchDelayMs);
  };
  return (
    <label class="search-box">
      <span class="search-sign" aria-hidden="true">
        ⌕
      </span>
      <input type="search" aria-label="搜索内容" placeholder="搜索文字、文件名" value={query} onInput={on_input} />
    </label>
  );
}

function PageBody({ frame, state }) {
  switch (state.page) {
    case 'devices':
      return null;
    case 'folders':
      return <FoldersPage frame={frame} state={state} />;
    case 'shares':
      return <SharesPage frame={frame} state={state} />;
    case 'settings':
      return <SettingsPage frame={frame} session={state.session} on_sign_out={() => frame.sign_out()} />;
    default:
      return <ListPage frame={frame} state={state} />;
  }
}

function Dialogs({ frame, state }) {
  const { deletion, compose, preview, session, share } = state;
  const dialog = deletion.dialog;
  const editing = compose.editing;
  const epoch = frame.epoch;
  return (
    <>
      {dialog && (
        <DeleteDialog
          title={dialog.title}
          description={dialog.description}
          loading={dialog.loading}
          busy={dialog.busy}
          count={dialog.count}
          shown={dialog.shown}
          unloaded={dialog.unloaded}
          preview={deletion_preview(dialog)}
          progress={dialog.progress}
          failure={dialog.failure}
          bulk={dialog.bulk}
          sync_required={dialog.sync_required}
          on_cancel={() => cancel_deletion(frame)}
          on_confirm={() => confirm_delete(frame)}
          on_resync={() => resync_before_delete(frame)}
        />
      )}
      {editing && (
        <TextEditorDialog
          key={`${frame.epoch_key}:${editing.id}`}
          item={editing}
          storage={frame.env.storage}
          storage_key={editor_draft_key(session, editing.id)}
          on_save={(text) => save_text_edit(frame, editing, text)}
          on_save_new={(text) => save_as_new_text(frame, text)}
          on_close={() => close_editor(frame, epoch)}
        />
      )}
      {share.dialog && <ShareDialog frame={frame} share={share} />}
      {preview && (
        <MediaPreviewDialog
          key={`${frame.epoch_key}:${preview.id}`}
          item={preview}
          account_key={frame.epoch_key}
          bridge={frame.bridge}
          now_seconds={frame.env.now_seconds}
          on_close={() => frame.set({ preview: null })}
        />
      )}
    </>
  );
}

function is_list_page(page) {
  return page === 'inbox' || page === 'trash' || is_folder_page(page);
}

export function Workspace({ frame, state }) {
  const { page, banner, toast } = state;
  // Another page opens at its top, not where the previous one was scrolled to.
  const drawn_page = useRef(page);
  useLayoutEffect(() => {
    if (drawn_page.current === page) return;
    drawn_page.current = page;
    const win = frame.env.window;
    if (win && typeof win.scrollTo === 'function') win.scrollTo(0, 0);
  }, [page]);
  return (
    <div class="app-frame">
      <Sidebar frame={frame} state={state} />
      <div class="workspace">
        <header class="topbar">
          <div class="topbar-titles">
            <p class="eyebrow">随手发送 · 随时取用</p>
            <h1 class="page-title">{page_title(page, state.lists.folders)}</h1>
          </div>
          {!kNoSearchPages.includes(page) && <SearchBox frame={frame} query={state.query} />}
        </header>
        <main class="content">
          {banner && (
            <div class="banner inline-error" role="alert">
              <span>{banner}</span>
              {is_list_page(page) && (
                <button type="button" class="link" onClick={() => refresh_all(frame)}>
                  重试
                </button>
              )}
            </div>
          )}
          <DevicesPanel
            key={frame.epoch_key}
            bridge={frame.bridge}
            account_key={frame.epoch_key}
            active={page === 'devices'}
            document={frame.env.document}
          />
          {page !== 'devices' && (
            <div class="page-enter" key={page}>
              <PageBody frame={frame} state={state} />
            </div>
          )}
        </main>
        <footer class="footer">
          <span>优先局域网直连 · 临时保留 10 分钟</span>
          <span>单文件最大 200 MB</span>
        </footer>
      </div>
      <Dialogs frame={frame} state={state} />
      <DeviceProfileReporter
        key={frame.epoch_key}
        bridge={frame.bridge}
        account_key={frame.epoch_key}
        document={frame.env.document}
        window={frame.env.window}
      />
      {!frame.bridge.host_mode && (
        <FileDropOverlay session={state.session} bridge={frame.bridge} on_queued={() => refresh_after_change(frame)} />
      )}
      {toast && (
        <div class="toast" role="status">
          {`✓ ${toast}`}
        </div>
      )}
    </div>
  );
}
