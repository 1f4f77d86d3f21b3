// Files dragged onto the window: the overlay while they hover, and what the
// native side made of them once dropped.

import { useEffect, useRef, useState } from 'preact/hooks';

export const kDropUnavailable = '拖入功能暂不可用，请重新打开窗口或点击发送文件';
export const kPreparingDrop = '正在加入发送队列…';
export const kNothingQueued = '文件未加入发送队列';
export const kMaxFailureLines = 4;
export const kMessageMs = 4000;

/** The session's key: server address and user id on two lines. */
function session_key(session) {
  return session ? `${session.server}\n${session.user.id}` : '';
}

/** Whether an event is this session's (or nobody's, with nobody signed in). */
export function drop_event_counts(payload, session) {
  const owner = payload && payload.owner;
  if (!owner) return !session;
  return Boolean(session) && owner.server === session.server && owner.user_id === session.user.id;
}

/** The message of a finished drop: its lines, whether it failed, and whether files were queued. */
export function drop_outcome(payload) {
  const queued = Number(payload.queued) || 0;
  const failed = Array.isArray(payload.failed) ? payload.failed : [];
  const error = typeof payload.error === 'string' && payload.error !== '' ? payload.error : '';
  const lines = [];
  if (error) lines.push(error);
  else if (queued > 0) lines.push(`${queued} 个文件已加入发送队列`);
  else if (failed.length > 0) lines.push(kNothingQueued);
  for (const entry of failed.slice(0, kMaxFailureLines)) {
    lines.push(`${entry && entry.name ? entry.name : ''}：${entry && entry.error ? entry.error : ''}`);
  }
  if (failed.length > kMaxFailureLines) lines.push(`另有 ${failed.length - kMaxFailureLines} 个文件未加入`);
  return { lines, failure: Boolean(error) || failed.length > 0, queued };
}

/**
 * @param {{session: object|null, bridge: import('../bridge.js').Bridge, on_queued: () => void}} props
 */
export function FileDropOverlay({ session, bridge, on_queued }) {
  const [over, set_over] = useState(false);
  const [message, set_message] = useState(null);
  const current = useRef(session);
  const timer = useRef(null);
  const queued = useRef(on_queued);
  current.current = session;
  queued.current = on_queued;
  const key = session_key(session);

  useEffect(() => {
    clearTimeout(timer.current);
    set_over(false);
    set_message(null);
  }, [key]);

  useEffect(() => {
    let unsubscribe = null;
    let gone = false;
    const on_event = ({ payload }) => {
      const phase = payload && payload.phase;
      if (phase === 'enter') {
        if (current.current) set_over(true);
        return;
      }
      if (phase === 'leave') {
        set_over(false);
        return;
      }
      if (!drop_event_counts(payload, current.current)) return;
      set_over(false);
      clearTimeout(timer.current);
      if (phase === 'preparing') {
        set_message({ lines: [kPreparingDrop], failure: false });
      } else if (phase === 'finished') {
        const outcome = drop_outcome(payload);
        set_message({ lines: outcome.lines, failure: outcome.failure });
        if (outcome.queued > 0) queued.current();
        if (!outcome.failure) timer.current = setTimeout(() => set_message(null), kMessageMs);
      }
    };
    bridge
      .listen_event('file-drop', on_event)
      .then((stop) => {
        if (gone) stop();
        else unsubscribe = stop;
      })
      .catch(() => {
        if (!gone) set_message({ lines: [kDropUnavailable], failure: true });
      });
    return () => {
      gone = true;
      clearTimeout(timer.current);
      if (unsubscribe) unsubscribe();
    };
  }, []);

  return (
    <>
      {over && (
        <div class="drop-overlay" aria-hidden="true">
          <div class="drop-hint">
            <strong>松开发送文件</strong>
            <span>支持多个文件 · 单文件最大 200 MB</span>
          </div>
        </div>
      )}
      {message && (
        <div class={`drop-message${message.failure ? ' failed' : ''}`} role={message.failure ? 'alert' : 'status'}>
          <div class="drop-lines">
            {message.lines.map((line, index) => (
              <p key={index}>{line}</p>
            ))}
          </div>
          <button type="button" class="drop-close" aria-label="关闭拖入提示" onClick={() => set_message(null)}>
            ×
          </button>
        </div>
      )}
    </>
  );
}
