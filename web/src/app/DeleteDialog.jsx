// Asking before something is deleted: one item, a whole list, or a folder.

import { Modal } from './Modal.jsx';

/**
 * @param {{
 *   title: string, description: string, loading: boolean, busy: boolean,
 *   count: number, shown: number, unloaded: number, preview: string[],
 *   progress: string, failure: string, bulk: boolean, sync_required: boolean,
 *   on_cancel: () => void, on_confirm: () => void, on_resync: () => void,
 * }} props
 */
export function DeleteDialog(props) {
  const { title, description, loading, busy, count, shown, unloaded, preview, progress, failure, bulk } = props;
  const blocked = busy || loading || count === 0 || Boolean(failure);
  const confirm = busy ? '正在删除…' : bulk ? '确认删除全部' : '确认删除';
  return (
    <Modal
      label="确认删除"
      class="delete-dialog"
      focusable="summary, button:not([disabled])"
      initial=".delete-cancel"
      on_escape={() => {
        if (!busy) props.on_cancel();
      }}
    >
      <h2 class="modal-title">{title}</h2>
      <p class="modal-text">{description}</p>
      <p class="delete-count">{loading ? '正在读取当前列表的全部内容…' : `共 ${count} 项内容`}</p>
      {bulk && !loading && (
        <p class="delete-loaded muted">
          {`已显示 ${shown} 项`}
          {unloaded > 0 && ` · 未加载 ${unloaded} 项`}
        </p>
      )}
      {bulk && !loading && preview.length > 0 && (
        <details class="delete-preview" open={props.sync_required}>
          <summary>{`查看待删除明细（${preview.length}）`}</summary>
          <ul>
            {preview.map((name, index) => (
              <li key={index}>{name}</li>
            ))}
          </ul>
        </details>
      )}
      {progress && <p class="delete-progress">{progress}</p>}
      {failure && (
        <p class="inline-error" role="alert">
          {failure}
        </p>
      )}
      <div class="modal-actions">
        {props.sync_required && (
          <button type="button" class="secondary" onClick={props.on_resync}>
            同步并重新核对
          </button>
        )}
        <button type="button" class="secondary delete-cancel" disabled={busy} onClick={props.on_cancel}>
          取消
        </button>
        <button type="button" class="danger-button" disabled={blocked} onClick={props.on_confirm}>
          {confirm}
        </button>
      </div>
    </Modal>
  );
}
