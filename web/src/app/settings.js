// Rules of the settings page without any state: device names, the storage
// line, which accounts an administrator may not touch, and reset passwords.

export const kNameMaxCodePoints = 64;
export const kPasswordMinChars = 8;
export const kPasswordMaxBytes = 1024;
export const kBadDeviceName = '设备名称应为 1 至 64 个字符';

// C0 controls, DEL and the C1 controls.
const kControl = /[\u0000-\u001f\u007f-\u009f]/u;

/**
 * A device name as it is saved: the trimmed draft when it has 1 to 64 code
 * points and no control character; null otherwise.
 */
export function clean_device_name(draft) {
  const name = String(draft ?? '').trim();
  const length = [...name].length;
  if (length < 1 || length > kNameMaxCodePoints || kControl.test(name)) return null;
  return name;
}

/** "已保存 1.23 GB · 服务器可用 45.6 GB". */
export function usage_text(usage) {
  const used = (Number(usage.used_bytes) || 0) / 1e9;
  const free = (Number(usage.free_bytes) || 0) / 1e9;
  return `已保存 ${used.toFixed(2)} GB · 服务器可用 ${free.toFixed(1)} GB`;
}

function enabled_admins(accounts) {
  return accounts.filter((account) => account.admin && account.enabled).length;
}

/**
 * An account the administrator may not disable or delete: their own, or the
 * last enabled administrator.
 */
export function is_protected(account, own_id, accounts) {
  if (account.id === own_id) return true;
  return Boolean(account.admin && account.enabled) && enabled_admins(accounts) <= 1;
}

/** A new password for a reset: at least 8 characters, at most 1,024 bytes, typed twice alike. */
export function reset_password_valid(password, confirmation) {
  const text = String(password ?? '');
  return (
    [...text].length >= kPasswordMinChars &&
    new TextEncoder().encode(text).length <= kPasswordMaxBytes &&
    text === confirmation
  );
}
