// Rules of the devices page without any state: names and labels of devices,
// which registrations are only history, the search results made unique, the
// places of found peers on the radar, and the rows of the network diagnostics.

export const kUnknown = '未知';
export const kMaxRadarPeers = 6;
// Degrees between two peers on the radar, and the turn of the first one.
export const kRadarStepDegrees = 137.5;
export const kRadarStartDegrees = -50;
// Distances from the radar's centre, in pixels of the full-size radar.
export const kRadarNear = 104;
export const kRadarFar = 130;

const kPlatforms = { android: 'Android', windows: 'Windows', linux: 'Linux' };

/** The first 8 characters of a device id: how a device without a name is told apart. */
export function short_id(device_id) {
  return String(device_id || '').slice(0, 8);
}

/** What a device is called: its trimmed name, else "设备 " and the start of its id. */
export function device_display_name(device) {
  const name = device && typeof device.name === 'string' ? device.name.trim() : '';
  return name || `设备 ${short_id(device && device.device_id)}`;
}

export function platform_label(platform) {
  if (typeof platform === 'string' && Object.prototype.hasOwnProperty.call(kPlatforms, platform)) {
    return kPlatforms[platform];
  }
  return platform || kUnknown;
}

/** Whether the server heard from the device lately, as words. */
export function presence_label(device) {
  if (device.online === true) return '在线（最近上报）';
  if (device.last_seen_at !== null && device.last_seen_at !== undefined) return '离线';
  return kUnknown;
}

/** The local date and time of Unix seconds, or "未知". */
export function time_label(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return kUnknown;
  return new Date(seconds * 1000).toLocaleString('zh-CN');
}

function missing(value) {
  return value === null || value === undefined;
}

/**
 * An old registration that never reported anything: no name of its own, not
 * this device, not just found, and neither seen nor described.
 */
export function is_history_registration(device, own_id, found_ids) {
  const name = typeof device.name === 'string' ? device.name.trim() : '';
  const unnamed = name === '' || name === `设备 ${short_id(device.device_id)}`;
  return (
    unnamed &&
    device.device_id !== own_id &&
    !found_ids.has(device.device_id) &&
    missing(device.last_seen_at) &&
    missing(device.platform) &&
    missing(device.os_version) &&
    missing(device.app_version)
  );
}

/** Splits registered devices into those shown and the history registrations. */
export function split_registered(devices, own_id, found_ids) {
  const shown = [];
  const history = [];
  for (const device of devices) {
    (is_history_registration(device, own_id, found_ids) ? history : shown).push(device);
  }
  return { shown, history };
}

/**
 * Search results with one entry per device: a later entry replaces an earlier
 * one of the same id, in the earlier one's place.
 */
export function unique_peers(peers) {
  const by_id = new Map();
  for (const peer of Array.isArray(peers) ? peers : []) {
    if (peer && typeof peer.device_id === 'string') by_id.set(peer.device_id, peer);
  }
  return [...by_id.values()];
}

/**
 * Where the i-th found peer (from 0) stands on the radar: its angle in
 * degrees, its distance in pixels, and its offset from the centre (x to the
 * right, y downwards).
 */
export function radar_position(index) {
  const angle = index * kRadarStepDegrees + kRadarStartDegrees;
  const distance = index % 2 === 1 ? kRadarNear : kRadarFar;
  const radians = (angle * Math.PI) / 180;
  return { angle, distance, x: Math.cos(radians) * distance, y: Math.sin(radians) * distance };
}

/** The registered entry of a device id, or null. */
export function registered_of(devices, device_id) {
  return devices.find((device) => device.device_id === device_id) || null;
}

/** A found peer's name: its registered name when the account knows it. */
export function peer_name(peer, registered) {
  const entry = registered_of(registered, peer.device_id);
  return entry ? device_display_name(entry) : device_display_name({ device_id: peer.device_id });
}

/** The radar button's label: the registered name, or the start of the id. */
export function radar_label(peer, registered) {
  const entry = registered_of(registered, peer.device_id);
  const name = entry && typeof entry.name === 'string' ? entry.name.trim() : '';
  return `查看设备 ${name || short_id(peer.device_id)}`;
}

/** The detail dialog's addresses: registered ones and the found one, each once. */
export function device_addresses(registered, found) {
  const addresses = [];
  for (const address of [...((registered && registered.addresses) || []), found && found.address]) {
    if (typeof address === 'string' && address !== '' && !addresses.includes(address)) addresses.push(address);
  }
  return addresses.length > 0 ? addresses.join(' · ') : kUnknown;
}

// ---- network diagnostics -----------------------------------------------------

export const kPresenceLabels = {
  ready: '已就绪',
  online: '已就绪',
  starting: '正在查找',
  offline: '暂时离线',
  unsupported: '服务器待升级',
  login_required: '需要重新登录',
  inactive: '未开启',
  no_routed_address: '没有可用内网地址',
  rejected: '验证未通过',
};
export const kPresencePreparing = '准备中';

/** The cross-network discovery's state in words. */
export function presence_status_label(status) {
  return typeof status === 'string' && Object.prototype.hasOwnProperty.call(kPresenceLabels, status)
    ? kPresenceLabels[status]
    : kPresencePreparing;
}

function count(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function is_android(diagnostics) {
  return diagnostics.platform === 'android' || Boolean(diagnostics.android);
}

function system_label(diagnostics) {
  if (is_android(diagnostics)) return `Android ${diagnostics.android || ''}`.trim();
  if (diagnostics.platform === 'windows') return 'Windows';
  if (diagnostics.platform === 'linux') return 'Linux';
  return kUnknown;
}

/** The devices connected right now, as the diagnostics tell it. */
export function connected_count(diagnostics) {
  const connections = diagnostics.connections || {};
  return count(connections.connected_peers ?? diagnostics.connected_peers ?? diagnostics.verified);
}

/** The rows of the diagnostics panel: [label, value]. */
export function diagnostics_rows(diagnostics) {
  const d = diagnostics || {};
  const addresses = Array.isArray(d.addresses) ? d.addresses.filter((a) => typeof a === 'string') : [];
  const connections = d.connections || {};
  const presence = d.presence || {};
  return [
    ['应用版本', d.app_version || kUnknown],
    ['系统', system_label(d)],
    ['本机地址', addresses.length > 0 ? addresses.join(' · ') : '没有可用的 Wi-Fi 或有线地址'],
    ['本机签名自检', d.tls_signing_ready ? '已通过' : '待完成，请保持联网'],
    ['设备授权', d.authorized ? '已就绪' : '未就绪，请联网后重试'],
    ['接收监听', d.receiving ? '已开启' : '未开启'],
    ['发现服务', d.discovery_active ? '已开启' : '准备中或启动失败'],
    ['本地发现', `${count(d.broadcasts)} 条`],
    ['可用地址', `${count(d.candidates)} 个`],
    ['已连接设备', `${connected_count(d)} 台`],
    ['保持连接', `${count(connections.live_connections)} 条`],
    ['跨网段发现', presence_status_label(presence.status)],
  ];
}

/** The notes below the rows, in order. */
export function diagnostics_notes(diagnostics) {
  const d = diagnostics || {};
  const notes = [];
  if (d.problem) notes.push(`最近问题：${d.problem}`);
  notes.push('跨网段仍需要路由器允许设备互通。');
  if (is_android(d)) notes.push('需要后台保持连接时，请在设置开启后台接收，并允许系统后台运行。');
  if (d.receiving && d.discovery_active && count(d.broadcasts) === 0 && connected_count(d) === 0) {
    notes.push(
      '尚未收到其他设备广播，正在同时尝试服务器协助发现。请确认两端都打开软件；目前无法据此判断网络是否隔离。',
    );
  }
  return notes;
}

/** What "复制诊断" copies. */
export function diagnostics_text(diagnostics) {
  return JSON.stringify(diagnostics, null, 2);
}
