// Previewing an image, a video or a PDF from the copy that the native side
// prepares in its preview folder; the copy expires, and so does the preview.

import { useEffect, useRef, useState } from 'preact/hooks';
import { error_message } from '../bridge.js';
import { item_name, preview_kind } from './items.js';
import { Modal } from './Modal.jsx';
import { PdfViewer } from './PdfViewer.jsx';

export const kUnsupported = '此格式暂不支持在线预览，请下载后打开';
export const kInvalidHandle = '预览信息无效';
export const kPreviewExpired = '临时预览已过期，请关闭后重新打开';
export const kImageFailed = '图片无法显示，请下载后查看';
export const kVideoFailed = '此设备暂不支持该视频编码，请下载后查看';
export const kPreparing = '正在准备预览…';

const kFocusable = 'button:not([disabled]), video, [tabindex="0"]';

/** Lets go of a video's file: paused, its source removed and reloaded. */
function release_video(video) {
  if (!video) return;
  try {
    video.pause();
    video.removeAttribute('src');
    video.load();
  } catch {
    // A video that is already gone holds nothing.
  }
}

/**
 * @param {{
 *   item: object, account_key: string, bridge: import('../bridge.js').Bridge,
 *   now_seconds: () => number, on_close: () => void, load_pdf?: () => Promise<any>,
 * }} props
 */
export function MediaPreviewDialog({ item, account_key, bridge, now_seconds, on_close, load_pdf }) {
  const [opened_key] = useState(account_key);
  const [handle, set_handle] = useState(null);
  const [loading, set_loading] = useState(false);
  const [error, set_error] = useState('');
  const sequence = useRef(0);
  const video = useRef(null);
  const timer = useRef(null);
  const closed = useRef(false);

  const expire = () => {
    release_video(video.current);
    set_handle(null);
    set_loading(false);
    set_error(kPreviewExpired);
  };

  const close = () => {
    if (closed.current) return;
    closed.current = true;
    sequence.current += 1;
    clearTimeout(timer.current);
    release_video(video.current);
    set_handle(null);
    on_close();
  };

  // Another account, or none: the preview goes.
  useEffect(() => {
    if (!account_key || account_key !== opened_key) close();
  }, [account_key]);

  useEffect(() => {
    let unsubscribe = null;
    let gone = false;
    bridge
      .listen_event('session-expired', () => close())
      .then((stop) => {
        if (gone) stop();
        else unsubscribe = stop;
      })
      .catch(() => {});
    return () => {
      gone = true;
      if (unsubscribe) unsubscribe();
    };
  }, []);

  useEffect(() => {
    sequence.current += 1;
    const mine = sequence.current;
    clearTimeout(timer.current);
    set_handle(null);
    set_error('');
    const kind = preview_kind(item);
    if (!kind) {
      set_error(kUnsupported);
      return undefined;
    }
    if (typeof item.expires_at === 'number' && item.expires_at <= now_seconds()) {
      expire();
      return undefined;
    }
    set_loading(true);
    (async () => {
      try {
        const answer = await bridge.invoke_command('preview_file', { itemId: item.id });
        if (sequence.current !== mine) return;
        const valid =
          answer &&
          typeof answer === 'object' &&
          answer.kind === kind &&
          typeof answer.path === 'string' &&
          answer.path !== '' &&
          typeof answer.expires_at === 'number' &&
          Number.isFinite(answer.expires_at);
        if (!valid) {
          set_error(kInvalidHandle);
          return;
        }
        const left = answer.expires_at - now_seconds();
        if (left <= 0) {
          expire();
          return;
        }
        set_handle(answer);
        timer.current = setTimeout(() => {
          if (sequence.current === mine) expire();
        }, left * 1000);
      } catch (reason) {
        if (sequence.current === mine) set_error(error_message(reason));
      } finally {
        if (sequence.current === mine) set_loading(false);
      }
    })();
    return () => {
      clearTimeout(timer.current);
    };
  }, [item]);

  useEffect(() => () => release_video(video.current), []);

  // A video plays from the address the bridge gives for media, let go of when it ends.
  const [video_url, set_video_url] = useState('');
  useEffect(() => {
    if (!handle || handle.kind !== 'video') return undefined;
    const mine = sequence.current;
    let media = null;
    let gone = false;
    set_loading(true);
    bridge
      .media_url(handle.path)
      .then((answer) => {
        if (gone || sequence.current !== mine) {
          answer.release();
          return;
        }
        media = answer;
        set_video_url(answer.url);
      })
      .catch(() => {
        if (!gone && sequence.current === mine) set_error(kVideoFailed);
      })
      .finally(() => {
        if (!gone && sequence.current === mine) set_loading(false);
      });
    return () => {
      gone = true;
      release_video(video.current);
      set_video_url('');
      if (media) media.release();
    };
  }, [handle]);

  const title = item.filename || item.title || '内容预览';
  const url = handle ? bridge.asset_url(handle.path) : '';
  return (
    <Modal label={title} class="preview-dialog" focusable={kFocusable} on_escape={close}>
      <div class="modal-head">
        <h2 class="modal-title">{title}</h2>
        <button type="button" class="secondary" aria-label="关闭预览" onClick={close}>
          关闭
        </button>
      </div>
      <div class="preview-body">
        {loading && <p class="preview-status">{kPreparing}</p>}
        {error && (
          <p class="inline-error" role="alert">
            {error}
          </p>
        )}
        {handle && handle.kind === 'image' && (
          <img
            class="preview-image"
            src={url}
            alt={handle.filename || item_name(item)}
            onError={() => set_error(kImageFailed)}
          />
        )}
        {handle && handle.kind === 'video' && video_url && (
          <video
            class="preview-video"
            ref={video}
            src={video_url}
            controls
            playsInline
            preload="metadata"
            onError={() => set_error(kVideoFailed)}
          >
            <track kind="captions" />
          </video>
        )}
        {handle && handle.kind === 'pdf' && <PdfViewer url={url} load={load_pdf} />}
      </div>
    </Modal>
  );
}
