import { describe, expect, it, vi } from 'vitest';
import {
  device_display_name,
  diagnostics_notes,
  diagnostics_rows,
  is_history_registration,
  platform_label,
  presence_label,
  presence_status_label,
  radar_position,
  unique_peers,
} from '../src/app/devices.js';
import { DevicesPanel, kDiagnosticsPollMs } from '../src/app/DevicesPanel.jsx';
import { ProfileReporter, kReportIntervalMs } from '../src/app/profile_reporter.js';
import { deferred, fake_bridge, flush } from './support/fakes.js';
import { button, by_text, click, mounted_views, settle } from './support/dom.js';

const kOwn = '0b5c1f6e-1111-4a4a-8b8b-000000000001';
const kOther = '7d2e9a10-2222-4b4b-9c9c-000000000002';
const kInfo = {
  device_id: kOwn,
  default_name: 'studio',
  platform: 'linux',
  os_version: 'Debian GNU/Linux 12 (bookworm)',
  app_version: '0.2.10',
  addresses: ['192.168.1.20'],
};

const views = mounted_views();

describe('search results', () => {
  it.each([
    ['no results', [], []],
    ['not an array', null, []],
    [
      'a repeated id keeps its first place with the later address',
      [
        { device_id: 'a', address: '10.0.0.1' },
        { device_id: 'b', address: '10.0.0.2' },
        { device_id: 'a', address: '10.0.0.9' },
      ],
      [
        { device_id: 'a', address: '10.0.0.9' },
        { device_id: 'b', address: '10.0.0.2' },
      ],
    ],
    ['entries without an id are dropped', [{ address: '10.0.0.3' }, null, { device_id: 'c', address: '::1' }], [{ device_id: 'c', address: '::1' }]],
  ])('%s', (_, peers, expected) => {
    expect(unique_peers(peers)).toEqual(expected);
  });
});

describe('the radar', () => {
  // Angle i × 137.5 − 50 degrees; 130 px from the centre for even i, 104 px for odd i.
  it.each([
    [0, -50, 130, 83.56, -99.59],
    [1, 87.5, 104, 4.54, 103.9],
    [2, 225, 130, -91.92, -91.92],
    [3, 362.5, 104, 103.9, 4.54],
    [5, 637.5, 104, 13.57, -103.11],
  ])('peer %i stands at %f degrees, %i px', (index, angle, distance, x, y) => {
    const place = radar_position(index);
    expect(place.angle).toBe(angle);
    expect(place.distance).toBe(distance);
    expect(place.x).toBeCloseTo(x, 1);
    expect(place.y).toBeCloseTo(y, 1);
  });
});

describe('names and labels of devices', () => {
  it.each([
    [{ device_id: kOther, name: '  书房电脑 ' }, '书房电脑'],
    [{ device_id: kOther, name: '   ' }, '设备 7d2e9a10'],
    [{ device_id: kOther, name: null }, '设备 7d2e9a10'],
  ])('display name of %j is %s', (device, name) => {
    expect(device_display_name(device)).toBe(name);
  });

  it.each([
    ['android', 'Android'],
    ['windows', 'Windows'],
    ['linux', 'Linux'],
    ['macos', 'macos'],
    [null, '未知'],
    ['', '未知'],
  ])('platform %s reads %s', (platform, label) => {
    expect(platform_label(platform)).toBe(label);
  });

  it.each([
    [{ online: true, last_seen_at: 5 }, '在线（最近上报）'],
    [{ online: false, last_seen_at: 5 }, '离线'],
    [{ online: false, last_seen_at: 0 }, '离线'],
    [{ online: false, last_seen_at: null }, '未知'],
  ])('presence of %j reads %s', (device, label) => {
    expect(presence_label(device)).toBe(label);
  });

  const bare = { device_id: kOther, name: '', platform: null, os_version: null, app_version: null, last_seen_at: null };
  it.each([
    ['a bare registration', bare, true],
    ['one named as the default', { ...bare, name: '设备 7d2e9a10' }, true],
    ['one with a name of its own', { ...bare, name: '客厅' }, false],
    ['one seen once', { ...bare, last_seen_at: 1 }, false],
    ['one that reported its platform', { ...bare, platform: 'android' }, false],
    ['one that reported its version', { ...bare, app_version: '0.2.9' }, false],
    ['this device', { ...bare, device_id: kOwn }, false],
    ['a device just found', { ...bare, device_id: 'found' }, false],
  ])('%s is history: %s', (_, device, history) => {
    expect(is_history_registration(device, kOwn, new Set(['found']))).toBe(history);
  });
});

describe('the diagnostics', () => {
  const base = {
    app_version: '0.2.10',
    platform: 'linux',
    addresses: ['192.168.1.20', 'fd00::20'],
    tls_signing_ready: true,
    authorized: true,
    receiving: true,
    discovery_active: true,
    broadcasts: 3,
    candidates: 2,
    connections: { connected_peers: 1, live_connections: 2 },
    presence: { status: 'ready' },
  };

  it('reads every row of a running LAN', () => {
    expect(diagnostics_rows(base)).toEqual([
      ['应用版本', '0.2.10'],
      ['系统', 'Linux'],
      ['本机地址', '192.168.1.20 · fd00::20'],
      ['本机签名自检', '已通过'],
      ['设备授权', '已就绪'],
      ['接收监听', '已开启'],
      ['发现服务', '已开启'],
      ['本地发现', '3 条'],
      ['可用地址', '2 个'],
      ['已连接设备', '1 台'],
      ['保持连接', '2 条'],
      ['跨网段发现', '已就绪'],
    ]);
  });

  it('reads a stopped LAN with nothing reported', () => {
    expect(Object.fromEntries(diagnostics_rows({}))).toEqual({
      应用版本: '未知',
      系统: '未知',
      本机地址: '没有可用的 Wi-Fi 或有线地址',
      本机签名自检: '待完成，请保持联网',
      设备授权: '未就绪，请联网后重试',
      接收监听: '未开启',
      发现服务: '准备中或启动失败',
      本地发现: '0 条',
      可用地址: '0 个',
      已连接设备: '0 台',
      保持连接: '0 条',
      跨网段发现: '准备中',
    });
  });

  it.each([
    ['ready', '已就绪'],
    ['online', '已就绪'],
    ['starting', '正在查找'],
    ['offline', '暂时离线'],
    ['unsupported', '服务器待升级'],
    ['login_required', '需要重新登录'],
    ['inactive', '未开启'],
    ['no_routed_address', '没有可用内网地址'],
    ['rejected', '验证未通过'],
    ['server_unreachable', '准备中'],
    ['toString', '准备中'],
    [undefined, '准备中'],
  ])('presence status %s reads %s', (status, label) => {
    expect(presence_status_label(status)).toBe(label);
  });

  it.each([
    ['connections first', { connections: { connected_peers: 4 }, connected_peers: 3, verified: 2 }, '4 台'],
    ['then the top-level count', { connections: {}, connected_peers: 3, verified: 2 }, '3 台'],
    ['then the verified peers', { verified: 2 }, '2 台'],
    ['a zero is a count', { connections: { connected_peers: 0 }, connected_peers: 3 }, '0 台'],
  ])('connected devices: %s', (_, diagnostics, text) => {
    expect(Object.fromEntries(diagnostics_rows(diagnostics))['已连接设备']).toBe(text);
  });

  it.each([
    ['android by platform', { platform: 'android', android: '14' }, 'Android 14'],
    ['android by its version alone', { platform: 'linux', android: '13' }, 'Android 13'],
    ['windows', { platform: 'windows' }, 'Windows'],
  ])('system: %s', (_, diagnostics, text) => {
    expect(Object.fromEntries(diagnostics_rows(diagnostics))['系统']).toBe(text);
  });

  it('adds the problem, the Android note and the silent-network note where they apply', () => {
    const silent = { ...base, broadcasts: 0, connections: { connected_peers: 0 }, problem: 'server_unreachable' };
    expect(diagnostics_notes(silent)).toEqual([
      '最近问题：server_unreachable',
      '跨网段仍需要路由器允许设备互通。',
      '尚未收到其他设备广播，正在同时尝试服务器协助发现。请确认两端都打开软件；目前无法据此判断网络是否隔离。',
    ]);
    expect(diagnostics_notes(base)).toEqual(['跨网段仍需要路由器允许设备互通。']);
    expect(diagnostics_notes({ platform: 'android' })).toEqual([
      '跨网段仍需要路由器允许设备互通。',
      '需要后台保持连接时，请在设置开启后台接收，并允许系统后台运行。',
    ]);
  });
});

describe('the profile reporter', () => {
  function fake_document(hidden = false) {
    const listeners = new Map();
    return {
      hidden,
      addEventListener: (name, fn) => listeners.set(name, fn),
      removeEventListener: (name) => listeners.delete(name),
      fire: (name) => listeners.get(name) && listeners.get(name)(),
      listeners,
    };
  }

  it('reports at once with the device info as the profile body', async () => {
    const bridge = fake_bridge({ get_device_info: () => kInfo });
    const reporter = new ProfileReporter({ bridge, document: fake_document() });
    reporter.start();
    await flush();
    expect(bridge.calls.filter((c) => c.command === 'api_request').map((c) => c.args)).toEqual([
      {
        method: 'PUT',
        path: `/devices/${kOwn}/profile`,
        body: {
          default_name: 'studio',
          platform: 'linux',
          os_version: 'Debian GNU/Linux 12 (bookworm)',
          app_version: '0.2.10',
          addresses: ['192.168.1.20'],
        },
      },
    ]);
    reporter.stop();
  });

  it('runs one report at a time with at most one waiting, and again every 30 s, on visibility and focus', async () => {
    const answers = [];
    const bridge = fake_bridge({
      get_device_info: () => {
        const answer = deferred();
        answers.push(answer);
        return answer.promise;
      },
    });
    const doc = fake_document();
    const win = fake_document();
    const reporter = new ProfileReporter({ bridge, document: doc, window: win });
    reporter.start();
    // Three more triggers while the first runs: one waits.
    doc.fire('visibilitychange');
    win.fire('focus');
    vi.advanceTimersByTime(kReportIntervalMs);
    await flush();
    expect(answers.length).toBe(1);
    answers[0].resolve(kInfo);
    await flush();
    expect(answers.length).toBe(2);
    answers[1].resolve(kInfo);
    await flush();
    expect(answers.length).toBe(2);
    expect(bridge.api_calls()).toEqual([`PUT /devices/${kOwn}/profile`, `PUT /devices/${kOwn}/profile`]);
    vi.advanceTimersByTime(kReportIntervalMs);
    await flush();
    expect(answers.length).toBe(3);
    reporter.stop();
    expect(doc.listeners.size + win.listeners.size).toBe(0);
  });

  it('skips while the page is hidden, drops answers after sign-out and survives failures', async () => {
    const doc = fake_document(true);
    const answer = deferred();
    let calls = 0;
    const bridge = fake_bridge({
      get_device_info: () => {
        calls += 1;
        if (calls === 1) throw '请先登录';
        return answer.promise;
      },
    });
    const reporter = new ProfileReporter({ bridge, document: doc });
    reporter.start();
    await flush();
    expect(calls).toBe(0);
    doc.hidden = false;
    doc.fire('visibilitychange');
    await flush();
    expect(calls).toBe(1);
    doc.fire('visibilitychange');
    await flush();
    expect(calls).toBe(2);
    reporter.stop();
    answer.resolve(kInfo);
    await flush();
    expect(bridge.api_calls()).toEqual([]);
  });
});

describe('the devices panel', () => {
  const registered = [
    { device_id: kOwn, name: '书房', platform: 'linux', os_version: 'Debian', app_version: '0.2.10', addresses: ['192.168.1.20'], last_seen_at: 1_700_000_000, online: true, authorized: true },
    { device_id: kOther, name: '', platform: 'android', os_version: '14', app_version: '0.2.10', addresses: [], last_seen_at: 1_699_000_000, online: false, authorized: false },
    { device_id: 'aaaaaaaa-3333-4c4c-8d8d-000000000003', name: '', platform: null, os_version: null, app_version: null, addresses: [], last_seen_at: null, online: false },
  ];

  function open_panel(handlers = {}, { hidden = false } = {}) {
    const bridge = fake_bridge({
      get_device_info: () => kInfo,
      lan_diagnostics: () => ({ app_version: '0.2.10', platform: 'linux', presence: { status: 'rejected' } }),
      search_lan_devices: () => [],
      copy_value: () => null,
      ...handlers,
    });
    bridge.routes['GET /devices'] = registered;
    const doc = { hidden };
    views.mount(<DevicesPanel bridge={bridge} account_key="https://s:u1:1" active document={doc} />);
    return { bridge, doc, root: views.current.container };
  }

  it('lists the registered devices, folds the history ones and shows the diagnostics', async () => {
    const { root } = open_panel();
    await settle();
    const names = [...root.querySelectorAll('.registered-section > .device-grid .registered-device strong')].map((e) => e.textContent);
    expect(names).toEqual(['书房', '设备 7d2e9a10']);
    expect(root.querySelector('.registered-section > .device-grid').textContent).toContain('Android · 7d2e9a10 · 授权已失效');
    expect(root.querySelector('.history-registrations summary').textContent).toBe('历史登记（1）');
    const rows = Object.fromEntries(
      [...root.querySelectorAll('.diagnostics-row')].map((row) => [row.querySelector('dt').textContent, row.querySelector('dd').textContent]),
    );
    expect(rows['跨网段发现']).toBe('验证未通过');
  });

  it('shows a device found twice once, places six on the radar and lists the seventh', async () => {
    const peers = Array.from({ length: 7 }, (_, i) => ({ device_id: `peer-${i}-0000`, address: `192.168.1.${30 + i}` }));
    const { root } = open_panel({ search_lan_devices: () => [...peers, { device_id: kOther, address: '192.168.1.40' }, { device_id: kOther, address: '192.168.1.41' }] });
    await settle();
    click(button(root, '搜索设备'));
    await settle();
    expect(root.querySelector('.devices-title').textContent).toBe('发现设备，直接传输');
    expect(root.querySelector('.results-count').textContent).toBe('找到 8 台设备');
    expect(root.querySelectorAll('.found-peer').length).toBe(8);
    expect(root.querySelectorAll('.radar-peer').length).toBe(6);
    const other = [...root.querySelectorAll('.found-peer')].filter((b) => b.getAttribute('aria-label') === '查看已发现设备 设备 7d2e9a10');
    expect(other.length).toBe(1);
    expect(other[0].textContent).toContain('192.168.1.41');
    // The registered device just found shows as verified.
    expect(by_text(root, '已验证直连', '.registered-section .device-state').length).toBe(1);
    expect(button(root, '重新搜索')).toBeTruthy();
  });

  it('reads the diagnostics every 5 s, not while a search runs nor while the page is hidden', async () => {
    const search = deferred();
    const { bridge, doc, root } = open_panel({ search_lan_devices: () => search.promise });
    await settle();
    const count = () => bridge.commands().filter((c) => c === 'lan_diagnostics').length;
    expect(count()).toBe(1);
    vi.advanceTimersByTime(kDiagnosticsPollMs);
    await flush();
    expect(count()).toBe(2);
    click(button(root, '搜索设备'));
    await settle();
    expect(root.querySelector('.devices-title').textContent).toBe('正在搜索设备…');
    vi.advanceTimersByTime(kDiagnosticsPollMs * 2);
    await flush();
    expect(count()).toBe(2);
    search.resolve([]);
    await settle();
    // The search's end reads them once.
    expect(count()).toBe(3);
    expect(root.querySelector('.devices-title').textContent).toBe('局域网内未发现设备，可服务器间接传输');
    doc.hidden = true;
    vi.advanceTimersByTime(kDiagnosticsPollMs * 2);
    await flush();
    expect(count()).toBe(3);
  });

  it('copies the diagnostics as JSON indented by two spaces', async () => {
    const diagnostics = { app_version: '0.2.10', presence: { status: 'ready' } };
    const { bridge, root } = open_panel({ lan_diagnostics: () => diagnostics });
    await settle();
    click(button(root, '复制诊断'));
    await settle();
    expect(bridge.calls.find((c) => c.command === 'copy_value').args.text).toBe(JSON.stringify(diagnostics, null, 2));
    expect(root.querySelector('.diagnostics-actions').textContent).toContain('已复制');
  });

  it('shows a failed search and a server that cannot list devices', async () => {
    const { bridge, root } = open_panel({
      search_lan_devices: () => {
        throw '局域网配置已更新，请重新搜索';
      },
    });
    bridge.routes['GET /devices'] = () => Promise.reject('network down');
    click(button(root, '刷新设备'));
    await settle();
    click(button(root, '搜索设备'));
    await settle();
    const errors = [...root.querySelectorAll('.inline-error')].map((e) => e.textContent);
    expect(errors).toEqual(['局域网配置已更新，请重新搜索', '暂时无法读取账号设备，可继续搜索局域网设备。']);
  });

  it('opens the details of a device and closes them with Escape', async () => {
    const { root } = open_panel();
    await settle();
    click(root.querySelectorAll('.registered-device')[1]);
    await settle();
    const dialog = root.querySelector('[role="dialog"][aria-label="设备详情"]');
    const rows = Object.fromEntries(
      [...dialog.querySelectorAll('.detail-row')].map((row) => [row.querySelector('dt').textContent, row.querySelector('dd').textContent]),
    );
    expect(rows).toMatchObject({ 设备名称: '设备 7d2e9a10', 平台: 'Android', 设备授权: '授权已失效', 内网地址: '未知' });
    expect(rows['设备 UUID']).toBe(kOther);
    expect(dialog.textContent).toContain('尚未验证直连');
    expect(document.activeElement.getAttribute('aria-label')).toBe('关闭设备详情');
    dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await settle();
    expect(root.querySelector('[role="dialog"]')).toBe(null);
  });
});
