// PDF.js: loaded on first use as a file of its own, its worker another file
// of the interface, and documents opened with everything off that would need
// eval, WebAssembly, fetching from the worker or more memory than a preview
// deserves.

import worker_url from 'pdfjs-dist/build/pdf.worker.min.mjs?url';

export const kPdfWorkerUrl = worker_url;
export const kMaxPagePixels = 16_000_000;
export const kMaxScale = 1.5;
export const kMinWidth = 240;
export const kWidthMargin = 32;
export const kDefaultWidth = 800;
export const kMaxPixelRatio = 2;
export const kPageTooLarge = '页面过大，请缩小后重试';

/** The options of every opened document, by PDF.js's own names. */
export const kDocumentOptions = Object.freeze({
  // XFA forms off.
  enableXfa: false,
  // No strings evaluated as code: the page's policy allows no eval.
  isEvalSupported: false,
  // WebAssembly off.
  useWasm: false,
  // The worker fetches nothing itself.
  useWorkerFetch: false,
  // Fonts drawn as paths, never loaded as font faces.
  disableFontFace: true,
  // No offscreen canvas and no image decoder in the worker: it only parses.
  isOffscreenCanvasSupported: false,
  isImageDecoderSupported: false,
  // The largest image in pixels, and the largest canvas in bytes.
  maxImageSize: 16_000_000,
  canvasMaxAreaInBytes: 64_000_000,
  // A damaged document fails instead of drawing what could be guessed.
  stopAtErrors: true,
});

let loading = null;

/** PDF.js, loaded once; its worker's address set in its global options. */
export function load_pdfjs() {
  if (!loading) {
    loading = import('pdfjs-dist').then((lib) => {
      lib.GlobalWorkerOptions.workerSrc = kPdfWorkerUrl;
      return lib;
    });
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}

/** The scale of a page for the available width and the zoom. */
export function page_scale(page_width, container_width, zoom) {
  const width = container_width > 0 ? container_width : kDefaultWidth;
  return Math.min(kMaxScale, Math.max(kMinWidth, width - kWidthMargin) / page_width) * zoom;
}

/** The device's pixel ratio, at most 2. */
export function pixel_ratio(device_ratio) {
  const ratio = Number(device_ratio) > 0 ? Number(device_ratio) : 1;
  return Math.min(kMaxPixelRatio, ratio);
}

/**
 * The canvas of a page at a scale: its pixel size and its displayed size, or
 * null when it would need too many device pixels.
 */
export function canvas_size(page_width, page_height, scale, ratio) {
  const width = page_width * scale;
  const height = page_height * scale;
  const pixels = width * height * ratio * ratio;
  if (!Number.isFinite(pixels) || pixels <= 0 || pixels > kMaxPagePixels) return null;
  return {
    pixel_width: Math.ceil(width * ratio),
    pixel_height: Math.ceil(height * ratio),
    width,
    height,
  };
}
