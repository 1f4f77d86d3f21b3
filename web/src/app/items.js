// Rules on single items and on lists of them, without any state: which items
// are temporary and visible, how the server's list and this device's
// temporary items merge into one, the countdown text, and which items have a
// preview.

/** @param {{expires_at?: number|null}} item */
export function is_temporary(item) {
  return item.expires_at !== null && item.expires_at !== undefined;
}

/**
 * @param {{expires_at?: number|null, save_state?: string|null}} item
 * @param {number} now Unix seconds
 */
export function is_item_visible(item, now) {
  return !is_temporary(item) || item.save_state === 'pending' || item.expires_at > now;
}

/** The key under which a temporary transfer and its saved item meet. */
export function item_key(item) {
  return item.transfer_id || item.id;
}

/** What a card calls an item: its title, else its file name, else "未命名". */
export function item_name(item) {
  return item.title || item.filename || '未命名';
}

/**
 * One list of the server's items and this device's temporary items, newest
 * first. Local items are walked first; an item takes its key's place when the
 * place is free, when it is not temporary itself, or when the holder is a
 * temporary item that this device does not hold.
 * @param {object[]} server_items
 * @param {object[]} local_items
 * @param {number} now
 */
export function merge_items(server_items, local_items, now) {
  /** @type {Map<string, object>} */
  const places = new Map();
  for (const item of [...local_items, ...server_items]) {
    if (!is_item_visible(item, now)) continue;
    const key = item_key(item);
    const holder = places.get(key);
    if (!holder || !is_temporary(item) || (is_temporary(holder) && !holder.local)) {
      places.set(key, item);
    }
  }
  return [...places.values()].sort((a, b) => (b.created_at || 0) - (a.created_at || 0));
}

/** "m分ss秒后清理": the whole seconds left until the item is cleared, rounded up. */
export function expiry_countdown(item, now) {
  const seconds = Math.max(0, Math.ceil(item.expires_at - now));
  const minutes = Math.floor(seconds / 60);
  const rest = String(seconds % 60).padStart(2, '0');
  return `${minutes}分${rest}秒后清理`;
}

const kPreviewKinds = {
  png: 'image',
  jpg: 'image',
  jpeg: 'image',
  webp: 'image',
  gif: 'image',
  mp4: 'video',
  webm: 'video',
  ogg: 'video',
  ogv: 'video',
  pdf: 'pdf',
};

/** "image", "video", "pdf", or null: by the file name's last extension. */
export function preview_kind(item) {
  if (!item || item.kind === 'text') return null;
  const name = typeof item.filename === 'string' ? item.filename : '';
  const dot = name.lastIndexOf('.');
  if (dot < 0) return null;
  const extension = name.slice(dot + 1).toLowerCase();
  return Object.prototype.hasOwnProperty.call(kPreviewKinds, extension) ? kPreviewKinds[extension] : null;
}

/** The search text of a query: what is left after trimming. */
export function search_text(query) {
  return typeof query === 'string' ? query.trim() : '';
}

/** Whether an item's title, file name or text holds the search text, in lower case. */
export function matches_search(item, text) {
  const needle = text.toLowerCase();
  return [item.title, item.filename, item.text].some(
    (field) => typeof field === 'string' && field.toLowerCase().includes(needle),
  );
}
