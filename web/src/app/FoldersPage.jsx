// Folders: the name form (in the sidebar and on the folders page), the
// folders page with its tiles, and the tools of a folder's own page.

import { ask_delete_folder } from './deletion.js';
import { FolderIcon, TrashIcon } from './icons.jsx';
import {
  create_folder,
  empty_folder_form,
  kFolderNameMax,
  open_share,
  rename_folder,
  set_folder_name,
  toggle_folder_form,
} from './library.js';

/** The folder form: one name field, shared by the sidebar and the folders page. */
export function FolderForm({ frame, form, submit_label }) {
  return (
    <form
      class="folder-form"
      onSubmit={(event) => {
        event.preventDefault();
        create_folder(frame);
      }}
    >
      <input
        type="text"
        aria-label="文件夹名称"
        placeholder="文件夹名称"
        maxLength={kFolderNameMax}
        required
        value={form.name}
        onInput={(event) => set_folder_name(frame, event.currentTarget.value)}
      />
      <button type="submit" class="primary">
        {submit_label}
      </button>
    </form>
  );
}

export function FoldersPage({ frame, state }) {
  const form = state.folder_form || empty_folder_form();
  const folders = state.lists.folders;
  return (
    <section class="page page-folders">
      <div class="section-head folders-head">
        <h2>整理你的空间</h2>
        <button type="button" class="secondary" aria-expanded={form.open ? 'true' : 'false'} onClick={() => toggle_folder_form(frame)}>
          新建文件夹
        </button>
      </div>
      {form.open && <FolderForm frame={frame} form={form} submit_label="创建" />}
      <div class="folder-tiles">
        {folders.map((folder) => (
          <button type="button" class="folder-tile" key={folder.id} onClick={() => frame.go(folder.id)}>
            <FolderIcon />
            <span class="folder-tile-name">{folder.name}</span>
            <span class="folder-tile-go" aria-hidden="true">
              ›
            </span>
          </button>
        ))}
        <button type="button" class="folder-tile trash-tile" onClick={() => frame.go('trash')}>
          <TrashIcon />
          <span class="folder-tile-name">回收站</span>
          <span class="folder-tile-go" aria-hidden="true">
            ›
          </span>
        </button>
      </div>
      {folders.length === 0 && <p class="muted folders-empty">创建文件夹，把需要保留的内容归类。</p>}
    </section>
  );
}

/** Beside a folder page's toolbar: "分享文件夹" and the "···" menu. */
export function FolderTools({ frame, folder }) {
  if (!folder) return null;
  const close_menu = (event) => {
    const menu = event.currentTarget.closest('details');
    if (menu) menu.open = false;
  };
  return (
    <div class="folder-tools">
      <button type="button" class="secondary" onClick={() => open_share(frame, { folder })}>
        分享文件夹
      </button>
      <details class="folder-menu">
        <summary aria-label="文件夹操作">···</summary>
        <div class="folder-menu-items">
          <button
            type="button"
            class="link"
            onClick={(event) => {
              close_menu(event);
              rename_folder(frame, folder);
            }}
          >
            重命名
          </button>
          <button
            type="button"
            class="link danger-text"
            onClick={(event) => {
              close_menu(event);
              ask_delete_folder(frame, folder);
            }}
          >
            删除文件夹
          </button>
        </div>
      </details>
    </div>
  );
}
