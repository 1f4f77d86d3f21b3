// The pages of the workspace.
//
// Interim versions: each page shows its frame. The list pages (inbox, a
// folder, the trash) show their heading, the shown items as plain cards and
// their empty state; the settings page holds the sign-out button; the
// devices, folders and shares pages are empty frames until their own
// content arrives.

import { refresh_all } from './lists.js';

const kKindLabels = { text: '文字', image: '图片' };

function ItemCardFrame({ item }) {
  return (
    <article class="card item-card" id={`item-${item.id}`}>
      <header class="card-head">
        <span class="card-kind">{kKindLabels[item.kind] || '文件'}</span>
      </header>
      <p class="card-title">{item.title || item.filename || '未命名'}</p>
    </article>
  );
}

/** Inbox, a folder page and the trash. */
export function ListPage({ frame, state }) {
  const { lists, query, page } = state;
  const searching = query.trim() !== '';
  const count_text = `${lists.cursor ? '已加载 ' : ''}${lists.shown.length} 项内容`;
  return (
    <section class="page page-list">
      <div class="list-head">
        <h2 class="list-count">{lists.loading ? '正在同步…' : count_text}</h2>
        <div class="list-tools">
          <button type="button" class="secondary" onClick={() => refresh_all(frame)}>
            刷新
          </button>
        </div>
      </div>
      {lists.shown.length === 0 ? (
        <div class="empty-state">
          <h3>
            {searching ? '没有找到相关内容' : page === 'trash' ? '回收站是空的' : '在这里接收你的下一次灵感'}
          </h3>
          <p>
            {searching ? '试试其他关键词。' : '从任一设备发送文字、截图或文件，就会出现在这里。'}
          </p>
        </div>
      ) : (
        <div class="card-list">
          {lists.shown.map((item) => (
            <ItemCardFrame key={item.id} item={item} />
          ))}
        </div>
      )}
    </section>
  );
}

/** Stays mounted; hidden while another page is shown. */
export function DevicesPage({ hidden }) {
  return <section class="page page-devices" hidden={hidden} />;
}

export function FoldersPage() {
  return <section class="page page-folders" />;
}

export function SharesPage() {
  return <section class="page page-shares" />;
}

export function SettingsPage({ session, on_sign_out }) {
  return (
    <section class="page page-settings">
      <div class="settings-section card">
        <h3>你的空间</h3>
        <p class="settings-line">{session.user.username}</p>
        <p class="settings-line muted">{session.server}</p>
        <button type="button" class="secondary danger-text" onClick={on_sign_out}>
          退出登录
        </button>
      </div>
    </section>
  );
}
