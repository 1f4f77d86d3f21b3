// The devices page: the LAN search with its radar, the devices registered
// with the account, the network diagnostics and a device's details. Stays
// mounted while other pages are shown; it is made anew for every sign-in.

import { useEffect, useRef, useState } from 'preact/hooks';
import { error_message } from '../bridge.js';
import {
  device_addresses,
  device_display_name,
  diagnostics_notes,
  diagnostics_rows,
  diagnostics_text,
  kMaxRadarPeers,
  kRadarFar,
  kUnknown,
  peer_name,
  platform_label,
  presence_label,
  radar_label,
  radar_position,
  registered_of,
  short_id,
  split_registered,
  time_label,
  unique_peers,
} from './devices.js';
import { Modal } from './Modal.jsx';

export const kDiagnosticsPollMs = 5000;
export const kRegisteredUnreadable = '暂时无法读取账号设备，可继续搜索局域网设备。';

function heading_title(searching, searched, found) {
  if (searching) return '正在搜索设备…';
  if (searched) return found.length > 0 ? '发现设备，直接传输' : '局域网内未发现设备，可服务器间接传输';
  return '发现设备';
}

function radar_caption(searching, searched, found) {
  if (searching) return '正在发现并验证设备…';
  if (found.length > 0) return '最近验证通过的设备';
  if (searched) return '搜索已完成';
  return '点击搜索设备';
}

function Radar({ searching, searched, found, registered, selected, on_select }) {
  return (
    <div class="radar-box">
      <div class={`radar${searching ? ' searching' : ''}`}>
        <span class="radar-ring ring-outer" aria-hidden="true" />
        <span class="radar-ring ring-middle" aria-hidden="true" />
        <span class="radar-ring ring-inner" aria-hidden="true" />
        <span class="radar-sweep" aria-hidden="true" />
        <span class="radar-self">本机</span>
        {found.slice(0, kMaxRadarPeers).map((peer, index) => {
          const place = radar_position(index);
          return (
            <button
              type="button"
              key={peer.device_id}
              class={`radar-peer${selected === peer.device_id ? ' selected' : ''}`}
              aria-label={radar_label(peer, registered)}
              aria-pressed={selected === peer.device_id ? 'true' : 'false'}
              style={{ '--peer-x': (place.x / kRadarFar).toFixed(4), '--peer-y': (place.y / kRadarFar).toFixed(4) }}
              onClick={() => on_select(peer.device_id)}
            >
              {peer_name(peer, registered).slice(0, 2)}
            </button>
          );
        })}
      </div>
      <p class="radar-caption muted">{radar_caption(searching, searched, found)}</p>
    </div>
  );
}

function FoundPeers({ searching, searched, search_error, found, registered, on_select }) {
  return (
    <div class="device-results">
      {search_error && (
        <p class="inline-error" role="alert">
          {search_error}
        </p>
      )}
      {searched && (
        <>
          <h3 class="results-count">{`找到 ${found.length} 台设备`}</h3>
          {found.length > 0 ? (
            <>
              <ul class="found-list">
                {found.map((peer) => {
                  const name = peer_name(peer, registered);
                  return (
                    <li key={peer.device_id}>
                      <button
                        type="button"
                        class="found-peer"
                        aria-label={`查看已发现设备 ${name}`}
                        onClick={() => on_select(peer.device_id)}
                      >
                        <strong>{name}</strong>
                        <span class="muted">{peer.address}</span>
                        <span class="device-state verified">已验证</span>
                      </button>
                    </li>
                  );
                })}
              </ul>
              <p class="muted">已连接设备会保持连接，优先直传；断线或网络切换后自动重新连接。</p>
            </>
          ) : (
            <p class="muted">请让同一账号的其他设备打开软件，或开启后台接收后重新搜索。</p>
          )}
        </>
      )}
      {!searched && !searching && (
        <div class="results-welcome">
          <h3>搜索局域网设备</h3>
          <p class="muted">让同一账号的设备打开软件，然后点击搜索设备。</p>
        </div>
      )}
    </div>
  );
}

function RegisteredDevices({ devices, loading, error, own_id, found_ids, on_refresh, on_select }) {
  const { shown, history } = split_registered(devices, own_id, found_ids);
  const entry = (device) => (
    <li key={device.device_id}>
      <button type="button" class="registered-device" onClick={() => on_select(device.device_id)}>
        <strong>{device_display_name(device)}</strong>
        <span class="muted">
          {`${platform_label(device.platform)} · ${short_id(device.device_id)}`}
          {device.authorized === false && ' · 授权已失效'}
        </span>
        {found_ids.has(device.device_id) ? (
          <span class="device-state verified">已验证直连</span>
        ) : (
          <span class="device-state">{presence_label(device)}</span>
        )}
      </button>
    </li>
  );
  return (
    <section class="registered-section">
      <div class="section-head">
        <div>
          <h3>已注册设备</h3>
          <p class="muted">同一账号的设备。在线表示最近上报，直连以局域网搜索验证为准。</p>
        </div>
        <button type="button" class="secondary" disabled={loading} onClick={on_refresh}>
          刷新设备
        </button>
      </div>
      {loading && <p class="muted">正在读取账号设备…</p>}
      {error && (
        <p class="inline-error" role="alert">
          {error}
        </p>
      )}
      {shown.length > 0 && <ul class="device-grid">{shown.map(entry)}</ul>}
      {shown.length === 0 && !loading && !error && <p class="muted">暂无已上报设备，可继续搜索局域网设备。</p>}
      {history.length > 0 && (
        <details class="history-registrations">
          <summary>{`历史登记（${history.length}）`}</summary>
          <p class="muted">旧版本或过去安装的登记，尚无设备信息上报，不代表当前在线或已连接。</p>
          <ul class="device-grid">{history.map(entry)}</ul>
        </details>
      )}
    </section>
  );
}

/** The diagnostics section, folded; "复制诊断" copies them as indented JSON. */
export function LanDiagnosticsPanel({ diagnostics, copied, on_copy }) {
  return (
    <details class="diagnostics">
      <summary>网络诊断</summary>
      <dl class="diagnostics-rows">
        {diagnostics_rows(diagnostics).map(([label, value]) => (
          <div class="diagnostics-row" key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      {diagnostics_notes(diagnostics).map((note) => (
        <p class="diagnostics-note muted" key={note}>
          {note}
        </p>
      ))}
      <div class="diagnostics-actions">
        <button type="button" class="secondary" onClick={on_copy}>
          复制诊断
        </button>
        {copied && <span class="muted">已复制</span>}
      </div>
    </details>
  );
}

export function DeviceDetailDialog({ device_id, registered, found, on_close }) {
  const entry = registered_of(registered, device_id);
  const peer = found.find((p) => p.device_id === device_id) || null;
  const shown = entry || { device_id };
  const name = device_display_name(shown);
  const authorized = entry && entry.authorized === true ? '已授权' : entry && entry.authorized === false ? '授权已失效' : kUnknown;
  const rows = [
    ['设备名称', name],
    ['平台', platform_label(entry && entry.platform)],
    ['系统版本', (entry && entry.os_version) || kUnknown],
    ['应用版本', (entry && entry.app_version) || kUnknown],
    ['设备 UUID', device_id],
    ['内网地址', device_addresses(entry, peer)],
    ['最后活动', time_label(entry ? entry.last_seen_at : null)],
    ['设备授权', authorized],
  ];
  return (
    <Modal label="设备详情" class="device-dialog" focusable=".modal-close" initial=".modal-close" on_escape={on_close}>
      <div class="modal-head">
        <h2 class="modal-title">设备详情</h2>
        <button type="button" class="modal-close" aria-label="关闭设备详情" onClick={on_close}>
          关闭
        </button>
      </div>
      <p class="device-name">{name}</p>
      <p class="device-states">
        {peer ? <span class="device-state verified">已验证直连（最近搜索）</span> : <span class="device-state">尚未验证直连</span>}
        <span class="device-state">{presence_label(shown)}</span>
      </p>
      <p class="muted">在线仅表示最近向服务器上报。已验证直连来自本机搜索；网络变化后请重新搜索。</p>
      <dl class="detail-rows">
        {rows.map(([label, value]) => (
          <div class="detail-row" key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
    </Modal>
  );
}

function empty_panel() {
  return {
    found: [],
    searching: false,
    searched: false,
    search_error: '',
    registered: [],
    registered_loading: false,
    registered_error: '',
    diagnostics: null,
    copied: false,
    selected: null,
    own_id: null,
  };
}

/**
 * @param {{
 *   bridge: import('../bridge.js').Bridge,
 *   account_key: string,      the account with the sign-in's epoch
 *   active: boolean,          the page is shown
 *   document?: {hidden?: boolean} | null,
 * }} props
 */
export function DevicesPanel({ bridge, account_key, active, document: doc = null }) {
  const [panel, set_panel] = useState(empty_panel);
  // Counters that make older answers harmless; read in callbacks, so kept outside the state.
  const runs = useRef({ generation: 0, key: account_key, diagnostics: 0, registered: 0, searching: false });
  const live = useRef(true);
  const update = (patch) => {
    if (live.current) set_panel((state) => ({ ...state, ...(typeof patch === 'function' ? patch(state) : patch) }));
  };

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      runs.current.generation += 1;
    };
  }, []);

  // A new account: everything starts afresh.
  useEffect(() => {
    const r = runs.current;
    if (r.key !== account_key) {
      r.key = account_key;
      r.generation += 1;
      r.diagnostics += 1;
      r.registered += 1;
      r.searching = false;
      set_panel(empty_panel());
    }
  }, [account_key]);

  const still = (generation, key) => runs.current.generation === generation && runs.current.key === key;

  const read_registered = async () => {
    const r = runs.current;
    const generation = r.generation;
    const key = r.key;
    r.registered += 1;
    const request = r.registered;
    const latest = () => still(generation, key) && runs.current.registered === request;
    update({ registered_loading: true, registered_error: '' });
    try {
      const reply = await bridge.call_api('GET', '/devices');
      if (latest()) update({ registered: Array.isArray(reply) ? reply : [] });
    } catch {
      if (latest()) update({ registered_error: kRegisteredUnreadable });
    } finally {
      if (latest()) update({ registered_loading: false });
    }
  };

  const read_diagnostics = async () => {
    const r = runs.current;
    const generation = r.generation;
    const key = r.key;
    r.diagnostics += 1;
    const request = r.diagnostics;
    try {
      const diagnostics = await bridge.invoke_command('lan_diagnostics');
      if (still(generation, key) && runs.current.diagnostics === request) update({ diagnostics });
    } catch {
      // The last diagnostics stay.
    }
  };

  const read_own_id = async () => {
    const generation = runs.current.generation;
    const key = runs.current.key;
    try {
      const info = await bridge.invoke_command('get_device_info');
      if (still(generation, key) && info && typeof info.device_id === 'string') update({ own_id: info.device_id });
    } catch {
      // Without it this device is not told apart in the lists.
    }
  };

  const active_ref = useRef(active);
  active_ref.current = active;

  useEffect(() => {
    if (!active || !account_key) {
      update({ selected: null });
      return undefined;
    }
    read_registered();
    read_diagnostics();
    read_own_id();
    const timer = setInterval(() => {
      if (runs.current.searching || (doc && doc.hidden)) return;
      read_diagnostics();
    }, kDiagnosticsPollMs);
    return () => clearInterval(timer);
  }, [active, account_key]);

  const search = async () => {
    const r = runs.current;
    if (r.searching) return;
    const generation = r.generation;
    const key = r.key;
    r.searching = true;
    update({ searching: true, found: [], search_error: '', searched: false, copied: false });
    read_registered();
    try {
      const peers = await bridge.invoke_command('search_lan_devices');
      if (still(generation, key)) update({ found: unique_peers(peers), searched: true });
    } catch (error) {
      if (still(generation, key)) update({ search_error: error_message(error) });
    } finally {
      if (still(generation, key)) {
        r.searching = false;
        update({ searching: false });
        if (active_ref.current) read_diagnostics();
      }
    }
  };

  const copy_diagnostics = async () => {
    const generation = runs.current.generation;
    const key = runs.current.key;
    try {
      await bridge.invoke_command('copy_value', { text: diagnostics_text(panel.diagnostics) });
      if (still(generation, key)) update({ copied: true });
    } catch (error) {
      if (still(generation, key)) update({ search_error: error_message(error) });
    }
  };

  const { found, searching, searched } = panel;
  const found_ids = new Set(found.map((peer) => peer.device_id));
  const select = (device_id) => update({ selected: device_id });
  const button_text = searching ? '正在搜索…' : searched ? '重新搜索' : '搜索设备';
  return (
    <section class="page page-devices" hidden={!active}>
      <div class="devices-head">
        <div>
          <p class="eyebrow">连接你的设备</p>
          <h2 class="devices-title">{heading_title(searching, searched, found)}</h2>
          <p class="muted">服务器只协助交换地址，文字和文件优先设备直传。</p>
        </div>
        <button type="button" class="primary" disabled={searching} onClick={search}>
          {button_text}
        </button>
      </div>
      <div class="devices-layout">
        <Radar
          searching={searching}
          searched={searched}
          found={found}
          registered={panel.registered}
          selected={panel.selected}
          on_select={select}
        />
        <FoundPeers
          searching={searching}
          searched={searched}
          search_error={panel.search_error}
          found={found}
          registered={panel.registered}
          on_select={select}
        />
      </div>
      <RegisteredDevices
        devices={panel.registered}
        loading={panel.registered_loading}
        error={panel.registered_error}
        own_id={panel.own_id}
        found_ids={found_ids}
        on_refresh={read_registered}
        on_select={select}
      />
      {panel.diagnostics && typeof panel.diagnostics === 'object' && (
        <LanDiagnosticsPanel diagnostics={panel.diagnostics} copied={panel.copied} on_copy={copy_diagnostics} />
      )}
      {active && panel.selected && (
        <DeviceDetailDialog
          device_id={panel.selected}
          registered={panel.registered}
          found={found}
          on_close={() => update({ selected: null })}
        />
      )}
    </section>
  );
}
