// One card of a list page: kind and time, the text with its links or the
// file button, the temporary status with its countdown, and the actions.

import { Component } from 'preact';
import { open_link, open_editor } from './compose.js';
import { ask_delete_one } from './deletion.js';
import { expiry_countdown, is_item_visible, is_temporary, item_name, preview_kind } from './items.js';
import { LinkifiedText } from './LinkifiedText.jsx';
import { copy_item, download_item, move_item, retry_receivers, save_item } from './lists.js';
import { open_share, restore_item } from './library.js';

const kKinds = { text: '文字', image: '图片' };
const kTimeFormat = { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' };
// Where a press on a card is not a click on the card itself.
const kControls = 'button, a, input, textarea, select, summary, label, [contenteditable], .card-actions';

/** The creation time in Chinese local form: month, day, hour and minute. */
export function card_time(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '';
  return new Date(seconds * 1000).toLocaleString('zh-CN', kTimeFormat);
}

/** "12.35 MB ": bytes in millions with two decimals. */
export function size_text(bytes) {
  return `${((Number(bytes) || 0) / 1_000_000).toFixed(2)} MB `;
}

/** The lines of a temporary item's status. */
export function temporary_status(item, now) {
  const lines = [];
  const route = item.route === 'lan' ? '局域网直连' : '服务器中转';
  const pending = item.save_state === 'pending';
  lines.push({ text: route });
  lines.push(pending ? { text: '待保存到服务器', pending: true } : { text: expiry_countdown(item, now), countdown: true });
  if (item.save_state === 'unconfirmed') lines.push({ text: '需联网确认保存，临时内容仍可能过期' });
  if (item.route === 'lan' && item.incoming === false && item.received_count > 0) {
    const failed = item.failed_count > 0 ? ` · ${item.failed_count} 台未收到` : '';
    lines.push({ text: `已送达 ${item.received_count} 台${failed}` });
  }
  return lines;
}

function save_label(item) {
  if (item.save_state === 'pending') return '待保存';
  if (item.save_state === 'unconfirmed') return '重试保存';
  return '保存到服务器';
}

function has_failed_receivers(item) {
  return item.route === 'lan' && item.incoming === false && item.failed_count > 0;
}

/**
 * Props: frame, item, now, trash, folders, downloading. A card draws again
 * only when what it shows changed: a list of 2,000 cards stays cheap while
 * the clock ticks.
 */
export class ItemCard extends Component {
  shouldComponentUpdate(next) {
    const props = this.props;
    return (
      next.item !== props.item ||
      next.trash !== props.trash ||
      next.folders !== props.folders ||
      next.downloading !== props.downloading ||
      (is_temporary(next.item) && next.now !== props.now)
    );
  }

  copy = () => copy_item(this.props.frame, this.props.item);

  download = () => download_item(this.props.frame, this.props.item);

  open = () => {
    const { item } = this.props;
    if (item.kind === 'text') this.copy();
    else this.download();
  };

  on_card_click = (event) => {
    const { trash } = this.props;
    if (trash || event.button !== 0 || event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return;
    const selection = typeof window.getSelection === 'function' ? window.getSelection() : null;
    if (selection && String(selection) !== '') return;
    if (event.target instanceof Element && event.target.closest(kControls)) return;
    this.open();
  };

  render() {
    const { frame, item, now, trash, folders, downloading } = this.props;
    if (!is_item_visible(item, now)) return null;
    const temporary = is_temporary(item);
    const text = item.kind === 'text';
    const name = item_name(item);
    const kind = preview_kind(item);
    return (
      <article class={`card item-card${temporary ? ' temporary' : ''}`} id={`item-${item.id}`} onClick={this.on_card_click}>
        <header class="card-head">
          <span class="card-kind">{kKinds[item.kind] || '文件'}</span>
          <time class="card-time">{card_time(item.created_at)}</time>
        </header>
        {text ? (
          <div class="card-body">
            <button type="button" class="card-title-button" aria-label="复制文字" disabled={trash} onClick={this.copy}>
              <span class="card-title">{item.title || '未命名'}</span>
            </button>
            <LinkifiedText
              text={item.text || ''}
              disabled={trash}
              on_copy={this.copy}
              on_open={(url) => open_link(frame, url)}
            />
          </div>
        ) : (
          <div class="card-body">
            <button type="button" class="card-file" aria-label="下载文件" disabled={trash || downloading} onClick={this.download}>
              <span class="card-title">{name}</span>
              <span class="card-size">
                {size_text(item.size_bytes)}
                <span class="card-download">↓ 点击下载</span>
              </span>
            </button>
          </div>
        )}
        {temporary && (
          <p class="temp-status">
            {temporary_status(item, now).map((line, index) => (
              <span key={index} class={line.pending ? 'pending-save' : line.countdown ? 'countdown' : undefined}>
                {line.text}
              </span>
            ))}
          </p>
        )}
        <div class="card-actions">
          {trash ? (
            <>
              <button type="button" class="secondary" onClick={() => restore_item(frame, item)}>
                恢复
              </button>
              <button type="button" class="secondary danger-text" onClick={() => ask_delete_one(frame, item)}>
                永久删除
              </button>
            </>
          ) : (
            <>
              {temporary ? (
                <button
                  type="button"
                  class="secondary"
                  disabled={item.save_state === 'pending'}
                  onClick={() => save_item(frame, item)}
                >
                  {save_label(item)}
                </button>
              ) : (
                <label class="folder-select">
                  <span>归类</span>
                  <select
                    value={item.folder_id || ''}
                    onChange={(event) => move_item(frame, item, event.currentTarget.value || null)}
                  >
                    <option value="">收件箱</option>
                    {folders.map((folder) => (
                      <option key={folder.id} value={folder.id}>
                        {folder.name}
                      </option>
                    ))}
                  </select>
                </label>
              )}
              {text ? (
                <button type="button" class="secondary" onClick={() => open_editor(frame, item)}>
                  编辑
                </button>
              ) : (
                kind && (
                  <button type="button" class="secondary" onClick={() => frame.set({ preview: item })}>
                    预览
                  </button>
                )
              )}
              <button type="button" class="secondary" onClick={() => open_share(frame, { item })}>
                {temporary ? '保存并分享' : '分享'}
              </button>
              {has_failed_receivers(item) && (
                <button type="button" class="secondary" onClick={() => retry_receivers(frame, item)}>
                  重试未收到的设备
                </button>
              )}
              <button
                type="button"
                class="card-delete"
                aria-label="删除"
                title="删除"
                onClick={() => ask_delete_one(frame, item)}
              >
                ×
              </button>
            </>
          )}
        </div>
      </article>
    );
  }
}
