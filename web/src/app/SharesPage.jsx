// "我的分享": every share link of the account with its state, to copy or revoke.

import { copy_link, revoke_share, share_row_link, share_state } from './library.js';

export function SharesPage({ frame, state }) {
  const shares = state.lists.shares;
  const server = state.session.server;
  if (shares.length === 0) {
    return (
      <section class="page page-shares">
        <div class="empty-state">
          <span class="share-sign" aria-hidden="true">
            ↗
          </span>
          <h3>分享你选中的内容</h3>
          <p>文字、图片、文件和文件夹，都能通过链接分享。</p>
        </div>
      </section>
    );
  }
  return (
    <section class="page page-shares">
      <ul class="share-list">
        {shares.map((share) => (
          <li class="share-row" key={share.id}>
            <span class="share-sign" aria-hidden="true">
              ↗
            </span>
            <div class="share-text">
              <strong>{share.protected ? '密码分享' : '链接分享'}</strong>
              <span class="muted share-state">{share_state(share, state.now)}</span>
            </div>
            <div class="share-actions">
              <button type="button" class="secondary" onClick={() => copy_link(frame, share_row_link(server, share))}>
                复制链接
              </button>
              {!share.revoked && (
                <button type="button" class="secondary danger-text" onClick={() => revoke_share(frame, share)}>
                  取消分享
                </button>
              )}
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}
