// Editing a text item. What is typed is kept as a draft in local storage
// until it is saved or discarded, so that it survives a closed window.

import { useState } from 'preact/hooks';
import { error_message } from '../bridge.js';
import { read_stored, write_stored } from './compose.js';
import { is_temporary } from './items.js';
import { Modal } from './Modal.jsx';

/**
 * @param {{
 *   item: object, storage: Storage|null, storage_key: string,
 *   on_save: (text: string) => Promise<unknown>,
 *   on_save_new: (text: string) => Promise<unknown>,
 *   on_close: () => void,
 * }} props
 */
export function TextEditorDialog({ item, storage, storage_key, on_save, on_save_new, on_close }) {
  const [text, set_text] = useState(() => {
    const draft = read_stored(storage, storage_key);
    return draft !== null ? draft : item.text || '';
  });
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState('');
  const [failed, set_failed] = useState(false);

  const change = (value) => {
    set_text(value);
    write_stored(storage, storage_key, value);
  };
  const discard = () => {
    write_stored(storage, storage_key, null);
    on_close();
  };
  const run = async (save, after_failure) => {
    set_busy(true);
    set_error('');
    try {
      await save(text);
      write_stored(storage, storage_key, null);
      on_close();
    } catch (reason) {
      set_error(error_message(reason));
      if (after_failure) set_failed(true);
    } finally {
      set_busy(false);
    }
  };

  return (
    <Modal label="编辑文字" class="editor-dialog" on_escape={busy ? undefined : discard}>
      <div class="modal-head">
        <h2 class="modal-title">编辑文字</h2>
        <button type="button" class="modal-close" aria-label="放弃草稿并关闭" disabled={busy} onClick={discard}>
          ×
        </button>
      </div>
      {is_temporary(item) && (
        <p class="modal-text muted">保存修改会先将这条临时文字存入服务器，再同步修改；未成功时会保留草稿。</p>
      )}
      <textarea
        class="editor-text"
        aria-label="文字内容"
        value={text}
        disabled={busy}
        onInput={(event) => change(event.currentTarget.value)}
      />
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      <div class="modal-actions">
        {failed && (
          <button type="button" class="secondary" disabled={busy} onClick={() => run(on_save_new, false)}>
            另存为新文字
          </button>
        )}
        <button type="button" class="secondary" disabled={busy} onClick={discard}>
          放弃草稿
        </button>
        <button type="button" class="primary" disabled={busy} onClick={() => run(on_save, true)}>
          {busy ? '保存中…' : '保存修改'}
        </button>
      </div>
    </Modal>
  );
}
