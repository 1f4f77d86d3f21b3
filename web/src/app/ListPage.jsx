// The list pages (inbox, a folder, the trash, search results): the toolbar
// and compose box, the recent capture, the rows of the outbox, downloads and
// deletions, and the cards.

import { send_clipboard, send_compose, set_compose_text, toggle_compose, upload_files } from './compose.js';
import { ask_delete_all, clear_deletion_line } from './deletion.js';
import { FolderTools } from './FoldersPage.jsx';
import { is_folder_page, page_title } from './frame.js';
import { is_temporary, search_text } from './items.js';
import { ItemCard } from './ItemCard.jsx';
import {
  cancel_task,
  export_line,
  export_rows,
  forget_export,
  outbox_rows,
  refresh_after_change,
  refresh_all,
  retry_task,
  task_line,
} from './lists.js';
import { RecentCaptureCard } from './RecentCaptureCard.jsx';
import { SortableItemList } from './SortableItemList.jsx';

function Toolbar({ frame, compose }) {
  const host = frame.bridge.host_mode;
  return (
    <div class="toolbar">
      <button type="button" class="primary" disabled={compose.busy === 'clipboard'} onClick={() => send_clipboard(frame)}>
        {compose.busy === 'clipboard' ? '正在加入…' : '↗ 发送剪贴板'}
      </button>
      <button type="button" class="secondary" disabled={compose.busy === 'files'} onClick={() => upload_files(frame)}>
        {host ? '图片/视频' : '发送文件'}
      </button>
      {host && (
        <button
          type="button"
          class="secondary"
          disabled={compose.busy === 'files'}
          onClick={() => upload_files(frame, 'upload_files')}
        >
          文件管理
        </button>
      )}
      <button
        type="button"
        class={`secondary${compose.open ? ' active' : ''}`}
        aria-pressed={compose.open ? 'true' : 'false'}
        onClick={() => toggle_compose(frame)}
      >
        写文字
      </button>
    </div>
  );
}

function ComposeBox({ frame, compose }) {
  const empty = compose.text.trim() === '';
  return (
    <div class="compose-box">
      <textarea
        class="compose-text"
        aria-label="发送文字"
        placeholder="写下文字，发送到自己的设备…"
        value={compose.text}
        onInput={(event) => set_compose_text(frame, event.currentTarget.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && event.ctrlKey) {
            event.preventDefault();
            send_compose(frame);
          }
        }}
      />
      <div class="compose-foot">
        <span class="compose-hint muted">Ctrl + Enter 发送</span>
        <button type="button" class="primary" disabled={compose.sending || empty} onClick={() => send_compose(frame)}>
          {compose.sending ? '正在加入…' : '发送'}
        </button>
      </div>
    </div>
  );
}

function Rows({ frame, lists, deletion }) {
  const tasks = outbox_rows(lists.tasks);
  const exports = frame.bridge.host_mode ? export_rows(lists.exports) : [];
  const downloads = Object.entries(lists.downloads);
  if (tasks.length === 0 && exports.length === 0 && downloads.length === 0 && !deletion.running && !deletion.line) {
    return null;
  }
  return (
    <div class="outbox">
      {tasks.map((task) => (
        <div class="outbox-row" key={task.id}>
          <span class="outbox-title">{task.title}</span>
          <span class="outbox-state">{task_line(task)}</span>
          <button type="button" class="link" disabled={task.state === 'expired'} onClick={() => retry_task(frame, task)}>
            重试
          </button>
          <button type="button" class="link" aria-label="取消发送" onClick={() => cancel_task(frame, task)}>
            ×
          </button>
        </div>
      ))}
      {downloads.map(([id, name]) => (
        <div class="outbox-row" key={`download-${id}`}>
          <span class="outbox-title">{`正在下载 ${name}…`}</span>
        </div>
      ))}
      {exports.map((row) => (
        <div class="outbox-row" key={`export-${row.item_id}`} role={row.state === 'failed' ? 'alert' : undefined}>
          <span class="outbox-title">{export_line(row)}</span>
          <button type="button" class="link" onClick={() => forget_export(frame, row)}>
            清除提示
          </button>
        </div>
      ))}
      {deletion.running && (
        <div class="outbox-row" role="status">
          <span class="outbox-title">{deletion.running.progress}</span>
        </div>
      )}
      {deletion.line && (
        <div class="outbox-row inline-error" role="alert">
          <span class="outbox-title">{deletion.line}</span>
          <button type="button" class="link" onClick={() => clear_deletion_line(frame)}>
            清除删除提示
          </button>
        </div>
      )}
    </div>
  );
}

/** Inbox, a folder page and the trash. */
export function ListPage({ frame, state }) {
  const { lists, query, page, compose, deletion, now } = state;
  const searching = search_text(query) !== '';
  const trash = page === 'trash';
  const count_text = `${lists.cursor ? '已加载 ' : ''}${lists.shown.length} 项内容`;
  const title = page_title(page, lists.folders);
  return (
    <section class="page page-list">
      {!trash && (
        <div class="toolbar-row">
          <Toolbar frame={frame} compose={compose} />
          {is_folder_page(page) && (
            <FolderTools frame={frame} folder={lists.folders.find((folder) => folder.id === page)} />
          )}
        </div>
      )}
      {trash && <p class="trash-note muted">删除的内容在这里保留 30 天，到期自动清理。</p>}
      {!trash && compose.open && <ComposeBox frame={frame} compose={compose} />}
      {!trash && (
        <RecentCaptureCard
          key={frame.epoch_key}
          account_key={frame.epoch_key}
          bridge={frame.bridge}
          now_seconds={frame.env.now_seconds}
          on_sent={() => refresh_after_change(frame)}
        />
      )}
      <Rows frame={frame} lists={lists} deletion={deletion} />
      <div class="list-head">
        <h2 class="list-count">{lists.loading ? '正在同步…' : count_text}</h2>
        <div class="list-tools">
          <button type="button" class="secondary" onClick={() => refresh_all(frame)}>
            刷新
          </button>
          <button
            type="button"
            class="secondary danger-text"
            disabled={Boolean(deletion.dialog) || Boolean(deletion.running)}
            onClick={() => ask_delete_all(frame, title)}
          >
            删除全部
          </button>
        </div>
      </div>
      {lists.shown.length === 0 ? (
        <div class="empty-state">
          <h3>{searching ? '没有找到相关内容' : trash ? '回收站是空的' : '在这里接收你的下一次灵感'}</h3>
          <p>{searching ? '试试其他关键词。' : '从任一设备发送文字、截图或文件，就会出现在这里。'}</p>
        </div>
      ) : (
        <SortableItemList
          items={lists.shown}
          account_key={frame.account_key}
          page={page}
          enabled={!trash}
          storage={frame.env.storage}
          card_deps={(item) => [
            is_temporary(item) ? now : 0,
            trash,
            lists.folders,
            Object.prototype.hasOwnProperty.call(lists.downloads, item.id),
          ]}
          render_item={(item) => (
            <ItemCard
              frame={frame}
              item={item}
              now={now}
              trash={trash}
              folders={lists.folders}
              downloading={Object.prototype.hasOwnProperty.call(lists.downloads, item.id)}
            />
          )}
        />
      )}
      {lists.cursor && (
        <div class="load-more">
          <button type="button" class="secondary" disabled={lists.loading} onClick={() => refresh_all(frame, true)}>
            加载更多
          </button>
        </div>
      )}
    </section>
  );
}
