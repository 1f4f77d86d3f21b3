// "创建分享": a link to one item or a folder, valid 1, 7 or 30 days, with an
// optional password. A temporary item is saved to the server first.

import { Modal } from './Modal.jsx';
import {
  close_share,
  copy_link,
  create_share,
  kShareDays,
  set_share_days,
  set_share_password,
  share_needs_save,
} from './library.js';

function create_label(dialog) {
  if (dialog.busy) return '正在处理…';
  if (!share_needs_save(dialog)) return '生成链接';
  return dialog.error ? '检查保存状态' : '保存后生成链接';
}

export function ShareDialog({ frame, share }) {
  const { dialog, link } = share;
  const temporary = share_needs_save(dialog);
  return (
    <Modal label="创建分享" class="share-dialog" on_escape={() => close_share(frame)}>
      <div class="modal-head">
        <h2 class="modal-title">{dialog.folder ? '分享文件夹' : '分享内容'}</h2>
        <button type="button" class="modal-close" aria-label="关闭分享" onClick={() => close_share(frame)}>
          ×
        </button>
      </div>
      {link ? (
        <div class="share-result">
          <p class="modal-text">链接已生成，后续修改原内容不会影响这份分享。</p>
          <label class="field">
            <span>分享链接</span>
            <input type="text" readOnly aria-label="分享链接" value={link} />
          </label>
          <div class="modal-actions">
            <button type="button" class="primary" onClick={() => copy_link(frame, link)}>
              复制链接
            </button>
          </div>
        </div>
      ) : (
        <form
          class="share-form"
          onSubmit={(event) => {
            event.preventDefault();
            create_share(frame);
          }}
        >
          <p class="modal-text">
            {temporary ? '先保存到服务器，再通过链接分享。保存后也能归类和编辑。' : '保留当前版本，对方无需登录即可取用。'}
          </p>
          <fieldset class="share-days">
            <legend>有效期</legend>
            {kShareDays.map((days) => (
              <label key={days} class={`day-choice${dialog.days === days ? ' chosen' : ''}`}>
                <input
                  type="radio"
                  name="share-days"
                  value={String(days)}
                  checked={dialog.days === days}
                  disabled={dialog.busy}
                  onChange={() => set_share_days(frame, days)}
                />
                <span>{`${days} 天`}</span>
              </label>
            ))}
          </fieldset>
          <label class="field">
            <span>密码（可选）</span>
            <input
              type="password"
              name="share-password"
              autocomplete="new-password"
              minLength={8}
              placeholder="留空则无需密码"
              value={dialog.password}
              disabled={dialog.busy}
              onInput={(event) => set_share_password(frame, event.currentTarget.value)}
            />
          </label>
          <p class="muted">删除原内容后，分享仍保留到过期或主动取消。</p>
          {dialog.error && (
            <p class="inline-error" role="alert">
              {dialog.error}
            </p>
          )}
          <div class="modal-actions">
            <button type="submit" class="primary" disabled={dialog.busy}>
              {create_label(dialog)}
            </button>
          </div>
        </form>
      )}
    </Modal>
  );
}
