// The cards of a list page in the order the user set on this device: picked
// up by the handle at once or by a long press on the card, moved with the
// pointer (the page scrolls near the window's edges) or with the arrow keys
// on the handle, and kept per account and page in local storage.

import { Component } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { apply_item_order, item_order_key, load_item_order, move_in_list, save_item_order } from './order.js';

export const kLongPressMs = 450;
export const kPickUpSlop = 10;
export const kEdgeTop = 90;
export const kEdgeBottom = 110;
export const kEdgeStep = 12;
export const kMoveMs = 160;
export const kPickedUp = '已拿起卡片，向上或向下拖动';
export const kOrderSaved = '顺序已保存到当前设备';

// Presses on these do not start a long press, except on the card's own title,
// text parts and file button.
const kNoLongPress = 'button, a, input, textarea, select, summary, [contenteditable=""], [contenteditable="true"]';
const kLongPressAllowed = '.card-title-button, .text-part, .card-file';

function reduced_motion() {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function row_of(list, id) {
  for (const row of list.children) if (row.dataset && row.dataset.id === id) return row;
  return null;
}

function text_selected() {
  const selection = typeof window.getSelection === 'function' ? window.getSelection() : null;
  return Boolean(selection) && String(selection) !== '';
}

function same_deps(a, b) {
  return a.length === b.length && a.every((value, index) => value === b[index]);
}

/** One card with its handle; drawn again only when its item, state or what it shows changed. */
class SortableRow extends Component {
  shouldComponentUpdate(next) {
    const props = this.props;
    return (
      next.item !== props.item ||
      next.picked !== props.picked ||
      next.enabled !== props.enabled ||
      !same_deps(next.deps, props.deps)
    );
  }

  render({ item, picked, enabled, events, render_item }) {
    const id = item.id;
    return (
      <div
        role="listitem"
        class={`sortable-item${picked ? ' picked' : ''}`}
        data-id={id}
        onPointerDown={(event) => events.pointer_down(event, id)}
        onPointerMove={(event) => events.pointer_move(event)}
        onPointerUp={() => events.pointer_end()}
        onPointerCancel={() => events.pointer_end()}
      >
        {enabled && (
          <button
            type="button"
            class="drag-handle"
            aria-label={`调整顺序：${item.title || item.filename || '未命名'}`}
            title="用向上或向下方向键调整顺序"
            onKeyDown={(event) => events.handle_key(event, id)}
          >
            调整顺序 ↑ ↓
          </button>
        )}
        {render_item(item)}
      </div>
    );
  }
}

/**
 * @param {{
 *   items: object[], account_key: string, page: string, enabled: boolean,
 *   storage: Storage|null, render_item: (item: object) => any,
 *   card_deps?: (item: object) => any[],   what else a card shows besides its item
 * }} props
 */
export function SortableItemList({ items, account_key, page, enabled, storage, render_item, card_deps = () => [] }) {
  const key = item_order_key(account_key, page);
  const [order, set_order] = useState(() => load_item_order(storage, key));
  const [loaded_key, set_loaded_key] = useState(key);
  const [drag, set_drag] = useState(null);
  const [status, set_status] = useState('');
  const list = useRef(null);
  const press = useRef(null);
  const dragging = useRef(null);
  const pointer = useRef({ x: 0, y: 0 });
  const swallow_click = useRef(false);
  const tops = useRef(new Map());
  const last_dragged = useRef(null);
  const moved_handle = useRef(null);

  // Another account or page: its own saved order.
  if (loaded_key !== key) {
    set_loaded_key(key);
    set_order(load_item_order(storage, key));
    if (drag) set_drag(null);
  }

  const shown = apply_item_order(items, drag ? drag.order : order);
  const ids = shown.map((item) => item.id);

  const save = (next) => {
    save_item_order(storage, key, next);
    set_order(next);
    set_status(kOrderSaved);
  };

  const end_drag = (keep) => {
    const current = dragging.current;
    dragging.current = null;
    if (!current) return;
    remember_places();
    if (keep) save(current.order);
    else set_order(current.previous);
    set_drag(null);
  };

  // A dragged card that went away, or sorting switched off, ends the drag.
  useEffect(() => {
    if (drag && (!enabled || !items.some((item) => item.id === drag.id))) {
      dragging.current = null;
      set_drag(null);
    }
  }, [drag, enabled, items]);

  // Cards that the user moved glide to their new places: where the cards near the screen
  // stood is noted just before a move, and compared once the new order is drawn. Changes of the
  // list itself (a new page, a reload) move nothing and measure nothing.
  const remember_places = () => {
    const element = list.current;
    if (!element || reduced_motion()) return;
    const places = new Map();
    for (const row of element.children) {
      if (!row.dataset || !row.dataset.id) continue;
      const rect = row.getBoundingClientRect();
      if (rect.bottom > -window.innerHeight && rect.top < 2 * window.innerHeight) {
        places.set(row.dataset.id, rect.top);
      }
    }
    tops.current = places;
  };

  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return;
    // The card just put down leaves the pointer's offset behind.
    if (!drag && last_dragged.current) {
      const row = row_of(element, last_dragged.current);
      last_dragged.current = null;
      if (row) {
        row.style.transition = '';
        row.style.transform = '';
      }
    }
    if (drag) last_dragged.current = drag.id;
    const before = tops.current;
    if (before.size === 0) return;
    tops.current = new Map();
    const moved = [];
    for (const [id, top] of before) {
      if (drag && id === drag.id) continue;
      const row = row_of(element, id);
      if (!row) continue;
      const shift = top - row.getBoundingClientRect().top;
      if (shift !== 0) moved.push([row, shift]);
    }
    for (const [row, shift] of moved) {
      row.style.transition = 'none';
      row.style.transform = `translateY(${shift}px)`;
    }
    if (moved.length === 0) return;
    void element.offsetHeight;
    for (const [row] of moved) {
      row.style.transition = `transform ${kMoveMs}ms ease`;
      row.style.transform = '';
    }
  });

  // Moving a row in the document takes the focus away from the handle inside it; the handle
  // whose card the keys just moved gets it back, so that the next key moves the card on.
  useLayoutEffect(() => {
    const handle = moved_handle.current;
    moved_handle.current = null;
    if (handle && handle.isConnected && document.activeElement !== handle) handle.focus({ preventScroll: true });
  });

  // The picked-up card follows the pointer by its offset.
  useLayoutEffect(() => {
    const element = list.current;
    if (!element || !drag) return;
    const row = row_of(element, drag.id);
    if (!row) return;
    const moved = pointer.current.y + window.scrollY - drag.start_y;
    row.style.transition = 'none';
    row.style.transform = `translateY(${moved - (row.offsetTop - drag.origin_top)}px) scale(1.015)`;
  });

  const place_dragged = () => {
    const current = dragging.current;
    if (!current) return;
    const y = pointer.current.y + window.scrollY;
    // Where the other cards stand with the picked-up one taken out.
    let index = 0;
    for (const slot of current.slots) {
      if (slot.middle < y) index += 1;
    }
    const next = move_in_list(current.order, current.id, index);
    if (next.join('\n') !== current.order.join('\n')) {
      remember_places();
      current.order = next;
    }
    set_drag({ ...current });
  };

  const pick_up = (id, event_y) => {
    const element = list.current;
    if (!element || !enabled) return;
    const rows = [...element.children].filter((row) => row.dataset && row.dataset.id);
    const measured = rows.map((row) => {
      const rect = row.getBoundingClientRect();
      return { id: row.dataset.id, top: rect.top + window.scrollY, height: rect.height, offset: row.offsetTop };
    });
    const own = measured.find((entry) => entry.id === id);
    if (!own) return;
    const gap = measured.length > 1 ? Math.max(0, measured[1].top - (measured[0].top + measured[0].height)) : 0;
    const slots = measured
      .filter((entry) => entry.id !== id)
      .map((entry) => {
        const shift = entry.top > own.top ? own.height + gap : 0;
        return { id: entry.id, middle: entry.top - shift + entry.height / 2 };
      });
    const current = {
      id,
      order: ids,
      previous: order,
      slots,
      start_y: event_y + window.scrollY,
      origin_top: own.offset,
    };
    dragging.current = current;
    set_status(kPickedUp);
    set_drag({ ...current });
  };

  // While dragging: the window's events end or steer it, and the page scrolls near its edges.
  useEffect(() => {
    if (!drag) return undefined;
    const move = (event) => {
      pointer.current = { x: event.clientX, y: event.clientY };
      event.preventDefault();
      place_dragged();
    };
    const up = () => {
      swallow_click.current = true;
      setTimeout(() => {
        swallow_click.current = false;
      }, 0);
      end_drag(true);
    };
    const cancel = () => end_drag(false);
    const key_down = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        end_drag(false);
      }
    };
    const touch = (event) => event.preventDefault();
    const listeners = [
      ['pointermove', move],
      ['pointerup', up],
      ['pointercancel', cancel],
      ['blur', cancel],
      ['resize', cancel],
      ['keydown', key_down],
      ['touchmove', touch, { passive: false }],
    ];
    for (const [name, listener, options] of listeners) window.addEventListener(name, listener, options);
    let frame_id = 0;
    const scroll = () => {
      const y = pointer.current.y;
      if (y < kEdgeTop) window.scrollBy(0, -kEdgeStep);
      else if (y > window.innerHeight - kEdgeBottom) window.scrollBy(0, kEdgeStep);
      if (y < kEdgeTop || y > window.innerHeight - kEdgeBottom) place_dragged();
      frame_id = requestAnimationFrame(scroll);
    };
    frame_id = requestAnimationFrame(scroll);
    return () => {
      for (const [name, listener] of listeners) window.removeEventListener(name, listener);
      cancelAnimationFrame(frame_id);
    };
  }, [drag !== null]);

  const forget_press = () => {
    if (press.current) clearTimeout(press.current.timer);
    press.current = null;
  };

  const on_pointer_down = (event, id) => {
    if (!enabled || dragging.current) return;
    if (event.button !== 0 || event.ctrlKey || event.metaKey || event.altKey) return;
    const target = event.target instanceof Element ? event.target : null;
    pointer.current = { x: event.clientX, y: event.clientY };
    if (target && target.closest('.drag-handle')) {
      event.preventDefault();
      pick_up(id, event.clientY);
      return;
    }
    if (target && target.closest(kNoLongPress) && !target.closest(kLongPressAllowed)) return;
    if (text_selected()) return;
    forget_press();
    press.current = {
      x: event.clientX,
      y: event.clientY,
      timer: setTimeout(() => {
        const started = press.current;
        press.current = null;
        if (started && !text_selected()) pick_up(id, started.y);
      }, kLongPressMs),
    };
  };

  const on_pointer_move = (event) => {
    const started = press.current;
    if (!started) return;
    pointer.current = { x: event.clientX, y: event.clientY };
    if (Math.hypot(event.clientX - started.x, event.clientY - started.y) > kPickUpSlop) forget_press();
  };

  const on_handle_key = (event, id) => {
    if (event.key === 'Escape' && dragging.current) {
      event.preventDefault();
      end_drag(false);
      return;
    }
    if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
    event.preventDefault();
    if (!enabled || dragging.current) return;
    const index = ids.indexOf(id);
    const next = move_in_list(ids, id, index + (event.key === 'ArrowUp' ? -1 : 1));
    remember_places();
    const handle = event.currentTarget;
    moved_handle.current = handle;
    save(next);
    // The card is brought into view once it has glided to its place: measured during the glide
    // it still stands near where it was, and would be left below or above the window.
    setTimeout(() => {
      const row = handle && handle.closest('.sortable-item');
      if (row && row.isConnected && typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'nearest' });
    }, reduced_motion() ? 0 : kMoveMs);
  };

  const on_click_capture = (event) => {
    if (!swallow_click.current) return;
    swallow_click.current = false;
    event.preventDefault();
    event.stopPropagation();
  };

  useEffect(() => forget_press, []);

  // The rows' handlers, one object for the list's life, each calling the newest closure: a
  // row that shows nothing new is not drawn again.
  const events = useRef({});
  Object.assign(events.current, {
    pointer_down: on_pointer_down,
    pointer_move: on_pointer_move,
    pointer_end: forget_press,
    handle_key: on_handle_key,
  });

  return (
    <>
      <div class="card-list" role="list" aria-label="内容列表" ref={list} onClickCapture={on_click_capture}>
        {shown.map((item) => (
          <SortableRow
            key={item.id}
            item={item}
            picked={Boolean(drag) && drag.id === item.id}
            enabled={enabled}
            events={events.current}
            deps={card_deps(item)}
            render_item={render_item}
          />
        ))}
      </div>
      <p class="sr-only" role="status" aria-live="polite">
        {status}
      </p>
    </>
  );
}
