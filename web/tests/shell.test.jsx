import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppShell } from '../src/app/AppShell.jsx';
import { Frame } from '../src/app/frame.js';
import { deferred, fake_bridge, fake_env, kSession } from './support/fakes.js';
import { button, by_text, click, mount, settle } from './support/dom.js';

let view = null;
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  if (view) view.unmount();
  view = null;
  vi.useRealTimers();
});

async function open_shell(handlers = {}) {
  const bridge = fake_bridge(handlers);
  const frame = new Frame(bridge, fake_env());
  view = mount(<AppShell frame={frame} />);
  await settle();
  return { bridge, frame, root: view.container };
}

const signed_in = { initialize: () => kSession };

function title(root) {
  return root.querySelector('.page-title').textContent;
}

describe('states of the shell', () => {
  it('shows the loading line until start-up is done, then the sign-in screen', async () => {
    const init = deferred();
    const bridge = fake_bridge({ initialize: () => init.promise });
    view = mount(<AppShell bridge={bridge} env={fake_env()} />);
    await settle();
    expect(view.container.textContent).toBe('正在打开你的空间…');

    init.resolve(null);
    await settle();
    expect(view.container.querySelector('form h2').textContent).toBe('连接你的空间');
    expect(view.container.querySelector('.toast')).toBe(null);
  });

  it('a failed start-up leaves the sign-in screen with the error as a toast', async () => {
    const { root } = await open_shell({
      initialize: () => {
        throw '网络不可用，恢复后自动重试';
      },
    });
    expect(root.querySelector('form')).not.toBe(null);
    expect(root.querySelector('.toast-error').textContent).toBe('网络不可用，恢复后自动重试');
  });

  it('signing in on the form opens the workspace', async () => {
    const { bridge, root } = await open_shell({ connect: () => kSession });
    const form = root.querySelector('form');
    for (const [name, value] of [
      ['server', 'https://inbox.example.com'],
      ['username', 'mei'],
      ['password', 'correct horse'],
    ]) {
      form.querySelector(`input[name=${name}]`).value = value;
      form.querySelector(`input[name=${name}]`).dispatchEvent(new Event('input', { bubbles: true }));
    }
    click(root.querySelector('button[type=submit]'));
    await settle();
    expect(root.querySelector('.sidebar')).not.toBe(null);
    expect(title(root)).toBe('收件箱');
    expect(bridge.commands()).toContain('connect');
  });

  it('session expiry returns to the sign-in screen with its banner', async () => {
    const { bridge, root } = await open_shell(signed_in);
    expect(root.querySelector('.sidebar')).not.toBe(null);
    bridge.emit('session-expired', { message: '登录已失效，请重新登录' });
    await settle();
    expect(root.querySelector('.sidebar')).toBe(null);
    expect(root.querySelector('form')).not.toBe(null);
    expect(root.querySelector('.toast-error').textContent).toBe('登录已失效，请重新登录');
  });

  it('removing the shell stops its timers and subscriptions', async () => {
    const { bridge } = await open_shell(signed_in);
    expect(vi.getTimerCount()).toBeGreaterThanOrEqual(2);
    view.unmount();
    view = null;
    expect(vi.getTimerCount()).toBe(0);
    expect(bridge.listener_count('content-changed')).toBe(0);
  });
});

describe('workspace', () => {
  it('shows the sidebar, top bar and footer', async () => {
    const { root } = await open_shell(signed_in);
    const sidebar = root.querySelector('.sidebar');
    const brand = sidebar.querySelector('.brand');
    expect(brand.querySelector('img').getAttribute('width')).toBe('42');
    expect(brand.textContent).toBe('Vessly你的跨设备收件箱');
    expect([...sidebar.querySelectorAll('.nav-label')].map((el) => el.textContent)).toEqual([
      '收件箱',
      '设备',
      '文件夹',
      '我的分享',
      '回收站',
      '设置',
    ]);
    expect(sidebar.querySelector('.folder-list-head').textContent).toContain('常用文件夹');
    const add = sidebar.querySelector('.folder-add');
    expect(add.textContent).toBe('＋');
    expect(add.getAttribute('aria-label')).toBe('新建文件夹');
    expect(sidebar.querySelector('.account-badge').textContent).toBe('Mmei私人空间');

    expect(root.querySelector('.eyebrow').textContent).toBe('随手发送 · 随时取用');
    expect(title(root)).toBe('收件箱');
    const search = root.querySelector('.search-box input');
    expect(search.type).toBe('search');
    expect(search.getAttribute('aria-label')).toBe('搜索内容');
    expect(search.placeholder).toBe('搜索文字、文件名');
    expect([...root.querySelectorAll('.footer span')].map((el) => el.textContent)).toEqual([
      '优先局域网直连 · 临时保留 10 分钟',
      '单文件最大 200 MB',
    ]);
  });

  it.each([
    ['设备', '设备', false],
    ['文件夹', '文件夹', false],
    ['我的分享', '我的分享', false],
    ['回收站', '回收站', true],
    ['设置', '设置', false],
    ['收件箱', '收件箱', true],
  ])('the %s button shows its page titled %s (search box: %s)', async (label, heading, searchable) => {
    const { root } = await open_shell(signed_in);
    if (label === '收件箱') click(by_text(root, '设置', '.nav-label')[0].closest('button'));
    click(by_text(root, label, '.nav-label')[0].closest('button'));
    await settle();
    expect(title(root)).toBe(heading);
    expect(root.querySelector('.search-box') !== null).toBe(searchable);
    const current = root.querySelector('.nav-item[aria-current=page] .nav-label');
    expect(current.textContent).toBe(label);
  });

  it('a folder page is titled by the folder and marks the folders button', async () => {
    const { bridge, root } = await open_shell({
      ...signed_in,
      api_request: ({ path }) => (path === '/folders' ? [{ id: 'f1', name: '工作' }] : { items: [], next_cursor: null }),
    });
    click(button(root, '工作'));
    await settle();
    expect(title(root)).toBe('工作');
    expect(root.querySelector('.nav-item[aria-current=page] .nav-label').textContent).toBe('文件夹');

    bridge.handlers.api_request = ({ path }) => (path === '/folders' ? [] : { items: [], next_cursor: null });
    click(button(root, '刷新'));
    await settle();
    expect(title(root)).toBe('文件夹');
  });

  it('the devices page stays mounted while other pages are shown', async () => {
    const { root } = await open_shell(signed_in);
    const devices = root.querySelector('.page-devices');
    expect(devices.hidden).toBe(true);
    click(by_text(root, '设备', '.nav-label')[0].closest('button'));
    await settle();
    expect(root.querySelector('.page-devices')).toBe(devices);
    expect(devices.hidden).toBe(false);
    click(by_text(root, '收件箱', '.nav-label')[0].closest('button'));
    await settle();
    expect(root.querySelector('.page-devices')).toBe(devices);
    expect(devices.hidden).toBe(true);
  });

  it('another page opens at its top, not where the previous page was scrolled to', async () => {
    const { root } = await open_shell(signed_in);
    const scroll = vi.spyOn(window, 'scrollTo').mockImplementation(() => {});
    const nav = (label) => click(by_text(root, label, '.nav-label')[0].closest('button'));
    nav('收件箱');
    await settle();
    expect(scroll).not.toHaveBeenCalled();
    for (const label of ['设置', '设备', '收件箱']) {
      nav(label);
      await settle();
      expect(scroll).toHaveBeenLastCalledWith(0, 0);
    }
    expect(scroll).toHaveBeenCalledTimes(3);
    scroll.mockRestore();
  });

  it('the toast reads a check mark and its text', async () => {
    const { frame, root } = await open_shell(signed_in);
    frame.show_toast('已复制');
    await settle();
    expect(root.querySelector('.toast').textContent).toBe('✓ 已复制');
    expect(root.querySelector('.toast').getAttribute('role')).toBe('status');
  });

  it('a failed action shows the banner with a retry on list pages', async () => {
    const { frame, root } = await open_shell(signed_in);
    await frame.run_action(() => Promise.reject('发送失败，请检查服务器状态'));
    await settle();
    const banner = root.querySelector('.banner');
    expect(banner.getAttribute('role')).toBe('alert');
    expect(banner.textContent).toBe('发送失败，请检查服务器状态重试');
  });

  it('signing out on the settings page returns to the sign-in screen', async () => {
    const { bridge, root } = await open_shell(signed_in);
    click(by_text(root, '设置', '.nav-label')[0].closest('button'));
    await settle();
    click(button(root, '退出登录'));
    await settle();
    expect(bridge.commands()).toContain('logout');
    expect(root.querySelector('.sidebar')).toBe(null);
    expect(root.querySelector('form h2').textContent).toBe('连接你的空间');
  });

  it('names that come from elsewhere are shown as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__owned=1">';
    const { frame, root } = await open_shell({
      initialize: () => ({ ...kSession, user: { ...kSession.user, username: hostile } }),
      temporary_items: () => [
        { id: 'a', kind: 'file', title: hostile, created_at: 1, expires_at: null, transfer_id: null },
      ],
    });
    frame.set_lists({ folders: [{ id: 'f1', name: hostile }] });
    await settle();
    expect(root.querySelectorAll('img').length).toBe(1); // the brand logo only
    expect(root.querySelector('.account-text strong').textContent).toBe(hostile);
    expect(root.querySelector('.card-title').textContent).toBe(hostile);
    expect(button(root, hostile)).toBeTruthy();
    expect(window.__owned).toBeUndefined();
  });
});
