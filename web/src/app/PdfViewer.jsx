// One page of a PDF at a time on a canvas, with page and zoom controls.

import { useEffect, useRef, useState } from 'preact/hooks';
import { error_message } from '../bridge.js';
import { canvas_size, kDocumentOptions, kPageTooLarge, load_pdfjs, page_scale, pixel_ratio } from './pdf.js';

export const kOpenFailed = 'PDF 无法打开，请下载后查看：';
export const kDrawFailed = 'PDF 页面无法显示，请下载后查看：';
export const kNoContext = '此设备无法绘制 PDF';
export const kZoomStep = 0.25;
export const kMinZoom = 0.5;
export const kMaxZoom = 2;

// PDF.js's value for drawing no annotations.
const kAnnotationsOff = 0;

function is_cancelled(error) {
  return Boolean(error) && typeof error === 'object' && error.name === 'RenderingCancelledException';
}

/** @param {{url: string, load?: () => Promise<any>}} props */
export function PdfViewer({ url, load = load_pdfjs }) {
  const [doc, set_doc] = useState(null);
  const [page, set_page] = useState(1);
  const [zoom, set_zoom] = useState(1);
  const [opening, set_opening] = useState(true);
  const [drawing, set_drawing] = useState(false);
  const [error, set_error] = useState('');
  const container = useRef(null);
  const canvas = useRef(null);
  // The width the page is drawn for; a window that grows or shrinks draws it again.
  const [width, set_width] = useState(0);
  useEffect(() => {
    const element = container.current;
    if (!element || typeof ResizeObserver !== 'function') return undefined;
    const observer = new ResizeObserver(() => set_width(element.clientWidth));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // Opening; leaving or another address ends the loading task or the document.
  useEffect(() => {
    let task = null;
    let opened = null;
    let gone = false;
    set_doc(null);
    set_page(1);
    set_zoom(1);
    set_opening(true);
    set_error('');
    (async () => {
      try {
        const lib = await load();
        if (gone) return;
        task = lib.getDocument({ url, ...kDocumentOptions });
        opened = await task.promise;
        if (gone) {
          opened.destroy();
          return;
        }
        set_doc(opened);
      } catch (reason) {
        if (!gone) set_error(`${kOpenFailed}${error_message(reason)}`);
      } finally {
        if (!gone) set_opening(false);
      }
    })();
    return () => {
      gone = true;
      if (opened) opened.destroy();
      else if (task) task.destroy();
    };
  }, [url]);

  // Drawing the current page; a newer drawing cancels the older one.
  useEffect(() => {
    if (!doc) return undefined;
    let render = null;
    let gone = false;
    set_drawing(true);
    set_error('');
    (async () => {
      try {
        const current = await doc.getPage(page);
        if (gone) return;
        const base = current.getViewport({ scale: 1 });
        const available = container.current ? container.current.clientWidth : 0;
        const scale = page_scale(base.width, available, zoom);
        const ratio = pixel_ratio(window.devicePixelRatio);
        const size = canvas_size(base.width, base.height, scale, ratio);
        if (!size) throw new Error(kPageTooLarge);
        const element = canvas.current;
        element.width = size.pixel_width;
        element.height = size.pixel_height;
        element.style.width = `${size.width}px`;
        element.style.height = `${size.height}px`;
        const context = element.getContext('2d');
        if (!context) throw new Error(kNoContext);
        render = current.render({
          canvasContext: context,
          viewport: current.getViewport({ scale }),
          transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : null,
          annotationMode: kAnnotationsOff,
        });
        await render.promise;
      } catch (reason) {
        if (gone || is_cancelled(reason)) return;
        const text = error_message(reason);
        set_error(text === kPageTooLarge || text === kNoContext ? text : `${kDrawFailed}${text}`);
      } finally {
        if (!gone) set_drawing(false);
      }
    })();
    return () => {
      gone = true;
      if (render) render.cancel();
    };
  }, [doc, page, zoom, width]);

  const pages = doc ? doc.numPages : 0;
  return (
    <div class="pdf-viewer">
      <div class="pdf-controls" role="group" aria-label="PDF 页面控制">
        <button type="button" class="secondary" disabled={!doc || page <= 1} onClick={() => set_page(page - 1)}>
          上一页
        </button>
        <span class="pdf-page">{`第 ${page} / ${pages} 页`}</span>
        <button type="button" class="secondary" disabled={!doc || page >= pages} onClick={() => set_page(page + 1)}>
          下一页
        </button>
        <button
          type="button"
          class="secondary"
          aria-label="缩小 PDF"
          disabled={!doc || zoom <= kMinZoom}
          onClick={() => set_zoom(Math.max(kMinZoom, zoom - kZoomStep))}
        >
          −
        </button>
        <span class="pdf-zoom">{`${Math.round(zoom * 100)}%`}</span>
        <button
          type="button"
          class="secondary"
          aria-label="放大 PDF"
          disabled={!doc || zoom >= kMaxZoom}
          onClick={() => set_zoom(Math.min(kMaxZoom, zoom + kZoomStep))}
        >
          ＋
        </button>
      </div>
      {opening && <p class="preview-status">正在打开 PDF…</p>}
      {!opening && drawing && <p class="preview-status">正在绘制页面…</p>}
      {error && (
        <p class="inline-error" role="alert">
          {error}
        </p>
      )}
      <div class="pdf-canvas-box" ref={container}>
        <canvas class="pdf-canvas" ref={canvas} aria-label={`PDF 第 ${page} 页`} />
      </div>
    </div>
  );
}
