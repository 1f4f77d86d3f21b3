// The image just put on the clipboard (a screenshot, usually), offered for
// sending. Read again whenever the window comes forward.

import { useEffect, useRef, useState } from 'preact/hooks';
import { error_message, kWindowFocusEvent } from '../bridge.js';

/**
 * @param {{
 *   account_key: string, bridge: import('../bridge.js').Bridge,
 *   now_seconds: () => number, on_sent: () => void,
 * }} props
 */
export function RecentCaptureCard({ account_key, bridge, now_seconds, on_sent }) {
  const [capture, set_capture] = useState(null);
  const [permission, set_permission] = useState(false);
  const [running, set_running] = useState(false);
  const [error, set_error] = useState('');
  const key = useRef(account_key);
  const reads = useRef(0);
  const reading = useRef('');
  const busy = useRef(false);
  const timer = useRef(null);

  const read = async () => {
    const mine_key = key.current;
    if (!mine_key || busy.current || reading.current === mine_key) return;
    if (typeof document !== 'undefined' && document.hidden) return;
    reads.current += 1;
    const mine = reads.current;
    reading.current = mine_key;
    try {
      const answer = await bridge.invoke_command('get_recent_capture');
      if (key.current !== mine_key || reads.current !== mine) return;
      clearTimeout(timer.current);
      set_error('');
      if (answer && answer.permission_required === true) {
        set_permission(true);
        set_capture(null);
        return;
      }
      set_permission(false);
      const shown = answer && typeof answer === 'object' ? answer : null;
      set_capture(shown);
      if (shown && typeof shown.expires_at === 'number') {
        const left = Math.max(0, shown.expires_at - now_seconds());
        timer.current = setTimeout(() => {
          if (key.current === mine_key) set_capture((current) => (current === shown ? null : current));
        }, left * 1000);
      }
    } catch (reason) {
      if (key.current === mine_key && reads.current === mine) set_error(error_message(reason));
    } finally {
      if (reading.current === mine_key) reading.current = '';
    }
  };

  // A new account key: everything starts afresh, read now and at every focus.
  useEffect(() => {
    key.current = account_key;
    reading.current = '';
    clearTimeout(timer.current);
    set_capture(null);
    set_permission(false);
    set_error('');
    if (!account_key) return undefined;
    read();
    const on_focus = () => read();
    const on_visible = () => {
      if (!document.hidden) read();
    };
    window.addEventListener('focus', on_focus);
    document.addEventListener('visibilitychange', on_visible);
    let unsubscribe = null;
    let gone = false;
    bridge
      .listen_event(kWindowFocusEvent, on_focus)
      .then((stop) => {
        if (gone) stop();
        else unsubscribe = stop;
      })
      .catch((reason) => {
        if (!gone) set_error(error_message(reason));
      });
    return () => {
      gone = true;
      clearTimeout(timer.current);
      window.removeEventListener('focus', on_focus);
      document.removeEventListener('visibilitychange', on_visible);
      if (unsubscribe) unsubscribe();
    };
  }, [account_key]);

  const act = async (command) => {
    if (busy.current || !capture) return;
    const mine_key = key.current;
    busy.current = true;
    set_running(true);
    try {
      await bridge.invoke_command(command, { captureId: capture.id });
      if (key.current !== mine_key) return;
      set_capture(null);
      if (command === 'send_recent_capture') on_sent();
    } catch (reason) {
      if (key.current === mine_key) set_error(error_message(reason));
    } finally {
      busy.current = false;
      if (key.current === mine_key) set_running(false);
    }
  };

  const allow = async () => {
    if (busy.current) return;
    busy.current = true;
    set_running(true);
    try {
      await bridge.invoke_command('request_capture_access');
    } catch (reason) {
      set_error(error_message(reason));
    } finally {
      busy.current = false;
      set_running(false);
    }
    await read();
  };

  if (permission) {
    return (
      <section class="capture-card" aria-label="最近截图权限">
        <p class="capture-text">开启后，进入应用可直接发送最近 10 分钟的截图，也可继续用图片选择器。</p>
        <button type="button" class="primary" disabled={running} onClick={allow}>
          开启最近截图
        </button>
        {error && <p class="form-error">{error}</p>}
      </section>
    );
  }
  if (!capture) {
    return error ? (
      <p class="inline-error capture-error" role="alert">
        {error}
      </p>
    ) : null;
  }
  return (
    <section class="capture-card" aria-label="最近截图">
      <img
        class="capture-image"
        src={bridge.asset_url(capture.path)}
        width="96"
        height="72"
        alt={capture.title || '最近截图'}
      />
      <div class="capture-body">
        <p class="capture-source">{capture.source === 'clipboard' ? '剪贴板图片' : '最近截图'}</p>
        <p class="capture-text">刚刚的画面，随手发送。</p>
        <p class="capture-title">{capture.title}</p>
      </div>
      <div class="capture-actions">
        <button
          type="button"
          class="primary"
          aria-label="发送截图"
          disabled={running}
          onClick={() => act('send_recent_capture')}
        >
          {running ? '处理中…' : '发送截图 ↗'}
        </button>
        <button
          type="button"
          class="secondary"
          aria-label="忽略截图"
          disabled={running}
          onClick={() => act('dismiss_recent_capture')}
        >
          忽略
        </button>
      </div>
      {error && <p class="form-error">{error}</p>}
    </section>
  );
}
