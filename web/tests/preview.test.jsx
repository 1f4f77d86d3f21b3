import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { drop_outcome, FileDropOverlay } from '../src/app/FileDropOverlay.jsx';
import { MediaPreviewDialog } from '../src/app/MediaPreviewDialog.jsx';
import { canvas_size, kDocumentOptions, page_scale, pixel_ratio } from '../src/app/pdf.js';
import { PdfViewer } from '../src/app/PdfViewer.jsx';
import { RecentCaptureCard } from '../src/app/RecentCaptureCard.jsx';
import { deferred, fake_bridge, kSession } from './support/fakes.js';
import { button, click, mount, settle } from './support/dom.js';

const web_root = join(dirname(fileURLToPath(import.meta.url)), '..');
const kNow = 1_700_000_000;
let view = null;
let clock = kNow;
const now_seconds = () => clock;

beforeEach(() => {
  vi.useFakeTimers();
  clock = kNow;
});
afterEach(() => {
  if (view) view.unmount();
  view = null;
  vi.useRealTimers();
});

const file = (filename, fields = {}) => ({ id: 'i1', kind: 'file', title: '', filename, expires_at: null, ...fields });

function open_preview(item, preview_file, extra = {}) {
  const bridge = fake_bridge({ preview_file });
  const on_close = vi.fn();
  const props = { item, account_key: 'k:1', bridge, now_seconds, on_close, ...extra };
  view = mount(<MediaPreviewDialog {...props} />);
  return { bridge, on_close, root: view.container, props };
}

describe('MediaPreviewDialog', () => {
  it('shows an image from the preview copy, titled by the file name', async () => {
    const { bridge, root } = open_preview(file('harbour.png'), () => ({
      kind: 'image',
      path: '/cache/preview/1700000300-x.png',
      filename: 'harbour.png',
      expires_at: kNow + 300,
    }));
    expect(root.querySelector('.preview-status').textContent).toBe('正在准备预览…');
    await settle();
    expect(bridge.calls.find((call) => call.command === 'preview_file').args).toEqual({ itemId: 'i1' });
    const dialog = root.querySelector('[role=dialog]');
    expect(dialog.getAttribute('aria-label')).toBe('harbour.png');
    const image = root.querySelector('img.preview-image');
    expect(image.getAttribute('src')).toBe('/cache/preview/1700000300-x.png');
    expect(image.getAttribute('alt')).toBe('harbour.png');
    image.dispatchEvent(new Event('error'));
    await settle();
    expect(root.querySelector('.inline-error').textContent).toBe('图片无法显示，请下载后查看');
  });

  it.each([
    ['a kind other than the name says', { kind: 'video', path: '/p', expires_at: kNow + 9 }, '预览信息无效'],
    ['no path', { kind: 'image', path: '', expires_at: kNow + 9 }, '预览信息无效'],
    ['no finite expiry', { kind: 'image', path: '/p', expires_at: Infinity }, '预览信息无效'],
    ['a copy that has expired', { kind: 'image', path: '/p', expires_at: kNow }, '临时预览已过期，请关闭后重新打开'],
  ])('a handle with %s shows its error', async (_, handle, text) => {
    const { root } = open_preview(file('a.png'), () => handle);
    await settle();
    expect(root.querySelector('.inline-error').textContent).toBe(text);
    expect(root.querySelector('img')).toBe(null);
  });

  it('an unsupported name or an expired item asks nothing of the native side', async () => {
    const first = open_preview(file('archive.tar.gz'), () => null);
    await settle();
    expect(first.root.querySelector('.inline-error').textContent).toBe('此格式暂不支持在线预览，请下载后打开');
    expect(first.bridge.commands()).not.toContain('preview_file');
    view.unmount();
    const second = open_preview(file('a.png', { expires_at: kNow - 1 }), () => null);
    await settle();
    expect(second.root.querySelector('.inline-error').textContent).toBe('临时预览已过期，请关闭后重新打开');
    expect(second.bridge.commands()).not.toContain('preview_file');
  });

  it('a video stops and lets go of its file when the copy expires', async () => {
    const pause = vi.spyOn(window.HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
    const load = vi.spyOn(window.HTMLMediaElement.prototype, 'load').mockImplementation(() => {});
    const { bridge, root } = open_preview(file('clip.OGV'), () => ({ kind: 'video', path: '/p.ogg', expires_at: kNow + 5 }));
    await settle();
    const video = root.querySelector('video.preview-video');
    expect(video.getAttribute('src')).toBe('blob:/p.ogg');
    expect(video.getAttribute('preload')).toBe('metadata');
    expect(video.hasAttribute('controls')).toBe(true);
    expect(video.querySelector('track').getAttribute('kind')).toBe('captions');
    await vi.advanceTimersByTimeAsync(5000);
    await settle();
    // Effects after the expiry's drawing run on the next frames.
    await vi.advanceTimersByTimeAsync(100);
    expect(pause).toHaveBeenCalled();
    expect(load).toHaveBeenCalled();
    expect(video.hasAttribute('src')).toBe(false);
    expect(root.querySelector('video')).toBe(null);
    expect(root.querySelector('.inline-error').textContent).toBe('临时预览已过期，请关闭后重新打开');
    expect(bridge.released).toEqual(['/p.ogg']);
    pause.mockRestore();
    load.mockRestore();
  });

  it('closes on Escape, on session expiry and when the account changes, and drops late answers', async () => {
    const answer = deferred();
    const { bridge, on_close, props, root } = open_preview(file('a.png'), () => answer.promise);
    expect(root.querySelector('button[aria-label="关闭预览"]').textContent).toBe('关闭');
    root.querySelector('[role=dialog]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(on_close).toHaveBeenCalledTimes(1);
    answer.resolve({ kind: 'image', path: '/p', expires_at: kNow + 9 });
    await settle();
    expect(root.querySelector('img')).toBe(null);

    const expired = vi.fn();
    act(() => render(<MediaPreviewDialog {...props} key="2" on_close={expired} />, root));
    await settle();
    bridge.emit('session-expired', {});
    expect(expired).toHaveBeenCalledTimes(1);

    const switched = vi.fn();
    act(() => render(<MediaPreviewDialog {...props} key="3" on_close={switched} />, root));
    await settle();
    act(() => render(<MediaPreviewDialog {...props} key="3" account_key="k:2" on_close={switched} />, root));
    await settle();
    expect(switched).toHaveBeenCalledTimes(1);
  });
});

/** A stand-in for PDF.js: pages of the given sizes, drawings recorded. */
function fake_pdfjs(sizes, { fail = null } = {}) {
  const drawn = [];
  const opened = [];
  const lib = {
    getDocument(options) {
      opened.push(options);
      const promise = fail
        ? Promise.reject(new Error(fail))
        : Promise.resolve({
            numPages: sizes.length,
            destroy: vi.fn(),
            getPage: async (number) => ({
              getViewport: ({ scale }) => ({ width: sizes[number - 1][0] * scale, height: sizes[number - 1][1] * scale }),
              render: (params) => {
                drawn.push({ number, ...params });
                return { promise: Promise.resolve(), cancel: vi.fn() };
              },
            }),
          });
      return { promise, destroy: vi.fn() };
    },
  };
  return { load: () => Promise.resolve(lib), drawn, opened };
}

describe('PdfViewer', () => {
  beforeEach(() => {
    vi.spyOn(window.HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ({}));
  });

  it('opens the document with the preview options and draws its pages one at a time', async () => {
    const pdf = fake_pdfjs([
      [600, 800],
      [600, 800],
    ]);
    view = mount(<PdfViewer url="preview://localhost/p.pdf" load={pdf.load} />);
    expect(view.container.querySelector('.preview-status').textContent).toBe('正在打开 PDF…');
    await settle();
    expect(pdf.opened).toEqual([{ url: 'preview://localhost/p.pdf', ...kDocumentOptions }]);
    const root = view.container;
    expect(root.querySelector('.pdf-page').textContent).toBe('第 1 / 2 页');
    expect(root.querySelector('canvas').getAttribute('aria-label')).toBe('PDF 第 1 页');
    expect(button(root, '上一页').disabled).toBe(true);
    click(button(root, '下一页'));
    await settle();
    expect(pdf.drawn.map((draw) => draw.number)).toEqual([1, 2]);
    expect(pdf.drawn[1].annotationMode).toBe(0);
    expect(button(root, '下一页').disabled).toBe(true);
    expect(root.querySelector('[role=group]').getAttribute('aria-label')).toBe('PDF 页面控制');
  });

  it('refuses a page that needs more than 16,000,000 device pixels until zoomed out', async () => {
    const pdf = fake_pdfjs([[2400, 5000]]);
    window.devicePixelRatio = 2;
    view = mount(<PdfViewer url="u" load={pdf.load} />);
    await settle();
    const root = view.container;
    // 800 wide: scale 0.32; at zoom 2: 1536 x 3200 CSS pixels, 4 device pixels each.
    click(root.querySelector('button[aria-label="放大 PDF"]'));
    click(root.querySelector('button[aria-label="放大 PDF"]'));
    click(root.querySelector('button[aria-label="放大 PDF"]'));
    click(root.querySelector('button[aria-label="放大 PDF"]'));
    await settle();
    expect(root.querySelector('.pdf-zoom').textContent).toBe('200%');
    expect(root.querySelector('.inline-error').textContent).toBe('页面过大，请缩小后重试');
    for (let i = 0; i < 4; i += 1) click(root.querySelector('button[aria-label="缩小 PDF"]'));
    await settle();
    expect(root.querySelector('.pdf-zoom').textContent).toBe('100%');
    expect(root.querySelector('.inline-error')).toBe(null);
    const canvas = root.querySelector('canvas');
    expect([canvas.width, canvas.height, canvas.style.width]).toEqual([1536, 3200, '768px']);
    window.devicePixelRatio = 1;
  });

  it('shows why a document cannot be opened', async () => {
    const pdf = fake_pdfjs([], { fail: 'Invalid PDF structure.' });
    view = mount(<PdfViewer url="u" load={pdf.load} />);
    await settle();
    expect(view.container.querySelector('.inline-error').textContent).toBe(
      'PDF 无法打开，请下载后查看：Invalid PDF structure.',
    );
  });

  it.each([
    [600, 0, 1, 1.28],
    [600, 2000, 1, 1.5],
    [600, 100, 1, 0.4],
    [600, 800, 0.5, 0.64],
  ])('a page %d wide in %d pixels at zoom %d has scale %d', (width, available, zoom, scale) => {
    expect(page_scale(width, available, zoom)).toBeCloseTo(scale);
  });

  it.each([
    [1000, 1000, 2.01, 2, null],
    [1000, 1000, 1, 4, { pixel_width: 2000, pixel_height: 2000, width: 1000, height: 1000 }],
    [999.5, 500.2, 1, 1, { pixel_width: 1000, pixel_height: 501, width: 999.5, height: 500.2 }],
    [0, 100, 1, 1, null],
    [Infinity, 1, 1, 1, null],
  ])('a %d x %d page at scale %d and device ratio %d', (w, h, scale, ratio, size) => {
    // The device's ratio counts up to 2.
    expect(canvas_size(w, h, scale, pixel_ratio(ratio))).toEqual(size);
  });
});

describe('PDF.js as pinned', () => {
  const api = readFileSync(join(web_root, 'node_modules/pdfjs-dist/build/pdf.mjs'), 'utf8');
  const lock = JSON.parse(readFileSync(join(web_root, 'package-lock.json'), 'utf8'));

  it('reads every option the interface gives it', () => {
    const read = new Set([...api.matchAll(/\bsrc\.([A-Za-z]+)/g)].map((match) => match[1]));
    for (const name of Object.keys(kDocumentOptions)) expect({ name, read: read.has(name) }).toEqual({ name, read: true });
  });

  it('installs on the Node of Debian 12 without a native canvas', () => {
    const pinned = lock.packages['node_modules/pdfjs-dist'];
    expect(pinned.version).toBe('5.6.205');
    expect(pinned.engines.node).toMatch(/>=20\.19\.0/);
    const native = Object.keys(lock.packages).filter((path) => /@napi-rs\/canvas|node_modules\/canvas$/.test(path));
    expect(native).toEqual([]);
    expect(pinned.optionalDependencies).toBeUndefined();
  });
});

describe('RecentCaptureCard', () => {
  const capture = { id: 'c1', title: '截图 10:02', path: '/cache/preview/1-capture-c1.png', source: 'clipboard', expires_at: kNow + 600 };

  function open_card(handlers) {
    const bridge = fake_bridge(handlers);
    const on_sent = vi.fn();
    view = mount(<RecentCaptureCard account_key="k:1" bridge={bridge} now_seconds={now_seconds} on_sent={on_sent} />);
    return { bridge, on_sent, root: view.container };
  }

  it('offers the capture, sends it, and reads again when the window comes forward', async () => {
    let answer = capture;
    const { bridge, on_sent, root } = open_card({
      get_recent_capture: () => answer,
      send_recent_capture: () => 'task-9',
    });
    await settle();
    const card = root.querySelector('[aria-label="最近截图"]');
    expect(card.querySelector('img').getAttribute('alt')).toBe('截图 10:02');
    expect(card.querySelector('.capture-source').textContent).toBe('剪贴板图片');
    expect(card.querySelector('.capture-text').textContent).toBe('刚刚的画面，随手发送。');
    click(root.querySelector('button[aria-label="发送截图"]'));
    await settle();
    expect(bridge.calls.find((call) => call.command === 'send_recent_capture').args).toEqual({ captureId: 'c1' });
    expect(on_sent).toHaveBeenCalledTimes(1);
    expect(root.querySelector('[aria-label="最近截图"]')).toBe(null);

    answer = { ...capture, id: 'c2', source: 'screenshot' };
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(root.querySelector('.capture-source').textContent).toBe('最近截图');
    bridge.emit('window-focus', {});
    await settle();
    expect(bridge.commands().filter((c) => c === 'get_recent_capture')).toHaveLength(3);
  });

  it('hides the capture when it expires, and asks for permission where it is needed', async () => {
    let answer = { ...capture, expires_at: kNow + 2 };
    const { bridge, root } = open_card({
      get_recent_capture: () => answer,
      request_capture_access: () => {
        answer = capture;
        return null;
      },
    });
    await settle();
    expect(root.querySelector('[aria-label="最近截图"]')).not.toBe(null);
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(root.querySelector('[aria-label="最近截图"]')).toBe(null);

    answer = { permission_required: true };
    window.dispatchEvent(new Event('focus'));
    await settle();
    const ask = root.querySelector('[aria-label="最近截图权限"]');
    expect(ask.textContent).toContain('开启后，进入应用可直接发送最近 10 分钟的截图');
    click(button(root, '开启最近截图'));
    await settle();
    expect(bridge.commands()).toContain('request_capture_access');
    expect(root.querySelector('[aria-label="最近截图"]')).not.toBe(null);
  });
});

describe('FileDropOverlay', () => {
  const owner = { server: kSession.server, user_id: kSession.user.id };

  function open_overlay(session = kSession) {
    const bridge = fake_bridge();
    const on_queued = vi.fn();
    view = mount(<FileDropOverlay session={session} bridge={bridge} on_queued={on_queued} />);
    return { bridge, on_queued, root: view.container };
  }

  it('shows the overlay while files hover, and what became of them', async () => {
    const { bridge, on_queued, root } = open_overlay();
    await settle();
    bridge.emit('file-drop', { phase: 'enter' });
    await settle();
    expect(root.querySelector('.drop-overlay').textContent).toBe('松开发送文件支持多个文件 · 单文件最大 200 MB');
    bridge.emit('file-drop', { phase: 'preparing', owner });
    await settle();
    expect(root.querySelector('.drop-overlay')).toBe(null);
    expect(root.querySelector('.drop-lines').textContent).toBe('正在加入发送队列…');
    bridge.emit('file-drop', { phase: 'finished', owner, queued: 2, failed: [] });
    await settle();
    expect(root.querySelector('.drop-message').getAttribute('role')).toBe('status');
    expect(root.querySelector('.drop-lines').textContent).toBe('2 个文件已加入发送队列');
    expect(on_queued).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(4000);
    await settle();
    expect(root.querySelector('.drop-message')).toBe(null);
  });

  it('ignores what another account dropped', async () => {
    const { bridge, root } = open_overlay();
    await settle();
    bridge.emit('file-drop', { phase: 'finished', owner: { ...owner, user_id: 'u2' }, queued: 1, failed: [] });
    bridge.emit('file-drop', { phase: 'finished', owner: null, queued: 1, failed: [] });
    await settle();
    expect(root.querySelector('.drop-message')).toBe(null);
  });

  it('six failed files show four lines and the count of the rest, as an alert that stays', async () => {
    const failed = Array.from({ length: 6 }, (_, i) => ({ name: `f${i}.bin`, error: '文件超过 200 MB' }));
    const { bridge, on_queued, root } = open_overlay();
    await settle();
    bridge.emit('file-drop', { phase: 'finished', owner, queued: 0, failed });
    await settle();
    const lines = [...root.querySelectorAll('.drop-lines p')].map((p) => p.textContent);
    expect(lines).toEqual([
      '文件未加入发送队列',
      'f0.bin：文件超过 200 MB',
      'f1.bin：文件超过 200 MB',
      'f2.bin：文件超过 200 MB',
      'f3.bin：文件超过 200 MB',
      '另有 2 个文件未加入',
    ]);
    expect(root.querySelector('.drop-message').getAttribute('role')).toBe('alert');
    expect(on_queued).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(10000);
    expect(root.querySelector('.drop-message')).not.toBe(null);
    click(root.querySelector('button[aria-label="关闭拖入提示"]'));
    await settle();
    expect(root.querySelector('.drop-message')).toBe(null);
  });

  it.each([
    [{ error: '请先登录', queued: 0, failed: [] }, ['请先登录'], true],
    [{ queued: 1, failed: [{ name: 'a', error: 'x' }] }, ['1 个文件已加入发送队列', 'a：x'], true],
  ])('a finished drop of %j', (payload, lines, failure) => {
    expect(drop_outcome(payload)).toMatchObject({ lines, failure });
  });

  it('says so when it cannot listen for drops', async () => {
    const bridge = fake_bridge();
    bridge.listen_event = () => Promise.reject('no events');
    view = mount(<FileDropOverlay session={kSession} bridge={bridge} on_queued={() => {}} />);
    await settle();
    expect(view.container.querySelector('.drop-lines').textContent).toBe(
      '拖入功能暂不可用，请重新打开窗口或点击发送文件',
    );
  });
});
