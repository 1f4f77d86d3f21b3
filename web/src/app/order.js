// The order of cards that the user sets, kept on this device per account and page.

import { read_stored, write_stored } from './compose.js';

export const kOrderPrefix = 'vessly:item-order:';
export const kMaxOrderIds = 2000;
export const kMaxIdLength = 256;

/** The storage key of a page's order for an account (server address, ":" and user id). */
export function item_order_key(account_key, page) {
  return `${kOrderPrefix}${JSON.stringify([account_key, page])}`;
}

function unique(ids) {
  return [...new Set(ids)];
}

/** The saved order: unique ids shorter than 256 characters, at most 2,000; empty when unreadable. */
export function load_item_order(storage, key) {
  let value;
  try {
    value = JSON.parse(read_stored(storage, key) || '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const ids = value.filter((id) => typeof id === 'string' && id.length < kMaxIdLength);
  return unique(ids).slice(0, kMaxOrderIds);
}

export function save_item_order(storage, key, ids) {
  write_stored(storage, key, JSON.stringify(unique(ids).slice(0, kMaxOrderIds)));
}

/** Items the order does not know first, as given; then the others by their place in the order. */
export function apply_item_order(items, order) {
  const place = new Map(order.map((id, index) => [id, index]));
  const unknown = items.filter((item) => !place.has(item.id));
  const known = items.filter((item) => place.has(item.id)).sort((a, b) => place.get(a.id) - place.get(b.id));
  return [...unknown, ...known];
}

/** The ids with `id` taken out and put back at `position`, clamped to the list. */
export function move_in_list(ids, id, position) {
  const rest = ids.filter((other) => other !== id);
  const at = Math.max(0, Math.min(rest.length, position));
  return [...rest.slice(0, at), id, ...rest.slice(at)];
}
